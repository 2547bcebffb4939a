#include "platform/cpu_placement.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// Run on a thread of its own, so the test program's other tests keep their
// CPU set.
TEST(CpuPlacement, ThreadKeepsItsCpuAndThreadsItStartsInheritIt) {
  std::thread([] {
    ASSERT_TRUE(platform::keepToCurrentCpu());
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    ASSERT_EQ(CPU_COUNT(&own), 1);
    EXPECT_TRUE(CPU_ISSET(sched_getcpu(), &own));

    cpu_set_t started;
    CPU_ZERO(&started);
    std::thread([&] { sched_getaffinity(0, sizeof started, &started); }).join();
    EXPECT_TRUE(CPU_EQUAL(&own, &started));
  }).join();
}

}  // namespace
