// Clip-path records from Weave's nodes and the clip-path and paint uploads with their overflow,
// on the recording GPU double.
#include "engine/ui/ui_clip.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "support/test_log_capture.h"

namespace {

Weave__ClipPathNode square(f32 x, f32 y, f32 size, i32 parent = 0) {
    Weave__ClipPathNode n = {};
    n.points[0] = {x, y};
    n.points[1] = {x + size, y};
    n.points[2] = {x + size, y + size};
    n.points[3] = {x, y + size};
    n.pointCount = 4;
    n.parentIndex = parent;
    n.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    return n;
}

TEST(UiClip, points_project_through_the_transform_or_fall_behind_the_viewer) {
    f32 out[2];
    EXPECT_EQ(ui_project_point(2, 0, 0, 3, 0, 0, 0, 5, 7, out), 1u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 21);
    EXPECT_EQ(ui_project_point(1, 0, 0, 1, 0.5f, 0, 0, 4, 0, out), 1u);  // q = 3
    EXPECT_FLOAT_EQ(out[0], 4.0f / 3);
    EXPECT_EQ(ui_project_point(1, 0, 0, 1, -1, 0, 0, 1, 0, out), 0u);  // q = 0
    // A node point behind the viewer is far away in its record.
    Weave__ClipPathNode n = square(0, 0, 10);
    n.transform.m[6] = -0.2f;  // q = 1 - 0.2 x: points at x 10 fall behind
    UIClipPathRecord r;
    ui_clip_path_convert(&r, &n, 0, 1);
    EXPECT_EQ(r.points[0], 0);
    EXPECT_EQ(r.points[2], UI_CLIP_FAR);
    EXPECT_EQ(r.points[3], UI_CLIP_FAR);
}

// Each node kind as a record, field by field.
TEST(UiClip, records_of_each_node_kind_field_by_field) {
    // Polygon: translated by (5, 0), pixel ratio 2.
    Weave__ClipPathNode n = square(1, 2, 10);
    n.transform.m[4] = 5;
    UIClipPathRecord r;
    ui_clip_path_convert(&r, &n, 0, 2);
    const f32 points[8] = {12, 4, 32, 4, 32, 24, 12, 24};
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(r.points[i], points[i]) << i;
    for (u32 i = 8; i < 16; i++) EXPECT_EQ(r.points[i], 0) << i;
    EXPECT_EQ(r.point_count, 4);
    EXPECT_EQ(r.parent_back, 0);
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.projective, 0);
    for (f32 w : r.plane) EXPECT_EQ(w, 0);
    // The bands span the square less 1.5 pixels along, and reach within a pixel of its edges across.
    EXPECT_EQ(r.bands[0], 13.5f);
    EXPECT_EQ(r.bands[2], 30.5f);
    EXPECT_GT(r.bands[1], 5.0f);
    EXPECT_LT(r.bands[1], 5.01f);
    EXPECT_GT(r.bands[3], 22.99f);
    EXPECT_LT(r.bands[3], 23.0f);
    EXPECT_EQ(r.bands[5], 5.5f);
    EXPECT_EQ(r.bands[7], 22.5f);
    // A child at index 3 of a parent with reference 1 points three records back.
    Weave__ClipPathNode child = square(0, 0, 4, 1);
    ui_clip_path_convert(&r, &child, 3, 1);
    EXPECT_EQ(r.parent_back, 3);

    // Rounded, affine: scaled by 2 and 0.5, the radii are times 1 (the root of the determinant)
    // times the pixel ratio; they take the place of points 4 and 5.
    Weave__ClipPathNode round = square(0, 0, 10);
    round.rounded = 1;
    const f32 radii[4] = {3, 1, 2, 4};
    memcpy(round.radii, radii, sizeof radii);
    round.transform.m[0] = 2;
    round.transform.m[3] = 0.5f;
    ui_clip_path_convert(&r, &round, 0, 2);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.projective, 0);
    EXPECT_EQ(r.points[2], 40);
    EXPECT_EQ(r.points[7], 10);
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(r.points[8 + i], radii[i] * 2) << i;

    // Rounded, projective: the rows take a screen pixel back to the rectangle's own pixels, the
    // rectangle and the radii are in those pixels (x the ratio).
    round.transform = {{1, 0, 0, 1, 20, 10, 0.01f, 0.02f, 0}};
    ui_clip_path_convert(&r, &round, 0, 2);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.projective, 1);
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(r.points[8 + i], radii[i] * 2) << i;
    const f32 rect[4] = {0, 0, 20, 20};
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(r.plane[12 + i], rect[i]) << i;
    EXPECT_EQ(r.plane[3], 0);
    EXPECT_EQ(r.plane[7], 0);
    EXPECT_EQ(r.plane[11], 0);
    const f32 locals[3][2] = {{0, 0}, {10, 0}, {3, 7}};
    for (const f32* local : locals) {
        f32 q = local[0] * 0.01f + local[1] * 0.02f + 1;
        f32 sx = (local[0] + 20) / q * 2, sy = (local[1] + 10) / q * 2;
        f32 w = r.plane[4] * sx + r.plane[5] * sy + r.plane[6];
        EXPECT_NEAR((r.plane[0] * sx + r.plane[1] * sy + r.plane[2]) / w, local[0] * 2, 1e-3f);
        EXPECT_NEAR((r.plane[8] * sx + r.plane[9] * sy + r.plane[10]) / w, local[1] * 2, 1e-3f);
    }
    // The projected corners are still the record's points.
    EXPECT_FLOAT_EQ(r.points[2], 30 / 1.1f * 2);

    // Masked (the mask flag wins over rounded): the mask coordinate runs 0 to 1 across the box
    // along the angle (90: to the right); stop positions gain offset / length and never go back.
    UIMask mask = {90, 3, {{0.2f, 0, 0}, {0.5f, -40, 0.5f}, {0.8f, 0, 1}}};
    Weave__ClipPathNode masked = square(0, 0, 100);
    masked.rounded = 1;
    masked.mask = (const Weave_MaskShape*)&mask;
    masked.transform.m[4] = 10;
    ui_clip_path_convert(&r, &masked, 0, 2);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.points[2], 220);
    auto u_at = [&](f32 x, f32 y) {
        return (r.plane[0] * x + r.plane[1] * y + r.plane[2]) / (r.plane[4] * x + r.plane[5] * y + r.plane[6]);
    };
    EXPECT_NEAR(u_at(20, 50), 0, 1e-6f);
    EXPECT_NEAR(u_at(220, 7), 1, 1e-6f);
    EXPECT_NEAR(u_at(120, 190), 0.5f, 1e-6f);
    const f32 at[4] = {0.2f, 0.2f, 0.8f, 0.8f}, opacity[4] = {0, 0.5f, 1, 1};
    for (u32 i = 0; i < 4; i++) {
        EXPECT_FLOAT_EQ(r.plane[8 + i], at[i]) << i;
        EXPECT_EQ(r.plane[12 + i], opacity[i]) << i;
    }
    EXPECT_FLOAT_EQ(ui_clip_ramp(&r, 0.5f), 0.75f);
    EXPECT_EQ(ui_clip_ramp(&r, -1), 0);
    EXPECT_EQ(ui_clip_ramp(&r, 2), 1);
    // Angle 0 points up: 0 at the bottom edge, 1 at the top.
    mask.angle = 0;
    ui_clip_path_convert(&r, &masked, 0, 1);
    EXPECT_NEAR(u_at(50, 100), 0, 1e-6f);
    EXPECT_NEAR(u_at(50, 0), 1, 1e-6f);
    // A transform without an inverse leaves the constant -1.
    masked.transform = {{1, 0, 2, 0, 0, 0, 0, 0, 0}};
    ui_clip_path_convert(&r, &masked, 0, 1);
    EXPECT_EQ(u_at(3, 4), -1);
}

TEST(UiClip, containment_of_boxes_by_each_kind) {
    UIClipPathRecord triangle = {};
    const f32 tri[6] = {0, 0, 100, 0, 0, 100};
    memcpy(triangle.points, tri, sizeof tri);
    triangle.point_count = 3;
    UIClipPathRecord rounded = {};
    const f32 corners[8] = {0, 0, 100, 0, 100, 100, 0, 100};
    memcpy(rounded.points, corners, sizeof corners);
    rounded.point_count = 4;
    rounded.kind = 1;
    for (u32 i = 8; i < 12; i++) rounded.points[i] = 10;
    UIClipPathRecord masked = {};
    memcpy(masked.points, corners, sizeof corners);
    masked.point_count = 4;
    masked.kind = 2;
    const f32 plane[16] = {0.01f, 0, 0, 0, 0, 0, 1, 0, 0.2f, 0.8f, 0.8f, 0.8f, 0, 1, 1, 1};  // u = x / 100
    memcpy(masked.plane, plane, sizeof plane);
    struct Case {
        const char* what;
        const UIClipPathRecord* record;
        f32 box[4];
        u32 contained;
    } cases[] = {
        {"small square inside the triangle", &triangle, {10, 10, 20, 20}, 1},
        {"square across the hypotenuse", &triangle, {40, 40, 60, 60}, 0},
        {"box within a pixel of an edge", &triangle, {0.5f, 10, 5, 20}, 0},
        {"box wholly outside", &triangle, {200, 200, 210, 210}, 0},
        {"box in the middle of the rounded rectangle", &rounded, {5, 20, 95, 80}, 1},
        {"box reaching into a rounded corner", &rounded, {2, 2, 20, 20}, 0},
        {"box where the mask is opaque", &masked, {82, 10, 95, 90}, 1},
        {"box reaching back into the ramp", &masked, {70, 10, 95, 90}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui_clip_contains_box(c.record, c.box[0], c.box[1], c.box[2], c.box[3]), c.contained) << c.what;
    EXPECT_EQ(ui_clip_point_inside(&triangle, 10, 10), 1u);
    EXPECT_EQ(ui_clip_point_inside(&triangle, 60, 60), 0u);
    EXPECT_EQ(ui_clip_point_inside(&rounded, 1, 1), 0u);
    EXPECT_NEAR(ui_clip_rounded_distance(&rounded, 50, -3), 3, 1e-4f);
    EXPECT_NEAR(ui_clip_rounded_distance(&rounded, 0, 0), 10 * sqrtf(2) - 10, 1e-4f);
    // Bands grow from the centre lines, where this mask is not opaque: it has none. Nor have two
    // points.
    f32 band[4];
    for (u32 horizontal = 0; horizontal < 2; horizontal++) {
        ui_clip_inner_band(&masked, horizontal, band);
        EXPECT_GT(band[0], band[2]);
    }
    UIClipPathRecord line = triangle;
    line.point_count = 2;
    ui_clip_inner_band(&line, 0, band);
    EXPECT_EQ(band[0], 1);
    EXPECT_EQ(band[2], 0);
}

TEST(UiClip, a_full_buffer_draws_unclipped_warns_once_and_asks_for_room) {
    GpuRecorder gpu;
    TestLogCapture log;
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(9);
    UISystem* ui = ui_create(&d, nullptr);
    gpu.next_frame();
    EXPECT_EQ(ui_upload_clip_path_nodes(ui, nullptr, 0), 1u);  // nothing to append
    EXPECT_EQ(ui_paints_upload(ui), 1u);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_clip_paths")->bytes.size(), 0u);
    std::vector<Weave__ClipPathNode> nodes(300, square(0, 0, 10));
    EXPECT_EQ(ui_upload_clip_path_nodes(ui, nodes.data(), 300), 0u);
    EXPECT_EQ(ui_upload_clip_path_nodes(ui, nodes.data(), 300), 0u);
    EXPECT_EQ(ui->clip_path_pending, 556u);
    EXPECT_EQ(ui->clip_paths_uploaded, 0u);
    u32 warnings = 0;
    for (const auto& l : log.lines)
        warnings += l.message == "ui: clip-path buffer full (capacity 256), drawing this frame unclipped";
    EXPECT_EQ(warnings, 1u);
    // Grown at a later frame start, the frame clips again; the base is where the records went.
    gpu.next_frame();
    ui_buffers_peak_report(ui);
    ui_buffers_grow(ui);
    EXPECT_EQ(ui->clip_path_capacity, 556u);
    EXPECT_EQ(ui_upload_clip_path_nodes(ui, nodes.data(), 300), 1u);
    EXPECT_EQ(ui->clip_path_first, 0u);
    EXPECT_EQ(ui->clip_path_record_count, 300u);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_clip_paths")->bytes.size(), 300u * UI_CLIP_PATH_BYTES);
    ui_shutdown(ui);
}

// A square record (x0, y0)-(x1, y1) whose parent is `back` records before it.
UIClipPathRecord square_clip(f32 x0, f32 y0, f32 x1, f32 y1, f32 back) {
    UIClipPathRecord r = {};
    const f32 p[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    memcpy(r.points, p, sizeof p);
    r.point_count = 4;
    r.parent_back = back;
    return r;
}

TEST(UiClip, a_chain_drops_its_clip_only_when_every_link_contains_the_box) {
    GpuRecorder gpu;
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(9);
    UISystem* ui = ui_create(&d, nullptr);
    // 20 nested squares, each shrinking by one pixel a side, record i's parent is i - 1.
    std::vector<UIClipPathRecord> records;
    for (u32 i = 0; i < 20; i++) records.push_back(square_clip((f32)i, (f32)i, 200.0f - i, 200.0f - i, i ? 1.0f : 0));
    ui->clip_path_records = (const f32*)records.data();
    ui->clip_path_record_count = (u32)records.size();
    ui->clip_path_first = 10;  // this frame's records start at buffer index 10; references are + 1
    struct Case {
        const char* what;
        f32 clip;
        f32 box[4];
        f32 result;
    } cases[] = {
        {"no clip", 0, {50, 50, 60, 60}, 0},
        {"one link containing the box", 11, {50, 50, 60, 60}, 0},
        {"three links containing the box", 13, {50, 50, 60, 60}, 0},
        {"the innermost link cuts the box", 13, {1, 50, 60, 60}, 13},
        {"an outer link cuts the box", 16, {0.5f, 50, 3, 60}, 16},
        {"16 links all containing it, then the root", 26, {50, 50, 60, 60}, 0},
        {"17 links: the walk stops before the root and keeps the clip", 27, {50, 50, 60, 60}, 27},
        {"a reference outside this frame's records", 31, {50, 50, 60, 60}, 31},
        {"a reference below this frame's records", 5, {50, 50, 60, 60}, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui_clip_chain_contains(ui, c.clip, c.box[0], c.box[1], c.box[2], c.box[3]), c.result) << c.what;
    }
    ui->clip_path_records = nullptr;
    ui->clip_path_record_count = 0;
    ui_shutdown(ui);
}

TEST(UiClip, transformed_points_and_bounds_match_a_double_reference) {
    struct Case {
        const char* what;
        f32 m[9];
    } cases[] = {
        {"identity (all-zero linear part)", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"scale and move", {2, 0, 0, 3, 10, -5, 0, 0, 0}},
        {"rotation with skew", {0.8f, 0.6f, -0.7f, 0.9f, 4, 7, 0, 0, 0}},
        {"perspective", {1, 0.1f, -0.2f, 1, 3, 2, 0.001f, -0.0015f, 0.2f}},
    };
    const f32 points[][2] = {{0, 0}, {37.5f, -12.25f}, {-80, 140}, {199, 199}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool identity = c.m[0] == 0 && c.m[1] == 0 && c.m[2] == 0 && c.m[3] == 0;
        f64 a = identity ? 1 : c.m[0], b = identity ? 0 : c.m[1], cc = identity ? 0 : c.m[2],
            dd = identity ? 1 : c.m[3];
        for (const auto& p : points) {
            f64 X = a * p[0] + cc * p[1] + c.m[4], Y = b * p[0] + dd * p[1] + c.m[5];
            f64 W = (f64)c.m[6] * p[0] + (f64)c.m[7] * p[1] + c.m[8] + 1;
            f32 out[2];
            ui_transform_point(c.m, p[0], p[1], 1.5f, out);
            EXPECT_NEAR(out[0], X / W * 1.5, 1e-4 * (1 + fabs(X / W)));
            EXPECT_NEAR(out[1], Y / W * 1.5, 1e-4 * (1 + fabs(Y / W)));
        }
        // Bounds of a rectangle's corners without translation.
        const f32 rect[4] = {-20, 10, 120, 60};
        const f32 linear[4] = {(f32)a, (f32)b, (f32)cc, (f32)dd};
        const f32 persp[3] = {c.m[6], c.m[7], c.m[8]};
        f64 lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        for (u32 k = 0; k < 4; k++) {
            f64 x = rect[0] + (k & 1) * rect[2], y = rect[1] + (k >> 1) * rect[3];
            f64 w = persp[0] * x + persp[1] * y + persp[2] + 1;
            f64 px = (a * x + cc * y) / w, py = (b * x + dd * y) / w;
            lo[0] = fmin(lo[0], px), lo[1] = fmin(lo[1], py), hi[0] = fmax(hi[0], px), hi[1] = fmax(hi[1], py);
        }
        f32 bounds[4];
        ui_transformed_bounds(rect, linear, persp, bounds);
        const f64 want[4] = {lo[0], lo[1], hi[0], hi[1]};
        for (u32 i = 0; i < 4; i++) EXPECT_NEAR(bounds[i], want[i], 1e-4 * (1 + fabs(want[i]))) << i;
    }
    // Behind the viewer: the point goes far away, the bounds become unbounded.
    const f32 behind[9] = {1, 0, 0, 1, 0, 0, -0.02f, 0, 0};
    f32 out[2];
    ui_transform_point(behind, 100, 0, 1, out);
    EXPECT_EQ(out[0], UI_CLIP_FAR);
    EXPECT_EQ(out[1], UI_CLIP_FAR);
    const f32 rect[4] = {0, 0, 100, 10}, linear[4] = {1, 0, 0, 1}, persp[3] = {-0.02f, 0, 0};
    f32 bounds[4];
    ui_transformed_bounds(rect, linear, persp, bounds);
    EXPECT_EQ(bounds[0], -1e30f);
    EXPECT_EQ(bounds[3], 1e30f);
}

TEST(UiClip, shapes_are_usable_with_three_points_or_a_radius_and_copy_into_layout_order) {
    struct Case {
        const char* what;
        u32 points;
        f32 radius;
        u32 usable;
    } cases[] = {
        {"empty", 0, 0, 0},          {"a segment", 2, 0, 0},          {"a triangle", 3, 0, 1},
        {"a radius alone", 0, 4, 1}, {"a negative radius", 2, -4, 0},
    };
    for (const Case& c : cases) {
        UIClipShape shape = {};
        shape.point_count = c.points;
        shape.radii[2] = c.radius;
        EXPECT_EQ(ui_clip_shape_usable(&shape), c.usable) << c.what;
    }
    UIClipShape shape = {};
    shape.point_count = 11;
    for (u32 i = 0; i < 8; i++) {
        const f32 p[4] = {(f32)i, (f32)(10 + i), (f32)(20 + i), (f32)(30 + i)};
        memcpy(shape.points[i], p, sizeof p);
    }
    const f32 radii[4] = {1, 2, 3, 4};
    memcpy(shape.radii, radii, sizeof radii);
    Weave_ClipPathShape* copy = ui_clip_shape_copy(&shape);
    EXPECT_EQ(copy->pointCount, 8u) << "at most 8 points";
    EXPECT_EQ(copy->points[5].x, 5);
    EXPECT_EQ(copy->points[5].y, 15);
    EXPECT_EQ(copy->offsets[5].x, 25);
    EXPECT_EQ(copy->offsets[5].y, 35);
    EXPECT_EQ(copy->radii[3], 4);
}

}  // namespace
