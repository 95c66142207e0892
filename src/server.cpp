#include "server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "admission.hpp"
#include "connection.hpp"
#include "platform.hpp"

namespace tavelo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each I/O thread runs an I/O context of its own, and a connection lives on one of them for
// its whole life: its socket, timer and coroutines need no strand, and no context's queue is
// shared between threads. io also holds the acceptor and is the first thread's context.
//
// Members are destroyed in the reverse of their order here, so what is referred to comes
// first: the admission and the servings, which connections refer to, outlive the I/O contexts,
// whose pending work still holds connections when they go; the acceptor and the timer, which
// live in io, go before it.
struct Server {
    // Every connection, counted by address; made by serve() once the descriptor limit is known.
    std::unique_ptr<Admission> admission;
    // What each context's connections are served with (io's first), each used on its own
    // context's thread only.
    std::vector<std::unique_ptr<Serving>> serving;
    // Read buffers given back after large headers leave free blocks among the small ones that
    // every connection keeps; the allocator hands them to the system only when asked. A
    // connection that gave one back asks for that (releaseSoon), done at most once every
    // releaseGap.
    std::atomic<bool> releaseDue{false};
    std::atomic<std::int64_t> lastRelease{0};  // steady clock, nanoseconds
    asio::io_context io{1};
    std::vector<std::unique_ptr<asio::io_context>> others;  // the other threads' contexts
    tcp::acceptor acceptor{io};
    asio::steady_timer release{io};
};

void ServerClose::operator()(Server* s) const { delete s; }

namespace {

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == e::connection_aborted || ec == e::connection_reset || ec == e::try_again ||
           ec == e::interrupted || ec == e::would_block ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

// A failed accept that letting connections go can mend.
bool outOfRoom(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

// Connections let go at once when an accept fails for want of room: room for a few accepts
// before the next failure, without giving up more than that.
constexpr std::size_t roomForAccepts = 8;

// The least time between two hand-backs of freed memory to the system: each walks the heap.
constexpr std::chrono::milliseconds releaseGap{10};

// An I/O context whose thread runs, and what its connections are served with.
struct Lane {
    asio::io_context& io;
    Serving& serving;
};

// Accepts connections and hands them to lanes in turn; lanes is made once every context's
// thread runs, so the loop never sees a context that is not there yet.
asio::awaitable<std::string> acceptLoop(Server& s, std::vector<Lane> lanes) {
    AcceptFailures failures;
    asio::steady_timer wait(s.io);
    std::size_t next = 0;
    for (;;) {
        auto& [io, serving] = lanes[next];
        next = (next + 1) % lanes.size();
        tcp::endpoint from;
        auto [ec, socket] = co_await s.acceptor.async_accept(io, from, useTuple);
        if (ec) {
            if (!isTemporaryAcceptError(ec)) co_return "http: Accept error: " + ec.message();
            // Out of descriptors: connections let go make room, and accepting goes on while
            // there are any to let go.
            const auto now = std::chrono::steady_clock::now();
            const bool roomComing =
                outOfRoom(ec) && s.admission->letGoUntilLeaving(roomForAccepts, now) > 0;
            auto then = failures.failed(now, roomComing);
            if (then.log)
                logLine("http: Accept error: " + ec.message() + "; retrying in " +
                        std::to_string(then.pause.count()) + "ms");
            wait.expires_after(then.pause);
            co_await wait.async_wait(useTuple);
            continue;
        }
        failures.accepted();
        const std::uint32_t peer = from.address().is_v4() ? from.address().to_v4().to_uint() : 0;
        // Asio accepts it inheritable, as it opened the listener.
        keepFromChildren(socket.native_handle());
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection<tcp::socket>>(std::move(socket), peer, serving);
        // Beyond its address's share, or close to the descriptor limit, it lets another go.
        conn->admit();
        // The lambda holds the connection until run() has taken its own reference, whatever
        // the executor does with the coroutine before it starts. The connection counts itself
        // out when it is destroyed, after its descriptor is closed.
        asio::co_spawn(
            io, [conn] { return conn->run(); },
            [](std::exception_ptr) {
                // A connection's failure ends that connection only.
            });
    }
}

}  // namespace

ServerPtr openServer(std::string& err) {
    ServerPtr s(new Server);
    boost::system::error_code ec;
    tcp::endpoint any(asio::ip::address_v4::any(), 0);
    s->acceptor.open(any.protocol(), ec);
    // Asio opens sockets inheritable, and the browser is started after this: it would hold the
    // port open after the program has gone.
    if (!ec) keepFromChildren(s->acceptor.native_handle());
    if (!ec) s->acceptor.bind(any, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "listen tcp4 0.0.0.0:0: " + ec.message();
        return nullptr;
    }
    return s;
}

std::uint16_t serverPort(const Server& s) {
    boost::system::error_code ec;
    return s.acceptor.local_endpoint(ec).port();
}

std::string serve(Server& s, Handler handler, int threads) {
    auto releaseSoon = [&s] {
        // At once, so that the heap stays compact while many large headers arrive together,
        // but at most every releaseGap; the last of a burst is released once it has passed.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = s.lastRelease.load();
        if (now - last >= std::chrono::nanoseconds(releaseGap).count() &&
            s.lastRelease.compare_exchange_strong(last, now)) {
            releaseFreeMemory();
            return;
        }
        if (s.releaseDue.exchange(true)) return;
        asio::post(s.io, [&s] {
            s.release.expires_after(releaseGap);
            s.release.async_wait([&s](boost::system::error_code) {
                s.releaseDue = false;
                releaseFreeMemory();
            });
        });
    };
    threads = std::max(threads, 1);
    s.admission = std::make_unique<Admission>(descriptorLimit());
    for (int i = 0; i < threads; ++i) {
        s.serving.push_back(std::make_unique<Serving>(handler, *s.admission));
        s.serving.back()->gaveBack = releaseSoon;
    }
    std::vector<std::thread> pool;
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> busy;  // the other contexts run while they have no connection
    std::vector<Lane> lanes{{s.io, *s.serving[0]}};
    for (int i = 1; i < threads; ++i) {
        auto& io = *s.others.emplace_back(std::make_unique<asio::io_context>(1));
        busy.push_back(asio::make_work_guard(io));
        pool.emplace_back([&io] { io.run(); });
        lanes.push_back({io, *s.serving[i]});
    }
    std::string failure;
    auto ended = [&](std::exception_ptr e, std::string result) {
        failure = result;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = std::string("http: ") + ex.what();
            }
        }
        s.io.stop();
    };
    asio::co_spawn(s.io, acceptLoop(s, std::move(lanes)), ended);
    s.io.run();
    // Serving has failed for good; the caller ends the process, so the other threads are left
    // to die with it rather than joined while they may be inside a handler.
    for (auto& t : pool) t.detach();
    return failure.empty() ? "http: serving ended" : failure;
}

}  // namespace tavelo
