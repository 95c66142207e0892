// Start-up: reads the command line, opens the listener, makes the room's secrets and
// addresses, assembles the room, puts the console in front of the host and serves.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "addresses.hpp"
#include "board.hpp"
#include "flags.hpp"
#include "front.hpp"
#include "overlay.hpp"
#include "platform.hpp"
#include "room.hpp"
#include "server.hpp"

using namespace tavelo;

namespace {

// How long the program lives on after the host ends the room: long enough for the console's
// end request to be answered.
constexpr std::chrono::milliseconds exitDelay{250};

// Ends the process with status 0 after exitDelay, from a thread of its own; returns at once.
void delayedExit() {
    std::thread([] {
        std::this_thread::sleep_for(exitDelay);
        exitNow(0);
    }).detach();
}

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

    // The board lives until the process ends; nothing is torn down.
    static MessageBoard board;
    std::vector<std::string> invites = inviteURLs(adapterAddresses(), port, roomPrefix);
    // Where the platform has one; its windows end with the process, however it ends.
    std::shared_ptr<Overlay> overlay = startOverlay(board, invites.empty() ? "" : invites[0]);
    Handler handler =
        makeRoom({hostAddr, hostPrefix, roomPrefix, std::move(invites), overlay}, board, [overlay] {
            // Gone from the display at once, not only with the process.
            if (overlay) overlay->apply({OverlayAction::hide});
            delayedExit();
        });

    std::string hostURL = "http://" + hostAddr + hostPrefix;
    if (flags.test) {
        writeOut(hostURL + "\n");
    } else if (auto failure = openBrowser(hostURL); !failure.empty()) {
        logLine(failure);
        return 1;
    }
    // Only now, so that the browser started above keeps the desktop's own limit, as processes
    // it starts expect; the program itself needs a descriptor per phone.
    raiseDescriptorLimit();
    flushOut();
    logLine(serve(*server, std::move(handler)));
    exitNow(1);
}
