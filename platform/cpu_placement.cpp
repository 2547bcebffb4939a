/*
 * Pins the calling thread's affinity to the single CPU it is on now.
 */
#include "platform/cpu_placement.h"

#include <sched.h>

namespace platform {

bool keepToCurrentCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  return sched_setaffinity(0, sizeof here, &here) == 0;
}

}  // namespace platform
