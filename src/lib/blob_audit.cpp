// blob_audit.cpp: span collection over a blob's type description, then the pad check.
#include "lib/blob_audit.h"

#include <string.h>

#include "lib/blob_asset.h"
#include "lib/type_desc.h"
#include "os/os_log.h"

// Set by the first blob found without pads and not cleared in this file, so later blobs of that
// kind return 0 with no message.
static u32 g_no_pads_noted;

// State shared by one walk. Offsets are measured from blob, and size is the asset_size stored in
// the header, so bounds hold only as far as that field is right.
struct BlobAuditWalk {
    MemAuditSpanSet* set;
    const u8* blob;
    u64 size;
};

static void walk_record(BlobAuditWalk* w, const TypeDesc* type, const u8* record);

// 1 when [target, target + size) lies inside the blob; otherwise reports it and gives 0.
static u32 inside_blob(BlobAuditWalk* w, const u8* target, u64 size) {
    i64 offset = (i64)(target - w->blob);
    // The order matters: once offset <= size is known, size - offset cannot wrap, whereas offset +
    // size could. With a 100-byte blob, a span of 8 at offset 96 fails because 8 > 4.
    if (offset < 0 || (u64)offset > w->size || size > w->size - (u64)offset) {
        os_log(OS_LOG_WARN, "lib", "blob audit: span at %+% leaves the % blob -- offset not relocated?",
               FMT_ARGS(offset, size, w->size), __FILE__, __LINE__);
        mem_audit_count_finding();
        return 0;
    }
    return 1;
}

// Declares [target, target + size) unless it leaves the blob, which is reported instead.
static u32 add_span(BlobAuditWalk* w, const u8* target, u64 size) {
    if (!inside_blob(w, target, size)) return 0;
    mem_audit_span_add(w->set, (u64)(target - w->blob), size, QV_MEM_AUDIT_TAG_PUBLIC, nullptr, 0);
    return 1;
}

// Bytes of one array element that the walk reads.
static u64 element_bytes(const FieldDesc* field) {
    // Kinds that hold no reference give 0, so the caller's bounds test then covers just the start
    // of the last element.
    switch (field->element_field_type) {
        case FIELD_TYPE_STRING:
            return sizeof(StringBlob);
        case FIELD_TYPE_STRUCT:
            return field->element_type ? field->element_type->size : 0;
        case FIELD_TYPE_ASSET_REF:
            return sizeof(BlobAssetRef);
        default:
            return 0;
    }
}

static void walk_string(BlobAuditWalk* w, const u8* field) {
    StringBlob s;
    memcpy(&s, field, sizeof s);
    // The offset is relative to the field in the blob, so it is resolved from there and not from
    // the local copy. The span includes the terminating zero and its padding: len 5 gives 6,
    // rounded up to 8. Widening to 64 bits first keeps len + 1 from wrapping.
    if (s.len) add_span(w, (const u8*)blob_rel_resolve(field), align_up_pow2((u64)s.len + 1, 4));
}

static void walk_element(BlobAuditWalk* w, const FieldDesc* field, const u8* elem) {
    switch (field->element_field_type) {
        case FIELD_TYPE_STRING:
            walk_string(w, elem);
            break;
        case FIELD_TYPE_STRUCT:
            walk_record(w, field->element_type, elem);
            break;
        case FIELD_TYPE_ASSET_REF:
            walk_string(w, elem + offsetof(BlobAssetRef, path));
            break;
        default:
            break;
    }
}

// Finds the live alternative through the tag, a sibling field of the same record, which is why the
// record and its start are passed along with the field.
static void walk_union(BlobAuditWalk* w, const TypeDesc* record, const FieldDesc* field, const u8* rec) {
    const UnionDesc* u = field->union_desc;
    if (!u || !u->alt_count || field->union_tag_field < 0 || (u32)field->union_tag_field >= record->field_count) return;
    const FieldDesc* tag = &record->fields[field->union_tag_field];
    i64 selector = 0;
    u32 n = tag->size < 8 ? tag->size : 8;
    memcpy(&selector, rec + tag->offset, n);
    // A one-byte tag 0xFF loads as 255; bit 7 is set, so the upper bits are filled and it becomes
    // -1, which the next test rejects.
    if (n < 8 && (selector >> (8 * n - 1)) & 1) selector |= ~0ll << (8 * n);  // sign-extend
    if (selector < 0) return;
    u32 idx = type_table_blob_index(u, selector, 0);
    if (idx >= u->alt_count) return;
    const UnionAlt* alt = &u->alts[idx];
    const u8* at = rec + field->offset;
    // Just these two kinds of alternative are followed; for the others nothing is declared beyond
    // the enclosing record's span.
    if (alt->type == FIELD_TYPE_STRUCT) walk_record(w, alt->element_type, at);
    if (alt->type == FIELD_TYPE_ASSET_REF) walk_string(w, at + offsetof(BlobAssetRef, path));
}

static void walk_field(BlobAuditWalk* w, const TypeDesc* record, const FieldDesc* field, const u8* rec) {
    const u8* at = rec + field->offset;
    switch (field->type) {
        case FIELD_TYPE_STRING:
            if (field->blob_string) walk_string(w, at);
            break;
        case FIELD_TYPE_ASSET_REF:
            walk_string(w, at + offsetof(BlobAssetRef, path));
            break;
        case FIELD_TYPE_ARRAY: {
            if (!field->blob_array) break;
            BlobPtr p;
            memcpy(&p, at, sizeof p);
            u32 count = blob_ptr_count(&p);
            if (!p.size) break;
            const u8* first = (const u8*)blob_rel_resolve(at);
            // Elements are walked only when the array lies inside the blob, and so does its last
            // element read as a whole record (a stale blob may store a smaller element size).
            if (!add_span(w, first, p.size) || !count) break;
            // With count 3, a stored type_size of 16 and a described element of 24 bytes, the
            // array span is 48 bytes but the last read runs from 32 to 56. Earlier elements start
            // lower, so this one test covers them too.
            if (!inside_blob(w, first + (u64)(count - 1) * p.type_size, element_bytes(field))) break;
            // The stride is the stored type_size, not the described size, since that is how the
            // elements are spaced in this blob.
            for (u32 k = 0; k < count; k++) walk_element(w, field, first + (u64)k * p.type_size);
            break;
        }
        case FIELD_TYPE_FIXED_ARRAY: {
            u32 elem = 0;
            u32 count = blob_fixed_array_count(field, at, &elem);
            // Elements begin after count_prefix bytes, and their own bytes already belong to the
            // enclosing record's span; only what they refer to is added.
            for (u32 k = 0; k < count; k++) walk_element(w, field, at + field->count_prefix + (u64)k * elem);
            break;
        }
        case FIELD_TYPE_STRUCT:
            // A pointer field leads to a nested blob with its own header. It is declared as one
            // span of its asset_size and its fields are not walked. An offset of 0 means no
            // target.
            if (field->is_pointer) {
                i32 rel;
                memcpy(&rel, at, sizeof rel);
                if (!rel) break;
                const u8* nested = at + rel;
                // The whole nested header must fit before its asset_size is read; add_span then
                // tests the full extent.
                if (nested < w->blob || nested + sizeof(BlobAssetHeader) > w->blob + w->size) break;
                u64 nested_size;
                memcpy(&nested_size, nested + offsetof(BlobAssetHeader, asset_size), sizeof nested_size);
                add_span(w, nested, nested_size);
            } else {
                walk_record(w, field->element_type, at);
            }
            break;
        case FIELD_TYPE_BLOB_HEADER:
            walk_record(w, field->element_type, at);
            break;
        case FIELD_TYPE_UNION:
            walk_union(w, record, field, rec);
            break;
        default:
            break;
    }
}

// Recurses through walk_field for embedded structs, array elements and union alternatives. A null
// type, possible for an element without a description, ends that branch.
static void walk_record(BlobAuditWalk* w, const TypeDesc* type, const u8* record) {
    if (!type) return;
    for (u32 f = 0; f < type->field_count; f++) walk_field(w, type, &type->fields[f], record);
}

// Returns what the pad check reports as damaged. 0 also comes back when nothing was checked: null
// arguments, no pads, zero size or no span set. stats is cleared first, so those exits leave it
// zeroed.
u32 blob_audit(const TypeDesc* type, const void* blob, const char* name, Allocator* allocator, MemAuditStats* stats) {
    if (stats) *stats = MemAuditStats{};
    if (!type || !blob || !allocator) return 0;
    BlobAssetHeader header;
    memcpy(&header, blob, sizeof header);
    if (!(header.flags & QV_BLOB_FLAG_PADS)) {
        if (!g_no_pads_noted) {
            g_no_pads_noted = 1;
            os_log(OS_LOG_WARN, "lib",
                   "mem audit: % has no pads -- cooked by a build without QV_MEM_AUDIT. Delete cooked/ and re-cook, or "
                   "blob auditing verifies nothing. (reported once)",
                   FMT_ARGS(name ? name : "blob"), __FILE__, __LINE__);
        }
        return 0;
    }
    if (!header.asset_size) return 0;
    BlobAuditWalk w = {mem_audit_spans_create((void*)blob, header.asset_size, name, allocator), (const u8*)blob,
                       header.asset_size};
    if (!w.set) return 0;
    // The root record starts at offset 0 and includes the header, so its span covers both. Fields
    // are read only if the described size fits in the blob.
    if (add_span(&w, (const u8*)blob, type->size)) walk_record(&w, type, (const u8*)blob);
    // Runs after the walk, when all spans are declared, and before the set is destroyed.
    u32 damaged = mem_audit_check_pads(w.set, stats);
    mem_audit_spans_destroy(w.set);
    return damaged;
}
