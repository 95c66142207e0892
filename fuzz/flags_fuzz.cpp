// The command line: parseFlags against a reference of the rules written out plainly, and the
// quoted value in the invalid-boolean message read back to the exact bytes given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "flags.hpp"
#include "text.hpp"

using namespace tavelo;

namespace {

// The expected outcome; for the invalid-boolean error only the value, since its quoting is
// checked by reading it back.
struct Expected {
    Flags::Outcome outcome = Flags::Outcome::run;
    bool test = false;
    std::string message;
    std::optional<std::string> badValue;
};

Expected reference(const std::vector<std::string>& args) {
    Expected e;
    for (const auto& arg : args) {
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            e.outcome = Flags::Outcome::error;
            e.message = "bad flag syntax: " + arg;
            return e;
        }
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            e.outcome = Flags::Outcome::help;
            e.test = false;
            return e;
        }
        if (name != "test") {
            e.outcome = Flags::Outcome::error;
            e.message = "flag provided but not defined: -" + name;
            return e;
        }
        if (!value) {
            e.test = true;
            continue;
        }
        const std::string& v = *value;
        if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
            e.test = true;
        } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" ||
                   v == "False") {
            e.test = false;
        } else {
            e.outcome = Flags::Outcome::error;
            e.badValue = v;
            return e;
        }
    }
    return e;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a double-quoted text with backslash escapes back into bytes; nothing when it is not
// one, or when it holds a raw control character or quote.
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        unsigned char c = q[i];
        if (c < 0x20 || c == 0x7F || c == '"') return std::nullopt;
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (++i >= q.size()) return std::nullopt;
        char e = q[i];
        static const std::string_view simple = "abfnrtv\\\"", meaning = "\a\b\f\n\r\t\v\\\"";
        if (auto k = simple.find(e); k != std::string_view::npos) {
            out += meaning[k];
            continue;
        }
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0 || i + digits >= q.size()) return std::nullopt;
        unsigned long v = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
            int d = hexDigit(q[i + k]);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<unsigned long>(d);
        }
        i += digits;
        if (e == 'x')
            out += char(v);
        else if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return std::nullopt;
        else
            appendUtf8(out, static_cast<char32_t>(v));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Arguments are separated by NUL bytes, as on a real command line.
    std::vector<std::string> args;
    std::string input(reinterpret_cast<const char*>(data), size);
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            auto nul = input.find('\0', start);
            args.push_back(input.substr(start, nul - start));
            if (nul == std::string::npos) break;
            start = nul + 1;
        }
    }
    Flags got = parseFlags(args);
    Expected want = reference(args);
    check(got.outcome == want.outcome, "outcome differs");
    if (got.outcome == Flags::Outcome::run) check(got.test == want.test, "flag value differs");
    if (got.outcome != Flags::Outcome::error) return 0;
    if (!want.badValue) {
        check(got.message == want.message, "error message differs");
        return 0;
    }
    const std::string head = "invalid boolean value ", tail = " for -test: parse error";
    check(got.message.starts_with(head) && got.message.ends_with(tail), "error message form");
    auto quoted = std::string_view(got.message).substr(head.size());
    quoted.remove_suffix(tail.size());
    auto back = unquote(quoted);
    check(back.has_value(), "value not quoted");
    check(*back == *want.badValue, "quoted value does not read back");
    check(validUtf8(quoted), "quoted value is not UTF-8");
    return 0;
}
