// The GPU profiler's capture of the GPU perf scopes, its "gpu_prof" command, and the processing of
// a timer capture into passes.
#include "engine/gpu/profiler/gpu_profiler.h"

#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "engine/perf_stats.h"
#include "engine/qv_command_registry.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"
#include "os/os_process.h"

// A frame counts as seen before this test, so with scopes resolved from the start the fifth frame
// is the first one collected, and a request for 3 frames is full on the seventh.
#define GPU_PROFILER_SKIP_FRAMES 4u      // the first frames of a profile are not collected
#define GPU_PROFILER_UNRESOLVED_AT 240u  // frames seen without a resolved scope before the error
#define GPU_PROFILER_NO_REPLAY gpudebug_unavailable_reason()

// One scope in one collected frame, before it goes into the capture blob.
struct GpuProfileSpan {
    const char* name;  // a copy in the profiler arena
    u32 name_len;
    // Index among the collected frames, starting at 0; skipped and unresolved frames take no
    // number.
    u32 frame;
    f32 exclusive_ms;
    f32 span_ms;
};

// State of the one profile that can exist at a time. The spans, prefix, device name, work_dir and
// the command's capture blob all live in arena, so they last until the next successful
// gpu_profiler_start resets it.
struct GpuProfilerState {
    // Set while frames are being gathered, whoever started the profile; gpu_profiler_stop clears
    // it.
    bool capturing;
    // Set for a profile started by the command, from its start until its outputs have been
    // handled. It outlasts capturing, and the gap between the two tells gpu_profiler_end_frame
    // what is left to do.
    bool pending;
    bool warned_unavailable;
    Arena* arena;
    Allocator allocator;
    GpuProfileStartDesc request;
    u32 backend;
    u32 replay;
    // Profiling level found at the start; only a 0 here makes the stop switch profiling off again.
    u32 level_at_start;
    const char* device;
    const char* work_dir;
    GpuProfileSpan* spans;
    u32 span_count;
    u32 span_capacity;
    u32 frames_collected;
    u32 frames_seen;
    const char* prefix;
    GpuProfileCaptureBlob* capture;
    GpuProfileProcessing* processing;
    // Separate from arena, so starting a new profile does not drop the kept text.
    Arena* kept_arena;
    const char* kept_text;
};

static GpuProfilerState g_prof;

// Copies len bytes plus one spare. The result is read as a C string, and nothing here writes the
// terminator, so the spare byte has to come zeroed from arena_push.
static const char* arena_copy(Arena* a, const char* text, u32 len) {
    char* copy = (char*)arena_push(a, (u64)len + 1, 1, 1);
    if (len) memcpy(copy, text, len);
    return copy;
}

bool gpu_profiler_has_timers(void) {
    return gpu_has_device() && gpu_timer_resolution_ms() > 0;
}

// The flag limits the warning to one per process: gpu_profiler_start resets its fields one by one
// and leaves this one alone.
u32 gpu_profiler_available(void) {
    if (gpu_profiler_has_timers()) return 1;
    if (!g_prof.warned_unavailable) {
        QV_LOG_WARN("gpu", "gpu_profiler: unavailable: %, and no gpu timers",
                    gpu_has_device() ? GPU_PROFILER_NO_REPLAY : "no gpu device");
        g_prof.warned_unavailable = true;
    }
    return 0;
}

bool gpu_profiler_is_running(void) {
    return g_prof.capturing;
}

// True only between the last wanted frame and the stop; once gpu_profiler_stop clears capturing it
// is false again, so a waiting caller must test it before stopping.
bool gpu_profiler_capture_done(void) {
    return g_prof.capturing && g_prof.frames_collected >= g_prof.request.frames;
}

bool gpu_profiler_pending(void) {
    return g_prof.pending;
}

// The arena is reset on each call, so a pointer obtained earlier from gpu_profiler_kept_text is no
// longer valid afterwards.
void gpu_profiler_keep_text(const char* text) {
    if (!g_prof.kept_arena) g_prof.kept_arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    arena_reset(g_prof.kept_arena);
    g_prof.kept_text = text ? arena_copy(g_prof.kept_arena, text, cstr_len(text)) : nullptr;
}

const char* gpu_profiler_kept_text(void) {
    return g_prof.kept_text;
}

// TMPDIR without its trailing slashes (never its first character), or "/tmp".
static const char* default_work_dir(Arena* a) {
    Allocator allocator;
    arena_allocator(&allocator, a);
    return gpudebug_temp_dir(&allocator);
}

void gpu_profiler_start(GpuProfileStartDesc* desc) {
    if (!is_main_thread()) return;
    // This test has to come before the arena reset below: a running or pending profile still has
    // its spans, prefix and blob in that arena.
    if (g_prof.capturing || g_prof.pending) {
        QV_LOG_WARN("gpu", "gpu_profiler_start: a profile is already running");
        return;
    }
    if (!gpu_profiler_available()) return;
    if (!g_prof.arena) {
        g_prof.arena = ARENA_CREATE(QV_GB(1), QV_MB(1));
        arena_set_name(g_prof.arena, "gpu profiler");
    }
    // Ends the life of everything the previous profile left behind, including a capture blob built
    // on g_prof.allocator.
    arena_reset(g_prof.arena);
    arena_allocator(&g_prof.allocator, g_prof.arena);
    if (desc->frames == 0) desc->frames = 1;
    g_prof.request = *desc;
    g_prof.backend = gpu_backend();
    // The folder is copied because the caller's string may be short-lived: cmd_gpu_prof passes one
    // from a temporary scope that it closes right after this call.
    g_prof.work_dir = desc->work_dir ? arena_copy(g_prof.arena, desc->work_dir, cstr_len(desc->work_dir))
                                     : default_work_dir(g_prof.arena);
    // The request was copied whole, so its work_dir still points at the caller's string until it
    // is replaced here.
    g_prof.request.work_dir = g_prof.work_dir;
    GpuAdapterInfo adapter;
    gpu_adapter_info(&adapter);
    // Guarantees a terminator before cstr_len runs, at the price of the last character of a name
    // that fills the array.
    adapter.name[sizeof adapter.name - 1] = 0;
    g_prof.device = arena_copy(g_prof.arena, adapter.name, cstr_len(adapter.name));
    g_prof.span_capacity = 256;
    g_prof.spans = arena_push_array(g_prof.arena, GpuProfileSpan, g_prof.span_capacity);
    g_prof.span_count = 0;
    g_prof.frames_collected = 0;
    g_prof.frames_seen = 0;
    g_prof.replay = 0;
    g_prof.capture = nullptr;
    g_prof.processing = nullptr;
    if (!gpu_profiler_has_timers()) {
        QV_LOG_WARN("gpu", "gpu_profiler_start: this device has no gpu timers");
        return;
    }
    if (!desc->no_fallback_notice)
        QV_LOG_INFO("gpu", "gpu_profiler: passes from the gpu_profile timers only: %", GPU_PROFILER_NO_REPLAY);
    // A level that is already above 0 is left as it is, so a user's more detailed setting survives
    // the capture; the stop relies on the remembered value.
    g_prof.level_at_start = perf_gpu_profile_level();
    if (g_prof.level_at_start == 0) perf_gpu_profile_set(1);
    // Set last, so each early return above leaves it false; that is how callers learn that the
    // start failed.
    g_prof.capturing = true;
}

// Appends the scopes of one resolved frame to the spans. Once the requested number of frames is
// in, further calls change nothing, so a late stop does not add frames.
static void collect_frame(void) {
    if (!g_prof.capturing || g_prof.replay || g_prof.frames_collected >= g_prof.request.frames) return;
    g_prof.frames_seen++;
    if (perf_gpu_scopes_resolved() && g_prof.frames_seen > GPU_PROFILER_SKIP_FRAMES) {
        u32 frame = g_prof.frames_collected++;
        for (u32 i = 0; i < perf_gpu_scope_count(); i++) {
            // Doubles the array when full, 256 to 512 and so on. The capacity is updated after the
            // call because the new size is computed from the old one.
            if (g_prof.span_count == g_prof.span_capacity) {
                g_prof.spans = (GpuProfileSpan*)arena_realloc(
                    g_prof.arena, g_prof.spans, sizeof(GpuProfileSpan) * (u64)g_prof.span_capacity * 2, 1);
                g_prof.span_capacity *= 2;
            }
            // The name is copied so that the span does not depend on how long the perf code keeps
            // its own string.
            const char* name = perf_gpu_scope_name(i);
            u32 len = name ? cstr_len(name) : 0;
            g_prof.spans[g_prof.span_count++] = {name ? arena_copy(g_prof.arena, name, len) : nullptr, len, frame,
                                                 perf_gpu_scope_ms(i), perf_gpu_scope_span_ms(i)};
        }
    } else if (g_prof.frames_seen == GPU_PROFILER_UNRESOLVED_AT && g_prof.frames_collected == 0) {
        QV_LOG_ERROR("gpu",
                     "gpu_profiler: no gpu scope resolved in % frames; the app must call perf_stats_begin_frame / "
                     "perf_stats_end_frame and wrap passes in perf_gpu_scope_begin / end",
                     GPU_PROFILER_UNRESOLVED_AT);
    }
}

// Restores the profiling level, packs the collected spans into one blob and ends the capture.
// Stopping early is allowed: the blob then holds the frames gathered so far, and its frame_count
// says how many.
GpuProfileStopResult gpu_profiler_stop(Allocator* allocator) {
    if (!is_main_thread() || !g_prof.capturing) return {nullptr, 0};
    if (!g_prof.replay) {
        if (g_prof.level_at_start == 0) perf_gpu_profile_set(0);
        if (g_prof.frames_collected < g_prof.request.frames)
            QV_LOG_WARN("gpu", "gpu_profiler: stopped after % of % frames", g_prof.frames_collected,
                        g_prof.request.frames);
    }
    // The blob is assembled here and only the finished bytes go to the caller's allocator, so the
    // scratch arena can be destroyed before returning.
    Arena* scratch = ARENA_CREATE(QV_GB(4), QV_MB(1));
    BlobBuilder b;
    blob_builder_init(&b, scratch, 0);
    // Allocated first because the finished data is read as a GpuProfileCaptureBlob from its first
    // byte. head and spans are written through while more parts are added, so the builder's memory
    // must not move.
    GpuProfileCaptureBlob* head = (GpuProfileCaptureBlob*)blob_builder_alloc(&b, sizeof(GpuProfileCaptureBlob), 8);
    head->backend = g_prof.backend;
    head->replay = g_prof.replay;
    head->frame_count = g_prof.replay ? g_prof.request.frames : g_prof.frames_collected;
    head->start_word1 = g_prof.request.start_word1;
    head->start_word2 = g_prof.request.start_word2;
    blob_builder_string(&b, &head->device, g_prof.device, cstr_len(g_prof.device));
    blob_builder_string(&b, &head->reserved_text, "", 0);
    blob_builder_string(&b, &head->work_dir, g_prof.work_dir, cstr_len(g_prof.work_dir));
    if (g_prof.span_count) {
        GpuProfileTimerSpanBlob* spans = (GpuProfileTimerSpanBlob*)blob_builder_alloc_array(
            &b, &head->spans, sizeof(GpuProfileTimerSpanBlob), 4, blob_type_hash("GpuProfileTimerSpanBlob"),
            g_prof.span_count);
        for (u32 i = 0; i < g_prof.span_count; i++) {
            spans[i].frame = g_prof.spans[i].frame;
            spans[i].exclusive_ms = g_prof.spans[i].exclusive_ms;
            spans[i].span_ms = g_prof.spans[i].span_ms;
        }
        // The names go in after the fixed fields, each one linked from its span's own name field;
        // a span without a name gets an empty text.
        for (u32 i = 0; i < g_prof.span_count; i++)
            blob_builder_string(&b, &spans[i].name, g_prof.spans[i].name ? g_prof.spans[i].name : "",
                                g_prof.spans[i].name_len);
    }
    blob_write_header(&head->header, &b, "GpuProfileCaptureBlob");
    GpuProfileStopResult result = {};
    void* data = nullptr;
    blob_builder_finish(&b, allocator, &data, &result.size);
    arena_destroy(scratch);
    result.blob = (GpuProfileCaptureBlob*)data;
    // pending is left alone on purpose of the frame step: a pending profile found neither
    // capturing nor processing was stopped elsewhere and is dropped without outputs.
    g_prof.capturing = false;
    return result;
}

// A null path returns before the stop, so the capture keeps running in that case.
void gpu_profiler_stop_to_file(const char* path) {
    if (!path) return;
    Arena* arena = ARENA_CREATE(QV_GB(4), QV_MB(1));
    Allocator allocator;
    arena_allocator(&allocator, arena);
    GpuProfileStopResult r = gpu_profiler_stop(&allocator);
    if (r.blob) gpu_profile_write_file(path, r.blob, r.size);
    arena_destroy(arena);
}

// The temporary name sits in the same folder and carries the process id, so two processes writing
// one path do not share it: "out/a.txt" in process 812 goes through "out/a.txt.tmp-812".
u32 gpu_profile_write_file(const char* path, const void* bytes, u64 size) {
    char tmp[4096];
    u64 len = fmt_buf(tmp, sizeof tmp, "%.tmp-%", FMT_ARGS(path, os_process_id()));
    // A name that reaches the end of the buffer counts as cut off and is not used.
    u32 ok = len < sizeof tmp - 1 && os_write_file(tmp, bytes, size);
    if (ok) ok = os_rename_file(tmp, path);
    if (!ok) {
        // Deletes only under a complete name, since a cut-off one could belong to another file.
        if (len < sizeof tmp - 1) os_delete_file(tmp);
        QV_LOG_ERROR("gpu", "gpu_profiler: could not write %", path);
    }
    return ok;
}

// ---- Processing ----

void gpu_profile_from_timer_spans(GpuProfile* p, const GpuProfileCaptureBlob* capture) {
    // spans.size is in bytes, so it is divided down to a count of records.
    u32 count = capture->spans.size ? capture->spans.size / sizeof(GpuProfileTimerSpanBlob) : 0;
    const GpuProfileTimerSpanBlob* spans =
        count ? (const GpuProfileTimerSpanBlob*)blob_rel_resolve(&capture->spans.offset) : nullptr;
    // The interned "timer" serves both as the kind of each pass and as the group of its counters.
    i32 group = (i32)gpu_profile_intern_cstr(p, "timer");
    u32 frames = capture->frame_count ? capture->frame_count : 1;
    // Weight of one frame in the mean. A scope with 1, 2 and 3 ms over 3 frames gives 2 ms; a
    // frame where it is missing counts as 0, and several spans of one name in a frame add up.
    f64 w = 1.0 / frames;
    f64 total = 0;
    // The span sums beside the passes: the pass record has no field for them.
    u32 sums_capacity = 64;
    f64* span_sums = (f64*)p->allocator->alloc(p->allocator->user, sizeof(f64) * sums_capacity, 16, 1);
    for (u32 s = 0; s < count; s++) {
        i32 name = spans[s].name.offset
                       ? (i32)gpu_profile_intern(p, string_make(blob_string_text(&spans[s].name), spans[s].name.len))
                       : -1;
        // Fetched again for each span because adding a pass can move the array.
        GpuProfilePass* passes = (GpuProfilePass*)p->passes.data;
        u32 i = 0;
        while (i < p->passes.count && passes[i].name_idx != name) i++;
        // No pass has this name yet. i still holds the count from before the push, so it is the
        // index of the new pass, and span_sums grows alongside so that one index serves both
        // arrays.
        if (i == p->passes.count) {
            GpuProfilePass* pass = (GpuProfilePass*)gpu_profile_push(p, &p->passes, sizeof(GpuProfilePass));
            pass->name_idx = name;
            pass->kind_idx = group;
            span_sums = (f64*)array_grow(span_sums, &sums_capacity, p->passes.count, sizeof(f64), 0, p->allocator, 1);
            span_sums[i] = 0;
        }
        GpuProfilePass* pass = &((GpuProfilePass*)p->passes.data)[i];
        // Adds onto the record as pushed, so gpu_profile_push has to hand out zeroed records.
        pass->duration_ms += spans[s].exclusive_ms * w;
        span_sums[i] += spans[s].span_ms * w;
        total += spans[s].exclusive_ms * w;
    }
    for (u32 i = 0; i < p->passes.count; i++) {
        GpuProfilePass* pass = &((GpuProfilePass*)p->passes.data)[i];
        // Share of the summed exclusive time: passes of 3 ms and 1 ms get 75 and 25. The test
        // avoids dividing by zero when no time was measured.
        pass->cost_pct = total > 0 ? (f32)(pass->duration_ms * 100.0 / total) : 0.0f;
        f64 duration = pass->duration_ms;  // the push below may move the passes
        gpu_profile_add_counter(p, group, string_make("exclusive_ms", 12), duration, GPU_PROFILE_UNIT_MS,
                                GPU_PROFILE_SCOPE_PASS, i);
        gpu_profile_add_counter(p, group, string_make("span_ms", 7), span_sums[i], GPU_PROFILE_UNIT_MS,
                                GPU_PROFILE_SCOPE_PASS, i);
    }
    p->gpu_time_ms = (f32)total;
    // A capture without spans claims no passes, yet its processing still ends as done.
    if (p->passes.count) p->capabilities |= GPU_PROFILE_PASSES;
    char notes[512];
    fmt_buf(notes, sizeof notes,
            "% gpu_profile timers: exclusive ms per GPU scope (successive ends), mean of % frame(s); commands, "
            "shaders, counters and per-line cost need a replay profiler",
            FMT_ARGS(gpu_backend_name(capture->backend), frames));
    p->notes_idx = (i32)gpu_profile_intern_cstr(p, notes);
}

// Does all the work before returning, so the record comes back done or failed. A failed record
// still owns its arena and must go to gpu_profiler_process_finish or gpu_profiler_finish_outputs.
GpuProfileProcessing* gpu_profiler_process(const GpuProfileCaptureBlob* capture) {
    if (!capture) return nullptr;
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(4));
    arena_set_name(arena, "gpu profile processing");
    GpuProfileProcessing* r = arena_push_type(arena, GpuProfileProcessing);
    r->arena = arena;
    arena_allocator(&r->allocator, arena);
    gpu_profile_init(&r->profile, &r->allocator);
    // Kept as a pointer, so the capture has to outlive the record's use of it.
    r->capture = capture;
    r->status = GPU_PROFILE_RUNNING;
    // A capture may come from a file: its extent, arrays and texts are checked before any read.
    if (!gpu_profile_capture_check(capture, capture->header.asset_size)) {
        r->status = GPU_PROFILE_FAILED;
        return r;
    }
    r->profile.backend = capture->backend;
    r->profile.frame_count = capture->frame_count;
    if (capture->device.len)
        r->profile.device_idx =
            (i32)gpu_profile_intern(&r->profile, string_make(blob_string_text(&capture->device), capture->device.len));
    r->replay = capture->replay;
    if (r->replay) {
        QV_LOG_ERROR("gpu", "gpu_profiler: this build has no replay profiler for a full capture");
        r->status = GPU_PROFILE_FAILED;
        return r;
    }
    gpu_profile_from_timer_spans(&r->profile, capture);
    r->status = GPU_PROFILE_DONE;
    return r;
}

u32 gpu_profiler_process_status(const GpuProfileProcessing* record) {
    return record ? record->status : (u32)GPU_PROFILE_FAILED;
}

// On any failure the outputs are left unwritten by this function's own code, so callers must go by
// the return value. The blob is built on the caller's allocator because the record's memory is
// released below.
u32 gpu_profiler_process_finish(GpuProfileProcessing* record, GpuProfileProcessedBlob** out, u32* out_size,
                                Allocator* allocator) {
    if (!record) return 0;
    u32 built = 0;
    if (record->status == GPU_PROFILE_DONE && out && out_size && allocator) {
        gpu_profile_build_blob(&record->profile, out, out_size, allocator);
        built = *out != nullptr;
    }
    // The record itself lies in this arena, so it must not be touched after this line.
    arena_destroy(record->arena);
    return built;
}

// ---- The frame step and the command ----

void gpu_profiler_end_frame(void) {
    if (!is_main_thread()) return;
    collect_frame();
    // A profile started directly through gpu_profiler_start is only collected here; its caller has
    // to stop it.
    if (!g_prof.pending) return;
    if (!g_prof.processing) {
        if (!g_prof.capturing) {
            g_prof.pending = false;  // stopped by someone else: no outputs
            return;
        }
        if (g_prof.frames_collected < g_prof.request.frames) return;
        // Built on the profiler's own arena, which stays untouched until the next start, so the
        // processing record can keep pointing at the blob.
        GpuProfileStopResult r = gpu_profiler_stop(&g_prof.allocator);
        g_prof.capture = r.blob;
        if (r.blob) g_prof.processing = gpu_profiler_process(r.blob);
    }
    if (g_prof.processing && g_prof.processing->status == GPU_PROFILE_RUNNING) return;
    // The record is null when the stop gave no blob. Its arena is released in this call, so the
    // pointers are cleared right after it, and pending drops last so that waiters see the outputs
    // handled.
    gpu_profiler_finish_outputs(g_prof.processing, g_prof.prefix);
    g_prof.processing = nullptr;
    g_prof.capture = nullptr;
    g_prof.pending = false;
}

// Parses the argument, makes the output folder and starts the capture. "3:out/run" gives 3 frames,
// the prefix "out/run" and the folder "out"; the files are written later from
// gpu_profiler_end_frame.
static void cmd_gpu_prof(QvCommandCall* call, void*) {
    const char* t = call->args ? call->args : "";
    const char* colon = strchr(t, ':');
    // Both sides must be non-empty. The first colon splits, so the prefix may contain further
    // ones.
    if (!colon || colon == t || !colon[1]) {
        qv_command_fail(call, "gpu_prof: expected <frames>:<out_prefix>");
        return;
    }
    if (g_prof.capturing || g_prof.pending) {
        qv_command_fail(call, "gpu_prof: a profile is already running");
        return;
    }
    const char* prefix = colon + 1;
    char frames_text[32];
    // Copies at most 31 characters, which leaves room for the terminator.
    u32 n = (u32)(colon - t) < sizeof frames_text - 1 ? (u32)(colon - t) : (u32)sizeof frames_text - 1;
    memcpy(frames_text, t, n);
    frames_text[n] = 0;
    u32 frames = 0;
    if (!qv_command_arg_u32(frames_text, &frames) || frames == 0) {
        qv_command_fail(call, "gpu_prof: <frames> must be a positive integer");
        return;
    }
    // The prefix is used as typed; its folder is made with any missing parents.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const char* slash = strrchr(prefix, '/');
    const char* work_dir = ".";
    if (slash) {
        u32 len = (u32)(slash - prefix);
        // Two spare bytes: the terminator, and the '/' that is put back when the folder part is
        // empty, as for the prefix "/run".
        char* dir = (char*)scope.allocator.alloc(scope.allocator.user, (u64)len + 2, 1, 1);
        memcpy(dir, prefix, len);
        if (len == 0) dir[len++] = '/';  // a prefix in the root folder
        dir[len] = 0;
        work_dir = dir;
        os_directory_create(dir);
    }
    GpuProfileStartDesc desc = {frames, 0, 0, 0, work_dir, 0};
    gpu_profiler_start(&desc);
    // Closed only after the start, which reads work_dir from this scope and takes its own copy.
    temp_alloc_scope_end(&scope);
    if (!g_prof.capturing) {
        qv_command_fail(call, "gpu_prof did not start; the log above says why");
        return;
    }
    // Must follow the start, which resets this arena; a copy made earlier would be lost.
    g_prof.prefix = arena_copy(g_prof.arena, prefix, cstr_len(prefix));
    g_prof.pending = true;
}

void gpu_profiler_register_commands(void) {
    qv_command_register("gpu_prof", cmd_gpu_prof, nullptr);
}
