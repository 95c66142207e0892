#pragma once
// The two fixed pages, compiled into the program from pages/*.html.
#include <string_view>

namespace tavelo {

// The audience page, byte for byte as in pages/audience.html.
std::string_view audiencePage();

// The host console page, byte for byte as in pages/console.html.
std::string_view consolePage();

}  // namespace tavelo
