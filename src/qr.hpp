#pragma once
// QR Code symbols (ISO/IEC 18004), byte mode, error-correction level M.
#include <optional>
#include <string_view>
#include <vector>

namespace tavelo {

struct QrCode {
    int version = 0;            // 1 to 40; kept for the tests, size already follows from it
    int size = 0;               // 4 × version + 17 modules per side
    std::vector<bool> modules;  // size × size, row by row; true is dark
    // The module in column x and row y, both from 0 to size - 1, counted from the top left.
    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x]; }
};

// The symbol for text (any bytes, up to 2331 of them) as one byte-mode segment at level M, in the
// smallest version that holds it, with the mask of the lowest penalty (ties to the lower number);
// nullopt when text fits no version.
std::optional<QrCode> encodeQr(std::string_view text);

}  // namespace tavelo
