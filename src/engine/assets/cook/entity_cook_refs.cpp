// entity_cook_refs.cpp: the scene cook's lookup tables, reference walkers, type queries and the
// asset-reference visitor.
#include "engine/assets/cook/entity_cook_refs.h"

#include <string.h>

#include "lib/data/reflect.h"
#include "lib/fmt.h"
#include "os/os_assert.h"

// ---- Hashes and maps ----

u64 cook_hash_u64(u64 x) {
    // Each step can be undone, so two different keys never give the same 64-bit result. The last
    // shift folds high bits into the low ones, which matters because the maps keep only the low 32
    // bits. Zero hashes to zero.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

u64 cook_hash_bytes(const void* data, u64 length) {
    u64 h = 0xcbf29ce484222325ull;
    const u8* p = (const u8*)data;
    // Bytes are folded in one at a time, so their order counts. With length 0 the loop reads
    // nothing and data is not touched. The final mix spreads the last bytes into the low bits that
    // pick a slot.
    for (u64 i = 0; i < length; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return cook_hash_u64(h);
}

u64 cook_hash_u64_array(const u64* values, u32 count, u32 tag) {
    // Tag and count fill separate halves of the seed, so tag 2 with 3 values starts at
    // 0x200000003. Equal values under another tag therefore start from another state.
    u64 h = ((u64)tag << 32) + count;
    for (u32 i = 0; i < count; i++) h = (h * 0x100000001b3ull) ^ values[i];
    return cook_hash_u64(h);
}

u32 cook_table_size(u32 n) {
    // Results start at 16 and double: 16 stays 16, 33 gives 64. Doubling stops at 0x80000000
    // because one more step would wrap the u32 to 0, and the loop would then never end for a
    // larger n.
    u32 size = 16;
    while (size < n && size < 0x80000000u) size *= 2;
    return size;
}

static CookRefSlot* map_slots(u32 count, Allocator* allocator) {
    CookRefSlot* slots = (CookRefSlot*)allocator->alloc(allocator->user, (u64)count * sizeof(CookRefSlot), 8, 0);
    QV_ASSERTF(slots, "scene cook: out of scratch memory for a table of % slots", count);
    // Filling with 0xFF gives each slot the index 0xFFFFFFFF, which is the empty mark. Only the
    // index is tested for emptiness, so a key whose hash happens to be 0xFFFFFFFF still works.
    memset(slots, 0xFF, (u64)count * sizeof(CookRefSlot));
    return slots;
}

void cook_map_init(CookMap* map, u32 min_slots, Allocator* allocator) {
    u32 count = cook_table_size(min_slots);
    map->slots = map_slots(count, allocator);
    map->mask = count - 1;
}

u32 cook_map_find(const CookMap* map, u32 hash, CookMapEqFn* eq, const void* ctx) {
    // The loop has no bound of its own: it ends at a match or an empty slot, and cook_map_insert
    // keeps enough slots free for that. With mask 15, hash 0x1F starts at slot 15 and goes on at
    // slot 0.
    for (u32 i = hash & map->mask;; i = (i + 1) & map->mask) {
        CookRefSlot s = map->slots[i];
        if (s.index == 0xFFFFFFFFu) return 0xFFFFFFFFu;
        // The hash comparison spares most calls of eq, but eq decides, since different keys can
        // share 32 hash bits or merely land in the same run of slots.
        if (s.hash == hash && eq(ctx, s.index)) return s.index;
    }
}

// Takes the first empty slot without looking for an equal key, so callers search with
// cook_map_find before they insert.
static void map_place(CookMap* map, CookRefSlot slot) {
    u32 i = slot.hash & map->mask;
    while (map->slots[i].index != 0xFFFFFFFFu) i = (i + 1) & map->mask;
    map->slots[i] = slot;
}

void cook_map_insert(CookMap* map, u32 hash, u32 index, u32 entry_count, Allocator* allocator) {
    // With 16 slots, 7 earlier entries need 2 * 7 + 2 = 16 and fit; 8 need 18, so the ninth
    // insertion first doubles the table to 32. The 64-bit arithmetic keeps the doubled count from
    // wrapping. One doubling is enough because entries arrive one by one.
    if ((u64)map->mask + 1 < 2ull * entry_count + 2) {
        // The old slots and mask are saved before the map is overwritten, as the loop below still
        // reads them.
        CookMap old = *map;
        u32 count = (map->mask + 1) * 2;
        map->slots = map_slots(count, allocator);
        map->mask = count - 1;
        // A wider mask changes where entries belong, so they are placed anew instead of copied as
        // a block. The hash kept in each slot makes this possible without the keys.
        for (u32 i = 0; i <= old.mask; i++)
            if (old.slots[i].index != 0xFFFFFFFFu) map_place(map, old.slots[i]);
    }
    map_place(map, CookRefSlot{hash, index});
}

// Room for one more entry in a dense list.
static void* list_room(void* items, u32* capacity, u32 count, u32 element_size, Allocator* allocator) {
    // The list may move when it grows, so callers must store the returned pointer back in place of
    // the old one.
    if (count < *capacity) return items;
    void* grown = array_grow(items, capacity, count + 1, element_size, 0, allocator, 0);
    QV_ASSERTF(grown, "scene cook: out of scratch memory for % entries", count + 1);
    return grown;
}

// ---- The cook's context ----

struct SidKey {
    // Serves both the entity list and the external list: the key and its hash are the same, and
    // only the comparison function knows which list an index refers to.
    const SceneCookRefs* refs;
    u64 id;
};
static bool sid_eq(const void* ctx, u32 index) {
    const SidKey* k = (const SidKey*)ctx;
    return k->refs->sids[index].stable_id == k->id;
}
static bool external_eq(const void* ctx, u32 index) {
    const SidKey* k = (const SidKey*)ctx;
    return k->refs->externals[index] == k->id;
}
struct PathKey {
    const SceneCookRefs* refs;
    const char* text;
    u32 len;
};
static bool path_eq(const void* ctx, u32 index) {
    const PathKey* k = (const PathKey*)ctx;
    const CookPathEntry* e = &k->refs->deps[index];
    // Lengths are compared first, so memcmp does not run past the shorter text and a path that is
    // a prefix of another does not match it.
    return e->len == k->len && memcmp(e->text, k->text, k->len) == 0;
}

void cook_refs_init(SceneCookRefs* refs, BlobBuilder* builder, Allocator* scratch, const void* source, u64 source_size,
                    u32 entity_count) {
    // Clearing comes first: the lists must start as null with zero count and capacity before
    // list_room sees them, and depth and failed must start at 0.
    memset(refs, 0, sizeof *refs);
    refs->builder = builder;
    refs->scratch = scratch;
    refs->source = (const u8*)source;
    refs->source_size = source_size;
    // Room for twice the entities avoids growth while they are added: 100 entities ask for 200
    // slots and get 256, and the hundredth insertion needs 2 * 99 + 2 = 200. Above 0x7FFFFFFF the
    // doubling would wrap, so the largest table size is asked for instead.
    cook_map_init(&refs->sid_map, entity_count > 0x7FFFFFFFu ? 0x80000000u : entity_count * 2, scratch);
    cook_map_init(&refs->external_map, 16, scratch);
    cook_map_init(&refs->dep_map, 16, scratch);
}

// Add an entity before any record that refers to it is cooked. cook_map_entity files an id it does
// not find here as external, and values already written that way are not changed by a later add.
u32 cook_refs_add_entity(SceneCookRefs* refs, u64 stable_id, u64 value) {
    SidKey key = {refs, stable_id};
    u32 hash = (u32)cook_hash_u64(stable_id);
    if (cook_map_find(&refs->sid_map, hash, sid_eq, &key) != 0xFFFFFFFFu) return 0;
    refs->sids =
        (CookSidEntry*)list_room(refs->sids, &refs->sid_capacity, refs->sid_count, sizeof(CookSidEntry), refs->scratch);
    refs->sids[refs->sid_count] = CookSidEntry{stable_id, value};
    // The count is passed twice, as the new entry's index and as the number of entries before it,
    // which are equal until the increment below.
    cook_map_insert(&refs->sid_map, hash, refs->sid_count, refs->sid_count, refs->scratch);
    refs->sid_count++;
    return 1;
}

u32 cook_refs_intern_text(SceneCookRefs* refs, const char* text, u32 len) {
    PathKey key = {refs, text, len};
    u32 hash = (u32)cook_hash_bytes(text, len);
    u32 found = cook_map_find(&refs->dep_map, hash, path_eq, &key);
    if (found != 0xFFFFFFFFu) return found;
    refs->deps = (CookPathEntry*)list_room(refs->deps, &refs->dep_capacity, refs->dep_count, sizeof(CookPathEntry),
                                           refs->scratch);
    // Only the pointer is stored, not the bytes. The text must stay in place and unchanged as long
    // as the dependency list is used, because later lookups compare against it.
    refs->deps[refs->dep_count] = CookPathEntry{text, len};
    cook_map_insert(&refs->dep_map, hash, refs->dep_count, refs->dep_count, refs->scratch);
    return refs->dep_count++;
}

static i32 fail(SceneCookRefs* refs, const char* pattern, const FmtArgs* args) {
    // The first reason is kept and later ones are dropped. The flag is not reset by the walkers,
    // so a context that has failed stays failed. Returning 0 lets callers fail and return in one
    // statement.
    if (!refs->failed) {
        refs->failed = 1;
        fmt_buf(refs->failure, sizeof refs->failure, pattern, args);
    }
    return 0;
}

// The source bytes [field + offset, + bytes) when they lie inside the source; null otherwise.
// Without a source (a caller's own records) offsets are trusted.
static const u8* source_at(const SceneCookRefs* refs, const void* field, i32 offset, u64 bytes) {
    if (!refs->source) return (const u8*)field + offset;
    // Offsets count from the address of the field that holds them, so field must point into the
    // source itself and not at a local copy. A field at byte 100 with offset 20 leads to byte 120.
    i64 at = (i64)((const u8*)field - refs->source) + offset;
    // The order matters: the sign is tested before the cast, and the position before the
    // subtraction, which therefore cannot wrap. With a source of 128 bytes, 8 bytes at 120 pass
    // and 9 fail.
    if (at < 0 || (u64)at > refs->source_size || bytes > refs->source_size - (u64)at) return nullptr;
    return refs->source + at;
}

// ---- Walkers ----

static void write_cooked_ref(void* out, const void* src, u32 index) {
    // These 8 bytes are saved before anything is written, because out and src may be the same
    // reference, as in intern_nested_ref.
    u8 kept[8];
    memcpy(kept, (const u8*)src + offsetof(BlobAssetRef, type_size), 8);
    u8* o = (u8*)out;
    memset(o, 0, 8);
    memcpy(o + offsetof(BlobAssetRef, type_size), kept, 8);
    // The index takes the first 4 bytes of the handle and the next 4 are cleared, so nothing of
    // the source's handle survives.
    memcpy(o + offsetof(BlobAssetRef, handle), &index, 4);
    memset(o + offsetof(BlobAssetRef, handle) + 4, 0, 4);
}

i32 cook_intern_path(SceneCookRefs* refs, const StringBlob* path) {
    StringBlob s;
    // The descriptor is copied to a local because it may be less aligned than its type asks, but
    // source_at below gets the original address, from which the offset counts.
    memcpy(&s, path, sizeof s);
    if (s.len == 0) return -1;
    // One byte past the text must also lie inside the source, so a 5 byte path needs 6. Widening
    // before the addition keeps the largest length from wrapping to 0.
    const u8* text = source_at(refs, path, s.offset, (u64)s.len + 1);
    if (!text) {
        fail(refs, "an asset path of % bytes lies outside the text", FMT_ARGS(s.len));
        return -1;
    }
    return (i32)cook_refs_intern_text(refs, (const char*)text, s.len);
}

i32 cook_intern_asset_ref(SceneCookRefs* refs, const void* src, void* out) {
    i32 index = cook_intern_path(refs, (const StringBlob*)src);
    // The index is -1 for an empty path as well as for a bad one, so the flag tells them apart. As
    // the flag stays set, this also returns 0 for a good reference after any earlier failure.
    if (refs->failed) return 0;
    write_cooked_ref(out, src, index < 0 ? SCENE_NO_DEPENDENCY : (u32)index);
    return 1;
}

u64 cook_map_entity(SceneCookRefs* refs, u64 stable_id) {
    // Zero stands for no entity and stays zero. It cannot be confused with a position, since
    // cook_position_value adds 1: block 0, row 0 gives 1.
    if (stable_id == 0) return 0;
    SidKey key = {refs, stable_id};
    u32 hash = (u32)cook_hash_u64(stable_id);
    u32 found = cook_map_find(&refs->sid_map, hash, sid_eq, &key);
    if (found != 0xFFFFFFFFu) return refs->sids[found].value;
    // Ids unknown to the chunk are numbered in the order they are first met, and a repeated id
    // gets its earlier number. The third distinct one yields SCENE_EXTERNAL_ENTITY_BIT + 2.
    found = cook_map_find(&refs->external_map, hash, external_eq, &key);
    if (found == 0xFFFFFFFFu) {
        refs->externals =
            (u64*)list_room(refs->externals, &refs->external_capacity, refs->external_count, 8, refs->scratch);
        refs->externals[refs->external_count] = stable_id;
        cook_map_insert(&refs->external_map, hash, refs->external_count, refs->external_count, refs->scratch);
        found = refs->external_count++;
    }
    return SCENE_EXTERNAL_ENTITY_BIT + found;
}

// An entity reference (8 bytes, possibly only 4-aligned) in its cooked form.
static void copy_entity(SceneCookRefs* refs, const u8* src, u8* out) {
    u64 id;
    // The id goes through a local on the way in and out, which copes with weak alignment and lets
    // src and out be the same memory.
    memcpy(&id, src, 8);
    u64 v = cook_map_entity(refs, id);
    memcpy(out, &v, 8);
}

u32 blob_element_stride(const FieldDesc* field) {
    // The three reference kinds have fixed sizes and are settled before element_type is looked at.
    // A result of 0 means the size is unknown: copy_array then accepts the size stored in the
    // data, while the visitor skips the array.
    if (field->element_field_type == FIELD_TYPE_ASSET_REF) return sizeof(BlobAssetRef);
    if (field->element_field_type == FIELD_TYPE_ENTITY) return 8;
    if (field->element_field_type == FIELD_TYPE_STRING) return sizeof(StringBlob);
    return field->element_type ? field->element_type->size : 0;
}

// A blob text: copied into the builder and re-pointed; an empty one cooks to zeros.
static i32 copy_string(SceneCookRefs* refs, const void* src, void* out, const char* name) {
    StringBlob s;
    memcpy(&s, src, sizeof s);
    if (s.len == 0) {
        memset(out, 0, sizeof s);
        return 1;
    }
    const u8* text = source_at(refs, src, s.offset, (u64)s.len + 1);
    if (!text) return fail(refs, "text '%' of % bytes lies outside the source", FMT_ARGS(name, s.len));
    blob_builder_string(refs->builder, (StringBlob*)out, (const char*)text, s.len);
    return 1;
}

static i32 enter(SceneCookRefs* refs) {
    // With the limit at 64, the sixty-fifth nested record fails. A refused entry leaves depth
    // unchanged, so only successful calls need the matching decrement.
    if (refs->depth >= COOK_WALK_MAX_DEPTH)
        return fail(refs, "records nested deeper than % levels", FMT_ARGS(COOK_WALK_MAX_DEPTH));
    refs->depth++;
    return 1;
}

i32 cook_walk_record(SceneCookRefs* refs, const TypeDesc* type, const void* src, void* out) {
    if (!enter(refs)) return 0;
    i32 ok = 1;
    // Stops at the first field that fails; the fields after it keep the bytes they were copied
    // with.
    for (u32 i = 0; ok && i < type->field_count; i++) ok = cook_copy_field(refs, type, &type->fields[i], src, out);
    // Runs after a failed field too, so depth returns to its value before the call.
    refs->depth--;
    return ok;
}

i32 cook_copy_record(SceneCookRefs* refs, const TypeDesc* type, const void* src, void* out) {
    // Plain values reach the output through this copy alone; the walk then rewrites just the
    // fields that need a cooked form. The copy is skipped for identical memory because memcpy does
    // not allow overlap.
    if (out != src) memcpy(out, src, type->size);
    return cook_walk_record(refs, type, src, out);
}

i32 cook_copy_elements(SceneCookRefs* refs, const FieldDesc* field, const void* src, void* out, u32 count) {
    const u8* s = (const u8*)src;
    u8* o = (u8*)out;
    // The steps of 24 and 8 bytes match blob_element_stride. The index is widened before
    // multiplying so that large arrays do not wrap the byte offset.
    switch (field->element_field_type) {
        case FIELD_TYPE_ASSET_REF:
            for (u32 i = 0; i < count; i++)
                if (!cook_intern_asset_ref(refs, s + (u64)i * 24, o + (u64)i * 24)) return 0;
            return 1;
        case FIELD_TYPE_ENTITY:
            for (u32 i = 0; i < count; i++) copy_entity(refs, s + (u64)i * 8, o + (u64)i * 8);
            return 1;
        case FIELD_TYPE_STRING:
            for (u32 i = 0; i < count; i++)
                if (!copy_string(refs, s + (u64)i * 8, o + (u64)i * 8, field->name)) return 0;
            return 1;
        default:
            break;
    }
    const TypeDesc* et = field->element_type;
    // Elements without reflected fields, such as plain numbers, are complete once the caller has
    // copied their bytes.
    if (!et || !et->field_count) return 1;
    for (u32 i = 0; i < count; i++)
        if (!cook_copy_record(refs, et, s + (u64)i * et->size, o + (u64)i * et->size)) return 0;
    return 1;
}

static i32 copy_array(SceneCookRefs* refs, const FieldDesc* field, const u8* src, u8* out) {
    BlobPtr sp;
    memcpy(&sp, src, sizeof sp);
    if (sp.size == 0) {
        memset(out, 0, sizeof sp);
        return 1;
    }
    u32 stride = blob_element_stride(field);
    // A zero element size is refused first, since the remainder and the division at the end would
    // divide by it. For 24 byte elements, 48 bytes pass as 2 elements and 50 fail.
    if (sp.type_size == 0 || sp.size % sp.type_size != 0 || (stride && sp.type_size != stride))
        return fail(refs, "array '%' of % bytes does not hold whole % byte elements",
                    FMT_ARGS(field->name, sp.size, stride ? stride : sp.type_size));
    u32 align = field->element_field_type == FIELD_TYPE_ASSET_REF   ? 4u
                : field->element_field_type == FIELD_TYPE_ENTITY    ? 8u
                : field->element_type && field->element_type->align ? field->element_type->align
                                                                    : 1u;
    // The alignment comes from the type description and not from the source data, so a bad one is
    // an assertion and not a walk failure.
    QV_ASSERTF(is_power_of_two(align) && align <= QV_BLOB_ALIGN_MAX, "scene cook: element alignment % of '%'", align,
               field->name);
    const u8* items = source_at(refs, src, sp.offset, sp.size);
    if (!items) return fail(refs, "array '%' of % bytes lies outside the text", FMT_ARGS(field->name, sp.size));
    u32 target = 0;
    // Elements with arrays or texts of their own allocate from the builder while copy and out are
    // still being written, so this relies on earlier allocations staying at their addresses.
    u8* copy = (u8*)blob_builder_alloc_at(refs->builder, sp.size, align, &target);
    memcpy(copy, items, sp.size);
    BlobPtr op = {0, sp.size, sp.type_size, sp.typehash};
    // The offset is written as 0 for now; the fixup ties this field to the target position in the
    // output. The source's offset would be meaningless there.
    memcpy(out, &op, sizeof op);
    blob_builder_add_fixup(refs->builder, out, target);
    // The elements are walked with the source items as input and not the copy, because the offsets
    // inside them are relative to where they lie in the source.
    return cook_copy_elements(refs, field, items, copy, sp.size / sp.type_size);
}

// An owned record: a nested blob asset (its size in its header) copied whole, its asset references
// interned in place. Entity references inside it are not mapped.
static void intern_nested_ref(const void* ref, void* user) {
    SceneCookRefs* refs = (SceneCookRefs*)user;
    StringBlob s;
    memcpy(&s, ref, sizeof s);
    // The path text is taken from the builder's copy of the nested blob, so the dependency list
    // can point into the output as well as into the source. Cooking the reference clears its path
    // descriptor but leaves those text bytes in place.
    u32 index =
        s.len ? cook_refs_intern_text(refs, blob_string_text((const StringBlob*)ref), s.len) : SCENE_NO_DEPENDENCY;
    write_cooked_ref((void*)ref, ref, index);
}

static i32 copy_owned(SceneCookRefs* refs, const FieldDesc* field, const u8* src, u8* out) {
    i32 offset;
    memcpy(&offset, src, 4);
    // The link is cleared after the offset is read and before any return, so a null link, or one
    // without an element type, cooks to 0.
    memset(out, 0, 4);
    const TypeDesc* et = field->element_type;
    if (offset == 0 || !et) return 1;
    // Checked in two steps: the header must lie inside the source before its size can be read, and
    // only then can the whole range be checked.
    const u8* header = source_at(refs, src, offset, sizeof(BlobAssetHeader));
    if (!header) return fail(refs, "owned record '%' lies outside the text", FMT_ARGS(field->name));
    u64 size;
    memcpy(&size, header + offsetof(BlobAssetHeader, asset_size), 8);
    // The size must cover both the header and the reflected record, and fit in 32 bits because the
    // allocation below takes a u32.
    if (size < sizeof(BlobAssetHeader) || size < et->size || size > 0xFFFFFFFFull ||
        !source_at(refs, src, offset, size))
        return fail(refs, "owned record '%' claims % bytes, outside the text", FMT_ARGS(field->name, size));
    u32 target = 0;
    u8* copy = (u8*)blob_builder_alloc_at(refs->builder, (u32)size, 16, &target);
    // Relative offsets inside the record stay right because the block is copied whole and its
    // parts keep their distances.
    memcpy(copy, header, size);
    blob_builder_add_fixup(refs->builder, out, target);
    // Visits the copy with the copy itself as the bounds, since the references are rewritten in
    // place and the source is left untouched.
    if (!blob_visit_asset_refs(et, copy, copy, size, intern_nested_ref, refs))
        return fail(refs, "owned record '%' holds an offset outside itself", FMT_ARGS(field->name));
    return 1;
}

static const UnionAlt* active_alternative(const TypeDesc* record, const FieldDesc* field, const u8* record_bytes) {
    const UnionDesc* u = field->union_desc;
    // Null means there is nothing to follow, and both walkers treat it as success. The tag is
    // found by its index in the record's fields, so record must be the type that directly contains
    // the union.
    if (!u || !u->alt_count || field->union_tag_field < 0 || (u32)field->union_tag_field >= record->field_count)
        return nullptr;
    const FieldDesc* tag = &record->fields[field->union_tag_field];
    // A tag field described with size 0 is read as 4 bytes.
    i64 value = field_read_signed(record_bytes + tag->offset, tag->size ? tag->size : 4);
    u32 index = type_table_blob_index(u, value, field->size);
    return index < u->alt_count ? &u->alts[index] : nullptr;
}

i32 cook_copy_field(SceneCookRefs* refs, const TypeDesc* record, const FieldDesc* field, const void* src_record,
                    void* out_record) {
    const u8* src = (const u8*)src_record + field->offset;
    u8* out = (u8*)out_record + field->offset;
    switch (field->type) {
        case FIELD_TYPE_STRING:
            // A text that is not a blob text has no offset to re-point, so the bytes already
            // copied stand.
            return field->blob_string ? copy_string(refs, src, out, field->name) : 1;
        case FIELD_TYPE_ARRAY:
            return field->blob_array ? copy_array(refs, field, src, out) : 1;
        case FIELD_TYPE_FIXED_ARRAY: {
            u32 element_size = 0;
            u32 count = blob_fixed_array_count(field, src, &element_size);
            (void)element_size;
            // The elements start after the count prefix, which is skipped on both sides and was
            // copied with the record.
            return cook_copy_elements(refs, field, src + field->count_prefix, out + field->count_prefix, count);
        }
        case FIELD_TYPE_STRUCT:
            // The same field type covers two layouts: a pointer field is a 4 byte offset to a
            // separate blob, otherwise the record lies inline and is walked where it is.
            if (field->is_pointer) return copy_owned(refs, field, src, out);
            return field->element_type ? cook_copy_record(refs, field->element_type, src, out) : 1;
        case FIELD_TYPE_ASSET_REF:
            return cook_intern_asset_ref(refs, src, out);
        case FIELD_TYPE_ENTITY:
            copy_entity(refs, src, out);
            return 1;
        case FIELD_TYPE_HANDLE:
            memset(out, 0, field->size);
            return 1;
        case FIELD_TYPE_UNION: {
            // The tag is read from the source record, and just the alternative it selects is
            // converted. Treating the bytes of another alternative as a reference would misread
            // them.
            const UnionAlt* alt = active_alternative(record, field, (const u8*)src_record);
            if (!alt) return 1;
            if (alt->type == FIELD_TYPE_ASSET_REF) return cook_intern_asset_ref(refs, src, out);
            if (alt->type == FIELD_TYPE_ENTITY) {
                copy_entity(refs, src, out);
                return 1;
            }
            if (alt->type == FIELD_TYPE_STRUCT && alt->element_type)
                return cook_copy_record(refs, alt->element_type, src, out);
            return 1;
        }
        default:
            return 1;
    }
}

// The source array of the override, checked: u8 or PrefabFieldSpan elements inside the text.
static const u8* override_array(SceneCookRefs* refs, const BlobPtr* field, u32 type_size, const char* type_name,
                                const char* what) {
    BlobPtr p;
    memcpy(&p, field, sizeof p);
    // An empty array returns null without setting a failure, so callers have to test refs->failed
    // and not the pointer.
    if (p.size == 0) return nullptr;
    if (p.type_size != type_size || p.typehash != blob_type_hash(type_name) || p.size % type_size != 0) {
        fail(refs, "override % is not an array of %", FMT_ARGS(what, type_name));
        return nullptr;
    }
    const u8* at = source_at(refs, field, p.offset, p.size);
    if (!at) fail(refs, "override % of % bytes lies outside the text", FMT_ARGS(what, p.size));
    return at;
}

i32 cook_copy_prefab_override(SceneCookRefs* refs, const PrefabOverrideBlob* src, PrefabOverrideBlob* out) {
    // Clearing first leaves spans empty when the source has none. It also means out must not be
    // the same memory as src.
    memset(out, 0, sizeof *out);
    out->target_sid = src->target_sid;
    out->component_hash = src->component_hash;
    const TypeDesc* type = type_table_get_by_hash((u32)src->component_hash);
    if (!type) return fail(refs, "override of an unknown component type %", FMT_ARGS(src->component_hash));
    out->data_size = type->size;
    out->flags = cook_type_flags(type);
    const u8* row = override_array(refs, &src->row, 1, "u8", "row");
    if (refs->failed) return 0;
    // The row must hold a whole record of the type: a shorter one would be read past its end.
    if (src->row.size < type->size)
        return fail(refs, "override row of % bytes is shorter than component '%' (% bytes)",
                    FMT_ARGS(src->row.size, type->name, type->size));
    u32 target = 0;
    u8* copy = (u8*)blob_builder_alloc_at(refs->builder, type->size, 16, &target);
    out->row = BlobPtr{0, type->size, 1, blob_type_hash("u8")};
    blob_builder_add_fixup(refs->builder, &out->row.offset, target);
    // Only the type's size is copied: a 40 byte row for a 32 byte type gives its first 32 bytes.
    // For a type of size 0 the row may be null, hence the guard.
    if (type->size) memcpy(copy, row, type->size);
    // The walk reads offsets from the source row and writes to the copy, whose bytes must already
    // be there. Without flags the copied bytes are the final form.
    if (out->flags && !cook_walk_record(refs, type, row, copy)) return 0;
    const u8* spans = override_array(refs, &src->spans, sizeof(PrefabFieldSpan), "PrefabFieldSpan", "spans");
    // Needed before the pointer test, as a null pointer alone could mean either no spans or bad
    // ones.
    if (refs->failed) return 0;
    if (spans) {
        void* dst = blob_builder_alloc_array(refs->builder, &out->spans, sizeof(PrefabFieldSpan), 4,
                                             blob_type_hash("PrefabFieldSpan"), src->spans.size / 8);
        memcpy(dst, spans, src->spans.size);
    }
    return 1;
}

// ---- Type queries ----

// Types met during one query. A type seen before adds nothing (had it held what is asked, the
// query would have ended there), so a type containing itself ends and the depth is bounded by
// the number of distinct types. Past the set's room the answer is a cautious yes: the walk is
// then done where it was not needed, which changes no cooked byte of a record without references.
struct TypeVisit {
    const TypeDesc* seen[256];
    u32 count;
};

// 1: new, walk it; 0: seen; -1: the set is full.
static i32 visit_type(TypeVisit* v, const TypeDesc* type) {
    // The search comes before the room check, so a type already met still answers 0 when the set
    // is full.
    for (u32 i = 0; i < v->count; i++)
        if (v->seen[i] == type) return 0;
    if (v->count == QV_ARRAY_COUNT(v->seen)) return -1;
    v->seen[v->count++] = type;
    return 1;
}

// What a field holds itself, whatever its nested types hold.
typedef bool FieldHoldsFn(const FieldDesc* f);

static bool holds_asset_ref(const FieldDesc* f) {
    return f->type == FIELD_TYPE_ASSET_REF || ((f->type == FIELD_TYPE_ARRAY || f->type == FIELD_TYPE_FIXED_ARRAY) &&
                                               f->element_field_type == FIELD_TYPE_ASSET_REF);
}

// Entity references, and what the walk must re-point like them: relative arrays, blob texts (an
// offset each) and owned records.
static bool holds_entity_ref(const FieldDesc* f) {
    bool array = f->type == FIELD_TYPE_ARRAY || f->type == FIELD_TYPE_FIXED_ARRAY;
    return f->type == FIELD_TYPE_ENTITY || (f->type == FIELD_TYPE_STRING && f->blob_string) ||
           (f->type == FIELD_TYPE_STRUCT && f->is_pointer) || (f->type == FIELD_TYPE_ARRAY && f->blob_array) ||
           (array && (f->element_field_type == FIELD_TYPE_ENTITY || f->element_field_type == FIELD_TYPE_STRING));
}

// Whether any field of the type, of its nested records, array elements or union alternatives
// holds what `direct` asks; union alternatives of alt_kind count too.
static bool type_holds(TypeVisit* v, const TypeDesc* type, FieldHoldsFn* direct, u32 alt_kind) {
    if (!type) return false;
    i32 fresh = visit_type(v, type);
    // Folds two answers into one: a type seen before gives false, and a full set gives true.
    if (fresh <= 0) return fresh < 0;
    for (u32 i = 0; i < type->field_count; i++) {
        const FieldDesc* f = &type->fields[i];
        if (direct(f)) return true;
        if (f->type == FIELD_TYPE_UNION) {
            for (u32 a = 0; f->union_desc && a < f->union_desc->alt_count; a++) {
                const UnionAlt* alt = &f->union_desc->alts[a];
                // A type query has no value and so no tag to read; one matching alternative is
                // enough, whether or not a given record uses it.
                if (alt->type == alt_kind) return true;
                if (alt->type == FIELD_TYPE_STRUCT && type_holds(v, alt->element_type, direct, alt_kind)) return true;
            }
        } else if (f->type == FIELD_TYPE_STRUCT || f->type == FIELD_TYPE_ARRAY || f->type == FIELD_TYPE_FIXED_ARRAY) {
            if (type_holds(v, f->element_type, direct, alt_kind)) return true;
        }
    }
    return false;
}

bool type_has_asset_refs(const TypeDesc* type) {
    TypeVisit v;
    // Only the count needs setting, since entries at or beyond it are not read. Each query needs
    // its own set, because a seen type means it did not hold what that one query asks.
    v.count = 0;
    return type_holds(&v, type, holds_asset_ref, FIELD_TYPE_ASSET_REF);
}

bool type_has_entity_refs(const TypeDesc* type) {
    TypeVisit v;
    v.count = 0;
    return type_holds(&v, type, holds_entity_ref, FIELD_TYPE_ENTITY);
}

u32 cook_type_flags(const TypeDesc* type) {
    return (type_has_asset_refs(type) ? SCENE_COLUMN_ASSET_REFS : 0u) |
           (type_has_entity_refs(type) ? SCENE_COLUMN_ENTITY_REFS : 0u);
}

// ---- Asset references inside a blob ----

struct AssetVisit {
    const u8* blob;
    u64 size;
    BlobAssetRefFn* callback;
    void* user;
    u32 depth;
};

static const u8* visit_at(const AssetVisit* v, const void* field, i64 offset, u64 bytes) {
    // The same check as source_at, but against the visited blob and with no exception for a null
    // one.
    i64 at = (i64)((const u8*)field - v->blob) + offset;
    if (at < 0 || (u64)at > v->size || bytes > v->size - (u64)at) return nullptr;
    return v->blob + at;
}

static i32 visit_ref(AssetVisit* v, const u8* ref) {
    // The reference itself is checked before its bytes are read, and its text before the callback,
    // which may read it.
    if (!visit_at(v, ref, 0, sizeof(BlobAssetRef))) return 0;
    StringBlob s;
    memcpy(&s, ref, sizeof s);
    if (s.len && !visit_at(v, ref, s.offset, (u64)s.len + 1)) return 0;
    // The callback may rewrite the reference in place, as intern_nested_ref does; nothing here
    // reads it afterwards.
    v->callback(ref, v->user);
    return 1;
}

static i32 visit_record(AssetVisit* v, const TypeDesc* type, const u8* value);

static i32 visit_elements(AssetVisit* v, const FieldDesc* f, const u8* items, u32 count, u32 stride) {
    if (f->element_field_type == FIELD_TYPE_ASSET_REF) {
        for (u32 i = 0; i < count; i++)
            if (!visit_ref(v, items + (u64)i * stride)) return 0;
        return 1;
    }
    const TypeDesc* et = f->element_type;
    if (!et || !et->field_count || f->element_field_type == FIELD_TYPE_ENTITY ||
        f->element_field_type == FIELD_TYPE_STRING)
        return 1;
    for (u32 i = 0; i < count; i++)
        if (!visit_record(v, et, items + (u64)i * stride)) return 0;
    return 1;
}

static i32 visit_field(AssetVisit* v, const TypeDesc* record, const FieldDesc* f, const u8* value) {
    const u8* at = value + f->offset;
    switch (f->type) {
        case FIELD_TYPE_ASSET_REF:
            return visit_ref(v, at);
        case FIELD_TYPE_ARRAY: {
            BlobPtr p;
            memcpy(&p, at, sizeof p);
            u32 stride = blob_element_stride(f);
            // A stride of 0 has to be skipped before the remainder below divides by it. The stride
            // comes from the field's description; the element size stored in the data is not
            // consulted.
            if (!f->blob_array || p.size == 0 || stride == 0) return 1;
            if (p.size % stride != 0) return 0;
            const u8* items = visit_at(v, at, p.offset, p.size);
            return items ? visit_elements(v, f, items, p.size / stride, stride) : 0;
        }
        case FIELD_TYPE_FIXED_ARRAY: {
            u32 element_size = 0;
            u32 count = blob_fixed_array_count(f, at, &element_size);
            return element_size ? visit_elements(v, f, at + f->count_prefix, count, element_size) : 1;
        }
        case FIELD_TYPE_STRUCT: {
            if (!f->element_type) return 1;
            if (!f->is_pointer) return visit_record(v, f->element_type, at);
            i32 offset;
            memcpy(&offset, at, 4);
            // Offset 0 is a null link, which is fine and has nothing to visit.
            if (offset == 0) return 1;
            const u8* target = visit_at(v, at, offset, f->element_type->size);
            return target ? visit_record(v, f->element_type, target) : 0;
        }
        case FIELD_TYPE_UNION: {
            const UnionAlt* alt = active_alternative(record, f, value);
            if (!alt) return 1;
            if (alt->type == FIELD_TYPE_ASSET_REF) return visit_ref(v, at);
            if (alt->type == FIELD_TYPE_STRUCT && alt->element_type) return visit_record(v, alt->element_type, at);
            return 1;
        }
        default:
            return 1;
    }
}

static i32 visit_record(AssetVisit* v, const TypeDesc* type, const u8* value) {
    // Both tests come before any field is read. The depth test is also what ends a chain of owned
    // records that leads back to itself, since each offset in such a loop can lie inside the blob.
    if (v->depth >= COOK_WALK_MAX_DEPTH || !visit_at(v, value, 0, type->size)) return 0;
    v->depth++;
    i32 ok = 1;
    for (u32 i = 0; ok && i < type->field_count; i++) ok = visit_field(v, type, &type->fields[i], value);
    v->depth--;
    return ok;
}

i32 blob_visit_asset_refs(const TypeDesc* type, const void* value, const void* blob, u64 blob_size,
                          BlobAssetRefFn* callback, void* user) {
    AssetVisit v = {(const u8*)blob, blob_size, callback, user, 0};
    return visit_record(&v, type, (const u8*)value);
}

i32 blob_visit_field_asset_refs(const TypeDesc* record, const FieldDesc* field, const void* value, const void* blob,
                                u64 blob_size, BlobAssetRefFn* callback, void* user) {
    AssetVisit v = {(const u8*)blob, blob_size, callback, user, 0};
    // The whole record must lie in the blob although one field is visited, because a union reads
    // its tag from another field of the record.
    if (!visit_at(&v, value, 0, record->size)) return 0;
    return visit_field(&v, record, field, (const u8*)value);
}
