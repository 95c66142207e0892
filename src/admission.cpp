#include "admission.hpp"

#include <algorithm>
#include <cassert>

namespace tavelo {

namespace {

Tenant* first(const TenantChain (&chains)[stageCount], Stage s) {
    return chains[static_cast<std::size_t>(s)].first;
}

}  // namespace

// Each chain is in the order its connections came to their stage, so only the firsts compare.
Tenant* Admission::firstToGo(const TenantChain (&chains)[stageCount], Clock::time_point now) {
    Tenant* waiting = first(chains, Stage::waiting);
    Tenant* silent = first(chains, Stage::silent);
    Tenant* request = first(chains, Stage::request);
    // What costs nothing, the longest waiting first.
    const bool silentLong = silent && now - silent->since_ >= firstBytesGrace;
    if (waiting && (!silentLong || waiting->since_ <= silent->since_)) return waiting;
    if (silentLong) return silent;
    // Then what began longest ago: a request in progress, or a silent connection whose
    // request may be on its way.
    if (request && (!silent || request->since_ <= silent->since_)) return request;
    if (silent) return silent;
    return first(chains, Stage::fresh);
}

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

void Admission::move(Tenant& t, Stage to, Clock::time_point now) {
    if (!t.share_ || t.gone_) return;
    unlink(t);
    t.stage_ = to;
    t.since_ = now;
    append(t);
}

void Admission::letGo(Tenant& t) {
    unlink(t);
    t.gone_ = true;
    --t.share_->kept;
    ++leaving_;
    t.letGo();
}

void Admission::admit(Tenant& t, std::uint32_t peer, Clock::time_point now) {
    MutexLock lock(mu_);
    assert(!t.share_);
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
    t.share_ = &share;
    t.stage_ = Stage::fresh;
    t.since_ = now;
    t.gone_ = false;
    append(t);
}

void Admission::waiting(Tenant& t, Clock::time_point now) {
    MutexLock lock(mu_);
    if (t.stage_ == Stage::fresh)
        move(t, Stage::silent, now);
    else if (t.stage_ == Stage::request)
        move(t, Stage::waiting, now);
}

void Admission::requestBegun(Tenant& t, Clock::time_point now) {
    MutexLock lock(mu_);
    move(t, Stage::request, now);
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
