// asset_loaders.cpp: the per-frame step of the asset system: the lane tasks with their read slots
// over files, HTTP and memory handed in, the per-lane file heaps, the header check and the
// type callbacks run on the lanes, dependency requests and their resolution, budgets and counters;
// also the checked reads callbacks use on loaded blobs and the table of asset types.
#include <string.h>

#include "engine/assets/animation_blob.h"
#include "engine/assets/asset_material_deps.h"
#include "engine/assets/asset_model_material.h"
#include "engine/assets/asset_ref_lists.h"
#include "engine/assets/asset_single_file.h"
#include "engine/assets/asset_terrain.h"
#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/compress.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

// ---- Checked reads ----

const void* asset_blob_array(const void* blob, u32 size, const BlobPtr* field, u32 type_size, const char* type_name,
                             u32* out_count, const char** error) {
    // The count comes back through out_count and a refusal through error, so a callback has to
    // look at error before it walks the returned array.
    return blob_array_checked(blob, size, field, type_size, type_name, out_count, error);
}

const char* asset_blob_string(const void* blob, u32 size, const StringBlob* field, u32* out_len, const char** error) {
    return blob_string_checked(blob, size, field, out_len, error);
}

// Gate for a blob before a callback reads it: returns 1 when the header, the alignment and the
// dependency list hold, otherwise logs the reason with the path and returns 0. The tests run from
// cheapest to deepest, and later ones rely on earlier ones: the header may only be copied once
// size covers it.
u32 asset_blob_check(const char* path, const void* bytes, u32 size) {
    const u64 magic = 0x0054455353415100ull;
    if (size < sizeof(BlobAssetHeader)) {
        QV_LOG_ERROR("assets", "invalid asset: %. buffer len (%)< sizeof(BlobAssetHeader) (%)", path, size,
                     (u32)sizeof(BlobAssetHeader));
        return 0;
    }
    // Copied out rather than read in place because the alignment of bytes is not tested until
    // further down.
    BlobAssetHeader h;
    memcpy(&h, bytes, sizeof h);
    if (h.magic != magic) {
        QV_LOG_ERROR("assets", "invalid asset: %. magic mismatch. got % expected %", path, h.magic, magic);
        return 0;
    }
    if (h.version != QV_BLOB_ASSET_VERSION) {
        QV_LOG_ERROR("assets", "invalid asset: %. version mismatch. got % expected %", path, h.version,
                     (u32)QV_BLOB_ASSET_VERSION);
        return 0;
    }
    // The recorded size has to match the buffer exactly, so a truncated blob and one with trailing
    // bytes are both refused. The offsets checked below are then measured against the size the
    // blob was written with.
    if (h.asset_size != size) {
        QV_LOG_ERROR("assets", "invalid asset: %. size mismatch. got % expected %", path, h.asset_size, size);
        return 0;
    }
    // Callbacks read the blob in place: it must be aligned as written and its dependency list
    // must lie inside it.
    const char* error = nullptr;
    // The low three bits of the address must be zero: a buffer at 0x1004 gives 4 and is refused,
    // one at 0x1008 gives 0 and passes. Once error is set the dependency list is not looked at, so
    // nothing is read through a misaligned pointer.
    if (((uintptr_t)bytes & 7) != 0) error = "the buffer is not 8-byte aligned";
    const BlobAssetHeader* header = (const BlobAssetHeader*)bytes;
    u32 count = 0;
    const StringBlob* items =
        error ? nullptr
              : (const StringBlob*)asset_blob_array(bytes, size, &header->dependencies, sizeof(StringBlob),
                                                    "StringBlob", &count, &error);
    // Walks the strings only to have their ranges checked; the returned pointers and lengths are
    // dropped. The first bad string stops the loop and its error is the one logged. An empty list
    // passes.
    for (u32 i = 0; items && !error && i < count; i++) {
        u32 len;
        asset_blob_string(bytes, size, &items[i], &len, &error);
    }
    if (error) {
        QV_LOG_ERROR("assets", "invalid asset: %. %", path, error);
        return 0;
    }
    return 1;
}

// ---- Types ----

void* asset_finalize_identity(AssetFinalizeCtx* ctx) {
    return ctx->data;
}

// Appends a row without looking for an existing one. Lookups scan from the front, so if a hash is
// registered twice the first row wins. Growing may move the table, so a row pointer from
// asset_type_find must not be kept across a registration.
void asset_type_register(AssetSystem* s, u64 type_hash, AssetFinalizeFn* finalize, AssetDependenciesFn* dependencies) {
    if (s->type_count + 1 > s->type_capacity)
        s->types = (AssetTypeDesc*)array_grow(s->types, &s->type_capacity, s->type_count + 1, sizeof(AssetTypeDesc), 0,
                                              &s->alloc, 1);
    s->types[s->type_count++] = {type_hash, finalize, dependencies, 0};
}

// Sets the flag on the first row with this hash. A hash that is not registered yet is ignored
// silently, so marking has to come after registration.
void asset_type_mark(AssetSystem* s, u64 type_hash) {
    for (u32 i = 0; i < s->type_count; i++)
        if (s->types[i].type_hash == type_hash) {
            s->types[i].marked = 1;
            return;
        }
}

// Linear scan; null for an unknown hash, which the lanes treat as a type without callbacks. Lanes
// call this without taking the system lock, so the table must not change while a step runs.
const AssetTypeDesc* asset_type_find(AssetSystem* s, u64 type_hash) {
    for (u32 i = 0; i < s->type_count; i++)
        if (s->types[i].type_hash == type_hash) return &s->types[i];
    return nullptr;
}

u32 asset_type_count(AssetSystem* s) {
    return s->type_count;
}
u32 asset_type_capacity(AssetSystem* s) {
    return s->type_capacity;
}

void asset_register_builtin_types(AssetSystem* s) {
    static const char* names[] = {"ModelBlobAsset",
                                  "MaterialBlobAsset",
                                  "TextureBlobAsset",
                                  "AnimationBlobAsset",
                                  "AssetCatalogBlob",
                                  "ClothAuthoringBlobAsset",
                                  "ExpressionSetBlobAsset",
                                  "IkRigBlobAsset",
                                  "RagdollBlobAsset",
                                  "LipSyncProfileBlobAsset",
                                  "UIFontBlobAsset",
                                  "UIFontPageBlobAsset",
                                  "UIFontFamilyBlobAsset",
                                  "AudioClipBlobAsset",
                                  "SplatSceneBlobAsset",
                                  "SceneBlobAsset",
                                  "EntityChunkBlobAsset",
                                  "PrefabBlobAsset",
                                  "MaterialShaderBlobAsset",
                                  "NnGraphBlobAsset",
                                  "ParticleMaterialShaderBlobAsset",
                                  "ParticleMaterialBlobAsset",
                                  "TerrainBlobAsset",
                                  "ReflectionProbeCaptureBlobAsset",
                                  "HdrEnvironmentBlobAsset",
                                  "VfxBlobAsset",
                                  "VideoClipBlobAsset"};
    // The types with callbacks of their own; every other row loads its blob as it stands.
    struct Callbacks {
        const char* name;
        AssetFinalizeFn* finalize;
        AssetDependenciesFn* deps;
    };
    // A row here takes effect only when its name is also in the names list, because the loop below
    // walks that list and matches by strcmp. A misspelt name raises no error: the type simply
    // keeps the identity finalize and no dependency callback.
    static const Callbacks callbacks[] = {
        {"ModelBlobAsset", model_finalize, model_deps},
        {"MaterialBlobAsset", material_finalize, material_deps},
        {"TextureBlobAsset", texture_finalize, texture_deps},
        {"AnimationBlobAsset", animation_blob_finalize, nullptr},
        {"UIFontFamilyBlobAsset", font_family_finalize, font_family_deps},
        {"AudioClipBlobAsset", audio_clip_finalize, audio_clip_deps},
        {"SplatSceneBlobAsset", splat_scene_finalize, splat_scene_deps},
        {"SceneBlobAsset", scene_finalize, scene_deps},
        {"EntityChunkBlobAsset", asset_finalize_identity, entity_chunk_deps},
        {"PrefabBlobAsset", asset_finalize_identity, entity_chunk_deps},
        {"TerrainBlobAsset", terrain_finalize, terrain_deps},
        {"ReflectionProbeCaptureBlobAsset", probe_capture_finalize, probe_capture_deps},
        {"HdrEnvironmentBlobAsset", hdr_environment_finalize, hdr_environment_deps},
        {"VfxBlobAsset", vfx_finalize, vfx_deps},
        {"ParticleMaterialBlobAsset", particle_material_finalize, particle_material_deps},
    };
    for (const char* name : names) {
        AssetDependenciesFn* deps = nullptr;
        AssetFinalizeFn* finalize = asset_finalize_identity;
        for (const Callbacks& c : callbacks)
            if (strcmp(name, c.name) == 0) {
                finalize = c.finalize;
                deps = c.deps;
            }
        asset_type_register(s, blob_type_hash(name), finalize, deps);
        if (strcmp(name, "AnimationBlobAsset") == 0 || strcmp(name, "UIFontPageBlobAsset") == 0)
            asset_type_mark(s, blob_type_hash(name));
        // The entity chunk row can be marked here because its name stands before the prefab in the
        // list and is already registered. Moving the prefab ahead of it would turn that mark into
        // a no-op.
        if (strcmp(name, "PrefabBlobAsset") == 0) {
            asset_type_mark(s, blob_type_hash("PrefabBlobAsset"));
            asset_type_mark(s, blob_type_hash("EntityChunkBlobAsset"));
        }
    }
}

// ---- Lane file heaps ----

static u64 lane_largest(AssetLane* lane) {
    os_mutex_lock(lane->locked.mutex);
    u64 n = tlsf_max_alloc(lane->heap);
    os_mutex_unlock(lane->locked.mutex);
    return n;
}

// 16-byte aligned, not zeroed; null with a message when the heap cannot give the size.
static void* lane_heap_alloc(AssetLane* lane, const char* path, u64 size) {
    // The size is compared with the largest block the heap can give before allocating, under one
    // hold of the mutex, so no other user of the heap can take the block in between. An empty
    // asset still gets one byte, which keeps null reserved for failure.
    os_mutex_lock(lane->locked.mutex);
    void* p = nullptr;
    bool fits = tlsf_max_alloc(lane->heap) >= size;
    if (fits) p = tlsf_alloc(lane->heap, size ? size : 1, 16, 0);
    os_mutex_unlock(lane->locked.mutex);
    if (!p)
        QV_LOG_ERROR("assets",
                     "asset %: % does not fit this lane's file heap (AssetSystemCreateDesc.lane_reserve_size, %)", path,
                     fmt_arg_size(size), fmt_arg_size(lane->heap->reserved));
    return p;
}

static void* read_alloc(void* user, u64 size, u64, u32) {
    // The alignment and zeroing arguments are ignored: lane_heap_alloc gives 16-byte aligned
    // memory that is not cleared. The path in lane->reading serves the error message alone and is
    // set only while a read is being started; at other times the message shows a question mark.
    AssetLane* lane = (AssetLane*)user;
    return lane_heap_alloc(lane, lane->reading ? lane->reading : "?", size);
}

static void* read_realloc(void* user, void* old, u64 size, u32 zero) {
    AssetLane* lane = (AssetLane*)user;
    return lane->alloc.realloc(lane->alloc.user, old, size, zero);
}

static void read_free(void* user, void* p) {
    AssetLane* lane = (AssetLane*)user;
    lane->alloc.free(lane->alloc.user, p);
}

void asset_lane_read_allocator(AssetLane* lane, Allocator* out) {
    *out = {};
    out->alloc = read_alloc;
    out->realloc = read_realloc;
    out->free = read_free;
    out->user = lane;
}

// ---- Slots ----

static void slot_remove(AssetSystem* s, AssetLane* lane, u32 i) {
    // Frees the slot's path and moves the last slot into the gap, so order is not kept: removing
    // index 0 from A, B, C leaves C, B. Callers looping forward step the index back to visit the
    // moved slot. The read, fetch or owned memory must already be dropped or handed to a result,
    // since only the path is released here.
    asset_sys_free(s, lane->slots[i].path);
    lane->slots[i] = lane->slots[--lane->slot_count];
}

static bool slot_running(AssetReadSlot* slot) {
    // Slots served from memory and slots whose start failed have neither handle and report false,
    // so they end on the lane's next pass.
    if (slot->http_request) return os_http_poll(slot->http_request) == OS_HTTP_RUNNING;
    if (slot->file_read) return os_read_poll(slot->file_read) == OS_READ_PENDING;
    return false;
}

// A slot whose entry went: whatever it read goes back where it came from.
static void slot_drop(AssetSystem* s, AssetLane* lane, AssetReadSlot* slot) {
    // A finished read is taken first so that its buffer can go back to the lane heap; a read that
    // is unfinished, failed or cannot be taken is released instead. The path stays for
    // slot_remove, which has to follow.
    if (slot->file_read) {
        OsFileData data = {};
        if (os_read_poll(slot->file_read) == OS_READ_DONE && os_read_take(slot->file_read, &data))
            lane->alloc.free(lane->alloc.user, data.data);
        else
            os_read_release(slot->file_read);
    }
    if (slot->http_request) os_http_release(slot->http_request);
    if (slot->memory_owned) asset_sys_free(s, slot->memory);
    slot->file_read = nullptr;
    slot->http_request = nullptr;
}

// `start_loading_asset`: a slot with memory needs no start; otherwise a file read or a fetch.
static void start_loading_asset(AssetSystem* s, AssetLane* lane, AssetReadSlot* slot) {
    if (slot->memory) return;
    // Without a remote root the disk is the sole source. With one, a local file is preferred
    // unless remote_only is set, and then the disk is not even asked.
    if (!s->remote_root || (!s->remote_only && os_file_exists(slot->path))) {
        // Names the asset for read_alloc while the read is started, so that a heap failure can be
        // logged with its path; cleared straight after so a later allocation is not blamed on this
        // asset.
        lane->reading = slot->path;
        slot->file_read = os_start_read_file_v2(slot->path, &lane->read_alloc);
        lane->reading = nullptr;
    } else {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        // The URL is the root followed directly by the path, with no separator added. It lives in
        // temporary memory that ends right after the request is made.
        String url = string_fmt(&scope.allocator, "%%", FMT_ARGS(s->remote_root, slot->path));
        slot->http_request = os_http_get(url.value);
        temp_alloc_scope_end(&scope);
        if (slot->http_request) slot->transferring = 1;
    }
    if (!slot->file_read && !slot->http_request) {
        QV_LOG_ERROR("assets", "failed to start loading asset: %", slot->path);
        // Marks the slot as ended with no data. finish_slot then gives it a failed result, so the
        // entry does not stay in the loading state unanswered.
        slot->finished = 1;
    }
}

// Room in the results for every slot the lane holds and `more`, so that each slot it ends has its
// result. The arena may be spent by the step's earlier results: false then, and the lane takes no
// more work until the commit has reset it.
static bool results_reserve(AssetLane* lane, u32 more) {
    // Slots in flight count as results to come. With 10 results, 5 slots and 1 more wanted, need
    // is 16, which keeps result_push from running out when those slots end later in the step.
    u32 need = lane->result_count + lane->slot_count + more;
    if (need <= lane->result_capacity) return true;
    Allocator bounded;
    arena_bounded_allocator(&bounded, lane->arena);
    // Doubles from 64, or jumps to need when doubling falls short: a capacity of 64 with a need of
    // 130 gives 130, not 128. If the larger size does not fit the arena, the exact need is tried
    // before giving up.
    u32 cap = lane->result_capacity ? lane->result_capacity * 2 : 64;
    if (cap < need) cap = need;
    AssetLaneResult* grown = (AssetLaneResult*)bounded.alloc(bounded.user, (u64)cap * sizeof(AssetLaneResult), 16, 0);
    if (!grown) {
        cap = need;
        grown = (AssetLaneResult*)bounded.alloc(bounded.user, (u64)cap * sizeof(AssetLaneResult), 16, 0);
    }
    if (!grown) return false;
    if (lane->result_count) memcpy(grown, lane->results, lane->result_count * sizeof(AssetLaneResult));
    // The old array stays in the arena until it is reset, but its contents go stale. A result
    // pointer must therefore not be held across a call to this function.
    lane->results = grown;
    lane->result_capacity = cap;
    return true;
}

static AssetLaneResult* result_push(AssetLane* lane) {
    // Never grows: room was secured by results_reserve when the slot was taken or carried over.
    // Growing here could fail with a slot already ended and no result to report it in.
    QV_ASSERT(lane->result_count < lane->result_capacity);
    AssetLaneResult* r = &lane->results[lane->result_count++];
    *r = {};
    return r;
}

static void deps_do_not_fit(AssetLane* lane, const char* path, u32 count) {
    QV_LOG_ERROR(
        "assets",
        "asset %: its dependency list (%) does not fit this lane's arena (AssetSystemCreateDesc.lane_reserve_size, %)",
        path, count, fmt_arg_size(arena_reserved(lane->arena)));
}

// The type's dependency list and a deferred request for each, into the result. The list grows with
// the blob's contents: what does not fit the lane arena fails this asset (0, logged), not the
// process.
static bool request_list(AssetSystem* s, AssetLane* lane, AssetReadSlot* slot, AssetLaneResult* r,
                         const AssetTypeDesc* row, u32 from_memory) {
    Allocator bounded;
    arena_bounded_allocator(&bounded, lane->arena);
    AssetDepList list = {};
    // The fourth argument is 1 when there is a remote root or the parent came from memory. The
    // list is built with the bounded allocator, so an exhausted arena shows up as null instead of
    // ending the process.
    row->dependencies(&list, r->data, r->size, s->remote_root || from_memory ? 1 : 0, &bounded);
    if (list.error) {
        QV_LOG_ERROR("assets", "invalid asset: %. %", slot->path, list.error);
        return false;
    }
    // Paths come from the blob's contents, so they are vetted before any request is built from
    // them. One refused path fails the whole asset. Null paths are passed over here and caught
    // when the requests are built.
    for (u32 i = 0; i < list.count; i++)
        if (list.items[i].path && !asset_path_is_safe(list.items[i].path)) {
            QV_LOG_ERROR("assets", "invalid asset: %. unsafe dependency path refused: %", slot->path,
                         list.items[i].path);
            return false;
        }
    // Success without has_deps: the caller then goes on to finalize at once, as for a type that
    // has no dependency callback.
    if (list.count == 0) return true;
    // Both arrays are zeroed, and the zero handles matter: a handle of 0 is how the later passes
    // recognise a dependency that has not been requested yet.
    AssetRequest* requests = (AssetRequest*)bounded.alloc(bounded.user, (u64)list.count * sizeof(AssetRequest), 16, 1);
    AssetHandle* handles = (AssetHandle*)bounded.alloc(bounded.user, (u64)list.count * sizeof(AssetHandle), 16, 1);
    bool built = requests && handles;
    for (u32 i = 0; built && i < list.count; i++)
        built = list.items[i].path &&
                asset_request_build(s, list.items[i].path, list.items[i].raw, 1, nullptr, &bounded, &requests[i]);
    if (!built) {
        deps_do_not_fit(lane, slot->path, list.count);
        return false;
    }
    // Fills the result only after the whole list has been built, so a refused asset leaves
    // has_deps at 0 and no request is made for it. The ok set here is provisional: resolve_deps
    // clears it if a path cannot be mapped.
    r->dep_requests = requests;
    r->dep_handles = handles;
    r->dep_count = list.count;
    r->has_deps = 1;
    r->blob = r->data;
    r->ok = 1;
    return true;
}

// The header check and the type's callbacks on data just read.
static void check_and_call(AssetSystem* s, AssetLane* lane, AssetReadSlot* slot, AssetLaneResult* r, u32 from_memory) {
    // Raw requests skip the header check and the callbacks: the bytes are the asset, and the type
    // hash stays 0.
    if (slot->raw) {
        r->blob = r->data;
        r->ok = 1;
        return;
    }
    // The early returns leave ok at 0 but keep data, size and heap in the result, so the buffer is
    // still on record for whoever consumes it.
    if (!asset_blob_check(slot->path, r->data, r->size)) return;
    // Materials, material shaders and shader variants are read by the renderer as they stand: the
    // renderer checks them whole before any callback or reader touches them.
    if (!asset_material_hooks_check(slot->path, r->data, r->size)) return;
    r->type_hash = ((const BlobAssetHeader*)r->data)->asset_type_hash;
    const AssetTypeDesc* row = asset_type_find(s, r->type_hash);
    // A refused asset gives its part of the arena back to the step's other results.
    TempScope scope = temp_scope_begin(lane->arena);
    if (row && row->dependencies) {
        if (!request_list(s, lane, slot, r, row, from_memory)) {
            temp_scope_end(scope);
            return;
        }
        // An asset with dependencies leaves without its finalize being called, since those
        // dependencies have not been requested at this point.
        if (r->has_deps) return;
    }
    // A finalize whose scratch outgrows what the arena has left gets null and refuses the asset.
    Allocator scratch;
    arena_bounded_allocator(&scratch, lane->arena);
    r->blob = r->data;
    if (row && row->finalize) {
        AssetFinalizeCtx ctx = {r->data, r->size, r->data, slot->path, slot->id, r->type_hash, nullptr, 0, s, &scratch};
        r->blob = row->finalize(&ctx);
    }
    // A null from finalize means the asset is refused. A type that is unknown or has no finalize
    // keeps its own data as the blob and succeeds.
    r->ok = r->blob != nullptr;
    if (!r->ok) temp_scope_end(scope);
}

// Ends a slot that is not cancelled: its result, with data when the read worked.
static void finish_slot(AssetSystem* s, AssetLane* lane, AssetReadSlot* slot) {
    // Pushed first, so even a slot that fails in the branches below reports back. The result
    // starts zeroed, and ok stays 0 unless check_and_call sets it.
    AssetLaneResult* r = result_push(lane);
    r->handle = slot->handle;
    u32 from_memory = 0;
    // The start failed and was logged then, so nothing is read and the result goes out as a
    // failure.
    if (slot->finished) {
    } else if (slot->memory && slot->memory_owned) {
        // Owned memory is adopted without a copy. Its heap field stays 0, which sets it apart from
        // lane heap buffers, whose field is the row plus one: row 0 is recorded as 1.
        r->data = slot->memory;
        r->size = slot->memory_size;
        from_memory = 1;
        slot->memory_owned = 0;  // the result owns it now
    } else if (slot->memory && !slot->memory_compressed) {
        // Memory that is only borrowed is copied, so the result does not depend on how long the
        // caller keeps its buffer. If the heap is full, data and size stay empty and the asset
        // fails.
        r->data = lane_heap_alloc(lane, slot->path, slot->memory_size);
        if (r->data) memcpy(r->data, slot->memory, slot->memory_size);
        r->size = r->data ? slot->memory_size : 0;
        r->heap = (u8)(lane->row + 1);
        from_memory = 1;
    } else if (slot->memory) {
        // The output is allocated before decoding, so the frame must state its content size; a
        // frame giving 0 is refused.
        u32 n = zstd_frame_size(slot->memory, slot->memory_size);
        r->heap = (u8)(lane->row + 1);
        from_memory = 1;
        if (n == 0) {
            QV_LOG_ERROR("assets", "asset %: zstd frame without a content size", slot->path);
        } else if (void* p = lane_heap_alloc(lane, slot->path, n)) {
            // The decoder's state is scratch: given back whether it worked or the arena had too
            // little left for it.
            TempScope decode = temp_scope_begin(lane->arena);
            Allocator scratch;
            arena_bounded_allocator(&scratch, lane->arena);
            i32 decoded = zstd_decompress_into(p, n, slot->memory, slot->memory_size, &scratch);
            temp_scope_end(decode);
            if (decoded) {
                r->data = p;
                r->size = n;
            } else {
                lane->alloc.free(lane->alloc.user, p);
                QV_LOG_ERROR("assets", "zstd decode failed for asset: %", slot->path);
            }
        }
    } else if (slot->http_request) {
        OsFileData body = {};
        i64 length = os_http_body_size(slot->http_request);
        // The body is taken with the plain arena allocator, so its size is tested beforehand, with
        // 64 bytes to spare: a body of 1000 bytes needs 1064 left in the arena. A negative length
        // also counts as not fitting.
        bool fits = length >= 0 && (u64)length + 64 <= arena_remaining(lane->arena);
        Allocator scratch;
        arena_allocator(&scratch, lane->arena);
        if (os_http_poll(slot->http_request) == OS_HTTP_DONE && os_http_status(slot->http_request) == 200 && fits &&
            os_http_take_body(slot->http_request, &body, &scratch)) {
            slot->http_request = nullptr;  // taking the body released it
            // Stores the body under the asset's own path, where a later load can find it with
            // os_file_exists instead of fetching again. With remote_only the disk is left alone.
            if (!s->remote_only) asset_write_file_atomic(slot->path, body.data, body.size);
            r->data = body.data;
            r->size = body.size;
            // The body lies in the lane arena, which is reset between steps, so it has to be
            // copied out to outlive this one. File and memory loads sit in longer-lived memory and
            // do not set this.
            r->copy_needed = 1;
        } else {
            os_http_release(slot->http_request);
            slot->http_request = nullptr;
            QV_LOG_WARN("assets", "http load failed for asset: % (this lane's file heap can still give % of %)",
                        slot->path, fmt_arg_size(lane_largest(lane)), fmt_arg_size(lane->heap->reserved));
        }
    } else if (slot->file_read) {
        OsFileData data = {};
        u32 state = os_read_poll(slot->file_read);
        // Only the two failing branches release the read. A successful take ends it and passes the
        // buffer, which came from the lane heap, to the result.
        if (state != OS_READ_DONE) {
            QV_LOG_WARN("assets", "file read error for asset: % (this lane's file heap can still give % of %)",
                        slot->path, fmt_arg_size(lane_largest(lane)), fmt_arg_size(lane->heap->reserved));
            os_read_release(slot->file_read);
        } else if (!os_read_take(slot->file_read, &data)) {
            QV_LOG_WARN("assets", "failed to get file data for asset: %", slot->path);
            os_read_release(slot->file_read);
        } else {
            r->data = data.data;
            r->size = data.size;
            r->heap = (u8)(lane->row + 1);
        }
        slot->file_read = nullptr;
    }
    if (r->data) check_and_call(s, lane, slot, r, from_memory);
    // Lanes add to this total concurrently and the byte budget is tested against it. Relaxed order
    // is enough because the number guards no other data.
    __atomic_add_fetch(&s->step_bytes, (u64)r->size, __ATOMIC_RELAXED);
}

// ---- Dependencies ----

// Under the lock: requests the dependencies of results [from, result_count); returns how many
// deferred ones found no entry and wait for resolution. *created when an entry was queued.
static u32 request_deps_locked(AssetSystem* s, AssetLane* lane, u32 from, u32* created) {
    // Must see a result only once, because it takes references: a second pass over the same result
    // would count them twice. The lane task keeps requested_upto for this.
    u32 unresolved = 0;
    for (u32 k = from; k < lane->result_count; k++) {
        AssetLaneResult* r = &lane->results[k];
        if (!r->has_deps) continue;
        // The parent may have been released while its blob was being read; its dependencies then
        // go in at priority 0.
        AssetEntry* parent = asset_entry_locked(s, r->handle);
        i32 priority = parent ? parent->priority : 0;
        for (u32 i = 0; i < r->dep_count; i++) {
            AssetRequest* req = &r->dep_requests[i];
            if (!req->deferred) {
                r->dep_handles[i] = asset_request_locked(s, req, priority, nullptr, created);
                continue;
            }
            // A deferred request holds a guessed path. If an entry already exists under it, the
            // disk and catalog lookup is avoided: the entry is raised to the parent's priority and
            // gains a reference here by hand. Otherwise the handle stays 0 for resolve_deps.
            AssetHandle h = asset_lookup_locked(s, req->path, req->id, req->raw);
            if (h) {
                asset_raise_priority_locked(s, h, priority);
                asset_entry_locked(s, h)->refs++;
                r->dep_handles[i] = h;
            } else {
                unresolved++;
            }
        }
    }
    return unresolved;
}

// Outside the lock: maps every guessed dependency with the catalog and the disk, then requests it.
static void resolve_deps(AssetSystem* s, AssetLane* lane, u32 from, u32 to) {
    Allocator bounded;
    arena_bounded_allocator(&bounded, lane->arena);
    for (u32 k = from; k < to; k++) {
        AssetLaneResult* r = &lane->results[k];
        // One scope per result, ended only on failure. Paths mapped for earlier results lie before
        // it and survive, and those of a successful result stay in the arena because its requests
        // point at them.
        TempScope refused = temp_scope_begin(lane->arena);
        for (u32 i = 0; r->has_deps && r->ok && i < r->dep_count; i++) {
            AssetRequest* req = &r->dep_requests[i];
            if (r->dep_handles[i] || !req->deferred) continue;
            AssetRequest again;
            // Builds the request again from the path as written, this time with the deferred flag
            // at 0, so the mapping happens now. It may touch the disk, which is why the lock is
            // not held.
            if (!asset_request_build(s, req->written, req->raw, 0, nullptr, &bounded, &again)) {
                // The commit fails the entry and gives back what was requested for it; the paths
                // mapped for it so far go with the scope.
                temp_scope_end(refused);
                os_mutex_lock(s->lock);
                AssetEntry* e = asset_entry_locked(s, r->handle);
                deps_do_not_fit(lane, e ? e->path : "?", r->dep_count);
                os_mutex_unlock(s->lock);
                r->ok = 0;
                break;
            }
            *req = again;
        }
    }
    // The second pass takes the lock once for the whole range. Results that failed above are
    // skipped, and handles already filled are left alone, so no dependency is requested twice.
    u32 created = 0;
    os_mutex_lock(s->lock);
    for (u32 k = from; k < to; k++) {
        AssetLaneResult* r = &lane->results[k];
        AssetEntry* parent = asset_entry_locked(s, r->handle);
        i32 priority = parent ? parent->priority : 0;
        for (u32 i = 0; r->has_deps && r->ok && i < r->dep_count; i++)
            if (!r->dep_handles[i])
                r->dep_handles[i] = asset_request_locked(s, &r->dep_requests[i], priority, nullptr, &created);
    }
    if (created) asset_wake_locked(s);
    os_mutex_unlock(s->lock);
}

// ---- The lane task ----

static f64 ms_since(u64 t0) {
    return os_ns_to_ms(os_ns_elapsed(os_now_ns(), t0));
}

// Runs one lane for one step. A pass drops released slots, ends finished ones, then under the lock
// requests dependencies and takes new work, and finally starts the new reads outside the lock. It
// repeats because ended assets can queue further ones. Fetches, and reads under a budget, may stay
// in their slots for the next step.
void asset_lane_task(void* data) {
    AssetTaskData* task = (AssetTaskData*)data;
    AssetSystem* s = task->system;
    AssetLane* lane = &s->lanes[task->row];
    u64 t0 = os_now_ns();
    os_mutex_lock(s->lock);
    // Copied once, so the whole task works to one budget even if it is changed meanwhile. Zero in
    // both fields means no limit.
    AssetBudget budget = s->budget;
    os_mutex_unlock(s->lock);
    bool bounded = budget.load_ms > 0 || budget.load_bytes != 0;
    u32 per_lane = s->reads_per_lane;
    u32 requested_upto = lane->result_count;
    u32 finished_assigned = 0;  // ended slots still counted as assigned
    // The time budget counts from the lane's first take: one shorter than the lane's way to that
    // take would keep every step from taking any work (the byte budget lets each step's first
    // reads in alike).
    bool first_take = true;
    // Reads carried over from the last step end into this step's results; the commit has reset
    // the arena, which holds a result for each of them.
    bool carried = results_reserve(lane, 0);
    QV_ASSERT(carried);
    (void)carried;

    for (;;) {
        // Slots whose entries were released: fetches end now, reads when they are done.
        u32 cancelled = 0, ended_transfers = 0;
        os_mutex_lock(s->lock);
        for (u32 i = 0; i < lane->slot_count; i++) {
            AssetReadSlot* slot = &lane->slots[i];
            // The handle no longer finds an entry, so nobody wants this asset any more.
            if (asset_entry_locked(s, slot->handle)) continue;
            // Handled under the lock because the shared counters change with it. A slot that is
            // not transferring is only flagged here, and the next loop drops it once its read has
            // stopped running.
            if (slot->transferring) {
                slot_drop(s, lane, slot);
                lane->transfers--;
                s->transferring--;
                s->cancelled++;
                slot_remove(s, lane, i--);
            } else {
                slot->cancelled = 1;
            }
        }
        os_mutex_unlock(s->lock);

        bool changed = false;
        for (u32 i = 0; i < lane->slot_count; i++) {
            AssetReadSlot* slot = &lane->slots[i];
            if (!slot->finished && !slot->memory && slot_running(slot)) continue;
            if (slot->cancelled) {
                slot_drop(s, lane, slot);
                cancelled++;
            } else {
                finish_slot(s, lane, slot);
            }
            // A fetch was moved from the assigned count to the transferring count when it started,
            // so it must be taken off the latter. Mixing the two would keep the totals from
            // returning to zero, and lanes wait for that.
            if (slot->transferring) {
                lane->transfers--;
                ended_transfers++;
            } else {
                finished_assigned++;
            }
            slot_remove(s, lane, i--);
            changed = true;
        }
        u32 urgent = 0;
        for (u32 i = 0; i < lane->slot_count; i++) urgent += lane->slots[i].urgent && !lane->slots[i].transferring;
        bool full = lane->slot_count >= per_lane;
        // Also true for a lane with no slots, since 0 equals 0. It means that nothing here needs
        // the step to stay open, because fetches may outlive it.
        bool all_transferring = lane->transfers == lane->slot_count;

        bool returns = false;
        u32 unresolved = 0;
        u32 first_new = lane->slot_count;
        u32 resolve_to = lane->result_count;
        u32 assigned_now = 0;
        // The lock is skipped only when nothing ended, the slots are full with at least one that
        // is not a fetch, and the lane is either unbounded or has urgent reads. There is then
        // nothing to take or report.
        bool locked_part = changed || !full || all_transferring || (bounded && urgent == 0);
        if (locked_part) {
            u32 created = 0;
            os_mutex_lock(s->lock);
            // Queues the dependencies in the same hold that lowers assigned. Otherwise another
            // lane could see an empty queue and nothing assigned in between, and end its step too
            // early.
            unresolved = request_deps_locked(s, lane, requested_upto, &created);
            s->cancelled += cancelled;
            s->assigned -= finished_assigned;
            s->transferring -= ended_transfers;
            finished_assigned = 0;
            bool spent = false;
            if (bounded) {
                // The byte test uses what has already been read, so a step can overshoot: with a
                // limit of 1000 and 999 read, the lane still takes more work, and stops only at
                // 1000.
                spent = (budget.load_ms > 0 && !first_take && ms_since(t0) >= budget.load_ms) ||
                        (budget.load_bytes && __atomic_load_n(&s->step_bytes, __ATOMIC_RELAXED) >= budget.load_bytes);
            }
            // A lane's share of the queue, rounded up and at least 1, so that the first lane here
            // does not take everything. With 10 queued and 4 lanes it is 13 / 4 = 3; a lane
            // holding 2 slots may then fill up to 5, or to per_lane if that is lower.
            u32 quota = (s->queue_count + s->lane_count - 1) / s->lane_count;
            if (quota == 0) quota = 1;
            u32 limit = lane->slot_count + quota < per_lane ? lane->slot_count + quota : per_lane;
            first_take = false;
            const AssetQueueItem* top = asset_queue_top_locked(s);
            bool no_room = false;  // the arena holds no result for another slot this step
            // Once the budget is spent only urgent entries are still taken. Testing the top alone
            // works because the queue hands out its highest priority first.
            while (lane->slot_count < limit && top && (!spent || top->priority >= ASSET_PRIORITY_URGENT)) {
                // Room is secured before the entry leaves the queue, so without it the entry
                // simply stays queued for another lane or step.
                if (!results_reserve(lane, 1)) {
                    no_room = true;
                    break;
                }
                // Copied out before the removal, since top points at an item of the queue.
                AssetHandle h = top->handle;
                asset_queue_remove_top_locked(s);
                AssetEntry* e = asset_entry_locked(s, h);
                e->state = ASSET_STATE_LOADING;
                s->queued--;
                AssetReadSlot* slot = &lane->slots[lane->slot_count++];
                *slot = {};
                slot->handle = h;
                // The slot keeps its own copy of the path, because the entry can be released while
                // the read is still running.
                slot->path = asset_sys_strdup(s, e->path);
                slot->id = e->id;
                slot->memory = e->memory;
                slot->memory_size = e->memory_size;
                slot->memory_owned = e->memory_owned;
                slot->memory_compressed = e->memory_compressed;
                slot->raw = e->raw;
                slot->urgent = e->priority >= ASSET_PRIORITY_URGENT;
                s->assigned++;
                assigned_now++;
                top = asset_queue_top_locked(s);
            }
            // Being out of result room counts as full, so a lane that can take no more does not
            // wait for the queue to empty.
            full = lane->slot_count >= per_lane || no_room;
            all_transferring = lane->transfers == lane->slot_count;
            u32 urgent_now = urgent;
            for (u32 i = first_new; i < lane->slot_count; i++) urgent_now += lane->slots[i].urgent;
            bool top_urgent = top && top->priority >= ASSET_PRIORITY_URGENT;
            if (!bounded) {
                // Without a budget a lane leaves once it holds nothing but fetches and has no
                // dependency left to resolve. If the queue is empty, it also needs assigned to be
                // 0 across the system, because another lane's read may still bring in
                // dependencies. If work is queued, it leaves only when full.
                returns = unresolved == 0 && all_transferring && (s->queue_count == 0 ? s->assigned == 0 : full);
                // Alone on its thread a step cannot wait for other rows: it returns instead.
                if (s->step_alone && unresolved == 0 && all_transferring) returns = true;
            } else {
                // With a budget the lane stays only for unresolved dependencies, urgent reads, an
                // urgent entry it can still get to, or more queued work right after something
                // ended with budget and slots left. Ordinary reads under way are carried into the
                // next step.
                returns = !(unresolved || urgent_now || (top_urgent && !(full && all_transferring)) ||
                            (!spent && changed && !full && s->queue_count));
            }
            // These are the two changes a sleeping lane waits for: new work in the queue, or the
            // last assigned read ending.
            if (created || s->assigned == 0) asset_wake_locked(s);
            if (!bounded && !returns && unresolved == 0 && all_transferring && !s->step_alone) {
                s->waiters++;
                // Reached only with nothing but fetches in the slots. After waking, the loop
                // starts over and tests everything again, so a wake that brings no work for this
                // lane does no harm.
                os_cond_wait(s->cond, s->lock, 0);
                s->waiters--;
            }
            os_mutex_unlock(s->lock);
            requested_upto = resolve_to;
        }
        // Starts from 0, not from the newest results, and skips dependencies that already have a
        // handle. It runs after the unlock because it reads the disk and takes the lock itself.
        if (unresolved) resolve_deps(s, lane, 0, resolve_to);

        u32 started_transfers = 0;
        // The new slots are the tail from first_new on, as removals happened before that index was
        // taken. They are started even when the lane is about to return, so that the next step
        // finds them under way.
        for (u32 i = first_new; i < lane->slot_count; i++) {
            start_loading_asset(s, lane, &lane->slots[i]);
            if (lane->slots[i].transferring) {
                lane->transfers++;
                started_transfers++;
            }
        }
        if (started_transfers) {
            os_mutex_lock(s->lock);
            // A started fetch no longer holds the step open, so it moves between the counts in one
            // hold. If that brings assigned to 0, lanes sleeping on that condition have to be
            // woken.
            s->assigned -= started_transfers;
            s->transferring += started_transfers;
            if (s->assigned == 0) asset_wake_locked(s);
            os_mutex_unlock(s->lock);
        }
        if (returns) return;
        // Nothing moved in this pass, so pause instead of spinning. The first pending read is
        // waited on with a limit, because another slot may finish sooner or an entry may be
        // released meanwhile.
        if (!locked_part || ((!bounded || urgent) && !changed && assigned_now == 0)) {
            OsReadRequest pending = nullptr;
            for (u32 i = 0; i < lane->slot_count && !pending; i++)
                if (lane->slots[i].file_read && os_read_poll(lane->slots[i].file_read) == OS_READ_PENDING)
                    pending = lane->slots[i].file_read;
            if (pending)
                os_read_wait(pending, 100);
            else
                os_sleep_us(100);
        }
    }
}

// ---- The step ----

void asset_system_tick(AssetSystem* s) {
    ThreadContext* ctx = tctx_current();
    // Without a thread context the rows run one after another on the calling thread, followed by
    // the commit. A row must not sleep here, since no other thread would be there to wake it;
    // step_alone prevents that.
    if (!ctx) {
        s->step_alone = 1;
        for (u32 row = 0; row < s->lane_count; row++) {
            s->task_data[row] = {s, row};
            asset_lane_task(&s->task_data[row]);
        }
        s->task_data[s->lane_count] = {s, s->lane_count};
        asset_commit_task(&s->task_data[s->lane_count]);
        asset_catalog_index(s);
        return;
    }
    if (ctx->lane == 0) {
        // With fewer threads than rows, for example 2 threads for 4 rows, sleeping rows could hold
        // the threads that the remaining rows need. The rows then return instead of waiting.
        s->step_alone = ctx->lanes < s->lane_count ? 1 : 0;
        // The array bounds the lane count at 256. The handles go to the commit task as its
        // prerequisites, so it starts only after the rows are done.
        MCRTaskHandle lanes[256];
        for (u32 row = 0; row < s->lane_count; row++) {
            s->task_data[row] = {s, row};
            lanes[row] = mcr_queue_add(&s->tasks, asset_lane_task, &s->task_data[row], nullptr, 0);
        }
        s->task_data[s->lane_count] = {s, s->lane_count};
        mcr_queue_add(&s->tasks, asset_commit_task, &s->task_data[s->lane_count], lanes, s->lane_count);
    }
    // Called on each thread of the group: lane 0 alone adds the tasks, and the others help to run
    // them.
    mcr_queue_process(&s->tasks);
    if (ctx->lane == 0) asset_catalog_index(s);
}

void asset_system_set_budget(AssetSystem* s, const AssetBudget* budget) {
    // A lane copies the budget when its task begins, so a change made during a step reaches only
    // rows that have not started yet.
    os_mutex_lock(s->lock);
    s->budget = *budget;
    os_mutex_unlock(s->lock);
}

AssetSystemStats asset_system_stats(AssetSystem* s) {
    AssetSystemStats out = {};
    os_mutex_lock(s->lock);
    // An entry is counted in one of these three at a time: queued, held by a slot, or being
    // fetched.
    out.pending = s->queued + s->assigned + s->transferring;
    out.cancelled = s->cancelled;
    out.last_commit_ms = s->last_commit_ms;
    out.last_completions = s->last_completions;
    out.over_budget_completions = s->over_budget_completions;
    os_mutex_unlock(s->lock);
    // The byte counters are atomics read outside the lock, so they may be slightly newer than the
    // figures above.
    out.total_bytes = __atomic_load_n(&s->total_bytes, __ATOMIC_RELAXED);
    out.live_bytes = __atomic_load_n(&s->live_bytes, __ATOMIC_RELAXED);
    return out;
}

bool asset_system_is_idle(AssetSystem* s) {
    os_mutex_lock(s->lock);
    // True exactly when pending in asset_system_stats would be 0. The three are read under one
    // hold, so an entry moving from one count to the next is not missed.
    bool idle = s->queued == 0 && s->assigned == 0 && s->transferring == 0;
    os_mutex_unlock(s->lock);
    return idle;
}

u64 asset_system_lane_bytes(AssetSystem* s) {
    u64 sum = 0;
    for (u32 i = 0; i < s->lane_count; i++) {
        AssetLane* lane = &s->lanes[i];
        // The heaps are locked one at a time, so with lanes running the sum is not a picture of a
        // single moment. It covers the file heaps only, not the lane arenas.
        os_mutex_lock(lane->locked.mutex);
        sum += lane->heap->used;
        os_mutex_unlock(lane->locked.mutex);
    }
    return sum;
}
