// assets.h: the asset system, the engine's one store of loaded data. Callers ask for an asset by
// path and get an AssetHandle at once; the bytes are read later by asset_system_tick (from a file
// under the working directory or from an HTTP root), checked, given their dependencies by their
// type's callbacks, finalized, and then shared by every holder of a handle until the last
// reference is released.
// Owns: the system record, the entry table behind the handles, the path map, the type table, the
// read slots and the per-step commit.
// Callers: the application (create, tick), the UI system (fonts), the renderer and every other
// user of cooked data.
// Threads: every operation may be called from any lane or thread, also while another lane runs
// asset_system_tick; the system lock guards entries, the path map and the queue, and is never held
// across file access, HTTP or completion callbacks. Lookups by handle read a momentary answer.
// Never: lets a path from a remote root or from a blob's dependency list leave its root; uses a
// loaded blob before its header and every offset its type reads were checked; stops the process
// on corrupt or stale cooked data (the entry fails with a logged reason instead).
#pragma once

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/handle.h"
#include "lib/memory.h"

typedef u64 AssetHandle;
struct AssetSystem;

enum AssetState {
    ASSET_STATE_NONE = 0,
    ASSET_STATE_QUEUED = 1,
    ASSET_STATE_LOADING = 2,
    ASSET_STATE_WAITING = 3,
    ASSET_STATE_READY = 4,
    ASSET_STATE_FAILED = 5,
    ASSET_STATE_FINALIZING = 6,
};
const char* asset_state_name(u32 state);

struct AssetSystemCreateDesc {
    u64 reserve_size;         // system heap reservation, 0: 64 MiB
    u64 lane_reserve_size;    // 0: 256 MiB (kept for the lane heaps)
    u64 commit_size;          // 0: 4 MiB
    u32 reads_per_lane;       // 0: 64
    const char* remote_root;  // base URL assets are fetched from, null or empty for none
    u32 remote_only;          // with remote_root: never write fetched files to disk
    u32 no_builtin_types;
    u32 no_source_extensions;
};

struct AssetLoadResult {
    AssetHandle handle;
    void* blob;
    u64 size;
    void* user;
};
typedef void AssetLoadCallback(const AssetLoadResult* result);

struct AssetLoadDesc {
    const char* path;  // a leading '/' or '\' is ignored
    AssetLoadCallback* on_loaded;
    const char* type_name;
    void* user;
    i32 priority;
};

struct AssetCallbackNode {
    AssetLoadCallback* callback;
    void* user;
    AssetCallbackNode* next;
};

struct AssetEntry {
    u32 state;
    char* path;  // mapped path, system heap
    u32 id;      // FNV-1a 32 of path
    void* blob;
    void* bytes;
    u32 size;
    u8 heap;
    void* memory;
    u32 memory_size;
    u32 memory_compressed;
    u32 memory_owned;
    u64 type_hash;
    u32 dep_count;
    AssetHandle* deps;
    u32 deps_ready;
    AssetCallbackNode* callbacks;
    AssetCallbackNode* callbacks_tail;
    u32 raw;
    u32 refs;
    i32 priority;
    u32 version;
    u32 needs_finalize;  // waiting for dependencies, then the type's finalize runs
};

// ---- Types ----

struct AssetDep {
    const char* path;
    u32 raw;
};
// What a dependency callback fills. `error` is set (a static text) when the blob could not be
// read safely; the entry then fails with that reason.
struct AssetDepList {
    AssetDep* items;
    u32 count;
    const char* error;
};
struct AssetFinalizeCtx {
    void* data;
    u32 size;
    void* blob;
    const char* path;
    u32 path_id;
    u64 type_hash;
    AssetHandle* dep_handles;
    u32 dep_count;
    AssetSystem* system;
    Allocator* allocator;
};
typedef void* AssetFinalizeFn(AssetFinalizeCtx* ctx);
typedef AssetDepList* AssetDependenciesFn(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks,
                                          Allocator* scratch);

struct AssetTypeDesc {
    u64 type_hash;
    AssetFinalizeFn* finalize;
    AssetDependenciesFn* dependencies;
    u32 marked;
};

void asset_register_builtin_types(AssetSystem* system);
void asset_type_register(AssetSystem* system, u64 type_hash, AssetFinalizeFn* finalize,
                         AssetDependenciesFn* dependencies);
void asset_type_mark(AssetSystem* system, u64 type_hash);
const AssetTypeDesc* asset_type_find(AssetSystem* system, u64 type_hash);
u32 asset_type_count(AssetSystem* system);
u32 asset_type_capacity(AssetSystem* system);
void* asset_finalize_identity(AssetFinalizeCtx* ctx);

// Checked reads for dependency and finalize callbacks: null (and *error set) when the array or
// text does not lie wholly inside [blob, blob + size), or its element type or size differ.
const void* asset_blob_array(const void* blob, u32 size, const BlobPtr* field, u32 type_size, const char* type_name,
                             u32* out_count, const char** error);
const char* asset_blob_string(const void* blob, u32 size, const StringBlob* field, u32* out_len, const char** error);
// The header check every typed blob passes before any callback reads it; null when it passes,
// else the reason.
const char* asset_blob_check(const void* bytes, u32 size);

// ---- System ----

AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc);
void asset_system_destroy(AssetSystem* system);
void asset_system_debug_print(AssetSystem* system);
// The per-step work: starts reads, takes finished ones, checks and finalizes, then commits
// entries whose dependencies are ready. Any number of lanes may call it together.
void asset_system_tick(AssetSystem* system);
bool asset_system_is_idle(AssetSystem* system);
u32 asset_live_count(AssetSystem* system);

// ---- Requests and lookups ----

AssetHandle asset_load(AssetSystem* system, const AssetLoadDesc* desc);
AssetHandle asset_load_raw(AssetSystem* system, const AssetLoadDesc* desc);
void asset_release(AssetSystem* system, AssetHandle handle);
void asset_set_priority(AssetSystem* system, AssetHandle handle, i32 priority);
void asset_touch(AssetSystem* system, AssetHandle handle);

AssetHandle asset_get_handle_by_path(AssetSystem* system, const char* path);
AssetHandle asset_find_handle_by_path(AssetSystem* system, const char* path);
void* asset_get_data_by_path(AssetSystem* system, const char* path);
bool asset_is_ready(AssetSystem* system, AssetHandle handle);
u32 asset_get_state(AssetSystem* system, AssetHandle handle);
const char* asset_get_path(AssetSystem* system, AssetHandle handle);
void* asset_get_blob(AssetSystem* system, AssetHandle handle);
u32 asset_get_version(AssetSystem* system, AssetHandle handle);
i32 asset_get_priority(AssetSystem* system, AssetHandle handle);
u32 asset_get_refs(AssetSystem* system, AssetHandle handle);
const AssetEntry* asset_get_entry(AssetSystem* system, AssetHandle handle);

// ---- Memory the system takes over, listeners ----

void* asset_heap_alloc(AssetSystem* system, u64 size);
u64 asset_heap_largest_free(AssetSystem* system);
void asset_heap_free(AssetSystem* system, void* p);

typedef void AssetReleaseFn(AssetSystem* system, AssetHandle handle, void* user);
// Called when the last reference to an entry of that type goes, before its memory is freed.
void asset_add_release_listener(AssetSystem* system, u64 type_hash, AssetReleaseFn* callback, void* user);
void asset_remove_release_listeners(AssetSystem* system, void* user);

// ---- Paths ----

// 1 when a path may be used below a root: relative, no "." or ".." component, no '\', no control
// byte, not empty.
u32 asset_path_is_safe(const char* path);
// The mapped path of a request: "cooked/%" or "assets/%" (the first that exists on disk; "cooked/"
// first for blobs, "assets/" first for raw files; with a remote root no disk is asked), or the
// path itself when it already starts with one of them. From the allocator.
char* asset_map_path(AssetSystem* system, const char* path, u32 raw, Allocator* allocator);
// Writes a file through a temporary name and a rename, creating its folders; 1 on success.
u32 asset_write_file_atomic(const char* path, const void* bytes, u32 size);
