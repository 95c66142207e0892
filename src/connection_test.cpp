#include "connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

using namespace tavelo;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tests' handler: it answers with the path, for "/read" with the body it read through a
// 64-byte limit or why it could not, and for "/throw" with an exception.
asio::awaitable<void> answerWithPath(Response& res, Request& req) {
    if (req.path == "/throw") throw std::runtime_error("the handler failed");
    if (req.path == "/read") {
        BodyRead body = co_await req.readBody(64);
        switch (body.outcome) {
            case BodyRead::Outcome::ok: res.body = "read " + body.bytes; break;
            case BodyRead::Outcome::tooLarge: res.status = 413; break;
            case BodyRead::Outcome::timedOut: res.status = 408; break;
            case BodyRead::Outcome::cutOff: res.status = 400; break;
        }
        co_return;
    }
    res.body = req.path;
}

// One connection served over loopback TCP with limits of milliseconds, and a client driven by a
// script on the same I/O context, so each case runs in a fraction of a second.
struct OneConnection : testing::Test {
    static constexpr ConnectionLimits limits{
        .read = 150ms, .write = 150ms, .idle = 100ms, .linger = 300ms};
    // Before the I/O context, which ends the connections it still holds when it goes. Made
    // from a temporary handler, which it must keep a copy of.
    Admission admission;
    Serving serving{answerWithPath, admission, limits};
    asio::io_context io;
    tcp::socket client{io};
    std::string got;                                // every byte the server wrote
    bool closed = false;                            // the server closed its side cleanly
    bool reset = false;                             // the connection broke
    std::weak_ptr<Connection<tcp::socket>> server;  // expires once the connection has ended

    OneConnection() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        auto conn =
            std::make_shared<Connection<tcp::socket>>(acceptor.accept(), 0x7F000001, serving);
        server = conn;
        conn->admit();
        asio::co_spawn(
            io, [conn] { return conn->run(); }, asio::detached);
    }

    // Writes bytes; the error, if any.
    asio::awaitable<boost::system::error_code> send(std::string bytes) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), useTuple);
        co_return ec;
    }
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer t(io, d);
        co_await t.async_wait(useTuple);
    }
    // Reads until the server has written at least n bytes in all, or closes.
    asio::awaitable<void> readUntil(std::size_t n) {
        while (got.size() < n && !closed && !reset) {
            std::array<char, 4096> chunk;
            auto [ec, k] = co_await client.async_read_some(asio::buffer(chunk), useTuple);
            got.append(chunk.data(), k);
            if (ec == asio::error::eof)
                closed = true;
            else if (ec)
                reset = true;
        }
    }
    asio::awaitable<void> readToEnd() { co_await readUntil(std::string::npos); }

    // Runs script to its end, or for two seconds at most.
    template <class Script>
    void run(Script script) {
        asio::co_spawn(io, script(), asio::detached);
        io.run_for(2s);
    }

    std::size_t answers() const {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path +
           " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

TEST_F(OneConnection, ClosesAfterTheIdleLimit) {
    Clock::time_point answered, ended;
    run([&]() -> asio::awaitable<void> {
        co_await send(get("/one"));
        co_await readUntil(1);
        answered = Clock::now();
        co_await readToEnd();
        ended = Clock::now();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(answers(), 1u);
    EXPECT_TRUE(got.ends_with("/one"));
    EXPECT_GE(ended - answered, limits.idle - 10ms);  // the timer may ring at its deadline
}

TEST_F(OneConnection, TrickledHeaderIsCutAtTheReadLimit) {
    Clock::time_point start = Clock::now(), ended;
    // One byte every 20 ms: each arrives well within any idle gap, but the header as a whole
    // never completes within the read limit. The connection's own end is watched, not the
    // client's socket, whose view of a close with bytes unread differs between systems.
    run([&]() -> asio::awaitable<void> {
        co_await send("GET /slow HTTP/1.1\r\n");
        for (int i = 0; i < 40 && !server.expired(); ++i) {
            co_await send("X");
            co_await pause(20ms);
        }
        ended = Clock::now();
    });
    EXPECT_TRUE(server.expired());
    boost::system::error_code ec;
    EXPECT_EQ(client.available(ec), 0u);  // no answer to a header that never arrived
    EXPECT_GE(ended - start, limits.read - 10ms);
    EXPECT_LT(ended - start, 600ms);  // cut, not left to trickle for the script's whole length
}

TEST_F(OneConnection, PipelinedRequestsAreAnsweredInOrder) {
    run([&]() -> asio::awaitable<void> {
        co_await send(get("/first") + get("/second") + get("/third", "Connection: close\r\n"));
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(answers(), 3u);
    auto first = got.find("/first"), second = got.find("/second"), third = got.find("/third");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(third, std::string::npos);
}

TEST_F(OneConnection, UnreadBodyIsDrainedWhenSmallElseCloses) {
    // A small body the handler never read is dropped, and the request after it is served.
    run([&]() -> asio::awaitable<void> {
        co_await send(post("/ignored", std::string(1000, 'b')) + get("/after"));
        co_await readUntil(1);
        while (got.find("/after") == std::string::npos && !closed)
            co_await readUntil(got.size() + 1);
    });
    EXPECT_EQ(answers(), 2u);
    EXPECT_NE(got.find("/after"), std::string::npos);
    EXPECT_FALSE(closed);
}

TEST_F(OneConnection, UnreadBodyOverTheDrainLimitCloses) {
    run([&]() -> asio::awaitable<void> {
        co_await send("POST /ignored HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                      std::to_string(drainLimit + 1) + "\r\n\r\n" + std::string(1000, 'b'));
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(answers(), 1u);
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST_F(OneConnection, ContinueOnlyForABodyWithinTheLimit) {
    run([&]() -> asio::awaitable<void> {
        co_await send(
            "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
        co_await readUntil(25);  // "HTTP/1.1 100 Continue\r\n\r\n"
        EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << got;
        co_await send("hello");
        while (got.find("read hello") == std::string::npos && !closed)
            co_await readUntil(got.size() + 1);
        // Over the limit: the refusal at once, no 100, and the connection closes.
        got.clear();
        co_await send(
            "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 65\r\nExpect: 100-continue\r\n\r\n");
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
}

// A body still arriving at the read limit is reported to the handler as timed out, not as too
// large, and the handler's answer still goes out, though the write limit (counted from the end
// of the headers) has run out with the read limit; the connection then closes.
TEST_F(OneConnection, ABodyStillArrivingAtTheReadLimitTimesOut) {
    run([&]() -> asio::awaitable<void> {
        co_await send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST_F(OneConnection, LingersAfterTheLastAnswer) {
    // A client still sending after the last answer (the rest of a body, say): the connection
    // reads on for the linger limit before it closes, so its close does not reset the
    // connection while the answer may still be on its way. The client's writes keep being
    // taken until then.
    Clock::time_point answered, refused;
    auto junk = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 80; ++i) {
            if (co_await send(std::string(1024, 'j'))) {
                refused = Clock::now();
                break;
            }
            co_await pause(10ms);
        }
    };
    run([&]() -> asio::awaitable<void> {
        co_await send(get("/last", "Connection: close\r\n"));
        asio::co_spawn(io, junk(), asio::detached);
        co_await readToEnd();
        answered = Clock::now();
        co_await pause(limits.linger + 200ms);
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.ends_with("/last"));
    EXPECT_GE(refused - answered, limits.linger - 20ms);
}

// A handler that fails gets the server's own 500, and the connection closes after it.
TEST_F(OneConnection, AHandlerThatThrowsGets500) {
    run([&]() -> asio::awaitable<void> {
        co_await send(get("/throw"));
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, ownAnswer(500));
    EXPECT_TRUE(server.expired());
}

// A failure outside the handler (here in the hook told of a large buffer given back) ends the
// connection as a normal end does: its descriptor closes and nothing holds it.
TEST_F(OneConnection, AFailureOutsideTheHandlerStillEndsTheConnection) {
    serving.gaveBack = [] { throw std::bad_alloc(); };
    run([&]() -> asio::awaitable<void> {
        co_await send(get("/large", "X-Pad: " + std::string(2 * keptReadBuffer, 'x') + "\r\n"));
        co_await readToEnd();
    });
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.ends_with("/large"));
    EXPECT_TRUE(server.expired()) << "the watchdog still holds the connection";
}

// Connections let go for room: the one waiting for its next request first, though it came
// first; then, of two requests still arriving, the one begun first, a body cut off in the
// middle; the request begun last is still answered. Each connection counts until it has ended.
TEST(LetGo, WaitingFirstThenTheRequestBegunLongestAgo) {
    Admission admission;
    Serving serving{answerWithPath, admission, {.read = 5s, .write = 5s, .idle = 5s}};
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> clients;
    std::vector<std::weak_ptr<Connection<tcp::socket>>> servers;
    auto open = [&](const std::string& bytes) {
        auto& c = clients.emplace_back(io);
        c.connect(acceptor.local_endpoint());
        asio::write(c, asio::buffer(bytes));
        auto conn =
            std::make_shared<Connection<tcp::socket>>(acceptor.accept(), 0x7F000001, serving);
        servers.push_back(conn);
        conn->admit();
        asio::co_spawn(
            io, [conn] { return conn->run(); }, asio::detached);
        io.restart();
        io.run_for(50ms);  // read, answered where it can be
    };
    auto received = [](tcp::socket& c) {
        std::string got;
        boost::system::error_code ec;
        std::array<char, 4096> chunk;
        while (c.available(ec) > 0) got.append(chunk.data(), c.read_some(asio::buffer(chunk), ec));
        return got;
    };
    auto ended = [&](std::size_t i) { return servers[i].expired(); };

    const std::string slow = post("/read", "hello");
    open(get("/kept"));                     // 0: answered, kept alive
    open(slow.substr(0, slow.size() - 3));  // 1: its body arriving
    open("GET /late HTTP/1.1\r\n");         // 2: its header arriving
    EXPECT_TRUE(received(clients[0]).ends_with("/kept"));
    EXPECT_EQ(admission.open(), 3u);

    EXPECT_EQ(admission.letGoUntilLeaving(1, Clock::now()), 1u);
    io.run_for(50ms);
    EXPECT_TRUE(ended(0));
    EXPECT_FALSE(ended(1));
    EXPECT_EQ(admission.letGoUntilLeaving(1, Clock::now()), 1u);
    io.run_for(50ms);
    EXPECT_TRUE(ended(1));
    EXPECT_EQ(received(clients[1]), "") << "a cut-off body got an answer";
    EXPECT_FALSE(ended(2));
    EXPECT_EQ(admission.open(), 1u);

    asio::write(clients[2], asio::buffer(std::string("Host: a\r\n\r\n")));
    io.run_for(50ms);
    EXPECT_TRUE(received(clients[2]).ends_with("/late"));
}

}  // namespace
