// asset_loaders.cpp: the per-step work of the asset system (read slots over files and HTTP, the
// header check, dependency requests, finalize, and the commit that completes waiting entries),
// the checked reads callbacks use on loaded blobs, and the table of asset types.
#include <string.h>

#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_log.h"
#include "os/os_thread.h"

// ---- Checked reads ----

static bool inside(const void* blob, u32 size, const void* at, u64 bytes) {
    const u8* b = (const u8*)blob;
    const u8* p = (const u8*)at;
    return p >= b && p <= b + size && bytes <= (u64)(b + size - p);
}

const void* asset_blob_array(const void* blob, u32 size, const BlobPtr* field, u32 type_size, const char* type_name,
                             u32* out_count, const char** error) {
    *out_count = 0;
    if (!inside(blob, size, field, sizeof *field)) {
        *error = "array field outside the blob";
        return nullptr;
    }
    BlobPtr p;
    memcpy(&p, field, sizeof p);
    if (p.size == 0) return nullptr;
    if (type_name && p.typehash != blob_type_hash(type_name)) {
        *error = "array element type mismatch";
        return nullptr;
    }
    if (p.type_size != type_size || p.size % type_size != 0) {
        *error = "array element size mismatch";
        return nullptr;
    }
    const u8* at = (const u8*)field + p.offset;
    if (!inside(blob, size, at, p.size) || ((uintptr_t)at & 3) != 0) {
        *error = "array outside the blob";
        return nullptr;
    }
    *out_count = p.size / type_size;
    return at;
}

const char* asset_blob_string(const void* blob, u32 size, const StringBlob* field, u32* out_len, const char** error) {
    *out_len = 0;
    if (!inside(blob, size, field, sizeof *field)) {
        *error = "text field outside the blob";
        return nullptr;
    }
    StringBlob sb;
    memcpy(&sb, field, sizeof sb);
    const char* text = (const char*)field + sb.offset;
    if (!inside(blob, size, text, (u64)sb.len + 1) || text[sb.len] != 0) {
        *error = "text outside the blob";
        return nullptr;
    }
    *out_len = sb.len;
    return text;
}

const char* asset_blob_check(const void* bytes, u32 size) {
    if (size < sizeof(BlobAssetHeader) || ((uintptr_t)bytes & 7) != 0) return "too small for a blob header";
    const BlobAssetHeader* h = (const BlobAssetHeader*)bytes;
    if (h->magic != QV_BLOB_ASSET_MAGIC) return "not a blob asset (bad magic)";
    if (h->version != QV_BLOB_ASSET_VERSION) return "stale blob version";
    if (h->asset_size != size) return "blob size does not match its header";
    if (h->asset_type_hash >> 32) return "bad type hash";
    const BlobPtr* deps = &h->dependencies;
    if (deps->size == 0) return nullptr;
    const char* error = nullptr;
    u32 count = 0;
    const StringBlob* items =
        (const StringBlob*)asset_blob_array(bytes, size, deps, sizeof(StringBlob), nullptr, &count, &error);
    if (!items) return error;
    for (u32 i = 0; i < count; i++) {
        u32 len;
        if (!asset_blob_string(bytes, size, &items[i], &len, &error)) return error;
    }
    return nullptr;
}

// ---- Types ----

void* asset_finalize_identity(AssetFinalizeCtx* ctx) {
    return ctx->data;
}

void asset_type_register(AssetSystem* s, u64 type_hash, AssetFinalizeFn* finalize, AssetDependenciesFn* dependencies) {
    if (s->type_count + 1 > s->type_capacity)
        s->types = (AssetTypeDesc*)array_grow(s->types, &s->type_capacity, s->type_count + 1, sizeof(AssetTypeDesc), 0,
                                              &s->alloc, 1);
    s->types[s->type_count++] = {type_hash, finalize, dependencies, 0};
}

void asset_type_mark(AssetSystem* s, u64 type_hash) {
    for (u32 i = 0; i < s->type_count; i++)
        if (s->types[i].type_hash == type_hash) {
            s->types[i].marked = 1;
            return;
        }
}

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
    // Types whose references need their own callbacks get them with those types; until then
    // their rows load the blob as it stands.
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
                                  "VfxBlobAsset"};
    for (const char* name : names) {
        asset_type_register(s, blob_type_hash(name), asset_finalize_identity, nullptr);
        if (strcmp(name, "AnimationBlobAsset") == 0 || strcmp(name, "UIFontPageBlobAsset") == 0)
            asset_type_mark(s, blob_type_hash(name));
        if (strcmp(name, "PrefabBlobAsset") == 0) {
            asset_type_mark(s, blob_type_hash("PrefabBlobAsset"));
            asset_type_mark(s, blob_type_hash("EntityChunkBlobAsset"));
        }
    }
}

// ---- Loading ----

static u32 lane_token(void) {
    return os_thread_id() + 1;
}

static void free_slot_locked(AssetSystem* s, AssetReadSlot* slot) {
    s->alloc.free(s->alloc.user, slot->path);
    *slot = {};
    s->in_flight--;
}

static AssetHandle queue_pop_locked(AssetSystem* s) {
    while (s->queue_count) {
        u32 best = 0;
        i32 best_priority = 0;
        bool any = false;
        for (u32 i = 0; i < s->queue_count; i++) {
            AssetEntry* e = asset_entry_locked(s, s->queue[i]);
            if (!e || e->state != ASSET_STATE_QUEUED) {
                s->queue[i--] = s->queue[--s->queue_count];
                continue;
            }
            if (!any || e->priority > best_priority) best = i, best_priority = e->priority, any = true;
        }
        if (!any) return 0;
        AssetHandle h = s->queue[best];
        s->queue[best] = s->queue[--s->queue_count];
        return h;
    }
    return 0;
}

// Stores what a finished read produced, or fails its entry. Called without the lock.
static void finish_read(AssetSystem* s, AssetHandle h, u32 raw, void* bytes, u32 size, const char* reason) {
    u64 type_hash = 0;
    AssetHandle* deps = nullptr;
    u32 dep_count = 0;
    void* blob = bytes;
    u32 needs_finalize = 0;
    char path[1024] = {};
    {
        const char* p = asset_get_path(s, h);  // momentary; copied for the callbacks
        if (p) fmt_buf(path, sizeof path, "%", FMT_ARGS(p));
    }
    if (!reason && !raw) {
        reason = asset_blob_check(bytes, size);
        const AssetTypeDesc* row = nullptr;
        if (!reason) {
            type_hash = ((const BlobAssetHeader*)bytes)->asset_type_hash;
            row = asset_type_find(s, type_hash);
        }
        if (!reason && row && row->dependencies) {
            Arena* arena = temp_arena_get(nullptr);
            TempScope scope = temp_scope_begin(arena);
            Allocator scratch;
            arena_allocator(&scratch, arena);
            AssetDepList list = {};
            row->dependencies(&list, bytes, size, s->remote_root ? 1 : 0, &scratch);
            if (list.error) reason = list.error;
            for (u32 i = 0; !reason && i < list.count; i++)
                if (!asset_path_is_safe(list.items[i].path)) reason = "unsafe dependency path refused";
            if (!reason && list.count) {
                deps = (AssetHandle*)s->alloc.alloc(s->alloc.user, list.count * sizeof(AssetHandle), 16, 1);
                for (u32 i = 0; i < list.count; i++) {
                    AssetLoadDesc d = {};
                    d.path = list.items[i].path;
                    deps[dep_count++] = asset_request(s, &d, list.items[i].raw);
                }
                needs_finalize = row->finalize ? 1 : 0;
            }
            temp_scope_end(scope);
        }
        if (!reason && dep_count == 0 && row && row->finalize) {
            Arena* arena = temp_arena_get(nullptr);
            TempScope scope = temp_scope_begin(arena);
            Allocator scratch;
            arena_allocator(&scratch, arena);
            AssetFinalizeCtx ctx = {bytes, size, bytes, path, fnv1a32_cstr(path), type_hash, nullptr, 0, s, &scratch};
            blob = row->finalize(&ctx);
            temp_scope_end(scope);
            if (!blob) reason = "finalize failed";
        }
    }
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (e && reason) {
        asset_fail_locked(s, e, reason);
        e->deps = deps, e->dep_count = dep_count;
        deps = nullptr, dep_count = 0;
    } else if (e) {
        e->bytes = bytes;
        e->size = size;
        e->blob = blob;
        e->type_hash = type_hash;
        e->deps = deps;
        e->dep_count = dep_count;
        e->needs_finalize = needs_finalize;
        e->state = ASSET_STATE_WAITING;
        bytes = nullptr, deps = nullptr, dep_count = 0;
    }
    os_mutex_unlock(s->lock);
    // The entry was released while it loaded, or failed: nothing keeps these.
    for (u32 i = 0; i < dep_count; i++) asset_release(s, deps[i]);
    s->alloc.free(s->alloc.user, deps);
    if (bytes) s->alloc.free(s->alloc.user, bytes);
}

static void start_read(AssetSystem* s, AssetReadSlot* slot) {
    if (s->remote_root) {
        char url[2048];
        fmt_buf(url, sizeof url, "%/%", FMT_ARGS(s->remote_root, slot->path));
        slot->http = os_http_get(url);
    } else {
        slot->file = os_start_read_file_v2(slot->path, &s->alloc);
    }
}

// Polls one started slot this lane claimed; true when it finished (and was freed).
static bool poll_read(AssetSystem* s, AssetReadSlot* slot) {
    OsFileData data = {};
    const char* reason = nullptr;
    char status_text[64];
    if (slot->http) {
        u32 st = os_http_poll(slot->http);
        if (st == 1) return false;
        i32 status = os_http_status(slot->http);
        if (st == 2 && status == 200 && os_http_take_body(slot->http, &data, &s->alloc)) {
            slot->http = nullptr;
            if (!s->remote_only && !asset_write_file_atomic(slot->path, data.data, data.size))
                QV_LOG_WARN("assets", "could not keep the fetched file %", slot->path);
        } else {
            fmt_buf(status_text, sizeof status_text, "fetch failed (HTTP status %)", FMT_ARGS(status));
            reason = status_text;
        }
        if (slot->http) os_http_release(slot->http);
        slot->http = nullptr;
    } else if (slot->file) {
        u32 st = os_read_poll(slot->file);
        if (st == 1) return false;
        // A successful take releases the request itself.
        if (st == 2 && os_read_take(slot->file, &data)) {
            slot->file = nullptr;
        } else {
            reason = "file could not be read";
            os_read_release(slot->file);
            slot->file = nullptr;
        }
    } else {
        reason = "file not found";
    }
    AssetHandle h = slot->handle;
    u32 raw = slot->raw;
    os_mutex_lock(s->lock);
    free_slot_locked(s, slot);
    os_mutex_unlock(s->lock);
    finish_read(s, h, raw, reason ? nullptr : data.data, reason ? 0 : data.size, reason);
    if (reason && data.data) s->alloc.free(s->alloc.user, data.data);
    return true;
}

struct AssetDone {
    AssetCallbackNode* nodes;
    AssetHandle handle;
    void* blob;
    u32 size;
    AssetDone* next;
};

// Completes waiting entries whose dependencies are ready, under the lock, so that requests and
// releases on other lanes see either the old or the new state. Callbacks run after it.
static void commit(AssetSystem* s) {
    AssetDone* done = nullptr;
    os_mutex_lock(s->lock);
    for (bool changed = true; changed;) {
        changed = false;
        for (u32 i = 0; i < s->count; i++) {
            AssetEntry* e = &s->entries[i];
            if (e->state != ASSET_STATE_WAITING || e->refs == 0) continue;
            u32 ready = 0;
            const char* failed = nullptr;
            for (u32 d = 0; d < e->dep_count; d++) {
                AssetEntry* dep = asset_entry_locked(s, e->deps[d]);
                if (!dep || dep->state == ASSET_STATE_FAILED)
                    failed = dep ? dep->path : "(released)";
                else if (dep->state == ASSET_STATE_READY)
                    ready++;
            }
            e->deps_ready = ready;
            if (failed) {
                QV_LOG_ERROR("assets", "dependency % of % failed", failed, e->path);
                asset_fail_locked(s, e, "a dependency failed");
                changed = true;
                continue;
            }
            if (ready < e->dep_count) continue;
            if (e->needs_finalize) {
                const AssetTypeDesc* row = asset_type_find(s, e->type_hash);
                AssetFinalizeCtx ctx = {e->bytes,     e->size, e->bytes,     e->path, e->id,
                                        e->type_hash, e->deps, e->dep_count, s,       &s->alloc};
                e->blob = row && row->finalize ? row->finalize(&ctx) : e->bytes;
                e->needs_finalize = 0;
                e = &s->entries[i];
                if (!e->blob) {
                    asset_fail_locked(s, e, "finalize failed");
                    changed = true;
                    continue;
                }
            }
            e->state = ASSET_STATE_READY;
            changed = true;
            if (e->callbacks) {
                AssetDone* item = (AssetDone*)s->alloc.alloc(s->alloc.user, sizeof(AssetDone), 16, 1);
                *item = {e->callbacks, s->slots[s->dense_to_slot[i]].generation, e->blob, e->size, done};
                item->handle = ((u64)item->handle << 32) | s->dense_to_slot[i];
                e->callbacks = e->callbacks_tail = nullptr;
                done = item;
            }
        }
    }
    os_mutex_unlock(s->lock);
    while (done) {
        for (AssetCallbackNode* n = done->nodes; n;) {
            AssetLoadResult r = {done->handle, done->blob, done->size, n->user};
            n->callback(&r);
            AssetCallbackNode* next = n->next;
            s->alloc.free(s->alloc.user, n);
            n = next;
        }
        AssetDone* next = done->next;
        s->alloc.free(s->alloc.user, done);
        done = next;
    }
}

void asset_system_tick(AssetSystem* s) {
    u32 token = lane_token();
    os_mutex_lock(s->lock);
    for (u32 i = 0; i < s->read_count && s->queue_count; i++) {
        AssetReadSlot* slot = &s->reads[i];
        if (slot->handle) continue;
        AssetHandle h = queue_pop_locked(s);
        if (!h) break;
        AssetEntry* e = asset_entry_locked(s, h);
        e->state = ASSET_STATE_LOADING;
        u64 n = strlen(e->path);
        slot->path = (char*)s->alloc.alloc(s->alloc.user, n + 1, 1, 0);
        memcpy(slot->path, e->path, n + 1);
        slot->handle = h;
        slot->raw = e->raw;
        slot->claimed = token;
        s->in_flight++;
    }
    os_mutex_unlock(s->lock);
    for (u32 i = 0; i < s->read_count; i++) {
        AssetReadSlot* slot = &s->reads[i];
        os_mutex_lock(s->lock);
        bool mine = slot->handle && slot->claimed == token;
        bool take = slot->handle && slot->started && slot->claimed == 0;
        if (take) slot->claimed = token;
        os_mutex_unlock(s->lock);
        if (mine && !slot->started) {
            start_read(s, slot);
            os_mutex_lock(s->lock);
            slot->started = 1;
            os_mutex_unlock(s->lock);
        }
        if ((mine || take) && !poll_read(s, slot)) {
            os_mutex_lock(s->lock);
            slot->claimed = 0;
            os_mutex_unlock(s->lock);
        }
    }
    commit(s);
}

bool asset_system_is_idle(AssetSystem* s) {
    os_mutex_lock(s->lock);
    bool idle = s->queue_count == 0 && s->in_flight == 0;
    for (u32 i = 0; idle && i < s->count; i++)
        if (s->entries[i].state == ASSET_STATE_WAITING) idle = false;
    os_mutex_unlock(s->lock);
    return idle;
}
