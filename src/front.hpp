#pragma once
// The HTTP front: the request and answer that handlers see, the wrapper that puts the common
// headers on every answer, and the one plain-text form of every error answer. Nothing here
// touches a socket, so tests call all of it directly.
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body.hpp"

namespace tavelo {

// Header fields in the order they were set or received; names compare without case.
class Headers {
public:
    // The first value under name, or "" when there is none.
    std::string_view get(std::string_view name) const;
    // How many fields carry name.
    std::size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) > 0; }
    // Replaces every field named name with one field holding value.
    void set(std::string_view name, std::string_view value);
    // Adds a field, keeping any earlier ones of the same name.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The header fields of a request in the order received; names compare without case. The
// server fills them with views of the parsed request, which lives until the answer is
// written, so a request's headers cost no copies; add() keeps copies, for requests made by
// hand.
class RequestHeaders {
public:
    using Field = std::pair<std::string_view, std::string_view>;

    RequestHeaders() = default;
    // Moves keep the copies where they are, so the fields still refer to them; a copy would
    // refer to another's.
    RequestHeaders(RequestHeaders&&) = default;
    RequestHeaders& operator=(RequestHeaders&&) = default;
    RequestHeaders(const RequestHeaders&) = delete;
    RequestHeaders& operator=(const RequestHeaders&) = delete;

    // The first value under name, or "" when there is none.
    std::string_view get(std::string_view name) const;
    // How many fields carry name.
    std::size_t count(std::string_view name) const;
    bool has(std::string_view name) const { return count(name) > 0; }
    // Adds a field that refers to name and value, which must outlive these headers.
    void addView(std::string_view name, std::string_view value) {
        fields_.emplace_back(name, value);
    }
    // Adds a field holding copies of name and value: for requests made by hand (the tests);
    // the server adds views.
    void add(std::string_view name, std::string_view value);
    const auto& fields() const { return fields_; }

private:
    // Room for the fields a browser sends without going to the heap.
    boost::container::small_vector<Field, 16> fields_;
    std::list<std::string> copies_;  // the texts of add(), at addresses that never move
};

// What reading a request body gave: the bytes when it was read whole. When it was not, the
// connection closes by itself after the handler's answer; the handler need only answer, and
// the outcome says which answer fits.
struct BodyRead {
    enum class Outcome : std::uint8_t {
        ok,
        tooLarge,  // more bytes than the limit, or a declared length over it
        timedOut,  // the read limit passed before the body was whole
        cutOff,    // the connection broke or was let go (no answer will arrive), or the body
                   // was read already
    };
    Outcome outcome = Outcome::cutOff;
    std::string bytes;
    bool ok() const { return outcome == Outcome::ok; }
};

struct Request {
    std::string method;    // as sent, case kept
    std::string path;      // percent-decoded, without the query
    std::string rawPath;   // exactly as sent, escapes kept
    std::string rawQuery;  // after "?", as sent; "" when none
    std::string host;      // the Host value, port included
    // The IPv4 address of the connection's peer, in host byte order: where the bytes came
    // from, which no header can change. 0 when the connection has no such peer.
    std::uint32_t peer = 0;
    RequestHeaders headers;
    // Reads the whole body through a limit of at most limit bytes; the limit+1st byte fails the
    // read at once. Asked on demand: a handler that never calls it never waits for the body.
    // It refers to the connection's state for this request, so it may be called only while
    // the handler that got the request runs, never after the handler has returned.
    std::function<boost::asio::awaitable<BodyRead>(std::size_t limit)> readBody;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A body shared with other answers (a fixed page, the current feed), sent without a copy;
    // when set, it is the answer's body and body stays empty.
    std::shared_ptr<const SharedBody> sharedBody;

    // The answer's body, whichever of the two holds it.
    std::string_view content() const {
        return sharedBody ? std::string_view(sharedBody->bytes) : std::string_view(body);
    }
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

// Whether an IPv4 address (host byte order) is a loopback address, 127.0.0.0/8: this PC.
constexpr bool isLoopback(std::uint32_t address) { return address >> 24 == 127; }

// Writes an error answer: sets the plain-text type and nosniff, the status, and message plus a
// line feed as the whole body. (The server never sends a handler's Content-Length.)
void replyError(Response& res, std::string_view message, int status);

// The answer to a path that names nothing here, and to a request the console does not take
// from where it came: 404 "404 page not found".
void replyNotFound(Response& res);

// The request handler the server gets: sets Cache-Control, Referrer-Policy and
// X-Content-Type-Options on the answer, then hands the request to next (the router).
Handler secureHeaders(Handler next);

// Wraps the console's handler: every answer it gives, whatever its status, tells browsers that
// no page may show it in a frame (X-Frame-Options for engines that predate frame-ancestors).
// A page of another site could otherwise lay the console under its own and steer the host's
// clicks onto its buttons (end, clear, block); the audience's answers are left as they are.
Handler denyFraming(Handler next);

}  // namespace tavelo
