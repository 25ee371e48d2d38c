// submesh_decode.h: cooked submeshes back to renderable data. Owns the decode of a
// SubMeshBlobAsset's two compressed streams (indices, then the predicted vertex attribute streams)
// into float streams and packed vertex words, the uncompressed SubMeshPackedBlob record and its
// read and write.
// Callers: the renderer's submesh upload (immediate decode into temporary memory) and the geometry
// pool's deferred decode straight into its CPU copy of the vertex words; the cook (packed write).
// Threads: any; each call works on its own output and takes scratch from the caller's Allocator (a
// temporary arena scope), nothing given back.
// Errors: cooked data arrives from files, packs and the network, so every read is checked against
// the blob's own byte range and corrupt data is a refused load: 0 with *error naming the fault,
// never a trap. An index that is not below vertex_count is refused with ERROR in "rendering" (it
// would read past the vertex range on the GPU). Range slips inside a predicted stream are not
// errors (the values are masked into range and the mesh stays drawable).
// Never: allocates before the data proves its size (counts are checked against the stream bytes
// first), reads outside [blob, blob + size), or decodes a stream the record's flags do not name.
#pragma once

#include <stddef.h>

#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/mesh_pack.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

struct Allocator;
struct BlobBuilder;

// Layout bits of SubMeshPackedBlob.layout (bit 1 is not used by this record).
enum SubMeshPackedLayoutBits {
    SUBMESH_PACKED_UV1 = 1u << 0,
    SUBMESH_PACKED_COLORS = 1u << 2,
    SUBMESH_PACKED_COLORS_F16 = 1u << 3,
    SUBMESH_PACKED_AUX = 1u << 4,
    SUBMESH_PACKED_OUTLINE = 1u << 5,
};

// 88 bytes: packed words and u16 indices as they are drawn, for data cooked without compression.
struct SubMeshPackedBlob {
    BlobPtr vertices;  // "u32", the packed words
    BlobPtr indices;   // "u16"
    u32 vertex_count;
    u32 vertex_stride;  // words
    u32 joint_index_bits;
    u32 layout;  // SubMeshPackedLayoutBits
    f32 bounds_min[3];
    f32 bounds_max[3];
    f32 uv_min[2];
    f32 uv_extent[2];
};
static_assert(sizeof(SubMeshPackedBlob) == 88, "SubMeshPackedBlob layout");
static_assert(offsetof(SubMeshPackedBlob, indices) == 16 && offsetof(SubMeshPackedBlob, vertex_count) == 32 &&
                  offsetof(SubMeshPackedBlob, vertex_stride) == 36 &&
                  offsetof(SubMeshPackedBlob, joint_index_bits) == 40 && offsetof(SubMeshPackedBlob, layout) == 44 &&
                  offsetof(SubMeshPackedBlob, bounds_min) == 48 && offsetof(SubMeshPackedBlob, bounds_max) == 60 &&
                  offsetof(SubMeshPackedBlob, uv_min) == 72 && offsetof(SubMeshPackedBlob, uv_extent) == 80,
              "SubMeshPackedBlob layout");

// The bytes a decode may read: the whole loaded blob the record lies in.
struct SubMeshBlobSource {
    const void* blob;
    u64 size;
    const SubMeshBlobAsset* record;  // inside [blob, blob + size)
};

// Words per packed vertex of a cooked record: 4 + second UVs + colours + joints (3 or 2).
u32 submesh_blob_stride(u32 flags);
// The checks made before anything is allocated: the record and both streams inside the blob and
// typed as bytes, at most 65535 vertices, an index count its stream can hold. 1, or 0 with *error.
i32 submesh_blob_check(const SubMeshBlobSource* source, const char** error);
// The record's indices (u16) and float streams; absent streams stay null. 1, or 0 with *error.
i32 submesh_blob_decode_streams(const SubMeshBlobSource* source, SubMeshDesc* out, Allocator* allocator,
                                const char** error);
// Decodes and packs. dst holds vertex_count x submesh_blob_stride words, or is null to allocate
// them. 1, or 0 with *error and *out cleared.
i32 submesh_blob_decode_vertices(const SubMeshBlobSource* source, u32* dst, SubMeshPacked* out, Allocator* allocator,
                                 const char** error);
i32 submesh_blob_decode(const SubMeshBlobSource* source, SubMeshPacked* out, Allocator* allocator, const char** error);
// Decodes and packs the words into `vertices` (vertex_count x submesh_blob_stride words) and copies
// the u16 indices into `indices` (the record's index_count entries); *out points at both. 1, or 0
// with *error and *out cleared (nothing is copied then).
i32 submesh_blob_decode_with_indices(const SubMeshBlobSource* source, u32* vertices, u16* indices, SubMeshPacked* out,
                                     Allocator* allocator, const char** error);
// Whether a refusal's *error was already logged by the decoder (an index past the vertex count is
// reported with its value and place), so its caller adds no second line.
bool submesh_decode_error_logged(const char* error);

// Fills `record` (inside the builder's blob) with copies of the packed words and indices.
void submesh_packed_blob_write(BlobBuilder* builder, SubMeshPackedBlob* record, const SubMeshPacked* packed);
// A SubMeshPacked pointing into the blob (index count = index bytes / 2). 1, or 0 with *error
// when an array lies outside the blob, has the wrong element type, or disagrees with the counts.
i32 submesh_packed_from_blob(const void* blob, u64 size, const SubMeshPackedBlob* record, SubMeshPacked* out,
                             const char** error);
