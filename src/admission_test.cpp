#include "admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavelo;

TEST(PeerCounts, CapsEachAddressAlone) {
    PeerCounts counts;
    const std::uint32_t laptop = 0x0A000002, phone = 0x0A000003;
    for (std::size_t i = 0; i < peerConnectionLimit; ++i) ASSERT_TRUE(counts.admit(laptop));
    EXPECT_FALSE(counts.admit(laptop));
    EXPECT_EQ(counts.openFrom(laptop), peerConnectionLimit);  // the refusal counted nothing
    EXPECT_TRUE(counts.admit(phone));
    counts.release(laptop);
    EXPECT_TRUE(counts.admit(laptop));
    EXPECT_FALSE(counts.admit(laptop));
    for (std::size_t i = 0; i < peerConnectionLimit; ++i) counts.release(laptop);
    counts.release(phone);
    EXPECT_EQ(counts.openFrom(laptop), 0u);
    EXPECT_EQ(counts.openFrom(phone), 0u);
}

TEST(ShortOfDescriptors, Table) {
    struct Case {
        std::size_t open, limit;
        bool shortOf;
    } cases[] = {
        {1, 0, false},  // no limit known
        {100000, 0, false},
        {1, 1024, false},
        {1024 - descriptorReserve - 1, 1024, false},
        {1024 - descriptorReserve, 1024, true},
        {1024, 1024, true},
        {5000, 1024, true},
        {1, 10, true},  // a limit below the reserve
    };
    for (auto& c : cases)
        EXPECT_EQ(shortOfDescriptors(c.open, c.limit), c.shortOf) << c.open << " of " << c.limit;
}

namespace {

struct Named : Waiter {
    explicit Named(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
    void letGo() override { log.push_back(name); }
    std::string name;
    std::vector<std::string>& log;
};

}  // namespace

// The longest waiting go first; one that stopped waiting, and one that waits again, take their
// new place.
TEST(WaitList, LetsGoTheLongestWaitingFirst) {
    std::vector<std::string> gone;
    Named a("a", gone), b("b", gone), c("c", gone), d("d", gone);
    WaitList list;
    EXPECT_EQ(list.letGoOldest(3), 0u);
    for (Named* w : {&a, &b, &c, &d}) list.add(*w);
    list.remove(b);  // its request arrived
    list.remove(b);  // twice is nothing
    list.remove(a);
    list.add(a);  // waits for its next request, now the most recent
    EXPECT_FALSE(b.waiting());
    EXPECT_EQ(list.letGoOldest(2), 2u);
    EXPECT_EQ(gone, (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(c.waiting());
    EXPECT_TRUE(a.waiting());
    EXPECT_EQ(list.letGoOldest(5), 1u);
    EXPECT_EQ(gone.back(), "a");
    EXPECT_TRUE(list.empty());
}
