#include "moderation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "board.hpp"

using namespace tavelo;

using namespace std::chrono_literals;

TEST(Moderation, ActionsAsTheConsoleSendsThem) {
    struct Case {
        const char* body;
        std::optional<HostAction::Kind> kind;
        std::int64_t target;
    } cases[] = {
        {"take=1", HostAction::take, 1},
        {"drop=42", HostAction::drop, 42},
        {"approve=9007199254740992", HostAction::approve, std::int64_t{1} << 53},
        {"approveAll", HostAction::approveAll, 0},
        {"release=7", HostAction::release, 7},
        {"mute=3", HostAction::mute, 3},
        {"unmute=3", HostAction::unmute, 3},
        {"pause", HostAction::pause, 0},
        {"resume", HostAction::resume, 0},
        {"hold", HostAction::hold, 0},
        {"unhold", HostAction::unhold, 0},
        {"clear=5", HostAction::clear, 5},
        // Refused: unknown or differently spelt words, missing, extra or malformed numbers.
        {"", std::nullopt, 0},
        {"Take=1", std::nullopt, 0},
        {"take", std::nullopt, 0},
        {"take=", std::nullopt, 0},
        {"take=0", std::nullopt, 0},
        {"take=01", std::nullopt, 0},
        {"take=-1", std::nullopt, 0},
        {"take=+1", std::nullopt, 0},
        {"take=1 ", std::nullopt, 0},
        {"take=1&take=2", std::nullopt, 0},
        {"take=9007199254740993", std::nullopt, 0},
        {"take=99999999999999999999", std::nullopt, 0},
        {"clear", std::nullopt, 0},
        {"clear=", std::nullopt, 0},
        {"pause=1", std::nullopt, 0},
        {"pause\n", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto a = parseHostAction(c.body);
        ASSERT_EQ(a.has_value(), c.kind.has_value()) << c.body;
        if (!a) continue;
        EXPECT_EQ(a->kind, *c.kind) << c.body;
        EXPECT_EQ(a->target, c.target) << c.body;
    }
}

namespace {

// A board on a clock that the test moves by hand, with the host's state read back.
struct Room {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    MessageBoard board{[this] { return now; }};

    // Posts after the room's pace has passed, so only the host's settings decide.
    bool post(const std::string& text, std::uint32_t poster) {
        now += peerInterval;
        return board.post(text, poster);
    }
    void act(const char* body) { board.act(*parseHostAction(body)); }
    void words(const char* text) {
        WordList list;
        ASSERT_TRUE(WordList::parse(text, list));
        board.setWords(std::move(list));
    }
    std::vector<std::string> feed() {
        std::vector<std::string> out;
        board.view([&](std::int64_t seq, const MessageWindow& w) {
            out.push_back(std::to_string(seq));
            for (std::size_t i = 0; i < w.size(); ++i) out.push_back(w[i]);
        });
        return out;
    }
    std::string state() { return board.moderationState()->bytes; }
};

constexpr std::uint32_t phoneA = 0xC0A80102, phoneB = 0xC0A80103, phoneC = 0xC0A80104;

}  // namespace

TEST(Moderation, UnusedStateIsEmpty) {
    Room r;
    EXPECT_EQ(r.state(),
              "{\"Paused\":false,\"Hold\":false,\"Cleared\":0,\"Taken\":[],\"Paced\":[],"
              "\"Recent\":[],\"Filtered\":[],\"Muted\":[],\"Words\":[]}\n");
    // The document is made again only after a change.
    EXPECT_EQ(r.board.moderationState(), r.board.moderationState());
}

TEST(Moderation, FilteredAndMutedTakeNoPaceAndNoSeq) {
    Room r;
    r.words("bad");
    ASSERT_TRUE(r.post("hello", phoneA));
    // Straight after an accepted message: the pace would refuse anything that counted.
    EXPECT_TRUE(r.board.post("so BAD", phoneB));
    EXPECT_FALSE(r.board.post("fine", phoneC));
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"1", "hello"}));
    EXPECT_EQ(
        r.state(),
        "{\"Paused\":false,\"Hold\":false,\"Cleared\":0,\"Taken\":[],\"Paced\":[],"
        "\"Recent\":[{\"Id\":1,\"Seq\":1,\"Sender\":1,\"Text\":\"hello\",\"State\":\"shown\"}],"
        "\"Filtered\":[{\"Id\":2,\"Sender\":2,\"Text\":\"so BAD\"}],\"Muted\":[],"
        "\"Words\":[\"bad\"]}\n");
    // Let through: it flies next, past the pace, and leaves the filtered list.
    r.act("release=2");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "hello", "so BAD"}));
    EXPECT_NE(r.state().find("\"Filtered\":[]"), std::string::npos);
    r.act("release=2");  // already gone: nothing happens
    EXPECT_EQ(r.feed().front(), "2");

    // Muting takes the sender's messages down and drops what it sends later.
    r.act("mute=1");
    EXPECT_TRUE(r.post("again", phoneA));
    EXPECT_EQ(r.feed().front(), "2");
    auto s = r.state();
    EXPECT_NE(s.find("\"Taken\":[1]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"Muted\":[1]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"Text\":\"hello\",\"State\":\"taken\""), std::string::npos) << s;
    r.act("unmute=1");
    EXPECT_TRUE(r.post("back", phoneA));
    EXPECT_EQ(r.feed().back(), "back");
    // Numbers that name nobody change nothing.
    auto before = r.state();
    for (auto body : {"mute=99", "unmute=2", "take=99", "drop=1", "approve=1"}) r.act(body);
    EXPECT_EQ(r.state(), before);
}

TEST(Moderation, HeldMessagesFlyInTheOrderApproved) {
    Room r;
    r.act("hold");
    for (auto [text, who] : {std::pair{"one", phoneA}, {"two", phoneB}, {"three", phoneC}})
        ASSERT_TRUE(r.post(text, who));
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"0"}));
    // Ids 1 to 3, newest first in the list.
    r.act("approve=3");
    r.act("drop=2");
    r.act("approve=1");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "three", "one"}));
    auto s = r.state();
    EXPECT_NE(s.find("\"Paced\":[1,2]"), std::string::npos) << s;
    EXPECT_NE(s.find("{\"Id\":2,\"Seq\":0,\"Sender\":2,\"Text\":\"two\",\"State\":\"taken\"}"),
              std::string::npos)
        << s;
    // Turning approval off lets the waiting through in the order they came.
    ASSERT_TRUE(r.post("four", phoneA));
    ASSERT_TRUE(r.post("five", phoneB));
    r.act("unhold");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"4", "three", "one", "four", "five"}));
    ASSERT_TRUE(r.post("six", phoneC));
    EXPECT_EQ(r.feed().back(), "six");
}

TEST(Moderation, AFullWaitingListAsksPhonesToRetry) {
    Room r;
    r.act("hold");
    for (std::size_t i = 0; i < maxHeld; ++i)
        ASSERT_TRUE(r.post("m" + std::to_string(i), 0x0A000000 + std::uint32_t(i)));
    EXPECT_FALSE(r.post("one too many", phoneA));
    r.act("approveAll");
    EXPECT_EQ(r.feed().front(), std::to_string(maxHeld));
    EXPECT_TRUE(r.post("room again", phoneA));
    // A waiting message stays however many others pass it (here let through from the
    // filtered list while approval is on).
    r.words("x");
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < filteredKept; ++i) r.board.post("x", phoneB);
        auto s = r.state();
        for (auto at = s.find("{\"Id\":"); at != std::string::npos;
             at = s.find("{\"Id\":", at + 1)) {
            if (s.find("\"State\"", at) < s.find('}', at)) continue;  // a recent row
            r.act(("release=" + s.substr(at + 6, s.find(',', at) - at - 6)).c_str());
        }
    }
    r.act("unhold");
    EXPECT_EQ(r.feed().back(), "room again");
}

TEST(Moderation, TakeClearAndPauseAreShared) {
    Room r;
    ASSERT_TRUE(r.post("a", phoneA));
    ASSERT_TRUE(r.post("b", phoneB));
    r.act("take=2");
    r.act("take=3");  // not yet a message
    r.act("pause");
    r.act("clear=9");  // a console cannot clear what has not come yet
    r.act("clear=1");  // nor bring back what another cleared
    auto s = r.state();
    EXPECT_TRUE(
        s.starts_with("{\"Paused\":true,\"Hold\":false,\"Cleared\":2,\"Taken\":[2],\"Paced\":[],"))
        << s;
    EXPECT_NE(s.find("\"Text\":\"b\",\"State\":\"taken\""), std::string::npos);
    // The feed itself never changes for the host's actions: consoles read them from the state.
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "a", "b"}));
    r.act("resume");
    EXPECT_EQ(r.state().substr(0, 16), "{\"Paused\":false,");
}

TEST(Moderation, TakenDownStaysTakenWhileTheBoardHoldsIt) {
    Room r;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.post("m", phoneA + std::uint32_t(i % 3)));
    r.act("take=100");
    // Many older ones taken afterwards (a mute, say) never push out one the board still holds.
    for (int seq = 1; seq <= 80; ++seq) r.act(("take=" + std::to_string(seq)).c_str());
    auto s = r.state();
    auto taken = s.substr(s.find("\"Taken\":["));
    taken = taken.substr(0, taken.find(']'));
    EXPECT_NE(taken.find(",100"), std::string::npos) << taken;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), ',') + 1, numbersKept);
}

TEST(Moderation, ListsStayBounded) {
    Room r;
    r.words("x");
    for (std::uint32_t i = 0; i < maxMuted + 5; ++i) r.board.post("x" + std::to_string(i), i);
    for (std::uint32_t i = 0; i < 3 * recordsKept; ++i) ASSERT_TRUE(r.post("m", 0x0B000000 + i));
    for (std::uint32_t n = 1; n <= maxMuted + 5; ++n) r.act(("mute=" + std::to_string(n)).c_str());
    auto s = r.state();
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\"Text\":\"x"), filteredKept);
    EXPECT_EQ(count("\"State\":"), recentShown);
    auto muted = s.substr(s.find("\"Muted\":["));
    EXPECT_EQ(std::count(muted.begin(), muted.begin() + muted.find(']'), ',') + 1, maxMuted);
    EXPECT_LT(s.size(), 64u * 1024);
}
