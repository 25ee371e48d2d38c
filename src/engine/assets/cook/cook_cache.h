// cook_cache: decides whether a cook step must run again. A cooker that produced its outputs
// records a stamp under a key (the cook_deps_path of its source): what it read, with times, sizes
// and a hash of the contents; what it wrote; which reflected types shaped its outputs. A later
// check answers from times and sizes when nothing was touched, from content hashes when a file was
// touched but not changed (and then refreshes the stamp), and never trusts a stamp of another
// format, blob version or type layout. Stamps persist in the manifest "cook_stamps.index".
// Callers: cook tools and cookers, on any lane.
// Threads: records go to the calling lane's own pending list and arena (no lock); finds and checks
// only read the stamp table and may run beside records; open, save and close run while no lane
// records or checks. A thread slot at or above the lane count asserts.
// Never: writes the manifest in place (it goes to "%.tmp" and is renamed over the old one),
// trusts a manifest entry it has not bounds-checked, or sets a file time outside the output folder.
// Stamps of deleted sources stay in the manifest, and a cooker that changes its output without a
// COOK_STAMP_VERSION bump or a type change is not noticed.
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "engine/assets/cook/cook_manifest.h"
#include "lib/base.h"
#include "lib/memory.h"

#define COOK_CACHE_MAX_LANES 255u
#define COOK_CACHE_STAMP_SLOTS 65536u
#define COOK_CACHE_TYPE_SLOTS 1024u
#define COOK_CACHE_PENDING_CAPACITY 256u
#define COOK_CACHE_EMPTY_SLOT 0xFFFFFFFFu

// What a cooker records.
struct CookStampDesc {
    const char* const* inputs;
    u32 input_count;
    const u64* input_hashes;  // one content hash per input, or null: the cache hashes them
    const char* const* outputs;
    u32 output_count;
    u32 mask;          // 0: none
    const u32* types;  // FNV-1a 32 of reflected type names; order and repeats do not matter
    u32 type_count;
};

struct CookMapSlot {
    u32 hash;
    u32 index;  // COOK_CACHE_EMPTY_SLOT when empty
};

struct CookTypeLayout {
    u32 type_hash;
    u64 layout_hash;
};

struct CookCacheLane {
    Arena* arena;
    Allocator allocator;
    CookStamp* pending;
    u32 pending_count;
    u32 pending_capacity;
};

struct CookCache {
    Allocator allocator;
    char* index_path;  // "<asset out_dir>/cook_stamps.index"
    const char* out_dir;
    u32 required_mask;
    CookMapSlot* stamp_slots;
    u32 stamp_slot_count;
    CookStamp* stamps;  // in insertion order
    u32 stamp_count;
    u32 stamp_capacity;
    CookMapSlot* type_slots;
    u32 type_slot_count;
    CookTypeLayout* types;
    u32 type_count;
    u32 type_capacity;
    u32 lane_count;
    CookCacheLane* lanes;
    u32 open;
    u32 dirty;
};

// Sets the cache up (lane count 0 means 1, above 255 asserts). Never fails: without a usable
// manifest the cache starts empty; a manifest whose header passes but whose entries are damaged
// is discarded with one WARN line.
void cook_cache_open(CookCache* cache, const CookLayout* layout, Allocator* allocator, u32 lane_count);
// Destroys the lane arenas; nothing on a closed cache. The caller's allocator keeps the rest.
void cook_cache_close(CookCache* cache);

const CookStamp* cook_cache_find(const CookCache* cache, const char* key);
u32 cook_cache_input_count(const CookCache* cache, const char* key);
// The stamp table in entry order.
const CookStamp* cook_cache_stamps(const CookCache* cache, u32* count);
u64 cook_cache_type_layout(const CookCache* cache, u32 type_hash);
u64 cook_cache_types_hash(const CookCache* cache, const u32* types, u32 count);

// Takes effect at the next save. The allocator serves this call's scratch only. A stamp with an
// input that could not be hashed (missing, unreadable) is never up to date by contents later.
void cook_cache_record(CookCache* cache, const char* key, const CookStampDesc* desc, Allocator* allocator);
void cook_cache_record_files(CookCache* cache, const char* key, const char* const* inputs, u32 input_count,
                             const char* const* outputs, u32 output_count, Allocator* allocator);

// 1 when the key's outputs are up to date; with touch and a reference path, outputs older than the
// reference get its time.
u32 cook_cache_check(CookCache* cache, const char* key, const char* reference, u32 touch, Allocator* allocator);
u32 cook_cache_is_up_to_date(CookCache* cache, const char* key, Allocator* allocator);
u32 cook_cache_is_up_to_date_touch(CookCache* cache, const char* key, const char* reference, Allocator* allocator);
// The touch step alone. Only outputs inside out_dir are touched; others are skipped with a WARN.
void cook_cache_touch_outputs(const CookCache* cache, const char* key, const char* reference);
void cook_stamp_touch_outputs(const CookStamp* stamp, const char* out_dir, const char* reference);

// Merges the pending stamps and writes the manifest when anything was recorded since the last save;
// a manifest that cannot be written (or moved over the old one) is an ERROR line.
void cook_cache_save(CookCache* cache);
// Open, record (source in, output out), save and close, on the default layout and one lane; the
// cache is the call's own, so any thread may call it.
void cook_cache_record_one(const char* source_path, const char* output_path, const u32* types, u32 type_count);
