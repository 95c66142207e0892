#pragma once
// The overlay's stage without a window: what the board holds turned into flights by the
// launcher, as a console page does with its feed and state document, but read in-process.
// The Windows overlay draws what this decides; the tests run it on every platform.
#include <cstdint>
#include <map>
#include <vector>

#include "board.hpp"
#include "launch.hpp"

namespace tavelo {

// The band of the display that messages fly in.
enum class Band { topThird, topHalf, full };

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The part of display that band covers: its top third, its top half or all of it.
Rect bandOf(Rect display, Band band);

class OverlayStage {
public:
    explicit OverlayStage(launch::Launcher::Measure measure) : launcher_(std::move(measure)) {}

    // Starts over with nothing flying or waiting: only messages after seq will fly.
    void restart(std::int64_t seq);
    // Takes every flight off; what waits stays.
    void land() { launcher_.land(); }
    // The messages the stage has seen, for MessageBoard::stageSince.
    std::int64_t seen() const { return seen_; }
    // Takes in the board as snapshot shows it: new messages queue, what the host took off or
    // cleared leaves. Returns the numbers of the flights that left.
    std::vector<std::int64_t> update(const StageSnapshot& snapshot);
    // Starts what may start at now (ms) on a stage of size, with the room's font size times
    // scale (the display's pixels per CSS pixel).
    std::vector<launch::Start> pump(double now, launch::Size size, double scale = 1) {
        launch::Settings s = settings_;
        s.size = static_cast<int>(s.size * scale + 0.5);
        return launcher_.pump(now, size, s);
    }
    const std::map<std::int64_t, launch::Flight>& flying() const { return launcher_.flying(); }
    std::size_t waiting() const { return launcher_.waiting(); }
    const launch::Settings& settings() const { return settings_; }
    bool showQr() const { return showQr_; }

    // The x of a flight's left edge at now on a stage stageWidth px wide: it enters at the
    // right edge and has left at the end of its crossing.
    static double leftAt(const launch::Flight& f, double stageWidth, double now) {
        return stageWidth - (now - f.at) / f.duration * f.travel;
    }

private:
    launch::Launcher launcher_;
    launch::Settings settings_;
    bool showQr_ = false;
    std::int64_t seen_ = 0;
};

}  // namespace tavelo
