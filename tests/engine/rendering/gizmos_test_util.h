// Shared pieces of the gizmo tests: a system on the test's main thread, stand-in surfaces for the
// five model primitives, and a camera at (0, 0, 3) looking at the origin.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/rendering/gizmos.h"
#include "engine/rendering/renderer_camera.h"

namespace gizmo_test {

// One triangle per primitive with the bounds the shapes are fitted to: unit boxes centred on the
// origin, except the hemisphere (flat side on y = 0) and a cylinder two units tall, so fitting has
// something to undo.
struct Surfaces {
    u32 words[5][12];
    u16 indices[5][3] = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
    GizmoSurfaceMesh meshes[5];
    Surfaces() {
        for (u32 p = 0; p < 5; p++) {
            for (u32 w = 0; w < 12; w++) words[p][w] = p * 100 + w;
            GizmoSurfaceMesh& m = meshes[p];
            m = {};
            m.words = words[p];
            m.indices = indices[p];
            m.vertex_count = 3;
            m.index_count = 3;
            m.words_per_vertex = 4;
            for (u32 k = 0; k < 3; k++) m.bounds_min[k] = -0.5f, m.bounds_max[k] = 0.5f;
        }
        meshes[2].bounds_min[1] = 0;
        meshes[3].bounds_min[1] = -1, meshes[3].bounds_max[1] = 1;
    }
};

inline Camera test_camera() {
    Camera c;
    CameraDesc d = {};
    d.position[2] = 3;
    camera_init(&c, &d);
    camera_update(&c, 1600, 900);
    return c;
}

// A system created (and built, when asked) on the calling thread, which must be a lane.
struct System {
    GizmoSystem* s;
    explicit System(u32 max_lines = 0, u32 max_triangles = 0, bool built = true) {
        GizmoInitDesc d = {};
        d.max_line_segments = max_lines;
        d.max_triangles = max_triangles;
        s = gizmos_create(&d);
        if (built) {
            Surfaces surfaces;
            gizmos_build_geometry(s, surfaces.meshes);
        }
    }
    ~System() { gizmos_destroy(s); }
    // With no camera given, the test camera.
    void update(const Camera* camera) {
        Camera standard = test_camera();
        GizmoFrameDesc f = {};
        f.camera = camera ? camera : &standard;
        gizmos_update(s, &f);
    }
};

inline GizmoShape shape(u32 kind, f32 x, f32 y, f32 z, u32 scene, u32 wire = 0, f32 alpha = 1) {
    GizmoShape g = {};
    g.kind = kind;
    g.color[0] = 1, g.color[1] = 0.5f, g.color[2] = 0.25f, g.color[3] = alpha;
    g.wire = wire;
    g.scene = scene;
    g.position[0] = x, g.position[1] = y, g.position[2] = z;
    g.params[3] = 1;  // identity rotation where the kind has one
    g.params[4] = g.params[5] = g.params[6] = 0.25f;
    if (kind == GIZMO_SHAPE_SPHERE) g.params[0] = 0.25f, g.params[3] = 0;
    return g;
}

}  // namespace gizmo_test
