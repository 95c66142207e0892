#include "board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
    MessageBoard board{[instant] { return instant; }};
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
        auto render = [](std::int64_t seq, const MessageWindow& w) {
            EXPECT_EQ(static_cast<std::int64_t>(w.size()), std::min<std::int64_t>(seq, 32));
            return std::to_string(seq);
        };
        for (int k = 0; k < 2000; ++k) {
            board.view([](std::int64_t seq, const MessageWindow& w) {
                ASSERT_EQ(static_cast<std::int64_t>(w.size()), std::min<std::int64_t>(seq, 32));
            });
            board.feed(render);
        }
    });
    go = true;
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(accepted, 1);
}

TEST(Board, FeedIsMadeAgainOnlyWhenSeqChanges) {
    FakeClockBoard b;
    int made = 0;
    auto render = [&](std::int64_t seq, const MessageWindow& w) {
        ++made;
        return std::to_string(seq) + ":" + std::to_string(w.size());
    };
    auto first = b.board.feed(render);
    EXPECT_EQ(first->bytes, "0:0");
    EXPECT_EQ(b.board.feed(render), first);  // the same document, shared
    ASSERT_TRUE(b.board.post("a"));
    auto second = b.board.feed(render);
    EXPECT_EQ(second->bytes, "1:1");
    EXPECT_EQ(first->bytes, "0:0");  // an answer still sending the old one keeps it
    b.now += 100ms;
    ASSERT_FALSE(b.board.post("b"));  // a refusal leaves seq, so the document stays
    EXPECT_EQ(b.board.feed(render), second);
    EXPECT_EQ(made, 2);
}
