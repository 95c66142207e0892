#include "admission.hpp"

#include <algorithm>
#include <cassert>

namespace tavelo {

namespace {

// The first connection of chains in the order of letting go.
Tenant* firstToGo(const TenantChain (&chains)[stageCount]) {
    for (Stage s : {Stage::waiting, Stage::request, Stage::fresh})
        if (Tenant* t = chains[static_cast<std::size_t>(s)].first) return t;
    return nullptr;
}

}  // namespace

Admission::Admission(std::size_t descriptorLimit, std::size_t perAddress)
    : descriptorLimit_(descriptorLimit), perAddress_(std::max<std::size_t>(perAddress, 1)) {}

// A connection stands in two chains of its stage, all connections' and its address's; each
// place is a pair of links, so joining and leaving cost a few pointer updates.
void Admission::append(Tenant& t) {
    auto add = [&t](TenantChain& c, Tenant::Link Tenant::*link) {
        (t.*link).prev = c.last;
        (t.*link).next = nullptr;
        (c.last ? (c.last->*link).next : c.first) = &t;
        c.last = &t;
    };
    auto stage = static_cast<std::size_t>(t.stage_);
    add(stages_[stage], &Tenant::all_);
    add(t.share_->stages[stage], &Tenant::own_);
}

void Admission::unlink(Tenant& t) {
    auto remove = [&t](TenantChain& c, Tenant::Link Tenant::*link) {
        auto& l = t.*link;
        (l.prev ? (l.prev->*link).next : c.first) = l.next;
        (l.next ? (l.next->*link).prev : c.last) = l.prev;
        l = {};
    };
    auto stage = static_cast<std::size_t>(t.stage_);
    remove(stages_[stage], &Tenant::all_);
    remove(t.share_->stages[stage], &Tenant::own_);
}

void Admission::move(Tenant& t, Stage to) {
    if (!t.share_ || t.gone_) return;
    unlink(t);
    t.stage_ = to;
    append(t);
}

void Admission::letGo(Tenant& t) {
    unlink(t);
    t.gone_ = true;
    --t.share_->kept;
    ++leaving_;
    t.letGo();
}

void Admission::admit(Tenant& t, std::uint32_t peer) {
    MutexLock lock(mu_);
    assert(!t.share_);
    auto& share = shares_[peer];
    share.address = peer;
    if (share.kept >= perAddress_) {
        // Its kept connections all stand in its chains, so there is one to give up.
        letGo(*firstToGo(share.stages));
    } else if (shortOfDescriptors(open_ - leaving_ + 1, descriptorLimit_)) {
        if (Tenant* first = firstToGo(stages_)) letGo(*first);
    }
    ++open_;
    ++share.open;
    ++share.kept;
    t.share_ = &share;
    t.stage_ = Stage::fresh;
    t.gone_ = false;
    append(t);
}

void Admission::waiting(Tenant& t) {
    MutexLock lock(mu_);
    if (t.stage_ != Stage::waiting) move(t, Stage::waiting);
}

void Admission::requestBegun(Tenant& t) {
    MutexLock lock(mu_);
    move(t, Stage::request);
}

void Admission::release(Tenant& t) {
    MutexLock lock(mu_);
    AddressShare* share = t.share_;
    if (!share) return;
    if (t.gone_) {
        --leaving_;
    } else {
        unlink(t);
        --share->kept;
    }
    t.share_ = nullptr;
    --open_;
    if (--share->open == 0) shares_.erase(share->address);
}

std::size_t Admission::makeRoom(std::size_t n) {
    MutexLock lock(mu_);
    while (leaving_ < n) {
        Tenant* first = firstToGo(stages_);
        if (!first) break;
        letGo(*first);
    }
    return leaving_;
}

std::size_t Admission::open() const {
    MutexLock lock(mu_);
    return open_;
}

std::size_t Admission::openFrom(std::uint32_t peer) const {
    MutexLock lock(mu_);
    auto it = shares_.find(peer);
    return it == shares_.end() ? 0 : it->second.open;
}

AcceptFailures::Next AcceptFailures::failed(Clock::time_point now, bool roomComing) {
    const bool log = !last_ || now - *last_ >= acceptBurstGap;
    last_ = now;
    if (roomComing) {
        pause_ = firstPause;
        return {log, roomPause};
    }
    auto pause = pause_;
    pause_ = std::min(pause_ * 2, longestPause);
    return {log, pause};
}

}  // namespace tavelo
