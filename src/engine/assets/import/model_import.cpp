// model_import.cpp: the run-time model import job: start and refusals, the state machine stepped on
// the frame lanes, ranged reads of the dropped files, progress, cancel and clean-up, queries.
#include "engine/assets/import/model_import.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_time.h"

// One hook for the whole process, null until model_import_set_texture_ready stores one; a later
// call replaces it, and passing null clears it.
static ModelImportTextureReadyFn* g_texture_ready;

void model_import_set_texture_ready(ModelImportTextureReadyFn* fn) {
    g_texture_ready = fn;
}

ModelImportTextureReadyFn* model_import_texture_ready(void) {
    return g_texture_ready;
}

// Matches the end of the name, ignoring case. ".fbx" counts as a model here so that
// model_import_start can answer a lone FBX with its own message rather than "no .glb, .gltf or
// .vrm".
bool model_import_is_model_file(const char* name) {
    if (!name) return false;
    static const char* const exts[] = {".glb", ".vrm", ".gltf", ".fbx"};
    for (const char* ext : exts)
        if (cstr_ends_with_nocase(name, ext)) return true;
    return false;
}

// Sets only next_state, so during a step the other lanes keep seeing the old state until lane 0
// commits it between the two barriers. The message is formatted into the job's arena and lasts
// until model_import_destroy.
void model_import_fail(ModelImportJob* job, const char* pattern, const FmtArgs* args) {
    String message = string_fmt(&job->alloc, pattern, args);
    job->error = message.value;
    job->next_state = MODEL_IMPORT_FAILED;
    QV_LOG_ERROR("assets", "model import: %", message);
}

static char* job_strdup(ModelImportJob* job, const char* text) {
    return (char*)string_fmt(&job->alloc, "%", FMT_ARGS(text ? text : "")).value;
}

// Refuses a set at start: the job is failed at once.
static ModelImportJob* start_refused(ModelImportJob* job) {
    // No step will run to copy next_state into state, so both are set here. The caller gets a real
    // job whose error can be read and which still has to be destroyed.
    job->state = job->next_state = MODEL_IMPORT_FAILED;
    return job;
}

// Null comes back only for a wrong thread or a missing desc or asset system; a set of files that
// is turned down gives a failed job instead. The job record, names and file table live in one
// arena, the file bytes in a second one that model_import_drop_work can destroy earlier.
ModelImportJob* model_import_start(const ModelImportDesc* desc) {
    if (!is_main_thread() || !desc || !desc->assets) return nullptr;
    Arena* arena = ARENA_CREATE(QV_MODEL_IMPORT_ARENA_RESERVE, QV_KB(64));
    arena_set_name(arena, "model import");
    ModelImportJob* job = arena_push_type(arena, ModelImportJob);
    job->arena = arena;
    arena_allocator(&job->alloc, arena);
    job->work_arena = ARENA_CREATE(QV_MODEL_IMPORT_WORK_RESERVE, QV_MB(1));
    arena_set_name(job->work_arena, "model import work");
    arena_allocator(&job->work_alloc, job->work_arena);
    job->assets = desc->assets;
    job->renderer = desc->renderer;
    job->max_texture_size = desc->max_texture_size ? desc->max_texture_size : QV_MODEL_IMPORT_TEXTURE_SIZE_DEFAULT;
    job->batch = desc->batch;
    job->registered_capacity = 32;
    job->registered = arena_push_array(arena, const char*, job->registered_capacity);

    job->files = arena_push_array(arena, ModelImportFile, desc->file_count + 1);
    u32 model_files = 0;
    for (u32 i = 0; i < desc->file_count; i++) {
        const OsUserFile* f = &desc->files[i];
        // A file the platform could not use, or a folder, is not part of the set.
        if (f->reserved || f->folder) continue;
        // Indexing by file_count rather than i closes the gaps left by skipped entries, so
        // model_file and read_file both refer to this compacted table.
        ModelImportFile* copy = &job->files[job->file_count];
        copy->name = job_strdup(job, f->name);
        copy->path = job_strdup(job, f->path);
        copy->size = f->size;
        job->total_bytes += f->size;
        if (model_import_is_model_file(copy->name)) {
            model_files++;
            job->model_file = job->file_count;
        }
        job->file_count++;
    }
    if (!model_files) {
        model_import_fail(job, "no .glb, .gltf or .vrm among the files", FMT_ARGS());
        return start_refused(job);
    }
    if (model_files > 1) {
        model_import_fail(job, "more than one model file; import one at a time", FMT_ARGS());
        return start_refused(job);
    }
    // Only a lone FBX gets this far: an FBX beside a .glb counts as two model files and is refused
    // above.
    if (cstr_ends_with_nocase(job->files[job->model_file].name, ".fbx")) {
        model_import_fail(job, "FBX imports at cook time (qvbuild cook); runtime import reads .glb, .gltf and .vrm",
                          FMT_ARGS());
        return start_refused(job);
    }
    // Every buffer comes from the work arena: the whole set must fit it before any read starts (a
    // push past the reservation would stop the process).
    u64 need = 0;
    for (u32 i = 0; i < job->file_count; i++) {
        if (job->files[i].size > 0xFFFFFFFFull) {
            model_import_fail(job, "% is larger than 4 GB", FMT_ARGS(job->files[i].name));
            return start_refused(job);
        }
        // Rounds up to a multiple of 16 that is always greater than the size: 0 gives 16, 15 gives
        // 16, 16 gives 32. This covers the 16-byte alignment and the single byte an empty file
        // gets below.
        need += (job->files[i].size + 16) & ~15ull;
    }
    u64 room = arena_remaining(job->work_arena);
    if (need > room) {
        model_import_fail(job, "the files total % bytes, more than the % bytes an import can hold",
                          FMT_ARGS(job->total_bytes, room));
        return start_refused(job);
    }
    job->file_data = arena_push_array(arena, u8*, job->file_count + 1);
    for (u32 i = 0; i < job->file_count; i++) {
        u64 size = job->files[i].size ? job->files[i].size : 1;
        job->file_data[i] = (u8*)arena_push(job->work_arena, size, 16, 0);
    }
    job->import_id = asset_next_import_id(job->assets);
    // With import id 7 the folders are "_import/7/t/" and "_import/7/m/", so equal texture or
    // material names under different ids still have different paths.
    job->texture_folder = string_fmt(&job->alloc, "_import/%/t/", FMT_ARGS(job->import_id)).value;
    job->material_folder = string_fmt(&job->alloc, "_import/%/m/", FMT_ARGS(job->import_id)).value;
    job->state = job->next_state = MODEL_IMPORT_READING;
    return job;
}

// ---- Reading ----

static void read_release(ModelImportJob* job, u32 slot) {
    // Accepts an empty slot, which lets model_import_release run over all of them. The null handle
    // is what marks a slot as free for step_reading.
    if (job->reads[slot]) os_read_release(job->reads[slot]);
    job->reads[slot] = nullptr;
    job->read_sizes[slot] = 0;
}

// The next range to request, passing over files whose bytes are all requested and empty files.
static bool read_next_range(ModelImportJob* job, u32* file, u64* offset, u32* length) {
    // Moves the cursor past finished files only, never by the range it returns. Asking again
    // therefore gives the same range until the caller advances read_offset, and an empty file is
    // passed at once because 0 >= 0.
    while (job->read_file < job->file_count && job->read_offset >= job->files[job->read_file].size) {
        job->read_file++;
        job->read_offset = 0;
    }
    if (job->read_file >= job->file_count) return false;
    u64 remaining = job->files[job->read_file].size - job->read_offset;
    *file = job->read_file;
    *offset = job->read_offset;
    *length = remaining < QV_MODEL_IMPORT_READ_CHUNK ? (u32)remaining : QV_MODEL_IMPORT_READ_CHUNK;
    return true;
}

// Each step first fills the free slots, then polls them all; a slot that completes is refilled on
// the next step. Parsing starts once nothing is pending and no range is left.
static void step_reading(ModelImportJob* job) {
    for (u32 slot = 0; slot < QV_MODEL_IMPORT_READS; slot++) {
        if (job->reads[slot]) continue;
        u32 file = 0, length = 0;
        u64 offset = 0;
        if (!read_next_range(job, &file, &offset, &length)) break;
        const ModelImportFile* f = &job->files[file];
        OsUserFile entry = {f->name, f->path, f->size, 0, 0};
        // The bytes land directly at their offset in the file's buffer, so ranges may complete in
        // any order and need no joining afterwards.
        OsReadRequest r = os_start_read_range_entry(&entry, offset, length, job->file_data[file] + offset);
        if (!r) break;  // tried again next step
        job->reads[slot] = r;
        job->read_sizes[slot] = length;
        // Advanced only after the request was accepted; moving it before the check would leave a
        // hole in the file when a start is refused.
        job->read_offset += length;
        job->last_progress_ns = os_now_ns();
    }
    bool busy = false;
    for (u32 slot = 0; slot < QV_MODEL_IMPORT_READS; slot++) {
        if (!job->reads[slot]) continue;
        u32 status = os_read_poll(job->reads[slot]);
        if (status == OS_READ_PENDING) {
            busy = true;
            continue;
        }
        // A read that ended in any way but OS_READ_DONE takes OS_READ_UNKNOWN as its count, so the
        // one comparison with the requested length handles failed and short reads alike.
        u32 got = status == OS_READ_DONE ? os_read_bytes(job->reads[slot]) : OS_READ_UNKNOWN;
        bool whole = got == job->read_sizes[slot];
        read_release(job, slot);
        if (!whole) {
            model_import_fail(job, "a file could not be read", FMT_ARGS());
            return;
        }
        job->read_bytes += got;
        job->last_progress_ns = os_now_ns();
    }
    u64 now = os_now_ns();
    // When no request could start yet there is no stamp; the stall clock then begins now instead
    // of at time zero.
    if (!job->last_progress_ns) job->last_progress_ns = now;
    // Whole seconds are compared with a strict greater-than, so a limit of 10 would trip at 11
    // full seconds. Starting or completing a range resets the clock; a pending range does not.
    if (os_ns_elapsed(now, job->last_progress_ns) / 1000000000ull > QV_MODEL_IMPORT_STALL_SECONDS) {
        model_import_fail(job, "the files stopped being readable", FMT_ARGS());
        return;
    }
    u32 file = 0, length = 0;
    u64 offset = 0;
    // The range itself is discarded; the call only asks whether one remains. That matters when a
    // start was refused with nothing in flight: busy is false, yet the file is incomplete.
    if (busy || read_next_range(job, &file, &offset, &length)) return;
    os_user_files_done(job->batch);
    job->batch = 0;
    job->next_state = MODEL_IMPORT_PARSING;
}

// ---- Stepping ----

// One lane needs no barrier (and a test's thread may have none).
static void job_lane_sync(ThreadContext* ctx) {
    if (ctx && ctx->lanes > 1) lane_sync(ctx, __FILE__, __LINE__);
}

// The search stops at the images attempted so far, since later ones are not done either and would
// be blamed wrongly.
static u32 first_texture_not_done(const ModelImportJob* job, u32 below) {
    for (u32 i = 0; i < below && i < job->texture_count; i++)
        if (!job->textures[i].done) return i;
    return 0;
}

// Every lane must call this for the same job in the same frame, or the barriers do not match up.
// Lanes share state and progress read-only while working, and lane 0 prepares next_state and
// next_progress. Returns 0 to go on, 1 when done, 2 when failed.
i32 model_import_step(ModelImportJob* job) {
    if (!job) return 2;
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0, lanes = ctx && ctx->lanes ? ctx->lanes : 1;
    // Starting from the current value means a state that does not touch next_progress, such as
    // reading, leaves progress as it was.
    if (lane == 0) job->next_progress = job->progress;
    u32 state = job->state;
    if (state == MODEL_IMPORT_DECODING) {
        // With progress 8 and four lanes, the lanes take images 8 to 11. If there are only 10
        // images, the last two lanes skip, next_progress becomes 12 and the job moves on to
        // building.
        u32 index = job->progress + lane;
        if (index < job->texture_count && !model_import_decode_texture(job, index))
            __atomic_store_n(&job->decode_failed, 1u, __ATOMIC_RELEASE);
        if (lane == 0) {
            job->next_progress = job->progress + lanes;
            if (job->next_progress >= job->texture_count) job->next_state = MODEL_IMPORT_BUILDING;
        }
    } else if (lane == 0) {
        switch (state) {
            case MODEL_IMPORT_READING:
                step_reading(job);
                break;
            case MODEL_IMPORT_PARSING:
                model_import_parse(job);
                break;
            case MODEL_IMPORT_LOADING_SHADERS:
                model_import_wait_shaders(job);
                break;
            case MODEL_IMPORT_BUILDING:
                model_import_build(job);
                break;
            case MODEL_IMPORT_REGISTERING:
                model_import_register(job);
                break;
            case MODEL_IMPORT_LOADING_MODEL:
                model_import_wait_model(job);
                break;
            case MODEL_IMPORT_UPLOADING:
                model_import_upload_one(job);
                break;
            // Done and failed jobs land here, so stepping them again changes nothing and returns
            // the same result.
            default:
                break;
        }
    }
    // All lanes must finish decoding before lane 0 reads decode_failed and changes the progress
    // they index from.
    job_lane_sync(ctx);
    if (lane == 0) {
        if (__atomic_load_n(&job->decode_failed, __ATOMIC_ACQUIRE) && job->next_state != MODEL_IMPORT_FAILED)
            model_import_fail(job, "image % failed to decode",
                              FMT_ARGS(first_texture_not_done(job, job->next_progress)));
        job->progress = job->next_progress;
        job->state = job->next_state;
    }
    // Holds the lanes until the new state is committed, so all of them return the same value.
    job_lane_sync(ctx);
    return job->state == MODEL_IMPORT_DONE ? 1 : job->state == MODEL_IMPORT_FAILED ? 2 : 0;
}

// ---- Clean-up ----

void model_import_drop_work(ModelImportJob* job) {
    // Pixels come from the asset heap, not this arena, so any still held must be freed before the
    // texture array goes, as model_import_release does. The pointers are cleared because they
    // would dangle; a second call finds no arena and destroys nothing.
    if (job->work_arena) arena_destroy(job->work_arena);
    job->work_arena = nullptr;
    job->document = nullptr;
    job->textures = nullptr;
    job->texture_count = 0;
    job->built_textures = nullptr;
    job->materials = {};
    job->model_blob = nullptr;
}

void model_import_release(ModelImportJob* job) {
    // Reads go first because their destination buffers lie in the work arena, which is destroyed
    // at the end.
    for (u32 slot = 0; slot < QV_MODEL_IMPORT_READS; slot++) read_release(job, slot);
    os_user_files_done(job->batch);
    job->batch = 0;
    for (u32 i = 0; job->textures && i < job->texture_count; i++) {
        if (job->textures[i].pixels) asset_heap_free(job->assets, job->textures[i].pixels);
        job->textures[i].pixels = nullptr;
    }
    for (u32 i = 0; i < job->registered_count; i++) asset_unregister_memory(job->assets, job->registered[i]);
    job->registered_count = 0;
    if (job->model) asset_release(job->assets, job->model);
    job->model = 0;
    for (u32 i = 0; i < job->shader_count; i++)
        if (job->shaders[i]) asset_release(job->assets, job->shaders[i]);
    // Zeroing the count, not each handle, is what stops a destroy after a cancel from releasing
    // the shaders twice.
    job->shader_count = 0;
    model_import_drop_work(job);
}

void model_import_cancel(ModelImportJob* job) {
    if (!job || !is_main_thread()) return;
    model_import_release(job);
    // A job that already failed keeps its own message. Cancelling a finished job also releases its
    // model and turns it into a failed one.
    if (job->state != MODEL_IMPORT_FAILED && !job->error) job->error = "cancelled";
    job->state = job->next_state = MODEL_IMPORT_FAILED;
}

void model_import_destroy(ModelImportJob* job) {
    if (!job || !is_main_thread()) return;
    model_import_release(job);
    // The job itself lies in this arena, so the pointer, its error text and its file names are all
    // invalid afterwards.
    arena_destroy(job->arena);
}

// ---- Queries ----

u32 model_import_state(const ModelImportJob* job) {
    return job ? job->state : (u32)MODEL_IMPORT_FAILED;
}

const char* model_import_state_name(const ModelImportJob* job) {
    if (!job) return "idle";
    // Indexed by the state's value, so the order must follow the enum; a value past the end reads
    // "failed".
    static const char* const names[] = {"reading",           "parsing",   "loading shaders",
                                        "decoding textures", "building",  "loading",
                                        "loading",           "uploading", "done"};
    return job->state < QV_ARRAY_COUNT(names) ? names[job->state] : "failed";
}

// Reading fills 0 to 0.3, decoding 0.3 to 0.7 and uploading 0.85 to 1. With 5 of 20 images decoded
// the result is 0.3 + 0.4 * 0.25 = 0.4. A failed job also reports 1, so completion has to be
// judged by the state.
f32 model_import_progress(const ModelImportJob* job) {
    if (!job) return 0.0f;
    switch (job->state) {
        case MODEL_IMPORT_READING:
            return job->total_bytes ? 0.3f * (f32)((f64)job->read_bytes / (f64)job->total_bytes) : 0.0f;
        case MODEL_IMPORT_PARSING:
        case MODEL_IMPORT_LOADING_SHADERS:
            return 0.3f;
        case MODEL_IMPORT_DECODING:
            return job->texture_count ? 0.3f + 0.4f * (f32)job->progress / (f32)job->texture_count : 0.7f;
        case MODEL_IMPORT_BUILDING:
        case MODEL_IMPORT_REGISTERING:
            return 0.7f;
        case MODEL_IMPORT_LOADING_MODEL:
            return 0.8f;
        case MODEL_IMPORT_UPLOADING:
            return job->upload_count ? 0.85f + 0.15f * (f32)job->progress / (f32)job->upload_count : 1.0f;
        default:
            return 1.0f;
    }
}

const char* model_import_error(const ModelImportJob* job) {
    return job && job->state == MODEL_IMPORT_FAILED ? job->error : nullptr;
}

// The job keeps its hold on this handle and releases it on cancel or destroy.
AssetHandle model_import_model(const ModelImportJob* job) {
    return job && job->state == MODEL_IMPORT_DONE ? job->model : 0;
}

const char* model_import_file_name(const ModelImportJob* job) {
    return job && job->file_count ? job->files[job->model_file].name : "";
}

// Hands out the job's own array, not a copy, whatever state the job is in.
ModelImportNodeList model_import_nodes(const ModelImportJob* job) {
    return job ? ModelImportNodeList{job->node_count, job->nodes} : ModelImportNodeList{0, nullptr};
}

ModelImportSubmeshList model_import_submeshes(const ModelImportJob* job) {
    return job ? ModelImportSubmeshList{job->submesh_count, job->submeshes} : ModelImportSubmeshList{0, nullptr};
}
