#pragma once
// The host's blocked words: how a message and a word are folded before they are compared, and
// the list that a message is checked against.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// The most words the host may block, and the most code points in one: room for any venue's
// list, while a check of the longest message against all of them stays a few microseconds.
constexpr std::size_t maxWords = 500;
constexpr std::size_t maxWordRunes = 100;

// s (valid UTF-8) as it is compared: full-width ASCII forms (U+FF01–U+FF5E) as ASCII; letters
// of Latin, Greek and Cyrillic in small case; White_Space and format characters (category Cf:
// zero-width spaces and joiners, bidirectional controls, soft hyphens, tags) removed. So
// "Ｂ ａ\u200dＤ" folds to "bad".
std::string foldForMatch(std::string_view s);

class WordList {
public:
    // The words of text, one a line: each trimmed of white space, empty lines skipped, and a
    // word whose folded form is empty or repeats an earlier one dropped. False, leaving list
    // unchanged, when text is not valid UTF-8, holds more than maxWords words or a word longer
    // than maxWordRunes.
    static bool parse(std::string_view text, WordList& list);

    // Whether the folded text contains any word's folded form.
    bool matches(std::string_view text) const;

    bool empty() const { return words_.empty(); }
    // The words as the host wrote them, in order.
    const std::vector<std::string>& words() const { return words_; }

private:
    std::vector<std::string> words_;
    std::vector<std::string> folded_;  // folded_[i] is foldForMatch(words_[i]), never empty
};

}  // namespace tavelo
