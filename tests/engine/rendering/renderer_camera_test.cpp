// View and camera maths checked analytically: reversed depth, column-major layout under an
// asymmetric rotation, frustum planes against brute-force clip tests, lens shift, look-at,
// mirrored views, the stereo union and the refusals that keep the previous matrices.
#include "engine/rendering/renderer_camera.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "lib/rng.h"
#include "support/test_log_capture.h"

namespace {

bool depth_01(void) {
    return (gpu_get_clip_conventions() >> 32) != 0;
}

void mul4(f32 out[4], const f32 m[16], const f32 p[4]) {
    for (u32 r = 0; r < 4; r++) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * p[3];
}

Camera test_camera(void) {
    Camera c = {};
    c.rot[3] = 1.0f;
    c.fov = 60.0f;
    c.near_plane = 0.1f;
    c.far_plane = 1000.0f;
    return c;
}

TEST(RendererCamera, reversed_depth_of_a_plane_follows_the_closed_form) {
    Camera c = test_camera();
    camera_update(&c, 1920, 1080);
    const f64 N = 0.1, F = 1000.0;
    for (f64 d : {0.1, 0.5, 1.0, 10.0, 250.0, 999.0, 5000.0}) {
        f32 p[4] = {0.0f, 0.0f, (f32)-d, 1.0f}, clip[4];
        mul4(clip, c.view_proj, p);
        f64 depth = (f64)clip[2] / clip[3];
        f64 expected = depth_01() ? N / (F - N) + N * F / ((F - N) * d) : ((F + N) * d - 2.0 * F * N) / ((F - N) * d);
        EXPECT_NEAR(depth, expected, 1e-6 * fmax(1.0, fabs(expected))) << "plane at " << d;
    }
}

// An infinite far plane, or one whose product with the near plane overflows f32, gives the limit
// of the projection: finite matrices and planes, and a depth that still falls with distance.
TEST(RendererCamera, infinite_and_huge_far_planes_give_finite_matrices) {
    const f32 cases[][2] = {{0.3f, INFINITY}, {10.0f, 1e38f}};
    for (const auto& nf : cases) {
        Camera c = test_camera();
        c.near_plane = nf[0], c.far_plane = nf[1];
        camera_update(&c, 1920, 1080);
        for (u32 i = 0; i < 16; i++) {
            EXPECT_TRUE(isfinite(c.proj[i])) << nf[1] << " proj " << i;
            EXPECT_TRUE(isfinite(c.view_proj[i])) << nf[1] << " view_proj " << i;
            EXPECT_TRUE(isfinite(c.inv_view_proj[i])) << nf[1] << " inv_view_proj " << i;
        }
        for (u32 i = 0; i < 24; i++) EXPECT_TRUE(isfinite(c.frustum.planes[i / 4][i % 4])) << nf[1] << " plane " << i;
        f64 depth[2];
        for (u32 k = 0; k < 2; k++) {
            f32 p[4] = {0.0f, 0.0f, k ? -1e6f : -100.0f, 1.0f}, clip[4];
            mul4(clip, c.view_proj, p);
            depth[k] = (f64)clip[2] / clip[3];
        }
        EXPECT_NE(depth[0], depth[1]) << nf[1];
        EXPECT_LT(fabs(depth[1]), 1.0 + 1e-6) << nf[1];
    }
}

TEST(RendererCamera, matrices_are_column_major_under_an_asymmetric_rotation) {
    Camera c = test_camera();
    // 40 degrees about the unit axis (1, 2, 3) / sqrt(14): no symmetry hides a transposition.
    f32 s = sinf(0.34906585f), k = 1.0f / sqrtf(14.0f);
    c.rot[0] = s * k, c.rot[1] = 2 * s * k, c.rot[2] = 3 * s * k, c.rot[3] = cosf(0.34906585f);
    c.pos[0] = 1.0f, c.pos[1] = -2.0f, c.pos[2] = 3.5f;
    camera_update(&c, 800, 600);
    Vec3 r = camera_right(&c), u = camera_up(&c), f = camera_forward(&c);
    // Row 0 is the right axis: elements 0, 4, 8; the translation sits in elements 12 to 14.
    EXPECT_NEAR(c.view[0], r.x, 1e-6);
    EXPECT_NEAR(c.view[4], r.y, 1e-6);
    EXPECT_NEAR(c.view[8], r.z, 1e-6);
    EXPECT_NEAR(c.view[1], u.x, 1e-6);
    EXPECT_NEAR(c.view[2], -f.x, 1e-6);
    EXPECT_EQ(c.view[3], 0.0f);
    EXPECT_EQ(c.view[15], 1.0f);
    EXPECT_NE(c.view[1], c.view[4]);
    // A point two units ahead of the camera lands on the view's -Z axis.
    f32 p[4] = {c.pos[0] + 2 * f.x, c.pos[1] + 2 * f.y, c.pos[2] + 2 * f.z, 1.0f}, v[4];
    mul4(v, c.view, p);
    EXPECT_NEAR(v[0], 0.0f, 1e-5);
    EXPECT_NEAR(v[1], 0.0f, 1e-5);
    EXPECT_NEAR(v[2], -2.0f, 1e-5);
    // The inverse undoes the view-projection.
    f32 id[16];
    mat4_mul(id, c.inv_view_proj, c.view_proj);
    for (u32 i = 0; i < 16; i++) EXPECT_NEAR(id[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-4) << i;
}

TEST(RendererCamera, frustum_planes_agree_with_clip_space_tests) {
    Camera c = test_camera();
    c.rot[1] = sinf(0.3f), c.rot[3] = cosf(0.3f);
    c.pos[1] = 4.0f;
    camera_set_lens_shift(&c, 0.2f, -0.1f);
    camera_update(&c, 640, 480);
    Rng rng;
    rng_init(&rng, RNG_KIND_PCG32, 82);
    u32 inside = 0, checked = 0;
    for (u32 i = 0; i < 4000; i++) {
        f32 p[4] = {rng_next_f32(&rng) * 40 - 20, rng_next_f32(&rng) * 40 - 16, rng_next_f32(&rng) * 40 - 20, 1.0f},
            clip[4];
        mul4(clip, c.view_proj, p);
        f32 w = clip[3];
        f32 margins[6] = {w + clip[0], w - clip[0], w + clip[1], w - clip[1], w + clip[2], w - clip[2]};
        bool near_edge = false, brute = true;
        for (f32 m : margins) near_edge |= fabsf(m) < 1e-3f * fabsf(w) + 1e-4f, brute &= m >= 0.0f;
        if (near_edge) continue;
        bool planes = true;
        for (u32 k = 0; k < 6; k++) {
            const f32* pl = c.frustum.planes[k];
            planes &= pl[0] * p[0] + pl[1] * p[1] + pl[2] * p[2] + pl[3] >= 0.0f;
        }
        EXPECT_EQ(planes, brute) << i;
        inside += brute;
        checked++;
    }
    EXPECT_GT(inside, 50u);
    EXPECT_GT(checked, 3000u);
}

TEST(RendererCamera, tangents_lens_shift_and_defaults) {
    Camera c = {};
    f32 t[4];
    camera_tangents(&c, 16.0f / 9.0f, t);
    EXPECT_NEAR(t[3], 0.57735f, 1e-5);
    EXPECT_NEAR(t[1], 1.02640f, 1e-5);
    EXPECT_NEAR(t[0], -1.02640f, 1e-5);
    camera_set_lens_shift(&c, 1.0f, 0.0f);
    f32 s[4];
    camera_tangents(&c, 16.0f / 9.0f, s);
    f32 half = (t[1] - t[0]) * 0.5f;
    EXPECT_NEAR(s[0], t[0] + half, 1e-5);
    EXPECT_NEAR(s[1], t[1] + half, 1e-5);
    EXPECT_EQ(s[3], t[3]);
    c = {};
    c.rot[3] = 1.0f;
    camera_update(&c, 100, 100);
    EXPECT_EQ(c.near_plane, 0.3f);
    EXPECT_EQ(c.far_plane, 10000.0f);
    // 90 degrees across at the origin: the left plane's normal is (1, 0, -1) / sqrt 2.
    camera_set_tangents(&c, -1.0f, 1.0f, -1.0f, 1.0f);
    camera_set_lens_shift(&c, 0.0f, 0.0f);
    camera_update(&c, 100, 100);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(c.view[i], i % 5 == 0 ? 1.0f : 0.0f);
    EXPECT_NEAR(c.frustum.planes[0][0], 0.70710678f, 1e-6);
    EXPECT_NEAR(c.frustum.planes[0][2], -0.70710678f, 1e-6);
    EXPECT_NEAR(c.frustum.planes[0][3], 0.0f, 1e-6);
}

TEST(RendererCamera, refused_sizes_keep_the_previous_matrices) {
    Camera c = test_camera();
    camera_update(&c, 320, 200);
    Camera before = c;
    // A field of view of 180 degrees or more has no finite tangent: its tangent turns negative
    // and would give an upside-down projection.
    struct Case {
        u32 w, h;
        f32 near_plane, far_plane, fov;
    } cases[] = {{320, 0, 0.1f, 1000.0f, 60.0f}, {320, 200, 10.0f, 5.0f, 60.0f},    {320, 200, 7.0f, 7.0f, 60.0f},
                 {0, 200, 0.1f, 1000.0f, 60.0f}, {320, 200, 0.1f, 1000.0f, 180.0f}, {320, 200, 0.1f, 1000.0f, 250.0f}};
    for (const Case& k : cases) {
        c.near_plane = k.near_plane;
        c.far_plane = k.far_plane;
        c.fov = k.fov;
        TestLogCapture log;
        camera_update_matrices(&c, k.w, k.h);
        EXPECT_EQ(memcmp(c.view_proj, before.view_proj, sizeof c.view_proj), 0);
        EXPECT_EQ(memcmp(c.proj, before.proj, sizeof c.proj), 0);
        EXPECT_EQ(c.aspect, before.aspect);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_NE(log.lines[0].message.find("the matrices stay"), std::string::npos);
    }
}

TEST(RendererCamera, singular_and_degenerate_inputs) {
    Camera c = test_camera();
    memset(c.inv_view_proj, 0, sizeof c.inv_view_proj);
    f32 m[16] = {};
    EXPECT_FALSE(mat4_inverse(c.inv_view_proj, m));
    Vec3 point, dir;
    camera_screen_ray(&c, 10, 10, 100, 100, &point, &dir);
    EXPECT_EQ(dir.x, 0.0f);
    EXPECT_EQ(dir.y, 0.0f);
    EXPECT_EQ(dir.z, 0.0f);
    Camera good = test_camera();
    camera_update(&good, 100, 100);
    f32 in_plane[3] = {5.0f, 1.0f, 0.0f}, screen[2];  // w = 0: in the camera's plane
    project_to_screen(good.view_proj, in_plane, 100, 60, screen);
    EXPECT_EQ(screen[0], 50.0f);
    EXPECT_EQ(screen[1], 30.0f);
    camera_screen_ray(&good, 50, 50, 100, 100, &point, &dir);
    EXPECT_NEAR(dir.z, -1.0f, 1e-5);
    // Clip depth 1 (or -1) stands for the near plane; reversed, it lies a hair beyond it.
    EXPECT_NEAR(point.z, -0.1f, 1e-4);
    struct Entry {
        f32 a, b, dist2;
    } lods[3] = {{0, 0, 4.0f}, {0, 0, 16.0f}, {0, 0, -1.0f}};
    LodDistanceTable one = {1, lods}, three = {3, lods};
    f32 o[3] = {}, at2[3] = {2, 0, 0}, at1[3] = {1, 0, 0}, far_away[3] = {100, 0, 0};
    EXPECT_EQ(lod_pick_by_distance(&one, o, far_away), 0u);
    EXPECT_EQ(lod_pick_by_distance(&three, o, at1), 0u);
    EXPECT_EQ(lod_pick_by_distance(&three, o, at2), 1u);  // equal to the threshold: the next entry
    EXPECT_EQ(lod_pick_by_distance(&three, o, far_away), 2u);
}

// A ray from a pixel, followed well beyond the near plane, projects back onto that pixel, at the
// corners too and for a camera far from the world origin.
TEST(RendererCamera, screen_rays_project_back_onto_their_pixels) {
    const f32 pixels[][2] = {{0.5f, 0.5f}, {1919.5f, 1079.5f}, {0.0f, 1080.0f}, {960.5f, 300.5f}};
    for (f32 away : {3.0f, 3000.0f}) {
        Camera c = test_camera();
        c.pos[0] = away, c.pos[1] = 2.0f, c.pos[2] = -away;
        const f32 target[3] = {away + 0.3f, 1.8f, -away - 1.0f};
        camera_look_at(&c, target);
        camera_update(&c, 1920, 1080);
        for (const auto& px : pixels) {
            Vec3 point, dir;
            camera_screen_ray(&c, px[0], px[1], 1920, 1080, &point, &dir);
            const f32 along[3] = {c.pos[0] + dir.x * 50.0f, c.pos[1] + dir.y * 50.0f, c.pos[2] + dir.z * 50.0f};
            f32 screen[2];
            project_to_screen(c.view_proj, along, 1920, 1080, screen);
            EXPECT_NEAR(screen[0], px[0], 0.05f) << away << " at " << px[0] << ", " << px[1];
            EXPECT_NEAR(screen[1], px[1], 0.05f) << away << " at " << px[0] << ", " << px[1];
        }
    }
}

TEST(RendererCamera, look_at_yaws_then_pitches) {
    struct Case {
        f32 target[3];
        f32 q[4];
    } cases[] = {{{1, 0, 0}, {0, -0.70711f, 0, 0.70711f}}, {{0, -1, -1}, {-0.38268f, 0, 0, 0.92388f}}};
    for (const Case& k : cases) {
        Camera c = test_camera();
        camera_look_at(&c, k.target);
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(c.rot[i], k.q[i], 1e-5) << i;
        Vec3 f = camera_forward(&c);
        f32 len = sqrtf(k.target[0] * k.target[0] + k.target[1] * k.target[1] + k.target[2] * k.target[2]);
        EXPECT_NEAR(f.x, k.target[0] / len, 1e-5);
        EXPECT_NEAR(f.y, k.target[1] / len, 1e-5);
    }
}

TEST(RendererCamera, mirrored_view_reflects_and_clips_at_the_plane) {
    Camera c = test_camera();
    c.pos[1] = 2.0f, c.pos[2] = 6.0f;
    f32 origin[3] = {0, 0, 0};
    camera_look_at(&c, origin);
    camera_update(&c, 400, 300);
    RendererViewParams src, mir;
    view_params_from_camera(&src, &c, c.proj, 400, 300, 1, nullptr);
    EXPECT_EQ(src.history_reset, 1);
    EXPECT_EQ(memcmp(src.prev_view_proj, src.view_proj_unjittered, sizeof src.prev_view_proj), 0);
    const f32 plane[4] = {0.0f, 2.0f, 0.0f, 0.0f};  // y = 0, normalised by the call
    view_params_mirrored(&mir, &src, plane, 400, 300);
    EXPECT_NEAR(mir.position[1], -2.0f, 1e-5);
    EXPECT_NEAR(mir.position[2], 6.0f, 1e-5);
    EXPECT_EQ(mir.mirror_plane[1], 1.0f);
    // A point above the plane seen directly and its reflection seen in the mirror: x flips, y stays.
    f32 p[4] = {0.7f, 0.5f, -1.0f, 1.0f}, q[4] = {0.7f, -0.5f, -1.0f, 1.0f}, vp[4], vq[4];
    mul4(vp, src.view, p);
    mul4(vq, mir.view, q);
    EXPECT_NEAR(vq[0], -vp[0], 1e-4);
    EXPECT_NEAR(vq[1], vp[1], 1e-4);
    EXPECT_NEAR(vq[2], vp[2], 1e-4);
    if (depth_01()) {
        // The oblique near plane lies on the mirror: points on it reach the near depth 1.
        for (f32 x : {-1.0f, 0.0f, 2.0f}) {
            f32 on[4] = {x, 0.0f, -2.0f, 1.0f}, clip[4];
            mul4(clip, mir.view_proj, on);
            EXPECT_NEAR(clip[2] / clip[3], 1.0f, 1e-4) << x;
        }
    }
}

// Seen in the mirror, the camera's own side of the plane is kept with depth falling along each
// ray, and the other side, between the mirrored camera and the plane, is clipped: for a camera
// above the plane, below it, and on it (where no near plane can lie on the mirror).
TEST(RendererCamera, mirrored_view_keeps_the_cameras_side_wherever_the_camera_is) {
    if (!depth_01()) GTEST_SKIP() << "reversed depth only";
    const f32 heights[] = {2.0f, -2.0f, 0.0f};
    for (f32 height : heights) {
        Camera c = test_camera();
        c.pos[1] = height, c.pos[2] = 6.0f;
        f32 target[3] = {0.0f, height * 0.5f, 0.0f};
        if (height == 0.0f) target[1] = -0.5f;
        camera_look_at(&c, target);
        camera_update(&c, 400, 300);
        RendererViewParams src, mir;
        view_params_from_camera(&src, &c, c.proj, 400, 300, 1, nullptr);
        const f32 plane[4] = {0.0f, 1.0f, 0.0f, 0.0f};
        view_params_mirrored(&mir, &src, plane, 400, 300);
        f32 side = height < 0.0f ? -1.0f : 1.0f;
        const f32* m = mir.position;
        const f32 near_pt[3] = {0.3f, 0.5f * side, 0.0f};
        f32 depth[3];
        for (u32 k = 0; k < 3; k++) {
            f32 t = k == 0 ? 1.0f : k == 1 ? 2.0f : 0.5f;  // on the ray, farther, and before the plane
            f32 p[4] = {m[0] + t * (near_pt[0] - m[0]), m[1] + t * (near_pt[1] - m[1]), m[2] + t * (near_pt[2] - m[2]),
                        1.0f};
            f32 clip[4];
            mul4(clip, mir.view_proj, p);
            EXPECT_GT(clip[3], 0.0f) << height << " point " << k;
            depth[k] = clip[2] / clip[3];
        }
        EXPECT_GT(depth[0], depth[1] + 1e-4f) << height;
        for (u32 k = 0; k < 2; k++) {
            EXPECT_GE(depth[k], 0.0f) << height << " point " << k;
            EXPECT_LE(depth[k], 1.0f) << height << " point " << k;
        }
        if (height != 0.0f) {
            EXPECT_GT(depth[2], 1.0f) << height;
        }
    }
}

TEST(RendererCamera, stereo_union_encloses_both_eyes) {
    Camera eyes[2] = {test_camera(), test_camera()};
    eyes[0].pos[0] = -0.032f;
    eyes[1].pos[0] = 0.032f;
    camera_set_tangents(&eyes[0], -1.2f, 0.9f, -1.0f, 1.1f);
    camera_set_tangents(&eyes[1], -0.9f, 1.2f, -1.1f, 1.0f);
    for (Camera& e : eyes) camera_update(&e, 1000, 1000);
    Camera u;
    camera_stereo_union(&u, &eyes[0], &eyes[1]);
    EXPECT_NEAR(u.lod_origin[0], 0.0f, 1e-6);
    EXPECT_GT(u.pos[2], 0.0f);          // pulled back behind the eyes
    EXPECT_NEAR(u.pos[0], 0.0f, 1e-6);  // between them: the edges meet on the middle line
    for (const Camera& e : eyes) {
        Vec3 corners[8];
        camera_slice_corners(&e, 1.0f, 500.0f, corners);
        for (const Vec3& p : corners)
            for (u32 k = 0; k < 4; k++) {
                const f32* pl = u.frustum.planes[k];
                EXPECT_GE(pl[0] * p.x + pl[1] * p.y + pl[2] * p.z + pl[3], -1e-3f) << k;
            }
    }
}

// Eyes whose frusta differ: inner edges wider than the outer ones, one eye higher, one behind the
// other, and an eye turned outward. Every point of each eye's frustum, from its near to its far
// plane, lies inside the union's side planes and between its near and far distances.
TEST(RendererCamera, stereo_union_encloses_eyes_that_differ) {
    const struct {
        const char* what;
        f32 left[4], right[4];  // tangents left, right, bottom, top
        f32 offset[3];          // right eye from the left one
        f32 yaw;                // of the right eye, radians (positive turns it left)
    } rows[] = {
        {"inner edges wider", {-0.9f, 1.2f, -1.0f, 1.0f}, {-1.2f, 0.9f, -1.0f, 1.0f}, {0.064f, 0, 0}, 0},
        {"one eye higher", {-1.0f, 1.0f, -1.0f, 1.0f}, {-1.0f, 1.0f, -1.0f, 1.0f}, {0.064f, 0.1f, 0}, 0},
        {"one eye behind", {-1.0f, 1.0f, -1.0f, 1.0f}, {-1.0f, 1.0f, -1.0f, 1.0f}, {0.064f, 0, 0.1f}, 0},
        {"turned outward", {-1.0f, 1.0f, -1.0f, 1.0f}, {-1.0f, 1.0f, -1.0f, 1.0f}, {0.064f, 0, 0}, -0.3f},
    };
    for (const auto& row : rows) {
        Camera eyes[2] = {test_camera(), test_camera()};
        for (u32 i = 0; i < 3; i++) eyes[1].pos[i] = row.offset[i];
        eyes[1].rot[1] = sinf(row.yaw * 0.5f), eyes[1].rot[3] = cosf(row.yaw * 0.5f);
        camera_set_tangents(&eyes[0], row.left[0], row.left[1], row.left[2], row.left[3]);
        camera_set_tangents(&eyes[1], row.right[0], row.right[1], row.right[2], row.right[3]);
        eyes[1].near_plane = 0.05f, eyes[1].far_plane = 50.0f;
        for (Camera& e : eyes) camera_update(&e, 1000, 1000);
        Camera u;
        camera_stereo_union(&u, &eyes[0], &eyes[1]);
        Vec3 uf = camera_forward(&u);
        for (const Camera& e : eyes) {
            Vec3 corners[8];
            camera_slice_corners(&e, e.near_plane, e.far_plane, corners);
            for (const Vec3& p : corners) {
                for (u32 k = 0; k < 4; k++) {
                    const f32* pl = u.frustum.planes[k];
                    EXPECT_GE(pl[0] * p.x + pl[1] * p.y + pl[2] * p.z + pl[3], -1e-4f) << row.what << " side " << k;
                }
                f32 depth = (p.x - u.pos[0]) * uf.x + (p.y - u.pos[1]) * uf.y + (p.z - u.pos[2]) * uf.z;
                EXPECT_GE(depth, u.near_plane - 1e-4f) << row.what;
                EXPECT_LE(depth, u.far_plane + 1e-3f) << row.what;
            }
        }
    }
}

TEST(RendererCamera, history_step_corrects_for_the_origin_cell) {
    RendererViewMatricesDesc d = {};
    for (u32 i = 0; i < 16; i += 5) d.view[i] = d.proj[i] = 1.0f;
    d.position[0] = 3.0f;
    d.near = 0.1f, d.far = 100.0f, d.width = 8, d.height = 4;
    ViewHistory h = {};
    RendererViewParams first, second;
    view_params_from_matrices(&first, &d, &h);
    EXPECT_EQ(first.history_reset, 1);
    d.origin[0] = 10;
    d.jitter_x = 0.25f;
    view_params_from_matrices(&second, &d, &h);
    EXPECT_EQ(second.history_reset, 0);
    EXPECT_EQ(second.prev_position[0], 3.0f - 10.0f);
    EXPECT_EQ(second.prev_view_proj[12], 10.0f);  // a point here sat 10 cells further in the old cell
    EXPECT_EQ(second.proj[8], 0.25f);
    EXPECT_EQ(second.proj_unjittered[8], 0.0f);
    u8 compact[RENDERER_VIEW_COMPACT_SIZE];
    memset(compact, 0xFF, sizeof compact);
    view_params_compact(compact, &second);
    i32 w;
    memcpy(&w, compact + 144, 4);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(compact[155], 0);
    EXPECT_EQ(cell_index(-0.5f, 0.0, 1.0), -1);
    EXPECT_EQ(cell_offset(3, 1.5, 2.0), 4.5f);
    f32 center[3] = {0, 0, 0}, half[3] = {1, 2, 3}, n[3] = {0, -1, 0};
    EXPECT_EQ(box_plane_max_distance(center, half, n, -1.0f), 3.0f);
}


TEST(RendererCamera, cell_index_saturates_far_cells_and_puts_nan_in_cell_0) {
    const f32 nan = NAN;
    struct Case {
        f32 local;
        f64 origin, size;
        i32 expect;
    } cases[] = {
        {-0.5f, 0.0, 1.0, -1},
        {2.5f, 10.0, 4.0, 3},
        {nan, 0.0, 1.0, 0},
        {1.0f, 0.0, 0.0, INT32_MAX},   // division by zero: +inf
        {-1.0f, 0.0, 0.0, INT32_MIN},  // -inf
        {1e30f, 0.0, 1.0, INT32_MAX},
        {-1e30f, 0.0, 1.0, INT32_MIN},
        {0.0f, 2147483646.5, 1.0, 2147483646},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cell_index(c.local, c.origin, c.size), c.expect) << c.local << " + " << c.origin << " / " << c.size;
}

f32 quat_length(const f32 q[4]) {
    return sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

TEST(RendererCamera, camera_init_defaults_euler_and_vertical_looks) {
    Camera c;
    memset(&c, 0xAB, sizeof c);
    camera_init(&c, nullptr);
    EXPECT_EQ(c.pos[0], 0.0f);
    EXPECT_EQ(c.pos[2], 3.0f);
    EXPECT_NEAR(c.rot[3], 1.0f, 1e-6f);
    EXPECT_NEAR(c.rot[0] * c.rot[0] + c.rot[1] * c.rot[1] + c.rot[2] * c.rot[2], 0.0f, 1e-12f);
    EXPECT_EQ(c.fov, 60.0f);
    EXPECT_EQ(c.lod_origin[0], 0.0f);
    EXPECT_EQ(c.tan_left, 0.0f);
    EXPECT_NEAR(c.aspect, 16.0f / 9.0f, 1e-6f);
    Vec3 f = camera_forward(&c);
    EXPECT_NEAR(f.z, -1.0f, 1e-6f);

    CameraDesc e = {};
    e.euler[1] = (f32)M_PI / 2;
    e.use_euler = 1;
    e.fov = 75;
    camera_init(&c, &e);
    EXPECT_NEAR(c.rot[1], sinf((f32)M_PI / 4), 1e-6f);
    EXPECT_NEAR(c.rot[3], cosf((f32)M_PI / 4), 1e-6f);
    EXPECT_EQ(c.fov, 75.0f);

    // Straight down, straight up (near and far from the target), and at the target itself: a
    // unit rotation, looking at the target when there is one.
    const struct {
        f32 pos[3], target[3];
    } rows[] = {{{0, 5, 0}, {0, 0, 0}},     {{0, -5, 0}, {0, 0, 0}},   {{2, 1000, -3}, {2, 0, -3}},
                {{1e-6f, 4, 0}, {0, 0, 0}}, {{1, 2, 3}, {1, 2, 3}}};
    for (const auto& r : rows) {
        CameraDesc d = {};
        memcpy(d.position, r.pos, sizeof d.position);
        memcpy(d.target, r.target, sizeof d.target);
        camera_init(&c, &d);
        EXPECT_NEAR(quat_length(c.rot), 1.0f, 1e-5f) << r.pos[1];
        f32 to[3] = {r.target[0] - r.pos[0], r.target[1] - r.pos[1], r.target[2] - r.pos[2]};
        f32 len = sqrtf(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
        if (len == 0.0f) continue;
        Vec3 fw = camera_forward(&c);
        EXPECT_NEAR(fw.x * to[0] / len + fw.y * to[1] / len + fw.z * to[2] / len, 1.0f, 1e-5f) << r.pos[1];
    }
}

TEST(RendererCamera, view_history_first_frame_and_reset_copy_the_current_frame) {
    RendererViewParams v = {};
    for (u32 i = 0; i < 16; i++) v.view_proj_unjittered[i] = (f32)i + 1.0f;
    v.position[0] = 4.0f, v.origin[1] = 2;
    for (bool reset : {false, true}) {
        ViewHistory h = {};
        if (reset) {
            h.valid = 1;
            h.view_proj[0] = 99.0f;
        }
        renderer_view_apply_history(&v, &h, reset);
        EXPECT_EQ(v.history_reset, 1);
        EXPECT_EQ(memcmp(v.prev_view_proj, v.view_proj_unjittered, sizeof v.prev_view_proj), 0);
        EXPECT_EQ(v.prev_position[0], 4.0f);
        EXPECT_EQ(h.valid, 1u);
        EXPECT_EQ(h.cell_y, 2);
        EXPECT_EQ(h.camera_pos[0], 4.0f);
        EXPECT_EQ(h.view_proj[0], 1.0f);
    }
    renderer_view_apply_history(&v, nullptr, false);  // no history: copies only
    EXPECT_EQ(v.history_reset, 1);
}

TEST(RendererCamera, view_history_crossing_a_cell_keeps_the_old_clip_position) {
    // Frame 1 in cell (0, 0, 0); frame 2 one cell further along x. A world point fixed in space
    // maps through the stored previous matrix to the clip position it had in frame 1.
    Camera cam;
    CameraDesc d = {{0.7f, 1.5f, 4.0f}, {0.2f, 0.1f, -3.0f}, {}, 0, 70};
    camera_init(&cam, &d);
    RendererViewParams a, b;
    ViewHistory h = {};
    view_params_from_camera(&a, &cam, cam.proj, 16, 9, 0, &h);
    view_params_from_camera(&b, &cam, cam.proj, 16, 9, 0, &h);
    EXPECT_EQ(b.history_reset, 0);
    b.origin[0] = 1;  // the same frame expressed in the next cell
    h.valid = 1, h.cell_x = 0;
    memcpy(h.view_proj, a.view_proj_unjittered, sizeof h.view_proj);
    memcpy(h.camera_pos, a.position, sizeof h.camera_pos);
    renderer_view_apply_history(&b, &h, false);
    const f32 world_old[4] = {0.5f, 0.3f, -1.0f, 1.0f};  // in cell 0
    const f32 world_new[4] = {world_old[0] - 1.0f, world_old[1], world_old[2], 1.0f};  // same point, cell 1
    for (u32 r = 0; r < 4; r++) {
        f32 old_clip = 0, new_clip = 0;
        for (u32 k = 0; k < 4; k++) {
            old_clip += a.view_proj_unjittered[k * 4 + r] * world_old[k];
            new_clip += b.prev_view_proj[k * 4 + r] * world_new[k];
        }
        EXPECT_NEAR(new_clip, old_clip, 1e-4f) << r;
    }
    EXPECT_NEAR(b.prev_position[0], a.position[0] - 1.0f, 1e-6f);
}

}  // namespace
