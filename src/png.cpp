#include "png.hpp"

#include <zlib.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace tavelo {

namespace {

constexpr int quietZone = 4;
// Keeps the unpacked image to about 32 MiB.
constexpr int maxSide = 16384;

void putUint32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Starts a chunk of the given type with a length to be filled in by endChunk; returns where
// the chunk starts.
std::size_t beginChunk(std::string& out, const char* type) {
    const std::size_t start = out.size();
    putUint32(out, 0);
    out.append(type, 4);
    return start;
}

// Completes the chunk at start, whose data is everything appended since beginChunk.
void endChunk(std::string& out, std::size_t start) {
    const std::size_t length = out.size() - start - 8;
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (24 - 8 * i));
    // The CRC covers the type and the data.
    const auto* p = reinterpret_cast<const Bytef*>(out.data() + start + 4);
    putUint32(out, static_cast<std::uint32_t>(crc32(0, p, static_cast<uInt>(length + 4))));
}

// Level 9 with a 512-byte window and a hash of 2048 heads (memLevel 4). The matches worth having
// in a QR image are pixel rows repeated for the rest of their module row, a few rows back, which
// the small window still reaches; the small hash keeps the per-image reset and the window slides
// cheap. Less than half the instructions of a 32 KiB window and default hash, and a smaller file.
constexpr int deflateLevel = 9;
constexpr int windowBits = 9;
constexpr int memLevel = 4;

// A deflate state kept per thread and reset for each image: setting one up costs more than
// compressing a whole QR image.
class Deflater {
public:
    Deflater() {
        // With these fixed parameters only a lack of memory can make this fail.
        if (deflateInit2(&stream_, deflateLevel, Z_DEFLATED, windowBits, memLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The most that compressing n bytes can produce.
    std::size_t bound(std::size_t n) { return deflateBound(&stream_, static_cast<uLong>(n)); }

    // Compresses in[0..n) as one zlib stream into out, which has room for bound(n) bytes;
    // returns the length written.
    std::size_t compress(const unsigned char* in, std::size_t n, unsigned char* out) {
        deflateReset(&stream_);
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = static_cast<uInt>(n);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(bound(n));
        // With that much room deflate cannot run short, and its memory is already set up.
        [[maybe_unused]] const int status = deflate(&stream_, Z_FINISH);
        assert(status == Z_STREAM_END);
        return stream_.total_out;
    }

private:
    z_stream stream_{};
};

}  // namespace

std::string qrPng(const QrCode& code, int side) {
    if (side < 1 || side > maxSide) throw std::invalid_argument("qrPng: side out of range");
    assert(code.size >= 21 && code.size <= 177 &&
           code.modules.size() == static_cast<std::size_t>(code.size) * code.size);

    // Unfiltered scan lines: filter type 0, then one bit per pixel, leftmost in the high bit.
    const std::size_t stride = 1 + (static_cast<std::size_t>(side) + 7) / 8;
    std::vector<unsigned char> raw(stride * side, 0);
    // The module of the span × span grid, quiet zone included, that each pixel column shows;
    // rows map alike. r is a double worked out once and each product is truncated: exact
    // fractions would put some module edges one pixel later.
    const int span = code.size + 2 * quietZone;
    const double r = static_cast<double>(span) / side;
    std::vector<int> moduleAt(side);
    for (int i = 0; i < side; ++i) moduleAt[i] = static_cast<int>(i * r) - quietZone;
    // One module row, quiet zone included, one byte a module; each pixel row is drawn from it.
    std::vector<unsigned char> modules(span, 0);
    for (int y = 0; y < side; ++y) {
        unsigned char* line = &raw[y * stride];
        // Pixel rows of one module row are alike.
        if (y > 0 && moduleAt[y] == moduleAt[y - 1]) {
            std::memcpy(line, line - stride, stride);
            continue;
        }
        const int my = moduleAt[y];
        for (int mx = 0; mx < code.size; ++mx)
            modules[quietZone + mx] = my >= 0 && my < code.size && code.dark(mx, my);
        for (int x = 0; x < side; ++x) {
            if (modules[moduleAt[x] + quietZone]) line[1 + x / 8] |= 0x80 >> (x % 8);
        }
    }

    thread_local Deflater deflater;
    const std::size_t bound = deflater.bound(raw.size());
    std::string out;
    out.reserve(8 + 25 + 18 + 12 + bound + 12);
    out.append("\x89PNG\r\n\x1a\n", 8);

    std::size_t chunk = beginChunk(out, "IHDR");
    putUint32(out, static_cast<std::uint32_t>(side));
    putUint32(out, static_cast<std::uint32_t>(side));
    // Bit depth 1, colour type 3 (indexed), compression 0, filter 0, no interlace.
    out.append("\x01\x03\x00\x00\x00", 5);
    endChunk(out, chunk);

    chunk = beginChunk(out, "PLTE");
    out.append("\xff\xff\xff\x00\x00\x00", 6);  // 0 white, 1 black
    endChunk(out, chunk);

    // The compressed data goes straight into the chunk, which is then cut to its length.
    chunk = beginChunk(out, "IDAT");
    const std::size_t dataStart = out.size();
    out.resize(dataStart + bound);
    const std::size_t length = deflater.compress(raw.data(), raw.size(),
                                                 reinterpret_cast<unsigned char*>(&out[dataStart]));
    out.resize(dataStart + length);
    endChunk(out, chunk);

    endChunk(out, beginChunk(out, "IEND"));
    return out;
}

}  // namespace tavelo
