// The GPU side of grass kinds on lavapipe with validation: buffer sizes and the draw arguments'
// first contents, a custom blade stage refused for each missing buffer or a payload that is not
// whole words (the kind will not draw, one ERROR), and a complete one bound with its uniform
// copies, pipeline and draw arguments; the blade scatter program against its CPU twin.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "compute_test_util.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/grass_feature.h"
#include "grass_test_util.h"
#include "lib/checksum.h"
#include "support/test_log_capture.h"

namespace {

using grass_test::grass_read_bytes;
using grass_test::grass_read_words;
using grass_test::System;

// Holds one grass system with one field. The tests add their kinds to that field and keep
// GrassKind pointers into its kinds array while adding more; the busiest test adds ten, below the
// capacity of 16 asked for here.
struct GrassKindGpuTest : GpuValidatedDeviceTest {
    System* t = nullptr;
    u32 field = 0;
    // The base class goes first because it brings up the GPU device that the kinds' buffers and
    // pipelines are made on. TearDown runs the other way round, so those resources are released
    // while the device still exists.
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        t = new System();
        GrassFieldDesc fd = {};
        fd.mesh_kind_capacity = 16;
        field = grass_field_create(t->s, &fd);
    }
    void TearDown() override {
        delete t;  // frees the kinds' GPU resources with the field
        GpuValidatedDeviceTest::TearDown();
    }
    // Adds the smallest mesh that draws: one triangle listed twice, the second time with its
    // winding reversed. That makes 6 indices, which is why the draw arguments in these tests begin
    // with 6. The result is a pointer; a test that needs the kind's index subtracts the field's
    // kinds array from it.
    GrassKind* geometry_kind(u32 per_tile) {
        const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0}, uv[6] = {};
        const u16 idx[6] = {0, 1, 2, 0, 2, 1};
        GrassGeometryKindDesc g = {};
        g.positions = pos;
        g.uvs = uv;
        g.indices = idx;
        g.vertex_count = 3;
        g.index_count = 6;
        g.pos_extent[0] = g.pos_extent[1] = g.pos_extent[2] = 1;
        g.look.albedo_texture_path = "a.qvt";
        g.look.instances_per_tile_max = per_tile;
        return grass_field_kind(t->s, field, grass_add_geometry_kind(t->s, field, nullptr, &g));
    }
};

// A real compute program (the box downsample's) with the blade stage's bindings added where the
// program does not look; the stage check reads only the names and the payload's record size.
struct Stage {
    GpuComputePipelineDesc desc;
    // Each flag leaves one required buffer out, so a test can break a single condition at a time.
    // payload_stride counts only when payload is set. A kind that accepts the stage keeps the
    // address of desc, so a Stage has to stay in place while its kind is being used.
    Stage(bool payload, bool draw_args, bool candidates, bool candidate_args, u32 payload_stride) {
        desc = *gpu_shader_tex_box_downsample();
        desc.name = "test_blade_stage";
        desc.compile_async = 0;
        // Appends after the entries the downsample program already has and stores the name as its
        // FNV-1a hash, the form in which the setters' names are matched too. The record here runs
        // binding, set to 0, stride, while the uniform block record below puts the size before the
        // binding.
        auto add = [](GpuStructuredBufferList* list, const char* name, u32 binding, u32 stride) {
            list->items[list->count++] = {GPU_STAGE_COMPUTE, binding, 0, stride, fnv1a32_cstr(name)};
        };
        if (payload) add(&desc.uav_buffers, "_GrassPayload", 1, payload_stride);
        if (draw_args) add(&desc.uav_buffers, "_GrassDrawArgs", 2, 4);
        // 24 bytes is one GrassBladeCandidate, six 32-bit words; the two argument buffers are
        // plain arrays of 4-byte words.
        if (candidates) add(&desc.srv_buffers, "_GrassCandidates", 5, 24);
        if (candidate_args) add(&desc.srv_buffers, "_GrassCandidateArgs", 6, 4);
        auto block = [&](const char* name, u32 binding, u32 size) {
            desc.uniform_blocks.items[desc.uniform_blocks.count++] = {GPU_STAGE_COMPUTE, size, binding, 0,
                                                                      fnv1a32_cstr(name)};
        };
        // The order of these two calls fixes the block indices the tests use: the program's own
        // block is 0, the stage parameters become 1 and the settable look becomes 2. The look's 36
        // bytes are deliberately no multiple of 16, so its copy is checked at an uneven size.
        block("_GrassBladeParams", 1, 48);
        block("_StageLook", 2, 36);
    }
};

}  // namespace

TEST_F(GrassKindGpuTest, buffers_are_sized_from_the_tile_count_and_start_one_draw_of_the_mesh) {
    // The wanted capacity is instances per tile times tiles, held between 1024 and 1,048,576. The
    // last row lies between the limits and passes unchanged: 16 * 100 = 1600. The tile record
    // count is not cut with the instances, so 2000 tiles stay 2000, but it never falls below one
    // in these rows.
    struct Case {
        u32 per_tile, tiles;
        u32 capacity, stream_tiles;
    } cases[] = {
        {16, 0, 1024, 1},             // nothing to hold: 1024 instances, one tile record
        {1000, 2000, 1048576, 2000},  // 2,000,000 is cut to 1,048,576
        {16, 100, 1600, 100},
    };
    for (const Case& c : cases) {
        GrassKind* k = geometry_kind(c.per_tile);
        grass_kind_create_buffers(t->s, grass_field_get(t->s, field), k, c.tiles);
        EXPECT_EQ(k->instance_capacity, c.capacity) << c.tiles;
        // An instance is four 32-bit words, so 1600 instances take 25,600 bytes and the largest
        // case takes 16,777,216.
        EXPECT_EQ(gpu_buffer_size(k->instance_buffer), c.capacity * 16u) << c.tiles;
        EXPECT_EQ(gpu_buffer_size(k->draw_args), 20u);
        EXPECT_EQ(k->stream_tile_count, c.stream_tiles);
        EXPECT_EQ(k->tile_stream.count, c.stream_tiles);
        EXPECT_EQ(k->tile_stream.stride, 32u);
        // The five words are an indexed indirect draw: index count, instance count, first index,
        // vertex offset, first instance. The instance count starts at 0, so the draw shows nothing
        // until a scatter has counted instances into it.
        EXPECT_EQ(grass_read_words(k->draw_args, 5), (std::vector<u32>{6, 0, 0, 0, 0})) << c.tiles;
    }
}

TEST_F(GrassKindGpuTest, a_blade_stage_without_the_grass_buffers_disables_only_its_kind) {
    // Each row differs from a complete stage in one respect, so a refusal can be put down to that
    // one. Sizes 6 and 3 are not whole words; 0 does divide by 4 and is still refused, so an empty
    // payload needs its own condition.
    struct Case {
        const char* what;
        Stage stage;
    } cases[] = {
        {"no payload", Stage(false, true, true, true, 8)},
        {"no draw args", Stage(true, false, true, true, 8)},
        {"no candidates", Stage(true, true, false, true, 8)},
        {"no candidate args", Stage(true, true, true, false, 8)},
        {"payload of 6 bytes", Stage(true, true, true, true, 6)},
        {"payload of 3 bytes", Stage(true, true, true, true, 3)},
        {"payload of 0 bytes", Stage(true, true, true, true, 0)},
    };
    // Added before the refused kinds and looked at after them: will_not_draw must stay on the kind
    // that was refused and not spread to its neighbours in the same field.
    GrassKind* other = geometry_kind(8);
    for (Case& c : cases) {
        GrassKind* k = geometry_kind(8);
        // The capture opens after the kind has been added and anew for each case, so the count of
        // one line covers the bind call alone.
        TestLogCapture log;
        grass_kind_bind_blade_stage(t->s, k, &c.stage.desc);
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].tag, "rendering");
        EXPECT_EQ(log.last(),
                  "grass blade stage test_blade_stage: needs grass_blade_stage's buffers and a _GrassPayload of a "
                  "record struct; the kind will not draw")
            << c.what;
        EXPECT_EQ(k->will_not_draw, 1u) << c.what;
        EXPECT_EQ(k->blade_pipeline, 0u) << c.what;
        EXPECT_EQ(k->blade_draw_args, 0u) << c.what;
        EXPECT_EQ(k->stage_blocks[1], nullptr) << c.what;
    }
    EXPECT_EQ(other->will_not_draw, 0u);
    // A stage without a name is named "?".
    Stage unnamed(false, false, false, false, 0);
    // The name goes into the error text, so a null one needs a replacement before it is formatted.
    // The other conditions fail here as well, which is what makes the message appear.
    unnamed.desc.name = nullptr;
    TestLogCapture log;
    grass_kind_bind_blade_stage(t->s, geometry_kind(8), &unnamed.desc);
    EXPECT_NE(log.last().find("grass blade stage ?: needs"), std::string::npos);
    // Null binds nothing.
    GrassKind* none = geometry_kind(8);
    // A null stage is not a refusal: the kind stays drawable and simply has no stage, unlike the
    // incomplete stages above, which set will_not_draw.
    grass_kind_bind_blade_stage(t->s, none, nullptr);
    EXPECT_EQ(none->will_not_draw, 0u);
    EXPECT_EQ(none->blade_stage, nullptr);
}

TEST_F(GrassKindGpuTest, a_complete_blade_stage_gets_its_payload_words_blocks_pipeline_and_draw_args) {
    // The payload is counted in 32-bit words: 68 bytes give 68 / 4 = 17. A stride of 4 is the
    // smallest that passes, and 68 shows that the count need be neither a power of two nor a
    // multiple of 16 bytes.
    const struct { u32 stride, words; } strides[] = {{8, 2}, {4, 1}, {68, 17}};
    for (const auto& c : strides) {
        Stage stage(true, true, true, true, c.stride);
        GrassKind* k = geometry_kind(8);
        TestLogCapture log;
        grass_kind_bind_blade_stage(t->s, k, &stage.desc);
        EXPECT_TRUE(log.lines.empty()) << log.last();
        EXPECT_EQ(k->will_not_draw, 0u);
        EXPECT_EQ(k->payload_words, c.words) << c.stride;
        EXPECT_EQ(k->blade_stage, &stage.desc);
        // Block 0 is the program's own, 1 the stage parameters (kept on the GPU side only), 2 extra.
        ASSERT_NE(k->stage_blocks[0], nullptr);
        EXPECT_EQ(k->stage_blocks[1], nullptr);
        ASSERT_NE(k->stage_blocks[2], nullptr);
        // The copy of a settable block starts on a 16-byte boundary and is cleared, so a stage
        // whose block was never set reads zeros rather than leftover memory.
        EXPECT_EQ((uintptr_t)k->stage_blocks[2] % 16, 0u);
        const u8 zero[36] = {};
        EXPECT_EQ(memcmp(k->stage_blocks[2], zero, sizeof zero), 0);
        for (u32 b = 3; b < GRASS_STAGE_MAX_BLOCKS; b++) EXPECT_EQ(k->stage_blocks[b], nullptr);
        ASSERT_NE(k->blade_pipeline, 0u);
        // The wait ends when the status leaves COMPILING, whether by success or failure, or after
        // 120 seconds. The check after the loop tells these apart, since anything but READY fails,
        // and a stuck compile cannot hang the test run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (gpu_compute_pipeline_status(k->blade_pipeline) == GPU_PIPELINE_COMPILING &&
               std::chrono::steady_clock::now() < deadline)
            usleep(1000);
        EXPECT_EQ(gpu_compute_pipeline_status(k->blade_pipeline), (u32)GPU_PIPELINE_READY);
        // The custom stage has draw arguments of its own, apart from draw_args, but they start the
        // same way: the mesh's 6 indices and no instances.
        EXPECT_EQ(grass_read_words(k->blade_draw_args, 5), (std::vector<u32>{6, 0, 0, 0, 0}));
    }
}

// The setters find a stage's texture by its name without one "_tex" (or "_cube") ending and its
// settable block by whole name and size, the last declaration winning; every other call logs one
// ERROR in "rendering" and changes nothing, as does a material for a blade kind.
TEST_F(GrassKindGpuTest, blade_stage_setters_reach_the_declared_texture_and_block_only) {
    Stage stage(true, true, true, true, 8);
    GrassKind* k = geometry_kind(8);
    // The setters take a kind's index within its field, while geometry_kind returns a pointer, so
    // the index is recovered from the distance to the start of the array.
    const u32 kind = (u32)(k - grass_field_get(t->s, field)->kinds);
    // Binding comes before the texture names are added, so the stage is accepted with the
    // program's real bindings. The setters still find the added names because the kind points at
    // this same descriptor instead of a snapshot of its list.
    grass_kind_bind_blade_stage(t->s, k, &stage.desc);
    ASSERT_EQ(k->will_not_draw, 0u);
    // The names the setters look up (the program's own texture bindings come first).
    GpuTextureBindingList* tex = &stage.desc.texture_bindings;
    const u32 first = tex->count;
    // Nothing but the name hash is filled in, as the lookup goes by name. The new slots are first
    // for albedo, first + 1 for noise_cube and first + 2 for the second albedo.
    for (const char* name : {"albedo", "noise_cube", "albedo"}) tex->items[tex->count++] = {0, 0, 0, 0, 0, 0, 0, fnv1a32_cstr(name)};
    GpuTexture a = gpu_make_texture_rgba_float(1, 1, (const f32[4]){1, 0, 0, 1}, 0);
    GpuTexture b = gpu_make_texture_rgba_float(1, 1, (const f32[4]){0, 1, 0, 1}, 0);
    // One ending is taken off, and just one. "noise_cube_tex" loses "_tex" and matches noise_cube
    // at first + 1, without going on to "noise". "albedo_cube" loses "_cube" and lands on the
    // later albedo at first + 2. "noise" has no ending to lose and no binding of that name, so it
    // is refused.
    struct Case {
        const char* name;
        GpuTexture texture;
        i32 slot;  // -1: refused
    } cases[] = {
        {"albedo_tex", a, (i32)first + 2}, {"albedo", b, (i32)first + 2}, {"noise_cube_tex", a, (i32)first + 1},
        {"noise", a, -1},                  {"albedo_cube", b, (i32)first + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuTexture before[GRASS_STAGE_MAX_BLOCKS];
        memcpy(before, k->stage_textures, sizeof before);
        TestLogCapture log;
        grass_kind_set_blade_texture(t->s, field, kind, c.name, c.texture);
        if (c.slot < 0) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.last(), std::string("grass_kind_set_blade_texture: the kind's stage declares no texture ") + c.name);
            EXPECT_EQ(memcmp(before, k->stage_textures, sizeof before), 0);
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.last();
            EXPECT_EQ(k->stage_textures[c.slot], c.texture);
        }
    }
    EXPECT_EQ(k->stage_textures[first], 0u) << "the earlier of two like-named bindings is not set";

    u8 look[36];
    // The bytes run 1, 6, 11 up to 176, all different and none zero, so a shifted or partial copy
    // cannot pass for the right one or for the cleared block.
    for (u32 i = 0; i < 36; i++) look[i] = (u8)(i * 5 + 1);
    // The refused rows come first because the mask keeps its bits: it must read 0 through all
    // three and change with the last. _GrassBladeParams is declared with exactly 48 bytes and is
    // still refused, being the stage parameters and not a settable block. That row also names more
    // bytes than look holds, so the refusal has to come before any copy.
    const struct {
        const char* name;
        u32 size;
        bool taken;
    } blocks[] = {{"_StageLook", 32, false}, {"_GrassBladeParams", 48, false}, {"_Other", 36, false},
                  {"_StageLook", 36, true}};
    for (const auto& c : blocks) {
        SCOPED_TRACE(c.name);
        TestLogCapture log;
        grass_kind_set_blade_uniforms(t->s, field, kind, c.name, look, c.size);
        if (c.taken) {
            EXPECT_TRUE(log.lines.empty()) << log.last();
            EXPECT_EQ(memcmp(k->stage_blocks[2], look, 36), 0);
            // The mask has one bit for each block index, so setting block 2 gives 4.
            EXPECT_EQ(k->stage_uniform_mask, 1u << 2);
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.last(), "grass_kind_set_blade_uniforms: the kind's stage declares no settable block " +
                                      std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
            EXPECT_EQ(k->stage_uniform_mask, 0u);
        }
    }

    // A kind without a stage, and a material for a blade kind.
    GrassKind* plain = geometry_kind(8);
    GrassBladeKindDesc bd = {};
    const u32 blade = grass_add_blade_kind(t->s, field, &bd);
    TestLogCapture log;
    grass_kind_set_blade_texture(t->s, field, (u32)(plain - grass_field_get(t->s, field)->kinds), "albedo", a);
    grass_kind_set_material(t->s, field, blade, (const MaterialBlobAsset*)&bd);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].message, "grass_kind_set_material: a blade kind draws the built-in blade material");
    EXPECT_EQ(grass_field_kind(t->s, field, blade)->asset_material, nullptr);
    tex->count = first;  // the kind's stage goes with the field
    gpu_destroy_texture(a);
    gpu_destroy_texture(b);
}

namespace {

// Candidates as comparable words: the program appends in the order its atomics fall.
std::vector<std::vector<u32>> grass_sorted_candidates(const GrassBladeCandidate* c, u32 count) {
    std::vector<std::vector<u32>> out;
    for (u32 i = 0; i < count; i++) {
        std::vector<u32> w(6);
        memcpy(w.data(), &c[i], 24);
        out.push_back(w);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(GrassKindGpuTest, each_fields_blade_scatter_places_its_twins_blades_from_its_own_tiles_within_the_capacity) {
    // Two blade fields of one system around a camera off the lattice, over flat ground at two
    // heights: the near one with tiles of many blades per cell (several rows of lanes), the other
    // wider with faded outer tiles. Both read the one tile buffer, each from its own region.
    grass_test::System sys;
    GrassFieldDesc near = {}, wide = {};
    near.ring_count = 2;
    near.rings[0] = {4.0f, 0.0f, 10.0f, 1024, 256, 2.0f};
    near.rings[1] = {8.0f, 10.0f, 24.0f, 128, 16, 1.5f};
    near.bounds_min[1] = 2.5f;
    wide.ring_count = 1;
    wide.rings[0] = {16.0f, 6.0f, 40.0f, 2048, 64, 1.0f};
    wide.bounds_min[1] = -1.25f;
    GrassFieldDesc* descs[] = {&near, &wide};
    u32 fields[2];
    GrassKind* kinds[2];
    for (u32 i = 0; i < 2; i++) {
        descs[i]->bounds_min[0] = descs[i]->bounds_min[2] = -500.0f;
        descs[i]->bounds_max[0] = descs[i]->bounds_max[2] = 500.0f;
        fields[i] = grass_field_create(sys.s, descs[i]);
        GrassBladeKindDesc kd = {};
        kd.blade_height_max = i ? 1.5f : 0.0f;
        kinds[i] = grass_field_kind(sys.s, fields[i], grass_add_blade_kind(sys.s, fields[i], &kd));
    }
    Camera cam = grass_test::camera_at(3.3f, -17.7f);
    // The update runs on the CPU and leaves the tile records of both fields in one array; the test
    // uploads that array itself, so the scatter is checked apart from grass_prepare.
    grass_system_update(sys.s, nullptr, &cam);
    ASSERT_GT(sys.s->tiles_written, 0u);
    // A failed ASSERT returns from the test at once, so the buffer is released by a destructor.
    // The struct must not be copied, or both copies would destroy the same buffer.
    struct Owned {
        GpuBuffer b;
        ~Owned() { gpu_destroy_buffer(b); }
    } tiles_owned = {
        test_storage_buffer(sys.s->tiles, sys.s->tiles_written * (u32)sizeof(GrassTile), "grass test: tiles")};
    GpuBuffer tile_buffer = tiles_owned.b;

    std::vector<std::vector<u32>> first_field_blades;
    for (u32 i = 0; i < 2; i++) {
        GrassField* field = grass_field_get(sys.s, fields[i]);
        ASSERT_GT(field->blade_tile_count, 4u) << i;
        // With more than four tiles in the first field, the second region cannot start at 0. A
        // program that ignored tile_first would therefore read another field's tiles and be
        // caught.
        if (i) {
            ASSERT_GE(field->region.first, grass_field_get(sys.s, fields[0])->blade_tile_count);
        }
        const GrassTile* tiles = sys.s->tiles + field->region.first;
        u32 rows = 0;
        // A row is 256 lanes with one blade each, so a tile needs its blade count divided by 256,
        // rounded up: 1024 gives (1024 + 255) / 256 = 4. The largest tile decides for the whole
        // field, and the check below makes sure that more than one row is run.
        for (u32 t = 0; t < field->blade_tile_count; t++) rows = std::max(rows, (tiles[t].blades + 255) / 256);
        ASSERT_GT(rows, 1u) << i;

        GrassBladeScatterParams full = grass_blade_scatter_params(sys.s, fields[i], kinds[i]);
        EXPECT_EQ(full.tile_first, field->region.first);
        // About a million slots let the twin place its blades without running out, so placed is
        // the full number, and the capacities of the cases below can be set around it.
        full.out_capacity = 1u << 20;
        std::vector<GrassBladeCandidate> twin(full.out_capacity);
        // The twin gets a pointer already moved to the field's region. The program is given the
        // whole buffer and finds the same tiles through tile_first.
        u32 placed = grass_blade_scatter(&full, tiles, rows, nullptr, twin.data());
        ASSERT_GT(placed, 1000u) << i;
        auto expected = grass_sorted_candidates(twin.data(), placed);
        // Keeps the first field's blades so that the second's can be shown to differ. If both
        // fields scattered alike, matching their twins would not show that each one read its own
        // region.
        if (i == 0)
            first_field_blades = expected;
        else
            EXPECT_NE(expected, first_field_blades);

        // The count expected in the draw arguments is the smaller of placed and capacity. More
        // than 1000 blades were placed, so 100 slots surely overflow, and the count must then stop
        // at 100, or the draw would fetch candidates past the end of the buffer.
        struct Case {
            const char* what;
            u32 capacity;
            u32 count;
        } cases[] = {
            {"room for every blade", placed + 64, placed},
            {"room for exactly every blade", placed, placed},
            {"room for a hundred", 100, 100},
        };
        for (const Case& c : cases) {
            GrassBladeScatterParams p = full;
            p.out_capacity = c.capacity;
            GpuBuffer out = test_storage_buffer(nullptr, c.capacity * 24, "grass test: candidates");
            // The arguments are made anew for each case with an instance count of 0, so the count
            // read back comes from this dispatch alone. The 6 in front must survive the scatter.
            const u32 args_in[5] = {6, 0, 0, 0, 0};
            GpuBuffer args = test_storage_buffer(args_in, sizeof args_in, "grass test: candidate args");
            // The order matters: the reads are queued after the scatter in the same frame, and the
            // CPU waits for the device before it fetches them. The two zeros that end the record
            // call mean no density map and no heightmap.
            gpu_begin_frame();
            EXPECT_EQ(grass_blade_scatter_record(sys.s, &p, tile_buffer, rows, out, args, 0, 0), 1u) << c.what;
            gpu_queue_buffer_read(out);
            gpu_queue_buffer_read(args);
            gpu_end_frame();
            gpu_wait_idle();
            EXPECT_EQ(test_read_words(args, 5), (std::vector<u32>{6, c.count, 0, 0, 0})) << i << ' ' << c.what;
            std::vector<GrassBladeCandidate> got(c.count);
            ASSERT_NE(gpu_get_buffer_read(out, 0, got.data(), c.count * 24), 0u);
            auto sorted = grass_sorted_candidates(got.data(), c.count);
            if (c.count == placed) {
                EXPECT_TRUE(sorted == expected) << i << ' ' << c.what;
            } else {
                // Which blades win the slots is open; every one written is one of the twin's.
                for (const auto& w : sorted)
                    EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), w)) << i << ' ' << c.what;
            }
            gpu_destroy_buffer(out);
            gpu_destroy_buffer(args);
        }
    }
}

TEST_F(GrassKindGpuTest, the_mesh_scatter_places_its_twins_instances_culled_and_within_the_capacity) {
    // Tiles on both sides of the origin with whole and fractional shares per sub-cell; two planes
    // keep x >= -3 - R and z <= 20 + R over ground at 0.75.
    const GrassMeshTile tiles[] = {
        {-16, 8, 8, 0, 64 * 3, {}}, {-8.5f, -4.25f, 6, 0, 96, {}}, {0, 0, 8, 0, 200, {}}, {12, 16, 4, 0, 40, {}}};
    GrassMeshScatterParams base = {};
    base.scale_min = 0.8f, base.scale_max = 1.2f;
    base.height_base = 0.75f;
    base.bound_radius = 0.5f, base.cull_margin = 0.1f;
    base.cull = 1;
    // A plane keeps a point whose distance is at least -R: x + 3 for the first, 20 - z for the
    // second. Planes left at zero measure 0 everywhere and so drop nothing.
    base.planes.planes[0][0] = 1, base.planes.planes[0][3] = 3;
    base.planes.planes[1][2] = -1, base.planes.planes[1][3] = 20;
    struct Case {
        const char* what;
        f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
        u32 capacity;  // 0: room for all
    } cases[] = {
        {"loose, culled", 0, 0, 0, 0, 0},
        {"loose, a hundred slots", 0, 0, 0, 0, 100},
        {"clumped", 3.0f, 0.6f, 0.4f, 0.3f, 0},
    };
    struct Owned {
        GpuBuffer b;
        ~Owned() { gpu_destroy_buffer(b); }
    } tile_buffer = {test_storage_buffer(tiles, sizeof tiles, "grass test: mesh tiles")};
    for (const Case& c : cases) {
        GrassMeshScatterParams p = base;
        p.clump_scale = c.clump_scale, p.clump_facing = c.clump_facing;
        p.clump_pull = c.clump_pull, p.clump_scale_var = c.clump_scale_var;
        p.out_capacity = 1u << 16;
        std::vector<GrassInstance> twin(p.out_capacity);
        u32 placed = 0;
        // A tile's instances are shared among 64 lanes. The four tiles give 192 / 64 = 3, 96 / 64
        // = 1.5, 200 / 64 = 3.125 and 40 / 64 = 0.625 per lane, so whole shares, fractions above
        // one and a share below one are all covered. placed runs on across tiles and lanes as the
        // next free slot.
        for (const GrassMeshTile& tile : tiles)
            for (u32 lane = 0; lane < 64; lane++)
                grass_mesh_scatter_lane(&p, &tile, lane, nullptr, twin.data(), &placed);
        ASSERT_GT(placed, 200u) << c.what;
        // The upper bound is the sum of the tiles' instances, 528. Staying below it shows that
        // culling took place; the lower bound of 200 makes the hundred-slot case overflow.
        ASSERT_LT(placed, 64u * 3 + 96 + 200 + 40) << c.what;  // the planes drop some
        p.out_capacity = c.capacity ? c.capacity : placed;
        u32 count = std::min(placed, p.out_capacity);

        // The block is built after out_capacity has been lowered from the twin's 65,536 to this
        // case's value. Built earlier, it would tell the program of more slots than the buffer
        // has. The 4 is the number of tiles.
        GrassMeshScatterBlock block = grass_mesh_scatter_block(&p, 4);
        Owned out = {test_storage_buffer(nullptr, p.out_capacity * 16, "grass test: instances")};
        const u32 args_in[5] = {6, 0, 0, 0, 0};
        Owned args = {test_storage_buffer(args_in, sizeof args_in, "grass test: instance args")};
        gpu_begin_frame();
        EXPECT_EQ(grass_mesh_scatter_record(t->s, &block, tile_buffer.b, out.b, args.b, 0, 0), 1u) << c.what;
        gpu_queue_buffer_read(out.b);
        gpu_queue_buffer_read(args.b);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(test_read_words(args.b, 5), (std::vector<u32>{6, count, 0, 0, 0})) << c.what;
        std::vector<GrassInstance> got(count);
        ASSERT_NE(gpu_get_buffer_read(out.b, 0, got.data(), count * 16), 0u);

        // Sorted on everything but the angle, which clumping turns with the device's trigonometry:
        // there it may differ by a step or two of its 16 bits.
        auto key = [](const GrassInstance& g) {
            return std::make_tuple(g.words[0], g.words[1], g.words[3], g.words[2] >> 16, g.words[2] & 0xFFFFu);
        };
        auto order = [&](const GrassInstance& a, const GrassInstance& b) { return key(a) < key(b); };
        // Only the first placed entries of the twin were written; sorting the whole vector would
        // mix the unused slots in among them.
        std::sort(twin.begin(), twin.begin() + placed, order);
        std::sort(got.begin(), got.end(), order);
        auto same_but_angle = [](const GrassInstance& a, const GrassInstance& b) {
            return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[3] == b.words[3] &&
                   a.words[2] >> 16 == b.words[2] >> 16;
        };
        if (count == placed) {
            for (u32 i = 0; i < count; i++) {
                ASSERT_TRUE(same_but_angle(got[i], twin[i])) << c.what << ' ' << i;
                // The angle wraps at 65,536, so the shorter way round counts. For 1 against 65,535
                // the masked difference is 2, and the other way round it is 65,534, which the next
                // line also turns into 2. The upper halves are already known to be equal, and the
                // mask removes any borrow.
                u32 d = (got[i].words[2] - twin[i].words[2]) & 0xFFFFu;
                d = std::min(d, 65536u - d);
                EXPECT_LE(d, c.clump_scale > 0 ? 2u : 0u) << c.what << ' ' << i;
            }
        } else {
            // The search compares the angle exactly as well. That holds because the case with a
            // hundred slots does not clump, so its angles match bit for bit.
            for (const GrassInstance& g : got)
                EXPECT_TRUE(std::binary_search(twin.begin(), twin.begin() + placed, g, order)) << c.what;
        }
    }
}

TEST_F(GrassKindGpuTest, prepare_scatters_every_fields_kinds_from_the_updates_tiles) {
    // A near blade field with a mesh kind beside its blades, and a far field of tiles wider than
    // their ring's budget in lattice cells (1024 cells for a budget of 256: four rows of lanes).
    grass_test::System sys;
    GrassFieldDesc near = {}, far = {};
    near.ring_count = 1;
    near.rings[0] = {4.0f, 0.0f, 12.0f, 512, 128, 2.0f};
    near.bounds_min[1] = 1.0f;
    far.ring_count = 1;
    far.rings[0] = {32.0f, 12.0f, 60.0f, 256, 64, 1.0f};
    far.bounds_min[1] = -3.0f;
    GrassFieldDesc* descs[] = {&near, &far};
    u32 fields[2];
    for (u32 i = 0; i < 2; i++) {
        descs[i]->bounds_min[0] = descs[i]->bounds_min[2] = -500.0f;
        descs[i]->bounds_max[0] = descs[i]->bounds_max[2] = 500.0f;
        fields[i] = grass_field_create(sys.s, descs[i]);
        GrassBladeKindDesc kd = {};
        grass_add_blade_kind(sys.s, fields[i], &kd);
    }
    const f32 pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0}, uv[6] = {};
    // One winding this time, so the mesh kind's draw arguments start with 3 instead of 6.
    const u16 idx[3] = {0, 1, 2};
    GrassGeometryKindDesc g = {};
    g.positions = pos, g.uvs = uv, g.indices = idx;
    g.vertex_count = 3, g.index_count = 3;
    g.pos_extent[0] = g.pos_extent[1] = g.pos_extent[2] = 1;
    g.look.albedo_texture_path = "a.qvt";
    g.look.instances_per_tile_max = 40;
    GrassKind* mesh = grass_field_kind(sys.s, fields[0], grass_add_geometry_kind(sys.s, fields[0], nullptr, &g));
    // The mesh kind's buffers are made here, sized for the most tiles the field can select. The
    // blade kinds get none from the test, yet must have them once grass_prepare has run.
    grass_kind_create_buffers(sys.s, grass_field_get(sys.s, fields[0]), mesh,
                              grass_field_max_selected_tiles(grass_field_get(sys.s, fields[0])));
    const u8 texel[4] = {255, 255, 255, 255};
    struct OwnedTexture {
        GpuTexture t;
        ~OwnedTexture() { gpu_destroy_texture(t); }
    } albedo = {gpu_make_texture_rgba8(1, 1, texel, 0)};
    grass_kind_publish_albedo(mesh, albedo.t);  // a mesh kind counts its tiles once its look is in

    Camera cam = grass_test::camera_at(-5.6f, 9.1f);
    grass_system_update(sys.s, nullptr, &cam);
    // The update touches no GPU memory for the tiles: the buffer appears with grass_prepare, which
    // is called inside a frame.
    EXPECT_EQ(grass_tile_buffer(sys.s), 0u);
    gpu_begin_frame();
    grass_prepare(sys.s);
    gpu_end_frame();
    gpu_wait_idle();
    // The tile buffer holds the update's records; every blade draws the one strip of 15 indices.
    ASSERT_NE(grass_tile_buffer(sys.s), 0u);
    u32 tile_bytes = sys.s->tiles_written * (u32)sizeof(GrassTile);
    EXPECT_EQ(memcmp(grass_read_bytes(grass_tile_buffer(sys.s), tile_bytes).data(), sys.s->tiles, tile_bytes), 0);
    // Seven vertices make five triangles. Every second one has its last two corners swapped, 1 3 2
    // and 3 5 4, so all five keep the same winding. The 15 indices of 2 bytes each take the 30
    // bytes compared below.
    const u16 strip[15] = {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4, 4, 5, 6};
    EXPECT_EQ(grass_blade_index_count(sys.s), 15u);
    EXPECT_EQ(memcmp(grass_read_bytes(grass_blade_index_buffer(sys.s), 30).data(), strip, 30), 0);

    for (u32 i = 0; i < 2; i++) {
        GrassField* f = grass_field_get(sys.s, fields[i]);
        // The blade kind was added first in both fields, so it is kind 0; in the near field the
        // mesh kind follows it.
        GrassKind* blades = &f->kinds[0];
        ASSERT_NE(blades->instance_buffer, 0u) << i;
        GrassBladeScatterParams p = grass_blade_scatter_params(sys.s, fields[i], blades);
        std::vector<GrassBladeCandidate> twin(p.out_capacity);
        // Sixteen rows are more than the four that the far field's tiles need, so the twin's
        // blades are not cut short by the row count.
        u32 placed = grass_blade_scatter(&p, sys.s->tiles + f->region.first, 16, nullptr, twin.data());
        ASSERT_GT(placed, 500u) << i;
        EXPECT_EQ(grass_read_words(blades->draw_args, 5), (std::vector<u32>{15, placed, 0, 0, 0})) << i;
        std::vector<GrassBladeCandidate> got(placed);
        memcpy(got.data(), grass_read_bytes(blades->instance_buffer, placed * 24).data(), placed * 24);
        EXPECT_TRUE(grass_sorted_candidates(got.data(), placed) == grass_sorted_candidates(twin.data(), placed)) << i;
    }
    GrassField* f0 = grass_field_get(sys.s, fields[0]);
    ASSERT_GT(mesh->visible_tile_count, 0u);
    // Built by hand from the kind's own scales, with culling and clumping left at zero, so
    // grass_prepare must have scattered the mesh without either. The height of 1.0 is the near
    // field's bounds_min[1].
    GrassMeshScatterParams mp = {};
    mp.scale_min = mesh->scale_min, mp.scale_max = mesh->scale_max;
    mp.height_base = 1.0f;
    mp.out_capacity = mesh->instance_capacity;
    std::vector<GrassInstance> twin(mp.out_capacity);
    u32 placed = 0;
    for (u32 t = 0; t < mesh->visible_tile_count; t++)
        for (u32 lane = 0; lane < 64; lane++)
            grass_mesh_scatter_lane(&mp, &mesh->tiles[t], lane, nullptr, twin.data(), &placed);
    ASSERT_GT(placed, 0u);
    EXPECT_EQ(grass_read_words(mesh->draw_args, 5), (std::vector<u32>{3, placed, 0, 0, 0}));
    std::vector<GrassInstance> got(placed);
    memcpy(got.data(), grass_read_bytes(mesh->instance_buffer, placed * 16).data(), placed * 16);
    // Takes the vector by value and the count apart from it, because the twin has room for the
    // full capacity and only its first placed entries count. Without clumping all four words,
    // angle included, must agree.
    auto words = [](std::vector<GrassInstance> v, u32 n) {
        std::vector<std::vector<u32>> out;
        for (u32 i = 0; i < n; i++) out.push_back({v[i].words[0], v[i].words[1], v[i].words[2], v[i].words[3]});
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_TRUE(words(got, placed) == words(twin, placed));
    EXPECT_EQ(f0->kind_count, 2u);
}

namespace {

// The 1x1 textures' values: density channels and the ground's red.
const f32 kGrassTexel[4] = {0.25f, 0.5f, 0.75f, 1.0f};
// Ignores the position, as a one-texel map does, and returns the chosen channel: channel 2 gives
// 0.75.
f32 grass_texel_density(void*, f32, f32, u32 channel) {
    return kGrassTexel[channel];
}
f32 grass_texel_height(void*, f32, f32) {
    return kGrassTexel[0];
}

}  // namespace

TEST_F(GrassKindGpuTest, density_maps_thin_and_heightmaps_lift_the_blades_as_the_twin_samples_them) {
    // One-texel maps sample one value everywhere, so the program's filtering meets the twin's
    // samplers exactly: the density box covers part of the tiles, the channel picks 0.75.
    const GrassTile tiles[] = {
        {-6, -6, 576, 2, 6, 0, 1000, 0}, {0, -6, 144, 0, 6, 0, 1000, 0}, {-6, 0, 1152, 8, 6, 0, 9, 0}};
    struct Owned {
        GpuTexture t;
        ~Owned() { gpu_destroy_texture(t); }
    } texel = {gpu_make_texture_rgba_float(1, 1, kGrassTexel, 0)};
    struct OwnedBuffer {
        GpuBuffer b;
        ~OwnedBuffer() { gpu_destroy_buffer(b); }
    } tile_buffer = {test_storage_buffer(tiles, sizeof tiles, "grass test: tiles")};
    GrassBladeScatterParams p = {};
    p.camera_xz[0] = 0.3f, p.camera_xz[1] = -0.2f;
    p.lattice_size = 1, p.lod0_blades_per_cell = 16;
    p.blade_height_min = 0.4f, p.blade_height_max = 0.75f;
    p.blade_width_min = 0.02f, p.blade_width_max = 0.045f;
    p.blade_bend_min = 0.05f, p.blade_bend_max = 0.3f;
    p.tile_count = 3;
    // The three tiles hold 576 + 144 + 1152 = 1872 blades at most, so 8192 slots never fill, and a
    // lower count can come from the density map alone.
    p.out_capacity = 8192;
    struct Case {
        const char* what;
        bool density, height;
    } cases[] = {{"density", true, false}, {"height", false, true}, {"both", true, true}};
    GrassGroundSampler ground = {grass_texel_density, grass_texel_height, nullptr};
    for (const Case& c : cases) {
        GrassBladeScatterParams q = p;
        if (c.density) {
            // The box runs from -4 to 5 in x and from -5 to 3 in z, while the tiles reach from -6
            // to 6. Some lattice cells therefore lie outside the map, and both sides have to treat
            // them alike.
            q.density_world_origin[0] = -4, q.density_world_origin[1] = -5;
            q.density_world_size[0] = 9, q.density_world_size[1] = 8;
            q.density_channel = 2;
        }
        if (c.height) {
            // This box, -50 to 50 on both axes, covers the tiles completely, so every blade takes
            // its height from the map.
            q.height_world_origin[0] = q.height_world_origin[1] = -50;
            q.height_world_size[0] = q.height_world_size[1] = 100;
            q.height_scale = 8, q.height_base = -1.5f;
        }
        // A sampler is null exactly where the record call below passes texture 0. If the two
        // choices went apart, the twin and the program would scatter over different ground.
        GrassGroundSampler g = {c.density ? ground.density : nullptr, c.height ? ground.height : nullptr, nullptr};
        std::vector<GrassBladeCandidate> twin(q.out_capacity);
        // The largest tile has 1152 blades, and (1152 + 255) / 256 = 5 rows; the program is
        // recorded with the same number.
        u32 placed = grass_blade_scatter(&q, tiles, 5, &g, twin.data());
        ASSERT_GT(placed, 100u) << c.what;
        if (c.density) {
            EXPECT_LT(placed, 576u + 144 + 1152) << c.what;
        }
        OwnedBuffer out = {test_storage_buffer(nullptr, q.out_capacity * 24, "grass test: candidates")};
        const u32 args_in[5] = {15, 0, 0, 0, 0};
        OwnedBuffer args = {test_storage_buffer(args_in, sizeof args_in, "grass test: candidate args")};
        gpu_begin_frame();
        EXPECT_EQ(grass_blade_scatter_record(t->s, &q, tile_buffer.b, 5, out.b, args.b, c.density ? texel.t : 0,
                                             c.height ? texel.t : 0),
                  1u);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(grass_read_words(args.b, 5), (std::vector<u32>{15, placed, 0, 0, 0})) << c.what;
        std::vector<GrassBladeCandidate> got(placed);
        memcpy(got.data(), grass_read_bytes(out.b, placed * 24).data(), placed * 24);
        EXPECT_TRUE(grass_sorted_candidates(got.data(), placed) == grass_sorted_candidates(twin.data(), placed))
            << c.what;
        if (c.height) {
            // The single texel puts every blade at 0.25 * 8 - 1.5 = 0.5, so checking the first is
            // enough whatever order they were appended in. These values are exact in binary
            // floating point, which allows a comparison without tolerance.
            EXPECT_EQ(got[0].y, 0.25f * 8 - 1.5f) << c.what;
        }
    }
}
