// particle_system.h: the CPU core of GPU particles. Owns the particle system record with its
// emitter and material tables (handle arrays), particle materials as parameter blocks with named
// properties (from a description or a cooked ParticleMaterialBlobAsset with its shader layout),
// each material's pool bookkeeping (particle ranges, emitter slots, retired emitters, the CPU
// copies of the dead list, counters and 44-word emitter parameters), bursts and the per-frame
// emission accounting that turns rates and bursts into emit commands and burst origins.
// It also holds a C++ twin of every particle program (random draws, emit, kickoff, the default
// simulation, cull, finish and the render maths), run over plain word arrays: tests compare the
// GPU programs with it and a headless caller can simulate without a device.
// A pool's buffers and its per-frame GPU step live in particle_pool_gpu.h; the system's device
// half (shared programs, pipeline caches keyed by descriptor name alone, the frame update and the
// drawing) in particle_system_gpu.h.
// Callers: game code and effects (emitters, bursts, material parameters), the frame update, tests.
// Threads: main thread only; nothing is locked.
// Errors: stale handles make every operation a no-op (0 where a value is returned). An emitter
// above PARTICLE_MAX_EMITTER_PARTICLES particles, an emitter record or freed range outside its
// pool, a setter past its property's block or array, a material whose block does not fit what is
// left of material_data_reserve_u32, and a cooked material whose offsets, counts or references do
// not hold are refused with one ERROR line and change nothing. Table, slot and pool exhaustion assert (size the init
// description). Never: writes outside a material's parameter block or an emitter's slice of a pool's lists; hands a
// range to an emitter while a retired emitter's particles may still live in it.
#pragma once

#include "engine/assets/asset_material_deps.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/material.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/memory.h"
#include "lib/rng.h"

#define PARTICLE_PARAM_WORDS 44u
#define PARTICLE_BURST_ORIGIN_WORDS 20u
// Emit commands keep the particle's index within its group in 16 bits, so one emitter emits at
// most this many particles a frame and owns at most this many.
#define PARTICLE_MAX_EMITTER_PARTICLES 65536u
#define PARTICLE_DEFAULT_STRIDE_U32 28u
#define PARTICLE_DEFAULT_DATA_SIZE 75u
#define PARTICLE_MAX_PROPERTIES 64u
#define PARTICLE_MAX_COLOR_STOPS 8u
#define PARTICLE_SYSTEM_SEED 12345u

enum ParticleShape {
    PARTICLE_SHAPE_POINT = 0,
    PARTICLE_SHAPE_SPHERE = 1,
    PARTICLE_SHAPE_CIRCLE = 2,
    PARTICLE_SHAPE_BOX = 3,
    PARTICLE_SHAPE_RECT = 4,
    PARTICLE_SHAPE_CONE = 5,
    PARTICLE_SHAPE_FAN = 6,
};

// ---- Pool ranges ----

struct ParticleRange {
    u32 first, count;
};
// Free ranges sorted by `first`, never touching; `top` is the first particle never handed out and
// `limit` the pool's capacity.
struct ParticleRangeAllocator {
    ParticleRange* ranges;
    u32 count, capacity, max_capacity;  // max_capacity 0: unbounded
    Allocator* allocator;
    u32 top, limit;
};
// First fit, else from the top; 0 when neither fits.
u32 particle_range_alloc(ParticleRangeAllocator* a, u32 n, u32* first);
void particle_range_free(ParticleRangeAllocator* a, u32 first, u32 count);
bool particle_range_can_fit(const ParticleRangeAllocator* a, u32 n);

// ---- Descriptions ----

struct ParticleColorStop {
    f32 color[4];  // sRGB
    f32 time;
};

struct ParticleEmitterDesc {
    u32 max_particles;
    f32 rate;
    f32 life;
    f32 life_variation;
    f32 size[2];
    f32 size_max[2];
    u32 size_linked;
    f32 velocity[3];
    f32 gravity[3];
    f32 drag;
    f32 velocity_random[3];
    u32 shape;  // ParticleShape
    f32 radius;
    f32 thickness;
    f32 extent[3];
    f32 speed;
    f32 speed_random;
    f32 rotation[4];
    u32 even_spread;
    f32 color[4];
    ParticleColorStop color_over_life[PARTICLE_MAX_COLOR_STOPS];
    u32 color_over_life_count;
    u64 albedo;  // GpuTexture
    f32 tint[4];
    f32 emissive, velocity_stretch, soft_fade;
    u32 collide;
    f32 restitution, friction;
    u64 material;  // 0: the emitter gets a material of its own
    f32 spare;
    f32 offset[4];
    f32 offset_y_max;
    f32 linger;
};

struct ParticleBurstDesc {
    u32 count;
    f32 position[3];
    f32 rotation[4];  // all zero: the emitter's
    f32 scale;        // 0 or less: 1
    f32 color[4];     // all zero: the emitter's
    f32 delay;        // seconds; 0 or less: this frame
    f32 spare[4];
    f32 speed_scale, size_scale, height_scale, shape_scale;  // 0 or less: 1
};

// A material: its programs, parameter layout and pool. The programs are used only by a system
// with a device half (particle_system_gpu.h); a null `render` is never drawn.
struct ParticleMaterialDesc {
    const GpuComputePipelineDesc* sim;  // null: no simulation
    const GpuPipelineDesc* render;
    const GpuPipelineDesc* fog;
    const GpuPipelineDesc* fog_clouds;
    u32 particle_stride_u32;  // 0: the simulation's record (particle_sim_stride_u32)
    u32 material_data_size;   // 0: 4 words
    u32 property_count;
    MaterialPropertyDesc properties[PARTICLE_MAX_PROPERTIES];
    u32 max_particles;  // 0: the system's max_particles_per_material
};

struct ParticleSystemInitDesc {
    u32 max_particles_per_material;  // 8192
    u32 max_emitters;                // 64
    u32 max_materials;               // 72
    u32 max_emitters_per_material;   // 64
    u32 material_data_reserve_u32;   // most parameter words of all materials: 2,097,152, at least 131,072
    const char* name;                // "particles"
    // The device half (particle_system_gpu.h): made when `gpu` is set or a renderer is given;
    // without it the system is the CPU core alone and the programs' twin stands in for the GPU.
    u32 gpu;
    struct RendererState* renderer;  // draw in its transparent phase; null: standalone into `target`
    u64 target;                      // GpuRenderTarget of standalone drawing
    u32 sample_count;                // of the render pipelines: 1
    u8 pipeline_kinds;               // the renderer feature's pipeline mask: 1
};

// The floor particles may collide with: a plane at `plane_y`, raised by a height map (red channel,
// height_min .. height_max) over the rectangle.
struct ParticleFloorDesc {
    f32 plane_y;
    u64 height_texture;  // GpuTexture; 0: the plane alone
    f32 rect_min_x, rect_min_z, rect_max_x, rect_max_z;
    f32 height_min, height_max;
};
enum ParticleFloorMode {
    PARTICLE_FLOOR_NONE = 0,
    PARTICLE_FLOOR_PLANE = 1,
    PARTICLE_FLOOR_HEIGHT_MAP = 2,
};

// ---- Records ----

// One emitter's parameters as the emit, kickoff and simulation programs read them: 44 words at
// word 44 * slot of the pool's parameter list. Words marked "bits" are the description's copied
// bit for bit.
struct ParticleEmitterParams {
    u32 pool_first;
    u32 dead_first;    // the emitter's slice of the dead list: its range again
    u32 counter_base;  // slot * 4 + 1
    u32 emit_count;    // written 0; the frame's accounting stores the spawn count
    f32 position[3];
    f32 life;
    f32 velocity[3];
    f32 life_variation;
    f32 velocity_random[3];
    f32 seed;  // in [0, 1000), drawn anew at each write
    f32 extent[3];
    f32 radius;       // bits
    f32 rotation[4];  // x, y, z, w; identity when all zero
    f32 thickness;    // bits
    f32 speed;        // bits
    u32 shape;        // bits
    u32 even_spread;  // 1 or 0
    u32 color;        // RGBA8, red lowest
    u32 material_first;
    u32 particle_stride_u32;
    u32 max_particles;
    f32 speed_random;  // bits
    f32 one;
    f32 spare;           // bits
    f32 offset_y_range;  // max(offset_y_max - offset[3], 0)
    u32 reserved[4];
    f32 offset[4];
};
static_assert(sizeof(ParticleEmitterParams) == PARTICLE_PARAM_WORDS * 4, "ParticleEmitterParams layout");
static_assert(
    offsetof(ParticleEmitterParams, position) == 16 && offsetof(ParticleEmitterParams, life) == 28 &&
        offsetof(ParticleEmitterParams, velocity) == 32 && offsetof(ParticleEmitterParams, life_variation) == 44 &&
        offsetof(ParticleEmitterParams, velocity_random) == 48 && offsetof(ParticleEmitterParams, seed) == 60 &&
        offsetof(ParticleEmitterParams, extent) == 64 && offsetof(ParticleEmitterParams, radius) == 76 &&
        offsetof(ParticleEmitterParams, rotation) == 80 && offsetof(ParticleEmitterParams, thickness) == 96 &&
        offsetof(ParticleEmitterParams, speed) == 100 && offsetof(ParticleEmitterParams, shape) == 104 &&
        offsetof(ParticleEmitterParams, even_spread) == 108 && offsetof(ParticleEmitterParams, color) == 112 &&
        offsetof(ParticleEmitterParams, material_first) == 116 &&
        offsetof(ParticleEmitterParams, particle_stride_u32) == 120 &&
        offsetof(ParticleEmitterParams, max_particles) == 124 && offsetof(ParticleEmitterParams, speed_random) == 128 &&
        offsetof(ParticleEmitterParams, one) == 132 && offsetof(ParticleEmitterParams, spare) == 136 &&
        offsetof(ParticleEmitterParams, offset_y_range) == 140 && offsetof(ParticleEmitterParams, reserved) == 144 &&
        offsetof(ParticleEmitterParams, offset) == 160,
    "ParticleEmitterParams layout");

struct ParticleEmitter {
    u32 pool_first;
    u32 counter_base;  // slot * 4 + 1
    u32 slot;
    u32 max_particles;
    u64 material;
    u32 owns_material;
    ParticleEmitterDesc desc;
    f32 position[3];
    f32 rate_carry;
    u32 requested;
    u32 first_burst, last_burst;  // 1-based into the frame bursts, 0 none
};

struct ParticleRetired {
    u32 slot, first, count;
    f32 time_left;
};

struct ParticleMaterialProperty {
    u32 name_hash;  // FNV-1a 32
    u32 type;       // MaterialPropertyType
    u32 offset;     // words into the block
    u32 array_count;
    u32 texture_kind;  // MaterialTextureKind: 1 names the texture by its descriptor index
    u64 texture;       // GpuTexture set on a texture property
};

struct ParticleMaterial {
    u32 data_size;  // words
    u32* data;      // the parameter block (CPU copy)
    // The block's place in the system's material-data buffer while the pool is on a device: its
    // first word (what the programs add to a parameter's offset) and the allocation's token.
    u32 data_offset;
    u32 data_alloc;  // GPU_STAGED_NONE (0xFFFFFFFF) without one
    u32 property_count;
    ParticleMaterialProperty properties[PARTICLE_MAX_PROPERTIES];
    u32 max_particles;
    u32 particle_stride_u32;
    ParticleRangeAllocator ranges;  // its `top` is the pool's pool_top
    // CPU copies of the pool's CPU-written lists.
    u32* dead_list;  // max_particles
    u32* counters;   // 4 * slots + 1
    u32* params;     // 44 * slots
    u64* slot_emitters;
    u32 slot_count;  // entries of slot_emitters in use
    u32* free_slots;
    u32 free_slot_count;
    ParticleRetired* retired;
    u32 retired_count;
    u32 emit_count;
    f32 sim_time_left;
    u32 keep_frames;
    Arena* arena;
    struct ParticlePoolGpu* gpu;  // the pool's device half, null headless (particle_pool_gpu.h)
};

struct ParticleBurst {
    u64 emitter;
    ParticleBurstDesc desc;
    u32 link;  // pending: the remaining delay's f32 bits; frame: 1-based next burst, 0 none
};

// The emission of one material for one frame: emit commands (slot, index | origin + 1 << 16) and
// burst origins (20 words each), both in the system's frame arena.
struct ParticleFrameEmission {
    u32* commands;  // 2 words per particle
    u32 command_count;
    u32* origins;
    u32 origin_count;
};

struct ParticleSystem {
    Arena* arena;
    Allocator allocator;
    HandleArray emitters;   // ParticleEmitter
    HandleArray materials;  // ParticleMaterial
    u32 max_particles_per_material;
    u32 max_emitters_per_material;
    u32 material_data_reserve_u32;
    u32 material_data_used;  // words of the live materials' blocks
    ParticleBurst* pending;
    u32 pending_count, pending_capacity;
    ParticleBurst* frame_bursts;
    u32 frame_burst_count, frame_burst_capacity;
    f32 spawn_scale;
    Rng rng;
    u64 default_material;
    char name[64];
    ParticleFloorDesc floor;
    u32 floor_mode;               // ParticleFloorMode
    struct ParticleSystemGpu* gpu;  // the device half, null headless
    // "particle materials": every device pool's parameter block, made with the first pool on a
    // device (particle_pool_gpu.h), its ranges kept in an arena of their own.
    struct GpuStagedBuffer* material_data;
    Arena* material_data_arena;
    Allocator material_data_allocator;
};

// ---- Lifecycle ----

ParticleSystem* particle_system_create(const ParticleSystemInitDesc* desc);
void particle_system_destroy(ParticleSystem* system);
// Sets (or with null clears) the floor; answers the floor mode. A height texture over an empty
// rectangle logs one ERROR and falls back to the plane. Main thread only (asserted).
u32 particle_system_set_floor(ParticleSystem* system, const ParticleFloorDesc* floor);
// The spawn scale the quality level sets; callers multiply their rates and burst counts by it.
f32 particle_system_quality_scale(const ParticleSystem* system);

// ---- Materials ----

// The default material: its programs ("default_cs", "default", "default_fog",
// "default_fog_clouds"; the render one with the default render state; on a device without
// 64-bit integers the simulation's word-by-word form "default_cs_words"), 26 properties in 75
// words, 28-word particles.
ParticleMaterialDesc particle_material_default_desc();
// The default render state on the description's `render`: no culling, depth tested and not
// written, premultiplied alpha blending (particle_blend_premultiplied).
void particle_material_desc_set_default_state(GpuPipelineDesc* render);
void particle_blend_premultiplied(GpuBlendState* blend);
u64 particle_material_create(ParticleSystem* system, const ParticleMaterialDesc* desc);
// The particle stride a material without one of its own takes: the element of the simulation's
// first read-write buffer in words, 8 without a simulation or such a buffer.
u32 particle_sim_stride_u32(const GpuComputePipelineDesc* sim);
u64 particle_system_default_material(ParticleSystem* system);
void particle_material_destroy(ParticleSystem* system, u64 material);
ParticleMaterial* particle_material_get(ParticleSystem* system, u64 material);
bool particle_material_can_fit(ParticleSystem* system, u64 material, u32 count);
bool particle_material_is_idle(const ParticleMaterial* m);

// Setters by name: an unknown name or stale handle does nothing; a write past the block or an
// element index past the property's array is refused with one ERROR line. Each returns whether it
// wrote.
bool particle_material_set_float(ParticleSystem* system, u64 material, const char* name, f32 value);
bool particle_material_set_uint(ParticleSystem* system, u64 material, const char* name, u32 value);
bool particle_material_set_vec2(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y);
bool particle_material_set_vec3(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y, f32 z);
bool particle_material_set_vec4(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y, f32 z, f32 w);
bool particle_material_set_float_at(ParticleSystem* system, u64 material, const char* name, f32 value, u32 index);
bool particle_material_set_uint_at(ParticleSystem* system, u64 material, const char* name, u32 value, u32 index);
bool particle_material_set_vec4_at(ParticleSystem* system, u64 material, const char* name, u32 index, f32 x, f32 y,
                                   f32 z, f32 w);
// Stores the texture on the property and writes its shader-visible index (0xFFFFFFFF for a
// generation-0 handle); false for an unknown name or stale handle.
bool particle_material_set_texture(ParticleSystem* system, u64 material, const char* name, u64 texture);
// The setters' lookup alone: the material and its property of that name.
bool particle_material_find_property(ParticleSystem* system, u64 material, const char* name, ParticleMaterial** out_m,
                                     ParticleMaterialProperty** out_p);
// Copies `byte_count` bytes at the property's word offset + `index` (words); refused with one
// ERROR past the block.
bool particle_material_property_write(ParticleSystem* system, ParticleMaterial* m, const ParticleMaterialProperty* p,
                                      u32 index, const void* data, u32 byte_count);
void particle_material_property_set_texture(ParticleSystem* system, ParticleMaterial* m, ParticleMaterialProperty* p,
                                            u64 texture);
// Writes `byte_count` bytes at word `word_offset` of the block (refused past its end).
bool particle_material_write_words(ParticleSystem* system, u64 material, u32 word_offset, const void* data,
                                   u32 byte_count);

// ---- Cooked materials ----

// One texture a particle material's shader declares (file format, 16 bytes).
struct MaterialShaderTextureBlob {
    StringBlob name;
    u32 index;
    u8 semantic;
    u8 _pad0[3];
};
static_assert(sizeof(MaterialShaderTextureBlob) == 16 && offsetof(MaterialShaderTextureBlob, index) == 8 &&
                  offsetof(MaterialShaderTextureBlob, semantic) == 12,
              "MaterialShaderTextureBlob layout");

// The cooked layout of a particle material's shader (file format).
struct ParticleMaterialShaderBlobAsset {
    BlobAssetHeader header;
    u32 material_data_size;
    BlobPtr properties;  // MaterialShaderPropertyBlob
    BlobPtr textures;    // MaterialShaderTextureBlob
    u32 _pad0;
};
static_assert(sizeof(ParticleMaterialShaderBlobAsset) == 96, "ParticleMaterialShaderBlobAsset layout");
static_assert(offsetof(ParticleMaterialShaderBlobAsset, material_data_size) == 56 &&
                  offsetof(ParticleMaterialShaderBlobAsset, properties) == 60 &&
                  offsetof(ParticleMaterialShaderBlobAsset, textures) == 76,
              "ParticleMaterialShaderBlobAsset layout");

// Reads a cooked shader layout into `out` (names point into the blob). Every array and text is read
// checked, every property must lie wholly inside `material_data_size`; else one ERROR naming
// `path` and false.
bool particle_material_shader_read(const char* path, const void* blob, u64 size, ParticleMaterialDesc* out);
// What a cooked material's programs and textures come from (particle_material_create_from_asset
// fills one from the asset system): the descriptions the material is made with, and what a texture
// property's reference (in the cooked material's bytes, its path checked) becomes, 0 when nothing
// is to be set.
typedef u64 (*ParticleCookedTextureFn)(ParticleSystem* system, const MaterialTextureRef* ref, void* user);
struct ParticleCookedPrograms {
    const GpuComputePipelineDesc* sim;
    const GpuPipelineDesc* render;
    const GpuPipelineDesc* fog;
    const GpuPipelineDesc* fog_clouds;
    ParticleCookedTextureFn texture;  // null: texture values are skipped
    void* user;
};
// Creates a material from a cooked material and its shader layout, both checked first, then
// applies the material's stored values. A bad asset gives one ERROR line and handle 0. Without
// `programs` the material has no programs and texture values are skipped.
u64 particle_material_create_cooked(ParticleSystem* system, const char* path, const void* material_blob,
                                    u64 material_size, const void* shader_blob, u64 shader_size,
                                    const ParticleCookedPrograms* programs);
u64 particle_material_create_from_blobs(ParticleSystem* system, const char* path, const void* material_blob,
                                        u64 material_size, const void* shader_blob, u64 shader_size);

// ---- Emitters and bursts ----

// 0 with one ERROR for max_particles above PARTICLE_MAX_EMITTER_PARTICLES or a material that
// names nothing; assertions for pool, slot and table exhaustion.
u64 particle_emitter_create(ParticleSystem* system, const ParticleEmitterDesc* desc);
void particle_emitter_destroy(ParticleSystem* system, u64 emitter);
ParticleEmitter* particle_emitter_get(ParticleSystem* system, u64 emitter);
void particle_emitter_set_rate(ParticleSystem* system, u64 emitter, f32 rate);
void particle_emitter_set_position(ParticleSystem* system, u64 emitter, f32 x, f32 y, f32 z);
void particle_emitter_emit(ParticleSystem* system, u64 emitter, i32 count);
void particle_emitter_burst(ParticleSystem* system, u64 emitter, u32 count, const f32 position[3], f32 delay);
void particle_emitter_burst_desc(ParticleSystem* system, u64 emitter, const ParticleBurstDesc* desc);
void particle_system_tick_pending_bursts(ParticleSystem* system, f32 dt);
void particle_system_tick_retired(ParticleSystem* system, f32 dt);
// Frees every particle of the emitter's range in its pool's dead list and writes its four
// counters as 0, count, 0, 0. A range or counter block outside the pool is refused (ERROR).
void particle_emitter_reset_gpu_state(ParticleSystem* system, const ParticleEmitter* emitter);
// Writes the emitter's 44 parameter words into its material's CPU copy (word 3 written 0). A slot
// past the pool's slots, or a range or counter block outside the pool, is refused (ERROR).
void particle_emitter_write_params(ParticleSystem* system, const ParticleEmitter* emitter);
// Whether the emitter's range, counters and slot lie inside its pool: false (one ERROR naming
// `what`) for an emitter whose description or record asks for more than the pool holds.
bool particle_emitter_fits_pool(const ParticleSystem* system, const ParticleMaterial* m, const ParticleEmitter* e,
                                const char* what);
// The longest particle life: `linger` when above 0, else max(1 +- 0.5 life_variation) * life.
f32 particle_emitter_max_lifetime(const ParticleEmitterDesc* desc);
u32 particle_pack_rgba8(const f32 color[4]);

// The emission accounting of one material for a frame of `dt` seconds: writes `out` (arrays from
// `scratch`), sets the material's emit_count and its keep-alive, and rewrites parameter word 3.
void particle_material_account(ParticleSystem* system, u64 material, f32 dt, Arena* scratch,
                               ParticleFrameEmission* out);
// Drops consumed bursts and those of destroyed emitters, relinking the rest.
void particle_system_compact_bursts(ParticleSystem* system);

// ---- The programs' twin (particle_system_twin.cpp) ----

// A material's GPU lists as plain words; the caller sizes them for the material.
struct ParticleTwinBuffers {
    u32* particles;  // max_particles * stride
    u32* alive[2];   // max_particles each
    u32 alive_flip;
    u32* merged;   // max_particles
    u32* visible;  // max_particles
    u32 dispatch_args[4];
    u32 draw_args[4];
    u32* dead_list;  // the material's
    u32* counters;   // the material's
};

struct ParticleTwinFrame {
    f32 dt;
    f32 camera_right[3], camera_up[3];
    f32 frustum[24];  // six planes (xyz, w); all zero planes pass everything
    f32 floor_rect[4];
    f32 floor_plane_y, floor_height_min, floor_height_range;
    u32 floor_mode;
    const f32* floor_heights;  // mode 2: width * height reds, row-major
    u32 floor_width, floor_height;
};

u32 particle_twin_draw(u32 emit_word, f32 seed, u32 i);
void particle_twin_emit(const ParticleMaterial* m, const ParticleFrameEmission* emission, ParticleTwinBuffers* b);
void particle_twin_kickoff(const ParticleMaterial* m, ParticleTwinBuffers* b);
void particle_twin_simulate(const ParticleMaterial* m, const ParticleFrameEmission* emission,
                            const ParticleTwinFrame* frame, ParticleTwinBuffers* b);
void particle_twin_cull(const ParticleMaterial* m, const ParticleTwinFrame* frame, ParticleTwinBuffers* b);
void particle_twin_finish(ParticleTwinBuffers* b);
// One corner of the default render program: world position and texture coordinates of vertex v.
void particle_twin_corner(const u32* record, u32 vertex, const f32 camera_right[3], const f32 camera_up[3],
                          f32 world[3], f32 uv[2]);
// The default pixel stage's soft disc alpha at uv (negative: discarded).
f32 particle_twin_disc_alpha(const f32 uv[2]);
