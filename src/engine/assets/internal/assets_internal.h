// assets_internal.h: the asset system's records, shared by the files of the asset runtime only.
// Threads: fields marked "lock" are guarded by the system lock; the system heap has its own lock
// behind `alloc`, each lane's file heap its own behind the lane's `alloc`. A lane row's slots and
// arena belong to the one task of that row that runs in a step.
#pragma once

#include "engine/assets/assets.h"
#include "lib/allocator_tlsf.h"
#include "lib/multicore_runtime.h"
#include "os/os_async_read.h"
#include "os/os_http.h"
#include "os/os_memory.h"

struct AssetMapSlot {
    u32 key;
    AssetHandle handle;  // generation 0: empty
};

struct AssetQueueItem {
    i32 priority;
    u32 sequence;
    AssetHandle handle;
};

// A request being resolved: its mapped path and what decides its entry.
struct AssetRequest {
    char* path;
    u32 id;
    u32 raw;
    u64 type_hash;
    u32 deferred;         // the path is a guess made without the catalog or the disk
    const char* written;  // the path as the caller or the blob gave it (for a second mapping)
};

// One asset being read by a lane.
struct AssetReadSlot {
    AssetHandle handle;
    char* path;  // copy of the entry's path (system heap): the entry may go while the read runs
    u32 id;
    void* memory;
    u32 memory_size;
    u32 memory_owned;  // the slot owns registered memory until its result reaches the commit
    u32 memory_compressed;
    u32 raw;
    u32 finished;  // could not be started: ends without data
    u32 transferring;
    u32 cancelled;
    u32 urgent;
    OsReadRequest file_read;
    OsHttpRequest* http_request;
};

struct AssetLaneResult {
    AssetHandle handle;
    void* data;
    u32 size;
    void* blob;
    u64 type_hash;
    AssetRequest* dep_requests;
    AssetHandle* dep_handles;  // one reference held on each
    u32 dep_count;
    u32 ok;
    u32 has_deps;
    u32 copy_needed;  // data lie in the lane arena and are copied into the system heap
    u8 heap;
};

struct AssetSystem;
struct AssetLane {
    AssetSystem* system;
    u32 row;
    TlsfHeap* heap;
    LockedAllocator locked;
    Allocator alloc;       // the file heap behind the lane lock, from any thread
    Allocator read_alloc;  // the same for file reads: refuses what does not fit, with a message
    const char* reading;   // path of the read being started (for that message)
    AssetReadSlot* slots;
    u32 slot_count;
    u32 transfers;
    // Results, fetched bodies and dependency lists of this row, from a step's lane task until the
    // commit of that step resets it.
    Arena* arena;
    AssetLaneResult* results;
    u32 result_count;
    u32 result_capacity;
};

struct AssetMemoryRow {
    u32 id;
    char* path;
    void* data;
    u32 size;
};

struct AssetListener {
    u64 type_hash;
    void* callback;
    void* user;
};

struct AssetRedirect {
    char* cooked_path;
    u64 value;
    char* target;
};

struct AssetTaskData {
    AssetSystem* system;
    u32 row;
};

struct AssetRetiredBytes {
    AssetHandle handle;
    void* bytes;
    u8 heap;
    AssetRetiredBytes* next;
};

struct AssetSystem {
    TlsfHeap* heap;
    LockedAllocator heap_lock;
    Allocator alloc;  // the system heap, safe from any thread
    OsMutex lock;
    OsCond* cond;
    u32 waiters;  // (lock) lane tasks waiting on cond

    // entry table (lock)
    void* entry_memory;
    AssetEntry* entries;
    u32* dense_to_slot;
    HandleSlot* slots;
    u32 slot_count;
    u32 capacity;
    u32 count;
    u32 free_head;

    // path map (lock)
    AssetMapSlot* map;
    u32 map_capacity;
    u32 map_count;

    // request queue (lock): a heap, highest priority then lowest sequence first
    AssetQueueItem* queue;
    u32 queue_count;
    u32 queue_capacity;
    u32 sequence;
    u32 queued;  // entries in the queued state: the heap also holds items that went stale

    // the commit's lists (lock)
    AssetHandle* waiting;
    u32 waiting_count;
    u32 waiting_capacity;
    AssetHandle* finalizing;
    u32 finalizing_count;
    u32 finalizing_capacity;
    // The entry whose bytes a finalize callback of the commit is writing into, outside the lock.
    // Data put in for it meanwhile leave those bytes to the commit, which frees them once the
    // callback has returned (replaced 1) and keeps the data put in.
    AssetHandle finalize_handle;
    void* finalize_bytes;
    u8 finalize_heap;
    u32 finalize_replaced;
    // Bytes replaced while completion callbacks outside the lock read them (the entry's
    // `readers`): freed when its last reader returns.
    AssetRetiredBytes* retired;

    AssetLane* lanes;
    u32 lane_count;
    u32 reads_per_lane;
    u64 lane_reserve;
    MCRTaskQueue tasks;
    AssetTaskData* task_data;  // lane_count + 1
    u32 step_alone;            // this step's tasks run one after another on one thread

    AssetTypeDesc* types;
    u32 type_count;
    u32 type_capacity;

    AssetListener* release_listeners;
    u32 release_count;
    u32 release_capacity;
    AssetListener* change_listeners;
    u32 change_count;
    u32 change_capacity;
    AssetListener* unloaders;  // asset_system_add_unloader; callback is an AssetUnloadFn
    u32 unloader_count;
    u32 unloader_capacity;

    AssetSourceExtension* extensions;
    u32 extension_count;
    u32 extension_capacity;
    AssetRedirect* redirects;  // (lock)
    u32 redirect_count;
    u32 redirect_capacity;
    AssetStaticRow* statics;  // (lock)
    u32 static_count;
    u32 static_capacity;
    AssetMemoryRow* memories;  // (lock)
    u32 memory_count;
    u32 memory_capacity;

    char* remote_root;
    u32 remote_only;

    // catalog: written once on the main lane, then read
    AssetHandle catalog;
    u32 catalog_indexed;
    const AssetCatalogBlob* catalog_blob;
    const AssetCatalogEntryBlob* catalog_entries;
    u32 catalog_entry_count;
    u32 catalog_mask;
    u32* catalog_hashes;
    u64* catalog_types;
    u32* catalog_rows;
    AssetSourceRoots roots;

    AssetBudget budget;  // (lock)
    // counters: (lock) unless atomic
    u32 assigned;
    u32 transferring;
    u64 step_bytes;   // atomic
    u64 total_bytes;  // atomic
    u64 live_bytes;   // atomic
    u32 cancelled;
    u32 last_completions;
    u32 over_budget_completions;
    f32 last_commit_ms;
    u32 changes;
    u32 import_counter;  // atomic: run-time model imports numbered so far
};

// ---- Shared between the files of the asset runtime ----

void* asset_sys_alloc(AssetSystem* s, u64 size, u32 zero);
void asset_sys_free(AssetSystem* s, void* p);
char* asset_sys_strdup(AssetSystem* s, const char* text);
char* asset_strdup(Allocator* a, const char* text);
AssetEntry* asset_entry_locked(AssetSystem* s, AssetHandle h);
void asset_heap_free_into(AssetSystem* s, u8 heap, void* p);
// A completion callback is about to read the entry's data outside the lock / has returned (the
// last reader frees the bytes replaced meanwhile). Both under the lock.
void asset_reader_enter_locked(AssetEntry* e);
void asset_reader_leave_locked(AssetSystem* s, AssetHandle h);

// Maps a request's path (the deferred form when `deferred`, else with the catalog and the disk).
// 0 (path null) when the allocator refused a text.
u32 asset_request_build(AssetSystem* s, const char* path, u32 raw, u32 deferred, const char* type_name,
                        Allocator* allocator, AssetRequest* out);
// Finds or creates the request's entry (one more reference), raising its priority; *created is
// set when a new entry was queued.
AssetHandle asset_request_locked(AssetSystem* s, const AssetRequest* req, i32 priority, AssetCallbackNode* node,
                                 u32* created);
// A new queued entry in the path map (not in the queue), taking static data or registered memory.
AssetHandle asset_entry_create_locked(AssetSystem* s, const AssetRequest* req, i32 priority, AssetCallbackNode* node);
AssetHandle asset_lookup_locked(AssetSystem* s, const char* path, u32 id, u32 raw);
void asset_raise_priority_locked(AssetSystem* s, AssetHandle h, i32 priority);
const AssetQueueItem* asset_queue_top_locked(AssetSystem* s);
void asset_queue_remove_top_locked(AssetSystem* s);
void asset_queue_push_locked(AssetSystem* s, AssetHandle h, i32 priority);
void asset_wake_locked(AssetSystem* s);
void asset_list_push(AssetSystem* s, AssetHandle** items, u32* count, u32* capacity, AssetHandle h);

// The lane task and the commit task of a step.
void asset_lane_task(void* data);
void asset_commit_task(void* data);
// Dependencies listed by a type's callback for data put in directly; each requested (one
// reference each); null and 0 when none.
AssetHandle* asset_collect_deps(AssetSystem* s, const void* data, u32 size, u64 type_hash, u32* out_count);

void asset_lane_read_allocator(AssetLane* lane, Allocator* out);
void asset_register_builtin_extensions(AssetSystem* s);
void asset_catalog_free(AssetSystem* s);
