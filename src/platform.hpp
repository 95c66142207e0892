#pragma once
// What the program asks of the operating system. One implementation per platform.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

// Readies the platform's networking (Winsock on Windows); "" on success, else the reason.
std::string platformInit();

// Raises the process's soft limit on open descriptors to its hard limit, so that a hall full
// of phones is not capped by a desktop's default soft limit of 1024 (each connection holds a
// descriptor). Quiet: when the system refuses, the limit stays as it was and nothing is said.
// Processes started afterwards inherit the raised limit. Does nothing where the system has no
// such limit (Windows).
void raiseDescriptorLimit();

// The process's soft limit on open descriptors as it stands, 0 when there is none; on Windows,
// whose sockets count against no limit a program can read, a limit of the program's own that
// the server keeps to in the same way.
std::size_t descriptorLimit();

// Hands memory the program has freed back to the system where the allocator would keep it
// (glibc's heap, whose free blocks between blocks still in use stay with the process). Costs a
// walk over the heap: call it seldom.
void releaseFreeMemory();

// Fills out from the system's cryptographically secure random source; "" on success, else the
// reason. There is no weaker fallback.
std::string secureRandom(std::span<unsigned char> out);

// Every unicast then anycast address of every adapter, adapter by adapter in the system's
// order, IPv4 and IPv6, as "address/prefix" texts; an address without a prefix has none.
// Empty when the query fails.
std::vector<std::string> adapterAddresses();

// Keeps a socket (its native handle) out of every process the program starts: a browser that
// inherited the listener would hold the port after the room has ended. Close-on-exec on POSIX,
// not inheritable on Windows. Quiet: a socket the system refuses it for stays as it was.
void keepFromChildren(std::uintptr_t socket);

// Starts the system's opener for url (the default browser) as a new process without waiting
// for it. "" once the process has started, else the reason it could not be.
std::string openBrowser(const std::string& url);

// The local date and time now, "YYYY/MM/DD HH:MM:SS".
std::string localTimestamp();

// Ends the process at once with status: nothing is flushed, no destructor runs.
[[noreturn]] void exitNow(int status);

// Writes to standard output or standard error; a failure (or a missing stream) is ignored.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
void flushOut();

// Writes one log line to standard error: the local timestamp, a space, text, a line feed.
void logLine(std::string_view text);

}  // namespace tavelo
