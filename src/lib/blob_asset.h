// blob_asset.h: relocatable blobs. Cooked data is one contiguous block used in place after
// loading: every reference inside it is a signed 32-bit offset relative to the address of the
// field holding it, so a blob can be read from a file or copied anywhere and used at once. This
// header owns the layout records (BlobAssetHeader, BlobPtr, StringBlob, BlobAssetRef), the
// BlobBuilder that produces blobs in arena blocks with logical offsets and fix-ups, the checked
// reads of typed arrays, and the deep copy through a type description that editors use to change
// one string or array of a cooked blob.
// Callers: reflection cooking, the asset runtime, fonts, asset import and cooking, the audits.
// Threads: a builder belongs to one lane (its memory is that lane's arena); finished blobs are
// immutable and may be read by any thread.
// Never: stores an absolute pointer in a blob, or aligns any part of one above 64 bytes.
// Fields of a blob are read through these aligned records or with memcpy.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/memory.h"

struct TypeDesc;
struct FieldDesc;

#define QV_BLOB_ASSET_MAGIC 0x0054455353415100ull  // bytes 00 'QASSET' 00, read little-endian
#define QV_BLOB_ASSET_VERSION 23u
#define QV_BLOB_ALIGN_MAX 64u
// Flag bit of BlobAssetHeader.flags: cooked with 0xA5 pads after each part (an audit build).
#define QV_BLOB_FLAG_PADS 1u

// 16 bytes, alignment 4: an array of size / type_size elements at (address of this record + offset).
struct BlobPtr {
    i32 offset;
    u32 size;       // bytes of the whole array
    u32 type_size;  // bytes of one element
    u32 typehash;   // FNV-1a 32 of the element type's name, 0 when it has none
};
static_assert(sizeof(BlobPtr) == 16 && alignof(BlobPtr) == 4, "BlobPtr layout");
static_assert(offsetof(BlobPtr, size) == 4 && offsetof(BlobPtr, type_size) == 8 && offsetof(BlobPtr, typehash) == 12,
              "BlobPtr layout");

// 8 bytes: len bytes of UTF-8 at (address of this record + offset), then a zero, padded with zeros
// to a multiple of 4.
struct StringBlob {
    i32 offset;
    u32 len;
};
static_assert(sizeof(StringBlob) == 8 && offsetof(StringBlob, len) == 4, "StringBlob layout");

// A reference to another asset by path; handle is filled at run time.
struct BlobAssetRef {
    StringBlob path;
    u32 type_size;
    u32 typehash;
    u64 handle;
};
static_assert(sizeof(BlobAssetRef) == 24, "BlobAssetRef layout");
static_assert(offsetof(BlobAssetRef, type_size) == 8 && offsetof(BlobAssetRef, typehash) == 12 &&
                  offsetof(BlobAssetRef, handle) == 16,
              "BlobAssetRef layout");

// The header every blob asset starts with; the root record's own fields follow at offset 56.
struct BlobAssetHeader {
    u64 magic;            // QV_BLOB_ASSET_MAGIC
    u64 asset_size;       // whole blob in bytes, header included
    u64 asset_type_hash;  // FNV-1a 32 of the root type's name, upper half 0
    u32 version;          // QV_BLOB_ASSET_VERSION
    u32 flags;            // QV_BLOB_FLAG_PADS
    u32 layout_hash;      // a layout version a type's writer and reader agree on; 0 when none
    u32 _pad0;
    BlobPtr dependencies;  // StringBlob paths of assets needed first
};
static_assert(sizeof(BlobAssetHeader) == 56 && alignof(BlobAssetHeader) == 8, "BlobAssetHeader layout");
static_assert(offsetof(BlobAssetHeader, asset_size) == 8 && offsetof(BlobAssetHeader, asset_type_hash) == 16 &&
                  offsetof(BlobAssetHeader, version) == 24 && offsetof(BlobAssetHeader, flags) == 28 &&
                  offsetof(BlobAssetHeader, layout_hash) == 32 && offsetof(BlobAssetHeader, _pad0) == 36 &&
                  offsetof(BlobAssetHeader, dependencies) == 40,
              "BlobAssetHeader layout");

// ---- Builder ----

struct BlobBlock {
    u8* memory;  // 64-aligned
    u32 base;    // logical offset in the finished blob, a multiple of 64
    u32 used;
    u32 capacity;
};

// A relative offset field at logical offset `at` that must point at logical offset `target`.
struct BlobFixup {
    u32 at;
    u32 target;
};

#define QV_BLOB_INLINE_BLOCKS 8u

struct BlobBuilder {
    Arena* arena;
    u64 saved_pos;
    u64 saved_last_offset;
    u32 size;  // logical end of the last allocation
    u32 first_block_size;
    BlobFixup* fixups;
    u32 fixup_count;
    u32 fixup_capacity;
    u32 finished;       // fix-ups written: no allocation may follow
    BlobBlock* blocks;  // spilled array, null while the inline one serves
    u32 block_capacity;
    u32 block_count;
    u32 scope_active;
    BlobBlock inline_blocks[QV_BLOB_INLINE_BLOCKS];
};

enum BlobEditOp {
    BLOB_EDIT_INSERT = 0,
    BLOB_EDIT_REMOVE = 1,
    BLOB_EDIT_SWAP = 2,
    BLOB_EDIT_DUPLICATE = 3,
};

void blob_builder_init(BlobBuilder* b, Arena* arena, u32 first_block_size);
// Builders on the calling lane's temporary arena (avoiding `avoid` when it is one of them).
void blob_builder_begin(BlobBuilder* b);
void blob_builder_begin_sized(BlobBuilder* b, u32 first_block_size);
void blob_builder_begin_avoiding(BlobBuilder* b, Arena* avoid, u32 first_block_size);
// Drops everything the builder pushed (rewinds the arena).
void blob_builder_end(BlobBuilder* b);
// Resolves, copies the blob into one allocation (alignment 16) and ends the builder.
void blob_builder_finish(BlobBuilder* b, Allocator* allocator, void** out_data, u32* out_size);
// Resolves and copies into caller memory of b->size bytes; the owner still ends the builder.
void blob_builder_finish_into(BlobBuilder* b, void* dst);

// Zeroed memory inside the blob; align is a power of two up to 64.
void* blob_builder_alloc(BlobBuilder* b, u32 size, u32 align);
void* blob_builder_alloc_at(BlobBuilder* b, u32 size, u32 align, u32* out_offset);
void* blob_builder_alloc_array(BlobBuilder* b, BlobPtr* field, u32 type_size, u32 align, u32 typehash, u32 count);
void* blob_builder_alloc_rel(BlobBuilder* b, i32* field, u32 size, u32 align);
u32 blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len);
// Both addresses must lie inside the blob's blocks; returns the field's logical offset.
u32 blob_builder_point(BlobBuilder* b, void* field, const void* target);
u32 blob_builder_add_fixup(BlobBuilder* b, void* field, u32 target);
u32 blob_builder_offset_of(BlobBuilder* b, const void* address);
void* blob_builder_at(BlobBuilder* b, u32 offset);
void blob_builder_new_block(BlobBuilder* b, u32 min_size);
void blob_builder_resolve(BlobBuilder* b);
void blob_write_header(BlobAssetHeader* header, const BlobBuilder* b, const char* type_name);

// ---- Reading ----

u32 blob_type_hash(const char* name);
// The one step by which every relative reference is followed; checks nothing.
static inline void* blob_rel_resolve(const void* field) {
    i32 off;
    __builtin_memcpy(&off, field, sizeof off);
    // The target lies outside the field's own record, so the address is formed as an integer: the
    // compiler then knows no bounds for it (pointer arithmetic past the field would claim the field's).
    return (void*)((uintptr_t)field + (intptr_t)off);
}
static inline const char* blob_string_text(const StringBlob* s) {
    return (const char*)blob_rel_resolve(s);
}
// First element, or null for an empty array; a type mismatch asserts.
void* blob_ptr_get(const BlobPtr* p, u32 type_size, u32 typehash, const char* type_name);
u32 blob_ptr_count(const BlobPtr* p);

// Checked reads of blobs from outside (files, the network): null with *error set when the field,
// the array or the text does not lie wholly inside [blob, blob + size), an array is not 4-byte
// aligned, its element type (by name; null skips the test) or size differ, or a text lacks its zero.
// An empty array gives null, count 0 and no error.
const void* blob_array_checked(const void* blob, u64 size, const BlobPtr* field, u32 type_size, const char* type_name,
                               u32* out_count, const char** error);
const char* blob_string_checked(const void* blob, u64 size, const StringBlob* field, u32* out_len, const char** error);

// ---- Deep copy through a type description ----

void* blob_clone_edit_array(const TypeDesc* type, const void* src, u32 op, u32 i, u32 j, const void* default_data,
                            u32 default_size, const BlobPtr* array, u32* out_size, Allocator* allocator);
void* blob_clone_set_string(const TypeDesc* type, const void* src, const StringBlob* field, const char* text, u32 len,
                            u32* out_size, Allocator* allocator);

// Elements of a fixed-array field at `at` that hold values: its capacity, or fewer when a stored
// count precedes them; *element_size receives one element's bytes.
u32 blob_fixed_array_count(const FieldDesc* field, const void* at, u32* element_size);

// Grows a growable array to hold `needed` elements: capacity doubles from 8 (or from itself),
// cut to max_count when given; resized through the allocator's realloc.
void* array_grow(void* array, u32* capacity, u32 needed, u32 element_size, u32 max_count, Allocator* allocator,
                 u32 zero);
