// zip.h: reading zip archives held whole in memory: the entries of the central directory, one
// entry's bytes (stored, deflate or zstd) into a caller buffer, and extraction of a whole archive,
// or the part under a name prefix, into a folder. Zip64, multi-disk and encrypted archives are
// refused. Every size and offset is checked against the archive before a byte is read or memory
// is taken for it, a declared size the data does not fill fails the entry, and an archive whose
// entries share bytes (one record under many names, data running over the next record) is refused.
// Callers: the store's component installer (packages), the gaussian-splat importer (zip_inflate).
// Threads: no shared state; archives are read on any threads at once. Inflate and zstd scratch
// comes from the calling thread's temporary arena.
// Never: copies the archive, writes outside the destination folder (entry names with "..", '/' or
// ':' at their start are refused, every folder on the way is opened beneath the destination
// without following links, and a link may point only inside the extract), follows a link that an
// earlier entry made, or sets any mode bit but execute (taken from the entry's own mode).
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_ZIP_METHOD_STORED 0u
#define QV_ZIP_METHOD_DEFLATE 8u
#define QV_ZIP_METHOD_ZSTD 93u

struct ZipEntry {
    char* name;  // '\' turned into '/', terminated, from the caller's allocator
    u32 method;
    u32 compressed_size;
    u32 size;
    u32 local_offset;
    u32 mode;         // Unix file mode from the external attributes; type bits 0xA000 mark a link
    u32 is_dir;       // the name ends with '/'
    u32 name_length;  // bytes of the name as stored: more than strlen(name) when it holds a 0 byte
};

struct ZipArchive {
    const u8* data;  // not owned
    u32 size;
    ZipEntry* entries;
    u32 entry_count;
};

// Fixed parts of the archive's records, in bytes.
#define QV_ZIP_END_SIZE 22u
#define QV_ZIP_CENTRAL_SIZE 46u
#define QV_ZIP_LOCAL_SIZE 30u

// 1 with out's entries (and their names) from allocator; 0 with a logged reason ("zip: ..."),
// among them two entries whose local records (header, name, extra field, data) overlap.
i32 zip_open(const void* data, u32 size, ZipArchive* out, Allocator* allocator);
// The most zip_open takes from its allocator for this archive (entry table and names, alignment
// included), read from its end record alone; 0 when it has none. Lets a caller with a bounded
// allocator refuse an archive before opening it.
u64 zip_open_bytes(const void* data, u32 size);
// The entry's uncompressed bytes into destination (room for entry->size); 1 or 0.
i32 zip_entry_read(const ZipArchive* archive, const ZipEntry* entry, void* destination);
// Extracts every entry (or those whose names begin with prefix, written without it) into folder;
// 1 when all were. Entries extracted before a failure stay on disk.
i32 zip_extract(const void* data, u32 size, const char* folder, const char* prefix, Allocator* allocator);
// Raw deflate of exactly output_size bytes; 1 or 0 (no message).
i32 zip_inflate(void* output, u32 output_size, const void* input, u32 input_size);
