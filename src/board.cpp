#include "board.hpp"

#include <algorithm>
#include <cassert>

#include "json.hpp"

namespace tavelo {

// Any message taken less than peerInterval ago is among the last recentTaken.
static_assert(recentTaken * minInterval >= peerInterval);
// The moderation keeps the highest taken-down and restored numbers: all that the window can
// hold fit.
static_assert(numbersKept >= windowSize);

MessageBoard::MessageBoard(Clock now, FeedRender render)
    : now_(std::move(now)), render_(render ? std::move(render) : feedDocument) {}

bool MessageBoard::othersPosting(std::uint32_t poster, TimePoint t) const {
    const auto& other = lastPost_ && lastPost_->poster != poster ? lastPost_ : lastOtherPost_;
    return other && t - other->at < sharedWindow;
}

bool MessageBoard::tookRecently(std::uint32_t poster, TimePoint t) const {
    for (const auto& p : taken_)
        if (p && p->poster == poster && t - p->at < peerInterval) return true;
    return false;
}

bool MessageBoard::post(std::string text, std::uint32_t poster) {
    MutexLock lock(mu_);
    // Taken silently: a sender who learns of the filter or the mute only tries another
    // spelling or another phone.
    if (moderation_.screen(text, poster) != Screen::pass) return true;
    auto t = now_();
    bool shared = othersPosting(poster, t);
    // Every post counts as posting, taken or not.
    if (lastPost_ && lastPost_->poster != poster) lastOtherPost_ = lastPost_;
    lastPost_ = Post{poster, t};
    // With no accepted message yet, the elapsed time counts as endless.
    if (lastAccepted_ && t - *lastAccepted_ < minInterval) return false;
    if (shared && tookRecently(poster, t)) return false;
    bool hold = moderation_.holdingNew();
    if (hold && moderation_.heldFull()) return false;
    lastAccepted_ = t;
    taken_[nextTaken_] = Post{poster, t};
    nextTaken_ = (nextTaken_ + 1) % recentTaken;
    if (hold)
        moderation_.hold(std::move(text), poster);
    else
        place(std::move(text), poster);
    return true;
}

std::int64_t MessageBoard::place(std::string text, std::uint32_t poster) {
    moderation_.shown(seq_ + 1, text, poster);
    return placeText(std::move(text));
}

std::int64_t MessageBoard::placeText(std::string text) {
    ++seq_;
    if (count_ < windowSize) {
        slots_[(first_ + count_) % windowSize] = std::move(text);
        ++count_;
    } else {
        // The window is full: the new text takes the oldest slot.
        slots_[first_] = std::move(text);
        first_ = (first_ + 1) % windowSize;
    }
    assert(static_cast<std::int64_t>(count_) == std::min<std::int64_t>(seq_, windowSize));
    return seq_;
}

void MessageBoard::act(const HostAction& action) {
    MutexLock lock(mu_);
    for (auto& text : moderation_.apply(action, seq_)) placeText(std::move(text));
}

void MessageBoard::setWords(WordList words) {
    MutexLock lock(mu_);
    moderation_.setWords(std::move(words));
}

std::shared_ptr<const SharedBody> MessageBoard::moderationState() const {
    MutexLock lock(mu_);
    if (stateRevision_ != moderation_.revision()) {
        state_ = std::make_shared<const SharedBody>(moderation_.stateDocument());
        stateRevision_ = moderation_.revision();
    }
    return state_;
}

}  // namespace tavelo
