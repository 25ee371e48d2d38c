// hull_view.cpp: views of cooked hulls and boxes, and the four-lane support mapping.
#include "engine/physics_collision/hull.h"

#include "lib/memory.h"

#include "engine/physics_collision/physics_vec.h"

// Builds HullView values, which hold raw pointers plus counts and bounds, and finds the hull
// vertex farthest along a direction. A blob view points into the blob's own arrays, so the blob
// must stay in place while the view is used. A box view puts its vertices and planes in allocator
// memory and borrows constant topology tables. Either kind can be passed to hull_support, which
// scans the padded vertex columns four at a time.
HullView hull_view_from_blob(const PhysicsHullBlob* blob) {
    HullView v;
    v.vertices = (const v3*)blob_rel_resolve(&blob->vertices);
    v.planes = (const HullPlane*)blob_rel_resolve(&blob->planes);
    v.half_edges = (const HullHalfEdge*)blob_rel_resolve(&blob->half_edges);
    v.vertex_edges = (const u8*)blob_rel_resolve(&blob->vertex_edges);
    v.face_edges = (const u8*)blob_rel_resolve(&blob->face_edges);
    v.vertex_soa = (const f32*)blob_rel_resolve(&blob->vertex_soa);
    v.normal_soa = (const f32*)blob_rel_resolve(&blob->normal_soa);
    v.vertex_count = blob->vertex_count;
    v.face_count = blob->face_count;
    v.half_edge_count = blob->half_edge_count;
    v.bounds = blob->bounds;
    v.centroid = blob->centroid;
    return v;
}

// Reads count rounded up to a multiple of four, so 6 vertices mean 8 entries from each column.
// Padding entries compete like real ones and must not score above them.
u32 hull_support_columns(const f32* x, const f32* y, const f32* z, u32 count, v3 d) {
    // Four lanes, each keeping its best dot and index; a lane takes a new value only when strictly
    // greater, so within a lane the lowest index wins ties, and the reduction below takes the
    // lowest index among the lanes that reach the maximum.
    f32 best[4] = {-__builtin_inff(), -__builtin_inff(), -__builtin_inff(), -__builtin_inff()};
    u32 index[4] = {0, 0, 0, 0};
    u32 padded = (count + 3) & ~3u;
    for (u32 i = 0; i < padded; i += 4) {
        for (u32 l = 0; l < 4; l++) {
            // Float addition is not associative: summing in another order can round differently
            // and change which vertex wins a near tie.
            f32 dot = (y[i + l] * d.y + x[i + l] * d.x) + z[i + l] * d.z;
            if (dot > best[l]) {
                best[l] = dot;
                index[l] = i + l;
            }
        }
    }
    f32 m = physics_maxf(physics_maxf(best[0], best[1]), physics_maxf(best[2], best[3]));
    u32 result = 0x7fffffffu;
    // With lane bests 3, 5, 5, 1 and indices 4, 9, 2, 3, the maximum 5 is in two lanes and the
    // lower index, 2, wins.
    for (u32 l = 0; l < 4; l++)
        if (best[l] == m && index[l] < result) result = index[l];
    // Every dot NaN (or no vertices): nothing was taken and no lane equals the maximum.
    return result == 0x7fffffffu ? 0 : result;
}

u32 hull_support(const HullView* hull, v3 d) {
    // The y and z columns start at padded strides: 6 vertices give stride 8, so y begins at 8 and
    // z at 16.
    u32 stride = (hull->vertex_count + 3) & ~3u;
    const f32* x = hull->vertex_soa;
    return hull_support_columns(x, x + stride, x + 2 * stride, hull->vertex_count, d);
}

// The fixed topology of hull_view_box (next, twin, origin, face), faces +x, -x, +y, -y, +z, -z.
static const HullHalfEdge hull_box_edges[24] = {
    {2, 1, 1, 0},   {21, 0, 3, 5},  {5, 3, 3, 0},   {19, 2, 7, 2},  {17, 5, 5, 4},  {7, 4, 7, 0},
    {23, 7, 1, 3},  {0, 6, 5, 0},   {11, 9, 4, 1},  {22, 8, 6, 4},  {16, 11, 2, 2}, {13, 10, 6, 1},
    {18, 13, 0, 5}, {14, 12, 2, 1}, {8, 15, 0, 1},  {20, 14, 4, 3}, {3, 17, 6, 2},  {9, 16, 7, 4},
    {1, 19, 2, 5},  {10, 18, 3, 2}, {6, 21, 0, 3},  {12, 20, 1, 5}, {4, 23, 4, 4},  {15, 22, 5, 3},
};
// One half-edge leaving each vertex: entry 2 is edge 10, whose origin is 2.
static const u8 hull_box_vertex_edges[8] = {12, 0, 10, 1, 8, 4, 9, 3};
// One half-edge on each face; from edge 8, next runs 11, 13, 14 and back to 8, all on face 1.
static const u8 hull_box_face_edges[6] = {0, 8, 16, 20, 22, 18};
static const HullBoxNumbering hull_box_numbering = {
    {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 1}},
    {0, 0, 1, 1, 2, 2},
    {1, -1, 1, -1, 1, -1},
    hull_box_edges,
    hull_box_vertex_edges,
    hull_box_face_edges,
};

// The view keeps the numbering's table pointers and the four allocated arrays, so both must
// outlive it. The numbering must describe 8 vertices, 6 faces and 24 half-edges.
HullView hull_view_box_numbered(v3 c, v3 h, Allocator* allocator, const HullBoxNumbering* numbering) {
    v3* vertices = (v3*)allocator->alloc(allocator->user, 96, 16, 0);
    HullPlane* planes = (HullPlane*)allocator->alloc(allocator->user, 96, 16, 0);
    f32* vertex_soa = (f32*)allocator->alloc(allocator->user, 96, 16, 0);
    f32* normal_soa = (f32*)allocator->alloc(allocator->user, 96, 16, 1);
    for (u32 i = 0; i < 8; i++) {
        const i8* sign = numbering->vertex_sign[i];
        v3 p = {sign[0] > 0 ? c.x + h.x : c.x - h.x, sign[1] > 0 ? c.y + h.y : c.y - h.y,
                sign[2] > 0 ? c.z + h.z : c.z - h.z};
        vertices[i] = p;
        vertex_soa[i] = p.x;
        vertex_soa[8 + i] = p.y;
        vertex_soa[16 + i] = p.z;
    }
    for (u32 f = 0; f < 6; f++) {
        u32 axis = numbering->face_axis[f];
        f32 sign = numbering->face_sign[f] > 0 ? 1.0f : -1.0f;
        v3 n = {axis == 0 ? sign : 0.0f, axis == 1 ? sign : 0.0f, axis == 2 ? sign : 0.0f};
        f32 cc = physics_vec3_component(c, axis), hh = physics_vec3_component(h, axis);
        // The distance is the normal dotted with a point on the face. For centre 5 and half extent
        // 2, the positive face gets 7 and the negative face 2 - 5 = -3, which is x = 3 seen along
        // -x.
        planes[f] = HullPlane{n, sign > 0.0f ? hh + cc : hh - cc};
        normal_soa[f] = n.x;
        normal_soa[8 + f] = n.y;
        normal_soa[16 + f] = n.z;
    }
    HullView v;
    v.vertices = vertices;
    v.planes = planes;
    v.half_edges = numbering->half_edges;
    v.vertex_edges = numbering->vertex_edges;
    v.face_edges = numbering->face_edges;
    v.vertex_soa = vertex_soa;
    v.normal_soa = normal_soa;
    v.vertex_count = 8;
    v.face_count = 6;
    v.half_edge_count = 24;
    v.bounds = aabb{physics_vec3_sub(c, h), physics_vec3_add(c, h)};
    v.centroid = c;
    return v;
}

HullView hull_view_box(v3 centre, v3 half_extents, Allocator* allocator) {
    return hull_view_box_numbered(centre, half_extents, allocator, &hull_box_numbering);
}
