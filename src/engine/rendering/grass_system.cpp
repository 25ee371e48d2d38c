// grass_system.cpp: grass fields on the CPU: system and field lifecycle, ring grids, snapping,
// tile selection with its buckets and per-field regions, the per-frame update and quality factors.
#include "engine/rendering/grass_system.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/grass_feature.h"
#include "engine/rendering/grass_mesh.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/terrain.h"
#include "lib/blob_asset.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Callers leave members such as field_count, kind_count and valid unset and read them later, so
// this memory has to arrive zeroed.
static void* grass_alloc(GrassSystem* s, u64 size) {
    return s->allocator.alloc(s->allocator.user, size, 8, 1);
}

static void grass_free(GrassSystem* s, void* p) {
    if (p) s->allocator.free(s->allocator.user, p);
}

// ---- System ----

GrassSystem* grass_system_create(const Allocator* allocator, const GrassSystemDesc* desc) {
    // A null desc and zero members both lead to the defaults: 4096 tiles, a lattice of 1 and room
    // for 4 fields.
    GrassSystemDesc d = desc ? *desc : GrassSystemDesc{};
    GrassSystem* s = (GrassSystem*)allocator->alloc(allocator->user, sizeof(GrassSystem), 8, 1);
    s->allocator = *allocator;
    s->max_visible_tiles_per_frame = d.max_visible_tiles_per_frame ? d.max_visible_tiles_per_frame : 4096;
    s->lattice_size = d.lattice_size > 0 ? d.lattice_size : 1.0f;
    s->fields = (GrassField**)array_grow(nullptr, &s->field_capacity, d.max_fields ? d.max_fields : 4,
                                         sizeof(GrassField*), 0, &s->allocator, 1);
    // Sized once here and not grown by the update, which is why grass_field_create and
    // grass_system_update both check against max_visible_tiles_per_frame.
    s->tiles = (GrassTile*)grass_alloc(s, (u64)s->max_visible_tiles_per_frame * sizeof(GrassTile));
    s->far_lod_enabled = 1;
    s->quality[0] = s->quality[1] = 1.0f;
    return s;
}

// The kinds go first and the field last, since the rings and kinds are reached through it.
static void grass_field_free(GrassSystem* s, GrassField* f) {
    grass_field_kinds_free(s, f);
    for (u32 r = 0; r < f->ring_count; r++) {
        grass_free(s, f->rings[r].offsets);
        grass_free(s, f->rings[r].positions);
    }
    grass_free(s, f->visible);
    grass_free(s, f->scratch);
    grass_free(s, f->scratch_bucket);
    grass_free(s, f);
}

void grass_system_destroy(GrassSystem* s) {
    if (!s) return;
    for (u32 i = 0; i < s->field_count; i++)
        if (s->fields[i]) grass_field_free(s, s->fields[i]);
    grass_system_release_gpu(s);
    grass_free(s, s->fields);
    grass_free(s, s->tiles);
    // The system goes last because grass_free reads the allocator out of it.
    grass_free(s, s);
}

// ---- Fields ----

static void grass_ring_defaults(GrassRingDesc* r) {
    // The negated comparisons also catch negative values and NaN, not just zero.
    if (!(r->tile_size > 0)) r->tile_size = 7.0f;
    if (!(r->outer > 0)) r->outer = 100.0f;
    if (r->max_blades_per_tile == 0) r->max_blades_per_tile = 256;
    // Must follow the default for the maximum, which it is derived from: 256 gives 64.
    if (r->min_blades_per_tile == 0) r->min_blades_per_tile = r->max_blades_per_tile >> 2;
    if (!(r->falloff_exp > 0)) r->falloff_exp = 2.0f;
}

// Tiles across the ring's square grid: ceil(2 outer / tile size) rounded up to even. Grids of
// 65536 and more across report 65536 (refused by the tile-count check before anything is made).
static u32 grass_ring_tiles_across(const GrassRingDesc* r) {
    // The defaults, outer 100 and tile size 7, give 28.57, so 29, then 30 across. An even count
    // puts as many tiles on each side of the snapped centre. The negated test below also sends NaN
    // and infinity to the refused size, before the cast to u32.
    f32 k = ceilf(2.0f * r->outer / r->tile_size);
    if (!(k < 65536.0f)) return 65536;
    u32 across = (u32)k;
    return across + (across & 1);
}

// The upper limit of one selection: every tile of every ring. The creation check keeps this sum
// within 32 bits.
u32 grass_field_max_selected_tiles(const GrassField* f) {
    u32 total = 0;
    for (u32 r = 0; r < f->ring_count; r++) total += f->rings[r].tile_count;
    return total;
}

// Fills the defaults into a copy of the desc, checks the rings, builds their grids and returns the
// slot index that the other field calls take. The checks come before the first allocation.
u32 grass_field_create(GrassSystem* s, const GrassFieldDesc* desc) {
    QV_ASSERTF(desc, "GrassFieldDesc required");
    GrassFieldDesc d = *desc;
    if (d.ring_count == 0) d.ring_count = 1;
    QV_ASSERTF(d.ring_count <= GRASS_MAX_RINGS, "too many rings");
    u64 selectable = 0;
    for (u32 r = 0; r < d.ring_count; r++) {
        GrassRingDesc* ring = &d.rings[r];
        grass_ring_defaults(ring);
        QV_ASSERTF(ring->outer > ring->inner, "ring outer > inner required");
        QV_ASSERTF(ring->max_blades_per_tile <= GRASS_MAX_BLADES_PER_TILE,
                   "ring max_blades_per_tile exceeds bucket capacity");
        QV_ASSERTF(ring->max_blades_per_tile >= ring->min_blades_per_tile, "max >= min");
        u64 across = grass_ring_tiles_across(ring);  // in 64 bits: a huge grid must not wrap into a pass
        selectable += across * across;
    }
    // The selection depends on the camera; refusing here the rings that could ever select more
    // than the blade tile buffer holds keeps every frame within it.
    QV_ASSERTF(selectable <= s->max_visible_tiles_per_frame,
               "rings can select % tiles, more than max_visible_tiles_per_frame %", selectable,
               s->max_visible_tiles_per_frame);
    if (!(d.tile_y_max > d.tile_y_min)) d.tile_y_max = d.tile_y_min + 4.0f;
    // Only the x extent decides: if it is empty, the bounds of all three axes are replaced,
    // including the base height that grass_field_height_info takes from bounds_min[1].
    if (!(d.bounds_max[0] > d.bounds_min[0])) {
        const f32 lo[3] = {-10000, 0, -10000}, hi[3] = {10000, 0, 10000};
        memcpy(d.bounds_min, lo, sizeof lo);
        memcpy(d.bounds_max, hi, sizeof hi);
    }
    if (d.mesh_kind_capacity == 0) d.mesh_kind_capacity = 8;

    GrassField* f = (GrassField*)grass_alloc(s, sizeof(GrassField));
    // The copy with its defaults is what gets stored, so later code can divide by tile_size
    // without checking it again.
    f->desc = d;
    f->ring_count = d.ring_count;
    u32 total = 0;
    for (u32 r = 0; r < d.ring_count; r++) {
        GrassRingState* ring = &f->rings[r];
        ring->desc = d.rings[r];
        // The same function as in the check above, so the grids built here are the ones that were
        // counted.
        u32 L = grass_ring_tiles_across(&ring->desc);
        ring->tiles_across = L;
        ring->tile_count = L * L;
        ring->offsets = (f32*)grass_alloc(s, (u64)ring->tile_count * 2 * sizeof(f32));
        ring->positions = (f32*)grass_alloc(s, (u64)ring->tile_count * 2 * sizeof(f32));
        f32 half = (f32)L / 2.0f;
        for (u32 j = 0; j < L; j++)
            for (u32 k = 0; k < L; k++) {
                f32* o = &ring->offsets[(k + j * L) * 2];
                // Offsets lead from the snapped centre to the tile's lowest corner. With 30 tiles
                // of 7 units they run from -105 to 98, and the last tile ends at 105.
                o[0] = ((f32)k - half) * ring->desc.tile_size;
                o[1] = ((f32)j - half) * ring->desc.tile_size;
            }
        total += ring->tile_count;
    }
    f->visible_capacity = total;
    f->visible = (GrassVisibleTile*)grass_alloc(s, (u64)total * sizeof(GrassVisibleTile));
    // The scratch arrays hold every tile of every ring, which is why grass_field_select can write
    // to them without a bounds test.
    f->scratch = (GrassTile*)grass_alloc(s, (u64)total * sizeof(GrassTile));
    f->scratch_bucket = (u8*)grass_alloc(s, total);

    // Takes the first slot freed by a destroyed field, so an old index can come to name a new
    // field. The array grows only when no slot is free.
    u32 slot = 0;
    while (slot < s->field_count && s->fields[slot]) slot++;
    if (slot == s->field_count) {
        if (s->field_count == s->field_capacity)
            s->fields = (GrassField**)array_grow(s->fields, &s->field_capacity, s->field_count + 1, sizeof(GrassField*),
                                                 s->field_limit, &s->allocator, 1);
        s->field_count++;
    }
    s->fields[slot] = f;
    return slot;
}

// The index must name a live field. The pointer stays good until that field is destroyed: growing
// the array moves the pointers in it, not the fields.
GrassField* grass_field_get(GrassSystem* s, u32 field) {
    QV_ASSERTF(field < s->field_count, "field index out of range");
    QV_ASSERTF(s->fields[field], "field slot is empty");
    return s->fields[field];
}

// An already empty slot is accepted here, unlike in grass_field_get.
void grass_field_destroy(GrassSystem* s, u32 field) {
    QV_ASSERTF(field < s->field_count, "field index out of range");
    if (!s->fields[field]) return;
    GrassField* f = s->fields[field];
    // The material handles live in the kinds, so they are released before the field is freed. The
    // renderer is the one given to the latest update; without one there is nothing to release
    // through.
    for (u32 k = 0; s->renderer && k < f->kind_count; k++) {
        const u64 materials[2] = {f->kinds[k].material, f->kinds[k].pending_material};
        for (u64 m : materials)
            if (m) renderer_release_material(s->renderer, m);
    }
    grass_field_free(s, f);
    // The slot stays, empty, and field_count does not shrink, so the indices of other fields keep
    // their meaning.
    s->fields[field] = nullptr;
}

// ---- Per frame ----

// The tile cell under a camera coordinate, held to the cells 32 bits can name (a camera at NaN
// stays at the origin).
static i32 grass_ring_cell(f32 v, f32 size) {
    // Adding 0.5 picks the nearest tile corner: with 7 unit tiles, 10 gives cell 1 (centre at 7)
    // and 11 gives cell 2 (centre at 14). The upper limit is the largest float below 2^31.
    return mesh_quant_saturate(floorf(v / size + 0.5f), -2147483648.0f, 2147483520.0f, 1.0f, 0.0f);
}

void grass_ring_snap(GrassRingState* ring, f32 x, f32 z) {
    f32 size = ring->desc.tile_size;
    i32 cx = grass_ring_cell(x, size), cz = grass_ring_cell(z, size);
    // Positions change only when the camera reaches another cell. The valid flag forces the first
    // fill, when the stored cell means nothing yet.
    if (ring->valid && ring->cell[0] == cx && ring->cell[1] == cz) return;
    for (u32 i = 0; i < ring->tile_count; i++) {
        // Computed from the cell number each time, not moved from the old position, so no rounding
        // error builds up.
        ring->positions[i * 2] = (f32)cx * size + ring->offsets[i * 2];
        ring->positions[i * 2 + 1] = (f32)cz * size + ring->offsets[i * 2 + 1];
    }
    ring->cell[0] = cx;
    ring->cell[1] = cz;
    ring->valid = 1;
}

u32 grass_lattice_cells_across(f32 tile_size, f32 lattice_size) {
    // 65,536 across would square to 0 in 32 bits, and the divisions by the cells would trap.
    f32 across = tile_size / lattice_size;
    // A fraction of a cell is dropped: 7.5 over 1 gives 7. NaN fails the first test and gives 1.
    // The limit of 65535 squares to 4,294,836,225, which still fits in 32 bits.
    return across >= 1.0f ? (across < 65535.0f ? (u32)across : 65535u) : 1u;
}

static u32 grass_cells_per_tile(f32 tile_size, f32 lattice_size) {
    u32 n = grass_lattice_cells_across(tile_size, lattice_size);
    return n * n;
}

// Falls from the maximum at the inner edge to the minimum at the outer, then rounds down to the
// same whole number of blades in every cell, at least 1. With the defaults and a lattice of 1,
// distance 50 gives t = 0.5, f = 0.25, a count of 208, 4 per cell and 196 blades.
u32 grass_ring_tile_blades(const GrassRingDesc* r, f32 lattice_size, f32 d) {
    u32 cells = grass_cells_per_tile(r->tile_size, lattice_size);
    f32 span = fmaxf(r->outer - r->inner, 1.0f);
    f32 t = fminf(fmaxf((d - r->inner) / span, 0.0f), 1.0f);  // NaN distances count as the inner edge
    f32 f = powf(t, r->falloff_exp);
    f32 mx = (f32)r->max_blades_per_tile, mn = (f32)r->min_blades_per_tile;
    u32 count = (u32)ceilf(mx + (mn - mx) * f);
    u32 per_cell = count / cells;
    return cells * (per_cell ? per_cell : 1);
}

// Bucket b stands for 2 << b blades per tile, and a tile goes to the smallest one that holds it:
// 245 and 256 go to bucket 7 (256), 257 to bucket 8 if there is one, else the last. Counts up to 2
// return early because __builtin_clz is undefined for 0.
u32 grass_bucket_for_blades(u32 blades) {
    if (blades <= 2) return 0;
    u32 log2 = 31 - (u32)__builtin_clz(blades - 1);
    return log2 < GRASS_BUCKET_COUNT - 1 ? log2 : GRASS_BUCKET_COUNT - 1;
}

// Selects the field's tiles into its scratch; the selected count.
static u32 grass_field_select(GrassSystem* s, GrassField* f, f32 cx, f32 cz, const Frustum* frustum,
                              u32 bucket_counts[GRASS_BUCKET_COUNT]) {
    f->visible_count = 0;
    u32 n = 0;
    for (u32 r = 0; r < f->ring_count; r++) {
        const GrassRingState* ring = &f->rings[r];
        if (!ring->valid) continue;
        const GrassRingDesc* rd = &ring->desc;
        // Blades per cell at the start of the next ring. The scatter fades out those numbered at
        // or above it; after the last ring it stays 0, so the grass thins to nothing.
        u32 next = 0;
        if (r + 1 < f->ring_count) {
            const GrassRingDesc* nd = &f->rings[r + 1].desc;
            next = nd->max_blades_per_tile / grass_cells_per_tile(nd->tile_size, s->lattice_size);
        }
        // reach is half the tile's diagonal, the radius of a circle around the whole tile.
        f32 half = rd->tile_size * 0.5f, reach = rd->tile_size * 0.7071f;
        for (u32 i = 0; i < ring->tile_count; i++) {
            f32 x = ring->positions[i * 2], z = ring->positions[i * 2 + 1];
            f32 dx = x + half - cx, dz = z + half - cz;
            f32 d = sqrtf(dx * dx + dz * dz);
            // Keeps a tile if that circle touches the ring: at size 7 and outer 100, a centre 104
            // away still counts. A tile on a border can be selected by both rings, and the scatter
            // then sorts out its blades by their own distances.
            if (!(rd->inner <= d + reach && d - reach < rd->outer)) continue;
            if (!terrain_box_visible(x, z, rd->tile_size, f->desc.tile_y_min, f->desc.tile_y_max, frustum)) continue;
            u32 blades = grass_ring_tile_blades(rd, s->lattice_size, d);
            u32 b = grass_bucket_for_blades(blades);
            f->scratch[n] = {x, z, blades, next, rd->tile_size, rd->inner, rd->outer, 0};
            f->scratch_bucket[n] = (u8)b;
            n++;
            bucket_counts[b]++;
            if (f->visible_count < f->visible_capacity) f->visible[f->visible_count++] = {x, z, rd->tile_size, d * d};
        }
    }
    return n;
}

// Writes the selected tiles bucket by bucket from `first` in the blade tile buffer and fills the
// bucket table.
static void grass_field_write_tiles(GrassSystem* s, GrassField* f, u32 n, u32 first,
                                    const u32 bucket_counts[GRASS_BUCKET_COUNT]) {
    // A counting sort: at[b] is where bucket b writes its next tile. With first = 10 and 3 tiles
    // in bucket 0 and 2 in bucket 2, the buckets start at 10, 13 and 13.
    u32 at[GRASS_BUCKET_COUNT];
    u32 tiles_before = 0;
    for (u32 b = 0; b < GRASS_BUCKET_COUNT; b++) {
        at[b] = first + tiles_before;
        // Every tile in a bucket takes per_tile instance numbers, so dividing such a number by
        // per_tile gives the tile's index within the region. In the example above, bucket 2 starts
        // at 3 * 8 = 24 and covers 16.
        u32 per_tile = 2u << b;
        // An empty bucket reads as empty, not as the last frame that had tiles in it.
        f->buckets[b] = bucket_counts[b] ? GrassBucket{tiles_before * per_tile, bucket_counts[b] * per_tile, per_tile}
                                         : GrassBucket{};
        tiles_before += bucket_counts[b];
    }
    for (u32 i = 0; i < n; i++) s->tiles[at[f->scratch_bucket[i]]++] = f->scratch[i];
    f->region = {first, n};
    f->blade_tile_count = n;
}

// Snaps the rings, selects tiles and writes each field's region right after the previous one's in
// s->tiles. The order within a field is fixed: the selection reads the snapped positions, and the
// kinds' counts rely on its result. A null renderer still gets all the CPU results.
void grass_system_update(GrassSystem* s, RendererState* renderer, const Camera* camera) {
    s->renderer = renderer;
    f32 cx = camera->lod_origin[0], cz = camera->lod_origin[2];
    u32 used = 0;  // blade tile buffer records given to fields so far this frame
    for (u32 fi = 0; fi < s->field_count; fi++) {
        GrassField* f = s->fields[fi];
        if (!f || f->kind_count == 0) continue;
        for (u32 r = 0; r < f->ring_count; r++) grass_ring_snap(&f->rings[r], cx, cz);
        u32 bucket_counts[GRASS_BUCKET_COUNT] = {};
        u32 n = grass_field_select(s, f, cx, cz, &camera->frustum, bucket_counts);
        u32 estimate = 0;
        // used never exceeds the maximum, so the subtraction cannot wrap.
        if (n > s->max_visible_tiles_per_frame - used) {
            // Each field fits alone (checked at creation); together they may not. This field's
            // blades skip the frame rather than overwrite another field's region.
            if (!f->overflow_warned)
                QV_LOG_WARN("rendering",
                            "grass field %: % visible tiles do not fit the % left of max_visible_tiles_per_frame "
                            "%; its blades skip the frame",
                            fi, n, s->max_visible_tiles_per_frame - used, s->max_visible_tiles_per_frame);
            // Stays set while the field does not fit, so the warning appears once and not every
            // frame; fitting again clears it.
            f->overflow_warned = 1;
            f->region = {used, 0};
            f->blade_tile_count = 0;
            memset(f->buckets, 0, sizeof f->buckets);
        } else {
            f->overflow_warned = 0;
            grass_field_write_tiles(s, f, n, used, bucket_counts);
            used += n;
            // Counts whole buckets, not exact blades: a tile of 245 adds 256.
            for (u32 b = 0; b < GRASS_BUCKET_COUNT; b++) estimate += bucket_counts[b] * (2u << b);
        }
        for (u32 k = 0; k < f->kind_count; k++) {
            GrassKind* kind = &f->kinds[k];
            if (kind->blade) {
                kind->instance_total = f->blade_tile_count ? estimate : 0;
                kind->visible_tile_count = f->blade_tile_count;
            } else if (s->far_lod_enabled || !kind->far_lod) {
                if (renderer) grass_kind_poll_albedo(kind);
                grass_kind_count_instances(f, kind);
            }
            // Without a renderer the kind keeps its counts, and the payload and material steps are
            // left out.
            if (!renderer) continue;
            grass_kind_grow_payload(kind);
            grass_kind_prepare_material(s, fi, kind);
        }
    }
    s->tiles_written = used;
    // Stored for grass_blade_scatter_params, whose blade distances must start from the same point
    // as the selection above.
    memcpy(s->lod_origin, camera->lod_origin, sizeof s->lod_origin);
    s->frustum = camera->frustum;
    s->dirty = 1;
}

// Level 2 is the neutral one, equal to the factors a new system starts with. The factors are only
// stored here and handed out by grass_quality_scales.
void grass_on_quality(GrassSystem* s, u32 level) {
    QV_ASSERTF(level <= 3, "grass quality: level out of range");
    static const f32 first[4] = {0.35f, 0.6f, 1.0f, 1.25f}, second[4] = {0.5f, 0.75f, 1.0f, 1.25f};
    s->quality[0] = first[level];
    s->quality[1] = second[level];
}

void grass_set_far_lod_enabled(GrassSystem* s, u32 enabled) {
    s->far_lod_enabled = enabled ? 1 : 0;
}

// ---- Queries ----

u32 grass_field_ring_count(GrassSystem* s, u32 field) {
    return grass_field_get(s, field)->ring_count;
}

u32 grass_field_kind_count(GrassSystem* s, u32 field) {
    return grass_field_get(s, field)->kind_count;
}

// The full blade count per cell in the first ring, the reference for widening sparser tiles. The
// defaults on a lattice of 1 give 256 / 49 = 5. It is never below 1, so the width factor cannot
// drop to 0.
f32 grass_field_lod0_blades_per_cell(GrassSystem* s, u32 field) {
    const GrassField* f = grass_field_get(s, field);
    if (f->ring_count == 0) return 1.0f;
    const GrassRingDesc* r = &f->rings[0].desc;
    f32 v = (f32)(r->max_blades_per_tile / grass_cells_per_tile(r->tile_size, s->lattice_size));
    return v > 1.0f ? v : 1.0f;
}

f32 grass_lattice_size(const GrassSystem* s) {
    return s->lattice_size;
}

void grass_quality_scales(const GrassSystem* s, f32 out[2]) {
    out[0] = s->quality[0];
    out[1] = s->quality[1];
}

GrassHeightInfo grass_field_height_info(GrassSystem* s, u32 field) {
    const GrassFieldDesc* d = &grass_field_get(s, field)->desc;
    GrassHeightInfo h = {};
    h.heightmap = d->heightmap;
    h.origin_x = d->bounds_min[0];
    h.origin_z = d->bounds_min[2];
    h.size_x = d->bounds_max[0] - d->bounds_min[0];
    h.size_z = d->bounds_max[2] - d->bounds_min[2];
    // Without a heightmap the scale is 0, so whatever a sampler returns, the ground is level at
    // the lower y bound and the normals point straight up.
    h.height_scale = d->heightmap ? d->height_scale : 0.0f;
    h.height_base = d->bounds_min[1];
    return h;
}
