/*
 * Checks the string writer on its own, then the feed document through a real board and the invite
 * document directly. Wanted values are compared as whole byte strings, so key order, commas and
 * the closing line feed are checked along with the escapes. The feed tests post to a board and
 * render the window it hands out, so they also cover how numbering and the window's limit show in
 * the document.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board.hpp"

using namespace tavelo;

namespace {

TEST(AppendJsonString, Escapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x07\x0B\x0E\x1B\x1F", R"("\u0001\u0007\u000b\u000e\u001b\u001f")"},
        {"<", R"("\u003c")"},
        {">", R"("\u003e")"},
        {"&", R"("\u0026")"},
        {"\u2028", R"("\u2028")"},
        {"\u2029", R"("\u2029")"},
        // Left as they are: the solidus, DEL, the neighbours of U+2028/U+2029, other
        // non-ASCII text, and bytes that do not form a sequence.
        {"/", R"("/")"},
        {"\x7F", "\"\x7F\""},
        {" ~'", R"(" ~'")"},
        {"\u2027\u202A", "\"\u2027\u202A\""},
        {"\u4E2D\u6587 \U0001F600 \u00E9", "\"\u4E2D\u6587 \U0001F600 \u00E9\""},
        {"x\xE2\x80", "\"x\xE2\x80\""},
        // Escapes amid plain runs.
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"1\n2\u20283", R"("1\n2\u20283")"},
        {"<\u2029>", R"("\u003c\u2029\u003e")"},
    };
    // The trace prints the input in readable form, so a failure among control bytes still tells
    // which case it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(AppendJsonString, ReadsNothingPastTheView) {
    // The view ends inside U+2028: the byte after it must not complete the sequence.
    std::string_view cut("x\u2028", 3);
    // The literal holds x, E2, 80 and A8, and the view counts three of them. At E2 the index is 1,
    // so 1 + 2 < 3 is false and both bytes are copied as they are.
    std::string out;
    appendJsonString(out, cut);
    EXPECT_EQ(out, "\"x\xE2\x80\"");
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
    std::string out = "[1,";
    appendJsonString(out, "a\"b");
    EXPECT_EQ(out, R"([1,"a\"b")");
}

// A board whose clock moves on one second per post, so that every post is accepted.
class FeedTest : public testing::Test {
protected:
    // Declared before board_, so that it is initialised before the clock that advances it can be
    // called.
    std::chrono::steady_clock::time_point now_{};
    MessageBoard board_{[this] { return now_ += std::chrono::seconds(1); }};

    // The document is rendered inside the callback because a window only refers to the board's
    // strings; what leaves is a string of its own.
    std::string feed() const {
        std::string doc;
        board_.view([&](std::int64_t seq, const MessageWindow& w) { doc = feedDocument(seq, w); });
        return doc;
    }
};

TEST_F(FeedTest, FreshBoardHasNullMessages) {
    EXPECT_EQ(feed(), "{\"Seq\":0,\"Messages\":null}\n");
}

TEST_F(FeedTest, MessagesOldestFirstAndEscaped) {
    ASSERT_TRUE(board_.post("first"));
    ASSERT_TRUE(board_.post("<b>\n\u4E2D"));
    EXPECT_EQ(feed(), "{\"Seq\":2,\"Messages\":[\"first\",\"\\u003cb\\u003e\\n\u4E2D\"]}\n");
}

// 33 posts are one more than the window holds, so "1" drops out while Seq still counts it.
TEST_F(FeedTest, FullWindowKeepsNewest) {
    for (int i = 1; i <= 33; ++i) ASSERT_TRUE(board_.post(std::to_string(i)));
    std::string want = "{\"Seq\":33,\"Messages\":[";
    for (int i = 2; i <= 33; ++i) want += (i > 2 ? ",\"" : "\"") + std::to_string(i) + "\"";
    want += "]}\n";
    EXPECT_EQ(feed(), want);
}

TEST(InviteDocument, NullWhenEmptyElseArrayInOrder) {
    EXPECT_EQ(inviteDocument({}), "null\n");
    EXPECT_EQ(
        inviteDocument({"http://10.0.0.5:4242/room/abc/", "http://172.16.0.1:4242/room/abc/"}),
        "[\"http://10.0.0.5:4242/room/abc/\",\"http://172.16.0.1:4242/room/abc/\"]\n");
}

}  // namespace
