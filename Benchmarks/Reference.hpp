#pragma once

// A benchmark judged against a reference loop in the same run. The reference
// has a benchmark of its own for its absolute figure; the judged benchmark
// reports its ratio to it from batches of both timed in turn, the best batch
// of each, so that a load that comes and goes on a shared machine slows both
// alike and the ratio holds where the absolute figures wander.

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
        for (auto _ : state) {
            pass_();
        }
    }

    // The judged time for one pass over the reference's, `judged` and the
    // reference run alternately in batches of at least two milliseconds of
    // the reference, best of `rounds` batches each.
    double timeRatio(const std::function<void()>& judged, int rounds = 7) {
        long passes = 1;
        while (seconds(pass_, passes) < 2e-3) {
            passes *= 2;
        }
        double bestJudged = 0;
        double bestReference = 0;
        for (int round = 0; round < rounds; ++round) {
            const double reference = seconds(pass_, passes);
            const double own = seconds(judged, passes);
            bestReference = round == 0 ? reference : std::min(bestReference, reference);
            bestJudged = round == 0 ? own : std::min(bestJudged, own);
        }
        return bestJudged / bestReference;
    }

private:
    static double seconds(const std::function<void()>& pass, long passes) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < passes; ++i) {
            pass();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::function<void()> pass_;
};

// Google Benchmark calls a benchmark several times while it settles on an
// iteration count; the ratio is measured on the first call and reported on
// every one. `ratio` is the caller's static.

// The judged time as a multiple of the reference's (lower is better).
inline void reportTimeRatio(benchmark::State& state, const std::string& name, double& ratio, Reference& reference,
                            const std::function<void()>& judged) {
    if (ratio == 0) {
        ratio = reference.timeRatio(judged);
    }
    state.counters[name] = ratio;
}

// The judged speed as a fraction of the reference's (higher is better).
inline void reportSpeedRatio(benchmark::State& state, const std::string& name, double& ratio, Reference& reference,
                             const std::function<void()>& judged) {
    if (ratio == 0) {
        ratio = 1.0 / reference.timeRatio(judged);
    }
    state.counters[name] = ratio;
}

} // namespace tolvan::bench
