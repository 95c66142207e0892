// Path cleaning and the router's redirects. cleanPath is held against a plain reference that
// works on a list of segments; the router, fed the same path and a query, must never send a
// client off this server, never redirect a canonical path, and hand a handler only clean paths.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"
#include "router.hpp"
#include "text.hpp"

using namespace tavelo;

namespace {

std::string referenceClean(const std::string& path) {
    std::vector<std::string> stack;
    std::string seg;
    auto flush = [&] {
        if (seg == "..") {
            if (!stack.empty()) stack.pop_back();
        } else if (!seg.empty() && seg != ".") {
            stack.push_back(seg);
        }
        seg.clear();
    };
    for (char c : path) {
        if (c == '/')
            flush();
        else
            seg += c;
    }
    flush();
    std::string out;
    for (auto& s : stack) out += "/" + s;
    if (out.empty() || (!path.empty() && path.back() == '/')) out += "/";
    return out;
}

const std::string hostPrefix = "/host/HHHHHHHHHHHHHHHHHHHHHHHH/";
const std::string roomPrefix = "/room/R%41R/";  // an escape in a prefix compares decoded

struct Routed {
    Response res;
    std::string handledPath;  // the raw path a handler saw, if any
};

Routed route(const Router& router, std::string method, std::string rawPath, std::string rawQuery,
             std::string* seen) {
    Request req;
    req.method = std::move(method);
    req.rawPath = std::move(rawPath);
    req.rawQuery = std::move(rawQuery);
    percentDecode(req.rawPath, req.path);
    seen->clear();
    Routed out;
    // The router never suspends unless a handler does, and these handlers do not.
    // One context for the whole run: making one costs more than routing.
    static boost::asio::io_context io;
    io.restart();
    boost::asio::co_spawn(io, router.route(out.res, req), boost::asio::detached);
    io.run();
    out.handledPath = *seen;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A request target, split as the server splits it: the path, then the query after the
    // first "?".
    std::string input(reinterpret_cast<const char*>(data), size);
    auto mark = input.find('?');
    std::string path = input.substr(0, mark);
    std::string query = mark == std::string::npos ? "" : input.substr(mark + 1);

    std::string cleaned = cleanPath(path);
    check(cleaned == referenceClean(path), "cleanPath differs from the reference");
    check(cleanPath(cleaned) == cleaned, "cleanPath is not idempotent");

    static std::string seen;
    static Router router = [] {
        Router r;
        auto record = [](Response& res, Request& req) -> boost::asio::awaitable<void> {
            seen = req.rawPath;
            res.status = 299;
            co_return;
        };
        r.addRoute(hostPrefix, record);
        r.addRoute(roomPrefix, record);
        return r;
    }();

    // What the server's parser lets through as a target: no space, no control byte; and the
    // server refuses paths whose escapes do not decode before they reach the router.
    for (unsigned char c : path + query)
        if (c <= 0x20 || c == 0x7F) return 0;
    std::string decoded;
    if (!percentDecode(path, decoded) || path.empty() || path[0] != '/') return 0;
    for (const char* method : {"GET", "POST"}) {
        auto r = route(router, method, path, query, &seen);
        auto& res = r.res;
        if (res.status == 307) {
            auto location = std::string(res.headers.get("Location"));
            check(!location.empty() && location[0] == '/', "redirect not to a path");
            check(location.substr(0, 2) != "//", "redirect to another host");
            for (unsigned char c : location)
                check(c > 0x20 && c < 0x7F && c != '\\', "redirect target not escaped");
            check(r.handledPath.empty(), "handler called for a redirect");
            // The target is canonical: asking for it is never redirected again.
            auto q = location.find('?');
            auto again = route(router, method, location.substr(0, q),
                               q == std::string::npos ? "" : location.substr(q + 1), &seen);
            check(again.res.status != 307, "redirect loop");
        } else if (res.status == 299) {
            check(r.handledPath == path && cleaned == path, "handler given an unclean path");
        } else {
            check(res.status == 404 && res.body == "404 page not found\n", "unexpected answer");
        }
    }
    return 0;
}
