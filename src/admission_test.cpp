#include "admission.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

using namespace tavelo;
using namespace std::chrono_literals;

TEST(ShortOfDescriptors, Table) {
    struct Case {
        std::size_t open, limit;
        bool shortOf;
    } cases[] = {
        {1, 0, false},  // no limit known
        {100000, 0, false},
        {1, 1024, false},
        {1024 - descriptorReserve - 1, 1024, false},
        {1024 - descriptorReserve, 1024, true},
        {1024, 1024, true},
        {5000, 1024, true},
        {1, 10, true},  // a limit below the reserve
    };
    for (auto& c : cases)
        EXPECT_EQ(shortOfDescriptors(c.open, c.limit), c.shortOf) << c.open << " of " << c.limit;
}

namespace {

struct Named final : Tenant {
    Named(char n, std::string& log) : name(n), log(log) {}
    void letGo() override { log += name; }
    char name;
    std::string& log;
};

// Plays a script against an Admission and returns the names of the connections let go, in
// order. Each word is one event: "a@3" admits a from address 3; "a>" a's request begins; "a."
// a waits for a request; "a~" a ends; "!n" lets connections go until n are on their way out; "+n"
// lets n ms pass.
std::string play(Admission& admission, const std::string& script) {
    std::string gone;
    std::map<char, std::unique_ptr<Named>> tenants;
    auto now = Admission::Clock::time_point() + 1h;
    std::istringstream words(script);
    for (std::string w; words >> w;) {
        if (w[0] == '!' || w[0] == '+') {
            auto n = std::stoul(w.substr(1));
            if (w[0] == '+') now += std::chrono::milliseconds(n);
            if (w[0] == '!') admission.letGoUntilLeaving(n, now);
            continue;
        }
        auto& t = tenants[w[0]];
        if (!t) t = std::make_unique<Named>(w[0], gone);
        switch (w[1]) {
            case '@': admission.admit(*t, std::stoul(w.substr(2)), now); break;
            case '>': admission.requestBegun(*t, now); break;
            case '.': admission.waiting(*t, now); break;
            case '~': admission.release(*t); break;
            default: ADD_FAILURE() << "no such event: " << w;
        }
    }
    for (auto& [name, t] : tenants) admission.release(*t);
    return gone;
}

}  // namespace

// The order of letting go: connections kept alive after an answer, and those that have sent
// nothing for firstBytesGrace, the longest waiting first, whatever their address; then requests
// in progress and connections that have sent nothing for less than that, from the address
// holding the most connections, whichever of its own began first; connections not yet read
// last. The reserve lets one go for each new connection from its start on; an address at its cap
// gives up one of its own, by the same order, and never another address's.
TEST(Admission, LetsGoWhatCostsNothingFirst) {
    static_assert(firstBytesGrace == 250ms, "the scripts' times assume it");
    struct Case {
        const char* what;
        std::size_t descriptors, perAddress;
        const char* script;
        const char* gone;
    } cases[] = {
        {"the longest waiting first, whatever its address", 0, 1000,
         "a@1 b@2 a> b> a. b. c@3 c> c. !3", "abc"},
        {"silent from the grace on, among the kept alive by how long they waited", 0, 1000,
         "a@1 a. +50 b@1 b> b. +50 c@1 c> c. +150 !3", "abc"},
        {"kept alive before requests in progress, those begun longest ago first", 0, 1000,
         "a@1 b@1 c@1 d@1 b> a> c> d> d. !4", "dbac"},
        {"a kept-alive connection waits from its last answer on", 0, 1000,
         "a@1 b@1 a> b> a. b. a> a. !2", "ba"},
        {"waiting again keeps the place of the wait", 0, 1000, "a@1 b@1 a> b> a. b. a. !1", "a"},
        {"a request still arriving goes after a connection kept alive", 0, 1000,
         "a@1 b@1 a> b> b. !1 b~ !1", "ba"},
        {"silent within the grace: by when it began, among requests in progress", 0, 1000,
         "a@1 a> +10 b@1 b. +10 c@1 c> +10 !3", "abc"},
        {"silent past the grace: before any request", 0, 1000, "a@1 a> +10 b@1 b. +250 !2", "ba"},
        {"not yet read last, in the order accepted", 0, 1000, "a@1 b@1 c@1 b> !3", "bac"},
        {"a pipelined request begins anew", 0, 1000, "a@1 b@1 a> b> a> !2", "ba"},
        {"room is made until that many are on their way out", 0, 1000,
         "a@1 b@1 c@1 a. b. c. +250 !1 !1 a~ !1 !2", "abc"},
        {"an ended connection is not let go", 0, 1000, "a@1 b@1 a. b. a~ !1", "b"},
        {"a request from the address holding the most, the one of its own begun first", 0, 1000,
         "a@1 a> +500 b@2 c@2 d@2 c> +10 b> +10 d> !2", "cb"},
        {"a request begun anew every moment does not outlast a slow one elsewhere", 0, 1000,
         "p@1 p> a@2 b@2 a> b> +250 a> +250 b> +250 a> !1", "b"},
        {"silent within the grace: among its address's requests, by when it began", 0, 1000,
         "a@1 a> +100 b@2 c@2 d@2 b. +10 c> +10 !2", "bc"},
        {"silent past the grace, whatever its address, before the most holding address's request",
         0, 1000, "a@1 a. b@2 c@2 b> c> +250 !2", "ab"},
        {"an address holding only connections not yet read is passed over", 0, 1000,
         "a@1 a> b@2 c@2 !1 !3", "abc"},
        {"addresses holding as many: the one that came to that count first", 0, 1000,
         "a@1 b@2 b> +10 a> !1", "a"},
        {"an address counting down goes behind those already at its count", 0, 1000,
         "a@1 b@1 c@2 d@2 e@1 a> b> c> d> e> !3", "acb"},
        {"the reserve lets one go for each new connection", 64 + 3, 1000,
         "a@1 b@2 a. b. +250 c@3 d@4", "ab"},
        {"the reserve counts no connection already on its way out", 64 + 3, 1000,
         "a@1 b@2 a. b. !1 c@3", "a"},
        {"the reserve spares a new phone's silent moment for a body begun long ago", 64 + 3, 1000,
         "a@1 a> +5000 b@2 b. +5 c@3", "a"},
        {"the new connection is never the one let go", 64 + 1, 1000, "a@1 b@2", "a"},
        {"the reserve lets a request go from the address holding the most", 64 + 4, 1000,
         "a@1 a> +1000 b@2 c@2 b> c> d@3", "b"},
        {"an address at its cap gives up its own longest waiting", 0, 2,
         "c@2 c> c. a@1 b@1 a> b> a. b. d@1", "a"},
        {"then its own request begun longest ago", 0, 2, "c@2 c> c. a@1 b@1 b> a> d@1", "b"},
        {"its own kept alive before its own requests", 0, 2, "a@1 b@1 a> b> b. d@1", "b"},
        {"one let go of an address makes room in it", 0, 1, "a@1 b@1 c@1", "ab"},
        {"cap and reserve at once: one goes, the address's own", 64 + 3, 2,
         "c@2 c> c. a@1 a> a. b@1 b> b. d@1", "ca"},
    };
    for (auto& c : cases) {
        Admission admission(c.descriptors, c.perAddress);
        EXPECT_EQ(play(admission, c.script), c.gone) << c.what << ": " << c.script;
        EXPECT_EQ(admission.open(), 0u) << c.what;
    }
}

// A connection let go still holds its descriptor, so it counts, and stays off its address's
// share, until it has ended; letGoUntilLeaving says how many are on their way out.
TEST(Admission, CountsUntilTheEnd) {
    Admission admission(0, 2);
    const auto now = Admission::Clock::now();
    std::string gone;
    Named a('a', gone), b('b', gone), c('c', gone), d('d', gone);
    EXPECT_EQ(admission.letGoUntilLeaving(1, now), 0u);  // nothing to let go
    admission.admit(a, 7, now);
    admission.admit(b, 7, now);
    admission.admit(c, 7, now);  // lets a go
    EXPECT_EQ(gone, "a");
    EXPECT_EQ(admission.openFrom(7), 3u);
    EXPECT_EQ(admission.open(), 3u);
    EXPECT_EQ(admission.letGoUntilLeaving(1, now), 1u);  // a is on its way
    EXPECT_EQ(gone, "a");
    admission.admit(d, 8, now);
    admission.release(a);
    EXPECT_EQ(admission.openFrom(7), 2u);
    EXPECT_EQ(admission.letGoUntilLeaving(2, now), 2u);
    EXPECT_EQ(gone, "abc");
    admission.release(b);
    admission.release(b);  // twice is nothing
    admission.release(c);
    admission.release(d);
    EXPECT_EQ(admission.open(), 0u);
    EXPECT_EQ(admission.openFrom(7), 0u);
    EXPECT_EQ(admission.letGoUntilLeaving(1, now), 0u);
    admission.admit(a, 7, now);  // admitted anew after its end
    EXPECT_EQ(admission.openFrom(7), 1u);
    admission.release(a);
}

// Failed accepts: again soon while room is coming, else after a pause that doubles to a second;
// one log line a burst, however long it lasts.
TEST(AcceptFailures, PausesAndLogsOncePerBurst) {
    using F = AcceptFailures;
    F f;
    const auto t0 = F::Clock::time_point() + 1h;
    struct Step {
        std::chrono::milliseconds at;
        bool roomComing;
        bool log;
        std::chrono::milliseconds pause;
    } steps[] = {
        {0ms, false, true, 5ms},    {5ms, false, false, 10ms},    {15ms, false, false, 20ms},
        {35ms, true, false, 1ms},   {36ms, false, false, 5ms},    {41ms, false, false, 10ms},
        {51ms, false, false, 20ms}, {5050ms, false, false, 40ms}, {10051ms, false, true, 80ms},
    };
    for (auto& s : steps) {
        auto next = f.failed(t0 + s.at, s.roomComing);
        EXPECT_EQ(next.log, s.log) << s.at.count();
        EXPECT_EQ(next.pause, s.pause) << s.at.count();
    }
    f.accepted();
    EXPECT_EQ(f.failed(t0 + 10060ms, false).pause, 5ms);

    // Failures for a minute, each after the pause before it: logged once, the pause held at a
    // second.
    F g;
    int logs = 0;
    auto now = t0;
    std::chrono::milliseconds pause{};
    for (int i = 0; i < 70; ++i) {
        auto next = g.failed(now, false);
        logs += next.log;
        pause = next.pause;
        now += pause;
    }
    EXPECT_EQ(logs, 1);
    EXPECT_EQ(pause, F::longestPause);
}
