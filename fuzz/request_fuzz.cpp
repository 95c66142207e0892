// Raw request bytes through the server's own connection code, the front and both handlers.
//
// The connection (connection.hpp) is generic over its stream, so this target runs one real
// connection per input over a Unix socket pair: the bytes go in, the sending side is shut, and
// everything the server answers is read back. That is the parser, the size
// limits, pipelining, keep-alive, bodies, draining and the server's own error answers exactly
// as the program runs them, with none of the cost of TCP: no handshake and no ports left in
// TIME_WAIT, so millions of inputs run in one process. Only the time limits are out of reach
// here; the hostile-client tests cover those.
#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>

#include "board.hpp"
#include "check.hpp"
#include "connection.hpp"
#include "limits.hpp"
#include "pages.hpp"
#include "room.hpp"
#include "text.hpp"
#include "words.hpp"

using namespace tavelo;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using UnixSocket = asio::local::stream_protocol::socket;

namespace {

const std::string fixedHost = "127.0.0.1:8080";
const std::string fixedHostPrefix = "/host/HHHHHHHHHHHHHHHHHHHHHHHH/";
const std::string fixedRoomPrefix = "/room/RRRRRRRRRRRRRRRRRRRRRRRR/";
const std::vector<std::string> fixedInvites = {"http://192.168.77.1:8080" + fixedRoomPrefix,
                                               "http://10.0.0.5:8080" + fixedRoomPrefix};

std::int64_t seqOf(const MessageBoard& board) {
    std::int64_t seq = 0;
    board.view([&](std::int64_t s, const MessageWindow&) { seq = s; });
    return seq;
}

// The room as the program assembles it, with a clock that moves 150 ms per reading so that
// posts are both taken and refused, and an end request that only counts. What each answer may
// do is checked around the whole room, as a client sees it.
struct Fixture {
    std::chrono::steady_clock::time_point now{};
    MessageBoard board{[this] { return now += 150ms; }};
    // Blocked as each input begins, so that every message the pace takes meets the matcher.
    const WordList blocked = [] {
        WordList w;
        if (!WordList::parse("bad\n笨蛋\nｘｙ", w)) std::abort();
        return w;
    }();
    // What the board blocks as far as this input can tell: nothing known once it saved words.
    WordList words;
    void begin() {
        words = blocked;
        board.setWords(blocked);
    }
    int quits = 0;
    Handler room = makeRoom({fixedHost, fixedHostPrefix, fixedRoomPrefix, fixedInvites, nullptr},
                            board, [this] { ++quits; });
    Handler handler = [this](Response& res, Request& req) -> asio::awaitable<void> {
        int quitsBefore = quits;
        auto seqBefore = seqOf(board);
        co_await room(res, req);
        bool quit = quits != quitsBefore;
        // The room ends only on a same-origin POST to the console, answered 204.
        if (quit)
            check(res.status == 204 && req.method == "POST" &&
                      req.headers.get("Origin") == "http://" + fixedHost && isLoopback(req.peer),
                  "room ended without a same-origin POST from this PC");
        // The host's actions, like the end, only by a same-origin POST from this PC; they may
        // let through at most the waiting list at once.
        bool hosts = res.status == 204 && !quit && req.path.starts_with(fixedHostPrefix);
        auto grown = seqOf(board) - seqBefore;
        if (hosts) {
            check(req.method == "POST" && req.headers.get("Origin") == "http://" + fixedHost &&
                      req.host == fixedHost && isLoopback(req.peer),
                  "host's action without a same-origin POST from this PC");
            check(grown >= 0 && grown <= static_cast<std::int64_t>(maxHeld),
                  "a host's action changed the board beyond what it lets through");
        }
        // Otherwise the board changes only when a message is taken (a 204 that ended
        // nothing), by one at most (a filtered, muted or held one leaves it as it is), and
        // only for a POST.
        bool taken = res.status == 204 && !quit && !hosts;
        if (!hosts) check(grown == 0 || (taken && grown == 1), "board changed on a refusal");
        if (hosts && req.path == fixedHostPrefix + "words") words = WordList();  // unknown now
        // A message that went on the stage holds no blocked word and nothing that reverses it.
        if (taken && grown == 1)
            board.view([&](std::int64_t, const MessageWindow& texts) {
                const auto& t = texts[texts.size() - 1];
                check(!words.matches(t), "a blocked word went on the stage");
                check(withoutBidiControls(t) == t, "a bidirectional control went on the stage");
            });
        if (taken) check(req.method == "POST", "message taken without POST");
        // Every other success is the console's or the audience page, and the console's only
        // under its own host and to this PC.
        bool page = res.status == 200 && res.content() == audiencePage();
        if (res.status / 100 == 2 && !taken && !page)
            check(req.host == fixedHost && isLoopback(req.peer),
                  "console answered another host or peer");
        // No page may frame the console's successes; the audience's carry no such rule.
        const bool framingDenied =
            res.headers.get("X-Frame-Options") == "DENY" &&
            res.headers.get("Content-Security-Policy") == "frame-ancestors 'none'";
        if (res.status / 100 == 2)
            check(framingDenied == !(taken || page), "framing rule on the wrong answer");
    };
};

bool printableAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// What the server wrote: only statuses it has reason to send, and redirects that stay on
// this server.
void checkAnswers(std::string_view out) {
    static const int allowed[] = {100, 200, 204, 307, 400, 403, 404, 408, 409, 413, 429, 431, 505};
    for (std::size_t at = 0; (at = out.find("HTTP/1.", at)) != std::string_view::npos; at += 7) {
        if (at != 0 && out[at - 1] != '\n') continue;
        if (out.size() < at + 12) break;
        int status = std::atoi(std::string(out.substr(at + 9, 3)).c_str());
        check(std::find(std::begin(allowed), std::end(allowed), status) != std::end(allowed),
              "unexpected status");
    }
    constexpr std::string_view location = "\r\nLocation: ";
    for (std::size_t at = 0; (at = out.find(location, at)) != std::string_view::npos; ++at) {
        auto start = at + location.size();
        auto value = out.substr(start, out.find("\r\n", start) - start);
        check(!value.empty() && value[0] == '/', "redirect not to a path");
        check(value.substr(0, 2) != "//", "redirect to another host");
        check(printableAscii(value) && value.find('\\') == std::string_view::npos,
              "redirect target not escaped");
    }
}

// Every text the board keeps is a message as the room defines one.
void checkBoard(const MessageBoard& board) {
    board.view([](std::int64_t seq, const MessageWindow& texts) {
        check(static_cast<std::int64_t>(texts.size()) == std::min<std::int64_t>(seq, windowSize),
              "window size");
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const auto& t = texts[i];
            check(!t.empty() && validUtf8(t) && trimSpace(t) == t && countRunes(t) <= maxRunes,
                  "stored text is no message");
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fx;
    fx.begin();
    static asio::io_context io;
    io.restart();
    UnixSocket server(io), client(io);
    boost::system::error_code ec;
    asio::local::connect_pair(server, client, ec);
    if (ec) std::abort();
    std::string input(reinterpret_cast<const char*>(data), size), output;

    // The connection owns itself once it runs; until then this does.
    // A third of the inputs come from a phone on the network, the rest from this PC, so that
    // both sides of the console's peer check are reached.
    const std::uint32_t peer = size % 3 == 2 ? 0xC0A84D02 : 0x7F000001;
    static Admission admission;
    static Serving serving(fx.handler, admission);
    auto conn = std::make_shared<Connection<UnixSocket>>(std::move(server), peer, serving);
    conn->admit();
    asio::co_spawn(io, conn->run(), asio::detached);
    // Writer and reader run side by side, so large answers never wait on the input.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer(input), useTuple);
            shutdownSend(client);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::array<char, 65536> chunk;
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), useTuple);
                if (ec) break;
                output.append(chunk.data(), n);
            }
        },
        asio::detached);
    io.run();

    checkAnswers(output);
    checkBoard(fx.board);
    conn.reset();
    check(admission.open() == 0, "a connection that has ended is still counted");
    return 0;
}
