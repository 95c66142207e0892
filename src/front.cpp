#include "front.hpp"

#include <algorithm>

#include "text.hpp"

namespace tavelo {

namespace {

template <class Fields>
std::string_view firstValue(const Fields& fields, std::string_view name) {
    for (auto& [n, v] : fields)
        if (equalsNoCase(n, name)) return v;
    return {};
}

template <class Fields>
std::size_t countNamed(const Fields& fields, std::string_view name) {
    return std::count_if(fields.begin(), fields.end(),
                         [&](auto& f) { return equalsNoCase(f.first, name); });
}

}  // namespace

std::string_view Headers::get(std::string_view name) const { return firstValue(fields_, name); }

std::size_t Headers::count(std::string_view name) const { return countNamed(fields_, name); }

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // An answer carries the three common headers and seldom more than three of its own: room
    // for six at the first saves growing the list field by field (the console's answers, with
    // two more, may grow it once).
    if (fields_.empty()) fields_.reserve(6);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return equalsNoCase(f.first, name); });
}

std::string_view RequestHeaders::get(std::string_view name) const {
    return firstValue(fields_, name);
}

std::size_t RequestHeaders::count(std::string_view name) const { return countNamed(fields_, name); }

void RequestHeaders::add(std::string_view name, std::string_view value) {
    auto& n = copies_.emplace_back(name);
    auto& v = copies_.emplace_back(value);
    fields_.emplace_back(n, v);
}

void replyError(Response& res, std::string_view message, int status) {
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.status = status;
    res.sharedBody.reset();
    res.body.assign(message);
    res.body += '\n';
}

void replyNotFound(Response& res) { replyError(res, "404 page not found", 404); }

Handler secureHeaders(Handler next) {
    // Not a coroutine itself: it hands back next's own awaitable, so that the wrapper costs a
    // request no coroutine frame of its own.
    return [next = std::move(next)](Response& res, Request& req) {
        res.headers.set("Cache-Control", "no-store");
        res.headers.set("Referrer-Policy", "no-referrer");
        res.headers.set("X-Content-Type-Options", "nosniff");
        return next(res, req);
    };
}

Handler denyFraming(Handler next) {
    // Set before next runs, which adds to the headers and never clears them; not a coroutine,
    // for the same reason as secureHeaders.
    return [next = std::move(next)](Response& res, Request& req) {
        res.headers.set("X-Frame-Options", "DENY");
        res.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
        return next(res, req);
    };
}

}  // namespace tavelo
