/*
 * Checks header storage, the error reply and the wrapper that sets security headers, on plain
 * objects with no connection behind them. The wrapper returns a coroutine, so its test runs that
 * to the end before it looks at the response.
 */
#include "front.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

using namespace tavelo;

TEST(Headers, NamesCompareWithoutCaseAndKeepTheirOrder) {
    Headers h;
    h.add("X-A", "1");
    h.add("x-a", "2");
    h.add("B", "3");
    EXPECT_EQ(h.get("X-a"), "1");
    EXPECT_EQ(h.count("X-A"), 2u);
    EXPECT_EQ(h.get("c"), "");
    // set drops both fields whose names match in any case and puts the new one last, spelled as
    // given: X-A=1, x-a=2, B=3 becomes B=3, x-A=4.
    h.set("x-A", "4");
    ASSERT_EQ(h.fields().size(), 2u);
    EXPECT_EQ(h.fields()[0].first, "B");
    EXPECT_EQ(h.fields()[1].first, "x-A");
    EXPECT_EQ(h.get("X-A"), "4");
    h.remove("b");
    EXPECT_FALSE(h.has("B"));
}

TEST(ReplyError, ReplacesTypeAndBody) {
    Response res;
    res.headers.set("Content-Type", "image/png");
    res.sharedBody = std::make_shared<const SharedBody>("shared");
    res.body = "old";
    replyError(res, "拒绝", 403);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.headers.count("Content-Type"), 1u);
    EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.body, "拒绝\n");
}

TEST(SecureHeaders, SetsTheThreeHeadersThenHandsOn) {
    int calls = 0;
    Handler inner = [&](Response& res, Request&) -> boost::asio::awaitable<void> {
        ++calls;
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
        res.headers.set("Cache-Control", "max-age=1");
        co_return;
    };
    Request req = fakeRequest("GET", "/", "h");
    Response res;
    res.headers.set("referrer-policy", "origin");
    runAwaitable(secureHeaders(inner)(res, req));
    // Without this count the check inside inner would pass by never running. The later max-age=1
    // shows that the handler's own value outlives the wrapper's default.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(res.headers.get("Cache-Control"), "max-age=1");
    EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.headers.count("Referrer-Policy"), 1u);
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
}
