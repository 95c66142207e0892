#include "text.hpp"

#include <cstdint>

namespace tavelo {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    // Runs without escapes are copied whole.
    for (std::size_t i = 0;;) {
        auto pct = in.find('%', i);
        out.append(in.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
        if (pct == std::string_view::npos) return true;
        if (pct + 2 >= in.size()) return false;
        int hi = hexValue(in[pct + 1]), lo = hexValue(in[pct + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i = pct + 3;
    }
}

// The allowed range of the second byte per lead byte rules out overlongs, surrogates and code
// points above U+10FFFF in one place.
Rune decodeRune(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    if (s.size() - i < len) return {};
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return {};
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if (!isContinuation(b)) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string withoutBidiControls(std::string_view s) {
    // Every one of them is three bytes, E2 80 AA–AE or E2 81 A6–A9: search for the lead byte.
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (auto at = s.find('\xE2'); at != std::string_view::npos; at = s.find('\xE2', at + 1)) {
        if (at + 2 >= s.size()) break;
        auto b1 = static_cast<unsigned char>(s[at + 1]), b2 = static_cast<unsigned char>(s[at + 2]);
        if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
            out.append(s.substr(i, at - i));
            i = at + 3;
            at += 2;
        }
    }
    out.append(s.substr(i));
    return out;
}

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        Rune r = decodeRune(s, begin);
        if (r.len == 0 || !isWhiteSpace(r.cp)) break;
        begin += r.len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back over at most three continuation bytes to the lead byte; the sequence only
        // counts when it decodes well-formed and ends exactly at end.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               isContinuation(static_cast<unsigned char>(s[start])))
            --start;
        Rune r = decodeRune(s, start);
        if (r.len != end - start || !isWhiteSpace(r.cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        if (r.len == 0) return false;
        i += r.len;
    }
    return true;
}

std::size_t countRunes(std::string_view s) {
    // In valid UTF-8 every code point has exactly one byte that is not a continuation byte.
    std::size_t n = 0;
    for (char c : s) n += !isContinuation(static_cast<unsigned char>(c));
    return n;
}

}  // namespace tavelo
