// zip.cpp: the zip archive reader: central directory, entry reads and safe extraction.
#include "lib/data/zip.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/compress.h"
#include "lib/image/inflate.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_folder.h"
#include "os/os_log.h"

#define ZIP_END_SIGNATURE 0x06054b50u
#define ZIP_CENTRAL_SIGNATURE 0x02014b50u
#define ZIP_LOCAL_SIGNATURE 0x04034b50u
#define ZIP_MAX_COMMENT 65535u
#define ZIP_LINK_MAX 1024u
// The most one compressed byte can grow to: deflate's longest match in its shortest code gives
// 1032:1; a zstd block of up to 128 KiB takes at least 4 bytes (an RLE block), 32768:1.
#define ZIP_DEFLATE_RATIO 1032ull
#define ZIP_ZSTD_RATIO 32768ull

// The end of central directory record: the last signature within the longest comment's reach.
static const u8* zip_find_end(const u8* d, u32 size) {
    if (!d || size < QV_ZIP_END_SIZE) return nullptr;
    u32 lowest = size > QV_ZIP_END_SIZE + ZIP_MAX_COMMENT ? size - QV_ZIP_END_SIZE - ZIP_MAX_COMMENT : 0;
    for (u32 p = size - QV_ZIP_END_SIZE + 1; p-- > lowest;)
        if (load_le32(d + p) == ZIP_END_SIGNATURE) return d + p;
    return nullptr;
}

u64 zip_open_bytes(const void* data, u32 size) {
    const u8* end = zip_find_end((const u8*)data, size);
    if (!end) return 0;
    // Every name lies inside the directory, and each gets a terminator and at most its alignment.
    u64 total = load_le16(end + 10), dir_size = load_le32(end + 12);
    return sizeof(ZipEntry) * (total ? total : 1) + alignof(ZipEntry) + dir_size + total * 17;
}

// Where the entry's data starts, after its local header; 0 (logged when asked) when the header or
// the data lies outside the archive.
static u64 entry_data_start(const ZipArchive* archive, const ZipEntry* entry, bool log) {
    const u8* d = archive->data;
    u64 local = entry->local_offset;
    if (local + QV_ZIP_LOCAL_SIZE > archive->size || load_le32(d + local) != ZIP_LOCAL_SIGNATURE) {
        if (log) QV_LOG_ERROR("lib", "zip: corrupt local header for %", entry->name);
        return 0;
    }
    u64 start = local + QV_ZIP_LOCAL_SIZE + load_le16(d + local + 26) + load_le16(d + local + 28);
    if (start + entry->compressed_size > archive->size) {
        if (log) QV_LOG_ERROR("lib", "zip: entry data out of bounds for %", entry->name);
        return 0;
    }
    return start;
}

// Entries whose records share bytes of the archive let a small archive extract to any size: a
// thousand directory entries naming one compressed record write its data a thousand times, and an
// entry whose data holds the next entry's record writes it twice. Every entry's local record (its
// header, name, extra field and compressed data) must lie apart from every other's. Entries whose
// record lies outside the archive are left to fail when they are read.
static bool entries_apart(const ZipArchive* archive) {
    u32 n = archive->entry_count;
    if (n < 2) return true;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The record's offset above the entry's index: sorted, neighbours in the archive follow each other.
    u64* keys = arena_push_array(scope.arena, u64, n);
    u64* spare = arena_push_array(scope.arena, u64, n);
    u32 count = 0;
    for (u32 i = 0; i < n; i++)
        if (entry_data_start(archive, &archive->entries[i], false))
            keys[count++] = (u64)archive->entries[i].local_offset << 32 | i;
    RadixSortDesc desc = {0, 0, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, keys, nullptr, spare, nullptr, count, &desc);
    const u64* order = (const u64*)sorted.keys;
    u64 reach = 0;
    const ZipEntry* reaching = nullptr;
    bool apart = true;
    for (u32 k = 0; k < count && apart; k++) {
        const ZipEntry* e = &archive->entries[(u32)order[k]];
        if (reaching && e->local_offset < reach) {
            QV_LOG_ERROR("lib", "zip: entries % and % share bytes of the archive — refusing it", reaching->name,
                         e->name);
            apart = false;
        }
        u64 end = entry_data_start(archive, e, false) + e->compressed_size;
        if (end > reach) {
            reach = end;
            reaching = e;
        }
    }
    temp_alloc_scope_end(&scope);
    return apart;
}

i32 zip_open(const void* data, u32 size, ZipArchive* out, Allocator* allocator) {
    memset(out, 0, sizeof *out);
    const u8* d = (const u8*)data;
    if (!d || size < QV_ZIP_END_SIZE) return 0;
    const u8* end = zip_find_end(d, size);
    if (!end) {
        QV_LOG_ERROR("lib", "zip: end of central directory not found");
        return 0;
    }
    if (load_le16(end + 4) != 0 || load_le16(end + 6) != 0) {
        QV_LOG_ERROR("lib", "zip: multi-disk archives are not supported");
        return 0;
    }
    u32 total = load_le16(end + 10), dir_size = load_le32(end + 12), dir_offset = load_le32(end + 16);
    if (total == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu) {
        QV_LOG_ERROR("lib", "zip: zip64 archives are not supported");
        return 0;
    }
    if ((u64)dir_offset + dir_size > size) {
        QV_LOG_ERROR("lib", "zip: central directory out of bounds");
        return 0;
    }
    ZipEntry* entries =
        (ZipEntry*)allocator->alloc(allocator->user, sizeof(ZipEntry) * (total ? total : 1), alignof(ZipEntry), 1);
    if (!entries) return 0;
    u64 pos = dir_offset, dir_end = (u64)dir_offset + dir_size;
    for (u32 i = 0; i < total; i++) {
        const u8* e = d + pos;
        if (pos > dir_end || dir_end - pos < QV_ZIP_CENTRAL_SIZE || load_le32(e) != ZIP_CENTRAL_SIGNATURE) {
            QV_LOG_ERROR("lib", "zip: corrupt central directory entry %", i);
            return 0;
        }
        u32 flags = load_le16(e + 8), method = load_le16(e + 10);
        u32 compressed = load_le32(e + 20), uncompressed = load_le32(e + 24);
        u32 name_len = load_le16(e + 28), extra_len = load_le16(e + 30), comment_len = load_le16(e + 32);
        u32 local = load_le32(e + 42);
        if (pos + QV_ZIP_CENTRAL_SIZE + name_len > dir_end) {
            QV_LOG_ERROR("lib", "zip: entry name out of bounds");
            return 0;
        }
        if (flags & 1) {
            QV_LOG_ERROR("lib", "zip: encrypted archives are not supported");
            return 0;
        }
        if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu || local == 0xFFFFFFFFu) {
            QV_LOG_ERROR("lib", "zip: zip64 entry sizes are not supported");
            return 0;
        }
        if (method != QV_ZIP_METHOD_STORED && method != QV_ZIP_METHOD_DEFLATE && method != QV_ZIP_METHOD_ZSTD) {
            QV_LOG_ERROR("lib", "zip: unsupported compression method %", method);
            return 0;
        }
        char* name = (char*)allocator->alloc(allocator->user, (u64)name_len + 1, 1, 1);
        if (!name) return 0;
        for (u32 k = 0; k < name_len; k++) name[k] = e[QV_ZIP_CENTRAL_SIZE + k] == '\\' ? '/' : (char)e[46 + k];
        ZipEntry* z = &entries[i];
        z->name = name;
        z->method = method;
        z->compressed_size = compressed;
        z->size = uncompressed;
        z->local_offset = local;
        z->mode = load_le32(e + 38) >> 16;
        z->is_dir = name_len && name[name_len - 1] == '/';
        z->name_length = name_len;
        pos += QV_ZIP_CENTRAL_SIZE + (u64)name_len + extra_len + comment_len;
    }
    *out = ZipArchive{d, size, entries, total};
    if (!entries_apart(out)) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    return 1;
}

i32 zip_inflate(void* output, u32 output_size, const void* input, u32 input_size) {
    if (!input || (!output && output_size > 0)) return 0;
    TempScope temp = temp_scope_begin(temp_arena_get(nullptr));
    Allocator alloc;
    arena_allocator(&alloc, temp.arena);
    InflateState* state = inflate_state_create(&alloc);
    i32 ok = state && inflate_buffer(state, input, input_size, output, output_size, nullptr, nullptr) == INFLATE_OK;
    if (state) inflate_state_destroy(state);
    temp_scope_end(temp);
    return ok ? 1 : 0;
}

i32 zip_entry_read(const ZipArchive* archive, const ZipEntry* entry, void* destination) {
    u64 start = entry_data_start(archive, entry, true);
    if (!start) return 0;
    const u8* src = archive->data + start;
    switch (entry->method) {
        case QV_ZIP_METHOD_STORED:
            if (entry->compressed_size != entry->size) {
                QV_LOG_ERROR("lib", "zip: stored entry size mismatch for %", entry->name);
                return 0;
            }
            if (entry->size) memcpy(destination, src, entry->size);
            return 1;
        case QV_ZIP_METHOD_DEFLATE:
            if (!zip_inflate(destination, entry->size, src, entry->compressed_size)) {
                QV_LOG_ERROR("lib", "zip: deflate failed for % (expected % bytes)", entry->name, entry->size);
                return 0;
            }
            return 1;
        case QV_ZIP_METHOD_ZSTD: {
            TempScope temp = temp_scope_begin(temp_arena_get(nullptr));
            Allocator alloc;
            arena_allocator(&alloc, temp.arena);
            i32 ok = zstd_decompress_into(destination, entry->size, src, entry->compressed_size, &alloc);
            temp_scope_end(temp);
            if (!ok) {
                QV_LOG_ERROR("lib", "zip: zstd failed for % (expected % bytes)", entry->name, entry->size);
                return 0;
            }
            return 1;
        }
        default:
            QV_LOG_ERROR("lib", "zip: unsupported compression method %", entry->method);
            return 0;
    }
}

// ---- Extraction ----

static bool is_link(const ZipEntry* e) {
    return (e->mode & 0xF000u) == 0xA000u;
}

// Whether the entry's declared size can come from its data: the data lies in the archive and the
// method can expand it that far. Checked before any memory is taken for the entry.
static bool entry_size_plausible(const ZipArchive* archive, const ZipEntry* e, bool log) {
    if (!entry_data_start(archive, e, log)) return false;
    u64 most = e->method == QV_ZIP_METHOD_STORED    ? e->compressed_size
               : e->method == QV_ZIP_METHOD_DEFLATE ? e->compressed_size * ZIP_DEFLATE_RATIO + 64
                                                    : e->compressed_size * ZIP_ZSTD_RATIO + 64;
    if (e->size <= most) return true;
    if (log)
        QV_LOG_ERROR("lib", "zip: % declares % bytes, more than its % compressed bytes can hold", e->name, e->size,
                     e->compressed_size);
    return false;
}

// Names that could leave the folder: absolute, with a drive or stream ':', or a ".." component.
static bool name_unsafe(const char* rel) {
    if (rel[0] == '/' || strchr(rel, ':')) return true;
    for (const char* p = rel; *p; p++)
        if ((p == rel || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == 0)) return true;
    return false;
}

// A link target must stay inside the extract: relative, at most 1024 bytes, no 0 byte, ':' or '\',
// its ".." components first and no more of them than the link has folders above it.
static bool link_target_safe(const char* rel, const u8* target, u32 length) {
    if (length == 0 || length > ZIP_LINK_MAX || target[0] == '/') return false;
    u32 depth = 0;
    const char* last = strrchr(rel, '/');
    for (const char* p = rel; last && p < last;) {
        const char* q = p;
        while (q < last && *q != '/') q++;
        if (q > p && !(q - p == 1 && p[0] == '.')) depth++;
        p = q + 1;
    }
    u32 ups = 0;
    bool ordinary = false;
    for (u32 i = 0; i <= length;) {
        u32 j = i;
        while (j < length && target[j] != '/') j++;
        u32 n = j - i;
        for (u32 k = i; k < j; k++)
            if (target[k] == 0 || target[k] == ':' || target[k] == '\\') return false;
        if (n == 2 && target[i] == '.' && target[i + 1] == '.') {
            if (ordinary) return false;
            ups++;
        } else if (n > 0 && !(n == 1 && target[i] == '.')) {
            ordinary = true;
        }
        i = j + 1;
    }
    return ups <= depth;
}

i32 zip_extract(const void* data, u32 size, const char* folder, const char* prefix, Allocator* allocator) {
    ZipArchive archive;
    if (!zip_open(data, size, &archive, allocator)) return 0;
    u32 prefix_len = prefix ? (u32)strlen(prefix) : 0;
    // One buffer for the largest entry that its data can really fill.
    u32 largest = 0;
    for (u32 i = 0; i < archive.entry_count; i++) {
        const ZipEntry* e = &archive.entries[i];
        if (!e->is_dir && (!prefix_len || strncmp(e->name, prefix, prefix_len) == 0) &&
            entry_size_plausible(&archive, e, false) && e->size > largest)
            largest = e->size;
    }
    if (allocator->remaining && allocator->remaining(allocator->user) < (u64)largest + 1) {
        QV_LOG_ERROR("lib", "zip: extracting needs % bytes, more than the allocator has", (u64)largest + 1);
        return 0;
    }
    u8* buffer = (u8*)allocator->alloc(allocator->user, (u64)largest + 1, 16, 0);
    u32 path_cap = 1024;
    char* path = (char*)allocator->alloc(allocator->user, path_cap, 1, 0);
    if (!buffer || !path) return 0;
    os_directory_create(folder);
    u32 folder_len = (u32)strlen(folder);
    for (u32 i = 0; i < archive.entry_count; i++) {
        const ZipEntry* e = &archive.entries[i];
        if (prefix_len && strncmp(e->name, prefix, prefix_len) != 0) continue;
        const char* rel = e->name + prefix_len;
        if (!rel[0]) continue;
        if (name_unsafe(rel)) {
            QV_LOG_ERROR("lib", "zip: unsafe entry name % — refusing to extract", e->name);
            return 0;
        }
        u32 rel_len = (u32)strlen(rel);
        if (folder_len + rel_len + 2 > path_cap) {
            while (folder_len + rel_len + 2 > path_cap) path_cap *= 2;
            path = (char*)allocator->alloc(allocator->user, path_cap, 1, 0);
            if (!path) return 0;
        }
        memcpy(path, folder, folder_len);
        path[folder_len] = '/';
        memcpy(path + folder_len + 1, rel, rel_len + 1);
        if (e->is_dir) {
            // Every folder on the way is made beneath the destination; a link on the way stops it.
            if (!os_beneath_directory_create(folder, rel)) {
                QV_LOG_ERROR("lib", "zip: failed to create folder %", path);
                return 0;
            }
            continue;
        }
        if (!entry_size_plausible(&archive, e, true) || e->size > largest || !zip_entry_read(&archive, e, buffer))
            return 0;
        if (is_link(e)) {
            if (!link_target_safe(rel, buffer, e->size)) {
                QV_LOG_ERROR("lib", "zip: link % points outside the extract — refusing to extract", e->name);
                return 0;
            }
            buffer[e->size] = 0;
            if (!os_beneath_symlink_create(folder, rel, (const char*)buffer)) {
                QV_LOG_ERROR("lib", "zip: failed to create link % -> %", path, (const char*)buffer);
                return 0;
            }
            continue;
        }
        if (!os_beneath_write_file(folder, rel, buffer, e->size)) {
            QV_LOG_ERROR("lib", "zip: failed to write %", path);
            return 0;
        }
        // Execute bits only, and only from the entry's own mode; files are written without
        // set-user, set-group or sticky bits whatever the archive says.
        if ((e->mode & 0111u) && !os_beneath_set_executable(folder, rel)) {
            QV_LOG_ERROR("lib", "zip: failed to write %", path);
            return 0;
        }
    }
    return 1;
}
