/*
 * Turns board snapshots into launcher calls: an update first removes what the host took or
 * cleared, then queues unseen messages, and seen_ carries the position to the next update so that
 * none is queued twice.
 */
#include "overlay_stage.hpp"

#include <algorithm>

namespace tavelo {

// Integer division drops the remainder: a third of 1024 is 341.
Rect bandOf(Rect display, Band band) {
    int height = band == Band::topThird  ? display.height / 3
                 : band == Band::topHalf ? display.height / 2
                                         : display.height;
    return {display.x, display.y, display.width, height};
}

void OverlayStage::restart(std::int64_t seq) {
    launcher_.reset();
    seen_ = seq;
}

std::vector<std::int64_t> OverlayStage::update(const StageSnapshot& snapshot) {
    const StageState& s = snapshot.state;
    settings_ = {s.speed, s.size, s.lanes};
    showQr_ = s.showQr;
    auto blocked = [&](std::int64_t seq) {
        // The search needs taken in ascending order, as restored does below.
        return seq <= s.cleared || std::binary_search(s.taken.begin(), s.taken.end(), seq);
    };
    auto restored = [&](std::int64_t seq) {
        return std::binary_search(s.restored.begin(), s.restored.end(), seq);
    };
    std::vector<std::int64_t> gone = launcher_.remove(blocked);
    // Texts are numbered consecutively up to snapshot.seq: with seq 7 and three texts, the first
    // is 5.
    std::int64_t first = snapshot.seq - static_cast<std::int64_t>(snapshot.texts.size()) + 1;
    for (std::size_t i = 0; i < snapshot.texts.size(); ++i) {
        std::int64_t seq = first + static_cast<std::int64_t>(i);
        // A message restored by the host flies ahead of all that wait.
        if (seq > seen_ && !blocked(seq)) launcher_.add(seq, snapshot.texts[i], restored(seq));
    }
    // Reaches messages queued by earlier updates too, which the loop skips as seen.
    for (std::int64_t seq : s.restored) launcher_.promote(seq);
    seen_ = std::max(seen_, snapshot.seq);
    launcher_.setPaused(s.paused);
    return gone;
}

}  // namespace tavelo
