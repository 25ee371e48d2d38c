// gpu_profiler.h: the GPU profiler: the console command "gpu_prof <frames>:<out_prefix>", capture of
// the engine's GPU perf scopes frame by frame into a capture blob, processing of a capture into a
// GpuProfile of passes (the timer path: this backend has no replay profiler), and the outputs
// "%.txt" (text report), "%.json" (trace) and "%.qvt" (typed text) written when a profile ends.
// Callers: engine start-up (gpu_profiler_register_commands), the frame step (gpu_profiler_end_frame
// right after gpu_end_frame), a scripted run's wait (gpu_profiler_pending), tools and tests.
// Threads: main thread only: start and end-frame do nothing elsewhere and stop returns nothing;
// the outputs and processing run on the calling thread's temporary arena.
// Never: blocks on the GPU (it reads the scopes' resolved values); asserts on a blob read from a
// file (every reader checks the blob whole first); leaves a half-written output under its name
// (files are written under a temporary name and renamed).
#pragma once

#include "engine/gpu/profiler/gpu_profile.h"

struct TraceWriter;

// A request to gpu_profiler_start.
struct GpuProfileStartDesc {
    u32 frames;       // frames to collect; 0 is taken as 1 and written back
    u32 start_word1;  // carried into the capture blob
    u32 start_word2;
    u32 start_word3;         // kept, not used
    const char* work_dir;    // null: TMPDIR (trailing '/' removed), else "/tmp"
    u32 no_fallback_notice;  // non-zero: no "passes from the gpu_profile timers only" line
};

struct GpuProfileStopResult {
    GpuProfileCaptureBlob* blob;  // null when nothing was capturing
    u32 size;
};

// One capture being processed; lives in its own arena, which destroying the record releases.
struct GpuProfileProcessing {
    Arena* arena;
    Allocator allocator;
    GpuProfile profile;
    const GpuProfileCaptureBlob* capture;
    u32 status;  // 0 running, 1 done, 2 failed
    u32 replay;
};

enum GpuProfileStatus {
    GPU_PROFILE_RUNNING = 0,
    GPU_PROFILE_DONE = 1,
    GPU_PROFILE_FAILED = 2,
};

// ---- Capture ----

// Registers "gpu_prof".
void gpu_profiler_register_commands(void);
// Starts collecting (the outcome is gpu_profiler_is_running). Raises the GPU profiling level from
// 0 to 1 for the capture; the level found comes back at the stop.
void gpu_profiler_start(GpuProfileStartDesc* desc);
// Per frame, after gpu_end_frame: collects the resolved scopes and completes a pending profile.
void gpu_profiler_end_frame(void);
// Ends the capture and builds its blob on the allocator (16-byte aligned); {null, 0} when idle.
GpuProfileStopResult gpu_profiler_stop(Allocator* allocator);
// Ends the capture and writes its blob to the path (ERROR "gpu_profiler: could not write %").
void gpu_profiler_stop_to_file(const char* path);
bool gpu_profiler_is_running(void);
bool gpu_profiler_capture_done(void);
// A profile started by "gpu_prof" whose outputs are not written yet.
bool gpu_profiler_pending(void);
// gpu_profiler_has_timers, with a once-per-process WARN when not.
u32 gpu_profiler_available(void);
// A device with timestamps whose resolution is known to be positive.
bool gpu_profiler_has_timers(void);
// Keeps a private copy of a caller's text (null forgets it).
void gpu_profiler_keep_text(const char* text);
const char* gpu_profiler_kept_text(void);

// ---- Processing ----

// Processes a capture at once (null for a null capture); a capture that fails its checks, or a
// replay capture, gives status 2 with an ERROR.
GpuProfileProcessing* gpu_profiler_process(const GpuProfileCaptureBlob* capture);
u32 gpu_profiler_process_status(const GpuProfileProcessing* record);  // 2 for null
// With status 1 and all outputs given, builds the processed blob: 1. Always destroys the record.
u32 gpu_profiler_process_finish(GpuProfileProcessing* record, GpuProfileProcessedBlob** out, u32* out_size,
                                Allocator* allocator);
// Timer spans to passes: mean exclusive ms per collected frame, cost shares, two counters a pass.
void gpu_profile_from_timer_spans(GpuProfile* p, const GpuProfileCaptureBlob* capture);

// ---- Outputs ----

// Builds the processed blob of a finished record, destroys the record and writes "%.txt",
// "%.json" and "%.qvt" under the prefix; logs what was written or why not.
void gpu_profiler_finish_outputs(GpuProfileProcessing* record, const char* prefix);
// Each returns 1 when the file was written; 0 for a null blob or path, a blob that fails its
// checks, or a failed write (logged). The blob's header.asset_size bytes must be readable.
u32 gpu_profile_write_text(const GpuProfileProcessedBlob* blob, const char* path);
u32 gpu_profile_write_trace(const GpuProfileProcessedBlob* blob, const char* path);
u32 gpu_profile_write_qvt(const GpuProfileProcessedBlob* blob, const char* path);
// Writes the bytes beside the path ("%.tmp-<pid>") and renames them into place, so a reader never
// finds half a file and a failed write leaves an earlier file as it was: 1 on success, else 0 with
// ERROR "gpu_profiler: could not write %".
u32 gpu_profile_write_file(const char* path, const void* bytes, u64 size);
// Indices of the f32 costs given as their bits, highest first, equal costs in stored order,
// negative costs last.
u32* gpu_profile_sort_by_cost(const u32* values, u32 count, Allocator* allocator);
void gpu_profile_text_counters(StringBuilder* sb, const GpuProfileView* view, u32 scope, u32 owner, const char* indent);
void gpu_profile_text_unavailable(StringBuilder* sb, const GpuProfileProcessedBlob* blob, const char* reason);
const char* gpu_profile_unit_suffix(u32 unit);
// The head of one trace event: "ph", "name", "pid" 0, "tid", "ts", and "dur" when not negative.
void gpu_trace_event_begin(TraceWriter* w, const char* ph, const char* name, u32 tid, f64 ts, f64 dur);
