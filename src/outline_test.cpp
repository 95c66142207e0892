// The overlay's picture of a message: white text, a dark outline, gaps closed invisibly.
#include "outline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo {
namespace {

struct Picture {
    int width, height;
    std::vector<std::uint8_t> bgra;
    Picture(int w, int h) : width(w), height(h), bgra(4 * std::size_t(w) * h) {}
    // Text drawn there: white at coverage c.
    void light(int x, int y, std::uint8_t c = 255) {
        for (int k = 0; k < 3; ++k) bgra[4 * (std::size_t(y) * width + x) + k] = c;
    }
    std::uint8_t alpha(int x, int y) const { return bgra[4 * (std::size_t(y) * width + x) + 3]; }
    std::uint8_t grey(int x, int y) const { return bgra[4 * (std::size_t(y) * width + x)]; }
};

TEST(Outline, WhiteTextInADarkEdgeOfTheGivenReach) {
    Picture p(21, 21);
    p.light(10, 10);
    p.light(11, 10, 128);  // an anti-aliased edge pixel
    outlineText(p.bgra, p.width, p.height, 3, 0);
    EXPECT_EQ(p.alpha(10, 10), 255);
    EXPECT_EQ(p.grey(10, 10), 255);
    // Half covered: half white over the outline, still more opaque than the outline alone.
    EXPECT_GT(p.alpha(11, 10), 220);
    EXPECT_GE(p.grey(11, 10), 128);
    // The outline reaches 3 pixels every way (a square), dark and a little see-through.
    for (auto [x, y] : {std::pair{7, 10}, {13, 13}, {10, 7}, {10, 13}}) {
        EXPECT_EQ(p.alpha(x, y), 220) << x << "," << y;
        EXPECT_LT(p.grey(x, y), 30) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{6, 10}, {10, 14}, {15, 10}, {0, 0}})
        EXPECT_EQ(p.alpha(x, y), 0) << x << "," << y;
    // Premultiplied: no channel exceeds the alpha.
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) ASSERT_LE(p.grey(x, y), p.alpha(x, y));
}

TEST(Outline, GapsUpToTheLimitAreClosedInvisiblyAndNoWider) {
    // Three letters 5 and then 7 pixels apart once outlined, with a limit of 6.
    Picture p(40, 5);
    for (int x : {2, 10, 20}) p.light(x, 2);
    outlineText(p.bgra, p.width, p.height, 1, 6);
    for (int x = 4; x <= 8; ++x) {
        EXPECT_EQ(p.alpha(x, 2), 1) << x;
        EXPECT_EQ(p.grey(x, 2), 0) << x;
    }
    for (int x = 12; x <= 18; ++x) EXPECT_EQ(p.alpha(x, 2), 0) << x;
    // Nothing beyond the outermost outline, and rows without text stay empty.
    EXPECT_EQ(p.alpha(0, 2), 0);
    EXPECT_EQ(p.alpha(22, 2), 0);
    for (int x = 0; x < p.width; ++x) EXPECT_EQ(p.alpha(x, 4), 0);
}

}  // namespace
}  // namespace tavelo
