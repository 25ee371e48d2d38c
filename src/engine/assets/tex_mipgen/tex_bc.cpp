// GPU BC batches: planning each job's levels, recording its chain and block encoding, grouping jobs
// into frames under the batch limits, and reading the blocks back.
#include <string.h>

#include "engine/assets/tex_mipgen/internal/tex_mipgen_state.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_shader.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// What one GPU frame of a batch may carry: bytes by the cost estimate and two sums of level
// counts, which bound the textures, views and readbacks in flight.
#define TEX_BC_BATCH_BYTES 1610612736ull
#define TEX_BC_BATCH_LEVELS_A 192u
#define TEX_BC_BATCH_LEVELS_B 448u

u32 tex_bc_block_bytes(u32 sixteen) {
    return sixteen ? 16 : 8;
}

u64 tex_bc_job_cost(u32 width, u32 height) {
    u64 texels = (u64)width * height;
    return texels * 16 / 3 + 5 * texels;
}

static u32 level_side(u32 side, u32 level) {
    u32 s = side >> level;
    return s ? s : 1;
}

// Shifting the longer side down to 1, counting: the same as tex_mip_level_count.
static u32 bc_level_count(u32 width, u32 height) {
    u32 m = width > height ? width : height, levels = 1;
    while (m > 1) {
        m >>= 1;
        levels++;
    }
    return levels;
}

void tex_bc_job_plan(TexBcJob* job, Allocator* allocator) {
    job->levels = bc_level_count(job->width, job->height);
    job->first_level = job->max_size == 0 || job->levels == 1
                           ? 0
                           : tex_mip_first_level_within(job->width, job->height, job->levels, job->max_size);
    TexBcLevels* out = job->blocks_out;
    out->count = job->levels - job->first_level;
    out->levels = (TexBcLevel*)allocator->alloc(allocator->user, (u64)out->count * sizeof(TexBcLevel), 16, 1);
    QV_ASSERTF(out->levels, "tex_bc_job_plan: no memory for % levels", out->count);
    u32 block = tex_bc_block_bytes(job->mode != TEX_BC_MODE_BC1);
    job->total_bytes = 0;
    for (u32 j = 0; j < out->count; j++) {
        u32 m = job->first_level + j;
        TexBcLevel* l = &out->levels[j];
        l->width = level_side(job->width, m);
        l->height = level_side(job->height, m);
        l->size = ((l->width + 3) / 4) * ((l->height + 3) / 4) * block;
        l->data = nullptr;
        job->total_bytes += l->size;
    }
}

void tex_bc_job_record(TexBcJob* job, Allocator* allocator) {
    job->source_tex = tex_mipgen_make_source(job->pixels, job->width, job->height);
    job->mips_tex = tex_mipgen_make_storage(job->width, job->height, job->levels);
    tex_mipgen_record_downsample_chain(job->source_tex, job->mips_tex, job->width, job->height, job->levels, job->srgb);
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_BUFFER_GPU_WRITE;
    bd.size = job->total_bytes;
    bd.stride = 4;
    bd.allow_readback = 1;
    bd.label = "tex_bc_encode blocks";
    job->blocks_buf = gpu_make_buffer(&bd);
    u32 bc7 = job->mode == TEX_BC_MODE_BC7;
    GpuComputePipeline pipeline = bc7 ? tex_mipgen_pipeline_get(&g_tex_mipgen.bc7_encode, gpu_shader_tex_bc7_encode)
                                      : tex_mipgen_pipeline_get(&g_tex_mipgen.bc_encode, gpu_shader_tex_bc_encode);
    gpu_apply_compute_pipeline(pipeline);
    gpu_buffer_barrier(job->blocks_buf, GPU_USE_STORAGE_WRITE);
    u32 offset = 0;
    for (u32 j = 0; j < job->blocks_out->count; j++) {
        const TexBcLevel* l = &job->blocks_out->levels[j];
        u32 m = job->first_level + j;
        u32 bx = (l->width + 3) / 4, by = (l->height + 3) / 4;
        u32 params[8] = {bx, by, m, job->mode, l->width, l->height, offset, 0};
        if (bc7) {
            u32 bc7_params[8] = {bx, by, m, l->width, l->height, offset, 0, 0};
            memcpy(params, bc7_params, sizeof params);
        }
        gpu_apply_compute_uniforms(0, params, sizeof params);
        GpuComputeBindings b = {};
        b.uav_buffer_count = 1;
        b.uav_buffers[0] = gpu_handle32(job->blocks_buf);
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(m == 0 ? job->source_tex : job->mips_tex);
        gpu_apply_compute_bindings(&b);
        tex_mipgen_dispatch_grid(bx, by);
        offset += l->size / 4;
    }
    gpu_queue_buffer_read(job->blocks_buf);
    job->readback = {};
    if (job->rgba_out) {
        tex_mip_chain_alloc(job->rgba_out, job->width, job->height, job->levels, allocator);
        memcpy(job->rgba_out->levels[0].pixels, job->pixels, (u64)job->width * job->height * 4);
        job->readback.mips = job->mips_tex;
        job->readback.chain = job->rgba_out;
        job->readback.levels = job->levels;
        job->readback.skip_level0 = 1;
        for (u32 i = 1; i < job->levels; i++) gpu_queue_texture_read(job->mips_tex, i, nullptr);
    }
}

void tex_bc_job_finish(TexBcJob* job, Allocator* allocator) {
    job->ok = 1;
    u8* blocks = (u8*)allocator->alloc(allocator->user, job->total_bytes, 16, 0);
    QV_ASSERTF(blocks, "tex_bc_job_finish: no memory for % bytes of blocks", job->total_bytes);
    if (job->blocks_buf && gpu_get_buffer_read(job->blocks_buf, 0, blocks, job->total_bytes)) {
        u32 at = 0;
        for (u32 j = 0; j < job->blocks_out->count; j++) {
            job->blocks_out->levels[j].data = blocks + at;
            at += job->blocks_out->levels[j].size;
        }
    } else {
        QV_LOG_ERROR("assets", "tex_mipgen_build_bc_batch: block readback did not complete", 0);
        job->ok = 0;
    }
    if (job->ok && job->rgba_out && tex_mipgen_collect_mips(&job->readback) != 1) {
        QV_LOG_ERROR("assets", "tex_mipgen_build_bc_batch: rgba collect did not complete", 0);
        job->ok = 0;
    }
    if (job->blocks_buf) gpu_destroy_buffer(job->blocks_buf);
    if (job->source_tex) gpu_destroy_texture(job->source_tex);
    if (job->mips_tex) gpu_destroy_texture(job->mips_tex);
    job->blocks_buf = 0;
    job->source_tex = job->mips_tex = 0;
}

// The end of the batch that starts at `start`: the first job always, then each further job while
// all three sums stay within their limits with it.
u32 tex_bc_batch_end(const TexBcJob* jobs, u32 count, u32 start) {
    u64 bytes = 0;
    u32 levels_a = 0, levels_b = 0, end = start;
    for (; end < count; end++) {
        u32 levels = bc_level_count(jobs[end].width, jobs[end].height);
        u64 b = bytes + tex_bc_job_cost(jobs[end].width, jobs[end].height);
        u32 a = levels_a + levels + 1, c = levels_b + 2 * levels;
        if (end > start && (b > TEX_BC_BATCH_BYTES || a > TEX_BC_BATCH_LEVELS_A || c > TEX_BC_BATCH_LEVELS_B)) break;
        bytes = b;
        levels_a = a;
        levels_b = c;
    }
    return end;
}

bool tex_mipgen_build_bc_batch(TexBcJob* jobs, u32 count, Allocator* allocator) {
    QV_ASSERTF(g_tex_mipgen.initialised, "tex_mipgen_build_bc_batch: tex_mipgen_init must be called first");
    if (count == 0) return true;
    os_mutex_lock(g_tex_mipgen.batch_lock);
    bool result = true;
    for (u32 start = 0; start < count;) {
        u32 end = tex_bc_batch_end(jobs, count, start);
        gpu_begin_frame();
        // Without an open frame (no device, or one lost) nothing is recorded; every job then fails
        // at its readback.
        u32 recording = gpu_in_frame();
        for (u32 i = start; i < end; i++) {
            Allocator* a = allocator ? allocator : &jobs[i].allocator;
            tex_bc_job_plan(&jobs[i], a);
            if (recording) tex_bc_job_record(&jobs[i], a);
        }
        gpu_end_frame();
        gpu_wait_idle();
        for (u32 i = start; i < end; i++) {
            tex_bc_job_finish(&jobs[i], allocator ? allocator : &jobs[i].allocator);
            if (!jobs[i].ok) result = false;
        }
        start = end;
    }
    os_mutex_unlock(g_tex_mipgen.batch_lock);
    return result;
}
