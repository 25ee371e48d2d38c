// Clip-path records from Weave's nodes and the clip-path and paint uploads with their overflow,
// on the recording GPU double.
#include "engine/ui/ui_clip.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(UiClip, records_in_pixels_with_parents_kinds_and_radii) {
    Weave__ClipPathNode n = square(1, 2, 10);
    n.transform.m[4] = 5;  // translated by (5, 0)
    UIClipPathRecord r;
    ui_clip_path_convert(&r, &n, 0, 2);
    EXPECT_EQ(r.points[0], 12);
    EXPECT_EQ(r.points[1], 4);
    EXPECT_EQ(r.points[4], 32);
    EXPECT_EQ(r.points[5], 24);
    EXPECT_EQ(r.point_count, 4);
    EXPECT_EQ(r.parent_back, 0);
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.bounds[2], 32);
    // A child at index 3 of a parent with reference 1 points three records back.
    Weave__ClipPathNode child = square(0, 0, 4, 1);
    ui_clip_path_convert(&r, &child, 3, 1);
    EXPECT_EQ(r.parent_back, 3);
    // A rounded rectangle scaled by 2 and 0.5 keeps its radii times 1 (the root of the
    // determinant) times the pixel ratio.
    Weave__ClipPathNode round = square(0, 0, 10);
    round.rounded = 1;
    for (f32& radius : round.radii) radius = 3;
    round.transform.m[0] = 2;
    round.transform.m[3] = 0.5f;
    ui_clip_path_convert(&r, &round, 0, 2);
    EXPECT_EQ(r.kind, 1);
    for (u32 i = 8; i < 12; i++) EXPECT_FLOAT_EQ(r.points[i], 6) << i;
    round.mask = (const Weave_MaskShape*)&round;  // the shape flag wins over rounded
    ui_clip_path_convert(&r, &round, 0, 2);
    EXPECT_EQ(r.kind, 2);
}

TEST(UiClip, a_full_buffer_draws_unclipped_warns_once_and_asks_for_room) {
    GpuRecorder gpu;
    TestLogCapture log;
    UIInitDesc d = {};
    d.render_target = GpuRecorder::handle(9);
    UISystem* ui = ui_create(&d, nullptr);
    gpu.next_frame();
    EXPECT_EQ(ui_clip_paths_upload_nodes(ui, nullptr, 0), 1u);  // nothing to append
    EXPECT_EQ(ui_paints_upload(ui), 1u);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_clip_paths")->bytes.size(), 0u);
    std::vector<Weave__ClipPathNode> nodes(300, square(0, 0, 10));
    EXPECT_EQ(ui_clip_paths_upload_nodes(ui, nodes.data(), 300), 0u);
    EXPECT_EQ(ui_clip_paths_upload_nodes(ui, nodes.data(), 300), 0u);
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
    EXPECT_EQ(ui_clip_paths_upload_nodes(ui, nodes.data(), 300), 1u);
    EXPECT_EQ(ui->clip_path_first, 0u);
    EXPECT_EQ(ui->clip_path_record_count, 300u);
    EXPECT_EQ(gpu.labelled("ui_quad: ui_clip_paths")->bytes.size(), 300u * UI_CLIP_PATH_BYTES);
    ui_shutdown(ui);
}

}  // namespace
