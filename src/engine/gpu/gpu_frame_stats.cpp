// Frame statistics: the current and last-frame blocks, live pipelines, topologies by pipeline slot
// and the compiling list, in the arena "gpu: frame stats".
#include "engine/gpu/gpu_frame_stats.h"

#include <string.h>

#include "lib/memory.h"

// Counts the GPU work of the frame being recorded in one block and publishes it as a whole when
// the frame rolls, so readers see finished numbers. Binding a pipeline looks up its topology by
// slot, and later direct draws use that byte to decide whether they add triangles, so the bind has
// to come before the draw. Creating and destroying pipelines maintains a live count and an
// unordered compiling list, neither of which is cleared by the roll.
struct GpuFrameCounts {
    u32 draws;
    u32 indirect_draws;
    u64 triangles;
    u32 spare;
    u32 pipeline_binds;
    u32 dispatches;
    u64 upload_bytes;
};

struct GpuFrameStatsState {
    GpuFrameCounts current;
    GpuFrameStats last;
    u32 live_pipelines;
    u8 topology;  // of the bound pipeline
    Arena* arena;
    u8* topologies;  // per graphics pipeline slot
    u32 topology_capacity;
    GpuCompilingPipeline* compiling;
    u32 compiling_count, compiling_capacity;
};

static GpuFrameStatsState g_stats;

// The arena pointer doubles as the created flag; the topology table and the compiling list both
// grow inside this arena.
static void gpu_stats_arena(void) {
    if (g_stats.arena) return;
    g_stats.arena = ARENA_CREATE(QV_MB(1), QV_KB(4));
    arena_set_name(g_stats.arena, "gpu: frame stats");
}

void gpu_frame_stats_roll(void) {
    const GpuFrameCounts* c = &g_stats.current;
    GpuFrameStats* l = &g_stats.last;
    l->draws = c->draws;
    l->indirect_draws = c->indirect_draws;
    l->triangles = c->triangles;
    // The live count is a running level kept outside the current block, so clearing that block
    // below does not lose it.
    l->live_pipelines = g_stats.live_pipelines;
    l->pipeline_binds = c->pipeline_binds;
    l->dispatches = c->dispatches;
    l->zero = 0;
    l->upload_bytes = c->upload_bytes;
    g_stats.current = {};
}

void gpu_frame_stats_get(GpuFrameStats* out) {
    *out = g_stats.last;
}

void gpu_frame_stats_draw(u32 count, u32 instances) {
    g_stats.current.draws++;
    // The integer division drops an incomplete triangle: 7 vertices with 2 instances add 2 * 2 =
    // 4. The cast widens the product to 64 bits before it is added.
    if (g_stats.topology == GPU_TOPOLOGY_TRIANGLES) g_stats.current.triangles += (u64)instances * (count / 3);
}

void gpu_frame_stats_draw_indirect(u32 max_draws) {
    g_stats.current.draws += max_draws;
    // No triangles are added, since the vertex counts live in the argument buffer and are not
    // passed here.
    g_stats.current.indirect_draws += max_draws;
}

void gpu_frame_stats_dispatch(void) {
    g_stats.current.dispatches++;
}

void gpu_frame_stats_bind_pipeline(u64 pipeline) {
    g_stats.current.pipeline_binds++;
    u32 slot = (u32)pipeline;
    // The range check also covers the time before the first graphics pipeline is created, when the
    // table is null and its capacity 0.
    g_stats.topology = slot < g_stats.topology_capacity ? g_stats.topologies[slot] : (u8)GPU_TOPOLOGY_TRIANGLES;
}

void gpu_frame_stats_upload(u64 bytes) {
    g_stats.current.upload_bytes += bytes;
}

void gpu_frame_stats_pipeline_created(u64 pipeline, u32 kind, u32 topology, u32 compiling) {
    if (!pipeline) return;
    g_stats.live_pipelines++;
    gpu_stats_arena();
    u32 slot = (u32)pipeline;
    if (kind == GPU_PIPELINE_GRAPHICS) {
        if (slot >= g_stats.topology_capacity) {
            // Doubles until the slot fits: with capacity 256, slot 700 gives 512, then 1024.
            u32 capacity = g_stats.topology_capacity ? g_stats.topology_capacity : 256;
            while (capacity <= slot) capacity *= 2;
            // Grown with zeros: an unknown slot draws triangles.
            g_stats.topologies = (u8*)arena_realloc(g_stats.arena, g_stats.topologies, capacity, 1);
            memset(g_stats.topologies + g_stats.topology_capacity, 0, capacity - g_stats.topology_capacity);
            g_stats.topology_capacity = capacity;
        }
        g_stats.topologies[slot] = (u8)topology;
    }
    // Reached by both kinds, so compute pipelines join the compiling list even though they store
    // no topology.
    if (!compiling) return;
    if (g_stats.compiling_count == g_stats.compiling_capacity) {
        g_stats.compiling_capacity = g_stats.compiling_capacity ? g_stats.compiling_capacity * 2 : 64;
        g_stats.compiling = (GpuCompilingPipeline*)arena_realloc(
            g_stats.arena, g_stats.compiling, g_stats.compiling_capacity * sizeof(GpuCompilingPipeline), 0);
    }
    g_stats.compiling[g_stats.compiling_count++] = {pipeline, kind, 0};
}

void gpu_frame_stats_pipeline_destroyed(u64 pipeline, u32 kind) {
    if (!pipeline) return;
    if (g_stats.live_pipelines) g_stats.live_pipelines--;
    // Handle and kind must both match, so a graphics and a compute pipeline with equal handle
    // values are not confused.
    for (u32 i = 0; i < g_stats.compiling_count; i++)
        if (g_stats.compiling[i].pipeline == pipeline && g_stats.compiling[i].kind == kind) {
            gpu_frame_stats_compiling_remove(i);
            return;
        }
}

u32 gpu_frame_stats_compiling_count(void) {
    return g_stats.compiling_count;
}

// The pointer can go stale when a later creation grows the list.
const GpuCompilingPipeline* gpu_frame_stats_compiling(void) {
    return g_stats.compiling;
}

void gpu_frame_stats_compiling_remove(u32 index) {
    if (index >= g_stats.compiling_count) return;
    // A forward loop must look at the same index again after a removal: removing 1 of 4 puts entry
    // 3 at index 1 and leaves 3.
    g_stats.compiling[index] = g_stats.compiling[--g_stats.compiling_count];
}
