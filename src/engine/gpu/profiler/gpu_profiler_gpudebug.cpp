// The GPU debugger driver: the walk's command list, its stages and batches through the transport
// callbacks, and the splitter that cuts a batch's output into exactly one reply per command.
#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "os/os_env.h"
#include "os/os_log.h"

// Copies the callbacks out of the transport, so that struct may go away, but the user pointer,
// profile and allocator must stay valid for the whole walk. Zeroing leaves the walk at stage 0,
// not started.
void gpudebug_walk_init(GpuDebugWalk* walk, GpuProfile* profile, const GpuDebugTransport* transport,
                        Allocator* allocator) {
    memset(walk, 0, sizeof *walk);
    walk->profile = profile;
    walk->send_commands = transport->send_commands;
    walk->receive_output = transport->receive_output;
    walk->fetch_file = transport->fetch_file;
    walk->keep_file = transport->keep_file;
    walk->user = transport->user;
    walk->allocator = allocator;
    walk->batch_limit = QV_GPUDEBUG_BATCH_LIMIT;
}

// Tells whether bytes fit while the reserve stays free; an allocator that cannot report its
// remaining space is taken as having enough. The first comparison keeps the unsigned subtraction
// from wrapping. With the reserve plus 100 bytes left, 100 passes and 101 does not.
u32 gpudebug_room(const Allocator* allocator, u64 bytes) {
    if (!allocator->remaining) return 1;
    u64 left = allocator->remaining(allocator->user);
    return left >= QV_GPUDEBUG_ROOM_RESERVE && left - QV_GPUDEBUG_ROOM_RESERVE >= bytes;
}

// A refusal sticks: after the first one even a tiny request fails. Code that queues or parses can
// therefore carry on and leave the test of no_room to the step.
u32 gpudebug_walk_room(GpuDebugWalk* walk, u64 bytes) {
    if (!walk->no_room && gpudebug_room(walk->allocator, bytes)) return 1;
    walk->no_room = 1;
    return 0;
}

// Keeps the pointer, not a copy, so the text must live as long as the list. Without room the
// command is dropped and no_room is the only sign of it.
void gpudebug_walk_push(GpuDebugWalk* walk, char* text) {
    // A command costs its place in the list (which may double) and its reply and error flag.
    u64 per_command = 2 * sizeof(char*) + sizeof(String) + sizeof(u32);
    if (!gpudebug_walk_room(walk, ((u64)walk->command_count + 1) * per_command)) return;
    if (walk->command_count == walk->command_capacity) {
        u32 capacity = walk->command_capacity ? walk->command_capacity * 2 : 256;
        Allocator* a = walk->allocator;
        char** grown = (char**)a->alloc(a->user, sizeof(char*) * (u64)capacity, 16, 0);
        // The old array is not released, only left behind on the allocator. The list itself is
        // reused by later stages, which reset just the count.
        if (walk->command_count) memcpy(grown, walk->commands, sizeof(char*) * (u64)walk->command_count);
        walk->commands = grown;
        walk->command_capacity = capacity;
    }
    walk->commands[walk->command_count++] = text;
}

// Estimates the longest possible result before formatting, so the room check comes ahead of the
// allocation. "go %" with a 10-character path gives a text of 14 and asks for 4 * 15 + 16 + 512 =
// 588 bytes.
char* gpudebug_walk_fmt(GpuDebugWalk* walk, const char* pattern, const FmtArgs* args) {
    // Shared empty text returned when there is no room, so callers get a valid pointer; it must
    // not be written to.
    static char nothing[1];
    u64 pattern_len = cstr_len(pattern), text = pattern_len;
    for (u32 i = 0; i < args->count; i++) {
        const FmtArg* arg = &args->args[i];
        if (arg->kind == FMT_KIND_CSTR)
            text += arg->value ? cstr_len((const char*)(uintptr_t)arg->value) : 6;
        else if (arg->kind == FMT_KIND_STRING)
            text += (u32)arg->value;
        else
            text += 32;
    }
    // The formatter tries buffers from 2 x pattern + 256 bytes up, doubling, and each try stays on
    // the allocator: together they stay under twice the last, which is under twice the text.
    if (!gpudebug_walk_room(walk, 4 * (text + 1) + 4 * pattern_len + 512)) return nothing;
    return (char*)string_fmt(walk->allocator, pattern, args).value;
}

// Queues two commands and returns the index of the first; the reply to the listing is at that
// index plus one.
u32 gpudebug_walk_push_listing(GpuDebugWalk* walk, const char* path) {
    u32 go = walk->command_count;
    gpudebug_walk_push(walk, gpudebug_walk_fmt(walk, "go %", FMT_ARGS(path)));
    if (!gpudebug_walk_room(walk, 16)) return go;
    gpudebug_walk_push(walk, (char*)string_to_cstr(string_make("list --all", 10), walk->allocator));
    return go;
}

// Advances to the next stage that has commands and allocates one reply and one error flag for
// each. Returning 0 without no_room means that no stage is left, and the command count of 0 then
// marks the walk as finished.
u32 gpudebug_walk_next_stage(GpuDebugWalk* walk) {
    walk->command_count = 0;
    walk->batch_first = 0;
    while (walk->stage < 4) {
        // Incremented before queueing, so stage names the one in progress when
        // gpudebug_walk_parse_stage reads it.
        switch (++walk->stage) {
            case 1:
                gpudebug_queue_overview(walk);
                break;
            case 2:
                gpudebug_queue_detail(walk);
                break;
            case 3:
                gpudebug_queue_samples(walk);
                break;
            default:
                gpudebug_queue_heatmaps(walk);
                break;
        }
        if (walk->no_room) return 0;             // the walk fails: its replies are not awaited
        if (walk->command_count == 0) continue;  // skipped, and so is its parse
        Allocator* a = walk->allocator;
        walk->replies = (String*)a->alloc(a->user, sizeof(String) * (u64)walk->command_count, 16, 1);
        walk->error_flags = (u32*)a->alloc(a->user, sizeof(u32) * (u64)walk->command_count, 16, 1);
        return 1;
    }
    return 0;
}

// Only the overview can fail the walk through its result; a later stage does so by setting
// no_room.
u32 gpudebug_walk_parse_stage(GpuDebugWalk* walk) {
    switch (walk->stage) {
        case 1:
            return gpudebug_parse_overview(walk);
        case 2:
            gpudebug_parse_detail(walk);
            return 1;
        case 3:
            gpudebug_parse_samples(walk);
            return 1;
        default:
            gpudebug_parse_heatmaps(walk);
            return 1;
    }
}

static u32 walk_fail(GpuDebugWalk* walk) {
    if (walk->no_room)
        QV_LOG_ERROR("gpu", "gpu_profiler: gpudebug replies need more memory than the walk's allocator has left");
    walk->failed = 1;
    return GPUDEBUG_STEP_FAILED;
}

// Moves the walk on by at most one batch sent and one output received, and returns AGAIN while
// there is more to do. Failure is permanent, and a finished walk keeps answering DONE.
u32 gpudebug_walk_step(GpuDebugWalk* walk) {
    if (walk->failed) return GPUDEBUG_STEP_FAILED;
    if (!walk->started) {
        walk->started = 1;
        u32 queued = gpudebug_walk_next_stage(walk);
        if (walk->no_room) return walk_fail(walk);
        if (!queued) return GPUDEBUG_STEP_DONE;
    }
    // A started walk without commands has finished: stepping it again sends and parses nothing.
    if (walk->command_count == 0) return GPUDEBUG_STEP_DONE;
    // batch_sent survives an AGAIN, so waiting for the output over several steps does not send the
    // commands twice.
    if (!walk->batch_sent) {
        // With a batch_limit of 256, a stage of 600 commands goes out as 256, 256 and 88.
        u32 left = walk->command_count - walk->batch_first;
        u32 limit = walk->batch_limit ? walk->batch_limit : QV_GPUDEBUG_BATCH_LIMIT;
        walk->batch_size = left < limit ? left : limit;
        if (!walk->send_commands(walk->user, walk->commands + walk->batch_first, walk->batch_size))
            return walk_fail(walk);
        walk->batch_sent = 1;
    }
    String output = {};
    u32 received = walk->receive_output(walk->user, &output);
    // 0 means that the output is not there yet and 1 that it is complete; other values end the
    // walk.
    if (received == 0) return GPUDEBUG_STEP_AGAIN;
    if (received != 1) return walk_fail(walk);
    walk->batch_sent = 0;
    // The replies point into this copy: nothing of a reply is copied until a reader needs it.
    if (!gpudebug_walk_room(walk, (u64)output.len + 1)) return walk_fail(walk);
    String copy = string_dup(output.value ? output.value : "", output.value ? output.len : 0, walk->allocator);
    GpuDebugReplies split = gpudebug_split_replies(copy, walk->allocator);
    if (split.no_room) {
        walk->no_room = 1;
        return walk_fail(walk);
    }
    // Replies are matched to commands by position alone, so one missing or extra reply would shift
    // all that follow; the whole batch is refused instead.
    if (split.truncated || split.count != walk->batch_size) {
        QV_LOG_ERROR("gpu", "gpu_profiler: gpudebug gave % replies to % commands (first: %)", split.count,
                     walk->batch_size, walk->commands[walk->batch_first]);
        return walk_fail(walk);
    }
    memcpy(walk->replies + walk->batch_first, split.replies, sizeof(String) * (u64)split.count);
    memcpy(walk->error_flags + walk->batch_first, split.error_flags, sizeof(u32) * (u64)split.count);
    // Has to run before batch_first moves on, since it names the range just filled.
    gpudebug_record_range(walk, walk->batch_first, walk->batch_size);
    walk->batch_first += walk->batch_size;
    if (walk->batch_first < walk->command_count) return GPUDEBUG_STEP_AGAIN;
    // Reached once every batch of the stage is in, so the parser sees the replies of the whole
    // stage.
    if (!gpudebug_walk_parse_stage(walk) || walk->no_room) return walk_fail(walk);
    u32 more = gpudebug_walk_next_stage(walk);
    if (walk->no_room) return walk_fail(walk);
    if (more) return GPUDEBUG_STEP_AGAIN;
    // Set only after the last stage was parsed, so a walk that fails midway does not claim these
    // parts.
    walk->profile->capabilities |=
        GPU_PROFILE_PASSES | GPU_PROFILE_COMMANDS | GPU_PROFILE_SHADERS | GPU_PROFILE_COUNTERS;
    return GPUDEBUG_STEP_DONE;
}

// ---- Splitting an output into replies ----

static void replies_append(GpuDebugReplies* r, String reply, Allocator* a) {
    if (r->count == r->capacity) {
        if (!gpudebug_room(a, gpudebug_array_growth(r->count, sizeof(String) + sizeof(u32)))) {
            r->no_room = 1;
            return;
        }
        // array_grow updates the capacity it is given, so each array gets its own copy of the same
        // starting value and both grow alike.
        u32 replies_capacity = r->capacity, flags_capacity = r->capacity;
        r->replies = (String*)array_grow(r->replies, &replies_capacity, r->count + 1, sizeof(String), 0, a, 0);
        r->error_flags = (u32*)array_grow(r->error_flags, &flags_capacity, r->count + 1, sizeof(u32), 0, a, 0);
        r->capacity = replies_capacity;
    }
    r->replies[r->count] = reply;
    // The length test comes first so that a short reply is not read past its end.
    r->error_flags[r->count] = reply.len >= 6 && memcmp(reply.value, "error:", 6) == 0;
    r->count++;
}

// The replies are slices of text, which must outlive them. The text {"a":1}, a newline and "error:
// no" give two replies, bytes 0 to 6 and 8 to 16, with error flags 0 and 1.
GpuDebugReplies gpudebug_split_replies(String text, Allocator* a) {
    GpuDebugReplies r = {};
    r.capacity = 64;
    r.replies = (String*)a->alloc(a->user, sizeof(String) * r.capacity, 16, 0);
    r.error_flags = (u32*)a->alloc(a->user, sizeof(u32) * r.capacity, 16, 0);
    u32 pos = 0;
    while (pos < text.len) {
        char c = text.value[pos];
        // Skips separators between replies, so blank lines do not count as replies.
        if (c == '\n' || c == '\r' || c == ' ') {
            pos++;
            continue;
        }
        u32 end = pos;
        if (c == '{') {
            // One JSON reply, which may span lines; braces inside its strings do not count.
            end = gpudebug_object_end(text, pos);
            // 0 stands for an object that is not closed; it cannot be a real end, because an end
            // lies past its opening brace.
            if (!end) {
                QV_LOG_ERROR("gpu", "gpu_profiler: gpudebug output ends inside a JSON reply");
                r.truncated = 1;
                break;
            }
        } else {
            while (end < text.len && text.value[end] != '\n') end++;
        }
        replies_append(&r, string_make(text.value + pos, end - pos), a);
        if (r.no_room) break;
        pos = end;
    }
    return r;
}

const char* gpudebug_temp_dir(Allocator* allocator) {
    char* buffer = (char*)allocator->alloc(allocator->user, 1024, 1, 0);
    u32 len = os_env_get("TMPDIR", buffer, 1024);
    // Falls back when the variable is empty or does not fit the buffer with its terminator.
    if (len == 0 || len >= 1024) return "/tmp";
    while (len > 1 && buffer[len - 1] == '/') len--;
    buffer[len] = 0;
    return buffer;
}

const char* gpudebug_unavailable_reason(void) {
    return "this backend has no replay profiler yet";
}
