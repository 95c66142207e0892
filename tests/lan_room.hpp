#pragma once
// A running program that hands out an invite: it runs in a network namespace made for the test
// with a private address on a veth, so its room path can be read from the invite list.
// Requests still go to 127.0.0.1 inside that namespace.
#include <regex>

#include "harness.hpp"

namespace lan {

using namespace harness;

inline const std::string privateAddr = "192.168.77.1";

struct LanRoom {
    Netns ns;
    std::optional<Room> room;
    std::string invite, roomPrefix, hostToken, roomToken;

    explicit LanRoom(std::vector<std::string> commandPrefix = {}) {
        ns.run("ip link add tv0 type veth peer name tv1");
        ns.run("ip addr add " + privateAddr + "/24 dev tv0");
        ns.run("ip link set tv0 up");
        room.emplace(ns.pid(), std::vector<std::string>{}, std::move(commandPrefix));
        auto r = room->get(room->hostPrefix + "invites");
        std::smatch m;
        std::regex re(R"re(^\["(http://[0-9.]+:[0-9]+(/room/([A-Za-z0-9_-]{24})/))"\]\n$)re");
        if (!std::regex_match(r.body, m, re)) throw std::runtime_error("invites: " + r.body);
        invite = m[1];
        roomPrefix = m[2];
        roomToken = m[3];
        hostToken = room->hostPrefix.substr(6, 24);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(room->port); }

    // A message POST as the audience page sends it, on a connection of its own.
    std::string postRaw(const std::string& text, bool close = true) const {
        return "POST " + roomPrefix + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
               host() + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n" + text;
    }
    Conn::Response send(const std::string& text) { return room->request(postRaw(text)); }
    std::string feed() { return room->get(room->hostPrefix + "feed").body; }
};

#define NEEDS_NETNS()                 \
    if (!harness::Netns::available()) \
    GTEST_SKIP() << "needs root, unshare and ip to make a network namespace"

}  // namespace lan
