#pragma once
// The HTTP/1.x server: one listener, one coroutine per connection, fixed time and size limits.
// Handlers see only Request and Response; everything about sockets stays in server.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "front.hpp"

constexpr std::chrono::seconds readLimit{8};   // request line, headers and body
constexpr std::chrono::seconds writeLimit{8};  // from the end of the headers
constexpr std::chrono::seconds idleLimit{20};  // between answer and next request
constexpr std::size_t headerLimit = 8192 + 4096;

struct Listener;
struct ListenerClose {
    void operator()(Listener* l) const;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerClose>;

// Opens a TCP listener on 0.0.0.0 (IPv4 only) at a port the system picks. On failure returns
// null and sets err to the system's reason.
ListenerPtr openListener(std::string& err);

// The port the system chose, 1 to 65535.
std::uint16_t listenerPort(const Listener& listener);

// Serves HTTP on listener with handler, on threads (1 or more) I/O threads, each connection on
// one of them for its whole life, until accepting fails in a way that is not temporary; returns
// that failure's text. Temporary failures are logged and retried.
std::string serve(Listener& listener, Handler handler, int threads = 2);
