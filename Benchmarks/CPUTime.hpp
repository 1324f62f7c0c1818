#pragma once

// CPU time of this process or of the calling thread, in seconds: the
// benchmarks of the agent report the CPU it spends, not the wall time of
// waiting for its peers.

#include <time.h>

namespace benchsupport {

inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double processCPUSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
inline double threadCPUSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

} // namespace benchsupport
