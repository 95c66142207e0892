#pragma once
// Unicode past the bytes of UTF-8, from the tables scripts/unicode-tables.py makes: the classes
// the command line hides, and the fold under which the host's blocked words are compared.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.hpp"
#include "unicode_tables.hpp"

namespace tavelo {

// Whether c has general category Cf (format: zero-width joiners, bidirectional controls, soft
// hyphen, tags and the like).
bool isFormat(char32_t c);

// Whether c has Unicode's Default_Ignorable_Code_Point property: drawn as nothing when it is
// not understood (Cf less the visible ones, variation selectors, Hangul fillers, ...).
bool isDefaultIgnorable(char32_t c);

namespace detail {

inline std::uint16_t foldValue(char32_t c) {
    using namespace unicode_tables;
    return foldStage2[std::size_t(foldStage1[c >> 7]) << 7 | (c & 127)];
}

// Hangul's conjoining jamo compose as NFC does, so a syllable and its spelled-out jamo (or a
// final consonant after a syllable) fold alike, with the syllable the result.
constexpr char32_t hangulBase = 0xAC00, choseongBase = 0x1100, jungseongBase = 0x1161,
                   jongseongBase = 0x11A7;
constexpr bool isChoseong(char32_t c) { return c - choseongBase < 19; }
constexpr bool isOpenSyllable(char32_t c) {
    return c - hangulBase < 11172 && (c - hangulBase) % 28 == 0;
}

}  // namespace detail

// Calls emit(c) for each code point of the fold of s (valid UTF-8; other bytes fold to
// something unspecified, read within s), in order, and stops early
// when emit returns false; returns whether it went to the end. Two texts that fold alike look
// alike on a screen, as far as Unicode's data can tell: the fold is NFKC with full case
// folding, then Default_Ignorable code points, White_Space, marks (after canonical
// decomposition), punctuation, symbols, controls and emoji removed, letters that look like
// another script's letter (Cyrillic а, Greek ο) mapped to that one by Unicode's confusables,
// and traditional Chinese characters to simplified ones. Letters and digits stay: "a1b" does
// not fold to "ab". Without allocating; the tables say how each code point folds.
template <class Emit>
bool foldRunes(std::string_view s, Emit&& emit) {
    using namespace detail;
    char32_t held = 0;  // a choseong or open syllable the next jamo may join
    auto put = [&](char32_t c) {
        if (held) {
            if (isChoseong(held) && c - jungseongBase < 21) {
                held = hangulBase + ((held - choseongBase) * 21 + (c - jungseongBase)) * 28;
                return true;
            }
            if (isOpenSyllable(held) && c - jongseongBase - 1 < 27) {
                c = held + (c - jongseongBase);
                held = 0;
                return emit(c);
            }
            char32_t h = held;
            held = 0;
            if (!emit(h)) return false;
        }
        if (isChoseong(c) || isOpenSyllable(c)) {
            held = c;
            return true;
        }
        return emit(c);
    };
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            if (auto f = unicode_tables::asciiFold[b]; f && !put(f)) return false;
            continue;
        }
        // Valid UTF-8: the lead byte tells the length, and every byte is there. Text that is
        // not is still read within its bounds.
        if (i + (b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4) > s.size()) break;
        auto at = [&](std::size_t k) { return char32_t(s[i + k] & 0x3F); };
        char32_t c;
        if (b < 0xE0) {
            c = (b & 0x1F) << 6 | at(1);
            i += 2;
        } else if (b < 0xF0) {
            c = (b & 0x0F) << 12 | at(1) << 6 | at(2);
            i += 3;
        } else {
            c = (b & 0x07) << 18 | at(1) << 12 | at(2) << 6 | at(3);
            i += 4;
        }
        if (c >= 0x110000) c = 0xFFFD;
        auto v = foldValue(c);
        if (v == 0) {
            if (!put(c)) return false;
        } else if (v > 1) {
            auto seq = unicode_tables::foldSequences[v - 2];
            const char32_t* p = unicode_tables::foldPool + (seq >> 5);
            for (auto end = p + (seq & 31); p != end; ++p)
                if (!put(*p)) return false;
        }
    }
    return !held || emit(held);
}

}  // namespace tavelo
