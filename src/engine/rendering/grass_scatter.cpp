// grass_scatter.cpp: the CPU twin of the blade and mesh scatter programs: their hash mixes,
// placement, fade, density and ground tests, and the records they append.
#include <math.h>
#include <string.h>

#include "engine/rendering/grass_mesh.h"

// The programs multiply in 32-bit unsigned arithmetic, where products wrap; so does every mix here
// (signed products would overflow, which C++ leaves undefined).
u32 grass_hash_t(u32 x) {
    // Every step can be undone (a shift-xor, or a product with an odd constant), so different
    // inputs never give the same hash, and 0 stays 0.
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

u32 grass_hash_m(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// A float's integer part as the programs' int() then uint() give it (two's complement); values
// out of the i32 range and NaN give 0 instead of undefined behaviour.
static u32 grass_int_bits(f32 v) {
    // The value goes through i32 because converting a negative float straight to u32 is undefined:
    // -1.0 becomes 0xFFFFFFFF. NaN fails both comparisons and so gives 0.
    return v > -2147483648.0f && v < 2147483648.0f ? (u32)(i32)v : 0u;
}

// NaN fails the first comparison and comes out as 0.
static f32 grass_clamp01(f32 v) {
    return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f;
}

// Density at world (x, z): the fallback texture's 1 without a sampler.
static f32 grass_density_at(const GrassGroundSampler* g, f32 u, f32 v, u32 channel) {
    return g && g->density ? g->density(g->user, u, v, channel) : 1.0f;
}

static f32 grass_height_at(const GrassGroundSampler* g, f32 u, f32 v) {
    return g && g->height ? g->height(g->user, u, v) : 0.0f;
}

// Call this after grass_system_update: the camera, the tile count and the region are what that
// call stored, so the blades are tested against the same camera position the tiles were selected
// with.
GrassBladeScatterParams grass_blade_scatter_params(GrassSystem* s, u32 field, const GrassKind* k) {
    GrassField* f = grass_field_get(s, field);
    GrassHeightInfo h = grass_field_height_info(s, field);
    GrassBladeScatterParams p = {};
    p.camera_xz[0] = s->lod_origin[0];
    p.camera_xz[1] = s->lod_origin[2];
    p.height_world_origin[0] = h.origin_x;
    p.height_world_origin[1] = h.origin_z;
    p.height_world_size[0] = h.size_x;
    p.height_world_size[1] = h.size_z;
    // Without a density map the size stays 0 from the initialiser, and the lane reads that as
    // "skip the density test".
    if (k->density_map) {
        p.density_world_origin[0] = k->density_min[0];
        p.density_world_origin[1] = k->density_min[2];
        p.density_world_size[0] = k->density_max[0] - k->density_min[0];
        p.density_world_size[1] = k->density_max[2] - k->density_min[2];
        p.density_channel = k->density_channel;
    }
    p.height_scale = h.height_scale;
    p.height_base = h.height_base;
    p.lattice_size = s->lattice_size;
    p.lod0_blades_per_cell = grass_field_lod0_blades_per_cell(s, field);
    p.blade_height_min = k->blade_height_min;
    p.blade_height_max = k->blade_height_max;
    p.blade_width_min = k->blade_width_min;
    p.blade_width_max = k->blade_width_max;
    p.blade_bend_min = k->blade_bend_min;
    p.blade_bend_max = k->blade_bend_max;
    p.tile_count = f->blade_tile_count;
    p.tile_first = f->region.first;
    p.out_capacity = k->candidate_capacity;
    return p;
}

// Works out blade b of one tile. Returns 1 with *out filled, or 0 with *out left alone when the
// blade does not exist, lies outside the ring, has faded out or loses the density test.
u32 grass_blade_scatter_lane(const GrassBladeScatterParams* p, const GrassTile* tile, u32 b,
                             const GrassGroundSampler* ground, GrassBladeCandidate* out) {
    if (b >= tile->blades) return 0;
    f32 L = p->lattice_size;
    // Tiles smaller than a cell count as one cell, as the selection does, so nothing divides by 0.
    u32 n = grass_lattice_cells_across(tile->tile_size, L);
    // Blades per lattice cell: a 7 unit tile on a lattice of 1 has 49 cells, so 245 blades give 5
    // in each.
    u32 k = tile->blades / (n * n);
    k = k ? k : 1;
    // Sparser tiles get wider blades to keep their cover: if the nearest ring has 5 per cell and
    // this tile 1, each blade is sqrt(5), about 2.24, times as wide.
    f32 w0 = sqrtf(p->lod0_blades_per_cell / (f32)k);
    u32 c = b / k, j = b % k;
    f32 ex = tile->x + (f32)(c % n) * L, ez = tile->z + (f32)(c / n) * L;

    // World lattice coordinates: a blade keeps its place and look while the tiles move.
    u32 gx = grass_int_bits(floorf(ex / L)), gz = grass_int_bits(floorf(ez / L));
    // Only the world cell and the blade's number within it feed the hash, not the tile or b. Blade
    // j of a cell is therefore the same blade in any ring and at any blade count, which lets rings
    // hand over without a visible jump.
    u32 h0 = (gx * 73856093u) ^ (j * 0x9E3779B1u) ^ (gz * 19349663u);
    u32 h1 = grass_hash_t(h0), h2 = grass_hash_t(h1);

    // The offset runs from -0.5 to 1.5 cells, so blades spill into the neighbouring cells and the
    // lattice does not show. A blade can thus stand outside its own tile.
    f32 px = ex + ((f32)(h1 & 0xFFFFu) * 2.0f / 65535.0f - 0.5f) * L;
    f32 pz = ez + ((f32)(h1 >> 16) * 2.0f / 65535.0f - 0.5f) * L;
    f32 dx = px - p->camera_xz[0], dz = pz - p->camera_xz[1];
    f32 d = sqrtf(dx * dx + dz * dz);
    // Tiles on a ring's edge are selected whole, so the cut is made per blade. The range is half
    // open: where one ring's outer equals the next one's inner, a blade on the border belongs to
    // one ring only.
    if (d < tile->inner || d >= tile->outer) return 0;

    f32 fade = 1.0f;
    // Blades numbered below the next ring's count carry on there and keep full width. The others
    // narrow smoothly to nothing across this ring: with inner 0 and outer 100, a blade at 50 has
    // fade 0.5. In the last ring the next count is 0, so all of them fade.
    if (j >= tile->next_blades_per_cell) {
        f32 u = grass_clamp01((d - tile->inner) / fmaxf(tile->outer - tile->inner, 0.001f));
        fade = 1.0f - u * u * (3.0f - 2.0f * u);
        if (fade <= 0) return 0;
    }
    if (p->density_world_size[0] > 0) {
        f32 u = (px - p->density_world_origin[0]) / p->density_world_size[0];
        f32 v = (pz - p->density_world_origin[1]) / p->density_world_size[1];
        // Written as a negated test so that NaN coordinates are rejected too.
        if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return 0;
        f32 density = grass_density_at(ground, u, v, p->density_channel);
        // The 24 hash bits give a fixed threshold from 0 to 1 for each blade. Density 1 drops
        // none, 0.25 keeps about a quarter, and raising the density only adds blades to those
        // already standing.
        if ((f32)(h2 & 0xFFFFFFu) / 16777215.0f > density) return 0;
    }

    f32 q0 = (f32)(h2 & 255u) / 255.0f, q1 = (f32)((h2 >> 8) & 255u) / 255.0f;
    f32 q2 = (f32)((h2 >> 16) & 255u) / 255.0f, q3 = (f32)(h2 >> 24) / 255.0f;
    f32 height = p->blade_height_min + q1 * (p->blade_height_max - p->blade_height_min);
    f32 width = fade * w0 * (p->blade_width_min + q2 * (p->blade_width_max - p->blade_width_min));
    f32 bend = p->blade_bend_min + q3 * (p->blade_bend_max - p->blade_bend_min);

    f32 y = p->height_base, normal[3] = {0, 1, 0};
    if (p->height_world_size[0] > 0) {
        // The slope is taken between samples 1.5 world units to either side, 3 apart, hence the
        // division by 3. With height_scale 30 and samples 0.6 and 0.5 along x, nx is -1 and the
        // normal is about (-0.71, 0.71, 0).
        f32 sx = p->height_world_size[0], sz = p->height_world_size[1];
        f32 u = (px - p->height_world_origin[0]) / sx, v = (pz - p->height_world_origin[1]) / sz;
        y = grass_height_at(ground, u, v) * p->height_scale + p->height_base;
        f32 nx = -p->height_scale / 3.0f *
                 (grass_height_at(ground, u + 1.5f / sx, v) - grass_height_at(ground, u - 1.5f / sx, v));
        f32 nz = -p->height_scale / 3.0f *
                 (grass_height_at(ground, u, v + 1.5f / sz) - grass_height_at(ground, u, v - 1.5f / sz));
        // The 1 under the root keeps the length at 1 or more, so flat ground divides cleanly.
        f32 len = sqrtf(nx * nx + 1.0f + nz * nz);
        normal[0] = nx / len, normal[1] = 1.0f / len, normal[2] = nz / len;
    }
    const f32 position[3] = {px, y, pz};
    *out = grass_pack_blade(position, q0, height, width, bend, normal);
    return 1;
}

// Runs rows * 256 lanes for each tile and packs the surviving blades in tile order. It reads tiles
// from index 0 and ignores tile_first, so the caller passes a pointer to the region's first
// record.
u32 grass_blade_scatter(const GrassBladeScatterParams* p, const GrassTile* tiles, u32 rows,
                        const GrassGroundSampler* ground, GrassBladeCandidate* out) {
    u32 count = 0;
    for (u32 t = 0; t < p->tile_count; t++)
        for (u32 b = 0; b < rows * 256; b++) {
            GrassBladeCandidate c;
            if (!grass_blade_scatter_lane(p, &tiles[t], b, ground, &c)) continue;
            // The program's atomic counter runs past the capacity and is clamped back; the records
            // beyond it are never written.
            if (count < p->out_capacity) out[count++] = c;
        }
    return count;
}

// The clump of an instance at (px, pz): its centre and the hash it came from.
static u32 grass_clump_nearest(f32 K, f32 px, f32 pz, f32 centre[2]) {
    f32 cx = floorf(px / K), cz = floorf(pz / K);
    f32 best = 1e30f;
    u32 best_hash = 0;
    // Each cell of side K holds one clump centre, placed anywhere inside it by the cell's hash, so
    // the nearest one may lie in a neighbouring cell.
    for (i32 dz = -1; dz <= 1; dz++)
        for (i32 dx = -1; dx <= 1; dx++) {
            f32 ix = cx + (f32)dx, iz = cz + (f32)dz;
            u32 hc = grass_hash_m((grass_int_bits(ix) * 73856093u) ^ (grass_int_bits(iz) * 19349663u));
            f32 ox = (ix + (f32)(hc & 0xFFFFu) / 65535.0f) * K, oz = (iz + (f32)(hc >> 16) / 65535.0f) * K;
            f32 d2 = (ox - px) * (ox - px) + (oz - pz) * (oz - pz);
            if (d2 < best) {
                best = d2;
                best_hash = hc;
                centre[0] = ox, centre[1] = oz;
            }
        }
    return best_hash;
}

// Handles cell t (0 to 63) of the tile's 8 by 8 grid; t = 19 is column 3, row 2. Instances are
// appended at *count, which carries on from call to call, so the caller sets it to 0 before the
// first.
void grass_mesh_scatter_lane(const GrassMeshScatterParams* p, const GrassMeshTile* tile, u32 t,
                             const GrassGroundSampler* ground, GrassInstance* out, u32* count) {
    const f32 two_pi = 6.2831855f;
    f32 S = tile->tile_size, c = S / 8.0f;
    f32 ex = tile->x + c * (f32)(t & 7u), ez = tile->z + c * (f32)(t >> 3);
    f32 density = 1.0f;
    if (p->density_world_size[0] > 0) {
        // S / 16 is half a cell: density is read once, at the cell's middle, and applies to all
        // its instances. A middle outside the map empties the cell.
        f32 u = (ex + S / 16.0f - p->density_world_origin[0]) / p->density_world_size[0];
        f32 v = (ez + S / 16.0f - p->density_world_origin[1]) / p->density_world_size[1];
        density = u >= 0 && u <= 1 && v >= 0 && v <= 1 ? grass_density_at(ground, u, v, p->density_channel) : 0.0f;
    }
    u32 hb = grass_hash_m((grass_int_bits(tile->x * 16.0f) * 73856093u) ^ (t * 0x9E3779B1u) ^
                          (grass_int_bits(tile->z * 16.0f) * 19349663u));
    f32 e = (f32)tile->instances / 64.0f * density;
    // The fraction becomes a chance of one more instance. 100 instances at density 1 make 1.5625
    // per cell: each cell gets 1, and about 56% of them a second.
    f32 whole = floorf(e);
    u32 r = grass_hash_m(hb ^ 0x9E3779B9u) & 0xFFFFu;
    u32 n = grass_int_bits(whole) + ((f32)r / 65535.0f < e - whole ? 1u : 0u);
    for (u32 i = 0; i < n; i++) {
        u32 P = (i * 0x9E3779B1u) ^ hb;
        P ^= P >> 16;
        P *= 0x7FEB352Du;
        P ^= P >> 15;
        // P is grass_hash_m stopped before its last product. x1 completes it, and since the final
        // shift-xor leaves the upper 16 bits alone, u1 and u2 are the two halves of that hash. x2
        // branches off P with another multiplier for two more values.
        u32 x1 = P * 0x846CA68Bu;
        u32 u1 = (x1 ^ (x1 >> 16)) & 0xFFFFu, u2 = x1 >> 16;
        u32 x2 = P * 0x9C2D0D6Fu;
        x2 ^= x2 >> 15;
        x2 *= 0x846CA68Bu;
        u32 u3 = (x2 ^ (x2 >> 16)) & 0xFFFFu, u4 = x2 >> 16;
        f32 px = ex + (f32)u1 * c / 65535.0f, pz = ez + (f32)u2 * c / 65535.0f;
        f32 theta = (f32)u3 * two_pi / 65535.0f;
        f32 scale = p->scale_min + (f32)u4 * (p->scale_max - p->scale_min) / 65535.0f;
        if (p->clump_scale > 0) {
            // Starts at the instance itself, so the pull moves nothing if no centre is found, as
            // with NaN positions.
            f32 centre[2] = {px, pz};
            u32 y = grass_clump_nearest(p->clump_scale, px, pz, centre);
            y ^= y >> 16;
            y *= 0x7FEB352Du;
            y ^= y >> 15;
            y *= 0x846CA68Bu;
            f32 phi = (f32)((y ^ (y >> 16)) & 0xFFFFu) * two_pi / 65535.0f;
            u32 v = (y >> 16) & 255u;
            // Blends directions as vectors, not angles, so the turn does not go the long way round
            // where 0 meets two pi. Opposite directions can cancel out (0 and pi at clump_facing
            // 0.5); theta then stays as it was.
            f32 a = cosf(theta) + (cosf(phi) - cosf(theta)) * p->clump_facing;
            f32 b = sinf(theta) + (sinf(phi) - sinf(theta)) * p->clump_facing;
            if (a * a + b * b > 1e-6f) theta = atan2f(b, a);
            // The pull comes before the ground height and the cull test, which must both see the
            // final position.
            px += (centre[0] - px) * p->clump_pull;
            pz += (centre[1] - pz) * p->clump_pull;
            scale *= 1.0f + p->clump_scale_var * ((f32)v * 2.0f / 255.0f - 1.0f);
        }
        f32 y = p->height_base;
        if (p->height_world_size[0] > 0)
            y = grass_height_at(ground, (px - p->height_world_origin[0]) / p->height_world_size[0],
                                (pz - p->height_world_origin[1]) / p->height_world_size[1]) *
                    p->height_scale +
                p->height_base;
        if (p->cull) {
            // The bounding sphere grows with the instance's scale, so this has to follow the
            // clump's change to it. A culled instance takes no record, and the rest keep their
            // places because each is hashed from its own i.
            f32 R = p->cull_margin + p->bound_radius * scale;
            bool outside = false;
            for (u32 k = 0; k < 6; k++) {
                const f32* pl = p->planes.planes[k];
                if (pl[0] * px + pl[1] * y + pl[2] * pz + pl[3] < -R) outside = true;
            }
            if (outside) continue;
        }
        if (*count >= p->out_capacity) return;  // the thread places no further instance
        u32 bx, bz;
        // Copies the floats' exact bits, x in the low half of the key and z in the high half.
        memcpy(&bx, &px, 4);
        memcpy(&bz, &pz, 4);
        out[(*count)++] = grass_pack_instance((u64)bx | (u64)bz << 32, y, theta, scale);
    }
}
