// How many CPUs this process may run on.
#pragma once

namespace pontoon {

// The CPUs in the process's affinity mask (narrowed by taskset or a cgroup's cpuset), or the
// machine's count when the mask cannot be read; at least 1. Threads beyond this number would
// only take turns on the same CPUs.
unsigned usable_cpu_count();

}  // namespace pontoon
