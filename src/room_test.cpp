/*
 * Sends made-up requests through the complete handler from makeRoom, with no socket involved, and
 * checks the status and headers that come out. A single table covers the console, the audience
 * endpoint and the router's own answers, so it shows which layer produced each answer and whether
 * the framing headers stayed with the console.
 */
#include "room.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "text.hpp"

using namespace tavelo;

namespace {

const std::string hostAddr = "127.0.0.1:5000";
const std::string hostPrefix = "/host/HHHHHHHHHHHHHHHHHHHHHHHH/";
const std::string roomPrefix = "/room/RRRRRRRRRRRRRRRRRRRRRRRR/";
const std::string phoneHost = "192.168.1.23:5000";
constexpr std::uint32_t thisPc = 0x7F000001, phone = 0xC0A80132;

struct RoomAnswers : ::testing::Test {
    // Declared before room, which refers to it, so that it is built first and destroyed last. One
    // board serves all requests of a test, so later ones meet whatever earlier ones changed.
    MessageBoard board;
    Handler room =
        makeRoom({hostAddr, hostPrefix, roomPrefix, {"http://" + phoneHost + roomPrefix}, nullptr},
                 board, [] {});

    // Sends one request as if from peer, an address that is set apart from the Host and Origin
    // headers so that each can be wrong on its own.
    Response send(const std::string& method, const std::string& target, const std::string& host,
                  const std::string& origin, std::uint32_t peer, const std::string& body) {
        auto req = fakeRequest(method, target, host, body);
        req.peer = peer;
        // The router chooses by rawPath; the decoded path is filled in here for the handlers
        // behind it.
        percentDecode(req.rawPath, req.path);
        // An empty origin means that the header is absent, not that it is sent with an empty
        // value.
        if (!origin.empty()) req.headers.add("Origin", origin);
        return call(room, req);
    }
};

}  // namespace

// Whatever the console answers, and only the console, no page may frame: a page of another
// site could lay it under its own and steer the host's clicks.
TEST_F(RoomAnswers, OnlyTheConsoleForbidsFraming) {
    const std::string consoleOrigin = "http://" + hostAddr;
    struct Case {
        const char* what;
        std::string method, target, host, origin;
        std::uint32_t peer;
        int status;
        // Whether the answer comes from behind the console's prefix, whatever its status. Two rows
        // may both give 404 and still differ: an unknown endpoint under the right token is the
        // console's answer, while another token never gets past the router.
        bool console;
        std::string body = "";
    } cases[] = {
        {"console page", "GET", hostPrefix, hostAddr, "", thisPc, 200, true},
        {"feed", "GET", hostPrefix + "feed", hostAddr, "", thisPc, 200, true},
        // Routed by decoded segments, so an escaped prefix reaches the console all the same.
        {"escaped prefix", "GET", "/host/%48HHHHHHHHHHHHHHHHHHHHHHH/", hostAddr, "", thisPc, 200,
         true},
        {"host's action", "POST", hostPrefix + "act", hostAddr, consoleOrigin, thisPc, 204, true,
         "pause"},
        {"unknown endpoint", "GET", hostPrefix + "nothing", hostAddr, "", thisPc, 404, true},
        {"another Host", "GET", hostPrefix, "localhost:5000", "", thisPc, 404, true},
        {"from the network", "GET", hostPrefix, hostAddr, "", phone, 404, true},
        {"end without Origin", "POST", hostPrefix + "quit", hostAddr, "", thisPc, 403, true},
        {"end from another origin", "POST", hostPrefix + "quit", hostAddr, "http://evil.example",
         thisPc, 403, true},
        {"audience page", "GET", roomPrefix, phoneHost, "", phone, 200, false},
        {"message", "POST", roomPrefix, phoneHost, "http://" + phoneHost, phone, 204, false, "hi"},
        {"message without Origin", "POST", roomPrefix, phoneHost, "", phone, 403, false},
        {"below the audience page", "GET", roomPrefix + "x", phoneHost, "", phone, 404, false},
        {"another token", "GET", "/host/AAAAAAAAAAAAAAAAAAAAAAAA/", hostAddr, "", thisPc, 404,
         false},
        {"unrouted", "GET", "/", hostAddr, "", thisPc, 404, false},
        {"redirect", "GET", "/x/../y", hostAddr, "", thisPc, 307, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = send(c.method, c.target, c.host, c.origin, c.peer, c.body);
        EXPECT_EQ(res.status, c.status);
        if (c.console) {
            // The count finds a header that two layers each added, which a look at the value alone
            // need not reveal.
            EXPECT_EQ(res.headers.count("X-Frame-Options"), 1u);
            EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
            EXPECT_EQ(res.headers.count("Content-Security-Policy"), 1u);
            EXPECT_EQ(res.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
        } else {
            // Absence matters as much as presence here: a framing header moved to the outermost
            // layer would pass the checks above and fail on these rows.
            EXPECT_FALSE(res.headers.has("X-Frame-Options"));
            EXPECT_FALSE(res.headers.has("Content-Security-Policy"));
        }
        // The common headers stay on every answer, the console's too.
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
}
