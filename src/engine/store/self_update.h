// self_update.h: a program built on the engine replacing its own executable with a newer build
// the store publishes. Three polled jobs, each in an arena of its own: the check (signed release
// catalog and signed update policy: is there a newer build for this product and platform, and is
// it required?), the download (the chosen component staged beside a verification record), and the
// apply (the verified payload re-hashed against the catalog's digest, then swapped in for the
// target, the previous one kept at "<target>.old" and moved back when the swap fails); then the
// relaunch. Two forms: the plain form swaps one executable file; the bundle form swaps an ".app"
// folder unpacked from a zip by the unpack tool and relaunches through the open tool.
// Also the rule for a file name taken from outside, which the installer shares.
// Callers: the engine's own tools; the install jobs (self_update_name_is_safe).
// Threads: every call of one job from one thread; no locks, no threads of its own. Transfers and
// file reads run on the platform layer's threads between polls, the unpack as a child process.
// Errors: results are the numbers each function names; log lines carry the tag "store" and begin
// "self-update: ".
// Never: holds a payload in memory (it streams to disk and is hashed in chunks of 8 MiB), swaps in
// bytes whose SHA-512 differs from the signed catalog's, trusts a verification record on its own,
// or passes a command line through a shell (programs get their arguments as an array).
#pragma once

#include "engine/store/engine_store.h"
#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/crypto/sha512.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/type_desc.h"
#include "os/os_async_read.h"
#include "os/os_process.h"

enum : u64 {
    SELF_UPDATE_CHUNK = QV_MB(8),         // hashed per poll
    SELF_UPDATE_DISK_MARGIN = QV_MB(64),  // free space demanded beyond the payload
    SELF_UPDATE_STALL_MS = 60000,         // a download whose byte count does not grow this long
};

// ---- Records (blob records of the type table) ----

struct QvUpdatePolicy {
    BlobAssetHeader header;
    StringBlob product;
    StringBlob min_version;  // empty: no minimum
};

struct QvStagedUpdate {
    BlobAssetHeader header;
    StringBlob version;
    StringBlob sha512;
};

struct QvCliUpdateCache {
    BlobAssetHeader header;
    u64 checked_at_ms;
    StringBlob latest_version;
    StringBlob min_version;
};

// ---- The check ----

enum {
    SELF_UPDATE_UP_TO_DATE = 0,
    SELF_UPDATE_AVAILABLE = 1,
    SELF_UPDATE_REQUIRED = 2,
};

struct SelfUpdateCheckDesc {
    const char* catalog_url;       // signature at "<catalog_url>.sig"
    const char* policy_url;        // signature at "<policy_url>.sig"
    const char* product;           // the policy must name it exactly
    const char* platform;          // a store platform name (store_platform.h)
    const char* current_version;   // of the running executable
    const char* component;         // null: the release's first component
    const u8* public_key;          // 32 bytes of Ed25519 both signatures must verify against
    const TypeDesc* catalog_type;  // null: the registered QvReleasesManifest
    const TypeDesc* policy_type;   // null: the registered QvUpdatePolicy
    u32 quiet;                     // non-zero: the check and its fetches log nothing
};

struct SelfUpdateInfo {
    u32 kind;        // SELF_UPDATE_UP_TO_DATE, _AVAILABLE or _REQUIRED
    String version;  // newest release for the platform (also when up to date)
    String url;      // of the chosen component
    String sha512;   // as the catalog gives it
    u64 size_bytes;
    String min_version;  // the policy's; empty without one
};

struct SelfUpdateCheck {
    Arena* arena;  // 16 MiB reserved; holds this record
    Allocator allocator;
    EngineStoreCatalogFetch* catalog_fetch;
    EngineStoreCatalogFetch* policy_fetch;
    const TypeDesc* catalog_type;
    const TypeDesc* policy_type;
    const char* product;
    const char* platform;
    const char* current_version;
    const char* component;  // null when not given
    u32 state;              // 0 pending, 1 answer ready, 2 failed
    SelfUpdateInfo info;
    u32 quiet;
};

// Null when its arena cannot be made.
SelfUpdateCheck* self_update_check_begin(const SelfUpdateCheckDesc* desc);
// 0 pending, 1 answer ready, 2 failed.
u32 self_update_check_poll(SelfUpdateCheck* check);
// 1 and the answer (texts copied, terminated, from the allocator) when the state is 1; else 0.
i32 self_update_check_result(const SelfUpdateCheck* check, SelfUpdateInfo* out, Allocator* allocator);
void self_update_check_cancel(SelfUpdateCheck* check);
void self_update_check_destroy(SelfUpdateCheck* check);

// ---- The download ----

struct SelfUpdateDownloadDesc {
    const char* url;
    const char* folder;     // where the payload is staged; made owner-only (0700) when new
    const char* file_name;  // the payload's name in it
    const char* sha512;     // 128 hexadecimal digits, either case
    u64 size_bytes;
};

struct SelfUpdateDownload {
    Arena* arena;  // 64 MiB reserved; holds this record and the chunk buffer
    Allocator allocator;
    u32 state;  // 0 downloading, 1 verifying, 2 done, 3 failed
    const char* payload_path;
    const char* record_path;  // "<payload>.sha512"
    const char* sha512;
    u64 size_bytes;
    EngineStoreTransfer transfer;
    OsReadRequest read;
    u8* chunk;
    u64 hashed;
    Sha512 sha;
};

// Done at once when a verified payload is there; failed when space or the request is lacking.
// Null when its arena cannot be made.
SelfUpdateDownload* self_update_download_begin(const SelfUpdateDownloadDesc* desc);
// 0 still working, 1 done (a verified payload in place), 2 failed.
u32 self_update_download_poll(SelfUpdateDownload* download);
void self_update_download_progress(const SelfUpdateDownload* download, u64* done, u64* total);
// The payload's path when done, else null.
const char* self_update_download_path(const SelfUpdateDownload* download, Allocator* allocator);
// Cancels a transfer and a read under way; files stay.
void self_update_download_destroy(SelfUpdateDownload* download);
// 1 when the record "<folder>/<file>.sha512" reads as exactly the text (ASCII case ignored) and
// the payload exists. A cheap test of an earlier download; the apply re-hashes the bytes.
i32 self_update_staged_is_verified(const char* folder, const char* file_name, const char* sha512);

// ---- The apply and the relaunch ----

enum {
    SELF_UPDATE_INSTALLED = 0,
    SELF_UPDATE_BY_HAND = 1,  // the target's folder is not writable
    SELF_UPDATE_FAILED = 2,
};

struct SelfUpdateApply {
    Arena* arena;  // 4 MiB reserved; holds this record
    Allocator allocator;
    u32 done;
    u32 status;  // SELF_UPDATE_INSTALLED, _BY_HAND or _FAILED
    u32 bundle;  // 1 the bundle form, 0 the plain form
    const char* staged_path;
    const char* target_path;
    const char* old_path;       // "<target>.old"
    const char* unpack_folder;  // bundle form: "<target folder>/.<target name>.update"
    OsProcess unpack;
};

// sha512: the signed catalog's digest of the payload (the check's answer). The staged bytes are
// hashed again and must match it before anything is swapped; a payload that does not is deleted
// with its record. The plain form is finished when this returns. Null when its arena cannot be made.
SelfUpdateApply* self_update_apply_begin(const char* staged_path, u32 bundle, const char* target_path,
                                         const char* sha512);
// 0 running, 1 done and installed, 2 done without installing.
u32 self_update_apply_poll(SelfUpdateApply* apply);
u32 self_update_apply_status(const SelfUpdateApply* apply);
void self_update_apply_finish(SelfUpdateApply* apply, u32 status);
// When not done: kills the unpack and removes its folder.
void self_update_apply_destroy(SelfUpdateApply* apply);

// Starts the new executable in a session of its own, not waited for; 1 when it started. The
// plain form runs path itself, with no arguments.
i32 self_update_relaunch(const char* path, u32 bundle);
// Removes "<target>.old", file or folder.
void self_update_remove_old(const char* target_path);
// 1 when the folder holding the path accepts a new file.
i32 self_update_can_write(const char* path);
// "<bundle>/Contents/MacOS/<running executable's name>" when that file exists, else null.
const char* self_update_bundle_executable(Allocator* allocator, const char* bundle_path);

// 1 when the text holds 1 to 64 bytes, each an ASCII letter, digit, '_', '-' or '.', and is
// neither "." nor ".."; 0 otherwise and for null.
i32 self_update_name_is_safe(const char* text, u32 len);
