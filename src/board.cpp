#include "board.hpp"

#include <cassert>

const std::string& MessageWindow::operator[](std::size_t i) const {
    assert(i < count_);
    return slots_[(first_ + i) % windowSize];
}

MessageBoard::MessageBoard(Clock now) : now_(std::move(now)) {}

bool MessageBoard::post(std::string text) {
    MutexLock lock(mu_);
    auto t = now_();
    // With no accepted message yet, the elapsed time counts as endless.
    if (lastAccepted_ && t - *lastAccepted_ < minInterval) return false;
    lastAccepted_ = t;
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
