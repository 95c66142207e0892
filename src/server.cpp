#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "platform.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each I/O thread runs an I/O context of its own, and a connection lives on one of them for
// its whole life: its socket, timer and coroutines need no strand, and no context's queue is
// shared between threads. io also holds the acceptor and is the first thread's context.
struct Server {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::vector<std::unique_ptr<asio::io_context>> others;  // the other threads' contexts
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

asio::awaitable<std::string> acceptLoop(Server& s, const Handler& handler) {
    auto pause = 5ms;
    asio::steady_timer wait(s.io);
    std::size_t next = 0;  // connections go to the contexts in turn
    for (;;) {
        auto& io = next == 0 ? s.io : *s.others[next - 1];
        next = (next + 1) % (s.others.size() + 1);
        auto [ec, socket] = co_await s.acceptor.async_accept(io, useTuple);
        if (ec) {
            if (!isTemporaryAcceptError(ec)) co_return "http: Accept error: " + ec.message();
            logLine("http: Accept error: " + ec.message() + "; retrying in " +
                    std::to_string(pause.count()) + "ms");
            wait.expires_after(pause);
            co_await wait.async_wait(useTuple);
            pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
            continue;
        }
        pause = 5ms;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection<tcp::socket>>(std::move(socket), handler);
        // The lambda holds the connection until run() has taken its own reference, whatever
        // the executor does with the coroutine before it starts.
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
    std::string failure;
    asio::co_spawn(s.io, acceptLoop(s, handler), [&](std::exception_ptr e, std::string result) {
        failure = result;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = std::string("http: ") + ex.what();
            }
        }
        s.io.stop();
    });
    std::vector<std::thread> pool;
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> busy;  // the other contexts run while they have no connection
    for (int i = 1; i < threads; ++i) {
        auto& io = *s.others.emplace_back(std::make_unique<asio::io_context>(1));
        busy.push_back(asio::make_work_guard(io));
        pool.emplace_back([&io] { io.run(); });
    }
    s.io.run();
    // Serving has failed for good; the caller ends the process, so the other threads are left
    // to die with it rather than joined while they may be inside a handler.
    for (auto& t : pool) t.detach();
    return failure.empty() ? "http: serving ended" : failure;
}
