// symbol_upload: stores local symbol files (the engine's linker maps) in the diagnostics service's
// symbol store under a build id and a name, skipping files the store already has. One request or
// one file read in flight at a time; files are hashed in slices across steps.
// Callers: the crash uploader, after it has sent records whose modules have maps.
// Threads: the thread that steps it (the frame loop); requests and reads run on the platform's
// threads and are only polled.
// Never: blocks; sends a file over 95 MiB; puts a build id that is not 32-64 lower-case hex digits
// into an address; logs the token.
#pragma once

#include "lib/base.h"
#include "lib/diag/diag_upload.h"

struct Allocator;
struct Arena;
struct OsHttpRequest;
struct OsEntity;

#define QV_SYMBOL_MAX_FILE 99614720u
#define QV_SYMBOL_HASH_SLICE 4194304u

struct SymbolUploadItem {
    const char* path;
    const char* build_id;
    const char* name;  // percent-encoded in the address
    const char* kind;  // "X-Symbol-Kind"
};

struct SymbolUploadDesc {
    const char* service_base;
    const char* token;  // exactly 64 characters
    const SymbolUploadItem* items;
    u32 item_count;
    u32 hash_slice;  // 0: 4 MiB
};

enum SymbolUploadState {
    SYMBOL_UPLOAD_CHECK = 0,
    SYMBOL_UPLOAD_ASKING = 1,
    SYMBOL_UPLOAD_READING = 2,
    SYMBOL_UPLOAD_HASHING = 3,
    SYMBOL_UPLOAD_SENDING = 4,
    SYMBOL_UPLOAD_FINISHED = 5,
};

struct SymbolUploadStats {
    u32 uploaded;
    u32 already_stored;
    u32 failed;
    u64 bytes_uploaded;
};

struct SymbolUpload {
    Arena* arena;
    Allocator* allocator;
    char* service_base;
    char* authorization;
    SymbolUploadItem* items;
    u32 item_count;
    u32 index;
    u32 state;
    OsHttpRequest* request;
    OsEntity* read;
    Arena* file_arena;
    Allocator* file_allocator;
    DiagUpload file;  // the file read, being hashed or sent
    u32 hash_slice;
    SymbolUploadStats stats;
};

// Null for a null description, no items, or a token that is not exactly 64 characters.
SymbolUpload* symbol_upload_begin(const SymbolUploadDesc* desc);
// One stage of the current item: 0 while items remain, 1 when all are done without failure, 2 with
// at least one failure; 1 for null.
u32 symbol_upload_step(SymbolUpload* upload);
void symbol_upload_free(SymbolUpload* upload);
SymbolUploadStats symbol_upload_stats(const SymbolUpload* upload);
// The hex digest of the last file hashed; "" before one and for null.
const char* symbol_upload_hash(const SymbolUpload* upload);
// "<base>/v1/symbols/<build id>/<name, percent-encoded>".
char* symbol_upload_url(Allocator* allocator, const char* base, const char* build_id, const char* name);
void symbol_upload_fail(SymbolUpload* upload, const char* reason);
// false while the request runs; otherwise the status (-1 without an answer), request released.
bool symbol_upload_poll(SymbolUpload* upload, i32* status);
char* symbol_upload_strdup(SymbolUpload* upload, const char* text);
// 1 when text is 32 to 64 lower-case hex digits: the only build ids put into paths and addresses.
i32 debug_id_is_safe(const char* text, u32 length);
