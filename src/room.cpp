/*
 * Builds a room's handler in layers: the common headers go outermost, so they also reach the
 * router's own redirects and 404s, while the ban on framing wraps the console's handler alone.
 */
#include "room.hpp"

#include <memory>

#include "handlers.hpp"
#include "router.hpp"

namespace tavelo {

Handler makeRoom(RoomSetup setup, MessageBoard& board, std::function<void()> onQuit) {
    auto router = std::make_shared<Router>();
    router->addRoute(
        setup.hostPrefix,
        denyFraming(hostHandler(setup.hostAddr, setup.hostPrefix, std::move(setup.inviteURLs),
                                board, std::move(onQuit), std::move(setup.overlay))));
    router->addRoute(setup.roomPrefix, roomHandler(setup.roomPrefix, board));
    // The lambda shares ownership of the router, which keeps the routes alive after this function
    // returns.
    return secureHeaders([router = std::move(router)](Response& res, Request& req) {
        return router->route(res, req);
    });
}

}  // namespace tavelo
