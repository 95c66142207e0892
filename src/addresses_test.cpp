/*
 * Pins the token text to known byte patterns and the invite links to a table of address lists.
 * Expected links are compared as whole vectors, so a wrong order, a lost repeat or an extra link
 * fails as well.
 */
#include "addresses.hpp"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(Token, Base64UrlOf18Bytes) {
    std::array<unsigned char, tokenBytes> zero{}, ones{}, mixed{};
    ones.fill(0xFF);
    // The cast wraps modulo 256, so the bytes spread over the range: index 6 gives 225, index 7
    // gives 262 and so 6.
    for (std::size_t i = 0; i < tokenBytes; ++i) mixed[i] = static_cast<unsigned char>(i * 37 + 3);
    EXPECT_EQ(token(zero), "AAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(token(ones), "________________________");
    // 0xFB 0xEF 0xBE gives "----" and "++" never appears: the URL-safe alphabet.
    std::array<unsigned char, tokenBytes> dashes{};
    for (std::size_t i = 0; i < tokenBytes; i += 3)
        dashes[i] = 0xFB, dashes[i + 1] = 0xEF, dashes[i + 2] = 0xBE;
    EXPECT_EQ(token(dashes), "------------------------");
    EXPECT_EQ(token(mixed).size(), 24u);
    EXPECT_EQ(token(mixed), "AyhNcpe84QYrUHWav-QJLlN4");
}

TEST(Invites, PrivateIPv4OnlyInOrder) {
    const std::string room = "/room/T/";
    struct Case {
        std::vector<std::string> addresses;
        std::vector<std::string> urls;
    } cases[] = {
        {{"127.0.0.1/8", "::1/128", "192.168.1.23/24", "fe80::1/64"},
         {"http://192.168.1.23:8080/room/T/"}},
        {{"10.0.0.5/8", "172.16.0.1/12", "172.32.0.1/16", "169.254.1.1/16", "100.64.0.1/10",
          "8.8.4.4/32", "127.0.0.1/8", "fe80::1/64", "fd00::1/64"},
         {"http://10.0.0.5:8080/room/T/", "http://172.16.0.1:8080/room/T/"}},
        {{"172.31.255.255/16", "172.15.0.1/16", "192.169.0.1/16", "11.0.0.1/8"},
         {"http://172.31.255.255:8080/room/T/"}},
        // The IPv4-mapped form counts; an entry without a prefix (anycast) does not.
        {{"::ffff:10.1.2.3/104", "10.9.9.9", "10.9.9.9/", "10.9.9.9/x", "10.0.0.1/33", "junk/8"},
         {"http://10.1.2.3:8080/room/T/"}},
        {{"10.0.0.1/8", "10.0.0.1/8"},
         {"http://10.0.0.1:8080/room/T/", "http://10.0.0.1:8080/room/T/"}},
        {{}, {}},
    };
    for (auto& c : cases)
        EXPECT_EQ(inviteURLs(c.addresses, 8080, room), c.urls) << c.addresses.size();
}
