#pragma once
// The host's blocked words: how a message and a word are folded before they are compared, and
// the list that a message is checked against.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// The most words the host may block, and the most code points in one: room for any venue's
// list, while a check of the longest message against all of them stays a few microseconds.
constexpr std::size_t maxWords = 500;
constexpr std::size_t maxWordRunes = 100;

// s (valid UTF-8) as it is compared, in UTF-8: the fold of foldRunes (unicode.hpp), under which
// texts that a screen draws alike are equal. So "Ｂ ａ\u200dＤ", "b.a.d", "bäd" and Cyrillic
// "bаd" all fold to "bad", and "頭髮" to "头发".
std::string foldForMatch(std::string_view s);

class WordList {
public:
    // The words of text, one a line: each trimmed of white space, empty lines skipped, and a
    // word whose folded form is empty or repeats an earlier one dropped. False, leaving list
    // unchanged, when text is not valid UTF-8, holds more than maxWords words or a word longer
    // than maxWordRunes.
    static bool parse(std::string_view text, WordList& list);

    // Whether the folded text contains any word's folded form. One pass over the text,
    // whatever the number of words.
    bool matches(std::string_view text) const;

    bool empty() const { return words_.empty(); }
    // The words as the host wrote them, in order.
    const std::vector<std::string>& words() const { return words_; }

private:
    // The folded words as one Aho–Corasick automaton over code points. Code points that occur
    // in the words are numbered 1..n ("symbols"); any other one is 0 and leads back to the root.
    struct Edge {
        std::uint32_t symbol, target;
    };
    std::uint32_t symbolOf(char32_t c) const;
    std::uint32_t next(std::uint32_t state, std::uint32_t symbol) const;

    std::vector<std::string> words_;
    std::uint32_t asciiSymbols_[128] = {};
    std::vector<std::pair<char32_t, std::uint32_t>> symbolTable_;  // open addressing, 0 is free
    std::vector<std::uint32_t> rootNext_;  // by symbol: the root's every transition
    std::vector<std::uint32_t>
        edgeStart_;                    // node i's edges: edges_[edgeStart_[i], edgeStart_[i+1])
    std::vector<Edge> edges_;          // sorted by symbol within a node
    std::vector<std::uint32_t> fail_;  // the longest proper suffix that is a node
    std::vector<std::uint8_t> hit_;    // some word ends here or at a suffix
};

}  // namespace tavelo
