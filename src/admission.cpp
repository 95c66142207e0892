/*
 * Keeps the books that decide which connection is given up when an address reaches its cap or
 * descriptors run short. A connection enters through admit, moves between stages as it waits or
 * begins a request, and leaves through release; in between it may be let go, which takes it out of
 * the chains while it still counts as open. The chains and counters are shared by all threads, so
 * the public methods of the books take the lock and the private helpers expect it held. A separate
 * small state machine at the end sets the pause and the logging after failed accepts.
 */
#include "admission.hpp"

#include <algorithm>
#include <cassert>

namespace tavelo {

// Each chain is in the order its connections came to their stage, so only the firsts compare.
Tenant* Admission::firstIdle(const TenantChain (&chains)[stageCount], Clock::time_point now) {
    Tenant* waiting = chains[static_cast<std::size_t>(Stage::waiting)].first;
    Tenant* silent = chains[static_cast<std::size_t>(Stage::silent)].first;
    // Checking the first is enough: if the longest silent is still within the grace, those behind
    // it are too. At exactly 250 ms it counts as idle.
    const bool silentLong = silent && now - place(*silent).since >= firstBytesGrace;
    if (waiting && (!silentLong || place(*waiting).since <= place(*silent).since)) return waiting;
    return silentLong ? silent : nullptr;
}

// Called once firstIdle has found nothing, so a silent connection here is still within the
// grace: its request may be on its way.
Tenant* Admission::firstBegun(const TenantChain (&chains)[stageCount]) {
    Tenant* silent = chains[static_cast<std::size_t>(Stage::silent)].first;
    Tenant* request = chains[static_cast<std::size_t>(Stage::request)].first;
    // With equal times the request goes before the silent connection.
    if (request && (!silent || place(*request).since <= place(*silent).since)) return request;
    return silent;
}

Tenant* Admission::firstToGo(const AddressShare& share, Clock::time_point now) {
    if (Tenant* t = firstIdle(share.stages, now)) return t;
    if (Tenant* t = firstBegun(share.stages)) return t;
    return share.stages[static_cast<std::size_t>(Stage::fresh)].first;
}

Tenant* Admission::firstToGo(Clock::time_point now) {
    if (Tenant* t = firstIdle(stages_, now)) return t;
    // A request or silent connection stands somewhere, so the search ends at an address.
    if (firstBegun(stages_)) {
        // Starts at the addresses keeping the most and steps down. One whose connections are all
        // fresh yields null here, and the search moves on to the next.
        for (std::size_t kept = mostKept_; kept > 0; --kept)
            for (AddressShare* s = byKept_[kept].first; s; s = s->nextAlike)
                if (Tenant* t = firstBegun(s->stages)) return t;
    }
    return stages_[static_cast<std::size_t>(Stage::fresh)].first;
}

void Admission::keep(AddressShare& share, std::size_t kept) {
    if (share.kept > 0) {
        auto& c = byKept_[share.kept];
        (share.prevAlike ? share.prevAlike->nextAlike : c.first) = share.nextAlike;
        (share.nextAlike ? share.nextAlike->prevAlike : c.last) = share.prevAlike;
        share.prevAlike = share.nextAlike = nullptr;
    }
    // The old chain was found by the old count, so the count changes only after the unlinking. An
    // address that keeps none stands in no chain. If the sole address at 3 drops to 2, mostKept_
    // is still 3 here and steps down once at the end.
    share.kept = kept;
    if (kept > 0) {
        auto& c = byKept_[kept];
        share.prevAlike = c.last;
        (c.last ? c.last->nextAlike : c.first) = &share;
        c.last = &share;
        mostKept_ = std::max(mostKept_, kept);
    }
    while (mostKept_ > 0 && !byKept_[mostKept_].first) --mostKept_;
}

// The extra slot makes perAddress_ itself a valid index. Counts stay within it because admit lets
// one go before adding to an address at its cap.
Admission::Admission(std::size_t descriptorLimit, std::size_t perAddress)
    : descriptorLimit_(descriptorLimit),
      perAddress_(std::max<std::size_t>(perAddress, 1)),
      byKept_(perAddress_ + 1) {}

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

// Reads the stage and share from the place, so both must be set before this call; likewise unlink
// must run before the stage changes, or it would edit the wrong chain.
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
    // One let go is already out of the chains, and unlinking it again would corrupt them.
    if (!p.share || p.gone) return;
    unlink(t);
    p.stage = to;
    p.since = now;
    append(t);
}

void Admission::letGo(Tenant& t) {
    auto& p = place(t);
    unlink(t);
    // Marks that the chains no longer hold t, so release will not unlink it a second time. Both
    // open counts stay as they are until then.
    p.gone = true;
    keep(*p.share, p.share->kept - 1);
    ++leaving_;
    t.letGo();
}

void Admission::admit(Tenant& t, std::uint32_t peer, Clock::time_point now) {
    MutexLock lock(mu_);
    auto& p = place(t);
    assert(!p.share);
    // Pointers to a map entry survive rehashing, so places and chains may hold them until the
    // entry is erased.
    auto& share = shares_[peer];
    share.address = peer;
    if (share.kept >= perAddress_) {
        // Its kept connections all stand in its chains, so there is one to give up.
        letGo(*firstToGo(share, now));
    } else if (shortOfDescriptors(open_ - leaving_ + 1, descriptorLimit_)) {
        // Those already leaving are not counted, so one shortage is not answered twice. With a
        // limit of 1024, 959 kept plus the new one reach 960 and one goes. When none is left to
        // give up, the new one is still admitted.
        if (Tenant* first = firstToGo(now)) letGo(*first);
    }
    ++open_;
    ++share.open;
    keep(share, share.kept + 1);
    p.share = &share;
    p.stage = Stage::fresh;
    p.since = now;
    p.gone = false;
    append(t);
}

void Admission::waiting(Tenant& t, Clock::time_point now) {
    MutexLock lock(mu_);
    // A connection already silent or waiting matches neither branch, so repeated calls do not
    // restart its time.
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
        keep(*share, share->kept - 1);
    }
    // Makes a second release do nothing and lets t be admitted again.
    p.share = nullptr;
    --open_;
    // The entry must outlive connections let go but not yet ended, since their places still point
    // to it. At zero open none is kept, so no chain refers to it either.
    if (--share->open == 0) {
        assert(share->kept == 0);
        shares_.erase(share->address);
    }
}

std::size_t Admission::letGoUntilLeaving(std::size_t n, Clock::time_point now) {
    MutexLock lock(mu_);
    while (leaving_ < n) {
        Tenant* first = firstToGo(now);
        // Fewer than n may be leaving when the connections run out, so the caller must look at the
        // result.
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
    // Set on unlogged failures too, so the gap is measured from the latest one: a failure each
    // second for a minute gives one log entry.
    last_ = now;
    if (roomComing) {
        pause_ = firstPause;
        return {log, roomPause};
    }
    // The current pause is returned before doubling, giving 5, 10, 20 and so on to 640, then 1000
    // ms from there on.
    auto pause = pause_;
    pause_ = std::min(pause_ * 2, longestPause);
    return {log, pause};
}

}  // namespace tavelo
