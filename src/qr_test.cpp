/*
 * Checks encodeQr against facts that don't come from it: a table of capacities and one known
 * symbol in every build, and a reference encoder where HAVE_QRCODEGEN_REF is set. The reference
 * tests pass random bytes, texts at the edges of each version and room addresses to
 * matchesReference, which compares version and size before the modules one by one. Each random
 * generator starts from a fixed seed, so with the same standard library a failing text comes back
 * on the next run.
 */
#include "qr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <string>

#if HAVE_QRCODEGEN_REF
#include <qrcodegen/qrcodegen.hpp>
#endif

using namespace tavelo;

namespace {

// Bytes that one byte-mode segment can hold at level M, indexed by version, as ISO/IEC 18004
// lists them.
constexpr int byteCapacity[41] = {0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                                  251,  287,  331,  362,  412,  450,  504,  560,  624,  666,  711,
                                  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370, 1452, 1538,
                                  1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

TEST(EncodeQr, TakesTheSmallestVersionThatHoldsTheText) {
    // No bytes at all still make a symbol; nullopt is kept for texts that are too long.
    EXPECT_EQ(encodeQr("")->version, 1);
    for (int v = 1; v <= 40; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        const auto full = encodeQr(std::string(byteCapacity[v], 'a'));
        // Stops the test here on nullopt, since the lines below dereference the result.
        ASSERT_TRUE(full);
        EXPECT_EQ(full->version, v);
        EXPECT_EQ(full->size, 4 * v + 17);
        // Version 1, for example, has 21 modules per side and so 441 in all.
        EXPECT_EQ(full->modules.size(), static_cast<std::size_t>(full->size * full->size));
        // One byte more must move up by exactly one version: 14 bytes stay in version 1 and 15
        // need version 2. Version 40 has nothing above it, and the next test covers what lies
        // beyond.
        if (v < 40) {
            EXPECT_EQ(encodeQr(std::string(byteCapacity[v] + 1, 'a'))->version, v + 1);
        }
    }
}

TEST(EncodeQr, RefusesTextsBeyondVersion40) {
    // 2332 is one byte past version 40's capacity. The largest length, 1048576, has its low 16
    // bits all zero, so a length cut down to the 16-bit count field of the large versions would
    // look like an empty text and seem to fit.
    for (std::size_t n : {2332, 2333, 3000, 1 << 20}) {
        EXPECT_EQ(encodeQr(std::string(n, 'a')), std::nullopt) << n << " bytes";
    }
}

// A known symbol, made independently of this encoder, so that the encoder is checked where no
// reference library is at hand.
TEST(EncodeQr, MatchesAKnownSymbol) {
    // clang-format off
    const char* expected[] = {
        "#######..#.#.#..##.#.####.#######",
        "#.....#..#..#####.#.##..#.#.....#",
        "#.###.#.##..##..#.#.##.#..#.###.#",
        "#.###.#.#.###.#.###...#...#.###.#",
        "#.###.#.####.#.#....#..##.#.###.#",
        "#.....#.#.....###.#.##..#.#.....#",
        "#######.#.#.#.#.#.#.#.#.#.#######",
        "........#..#..##...###...........",
        "#.#####..#...#.#.##.#..#..#####..",
        "##..#..###..#...#..#.#.#####.###.",
        "###..######....##.#..#...#..#.##.",
        "##.###.##..##.#.#..#.##.#...#####",
        "..#####..##.#....###.##.##...#...",
        "###..#.####.#.###..##....#.....##",
        "#..#..##....#....##...#.#..##..#.",
        ".#.....##...##..#.####..##...##..",
        ".#..######..###..##.#......##...#",
        "###.#.....#..##.#..#.#######.####",
        "##..####...#...#.##.#...###.#.#..",
        "..#..#...#....#...##.#.#.##.####.",
        ".#..#####...#..####...##.#..##...",
        "#..###.#.##.####..#.##.#.##.....#",
        "#.#.#.#..####.#####.##....#..#.#.",
        "#....#.#......##....###.##.##.#..",
        "#.#.####.##########.#..######...#",
        "........#..##...##.#.#..#...#.###",
        "#######...##.#.###.....##.#.#.##.",
        "#.....#.#..##...#..#.##.#...#.###",
        "#.###.#.#..#.##...#..##.######.##",
        "#.###.#.##..##.##.###......###.##",
        "#.###.#.#.#..##.......#.####.##..",
        "#.....#..##.....#.#.##.##.###.#..",
        "#######.#.##.....##.#..##..###.#.",
    };
    // clang-format on
    const auto code = encodeQr("http://192.168.1.23:51234/room/q3Zk-9vT_xYpL0aBcDeFgH12/");
    ASSERT_TRUE(code);
    // The text has 56 bytes, more than version 3's 42 and within version 4's 62, so the side is 4
    // × 4 + 17 = 33. A fatal check, because the loop below indexes expected by the symbol's own
    // size.
    ASSERT_EQ(code->size, static_cast<int>(std::size(expected)));
    for (int y = 0; y < code->size; ++y) {
        std::string row;
        // Each row is drawn in the notation of the table, so a failure prints both rows one above
        // the other.
        for (int x = 0; x < code->size; ++x) row += code->dark(x, y) ? '#' : '.';
        EXPECT_EQ(row, expected[y]) << "row " << y;
    }
}

#if HAVE_QRCODEGEN_REF

std::string randomBytes(std::mt19937& rng, std::size_t n) {
    // The distribution runs over int because the standard doesn't allow character types there. The
    // full range brings in zero bytes and bytes from 0x80 up, which must pass through as data like
    // the rest.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    return s;
}

// An invite address: a private IPv4 address, an ephemeral port and a 24-character room token.
std::string inviteLike(std::mt19937& rng) {
    // Both bounds are inclusive.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string host;
    switch (pick(0, 2)) {
        case 0: host = "10." + std::to_string(pick(0, 255)); break;
        case 1: host = "172." + std::to_string(pick(16, 31)); break;
        default: host = "192.168"; break;
    }
    while (std::count(host.begin(), host.end(), '.') < 3)
        host += "." + std::to_string(pick(0, 255));
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    // The alphabet has 26 + 26 + 10 + 2 = 64 characters, so 63 is the last index and the
    // terminating null is never picked.
    for (int i = 0; i < 24; ++i) token += alphabet[pick(0, 63)];
    return "http://" + host + ":" + std::to_string(pick(1024, 65535)) + "/room/" + token + "/";
}

// Compares the symbol for text with the reference encoder's, made under the same settings; on
// success records the reference's mask in masks.
testing::AssertionResult matchesReference(const std::string& text, std::set<int>* masks = nullptr) {
    using qrcodegen::QrSegment;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // The segment is built as bytes explicitly, so that digits or capitals can't lead to a more
    // compact mode. The arguments allow versions 1 to 40, leave the mask to the penalty rules (-1)
    // and forbid raising the error-correction level when there is room to spare (false), which
    // would change the modules. A text that fits no version makes this call throw, so callers stay
    // within 2331 bytes.
    const auto ref = qrcodegen::QrCode::encodeSegments(
        {QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    const auto code = encodeQr(text);
    if (!code) return testing::AssertionFailure() << text.size() << " bytes: no symbol";
    // Settled before the modules, so that one size can bound the loops for both symbols.
    if (code->version != ref.getVersion() || code->size != ref.getSize()) {
        return testing::AssertionFailure() << text.size() << " bytes: version " << code->version
                                           << ", reference " << ref.getVersion();
    }
    for (int y = 0; y < code->size; ++y) {
        for (int x = 0; x < code->size; ++x) {
            if (code->dark(x, y) != ref.getModule(x, y)) {
                return testing::AssertionFailure()
                       << text.size() << " bytes, version " << code->version
                       << ": first difference at module (" << x << ", " << y << "); reference mask "
                       << ref.getMask();
            }
        }
    }
    // The format information in the modules names the mask, so once they all agree the reference's
    // mask is encodeQr's choice as well.
    if (masks) masks->insert(ref.getMask());
    return testing::AssertionSuccess();
}

TEST(EncodeQrReference, RandomTexts) {
    std::mt19937 rng(20240611);
    // 400 bytes need version 15, which holds 412 where version 14 holds 362, so this test reaches
    // versions 1 to 15.
    std::uniform_int_distribution<std::size_t> length(1, 400);
    std::set<int> masks;
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(matchesReference(randomBytes(rng, length(rng)), &masks));
    // Every mask must have won somewhere, or the penalty rules were not really compared.
    EXPECT_EQ(masks.size(), 8u);
}

// Both sides of every version's capacity: each version's block structure, alignment patterns
// and version information come into play.
TEST(EncodeQrReference, TextsAtEveryVersionsCapacity) {
    std::mt19937 rng(7);
    for (int v = 1; v <= 40; ++v) {
        EXPECT_TRUE(matchesReference(randomBytes(rng, byteCapacity[v])));
        if (v < 40) {
            // Together with the full texts this makes 79 comparisons; at version 40 one byte more
            // would have no symbol to compare.
            EXPECT_TRUE(matchesReference(randomBytes(rng, byteCapacity[v] + 1)));
        }
    }
}

TEST(EncodeQrReference, InviteAddresses) {
    std::mt19937 rng(42);
    for (int i = 0; i < 200; ++i) {
        const std::string text = inviteLike(rng);
        EXPECT_TRUE(matchesReference(text)) << text;
        EXPECT_EQ(encodeQr(text)->version, 4) << text;
    }
}

#endif

}  // namespace
