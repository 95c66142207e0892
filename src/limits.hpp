#pragma once
// The limits a client meets on the wire, each defined once. Plain constants with no
// dependencies, so that the black-box tests include this header too and press the limits the
// program has, not copies of them.
#include <cstddef>

namespace tavelo {

// The most bytes of a request line and header fields together, final blank line included.
constexpr std::size_t headerLimit = 8192 + 4096;

// Beast's own header limit, a backstop above headerLimit (wire.cpp's limitParser), and the most
// bytes a connection buffers ahead of the parser: one number, so that any header block the
// parser may take fits the buffer, while a line it cannot finish (an endless chunk size,
// extension or trailer) fails the read instead of growing the buffer for as long as the peer
// sends.
constexpr std::size_t readBufferLimit = headerLimit + 4096;

// The most connections kept open at once from one peer address. A browser keeps at most six
// connections to a site and a phone with the page open holds one or two; 1000 still fits a
// venue whose few hundred phones all reach the PC through one router's address, while one
// laptop can no longer hold every descriptor the program has. A new connection from an address
// at the cap lets one of that address's own go, so one attendee behind a router churns only his
// own connections and never shuts out the phones behind the same address.
constexpr std::size_t peerConnectionLimit = 1000;

// The most bytes of a message body that the audience endpoint reads, counted before trimming.
constexpr std::size_t maxBodyBytes = 640;

// The most code points in a message, counted after trimming.
constexpr std::size_t maxRunes = 100;

}  // namespace tavelo
