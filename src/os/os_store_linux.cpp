// The per-user key-value store: one file per value in a private folder. See os_store.h.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/internal/os_posix.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_store.h"
#include "os/os_thread.h"

u32 os_store_key_valid(const char* key) {
    if (!key || key[0] == '.') return 0;
    u32 n = 0;
    for (; key[n]; n++) {
        char c = key[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok || n >= OS_STORE_KEY_MAX) return 0;
    }
    return n >= 1;
}

static bool check(const char* key, u32 length) {
    if (!os_store_key_valid(key)) {
        QV_LOG_ERROR("os", "os_store: invalid key '%' (1..% of [a-z0-9._-], not starting with '.')", key ? key : "",
                     (u32)OS_STORE_KEY_MAX);
        return false;
    }
    if (length > OS_STORE_VALUE_MAX) {
        QV_LOG_ERROR("os", "os_store: % is % bytes, more than %", key, length, (u32)OS_STORE_VALUE_MAX);
        return false;
    }
    return true;
}

// The key's file (with the suffix) in the store folder, made private to its owner.
static bool store_path(const char* key, const char* suffix, char* out, u32 capacity) {
    char folder[512];
    if (!os_user_dir("store", folder, sizeof folder)) {
        QV_LOG_ERROR("os", "os_store: no per-user folder to keep % in", key);
        return false;
    }
    struct stat st;
    if (stat(folder, &st) != 0 || ((st.st_mode & 0777) != 0700 && chmod(folder, 0700) != 0)) {
        QV_LOG_ERROR("os", "os_store: no per-user folder to keep % in", key);
        return false;
    }
    return fmt_buf(out, capacity, "%/%%", FMT_ARGS(folder, key, suffix)) + 1 < capacity;
}

static OsStoreResult* result_make(u32 status, const void* bytes, u32 length) {
    u32 size = length + (u32)sizeof(OsStoreResult);
    OsStoreResult* r = (OsStoreResult*)os_alloc(size);
    if (!r) return nullptr;
    r->status = status;
    r->length = length;
    r->size = size;
    if (length) memcpy(r + 1, bytes, length);
    return r;
}

OsStoreResult* os_store_put(const char* key, const void* bytes, u32 length) {
    if (!check(key, length) || (!bytes && length)) return nullptr;
    char path[1024], temp[1024], suffix[32];
    // The temporary name carries the process and thread ids: two puts running at once, in two
    // processes or two threads of one, never write the same file.
    fmt_buf(suffix, sizeof suffix, ".part-%-%", FMT_ARGS((u32)getpid(), os_thread_id()));
    u32 status = OS_STORE_FAILED;
    if (store_path(key, "", path, sizeof path) && store_path(key, suffix, temp, sizeof temp)) {
        if (os_write_file(temp, bytes, length) && os_rename_file(temp, path)) {
            status = OS_STORE_DONE;
        } else {
            QV_LOG_ERROR("os", "os_store: cannot write %", path);
            os_delete_file(temp);
        }
    }
    return result_make(status, nullptr, 0);
}

OsStoreResult* os_store_get(const char* key) {
    if (!check(key, 0)) return nullptr;
    char path[1024];
    if (!store_path(key, "", path, sizeof path)) return result_make(OS_STORE_FAILED, nullptr, 0);
    if (!os_file_exists(path)) return result_make(OS_STORE_NOT_FOUND, nullptr, 0);
    // A file no put could have made is refused by its size before the read: the scratch the read
    // goes into is bounded, and running out of it would end the process.
    u64 size = os_file_size(path);
    if (size > OS_STORE_VALUE_MAX) {
        QV_LOG_ERROR("os", "os_store: cannot read % (% bytes)", path, size);
        return result_make(OS_STORE_FAILED, nullptr, 0);
    }
    // Read into scratch one byte more than any value may hold, so a file that grew since shows.
    OsScratchArena scratch;
    if (!os_scratch_arena_begin(&scratch, QV_MB(1))) return nullptr;
    errno = 0;
    OsFileData data = os_read_file(path, &scratch.allocator);
    OsStoreResult* r;
    if (!data.ok && errno == ENOENT) {
        // Deleted between the look and the read: the open found no file.
        r = result_make(OS_STORE_NOT_FOUND, nullptr, 0);
    } else if (!data.ok || data.size > OS_STORE_VALUE_MAX) {
        QV_LOG_ERROR("os", "os_store: cannot read % (% bytes)", path, data.size);
        r = result_make(OS_STORE_FAILED, nullptr, 0);
    } else {
        r = result_make(OS_STORE_DONE, data.data, data.size);
    }
    os_scratch_arena_end(&scratch);
    return r;
}

OsStoreResult* os_store_delete(const char* key) {
    if (!check(key, 0)) return nullptr;
    char path[1024];
    u32 status = OS_STORE_FAILED;
    if (store_path(key, "", path, sizeof path))
        status = os_file_exists(path) && !os_delete_file(path) ? OS_STORE_FAILED : OS_STORE_DONE;
    return result_make(status, nullptr, 0);
}

u32 os_store_status(const OsStoreResult* result) {
    return result ? result->status : (u32)OS_STORE_FAILED;
}

u32 os_store_value(const OsStoreResult* result, const void** out) {
    if (out) *out = nullptr;
    if (!result || result->status != OS_STORE_DONE || !out) return 0;
    *out = result + 1;
    return result->length;
}

void os_store_free(OsStoreResult* result) {
    if (result) os_free(result, result->size);
}
