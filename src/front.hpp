#pragma once
// The HTTP front: the request and answer that handlers see, the wrapper that puts the common
// headers on every answer, the router, and the one plain-text form of every error answer.
// Nothing here touches a socket, so tests call all of it directly.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    std::shared_ptr<const std::string> sharedBody;
    // Set when the connection must close after this answer (for example after a body that was
    // too large, whose rest is still on the wire).
    bool closeConnection = false;

    // The answer's body, whichever of the two holds it.
    std::string_view content() const {
        return sharedBody ? std::string_view(*sharedBody) : std::string_view(body);
    }
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

// Writes an error answer: drops any Content-Length, sets the plain-text type and nosniff, the
// status, and message plus a line feed as the whole body.
void replyError(Response& res, std::string_view message, int status);

// Cleans a path as sent (escapes kept): "" → "/", a leading "/" added, repeated slashes merged,
// "." dropped, ".." removes the segment before it (never above the root), a trailing slash kept.
std::string cleanPath(std::string_view path);

// Decodes %XX escapes; returns false on a malformed escape. "+" stays "+".
bool percentDecode(std::string_view in, std::string& out);

// Subtree routes: each prefix is an absolute path ending in "/".
class Router {
public:
    // Adds a route; called at start-up only, before serving.
    void addRoute(std::string prefix, Handler handler);
    // Dispatches one request: redirects non-canonical paths with 307, hands requests inside a
    // prefix to its handler, and answers everything else with 404 "404 page not found".
    boost::asio::awaitable<void> route(Response& res, Request& req) const;

private:
    std::vector<std::pair<std::string, Handler>> routes_;
};

// The request handler the server gets: sets Cache-Control, Referrer-Policy and
// X-Content-Type-Options on the answer, then hands the request to router.
Handler secureHeaders(const Router& router);

// The content type of a body that its handler left unlabelled, by the WHATWG sniffing table:
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png", ... or
// "application/octet-stream".
std::string sniffContentType(std::string_view body);
