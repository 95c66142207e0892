#include "qr.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdlib>

namespace tavelo {

namespace {

constexpr int minVersion = 1;
constexpr int maxVersion = 40;
constexpr int maxSize = 4 * maxVersion + 17;

// Block structure at level M, indexed by version: error-correction codewords per block, and
// the number of blocks.
constexpr std::array<int, maxVersion + 1> eccPerBlock = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, maxVersion + 1> blockCount = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};
constexpr int maxEccPerBlock = 30;

// Centre rows and columns of the alignment patterns, indexed by version; a 0 ends the list.
constexpr std::array<std::array<std::uint8_t, 7>, maxVersion + 1> alignmentCentres = {{
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
}};

int alignmentCount(int version) {
    const auto& c = alignmentCentres[version];
    return static_cast<int>(std::find(c.begin(), c.end(), 0) - c.begin());
}

int symbolSize(int version) { return 4 * version + 17; }

// Modules left for codewords once the function patterns are drawn: all but the three finders
// with their separators (8 × 8 each), the format information (2 × 15) and the dark module, the
// two timing lines outside the finders, the alignment patterns (those on a timing line share 5
// modules with it) and, from version 7, the two version information blocks (6 × 3 each).
int dataModules(int version) {
    const int size = symbolSize(version);
    int n = size * size - 3 * 64 - 31 - 2 * (size - 16);
    if (version >= 2) {
        const int k = alignmentCount(version);
        n -= 25 * (k * k - 3) - 2 * 5 * (k - 2);
    }
    if (version >= 7) n -= 2 * 18;
    return n;
}

// Codewords of the whole symbol; the 0 to 7 modules left over hold 0 bits.
int totalCodewords(int version) { return dataModules(version) / 8; }

int dataCodewords(int version) {
    return totalCodewords(version) - eccPerBlock[version] * blockCount[version];
}

int countBits(int version) { return version <= 9 ? 8 : 16; }

// The smallest version whose data codewords hold a byte segment of n bytes, or 0 if none does.
int smallestVersion(std::size_t n) {
    for (int v = minVersion; v <= maxVersion; ++v) {
        const std::size_t capacity = (dataCodewords(v) * 8 - 4 - countBits(v)) / 8;
        if (n <= capacity) return v;
    }
    return 0;
}

// Arithmetic in GF(256) modulo x^8 + x^4 + x^3 + x^2 + 1, through powers of the generator 2.
struct GaloisTables {
    std::array<std::uint8_t, 255> exp{};
    std::array<std::uint8_t, 256> log{};
};

constexpr GaloisTables makeGaloisTables() {
    GaloisTables t;
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<std::uint8_t>(x);
        t.log[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return t;
}

constexpr GaloisTables galois = makeGaloisTables();

std::uint8_t multiply(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return galois.exp[(galois.log[a] + galois.log[b]) % 255];
}

// Coefficients of (x - 2^0)(x - 2^1)…(x - 2^(degree-1)) from the highest power down; the
// leading 1 is left out.
std::array<std::uint8_t, maxEccPerBlock> generatorPolynomial(int degree) {
    assert(degree >= 1 && degree <= maxEccPerBlock);
    std::array<std::uint8_t, maxEccPerBlock + 1> p{};
    p[0] = 1;
    for (int i = 0; i < degree; ++i) {
        // Multiply by (x + 2^i); subtraction is addition in GF(256).
        for (int j = i + 1; j >= 1; --j) p[j] ^= multiply(p[j - 1], galois.exp[i]);
    }
    std::array<std::uint8_t, maxEccPerBlock> g{};
    std::copy(p.begin() + 1, p.begin() + 1 + degree, g.begin());
    return g;
}

// Writes to ecc[0..degree) the remainder of data · x^degree divided by the generator.
void reedSolomon(const std::uint8_t* data, int length,
                 const std::array<std::uint8_t, maxEccPerBlock>& generator, int degree,
                 std::uint8_t* ecc) {
    std::fill(ecc, ecc + degree, 0);
    for (int i = 0; i < length; ++i) {
        const std::uint8_t factor = data[i] ^ ecc[0];
        std::copy(ecc + 1, ecc + degree, ecc);
        ecc[degree - 1] = 0;
        for (int j = 0; j < degree; ++j) ecc[j] ^= multiply(generator[j], factor);
    }
}

// The codewords of text in placement order: data codewords, then error correction, each taken
// in turn from every block. Blocks are filled in order, and the later ones hold one more data
// codeword when the total does not divide evenly.
std::vector<std::uint8_t> codewords(std::string_view text, int version) {
    const int total = totalCodewords(version);
    const int dataCount = dataCodewords(version);
    const int blocks = blockCount[version];
    const int eccLength = eccPerBlock[version];

    // Data codewords first, then each block's error correction.
    std::vector<std::uint8_t> sequential(total, 0);
    std::size_t bit = 0;
    auto put = [&](unsigned value, int bits) {
        for (int i = bits - 1; i >= 0; --i, ++bit) {
            if ((value >> i) & 1)
                sequential[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    };
    put(0b0100, 4);  // byte mode
    assert(text.size() < (std::size_t{1} << countBits(version)));
    put(static_cast<unsigned>(text.size()), countBits(version));
    for (unsigned char c : text) put(c, 8);
    const std::size_t capacityBits = static_cast<std::size_t>(dataCount) * 8;
    assert(bit <= capacityBits);
    // Terminator of up to four 0 bits, then 0 bits to the byte boundary, then alternating pads.
    bit = std::min(bit + 4, capacityBits);
    std::uint8_t pad = 0xEC;
    for (std::size_t i = (bit + 7) / 8; i < static_cast<std::size_t>(dataCount); ++i) {
        sequential[i] = pad;
        pad ^= 0xEC ^ 0x11;
    }

    const int shortBlocks = blocks - total % blocks;
    const int shortData = total / blocks - eccLength;
    auto blockStart = [&](int b) { return b * shortData + std::max(0, b - shortBlocks); };
    auto blockLength = [&](int b) { return shortData + (b < shortBlocks ? 0 : 1); };
    assert(blockStart(blocks) == dataCount);

    const auto generator = generatorPolynomial(eccLength);
    for (int b = 0; b < blocks; ++b) {
        reedSolomon(&sequential[blockStart(b)], blockLength(b), generator, eccLength,
                    &sequential[dataCount + b * eccLength]);
    }

    std::vector<std::uint8_t> interleaved;
    interleaved.reserve(total);
    for (int i = 0; i <= shortData; ++i) {
        for (int b = 0; b < blocks; ++b) {
            if (i < blockLength(b)) interleaved.push_back(sequential[blockStart(b) + i]);
        }
    }
    for (int i = 0; i < eccLength; ++i) {
        for (int b = 0; b < blocks; ++b) {
            interleaved.push_back(sequential[dataCount + b * eccLength + i]);
        }
    }
    assert(static_cast<int>(interleaved.size()) == total);
    return interleaved;
}

// value followed by its BCH check bits: the remainder of value · x^checkBits divided by
// generator (a polynomial over GF(2) of degree checkBits).
int withBchCheck(int value, int valueBits, int generator, int checkBits) {
    int r = value << checkBits;
    for (int bit = valueBits + checkBits - 1; bit >= checkBits; --bit) {
        if ((r >> bit) & 1) r ^= generator << (bit - checkBits);
    }
    return (value << checkBits) | r;
}

// The symbol under construction: one byte per module, as bytes are quicker to read and flip
// than packed bits while the masks are scored.
struct Grid {
    explicit Grid(int version)
        : size(symbolSize(version)), dark(size * size), reserved(size * size) {}

    bool isDark(int x, int y) const { return dark[y * size + x] != 0; }
    bool isReserved(int x, int y) const { return reserved[y * size + x] != 0; }

    // Sets a module of a function pattern, which data and masks then leave alone.
    void setFunction(int x, int y, bool d) {
        dark[y * size + x] = d;
        reserved[y * size + x] = 1;
    }

    void setData(int x, int y, bool d) { dark[y * size + x] = d; }
    void flip(int x, int y) { dark[y * size + x] ^= 1; }

    int size;
    std::vector<std::uint8_t> dark;      // 1 dark, 0 light
    std::vector<std::uint8_t> reserved;  // 1 for function patterns
};

// A finder pattern centred on (cx, cy) with its light separator, clipped at the edges.
void drawFinder(Grid& g, int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const int x = cx + dx, y = cy + dy;
            if (x < 0 || x >= g.size || y < 0 || y >= g.size) continue;
            const int ring = std::max(std::abs(dx), std::abs(dy));
            g.setFunction(x, y, ring != 2 && ring != 4);
        }
    }
}

void drawAlignment(Grid& g, int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            g.setFunction(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
    }
}

// Both copies of the format information for level M (indicator 00) and mask, and the dark
// module beside the lower one.
void drawFormat(Grid& g, int mask) {
    const int bits = withBchCheck(mask, 5, 0x537, 10) ^ 0x5412;
    auto bitAt = [bits](int i) { return ((bits >> i) & 1) != 0; };
    const int s = g.size;
    // Around the top left finder: bits 0 to 7 down column 8 (skipping the timing row), bits 8
    // to 14 leftward along row 8 (skipping the timing column).
    for (int i = 0; i <= 5; ++i) g.setFunction(8, i, bitAt(i));
    g.setFunction(8, 7, bitAt(6));
    g.setFunction(8, 8, bitAt(7));
    g.setFunction(7, 8, bitAt(8));
    for (int i = 9; i <= 14; ++i) g.setFunction(14 - i, 8, bitAt(i));
    // Split between the other two finders: bits 0 to 7 leftward from the right edge along row
    // 8, bits 8 to 14 down column 8 to the bottom edge.
    for (int i = 0; i <= 7; ++i) g.setFunction(s - 1 - i, 8, bitAt(i));
    for (int i = 8; i <= 14; ++i) g.setFunction(8, s - 15 + i, bitAt(i));
    g.setFunction(8, s - 8, true);
}

// The two 6 × 3 blocks of version information, from version 7 on.
void drawVersion(Grid& g, int version) {
    if (version < 7) return;
    const int bits = withBchCheck(version, 6, 0x1F25, 12);
    for (int i = 0; i < 18; ++i) {
        const bool d = ((bits >> i) & 1) != 0;
        const int a = g.size - 11 + i % 3, b = i / 3;
        g.setFunction(a, b, d);  // left of the top right finder
        g.setFunction(b, a, d);  // above the bottom left finder
    }
}

void drawFunctionPatterns(Grid& g, int version) {
    // Timing lines first: the finders and separators then overwrite their ends.
    for (int i = 0; i < g.size; ++i) {
        g.setFunction(6, i, i % 2 == 0);
        g.setFunction(i, 6, i % 2 == 0);
    }
    drawFinder(g, 3, 3);
    drawFinder(g, g.size - 4, 3);
    drawFinder(g, 3, g.size - 4);

    const auto& centres = alignmentCentres[version];
    const int k = alignmentCount(version);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            // The three corners taken by finders get none.
            const bool firstI = i == 0, lastI = i == k - 1, firstJ = j == 0, lastJ = j == k - 1;
            if ((firstI && firstJ) || (firstI && lastJ) || (lastI && firstJ)) continue;
            drawAlignment(g, centres[i], centres[j]);
        }
    }

    drawFormat(g, 0);  // reserves the area; the chosen mask redraws it
    drawVersion(g, version);
}

// Fills the free modules with the codeword bits, most significant first, in two-module-wide
// columns from the right edge, alternately upward and downward, stepping over the timing column.
void placeCodewords(Grid& g, const std::vector<std::uint8_t>& data, [[maybe_unused]] int version) {
    const std::size_t totalBits = data.size() * 8;
    std::size_t bit = 0;
    [[maybe_unused]] int freeModules = 0;
    bool upward = true;
    for (int right = g.size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;
        for (int i = 0; i < g.size; ++i) {
            const int y = upward ? g.size - 1 - i : i;
            for (int x = right; x >= right - 1; --x) {
                if (g.isReserved(x, y)) continue;
                ++freeModules;
                // The modules left over after the last codeword keep 0 bits, masked like data.
                if (bit < totalBits) {
                    g.setData(x, y, ((data[bit / 8] >> (7 - bit % 8)) & 1) != 0);
                    ++bit;
                }
            }
        }
        upward = !upward;
    }
    assert(bit == totalBits);
    assert(freeModules == dataModules(version));
}

template <class Hits>
void flipWhere(Grid& g, Hits hits) {
    for (int y = 0; y < g.size; ++y) {
        for (int x = 0; x < g.size; ++x) {
            if (!g.isReserved(x, y) && hits(x, y)) g.flip(x, y);
        }
    }
}

// Inverts the data modules that mask selects.
void applyMask(Grid& g, int mask) {
    switch (mask) {
        case 0: return flipWhere(g, [](int x, int y) { return (x + y) % 2 == 0; });
        case 1: return flipWhere(g, [](int, int y) { return y % 2 == 0; });
        case 2: return flipWhere(g, [](int x, int) { return x % 3 == 0; });
        case 3: return flipWhere(g, [](int x, int y) { return (x + y) % 3 == 0; });
        case 4: return flipWhere(g, [](int x, int y) { return (x / 3 + y / 2) % 2 == 0; });
        case 5: return flipWhere(g, [](int x, int y) { return x * y % 2 + x * y % 3 == 0; });
        case 6: return flipWhere(g, [](int x, int y) { return (x * y % 2 + x * y % 3) % 2 == 0; });
        case 7:
            return flipWhere(g, [](int x, int y) { return ((x + y) % 2 + x * y % 3) % 2 == 0; });
    }
    assert(false);
}

constexpr int penaltyN1 = 3;
constexpr int penaltyN2 = 3;
constexpr int penaltyN3 = 40;
constexpr int penaltyN4 = 10;

// Rules N1 and N3 for one row or column, whose i-th module is at(i). The symbol is read with
// its light quiet zone, so the line counts as bordered by light runs longer than any pattern.
template <class At>
int linePenalty(int size, At at) {
    int score = 0;
    // Run lengths, alternately light and dark, starting with the light run before the line.
    std::array<int, maxSize + 2> runs;
    int count = 0;
    bool colour = false;
    int length = 0;  // modules in the current run
    auto endRun = [&](int border) {
        // N1: 3 points for a run of 5 modules of one colour, and 1 for each module more.
        if (length >= 5) score += penaltyN1 + (length - 5);
        runs[count++] = length + border;
        colour = !colour;
        length = 0;
    };
    for (int i = 0; i < size; ++i) {
        if (at(i) != colour) endRun(count == 0 ? size : 0);
        ++length;
    }
    if (colour) endRun(0);
    endRun(count == 0 ? 2 * size : size);

    // A dark:light:dark:light:dark run of 1:1:3:1:1 units looks like a finder. It scores once
    // for each side with a light run of at least 4 units, if the other side has at least 1.
    for (int i = 1; i + 5 < count; i += 2) {
        const int n = runs[i];
        if (runs[i + 1] != n || runs[i + 2] != 3 * n || runs[i + 3] != n || runs[i + 4] != n) {
            continue;
        }
        const int before = runs[i - 1], after = runs[i + 5];
        if (before >= 4 * n && after >= n) score += penaltyN3;
        if (after >= 4 * n && before >= n) score += penaltyN3;
    }
    return score;
}

int penalty(const Grid& g) {
    const int s = g.size;
    int score = 0;
    for (int i = 0; i < s; ++i) {
        score += linePenalty(s, [&](int x) { return g.isDark(x, i); });
        score += linePenalty(s, [&](int y) { return g.isDark(i, y); });
    }

    // N2: every 2 × 2 square of one colour, overlapping ones included.
    for (int y = 0; y + 1 < s; ++y) {
        for (int x = 0; x + 1 < s; ++x) {
            const bool d = g.isDark(x, y);
            if (g.isDark(x + 1, y) == d && g.isDark(x, y + 1) == d && g.isDark(x + 1, y + 1) == d) {
                score += penaltyN2;
            }
        }
    }

    // N4: k steps of 10 points when the dark share lies within 50 ± 5(k + 1) % but not within
    // 50 ± 5k %. The total is odd, so the share is never exactly 50 %.
    const int total = s * s;
    const int darkCount = static_cast<int>(std::count(g.dark.begin(), g.dark.end(), 1));
    const int k = (std::abs(20 * darkCount - 10 * total) + total - 1) / total - 1;
    assert(k >= 0 && k <= 9);
    score += penaltyN4 * k;
    return score;
}

}  // namespace

std::optional<QrCode> encodeQr(std::string_view text) {
    const int version = smallestVersion(text.size());
    if (version == 0) return std::nullopt;

    Grid g(version);
    drawFunctionPatterns(g, version);
    placeCodewords(g, codewords(text, version), version);

    // Each mask is scored on a fresh copy of the unmasked symbol.
    const std::vector<std::uint8_t> unmasked = g.dark;
    int best = 0;
    int bestScore = 0;
    for (int mask = 0; mask < 8; ++mask) {
        g.dark = unmasked;
        applyMask(g, mask);
        drawFormat(g, mask);
        const int score = penalty(g);
        if (mask == 0 || score < bestScore) {
            best = mask;
            bestScore = score;
        }
    }
    g.dark = unmasked;
    applyMask(g, best);
    drawFormat(g, best);

    QrCode code;
    code.version = version;
    code.size = g.size;
    code.modules.assign(g.dark.begin(), g.dark.end());
    return code;
}

}  // namespace tavelo
