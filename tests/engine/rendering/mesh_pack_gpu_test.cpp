// The standard shaders' vertex fetch (shaders/include/qv_vertex_fetch.glsl) run as a compute
// record on lavapipe with validation over packed words of every layout, read back and compared
// with mesh_unpack_vertices on the CPU: a word or bit read from the wrong place, or a decode that
// differs from the CPU's, shows as a vertex off by far more than float rounding.
#include <gtest/gtest.h>

#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/geometry_pool.h"
#include "lib/memory.h"
#include "mesh_pack_test_util.h"

// Each layout case follows one path: pack seeded streams, put filler words ahead of them, run
// gpu_fetch, then compare its floats with what mesh_unpack_vertices gives for the same packed
// vertices. gpu_fetch creates and destroys the buffers and pipeline for a single dispatch and
// returns kFetchFloats floats per vertex. FetchPush tells the shader where the vertices start, how
// they are laid out and which boxes to decode against, so it is filled from the same SubMeshPacked
// the CPU side reads. The table declared here supplies the compute record by name.
extern const GpuShaderRecordTable test_rendering_shader_records;

namespace {

// 3 + 3 + 4 + 2 + 2 + 4 + 4 = 22, so the streams of a vertex start at floats 0, 3, 6, 10, 12, 14
// and 18, the offsets the comparisons below use.
constexpr u32 kFetchFloats = 22;  // position, normal, tangent, uv, uv1, joints, weights
constexpr u32 kFetchLead = 5;     // words ahead of the vertices: the fetch must start at its first word

struct FetchPush {
    // The struct is uploaded as raw bytes, so field order and types are the contract with the
    // compute record: 15 four-byte values, 60 bytes, no padding.
    u32 first_word, stride, count, layout_bits, skinned;
    f32 box_min[3], box_extent[3], uv_min[2], uv_extent[2];
};

std::vector<f32> gpu_fetch(const std::vector<u32>& words, const FetchPush& push) {
    GpuBufferDesc in = {};
    in.type = GPU_BUFFER_STORAGE;
    in.usage = GPU_BUFFER_STATIC;
    in.size = (u32)words.size() * 4;
    in.stride = 4;
    in.data = words.data();
    in.label = "fetch words";
    // The output starts at -7 instead of 0, so a float the dispatch leaves unwritten can't pass
    // for the zero joints and weights expected of a static mesh.
    std::vector<f32> zeros((size_t)push.count * kFetchFloats, -7.0f);
    GpuBufferDesc out = in;
    out.usage = GPU_BUFFER_GPU_WRITE;
    out.size = (u32)zeros.size() * 4;
    out.data = zeros.data();
    out.allow_readback = 1;
    out.label = "fetched vertices";
    GpuBuffer wb = gpu_make_buffer(&in), ob = gpu_make_buffer(&out);
    GpuComputePipeline cp =
        gpu_make_compute_pipeline(gpu_shader_find_compute(&test_rendering_shader_records, "test_vertex_fetch"));
    EXPECT_TRUE(wb && ob && cp);
    gpu_begin_frame();
    gpu_apply_compute_pipeline(cp);
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_handle32(wb);
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(ob);
    gpu_apply_compute_bindings(&b);
    gpu_set_push_constants(&push, sizeof push);
    // Rounds up to groups of 64: 150 vertices give (150 + 63) / 64 = 3 groups, the last with only
    // 22 vertices left to fetch.
    gpu_dispatch((push.count + 63) / 64, 1, 1);
    // The read is queued inside the frame, after the dispatch that fills the buffer, and collected
    // only once gpu_wait_idle has returned.
    gpu_queue_buffer_read(ob);
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<f32> got(zeros.size());
    EXPECT_NE(gpu_get_buffer_read(ob, 0, got.data(), out.size), 0u);
    gpu_destroy_compute_pipeline(cp);
    gpu_destroy_buffer(wb);
    gpu_destroy_buffer(ob);
    return got;
}

}  // namespace

using MeshPackFetch = GpuValidatedDeviceTest;

TEST_F(MeshPackFetch, the_glsl_fetch_reads_every_layout_as_the_cpu_unpack_does) {
    struct Case {
        const char* name;
        bool uv1, colors, colors_f16, aux, outline;
        u32 joint_bits;
    };
    const Case cases[] = {
        {"four base words", false, false, false, false, false, 0},
        {"second uvs, rgba8 colours, 8-bit joints", true, true, false, false, false, 8},
        {"half colours, aux, outline, 16-bit joints", false, true, true, true, true, 16},
        {"every optional word, 8-bit joints", true, true, true, true, true, 8},
        {"second uvs and outline, static", true, false, false, false, true, 0},
    };
    const u32 n = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackStreams s(n);
        if (c.joint_bits == 8) {
            // One index above 255 makes the packer use 16 bits for the whole mesh, and these
            // streams reach 400 at vertex 147. Wrapping them in place is enough because s.desc
            // points at the same array.
            for (u16& j : s.joints) j %= 256;
        }
        SubMeshDesc d = s.desc;
        d.uvs1 = c.uv1 ? d.uvs1 : nullptr;
        d.colors = c.colors ? d.colors : nullptr;
        d.colors_f16 = c.colors_f16;
        d.aux = c.aux ? d.aux : nullptr;
        d.outline_normals = c.outline ? d.outline_normals : nullptr;
        d.joint_indices = c.joint_bits ? d.joint_indices : nullptr;
        d.joint_weights = c.joint_bits ? d.joint_weights : nullptr;
        Arena* arena = arena_create(QV_MB(16), QV_KB(64), __FILE__, __LINE__);
        Allocator alloc;
        arena_allocator(&alloc, arena);
        SubMeshPacked p = submesh_desc_pack(&d, &alloc);
        ASSERT_EQ(p.joint_index_bits, c.joint_bits);

        std::vector<u32> words(kFetchLead, 0xDEADBEEFu);
        words.insert(words.end(), p.vertices, p.vertices + (size_t)n * p.stride);
        GeometryRange range = {};
        range.joint_index_bits = p.joint_index_bits;
        range.has_uv1 = p.has_uv1;
        range.has_colors = p.has_colors;
        range.colors_f16 = p.colors_f16;
        range.has_aux = p.has_aux;
        range.has_outline_normals = p.has_outline_normals;
        FetchPush push = {kFetchLead, p.stride, n, geometry_range_layout_bits(&range), c.joint_bits != 0, {},
                          {},         {},       {}};
        for (u32 a = 0; a < 3; ++a) {
            push.box_min[a] = p.bounds_min[a];
            // The floor keeps the extent above zero on an axis where all vertices share one value.
            push.box_extent[a] = fmaxf(p.bounds_max[a] - p.bounds_min[a], 1e-6f);
        }
        for (u32 a = 0; a < 2; ++a) {
            push.uv_min[a] = p.uv_min[a];
            push.uv_extent[a] = p.uv_extent[a];
        }
        std::vector<f32> got = gpu_fetch(words, push);

        // Joints and weights start at zero because the static cases ask for no skin decode, and
        // the shader is then expected to return zeros.
        std::vector<f32> pos(n * 3), nrm(n * 3), tan(n * 4), uv(n * 2), uv1(n * 2), weights(n * 4, 0.0f);
        std::vector<u16> joints(n * 4, 0);
        MeshUnpacked out = {pos.data(), nrm.data(), tan.data(), uv.data(), uv1.data(), joints.data(), weights.data()};
        mesh_unpack_vertices(p.vertices, n, p.stride, p.has_uv1, c.joint_bits != 0, c.joint_bits == 16, p.bounds_min,
                             p.bounds_max, p.uv_min, p.uv_extent, &out);
        for (u32 v = 0; v < n; ++v) {
            const f32* g = &got[(size_t)v * kFetchFloats];
            for (u32 k = 0; k < 3; ++k) {
                ASSERT_NEAR(g[k], pos[v * 3 + k], 2e-6f) << "position, vertex " << v;
                ASSERT_NEAR(g[3 + k], nrm[v * 3 + k], 2e-6f) << "normal, vertex " << v;
            }
            for (u32 k = 0; k < 4; ++k) ASSERT_NEAR(g[6 + k], tan[v * 4 + k], 2e-6f) << "tangent, vertex " << v;
            for (u32 k = 0; k < 2; ++k) {
                ASSERT_NEAR(g[10 + k], uv[v * 2 + k], 1e-6f) << "uv, vertex " << v;
                ASSERT_NEAR(g[12 + k], uv1[v * 2 + k], 1e-7f) << "uv1, vertex " << v;
            }
            for (u32 k = 0; k < 4; ++k) {
                // Joint indices are compared exactly: every u16 value has an exact f32 form.
                ASSERT_EQ(g[14 + k], (f32)joints[v * 4 + k]) << "joint, vertex " << v;
                ASSERT_NEAR(g[18 + k], weights[v * 4 + k], 1e-7f) << "weight, vertex " << v;
            }
        }
        arena_destroy(arena);
    }
}
