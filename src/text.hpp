#pragma once
// Message text rules: Unicode white space, strict UTF-8 and code-point counting.
#include <cstddef>
#include <string_view>

constexpr std::size_t maxBodyBytes = 640;
constexpr std::size_t maxRunes = 100;

// s without the well-formed White_Space characters at either end (U+0009–U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// U+200B and U+FEFF are not white space. Ill-formed bytes are never trimmed.
std::string_view trimSpace(std::string_view s);

// Whether s is well-formed UTF-8 by RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF, no stray or missing continuation bytes.
bool validUtf8(std::string_view s);

// The number of code points of s, which must be valid UTF-8.
std::size_t countRunes(std::string_view s);
