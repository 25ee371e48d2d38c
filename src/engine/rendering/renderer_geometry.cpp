// renderer_geometry.cpp: the renderer's geometry pool, draw templates and submesh records.
#include "engine/rendering/renderer_geometry.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_instances.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps the renderer's meshes as two linked parts: vertex and index ranges held by the geometry
// pool, and small records that tie a range to a material behind a submesh handle. An upload checks
// and narrows its input in temporary memory, takes a range from the pool, and then adds the record
// through one shared helper. Frames later call the drain and then the update, which bring the
// pool's contents to the GPU. Destroying a submesh runs the other way, range first and record
// second. Everything hangs off `r->geometry`, which exists only between init and release.
#define TAG RENDERER_LOG_TAG

namespace {

// The pool's index store holds u16 indices addressed by u32 first-index values whose top bit
// marks a reversed copy still to be made.
constexpr u64 kIndexFirstLimit = 1ull << 31;

// Does not test for null, so its callers may only run between init and release. The frame steps,
// the release and the submesh count test `r->geometry` themselves.
RendererGeometry* geometry_of(const RendererState* r) {
    return r->geometry;
}

// Shared end of the three ways to make a submesh. The array starts with capacity 0 and grows on
// demand up to `max_capacity`, so the first submesh already takes the growth path. Growth receives
// the addresses of the array pointers and may replace them, so a RendererSubmesh pointer must not
// be kept across an add.
u64 submesh_add(RendererState* r, const GeometryRange& range, u64 material) {
    RendererGeometry* g = r->geometry;
    HandleArray* a = &g->submeshes;
    QV_ASSERTF(handle_array_has_room(a) || a->capacity < a->max_capacity,
               "renderer: submesh count exceeds max_submeshes");
    if (!handle_array_has_room(a)) {
        handle_array_grow(&g->submesh_alloc, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, sizeof(RendererSubmesh));
    }
    // Zeroing leaves `blendshape_offset` at 0, which means that no morph target moves the submesh.
    RendererSubmesh s = {};
    s.range = range;
    s.material = material;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            &s, sizeof s);
}

// The box of every position; a given box must hold it. A box short by one ulp on a side is the
// rounding of whoever computed it: it is widened with a WARN rather than refused.
void submesh_fit_bounds(const SubMeshDesc* d, f32 out_min[3], f32 out_max[3]) {
    f32 lo[3], hi[3];
    mesh_bounds_skip_nan(d->positions, d->vertex_count, 3, lo, hi);
    bool zero = true;
    // Six zeros mean that no box was given. A mesh whose positions all sit at the origin loses
    // nothing by this, since its computed box is zero as well.
    for (u32 a = 0; a < 3; ++a) zero = zero && d->bounds_min[a] == 0.0f && d->bounds_max[a] == 0.0f;
    if (zero) {
        memcpy(out_min, lo, sizeof lo);
        memcpy(out_max, hi, sizeof hi);
        return;
    }
    bool widened = false, contained = true;
    for (u32 a = 0; a < 3; ++a) {
        out_min[a] = d->bounds_min[a];
        out_max[a] = d->bounds_max[a];
        if (lo[a] < out_min[a]) {
            // One ulp is measured from the given bound. With a minimum of 1.0 the next float down
            // is about 0.99999994: a lowest position of exactly that widens the box, while 0.9999
            // lies further out and fails the assertion below.
            if (nextafterf(out_min[a], -INFINITY) <= lo[a]) {
                out_min[a] = lo[a];
                widened = true;
            } else {
                contained = false;
            }
        }
        if (hi[a] > out_max[a]) {
            if (nextafterf(out_max[a], INFINITY) >= hi[a]) {
                out_max[a] = hi[a];
                widened = true;
            } else {
                contained = false;
            }
        }
    }
    // Checked after all three axes, so the message can show both boxes in full.
    QV_ASSERTF(contained,
               "renderer_upload_submesh: bounds (%, %, %)..(%, %, %) do not contain the positions (%, %, %)..(%, %, "
               "%); leave bounds zero to have them computed",
               d->bounds_min[0], d->bounds_min[1], d->bounds_min[2], d->bounds_max[0], d->bounds_max[1],
               d->bounds_max[2], lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
    if (widened) {
        QV_LOG_WARN(TAG,
                    "renderer_upload_submesh: bounds (%, %, %)..(%, %, %) miss the positions by one ulp; widened to "
                    "(%, %, %)..(%, %, %)",
                    d->bounds_min[0], d->bounds_min[1], d->bounds_min[2], d->bounds_max[0], d->bounds_max[1],
                    d->bounds_max[2], out_min[0], out_min[1], out_min[2], out_max[0], out_max[1], out_max[2]);
    }
}

}  // namespace

// ---- Lifecycle ----

void renderer_geometry_init(RendererState* r) {
    const RendererInitDesc* d = &r->desc;
    RendererGeometry* g = arena_push_type(r->arena, RendererGeometry);
    memset(g, 0, sizeof *g);
    GeometryPoolDesc pd = {};
    pd.vertex_initial_bytes = d->vertex_buffer_bytes;
    pd.vertex_reserve_bytes = d->vertex_buffer_reserve;
    pd.index_initial_bytes = d->index_buffer_bytes;
    pd.index_reserve_bytes = d->index_buffer_reserve;
    // Each submesh range has a vertex part and an index part, hence two pool allocations per
    // submesh.
    pd.max_allocations = 2 * d->max_submeshes;
    pd.vertex_name = "renderer: geometry vertices";
    pd.index_name = "renderer: geometry indices";
    pd.vertex_reserve_label = "RendererInitDesc.vertex_buffer_reserve";
    pd.index_reserve_label = "RendererInitDesc.index_buffer_reserve";
    g->pool = geometry_pool_create(&pd, &r->allocator);
    // Indices are two bytes, so halving the reserve gives the highest possible count. A reserve of
    // 4 GiB gives exactly 2^31 and is refused; it has to stay below that to keep the top bit of a
    // first index free for the mark.
    QV_ASSERTF(geometry_pool_stats(g->pool).index_reserve_bytes / 2 < kIndexFirstLimit,
               "renderer: index buffer past 2^31 indices collides with FIRST_INDEX_REV_PENDING");
    draw_template_store_init(&g->templates);
    u64 record_bytes = (u64)d->max_submeshes * (sizeof(RendererSubmesh) + 12) + QV_MB(1);
    g->submesh_arena = ARENA_CREATE(record_bytes, QV_KB(64));
    arena_set_name(g->submesh_arena, "renderer: submeshes");
    arena_allocator(&g->submesh_alloc, g->submesh_arena);
    // The memset left every count and the capacity at zero; the free list needs its own explicit
    // mark for empty.
    g->submeshes.free_head = QV_HANDLE_NONE;
    g->submeshes.max_capacity = d->max_submeshes;
    r->geometry = g;
}

// Clearing the pointer at the end makes a second call return at once and turns the frame steps
// into no-ops.
void renderer_geometry_release(RendererState* r) {
    RendererGeometry* g = r->geometry;
    if (!g) return;
    geometry_pool_destroy(g->pool);
    draw_template_store_release(&g->templates);
    arena_destroy(g->submesh_arena);
    r->geometry = nullptr;  // the record itself is in the shared arena
}

// ---- Frame steps ----

void renderer_geometry_drain(RendererState* r) {
    if (r->geometry) geometry_pool_drain(r->geometry->pool);
}

// Runs after the drain in a frame, so ranges decoded there can be uploaded before the pipelines
// record their draws.
void renderer_geometry_update(RendererState* r) {
    if (r->geometry) geometry_pool_update(r->geometry->pool);
}

// ---- Draw templates ----

u16 renderer_draw_template_acquire(RendererState* r, u64 material_handle, const RendererMaterial* material,
                                   u32 first_index, u32 index_count) {
    return draw_template_acquire(&geometry_of(r)->templates, material_handle, material, first_index, index_count);
}

void renderer_draw_template_release(RendererState* r, u16 index) {
    draw_template_release(&geometry_of(r)->templates, index);
}

// A slot below `count` may have been released; a reference count of zero marks it as empty, and
// the caller gets null just as for an index out of range.
const DrawTemplate* renderer_draw_template(const RendererState* r, u16 index) {
    const DrawTemplateStore* s = &geometry_of(r)->templates;
    if (index >= s->count || !s->templates[index].ref_count) return nullptr;
    return &s->templates[index];
}

// ---- Submeshes ----

void renderer_check_geometry_upload(const RendererState* r, const char* caller) {
    // The draw stage sets -1 before it records, so a negative value means that no feature is
    // recording and uploads may go on.
    if (r->recording_feature < 0) return;
    // An index past the registered features still gives a readable message, with "?" as the name.
    const char* name = (u32)r->recording_feature < r->feature_count ? r->feature_slots[r->recording_feature].name : "?";
    QV_ASSERTF(false, "%: geometry uploads run outside pass recording; feature '%' is recording", caller, name);
}

// Takes u16 or u32 indices and stores u16. Bad arguments stop at an assertion before the pool is
// touched, and the caller's description is left as it was, because the narrowed indices and the
// fitted box go into a local copy.
u64 renderer_upload_submesh(RendererState* r, const SubMeshDesc* desc) {
    const SubMeshDesc* d = desc;
    QV_ASSERTF(d->vertex_count, "renderer_upload_submesh: vertex_count is zero");
    QV_ASSERTF(d->positions && d->normals,
               "renderer_upload_submesh: positions and normals are required (positions %, normals %)",
               d->positions ? "set" : "NULL", d->normals ? "set" : "NULL");
    QV_ASSERTF(d->indices && d->index_count, "renderer_upload_submesh: % indices (a mesh needs at least one triangle)",
               d->indices ? d->index_count : 0u);
    QV_ASSERTF(d->vertex_count <= RENDERER_SUBMESH_MAX_VERTICES,
               "renderer_upload_submesh: % vertices is past the u16 index limit (%): upload it with "
               "renderer_upload_mesh, which splits it into parts",
               d->vertex_count, RENDERER_SUBMESH_MAX_VERTICES);
    QV_ASSERTF(d->index_format <= 1, "renderer_upload_submesh: indices must be u16 or u32");

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    SubMeshDesc local = *d;
    u16* narrowed = nullptr;
    if (d->index_format == 1) {
        // Two bytes for each index, filled by the checking loop below. The memory belongs to the
        // temporary scope, so `local.indices` is valid only until that scope ends.
        narrowed = (u16*)scope.allocator.alloc(scope.allocator.user, (u64)d->index_count * 2, 16, 0);
        local.indices = narrowed;
        local.index_format = 0;
    }
    for (u32 i = 0; i < d->index_count; ++i) {
        u32 v = d->index_format == 1 ? ((const u32*)d->indices)[i] : ((const u16*)d->indices)[i];
        // This check also makes the narrowing lossless: with at most 65535 vertices, the largest
        // index that passes is 65534, which fits in a u16.
        QV_ASSERTF(v < d->vertex_count, "renderer_upload_submesh: index % is % but the mesh has % vertices", i, v,
                   d->vertex_count);
        if (narrowed) narrowed[i] = (u16)v;
    }
    submesh_fit_bounds(d, local.bounds_min, local.bounds_max);
    renderer_check_geometry_upload(r, "renderer_upload_submesh");
    GeometryRange range = geometry_pool_add_desc(geometry_of(r)->pool, &local);
    // The pool must be finished with the narrowed indices by now, since they go away here.
    temp_alloc_scope_end(&scope);

    // Handle 0 stands for no material. One created here is not destroyed with the submesh, so its
    // lifetime stays with the owner.
    u64 material = 0;
    if (d->material) material = renderer_create_material(r, (MaterialDesc*)d->material);
    return submesh_add(r, range, material);
}

// Chooses between two paths. If the new indices fit the submesh's joint words, only those words
// are rewritten in the pool's CPU copy; otherwise the vertices are repacked with 16-bit joints and
// replaced. Promotion is one-way: once at 16 bits, later updates take the in-place path.
void renderer_submesh_update_joints(RendererState* r, u64 handle, const SubMeshDesc* d) {
    RendererSubmesh* s = renderer_get_submesh(r, handle);
    if (!s) return;
    GeometryRange* g = &s->range;
    QV_ASSERTF(g->joint_index_bits == 8 || g->joint_index_bits == 16, "submesh update_joints: submesh is not skinned");
    QV_ASSERTF(d->vertex_count == g->vertex_count, "submesh update_joints: vertex count mismatch");
    QV_ASSERTF(d->joint_indices && d->joint_weights, "submesh update_joints: joint indices and weights are required");
    GeometryPool* pool = geometry_of(r)->pool;
    bool fits = g->joint_index_bits == 16;
    if (!fits) {
        fits = true;
        // Four joints per vertex, and the scan stops at the first that does not fit a byte: 255
        // stays in place, 256 forces the promotion.
        for (u64 i = 0; i < (u64)d->vertex_count * 4 && fits; ++i) fits = d->joint_indices[i] < 256;
    }
    if (fits) {
        renderer_check_geometry_upload(r, "renderer_submesh_update_joints");
        // The joint words close the vertex: two or three from its end.
        u32 at = g->stride - (g->joint_index_bits == 16 ? 3u : 2u);
        u32* words = geometry_pool_vertex_ptr(pool, g);
        for (u32 v = 0; v < g->vertex_count; ++v) {
            u32* w = words + (u64)v * g->stride + at;
            const u16* j = d->joint_indices + (u64)v * 4;
            // Joints 1, 2, 3, 4 become 0x00020001 and 0x00040003 in the 16-bit layout, and the
            // single word 0x04030201 in the 8-bit one. The packed weights follow in the last word
            // in both cases.
            if (g->joint_index_bits == 16) {
                w[0] = (u32)j[0] | ((u32)j[1] << 16);
                w[1] = (u32)j[2] | ((u32)j[3] << 16);
                w[2] = mesh_weights_pack(d->joint_weights + (u64)v * 4);
            } else {
                w[0] = (u32)j[0] | ((u32)j[1] << 8) | ((u32)j[2] << 16) | ((u32)j[3] << 24);
                w[1] = mesh_weights_pack(d->joint_weights + (u64)v * 4);
            }
        }
        // Without this mark the new words would stay in the CPU copy, as the pool's update uploads
        // changed ranges only.
        geometry_pool_mark_vertices_dirty(pool, g);
        return;
    }
    QV_ASSERTF(!g->has_colors || d->colors, "update_joints promotion: submesh has colors but desc lacks them");
    QV_ASSERTF(!g->has_uv1 || d->uvs1, "update_joints promotion: submesh has uv1 but desc lacks them");
    QV_ASSERTF(!g->has_aux || d->aux, "update_joints promotion: submesh has aux but desc lacks it");
    QV_ASSERTF(!g->has_outline_normals || d->outline_normals,
               "update_joints promotion: submesh has outline normals but desc lacks them");
    // Only the streams the submesh already has, in its own boxes: the layout gains one joint word
    // and every other word keeps its quantisation.
    MeshPackVerticesDesc pd = mesh_pack_desc_from(d);
    // A stream that the description has but the submesh lacks is dropped here, so it cannot change
    // the layout.
    pd.uvs1 = g->has_uv1 ? d->uvs1 : nullptr;
    pd.colors = g->has_colors ? d->colors : nullptr;
    pd.colors_f16 = g->has_colors ? g->colors_f16 : 0;
    pd.aux = g->has_aux ? d->aux : nullptr;
    pd.outline_normals = g->has_outline_normals ? d->outline_normals : nullptr;
    pd.joint_index_bits = 16;
    for (u32 a = 0; a < 3; ++a) {
        pd.pos_min[a] = g->bounds_min[a];
        // The floor keeps the extent above zero on a flat axis: a ground plane with its minimum
        // and maximum y both 0 gets 1e-6.
        pd.pos_extent[a] = fmaxf(g->bounds_max[a] - g->bounds_min[a], 1e-6f);
    }
    for (u32 a = 0; a < 2; ++a) {
        pd.uv_min[a] = g->uv_min[a];
        pd.uv_extent[a] = fmaxf(g->uv_extent[a], 1e-6f);
    }
    // Must be computed from the same flags as the streams chosen above, because it sizes the
    // buffer the packer fills: 1000 vertices at a stride of 9 words take 36000 bytes.
    u32 stride = mesh_pack_stride(g->has_uv1, g->has_colors, g->colors_f16, g->has_aux, g->has_outline_normals, 16);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32* words = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)stride * g->vertex_count * 4, 16, 1);
    mesh_pack_vertices(words, &pd);
    renderer_check_geometry_upload(r, "renderer_submesh_update_joints");
    geometry_pool_replace_vertices(pool, g, words, stride);
    temp_alloc_scope_end(&scope);
    // Set only once the new vertices are in place, since the joint width decides how the words at
    // a vertex's end are read.
    g->joint_index_bits = 16;
    // Instances drawing the submesh read its vertices through their own copy of where they are.
    if (r->instances) renderer_instances_submesh_moved(r, handle);
}

// Takes data that is already packed, so there is no index check or box fitting here. The record
// starts without a material.
u64 renderer_upload_packed_submesh(RendererState* r, const SubMeshPacked* packed) {
    QV_ASSERTF(packed->vertex_count, "vertex count is zero");
    QV_ASSERTF(packed->vertex_count <= RENDERER_SUBMESH_MAX_VERTICES, "submesh exceeds the u16 index limit");
    const HandleArray* a = &geometry_of(r)->submeshes;
    // Tested before the pool is asked for a range, so a full submesh table stops the upload with
    // no range taken.
    QV_ASSERTF(handle_array_has_room(a) || a->capacity < a->max_capacity,
               "renderer: submesh count exceeds max_submeshes");
    GeometryRange range = geometry_pool_add_packed(geometry_of(r)->pool, packed);
    return submesh_add(r, range, 0);
}

// The pointer leads into the record array itself. Use it at once and keep the handle instead,
// because adding or destroying submeshes can change what lies there.
RendererSubmesh* renderer_get_submesh(RendererState* r, u64 handle) {
    const HandleArray* a = &geometry_of(r)->submeshes;
    return (RendererSubmesh*)handle_array_get(a->slots, a->items, handle, a->slot_count, sizeof(RendererSubmesh));
}

// The range passes to the submesh: `renderer_destroy_submesh` will free it from the pool, so the
// caller must not free it too.
u64 renderer_add_submesh_range(RendererState* r, const GeometryRange* range, u64 material) {
    return submesh_add(r, *range, material);
}

void renderer_destroy_submesh(RendererState* r, u64 handle) {
    RendererSubmesh* s = renderer_get_submesh(r, handle);
    if (!s) return;
    RendererGeometry* g = geometry_of(r);
    // The range is read through `s`, so it has to be freed before the record is removed.
    geometry_pool_free(g->pool, &s->range);
    HandleArray* a = &g->submeshes;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(RendererSubmesh), handle);
}

void renderer_submesh_info(RendererState* r, u64 handle, RendererSubmeshInfo* out) {
    // Cleared before the lookup, so a stale handle yields all zeros, with an index count of 0.
    memset(out, 0, sizeof *out);
    const RendererSubmesh* s = renderer_get_submesh(r, handle);
    if (!s) return;
    const GeometryRange& g = s->range;
    out->first_vertex_word = g.vertices.first;
    out->vertex_stride = g.stride;
    out->first_index = g.indices.first;
    out->index_count = g.index_count;
    for (u32 a = 0; a < 3; ++a) {
        out->bounds_min[a] = g.bounds_min[a];
        // Handed out as a size, not a maximum: an axis from -1 to 3 gives a minimum of -1 and an
        // extent of 4.
        out->bounds_extent[a] = g.bounds_max[a] - g.bounds_min[a];
    }
    out->layout_flags = geometry_range_layout_bits(&g);
}

u32 renderer_submesh_count(const RendererState* r) {
    return r->geometry ? r->geometry->submeshes.count : 0;
}

GpuBuffer renderer_geometry_vertex_buffer(RendererState* r) {
    return geometry_pool_vertex_buffer(geometry_of(r)->pool);
}

GpuBuffer renderer_geometry_index_buffer(RendererState* r) {
    return geometry_pool_index_buffer(geometry_of(r)->pool);
}

// Vertex v of a submesh starts at `first_vertex_word + v * vertex_stride` of its info: with first
// word 120 and stride 6, vertex 2 starts at word 132. Words changed through this pointer also need
// their range marked dirty in the pool, as the joint update does.
u32* renderer_geometry_vertex_words(RendererState* r) {
    return (u32*)gpu_staged_buffer_ptr(&geometry_of(r)->pool->vertices);
}

u16* renderer_geometry_indices(RendererState* r) {
    return (u16*)gpu_staged_buffer_ptr(&geometry_of(r)->pool->indices);
}
