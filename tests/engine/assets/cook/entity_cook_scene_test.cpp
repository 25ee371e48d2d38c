// The scene and prefab cook, with the reference walkers it drives: blocks and columns, positions
// and external ids, dependencies, prefab instances, and the refusals of bad data.
#include "engine/assets/cook/entity_cook_scene.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/assets/cook/entity_cook_refs.h"
#include "scene_test_support.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

struct CookedChunk {
    TestArena arena;
    const EntityChunkBlobAsset* chunk = nullptr;
    u32 size = 0;
    explicit CookedChunk(const std::string& text, bool prefab = false) {
        scene_test_types();
        void* blob = prefab ? prefab_cook_text("test.chunk", text.data(), (u32)text.size(), arena.get(), &size)
                            : scene_cook_chunk_text("test.chunk", text.data(), (u32)text.size(), arena.get(), &size);
        chunk = (const EntityChunkBlobAsset*)blob;
    }
    const SceneChunkBlock* block(u32 i) const {
        u32 n = 0;
        const SceneChunkBlock* b = scene_test_items<SceneChunkBlock>(chunk->blocks, "SceneChunkBlock", &n);
        return i < n ? &b[i] : nullptr;
    }
    u32 block_count() const { return chunk->blocks.size / sizeof(SceneChunkBlock); }
    // Row r of the column of that type in block i.
    template <class T>
    const T* row(u32 i, const char* type, u32 r) const {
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
        return ~0u;
    }
};

u32 handle_low(const BlobAssetRef& r) {
    return (u32)r.handle;
}

TEST(EntityCookScene, empty_chunk_still_names_its_dependency_type) {
    CookedChunk c("version 1\n---\n");
    ASSERT_NE(c.chunk, nullptr);
    EXPECT_EQ(c.chunk->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(c.chunk->header.version, 23u);
    EXPECT_EQ(c.chunk->header.asset_size, c.size);
    EXPECT_EQ(c.chunk->header.asset_type_hash, blob_type_hash("EntityChunkBlobAsset"));
    EXPECT_EQ(c.chunk->entity_count, 0u);
    EXPECT_EQ(c.chunk->blocks.size + c.chunk->instances.size + c.chunk->header.dependencies.size, 0u);
    EXPECT_EQ(c.chunk->header.dependencies.typehash, blob_type_hash("StringBlob"));
    EXPECT_EQ(c.chunk->header.dependencies.type_size, 8u);
}

TEST(EntityCookScene, entities_group_into_blocks_by_types_and_prefab) {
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
    EXPECT_LT(cols[0].stable_type_hash, cols[1].stable_type_hash);
    EXPECT_EQ(c.row<SceneTestPos>(0, "SceneTestPos", 0)->x, 1.0f);
    EXPECT_EQ(c.row<SceneTestPos>(0, "SceneTestPos", 1)->x, 2.0f);  // the first row of a type wins
    EXPECT_EQ(c.row<SceneTestWords>(0, "SceneTestWords", 1)->a, 20u);
    EXPECT_EQ(c.flags(0, "SceneTestPos"), 0u);  // plain bytes, copied as they are
    EXPECT_EQ(c.block(1)->entity_count, 1u);
    // Two instances of one prefab share a block and one dependency; an empty path is no prefab.
    EXPECT_EQ(c.block(2)->entity_count, 2u);
    EXPECT_EQ(c.block(2)->prefab_dep, 0u);
    EXPECT_EQ(scene_test_dep(c.chunk->header, 0), "/p/tree");
    EXPECT_EQ(c.chunk->header.dependencies.size, 8u);
    EXPECT_EQ(c.block(3)->prefab_dep, SCENE_NO_DEPENDENCY);
    // The cooked reference of the prefab: no path, the dependency index in the handle.
    const SceneTestPrefabInstance* inst = c.row<SceneTestPrefabInstance>(2, "EcsPrefabInstance", 1);
    EXPECT_EQ(inst->prefab.path.offset, 0);
    EXPECT_EQ(inst->prefab.path.len, 0u);
    EXPECT_EQ(inst->prefab.handle, 0u);
    EXPECT_EQ(handle_low(c.row<SceneTestPrefabInstance>(3, "EcsPrefabInstance", 0)->prefab), 0xFFFFFFFFu);
    // An entity without components: stable ids and no columns.
    EXPECT_EQ(c.block(4)->columns.size, 0u);
    EXPECT_EQ(*scene_test_items<u64>(c.block(4)->stable_ids, "u64", &n), 7u);
}

// The walker's cases over one chunk: each row of the table names an entity and what its cooked
// component must hold.
TEST(EntityCookScene, references_arrays_and_unions_cook_to_their_cooked_forms) {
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
        "entity 31\n  component SceneTestShape\n    kind SHAPE_RADIUS\n    radius 4.5\n");
    ASSERT_NE(c.chunk, nullptr);
    const u64 pos_of_12 = cook_position_value(0, 2);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 0)->parent, 0u);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 1)->parent, pos_of_12);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 2)->parent, SCENE_EXTERNAL_ENTITY_BIT + 0);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 3)->parent, SCENE_EXTERNAL_ENTITY_BIT + 0);
    EXPECT_EQ(c.row<SceneTestParent>(0, "EcsParent", 4)->parent, SCENE_EXTERNAL_ENTITY_BIT + 1);
    EXPECT_EQ(c.flags(0, "EcsParent"), SCENE_COLUMN_ENTITY_REFS);
    u32 n = 0;
    const u64* ext = scene_test_items<u64>(c.chunk->external_stable_ids, "u64", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(ext[0], 500u);
    EXPECT_EQ(ext[1], 600u);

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
    EXPECT_EQ(t[0], cook_position_value(0, 1));
    EXPECT_EQ(t[1], 0u);
    EXPECT_EQ(t[2], SCENE_EXTERNAL_ENTITY_BIT + 0);
    BlobPtr zero = {};
    EXPECT_EQ(memcmp(&m1->weights, &zero, 16), 0);  // an empty array: 16 zero bytes

    const SceneTestShape* box = c.row<SceneTestShape>(2, "SceneTestShape", 0);
    const f32* pts = scene_test_items<f32>(box->box.points, "f32", &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(pts[1], 8.0f);
    EXPECT_EQ(c.row<SceneTestShape>(2, "SceneTestShape", 1)->radius, 4.5f);
    // Every array of the cooked blob lies inside it.
    EXPECT_LE((const u8*)pts + 8, (const u8*)c.chunk + c.size);
}

TEST(EntityCookScene, duplicate_stable_ids_resolve_to_the_first) {
    TestLogCapture log;
    CookedChunk c(
        "---\nentity 5\n  component SceneTestPos\nentity 5\n  component SceneTestPos\n"
        "entity 6\n  component EcsParent\n    parent 5\n");
    ASSERT_NE(c.chunk, nullptr);
    EXPECT_EQ(c.block(0)->entity_count, 2u);
    EXPECT_EQ(c.row<SceneTestParent>(1, "EcsParent", 0)->parent, cook_position_value(0, 0));
    bool warned = false;
    for (auto& l : log.lines)
        warned |=
            l.message ==
            "scene cook: 1 entities in test.chunk reuse an earlier entity's stable id; refs to it resolve to the first";
    EXPECT_TRUE(warned);
}

TEST(EntityCookScene, prefab_instances_keep_overrides_and_removals) {
    TestLogCapture log;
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
    EXPECT_EQ(handle_low(row->mesh), 1u);
    EXPECT_EQ(scene_test_dep(c.chunk->header, 1), "/m/knob");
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
    CookedChunk one("---\nentity 40\n  component SceneTestPos\nentity 41\n  component EcsParent\n    parent 40\n",
                    true);
    ASSERT_NE(one.chunk, nullptr);
    const PrefabBlobAsset* p = (const PrefabBlobAsset*)one.chunk;
    EXPECT_EQ(p->root_sid, 40u);
    EXPECT_EQ(p->chunk.header.asset_type_hash, blob_type_hash("PrefabBlobAsset"));
    EXPECT_EQ(one.size, p->chunk.header.asset_size);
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
    SceneTestTypes* t = scene_test_types();
    EXPECT_FALSE(type_has_asset_refs(&t->node));
    EXPECT_TRUE(type_has_entity_refs(&t->node));  // its array must be re-pointed
    EXPECT_EQ(cook_type_flags(&t->pos), 0u);
    EXPECT_EQ(cook_type_flags(&t->shape), SCENE_COLUMN_ENTITY_REFS);
}

// Cooks a parsed text after `damage` changed it; the ERROR line it gives (empty when it cooked).
template <class Damage>
std::string cook_damaged(const std::string& text, Damage damage) {
    TestArena a;
    u32 size = 0;
    EntityTextError error;
    EntityChunkText* parsed = scene_test_parse(text, a.get(), &size, &error);
    EXPECT_NE(parsed, nullptr) << error.message;
    if (!parsed) return "";
    u32 n = 0;
    EntityBlobAsset* e = (EntityBlobAsset*)scene_test_items<EntityBlobAsset>(parsed->entities, "EntityBlobAsset", &n);
    damage(parsed, size, e);
    TestLogCapture log;
    u32 out = 0;
    void* blob = scene_cook_chunk(parsed, size, "bad.chunk", nullptr, a.get(), &out);
    EXPECT_EQ(blob, nullptr);
    return log.last();
}

TEST(EntityCookScene, override_row_shorter_than_its_component_is_refused) {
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
    std::string line = cook_damaged("---\nentity 3\n  component SceneTestMesh\n    weights 2 1 2\n",
                                    [](EntityChunkText*, u32 size, EntityBlobAsset* e) {
                                        SceneComponentBlob* row =
                                            (SceneComponentBlob*)blob_rel_resolve(&e[0].components);
                                        SceneTestMesh* m = (SceneTestMesh*)blob_rel_resolve(&row->data);
                                        m->weights.offset = (i32)size;
                                    });
    EXPECT_EQ(line,
              "scene cook: bad.chunk: entity 3 component 'SceneTestMesh': array 'weights' of 8 bytes lies "
              "outside the text");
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
    blob.mesh.weights =
        BlobPtr{(i32)(offsetof(Blob, weights) - offsetof(SceneTestMesh, weights)), 8, 4, blob_type_hash("f32")};
    u32 seen = 0;
    auto count = [](const void*, void* user) { ++*(u32*)user; };
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 1);
    EXPECT_EQ(seen, 1u);
    blob.mesh.weights.offset = 4096;
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 0);
    blob.mesh.weights.offset = 0;
    blob.mesh.weights.size = 7;  // not whole elements
    EXPECT_EQ(blob_visit_asset_refs(&t->mesh, &blob, &blob, sizeof blob, count, &seen), 0);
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
    ASSERT_EQ(os_set_file_time("cooked/a.qva", 1000000), 1u);
    ASSERT_EQ(scene_cook_file("assets/a.chunk", "cooked/a.qva", 0, &ins, &outs), 1u);
    EXPECT_EQ(cook_test_mtime("cooked/a.qva"), 1000000u);  // unchanged bytes: left alone
    EXPECT_EQ(scene_cook_file("assets/missing.chunk", "cooked/b.qva", 0, &ins, &outs), 0u);
}

}  // namespace
