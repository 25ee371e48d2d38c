// tex_mipgen.h: the texture mip module: RGBA8 mip chains and resized copies made on the GPU with
// compute shaders and read back to CPU memory, and GPU batches that encode whole mip chains to
// BC1, BC3, BC5 or BC7 blocks.
// Callers: engine start-up and shutdown (tex_mipgen_init, tex_mipgen_destroy), the screenshot
// capture (record a box resize inside a frame, poll tex_mipgen_collect on later frames), the
// texture cook, the cook-time import and tools (tex_mipgen_build_rgba8, tex_mipgen_build_bc_batch).
// Threads: the record and collect functions where the frame's GPU commands are recorded (the main
// thread); the two build functions from any thread outside a GPU frame: they begin, end and submit
// frames of their own under the batch lock, so that only one such build runs at a time. The four
// compute pipelines are made once, on first use, under the pipeline lock.
// Errors: missing arguments, zero sizes and use before tex_mipgen_init stop the process (logged);
// a readback that is not ready yet is no error (the collect calls answer 0); a build whose
// readback did not complete after the GPU went idle returns false with one ERROR line in "assets".
// Without a device every build fails that way, never reporting success without its data.
// Never: flips or converts the caller's rows; keeps a job's GPU objects past its batch; frees the
// textures of a readback that is never collected.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/base.h"
#include "lib/image/tex_block_encode.h"
#include "lib/memory.h"

// ---- Mip chains and resizes ----

// One recorded mip-chain readback (fields in this order).
struct TexMipgenReadback {
    GpuTexture source;   // RGBA8 texture of the caller's pixels; 0 when nothing was recorded
    GpuTexture mips;     // storage texture holding every level
    TexMipChain* chain;  // where the levels land
    u32 levels;
    u32 fetched;      // bit i: level i is in the chain
    u32 own_source;   // 1: destroy `source` when complete
    u32 own_mips;     // 1: destroy `mips` when complete
    u32 skip_level0;  // 1: level 0 is in the chain already and is never read back
};

// One recorded resize.
struct TexMipgenBoxReadback {
    GpuTexture source;   // the caller's texture
    GpuTexture dest;     // storage texture of the destination size; 0 when none was needed
    TexMipImage* image;  // where the pixels land
    u32 own_dest;        // 1: destroy `dest` once the pixels are copied (then cleared)
    u32 read_source;     // 1: equal sizes, the readback was queued on `source` itself
};

// Creates the batch and pipeline locks once; a second call keeps the first ones.
void tex_mipgen_init(void);
// Destroys the pipelines made so far and both locks; nothing without tex_mipgen_init.
void tex_mipgen_destroy(void);

// Inside a frame: makes a texture from w x h RGBA8 pixels, records its chain into a storage texture
// and queues a readback of levels 1 and on; level 0 is copied into `chain` at once. A 1 x 1 image
// records nothing and is complete at once.
TexMipgenReadback* tex_mipgen_record(TexMipgenReadback* out, const u8* rgba, u32 w, u32 h, TexMipChain* chain,
                                     Allocator* allocator);
// 1 once every level is in the chain (the textures then released when owned), else 0; each level is
// copied once, however often it is polled.
u32 tex_mipgen_collect_mips(TexMipgenReadback* readback);
// Outside a frame: the whole chain, built in a frame of its own; false (logged) when it did not
// come back, the missing levels then zero.
bool tex_mipgen_build_rgba8(const u8* rgba, u32 w, u32 h, TexMipChain* chain, Allocator* allocator);

// Inside a frame: records a box-filtered resize of `source` (src_w x src_h) to dst_w x dst_h and
// queues its readback into `image`, whose pixels come zeroed from the allocator. Equal sizes read
// the source itself back.
TexMipgenBoxReadback* tex_mipgen_record_box_downsample(TexMipgenBoxReadback* out, GpuTexture source, u32 src_w,
                                                       u32 src_h, u32 dst_w, u32 dst_h, TexMipImage* image,
                                                       Allocator* allocator);
// 1 once the pixels are in the image, else 0.
u32 tex_mipgen_collect(TexMipgenBoxReadback* readback);

// 1 + floor(log2(max(w, h))).
u32 tex_mip_level_count(u32 w, u32 h);
// The first level whose two sides are at most `limit` (0: level 0), at most levels - 1.
u32 tex_mip_first_level_within(u32 w, u32 h, u32 levels, u32 limit);
// `levels` zeroed levels of w x h halved, pixels 16-byte aligned, from the allocator.
void tex_mip_chain_alloc(TexMipChain* chain, u32 w, u32 h, u32 levels, Allocator* allocator);
// The pipeline in a slot, made on first use under the pipeline lock.
GpuComputePipeline tex_mipgen_pipeline_get(GpuComputePipeline* slot, GpuComputePipelineDesc* (*desc)(void));
void tex_mipgen_pipeline_release(GpuComputePipeline* slot);
// Records the downsample chain: level 0 of `mips` from `source`, every further level from the one
// above it; srgb averages in linear light.
void tex_mipgen_record_downsample_chain(GpuTexture source, GpuTexture mips, u32 w, u32 h, u32 levels, u32 srgb);

// ---- BC batches ----

enum TexBcMode {
    TEX_BC_MODE_BC1 = 0,  // colour without alpha, 8 bytes a block
    TEX_BC_MODE_BC3 = 1,  // interpolated alpha, then colour, 16 bytes
    TEX_BC_MODE_BC5 = 2,  // red, then green, 16 bytes
    TEX_BC_MODE_BC7 = 3,  // 16 bytes
};

// 16 when `sixteen` is set, else 8.
u32 tex_bc_block_bytes(u32 sixteen);

// One encoded level: ceil(w / 4) x ceil(h / 4) blocks row by row, as a KTX level holds them.
struct TexBcLevel {
    u8* data;
    u32 size;  // bytes
    u32 width, height;
};
static_assert(sizeof(TexBcLevel) == 24, "TexBcLevel layout");

struct TexBcLevels {
    TexBcLevel* levels;
    u32 count;
};

// One image of a batch. The caller fills pixels through allocator and zeroes the rest.
struct TexBcJob {
    const u8* pixels;  // RGBA8 source, width x height
    u32 width, height;
    u32 mode;      // TexBcMode
    u32 max_size;  // 0: every level; else skip the leading levels with a side above it (the last stays)
    u32 srgb;      // texels are sRGB-encoded: the chain averages in linear light
    TexBcLevels* blocks_out;
    TexMipChain* rgba_out;  // may be null: the full RGBA8 chain, never limited by max_size
    Allocator allocator;    // serves this job when the batch call has none
    u32 ok;                 // set by the batch: 1 when everything asked for came back
    GpuTexture source_tex;
    GpuTexture mips_tex;
    GpuBuffer blocks_buf;
    u32 levels;
    u32 first_level;
    u32 total_bytes;
    TexMipgenReadback readback;
};

// Encodes every job (jobs in array order, as many in one GPU frame as the batch limits admit) and
// reads the blocks back; true when every job's ok is 1. allocator may be null: each job's own then.
bool tex_mipgen_build_bc_batch(TexBcJob* jobs, u32 count, Allocator* allocator);
void tex_bc_job_plan(TexBcJob* job, Allocator* allocator);
void tex_bc_job_record(TexBcJob* job, Allocator* allocator);
void tex_bc_job_finish(TexBcJob* job, Allocator* allocator);
// The memory estimate of one job in the batch limit: w h 16 / 3 + 5 w h bytes.
u64 tex_bc_job_cost(u32 width, u32 height);
// The end (exclusive) of the batch that starts at `start`: the first job always, then each further
// job while the frame's sums stay within 1.5 GiB of cost, 192 of (levels + 1) and 448 of 2 levels.
u32 tex_bc_batch_end(const TexBcJob* jobs, u32 count, u32 start);
