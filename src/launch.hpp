#pragma once
// The stage's layout rule and launcher, for a stage the program draws itself: the same rule as
// the console page's stage script, checked against the same table of cases, so that no message
// ever touches another wherever it flies. Times are in ms and lengths in px, as doubles.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tavelo::launch {

// A message in flight: its line's top and height, start and crossing time, its width and the
// whole distance it moves (the stage's width plus its own).
struct Flight {
    double top = 0;
    double height = 0;
    double at = 0;
    double duration = 1;
    double width = 0;
    double travel = 1;
};

// The time a crossing takes when the chosen time is chosenMs and waiting messages stand behind
// the one that starts: chosenMs with none waiting, shortened evenly with each one waiting down
// to a third of it at eight and beyond.
double crossingTime(double chosenMs, std::size_t waiting);

// The earliest time a message width px wide, crossing stageWidth px in duration ms, may start
// behind ahead on the same line, keeping gap px from it while both fly.
double readyBehind(const Flight& ahead, double width, double stageWidth, double duration,
                   double gap);

struct Placement {
    int lane;
    double top;
    double at;  // >= now
};

// Where and when a message width × height px may start. lanes >= 1; the lanes share the top
// 80 % of the stage, unless pitch > 0 (messages wait behind this one): then every line the
// stage's height holds, pitch px apart. Lanes are tried from the top; the first free at now is
// taken, else the one that frees first.
struct PlaceInput {
    std::span<const Flight> flying;
    int lanes = 4;
    double width = 0;
    double height = 0;
    double stageWidth = 0;
    double stageHeight = 0;
    double duration = 1;
    double now = 0;
    double gap = 0;
    double pitch = 0;
};
Placement place(const PlaceInput& in);

// The room's stage settings: seconds a crossing takes, font px, lanes.
struct Settings {
    int speed = 8;
    int size = 36;
    int lanes = 4;
};

struct Size {
    double width = 0;
    double height = 0;
};

// A message the launcher started: it flies on line top (px) from at for duration.
struct Start {
    std::int64_t seq;
    std::string text;
    int fontSize;
    Flight flight;
};

// One queue in arrival order for everything that waits, and the rule deciding when its head
// may start. The caller owns the clock: it calls pump whenever time has passed or something
// changed. A long pause keeps the newest queueLimit messages.
class Launcher {
public:
    static constexpr std::size_t queueLimit = 300;
    using Measure = std::function<Size(const std::string& text, int fontSize)>;

    explicit Launcher(Measure measure) : measure_(std::move(measure)) {}

    // Queues a message unless it waits or flies already; first puts it ahead of all that wait.
    void add(std::int64_t seq, std::string text, bool first = false);
    // Moves the waiting message seq to the head of the queue.
    void promote(std::int64_t seq);
    // Takes every message that which(seq) accepts out of the queue and off the stage; returns
    // the numbers of those that were flying.
    std::vector<std::int64_t> remove(const std::function<bool(std::int64_t)>& which);
    void setPaused(bool paused) { paused_ = paused; }
    std::size_t waiting() const { return queue_.size(); }
    // The messages in flight, by number; a flight over at now is dropped by the next pump.
    const std::map<std::int64_t, Flight>& flying() const { return flying_; }
    // Starts what may start at now on a stage of size; returns those started.
    std::vector<Start> pump(double now, Size stage, Settings settings);
    // Takes everything off the stage and out of the queue.
    void reset();
    // Takes everything off the stage; what waits stays.
    void land() { flying_.clear(); }

private:
    struct Waiting {
        std::int64_t seq;
        std::string text;
        int measuredAt = 0;  // the font size measured at, 0 before
        Size size;
    };
    Measure measure_;
    std::deque<Waiting> queue_;
    std::map<std::int64_t, Flight> flying_;
    bool paused_ = false;
};

}  // namespace tavelo::launch
