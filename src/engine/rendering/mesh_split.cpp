// mesh_split.cpp: validating an application mesh and splitting it into parts with u16 indices.
#include <string.h>

#include "engine/rendering/mesh_pack.h"
#include "lib/memory.h"
#include "os/os_assert.h"

namespace {

// An empty request is raised to 4 bytes, so the allocator is not asked for a block of size zero.
void* split_alloc(Allocator* a, u64 bytes, u32 zero) {
    return a->alloc(a->user, bytes ? bytes : 4, 16, zero);
}

// Working state shared by the counting pass and the building pass, so both make the same cuts.
struct SplitState {
    // The source mesh, read but not changed.
    const SubMeshDesc* desc;
    u32* remap;            // per source vertex: local index, all ones when not in the open part
    u32* local_to_source;  // the open part's vertices
    u32 local_count;
    u16* local_indices;  // index_count: each part's run starts at part_first
    u32 part_first;
    // Runs on across parts instead of restarting, so written − part_first is the index count of
    // the open part.
    u32 written;
    SubMeshDesc* parts;  // null in the counting pass
    u32 part_count;
    Allocator* allocator;
};

// Ends the open part: builds it if there is an array to put it in, counts it, and leaves the state
// ready for the next one.
void split_close_part(SplitState* s) {
    if (s->parts) {
        s->parts[s->part_count] =
            mesh_desc_part_build(s->desc, s->local_to_source, s->local_count, s->local_indices + s->part_first,
                                 s->written - s->part_first, s->allocator);
    }
    s->part_count++;
    // Resets just the entries this part used, found through local_to_source, so closing costs as
    // much as the part holds and not as much as the whole mesh.
    for (u32 i = 0; i < s->local_count; ++i) s->remap[s->local_to_source[i]] = 0xFFFFFFFFu;
    s->local_count = 0;
    s->part_first = s->written;
}

// Takes triangles in their given order and starts a new part when the next one would not fit. The
// cuts depend on the indices alone, so two walks from the same starting state cut alike. A source
// vertex used by several parts is copied into each of them.
void split_walk(SplitState* s) {
    const SubMeshDesc* d = s->desc;
    u32 triangles = d->index_count / 3;
    for (u32 t = 0; t < triangles; ++t) {
        u32 idx[3] = {mesh_index_at(d, 3 * t), mesh_index_at(d, 3 * t + 1), mesh_index_at(d, 3 * t + 2)};
        u32 largest = idx[0] > idx[1] ? idx[0] : idx[1];
        largest = largest > idx[2] ? largest : idx[2];
        QV_ASSERTF(largest < d->vertex_count,
                   "mesh_desc_split: triangle % indexes vertex % of % (indices must be < vertex_count)", t, largest,
                   d->vertex_count);
        // New vertices are counted before any is added, so a triangle is placed whole in one part.
        u32 fresh = 0;
        for (u32 c = 0; c < 3; ++c) {
            // A repeated corner needs one slot: the triangle 5, 5, 9 in an empty part counts as 2
            // new vertices, not 3.
            bool repeat = (c > 0 && idx[c] == idx[0]) || (c > 1 && idx[c] == idx[1]);
            if (!repeat && s->remap[idx[c]] == 0xFFFFFFFFu) fresh++;
        }
        // At one vertex below the limit a triangle with one new vertex still fits, while one with
        // two closes the part. Closing clears the remap table, so shared corners are then added
        // afresh to the new part.
        if (s->local_count + fresh > QV_MESH_MAX_PART_VERTICES) split_close_part(s);
        for (u32 c = 0; c < 3; ++c) {
            s->local_indices[s->written++] = mesh_remap_vertex(s->remap, s->local_to_source, &s->local_count, idx[c]);
        }
    }
    // The loop closes a part just before adding to the next, so the last one is still open here.
    // mesh_desc_split requires at least one triangle, so it is not empty.
    split_close_part(s);
}

}  // namespace

// Format 0 reads u16 and any other value u32; mesh_desc_split admits 0 and 1.
u32 mesh_index_at(const SubMeshDesc* desc, u32 i) {
    return desc->index_format ? ((const u32*)desc->indices)[i] : ((const u16*)desc->indices)[i];
}

// Gives a source vertex its local index, assigning the next free one at first sight. On a cleared
// table the sources 40, 7, 40 return 0, 1, 0, and local_to_source becomes 40, 7. The caller must
// keep the part small enough for the result to fit u16.
u16 mesh_remap_vertex(u32* remap, u32* local_to_source, u32* local_count, u32 source) {
    if (remap[source] == 0xFFFFFFFFu) {
        remap[source] = *local_count;
        local_to_source[(*local_count)++] = source;
    }
    return (u16)remap[source];
}

// Copies the listed elements of a stream, in list order, into a new tightly packed block. A null
// stream gives null, so an optional stream absent from the source is absent from the part too.
void* mesh_gather(const void* stream, u32 element_size, const u32* source_indices, u32 count, Allocator* allocator) {
    if (!stream) return nullptr;
    u8* out = (u8*)split_alloc(allocator, (u64)count * element_size, 0);
    const u8* in = (const u8*)stream;
    for (u32 i = 0; i < count; ++i) {
        memcpy(out + (u64)i * element_size, in + (u64)source_indices[i] * element_size, element_size);
    }
    return out;
}

// Builds a self-contained mesh from one part's tables. Each stream is gathered through the same
// local_to_source list, so element n describes the same vertex in all of them.
SubMeshDesc mesh_desc_part_build(const SubMeshDesc* source, const u32* local_to_source, u32 vertex_count,
                                 const u16* local_indices, u32 index_count, Allocator* allocator) {
    SubMeshDesc p;
    memset(&p, 0, sizeof(p));
    p.vertex_count = vertex_count;
    p.index_count = index_count;
    p.index_format = 0;
    // The indices are copied because local_indices is a working buffer shared by all parts.
    u16* indices = (u16*)split_alloc(allocator, (u64)index_count * 2, 0);
    memcpy(indices, local_indices, (u64)index_count * 2);
    p.indices = indices;
    const u32* l = local_to_source;
    p.positions = (const f32*)mesh_gather(source->positions, 12, l, vertex_count, allocator);
    p.normals = (const f32*)mesh_gather(source->normals, 12, l, vertex_count, allocator);
    p.tangents = (const f32*)mesh_gather(source->tangents, 16, l, vertex_count, allocator);
    p.uvs = (const f32*)mesh_gather(source->uvs, 8, l, vertex_count, allocator);
    p.uvs1 = (const f32*)mesh_gather(source->uvs1, 8, l, vertex_count, allocator);
    p.colors = (const f32*)mesh_gather(source->colors, 16, l, vertex_count, allocator);
    p.colors_f16 = source->colors_f16;
    p.aux = (const u32*)mesh_gather(source->aux, 4, l, vertex_count, allocator);
    p.outline_normals = (const f32*)mesh_gather(source->outline_normals, 12, l, vertex_count, allocator);
    p.joint_indices = (const u16*)mesh_gather(source->joint_indices, 8, l, vertex_count, allocator);
    p.joint_weights = (const f32*)mesh_gather(source->joint_weights, 16, l, vertex_count, allocator);
    p.material = source->material;
    // The part's own box for now; mesh_desc_split widens it to cover all parts.
    mesh_bounds_skip_nan(p.positions, vertex_count, 3, p.bounds_min, p.bounds_max);
    return p;
}

// Splits in two walks: the first counts the parts, the second builds them into an array of exactly
// that size. The result points into memory from the allocator.
MeshDesc mesh_desc_split(const SubMeshDesc* desc, Allocator* allocator) {
    QV_ASSERTF(desc->vertex_count && desc->positions && desc->normals,
               "mesh_desc_split: a mesh needs vertices, positions and normals (% vertices)", desc->vertex_count);
    QV_ASSERTF(desc->indices && desc->index_count && desc->index_count % 3 == 0,
               "mesh_desc_split: % indices is not a triangle list (a multiple of 3, at least 3)", desc->index_count);
    QV_ASSERTF(desc->index_format <= 1, "mesh_desc_split: indices must be u16 or u32");
    SplitState s;
    memset(&s, 0, sizeof(s));
    s.desc = desc;
    s.allocator = allocator;
    s.remap = (u32*)split_alloc(allocator, (u64)desc->vertex_count * 4, 0);
    memset(s.remap, 0xFF, (u64)desc->vertex_count * 4);
    s.local_to_source = (u32*)split_alloc(allocator, (u64)QV_MESH_MAX_PART_VERTICES * 4, 0);
    // Splitting duplicates vertices but not indices, so index_count entries hold the runs of all
    // parts together.
    s.local_indices = (u16*)split_alloc(allocator, (u64)desc->index_count * 2, 0);
    split_walk(&s);
    u32 count = s.part_count;

    // The counting pass left the remap table all ones again (each closed part resets its entries).
    s.parts = (SubMeshDesc*)split_alloc(allocator, (u64)count * sizeof(SubMeshDesc), 1);
    // Setting parts switches the walk to building, and the three cursors go back to the start.
    // local_count is already 0 from the last close.
    s.part_count = 0;
    s.part_first = 0;
    s.written = 0;
    split_walk(&s);

    // One shared box, so every part quantises positions alike and seams between parts stay closed.
    SubMeshDesc* parts = s.parts;
    for (u32 i = 1; i < count; ++i) {
        for (u32 a = 0; a < 3; ++a) {
            // The first part's box collects the union, which is copied back to the others below.
            // Parts spanning 0 to 2 and 1 to 5 on an axis both end with 0 to 5.
            parts[0].bounds_min[a] =
                parts[i].bounds_min[a] < parts[0].bounds_min[a] ? parts[i].bounds_min[a] : parts[0].bounds_min[a];
            parts[0].bounds_max[a] =
                parts[i].bounds_max[a] > parts[0].bounds_max[a] ? parts[i].bounds_max[a] : parts[0].bounds_max[a];
        }
    }
    for (u32 i = 1; i < count; ++i) {
        memcpy(parts[i].bounds_min, parts[0].bounds_min, sizeof(parts[0].bounds_min));
        memcpy(parts[i].bounds_max, parts[0].bounds_max, sizeof(parts[0].bounds_max));
    }
    MeshDesc out;
    out.submeshes = parts;
    out.submesh_count = count;
    return out;
}
