// The gizmo drawing operations and frame update: composite operations, layer limits and lane
// lists, and queueing from several lanes at once.
#include "engine/rendering/gizmos.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/rendering/material.h"
#include "engine/rendering/renderer_pass.h"
#include "gizmos_test_util.h"
#include "lib/lane_barrier.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "lib/thread_context.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

using gizmo_test::System;

namespace {

const f32 kWhite[4] = {1, 1, 1, 1};
// Quaternions are stored x, y, z, w, so the 1 in last place is what makes this the identity; an
// all-zero one would be no rotation at all.
const f32 kIdentityRotation[4] = {0, 0, 0, 1};
const f32 kOrigin[3] = {0, 0, 0};

// Valid after an update, which sets scene_segments. Scene segments come first in the array and the
// overlay's follow, so the first scene_segments entries are the scene layer. The result is a copy
// and stays readable when a later update refills the array.
std::vector<GizmoSegment> scene_lines(GizmoSystem* s) {
    return std::vector<GizmoSegment>(s->segments[0], s->segments[0] + s->scene_segments);
}

}  // namespace

// Counts 0, 1 and 2 cannot enclose an area and fall back to 32 lines; 3 is the smallest count
// taken as given.
TEST(Gizmos, circle_segments_below_three_draw_thirty_two) {
    TestMainThread main;
    System sys;
    struct Case {
        u32 segments, lines;
    } cases[] = {{0, 32}, {1, 32}, {2, 32}, {3, 3}, {7, 7}};
    for (const Case& c : cases) {
        const f32 center[3] = {1, 2, 3};
        gizmos_add_circle(sys.s, center, kIdentityRotation, 2.0f, c.segments, kWhite, 1, 1);
        // An update shows what was queued since the last one, so one system serves all cases: the
        // 3 lines of the fourth case are not added to the 32 of the third.
        sys.update(nullptr);
        EXPECT_EQ(sys.s->scene_segments, c.lines) << c.segments;
        // Closed: each segment starts where the previous one ended, the last returns to the first, all at radius 2.
        std::vector<GizmoSegment> l = scene_lines(sys.s);
        for (u32 i = 0; i < l.size(); i++) {
            // Compares the 12 bytes of three floats, so neighbours must share the exact same
            // point, not a nearly equal one. The modulo closes the loop: with 3 segments, l[2].b
            // is held against l[0].a.
            EXPECT_EQ(0, memcmp(l[i].b, l[(i + 1) % l.size()].a, 12));
            // The identity rotation leaves the circle in the plane z = 3, so its radius shows in x
            // and y alone once the centre (1, 2) is taken off.
            EXPECT_NEAR(hypotf(l[i].a[0] - 1, l[i].a[1] - 2), 2.0f, 1e-5f);
            EXPECT_FLOAT_EQ(l[i].a[2], 3);
        }
    }
}

TEST(Gizmos, polyline_needs_two_points_and_closing_adds_the_reverse) {
    TestMainThread main;
    System sys;
    const f32 pts[6] = {0, 0, 0, 1, 0, 0};
    gizmos_add_polyline(sys.s, pts, 1, 1, kWhite, 1, 1);
    // A count of 5 would pass the two-point rule, so the null pointer has to be caught by itself.
    gizmos_add_polyline(sys.s, nullptr, 5, 1, kWhite, 1, 1);
    sys.update(nullptr);
    EXPECT_EQ(sys.s->scene_segments, 0u);
    // Two points with closing on give the segments 0 -> 1 and 1 -> 0, lying on top of each other;
    // closing is not skipped for a polyline this short.
    gizmos_add_polyline(sys.s, pts, 2, 1, kWhite, 1, 1);
    sys.update(nullptr);
    std::vector<GizmoSegment> l = scene_lines(sys.s);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FLOAT_EQ(l[0].b[0], 1);
    EXPECT_FLOAT_EQ(l[1].a[0], 1);
    EXPECT_FLOAT_EQ(l[1].b[0], 0);
}

TEST(Gizmos, colours_are_made_linear_at_queue_time_and_alpha_kept) {
    TestMainThread main;
    System sys;
    // Each channel takes another path through the sRGB curve: 0.5 the power part, giving about
    // 0.214; 0.04 the straight part below 0.04045, giving 0.04 / 12.92; 1 maps to itself; alpha
    // 0.3 must stay unconverted.
    const f32 color[4] = {0.5f, 0.04f, 1.0f, 0.3f};
    gizmos_add_point(sys.s, kOrigin, 4, color, 0);
    const f32 b[3] = {0, 1, 0}, c[3] = {1, 0, 0};
    gizmos_add_triangle(sys.s, kOrigin, b, c, color, 0);
    sys.update(nullptr);
    ASSERT_EQ(sys.s->overlay_segments, 1u);
    ASSERT_EQ(sys.s->overlay_triangles, 1u);
    // The overlay's first segment sits at index 0 because this frame has no scene segments;
    // otherwise it would start at scene_segments.
    const GizmoSegment& p = sys.s->segments[0][0];
    const GizmoTriangle& t = sys.s->triangles[0][0];
    EXPECT_NEAR(p.color[0], 0.21404114f, 1e-6f);
    EXPECT_NEAR(p.color[1], 0.04f / 12.92f, 1e-7f);
    EXPECT_FLOAT_EQ(p.color[2], 1.0f);
    EXPECT_FLOAT_EQ(p.color[3], 0.3f);
    // A point travels in the segment array: the point flag tells it from a line, and width carries
    // its size of 4.
    EXPECT_EQ(p.point, 1.0f);
    EXPECT_EQ(p.width, 4.0f);
    // Lines and triangles must convert a colour identically, down to the bits, or the same input
    // would show as two shades.
    EXPECT_EQ(0, memcmp(p.color, t.color, 16));
    // Or-ing the three fields lets one check catch a set bit in any of them.
    EXPECT_EQ(t.pad0 | t.pad1 | t.pad2, 0u);
}

TEST(Gizmos, frustum_draws_twelve_edges_and_a_corner_with_zero_w_at_the_origin) {
    TestMainThread main;
    System sys;
    Camera cam = gizmo_test::test_camera();
    gizmos_add_frustum(sys.s, cam.inv_view_proj, kWhite, 1, 1);
    // A matrix whose w is y + 1: the corners with y = -1 divide by zero.
    f32 m[16] = {};
    m[0] = m[5] = m[10] = 1;
    // The matrix is stored by columns, so m[7] is column 1, row 3: it feeds y into w, and m[15]
    // adds the constant 1. Corners with y = 1 get w = 2 and are halved.
    m[7] = 1, m[15] = 1;  // w = y + 1
    gizmos_add_frustum(sys.s, m, kWhite, 1, 1);
    sys.update(nullptr);
    std::vector<GizmoSegment> l = scene_lines(sys.s);
    // Each frustum adds 12 edges in call order, so the second one's edges start at index 12.
    ASSERT_EQ(l.size(), 24u);
    // Edge 0 -> 1 of the second frustum joins corners (-1, -1, 1) and (1, -1, 1): both at w = 0.
    for (u32 k = 0; k < 3; k++) {
        // A plain divide by w would give infinities or NaN here; the corner is expected to be
        // exactly zero instead.
        EXPECT_EQ(l[12].a[k], 0.0f);
        EXPECT_EQ(l[12].b[k], 0.0f);
    }
    // Edge 1 -> 2 ends at (1, 1, 1) / 2.
    EXPECT_FLOAT_EQ(l[13].b[0], 0.5f);
    EXPECT_FLOAT_EQ(l[13].b[1], 0.5f);
}

// Each case queues one grid and reads back the values it was stored with. A cell size of -1 or NaN
// becomes 1, and a major_every of 0 becomes 10. A border adds four scene lines unless the grid is
// infinite, and a border alpha of 0 means the line colour is used in its place.
TEST(Gizmos, grid_defaults_and_border_rules) {
    TestMainThread main;
    struct Case {
        const char* name;
        f32 cell, major;
        u32 infinite, border;
        f32 border_alpha;
        f32 want_cell, want_major;
        u32 border_lines;
        f32 want_border_red;  // line_color red 0.2, border red 1 (linear of sRGB)
    } cases[] = {
        {"defaults from nonsense", -1, 0, 0, 0, 1, 1, 10, 0, 0},
        {"nan cell size", NAN, 4, 0, 0, 1, 1, 4, 0, 0},
        {"bounded border", 2, 5, 0, 1, 1, 2, 5, 4, 1.0f},
        {"border alpha 0 uses line colour", 2, 5, 0, 1, 0, 2, 5, 4, 0.2f},
        {"infinite grids have no border", 2, 5, 1, 1, 1, 2, 5, 0, 0},
    };
    for (const Case& c : cases) {
        System sys;
        GizmoGridDesc g = {};
        // The zeroed description holds no valid rotation; w = 1 makes it the identity.
        g.rotation[3] = 1;
        // The two half sizes differ so that swapped axes would show: the border's first corner
        // must be (-3, -2) in x and z.
        g.half_size_x = 3, g.half_size_z = 2;
        g.cell_size = c.cell, g.major_every = c.major;
        g.infinite = c.infinite, g.border = c.border;
        g.line_color[0] = 0.2f, g.line_color[3] = 1;
        g.border_color[0] = 1, g.border_color[3] = c.border_alpha;
        g.scene = 1;
        gizmos_add_grid(sys.s, &g);
        sys.update(nullptr);
        ASSERT_EQ(sys.s->grids.count, 1u) << c.name;
        // NaN compares unequal to everything, itself included, so this equality also proves that a
        // NaN cell size was replaced.
        EXPECT_EQ(sys.s->grids.items[0].cell_size, c.want_cell) << c.name;
        EXPECT_EQ(sys.s->grids.items[0].major_every, c.want_major) << c.name;
        ASSERT_EQ(sys.s->scene_segments, c.border_lines) << c.name;
        if (c.border_lines) {
            const GizmoSegment& s0 = sys.s->segments[0][0];
            // Border colours are linear by the time they are stored: the red of 0.2 is expected as
            // about 0.033, while 1 stays 1.
            EXPECT_NEAR(s0.color[0], material_srgb_to_linear(c.want_border_red), 1e-6f) << c.name;
            EXPECT_EQ(s0.width, 1.5f) << c.name;
            EXPECT_FLOAT_EQ(s0.a[0], -3) << c.name;
            EXPECT_FLOAT_EQ(s0.a[2], -2) << c.name;
        }
    }
}

TEST(Gizmos, shape_helpers_fill_their_kind_in_the_overlay) {
    TestMainThread main;
    // Created without building the primitives, so the shape list can be inspected and the final
    // update has no geometry to draw shapes with.
    System sys(0, 0, false);
    const f32 half[3] = {1, 2, 3};
    gizmos_add_box(sys.s, kOrigin, kIdentityRotation, half, kWhite, 1);
    gizmos_add_sphere(sys.s, kOrigin, 2, kWhite, 0);
    gizmos_add_capsule(sys.s, kOrigin, kIdentityRotation, 3, 0.5f, kWhite, 0);
    gizmos_add_arc(sys.s, kOrigin, kIdentityRotation, 2, kWhite);
    gizmos_add_octant(sys.s, kOrigin, kIdentityRotation, half, kWhite);
    gizmos_add_octant_uniform(sys.s, kOrigin, kIdentityRotation, 4, kWhite);
    GizmoAxesDesc axes = {};
    // Turning half way about Z maps +X to -X and +Y to -Y and leaves +Z, which gives the
    // directions in dirs below.
    axes.rotation[2] = 1;  // a half turn about Z: X and Y flip
    axes.length = 1;
    axes.scene = 1;
    gizmos_add_axes(sys.s, &axes);
    // The calling thread is lane 0, so its shapes collect in list 0 until the next update. The
    // reference is read again after that update to see the list emptied.
    const GizmoShapeList& l = sys.s->shape_lists[0];
    // Six single shapes plus three arrows, since one axes call queues an arrow per axis.
    ASSERT_EQ(l.count, 9u);
    struct Want {
        u32 kind, wire, scene;
        // For the kinds with a rotation, slots 0 to 3 hold the quaternion and 4 to 6 the sizes; a
        // sphere has none and puts its radius in slot 0. The arc's radius and the uniform octant's
        // size are repeated in all three size slots.
        f32 p[7];
    } want[6] = {
        {GIZMO_SHAPE_BOX, 1, 0, {0, 0, 0, 1, 1, 2, 3}},        {GIZMO_SHAPE_SPHERE, 0, 0, {2, 0, 0, 0, 0, 0, 0}},
        {GIZMO_SHAPE_CAPSULE, 0, 0, {0, 0, 0, 1, 3, 0.5f, 0}}, {GIZMO_SHAPE_ARC, 0, 0, {0, 0, 0, 1, 2, 2, 2}},
        {GIZMO_SHAPE_OCTANT, 0, 0, {0, 0, 0, 1, 1, 2, 3}},     {GIZMO_SHAPE_OCTANT, 0, 0, {0, 0, 0, 1, 4, 4, 4}},
    };
    for (u32 i = 0; i < 6; i++) {
        EXPECT_EQ(l.items[i].kind, want[i].kind) << i;
        EXPECT_EQ(l.items[i].wire, want[i].wire) << i;
        EXPECT_EQ(l.items[i].scene, want[i].scene) << i;
        // 28 bytes are the seven floats, compared as bits, so unused slots must be zero too.
        EXPECT_EQ(0, memcmp(l.items[i].params, want[i].p, 28)) << i;
    }
    const f32 colors[3][4] = {{1, 0.2f, 0.2f, 1}, {0.2f, 1, 0.2f, 1}, {0.3f, 0.4f, 1, 1}};
    const f32 dirs[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    for (u32 i = 0; i < 3; i++) {
        const GizmoShape& a = l.items[6 + i];
        EXPECT_EQ(a.kind, (u32)GIZMO_SHAPE_ARROW);
        EXPECT_EQ(a.scene, 1u);
        EXPECT_EQ(a.wire, 0u);
        EXPECT_EQ(0, memcmp(a.color, colors[i], 16)) << i;
        // The directions come out of a quaternion rotation, so they are compared with a tolerance,
        // unlike the copied colours.
        for (u32 k = 0; k < 3; k++) EXPECT_NEAR(a.params[k], dirs[i][k], 1e-6f) << i;
    }
    // Before the primitives are built the frame's shapes are dropped, lines still count.
    gizmos_add_line(sys.s, kOrigin, half, kWhite, 1, 1);
    sys.update(nullptr);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(sys.s->scene_segments, 1u);
    EXPECT_EQ(sys.s->frame_built, 0u);
}

// The refused update must also leave the queue alone: the line added before it still appears in
// the main thread's update. Its two ends coincide, and it counts as a segment all the same.
TEST(Gizmos, update_off_the_main_thread_does_nothing) {
    TestMainThread main;
    System sys;
    gizmos_add_line(sys.s, kOrigin, kOrigin, kWhite, 1, 1);
    std::thread t([&] { sys.update(nullptr); });
    // Joining first means that the other thread's call has ended before the state is read.
    t.join();
    EXPECT_EQ(sys.s->prepared, 0u);
    sys.update(nullptr);
    EXPECT_EQ(sys.s->scene_segments, 1u);
}

// A new system holds no pipelines; a set given to it reads back handle for handle in its order,
// and a second set replaces the first without touching it (the caller owns both here, so the
// system is handed an empty set before it is destroyed).
TEST(Gizmos, pipeline_set_reads_back_in_the_order_given) {
    TestMainThread main;
    System sys(0, 0, false);
    GizmoPipelineSet got;
    // Filled with ones so that a getter that writes nothing cannot pass for one that reports empty
    // handles.
    memset(&got, 0xFF, sizeof got);
    gizmos_get_pipelines(&got, sys.s);
    for (GpuPipeline p : got.pipelines) EXPECT_EQ(p, 0u);
    for (u64 base : {0x1000ull, 0x2000ull}) {
        GizmoPipelineSet set = {};
        // Values are nonzero and differ by slot and by round, so a swapped slot or a leftover from
        // the first set shows: slots 0 and 1 hold 0x1001 and 0x1008, then 0x2001 and 0x2008.
        for (u32 i = 0; i < GIZMO_PIPELINE_COUNT; i++) set.pipelines[i] = base + i * 7 + 1;
        gizmos_set_pipelines(sys.s, &set);
        gizmos_get_pipelines(&got, sys.s);
        for (u32 i = 0; i < GIZMO_PIPELINE_COUNT; i++) EXPECT_EQ(got.pipelines[i], base + i * 7 + 1) << i;
    }
    // The handles above are made-up numbers that no device issued, so none of them may remain in
    // the system when sys is destroyed.
    const GizmoPipelineSet none = {};
    gizmos_set_pipelines(sys.s, &none);
}

// The view set of a record call: below two views the context's single matrix with the system's
// own camera position and a count of 1 (also when the context reports no views), else the
// context's per-view arrays. Without a device nothing is requested from the asset system.
TEST(Gizmos, view_set_takes_one_view_below_two_and_the_contexts_views_above) {
    TestMainThread main;
    System sys(0, 0, false);
    for (AssetHandle h : sys.s->models) EXPECT_EQ(h, 0u);
    EXPECT_EQ(sys.s->gpu, 0u);
    sys.s->camera_pos[0] = 7;
    struct Case {
        u32 context_views, want_count;
        bool per_view;
    } cases[] = {{0, 1, false}, {1, 1, false}, {2, 2, true}};
    for (const Case& c : cases) {
        RendererPhaseContext ctx = {};
        ctx.view_count = c.context_views;
        GizmoViewSet v;
        EXPECT_EQ(gizmos_view_set(&v, sys.s, &ctx), &v);
        EXPECT_EQ(v.view_count, c.want_count) << c.context_views;
        // Pointers are compared, not matrices: the view set refers to the context's and the
        // system's own arrays, so both must outlive it.
        EXPECT_EQ(v.view_proj, c.per_view ? &ctx.view_matrices[0][0] : ctx.view_proj) << c.context_views;
        EXPECT_EQ(v.camera_pos, c.per_view ? &ctx.view_positions[0][0] : sys.s->camera_pos) << c.context_views;
    }
}

// ---- Limits ----

TEST(GizmosOverflow, line_limit_keeps_the_first_segments_warns_once_and_recovers) {
    TestMainThread main;
    System sys(8, 4);
    // Capturing starts once the system exists, so the counts below cover queueing and updates, not
    // creation.
    TestLogCapture log;
    for (u32 i = 0; i < 6; i++) {
        const f32 a[3] = {(f32)i, 0, 0};
        gizmos_add_line(sys.s, a, a, kWhite, 1, 1);
    }
    for (u32 i = 0; i < 5; i++) {
        // Overlay lines are numbered from 100 to tell them from the scene's. With room for 8, the
        // 6 scene lines leave 2 places, which go to 100 and 101; the other three are dropped.
        const f32 a[3] = {(f32)(100 + i), 0, 0};
        gizmos_add_line(sys.s, a, a, kWhite, 1, 0);
    }
    for (u32 i = 0; i < 3; i++) gizmos_add_triangle(sys.s, kOrigin, kOrigin, kOrigin, kWhite, 1);
    sys.update(nullptr);
    // Scene first; the overlay gets what is left of the shared limit.
    EXPECT_EQ(sys.s->scene_segments, 6u);
    EXPECT_EQ(sys.s->overlay_segments, 2u);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(sys.s->segments[0][i].a[0], (f32)i);
    EXPECT_EQ(sys.s->segments[0][6].a[0], 100.0f);
    EXPECT_EQ(sys.s->segments[0][7].a[0], 101.0f);
    EXPECT_EQ(sys.s->scene_triangles, 3u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    EXPECT_NE(log.lines[0].message.find("GizmoInitDesc.max_line_segments"), std::string::npos) << log.last();

    // One layer alone past the limit: the rest is never written beyond its array.
    for (u32 i = 0; i < 20; i++) gizmos_add_line(sys.s, kOrigin, kOrigin, kWhite, 1, 0);
    for (u32 i = 0; i < 9; i++) gizmos_add_triangle(sys.s, kOrigin, kOrigin, kOrigin, kWhite, 0);
    sys.update(nullptr);
    EXPECT_EQ(sys.s->overlay_segments, 8u);
    EXPECT_EQ(sys.s->overlay_triangles, 4u);
    // One message from the first frame and two from this one, where lines and triangles both
    // overflow. Warnings are given per frame, not once per system.
    EXPECT_EQ(log.lines.size(), 3u);
    EXPECT_NE(log.lines[2].message.find("GizmoInitDesc.max_triangles"), std::string::npos) << log.last();

    // Within the limit again: everything draws, nothing is logged.
    for (u32 i = 0; i < 4; i++) gizmos_add_line(sys.s, kOrigin, kOrigin, kWhite, 1, i & 1);
    sys.update(nullptr);
    EXPECT_EQ(sys.s->scene_segments + sys.s->overlay_segments, 4u);
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST(GizmosOverflow, lane_list_at_its_limit_refuses_appends) {
    TestMainThread main;
    System sys;
    TestLogCapture log;
    GizmoShapeList& l = sys.s->shape_lists[0];
    l.capacity_limit = 300;  // past the initial 256: grows once, to the limit
    GizmoShape g = gizmo_test::shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1);
    // The first 300 fit and the last 10 are refused. They are counted in dropped, and the message
    // comes with the update, not with each refused call.
    for (u32 i = 0; i < 310; i++) gizmos_add_shape(sys.s, &g);
    EXPECT_EQ(l.capacity, 300u);
    EXPECT_EQ(l.count, 300u);
    EXPECT_EQ(l.dropped, 10u);
    Camera cam = gizmo_test::test_camera();
    sys.update(&cam);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].message.find("shape list full: 10 dropped"), std::string::npos) << log.last();
    EXPECT_EQ(sys.s->draw_count, 300u);
}

// ---- Lanes ----

namespace {

// Holds copies of everything compared, because the system they come from is destroyed before the
// lanes end.
struct LaneFrame {
    std::vector<GizmoDrawRecord> draws;
    std::vector<GizmoWireSegment> wires;
    std::vector<std::string> lines;  // sorted bytes: reservation order differs from run to run
    std::vector<GizmoGridDesc> grids;
    u32 counts[8];
};

// The lane entry point below captures nothing, so the body to run, with its captures, is reached
// through this one static slot. Runs therefore cannot overlap.
std::function<void(u32)>& gizmo_lane_fn() {
    static std::function<void(u32)> fn;
    return fn;
}

// Runs gizmo_lane_fn(slot) on `lanes` lanes of their own, then forgets it.
void gizmo_run_lanes(u32 lanes) {
    LanePlan plan = {};
    plan.lanes = lanes;
    plan.threads = lanes;
    mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32 slot) { gizmo_lane_fn()(slot); });
    // The stored function refers to locals of its caller, so it is dropped before they go out of
    // scope.
    gizmo_lane_fn() = nullptr;
}

// 600 shapes of every kind, 900 lines and 30 grids, item i queued by lane i * lanes / n.
LaneFrame queue_on_lanes(u32 lanes) {
    LaneFrame out;
    // Written by lane 0 before the first lane_sync and read by the other lanes after it; that
    // barrier is what makes the sharing valid.
    GizmoSystem* sys = nullptr;
    Camera cam = gizmo_test::test_camera();
    gizmo_lane_fn() = [&](u32 slot) {
        ThreadContext* ctx = tctx_current();
        if (slot == 0) {
            GizmoInitDesc d = {};
            sys = gizmos_create(&d);
            gizmo_test::Surfaces surfaces;
            gizmos_build_geometry(sys, surfaces.meshes);
        }
        lane_sync(ctx, __FILE__, __LINE__);
        const u32 shapes = 600, lines = 900, grids = 30;
        // Dividing after multiplying makes neighbouring ranges meet without gaps or overlap even
        // when the division is uneven: 30 grids on 8 lanes start at 0, 3, 7 and so on, up to 26 to
        // 29 for the last lane.
        for (u32 i = slot * shapes / lanes; i < (slot + 1) * shapes / lanes; i++) {
            // 13, 7 and 11 share no factor, so positions repeat after 1001 items and all 600
            // shapes stand at different places. Many still share a depth, so the result must not
            // depend on which lane queued them.
            GizmoShape g = gizmo_test::shape(i % 8, (f32)(i % 13) * 0.3f - 2, (f32)(i % 7) * 0.2f - 0.6f,
                                             -(f32)(i % 11), i % 3 != 0, i % 5 == 0, i % 4 == 0 ? 0.5f : 1.0f);
            // Arrows get the direction (0.3, 1, 0) and spheres the radius 0.3; for the other kinds
            // zero keeps the identity quaternion that shape() set.
            g.params[0] = i % 8 == GIZMO_SHAPE_ARROW || i % 8 == GIZMO_SHAPE_SPHERE ? 0.3f : 0;
            g.params[1] = i % 8 == GIZMO_SHAPE_ARROW ? 1.0f : 0;
            gizmos_add_shape(sys, &g);
        }
        for (u32 i = slot * lines / lanes; i < (slot + 1) * lines / lanes; i++) {
            const f32 a[3] = {(f32)i, 0, 0}, b[3] = {0, (f32)i, 0};
            gizmos_add_line(sys, a, b, kWhite, 1, i & 1);
        }
        for (u32 i = slot * grids / lanes; i < (slot + 1) * grids / lanes; i++) {
            GizmoGridDesc g = {};
            g.position[0] = (f32)i;
            g.rotation[3] = 1;
            gizmos_add_grid(sys, &g);
        }
        // All lanes must have finished queueing before lane 0 gathers their lists. The update does
        // nothing off the main thread, so it stays on that lane.
        lane_sync(ctx, __FILE__, __LINE__);
        if (slot == 0) {
            GizmoFrameDesc f = {};
            f.camera = &cam;
            gizmos_update(sys, &f);
            out.draws.assign(sys->draws, sys->draws + sys->draw_count);
            // Wire segments share one array, the scene's first and the overlay's right behind, so
            // the two counts together give its length.
            out.wires.assign(sys->wire_segments,
                             sys->wire_segments + sys->scene_wire_segments + sys->overlay_wire_segments);
            for (u32 i = 0; i < sys->scene_segments + sys->overlay_segments; i++)
                out.lines.push_back(std::string((const char*)&sys->segments[0][i], sizeof(GizmoSegment)));
            // Sorting whole segments as byte strings makes two runs comparable as sets; each
            // line's coordinates contain its number, so no two are equal.
            std::sort(out.lines.begin(), out.lines.end());
            out.grids.assign(sys->grids.items, sys->grids.items + sys->grids.count);
            const u32 counts[8] = {sys->scene_segments,       sys->overlay_segments,     sys->transparent_count,
                                   sys->overlay_opaque_count, sys->overlay_other_count,  sys->overlay_wire_count,
                                   sys->scene_wire_segments,  sys->overlay_wire_segments};
            memcpy(out.counts, counts, sizeof counts);
            gizmos_destroy(sys);
        }
    };
    gizmo_run_lanes(lanes);
    return out;
}

}  // namespace

TEST(GizmosLanes, queueing_from_1_2_4_8_lanes_gives_the_same_frame) {
    LaneFrame one = queue_on_lanes(1);
    // These minimums keep the comparisons below from passing on empty lists.
    ASSERT_GT(one.draws.size(), 100u);
    ASSERT_GT(one.wires.size(), 100u);
    ASSERT_EQ(one.lines.size(), 900u);
    ASSERT_EQ(one.grids.size(), 30u);
    EXPECT_GT(one.counts[2], 0u);  // transparent scene instances were sorted
    EXPECT_GT(one.counts[3] + one.counts[4], 0u);
    for (u32 lanes : {2u, 4u, 8u}) {
        LaneFrame f = queue_on_lanes(lanes);
        ASSERT_EQ(f.draws.size(), one.draws.size()) << lanes;
        // Compares bytes in order, so draw records must match in sequence as well as content,
        // however the shapes were spread over the lanes.
        EXPECT_EQ(0, memcmp(f.draws.data(), one.draws.data(), f.draws.size() * sizeof(GizmoDrawRecord))) << lanes;
        ASSERT_EQ(f.wires.size(), one.wires.size()) << lanes;
        EXPECT_EQ(0, memcmp(f.wires.data(), one.wires.data(), f.wires.size() * sizeof(GizmoWireSegment))) << lanes;
        EXPECT_EQ(f.lines, one.lines) << lanes;
        ASSERT_EQ(f.grids.size(), one.grids.size());
        // Each lane holds a consecutive range, so joining the lane lists in lane order brings the
        // grids back to 0, 1, 2 and so on.
        for (u32 i = 0; i < f.grids.size(); i++) EXPECT_EQ(f.grids[i].position[0], (f32)i) << lanes;
        EXPECT_EQ(0, memcmp(f.counts, one.counts, sizeof f.counts)) << lanes;
    }
}

namespace {

struct LineCount {
    u32 scene, overlay;
    std::vector<u32> ids;  // a[0] of every drawn line, sorted
    size_t warnings;
};

// Each of `lanes` lanes queues `per_lane` lines, alternating scene and overlay, into a system with
// `limit` lines; the frame's lines afterwards.
LineCount lines_from_lanes(u32 lanes, u32 per_lane, u32 limit) {
    LineCount out = {};
    GizmoSystem* sys = nullptr;
    TestLogCapture log;
    gizmo_lane_fn() = [&](u32 slot) {
        ThreadContext* ctx = tctx_current();
        if (slot == 0) {
            GizmoInitDesc d = {};
            d.max_line_segments = limit;
            sys = gizmos_create(&d);
        }
        lane_sync(ctx, __FILE__, __LINE__);
        for (u32 i = 0; i < per_lane; i++) {
            // The number is unique over all lanes and small enough for a float to hold exactly.
            // per_lane must be even, as in each call below: then the number is odd exactly when i
            // is, which the layer check relies on.
            const f32 a[3] = {(f32)(slot * per_lane + i), 0, 0};
            gizmos_add_line(sys, a, a, kWhite, 1, i & 1);
        }
        lane_sync(ctx, __FILE__, __LINE__);
        if (slot == 0) {
            GizmoFrameDesc f = {};
            gizmos_update(sys, &f);
            out.scene = sys->scene_segments;
            out.overlay = sys->overlay_segments;
            for (u32 i = 0; i < out.scene + out.overlay; i++) {
                out.ids.push_back((u32)sys->segments[0][i].a[0]);
                // Scene lines first: odd queue positions are the scene's.
                EXPECT_EQ(out.ids.back() % 2 == 1, i < out.scene) << i;
            }
            // Sorted after the loop, since the layer check needs the order in which the frame
            // stored the lines.
            std::sort(out.ids.begin(), out.ids.end());
            gizmos_destroy(sys);
        }
    };
    gizmo_run_lanes(lanes);
    out.warnings = log.lines.size();
    return out;
}

}  // namespace

TEST(GizmosLanes, lines_from_many_lanes_fill_the_limit_exactly) {
    // Within the limit: every line once, though the lanes reserved runs they did not fill.
    LineCount within = lines_from_lanes(8, 500, 4096);
    ASSERT_EQ(within.ids.size(), 4000u);
    // In a sorted list, ids[i] == i for every i means that no line is missing or doubled.
    for (u32 i = 0; i < 4000; i++) ASSERT_EQ(within.ids[i], i);
    EXPECT_EQ(within.scene, 2000u);
    EXPECT_EQ(within.warnings, 0u);
    // Far below the limit (runs of 256 in play), the same.
    LineCount roomy = lines_from_lanes(4, 300, 1u << 16);
    ASSERT_EQ(roomy.ids.size(), 1200u);
    for (u32 i = 0; i < 1200; i++) ASSERT_EQ(roomy.ids[i], i);
    // Past it: all scene lines, the overlay's up to the limit, one warning.
    LineCount over = lines_from_lanes(8, 600, 4096);
    // 8 x 600 = 4800 lines split into 2400 per layer. The scene keeps all of its own, and the
    // overlay gets the remaining 1696 places.
    EXPECT_EQ(over.scene, 2400u);
    EXPECT_EQ(over.overlay, 4096u - 2400u);
    // std::unique finds neighbouring duplicates, which suffices because the ids come back sorted;
    // 4096 distinct ids mean that no place was filled twice.
    EXPECT_EQ(std::unique(over.ids.begin(), over.ids.end()) - over.ids.begin(), 4096);
    EXPECT_EQ(over.warnings, 1u);
}

TEST(GizmosOverflow, more_shapes_than_the_system_arena_holds_are_dropped_and_the_frame_still_builds) {
    TestMainThread main;
    System sys;
    TestLogCapture log;
    GizmoShape g = gizmo_test::shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1);
    const u32 asked = 300000;  // 20 MB of shapes: more than the whole 16 MiB system arena
    for (u32 i = 0; i < asked; i++) gizmos_add_shape(sys.s, &g);
    const GizmoShapeList& l = sys.s->shape_lists[0];
    // The arena sets the limit here, not capacity_limit: once the list can no longer grow it fills
    // to its capacity, and each further shape is counted as dropped.
    EXPECT_EQ(l.count, l.capacity);
    EXPECT_GE(l.count, 65536u);
    EXPECT_EQ(l.dropped, asked - l.count);
    Camera cam = gizmo_test::test_camera();
    sys.update(&cam);
    // The kept shapes build (up to the draw records), on a 1 MiB temporary arena.
    EXPECT_EQ(sys.s->draw_count, GIZMO_MAX_DRAWS);
    // Two separate limits are hit in turn: the list refused shapes while queueing, and those it
    // kept still exceed the draw records.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].message.find("shape list full"), std::string::npos) << log.lines[0].message;
    EXPECT_NE(log.lines[1].message.find("gizmo draw overflow"), std::string::npos) << log.lines[1].message;
    // The next frame queues again.
    gizmos_add_shape(sys.s, &g);
    // A full list must not stay full: the update emptied it, so the single new shape is the whole
    // frame.
    sys.update(&cam);
    EXPECT_EQ(sys.s->draw_count, 1u);
}
