#pragma once
// Which connections the server takes and which it lets go, so that no one client starves the
// rest: a cap on the connections of one peer address, and a reserve of descriptors. When either
// runs short a new connection is still taken, and another is let go for it, what costs nothing
// first: a connection waiting for a request (one that never sent a byte, or one kept alive
// between requests, whose browser reconnects unseen), the longest waiting first, whatever its
// address. Only then a request in progress, and that from the address holding the most
// connections; within it, the one begun longest ago.
//
// The address matters because any order of requests alone can be aimed at: a client that
// begins a fresh request every moment is never the one begun longest ago, and by that order a
// phone on a poor network, whose request is slow to arrive, would always go first. What such a
// client cannot hide is how many connections it holds. Addresses holding as many go in the order
// they came to that count (a simple rule; an address counting down to it goes behind those
// already there). Phones behind one router share its address, but most of theirs wait between
// requests and go before any request does.
//
// A connection accepted a moment ago that has sent nothing yet may have its request on the way:
// it counts as costing nothing only once it has waited firstBytesGrace, and before that it goes
// as a request in progress of its address, by when it was accepted. Without this, under a
// stream of new connections, each would let the one accepted just before it go, a new phone's
// among them. A connection not yet read, whose whole request may be in its bytes, goes last of
// all: an address holding only such connections is passed over for the next.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "limits.hpp"
#include "mutex.hpp"

namespace tavelo {

// Descriptors kept free below the process's limit: the program's own (listener, the I/O
// contexts' pollers and timers, standard streams) and connections let go that are still
// closing. From this close to the limit on, every new connection lets another go.
constexpr std::size_t descriptorReserve = 64;

// Whether a server keeping open connections (the new one counted) under a descriptor limit of
// limit (0 when the system sets none) lets another go for the new one.
constexpr bool shortOfDescriptors(std::size_t open, std::size_t limit) {
    return limit != 0 && open + descriptorReserve >= limit;
}

// How long a connection that has sent nothing yet may still have its first request on the way:
// a request sent right after the handshake has arrived by then, even one lost once on a poor
// Wi-Fi and sent again after 200 ms, the least retransmission time of Linux and so of Android.
constexpr std::chrono::milliseconds firstBytesGrace{250};

// Where a connection stands.
enum class Stage : std::uint8_t {
    // Kept alive between requests, or lingering after its last answer: letting it go loses
    // nothing, a browser sends its next request on a new connection.
    waiting,
    // Accepted and read, but it has sent nothing yet.
    silent,
    // A request in progress: its header or body arriving, its answer being written, a body
    // being drained.
    request,
    // Just accepted and not yet read: a phone's whole request may be waiting in its bytes.
    fresh,
};
constexpr std::size_t stageCount = 4;

class Tenant;

// Connections in the order they came to a stage. Like AddressShare, held by an Admission and
// read and written only under its lock.
struct TenantChain {
    Tenant* first = nullptr;
    Tenant* last = nullptr;
};

// The connections of one address.
struct AddressShare {
    std::uint32_t address = 0;
    std::size_t open = 0;  // admitted and not yet ended
    std::size_t kept = 0;  // of those, not let go
    TenantChain stages[stageCount];
    // Its place among the addresses that keep as many, while it keeps any.
    AddressShare* prevAlike = nullptr;
    AddressShare* nextAlike = nullptr;
};

// Addresses that keep as many connections, in the order they came to that count.
struct ShareChain {
    AddressShare* first = nullptr;
    AddressShare* last = nullptr;
};

// Where a connection stands in the books of the Admission that admitted it.
struct TenantPlace {
    struct Link {
        Tenant* prev = nullptr;
        Tenant* next = nullptr;
    };
    Link all, own;  // its place among all connections of its stage, and among its address's
    AddressShare* share = nullptr;                // null unless admitted and not yet ended
    std::chrono::steady_clock::time_point since;  // when it came to its stage
    Stage stage = Stage::fresh;
    bool gone = false;  // let go
};

// The connections of the whole server, counted by peer address (IPv4, host byte order) and
// ordered by stage. Safe to call from any thread: the accept loop admits, each connection's
// thread moves it between stages and releases it. Each call holds the lock for a few pointer
// updates; letting a request go also passes over the addresses, from the one holding the most,
// that hold only connections not yet read. Holds one entry per address with connections open.
class Admission {
public:
    using Clock = std::chrono::steady_clock;
    // descriptorLimit: the process's limit (0 when none is known); perAddress: the cap on one
    // address's connections, at least 1.
    explicit Admission(std::size_t descriptorLimit = 0,
                       std::size_t perAddress = peerConnectionLimit);
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Counts in t, a connection accepted at now from peer, as fresh. When peer already keeps
    // its cap of connections, first lets go the first of that address's own in the order of
    // letting go; else, when descriptors run short, the first of all. Never refuses: an
    // address at its cap still has one to give up.
    void admit(Tenant& t, std::uint32_t peer, Clock::time_point now) EXCLUDES(mu_);
    // t waits for a request from now on: silent when it has sent nothing yet, else after an
    // answer, or lingering. It keeps its place when it waits already.
    void waiting(Tenant& t, Clock::time_point now) EXCLUDES(mu_);
    // t's request began at now (its first bytes were read): the latest of those in progress.
    void requestBegun(Tenant& t, Clock::time_point now) EXCLUDES(mu_);
    // t has ended (its descriptor is closed); nothing when it was never admitted.
    void release(Tenant& t) EXCLUDES(mu_);
    // Lets connections go, first in the order of letting go as it stands at now, until n are on
    // their way out; how many are. 0: there is nothing left to let go.
    std::size_t letGoUntilLeaving(std::size_t n, Clock::time_point now) EXCLUDES(mu_);

    // Connections admitted and not yet ended: in all, and from peer.
    std::size_t open() const EXCLUDES(mu_);
    std::size_t openFrom(std::uint32_t peer) const EXCLUDES(mu_);

private:
    // Tenant names place() as the one way to its place, so it needs to see it.
    friend class Tenant;
    // t's place in these books: the only way to it, so Clang checks that every use holds the
    // lock.
    TenantPlace& place(Tenant& t) REQUIRES(mu_);
    // The first of the whole server's connections in the order of letting go, as it stands at
    // now; null when there is none left.
    Tenant* firstToGo(Clock::time_point now) REQUIRES(mu_);
    // The same among one address's connections.
    Tenant* firstToGo(const AddressShare& share, Clock::time_point now) REQUIRES(mu_);
    // Of chains: the first of those that cost nothing to let go, as it stands at now; the first
    // of the requests in progress and the connections still silent, by when each began.
    Tenant* firstIdle(const TenantChain (&chains)[stageCount], Clock::time_point now) REQUIRES(mu_);
    Tenant* firstBegun(const TenantChain (&chains)[stageCount]) REQUIRES(mu_);
    // Sets how many connections share keeps, moving it among the addresses by that count.
    void keep(AddressShare& share, std::size_t kept) REQUIRES(mu_);
    void move(Tenant& t, Stage to, Clock::time_point now) REQUIRES(mu_);
    void letGo(Tenant& t) REQUIRES(mu_);
    void add(TenantChain& c, Tenant& t, TenantPlace::Link TenantPlace::*link) REQUIRES(mu_);
    void remove(TenantChain& c, Tenant& t, TenantPlace::Link TenantPlace::*link) REQUIRES(mu_);
    void unlink(Tenant& t) REQUIRES(mu_);
    void append(Tenant& t) REQUIRES(mu_);

    const std::size_t descriptorLimit_, perAddress_;
    mutable Mutex mu_;
    std::unordered_map<std::uint32_t, AddressShare> shares_ GUARDED_BY(mu_);
    TenantChain stages_[stageCount] GUARDED_BY(mu_);
    std::size_t open_ GUARDED_BY(mu_) = 0;
    std::size_t leaving_ GUARDED_BY(mu_) = 0;  // let go and not yet ended
    // The addresses by how many connections each keeps (the index), and the most any keeps: as
    // the counts step by one, a count's chain empties only while the one below it has members,
    // so the most stays known without a search.
    std::vector<ShareChain> byKept_ GUARDED_BY(mu_);
    std::size_t mostKept_ GUARDED_BY(mu_) = 0;
};

// A connection as an Admission holds it. Its place belongs to the Admission that admitted it
// and is reached only through Admission::place(), under that Admission's lock.
class Tenant {
public:
    Tenant() = default;
    Tenant(const Tenant&) = delete;
    Tenant& operator=(const Tenant&) = delete;

    // Gives the connection up: it is to close without another answer. Called with the
    // Admission's lock held, on any thread: it hands the close to the connection's own thread
    // and calls nothing of the Admission.
    virtual void letGo() = 0;

protected:
    ~Tenant() = default;

private:
    friend TenantPlace& Admission::place(Tenant& t);
    TenantPlace place_;
};

inline TenantPlace& Admission::place(Tenant& t) { return t.place_; }

// How the accept loop goes on after failed accepts. While connections are on their way out to
// make room it tries again soon; otherwise after a pause that doubles up to a second. A burst
// of failures is logged once, however long it lasts: it ends only after acceptBurstGap without
// a failure, which is longer than the longest pause.
class AcceptFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds roomPause{1}, firstPause{5}, longestPause{1000},
        acceptBurstGap{5000};
    struct Next {
        bool log;
        std::chrono::milliseconds pause;
    };
    // A failed accept at now; roomComing: connections are on their way out.
    Next failed(Clock::time_point now, bool roomComing);
    // An accept that succeeded: the next failure pauses briefly again.
    void accepted() { pause_ = firstPause; }

private:
    std::optional<Clock::time_point> last_;
    std::chrono::milliseconds pause_ = firstPause;
};

}  // namespace tavelo
