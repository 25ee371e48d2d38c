// Processing of a CPU profile capture: distinct addresses, the shared call tree, symbols and the
// processed blob.
#include "lib/profiler/profile_process.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/profiler/profile_symbols.h"
#include "os/os_log.h"

u32 profile_processed_check(const ProfileProcessedBlob* blob) {
    if (blob->header.layout_hash == QV_PROFILE_LAYOUT) return 1;
    QV_LOG_ERROR("profiler", "profiler: processed profile layout % is not %; reprocess the capture",
                 blob->header.layout_hash, QV_PROFILE_LAYOUT);
    return 0;
}

template <typename T>
static const T* typed(const BlobPtr* p, const char* type_name, u32* count) {
    *count = blob_ptr_count(p);
    return (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type_name), type_name);
}

void profile_view(const ProfileProcessedBlob* b, ProfileView* v) {
    v->threads = typed<ProfileProcessedThread>(&b->threads, QV_PROFILE_PROCESSED_THREAD_TYPE, &v->thread_count);
    v->nodes = typed<ProfileStackNode>(&b->stack_table, QV_PROFILE_STACK_NODE_TYPE, &v->node_count);
    v->frames = typed<ProfileFrameEntry>(&b->frame_table, QV_PROFILE_FRAME_ENTRY_TYPE, &v->frame_count);
    v->strings = typed<StringBlob>(&b->string_table, QV_PROFILE_STRING_TYPE, &v->string_count);
    v->timestamps = typed<u64>(&b->frame_timestamps, QV_PROFILE_U64_TYPE, &v->timestamp_count);
    v->frame_counters =
        typed<ProfileHWCounters>(&b->frame_hw_counters, QV_PROFILE_HW_COUNTERS_TYPE, &v->frame_counter_count);
    v->zones = typed<ProfileZoneBlob>(&b->zones, QV_PROFILE_ZONE_TYPE, &v->zone_count);
    v->zone_threads = typed<u8>(&b->zone_threads, QV_PROFILE_U8_TYPE, &v->zone_thread_count);
    v->zone_counters = typed<ProfileHWCounters>(&b->zone_counters, QV_PROFILE_HW_COUNTERS_TYPE, &v->zone_counter_count);
    v->zone_names = typed<StringBlob>(&b->zone_names, QV_PROFILE_STRING_TYPE, &v->zone_name_count);
}

const ProfileProcessedSample* profile_thread_samples(const ProfileProcessedThread* thread) {
    u32 count = 0;
    return typed<ProfileProcessedSample>(&thread->samples, QV_PROFILE_PROCESSED_SAMPLE_TYPE, &count);
}

void profile_thread_order(const ProfileView* v, u32* order) {
    for (u32 t = 0; t < v->thread_count; t++) {
        u32 j = t;
        for (; j > 0 && v->threads[order[j - 1]].thread_idx > v->threads[t].thread_idx; j--) order[j] = order[j - 1];
        order[j] = t;
    }
}

const char* profile_view_string(const ProfileView* v, i32 i, u32* length) {
    if (i < 0 || (u32)i >= v->string_count) return nullptr;
    *length = v->strings[i].len;
    return blob_string_text(&v->strings[i]);
}

u32 profile_stack_frames(const ProfileView* v, i32 node, i32* out, u32 max) {
    u32 n = 0;
    while (node >= 0 && (u32)node < v->node_count && n < max) {
        i32 frame = v->nodes[node].frame_idx;
        if (frame < 0 || (u32)frame >= v->frame_count) break;
        out[n++] = frame;
        node = v->nodes[node].parent;
    }
    for (u32 i = 0; i < n / 2; i++) {
        i32 t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
    }
    return n;
}

// Distinct u64 keys numbered in the order first met, found through an open-addressed index with
// linear probing that doubles once it is QV_PROFILE_INDEX_LOAD full. An entry is 0 when empty,
// else the key's index + 1 in its low bits and the key hash's own high bits above them: most
// entries that do not match are told apart there, without fetching their key (a cache miss in a
// large table), which keeps long probes cheap at that load. The keys have room reserved for all a
// capture can hold, so they stay in place as they arrive and only the pages written are touched;
// a capture whose samples share frames may hold more, and then the room doubles.
struct KeyTable {
    u64* keys;
    u32 count;
    u32 room;  // keys that fit before they move
    u32* slots;
    u32 mask;        // slots - 1
    u32 grow_at;     // count at which the index doubles
    u32 index_mask;  // the low bits of an entry that hold index + 1: room fits in them
    Arena* arena;
};

// Entries of the index in use, in eighths, before it doubles. The tags keep probes through a
// fuller index cheap, and a fuller index is a smaller one for the caches.
#define QV_PROFILE_INDEX_LOAD 5u

static u32 key_hash(u64 key) {
    return (u32)((key * 0x9E3779B97F4A7C15ull) >> 32);
}

static u32 key_entry(const KeyTable* t, u32 index, u32 hash) {
    return (hash & ~t->index_mask) | (index + 1);
}

// Whether an entry may be the key of this hash; the key decides.
static u32 key_entry_may_be(const KeyTable* t, u32 entry, u32 hash) {
    return ((entry ^ hash) & ~t->index_mask) == 0;
}

static u32 key_entry_index(const KeyTable* t, u32 entry) {
    return (entry & t->index_mask) - 1;
}

static void key_table_index(KeyTable* t, u32 slot_count) {
    t->slots = arena_push_array(t->arena, u32, slot_count);
    t->mask = slot_count - 1;
    t->grow_at = (u32)((u64)slot_count * QV_PROFILE_INDEX_LOAD / 8);
    u32 bits = 32 - (u32)__builtin_clz(t->room);
    t->index_mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    // The slots are scattered: fetching a few ahead overlaps their misses.
    const u32 ahead = 16;
    for (u32 i = 0; i < t->count; i++) {
        if (i + ahead < t->count) __builtin_prefetch(&t->slots[key_hash(t->keys[i + ahead]) & t->mask], 1);
        u32 hash = key_hash(t->keys[i]);
        u32 h = hash;
        while (t->slots[h & t->mask]) h++;
        t->slots[h & t->mask] = key_entry(t, i, hash);
    }
}

// Room for n more keys, in place and indexed.
static void key_table_make_room(KeyTable* t, u32 n) {
    u32 slot_count = t->mask + 1;
    if (t->count + n > t->room) {
        u32 room = t->room;
        while (t->count + n > room) room *= 2;
        u64* keys = (u64*)arena_push(t->arena, sizeof(u64) * (u64)room, alignof(u64), 0);  // written before read
        memcpy(keys, t->keys, sizeof(u64) * t->count);
        t->keys = keys;
        t->room = room;
    } else if (t->count + n <= t->grow_at) {
        return;
    }
    // Re-indexed also when only the room grew: the index + 1 may need another bit.
    while ((u64)(t->count + n) > (u64)slot_count * QV_PROFILE_INDEX_LOAD / 8) slot_count *= 2;
    key_table_index(t, slot_count);
}

// room: the keys expected at most; slot_count: the first index's size, a power of two.
static void key_table_init(KeyTable* t, Arena* arena, u32 room, u32 slot_count) {
    memset(t, 0, sizeof *t);
    t->arena = arena;
    t->room = room > 16 ? room : 16;
    t->keys = (u64*)arena_push(arena, sizeof(u64) * (u64)t->room, alignof(u64), 0);  // written before read
    key_table_index(t, slot_count);
}

static u32 key_table_find_or_add(KeyTable* t, u64 key) {
    u32 hash = key_hash(key);
    u32 h = hash;
    for (;; h++) {
        u32 e = t->slots[h & t->mask];
        if (e == 0) break;
        if (key_entry_may_be(t, e, hash) && t->keys[key_entry_index(t, e)] == key) return key_entry_index(t, e);
    }
    if (t->count == t->room || t->count == t->grow_at) {
        key_table_make_room(t, 1);
        h = hash;
        while (t->slots[h & t->mask]) h++;
    }
    u32 index = t->count++;
    t->keys[index] = key;
    t->slots[h & t->mask] = key_entry(t, index, hash);
    return index;
}

// Appends n keys the table cannot hold yet (paths below a path added just now), indexes count
// onwards. Nothing needs comparing, so the slots are fetched ahead and the cache misses of a large
// table overlap instead of following one another.
static void key_table_append_absent(KeyTable* t, const u64* keys, u32 n) {
    key_table_make_room(t, n);
    for (u32 i = 0; i < n; i++) __builtin_prefetch(&t->slots[key_hash(keys[i]) & t->mask], 1);
    for (u32 i = 0; i < n; i++) {
        u32 hash = key_hash(keys[i]);
        u32 h = hash;
        while (t->slots[h & t->mask]) h++;
        u32 index = t->count++;
        t->keys[index] = keys[i];
        t->slots[h & t->mask] = key_entry(t, index, hash);
    }
}

static u64 node_key(i32 parent, u32 frame) {
    return ((u64)(u32)parent << 32) | frame;
}

// The index of a key, or ~0u when the table does not hold it.
static u32 key_table_find(const KeyTable* t, u64 key) {
    u32 hash = key_hash(key);
    for (u32 h = hash;; h++) {
        u32 e = t->slots[h & t->mask];
        if (e == 0) return ~0u;
        if (key_entry_may_be(t, e, hash) && t->keys[key_entry_index(t, e)] == key) return key_entry_index(t, e);
    }
}

// Samples whose known paths are followed side by side: each path is a chain of lookups that
// depend on one another and miss the caches in a large tree; interleaving the chains overlaps
// those misses.
#define QV_PROFILE_WALKS 16u

// One sample's path from its outermost frame inwards: frames[0, left) are still to be resolved
// below node parent (-1 at the root).
struct PathWalk {
    const u64* frames;
    u32 left;
    i32 parent;
    u64 key;    // the node of the next step
    u32 hash;   // its hash
    u32 probe;  // its slot being looked at
    u32 entry;  // that slot's entry once one may hold the key (its key is being fetched); 0 before
};

// Starts a walk's next step, fetching its first slot: 0 when the walk is at its end or its next
// address is unknown.
static u32 walk_step(const KeyTable* addresses, const KeyTable* nodes, PathWalk* w) {
    if (w->left == 0) return 0;
    u32 frame = key_table_find(addresses, w->frames[w->left - 1]);
    if (frame == ~0u) return 0;
    w->key = node_key(w->parent, frame);
    w->hash = key_hash(w->key);
    w->probe = w->hash;
    w->entry = 0;
    __builtin_prefetch(&nodes->slots[w->probe & nodes->mask]);
    return 1;
}

// Follows each walk through the paths the tables hold already, adding nothing, up to its first
// unknown address or path. Adding nothing keeps the numbering: what is found here existed before
// any of these samples.
static void walk_known_paths(const KeyTable* addresses, const KeyTable* nodes, PathWalk* walks, u32 count) {
    u32 going[QV_PROFILE_WALKS];
    u32 active = 0;
    for (u32 w = 0; w < count; w++)
        if (walk_step(addresses, nodes, &walks[w])) going[active++] = w;
    while (active) {
        u32 still = 0;
        for (u32 i = 0; i < active; i++) {
            PathWalk* w = &walks[going[i]];
            u32 on = 1;
            if (w->entry == 0) {
                // The entries after the first slot mostly share its cache line.
                u32 e;
                while ((e = nodes->slots[w->probe & nodes->mask]) != 0 && !key_entry_may_be(nodes, e, w->hash))
                    w->probe++;
                if (e == 0) {
                    on = 0;
                } else {
                    w->entry = e;
                    __builtin_prefetch(&nodes->keys[key_entry_index(nodes, e)]);
                }
            } else if (nodes->keys[key_entry_index(nodes, w->entry)] == w->key) {
                w->parent = (i32)key_entry_index(nodes, w->entry);
                w->left--;
                on = walk_step(addresses, nodes, w);
            } else {
                w->probe++;
                w->entry = 0;
            }
            if (on) going[still++] = going[i];
        }
        active = still;
    }
}

// Copies a capture array unchanged into the processed blob.
static void copy_array(BlobBuilder* b, BlobPtr* dst, const BlobPtr* src, u32 type_size, u32 align,
                       const char* type_name) {
    u32 count = 0;
    const void* from = src->size ? blob_ptr_get(src, type_size, blob_type_hash(type_name), type_name) : nullptr;
    count = src->size / type_size;
    void* to = blob_builder_alloc_array(b, dst, type_size, align, blob_type_hash(type_name), count);
    if (count) memcpy(to, from, (u64)count * type_size);
}

// A string table written as StringBlob records followed by their texts.
static void write_strings(BlobBuilder* b, BlobPtr* field, const char* const* texts, const u32* lengths, u32 count) {
    StringBlob* out = (StringBlob*)blob_builder_alloc_array(b, field, sizeof(StringBlob), 4,
                                                            blob_type_hash(QV_PROFILE_STRING_TYPE), count);
    for (u32 i = 0; i < count; i++) blob_builder_string(b, &out[i], texts[i], lengths[i]);
}

u32 profile_process(const ProfileCaptureBlob* capture, ProfileProcessedBlob** blob_out, u32* size_out,
                    Allocator* allocator) {
    if (!capture || capture->header.magic != QV_BLOB_ASSET_MAGIC || !blob_out || !size_out || !allocator) return 0;
    if (capture->header.layout_hash != QV_PROFILE_LAYOUT) {
        QV_LOG_ERROR("profiler", "profiler: capture layout % is not %; recapture it", capture->header.layout_hash,
                     QV_PROFILE_LAYOUT);
        return 0;
    }
    // Working tables of their own: a large capture needs more than a thread's temporary arena
    // holds. Every distinct address or path comes from a return address of the capture (8 bytes
    // of it), so each table reserves room for asset_size / 8 keys (pages touched only as keys
    // arrive), and its indexes (the current one at least 5/16 full, the earlier ones together no
    // larger) cost at most 26 bytes per key.
    u64 work_reserve = 12 * capture->header.asset_size + QV_MB(64);
    Arena* scratch = arena_create(work_reserve, QV_MB(1), __FILE__, __LINE__);
    if (!scratch) {
        QV_LOG_ERROR("profiler", "profiler: no memory to process a capture of %",
                     fmt_arg_size(capture->header.asset_size));
        return 0;
    }
    Allocator work;
    arena_allocator(&work, scratch);
    ProfileStringTable strings;
    profile_strings_init(&strings, 256, &work);
    KeyTable addresses, nodes;
    u64 frames_at_most = capture->header.asset_size / sizeof(u64);
    u32 key_room = frames_at_most < (1u << 30) ? (u32)frames_at_most : (1u << 30);
    key_table_init(&addresses, scratch, key_room, 2048);
    key_table_init(&nodes, scratch, key_room, 8192);

    u32 thread_count = 0;
    const ProfileThreadBlob* threads =
        typed<ProfileThreadBlob>(&capture->threads, QV_PROFILE_THREAD_TYPE, &thread_count);
    // The samples walked are those each thread's array holds, whatever its count field says (a
    // capture read back from a file may disagree with itself).
    u64 total_samples = 0;
    for (u32 t = 0; t < thread_count; t++) total_samples += blob_ptr_count(&threads[t].samples);
    i32* stack_of = arena_push_array(scratch, i32, total_samples + 1);
    u64 s_at = 0;
    PathWalk walks[QV_PROFILE_WALKS];
    for (u32 t = 0; t < thread_count; t++) {
        u32 n = 0;
        const ProfileSampleBlob* samples = typed<ProfileSampleBlob>(&threads[t].samples, QV_PROFILE_SAMPLE_TYPE, &n);
        for (u32 i = 0; i < n; i++, s_at++) {
            PathWalk* walk = &walks[i % QV_PROFILE_WALKS];
            if (i % QV_PROFILE_WALKS == 0) {
                u32 batch = n - i < QV_PROFILE_WALKS ? n - i : QV_PROFILE_WALKS;
                for (u32 w = 0; w < batch; w++) {
                    walks[w].frames = typed<u64>(&samples[i + w].frames, QV_PROFILE_U64_TYPE, &walks[w].left);
                    walks[w].parent = -1;
                }
                walk_known_paths(&addresses, &nodes, walks, batch);
            }
            // Outermost first, in sample order: each address's node hangs under the node of its
            // caller. Once a path is new, every path below it is new as well and is only appended.
            const u64* frames = walk->frames;
            i32 parent = walk->parent;
            u32 d = walk->left;
            while (d > 0) {
                u32 frame = key_table_find_or_add(&addresses, frames[--d]);
                u32 known = nodes.count;
                parent = (i32)key_table_find_or_add(&nodes, node_key(parent, frame));
                if (nodes.count != known) break;
            }
            while (d > 0) {
                u64 keys[64];
                u32 run = 0;
                for (; d > 0 && run < 64; run++) {
                    u32 frame = key_table_find_or_add(&addresses, frames[--d]);
                    keys[run] = node_key(parent, frame);
                    parent = (i32)(nodes.count + run);
                }
                key_table_append_absent(&nodes, keys, run);
            }
            stack_of[s_at] = parent;
        }
    }

    u32 address_count = addresses.count;
    i32* name_idx = arena_push_array(scratch, i32, address_count + 1);
    i32* module_idx = arena_push_array(scratch, i32, address_count + 1);
    i32* file_idx = arena_push_array(scratch, i32, address_count + 1);
    u32* lines = arena_push_array(scratch, u32, address_count + 1);
    for (u32 i = 0; i < address_count; i++) name_idx[i] = module_idx[i] = file_idx[i] = -1;
    u32 module_count = 0;
    const ProfileModuleBlob* modules =
        typed<ProfileModuleBlob>(&capture->modules, QV_PROFILE_MODULE_TYPE, &module_count);
    profile_symbolize(addresses.keys, address_count, name_idx, module_idx, file_idx, lines, &strings, modules,
                      module_count);
    for (u32 i = 0; i < address_count; i++) {
        if (name_idx[i] >= 0) continue;
        // Unnamed: "0x" and exactly 16 lower-case hexadecimal digits.
        char hex[18] = {'0', 'x'};
        for (u32 d = 0; d < 16; d++) hex[2 + d] = "0123456789abcdef"[(addresses.keys[i] >> (60 - 4 * d)) & 15];
        name_idx[i] = (i32)profile_strings_intern(&strings, hex, sizeof hex);
    }
    i32* thread_names = arena_push_array(scratch, i32, thread_count + 1);
    for (u32 t = 0; t < thread_count; t++) {
        char name[32];
        u64 len = threads[t].thread_idx == 0 ? fmt_buf(name, sizeof name, "main thread", FMT_ARGS())
                                             : fmt_buf(name, sizeof name, "thread %", FMT_ARGS(threads[t].thread_idx));
        thread_names[t] = (i32)profile_strings_intern(&strings, name, (u32)len);
    }

    u64 estimate = capture->header.asset_size + 16ull * address_count + 8ull * nodes.count + 28ull * thread_count +
                   QV_MB(1) + (16 * total_samples + 8ull * thread_count);
    for (u32 i = 0; i < strings.count; i++) estimate += strings.lengths[i] + 16ull;
    if (estimate >= QV_PROFILE_BLOB_LIMIT) {
        QV_LOG_ERROR("profiler", "profiler: a processed profile of % exceeds the 2 GB blob limit",
                     fmt_arg_size(estimate));
        arena_destroy(scratch);
        return 0;
    }
    Arena* build = arena_create(estimate + estimate / 4 + QV_MB(16), QV_MB(1), __FILE__, __LINE__);
    if (!build) {
        QV_LOG_ERROR("profiler", "profiler: no memory to build a processed profile of %", fmt_arg_size(estimate));
        arena_destroy(scratch);
        return 0;
    }
    BlobBuilder b;
    blob_builder_init(&b, build, (u32)estimate);
    ProfileProcessedBlob* root = (ProfileProcessedBlob*)blob_builder_alloc(&b, sizeof(ProfileProcessedBlob), 8);
    root->reference_time_ns = capture->reference_time_ns;
    root->sample_rate_hz = capture->sample_rate;
    root->frame_count = capture->frame_count;

    ProfileProcessedThread* out_threads = (ProfileProcessedThread*)blob_builder_alloc_array(
        &b, &root->threads, sizeof(ProfileProcessedThread), 4, blob_type_hash(QV_PROFILE_PROCESSED_THREAD_TYPE),
        thread_count);
    u32 sample_hash = blob_type_hash(QV_PROFILE_PROCESSED_SAMPLE_TYPE);
    s_at = 0;
    for (u32 t = 0; t < thread_count; t++) {
        u32 n = 0;
        const ProfileSampleBlob* samples = typed<ProfileSampleBlob>(&threads[t].samples, QV_PROFILE_SAMPLE_TYPE, &n);
        out_threads[t].thread_idx = threads[t].thread_idx;
        out_threads[t].name_idx = thread_names[t];
        out_threads[t].sample_count = n;
        ProfileProcessedSample* out = (ProfileProcessedSample*)blob_builder_alloc_array(
            &b, &out_threads[t].samples, sizeof(ProfileProcessedSample), 8, sample_hash, n);
        for (u32 i = 0; i < n; i++, s_at++) out[i] = {samples[i].timestamp_ns, samples[i].frame_number, stack_of[s_at]};
    }
    ProfileStackNode* out_nodes = (ProfileStackNode*)blob_builder_alloc_array(
        &b, &root->stack_table, sizeof(ProfileStackNode), 4, blob_type_hash(QV_PROFILE_STACK_NODE_TYPE), nodes.count);
    for (u32 i = 0; i < nodes.count; i++) out_nodes[i] = {(i32)(u32)(nodes.keys[i] >> 32), (i32)(u32)nodes.keys[i]};
    ProfileFrameEntry* out_frames =
        (ProfileFrameEntry*)blob_builder_alloc_array(&b, &root->frame_table, sizeof(ProfileFrameEntry), 4,
                                                     blob_type_hash(QV_PROFILE_FRAME_ENTRY_TYPE), address_count);
    for (u32 i = 0; i < address_count; i++) out_frames[i] = {name_idx[i], module_idx[i], file_idx[i], lines[i]};
    write_strings(&b, &root->string_table, strings.texts, strings.lengths, strings.count);
    copy_array(&b, &root->frame_timestamps, &capture->frame_timestamps, sizeof(u64), 8, QV_PROFILE_U64_TYPE);
    copy_array(&b, &root->frame_hw_counters, &capture->frame_hw_counters, sizeof(ProfileHWCounters), 8,
               QV_PROFILE_HW_COUNTERS_TYPE);
    copy_array(&b, &root->zones, &capture->zones, sizeof(ProfileZoneBlob), 8, QV_PROFILE_ZONE_TYPE);
    copy_array(&b, &root->zone_threads, &capture->zone_threads, 1, 1, QV_PROFILE_U8_TYPE);
    copy_array(&b, &root->zone_counters, &capture->zone_counters, sizeof(ProfileHWCounters), 8,
               QV_PROFILE_HW_COUNTERS_TYPE);
    u32 zone_name_count = 0;
    const StringBlob* zone_names = typed<StringBlob>(&capture->zone_names, QV_PROFILE_STRING_TYPE, &zone_name_count);
    const char** texts = arena_push_array(scratch, const char*, zone_name_count + 1);
    u32* lengths = arena_push_array(scratch, u32, zone_name_count + 1);
    for (u32 i = 0; i < zone_name_count; i++) {
        texts[i] = blob_string_text(&zone_names[i]);
        lengths[i] = zone_names[i].len;
    }
    write_strings(&b, &root->zone_names, texts, lengths, zone_name_count);

    blob_write_header(&root->header, &b, QV_PROFILE_PROCESSED_TYPE);
    root->header.layout_hash = QV_PROFILE_LAYOUT;
    void* data = nullptr;
    u32 size = 0, wanted = b.size;
    blob_builder_finish(&b, allocator, &data, &size);
    arena_destroy(build);
    arena_destroy(scratch);
    if (!data) {
        QV_LOG_ERROR("profiler", "profiler: the allocator has no room for a processed profile of %",
                     fmt_arg_size(wanted));
        return 0;
    }
    *blob_out = (ProfileProcessedBlob*)data;
    *size_out = size;
    return 1;
}
