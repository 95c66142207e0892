/*
 * Turns random bytes into URL-safe text and turns a list of address texts into links a guest can
 * open. The links come from two checks in a row: one reads an entry down to four IPv4 bytes or
 * nothing, the next keeps private ranges, and an entry failing either is skipped without an error.
 */
#include "addresses.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

namespace tavelo {

std::string token(const std::array<unsigned char, tokenBytes>& random) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(24);
    // 18 bytes are six groups of three, so no padding is ever needed.
    for (std::size_t i = 0; i < tokenBytes; i += 3) {
        // The 24 bits are cut from the top into four 6-bit indexes, so 0x03 0x28 0x4D gives 0, 50,
        // 33, 13, which is "AyhN".
        unsigned v = random[i] << 16 | random[i + 1] << 8 | random[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    return out;
}

namespace {

// The IPv4 bytes of "address/prefix", or nothing when the text does not parse as an address
// with a prefix length or is not IPv4 (plain or mapped).
std::optional<std::array<unsigned char, 4>> ipv4Of(std::string_view entry) {
    auto slash = entry.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto prefixText = entry.substr(slash + 1);
    int prefix = -1;
    auto [end, ec] =
        std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    // The number must fill the whole rest of the entry: "8x" stops early, "" gives an error, and
    // "08" fails on its leading zero while "0" passes.
    if (ec != std::errc() || end != prefixText.data() + prefixText.size() || prefixText.empty() ||
        (prefixText.size() > 1 && prefixText[0] == '0'))
        return std::nullopt;
    boost::system::error_code err;
    auto addr = boost::asio::ip::make_address(std::string(entry.substr(0, slash)), err);
    if (err) return std::nullopt;
    if (addr.is_v4()) {
        if (prefix > 32) return std::nullopt;
        return addr.to_v4().to_bytes();
    }
    if (prefix > 128) return std::nullopt;
    auto v6 = addr.to_v6();
    if (!v6.is_v4_mapped()) return std::nullopt;
    auto b = v6.to_bytes();
    return std::array<unsigned char, 4>{b[12], b[13], b[14], b[15]};
}

bool isPrivate(const std::array<unsigned char, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

}  // namespace

std::vector<std::string> inviteURLs(const std::vector<std::string>& addresses, std::uint16_t port,
                                    std::string_view roomPrefix) {
    std::vector<std::string> out;
    for (auto& entry : addresses) {
        auto v4 = ipv4Of(entry);
        if (!v4 || !isPrivate(*v4)) continue;
        std::string url = "http://";
        for (int i = 0; i < 4; ++i) {
            if (i) url += '.';
            // The byte is promoted to int, so it is written as a decimal number and not as a
            // character.
            url += std::to_string((*v4)[i]);
        }
        url += ':';
        url += std::to_string(port);
        url += roomPrefix;
        out.push_back(std::move(url));
    }
    return out;
}

}  // namespace tavelo
