#include "cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace pontoon {

namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The affinity mask's CPU count, in a set large enough for the machine; 0 when unreadable.
unsigned affinity_cpu_count() {
  // The mask may describe more CPUs than a fixed cpu_set_t holds; grow it until it fits.
  for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

unsigned usable_cpu_count() {
  if (const unsigned count = affinity_cpu_count()) return count;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pontoon
