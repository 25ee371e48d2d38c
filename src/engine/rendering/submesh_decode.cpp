// submesh_decode.cpp: checked decode of cooked submeshes and the packed submesh record.
#include "engine/rendering/submesh_decode.h"

#include <math.h>
#include <string.h>

#include "lib/i16_stream.h"
#include "lib/memory.h"
#include "lib/mesh/mesh_corner_table.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_vertex_codec.h"
#include "os/os_log.h"

namespace {

// A range of 16-bit indices holds at most this many vertices; it is also what bounds every
// per-vertex allocation before the streams have been read.
constexpr u32 kDecodeMaxVertices = QV_MESH_MAX_PART_VERTICES;

// Asks for 4 bytes in place of 0, so an empty submesh still makes a real request. Nothing here
// gives memory back, not even after a failure halfway through a decode: scratch and results alike
// stay with the allocator, and their release is up to its owner.
void* decode_alloc(Allocator* a, u64 bytes, u32 zero) {
    return a->alloc(a->user, bytes ? bytes : 4, 16, zero);
}

// Returns 0 so that a caller can set the reason and fail in one statement. The pointer is stored
// and the text is not copied, so the reason has to be a string that lives as long as the program.
i32 decode_refuse(const char** error, const char* why) {
    *error = why;
    return 0;
}

// An array, not a literal: its address tells this logged refusal from the unlogged one of the
// same text further down.
static const char kIndexOutOfRange[] = "index not below the vertex count";

// An index at or past the vertex count would read another mesh's words on the GPU: refused.
i32 decode_indices_in_range(const u16* indices, u32 count, u32 vertex_count, const char** error) {
    // An empty list passes whatever the vertex count, and with no vertices the first index already
    // fails. With 3 vertices, index 2 passes and 3 is refused; the scan stops at the first bad
    // one.
    for (u32 i = 0; i < count; ++i) {
        if (indices[i] >= vertex_count) {
            QV_LOG_ERROR("rendering", "submesh: index % at % is not below the vertex count %, submesh refused",
                         indices[i], i, vertex_count);
            return decode_refuse(error, kIndexOutOfRange);
        }
    }
    return 1;
}

// One predicted stream of the vertex block: where its dequantised values go.
struct DecodeStream {
    // Values per vertex, at most 4 because the scratch arrays are sized for that, and bits per
    // value, which also choose the dequantisation table.
    u32 components, bits;
    f32* out;           // vertex_count x components
    const f32* min;     // null: v itself; else v x extent + min
    const f32* extent;  // per component
    f32 scale, offset;  // without a box: v x scale + offset
    u16* joints;        // 8-bit joint indices instead of floats
};

}  // namespace

// Words per packed vertex. A skinned submesh with 8-bit joints and a second UV set takes 4 + 1 + 2
// = 7 words, or 28 bytes; 16-bit joints make it 8. The 16-bit flag without the skinned flag adds
// nothing. submesh_blob_decode_vertices sizes its output with this, so it has to agree with what
// mesh_pack_vertices writes.
u32 submesh_blob_stride(u32 flags) {
    u32 joints = flags & SUBMESH_FLAG_SKINNED ? (flags & SUBMESH_FLAG_JOINTS16 ? 3u : 2u) : 0u;
    return 4u + (flags & SUBMESH_FLAG_UV1 ? 1u : 0u) + (flags & SUBMESH_FLAG_COLORS ? 1u : 0u) + joints;
}

// Tests the record, both byte arrays and the counts without allocating, so that the decode can
// size its arrays from the counts afterwards.
i32 submesh_blob_check(const SubMeshBlobSource* source, const char** error) {
    const u8* blob = (const u8*)source->blob;
    const u8* at = (const u8*)source->record;
    // The offset is compared with the size before it is subtracted, since the unsigned difference
    // would wrap for a record that starts past the end. An offset of 90 in a blob of 100 leaves 10
    // bytes, which must still hold the whole record.
    if (at < blob || (u64)(at - blob) > source->size || source->size - (u64)(at - blob) < sizeof(SubMeshBlobAsset))
        return decode_refuse(error, "submesh record outside the blob");
    SubMeshBlobAsset r;
    memcpy(&r, at, sizeof(r));
    const char* why = nullptr;
    u32 index_bytes = 0, vertex_bytes = 0;
    blob_array_checked(blob, source->size, &source->record->compressed_indices, 1, "u8", &index_bytes, &why);
    if (why) return decode_refuse(error, "compressed indices lie outside the blob or are not bytes");
    blob_array_checked(blob, source->size, &source->record->compressed_vertices, 1, "u8", &vertex_bytes, &why);
    if (why) return decode_refuse(error, "compressed vertices lie outside the blob or are not bytes");
    if (r.vertex_count > kDecodeMaxVertices) return decode_refuse(error, "more vertices than 16-bit indices reach");
    // Every coded triangle takes at least its code byte, and the stream carries a header byte and
    // the 16-byte table: a count the bytes cannot hold is refused before anything is allocated.
    // Without an index stream the indices are all zero, and their count is held to the blob's size.
    if (index_bytes) {
        // For 300 indices the stream needs at least 100 + 1 + 16 = 117 bytes, so one of 116 is
        // refused.
        if ((u64)r.index_count / 3 + 1 + QV_MESH_INDEX_TABLE_SIZE > index_bytes)
            return decode_refuse(error, "index count larger than its stream can hold");
    } else if ((u64)r.index_count > source->size) {
        return decode_refuse(error, "index count larger than the blob");
    }
    return 1;
}

// Decodes the indices first, because the vertex streams are predicted across the triangles: the
// corner table built from the indices gives the traversal that undoes the prediction. The result
// is floats, one array per attribute. On a refusal after the index test, `out` already holds
// counts and pointers, so its contents count only when 1 is returned.
i32 submesh_blob_decode_streams(const SubMeshBlobSource* source, SubMeshDesc* out, Allocator* allocator,
                                const char** error) {
    memset(out, 0, sizeof(*out));
    if (!submesh_blob_check(source, error)) return 0;
    SubMeshBlobAsset r;
    memcpy(&r, source->record, sizeof(r));
    const char* why = nullptr;
    u32 index_bytes = 0, vertex_bytes = 0;
    const u8* index_stream = (const u8*)blob_array_checked(
        source->blob, source->size, &source->record->compressed_indices, 1, "u8", &index_bytes, &why);
    const u8* vertex_stream = (const u8*)blob_array_checked(
        source->blob, source->size, &source->record->compressed_vertices, 1, "u8", &vertex_bytes, &why);
    u32 V = r.vertex_count;
    // The zeroing is relied on: without an index stream nothing writes this array, and every index
    // is then 0.
    u16* indices = (u16*)decode_alloc(allocator, (u64)r.index_count * 2, 1);
    if (index_bytes && !mesh_index_decode(index_stream, index_bytes, r.index_count, indices))
        return decode_refuse(error, "index stream corrupt");
    // Has to come before the corner table and the copy into `out`. It also refuses a submesh that
    // has indices but no vertices, since index 0 is not below 0.
    if (!decode_indices_in_range(indices, r.index_count, V, error)) return 0;

    out->vertex_count = V;
    out->index_count = r.index_count;
    out->index_format = r.index_format;
    out->indices = indices;
    memcpy(out->bounds_min, r.aabb_min, sizeof(out->bounds_min));
    memcpy(out->bounds_max, r.aabb_max, sizeof(out->bounds_max));
    f32* positions = (f32*)decode_alloc(allocator, (u64)V * 12, 1);
    f32* normals = (f32*)decode_alloc(allocator, (u64)V * 12, 1);
    f32* tangents = (f32*)decode_alloc(allocator, (u64)V * 16, 1);
    f32* uvs = (f32*)decode_alloc(allocator, (u64)V * 8, 1);
    // The optional arrays stay null without their flag, and those nulls decide further down which
    // streams are expected.
    f32* uvs1 = r.flags & SUBMESH_FLAG_UV1 ? (f32*)decode_alloc(allocator, (u64)V * 8, 1) : nullptr;
    f32* colors = r.flags & SUBMESH_FLAG_COLORS ? (f32*)decode_alloc(allocator, (u64)V * 16, 1) : nullptr;
    u16* joints = r.flags & SUBMESH_FLAG_SKINNED ? (u16*)decode_alloc(allocator, (u64)V * 8, 1) : nullptr;
    f32* weights = r.flags & SUBMESH_FLAG_SKINNED ? (f32*)decode_alloc(allocator, (u64)V * 16, 1) : nullptr;
    out->positions = positions;
    out->normals = normals;
    out->tangents = tangents;
    out->uvs = uvs;
    out->uvs1 = uvs1;
    out->colors = colors;
    out->joint_indices = joints;
    out->joint_weights = weights;
    // Success without vertex data: every attribute array is already in `out` and reads as zeros.
    // Past this line there is at least one vertex.
    if (!vertex_bytes || V == 0) return 1;

    MeshVertexBlock block;
    if (!mesh_vertex_block_parse(vertex_stream, vertex_bytes, &block))
        return decode_refuse(error, "vertex block corrupt");
    // The loop below takes streams by position with no further test, so a short block is refused
    // here. Extra streams pass this test.
    if (block.stream_count < submesh_stream_count(r.flags))
        return decode_refuse(error, "vertex block has fewer streams than its flags name");
    MeshCornerTable table;
    if (!mesh_corner_table_build(&table, indices, r.index_count, V, allocator))
        return decode_refuse(error, "index not below the vertex count");
    // Left unzeroed because the traversal fills them; order[v] is the place of vertex v in the
    // decoded sequence.
    i32* order = (i32*)decode_alloc(allocator, (u64)V * 4, 0);
    i32* reach = (i32*)decode_alloc(allocator, (u64)V * 4, 0);
    mesh_vertex_traversal(&table, V, order, reach, allocator);

    f32 pos_extent[3], uv_extent[2];
    // The floor keeps the extent positive for a flat or inverted box. On a flat axis the decoded
    // values then stay within about 1e-7 of the minimum.
    for (u32 k = 0; k < 3; ++k) pos_extent[k] = fmaxf(r.aabb_max[k] - r.aabb_min[k], 1e-7f);
    for (u32 k = 0; k < 2; ++k) uv_extent[k] = fmaxf(r.uv_extent[k], 1e-7f);
    DecodeStream streams[QV_MESH_VERTEX_MAX_STREAMS];
    u32 n = 0;
    // The place in this list is the stream's number in the block, so the order is part of the
    // format. Optional streams close up: with colours but no second UV set, colours are stream 4,
    // joints 5 and weights 6.
    streams[n++] = {3, QV_SUBMESH_POSITION_BITS, positions, r.aabb_min, pos_extent, 1.0f, 0.0f, nullptr};
    // Scale 2 and offset -1 spread the table's value over a signed range: 0.25 becomes 0.25 x 2 -
    // 1 = -0.5.
    streams[n++] = {3, QV_SUBMESH_NORMAL_BITS, normals, nullptr, nullptr, 2.0f, -1.0f, nullptr};
    streams[n++] = {4, QV_SUBMESH_NORMAL_BITS, tangents, nullptr, nullptr, 2.0f, -1.0f, nullptr};
    streams[n++] = {2, QV_SUBMESH_UV_BITS, uvs, r.uv_min, uv_extent, 1.0f, 0.0f, nullptr};
    // The second UV set has no box, so the table's value is used as it is.
    if (uvs1) streams[n++] = {2, QV_SUBMESH_UV_BITS, uvs1, nullptr, nullptr, 1.0f, 0.0f, nullptr};
    if (colors) streams[n++] = {4, QV_SUBMESH_BYTE_BITS, colors, nullptr, nullptr, 1.0f, 0.0f, nullptr};
    // Without joints this equals the final n, which the loop never reaches, so a 16-bit joint flag
    // on an unskinned submesh has no effect.
    u32 joint_stream = n;
    if (joints) {
        streams[n++] = {4, QV_SUBMESH_BYTE_BITS, nullptr, nullptr, nullptr, 1.0f, 0.0f, joints};
        streams[n++] = {4, QV_SUBMESH_BYTE_BITS, weights, nullptr, nullptr, 1.0f, 0.0f, nullptr};
    }
    // Both scratch arrays are sized for the widest stream, 4 values per vertex, and are reused by
    // one stream after another.
    i16* residuals = (i16*)decode_alloc(allocator, (u64)V * 4 * 2, 0);
    u32* quantised = (u32*)decode_alloc(allocator, (u64)V * 4 * 4, 0);
    for (u32 s = 0; s < n; ++s) {
        const DecodeStream& d = streams[s];
        if (s == joint_stream && (r.flags & SUBMESH_FLAG_JOINTS16)) {
            // Wide joint indices have a coding of their own and go straight into the output, past
            // the corner prediction and the order lookup below.
            if (!mesh_joints16_decode(block.streams[s], block.sizes[s], V, 4, joints, allocator))
                return decode_refuse(error, "joint index stream corrupt");
            continue;
        }
        u32 count = V * d.components;
        // The decoder takes a signed length, so a larger size is capped instead of turning
        // negative. A result of 0 can be read as corruption because the count is not zero here.
        if (i16_stream_decode(block.streams[s], (i32)(block.sizes[s] > 0x7FFFFFFFu ? 0x7FFFFFFFu : block.sizes[s]),
                              residuals, count, allocator) == 0)
            return decode_refuse(error, "vertex stream corrupt");
        // A value that leaves its range is masked back into it: the mesh stays drawable.
        (void)mesh_stream_decode(residuals, V, d.components, d.bits, &table, order, reach, quantised);
        const f32* dequant = mesh_dequant_table(d.bits, allocator);
        for (u32 v = 0; v < V; ++v) {
            // The stream is stored in traversal order and the output in vertex order. If order[5]
            // is 2, vertex 5 of a three-component stream reads values 6 to 8.
            const u32* q = quantised + (u64)order[v] * d.components;
            for (u32 k = 0; k < d.components; ++k) {
                u64 o = (u64)v * d.components + k;
                if (d.joints) {
                    // Joint indices are kept as whole numbers; the dequantisation table does not
                    // apply to them.
                    d.joints[o] = (u16)q[k];
                } else if (d.min) {
                    // With a minimum of -1 and an extent of 4, a table value of 0.5 gives 0.5 x 4
                    // - 1 = 1.
                    d.out[o] = dequant[q[k]] * d.extent[k] + d.min[k];
                } else {
                    d.out[o] = dequant[q[k]] * d.scale + d.offset;
                }
            }
        }
    }
    return 1;
}

// Decodes to floats and then packs them into interleaved words. A given `dst` must hold
// vertex_count x submesh_blob_stride words, which the caller has to work out beforehand; a null
// one is allocated.
i32 submesh_blob_decode_vertices(const SubMeshBlobSource* source, u32* dst, SubMeshPacked* out, Allocator* allocator,
                                 const char** error) {
    // The clearing also settles colors_f16, has_aux and has_outline_normals at 0: nothing below
    // sets them, and submesh_packed_blob_write reads them.
    memset(out, 0, sizeof(*out));
    SubMeshDesc d;
    if (!submesh_blob_decode_streams(source, &d, allocator, error)) return 0;
    u32 flags;
    // Flags and UV box are read from the record because the float description does not carry them
    // all. This relies on the decode above having checked that the record lies inside the blob.
    memcpy(&flags, (const u8*)source->record + offsetof(SubMeshBlobAsset, flags), 4);
    f32 uv_min[2], uv_extent[2];
    memcpy(uv_min, (const u8*)source->record + offsetof(SubMeshBlobAsset, uv_min), 8);
    memcpy(uv_extent, (const u8*)source->record + offsetof(SubMeshBlobAsset, uv_extent), 8);
    u32 skinned = flags & SUBMESH_FLAG_SKINNED;
    MeshPackVerticesDesc pd = mesh_pack_desc_from(&d);
    pd.joint_index_bits = skinned ? (flags & SUBMESH_FLAG_JOINTS16 ? 16u : 8u) : 0u;
    for (u32 k = 0; k < 3; ++k) {
        pd.pos_min[k] = d.bounds_min[k];
        // This floor is larger than the decode's 1e-7 and applies to the packing alone: the bounds
        // copied out below are the record's own.
        pd.pos_extent[k] = fmaxf(d.bounds_max[k] - d.bounds_min[k], 1e-6f);
    }
    for (u32 k = 0; k < 2; ++k) {
        pd.uv_min[k] = uv_min[k];
        pd.uv_extent[k] = fmaxf(uv_extent[k], 1e-6f);
    }
    u32 stride = submesh_blob_stride(flags);
    // 100 vertices of 7 words take 100 x 7 x 4 = 2800 bytes.
    if (!dst) dst = (u32*)decode_alloc(allocator, (u64)d.vertex_count * stride * 4, 1);
    mesh_pack_vertices(dst, &pd);
    out->vertices = dst;
    out->indices = (const u16*)d.indices;
    out->vertex_count = d.vertex_count;
    out->index_count = d.index_count;
    out->stride = stride;
    out->joint_index_bits = pd.joint_index_bits;
    out->has_uv1 = (flags & SUBMESH_FLAG_UV1) ? 1u : 0u;
    out->has_colors = (flags & SUBMESH_FLAG_COLORS) ? 1u : 0u;
    memcpy(out->bounds_min, d.bounds_min, sizeof(out->bounds_min));
    memcpy(out->bounds_max, d.bounds_max, sizeof(out->bounds_max));
    memcpy(out->uv_min, pd.uv_min, sizeof(out->uv_min));
    // Taken from the packing description, floor included, so the box handed out is the one the UVs
    // were packed with.
    memcpy(out->uv_extent, pd.uv_extent, sizeof(out->uv_extent));
    return 1;
}

i32 submesh_blob_decode(const SubMeshBlobSource* source, SubMeshPacked* out, Allocator* allocator, const char** error) {
    return submesh_blob_decode_vertices(source, nullptr, out, allocator, error);
}

// For a caller with its own arrays. `indices` must hold the record's index count; the indices are
// still decoded into allocator memory first and then copied, so the allocator needs room for them
// too.
i32 submesh_blob_decode_with_indices(const SubMeshBlobSource* source, u32* vertices, u16* indices, SubMeshPacked* out,
                                     Allocator* allocator, const char** error) {
    if (!submesh_blob_decode_vertices(source, vertices, out, allocator, error)) return 0;
    // The guard lets an empty submesh come with a null `indices`.
    if (out->index_count) memcpy(indices, out->indices, (size_t)out->index_count * 2);
    out->indices = indices;
    return 1;
}

void submesh_packed_blob_write(BlobBuilder* builder, SubMeshPackedBlob* record, const SubMeshPacked* p) {
    // The array length is derived from count and stride, the same product submesh_packed_from_blob
    // compares on reading.
    u32 words = p->vertex_count * p->stride;
    u32* v = (u32*)blob_builder_alloc_array(builder, &record->vertices, 4, 4, blob_type_hash("u32"), words);
    if (words) memcpy(v, p->vertices, (u64)words * 4);
    u16* ix = (u16*)blob_builder_alloc_array(builder, &record->indices, 2, 4, blob_type_hash("u16"), p->index_count);
    if (p->index_count) memcpy(ix, p->indices, (u64)p->index_count * 2);
    record->vertex_count = p->vertex_count;
    record->vertex_stride = p->stride;
    record->joint_index_bits = p->joint_index_bits;
    // These bits and the joint width have to describe the stride exactly, since the reader
    // recomputes the stride from them and refuses a record that differs.
    record->layout = (p->has_uv1 ? (u32)SUBMESH_PACKED_UV1 : 0u) | (p->has_colors ? (u32)SUBMESH_PACKED_COLORS : 0u) |
                     (p->colors_f16 ? (u32)SUBMESH_PACKED_COLORS_F16 : 0u) |
                     (p->has_aux ? (u32)SUBMESH_PACKED_AUX : 0u) |
                     (p->has_outline_normals ? (u32)SUBMESH_PACKED_OUTLINE : 0u);
    memcpy(record->bounds_min, p->bounds_min, sizeof(record->bounds_min));
    memcpy(record->bounds_max, p->bounds_max, sizeof(record->bounds_max));
    memcpy(record->uv_min, p->uv_min, sizeof(record->uv_min));
    memcpy(record->uv_extent, p->uv_extent, sizeof(record->uv_extent));
}

// Nothing is decoded or copied but the record: `out` points into the blob, which must stay in
// place and unchanged for as long as the submesh is used. No allocator is needed.
i32 submesh_packed_from_blob(const void* blob, u64 size, const SubMeshPackedBlob* record, SubMeshPacked* out,
                             const char** error) {
    memset(out, 0, sizeof(*out));
    const u8* b = (const u8*)blob;
    const u8* at = (const u8*)record;
    if (at < b || (u64)(at - b) > size || size - (u64)(at - b) < sizeof(SubMeshPackedBlob))
        return decode_refuse(error, "packed submesh record outside the blob");
    SubMeshPackedBlob r;
    memcpy(&r, at, sizeof(r));
    const char* why = nullptr;
    u32 words = 0, index_count = 0;
    const u32* vertices = (const u32*)blob_array_checked(blob, size, &record->vertices, 4, "u32", &words, &why);
    if (why) return decode_refuse(error, "packed vertices lie outside the blob or are not u32");
    const u16* indices = (const u16*)blob_array_checked(blob, size, &record->indices, 2, "u16", &index_count, &why);
    if (why) return decode_refuse(error, "packed indices lie outside the blob or are not u16");
    u32 has_uv1 = r.layout & SUBMESH_PACKED_UV1 ? 1u : 0u, has_colors = r.layout & SUBMESH_PACKED_COLORS ? 1u : 0u;
    u32 f16 = r.layout & SUBMESH_PACKED_COLORS_F16 ? 1u : 0u, aux = r.layout & SUBMESH_PACKED_AUX ? 1u : 0u;
    u32 outline = r.layout & SUBMESH_PACKED_OUTLINE ? 1u : 0u;
    // Tested before the stride, which is computed from this width.
    if (r.joint_index_bits != 0 && r.joint_index_bits != 8 && r.joint_index_bits != 16)
        return decode_refuse(error, "packed joint index width is not 0, 8 or 16");
    if (r.vertex_stride != mesh_pack_stride(has_uv1, has_colors, f16, aux, outline, r.joint_index_bits))
        return decode_refuse(error, "packed stride disagrees with its layout");
    // The product is taken in 64 bits. With a stride of 4, a count of 0x40000000 would wrap to 0
    // in 32 bits and match an empty array.
    if ((u64)r.vertex_count * r.vertex_stride != words)
        return decode_refuse(error, "packed vertex words disagree with the vertex count");
    // Reads every index once, so the cost of loading grows with the index count.
    if (!decode_indices_in_range(indices, index_count, r.vertex_count, error)) return 0;
    // The cast drops const, but the words are still the blob's: writing through this pointer would
    // change the blob.
    out->vertices = (u32*)vertices;
    out->indices = indices;
    out->vertex_count = r.vertex_count;
    out->index_count = index_count;
    out->stride = r.vertex_stride;
    out->joint_index_bits = r.joint_index_bits;
    out->has_uv1 = has_uv1;
    out->has_colors = has_colors;
    out->colors_f16 = f16;
    out->has_aux = aux;
    out->has_outline_normals = outline;
    memcpy(out->bounds_min, r.bounds_min, sizeof(out->bounds_min));
    memcpy(out->bounds_max, r.bounds_max, sizeof(out->bounds_max));
    memcpy(out->uv_min, r.uv_min, sizeof(out->uv_min));
    memcpy(out->uv_extent, r.uv_extent, sizeof(out->uv_extent));
    return 1;
}

bool submesh_decode_error_logged(const char* error) {
    // Compares addresses, not text, so the pointer has to be the one a refusal stored. The corner
    // table's refusal has the same wording and gives false.
    return error == kIndexOutOfRange;
}
