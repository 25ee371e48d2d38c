// reflection_probes.h: box reflection probes. Owns up to 64 probe records, the shared octahedral
// atlas (one tile per probe; mip i holds the probe's environment prefiltered for the GGX roughness
// ibl_mip_roughness(i, mips)), the nine SH coefficients per probe, the capture schedule (update-
// always probes every frame, update-once probes a budget of faces per frame, one probe at a time,
// the one under way first, else the one with most pending captures) and the _QvProbes block that
// lists the probes smallest box first.
// Octahedral mapping (CPU and shaders alike): a unit direction d goes to p = d.xz / (|x|+|y|+|z|)
// with the lower hemisphere (y < 0) folded over the diagonals, p in [-1, 1]^2, uv = p / 2 + 0.5;
// the tile is that square at 2 x reflection_size texels plus `border` texels on each side, which
// continue the map across its edges (the octahedral wrap).
// Callers: the reflection probes feature (features/reflection_probes.h), its GPU half
// (reflection_probes_gpu.cpp) and tests.
// Threads: main thread; no locks.
// Errors: a size that is not a power of two >= 4, a tile past the 8192 atlas, a full table, a bad
// capture list bit, capture bytes of the wrong size and capture files that are not an RGBA16F
// cubemap are refused with one ERROR ("features"); only the fit warning is a WARN.
// Never: keeps a caller's capture list array beyond the pointer it was given; reads a capture file
// outside its bytes.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/base.h"
#include "lib/memory.h"

#define REFLECTION_PROBES_MAX 64u
#define REFLECTION_PROBES_LISTS 32u
#define REFLECTION_PROBES_ATLAS_MAX 8192u
#define REFLECTION_PROBES_BLOCK_BYTES 6176u

enum RendererReflectionProbeUpdate {
    RENDERER_REFLECTION_PROBE_UPDATE_ONCE = 0,
    RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS = 1,
};

enum RendererReflectionProbeAmbient {
    RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT = 0,
    RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED = 1,
    RENDERER_REFLECTION_PROBE_AMBIENT_COLOR = 2,
};

// All fields 0 = default.
struct RendererReflectionProbesInitDesc {
    u32 reflection_size;    // 256: cube face size, a power of two >= 4
    u32 reflection_count;   // 64: capacity, at most 64
    u32 reflection_mips;    // 8: atlas levels, at most log2(size) + 1
    u32 prefilter_samples;  // 32
    u32 faces_per_frame;    // 6
};

struct RendererReflectionProbeDesc {
    f32 position[3];
    f32 size[3];
    f32 origin_offset[3];  // capture point = position + origin_offset
    f32 intensity;
    f32 fade;  // >= 1 leaves the probe out of the list
    f32 blend_distance;
    f32 max_distance;        // smallest far distance of a capture
    f32 projection_size[3];  // zero: size
    u32 box_projection;
    u32 interior;  // no sky background in captures
    u32 enable_shadows;
    u32 ambient_mode;      // RendererReflectionProbeAmbient
    f32 ambient_color[3];  // sRGB
    f32 ambient_color_energy;
    u32 cull_mask;    // capture lists drawn (bit i = list i; 0 = all)
    u32 update_mode;  // RendererReflectionProbeUpdate
    u32 locked;
    GpuTexture source;  // a cubemap captured instead of the scene; 0 = none
    f32 source_intensity;
};

struct ReflectionProbeRecord {
    RendererReflectionProbeDesc desc;
    u32 generation;
    u32 in_use;
    u32 pending;
    u32 faces_done;  // of the capture under way, 0..6
    f32 start_exposure;
    u32 has_data;
    f32 capture_exposure;
    GpuTexture loaded;  // a capture waiting to be loaded
    f32 loaded_pre_exposure;
    GpuTexture export_cube;
    u64 export_frame;
};

struct ReflectionProbeCaptureList {
    const u64* instances;  // submesh instance handles; the caller owns the array
    u32 count;
};

struct ReflectionProbes {
    u32 feature;
    Allocator allocator;
    u32 reflection_size;
    u32 probe_count;  // after the atlas fit
    u32 mips;
    u32 samples;
    u32 faces_per_frame;
    u32 border, tile, tiles_per_row, atlas_size, levels;
    ReflectionProbeRecord records[REFLECTION_PROBES_MAX];
    ReflectionProbeCaptureList lists[REFLECTION_PROBES_LISTS];
    u32 dirty, refresh, ready, export_on;
    GpuTexture atlas, scratch_cube;
    GpuBuffer sh_buffer;
    GpuRenderTarget face_target;
    GpuPipeline background_pipeline;
    GpuComputePipeline face_copy_pipeline, downsample_pipeline, prefilter_pipeline, sh_pipeline, load_pipeline;
};

// _QvProbes: header then one entry per listed probe.
struct ReflectionProbeEntry {
    f32 rows[6][4];
};
struct ReflectionProbesBlock {
    i32 count, atlas_idx, tiles_per_row;
    f32 max_mip;
    f32 tile_uv[2];
    f32 border_uv, inner_uv;
    ReflectionProbeEntry entries[REFLECTION_PROBES_MAX];
};
static_assert(sizeof(ReflectionProbeEntry) == 96 && sizeof(ReflectionProbesBlock) == REFLECTION_PROBES_BLOCK_BYTES &&
                  offsetof(ReflectionProbesBlock, entries) == 32,
              "_QvProbes layout");

// ---- State (reflection_probes.cpp) ----

// Fills the state's settings and atlas geometry from `desc` (null: defaults), fitting the probe
// count to the 8192 atlas. false (one ERROR) for a bad size or a tile that cannot fit.
bool reflection_probes_setup(ReflectionProbes* p, const RendererReflectionProbesInitDesc* desc);
// The description a new probe starts from: at the origin, 20 units a side, intensity 1, blend
// distance 1, ambient energy 1, everything else 0 (updated once, ambient from the environment, no
// source). Returns `out`.
RendererReflectionProbeDesc* renderer_reflection_probe_desc_default(RendererReflectionProbeDesc* out);
u64 reflection_probe_create(ReflectionProbes* p, const RendererReflectionProbeDesc* desc);
void reflection_probe_set(ReflectionProbes* p, u64 probe, const RendererReflectionProbeDesc* desc);
// Frees the slot; the waiting loaded capture goes with it.
void reflection_probe_destroy(ReflectionProbes* p, u64 probe);
ReflectionProbeRecord* reflection_probe_record(ReflectionProbes* p, u64 probe);
void reflection_probe_request_capture(ReflectionProbes* p, u64 probe);
void reflection_probes_request_capture_all(ReflectionProbes* p);
void reflection_probes_refresh(ReflectionProbes* p, u32 n);
u32 reflection_probes_pending_faces(const ReflectionProbes* p);
void reflection_probes_set_capture_list(ReflectionProbes* p, u32 bit, const ReflectionProbeCaptureList* list);
u64 reflection_probes_capture_bytes(const ReflectionProbes* p);
// The block as the shaders get it, `atlas_idx` in its header.
void reflection_probes_block(const ReflectionProbes* p, i32 atlas_idx, ReflectionProbesBlock* out);
// Prefilter samples of atlas level `level`: 4 x samples x roughness, then 64 below 128, 256 from
// 256 up, else a multiple of 64.
u32 reflection_probes_level_samples(u32 samples, f32 roughness);
// Far distance of a probe's capture views.
f32 reflection_probe_capture_far(const RendererReflectionProbeDesc* desc);

// The capture schedule, with the GPU work behind two callbacks: `face` captures face f of a slot
// (0 when it cannot yet: the schedule stops and retries next frame), `bake` builds the slot's tile
// and SH from the finished cube.
struct ReflectionProbeWork {
    u32 (*face)(ReflectionProbes* p, u32 slot, u32 face, void* user);
    void (*bake)(ReflectionProbes* p, u32 slot, void* user);
    void* user;
};
// One frame of captures: update-always probes whole, then update-once probes within the face
// budget. Returns the faces captured.
u32 reflection_probes_schedule(ReflectionProbes* p, const ReflectionProbeWork* work);

// ---- Octahedral mapping ----

void probe_oct_encode(const f32 dir[3], f32 uv[2]);
void probe_oct_decode(const f32 uv[2], f32 dir[3]);

// ---- GPU half (reflection_probes_gpu.cpp) ----

struct RendererState;
// Makes the six pipelines (compute ones compiling in the background); false when one is missing.
bool reflection_probes_make_pipelines(ReflectionProbes* p);
// The atlas, scratch cube, SH buffer and face target, once; true when they exist.
bool reflection_probes_make_targets(ReflectionProbes* p);
bool reflection_probes_pipelines_ready(const ReflectionProbes* p);
// Loads every ready loaded capture into the scratch cube and bakes it; true when any was.
bool reflection_probes_load_captures(ReflectionProbes* p);
// The record function's captures for `renderer` (faces and bakes).
void reflection_probes_capture(ReflectionProbes* p, RendererState* renderer);
void reflection_probes_bake(ReflectionProbes* p, u32 slot);
// A capture of six RGBA16F faces of reflection_size (data of capture_bytes) to load next frame.
u32 reflection_probe_set_capture(ReflectionProbes* p, u64 probe, const void* data, u64 bytes, f32 pre_exposure);
// The same from a KTX cubemap file's bytes (six RGBA16F faces); refused unless it is one.
u32 reflection_probe_set_capture_ktx(ReflectionProbes* p, u64 probe, const void* ktx, u64 bytes, f32 pre_exposure);
u32 reflection_probe_read_capture(ReflectionProbes* p, u64 probe, void* dst, u64 bytes, f32* pre_exposure);
void reflection_probes_release(ReflectionProbes* p);
