// Fuzz entry for the file lists that other programs offer a drop (text/uri-list): whatever the
// bytes, the list is read inside them, at most QV_DROP_FILES_MAX paths come out, each an absolute
// path of at most QV_DROP_PATH_MAX bytes with no control byte, and the files looked up are among
// those paths. The test os_window_drop_test.cpp drives it with a fixed-seed mutation loop; linked
// alone with -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/memory.h"
#include "os/os_window.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > QV_DROP_LIST_MAX) return 0;
    // A buffer of exactly the input's size and no terminator, so a read past it is caught.
    std::vector<char> list(data, data + size);
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    const char** paths = nullptr;
    u32 n = os_uri_list_paths(list.data(), (u32)size, &a, &paths);
    check(n <= QV_DROP_FILES_MAX && (n == 0 || paths));
    for (u32 i = 0; i < n; i++) {
        u64 length = strlen(paths[i]);
        check(length >= 1 && length <= QV_DROP_PATH_MAX && paths[i][0] == '/');
        for (u64 k = 0; k < length; k++) check((u8)paths[i][k] >= 0x20 && (u8)paths[i][k] != 0x7F);
    }
    OsDropFile* files = nullptr;
    u32 kept = os_drop_files_of(list.data(), (u32)size, &a, &files);
    check(kept <= n);
    for (u32 i = 0; i < kept; i++) {
        bool listed = false;
        for (u32 k = 0; k < n && !listed; k++) listed = strcmp(files[i].path, paths[k]) == 0;
        check(listed && (files[i].directory == 0 || files[i].size == 0));
    }
    arena_destroy(arena);
    return 0;
}
