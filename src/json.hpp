#pragma once
// The two JSON documents of the console: compact, one line feed after them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message_window.hpp"

namespace tavelo {

// Appends s to out as a JSON string: quotes, backslash, \b \t \n \f \r, other controls as
// \u00xx (lowercase hex), < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, all else as is.
void appendJsonString(std::string& out, std::string_view s);

// {"Seq":seq,"Messages":[...]} and a line feed; Messages is null when texts is empty.
std::string feedDocument(std::int64_t seq, const MessageWindow& texts);

// ["url",...] and a line feed, in order; null when urls is empty.
std::string inviteDocument(const std::vector<std::string>& urls);

}  // namespace tavelo
