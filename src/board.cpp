#include "board.hpp"

#include <cassert>

#include "json.hpp"

namespace tavelo {

// Any message taken less than peerInterval ago is among the last recentTaken.
static_assert(recentTaken * minInterval >= peerInterval);

const std::string& MessageWindow::operator[](std::size_t i) const {
    assert(i < count_);
    return slots_[(first_ + i) % windowSize];
}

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
    auto t = now_();
    bool shared = othersPosting(poster, t);
    // Every post counts as posting, taken or not.
    if (lastPost_ && lastPost_->poster != poster) lastOtherPost_ = lastPost_;
    lastPost_ = Post{poster, t};
    // With no accepted message yet, the elapsed time counts as endless.
    if (lastAccepted_ && t - *lastAccepted_ < minInterval) return false;
    if (shared && tookRecently(poster, t)) return false;
    lastAccepted_ = t;
    taken_[nextTaken_] = Post{poster, t};
    nextTaken_ = (nextTaken_ + 1) % recentTaken;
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
    return true;
}

}  // namespace tavelo
