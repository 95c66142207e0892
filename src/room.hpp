#pragma once
// The room as one handler: the router with the console (never to be framed) and the audience
// endpoint under their prefixes, behind the common headers. The program and the request fuzz
// target both take it from here, so what is fuzzed is what is served.
#include <functional>
#include <string>
#include <vector>

#include "board.hpp"
#include "front.hpp"
#include "overlay.hpp"

namespace tavelo {

struct RoomSetup {
    std::string hostAddr;    // "127.0.0.1:<port>": the console's one Host
    std::string hostPrefix;  // "/host/<token>/"
    std::string roomPrefix;  // "/room/<token>/"
    std::vector<std::string> inviteURLs;
    std::shared_ptr<Overlay> overlay;  // none by default
};

// The handler the server gets for a room on board. onQuit runs once per accepted end request.
// The handler keeps what it needs; board must outlive it.
Handler makeRoom(RoomSetup setup, MessageBoard& board, std::function<void()> onQuit);

}  // namespace tavelo
