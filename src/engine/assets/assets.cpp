// assets.cpp: the asset system record, its entry table and path map, the request queue, requests,
// reference counting, priorities and the lookups by handle and path.
#include "engine/assets/assets.h"

#include <string.h>

#include "app/app.h"
#include "engine/assets/internal/assets_internal.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Turns a path into one shared, reference-counted entry and gives out handles to it. A request
// maps its path and allocates its callback node before it takes the system lock; under the lock it
// finds or creates the entry and pushes a new one onto a priority heap. Functions ending in
// _locked expect the caller to hold that lock, and an entry pointer must be fetched again by
// handle once the lock was dropped or an entry was added. The last release takes the path out of
// the map first, runs listeners and unloaders without the lock, releases the dependencies and only
// then frees the memory and the slot.
#define ASSET_RAW_KEY_XOR 0x9e3779b9u

// The table is indexed by the AssetState values, so its order must follow the enum; 7 and above
// give "?".
const char* asset_state_name(u32 state) {
    static const char* names[] = {"none", "queued", "loading", "waiting", "ready", "failed", "finalizing"};
    return state < 7 ? names[state] : "?";
}

// The allocator carries its own mutex (heap_lock), so this may be called with or without the
// system lock; request calls it without.
void* asset_sys_alloc(AssetSystem* s, u64 size, u32 zero) {
    return s->alloc.alloc(s->alloc.user, size, 16, zero);
}

// Null is accepted, so optional fields of an entry can be freed without a test.
void asset_sys_free(AssetSystem* s, void* p) {
    if (p) s->alloc.free(s->alloc.user, p);
}

char* asset_strdup(Allocator* a, const char* text) {
    u64 n = strlen(text);
    char* out = (char*)a->alloc(a->user, n + 1, 1, 0);
    if (out) memcpy(out, text, n + 1);
    return out;
}

char* asset_sys_strdup(AssetSystem* s, const char* text) {
    return asset_strdup(&s->alloc, text);
}

// The tag heap names the owner of p: 0 is the system heap and n the file heap of lane n - 1, so 3
// frees into lanes[2]. A wrong tag would hand memory to a heap that never allocated it.
void asset_heap_free_into(AssetSystem* s, u8 heap, void* p) {
    if (!p) return;
    if (heap == 0)
        asset_sys_free(s, p);
    else
        s->lanes[heap - 1].alloc.free(s->lanes[heap - 1].alloc.user, p);
}

// Pins the entry's data for a callback that runs outside the lock. Each call needs one
// asset_reader_leave_locked with the same handle.
void asset_reader_enter_locked(AssetEntry* e) {
    e->readers++;
}

// Only the last reader to leave frees the retired bytes of this handle; until then another
// callback may still read them.
void asset_reader_leave_locked(AssetSystem* s, AssetHandle h) {
    AssetEntry* e = asset_entry_locked(s, h);
    if (!e || --e->readers > 0) return;
    // at points to the link that leads to the current node, so the head and a middle node are
    // unlinked the same way, and at stays put after a removal.
    for (AssetRetiredBytes** at = &s->retired; *at;) {
        AssetRetiredBytes* r = *at;
        if (r->handle != h) {
            at = &r->next;
            continue;
        }
        *at = r->next;
        asset_heap_free_into(s, r->heap, r->bytes);
        asset_sys_free(s, r);
    }
}

// Takes the addresses of the array and its capacity because growing may replace both.
void asset_list_push(AssetSystem* s, AssetHandle** items, u32* count, u32* capacity, AssetHandle h) {
    if (*count + 1 > *capacity)
        *items = (AssetHandle*)array_grow(*items, capacity, *count + 1, sizeof(AssetHandle), 0, &s->alloc, 0);
    (*items)[(*count)++] = h;
}

// ---- Path map ----

static void map_insert_raw(AssetMapSlot* map, u32 capacity, u32 key, AssetHandle h) {
    // The mask replaces a modulo and so needs a power-of-two capacity: the map starts at 4096 and
    // only doubles. A handle of generation 0 marks an empty slot, and the probe ends because
    // map_insert keeps at least half of the slots empty.
    u32 mask = capacity - 1;
    u32 i = key & mask;
    while (handle_generation(map[i].handle) != 0) i = (i + 1) & mask;
    map[i].key = key;
    map[i].handle = h;
}

// Doubles the table before it would be more than half full: at 4096 slots the 2049th entry moves
// everything to 8192.
static void map_insert(AssetSystem* s, u32 key, AssetHandle h) {
    if (s->map_count + 1 > s->map_capacity / 2) {
        u32 cap = s->map_capacity * 2;
        AssetMapSlot* grown = (AssetMapSlot*)asset_sys_alloc(s, (u64)cap * sizeof(AssetMapSlot), 1);
        // A key's home slot depends on the mask, so each entry is inserted anew instead of being
        // copied to its old index. map_count stays as it is.
        for (u32 i = 0; i < s->map_capacity; i++)
            if (handle_generation(s->map[i].handle) != 0) map_insert_raw(grown, cap, s->map[i].key, s->map[i].handle);
        asset_sys_free(s, s->map);
        s->map = grown;
        s->map_capacity = cap;
    }
    map_insert_raw(s->map, s->map_capacity, key, h);
    s->map_count++;
}

// Removes the slot that has both this key and this handle, and does nothing when the probe reaches
// an empty slot first. Later slots of the run are moved back to close the gap, since a lookup
// stops at the first empty slot and would miss what lies behind it.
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
        // With 8 slots, hole 5 and a key of home 5 at j = 6, the home is not in (5, 6], so the key
        // moves to 5 and the hole becomes 6. Across the wrap, with hole 7 and j = 1, a key of home
        // 0 stays but one of home 7 moves.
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

// Gives the raw and the typed entry of one path different keys, so both can exist at once as
// separate assets.
static u32 entry_key(u32 id, u32 raw) {
    return raw ? id ^ ASSET_RAW_KEY_XOR : id;
}

// Returns 0 when the path has no live entry. The key only narrows the search: different paths may
// share a hash, so the raw flag and the full path decide.
AssetHandle asset_lookup_locked(AssetSystem* s, const char* path, u32 id, u32 raw) {
    u32 key = entry_key(id, raw);
    u32 mask = s->map_capacity - 1;
    for (u32 i = key & mask;; i = (i + 1) & mask) {
        AssetMapSlot* slot = &s->map[i];
        if (handle_generation(slot->handle) == 0) return 0;
        if (slot->key != key) continue;
        AssetEntry* e = asset_entry_locked(s, slot->handle);
        if (e && e->raw == raw && strcmp(e->path, path) == 0) return slot->handle;
    }
}

// ---- Entries ----

static AssetEntry* entry_any_locked(AssetSystem* s, AssetHandle h) {
    // Also returns an entry whose refs are already 0; asset_release needs that to finish its work
    // after the callbacks.
    return (AssetEntry*)handle_array_get(s->slots, s->entries, h, s->slot_count, sizeof(AssetEntry));
}

// An entry whose last reference is being released is already gone for everyone else.
AssetEntry* asset_entry_locked(AssetSystem* s, AssetHandle h) {
    AssetEntry* e = entry_any_locked(s, h);
    return e && e->refs ? e : nullptr;
}

// The entries array is passed by address and may be replaced, so no AssetEntry pointer may be kept
// across this call.
static void grow_entries(AssetSystem* s) {
    handle_array_grow(&s->alloc, &s->entry_memory, (void**)&s->entries, &s->dense_to_slot, &s->slots, &s->capacity, 0,
                      sizeof(AssetEntry));
}

// ---- Request queue ----

static bool queue_before(const AssetQueueItem& a, const AssetQueueItem& b) {
    // A higher priority goes first, and equal priorities go in order of their pushes: (9, sequence
    // 8) comes before (5, sequence 2), which comes before (5, sequence 7).
    return a.priority != b.priority ? a.priority > b.priority : a.sequence < b.sequence;
}

// Adds an item without looking for an older one of the same handle. A changed priority therefore
// leaves the old item in the heap, and asset_queue_top_locked sorts it out later.
void asset_queue_push_locked(AssetSystem* s, AssetHandle h, i32 priority) {
    if (s->queue_count + 1 > s->queue_capacity)
        s->queue = (AssetQueueItem*)array_grow(s->queue, &s->queue_capacity, s->queue_count + 1, sizeof(AssetQueueItem),
                                               0, &s->alloc, 0);
    u32 i = s->queue_count++;
    AssetQueueItem item = {priority, s->sequence++, h};
    // Moves parents down until the item's place is found and writes it once at the end. The parent
    // of index 6 is 2, whose parent is 0.
    while (i > 0) {
        u32 parent = (i - 1) / 2;
        if (!queue_before(item, s->queue[parent])) break;
        s->queue[i] = s->queue[parent];
        i = parent;
    }
    s->queue[i] = item;
}

// The queue must not be empty, or the count would wrap below zero. The last item fills the gap at
// the root and sinks to its place.
static void queue_remove_top(AssetSystem* s) {
    AssetQueueItem last = s->queue[--s->queue_count];
    u32 n = s->queue_count, i = 0;
    for (;;) {
        u32 c = 2 * i + 1;
        if (c >= n) break;
        // The better of the two children must move up, or it would end up below its sibling.
        if (c + 1 < n && queue_before(s->queue[c + 1], s->queue[c])) c++;
        if (!queue_before(s->queue[c], last)) break;
        s->queue[i] = s->queue[c];
        i = c;
    }
    // When the removed item was the only one, there is no slot left to fill.
    if (n) s->queue[i] = last;
}

// The first item that still stands for a queued entry at that priority (stale items are dropped
// on the way), or null when none is left.
const AssetQueueItem* asset_queue_top_locked(AssetSystem* s) {
    // An entry raised from 3 to 8 has two items: the one with 8 matches and is returned, the one
    // with 3 is dropped when it comes to the top. If two items match, the second goes stale once
    // the entry leaves the queued state.
    while (s->queue_count) {
        AssetQueueItem top = s->queue[0];
        AssetEntry* e = asset_entry_locked(s, top.handle);
        if (e && e->state == ASSET_STATE_QUEUED && e->priority == top.priority) return &s->queue[0];
        queue_remove_top(s);
    }
    return nullptr;
}

// The pointer from asset_queue_top_locked leads into the heap's first slot, so copy what is needed
// from it before this call overwrites that slot.
void asset_queue_remove_top_locked(AssetSystem* s) {
    queue_remove_top(s);
}

// waiters is read under the system lock, and the broadcast is skipped when nobody waits.
void asset_wake_locked(AssetSystem* s) {
    if (s->waiters) os_cond_broadcast(s->cond);
}

// Only raises: ready and failed entries, and those already at this priority or above, are left
// alone together with their dependencies.
void asset_raise_priority_locked(AssetSystem* s, AssetHandle h, i32 priority) {
    AssetEntry* e = asset_entry_locked(s, h);
    if (!e || e->state == ASSET_STATE_READY || e->state == ASSET_STATE_FAILED || e->priority >= priority) return;
    // Set before the dependencies are visited, so a dependency cycle ends when it comes back here
    // and finds the priority already reached.
    e->priority = priority;
    if (e->state == ASSET_STATE_QUEUED) asset_queue_push_locked(s, h, priority);
    // The list may move while a dependency is raised (a push can grow nothing it points into,
    // but keep to the handle anyway).
    for (u32 i = 0;; i++) {
        e = asset_entry_locked(s, h);
        if (!e || i >= e->dep_count) break;
        asset_raise_priority_locked(s, e->deps[i], priority);
    }
}

// ---- System ----

AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc) {
    // A null description means all defaults, as does a zero in any single size field.
    AssetSystemCreateDesc d = {};
    if (desc) d = *desc;
    u64 reserve = d.reserve_size ? d.reserve_size : 64ull << 20;
    u64 lane_reserve = d.lane_reserve_size ? d.lane_reserve_size : 256ull << 20;
    u64 commit = d.commit_size ? d.commit_size : 4ull << 20;
    // A small reservation also limits the commit: reserving 1 MiB with the default commit of 4 MiB
    // commits 1 MiB.
    if (commit > reserve) commit = reserve;
    TlsfHeap* heap = tlsf_create(reserve, commit, __FILE__, __LINE__);
    // Running out of the system heap is set to be fatal, and allocations from it are used here
    // without a null check. The lane heaps below are set the other way.
    heap->oom_fatal = 1;
    Allocator inner;
    tlsf_allocator(&inner, heap);
    // The record lives in the heap it owns. It has to come from the plain allocator, because the
    // locked one keeps its mutex inside this record.
    AssetSystem* s = (AssetSystem*)inner.alloc(inner.user, sizeof(AssetSystem), 16, 1);
    s->heap = heap;
    s->heap_lock.inner = inner;
    s->heap_lock.mutex = os_mutex_create();
    locked_allocator(&s->alloc, &s->heap_lock);
    s->free_head = QV_HANDLE_NONE;
    while (s->capacity < 1024) grow_entries(s);
    s->map_capacity = 4096;
    s->map = (AssetMapSlot*)asset_sys_alloc(s, s->map_capacity * sizeof(AssetMapSlot), 1);
    auto table = [&](void** items, u32* capacity, u32 n, u32 size) {
        *capacity = n;
        *items = asset_sys_alloc(s, (u64)n * size, 1);
    };
    table((void**)&s->types, &s->type_capacity, 16, sizeof(AssetTypeDesc));
    table((void**)&s->release_listeners, &s->release_capacity, 8, sizeof(AssetListener));
    table((void**)&s->change_listeners, &s->change_capacity, 8, sizeof(AssetListener));
    table((void**)&s->extensions, &s->extension_capacity, 32, sizeof(AssetSourceExtension));
    table((void**)&s->redirects, &s->redirect_capacity, 8, sizeof(AssetRedirect));
    table((void**)&s->statics, &s->static_capacity, 64, sizeof(AssetStaticRow));
    table((void**)&s->memories, &s->memory_capacity, 16, sizeof(AssetMemoryRow));
    table((void**)&s->queue, &s->queue_capacity, 256, sizeof(AssetQueueItem));
    table((void**)&s->waiting, &s->waiting_capacity, 256, sizeof(AssetHandle));
    table((void**)&s->finalizing, &s->finalizing_capacity, 64, sizeof(AssetHandle));
    // An empty root counts as none, and remote_only has no effect without a root.
    if (d.remote_root && d.remote_root[0]) {
        s->remote_root = asset_sys_strdup(s, d.remote_root);
        s->remote_only = d.remote_only ? 1 : 0;
    }

    // The lane count is that of the creating thread's context, or 1 without one, and stays fixed
    // for the arrays made from it.
    ThreadContext* ctx = tctx_current();
    u32 lanes = ctx ? ctx->lanes : 1;
    // A lane's heap tag is its row plus one and is kept in a u8 with 0 for the system heap, which
    // bounds the number of lanes.
    QV_ASSERTF(lanes <= 254, "asset system: % lanes, at most 254", lanes);
    if (lanes == 0) lanes = 1;
    u32 per_lane = d.reads_per_lane ? d.reads_per_lane : 64;
    // All lanes share half of the open-file limit, at most 640. With 16 lanes, 64 reads each would
    // be 1024, so each gets 640 / 16 = 40; with a limit of 256 and 4 lanes, each gets 128 / 4 =
    // 32.
    u32 budget = os_max_open_files() / 2;
    if (budget > 640) budget = 640;
    if (lanes * per_lane > budget) per_lane = budget / lanes;
    // More lanes than budget divide to 0, and each lane still needs one read slot.
    if (per_lane == 0) per_lane = 1;
    s->lane_count = lanes;
    s->reads_per_lane = per_lane;
    s->lane_reserve = lane_reserve;
    s->lanes = (AssetLane*)asset_sys_alloc(s, (u64)lanes * sizeof(AssetLane), 1);
    for (u32 i = 0; i < lanes; i++) {
        AssetLane* lane = &s->lanes[i];
        lane->system = s;
        lane->row = i;
        lane->heap = tlsf_create(lane_reserve, commit < lane_reserve ? commit : lane_reserve, __FILE__, __LINE__);
        lane->heap->oom_fatal = 0;
        tlsf_allocator(&lane->locked.inner, lane->heap);
        // Lane memory is also freed by whichever thread drops the last reference, through
        // asset_heap_free_into, so each lane heap needs its own mutex.
        lane->locked.mutex = os_mutex_create();
        locked_allocator(&lane->alloc, &lane->locked);
        asset_lane_read_allocator(lane, &lane->read_alloc);
        lane->slots = (AssetReadSlot*)asset_sys_alloc(s, (u64)per_lane * sizeof(AssetReadSlot), 1);
        lane->arena = arena_create(lane_reserve, QV_KB(64), __FILE__, __LINE__);
    }
    s->cond = os_cond_create();
    mcr_queue_create(&s->tasks, &s->alloc, lanes + 1);
    s->task_data = (AssetTaskData*)asset_sys_alloc(s, (u64)(lanes + 1) * sizeof(AssetTaskData), 1);

    if (!d.no_builtin_types) asset_register_builtin_types(s);
    if (!d.no_source_extensions) asset_register_builtin_extensions(s);
    // The catalog request below takes this lock, so it must exist by then.
    s->lock = os_mutex_create();
    if (!d.no_builtin_types) {
        // The catalog is an ordinary typed asset: this call only queues it, and s->catalog keeps
        // the reference.
        AssetLoadDesc catalog = {};
        catalog.path = "catalog.qva";
        catalog.type_name = "AssetCatalogBlob";
        s->catalog = asset_load(s, &catalog);
    }
    // Published last, so that other systems find only a fully built record.
    if (QvApp* app = qv_app_get()) qv_system_set(app, fnv1a32_cstr("AssetSystem"), s);
    return s;
}

// No other thread may use the system any more. Entries are not released one by one: release
// listeners and unloaders are not called, and the remaining memory goes with the heaps.
void asset_system_destroy(AssetSystem* s) {
    if (!s) return;
    if (QvApp* app = qv_app_get()) qv_system_remove(app, "AssetSystem", s);
    os_mutex_destroy(s->lock);
    os_cond_destroy(s->cond);
    for (u32 i = 0; i < s->lane_count; i++) {
        AssetLane* lane = &s->lanes[i];
        for (u32 k = 0; k < lane->slot_count; k++) {
            // A read still running writes into the lane heap destroyed below: let it end first.
            if (lane->slots[k].file_read) {
                os_read_wait(lane->slots[k].file_read, 10000000);
                os_read_release(lane->slots[k].file_read);
            }
            if (lane->slots[k].http_request) os_http_release(lane->slots[k].http_request);
        }
        arena_destroy(lane->arena);
        tlsf_destroy(lane->heap);
        os_mutex_destroy(lane->locked.mutex);
    }
    // The lane records, their slots and s itself lie in this heap, so it goes last and nothing may
    // read s afterwards.
    os_mutex_destroy(s->heap_lock.mutex);
    tlsf_destroy(s->heap);
}

void asset_system_debug_print(AssetSystem* s) {
    os_mutex_lock(s->lock);
    u32 ready = 0;
    // The first count entries are the ones in use, without gaps, so no test for free slots is
    // needed.
    for (u32 i = 0; i < s->count; i++) {
        AssetEntry* e = &s->entries[i];
        QV_LOG_INFO("assets", "  % \xE2\x80\x94 %", e->path, asset_state_name(e->state));
        if (e->state == ASSET_STATE_READY) ready++;
    }
    QV_LOG_INFO("assets", "assets total: % (% ready)", s->count, ready);
    os_mutex_unlock(s->lock);
}

// Also counts entries whose last reference is just being released, until their slot is given back.
u32 asset_live_count(AssetSystem* s) {
    os_mutex_lock(s->lock);
    u32 n = s->count;
    os_mutex_unlock(s->lock);
    return n;
}

u32 asset_capacity(AssetSystem* s) {
    os_mutex_lock(s->lock);
    u32 n = s->capacity;
    os_mutex_unlock(s->lock);
    return n;
}

// ---- Requests ----

static const AssetStaticRow* find_static_locked(AssetSystem* s, const char* path, u32 id) {
    // The id is compared first as the cheap test; the path settles hash collisions.
    for (u32 i = 0; i < s->static_count; i++)
        if (s->statics[i].id == id && strcmp(s->statics[i].path, path) == 0) return &s->statics[i];
    return nullptr;
}

// Creates the entry with one reference, which belongs to the requester, and enters it in the path
// map. Queueing it and counting it in s->queued are left to the caller.
AssetHandle asset_entry_create_locked(AssetSystem* s, const AssetRequest* req, i32 priority, AssetCallbackNode* node) {
    if (!handle_array_slot_available(s->free_head, s->slot_count, s->capacity)) grow_entries(s);
    AssetEntry fresh = {};
    fresh.state = ASSET_STATE_QUEUED;
    fresh.path = asset_sys_strdup(s, req->path);
    fresh.id = req->id;
    fresh.type_hash = req->type_hash;
    fresh.raw = req->raw;
    fresh.refs = 1;
    fresh.priority = priority;
    fresh.callbacks = fresh.callbacks_tail = node;
    // Static data win over registered memory for the same path. They stay the caller's, so
    // memory_owned remains 0.
    if (const AssetStaticRow* row = find_static_locked(s, req->path, req->id)) {
        fresh.memory = (void*)row->data;
        fresh.memory_size = row->size;
        fresh.memory_compressed = row->compressed;
    } else {
        for (u32 i = 0; i < s->memory_count; i++) {
            AssetMemoryRow* m = &s->memories[i];
            if (m->id != req->id || strcmp(m->path, req->path) != 0) continue;
            fresh.memory = m->data;
            fresh.memory_size = m->size;
            // Registered memory serves one entry: ownership passes to the entry, and the row is
            // removed by moving the last row into its place. A load after the final release no
            // longer finds it.
            fresh.memory_owned = 1;
            asset_sys_free(s, m->path);
            s->memories[i] = s->memories[--s->memory_count];
            break;
        }
    }
    AssetHandle h = handle_array_add(s->slots, s->entries, s->dense_to_slot, &s->count, &s->slot_count, &s->free_head,
                                     s->capacity, &fresh, sizeof fresh);
    map_insert(s, entry_key(req->id, req->raw), h);
    return h;
}

// Each call adds one reference, whether the entry was found or created. *created is set only for a
// newly queued entry, so the caller must zero it first.
AssetHandle asset_request_locked(AssetSystem* s, const AssetRequest* req, i32 priority, AssetCallbackNode* node,
                                 u32* created) {
    AssetHandle h = asset_lookup_locked(s, req->path, req->id, req->raw);
    if (h) {
        asset_raise_priority_locked(s, h, priority);
        AssetEntry* e = asset_entry_locked(s, h);
        e->refs++;
        // A ready or failed entry will not run its callback list again, so the node is not linked.
        // The caller notices that callbacks_tail is not its node and keeps ownership.
        if (node && e->state != ASSET_STATE_READY && e->state != ASSET_STATE_FAILED) {
            if (e->callbacks_tail)
                e->callbacks_tail->next = node;
            else
                e->callbacks = node;
            e->callbacks_tail = node;
        }
        return h;
    }
    h = asset_entry_create_locked(s, req, priority, node);
    // Outside a remote root's paths stay below it: such a path never becomes a request.
    if (s->remote_root && !asset_path_is_safe(req->path)) {
        QV_LOG_ERROR("assets", "invalid asset: %. unsafe path refused", req->path);
        // The refused entry stays in the path map as failed, so later requests for the path find
        // it and share the failure until the last release.
        AssetEntry* e = asset_entry_locked(s, h);
        e->state = ASSET_STATE_FAILED;
        e->callbacks = e->callbacks_tail = nullptr;  // the caller keeps its node and frees it
        return h;
    }
    // A new entry needs both its heap item and its count in s->queued; asset_release lowers the
    // count if the entry goes while still queued.
    asset_queue_push_locked(s, h, priority);
    s->queued++;
    if (created) *created = 1;
    return h;
}

// Path mapping and the node's allocation come before the lock to keep the locked part short. The
// callback of an asset that is already ready runs here on the calling thread, before the caller
// has the returned handle, so it should use the handle in its result.
static AssetHandle request(AssetSystem* s, const AssetLoadDesc* desc, u32 raw) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    AssetRequest req;
    asset_request_build(s, desc->path ? desc->path : "", raw, 0, desc->type_name, &scope.allocator, &req);
    AssetCallbackNode* node = nullptr;
    if (desc->on_loaded) {
        node = (AssetCallbackNode*)asset_sys_alloc(s, sizeof *node, 1);
        node->callback = desc->on_loaded;
        node->user = desc->user;
    }
    u32 created = 0;
    os_mutex_lock(s->lock);
    AssetHandle h = asset_request_locked(s, &req, desc->priority, node, &created);
    AssetEntry* e = asset_entry_locked(s, h);
    // Tells who owns the node: as the tail it belongs to the entry, otherwise it is freed below.
    // For an entry that has already failed, the callback is not called at all.
    bool appended = node && (e->callbacks_tail == node);
    // Copied under the lock, because the entry may move or change as soon as the lock is dropped.
    AssetLoadResult now = {h, e->blob, e->size, desc->user};
    bool call_now = node && !appended && e->state == ASSET_STATE_READY;
    // Counted as a reader before the lock is dropped, so data replaced during the callback are not
    // freed under it.
    if (call_now) asset_reader_enter_locked(e);
    if (created) asset_wake_locked(s);
    os_mutex_unlock(s->lock);
    if (node && !appended) asset_sys_free(s, node);
    if (call_now) {
        desc->on_loaded(&now);
        os_mutex_lock(s->lock);
        asset_reader_leave_locked(s, h);
        os_mutex_unlock(s->lock);
    }
    temp_alloc_scope_end(&scope);
    return h;
}

AssetHandle asset_load(AssetSystem* s, const AssetLoadDesc* desc) {
    return request(s, desc, 0);
}

AssetHandle asset_load_raw(AssetSystem* s, const AssetLoadDesc* desc) {
    return request(s, desc, 1);
}

// Drops one reference; an invalid handle is ignored. The last one tears the entry down in two
// locked parts with the callbacks between them, and the slot and the bytes stay in place until the
// second part.
void asset_release(AssetSystem* s, AssetHandle h) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (!e) {
        os_mutex_unlock(s->lock);
        return;
    }
    if (e->refs > 1) {
        e->refs--;
        os_mutex_unlock(s->lock);
        return;
    }
    // Taken out of the map first, so a request for the same path made during the callbacks creates
    // a fresh entry instead of reviving this one.
    map_remove(s, entry_key(e->id, e->raw), h);
    e->refs = 0;
    // The heap item is left behind; asset_queue_top_locked drops it because the entry no longer
    // resolves.
    if (e->state == ASSET_STATE_QUEUED) s->queued--;
    // The lists are detached under the lock and released after it, because each nested
    // asset_release takes the lock itself.
    AssetHandle* deps = e->deps;
    u32 dep_count = e->dep_count;
    e->deps = nullptr;
    e->dep_count = 0;
    AssetHandle* next_deps = e->next_deps;  // those of data put in that never became its data
    u32 next_count = e->next_dep_count;
    e->next_deps = nullptr;
    e->next_dep_count = 0;
    u64 type_hash = e->type_hash;
    // Unloaders get null unless the asset was ready, so they must accept null.
    void* data = e->state == ASSET_STATE_READY ? e->blob : nullptr;
    os_mutex_unlock(s->lock);
    // Runs without the lock, so a listener may call back into the system. For this handle the
    // ordinary lookups already find nothing.
    for (u32 i = 0; i < s->release_count; i++)
        if (s->release_listeners[i].type_hash == type_hash)
            ((AssetReleaseFn*)s->release_listeners[i].callback)(s, h, s->release_listeners[i].user);
    for (u32 i = 0; i < s->unloader_count; i++)
        if (s->unloaders[i].type_hash == type_hash)
            ((AssetUnloadFn*)s->unloaders[i].callback)(data, h, s->unloaders[i].user);
    for (u32 i = 0; i < dep_count; i++) asset_release(s, deps[i]);
    for (u32 i = 0; i < next_count; i++) asset_release(s, next_deps[i]);
    os_mutex_lock(s->lock);
    asset_sys_free(s, deps);
    asset_sys_free(s, next_deps);
    // The entry may have moved while the lock was free, and with refs at 0 only entry_any_locked
    // still finds it.
    e = entry_any_locked(s, h);
    asset_sys_free(s, e->next_bytes);
    // Callbacks still waiting at the last release are dropped without being called.
    for (AssetCallbackNode* n = e->callbacks; n;) {
        AssetCallbackNode* next = n->next;
        asset_sys_free(s, n);
        n = next;
    }
    if (e->bytes) {
        asset_heap_free_into(s, e->heap, e->bytes);
        __atomic_sub_fetch(&s->live_bytes, (u64)e->size, __ATOMIC_RELAXED);
    }
    // While loading, registered memory belongs to the read slot, which frees it.
    if (e->memory_owned && e->memory && e->memory != e->bytes && e->state != ASSET_STATE_LOADING)
        asset_sys_free(s, e->memory);
    asset_sys_free(s, e->path);
    // Comes last, since it ends the handle and the entry's fields are read up to here.
    handle_array_remove(s->slots, s->entries, s->dense_to_slot, &s->count, &s->free_head, s->slot_count,
                        sizeof(AssetEntry), h);
    os_mutex_unlock(s->lock);
}

// Raising also raises the dependencies, while lowering changes this entry alone. A queued entry
// gets a new heap item either way, and the old one goes stale because its priority no longer
// matches.
void asset_set_priority(AssetSystem* s, AssetHandle h, i32 priority) {
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    if (e && priority > e->priority) {
        asset_raise_priority_locked(s, h, priority);
    } else if (e && priority < e->priority) {
        e->priority = priority;
        if (e->state == ASSET_STATE_QUEUED) asset_queue_push_locked(s, h, priority);
    }
    os_mutex_unlock(s->lock);
}

// Raises the entry's version and the system's change count without touching the data, so that
// whoever compares versions sees a change.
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

// A blob entry is found under its path with the source extension's mapping, a raw entry under the
// mapped path alone (as their requests name them).
static AssetHandle find_ready_in(AssetSystem* s, const char* mapped, Allocator* a) {
    // The index is the raw flag: paths[0] is for the typed entry, which is tried first, and
    // paths[1] for the raw one. Both are built before the lock is taken.
    const char* paths[2] = {asset_apply_source_extension(s, mapped, a), mapped};
    AssetHandle found = 0;
    os_mutex_lock(s->lock);
    for (u32 raw = 0; raw < 2 && !found; raw++) {
        AssetHandle h = asset_lookup_locked(s, paths[raw], fnv1a32_cstr(paths[raw]), raw);
        AssetEntry* e = asset_entry_locked(s, h);
        if (e && e->state == ASSET_STATE_READY) found = h;
    }
    os_mutex_unlock(s->lock);
    return found;
}

// Finds only ready assets and returns 0 for anything still loading, failed or unknown. It adds no
// reference.
static AssetHandle find_ready(AssetSystem* s, const char* path) {
    if (!path) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 deferred = 0;
    // The first try uses the cheap mapping that asks neither the catalog nor the disk. The full
    // mapping follows only when that path was a guess and nothing ready was found under it.
    char* guess = asset_map_path(s, path, &deferred, &scope.allocator);
    AssetHandle found = find_ready_in(s, guess, &scope.allocator);
    if (!found && deferred)
        found = find_ready_in(s, asset_map_path(s, path, nullptr, &scope.allocator), &scope.allocator);
    temp_alloc_scope_end(&scope);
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

const AssetEntry* asset_find_by_path(AssetSystem* s, const char* path) {
    return asset_get_entry(s, find_ready(s, path));
}

void* asset_get_data_by_path(AssetSystem* s, const char* path) {
    return asset_get_blob(s, find_ready(s, path));
}

// Returns the stored bytes rather than the finalized blob. out_size is written on every path, with
// 0 when nothing was found, so it must not be null.
void* asset_get_bytes_by_path(AssetSystem* s, const char* path, u32* out_size) {
    AssetHandle h = find_ready(s, path);
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    void* bytes = e ? e->bytes : nullptr;
    *out_size = e ? e->size : 0;
    os_mutex_unlock(s->lock);
    return bytes;
}

// Generates a getter that copies one field under the lock and returns the none value for a handle
// without a live entry. For path only the pointer is copied, so the text lasts no longer than the
// entry.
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

// Returns null in every state but ready, so a blob that is not finished is not given out.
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

// Each level takes the lock for itself and drops it before going deeper. The depth limit also ends
// the walk when dependencies form a cycle.
const char* asset_failed_dependency_path(AssetSystem* s, AssetHandle h, u32 depth) {
    if (depth > 8) return nullptr;
    AssetHandle failed = 0;
    const char* path = nullptr;
    os_mutex_lock(s->lock);
    AssetEntry* e = asset_entry_locked(s, h);
    for (u32 i = 0; e && i < e->dep_count && !failed; i++) {
        AssetEntry* d = asset_entry_locked(s, e->deps[i]);
        if (d && d->state == ASSET_STATE_FAILED) {
            failed = e->deps[i];
            path = d->path;
        }
    }
    os_mutex_unlock(s->lock);
    if (!failed) return nullptr;
    // Null from below means the failed dependency has no failed dependency of its own, so its own
    // path is the answer.
    const char* deeper = asset_failed_dependency_path(s, failed, depth + 1);
    return deeper ? deeper : path;
}

// Needs no lock: the atomic add gives concurrent callers different numbers, and no other data
// depend on its order.
u32 asset_next_import_id(AssetSystem* s) {
    return __atomic_add_fetch(&s->import_counter, 1u, __ATOMIC_RELAXED);
}

// A handle written into the reference gives the entry directly; without one the path is mapped and
// searched on each call. No reference is added, so the caller must keep the asset loaded while it
// uses the data.
void* asset_ref_data(AssetSystem* s, const BlobAssetRef* ref) {
    const char* path = blob_string_text(&ref->path);
    if (handle_generation(ref->handle) != 0) {
        os_mutex_lock(s->lock);
        AssetEntry* e = asset_entry_locked(s, ref->handle);
        void* blob = e ? e->blob : nullptr;
        os_mutex_unlock(s->lock);
        QV_ASSERTF(e, "blob asset handle pointed to a invalid entry: %", path);
        QV_ASSERTF(blob,
                   "blob asset handle has invalid data, make sure asset_is_ready is true before calling this "
                   "function: %",
                   path);
        return blob;
    }
    AssetHandle h = find_ready(s, path);
    QV_ASSERTF(h, "could not find asset entry for blob path: %", path);
    void* blob = asset_get_blob(s, h);
    QV_ASSERTF(blob,
               "blob asset handle has invalid data, make sure asset_isready is true before calling this function: %",
               path);
    return blob;
}

// Gives the stored bytes and their size, by handle if one is written, else by path. An unknown
// path yields null and size 0, while a handle without a live entry asserts.
void* asset_ref_bytes(AssetSystem* s, const BlobAssetRef* ref, u32* out_size) {
    if (handle_generation(ref->handle) != 0) {
        os_mutex_lock(s->lock);
        AssetEntry* e = asset_entry_locked(s, ref->handle);
        void* bytes = e ? e->bytes : nullptr;
        *out_size = e ? e->size : 0;
        os_mutex_unlock(s->lock);
        QV_ASSERTF(e, "BlobAssetRef handle invalid");
        return bytes;
    }
    return asset_get_bytes_by_path(s, blob_string_text(&ref->path), out_size);
}
