// submesh_encode: one imported triangle primitive becomes a SubMeshBlobAsset inside the model
// blob being built: name, material reference, bounds, UV range and the two compressed streams
// (mesh_index_codec.h indices, mesh_vertex_codec.h attributes) after vertex-cache reordering and
// first-use renumbering. On the way it grows the per-joint bound radii of a skinned model.
// Callers: the model blob build, once per submesh, on the importing thread.
// Threads: the builder's; scratch comes from the calling thread's temporary arena that is not
// the builder's, released before it returns.
// Never: touches a per-vertex array with an index before every index is checked against the
// vertex count, or grows a radius for a joint outside the palette or the inverse bind matrices.
// Failure: an index out of range logs ERROR (tag "assets") "import: submesh index out of range
// (% vertices), vertex streams skipped" and returns 0 with the record's name, material, counts,
// bounds and UV range written and both streams empty.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/data/gltf.h"

// The model assembly's primitive is the document's own record, reshaped in place (triangle list,
// 16-bit indices, at most 65535 vertices).
using ImportPrimitive = GltfPrimitive;

enum SubMeshFlags {
    SUBMESH_FLAG_SKINNED = 1,
    SUBMESH_FLAG_UV1 = 2,
    SUBMESH_FLAG_JOINTS16 = 4,  // some joint index exceeds 255: the byte-split joint stream
    SUBMESH_FLAG_COLORS = 8,
};

#define QV_SUBMESH_POSITION_BITS 11u
#define QV_SUBMESH_NORMAL_BITS 8u
#define QV_SUBMESH_UV_BITS 12u
#define QV_SUBMESH_BYTE_BITS 8u  // colours, joints, weights

// 120 bytes, a record of the model blob.
struct SubMeshBlobAsset {
    StringBlob name;
    BlobAssetRef material;  // a MaterialBlobAsset
    u32 index_format;       // 0: 16-bit
    u32 index_count;
    u32 vertex_count;
    f32 aabb_min[3];
    f32 aabb_max[3];
    f32 uv_min[2];
    f32 uv_extent[2];             // at least 1e-6 per axis
    BlobPtr compressed_indices;   // "u8"
    u32 flags;                    // SubMeshFlags
    BlobPtr compressed_vertices;  // "u8": u32 stream count, u32 sizes, streams
};
static_assert(sizeof(SubMeshBlobAsset) == 120, "SubMeshBlobAsset layout");
static_assert(offsetof(SubMeshBlobAsset, material) == 8 && offsetof(SubMeshBlobAsset, index_format) == 32 &&
                  offsetof(SubMeshBlobAsset, vertex_count) == 40 && offsetof(SubMeshBlobAsset, aabb_min) == 44 &&
                  offsetof(SubMeshBlobAsset, aabb_max) == 56 && offsetof(SubMeshBlobAsset, uv_min) == 68 &&
                  offsetof(SubMeshBlobAsset, uv_extent) == 76 &&
                  offsetof(SubMeshBlobAsset, compressed_indices) == 84 && offsetof(SubMeshBlobAsset, flags) == 100 &&
                  offsetof(SubMeshBlobAsset, compressed_vertices) == 104,
              "SubMeshBlobAsset layout");

// Streams of the vertex block for a record's flags: 4 + uv1 + colours + 2 when skinned.
u32 submesh_stream_count(u32 flags);

// Fills `record` (inside the builder's blob). material_path and name may be null; remap (vertex
// count entries) receives each vertex's new number, 0xFFFFFFFF for a vertex no index uses, the
// identity without indices. joint_radii (joint_count entries, grown, never shrunk) and the inverse
// bind matrices (16 f32 each, column-major) may be null. Returns 1, or 0 when the vertex streams
// were skipped. A trailing one or two indices beyond the last whole triangle are dropped (WARN).
i32 submesh_encode(BlobBuilder* builder, SubMeshBlobAsset* record, const ImportPrimitive* primitive,
                   const char* material_path, const char* name, u32* remap, f32* joint_radii, u32 joint_count,
                   const f32* inverse_binds, u32 inverse_bind_count);
