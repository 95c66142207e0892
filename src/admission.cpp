#include "admission.hpp"

#include <cassert>

namespace tavelo {

bool PeerCounts::admit(std::uint32_t peer) {
    MutexLock lock(mu_);
    auto& n = open_[peer];
    if (n >= peerConnectionLimit) return false;
    ++n;
    return true;
}

void PeerCounts::release(std::uint32_t peer) {
    MutexLock lock(mu_);
    auto it = open_.find(peer);
    assert(it != open_.end() && it->second > 0);
    if (it == open_.end()) return;
    if (--it->second == 0) open_.erase(it);
}

std::size_t PeerCounts::openFrom(std::uint32_t peer) const {
    MutexLock lock(mu_);
    auto it = open_.find(peer);
    return it == open_.end() ? 0 : it->second;
}

void WaitList::add(Waiter& w) {
    assert(!w.waiting());
    w.prev_ = head_.prev_;
    w.next_ = &head_;
    head_.prev_->next_ = &w;
    head_.prev_ = &w;
}

void WaitList::remove(Waiter& w) {
    if (!w.waiting()) return;
    w.prev_->next_ = w.next_;
    w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
}

std::size_t WaitList::letGoOldest(std::size_t n) {
    std::size_t done = 0;
    while (done < n && !empty()) {
        Waiter& w = *head_.next_;
        remove(w);
        w.letGo();
        ++done;
    }
    return done;
}

}  // namespace tavelo
