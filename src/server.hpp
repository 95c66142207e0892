#pragma once
// The HTTP/1.x server: one listening socket, the I/O threads and their contexts, and the
// accept loop that hands each connection (connection.hpp) to one of them. Handlers see only
// Request and Response; everything about sockets stays in server.cpp and connection.hpp.
#include <cstdint>
#include <memory>
#include <string>

#include "front.hpp"

namespace tavelo {

struct Server;
struct ServerClose {
    void operator()(Server* s) const;
};
using ServerPtr = std::unique_ptr<Server, ServerClose>;

// Opens a TCP listener on 0.0.0.0 (IPv4 only) at a port the system picks. On failure returns
// null and sets err to the system's reason.
ServerPtr openServer(std::string& err);

// The port the system chose, 1 to 65535.
std::uint16_t serverPort(const Server& server);

// Serves HTTP on server with handler, on threads (1 or more) I/O threads, each connection on
// one of them for its whole life, until accepting fails in a way that is not temporary; returns
// that failure's text. Temporary failures are logged and retried.
std::string serve(Server& server, Handler handler, int threads = 2);

}  // namespace tavelo
