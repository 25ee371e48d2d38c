// Reflection snapshots: a value and what it owns flattened into bytes, and restored in place.
#include "lib/data/reflect_clone.h"

#include <string.h>

#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Flattens a reflected value into packed bytes and reads those bytes back into a live value,
// guided by the type's field table. write_value and write_field call each other for nested
// records, and restore_value and reflect_clone mirror them on the way back. Each step returns the
// bytes it produced or consumed, and the caller adds that to its offset to reach the next piece,
// so both directions must agree on each piece's length. A null destination or live pointer runs
// the same walk without copying, which is how sizes are measured.
#define NULL_TEXT 0xFFFFFFFFu

// Growable array record: capacity, count, a word reflection leaves alone, elements, allocator.
struct CloneDynArray {
    u32 capacity;
    u32 count;
    u64 reserved;
    u8* items;
    Allocator* alloc;
};
// The record is copied over live fields with memcpy, so a change in its size would read or write
// the neighbouring bytes.
static_assert(sizeof(CloneDynArray) == 32, "growable array layout");
// Plain array record: count, then the element pointer.
struct ClonePlainArray {
    u32 count;
    u32 pad;
    u8* items;
};
static_assert(sizeof(ClonePlainArray) == 16 && offsetof(ClonePlainArray, items) == 8, "plain array layout");

// Stops at the first field that owns something. Records held in place are searched recursively,
// and past depth 32 the answer is 0, so a descriptor that contains itself still ends the search. A
// pointer to a record counts as owned whatever it points to; write_field decides later whether the
// target can be stored.
static i32 owns_at(const TypeDesc* type, u32 depth) {
    if (!type || depth > 32) return 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        if (f->type == FIELD_TYPE_STRING) return 1;
        if (f->type == FIELD_TYPE_ARRAY && !f->blob_array) return 1;
        if (f->type == FIELD_TYPE_STRUCT && f->is_pointer) return 1;
        if (f->type == FIELD_TYPE_STRUCT && owns_at(f->element_type, depth + 1)) return 1;
        if (f->type == FIELD_TYPE_FIXED_ARRAY && f->element_field_type == FIELD_TYPE_STRUCT && !f->is_pointer &&
            owns_at(f->element_type, depth + 1))
            return 1;
    }
    return 0;
}

i32 type_has_owned_data(const TypeDesc* type) {
    return owns_at(type, 0);
}

i32 type_is_blob_asset(const TypeDesc* type) {
    return type && type->field_count > 0 && type->fields[0].type == FIELD_TYPE_BLOB_HEADER;
}

u32 field_union_size(const FieldDesc* field) {
    return field && field->type == FIELD_TYPE_UNION && field->union_desc ? field->union_desc->size : 0;
}

// Reads the size through memcpy because the blob may sit at any offset inside a packed snapshot.
// The 64-bit size is narrowed to the u32 that all snapshot offsets use.
static u32 blob_size(const void* blob) {
    u64 size;
    memcpy(&size, (const u8*)blob + offsetof(BlobAssetHeader, asset_size), 8);
    return (u32)size;
}

static void* load_ptr(const u8* p) {
    void* v;
    memcpy(&v, p, sizeof v);
    return v;
}

static void store_ptr(u8* p, const void* v) {
    memcpy(p, &v, sizeof v);
}

// ---- Writing (dst null: counting only) ----

// Appends n bytes at dst + at (when writing) and returns the new offset.
static u32 put(u8* dst, u32 at, const void* bytes, u32 n) {
    if (dst && n) memcpy(dst + at, bytes, n);
    return at + n;
}

static u32 put_u32(u8* dst, u32 at, u32 v) {
    return put(dst, at, &v, 4);
}

static u32 write_value(const TypeDesc* type, const u8* v, u8* dst);

static u32 write_field(const FieldDesc* f, const u8* record, u8* dst) {
    const u8* p = record + f->offset;
    switch (f->type) {
        case FIELD_TYPE_STRING: {
            // A blob string is stored as its plain field bytes, through the copy after the switch;
            // the text it refers to is not followed.
            if (f->blob_string) break;
            const char* text;
            u32 len;
            if (f->is_pointer) {
                text = (const char*)load_ptr(p);
                // A null pointer gets its own marker, so it comes back as null and not as an empty
                // text. "abc" takes 4 + 3 = 7 bytes, null takes 4.
                len = text ? (u32)strlen(text) : NULL_TEXT;
            } else {
                String s;
                memcpy(&s, p, sizeof s);
                text = s.value;
                // Here a null value is written as length 0, so null and empty String values share
                // one form in the snapshot.
                len = s.value ? s.len : 0;
            }
            u32 at = put_u32(dst, 0, len);
            return put(dst, at, text, len == NULL_TEXT ? 0 : len);
        }
        case FIELD_TYPE_ARRAY: {
            if (f->blob_array) break;
            u32 count;
            const u8* items;
            if (f->dyn_array) {
                CloneDynArray a;
                memcpy(&a, p, sizeof a);
                count = a.count, items = a.items;
            } else {
                ClonePlainArray a;
                memcpy(&a, p, sizeof a);
                count = a.count, items = a.items;
            }
            u32 esize = field_type_element_size(f->element_field_type, f->element_type);
            if (!items) count = 0;  // a count without elements has nothing to keep
            u32 at = put_u32(dst, 0, count);
            // The count is written before this test, so an empty array, or one whose element size
            // is 0, still takes 4 bytes; restore_array expects them.
            if (esize == 0 || count == 0) return at;
            if (f->element_field_type == FIELD_TYPE_STRUCT && type_has_owned_data(f->element_type)) {
                for (u32 i = 0; i < count; ++i)
                    at += write_value(f->element_type, items + (u64)i * esize, dst ? dst + at : nullptr);
                return at;
            }
            return put(dst, at, items, count * esize);
        }
        case FIELD_TYPE_FIXED_ARRAY: {
            // Elements that own nothing are stored as one raw block with their prefix. The
            // array_count test also keeps the stride division below from dividing by zero.
            if (f->element_field_type != FIELD_TYPE_STRUCT || f->is_pointer || !f->array_count ||
                !type_has_owned_data(f->element_type))
                return put(dst, 0, p, f->count_prefix + f->size);
            u32 at = put(dst, 0, p, f->count_prefix);
            // f->size leaves out the count prefix. With a prefix of 4, a size of 96 and 4
            // elements, the stride is 24 and the elements start at 4, 28, 52 and 76. All
            // array_count slots are written, whatever the prefix holds.
            u32 stride = f->size / f->array_count;
            for (u32 i = 0; i < f->array_count; ++i)
                at += write_value(f->element_type, p + f->count_prefix + i * stride, dst ? dst + at : nullptr);
            return at;
        }
        case FIELD_TYPE_STRUCT: {
            if (f->is_pointer) {
                const u8* target = (const u8*)load_ptr(p);
                // Only a blob asset states its own full size, so another target cannot be measured
                // and is stored as 0, the same as a null pointer.
                if (!target || !type_is_blob_asset(f->element_type)) return put_u32(dst, 0, 0);
                u32 n = blob_size(target);
                return put(dst, put_u32(dst, 0, n), target, n);
            }
            if (type_has_owned_data(f->element_type)) return write_value(f->element_type, p, dst);
            break;
        }
        case FIELD_TYPE_UNION:
            if (f->union_desc) return put(dst, 0, p, f->union_desc->size);
            break;
        default:
            break;
    }
    return put(dst, 0, p, f->size);
}

static u32 write_value(const TypeDesc* type, const u8* v, u8* dst) {
    if (!type) return 0;
    // This test comes before the ownership test: a blob asset is copied whole by its asset_size,
    // which can reach past type->size to the data behind the record.
    if (type_is_blob_asset(type)) return put(dst, 0, v, blob_size(v));
    if (!type_has_owned_data(type)) return put(dst, 0, v, type->size);
    u32 at = 0;
    // dst + at is formed only for a real dst; an offset added to null would look like a
    // destination and turn counting into writing.
    for (u32 i = 0; i < type->field_count; ++i) at += write_field(&type->fields[i], v, dst ? dst + at : nullptr);
    return at;
}

u32 reflect_snapshot_size(const TypeDesc* type, const void* value) {
    return write_value(type, (const u8*)value, nullptr);
}

u32 reflect_snapshot_write(const TypeDesc* type, const void* value, void* dst) {
    return write_value(type, (const u8*)value, (u8*)dst);
}

u32 reflect_field_snapshot_size(const FieldDesc* field, const void* record) {
    return write_field(field, (const u8*)record, nullptr);
}

u32 reflect_field_snapshot_write(const FieldDesc* field, const void* record, void* dst) {
    return write_field(field, (const u8*)record, (u8*)dst);
}

// ---- Restoring (live null: only measure the piece) ----

static u32 get_u32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

static u32 restore_value(const TypeDesc* type, u8* live, const u8* snap, Allocator* fallback);

static u32 restore_text(const FieldDesc* f, u8* p, const u8* snap, Allocator* fallback) {
    u32 n = get_u32(snap);
    const u8* bytes = snap + 4;
    // The length of the piece is settled before anything live is looked at, so each return below
    // reports the same number of consumed bytes.
    u32 used = 4 + (n == NULL_TEXT ? 0 : n);
    if (!p) return used;
    if (f->is_pointer) {
        const char* text = (const char*)load_ptr(p);
        if (n == NULL_TEXT) {
            store_ptr(p, nullptr);
            return used;
        }
        // The live text still reads the same: keep it.
        if (text && strlen(text) == n && memcmp(text, bytes, n) == 0) return used;
    } else if (n == 0 || n == NULL_TEXT) {
        String empty = {nullptr, 0};
        memcpy(p, &empty, sizeof empty);
        return used;
    }
    // Only the text pointer form is compared with the live text. A non-empty String reaches this
    // point on each restore and gets a new copy, so it needs the allocator even when its text has
    // not changed.
    QV_ASSERTF(fallback, "reflect_clone: STRING restore needs fallback allocator");
    char* copy = (char*)fallback->alloc(fallback->user, (u64)n + 1, 16, 1);
    QV_ASSERTF(copy, "reflect_clone: the fallback allocator refused % bytes", n + 1);
    // Fills n of the n + 1 bytes requested; the last one is room for the zero that strlen looks
    // for in a text pointer.
    memcpy(copy, bytes, n);
    if (f->is_pointer) {
        store_ptr(p, copy);
    } else {
        String s = {copy, n};
        memcpy(p, &s, sizeof s);
    }
    return used;
}

// count elements from the snapshot into items (null: only measured).
static u32 restore_elements(const FieldDesc* f, u8* items, u32 count, const u8* snap, Allocator* fallback) {
    u32 esize = field_type_element_size(f->element_field_type, f->element_type);
    if (f->element_field_type == FIELD_TYPE_STRUCT && type_has_owned_data(f->element_type)) {
        u32 at = 0;
        for (u32 i = 0; i < count; ++i)
            at += restore_value(f->element_type, items ? items + (u64)i * esize : nullptr, snap + at, fallback);
        return at;
    }
    // Elements that own nothing were written as one block, so a single memcpy restores them.
    if (items) memcpy(items, snap, (u64)count * esize);
    return count * esize;
}

static u32 restore_array(const FieldDesc* f, u8* p, const u8* snap, Allocator* fallback) {
    u32 count = get_u32(snap);
    u32 esize = field_type_element_size(f->element_field_type, f->element_type);
    // Matches the early return in write_field: with no element size only the count was stored.
    if (esize == 0) return 4;
    if (!p) return 4 + restore_elements(f, nullptr, count, snap + 4, fallback);
    if (f->dyn_array) {
        CloneDynArray a;
        memcpy(&a, p, sizeof a);
        // The buffer is replaced only when the count exceeds the capacity, and a smaller count
        // leaves the capacity as it was. Growth doubles from the current capacity, or from 8 when
        // there is none: a count of 20 goes 8, 16, 32, while a capacity of 10 and a count of 25 go
        // 10, 20, 40.
        if (a.capacity < count) {
            QV_ASSERTF(a.alloc, "reflect_clone: DynArray restore needs to grow but field has no allocator");
            u32 cap = a.capacity ? a.capacity : 8;
            while (cap < count) cap *= 2;
            a.items = (u8*)a.alloc->realloc(a.alloc->user, a.items, (u64)cap * esize, 1);
            QV_ASSERTF(a.items, "reflect_clone: the array's allocator refused % elements", cap);
            a.capacity = cap;
        }
        a.count = count;
        // The whole record goes back, so the new items pointer and capacity are stored together
        // with the count, and the reserved word and allocator return unchanged.
        memcpy(p, &a, sizeof a);
        return 4 + restore_elements(f, a.items, count, snap + 4, fallback);
    }
    ClonePlainArray a;
    memcpy(&a, p, sizeof a);
    QV_ASSERTF(count == 0 || a.items,
               "reflect_clone: Array restore with non-zero len but items=NULL (no allocator on Array; snapshot "
               "pre-dates the buffer)");
    // A plain array cannot grow: its buffer is known to hold the live count only.
    u32 fit = count <= a.count ? count : a.count;
    u32 used = 4 + restore_elements(f, a.items, fit, snap + 4, fallback);
    if (fit < count) {
        QV_LOG_ERROR("lib", "reflect: array field '%' has room for % elements, the snapshot holds % — restored %",
                     f->name, a.count, count, fit);
        // Walks the elements that did not fit without storing them, so the caller's offset still
        // lands on the next field. With 3 live elements, 5 in the snapshot and 4 bytes each, used
        // is 4 + 12 = 16, then 16 + 8 = 24.
        used += restore_elements(f, nullptr, count - fit, snap + used, fallback);
    }
    a.count = fit;
    memcpy(p, &a, sizeof a);
    return used;
}

static u32 restore_owned_blob(const FieldDesc* f, u8* p, const u8* snap) {
    u32 n = get_u32(snap);
    // A stored size of 0 leaves the live pointer and its target as they are.
    if (n == 0 || !p) return 4 + n;
    u8* target = (u8*)load_ptr(p);
    u32 live = target && type_is_blob_asset(f->element_type) ? blob_size(target) : 0;
    // The blob is overwritten in its own memory, so the sizes have to match exactly. On a mismatch
    // nothing is copied, yet the full piece is still reported as consumed to keep later fields
    // aligned.
    if (live == n) {
        memcpy(target, snap + 4, n);
    } else {
        QV_LOG_ERROR("lib",
                     "reflect: cannot restore owned blob field '%' — size changed (% snapshot, % live); left as-is",
                     f->name, n, live);
    }
    return 4 + n;
}

static u32 copy_back(u8* p, const u8* snap, u32 n) {
    if (p) memcpy(p, snap, n);
    return n;
}

// Restores one field and returns the length of its piece. The cases follow write_field one for
// one, so a change to how a field is stored has to be made in both. It is also the step
// restore_value runs for each field of an owning record.
u32 reflect_clone(const FieldDesc* f, void* record, const void* piece, Allocator* fallback) {
    // The offset is added only to a real record, so p stays null throughout a measuring walk.
    u8* p = record ? (u8*)record + f->offset : nullptr;
    const u8* snap = (const u8*)piece;
    switch (f->type) {
        case FIELD_TYPE_STRING:
            if (!f->blob_string) return restore_text(f, p, snap, fallback);
            break;
        case FIELD_TYPE_ARRAY:
            if (!f->blob_array) return restore_array(f, p, snap, fallback);
            break;
        case FIELD_TYPE_FIXED_ARRAY: {
            if (f->element_field_type != FIELD_TYPE_STRUCT || f->is_pointer || !f->array_count ||
                !type_has_owned_data(f->element_type))
                return copy_back(p, snap, f->count_prefix + f->size);
            u32 at = copy_back(p, snap, f->count_prefix);
            u32 stride = f->size / f->array_count;
            for (u32 i = 0; i < f->array_count; ++i)
                at +=
                    restore_value(f->element_type, p ? p + f->count_prefix + i * stride : nullptr, snap + at, fallback);
            return at;
        }
        case FIELD_TYPE_STRUCT:
            if (f->is_pointer) return restore_owned_blob(f, p, snap);
            if (type_has_owned_data(f->element_type)) return restore_value(f->element_type, p, snap, fallback);
            break;
        case FIELD_TYPE_UNION:
            // The size comes from the union's descriptor, as it does in write_field, and not from
            // f->size.
            if (f->union_desc) return copy_back(p, snap, f->union_desc->size);
            break;
        default:
            break;
    }
    return copy_back(p, snap, f->size);
}

static u32 restore_value(const TypeDesc* type, u8* live, const u8* snap, Allocator* fallback) {
    if (!type) return 0;
    // The size is read from the snapshot because live is null when only measuring.
    if (type_is_blob_asset(type)) return copy_back(live, snap, blob_size(snap));
    if (!type_has_owned_data(type)) return copy_back(live, snap, type->size);
    u32 at = 0;
    for (u32 i = 0; i < type->field_count; ++i) {
        const FieldDesc* f = &type->fields[i];
        at += reflect_clone(f, live, snap + at, fallback);
    }
    return at;
}

u32 reflect_snapshot_restore(const TypeDesc* type, void* live, const void* snapshot, Allocator* fallback) {
    return restore_value(type, (u8*)live, (const u8*)snapshot, fallback);
}
