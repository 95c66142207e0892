#pragma once
// The HTTP front: the request and answer that handlers see, the wrapper that puts the common
// headers on every answer, and the one plain-text form of every error answer. Nothing here
// touches a socket, so tests call all of it directly.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "body.hpp"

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

// What reading a request body gave: the bytes when ok, else why it failed.
struct BodyRead {
    bool ok = false;
    bool tooLarge = false;  // more bytes arrived than the limit allowed
    std::string bytes;
};

struct Request {
    std::string method;    // as sent, case kept
    std::string path;      // percent-decoded, without the query
    std::string rawPath;   // exactly as sent, escapes kept
    std::string rawQuery;  // after "?", as sent; "" when none
    std::string host;      // the Host value, port included
    Headers headers;
    // Reads the whole body through a limit of at most limit bytes; the limit+1st byte fails the
    // read at once. Asked on demand: a handler that never calls it never waits for the body.
    std::function<boost::asio::awaitable<BodyRead>(std::size_t limit)> readBody;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A body shared with other answers (a fixed page, the current feed), sent without a copy;
    // when set, it is the answer's body and body stays empty.
    std::shared_ptr<const SharedBody> sharedBody;
    // Set when the connection must close after this answer (for example after a body that was
    // too large, whose rest is still on the wire).
    bool closeConnection = false;

    // The answer's body, whichever of the two holds it.
    std::string_view content() const {
        return sharedBody ? std::string_view(sharedBody->bytes) : std::string_view(body);
    }
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

// Writes an error answer: sets the plain-text type and nosniff, the status, and message plus a
// line feed as the whole body. (The server never sends a handler's Content-Length.)
void replyError(Response& res, std::string_view message, int status);

// The request handler the server gets: sets Cache-Control, Referrer-Policy and
// X-Content-Type-Options on the answer, then hands the request to next (the router).
Handler secureHeaders(Handler next);
