// blob_asset.cpp: the blob builder, checked blob reads and the deep copy through type descriptions.
#include "lib/blob_asset.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/internal/blob_copy.h"
#include "lib/mem_audit.h"
#include "lib/thread_context.h"
#include "lib/type_desc.h"
#include "os/os_assert.h"

// Builds relocatable blobs in arena blocks, reads their arrays and texts with or without bounds
// checks, and deep-copies a blob from its type description, if wanted with one edit applied. A
// builder hands out memory that does not move and records pointers as pairs of logical offsets;
// finishing turns those pairs into self-relative offsets and joins the blocks into one piece. The
// order is begin, allocate and link, resolve, copy out, rewind, and nothing may be allocated after
// the resolve. The copy walks the fields, duplicates plain bytes and rebuilds whatever holds a
// relative offset through the same builder calls. Edits are matched by the address of the source
// field, so they must point into the blob being copied.
#define BLOB_MIN_BLOCK 4096u
#define BLOB_FIRST_FIXUPS 64u

// The hash depends on the name alone, so renaming a type makes its stored blobs mismatch while a
// changed layout goes unnoticed here.
u32 blob_type_hash(const char* name) {
    return fnv1a32_cstr(name);
}

// The blocks member stays null until the inline table is full. Fetch the table again after
// blob_builder_new_block, which may have replaced it.
static inline BlobBlock* builder_blocks(BlobBuilder* b) {
    return b->blocks ? b->blocks : b->inline_blocks;
}

// ---- Starting and ending ----

void blob_builder_init(BlobBuilder* b, Arena* arena, u32 first_block_size) {
    // Zeroing leaves the block table pointer null, which selects the inline table, and the fix-up
    // list empty. The arena position is saved before the builder pushes anything, so the rewind
    // releases all its blocks and tables together.
    memset(b, 0, sizeof *b);
    TempScope scope = temp_scope_begin(arena);
    b->arena = arena;
    b->saved_pos = scope.pos;
    b->saved_last_offset = scope.last_offset;
    b->first_block_size = first_block_size;
    b->block_capacity = QV_BLOB_INLINE_BLOCKS;
    b->scope_active = 1;
}

void blob_builder_begin_avoiding(BlobBuilder* b, Arena* avoid, u32 first_block_size) {
    blob_builder_init(b, temp_arena_get(avoid), first_block_size);
}
void blob_builder_begin_sized(BlobBuilder* b, u32 first_block_size) {
    blob_builder_begin_avoiding(b, nullptr, first_block_size);
}
void blob_builder_begin(BlobBuilder* b) {
    // Passing 0 as the first block size leaves the choice to the minimum block size.
    blob_builder_begin_avoiding(b, nullptr, 0);
}

// Everything pushed on the arena since the start goes back, so pointers obtained from this builder
// are dead afterwards, and so is anything else pushed there in the meantime.
static void builder_rewind(BlobBuilder* b) {
    b->scope_active = 0;
    temp_scope_end(TempScope{b->arena, b->saved_pos, b->saved_last_offset});
}

// Ends a builder whose blob is dropped or was copied out with blob_builder_finish_into.
// blob_builder_finish rewinds by itself.
void blob_builder_end(BlobBuilder* b) {
    builder_rewind(b);
}

// Writes every byte of the blob, the gaps between blocks as zeros, so that caller memory that was
// not zeroed still holds a blob whose alignment gaps are zero.
static void builder_copy_blocks(BlobBuilder* b, u8* dst) {
    BlobBlock* blocks = builder_blocks(b);
    u32 end = 0;
    for (u32 i = 0; i < b->block_count; i++) {
        // A block's base is the previous end rounded up, so the difference is never negative, and
        // the gap is zero-filled.
        memset(dst + end, 0, blocks[i].base - end);
        memcpy(dst + blocks[i].base, blocks[i].memory, blocks[i].used);
        end = blocks[i].base + blocks[i].used;
    }
}

// Leaves the builder ended, with the blob in memory from the allocator. That memory must not come
// from the builder's own arena, because the rewind at the end would release it.
void blob_builder_finish(BlobBuilder* b, Allocator* allocator, void** out_data, u32* out_size) {
    b->scope_active = 0;
    u8* out = (u8*)allocator->alloc(allocator->user, b->size, 16, 1);
    // Offsets are patched in the blocks, not in the output, so this has to come before the copy.
    blob_builder_resolve(b);
    // An allocator that cannot serve the blob yields no blob (null, size 0); the builder still ends.
    if (out) builder_copy_blocks(b, out);
    *out_data = out;
    *out_size = out ? b->size : 0;
    builder_rewind(b);
}

// The caller provides at least b->size bytes at dst. The builder stays open, so its blocks can
// still be read and blob_builder_end is still due, but further allocations are refused.
void blob_builder_finish_into(BlobBuilder* b, void* dst) {
    blob_builder_resolve(b);
    builder_copy_blocks(b, (u8*)dst);
}

// ---- Blocks and allocation ----

void blob_builder_new_block(BlobBuilder* b, u32 min_size) {
    // Later blocks are at least as large as the blob so far, so the capacity roughly doubles and
    // the number of blocks stays small. With 10000 bytes built, a request for 50 opens a block of
    // at least 10000.
    u32 want = b->block_count == 0 ? (min_size < b->first_block_size ? b->first_block_size : min_size)
                                   : (min_size > b->size ? min_size : b->size);
    u64 capacity = want < BLOB_MIN_BLOCK ? BLOB_MIN_BLOCK : align_up_pow2(want, QV_BLOB_ALIGN_MAX);
    if (b->block_count == b->block_capacity) {
        u32 grown = b->blocks ? b->block_capacity * 2 : 16;
        BlobBlock* blocks = (BlobBlock*)arena_push(b->arena, (u64)grown * sizeof(BlobBlock), 16, 0);
        // The new table pointer is set after this copy, because builder_blocks must still return
        // the old table here. The old one stays in the arena until the rewind.
        memcpy(blocks, builder_blocks(b), (u64)b->block_count * sizeof(BlobBlock));
        b->blocks = blocks;
        b->block_capacity = grown;
    }
    u8* memory = (u8*)arena_push(b->arena, capacity, QV_BLOB_ALIGN_MAX, 0);
    QV_ASSERTF(memory, "blob builder: out of memory for a % block", capacity);
    BlobBlock* block = &builder_blocks(b)[b->block_count++];
    block->memory = memory;
    // The base follows the used size of the blob, not the capacity of the last block, so unused
    // tail memory takes no room in the result. As it is a multiple of the largest alignment, a
    // part aligned inside its block is aligned in the blob too.
    block->base = (u32)align_up_pow2(b->size, QV_BLOB_ALIGN_MAX);
    block->used = 0;
    block->capacity = (u32)capacity;
    b->size = block->base;
}

// Hands out zeroed memory from the last block, or from a new one when the part does not fit. The
// address stays valid until the rewind; out_offset receives the place in the finished blob.
void* blob_builder_alloc_at(BlobBuilder* b, u32 size, u32 align, u32* out_offset) {
    QV_ASSERTF(align <= QV_BLOB_ALIGN_MAX, "blob builder: alignment % exceeds the block alignment %", align,
               QV_BLOB_ALIGN_MAX);
    QV_ASSERTF(!b->finished, "blob builder: allocating after the blob was finished");
    // The extra byte counts for the fit test but not for the used size, so an empty part takes no
    // space in the blob and the next part may share its address.
    u32 room = size ? size : 1;  // an empty allocation still gets an address inside its block
#if QV_MEM_AUDIT
    // Audit builds cook 256 bytes of 0xA5 after every part, where a blob audit finds writes past
    // the part's end; the header's pads flag tells the audit they are there.
    const u32 pad = QV_MEM_AUDIT_PAD;
    room += pad;
#endif
    BlobBlock* block = b->block_count ? &builder_blocks(b)[b->block_count - 1] : nullptr;
    u64 offset = 0;
    if (block) {
        QV_ASSERT(is_power_of_two(align));
        offset = align_up_pow2(block->used, align);
    }
    // Both cases need a fresh block. The offset is 64-bit, so a huge size fails this comparison
    // and does not wrap round it.
    if (!block || offset + room > block->capacity) {
        blob_builder_new_block(b, room);
        block = &builder_blocks(b)[b->block_count - 1];
        offset = 0;
    }
    // Clears the alignment gap and the part in one go. With 10 bytes used, align 8 and size 4, the
    // offset is 16 and bytes 10 to 19 are cleared, leaving 20 used.
    memset(block->memory + block->used, 0, offset + size - block->used);
    block->used = (u32)(offset + size);
#if QV_MEM_AUDIT
    memset(block->memory + block->used, QV_MEM_AUDIT_FILL, pad);
    // The pad counts as used, so it ends up in the finished blob and the next part starts after
    // it.
    block->used += pad;
#endif
    b->size = block->base + block->used;
    if (out_offset) *out_offset = block->base + (u32)offset;
    return block->memory + offset;
}

void* blob_builder_alloc(BlobBuilder* b, u32 size, u32 align) {
    return blob_builder_alloc_at(b, size, align, nullptr);
}

// ---- Addresses, offsets and fix-ups ----

static bool find_offset(BlobBuilder* b, const void* address, u32* out) {
    BlobBlock* blocks = builder_blocks(b);
    const u8* p = (const u8*)address;
    for (u32 i = b->block_count; i-- > 0;) {
        if (p >= blocks[i].memory && p < blocks[i].memory + blocks[i].capacity) {
            *out = blocks[i].base + (u32)(p - blocks[i].memory);
            return true;
        }
    }
    return false;
}

u32 blob_builder_offset_of(BlobBuilder* b, const void* address) {
    u32 offset = 0;
    QV_ASSERTF(find_offset(b, address, &offset), "blob builder: pointer does not belong to this blob");
    return offset;
}

// Inverse of blob_builder_offset_of, for code that kept an offset and needs the memory again
// before the builder ends.
void* blob_builder_at(BlobBuilder* b, u32 offset) {
    BlobBlock* blocks = builder_blocks(b);
    // The search must run from the newest block. If a block of capacity 4096 is followed by one
    // based at 3200, offset 3300 lies in the range of both, and the newer one is right.
    for (u32 i = b->block_count; i-- > 0;) {
        if (offset >= blocks[i].base && offset - blocks[i].base < blocks[i].capacity)
            return blocks[i].memory + (offset - blocks[i].base);
    }
    QV_PANIC("blob builder: logical offset % is not inside this blob", offset);
}

// Records that field shall point at target once the blob is resolved; until then the field's own
// bytes hold no valid offset. Both ends are kept as logical offsets, since the distance in memory
// between two blocks means nothing in the blob. Returns the field's offset.
u32 blob_builder_add_fixup(BlobBuilder* b, void* field, u32 target) {
    u32 at = blob_builder_offset_of(b, field);
    if (b->fixup_count == b->fixup_capacity) {
        // Grows by doubling, 64, 128, 256 and so on. Outgrown lists stay in the arena until the
        // rewind.
        u32 grown = b->fixup_capacity ? b->fixup_capacity * 2 : BLOB_FIRST_FIXUPS;
        BlobFixup* fixups = (BlobFixup*)arena_push(b->arena, (u64)grown * sizeof(BlobFixup), 16, 0);
        if (b->fixup_count) memcpy(fixups, b->fixups, (u64)b->fixup_count * sizeof(BlobFixup));
        b->fixups = fixups;
        b->fixup_capacity = grown;
    }
    b->fixups[b->fixup_count++] = BlobFixup{at, target};
    return at;
}

// Links a field to a part that already exists, so several fields can share one target.
u32 blob_builder_point(BlobBuilder* b, void* field, const void* target) {
    return blob_builder_add_fixup(b, field, blob_builder_offset_of(b, target));
}

// The field pointer is still valid after the allocation because blocks do not move, even when the
// new part opens another block.
void* blob_builder_alloc_rel(BlobBuilder* b, i32* field, u32 size, u32 align) {
    u32 target = 0;
    void* p = blob_builder_alloc_at(b, size, align, &target);
    blob_builder_add_fixup(b, field, target);
    return p;
}

// Fills in the array's sizes and type at once and leaves the offset to the resolve. A count of 0
// gives size 0, which readers take as an empty array without looking at the offset.
void* blob_builder_alloc_array(BlobBuilder* b, BlobPtr* field, u32 type_size, u32 align, u32 typehash, u32 count) {
    // Sizes are u32 in the blob: a wrapped product would hand out too little for count elements.
    QV_ASSERTF((u64)count * type_size <= 0xFFFFFFFFull,
               "blob_builder_alloc_array: % elements of % bytes do not fit a blob", count, type_size);
    u32 target = 0;
    void* p = blob_builder_alloc_at(b, count * type_size, align, &target);
    field->size = count * type_size;
    field->type_size = type_size;
    field->typehash = typehash;
    // The fix-up names the offset member itself, since blob_ptr_get resolves relative to that
    // address.
    blob_builder_add_fixup(b, &field->offset, target);
    return p;
}

u32 blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len) {
    u32 target = 0;
    // Rounds the text and its terminator up to 4 bytes: 3 characters take 4, 4 characters take 8.
    // The terminator is one of the zero bytes from the allocation, and blob_string_checked insists
    // on it.
    u8* p = (u8*)blob_builder_alloc_at(b, (u32)align_up_pow2((u64)len + 1, 4), 4, &target);
    // With a length of 0 the text pointer is not used and may be null.
    if (len) memcpy(p, text, len);
    field->len = len;
    blob_builder_add_fixup(b, &field->offset, target);
    return target;
}

// Writes each recorded link as target minus field position. A field at 8 with its target at 64
// stores 56; the reverse wraps to the bits of -56 and is read back as a signed value. The finished
// flag makes a second call do nothing.
void blob_builder_resolve(BlobBuilder* b) {
    if (b->finished) return;
    b->finished = 1;
    BlobBlock* blocks = builder_blocks(b);
    for (u32 f = 0; f < b->fixup_count; f++) {
        BlobFixup fix = b->fixups[f];
        u32 i = b->block_count;
        // The used size bounds the test here, so the ranges do not overlap. When no block matches,
        // the last decrement wraps i to ~0u, which the assertion below looks for.
        while (i-- > 0 && !(fix.at >= blocks[i].base && fix.at - blocks[i].base < blocks[i].used)) {
        }
        QV_ASSERTF(i != ~0u, "blob builder: logical offset % is not inside this blob", fix.at);
        store_le32(blocks[i].memory + (fix.at - blocks[i].base), (u32)(fix.target - fix.at));
    }
}

// Takes the size as it is now, so call it after the last allocation. It must also come before the
// blocks are copied out if the header lies in builder memory.
void blob_write_header(BlobAssetHeader* header, const BlobBuilder* b, const char* type_name) {
    header->magic = QV_BLOB_ASSET_MAGIC;
    header->asset_size = b->size;
    header->asset_type_hash = blob_type_hash(type_name);
    header->version = QV_BLOB_ASSET_VERSION;
#if QV_MEM_AUDIT
    header->flags |= QV_BLOB_FLAG_PADS;
#endif
}

// ---- Reading ----

void* blob_ptr_get(const BlobPtr* p, u32 type_size, u32 typehash, const char* type_name) {
    // An empty array returns null before the type is compared, so its stored type does not matter.
    if (p->size == 0) return nullptr;
    if (p->typehash != typehash) {
        // The lookup serves the message alone and may find nothing, hence the fallback name.
        const TypeDesc* stored = reflect_hook_type_by_hash(p->typehash);
        QV_PANIC("BlobPtr type mismatch. Expected '%' (hash=%, size=%), Got '%' (hash=%, size=%)", type_name, typehash,
                 type_size, stored ? stored->name : "<unknown>", p->typehash, p->type_size);
    }
    QV_ASSERTF(p->type_size == type_size, "BlobPtr type_size mismatch for '%'. Expected %, Got %", type_name, type_size,
               p->type_size);
    // Resolved from the field's own address, so p must be the field inside the blob; a BlobPtr
    // copied elsewhere would lead to the wrong place.
    return blob_rel_resolve(&p->offset);
}

// A size of 48 with elements of 16 gives 3. The offset is not read, so this also works on a copy
// of the field.
u32 blob_ptr_count(const BlobPtr* p) {
    if (p->size == 0) return 0;
    // A zero element size on a non-empty array is damaged data, reported like any other remainder.
    u32 rem = p->type_size ? p->size % p->type_size : p->size;
    QV_ASSERTF(rem == 0, "BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %", p->size,
               p->type_size, rem);
    return p->size / p->type_size;
}

static bool blob_inside(const void* blob, u64 size, const void* at, u64 bytes) {
    const u8* b = (const u8*)blob;
    const u8* p = (const u8*)at;
    // The byte count is compared with what is left after p, not added to p, so a huge count cannot
    // wrap past the end.
    return p >= b && p <= b + size && bytes <= (u64)(b + size - p);
}

// Reads an array field from data that may be damaged, reporting problems through error where
// blob_ptr_get would stop the program. An empty array also returns null but leaves error
// untouched, so set error to null beforehand to tell the two apart.
const void* blob_array_checked(const void* blob, u64 size, const BlobPtr* field, u32 type_size, const char* type_name,
                               u32* out_count, const char** error) {
    *out_count = 0;
    if (!blob_inside(blob, size, field, sizeof *field)) {
        *error = "array field outside the blob";
        return nullptr;
    }
    BlobPtr p;
    // Copied out because the field need not be aligned in memory.
    memcpy(&p, field, sizeof p);
    if (p.size == 0) return nullptr;
    // A null type name skips this comparison, and the element size is then the sole check on the
    // type.
    if (type_name && p.typehash != blob_type_hash(type_name)) {
        *error = "array element type mismatch";
        return nullptr;
    }
    if (p.type_size != type_size || p.size % type_size != 0) {
        *error = "array element size mismatch";
        return nullptr;
    }
    // Offsets are relative to the field; computed as integers so that a wild one forms no pointer.
    i64 at_offset = (i64)((const u8*)field - (const u8*)blob) + p.offset;
    // The offset is tested against the blob size before it is added to the pointer. The last
    // condition asks for elements that start at an address divisible by 4.
    if (at_offset < 0 || (u64)at_offset > size || !blob_inside(blob, size, (const u8*)blob + at_offset, p.size) ||
        (((uintptr_t)blob + (u64)at_offset) & 3) != 0) {
        *error = "array outside the blob";
        return nullptr;
    }
    *out_count = p.size / type_size;
    return (const u8*)blob + at_offset;
}

// Works like blob_array_checked, with the terminator as an extra condition: the byte after the
// text must lie inside the blob and be zero, so the result can be used as a C string. An empty
// text is valid and returns a pointer, not null.
const char* blob_string_checked(const void* blob, u64 size, const StringBlob* field, u32* out_len, const char** error) {
    *out_len = 0;
    if (!blob_inside(blob, size, field, sizeof *field)) {
        *error = "text field outside the blob";
        return nullptr;
    }
    StringBlob sb;
    memcpy(&sb, field, sizeof sb);
    i64 at_offset = (i64)((const u8*)field - (const u8*)blob) + sb.offset;
    // The length is widened before 1 is added; in 32 bits the largest length would wrap to 0 and
    // pass.
    if (at_offset < 0 || (u64)at_offset > size ||
        !blob_inside(blob, size, (const u8*)blob + at_offset, (u64)sb.len + 1) ||
        ((const char*)blob)[at_offset + sb.len] != 0) {
        *error = "text outside the blob";
        return nullptr;
    }
    *out_len = sb.len;
    return (const char*)blob + at_offset;
}

// Returns the same array when it is large enough, otherwise a reallocated one, so the caller must
// store the result. If the allocator fails, the result is null and capacity still describes the
// old array.
void* array_grow(void* array, u32* capacity, u32 needed, u32 element_size, u32 max_count, Allocator* allocator,
                 u32 zero) {
    if (*capacity >= needed) return array;
    // Starts at 8 and doubles: a need of 20 goes 8, 16, 32. A max_count of 40 would turn the next
    // step, 64, into 40.
    u64 cap = *capacity ? *capacity : 8;
    while (cap < needed) cap *= 2;
    if (max_count && cap > max_count) cap = max_count;
    void* grown = allocator->realloc(allocator->user, array, cap * element_size, zero);
    if (grown) *capacity = (u32)cap;
    return grown;
}

// ---- Deep copy ----

static const FieldDesc* record_field(const TypeDesc* record, i32 index) {
    // A negative index stands for no field and gives null, as does a missing record.
    return record && index >= 0 && (u32)index < record->field_count ? &record->fields[index] : nullptr;
}

// Comparing addresses limits the replacement to one field, even when other fields hold the same
// text.
void blob_copy_string(BlobBuilder* b, const StringBlob* src, StringBlob* dst, BlobEdit* edit) {
    if (edit && edit->string == src) {
        blob_builder_string(b, dst, edit->text, edit->text_len);
        return;
    }
    u32 len;
    memcpy(&len, &src->len, sizeof len);
    // Resolved from src, because the bytes already copied to dst hold an offset that is right just
    // at the source. dst gets a link of its own from the builder.
    blob_builder_string(b, dst, (const char*)blob_rel_resolve(&src->offset), len);
}

void blob_copy_asset_ref(BlobBuilder* b, const BlobAssetRef* src, BlobAssetRef* dst, BlobEdit* edit) {
    // Copies the members from type_size to the end as plain bytes. The path is rebuilt separately
    // since its text has to move along.
    memcpy(&dst->type_size, &src->type_size, sizeof(BlobAssetRef) - offsetof(BlobAssetRef, type_size));
    blob_copy_string(b, &src->path, &dst->path, edit);
}

void blob_copy_struct(BlobBuilder* b, const TypeDesc* type, const u8* src, u8* dst, BlobEdit* edit) {
    // The bytes go first and the fields second. The other way round, this copy would overwrite the
    // new lengths and array sizes that the field copies write.
    memcpy(dst, src, type->size);
    for (u32 f = 0; f < type->field_count; f++) blob_copy_field(b, type, &type->fields[f], src, dst, edit);
}

// Copies the relative parts of a record whose bytes are already in place.
static void copy_fields(BlobBuilder* b, const TypeDesc* type, const u8* src, u8* dst, BlobEdit* edit) {
    // Without a description there is nothing to follow, and the bytes stay as copied.
    if (!type) return;
    for (u32 f = 0; f < type->field_count; f++) blob_copy_field(b, type, &type->fields[f], src, dst, edit);
}

// Unlike a record field, dst has not been filled here, so the struct and plain cases copy the
// bytes themselves. Strings need no such copy, as the builder writes both length and offset.
void blob_copy_element(BlobBuilder* b, const FieldDesc* field, const u8* src, u8* dst, u32 type_size, BlobEdit* edit) {
    switch (field->element_field_type) {
        case FIELD_TYPE_STRING:
            blob_copy_string(b, (const StringBlob*)src, (StringBlob*)dst, edit);
            break;
        case FIELD_TYPE_STRUCT:
            memcpy(dst, src, type_size);
            copy_fields(b, field->element_type, src, dst, edit);
            break;
        case FIELD_TYPE_ASSET_REF:
            blob_copy_asset_ref(b, (const BlobAssetRef*)src, (BlobAssetRef*)dst, edit);
            break;
        default:
            memcpy(dst, src, type_size);
            break;
    }
}

// Builds the destination array anew and fills it element by element; with edited set, its length
// and order follow the edit. Element size and type hash are taken from the source field.
void blob_copy_array(BlobBuilder* b, const FieldDesc* field, const BlobPtr* src, BlobPtr* dst, bool edited,
                     BlobEdit* edit) {
    BlobPtr s;
    memcpy(&s, src, sizeof s);
    u32 count = blob_ptr_count(&s);
    u32 align = field->element_field_type == FIELD_TYPE_STRUCT && field->element_type ? field->element_type->align : 4;
    QV_ASSERTF(align <= QV_BLOB_ALIGN_MAX, "blob builder: alignment % exceeds the block alignment %", align,
               QV_BLOB_ALIGN_MAX);
    u32 n = count;
    if (edited && (edit->op == BLOB_EDIT_INSERT || edit->op == BLOB_EDIT_DUPLICATE)) n = count + 1;
    // Removing from an empty array leaves it empty, where subtracting would wrap the count.
    if (edited && edit->op == BLOB_EDIT_REMOVE && count > 0) n = count - 1;
    u8* out = (u8*)blob_builder_alloc_array(b, dst, s.type_size, align, s.typehash, n);
    // Uses src and not the local copy s, whose address is outside the blob and would resolve
    // wrongly.
    const u8* in = count ? (const u8*)blob_rel_resolve(&src->offset) : nullptr;
    for (u32 k = 0; k < n; k++) {
        // m is the source index for destination slot k, and -1 asks for a default element.
        i64 m = k;
        if (edited) {
            u32 i = edit->i, j = edit->j;
            switch (edit->op) {
                case BLOB_EDIT_INSERT:
                    // Inserting at 1 into A, B takes sources 0, -1, 1 and gives A, default, B.
                    m = k < i ? (i64)k : k == i ? -1 : (i64)k - 1;
                    break;
                case BLOB_EDIT_REMOVE:
                    // Removing 1 from A, B, C takes sources 0 and 2.
                    m = k < i ? (i64)k : (i64)k + 1;
                    break;
                case BLOB_EDIT_SWAP:
                    m = k == i ? j : k == j ? i : k;
                    break;
                case BLOB_EDIT_DUPLICATE:
                    // Duplicating 0 in A, B takes sources 0, 0, 1 and gives A, A, B. The second A
                    // is a full deep copy with its own texts and arrays.
                    m = k <= i ? (i64)k : k == i + 1 ? (i64)i : (i64)k - 1;
                    break;
                default:
                    break;
            }
        }
        u8* dst_elem = out + (u64)k * s.type_size;
        // Catches indices past the end as well: an insert or duplicate at or beyond count appends
        // a default element.
        if (m < 0 || m >= count)
            blob_write_default(b, field, dst_elem, s.type_size, edit);
        else
            blob_copy_element(b, field, in + (u64)m * s.type_size, dst_elem, s.type_size, edit);
    }
}

u32 blob_fixed_array_count(const FieldDesc* field, const void* at, u32* element_size) {
    u32 count = field->array_count;
    if (field->count_prefix) {
        u32 stored;
        memcpy(&stored, at, sizeof stored);
        // A stored count above the declared one is cut down, so the loop in copy_fixed_array stays
        // inside the field.
        if (stored < count) count = stored;
    }
    *element_size = field->array_count ? field->size / field->array_count : 0;
    return count;
}

// Handles the elements in use; the slots behind them keep the raw bytes copied with the record.
static void copy_fixed_array(BlobBuilder* b, const FieldDesc* field, const u8* src, u8* dst, BlobEdit* edit) {
    u32 elem = 0;
    u32 count = blob_fixed_array_count(field, src, &elem);
    for (u32 k = 0; k < count; k++) {
        // Elements start behind the count prefix, which is 0 bytes when the field has none.
        u64 at = field->count_prefix + (u64)k * elem;
        blob_copy_element(b, field, src + at, dst + at, elem, edit);
    }
}

// The tag, another field of the same record, decides which alternative is live, and relative parts
// are followed for that one alone. With no usable tag the union keeps its plain bytes, because
// reading it as the wrong type would follow meaningless offsets.
static void copy_union(BlobBuilder* b, const TypeDesc* record, const FieldDesc* field, const u8* src_record,
                       u8* dst_record, BlobEdit* edit) {
    const FieldDesc* tag = record_field(record, field->union_tag_field);
    const UnionDesc* u = field->union_desc;
    if (!tag || !u || !u->alt_count) return;
    i64 selector = field_read_signed(src_record + tag->offset, tag->size);
    if (selector < 0) return;
    u32 idx = type_table_blob_index(u, selector, 0);
    if (idx >= u->alt_count) return;
    const UnionAlt* alt = &u->alts[idx];
    const u8* src = src_record + field->offset;
    u8* dst = dst_record + field->offset;
    // Structs and asset references are the alternatives handled here; the others stay as the bytes
    // copied with the record.
    if (alt->type == FIELD_TYPE_STRUCT) copy_fields(b, alt->element_type, src, dst, edit);
    if (alt->type == FIELD_TYPE_ASSET_REF) blob_copy_asset_ref(b, (const BlobAssetRef*)src, (BlobAssetRef*)dst, edit);
}

// Expects dst_record to hold the record's bytes already, and replaces the parts with relative
// offsets. The whole record is passed, not just the field, because a union has to look up its tag
// there.
void blob_copy_field(BlobBuilder* b, const TypeDesc* record, const FieldDesc* field, const u8* src_record,
                     u8* dst_record, BlobEdit* edit) {
    const u8* src = src_record + field->offset;
    u8* dst = dst_record + field->offset;
    switch (field->type) {
        case FIELD_TYPE_STRING:
            if (field->blob_string) blob_copy_string(b, (const StringBlob*)src, (StringBlob*)dst, edit);
            break;
        case FIELD_TYPE_ARRAY:
            if (field->blob_array)
                blob_copy_array(b, field, (const BlobPtr*)src, (BlobPtr*)dst,
                                edit && edit->array == (const BlobPtr*)src, edit);
            break;
        case FIELD_TYPE_FIXED_ARRAY:
            copy_fixed_array(b, field, src, dst, edit);
            break;
        case FIELD_TYPE_STRUCT:
            if (field->is_pointer) {
                // An owned pointer holds a nested blob: copied whole, its size read from its header.
                i32 rel = (i32)load_le32(src);
                // Clears the source's offset first, so a null pointer stays null in the copy.
                memset(dst, 0, field->size);
                if (rel) {
                    const u8* nested = src + rel;
                    u32 size = (u32)load_le64(nested + offsetof(BlobAssetHeader, asset_size));
                    void* copy = blob_builder_alloc_rel(b, (i32*)dst, size, 16);
                    // Offsets inside the nested blob are relative to its own fields, so they
                    // survive a plain copy, and an edit does not reach into it.
                    memcpy(copy, nested, size);
                }
            } else {
                copy_fields(b, field->element_type, src, dst, edit);
            }
            break;
        case FIELD_TYPE_BLOB_HEADER:
            copy_fields(b, field->element_type, src, dst, edit);
            break;
        case FIELD_TYPE_ASSET_REF:
            blob_copy_asset_ref(b, (const BlobAssetRef*)src, (BlobAssetRef*)dst, edit);
            break;
        case FIELD_TYPE_UNION:
            copy_union(b, record, field, src_record, dst_record, edit);
            break;
        default:
            break;  // plain bytes, already copied with their record
    }
}

// ---- Defaults ----

static void write_default_string(BlobBuilder* b, StringBlob* dst, BlobEdit* edit) {
    if (edit && edit->default_data && edit->default_string_used == 0) {
        edit->default_string_used = 1;
        blob_builder_string(b, dst, (const char*)edit->default_data, edit->default_size);
    } else {
        // An empty text still gets a terminated allocation, so readers find a valid C string.
        blob_builder_string(b, dst, "", 0);
    }
}

static const f32 k_default_color[4] = {0.239f, 0.278f, 0.42f, 1.0f};

// Expects dst to be zeroed and writes just those fields whose default is something other than zero
// bytes; the remaining types fall through unchanged.
void blob_write_field_default(BlobBuilder* b, const FieldDesc* field, u8* dst, BlobEdit* edit) {
    bool color = field->element_type && field->element_type->name && strcmp(field->element_type->name, "ColorF32") == 0;
    switch (field->type) {
        case FIELD_TYPE_STRING:
            if (field->blob_string) write_default_string(b, (StringBlob*)dst, edit);
            break;
        case FIELD_TYPE_VEC4:
            if (color) memcpy(dst, k_default_color, sizeof k_default_color);
            break;
        case FIELD_TYPE_STRUCT:
            if (color && field->size >= sizeof k_default_color)
                memcpy(dst, k_default_color, sizeof k_default_color);
            else if (!field->is_pointer && field->element_type)
                blob_write_struct_default(b, field->element_type, dst, edit);
            break;
        case FIELD_TYPE_ARRAY:
            if (field->blob_array) {
                const TypeDesc* t = field->element_type;
                // Holds no elements but records element size and type hash, which blob_copy_array
                // reads when an element is inserted later.
                blob_builder_alloc_array(b, (BlobPtr*)dst, t ? t->size : 4, 4,
                                         t && t->name ? blob_type_hash(t->name) : 0, 0);
            }
            break;
        case FIELD_TYPE_ENUM:
            if (field->size == 4 && field->enum_desc && field->enum_desc->value_count) {
                // The first listed value is used because zero need not be a value of the enum.
                i32 v = (i32)field->enum_desc->values[0].value;
                memcpy(dst, &v, sizeof v);
            }
            break;
        case FIELD_TYPE_ASSET_REF:
            blob_builder_string(b, &((BlobAssetRef*)dst)->path, "", 0);
            break;
        default:
            break;
    }
}

// Recurses through blob_write_field_default for embedded structs. Owned pointers are not followed
// and stay null.
void blob_write_struct_default(BlobBuilder* b, const TypeDesc* type, u8* dst, BlobEdit* edit) {
    memset(dst, 0, type->size);
    for (u32 f = 0; f < type->field_count; f++)
        blob_write_field_default(b, &type->fields[f], dst + type->fields[f].offset, edit);
}

// Element counterpart of blob_write_field_default: the kind comes from element_field_type, and the
// slot is cleared here and not by the caller.
void blob_write_default(BlobBuilder* b, const FieldDesc* field, u8* dst, u32 type_size, BlobEdit* edit) {
    memset(dst, 0, type_size);
    switch (field->element_field_type) {
        case FIELD_TYPE_STRING:
            write_default_string(b, (StringBlob*)dst, edit);
            break;
        case FIELD_TYPE_STRUCT:
            if (field->element_type) blob_write_struct_default(b, field->element_type, dst, edit);
            break;
        case FIELD_TYPE_ASSET_REF:
            blob_builder_string(b, &((BlobAssetRef*)dst)->path, "", 0);
            break;
        default:
            break;
    }
}

// Copies src into a temporary builder with the edit applied, corrects the header members that
// changed, and finishes into the caller's allocator. The result is null with size 0 when that
// allocator fails.
static void* clone_with(const TypeDesc* type, const void* src, u32 first_block, BlobEdit* edit, u32* out_size,
                        Allocator* allocator) {
    QV_ASSERTF(type->align <= QV_BLOB_ALIGN_MAX, "blob builder: alignment % exceeds the block alignment %", type->align,
               QV_BLOB_ALIGN_MAX);
    BlobBuilder b;
    // The result must survive the rewind, so the builder avoids the caller's arena.
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), first_block);
    // The root must be the first allocation, which puts it at offset 0, where readers expect the
    // header.
    u8* root = (u8*)blob_builder_alloc(&b, type->size, type->align ? type->align : 1);
    blob_copy_struct(&b, type, (const u8*)src, root, edit);
    // Read after the copy, when all parts are in. The header is patched in the builder's memory,
    // so this has to happen before the finish copies the blocks out.
    u64 size = b.size;
    // A type too small to contain this header member is left without the patch.
    if (type->size >= offsetof(BlobAssetHeader, asset_size) + sizeof(u64))
        memcpy(root + offsetof(BlobAssetHeader, asset_size), &size, sizeof size);
    // The copy carries pads only when this build cooks them, whatever the source carried.
    if (type->size >= offsetof(BlobAssetHeader, flags) + sizeof(u32)) {
        u32 flags = 0;
        memcpy(&flags, root + offsetof(BlobAssetHeader, flags), sizeof flags);
        flags = QV_MEM_AUDIT ? flags | QV_BLOB_FLAG_PADS : flags & ~QV_BLOB_FLAG_PADS;
        memcpy(root + offsetof(BlobAssetHeader, flags), &flags, sizeof flags);
    }
    void* out = nullptr;
    blob_builder_finish(&b, allocator, &out, out_size);
    return out;
}

// Makes an edited copy and leaves src unchanged. Array is the address of the field inside src, i
// and j are element indices, and j matters for a swap alone. Since src is read through its header,
// it must start with one.
void* blob_clone_edit_array(const TypeDesc* type, const void* src, u32 op, u32 i, u32 j, const void* default_data,
                            u32 default_size, const BlobPtr* array, u32* out_size, Allocator* allocator) {
    BlobEdit edit = {};
    edit.array = array;
    edit.default_data = default_data;
    edit.default_size = default_size;
    edit.op = op;
    edit.i = i;
    edit.j = j;
    u64 src_size = load_le64((const u8*)src + offsetof(BlobAssetHeader, asset_size));
    // An estimate that lets most copies fit one block; too low a value just adds blocks.
    // Duplicating doubles the source size because one element may own nearly all the data: 10000
    // bytes ask for 24096.
    u64 first = (op == BLOB_EDIT_DUPLICATE ? 2 * src_size : src_size) + 4096;
    return clone_with(type, src, (u32)first, &edit, out_size, allocator);
}

// Replaces the text of one field, found by its address in src, and deep-copies everything else.
void* blob_clone_set_string(const TypeDesc* type, const void* src, const StringBlob* field, const char* text, u32 len,
                            u32* out_size, Allocator* allocator) {
    BlobEdit edit = {};
    edit.string = field;
    edit.text = text;
    edit.text_len = len;
    u64 src_size = load_le64((const u8*)src + offsetof(BlobAssetHeader, asset_size));
    // Leaves room for the new text on top of the whole source, old text included. A length of 10
    // adds 8 + 4100, well above the 12 bytes the text takes.
    u64 first = src_size + (len & ~3u) + 4100;
    return clone_with(type, src, (u32)first, &edit, out_size, allocator);
}
