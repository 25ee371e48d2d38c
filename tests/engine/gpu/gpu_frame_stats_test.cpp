// Frame statistics: what a frame counts, what the roll hands over, live pipelines and the
// compiling list.
#include "engine/gpu/gpu_frame_stats.h"

#include <gtest/gtest.h>

#include "engine/gpu/gpu.h"

namespace {

// Feeds the statistics calls made-up pipeline handles and reads back what one frame counted.
// Counts gather in the frame being recorded, while gpu_frame_stats_get returns the frame closed by
// the last roll, so a test rolls before it records, to shed what ran earlier, and again before it
// reads. The live pipeline count and the compiling list outlast a roll and are shared by the
// tests, which therefore destroy what they made or measure from a starting value.
#define GPU_TOPOLOGY_LINES 2u

// A pipeline handle of slot `slot`, generation 1.
u64 pipeline(u32 slot) {
    // The generation fills the high 32 bits and the slot the low 32, so slot 3 gives 0x100000003.
    // With generation 1 even slot 0 would differ from 0, the value that means no handle.
    return (1ull << 32) | slot;
}

TEST(GpuFrameStats, DrawsCountTrianglesOnlyOnTriangleLists) {
    gpu_frame_stats_pipeline_created(pipeline(3), GPU_PIPELINE_GRAPHICS, GPU_TOPOLOGY_TRIANGLES, 0);
    // Slot 700 has to lie inside the table of topologies: past its end a pipeline counts as
    // triangles, and the line case would give 4 instead of 0.
    gpu_frame_stats_pipeline_created(pipeline(700), GPU_PIPELINE_GRAPHICS, GPU_TOPOLOGY_LINES, 0);
    gpu_frame_stats_roll();
    struct {
        u64 bound;
        u32 count, instances;
        u64 triangles;
    } cases[] = {
        {pipeline(3), 7, 2, 4},     // 2 × (7 / 3)
        {pipeline(700), 7, 2, 0},   // lines draw no triangles
        {pipeline(3), 2, 5, 0},     // fewer than three vertices
        {pipeline(9000), 9, 1, 3},  // a slot past the table draws triangles
    };
    for (auto& c : cases) {
        gpu_frame_stats_roll();
        gpu_frame_stats_bind_pipeline(c.bound);
        // The division comes before the instances: 2 vertices in 5 instances give 5 × (2 / 3) = 0,
        // where 10 / 3 would give 3.
        gpu_frame_stats_draw(c.count, c.instances);
        gpu_frame_stats_roll();
        GpuFrameStats s;
        gpu_frame_stats_get(&s);
        // The cast drops the generation, so a failure prints the slot.
        EXPECT_EQ(s.triangles, c.triangles) << (u32)c.bound;
        EXPECT_EQ(s.draws, 1u);
        EXPECT_EQ(s.pipeline_binds, 1u);
    }
    gpu_frame_stats_pipeline_destroyed(pipeline(3), GPU_PIPELINE_GRAPHICS);
    gpu_frame_stats_pipeline_destroyed(pipeline(700), GPU_PIPELINE_GRAPHICS);
}

TEST(GpuFrameStats, RollHandsOverTheFinishedFrameOnly) {
    gpu_frame_stats_roll();
    gpu_frame_stats_draw_indirect(1);
    // The argument is a number of draws, not of calls: 1 + 16 adds 17 to both draws and
    // indirect_draws.
    gpu_frame_stats_draw_indirect(16);
    gpu_frame_stats_dispatch();
    gpu_frame_stats_dispatch();
    gpu_frame_stats_upload(1000);
    gpu_frame_stats_upload(24);
    GpuFrameStats s;
    gpu_frame_stats_get(&s);
    EXPECT_EQ(s.draws, 0u) << "the frame being recorded is not visible yet";
    // gpu_begin_frame rolls, with or without a device.
    gpu_begin_frame();
    gpu_frame_stats_get(&s);
    EXPECT_EQ(s.draws, 17u);
    EXPECT_EQ(s.indirect_draws, 17u);
    EXPECT_EQ(s.dispatches, 2u);
    EXPECT_EQ(s.upload_bytes, 1024u);
    EXPECT_EQ(s.zero, 0u);
    // Nothing was recorded since the last roll, so this one hands over zeros: counts do not add up
    // across frames.
    gpu_frame_stats_roll();
    gpu_frame_stats_get(&s);
    EXPECT_EQ(s.draws, 0u);
    EXPECT_EQ(s.upload_bytes, 0u);
}

TEST(GpuFrameStats, LivePipelinesAndTheCompilingList) {
    gpu_frame_stats_roll();
    GpuFrameStats s;
    gpu_frame_stats_get(&s);
    u32 live = s.live_pipelines;
    gpu_frame_stats_pipeline_created(0, GPU_PIPELINE_GRAPHICS, 0, 1);  // no handle: nothing
    gpu_frame_stats_pipeline_created(pipeline(1), GPU_PIPELINE_GRAPHICS, 0, 1);
    // Handle and kind together identify an entry, so this is a second pipeline beside the graphics
    // one.
    gpu_frame_stats_pipeline_created(pipeline(1), GPU_PIPELINE_COMPUTE, 0, 1);
    // A last argument of 0 counts the pipeline as live but keeps it off the compiling list.
    gpu_frame_stats_pipeline_created(pipeline(2), GPU_PIPELINE_COMPUTE, 0, 0);
    for (u32 i = 10; i < 80; i++) gpu_frame_stats_pipeline_created(pipeline(i), GPU_PIPELINE_COMPUTE, 0, 1);
    gpu_frame_stats_roll();
    gpu_frame_stats_get(&s);
    // Live are the two of slot 1, the one of slot 2 and the 70 of slots 10 to 79; the list holds
    // one fewer, 72, without slot 2.
    EXPECT_EQ(s.live_pipelines, live + 73);
    ASSERT_EQ(gpu_frame_stats_compiling_count(), 72u);
    // Destruction removes the entry of the same handle and kind only.
    gpu_frame_stats_pipeline_destroyed(pipeline(1), GPU_PIPELINE_GRAPHICS);
    ASSERT_EQ(gpu_frame_stats_compiling_count(), 71u);
    bool compute_one = false;
    for (u32 i = 0; i < gpu_frame_stats_compiling_count(); i++) {
        const GpuCompilingPipeline* c = &gpu_frame_stats_compiling()[i];
        EXPECT_FALSE(c->pipeline == pipeline(1) && c->kind == GPU_PIPELINE_GRAPHICS);
        compute_one |= c->pipeline == pipeline(1) && c->kind == GPU_PIPELINE_COMPUTE;
    }
    EXPECT_TRUE(compute_one);
    while (gpu_frame_stats_compiling_count()) gpu_frame_stats_compiling_remove(0);
    // Destroying more than were made stops at 0.
    for (u32 i = 0; i < live + 100; i++) gpu_frame_stats_pipeline_destroyed(pipeline(5), GPU_PIPELINE_COMPUTE);
    gpu_frame_stats_roll();
    gpu_frame_stats_get(&s);
    EXPECT_EQ(s.live_pipelines, 0u);
}

}  // namespace
