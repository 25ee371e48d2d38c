// The shader_records tool's SPIR-V reader and record builders on small modules compiled by glslc
// from tests/data/spirv, and on modules broken by hand.
#include "spirv_reflect.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/checksum.h"

namespace {

// Reads the module in four-byte words in the machine's own byte order; a tail shorter than four
// bytes is dropped. `name` keeps its stage suffix, so "stages.vert" opens stages.vert.spv under
// QV_TEST_SPIRV. The check is EXPECT, since ASSERT cannot be used in a function that returns a
// value: a file that does not open marks the test failed and gives an empty vector.
std::vector<u32> load(const char* name) {
    std::string path = std::string(QV_TEST_SPIRV) + "/" + name + ".spv";
    std::vector<u32> words;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return words;
    u32 w;
    while (fread(&w, 4, 1, f) == 1) words.push_back(w);
    fclose(f);
    return words;
}

// One run of the reader with its result, message and verdict kept together. The tests hold it in
// static or heap storage, not on the stack. Check ok before using r.
struct Reflected {
    SpirvReflection r;
    char error[256];
    bool ok;
    explicit Reflected(const std::vector<u32>& words) {
        ok = spirv_reflect(words.data(), (u32)words.size(), &r, error, sizeof error);
    }
};

// The graphics record of stages.vert with the fragment module `frag` (its name without ".frag").
void record_with_stages_vert(const char* frag, GpuPipelineDesc* d) {
    // An ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop before they read a record that was not built.
    std::vector<u32> vw = load("stages.vert"), fw = load((std::string(frag) + ".frag").c_str());
    auto vs = std::make_unique<Reflected>(vw), fs = std::make_unique<Reflected>(fw);
    ASSERT_TRUE(fs->ok) << fs->error;
    char error[256];
    ASSERT_TRUE(shader_record_graphics(frag, &vs->r, &fs->r, nullptr, nullptr, d, error, sizeof error)) << error;
}

// One module carries each kind of compute binding, and the record is checked list by list. The
// items are expected in ascending register order (storage buffers 1 then 5, samplers 0 then 12),
// so a change of order in the builder fails here even when the contents are right.
TEST(SpirvReflect, ComputeRecordTakesEveryBindingFromTheRule) {
    std::vector<u32> words = load("bindings.comp");
    static Reflected cs(words);
    ASSERT_TRUE(cs.ok) << cs.error;
    EXPECT_EQ(cs.r.stage, (u32)SPIRV_STAGE_COMPUTE);
    static GpuComputePipelineDesc d;
    char error[256];
    ASSERT_TRUE(shader_record_compute("bindings", &cs.r, &d, error, sizeof error)) << error;
    EXPECT_STREQ(d.name, "bindings");
    EXPECT_EQ(d.thread_group_x, 8u);
    EXPECT_EQ(d.thread_group_y, 4u);
    EXPECT_EQ(d.thread_group_z, 2u);
    ASSERT_EQ(d.uniform_blocks.count, 1u);
    GpuUniformBlockDesc u = d.uniform_blocks.items[0];
    EXPECT_EQ(u.binding, 3u);
    // 16 + 4 = 20 bytes: the size is not rounded up to a multiple of 16, as std140 would do to
    // give 32.
    EXPECT_EQ(u.size, 20u);  // scalar layout: vec4 + float
    EXPECT_EQ(u.stage, (u32)GPU_STAGE_COMPUTE);
    EXPECT_EQ(u.name_hash, fnv1a32_cstr("_Params"));
    ASSERT_EQ(d.srv_buffers.count, 1u);
    EXPECT_EQ(d.srv_buffers.items[0].binding, 2u);
    EXPECT_EQ(d.srv_buffers.items[0].readonly, 1u);
    // Three packed floats, 3 * 4 = 12; std430 would space the elements 16 apart.
    EXPECT_EQ(d.srv_buffers.items[0].element_stride, 12u);  // scalar vec3
    EXPECT_EQ(d.srv_buffers.items[0].name_hash, fnv1a32_cstr("_Points"));
    // Storage registers: a writable one, and a read-only one whose stride is the whole block.
    ASSERT_EQ(d.uav_buffers.count, 2u);
    EXPECT_EQ(d.uav_buffers.items[0].binding, 1u);
    EXPECT_EQ(d.uav_buffers.items[0].readonly, 0u);
    EXPECT_EQ(d.uav_buffers.items[0].element_stride, 4u);
    EXPECT_EQ(d.uav_buffers.items[1].binding, 5u);
    EXPECT_EQ(d.uav_buffers.items[1].readonly, 1u);
    EXPECT_EQ(d.uav_buffers.items[1].element_stride, 72u);
    // Storage textures and writable-side buffers are separate lists, but their numbers do not
    // overlap: textures at 0 and 4 here, buffers at 1 and 5 above.
    ASSERT_EQ(d.storage_textures.count, 2u);
    EXPECT_EQ(d.storage_textures.items[0].binding, 0u);
    EXPECT_EQ(d.storage_textures.items[0].format, 0u);  // RGBA8
    EXPECT_EQ(d.storage_textures.items[0].writable, 1u);
    EXPECT_EQ(d.storage_textures.items[1].binding, 4u);
    EXPECT_EQ(d.storage_textures.items[1].format, 6u);  // R32F
    EXPECT_EQ(d.storage_textures.items[1].is_array, 1u);
    EXPECT_EQ(d.writes_storage, 1u);
    struct {
        u32 reg, space, array_size, mode;
        const char* name;
    } textures[] = {{0, 2, 0, GPU_TEX_BIND_SINGLE, "albedo"},
                    {1, 2, 4, GPU_TEX_BIND_SINGLE, "layers"},
                    {6, 2, 0, GPU_TEX_BIND_3D, "volume"},
                    {7, 3, 0, GPU_TEX_BIND_CUBE, "sky"}};
    ASSERT_EQ(d.texture_bindings.count, 4u);
    for (u32 i = 0; i < 4; i++) {
        GpuTextureBindingDesc t = d.texture_bindings.items[i];
        EXPECT_EQ(t.texture_binding, textures[i].reg) << i;
        EXPECT_EQ(t.register_space, textures[i].space) << i;
        // "layers" is an array of four textures, so it is one binding with size 4 and still the
        // single mode; a texture that is no array reads 0.
        EXPECT_EQ(t.array_size, textures[i].array_size) << i;
        EXPECT_EQ(t.bind_mode, textures[i].mode) << i;
        EXPECT_EQ(t.name_hash, fnv1a32_cstr(textures[i].name)) << i;
    }
    ASSERT_EQ(d.sampler_bindings.count, 2u);
    EXPECT_EQ(d.sampler_bindings.items[0].binding, 0u);
    EXPECT_EQ(d.sampler_bindings.items[0].sampler_type, (u32)GPU_SAMPLER_NEAREST_CLAMP);
    EXPECT_EQ(d.sampler_bindings.items[0].is_material, 0u);
    EXPECT_EQ(d.sampler_bindings.items[1].binding, 12u);
    EXPECT_EQ(d.sampler_bindings.items[1].sampler_type, (u32)GPU_SAMPLER_LINEAR);
    EXPECT_EQ(d.sampler_bindings.items[1].is_material, 1u);
    EXPECT_EQ(d.push_constants_size, 8u);
    EXPECT_EQ(d.push_constants_stage, (u32)GPU_STAGE_COMPUTE);
    // The only uniform block is at 3, so the push constants land just past it at 4, although 0 to
    // 2 hold no uniform block either.
    EXPECT_EQ(d.push_constants_binding, 4u);  // the first register no uniform block takes
}

// Both stages declare the uniform block, and the record must hold it once with the combined stage
// flag, while the buffer and the push constants keep the one stage that uses them.
TEST(SpirvReflect, GraphicsRecordMergesStagesInputsAndOutputs) {
    std::vector<u32> vw = load("stages.vert"), fw = load("stages.frag");
    static Reflected vs(vw), fs(fw);
    ASSERT_TRUE(vs.ok) << vs.error;
    ASSERT_TRUE(fs.ok) << fs.error;
    static GpuPipelineDesc d;
    char error[256];
    ASSERT_TRUE(shader_record_graphics("stages", &vs.r, &fs.r, nullptr, nullptr, &d, error, sizeof error)) << error;
    ASSERT_EQ(d.uniform_blocks.count, 1u);
    EXPECT_EQ(d.uniform_blocks.items[0].stage, (u32)GPU_STAGE_VERTEX_FRAGMENT);
    EXPECT_EQ(d.uniform_blocks.items[0].size, 80u);
    ASSERT_EQ(d.srv_buffers.count, 1u);
    EXPECT_EQ(d.srv_buffers.items[0].stage, (u32)GPU_STAGE_FRAGMENT);
    EXPECT_EQ(d.srv_buffers.items[0].binding, 1u);
    // srv_names runs parallel to srv_buffers: the same index names the same buffer.
    EXPECT_STREQ(d.srv_names[0], "_Lights");
    EXPECT_EQ(d.push_constants_size, 4u);
    EXPECT_EQ(d.push_constants_stage, (u32)GPU_STAGE_VERTEX);
    EXPECT_EQ(d.push_constants_base_instance, 1u);
    // Attributes are packed in location order with no padding, each offset being the sum of the
    // sizes before it: 12, then 12 + 8 = 20, 20 + 4 = 24, 24 + 4 = 28, and 28 + 16 = 44 for the
    // stride checked below.
    struct {
        u32 format, offset, location;
    } attrs[] = {{GPU_VERTEX_FORMAT_FLOAT3, 0, 0},
                 {GPU_VERTEX_FORMAT_FLOAT2, 12, 1},
                 {GPU_VERTEX_FORMAT_UBYTE4, 20, 2},
                 {GPU_VERTEX_FORMAT_UINT, 24, 3},
                 {GPU_VERTEX_FORMAT_FLOAT4, 28, 4}};
    ASSERT_EQ(d.vertex_layout.attr_count, 5u);
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(d.vertex_layout.attrs[i].format, attrs[i].format) << i;
        EXPECT_EQ(d.vertex_layout.attrs[i].offset, attrs[i].offset) << i;
        EXPECT_EQ(d.vertex_layout.attrs[i].shader_location, attrs[i].location) << i;
    }
    EXPECT_EQ(d.vertex_layout.stride, 44u);
    // Binary 101: outputs 0 and 2 are written and 1 is left out, so the mask is not just a count
    // of outputs.
    EXPECT_EQ(d.fs_output_mask, 5u);
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.depth_write, 1u);
    // Stages handed in the wrong roles are refused.
    EXPECT_FALSE(shader_record_graphics("swapped", &fs.r, &vs.r, nullptr, nullptr, &d, error, sizeof error));
}

TEST(SpirvReflect, SlotTablesMakeABindlessRecordAndSetSixTheTileInputs) {
    auto d = std::make_unique<GpuPipelineDesc>();
    ASSERT_NO_FATAL_FAILURE(record_with_stages_vert("tables", d.get()));
    EXPECT_EQ(d->has_srv_heap, 1u);
    EXPECT_EQ(d->vs_uses_bindless, 0u);  // only the fragment stage reads the tables
    // 1 for a single-sampled colour input plus 4 for coverage.
    EXPECT_EQ(d->tile_input, 5u);        // colour and coverage
    // The cube table has the same mode as the lone cube "sky" of the compute test; the other three
    // have bindless modes of their own.
    struct {
        u32 space, mode;
    } tables[] = {{2, GPU_TEX_BIND_BINDLESS},
                  {3, GPU_TEX_BIND_CUBE},
                  {4, GPU_TEX_BIND_BINDLESS_ARRAY},
                  {5, GPU_TEX_BIND_BINDLESS_3D}};
    ASSERT_EQ(d->texture_bindings.count, 4u);  // the tile inputs are no texture bindings
    for (u32 i = 0; i < 4; i++) {
        const GpuTextureBindingDesc& t = d->texture_bindings.items[i];
        EXPECT_EQ(t.register_space, tables[i].space) << i;
        EXPECT_EQ(t.bind_mode, tables[i].mode) << i;
        // In the module a table sits at binding 32 of its set, as the refusal messages below
        // state; the record counts it as register 0.
        EXPECT_EQ(t.texture_binding, 0u) << i;
        EXPECT_EQ(t.array_size, 0u) << i;  // unbounded
        EXPECT_EQ(t.stage, (u32)GPU_STAGE_FRAGMENT) << i;
    }
    ASSERT_EQ(d->sampler_bindings.count, 1u);
    EXPECT_EQ(d->sampler_bindings.items[0].register_space, 0u);
}

// The colour input's form is in the low bits: a multi-sampled one reads 2 (the form a final at 2 or
// more samples needs), a single-sampled one 1; the coverage input adds 4.
TEST(SpirvReflect, AMultiSampledTileColourInputIsFormTwo) {
    auto d = std::make_unique<GpuPipelineDesc>();
    ASSERT_NO_FATAL_FAILURE(record_with_stages_vert("tile_ms", d.get()));
    // 2 for the multi-sampled colour input plus 4 for coverage.
    EXPECT_EQ(d->tile_input, 6u);
    EXPECT_EQ(d->texture_bindings.count, 0u);
}

// Rules are enforced at two points, the reader and the record builder, and at_record says which
// one must refuse. Matching a piece of the message proves that the module failed for its own fault
// and not for some other one.
TEST(SpirvReflect, ModulesBreakingTheRuleAreRefusedWithTheirReason) {
    struct {
        const char* module;
        const char* reason;  // a piece of the message
        bool at_record;      // the module reads, the record refuses it
    } cases[] = {
        {"bad_uniform_set.comp", "uniform blocks take set 0", false},
        {"bad_readonly_register.comp", "read-only register but is not declared readonly", false},
        {"bad_combined_sampler.frag", "combined image sampler", false},
        {"bad_sampler_name.frag", "sampler 'smp' does not name its type", true},
        {"bad_table_set.frag", "slot tables take binding 32 of sets 2 to 5", false},
        {"bad_table_shared.frag", "'single' shares set 2 with a slot table", true},
        {"bad_table_kind.frag", "slot table 'slots' in set 4 must hold 2D-array textures", true},
    };
    for (auto& c : cases) {
        std::vector<u32> words = load(c.module);
        auto r = std::make_unique<Reflected>(words);
        std::string error = r->error;
        if (c.at_record) {
            // Were the reader to refuse the module, the builder's rule would go untested, so this
            // ends the whole test, later cases included.
            ASSERT_TRUE(r->ok) << c.module << ": " << r->error;
            auto d = std::make_unique<GpuPipelineDesc>();
            // The words are a temporary that is gone after this statement, so a reflection must
            // not point into the module it was read from. The vertex stage is a good one, which
            // leaves the fragment module as the only cause of refusal.
            auto vs = std::make_unique<Reflected>(load("stages.vert"));
            char buf[256];
            EXPECT_FALSE(shader_record_graphics("bad", &vs->r, &r->r, nullptr, nullptr, d.get(), buf, sizeof buf));
            error = buf;
        } else {
            EXPECT_FALSE(r->ok) << c.module;
        }
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.module << ": " << error;
    }
}

// Each row owns a copy of its words, and three of the copies are damaged by index after the table,
// so good stays whole.
TEST(SpirvReflect, DamagedModulesAreRefused) {
    std::vector<u32> good = load("stages.frag");
    // Keeps the iterator ranges and the indexed edits below inside the module. A SPIR-V header is
    // five words: four are a cut header, and five a whole one with no instructions after it.
    ASSERT_GT(good.size(), 20u);
    struct {
        const char* what;
        std::vector<u32> words;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not a SPIR-V module"},
        {"header only, cut", std::vector<u32>(good.begin(), good.begin() + 4), "not a SPIR-V module"},
        {"wrong magic", good, "not a SPIR-V module"},
        {"last instruction longer than the module", good, "runs past the module's end"},
        {"zero bound", good, "out of range"},
        {"no entry point", std::vector<u32>(good.begin(), good.begin() + 5), "0 entry points"},
    };
    // The SPIR-V magic number 0x07230203 with its bytes reversed: a module of the other byte order
    // is refused, not swapped. These indices follow the order of the rows above.
    cases[2].words[0] = 0x03022307;
    // An instruction's first word holds its word count in the high half and its opcode in the low
    // half. A module ends with the one-word OpFunctionEnd; a count of 2 makes it claim one word
    // past the end.
    cases[3].words.back() = (2u << 16) | (cases[3].words.back() & 0xFFFF);
    // Word 3 is the bound, which every id must be below, so with 0 no id is valid.
    cases[4].words[3] = 0;
    for (auto& c : cases) {
        // For the empty row data() may be null, so the reader has to test the count before it
        // looks at a word.
        auto r = std::make_unique<Reflected>(c.words);
        EXPECT_FALSE(r->ok) << c.what;
        EXPECT_NE(std::string(r->error).find(c.reason), std::string::npos) << c.what << ": " << r->error;
    }
}

}  // namespace
