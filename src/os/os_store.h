// os_store.h: a tiny persistent store of small named values for the current user. Each value is
// one file in the folder "store" of the per-user folder (os_user_dir), a folder only its owner may
// enter (mode 0700); a value is written under a temporary name, flushed and moved over the final
// name, so a reader sees the old value or the new one whole, never half.
// Callers: engine code that keeps small per-user settings. Any thread and any process; the last
// of two concurrent puts of one key wins whole.
// Never: keeps state in memory between calls, lets a key name anything but a plain file inside
// the store folder, or leaves a temporary file behind except when both the move and its
// clean-up fail.
#pragma once

#include "lib/base.h"

enum {
    OS_STORE_KEY_MAX = 64,
    OS_STORE_VALUE_MAX = 16384,  // the largest accepted value, in bytes
};

// Result statuses.
enum {
    OS_STORE_DONE = 2,
    OS_STORE_NOT_FOUND = 3,  // get only
    OS_STORE_FAILED = 4,
};

// One block of page memory: the record, then the value bytes. Read it with os_store_status and
// os_store_value; give it back with os_store_free.
struct OsStoreResult {
    u32 status;
    u32 length;  // value bytes
    u32 size;    // of the whole block: length + 12
};
static_assert(sizeof(OsStoreResult) == 12, "the value follows the 12-byte head");

// Null when the key (or, for a put, the length) is refused, which is logged, or when the result
// cannot be allocated.
OsStoreResult* os_store_put(const char* key, const void* bytes, u32 length);
OsStoreResult* os_store_get(const char* key);
// Done also when there was no value.
OsStoreResult* os_store_delete(const char* key);

// The status; 4 for null.
u32 os_store_status(const OsStoreResult* result);
// For status 2 the value's length with *out pointing at the bytes inside the result; else 0 and
// a null pointer.
u32 os_store_value(const OsStoreResult* result, const void** out);
void os_store_free(OsStoreResult* result);
// 1 to 64 of [a-z0-9._-], not starting with '.'. Never logs.
u32 os_store_key_valid(const char* key);
