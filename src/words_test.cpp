#include "words.hpp"

#include <gtest/gtest.h>

using namespace tavelo;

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
        {"\uFF01\uFF5E\uFF10", "!~0"},         // the ends of the full-width range
        {"ÀÉÞ×", "àéþ×"},                      // Latin-1: the sign × has no case
        {"ΣΩ Ё Я", "σωёя"},                    // Greek and Cyrillic
        {"傻瓜 笨蛋", "傻瓜笨蛋"},             // no case, kept
        {"\U0001F600", "\U0001F600"},          // four-byte characters kept whole
    };
    for (const auto& c : cases) EXPECT_EQ(foldForMatch(c.in), c.folded) << c.in;
}

TEST(Words, MatchesFoldedInsideFoldedMessages) {
    WordList list;
    ASSERT_TRUE(WordList::parse("bad\r\n  傻 瓜 \n\n\u200D\nBAD\n", list));
    // Empty lines, a word that folds to nothing and a repeat are left out.
    EXPECT_EQ(list.words(), (std::vector<std::string>{"bad", "傻 瓜"}));
    for (const char* hit : {"so bad", "Ｂ ａ\u200DＤ day", "你个傻瓜", "B-A-D? no: BAD"})
        EXPECT_TRUE(list.matches(hit)) << hit;
    for (const char* miss : {"b.a.d", "good", "傻", "b\u00E4d", ""})
        EXPECT_FALSE(list.matches(miss)) << miss;
    EXPECT_FALSE(WordList().matches("bad"));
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
        }
    }
    EXPECT_TRUE(list.empty());
}
