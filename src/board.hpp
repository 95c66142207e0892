#pragma once
// The message board: the room's one piece of shared changing state.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

constexpr std::size_t windowSize = 32;
constexpr std::chrono::milliseconds minInterval{200};

// A read-only view of the retained texts, oldest first.
class MessageWindow {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The i-th retained text, 0 being the oldest; i < size().
    const std::string& operator[](std::size_t i) const;

private:
    friend class MessageBoard;
    MessageWindow(const std::array<std::string, windowSize>& slots, std::size_t first,
                  std::size_t count)
        : slots_(slots), first_(first), count_(count) {}
    const std::array<std::string, windowSize>& slots_;
    std::size_t first_;
    std::size_t count_;
};

class MessageBoard {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // now reads the monotonic clock; tests pass a fake one.
    explicit MessageBoard(Clock now = [] { return std::chrono::steady_clock::now(); });

    // Records text unless the last accepted message is less than minInterval old. Returns
    // true when accepted; a refusal changes nothing.
    bool post(std::string text);

    // Calls reader with seq and the 0 to 32 newest texts while holding mu; mu is released on
    // every way out. The reader must not call post or view.
    template <class Reader>
    void view(Reader&& reader) const {
        std::lock_guard lock(mu_);
        reader(seq_, MessageWindow(slots_, first_, count_));
    }

private:
    Clock now_;
    mutable std::mutex mu_;
    std::int64_t seq_ = 0;                       // guarded by mu_
    std::array<std::string, windowSize> slots_;  // guarded by mu_: a ring of texts
    std::size_t first_ = 0;                      // guarded by mu_: the oldest slot
    std::size_t count_ = 0;                      // guarded by mu_
    std::optional<std::chrono::steady_clock::time_point> lastAccepted_;  // guarded by mu_
};
