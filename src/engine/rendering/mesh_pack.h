// mesh_pack.h: meshes as the application hands them to the renderer (SubMeshDesc: float streams
// the caller owns), their splitting into parts whose vertices fit 16-bit indices, and the packed
// vertex format every drawn mesh ends up in: a run of 32-bit words per vertex (quantised position
// and UV, octahedral normal, 10:10:10:2 tangent word, then optional second UVs, colours, an aux
// word, an outline normal and skinning). Shaders fetch vertex i of a range at first word + i x
// stride, so the word layout below is a GPU format shared with shaders/include/qv_vertex_fetch.glsl.
// Callers: the renderer's mesh upload (split, then pack), the cooked submesh decoder (pack), the
// grass system (pack and unpack), tests and benchmarks.
// Threads: any; pure functions over caller memory, scratch and results from the caller's
// Allocator (a temporary arena scope: nothing here is freed one by one).
// Errors: mesh_desc_split asserts on a mesh that is not an indexed triangle list over its own
// vertices ("assert triggered: mesh_desc_split: ..."). Packing validates nothing: its callers
// have already checked index ranges and required streams.
// Never: lets a NaN or an out-of-range float reach a float-to-int conversion (every such
// conversion goes through one saturating helper, NaN giving 0); reads a stream that is null.
#pragma once

#include <stddef.h>

#include "lib/base.h"

struct Allocator;

#define QV_MESH_MAX_PART_VERTICES 65535u
#define QV_MESH_PACK_MAX_STRIDE 12u

// One mesh as float streams; a null stream is absent. The caller owns every stream.
struct SubMeshDesc {
    u32 vertex_count;
    u32 index_count;   // a multiple of 3
    u32 index_format;  // 0: u16, 1: u32
    const void* indices;
    const f32* positions;        // 3 per vertex, required
    const f32* normals;          // 3 per vertex, required
    const f32* tangents;         // 4 per vertex (w: handedness); absent = (1, 0, 0, 1)
    const f32* uvs;              // 2 per vertex; absent = (0, 0)
    const f32* uvs1;             // 2 per vertex, expected in [0, 1]
    const f32* colors;           // 4 per vertex, RGBA
    u32 colors_f16;              // colours as four halves instead of RGBA8
    const u32* aux;              // one raw word per vertex
    const f32* outline_normals;  // 3 per vertex
    const u16* joint_indices;    // 4 per vertex
    const f32* joint_weights;    // 4 per vertex; required with joint_indices
    f32 bounds_min[3];           // all zero with bounds_max: computed by the renderer
    f32 bounds_max[3];
    const void* material;  // the upload's material description, or null
};

struct MeshDesc {
    SubMeshDesc* submeshes;
    u32 submesh_count;
};

struct MeshPackVerticesDesc {
    u32 vertex_count;
    const f32* positions;
    const f32* normals;
    const f32* tangents;
    const f32* uvs;
    const f32* uvs1;
    const f32* colors;
    u32 colors_f16;
    const u32* aux;
    const f32* outline_normals;
    const u16* joint_indices;
    const f32* joint_weights;
    u32 joint_index_bits;  // 8 or 16; read only with joints
    f32 pos_min[3];
    f32 pos_extent[3];  // positive (callers clamp to at least 1e-6)
    f32 uv_min[2];
    f32 uv_extent[2];  // positive
};

// Packed words and their layout: the result of packing and of cooked submesh decoding.
struct SubMeshPacked {
    u32* vertices;       // vertex_count x stride words
    const u16* indices;  // index_count
    u32 vertex_count;
    u32 index_count;
    u32 stride;            // words per vertex, 4 to 12
    u32 joint_index_bits;  // 0, 8 or 16
    u32 has_uv1;
    u32 has_colors;
    u32 colors_f16;
    u32 has_aux;
    u32 has_outline_normals;
    f32 bounds_min[3];
    f32 bounds_max[3];
    f32 uv_min[2];
    f32 uv_extent[2];
};

// Word offsets of the optional words, assuming one-word colours.
struct MeshLayoutOffsets {
    u32 uv1;
    u32 color;
    u32 aux;
    u32 outline;
};

// Outputs of mesh_unpack_vertices; any may be null (joints and weights are written only for a
// skinned layout and when both are given).
struct MeshUnpacked {
    f32* positions;  // 3 per vertex
    f32* normals;    // 3
    f32* tangents;   // 4
    f32* uvs;        // 2
    f32* uv1s;       // 2
    u16* joints;     // 4
    f32* weights;    // 4
};

// ---- Splitting ----

// Validates the mesh and splits it into parts of at most 65535 vertices with u16 indices; every
// part shares the union of the parts' bounds. Parts and their streams come from the allocator.
MeshDesc mesh_desc_split(const SubMeshDesc* desc, Allocator* allocator);
// One part: local u16 indices copied, every present stream gathered through local_to_source.
SubMeshDesc mesh_desc_part_build(const SubMeshDesc* source, const u32* local_to_source, u32 vertex_count,
                                 const u16* local_indices, u32 index_count, Allocator* allocator);
// Gathers count elements of element_size bytes; a null stream gives null.
void* mesh_gather(const void* stream, u32 element_size, const u32* source_indices, u32 count, Allocator* allocator);
// The local index of source vertex `source`, assigned (appended to local_to_source) on first use.
u16 mesh_remap_vertex(u32* remap, u32* local_to_source, u32* local_count, u32 source);
u32 mesh_index_at(const SubMeshDesc* desc, u32 i);

// ---- Packing ----

u32 mesh_pack_stride(u32 has_uv1, u32 has_colors, u32 colors_f16, u32 has_aux, u32 has_outline, u32 joint_bits);
// The packer's input from a description's streams (colors_f16 only with colours, weights only
// with joints); the boxes and joint_index_bits are left zero for the caller.
MeshPackVerticesDesc mesh_pack_desc_from(const SubMeshDesc* desc);
// The box of count elements of `components` floats, NaNs and infinities skipped (one would make
// the box, and so every value quantised against it, NaN); zero on an axis with no other value.
void mesh_bounds_skip_nan(const f32* values, u32 count, u32 components, f32* out_min, f32* out_max);
// Writes vertex_count x stride words to dst (stride from the streams present).
void mesh_pack_vertices(u32* dst, const MeshPackVerticesDesc* desc);
// Packs a mesh with u16 indices; the result points at the caller's indices.
SubMeshPacked submesh_desc_pack(const SubMeshDesc* desc, Allocator* allocator);
u32 mesh_weights_pack(const f32 weights[4]);
MeshLayoutOffsets mesh_layout_offsets(u32 has_uv1, u32 has_colors);

// ---- Unpacking ----

void mesh_unpack_vertices(const u32* words, u32 vertex_count, u32 stride, u32 has_uv1, u32 skinned, u32 joints16,
                          const f32 pos_min[3], const f32 pos_max[3], const f32 uv_min[2], const f32 uv_extent[2],
                          const MeshUnpacked* out);
// Colours ((1, 1, 1, 1) when absent), aux as a float bit pattern (0 when absent) and outline
// normals (zero when absent); any output may be null.
void mesh_unpack_extras(const u32* words, u32 vertex_count, const SubMeshPacked* layout, f32* colors, f32* aux,
                        f32* outline_normals);
// Flattened float vertices: 48 bytes {position, normal, tangent, uv}, or 68 bytes with 4 joint
// bytes and float4 weights after them. Absent streams give zeros.
void* mesh_flatten_static(const SubMeshDesc* desc, Allocator* allocator);
void* mesh_flatten_skinned(const SubMeshDesc* desc, Allocator* allocator);

// ---- Scalar encodings ----

// The one float-to-int conversion: NaN gives 0, else (i32)(clamp(v, lo, hi) x scale + bias).
i32 mesh_quant_saturate(f32 v, f32 lo, f32 hi, f32 scale, f32 bias);
u16 float_to_snorm16(f32 v);  // int(clamp(v, -1, 1) x 32767 +- 0.5)
u8 float_to_unorm8(f32 v);    // int(clamp(v, 0, 1) x 255 + 0.5)
u16 mesh_half_from_float(f32 v);
f32 mesh_half_to_float(u16 h);
void oct_encode(const f32 n[3], f32 out[2]);
void oct_decode(const f32 e[2], f32 out[3]);
u32 oct_encode_snorm16(const f32 n[3]);
void oct_decode_snorm16(u32 word, f32 out[3]);
