// The renderer's side of shadows: covered-rectangle trimming and dirty rectangles as tables
// (one with a rotated light view that fails with rows and columns swapped), the caster bucket
// set (viewport-array sharing, the ceiling), provider registration refusals, and frame
// preparation on a whole renderer (lavapipe, validation on) with a provider that fits two
// cascades: casters land in the cascades they touch, a finer cascade's rectangle trims the
// coarser one, moving casters dirty cached cascades, static casters notify and are rebuilt; LOD
// rows and LOD group levels cast into the cascades that pick them; instance batches cast their
// copies into the fitted cascades of their mask.
#include "engine/rendering/renderer_shadows.h"

#include <atomic>
#include <set>
#include <string>

#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_instance_batches.h"
#include "engine/rendering/renderer_lod_groups.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_model_lod.h"
#include "engine/rendering/renderer_models.h"
#include "engine/rendering/shadow_maps.h"
#include "instances_test_util.h"
#include "support/test_log_capture.h"

namespace {

const f32 kIdentityMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void set_rect(ShadowFrameSetup* s, u32 k, f32 x0, f32 y0, f32 x1, f32 y1) {
    const f32 r[4] = {x0, y0, x1, y1};
    memcpy(s->inner_rect[k], r, 16);
    s->trim_mask |= 1u << k;
}

// Two cascades looking down -z: cascade c holds |x|, |y| <= half[c] and -100 <= z <= 0, with an
// orthographic projection over that square into a 512-texel viewport; rectangle 1 is the middle
// 80% of cascade 0; cascade 1 is served by the static cache.
struct TwoCascades {
    f32 half[2] = {3.0f, 20.0f};
    void fill(ShadowFrameSetup* s, u32 rebuilt) const {
        memset(s, 0, sizeof *s);
        s->cascade_count = 2;
        s->tile_size = 512;
        memcpy(s->light_view, kIdentityMatrix, 64);
        for (u32 c = 0; c < 2; c++) {
            f32 h = half[c];
            const f32 planes[6][4] = {{1, 0, 0, h},  {-1, 0, 0, h}, {0, 1, 0, h},
                                      {0, -1, 0, h}, {0, 0, -1, 0}, {0, 0, 1, 100}};
            memcpy(s->planes[c], planes, sizeof planes);
            memcpy(s->view_proj[c], kIdentityMatrix, 64);
            s->view_proj[c][0] = s->view_proj[c][5] = 1.0f / h;
            const f32 vp[6] = {512.0f * (f32)c, 0, 512, 512, 0, 1};
            memcpy(s->viewport[c], vp, sizeof vp);
            s->resolution[c] = 512;
            s->radius[c] = h;
        }
        set_rect(s, 1, -2.4f, -2.4f, 2.4f, 2.4f);
        s->cached_mask = 2;
        s->rebuilt_mask = rebuilt;
    }
};

struct TestProvider {
    TwoCascades cascades;
    u32 rebuilt = 0;
    std::atomic<u32> fits{0}, applies{0}, applied_with_scratch{0}, notified{0}, notify_calls{0};
    std::atomic<u32> scratch_mismatch{0};
    static void fit(void* user, const Camera*, const RendererLightRecord* light, ShadowFrameSetup* setup,
                    void* scratch) {
        auto* p = (TestProvider*)user;
        p->fits++;
        // Every lane gets its own zeroed setup and scratch.
        if (setup->cascade_count != 0 || !scratch || ((u32*)scratch)[0] != 0) p->scratch_mismatch++;
        if (light->direction[2] != -1.0f) p->scratch_mismatch++;
        p->cascades.fill(setup, p->rebuilt);
        ((u32*)scratch)[0] = 0xC0FFEEu;
    }
    static void apply(void* user, void* scratch) {
        auto* p = (TestProvider*)user;
        p->applies++;
        if (scratch && ((u32*)scratch)[0] == 0xC0FFEEu) p->applied_with_scratch++;
    }
    static void notify(void* user, u32 mask, u32, u32) {
        auto* p = (TestProvider*)user;
        p->notify_calls++;
        p->notified |= mask;
    }
};

struct RendererShadowsTest : InstancesFixture {
    TestProvider provider;
    u32 feature = 0;
    // The renderer's own shadows feature registers first (two cascades, like the test provider,
    // which fixes the views at 2) and leaves the shadow slot to the test provider.
    RendererShadowDesc settings = {512, {}, 0, 2, {}, 0, 0, 0};
    void SetUp() override {
        shadows = 1;
        shadow_settings = &settings;
        InstancesFixture::SetUp();
        renderer_remove_feature(r, renderer_find_feature(r, "qv_shadows"));
    }
    u32 attach(const char* name, u32 slots) {
        RendererFeatureDesc d = {};
        d.name = name;
        d.lighting_slots = slots;
        return renderer_attach_feature(r, &d);
    }
    RendererShadowProvider record(u32 views = 2, u32 format = GPU_DEPTH_FORMAT_D16_UNORM) {
        RendererShadowProvider p = {};
        p.user = &provider;
        p.atlas_format = format;
        p.view_count = views;
        p.scratch_size = 64;
        p.fit = TestProvider::fit;
        p.apply = TestProvider::apply;
        p.notify = TestProvider::notify;
        return p;
    }
    void install() {
        feature = attach("test_shadows", 2);
        ASSERT_NE(feature, 0u);
        RendererShadowProvider p = record();
        ASSERT_EQ(renderer_set_shadow_provider(r, feature, &p), 1u);
        RendererDirectionalLight light = {{0, 0, -1}, {1, 1, 1}, 3.0f, 1, 1, 0, 0, 0};
        renderer_set_directional_lights(r, &light, 1);
        renderer_check_feature_pipelines(r);
    }
    u64 caster(u64 sub, MaterialHandle m, f32 x, f32 z, u32 is_static) {
        u64 h = place(sub, m, x, 0, z);
        renderer_submesh_instance_set_cast_shadows(r, h, 1);
        if (is_static) renderer_submesh_instance_set_static_shadow(r, h, 1);
        return h;
    }
    // (slot << 4 | cascade) codes of the global buckets, by bucket, each with its cached flag.
    std::vector<std::pair<u32, std::vector<u32>>> buckets() {
        std::vector<std::pair<u32, std::vector<u32>>> out;
        const RendererShadowState* s = r->shadow;
        const u32* codes = (const u32*)gpu_stream_buffer_ptr(&r->shadow->indices);
        for (u32 i = 0; i < s->buckets.count; i++) {
            const ShadowDrawBucket& b = s->buckets.items[i];
            out.push_back({b.flags, std::vector<u32>(codes + b.first, codes + b.first + b.instance_total)});
        }
        return out;
    }
    // Three models of one box each (radius sqrt(3)), for LOD rows and levels.
    void lod_models(u64 out[3]) {
        MaterialHandle m = material("lod_caster", 0);
        for (u32 i = 0; i < 3; i++) {
            const RendererModelEntry e = {box(-1, 1), m};
            out[i] = create_model(r, &e, 1, 1);
        }
    }
    std::set<u32> cascades_of(u64 handle) {
        u32 slot = (u32)(handle & 0xFFFFFFu);
        std::set<u32> out;
        for (auto& b : buckets())
            for (u32 code : b.second)
                if (code >> 4 == slot) out.insert(code & 0xF);
        return out;
    }
};

}  // namespace

TEST(ShadowSetup, cascade_mask_trims_a_cascade_whose_covered_rectangle_holds_the_box) {
    ShadowFrameSetup s = {};
    memcpy(s.light_view, kIdentityMatrix, 64);
    set_rect(&s, 1, -2, -2, 2, 2);
    set_rect(&s, 3, 10, 10, 20, 20);
    // A quarter turn about z: light x = world y, light y = -world x (rows of a column-major matrix).
    ShadowFrameSetup turned = s;
    const f32 quarter[16] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(turned.light_view, quarter, 64);
    turned.trim_mask = 0;
    set_rect(&turned, 2, -1, -7, 2, -4);
    struct Case {
        const char* what;
        const ShadowFrameSetup* setup;
        u32 mask;
        f32 box[6];
        u32 want;
    } cases[] = {
        {"inside rectangle 1 drops cascade 1", &s, 0xF, {-1, -1, -5, 1, 1, -4}, 0xD},
        {"straddling the edge keeps it", &s, 0xF, {1.5f, -1, -5, 2.5f, 1, -4}, 0xF},
        {"bit 0 is never trimmed", &s, 0x1, {-1, -1, -5, 1, 1, -4}, 0x1},
        {"rectangle 3 trims only cascade 3", &s, 0xF, {11, 11, 0, 12, 12, 1}, 0x7},
        {"a rectangle not in the trim mask is ignored", &s, 0x5, {-1, -1, -5, 1, 1, -4}, 0x5},
        {"rotated light: world x 5..6 is light y -6..-5", &turned, 0xF, {5, 0, 0, 6, 1, 1}, 0xB},
        {"rotated light: the unrotated extent would miss", &turned, 0xF, {0, 5, 0, 1, 6, 1}, 0xF},
    };
    for (const Case& c : cases) EXPECT_EQ(shadow_setup_cascade_mask(c.setup, c.mask, c.box), c.want) << c.what;
}

TEST(ShadowSetup, dirty_rects_cover_the_footprint_with_a_texel_margin_inside_the_viewport) {
    ShadowFrameSetup s = {};
    TwoCascades().fill(&s, 0);
    // Cascade 1 as a perspective projection: its whole viewport is dirty.
    ShadowFrameSetup persp = s;
    persp.view_proj[1][11] = -1.0f;
    persp.view_proj[1][15] = 0.0f;
    struct Case {
        const char* what;
        const ShadowFrameSetup* setup;
        u32 mask;
        f32 box[6];
        f32 want[2][4];
    } cases[] = {
        // x -1..1 of half 3 spans texels 170.67..341.33 -> 169..343; y flips.
        {"centred box in cascade 0", &s, 1, {-1, -1, -5, 1, 1, -4}, {{169, 169, 343, 343}, {0, 0, 0, 0}}},
        {"clamped to the viewport", &s, 1, {-10, -10, -5, 10, 10, -4}, {{0, 0, 512, 512}, {0, 0, 0, 0}}},
        {"cascade 1 sits in the right half", &s, 2, {0, 0, -5, 2, 2, -4}, {{0, 0, 0, 0}, {767, 229, 795, 257}}},
        {"perspective takes the whole viewport", &persp, 2, {0, 0, -5, 1, 1, -4}, {{0, 0, 0, 0}, {512, 0, 1024, 512}}},
        {"outside the viewport adds nothing", &s, 1, {30, 30, -5, 31, 31, -4}, {{0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        f32 rects[4][4] = {};
        shadow_setup_dirty_rects(c.setup, c.box, c.mask, rects);
        for (u32 i = 0; i < 2; i++)
            for (u32 k = 0; k < 4; k++) EXPECT_EQ(rects[i][k], c.want[i][k]) << c.what << " rect " << i << " " << k;
    }
    f32 r[4] = {5, 5, 5, 9};  // empty: replaced
    const f32 a[4] = {1, 2, 3, 4}, b[4] = {0, 3, 2, 8};
    shadow_rect_union(r, a);
    shadow_rect_union(r, b);
    EXPECT_EQ(std::vector<f32>(r, r + 4), (std::vector<f32>{0, 2, 3, 8}));
}

TEST(ShadowBuckets, cascades_share_a_bucket_with_viewport_arrays_and_the_ceiling_warns_once) {
    Arena* arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    for (u32 va : {1u, 0u}) {
        ShadowBucketSet set;
        shadow_bucket_set_init(&set, &a, 0, va);
        u32 b0 = shadow_draw_bucket(&set, 30, 36, 4, 0, 0, 7, 99);
        u32 b2 = shadow_draw_bucket(&set, 30, 36, 4, 2, 0, 7, 99);
        EXPECT_EQ(b0 == b2, va == 1) << "viewport arrays " << va;
        EXPECT_NE(shadow_draw_bucket(&set, 30, 36, 4, 0, SHADOW_BUCKET_CACHED, 7, 99), b0)
            << "flags are part of the key";
        EXPECT_NE(shadow_draw_bucket(&set, 30, 36, 4, 0, 0, 7, 98), b0) << "the key";
        EXPECT_EQ(shadow_find_draw_bucket(&set, 30, 36, 4, 2, 0, 99), b2);
        EXPECT_EQ(set.items[b0].cascade, 0u);
    }
    ShadowBucketSet set;
    shadow_bucket_set_init(&set, &a, 0, 1);
    for (u32 i = 0; i < SHADOW_BUCKET_MAX; i++) ASSERT_EQ(shadow_draw_bucket(&set, i, 3, 0, 0, 0, 0, 0), i);
    TestLogCapture log;
    EXPECT_EQ(shadow_draw_bucket(&set, 1u << 20, 3, 0, 0, 0, 0, 0), SHADOW_BUCKET_NONE);
    EXPECT_EQ(shadow_draw_bucket(&set, 1u << 21, 3, 0, 0, 0, 0, 0), SHADOW_BUCKET_NONE);
    EXPECT_EQ(shadow_draw_bucket(&set, 777, 3, 0, 0, 0, 0, 0), 777u) << "known keys still answer";
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.last().find("shadow bucket ceiling (65534)"), std::string::npos) << log.last();
    arena_destroy(arena);
}

TEST_F(RendererShadowsTest, a_provider_is_refused_without_the_shadow_slot_callbacks_or_fitting_views) {
    u32 plain = attach("not_shadows", 0);
    u32 good = attach("test_shadows", 2);
    struct Case {
        const char* what;
        u32 feature;
        RendererShadowProvider p;
        u32 accepted;
        const char* line;
    } cases[] = {
        {"no feature", 0, record(), 0, "needs shadows_enabled"},
        {"feature without the slot", plain, record(), 0, "needs shadows_enabled"},
        {"no fit", good,
         [&] {
             auto p = record();
             p.fit = nullptr;
             return p;
         }(),
         0, "needs shadows_enabled"},
        {"no apply", good,
         [&] {
             auto p = record();
             p.apply = nullptr;
             return p;
         }(),
         0, "needs shadows_enabled"},
        {"0 views", good, record(0), 0, "1..4 views"},
        {"5 views", good, record(5), 0, "1..4 views"},
        {"first one fixes format and views", good, record(2), 1, nullptr},
        {"another format", good, record(2, GPU_DEPTH_FORMAT_D32_FLOAT), 0, "must match the atlas format and fit the 2"},
        {"more views", good, record(3), 0, "must match the atlas format"},
        {"fewer views", good, record(1), 1, nullptr},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(renderer_set_shadow_provider(r, c.feature, &c.p), c.accepted) << c.what;
        if (c.line) {
            EXPECT_NE(log.last().find(c.line), std::string::npos) << c.what << ": " << log.last();
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.what;
        }
    }
    EXPECT_EQ(r->shadow->views, 2u);
    EXPECT_EQ(r->shadow->provider.view_count, 1u);
}

TEST_F(RendererShadowsTest, casters_land_in_the_cascades_they_touch_the_same_at_every_lane_count) {
    install();
    u64 sub = box(-0.5f, 0.5f);
    MaterialHandle m = material("shadow_caster", 0);
    u64 centre = caster(sub, m, 0, -5, 0);    // inside rectangle 1: cascade 0 only
    u64 edge = caster(sub, m, 2.6f, -5, 0);   // crosses cascade 0's rectangle: both
    u64 far = caster(sub, m, 8, -5, 0);       // cascade 1 only
    u64 outside = caster(sub, m, 50, -5, 0);  // no cascade
    u64 quiet = place(sub, m, 0, 0, -6);      // casts no shadow
    std::vector<std::pair<u32, std::vector<u32>>> first;
    for (u32 lanes : {1u, 8u, instances_test_lanes()}) {
        provider.fits = provider.applies = provider.applied_with_scratch = 0;
        prepare(lanes);
        EXPECT_EQ(provider.fits.load(), lanes);
        EXPECT_EQ(provider.applies.load(), 1u);
        EXPECT_EQ(provider.applied_with_scratch.load(), 1u) << "apply takes the main lane's scratch";
        EXPECT_EQ(provider.scratch_mismatch.load(), 0u);
        if (lanes == 1) {
            first = buckets();
            EXPECT_EQ(r->frame_lists->cascades.count, 2u);
            EXPECT_EQ(cascades_of(centre), (std::set<u32>{0}));
            EXPECT_EQ(cascades_of(edge), (std::set<u32>{0, 1}));
            EXPECT_EQ(cascades_of(far), (std::set<u32>{1}));
            EXPECT_TRUE(cascades_of(outside).empty());
            EXPECT_TRUE(cascades_of(quiet).empty());
            EXPECT_EQ(r->shadow->buckets.count, 1u) << "one caster key, every cascade in one bucket";
            EXPECT_EQ(r->frame_lists->stats.shadow_words, 4u);
            EXPECT_EQ(r->frame_lists->stats.shadow_triangles, 4u * 12u);
            continue;
        }
        EXPECT_EQ(buckets(), first) << lanes << " lanes";
    }
    // A moving caster in the cached cascade dirties its footprint there.
    EXPECT_GT(r->shadow->cascade_dirty[1][2], r->shadow->cascade_dirty[1][0]);
    EXPECT_EQ(r->shadow->cascade_dirty[0][2], 0.0f) << "cascade 0 is not cached";
}

TEST_F(RendererShadowsTest, static_casters_in_a_cached_cascade_notify_then_draw_into_the_rebuild) {
    install();
    u64 sub = box(-0.5f, 0.5f);
    MaterialHandle m = material("shadow_static", 0);
    u64 still = caster(sub, m, 8, -5, 1);  // cascade 1, which the cache serves
    u32 lanes = instances_test_lanes();
    prepare(lanes);
    EXPECT_TRUE(cascades_of(still).empty()) << "the cache restores it";
    EXPECT_EQ(provider.notified.load(), 2u) << "cascade 1's static casters changed";
    EXPECT_EQ(r->shadow->cascade_dirty[1][2], 0.0f) << "static casters dirty no rectangle";
    provider.rebuilt = 2;
    provider.notified = 0;
    prepare(lanes);
    EXPECT_EQ(cascades_of(still), (std::set<u32>{1}));
    ASSERT_EQ(r->shadow->buckets.count, 1u);
    EXPECT_EQ(r->shadow->buckets.items[0].flags, (u32)SHADOW_BUCKET_CACHED);
    EXPECT_EQ(r->frame_lists->stats.static_shadow_triangles, 12u);
    provider.rebuilt = 0;
    u32 calls = provider.notify_calls;
    prepare(lanes);
    EXPECT_EQ(provider.notify_calls.load(), calls) << "the cached state now holds it: nothing changed";
    EXPECT_TRUE(cascades_of(still).empty());
}

TEST_F(RendererShadowsTest, without_a_shadow_light_the_fit_does_not_run_and_the_setup_is_zero) {
    install();
    RendererDirectionalLight light = {{0, 0, -1}, {1, 1, 1}, 3.0f, 0, 1, 0, 0, 0};
    renderer_set_directional_lights(r, &light, 1);
    u64 sub = box(-0.5f, 0.5f);
    caster(sub, material("shadow_unlit", 0), 0, -5, 0);
    prepare(instances_test_lanes());
    EXPECT_EQ(provider.fits.load(), 0u);
    EXPECT_EQ(provider.applies.load(), 1u) << "apply still runs, with no frame";
    EXPECT_EQ(provider.applied_with_scratch.load(), 0u);
    EXPECT_EQ(r->shadow->setup.cascade_count, 0u);
    EXPECT_EQ(r->shadow->buckets.count, 0u);
}

// The provider's cascades hold 512 texels over radii 3 and 20 and the output is 32 pixels high:
// times the boxes' radius sqrt(3) the cascades read coverages 9.2 and 1.39. The object sits at
// distance 5.64 where the view reads 0.53 (half tangent tan 30 degrees). With switches 2.0 and 0.2
// the view draws row 1, cascade 0 picks row 0 (cast into it alone, shadows only) and cascade 1
// row 1; row 2 is picked by nobody. The box crosses cascade 0's edge, so both cascades touch it.
TEST_F(RendererShadowsTest, lod_rows_cast_into_the_cascades_that_pick_them_at_every_lane_count) {
    install();
    u64 models[3];
    lod_models(models);
    for (u32 lanes : {1u, 8u, instances_test_lanes()}) {
        RendererModelInstanceDesc d = {};
        d.model = models[0];
        d.transform = {{2.6f, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
        d.cast_shadows = 1;
        u64 h = model_instantiate(r, &d);
        add_lod(r, h, models[1], 2.0f);
        add_lod(r, h, models[2], 0.2f);
        prepare(lanes);
        const RendererModelInstance* inst = renderer_model_instance_get(r, h);
        ASSERT_EQ(inst->current_lod, 1u) << lanes << " lanes";
        const std::set<u32> expect[3] = {{0}, {1}, {}};
        const u8 masks[3] = {0x81, 0x0E, 0x0F};
        for (u32 row = 0; row < 3; row++) {
            u64 child = inst->lods[row].meshes[0].handles[0];
            EXPECT_EQ(cascades_of(child), expect[row]) << "row " << row << ", " << lanes << " lanes";
            EXPECT_EQ(renderer_get_submesh_instance(r, child)->shadow_mask, masks[row]) << "row " << row;
        }
        // Not casting any more: every row back to the plain byte on the next pass.
        renderer_model_instance_set_cast_shadows(r, h, 0);
        prepare(lanes);
        for (u32 row = 0; row < 3; row++)
            EXPECT_EQ(renderer_get_submesh_instance(r, inst->lods[row].meshes[0].handles[0])->shadow_mask, 0x0F)
                << "row " << row << ", " << lanes << " lanes";
        renderer_model_instance_destroy(r, h);
    }
}

// The same picks for a LOD group object: the drawn level casts into the cascades that picked it,
// another picked level into its cascade alone as shadows only. A set that casts no shadows keeps
// every level's byte plain.
TEST_F(RendererShadowsTest, lod_group_levels_cast_into_the_cascades_that_pick_them_at_every_lane_count) {
    install();
    u64 models[3];
    lod_models(models);
    const RendererLodGroupLod lods[3] = {{models[0], 0, 0, 0}, {models[1], 2.0f, 0, 0}, {models[2], 0.2f, 0, 0}};
    const RendererTransform at = {{2.6f, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    for (u32 lanes : {1u, 8u, instances_test_lanes()}) {
        u64 sets[2];
        for (u32 casts = 0; casts < 2; casts++) {
            RendererLodGroupsDesc d = {};
            d.lods = lods;
            d.lod_count = 3;
            d.objects = &at;
            d.object_count = 1;
            d.cast_shadows = casts;
            sets[casts] = renderer_lod_groups_create(r, &d);
            ASSERT_NE(sets[casts], 0u);
        }
        prepare(lanes);
        const std::set<u32> expect[3] = {{0}, {1}, {}};
        const u8 masks[2][3] = {{0x0F, 0x0F, 0x0F}, {0x81, 0x0E, 0x0F}};
        for (u32 casts = 0; casts < 2; casts++) {
            const RendererLodGroupSet* s = renderer_lod_group_set(r, sets[casts]);
            EXPECT_EQ(s->lod[0], 1u);
            for (u32 lod = 0; lod < 3; lod++) {
                u64 child = s->children[s->child_offsets[lod]];
                const char* what = casts ? "casting set" : "quiet set";
                EXPECT_EQ(renderer_get_submesh_instance(r, child)->shadow_mask, masks[casts][lod])
                    << what << " level " << lod << ", " << lanes << " lanes";
                if (casts) {
                    EXPECT_EQ(cascades_of(child), expect[lod]) << what << " level " << lod << ", " << lanes;
                }
            }
        }
        for (u64 set : sets) renderer_lod_groups_destroy(r, set);
    }
}

namespace {

struct RendererShadowsBatchTest : RendererShadowsTest {
    void SetUp() override {
        batch_instances = 16;
        RendererShadowsTest::SetUp();
    }
};

}  // namespace

// Batches cast their copies into the fitted cascades of their mask (0 meaning all), each code the
// copy's draw slot << 4 | cascade; a batch casting into the cached cascade 1 redraws it whole. The
// codes are the same at every lane count.
TEST_F(RendererShadowsBatchTest, batch_copies_cast_into_the_fitted_cascades_of_their_mask) {
    install();
    u64 cube = box(-0.5f, 0.5f);
    MaterialHandle m = material("batch_caster", 0);
    const struct {
        u32 casts;
        u8 cascades, mask;
        std::set<u32> expect;
    } cases[] = {
        {1, 0, 15, {0, 1}},  // all four, cut to the two fitted
        {1, 2, 2, {1}},      {1, 5, 5, {0}},  // cascade 2 is not fitted
        {1, 4, 4, {}},       {0, 0, 0, {}},
    };
    std::vector<u64> batches;
    for (const auto& c : cases) {
        RendererInstanceBatchDesc d = {};
        d.submesh = cube;
        d.material = m;
        d.capacity = 3;
        d.cast_shadows = c.casts;
        d.shadow_cascades = c.cascades;
        u64 h = renderer_instance_batch_create(r, &d);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(renderer_batch_cascade_mask(r, renderer_instance_batch_get(r, h)), c.mask);
        batches.push_back(h);
    }
    const RendererTransform copies[3] = {
        {{0, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}}, {{1, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}}, {{2, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}}};
    std::vector<std::pair<u32, std::vector<u32>>> first;
    for (u32 lanes : {1u, 8u, instances_test_lanes()}) {
        for (u64 h : batches) {
            renderer_instance_batch_write(r, h, 0, copies, 3);
            renderer_instance_batch_commit(r, h, 3);
        }
        prepare(lanes);
        if (lanes == 1) first = buckets();
        EXPECT_EQ(buckets(), first) << lanes << " lanes";
        for (size_t i = 0; i < batches.size(); i++) {
            u32 slot0 = renderer_instance_batch_get(r, batches[i])->first_instance;
            for (u32 k = 0; k < 3; k++) {
                std::set<u32> got;
                for (auto& b : buckets())
                    for (u32 code : b.second)
                        if (code >> 4 == slot0 + k) got.insert(code & 0xF);
                EXPECT_EQ(got, cases[i].expect) << "batch " << i << " copy " << k << ", " << lanes << " lanes";
            }
        }
        const f32 whole[4] = {512, 0, 1024, 512};
        EXPECT_EQ(memcmp(r->shadow->cascade_dirty[1], whole, 16), 0) << "the cached cascade is redrawn whole";
        EXPECT_EQ(r->shadow->cascade_dirty[0][2], 0.0f) << "cascade 0 is not cached";
    }
}

namespace {

// Two submesh instances may cast; the batch region brings casters of its own.
struct RendererShadowsBatchReserveTest : RendererShadowsBatchTest {
    void SetUp() override {
        shadow_casters = 2;
        RendererShadowsBatchTest::SetUp();
    }
};

}  // namespace

// The shadow codes' reserve holds the batch copies too: a full batch casting into both fitted
// cascades is drawn, not dropped with the frame's other casters.
TEST_F(RendererShadowsBatchReserveTest, a_full_batch_casts_beyond_the_submesh_caster_limit) {
    install();
    u64 cube = box(-0.5f, 0.5f);
    MaterialHandle m = material("batch_reserve_caster", 0);
    RendererInstanceBatchDesc d = {};
    d.submesh = cube;
    d.material = m;
    d.capacity = 16;
    d.cast_shadows = 1;
    u64 h = renderer_instance_batch_create(r, &d);
    ASSERT_NE(h, 0u);
    RendererTransform copies[16];
    for (u32 i = 0; i < 16; i++) copies[i] = {{(f32)i, 0, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_instance_batch_write(r, h, 0, copies, 16);
    renderer_instance_batch_commit(r, h, 16);
    TestLogCapture log;
    prepare(instances_test_lanes());
    for (const auto& line : log.lines)
        EXPECT_EQ(line.message.find("shadow indices"), std::string::npos) << line.message;
    EXPECT_EQ(r->shadow->index_count, 32u) << "16 copies in two cascades";
    size_t codes = 0;
    for (auto& b : buckets()) codes += b.second.size();
    EXPECT_EQ(codes, 32u);
}
