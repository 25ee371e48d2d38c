// assets.cpp: the asset system record, its entry table and path map, requests, reference
// counting and the lookups by handle and path.
#include "engine/assets/assets.h"

#include <string.h>

#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

#define ASSET_RAW_KEY_XOR 0x9e3779b9u

const char* asset_state_name(u32 state) {
    static const char* names[] = {"none", "queued", "loading", "waiting", "ready", "failed", "finalizing"};
    return state < 7 ? names[state] : "?";
}

static void* sys_alloc(AssetSystem* s, u64 size, u32 zero) {
    return s->alloc.alloc(s->alloc.user, size, 16, zero);
}
static void sys_free(AssetSystem* s, void* p) {
    if (p) s->alloc.free(s->alloc.user, p);
}

static char* sys_strdup(AssetSystem* s, const char* text) {
    u64 n = strlen(text);
    char* out = (char*)sys_alloc(s, n + 1, 0);
    memcpy(out, text, n + 1);
    return out;
}

// ---- Path map ----

static void map_insert_raw(AssetMapSlot* map, u32 capacity, u32 key, AssetHandle h) {
    u32 mask = capacity - 1;
    u32 i = key & mask;
    while (handle_generation(map[i].handle) != 0) i = (i + 1) & mask;
    map[i].key = key;
    map[i].handle = h;
}

static void map_insert(AssetSystem* s, u32 key, AssetHandle h) {
    if (s->map_count + 1 > s->map_capacity / 2) {
        u32 cap = s->map_capacity * 2;
        AssetMapSlot* grown = (AssetMapSlot*)sys_alloc(s, (u64)cap * sizeof(AssetMapSlot), 1);
        for (u32 i = 0; i < s->map_capacity; i++)
            if (handle_generation(s->map[i].handle) != 0) map_insert_raw(grown, cap, s->map[i].key, s->map[i].handle);
        sys_free(s, s->map);
        s->map = grown;
        s->map_capacity = cap;
    }
    map_insert_raw(s->map, s->map_capacity, key, h);
    s->map_count++;
}

static void map_remove(AssetSystem* s, u32 key, AssetHandle h) {
    u32 mask = s->map_capacity - 1;
    u32 i = key & mask;
    while (s->map[i].handle != h || s->map[i].key != key) {
        if (handle_generation(s->map[i].handle) == 0) return;
        i = (i + 1) & mask;
    }
    u32 hole = i;
    u32 j = hole;
    for (;;) {
        j = (j + 1) & mask;
        if (handle_generation(s->map[j].handle) == 0) break;
        u32 home = s->map[j].key & mask;
        // The slot may move into the hole unless its home lies cyclically in (hole, j].
        bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        s->map[hole] = s->map[j];
        hole = j;
    }
    s->map[hole].key = 0;
    s->map[hole].handle = 0;
    s->map_count--;
}

static AssetHandle map_find(AssetSystem* s, u32 key, const char* path, u32 raw) {
    u32 mask = s->map_capacity - 1;
    for (u32 i = key & mask;; i = (i + 1) & mask) {
        AssetMapSlot* slot = &s->map[i];
        if (handle_generation(slot->handle) == 0) return 0;
        if (slot->key != key) continue;
        AssetEntry* e = asset_entry_locked(s, slot->handle);
        if (e && e->raw == raw && strcmp(e->path, path) == 0) return slot->handle;
    }
}

static u32 entry_key(u32 id, u32 raw) {
    return raw ? id ^ ASSET_RAW_KEY_XOR : id;
}

// ---- Entries ----

static AssetEntry* entry_any_locked(AssetSystem* s, AssetHandle h) {
    return (AssetEntry*)handle_array_get(s->slots, s->entries, h, s->slot_count, sizeof(AssetEntry));
}

// An entry whose last reference is being released is already gone for everyone else.
AssetEntry* asset_entry_locked(AssetSystem* s, AssetHandle h) {
    AssetEntry* e = entry_any_locked(s, h);
    return e && e->refs ? e : nullptr;
}

static void grow_entries(AssetSystem* s) {
    handle_array_grow(&s->alloc, &s->entry_memory, (void**)&s->entries, &s->dense_to_slot, &s->slots, &s->capacity, 0,
                      sizeof(AssetEntry));
}

void asset_fail_locked(AssetSystem* s, AssetEntry* e, const char* reason) {
    (void)s;
    QV_LOG_ERROR("assets", "asset failed: %: %", e->path, reason);
    e->state = ASSET_STATE_FAILED;
    for (AssetCallbackNode* n = e->callbacks; n;) {
        AssetCallbackNode* next = n->next;
        sys_free(s, n);
        n = next;
    }
    e->callbacks = e->callbacks_tail = nullptr;
}

// ---- System ----

AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc) {
    AssetSystemCreateDesc d = {};
    if (desc) d = *desc;
    u64 reserve = d.reserve_size ? d.reserve_size : 64ull << 20;
    u64 commit = d.commit_size ? d.commit_size : 4ull << 20;
    TlsfHeap* heap = tlsf_create(reserve, commit, __FILE__, __LINE__);
    Allocator inner;
    tlsf_allocator(&inner, heap);
    AssetSystem* s = (AssetSystem*)inner.alloc(inner.user, sizeof(AssetSystem), 16, 1);
    s->heap = heap;
    s->heap_lock.inner = inner;
    s->heap_lock.mutex = os_mutex_create();
    locked_allocator(&s->alloc, &s->heap_lock);
    s->lock = os_mutex_create();
    s->free_head = QV_HANDLE_NONE;
    while (s->capacity < 1024) grow_entries(s);
    s->map_capacity = 4096;
    s->map = (AssetMapSlot*)sys_alloc(s, s->map_capacity * sizeof(AssetMapSlot), 1);
    s->queue_capacity = 256;
    s->queue = (AssetHandle*)sys_alloc(s, s->queue_capacity * sizeof(AssetHandle), 0);
    if (d.remote_root && d.remote_root[0]) {
        s->remote_root = sys_strdup(s, d.remote_root);
        s->remote_only = d.remote_only ? 1 : 0;
    }
    u32 lanes = lane_total();
    QV_ASSERTF(lanes <= 254, "asset system: % lanes, at most 254", lanes);
    if (lanes == 0) lanes = 1;
    u32 per_lane = d.reads_per_lane ? d.reads_per_lane : 64;
    u32 budget = os_max_open_files() / 2;
    if (budget > 640) budget = 640;
    if (lanes * per_lane > budget) per_lane = budget / lanes;
    if (per_lane == 0) per_lane = 1;
    s->read_count = lanes * per_lane;
    s->reads = (AssetReadSlot*)sys_alloc(s, (u64)s->read_count * sizeof(AssetReadSlot), 1);
    s->type_capacity = 16;
    s->types = (AssetTypeDesc*)sys_alloc(s, s->type_capacity * sizeof(AssetTypeDesc), 1);
    if (!d.no_builtin_types) asset_register_builtin_types(s);
    return s;
}

void asset_system_destroy(AssetSystem* s) {
    if (!s) return;
    for (u32 i = 0; i < s->read_count; i++) {
        if (s->reads[i].file) os_read_release(s->reads[i].file);
        if (s->reads[i].http) os_http_release(s->reads[i].http);
    }
    os_mutex_destroy(s->lock);
    os_mutex_destroy(s->heap_lock.mutex);
    tlsf_destroy(s->heap);
}

void asset_system_debug_print(AssetSystem* s) {
    os_mutex_lock(s->lock);
    u32 ready = 0;
    for (u32 i = 0; i < s->count; i++) {
        AssetEntry* e = &s->entries[i];
        QV_LOG_INFO("assets", "  % \xE2\x80\x94 %", e->path, asset_state_name(e->state));
        if (e->state == ASSET_STATE_READY) ready++;
    }
    QV_LOG_INFO("assets", "assets total: % (% ready)", s->count, ready);
    os_mutex_unlock(s->lock);
}

u32 asset_live_count(AssetSystem* s) {
    os_mutex_lock(s->lock);
    u32 n = s->count;
    os_mutex_unlock(s->lock);
    return n;
}

// ---- Requests ----

static void queue_push(AssetSystem* s, AssetHandle h) {
    if (s->queue_count == s->queue_capacity) {
        s->queue_capacity *= 2;
        s->queue = (AssetHandle*)s->alloc.realloc(s->alloc.user, s->queue, s->queue_capacity * sizeof(AssetHandle), 0);
    }
    s->queue[s->queue_count++] = h;
}

AssetHandle asset_request(AssetSystem* s, const AssetLoadDesc* desc, u32 raw) {
    const char* path = desc->path ? desc->path : "";
    while (*path == '/' || *path == '\\') path++;
    char* mapped = asset_map_path(s, path, raw, &s->alloc);
    u32 id = fnv1a32_cstr(mapped);
    u32 key = entry_key(id, raw);
    AssetCallbackNode* node = nullptr;
    if (desc->on_loaded) {
        node = (AssetCallbackNode*)sys_alloc(s, sizeof *node, 1);
        node->callback = desc->on_loaded;
        node->user = desc->user;
    }
    AssetLoadResult now = {};
    bool call_now = false;
    os_mutex_lock(s->lock);
    AssetHandle h = map_find(s, key, mapped, raw);
    if (h) {
        AssetEntry* e = asset_entry_locked(s, h);
        if (desc->priority > e->priority) e->priority = desc->priority;
        e->refs++;
        if (node && e->state == ASSET_STATE_READY) {
            call_now = true;
            now = {h, e->blob, e->size, desc->user};
        } else if (node && e->state != ASSET_STATE_FAILED) {
            if (e->callbacks_tail)
                e->callbacks_tail->next = node;
            else
                e->callbacks = node;
            e->callbacks_tail = node;
            node = nullptr;
        }
        sys_free(s, mapped);
    } else {
        if (s->count == s->capacity) grow_entries(s);
        AssetEntry fresh = {};
        fresh.state = ASSET_STATE_QUEUED;
        fresh.path = mapped;
        fresh.id = id;
        fresh.type_hash = desc->type_name ? blob_type_hash(desc->type_name) : 0;
        fresh.raw = raw;
        fresh.refs = 1;
        fresh.priority = desc->priority;
        fresh.callbacks = fresh.callbacks_tail = node;
        node = nullptr;
        h = handle_array_add(s->slots, s->entries, s->dense_to_slot, &s->count, &s->slot_count, &s->free_head,
                             s->capacity, &fresh, sizeof fresh);
        map_insert(s, key, h);
        // A path that could leave its root is refused here; the entry fails with the reason.
        bool must_check = s->remote_root != nullptr;
        if (must_check && !asset_path_is_safe(path))
            asset_fail_locked(s, asset_entry_locked(s, h), "unsafe path refused");
        else
            queue_push(s, h);
    }
    os_mutex_unlock(s->lock);
    sys_free(s, node);
    if (call_now) desc->on_loaded(&now);
    return h;
}

AssetHandle asset_load(AssetSystem* s, const AssetLoadDesc* desc) {
    return asset_request(s, desc, 0);
}

AssetHandle asset_load_raw(AssetSystem* s, const AssetLoadDesc* desc) {
    return asset_request(s, desc, 1);
}

void asset_release(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (!e || e->refs == 0) {
        os_mutex_unlock(s->lock);
        return;
    }
    if (e->refs > 1) {
        e->refs--;
        os_mutex_unlock(s->lock);
        return;
    }
    map_remove(s, entry_key(e->id, e->raw), h);
    e->refs = 0;
    AssetHandle* deps = e->deps;
    u32 dep_count = e->dep_count;
    e->deps = nullptr;
    e->dep_count = 0;
    u64 type_hash = e->type_hash;
    os_mutex_unlock(s->lock);
    for (u32 i = 0; i < s->release_count; i++)
        if (s->release_listeners[i].type_hash == type_hash)
            s->release_listeners[i].callback(s, h, s->release_listeners[i].user);
    for (u32 i = 0; i < dep_count; i++) asset_release(s, deps[i]);
    sys_free(s, deps);
    os_mutex_lock(s->lock);
    e = entry_any_locked(s, h);
    for (AssetCallbackNode* n = e->callbacks; n;) {
        AssetCallbackNode* next = n->next;
        sys_free(s, n);
        n = next;
    }
    if (e->memory_owned && e->memory != e->bytes) sys_free(s, e->memory);
    sys_free(s, e->bytes);
    sys_free(s, e->path);
    handle_array_remove(s->slots, s->entries, s->dense_to_slot, &s->count, &s->free_head, s->slot_count,
                        sizeof(AssetEntry), h);
    os_mutex_unlock(s->lock);
}

void asset_set_priority(AssetSystem* s, AssetHandle h, i32 priority) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (e) e->priority = priority;
    os_mutex_unlock(s->lock);
}

void asset_touch(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (e) {
        e->version++;
        s->changes++;
    }
    os_mutex_unlock(s->lock);
}

// ---- Lookups ----

static AssetHandle find_ready(AssetSystem* s, const char* path) {
    while (*path == '/' || *path == '\\') path++;
    AssetHandle found = 0;
    for (u32 raw = 0; raw < 2 && !found; raw++) {
        char* mapped = asset_map_path(s, path, raw, &s->alloc);
        u32 id = fnv1a32_cstr(mapped);
        os_mutex_lock(s->lock);
        AssetHandle h = map_find(s, entry_key(id, raw), mapped, raw);
        AssetEntry* e = asset_entry_locked(s, h);
        if (e && e->state == ASSET_STATE_READY) found = h;
        os_mutex_unlock(s->lock);
        sys_free(s, mapped);
    }
    return found;
}

AssetHandle asset_find_handle_by_path(AssetSystem* s, const char* path) {
    return find_ready(s, path);
}

AssetHandle asset_get_handle_by_path(AssetSystem* s, const char* path) {
    AssetHandle h = find_ready(s, path);
    if (!h) QV_LOG_WARN("assets", "asset_get_handle_by_path: not found: %", path);
    return h;
}

void* asset_get_data_by_path(AssetSystem* s, const char* path) {
    return asset_get_blob(s, find_ready(s, path));
}

#define ASSET_READ_FIELD(name, type, field, none)   \
    type name(AssetSystem* s, AssetHandle h) {      \
        os_mutex_lock(s->lock);                     \
        AssetEntry* e = asset_entry_locked(s, h);   \
        type out = e ? (type)e->field : (type)none; \
        os_mutex_unlock(s->lock);                   \
        return out;                                 \
    }
ASSET_READ_FIELD(asset_get_state, u32, state, 0)
ASSET_READ_FIELD(asset_get_path, const char*, path, nullptr)
ASSET_READ_FIELD(asset_get_version, u32, version, 0)
ASSET_READ_FIELD(asset_get_priority, i32, priority, 0)
ASSET_READ_FIELD(asset_get_refs, u32, refs, 0)

bool asset_is_ready(AssetSystem* s, AssetHandle h) {
    return asset_get_state(s, h) == ASSET_STATE_READY;
}

void* asset_get_blob(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    void* out = e && e->state == ASSET_STATE_READY ? e->blob : nullptr;
    os_mutex_unlock(s->lock);
    return out;
}

const AssetEntry* asset_get_entry(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    os_mutex_unlock(s->lock);
    return e;
}

// ---- Memory the system takes over, listeners ----

void* asset_heap_alloc(AssetSystem* s, u64 size) {
    os_mutex_lock(s->heap_lock.mutex);
    void* p = tlsf_max_alloc(s->heap) >= size ? tlsf_alloc(s->heap, size, 16, 0) : nullptr;
    os_mutex_unlock(s->heap_lock.mutex);
    return p;
}

u64 asset_heap_largest_free(AssetSystem* s) {
    os_mutex_lock(s->heap_lock.mutex);
    u64 n = tlsf_max_alloc(s->heap);
    os_mutex_unlock(s->heap_lock.mutex);
    return n;
}

void asset_heap_free(AssetSystem* s, void* p) {
    sys_free(s, p);
}

void asset_add_release_listener(AssetSystem* s, u64 type_hash, AssetReleaseFn* callback, void* user) {
    if (s->release_count + 1 > s->release_capacity)
        s->release_listeners =
            (AssetSystem::ReleaseListener*)array_grow(s->release_listeners, &s->release_capacity, s->release_count + 1,
                                                      sizeof(AssetSystem::ReleaseListener), 0, &s->alloc, 1);
    s->release_listeners[s->release_count++] = {type_hash, callback, user};
}

void asset_remove_release_listeners(AssetSystem* s, void* user) {
    u32 kept = 0;
    for (u32 i = 0; i < s->release_count; i++)
        if (s->release_listeners[i].user != user) s->release_listeners[kept++] = s->release_listeners[i];
    s->release_count = kept;
}
