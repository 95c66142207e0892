// The stage's layout rule against the table of cases the console page's tests read too, and the
// launcher on bursts that must never put two messages in touch.
#include "launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/src.hpp>  // header-only, in this one file
#include <cmath>
#include <string>
#include <vector>

#include "layout_cases.inc"  // layoutCases: pages/console/layout_cases.json as it is built

namespace tavelo::launch {
namespace {

namespace json = boost::json;

double number(const json::value& v) { return v.to_number<double>(); }

TEST(Launch, PlacesEveryCaseOfTheSharedTable) {
    json::value doc = json::parse(layoutCases);
    const json::object& stage = doc.at("stage").as_object();
    const json::array& cases = doc.at("cases").as_array();
    ASSERT_FALSE(cases.empty());
    for (const json::value& c : cases) {
        std::string name(c.at("name").as_string());
        std::vector<Flight> flying;
        for (const json::value& f : c.at("flying").as_array())
            flying.push_back({number(f.at("top")), number(f.at("height")), number(f.at("at")),
                              number(f.at("duration")), number(f.at("width")),
                              number(f.at("travel"))});
        const json::object& o = c.as_object();
        Placement p = place(
            {flying, static_cast<int>(number(stage.at("lanes"))), number(o.at("width")),
             number(o.at("height")), number(stage.at("stageWidth")),
             number(stage.at("stageHeight")), number(stage.at("duration")), number(o.at("now")),
             number(stage.at("gap")), o.contains("pitch") ? number(o.at("pitch")) : 0});
        const json::object& expect = c.at("expect").as_object();
        EXPECT_EQ(p.lane, number(expect.at("lane"))) << name;
        EXPECT_NEAR(p.at, number(expect.at("at")), 1e-6) << name;
        if (expect.contains("top")) {
            EXPECT_DOUBLE_EQ(p.top, number(expect.at("top"))) << name;
        }
    }
}

TEST(Launch, CrossingsShortenWhileMessagesWaitToAThirdAtMost) {
    for (auto [waiting, ms] : {std::pair<std::size_t, double>{0, 8000},
                               {4, 8000 * 2.0 / 3},
                               {8, 8000.0 / 3},
                               {300, 8000.0 / 3}})
        EXPECT_NEAR(crossingTime(8000, waiting), ms, 1e-9) << waiting;
}

// A width like a browser's for CJK and Latin alike: 0.6 of the font size per byte, 1.2 high.
Size roughMeasure(const std::string& text, int size) {
    return {0.6 * size * static_cast<double>(text.size()), 1.2 * size};
}

struct Flown {
    std::int64_t seq;
    Flight f;
};

// Pairs of flights on lines that overlap and that come within gap px of each other while both
// are on a stage stageWidth px wide. Both move left at constant speed, so their distance is
// linear in time and the ends of their common time are enough to look at.
std::vector<std::pair<std::int64_t, std::int64_t>> touching(const std::vector<Flown>& flights,
                                                            double stageWidth, double gap) {
    auto left = [&](const Flight& f, double t) {
        return stageWidth - (t - f.at) / f.duration * f.travel;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Flown& a : flights)
        for (const Flown& b : flights) {
            if (a.f.at > b.f.at || a.seq == b.seq) continue;  // a ahead of b
            if (a.f.top + a.f.height <= b.f.top + 0.5 || b.f.top + b.f.height <= a.f.top + 0.5)
                continue;
            double from = b.f.at, to = std::min(a.f.at + a.f.duration, b.f.at + b.f.duration);
            if (from >= to) continue;
            for (double t : {from, to})
                if (left(b.f, t) < left(a.f, t) + a.f.width + gap - 1e-6) {
                    out.emplace_back(a.seq, b.seq);
                    break;
                }
        }
    return out;
}

TEST(Launch, BurstsFlyInArrivalOrderAndNeverTouch) {
    for (Settings settings : {Settings{8, 36, 4}, Settings{5, 48, 6}, Settings{12, 24, 2}})
        for (Size stage : {Size{752, 274}, Size{1920, 360}}) {
            Launcher launcher(roughMeasure);
            std::vector<Flown> flown;
            for (int i = 1; i <= 60; ++i)
                launcher.add(i, std::string(static_cast<std::size_t>(2 + (i * 37) % 60), 'x'));
            for (double now = 0; now < 120'000 && flown.size() < 60; now += 16)
                for (Start& s : launcher.pump(now, stage, settings))
                    flown.push_back({s.seq, s.flight});
            ASSERT_EQ(flown.size(), 60u);
            for (std::size_t i = 0; i < flown.size(); ++i) EXPECT_EQ(flown[i].seq, i + 1);
            EXPECT_EQ(touching(flown, stage.width, settings.size - 0.01),
                      (decltype(touching({}, 0, 0)){}))
                << settings.speed << " s, " << settings.size << " px, " << settings.lanes
                << " lanes, " << stage.width << "×" << stage.height;
            for (const Flown& f : flown) EXPECT_LE(f.f.top + f.f.height, stage.height + 1e-9);
        }
}

TEST(Launch, PausesTakesOffAndPutsARestoredMessageFirst) {
    // One lane and no room for more: every message waits for the one ahead.
    Launcher launcher(roughMeasure);
    std::vector<std::int64_t> flown;
    auto pump = [&](double now) {
        for (Start& s : launcher.pump(now, {1000, 50}, {8, 36, 1})) flown.push_back(s.seq);
    };
    launcher.setPaused(true);
    for (std::int64_t seq : {1, 2, 3, 4}) launcher.add(seq, "message");
    launcher.add(2, "message");  // a message already waiting is not queued twice
    pump(0);
    EXPECT_TRUE(flown.empty());
    EXPECT_EQ(launcher.waiting(), 4u);
    launcher.add(9, "restored", true);
    launcher.add(8, "another");
    launcher.promote(8);
    launcher.setPaused(false);
    pump(0);
    EXPECT_EQ(flown, (std::vector<std::int64_t>{8}));
    EXPECT_EQ(launcher.remove([](std::int64_t seq) { return seq == 8 || seq == 3; }),
              (std::vector<std::int64_t>{8}));
    pump(0);  // the lane freed by the take-down goes to the next at once
    EXPECT_EQ(flown, (std::vector<std::int64_t>{8, 9}));
    for (double now = 0; now < 60'000; now += 16) pump(now);
    EXPECT_EQ(flown, (std::vector<std::int64_t>{8, 9, 1, 2, 4}));
    EXPECT_TRUE(launcher.flying().empty());
}

}  // namespace
}  // namespace tavelo::launch
