// The scene and prefab cook, with the reference walkers it drives: blocks and columns, positions
// and external ids, dependencies, prefab instances, and the refusals of bad data.
#include "engine/assets/cook/entity_cook_scene.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "engine/assets/cook/entity_cook_refs.h"
#include "scene_test_support.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Cooks a text on construction and owns the arena that the result lives in, so pointers from block
// and row are good only as long as this object. chunk is null when the text was refused, and the
// accessors read it unchecked, so tests assert on it first.
struct CookedChunk {
    TestArena arena;
    const EntityChunkBlobAsset* chunk = nullptr;
    u32 size = 0;
    explicit CookedChunk(const std::string& text, bool prefab = false) {
        // Sets up the test component types before the cook has to look up names such as
        // SceneTestPos.
        scene_test_types();
        // In prefab mode the pointer kept in chunk really addresses a PrefabBlobAsset; the prefab
        // test casts it back to read the root.
        void* blob = prefab ? prefab_cook_text("test.chunk", text.data(), (u32)text.size(), arena.get(), &size)
                            : scene_cook_chunk_text("test.chunk", text.data(), (u32)text.size(), arena.get(), &size);
        chunk = (const EntityChunkBlobAsset*)blob;
    }
    // Returns null past the last block. row and flags use the result directly, so they need an
    // index below block_count().
    const SceneChunkBlock* block(u32 i) const {
        u32 n = 0;
        const SceneChunkBlock* b = scene_test_items<SceneChunkBlock>(chunk->blocks, "SceneChunkBlock", &n);
        return i < n ? &b[i] : nullptr;
    }
    // The size of a blob array is in bytes, hence the division.
    u32 block_count() const { return chunk->blocks.size / sizeof(SceneChunkBlock); }
    // Row r of the column of that type in block i.
    template <class T>
    const T* row(u32 i, const char* type, u32 r) const {
        // Finds the column by its type hash, then steps r rows of data_size bytes from its start:
        // row 1 of the 16-byte SceneTestWords begins at byte 16. A missing column gives null, but
        // r is not checked against the block's entity count.
        u32 n = 0;
        const SceneChunkColumn* c = scene_test_items<SceneChunkColumn>(block(i)->columns, "SceneChunkColumn", &n);
        for (u32 k = 0; k < n; k++)
            if (c[k].stable_type_hash == blob_type_hash(type))
                return (const T*)((const u8*)blob_rel_resolve(&c[k].data) + (u64)r * c[k].data_size);
        return nullptr;
    }
    u32 flags(u32 i, const char* type) const {
        u32 n = 0;
        const SceneChunkColumn* c = scene_test_items<SceneChunkColumn>(block(i)->columns, "SceneChunkColumn", &n);
        for (u32 k = 0; k < n; k++)
            if (c[k].stable_type_hash == blob_type_hash(type)) return c[k].flags;
        // All bits set means the block has no such column, which keeps it apart from 0, the value
        // of a column without references.
        return ~0u;
    }
};

// The low 32 bits of a cooked asset reference hold its index in the chunk's dependency list;
// 0xFFFFFFFF there means the path was empty.
u32 handle_low(const BlobAssetRef& r) {
    return (u32)r.handle;
}

TEST(EntityCookScene, empty_chunk_still_names_its_dependency_type) {
    CookedChunk c("version 1\n---\n");
    ASSERT_NE(c.chunk, nullptr);
    EXPECT_EQ(c.chunk->header.magic, QV_BLOB_ASSET_MAGIC);
    // The blob's own format version, unrelated to the "version 1" at the head of the text.
    EXPECT_EQ(c.chunk->header.version, 23u);
    EXPECT_EQ(c.chunk->header.asset_size, c.size);
    EXPECT_EQ(c.chunk->header.asset_type_hash, blob_type_hash("EntityChunkBlobAsset"));
    EXPECT_EQ(c.chunk->entity_count, 0u);
    // The sizes are unsigned, so one comparison with 0 covers the three arrays.
    EXPECT_EQ(c.chunk->blocks.size + c.chunk->instances.size + c.chunk->header.dependencies.size, 0u);
    // The type hash and element size are filled in even though the list is empty, so a reader can
    // check the type without a special case.
    EXPECT_EQ(c.chunk->header.dependencies.typehash, blob_type_hash("StringBlob"));
    EXPECT_EQ(c.chunk->header.dependencies.type_size, 8u);
}

TEST(EntityCookScene, entities_group_into_blocks_by_types_and_prefab) {
    // Seven entities that must fall into five blocks: {1, 2}, {3}, {4, 5}, {6} and {7}. Entity 6
    // has the same component type as 4 and 5 but an empty prefab path, which alone is enough to
    // separate it.
    CookedChunk c(
        "---\n"
        "entity 1\n  component SceneTestPos\n    x 1\n  component SceneTestWords\n    a 10\n"
        "entity 2\n  component SceneTestWords\n    a 20\n  component SceneTestPos\n    x 2\n  component SceneTestPos\n "
        "   x 99\n"
        "entity 3\n  component SceneTestPos\n    x 3\n"
        "entity 4\n  component EcsPrefabInstance\n    prefab /p/tree u8\n"
        "entity 5\n  component EcsPrefabInstance\n    prefab /p/tree u8\n"
        "entity 6\n  component EcsPrefabInstance\n    prefab \"\" u8\n"
        "entity 7\n");
    ASSERT_NE(c.chunk, nullptr);
    EXPECT_EQ(c.chunk->entity_count, 7u);
    ASSERT_EQ(c.block_count(), 5u);
    // Block 0: entities 1 and 2 (same types in another order), columns in ascending hash order.
    EXPECT_EQ(c.block(0)->entity_count, 2u);
    EXPECT_EQ(c.block(0)->prefab_dep, SCENE_NO_DEPENDENCY);
    u32 n = 0;
    const SceneChunkColumn* cols = scene_test_items<SceneChunkColumn>(c.block(0)->columns, "SceneChunkColumn", &n);
    ASSERT_EQ(n, 2u);
    // Sorting by hash gives entities 1 and 2 the same key although their components are written in
    // opposite order.
    EXPECT_LT(cols[0].stable_type_hash, cols[1].stable_type_hash);
    EXPECT_EQ(c.row<SceneTestPos>(0, "SceneTestPos", 0)->x, 1.0f);
    EXPECT_EQ(c.row<SceneTestPos>(0, "SceneTestPos", 1)->x, 2.0f);  // the first row of a type wins
    // Entity 2 writes SceneTestWords first, yet its value still lands in row 1 of the right
    // column.
    EXPECT_EQ(c.row<SceneTestWords>(0, "SceneTestWords", 1)->a, 20u);
    EXPECT_EQ(c.flags(0, "SceneTestPos"), 0u);  // plain bytes, copied as they are
    EXPECT_EQ(c.block(1)->entity_count, 1u);
    // Two instances of one prefab share a block and one dependency; an empty path is no prefab.
    EXPECT_EQ(c.block(2)->entity_count, 2u);
    EXPECT_EQ(c.block(2)->prefab_dep, 0u);
    EXPECT_EQ(scene_test_dep(c.chunk->header, 0), "/p/tree");
    // One StringBlob of 8 bytes: entities 4 and 5 share it and entity 6 adds none.
    EXPECT_EQ(c.chunk->header.dependencies.size, 8u);
    EXPECT_EQ(c.block(3)->prefab_dep, SCENE_NO_DEPENDENCY);
    // The cooked reference of the prefab: no path, the dependency index in the handle.
    const SceneTestPrefabInstance* inst = c.row<SceneTestPrefabInstance>(2, "EcsPrefabInstance", 1);
    // The path is cleared in the cooked row; the text of the path is kept once, in the dependency
    // list.
    EXPECT_EQ(inst->prefab.path.offset, 0);
    EXPECT_EQ(inst->prefab.path.len, 0u);
    EXPECT_EQ(inst->prefab.handle, 0u);
    EXPECT_EQ(handle_low(c.row<SceneTestPrefabInstance>(3, "EcsPrefabInstance", 0)->prefab), 0xFFFFFFFFu);
    // An entity without components: stable ids and no columns.
    EXPECT_EQ(c.block(4)->columns.size, 0u);
    // Even a block without columns lists its stable ids, so entity 7 can still be found and
    // referred to.
    EXPECT_EQ(*scene_test_items<u64>(c.block(4)->stable_ids, "u64", &n), 7u);
}

// The walker's cases over one chunk: each row of the table names an entity and what its cooked
// component must hold.
TEST(EntityCookScene, references_arrays_and_unions_cook_to_their_cooked_forms) {
    // Entities 10 to 14 form block 0, 20 to 22 block 1 and 30 to 32 block 2, in text order. 500
    // and 600 name no entity of the chunk, so they must become external references.
    CookedChunk c(
        "---\n"
        "entity 10\n  component EcsParent\n    parent 0\n"
        "entity 11\n  component EcsParent\n    parent 12\n"
        "entity 12\n  component EcsParent\n    parent 500\n"
        "entity 13\n  component EcsParent\n    parent 500\n"
        "entity 14\n  component EcsParent\n    parent 600\n"
        "entity 20\n  component SceneTestMesh\n    mesh /m/a u8\n    weights 3 0.5 1.5 2.5\n    targets 3 11 0 500\n"
        "entity 21\n  component SceneTestMesh\n    mesh /m/a u8\n"
        "entity 22\n  component SceneTestMesh\n    mesh \"\" u8\n"
        "entity 30\n  component SceneTestShape\n    kind SHAPE_BOX\n    box\n      points 2 7 8\n"
        "entity 31\n  component SceneTestShape\n    kind SHAPE_RADIUS\n    radius 4.5\n"
        "entity 32\n  component SceneTestShape\n    kind SHAPE_TARGET\n    target 11\n");
    ASSERT_NE(c.chunk, nullptr);
    // Entity 12 is the third row of block 0. Entity 11 refers to it before it appears in the text,
    // so a reference may point forward.
    const u64 pos_of_12 = cook_position_value(0, 2);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 0)->parent, 0u);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 1)->parent, pos_of_12);
    // An external reference is a marker bit plus an index into external_stable_ids, numbered by
    // first use: 500 gets 0, its second use shares that, and 600 gets 1.
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 2)->parent, SCENE_EXTERNAL_ENTITY_BIT + 0);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 3)->parent, SCENE_EXTERNAL_ENTITY_BIT + 0);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 4)->parent, SCENE_EXTERNAL_ENTITY_BIT + 1);
    // The flag tells a loader that the column's bytes contain entity references and cannot be used
    // as they stand.
    EXPECT_EQ(c.flags(0, "EcsParent"), SCENE_COLUMN_ENTITY_REFS);
    u32 n = 0;
    const u64* ext = scene_test_items<u64>(c.chunk->external_stable_ids, "u64", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ext[0], 500u);
    EXPECT_EQ(ext[1], 600u);

    // A mesh row carries an asset path and an array of entity ids, so both flags are set.
    EXPECT_EQ(c.flags(1, "SceneTestMesh"), SCENE_COLUMN_ASSET_REFS | SCENE_COLUMN_ENTITY_REFS);
    const SceneTestMesh* m0 = c.row<SceneTestMesh>(1, "SceneTestMesh", 0);
    const SceneTestMesh* m1 = c.row<SceneTestMesh>(1, "SceneTestMesh", 1);
    const SceneTestMesh* m2 = c.row<SceneTestMesh>(1, "SceneTestMesh", 2);
    EXPECT_EQ(handle_low(m0->mesh), 0u);
    EXPECT_EQ(handle_low(m1->mesh), 0u);  // the same path shares its index
    EXPECT_EQ(handle_low(m2->mesh), 0xFFFFFFFFu);
    EXPECT_EQ(c.chunk->header.dependencies.size, 8u);  // and an empty path adds none
    EXPECT_EQ(scene_test_dep(c.chunk->header, 0), "/m/a");
    const f32* w = scene_test_items<f32>(m0->weights, "f32", &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(w[2], 2.5f);
    const u64* t = scene_test_items<u64>(m0->targets, "u64", &n);
    ASSERT_EQ(n, 3u);
    // The three targets take three routes: 11 is in the chunk and becomes its position, 0 stays 0
    // for no entity, and 500 reuses external index 0.
    EXPECT_EQ(t[0], cook_position_value(0, 1));
    EXPECT_EQ(t[1], 0u);
    EXPECT_EQ(t[2], SCENE_EXTERNAL_ENTITY_BIT + 0);
    // The four 4-byte fields of a BlobPtr are all zero, the type hash included, unlike the
    // header's empty dependency list, which keeps its type.
    BlobPtr zero = {};
    EXPECT_EQ(memcmp(&m1->weights, &zero, 16), 0);  // an empty array: 16 zero bytes

    // Each row of this block uses another alternative of the same union, so the walker has to
    // follow kind and cook only the alternative it selects.
    const SceneTestShape* box = c.row<SceneTestShape>(2, "SceneTestShape", 0);
    const f32* pts = scene_test_items<f32>(box->box.points, "f32", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(pts[1], 8.0f);
    EXPECT_EQ(c.row<SceneTestShape>(2, "SceneTestShape", 1)->radius, 4.5f);
    u64 target = 0;  // the entity alternative is a reference like any other
    // Copied out bytewise, since the alternative is stored as raw bytes inside the union and not
    // as a u64.
    memcpy(&target, &c.row<SceneTestShape>(2, "SceneTestShape", 2)->target, 8);
    EXPECT_EQ(target, cook_position_value(0, 1));
    // Every array of the cooked blob lies inside it.
    EXPECT_LE((const u8*)pts + 8, (const u8*)c.chunk + c.size);
}

// A generated chunk cooks to what its text says: every entity in some block, every value bit for
// bit, every reference to its entity's position (or to its external id), and every prefab
// instance's overrides, removals and removed components in text order.
TEST(EntityCookScene, generated_chunks_cook_to_what_their_text_says) {
    // What the generator wrote for one entity, kept so that the cooked blob can be compared with
    // it. The flags say which components were written; the fields of a component that was not
    // written have no meaning.
    struct Ent {
        u64 id;
        bool pos, words, parent, mesh, shape, prefab;
        SceneTestPos p;
        SceneTestWords w;
        u64 parent_id, shape_target;  // a target of 0: the radius alternative
        u32 mesh_index;
        std::vector<f32> weights;
        std::vector<u64> targets;
        u32 prefab_index;
        std::vector<std::pair<u64, SceneTestWords>> overrides;  // fields set: every one
        std::vector<u64> removed;
        std::vector<std::pair<u64, std::string>> removed_components;
    };
    // A fixed seed, so every run generates the same chunks and a failure can be repeated.
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](u32 bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the upper 31 bits of the state, because the low bits of such a generator repeat
        // with short periods. Results therefore stay below 2^31 even for a larger bound.
        return (u32)((state >> 33) % bound);
    };
    auto fbits = [&next]() {
        // The sum runs from 0x00800000, the smallest normal float, to 0x7F7FFFFF, the largest
        // finite one, and the second part sets the sign. Zero, denormals, infinities and NaN
        // cannot occur.
        u32 bits = (next(0x7F000000u) + 0x00800000u) | (next(2) << 31);  // finite, normal
        f32 v;
        memcpy(&v, &bits, 4);
        return v;
    };
    for (u32 round = 0; round < 8; round++) {
        // From 5 to 64 entities in a round.
        std::vector<Ent> ents(5 + next(60));
        // Each index owns a range of seven ids, 1000 to 1006 for the first and 1007 to 1013 for
        // the second, so ids are unique and ascending. The largest possible, 1447, stays well
        // below the external ids from 900000.
        for (u32 i = 0; i < ents.size(); i++) ents[i].id = 1000 + i * 7 + next(7);
        std::string text = "version 1\n---\n";
        char buf[128];
        for (Ent& e : ents) {
            e.pos = next(2), e.words = next(2), e.parent = next(2), e.mesh = next(3) == 0, e.shape = next(3) == 0;
            e.prefab = next(3) == 0;
            text += "entity " + std::to_string(e.id) + "\n";
            if (e.pos) {
                e.p = {fbits(), fbits(), fbits()};
                // Nine significant digits are enough to read a float back bit for bit, which the
                // memcmp below depends on. The longest output here is 91 characters, so it fits in
                // buf.
                snprintf(buf, sizeof buf, "  component SceneTestPos\n    x %.9g\n    y %.9g\n    z %.9g\n", e.p.x,
                         e.p.y, e.p.z);
                text += buf;
            }
            if (e.words) {
                // d always holds the largest u32, written out as 4294967295, because next cannot
                // produce it and the parser must still accept it.
                e.w = {next(0xFFFFFFFFu), next(10), next(0xFFFFFFFFu), 0xFFFFFFFFu};
                text += "  component SceneTestWords\n    a " + std::to_string(e.w.a) + "\n    b " +
                        std::to_string(e.w.b) + "\n    c " + std::to_string(e.w.c) + "\n    d 4294967295\n";
            }
            if (e.parent) {
                // One parent in four comes from the five ids 900000 to 900004, which are outside
                // the chunk and few enough to repeat. The others may name an earlier entity, a
                // later one or the entity itself.
                e.parent_id = next(4) == 0 ? 900000 + next(5) : ents[next((u32)ents.size())].id;
                text += "  component EcsParent\n    parent " + std::to_string(e.parent_id) + "\n";
            }
            if (e.mesh) {
                e.mesh_index = next(3);
                for (u32 k = next(4); k; k--) e.weights.push_back(fbits());
                // About a third of the targets are 0, to mix empty references into the arrays.
                for (u32 k = next(4); k; k--) e.targets.push_back(next(3) == 0 ? 0 : ents[next((u32)ents.size())].id);
                text += "  component SceneTestMesh\n    mesh /m/" + std::to_string(e.mesh_index) + " u8\n";
                // An empty array gets no line at all, so the cook has to supply the empty form
                // itself.
                if (!e.weights.empty()) {
                    text += "    weights " + std::to_string(e.weights.size());
                    for (f32 v : e.weights) {
                        snprintf(buf, sizeof buf, " %.9g", v);
                        text += buf;
                    }
                    text += "\n";
                }
                if (!e.targets.empty()) {
                    text += "    targets " + std::to_string(e.targets.size());
                    for (u64 t : e.targets) text += " " + std::to_string(t);
                    text += "\n";
                }
            }
            if (e.shape) {
                e.shape_target = next(2) ? ents[next((u32)ents.size())].id : 0;
                text += e.shape_target ? "  component SceneTestShape\n    kind SHAPE_TARGET\n    target " +
                                             std::to_string(e.shape_target) + "\n"
                                       : "  component SceneTestShape\n    kind SHAPE_RADIUS\n    radius 2.5\n";
            }
            if (e.prefab) {
                e.prefab_index = next(3);
                text += "  component EcsPrefabInstance\n    prefab /p/" + std::to_string(e.prefab_index) + " u8\n";
                // Override and remove lines belong to the entity written before them, so they
                // follow its last component.
                for (u32 k = next(3); k; k--) {
                    // Targets come from 1 to 5 and may repeat, so two overrides of one target must
                    // both survive in text order. All four fields are set, which is what makes a
                    // single span the right answer later.
                    e.overrides.push_back({1 + next(5), SceneTestWords{next(100), next(100), next(100), next(100)}});
                    const SceneTestWords& w = e.overrides.back().second;
                    text += "override " + std::to_string(e.overrides.back().first) + " SceneTestWords\n  a " +
                            std::to_string(w.a) + "\n  b " + std::to_string(w.b) + "\n  c " + std::to_string(w.c) +
                            "\n  d " + std::to_string(w.d) + "\n";
                }
                for (u32 k = next(3); k; k--) {
                    e.removed.push_back(1 + next(9));
                    text += "remove " + std::to_string(e.removed.back()) + "\n";
                }
                for (u32 k = next(2); k; k--) {
                    // "Gone" is not one of the component names used elsewhere in this text; a
                    // removal stores just the hash of the name it was given.
                    e.removed_components.push_back({1 + next(9), next(2) ? "SceneTestPos" : "Gone"});
                    text += "remove_component " + std::to_string(e.removed_components.back().first) + " " +
                            e.removed_components.back().second + "\n";
                }
            }
        }
        CookedChunk c(text);
        ASSERT_NE(c.chunk, nullptr) << text;
        ASSERT_EQ(c.chunk->entity_count, ents.size());
        // Where each stable id landed.
        std::map<u64, std::pair<u32, u32>> at;
        for (u32 b = 0; b < c.block_count(); b++) {
            u32 n = 0;
            const u64* ids = scene_test_items<u64>(c.block(b)->stable_ids, "u64", &n);
            ASSERT_EQ(n, c.block(b)->entity_count);
            for (u32 r = 0; r < n; r++) at[ids[r]] = {b, r};
        }
        // Together with the entity count above, this shows that no entity was lost and that no id
        // landed twice.
        ASSERT_EQ(at.size(), ents.size());
        std::map<u64, u64> externals;
        u32 ne = 0;
        const u64* ext = scene_test_items<u64>(c.chunk->external_stable_ids, "u64", &ne);
        for (u32 i = 0; i < ne; i++) externals[ext[i]] = SCENE_EXTERNAL_ENTITY_BIT + i;
        // Predicts the cooked form of an id: 0 stays 0, an id of this chunk becomes its position,
        // and another id becomes its external value. An id found nowhere gives all ones, so the
        // comparison fails instead of passing by accident.
        auto cooked_ref = [&](u64 id) -> u64 {
            if (id == 0) return 0;
            auto p = at.find(id);
            if (p != at.end()) return cook_position_value(p->second.first, p->second.second);
            auto x = externals.find(id);
            return x == externals.end() ? ~0ull : x->second;
        };
        // Only entities with overrides or removals get an instance record, in text order, so this
        // index moves on only when such an entity is met.
        u32 instance = 0, ni = 0;
        const PrefabInstanceBlob* inst =
            scene_test_items<PrefabInstanceBlob>(c.chunk->instances, "PrefabInstanceBlob", &ni);
        for (const Ent& e : ents) {
            auto [b, r] = at[e.id];
            const SceneTestPos* p = c.row<SceneTestPos>(b, "SceneTestPos", r);
            // Checks both directions: a written component must have a column, and one that was not
            // written must have none, since a block holds entities of exactly the same types.
            ASSERT_EQ(p != nullptr, e.pos) << e.id;
            if (p) {
                // Compared as bytes, so a value that changed only in its last bit is still caught.
                EXPECT_EQ(memcmp(p, &e.p, sizeof e.p), 0) << e.id;
            }
            const SceneTestWords* w = c.row<SceneTestWords>(b, "SceneTestWords", r);
            ASSERT_EQ(w != nullptr, e.words);
            if (w) {
                EXPECT_EQ(memcmp(w, &e.w, sizeof e.w), 0) << e.id;
            }
            const SceneTestParent* par = c.row<SceneTestParent>(b, "EcsParent", r);
            ASSERT_EQ(par != nullptr, e.parent);
            if (par) {
                EXPECT_EQ(par->parent, cooked_ref(e.parent_id)) << e.id << " -> " << e.parent_id;
            }
            const SceneTestMesh* m = c.row<SceneTestMesh>(b, "SceneTestMesh", r);
            ASSERT_EQ(m != nullptr, e.mesh);
            if (m) {
                EXPECT_EQ(scene_test_dep(c.chunk->header, (u32)m->mesh.handle), "/m/" + std::to_string(e.mesh_index));
                u32 n = 0;
                const f32* wv = scene_test_items<f32>(m->weights, "f32", &n);
                ASSERT_EQ(n, e.weights.size());
                // An empty array may have no data pointer to compare, so memcmp is left out for
                // it.
                if (n) {
                    EXPECT_EQ(memcmp(wv, e.weights.data(), n * 4), 0);
                }
                const u64* tv = scene_test_items<u64>(m->targets, "u64", &n);
                ASSERT_EQ(n, e.targets.size());
                for (u32 k = 0; k < n; k++) EXPECT_EQ(tv[k], cooked_ref(e.targets[k])) << e.id;
            }
            const SceneTestShape* sh = c.row<SceneTestShape>(b, "SceneTestShape", r);
            ASSERT_EQ(sh != nullptr, e.shape);
            if (sh && e.shape_target) {
                u64 target = 0;
                memcpy(&target, sh->target, 8);
                EXPECT_EQ(target, cooked_ref(e.shape_target)) << e.id;
            } else if (sh) {
                EXPECT_EQ(sh->radius, 2.5f);
            }
            const SceneTestPrefabInstance* pi = c.row<SceneTestPrefabInstance>(b, "EcsPrefabInstance", r);
            ASSERT_EQ(pi != nullptr, e.prefab);
            if (!pi) continue;
            std::string dep = "/p/" + std::to_string(e.prefab_index);
            // The prefab is recorded on the block and again on the instance record; both must lead
            // to the same path.
            EXPECT_EQ(scene_test_dep(c.chunk->header, c.block(b)->prefab_dep), dep);
            // An instance without edits is complete with its component row, so the cook writes no
            // record for it and the index must not advance.
            if (e.overrides.empty() && e.removed.empty() && e.removed_components.empty()) continue;
            ASSERT_LT(instance, ni);
            const PrefabInstanceBlob& in = inst[instance++];
            EXPECT_EQ(in.instance_sid, e.id);
            EXPECT_EQ(scene_test_dep(c.chunk->header, in.prefab_dep), dep);
            u32 n = 0;
            const PrefabOverrideBlob* o = scene_test_items<PrefabOverrideBlob>(in.overrides, "PrefabOverrideBlob", &n);
            ASSERT_EQ(n, e.overrides.size());
            for (u32 k = 0; k < n; k++) {
                EXPECT_EQ(o[k].target_sid, e.overrides[k].first);
                EXPECT_EQ(memcmp(blob_rel_resolve(&o[k].row), &e.overrides[k].second, 16), 0);
                u32 ns = 0;
                const PrefabFieldSpan* s = scene_test_items<PrefabFieldSpan>(o[k].spans, "PrefabFieldSpan", &ns);
                // a to d are four adjacent u32 fields, so their spans merge into one of 16 bytes
                // starting at 0.
                ASSERT_EQ(ns, 1u);
                EXPECT_EQ(s->offset, 0u);
                EXPECT_EQ(s->size, 16u);
            }
            const u64* rm = scene_test_items<u64>(in.removed, "u64", &n);
            ASSERT_EQ(n, e.removed.size());
            for (u32 k = 0; k < n; k++) EXPECT_EQ(rm[k], e.removed[k]);
            const PrefabRemovedComponent* rc =
                scene_test_items<PrefabRemovedComponent>(in.removed_components, "PrefabRemovedComponent", &n);
            ASSERT_EQ(n, e.removed_components.size());
            for (u32 k = 0; k < n; k++) {
                EXPECT_EQ(rc[k].target_sid, e.removed_components[k].first);
                EXPECT_EQ(rc[k].component_hash, blob_type_hash(e.removed_components[k].second.c_str()));
            }
        }
        // All records were consumed, so the cook wrote none beyond those the text asks for.
        EXPECT_EQ(instance, ni);
    }
}

// Both entities with id 5 are kept, as rows 0 and 1 of block 0; only the reference from entity 6
// has to choose, and it takes row 0.
TEST(EntityCookScene, duplicate_stable_ids_resolve_to_the_first) {
    TestLogCapture log;
    CookedChunk c(
        "---\nentity 5\n  component SceneTestPos\nentity 5\n  component SceneTestPos\n"
        "entity 6\n  component EcsParent\n    parent 5\n");
    ASSERT_NE(c.chunk, nullptr);
    EXPECT_EQ(c.block(0)->entity_count, 2u);
    EXPECT_EQ(c.row<SceneTestParent>(1, "EcsParent", 0)->parent, cook_position_value(0, 0));
    // The whole log is searched, so the warning may stand among other lines.
    bool warned = false;
    for (auto& l : log.lines)
        warned |=
            l.message ==
            "scene cook: 1 entities in test.chunk reuse an earlier entity's stable id; refs to it resolve to the first";
    EXPECT_TRUE(warned);
}

TEST(EntityCookScene, prefab_instances_keep_overrides_and_removals) {
    TestLogCapture log;
    // Entity 1 is an instance with one edit of each kind. Entity 2 has a removal but no prefab, to
    // provoke the warning checked at the end.
    CookedChunk c(
        "---\n"
        "entity 1\n  component EcsPrefabInstance\n    prefab /p/door u8\n"
        "override 7 SceneTestMesh\n  mesh /m/knob u8\n  targets 1 1\n"
        "remove 9\nremove_component 10 SceneTestPos\n"
        "entity 2\nremove 3\n");
    ASSERT_NE(c.chunk, nullptr);
    u32 n = 0;
    const PrefabInstanceBlob* inst = scene_test_items<PrefabInstanceBlob>(c.chunk->instances, "PrefabInstanceBlob", &n);
    ASSERT_EQ(n, 1u);  // entity 2 has no prefab: its removal is dropped with a warning
    EXPECT_EQ(inst->instance_sid, 1u);
    EXPECT_EQ(inst->prefab_dep, 0u);
    const PrefabOverrideBlob* o = scene_test_items<PrefabOverrideBlob>(inst->overrides, "PrefabOverrideBlob", &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(o->target_sid, 7u);  // ids inside the prefab stay as written
    EXPECT_EQ(o->flags, SCENE_COLUMN_ASSET_REFS | SCENE_COLUMN_ENTITY_REFS);
    const SceneTestMesh* row = (const SceneTestMesh*)blob_rel_resolve(&o->row);
    // Index 0 went to /p/door, so the mesh named in the override adds the second dependency:
    // override rows share the chunk's list.
    EXPECT_EQ(handle_low(row->mesh), 1u);
    EXPECT_EQ(scene_test_dep(c.chunk->header, 1), "/m/knob");
    // "targets 1 1" is a count of 1 followed by the id 1. Unlike the override's own target, ids
    // inside its values are resolved in this chunk, so the entry becomes the position of entity 1.
    EXPECT_EQ(*scene_test_items<u64>(row->targets, "u64", &n), cook_position_value(0, 0));
    EXPECT_EQ(o->spans.size, 16u);
    EXPECT_EQ(*scene_test_items<u64>(inst->removed, "u64", &n), 9u);
    EXPECT_EQ(scene_test_items<PrefabRemovedComponent>(inst->removed_components, "PrefabRemovedComponent", &n)
                  ->component_hash,
              blob_type_hash("SceneTestPos"));
    EXPECT_EQ(log.last(),
              "scene cook: entity 2 in test.chunk has overrides but no EcsPrefabInstance; they are dropped");
}

TEST(EntityCookScene, prefab_needs_exactly_one_root) {
    // Entity 40 has no EcsParent and is the root; 41 hangs below it.
    CookedChunk one("---\nentity 40\n  component SceneTestPos\nentity 41\n  component EcsParent\n    parent 40\n",
                    true);
    ASSERT_NE(one.chunk, nullptr);
    const PrefabBlobAsset* p = (const PrefabBlobAsset*)one.chunk;
    EXPECT_EQ(p->root_sid, 40u);
    EXPECT_EQ(p->chunk.header.asset_type_hash, blob_type_hash("PrefabBlobAsset"));
    // The returned size is that of the whole prefab asset, as its header states it.
    EXPECT_EQ(one.size, p->chunk.header.asset_size);
    // The second text has no root because its one entity names a parent, even though that parent
    // is not in the chunk. In the third, entity 1 counts as a root without having any component.
    struct Case {
        const char* text;
        u32 roots;
    } cases[] = {{"---\n", 0},
                 {"---\nentity 1\n  component EcsParent\n    parent 2\n", 0},
                 {"---\nentity 1\nentity 2\n  component SceneTestPos\n", 2}};
    for (const Case& k : cases) {
        TestLogCapture log;
        CookedChunk c(k.text, true);
        EXPECT_EQ(c.chunk, nullptr);
        EXPECT_EQ(log.last(), "prefab cook: test.chunk has " + std::to_string(k.roots) +
                                  " root entities (no EcsParent); a prefab has exactly one");
    }
}

TEST(EntityCookScene, refused_text_names_the_chunk_and_line) {
    TestLogCapture log;
    CookedChunk c("---\nentity 1\n  component Nope\n");
    EXPECT_EQ(c.chunk, nullptr);
    EXPECT_EQ(log.last(), "scene cook: test.chunk:3: unknown component type 'Nope'");
}

// ---- Hostile data ----

TEST(EntityCookScene, self_containing_type_queries_end) {
    // The node type contains an array of its own type, so a query that simply descended into
    // element types would never return.
    SceneTestTypes* t = scene_test_types();
    EXPECT_FALSE(type_has_asset_refs(&t->node));
    EXPECT_TRUE(type_has_entity_refs(&t->node));  // its array must be re-pointed
    // Plain numbers give no flags, while a union counts as having references if one of its
    // alternatives does, whichever an entity selects.
    EXPECT_EQ(cook_type_flags(&t->pos), 0u);
    EXPECT_EQ(cook_type_flags(&t->shape), SCENE_COLUMN_ENTITY_REFS);
}

// Cooks a parsed text after `damage` changed it; the ERROR line it gives (empty when it cooked).
template <class Damage>
std::string cook_damaged(const std::string& text, Damage damage) {
    // Parses an intact text, lets damage alter the parsed blob in place, and cooks that. This
    // reaches checks that text alone cannot trigger, since the parser would not produce such a
    // blob. damage gets the blob, its size and its first entity.
    TestArena a;
    u32 size = 0;
    EntityTextError error;
    EntityChunkText* parsed = scene_test_parse(text, a.get(), &size, &error);
    EXPECT_NE(parsed, nullptr) << error.message;
    if (!parsed) return "";
    u32 n = 0;
    EntityBlobAsset* e = (EntityBlobAsset*)scene_test_items<EntityBlobAsset>(parsed->entities, "EntityBlobAsset", &n);
    damage(parsed, size, e);
    // Starts capturing only after the damage is done, so the line returned comes from the cook.
    TestLogCapture log;
    u32 out = 0;
    void* blob = scene_cook_chunk(parsed, size, "bad.chunk", nullptr, a.get(), &out);
    EXPECT_EQ(blob, nullptr);
    return log.last();
}

TEST(EntityCookScene, override_row_shorter_than_its_component_is_refused) {
    // Cuts the recorded row size from 16 bytes to 1. Without the refusal the cook would read the
    // remaining 15 bytes from whatever follows the row.
    std::string line = cook_damaged(
        "---\nentity 1\n  component EcsPrefabInstance\n    prefab /p/x u8\n"
        "override 2 SceneTestWords\n  a 1\n",
        [](EntityChunkText*, u32, EntityBlobAsset* e) {
            ((PrefabOverrideBlob*)blob_rel_resolve(&e[0].overrides))->row.size = 1;
        });
    EXPECT_EQ(line,
              "scene cook: bad.chunk: instance 1 of prefab '/p/x', override of entity 2: override row of 1 bytes is "
              "shorter than component 'SceneTestWords' (16 bytes)");
}

TEST(EntityCookScene, array_offset_outside_the_text_is_refused) {
    // "weights 2 1 2" is a count of 2 and the values 1 and 2, which makes the 8 bytes named in the
    // message.
    std::string line = cook_damaged("---\nentity 3\n  component SceneTestMesh\n    weights 2 1 2\n",
                                    [](EntityChunkText*, u32 size, EntityBlobAsset* e) {
                                        // Follows the parsed blob from the entity to its first
                                        // component record, and from there to the component's own
                                        // bytes.
                                        SceneComponentBlob* row =
                                            (SceneComponentBlob*)blob_rel_resolve(&e[0].components);
                                        SceneTestMesh* m = (SceneTestMesh*)blob_rel_resolve(&row->data);
                                        // Offsets count from the field that holds them, so an
                                        // offset equal to the size of the whole blob ends up past
                                        // its end wherever the field lies.
                                        m->weights.offset = (i32)size;
                                    });
    EXPECT_EQ(line,
              "scene cook: bad.chunk: entity 3 component 'SceneTestMesh': array 'weights' of 8 bytes lies "
              "outside the text");
    // Now the component's data pointer itself is bad and leads to before the blob. That is caught
    // before the component is interpreted, so the message names only a byte array.
    line = cook_damaged("---\nentity 3\n  component SceneTestPos\n", [](EntityChunkText*, u32, EntityBlobAsset* e) {
        ((SceneComponentBlob*)blob_rel_resolve(&e[0].components))->data.offset = -100000;
    });
    EXPECT_EQ(line, "scene cook: bad.chunk: u8 array of the parsed text: array outside the blob");
}

TEST(EntityCookScene, asset_visitor_refuses_offsets_outside_the_blob) {
    SceneTestTypes* t = scene_test_types();
    struct Blob {
        SceneTestMesh mesh;
        f32 weights[2];
    } blob = {};
    // Builds a valid blob by hand. The offset is relative to the weights field of the mesh, hence
    // the difference of the two positions; the rest says 8 bytes in elements of 4.
    blob.mesh.weights =
        BlobPtr{(i32)(offsetof(Blob, weights) - offsetof(SceneTestMesh, weights)), 8, 4, blob_type_hash("f32")};
    u32 seen = 0;
    // Counts visits through the user pointer. The mesh path is the one asset reference here, so an
    // accepted blob adds 1.
    auto count = [](const void*, void* user) { ++*(u32*)user; };
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 1);
    EXPECT_EQ(seen, 1u);
    // Far beyond the blob, which is much smaller than 4096 bytes. Each of the following steps
    // damages one thing and must be refused with 0.
    blob.mesh.weights.offset = 4096;
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 0);
    // Brings the array back inside the blob, so that the size, 7 bytes for 4-byte elements, is the
    // only thing wrong.
    blob.mesh.weights.offset = 0;
    blob.mesh.weights.size = 7;  // not whole elements
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 0);
    // Empties the array, which makes it harmless again and leaves the path as the only cause of
    // the next refusal.
    blob.mesh.weights.size = 0;
    blob.mesh.mesh.path = StringBlob{-64, 3};  // a path text before the blob
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 0);
}

TEST(EntityCookScene, cook_file_writes_through_the_cook_write) {
    CookTempProject project;
    scene_test_types();
    cook_test_write("assets/a.chunk", "---\nentity 1\n  component SceneTestPos\n    x 3\n");
    TestArena a;
    CookPathList ins = {}, outs = {};
    ins.allocator = outs.allocator = a.get();
    ASSERT_EQ(scene_cook_file("assets/a.chunk", "cooked/a.qva", 0, &ins, &outs), 1u);
    EXPECT_EQ(outs.count, 1u);
    std::string bytes = cook_test_read("cooked/a.qva");
    ASSERT_GE(bytes.size(), sizeof(EntityChunkBlobAsset));
    EXPECT_EQ(((const EntityChunkBlobAsset*)bytes.data())->entity_count, 1u);
    // Sets the file one second after the epoch. A rewrite would move it to the present, so the
    // check after the second cook cannot be fooled by two cooks within one clock step.
    ASSERT_EQ(os_set_file_time("cooked/a.qva", 1000000), 1u);
    ASSERT_EQ(scene_cook_file("assets/a.chunk", "cooked/a.qva", 0, &ins, &outs), 1u);
    EXPECT_EQ(cook_test_mtime("cooked/a.qva"), 1000000u);  // unchanged bytes: left alone
    // A missing source gives 0, the same result as a failed write.
    EXPECT_EQ(scene_cook_file("assets/missing.chunk", "cooked/b.qva", 0, &ins, &outs), 0u);
    // An output that cannot be put in place fails with its own line; nothing is listed.
    cook_test_write("cooked/dir.qva/keeps_it_a_folder", "x");
    TestLogCapture log;
    // Remembers the count instead of assuming a number, because earlier successful cooks have
    // added to the same list.
    u32 listed = outs.count;
    // The target is a folder with a file in it, so the finished output cannot replace it.
    EXPECT_EQ(scene_cook_file("assets/a.chunk", "cooked/dir.qva", 0, &ins, &outs), 0u);
    EXPECT_EQ(log.last(), "scene cook: failed to write cooked/dir.qva");
    EXPECT_EQ(outs.count, listed);
}

}  // namespace
