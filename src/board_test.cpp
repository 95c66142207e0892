#include "board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tavelo;

using namespace std::chrono_literals;

namespace {

// A board on a clock that the test moves by hand.
struct FakeClockBoard {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    MessageBoard board{[this] { return now; }};

    std::pair<std::int64_t, std::vector<std::string>> snapshot() {
        std::pair<std::int64_t, std::vector<std::string>> out;
        board.view([&](std::int64_t seq, const MessageWindow& w) {
            out.first = seq;
            for (std::size_t i = 0; i < w.size(); ++i) out.second.push_back(w[i]);
        });
        return out;
    }
};

}  // namespace

TEST(Board, KeepsTheNewest32OldestFirst) {
    FakeClockBoard b;
    EXPECT_EQ(b.snapshot(), (std::pair<std::int64_t, std::vector<std::string>>{0, {}}));
    for (int n = 1; n <= 100; ++n) {
        ASSERT_TRUE(b.board.post(std::to_string(n)));
        b.now += minInterval;
        if (n == 33 || n == 100) {
            auto [seq, texts] = b.snapshot();
            EXPECT_EQ(seq, n);
            ASSERT_EQ(texts.size(), 32u);
            EXPECT_EQ(texts.front(), std::to_string(n - 31));
            EXPECT_EQ(texts.back(), std::to_string(n));
        }
    }
}

TEST(Board, PaceRunsFromTheLastAcceptedMessage) {
    FakeClockBoard b;
    EXPECT_TRUE(b.board.post("first"));  // at once after start
    b.now += 100ms;
    EXPECT_FALSE(b.board.post("too soon"));
    EXPECT_EQ(b.snapshot().first, 1);
    b.now += 99ms;  // 199 ms after the accepted one
    EXPECT_FALSE(b.board.post("still too soon"));
    b.now += 1ms;  // exactly 200 ms
    EXPECT_TRUE(b.board.post("second"));
    b.now += 150ms;
    EXPECT_FALSE(b.board.post("refused"));
    b.now += 100ms;  // 250 ms after "second", 100 ms after the refused one
    EXPECT_TRUE(b.board.post("third"));
    EXPECT_EQ(b.snapshot().second, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Board, OfManySimultaneousPostsExactlyOneWins) {
    // All posts at one instant: on a loaded machine the real clock could let 200 ms pass
    // between the first and the last of them.
    const auto instant = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto render = [](std::int64_t seq, const MessageWindow& w) {
        EXPECT_EQ(static_cast<std::int64_t>(w.size()), std::min<std::int64_t>(seq, 32));
        return std::to_string(seq);
    };
    MessageBoard board{[instant] { return instant; }, render};
    std::atomic<int> accepted = 0;
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go) {
            }
            for (int k = 0; k < 50; ++k) accepted += board.post("m" + std::to_string(i));
        });
    }
    // A reader meanwhile always sees min(seq, 32) texts, in a view and in the feed.
    std::thread reader([&] {
        while (!go) {
        }
        for (int k = 0; k < 2000; ++k) {
            board.view([](std::int64_t seq, const MessageWindow& w) {
                ASSERT_EQ(static_cast<std::int64_t>(w.size()), std::min<std::int64_t>(seq, 32));
            });
            board.feed();
        }
    });
    go = true;
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(accepted, 1);
}

TEST(Board, FeedIsMadeAgainOnlyWhenSeqChanges) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int made = 0;
    MessageBoard board{[&] { return now; },
                       [&](std::int64_t seq, const MessageWindow& w) {
                           ++made;
                           return std::to_string(seq) + ":" + std::to_string(w.size());
                       }};
    auto first = board.feed();
    EXPECT_EQ(first->bytes, "0:0");
    EXPECT_EQ(board.feed(), first);  // the same document, shared
    ASSERT_TRUE(board.post("a"));
    auto second = board.feed();
    EXPECT_EQ(second->bytes, "1:1");
    EXPECT_EQ(first->bytes, "0:0");  // an answer still sending the old one keeps it
    now += 100ms;
    ASSERT_FALSE(board.post("b"));  // a refusal leaves seq, so the document stays
    EXPECT_EQ(board.feed(), second);
    EXPECT_EQ(made, 2);
}

// A fair share of the stage while several addresses post: a script's address A against a
// phone B. Each row is a post at a time (ms from the start) with the expected outcome.
TEST(Board, OneAddressGetsAFairShareWhileOthersPost) {
    const std::uint32_t a = 0x0A000002, b = 0x0A000003, c = 0x0A000004;
    struct Row {
        int ms;
        std::uint32_t poster;
        bool taken;
        const char* why;
    };
    const Row rows[] = {
        {0, a, true, "first post of the room"},
        {200, a, true, "only one address posts: the room's pace alone"},
        {400, a, true, "still alone"},
        {500, b, false, "a second address, within the room's pace"},
        {600, b, true, "its first message"},
        {800, a, false, "A took one 400 ms ago and B posts: A waits 2 s"},
        {1000, b, false, "B took one 400 ms ago and A posts"},
        {2399, a, false, "1999 ms after A's last taken one"},
        {2400, a, true, "2 s after A's last taken one; its refusals pushed nothing back"},
        {2600, c, true, "a third address"},
        {2800, b, true, "B, 2.2 s after its last"},
        {14500, a, true, "nobody else for over 10 s: A alone"},
        {14700, a, true, "the room's pace alone again"},
        {14900, b, true, "B posts again, 12 s after its last"},
        {15100, a, false, "B has posted: A waits until 2 s after 14700"},
        {16700, a, true, "2 s after A's last"},
    };
    FakeClockBoard f;
    const auto start = f.now;
    std::int64_t seq = 0;
    for (const auto& r : rows) {
        f.now = start + std::chrono::milliseconds(r.ms);
        EXPECT_EQ(f.board.post("at " + std::to_string(r.ms), r.poster), r.taken)
            << r.ms << " ms: " << r.why;
        seq += r.taken;
        EXPECT_EQ(f.snapshot().first, seq) << r.ms << " ms: a refusal changed the board";
    }
}

// The share holds however many addresses the room sees: posts from a new address every
// millisecond, taken whenever the room's pace allows, do not make the board forget that A took
// a message 1999 ms ago.
TEST(Board, FairShareHoldsPastManyAddresses) {
    FakeClockBoard f;
    const auto start = f.now;
    const std::uint32_t a = 1;
    ASSERT_TRUE(f.board.post("a", a));
    int taken = 0;
    for (int ms = 1; ms < 1800; ++ms) {
        f.now = start + std::chrono::milliseconds(ms);
        taken += f.board.post("x", 1000 + ms);
    }
    EXPECT_EQ(taken, 8);  // at 200, 400, ..., 1600 ms
    f.now = start + 1999ms;
    EXPECT_FALSE(f.board.post("a again", a));
    f.now = start + 2000ms;
    EXPECT_TRUE(f.board.post("a again", a));
}
