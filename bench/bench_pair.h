// bench_pair.h: times one operation of ours beside the same operation of a peer library in one
// benchmark row, in alternating batches, so that both see the same machine at the same moment.
// Used by the crypto benchmarks; one thread. Each iteration runs a batch of ours and a batch of the
// peer in an order that flips every iteration; the row's time is ours, and its counters are the
// medians over the iterations: "ours_ns" and "peer_ns" per call, "peer/ours" (above 1: ours is
// faster), and the machine's load as bench_util.h reports it.
// Each side's callable returns 1 when its output checked out; a 0 stops the row with an error.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_util.h"

// The same rounds for sides that time themselves (to leave set-up and checks out of the timing):
// each callable returns the nanoseconds of one batch of `batch` calls, or a negative value when
// its output failed its check.
template <class Ours, class Peer>
static void bench_pair_timed(benchmark::State& state, int batch, Ours ours, Peer peer) {
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours_ns, peer_ns, ratio;
    bool flip = false;
    for (auto _ : state) {
        bench_load_sample(&load);
        double t[2] = {0.0, 0.0};
        for (int side = 0; side < 2; side++) {
            const int which = side ^ (int)flip;
            const double ns = which == 0 ? ours() : peer();
            if (ns < 0) {
                state.SkipWithError(which == 0 ? "our output failed its check" : "the peer's output failed its check");
                return;
            }
            t[which] = ns / batch;
        }
        flip = !flip;
        state.SetIterationTime(t[0] * batch / 1e9);
        ours_ns.push_back(t[0]);
        peer_ns.push_back(t[1]);
        ratio.push_back(t[0] > 0 ? t[1] / t[0] : 0.0);
    }
    state.counters["ours_ns"] = bench_median(ours_ns);
    state.counters["peer_ns"] = bench_median(peer_ns);
    state.counters["peer/ours"] = bench_median(ratio);
    bench_load_report(state, &load, 1);
}

template <class Ours, class Peer>
static void bench_pair(benchmark::State& state, int batch, Ours ours, Peer peer) {
    auto timed = [batch](auto& side) {
        return [batch, &side]() -> double {
            int ok = 1;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < batch; i++) ok &= side();
            const auto t1 = std::chrono::steady_clock::now();
            return ok ? std::chrono::duration<double, std::nano>(t1 - t0).count() : -1.0;
        };
    };
    bench_pair_timed(state, batch, timed(ours), timed(peer));
}
