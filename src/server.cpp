#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <thread>

#include "platform.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each I/O thread runs an I/O context of its own, and a connection lives on one of them for
// its whole life: its socket, timer and coroutines need no strand, and no context's queue is
// shared between threads. io also holds the acceptor and is the first thread's context.
struct Listener {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::vector<std::unique_ptr<asio::io_context>> others;  // the other threads' contexts
};

void ListenerClose::operator()(Listener* l) const { delete l; }

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// A body left unread by its handler is read and dropped up to this size, so that the
// connection can go on; a larger one closes the connection instead.
constexpr std::size_t drainLimit = 256 * 1024;

// Bytes asked for by the read that begins a request: Beast's own first read size, so an idle
// connection holds no more buffer than before.
constexpr std::size_t firstRead = 512;

// The most bytes a connection buffers ahead of the parser: a whole header block at Beast's
// backstop limit. A line the parser cannot finish (an endless chunk size, extension or
// trailer) then fails the read instead of growing the buffer for as long as the peer sends.
constexpr std::size_t readBufferLimit = headerLimit + 4096;

// A request body that counts its bytes after any chunked coding has been removed and fails
// as soon as one more byte would pass the limit the handler asked for.
struct LimitedBody {
    struct value_type {
        std::string data;
        std::size_t limit = std::numeric_limits<std::size_t>::max();
        std::size_t seen = 0;
        bool discard = false;  // drained, not kept
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            std::size_t n = asio::buffer_size(buffers);
            if (n > body_.limit - body_.seen) {
                ec = http::error::body_limit;
                return 0;
            }
            body_.seen += n;
            if (!body_.discard) {
                auto old = body_.data.size();
                body_.data.resize(old + n);
                asio::buffer_copy(asio::buffer(body_.data.data() + old, n), buffers);
            }
            ec = {};
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = http::request_parser<LimitedBody>;

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    namespace e = asio::error;
    return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
           ec == e::connection_aborted || ec == e::connection_reset || ec == e::try_again ||
           ec == e::interrupted || ec == e::would_block ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::protocol_error;
}

bool tchar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether the first line of data is a well-formed request line whose version is not one this
// server speaks (so the answer is 505 rather than 400).
bool otherVersionLine(std::string_view data) {
    auto eol = data.find('\n');
    if (eol == std::string_view::npos) return false;
    auto line = data.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return false;
    for (char c : line.substr(0, sp1))
        if (!tchar(c)) return false;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    auto version = line.substr(sp2 + 1);
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && std::isdigit(version[5]) &&
           version[6] == '.' && std::isdigit(version[7]) && version != "HTTP/1.0" &&
           version != "HTTP/1.1";
}

// Host header values made only of the characters a host and port can hold.
bool validHost(std::string_view h) {
    for (unsigned char c : h) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!$%&'()*+,-.:;=[]_~").find(char(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const char* reasonOf(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return text.empty() ? "Unknown" : text.data();
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const Handler& handler)
        : sock_(std::move(socket)), timer_(sock_.get_executor()), handler_(handler) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        beast::error_code ignored;
        sock_.set_option(tcp::no_delay(true), ignored);
        deadline_ = Clock::now() + readLimit;
        asio::co_spawn(sock_.get_executor(), watchdog(self), [](std::exception_ptr) {});
        for (;;) {
            // Until a request begins, no parser is made. The first bytes are read straight
            // into the buffer: a read needs no re-arming of the descriptor, where waiting for
            // readiness costs an epoll_ctl call per request.
            if (buf_.size() == 0) {
                auto [ec, n] = co_await sock_.async_read_some(buf_.prepare(firstRead), useTuple);
                if (ec || expired_) break;
                buf_.commit(n);
                if (served_ > 0) arm(Clock::now() + readLimit);
            }
            if (!co_await serveOne()) break;
            ++served_;
            // The next request must begin within the idle limit; its read limit then counts
            // from its first bytes. Pipelined bytes already here begin it at once.
            arm(Clock::now() + (buf_.size() ? readLimit : idleLimit));
        }
        closed_ = true;
        timer_.cancel();
        sock_.close(ignored);
    }

private:
    // Sets the connection's one deadline. The watchdog waits for it; moving it later costs no
    // timer work, since the watchdog, woken at the old time, just sleeps on.
    void arm(Clock::time_point deadline) {
        bool wake = expired_ || deadline < deadline_;
        expired_ = false;
        deadline_ = deadline;
        if (wake) timer_.cancel();
    }

    // When the deadline passes, cancels pending socket work and sets expired_, so that the
    // operation in progress fails and no later one starts.
    asio::awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
        while (!closed_) {
            timer_.expires_at(expired_ ? Clock::time_point::max() : deadline_);
            co_await timer_.async_wait(useTuple);
            if (closed_) break;
            if (!expired_ && Clock::now() >= deadline_) {
                expired_ = true;
                beast::error_code ignored;
                sock_.cancel(ignored);
            }
        }
    }

    // What one request's body reader needs; kept in one place so the reader captures a
    // single pointer.
    struct BodyState {
        Parser& parser;
        bool expectContinue = false;
        bool continueSent = false;
        bool asked = false;
        bool failed = false;
    };

    asio::awaitable<BodyRead> readBody(BodyState& st, std::size_t limit) {
        BodyRead result;
        if (st.asked) co_return result;  // the body can be read once
        st.asked = true;
        if (st.parser.is_done()) {
            result.ok = true;
            co_return result;
        }
        if (st.expectContinue && !st.continueSent) {
            st.continueSent = true;
            static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(cont), useTuple);
            if (ec || expired_) {
                st.failed = true;
                co_return result;
            }
        }
        st.parser.get().body().limit = limit;
        if (!expired_) {
            auto [ec, n] = co_await http::async_read(sock_, buf_, st.parser, useTuple);
            if (!ec && !expired_) {
                result.ok = true;
                result.bytes = std::move(st.parser.get().body().data);
                co_return result;
            }
            result.tooLarge = ec == http::error::body_limit;
        }
        st.failed = true;
        co_return result;
    }

    // Reads, handles and answers one request. Returns whether the connection goes on.
    asio::awaitable<bool> serveOne() {
        const auto readDeadline = deadline_;
        Parser parser;
        // Beast's own limit is a backstop only: how it counts depends on how the bytes arrive,
        // so the exact count is checked below.
        parser.header_limit(static_cast<std::uint32_t>(headerLimit + 4096));
        parser.body_limit(boost::none);
        auto [ec, headerBytes] = co_await http::async_read_header(sock_, buf_, parser, useTuple);
        if (expired_) co_return false;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
            (!ec && headerBytes > headerLimit)) {
            co_await ownAnswer(431);
            co_return false;
        }
        if (ec == http::error::bad_version) {
            std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
            co_await ownAnswer(otherVersionLine(data) ? 505 : 400);
            co_return false;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == asio::error::broken_pipe || ec == http::error::partial_message)
            co_return false;
        if (ec) {
            co_await ownAnswer(400);
            co_return false;
        }
        auto headersRead = Clock::now();
        auto& msg = parser.get();

        Request req;
        if (!fillRequest(msg, req)) {
            co_await ownAnswer(400);
            co_return false;
        }
        BodyState body{parser};
        body.expectContinue =
            msg.version() == 11 && equalsNoCase(req.headers.get("Expect"), "100-continue");
        req.readBody = [this, st = &body](std::size_t limit) { return readBody(*st, limit); };

        Response res;
        try {
            co_await handler_(res, req);
        } catch (const std::exception&) {
            co_return false;
        }

        bool keepAlive = msg.keep_alive() && !res.closeConnection && !body.failed;
        bool drainAfter = false;
        if (keepAlive && !parser.is_done()) {
            // The handler left the body unread. It is dropped if small, else the connection
            // closes; a client still waiting for 100 Continue never sends it.
            auto length = parser.content_length();
            if ((body.expectContinue && !body.continueSent) || !length || *length > drainLimit)
                keepAlive = false;
            else
                drainAfter = true;
        }

        if (!co_await writeAnswer(res, req.method == "HEAD", msg.version(), keepAlive,
                                  headersRead + writeLimit))
            co_return false;
        if (drainAfter) {
            arm(readDeadline);
            parser.get().body().discard = true;
            parser.get().body().limit = drainLimit;
            auto [dec, dn] = co_await http::async_read(sock_, buf_, parser, useTuple);
            if (dec || expired_) co_return false;
        }
        if (!keepAlive) {
            co_await lingeringClose();
            co_return false;
        }
        co_return true;
    }

    template <class Message>
    bool fillRequest(const Message& msg, Request& req) {
        req.method = std::string(msg.method_string());
        std::string_view target(msg.target().data(), msg.target().size());
        std::string_view host;
        bool absolute = false;
        auto hasScheme = [&](std::string_view s) {
            return target.size() >= s.size() && equalsNoCase(target.substr(0, s.size()), s);
        };
        if (hasScheme("http://") || hasScheme("https://")) {
            // Absolute form: its authority names the host, whatever the Host header says.
            auto rest = target.substr(target.find("//") + 2);
            auto end = rest.find_first_of("/?");
            host = rest.substr(0, end);
            target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            absolute = true;
        } else if (target.empty() || target[0] != '/') {
            return false;
        }
        auto q = target.find('?');
        req.rawPath = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
        if (!percentDecode(req.rawPath, req.path)) return false;

        std::size_t hosts = 0;
        for (auto& field : msg) {
            std::string_view name(field.name_string().data(), field.name_string().size());
            std::string_view value(field.value().data(), field.value().size());
            req.headers.add(name, value);
            if (field.name() == http::field::host) {
                ++hosts;
                if (!absolute) host = value;
            }
        }
        if (hosts > 1 || (hosts == 0 && msg.version() == 11) || !validHost(host)) return false;
        req.host = std::string(host);
        return true;
    }

    // Writes res, head and body in one gather write, within the deadline; HEAD answers carry
    // the head only.
    asio::awaitable<bool> writeAnswer(Response& res, bool head, unsigned version, bool keepAlive,
                                      Clock::time_point deadline) {
        if (Clock::now() >= deadline) co_return false;
        arm(deadline);
        int s = res.status;
        bool bodyless = (s >= 100 && s < 200) || s == 204 || s == 304;
        std::string_view body = res.content();
        auto& out = out_;
        out.clear();
        out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(s);
        out += ' ';
        out += reasonOf(s);
        out += "\r\n";
        for (auto& [name, value] : res.headers.fields()) {
            // Framing is the server's own business.
            if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Connection") ||
                equalsNoCase(name, "Transfer-Encoding") ||
                (bodyless && equalsNoCase(name, "Content-Type")))
                continue;
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        if (!bodyless) {
            if (!body.empty() && !res.headers.has("Content-Type") &&
                !res.headers.has("Content-Encoding")) {
                out += "Content-Type: ";
                out += sniffContentType(body);
                out += "\r\n";
            }
            out += "Content-Length: ";
            out += std::to_string(body.size());
            out += "\r\n";
        }
        if (!keepAlive && version == 11) out += "Connection: close\r\n";
        if (keepAlive && version == 10) out += "Connection: keep-alive\r\n";
        out += "\r\n";
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out), asio::buffer(bodyless || head ? std::string_view() : body)};
        auto [ec, n] = co_await asio::async_write(sock_, buffers, useTuple);
        co_return !ec && !expired_;
    }

    // The server's own answer to a request it could not take; the connection then closes.
    asio::awaitable<void> ownAnswer(int status) {
        std::string text = std::to_string(status) + " " + reasonOf(status);
        std::string raw = "HTTP/1.1 " + text +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + text;
        arm(Clock::now() + writeLimit);
        auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(raw), useTuple);
        if (!ec && !expired_) co_await lingeringClose();
    }

    // Shuts down the sending side and reads briefly, so that bytes the client still sends do
    // not reset the connection before it has read the answer.
    asio::awaitable<void> lingeringClose() {
        beast::error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(Clock::now() + 500ms);
        std::array<char, 4096> sink;
        for (std::size_t total = 0; total < drainLimit;) {
            auto [ec, n] = co_await sock_.async_read_some(asio::buffer(sink), useTuple);
            if (ec || expired_) break;
            total += n;
        }
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    const Handler& handler_;
    beast::flat_buffer buf_{readBufferLimit};
    std::string out_;  // the head of the answer being written, reused
    Clock::time_point deadline_{};
    std::uint64_t served_ = 0;
    bool expired_ = false;
    bool closed_ = false;
};

asio::awaitable<std::string> acceptLoop(Listener& l, const Handler& handler) {
    auto pause = 5ms;
    asio::steady_timer wait(l.io);
    std::size_t next = 0;  // connections go to the contexts in turn
    for (;;) {
        auto& io = next == 0 ? l.io : *l.others[next - 1];
        next = (next + 1) % (l.others.size() + 1);
        auto [ec, socket] = co_await l.acceptor.async_accept(io, useTuple);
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
        auto conn = std::make_shared<Connection>(std::move(socket), handler);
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

ListenerPtr openListener(std::string& err) {
    ListenerPtr l(new Listener);
    beast::error_code ec;
    tcp::endpoint any(asio::ip::address_v4::any(), 0);
    l->acceptor.open(any.protocol(), ec);
    if (!ec) l->acceptor.bind(any, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        err = "listen tcp4 0.0.0.0:0: " + ec.message();
        return nullptr;
    }
    return l;
}

std::uint16_t listenerPort(const Listener& l) {
    beast::error_code ec;
    return l.acceptor.local_endpoint(ec).port();
}

std::string serve(Listener& l, Handler handler, int threads) {
    std::string failure;
    asio::co_spawn(l.io, acceptLoop(l, handler), [&](std::exception_ptr e, std::string result) {
        failure = result;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure = std::string("http: ") + ex.what();
            }
        }
        l.io.stop();
    });
    std::vector<std::thread> pool;
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> busy;  // the other contexts run while they have no connection
    for (int i = 1; i < threads; ++i) {
        auto& io = *l.others.emplace_back(std::make_unique<asio::io_context>(1));
        busy.push_back(asio::make_work_guard(io));
        pool.emplace_back([&io] { io.run(); });
    }
    l.io.run();
    // Serving has failed for good; the caller ends the process, so the other threads are left
    // to die with it rather than joined while they may be inside a handler.
    for (auto& t : pool) t.detach();
    return failure.empty() ? "http: serving ended" : failure;
}
