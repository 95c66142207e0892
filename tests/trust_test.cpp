// What the program keeps to itself and whom it trusts: it writes no file, its secrets never
// reach its log, the console answers only under the address the program printed and only to
// this PC, the room is ended only from the console's own origin, and no redirect sends a browser
// elsewhere.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>

#include "lan_room.hpp"
#include "limits.hpp"

using namespace harness;
using namespace lan;
using namespace std::chrono_literals;

namespace {

// Ends the processes a tracer started (its children, by pid) before the tracer itself goes:
// a killed strace would otherwise leave the program running untraced.
struct TraceeGuard {
    pid_t tracer;
    ~TraceeGuard() {
        std::ifstream in("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                         "/children");
        for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
};

// The calls of a strace log that open a file for writing or change the file system.
std::vector<std::string> writesIn(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::regex opening(R"(\b(open|openat|openat2)\()");
    std::regex changing(
        R"(\b(creat|mkdir|mkdirat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|unlink|unlinkat|truncate|mknod|mknodat)\()");
    std::regex writeFlags(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|O_TMPFILE)");
    std::regex existingFolder(R"(\bmkdir(at)?\(.*= -1 EEXIST)");
    // A Unix socket bound to a path is a file made on disk; an abstract one (@name) is not.
    std::regex socketFile(R"re(\bbind\(.*sun_path=")re");
    for (std::string line; std::getline(lines, line);) {
        // A folder that exists already is left as it was (the sanitizer runtimes check their
        // log folder so).
        if (std::regex_search(line, existingFolder)) continue;
        if (std::regex_search(line, changing) || std::regex_search(line, socketFile) ||
            (std::regex_search(line, opening) && std::regex_search(line, writeFlags)))
            found.push_back(line);
    }
    return found;
}

#define NEEDS_LINUX_PROGRAM() \
    if (underWine()) GTEST_SKIP() << "traces the Linux build only"

}  // namespace

TEST(Disk, WholeSessionWritesNothing) {
    NEEDS_NETNS();
    NEEDS_LINUX_PROGRAM();
    if (sh("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace";
    if (sh("grep -q __tsan_init " + programCommand().front()) == 0)
        GTEST_SKIP() << "the ThreadSanitizer runtime writes a scratch file of its own";
    auto dir = tempDir("trust");
    auto trace = dir + "/trace";
    std::vector<std::string> strace = {
        "strace",
        "-f",
        "-qq",
        "-o",
        trace,
        "-e",
        "trace=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,"
        "symlink,symlinkat,unlink,unlinkat,truncate,mknod,mknodat,bind"};
    {
        LanRoom lan(strace);
        TraceeGuard guard{lan.room->proc.pid()};
        auto& room = *lan.room;
        EXPECT_EQ(room.get(room.hostPrefix).status, 200);
        EXPECT_EQ(room.get(lan.roomPrefix, lan.host()).status, 200);
        EXPECT_EQ(lan.send("first").status, 204);
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(lan.send("second").status, 204);
        EXPECT_EQ(lan.feed(), "{\"Seq\":2,\"Messages\":[\"first\",\"second\"]}\n");
        std::string u;
        for (unsigned char c : lan.invite) {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            u += std::isalnum(c) ? std::string(1, char(c)) : std::string(b);
        }
        auto qr = room.get(room.hostPrefix + "qr?u=" + u);
        EXPECT_EQ(qr.status, 200);
        EXPECT_EQ(qr.header("Content-Type").value_or(""), "image/png");
        EXPECT_EQ(room.post(room.hostPrefix + "quit", "", room.hostAddr, "http://" + room.hostAddr)
                      .status,
                  204);
        auto status = room.proc.wait(10s);
        ASSERT_TRUE(status.has_value()) << "the room did not end";
        EXPECT_EQ(*status, 0);
    }
    auto log = readFile(trace);
    // The trace followed the program itself (it saw the listener bound), so finding no write
    // means something.
    EXPECT_NE(log.find("bind("), std::string::npos) << log;
    auto writes = writesIn(log);
    std::string listed;
    for (auto& w : writes) listed += w + "\n";
    EXPECT_TRUE(writes.empty()) << "the program wrote to disk:\n" << listed;
    sh("rm -rf " + dir);
}

// The failure paths that log while the tokens exist, and the requests that fail inside the
// server: the log holds no token, and single requests log nothing at all.
TEST(Secrets, NeverInTheLog) {
    NEEDS_LINUX_PROGRAM();
    {
        // The browser cannot be started: both tokens are drawn by then.
        Process p(programCommand(), 0, {"PATH=/nonexistent"});
        auto status = p.wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        auto err = p.allStderr();
        EXPECT_FALSE(err.empty());
        EXPECT_FALSE(holdsTokenLike(err)) << err;
    }
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    const auto& r = lan.roomPrefix;
    const auto& h = room.hostPrefix;
    const std::string overBody(tavelo::maxBodyBytes + 1, 'x');
    std::string failing[] = {
        "GET " + h + "%zz HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n\r\n",
        "GET " + r + " HTTP/3.0\r\nHost: a\r\n\r\n",
        "GET " + h + " HTTP/1.1\r\nHost: a\r\nX: " + std::string(tavelo::headerLimit, 'a') +
            "\r\n\r\n",
        "POST " + r + " HTTP/1.1\r\nHost: " + lan.host() + "\r\nOrigin: http://" + lan.host() +
            "\r\nContent-Length: " + std::to_string(overBody.size()) + "\r\n\r\n" + overBody,
        "POST " + r + " HTTP/1.1\r\nHost: " + lan.host() + "\r\nOrigin: http://" + lan.host() +
            "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET " + h + " HTTP/1.1\r\nHost: " + room.hostAddr + "\r\nHost: b\r\n\r\n",
        "GET " + h + "feed HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n",  // broken off
    };
    for (auto& raw : failing) {
        Conn c(room.port, room.netns);
        c.send(raw);
        c.shutdownWrite();
        c.read(3s);
    }
    EXPECT_EQ(lan.feed(), "{\"Seq\":0,\"Messages\":null}\n");
    EXPECT_EQ(room.proc.allStderr(), "");
}

TEST(Trust, ConsoleAnswersOnlyItsOwnAddress) {
    Room room;
    auto port = std::to_string(room.port);
    // Names a rebound page or a LAN neighbour could put in Host, all meaning this machine.
    std::string hosts[] = {"localhost:" + port,
                           "LOCALHOST:" + port,
                           "127.0.0.1",
                           "127.0.0.1:" + port + ".",
                           "127.0.0.1.:" + port,
                           "127.1:" + port,
                           "2130706433:" + port,
                           "127.000.000.001:" + port,
                           "[::1]:" + port,
                           "[::ffff:127.0.0.1]:" + port,
                           "127.0.0.1:0" + port,
                           "127.0.0.2:" + port,
                           "rebind.example:" + port,
                           "127.0.0.1:" + port + "@evil.example",
                           ""};
    std::string words[] = {"", "feed", "invites", "qr?u=x", "quit", "moderation", "act", "words"};
    for (auto& host : hosts) {
        for (auto& w : words) {
            SCOPED_TRACE("Host " + host + ", " + w);
            auto r = room.request("GET " + room.hostPrefix + w + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nConnection: close\r\n\r\n");
            EXPECT_TRUE(r.status == 404 || r.status == 400) << r.raw;
            EXPECT_EQ(r.body.find("Seq"), std::string::npos);
        }
        auto quit = room.post(room.hostPrefix + "quit", "", host, "http://" + room.hostAddr);
        EXPECT_TRUE(quit.status == 404 || quit.status == 400) << host;
    }
    // HTTP/1.0 without Host, and an absolute target that names another authority.
    EXPECT_EQ(room.request("GET " + room.hostPrefix + "feed HTTP/1.0\r\n\r\n").status, 404);
    EXPECT_EQ(
        room.request("GET http://rebind.example:" + port + room.hostPrefix +
                     "feed HTTP/1.1\r\nHost: " + room.hostAddr + "\r\nConnection: close\r\n\r\n")
            .status,
        404);
    EXPECT_TRUE(room.proc.running());
    EXPECT_EQ(room.get(room.hostPrefix + "feed").status, 200);
}

// A laptop elsewhere on the network that knows the console's address and forges everything a
// request can carry (Host, an absolute target naming 127.0.0.1, the console's Origin) is
// answered as for a wrong host, and the room goes on; on this PC the console is unchanged.
TEST(Trust, ConsoleOnlyFromThisPc) {
    NEEDS_NETNS();
    Hall hall;
    const std::string consoleHost = hall.room->hostAddr;
    const std::string& prefix = hall.room->hostPrefix;
    const int laptop = 7;
    ASSERT_EQ(hall.request(laptop, hall.postRaw("from a phone")).status, 204);
    const std::string feed = hall.feed();
    auto forged = [&](const std::string& method, const std::string& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: " + consoleHost + "\r\nOrigin: http://" +
               consoleHost + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    };
    for (std::string word :
         {"", "feed", "invites", "qr?u=x", "quit", "moderation", "act", "words"}) {
        for (auto target : {prefix + word, "http://" + consoleHost + prefix + word}) {
            for (std::string method : {"GET", "POST"}) {
                SCOPED_TRACE(method + " " + target);
                auto r = hall.request(laptop, forged(method, target));
                EXPECT_EQ(r.status, 404) << r.raw;
                EXPECT_EQ(r.body, "404 page not found\n");
            }
        }
    }
    std::this_thread::sleep_for(400ms);  // past the delay of an accepted end request
    ASSERT_TRUE(hall.room->proc.running()) << "a forged end request ended the room";
    EXPECT_EQ(hall.feed(), feed);
    auto page = hall.room->get(prefix);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.substr(0, 15), "<!doctype html>");
    EXPECT_EQ(hall.room->post(prefix + "quit", "", consoleHost, "http://" + consoleHost).status,
              204);
    auto status = hall.room->proc.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Trust, QuitOnlyFromTheConsolesOrigin) {
    Room room;
    auto port = std::to_string(room.port);
    // The host's actions take the same Origin rule as the end.
    auto sendWith = [&](const std::string& word, const std::string& body,
                        const std::string& headers, const std::string& method) {
        return room.request(method + " " + room.hostPrefix + word +
                            " HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
    };
    auto quitWith = [&](const std::string& headers, const std::string& method = "POST") {
        return sendWith("quit", "", headers, method);
    };
    std::string refused[] = {
        "",
        "Origin: null\r\n",
        "Origin: http://localhost:" + port + "\r\n",
        "Origin: http://127.0.0.1:" + port + "/\r\n",
        "Origin: https://127.0.0.1:" + port + "\r\n",
        "Origin: HTTP://127.0.0.1:" + port + "\r\n",
        "Origin: http://127.0.0.1\r\n",
        "Origin: http://127.0.0.1:" + port + ".evil.example\r\n",
        "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:" + port + "\r\n",
        "Referer: http://127.0.0.1:" + port + room.hostPrefix + "\r\n",
        // What a cross-site form sends.
        "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n",
    };
    for (auto& h : refused) {
        SCOPED_TRACE(h);
        for (auto [word, body] : {std::pair{"quit", ""}, {"act", "pause"}, {"words", "x"}}) {
            auto r = sendWith(word, body, h, "POST");
            EXPECT_EQ(r.status, 403) << word;
            EXPECT_EQ(r.body, "拒绝\n");
        }
    }
    auto state = room.get(room.hostPrefix + "moderation").body;
    EXPECT_EQ(state.substr(0, 16), "{\"Paused\":false,");
    EXPECT_NE(state.find("\"Words\":[]}"), std::string::npos);
    for (std::string method : {"GET", "PUT", "post"}) {
        EXPECT_EQ(quitWith("Origin: http://" + room.hostAddr + "\r\n", method).status, 403)
            << method;
    }
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(room.proc.running()) << "a refused end request ended the room";
    EXPECT_EQ(quitWith("Origin: http://" + room.hostAddr + "\r\n").status, 204);
    auto status = room.proc.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Trust, RedirectsStayOnThisServer) {
    Room room;
    // Paths a browser would read as another host once their dots and slashes are resolved.
    std::string targets[] = {
        "/\\evil.example/x/..",       "/\\\\evil.example/x/..",     "//\\evil.example/",
        "/.\\evil.example/..//",      "/./\\/evil.example/",        "/%5C/evil.example/./",
        "/\\/evil.example",           "/..//evil.example/.",        "/x/..//\\evil.example",
        "//evil.example/..//x?y=1\\", "/\\evil.example?\\\\x=1/./", "/\xE2\x80\xA8/evil.example/./",
        "/%2F%2Fevil.example/./",     "/\\.evil.example/./",
    };
    for (auto& t : targets) {
        SCOPED_TRACE(t);
        auto r = room.request("GET " + t + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        if (r.status != 307) {
            EXPECT_TRUE(r.status == 404 || r.status == 400) << r.raw;
            continue;
        }
        auto loc = r.header("Location").value_or("");
        ASSERT_FALSE(loc.empty());
        EXPECT_EQ(loc[0], '/');
        EXPECT_NE(loc.substr(0, 2), "//") << loc;
        EXPECT_EQ(loc.find('\\'), std::string::npos) << loc;
        for (unsigned char c : loc) EXPECT_TRUE(c > 0x20 && c < 0x7F) << loc;
        EXPECT_EQ(r.body.find("href=\"//"), std::string::npos) << r.body;
    }
}
