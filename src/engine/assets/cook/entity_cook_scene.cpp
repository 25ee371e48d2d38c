// entity_cook_scene.cpp: the scene and prefab cook (grouping into blocks, columns, prefab
// instances, dependencies and external ids) and its drivers.
#include "engine/assets/cook/entity_cook_scene.h"

#include <string.h>

#include "engine/assets/cook/entity_cook_refs.h"
#include "engine/assets/cook/entity_cook_text.h"
#include "lib/blob_asset.h"
#include "lib/data/reflect.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Turns a parsed entity text into one relocatable blob, for a scene chunk or a prefab, from text
// in memory or from a file. Each driver reaches cook_parsed, which allocates the root first, has
// scene_cook_fill_chunk fill it and then copies the finished blob to the caller's allocator. The
// fill keeps its state in one SceneFill: group_entity gives each entity a block and row, the
// positions are then registered with the reference tables, and only after that are columns and
// prefab instances written. That order matters, because copied records may refer to entities that
// come later in the text. Dependencies and external ids go last, once the copying can add no more
// of them.
#define SCENE_FAILURE_SIZE 256u

// One distinct (sorted type hashes, prefab) key; its hashes are those of its first entity.
struct SceneArchetype {
    // Index into SceneFill.keys, where the block borrows the key list of its first entity instead
    // of holding a copy.
    u32 key_begin;
    u32 key_count;
    // A dependency index, or SCENE_NO_DEPENDENCY for entities without a prefab.
    u32 prefab;
    // Grows during grouping, when its value is also the next free row; it is final once the last
    // entity is grouped.
    u32 entity_count;
};

// Scratch of one fill: per entity and per known component row.
struct SceneFill {
    const EntityChunkText* text;
    u32 text_size;
    const EntityBlobAsset* entities;
    u32 n;
    // This and the next four arrays are slices of a single allocation, indexed by the entity's
    // place in the text.
    u32* key_begin;  // per entity: its first key
    u32* key_count;
    u32* prefab;
    // Together with row this is the entity's position in the cooked chunk, the value that
    // references to it are resolved to.
    u32* archetype;
    u32* row;
    // Sized once for all rows of the text and never grown, so pointers into it stay good for the
    // whole fill.
    u64* keys;            // per known row: stable type hash, each entity's ascending
    // Runs parallel to keys: any move in one must be made in the other, or a column would copy
    // another component's bytes.
    const u8** key_data;  // the row's record in the text
    // May move when it grows, so blocks are remembered by index and not by pointer.
    SceneArchetype* archetypes;
    u32 archetype_count, archetype_capacity;
    CookMap archetype_map;
    SceneCookRefs refs;
    // The caller's buffer of SCENE_FAILURE_SIZE bytes, holding the reason when a step returns 0.
    char* failure;
};

// Returns 0 so that a failing step can write the message and leave in one return statement.
static i32 fill_fail(SceneFill* f, const char* pattern, const FmtArgs* args) {
    fmt_buf(f->failure, SCENE_FAILURE_SIZE, pattern, args);
    return 0;
}

// An array of the parsed text, checked against the text's bytes.
static const u8* text_array(SceneFill* f, const BlobPtr* field, u32 type_size, const char* type_name, u32* count) {
    const char* error = nullptr;
    // A refusal is reported through a count of 0xFFFFFFFF, which callers must test before using
    // the items; a count of 0 is a valid empty array.
    const void* items = blob_array_checked(f->text, f->text_size, field, type_size, type_name, count, &error);
    if (error) {
        fmt_buf(f->failure, SCENE_FAILURE_SIZE, "% array of the parsed text: %", FMT_ARGS(type_name, error));
        *count = 0xFFFFFFFFu;
    }
    return (const u8*)items;
}

// What a lookup in archetype_map compares with. It describes an entity's key before any block
// exists for it, and reads the blocks through fill so that it follows the array when that moves.
struct ArchetypeKey {
    const SceneFill* fill;
    const u64* hashes;
    u32 count;
    u32 prefab;
};
static bool archetype_eq(const void* ctx, u32 index) {
    const ArchetypeKey* k = (const ArchetypeKey*)ctx;
    const SceneArchetype* a = &k->fill->archetypes[index];
    // Both lists are ascending and free of duplicates, so equal bytes mean equal type sets,
    // whatever order the text listed the components in. The count is compared first, which keeps
    // memcmp within both lists.
    return a->key_count == k->count && a->prefab == k->prefab &&
           memcmp(&k->fill->keys[a->key_begin], k->hashes, (u64)k->count * 8) == 0;
}

// Step 2 for one entity: its prefab, its sorted known types with their rows, its archetype.
static i32 group_entity(SceneFill* f, u32 e, u32* next_key, Allocator* scratch) {
    const EntityBlobAsset* ent = &f->entities[e];
    u32 count = 0;
    const SceneComponentBlob* rows = (const SceneComponentBlob*)text_array(
        f, &ent->components, sizeof(SceneComponentBlob), "SceneComponentBlob", &count);
    if (count == 0xFFFFFFFFu) return 0;
    const u32 prefab_hash = blob_type_hash("EcsPrefabInstance");
    u32 begin = *next_key, used = 0;
    u32 prefab = SCENE_NO_DEPENDENCY;
    for (u32 r = 0; r < count; r++) {
        SceneComponentBlob row;
        memcpy(&row, &rows[r], sizeof row);
        // Rows with a zero hash or a type missing from the type table are left out of the key, so
        // entities that differ only in such rows still share a block.
        if (row.stable_type_hash == 0) continue;
        const TypeDesc* type = type_table_get_by_hash((u32)row.stable_type_hash);
        if (!type) continue;
        u32 data_count = 0;
        const u8* data = text_array(f, &rows[r].data, 1, "u8", &data_count);
        if (data_count == 0xFFFFFFFFu) return 0;
        // Later steps copy type->size bytes from this pointer without looking at the length again.
        // A longer row is accepted and its tail ignored.
        if (data_count < type->size)
            return fill_fail(f, "entity % has a '%' row of % bytes; the type needs %",
                             FMT_ARGS(ent->stable_id, type->name, data_count, type->size));
        // The size test makes sure the record is large enough before its start is read as a string
        // reference. Once a row has given a prefab, later ones are not consulted.
        if (prefab == SCENE_NO_DEPENDENCY && (u32)row.stable_type_hash == prefab_hash && type->size >= 24) {
            // The instance's prefab is the record's first field, an asset reference.
            i32 index = cook_intern_path(&f->refs, (const StringBlob*)data);
            if (f->refs.failed)
                return fill_fail(f, "entity % EcsPrefabInstance: %", FMT_ARGS(ent->stable_id, f->refs.failure));
            // A negative index without a failure leaves the entity without a prefab; the component
            // itself is still listed below.
            if (index >= 0) prefab = (u32)index;
        }
        // Ascending insertion; a type already listed keeps its first row.
        u64* keys = &f->keys[begin];
        u32 at = 0;
        while (at < used && keys[at] < row.stable_type_hash) at++;
        if (at < used && keys[at] == row.stable_type_hash) continue;
        // With keys 10 and 30 listed and 20 arriving, at is 1, one key moves up and the list
        // becomes 10, 20, 30.
        memmove(&keys[at + 1], &keys[at], (u64)(used - at) * 8);
        memmove(&f->key_data[begin + at + 1], &f->key_data[begin + at], (u64)(used - at) * sizeof(u8*));
        keys[at] = row.stable_type_hash;
        f->key_data[begin + at] = data;
        used++;
    }
    *next_key += used;
    // Only the keys really used were added to next_key, so the lists lie back to back and skipped
    // rows leave no gaps.
    f->key_begin[e] = begin;
    f->key_count[e] = used;
    f->prefab[e] = prefab;
    ArchetypeKey key = {f, &f->keys[begin], used, prefab};
    // The prefab takes part in the hash as well as in the comparison: two entities with the same
    // components but different prefabs land in different blocks.
    u32 hash = (u32)cook_hash_u64_array(key.hashes, used, prefab);
    u32 a = cook_map_find(&f->archetype_map, hash, archetype_eq, &key);
    if (a == 0xFFFFFFFFu) {
        if (f->archetype_count == f->archetype_capacity) {
            f->archetypes = (SceneArchetype*)array_grow(f->archetypes, &f->archetype_capacity, f->archetype_count + 1,
                                                        sizeof(SceneArchetype), 0, scratch, 0);
            QV_ASSERTF(f->archetypes, "scene cook: out of scratch memory for % blocks", f->archetype_count + 1);
        }
        a = f->archetype_count;
        // Blocks are numbered in the order their first entity appears in the text, which makes the
        // numbering depend on the text alone.
        f->archetypes[a] = SceneArchetype{begin, used, prefab, 0};
        cook_map_insert(&f->archetype_map, hash, a, f->archetype_count, scratch);
        f->archetype_count++;
    }
    f->archetype[e] = a;
    // The count before the increment is the row, so the first entity of a block gets row 0 and
    // rows follow text order.
    f->row[e] = f->archetypes[a].entity_count++;
    return 1;
}

// Step 6: every block with its stable ids and columns; rows in text order.
static i32 write_blocks(SceneFill* f, EntityChunkBlobAsset* root, BlobBuilder* b, Allocator* scratch) {
    // Without entities there are no blocks, and the root's array is left as it was allocated.
    if (f->archetype_count == 0) return 1;
    SceneChunkBlock* blocks = (SceneChunkBlock*)blob_builder_alloc_array(
        b, &root->blocks, sizeof(SceneChunkBlock), 4, blob_type_hash("SceneChunkBlock"), f->archetype_count);
    // The entities of each block in row order, by a counting pass over the text order.
    u32* start = (u32*)scratch->alloc(scratch->user, ((u64)f->archetype_count + 1) * 4, 4, 1);
    u32* order = (u32*)scratch->alloc(scratch->user, ((u64)f->n + 1) * 4, 4, 0);
    // Running sums of the block sizes: blocks of 2, 3 and 1 entities give starts 0, 2, 5 and 6.
    // The first element is never written here, so it has to come zeroed from the allocation.
    for (u32 a = 0; a < f->archetype_count; a++) start[a + 1] = start[a] + f->archetypes[a].entity_count;
    // With those starts, the entity at row 2 of block 1 goes to order[4]. Each slot is written
    // exactly once, because the rows of a block are 0 to entity_count - 1.
    for (u32 e = 0; e < f->n; e++) order[start[f->archetype[e]] + f->row[e]] = e;
    for (u32 a = 0; a < f->archetype_count; a++) {
        const SceneArchetype* arch = &f->archetypes[a];
        const u32* members = &order[start[a]];
        SceneChunkBlock* block = &blocks[a];
        block->entity_count = arch->entity_count;
        block->prefab_dep = arch->prefab;
        u64* ids =
            (u64*)blob_builder_alloc_array(b, &block->stable_ids, 8, 8, blob_type_hash("u64"), arch->entity_count);
        for (u32 r = 0; r < arch->entity_count; r++) ids[r] = f->entities[members[r]].stable_id;
        // Entities without any known component still get a block with their stable ids, but no
        // columns.
        if (arch->key_count == 0) continue;
        SceneChunkColumn* columns = (SceneChunkColumn*)blob_builder_alloc_array(
            b, &block->columns, sizeof(SceneChunkColumn), 8, blob_type_hash("SceneChunkColumn"), arch->key_count);
        for (u32 c = 0; c < arch->key_count; c++) {
            u64 hash = f->keys[arch->key_begin + c];
            // Not tested for null, since group_entity listed only hashes that this same lookup
            // found.
            const TypeDesc* type = type_table_get_by_hash((u32)hash);
            u32 size = type->size;
            // Must come before the allocation below, which multiplies in 32 bits. A type of 64
            // bytes with 67108864 entities gives 4294967296, one more than fits, and would wrap to
            // 0.
            if ((u64)size * arch->entity_count > 0xFFFFFFFFull)
                return fill_fail(f, "block % of % entities of '%' does not fit one blob",
                                 FMT_ARGS(a, arch->entity_count, type->name));
            SceneChunkColumn* col = &columns[c];
            col->stable_type_hash = hash;
            col->data_size = size;
            // Zero flags mean that the plain copy is enough and the per-record walk below is
            // skipped.
            col->flags = cook_type_flags(type);
            u8* data =
                (u8*)blob_builder_alloc_array(b, &col->data, 1, 16, blob_type_hash("u8"), size * arch->entity_count);
            for (u32 r = 0; r < arch->entity_count; r++) {
                u32 e = members[r];
                // The entity's keys are a subset-free copy of the block's: column c is its key c.
                const u8* src = f->key_data[f->key_begin[e] + c];
                u8* dst = data + (u64)r * size;
                // The raw copy comes first and the walk then works on dst, with src still holding
                // the record as parsed. In the other order the copy would overwrite the rewritten
                // references.
                memcpy(dst, src, size);
                if (col->flags && !cook_walk_record(&f->refs, type, src, dst))
                    return fill_fail(f, "entity % component '%': %",
                                     FMT_ARGS(f->entities[e].stable_id, type->name, f->refs.failure));
            }
        }
    }
    return 1;
}

// A plain array of the text copied as it is (u64 removals, removed components).
static i32 copy_plain(SceneFill* f, BlobBuilder* b, const BlobPtr* src, BlobPtr* out, u32 type_size,
                      const char* type_name) {
    u32 count = 0;
    const u8* items = text_array(f, src, type_size, type_name, &count);
    if (count == 0xFFFFFFFFu) return 0;
    // An empty source succeeds without an allocation and leaves out untouched.
    if (count == 0) return 1;
    void* dst = blob_builder_alloc_array(b, out, type_size, 8, blob_type_hash(type_name), count);
    // The copy changes nothing, so this suits only elements without references or paths to
    // rewrite; overrides take another way for that reason.
    memcpy(dst, items, (u64)count * type_size);
    return 1;
}

// Step 7: one record per entity with a prefab and changes to it, in text order.
static i32 write_instances(SceneFill* f, EntityChunkBlobAsset* root, BlobBuilder* b, const char* name) {
    u32 count = 0;
    // The first pass only counts, so that the array can be allocated at its exact size. The second
    // pass must select entities by the same test, or i would not end at count.
    for (u32 e = 0; e < f->n; e++) {
        const EntityBlobAsset* ent = &f->entities[e];
        if (!ent->overrides.size && !ent->removed.size && !ent->removed_components.size) continue;
        if (f->prefab[e] == SCENE_NO_DEPENDENCY) {
            // Warned about here and not in the second pass, so there is one line per entity.
            QV_LOG_WARN("assets", "scene cook: entity % in % has overrides but no EcsPrefabInstance; they are dropped",
                        ent->stable_id, name);
            continue;
        }
        count++;
    }
    if (count == 0) return 1;
    PrefabInstanceBlob* instances = (PrefabInstanceBlob*)blob_builder_alloc_array(
        b, &root->instances, sizeof(PrefabInstanceBlob), 8, blob_type_hash("PrefabInstanceBlob"), count);
    u32 i = 0;
    for (u32 e = 0; e < f->n; e++) {
        const EntityBlobAsset* ent = &f->entities[e];
        // Entities without a prefab are skipped silently this time, and instances without changes
        // get no record.
        if (f->prefab[e] == SCENE_NO_DEPENDENCY ||
            (!ent->overrides.size && !ent->removed.size && !ent->removed_components.size))
            continue;
        PrefabInstanceBlob* inst = &instances[i++];
        inst->instance_sid = ent->stable_id;
        inst->prefab_dep = f->prefab[e];
        u32 n = 0;
        const PrefabOverrideBlob* overrides = (const PrefabOverrideBlob*)text_array(
            f, &ent->overrides, sizeof(PrefabOverrideBlob), "PrefabOverrideBlob", &n);
        if (n == 0xFFFFFFFFu) return 0;
        u32 known = 0;
        // Overrides of types missing from the type table are dropped. With three overrides of
        // which one is unknown, two are allocated and k ends at 2.
        for (u32 o = 0; o < n; o++) known += type_table_get_by_hash((u32)overrides[o].component_hash) != nullptr;
        // If none is known, the override array stays empty but the instance keeps its record,
        // which may still carry removals.
        if (known) {
            PrefabOverrideBlob* out = (PrefabOverrideBlob*)blob_builder_alloc_array(
                b, &inst->overrides, sizeof(PrefabOverrideBlob), 8, blob_type_hash("PrefabOverrideBlob"), known);
            u32 k = 0;
            for (u32 o = 0; o < n; o++) {
                if (!type_table_get_by_hash((u32)overrides[o].component_hash)) continue;
                if (!cook_copy_prefab_override(&f->refs, &overrides[o], &out[k++])) {
                    // The prefab is stored as a dependency index, so its path is looked up here to
                    // give the message a readable name.
                    const CookPathEntry* p = &f->refs.deps[f->prefab[e]];
                    return fill_fail(f, "instance % of prefab '%', override of entity %: %",
                                     FMT_ARGS(ent->stable_id, String{p->text, (u32)p->len}, overrides[o].target_sid,
                                              f->refs.failure));
                }
            }
        }
        // Removed components are kept even when their type is unknown, unlike overrides, because
        // only hashes are stored and no record has to be read.
        if (!copy_plain(f, b, &ent->removed, &inst->removed, 8, "u64") ||
            !copy_plain(f, b, &ent->removed_components, &inst->removed_components, sizeof(PrefabRemovedComponent),
                        "PrefabRemovedComponent"))
            return 0;
    }
    return 1;
}

i32 scene_cook_fill_chunk(const EntityChunkText* text, u32 text_size, const char* name, BlobBuilder* b,
                          Allocator* scratch, EntityChunkBlobAsset* root, char* failure) {
    SceneFill f = {};
    f.text = text;
    f.text_size = text_size;
    f.failure = failure;
    // Leaves an empty string for the caller when the fill succeeds.
    failure[0] = 0;
    // Comes before the entities field is touched, since a shorter text would not contain the whole
    // root.
    if (text_size < sizeof(EntityChunkText)) return fill_fail(&f, "the parsed text is % bytes", FMT_ARGS(text_size));
    f.entities =
        (const EntityBlobAsset*)text_array(&f, &text->entities, sizeof(EntityBlobAsset), "EntityBlobAsset", &f.n);
    if (f.n == 0xFFFFFFFFu) return 0;
    // 1. Tables.
    u64 total = 0;
    // Counts the rows of all entities first, so that keys and key_data can be allocated once.
    // Unknown and repeated types are counted too, which makes the total an upper bound.
    for (u32 e = 0; e < f.n; e++) {
        u32 count = 0;
        text_array(&f, &f.entities[e].components, sizeof(SceneComponentBlob), "SceneComponentBlob", &count);
        if (count == 0xFFFFFFFFu) return 0;
        total += count;
    }
    // The extra element keeps the allocation from being empty when there are no entities. With 3
    // entities each slice has 4 elements, so the block is 80 bytes and the slices start at
    // elements 0, 4, 8, 12 and 16.
    u32 per_entity = f.n + 1;
    f.key_begin = (u32*)scratch->alloc(scratch->user, (u64)per_entity * 4 * 5, 8, 1);
    f.key_count = f.key_begin + per_entity;
    f.prefab = f.key_count + per_entity;
    f.archetype = f.prefab + per_entity;
    f.row = f.archetype + per_entity;
    f.keys = (u64*)scratch->alloc(scratch->user, (total + 1) * 8, 8, 1);
    f.key_data = (const u8**)scratch->alloc(scratch->user, (total + 1) * sizeof(u8*), 8, 1);
    QV_ASSERTF(f.key_begin && f.keys && f.key_data, "scene cook: out of scratch memory for % rows", total);
    cook_map_init(&f.archetype_map, 16, scratch);
    cook_refs_init(&f.refs, b, scratch, text, text_size, f.n);
    // 2 and 3. Type sets, prefabs, blocks and rows.
    u32 next_key = 0;
    // Grouping has to finish for all entities before step 4, which needs the block and row of
    // each.
    for (u32 e = 0; e < f.n; e++)
        if (!group_entity(&f, e, &next_key, scratch)) return 0;
    // 4. Stable ids: the first entity with an id keeps it.
    u32 duplicates = 0;
    // All ids are registered before any record is copied, so a reference may point forward in the
    // text as well as back.
    for (u32 e = 0; e < f.n; e++)
        duplicates +=
            !cook_refs_add_entity(&f.refs, f.entities[e].stable_id, cook_position_value(f.archetype[e], f.row[e]));
    if (duplicates)
        QV_LOG_WARN("assets",
                    "scene cook: % entities in % reuse an earlier entity's stable id; refs to it resolve to the first",
                    duplicates, name);
    // 5 to 7.
    root->entity_count = f.n;
    // Blocks go first and instances second, and both work through the same f.refs, so the
    // dependency and external lists are complete only after this line.
    if (!write_blocks(&f, root, b, scratch) || !write_instances(&f, root, b, name)) return 0;
    // 8. Dependencies, 9. external ids, 10. the header's constant parts.
    root->header.dependencies = BlobPtr{0, 0, sizeof(StringBlob), blob_type_hash("StringBlob")};
    if (f.refs.dep_count) {
        StringBlob* deps = (StringBlob*)blob_builder_alloc_array(b, &root->header.dependencies, sizeof(StringBlob), 4,
                                                                 blob_type_hash("StringBlob"), f.refs.dep_count);
        // The strings are written in index order, because prefab_dep and the other stored indices
        // count into this array.
        for (u32 i = 0; i < f.refs.dep_count; i++)
            blob_builder_string(b, &deps[i], f.refs.deps[i].text, (u32)f.refs.deps[i].len);
    }
    // Without external references the array on the root stays as allocated.
    if (f.refs.external_count) {
        u64* ids = (u64*)blob_builder_alloc_array(b, &root->external_stable_ids, 8, 8, blob_type_hash("u64"),
                                                  f.refs.external_count);
        memcpy(ids, f.refs.externals, (u64)f.refs.external_count * 8);
    }
    root->header.magic = QV_BLOB_ASSET_MAGIC;
    root->header.version = QV_BLOB_ASSET_VERSION;
    return 1;
}

// ---- Drivers ----

static u32 prefab_root_count(const EntityChunkText* text, u32 text_size, u64* root_sid) {
    // An entity is a root when none of its rows has this hash; the parent it names is not looked
    // at.
    const u32 parent = blob_type_hash("EcsParent");
    u32 n = 0, roots = 0;
    const char* error = nullptr;
    const EntityBlobAsset* entities = (const EntityBlobAsset*)blob_array_checked(
        text, text_size, &text->entities, sizeof(EntityBlobAsset), "EntityBlobAsset", &n, &error);
    for (u32 e = 0; e < n; e++) {
        u32 count = 0;
        const SceneComponentBlob* rows = (const SceneComponentBlob*)blob_array_checked(
            text, text_size, &entities[e].components, sizeof(SceneComponentBlob), "SceneComponentBlob", &count, &error);
        bool has_parent = false;
        for (u32 r = 0; r < count && !has_parent; r++) has_parent = (u32)rows[r].stable_type_hash == parent;
        // Keeps the id of the first root and goes on counting. Of three entities where only the
        // second has a parent, the result is 2 with the first one's id, and the caller refuses the
        // text.
        if (!has_parent && roots++ == 0) *root_sid = entities[e].stable_id;
    }
    return roots;
}

// The cook of a parsed text into either root; scratch on `arena`, which the caller has scoped.
static void* cook_parsed(const EntityChunkText* text, u32 text_size, const char* name, Arena* arena,
                         Allocator* allocator, u32* out_size, u32 prefab) {
    *out_size = 0;
    const char* what = prefab ? "prefab cook" : "scene cook";
    u64 root_sid = 0;
    if (prefab) {
        u32 roots = prefab_root_count(text, text_size, &root_sid);
        // A prefab text without entities has 0 roots and is refused here too, before anything is
        // allocated.
        if (roots != 1) {
            QV_LOG_ERROR("assets", "prefab cook: % has % root entities (no EcsParent); a prefab has exactly one", name,
                         roots);
            return nullptr;
        }
    }
    BlobBuilder b;
    blob_builder_init(&b, arena, 0);
    Allocator scratch;
    arena_allocator(&scratch, arena);
    u32 root_size = prefab ? sizeof(PrefabBlobAsset) : sizeof(EntityChunkBlobAsset);
    // Allocated before anything else, so that the root lies at the start of the finished blob.
    u8* root = (u8*)blob_builder_alloc(&b, root_size, 8);
    char failure[SCENE_FAILURE_SIZE];
    // The cast for a prefab relies on PrefabBlobAsset beginning with the same layout as
    // EntityChunkBlobAsset; one fill serves both.
    if (!scene_cook_fill_chunk(text, text_size, name, &b, &scratch, (EntityChunkBlobAsset*)root, failure)) {
        QV_LOG_ERROR("assets", "%: %: %", what, name, failure);
        blob_builder_end(&b);
        return nullptr;
    }
    // The fill knows only the chunk part, so the prefab's own field is set here.
    if (prefab) ((PrefabBlobAsset*)root)->root_sid = root_sid;
    blob_write_header((BlobAssetHeader*)root, &b, prefab ? "PrefabBlobAsset" : "EntityChunkBlobAsset");
    void* blob = nullptr;
    // The blob comes from the caller's allocator and not from arena, whose contents are released
    // by the callers of this function.
    blob_builder_finish(&b, allocator, &blob, out_size);
    return blob;
}

// Scratch for one cook: a temporary arena other than the one behind the caller's allocator, so
// that the result outlives the scope.
static Arena* cook_scratch_arena(Allocator* allocator) {
    Arena* result_arena = allocator_arena(allocator);
    Arena* arena = temp_arena_get(result_arena);
    // If both were the same arena, ending the scope would release the result along with the
    // scratch.
    QV_ASSERTF(arena != result_arena, "scene cook: the result's allocator works on the only temporary arena");
    return arena;
}

static void* cook_text(const char* name, const char* text, u32 text_length, Allocator* allocator, u32* out_size,
                       u32 prefab) {
    *out_size = 0;
    Arena* arena = cook_scratch_arena(allocator);
    TempScope scope = temp_scope_begin(arena);
    BlobBuilder parse;
    blob_builder_init(&parse, arena, text_length + 4096);
    EntityChunkText* root = nullptr;
    EntityTextError error = {};
    void* blob = nullptr;
    // A refused text leaves blob null and out_size 0, and control still reaches the end of the
    // scope.
    if (!entity_chunk_text_parse(String{text, text_length}, &root, nullptr, &parse, &error)) {
        QV_LOG_ERROR("assets", "%: %:%: %", prefab ? "prefab cook" : "scene cook", name, error.line, error.message);
    } else {
        // The parsed text as one finished blob after the builder's blocks; all of it goes with the
        // scope at the end.
        u32 size = parse.size;
        void* parsed = arena_push(arena, size ? size : 1, 16, 0);
        // The cook checks offsets against one range of bytes, so the builder's separate blocks are
        // joined into a single one first.
        blob_builder_finish_into(&parse, parsed);
        blob = cook_parsed((const EntityChunkText*)parsed, size, name, arena, allocator, out_size, prefab);
    }
    // Parser blocks, joined text and cook scratch go together, so nothing in the blob may point
    // into them.
    temp_scope_end(scope);
    return blob;
}

void* scene_cook_chunk_text(const char* name, const char* text, u32 text_length, Allocator* allocator, u32* out_size) {
    return cook_text(name, text, text_length, allocator, out_size, 0);
}

void* prefab_cook_text(const char* name, const char* text, u32 text_length, Allocator* allocator, u32* out_size) {
    return cook_text(name, text, text_length, allocator, out_size, 1);
}

// The caller's text is only read, so it can be cooked again afterwards.
static void* cook_chunk(const EntityChunkText* text, u32 text_size, const char* name, Arena* text_arena,
                        Allocator* allocator, u32* out_size, u32 prefab) {
    // Scratch stacks after the parsed text when both share an arena, and is rewound back to it.
    (void)text_arena;
    Arena* arena = cook_scratch_arena(allocator);
    TempScope scope = temp_scope_begin(arena);
    void* blob = cook_parsed(text, text_size, name, arena, allocator, out_size, prefab);
    temp_scope_end(scope);
    return blob;
}

void* scene_cook_chunk(const EntityChunkText* text, u32 text_size, const char* name, Arena* text_arena,
                       Allocator* allocator, u32* out_size) {
    return cook_chunk(text, text_size, name, text_arena, allocator, out_size, 0);
}

void* prefab_cook(const EntityChunkText* text, u32 text_size, const char* name, Arena* text_arena, Allocator* allocator,
                  u32* out_size) {
    return cook_chunk(text, text_size, name, text_arena, allocator, out_size, 1);
}

u32 scene_cook_file(const char* source_path, const char* output_path, u32 prefab, CookPathList* inputs,
                    CookPathList* outputs) {
    // The text and the blob live in an arena of their own: the cook's scratch takes a temporary
    // arena, and a thread without a context has only one.
    Arena* arena = ARENA_CREATE(QV_GB(8), QV_MB(1));
    Allocator own;
    arena_allocator(&own, arena);
    u32 ok = 0;
    OsFileData file = os_read_file(source_path, &own);
    if (!file.ok) {
        QV_LOG_ERROR("assets", "%: failed to read %", prefab ? "prefab cook" : "scene cook", source_path);
    } else {
        // Recorded as soon as the source has been read, so it is listed even if the cook then
        // fails; the output is listed only after a successful write.
        cook_path_list_add(inputs, source_path);
        u32 size = 0;
        // Passing own as the allocator keeps the result off the thread's temporary arenas, which
        // leaves even a single one free for scratch.
        void* blob = cook_text(source_path, (const char*)file.data, file.size, &own, &size, prefab);
        if (blob && cook_write_if_changed(output_path, blob, size, &own)) {
            cook_path_list_add(outputs, output_path);
            ok = 1;
        } else if (blob) {
            // Only a failed write is reported here, because a null blob has already been logged by
            // the cook.
            QV_LOG_ERROR("assets", "%: failed to write %", prefab ? "prefab cook" : "scene cook", output_path);
        }
    }
    // Reached on success and on failure alike; it frees the source text and the blob together,
    // after the write no longer needs them.
    arena_destroy(arena);
    return ok;
}
