// UI surfaces in the renderer's scene, on lavapipe with validation: a panel of four coloured
// quarters drawn into a surface and shown on a quad (flat facing the camera, turned to the camera
// by the billboard, bent along either axis) is read back at the projected corners; the mip chain's
// first level is the mean of the level above; 256 surfaces made and released leave no GPU or
// renderer object behind.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/ui/ui_renderer_frames.h"
#include "engine/ui/ui_surface.h"
#include "engine/ui/ui_test_quat.h"

namespace {

// Draws small layouts into UI surfaces, shows them on quads in a rendered scene and compares the
// pixels read back with positions worked out on the CPU. A test fills a UISurfaceDesc, stores the
// created surface in the fixture and runs scene_frame, directly or through scene_until; each such
// frame draws the surface first and the scene that samples it afterwards. project() repeats the
// surface's bend, scale, rotation and translation, so a change to that geometry has to be made
// there as well. The last test makes its surfaces outside the fixture's pointer and compares
// object counts instead of pixels.
const u32 SW = 64, SH = 32;  // the surfaces' canvas

// Red, green / blue, black quarters of the canvas, top row first.
void quarters_layout() {
    UIElementDesc root = {};
    root.id = Weave_GetElementId(Weave_String{true, 8, "quarters"});
    // The root stacks the two rows, while the rows leave their direction at zero, which puts their
    // two boxes side by side.
    root.direction = WEAVE_TOP_TO_BOTTOM;
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    const u8 colors[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    const char* names[4] = {"q0", "q1", "q2", "q3"};
    for (u32 row = 0; row < 2; row++) {
        UIElementDesc line = {};
        line.id = Weave_GetElementId(Weave_String{true, 4, row ? "row1" : "row0"});
        Weave__OpenElement();
        ui_element_configure(&line, __FILE__, __LINE__);
        for (u32 col = 0; col < 2; col++) {
            const u8* c = colors[row * 2 + col];
            // Each box is 32 x 16, so the four fill the 64 x 32 canvas without a gap and the clear
            // colour does not show between them.
            ur_leaf(ur_box(names[row * 2 + col], SW / 2, SH / 2, c[0], c[1], c[2]));
        }
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

// Columns of one pixel, red and blue in turn: every texel of the first mip level mixes both.
void stripes_layout() {
    UIElementDesc root = {};
    root.id = Weave_GetElementId(Weave_String{true, 7, "stripes"});
    Weave__OpenElement();
    ui_element_configure(&root, __FILE__, __LINE__);
    for (u32 i = 0; i < SW; i++) {
        UIElementDesc d = ur_box("s", 1, SH, i % 2 ? 0 : 255, 0, i % 2 ? 255 : 0);
        // The box is made under one shared name, so its id is replaced by one that includes the
        // column; otherwise 64 elements would carry the same id.
        d.id = Weave_GetElementIdWithIndex(Weave_String{true, 1, "s"}, i);
        ur_leaf(d);
    }
    Weave__CloseElement();
}


// Adds one surface and the layout drawn into it to the renderer fixture. While `surface` is null,
// scene_frame skips the surface pass, so a test can keep running frames after a destroy, provided
// it clears the pointer first.
struct UiSurfaceScene : UiRendererFrames {
    UISurface* surface = nullptr;
    // Called on each frame that has a surface. A test that wants other contents replaces it before
    // its first frame.
    void (*surface_layout)() = quarters_layout;

    void SetUp() override {
        // This and the leak check are set before the base SetUp runs, so that it can take them
        // into account.
        max_render_targets = 512;  // a full table of surfaces beside the output and the UI's own
        no_leaks = true;
        UiRendererFrames::SetUp();
        look_from(0, 0, 3);
    }
    void look_from(f32 x, f32 y, f32 z) {
        CameraDesc c = {};
        c.position[0] = x, c.position[1] = y, c.position[2] = z;
        camera_init(&camera, &c);
        // Has to follow each change of position: project() reads the camera's matrix and rotation,
        // which must match the RW x RH image being checked.
        camera_update(&camera, RW, RH);
    }
    // One frame: the surface drawn, the window UI empty, the surfaces placed, the scene drawn.
    void scene_frame() {
        gpu_begin_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        if (surface) {
            // Nested inside the window's UI frame: begin points the UI at the surface's target and
            // layout, and end gives the window's back before ui_end_frame.
            ui_surface_begin(ui, surface);
            surface_layout();
            ui_surface_end(ui, surface);
        }
        ui_end_frame(ui);
        // Runs after the camera is set and before the renderer draws, so a billboard is turned for
        // the same camera that renders this frame.
        ui_surfaces_update(ui, &camera);
        renderer_update(renderer, &begin);
        gpu_end_frame();
        // Waits for the GPU, so a read after this call sees the finished frame.
        gpu_wait_idle();
    }
    template <typename Done>
    bool scene_until(Done done) {
        return steps_until([&] { scene_frame(); }, done);
    }
    // The output pixel of texture coordinate (u, v) on the surface, by its mesh's formula.
    void project(const UISurfaceDesc& d, f32 u, f32 v, f32 out[2]) {
        // Texture coordinates become a flat sheet in x and z centred on the origin, with y as its
        // front. For example (0.12, 0.12) becomes (-0.38, 0, -0.38), which a 2 x 1 surface scales
        // to (-0.76, 0, -0.38).
        f32 local[3] = {u - 0.5f, 0, v - 0.5f};
        f32 o = d.bend_vertical ? v : u;
        // Nearly flat surfaces skip the arc, whose formulas divide by the bend.
        if (fabsf(d.bend) > 1e-4f) {
            // The angle runs from -bend/2 to bend/2 along an arc of length 1 and radius 1/bend.
            // With a bend of 1.5708 and u = 0.88, theta is 0.597, the offset along the axis 0.358
            // and the depth 0.110.
            f32 theta = (o - 0.5f) * d.bend;
            f32 a = sinf(theta) / d.bend, depth = (1 - cosf(theta)) / d.bend;
            // The depth is scaled by the length of the bent axis, so the arc stays circular in the
            // world. It is done here because the scaling step below leaves y alone.
            local[1] = depth * (d.bend_vertical ? surface->world_h : surface->world_w);
            if (d.bend_vertical)
                local[2] = a;
            else
                local[0] = a;
        }
        f32 scaled[3] = {local[0] * surface->world_w, local[1], local[2] * surface->world_h};
        f32 rotation[4];
        if (d.oriented)
            memcpy(rotation, d.rotation, sizeof rotation);
        else
            ui_surface_billboard(camera.rot, rotation);
        // Rotation comes after scaling and before the position is added; in another order the
        // sheet would be stretched along the wrong axes or swung about the world's origin.
        f32 world[3];
        ui_test_rotate(rotation, scaled, world);
        for (u32 i = 0; i < 3; i++) world[i] += d.position[i];
        project_to_screen(camera.view_proj, world, (f32)RW, (f32)RH, out);
    }
};

UISurfaceDesc facing_desc() {
    UISurfaceDesc d = {};
    d.canvas_w = SW;
    d.canvas_h = SH;
    // No height is given. It follows from the canvas shape, 2 * 32 / 64 = 1, which is the z scale
    // the test expects.
    d.width = 2;  // 32 pixels a unit: 2 x 1 units
    d.oriented = 1;
    // The sine and cosine of 45 degrees, half of the quarter turn about x that this quaternion
    // makes.
    const f32 h = sqrtf(0.5f);
    d.rotation[0] = h, d.rotation[3] = h;  // +y (the front) to +z, +z (texture rows) to -y
    d.clear_color[3] = 1;
    return d;
}

TEST_F(UiSurfaceScene, a_panel_drawn_into_a_surface_shows_its_quarters_at_the_projected_corners) {
    struct Case {
        const char* what;
        f32 camera[3];
        u32 oriented;
        f32 bend;
        u32 vertical;
    } cases[] = {
        {"flat, facing the camera", {0, 0, 3}, 1, 0, 0},
        {"billboard, the camera above and to the side", {1.5f, 1.0f, 2.5f}, 0, 0, 0},
        {"bent along its width", {0, 0, 3}, 1, 1.5707964f, 0},
        {"bent along its height", {0, 0, 3}, 1, 1.2f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        look_from(c.camera[0], c.camera[1], c.camera[2]);
        UISurfaceDesc d = facing_desc();
        d.oriented = c.oriented;
        d.bend = c.bend;
        d.bend_vertical = c.vertical;
        surface = ui_surface_create(ui, renderer, &d);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(surface->instance, 0u);
        // Texture coordinates 12% in from each corner, the quarter's colour expected there.
        struct Probe {
            f32 u, v;
            i32 r, g, b;
        } probes[] = {{0.12f, 0.12f, 255, 0, 0}, {0.88f, 0.12f, 0, 255, 0}, {0.12f, 0.88f, 0, 0, 255}, {0.88f, 0.88f, 0, 0, 0}};
        // Used for polling, so a mismatch only returns false and another frame is tried. Up to 3
        // steps of 255 are allowed in each colour channel.
        auto shown = [&] {
            std::vector<u8> px = read("ui_surface_scene.png");
            for (const Probe& p : probes) {
                f32 at[2];
                project(d, p.u, p.v, at);
                // Checked before indexing, since a point projected off the image would read
                // outside the pixel buffer.
                if (at[0] < 0 || at[1] < 0 || at[0] >= RW || at[1] >= RH) return false;
                const u8* got = &px[((u32)at[1] * RW + (u32)at[0]) * 4];
                if (abs(got[0] - p.r) > 3 || abs(got[1] - p.g) > 3 || abs(got[2] - p.b) > 3) return false;
            }
            return true;
        };
        EXPECT_TRUE(scene_until(shown)) << "the surface's quarters never showed at the projected corners";
        // The same probes are checked once more, one by one, so that a failure names the pixel and
        // colour that were wrong.
        std::vector<u8> px = read("ui_surface_scene.png");
        for (const Probe& p : probes) {
            f32 at[2];
            project(d, p.u, p.v, at);
            ASSERT_TRUE(at[0] >= 0 && at[1] >= 0 && at[0] < RW && at[1] < RH) << p.u << "," << p.v;
            ui_pixels_expect(px, RW, {{"quarter", (u32)at[0], (u32)at[1], p.r, p.g, p.b}});
        }
        ui_pixels_expect(px, RW, {{"the scene outside the surface", 2, 2, 255, 255, 255}});
        // Placed every frame, the bent axis keeps its length (the arc neither flattens nor deepens).
        const RendererSubmeshInstance* placed = renderer_get_submesh_instance(renderer, surface->instance);
        ASSERT_NE(placed, nullptr);
        // The y scale equals the length of the bent axis: 2 when bent along the width, 1 along the
        // height, and 1 when flat. It is the factor project() applies to the depth.
        EXPECT_FLOAT_EQ(placed->transform.scale[1], c.bend == 0 ? 1.0f : c.vertical ? 1.0f : 2.0f);
        EXPECT_FLOAT_EQ(placed->transform.scale[0], 2.0f);
        EXPECT_FLOAT_EQ(placed->transform.scale[2], 1.0f);
        ui_surface_destroy(ui, surface);
        // Cleared before the next frames, or scene_frame would draw into the destroyed surface.
        // The three frames then let its delayed release happen before the next case.
        surface = nullptr;
        for (u32 i = 0; i < 3; i++) scene_frame();
    }
}

TEST_F(UiSurfaceScene, the_first_mip_level_is_the_mean_of_the_surface_texels) {
    UISurfaceDesc d = facing_desc();
    d.mips = 1;
    surface_layout = stripes_layout;
    surface = ui_surface_create(ui, renderer, &d);
    ASSERT_NE(surface, nullptr);
    // The 64 x 32 canvas halves through widths 64, 32, 16, 8, 4, 2 and 1, which makes seven
    // levels.
    ASSERT_EQ(surface->mip_levels, 7u);
    ASSERT_NE(surface->mip_texture, 0u);
    // Waits until the quad samples the mip texture instead of the surface's target. The levels are
    // read only after that, when they have been generated.
    EXPECT_TRUE(scene_until([&] { return !surface->mips_failed && surface->bound_texture == surface->mip_texture; }))
        << "the mip chain was never generated and bound";
    std::vector<u8> target(SW * SH * 4), level0(SW * SH * 4), level1(SW / 2 * SH / 2 * 4);
    ASSERT_NE(gpu_read_texture(gpu_get_render_target_color(surface->target, 0), 0, 0, target.data(),
                               (u32)target.size()),
              0u);
    ASSERT_NE(gpu_read_texture(surface->mip_texture, 0, 0, level0.data(), (u32)level0.size()), 0u);
    ASSERT_NE(gpu_read_texture(surface->mip_texture, 1, 0, level1.data(), (u32)level1.size()), 0u);
    EXPECT_EQ(level0, target) << "level 0 is the surface's own pixels";
    // Four bytes make a pixel: byte 0 is the red of the first column, and byte 6 is 4 + 2, the
    // blue of the second.
    EXPECT_EQ(target[0], 255);
    EXPECT_EQ(target[6], 255) << "the second column is blue";
    u32 off = 0;
    for (u32 y = 0; y < SH / 2; y++)
        for (u32 x = 0; x < SW / 2; x++)
            for (u32 c = 0; c < 4; c++) {
                auto at = [&](u32 px, u32 py) { return (i32)level0[((py * SW) + px) * 4 + c]; };
                // Each texel of level 1 covers a 2 x 2 block of level 0. Comparing four times the
                // texel with the sum avoids fractions: two red and two blue columns give a red sum
                // of 510, and a stored 127 or 128 gives 508 or 512, both within the limit of 4.
                i32 sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                i32 got = level1[((y * SW / 2) + x) * 4 + c];
                off += abs(got * 4 - sum) > 4;
            }
    EXPECT_EQ(off, 0u) << "texels of level 1 farther than 1/255 from the mean of level 0";
}

TEST_F(UiSurfaceScene, a_full_table_of_surfaces_is_made_and_released_without_a_leak) {
    u32 textures_before, limit;
    // Counted after SetUp, so what the fixture itself made is in the baseline and only the
    // surfaces can change the totals.
    gpu_texture_counts(&textures_before, &limit);
    u32 targets_before = gpu_render_target_count();
    u32 submeshes_before = renderer_submesh_count(renderer);
    u32 instances_before = renderer_submesh_instance_count(renderer);
    u32 materials_before, material_limit;
    renderer_material_counts(renderer, &materials_before, &material_limit);
    std::vector<UISurface*> all;
    for (u32 i = 0; i < UI_SURFACE_SLOTS; i++) {
        UISurfaceDesc d = facing_desc();
        d.canvas_w = d.canvas_h = 8;
        // Odd surfaces get mips and each third one is bent, so all four combinations of bent or
        // flat, with or without mips, are made and released.
        d.mips = i % 2;
        d.bend = i % 3 ? 0.0f : 0.5f;
        all.push_back(ui_surface_create(ui, renderer, &d));
        ASSERT_NE(all.back(), nullptr) << i;
        ASSERT_NE(all.back()->target, 0u) << i;
        ASSERT_NE(all.back()->instance, 0u) << i;
        ASSERT_EQ(all.back()->mip_texture != 0, d.mips != 0) << i;
    }
    EXPECT_EQ(renderer_submesh_count(renderer), submeshes_before + UI_SURFACE_SLOTS);
    EXPECT_EQ(renderer_submesh_instance_count(renderer), instances_before + UI_SURFACE_SLOTS);
    // The fixture's pointer is null here, so nothing is drawn into these surfaces, but all their
    // quads are placed and go through one rendered frame before the release.
    scene_frame();
    for (UISurface* s : all) ui_surface_destroy(ui, s);
    // A destroyed surface is held for three frame starts, so comparing counts any earlier would
    // still find its objects.
    for (u32 i = 0; i < 3; i++) scene_frame();
    // The pointers can still be read because they refer to slots in the UI's own table, which
    // outlives the surfaces.
    for (UISurface* s : all) EXPECT_EQ(s->in_use, 0u);
    u32 textures_after, materials_after;
    gpu_texture_counts(&textures_after, &limit);
    renderer_material_counts(renderer, &materials_after, &material_limit);
    EXPECT_EQ(gpu_render_target_count(), targets_before);
    EXPECT_EQ(textures_after, textures_before);
    EXPECT_EQ(renderer_submesh_count(renderer), submeshes_before);
    EXPECT_EQ(renderer_submesh_instance_count(renderer), instances_before);
    EXPECT_EQ(materials_after, materials_before);
}

}  // namespace
