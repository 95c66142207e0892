// The POSIX side of the platform layer: the descriptor limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform.hpp"

using namespace tavelo;

namespace {

rlimit limits() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    return r;
}

// Restores the test process's own soft limit afterwards (the hard limit is never lowered).
class DescriptorLimit : public testing::Test {
protected:
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
    rlimit saved_ = limits();
};

}  // namespace

// A desktop session starts programs with a soft limit of 1024 under a higher hard limit.
TEST_F(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit low = saved_;
    if (low.rlim_max < 64) GTEST_SKIP() << "hard limit below 64";
    low.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    raiseDescriptorLimit();
    EXPECT_EQ(limits().rlim_cur, saved_.rlim_max);
    EXPECT_EQ(limits().rlim_max, saved_.rlim_max);
}

// The server reads the limit it has, to keep its reserve below it.
TEST_F(DescriptorLimit, ReadsTheSoftLimit) {
    rlimit low = saved_;
    if (low.rlim_max < 300) GTEST_SKIP() << "hard limit below 300";
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(descriptorLimit(), 256u);
}
