#pragma once
// Which connections the server takes and which it lets go, so that no one client starves the
// rest: a cap on the connections of one peer address, and, when descriptors run short, the
// connections that have waited longest for a request are the ones given up for new ones.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "mutex.hpp"

namespace tavelo {

// The most connections open at once from one peer address. A browser keeps at most six
// connections to a site and a phone with the page open holds one or two; 1000 still fits a
// venue whose few hundred phones all reach the PC through one router's address, while one
// laptop can no longer hold every descriptor the program has.
constexpr std::size_t peerConnectionLimit = 1000;

// Descriptors kept free below the process's limit: the program's own (listener, the I/O
// contexts' pollers and timers, standard streams) and connections accepted while those given
// up are still closing. From this close to the limit on, every new connection lets go of the
// longest waiting one.
constexpr std::size_t descriptorReserve = 64;

// Whether a server with open connections open (the new one counted) and a descriptor limit of
// limit (0 when the system sets none) lets a waiting connection go for the new one.
constexpr bool shortOfDescriptors(std::size_t open, std::size_t limit) {
    return limit != 0 && open + descriptorReserve >= limit;
}

// Open connections counted by peer address (IPv4, host byte order). Safe to call from any
// thread: the accept loop admits, each connection's thread releases. Holds one entry per
// address with connections open, so it is bounded by the connections themselves.
class PeerCounts {
public:
    // Counts one more connection from peer and returns true, unless peer already has
    // peerConnectionLimit open: then returns false and counts nothing.
    bool admit(std::uint32_t peer) EXCLUDES(mu_);
    // Counts one connection from peer fewer; peer must have one admitted and not yet released.
    void release(std::uint32_t peer) EXCLUDES(mu_);
    // Connections open from peer.
    std::size_t openFrom(std::uint32_t peer) const EXCLUDES(mu_);

private:
    mutable Mutex mu_;
    std::unordered_map<std::uint32_t, std::size_t> open_ GUARDED_BY(mu_);
};

// A connection as a list of waiting connections holds it.
class Waiter {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // Gives the connection up: it closes without another answer.
    virtual void letGo() = 0;
    bool waiting() const { return next_ != nullptr; }

protected:
    ~Waiter() = default;

private:
    friend class WaitList;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
};

// The connections of one I/O context that wait for a request to begin or to arrive whole, in
// the order they began to wait. Used from that context's thread only, so it takes no lock; a
// connection's wait costs two pointer updates.
class WaitList {
public:
    WaitList() { head_.prev_ = head_.next_ = &head_; }
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Puts w, not waiting, at the end: the most recent wait.
    void add(Waiter& w);
    // Takes w out; nothing when it is not waiting.
    void remove(Waiter& w);
    // Takes out the up to n longest waiting and lets each go; returns how many.
    std::size_t letGoOldest(std::size_t n);
    bool empty() const { return head_.next_ == &head_; }

private:
    struct Head final : Waiter {
        void letGo() override {}
    };
    Head head_;
};

}  // namespace tavelo
