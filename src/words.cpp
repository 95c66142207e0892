#include "words.hpp"

#include <algorithm>
#include <cassert>

#include "text.hpp"

namespace tavelo {

namespace {

// Unicode's general category Cf (Format).
bool isFormat(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    if (c < 0xAD) return false;
    for (auto r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// The small letter of c in the scripts a hall's messages use with case: Latin (ASCII and
// Latin-1), Greek and Cyrillic; every other code point as it is.
char32_t smallLetter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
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

}  // namespace

std::string foldForMatch(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Rune r = decodeRune(s, i);
        assert(r.len > 0);
        i += r.len;
        char32_t c = r.cp;
        if (isWhiteSpace(c) || isFormat(c)) continue;
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        appendUtf8(out, smallLetter(c));
    }
    return out;
}

bool WordList::parse(std::string_view text, WordList& list) {
    if (!validUtf8(text)) return false;
    WordList parsed;
    while (!text.empty()) {
        auto end = std::min(text.find('\n'), text.size());
        auto word = trimSpace(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (word.empty()) continue;
        if (parsed.words_.size() == maxWords || countRunes(word) > maxWordRunes) return false;
        auto folded = foldForMatch(word);
        if (folded.empty() ||
            std::find(parsed.folded_.begin(), parsed.folded_.end(), folded) != parsed.folded_.end())
            continue;
        parsed.words_.emplace_back(word);
        parsed.folded_.push_back(std::move(folded));
    }
    list = std::move(parsed);
    return true;
}

bool WordList::matches(std::string_view text) const {
    if (folded_.empty()) return false;
    auto folded = foldForMatch(text);
    for (const auto& w : folded_)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace tavelo
