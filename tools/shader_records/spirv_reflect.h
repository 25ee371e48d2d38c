// spirv_reflect.h: reads SPIR-V modules and turns them into the engine's shader records.
// One module is one stage; a graphics record merges a vertex and a fragment module (and their
// multiview twins), a compute record takes one compute module.
// Callers: the shader_records build tool and its tests.
// Threads: none; no state outside the records given.
// The binding rule it enforces: set = register space, binding = class base + register (uniform
// blocks 0, textures and read-only buffers 32, storage 64, samplers 96); uniform blocks live in set
// 0, structured buffers in set 1, storage images in set 0; registers are below 32. Sampler types come
// from the sampler's name: [material_]linear|nearest|depth|linear_clamp|aniso|nearest_clamp[_any].
// Texture slot tables are unbounded texture arrays at binding 32 of sets 2 (2D), 3 (cubes),
// 4 (2D arrays) and 5 (volumes): the device's one slot set, which nothing else in those sets may
// share. Set 6 holds the tile inputs a later tile-pass stage reads: binding 32 the in-tile colour,
// 33 the coverage.
// Never: accepts a module it cannot fully read; guesses a binding the rule does not give.
#pragma once

#include "engine/gpu/gpu_shader.h"
#include "lib/base.h"

#define SPIRV_MAX_RESOURCES 128u
#define SPIRV_MAX_INPUTS 16u
#define SPIRV_NAME_MAX 64u

enum SpirvStage {
    SPIRV_STAGE_VERTEX = 0,
    SPIRV_STAGE_FRAGMENT = 4,
    SPIRV_STAGE_COMPUTE = 5,
};

enum SpirvResourceKind {
    SPIRV_RES_UNIFORM_BLOCK = 1,
    SPIRV_RES_STORAGE_BUFFER = 2,
    SPIRV_RES_TEXTURE = 3,
    SPIRV_RES_STORAGE_IMAGE = 4,
    SPIRV_RES_SAMPLER = 5,
    SPIRV_RES_PUSH_CONSTANTS = 6,
};

// One resource variable of a module.
struct SpirvResource {
    u32 kind;  // SpirvResourceKind
    u32 set, binding;
    u32 size;                                       // blocks: bytes
    u32 stride;                                     // storage buffers: element stride of the trailing runtime array
    u32 readonly;                                   // storage buffers and images: every member NonWritable
    u32 array_size;                                 // textures: the array length, 0 when not an array
    u32 table;                                      // textures: an unbounded array (a slot table)
    u32 dim, arrayed, depth, multisampled, format;  // images: the SPIR-V image operands
    char name[SPIRV_NAME_MAX];                      // blocks: the block's type name; others: the variable's name
    char first_member[SPIRV_NAME_MAX];              // push constants: the first member's name
};

struct SpirvInput {
    u32 location;
    u32 format;  // GpuVertexFormat
    u32 bytes;
};

struct SpirvReflection {
    u32 stage;      // SpirvStage
    u32 multiview;  // declares the MultiView capability
    u32 resource_count;
    SpirvResource resources[SPIRV_MAX_RESOURCES];
    u32 input_count;  // vertex stage: non-builtin inputs, by location
    SpirvInput inputs[SPIRV_MAX_INPUTS];
    u32 output_mask;    // fragment stage: bit per output location
    u32 local_size[3];  // compute stage
};

// Reads one module of `word_count` words. False with a one-line reason in `error` when the module
// is not SPIR-V, is cut short, has no or several entry points, or breaks the binding rule.
bool spirv_reflect(const u32* words, u32 word_count, SpirvReflection* out, char* error, u32 error_size);

// A graphics record from its vertex and fragment stages (and optional multiview twins, null when
// absent). Codes are copied by pointer; names point into the reflections, which must outlive it.
bool shader_record_graphics(const char* name, const SpirvReflection* vs, const SpirvReflection* fs,
                            const SpirvReflection* mv_vs, const SpirvReflection* mv_fs, GpuPipelineDesc* out,
                            char* error, u32 error_size);
bool shader_record_compute(const char* name, const SpirvReflection* cs, GpuComputePipelineDesc* out, char* error,
                           u32 error_size);
