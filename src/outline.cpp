#include "outline.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

namespace tavelo {

void outlineText(std::span<std::uint8_t> bgra, int width, int height, int radius, int gap) {
    assert(width >= 1 && height >= 1 && radius >= 0 && gap >= 0);
    assert(bgra.size() == 4 * std::size_t(width) * std::size_t(height));
    const std::size_t n = std::size_t(width) * std::size_t(height);
    auto at = [width](int x, int y) {
        return std::size_t(y) * std::size_t(width) + std::size_t(x);
    };
    std::vector<std::uint8_t> cover(n), rows(n), grown(n);
    for (std::size_t i = 0; i < n; ++i)
        cover[i] = std::max({bgra[4 * i], bgra[4 * i + 1], bgra[4 * i + 2]});
    // The outline: the coverage's maximum over a square of side 2 radius + 1, in two passes.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t m = 0;
            for (int d = std::max(0, x - radius); d <= std::min(width - 1, x + radius); ++d)
                m = std::max(m, cover[at(d, y)]);
            rows[at(x, y)] = m;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t m = 0;
            for (int d = std::max(0, y - radius); d <= std::min(height - 1, y + radius); ++d)
                m = std::max(m, rows[at(x, d)]);
            grown[at(x, y)] = m;
        }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned c = cover[i];
        unsigned edge = grown[i] * 220u / 255u;  // the outline, a little see-through
        unsigned alpha = c + edge * (255u - c) / 255u;
        unsigned dark = 24u * edge * (255u - c) / (255u * 255u);  // near black
        bgra[4 * i] = bgra[4 * i + 1] = bgra[4 * i + 2] = std::uint8_t(std::min(255u, c + dark));
        bgra[4 * i + 3] = std::uint8_t(alpha);
    }
    // Gaps within a row, closed with the faintest alpha and no colour.
    for (int y = 0; y < height; ++y) {
        int last = -1;  // the last outlined pixel of the row so far
        for (int x = 0; x < width; ++x) {
            if (!bgra[4 * at(x, y) + 3]) continue;
            if (last >= 0 && x - last - 1 <= gap)
                for (int k = last + 1; k < x; ++k) bgra[4 * at(k, y) + 3] = 1;
            last = x;
        }
    }
}

}  // namespace tavelo
