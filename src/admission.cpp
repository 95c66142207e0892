#include "admission.hpp"

#include <algorithm>
#include <cassert>

namespace tavelo {

Admission::Admission(std::size_t descriptorLimit, std::size_t perAddress)
    : descriptorLimit_(descriptorLimit), perAddress_(std::max<std::size_t>(perAddress, 1)) {}

// Each chain is in the order its connections came to their stage, so only the firsts compare.
Tenant* Admission::firstToGo(const TenantChain (&chains)[stageCount], Clock::time_point now) {
    auto first = [&chains](Stage s) { return chains[static_cast<std::size_t>(s)].first; };
    Tenant* waiting = first(Stage::waiting);
    Tenant* silent = first(Stage::silent);
    Tenant* request = first(Stage::request);
    auto since = [this](Tenant* t) REQUIRES(mu_) { return place(*t).since; };
    // What costs nothing, the longest waiting first.
    const bool silentLong = silent && now - since(silent) >= firstBytesGrace;
    if (waiting && (!silentLong || since(waiting) <= since(silent))) return waiting;
    if (silentLong) return silent;
    // Then what began longest ago: a request in progress, or a silent connection whose
    // request may be on its way.
    if (request && (!silent || since(request) <= since(silent))) return request;
    if (silent) return silent;
    return first(Stage::fresh);
}

// A connection stands in two chains of its stage, all connections' and its address's; each
// place is a pair of links, so joining and leaving cost a few pointer updates.
void Admission::add(TenantChain& c, Tenant& t, TenantPlace::Link TenantPlace::*link) {
    auto& l = place(t).*link;
    l.prev = c.last;
    l.next = nullptr;
    (c.last ? (place(*c.last).*link).next : c.first) = &t;
    c.last = &t;
}

void Admission::remove(TenantChain& c, Tenant& t, TenantPlace::Link TenantPlace::*link) {
    auto& l = place(t).*link;
    (l.prev ? (place(*l.prev).*link).next : c.first) = l.next;
    (l.next ? (place(*l.next).*link).prev : c.last) = l.prev;
    l = {};
}

void Admission::append(Tenant& t) {
    auto& p = place(t);
    auto stage = static_cast<std::size_t>(p.stage);
    add(stages_[stage], t, &TenantPlace::all);
    add(p.share->stages[stage], t, &TenantPlace::own);
}

void Admission::unlink(Tenant& t) {
    auto& p = place(t);
    auto stage = static_cast<std::size_t>(p.stage);
    remove(stages_[stage], t, &TenantPlace::all);
    remove(p.share->stages[stage], t, &TenantPlace::own);
}

void Admission::move(Tenant& t, Stage to, Clock::time_point now) {
    auto& p = place(t);
    if (!p.share || p.gone) return;
    unlink(t);
    p.stage = to;
    p.since = now;
    append(t);
}

void Admission::letGo(Tenant& t) {
    auto& p = place(t);
    unlink(t);
    p.gone = true;
    --p.share->kept;
    ++leaving_;
    t.letGo();
}

void Admission::admit(Tenant& t, std::uint32_t peer, Clock::time_point now) {
    MutexLock lock(mu_);
    auto& p = place(t);
    assert(!p.share);
    auto& share = shares_[peer];
    share.address = peer;
    if (share.kept >= perAddress_) {
        // Its kept connections all stand in its chains, so there is one to give up.
        letGo(*firstToGo(share.stages, now));
    } else if (shortOfDescriptors(open_ - leaving_ + 1, descriptorLimit_)) {
        if (Tenant* first = firstToGo(stages_, now)) letGo(*first);
    }
    ++open_;
    ++share.open;
    ++share.kept;
    p.share = &share;
    p.stage = Stage::fresh;
    p.since = now;
    p.gone = false;
    append(t);
}

void Admission::waiting(Tenant& t, Clock::time_point now) {
    MutexLock lock(mu_);
    if (place(t).stage == Stage::fresh)
        move(t, Stage::silent, now);
    else if (place(t).stage == Stage::request)
        move(t, Stage::waiting, now);
}

void Admission::requestBegun(Tenant& t, Clock::time_point now) {
    MutexLock lock(mu_);
    move(t, Stage::request, now);
}

void Admission::release(Tenant& t) {
    MutexLock lock(mu_);
    auto& p = place(t);
    AddressShare* share = p.share;
    if (!share) return;
    if (p.gone) {
        --leaving_;
    } else {
        unlink(t);
        --share->kept;
    }
    p.share = nullptr;
    --open_;
    if (--share->open == 0) shares_.erase(share->address);
}

std::size_t Admission::letGoUntilLeaving(std::size_t n, Clock::time_point now) {
    MutexLock lock(mu_);
    while (leaving_ < n) {
        Tenant* first = firstToGo(stages_, now);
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
