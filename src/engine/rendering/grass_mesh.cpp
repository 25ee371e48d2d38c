// grass_mesh.cpp: grass kinds on the CPU: the kinds array, blade, geometry and billboard kinds,
// mesh-kind instance counts, the published albedo handle, vertex, instance and blade packing, and
// the checks of cooked grass types.
#include "engine/rendering/grass_mesh.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_terrain.h"
#include "engine/assets/assets.h"
#include "engine/gpu/gpu_resources.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/quat.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Kinds array ----

static u32 grass_field_total_tiles(const GrassField* f) {
    // Upper bound on the tiles a frame can list as visible. Mesh kinds size both their candidate
    // capacity and their tile list from it.
    return f->visible_capacity;
}

// The next kind record of the field, zeroed; the array is made on the first kind and never moves.
static GrassKind* grass_kind_append(GrassSystem* s, GrassField* f, u32* index) {
    // Capacity is read from the descriptor once, with the first kind. Callers hold GrassKind
    // pointers across further appends, so the array must keep its address.
    if (!f->kinds) {
        f->kind_capacity = f->desc.mesh_kind_capacity;
        u64 bytes = (u64)f->kind_capacity * sizeof(GrassKind);
        // Above 4096 bytes the records get an arena of their own, of at least 1 MB; smaller arrays
        // come from the system's allocator. A non-null kind_arena is what later tells
        // grass_field_kinds_free which of the two to give back.
        if (bytes > 4096) {
            f->kind_arena = arena_create(bytes > QV_MB(1) ? bytes : QV_MB(1), QV_KB(64), __FILE__, __LINE__);
            f->kinds = (GrassKind*)arena_push(f->kind_arena, bytes, alignof(GrassKind), 1);
        } else {
            f->kinds = (GrassKind*)s->allocator.alloc(s->allocator.user, bytes, alignof(GrassKind), 1);
        }
    }
    // Growing here would move the records and leave pointers from grass_field_kind dangling, so a
    // full array is a caller error.
    QV_ASSERTF(f->kind_count < f->kind_capacity, "mesh_kind_capacity too small (would realloc mesh_kinds)");
    *index = f->kind_count++;
    GrassKind* k = &f->kinds[*index];
    // Zero is the "not set" state the other functions test for: a blade kind keeps null vertices,
    // indices and tiles, and a mesh kind has no albedo until one is published.
    memset(k, 0, sizeof *k);
    return k;
}

// Each kind's GPU objects and CPU arrays go before the array that holds their pointers. The fields
// cleared at the end let the next grass_kind_append start again with a new array.
void grass_field_kinds_free(GrassSystem* s, GrassField* f) {
    for (u32 i = 0; i < f->kind_count; i++) {
        GrassKind* k = &f->kinds[i];
        grass_kind_release_gpu(s, k);
        void* arrays[3] = {k->vertices, k->indices, k->tiles};
        for (void* p : arrays)
            if (p) s->allocator.free(s->allocator.user, p);
    }
    if (f->kind_arena)
        arena_destroy(f->kind_arena);
    else if (f->kinds)
        s->allocator.free(s->allocator.user, f->kinds);
    f->kinds = nullptr;
    f->kind_arena = nullptr;
    f->kind_count = 0;
}

// The pointer stays valid as more kinds are added, until grass_field_kinds_free.
GrassKind* grass_field_kind(GrassSystem* s, u32 field, u32 kind) {
    GrassField* f = grass_field_get(s, field);
    QV_ASSERTF(kind < f->kind_count, "grass kind index out of range");
    return &f->kinds[kind];
}

// Multiplies in 64 bits, so 70,000 per tile on 70,000 tiles (4.9 billion) reaches the limit
// instead of wrapping to a small number. A product of 0 gives 1024, so the capacity is never zero.
u32 grass_mesh_capacity(u32 per_tile, u32 tiles) {
    u64 capacity = (u64)per_tile * tiles;
    if (capacity > GRASS_MAX_MESH_CANDIDATES) capacity = GRASS_MAX_MESH_CANDIDATES;
    return capacity ? (u32)capacity : 1024;
}

// Zero, negative values and NaN all take the fallback. A descriptor left at zero therefore gets
// the defaults, and an explicit 0 cannot be asked for: a wind strength of 0 becomes 0.18.
static f32 grass_or(f32 value, f32 fallback) {
    return value > 0 ? value : fallback;
}

// Only an exact zero vector means "default", so pure black is replaced while 0.001, 0, 0 is kept.
// The value is copied as given, without normalizing it.
static void grass_vec3_or(f32 out[3], const f32 value[3], f32 x, f32 y, f32 z) {
    if (value[0] == 0 && value[1] == 0 && value[2] == 0) {
        out[0] = x, out[1] = y, out[2] = z;
    } else {
        memcpy(out, value, 3 * sizeof(f32));
    }
}

static void grass_density_copy(GrassKind* k, GpuTexture map, u32 channel, const f32 mn[3], const f32 mx[3]) {
    k->density_map = map;
    k->density_channel = channel;
    memcpy(k->density_min, mn, 3 * sizeof(f32));
    memcpy(k->density_max, mx, 3 * sizeof(f32));
}

// Makes a kind with no CPU geometry: nothing here allocates vertices, indices or a tile list, and
// only the candidate capacity depends on the field. The rings and the system's lattice size must
// be set before the call, since the capacity is computed from them once.
u32 grass_add_blade_kind(GrassSystem* s, u32 field, const GrassBladeKindDesc* d) {
    QV_ASSERTF(d, "desc required");
    GrassField* f = grass_field_get(s, field);
    u32 index;
    GrassKind* k = grass_kind_append(s, f, &index);
    k->blade = 1;
    k->index_count = 15;
    k->blade_height_min = grass_or(d->blade_height_min, 0.4f);
    k->blade_height_max = grass_or(d->blade_height_max, 0.75f);
    k->blade_width_min = grass_or(d->blade_width_min, 0.02f);
    k->blade_width_max = grass_or(d->blade_width_max, 0.045f);
    k->blade_bend_min = grass_or(d->blade_bend_min, 0.05f);
    k->blade_bend_max = grass_or(d->blade_bend_max, 0.3f);
    grass_vec3_or(k->wind_dir, d->wind_dir, 0.943858f, 0, 0.33035f);
    k->wind_strength = grass_or(d->wind_strength, 0.18f);
    k->wind_scroll_speed = grass_or(d->wind_scroll_speed, 4.0f);
    grass_vec3_or(k->root_color, d->root_color, 0.1f, 0.22f, 0.05f);
    grass_vec3_or(k->tip_color, d->tip_color, 0.55f, 0.78f, 0.3f);
    k->translucency = grass_or(d->translucency, 0.35f);
    grass_density_copy(k, d->density_map, d->density_channel, d->density_min, d->density_max);
    // Worst case over the rings: every tile filled with the larger of its budget and its lattice
    // count at the ring's inner distance. A ring of 40 tiles with a budget of 500 and a lattice
    // count of 600 adds 24,000. The 64-bit sum cannot wrap before the clamp below.
    u64 capacity = 0;
    for (u32 r = 0; r < f->ring_count; r++) {
        // A tile keeps at least one blade per lattice cell, so it can hold more than the budget.
        const GrassRingDesc* ring = &f->rings[r].desc;
        u32 most = grass_ring_tile_blades(ring, s->lattice_size, ring->inner);
        capacity += (u64)f->rings[r].tile_count * (most > ring->max_blades_per_tile ? most : ring->max_blades_per_tile);
    }
    if (capacity > GRASS_MAX_BLADE_CANDIDATES) capacity = GRASS_MAX_BLADE_CANDIDATES;
    k->candidate_capacity = capacity ? (u32)capacity : 1024;
    return index;
}

// Turns raw look values into the ranges grass_kind_count_instances relies on. density_box holds
// the minimum corner, then the maximum; clump holds scale, facing, pull and scale variation in
// that order.
void grass_kind_init(GrassKind* k, const MaterialBlobAsset* material, f32 alpha_cutoff, f32 wind_response,
                     const f32 root_color[3], const f32 tip_color[3], u32 n, u32 m, f32 scale_min, f32 scale_max,
                     f32 max_view_distance, f32 min_view_distance, GpuTexture density_map, u32 density_channel,
                     f32 density_falloff_exp, const f32 density_box[6], const f32 clump[4]) {
    k->asset_material = material;
    k->alpha_cutoff = grass_or(alpha_cutoff, 0.5f);
    k->wind_response = wind_response;
    grass_vec3_or(k->root_color, root_color, 1, 1, 1);
    grass_vec3_or(k->tip_color, tip_color, 1, 1, 1);
    // The far count defaults to a quarter of the near one and never exceeds it. 0 and 0 give 256
    // and 64; 100 and 300 give 100 and 100; 3 and 0 give 3 and 0, so such a kind thins out to
    // nothing.
    k->instances_per_tile_max = n ? n : 256;
    u32 mn = m ? m : k->instances_per_tile_max / 4;
    k->instances_per_tile_min = mn < k->instances_per_tile_max ? mn : k->instances_per_tile_max;
    k->scale_min = grass_or(scale_min, 0.8f);
    k->scale_max = grass_or(scale_max, 1.2f);
    // The default of 1e9 acts as no far limit, and its square still fits a float. The minimum is
    // stored unchanged, negative values included.
    k->max_view_distance = grass_or(max_view_distance, 1e9f);
    k->min_view_distance = min_view_distance;
    k->density_falloff_exp = grass_or(density_falloff_exp, 1.0f);
    grass_density_copy(k, density_map, density_channel, density_box, density_box + 3);
    k->clump_scale = clump[0];
    k->clump_facing = clump[1];
    k->clump_pull = clump[2];
    k->clump_scale_var = clump[3];
    k->frame_counter = 0;
}

// The radius is measured from the local origin, not the box centre: on each axis the end farther
// from 0 counts. A box from (-0.4, 0, -0.4) with extent (0.8, 1.5, 0.8) gives sqrt(0.16 + 2.25 +
// 0.16), about 1.6. pos_min and pos_extent must be set first; the margin is kept apart and is not
// part of the result.
f32 grass_kind_set_radius(GrassKind* k, f32 margin) {
    k->cull_margin = margin > 0 ? margin : 0.0f;
    f32 r2 = 0;
    for (u32 c = 0; c < 3; c++) {
        f32 a = fmaxf(fabsf(k->pos_min[c]), fabsf(k->pos_min[c] + k->pos_extent[c]));
        r2 += a * a;
    }
    k->bound_radius = sqrtf(r2);
    return k->bound_radius;
}

// The look and density of a mesh kind; the per-tile budget is checked by the caller (submesh kinds
// default it, geometry kinds require it).
static void grass_kind_apply_look(GrassKind* k, const GrassKindLook* l, AssetSystem* assets) {
    // With neither of the two, grass_kind_count_instances would return zero instances for good.
    QV_ASSERTF(l->material || (l->albedo_texture_path && l->albedo_texture_path[0]),
               "grass kind needs an albedo_texture_path or a material");
    const f32 box[6] = {l->density_min[0], l->density_min[1], l->density_min[2],
                        l->density_max[0], l->density_max[1], l->density_max[2]};
    const f32 clump[4] = {l->clump_scale, l->clump_facing, l->clump_pull, l->clump_scale_var};
    grass_kind_init(k, l->material, l->alpha_cutoff, l->wind_response, l->root_color, l->tip_color,
                    l->instances_per_tile_max, l->instances_per_tile_min, l->scale_min, l->scale_max,
                    l->max_view_distance, l->min_view_distance, l->density_map, l->density_channel,
                    l->density_falloff_exp, box, clump);
    k->far_lod = l->far_lod;
    k->blade_stage = l->blade_stage;
    k->assets = assets;
    // Only the load's handle is kept here. The kind counts as having an albedo once
    // grass_kind_publish_albedo stores a texture; until then it has instances only if a material
    // asset was given.
    if (assets && l->albedo_texture_path && l->albedo_texture_path[0]) {
        AssetLoadDesc d = {};
        d.path = l->albedo_texture_path;
        d.type_name = "TextureBlobAsset";
        k->albedo_asset = asset_load(assets, &d);
    }
}

// Decodes the cooked submesh into the thread's temporary arena and hands it to
// grass_add_geometry_kind, which copies it. Refused data returns GRASS_KIND_NONE before anything
// is appended, so the field's kind indices stay as they were.
u32 grass_add_mesh_kind(GrassSystem* s, u32 field, AssetSystem* assets, const GrassMeshKindDesc* d) {
    QV_ASSERTF(d && d->submesh.record, "submesh required");
    Arena* temp = thread_temp_arena();
    TempScope scope = temp_scope_begin(temp);
    Allocator scratch;
    arena_allocator(&scratch, temp);
    SubMeshDesc m = {};
    const char* error = nullptr;
    u32 index = GRASS_KIND_NONE;
    if (!submesh_blob_decode_streams(&d->submesh, &m, &scratch, &error)) {
        QV_LOG_ERROR("rendering", "grass mesh kind: cooked submesh refused (%); no kind added", error);
    } else if (m.index_format != 0 || !m.positions || !m.vertex_count || !m.index_count) {
        QV_LOG_ERROR("rendering", "grass mesh kind: cooked submesh has no 16-bit geometry (% vertices, % indices); no kind added",
                     m.vertex_count, m.index_count);
    } else {
        GrassGeometryKindDesc g = {};
        g.positions = m.positions;
        // Made even when the submesh has no texture coordinates, because grass_add_geometry_kind
        // asserts on a null uvs pointer.
        f32* uvs = (f32*)arena_push(temp, (u64)m.vertex_count * 2 * sizeof(f32), 4, 1);
        if (m.uvs) memcpy(uvs, m.uvs, (u64)m.vertex_count * 2 * sizeof(f32));
        g.uvs = uvs;
        g.vertex_count = m.vertex_count;
        g.indices = (const u16*)m.indices;
        g.index_count = m.index_count;
        // The cooked bounds become the quantization box of the packed vertices, so they must
        // enclose every position.
        const SubMeshBlobAsset* rec = d->submesh.record;
        for (u32 c = 0; c < 3; c++) {
            g.pos_min[c] = rec->aabb_min[c];
            g.pos_extent[c] = rec->aabb_max[c] - rec->aabb_min[c];
        }
        g.look = d->look;
        // Must come before the call below, which asserts on a budget of 0.
        if (g.look.instances_per_tile_max == 0) g.look.instances_per_tile_max = 256;
        index = grass_add_geometry_kind(s, field, assets, &g);
    }
    // Frees the decoded streams, so it has to follow the copy made by grass_add_geometry_kind.
    temp_scope_end(scope);
    return index;
}

// Copies all geometry, so the caller's arrays may go after the return. The steps depend on each
// other: the look sets the per-tile budget used for the capacity, and the box must be stored
// before vertices are packed and the radius is taken.
u32 grass_add_geometry_kind(GrassSystem* s, u32 field, AssetSystem* assets, const GrassGeometryKindDesc* d) {
    QV_ASSERTF(d, "desc required");
    QV_ASSERTF(d->positions && d->uvs && d->indices, "positions/uvs/indices required");
    QV_ASSERTF(d->vertex_count && d->index_count, "non-empty geometry required");
    QV_ASSERTF(d->look.instances_per_tile_max > 0, "instances_per_tile_max > 0 required");
    GrassField* f = grass_field_get(s, field);
    u32 index;
    GrassKind* k = grass_kind_append(s, f, &index);
    grass_kind_apply_look(k, &d->look, assets);
    for (u32 c = 0; c < 3; c++) {
        k->pos_min[c] = d->pos_min[c];
        // grass_pack_vertex divides by the extent, so a flat axis needs a nonzero one. The
        // comparison is also false for NaN, which then takes the small value too.
        k->pos_extent[c] = d->pos_extent[c] >= 1e-6f ? d->pos_extent[c] : 1e-6f;
    }
    k->vertex_count = d->vertex_count;
    k->index_count = d->index_count;
    k->vertices = (u64*)s->allocator.alloc(s->allocator.user, (u64)d->vertex_count * 8, 8, 0);
    for (u32 v = 0; v < d->vertex_count; v++)
        k->vertices[v] = grass_pack_vertex(&d->positions[v * 3], &d->uvs[v * 2], k->pos_min, k->pos_extent);
    k->indices = (u16*)s->allocator.alloc(s->allocator.user, (u64)d->index_count * 2, 8, 0);
    memcpy(k->indices, d->indices, (u64)d->index_count * 2);
    // Room for the full near budget on every tile that can be visible, up to the limit in
    // grass_mesh_capacity.
    k->candidate_capacity = grass_mesh_capacity(k->instances_per_tile_max, grass_field_total_tiles(f));
    k->tile_capacity = grass_field_total_tiles(f);
    // One entry per tile that can be visible; grass_kind_count_instances refills this list and
    // stops at its capacity.
    k->tiles =
        (GrassMeshTile*)s->allocator.alloc(s->allocator.user, (u64)k->tile_capacity * sizeof(GrassMeshTile), 8, 1);
    grass_kind_set_radius(k, d->look.cull_margin);
    return index;
}

// Builds two upright quads that cross at right angles on the local y axis and adds them as a
// geometry kind. The arrays live on the stack, which works because the callee copies them.
u32 grass_add_billboard_kind(GrassSystem* s, u32 field, AssetSystem* assets, const GrassBillboardKindDesc* d) {
    QV_ASSERTF(d, "desc required");
    const GrassSizeSource* src = d->size_source;
    // A given width wins, then the larger horizontal side of the size source, then 0.8.
    f32 w = d->width > 0 ? d->width : src ? fmaxf(src->max[0] - src->min[0], src->max[2] - src->min[2]) : 0.8f;
    f32 y0 = 0, y1 = d->height;
    // A given height stands on y = 0; otherwise the card spans the source's own vertical range,
    // which may start above or below 0.
    if (!(d->height > 0)) {
        y0 = src ? src->min[1] : 0.0f;
        y1 = src ? src->max[1] : 0.0f;
    }
    // Catches a missing or flat source: no height and no source gives 0 to 1.5, and a source flat
    // at 0.2 gives 0.2 to 1.7.
    if (!(y1 > y0)) y1 = y0 + 1.5f;
    f32 h = w / 2;
    // Vertices 0 to 3 lie in the plane z = 0 and 4 to 7 in x = 0, each quad going round from its
    // bottom edge to its top. The indices and texture coordinates below depend on this order.
    const f32 positions[8 * 3] = {-h, y0, 0, h, y0, 0, h, y1, 0, -h, y1, 0, 0, y0, -h, 0, y0, h, 0, y1, h, 0, y1, -h};
    f32 u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    // Unless both extents are positive, the whole texture is used.
    if (d->uv_extent[0] > 0 && d->uv_extent[1] > 0) {
        u0 = d->uv_min[0], v0 = d->uv_min[1];
        u1 = u0 + d->uv_extent[0], v1 = v0 + d->uv_extent[1];
    }
    // The bottom vertices take v1 and the top ones v0, so v grows downwards on the card.
    const f32 uvs[8 * 2] = {u0, v1, u1, v1, u1, v0, u0, v0, u0, v1, u1, v1, u1, v0, u0, v0};
    const u16 indices[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    GrassGeometryKindDesc g = {};
    g.positions = positions;
    g.uvs = uvs;
    g.vertex_count = 8;
    g.indices = indices;
    g.index_count = 12;
    const f32 pos_min[3] = {-h, y0, -h}, pos_extent[3] = {w, y1 - y0, w};
    memcpy(g.pos_min, pos_min, sizeof pos_min);
    memcpy(g.pos_extent, pos_extent, sizeof pos_extent);
    g.look = d->look;
    // Comes after the look is copied, so a billboard kind has no blade stage even if its look
    // names one.
    g.look.blade_stage = nullptr;
    return grass_add_geometry_kind(s, field, assets, &g);
}

// Pairs with the acquire load in grass_kind_albedo: a reader that sees the handle also sees
// everything written before it was published.
void grass_kind_publish_albedo(GrassKind* kind, GpuTexture texture) {
    __atomic_store_n(&kind->albedo_texture, texture, __ATOMIC_RELEASE);
}

GpuTexture grass_kind_albedo(const GrassKind* kind) {
    return __atomic_load_n(&kind->albedo_texture, __ATOMIC_ACQUIRE);
}

// Rebuilds the kind's tile list and instance total from the field's visible tiles, which must be
// current. Both counts are cleared first, so a kind with neither albedo nor material ends with no
// instances instead of last time's.
void grass_kind_count_instances(GrassField* f, GrassKind* k) {
    k->visible_tile_count = 0;
    k->instance_total = 0;
    if (!grass_kind_albedo(k) && !k->asset_material) return;
    f32 lo = k->min_view_distance, hi = k->max_view_distance;
    // An empty or reversed range gives a slope of 0 instead of a division by zero.
    f32 g = hi - lo > 0 ? 1.0f / (hi - lo) : 0.0f;
    u32 written = 0, total = 0;
    for (u32 i = 0; i < f->visible_count; i++) {
        // Distances are compared squared, so only kept tiles pay for a square root. A tile exactly
        // at the minimum is kept, one exactly at the maximum is not.
        const GrassVisibleTile* t = &f->visible[i];
        // A negative minimum keeps the near tiles (its square would hide them).
        if ((lo > 0 && t->distance_sq < lo * lo) || !(t->distance_sq < hi * hi)) continue;
        // Position in the view range, from 0 at the minimum to 1 at the maximum. With the default
        // far limit of 1e9 it stays near 0, so tiles at ordinary distances keep almost the full
        // budget.
        f32 u = fminf(fmaxf((sqrtf(t->distance_sq) - lo) * g, 0.0f), 1.0f);
        f32 mx = (f32)k->instances_per_tile_max, mn = (f32)k->instances_per_tile_min;
        // Blends from the near count to the far one and rounds. With 256 and 64, a range of 0 to
        // 100, exponent 1 and a tile at 50, u is 0.5 and the result is 160.
        u32 instances = (u32)(powf(u, k->density_falloff_exp) * (mn - mx) + mx + 0.5f);
        if (instances == 0) continue;
        // Leaves the total in step with the tiles actually stored, since the skipped tile's
        // instances are not added.
        if (written == k->tile_capacity) break;
        k->tiles[written++] = {t->x, t->z, t->tile_size, 0, instances, {}};
        total += instances;
    }
    k->visible_tile_count = written;
    k->instance_total = total;
}

// ---- Packing ----

u16 grass_half(f32 value) {
    // NaN is the one value unequal to itself; it packs as 0.
    return gpu_float_to_half(value == value ? value : 0.0f);
}

// The low word holds x, y and z in 10 bits each from bit 0 up, the high word u and v as half
// floats. Positions are relative to the box, so unpacking needs the same pos_min and pos_extent.
// The step is extent / 1023: about 1.5 mm on a height of 1.5 m.
u64 grass_pack_vertex(const f32 p[3], const f32 uv[2], const f32 pos_min[3], const f32 pos_extent[3]) {
    u32 position = 0;
    for (u32 c = 0; c < 3; c++) position |= unorm_from_float((p[c] - pos_min[c]) / pos_extent[c], 10) << (10 * c);
    u32 texcoord = (u32)grass_half(uv[0]) | (u32)grass_half(uv[1]) << 16;
    return (u64)position | (u64)texcoord << 32;
}

// Packs 16 bytes: xy in words 0 and 1, scale and angle in word 2, the bits of value in word 3. The
// angle is wrapped by one turn only, so it must lie from -2π up to, but not including, 4π.
GrassInstance grass_pack_instance(u64 xy, f32 value, f32 angle, f32 scale) {
    const f32 two_pi = 6.2831855f;
    f32 a = angle;
    // The order matters: adding a turn to a tiny negative angle such as -1e-9 rounds to exactly
    // two_pi, which the second test brings back to 0.
    if (a < 0) a += two_pi;
    if (a >= two_pi) a -= two_pi;
    GrassInstance out;
    out.words[0] = (u32)xy;
    out.words[1] = (u32)(xy >> 32);
    // The factor is 1 / 2π, so the stored angle is a fraction of a turn: -π/2 wraps to 3π/2 and is
    // stored as 0.75 of the 16-bit range.
    out.words[2] = (u32)grass_half(scale) << 16 | unorm_from_float(a * 0.15915494f, 16);
    memcpy(&out.words[3], &value, 4);
    return out;
}

// Truncated signed 16-bit of clamp(x, -1, 1) × 32767; NaN packs as 0.
static u32 grass_snorm16(f32 x) {
    f32 c = x == x ? fminf(fmaxf(x, -1.0f), 1.0f) : 0.0f;
    // The step through u16 drops the sign extension; otherwise a negative x would set the upper
    // half, where grass_pack_blade puts y. -1 gives 0x8001.
    return (u32)(u16)(i16)(c * 32767.0f);
}

GrassBladeCandidate grass_pack_blade(const f32 position[3], f32 q0, f32 height, f32 width, f32 bend, const f32 n[3]) {
    GrassBladeCandidate c;
    c.x = position[0], c.y = position[1], c.z = position[2];
    c.q0_height = unorm_from_float(q0, 16) | (u32)grass_half(height) << 16;
    c.width_bend = (u32)grass_half(width) | (u32)grass_half(bend) << 16;
    // Octahedral encoding: dividing by the sum of absolute values makes the normal's length
    // irrelevant. A zero normal stores (0, 0), the same as one pointing along +z.
    f32 sum = fabsf(n[0]) + fabsf(n[1]) + fabsf(n[2]);
    f32 ox = sum > 0 ? n[0] / sum : 0.0f, oy = sum > 0 ? n[1] / sum : 0.0f;
    // Normals with negative z fold over the diagonals into the corners of the square. Both results
    // are computed before ox and oy change, since each needs the other's old value. (0, 0, -1)
    // becomes (1, 1), because a zero component counts as positive.
    if (n[2] < 0) {
        f32 sx = n[0] >= 0 ? 1.0f : -1.0f, sy = n[1] >= 0 ? 1.0f : -1.0f;
        f32 fx = (1 - fabsf(oy)) * sx, fy = (1 - fabsf(ox)) * sy;
        ox = fx, oy = fy;
    }
    c.normal_oct = grass_snorm16(ox) | grass_snorm16(oy) << 16;
    return c;
}

// Removes at most one suffix, so "noise_tex" and "noise" hash alike while "a_cube_tex" hashes as
// "a_cube". The name must not be null.
u32 grass_texture_binding_hash(const char* name) {
    size_t len = strlen(name);
    if (len >= 4 && memcmp(name + len - 4, "_tex", 4) == 0)
        len -= 4;
    else if (len >= 5 && memcmp(name + len - 5, "_cube", 5) == 0)
        len -= 5;
    return fnv1a32_bytes(name, len);
}

// ---- Cooked grass types ----

// One reference of a grass record: its path read with a checked read and, when not empty, its type
// hash. Null on success, else the reason.
static const char* grass_check_ref(const TerrainBlobAsset* t, u32 size, const TerrainTextureRef* ref, const char* type,
                                   u32 required, const char** path) {
    // path ends up null when the string cannot be read, "" when it is empty, and the text
    // otherwise, even if the type is wrong. Callers therefore test it for null before putting it
    // in a message.
    const char* error = nullptr;
    u32 len = 0;
    *path = asset_blob_string(t, size, &ref->path, &len, &error);
    if (!*path) return error;
    if (len == 0) {
        *path = "";
        // An empty optional reference passes without a look at its type hash.
        return required ? "is empty" : nullptr;
    }
    return ref->typehash == blob_type_hash(type) ? nullptr : "names another asset type";
}

static bool grass_finite(const f32* v, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (!isfinite(v[i])) return false;
    return true;
}

// Has to pass before minimum and maximum are compared: a comparison with NaN is false and would
// let the pair through.
static bool grass_type_numbers_finite(const TerrainGrassTypeBlob* g) {
    const f32 numbers[] = {g->scale_xz_min,  g->scale_xz_max,  g->scale_y_min,   g->scale_y_max,
                           g->alpha_cutoff,  g->wind_response, g->root_color[0], g->root_color[1],
                           g->root_color[2], g->tip_color[0],  g->tip_color[1],  g->tip_color[2]};
    return grass_finite(numbers, sizeof numbers / sizeof numbers[0]);
}

// Null when the level keeps to the limits, else the reason (written into `why`).
static const char* grass_check_lod(const TerrainBlobAsset* t, u32 size, const TerrainGrassLodBlob* l, char* why,
                                   u32 why_size) {
    const char* path = nullptr;
    // A generated billboard may leave the model empty, but a model it does name must still be a
    // ModelBlobAsset.
    const char* error = grass_check_ref(t, size, &l->model, "ModelBlobAsset", l->generate_billboard ? 0u : 1u, &path);
    if (error) {
        fmt_buf(why, why_size, "model reference '%' %", FMT_ARGS(path ? path : "", error));
        return why;
    }
    const f32 numbers[] = {l->billboard_width,     l->billboard_height,       l->billboard_uv_min[0],
                           l->billboard_uv_min[1], l->billboard_uv_extent[0], l->billboard_uv_extent[1],
                           l->min_view_distance,   l->max_view_distance,      l->density_falloff_exp};
    if (!grass_finite(numbers, sizeof numbers / sizeof numbers[0]))
        return "a size, texture rectangle, view distance or falloff is not finite";
    // A maximum of 0 takes the kind's default (no far limit).
    if (l->min_view_distance < 0 || l->max_view_distance < 0 ||
        (l->max_view_distance > 0 && !(l->min_view_distance < l->max_view_distance))) {
        // 0 to 60 passes, 60 to 60 does not, and 30 to 0 passes because the far limit is then off.
        fmt_buf(why, why_size, "view distances % to % (need 0 <= min < max)",
                FMT_ARGS(l->min_view_distance, l->max_view_distance));
        return why;
    }
    // A mesh level may leave the maximum at 0, as grass_add_mesh_kind replaces it with 256. A
    // billboard goes straight to grass_add_geometry_kind, which asserts on 0, so it is refused
    // here.
    if (l->instances_per_tile_max > GRASS_MAX_INSTANCES_PER_TILE ||
        l->instances_per_tile_min > l->instances_per_tile_max ||
        (l->generate_billboard && l->instances_per_tile_max == 0)) {
        fmt_buf(why, why_size, "instances per tile % to % (need min <= max, 1 to %)",
                FMT_ARGS(l->instances_per_tile_min, l->instances_per_tile_max, GRASS_MAX_INSTANCES_PER_TILE));
        return why;
    }
    return nullptr;
}

// Checks each record and writes the usable ones to out, without gaps, up to capacity. The entries
// point into the blob, so it must outlive them. A bad type is logged and dropped alone; only an
// unreadable type array loses all grass.
u32 grass_types_read(const TerrainBlobAsset* t, u32 size, GrassTypeSource* out, u32 capacity) {
    const char* error = nullptr;
    u32 count = 0;
    // Records are addressed in place: the checked read guarantees 4-byte alignment, which is all
    // these records need.
    const TerrainGrassTypeBlob* types = (const TerrainGrassTypeBlob*)asset_blob_array(
        t, size, &t->grass_types, sizeof(TerrainGrassTypeBlob), "TerrainGrassTypeBlob", &count, &error);
    if (error) {
        QV_LOG_ERROR("rendering", "terrain grass types: %; no grass", error);
        return 0;
    }
    u32 kept = 0;
    // reason may point into this buffer, which the next type overwrites, so it is logged within
    // the same pass.
    char why[160];
    for (u32 i = 0; i < count && kept < capacity; i++) {
        const TerrainGrassTypeBlob* g = &types[i];
        const char* albedo = nullptr;
        const char* density = nullptr;
        const char* reason = nullptr;
        u32 lod_count = 0;
        const TerrainGrassLodBlob* lods = nullptr;
        // The first failing check supplies the reason, and the levels are read only after the
        // type's own fields pass.
        if ((error = grass_check_ref(t, size, &g->albedo, "TextureBlobAsset", 1, &albedo))) {
            fmt_buf(why, sizeof why, "albedo reference %", FMT_ARGS(error));
            reason = why;
        } else if ((error = grass_check_ref(t, size, &g->density_map, "TextureBlobAsset", 0, &density))) {
            fmt_buf(why, sizeof why, "density map reference '%' %", FMT_ARGS(density ? density : "", error));
            reason = why;
        } else if (g->density_channel > 3) {
            fmt_buf(why, sizeof why, "density channel % (0 to 3)", FMT_ARGS(g->density_channel));
            reason = why;
        } else if (!grass_type_numbers_finite(g) || g->scale_xz_min > g->scale_xz_max ||
                   g->scale_y_min > g->scale_y_max) {
            reason = "scales, alpha cutoff, wind response or colours not finite, or a scale min above its max";
        } else {
            lods = (const TerrainGrassLodBlob*)asset_blob_array(t, size, &g->lods, sizeof(TerrainGrassLodBlob),
                                                                "TerrainGrassLodBlob", &lod_count, &error);
            if (error) {
                fmt_buf(why, sizeof why, "levels: %", FMT_ARGS(error));
                reason = why;
            } else if (lod_count == 0) {
                reason = "no levels";
            }
            // One bad level drops the whole type, not just that level.
            for (u32 l = 0; !reason && l < lod_count; l++) {
                // Separate from why, because the level's text is an argument of the message
                // formatted into why.
                char lod_why[128];
                const char* e = grass_check_lod(t, size, &lods[l], lod_why, sizeof lod_why);
                if (e) {
                    fmt_buf(why, sizeof why, "level %: %", FMT_ARGS(l, e));
                    reason = why;
                }
            }
        }
        if (reason) {
            QV_LOG_ERROR("rendering", "terrain grass type % ('%'): %; kind dropped", i, albedo ? albedo : "", reason);
            continue;
        }
        // Keeps the index from the blob, which differs from the output position once a type was
        // dropped: if type 1 of 0 to 2 is bad, out[1] carries index 2.
        out[kept++] = {i, g, lods, lod_count};
    }
    return kept;
}
