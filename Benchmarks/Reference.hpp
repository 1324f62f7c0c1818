#pragma once

// A benchmark judged against a reference loop in the same run: the reference
// benchmark records the time of one pass, and the judged one reports its own
// time as a multiple of it. A noisy machine slows both alike, so the ratio
// holds where the absolute figures wander. When the reference was filtered
// out of the run, the judged benchmark times a few passes of it itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace tolvan::bench {

class Reference {
public:
    explicit Reference(std::function<void()> pass) : pass_(std::move(pass)) {}

    // The body of the reference benchmark.
    void run(benchmark::State& state) {
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            pass_();
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (state.iterations() > 0) {
            secondsPerPass_ = elapsed / static_cast<double>(state.iterations());
        }
    }

    // The time of one pass: from the reference benchmark of this run, else
    // the best of ten batches timed now, each of at least a millisecond.
    double secondsPerPass() {
        if (secondsPerPass_ > 0) {
            return secondsPerPass_;
        }
        const auto batchSeconds = [this](long passes) {
            const auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < passes; ++i) {
                pass_();
            }
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        long passes = 1;
        while (batchSeconds(passes) < 1e-3) {
            passes *= 2;
        }
        double best = batchSeconds(passes);
        for (int batch = 1; batch < 10; ++batch) {
            best = std::min(best, batchSeconds(passes));
        }
        return best / static_cast<double>(passes);
    }

private:
    std::function<void()> pass_;
    double secondsPerPass_ = 0;
};

// Times the judged loop; `work` runs one pass. Returns the seconds per pass.
template <typename Work> double timedLoop(benchmark::State& state, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        work();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return state.iterations() > 0 ? elapsed / static_cast<double>(state.iterations()) : 0;
}

// The judged time as a multiple of the reference's (lower is better).
inline void reportTimeRatio(benchmark::State& state, const std::string& name, double judgedSeconds,
                            Reference& reference) {
    state.counters[name] = judgedSeconds / reference.secondsPerPass();
}

// The judged speed as a fraction of the reference's (higher is better).
inline void reportSpeedRatio(benchmark::State& state, const std::string& name, double judgedSeconds,
                             Reference& reference) {
    state.counters[name] = reference.secondsPerPass() / judgedSeconds;
}

} // namespace tolvan::bench
