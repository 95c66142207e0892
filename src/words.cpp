/*
 * Folds text to a comparable form and finds listed words in it with one scan. parse folds the
 * words, numbers their code points, builds a trie over those numbers and flattens it, with failure
 * links, into arrays that matches only reads. matches sends each folded rune through symbolOf and
 * next, carrying a single state until it lands on a marked node. Words and messages go through the
 * same foldRunes, which is what makes them comparable.
 */
#include "words.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "text.hpp"
#include "unicode.hpp"

namespace tavelo {

namespace {

std::size_t hashRune(char32_t c) { return std::size_t(c) * 0x9E3779B1u >> 7; }

}  // namespace

std::string foldForMatch(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    foldRunes(s, [&](char32_t c) {
        appendUtf8(out, c);
        return true;
    });
    return out;
}

bool WordList::parse(std::string_view text, WordList& list) {
    if (!validUtf8(text)) return false;
    WordList parsed;
    std::vector<std::u32string> folded;
    std::set<std::u32string> seen;
    while (!text.empty()) {
        auto end = std::min(text.find('\n'), text.size());
        auto word = trimSpace(text.substr(0, end));
        // The clamp covers a last line without a newline: for "bad", end is 3 and end + 1 would
        // pass the end of the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (word.empty()) continue;
        // Checked before folding, so length counts code points as typed, and once maxWords words
        // are kept even a repeated word refuses the text.
        if (parsed.words_.size() == maxWords || countRunes(word) > maxWordRunes) return false;
        std::u32string f;
        foldRunes(word, [&](char32_t c) {
            f += c;
            return true;
        });
        // An empty form would mark the root as a hit, and then any message with a folded rune
        // would match.
        if (f.empty() || !seen.insert(f).second) continue;
        parsed.words_.emplace_back(word);
        folded.push_back(std::move(f));
    }

    // Symbols, in the order they first occur.
    std::map<char32_t, std::uint32_t> symbols;
    for (const auto& w : folded)
        for (char32_t c : w) symbols.emplace(c, std::uint32_t(symbols.size() + 1));
    // A power of two allows masking, and at least half the slots stay free so that symbolOf's
    // probe for an unknown rune ends. 20 symbols give 64 slots.
    std::size_t tableSize = 16;
    while (tableSize < 2 * symbols.size()) tableSize *= 2;
    parsed.symbolTable_.assign(tableSize, {0, 0});
    for (auto [c, id] : symbols) {
        if (c < 128) {
            parsed.asciiSymbols_[c] = id;
            continue;
        }
        auto i = hashRune(c) & (tableSize - 1);
        while (parsed.symbolTable_[i].first) i = (i + 1) & (tableSize - 1);
        parsed.symbolTable_[i] = {c, id};
    }

    // The trie, then the failure links breadth first; the edges flattened as they are found.
    std::vector<std::map<std::uint32_t, std::uint32_t>> children(1);
    std::vector<std::uint8_t> ends(1);
    for (const auto& w : folded) {
        std::uint32_t node = 0;
        for (char32_t c : w) {
            auto [it, added] = children[node].emplace(symbols[c], std::uint32_t(children.size()));
            if (added) {
                children.emplace_back();
                ends.push_back(0);
            }
            node = it->second;
        }
        ends[node] = 1;
    }
    auto count = children.size();
    parsed.fail_.assign(count, 0);
    parsed.hit_ = ends;
    parsed.rootNext_.assign(symbols.size() + 1, 0);
    for (auto [symbol, child] : children[0]) parsed.rootNext_[symbol] = child;
    std::vector<std::uint32_t> order{0};
    for (std::size_t k = 0; k < order.size(); ++k) {
        auto node = order[k];
        for (auto [symbol, child] : children[node]) {
            // The root's children keep link 0: the search below would find the child itself, and
            // next could then loop forever.
            if (node != 0) {
                auto f = parsed.fail_[node];
                while (f != 0 && !children[f].count(symbol)) f = parsed.fail_[f];
                auto it = children[f].find(symbol);
                parsed.fail_[child] = it != children[f].end() ? it->second : 0;
            }
            // Breadth-first order has already settled the shallower failure node. With words "abc"
            // and "b", node "ab" fails to "b" and so becomes a hit.
            parsed.hit_[child] = parsed.hit_[child] || parsed.hit_[parsed.fail_[child]];
            order.push_back(child);
        }
    }
    // The extra entry closes the last node's range, since next reads edgeStart_[state + 1].
    parsed.edgeStart_.assign(count + 1, 0);
    for (std::size_t node = 0; node < count; ++node) {
        parsed.edgeStart_[node] = std::uint32_t(parsed.edges_.size());
        for (auto [symbol, child] : children[node]) parsed.edges_.push_back({symbol, child});
    }
    parsed.edgeStart_[count] = std::uint32_t(parsed.edges_.size());
    list = std::move(parsed);
    return true;
}

inline std::uint32_t WordList::symbolOf(char32_t c) const {
    if (c < 128) return asciiSymbols_[c];
    auto mask = symbolTable_.size() - 1;
    for (auto i = hashRune(c) & mask;; i = (i + 1) & mask) {
        if (symbolTable_[i].first == c) return symbolTable_[i].second;
        if (symbolTable_[i].first == 0) return 0;
    }
}

inline std::uint32_t WordList::next(std::uint32_t state, std::uint32_t symbol) const {
    if (symbol == 0) return 0;
    while (state != 0) {
        auto first = edges_.begin() + edgeStart_[state],
             last = edges_.begin() + edgeStart_[state + 1];
        auto it = last - first <= 8
                      ? std::find_if(first, last, [&](const Edge& e) { return e.symbol == symbol; })
                      : std::lower_bound(first, last, symbol, [](const Edge& e, std::uint32_t s) {
                            return e.symbol < s;
                        });
        // lower_bound can stop at a larger symbol, so equality is checked before the edge is
        // taken.
        if (it != last && it->symbol == symbol) return it->target;
        state = fail_[state];
    }
    return rootNext_[symbol];
}

bool WordList::matches(std::string_view text) const {
    // A default-constructed list has empty tables, which the lookups below would index out of
    // range.
    if (words_.empty()) return false;
    std::uint32_t state = 0;
    return !foldRunes(text, [&](char32_t c) {
        state = next(state, symbolOf(c));
        return !hit_[state];
    });
}

}  // namespace tavelo
