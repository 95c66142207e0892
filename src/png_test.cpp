#include "png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace tavelo;

namespace {

const std::string invite = "http://192.168.1.23:51234/room/q3Zk-9vT_xYpL0aBcDeFgH12/";

std::uint32_t readUint32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

struct Chunk {
    std::string type;
    std::string data;
};

// The chunks after the signature; fails the test on a truncated chunk or a wrong CRC.
std::vector<Chunk> readChunks(const std::string& png) {
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at < png.size()) {
        EXPECT_LE(at + 12, png.size()) << "truncated chunk header";
        if (at + 12 > png.size()) break;
        const std::uint32_t length = readUint32(png, at);
        EXPECT_LE(at + 12 + length, png.size()) << "truncated chunk";
        if (at + 12 + length > png.size()) break;
        Chunk c{png.substr(at + 4, 4), png.substr(at + 8, length)};
        const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        EXPECT_EQ(readUint32(png, at + 8 + length), crc32(0, typeAndData, 4 + length))
            << "CRC of " << c.type;
        chunks.push_back(std::move(c));
        at += 12 + length;
    }
    return chunks;
}

TEST(QrPng, WritesSignatureAndChunks) {
    const std::string png = qrPng(*encodeQr(invite));
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const auto chunks = readChunks(png);
    ASSERT_EQ(chunks.size(), 4u);
    // No tRNS or any other ancillary chunk.
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "PLTE");
    EXPECT_EQ(chunks[2].type, "IDAT");
    EXPECT_EQ(chunks[3].type, "IEND");
    // 300 × 300, bit depth 1, colour type 3, compression 0, filter 0, no interlace.
    EXPECT_EQ(chunks[0].data, std::string("\0\0\x01\x2c\0\0\x01\x2c\x01\x03\0\0\0", 13));
    EXPECT_EQ(chunks[1].data, std::string("\xff\xff\xff\0\0\0", 6));
    EXPECT_EQ(chunks[3].data, "");
    // zlib header: deflate, flagged as made by the slowest, best compression.
    ASSERT_GE(chunks[2].data.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(chunks[2].data[0]) & 0x0f, 8);
    EXPECT_EQ(static_cast<unsigned char>(chunks[2].data[1]) >> 6, 3);
}

// Unpacks every pixel of the image and checks it against the module that the mapping
// ⌊x·S/side⌋ selects from the symbol with its quiet zone.
class PixelMapping : public testing::TestWithParam<int> {};

TEST_P(PixelMapping, EachPixelShowsItsModule) {
    const int side = GetParam();
    const QrCode code = *encodeQr(invite);
    const auto chunks = readChunks(qrPng(code, side));
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(readUint32(chunks[0].data, 0), static_cast<std::uint32_t>(side));
    EXPECT_EQ(readUint32(chunks[0].data, 4), static_cast<std::uint32_t>(side));

    const std::size_t stride = 1 + (side + 7) / 8;
    std::vector<unsigned char> raw(stride * side + 1);  // one spare byte reveals excess data
    uLongf length = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &length, reinterpret_cast<const Bytef*>(chunks[2].data.data()),
                         chunks[2].data.size()),
              Z_OK);
    ASSERT_EQ(length, stride * side);

    const int span = code.size + 8;
    const double r = static_cast<double>(span) / side;
    int mismatches = 0;
    for (int y = 0; y < side; ++y) {
        ASSERT_EQ(raw[y * stride], 0) << "filter of row " << y;
        for (int x = 0; x < side; ++x) {
            const int mx = static_cast<int>(x * r) - 4, my = static_cast<int>(y * r) - 4;
            const bool expected =
                mx >= 0 && mx < code.size && my >= 0 && my < code.size && code.dark(mx, my);
            const bool black = (raw[y * stride + 1 + x / 8] >> (7 - x % 8)) & 1;
            if (black != expected && ++mismatches <= 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is "
                              << (black ? "black" : "white");
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The usual size, one pixel per module (41 for version 4), fewer pixels than modules with a
// last byte not filled, a single pixel, a large image, and 49 pixels per module: as 49 × (1/49)
// falls just short of 1 in double arithmetic, the first pixel of many modules shows the module
// before it.
INSTANTIATE_TEST_SUITE_P(Sides, PixelMapping,
                         testing::Values(qrImageSize, 41, 13, 1, 1000, 41 * 49));

TEST(QrPng, RejectsSidesOutOfRange) {
    const QrCode code = *encodeQr(invite);
    for (int side : {0, -1, 16385}) EXPECT_THROW(qrPng(code, side), std::invalid_argument) << side;
}

#ifndef _WIN32

// A PNG written to a file under /tmp for an external tool, removed afterwards.
class PngFile {
public:
    explicit PngFile(const std::string& bytes) {
        char name[] = "/tmp/qr_test_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        ok_ = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
    }
    ~PngFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

struct ToolRun {
    int status = -1;  // exit status, or -1 when the tool did not end normally
    std::string output;
};

ToolRun runTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

bool haveTool(const std::string& name) {
    return runTool("command -v " + name + " >/dev/null 2>&1").status == 0;
}

TEST(QrPngTools, PngcheckAcceptsTheImage) {
    if (!haveTool("pngcheck")) GTEST_SKIP() << "pngcheck is not installed";
    const PngFile file(qrPng(*encodeQr(invite)));
    ASSERT_TRUE(file.ok());
    const ToolRun run = runTool("pngcheck -v '" + file.path() + "' 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(QrPngTools, ZbarimgReadsInviteAddresses) {
    if (!haveTool("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    // A short and the longest invite address, and a typical one.
    const std::string texts[] = {"http://10.0.0.1:1024/room/AAAAAAAAAAAAAAAAAAAAAAAA/",
                                 "http://192.168.255.255:65535/room/_-_-_-_-_-_-_-_-_-_-_-_-/",
                                 invite};
    for (const std::string& text : texts) {
        const PngFile file(qrPng(*encodeQr(text)));
        ASSERT_TRUE(file.ok());
        // Only standard output: zbarimg may log unrelated complaints to standard error.
        const ToolRun run = runTool("zbarimg --raw -q '" + file.path() + "' 2>/dev/null");
        EXPECT_EQ(run.status, 0) << text;
        EXPECT_EQ(run.output, text + "\n");
    }
}

#endif

}  // namespace
