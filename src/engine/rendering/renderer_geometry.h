// renderer_geometry.h: the renderer's geometry: its geometry pool and draw-template store (made
// at creation, released at shutdown), the submesh records behind submesh handles, and the rule
// that no geometry upload runs while a feature records.
// Callers: renderer_init (create/release), renderer_update (the drain and the pool's frame
// update), the application and the model/instance modules (submesh upload, lookup, destruction,
// draw templates).
// Threads: main thread only, except geometry_pool_drain, which renderer_update runs on every lane.
// Errors: argument errors of uploads are assertions naming the rule; a box that misses the
// positions by one ulp is widened with a WARN instead. Stale handles are ignored.
// Never: keeps a pointer into a caller's description; frees a submesh's material (the owner does).
#pragma once

#include "engine/rendering/draw_template.h"
#include "engine/rendering/geometry_pool.h"
#include "lib/base.h"
#include "lib/handle.h"

struct RendererState;
struct RendererMaterial;

#define RENDERER_SUBMESH_MAX_VERTICES 65535u

// The geometry pool's range followed by what the submesh adds.
struct RendererSubmesh {
    GeometryRange range;
    u32 reserved;           // zero
    u32 blendshape_offset;  // its morph vertex table's word + 1 (0: no target moves it)
    u64 material;           // MaterialHandle, 0 for none
};

struct RendererSubmeshInfo {
    u32 first_vertex_word;
    u32 vertex_stride;  // words
    u32 first_index;
    u32 index_count;
    f32 bounds_min[3];
    f32 bounds_extent[3];
    u32 layout_flags;  // geometry_range_layout_bits
};

struct RendererGeometry {
    GeometryPool* pool;
    DrawTemplateStore templates;
    Arena* submesh_arena;  // "renderer: submeshes": max_submeshes records plus 1 MiB
    Allocator submesh_alloc;
    HandleArray submeshes;  // of RendererSubmesh
};

// ---- Lifecycle (renderer_init.cpp calls these) ----

void renderer_geometry_init(RendererState* renderer);
void renderer_geometry_release(RendererState* renderer);  // a renderer without geometry: nothing

// ---- Frame steps (renderer_frame.cpp) ----

// Every lane: decodes the deferred submesh uploads into the pool's CPU copies.
void renderer_geometry_drain(RendererState* renderer);
// Main thread, draw stage: retires expired frees and uploads the pool's changed ranges.
void renderer_geometry_update(RendererState* renderer);

// ---- Draw templates ----

u16 renderer_draw_template_acquire(RendererState* renderer, u64 material_handle, const RendererMaterial* material,
                                   u32 first_index, u32 index_count);
void renderer_draw_template_release(RendererState* renderer, u16 index);
const DrawTemplate* renderer_draw_template(const RendererState* renderer, u16 index);  // null when none

// ---- Submeshes ----

u64 renderer_upload_submesh(RendererState* renderer, const SubMeshDesc* desc);
u64 renderer_upload_packed_submesh(RendererState* renderer, const SubMeshPacked* packed);
// A submesh record over a range the caller took from the pool (cooked uploads).
u64 renderer_add_submesh_range(RendererState* renderer, const GeometryRange* range, u64 material);
void renderer_destroy_submesh(RendererState* renderer, u64 handle);
RendererSubmesh* renderer_get_submesh(RendererState* renderer, u64 handle);
void renderer_submesh_info(RendererState* renderer, u64 handle, RendererSubmeshInfo* out);
// Rewrites the joint indices and weights of a skinned submesh from a description of the same
// vertex count: in place while the indices fit its joint words, else the submesh moves to 16-bit
// joints (every stream repacked in its own boxes, new vertex storage, a longer stride).
void renderer_submesh_update_joints(RendererState* renderer, u64 handle, const SubMeshDesc* desc);
u32 renderer_submesh_count(const RendererState* renderer);
// Asserts "<caller>: geometry uploads run outside pass recording; feature '<name>' is recording".
void renderer_check_geometry_upload(const RendererState* renderer, const char* caller);

// The pool's GPU buffers and their CPU copies.
GpuBuffer renderer_geometry_vertex_buffer(RendererState* renderer);
GpuBuffer renderer_geometry_index_buffer(RendererState* renderer);
u32* renderer_geometry_vertex_words(RendererState* renderer);
u16* renderer_geometry_indices(RendererState* renderer);
