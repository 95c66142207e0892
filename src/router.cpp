#include "router.hpp"

#include <algorithm>
#include <cassert>

#include "text.hpp"

namespace tavelo {

namespace {

// Splits an escaped path into its segments, each percent-decoded; false on a bad escape.
bool decodedSegments(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string seg;
        if (!percentDecode(path.substr(start, end - start), seg)) return false;
        out.push_back(std::move(seg));
        start = end + 1;
    }
    return true;
}

bool hasEscape(std::string_view s) { return s.find('%') != std::string_view::npos; }

// Whether path (escaped) equals prefix or lies below it, comparing decoded segments.
bool underPrefix(std::string_view path, std::string_view prefix) {
    // Without escapes the segments are the bytes themselves, and a prefix ends in "/".
    if (!hasEscape(path) && !hasEscape(prefix)) return path.starts_with(prefix);
    std::vector<std::string> have, want;
    if (!decodedSegments(path, have) || !decodedSegments(prefix, want)) return false;
    // A prefix ends in "/", so its last segment is empty and stands for "anything below".
    assert(!want.empty() && want.back().empty());
    if (have.size() < want.size()) return false;
    return std::equal(want.begin(), want.end() - 1, have.begin());
}

bool samePath(std::string_view a, std::string_view b) {
    if (!hasEscape(a) && !hasEscape(b)) return a == b;
    std::vector<std::string> x, y;
    return decodedSegments(a, x) && decodedSegments(b, y) && x == y;
}

// The Location value for a redirect: the escaped path, bytes outside ASCII and backslashes
// percent-encoded (a browser reads "/\host" as "//host", which would leave this server).
std::string locationFor(std::string_view path, std::string_view query) {
    std::string out;
    auto put = [&](std::string_view s) {
        for (unsigned char c : s) {
            if (c >= 0x80 || c == '\\' || c < 0x20 || c == 0x7F) {
                out += '%';
                out += hexDigit(c >> 4, true);
                out += hexDigit(c, true);
            } else {
                out += char(c);
            }
        }
    };
    put(path);
    if (!query.empty()) {
        out += '?';
        put(query);
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void redirect(Response& res, const Request& req, std::string_view target) {
    auto location = locationFor(target, req.rawQuery);
    res.headers.set("Location", location);
    res.status = 307;
    if (req.method == "GET" || req.method == "HEAD") {
        res.headers.set("Content-Type", "text/html; charset=utf-8");
    }
    if (req.method == "GET") {
        res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
    }
}

// Whether cleanPath would give path back unchanged: it begins with "/" and has no empty, "."
// or ".." segment apart from the empty one after a trailing slash.
bool alreadyClean(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (std::size_t start = 1; start < path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        auto seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        start = end + 1;
    }
    return true;
}

// The awaitable of an answer that route has already written.
boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

std::string cleanPath(std::string_view path) {
    if (alreadyClean(path)) return std::string(path);
    if (path.empty()) return "/";
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    // A trailing slash of the path as sent is put back.
    if (out.empty() || path.back() == '/') out += '/';
    return out;
}

void Router::addRoute(std::string prefix, Handler handler) {
    assert(prefix.size() >= 2 && prefix.front() == '/' && prefix.back() == '/');
    routes_.emplace_back(std::move(prefix), std::move(handler));
}

boost::asio::awaitable<void> Router::route(Response& res, Request& req) const {
    // Not a coroutine itself: a routed request awaits its handler's own coroutine, with no
    // frame of the router's in between. Most paths come clean and are routed as they are,
    // without a copy.
    std::string cleanedCopy;
    std::string_view cleaned = req.rawPath;
    if (!alreadyClean(cleaned)) cleaned = cleanedCopy = cleanPath(req.rawPath);
    if (cleaned.back() != '/') {
        std::string withSlash = std::string(cleaned) + '/';
        for (auto& [prefix, handler] : routes_) {
            if (samePath(withSlash, prefix)) {
                redirect(res, req, withSlash);
                return answered();
            }
        }
    }
    if (cleaned != req.rawPath) {
        redirect(res, req, cleaned);
        return answered();
    }
    for (auto& [prefix, handler] : routes_)
        if (underPrefix(cleaned, prefix)) return handler(res, req);
    replyNotFound(res);
    return answered();
}

}  // namespace tavelo
