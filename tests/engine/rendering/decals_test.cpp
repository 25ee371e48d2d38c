// Decals (lavapipe, validation on): the visible order (priority, then newest first) as a table and
// against a plain insertion order over a seeded crowd; culling by sphere, view mask and the
// visible flag; the packed record (inside test at the faces, index words, emission halves);
// the look rotation; the texture rules over BC7 KTX files written to disk and read back as
// assets (each rule refuses the decal with its ERROR instead of stopping), a seeded mutation loop
// over the file bytes; and the tile bitmasks against a brute-force box-versus-tile-frustum test, for
// one view and for each of a stereo pair's two views; a bitmask past 4 GiB refused, not wrapped.
#include "engine/rendering/decals.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "decal_texture_test_util.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer_camera.h"
#include "ktx_mutation_test_util.h"
#include "lib/image/ktx.h"
#include "lib/rng.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"
#include "texture_asset_test_util.h"

namespace {

// A KTX file of BC7 blocks (`format` 36492 linear or 36493 sRGB), `levels` levels from w x h.
std::vector<u8> bc7_ktx(u32 format, u32 w, u32 h, u32 levels, u8 shade) {
    const u8 rgba[4] = {shade, (u8)(255 - shade), 128, 255};
    return bc7_solid_ktx(format, w, h, levels, rgba);
}

RendererDecalDesc decal_at(f32 x, f32 y, f32 z, f32 size, u8 priority) {
    RendererDecalDesc d = {};
    d.position[0] = x, d.position[1] = y, d.position[2] = z;
    d.rotation[3] = 1;
    d.size[0] = d.size[1] = d.size[2] = size;
    d.color[0] = d.color[1] = d.color[2] = d.color[3] = 1;
    d.layers = DECAL_LAYERS_ALL;
    d.priority = priority;
    return d;
}

struct DecalsTest : GpuValidatedDeviceTest {
    TestArena arena;
    AssetSystem* assets = nullptr;
    DecalSystem s = {};
    Camera cam = {};
    TestTempDir dir;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        AssetSystemCreateDesc ad = {};
        ad.no_builtin_types = 1;
        assets = asset_system_create(&ad);
        ASSERT_TRUE(dir.make("qv_decals"));
    }
    void init(u32 max_decals, u32 width = 128, u32 height = 96, AssetSystem* with = nullptr, u32 views = 1) {
        DecalSystemDesc d = {arena.get(), with ? with : assets, width, height, max_decals, 0, views};
        decal_system_init(&s, &d);
    }
    void TearDown() override {
        if (s.max_decals) decal_system_destroy(&s);
        asset_system_destroy(assets);
        GpuValidatedDeviceTest::TearDown();
    }
    // Camera at (0, 0, 10) looking down -Z, 60 degrees, near 0.5, far 100, with its frustum.
    void look(u32 width, u32 height) {
        CameraDesc d = {{0, 0, 10}, {0, 0, 0}, {}, 0, 60};
        camera_init(&cam, &d);
        cam.near_plane = 0.5f;
        cam.far_plane = 100.0f;
        camera_update(&cam, width, height);
    }
    // The file written to disk, read back and put in as a texture asset `name`.
    AssetHandle texture_from_disk(const std::string& name, const std::vector<u8>& file, u32 srgb) {
        std::string path = dir / (name + ".ktx");
        EXPECT_EQ(os_write_file(path.c_str(), file.data(), file.size()), 1u);
        OsFileData read = os_read_file(path.c_str(), arena.get());
        std::vector<u8> bytes((const u8*)read.data, (const u8*)read.data + read.size);
        AssetHandle h = texture_asset_put(assets, name, bytes, TEX_FORMAT_BC7, 0, 0);
        auto* t = (TextureBlobAsset*)asset_get_blob(assets, h);
        t->is_srgb = srgb;
        return h;
    }
    std::vector<u64> visible() const { return std::vector<u64>(s.visible, s.visible + s.visible_count); }
    // Compile first: dispatch stays idle until both programs are ready.
    void wait_for_pipelines() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline &&
               (gpu_compute_pipeline_status(s.tiles_pipeline) == GPU_PIPELINE_COMPILING ||
                gpu_compute_pipeline_status(s.scatter_pipeline) == GPU_PIPELINE_COMPILING))
            usleep(1000);
    }
};

TEST_F(DecalsTest, visible_order_is_priority_then_newest_first) {
    init(64);
    look(128, 96);
    struct Case {
        const char* name;
        std::vector<u8> priorities;  // in creation order
        std::vector<u32> order;      // creation indices in draw order
    };
    const Case cases[] = {
        {"equal priorities: the later decal first", {7, 7, 7}, {2, 1, 0}},
        {"255 before 0 whatever the creation order", {0, 255}, {1, 0}},
        {"255 before 0, created first", {255, 0}, {0, 1}},
        {"mixed", {3, 9, 3, 9, 0}, {3, 1, 2, 0, 4}},
    };
    for (const Case& c : cases) {
        std::vector<u64> made;
        for (u8 p : c.priorities) {
            RendererDecalDesc d = decal_at(0, 0, 0, 1, p);
            made.push_back(decal_system_create(&s, &d));
        }
        ASSERT_EQ(decal_system_cull(&s, &cam), c.priorities.size()) << c.name;
        std::vector<u64> want;
        for (u32 i : c.order) want.push_back(made[i]);
        EXPECT_EQ(visible(), want) << c.name;
        EXPECT_EQ(s.words, 1u) << c.name;
        for (u64 h : made) decal_system_remove(&s, h);
    }
}

TEST_F(DecalsTest, radix_order_matches_insertion_order_over_a_seeded_crowd) {
    init(3000);
    look(128, 96);
    Pcg32 g;
    pcg32_seed(&g, 0xdeca1u, 7);
    std::vector<u64> handles;
    for (u32 i = 0; i < 3000; i++) {
        RendererDecalDesc d = decal_at((f32)pcg32_range_u32(&g, 0, 9) - 4.0f, 0, -(f32)pcg32_range_u32(&g, 0, 20), 1,
                                       (u8)pcg32_range_u32(&g, 0, 4));
        handles.push_back(decal_system_create(&s, &d));
        // Holes in the dense array and reused slots, as a scene's churn leaves them.
        if (i % 7 == 3) {
            decal_system_remove(&s, handles[i / 2]);
            handles[i / 2] = 0;
        }
    }
    u32 n = decal_system_cull(&s, &cam);
    ASSERT_GT(n, 1000u);
    // The reference: every survivor inserted one by one into a list kept in key order.
    std::vector<std::pair<u64, u64>> list;
    for (u64 h : handles) {
        const DecalRecord* rec = h ? decal_system_get(&s, h) : nullptr;
        if (!rec) continue;
        u64 key = decal_sort_key(rec->desc.priority, rec->serial);
        auto at = std::upper_bound(list.begin(), list.end(), std::make_pair(key, 0ull),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
        list.insert(at, {key, h});
    }
    ASSERT_EQ(list.size(), n);
    for (u32 i = 0; i < n; i++) ASSERT_EQ(s.visible[i], list[i].second) << i;
}

TEST_F(DecalsTest, culling_keeps_touching_spheres_and_drops_hidden_and_masked_decals) {
    init(16);
    look(128, 96);
    struct Case {
        const char* name;
        RendererDecalDesc desc;
        u8 layer_mask;
        i32 visible;
        bool kept;
    };
    RendererDecalDesc masked = decal_at(0, 0, 0, 1, 0);
    masked.view_mask = 4;
    RendererDecalDesc every = decal_at(0, 0, 0, 1, 0);
    // Left of the left plane at z = -10, where the half width is 20 tan 30 x aspect and the plane
    // leans cos 37.6 to the x axis: 1.95 units out the box (support 1.40 along the plane's normal)
    // stays outside while its sphere (radius 1.73) reaches in.
    f32 half_w = 20.0f * tanf(30.0f * 3.14159265f / 180.0f) * (128.0f / 96.0f);
    RendererDecalDesc edge = decal_at(-half_w - 1.95f, 0, -10, 2.0f, 0);
    RendererDecalDesc far_out = decal_at(-half_w - 3.0f, 0, -10, 2.0f, 0);
    const Case cases[] = {
        {"view mask 0 in every view", every, 8, 1, true},
        {"view mask 4 with layers 8 dropped", masked, 8, 1, false},
        {"view mask 4 with layers 4 kept", masked, 4, 1, true},
        {"hidden dropped", every, 255, 0, false},
        {"sphere touching the frustum kept", edge, 255, 1, true},
        {"sphere outside dropped", far_out, 255, 1, false},
    };
    for (const Case& c : cases) {
        u64 h = decal_system_create(&s, &c.desc);
        decal_system_set_visible(&s, h, c.visible);
        s.view_layer_mask = c.layer_mask;
        EXPECT_EQ(decal_system_cull(&s, &cam), c.kept ? 1u : 0u) << c.name;
        decal_system_remove(&s, h);
    }
    EXPECT_EQ(decal_system_cull(&s, &cam), 0u);
    EXPECT_EQ(s.words, 0u);
}

TEST_F(DecalsTest, packed_record_inside_test_index_words_and_emission) {
    // An axis-aligned box of half extents 2, 1, 0.5 at (1, 2, 3): points on its faces are inside.
    DecalRecord rec = {};
    rec.desc = decal_at(1, 2, 3, 0, 0);
    rec.desc.size[0] = 4, rec.desc.size[1] = 2, rec.desc.size[2] = 1;
    rec.desc.layers = 0x5A;
    rec.texture_index[0] = rec.texture_index[1] = rec.texture_index[2] = DECAL_TEXTURE_NONE;
    DecalGpuRecord g;
    decal_gpu_record_pack(&rec, &g);
    struct Point {
        f32 p[3];
        bool inside;
    };
    const Point points[] = {
        {{1, 2, 3}, true},        {{3, 2, 3}, true},        {{-1, 2, 3}, true},
        {{1, 3, 3.5f}, true},     {{3, 3, 3.5f}, true},     {{3.0001f, 2, 3}, false},
        {{1, 3.0001f, 3}, false}, {{1, 2, 2.4999f}, false}, {{-1.0001f, 1, 3}, false},
    };
    for (const Point& pt : points)
        EXPECT_EQ(decal_box_contains(&g, pt.p), pt.inside) << pt.p[0] << " " << pt.p[1] << " " << pt.p[2];
    EXPECT_EQ(g.indices_low, 0x00FFFFFFu | 0x5Au << 24);
    EXPECT_EQ(g.indices_high, 0x7FFFu);
    EXPECT_EQ(g.color, 0xFFFFFFFFu);

    // A rotated box: points just inside and outside along each local axis.
    const f32 up[3] = {0, 1, 0}, dirn[3] = {1, 0.5f, -2};
    decal_look_rotation(dirn, up, rec.desc.rotation);
    decal_gpu_record_pack(&rec, &g);
    const f32 half[3] = {2, 1, 0.5f};
    for (u32 k = 0; k < 3; k++) {
        const f32* axis = g.rows[k];
        f32 len = sqrtf(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        for (f32 t : {0.999f, 1.001f}) {
            f32 p[3];
            for (u32 c = 0; c < 3; c++) p[c] = rec.desc.position[c] + axis[c] / len * half[k] * t;
            EXPECT_EQ(decal_box_contains(&g, p), t < 1.0f) << k << " " << t;
        }
    }

    struct Emission {
        f32 intensity;
        u16 half;
    };
    const Emission emissions[] = {{1024.0f, 0x3C00},
                                  {65536.0f * 1024.0f, 0x7C00},
                                  {1e9f, 0x7C00},
                                  {0.00006f * 1024.0f / 2.0f, 0},
                                  {-1024.0f, 0xBC00}};
    for (const Emission& e : emissions) {
        rec.desc.emission_intensity = e.intensity;
        decal_gpu_record_pack(&rec, &g);
        EXPECT_EQ(g.emission, e.half) << e.intensity;
    }
    // NaN colour and fade components pack as 0, their neighbours as usual.
    const f32 nan = __builtin_nanf("");
    rec.desc.color[0] = nan, rec.desc.color[1] = 1, rec.desc.color[2] = nan, rec.desc.color[3] = 1;
    rec.desc.fade_upper = nan, rec.desc.fade_lower = 8, rec.desc.normal_fade = nan, rec.desc.normal_strength = 1;
    decal_gpu_record_pack(&rec, &g);
    EXPECT_EQ(g.color, 0xFF00FF00u);
    EXPECT_EQ(g.fades, 0xFF00FF00u);
    rec.texture_index[0] = 0x1ABC & 8191, rec.texture_index[1] = 3, rec.texture_index[2] = 8191;
    decal_gpu_record_pack(&rec, &g);
    EXPECT_EQ(g.indices_low & 0xFFFFFFu, 0xBCu | 3u << 8 | 0xFFu << 16);
    EXPECT_EQ(g.indices_high, (u16)(0x1A | 0 << 5 | 31 << 10));
}

TEST_F(DecalsTest, look_rotation_faces_the_direction_with_up_leaning_to_the_given_up) {
    struct Case {
        f32 dir[3], up[3], want_y[3];
    };
    const Case cases[] = {
        {{0, 0, 1}, {0, 1, 0}, {0, 1, 0}},
        {{1, 0, 0}, {0, 2, 0}, {0, 1, 0}},
        {{0, -1, 0}, {0, 1, 0}, {0, 0, 1}},  // parallel up: (0, 0, 1) when the direction is steep
        {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}},   // no up: (0, 1, 0)
    };
    for (const Case& c : cases) {
        RendererDecalDesc d = decal_at(0, 0, 0, 2, 0);
        decal_look_rotation(c.dir, c.up, d.rotation);
        DecalRecord rec = {};
        rec.desc = d;
        DecalGpuRecord g;
        decal_gpu_record_pack(&rec, &g);  // rows are the local axes (half extent 1)
        f32 l = sqrtf(c.dir[0] * c.dir[0] + c.dir[1] * c.dir[1] + c.dir[2] * c.dir[2]);
        for (u32 k = 0; k < 3; k++) {
            EXPECT_NEAR(g.rows[2][k], c.dir[k] / l, 1e-5f);
            EXPECT_NEAR(g.rows[1][k], c.want_y[k], 1e-5f);
        }
    }
}

TEST_F(DecalsTest, texture_rules_refuse_the_decal_with_their_error) {
    init(16);
    AssetHandle albedo = texture_from_disk("albedo", bc7_ktx(36493, 8, 8, 4, 10), 1);
    AssetHandle normal = texture_from_disk("normal", bc7_ktx(36492, 8, 8, 4, 20), 0);
    AssetHandle short_chain = texture_from_disk("short", bc7_ktx(36492, 8, 8, 3, 30), 0);
    AssetHandle larger = texture_from_disk("larger", bc7_ktx(36492, 16, 16, 5, 40), 0);
    AssetHandle oblong = texture_from_disk("oblong", bc7_ktx(36492, 8, 4, 4, 50), 0);
    AssetHandle etc2 = texture_from_disk("etc2", bc7_ktx(37496, 8, 8, 4, 60), 0);
    std::vector<u8> junk(300, 0x5A);
    AssetHandle not_ktx = texture_from_disk("junk", junk, 0);

    // The first texture fixes 8 texels, 4 levels and BC7; an sRGB albedo and a linear normal share it.
    RendererDecalDesc d = decal_at(0, 0, 0, 1, 0);
    d.albedo = albedo;
    d.normal = normal;
    EXPECT_EQ(decal_system_check_textures(&s, &d), (u32)DECAL_TEXTURES_READY);
    u64 first = decal_system_create(&s, &d);
    ASSERT_NE(first, 0u);
    const DecalRecord* rec = decal_system_get(&s, first);
    EXPECT_EQ(rec->texture_index[0], 0u);
    EXPECT_EQ(rec->texture_index[1], 1u);
    EXPECT_EQ(rec->texture_index[2], DECAL_TEXTURE_NONE);
    EXPECT_EQ(s.texture_size, 8u);
    EXPECT_EQ(s.mip_count, 4u);
    EXPECT_EQ(s.texture_format, 36492u);
    EXPECT_EQ(s.textures[0].is_srgb, 1u);
    // A shared texture takes no new entry.
    u64 second = decal_system_create(&s, &d);
    EXPECT_EQ(decal_system_get(&s, second)->texture_index[1], 1u);
    EXPECT_EQ(s.texture_count, 2u);

    struct Case {
        const char* name;
        u64 albedo, normal, orm;
        const char* error;
    };
    const Case cases[] = {
        {"short chain", short_chain, 0, 0,
         "decals: texture 'cooked/short.qva' has 3 mips, a 8-texel decal needs its full chain of 4"},
        {"larger", larger, 0, 0,
         "decals: texture 'cooked/larger.qva' is 16x16 but the decals use 8x8; decal textures are square and all one "
         "size"},
        {"oblong", oblong, 0, 0,
         "decals: texture 'cooked/oblong.qva' is 8x4 but the decals use 8x8; decal textures are square and all one "
         "size"},
        {"other format", etc2, 0, 0, "decals: texture 'cooked/etc2.qva' is"},
        {"sRGB as ORM", 0, 0, albedo,
         "decals: texture 'cooked/albedo.qva' is sRGB but used as a normal or ORM map; cook it with is_srgb false"},
        {"not KTX", not_ktx, 0, 0,
         "decals: texture 'cooked/junk.qva' is not a cooked KTX texture; the decal is not drawn"},
    };
    for (const Case& c : cases) {
        RendererDecalDesc bad = decal_at(0, 0, 0, 1, 0);
        bad.albedo = c.albedo, bad.normal = c.normal, bad.orm = c.orm;
        TestLogCapture log;
        EXPECT_EQ(decal_system_check_textures(&s, &bad), (u32)DECAL_TEXTURES_FAILED) << c.name;
        // The KTX reader may log its own line first; the decal's is on "rendering".
        std::string line;
        for (const auto& l : log.lines)
            if (l.tag == "rendering" && line.empty()) line = l.message;
        EXPECT_EQ(line.rfind(c.error, 0), 0u) << c.name << ": " << line;
        u32 live = s.decals.count;
        EXPECT_EQ(decal_system_create(&s, &bad), 0u) << c.name;
        EXPECT_EQ(s.decals.count, live) << c.name;
        // A set with the bad texture keeps the record as it was.
        decal_system_set(&s, first, &bad);
        EXPECT_EQ(decal_system_get(&s, first)->desc.albedo, albedo) << c.name;
    }
    EXPECT_EQ(s.texture_count, 2u);

    // Without an asset system a decal with a texture is refused; one without textures is not.
    DecalSystem bare = {};
    DecalSystemDesc bd = {arena.get(), nullptr, 64, 64, 4, 0, 1};
    decal_system_init(&bare, &bd);
    TestLogCapture log;
    EXPECT_EQ(decal_system_create(&bare, &d), 0u);
    EXPECT_EQ(log.last(),
              "decals: a decal declares a texture but the renderer was given no AssetSystem "
              "(RendererInitDesc.assets)");
    RendererDecalDesc plain = decal_at(0, 0, 0, 1, 0);
    EXPECT_NE(decal_system_create(&bare, &plain), 0u);
    decal_system_destroy(&bare);
}

TEST_F(DecalsTest, mutated_texture_files_are_refused_or_taken_whole) {
    init(4);
    const std::vector<u8> good = bc7_ktx(36492, 8, 8, 4, 99);
    DecalTextureRules rules = {};
    ASSERT_TRUE(decal_texture_check_file(good.data(), (u32)good.size(), 0, "good", &rules, nullptr));
    Pcg32 g;
    pcg32_seed(&g, 0xdeca15u, 93);
    const std::string base(good.begin(), good.end());
    std::string body = base;
    u32 accepted = 0;
    TestLogCapture quiet;
    for (u32 i = 0; i < 2000; i++) {
        ktx_mutation_step(&body, base, &g, 36492);
        if (quiet.lines.size() > 256) quiet.lines.clear();
        DecalTextureRules r = {8, 36492};
        if (!decal_texture_check_file(body.data(), (u32)body.size(), 1, "fuzz", &r, nullptr)) continue;
        accepted++;
        // What passes is a whole 8 x 8 BC7 chain the GPU takes.
        GpuTextureDesc td = {};
        td.data = body.data();
        td.size = (u32)body.size();
        GpuTexture t = gpu_make_texture(&td);
        EXPECT_NE(t, 0u);
        if (t) gpu_destroy_texture(t);
    }
    EXPECT_GT(accepted, 20u);
}

// ---- Binning against a brute-force reference ----

struct Poly {
    std::vector<Vec3> v;
};

f32 plane_eval(const f32 p[4], Vec3 q) {
    return p[0] * q.x + p[1] * q.y + p[2] * q.z + p[3];
}

// Sutherland-Hodgman: the part of the polygon where plane >= 0.
Poly clip(const Poly& in, const f32 plane[4]) {
    Poly out;
    size_t n = in.v.size();
    for (size_t i = 0; i < n; i++) {
        Vec3 a = in.v[i], b = in.v[(i + 1) % n];
        f32 da = plane_eval(plane, a), db = plane_eval(plane, b);
        if (da >= 0) out.v.push_back(a);
        if ((da >= 0) != (db >= 0)) {
            f32 t = da / (da - db);
            out.v.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t});
        }
    }
    return out;
}

// A convex solid: its faces and inward planes.
struct Solid {
    std::vector<Poly> faces;
    std::vector<std::array<f32, 4>> planes;
};

Vec3 unproject(const Camera& cam, f32 x, f32 y, f32 z) {
    const f32* m = cam.inv_view_proj;
    f32 v[4];
    for (u32 r = 0; r < 4; r++) v[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    return {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
}

f32 view_distance(const Camera& cam, Vec3 p) {
    return -(cam.view[2] * p.x + cam.view[6] * p.y + cam.view[10] * p.z + cam.view[14]);
}

// The point on the pixel ray through (x, y) at view distance d (depth 0 lies past the far plane).
Vec3 ray_point(const Camera& cam, f32 x, f32 y, f32 d) {
    Vec3 a = unproject(cam, x, y, 1), b = unproject(cam, x, y, 0.5f);
    f32 da = view_distance(cam, a), db = view_distance(cam, b), t = (d - da) / (db - da);
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

std::array<f32, 4> plane_through(Vec3 a, Vec3 b, Vec3 c, Vec3 inside) {
    Vec3 u = {b.x - a.x, b.y - a.y, b.z - a.z}, w = {c.x - a.x, c.y - a.y, c.z - a.z};
    Vec3 n = {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
    std::array<f32, 4> p = {n.x, n.y, n.z, -(n.x * a.x + n.y * a.y + n.z * a.z)};
    if (plane_eval(p.data(), inside) < 0)
        for (f32& e : p) e = -e;
    return p;
}

// A hexahedron from 8 corners: 0-3 one end, 4-7 the other, in the same winding.
Solid hexahedron(const Vec3 c[8]) {
    Solid s;
    Vec3 mid = {};
    for (u32 i = 0; i < 8; i++) mid = {mid.x + c[i].x / 8, mid.y + c[i].y / 8, mid.z + c[i].z / 8};
    const u32 quads[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    for (const auto& q : quads) {
        s.faces.push_back({{c[q[0]], c[q[1]], c[q[2]], c[q[3]]}});
        s.planes.push_back(plane_through(c[q[0]], c[q[1]], c[q[2]], mid));
    }
    return s;
}

bool face_meets(const Solid& a, const Solid& b) {
    for (const Poly& f : a.faces) {
        Poly p = f;
        for (const auto& pl : b.planes) p = clip(p, pl.data());
        if (p.v.size() >= 3) return true;
    }
    return false;
}

// Two convex solids meet when a face of one keeps some area inside the other.
bool solids_meet(const Solid& a, const Solid& b) {
    return face_meets(a, b) || face_meets(b, a);
}

// The quad of a tile at view distance d: its four corners on the pixel rays.
Poly tile_quad(const Camera& cam, f32 x0, f32 x1, f32 y0, f32 y1, f32 d) {
    return {
        {ray_point(cam, x0, y0, d), ray_point(cam, x1, y0, d), ray_point(cam, x1, y1, d), ray_point(cam, x0, y1, d)}};
}

f32 poly_area(const Poly& p) {
    Vec3 n = {};
    for (size_t i = 0; i + 2 < p.v.size(); i++) {
        Vec3 a = p.v[0], b = p.v[i + 1], c = p.v[i + 2];
        Vec3 u = {b.x - a.x, b.y - a.y, b.z - a.z}, w = {c.x - a.x, c.y - a.y, c.z - a.z};
        n = {n.x + u.y * w.z - u.z * w.y, n.y + u.z * w.x - u.x * w.z, n.z + u.x * w.y - u.y * w.x};
    }
    return 0.5f * sqrtf(n.x * n.x + n.y * n.y + n.z * n.z);
}

TEST_F(DecalsTest, tile_bitmasks_have_no_false_negatives_against_a_brute_force_test) {
    const u32 W = 160, H = 96;  // 5 x 3 tiles
    init(128, W, H, nullptr, 2);
    look(W, H);
    // The two views of a stereo frame: 0.8 to either side of the culling camera.
    Camera eyes[2];
    for (u32 v = 0; v < 2; v++) {
        CameraDesc c = {{v ? 0.8f : -0.8f, 0, 10}, {v ? 0.8f : -0.8f, 0, 0}, {}, 0, 60};
        camera_init(&eyes[v], &c);
        eyes[v].near_plane = cam.near_plane;
        eyes[v].far_plane = cam.far_plane;
        camera_update(&eyes[v], W, H);
    }
    Pcg32 g;
    pcg32_seed(&g, 0xb1a5u, 3);
    auto next = [&](f32 lo, f32 hi) {
        return lo + (hi - lo) * (f32)pcg32_range_u32(&g, 0, 1u << 20) / (f32)(1u << 20);
    };
    for (u32 i = 0; i < 100; i++) {
        RendererDecalDesc d = decal_at(next(-8, 8), next(-5, 5), next(-30, 5), 1, (u8)pcg32_range_u32(&g, 0, 3));
        d.size[0] = next(0.05f, 4), d.size[1] = next(0.05f, 4), d.size[2] = next(0.05f, 4);
        const f32 dir[3] = {next(-1, 1), next(-1, 1), next(-1, 1) + 0.01f}, up[3] = {0, 1, 0};
        decal_look_rotation(dir, up, d.rotation);
        decal_system_create(&s, &d);
    }
    wait_for_pipelines();
    // Without depth, then over a flat surface 12 units out (reversed depth: (n f / z + n) / (f - n)).
    GpuRenderTargetDesc td = {};
    td.label = "decal test depth";
    td.width = W;
    td.height = H;
    td.depth_only = td.needs_depth = 1;
    td.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    GpuRenderTarget depth_target = gpu_make_render_target(&td);
    const f32 wall = 12.0f;
    struct Case {
        u32 views, with_depth;
    };
    const Case cases[] = {{1, 0}, {1, 1}, {2, 0}};
    for (const Case& run : cases) {
        SCOPED_TRACE(run.views == 2 ? "two views" : run.with_depth ? "one view over a surface" : "one view");
        const u32 with_depth = run.with_depth;
        const u32 tiles = s.tiles_x * s.tiles_y, view_words = tiles * s.words_alloc * 2, words = view_words * run.views;
        GpuBufferDesc rd = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, words * 4, 0, nullptr, 1, "bitmask readback", 0};
        GpuBuffer rb = gpu_make_buffer(&rd);
        gpu_begin_frame();
        GpuTexture depth = 0;
        if (with_depth) {
            GpuPassDesc pass = {};
            pass.render_target = depth_target;
            pass.clear_depth =
                (cam.near_plane * cam.far_plane / wall + cam.near_plane) / (cam.far_plane - cam.near_plane);
            gpu_begin_pass(&pass);
            gpu_end_pass();
            depth = gpu_get_render_target_depth(depth_target);
            gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
        }
        const Camera* one[1] = {&cam};
        const Camera* both[2] = {&eyes[0], &eyes[1]};
        decal_system_dispatch(&s, &cam, run.views == 2 ? both : one, run.views, depth);
        gpu_copy_buffer(rb, 0, s.tile_bitmask, 0, words * 4);
        gpu_queue_buffer_read(rb);
        gpu_end_frame();
        gpu_wait_idle();
        std::vector<u32> mask(words);
        ASSERT_EQ(gpu_get_buffer_read(rb, 0, mask.data(), words * 4), 1u);
        gpu_destroy_buffer(rb);
        ASSERT_GT(s.visible_count, 20u);

        u32 hits = 0, set_bits = 0;
        for (u32 j = 0; j < run.views; j++)
            for (u32 k = 0; k < s.visible_count; k++) {
                // View j's region of the bitmask, binned through its own camera.
                const Camera& view = run.views == 2 ? eyes[j] : cam;
                const u32* region = mask.data() + j * view_words;
                DecalGpuRecord g2;
                decal_gpu_record_pack(decal_system_get(&s, s.visible[k]), &g2);
                // The box's corners from its rows: centre and half axes.
                Vec3 e[3], c = {};
                for (u32 a = 0; a < 3; a++) {
                    const f32* r = g2.rows[a];
                    f32 l2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
                    e[a] = {r[0] / l2, r[1] / l2, r[2] / l2};
                    c = {c.x - r[3] * e[a].x, c.y - r[3] * e[a].y, c.z - r[3] * e[a].z};
                }
                Vec3 box[8];
                const i32 sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
                for (u32 i = 0; i < 8; i++) {
                    f32 a = (f32)sx[i & 3], b = (f32)sy[i & 3], z = i < 4 ? -1.0f : 1.0f;
                    box[i] = {c.x + a * e[0].x + b * e[1].x + z * e[2].x, c.y + a * e[0].y + b * e[1].y + z * e[2].y,
                              c.z + a * e[0].z + b * e[1].z + z * e[2].z};
                }
                Solid box_solid = hexahedron(box);
                for (u32 ty = 0; ty < s.tiles_y; ty++)
                    for (u32 tx = 0; tx < s.tiles_x; tx++) {
                        f32 x0 = 2.0f * (f32)(tx * 32) / (f32)W - 1,
                            x1 = 2.0f * (f32)std::min((tx + 1) * 32, W) / (f32)W - 1;
                        f32 y0 = 1 - 2.0f * (f32)(ty * 32) / (f32)H,
                            y1 = 1 - 2.0f * (f32)std::min((ty + 1) * 32, H) / (f32)H;
                        u32 t = ty * s.tiles_x + tx;
                        u32 depth_word = region[t * s.words_alloc * 2 + k / 32];
                        u32 column_word = region[t * s.words_alloc * 2 + s.words_alloc + k / 32];
                        bool depth_bit = depth_word >> (k & 31) & 1u, column_bit = column_word >> (k & 31) & 1u;
                        set_bits += with_depth ? depth_bit : column_bit;
                        const f32 nx[4] = {x0, x1, x1, x0}, ny[4] = {y0, y0, y1, y1};
                        Vec3 fr[8];
                        for (u32 i = 0; i < 8; i++)
                            fr[i] = ray_point(view, nx[i & 3], ny[i & 3], i < 4 ? view.near_plane : view.far_plane);
                        bool column_meets = solids_meet(box_solid, hexahedron(fr));
                        // Over the flat surface the tile's depth range is the one quad of it.
                        bool depth_meets = column_meets;
                        if (with_depth) {
                            Poly q = tile_quad(view, x0, x1, y0, y1, wall);
                            for (const auto& pl : box_solid.planes) q = clip(q, pl.data());
                            depth_meets = q.v.size() >= 3 && poly_area(q) > 1e-6f;
                        }
                        if (column_meets) {
                            EXPECT_TRUE(column_bit) << "view " << j << " decal " << k << " tile " << tx << "," << ty;
                        }
                        if (!depth_meets) continue;
                        hits++;
                        EXPECT_TRUE(depth_bit) << with_depth << " decal " << k << " tile " << tx << "," << ty;
                    }
            }
        EXPECT_GT(hits, with_depth ? 5u : 50u * run.views);
        // Tight enough to matter: not every tile of the rows a box spans.
        EXPECT_LT(set_bits, hits * 3) << with_depth;
    }
    gpu_destroy_render_target(depth_target);
}

// 16384 x 16384 pixels are 512 x 512 tiles; 65,537 decals are 2,049 words, two sets per tile: the
// bitmask passes 4 GiB (a 32-bit size wraps to 2 MiB). It is refused with its ERROR instead of
// made short, nothing is drawn, and a resize to a size that fits brings the tile buffers back.
TEST_F(DecalsTest, a_tile_bitmask_past_four_gib_is_refused_not_wrapped) {
    {
        TestLogCapture log;
        init(65537, 16384, 16384);
        std::vector<std::string> errors;
        for (const auto& l : log.lines)
            if (l.level == OS_LOG_ERROR) errors.push_back(l.message);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0],
                  "decals: 65537 decals over 512x512 tiles and 1 views need a 4297064448 byte tile bitmask, more than "
                  "a buffer holds; no decals are drawn at this size");
    }
    EXPECT_EQ(decal_tile_bitmask_bytes(&s), 512ull * 512 * 2049 * 2 * 4);
    EXPECT_EQ(s.tile_bitmask, 0u);
    EXPECT_EQ(s.tile_meta, 0u);
    EXPECT_EQ(s.tile_debug, 0u);
    look(16384, 16384);
    RendererDecalDesc d = decal_at(0, 0, 0, 1, 0);
    decal_system_create(&s, &d);
    wait_for_pipelines();
    const Camera* views[1] = {&cam};
    decal_system_dispatch(&s, &cam, views, 1, 0);
    EXPECT_EQ(s.visible_count, 0u);
    EXPECT_EQ(decal_system_resize(&s, 128, 96), 1u);
    EXPECT_EQ(decal_tile_bitmask_bytes(&s), 4ull * 3 * 2049 * 2 * 4);
    EXPECT_NE(s.tile_bitmask, 0u);
    EXPECT_NE(s.tile_meta, 0u);
    EXPECT_NE(s.tile_debug, 0u);
}

using DecalsDeathTest = DecalsTest;

TEST_F(DecalsDeathTest, api_misuse_asserts) {
    init(0);
    EXPECT_EQ(s.max_decals, 256u);
    RendererDecalDesc empty = decal_at(0, 0, 0, 1, 0);
    empty.layers = 0;
    EXPECT_DEATH(decal_system_create(&s, &empty), "assert triggered: decals: create with empty layers");
    RendererDecalDesc d = decal_at(0, 0, 0, 1, 0);
    u64 h = 0;
    for (u32 i = 0; i < 256; i++) h = decal_system_create(&s, &d);
    EXPECT_DEATH(decal_system_set(&s, h, &empty), "assert triggered: decals: set with empty layers");
    EXPECT_DEATH(decal_system_create(&s, &d), "assert triggered: decals: count exceeds max_decals \\(256\\)");
    // Stale handles are ignored and give null.
    decal_system_remove(&s, h);
    decal_system_remove(&s, h);
    decal_system_set_visible(&s, h, 0);
    EXPECT_EQ(decal_system_get(&s, h), nullptr);
}

}  // namespace
