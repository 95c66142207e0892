/*
 * Drives the audience and console handlers directly with made-up requests, against a real
 * MessageBoard whose clock the tests move by hand. A request goes through call to a handler, which
 * may change the board; the tests then read the effect back from the board itself or from the
 * console's feed and moderation documents. Both handlers of a fixture share its one board, so a
 * message posted as a phone can be acted on as the host. Time stands still unless a test advances
 * it, which matters wherever posts must be accepted or refused for their spacing.
 */
#include "handlers.hpp"

#include <gtest/gtest.h>

#include "pages.hpp"
#include "support.hpp"

using namespace tavelo;

using namespace std::chrono_literals;

namespace {

const std::string roomPrefix = "/room/RRRRRRRRRRRRRRRRRRRRRRRR/";
const std::string hostPrefix = "/host/HHHHHHHHHHHHHHHHHHHHHHHH/";
const std::string hostAddr = "127.0.0.1:5000";
// Built from roomPrefix, so it must stay below it: constants at namespace scope in one source file
// are initialized in the order they are written.
const std::string invite = "http://192.168.1.23:5000" + roomPrefix;

struct Fixture : ::testing::Test {
    // The board reads this through the lambda on the next line, so adding to now is all it takes
    // to let time pass. The order of the members matters: both handlers keep a reference to board
    // and need it constructed first.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    MessageBoard board{[this] { return now; }};
    int quits = 0;
    Handler room = roomHandler(roomPrefix, board);
    Handler host = hostHandler(hostAddr, hostPrefix, {invite, "http://10.0.0.2:5000" + roomPrefix},
                               board, [this] { ++quits; });

    Response post(const std::string& body, const std::string& origin = "http://192.168.1.23:5000",
                  int* reads = nullptr, std::uint32_t peer = 0xC0A80132) {
        auto req = fakeRequest("POST", roomPrefix, "192.168.1.23:5000", body, reads);
        req.peer = peer;
        if (!origin.empty()) req.headers.add("Origin", origin);
        return call(room, req);
    }
    // Copies the board's current messages in window order, so that a list taken before a request
    // can be compared with one taken after it.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        board.view([&](std::int64_t, const MessageWindow& w) {
            for (std::size_t i = 0; i < w.size(); ++i) out.push_back(w[i]);
        });
        return out;
    }
    // Sends any method in spite of its name, with no Origin header and no body. The peer is left
    // as fakeRequest sets it; the handler answers 404 unless that is a loopback address.
    Response hostGet(const std::string& target, const std::string& method = "GET",
                     const std::string& h = hostAddr) {
        auto req = fakeRequest(method, target, h);
        return call(host, req);
    }
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

using RoomHandler = Fixture;

// The page is given whatever the Host, and a query does not spoil the match because only the path
// is compared. That comparison is exact and comes before the method, so even a POST one step
// deeper gets 404 and not 403.
TEST_F(RoomHandler, PageAndPath) {
    auto req = fakeRequest("GET", roomPrefix + "?q=1", "anything");
    auto res = call(room, req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content(), audiencePage());
    EXPECT_FALSE(res.headers.has("Content-Type"));
    for (auto method : {"GET", "POST"}) {
        auto deeper = fakeRequest(method, roomPrefix + "extra", "x");
        auto r = call(room, deeper);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.content(), "404 page not found\n");
    }
}

// A refused request must cost no body read, hence the reads counter. Only the host and port of the
// Origin count: https, a path or a user name before the host still match, while a missing or
// different port does not. The method is compared with case, so "post" is refused.
TEST_F(RoomHandler, MethodAndOriginAreCheckedBeforeTheBody) {
    struct Case {
        std::string method, origin;
        int status;
    } cases[] = {
        {"HEAD", "http://192.168.1.23:5000", 403},
        {"OPTIONS", "http://192.168.1.23:5000", 403},
        {"PUT", "http://192.168.1.23:5000", 403},
        {"DELETE", "http://192.168.1.23:5000", 403},
        {"post", "http://192.168.1.23:5000", 403},
        {"POST", "", 403},
        {"POST", "null", 403},
        {"POST", "http://192.168.1.23:5001", 403},
        {"POST", "http://192.168.1.24:5000", 403},
        {"POST", "http://192.168.1.23", 403},
        {"POST", "http://user@192.168.1.23:5000x", 403},
        {"POST", "https://192.168.1.23:5000", 204},
        {"POST", "http://192.168.1.23:5000/some/path", 204},
        {"POST", "http://user@192.168.1.23:5000", 204},
    };
    for (auto& c : cases) {
        // Time for the board to take another message from the same peer; otherwise one of the
        // accepted cases at the end of the table could be answered 429 and not 204.
        now += 1s;
        int reads = 0;
        auto req = fakeRequest(c.method, roomPrefix, "192.168.1.23:5000", "hello", &reads);
        if (!c.origin.empty()) req.headers.add("Origin", c.origin);
        auto res = call(room, req);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.origin;
        if (c.status == 403) {
            EXPECT_EQ(res.content(), "请求无效\n");
            EXPECT_EQ(reads, 0) << "the body was read for a refused request";
        }
    }
}

TEST_F(RoomHandler, BodiesAreTrimmedAndChecked) {
    const std::string bad = "请输入 1 至 100 个字\n";
    std::string cjk = "字", emoji = "\xF0\x9F\x98\x80";
    // The size limit applies to the bytes as sent, before trimming: 270 + 100 + 270 = 640 passes,
    // one more space makes 641 and fails although the same 100 letters would be left. The length
    // limit counts code points, so 100 four-byte emoji (400 bytes) pass and 101 three-byte
    // characters (303 bytes) fail. Malformed UTF-8, such as a surrogate, an overlong form or a
    // cut-off sequence, is treated as an empty message and gets the same answer.
    struct Case {
        std::string body;
        int status;
        std::string stored;
    } cases[] = {
        {std::string(270, ' ') + std::string(100, 'a') + std::string(270, '\n'), 204,
         std::string(100, 'a')},
        {std::string(271, ' ') + std::string(100, 'a') + std::string(270, '\n'), 400, ""},
        {" \t\r\n\v\f", 400, ""},
        {"\xE3\x80\x80\xE3\x80\x80", 400, ""},
        {"", 400, ""},
        {"  hello\n", 204, "hello"},
        {"a\nb", 204, "a\nb"},
        {"\xE2\x80\x8B"
         "x"
         "\xEF\xBB\xBF",
         204,
         "\xE2\x80\x8B"
         "x"
         "\xEF\xBB\xBF"},
        {repeat(cjk, 100), 204, repeat(cjk, 100)},
        {repeat(emoji, 100), 204, repeat(emoji, 100)},
        {repeat(cjk, 101), 400, ""},
        {"ok\xFF", 400, ""},
        {"\xED\xA0\x80", 400, ""},
        {"\xC0\xAF", 400, ""},
        {"\xF4\x90\x80\x80", 400, ""},
        {"ab\xE5\xAD", 400, ""},
        {"\x80"
         "ab",
         400, ""},
        // Bidirectional controls go before anything else looks: what is left is checked.
        {"\xE2\x80\xAE"
         "dab"
         "\xE2\x80\xAC",
         204, "dab"},
        {" \xE2\x81\xA7 " + repeat(cjk, 100) + "\xE2\x81\xA9", 204, repeat(cjk, 100)},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", 400, ""},
        {"\xE2\x81\xA6 \xE2\x81\xA8\xE2\x81\xA9", 400, ""},
        {"\xE2\x80\x8F"
         "a",
         204,
         "\xE2\x80\x8F"
         "a"},  // a mark is no override: it stays
    };
    for (auto& c : cases) {
        now += 1s;
        // Kept so that a refusal can be checked against the whole list: a refused body may neither
        // add a message nor push an old one out.
        auto before = texts();
        auto res = post(c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        if (c.status == 204) {
            EXPECT_EQ(res.content(), "");
            ASSERT_FALSE(texts().empty());
            EXPECT_EQ(texts().back(), c.stored);
        } else {
            EXPECT_EQ(res.content(), bad);
            EXPECT_EQ(texts(), before) << "a refused body changed the board";
        }
    }
}

TEST_F(RoomHandler, TooLargeAndTooSoonAreRefused) {
    // One byte over the limit gives 400 here, not the console's 413, since the room has a single
    // answer for every unusable body. It never reaches the board, so "first" is accepted at the
    // very same instant.
    auto big = post(std::string(641, 'a'));
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(post("first").status, 204);
    now += 100ms;
    auto soon = post("second");
    EXPECT_EQ(soon.status, 429);
    EXPECT_EQ(soon.content(), "请稍后重试\n");
    EXPECT_EQ(texts(), std::vector<std::string>{"first"});
}

// Messages are offered as sent by the connection's peer, so a phone that posts again within
// 2 s while another phone posts gets the same refusal as one that posts too soon.
TEST_F(RoomHandler, EachPhoneGetsItsShare) {
    // Phone B is accepted 300 ms after phone A, so that gap is long enough between different
    // phones. When A is refused 300 ms after B, the cause is therefore A's own message 600 ms
    // earlier.
    const std::uint32_t phoneA = 0xC0A80132, phoneB = 0xC0A80133;
    EXPECT_EQ(post("a1", "http://192.168.1.23:5000", nullptr, phoneA).status, 204);
    now += 300ms;
    EXPECT_EQ(post("b1", "http://192.168.1.23:5000", nullptr, phoneB).status, 204);
    now += 300ms;
    auto again = post("a2", "http://192.168.1.23:5000", nullptr, phoneA);
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.content(), "请稍后重试\n");
    EXPECT_EQ(texts(), (std::vector<std::string>{"a1", "b1"}));
}

using HostHandler = Fixture;

// The console answers only under its own address and only to this PC: a peer elsewhere on the
// network that forges the Host and the Origin gets the 404 of a wrong host.
TEST_F(HostHandler, OnlyUnderTheConsoleAddressFromThisPc) {
    const std::uint32_t loopback = 0x7F000001, otherLoopback = 0x7F050607;
    const std::uint32_t lanPhone = 0xC0A80132, unknown = 0, justAbove = 0x80000001,
                        justBelow = 0x7EFFFFFF;
    struct Case {
        std::string host;
        std::uint32_t peer;
    } refused[] = {
        {"localhost:5000", loopback},
        {"192.168.1.23:5000", loopback},
        {"127.0.0.1", loopback},
        {"127.0.0.1:5001", loopback},
        {"", loopback},
        {hostAddr, lanPhone},
        {hostAddr, unknown},
        {hostAddr, justAbove},
        {hostAddr, justBelow},
    };
    for (const auto& c : refused) {
        // Each word is sent as a POST with the console's own Origin, so the wrong host or peer is
        // the only reason left to refuse. The empty string stands for the page itself.
        for (std::string r : {std::string(), std::string("feed"), std::string("invites"),
                              "qr?u=" + invite, std::string("quit"), std::string("moderation"),
                              std::string("act"), std::string("words")}) {
            auto req = fakeRequest("POST", hostPrefix + r, c.host);
            req.peer = c.peer;
            req.headers.add("Origin", "http://" + hostAddr);
            auto res = call(host, req);
            EXPECT_EQ(res.status, 404) << c.host << " from " << std::hex << c.peer << " " << r;
            EXPECT_EQ(res.content(), "404 page not found\n");
        }
    }
    EXPECT_EQ(quits, 0);
    // Any address of the loopback network is this PC.
    auto req = fakeRequest("POST", hostPrefix + "quit", hostAddr);
    req.peer = otherLoopback;
    req.headers.add("Origin", "http://" + hostAddr);
    EXPECT_EQ(call(host, req).status, 204);
    EXPECT_EQ(quits, 1);
}

TEST_F(HostHandler, PageFeedAndInvites) {
    // Reading the page needs neither a certain method nor an Origin; those are demanded only of
    // the words that change something.
    for (auto method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
        auto res = hostGet(hostPrefix + "?x=1", method);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.content(), consolePage());
    }
    EXPECT_EQ(hostGet(hostPrefix + "feed").content(), "{\"Seq\":0,\"Messages\":null}\n");
    // Seq counts accepted messages while the feed holds the newest 32, so after 33 posts m1 is
    // gone and the list runs from m2 to m33. The 200 ms steps keep the board from refusing any of
    // them.
    for (int i = 1; i <= 33; ++i) {
        board.post("m" + std::to_string(i));
        now += 200ms;
    }
    std::string feed(hostGet(hostPrefix + "feed").content());
    EXPECT_EQ(feed.substr(0, 28), "{\"Seq\":33,\"Messages\":[\"m2\",\"");
    EXPECT_EQ(feed.substr(feed.size() - 8), "\"m33\"]}\n");
    EXPECT_EQ(hostGet(hostPrefix + "invites").content(),
              "[\"" + invite + "\",\"http://10.0.0.2:5000" + roomPrefix + "\"]\n");
    // With no invites the document is null and not an empty array, just as the feed writes null
    // for no messages; the console's script has to cope with both.
    Handler lonely = hostHandler(hostAddr, hostPrefix, {}, board, [] {});
    auto req = fakeRequest("GET", hostPrefix + "invites", hostAddr);
    EXPECT_EQ(call(lonely, req).content(), "null\n");
    // Words are matched whole and with case, so a trailing slash or a capital makes an unknown
    // word.
    for (auto r : {"Feed", "FEED", "feed/", "invites/", "qr/x", "quit/", "x"}) {
        auto res = hostGet(hostPrefix + r);
        EXPECT_EQ(res.status, 404) << r;
        EXPECT_EQ(res.content(), "404 page not found\n");
    }
}

TEST_F(HostHandler, QrOnlyForInviteAddresses) {
    std::string encoded = "http%3A%2F%2F192.168.1.23%3A5000%2Froom%2FRRRRRRRRRRRRRRRRRRRRRRRR%2F";
    // The value is percent-decoded before it is looked up, so the escaped and the plain spelling
    // find the same invite. The first u decides: a later u=zzz does no harm, but in the refused
    // list below u=zzz comes first and hides the valid one.
    for (std::string q : {"u=" + encoded, "u=" + invite, "x=1&u=" + invite + "&u=zzz",
                          "u=http://10.0.0.2:5000" + roomPrefix}) {
        auto res = hostGet(hostPrefix + "qr?" + q);
        EXPECT_EQ(res.status, 200) << q;
        EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
        EXPECT_EQ(res.content().substr(0, 8), "\x89PNG\r\n\x1A\n");
    }
    // After decoding, the lookup is an exact string comparison: a missing last slash or HTTP in
    // capitals names the same place to a browser, yet is not on the list.
    std::string noSlash = invite.substr(0, invite.size() - 1);
    for (std::string q : {std::string(), std::string("u="), "u=" + noSlash,
                          "u=HTTP://192.168.1.23:5000" + roomPrefix, "u=zzz&u=" + invite,
                          "u=%zz" + invite, "u" + invite}) {
        auto res = hostGet(hostPrefix + "qr?" + q);
        EXPECT_EQ(res.status, 404) << q;
        EXPECT_EQ(res.content(), "404 page not found\n");
    }
}

// The encoder fails only for a text that fits no version; an invite address that long makes
// the handler take that path.
TEST_F(HostHandler, QrThatCannotBeMadeIs500) {
    std::string tooLong = "http://192.168.1.23:5000/" + std::string(2400, 'x') + "/";
    // The address has to be on the invite list, or the handler would answer 404 before it tried to
    // encode anything.
    Handler h = hostHandler(hostAddr, hostPrefix, {tooLong}, board, [] {});
    auto req = fakeRequest("GET", hostPrefix + "qr?u=" + tooLong, hostAddr);
    auto res = call(h, req);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.content(), "500 internal server error\n");
}

// The Origin is compared as a whole string here, unlike in the room: a trailing slash, https or
// localhost is refused even though it may lead to the same machine.
TEST_F(HostHandler, QuitNeedsPostAndTheConsoleOrigin) {
    for (std::string origin : {"", "null", "http://localhost:5000", "http://127.0.0.1:5000/",
                               "https://127.0.0.1:5000", "http://127.0.0.1:5001"}) {
        auto req = fakeRequest("POST", hostPrefix + "quit", hostAddr);
        if (!origin.empty()) req.headers.add("Origin", origin);
        auto res = call(host, req);
        EXPECT_EQ(res.status, 403) << origin;
        EXPECT_EQ(res.content(), "拒绝\n");
    }
    auto get = fakeRequest("GET", hostPrefix + "quit", hostAddr);
    get.headers.add("Origin", "http://" + hostAddr);
    EXPECT_EQ(call(host, get).status, 403);
    EXPECT_EQ(quits, 0);
    // Every accepted request calls onQuit again; the handler does not remember an earlier one. It
    // answers before the body is read, so reads stays 0 although a body was sent.
    for (int i = 1; i <= 2; ++i) {
        int reads = 0;
        auto req = fakeRequest("POST", hostPrefix + "quit", hostAddr, "ignored", &reads);
        req.headers.add("Origin", "http://" + hostAddr);
        auto res = call(host, req);
        EXPECT_EQ(res.status, 204);
        EXPECT_EQ(res.content(), "");
        EXPECT_EQ(quits, i);
        EXPECT_EQ(reads, 0);
    }
}

TEST_F(HostHandler, TheHostsHandOnTheStage) {
    auto send = [&](const std::string& word, const std::string& body,
                    const std::string& origin = "http://" + hostAddr,
                    const std::string& method = "POST") {
        auto req = fakeRequest(method, hostPrefix + word, hostAddr, body);
        if (!origin.empty()) req.headers.add("Origin", origin);
        return call(host, req);
    };
    // Only the console's own script changes anything.
    for (auto word : {"act", "words"}) {
        for (std::string origin : {"", "null", "http://localhost:5000", "http://127.0.0.1:5001"}) {
            auto res = send(word, "pause", origin);
            EXPECT_EQ(res.status, 403) << word << " " << origin;
            EXPECT_EQ(res.content(), "拒绝\n");
        }
        EXPECT_EQ(send(word, "pause", "http://" + hostAddr, "GET").status, 403);
    }
    // The cases run in order on one board, and later checks depend on what they leave behind:
    // paused, speed 12 and two blocked words. The list refused with 400 must not replace the
    // earlier one, because the handler hands a list to the board only after it has parsed. An
    // oversized body is stopped at the read limit, before its text is looked at.
    struct Case {
        const char* word;
        std::string body;
        int status;
        const char* answer;
    } cases[] = {
        {"act", "pause", 204, ""},
        {"act", "take=1", 204, ""},  // no such message yet: nothing to do
        {"act", "dance", 400, "请求无效\n"},
        {"act", "clear", 204, ""},
        {"act", "clear=5", 400, "请求无效\n"},
        {"act", "speed=12", 204, ""},
        {"act", "speed=6", 400, "请求无效\n"},
        {"act", "restore=9007199254740992", 204, ""},  // the longest action fits
        {"act", std::string(maxActionBytes + 1, 'x'), 413, "请求过大\n"},
        {"words", "bad\n笨蛋", 204, ""},
        {"words", std::string(maxWordRunes + 1, 'w'), 400,
         "屏蔽词最多 500 个，每个不超过 100 个字；屏蔽词未保存。\n"},
        {"words", std::string(maxWordsBytes + 1, 'w'), 413, "请求过大\n"},
    };
    for (const auto& c : cases) {
        auto res = send(c.word, c.body);
        EXPECT_EQ(res.status, c.status) << c.word << " " << c.body.substr(0, 20);
        EXPECT_EQ(res.content(), c.answer);
    }
    // A body that did not arrive whole is answered by why, and changes nothing.
    struct Unread {
        BodyRead::Outcome outcome;
        int status;
        const char* answer;
    } unread[] = {
        {BodyRead::Outcome::tooLarge, 413, "请求过大\n"},
        {BodyRead::Outcome::timedOut, 408, "请求超时\n"},
        {BodyRead::Outcome::cutOff, 400, "请求无效\n"},
    };
    for (auto word : {"act", "words"}) {
        for (const auto& u : unread) {
            auto req = fakeRequest("POST", hostPrefix + word, hostAddr);
            req.headers.add("Origin", "http://" + hostAddr);
            // Replaces the reader so that it reports a failure and still delivers bytes. A handler
            // that used them would resume the board or make "resume" the blocked word, and the
            // state checked below would differ. The lambda is a coroutine that uses its capture
            // while it runs; req holds it and outlives the call.
            req.readBody = [&u](std::size_t) -> boost::asio::awaitable<BodyRead> {
                co_return BodyRead{.outcome = u.outcome, .bytes = "resume"};
            };
            auto res = call(host, req);
            EXPECT_EQ(res.status, u.status) << word;
            EXPECT_EQ(res.content(), u.answer);
        }
    }
    auto state = hostGet(hostPrefix + "moderation");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.content().substr(0, 28), "{\"Paused\":true,\"Hold\":false,");
    EXPECT_NE(state.content().find("\"Words\":[\"bad\",\"笨蛋\"]}\n"), std::string::npos);
    EXPECT_NE(state.content().find("\"Speed\":12,"), std::string::npos);
    // A filtered message is answered as a taken one, and the feed knows nothing of it.
    EXPECT_EQ(post("BAD!").status, 204);
    EXPECT_EQ(hostGet(hostPrefix + "feed").content(), "{\"Seq\":0,\"Messages\":null}\n");
    // A mute past the cap is refused with a line the console shows.
    for (std::uint32_t i = 0; i <= maxMuted; ++i) {
        now += peerInterval;
        ASSERT_EQ(post("hi", "http://192.168.1.23:5000", nullptr, 0x0A000000 + i).status, 204);
        auto res = send("act", "mute=" + std::to_string(i + 1));
        EXPECT_EQ(res.status, i < maxMuted ? 204 : 409);
        if (i == maxMuted) {
            EXPECT_EQ(res.content(), "已禁言 1000 人，达到上限；请先解除一些禁言。\n");
        }
    }
    EXPECT_EQ(quits, 0);
}

namespace {

// An overlay on two displays that records what it was asked.
struct FakeOverlay : Overlay {
    // Open to the test, which reads it to see what really reached the overlay, apart from what the
    // handler answered.
    OverlayStatus now;
    FakeOverlay() { now.displays = {"显示器 1（主）", "显示器 2"}; }
    OverlayStatus status() const override { return now; }
    bool apply(const OverlayAction& a) override {
        // Display values count from 0 here but from 1 in the request: show=2 arrives as 1 and is
        // the second display, show=3 arrives as 2 and is refused. Returning before anything is
        // changed leaves the earlier choice in place.
        if (a.kind == OverlayAction::show && a.value >= 2) return false;
        if (a.kind == OverlayAction::show) now.on = true, now.display = a.value;
        if (a.kind == OverlayAction::hide) now.on = false;
        // The cast checks nothing and relies on the parser: band=4 is answered 400 and never gets
        // this far.
        if (a.kind == OverlayAction::band) now.band = static_cast<Band>(a.value);
        return true;
    }
};

}  // namespace

TEST_F(HostHandler, TheOverlayOnlyWhereThereIsOne) {
    auto overlay = std::make_shared<FakeOverlay>();
    // The handler and the test share one overlay object, so overlay->now shows each change at
    // once. The fixture's own host was built without an overlay and serves as the counterpart.
    Handler withOverlay = hostHandler(
        hostAddr, hostPrefix, {invite}, board, [] {}, overlay);
    auto send = [&](const std::string& body, const std::string& origin = "http://" + hostAddr) {
        auto req = fakeRequest("POST", hostPrefix + "overlay", hostAddr, body);
        if (!origin.empty()) req.headers.add("Origin", origin);
        return call(withOverlay, req);
    };
    // Without one, the word is unknown, whatever is sent.
    EXPECT_EQ(hostGet(hostPrefix + "overlay").status, 404);
    // A POST without an Origin gets 404 here and not 403, because without an overlay the word does
    // not reach the Origin check.
    EXPECT_EQ(hostGet(hostPrefix + "overlay", "POST").status, 404);

    // Reading the status needs no Origin; only a POST to the same word does.
    auto req = fakeRequest("GET", hostPrefix + "overlay", hostAddr);
    EXPECT_EQ(call(withOverlay, req).content(),
              "{\"Displays\":[\"显示器 1（主）\",\"显示器 2\"],\"On\":false,\"Display\":1,"
              "\"Band\":1,\"Note\":\"\"}\n");
    EXPECT_EQ(send("show=2", "http://localhost:5000").status, 403);
    EXPECT_FALSE(overlay->now.on);
    struct Case {
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"show=2", 204, ""},
        {"band=3", 204, ""},
        {"show=3", 409, "找不到这个显示器，请重新选择。\n"},
        {"show=0", 400, "请求无效\n"},
        {"show=02", 400, "请求无效\n"},
        {"band=4", 400, "请求无效\n"},
        {"band=", 400, "请求无效\n"},
        {"hide ", 400, "请求无效\n"},
    };
    // The two accepted actions come first, so the checks after the loop also show that none of the
    // refused ones changed the display or the band. The number must be written plainly, without a
    // leading zero, and the body is not trimmed: "hide " with a space is unknown. An unknown
    // action is 400, a well-formed one for a display that is not there 409.
    for (const auto& c : cases) {
        auto res = send(c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.content(), c.answer) << c.body;
    }
    EXPECT_TRUE(overlay->now.on);
    EXPECT_EQ(overlay->now.display, 1);
    EXPECT_EQ(overlay->now.band, Band::full);
    EXPECT_EQ(send("hide").status, 204);
    EXPECT_FALSE(overlay->now.on);
}
