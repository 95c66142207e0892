#pragma once
// Test-only: raw request heads and what the server makes of each. The unit test of headerStatus
// (src/wire_test.cpp) parses them without a socket, and the integration test sends them to the
// real program, so the two check the same cases and cannot drift apart. The program never
// includes this.
#include <string>
#include <vector>

#include "limits.hpp"
#include "requests.hpp"

namespace header_cases {

// The server closes the connection without an answer (headerStatus's noAnswer), once the
// client has sent the bytes and stopped sending.
constexpr int noAnswer = -1;

struct Case {
    const char* name;
    std::string raw;
    // The status of the server's own answer (400, 431, 505), noAnswer, or 0 when the head is
    // taken and the request goes on to the routes (every path here is unrouted: 404).
    int status;
};

inline std::vector<Case> table() {
    return {
        {"a plain GET", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", 0},
        {"header block at the limit", headerBlockOf(tavelo::headerLimit), 0},
        {"header block one byte over", headerBlockOf(tavelo::headerLimit + 1), 431},
        {"thousands of tiny headers", tinyHeaders(3000), 431},
        {"a megabyte of headers", headerBlockOf(1 << 20), 431},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
        {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", 505},
        {"version without digits", "GET / HTTP/x.1\r\nHost: a\r\n\r\n", 400},
        {"version of two digits", "GET / HTTP/10.1\r\nHost: a\r\n\r\n", 400},
        {"not HTTP", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", 400},
        {"garbage line", "HELLO\r\n\r\n", 400},
        {"malformed header line", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
        {"no Host on 1.1", "GET /x HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad Host", "GET /x HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"target in asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"target in authority form", "CONNECT a:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"closed before anything", "", noAnswer},
        {"closed inside the request line", "GET /x HT", noAnswer},
        {"closed inside the headers", "GET /x HTTP/1.1\r\nHost: a\r\n", noAnswer},
    };
}

}  // namespace header_cases
