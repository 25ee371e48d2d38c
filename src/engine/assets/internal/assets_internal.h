// assets_internal.h: the asset system's record, shared by the files of the asset runtime only.
// Threads: fields marked "lock" are guarded by `lock`; the heap has its own lock behind `alloc`.
#pragma once

#include "engine/assets/assets.h"
#include "lib/allocator_tlsf.h"
#include "os/os_async_read.h"
#include "os/os_http.h"
#include "os/os_memory.h"

struct AssetMapSlot {
    u32 key;
    AssetHandle handle;  // generation 0: empty
};

// One read in flight: a file read or an HTTP fetch for one entry.
struct AssetReadSlot {
    AssetHandle handle;  // 0: free
    u32 claimed;         // a lane is working on this slot (lock)
    u32 started;
    u32 raw;
    char* path;  // mapped path (system heap)
    OsReadRequest file;
    OsHttpRequest* http;
};

struct AssetSystem {
    TlsfHeap* heap;
    LockedAllocator heap_lock;
    Allocator alloc;  // the system heap, safe from any thread
    OsMutex lock;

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

    // request queue (lock): handles, the highest priority is taken first
    AssetHandle* queue;
    u32 queue_count;
    u32 queue_capacity;

    AssetReadSlot* reads;
    u32 read_count;
    u32 in_flight;  // (lock)

    AssetTypeDesc* types;
    u32 type_count;
    u32 type_capacity;

    struct ReleaseListener {
        u64 type_hash;
        AssetReleaseFn* callback;
        void* user;
    };
    ReleaseListener* release_listeners;  // written only while no release runs
    u32 release_count;
    u32 release_capacity;

    char* remote_root;
    u32 remote_only;
    u32 changes;
};

// Internal steps shared between the files.
AssetEntry* asset_entry_locked(AssetSystem* s, AssetHandle h);
AssetHandle asset_request(AssetSystem* s, const AssetLoadDesc* desc, u32 raw);
void asset_fail_locked(AssetSystem* s, AssetEntry* e, const char* reason);
