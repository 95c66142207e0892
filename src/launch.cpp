/*
 * Decides when a waiting message may start across the stage and on which line, so that it keeps
 * its gap from those ahead. pump drops ended flights, then takes the queue's head, measures it,
 * gets its duration from crossingTime and asks place for a line; place asks readyBehind about each
 * flight that overlaps a line. What starts is added to flying_ and so limits the next placement.
 * Only the head is tried, so a message that must wait holds back those behind it.
 */
#include "launch.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>

namespace tavelo::launch {

namespace {
constexpr double fastest = 1.0 / 3;
constexpr std::size_t rushAt = 8;
}  // namespace

double crossingTime(double chosenMs, std::size_t waiting) {
    // With 4 waiting this is 2/3 × 4/8 = 1/3, so 8000 ms become about 5333; 300 waiting count as
    // 8.
    double shortened = (1 - fastest) * static_cast<double>(std::min(waiting, rushAt)) / rushAt;
    return chosenMs * std::max(fastest, 1 - shortened);
}

// Speeds are constant, so the gap is tightest at one end of the shared flight: entered covers the
// start, caught the moment ahead leaves. With a 1000 px stage, gap 36, and ahead 200 px wide
// started at 0 for 8000 ms, entered is about 1573; a 400 px follower is faster and gets caught at
// about 2491, which decides.
double readyBehind(const Flight& ahead, double width, double stageWidth, double duration,
                   double gap) {
    double aheadSpeed = ahead.travel / ahead.duration;
    double entered = ahead.at + (ahead.width + gap) / aheadSpeed;
    double speed = (stageWidth + width) / duration;
    double aheadLeaves = ahead.at + ahead.duration;
    double caught = aheadLeaves - (ahead.travel - ahead.width - gap) / speed;
    return std::max(entered, caught);
}

Placement place(const PlaceInput& in) {
    assert(in.lanes >= 1 && in.duration > 0);
    // A stage 274 high with pitch 44 holds 6 lines. A pitch taller than the stage gives 0, and the
    // lanes are used instead.
    int lines = in.pitch > 0 ? static_cast<int>(std::floor(in.stageHeight / in.pitch)) : 0;
    int count = lines > 0 ? lines : in.lanes;
    std::optional<Placement> best;
    for (int lane = 0; lane < count; ++lane) {
        double top = lines > 0 ? lane * in.pitch : lane * 0.8 * in.stageHeight / in.lanes;
        double at = in.now;
        for (const Flight& f : in.flying) {
            // Lines that share half a pixel or less do not count: rounding.
            if (f.top + f.height <= top + 0.5 || top + in.height <= f.top + 0.5) continue;
            // Several flights can share one line, so the latest of their times counts.
            at = std::max(at, readyBehind(f, in.width, in.stageWidth, in.duration, in.gap));
        }
        if (at <= in.now) return {lane, top, in.now};
        // The strict comparison keeps the upper lane when two free at the same time.
        if (!best || at < best->at) best = Placement{lane, top, at};
    }
    return *best;
}

void Launcher::add(std::int64_t seq, std::string text, bool first) {
    if (flying_.contains(seq) ||
        std::any_of(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.seq == seq; }))
        return;
    if (first)
        queue_.push_front({seq, std::move(text), 0, {}});
    else
        queue_.push_back({seq, std::move(text), 0, {}});
    if (queue_.size() > queueLimit) queue_.pop_front();
}

void Launcher::promote(std::int64_t seq) {
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.seq == seq; });
    // A message that is not waiting, or is first already, changes nothing.
    if (it == queue_.end() || it == queue_.begin()) return;
    Waiting w = std::move(*it);
    queue_.erase(it);
    queue_.push_front(std::move(w));
}

// The numbers come back in ascending order, since flying_ is a map; waiting messages are removed
// without being reported.
std::vector<std::int64_t> Launcher::remove(const std::function<bool(std::int64_t)>& which) {
    std::vector<std::int64_t> out;
    std::erase_if(flying_, [&](const auto& entry) {
        if (!which(entry.first)) return false;
        out.push_back(entry.first);
        return true;
    });
    std::erase_if(queue_, [&](const Waiting& w) { return which(w.seq); });
    return out;
}

void Launcher::reset() {
    queue_.clear();
    flying_.clear();
}

std::vector<Start> Launcher::pump(double now, Size stage, Settings settings) {
    std::vector<Start> started;
    // Done before the pause is looked at, so flights still end while nothing may start.
    std::erase_if(flying_, [&](const auto& e) { return e.second.at + e.second.duration <= now; });
    std::vector<Flight> flights;
    while (!queue_.empty() && !paused_ && stage.width > 0 && stage.height > 0) {
        Waiting& head = queue_.front();
        // Only the head is measured, and again only when the font size has changed since, so a
        // long queue costs no measuring.
        if (head.measuredAt != settings.size) {
            head.size = measure_(head.text, settings.size);
            head.measuredAt = settings.size;
        }
        std::size_t behind = queue_.size() - 1;
        double duration = crossingTime(settings.speed * 1000.0, behind);
        // Rebuilt on each round, because the round before added a flight.
        flights.clear();
        for (const auto& [seq, f] : flying_) flights.push_back(f);
        // The stage's whole height, a line apart, only while others wait behind this one: a
        // calm room keeps its lanes.
        double pitch = behind > 0 ? std::ceil(std::max(head.size.height, 1.2 * settings.size)) : 0;
        Placement p =
            place({flights, settings.lanes, head.size.width, head.size.height, stage.width,
                   stage.height, duration, now, double(settings.size), pitch});
        // The time is not kept: the next pump works it out afresh from the flights and settings of
        // that moment.
        if (p.at > now) break;
        Flight f{p.top,    head.size.height, now,
                 duration, head.size.width,  stage.width + head.size.width};
        flying_[head.seq] = f;
        // head refers into the queue, so its number and text are taken before pop_front.
        started.push_back({head.seq, std::move(head.text), settings.size, f});
        queue_.pop_front();
    }
    return started;
}

}  // namespace tavelo::launch
