// test_perf_gpu_timers.h: a stand-in for the GPU backend's timers under the GPU perf scopes. Each
// timer is named by the scope that made it; a test says which span each name's n-th timer of the
// frame resolves to, and the scopes' end-of-frame step reads those spans as if the GPU had
// returned them. Main thread, one test at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/perf_stats_state.h"

struct PerfGpuTimerDouble {
    std::vector<std::string> names;  // by handle's low half
    std::vector<u32> instance;       // the timer's place among its name's timers
    std::map<std::pair<std::string, u32>, GpuTimerSpan> spans;
    u32 created = 0, destroyed = 0, begun = 0, ended = 0;
};

inline PerfGpuTimerDouble g_perf_timer_double;

inline GpuTimer perf_timer_double_create(const char* name) {
    PerfGpuTimerDouble* d = &g_perf_timer_double;
    u32 n = 0;
    for (const std::string& other : d->names) n += other == name;
    d->names.push_back(name);
    d->instance.push_back(n);
    d->created++;
    return (u64)1 << 32 | (u64)(d->names.size() - 1);
}
inline void perf_timer_double_destroy(GpuTimer) {
    g_perf_timer_double.destroyed++;
}
inline void perf_timer_double_begin(GpuTimer) {
    g_perf_timer_double.begun++;
}
inline void perf_timer_double_end(GpuTimer) {
    g_perf_timer_double.ended++;
}
inline GpuTimerSpan perf_timer_double_span(GpuTimer timer) {
    PerfGpuTimerDouble* d = &g_perf_timer_double;
    u32 i = (u32)timer;
    auto it = d->spans.find({d->names[i], d->instance[i]});
    return it == d->spans.end() ? GpuTimerSpan{} : it->second;
}

// Installs the double for the life of the record; the backend's timers come back afterwards.
struct PerfGpuTimerDoubleScope {
    PerfGpuTimerDoubleScope() {
        g_perf_timer_double = {};
        static const PerfGpuTimerOps ops = {perf_timer_double_create, perf_timer_double_destroy,
                                            perf_timer_double_begin, perf_timer_double_end, perf_timer_double_span};
        perf_gpu_timer_ops_set(&ops);
    }
    ~PerfGpuTimerDoubleScope() { perf_gpu_timer_ops_set(nullptr); }
    // The span that the n-th timer of a name resolves to (ms from the frame's earliest start).
    void span(const char* name, u32 n, f32 start_ms, f32 end_ms) {
        g_perf_timer_double.spans[{name, n}] = {start_ms, 0.0f, end_ms, 1};
    }
    void clear() { g_perf_timer_double.spans.clear(); }
};
