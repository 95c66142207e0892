#pragma once
// The board's retained texts as the feed renderer reads them. A header of its own, so that the
// board (which renders its feed with json.hpp) and the JSON documents (which read this window)
// need not include each other.
#include <array>
#include <cassert>
#include <cstddef>
#include <string>

namespace tavelo {

// The most texts the board retains, and so the most a feed document shows.
constexpr std::size_t windowSize = 32;

// A read-only view of the retained texts, oldest first.
class MessageWindow {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th retained text, 0 being the oldest; i < size().
    const std::string& operator[](std::size_t i) const {
        assert(i < count_);
        return slots_[(first_ + i) % windowSize];
    }

private:
    friend class MessageBoard;
    MessageWindow(const std::array<std::string, windowSize>& slots, std::size_t first,
                  std::size_t count)
        : slots_(slots), first_(first), count_(count) {}
    const std::array<std::string, windowSize>& slots_;
    std::size_t first_;
    std::size_t count_;
};

}  // namespace tavelo
