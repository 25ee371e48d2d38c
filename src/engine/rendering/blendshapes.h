// blendshapes.h: morph targets on the CPU side of the renderer. Owns the blend-shape system's mesh
// records (one per cooked mesh with targets, shared by every instance of it), the per-vertex layout
// of a mesh's deltas in the data buffer that the vertex shaders walk, the decoding of one cooked
// target submesh, and the blend-shape instances, each owning a run of weights in the
// double-buffered weights buffer.
// Data layout of one mesh (one range of u32 words): the vertex tables of the submeshes that some
// target moves, in submesh order, then their entry lists in the same order. A submesh of V
// vertices has a table of V + 1 words: word k is the absolute word index of vertex k's first
// entry, word V the end of the submesh's entries. An entry is 4 words: target index (u32) and
// delta x, y, z (f32); a vertex's entries lie together, in target order.
// Weights: 2 x H floats; half h holds weights h x H .. h x H + H - 1, an instance's target t is
// weight h x H + weights_offset + t. CPU-written instances take their runs from the CPU pool
// [0, max_targets), GPU-written ones (written by the GPU animation) from the GPU pool after it;
// with a GPU pool both regions are rounded up to 4096 weights (pages of the weights buffer).
// Callers: the renderer's model upload (blendshapes_add_mesh), its model instancing (instances),
// the renderer core (weights from the CPU), the GPU animation (bases, weights stream).
// Threads: the renderer's thread, outside frame recording; no lock.
// Errors: a vertex moved by more targets than the shader applies is logged at ERROR in
// "rendering" and kept; weights of a GPU-written instance set from the CPU are refused with an
// ERROR; a weight count other than the instance's target count and a full CPU weights pool are
// assertions (the callers size the pool and pass the mesh's target count).
// Never: writes a weight outside the instance's run; reads a cooked stream past its array.
#pragma once

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/memory.h"
#include "lib/offset_allocator.h"

struct MeshBlobAsset;
struct BlendshapeTargetSubmesh;

#define BLENDSHAPE_NONE 0xFFFFFFFFu      // no vertex table for a submesh, no data range
#define BLENDSHAPE_SHADER_ENTRIES 1024u  // entries per vertex that the vertex shader applies
#define BLENDSHAPE_ENTRY_WORDS 4u        // target index, delta x, y, z

// The `blendshape` section of RendererInitDesc; a zero field takes the default noted.
struct BlendshapeSystemDesc {
    u32 mesh_capacity;            // meshes with targets, 64
    u32 instance_capacity;        // blend-shape instances, 256
    u32 max_targets;              // weights of CPU-written instances, 4096
    u32 data_header_reserve_u32;  // data words for the vertex tables, 65536
    u32 data_vertex_reserve;      // affected vertices, 4 words each, 262144
    u32 data_reserve_u32;         // the data buffer's ceiling in words, 16 x its start; never below it
};

struct BlendshapeMesh {
    const MeshBlobAsset* source;  // the identity of the mesh
    u32 submesh_count;
    u32 target_count;
    u32* table;  // per submesh: word index of its vertex table, or BLENDSHAPE_NONE
    u32 node;    // the data range's allocation token, BLENDSHAPE_NONE when it has none
    u32 base;    // the range's first word, BLENDSHAPE_NONE when it has none
    u32 words;   // the range's words as laid out (also when the data buffer refused them)
    u32 users;   // adds not yet taken back by a removal (models uploaded from the same blob share it)
};

struct BlendshapeInstance {
    Handle mesh;
    u32 weights_offset;  // first weight inside a half
    u32 target_count;
    u32 pool_offset;
    u32 pool_node;
    u32 dirty;
    u32 gpu_written;
};

struct BlendshapeSystem {
    Allocator allocator;
    HandleArray meshes;       // BlendshapeMesh
    HandleArray instances;    // BlendshapeInstance
    GpuStagedBuffer data;     // u32 words, "blendshapes_vtx: data"
    GpuStreamBuffer weights;  // f32, 2 x half_size, "blendshapes_vtx: weights"
    u32 half_size;            // H
    u32 current_half;         // 0 or 1
    OffsetAllocator cpu_pool;
    OffsetAllocator gpu_pool;
    u32 has_gpu_pool;
    u32 gpu_pool_base;
    u32 gpu_ready;            // data and weights exist
    GpuBuffer fallback;       // bound in place of the weights before they exist; the renderer sets it
    GpuBuffer external_data;  // the data buffer's stand-in before it exists
    u32 data_initial_u32;     // header reserve + 4 x vertex reserve
    u32 data_limit_u32;
};

// One target submesh decoded: the affected vertices and their deltas (x, y, z each).
struct BlendshapeDecoded {
    u32 target;
    u32 count;
    const u16* indices;
    const f32* deltas;
};

// The decoded target submeshes of one submesh of V vertices, in target order.
struct BlendshapeSubmeshDeltas {
    u32 vertex_count;
    const BlendshapeDecoded* items;
    u32 item_count;
};

// ---- System ----

// `desc` may be null (every default). With `gpu_weights` the weights of GPU-written instances
// get a pool of their own: both regions are rounded up to 4096 weights, the CPU one first.
// `external_data` (may be 0) stands in for the data buffer until the first mesh makes it.
void blendshape_system_create(BlendshapeSystem* system, Allocator* allocator, const BlendshapeSystemDesc* desc,
                              u32 gpu_weights, GpuBuffer external_data);
// Frees every record, table, pool and GPU buffer.
void blendshapes_system_release(BlendshapeSystem* system);
// Destroys the data and weights buffers (the next mesh with targets makes them again).
void blendshape_system_destroy_buffers(BlendshapeSystem* system);
// Once a frame, before drawing: uploads the data buffer's dirty ranges, then the weights of every
// instance marked dirty in the current half (clearing the marks) and the weights written.
// Nothing before the buffers exist.
void blendshape_system_flush(BlendshapeSystem* system);
// The data buffer's dirty ranges alone.
void blendshape_system_flush_data(BlendshapeSystem* system);
// The data buffer made at the first mesh, else the external one of the description.
GpuBuffer blendshape_data_buffer(BlendshapeSystem* system);
// Makes the data and weights buffers once (the first mesh with targets does it); needs a device.
void blendshapes_create_gpu_buffers(BlendshapeSystem* system);

// ---- Cooked targets and the layout ----

// Decodes one target submesh into `count` = affected_vertex_count vertex indices (differences
// accumulated in 16-bit arithmetic from 0) and 3 x count deltas ((q / 4095 + 2048 / 4095) x
// extent + min per axis). 1 on success; 0 when a stream is malformed (outputs zeroed).
u32 blendshape_target_decode(const BlendshapeTargetSubmesh* target, u16* indices, f32* deltas);
// Words of one mesh's range: the tables of the submeshes with entries plus 4 per entry (indices
// not below the submesh's vertex count are no entries). `most` (may be null) receives per submesh
// the largest number of entries of one vertex.
u32 blendshapes_layout_words(const BlendshapeSubmeshDeltas* submeshes, u32 count, u32* most);
// Lays the range out at absolute word `base` into `words` (blendshapes_layout_words of them);
// `table` receives per submesh its vertex table's word index, or BLENDSHAPE_NONE without entries.
void blendshapes_layout(const BlendshapeSubmeshDeltas* submeshes, u32 count, u32 base, u32* words, u32* table);

// ---- Meshes and instances ----

// The mesh record of a cooked mesh (generation << 32 | slot), 0 when it has no targets (and then
// nothing is made). A mesh already added returns its handle and table again and counts one more
// user. `out` receives one word per submesh: its vertex table's word index or BLENDSHAPE_NONE.
// A mesh is known by its address and what its targets decode to: other targets at the address of
// a mesh whose blob is gone make a record of their own.
Handle blendshapes_add_mesh(BlendshapeSystem* system, const MeshBlobAsset* mesh, u32* out);
// The record a cooked mesh was added as (same address, same decoded targets), 0 when it has none.
Handle blendshapes_find_mesh(BlendshapeSystem* system, const MeshBlobAsset* mesh);
// Takes back one add; the last frees its data range and table. A handle that is not live is ignored.
void blendshapes_remove_mesh(BlendshapeSystem* system, Handle mesh);
// 0 when the mesh is not live or, GPU-written, when there is no GPU pool or it is full. A
// CPU-written instance starts with weights 0 in both halves.
Handle blendshapes_instance_create(BlendshapeSystem* system, Handle mesh, u32 gpu_written);
// Gives its weights back to their pool; a handle that is not live is ignored.
void blendshape_instance_release(BlendshapeSystem* system, Handle instance);
const BlendshapeInstance* blendshapes_instance_get(const BlendshapeSystem* system, Handle instance);
// The instance's first weight inside a half; 0 for a handle that is not live.
u32 blendshape_instance_weights_offset(const BlendshapeSystem* system, Handle instance);
// The number of weights an instance of the mesh needs; 0 for a handle that is not live.
u32 blendshape_mesh_target_count(const BlendshapeSystem* system, Handle mesh);

// ---- Weights ----

// Writes `count` weights (exactly the instance's target count) into the current half, in every
// frame copy. Nothing for an instance that is not live; an ERROR for a GPU-written one.
void blendshapes_set_weights(BlendshapeSystem* system, Handle instance, const f32* weights, u32 count);
// Marks a CPU-written instance's weights for the next flush; GPU-written ones are left alone.
void blendshapes_mark_dirty(BlendshapeSystem* system, Handle instance);
// The current half becomes the frame number's lowest bit.
void blendshapes_set_frame(BlendshapeSystem* system, u64 frame);
u32 blendshapes_weights_base(const BlendshapeSystem* system);           // current half x H
u32 blendshapes_prev_weights_base(const BlendshapeSystem* system);      // (1 - current half) x H
GpuBuffer blendshapes_weights_buffer(BlendshapeSystem* system);         // the fallback before they exist
GpuStreamBuffer* blendshapes_weights_stream(BlendshapeSystem* system);  // null before it exists
