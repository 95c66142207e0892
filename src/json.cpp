#include "json.hpp"

#include <array>
#include <charconv>

#include "text.hpp"

namespace tavelo {

namespace {

// Room for the quotes and comma around each string, plus a little for escapes, so that the
// usual document is built without growing the string.
constexpr std::size_t perStringOverhead = 8;

// "\u00" followed by two hex digits for every control byte without a short form.
constexpr auto controlEscapes = [] {
    std::array<std::array<char, 6>, 0x20> t{};
    for (unsigned i = 0; i < 0x20; ++i) t[i] = {'\\', 'u', '0', '0', hexDigit(i >> 4), hexDigit(i)};
    return t;
}();

// The escape for byte c when written alone, or an empty view when c can be copied as is.
// The three bytes of U+2028/U+2029 are dealt with by the caller.
constexpr std::string_view asciiEscape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        // Kept out of the document so that it can never close a script or open markup
        // wherever it ends up embedded.
        case '<': return "\\u003c";
        case '>': return "\\u003e";
        case '&': return "\\u0026";
        default:
            if (c < 0x20) return {controlEscapes[c].data(), 6};
            return {};
    }
}

// Bytes that may need an escape: those asciiEscape escapes, and 0xE2, which begins U+2028 and
// U+2029. Every other byte is copied as it is, after one lookup.
constexpr auto mayEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x80; ++c) t[c] = !asciiEscape(static_cast<unsigned char>(c)).empty();
    t[0xE2] = true;
    return t;
}();

std::size_t stringsBytes(const auto& texts) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) total += texts[i].size() + perStringOverhead;
    return total;
}

// Appends texts as an array, or null when there are none: the console tells "nothing yet"
// by null.
void appendStringArray(std::string& out, const auto& texts) {
    if (texts.empty()) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, texts[i]);
    }
    out += ']';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    // Copies runs of plain bytes in one go; only bytes that need an escape break a run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!mayEscape[c]) continue;
        std::string_view esc;
        std::size_t width = 1;
        if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            // U+2028 and U+2029 end a line in script source, though not in JSON.
            esc = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            width = 3;
        } else if (c < 0x80) {
            esc = asciiEscape(c);
        }
        if (esc.empty()) continue;
        out.append(s.data() + run, i - run);
        out += esc;
        i += width - 1;
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

std::string feedDocument(std::int64_t seq, const MessageWindow& texts) {
    std::string out;
    out.reserve(40 + stringsBytes(texts));
    out += "{\"Seq\":";
    char digits[24];  // room for every int64_t, so to_chars cannot fail
    out.append(digits, std::to_chars(digits, digits + sizeof digits, seq).ptr);
    out += ",\"Messages\":";
    appendStringArray(out, texts);
    out += "}\n";
    return out;
}

std::string inviteDocument(const std::vector<std::string>& urls) {
    std::string out;
    out.reserve(8 + stringsBytes(urls));
    appendStringArray(out, urls);
    out += '\n';
    return out;
}

}  // namespace tavelo
