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
        {"restore=8", HostAction::restore, 8},
        {"mute=3", HostAction::mute, 3},
        {"unmute=3", HostAction::unmute, 3},
        {"pause", HostAction::pause, 0},
        {"resume", HostAction::resume, 0},
        {"hold", HostAction::hold, 0},
        {"unhold", HostAction::unhold, 0},
        {"clear", HostAction::clear, 0},
        {"speed=5", HostAction::speed, 5},
        {"speed=8", HostAction::speed, 8},
        {"speed=12", HostAction::speed, 12},
        {"size=24", HostAction::size, 24},
        {"size=36", HostAction::size, 36},
        {"size=48", HostAction::size, 48},
        {"lanes=2", HostAction::lanes, 2},
        {"lanes=4", HostAction::lanes, 4},
        {"lanes=6", HostAction::lanes, 6},
        {"showQr", HostAction::showQr, 0},
        {"hideQr", HostAction::hideQr, 0},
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
        {"restore", std::nullopt, 0},
        {"clear=5", std::nullopt, 0},
        {"clear=", std::nullopt, 0},
        {"pause=1", std::nullopt, 0},
        {"pause\n", std::nullopt, 0},
        {"showQr=1", std::nullopt, 0},
        {"hideqr", std::nullopt, 0},
        // Settings take only the values every console offers.
        {"speed=6", std::nullopt, 0},
        {"speed=08", std::nullopt, 0},
        {"speed", std::nullopt, 0},
        {"size=12", std::nullopt, 0},
        {"size=360", std::nullopt, 0},
        {"lanes=0", std::nullopt, 0},
        {"lanes=3", std::nullopt, 0},
        {"lanes=5", std::nullopt, 0},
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
    void act(const std::string& body) {
        auto action = parseHostAction(body);
        ASSERT_TRUE(action) << body;
        board.act(*action);
    }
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
    // The value of one member of the state document, as written (the tests' texts hold no
    // brackets or quotes).
    std::string member(const std::string& name) {
        auto s = state();
        auto at = s.find("\"" + name + "\":");
        if (at == std::string::npos) return "(missing)";
        at += name.size() + 3;
        auto end = at;
        if (s[at] == '[') {
            for (int depth = 0; end < s.size(); ++end) {
                depth += s[end] == '[';
                depth -= s[end] == ']';
                if (depth == 0) break;
            }
            ++end;
        } else {
            end = s.find_first_of(",}", at);
        }
        return s.substr(at, end - at);
    }
    // The ids of a list member's entries, in its order.
    std::vector<std::string> ids(const std::string& name) {
        std::vector<std::string> out;
        auto list = member(name);
        for (auto at = list.find("{\"Id\":"); at != std::string::npos;
             at = list.find("{\"Id\":", at + 1))
            out.push_back(list.substr(at + 6, list.find(',', at) - at - 6));
        return out;
    }
};

constexpr std::uint32_t phoneA = 0xC0A80102, phoneB = 0xC0A80103, phoneC = 0xC0A80104,
                        phoneX = 0xC0A80109;

}  // namespace

TEST(Moderation, UnusedStateIsEmpty) {
    Room r;
    EXPECT_EQ(r.state(),
              "{\"Paused\":false,\"Hold\":false,\"Cleared\":0,\"Taken\":[],\"Restored\":[],"
              "\"Speed\":8,\"Size\":36,\"Lanes\":4,\"ShowQr\":false,\"Held\":[],\"Recent\":[],"
              "\"Filtered\":[],\"Muted\":[],\"Words\":[]}\n");
    // The document is made again only after a change.
    EXPECT_EQ(r.board.moderationState(), r.board.moderationState());
}

// A filtered or muted message is answered, and counts against the pace and the fair share,
// exactly as an ordinary one sent alike: neither its answer nor the answers after it tell.
TEST(Moderation, FilteredAndMutedAreAnsweredAsAnyOther) {
    enum Variant { ordinary, blocked, muted };
    struct Step {
        int afterMs;
        std::uint32_t who;
        bool taken;  // the answer every variant gets
    };
    // X's messages are the ones under test; the others are ordinary phones.
    auto answers = [&](Variant v, bool hold, const std::vector<Step>& steps) {
        Room r;
        r.words("bad");
        EXPECT_TRUE(r.post("first", phoneX));
        if (v == muted) r.act("mute=1");
        if (hold) {
            r.act("hold");
            for (std::uint32_t i = 0; i < maxHeld; ++i) EXPECT_TRUE(r.post("wait", 0x0A000000 + i));
        }
        r.now += peerInterval;
        std::vector<bool> out;
        for (const auto& s : steps) {
            r.now += std::chrono::milliseconds(s.afterMs);
            out.push_back(
                r.board.post(s.who == phoneX && v == blocked ? "so BAD" : "hello", s.who));
        }
        // Only a message the pace took was checked, and only one from the filter kept.
        auto takenFromX = std::count_if(steps.begin(), steps.end(),
                                        [](const Step& s) { return s.who == phoneX && s.taken; });
        EXPECT_EQ(r.ids("Filtered").size(), v == blocked ? std::size_t(takenFromX) : 0u);
        return out;
    };
    const std::vector<Step> paced = {
        {0, phoneA, true},    {100, phoneX, false},  // the room's pace
        {150, phoneX, true},  {100, phoneB, false},  // the pace again, from X's message
        {250, phoneX, false},                        // X's share, while others post
        {1750, phoneX, true}, {100, phoneA, false},
    };
    const std::vector<Step> heldFull = {{0, phoneX, false}, {0, phoneA, false}};
    for (auto [steps, hold] : {std::pair{paced, false}, {heldFull, true}}) {
        std::vector<bool> expected;
        for (const auto& s : steps) expected.push_back(s.taken);
        for (auto v : {ordinary, blocked, muted}) EXPECT_EQ(answers(v, hold, steps), expected) << v;
    }
}

TEST(Moderation, FilteredWaitForTheHostAndTakeNoSeq) {
    Room r;
    r.words("bad");
    ASSERT_TRUE(r.post("hello", phoneA));
    ASSERT_TRUE(r.post("so BAD", phoneB));
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"1", "hello"}));
    EXPECT_EQ(
        r.state(),
        "{\"Paused\":false,\"Hold\":false,\"Cleared\":0,\"Taken\":[],\"Restored\":[],"
        "\"Speed\":8,\"Size\":36,\"Lanes\":4,\"ShowQr\":false,\"Held\":[],"
        "\"Recent\":[{\"Id\":1,\"Seq\":1,\"Sender\":1,\"Text\":\"hello\",\"State\":\"shown\"}],"
        "\"Filtered\":[{\"Id\":2,\"Sender\":2,\"Text\":\"so BAD\"}],\"Muted\":[],"
        "\"Words\":[\"bad\"]}\n");
    // Let through: it flies next, past the pace, and leaves the filtered list.
    r.act("release=2");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "hello", "so BAD"}));
    EXPECT_EQ(r.member("Filtered"), "[]");
    r.act("release=2");  // already gone: nothing happens
    EXPECT_EQ(r.feed().front(), "2");

    // Muting takes the sender's messages down and drops what it sends later.
    r.act("mute=1");
    EXPECT_TRUE(r.post("again", phoneA));
    EXPECT_EQ(r.feed().front(), "2");
    EXPECT_EQ(r.member("Taken"), "[1]");
    EXPECT_EQ(r.member("Muted"), "[1]");
    EXPECT_NE(r.state().find("\"Text\":\"hello\",\"State\":\"taken\""), std::string::npos);
    r.act("unmute=1");
    EXPECT_TRUE(r.post("back", phoneA));
    EXPECT_EQ(r.feed().back(), "back");
    // Numbers that name nobody change nothing.
    auto before = r.state();
    for (auto body : {"mute=99", "unmute=2", "take=99", "drop=1", "approve=1"}) r.act(body);
    EXPECT_EQ(r.state(), before);
}

TEST(Moderation, LabelsGoToWhoseMessagesCountAndPassOnWhenAllAreGiven) {
    Room r;
    r.words("bad");
    // The label of the newest message on the recent list.
    auto newest = [&] {
        auto recent = r.member("Recent");
        auto at = recent.find("\"Sender\":") + 9;
        return recent.substr(at, recent.find(',', at) - at);
    };
    ASSERT_TRUE(r.post("a", phoneA));
    EXPECT_FALSE(r.board.post("refused", phoneC));  // at the room's pace: no label
    ASSERT_TRUE(r.post("so bad", phoneB));
    ASSERT_TRUE(r.post("c", phoneC));
    EXPECT_EQ(newest(), "3");
    r.act("mute=1");
    for (std::uint32_t label = 4; label <= maxSenders; ++label)
        ASSERT_TRUE(r.post("m", 0x0B000000 + label));
    EXPECT_EQ(newest(), std::to_string(maxSenders));
    // All are given: the one used longest ago goes on, past the muted one and the one a filtered
    // message still names.
    const std::uint32_t phoneD = 0xC0A80105;
    ASSERT_TRUE(r.post("d", phoneD));
    EXPECT_EQ(newest(), "3");
    ASSERT_TRUE(r.post("c again", phoneC));
    EXPECT_EQ(newest(), "4");
    // The muted sender stays muted, and its label stays its own.
    ASSERT_TRUE(r.post("a again", phoneA));
    EXPECT_EQ(newest(), "4");
    EXPECT_EQ(r.member("Muted"), "[1]");
    EXPECT_EQ(r.member("Filtered"), "[{\"Id\":2,\"Sender\":2,\"Text\":\"so bad\"}]");
}

TEST(Moderation, HeldMessagesWaitApartAndFlyInTheOrderApproved) {
    Room r;
    r.act("hold");
    for (auto [text, who] : {std::pair{"one", phoneA}, {"two", phoneB}, {"three", phoneC}})
        ASSERT_TRUE(r.post(text, who));
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(r.member("Held"),
              "[{\"Id\":1,\"Sender\":1,\"Text\":\"one\"},{\"Id\":2,\"Sender\":2,\"Text\":\"two\"},"
              "{\"Id\":3,\"Sender\":3,\"Text\":\"three\"}]");
    EXPECT_EQ(r.member("Recent"), "[]");
    r.act("approve=3");
    r.act("drop=2");
    r.act("approve=1");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "three", "one"}));
    // Each left the waiting list for the recent one: on the stage, or dropped before it.
    EXPECT_EQ(r.member("Held"), "[]");
    EXPECT_EQ(r.member("Recent"),
              "[{\"Id\":1,\"Seq\":2,\"Sender\":1,\"Text\":\"one\",\"State\":\"shown\"},"
              "{\"Id\":2,\"Seq\":0,\"Sender\":2,\"Text\":\"two\",\"State\":\"taken\"},"
              "{\"Id\":3,\"Seq\":1,\"Sender\":3,\"Text\":\"three\",\"State\":\"shown\"}]");
    // What no longer waits cannot be approved or dropped again.
    auto before = r.state();
    for (auto body : {"approve=2", "drop=2", "approve=1", "drop=3"}) r.act(body);
    EXPECT_EQ(r.state(), before);
    // Turning approval off lets the waiting through in the order they came.
    ASSERT_TRUE(r.post("four", phoneA));
    ASSERT_TRUE(r.post("five", phoneB));
    r.act("unhold");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"4", "three", "one", "four", "five"}));
    EXPECT_EQ(r.member("Held"), "[]");
    EXPECT_TRUE(r.member("Recent").starts_with(
        "[{\"Id\":5,\"Seq\":4,\"Sender\":2,\"Text\":\"five\",\"State\":\"shown\"},"
        "{\"Id\":4,\"Seq\":3,\"Sender\":1,\"Text\":\"four\",\"State\":\"shown\"},"));
    ASSERT_TRUE(r.post("six", phoneC));
    EXPECT_EQ(r.feed().back(), "six");
}

TEST(Moderation, MutingDropsWhatWaitsAndTakesDownWhatFlew) {
    Room r;
    ASSERT_TRUE(r.post("hello", phoneA));
    r.act("hold");
    ASSERT_TRUE(r.post("wait", phoneA));
    ASSERT_TRUE(r.post("other", phoneB));
    r.act("mute=1");
    EXPECT_EQ(r.member("Held"), "[{\"Id\":3,\"Sender\":2,\"Text\":\"other\"}]");
    EXPECT_EQ(r.member("Recent"),
              "[{\"Id\":2,\"Seq\":0,\"Sender\":1,\"Text\":\"wait\",\"State\":\"taken\"},"
              "{\"Id\":1,\"Seq\":1,\"Sender\":1,\"Text\":\"hello\",\"State\":\"taken\"}]");
    EXPECT_EQ(r.member("Taken"), "[1]");
    r.act("approveAll");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"2", "hello", "other"}));
}

TEST(Moderation, WaitingMessagesStayListedWhateverPassesThem) {
    Room r;
    // Filtered before approval began, to be let through while the waiting list is full.
    r.words("x");
    for (std::size_t i = 0; i < filteredKept; ++i) ASSERT_TRUE(r.post("x", phoneB));
    r.act("hold");
    std::string held = "[";
    for (std::uint32_t i = 0; i < maxHeld; ++i) {
        auto text = "m" + std::to_string(i);
        auto id = std::to_string(filteredKept + i + 1), sender = std::to_string(i + 2);
        ASSERT_TRUE(r.post(text, 0x0A000000 + i));
        held += (i ? "," : "") +
                ("{\"Id\":" + id + ",\"Sender\":" + sender + ",\"Text\":\"" + text) + "\"}";
    }
    held += "]";
    // A full list asks the phone to try again later.
    EXPECT_FALSE(r.post("one too many", phoneA));
    // More than the recent list keeps go on the stage meanwhile (let through from the
    // filtered list, taken down and put back), and every waiting one stays in view.
    for (const auto& id : r.ids("Filtered")) r.act("release=" + id);
    auto stage = filteredKept;
    for (std::size_t seq = 1; seq <= stage; ++seq) r.act("take=" + std::to_string(seq));
    for (const auto& id : r.ids("Recent")) r.act("restore=" + id);
    stage += recentShown;
    ASSERT_EQ(r.feed().front(), std::to_string(stage));
    EXPECT_EQ(r.member("Held"), held);
    EXPECT_FALSE(r.post("still full", phoneA));
    r.act("approveAll");
    auto feed = r.feed();
    EXPECT_EQ(feed.front(), std::to_string(stage + maxHeld));
    EXPECT_EQ(feed.back(), "m" + std::to_string(maxHeld - 1));
    EXPECT_TRUE(r.post("room again", phoneA));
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
    r.act("clear");
    auto s = r.state();
    EXPECT_TRUE(s.starts_with(
        "{\"Paused\":true,\"Hold\":false,\"Cleared\":2,\"Taken\":[2],\"Restored\":[],"))
        << s;
    EXPECT_NE(s.find("\"Text\":\"b\",\"State\":\"taken\""), std::string::npos);
    // A clear covers what the room has when it comes, whatever the clearing console had
    // shown yet, and nothing that comes later.
    ASSERT_TRUE(r.post("c", phoneC));
    EXPECT_EQ(r.member("Cleared"), "2");
    r.act("clear");
    EXPECT_EQ(r.member("Cleared"), "3");
    // The feed itself never changes for the host's actions: consoles read them from the state.
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"3", "a", "b", "c"}));
    r.act("resume");
    EXPECT_EQ(r.state().substr(0, 16), "{\"Paused\":false,");
}

TEST(Moderation, RestoreFliesATakenMessageAgainAsANewOne) {
    Room r;
    r.words("bad");
    ASSERT_TRUE(r.post("a", phoneA));
    ASSERT_TRUE(r.post("b", phoneB));
    ASSERT_TRUE(r.post("bad", phoneC));  // filtered, id 3
    r.act("take=2");
    // Only a taken-down record comes back: not one on the stage, a filtered one or no one.
    auto before = r.state();
    for (auto body : {"restore=1", "restore=3", "restore=99"}) r.act(body);
    EXPECT_EQ(r.state(), before);
    r.act("restore=2");
    EXPECT_EQ(r.feed(), (std::vector<std::string>{"3", "a", "b", "b"}));
    // Its old number stays taken, so no console flies it twice.
    EXPECT_EQ(r.member("Taken"), "[2]");
    EXPECT_EQ(r.member("Restored"), "[3]");
    EXPECT_EQ(r.member("Recent"),
              "[{\"Id\":2,\"Seq\":3,\"Sender\":2,\"Text\":\"b\",\"State\":\"shown\"},"
              "{\"Id\":1,\"Seq\":1,\"Sender\":1,\"Text\":\"a\",\"State\":\"shown\"}]");
    r.act("restore=2");  // on the stage again: nothing to do
    EXPECT_EQ(r.feed().front(), "3");
    // One dropped while it waited comes back too, approval or not.
    r.act("hold");
    ASSERT_TRUE(r.post("w", phoneA));
    r.act("drop=4");
    r.act("restore=4");
    EXPECT_EQ(r.feed().back(), "w");
    EXPECT_EQ(r.member("Restored"), "[3,4]");
    EXPECT_EQ(r.member("Held"), "[]");
    // One cleared off the stage with the rest comes back alone.
    r.act("unhold");
    r.act("clear");
    r.act("restore=1");
    EXPECT_EQ(r.feed().back(), "a");
    EXPECT_EQ(r.member("Restored"), "[3,4,5]");
}

TEST(Moderation, RoomSettingsAreOneForEveryConsole) {
    Room r;
    struct Case {
        const char* body;
        const char* member;
        const char* value;
    } cases[] = {
        {"speed=12", "Speed", "12"},  {"speed=5", "Speed", "5"},     {"size=48", "Size", "48"},
        {"size=24", "Size", "24"},    {"lanes=6", "Lanes", "6"},     {"lanes=2", "Lanes", "2"},
        {"showQr", "ShowQr", "true"}, {"hideQr", "ShowQr", "false"},
    };
    for (const auto& c : cases) {
        r.act(c.body);
        EXPECT_EQ(r.member(c.member), c.value) << c.body;
    }
    // Each changes its own member only.
    EXPECT_NE(r.state().find("\"Speed\":5,\"Size\":24,\"Lanes\":2,\"ShowQr\":false,"),
              std::string::npos);
}

TEST(Moderation, TakenDownStaysTakenWhileTheBoardHoldsIt) {
    Room r;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(r.post("m", phoneA + std::uint32_t(i % 3)));
    r.act("take=100");
    // Many older ones taken afterwards (a mute, say) never push out one the board still holds.
    for (int seq = 1; seq <= 80; ++seq) r.act("take=" + std::to_string(seq));
    auto s = r.state();
    auto taken = s.substr(s.find("\"Taken\":["));
    taken = taken.substr(0, taken.find(']'));
    EXPECT_NE(taken.find(",100"), std::string::npos) << taken;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), ',') + 1, numbersKept);
}

TEST(Moderation, ListsStayBounded) {
    Room r;
    r.words("x");
    for (std::uint32_t i = 0; i < maxMuted + 5; ++i)
        ASSERT_TRUE(r.post("x" + std::to_string(i), i));
    for (std::uint32_t i = 0; i < 3 * recordsKept; ++i) ASSERT_TRUE(r.post("m", 0x0B000000 + i));
    for (std::uint32_t n = 1; n <= maxMuted; ++n) r.act("mute=" + std::to_string(n));
    // One more mute is refused, for the console to say so; what names nobody or is muted
    // already is no refusal.
    auto before = r.state();
    EXPECT_FALSE(r.board.act(HostAction{HostAction::mute, maxMuted + 1}));
    EXPECT_TRUE(r.board.act(HostAction{HostAction::mute, 1}));
    EXPECT_TRUE(r.board.act(HostAction{HostAction::mute, 99999}));
    EXPECT_EQ(r.state(), before);
    r.act("unmute=1");
    EXPECT_TRUE(r.board.act(HostAction{HostAction::mute, maxMuted + 1}));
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
