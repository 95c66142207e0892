#pragma once
// The two pieces of URL syntax the handlers read: the host of an Origin header and one value of
// a query string. Pure, so that their corner cases are tested on their own.
#include <string>
#include <string_view>

namespace tavelo {

// The host part (host, then ":port" when given) of an Origin value parsed as a URL, in host.
// The empty text and "null" parse to an empty host. False when the value is no URL: a control
// byte or space anywhere, a malformed scheme, an unclosed "[", a port that is not all digits,
// or a host name holding one of <>"{}|\^`[] .
bool originHost(std::string_view origin, std::string& host);

// The first value of key in a query string read as form data ("+" is a space, %XX escapes
// decoded); "" when there is none. Pairs that do not decode, and keys holding ";", are
// skipped.
std::string formValue(std::string_view query, std::string_view key);

}  // namespace tavelo
