// cook_cache.cpp: the stamp table and type map, per-lane recording, the up-to-date rule, the touch
// step and the manifest's load and save.
#include "engine/assets/cook/cook_cache.h"

#include <string.h>

#include "engine/assets/cook/cook_hash.h"
#include "lib/checksum.h"
#include "lib/data/reflect.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

// ---- Maps (open addressing, linear probing, at most half full) ----

static CookMapSlot* cache_slots_new(Allocator* a, u32 count) {
    // The slots are allocated without asking for cleared memory, and index 0 is a real entry. The
    // loop therefore has to mark each slot empty before the first probe, or the probes would
    // follow garbage.
    CookMapSlot* slots = (CookMapSlot*)a->alloc(a->user, (u64)count * sizeof(CookMapSlot), 8, 0);
    for (u32 i = 0; i < count; i++) slots[i] = {0, COOK_CACHE_EMPTY_SLOT};
    return slots;
}

// Does not look for the same hash or key, so the caller must already know the key is absent.
// Masking with slot_count - 1 works as a modulo only while the count is a power of two, and the
// loop ends only because the table is never full.
static void cache_slot_put(CookMapSlot* slots, u32 slot_count, u32 hash, u32 index) {
    for (u32 s = hash & (slot_count - 1);; s = (s + 1) & (slot_count - 1))
        if (slots[s].index == COOK_CACHE_EMPTY_SLOT) {
            slots[s] = {hash, index};
            return;
        }
}

// The stored hash is compared first, so strcmp runs only on likely matches. Two keys with one hash
// are still told apart by their text. Entries are never removed from the map, so the first empty
// slot on the probe path proves the key absent.
static i64 stamp_find_index(const CookCache* c, const char* key) {
    if (!c->open || !key) return -1;
    u32 hash = fnv1a32_cstr(key);
    for (u32 s = hash & (c->stamp_slot_count - 1);; s = (s + 1) & (c->stamp_slot_count - 1)) {
        const CookMapSlot* slot = &c->stamp_slots[s];
        if (slot->index == COOK_CACHE_EMPTY_SLOT) return -1;
        if (slot->hash == hash && strcmp(c->stamps[slot->index].key, key) == 0) return slot->index;
    }
}

// Replaces the key's stamp in its place or appends a new entry.
static void stamp_put(CookCache* c, const CookStamp* stamp) {
    // Copies the struct, not the key, paths and types it points to; those must live as long as the
    // table. Replacing in place leaves the entry's index, and so its map slot, valid.
    i64 at = stamp_find_index(c, stamp->key);
    if (at >= 0) {
        c->stamps[at] = *stamp;
        return;
    }
    // Keeps the map at most half full after the insertion. With 65536 slots the test first holds
    // at 32768 entries (65538 > 65536), so the 32769th key doubles the map to 131072. Doubling
    // keeps the count a power of two. Slot positions depend on the mask, so each entry is put
    // again from its key.
    if (c->stamp_slot_count < 2 * c->stamp_count + 2) {
        c->stamp_slot_count *= 2;
        c->stamp_slots = cache_slots_new(&c->allocator, c->stamp_slot_count);
        for (u32 i = 0; i < c->stamp_count; i++)
            cache_slot_put(c->stamp_slots, c->stamp_slot_count, fnv1a32_cstr(c->stamps[i].key), i);
    }
    c->stamps = (CookStamp*)array_grow(c->stamps, &c->stamp_capacity, c->stamp_count + 1, sizeof(CookStamp), 0,
                                       &c->allocator, 0);
    c->stamps[c->stamp_count] = *stamp;
    cache_slot_put(c->stamp_slots, c->stamp_slot_count, fnv1a32_cstr(stamp->key), c->stamp_count);
    c->stamp_count++;
}

// Keyed by the name hash alone, with no name compared. The first loop only looks for a duplicate.
// The slot it stops at is not reused, because the map may be rebuilt below, and cache_slot_put
// probes again.
static void type_put(CookCache* c, u32 type_hash, u64 layout) {
    for (u32 s = type_hash & (c->type_slot_count - 1);; s = (s + 1) & (c->type_slot_count - 1)) {
        if (c->type_slots[s].index == COOK_CACHE_EMPTY_SLOT) break;
        if (c->type_slots[s].hash == type_hash) return;  // the first type of a name hash wins
    }
    if (c->type_slot_count < 2 * c->type_count + 2) {
        c->type_slot_count *= 2;
        c->type_slots = cache_slots_new(&c->allocator, c->type_slot_count);
        for (u32 i = 0; i < c->type_count; i++)
            cache_slot_put(c->type_slots, c->type_slot_count, c->types[i].type_hash, i);
    }
    c->types = (CookTypeLayout*)array_grow(c->types, &c->type_capacity, c->type_count + 1, sizeof(CookTypeLayout), 0,
                                           &c->allocator, 0);
    c->types[c->type_count] = {type_hash, layout};
    cache_slot_put(c->type_slots, c->type_slot_count, type_hash, c->type_count);
    c->type_count++;
}

// 0 means an unknown type or a closed cache. It cannot be mistaken for a layout, since
// cook_type_layout_hash turns 0 into 1.
u64 cook_cache_type_layout(const CookCache* c, u32 type_hash) {
    if (!c->open) return 0;
    for (u32 s = type_hash & (c->type_slot_count - 1);; s = (s + 1) & (c->type_slot_count - 1)) {
        const CookMapSlot* slot = &c->type_slots[s];
        if (slot->index == COOK_CACHE_EMPTY_SLOT) return 0;
        if (slot->hash == type_hash) return c->types[slot->index].layout_hash;
    }
}

// Each step feeds the previous result forward, so the order of types matters; cache_record_into
// sorts them before calling. A type that is no longer registered contributes layout 0, which
// changes the result and makes the stamps that used it stale.
u64 cook_cache_types_hash(const CookCache* c, const u32* types, u32 count) {
    u64 h = hash_mix((u64)count ^ 0x7479706573ull, 0);
    for (u32 i = 0; i < count; i++) h = hash_mix(hash_mix(h ^ types[i], 0) ^ cook_cache_type_layout(c, types[i]), 0);
    return h;
}

// ---- Open and close ----

static void cache_load_manifest(CookCache* c) {
    // A file that is absent or has another header is dropped silently and the cache starts empty.
    // Only a manifest that passes the header test and then fails to read is worth a warning.
    OsFileData file = os_read_file(c->index_path, &c->allocator);
    if (!file.ok || !cook_manifest_header_ok(file.data, file.size)) return;
    const char* error = nullptr;
    u32 count = 0;
    CookStamp* stamps = cook_manifest_read(file.data, file.size, &count, &c->allocator, &error);
    if (!stamps) {
        QV_LOG_WARN("assets", "cook: stamp manifest % is damaged (%); every step cooks again", c->index_path, error);
        return;
    }
    // Goes through stamp_put, so if the manifest holds a key twice the later entry wins.
    for (u32 i = 0; i < count; i++) stamp_put(c, &stamps[i]);
}

// Resets the whole struct first, so required_mask is 0 afterwards and a caller that needs a mask
// must set it after opening. out_dir is kept as a pointer, so the text it refers to must outlive
// the cache.
void cook_cache_open(CookCache* c, const CookLayout* layout, Allocator* allocator, u32 lane_count) {
    if (lane_count == 0) lane_count = 1;
    QV_ASSERTF(lane_count <= COOK_CACHE_MAX_LANES, "cook_cache_open: % lanes, at most %", lane_count,
               COOK_CACHE_MAX_LANES);
    *c = {};
    c->allocator = *allocator;
    c->lane_count = lane_count;
    c->out_dir = layout->assets.out_dir;
    c->index_path = (char*)string_fmt(&c->allocator, "%/cook_stamps.index", FMT_ARGS(layout->assets.out_dir)).value;
    c->stamp_slot_count = COOK_CACHE_STAMP_SLOTS;
    c->stamp_slots = cache_slots_new(&c->allocator, c->stamp_slot_count);
    c->lanes = (CookCacheLane*)c->allocator.alloc(c->allocator.user, lane_count * sizeof(CookCacheLane), 8, 1);
    for (u32 i = 0; i < lane_count; i++) {
        // Each lane gets an arena of its own, which is what lets cache_append run without a lock.
        CookCacheLane* lane = &c->lanes[i];
        lane->arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
        arena_allocator(&lane->allocator, lane->arena);
        lane->pending_capacity = COOK_CACHE_PENDING_CAPACITY;
        lane->pending = (CookStamp*)arena_push(lane->arena, lane->pending_capacity * sizeof(CookStamp), 8, 0);
    }
    // Must be set before the manifest loads: stamp_find_index answers -1 on a cache that is not
    // open, so stamp_put would append duplicates instead of replacing them.
    c->open = 1;
    c->type_slot_count = COOK_CACHE_TYPE_SLOTS;
    c->type_slots = cache_slots_new(&c->allocator, c->type_slot_count);
    u32 type_count = 0;
    const TypeDesc* const* types = type_table_dense_entries(&type_count);
    for (u32 i = 0; i < type_count; i++) type_put(c, fnv1a32_cstr(types[i]->name), cook_type_layout_hash(types[i]));
    cache_load_manifest(c);
}

// Pending stamps that were not saved are lost. Stamps merged by cook_cache_save still point into
// the lane arenas, so pointers obtained from cook_cache_find must not be used after this.
void cook_cache_close(CookCache* c) {
    if (!c->open) return;
    for (u32 i = 0; i < c->lane_count; i++) arena_destroy(c->lanes[i].arena);
    c->open = 0;
}

// ---- Queries ----

const CookStamp* cook_cache_find(const CookCache* c, const char* key) {
    // The result points into the stamp table. A save may overwrite the entry or grow the array, so
    // do not hold the pointer across one.
    i64 at = stamp_find_index(c, key);
    return at >= 0 ? &c->stamps[at] : nullptr;
}

u32 cook_cache_input_count(const CookCache* c, const char* key) {
    const CookStamp* s = cook_cache_find(c, key);
    return s ? s->input_count : 0;
}

const CookStamp* cook_cache_stamps(const CookCache* c, u32* count) {
    *count = c->open ? c->stamp_count : 0;
    return c->stamps;
}

// ---- Recording ----

static CookCacheLane* cache_lane(CookCache* c) {
    // A thread without a context takes lane 0. Since lanes have no lock, such a thread must not
    // record while the thread with slot 0 does.
    ThreadContext* ctx = tctx_current();
    u32 slot = ctx ? ctx->slot : 0;
    QV_ASSERTF(slot < c->lane_count, "cook_cache_record: thread slot % is not below the cache's % lanes", slot,
               c->lane_count);
    return &c->lanes[slot];
}

static char* lane_dup(Allocator* a, const char* text) {
    return cstr_dup_n(a, text, cstr_len(text));
}

// The inputs' times and sizes, read before their contents are hashed.
static OsFileInfo* cache_input_times(const char* const* inputs, u32 input_count, Allocator* a) {
    // Asks for at least one element, so an empty input list never becomes a zero-byte request.
    OsFileInfo* infos = (OsFileInfo*)a->alloc(a->user, (input_count ? input_count : 1) * sizeof(OsFileInfo), 8, 1);
    for (u32 i = 0; i < input_count; i++) infos[i] = os_file_info(inputs[i]);
    return infos;
}

// Steps 4 to 6 of recording: file times and sizes, the clock, and the copy into the lane. The times
// were read before the hash (`before`); an input whose time or size moved since was written while
// it was hashed, so its stamp row gets a time no file has and the next check hashes it again.
static void cache_append(CookCacheLane* lane, const char* key, u64 inputs_hash, u32 mask, const char* const* inputs,
                         const OsFileInfo* before, u32 input_count, const char* const* outputs, u32 output_count,
                         const u32* types, u32 type_count, u64 types_hash) {
    Allocator* a = &lane->allocator;
    CookStamp s = {};
    // The key, the paths and the type list are copied into the lane arena, so the caller's strings
    // and scratch may go away once the record call returns.
    s.key = lane_dup(a, key);
    s.inputs_hash = inputs_hash;
    s.mask = mask;
    s.version = COOK_STAMP_VERSION;
    s.input_count = input_count;
    s.inputs = (CookStampFile*)a->alloc(a->user, (input_count ? input_count : 1) * sizeof(CookStampFile), 8, 1);
    for (u32 i = 0; i < input_count; i++) {
        OsFileInfo info = os_file_info(inputs[i]);
        // Example: an input is 120 bytes with time 5000 before hashing and time 5001 now. held is
        // false and the row becomes time 0, size 0, which cook_cache_check cannot match by time,
        // so it falls back to the contents.
        bool held = info.exists && before[i].exists && info.last_write_us == before[i].last_write_us &&
                    info.size == before[i].size;
        s.inputs[i] = {lane_dup(a, inputs[i]), held ? (i64)info.last_write_us : 0, held ? info.size : 0};
    }
    s.output_count = output_count;
    const char** outs = (const char**)a->alloc(a->user, (output_count ? output_count : 1) * sizeof(char*), 8, 1);
    for (u32 i = 0; i < output_count; i++) outs[i] = lane_dup(a, outputs[i]);
    s.outputs = outs;
    u32* t = (u32*)a->alloc(a->user, (type_count ? type_count : 1) * 4u, 4, 0);
    // Guarded because types may be null when the count is 0, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (type_count) memcpy(t, types, type_count * 4u);
    s.types = t;
    s.type_count = type_count;
    s.types_hash = types_hash;
    // Milliseconds scaled to the microseconds of file times, so it is rounded down. At clock 1234
    // ms the stamp reads 1234000; a file written at 1233900 can be trusted on its time, while one
    // written at 1234600 is hashed at the next check.
    s.stamp_time = (i64)os_unix_time_ms() * 1000;
    if (lane->pending_count == lane->pending_capacity) {
        u32 grown = lane->pending_capacity ? lane->pending_capacity * 2 : 8;
        // The arena has no per-block free here: the old list stays behind until the lane's arena
        // is destroyed. From 256 entries the list grows to 512.
        CookStamp* list = (CookStamp*)arena_push(lane->arena, (u64)grown * sizeof(CookStamp), 8, 0);
        memcpy(list, lane->pending, lane->pending_count * sizeof(CookStamp));
        lane->pending = list;
        lane->pending_capacity = grown;
    }
    lane->pending[lane->pending_count++] = s;
}

static void cache_record_into(CookCache* c, CookCacheLane* lane, const char* key, const CookStampDesc* d,
                              Allocator* allocator) {
    // Insertion sort that drops repeats, so the same set of types gives the same types hash in
    // whatever order the cooker lists them. {9, 4, 9, 2} goes through {9}, {4, 9}, {4, 9} and ends
    // as {2, 4, 9} with n = 3.
    u32* sorted = (u32*)allocator->alloc(allocator->user, (d->type_count ? d->type_count : 1) * 4u, 4, 0);
    u32 n = 0;
    for (u32 i = 0; i < d->type_count; i++) {
        u32 t = d->types[i], at = 0;
        while (at < n && sorted[at] < t) at++;
        if (at < n && sorted[at] == t) continue;
        memmove(sorted + at + 1, sorted + at, (n - at) * 4u);
        sorted[at] = t;
        n++;
    }
    u32 ok = 0;
    // Has to come before the hashing below: cache_append compares these times with fresh ones to
    // notice a file that was written in between.
    OsFileInfo* before = cache_input_times(d->inputs, d->input_count, allocator);
    u64 inputs_hash = cook_inputs_hash(d->inputs, d->input_count, COOK_STAMP_VERSION, d->input_hashes, allocator, &ok);
    // An input that could not be hashed (missing, unreadable) folds in as 0, as an empty file does:
    // the stamp is kept under the hash turned over, so that no later contents confirm it.
    if (!ok) inputs_hash = ~inputs_hash;
    u64 types_hash = cook_cache_types_hash(c, sorted, n);
    cache_append(lane, key, inputs_hash, d->mask, d->inputs, before, d->input_count, d->outputs, d->output_count,
                 sorted, n, types_hash);
}

void cook_cache_record(CookCache* c, const char* key, const CookStampDesc* d, Allocator* allocator) {
    // On a closed cache this does nothing. The stamp only joins the lane's pending list, so finds
    // and checks do not see it until cook_cache_save merges it.
    if (c->open) cache_record_into(c, cache_lane(c), key, d, allocator);
}

void cook_cache_record_files(CookCache* c, const char* key, const char* const* inputs, u32 input_count,
                             const char* const* outputs, u32 output_count, Allocator* allocator) {
    // The zeroed rest means no mask, no types and no given hashes: the inputs are read and hashed
    // here, and later checks skip the type comparison.
    CookStampDesc d = {};
    d.inputs = inputs;
    d.input_count = input_count;
    d.outputs = outputs;
    d.output_count = output_count;
    cook_cache_record(c, key, &d, allocator);
}

// ---- Checking and touching ----

// Inside the output folder: below out_dir and with no ".." component on the way.
static u32 cache_path_inside(const char* path, const char* out_dir) {
    String rest;
    if (!cook_strip_prefix(String{path, cstr_len(path)}, out_dir, &rest)) return 0;
    return cook_source_name_ok(rest.value);
}

void cook_stamp_touch_outputs(const CookStamp* stamp, const char* out_dir, const char* reference) {
    if (!stamp || !reference) return;
    OsFileInfo ref = os_file_info(reference);
    // A missing reference gives time 0, and no output is older than that, so nothing is touched.
    // Times only move forward: with a reference at 900, an output at 700 is set to 900 and one at
    // 950 stays.
    u64 t = ref.exists ? ref.last_write_us : 0;
    for (u32 i = 0; i < stamp->output_count; i++) {
        const char* path = stamp->outputs[i];
        if (!cache_path_inside(path, out_dir)) {
            QV_LOG_WARN("assets", "cook: stamp % lists % outside %; its time is left alone", stamp->key, path, out_dir);
            continue;
        }
        OsFileInfo info = os_file_info(path);
        if (info.exists && info.last_write_us < t) os_set_file_time(path, t);
    }
}

void cook_cache_touch_outputs(const CookCache* c, const char* key, const char* reference) {
    cook_stamp_touch_outputs(cook_cache_find(c, key), c->out_dir, reference);
}

u32 cook_cache_check(CookCache* c, const char* key, const char* reference, u32 touch, Allocator* allocator) {
    const CookStamp* s = cook_cache_find(c, key);
    if (!s) return 0;
    // A stamp with mask 0 passes whatever is required. Otherwise it must hold every required bit:
    // with 3 required, a stamp of 1 fails and one of 7 passes.
    if (s->mask && (s->mask & c->required_mask) != c->required_mask) return 0;
    if (s->version != COOK_STAMP_VERSION) return 0;
    // Recomputed from the layouts registered when the cache opened, so a type that changed shape
    // since the stamp makes the step run again even if no file moved.
    if (s->type_count && cook_cache_types_hash(c, s->types, s->type_count) != s->types_hash) return 0;
    // Outputs only have to exist; their times and contents play no part in the answer.
    for (u32 i = 0; i < s->output_count; i++)
        if (!os_file_info(s->outputs[i]).exists) return 0;
    // A stamp without inputs stays unchanged and counts as up to date once the tests above pass.
    u32 unchanged = 1;
    for (u32 i = 0; i < s->input_count && unchanged; i++) {
        OsFileInfo info = os_file_info(s->inputs[i].path);
        // A file written in the stamp's own instant, or later, is not trusted on its time.
        unchanged = info.exists && (i64)info.last_write_us == s->inputs[i].mtime && info.size == s->inputs[i].size &&
                    (i64)info.last_write_us < s->stamp_time;
    }
    if (!unchanged) {
        const char** paths =
            (const char**)allocator->alloc(allocator->user, (s->input_count + 1) * sizeof(char*), 8, 0);
        for (u32 i = 0; i < s->input_count; i++) paths[i] = s->inputs[i].path;
        u32 ok = 0;
        // Same order as in cache_record_into: times first, then contents, so that the refreshed
        // stamp does not vouch for a file written during the hashing.
        OsFileInfo* before = cache_input_times(paths, s->input_count, allocator);
        u64 h = cook_inputs_hash(paths, s->input_count, COOK_STAMP_VERSION, nullptr, allocator, &ok);
        if (!ok || h != s->inputs_hash) return 0;
        // Only the times moved: a fresh stamp lets the next run after a save take the fast path.
        cache_append(cache_lane(c), s->key, s->inputs_hash, s->mask, paths, before, s->input_count, s->outputs,
                     s->output_count, s->types, s->type_count, s->types_hash);
    }
    // Runs whether the times or the contents gave the answer. s is still valid here, because the
    // refreshed stamp went to the lane's list and not into the table.
    if (touch && reference) cook_stamp_touch_outputs(s, c->out_dir, reference);
    return 1;
}

u32 cook_cache_is_up_to_date(CookCache* c, const char* key, Allocator* allocator) {
    return cook_cache_check(c, key, nullptr, 0, allocator);
}

u32 cook_cache_is_up_to_date_touch(CookCache* c, const char* key, const char* reference, Allocator* allocator) {
    return cook_cache_check(c, key, reference, 1, allocator);
}

// ---- Saving ----

void cook_cache_save(CookCache* c) {
    if (!c->open) return;
    for (u32 l = 0; l < c->lane_count; l++) {
        CookCacheLane* lane = &c->lanes[l];
        for (u32 i = 0; i < lane->pending_count; i++) {
            // Lanes merge in index order and each lane in recording order, so when a key was
            // recorded more than once the last one merged wins.
            stamp_put(c, &lane->pending[i]);
            c->dirty = 1;
        }
        // Only the count is reset. The lane's arena must stay, because the merged stamps still
        // point to their strings and lists inside it.
        lane->pending_count = 0;
    }
    if (!c->dirty) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, allocator_arena(&c->allocator));
    const CookStamp** order =
        (const CookStamp**)scope.allocator.alloc(scope.allocator.user, (c->stamp_count + 1) * sizeof(void*), 8, 0);
    // The manifest writer takes pointers, so the stamps are passed in entry order without copying
    // them.
    for (u32 i = 0; i < c->stamp_count; i++) order[i] = &c->stamps[i];
    u32 size = 0;
    void* bytes = cook_manifest_write(order, c->stamp_count, &scope.allocator, &size);
    // Written beside the old file and renamed over it: a crash mid-write leaves the old manifest.
    if (!bytes || !cook_write_if_changed(c->index_path, bytes, size, &scope.allocator))
        QV_LOG_ERROR("assets",
                     "cook: stamp manifest % was not written; the next run cooks again what this one recorded",
                     c->index_path);
    c->dirty = 0;
    temp_alloc_scope_end(&scope);
}

void cook_cache_record_one(const char* source_path, const char* output_path, const u32* types, u32 type_count) {
    // Holds all of this call's cache memory except the lane arena, which cook_cache_close
    // destroys. Opening loads the existing manifest, so the save writes its entries back together
    // with the new one.
    Arena* work = ARENA_CREATE(QV_MB(256), QV_MB(1));
    Allocator a;
    arena_allocator(&a, work);
    CookLayout layout;
    cook_layout_default(&layout);
    CookCache cache;
    cook_cache_open(&cache, &layout, &a, 1);
    CookStampDesc d = {};
    d.inputs = &source_path;
    d.input_count = 1;
    d.outputs = &output_path;
    d.output_count = 1;
    d.types = types;
    d.type_count = type_count;
    // The cache is this call's alone: its one lane serves whichever thread calls.
    cache_record_into(&cache, &cache.lanes[0], cook_deps_path(&layout.assets, source_path, &a), &d, &a);
    // Must come before the close, which destroys the arena that holds the pending stamp.
    cook_cache_save(&cache);
    cook_cache_close(&cache);
    arena_destroy(work);
}
