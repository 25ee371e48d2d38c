// asset_write.cpp: whole files written through a temporary name of their writer and a rename
// (fetched files, cooked outputs), so a reader sees the old file or the new one, never a part.
// Its own file: the cook tools link it without the asset system.
#include <string.h>

#include "engine/assets/assets.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_process.h"
#include "os/os_thread.h"

static u32 write_through_temporary(const char* path, const void* bytes, u64 size, Allocator* a) {
    // Whole texts of any length: a name cut to a fixed buffer would write, rename and delete
    // another file (the one named by the cut prefix).
    char* dir = cstr_dup_n(a, path, (u32)strlen(path));
    if (!dir) return 0;
    char* slash = strrchr(dir, '/');
    if (slash) {
        *slash = 0;
        if (!os_directory_create(dir)) return 0;
    }
    // Named for its writer: two processes, or two threads of one, writing the same file each
    // write their own temporary and the last rename wins whole.
    char* tmp = (char*)string_fmt(a, "%.%.%.tmp", FMT_ARGS(path, (u32)os_process_id(), (u32)os_thread_id())).value;
    if (!tmp) return 0;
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

u32 asset_write_file_atomic(const char* path, const void* bytes, u64 size) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 ok = write_through_temporary(path, bytes, size, &scope.allocator);
    temp_alloc_scope_end(&scope);
    return ok;
}
