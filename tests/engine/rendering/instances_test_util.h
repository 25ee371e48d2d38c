// Submesh instance and frame preparation tests' fixture: a whole renderer on lavapipe with
// validation, box submeshes (each its own geometry range), lit materials opaque or transparent,
// and a camera at the origin looking down -z.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "renderer_test_util.h"

// The lane count a test's frames run on: QV_LANES when set (the CTest entries set 1 and 8), else 1.
inline u32 instances_test_lanes(void) {
    const char* v = getenv("QV_LANES");
    u32 n = v ? (u32)atoi(v) : 1;
    return n ? n : 1;
}

struct InstancesFixture : GpuValidatedDeviceTest {
    RendererState* r = nullptr;
    std::vector<u64> lit_bytes;
    const ShaderVariantBlobAsset* lit = nullptr;
    Camera cam = {};
    u32 max_transparent = 0;
    u32 shadows = 0;

    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        RendererInitDesc d = {};
        d.output_width = 64;
        d.output_height = 32;
        d.max_submeshes = 64;
        d.max_submesh_instances = 4096;
        d.max_transparent_instances = max_transparent;
        d.shadows_enabled = shadows;
        d.vertex_buffer_reserve = QV_MB(16);
        d.index_buffer_reserve = QV_MB(8);
        r = renderer_init(&d);
        lit = test_load_cooked_variant("renderer_variant_lit", &lit_bytes);
        ASSERT_NE(lit, nullptr);
        // Looking down -z from the origin: every plane passes points with -100 < z < -0.1.
        for (u32 i = 0; i < 16; i += 5) cam.view[i] = cam.proj[i] = cam.view_proj[i] = 1.0f;
        f32 planes[6][4] = {{0, 0, -1, -0.1f}, {0, 0, 1, 100}, {1, 0, 0, 1000}, {-1, 0, 0, 1000},
                            {0, 1, 0, 1000},   {0, -1, 0, 1000}};
        memcpy(cam.frustum.planes, planes, sizeof planes);
        r->camera = cam;
    }
    void TearDown() override {
        if (r) renderer_shutdown(r);
        GpuValidatedDeviceTest::TearDown();
    }

    MaterialHandle material(const char* name, u32 transparent) {
        MaterialDesc d = test_lit_material_desc(name);
        d.is_transparent = transparent;
        ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
        EXPECT_TRUE(shader_variant_to_pipeline_desc(lit, name, &state, &d.pipeline));
        return renderer_create_material(r, &d);
    }

    // A box from `lo` to `hi` (8 corners, 12 triangles) with its own geometry range; `flat`: only
    // its z = lo face (a quad of two triangles).
    u64 box(f32 lo, f32 hi, bool flat = false) {
        std::vector<f32> pos, nrm;
        for (u32 i = 0; i < 8; i++) {
            pos.insert(pos.end(), {i & 1 ? hi : lo, i & 2 ? hi : lo, i & 4 ? hi : lo});
            nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
        }
        std::vector<u16> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        if (flat) idx.resize(6);
        SubMeshDesc d = {};
        d.vertex_count = 8;
        d.index_count = (u32)idx.size();
        d.indices = idx.data();
        d.positions = pos.data();
        d.normals = nrm.data();
        return renderer_upload_submesh(r, &d);
    }

    u64 place(u64 submesh, MaterialHandle m, f32 x, f32 y, f32 z, i16 order = 0) {
        RendererSubmeshInstanceDesc d = {};
        d.submesh = submesh;
        d.material = m;
        d.transform = {{x, y, z}, {0, 0, 0, 1}, {1, 1, 1}};
        d.sort_order = order;
        return renderer_instantiate(r, &d);
    }

    // One preparation on `lanes` lanes (the renderer's camera as the frame's).
    void prepare(u32 lanes) {
        static RendererState* target;
        target = r;
        RendererBeginFrameDesc begin = {};
        begin.camera = &cam;
        static RendererBeginFrameDesc frame;
        frame = begin;
        LanePlan plan = {};
        plan.lanes = plan.threads = lanes;
        mcr_run(&plan, QV_MB(16), QV_KB(64), [](u32) { renderer_prepare_frame(target, &frame); });
    }

    std::vector<u32> indices() {
        const RendererFrameLists* f = r->frame_lists;
        const u32* p = renderer_instance_indices(r);
        return std::vector<u32>(p, p + f->visible + f->transparent_count);
    }
    std::vector<u32> draw_data() {
        const u32* p = renderer_instance_draw_record(r, 0);
        return std::vector<u32>(p, p + RENDERER_DRAW_RECORD_WORDS * r->instances->records.slot_count);
    }
};
