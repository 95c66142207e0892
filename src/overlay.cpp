/*
 * Translates between the console's text and the overlay's types: a request body becomes an action
 * with its number shifted to 0-based, and a status becomes one line of JSON with display and band
 * shifted back to 1-based.
 */
#include "overlay.hpp"

#include <charconv>

#include "json.hpp"

namespace tavelo {

std::optional<OverlayAction> parseOverlayAction(std::string_view body) {
    if (body == "hide") return OverlayAction{OverlayAction::hide};
    auto number = [](std::string_view digits, int most) -> std::optional<int> {
        int n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // from_chars stops at the first non-digit, so comparing end refuses "2x"; empty or
        // overflowing digits fail through ec.
        if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > most ||
            digits.starts_with('0'))
            return std::nullopt;
        return n;
    };
    if (body.starts_with("show=")) {
        // A PC has a few displays; the bound only keeps the number small.
        if (auto n = number(body.substr(5), 64)) return OverlayAction{OverlayAction::show, *n - 1};
    } else if (body.starts_with("band=")) {
        // "band=2" gives value 1, Band::topHalf; the limit of 3 keeps the value within Band's
        // enumerators.
        if (auto n = number(body.substr(5), 3)) return OverlayAction{OverlayAction::band, *n - 1};
    }
    return std::nullopt;
}

std::string overlayDocument(const OverlayStatus& status) {
    std::string out = "{\"Displays\":[";
    for (std::size_t i = 0; i < status.displays.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, status.displays[i]);
    }
    out += "],\"On\":";
    out += status.on ? "true" : "false";
    out += ",\"Display\":" + std::to_string(status.display + 1);
    out += ",\"Band\":" + std::to_string(static_cast<int>(status.band) + 1);
    out += ",\"Note\":";
    appendJsonString(out, status.note);
    out += "}\n";
    return out;
}

}  // namespace tavelo
