#pragma once

// CPU time of this process or of the calling thread, in seconds: the
// benchmarks of the agent report the CPU it spends, not the wall time of
// waiting for its peers.

#include <sys/resource.h>
#include <time.h>

namespace benchsupport {

inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double processCPUSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
inline double threadCPUSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The part of the process's CPU time spent in the kernel, and its minor page
// faults: on a virtual machine a fault of fresh memory can cost as much as
// the work done in it.
struct KernelUse {
    double systemSeconds = 0;
    long minorFaults = 0;

    static KernelUse now() {
        rusage use{};
        ::getrusage(RUSAGE_SELF, &use);
        return {static_cast<double>(use.ru_stime.tv_sec) + static_cast<double>(use.ru_stime.tv_usec) * 1e-6,
                use.ru_minflt};
    }
    KernelUse since(const KernelUse& start) const {
        return {systemSeconds - start.systemSeconds, minorFaults - start.minorFaults};
    }
};

} // namespace benchsupport
