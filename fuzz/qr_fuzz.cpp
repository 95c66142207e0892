// The QR encoder and the PNG writer. Any text up to the largest version gives the same matrix
// as the reference encoder (byte mode, level M, smallest version, automatic mask); a longer
// one gives none. The PNG is then unpacked again and every pixel checked against its module.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <vector>

#include "check.hpp"
#include "png.hpp"
#include "qr.hpp"

using namespace tavelo;

namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Walks the chunks, checking lengths and CRCs, and returns the unpacked scan lines.
std::string unpack(std::string_view png, int side) {
    check(png.substr(0, 8) == "\x89PNG\r\n\x1a\n", "signature");
    std::size_t at = 8;
    std::vector<std::string> types;
    std::string idat;
    while (at + 12 <= png.size()) {
        auto length = be32(png, at);
        check(at + 12 + length <= png.size(), "chunk runs past the end");
        auto type = std::string(png.substr(at + 4, 4));
        auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
        check(be32(png, at + 8 + length) == crc, "chunk CRC");
        auto body = png.substr(at + 8, length);
        if (type == "IHDR") {
            check(length == 13 && be32(body, 0) == std::uint32_t(side) &&
                      be32(body, 4) == std::uint32_t(side),
                  "IHDR size");
            check(body.substr(8) == std::string_view("\x01\x03\x00\x00\x00", 5), "IHDR format");
        } else if (type == "PLTE") {
            check(body == std::string_view("\xff\xff\xff\x00\x00\x00", 6), "palette");
        } else if (type == "IDAT") {
            idat.append(body);
        }
        types.push_back(type);
        at += 12 + length;
    }
    check(at == png.size(), "trailing bytes");
    check((types == std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}), "chunk order");
    const std::size_t stride = 1 + (static_cast<std::size_t>(side) + 7) / 8;
    std::string raw(stride * side + 1, '\0');
    uLongf rawLength = raw.size();
    check(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLength,
                     reinterpret_cast<const Bytef*>(idat.data()), idat.size()) == Z_OK,
          "image data does not inflate");
    check(rawLength == stride * side, "image data length");
    raw.resize(rawLength);
    return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the image side: mostly the program's own, sometimes another.
    int side = data[0] < 192 ? qrImageSize : 1 + (data[0] - 192) * 12;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());

    auto code = encodeQr(text);
    std::optional<qrcodegen::QrCode> ref;
    try {
        using qrcodegen::QrCode;
        ref = QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)}, QrCode::Ecc::MEDIUM,
                                     1, 40, -1, false);
    } catch (const qrcodegen::data_too_long&) {
    }
    check(code.has_value() == ref.has_value(), "fits where the reference does not, or back");
    if (!code) return 0;
    check(code->version == ref->getVersion() && code->size == ref->getSize(), "version");
    for (int y = 0; y < code->size; ++y)
        for (int x = 0; x < code->size; ++x)
            check(code->dark(x, y) == ref->getModule(x, y), "module differs from the reference");

    auto png = qrPng(*code, side);
    auto raw = unpack(png, side);
    // The expected scan line of every pixel row, built pixel by pixel from the mapping (pixel
    // i shows module floor(i * span / side) of the grid with its quiet zone); rows showing the
    // same module row are alike, so each is built once.
    const std::size_t stride = 1 + (static_cast<std::size_t>(side) + 7) / 8;
    const int span = code->size + 8;
    const double r = static_cast<double>(span) / side;
    std::string expected(stride, '\0');
    int builtFor = -1;
    for (int y = 0; y < side; ++y) {
        int my = static_cast<int>(y * r) - 4;
        if (my != builtFor) {
            std::fill(expected.begin(), expected.end(), '\0');  // filter 0, padding bits 0
            for (int x = 0; x < side; ++x) {
                int mx = static_cast<int>(x * r) - 4;
                if (mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->dark(mx, my))
                    expected[1 + x / 8] =
                        static_cast<char>(expected[1 + x / 8] | (0x80 >> (x % 8)));
            }
            builtFor = my;
        }
        check(raw.compare(y * stride, stride, expected) == 0, "pixel row shows the wrong modules");
    }
    return 0;
}
