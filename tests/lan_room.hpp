#pragma once
// A running program that hands out an invite: it runs in a network namespace made for the test
// with a private address on a veth, so its room path can be read from the invite list.
// Requests still go to 127.0.0.1 inside that namespace.
#include <memory>
#include <regex>

#include "harness.hpp"

#ifndef TAVELO_NETNS_RUN
#error "TAVELO_NETNS_RUN: the path of tests/netns-run.sh"
#endif

namespace lan {

using namespace harness;

// The address netns-run.sh gives the PC's end of its veth pair (tv0, /24); tv1 is the other end.
inline const std::string privateAddr = "192.168.77.1";

// The PC's namespace, set up by tests/netns-run.sh itself (run with sleep as its command), as
// for the browser tests and the benchmark: the set-up lives in that one script, and what the
// program sees here is what it sees there.
inline Netns pcNamespace() {
    // Unset, so that the script makes a new namespace even when these tests run inside one.
    return Netns({TAVELO_NETNS_RUN, "sleep", "600"}, {"TAVELO_IN_NETNS="});
}

struct LanRoom {
    Netns ns = pcNamespace();
    std::optional<Room> room;
    std::string invite, roomPrefix, hostToken, roomToken;

    explicit LanRoom(std::vector<std::string> commandPrefix = {}) {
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

namespace lan {

// A venue's network: the PC runs the program in a namespace of its own with a private address
// (pcAddr), and phones and laptops sit in a second ("hall") namespace joined to it by the veth
// pair, whose other end moves there. Each of them can have an address of its own: a /16 on the
// hall's loopback, reached through the hall's veth end, so the PC keeps one neighbour entry
// however many there are; or none, and the hall's own address on the pair (hallAddr).
struct Hall {
    inline static const std::string pcAddr = privateAddr, hallAddr = "192.168.77.2";
    Netns pc = pcNamespace(), hall;
    std::optional<Room> room;
    std::string host, roomPrefix;  // the invite's host and port, and its path

    explicit Hall(std::vector<std::string> commandPrefix = {}) {
        pc.run("ip link set tv1 netns " + std::to_string(hall.pid()));
        hall.run("ip addr add " + hallAddr + "/24 dev tv1");
        hall.run("ip link set tv1 up");
        hall.run("ip addr add 10.78.0.0/16 dev lo");
        pc.run("ip route add 10.78.0.0/16 via " + hallAddr);
        room.emplace(pc.pid(), std::vector<std::string>{}, std::move(commandPrefix));
        auto invites = room->get(room->hostPrefix + "invites").body;
        std::smatch m;
        if (!std::regex_match(invites, m,
                              std::regex(R"re(\["http://([0-9.]+:[0-9]+)(/room/[^"]+)"\]\n)re")))
            throw std::runtime_error("invites: " + invites);
        host = m[1];
        roomPrefix = m[2];
    }

    // The address of the hall's nth device, 0 to 62499.
    static std::string address(int n) {
        return "10.78." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    }
    // A connection from device n to the program's private address.
    std::unique_ptr<Conn> connect(int n) {
        return std::make_unique<Conn>(room->port, hall.pid(), pcAddr, address(n));
    }
    // One request from device n on a connection of its own, answered in full.
    Conn::Response request(int n, const std::string& raw) {
        auto c = connect(n);
        c->send(raw);
        return c->read();
    }
    // A message POST as the audience page sends it (kept alive unless close).
    std::string postRaw(const std::string& text, bool close = true) const {
        return "POST " + roomPrefix + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
               "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n" + text;
    }
    std::string feed() { return room->get(room->hostPrefix + "feed").body; }
};

}  // namespace lan
