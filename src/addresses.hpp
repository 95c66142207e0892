#pragma once
// The room's secret tokens and the addresses built from them at start-up.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

constexpr std::size_t tokenBytes = 18;

// 24 characters of unpadded base64url text for 18 random bytes.
std::string token(const std::array<unsigned char, tokenBytes>& random);

// One "http://A:port" + roomPrefix per entry of addresses ("address/prefix" texts, in order)
// that holds a private IPv4 address (10/8, 172.16/12, 192.168/16), plain or IPv4-mapped.
// Entries without a parsable prefix length are skipped; order and repeats are kept.
std::vector<std::string> inviteURLs(const std::vector<std::string>& addresses, std::uint16_t port,
                                    std::string_view roomPrefix);

}  // namespace tavelo
