#pragma once
// Answer bodies: the content type the server gives a body its handler left unlabelled, and
// the form of a body that many answers share.
#include <string>
#include <string_view>

namespace tavelo {

// The content type of a body that its handler left unlabelled, by the WHATWG sniffing table:
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png", ... or
// "application/octet-stream". Reads at most the first 512 bytes.
std::string sniffContentType(std::string_view body);

// A body shared by many answers and sent without a copy: a fixed page, the invite list, the
// feed of one seq. Its sniffed type is worked out once, when it is made, rather than for
// every answer that sends it.
struct SharedBody {
    explicit SharedBody(std::string bytes);

    const std::string bytes;
    const std::string sniffedType;  // sniffContentType(bytes)
};

}  // namespace tavelo
