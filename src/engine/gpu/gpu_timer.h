// gpu_timer.h: named GPU timers. A timer brackets GPU work of a frame with two timestamp queries;
// its result arrives when the frame slot that recorded it comes round again (frames-in-flight
// frames later) and is read at that frame's start.
// Callers: the statistics' GPU perf scopes, the renderer's own timers, tests.
// Threads: main thread only (the frame's command buffer and the timer table have no lock).
// Never: waits for the GPU to read a result; keeps more than 64 timers alive at once (the 65th
// is refused with an ERROR line); copies the name (the caller keeps it alive).
#pragma once

#include "lib/base.h"

// Generation in the upper 32 bits, slot in the lower; a handle whose upper half is 0 is invalid.
typedef u64 GpuTimer;

#define GPU_TIMER_MAX 64u

// Times in milliseconds from the earliest timer start of the resolved frame. This backend has
// no vertex phase: vertex_end_ms is always 0.
struct GpuTimerSpan {
    f32 start_ms;
    f32 vertex_end_ms;
    f32 end_ms;
    u32 valid;
};
static_assert(sizeof(GpuTimerSpan) == 16, "GpuTimerSpan layout");

// 0 without a device or when 64 timers are alive.
GpuTimer gpu_create_timer(const char* name);
// Gives the query slot back; stale handles are ignored.
void gpu_destroy_timer(GpuTimer timer);
// Inside a frame only (outside: ERROR "% must be called inside a frame"); stale handles are
// ignored. Beginning twice in one frame, or ending without a begin, asserts.
void gpu_timer_begin(GpuTimer timer);
void gpu_timer_end(GpuTimer timer);
// The last resolved duration; 0 for a stale handle or without a device.
f32 gpu_timer_read_ms(GpuTimer timer);
// The span of the last resolve; all zero unless that resolve saw the timer's begin and end.
GpuTimerSpan gpu_timer_span(GpuTimer timer);
// The live timers in their dense order (0 without a device; 0 past the count).
u32 gpu_timer_count(void);
GpuTimer gpu_timer_at(u32 index);
const char* gpu_timer_name(GpuTimer timer);
// The smallest step the timestamps have shown so far (at least one tick), in milliseconds; 0
// without timestamps.
f64 gpu_timer_resolution_ms(void);
