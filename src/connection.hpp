#pragma once
// One HTTP/1.x connection, over any stream of Asio's kind (a TCP socket in the program, a Unix
// socket pair in the request fuzz target): it reads requests, keeps the time limits, reads or
// drains bodies, writes answers and closes with lingering. It only moves bytes and keeps time;
// what the bytes mean and what the answers hold comes from wire.hpp.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>

#include "admission.hpp"
#include "front.hpp"
#include "wire.hpp"

namespace tavelo {

// The time limits of a connection; the defaults are the program's. Tests pass limits of
// milliseconds.
struct ConnectionLimits {
    // Request line, headers and body.
    std::chrono::milliseconds read = std::chrono::seconds(8);
    // Writing the answer, from the end of the headers.
    std::chrono::milliseconds write = std::chrono::seconds(8);
    // Between an answer and the next request.
    std::chrono::milliseconds idle = std::chrono::seconds(20);
    // Reading on after the last answer before closing.
    std::chrono::milliseconds linger = std::chrono::milliseconds(500);
};

// What every connection of one I/O context is served with. Used on that context's thread only,
// but for the admission, which all contexts share.
struct Serving {
    Serving(Handler h, Admission& a, ConnectionLimits l = {})
        : handler(std::move(h)), admission(a), limits(l) {}
    // Its own copy, so that a Serving made from a temporary holds nothing that dies before it.
    Handler handler;
    // Counts the server's connections and, when they run short, lets some go; each connection
    // tells it where it stands.
    Admission& admission;
    ConnectionLimits limits;
    // Called each time a connection has given back a read buffer grown for a large header;
    // may be empty.
    std::function<void()> gaveBack;
};

// Bytes asked for by the read that begins a request: Beast's own first read size, so an idle
// connection holds no more buffer than before.
constexpr std::size_t firstRead = 512;

// The read buffer a connection keeps from one request to the next. A browser's request fits;
// a buffer grown past it for one large header is given back once the answer is written, so a
// kept-alive connection does not hold it for its whole life.
constexpr std::size_t keptReadBuffer = 4096;

// Completion token of every operation of a connection: errors come back as values.
constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// What a connection asks of its stream besides reading and writing, for Asio's stream sockets
// of every protocol. Another kind of stream brings overloads of its own, found by
// argument-dependent lookup.
template <class Protocol, class Executor>
void cancelStream(boost::asio::basic_stream_socket<Protocol, Executor>& s) {
    boost::system::error_code ignored;
    s.cancel(ignored);
}
template <class Protocol, class Executor>
void shutdownSend(boost::asio::basic_stream_socket<Protocol, Executor>& s) {
    boost::system::error_code ignored;
    s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
template <class Protocol, class Executor>
void closeStream(boost::asio::basic_stream_socket<Protocol, Executor>& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

// Writes what the stream takes without waiting and returns the bytes taken; would_block when
// it takes none.
template <class Protocol, class Executor, class Buffers>
std::size_t writeNow(boost::asio::basic_stream_socket<Protocol, Executor>& s,
                     const Buffers& buffers, boost::system::error_code& ec) {
    if (!s.non_blocking()) {
        s.non_blocking(true, ec);
        if (ec) return 0;
    }
    return s.write_some(buffers, ec);
}

// Reads what has arrived without waiting and returns the bytes read; would_block when none has.
template <class Protocol, class Executor, class Buffers>
std::size_t readNow(boost::asio::basic_stream_socket<Protocol, Executor>& s, const Buffers& buffers,
                    boost::system::error_code& ec) {
    if (!s.non_blocking()) {
        s.non_blocking(true, ec);
        if (ec) return 0;
    }
    return s.read_some(buffers, ec);
}

// Serves one connection until it closes. Made with make_shared; run() keeps it alive. peer is
// the IPv4 address of the connection's other end (0 when it has none), handed to every
// request. serving must outlive the connection and be used only on the stream's executor. Once
// admitted, the connection tells serving.admission where it stands (fresh, waiting for a
// request, a request in progress) and may be let go by it.
template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>, private Tenant {
public:
    Connection(Stream stream, std::uint32_t peer, Serving& serving)
        : stream_(std::move(stream)),
          timer_(stream_.get_executor()),
          serving_(serving),
          peer_(peer) {}
    ~Connection() { serving_.admission.release(*this); }

    // Counts the connection in with serving.admission, which may let another go for it.
    void admit() { serving_.admission.admit(*this, peer_, Clock::now()); }

    boost::asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        // However run ends, returning or throwing, the watchdog stops and the descriptor
        // closes; otherwise the watchdog would hold the connection for ever.
        struct Teardown {
            Connection& c;
            ~Teardown() {
                c.closed_ = true;
                c.timer_.cancel();
                closeStream(c.stream_);
            }
        } teardown{*this};
        // The time of the connection's last step (accepted, bytes read, answer written), read
        // once for its time limit and its admission alike.
        auto at = Clock::now();
        deadline_ = at + serving_.limits.read;
        boost::asio::co_spawn(stream_.get_executor(), watchdog(self), [](std::exception_ptr) {});
        // What has arrived is read at once: until then the connection might hold a whole
        // request, and is the last to be let go; after it, it waits or its request has begun.
        boost::system::error_code ec;
        buf_.commit(readNow(stream_, buf_.prepare(firstRead), ec));
        if (ec && ec != boost::asio::error::would_block) co_return;
        for (;;) {
            // Until a request begins, no parser is made. The first bytes are read straight
            // into the buffer: a read needs no re-arming of the descriptor, where waiting for
            // readiness costs an epoll_ctl call per request.
            if (buf_.size() == 0) {
                serving_.admission.waiting(*this, at);
                auto [rec, n] = co_await stream_.async_read_some(buf_.prepare(firstRead), useTuple);
                if (stepFailed(rec)) co_return;
                buf_.commit(n);
                at = Clock::now();
                if (served_ > 0) arm(at + serving_.limits.read);
            }
            serving_.admission.requestBegun(*this, at);
            if (!co_await serveOne()) co_return;
            ++served_;
            // The next request must begin within the idle limit; its read limit then counts
            // from its first bytes. Pipelined bytes already here begin it at once.
            at = Clock::now();
            arm(at + (buf_.size() ? serving_.limits.read : serving_.limits.idle));
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Given up for a new connection. Called under the admission's lock from whichever thread
    // admitted the new one, so the close is handed to this connection's own thread, where it
    // fails the read or write in progress and so ends the connection. That thread never waits
    // between a body's full arrival and the handler's use of it, so a message that has arrived
    // whole is handled before the close can come.
    void letGo() override {
        // The reference moves into the handler: dropped here, under the admission's lock, the
        // last one would end the connection, whose end takes that lock.
        if (auto self = this->weak_from_this().lock())
            boost::asio::post(stream_.get_executor(), [self = std::move(self)] {
                self->letGo_ = true;
                closeStream(self->stream_);
            });
    }

    // Sets the connection's one deadline; a connection let go stays let go. The watchdog's
    // timer only has to ring no later than the deadline: a deadline at or after the ring costs
    // no timer work, since the watchdog, woken early, just sleeps on until the deadline. So on
    // a kept-alive connection the next request's read limit (earlier than the idle limit before
    // it, but later than the ring left from the request before) does not touch the timer.
    void arm(Clock::time_point deadline) {
        bool wake = expired_ || deadline < ringAt_;
        expired_ = false;
        deadline_ = deadline;
        if (wake) timer_.cancel();
    }

    // When the deadline passes, cancels pending stream work and sets expired_, so that the
    // operation in progress fails and no later one starts. A read whose bytes had arrived just
    // before the cancel completes anyway, and a composed read (Beast's header read) then
    // starts another that the cancel never saw; so while expired_ stays set the watchdog
    // cancels again every recancelGap, until the connection ends or is armed anew.
    boost::asio::awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
        constexpr auto recancelGap = std::chrono::milliseconds(10);
        while (!closed_) {
            ringAt_ = expired_ ? Clock::now() + recancelGap : deadline_;
            timer_.expires_at(ringAt_);
            co_await timer_.async_wait(useTuple);
            if (closed_) break;
            if (expired_ || Clock::now() >= deadline_) {
                expired_ = true;
                cancelStream(stream_);
            }
        }
    }

    // Whether the connection is to take no further step: its deadline has passed, or it was
    // let go.
    bool stopped() const { return expired_ || letGo_; }

    // Whether a step on the stream failed: an error, or the connection stopped while it ran,
    // even if its bytes got through. Either way the connection ends.
    bool stepFailed(const boost::system::error_code& ec) const { return ec || stopped(); }

    // Why a body read that failed with ec (none when it never began) did.
    BodyRead::Outcome bodyFailure(const boost::system::error_code& ec) const {
        if (ec == boost::beast::http::error::body_limit) return BodyRead::Outcome::tooLarge;
        if (expired_ && !letGo_) return BodyRead::Outcome::timedOut;
        return BodyRead::Outcome::cutOff;
    }

    // What one request's body reader needs; kept in one place so the reader captures a
    // single pointer.
    struct BodyState {
        RequestParser& parser;
        bool expectContinue = false;
        bool continueSent = false;
        bool asked = false;
        bool failed = false;
        bool timedOut = false;  // failed for the read limit
    };

    boost::asio::awaitable<BodyRead> readBody(BodyState& st, std::size_t limit) {
        BodyRead result;
        if (st.asked) co_return result;  // the body can be read once
        st.asked = true;
        if (st.parser.is_done()) {
            result.outcome = BodyRead::Outcome::ok;
            co_return result;
        }
        if (st.expectContinue && !st.continueSent) {
            // A declared length over the limit is refused before the client sends a byte of
            // it: no 100 Continue, and the connection closes with the answer.
            if (auto length = st.parser.content_length(); length && *length > limit) {
                st.failed = true;
                result.outcome = BodyRead::Outcome::tooLarge;
                co_return result;
            }
            st.continueSent = true;
            static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] =
                co_await boost::asio::async_write(stream_, boost::asio::buffer(cont), useTuple);
            if (stepFailed(ec)) {
                st.failed = true;
                result.outcome = bodyFailure(ec);
                co_return result;
            }
        }
        st.parser.get().body().limit = limit;
        boost::system::error_code ec;
        if (!stopped()) {
            std::size_t n;
            std::tie(ec, n) =
                co_await boost::beast::http::async_read(stream_, buf_, st.parser, useTuple);
            if (!stepFailed(ec)) {
                result.outcome = BodyRead::Outcome::ok;
                result.bytes = std::move(st.parser.get().body().data);
                co_return result;
            }
        }
        st.failed = true;
        result.outcome = bodyFailure(ec);
        st.timedOut = result.outcome == BodyRead::Outcome::timedOut;
        co_return result;
    }

    // Serves one request in four phases: reads its head, hands it to the handler, sends the
    // answer, and finishes (drains an unread body, lingers and closes, or keeps the
    // connection). Returns whether the connection goes on. Only the waiting is written here;
    // the steps between are plain member functions, so a request costs this one coroutine
    // frame and the handler's.
    boost::asio::awaitable<bool> serveOne() {
        const auto readDeadline = deadline_;
        RequestParser parser;

        // The head. One already whole in the buffer (nearly every request: it came with the
        // read that began it) is parsed at once; only a head still arriving is read
        // asynchronously.
        auto [ec, headerBytes] = parseBuffered(parser);
        if (ec == boost::beast::http::error::need_more) {
            std::size_t more;
            std::tie(ec, more) =
                co_await boost::beast::http::async_read_header(stream_, buf_, parser, useTuple);
            headerBytes += more;
        }
        if (stopped()) co_return false;
        if (int status = headerStatus(
                ec, headerBytes, {static_cast<const char*>(buf_.data().data()), buf_.size()})) {
            if (status != noAnswer) co_await refuse(status);
            co_return false;
        }
        const auto headersRead = Clock::now();

        // The handler. A handler that throws gets the server's own 500, as any other refusal.
        Request req;
        BodyState body{parser};
        if (!takeRequest(req, body)) {
            co_await refuse(400);
            co_return false;
        }
        Response res;
        bool handled = true;
        try {
            co_await serving_.handler(res, req);
        } catch (...) {
            handled = false;  // answered below: no co_await inside a catch
        }
        if (!handled) {
            co_await refuse(500);
            co_return false;
        }

        // The answer: head and body in one gather write within the write limit, the head
        // alone for HEAD.
        const auto next = nextStep(body);
        const bool keepAlive = next != AfterAnswer::close;
        auto writeDeadline = headersRead + serving_.limits.write;
        // A body that ran out of time did so at about the write limit too: an answer that says
        // so (408) gets the linger's short while of its own from now, so the client hears why
        // rather than meeting a closed connection. Any other answer to it is not sent, as
        // before: a phone's page then tells of a broken connection, which is the advice that fits.
        if (body.timedOut && res.status == 408)
            writeDeadline = Clock::now() + serving_.limits.linger;
        if (Clock::now() >= writeDeadline) co_return false;
        arm(writeDeadline);
        answerHead(out_, res, parser.get().version(), keepAlive);
        std::array<boost::asio::const_buffer, 2> answer{
            boost::asio::buffer(out_), boost::asio::buffer(answerBody(res, req.method == "HEAD"))};
        // Most answers fit the stream's send buffer and are written at once, without a trip
        // through the I/O context's queue; only what the stream did not take waits.
        boost::system::error_code wec;
        std::size_t written = writeNow(stream_, answer, wec);
        if (wec && wec != boost::asio::error::would_block) co_return false;
        if (written < boost::beast::buffer_bytes(answer)) {
            boost::beast::buffers_suffix<decltype(answer)> rest(answer);
            rest.consume(written);
            std::tie(wec, written) = co_await boost::asio::async_write(stream_, rest, useTuple);
            if (stepFailed(wec)) co_return false;
        }

        // The finish.
        if (next == AfterAnswer::drain) {
            arm(readDeadline);
            parser.get().body().discard = true;
            parser.get().body().limit = drainLimit;
            auto [dec, dn] =
                co_await boost::beast::http::async_read(stream_, buf_, parser, useTuple);
            if (stepFailed(dec)) co_return false;
        }
        if (!keepAlive) {
            co_await lingeringClose();
            co_return false;
        }
        keepSmallBuffer();
        co_return true;
    }

    // Parses a head already whole in the buffer, as the asynchronous read would, and consumes
    // it; need_more when it is not whole yet. Returns the error and the head's bytes.
    std::pair<boost::beast::error_code, std::size_t> parseBuffered(RequestParser& parser) {
        limitParser(parser);
        boost::beast::error_code ec;
        std::size_t bytes = parser.put(buf_.data(), ec);
        buf_.consume(bytes);
        return {ec, bytes};
    }

    // Fills req from the parsed head and hands it the body reader; false for a head that
    // names no request this server takes (400).
    bool takeRequest(Request& req, BodyState& body) {
        auto& msg = body.parser.get();
        req.peer = peer_;
        if (!requestFrom(msg, req)) return false;
        body.expectContinue = expectsContinue(msg, req);
        req.readBody = [this, st = &body](std::size_t limit) { return readBody(*st, limit); };
        return true;
    }

    // What follows the answer, from how the request and the handler left its body.
    static AfterAnswer nextStep(const BodyState& body) {
        return afterAnswer({.keepAlive = body.parser.get().keep_alive(),
                            .bodyFailed = body.failed,
                            .bodyDone = body.parser.is_done(),
                            .awaitingContinue = body.expectContinue && !body.continueSent,
                            .length = body.parser.content_length()});
    }

    // Gives back a read buffer grown for a large header, so that a kept-alive connection
    // does not hold it for its whole life.
    void keepSmallBuffer() {
        if (buf_.capacity() <= keptReadBuffer) return;
        buf_.shrink_to_fit();
        if (serving_.gaveBack) serving_.gaveBack();
    }

    // The server's own answer to a request it could not take; the connection then closes.
    boost::asio::awaitable<void> refuse(int status) {
        std::string raw = ownAnswer(status);
        arm(Clock::now() + serving_.limits.write);
        auto [ec, n] =
            co_await boost::asio::async_write(stream_, boost::asio::buffer(raw), useTuple);
        if (!stepFailed(ec)) co_await lingeringClose();
    }

    // Shuts down the sending side and reads briefly, so that bytes the client still sends do
    // not reset the connection before it has read the answer.
    boost::asio::awaitable<void> lingeringClose() {
        // The answer is out: letting the connection go now loses nothing.
        serving_.admission.waiting(*this, Clock::now());
        shutdownSend(stream_);
        arm(Clock::now() + serving_.limits.linger);
        std::array<char, 4096> sink;
        for (std::size_t total = 0; total < drainLimit;) {
            auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(sink), useTuple);
            if (stepFailed(ec)) break;
            total += n;
        }
    }

    Stream stream_;
    boost::asio::steady_timer timer_;
    Serving& serving_;
    std::uint32_t peer_;
    boost::beast::flat_buffer buf_{readBufferLimit};
    std::string out_;  // the head of the answer being written, reused
    Clock::time_point deadline_{};
    Clock::time_point ringAt_ = Clock::time_point::max();  // when the watchdog's timer rings
    std::uint64_t served_ = 0;
    bool expired_ = false;  // the deadline passed, until armed anew
    bool letGo_ = false;    // given up for a new connection: for good
    bool closed_ = false;
};

}  // namespace tavelo
