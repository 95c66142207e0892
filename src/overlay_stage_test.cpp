// The overlay's stage fed from a real board: what the host does reaches it as it reaches a
// console, and the board tells it of every message shown and every action, and of no post it kept
// off the stage.
#include "overlay_stage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "words.hpp"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

struct Room {
    std::chrono::steady_clock::time_point now{};
    MessageBoard board{[this] { return now; }};
    OverlayStage stage{[](const std::string& text, int size) {
        return launch::Size{0.6 * size * static_cast<double>(text.size()), 1.2 * size};
    }};
    int changes = 0;
    std::vector<std::int64_t> flown;

    Room() {
        board.watch([this] { ++changes; });
    }
    void post(std::string text, std::uint32_t from = 1) {
        now += minInterval;
        board.post(std::move(text), from);
    }
    void act(std::string_view body) { ASSERT_TRUE(board.act(*parseHostAction(body))) << body; }
    // Reads the board and lets what may start fly on a wide band at ms.
    std::vector<std::int64_t> sync(double ms) {
        auto gone = stage.update(board.stageSince(stage.seen()));
        for (auto& s : stage.pump(ms, {1920, 360})) flown.push_back(s.seq);
        return gone;
    }
};

TEST(OverlayStage, FliesWhatArrivesAfterItStartsAndFollowsTheHost) {
    Room r;
    r.post("before the overlay");
    r.stage.restart(r.board.stageSince(0).seq);
    r.post("one");
    r.post("two");
    r.sync(0);
    EXPECT_EQ(r.flown, (std::vector<std::int64_t>{2, 3}));
    r.act("speed=5");
    r.act("size=48");
    r.act("lanes=6");
    r.act("showQr");
    r.sync(0);
    EXPECT_EQ(r.stage.settings().speed, 5);
    EXPECT_EQ(r.stage.settings().size, 48);
    EXPECT_EQ(r.stage.settings().lanes, 6);
    EXPECT_TRUE(r.stage.showQr());

    // Taken down and cleared: off the overlay at its next read.
    r.act("take=2");
    EXPECT_EQ(r.sync(10), (std::vector<std::int64_t>{2}));
    r.act("pause");
    r.post("while paused");
    r.post("also paused");
    r.sync(20);
    EXPECT_EQ(r.stage.waiting(), 2u);
    r.act("clear");
    EXPECT_EQ(r.sync(30), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(r.stage.waiting(), 0u);
    r.act("resume");
    r.post("after");
    r.sync(40);
    EXPECT_EQ(r.flown, (std::vector<std::int64_t>{2, 3, 6}));

    // Put back by the host: a new number, ahead of what waits.
    r.act("pause");
    r.post("waiting");
    r.act("restore=2");
    r.act("resume");
    r.sync(50);
    ASSERT_EQ(r.flown.size(), 5u);
    EXPECT_EQ(r.flown[3], 8) << "the restored message first";
    EXPECT_EQ(r.flown[4], 7);
}

TEST(OverlayStage, TheBoardTellsOfEachMessageShownAndEachActionButNotOfPostsKeptOff) {
    Room r;
    r.post("shown");
    EXPECT_EQ(r.changes, 1);
    r.board.post("refused at the pace", 1);
    EXPECT_EQ(r.changes, 1);
    WordList words;
    ASSERT_TRUE(WordList::parse("blocked", words));
    r.board.setWords(std::move(words));
    r.post("a blocked word");
    r.act("mute=1");
    EXPECT_EQ(r.changes, 2);
    r.act("hold");
    r.post("waits for approval", 2);
    EXPECT_EQ(r.changes, 3);
    r.act("approveAll");
    EXPECT_EQ(r.changes, 4);
    // What the stage reads after a change holds that change.
    StageSnapshot s = r.board.stageSince(0);
    EXPECT_EQ(s.seq, 2);
    EXPECT_EQ(s.texts, (std::vector<std::string>{"shown", "waits for approval"}));
}

TEST(OverlayStage, BandsAreTheTopThirdTheTopHalfOrTheWholeDisplay) {
    Rect display{1920, -40, 1280, 1024};
    EXPECT_EQ(bandOf(display, Band::topThird).height, 341);
    EXPECT_EQ(bandOf(display, Band::topHalf).height, 512);
    Rect full = bandOf(display, Band::full);
    EXPECT_EQ((std::vector{full.x, full.y, full.width, full.height}),
              (std::vector{1920, -40, 1280, 1024}));
}

}  // namespace
}  // namespace tavelo
