// engine_store.h: the store client's installer of engine versions and their components. It owns
// the install root's layout (one folder per version with its "qvsdk.qvt" manifest, component
// receipts under "components/", the ".staging" work folders and the ".trash"), the typed-text
// records that say what is installed, the signed release catalogs and single-file fetches, the
// trash with its budgeted deletion walk, removals, and the install jobs that download, verify,
// extract and put a version or components into place.
// Callers: the engine's command-line tool, one operation or record at a time; nothing in the
// engine calls it on its own.
// Threads: keeps no global state and starts no threads. Fetches, walks and jobs are records that
// one thread at a time steps or polls; transfers and file reads run on the platform layer's
// threads and are only polled here. Free functions may run on any thread.
// Errors: results are the numbers each function names; every log line carries the tag "store"
// and begins "engine_store: ".
// Never: deletes a tree in place (removals are one rename into the trash, deleted later under a
// time budget), follows a link while deleting or measuring, parses a catalog byte before its
// signature checked, writes an extracted file outside the staging folder, sends a bearer token
// over anything but https, or keeps a download past its announced size.
#pragma once

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/crypto/sha512.h"
#include "lib/data/zip.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/type_desc.h"
#include "os/os_async_read.h"

struct OsHttpRequest;

// ---- Limits ----

#define QV_ENGINE_STORE_STAGING ".staging"
#define QV_ENGINE_STORE_TRASH ".trash"
#define QV_ENGINE_STORE_BUILD_TOOL "qvbuild"  // the engine's build tool in a version folder (Linux name)

enum : u64 {
    ENGINE_STORE_RECORD_MAX = QV_MB(1),        // manifests, receipts, settings: larger files are refused
    ENGINE_STORE_CATALOG_MAX = QV_MB(16),      // a signed document's body
    ENGINE_STORE_SIGNATURE_MAX = 4096,         // a detached signature's text
    ENGINE_STORE_FILE_FETCH_MAX = QV_MB(16),   // one file of engine_store_fetch_file
    ENGINE_STORE_PACK_LIMIT = 4294967295ull,   // a component pack must be smaller
    ENGINE_STORE_DISK_SLACK = 268435456ull,    // free space kept beyond the packs (256 MiB)
    ENGINE_STORE_COMPONENT_ARENA = QV_GB(4),   // pack, entry table and extraction scratch
    ENGINE_STORE_ENTRY_MAX = 65535,            // entries of one pack
    ENGINE_STORE_TREE_DEPTH = 256,             // folder levels a walk descends, its root included
    ENGINE_STORE_STALE_STAGING_MS = 86400000,  // a staging folder unchanged this long is stale
};

// ---- Records of the install root and the catalogs (blob records of the type table) ----

struct QvSdkManifest {
    BlobAssetHeader header;
    StringBlob version;
    StringBlob git_sha;
    StringBlob built_at;
    StringBlob platform;
    StringBlob mode;  // "source" for a source install; anything else is precompiled
};

struct QvComponentReceipt {
    BlobAssetHeader header;
    StringBlob name;
    StringBlob version;
    StringBlob git_sha;
    StringBlob built_at;
    BlobPtr files;        // StringBlob paths relative to the version folder
    BlobPtr prune_dirs;   // StringBlob folders that belong to the component as a whole
    u64 installed_bytes;  // last field, so a line for it can be appended to a receipt's text
};

struct QvHubConfig {
    BlobAssetHeader header;
    StringBlob default_version;
    StringBlob last_seen_utc;
    StringBlob install_choice;
};

struct QvReleaseComponent {
    StringBlob name;
    StringBlob url;     // absolute when it starts with "http://" or "https://", else below the base address
    StringBlob sha512;  // 128 hexadecimal digits, either case
    u64 size_bytes;
    u32 required;
    u32 _pad;
};
static_assert(sizeof(QvReleaseComponent) == 40 && offsetof(QvReleaseComponent, size_bytes) == 24,
              "QvReleaseComponent layout");

struct QvRelease {
    StringBlob version;
    StringBlob platform;
    StringBlob git_sha;
    StringBlob built_at;
    BlobPtr components;  // QvReleaseComponent
};
static_assert(sizeof(QvRelease) == 48 && offsetof(QvRelease, components) == 32, "QvRelease layout");

struct QvReleasesManifest {
    BlobAssetHeader header;
    StringBlob key_id;
    BlobPtr releases;  // QvRelease
};

// The descriptors of the records above, for the caller to register in the type table.
const TypeDesc* const* engine_store_type_descs(u32* count);

// ---- Layout queries ----

struct EngineStoreVersionInfo {
    char version[64];
    char git_sha[64];
    char platform[32];
    char mode[16];  // "precompiled" when the manifest's mode is empty
    u64 installed_bytes;
};

// Starts with room for 8 entries from the allocator and doubles.
struct EngineStoreVersionList {
    EngineStoreVersionInfo* items;
    u32 count;
    u32 capacity;
};

struct EngineStoreComponentInfo {
    char name[32];
    char git_sha[64];
    char built_at[32];
    u32 file_count;
    u64 installed_bytes;
};

// Texts of the settings file; a null text is written as empty.
struct EngineStoreHubConfigValues {
    const char* default_version;
    const char* last_seen_utc;
    const char* install_choice;
};

i32 engine_store_list_versions(const char* root, EngineStoreVersionList* list, Allocator* allocator);
// Entries written; *missing (may be null) is 1 when {root}/{dir}/components does not exist.
u32 engine_store_list_components(const char* root, const char* dir, EngineStoreComponentInfo* out, u32 capacity,
                                 u32* missing);
// 1 when {root}/{dir} holds an install whose manifest names that folder. manifest_type may be null.
i32 engine_store_version_installed(const char* root, const char* dir, const TypeDesc* manifest_type,
                                   Allocator* allocator);
String engine_store_source_name(Allocator* allocator, const char* version, u32 source);
String engine_store_install_dir_name(Allocator* allocator, const char* root, const char* version, u32 source);
// Sum of the receipts' installed_bytes; 0 when any receipt cannot be read or lacks it.
u64 engine_store_installed_bytes(const char* version_folder, const TypeDesc* receipt_type, Allocator* allocator);
i32 engine_store_hub_config_read(const char* path, const QvHubConfig** out, Allocator* allocator);
i32 engine_store_hub_config_write(const char* path, const EngineStoreHubConfigValues* values);
// Natural order over bytes: runs of digits compare as numbers (leading zeros ignored). -1, 0, 1.
i32 engine_store_version_compare(const char* a, const char* b);
// 1 when both are equal in length and equal ignoring ASCII case (A-Z, a-z only).
i32 engine_store_text_equal_nocase(const char* a, u32 a_len, const char* b, u32 b_len);

// A relative path that stays below its folder: not empty, no byte below 32 (NUL included), no '\',
// no ':', not starting with '/', no ".." component.
i32 engine_store_path_is_safe(const char* path, u32 len);

// ---- Signed catalogs and single files ----

enum {
    ENGINE_STORE_FETCH_RUNNING = 0,
    ENGINE_STORE_FETCH_DONE = 1,  // catalogs: verified; files: written
    ENGINE_STORE_FETCH_FAILED = 2,
};

struct EngineStoreCatalogFetch {
    Arena* arena;  // 64 MiB reserved: the record, URLs, header and both bodies
    Allocator allocator;
    OsHttpRequest* document_request;
    OsHttpRequest* signature_request;
    u8 public_key[32];
    u64 start_ns;
    u32 state;
    String body;       // state 1 only
    String signature;  // state 1 only
    u32 not_found;     // both answers were 404
    u32 quiet;
    const char* document_url;
    const char* refused_url;  // a URL that would have carried the token over plain http
};

struct EngineStoreFileFetch {
    Arena* arena;  // 32 MiB reserved
    Allocator allocator;
    OsHttpRequest* request;
    u64 start_ns;
    char sha512[129];
    u64 size;
    const char* destination;
    u32 state;
};

// Both GETs start at once. With a non-empty bearer token every URL must be https (else the fetch
// fails at its first poll and nothing is sent). Null only when memory cannot be had.
EngineStoreCatalogFetch* engine_store_catalog_fetch(const char* document_url, const char* signature_url,
                                                    const u8 public_key[32], const char* bearer_token);
u32 engine_store_catalog_poll(EngineStoreCatalogFetch* fetch);
i32 engine_store_catalog_not_found(const EngineStoreCatalogFetch* fetch);
void engine_store_catalog_set_quiet(EngineStoreCatalogFetch* fetch);
String engine_store_catalog_body(const EngineStoreCatalogFetch* fetch);
String engine_store_catalog_signature_body(const EngineStoreCatalogFetch* fetch);
const QvReleasesManifest* engine_store_catalog_parse_releases(const EngineStoreCatalogFetch* fetch,
                                                              Allocator* allocator);
void* engine_store_catalog_parse(const EngineStoreCatalogFetch* fetch, const TypeDesc* type, Allocator* allocator);
void* engine_store_catalog_parse_quiet(const EngineStoreCatalogFetch* fetch, const TypeDesc* type,
                                       Allocator* allocator);
void engine_store_catalog_free(EngineStoreCatalogFetch* fetch);

// The signature check and parse of a document already in memory (what a verified fetch runs).
i32 engine_store_catalog_verify(const void* body, u32 body_len, const void* signature, u32 signature_len,
                                const u8 public_key[32]);

EngineStoreFileFetch* engine_store_fetch_file(const char* url, const char* sha512_hex, u64 size,
                                              const char* destination);
u32 engine_store_fetch_file_poll(EngineStoreFileFetch* fetch);
void engine_store_fetch_file_free(EngineStoreFileFetch* fetch);

// ---- Trash, walks and removal ----

struct EngineStoreWalkFrame {
    TempScope mark;  // the listings arena before this frame's listing; rewound when it is popped
    const char* folder;
    char** files;
    u32 file_count;
    char** dirs;
    u32 dir_count;
    u32 next_file;
    u32 next_dir;
    u32 kept;  // something below stays (reported there), so this folder cannot go and is not reported
};

struct EngineStoreTreeWalk {
    Arena* arena;  // 64 KiB: this record and its stack
    Arena* listings;
    Allocator listings_allocator;
    const char* root;  // null while idle
    u32 depth;
    u32 deleting;                 // the mode of the walk under way (a walk in the other mode starts afresh)
    EngineStoreWalkFrame* stack;  // ENGINE_STORE_TREE_DEPTH frames
    u64 total;
};

// 1 when the path is gone from its place (moved, or absent), 0 when the rename failed.
i32 engine_store_move_to_trash(const char* root, const char* path);
EngineStoreTreeWalk* engine_store_tree_walk_create(void);
void engine_store_tree_walk_destroy(EngineStoreTreeWalk* walk);
// 1 finished, 0 out of time (call again with the same root to continue). start_ns: monotonic.
i32 engine_store_tree_walk_step(EngineStoreTreeWalk* walk, const char* root, u32 delete_files, u64 start_ns,
                                f64 budget_ms);
i32 engine_store_tree_measure(EngineStoreTreeWalk* walk, const char* path, f64 budget_ms, u64* out_bytes);
// 0 when the trash holds no folders any more, 1 when work remains.
i32 engine_store_trash_empty(EngineStoreTreeWalk* walk, const char* root, f64 budget_ms);
void engine_store_staging_cleanup(const char* root);
// 0 moved to the trash, 1 the version in use, 2 its build tool is in use or the move failed, 3 absent.
u32 engine_store_remove_version(const char* root, const char* version_dir, const char* version_in_use);
// 0 removed, 1 not installed or no readable receipt, 2 "core", 3 the receipt lists no files, 4 the
// build tool is in use, 5 an unsafe receipt or an incomplete removal (the receipt stays).
u32 engine_store_remove_component(const char* root, const char* version_dir, const char* component);

// ---- Install jobs ----

enum EngineStoreJobKind {
    ENGINE_STORE_JOB_SDK = 0,         // a whole version, swapped in
    ENGINE_STORE_JOB_COMPONENTS = 1,  // components merged into an installed version
    ENGINE_STORE_JOB_TEMPLATE = 2,    // a project template (engine_store_template.h)
};

enum EngineStoreJobError {
    ENGINE_STORE_JOB_ERROR_NONE = 0,
    ENGINE_STORE_JOB_ERROR_DOWNLOAD = 1,
    ENGINE_STORE_JOB_ERROR_DIGEST = 2,
    ENGINE_STORE_JOB_ERROR_OTHER = 3,
};

struct EngineStoreJobComponent {
    const char* name;
    const char* url;
    const char* sha512;
    u64 size;
};

// One streamed download into a file: the request, the greatest byte count it reported and when
// that last grew. More than the announced size is never kept.
struct EngineStoreTransfer {
    OsHttpRequest* request;
    const char* path;  // the file the body becomes
    u64 size;          // announced size
    i64 max_received;
    u64 last_growth_ns;
    i32 status;  // HTTP status once finished
    u64 got;     // bytes seen when it went past the announced size
};

struct EngineStoreJob {
    u32 kind;
    Arena* arena;  // 64 MiB: the record, its texts and components
    Allocator allocator;
    Arena* component_arena;  // 4 GiB reserved, made anew for each component
    Allocator component_allocator;
    const char* root;
    const char* base_url;
    const char* version;
    const char* staging;
    EngineStoreJobComponent* components;
    u32 component_count;
    u32 index;
    u32 step;    // 0..8
    u32 result;  // 0 running, 1 done, 2 failed or stopped
    u64 total_bytes;
    u64 done_bytes;
    const char* pack_path;
    EngineStoreTransfer transfer;
    OsReadRequest read;
    const u8* pack;
    u32 pack_len;
    Sha512 sha;
    u32 hashed;
    ZipArchive archive;
    u32 entry_index;
    u8* scratch;
    u64 extracted_bytes;
    const TypeDesc* manifest_type;
    const char* prefix;  // "qv-sdk/", or "<name>/" for a template
    u32 error;
    // Template jobs only.
    const char* template_dir;
    const char* template_engine_version;
    u32 template_revision;
    const TypeDesc* receipt_type;
};

EngineStoreJob* engine_store_install_sdk(const char* root, const char* base_url, const QvReleaseComponent* components,
                                         u32 count, const char* version_dir);
EngineStoreJob* engine_store_add_components(const char* root, const char* base_url,
                                            const QvReleaseComponent* components, u32 count, const char* version_dir,
                                            const TypeDesc* manifest_type = nullptr);
u32 engine_store_job_step(EngineStoreJob* job);
// 0 preflight, 1 download, 2 read, 3 digest, 4 extract, 5 put in place, 6 done, 7 stopped.
u32 engine_store_job_phase(const EngineStoreJob* job);
void engine_store_job_progress(const EngineStoreJob* job, u64* done, u64* total);
u32 engine_store_job_error(const EngineStoreJob* job);
void engine_store_job_cancel(EngineStoreJob* job);
void engine_store_job_free(EngineStoreJob* job);
// Appends "installed_bytes N" to the staged receipt of the job's current component; 1 or 0.
i32 engine_store_record_installed_bytes(EngineStoreJob* job);
