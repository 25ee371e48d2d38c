// gizmos_geometry.cpp: the meshes compiled into the gizmo system (five wireframes, the quarter ring
// and the sphere octant), the decode of the cooked primitive models, and the layout of all seven
// primitives in the shared vertex words.
#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/import/submesh_encode.h"
#include "engine/rendering/gizmos.h"
#include "engine/rendering/internal/gizmos_gpu.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/submesh_decode.h"
#include "lib/blob_asset.h"
#include "os/os_assert.h"

// Generates small line and triangle meshes around the origin, decodes model blobs into packed
// surfaces, and joins both into one vertex word array and one index array. Each builder appends
// through a cursor into a fixed store and closes with gizmo_finish; gizmo_builtin_mesh runs the
// builders once and hands out the results. gizmos_build_geometry takes the decoded surfaces, sizes
// and fills the arrays in a fixed order, records each primitive's place in the system, uploads,
// and sets geometry_ready last. The surfaces therefore have to be decoded before it runs, and it
// runs once per system.
#define GIZMO_CIRCLE 32u

namespace {

// Storage of the built-in meshes: sized for the largest (the octant's 153 vertices, 768 indices).
struct GizmoMeshStore {
    // The octant's rows hold 17, 16, down to 1 vertices, which sum to 153, and its 16 * 16 = 256
    // triangles take 768 indices. The append helpers write straight into these arrays, so a larger
    // mesh needs larger arrays here.
    f32 positions[153 * 3];
    f32 normals[153 * 3];
    u16 indices[768];
    // Points into the arrays above, so a store has to stay at its address once it is built.
    GizmoWireMesh mesh;
};

// Append cursor over one store: v and i are the vertices and indices written so far, and so also
// the next free slots. Both start at 0 for each mesh.
struct GizmoMeshBuilder {
    GizmoMeshStore* store;
    u32 v, i;
};

}  // namespace

static void gizmo_vertex(GizmoMeshBuilder* b, f32 x, f32 y, f32 z, f32 nx, f32 ny, f32 nz) {
    f32* p = b->store->positions + 3 * b->v;
    f32* n = b->store->normals + 3 * b->v;
    p[0] = x, p[1] = y, p[2] = z;
    n[0] = nx, n[1] = ny, n[2] = nz;
    b->v++;
}

// Appends one line segment as a pair of vertex numbers. The triangle meshes write their indices
// directly instead.
static void gizmo_index(GizmoMeshBuilder* b, u32 a, u32 c) {
    b->store->indices[b->i++] = (u16)a;
    b->store->indices[b->i++] = (u16)c;
}

// A closed circle of 32 points in the XZ plane at height y, with its 32 segments.
static void gizmo_circle_xz(GizmoMeshBuilder* b, f32 y) {
    // Remembering the first vertex lets several circles share one builder, as the cylinder's two
    // do.
    u32 first = b->v;
    for (u32 k = 0; k < GIZMO_CIRCLE; k++) {
        f32 t = 2.0f * 3.14159265f * (f32)k / GIZMO_CIRCLE;
        gizmo_vertex(b, 0.5f * cosf(t), y, 0.5f * sinf(t), cosf(t), 0, sinf(t));
    }
    // The modulo closes the loop: for k = 31 the second end is (31 + 1) % 32 = 0, the circle's
    // first point.
    for (u32 k = 0; k < GIZMO_CIRCLE; k++) gizmo_index(b, first + k, first + (k + 1) % GIZMO_CIRCLE);
}

// Publishes the counts and array pointers, so it has to come after the last append. The bounds are
// passed in rather than measured, and must enclose every position because the packing is done
// against them.
static void gizmo_finish(GizmoMeshBuilder* b, const f32 lo[3], const f32 hi[3]) {
    GizmoWireMesh* m = &b->store->mesh;
    m->vertex_count = b->v;
    m->index_count = b->i;
    m->positions = b->store->positions;
    m->normals = b->store->normals;
    m->indices = b->store->indices;
    memcpy(m->bounds_min, lo, 12);
    memcpy(m->bounds_max, hi, 12);
}

static void gizmo_build_cube(GizmoMeshBuilder* b) {
    // Corner numbers are bit masks (1 = +x, 2 = +y, 4 = +z), so the two ends of an edge differ in
    // one bit. The first four edges run along x, the next four along y, the last four along z.
    static const u8 edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                    {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (u32 c = 0; c < 8; c++) {
        // Corner 5 is binary 101, which gives (0.5, -0.5, 0.5).
        f32 x = c & 1 ? 0.5f : -0.5f, y = c & 2 ? 0.5f : -0.5f, z = c & 4 ? 0.5f : -0.5f;
        // 1 / sqrt(3), which makes the diagonal corner normal unit length.
        const f32 n = 0.57735027f;
        gizmo_vertex(b, x, y, z, x > 0 ? n : -n, y > 0 ? n : -n, z > 0 ? n : -n);
    }
    for (u32 e = 0; e < 12; e++) gizmo_index(b, edges[e][0], edges[e][1]);
    const f32 lo[3] = {-0.5f, -0.5f, -0.5f}, hi[3] = {0.5f, 0.5f, 0.5f};
    gizmo_finish(b, lo, hi);
}

static void gizmo_build_sphere(GizmoMeshBuilder* b) {
    // Three great circles: XY, XZ, YZ; each point's normal is its direction.
    for (u32 c = 0; c < 3; c++) {
        u32 first = b->v;
        for (u32 k = 0; k < GIZMO_CIRCLE; k++) {
            f32 t = 2.0f * 3.14159265f * (f32)k / GIZMO_CIRCLE, u = cosf(t), w = sinf(t);
            // Circle 0 gives (u, w, 0), circle 1 gives (u, 0, w) and circle 2 gives (0, u, w).
            f32 d[3] = {c == 2 ? 0 : u, c == 0 ? w : (c == 1 ? 0 : u), c == 0 ? 0 : w};
            gizmo_vertex(b, 0.5f * d[0], 0.5f * d[1], 0.5f * d[2], d[0], d[1], d[2]);
        }
        for (u32 k = 0; k < GIZMO_CIRCLE; k++) gizmo_index(b, first + k, first + (k + 1) % GIZMO_CIRCLE);
    }
    const f32 lo[3] = {-0.5f, -0.5f, -0.5f}, hi[3] = {0.5f, 0.5f, 0.5f};
    gizmo_finish(b, lo, hi);
}

static void gizmo_build_hemisphere(GizmoMeshBuilder* b) {
    gizmo_circle_xz(b, 0);
    // Two half circles over the base, the first in the XY plane and the second in the YZ plane.
    for (u32 h = 0; h < 2; h++) {
        u32 first = b->v;
        for (u32 j = 0; j <= 16; j++) {
            f32 p = 3.14159265f * (f32)j / 16, c = cosf(p), s = sinf(p);
            if (h == 0)
                gizmo_vertex(b, 0.5f * c, 0.5f * s, 0, c, s, 0);
            else
                gizmo_vertex(b, 0, 0.5f * s, 0.5f * c, 0, s, c);
        }
        // The arch stays open: 17 points make 16 segments, with both end points lying on the base
        // circle's radius.
        for (u32 j = 0; j < 16; j++) gizmo_index(b, first + j, first + j + 1);
    }
    const f32 lo[3] = {-0.5f, 0, -0.5f}, hi[3] = {0.5f, 0.5f, 0.5f};
    gizmo_finish(b, lo, hi);
}

static void gizmo_build_cylinder(GizmoMeshBuilder* b) {
    gizmo_circle_xz(b, 0.5f);
    gizmo_circle_xz(b, -0.5f);
    // The top circle holds vertices 0 to 31 and the bottom one 32 to 63. Struts join equal angles
    // a quarter turn apart: 0-32, 8-40, 16-48 and 24-56.
    for (u32 k = 0; k < 4; k++) gizmo_index(b, 8 * k, 32 + 8 * k);
    const f32 lo[3] = {-0.5f, -0.5f, -0.5f}, hi[3] = {0.5f, 0.5f, 0.5f};
    gizmo_finish(b, lo, hi);
}

static void gizmo_build_cone(GizmoMeshBuilder* b) {
    gizmo_circle_xz(b, -0.5f);
    gizmo_vertex(b, 0, 0.5f, 0, 0, 1, 0);
    // The apex was appended after the 32 base points, so it is vertex 32.
    for (u32 k = 0; k < 4; k++) gizmo_index(b, 8 * k, 32);
    const f32 lo[3] = {-0.5f, -0.5f, -0.5f}, hi[3] = {0.5f, 0.5f, 0.5f};
    gizmo_finish(b, lo, hi);
}

// A quarter of a flat ring (inner radius 0.46, outer 0.5) in the XY plane, facing +Z.
static void gizmo_build_quarter_ring(GizmoMeshBuilder* b) {
    for (u32 i = 0; i <= 48; i++) {
        // The step is a quarter turn divided by 48, so i = 48 lands on pi / 2.
        f32 t = (f32)i * 0.032724924f;
        gizmo_vertex(b, 0.46f * cosf(t), 0.46f * sinf(t), 0, 0, 0, 1);
        gizmo_vertex(b, 0.5f * cosf(t), 0.5f * sinf(t), 0, 0, 0, 1);
    }
    for (u32 s = 0; s < 48; s++) {
        // Each step added an inner and then an outer vertex, so inner ones are even and outer ones
        // odd. Cell s = 1 has q = 2 and gives the triangles 2 5 3 and 2 4 5, which wind the same
        // way.
        u32 q = 2 * s;
        const u32 tri[6] = {q, q + 3, q + 1, q, q + 2, q + 3};
        for (u32 k = 0; k < 6; k++) b->store->indices[b->i++] = (u16)tri[k];
    }
    // The ring has no thickness, so its box is given a little depth around z = 0.
    const f32 lo[3] = {0, 0, -0.0001f}, hi[3] = {0.5f, 0.5f, 0.0001f};
    gizmo_finish(b, lo, hi);
}

// The positive octant of a sphere of radius 0.45, as 17 rows of a subdivided triangle.
static void gizmo_build_octant(GizmoMeshBuilder* b) {
    u32 start[17];
    // Row i has 17 - i vertices, so the starts run 0, 17, 33 and on to 152. The step adds the
    // length of the current row before i advances.
    for (u32 i = 0, at = 0; i <= 16; at += 17 - i, i++) start[i] = at;
    for (u32 i = 0; i <= 16; i++)
        for (u32 j = 0; j <= 16 - i; j++) {
            // The three whole numbers sum to 16, so the length below is never zero. Row 16 is the
            // single point (1, 0, 0), and i = j = 0 gives (0, 0, 1).
            f32 d[3] = {(f32)i, (f32)j, (f32)(16 - i - j)};
            f32 len = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (u32 k = 0; k < 3; k++) d[k] /= len;
            gizmo_vertex(b, 0.45f * d[0], 0.45f * d[1], 0.45f * d[2], d[0], d[1], d[2]);
        }
    u16* out = b->store->indices;
    for (u32 i = 0; i <= 15; i++)
        for (u32 j = 0; j <= 15 - i; j++) {
            out[b->i++] = (u16)(start[i] + j), out[b->i++] = (u16)(start[i] + j + 1),
            out[b->i++] = (u16)(start[i + 1] + j);
            // The second triangle of a cell needs vertex j + 1 of the next row, which the last
            // cell of a row does not have. That leaves 136 + 120 = 256 triangles.
            if (i + j < 15) {
                out[b->i++] = (u16)(start[i + 1] + j), out[b->i++] = (u16)(start[i] + j + 1);
                out[b->i++] = (u16)(start[i + 1] + j + 1);
            }
        }
    const f32 lo[3] = {0, 0, 0}, hi[3] = {0.45f, 0.45f, 0.45f};
    gizmo_finish(b, lo, hi);
}

const GizmoWireMesh* gizmo_builtin_mesh(u32 primitive) {
    typedef void BuildFn(GizmoMeshBuilder*);
    // Indexed by primitive number, so the order is fixed: 0 to 4 match gizmo_model_paths, and 5
    // and 6 are the generated surfaces.
    static BuildFn* const builders[GIZMO_PRIMITIVE_COUNT] = {
        gizmo_build_cube, gizmo_build_sphere,       gizmo_build_hemisphere, gizmo_build_cylinder,
        gizmo_build_cone, gizmo_build_quarter_ring, gizmo_build_octant};
    // Built once on first use (a thread-safe static), then read-only.
    static GizmoMeshStore* const stores = [] {
        static GizmoMeshStore s[GIZMO_PRIMITIVE_COUNT];
        for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++) {
            GizmoMeshBuilder b = {&s[p], 0, 0};
            builders[p](&b);
        }
        return s;
    }();
    // The returned mesh lives as long as the program; a number out of range gives null.
    return primitive < GIZMO_PRIMITIVE_COUNT ? &stores[primitive].mesh : nullptr;
}

// Gives primitive p its surface's place at *words and *first in the shared arrays and copies its indices.
static void gizmo_place_surface(GizmoSystem* s, u32 p, u32* words, u32* first, u32 vertex_count, u32 words_per_vertex,
                                const u16* indices, u32 index_count, const f32 bmin[3], const f32 bmax[3]) {
    GizmoPrimitive* g = &s->primitives[p];
    // Counted in words, not vertices, because surfaces may differ in words per vertex. The caller
    // writes the vertex words at this offset itself.
    g->vertex_offset = *words;
    g->words_per_vertex = words_per_vertex;
    *words += vertex_count * words_per_vertex;
    g->first_index = *first;
    g->index_count = index_count;
    // Indices are copied unchanged and stay relative to the primitive's own first vertex.
    memcpy(s->indices + *first, indices, (u64)index_count * 2);
    *first += index_count;
    memcpy(g->bounds_min, bmin, 12);
    memcpy(g->bounds_max, bmax, 12);
}

// Packs a compiled mesh into 4 words per vertex against its own bounds, the box the draw record
// carries for the shaders to unpack with. Flat meshes (the quarter ring) keep a nonzero extent.
static void gizmo_pack_mesh(u32* dst, const GizmoWireMesh* m) {
    MeshPackVerticesDesc d = {};
    d.vertex_count = m->vertex_count;
    d.positions = m->positions;
    d.normals = m->normals;
    for (u32 k = 0; k < 3; k++) {
        d.pos_min[k] = m->bounds_min[k];
        d.pos_extent[k] = fmaxf(m->bounds_max[k] - m->bounds_min[k], 0.000001f);
    }
    d.uv_extent[0] = d.uv_extent[1] = 1.0f;
    mesh_pack_vertices(dst, &d);
}

void gizmos_build_geometry(GizmoSystem* s, const GizmoSurfaceMesh surfaces[GIZMO_MODEL_PRIMITIVES]) {
    QV_ASSERTF(!s->geometry_ready, "gizmos_build_geometry: the primitives are built once");
    u32 words = 0, indices = 0;
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
        const GizmoSurfaceMesh* m = &surfaces[p];
        QV_ASSERTF(m->words && m->indices && m->vertex_count && m->index_count && m->words_per_vertex,
                   "gizmos_build_geometry: primitive % has no vertices or indices", p);
        words += m->vertex_count * m->words_per_vertex;
        indices += m->index_count;
    }
    // Every built-in mesh is packed at 4 words per vertex: 518 vertices in all, so 2072 words. The
    // indices of wireframes 0 to 4 are not copied, so the next line counts just the ring and the
    // octant.
    for (u32 p = 0; p < GIZMO_PRIMITIVE_COUNT; p++) words += 4 * gizmo_builtin_mesh(p)->vertex_count;
    indices += gizmo_builtin_mesh(5)->index_count + gizmo_builtin_mesh(6)->index_count;

    s->vertex_words = (u32*)arena_push(s->arena, (u64)words * 4, 16, 1);
    s->indices = (u16*)arena_push(s->arena, (u64)indices * 2, 16, 0);
    s->vertex_word_count = words;
    s->index_count = indices;

    // Surfaces of 0-4, wireframes of 0-4, then 5 and 6; indices of 0-4, then 5 and 6.
    u32 w = 0, ix = 0;
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
        const GizmoSurfaceMesh* m = &surfaces[p];
        memcpy(s->vertex_words + w, m->words, (u64)m->vertex_count * m->words_per_vertex * 4);
        gizmo_place_surface(s, p, &w, &ix, m->vertex_count, m->words_per_vertex, m->indices, m->index_count,
                            m->bounds_min, m->bounds_max);
    }
    for (u32 p = 0; p < GIZMO_MODEL_PRIMITIVES; p++) {
        const GizmoWireMesh* wire = gizmo_builtin_mesh(p);
        GizmoPrimitive* g = &s->primitives[p];
        g->wire_vertex_offset = w;
        // Two indices make a segment, so the cube's 24 give 12.
        g->wire_segment_count = wire->index_count / 2;
        memcpy(g->wire_bounds_min, wire->bounds_min, 12);
        memcpy(g->wire_bounds_max, wire->bounds_max, 12);
        gizmo_pack_mesh(s->vertex_words + w, wire);
        w += 4 * wire->vertex_count;
    }
    for (u32 p = GIZMO_MODEL_PRIMITIVES; p < GIZMO_PRIMITIVE_COUNT; p++) {
        const GizmoWireMesh* gen = gizmo_builtin_mesh(p);
        // Packed before the call below, which moves w past this mesh.
        gizmo_pack_mesh(s->vertex_words + w, gen);
        gizmo_place_surface(s, p, &w, &ix, gen->vertex_count, 4, gen->indices, gen->index_count, gen->bounds_min,
                            gen->bounds_max);
    }
    // Needs the filled arrays and their counts; without a GPU it returns at once.
    gizmos_gpu_upload_geometry(s);
    s->geometry_ready = 1;
}

// Finds the first submesh of the first mesh; further ones are ignored. On failure it returns null
// and *error holds the reason, on success *error is null. The size is checked before the header is
// read, and both arrays go through blob_array_checked. An empty array is not an error there, so
// each count is tested separately.
const SubMeshBlobAsset* gizmo_model_first_submesh(const void* blob, u64 size, const char** error) {
    *error = nullptr;
    if (!blob || size < sizeof(ModelBlobAsset)) {
        *error = "gizmo primitive is not a model";
        return nullptr;
    }
    const ModelBlobAsset* model = (const ModelBlobAsset*)blob;
    u32 meshes = 0, submeshes = 0;
    const MeshBlobAsset* mesh = (const MeshBlobAsset*)blob_array_checked(
        blob, size, &model->meshes, sizeof(MeshBlobAsset), "MeshBlobAsset", &meshes, error);
    if (*error) return nullptr;
    if (!meshes) {
        *error = "gizmo primitive has no meshes";
        return nullptr;
    }
    const SubMeshBlobAsset* sub = (const SubMeshBlobAsset*)blob_array_checked(
        blob, size, &mesh->submeshes, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", &submeshes, error);
    if (*error) return nullptr;
    if (!submeshes) {
        *error = "gizmo primitive has no submeshes";
        return nullptr;
    }
    return sub;
}

// Returns 1 with out filled, or 0 with out left empty and the reason in *error. The vertex and
// index pointers are handed over, not copied, so the decoded memory must last until
// gizmos_build_geometry has copied it.
i32 gizmo_model_decode_surface(const void* blob, u64 size, GizmoSurfaceMesh* out, Allocator* allocator,
                               const char** error) {
    *out = {};
    const SubMeshBlobAsset* sub = gizmo_model_first_submesh(blob, size, error);
    if (!sub) return 0;
    SubMeshBlobSource source = {blob, size, sub};
    SubMeshPacked packed = {};
    if (!submesh_blob_decode_vertices(&source, nullptr, &packed, allocator, error)) return 0;
    out->words = packed.vertices;
    out->indices = packed.indices;
    out->vertex_count = packed.vertex_count;
    out->index_count = packed.index_count;
    out->words_per_vertex = packed.stride;
    memcpy(out->bounds_min, packed.bounds_min, 12);
    memcpy(out->bounds_max, packed.bounds_max, 12);
    return 1;
}
