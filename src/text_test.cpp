#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unicode.hpp"

using namespace tavelo;

namespace {

TEST(TrimSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    const char* spaces[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (std::string sp : spaces) {
        SCOPED_TRACE(testing::PrintToString(sp));
        EXPECT_EQ(trimSpace(sp + "x" + sp), "x");
        EXPECT_EQ(trimSpace(sp + sp + "中" + sp + sp), "中");
        EXPECT_EQ(trimSpace(sp), "");
    }
}

TEST(TrimSpace, Cases) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  hello\n", "hello"},
        {"", ""},
        {"\u3000\u3000", ""},
        {" \t\r\n ", ""},
        {" a\nb\r\n c ", "a\nb\r\n c"},
        // Neighbours of the white-space ranges, and the invisible characters that are not
        // white space, stay.
        {"\b x \x0E", "\b x \x0E"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},
        {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
        {"\u180Ex\u2027", "\u180Ex\u2027"},
        // Ill-formed bytes are never trimmed, however much they look like white space.
        {"\x85x\x85", "\x85x\x85"},
        {" \xFF ", "\xFF"},
        {"x\xE3\x80", "x\xE3\x80"},          // U+3000 cut short
        {"x\xC2\x85\x85", "x\xC2\x85\x85"},  // U+0085 and a stray continuation byte
        {"x\xE0\x80\xA0", "x\xE0\x80\xA0"},  // overlong U+0020
        {"\xF0\xE3\x80\x80", "\xF0"},        // a broken lead byte before U+3000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trimSpace(c.in), c.want);
    }
}

TEST(ValidUtf8, Cases) {
    struct Case {
        std::string in;
        bool want;
    } cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\x7F", true},
        {"\u00E9", true},
        {"\u4E2D\u6587", true},
        {"\U0001F600", true},
        {"\uD7FF\uE000", true},  // both sides of the surrogates
        {"\U0010FFFF", true},
        {"\xFF", false},
        {"ok\xFE", false},
        {"\xED\xA0\x80", false},      // U+D800
        {"\xED\xBF\xBF", false},      // U+DFFF
        {"\xC0\xAF", false},          // overlong '/'
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong
        {"\xE0\x9F\xBF", false},      // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xE4\xB8", false},  // truncated
        {"\xF0\x9F\x98", false},
        {"a\xC3", false},
        {"\x80", false},  // stray continuation
        {"a\xBF"
         "b",
         false},
        {"\xC3\xA9\xA9", false},
        {"\xC3"
         "A",
         false},  // missing continuation
        {"\xE4"
         "a\xAD",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(validUtf8(c.in), c.want);
    }
}

TEST(PercentDecode, Table) {
    std::string out;
    EXPECT_TRUE(percentDecode("/a%20b%2f%C3%A9+", out));
    EXPECT_EQ(out, "/a b/\xC3\xA9+");
    for (const char* bad : {"%", "%2", "%zz", "a%g0", "%%"})
        EXPECT_FALSE(percentDecode(bad, out)) << bad;
}

TEST(EqualsNoCase, FoldsAsciiLettersOnly) {
    struct Case {
        std::string a, b;
        bool want;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"100-CONTINUE", "100-continue", true},
        {"", "", true},
        {"a", "ab", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII is folded
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(equalsNoCase(c.a, c.b), c.want);
        EXPECT_EQ(equalsNoCase(c.b, c.a), c.want);
    }
}

TEST(Hex, DigitsBothWays) {
    for (unsigned v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(hexValue(hexDigit(v)), int(v));
        EXPECT_EQ(hexValue(hexDigit(v, true)), int(v));
    }
    EXPECT_EQ(hexDigit(0xAB), 'b');
    EXPECT_EQ(hexDigit(10, true), 'A');
    for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(DecodeRune, LengthsAndCodePoints) {
    struct Case {
        std::string in;
        char32_t cp;
        std::size_t len;
    } cases[] = {
        {"a", U'a', 1},
        {"\u00E9x", 0xE9, 2},
        {"\u4E2D", 0x4E2D, 3},
        {"\U0001F600", 0x1F600, 4},
        {"\xC0\x80", 0, 0},          // overlong
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xE4\xB8", 0, 0},          // cut short
        {"\x80", 0, 0},              // stray continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        Rune r = decodeRune(c.in, 0);
        EXPECT_EQ(r.len, c.len);
        if (r.len) {
            EXPECT_EQ(r.cp, c.cp);
        }
    }
}

TEST(CountRunes, CountsCodePoints) {
    std::string cjk, emoji;
    for (int i = 0; i < 100; ++i) {
        cjk += "\u4E2D";
        emoji += "\U0001F600";
    }
    EXPECT_EQ(countRunes(cjk), 100u);
    EXPECT_EQ(countRunes(cjk + "\u6587"), 101u);
    EXPECT_EQ(countRunes(emoji), 100u);
    EXPECT_EQ(countRunes("\U0001F44D\U0001F3FD"), 2u);  // thumbs up with a skin tone
    EXPECT_EQ(countRunes("a\u00E9\u4E2D\U0001F600"), 4u);
    EXPECT_EQ(countRunes(""), 0u);
}

TEST(AppendUtf8, EncodesWhatDecodeRuneReads) {
    for (char32_t c :
         {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string s;
        appendUtf8(s, c);
        Rune r = decodeRune(s, 0);
        EXPECT_EQ(r.cp, c);
        EXPECT_EQ(r.len, s.size()) << std::hex << unsigned(c);
    }
}

TEST(WithoutBidiControls, RemovesEmbeddingsOverridesAndIsolatesOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"plain 文字", "plain 文字"},
        // Right-to-left override before a reversed word: the screen would draw "bad".
        {"\u202Edab", "dab"},
        {"\u202A\u202B\u202C\u202D\u202E", ""},
        {"a\u2066b\u2067c\u2068d\u2069", "abcd"},
        // Their neighbours, the other format characters and the marks stay: U+2029, U+202F,
        // U+2065, U+206A, the left-to-right and right-to-left marks.
        {"\u2029\u202F\u2065\u206A\u200E\u200F", "\u2029\u202F\u2065\u206A\u200E\u200F"},
        {"\u2061\u2062x\u20AC", "\u2061\u2062x\u20AC"},  // same lead byte E2, other code points
        {"\u202E\u202E", ""},
        {"x\u202E", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutBidiControls(c.in), c.want) << c.in;
}

TEST(UnicodeClasses, FormatAndDefaultIgnorableAtTheirEdges) {
    struct Case {
        char32_t c;
        bool format, ignorable;
    } cases[] = {
        {'a', false, false},     {0xAC, false, false},     {0xAD, true, true},
        {0x600, true, false},  // Arabic number sign: a visible format character
        {0x200B, true, true},    {0x200A, false, false},  // zero-width space; hair space
        {0x2064, true, true},    {0x2065, false, true},   // unassigned, yet ignorable
        {0x3164, false, true},   {0x115F, false, true},   // Hangul fillers are letters
        {0xFE0F, false, true},   {0xE0100, false, true},  // variation selectors
        {0xE007F, true, true},   {0xE0080, false, true},   {0xE0FFF, false, true},
        {0xE1000, false, false}, {0x10FFFF, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isFormat(c.c), c.format) << std::hex << unsigned(c.c);
        EXPECT_EQ(isDefaultIgnorable(c.c), c.ignorable) << std::hex << unsigned(c.c);
    }
}

}  // namespace
