// asset_source_roots.cpp: how a requested path becomes the mapped path of an entry and the file it
// names, the safety test for paths that come from outside (a remote root, a blob's dependency
// list), and the write-through of fetched files by a temporary name and a rename.
#include <string.h>

#include "engine/assets/internal/assets_internal.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"

u32 asset_path_is_safe(const char* path) {
    if (!path || !path[0] || path[0] == '/') return 0;
    const char* part = path;
    for (const char* p = path;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\\' || (c != 0 && (c < 0x20 || c == 0x7f)) || c == ':') return 0;
        if (c == '/' || c == 0) {
            u64 n = (u64)(p - part);
            if (n == 0 && c == '/') return 0;  // "a//b"
            if ((n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.')) return 0;
            if (c == 0) return 1;
            part = p + 1;
        }
    }
}

static bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

char* asset_map_path(AssetSystem* s, const char* path, u32 raw, Allocator* allocator) {
    char buf[1024];
    if (starts_with(path, "cooked/") || starts_with(path, "assets/")) {
        fmt_buf(buf, sizeof buf, "%", FMT_ARGS(path));
    } else {
        const char* first = raw ? "assets" : "cooked";
        const char* second = raw ? "cooked" : "assets";
        fmt_buf(buf, sizeof buf, "%/%", FMT_ARGS(first, path));
        if (!s->remote_root && !os_file_exists(buf)) {
            char other[1024];
            fmt_buf(other, sizeof other, "%/%", FMT_ARGS(second, path));
            if (os_file_exists(other)) memcpy(buf, other, strlen(other) + 1);
        }
    }
    u64 n = strlen(buf);
    char* out = (char*)allocator->alloc(allocator->user, n + 1, 1, 0);
    memcpy(out, buf, n + 1);
    return out;
}

u32 asset_write_file_atomic(const char* path, const void* bytes, u32 size) {
    char dir[1024];
    fmt_buf(dir, sizeof dir, "%", FMT_ARGS(path));
    char* slash = strrchr(dir, '/');
    if (slash) {
        *slash = 0;
        if (!os_directory_create(dir)) return 0;
    }
    char tmp[1100];
    fmt_buf(tmp, sizeof tmp, "%.%.tmp", FMT_ARGS(path, (u32)os_process_id()));
    if (!os_write_file(tmp, bytes, size)) {
        os_delete_file(tmp);
        return 0;
    }
    if (!os_rename_file(tmp, path)) {
        os_delete_file(tmp);
        return 0;
    }
    return 1;
}
