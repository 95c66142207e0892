/*
 * Unformatted output through C stdio: error text is flushed on each write, while standard output
 * may stay buffered until flushOut runs.
 */
#include "platform.hpp"

#include <cstdio>

namespace tavelo {

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void writeErr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void flushOut() { std::fflush(stdout); }

void logLine(std::string_view text) {
    std::string line = localTimestamp();
    line += ' ';
    line += text;
    line += '\n';
    writeErr(line);
}

}  // namespace tavelo
