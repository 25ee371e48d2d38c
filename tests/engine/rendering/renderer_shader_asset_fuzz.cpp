// Fuzz entry for cooked shader variants as they arrive in asset files and packs: the check, then
// both translations. Whatever the bytes, a variant the check takes yields descriptions whose code
// and tables lie inside the bytes and within the descriptions' capacities.
// The test renderer_shader_asset_fuzz_test.cpp drives it with a fixed-seed mutation loop over a
// variant cooked at build time; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined
// it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/renderer_shader_asset.h"

static void shader_variant_fuzz_check(bool ok) {
    if (!ok) abort();
}

static bool shader_variant_fuzz_inside(const void* p, u32 bytes, const u8* start, u64 size) {
    if (!bytes) return true;
    const u8* q = (const u8*)p;
    return q >= start && (u64)(q - start) + bytes <= size;
}

int shader_variant_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // The loader hands over 8-aligned memory; so does the fuzz entry.
    alignas(8) static u8 copy[(1u << 20) + 8];
    memcpy(copy, data, size);
    const ShaderVariantBlobAsset* v = shader_variant_check(copy, size, "fuzz");
    if (!v) return 0;
    ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    static GpuPipelineDesc g;
    static GpuComputePipelineDesc c;
    shader_variant_fuzz_check(shader_variant_to_pipeline_desc(v, "fuzz", &state, &g));
    shader_variant_fuzz_check(shader_variant_fuzz_inside(g.vs_code, g.vs_code_len, copy, size));
    shader_variant_fuzz_check(shader_variant_fuzz_inside(g.fs_code, g.fs_code_len, copy, size));
    shader_variant_fuzz_check(
        g.uniform_blocks.count <= GPU_MAX_UNIFORM_BLOCKS && g.srv_buffers.count <= GPU_MAX_STRUCTURED_BUFFERS &&
        g.texture_bindings.count <= GPU_MAX_TEXTURE_BINDINGS && g.sampler_bindings.count <= GPU_MAX_SAMPLER_BINDINGS &&
        g.vertex_layout.attr_count <= GPU_MAX_VERTEX_ATTRS);
    for (u32 i = 0; i < g.srv_buffers.count; i++)
        if (g.srv_names[i]) shader_variant_fuzz_check(shader_variant_fuzz_inside(g.srv_names[i], 1, copy, size));
    shader_variant_fuzz_check(!g.vs_code_len || gpu_shader_code_valid(g.vs_code, g.vs_code_len));
    shader_variant_fuzz_check(shader_variant_to_compute_pipeline_desc(v, "fuzz", &c));
    shader_variant_fuzz_check(shader_variant_fuzz_inside(c.cs_code, c.cs_code_len, copy, size));
    shader_variant_fuzz_check(c.uav_buffers.count <= GPU_MAX_STRUCTURED_BUFFERS);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return shader_variant_fuzz_one(data, size);
}
#endif
