// What the blocked-word check adds to a post: folding a message of 100 code points, and
// matching it against no words, 500 short words (2–4 code points) and 500 long ones (20–100),
// half Latin and half Chinese, none of which the message contains (the post is accepted, so
// the whole message is read). Built by the root build's words_bench target (bench/CMakeLists.txt):
//   cmake --build build --target words_bench && build/bench-tools/words_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "text.hpp"
#include "words.hpp"

using namespace tavelo;

namespace {

const std::string latinText =
    "Thanks everyone for coming tonight! The next song is dedicated to the crew; sing along, loud "
    "& clear";
const std::string cjkText =
    "今天晚上的演出真是太精彩了，感谢所有的工作人员和现场的每一位朋友，下一首歌送给大家，一起唱吧！"
    "我们明年再见，祝大家"
    "新年快乐，身体健康，万事如意，心想事成，天天开心，工作顺利，学习进步，家庭幸福，平平安安";

std::u32string runes(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : b & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) c = c << 6 | (s[i + k] & 0x3F);
        out += c;
        i += len;
    }
    return out;
}

// count words of minLen..maxLen code points, half drawn from the Latin text's letters and half
// from the Chinese text's characters, none contained in either text.
WordList makeList(std::size_t count, std::size_t minLen, std::size_t maxLen) {
    std::mt19937 random(7);
    std::u32string latin = U"abcdefghijklmnopqrstuvwxyz", cjk;
    for (char32_t c : runes(cjkText))
        if (c >= 0x4E00 && c <= 0x9FFF) cjk += c;
    auto foldedLatin = foldForMatch(latinText), foldedCjk = foldForMatch(cjkText);
    std::string text;
    for (std::size_t n = 0; n < count;) {
        const auto& alphabet = n % 2 ? cjk : latin;
        std::string word;
        for (auto len = minLen + random() % (maxLen - minLen + 1); len > 0; --len) {
            char32_t c = alphabet[random() % alphabet.size()];
            appendUtf8(word, c);
        }
        auto folded = foldForMatch(word);
        if (foldedLatin.find(folded) != std::string::npos ||
            foldedCjk.find(folded) != std::string::npos)
            continue;
        text += word + "\n";
        ++n;
    }
    WordList list;
    if (!WordList::parse(text, list)) std::abort();
    return list;
}

void fold(benchmark::State& state, const std::string* text) {
    for (auto _ : state) benchmark::DoNotOptimize(foldForMatch(*text));
}

void match(benchmark::State& state, const std::string* text, std::size_t count, std::size_t minLen,
           std::size_t maxLen) {
    WordList list = count ? makeList(count, minLen, maxLen) : WordList();
    if (list.matches(*text)) state.SkipWithError("the message holds a word");
    for (auto _ : state) benchmark::DoNotOptimize(list.matches(*text));
}

// The check a post gets when the list is empty is the baseline: it returns at once.
BENCHMARK_CAPTURE(fold, latin, &latinText);
BENCHMARK_CAPTURE(fold, cjk, &cjkText);
BENCHMARK_CAPTURE(match, latin_0_words, &latinText, 0, 0, 0);
BENCHMARK_CAPTURE(match, latin_500_short, &latinText, 500, 2, 4);
BENCHMARK_CAPTURE(match, latin_500_long, &latinText, 500, 20, 100);
BENCHMARK_CAPTURE(match, cjk_0_words, &cjkText, 0, 0, 0);
BENCHMARK_CAPTURE(match, cjk_500_short, &cjkText, 500, 2, 4);
BENCHMARK_CAPTURE(match, cjk_500_long, &cjkText, 500, 20, 100);

}  // namespace

BENCHMARK_MAIN();
