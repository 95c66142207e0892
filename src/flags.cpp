#include "flags.hpp"

#include <optional>
#include <string_view>

#include "text.hpp"
#include "unicode.hpp"

namespace tavelo {

namespace {

constexpr std::string_view testName = "test";
constexpr std::string_view testHelp = "print host address instead of launching browser";

// Whether a well-formed code point can be shown as is inside a quoted text: not a control, a
// non-ASCII space or separator, a format character, private use, a noncharacter or in a wholly
// unassigned plane; any other unassigned code point is shown as is.
bool isPrintable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    if (c < 0xA0 || isWhiteSpace(c) || isFormat(c)) return false;
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range hidden[] = {
        {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0x40000, 0xDFFFF},
        {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) return false;
    for (const Range& r : hidden)
        if (c >= r.lo && c <= r.hi) return false;
    return true;
}

void appendHex(std::string& out, char32_t c, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigit(c >> shift);
}

// s in double quotes, in the form a command-line user can read back: quotes and backslashes
// escaped, controls by their short escape or \xNN, other hidden code points as \uNNNN or
// \UNNNNNNNN, and each byte outside a well-formed sequence as \xNN.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        Rune r = decodeRune(s, i);
        if (r.len == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        char32_t c = r.cp;
        std::size_t len = r.len;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (isPrintable(c)) {
            out.append(s.substr(i, len));
        } else if (c < 0x80) {
            switch (c) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default: out += "\\x"; appendHex(out, c, 2);
            }
        } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += "\\U";
            appendHex(out, c, 8);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::optional<bool> parseBool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

Flags failure(std::string message) {
    Flags f;
    f.outcome = Flags::Outcome::error;
    f.message = std::move(message);
    return f;
}

}  // namespace

Flags parseFlags(const std::vector<std::string>& args) {
    Flags flags;
    for (const std::string& arg : args) {
        // A lone "-" and anything not starting with a dash is where the options end.
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;
            dashes = 2;
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
        std::string_view value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != testName) {
            // h and help are no flags; any value after them is not looked at.
            if (name == "h" || name == "help") {
                Flags help;
                help.outcome = Flags::Outcome::help;
                return help;
            }
            return failure("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            flags.test = true;
        } else if (auto b = parseBool(value)) {
            flags.test = *b;
        } else {
            return failure("invalid boolean value " + quote(value) + " for -" +
                           std::string(testName) + ": parse error");
        }
    }
    return flags;
}

std::string usageText(std::string_view program) {
    std::string out = "Usage of ";
    out += program;
    out += ":\n  -";
    out += testName;
    out += "\n    \t";
    out += testHelp;
    out += '\n';
    return out;
}

}  // namespace tavelo
