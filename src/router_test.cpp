/*
 * Tests cleanPath on its own through a table, then the router with two small handlers behind the
 * common headers, as a room has them. Requests pass through send, which runs the wrapped router to
 * its end and returns the finished response. The cases cover the three ways route can answer: a
 * handler, a redirect or a 404.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "text.hpp"

using namespace tavelo;

TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},          {"/", "/"},         {"a/b", "/a/b"},     {"//a//b/", "/a/b/"},
        {"/a/./b", "/a/b"}, {"/a/.", "/a"},     {"/a/b/..", "/a"},   {"/a/b/../", "/a/"},
        {"/../../a", "/a"}, {"/..", "/"},       {"/a/x/../", "/a/"}, {"/a%2F..%2Fb", "/a%2F..%2Fb"},
        {"/.", "/"},        {"/a/b/", "/a/b/"},
    };
    // In "/a%2F..%2Fb" the escaped slashes separate nothing, so the ".." is part of one long
    // segment and stays. In "/../../a" each ".." finds nothing to remove. "/a/b/.." loses its last
    // segment and gets no slash, while "/a/b/../" ends in one and keeps it.
    for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        // This handler leaves a body and the path it saw, the other only a status, so a test can
        // tell which of them ran. It captures this, so the fixture must stay in place while router
        // is in use.
        router.addRoute("/host/T/",
                        [this](Response& res, Request& req) -> boost::asio::awaitable<void> {
                            lastPath = req.path;
                            res.body = "host";
                            co_return;
                        });
        router.addRoute("/room/R/", [](Response& res, Request&) -> boost::asio::awaitable<void> {
            res.status = 204;
            co_return;
        });
    }
    Response send(std::string method, std::string target) {
        Request req = fakeRequest(std::move(method), std::move(target), "h");
        percentDecode(req.rawPath, req.path);
        // The lambda passes on the awaitable that route returns, and call runs it to the end
        // before the response is read.
        return call(secureHeaders([this](Response& r, Request& q) { return router.route(r, q); }),
                    req);
    }
    Router router;
    std::string lastPath;
};

TEST_F(RouterTest, EveryAnswerCarriesTheCommonHeaders) {
    // One target for each kind of answer: a handler with a body, a handler with status 204, the
    // 404, and the redirect to the missing slash.
    for (auto target : {"/host/T/", "/room/R/", "/nowhere", "/host/T"}) {
        auto res = send("GET", target);
        EXPECT_EQ(res.headers.get("Cache-Control"), "no-store") << target;
        EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer") << target;
        EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff") << target;
    }
}

TEST_F(RouterTest, DispatchesBySegmentsAndAnswersTheRestWith404) {
    EXPECT_EQ(send("GET", "/host/T/").body, "host");
    EXPECT_EQ(send("GET", "/host/T/feed?x").body, "host");
    // The handler sees the whole path, prefix included and query left out.
    EXPECT_EQ(lastPath, "/host/T/feed");
    // Segments compare after decoding; an encoded slash is no segment boundary.
    EXPECT_EQ(send("GET", "/host/%54/").body, "host");
    EXPECT_EQ(send("POST", "/room/R/").status, 204);
    // "/host%2FT/" decodes to the single segment "host/T" between two empty ones, three in all
    // where the prefix has four, so it is too short to match. "/host/TT/" shows that a segment
    // must match whole, and "/room/r/" that case counts.
    for (auto target : {"/", "/host/", "/host/TT/", "/host%2FT/", "/room/r/", "/favicon.ico"}) {
        auto res = send("GET", target);
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "404 page not found\n");
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(RouterTest, RedirectsNonCanonicalPaths) {
    struct Case {
        const char* method;
        const char* target;
        const char* location;
        bool htmlType, body;
    } cases[] = {
        {"GET", "/room/R?a=1", "/room/R/?a=1", true, true},
        {"HEAD", "/room/R", "/room/R/", true, false},
        {"POST", "/room/R?a=1", "/room/R/?a=1", false, false},
        {"GET", "/room/%52", "/room/%52/", true, true},
        {"GET", "//room/R/", "/room/R/", true, true},
        {"GET", "/room/R/./?q", "/room/R/?q", true, true},
        {"GET", "/nowhere/../x", "/x", true, true},
        {"GET", "/\\evil.example/x/..", "/%5Cevil.example", true, true},
        {"GET", "/a/\xC3\xA9/../b/./", "/a/b/", true, true},
        {"GET", "/\xC3\xA9//x", "/%C3%A9/x", true, true},
    };
    // Adding the slash compares decoded segments but sends the path back as it was escaped, so
    // "/room/%52" leads to "/room/%52/". Cleaning redirects before any route is looked up, which
    // is why "/nowhere/../x" gives 307 although nothing serves "/x".
    for (auto& c : cases) {
        auto res = send(c.method, c.target);
        // Status 307 makes the client repeat the request with the same method and body, so a POST
        // remains a POST.
        EXPECT_EQ(res.status, 307) << c.target;
        EXPECT_EQ(res.headers.get("Location"), c.location) << c.target;
        EXPECT_EQ(res.headers.has("Content-Type"), c.htmlType) << c.target;
        if (c.htmlType) {
            EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
        }
        // Only GET gets the link as a body; HEAD has the content type without it, and POST has
        // neither.
        EXPECT_EQ(!res.body.empty(), c.body) << c.target;
    }
    // Quotes and angle brackets pass into the Location value unchanged, so the link in the body
    // has to escape them itself, or the quote would end the href early.
    auto res = send("GET", "/x/../a\"<b>");
    EXPECT_EQ(res.body, "<a href=\"/a&#34;&lt;b&gt;\">Temporary Redirect</a>.\n\n");
}
