#pragma once
// The router: subtree routes by path segments, redirects of non-canonical paths, and the 404
// of everything else.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front.hpp"

namespace tavelo {

// Cleans a path as sent (escapes kept): "" → "/", a leading "/" added, repeated slashes merged,
// "." dropped, ".." removes the segment before it (never above the root), a trailing slash kept.
std::string cleanPath(std::string_view path);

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

}  // namespace tavelo
