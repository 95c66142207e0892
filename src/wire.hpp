#pragma once
// The server's pure side: what the bytes of a request and its parsed header mean to the
// server, what the connection does after each answer, and the bytes of every answer head it
// writes. Nothing here touches a socket; the connection (connection.hpp) moves bytes and keeps
// time, and takes these decisions from here, so unit tests reach them through tables. (What
// an answer's unlabelled body is sniffed as lives with the body, in body.hpp.)
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "body.hpp"
#include "front.hpp"
#include "limits.hpp"

namespace tavelo {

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
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            std::size_t n = boost::asio::buffer_size(buffers);
            if (n > body_.limit - body_.seen) {
                ec = boost::beast::http::error::body_limit;
                return 0;
            }
            body_.seen += n;
            if (!body_.discard) {
                auto old = body_.data.size();
                body_.data.resize(old + n);
                boost::asio::buffer_copy(boost::asio::buffer(body_.data.data() + old, n), buffers);
            }
            ec = {};
            return n;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = boost::beast::http::request_parser<LimitedBody>;

// Sets the limits of a parser that is about to read a request header. Beast's own header
// limit is a backstop only: how it counts depends on how the bytes arrive, so headerStatus
// checks the exact count.
void limitParser(RequestParser& parser);

// headerStatus's verdict when the connection closes without an answer.
constexpr int noAnswer = -1;

// What reading a request header ended in, given the read's error, the bytes of the header
// block it took and the bytes buffered when it stopped: 0 when the header is there within the
// limit; 431 for a header block over headerLimit; 505 for a well-formed request line of a
// version other than HTTP/1.0 and 1.1; 400 for anything else malformed; noAnswer when the
// peer closed or broke the connection or the read was cancelled.
int headerStatus(const boost::beast::error_code& ec, std::size_t headerBytes,
                 std::string_view buffered);

// Whether the first line of data is a well-formed request line whose version is not one this
// server speaks (so the answer is 505 rather than 400).
bool otherVersionLine(std::string_view data);

// Whether a Host value is made only of the characters a host and port can hold. An Origin's
// host is read by the URL rule of url.hpp instead, which refuses more, as a browser's URL
// parser does; the two never disagree on a request that is let through, since the audience
// endpoint takes a message only when the Origin's host equals the Host.
bool validHost(std::string_view host);

// Fills req (all but its body reader) from a parsed header: method, target split into path
// and query, headers, host. False when the server answers 400 instead: a target neither in
// origin form nor absolute, a malformed escape in the path, more than one Host header, none in
// an HTTP/1.1 request, a Host value with characters no host holds, or a Transfer-Encoding in
// an HTTP/1.0 request or one whose final coding is not chunked. An absolute target
// names the host, whatever the Host header says. The headers of req are views of msg's fields:
// msg must outlive req.
bool requestFrom(const boost::beast::http::request_header<>& msg, Request& req);

// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const boost::beast::http::request_header<>& msg, const Request& req);

// A body left unread by its handler is read and dropped up to this size, so that the
// connection can go on; a larger one closes the connection instead.
constexpr std::size_t drainLimit = 256 * 1024;

// What a connection knows of a request once its answer is made.
struct AnswerEnd {
    bool keepAlive = false;         // the request lets the connection go on (Beast's keep_alive)
    bool bodyFailed = false;        // reading its body failed: too long, cut off or too slow
    bool bodyDone = false;          // its body is read to the end, or it has none
    bool awaitingContinue = false;  // the client waits for a 100 Continue that was not sent
    boost::optional<std::uint64_t> length;  // its declared Content-Length; none when chunked
};

// What the connection does once the answer is written.
enum class AfterAnswer {
    keep,   // reads the next request
    drain,  // reads the unread body up to drainLimit and drops it, then the next request
    close,  // closes, lingering
};

// Closes after a request that does not let the connection go on or whose body failed; drops
// a body the handler left unread when its declared length is at most drainLimit and the
// client is not still waiting for 100 Continue (which it will never get), else closes.
AfterAnswer afterAnswer(const AnswerEnd& end);

// The reason phrase of status, "Unknown" for a status without one.
const char* reasonOf(int status);

// Whether answers with status carry no body (1xx, 204, 304).
constexpr bool bodylessStatus(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Writes into out (cleared first) the head of res for a request of HTTP version (10 or 11):
// status line, the handler's headers without the framing ones (Content-Length, Connection,
// Transfer-Encoding, and Content-Type on bodyless answers), a sniffed Content-Type for an
// unlabelled body, the length, the Connection header that keepAlive needs, the blank line.
void answerHead(std::string& out, const Response& res, unsigned version, bool keepAlive);

// The body bytes written after the head: none for bodyless answers and answers to HEAD.
inline std::string_view answerBody(const Response& res, bool head) {
    return bodylessStatus(res.status) || head ? std::string_view() : res.content();
}

// The whole of the server's own answer to a request it cannot take: status line, a plain-text
// body naming the status, and "Connection: close".
std::string ownAnswer(int status);

}  // namespace tavelo
