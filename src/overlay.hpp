#pragma once
// The overlay: messages flying over whatever a display shows (a slideshow), in windows of the
// program's own that let every click through. Windows only; elsewhere there is none and the
// console offers nothing of it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "overlay_stage.hpp"

namespace tavelo {

// What the console shows of the overlay.
struct OverlayStatus {
    std::vector<std::string> displays;  // "显示器 1（主）", "显示器 2", … in the system's order
    bool on = false;
    int display = 0;  // the index in displays it is on, or was last on
    Band band = Band::topThird;
    std::string note;  // what the host must read (a display gone), "" when nothing
};

// One thing the console asks of the overlay, as its body says: "show=N" (on display N,
// 1-based), "hide", or "band=1|2|3" (the top third, the top half, the whole display).
struct OverlayAction {
    enum Kind { show, hide, band };
    Kind kind;
    int value = 0;  // the display (0-based) for show, the band's index for band
};
std::optional<OverlayAction> parseOverlayAction(std::string_view body);

// {"Displays":[s…],"On":b,"Display":n,"Band":n,"Note":s} and a line feed; Display and Band
// 1-based, as the console's lists number them.
std::string overlayDocument(const OverlayStatus& status);

class Overlay {
public:
    virtual ~Overlay() = default;
    virtual OverlayStatus status() const = 0;
    // Carries out action; false when it names a display that is not there.
    virtual bool apply(const OverlayAction& action) = 0;
};

// The platform's overlay over board, showing inviteURL with the QR Code when the host asks
// for it; null where the platform has none. It watches the board, so call it before serving.
std::shared_ptr<Overlay> startOverlay(MessageBoard& board, std::string inviteURL);

}  // namespace tavelo
