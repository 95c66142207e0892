/*
 * Feeds literal request bytes to the parser and checks what the server decides from them, then
 * checks the bytes of the answers it writes. Tests of whole request heads go through take, which
 * runs limitParser, the parse, headerStatus and requestFrom in that order; the other tests call
 * one function directly with made-up arguments. Request headers are views into a parser, so the
 * parser has to stay alive for as long as a test reads them. Answer heads are compared byte for
 * byte, so a change in field order or spacing fails too.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "header_status_cases.hpp"

using namespace tavelo;

namespace {

// What the server makes of raw, the whole of what a client sent before it stopped sending,
// as a request head: the status of the server's own answer (400, 431, 505), noAnswer, or 0
// with req filled. The bytes go to the parser as the connection's read gives them, all at
// once, followed by the end of the stream when the parser wants more. The headers of req
// refer to the parser of the last take, which lives until the next.
int take(const std::string& raw, Request& req) {
    // Static, because a local parser would die on return and leave req.headers pointing at freed
    // fields. emplace destroys the previous parser and builds a fresh one, so no parse state
    // carries over, but the headers of a Request filled by an earlier take must not be read after
    // this.
    static std::optional<RequestParser> kept;
    auto& parser = kept.emplace();
    // Has to come before put, since the header limit is applied while the header is being parsed.
    limitParser(parser);
    boost::beast::error_code ec;
    // The parser stops at the blank line that ends the header, so for a complete header used is
    // the size of the header block alone, the count headerStatus holds against headerLimit.
    std::size_t used = parser.put(boost::asio::buffer(raw), ec);
    // raw ended inside the header. The connection would read on and meet the end of the stream, so
    // that end is played here, after need_more, which is no verdict, has been cleared.
    if (ec == boost::beast::http::error::need_more) {
        ec = {};
        // put_eof requires a parser that has already been given some input, so empty input gets
        // its error by hand. headerStatus turns it into noAnswer, as it does the partial_message
        // of a header cut short.
        if (raw.empty())
            ec = boost::beast::http::error::end_of_stream;
        else
            parser.put_eof(ec);
    }
    // noAnswer is -1 and so counts as true here: requestFrom runs only on a complete header within
    // the limit. raw stands for the buffered bytes, in which headerStatus looks for the request
    // line when the version is bad.
    if (int status = headerStatus(ec, used, raw)) return status;
    return requestFrom(parser.get(), req) ? 0 : 400;
}

// For tests that need the verdict only: req is gone before the next take can replace the parser
// its headers point into.
int statusOf(const std::string& raw) {
    Request req;
    return take(raw, req);
}

}  // namespace

TEST(HeaderStatus, Table) {
    // Ties the value the case table uses to the one headerStatus returns; if they drift apart, the
    // test does not compile.
    static_assert(header_cases::noAnswer == noAnswer);
    for (auto& c : header_cases::table()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOf(c.raw), c.status);
    }
}

// Only a request whose body has an end the server can find is taken: any Transfer-Encoding
// must end in chunked, and HTTP/1.0 has none. Each refused one could otherwise carry a second
// request as its "body".
TEST(HeaderStatus, FramingTable) {
    // Has no blank line yet: each row adds its fields and ends the header itself. The Host is
    // there so that an HTTP/1.1 row is not refused for lacking one, which would hide what the row
    // is about.
    const std::string post = "POST /r HTTP/1.1\r\nHost: a\r\n";
    // requestFrom keeps the last coding seen over all Transfer-Encoding fields: "chunked, gzip"
    // ends in gzip and gives 400, while gzip and chunked in two fields end in chunked and give 0.
    // An empty value leaves the last coding empty, also 400. requestFrom does not look at
    // Content-Length, so the row with chunked and a length gets its 400 from the parser's error
    // through headerStatus.
    struct Case {
        const char* name;
        std::string raw;
        int status;
    } cases[] = {
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", 0},
        {"chunked in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n", 0},
        {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 0},
        {"chunked last over two fields",
         post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"a length alone", post + "Content-Length: 3\r\n\r\n", 0},
        {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n", 400},
        {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked then gzip over two fields",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400},
        {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n\r\n", 400},
        {"empty", post + "Transfer-Encoding: \r\n\r\n", 400},
        {"gzip on a GET", "GET /r HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         400},
        {"chunked on HTTP/1.0",
         "POST /r HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"gzip on HTTP/1.0", "POST /r HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOf(c.raw), c.status);
    }
}

TEST(HeaderStatus, ErrorsOfTheRead) {
    namespace e = boost::asio::error;
    using boost::beast::http::error;
    // The limit is inclusive: a header of exactly headerLimit bytes passes, and one byte more
    // gives 431 even though the read reported no error.
    EXPECT_EQ(headerStatus({}, headerLimit, ""), 0);
    EXPECT_EQ(headerStatus({}, headerLimit + 1, ""), 431);
    // The connection's buffer is full before the header ends.
    EXPECT_EQ(headerStatus(error::buffer_overflow, 0, ""), 431);
    // The first element is spelled out as an error_code because it fixes the type of the list; the
    // others, from both Asio and Beast, convert to it.
    for (boost::beast::error_code ec : {boost::beast::error_code(e::eof),
                                        {e::connection_reset},
                                        {e::operation_aborted},
                                        {e::broken_pipe},
                                        {error::end_of_stream},
                                        {error::partial_message}})
        EXPECT_EQ(headerStatus(ec, 0, ""), noAnswer) << ec.message();
    EXPECT_EQ(headerStatus(error::bad_method, 0, ""), 400);
}

TEST(OtherVersionLine, Table) {
    // Each false row stops at a different check: "G@T" has a byte no method may hold, two spaces
    // in a row leave the target empty, and "HTTP/2.00" is nine characters where a version has
    // eight.
    struct Case {
        const char* line;
        bool other;
    } cases[] = {
        {"GET / HTTP/2.0\r\n", true},  {"GET / HTTP/3.1\n", true},
        {"GET / HTTP/1.1\r\n", false}, {"GET / HTTP/1.0\r\n", false},
        {"GET / HTTP/2.0", false},  // no line end yet
        {"G@T / HTTP/2.0\r\n", false}, {" / HTTP/2.0\r\n", false},
        {"GET  HTTP/2.0\r\n", false},  {"GET / HTTP/2.00\r\n", false},
        {"GET / http/2.0\r\n", false},
    };
    for (auto& c : cases) EXPECT_EQ(otherVersionLine(c.line), c.other) << c.line;
}

TEST(ValidHost, Table) {
    // The empty value passes because no byte of it is refused; whether a Host field must be
    // present is decided in requestFrom.
    for (const char* ok :
         {"", "a", "127.0.0.1:8080", "[::1]:80", "Example.COM", "a_b~c!$&'()*+,;=%"})
        EXPECT_TRUE(validHost(ok)) << ok;
    for (const char* bad : {"a b", "a/b", "a\\b", "a@b", "a#b", "a?b", "a\"b", "\xC3\xA9", "a\tb"})
        EXPECT_FALSE(validHost(bad)) << bad;
}

TEST(RequestFrom, SplitsTheTargetAndNamesTheHost) {
    struct Case {
        std::string raw;
        const char *method, *path, *rawPath, *query, *host;
    } cases[] = {
        {"GET /a%20b?x=1&y HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "/a b", "/a%20b", "x=1&y", "h:1"},
        {"get / HTTP/1.1\r\nHost: h\r\n\r\n", "get", "/", "/", "", "h"},
        {"GET /? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "/", "", "h"},
        // An absolute target names the host, whatever the Host header says.
        {"GET http://other:5/p?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p", "/p", "q", "other:5"},
        {"GET HTTPS://other HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "", "", "", "other"},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Request req;
        // ASSERT, not EXPECT: after a refusal req may be only partly filled, so comparing its
        // fields would mean nothing.
        ASSERT_EQ(take(c.raw, req), 0);
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.path, c.path);
        EXPECT_EQ(req.rawPath, c.rawPath);
        EXPECT_EQ(req.rawQuery, c.query);
        EXPECT_EQ(req.host, c.host);
    }
    Request req;
    // The three body bytes that Content-Length promises are never sent, and the result is still 0,
    // because take judges the head alone.
    ASSERT_EQ(take("POST / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nExpect: 100-Continue\r\n"
                   "Content-Length: 3\r\n\r\n",
                   req),
              0);
    EXPECT_EQ(req.headers.count("X-A"), 2u);
    // Index 0 is Host, so this shows that fields keep their order of arrival and their own
    // spelling, while count above matches names without regard to case.
    EXPECT_EQ(req.headers.fields()[1].first, "X-A");
}

TEST(ExpectsContinue, OnlyOnHttp11) {
    for (auto [raw, want] :
         {std::pair{"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", true},
          {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-CONTINUE\r\n\r\n", true},
          {"POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false},
          {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", false},
          {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", false}}) {
        // Declared before req, so it is destroyed after it: expectsContinue reads Expect through
        // req.headers, which are views into this parser.
        RequestParser parser;
        limitParser(parser);
        boost::beast::error_code ec;
        parser.put(boost::asio::buffer(std::string_view(raw)), ec);
        ASSERT_FALSE(ec) << raw;
        Request req;
        ASSERT_TRUE(requestFrom(parser.get(), req));
        EXPECT_EQ(expectsContinue(parser.get(), req), want) << raw;
    }
}

TEST(AfterAnswer, Table) {
    using A = AfterAnswer;
    // chunked gets no value, which is how AnswerEnd says that no length was declared. The limit is
    // inclusive: 262144 bytes are drained, 262145 close the connection.
    const boost::optional<std::uint64_t> chunked, small = 1000, atLimit = drainLimit,
                                                  overLimit = drainLimit + 1;
    struct Case {
        // Members a row leaves out are false, so keepAlive with only a length means a body left
        // unread by its handler, with no client waiting.
        AnswerEnd end;
        A next;
        const char* why;
    } cases[] = {
        {{.keepAlive = true, .bodyDone = true, .length = small}, A::keep, "body read"},
        {{.keepAlive = false, .bodyDone = true, .length = chunked},
         A::close,
         "Connection: close or HTTP/1.0"},
        {{.keepAlive = true, .bodyFailed = true, .bodyDone = false, .length = small},
         A::close,
         "a failed body leaves the framing unknown"},
        {{.keepAlive = true, .bodyFailed = true, .bodyDone = true, .length = small},
         A::close,
         "failure wins over done"},
        {{.keepAlive = true, .length = small}, A::drain, "small unread body"},
        {{.keepAlive = true, .length = atLimit}, A::drain, "unread body at the limit"},
        {{.keepAlive = true, .length = overLimit}, A::close, "unread body over the limit"},
        {{.keepAlive = true, .length = chunked}, A::close, "unread chunked body"},
        {{.keepAlive = true, .awaitingContinue = true, .length = small},
         A::close,
         "client waits for a 100 Continue it will never get"},
        {{.keepAlive = true, .bodyDone = true, .awaitingContinue = true, .length = small},
         A::keep,
         "nothing left to wait for"},
        {{.keepAlive = false, .length = small}, A::close, "unread body, closing anyway"},
    };
    for (auto& c : cases) EXPECT_EQ(afterAnswer(c.end), c.next) << c.why;
}

TEST(AnswerHead, FramingIsTheServersOwn) {
    // head is the exact text expected. Content-Length comes from the body, so the handler's "99"
    // gives way to 3 for "png". A Connection line appears only where the version's default differs
    // from keepAlive: close on 1.1, keep-alive on 1.0.
    struct Case {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned version;
        bool keepAlive;
        std::string head;
    } cases[] = {
        {"sniffed page",
         200,
         {{"Cache-Control", "no-store"}},
         "<!doctype html>\n",
         11,
         true,
         "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/html; "
         "charset=utf-8\r\nContent-Length: 16\r\n\r\n"},
        {"framing headers of the handler dropped",
         200,
         {{"content-length", "99"},
          {"Connection", "x"},
          {"Transfer-Encoding", "chunked"},
          {"Content-Type", "image/png"}},
         "png",
         11,
         false,
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\nConnection: "
         "close\r\n\r\n"},
        {"204 without type or length",
         204,
         {{"Content-Type", "text/plain"}},
         "",
         11,
         true,
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {"empty body, no type",
         200,
         {},
         "",
         10,
         true,
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"encoded body not sniffed",
         200,
         {{"Content-Encoding", "gzip"}},
         "x",
         10,
         false,
         "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\n"},
        {"redirect",
         307,
         {{"Location", "/a/"}},
         "",
         11,
         true,
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /a/\r\nContent-Length: 0\r\n\r\n"},
    };
    // Non-empty and shared by all rows, so text left from an earlier head would show. answerHead
    // first sizes out with 20 digits for each number, then cuts it to what was written: the 204
    // head is measured as 44 bytes and ends as 27.
    std::string out = "left over";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response res;
        res.status = c.status;
        for (auto& [n, v] : c.headers) res.headers.add(n, v);
        res.body = c.body;
        answerHead(out, res, c.version, c.keepAlive);
        EXPECT_EQ(out, c.head);
        EXPECT_EQ(answerBody(res, false), bodylessStatus(c.status) ? "" : c.body);
        // An answer to HEAD sends no body, yet its head is the one compared above, with the full
        // Content-Length.
        EXPECT_EQ(answerBody(res, true), "");
    }
}

TEST(AnswerHead, SharedBodyCounts) {
    Response res;
    // res.body stays empty, so the length of 5 and the type, taken from the sniffedType stored
    // with the shared body, both come from here.
    res.sharedBody = std::make_shared<const SharedBody>("null\n");
    std::string out;
    answerHead(out, res, 11, true);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
              "5\r\n\r\n");
    EXPECT_EQ(answerBody(res, false), "null\n");
}

TEST(OwnAnswer, NamesTheStatusAndCloses) {
    // The length counts the body text alone: "431", a space and the 31 characters of the reason
    // make 35.
    EXPECT_EQ(ownAnswer(431),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\nContent-Length: 35\r\n\r\n431 Request "
              "Header Fields Too Large");
    EXPECT_EQ(ownAnswer(400),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
              "close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
    // 41 is the length of this status line with its line end, so only that line is compared.
    EXPECT_EQ(ownAnswer(505).substr(0, 41), "HTTP/1.1 505 HTTP Version Not Supported\r\n");
}
