// cook_manifest: the stamp manifest file "cook_stamps.index", a blob asset of the type
// CookStampManifest4 that keeps the cook cache's stamps between runs, and the in-memory stamp it
// is written from and read into. The writer lays the file out piece by piece in a fixed order;
// the reader checks the header and then every record, array and string against the file's size
// before it trusts any of it.
// Callers: the cook cache (open and save), tests and the manifest fuzz entry.
// Threads: any; no state.
// Never: trusts a manifest: a damaged file is refused whole (the cache then starts cold), read
// strings point into the loaded bytes only after their terminator was seen inside the file.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"

// The stamp format; a stamp of another version is never up to date.
#define COOK_STAMP_VERSION 48u
#define COOK_MANIFEST_TYPE_NAME "CookStampManifest4"

// 24 bytes.
struct CookStampInput {
    StringBlob path;
    i64 mtime;  // microseconds since 1970-01-01 UTC
    u64 size;
};
static_assert(sizeof(CookStampInput) == 24 && offsetof(CookStampInput, mtime) == 8 &&
                  offsetof(CookStampInput, size) == 16,
              "CookStampInput layout");

// 88 bytes.
struct CookStampRecBlob {
    StringBlob key;
    u64 inputs_hash;
    i64 stamp_time;  // microseconds since 1970-01-01 UTC, millisecond resolution
    u32 mask;
    u32 version;      // COOK_STAMP_VERSION
    BlobPtr inputs;   // CookStampInput
    BlobPtr outputs;  // StringBlob
    BlobPtr types;    // u32 type hashes, ascending, no repeats
    u64 types_hash;
};
static_assert(sizeof(CookStampRecBlob) == 88 && offsetof(CookStampRecBlob, inputs_hash) == 8 &&
                  offsetof(CookStampRecBlob, stamp_time) == 16 && offsetof(CookStampRecBlob, mask) == 24 &&
                  offsetof(CookStampRecBlob, version) == 28 && offsetof(CookStampRecBlob, inputs) == 32 &&
                  offsetof(CookStampRecBlob, outputs) == 48 && offsetof(CookStampRecBlob, types) == 64 &&
                  offsetof(CookStampRecBlob, types_hash) == 80,
              "CookStampRecBlob layout");

// 72 bytes: the file's head.
struct CookStampManifest4 {
    BlobAssetHeader header;
    BlobPtr records;  // CookStampRecBlob
};
static_assert(sizeof(CookStampManifest4) == 72 && offsetof(CookStampManifest4, records) == 56,
              "CookStampManifest4 layout");

struct CookStampFile {
    const char* path;
    i64 mtime;
    u64 size;
};

// One stamp in memory: the record's fields as pointers and counts.
struct CookStamp {
    const char* key;
    u64 inputs_hash;
    u32 mask;
    u32 version;
    i64 stamp_time;
    CookStampFile* inputs;
    u32 input_count;
    u32 output_count;
    const char** outputs;
    const u32* types;
    u32 type_count;
    u64 types_hash;
};

// 1 when data is present, size > 71, and the magic, version 23, the type hash and asset_size == size
// all hold; else 0.
u32 cook_manifest_header_ok(const void* data, u64 size);
// The file of the stamps in order, from the allocator (alignment 16); its size in *out_size.
void* cook_manifest_write(const CookStamp* const* stamps, u32 count, Allocator* allocator, u32* out_size);
// The stamps of a file whose header passed, their texts pointing into data (which must stay);
// arrays from the allocator. Null with *error naming the first damage (the count 0) when any
// record, array or string does not lie wholly in the file, has the wrong element size or type, or
// a string lacks its terminator; an empty manifest gives a non-null array and count 0.
CookStamp* cook_manifest_read(const void* data, u64 size, u32* out_count, Allocator* allocator, const char** error);
