// View modes: the mode table and the setter's refusals; on lavapipe with validation a whole
// renderer draws the overdraw view of stacked boxes (each covering surface one increment), the
// normals view of an axis-aligned box against a CPU reference of its faces, the wireframe view
// against the box's projected edges, the composite's heat ramp of the overdraw counts, nothing
// for "lit",
// and a mode asked for during the frame's draw from the next frame on.
#include "engine/rendering/renderer_view_modes.h"

#include <math.h>

#include <string>
#include <vector>

#include "instances_test_util.h"

namespace {

TEST(RendererViewModes, the_mode_table_names_formats_and_permissions) {
    struct Case {
        u32 mode;
        const char* name;
        bool overrides;
        u32 format;
        bool allowed_without, allowed_with;
    } cases[] = {
        {0, "lit", false, GPU_TEXTURE_FORMAT_RGBA8, true, true},
        {1, "unlit", false, GPU_TEXTURE_FORMAT_RGBA8, false, true},
        {2, "normals", true, GPU_TEXTURE_FORMAT_RGBA8, false, true},
        {3, "lod", true, GPU_TEXTURE_FORMAT_RGBA8, false, true},
        {4, "overdraw", true, GPU_TEXTURE_FORMAT_R16F, true, true},
        {5, "wireframe", true, GPU_TEXTURE_FORMAT_RGBA8, true, true},
        {6, "", false, GPU_TEXTURE_FORMAT_RGBA8, false, false},
    };
    RendererState r = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_STREQ(renderer_view_mode_name(c.mode), c.name);
        EXPECT_EQ(renderer_view_mode_valid(c.mode), c.mode < 6);
        if (c.mode < 6) {
            EXPECT_EQ((u32)renderer_view_mode_from_name(c.name), c.mode);
        }
        EXPECT_EQ(renderer_view_mode_overrides(c.mode), c.overrides);
        EXPECT_EQ(renderer_view_mode_target_format(c.mode), c.format);
        r.view_modes = 0;
        EXPECT_EQ(renderer_view_mode_allowed(&r, c.mode), c.allowed_without);
        r.view_modes = 1;
        EXPECT_EQ(renderer_view_mode_allowed(&r, c.mode), c.allowed_with);
    }
    // Names compare exactly.
    EXPECT_EQ(renderer_view_mode_from_name("Wireframe"), RENDERER_VIEW_MODE_NONE);
    EXPECT_EQ(renderer_view_mode_from_name(nullptr), RENDERER_VIEW_MODE_NONE);
    EXPECT_EQ(renderer_view_mode_from_name(""), RENDERER_VIEW_MODE_NONE);
}

// A record function that asks for a view mode once, during the frame's draw.
struct VmAsk {
    u32 mode = RENDERER_VIEW_MODE_NONE;
    u32 answer = 0;
};

void vm_ask_record(RendererState* r, RendererPhaseContext*, void* user) {
    VmAsk* a = (VmAsk*)user;
    if (a->mode == RENDERER_VIEW_MODE_NONE) return;
    a->answer = renderer_set_view_mode(r, a->mode);
    a->mode = RENDERER_VIEW_MODE_NONE;
}

struct RendererViewModesTest : DrawnSceneFixture {
    RendererViewModeState* modes() { return r->view_mode_state; }
    void draw() {
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        gpu_begin_frame();
        renderer_update(r, &begin);
        gpu_end_frame();
        gpu_wait_idle();
    }
    // Frames until the mode's view-mode target is drawn (its pipelines compile on the first ones).
    bool draw_until_target() {
        for (u32 i = 0; i < 4000; i++) {
            draw();
            if (modes()->target) return true;
            os_sleep_us(2000);
        }
        return false;
    }
    // One frame drawn once no pipeline compiles: the composite's may still be compiling after the
    // target's first frame, on a loaded machine for many frames.
    bool draw_until_composited() {
        for (u32 i = 0; i < 4000 && gpu_pipelines_pending(); i++) {
            draw();
            os_sleep_us(2000);
        }
        if (gpu_pipelines_pending()) return false;
        run_frames(1);
        return true;
    }
    // Three stacked boxes (overdraw counts 0 to 3) in the overdraw view, drawn until composited.
    void composite_stacked_boxes(const char* material_name) {
        MaterialHandle m = flat(material_name, {1, 1, 1, 1}, 0);
        u64 cube = box(-0.5f, 0.5f);
        for (f32 z : {1.5f, 0.0f, -4.0f}) place(cube, m, 0, 0, z);
        ASSERT_EQ(renderer_set_view_mode(r, RENDERER_VIEW_MODE_OVERDRAW), 1u);
        ASSERT_TRUE(draw_until_target());
        ASSERT_TRUE(draw_until_composited());
    }
    // The view-mode target's texels as f32 (R16F: one a texel; RGBA8: four, 0 to 255).
    std::vector<f32> target_texels(u32 format) {
        GpuTexture t = gpu_get_render_target_color(modes()->target, 0);
        if (format == GPU_TEXTURE_FORMAT_R16F) return read_half_texels(t, 1);
        std::vector<u8> bytes(kSide * kSide * 4);
        EXPECT_NE(gpu_read_texture(t, 0, 0, bytes.data(), (u32)bytes.size()), 0u);
        return std::vector<f32>(bytes.begin(), bytes.end());
    }
    std::vector<Pt> outline(const f32 corners[4][3]) {
        std::vector<Pt> p;
        for (u32 i = 0; i < 4; i++) {
            f32 s[2];
            project_to_screen(cam.view_proj, corners[i], (f32)kSide, (f32)kSide, s);
            p.push_back({s[0], s[1]});
        }
        return hull(p);
    }
    // A unit box with one normal per face (24 corners); the faces away from +z, +x and
    // +y come first: the surface views draw without depth, so later triangles cover earlier ones.
    u64 faced_box() {
        // -z, +x, +y, then -x, -y, +z: the camera at +z, left of and below the box sees the last three.
        const f32 normals[6][3] = {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
        std::vector<f32> pos, nrm;
        std::vector<u16> idx;
        for (u32 f = 0; f < 6; f++) {
            const f32* n = normals[f];
            u32 axis = n[0] != 0 ? 0 : n[1] != 0 ? 1 : 2;
            u32 u = (axis + 1) % 3, v = (axis + 2) % 3;
            u16 base = (u16)(pos.size() / 3);
            for (u32 k = 0; k < 4; k++) {
                f32 p[3];
                p[axis] = 0.5f * n[axis];
                p[u] = k & 1 ? 0.5f : -0.5f;
                p[v] = k & 2 ? 0.5f : -0.5f;
                pos.insert(pos.end(), {p[0], p[1], p[2]});
                nrm.insert(nrm.end(), {n[0], n[1], n[2]});
            }
            idx.insert(idx.end(),
                       {base, (u16)(base + 1), (u16)(base + 2), (u16)(base + 2), (u16)(base + 1), (u16)(base + 3)});
        }
        SubMeshDesc d = {};
        d.vertex_count = (u32)pos.size() / 3;
        d.index_count = (u32)idx.size();
        d.indices = idx.data();
        d.positions = pos.data();
        d.normals = nrm.data();
        return renderer_upload_submesh(r, &d);
    }
};

TEST_F(RendererViewModesTest, refusals_name_the_mode_and_change_nothing) {
    struct Case {
        u32 mode;
        u32 result;
        const char* line;
    } cases[] = {
        {7, 0, "renderer: view mode '' is not supported on this platform"},
        {2, 0, "renderer: view mode 'normals' needs RendererInitDesc.view_modes"},
        {1, 0, "renderer: view mode 'unlit' needs RendererInitDesc.view_modes"},
        {4, 1, nullptr},
        {0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        u32 before = renderer_view_mode(r);
        TestLogCapture log;
        EXPECT_EQ(renderer_set_view_mode(r, c.mode), c.result);
        if (c.line) {
            EXPECT_EQ(log.last(), c.line);
            EXPECT_EQ(renderer_view_mode(r), before);
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.last();
            EXPECT_EQ(renderer_view_mode(r), c.mode);
        }
    }
}

TEST_F(RendererViewModesTest, overdraw_counts_every_surface_drawn_over_a_pixel) {
    MaterialHandle m = flat("vm_overdraw", {1, 1, 1, 1}, 0);
    u64 cube = box(-0.5f, 0.5f);
    const f32 depths[3] = {1.5f, 0.0f, -4.0f};
    std::vector<std::vector<Pt>> fronts;
    for (f32 z : depths) {
        place(cube, m, 0, 0, z);
        // Only the face towards the camera is drawn: the others face away (culled) or edge-on.
        const f32 c[4][3] = {
            {-0.5f, -0.5f, z + 0.5f}, {0.5f, -0.5f, z + 0.5f}, {-0.5f, 0.5f, z + 0.5f}, {0.5f, 0.5f, z + 0.5f}};
        fronts.push_back(outline(c));
    }
    ASSERT_EQ(renderer_set_view_mode(r, RENDERER_VIEW_MODE_OVERDRAW), 1u);
    ASSERT_TRUE(draw_until_target());
    std::vector<f32> count = target_texels(GPU_TEXTURE_FORMAT_R16F);
    u32 bad = 0, judged[4] = {};
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
            u32 want = 0;
            bool edge = false;
            for (const auto& f : fronts) {
                f32 d = inside_by(f, q);
                edge |= fabsf(d) < 1.0f;
                want += d >= 1.0f;
            }
            if (edge) continue;
            judged[want]++;
            bad += count[y * kSide + x] != (f32)want;
        }
    EXPECT_EQ(bad, 0u);
    for (u32 n = 0; n < 4; n++) EXPECT_GT(judged[n], 10u) << n;
}

TEST_F(RendererViewModesTest, the_normals_view_of_an_axis_aligned_box_matches_its_faces) {
    // Normals need the material shaders' view-mode variants, so this renderer is made with them.
    renderer_shutdown(r);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = d.output_height = kSide;
    d.max_submeshes = 64;
    d.max_submesh_instances = 1024;
    d.view_modes = 1;
    r = renderer_init(&d);
    ASSERT_TRUE(renderer_view_modes_enabled(r));
    MaterialHandle m = flat("vm_normals", {1, 1, 1, 1}, 0);
    const f32 at[3] = {1.0f, 0.8f, 0.0f};
    place(faced_box(), m, at[0], at[1], at[2]);
    ASSERT_EQ(renderer_set_view_mode(r, RENDERER_VIEW_MODE_NORMALS), 1u);
    ASSERT_TRUE(draw_until_target());
    std::vector<f32> px = target_texels(GPU_TEXTURE_FORMAT_RGBA8);
    // The three faces the camera sees: +z, -x and -y, as screen outlines.
    struct Seen {
        f32 n[3];
        std::vector<Pt> outline;
    };
    std::vector<Seen> seen;
    const f32 normals[3][3] = {{0, 0, 1}, {-1, 0, 0}, {0, -1, 0}};
    for (const auto& n : normals) {
        u32 axis = n[0] != 0 ? 0 : n[1] != 0 ? 1 : 2;
        u32 u = (axis + 1) % 3, v = (axis + 2) % 3;
        f32 c[4][3];
        for (u32 k = 0; k < 4; k++) {
            c[k][axis] = at[axis] + 0.5f * n[axis];
            c[k][u] = at[u] + (k & 1 ? 0.5f : -0.5f);
            c[k][v] = at[v] + (k & 2 ? 0.5f : -0.5f);
        }
        seen.push_back({{n[0], n[1], n[2]}, outline(c)});
    }
    u32 bad = 0, inside = 0, outside = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
            const Seen* owner = nullptr;
            bool edge = false;
            for (const Seen& s : seen) {
                f32 dist = inside_by(s.outline, q);
                edge |= fabsf(dist) < 1.0f;
                if (dist >= 1.0f) owner = &s;
            }
            if (edge) continue;
            const f32* got = &px[(y * kSide + x) * 4];
            for (u32 c = 0; c < 3; c++) {
                f32 want = owner ? roundf((owner->n[c] * 0.5f + 0.5f) * 255.0f) : 0.0f;
                bad += fabsf(got[c] - want) > 1.0f;
            }
            bad += got[3] != (owner ? 255.0f : 0.0f);
            (owner ? inside : outside)++;
        }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(inside, 100u);
    EXPECT_GT(outside, 100u);
}

TEST_F(RendererViewModesTest, lit_draws_no_view_target_and_a_change_during_the_draw_waits_a_frame) {
    MaterialHandle m = flat("vm_lit", {1, 1, 1, 1}, 0);
    place(box(-0.5f, 0.5f), m, 0, 0, 0);
    VmAsk ask;
    RendererFeatureDesc fd = {};
    fd.name = "vm_asker";
    fd.user = &ask;
    fd.record[RENDERER_PHASE_HDR_OPAQUE] = vm_ask_record;
    ASSERT_NE(renderer_add_feature(r, &fd), 0u);
    draw();
    EXPECT_EQ(modes()->target, 0u) << "lit makes no view-mode target";

    ask.mode = RENDERER_VIEW_MODE_OVERDRAW;
    draw();
    EXPECT_EQ(ask.answer, 1u);
    EXPECT_EQ(renderer_view_mode(r), (u32)RENDERER_VIEW_MODE_LIT) << "changed inside the frame's draw";
    EXPECT_EQ(modes()->target, 0u);
    ASSERT_TRUE(draw_until_target());
    EXPECT_EQ(renderer_view_mode(r), (u32)RENDERER_VIEW_MODE_OVERDRAW);
}

// The distance from q to the segment a-b, in pixels.
f32 vm_segment_distance(Pt a, Pt b, Pt q) {
    f32 dx = b.x - a.x, dy = b.y - a.y;
    f32 len2 = dx * dx + dy * dy;
    f32 t = len2 > 0 ? ((q.x - a.x) * dx + (q.y - a.y) * dy) / len2 : 0.0f;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    f32 ex = a.x + t * dx - q.x, ey = a.y + t * dy - q.y;
    return sqrtf(ex * ex + ey * ey);
}

// The composite's heat ramp of an overdraw count: 0 black, 1 blue, 2 green, 4 yellow, 8 and more red.
void vm_heat(f32 count, f32 out[3]) {
    const f32 ramp[5][3] = {{0, 0, 0}, {0, 0.2f, 1}, {0, 0.9f, 0.2f}, {1, 0.9f, 0}, {1, 0.1f, 0}};
    f32 n = log2f(count > 0.5f ? count : 0.5f) + 1.0f;
    n = n < 0 ? 0 : n > 4 ? 4 : n;
    u32 i = (u32)floorf(n), j = i < 4 ? i + 1 : 4;
    for (u32 c = 0; c < 3; c++) out[c] = ramp[i][c] + (ramp[j][c] - ramp[i][c]) * (n - (f32)i);
}

// The wireframe view of a box: only its face towards the camera is drawn (the rest face away),
// so the target holds that face's four sides and its diagonal in the line colour over the
// backdrop. A pixel more than 1.5 from every edge is backdrop; every pixel step along an edge has
// a line pixel beside it; the composite shows the target as it is.
TEST_F(RendererViewModesTest, the_wireframe_view_draws_the_edges_of_the_faces_it_sees) {
    MaterialHandle m = flat("vm_wire", {1, 1, 1, 1}, 0);
    const f32 at[3] = {0.4f, -0.3f, 0.0f};
    place(box(-0.5f, 0.5f), m, at[0], at[1], at[2]);
    ASSERT_EQ(renderer_set_view_mode(r, RENDERER_VIEW_MODE_WIREFRAME), 1u);
    ASSERT_TRUE(draw_until_target());
    ASSERT_TRUE(draw_until_composited());
    std::vector<f32> px = target_texels(GPU_TEXTURE_FORMAT_RGBA8);
    // The front face's corners (vertices 4..7 of the box) and its triangles' edges.
    Pt c[4];
    for (u32 i = 0; i < 4; i++) {
        const f32 w[3] = {at[0] + (i & 1 ? 0.5f : -0.5f), at[1] + (i & 2 ? 0.5f : -0.5f), at[2] + 0.5f};
        f32 sc[2];
        project_to_screen(cam.view_proj, w, (f32)kSide, (f32)kSide, sc);
        c[i] = {sc[0], sc[1]};
    }
    const u32 edges[5][2] = {{0, 1}, {1, 2}, {2, 0}, {1, 3}, {3, 2}};
    const f32 backdrop[4] = {19, 20, 23, 255}, line[4] = {230, 242, 255, 255};
    auto is = [&](u32 x, u32 y, const f32 want[4]) {
        const f32* got = &px[(y * kSide + x) * 4];
        for (u32 k = 0; k < 4; k++)
            if (fabsf(got[k] - want[k]) > 1.0f) return false;
        return true;
    };
    u32 bad_far = 0, far = 0, bad_step = 0, steps = 0;
    for (u32 y = 0; y < kSide; y++)
        for (u32 x = 0; x < kSide; x++) {
            Pt q = {(f32)x + 0.5f, (f32)y + 0.5f};
            f32 d = 1e9f;
            for (const auto& e : edges) d = fminf(d, vm_segment_distance(c[e[0]], c[e[1]], q));
            if (d < 1.5f) continue;
            far++;
            bad_far += !is(x, y, backdrop);
        }
    for (const auto& e : edges) {
        Pt a = c[e[0]], b = c[e[1]];
        u32 n = (u32)fmaxf(fabsf(b.x - a.x), fabsf(b.y - a.y));
        for (u32 i = 1; i < n; i++) {
            f32 t = (f32)i / (f32)n;
            i32 x = (i32)(a.x + t * (b.x - a.x)), y = (i32)(a.y + t * (b.y - a.y));
            bool found = false;
            for (i32 oy = -1; oy <= 1; oy++)
                for (i32 ox = -1; ox <= 1; ox++) {
                    i32 u = x + ox, v = y + oy;
                    if (u >= 0 && v >= 0 && u < (i32)kSide && v < (i32)kSide) found |= is((u32)u, (u32)v, line);
                }
            steps++;
            bad_step += !found;
        }
    }
    EXPECT_EQ(bad_far, 0u);
    EXPECT_GT(far, 1000u);
    EXPECT_EQ(bad_step, 0u);
    EXPECT_GT(steps, 60u);
    // The composite passes the target through.
    std::vector<f32> shown = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    u32 bad_shown = 0;
    for (size_t i = 0; i < shown.size(); i++)
        bad_shown += fabsf(shown[i] * 255.0f - (i % 4 == 3 ? 255.0f : px[i])) > 1.5f;
    EXPECT_EQ(bad_shown, 0u);
}

// The composite over the overdraw view: each output pixel is the heat ramp of the count the
// view-mode target holds there (stacked boxes give counts 0 to 3).
TEST_F(RendererViewModesTest, the_composite_shows_overdraw_counts_as_its_heat_ramp) {
    ASSERT_NO_FATAL_FAILURE(composite_stacked_boxes("vm_heat"));
    std::vector<f32> count = target_texels(GPU_TEXTURE_FORMAT_R16F);
    std::vector<f32> shown = read_half_texels(gpu_get_render_target_color(output, 0), 4);
    u32 bad = 0, seen[4] = {};
    for (u32 i = 0; i < kSide * kSide; i++) {
        f32 want[3];
        vm_heat(count[i], want);
        for (u32 c = 0; c < 3; c++) bad += fabsf(shown[i * 4 + c] - want[c]) > 2e-3f;
        bad += shown[i * 4 + 3] != 1.0f;
        if (count[i] < 4) seen[(u32)count[i]]++;
    }
    EXPECT_EQ(bad, 0u);
    for (u32 n = 0; n < 4; n++) EXPECT_GT(seen[n], 10u) << n;
}

// The composite follows the output: moved through outputs of other layouts (formats, depth; more
// of them than a renderer usually meets) and back, it draws the heat ramp into each with a
// pipeline of that output's layout (no validation error).
TEST_F(RendererViewModesTest, the_composite_follows_an_output_of_another_format) {
    ASSERT_NO_FATAL_FAILURE(composite_stacked_boxes("vm_heat_moved"));
    struct VmLayout {
        u32 format, depth;
    };
    const VmLayout layouts[] = {{GPU_TEXTURE_FORMAT_RGBA8, 0},   {GPU_TEXTURE_FORMAT_RGBA8_SRGB, 0},
                                {GPU_TEXTURE_FORMAT_RGBA32F, 0}, {GPU_TEXTURE_FORMAT_RGBA16_UNORM, 0},
                                {GPU_TEXTURE_FORMAT_RGBA16F, 1}, {GPU_TEXTURE_FORMAT_RGBA8, 1}};
    for (const VmLayout& l : layouts) {
        SCOPED_TRACE(testing::Message() << "format " << l.format << ", depth " << l.depth);
        GpuRenderTarget moved = renderer_test_output(kSide, kSide, "view modes moved output", l.format, 0, l.depth);
        ASSERT_NE(moved, 0u);
        renderer_set_output_target(r, moved, kSide, kSide);
        ASSERT_TRUE(draw_until_composited());
        EXPECT_EQ(gpu_validation_error_count(), 0u);
        std::vector<f32> count = target_texels(GPU_TEXTURE_FORMAT_R16F);
        std::vector<f32> shown =
            renderer_test_read_rgba(gpu_get_render_target_color(moved, 0), l.format, kSide * kSide);
        u32 bad = 0;
        for (u32 i = 0; i < kSide * kSide; i++) {
            f32 want[3];
            vm_heat(count[i], want);
            for (u32 c = 0; c < 3; c++) bad += fabsf(shown[i * 4 + c] - want[c]) > 1.5f / 255.0f;
        }
        EXPECT_EQ(bad, 0u);
        renderer_set_output_target(r, output, kSide, kSide);
        ASSERT_TRUE(draw_until_composited());
        gpu_destroy_render_target(moved);
    }
    EXPECT_EQ(gpu_validation_error_count(), 0u);
    renderer_shutdown(r);
    r = nullptr;
}

}  // namespace
