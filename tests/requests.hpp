#pragma once
// Raw requests that tests of the server's limits send, or parse without a socket.
#include <cstddef>
#include <string>

// A header block of exactly size bytes, request line and final blank line included.
inline std::string headerBlockOf(std::size_t size) {
    std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

// A request with n tiny headers ("a:b").
inline std::string tinyHeaders(int n) {
    std::string s = "GET /x HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < n; ++i) s += "a:b\r\n";
    return s + "\r\n";
}
