// Hostile clients against the real program, over 127.0.0.1 only (inside a network namespace of
// the test's own where the room's path is needed). Every load here is bounded in count and
// time, and every program started is stopped by its pid. About a minute in all.
//
// The suite HostileConcurrent holds the tests that press the server's threads with many clients
// at once and whose checks do not hang on timing: the sanitizer builds run that suite by its
// name (scripts/test-sanitizers.sh), and leave the rest to the ordinary build.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <numeric>
#include <random>
#include <regex>
#include <set>

#include "lan_room.hpp"
#include "limits.hpp"

using namespace harness;
using namespace lan;
using namespace std::chrono_literals;

namespace {

using Ms = std::chrono::milliseconds;

using tavelo::headerLimit;
using tavelo::peerConnectionLimit;

Ms since(Clock::time_point t) { return std::chrono::duration_cast<Ms>(Clock::now() - t); }

// Raises this process's descriptor limit (the program started later inherits it); false when
// the hard limit does not allow want.
bool raiseDescriptorLimit(rlim_t want) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
    r.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// The loopback address of the ith of many phones on this PC, 127.1.x.y: phones in a hall
// come from addresses of their own.
std::string loopbackPhone(std::size_t i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Many raw connections watched together: when each was opened, when the server closed it, and
// whether it ever sent a byte.
struct Crowd {
    struct Member {
        int fd = -1;
        Clock::time_point opened, answered, closed;
        bool isClosed = false;
        std::string got;
    };
    std::vector<Member> members;

    ~Crowd() {
        for (auto& m : members)
            if (m.fd >= 0) ::close(m.fd);
    }

    // Opens n connections to to:port, the ith from the local address from(i) (any when ""),
    // inside netnsPid's network namespace when set.
    void open(std::uint16_t port, std::size_t n, pid_t netnsPid = 0,
              const std::function<std::string(std::size_t)>& from = {},
              const std::string& to = "127.0.0.1") {
        auto before = members.size();
        inNetns(netnsPid, [&] {
            for (std::size_t i = 0; i < n; ++i) {
                Member m;
                m.fd = connectTo(port, to, from ? from(i) : "");
                if (m.fd < 0) return;
                m.opened = Clock::now();
                members.push_back(std::move(m));
            }
        });
        if (members.size() != before + n)
            throw std::runtime_error("connect failed at " +
                                     std::to_string(members.size() - before));
    }

    std::size_t stillOpen() const {
        return std::count_if(members.begin(), members.end(), [](auto& m) { return !m.isClosed; });
    }

    // Reads whatever has arrived within wait; marks the connections the server closed.
    void poll(Ms wait) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].isClosed) continue;
            fds.push_back({members[i].fd, POLLIN, 0});
            index.push_back(i);
        }
        if (fds.empty()) return;
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            auto& m = members[index[k]];
            char buf[4096];
            ssize_t n = ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                if (m.got.empty()) m.answered = Clock::now();
                m.got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                m.isClosed = true;
                m.closed = Clock::now();
            }
        }
    }

    // Sends data to every connection still open; a failed send counts as closed.
    void sendAll(std::string_view data) {
        for (auto& m : members) {
            if (m.isClosed) continue;
            if (::send(m.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN) {
                m.isClosed = true;
                m.closed = Clock::now();
            }
        }
    }
};

// Page requests made one after another on fresh connections while something else goes on;
// each one's time to a complete answer.
class Prober {
public:
    Prober(Room& room, Ms every) : room_(room) {
        thread_ = std::thread([this, every] {
            while (!stop_) {
                auto start = Clock::now();
                auto r = room_.get(room_.hostPrefix);
                auto took = since(start);
                {
                    std::lock_guard lock(mu_);
                    times_.push_back(took);
                    if (r.status != 200 || r.body.substr(0, 15) != "<!doctype html>") ++failures_;
                }
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~Prober() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t count() { return times_.size(); }
    int failures() { return failures_; }
    Ms percentile(double p) {
        auto t = times_;
        std::sort(t.begin(), t.end());
        return t.empty() ? Ms(0)
                         : t[std::min(t.size() - 1, static_cast<std::size_t>(p * t.size()))];
    }

private:
    Room& room_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Ms> times_;
    int failures_ = 0;
};

// The resident memory of a process, in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// How many descriptors a process has open.
std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Every line of the log is a dated log line.
void expectLogLines(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)")))
            << line;
}

// A laptop in the hall opening connections from some of the hall's addresses: up to hold open
// from each, at most perSecond new ones a second in all (in batches every 50 ms), reopening
// those the program closes. Each sends head once connected (nothing when empty), then, when
// again is set, again every so often (a byte of a body, say, or the end of one request and the
// start of the next). It reads and drops whatever comes back. Runs on a thread of its own until
// stopped, its sockets in the hall's namespace.
class Attacker {
public:
    struct Plan {
        std::vector<int> devices;
        std::size_t hold;
        std::size_t perSecond;
        std::string head;
        std::string again = "";
        Ms every = 1s;
    };
    std::atomic<std::size_t> opened = 0, held = 0, mostHeld = 0;
    // Closed by the program within 7 s of opening, before any time limit: let go for room.
    std::atomic<std::size_t> letGo = 0;

    Attacker(Hall& hall, Plan plan) : plan_(std::move(plan)) {
        thread_ = std::thread([this, &hall] { inNetns(hall.hall.pid(), [&] { attack(hall); }); });
    }
    ~Attacker() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Sock {
        int fd;
        std::size_t device;  // index into plan_.devices
        bool sent;
        Clock::time_point opened, nextAgain;
    };

    void attack(Hall& hall) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(hall.room->port);
        inet_pton(AF_INET, Hall::pcAddr.c_str(), &to.sin_addr);
        std::vector<Sock> socks;
        std::vector<std::size_t> count(plan_.devices.size());
        const std::size_t perBatch = std::max<std::size_t>(plan_.perSecond / 20, 1);
        std::size_t turn = 0;
        auto nextBatch = Clock::now();
        auto closeAt = [&](std::size_t i) {
            ::close(socks[i].fd);
            --count[socks[i].device];
            socks[i].fd = -1;
        };
        while (!stop_) {
            if (Clock::now() >= nextBatch) {
                nextBatch = std::max(nextBatch + 50ms, Clock::now() - 50ms);
                for (std::size_t n = 0, tried = 0; n < perBatch && tried < count.size();) {
                    std::size_t d = turn++ % count.size();
                    if (count[d] >= plan_.hold) {
                        ++tried;
                        continue;
                    }
                    tried = 0;
                    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) break;
                    sockaddr_in from{};
                    from.sin_family = AF_INET;
                    inet_pton(AF_INET, Hall::address(plan_.devices[d]).c_str(), &from.sin_addr);
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                         errno != EINPROGRESS)) {
                        ::close(fd);
                        break;
                    }
                    socks.push_back(
                        {fd, d, plan_.head.empty(), Clock::now(), Clock::now() + plan_.every});
                    ++count[d];
                    ++opened;
                    ++n;
                }
            }
            std::vector<pollfd> p;
            for (auto& k : socks)
                p.push_back({k.fd, static_cast<short>(POLLIN | (k.sent ? 0 : POLLOUT)), 0});
            ::poll(p.data(), p.size(), 20);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < socks.size(); ++i) {
                auto& k = socks[i];
                if (p[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                    char b[4096];
                    ssize_t r;
                    while ((r = ::recv(k.fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
                    }
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        letGo += now - k.opened < 7s;
                        closeAt(i);
                        continue;
                    }
                }
                if (!k.sent && (p[i].revents & POLLOUT)) {
                    k.sent = ::send(k.fd, plan_.head.data(), plan_.head.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
                    k.nextAgain = now + plan_.every;
                } else if (!plan_.again.empty() && k.sent && now >= k.nextAgain) {
                    if (::send(k.fd, plan_.again.data(), plan_.again.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN) {
                        closeAt(i);
                        continue;
                    }
                    k.nextAgain += plan_.every;
                }
            }
            std::erase_if(socks, [](const Sock& k) { return k.fd < 0; });
            held = socks.size();
            mostHeld = std::max<std::size_t>(mostHeld, socks.size());
        }
        for (auto& k : socks) ::close(k.fd);
    }

    Plan plan_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A phone's browser as far as the room sees it: it keeps its connection alive, replaces one the
// program closed while it was idle without a word, and sends a request that died on a reused
// connection once more on a new one. Any other failure is one the person sees.
class Browser {
public:
    Browser(Hall& hall, int device) : hall_(hall), device_(device) {}

    // Sends a request in parts, gap apart, and reads its answer; status 0 when it failed.
    Conn::Response request(const std::vector<std::string>& parts, Ms gap = 0ms) {
        if (conn_ && conn_->closedWithin(1ms)) {
            conn_.reset();
            ++replaced;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = conn_ != nullptr;
            try {
                if (!conn_) conn_ = hall_.connect(device_);
            } catch (const std::exception&) {
                break;
            }
            bool sent = true;
            for (std::size_t i = 0; i < parts.size() && sent; ++i) {
                if (i > 0) std::this_thread::sleep_for(gap);
                sent = conn_->send(parts[i]);
            }
            auto r = sent ? conn_->read(5s) : Conn::Response{};
            if (r.status != 0) {
                if (r.header("Connection").value_or("") == "close") conn_.reset();
                return r;
            }
            conn_.reset();
            if (!reused) break;
            ++retried;
        }
        ++failures;
        return {};
    }
    Conn::Response request(const std::string& raw) { return request(std::vector{raw}); }

    // A message sent as the audience page sends it; one refused for the room's pace is sent
    // once more, as a person presses send again. Whether it was taken.
    bool post(const std::string& text) {
        auto r = request(hall_.postRaw(text, false));
        if (r.status == 429) {
            std::this_thread::sleep_for(300ms);
            r = request(hall_.postRaw(text, false));
        }
        return r.status == 204;
    }

    int failures = 0;  // requests that failed as the person sees it
    int replaced = 0;  // idle connections the program had closed, replaced unseen
    int retried = 0;   // requests that died on a reused connection and were sent again

private:
    Hall& hall_;
    int device_;
    std::unique_ptr<Conn> conn_;
};

// The slowest of some times.
Ms slowest(const std::vector<Ms>& times) {
    return times.empty() ? Ms(0) : *std::max_element(times.begin(), times.end());
}

// What a test's hall asks of this machine, and of how its program starts.
struct HallNeeds {
    std::size_t nofile = 0;     // the program's descriptor limit; 0: this process's
    rlim_t ownDescriptors = 0;  // this process's, raised at least this far; 0: as it is
};

// The tests' hall (lan_room.hpp), made in one place: what it needs of this machine is checked
// and the test skipped without it, and the program is started under prlimit when the test
// gives it a descriptor limit of its own.
class Hostile : public testing::Test {
protected:
    // Makes hall_ anew as needs says, the one before (if any) stopped first. False, with the
    // test skipped, when this machine cannot.
    bool openHall(HallNeeds needs = {}) {
        hall_.reset();
        if (auto why = unmet(needs); !why.empty()) {
            skip(why);
            return false;
        }
        std::vector<std::string> prefix;
        if (needs.nofile > 0) {
            auto n = std::to_string(needs.nofile);
            prefix = {"prlimit", "--nofile=" + n + ":" + n, "--"};
        }
        hall_.emplace(std::move(prefix));
        return true;
    }

    std::optional<Hall> hall_;

private:
    // Raises this process's descriptor limit as needs asks; what this machine lacks for the
    // hall, empty when nothing.
    static std::string unmet(const HallNeeds& needs) {
        if (!Netns::available()) return "needs root, unshare and ip to make a network namespace";
        if (needs.nofile > 0 && (underWine() || sh("command -v prlimit >/dev/null") != 0))
            return "needs prlimit";
        if (needs.ownDescriptors > 0 && !raiseDescriptorLimit(needs.ownDescriptors))
            return "the hard descriptor limit is below " + std::to_string(needs.ownDescriptors);
        return "";
    }
    static void skip(const std::string& why) { GTEST_SKIP() << why; }
};

}  // namespace

// A thousand clients each sending one header byte a second: each is cut at the read limit
// without an answer, and the page stays quick for everyone else meanwhile.
TEST_F(Hostile, Slowloris) {
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Room room;
    Crowd crowd;
    crowd.open(room.port, 1000, 0, loopbackPhone);
    std::string head =
        "GET " + room.hostPrefix + " HTTP/1.1\r\nHost: " + room.hostAddr + "\r\nX-Slow: ";
    Prober prober(room, 20ms);
    auto start = Clock::now();
    std::size_t sent = 0;
    while (crowd.stillOpen() > 0 && since(start) < 13s) {
        if (since(start) >= Ms(1000 * sent)) {
            crowd.sendAll(std::string(1, sent < head.size() ? head[sent] : 'a'));
            ++sent;
        }
        crowd.poll(20ms);
    }
    prober.finish();
    EXPECT_EQ(crowd.stillOpen(), 0u);
    Ms earliest = 1h, latest = 0ms;
    for (auto& m : crowd.members) {
        EXPECT_EQ(m.got, "") << "a slow request was answered";
        if (!m.isClosed) continue;
        auto lived = std::chrono::duration_cast<Ms>(m.closed - m.opened);
        earliest = std::min(earliest, lived);
        latest = std::max(latest, lived);
    }
    EXPECT_GE(earliest, 7500ms);
    EXPECT_LE(latest, 9500ms);
    EXPECT_GE(prober.count(), 100u);
    EXPECT_EQ(prober.failures(), 0);
    EXPECT_LE(prober.percentile(0.99), 100ms);
    EXPECT_TRUE(room.proc.running());
}

// Ten thousand connections held open: the silent ones go at the read limit, the kept-alive ones
// at the idle limit, and the room answers all the while.
TEST_F(Hostile, TenThousandIdleConnections) {
    if (!raiseDescriptorLimit(20000)) GTEST_SKIP() << "the hard descriptor limit is below 20000";
    Room room;
    Crowd silent, kept;
    silent.open(room.port, 1000, 0, loopbackPhone);
    kept.open(room.port, 9000, 0, [](std::size_t i) { return loopbackPhone(1000 + i); });
    // Every kept connection's answer, and so its idle time, starts after this.
    auto requested = Clock::now();
    kept.sendAll("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    Prober prober(room, 100ms);
    auto start = Clock::now();
    while ((silent.stillOpen() > 0 || kept.stillOpen() > 0) && since(start) < 30s) {
        silent.poll(5ms);
        kept.poll(20ms);
    }
    prober.finish();
    EXPECT_EQ(silent.stillOpen(), 0u);
    EXPECT_EQ(kept.stillOpen(), 0u);
    // Counted, with the first case shown, rather than ten thousand failures.
    auto describe = [&](const Crowd::Member& m) {
        return "opened at " + std::to_string(since(start).count() - since(m.opened).count()) +
               " ms, answered after " +
               std::to_string(std::chrono::duration_cast<Ms>(m.answered - m.opened).count()) +
               " ms, closed after " +
               std::to_string(std::chrono::duration_cast<Ms>(m.closed - m.opened).count()) + " ms" +
               (m.isClosed ? "" : " (still open)") + ", got " + std::to_string(m.got.size()) +
               " bytes";
    };
    int silentWrong = 0, keptWrong = 0;
    std::string firstSilent, firstKept;
    for (auto& m : silent.members) {
        auto lived = std::chrono::duration_cast<Ms>(m.closed - m.opened);
        if (!m.isClosed || !m.got.empty() || lived < 7500ms || lived > 10s) {
            if (silentWrong++ == 0) firstSilent = describe(m);
        }
    }
    for (auto& m : kept.members) {
        auto least = std::chrono::duration_cast<Ms>(m.closed - requested);
        auto idle = std::chrono::duration_cast<Ms>(m.closed - m.answered);
        if (!m.isClosed || m.got.substr(0, 12) != "HTTP/1.1 404" || least < 19950ms || idle > 23s) {
            if (keptWrong++ == 0) firstKept = describe(m);
        }
    }
    EXPECT_EQ(silentWrong, 0) << "silent connections not closed at the read limit; first: "
                              << firstSilent;
    EXPECT_EQ(keptWrong, 0) << "kept-alive connections not closed at the idle limit; first: "
                            << firstKept;
    EXPECT_GE(prober.count(), 100u);
    EXPECT_EQ(prober.failures(), 0);
    // Every page answered (within the prober's 10 s), nearly all of them promptly; a few wait
    // while thousands of connections arrive or close at once.
    EXPECT_LE(prober.percentile(0.99), 500ms);
    EXPECT_TRUE(room.proc.running());
}

// With only 256 descriptors and a flood of 600 connections that never finish their headers,
// the longest waiting are let go for new ones: the page is answered all the while, a failed
// accept is logged at most once per burst, and the program never exits.
TEST_F(Hostile, DescriptorExhaustion) {
    if (underWine() || sh("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "needs prlimit";
    ASSERT_TRUE(raiseDescriptorLimit(4096));
    Room room(0, {}, {"prlimit", "--nofile=256:256", "--"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Crowd flood;
        flood.open(room.port, 600);
        flood.sendAll("GET /x HTTP/1.1\r\nHost: a\r\n");
        auto start = Clock::now();
        int pages = 0;
        while (since(start) < 3s) {
            flood.poll(50ms);
            auto asked = Clock::now();
            auto r = room.get(room.hostPrefix);
            EXPECT_EQ(r.status, 200);
            EXPECT_LT(since(asked), 1s);
            ++pages;
        }
        EXPECT_GE(pages, 10);
        EXPECT_LE(flood.stillOpen(), 256u) << "the flood was not let go";
        EXPECT_TRUE(room.proc.running());
    }
    EXPECT_TRUE(room.proc.running());
    auto err = room.proc.allStderr();
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 4) << err;
    expectLogLines(err);
    EXPECT_FALSE(holdsTokenLike(err)) << err;
}

TEST(HostileConcurrent, HeaderBombs) {
    Room room;
    std::string huge = "GET /x HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < 16000; ++i)
        huge += "X-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
    struct Case {
        std::string name, raw;
        int status;
    } cases[] = {
        {"at the limit", headerBlockOf(headerLimit), 404},
        {"one byte over", headerBlockOf(headerLimit + 1), 431},
        {"thousands of tiny headers", tinyHeaders(4000), 431},
        {"a megabyte of headers", huge, 431},
    };
    // However the bytes arrive, the count is the same.
    for (std::size_t piece : {std::size_t(0), std::size_t(1000), std::size_t(97)}) {
        for (auto& c : cases) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            Conn conn(room.port);
            auto start = Clock::now();
            std::thread sender([&] {
                if (piece == 0) {
                    conn.send(c.raw);
                    return;
                }
                for (std::size_t at = 0; at < std::min<std::size_t>(c.raw.size(), 20000);
                     at += piece) {
                    if (!conn.send(std::string_view(c.raw).substr(at, piece))) return;
                    std::this_thread::sleep_for(1ms);
                }
                conn.send(
                    std::string_view(c.raw).substr(std::min<std::size_t>(c.raw.size(), 20000)));
            });
            auto r = conn.read(5s);
            sender.join();
            EXPECT_EQ(r.status, c.status) << r.raw;
            if (c.status == 431) {
                EXPECT_TRUE(conn.closedWithin(3s));
                EXPECT_LE(since(start), 5s);
            }
        }
    }
    EXPECT_EQ(room.get(room.hostPrefix).status, 200);
}

// A body that arrives a byte a second is cut at the read limit: refused or dropped, never stored.
TEST_F(Hostile, BodyTricklePastTheReadLimit) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string head = "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
                       "\r\nOrigin: http://" + lan.host() + "\r\n";
    Crowd crowd;
    crowd.open(room.port, 2, room.netns);
    ::send(crowd.members[0].fd, (head + "Content-Length: 12\r\n\r\n").data(), head.size() + 22,
           MSG_NOSIGNAL);
    auto chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    ::send(crowd.members[1].fd, chunked.data(), chunked.size(), MSG_NOSIGNAL);
    auto start = Clock::now();
    std::size_t sent = 0;
    while (crowd.stillOpen() > 0 && since(start) < 12s) {
        if (since(start) >= Ms(1000 * sent)) {
            ++sent;
            ::send(crowd.members[0].fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::send(crowd.members[1].fd, "1\r\nx\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        crowd.poll(50ms);
    }
    for (auto& m : crowd.members) {
        ASSERT_TRUE(m.isClosed);
        auto lived = std::chrono::duration_cast<Ms>(m.closed - m.opened);
        EXPECT_GE(lived, 7500ms);
        EXPECT_LE(lived, 9500ms);
        EXPECT_TRUE(m.got.empty() || m.got.substr(0, 12) == "HTTP/1.1 400") << m.got;
    }
    EXPECT_EQ(lan.feed(), "{\"Seq\":0,\"Messages\":null}\n");
}

// A chunk line that never ends (its size, an extension, a trailer) is cut off at once: the
// server neither buffers it for as long as it comes nor holds the connection to the read limit.
TEST_F(Hostile, EndlessChunkLines) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string head = "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
                       "\r\nOrigin: http://" + lan.host() +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, start;
        char fill;
    } cases[] = {
        {"chunk extension", "1;", 'a'},
        {"chunk size", "1", '0'},
        {"trailer", "1\r\nx\r\n0\r\nX-Trailer: ", 'a'},
    };
    const long before = residentKiB(room.proc.pid());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(room.port, room.netns);
        conn.send(head + c.start);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            const std::string block(65536, c.fill);
            for (std::size_t sent = 0; !stop && sent < (512u << 20); sent += block.size())
                if (!conn.send(block)) return;
        });
        long peak = 0;
        bool closed = false;
        auto start = Clock::now();
        while (!closed && since(start) < 4s) {
            peak = std::max(peak, residentKiB(room.proc.pid()));
            closed = conn.closedWithin(50ms);
        }
        stop = true;
        conn.shutdownWrite();  // wakes the sender if the server no longer reads
        sender.join();
        EXPECT_TRUE(closed) << "still reading the line after 4 s";
        EXPECT_LT(peak - before, 32 * 1024) << "KiB buffered for one line";
    }
    EXPECT_EQ(lan.feed(), "{\"Seq\":0,\"Messages\":null}\n");
    EXPECT_EQ(room.get(room.hostPrefix).status, 200);
}

// Clients that ask for pages and never read them: each connection is cut at the write limit,
// so the program lets go of it, and the room answers others meanwhile.
TEST_F(Hostile, ClientsThatNeverRead) {
    Room room;
    // Each I/O thread makes its descriptors (its own poller) when its first connection comes, so
    // the count at rest is taken once both have served one.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(room.get(room.hostPrefix).status, 200);
    auto idle = openDescriptors(room.proc.pid());
    for (int i = 0; i < 40; ++i) {  // until those two connections are closed on its side too
        std::this_thread::sleep_for(50ms);
        auto now = openDescriptors(room.proc.pid());
        if (now == idle) break;
        idle = now;
    }
    std::string ask = "GET " + room.hostPrefix + " HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n\r\n";
    // Far more answer than the socket buffers on both sides hold, so the writes stall.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += ask;
    Crowd crowd;
    crowd.open(room.port, 10);
    for (auto& m : crowd.members) {
        int small = 4096;  // little room on our side, so the server's writes stall sooner
        setsockopt(m.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    crowd.sendAll(many);
    auto start = Clock::now();
    // Held until the server has taken them all, so that a count at rest means let go.
    while (since(start) < 5s && openDescriptors(room.proc.pid()) < idle + crowd.members.size())
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(openDescriptors(room.proc.pid()), idle + crowd.members.size());
    Prober prober(room, 50ms);
    while (since(start) < 12s && openDescriptors(room.proc.pid()) > idle)
        std::this_thread::sleep_for(100ms);
    prober.finish();
    EXPECT_EQ(openDescriptors(room.proc.pid()), idle)
        << "connections still held after " << since(start).count() << " ms";
    EXPECT_LE(since(start), 10s);
    EXPECT_EQ(prober.failures(), 0);
    EXPECT_LE(prober.percentile(0.99), 100ms);
}

// Requests sent back to back are answered in order, once each, and a body nobody read is never
// taken for a request of its own.
TEST(HostileConcurrent, PipelinedRequests) {
    Room room;
    const auto& h = room.hostPrefix;
    std::string host = "Host: " + room.hostAddr + "\r\n";
    std::string smuggled = "POST " + h + "quit HTTP/1.1\r\n" + host + "Origin: http://" +
                           room.hostAddr + "\r\nContent-Length: 0\r\n\r\n";
    {
        Conn c(room.port);
        std::string raw = "GET " + h + "feed HTTP/1.1\r\n" + host + "\r\n" + "POST " + h +
                          " HTTP/1.1\r\n" + host +
                          "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                          smuggled + "GET " + h + "invites HTTP/1.1\r\n" + host + "\r\n" + "HEAD " +
                          h + " HTTP/1.1\r\n" + host + "\r\n";
        for (int i = 0; i < 100; ++i)
            raw += "GET " + h + "feed?" + std::to_string(i) + " HTTP/1.1\r\n" + host + "\r\n";
        raw += "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        c.send(raw);
        // However the console's answers come, no page may frame them.
        auto console = [&](bool head = false) {
            auto r = c.read(10s, head);
            EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
            EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
            return r;
        };
        EXPECT_EQ(console().body, "{\"Seq\":0,\"Messages\":null}\n");
        EXPECT_EQ(console().body.substr(0, 15), "<!doctype html>");
        EXPECT_EQ(console().body, "null\n");
        auto head = console(true);
        EXPECT_EQ(head.status, 200);
        EXPECT_NE(head.header("Content-Length").value_or("0"), "0");
        for (int i = 0; i < 100; ++i) ASSERT_EQ(console().status, 200) << i;
        EXPECT_EQ(c.read().status, 404);
        EXPECT_TRUE(c.closedWithin(3s));
    }
    // Framings a proxy and this server could read differently must not let the inner request
    // through: the room would end.
    std::string ambiguous[] = {
        "POST " + h + " HTTP/1.1\r\n" + host +
            "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
        "POST " + h + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
            [&] {
                char b[16];
                snprintf(b, sizeof b, "%zx\r\n", smuggled.size());
                return std::string(b);
            }() +
            smuggled + "\r\n0\r\n\r\n",
        "POST " + h + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" +
            smuggled,
        "POST " + h + " HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
            smuggled,
        "GET " + h + " HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(smuggled.size()) +
            "\r\n\r\n" + smuggled,
    };
    for (auto& raw : ambiguous) {
        SCOPED_TRACE(raw.substr(0, raw.find("\r\n\r\n")));
        Conn c(room.port);
        c.send(raw);
        auto first = c.read(3s);
        EXPECT_TRUE(first.status == 200 || first.status == 400) << first.raw;
        auto second = c.read(1s);
        EXPECT_NE(second.status, 204) << "the inner request was taken";
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(room.proc.running());
}

// A client that shuts its sending side still gets the answers to what it sent, and a request
// broken off that way is dropped at once, not at the read limit.
TEST(HostileConcurrent, HalfClosedSockets) {
    Room room;
    std::string get =
        "GET " + room.hostPrefix + "feed HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n\r\n";
    struct Case {
        std::string name, raw;
        int answers;
    } cases[] = {
        {"one request", get, 1},
        {"three pipelined", get + get + get, 3},
        {"broken-off headers", "GET " + room.hostPrefix + " HTTP/1.1\r\nHost: ", 0},
        {"nothing at all", "", 0},
        {"body cut short on a handler that ignores it",
         "POST " + room.hostPrefix + "feed HTTP/1.1\r\nHost: " + room.hostAddr +
             "\r\nContent-Length: 100\r\n\r\nabc",
         1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(room.port);
        auto start = Clock::now();
        conn.send(c.raw);
        conn.shutdownWrite();
        for (int i = 0; i < c.answers; ++i) EXPECT_EQ(conn.read(3s).status, 200) << i;
        EXPECT_TRUE(conn.closedWithin(3s));
        EXPECT_LE(since(start), 2s);
    }
    EXPECT_TRUE(room.proc.running());
}

// A megabyte sent to a request that is refused without reading it: the refusal still arrives
// whole, the connection closes, and the room is unharmed.
TEST(HostileConcurrent, MegabyteBodyOnRefusedPost) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string mb(1 << 20, 'a');
    struct Case {
        std::string name, head;
        int status;
        std::string body;
    } cases[] = {
        {"room without Origin",
         "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() + "\r\n", 403, "请求无效\n"},
        {"room, too large",
         "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() + "\r\nOrigin: http://" +
             lan.host() + "\r\n",
         400, "请输入 1 至 100 个字\n"},
        {"end of the room from elsewhere",
         "POST " + room.hostPrefix + "quit HTTP/1.1\r\nHost: " + room.hostAddr +
             "\r\nOrigin: http://evil.example\r\n",
         403, "拒绝\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(room.port, room.netns);
        conn.send(c.head + "Content-Length: " + std::to_string(mb.size()) + "\r\n\r\n");
        std::thread sender([&] { conn.send(mb); });
        auto r = conn.read(5s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(conn.closedWithin(5s));
        conn.shutdownWrite();
        sender.join();
    }
    EXPECT_EQ(lan.feed(), "{\"Seq\":0,\"Messages\":null}\n");
    EXPECT_TRUE(room.proc.running());
}

// Fifty clients post as fast as they can for ten seconds while the console polls: the room
// keeps its pace, answers only 204 or 429, and the feed shows every accepted message once, in
// the order taken.
TEST(HostileConcurrent, PostFlood) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::mutex mu;
    std::vector<std::string> accepted;
    std::map<int, int> statuses;
    std::atomic<bool> stop{false};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&, i] {
            std::optional<Conn> c;
            for (int n = 0; !stop; ++n) {
                if (!c) c.emplace(room.port, room.netns);
                auto text = "c" + std::to_string(i) + "-" + std::to_string(n);
                c->send(lan.postRaw(text, false));
                auto r = c->read(5s);
                std::lock_guard lock(mu);
                ++statuses[r.status];
                if (r.status == 204) accepted.push_back(text);
                if (r.status == 0 || r.header("Connection").value_or("") == "close") c.reset();
            }
        });
    }
    // The console's view, polled as it does: the whole history is pieced together from the
    // overlapping windows.
    std::vector<std::string> history;
    std::int64_t lastSeq = 0;
    bool consistent = true;
    auto readFeed = [&] {
        auto body = lan.feed();
        std::smatch m;
        if (!std::regex_match(body, m,
                              std::regex(R"re(\{"Seq":(\d+),"Messages":(null|\[(.*)\])\}\n)re"))) {
            consistent = false;
            return;
        }
        std::int64_t seq = std::stoll(m[1]);
        std::vector<std::string> window;
        std::string list = m[3];
        std::regex item(R"re("([^"]*)")re");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), item);
             it != std::sregex_iterator(); ++it)
            window.push_back((*it)[1]);
        if (seq < lastSeq || window.size() != std::min<std::size_t>(seq, 32)) consistent = false;
        // The window's last seq - lastSeq entries are new; the ones before must be what we had.
        std::size_t fresh = static_cast<std::size_t>(seq - lastSeq);
        if (fresh > window.size()) {
            consistent = false;  // polled too slowly to see them all
            return;
        }
        for (std::size_t k = 0; k + fresh < window.size(); ++k) {
            std::size_t back = window.size() - fresh - k;
            if (back > history.size() || history[history.size() - back] != window[k])
                consistent = false;
        }
        for (std::size_t k = window.size() - fresh; k < window.size(); ++k)
            history.push_back(window[k]);
        lastSeq = seq;
    };
    while (since(start) < 10s) {
        readFeed();
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    for (auto& t : clients) t.join();
    auto elapsed = since(start);
    readFeed();
    EXPECT_TRUE(consistent) << "the feed went back, skipped or reordered";
    for (auto& [status, count] : statuses)
        EXPECT_TRUE(status == 204 || status == 429) << status << " × " << count;
    EXPECT_LE(accepted.size(), 1 + static_cast<std::size_t>(elapsed / 200ms));
    EXPECT_GE(accepted.size(), 20u) << "the pace let too little through";
    EXPECT_EQ(static_cast<std::size_t>(lastSeq), accepted.size());
    std::set<std::string> seen(history.begin(), history.end());
    EXPECT_EQ(seen.size(), history.size()) << "a message shows twice";
    EXPECT_EQ(seen, std::set<std::string>(accepted.begin(), accepted.end())) << "lost or invented";
    // Each client posts one message after another, so its messages show in the order it sent them.
    std::map<std::string, int> lastOf;
    for (auto& text : history) {
        auto dash = text.find('-');
        int n = std::stoi(text.substr(dash + 1));
        auto [it, fresh] = lastOf.emplace(text.substr(0, dash), n);
        EXPECT_TRUE(fresh || it->second < n) << "out of order: " << text;
        it->second = n;
    }
    EXPECT_EQ(room.proc.allStderr(), "");
}

// Five phones posting every 2 to 3 s (a refused message sent once more), first alone and then
// beside a script that posts every 20 ms on two connections from one address: the phones still get
// most of their messages through, and the script holds no more than a third of the stage.
TEST_F(Hostile, FairShareOfTheStage) {
    if (!openHall()) return;
    Hall& hall = *hall_;
    const int script = 100;  // the script's address; the phones are 0 to 4
    auto phase = [&](bool withScript) {
        std::atomic<bool> stop = false;
        std::atomic<int> phonesTaken = 0, scriptTaken = 0;
        std::vector<std::thread> threads;
        for (int p = 0; p < 5; ++p) {
            threads.emplace_back([&, p] {
                std::mt19937 rng(p);  // the same times in both phases
                std::uniform_int_distribution<int> gap(2000, 3000);
                auto next = Clock::now() + Ms(gap(rng) - 2000 + 500 * p);
                for (int n = 0;; ++n) {
                    while (!stop && Clock::now() < next) std::this_thread::sleep_for(5ms);
                    if (stop) break;
                    // A person whose message is refused presses send once more.
                    auto text = "phone " + std::to_string(p) + "-" + std::to_string(n);
                    auto r = hall.request(p, hall.postRaw(text));
                    if (r.status == 429) {
                        std::this_thread::sleep_for(300ms);
                        r = hall.request(p, hall.postRaw(text));
                    }
                    phonesTaken += r.status == 204;
                    next += Ms(gap(rng));
                }
            });
        }
        for (int c = 0; withScript && c < 2; ++c) {
            threads.emplace_back([&] {
                auto conn = hall.connect(script);
                for (int n = 0; !stop; ++n) {
                    if (!conn->send(hall.postRaw("script " + std::to_string(n), false))) break;
                    auto r = conn->read(2s);
                    if (r.status == 0) conn = hall.connect(script);
                    scriptTaken += r.status == 204;
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
        std::this_thread::sleep_for(16s);
        stop = true;
        for (auto& t : threads) t.join();
        return std::pair<int, int>(phonesTaken, scriptTaken);
    };
    auto [alone, none] = phase(false);
    std::this_thread::sleep_for(2s);  // the phones' last posts fall out of the fair-share window
    auto [beside, scriptTaken] = phase(true);
    std::cout << "phones alone: " << alone << " messages; beside the script: " << beside
              << ", the script " << scriptTaken << "\n";
    EXPECT_GE(alone, 15) << "the phones got too little through on their own";
    EXPECT_GE(beside * 10, alone * 7) << alone << " alone, " << beside << " beside the script";
    EXPECT_LE(scriptTaken * 3, beside + scriptTaken)
        << "the script took " << scriptTaken << " of " << beside + scriptTaken;
    EXPECT_TRUE(hall.room->proc.running());
}

// A laptop holding as many connections as it can from each of 8 addresses for 20 s, reopening
// those the program closes (up to 1,000 new ones a second from each address), against a program
// with 2048 descriptors: another phone's page fetches stay quick, the console is never refused, and
// the descriptors come back afterwards.
TEST_F(Hostile, NoClientStarvesTheRest) {
    if (!openHall({.nofile = 2048, .ownDescriptors = 20000})) return;
    Hall& hall = *hall_;
    const pid_t program = hall.room->proc.pid();
    const std::size_t startFds = openDescriptors(program);
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> held = 0, opened = 0;

    std::thread attacker([&] {
        inNetns(hall.hall.pid(), [&] {
            constexpr int addresses = 8;
            constexpr std::size_t perAddress = peerConnectionLimit + 100;  // more than it may
            std::vector<std::pair<int, int>> fds;                          // descriptor, address
            std::size_t count[addresses] = {};
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(hall.room->port);
            inet_pton(AF_INET, Hall::pcAddr.c_str(), &to.sin_addr);
            auto start = Clock::now();
            // Batches of 50 an address at most every 50 ms: the poll below returns early
            // whenever the program closes some, which must not speed the attack up.
            auto nextBatch = start;
            while (!stop && since(start) < 20s) {
                const bool batch = Clock::now() >= nextBatch;
                if (batch) nextBatch = std::max(nextBatch + 50ms, Clock::now() - 50ms);
                for (int a = 0; a < addresses && batch; ++a) {
                    for (int n = 0; n < 50 && count[a] < perAddress; ++n) {
                        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                        if (fd < 0) break;
                        sockaddr_in from{};
                        from.sin_family = AF_INET;
                        inet_pton(AF_INET, Hall::address(200 + a).c_str(), &from.sin_addr);
                        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                             errno != EINPROGRESS)) {
                            ::close(fd);
                            break;
                        }
                        fds.emplace_back(fd, a);
                        ++count[a];
                        ++opened;
                    }
                }
                std::vector<pollfd> p;
                for (auto [fd, a] : fds) p.push_back({fd, POLLIN, 0});
                ::poll(p.data(), p.size(), 50);
                std::vector<std::pair<int, int>> still;
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    char b[512];
                    if (p[i].revents &&
                        (::recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) == 0 || errno != EAGAIN)) {
                        ::close(fds[i].first);
                        --count[fds[i].second];
                    } else {
                        still.push_back(fds[i]);
                    }
                }
                fds.swap(still);
                held = fds.size();
            }
            for (auto [fd, a] : fds) ::close(fd);
        });
    });

    std::atomic<int> consoleRefused = 0, consolePolls = 0;
    std::thread console([&] {
        while (!stop) {
            try {
                consoleRefused += hall.room->get(hall.room->hostPrefix + "feed").status != 200;
            } catch (const std::exception&) {
                ++consoleRefused;
            }
            ++consolePolls;
            std::this_thread::sleep_for(500ms);
        }
    });
    std::vector<Ms> fetches;
    int failed = 0;
    std::size_t mostHeld = 0;
    auto start = Clock::now();
    while (since(start) < 20s) {
        auto asked = Clock::now();
        try {
            auto r = hall.request(50, "GET " + hall.roomPrefix + " HTTP/1.1\r\nHost: " + hall.host +
                                          "\r\nConnection: close\r\n\r\n");
            failed += r.status != 200;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failed;
        }
        fetches.push_back(since(asked));
        mostHeld = std::max<std::size_t>(mostHeld, held);
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    attacker.join();
    console.join();

    std::cout << "attack: " << opened << " connections opened, at most " << mostHeld
              << " held at once; slowest page fetch "
              << std::max_element(fetches.begin(), fetches.end())->count() << " ms\n";
    EXPECT_GE(opened, 8 * peerConnectionLimit) << "the attack never pressed the program";
    EXPECT_EQ(failed, 0);
    EXPECT_LT(*std::max_element(fetches.begin(), fetches.end()), 1s);
    EXPECT_GE(consolePolls, 20);
    EXPECT_EQ(consoleRefused, 0);
    std::size_t fds = 0;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        if ((fds = openDescriptors(program)) <= startFds) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(fds, startFds) << "descriptors not given back (" << mostHeld << " held at most)";
    EXPECT_TRUE(hall.room->proc.running());
    auto err = hall.room->proc.allStderr();
    std::cout << "log:\n" << err;
    expectLogLines(err);
    EXPECT_FALSE(holdsTokenLike(err)) << err;
}

// 15,000 kept-alive connections, each from an address of its own after one request: after a
// 12 KB header each they cost at most a quarter more than after a small one. (A buffer kept for
// the connection's life would cost about five times as much; what is left, 8 to 11 % in runs
// here, is the allocator's fragmentation.)
TEST_F(Hostile, LargeHeadersGiveTheirBufferBack) {
    if (!raiseDescriptorLimit(20000)) GTEST_SKIP() << "the hard descriptor limit is below 20000";
    constexpr std::size_t count = 15000;
    auto cost = [&](std::size_t pad) -> long {
        Room room;
        auto before = residentKiB(room.proc.pid());
        Crowd held;
        held.open(room.port, count, 0, loopbackPhone);
        held.sendAll("GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(pad, 'p') + "\r\n\r\n");
        auto answered = [&] {
            return std::all_of(held.members.begin(), held.members.end(),
                               [](auto& m) { return m.got.ends_with("404 page not found\n"); });
        };
        for (auto start = Clock::now(); !answered() && since(start) < 15s;) held.poll(20ms);
        EXPECT_TRUE(answered());
        EXPECT_EQ(held.stillOpen(), count);  // all kept alive
        return residentKiB(room.proc.pid()) - before;
    };
    long small = cost(100);
    long large = cost(12000);
    std::cout << count << " kept-alive connections cost " << small << " KiB after a small header, "
              << large << " KiB after a 12 KB one\n";
    EXPECT_LE(large * 4, small * 5)
        << small << " KiB after small headers, " << large << " KiB after large ones";
}

// Slow bodies from more addresses than the descriptors' thousands (one more), each sending a
// body a byte a second on about limit/5 new connections a second, against a program with 2,048
// descriptors, beside a hall: five phones posting every 2 to 3 s, a new phone
// fetching the page every 0.5 s, the console polling the feed every 0.45 s. The bodies, begun
// long ago, are let go before any phone's request: no phone's message is lost, no page or poll
// takes a second, and the hall gets at least 70 % as many messages through as without them.
TEST_F(Hostile, SlowBodiesDoNotCrowdOutThePhones) {
    constexpr std::size_t limit = 2048;
    if (!openHall({.nofile = limit, .ownDescriptors = 20000})) return;
    Hall& hall = *hall_;
    const pid_t program = hall.room->proc.pid();
    const std::string page =
        "GET " + hall.roomPrefix + " HTTP/1.1\r\nHost: " + hall.host + "\r\n\r\n";
    struct Figures {
        int taken = 0, lost = 0, pageFailures = 0, pollFailures = 0;
        std::vector<Ms> pages, polls;
    };
    int newcomer = 100;  // the hall's address of the next new phone
    auto evening = [&](Ms length) {
        Figures f;
        std::mutex mu;
        std::atomic<bool> stop = false;
        std::vector<std::thread> threads;
        for (int p = 0; p < 5; ++p) {
            threads.emplace_back([&, p] {
                Browser phone(hall, p);
                std::mt19937 rng(p);  // the same times in both runs
                std::uniform_int_distribution<int> gap(2000, 3000);
                auto next = Clock::now() + Ms(500 * p);
                for (int n = 0;; ++n) {
                    while (!stop && Clock::now() < next) std::this_thread::sleep_for(5ms);
                    if (stop) break;
                    bool taken = phone.post("phone " + std::to_string(p) + "-" + std::to_string(n));
                    std::lock_guard lock(mu);
                    f.taken += taken;
                    next += Ms(gap(rng));
                }
                std::lock_guard lock(mu);
                f.lost += phone.failures;
            });
        }
        threads.emplace_back([&] {
            while (!stop) {
                Browser phone(hall, newcomer++);
                auto asked = Clock::now();
                auto r = phone.request(page);
                {
                    std::lock_guard lock(mu);
                    f.pages.push_back(since(asked));
                    f.pageFailures += r.status != 200 || !r.body.starts_with("<!doctype html>");
                }
                std::this_thread::sleep_for(500ms);
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                auto asked = Clock::now();
                int status = 0;
                try {
                    status = hall.room->get(hall.room->hostPrefix + "feed").status;
                } catch (const std::exception&) {
                }
                {
                    std::lock_guard lock(mu);
                    f.polls.push_back(since(asked));
                    f.pollFailures += status != 200;
                }
                std::this_thread::sleep_for(450ms);
            }
        });
        std::this_thread::sleep_for(length);
        stop = true;
        for (auto& t : threads) t.join();
        return f;
    };

    const Figures calm = evening(16s);
    std::this_thread::sleep_for(2s);  // the phones' last posts fall out of the fair-share window
    const std::size_t addresses = (limit + peerConnectionLimit - 1) / peerConnectionLimit + 1;
    std::vector<int> devices;
    for (std::size_t a = 0; a < addresses; ++a) devices.push_back(200 + static_cast<int>(a));
    Attacker attack(hall,
                    {.devices = devices,
                     .hold = peerConnectionLimit,
                     .perSecond = limit / 5,
                     .head = "POST " + hall.roomPrefix + " HTTP/1.1\r\nHost: " + hall.host +
                             "\r\nOrigin: http://" + hall.host + "\r\nContent-Length: 600\r\n\r\n",
                     .again = "x"});
    // At that pace the bodies reach the reserve in about 5 s, before their read limit.
    const auto attackBegan = Clock::now();
    const bool filled =
        waitUntil([&] { return openDescriptors(program) + 60 >= limit; }, 15s, 100ms);
    const std::size_t letGoBefore = attack.letGo;
    const Ms filling = since(attackBegan);
    const Figures pressed = evening(16s);
    const std::size_t fdsAtEnd = openDescriptors(program);
    attack.stop();

    auto figures = [](const Figures& f) {
        std::ostringstream out;
        out << f.taken << " messages taken, " << f.lost << " lost; " << f.pages.size()
            << " new phones' pages (" << f.pageFailures << " failed, slowest "
            << slowest(f.pages).count() << " ms); " << f.polls.size() << " console polls ("
            << f.pollFailures << " failed, slowest " << slowest(f.polls).count() << " ms)";
        return out.str();
    };
    std::cout << "without the attack: " << figures(calm) << "\n"
              << "slow bodies from " << addresses << " addresses, " << limit / 5
              << " new a second: descriptors " << (filled ? "filled" : "NOT filled") << " in "
              << filling.count() << " ms; " << attack.opened << " connections opened, at most "
              << attack.mostHeld << " held, " << attack.letGo - letGoBefore
              << " let go for room while the hall ran; the program at " << fdsAtEnd
              << " descriptors at the end\n"
              << "under the attack: " << figures(pressed) << "\n";
    EXPECT_TRUE(filled) << "the attack never pressed the program";
    EXPECT_GT(attack.letGo, letGoBefore) << "the reserve was never used";
    EXPECT_GE(calm.taken, 15) << "the hall got too little through on its own";
    EXPECT_EQ(calm.lost + calm.pageFailures + calm.pollFailures, 0);
    EXPECT_EQ(pressed.lost, 0);
    EXPECT_EQ(pressed.pageFailures, 0);
    EXPECT_LT(slowest(pressed.pages), 1s);
    EXPECT_EQ(pressed.pollFailures, 0);
    EXPECT_LT(slowest(pressed.polls), 1s);
    EXPECT_GE(pressed.taken * 10, calm.taken * 7);
    EXPECT_TRUE(hall.room->proc.running());
    auto err = hall.room->proc.allStderr();
    std::cout << "log:\n" << err;
    expectLogLines(err);
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2)
        << "a failed accept logged more than once a burst";
}

// One attendee behind the hall's router tries to hold more connections than its address may,
// kept alive after a request or silent, and reopens each the program closes: every new phone
// behind the same router still gets the page and posts, and posts again when it comes back on a
// new connection. The program lets the attendee's own connections go for them.
TEST_F(Hostile, OneAttendeeBehindARouterCannotShutTheOthersOut) {
    if (!openHall({.ownDescriptors = 20000})) return;
    Hall& hall = *hall_;
    const int router = 7;
    const std::string page =
        "GET " + hall.roomPrefix + " HTTP/1.1\r\nHost: " + hall.host + "\r\n\r\n";
    int sent = 0;
    for (bool keptAlive : {true, false}) {
        SCOPED_TRACE(keptAlive ? "kept alive" : "silent");
        Attacker attack(hall, {.devices = {router},
                               .hold = peerConnectionLimit + 100,  // more than it may
                               .perSecond = 1000,
                               .head = keptAlive ? "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" : ""});
        ASSERT_TRUE(waitUntil([&] { return attack.held >= peerConnectionLimit; }, 10s))
            << attack.held;
        constexpr int phones = 20;
        int pages = 0, posts = 0, returning = 0, replaced = 0, retried = 0;
        for (int p = 0; p < phones; ++p) {
            Browser phone(hall, router), back(hall, router);
            auto r = phone.request(page);
            pages += r.status == 200 && r.body.starts_with("<!doctype html>");
            posts += phone.post("behind the router " + std::to_string(sent++));
            std::this_thread::sleep_for(250ms);  // the room's pace
            returning += back.post("back again " + std::to_string(sent++));
            std::this_thread::sleep_for(250ms);
            replaced += phone.replaced + back.replaced;
            retried += phone.retried + back.retried;
        }
        const std::size_t opened = attack.opened, mostHeld = attack.mostHeld;
        attack.stop();
        std::cout << (keptAlive ? "kept-alive" : "silent") << " attendee: " << opened
                  << " connections opened, at most " << mostHeld << " held; of " << phones
                  << " new phones behind the same router " << pages << " got the page, " << posts
                  << " posted, " << returning << " posted again on a new connection (" << replaced
                  << " idle connections replaced, " << retried << " requests sent again)\n";
        EXPECT_EQ(pages, phones);
        EXPECT_EQ(posts, phones);
        EXPECT_EQ(returning, phones);
        EXPECT_GT(opened, peerConnectionLimit + phones) << "the attendee never churned";
    }
    EXPECT_TRUE(hall.room->proc.running());
}

// Two ways of keeping a program with 2,048 descriptors at its limit, so that it lets a
// connection go for each new one: 2,000 silent connections a second from 20 addresses, or 300
// connections from each of 8 addresses that each begin a fresh request every 250 ms, so none
// ever waits and the oldest request in progress is never theirs (those let go are opened again,
// 500 a second). Either way a phone on another address, whose every request arrives in two
// parts 1 s apart as on a poor Wi-Fi, still gets all twelve of its messages through. Its
// kept-alive connection may be let go between messages, which its browser repairs unseen.
TEST_F(Hostile, ChurnSparesARequestStillArriving) {
    constexpr std::size_t limit = 2048;
    auto devices = [](int first, int count) {
        std::vector<int> d(count);
        std::iota(d.begin(), d.end(), first);
        return d;
    };
    const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n";  // all but its blank line
    struct Case {
        const char* what;
        Attacker::Plan plan;
    } cases[] = {
        {"churn", {.devices = devices(300, 20), .hold = 900, .perSecond = 2000, .head = ""}},
        {"requests begun anew",
         {.devices = devices(400, 8),
          .hold = 300,
          .perSecond = 500,
          .head = request,
          .again = "\r\n" + request,
          .every = 250ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!openHall({.nofile = limit, .ownDescriptors = 20000})) return;
        Hall& hall = *hall_;
        const pid_t program = hall.room->proc.pid();
        Attacker attack(hall, c.plan);
        std::size_t mostFds = 0;
        waitUntil([&] { return (mostFds = openDescriptors(program)) + 100 >= limit; }, 10s, 50ms);
        Browser phone(hall, 60);
        constexpr int messages = 12;
        int taken = 0;
        const auto start = Clock::now();
        for (int n = 0; n < messages; ++n) {
            std::string raw = hall.postRaw("in two parts " + std::to_string(n), false);
            const auto cut = raw.find("\r\n") + 2;  // the request line, then the rest
            taken += phone.request({raw.substr(0, cut), raw.substr(cut)}, 1s).status == 204;
            mostFds = std::max(mostFds, openDescriptors(program));
        }
        const Ms took = since(start);
        attack.stop();
        std::cout << c.what << " from " << c.plan.devices.size() << " addresses: " << attack.opened
                  << " connections opened (" << took.count()
                  << " ms of them with the phone), at most " << attack.mostHeld << " held, "
                  << attack.letGo << " let go, the program at up to " << mostFds
                  << " descriptors; the phone's " << messages << " messages in two parts: " << taken
                  << " taken, " << phone.failures << " failed (" << phone.replaced
                  << " idle connections replaced, " << phone.retried << " requests sent again)\n";
        EXPECT_GE(mostFds + 100, limit) << "the attack never pressed the program";
        EXPECT_GT(attack.letGo, 0u) << "the program never let a connection go";
        EXPECT_EQ(taken, messages);
        EXPECT_EQ(phone.failures, 0);
        EXPECT_TRUE(hall.room->proc.running());
        expectLogLines(hall.room->proc.allStderr());
    }
}
