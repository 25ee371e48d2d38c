// os_async_read.h: file reads that run while the caller goes on with its frame: whole files and
// byte ranges, started with one call, then polled, waited for, taken and released.
// Two engines carry them, both on the platform's worker pool, which reads with pread:
// "queued" reads (os_start_read_file, os_start_read_file_range) post a completion that whichever
// thread polls collects for every request of the process, and "pooled" reads (_v2, _deferred)
// publish their state themselves and wake the threads waiting on it.
// Any thread may start, poll, wait on and release requests; each request is released once.
// Never hands a request's slot to another read while a worker may still touch it.
#pragma once

#include "lib/base.h"
#include "os/os_file.h"

struct Allocator;
struct OsEntity;
struct OsUserFile;

// An entity of the platform's pool (kind OS_ENTITY_READ_REQUEST).
typedef OsEntity* OsReadRequest;

enum {
    OS_READ_PENDING = 1,
    OS_READ_DONE = 2,
    OS_READ_FAILED = 3,
};
#define OS_READ_UNKNOWN 0xFFFFFFFFu

// Whole file into page memory (os_alloc, exactly the file's size; an empty file fails).
OsReadRequest os_start_read_file(const char* path);
// Whole file into a block of the allocator; opened and measured on the calling thread.
OsReadRequest os_start_read_file_v2(const char* path, Allocator* allocator);
// Whole file with nothing done on the calling thread: open, measure, allocate and read on the pool.
OsReadRequest os_start_read_file_deferred(const char* path, Allocator* allocator);
// size bytes at offset into the caller's buffer, which must stay valid until the request is
// released. At or past the end of the file the request is done at once with 0 bytes.
OsReadRequest os_start_read_file_range(const char* path, u64 offset, u32 size, void* dst);
// The same on a user file's path; null for a null entry, one without a path, or a folder.
OsReadRequest os_start_read_range_entry(const OsUserFile* entry, u64 offset, u32 size, void* dst);

u32 os_read_poll(OsReadRequest request);
u32 os_read_wait(OsReadRequest request, u64 timeout_us);
// Hands the buffer of a done whole-file read to the caller and releases the request: page memory
// goes back with os_free, an allocator's block through that allocator.
u32 os_read_take(OsReadRequest request, OsFileData* out);
// For os_start_read_file requests: copies into a zeroed block of the allocator instead.
u32 os_read_take_copy(OsReadRequest request, OsFileData* out, Allocator* allocator);
u32 os_read_bytes(OsReadRequest request);
u32 os_read_size(OsReadRequest request);
void os_read_release(OsReadRequest request);
