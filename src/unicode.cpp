/*
 * Looks code points up in sorted range tables by binary search, after a cheap test that answers
 * false for everything below U+00AD.
 */
#include "unicode.hpp"

#include <algorithm>

namespace tavelo {

namespace {

bool inRanges(const unicode_tables::Range* ranges, std::size_t count, char32_t c) {
    auto end = ranges + count;
    auto it = std::upper_bound(
        ranges, end, c, [](char32_t v, const unicode_tables::Range& r) { return v < r.first; });
    // The range before it is the last starting at or below c; none exists when it equals ranges.
    return it != ranges && c <= (it - 1)->last;
}

}  // namespace

bool isFormat(char32_t c) {
    using namespace unicode_tables;
    return c >= 0xAD && inRanges(formatRanges, formatRangesCount, c);
}

bool isDefaultIgnorable(char32_t c) {
    using namespace unicode_tables;
    return c >= 0xAD && inRanges(defaultIgnorableRanges, defaultIgnorableRangesCount, c);
}

}  // namespace tavelo
