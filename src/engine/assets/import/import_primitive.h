// import_primitive: the vertex streams of a parsed glTF primitive as one list, and the reshaping
// the model assembly does with it: strips and fans to triangle lists, a gather to one vertex per
// listed corner, the weld of identical vertices with a fresh index buffer, and small queries.
// Callers: the model assembly and material naming, on the importing thread.
// Threads: one primitive is used by one thread at a time; results come from the caller's
// Allocator (an arena, released wholesale), never freed here.
// Never: reads an index or a stream element that the primitive's counts do not cover. A
// primitive whose index bytes, stream counts or listed vertices disagree with its vertex and
// index counts is refused (null or 0 after one ERROR line, tag "assets", text "glb: ...").
#pragma once

#include "lib/base.h"
#include "lib/data/gltf.h"

struct Allocator;

#define QV_IMPORT_PRIMITIVE_BASE_STREAMS 8u
#define IMPORT_PRIMITIVE_SKINNED 1u
#define IMPORT_PRIMITIVE_MORPHED 2u

// One vertex stream: where its element count and data pointer live inside the primitive.
struct ImportStream {
    u32* count;          // elements: vertex count x components
    void** data;         // f32 streams, or u16 for JOINTS_0
    u32 element_size;    // bytes per vertex
    u32 components;
};

// The secret words of the weld's byte hash (wyhash in its final form, these words in place of the
// shipped ones); the cook's content hash uses the same.
extern const u64 import_weld_secret[4];

// The streams whose count is not 0, in the fixed order: POSITION, NORMAL, TANGENT, TEXCOORD_0,
// TEXCOORD_1, COLOR_0, JOINTS_0, WEIGHTS_0, then each morph target's position, normal and tangent
// deltas. out holds import_primitive_max_streams entries.
u32 import_primitive_streams(GltfPrimitive* primitive, ImportStream* out);
u32 import_primitive_max_streams(const GltfPrimitive* primitive);
// IMPORT_PRIMITIVE_SKINNED with JOINTS_0, IMPORT_PRIMITIVE_MORPHED with morph targets.
u32 import_primitive_flags(const GltfPrimitive* primitive);
bool import_primitive_is_skinned(const GltfPrimitive* primitive);
// The i-th index (u32 or u16 by the index width); 0xFFFFFFFF when i is not below the index count
// or outside the index bytes.
u32 import_primitive_index(const GltfPrimitive* primitive, u32 i);
// A new array of 3 x triangles corner indices (room for one more), from indices or, without them,
// vertex numbers; null for a mode other than 4, 5 or 6 or index bytes shorter than the index
// count. A triangle list whose count is not a multiple of 3 drops the trailing indices (one WARN).
u32* import_primitive_triangle_list(const GltfPrimitive* primitive, u32* out_count, Allocator* allocator);
// Every stream becomes the listed vertices in list order; the vertex count becomes count. 0 (the
// primitive unchanged) when a listed vertex is not below the vertex count or a stream is shorter
// than the vertex count needs.
i32 import_primitive_gather(GltfPrimitive* primitive, const u32* vertices, u32 count, Allocator* allocator);
// Merges vertices equal in every stream and installs the index buffer that rebuilds the old
// vertex order; 0 (unchanged) when a stream is shorter than the vertex count needs.
i32 import_primitive_weld(GltfPrimitive* primitive, Allocator* allocator);
// 32-bit indices when the vertex count is above 65535, else each index's low 16 bits; the index
// count becomes count and the mode triangles.
void import_primitive_set_indices(GltfPrimitive* primitive, const u32* indices, u32 count, Allocator* allocator);
