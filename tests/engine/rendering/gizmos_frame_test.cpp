// The gizmo primitives (built-in wireframes, generated meshes, the shared layout) and the frame
// build: expansion, culling, classification, sorting, draw records and wire segments.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "engine/rendering/gizmos.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "gizmos_test_util.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

using gizmo_test::shape;
using gizmo_test::System;

namespace {

// Reads `m` as a column-major 4x4 matrix: column c starts at element 4 * c and its fourth
// component is ignored. The result is the scale along that local axis whatever the rotation, so
// size checks do not depend on orientation.
f32 column_length(const f32* m, u32 c) {
    return sqrtf(m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] + m[4 * c + 2] * m[4 * c + 2]);
}

// Queues the shapes, runs the update with the test camera.
void frame(System& sys, std::initializer_list<GizmoShape> shapes) {
    // Adding only queues a shape; the update below expands and culls the queue and empties it, so
    // consecutive calls on one System each build a frame from their own shapes alone.
    for (const GizmoShape& g : shapes) gizmos_add_shape(sys.s, &g);
    Camera cam = gizmo_test::test_camera();
    sys.update(&cam);
}

}  // namespace

// Primitives 0-4 are line lists, two indices a segment: the cube's 24 indices are 12 edges.
// Primitives 5 and 6 are triangle lists: 288 / 3 = 96 and 768 / 3 = 256 triangles. Later tests
// take their segment and index totals from these counts.
TEST(GizmosGeometry, builtin_meshes_have_their_counts_and_axes) {
    struct Case {
        u32 primitive, vertices, indices;
    } cases[] = {{0, 8, 24}, {1, 96, 192}, {2, 66, 128}, {3, 64, 136}, {4, 33, 72}, {5, 98, 288}, {6, 153, 768}};
    for (const Case& c : cases) {
        const GizmoWireMesh* m = gizmo_builtin_mesh(c.primitive);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->vertex_count, c.vertices) << c.primitive;
        EXPECT_EQ(m->index_count, c.indices) << c.primitive;
        for (u32 i = 0; i < m->index_count; i++) ASSERT_LT(m->indices[i], m->vertex_count) << c.primitive;
        for (u32 v = 0; v < m->vertex_count; v++)
            for (u32 k = 0; k < 3; k++) {
                EXPECT_GE(m->positions[3 * v + k], m->bounds_min[k] - 1e-6f) << c.primitive;
                EXPECT_LE(m->positions[3 * v + k], m->bounds_max[k] + 1e-6f) << c.primitive;
            }
    }
    // 7 is one past the last primitive, so the lookup must answer null there.
    EXPECT_EQ(gizmo_builtin_mesh(7), nullptr);
    // Quarter ring: first pair on +X, last on +Y.
    const GizmoWireMesh* ring = gizmo_builtin_mesh(5);
    // Ring vertices come in inner and outer pairs, radius 0.46 then 0.5. The 98 vertices make 49
    // pairs, so the last pair is 96 (inner) and 97 (outer).
    EXPECT_FLOAT_EQ(ring->positions[0], 0.46f);
    EXPECT_FLOAT_EQ(ring->positions[3], 0.5f);
    EXPECT_NEAR(ring->positions[97 * 3 + 0], 0, 1e-6f);
    EXPECT_FLOAT_EQ(ring->positions[97 * 3 + 1], 0.5f);
    EXPECT_NEAR(ring->positions[96 * 3 + 0], 0, 1e-6f);
    EXPECT_FLOAT_EQ(ring->positions[96 * 3 + 1], 0.46f);
    // Octant: (i, j) = (0, 0) at +Z, (16, 0) at +X; row starts as listed (row 16 is the last vertex).
    const GizmoWireMesh* oct = gizmo_builtin_mesh(6);
    EXPECT_FLOAT_EQ(oct->positions[2], 0.45f);
    EXPECT_FLOAT_EQ(oct->positions[152 * 3 + 0], 0.45f);
    EXPECT_FLOAT_EQ(oct->positions[152 * 3 + 2], 0.0f);
    // Row i holds 17 - i vertices, 17 + 16 + ... + 1 = 153 in all, so row 15 is vertices 150 and
    // 151. Its j = 0 vertex is the direction (15, 0, 1) normalized and scaled to radius 0.45.
    EXPECT_FLOAT_EQ(oct->positions[150 * 3 + 0], 0.45f * 15 / sqrtf(15 * 15 + 1));  // row 15, j = 0
    // The cone's apex joins the four base points 0, 8, 16, 24.
    const GizmoWireMesh* cone = gizmo_builtin_mesh(4);
    // The cone's vertices are 32 base points and the apex at index 32. Its last 8 of 72 indices,
    // from 64 on, are four (base, apex) pairs.
    for (u32 k = 0; k < 4; k++) {
        EXPECT_EQ(cone->indices[64 + 2 * k], 8 * k);
        EXPECT_EQ(cone->indices[64 + 2 * k + 1], 32);
    }
}

TEST(GizmosGeometry, layout_of_the_shared_vertex_words_and_indices) {
    TestMainThread main;
    // The false argument leaves the geometry unbuilt, so the test can see the ready flag go from 0
    // to 1 around its own build call.
    System sys(0, 0, false);
    EXPECT_EQ(gizmos_primitives_ready(sys.s), 0u);
    gizmo_test::Surfaces surfaces;
    gizmos_build_geometry(sys.s, surfaces.meshes);
    EXPECT_EQ(gizmos_primitives_ready(sys.s), 1u);
    const GizmoPrimitive* p = sys.s->primitives;
    // Half the index counts of the built-in line lists: 24 / 2 = 12 up to 72 / 2 = 36. Primitives
    // 5 and 6 have no wireframe, hence 0.
    const u32 wire_segments[7] = {12, 96, 64, 68, 36, 0, 0};
    const u32 wire_vertices[5] = {8, 96, 66, 64, 33};
    // The word buffer holds the five surfaces first, then the five wireframes, then primitives 5
    // and 6. Each test surface is 3 vertices of 4 words, so the wireframes start at word 60.
    u32 wire_at = 5 * 12;
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(p[i].vertex_offset, 12 * i);
        EXPECT_EQ(p[i].first_index, 3 * i);
        EXPECT_EQ(p[i].index_count, 3u);
        EXPECT_EQ(p[i].wire_vertex_offset, wire_at) << i;
        // 48 bytes are the surface's 12 words, which must arrive in the shared buffer unchanged.
        EXPECT_EQ(0, memcmp(sys.s->vertex_words + p[i].vertex_offset, surfaces.words[i], 48)) << i;
        wire_at += 4 * wire_vertices[i];
    }
    for (u32 i = 0; i < 7; i++) EXPECT_EQ(p[i].wire_segment_count, wire_segments[i]) << i;
    // After the loop wire_at is 60 + 4 * (8 + 96 + 66 + 64 + 33) = 1128, the end of the
    // wireframes. Primitive 6 then starts at 1128 + 392 = 1520 and the buffer ends at 1520 + 612 =
    // 2132 words.
    EXPECT_EQ(p[5].vertex_offset, wire_at);
    EXPECT_EQ(p[6].vertex_offset, wire_at + 4 * 98);
    EXPECT_EQ(p[5].first_index, 15u);
    EXPECT_EQ(p[6].first_index, 15u + 288);
    EXPECT_EQ(p[5].words_per_vertex, 4u);
    EXPECT_EQ(sys.s->vertex_word_count, wire_at + 4 * (98 + 153));
    // Wireframes add nothing to the index buffer: it holds five surfaces of 3 indices and the two
    // generated meshes, 1071 in all.
    EXPECT_EQ(sys.s->index_count, 15u + 288 + 768);
    EXPECT_EQ(p[2].wire_bounds_min[1], 0.0f);
    EXPECT_EQ(p[3].bounds_max[1], 1.0f);  // surface bounds are the decoded mesh's
    EXPECT_EQ(p[6].bounds_max[0], 0.45f);
    // With no wireframe to measure, the wire bounds of primitive 5 stay zero.
    EXPECT_EQ(p[5].wire_bounds_max[0], 0.0f);
}

TEST(GizmosGeometry, packed_wireframes_and_generated_meshes_unpack_to_their_vertices) {
    TestMainThread main;
    System sys;
    const f32 uv_min[2] = {0, 0}, uv_extent[2] = {1, 1};
    for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++) {
        SCOPED_TRACE(p);
        const GizmoWireMesh* m = gizmo_builtin_mesh(p);
        const GizmoPrimitive* g = &sys.s->primitives[p];
        // Wireframes of 0-4 and the surfaces of 5 and 6, each against the box the draw record carries.
        bool wire = p < GIZMO_MODEL_PRIMITIVES;
        // The words and the box must come from the same mesh. Positions are stored relative to
        // their box, so unpacking wire vertices against the surface bounds would move them.
        const u32* words = sys.s->vertex_words + (wire ? g->wire_vertex_offset : g->vertex_offset);
        const f32* lo = wire ? g->wire_bounds_min : g->bounds_min;
        const f32* hi = wire ? g->wire_bounds_max : g->bounds_max;
        std::vector<f32> positions(3 * m->vertex_count), normals(3 * m->vertex_count);
        MeshUnpacked out = {};
        out.positions = positions.data();
        out.normals = normals.data();
        mesh_unpack_vertices(words, m->vertex_count, 4, 0, 0, 0, lo, hi, uv_min, uv_extent, &out);
        for (u32 i = 0; i < 3 * m->vertex_count; i++) {
            // Half a 16-bit step of the box (the quarter ring's flat axis is 0.0002 deep).
            f32 step = fmaxf(hi[i % 3] - lo[i % 3], 1e-6f) / 65535.0f;
            // Rounding to the nearest of 65535 steps is off by at most half a step: on an axis one
            // unit long that is about 7.6e-6. The extra 1e-7 covers float rounding.
            ASSERT_NEAR(positions[i], m->positions[i], 0.5f * step + 1e-7f) << "vertex " << i / 3;
            ASSERT_NEAR(normals[i], m->normals[i], 5e-3f) << "vertex " << i / 3;  // one 10-bit octahedral half
        }
    }
}

// The camera looks down -Z from the +Z side, so larger z means nearer and then behind it. The
// straddling box has its centre well to the left but is still drawn, because a box is dropped only
// when it lies wholly outside.
TEST(GizmosFrame, culling_by_the_frustum_box_rule) {
    TestMainThread main;
    struct Case {
        const char* name;
        f32 x, y, z;
        u32 wire;
        u32 drawn;
    } cases[] = {
        {"in front", 0, 0, 0, 0, 1},
        {"behind the camera", 0, 0, 10, 0, 0},
        {"far to the side", 50, 0, 0, 0, 0},
        {"straddling the left plane", -3.0f, 0, 0, 0, 1},
        {"wireframe in front", 0, 0, -2, 1, 1},
        {"wireframe behind", 0, 0, 4, 1, 0},
    };
    for (const Case& c : cases) {
        System sys;
        frame(sys, {shape(GIZMO_SHAPE_BOX, c.x, c.y, c.z, 1, c.wire)});
        // One shape is queued per case, so the draw count and the built flag are both exactly 0 or
        // 1 and compare with the same expected value.
        EXPECT_EQ(sys.s->draw_count, c.drawn) << c.name;
        EXPECT_EQ(sys.s->frame_built, c.drawn) << c.name;
        EXPECT_EQ(sys.s->scene_wire_segments, c.drawn && c.wire ? 12u : 0u) << c.name;
        // The queue must be emptied even when its only shape was culled, or the shape would come
        // back in the next frame.
        EXPECT_EQ(sys.s->shape_lists[0].count, 0u) << c.name;
    }
}

TEST(GizmosFrame, classification_and_slot_order) {
    TestMainThread main;
    System sys;
    // Queue order deliberately mixes the categories.
    frame(sys, {
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 0, 1),          // overlay wire: W
                   shape(GIZMO_SHAPE_ARC, 0, 0, 0, 0),             // overlay, primitive 5: O2
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1, 0, 0.5f),    // scene transparent: T
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 0),             // overlay opaque model: O1
                   shape(GIZMO_SHAPE_SPHERE, 0, 0, 0, 1),          // scene opaque sphere: A1
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1, 1, 0.5f),    // scene wire (never transparent): B0
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1, 0, 0.99f),   // scene opaque box: A0
                   shape(GIZMO_SHAPE_BOX, 0, 0, 0, 0, 0, 0.989f),  // overlay transparent: O2
                   shape(GIZMO_SHAPE_OCTANT, 0, 0, 0, 1, 1),       // scene "wire" octant: B6, no segments
               });
    GizmoSystem* s = sys.s;
    // Expected slots: 0 scene box, 1 scene sphere, 2 cube wireframe, 3 octant, 4 scene
    // transparent, 5 overlay opaque, 6-7 the other overlay shapes, 8 overlay wireframe. Each range
    // starts where the one before it ends, whatever the queue order was.
    ASSERT_EQ(s->draw_count, 9u);
    EXPECT_EQ(s->opaque_count[0], 1u);
    EXPECT_EQ(s->opaque_first[0], 0u);
    // The alpha limit sits between the two boxes of this test: 0.99 still counts as opaque and
    // 0.989 as transparent.
    EXPECT_EQ(s->opaque_count[1], 1u);
    EXPECT_EQ(s->opaque_first[1], 1u);
    EXPECT_EQ(s->wire_group_first[0], 2u);
    EXPECT_EQ(s->wire_group_count[0], 1u);
    EXPECT_EQ(s->wire_group_count[6], 1u);
    EXPECT_EQ(s->wire_group_first[6], 3u);
    EXPECT_EQ(s->transparent_first, 4u);
    EXPECT_EQ(s->transparent_count, 1u);
    EXPECT_EQ(s->overlay_first, 5u);
    EXPECT_EQ(s->overlay_opaque_count, 1u);
    // The opaque arc shares this range with the transparent box: only primitives 0-4 qualify for
    // the overlay's opaque range.
    EXPECT_EQ(s->overlay_other_count, 2u);
    EXPECT_EQ(s->overlay_wire_first, 8u);
    EXPECT_EQ(s->overlay_wire_count, 1u);
    // Only the two cube wireframes make segments: the scene's (slot 2) first, then the overlay's (slot 8).
    EXPECT_EQ(s->scene_wire_segments, 12u);
    EXPECT_EQ(s->overlay_wire_segments, 12u);
    EXPECT_EQ(s->wire_segments[0].slot, 2u);
    // Overlay segments follow the scene's 12 directly, so they begin at index 12. Each segment
    // carries the slot of its draw record, which is how it finds its transform and colour.
    EXPECT_EQ(s->wire_segments[12].slot, 8u);
    EXPECT_EQ(s->wire_segments[13].a, 2u);  // the cube's second edge (2, 3)
    EXPECT_EQ(s->wire_segments[13].b, 3u);
    // Records: wireframes point at the wire vertices and bounds, colours are linear.
    const GizmoPrimitive* p = s->primitives;
    // A wireframe and a surface of the same primitive differ in the vertex words their records
    // point at: slot 2 and slot 0 are both cubes.
    EXPECT_EQ(s->draws[2].vertex_offset, p[0].wire_vertex_offset);
    EXPECT_EQ(s->draws[0].vertex_offset, p[0].vertex_offset);
    EXPECT_EQ(s->draws[1].vertex_offset, p[1].vertex_offset);
    EXPECT_EQ(s->draws[0].alpha, 0.99f);
    EXPECT_NEAR(s->draws[0].color[1], material_srgb_to_linear(0.5f), 1e-7f);
    EXPECT_EQ(s->draws[0].bounds_extent[0], 1.0f);
    EXPECT_EQ(s->draws[0].reserved[0] | s->draws[0].reserved[1], 0u);
    EXPECT_EQ(s->transparent_primitives[0], 0u);
    EXPECT_EQ(s->overlay_primitives[0], 0u);
    // Both shapes sit at the same place, and the sum accepts primitives 5 and 0 in either order.
    EXPECT_EQ(s->overlay_primitives[1] + s->overlay_primitives[2], 5u + 0u);
}

// Blending needs farther surfaces drawn before nearer ones. The boxes at x = 1 and x = -1 are
// equally far from the camera, so their order tests that the sort is stable.
TEST(GizmosFrame, transparent_lists_draw_far_first_and_ties_in_queue_order) {
    TestMainThread main;
    System sys;
    frame(sys,
          {
              shape(GIZMO_SHAPE_BOX, 0, 0, 1, 1, 0, 0.5f),   // near
              shape(GIZMO_SHAPE_BOX, 1, 0, -4, 1, 0, 0.5f),  // far, tied with the next
              shape(GIZMO_SHAPE_BOX, -1, 0, -4, 1, 0, 0.5f), shape(GIZMO_SHAPE_BOX, 0, 0, -1, 1, 0, 0.5f),  // middle
          });
    ASSERT_EQ(sys.s->transparent_count, 4u);
    const f32 want_x[4] = {1, -1, 0, 0}, want_z[4] = {-4, -4, -1, 1};
    for (u32 i = 0; i < 4; i++) {
        const GizmoDrawRecord& r = sys.s->draws[sys.s->transparent_first + i];
        // Elements 12 and 14 are the x and z of the translation column, which identify each queued
        // box.
        EXPECT_EQ(r.model[12], want_x[i]) << i;
        EXPECT_EQ(r.model[14], want_z[i]) << i;
    }
}

TEST(GizmosFrame, shape_expansion_table) {
    TestMainThread main;
    struct Case {
        const char* name;
        GizmoShape g;
        u32 instances;
    };
    GizmoShape capsule_short = shape(GIZMO_SHAPE_CAPSULE, 0, 0, 0, 1);
    // The body is what the height leaves after both caps: 1.0 - 2 * 0.5 = 0, so no cylinder is
    // emitted.
    capsule_short.params[4] = 1.0f, capsule_short.params[5] = 0.5f;  // height = 2 r: caps only
    GizmoShape capsule_long = capsule_short;
    // Here 3 - 2 * 0.5 = 2 units remain for the body, giving a cylinder and two caps.
    capsule_long.params[4] = 3.0f;
    GizmoShape arrow_default_head = shape(GIZMO_SHAPE_ARROW, 0, 0, 0, 1);
    arrow_default_head.params[0] = 0, arrow_default_head.params[1] = -2, arrow_default_head.params[2] = 0;
    arrow_default_head.params[3] = 2, arrow_default_head.params[4] = 0.1f;
    // Zero head sizes select the defaults, which the arrow checks below measure as length 0.7 and
    // radius 0.25.
    arrow_default_head.params[5] = 0, arrow_default_head.params[6] = 0;
    GizmoShape arrow_all_head = arrow_default_head;
    // A head length of 5 exceeds the arrow's length of 2, so nothing is left for the shaft and
    // only the cone is drawn.
    arrow_all_head.params[5] = 5;
    GizmoShape unknown = shape(8, 0, 0, 0, 1);
    Case cases[] = {{"capsule of height 2r", capsule_short, 2},
                    {"capsule with a body", capsule_long, 3},
                    {"arrow down, default head", arrow_default_head, 2},
                    {"arrow head longer than the arrow", arrow_all_head, 1},
                    {"unknown kind", unknown, 0}};
    for (const Case& c : cases) {
        System sys;
        frame(sys, {c.g});
        EXPECT_EQ(sys.s->draw_count, c.instances) << c.name;
    }

    System sys;
    frame(sys, {capsule_long, arrow_default_head});
    const GizmoDrawRecord* d = sys.s->draws;
    // Groups by primitive: cylinder body and arrow shaft (3), then two caps (2), then the head (4).
    ASSERT_EQ(sys.s->opaque_count[2], 2u);
    ASSERT_EQ(sys.s->opaque_count[3], 2u);
    ASSERT_EQ(sys.s->opaque_count[4], 1u);
    const GizmoDrawRecord& cap_top = d[sys.s->opaque_first[2]];
    const GizmoDrawRecord& cap_bottom = d[sys.s->opaque_first[2] + 1];
    // Within a primitive's group, records keep queue order: the capsule was queued first, so its
    // body precedes the arrow's shaft.
    const GizmoDrawRecord& body = d[sys.s->opaque_first[3]];
    const GizmoDrawRecord& shaft = d[sys.s->opaque_first[3] + 1];
    const GizmoDrawRecord& head = d[sys.s->opaque_first[4]];
    // Body: half length 1, radius 0.5, fitted to the two-unit cylinder mesh.
    EXPECT_EQ(body.capsule_part, 1u);
    // Half the body length, (3 - 2 * 0.5) / 2 = 1. The caps carry 0 here although they are flagged
    // as capsule parts too.
    EXPECT_EQ(body.capsule_half_height, 1.0f);
    EXPECT_FLOAT_EQ(column_length(body.model, 0), 1.0f);
    EXPECT_FLOAT_EQ(column_length(body.model, 1), 1.0f);
    // Caps: at +-1 along Y, the lower turned upside down, uniform scale 2r / 1.
    EXPECT_FLOAT_EQ(cap_top.model[13], 1.0f);
    EXPECT_FLOAT_EQ(cap_bottom.model[13], -1.0f);
    // Element 5 is the Y component of the Y axis, so its sign shows the flip that column_length
    // would hide.
    EXPECT_FLOAT_EQ(cap_top.model[5], 1.0f);
    EXPECT_NEAR(cap_bottom.model[5], -1.0f, 1e-6f);
    EXPECT_EQ(cap_bottom.capsule_part, 1u);
    EXPECT_EQ(cap_bottom.capsule_half_height, 0.0f);
    // Arrow of length 2 pointing down: head 0.7 (radius 0.25), shaft 1.3 centred at y = -0.65.
    EXPECT_EQ(shaft.capsule_part, 0u);
    EXPECT_NEAR(shaft.model[13], -0.65f, 1e-6f);
    EXPECT_NEAR(shaft.model[5], -1.3f / 2, 1e-6f);  // Y column: half length 0.65 over the mesh's half height 1
    // The head covers y = -1.3 to -2, so its centre is at -1.65.
    EXPECT_NEAR(head.model[13], -1.65f, 1e-6f);
    EXPECT_NEAR(head.model[5], -0.7f, 1e-6f);
    // The diameter, 2 * 0.25, over a cone mesh one unit wide.
    EXPECT_NEAR(head.model[0], 0.5f, 1e-6f);
}

TEST(GizmosFrame, fitting_and_generated_primitive_scales) {
    TestMainThread main;
    System sys;
    GizmoShape box = shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1);
    // Half extents of 1, 0.5 and 0.25 on a unit cube mesh give column lengths of 2, 1 and 0.5,
    // checked below.
    box.params[4] = 1, box.params[5] = 0.5f, box.params[6] = 0.25f;
    GizmoShape arc = shape(GIZMO_SHAPE_ARC, 0, 0, 0, 1);
    GizmoShape octant = shape(GIZMO_SHAPE_OCTANT, 0, 0, 0, 1, 1);  // wire: draws as a surface-less group, no segments
    GizmoShape sphere = shape(GIZMO_SHAPE_SPHERE, 0, 0, 0, 1);
    sphere.params[0] = 2;
    GizmoShape zero_rotation = shape(GIZMO_SHAPE_CYLINDER, 0, 0, 0, 1);
    // The fourth element is the quaternion's w. Clearing it turns the identity (0, 0, 0, 1) into
    // all zeros.
    zero_rotation.params[3] = 0;
    frame(sys, {box, arc, octant, sphere, zero_rotation});
    const GizmoDrawRecord* d = sys.s->draws;
    const GizmoDrawRecord& b = d[sys.s->opaque_first[0]];
    EXPECT_FLOAT_EQ(column_length(b.model, 0), 2.0f);
    EXPECT_FLOAT_EQ(column_length(b.model, 1), 1.0f);
    EXPECT_FLOAT_EQ(column_length(b.model, 2), 0.5f);
    // Radius 2 is a diameter of 4 on a sphere mesh one unit wide.
    EXPECT_FLOAT_EQ(column_length(d[sys.s->opaque_first[1]].model, 0), 4.0f);
    const GizmoDrawRecord& a = d[sys.s->opaque_first[5]];
    EXPECT_FLOAT_EQ(column_length(a.model, 0), 0.5f);  // 2 x half size, no bounds fitting
    EXPECT_EQ(a.vertex_offset, sys.s->primitives[5].vertex_offset);
    EXPECT_EQ(sys.s->wire_group_count[6], 1u);
    EXPECT_EQ(sys.s->scene_wire_segments, 0u);
    // A zero quaternion collapses the shape instead of drawing it unrotated.
    const GizmoDrawRecord& z = d[sys.s->opaque_first[3]];
    // The first 12 elements are the three axis columns; the translation in 12-15 is left out of
    // the check.
    for (u32 k = 0; k < 12; k++) EXPECT_EQ(z.model[k], 0.0f) << k;
}

TEST(GizmosFrame, more_visible_instances_than_draw_records_drops_the_rest_and_warns) {
    TestMainThread main;
    System sys;
    TestLogCapture log;
    GizmoShape g = shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1);
    // Every copy is visible, so culling cannot bring the count down and exactly five instances
    // find no draw record.
    for (u32 i = 0; i < GIZMO_MAX_DRAWS + 5; i++) gizmos_add_shape(sys.s, &g);
    Camera cam = gizmo_test::test_camera();
    sys.update(&cam);
    EXPECT_EQ(sys.s->draw_count, GIZMO_MAX_DRAWS);
    EXPECT_EQ(sys.s->opaque_count[0], GIZMO_MAX_DRAWS);
    // Five dropped instances still make a single warning: it is logged per frame, not per
    // instance.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.last().find("gizmo draw overflow"), std::string::npos) << log.last();
    // The next frame within the limit draws everything and says nothing.
    frame(sys, {g, g});
    EXPECT_EQ(sys.s->draw_count, 2u);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(GizmosFrame, nothing_visible_leaves_the_frame_unbuilt) {
    TestMainThread main;
    System sys;
    // A visible frame comes first, so the zeros checked afterwards prove that the counts were
    // reset and not merely never set.
    frame(sys, {shape(GIZMO_SHAPE_BOX, 0, 0, 0, 1)});
    EXPECT_EQ(sys.s->frame_built, 1u);
    frame(sys, {shape(GIZMO_SHAPE_BOX, 0, 0, 50, 1, 1)});
    EXPECT_EQ(sys.s->frame_built, 0u);
    EXPECT_EQ(sys.s->draw_count, 0u);
    EXPECT_EQ(sys.s->scene_wire_segments, 0u);
    EXPECT_EQ(sys.s->shape_lists[0].count, 0u);
    // An empty queue must give the same unbuilt result as a queue whose shapes were all culled.
    frame(sys, {});
    EXPECT_EQ(sys.s->frame_built, 0u);
}
