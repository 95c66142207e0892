// Start-up: reads the command line, opens the listener, makes the room's secrets and
// addresses, wires the handlers, puts the console in front of the host and serves.
#include <string>
#include <vector>

#include "addresses.hpp"
#include "board.hpp"
#include "flags.hpp"
#include "front.hpp"
#include "handlers.hpp"
#include "platform.hpp"
#include "router.hpp"
#include "server.hpp"

namespace {

std::string drawToken() {
    std::array<unsigned char, tokenBytes> random;
    if (auto err = secureRandom(random); !err.empty()) {
        writeErr("fatal error: cannot read the secure random source: " + err + "\n");
        exitNow(2);
    }
    return token(random);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 0 ? argv[0] : "tavelo";
    Flags flags = parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (flags.outcome == Flags::Outcome::help) {
        writeErr(usageText(program));
        return 0;
    }
    if (flags.outcome == Flags::Outcome::error) {
        writeErr(flags.message + "\n" + usageText(program));
        return 2;
    }

    if (auto err = platformInit(); !err.empty()) {
        logLine(err);
        return 1;
    }
    std::string err;
    ServerPtr server = openServer(err);
    if (!server) {
        logLine(err);
        return 1;
    }
    std::uint16_t port = serverPort(*server);
    std::string hostAddr = "127.0.0.1:" + std::to_string(port);
    std::string hostPrefix = "/host/" + drawToken() + "/";
    std::string roomPrefix = "/room/" + drawToken() + "/";

    // Start-up state lives until the process ends; nothing is torn down.
    static Router router;
    std::vector<std::string> invites = inviteURLs(adapterAddresses(), port, roomPrefix);
    static MessageBoard board;
    router.addRoute(hostPrefix, hostHandler(hostAddr, hostPrefix, invites, board, delayedExit));
    router.addRoute(roomPrefix, roomHandler(roomPrefix, board));

    std::string hostURL = "http://" + hostAddr + hostPrefix;
    if (flags.test) {
        writeOut(hostURL + "\n");
    } else if (auto failure = openBrowser(hostURL); !failure.empty()) {
        logLine(failure);
        return 1;
    }
    Handler handler =
        secureHeaders([](Response& res, Request& req) { return router.route(res, req); });
    // Only now, so that the browser started above keeps the desktop's own limit, as processes
    // it starts expect; the program itself needs a descriptor per phone.
    raiseDescriptorLimit();
    flushOut();
    logLine(serve(*server, handler));
    exitNow(1);
}
