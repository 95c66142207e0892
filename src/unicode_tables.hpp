#pragma once
// The Unicode data the program compiles in, made by scripts/unicode-tables.py (which says from
// what) into unicode_tables.cpp. Read only through the functions of unicode.hpp.
#include <cstddef>
#include <cstdint>

namespace tavelo::unicode_tables {

// The fold of a code point c (see foldRunes in unicode.hpp): v = foldStage2[foldStage1[c >> 7]
// * 128 + (c & 127)] is 0 for c itself, 1 for nothing, else foldSequences[v - 2], which holds
// the sequence's offset in foldPool shifted left by 5 and its length in the low 5 bits.
extern const std::uint16_t foldStage1[];
extern const std::uint16_t foldStage2[];
extern const std::uint32_t foldSequences[];
extern const char32_t foldPool[];
// The same for ASCII, in one step: the byte c folds to, 0 for nothing.
extern const unsigned char asciiFold[128];

struct Range {
    char32_t first, last;
};
// Sorted, disjoint: general category Cf, and Default_Ignorable_Code_Point.
extern const Range formatRanges[];
extern const std::size_t formatRangesCount;
extern const Range defaultIgnorableRanges[];
extern const std::size_t defaultIgnorableRangesCount;

}  // namespace tavelo::unicode_tables
