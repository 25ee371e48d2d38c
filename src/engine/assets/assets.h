// assets.h: the asset system, the engine's one store of loaded data. Callers ask for an asset by
// path and get an AssetHandle at once; the bytes are read later by asset_system_tick (from a file
// under the working directory, from an HTTP root, or from memory handed in), checked, given their
// dependencies by their type's callbacks, finalized, and then shared by every holder of a handle
// until the last reference is released.
// Owns: the system record, the entry table behind the handles, the path map, the request queue,
// the per-lane read slots and file heaps, the type table, registered memory and static data, the
// listeners, the source-extension mappers, redirects, the catalog index and the source roots.
// Callers: the application (create, tick on every frame lane), the UI system (fonts), the
// renderer and every other user of cooked data; other systems find the system in the engine's
// registry under "AssetSystem".
// Threads: every operation may be called from any lane or thread, also while the lanes run
// asset_system_tick (the commit of a step pins what it works on by a reference); the system lock
// guards entries, the path map, the queue and the tables of memory, and is never held across file
// access, path mapping, HTTP, listeners or callbacks. Lookups by handle give a momentary answer;
// the bytes a completion callback is given stay until it returns, even when data are put in
// for its asset meanwhile.
// asset_type_register, the listener tables and asset_register_source_extension belong to
// start-up and take no lock.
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

// A priority at or above this is urgent: taken even when the step's budget is spent.
#define ASSET_PRIORITY_URGENT 1000000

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
    u64 lane_reserve_size;    // each lane's file heap reservation, 0: 256 MiB
    u64 commit_size;          // initial commit of every heap, 0: 4 MiB
    u32 reads_per_lane;       // 0: 64, cut so that all lanes stay within half the open-file limit
    const char* remote_root;  // base URL the path is appended to (no separator added), or null
    u32 remote_only;          // with remote_root: always fetch and never write fetched files
    u32 no_builtin_types;     // no built-in types and no catalog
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
    u8 heap;  // owner of bytes: 0 the system heap, n the file heap of lane n - 1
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
    u32 readers;  // completion callbacks reading the data outside the lock
    // New data put in for a loaded typed entry, held (system heap, with their dependencies) until
    // those are ready and the type's finalize took them; the entry serves its data meanwhile.
    void* next_bytes;
    u32 next_size;
    u32 next_dep_count;
    AssetHandle* next_deps;
    // The bytes waiting for the commit's finalize were put in (asset_set_blob), not read: a refusal
    // of them is logged, as one inside the call is.
    u32 put_in;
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
// The header check every typed blob passes before any callback reads it: 1 when it passes, else
// 0 after one ERROR line naming the path and the reason.
u32 asset_blob_check(const char* path, const void* bytes, u32 size);

// ---- System ----

AssetSystem* asset_system_create(const AssetSystemCreateDesc* desc);
void asset_system_destroy(AssetSystem* system);
void asset_system_debug_print(AssetSystem* system);

struct AssetBudget {
    f32 load_ms;      // a lane task's time before it stops taking non-urgent work; 0 = none
    u64 load_bytes;   // bytes finished per step before non-urgent work stops; 0 = none
    f32 finalize_ms;  // the commit's time for completions; 0 = none
};
struct AssetSystemStats {
    u32 pending;  // queued + assigned + transferring
    u64 total_bytes;
    u64 live_bytes;
    u32 cancelled;
    f32 last_commit_ms;
    u32 last_completions;
    u32 over_budget_completions;
};

// The per-frame step: every frame lane calls it together; it returns on each lane when the step
// is done. A thread without a lane context runs the whole step alone.
void asset_system_tick(AssetSystem* system);
void asset_system_set_budget(AssetSystem* system, const AssetBudget* budget);
AssetSystemStats asset_system_stats(AssetSystem* system);
bool asset_system_is_idle(AssetSystem* system);
u64 asset_system_lane_bytes(AssetSystem* system);
u32 asset_live_count(AssetSystem* system);
// Entry slots the table has room for: every live handle's slot is below it.
u32 asset_capacity(AssetSystem* system);

// ---- Requests and lookups ----

AssetHandle asset_load(AssetSystem* system, const AssetLoadDesc* desc);
AssetHandle asset_load_raw(AssetSystem* system, const AssetLoadDesc* desc);
void asset_release(AssetSystem* system, AssetHandle handle);
void asset_set_priority(AssetSystem* system, AssetHandle handle, i32 priority);
void asset_touch(AssetSystem* system, AssetHandle handle);

AssetHandle asset_get_handle_by_path(AssetSystem* system, const char* path);
AssetHandle asset_find_handle_by_path(AssetSystem* system, const char* path);
const AssetEntry* asset_find_by_path(AssetSystem* system, const char* path);
void* asset_get_data_by_path(AssetSystem* system, const char* path);
void* asset_get_bytes_by_path(AssetSystem* system, const char* path, u32* out_size);
bool asset_is_ready(AssetSystem* system, AssetHandle handle);
u32 asset_get_state(AssetSystem* system, AssetHandle handle);
const char* asset_get_path(AssetSystem* system, AssetHandle handle);
void* asset_get_blob(AssetSystem* system, AssetHandle handle);
u32 asset_get_version(AssetSystem* system, AssetHandle handle);
i32 asset_get_priority(AssetSystem* system, AssetHandle handle);
u32 asset_get_refs(AssetSystem* system, AssetHandle handle);
const AssetEntry* asset_get_entry(AssetSystem* system, AssetHandle handle);
// The path of the first failed dependency (in the asset's order), followed down to the deepest
// failed one (at most 8 levels); null for an invalid handle or when no dependency failed. The
// text belongs to the entry: copy it before the entry can go.
const char* asset_failed_dependency_path(AssetSystem* system, AssetHandle handle, u32 depth);
// Raises the import counter by one and returns it: each run-time model import's number.
u32 asset_next_import_id(AssetSystem* system);
// The data of the asset a blob reference names (by its handle once written, else by its path).
// Asserts when the asset is not ready: callers wait for asset_is_ready first.
void* asset_ref_data(AssetSystem* system, const BlobAssetRef* ref);
void* asset_ref_bytes(AssetSystem* system, const BlobAssetRef* ref, u32* out_size);

// ---- Data put in directly ----

// Memory of the system heap (asset_heap_alloc) that the system takes over in every case. New
// typed data for an entry go through their type's finalize once their dependencies are ready; a
// loaded entry serves its data until then, and keeps them when the finalize refuses the new ones.
AssetHandle asset_set_blob(AssetSystem* system, const char* path, void* data, u32 size, const char* type_name);
void asset_replace_data(AssetSystem* system, AssetHandle handle, void* data, u32 size);

// ---- Memory the system takes over, static data ----

void* asset_heap_alloc(AssetSystem* system, u64 size);
u64 asset_heap_largest_free(AssetSystem* system);
void asset_heap_free(AssetSystem* system, void* p);

u32 asset_register_memory(AssetSystem* system, const char* path, void* data, u32 size);
u32 asset_unregister_memory(AssetSystem* system, const char* path);

struct AssetStaticRow {
    u32 id;  // FNV-1a 32 of the mapped path
    const void* data;
    u32 size;
    u32 compressed;  // a zstd frame that states its content size
    char* path;      // the mapped path (system heap), compared on a match
};
// Bytes that stay the caller's, read whenever a request's mapped path (as given here) is loaded.
void asset_register_static(AssetSystem* system, const char* path, const void* data, u32 size);
void asset_register_static_compressed(AssetSystem* system, const char* path, const void* data, u32 size);
const AssetStaticRow* asset_find_static(AssetSystem* system, u32 id);

// ---- Listeners ----

typedef void AssetReleaseFn(AssetSystem* system, AssetHandle handle, void* user);
// Called when the last reference to an entry of that type goes, before its memory is freed.
void asset_add_release_listener(AssetSystem* system, u64 type_hash, AssetReleaseFn* callback, void* user);
void asset_remove_release_listeners(AssetSystem* system, void* user);

// A system that built something from an asset drops it here: called with the asset's data (null
// when it never loaded) when the last reference to an entry of that type goes, before its memory
// is freed. Removal takes every unloader registered with that user data.
typedef void AssetUnloadFn(void* data, AssetHandle handle, void* user);
void asset_system_add_unloader(AssetSystem* system, u64 type_hash, AssetUnloadFn* callback, void* user);
void asset_system_remove_unloaders(AssetSystem* system, void* user);

// phase 0 before and 1 after an entry's data are replaced.
typedef void AssetChangeFn(AssetSystem* system, AssetHandle handle, u32 phase, void* user);
void asset_add_change_listener(AssetSystem* system, u64 type_hash, AssetChangeFn* callback, void* user);
void asset_remove_change_listener(AssetSystem* system, AssetChangeFn* callback, void* user);
void asset_notify_change(AssetSystem* system, u64 type_hash, AssetHandle handle, u32 phase);

// ---- Paths, source extensions, catalog, source roots ----

// 1 when a path may be used below a root: relative, no "." or ".." component, no '\', no control
// byte, not empty.
u32 asset_path_is_safe(const char* path);
// The mapped path: "cooked/%" or "assets/%" of a plain path, or the path itself under "assets/"
// (locally), "cooked/" or a shader source. With `deferred` given, the catalog and the disk are not
// asked and *deferred is set when the path was a guess. From the allocator.
char* asset_map_path(AssetSystem* system, const char* path, u32* deferred, Allocator* allocator);

// The mapped path from the allocator; null when the allocator refused it.
typedef char* AssetPathMapper(const char* path, Allocator* allocator);
struct AssetSourceExtension {
    const char* extension;  // with the dot; the caller's text
    AssetPathMapper* mapper;
};
void asset_register_source_extension(AssetSystem* system, const char* extension, AssetPathMapper* mapper);
const AssetSourceExtension* asset_find_source_extension(AssetSystem* system, const char* path);
char* asset_apply_source_extension(AssetSystem* system, const char* path, Allocator* allocator);
char* asset_resolve_path(AssetSystem* system, const char* path, Allocator* allocator);
// Checking form, then the mapper, copied into the system heap (asset_heap_free).
char* asset_normalize_path(AssetSystem* system, const char* path);

bool asset_catalog_contains(AssetSystem* system, const char* path);
bool asset_catalog_indexed(AssetSystem* system);
// Builds the index once the catalog is ready, over a copy of its bytes kept for the system's life
// (new data given to the catalog's entry later leave the index as it was built).
void asset_catalog_index(AssetSystem* system);
char* asset_catalog_source_path(AssetSystem* system, const char* path, Allocator* allocator);
u32 asset_add_redirect(AssetSystem* system, const char* cooked_path, u64 value, const char* target_path);

// The catalog file "catalog.qva".
struct AssetCatalogEntryBlob {
    StringBlob path;  // the cooked path as requests carry it
    u64 type_id;
    StringBlob source_path;  // relative to the working directory, or "@root/..."
};
static_assert(sizeof(AssetCatalogEntryBlob) == 24 && offsetof(AssetCatalogEntryBlob, type_id) == 8 &&
                  offsetof(AssetCatalogEntryBlob, source_path) == 16,
              "AssetCatalogEntryBlob layout");
struct AssetCatalogBlob {
    BlobAssetHeader header;
    BlobPtr entries;  // AssetCatalogEntryBlob
};
static_assert(sizeof(AssetCatalogBlob) == 72 && offsetof(AssetCatalogBlob, entries) == 56, "AssetCatalogBlob layout");

struct AssetSourceRoot {
    char* name;  // "@engine" or "@module:<name>"
    char* path;  // the folder
};
struct AssetSourceRoots {
    AssetSourceRoot* items;
    u32 count;
};
AssetSourceRoots asset_source_roots_load(const char* project_file, Allocator* allocator);
char* asset_source_root_resolve(const AssetSourceRoots* roots, const char* path, Allocator* allocator);
char* asset_source_root_relative(const AssetSourceRoots* roots, const char* path, Allocator* allocator);
char* asset_path_trim(const char* path, Allocator* allocator);

// Writes a file through a temporary name of the calling process and thread and a rename, creating
// its folders; 1 on success, else 0 with the temporary removed.
u32 asset_write_file_atomic(const char* path, const void* bytes, u64 size);
