#include "front.hpp"

#include <algorithm>

#include "text.hpp"

std::string_view Headers::get(std::string_view name) const {
    for (auto& [n, v] : fields_)
        if (equalsNoCase(n, name)) return v;
    return {};
}

std::size_t Headers::count(std::string_view name) const {
    return std::count_if(fields_.begin(), fields_.end(),
                         [&](auto& f) { return equalsNoCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return equalsNoCase(f.first, name); });
}

void replyError(Response& res, std::string_view message, int status) {
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.status = status;
    res.sharedBody.reset();
    res.body.assign(message);
    res.body += '\n';
}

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
