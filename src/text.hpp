#pragma once
// Text at the byte level, each rule once: ASCII letter case, hex digits and percent escapes,
// and, for message texts, Unicode white space, strict UTF-8 and code-point counting.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavelo {

// ASCII classes and case, whatever the locale: bytes outside ASCII are no letter or digit and
// keep their value.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether a and b are equal when ASCII letters compare without case; other bytes compare as
// they are.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

// The hex digit for the low four bits of v, a small letter unless upper.
constexpr char hexDigit(unsigned v, bool upper = false) {
    constexpr char digits[] = "0123456789abcdef";
    char c = digits[v & 15];
    return upper && c >= 'a' ? char(c - 'a' + 'A') : c;
}

// The value of the hex digit c in either case, or -1 when c is none.
constexpr int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; returns false on a malformed escape. "+" stays "+".
bool percentDecode(std::string_view in, std::string& out);

// One UTF-8 sequence decoded: its code point and its length in bytes; len 0 marks an
// ill-formed one.
struct Rune {
    char32_t cp = 0;
    std::size_t len = 0;
};

// Decodes the sequence that begins at s[i] (i < s.size()) by RFC 3629: overlongs, surrogates,
// code points above U+10FFFF and stray or missing continuation bytes are ill-formed.
Rune decodeRune(std::string_view s, std::size_t i);

// Appends c (at most U+10FFFF, no surrogate) in UTF-8.
void appendUtf8(std::string& out, char32_t c);

// Whether c is a bidirectional embedding, override or isolate (U+202A–U+202E, U+2066–U+2069):
// the characters that make a text draw in another order than it is read.
constexpr bool isBidiControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// s (valid UTF-8) without its bidirectional embeddings, overrides and isolates, so that what is
// checked, kept and shown is drawn in the order it is read.
std::string withoutBidiControls(std::string_view s);

// Whether c has Unicode's White_Space property: U+0009–U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWhiteSpace(char32_t c);

// s without the well-formed White_Space characters at either end (U+0009–U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// U+200B and U+FEFF are not white space. Ill-formed bytes are never trimmed.
std::string_view trimSpace(std::string_view s);

// Whether s is well-formed UTF-8 by RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF, no stray or missing continuation bytes.
bool validUtf8(std::string_view s);

// The number of code points of s, which must be valid UTF-8.
std::size_t countRunes(std::string_view s);

}  // namespace tavelo
