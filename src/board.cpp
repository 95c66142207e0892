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
    {
        MutexLock lock(mu_);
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
        // Only now what the host set up: a muted sender's message, or one holding a blocked
        // word, has spent the pace and its sender's share as any taken one and is answered
        // alike, so that neither its answer nor the next tells a sender of the filter or the
        // mute.
        if (moderation_.screen(text, poster) != Screen::pass) return true;
        if (hold) {
            moderation_.hold(std::move(text), poster);
            return true;
        }
        place(std::move(text), poster);
    }
    changed();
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

bool MessageBoard::act(const HostAction& action) {
    {
        MutexLock lock(mu_);
        if (moderation_.refuses(action)) return false;
        for (auto& text : moderation_.apply(action, seq_)) placeText(std::move(text));
    }
    changed();
    return true;
}

StageSnapshot MessageBoard::stageSince(std::int64_t seen) const {
    MutexLock lock(mu_);
    StageSnapshot out{seq_, {}, moderation_.stageState()};
    std::size_t fresh =
        static_cast<std::size_t>(std::clamp<std::int64_t>(seq_ - seen, 0, std::int64_t(count_)));
    for (std::size_t i = count_ - fresh; i < count_; ++i)
        out.texts.push_back(slots_[(first_ + i) % windowSize]);
    return out;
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
