// submesh_encode.cpp: bounds, joint radii, reordering and both compressed streams of a submesh.
#include "engine/assets/import/submesh_encode.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/import_primitive.h"
#include "lib/byte_order.h"
#include "lib/memory.h"
#include "lib/mesh/mesh_corner_table.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_vertex_cache.h"
#include "lib/mesh/mesh_vertex_codec.h"
#include "os/os_log.h"

namespace {

struct SubmeshScratch {
    Allocator alloc;
    void* take(u64 bytes) { return alloc.alloc(alloc.user, bytes ? bytes : 4, 16, 1); }
};

// The primitive's attribute arrays in the submesh's vertex numbering.
struct SubmeshAttributes {
    const f32* positions;
    const f32* normals;
    const f32* tangents;
    const f32* uv0;
    const f32* uv1;
    const f32* colors;
    const u16* joints;
    const f32* weights;
};

void submesh_write_bytes(BlobBuilder* b, BlobPtr* field, const u8* bytes, u32 size) {
    u8* dst = (u8*)blob_builder_alloc_array(b, field, 1, 4, blob_type_hash("u8"), size);
    memcpy(dst, bytes, size);
}

// Moves vertex v's element to slot remap[v]; unused vertices leave their slot zero.
const void* submesh_renumber(SubmeshScratch* s, const void* src, u32 element_size, u32 vertex_count,
                             const u32* remap) {
    if (!src) return nullptr;
    u8* dst = (u8*)s->take((u64)vertex_count * element_size);
    for (u32 v = 0; v < vertex_count; v++)
        if (remap[v] != 0xFFFFFFFFu)
            memcpy(dst + (u64)remap[v] * element_size, (const u8*)src + (u64)v * element_size, element_size);
    return dst;
}

void submesh_grow_radii(const ImportPrimitive* p, f32* radii, u32 joint_count, const f32* inverse_binds,
                        u32 inverse_bind_count) {
    for (u32 v = 0; v < p->vertex_count; v++) {
        const f32* pos = p->positions.data + 3 * v;
        for (u32 k = 0; k < 4; k++) {
            u32 j = p->joints[4 * v + k];
            if (!(p->weights.data[4 * v + k] > 0.0f) || j >= inverse_bind_count || j >= joint_count) continue;
            const f32* m = inverse_binds + 16 * (u64)j;
            f32 x = m[0] * pos[0] + m[4] * pos[1] + m[8] * pos[2] + m[12];
            f32 y = m[1] * pos[0] + m[5] * pos[1] + m[9] * pos[2] + m[13];
            f32 z = m[2] * pos[0] + m[6] * pos[1] + m[10] * pos[2] + m[14];
            f32 r = sqrtf(x * x + y * y + z * z);
            if (r > radii[j]) radii[j] = r;
        }
    }
}

// One predicted stream of `components` values per vertex, mapped to [0, 1] by fn(vertex, out).
template <typename Fn>
u32 submesh_stream(SubmeshScratch* s, u32 vertex_count, u32 components, u32 bits, const MeshCornerTable* table,
                   const i32* order, const i32* reach, u8* out, Fn fn) {
    f32* values = (f32*)s->take((u64)vertex_count * components * 4);
    for (u32 v = 0; v < vertex_count; v++) fn(v, values + (u64)v * components);
    return mesh_attr_encode(values, vertex_count, components, 0.0f, 1.0f, bits, order, reach, vertex_count, table, out,
                            &s->alloc);
}

}  // namespace

u32 submesh_stream_count(u32 flags) {
    return 4 + ((flags & SUBMESH_FLAG_UV1) ? 1 : 0) + ((flags & SUBMESH_FLAG_COLORS) ? 1 : 0) +
           ((flags & SUBMESH_FLAG_SKINNED) ? 2 : 0);
}

i32 submesh_encode(BlobBuilder* b, SubMeshBlobAsset* rec, const ImportPrimitive* p, const char* material_path,
                   const char* name, u32* remap_out, f32* joint_radii, u32 joint_count, const f32* inverse_binds,
                   u32 inverse_bind_count) {
    if (name) blob_builder_string(b, &rec->name, name, (u32)strlen(name));
    rec->material.type_size = 256;
    rec->material.typehash = blob_type_hash("MaterialBlobAsset");
    if (material_path) blob_builder_string(b, &rec->material.path, material_path, (u32)strlen(material_path));

    const u32 V = p->vertex_count;
    u32 I = p->index_count;
    if (I % 3) {
        QV_LOG_WARN("assets", "import: submesh index count % is not a multiple of 3, % dropped", I, I % 3);
        I -= I % 3;
    }
    bool skinned = p->joint_count != 0 && p->joints;
    rec->index_format = p->index32 == 1 ? 1 : 0;
    rec->index_count = I;
    rec->vertex_count = V;
    rec->flags = skinned ? SUBMESH_FLAG_SKINNED : 0;

    const f32* pos = p->positions.data;
    for (u32 v = 0; v < V; v++)
        for (u32 k = 0; k < 3; k++) {
            f32 x = pos[3 * v + k];
            if (v == 0 || x < rec->aabb_min[k]) rec->aabb_min[k] = x;
            if (v == 0 || x > rec->aabb_max[k]) rec->aabb_max[k] = x;
        }
    if (joint_radii && skinned && p->weights.data && V > 0 && inverse_binds)
        submesh_grow_radii(p, joint_radii, joint_count, inverse_binds, inverse_bind_count);

    f32 uv_max[2] = {0, 0};
    const f32* uv0 = p->texcoord0.count ? p->texcoord0.data : nullptr;
    for (u32 v = 0; uv0 && v < V; v++)
        for (u32 k = 0; k < 2; k++) {
            f32 x = uv0[2 * v + k];
            if (v == 0 || x < rec->uv_min[k]) rec->uv_min[k] = x;
            if (v == 0 || x > uv_max[k]) uv_max[k] = x;
        }
    for (u32 k = 0; k < 2; k++) {
        f32 e = uv_max[k] - rec->uv_min[k];
        rec->uv_extent[k] = e > 1e-6f ? e : 1e-6f;
    }

    // The streams written below may open blocks in the builder's arena: scratch never rewinds it.
    ImportScratch scratch;
    import_scratch_begin_beside(&scratch, b);
    SubmeshScratch s;
    s.alloc = scratch.alloc;
    i32 result = 0;
    do {
        // Every index is checked before any per-vertex array is indexed with it.
        u16* indices = (u16*)s.take((u64)I * 2);
        bool in_range = true;
        for (u32 i = 0; i < I && in_range; i++) {
            u32 x = import_primitive_index(p, i);
            in_range = x < V && x <= 0xFFFF;
            indices[i] = (u16)x;
        }
        if (!in_range) {
            QV_LOG_ERROR("assets", "import: submesh index out of range (% vertices), vertex streams skipped", V);
            if (remap_out) memset(remap_out, 0xFF, (u64)V * 4);
            break;
        }
        u32* remap = (u32*)s.take((u64)V * 4);
        SubmeshAttributes at = {pos,
                                p->normals.count ? p->normals.data : nullptr,
                                p->tangents.count ? p->tangents.data : nullptr,
                                uv0,
                                p->texcoord1.count ? p->texcoord1.data : nullptr,
                                p->colors.count ? p->colors.data : nullptr,
                                skinned ? p->joints : nullptr,
                                skinned && p->weights.count ? p->weights.data : nullptr};
        u16* decoded = (u16*)s.take((u64)I * 2);
        if (I > 0) {
            mesh_optimize_vertex_cache(indices, I, V, &s.alloc);
            mesh_fetch_remap(indices, I, V, remap);
            at.positions = (const f32*)submesh_renumber(&s, at.positions, 12, V, remap);
            at.normals = (const f32*)submesh_renumber(&s, at.normals, 12, V, remap);
            at.tangents = (const f32*)submesh_renumber(&s, at.tangents, 16, V, remap);
            at.uv0 = (const f32*)submesh_renumber(&s, at.uv0, 8, V, remap);
            at.uv1 = (const f32*)submesh_renumber(&s, at.uv1, 8, V, remap);
            at.colors = (const f32*)submesh_renumber(&s, at.colors, 16, V, remap);
            at.joints = (const u16*)submesh_renumber(&s, at.joints, 8, V, remap);
            at.weights = (const f32*)submesh_renumber(&s, at.weights, 16, V, remap);
            u8* stream = (u8*)s.take(mesh_index_encode_bound(I));
            u32 length = mesh_index_encode(indices, I, stream);
            mesh_index_decode(stream, length, I, decoded);
            submesh_write_bytes(b, &rec->compressed_indices, stream, length);
        } else {
            for (u32 v = 0; v < V; v++) remap[v] = v;
        }
        if (remap_out) memcpy(remap_out, remap, (u64)V * 4);

        if (at.uv1) rec->flags |= SUBMESH_FLAG_UV1;
        if (at.colors) rec->flags |= SUBMESH_FLAG_COLORS;
        u32 max_joint = 0;
        for (u32 i = 0; skinned && i < 4 * V; i++) max_joint = at.joints[i] > max_joint ? at.joints[i] : max_joint;
        if (max_joint > 255) rec->flags |= SUBMESH_FLAG_JOINTS16;

        MeshCornerTable table;
        if (!mesh_corner_table_build(&table, decoded, I, V, &s.alloc)) {
            QV_LOG_ERROR("assets", "import: submesh index out of range (% vertices), vertex streams skipped", V);
            break;
        }
        i32* order = (i32*)s.take((u64)V * 4);
        i32* reach = (i32*)s.take((u64)V * 4);
        mesh_vertex_traversal(&table, V, order, reach, &s.alloc);

        u32 count = submesh_stream_count(rec->flags);
        u64 bound = mesh_vertex_encode_bound(V, skinned);
        u8* block = (u8*)s.take(bound);
        store_le32(block, count);
        u32 at_byte = 4 + 4 * count, n = 0;
        auto put = [&](u32 size) {
            store_le32(block + 4 + 4 * n++, size);
            at_byte += size;
        };
        auto stream = [&](u32 components, u32 bits, auto fn) {
            put(submesh_stream(&s, V, components, bits, &table, order, reach, block + at_byte, fn));
        };
        f32 extent[3];
        for (u32 k = 0; k < 3; k++) {
            f32 e = rec->aabb_max[k] - rec->aabb_min[k];
            extent[k] = e > 1e-7f ? e : 1e-7f;
        }
        stream(3, QV_SUBMESH_POSITION_BITS, [&](u32 v, f32* o) {
            for (u32 k = 0; k < 3; k++) o[k] = (at.positions[3 * v + k] - rec->aabb_min[k]) / extent[k];
        });
        stream(3, QV_SUBMESH_NORMAL_BITS, [&](u32 v, f32* o) {
            for (u32 k = 0; k < 3; k++) o[k] = at.normals ? at.normals[3 * v + k] * 0.5f + 0.5f : k == 2 ? 1.0f : 0.5f;
        });
        stream(4, QV_SUBMESH_NORMAL_BITS, [&](u32 v, f32* o) {
            for (u32 k = 0; k < 4; k++)
                o[k] = at.tangents ? at.tangents[4 * v + k] * 0.5f + 0.5f : (k == 0 || k == 3) ? 1.0f : 0.5f;
        });
        stream(2, QV_SUBMESH_UV_BITS, [&](u32 v, f32* o) {
            for (u32 k = 0; k < 2; k++) {
                f32 e = rec->uv_extent[k] > 1e-7f ? rec->uv_extent[k] : 1e-7f;
                o[k] = at.uv0 ? (at.uv0[2 * v + k] - rec->uv_min[k]) / e : 0.0f;
            }
        });
        // The quantiser clamps to [0, 1], which is the mapping of the second UV set and colours.
        if (at.uv1) stream(2, QV_SUBMESH_UV_BITS, [&](u32 v, f32* o) { memcpy(o, at.uv1 + 2 * v, 8); });
        if (at.colors) stream(4, QV_SUBMESH_BYTE_BITS, [&](u32 v, f32* o) { memcpy(o, at.colors + 4 * v, 16); });
        if (skinned) {
            if (rec->flags & SUBMESH_FLAG_JOINTS16) {
                put(mesh_u16_split_encode(at.joints, V, 4, block + at_byte, &s.alloc));
            } else {
                stream(4, QV_SUBMESH_BYTE_BITS, [&](u32 v, f32* o) {
                    for (u32 k = 0; k < 4; k++) o[k] = (f32)at.joints[4 * v + k] / 255.0f;
                });
            }
            stream(4, QV_SUBMESH_BYTE_BITS, [&](u32 v, f32* o) {
                for (u32 k = 0; k < 4; k++) o[k] = at.weights ? at.weights[4 * v + k] : 0.0f;
            });
        }
        submesh_write_bytes(b, &rec->compressed_vertices, block, at_byte);
        result = 1;
    } while (0);
    import_scratch_end(&scratch);
    return result;
}
