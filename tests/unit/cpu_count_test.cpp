// The CPU count follows the affinity mask, as taskset and cpusets narrow it.

#include "cpu_count.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace pontoon {
namespace {

// The CPUs the calling thread may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `count` on a thread of its own whose mask holds the first `n` allowed CPUs, so the
// test's own thread keeps its mask.
unsigned count_with_cpus(const std::vector<int>& allowed, std::size_t n) {
  unsigned counted = 0;
  std::thread probe([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    counted = usable_cpu_count();
  });
  probe.join();
  return counted;
}

TEST(UsableCpuCount, FollowsTheAffinityMask) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_cpu_count(), allowed.size());
  EXPECT_EQ(count_with_cpus(allowed, 1), 1u);
  if (allowed.size() >= 2) {
    EXPECT_EQ(count_with_cpus(allowed, 2), 2u);
  }
}

}  // namespace
}  // namespace pontoon
