// The real program over 127.0.0.1: start-up, the HTTP front, the room and the console.
// Tests that need the room's address run the program inside a network namespace of their own
// that holds a private address, since the room's path is only revealed through the invite list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include "harness.hpp"
#include "header_status_cases.hpp"
#include "lan_room.hpp"
#include "limits.hpp"

using namespace harness;
using lan::Hall;
using lan::LanRoom;
using namespace std::chrono_literals;

namespace {

// Three headers that every routed answer carries.
void expectCommonHeaders(const Conn::Response& r) {
    // value_or turns a missing header into an empty string, so an absent header fails like a wrong
    // one and the raw answer is printed.
    EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store") << r.raw;
    EXPECT_EQ(r.header("Referrer-Policy").value_or(""), "no-referrer") << r.raw;
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << r.raw;
}

// Pins the one answer used for an unrouted path, a wrong token, a console asked under another Host
// and a QR text that is not an invite, so none of these can be told apart by type, body or common
// headers.
void expectNotFound(const Conn::Response& r) {
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "404 page not found\n");
    expectCommonHeaders(r);
}

}  // namespace

TEST(StartUp, PrintsOneConsoleAddressAndServesIt) {
    Room room;
    // regex_match must cover the whole output, so this also demands the final newline and rules
    // out any second line. The port may not start with 0, which excludes an unassigned port 0.
    EXPECT_TRUE(std::regex_match(
        room.url, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]*/host/[A-Za-z0-9_-]{24}/\n)")))
        << room.url;
    auto page = room.get(room.hostPrefix);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(page.body.substr(0, 15), "<!doctype html>");
    // Checked again after a request has been served, so output printed while answering would show
    // up here.
    EXPECT_EQ(room.proc.allStdout(), room.url);
}

TEST(StartUp, EachStartHasItsOwnPortAndToken) {
    // Both programs run at once, so equal ports would mean that one of them could not be listening
    // as it claims.
    Room a, b;
    EXPECT_NE(a.port, b.port);
    EXPECT_NE(a.hostPrefix, b.hostPrefix);
    // The first room's console does not answer under the second room's port.
    expectNotFound(b.get(a.hostPrefix, b.hostAddr));
}

TEST(StartUp, CommandLineOutcomes) {
    auto cmd = programCommand();
    // The usage text names the program by the last word of its command, so the expected text is
    // built from that word and not from a fixed name.
    std::string usage = "Usage of " + cmd.back() +
                        ":\n  -test\n    \tprint host address instead of launching browser\n";
    // One or two dashes introduce a flag and three are a syntax error. Asking for help ends with 0
    // and a bad flag with 2; both write the usage to stderr, after the error line if there is one.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrText;
    } cases[] = {
        {{"-help"}, 0, usage},
        {{"--h"}, 0, usage},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
        {{"-test=yes"}, 2, "invalid boolean value \"yes\" for -test: parse error\n" + usage},
        {{"---test"}, 2, "bad flag syntax: ---test\n" + usage},
    };
    for (auto& c : cases) {
        auto argv = cmd;
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        auto status = p.wait(20s);
        // A run that wrongly starts the room would not end by itself. The ASSERT stops the test
        // there, before the empty status is dereferenced below.
        ASSERT_TRUE(status.has_value()) << c.args[0];
        EXPECT_EQ(*status, c.status) << c.args[0];
        EXPECT_EQ(p.allStderr(), c.stderrText) << c.args[0];
        EXPECT_EQ(p.allStdout(), "") << c.args[0];
    }
}

TEST(StartUp, OpensTheBrowserWithoutTest) {
    if (underWine()) GTEST_SKIP() << "no default browser to stand in for under Wine";
    BrowserStandIn browser;
    Process p(programCommand(), 0, {browser.env()});
    std::string args = browser.waitForCall(4s);
    // The recorded call must be a single argument followed by one bar. A second argument would
    // leave more text after the slash and fail the match.
    ASSERT_TRUE(std::regex_match(
        args, std::regex(R"(http://127\.0\.0\.1:[0-9]+/host/[A-Za-z0-9_-]{24}/\|)")))
        << args;
    // The address handed to the browser opens the console.
    auto url = args.substr(0, args.size() - 1);
    auto hostAddr = url.substr(7, url.find('/', 7) - 7);
    Conn c(static_cast<std::uint16_t>(std::stoi(hostAddr.substr(10))));
    c.send("GET " + url.substr(7 + hostAddr.size()) + " HTTP/1.1\r\nHost: " + hostAddr +
           "\r\n\r\n");
    EXPECT_EQ(c.read().status, 200);
    // The address is printed only with -test; here the browser is the only one to get it.
    EXPECT_EQ(p.allStdout(), "");
    // Not the listener, nor any other socket: the browser outlives the room.
    EXPECT_EQ(browser.socketsHeld(), "");
}

TEST(StartUp, MissingOpenerIsFatal) {
    if (underWine()) GTEST_SKIP() << "the Windows opener is always present";
    // With a PATH that leads nowhere the program cannot find the command that opens the browser,
    // and must end with status 1 instead of serving a room nobody was told about.
    Process p(programCommand(), 0, {"PATH=/nonexistent"});
    auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto err = p.allStderr();
    // Exactly one line, made of a date, a time and a message; a second line would break the match.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n)")))
        << err;
    EXPECT_EQ(err.find("/host/"), std::string::npos) << "the console address leaked: " << err;
    EXPECT_EQ(p.allStdout(), "");
}

TEST(Front, UnroutedPathsAreNotFound) {
    Room room;
    // The last two paths have the shape of real room and console paths but not this program's
    // tokens, and must look no different from a path that never existed.
    for (std::string path :
         {"/", "/host/", "/room/", "/favicon.ico", "/room/AAAAAAAAAAAAAAAAAAAAAAAA/",
          "/host/AAAAAAAAAAAAAAAAAAAAAAAA/"}) {
        SCOPED_TRACE(path);
        expectNotFound(room.get(path));
    }
}

TEST(Front, RedirectsToTheCanonicalPath) {
    Room room;
    const auto& p = room.hostPrefix;
    // The console's path without its final slash, the form a person is likely to type or cut
    // short.
    auto bare = p.substr(0, p.size() - 1);
    // The query is carried over untouched, so x=%41 is not decoded, while the path is cleaned of
    // double slashes and dot segments. Escapes already there keep their spelling (%7e stays lower
    // case) and raw bytes are escaped. The backslash must become %5C, because browsers read "/\"
    // like "//" and would take the next word for a host. Cleaning "x/.." drops the final slash,
    // but under the console's prefix the result still ends in one, since that route has it.
    struct Case {
        std::string method, target, location;
    } cases[] = {
        {"GET", bare + "?a=1", p + "?a=1"},
        {"POST", bare + "?a=1", p + "?a=1"},
        {"HEAD", bare, p},
        {"GET", "/" + p, p},
        {"GET", p + "./?x=%41", p + "?x=%41"},
        {"GET", p + "x/../", p},
        {"GET", p + "x/..", p},
        {"GET", "/a/%7e/./b", "/a/%7e/b"},
        {"GET", "/\\evil.example/x/..", "/%5Cevil.example"},
        {"GET", "/%C3%A9//\xC3\xA9", "/%C3%A9/%C3%A9"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // The console's host check comes after the redirect: any Host gets it.
        auto r = room.request(c.method + " " + c.target +
                              " HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 307);
        EXPECT_EQ(r.header("Location").value_or(""), c.location);
        expectCommonHeaders(r);
        // The short HTML body with the link goes only with GET, and HEAD has the headers of that
        // body. A POST gets neither a type nor a body.
        if (c.method == "POST") {
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
        }
        // HEAD is left out here because its answer carries headers only.
        if (c.method == "GET") {
            EXPECT_NE(r.body.find(">Temporary Redirect</a>.\n\n"), std::string::npos) << r.body;
        }
    }
}

// The heads the unit test of headerStatus parses, sent to the real program.
TEST(Front, ServerRefusesWhatItCannotParse) {
    Room room;
    for (auto& c : header_cases::table()) {
        SCOPED_TRACE(c.name);
        Conn conn(room.port, room.netns);
        // The answer to a head over the limit can come before the last of it is sent.
        std::thread sender([&] {
            conn.send(c.raw);
            // Ending the write side tells the server that no more of the head will come, so it can
            // give up at once instead of waiting for its read limit.
            if (c.status == header_cases::noAnswer) conn.shutdownWrite();
        });
        auto r = conn.read(5s);
        // The thread uses conn by reference and must end before conn is used again or destroyed;
        // destroying a thread that was not joined would also terminate the whole test program.
        sender.join();
        // A head that earns no answer shows as status 0 from read, followed by the closing of the
        // connection.
        if (c.status == header_cases::noAnswer) {
            EXPECT_EQ(r.status, 0) << r.raw;
            EXPECT_TRUE(conn.closedWithin(1s));
            continue;
        }
        // Status 0 in the table means that the head parses. The request then reaches the router,
        // and as its path is unrouted the real program answers 404.
        bool taken = c.status == 0;
        EXPECT_EQ(r.status, taken ? 404 : c.status) << r.raw;
        if (!taken) {
            EXPECT_FALSE(r.header("Cache-Control")) << "own answers skip the wrapper";
            EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
            EXPECT_EQ(r.body.substr(0, 3), std::to_string(c.status));
        }
        // Every refusal closes the connection, and so does an accepted HTTP/1.0 request. The
        // latter is recognised by "1.0" in the case's name, so renaming a case can change what is
        // checked.
        if (!taken || std::string_view(c.name).find("1.0") != std::string_view::npos) {
            EXPECT_TRUE(conn.closedWithin(3s));
        }
    }
}

TEST(Front, KeepAliveAndPipelining) {
    Room room;
    Conn c(room.port, room.netns);
    std::string feed =
        "GET " + room.hostPrefix + "feed HTTP/1.1\r\nHost: " + room.hostAddr + "\r\n\r\n";
    c.send(feed);
    EXPECT_EQ(c.read().status, 200);
    // Both requests go out in one write, so the server must keep the bytes after the first one and
    // answer the two in order, each with its own body.
    c.send(feed + feed);  // pipelined
    // Before the first message the list is null and not an empty array; a reader of the feed has
    // to accept both a null and a list.
    EXPECT_EQ(c.read().body, "{\"Seq\":0,\"Messages\":null}\n");
    EXPECT_EQ(c.read().status, 200);
    // HTTP/1.0 asks for keep-alive explicitly.
    Conn old(room.port, room.netns);
    old.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = old.read();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Connection").value_or(""), "keep-alive");
    // The same connection without the keep-alive header: HTTP/1.0 then falls back to closing after
    // the answer.
    old.send("GET /y HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.read().status, 404);
    EXPECT_TRUE(old.closedWithin(3s));
}

TEST(Room, PageAndPaths) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    // Unlike the console, the room's page is served under any Host, and a query does not change
    // the route.
    auto page = room.get(lan.roomPrefix + "?from=qr", "anything.example:80");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(page.body.substr(0, 15), "<!doctype html>");
    expectCommonHeaders(page);
    expectNotFound(room.get(lan.roomPrefix + "extra"));
    EXPECT_EQ(lan.invite,
              "http://" + lan::privateAddr + ":" + std::to_string(room.port) + lan.roomPrefix);
}

TEST(Room, BodyLimitCountsDecodedBytesAndClosesOnExcess) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string host = "127.0.0.1:" + std::to_string(room.port);
    // Cuts the body into chunks of at most 100 bytes, each led by its size in hexadecimal and
    // ended by a zero chunk. A full chunk travels as "64\r\n", 100 bytes and "\r\n", 6 bytes more
    // than its content, so a limit counted on the raw stream would refuse a body that is within
    // the limit once decoded.
    auto chunked = [&](const std::string& body) {
        std::string raw = "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + host +
                          "\r\nOrigin: http://" + host + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t i = 0; i < body.size(); i += 100) {
            auto part = body.substr(i, 100);
            char size[16];
            snprintf(size, sizeof size, "%zx\r\n", part.size());
            raw += size + part + "\r\n";
        }
        return raw + "0\r\n\r\n";
    };
    // The longest message, padded with white space to the most bytes the endpoint reads.
    std::string longest(tavelo::maxRunes, 'x');
    // x takes one byte, so bytes and characters agree here. The padding fills the rest up to the
    // limit exactly; pad - pad / 2 takes the odd byte, so a pad of 5 gives 2 spaces in front and 3
    // newlines behind.
    std::size_t pad = tavelo::maxBodyBytes - longest.size();
    std::string padded = std::string(pad / 2, ' ') + longest + std::string(pad - pad / 2, '\n');
    {
        Conn c(room.port, room.netns);
        c.send(chunked(padded));
        EXPECT_EQ(c.read().status, 204);
    }
    // Waits out the pace between messages, so that the refusals below can come only from the size.
    std::this_thread::sleep_for(250ms);
    for (bool isChunked : {true, false}) {
        SCOPED_TRACE(isChunked ? "chunked" : "length");
        Conn c(room.port, room.netns);
        // One byte past the limit. It is not white space, so trimming cannot bring the body back
        // within bounds.
        auto body = padded + "y";
        c.send(isChunked ? chunked(body)
                         : "POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + host +
                               "\r\nOrigin: http://" + host + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = c.read();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "请输入 1 至 100 个字\n");
        EXPECT_EQ(r.header("Connection").value_or(""), "close");
        EXPECT_TRUE(c.closedWithin(3s));
    }
    // Seq 1 shows that only the first POST was stored, and the text shows that the white space was
    // trimmed before storing.
    auto feed = room.get(room.hostPrefix + "feed");
    EXPECT_EQ(feed.body, "{\"Seq\":1,\"Messages\":[\"" + longest + "\"]}\n");
}

TEST(Room, PaceAndRefusals) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    EXPECT_EQ(lan.send("first").status, 204);
    std::this_thread::sleep_for(100ms);
    auto second = lan.send("second");
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, "请稍后重试\n");
    // A refused POST with a large body is still answered, not lost to a reset.
    std::string host = "127.0.0.1:" + std::to_string(room.port);
    Conn big(room.port, room.netns);
    // Without an Origin header the POST is refused with 403. Only 200000 of the 1000000 declared
    // bytes are sent, so an answer that waited for the whole body would not arrive.
    big.send("POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + host +
             "\r\nContent-Length: 1000000\r\n\r\n");
    big.send(std::string(200000, 'a'));
    auto r = big.read();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "请求无效\n");
    // Expect: 100-continue gets its interim answer once the body is wanted.
    std::this_thread::sleep_for(250ms);
    Conn c(room.port, room.netns);
    c.send("POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
           "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The interim 100 is read as an answer of its own. The 5 bytes of "third" follow only after
    // it, and the final 204 comes second.
    EXPECT_EQ(c.read().status, 100);
    c.send("third");
    EXPECT_EQ(c.read().status, 204);
    EXPECT_EQ(room.get(room.hostPrefix + "feed").body,
              "{\"Seq\":2,\"Messages\":[\"first\",\"third\"]}\n");
}

// A request whose body has no end the server can find, followed by a whole message POST as its
// "body": refused with 400 and the connection closed, so the hidden message is never served.
TEST(Room, NoRequestSmuggledPastTheFraming) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    // A complete, valid message POST: if the server ever read it as a request of its own, it would
    // be stored and Seq would become 1.
    const std::string hidden = lan.postRaw("smuggled", false);
    // The GETs name codings that do not mark the end of a body here; "xchunked" makes sure the
    // name is compared whole and not by its ending. The HTTP/1.0 POST is chunked correctly, but
    // that version has no chunked coding, and it asks for keep-alive so that the closing must come
    // from the refusal.
    std::string carriers[] = {
        "GET " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
            "\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
            "\r\nTransfer-Encoding: identity\r\n\r\n",
        "GET " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
            "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "GET " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() +
            "\r\nTransfer-Encoding: xchunked\r\n\r\n",
        "POST " + lan.roomPrefix +
            " HTTP/1.0\r\nConnection: keep-alive\r\n"
            "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    };
    for (auto& carrier : carriers) {
        SCOPED_TRACE(carrier);
        Conn c(room.port, room.netns);
        c.send(carrier + hidden);
        auto r = c.read();
        EXPECT_EQ(r.status, 400) << r.raw;
        EXPECT_TRUE(c.closedWithin(2s));
    }
    // Read through the console after all carriers, since a status of 400 alone would not prove
    // that the bytes behind it were left alone.
    EXPECT_EQ(room.get(room.hostPrefix + "feed").body, "{\"Seq\":0,\"Messages\":null}\n");
}

// A client that declares a body over the limit and waits for 100 Continue gets the refusal at
// once instead, and the connection closes without waiting for the body.
TEST(Room, NoContinueForABodyOverTheLimit) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    Conn c(room.port, room.netns);
    auto sent = Clock::now();
    // No byte of the declared 100000000 is ever sent. A server that asked for the body would
    // answer 100 first, which the status check below would catch.
    c.send("POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + lan.host() + "\r\nOrigin: http://" +
           lan.host() + "\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n");
    auto r = c.read(2s);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, "请输入 1 至 100 个字\n");
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
    EXPECT_TRUE(c.closedWithin(2s));
    // Covers refusal and closing together, well before the read limit that a server waiting for
    // the body would run into.
    EXPECT_LT(Clock::now() - sent, 3s);
    EXPECT_EQ(room.get(room.hostPrefix + "feed").body, "{\"Seq\":0,\"Messages\":null}\n");
}

TEST(Console, FeedIsEscapedAndLabelledPlainText) {
    NEEDS_NETNS();
    LanRoom lan;
    std::string text = "<b>&</b>\nA\tB\vC\xE2\x80\xA8 中文😀";
    EXPECT_EQ(lan.send(text).status, 204);
    auto feed = lan.room->get(lan.room->hostPrefix + "feed");
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(feed.body,
              "{\"Seq\":1,\"Messages\":[\"\\u003cb\\u003e\\u0026\\u003c/"
              "b\\u003e\\nA\\tB\\u000bC\\u2028 中文😀\"]}\n");
}

TEST(Console, QrImageDecodesToTheInvite) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string encoded;
    for (unsigned char c : lan.invite) {
        if (std::isalnum(c) ||
            std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos) {
            encoded += char(c);
        } else {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            encoded += b;
        }
    }
    auto r = room.get(room.hostPrefix + "qr?u=" + encoded);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "image/png");
    expectCommonHeaders(r);
    auto dir = tempDir("qr");
    auto png = writeFile(dir, "qr.png", r.body);
    // pngcheck and zbarimg are optional. Where one is absent its check is skipped without a word,
    // and the test then says less about the image.
    if (sh("command -v pngcheck >/dev/null") == 0) {
        EXPECT_EQ(sh("pngcheck -q " + png + " >/dev/null"), 0);
    }
    if (sh("command -v zbarimg >/dev/null") == 0) {
        EXPECT_EQ(sh("zbarimg --raw -q " + png + " > " + dir + "/decoded 2>/dev/null"), 0);
        std::ifstream in(dir + "/decoded");
        std::string decoded((std::istreambuf_iterator<char>(in)), {});
        // zbarimg ends the decoded text with a newline of its own.
        EXPECT_EQ(decoded, lan.invite + "\n");
    }
    sh("rm -rf " + dir);
    // One more character and the text is no longer an invite of this room: the endpoint draws
    // invites only, not any text it is given.
    expectNotFound(room.get(room.hostPrefix + "qr?u=" + encoded + "x"));
}

// Every answer the console gives, whatever its status, forbids any page to frame it; the
// audience's answers and the rest carry neither header.
TEST(Console, NoPageMayFrameIt) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    const auto& p = room.hostPrefix;
    const std::string consoleOrigin = "http://" + room.hostAddr;
    // Counts the headers of that name without regard to case, where header() would give one value
    // only: a header sent twice has to fail as well as a missing one. The four-iterator std::equal
    // is false for names of different length.
    auto named = [](const Conn::Response& r, std::string_view name) {
        return std::count_if(r.headers.begin(), r.headers.end(), [&](auto& h) {
            return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        });
    };
    // The requests are made while this array is filled, from top to bottom, before any check runs.
    // The refused quit must not end the program, or the rows after it would get no answer. The
    // message without Origin follows an accepted one at once and still expects 403, not the 429 of
    // the pace.
    struct Case {
        const char* what;
        Conn::Response r;
        int status;
        bool console;
    } cases[] = {
        {"console page", room.get(p), 200, true},
        {"feed", room.get(p + "feed"), 200, true},
        {"host's action", room.post(p + "act", "pause", room.hostAddr, consoleOrigin), 204, true},
        {"unknown endpoint", room.get(p + "nothing"), 404, true},
        {"another Host", room.get(p, "localhost:" + std::to_string(room.port)), 404, true},
        {"end without Origin", room.post(p + "quit", "", room.hostAddr, ""), 403, true},
        {"audience page", room.get(lan.roomPrefix, lan.host()), 200, false},
        {"message", lan.send("hi"), 204, false},
        {"message without Origin", room.post(lan.roomPrefix, "hi", lan.host(), ""), 403, false},
        {"unrouted", room.get("/"), 404, false},
        {"redirect", room.get("/x/../y"), 307, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.r.status, c.status) << c.r.raw;
        EXPECT_EQ(named(c.r, "X-Frame-Options"), c.console ? 1 : 0) << c.r.raw;
        EXPECT_EQ(named(c.r, "Content-Security-Policy"), c.console ? 1 : 0) << c.r.raw;
        if (c.console) {
            EXPECT_EQ(c.r.header("X-Frame-Options").value_or(""), "DENY");
            EXPECT_EQ(c.r.header("Content-Security-Policy").value_or(""), "frame-ancestors 'none'");
        }
        expectCommonHeaders(c.r);
    }
}

TEST(Console, QuitEndsTheProgramOnce) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string origin = "http://" + room.hostAddr;
    // An Origin of localhost with the right port is still not the console's own address, so the
    // quit is refused and the program must go on running.
    EXPECT_EQ(room.post(room.hostPrefix + "quit", "", room.hostAddr,
                        "http://localhost:" + std::to_string(room.port))
                  .status,
              403);
    EXPECT_TRUE(room.proc.running());
    auto start = Clock::now();
    EXPECT_EQ(room.post(room.hostPrefix + "quit", "", room.hostAddr, origin).status, 204);
    // A second quit during the exit delay is accepted like the first and must neither fail nor
    // disturb the exit.
    EXPECT_EQ(room.post(room.hostPrefix + "quit", "", room.hostAddr, origin).status, 204);
    // Within the exit delay the room still answers.
    auto feed = room.get(room.hostPrefix + "feed");
    // On a slow machine the exit may already be under way, so the answer counts only if it came
    // well within the delay.
    if (Clock::now() - start < 200ms) {
        EXPECT_EQ(feed.status, 200);
    }
    auto status = room.proc.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // The clock was started before the first accepted quit, so the measured time cannot be shorter
    // than the delay; the program must stay long enough for the answer to reach the console.
    EXPECT_GE(Clock::now() - start, 240ms);
}

TEST(Adapters, InvitesOnlyForPrivateIPv4InSystemOrder) {
    NEEDS_NETNS();
    Netns ns;
    ns.run("ip link add tv0 type veth peer name tv1");
    for (auto a : {"10.0.0.5/8", "172.16.0.1/12", "172.32.0.1/16", "169.254.1.1/16",
                   "100.64.0.1/10", "8.8.4.4/32"})
        ns.run(std::string("ip addr add ") + a + " dev tv0");
    // nodad skips duplicate address detection, so the IPv6 addresses are usable at once and their
    // absence from the list is not a matter of timing.
    ns.run("ip -6 addr add fd00::1/64 dev tv0 nodad");
    ns.run("ip -6 addr add fe80::1/64 dev tv0 nodad");
    ns.run("ip link set tv0 up");
    Room room(ns.pid());
    auto r = room.get(room.hostPrefix + "invites");
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the delimiter re.
    std::regex re(
        R"re(\["http://10\.0\.0\.5:(\d+)(/room/[A-Za-z0-9_-]{24}/)","http://172\.16\.0\.1:(\d+)(/room/[A-Za-z0-9_-]{24}/)"\]\n)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, re)) << r.body;
    EXPECT_EQ(m[1], std::to_string(room.port));
    // Every invite leads to the same room: only the address differs, not the token.
    EXPECT_EQ(m[2], m[4]);
}

TEST(Lan, PhoneSendsAndConsoleShows) {
    NEEDS_NETNS();
    // The PC runs the program; the phone, in the hall on the PC's subnet, opens the invite.
    Hall hall;
    auto& room = *hall.room;
    EXPECT_EQ(hall.host, Hall::pcAddr + ":" + std::to_string(room.port));
    // Connects from the hall's namespace to the PC's private address, so the request crosses the
    // veth pair instead of the loopback. Each call has a connection of its own.
    auto fromPhone = [&](const std::string& raw) {
        Conn c(room.port, hall.hall.pid(), Hall::pcAddr);
        c.send(raw);
        return c.read();
    };
    auto page = fromPhone("GET " + hall.roomPrefix + " HTTP/1.1\r\nHost: " + hall.host +
                          "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
    EXPECT_EQ(fromPhone(hall.postRaw("hi there")).status, 204);
    // The console is reachable only under 127.0.0.1 on the PC, never from the phone.
    auto console = fromPhone("GET " + room.hostPrefix + " HTTP/1.1\r\nHost: " + hall.host +
                             "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(console.status, 404);
    EXPECT_EQ(hall.feed(), "{\"Seq\":1,\"Messages\":[\"hi there\"]}\n");
}

// The time limits, in real time (about half a minute).
TEST(Slow, TimeLimits) {
    NEEDS_NETNS();
    LanRoom lan;
    auto& room = *lan.room;
    std::string host = "127.0.0.1:" + std::to_string(room.port);
    auto start = Clock::now();
    // The three connections wait side by side, so their limits overlap and the test takes about as
    // long as the longest one. They are checked in the order in which they run out.
    Conn slowHeader(room.port, room.netns), idle(room.port, room.netns),
        trickle(room.port, room.netns);
    // The empty line that ends a head is missing on purpose.
    slowHeader.send("GET / HTTP/1.1\r\nHost: a\r\n");
    idle.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(idle.read().status, 404);
    // Taken after the answer is read, because the idle time runs from the end of the last exchange
    // and not from the connection's start.
    auto idleStart = Clock::now();
    // Declares 10 bytes and sends 5, so the server is left waiting for the rest.
    trickle.send("POST " + lan.roomPrefix + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                 host + "\r\nContent-Length: 10\r\n\r\nhello");
    // The header that never ends is dropped without an answer at the read limit.
    EXPECT_FALSE(slowHeader.closedWithin(7500ms));
    EXPECT_TRUE(slowHeader.closedWithin(2500ms));
    EXPECT_EQ(slowHeader.read(100ms).status, 0);
    // The body that never ends fails its read at the read limit: refused, never stored.
    auto t = trickle.read(3s);
    // Either outcome will do: the refusal may get out, or the connection may be closed before it
    // does.
    EXPECT_TRUE(t.status == 400 || t.status == 0) << t.raw;
    EXPECT_LT(Clock::now() - start, 11s);
    // Waits only for what is left of 19 s: if 9 s went by in the checks above, 10 s remain. With
    // the 3 s below, the idle limit must fall between about 19 and 22 s.
    EXPECT_FALSE(idle.closedWithin(
        std::chrono::duration_cast<std::chrono::milliseconds>(19s - (Clock::now() - idleStart))));
    EXPECT_TRUE(idle.closedWithin(3s));
    EXPECT_EQ(room.get(room.hostPrefix + "feed").body, "{\"Seq\":0,\"Messages\":null}\n");
}
