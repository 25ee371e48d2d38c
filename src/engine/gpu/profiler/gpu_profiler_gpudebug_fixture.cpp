// GPU debugger fixtures: recording a walk's exchange as fixture records, parsing a fixture file,
// the replay transport that answers the walk from it, the replay of a fixture into a processed
// profile, and the loading of a saved profile's typed text.
#include <string.h>

#include "engine/gpu/profiler/gpu_profiler.h"
#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

#define GPUDEBUG_FIXTURE_RECORDS 256u

// ---- Recording ----

void gpudebug_record_entry(StringBuilder* builder, String key, String value) {
    sb_fmt(builder, "% %\n%\n", FMT_ARGS(key.len, value.len, key));
    if (value.len) sb_append(builder, value.value, value.len);
    sb_append_char(builder, '\n');
}

static String cstr_view(const char* text) {
    return text ? string_make(text, cstr_len(text)) : string_make("", 0);
}

void gpudebug_record_dirs(GpuDebugWalk* walk) {
    if (!walk->recording || walk->dirs_recorded) return;
    walk->dirs_recorded = 1;
    String dirs = string_fmt(walk->allocator, "%\n%", FMT_ARGS(cstr_view(walk->output_dir), cstr_view(walk->keep_dir)));
    gpudebug_record_entry(walk->recording, string_make("@dirs", 5), dirs);
}

void gpudebug_record_range(GpuDebugWalk* walk, u32 first, u32 count) {
    if (!walk->recording) return;
    gpudebug_record_dirs(walk);
    for (u32 i = first; i < first + count; i++)
        gpudebug_record_entry(walk->recording, cstr_view(walk->commands[i]), walk->replies[i]);
}

void gpudebug_record_file(GpuDebugWalk* walk, const char* path, String contents) {
    if (!walk->recording || !path) return;
    String key = string_fmt(walk->allocator, "@file %", FMT_ARGS(path));
    gpudebug_record_entry(walk->recording, key, contents);
}

u32 gpudebug_recording_save(const StringBuilder* recording, const char* path) {
    if (!recording || !path) return 0;
    return gpu_profile_write_file(path, recording->data ? recording->data : "", recording->length);
}

// ---- Parsing ----

static void fixture_grow(GpuDebugFixture* f, Allocator* a) {
    u32 keys_capacity = f->capacity, values_capacity = f->capacity;
    f->keys = (char**)array_grow(f->keys, &keys_capacity, f->count + 1, sizeof(char*), 0, a, 0);
    f->values = (String*)array_grow(f->values, &values_capacity, f->count + 1, sizeof(String), 0, a, 0);
    f->capacity = keys_capacity;
}

u32 gpudebug_fixture_parse(GpuDebugFixture* f, String text, Allocator* a) {
    memset(f, 0, sizeof *f);
    f->capacity = GPUDEBUG_FIXTURE_RECORDS;
    f->keys = (char**)a->alloc(a->user, sizeof(char*) * f->capacity, 16, 0);
    f->values = (String*)a->alloc(a->user, sizeof(String) * f->capacity, 16, 0);
    const char* t = text.value;
    u64 size = text.value ? text.len : 0;
    u64 start = 0;
    while (start < size) {
        const char* lf = (const char*)memchr(t + start, '\n', size - start);
        const char* space = lf ? (const char*)memchr(t + start, ' ', (u64)(lf - (t + start))) : nullptr;
        u32 key_len = 0, value_len = 0;
        bool ok = space && gpudebug_parse_u32(string_make(t + start, (u32)(space - (t + start))), &key_len) &&
                  gpudebug_parse_u32(string_make(space + 1, (u32)(lf - space - 1)), &value_len);
        // Header, key, line feed, value, line feed: summed in 64 bits, so no length can wrap.
        u64 key_at = ok ? (u64)(lf - t) + 1 : 0;
        u64 value_at = key_at + key_len + 1;
        u64 end = value_at + value_len + 1;
        // The key and the value each end with the line feed their lengths put there.
        if (!ok || end > size || t[value_at - 1] != '\n' || t[end - 1] != '\n') {
            QV_LOG_ERROR("gpu", "gpu_profiler: fixture record at byte % is malformed", start);
            return 0;
        }
        // A record costs its key's copy and its place in the two arrays, which may double.
        u64 record_bytes = (u64)key_len + 1 + gpudebug_array_growth(f->count, sizeof(char*) + sizeof(String));
        if (!gpudebug_room(a, record_bytes)) {
            f->no_room = 1;
            return 0;
        }
        if (f->count == f->capacity) fixture_grow(f, a);
        f->keys[f->count] = string_to_cstr(string_make(t + key_at, key_len), a);
        f->values[f->count] = string_make(t + value_at, value_len);
        f->count++;
        start = end;
    }
    // A batch's output is at most every value with its line feed: a builder of that size never
    // grows, so no batch leaves copies of its output behind.
    u64 reply_capacity = size + f->count + 1;
    if (!gpudebug_room(a, reply_capacity)) {
        f->no_room = 1;
        return 0;
    }
    f->reply = sb_create(reply_capacity, a);
    return 1;
}

String gpudebug_fixture_find(const GpuDebugFixture* f, const char* name, const char* data) {
    u32 name_len = cstr_len(name);
    for (u32 i = 0; i < f->count; i++) {
        const char* key = f->keys[i];
        if (key[0] != '@' || strncmp(key + 1, name, name_len) != 0) continue;
        const char* rest = key + 1 + name_len;
        if (data ? rest[0] == ' ' && strcmp(rest + 1, data) == 0 : rest[0] == 0) return f->values[i];
    }
    return String{nullptr, 0};
}

// ---- The replay transport ----

u32 gpudebug_fixture_send(GpuDebugFixture* f, const char* const* commands, u32 count) {
    sb_clear(&f->reply);
    for (u32 i = 0; i < count; i++) {
        while (f->cursor < f->count && f->keys[f->cursor][0] == '@') f->cursor++;
        if (f->cursor >= f->count || strcmp(f->keys[f->cursor], commands[i]) != 0) {
            QV_LOG_ERROR("gpu", "gpu_profiler: the walk sent '%' where the recording has '%'", commands[i],
                         f->cursor < f->count ? f->keys[f->cursor] : "nothing");
            return 0;
        }
        sb_append_string(&f->reply, f->values[f->cursor]);
        sb_append_char(&f->reply, '\n');
        f->cursor++;
    }
    f->reply_ready = 1;
    return 1;
}

u32 gpudebug_fixture_receive(GpuDebugFixture* f, String* out) {
    if (!f->reply_ready) return 2;
    f->reply_ready = 0;
    *out = string_make(f->reply.data, (u32)f->reply.length);
    return 1;
}

// Only the fixture's own records answer: the path is a key, never a file to open.
void gpudebug_fixture_fetch(String* out, GpuDebugFixture* f, const char* path, Allocator* allocator) {
    *out = String{nullptr, 0};
    String value = gpudebug_fixture_find(f, "file", path ? path : "");
    if (!value.value) return;
    if (gpudebug_room(allocator, (u64)value.len + 1))
        *out = string_dup(value.value, value.len, allocator);
    else
        f->no_room = 1;
}

u32 gpudebug_fixture_keep(GpuDebugFixture*, const char*, const char*) {
    return 1;
}

static u32 replay_send(u64 user, const char* const* commands, u32 count) {
    return gpudebug_fixture_send((GpuDebugFixture*)(uintptr_t)user, commands, count);
}

static u32 replay_receive(u64 user, String* out) {
    return gpudebug_fixture_receive((GpuDebugFixture*)(uintptr_t)user, out);
}

static void replay_fetch(String* out, u64 user, const char* path, Allocator* allocator) {
    gpudebug_fixture_fetch(out, (GpuDebugFixture*)(uintptr_t)user, path, allocator);
}

static u32 replay_keep(u64 user, const char* source, const char* destination) {
    return gpudebug_fixture_keep((GpuDebugFixture*)(uintptr_t)user, source, destination);
}

GpuDebugTransport gpudebug_fixture_transport(GpuDebugFixture* fixture) {
    return GpuDebugTransport{replay_send, replay_receive, replay_fetch, replay_keep, (u64)(uintptr_t)fixture};
}

// ---- Replay ----

// The folders of the "@dirs" record, each kept when not empty.
static void replay_dirs(GpuDebugWalk* walk, const GpuDebugFixture* f) {
    String dirs = gpudebug_fixture_find(f, "dirs", nullptr);
    if (!dirs.len) return;
    const char* lf = (const char*)memchr(dirs.value, '\n', dirs.len);
    u32 out_len = lf ? (u32)(lf - dirs.value) : dirs.len;
    if (out_len) walk->output_dir = string_to_cstr(string_make(dirs.value, out_len), walk->allocator);
    if (lf && dirs.len > out_len + 1)
        walk->keep_dir = string_to_cstr(string_make(lf + 1, dirs.len - out_len - 1), walk->allocator);
}

// A fixture whose replies would take more than the replay's arena: refused rather than read on.
static void replay_refuse(const char* path) {
    QV_LOG_ERROR("gpu", "gpu_profiler: fixture % is refused: replaying it needs more than % bytes", path,
                 (u64)QV_GPUDEBUG_REPLAY_ARENA);
}

u32 gpudebug_replay_fixture(const char* path, u32 batch_limit, GpuProfileProcessedBlob** out_blob, u32* out_size,
                            Allocator* allocator) {
    if (!path) return 0;
    // The fixture is read whole into the replay's arena: a file that cannot fit beside what the
    // replay builds from it is refused before anything is read.
    u64 size = os_file_size(path);
    if (size > QV_GPUDEBUG_FIXTURE_MAX) {
        QV_LOG_ERROR("gpu", "gpu_profiler: fixture % has % bytes; a replay reads at most %", path, size,
                     (u64)QV_GPUDEBUG_FIXTURE_MAX);
        return 0;
    }
    Arena* arena = ARENA_CREATE(QV_GPUDEBUG_REPLAY_ARENA, QV_GPUDEBUG_REPLAY_COMMIT);
    arena_set_name(arena, "gpudebug replay");
    Allocator a;
    arena_allocator(&a, arena);
    OsFileData file = os_read_file(path, &a);
    if (!file.ok || file.size > QV_GPUDEBUG_FIXTURE_MAX) {
        QV_LOG_ERROR("gpu", "gpu_profiler: cannot read fixture %", path);
        arena_destroy(arena);
        return 0;
    }
    GpuDebugFixture* fixture = arena_push_type(arena, GpuDebugFixture);
    if (!gpudebug_fixture_parse(fixture, string_make((const char*)file.data, file.size), &a)) {
        if (fixture->no_room) replay_refuse(path);
        arena_destroy(arena);
        return 0;
    }
    GpuProfile* profile = arena_push_type(arena, GpuProfile);
    gpu_profile_init(profile, &a);
    profile->backend = 1;  // recordings come from the tool on its "metal" backend
    profile->frame_count = 1;
    GpuDebugWalk* walk = arena_push_type(arena, GpuDebugWalk);
    GpuDebugTransport transport = gpudebug_fixture_transport(fixture);
    gpudebug_walk_init(walk, profile, &transport, &a);
    walk->batch_limit = batch_limit ? batch_limit : QV_GPUDEBUG_BATCH_LIMIT;
    replay_dirs(walk, fixture);
    u32 step;
    while ((step = gpudebug_walk_step(walk)) == GPUDEBUG_STEP_AGAIN && !fixture->no_room) {
    }
    u32 built = 0;
    if (walk->no_room || fixture->no_room) {
        replay_refuse(path);
    } else if (step == GPUDEBUG_STEP_DONE) {
        gpu_profile_build_blob(profile, out_blob, out_size, allocator);
        built = 1;
    }
    arena_destroy(arena);
    return built;
}

// ---- Saved profiles ----

u32 gpu_profile_load_qvt(const char* path, GpuProfileProcessedBlob** out_blob, u32* out_size, Allocator* allocator) {
    if (!path || !out_blob || !out_size) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    void* blob = nullptr;
    u32 size = 0;
    // The text is read into the thread's temporary arena: a file it cannot hold is refused.
    if (os_file_size(path) >= arena_remaining(scope.arena)) {
        QV_LOG_ERROR("gpu", "gpu_profiler: % is too large to load (% bytes)", path, os_file_size(path));
    } else {
        OsFileData file = os_read_file(path, &scope.allocator);
        if (file.ok)
            blob = qvtext_cook_blob(string_make((const char*)file.data, file.size), gpu_profile_processed_type(), &size,
                                    allocator);
        else
            QV_LOG_ERROR("gpu", "gpu_profiler: cannot read %", path);
    }
    temp_alloc_scope_end(&scope);
    // The cooked blob is read like any other: checked whole before it is handed out.
    GpuProfileView view;
    if (!blob || !gpu_profile_processed_check(blob, size, &view)) return 0;
    *out_blob = (GpuProfileProcessedBlob*)blob;
    *out_size = size;
    return 1;
}
