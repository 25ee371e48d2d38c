// qvtext_cook.cpp: cooking typed text into blob assets, in memory and from file to file.
#include <string.h>

#include "lib/blob_asset.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

// The verdict comes from the descriptor's portable flag, nothing is measured here; source only
// names the origin in the message.
i32 type_is_portable(const TypeDesc* type, const char* source) {
    if (type->portable) return 1;
    QV_LOG_ERROR("lib",
                 "cook: %: %.% -- cooked data is shared by 64-bit and wasm builds; use Ptr64 / StringBlob / BlobArray "
                 "/ a fixed string (String64Bytes)",
                 source, type->name, type->layout_note ? type->layout_note : "layout differs between targets");
    return 0;
}

// Does not check portability itself, so a direct caller must call type_is_portable first. On a
// failed parse *out_size stays 0.
void* qvtext_cook_blob(String text, const TypeDesc* type, u32* out_size, Allocator* allocator) {
    *out_size = 0;
    // The root is cast to BlobAssetHeader below, so the header has to be the first field, at
    // offset 0.
    QV_ASSERTF(type->field_count && type->fields[0].type == FIELD_TYPE_BLOB_HEADER && type->fields[0].offset == 0 &&
                   type->size >= sizeof(BlobAssetHeader),
               "qvtext_cook_blob: % does not begin with its BlobAssetHeader", type->name);
    BlobBuilder b;
    // The caller's allocator keeps the result: when it works on the first temporary arena the
    // builder takes the other one.
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
    // Allocated before anything else, so that strings and arrays the parse adds come after the
    // root.
    u8* root = (u8*)blob_builder_alloc(&b, type->size ? type->size : 1, type->align ? type->align : 1);
    if (!qvtext_parse(text, type, root, nullptr, &b)) {
        blob_builder_end(&b);
        return nullptr;
    }
    // Must follow the parse, which zeroes the whole root and would wipe a header written earlier.
    blob_write_header((BlobAssetHeader*)root, &b, type->name);
    void* data = nullptr;
    blob_builder_finish(&b, allocator, &data, out_size);
    return data;
}

i32 qvtext_cook_file(const char* source, const char* destination, const TypeDesc* type) {
    // Checked before any file is read or written, so a refused type leaves the destination as it
    // was.
    if (!type_is_portable(type, source)) return 0;
    TempAllocScope temp;
    // File bytes, blob and path strings all live in this scope, so every path must reach the
    // single end below.
    temp_alloc_scope_begin(&temp, nullptr);
    Allocator& alloc = temp.allocator;
    i32 ok = 0;
    OsFileData file = os_read_file(source, &alloc);
    if (!file.ok) {
        QV_LOG_ERROR("lib", "qvt cook: failed to read %", source);
    } else {
        u32 size = 0;
        void* blob = qvtext_cook_blob(String{(const char*)file.data, file.size}, type, &size, &alloc);
        if (!blob) {
            QV_LOG_ERROR("lib", "qvt cook: failed to parse %", source);
        } else {
            const char* slash = nullptr;
            for (const char* p = destination; *p; p++)
                if (*p == '/' || *p == '\\') slash = p;
            // "out/ui/a.blob" creates "out/ui"; a bare file name, or one whose only separator is
            // leading, creates nothing.
            if (slash && slash != destination) {
                char* dir = cstr_dup_n(&alloc, destination, (u32)(slash - destination));
                os_directory_create(dir);
            }
            // Readers of the destination see the old blob or the new one, never a part of it.
            char* tmp = (char*)alloc.alloc(alloc.user, strlen(destination) + 5, 1, 1);
            // Neither copy writes a terminator: for "a.blob" 11 bytes are allocated, ".tmp" fills
            // 6 to 9, and byte 10 must already be zero.
            memcpy(tmp, destination, strlen(destination));
            memcpy(tmp + strlen(destination), ".tmp", 4);
            // The rename runs only after a successful write; if either fails, the temporary file
            // is deleted.
            if (os_write_file(tmp, blob, size) && os_rename_file(tmp, destination)) {
                QV_LOG_INFO("lib", "qvt cook: % -> %", source, destination);
                ok = 1;
            } else {
                os_delete_file(tmp);
                QV_LOG_ERROR("lib", "qvt cook: failed to write %", destination);
            }
        }
    }
    temp_alloc_scope_end(&temp);
    return ok;
}
