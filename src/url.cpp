/*
 * Picks single values out of web text without building a parsed form: the host part of an origin,
 * and one field of a query string.
 */
#include "url.hpp"

#include "text.hpp"

namespace tavelo {

// On true, host keeps any port and brackets but no user info: "//u@h:80/x" gives "h:80". It is
// empty on false and when there is no authority.
bool originHost(std::string_view origin, std::string& host) {
    host.clear();
    for (unsigned char c : origin)
        if (c < 0x20 || c == 0x7F || c == ' ') return false;
    std::string_view rest = origin;
    auto colon = rest.find(':');
    auto firstDelim = rest.find_first_of("/?#");
    // A colon after the first delimiter belongs to the path or later, so "a/b:c" has no scheme.
    if (colon != std::string_view::npos &&
        (firstDelim == std::string_view::npos || colon < firstDelim)) {
        auto scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAsciiLetter(scheme[0])) return false;
        for (char c : scheme)
            if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
                return false;
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) != "//") return true;  // no authority: no host
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user info, so "a@b@h" leaves "h".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        auto after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        auto c = authority.rfind(':');
        if (c != std::string_view::npos) port = authority.substr(c + 1);
        auto name = authority.substr(0, c);
        for (char ch : name)
            if (std::string_view("<>\"{}|\\^`[]").find(ch) != std::string_view::npos) return false;
    }
    // An empty port passes, so "h:" is accepted and kept with its colon.
    for (char c : port)
        if (!isAsciiDigit(c)) return false;
    host = authority;
    return true;
}

// Returns the first decoded match; an absent key and an empty value both give "".
std::string formValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        auto rawKey = pair.substr(0, eq);
        auto rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (rawKey.find(';') != std::string_view::npos) continue;
        // Plus signs must turn into spaces before decoding, or an escaped plus would be lost too:
        // "a%2Bb+c" gives "a+b c".
        auto plusToSpace = [](std::string_view s) {
            std::string out(s);
            for (char& c : out)
                if (c == '+') c = ' ';
            return out;
        };
        std::string k, v;
        // A malformed escape drops only this pair; a later one can still match.
        if (!percentDecode(plusToSpace(rawKey), k) || !percentDecode(plusToSpace(rawValue), v))
            continue;
        if (k == key) return v;
    }
    return "";
}

}  // namespace tavelo
