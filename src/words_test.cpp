#include "words.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>

#include "text.hpp"

using namespace tavelo;

namespace {

TEST(Words, FoldedForms) {
    struct Case {
        const char* in;
        const char* folded;
    } cases[] = {
        {"", ""},
        {"Bad", "bad"},
        // Full-width letters and the ideographic space, a zero-width joiner inside.
        {"\uFF22\u3000\uFF41\u200D\uFF24", "bad"},
        {"b\u00ADa\u200Bd\uFEFF", "bad"},      // soft hyphen, zero-width space, BOM
        {"b\u202Ea\u2066d\U000E0041", "bad"},  // bidi controls, a tag character
        {"b a\td\r\n\u00A0\u2003", "bad"},     // white space of every width
        {"\uFF01\uFF5E\uFF10", "0"},           // full-width punctuation goes, the digit stays
        {"ÀÉ×Þ", "aeþ"},                       // accents and the sign × go; þ is a letter
        {"Straße \uFB03", "strasseffi"},       // full case folding; the ligature ﬃ
        {"傻瓜 笨蛋", "傻瓜笨蛋"},             // no case, kept
        {"\U0001F600\u2764\uFE0F", ""},        // emoji, with or without their selector
        {"a1b \u2460\u00BD", "a1b112"},        // digits stay: ① is 1, ½ is 1 and 2 (⁄ goes)
        {"\u1112\u1161\u11AB\uAD6D", "\uD55C\uAD6D"},  // jamo compose into the syllable 한
        {"頭髮", "头发"},
    };
    for (const auto& c : cases) EXPECT_EQ(foldForMatch(c.in), c.folded) << c.in;
}

// Each spelling a troll might use to slip a word past the list; in both directions where the
// host may have typed either form.
TEST(Words, SpellingsThatLookTheSameMatch) {
    struct Case {
        const char* what;
        const char* word;
        const char* message;
    } cases[] = {
        {"variation selectors", "bad", "b\uFE0Fa\U000E0100d"},
        {"Hangul fillers", "bad", "b\u3164a\u115F\u1160d\uFFA0"},
        {"zero-width joiners and spaces", "bad", "b\u200Da\u200C\u200Bd\u2060"},
        {"full-width", "bad", "\uFF22\uFF21\uFF24"},
        {"precomposed accent", "cafe", "caf\u00E9"},
        {"decomposed accent", "caf\u00E9", "CAFE\u0301"},
        {"stacked marks", "bad", "b\u0336\u0301a\u0489\u0300d\u20DD"},
        {"CJK compatibility ideograph", "豈有此理", "\uF900有此理"},
        {"Kangxi radicals", "一口", "\u2F00\u2F1D"},
        {"mathematical bold", "fuck", "\U0001D41F\U0001D42E\U0001D41C\U0001D424"},
        {"mathematical fraktur capitals", "fuck", "\U0001D509\U0001D518\u212D\U0001D50E"},
        {"circled letters", "shit", "\u24E2\u24D7\u24D8\u24E3"},
        {"Cyrillic lookalikes", "soap", "\u0455\u043E\u0430\u0440"},
        {"Cyrillic word, Latin message", "\u0441\u043E\u0440", "cop"},
        {"Greek lookalikes", "bot", "b\u03BFt"},
        {"symbols between the letters", "bad", "b.a-d!"},
        {"emoji between the letters", "bad", "b\U0001F4A9a\u2605d\U0001F44D\U0001F3FD"},
        {"traditional message, simplified word", "头发", "你的頭髮"},
        {"simplified message, traditional word", "頭髮", "你的头发"},
        {"traditional compatibility form", "门", "\u2FA8"},
        {"Hangul jamo spelled out", "한국", "\u1112\u1161\u11AB\u1100\u116E\u11A8"},
    };
    for (const auto& c : cases) {
        WordList list;
        ASSERT_TRUE(WordList::parse(c.word, list)) << c.what;
        EXPECT_TRUE(list.matches(c.message)) << c.what;
    }
}

TEST(Words, TextsWithoutTheWordDoNotMatch) {
    struct Case {
        const char* word;
        const char* message;
    } cases[] = {
        {"bad", "good"},
        {"bad", "b1ad"},  // a digit between is a digit: "b4d"-style spellings are the host's
        {"ab", "a1b"},
        {"bad", "dab"},
        // A right-to-left override draws "dab" as "bad"; the handler takes the override out
        // (withoutBidiControls) so the stage shows "dab", and "dab" is no match.
        {"bad", "\u202Edab"},
        {"头发", "发"},
        {"hello", "\u043D\u0435llo"},  // a small Cyrillic н does not look like h
    };
    for (const auto& c : cases) {
        WordList list;
        ASSERT_TRUE(WordList::parse(c.word, list));
        EXPECT_FALSE(list.matches(c.message)) << c.message;
    }
}

TEST(Words, ListMatchesFoldedInsideFoldedMessages) {
    WordList list;
    ASSERT_TRUE(WordList::parse("bad\r\n  傻 瓜 \n\n\u200D\nBAD\nb-a-d\n!!\n", list));
    // Empty lines, words that fold to nothing and repeats are left out.
    EXPECT_EQ(list.words(), (std::vector<std::string>{"bad", "傻 瓜"}));
    for (const char* hit : {"so bad", "Ｂ ａ\u200DＤ day", "你个傻瓜", "B-A-D? no: BAD", "bäd"})
        EXPECT_TRUE(list.matches(hit)) << hit;
    for (const char* miss : {"good", "傻", "ba", ""}) EXPECT_FALSE(list.matches(miss)) << miss;
    EXPECT_FALSE(WordList().matches("bad"));
}

// The automaton against the plain search it replaces, over a small alphabet so that words
// overlap, share prefixes and sit inside each other. Uppercase and a full-width letter check
// that text and words are folded before the automaton sees them.
TEST(Words, AutomatonAgreesWithPlainSearch) {
    std::mt19937 random(20240611);
    const char* letters[] = {"a", "b", "c", "A", "字", "\uFF42"};
    auto randomText = [&](std::size_t maxLen) {
        std::string s;
        for (auto n = random() % (maxLen + 1); n > 0; --n) s += letters[random() % 6];
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        std::vector<std::string> folded;
        for (auto n = 1 + random() % 12; n > 0; --n) {
            auto word = randomText(5);
            if (word.empty()) continue;
            text += word + "\n";
            folded.push_back(foldForMatch(word));
        }
        WordList list;
        ASSERT_TRUE(WordList::parse(text, list));
        for (int k = 0; k < 10; ++k) {
            auto message = randomText(24);
            auto foldedMessage = foldForMatch(message);
            bool want = false;
            for (const auto& w : folded) want = want || foldedMessage.find(w) != std::string::npos;
            ASSERT_EQ(list.matches(message), want) << text << "| " << message;
        }
    }
}

TEST(Words, LimitsRefuseWholeAndKeepTheOldList) {
    WordList list;
    ASSERT_TRUE(WordList::parse("keep", list));
    std::string many;
    for (std::size_t i = 0; i < maxWords; ++i) many += "w" + std::to_string(i) + "\n";
    std::string longest;
    for (std::size_t i = 0; i < maxWordRunes; ++i) longest += "字";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {many, true},
        {many + "one more", false},
        {many + "\n \n", true},  // blank lines are no words
        {longest, true},
        {longest + "字", false},
        {"ok\n\xFF\n", false},  // not UTF-8
        {"", true},             // clears the list
    };
    for (const auto& c : cases) {
        WordList before = list;
        EXPECT_EQ(WordList::parse(c.text, list), c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_EQ(list.words(), before.words());
            EXPECT_EQ(list.matches("keep"), before.matches("keep"));
        }
    }
    EXPECT_TRUE(list.empty());
}

// Folding twice is folding once, for every code point alone and after a letter: what the fold
// makes is never folded on (a table entry that points at another entry would show here).
TEST(Words, FoldIsIdempotentForEveryCodePoint) {
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c == 0xD800) c = 0xE000;
        std::string s = "a";
        appendUtf8(s, c);
        auto once = foldForMatch(s);
        ASSERT_EQ(foldForMatch(once), once) << std::hex << unsigned(c);
    }
}

// Unicode's normalisation conformance file: the five forms on each of its lines are one text
// in NFKC, so they must fold alike. Debian's unicode-data ships it compressed.
TEST(Words, NormalizationFormsFoldAlike) {
    std::string text;
#ifndef _WIN32
    if (std::unique_ptr<FILE, int (*)(FILE*)> in(
            popen("bzip2 -dc /usr/share/unicode/NormalizationTest.txt.bz2 2>/dev/null", "r"),
            pclose);
        in) {
        char buf[65536];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, in.get())) > 0;) text.append(buf, n);
    }
#endif
    if (text.empty())
        GTEST_SKIP() << "no /usr/share/unicode/NormalizationTest.txt.bz2 (unicode-data)";
    std::istringstream lines(text);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        std::istringstream fields(line);
        std::string forms[5];
        for (auto& form : forms) {
            std::string field;
            std::getline(fields, field, ';');
            std::istringstream hex(field);
            for (unsigned cp; hex >> std::hex >> cp;) appendUtf8(form, char32_t(cp));
        }
        auto want = foldForMatch(forms[3]);  // the NFKC form
        for (const auto& form : forms) ASSERT_EQ(foldForMatch(form), want) << line;
        ++checked;
    }
    EXPECT_GT(checked, 18000);
}

}  // namespace
