#pragma once
// PNG images of QR Code symbols.
#include <string>

#include "qr.hpp"

namespace tavelo {

constexpr int qrImageSize = 300;

// A side × side PNG (1-bit indexed: 0 white, 1 black, no interlace, zlib level 9) of a symbol from
// encodeQr with a light quiet zone of 4 modules, S = size + 8 modules across. Pixel (x, y) shows
// module (⌊x·r⌋, ⌊y·r⌋) of that S × S grid, r = S ÷ side; side 1 to 16384, else invalid_argument.
std::string qrPng(const QrCode& code, int side = qrImageSize);

}  // namespace tavelo
