// UTF-8 validation, code-point counting and white-space trimming, each held against a plain
// reference written straight from RFC 3629 and the White_Space list: decode the whole input
// into code points (or single bad bytes), then trim and count on that list. Then the blocked
// words: the input's lines up to a NUL byte are a word list, the rest a message, and the
// automaton's answer is held against a plain search of each folded word in the folded message.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "limits.hpp"
#include "text.hpp"
#include "words.hpp"

using namespace tavelo;

namespace {

struct Piece {
    std::size_t start, length;
    long cp;  // -1 for a byte that starts no well-formed sequence
};

// Decodes by the definition: the lead byte gives the length, every following byte must be
// 10xxxxxx, and the value must be the shortest form, no surrogate and at most U+10FFFF.
std::vector<Piece> decode(std::string_view s) {
    std::vector<Piece> out;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
        long cp = -1;
        if (len && i + len <= s.size()) {
            long v = len == 1 ? b : b & (0xFF >> (len + 1));
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                unsigned c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) ok = false;
                v = (v << 6) | (c & 0x3F);
            }
            static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= least[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
        }
        if (cp < 0) len = 1;
        out.push_back({i, len, cp});
        i += len;
    }
    return out;
}

bool whiteSpace(long c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    auto pieces = decode(s);
    bool valid = true;
    for (auto& p : pieces) valid = valid && p.cp >= 0;
    check(validUtf8(s) == valid, "validUtf8 differs");
    if (valid) check(countRunes(s) == pieces.size(), "countRunes differs");

    std::size_t first = 0, last = pieces.size();
    while (first < last && pieces[first].cp >= 0 && whiteSpace(pieces[first].cp)) ++first;
    while (last > first && pieces[last - 1].cp >= 0 && whiteSpace(pieces[last - 1].cp)) --last;
    std::string_view want;
    if (first < last) {
        auto begin = pieces[first].start;
        want = s.substr(begin, pieces[last - 1].start + pieces[last - 1].length - begin);
    }
    auto got = trimSpace(s);
    check(got == want, "trimSpace differs");
    // The result is a view into the input, so the handler stores exactly what was sent.
    check(got.empty() || (got.data() >= s.data() && got.data() + got.size() <= s.data() + s.size()),
          "trimSpace left its input");

    // The audience endpoint's whole decision on a body, against the reference.
    bool accepted = !got.empty() && validUtf8(got) && countRunes(got) <= maxRunes;
    bool wanted = valid && first < last && last - first <= maxRunes;
    check(accepted == wanted, "message acceptance differs");

    if (!valid) return 0;
    std::string noBidi;
    for (auto& p : pieces)
        if (!isBidiControl(char32_t(p.cp))) noBidi.append(s.substr(p.start, p.length));
    check(withoutBidiControls(s) == noBidi, "withoutBidiControls differs");

    auto folded = foldForMatch(s);
    check(validUtf8(folded) && foldForMatch(folded) == folded, "folding twice differs from once");
    auto nul = std::min(s.find('\0'), s.size());
    auto message = s.substr(std::min(nul + 1, s.size()));
    WordList list;
    if (WordList::parse(s.substr(0, nul), list)) {
        auto foldedMessage = foldForMatch(message);
        bool want = false;
        for (const auto& w : list.words()) {
            auto f = foldForMatch(w);
            check(!f.empty(), "a kept word folds to nothing");
            want = want || foldedMessage.find(f) != std::string::npos;
        }
        check(list.matches(message) == want, "the automaton differs from a plain search");
    }
    return 0;
}
