// renderer_uniforms.h: named uniform blocks. Features hand per-frame parameters to shaders by
// block name (matched by the FNV-1a 32 of its bytes): a pipeline that declares a block of that
// name gets it bound. Fourteen names are parts of one aggregate, `_QvLighting` (1296 bytes), which
// the renderer assembles from whatever the features set. A block has an owner (the feature that
// set it), optional default contents (bound while the owner is inactive and restored when it
// goes) and a size that setters and pipelines must agree on.
// Callers: features (renderer_set_uniforms), the draw and dispatch code (binding), the registry
// (owner removal), renderer creation (neutral defaults).
// Threads: main thread.
// Errors: a stale setter, a part set with more bytes than its slot, or a block owned by another
// feature is an ERROR with nothing changed; a pipeline that declares more bytes than the owner set
// gets the block's defaults (zeros past them) with an ERROR instead of reading past the owner's bytes.
// Never: binds fewer bytes than the pipeline declares; lets a second feature take a live owner's block.
#pragma once

#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer.h"

#define RENDERER_BLOCK_NAME_MAX 64u

struct RendererNamedBlock {
    u32 name_hash;
    u32 size;   // bytes in `data`; grows, never shrinks
    i32 owner;  // feature slot that set it last, -1 unowned
    u8* data;   // 16-byte aligned
    u8* defaults;
    u32 defaults_size;
    char name[RENDERER_BLOCK_NAME_MAX];
    u8* fallback;  // defaults padded to what a pipeline declares past the owner's bytes
    u32 fallback_size;
};

// One part of the _QvLighting block: its name, offset and size in bytes.
struct RendererLightingPart {
    const char* name;
    u32 offset;
    u32 size;
};
extern const RendererLightingPart renderer_lighting_parts[RENDERER_LIGHTING_PARTS];

// Where a pipeline binds the scene blocks; -1 when it does not declare one.
struct RendererSceneBlocks {
    u64 reserved;  // cleared
    i32 scene_params;
    i32 lighting;
};

// Part hashes and an empty table (renderer_state_init calls it).
void renderer_uniforms_init(RendererState* renderer);
// Creation only: an unowned block whose data and defaults are copies of `contents`.
void renderer_register_uniform_defaults(RendererState* renderer, const char* name, const void* contents, u32 size);
// The neutral defaults renderer creation registers (ambient occlusion, ambient, fog, ... probes).
void renderer_register_neutral_uniforms(RendererState* renderer);

void renderer_set_uniforms(RendererState* renderer, u32 feature, const char* name, const void* data, u32 bytes);
// The first entry with the hash, made (zeros, WARN once) when no one set it.
RendererNamedBlock* renderer_named_uniform_block(RendererState* renderer, u32 name_hash, u32 declared);
// The `declared` bytes to bind for a named block: defaults while the owner is inactive, the
// owner's data otherwise, the padded defaults when the owner set fewer bytes than declared.
const u8* renderer_named_uniform_data(RendererState* renderer, u32 name_hash, u32 declared);
// Binds every named and lighting block of a pipeline-table entry (other semantics are the draw
// code's). Called whenever a table pipeline is made current for drawing.
void renderer_apply_named_uniforms(RendererState* renderer, const RendererPipelineEntry* entry);
int renderer_apply_compute_named_uniforms(RendererState* renderer, u32 name_hash, u32 slot, u32 declared);

// Assembles the 1296 bytes of _QvLighting into renderer->lighting.
void renderer_lighting_assemble(RendererState* renderer);
GpuUniformRef renderer_lighting_block(RendererState* renderer);
void renderer_apply_lighting_block(RendererState* renderer, u32 slot);
void renderer_find_scene_blocks(const GpuPipelineDesc* desc, RendererSceneBlocks* out);

// A removed feature's blocks: those with defaults get them back, the others go.
void renderer_uniforms_release_owner(RendererState* renderer, i32 slot);
