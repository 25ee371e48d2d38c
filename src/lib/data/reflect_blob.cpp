// Type table blobs: descriptors collected by a walk from root types, written with offsets for
// pointers, and checked and relocated in place when loaded.
#include "lib/data/reflect_blob.h"

#include <string.h>

#include "lib/memory.h"
#include "os/os_assert.h"

// ---- Writing ----

// A growable list of pointers from the caller's allocator.
struct PtrList {
    // Borrowed pointers in the order they were collected; an item's index is also its entry's
    // index in the blob section.
    const void** items;
    u32 count;
    u32 capacity;
};

// Appends without looking for duplicates; callers that need distinct items search first. Growth
// doubles the capacity, so a list must start with a capacity above zero.
static void list_push(PtrList* list, const void* p, Allocator* alloc) {
    if (list->count == list->capacity) {
        u32 cap = list->capacity * 2;
        list->items = (const void**)alloc->realloc(alloc->user, list->items, (u64)cap * sizeof(void*), 0);
        QV_ASSERTF(list->items, "type_table_blob: the allocator refused a list of % entries", cap);
        list->capacity = cap;
    }
    list->items[list->count++] = p;
}

// Linear search by address, giving the index or -1. Two descriptors with equal content at
// different addresses count as two entries.
static i64 list_find(const PtrList* list, const void* p) {
    for (u32 i = 0; i < list->count; ++i)
        if (list->items[i] == p) return i;
    return -1;
}

static void list_init(PtrList* list, u32 capacity, Allocator* alloc) {
    list->items = (const void**)alloc->alloc(alloc->user, (u64)capacity * sizeof(void*), 16, 0);
    QV_ASSERTF(list->items, "type_table_blob: the allocator refused a list of % entries", capacity);
    list->count = 0;
    list->capacity = capacity;
}

// State of the collecting walk. Types, enums and unions are kept distinct, while fields, values
// and alts are appended as one unbroken run per owner, in the order of the owners. The writer
// relies on that order to work out where each run starts.
struct BlobWalk {
    Allocator* alloc;
    PtrList types, fields, enums, values, unions, alts, strings;
    u32* string_offsets;  // parallel to strings
    u32 string_capacity;
    u32 pool_size;
};

// Adds a string to the pool once, compared by content, and reserves its bytes including the
// terminator. Starting from a pool size of 1, "pos" gets offset 1 and the next new string offset
// 5. Null reserves nothing and is later written as offset 0.
static void intern(BlobWalk* w, const char* s) {
    if (!s) return;
    for (u32 i = 0; i < w->strings.count; ++i) {
        const char* t = (const char*)w->strings.items[i];
        if (t == s || strcmp(t, s) == 0) return;
    }
    list_push(&w->strings, s, w->alloc);
    // list_push may just have grown the string list; the offsets array follows to the same
    // capacity so that both can be indexed alike.
    if (w->strings.count > w->string_capacity) {
        u32 cap = w->strings.capacity;
        w->string_offsets = (u32*)w->alloc->realloc(w->alloc->user, w->string_offsets, (u64)cap * 4, 0);
        QV_ASSERTF(w->string_offsets, "type_table_blob: the allocator refused % string offsets", cap);
        w->string_capacity = cap;
    }
    w->string_offsets[w->strings.count - 1] = w->pool_size;
    w->pool_size += (u32)strlen(s) + 1;
}

static void visit_type(BlobWalk* w, const TypeDesc* t);

// Collects an enumeration and all its values in one go; the early return on a known enum keeps its
// values from being appended twice.
static void visit_enum(BlobWalk* w, const EnumDesc* e) {
    if (!e || list_find(&w->enums, e) >= 0) return;
    list_push(&w->enums, e, w->alloc);
    intern(w, e->name);
    for (u32 i = 0; i < e->value_count; ++i) {
        list_push(&w->values, &e->values[i], w->alloc);
        intern(w, e->values[i].name);
    }
}

// Appends all alternatives before descending into any of them. A nested union reached in between
// would otherwise put its own alternatives inside this run.
static void visit_union(BlobWalk* w, const UnionDesc* u) {
    if (!u || list_find(&w->unions, u) >= 0) return;
    list_push(&w->unions, u, w->alloc);
    for (u32 i = 0; i < u->alt_count; ++i) {
        list_push(&w->alts, &u->alts[i], w->alloc);
        intern(w, u->alts[i].name);
    }
    for (u32 i = 0; i < u->alt_count; ++i) visit_type(w, u->alts[i].element_type);
}

// The type is listed before its fields are followed, so a type that reaches itself, directly or
// through others, is found by list_find on the second visit and the recursion ends. The recursion
// goes as deep as the chain of newly met types.
static void visit_type(BlobWalk* w, const TypeDesc* t) {
    if (!t || list_find(&w->types, t) >= 0) return;
    list_push(&w->types, t, w->alloc);
    intern(w, t->name);
    intern(w, t->layout_note);
    // First loop: only append this type's fields, so they stay consecutive. If an outer type has 2
    // fields and the first leads to an inner type with 3, the outer fields get indices 0 and 1 and
    // the inner ones 2 to 4.
    for (u32 i = 0; i < t->field_count; ++i) {
        list_push(&w->fields, &t->fields[i], w->alloc);
        intern(w, t->fields[i].name);
    }
    // Second loop: descend, now that the run above is complete. Each visit ignores null, so plain
    // fields need no test here.
    for (u32 i = 0; i < t->field_count; ++i) {
        visit_type(w, t->fields[i].element_type);
        visit_enum(w, t->fields[i].enum_desc);
        visit_union(w, t->fields[i].union_desc);
    }
}

// The blob offset of a collected entry, 0 for null; the assertion names what was not collected.
static u64 entry_offset(const PtrList* list, const void* p, u32 section, u32 entry_size, const char* missing) {
    // Offset 0 can stand for null because the header occupies the start of the blob and no entry
    // can lie there.
    if (!p) return 0;
    i64 i = list_find(list, p);
    QV_ASSERTF(i >= 0, "%", missing);
    // The position in the list becomes the position in the section: with types starting at 96 and
    // 48 bytes per entry, index 2 gives 96 + 2 * 48 = 192.
    return section + (u64)i * entry_size;
}

// Finds the string by the same comparison as intern, so a copy of a name at another address
// resolves to the one pooled text. The result counts from the blob's start, not from the pool's.
static u64 string_offset(const BlobWalk* w, u32 pool, const char* s) {
    if (!s) return 0;
    for (u32 i = 0; i < w->strings.count; ++i) {
        const char* t = (const char*)w->strings.items[i];
        if (t == s || strcmp(t, s) == 0) return pool + w->string_offsets[i];
    }
    QV_PANIC("type_table_blob: unregistered string '%'", s);
}

// Copies bytes instead of storing through a u64 pointer, which avoids alignment and aliasing
// assumptions about the target.
static void put_u64(u8* p, u64 v) {
    memcpy(p, &v, 8);
}

// Copies the members `first` through `last` of a descriptor into its zeroed entry. Entries take the
// members one run at a time, never the padding between them, which a descriptor built on the stack
// or the heap leaves unset: the blob holds the same bytes for the same descriptors.
#define BLOB_RUN(entry, from, T, first, last)                                    \
    memcpy((entry) + offsetof(T, first), (const u8*)(from) + offsetof(T, first), \
           offsetof(T, last) + sizeof(((const T*)nullptr)->last) - offsetof(T, first))

// Works in two passes: the walk collects every descriptor and string, then the counts fix the
// section offsets and the entries are written. Nothing may be collected after the header is filled
// in, since one more entry would shift every later section.
void* type_table_blob(const TypeDesc* const* roots, u32 root_count, u32* size, Allocator* alloc) {
    BlobWalk w = {};
    w.alloc = alloc;
    list_init(&w.types, 256, alloc);
    list_init(&w.fields, 1024, alloc);
    list_init(&w.enums, 64, alloc);
    list_init(&w.values, 512, alloc);
    list_init(&w.unions, 16, alloc);
    list_init(&w.alts, 64, alloc);
    list_init(&w.strings, 1024, alloc);
    w.string_offsets = (u32*)alloc->alloc(alloc->user, 1024 * 4, 16, 0);
    QV_ASSERTF(w.string_offsets, "type_table_blob: the allocator refused % string offsets", 1024);
    w.string_capacity = 1024;
    // Byte 0 of the pool is reserved as a zero byte, so the first string starts at 1.
    w.pool_size = 1;
    for (u32 i = 0; i < root_count; ++i) visit_type(&w, roots[i]);

    TypeTableBlobHeader h = {};
    h.magic = QV_TYPE_TABLE_BLOB_MAGIC;
    h.version = QV_TYPE_TABLE_BLOB_VERSION;
    h.layout = QV_TYPE_TABLE_BLOB_LAYOUT;
    h.root_count = root_count;
    h.type_count = w.types.count;
    h.field_count = w.fields.count;
    h.enum_count = w.enums.count;
    h.enum_value_count = w.values.count;
    h.union_count = w.unions.count;
    h.union_alt_count = w.alts.count;
    h.pool_size = w.pool_size;
    // Each section starts where the one before it ends, and the loader demands exactly this chain.
    // With one root, two types and five fields, roots start at 88, types at 96, fields at 96 + 2 *
    // 48 = 192 and enums at 192 + 5 * 96 = 672. The pool comes last because its size is not a
    // multiple of 8 in general, and the entries before it need 8-byte alignment.
    h.roots_offset = sizeof h;
    h.types_offset = h.roots_offset + 8 * root_count;
    h.fields_offset = h.types_offset + (u32)sizeof(TypeDesc) * h.type_count;
    h.enums_offset = h.fields_offset + (u32)sizeof(FieldDesc) * h.field_count;
    h.enum_values_offset = h.enums_offset + (u32)sizeof(EnumDesc) * h.enum_count;
    h.unions_offset = h.enum_values_offset + (u32)sizeof(EnumValue) * h.enum_value_count;
    h.union_alts_offset = h.unions_offset + (u32)sizeof(UnionDesc) * h.union_count;
    h.pool_offset = h.union_alts_offset + (u32)sizeof(UnionAlt) * h.union_alt_count;
    h.total_size = h.pool_offset + h.pool_size;

    // The memory must come zeroed: padding, the pool's first byte and the gaps between copied runs
    // are never written below.
    u8* blob = (u8*)alloc->alloc(alloc->user, h.total_size, 16, 1);
    QV_ASSERTF(blob, "type_table_blob: the allocator refused % bytes", h.total_size);
    memcpy(blob, &h, sizeof h);
    // A root given twice gets two slots with the same type offset. A null root is skipped by the
    // walk and written as 0, which the loader refuses.
    for (u32 i = 0; i < root_count; ++i)
        put_u64(blob + h.roots_offset + 8 * i, entry_offset(&w.types, roots[i], h.types_offset, sizeof(TypeDesc),
                                                            "type_table_blob: entry not visited"));
    for (u32 i = 0; i < w.strings.count; ++i) {
        const char* s = (const char*)w.strings.items[i];
        memcpy(blob + h.pool_offset + w.string_offsets[i], s, strlen(s) + 1);
    }
    // Entries are the descriptors' members with every pointer replaced by an offset; padding stays 0.
    u32 field_index = 0;
    // field_index is the sum of the field counts of the types already written. It matches the
    // field section because visit_type appended each type's fields right after the type itself,
    // before any other type.
    for (u32 i = 0; i < w.types.count; ++i) {
        const TypeDesc* t = (const TypeDesc*)w.types.items[i];
        u8* e = blob + h.types_offset + i * sizeof(TypeDesc);
        // Only non-pointer members are copied as runs; the pointers are written separately as
        // offsets, so no address of this process ends up in the blob.
        BLOB_RUN(e, t, TypeDesc, size, portable);
        BLOB_RUN(e, t, TypeDesc, name_hash, name_hash);
        put_u64(e + offsetof(TypeDesc, name), string_offset(&w, h.pool_offset, t->name));
        // A type without fields gets 0 whatever its pointer holds, since there is no entry of its
        // own to refer to.
        put_u64(e + offsetof(TypeDesc, fields),
                t->field_count ? h.fields_offset + (u64)field_index * sizeof(FieldDesc) : 0);
        put_u64(e + offsetof(TypeDesc, layout_note), string_offset(&w, h.pool_offset, t->layout_note));
        field_index += t->field_count;
    }
    // Fields are written in collection order, which is what makes the run offsets computed above
    // point at the right entries.
    for (u32 i = 0; i < w.fields.count; ++i) {
        const FieldDesc* f = (const FieldDesc*)w.fields.items[i];
        u8* e = blob + h.fields_offset + i * sizeof(FieldDesc);
        BLOB_RUN(e, f, FieldDesc, type, size);
        BLOB_RUN(e, f, FieldDesc, array_count, array_count);
        BLOB_RUN(e, f, FieldDesc, element_field_type, net);
        put_u64(e + offsetof(FieldDesc, name), string_offset(&w, h.pool_offset, f->name));
        put_u64(e + offsetof(FieldDesc, element_type),
                entry_offset(&w.types, f->element_type, h.types_offset, sizeof(TypeDesc),
                             "type_table_blob: unvisited element type"));
        put_u64(e + offsetof(FieldDesc, enum_desc), entry_offset(&w.enums, f->enum_desc, h.enums_offset,
                                                                 sizeof(EnumDesc), "type_table_blob: unvisited enum"));
        put_u64(e + offsetof(FieldDesc, union_desc),
                entry_offset(&w.unions, f->union_desc, h.unions_offset, sizeof(UnionDesc),
                             "type_table_blob: unvisited union"));
    }
    // Counts the values of the enums already written, in the same way as field_index for fields.
    u32 value_index = 0;
    for (u32 i = 0; i < w.enums.count; ++i) {
        const EnumDesc* d = (const EnumDesc*)w.enums.items[i];
        u8* e = blob + h.enums_offset + i * sizeof(EnumDesc);
        BLOB_RUN(e, d, EnumDesc, value_count, value_count);
        put_u64(e + offsetof(EnumDesc, name), string_offset(&w, h.pool_offset, d->name));
        put_u64(e + offsetof(EnumDesc, values),
                d->value_count ? h.enum_values_offset + (u64)value_index * sizeof(EnumValue) : 0);
        value_index += d->value_count;
    }
    for (u32 i = 0; i < w.values.count; ++i) {
        const EnumValue* v = (const EnumValue*)w.values.items[i];
        u8* e = blob + h.enum_values_offset + i * sizeof(EnumValue);
        BLOB_RUN(e, v, EnumValue, value, value);
        put_u64(e + offsetof(EnumValue, name), string_offset(&w, h.pool_offset, v->name));
    }
    // Running start of each union's alternatives; it holds because visit_union completes one run
    // before another union can begin.
    u32 alt_index = 0;
    for (u32 i = 0; i < w.unions.count; ++i) {
        const UnionDesc* u = (const UnionDesc*)w.unions.items[i];
        u8* e = blob + h.unions_offset + i * sizeof(UnionDesc);
        BLOB_RUN(e, u, UnionDesc, alt_count, alt_count);
        BLOB_RUN(e, u, UnionDesc, size, size);
        put_u64(e + offsetof(UnionDesc, alts),
                u->alt_count ? h.union_alts_offset + (u64)alt_index * sizeof(UnionAlt) : 0);
        alt_index += u->alt_count;
    }
    for (u32 i = 0; i < w.alts.count; ++i) {
        const UnionAlt* a = (const UnionAlt*)w.alts.items[i];
        u8* e = blob + h.union_alts_offset + i * sizeof(UnionAlt);
        BLOB_RUN(e, a, UnionAlt, type, size);
        BLOB_RUN(e, a, UnionAlt, tag, tag);
        put_u64(e + offsetof(UnionAlt, name), string_offset(&w, h.pool_offset, a->name));
        put_u64(e + offsetof(UnionAlt, element_type),
                entry_offset(&w.types, a->element_type, h.types_offset, sizeof(TypeDesc),
                             "type_table_blob: unvisited member type"));
    }
    if (size) *size = h.total_size;
    return blob;
}

// ---- Loading ----

struct Section {
    // Where a section starts in bytes, how many entries it has and how large each one is. The
    // members are 64-bit so that arithmetic on 32-bit header values cannot wrap.
    u64 begin;
    u64 count;
    u64 entry;
};

static u64 get_u64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

// A reference to `n` consecutive entries of a section: null only for an empty array, or for one
// entry that may_be_null allows to be absent.
static bool refers(const Section& s, u64 offset, u64 n, bool may_be_null) {
    if (offset == 0) return may_be_null || n == 0;
    // The offset must fall on an entry boundary: with types at 96 and 48 bytes each, 144 is entry
    // 1 and 150 is refused. The test against begin comes first, as the subtraction would wrap for
    // a smaller offset.
    if (offset < s.begin || (offset - s.begin) % s.entry) return false;
    u64 index = (offset - s.begin) / s.entry;
    // The whole run must fit: in a section of 5, two entries from index 3 pass and three do not. A
    // non-zero offset with a count of 0 must still name an existing entry.
    return index + (n ? n : 1) <= s.count;
}

// Accepts any position inside the pool, even the middle of a string. Reading from there stays
// inside the blob because blob_well_formed requires the last pool byte to be zero.
static bool names(const TypeTableBlobHeader& h, u64 offset) {
    return offset == 0 || (offset >= h.pool_offset && offset < (u64)h.pool_offset + h.pool_size);
}

// Reads the blob without changing it. The caller must already have made sure that size covers the
// header, since that is copied before anything is tested.
static bool blob_well_formed(const u8* blob, u32 size) {
    TypeTableBlobHeader h;
    memcpy(&h, blob, sizeof h);
    if (h.magic != QV_TYPE_TABLE_BLOB_MAGIC || h.version != QV_TYPE_TABLE_BLOB_VERSION ||
        h.layout != QV_TYPE_TABLE_BLOB_LAYOUT || h.total_size != size)
        return false;
    // The sections follow each other without gaps and end with the pool at the blob's end.
    u64 at = sizeof h;
    // One row per section in file order: offset, entry count, entry size.
    const u64 layout[][3] = {
        {h.roots_offset, h.root_count, 8},
        {h.types_offset, h.type_count, sizeof(TypeDesc)},
        {h.fields_offset, h.field_count, sizeof(FieldDesc)},
        {h.enums_offset, h.enum_count, sizeof(EnumDesc)},
        {h.enum_values_offset, h.enum_value_count, sizeof(EnumValue)},
        {h.unions_offset, h.union_count, sizeof(UnionDesc)},
        {h.union_alts_offset, h.union_alt_count, sizeof(UnionAlt)},
        {h.pool_offset, h.pool_size, 1},
    };
    // Demanding the exact running offset rules out gaps, overlaps and reordering at once. Together
    // with the comparison of the final sum to size, it keeps every entry read further down within
    // the buffer. The sum is 64-bit, so large counts cannot wrap it back into range.
    for (const u64* s : layout) {
        if (s[0] != at) return false;
        at += s[1] * s[2];
    }
    // The order matters: the sum and the pool size are tested before the pool is read, so both
    // indexed bytes exist. The final zero byte terminates whatever string comes last.
    if (at != size || h.pool_size == 0 || blob[h.pool_offset] != 0 || blob[size - 1] != 0) return false;
    Section types = {h.types_offset, h.type_count, sizeof(TypeDesc)};
    Section fields = {h.fields_offset, h.field_count, sizeof(FieldDesc)};
    Section enums = {h.enums_offset, h.enum_count, sizeof(EnumDesc)};
    Section values = {h.enum_values_offset, h.enum_value_count, sizeof(EnumValue)};
    Section unions = {h.unions_offset, h.union_count, sizeof(UnionDesc)};
    Section alts = {h.union_alts_offset, h.union_alt_count, sizeof(UnionAlt)};
    // Roots are the one kind of single reference that may not be null.
    for (u32 i = 0; i < h.root_count; ++i)
        if (!refers(types, get_u64(blob + h.roots_offset + 8 * i), 1, false)) return false;
    for (u32 i = 0; i < h.type_count; ++i) {
        const u8* e = blob + h.types_offset + i * sizeof(TypeDesc);
        u32 count;
        // The count is taken from the entry itself and then checked against the field section, so
        // a type cannot claim fields beyond its end.
        memcpy(&count, e + offsetof(TypeDesc, field_count), 4);
        if (!names(h, get_u64(e + offsetof(TypeDesc, name))) ||
            !names(h, get_u64(e + offsetof(TypeDesc, layout_note))) ||
            !refers(fields, get_u64(e + offsetof(TypeDesc, fields)), count, false))
            return false;
    }
    // Element type, enum and union may each be absent, but one that is present must name a real
    // entry of its own section.
    for (u32 i = 0; i < h.field_count; ++i) {
        const u8* e = blob + h.fields_offset + i * sizeof(FieldDesc);
        if (!names(h, get_u64(e + offsetof(FieldDesc, name))) ||
            !refers(types, get_u64(e + offsetof(FieldDesc, element_type)), 1, true) ||
            !refers(enums, get_u64(e + offsetof(FieldDesc, enum_desc)), 1, true) ||
            !refers(unions, get_u64(e + offsetof(FieldDesc, union_desc)), 1, true))
            return false;
    }
    for (u32 i = 0; i < h.enum_count; ++i) {
        const u8* e = blob + h.enums_offset + i * sizeof(EnumDesc);
        u32 count;
        memcpy(&count, e + offsetof(EnumDesc, value_count), 4);
        if (!names(h, get_u64(e + offsetof(EnumDesc, name))) ||
            !refers(values, get_u64(e + offsetof(EnumDesc, values)), count, false))
            return false;
    }
    // Reads the name at the very start of the entry, which relies on name being the first member
    // of EnumValue; the relocation loop does the same.
    for (u32 i = 0; i < h.enum_value_count; ++i)
        if (!names(h, get_u64(blob + h.enum_values_offset + i * sizeof(EnumValue)))) return false;
    for (u32 i = 0; i < h.union_count; ++i) {
        const u8* e = blob + h.unions_offset + i * sizeof(UnionDesc);
        u32 count;
        memcpy(&count, e + offsetof(UnionDesc, alt_count), 4);
        if (!refers(alts, get_u64(e + offsetof(UnionDesc, alts)), count, false)) return false;
    }
    // Alternatives without a nested type carry 0, which is accepted here.
    for (u32 i = 0; i < h.union_alt_count; ++i) {
        const u8* e = blob + h.union_alts_offset + i * sizeof(UnionAlt);
        if (!names(h, get_u64(e + offsetof(UnionAlt, name))) ||
            !refers(types, get_u64(e + offsetof(UnionAlt, element_type)), 1, true))
            return false;
    }
    return true;
}

// Offset to pointer in place, 0 staying null.
static void relocate(u8* blob, u8* at) {
    // Only meaningful for a slot that still holds an offset. Once overwritten, it holds an
    // address, so another pass over the same slot would add the base to an address.
    u64 offset = get_u64(at);
    u8* p = offset ? blob + offset : nullptr;
    // The stored pointer is absolute, so the buffer must stay where it is after loading.
    memcpy(at, &p, sizeof p);
}

// Nothing is copied out: the root array and all descriptors lie in the caller's buffer, which must
// stay alive and writable for loading and be kept as long as the types are used.
i32 type_table_blob_load(void* data, u32 size, const TypeDesc* const** roots, u32* root_count) {
    *roots = nullptr;
    *root_count = 0;
    u8* blob = (u8*)data;
    // The tests run from cheap to costly, and each makes the next possible: a buffer, room for a
    // header, 8-byte alignment because the entries are used in place as structs with pointers,
    // then the full check.
    if (!blob || size < sizeof(TypeTableBlobHeader) || ((uintptr_t)blob & 7) || !blob_well_formed(blob, size)) return 0;
    TypeTableBlobHeader h;
    memcpy(&h, blob, sizeof h);
    // Each section is walked entry by entry instead of following references, so a type shared by
    // several fields has its own pointers converted exactly once. The header is not altered, and
    // its counts and offsets drive all the loops.
    for (u32 i = 0; i < h.root_count; ++i) relocate(blob, blob + h.roots_offset + 8 * i);
    for (u32 i = 0; i < h.type_count; ++i) {
        u8* e = blob + h.types_offset + i * sizeof(TypeDesc);
        relocate(blob, e + offsetof(TypeDesc, name));
        relocate(blob, e + offsetof(TypeDesc, fields));
        relocate(blob, e + offsetof(TypeDesc, layout_note));
    }
    for (u32 i = 0; i < h.field_count; ++i) {
        u8* e = blob + h.fields_offset + i * sizeof(FieldDesc);
        relocate(blob, e + offsetof(FieldDesc, name));
        relocate(blob, e + offsetof(FieldDesc, element_type));
        relocate(blob, e + offsetof(FieldDesc, enum_desc));
        relocate(blob, e + offsetof(FieldDesc, union_desc));
    }
    for (u32 i = 0; i < h.enum_count; ++i) {
        u8* e = blob + h.enums_offset + i * sizeof(EnumDesc);
        relocate(blob, e + offsetof(EnumDesc, name));
        relocate(blob, e + offsetof(EnumDesc, values));
    }
    for (u32 i = 0; i < h.enum_value_count; ++i) relocate(blob, blob + h.enum_values_offset + i * sizeof(EnumValue));
    for (u32 i = 0; i < h.union_count; ++i) relocate(blob, blob + h.unions_offset + i * sizeof(UnionDesc) + 8);
    for (u32 i = 0; i < h.union_alt_count; ++i) {
        u8* e = blob + h.union_alts_offset + i * sizeof(UnionAlt);
        relocate(blob, e + offsetof(UnionAlt, name));
        relocate(blob, e + offsetof(UnionAlt, element_type));
    }
    *roots = (const TypeDesc* const*)(blob + h.roots_offset);
    *root_count = h.root_count;
    return 1;
}
