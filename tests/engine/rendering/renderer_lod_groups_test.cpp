// LOD group sets on a whole renderer (lavapipe, validation on), chosen by frame preparation at
// the lane count the CTest entry sets: levels by the coverage rule and cull coverage over chunks
// of 128 objects, a still camera that looks at nothing, fade bands drawing two levels with
// complementary dither bytes, the creation refusals, and chunk-list compaction on destroy.
#include "engine/rendering/renderer_lod_groups.h"

#include <float.h>
#include <math.h>
#include <stdio.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_lod.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_model_lod.h"
#include "engine/rendering/renderer_models.h"
#include "instances_test_util.h"
#include "support/test_log_capture.h"

namespace {

struct RendererLodGroupsTest : InstancesFixture {
    MaterialHandle plain = 0, fading = 0;
    u64 levels[3] = {};   // one box each, over the plain material
    u64 faded[3] = {};    // the same over a material with a LOD-fade pipeline
    void SetUp() override {
        InstancesFixture::SetUp();
        plain = material("lodg_plain", 0);
        MaterialDesc d = test_lit_material_desc("lodg_fading");
        ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
        ASSERT_TRUE(shader_variant_to_pipeline_desc(lit, "lodg_fading", &state, &d.pipeline));
        d.lod_fade_variant = lit;
        fading = renderer_create_material(r, &d);
        for (u32 i = 0; i < 3; i++) {
            const RendererModelEntry e = {box(-1, 1), plain}, f = {box(-1, 1), fading};
            levels[i] = create_model(r, &e, 1, 1);
            faded[i] = create_model(r, &f, 1, 1);
        }
    }
    // Objects on the view axis at distances 2 + 1.5 i. The boxes' radius is sqrt(3) and the half
    // tangent tan(30 degrees): coverage is 3 / distance.
    std::vector<RendererTransform> row_of(u32 n, f32 start = 2.0f) {
        std::vector<RendererTransform> out(n);
        for (u32 i = 0; i < n; i++) out[i] = {{0, 0, -(start + 1.5f * (f32)i)}, {0, 0, 0, 1}, {1, 1, 1}};
        return out;
    }
    u64 make(const u64* models, std::vector<f32> switches, const std::vector<RendererTransform>& objects,
             f32 cull = 0.0f, f32 fade = 0.0f) {
        RendererLodGroupLod lods[8] = {};
        for (size_t i = 0; i < switches.size(); i++) lods[i] = {models[i % 3], switches[i], 0, 0};
        RendererLodGroupsDesc d = {};
        d.lods = lods;
        d.lod_count = (u32)switches.size();
        d.cull_coverage = cull;
        d.fade_band = fade;
        d.objects = objects.data();
        d.object_count = (u32)objects.size();
        return renderer_lod_groups_create(r, &d);
    }
    // Whether the children of level `lod` of caller object `o` draw, and their fade byte.
    bool drawn(u64 set, u32 o, u32 lod, u8* fade = nullptr) {
        const RendererLodGroupSet* s = renderer_lod_group_set(r, set);
        u64 child = s->children[(u64)s->order_of[o] * s->child_offsets[s->lod_count] + s->child_offsets[lod]];
        const RendererSubmeshInstance* si = renderer_get_submesh_instance(r, child);
        if (fade) *fade = si->lod_fade;
        return (si->flags & INSTANCE_FLAG_VISIBLE) != 0;
    }
};

TEST_F(RendererLodGroupsTest, objects_draw_the_level_their_coverage_picks_and_a_still_camera_looks_at_nothing) {
    const u32 lanes = instances_test_lanes();
    const std::vector<RendererTransform> objects = row_of(300);
    u64 sharp = make(levels, {FLT_MAX, 0.5f, 0.1f}, objects);
    u64 culled = make(levels, {FLT_MAX, 0.5f, 0.1f}, objects, 0.058f);  // culls from distance 51.7
    u64 single = make(levels, {FLT_MAX}, row_of(129));
    ASSERT_TRUE(sharp && culled && single);
    EXPECT_EQ(renderer_lod_group_chunk_count(r), 3u + 3u + 2u);  // 300 = 128 + 128 + 44; 129 = 128 + 1
    prepare(lanes);
    for (u32 i = 0; i < 300; i++) {
        f32 d = 2.0f + 1.5f * (f32)i;
        u32 want = d > 30.0f ? 2u : d > 6.0f ? 1u : 0u, want_culled = d > 3.0f / 0.058f ? 3u : want;
        ASSERT_EQ(renderer_lod_group_object_lod(r, sharp, i), want) << d;
        ASSERT_EQ(renderer_lod_group_object_lod(r, culled, i), want_culled) << d;
        for (u32 lod = 0; lod < 3; lod++) {
            ASSERT_EQ(drawn(sharp, i, lod), lod == want) << d << " level " << lod;
            ASSERT_EQ(drawn(culled, i, lod), lod == want_culled) << d << " level " << lod;
        }
    }
    RendererLodGroupSet* one = renderer_lod_group_set(r, single);
    for (u32 o = 0; o < one->object_count; o++) EXPECT_EQ(one->thresholds[o], RENDERER_LOD_SINGLE_MARK);
    // A still camera visits no chunk: marks it would rewrite stay as planted.
    RendererLodGroups* g = r->models->lod_groups;
    for (u32 k = 0; k < g->chunk_count; k++) g->chunks[k].threshold = 12345.0;
    prepare(lanes);
    for (u32 k = 0; k < g->chunk_count; k++) EXPECT_EQ(g->chunks[k].threshold, 12345.0) << k;
    // Forty units of travel bring the due objects back: object 0 (distance 2 -> 42) now draws LOD 2.
    for (u32 k = 0; k < g->chunk_count; k++) g->chunks[k].threshold = -1.0;
    cam.lod_origin[2] = 40.0f;
    r->camera = cam;
    prepare(lanes);
    EXPECT_EQ(renderer_lod_group_object_lod(r, sharp, 0), 2u);
    EXPECT_TRUE(drawn(sharp, 0, 2));
    EXPECT_FALSE(drawn(sharp, 0, 0));
    EXPECT_EQ(renderer_lod_group_object_lod(r, culled, 20), 3u);  // 72 away
}

// Coverage 1.125 x switch[1] with a band of 0.25 is step 8: LOD 0 draws cells 0-7, LOD 1 cells 8-15.
TEST_F(RendererLodGroupsTest, a_fade_band_draws_both_levels_in_complementary_cells) {
    // The second object's zero scale makes it the identity: at the origin whatever its position.
    const std::vector<RendererTransform> objects = {{{0, 0, -16.0f / 3.0f}, {0, 0, 0, 1}, {1, 1, 1}},
                                                    {{0, 0, -50.0f}, {0, 0, 0, 1}, {0, 0, 0}}};
    u64 set = make(faded, {FLT_MAX, 0.5f, 0.1f}, objects, 0.0f, 0.25f);
    ASSERT_NE(set, 0u);
    prepare(instances_test_lanes());
    RendererLodGroupObjectState st = renderer_lod_group_object_state(r, set, 0);
    EXPECT_EQ(st.lod, 0u);
    EXPECT_EQ(st.fade_lod, 1u);
    EXPECT_EQ(st.cells[0], 0u);
    EXPECT_EQ(st.cells[1], 8u);
    EXPECT_EQ(st.cells[2], 8u);
    EXPECT_EQ(st.cells[3], 16u);
    u8 f0 = 0, f1 = 0;
    EXPECT_TRUE(drawn(set, 0, 0, &f0));
    EXPECT_TRUE(drawn(set, 0, 1, &f1));
    EXPECT_FALSE(drawn(set, 0, 2));
    EXPECT_EQ(f0, 128u);
    EXPECT_EQ(f1, 8u);
    for (u32 y = 0; y < 4; y++)
        for (u32 x = 0; x < 4; x++)
            EXPECT_NE(renderer_lod_fade_covers(f0, x, y), renderer_lod_fade_covers(f1, x, y)) << x << "," << y;
    // The zero-scale object sits at the origin, closer than anything: LOD 0 alone, no fade.
    st = renderer_lod_group_object_state(r, set, 1);
    EXPECT_EQ(st.lod, 0u);
    EXPECT_EQ(st.fade_lod, 3u);
    EXPECT_TRUE(drawn(set, 1, 0, &f0));
    EXPECT_EQ(f0, 0u);
    // With the level's fade switched off the object settles on one level and its bytes clear.
    for (u32 q = 0; q < 4; q++) r->lod_fade[q] = 0;
    prepare(instances_test_lanes());
    st = renderer_lod_group_object_state(r, set, 0);
    EXPECT_EQ(st.fade_lod, 3u);
    EXPECT_TRUE(drawn(set, 0, st.lod, &f0));
    EXPECT_FALSE(drawn(set, 0, 1 - st.lod));
    EXPECT_EQ(f0, 0u);
}

TEST_F(RendererLodGroupsTest, refused_sets_log_one_error_and_make_nothing) {
    const u64 sub = renderer_get_model(r, levels[0])->meshes[0].submeshes[0];
    std::vector<RendererModelEntry> many(33, RendererModelEntry{sub, 0});
    u64 wide = create_model(r, many.data(), 33, 1);
    u64 widest[3] = {wide, wide, wide};
    u64 just32[3] = {create_model(r, many.data(), 32, 1), 0, 0};
    struct Case {
        const char* message;
        const u64* models;
        std::vector<f32> switches;
        u32 objects;
        f32 fade;
    };
    const Case cases[] = {
        {"renderer_lod_groups_create: switch_coverage must be positive and strictly descending (LOD 2)", levels,
         {FLT_MAX, 0.5f, 0.5f}, 4, 0.0f},
        {"renderer_lod_groups_create: switch_coverage must be positive and strictly descending (LOD 1)", levels,
         {FLT_MAX, -0.5f}, 4, 0.0f},
        {"renderer_lod_groups_create: LOD 2's fade band reaches LOD 1's switch (narrow fade_band)", faded,
         {FLT_MAX, 0.5f, 0.4f}, 4, 0.5f},
        {"renderer_lod_groups_create: LOD 0 has 33 submeshes (want 1..32)", widest, {FLT_MAX}, 1, 0.0f},
        {"renderer_lod_groups_create: 0 LODs (want 1..8) and 4 objects (want > 0, with transforms)", levels, {}, 4,
         0.0f},
        {"renderer_lod_groups_create: 1 LODs (want 1..8) and 0 objects (want > 0, with transforms)", levels,
         {FLT_MAX}, 0, 0.0f},
        {"renderer_lod_groups_create: fade_band 1.5 (want 0..1)", faded, {FLT_MAX, 0.5f}, 4, 1.5f},
        {"renderer_lod_groups_create: a fade band needs lod_fade materials; object 0, LOD 0 submesh 0 has none (set "
         "lod_fade in its .qvt)",
         levels, {FLT_MAX, 0.5f}, 4, 0.25f},
    };
    const u32 before = renderer_submesh_instance_count(r);
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(make(c.models, c.switches, row_of(c.objects), 0.0f, c.fade), 0u) << c.message;
        ASSERT_EQ(log.lines.size(), 1u) << c.message;
        EXPECT_EQ(log.lines[0].message, c.message);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    }
    EXPECT_EQ(renderer_submesh_instance_count(r), before);
    EXPECT_EQ(renderer_lod_group_chunk_count(r), 0u);
    // The passing neighbours of the refusals.
    EXPECT_NE(make(faded, {FLT_MAX, 0.5f, 0.3f}, row_of(2), 0.0f, 0.5f), 0u);
    EXPECT_NE(make(just32, {FLT_MAX}, row_of(1)), 0u);
}

TEST_F(RendererLodGroupsTest, destroying_most_chunks_compacts_the_list_and_keeps_sets_contiguous) {
    u64 a = make(levels, {FLT_MAX, 0.5f}, row_of(129));
    u64 b = make(levels, {FLT_MAX, 0.5f}, row_of(1, 10.0f));
    u64 c = make(levels, {FLT_MAX, 0.5f}, row_of(200));
    EXPECT_EQ(renderer_lod_group_chunk_count(r), 5u);
    renderer_lod_groups_destroy(r, a);
    EXPECT_EQ(renderer_lod_group_chunk_count(r), 5u);  // 2 of 5 dead: kept
    EXPECT_EQ(renderer_lod_group_set(r, b)->first_chunk, 2u);
    renderer_lod_groups_destroy(r, c);
    EXPECT_EQ(renderer_lod_group_chunk_count(r), 1u);  // 4 of 5 dead: compacted
    EXPECT_EQ(renderer_lod_group_set(r, b)->first_chunk, 0u);
    EXPECT_EQ(r->models->lod_groups->chunks[0].set, b);
    EXPECT_EQ(renderer_submesh_instance_count(r), 2u);
    renderer_lod_groups_destroy(r, a);  // stale: nothing
    prepare(instances_test_lanes());
    EXPECT_EQ(renderer_lod_group_object_lod(r, b, 0), 1u);  // distance 10: coverage 0.3
    renderer_lod_groups_destroy(r, b);
    EXPECT_EQ(renderer_submesh_instance_count(r), 0u);
    EXPECT_EQ(renderer_lod_group_object_lod(r, b, 0), 0u);
}

// A fade drawn on lavapipe: two coincident quads, LOD 0 red and LOD 1 blue, at step 8 of their
// fade band. Inside the quad every pixel shows red exactly where the dither cell is below 8.
struct RendererLodGroupsDrawnTest : DrawnSceneFixture {
    MaterialHandle faded(const char* name, ColorF32 color, const char* variant = "standard_static") {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, 1};
        MaterialDesc d = {};
        EXPECT_TRUE(
            shader_variant_to_pipeline_desc(builtin_shader_variant(variant)->get(), name, &state, &d.pipeline));
        material_desc_read_properties(&d, (const MaterialShaderBlobAsset*)shader_bytes.data());
        char fade[64];
        snprintf(fade, sizeof fade, "%s_fade", variant);
        d.lod_fade_variant = builtin_shader_variant(fade)->get();
        MaterialHandle m = renderer_create_material(r, &d);
        material_set_color(r, m, "color", color);
        const RendererMaterial* rec = renderer_get_material(r, m);
        EXPECT_NE(rec->lod_fade_pipeline_index, MATERIAL_PIPELINE_NONE);
        EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, rec->pipeline_index)->pipeline));
        EXPECT_TRUE(renderer_test_wait_ready(renderer_pipeline_entry(r, rec->lod_fade_pipeline_index)->pipeline));
        return m;
    }
};

TEST_F(RendererLodGroupsDrawnTest, two_levels_in_a_fade_share_the_pixels_by_their_dither_cells) {
    const RendererModelEntry red = {box(-0.8f, 0.8f, true), faded("lodg_red", {1, 0, 0, 1})};
    const RendererModelEntry blue = {box(-0.8f, 0.8f, true), faded("lodg_blue", {0, 0, 1, 1})};
    const u64 models[2] = {create_model(r, &red, 1, 1), create_model(r, &blue, 1, 1)};
    frames(1);  // the frame's LOD view: the switch tangent and origin the selection will use
    const RendererLodView& p = r->model_instances->frame_lod;
    const f32* b = renderer_get_model(r, models[0])->bounds;
    f32 e2 = 0.0f;
    for (u32 a = 0; a < 3; a++) e2 += (b[3 + a] - b[a]) * (b[3 + a] - b[a]);
    f32 radius = 0.5f * sqrtf(e2);
    f32 dist = sqrtf(p.origin[0] * p.origin[0] + p.origin[1] * p.origin[1] + p.origin[2] * p.origin[2]);
    f32 coverage = radius / (p.switch_tangent * dist);
    // Coverage 1.125 x the switch with a band of 0.25: step 8.
    RendererLodGroupLod lods[2] = {{models[0], 0, 0, 0}, {models[1], coverage / 1.125f, 0, 0}};
    const RendererTransform at = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    RendererLodGroupsDesc d = {};
    d.lods = lods;
    d.lod_count = 2;
    d.fade_band = 0.25f;
    d.objects = &at;
    d.object_count = 1;
    u64 set = renderer_lod_groups_create(r, &d);
    ASSERT_NE(set, 0u);
    std::vector<f32> px = frames(4);
    RendererLodGroupObjectState st = renderer_lod_group_object_state(r, set, 0);
    ASSERT_EQ(st.fade_lod, 1u);
    ASSERT_EQ(st.cells[1], 8u);
    u32 judged = 0, bad = 0;
    for (u32 y = kSide / 2 - 6; y < kSide / 2 + 6; y++)
        for (u32 x = kSide / 2 - 6; x < kSide / 2 + 6; x++) {
            const f32* c = &px[(y * kSide + x) * 4];
            bool want_red = renderer_lod_dither_cell(x, y) < 8;
            bad += want_red ? !(c[0] > 0.5f && c[2] < 0.1f) : !(c[2] > 0.5f && c[0] < 0.1f);
            judged++;
        }
    EXPECT_EQ(judged, 144u);
    EXPECT_EQ(bad, 0u);
}

// Every vertex form of the standard shader has its LOD-fade form, and each makes its pipeline.
TEST_F(RendererLodGroupsDrawnTest, every_vertex_form_makes_its_lod_fade_pipeline) {
    const char* forms[] = {"standard_static", "standard_skinned", "standard_blendshape"};
    for (const char* form : forms) {
        MaterialHandle m = faded(form, {1, 1, 1, 1}, form);
        EXPECT_NE(renderer_get_material(r, m)->lod_fade_pipeline_index, MATERIAL_PIPELINE_NONE) << form;
    }
}

// A skinned quad (one joint, its own identity palette) fading beside a static one: both draw
// exactly the dither cells their fade byte names, cells 0 to 7 here.
TEST_F(RendererLodGroupsDrawnTest, a_fading_skinned_instance_dithers_as_the_static_one_does) {
    MaterialHandle flat_red = faded("lodg_static_red", {1, 0, 0, 1});
    MaterialHandle skinned_red = faded("lodg_skinned_red", {1, 0, 0, 1}, "standard_skinned");
    std::vector<f32> pos, nrm, weights;
    std::vector<u16> joints;
    for (u32 i = 0; i < 4; i++) {
        pos.insert(pos.end(), {i & 1 ? 0.9f : 0.1f, i & 2 ? 0.8f : -0.8f, 0.0f});
        nrm.insert(nrm.end(), {0.0f, 0.0f, 1.0f});
        joints.insert(joints.end(), {0, 0, 0, 0});
        weights.insert(weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
    }
    const u16 idx[6] = {0, 1, 2, 1, 3, 2};
    SubMeshDesc d = {};
    d.vertex_count = 4;
    d.index_count = 6;
    d.indices = idx;
    d.positions = pos.data();
    d.normals = nrm.data();
    d.joint_indices = joints.data();
    d.joint_weights = weights.data();
    u64 skinned_quad = renderer_upload_submesh(r, &d);
    ASSERT_NE(skinned_quad, 0u);
    RendererSubmeshInstanceDesc sd = {};
    sd.submesh = skinned_quad;
    sd.material = skinned_red;
    sd.transform = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    sd.palette_bones = 1;
    u64 skinned = renderer_instantiate(r, &sd);
    // The static quad is the same one mirrored to the left of the view axis.
    u64 flat = place(box(-0.8f, 0.8f, true), flat_red, -0.9f, 0.0f, 0.0f);
    const u8 cells_0_to_7 = 0x80;  // first cell 0, end 16 - 8
    for (u64 h : {skinned, flat}) {
        RendererSubmeshInstance* si = renderer_get_submesh_instance(r, h);
        ASSERT_NE(si, nullptr);
        si->lod_fade = cells_0_to_7;
    }
    std::vector<f32> px = frames(4);
    u32 judged[2] = {}, bad[2] = {};
    for (u32 y = kSide / 2 - 6; y < kSide / 2 + 6; y++)
        for (u32 side = 0; side < 2; side++)
            for (u32 k = 0; k < 6; k++) {
                // Columns well inside each quad: left of centre the static one, right the skinned.
                u32 x = side ? kSide / 2 + 4 + k : kSide / 2 - 10 + k;
                const f32* c = &px[(y * kSide + x) * 4];
                bool want = renderer_lod_fade_covers(cells_0_to_7, x, y);
                bad[side] += want ? !(c[0] > 0.5f) : !(c[0] < 0.1f);
                judged[side]++;
            }
    EXPECT_EQ(judged[0], 72u);
    EXPECT_EQ(bad[0], 0u) << "static";
    EXPECT_EQ(bad[1], 0u) << "skinned";
}

}  // namespace
