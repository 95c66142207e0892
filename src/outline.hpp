#pragma once
// How the overlay turns a message drawn in white on black into what a layered window shows:
// white text with a dark outline, in premultiplied BGRA. Plain code, so that it is tested on
// every platform; the Windows overlay draws the text and hands the pixels here.
#include <cstdint>
#include <span>

namespace tavelo {

// The outline's width for text of px pixels: at least 2.
inline int outlineWidth(int px) { return px / 12 > 2 ? px / 12 : 2; }

// bgra holds width × height pixels (blue, green, red, unused; top row first) of text drawn in
// white on black, whose brightness is the text's coverage. Rewrites them as premultiplied BGRA:
// the text white and opaque where fully covered, edged by a near-black, slightly see-through
// outline reaching radius pixels (a square), and alpha 1 (invisible where windows are
// composed) across every gap of at most gap pixels between outlined pixels of a row. The last
// matters under Wine without a compositor, which cuts each window's shape from its alpha: a
// row of a few runs instead of one per letter spares the X server most of the work of moving
// the window. width, height >= 1; bgra.size() == 4 × width × height; radius, gap >= 0.
void outlineText(std::span<std::uint8_t> bgra, int width, int height, int radius, int gap);

}  // namespace tavelo
