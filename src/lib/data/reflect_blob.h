// reflect_blob.h: type table blobs, self-contained relocatable copies of the reflection
// descriptors of some root types and of everything they reach (fields, nested and element types,
// enumerations and their values, unions and their alternatives, every name), so reflected data
// can travel with its own description.
// Callers: cooking and tools (write), readers of stored blobs (load).
// Threads: no shared state; the caller owns the allocator and the buffer.
// Never: loads a blob it has not checked whole: every section, count and offset must lie where
// the layout puts it before a single offset is turned into a pointer, so a foreign or damaged blob
// is refused and left untouched.
//
// Layout (little-endian, offsets in bytes from the blob's start, 0 for null), sections in this
// order without gaps: header (88), roots (u64 type entry offsets), types (48 bytes each, laid out
// like TypeDesc), fields (96, like FieldDesc), enums (24), enum values (16), unions (24), union
// alternatives (32), string pool (a 0 byte, then every distinct name once, terminated).
#pragma once

#include "lib/base.h"
#include "lib/type_desc.h"

struct Allocator;

#define QV_TYPE_TABLE_BLOB_MAGIC 0x54545651u  // "QVTT" read little-endian
#define QV_TYPE_TABLE_BLOB_VERSION 2u
#define QV_TYPE_TABLE_BLOB_LAYOUT 0x923b27378f8c8085ull

struct TypeTableBlobHeader {
    u32 magic;
    u32 version;
    u64 layout;  // identifies the descriptor records' layout
    u32 total_size;
    u32 root_count;
    u32 type_count;
    u32 field_count;
    u32 enum_count;
    u32 enum_value_count;
    u32 union_count;
    u32 union_alt_count;
    u32 pool_size;
    u32 roots_offset;
    u32 types_offset;
    u32 fields_offset;
    u32 enums_offset;
    u32 enum_values_offset;
    u32 unions_offset;
    u32 union_alts_offset;
    u32 pool_offset;
    u32 reserved;  // 0
};
static_assert(sizeof(TypeTableBlobHeader) == 88, "type table blob header");
static_assert(__builtin_offsetof(TypeTableBlobHeader, total_size) == 16 &&
                  __builtin_offsetof(TypeTableBlobHeader, pool_size) == 48 &&
                  __builtin_offsetof(TypeTableBlobHeader, roots_offset) == 52 &&
                  __builtin_offsetof(TypeTableBlobHeader, pool_offset) == 80,
              "type table blob header");

// A blob of the roots and what they reach, zeroed memory from alloc (alignment 16); its size in
// *size (may be null). Types, enumerations and unions appear once each however often they are
// reached; a root given twice is listed twice.
void* type_table_blob(const TypeDesc* const* roots, u32 root_count, u32* size, Allocator* alloc);
// Checks a stored blob and turns its offsets into pointers in place, once per buffer. 1 with the
// root TypeDesc pointers and their count; 0 (outputs null and 0, buffer untouched) for a missing
// or short blob, another magic, version or layout, a total size other than size, or any section,
// count or offset out of place.
i32 type_table_blob_load(void* blob, u32 size, const TypeDesc* const** roots, u32* root_count);
