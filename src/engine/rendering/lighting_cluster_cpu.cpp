// lighting_cluster_cpu.cpp: cluster grid sizes, depth slices and the CPU reference assignment.
#include "engine/rendering/lighting_cluster_cpu.h"

#include <math.h>
#include <string.h>

#include "os/os_assert.h"

// Splits the view into screen tiles and depth slices, then marks for each cell the lights found to
// reach it by testing points. The grid record is made first, since its counts drive the loops and
// the bitmask indexing of the assignment. Slice terms come from the view's near and far, and the
// same scale and bias turn a depth into a slice and a slice back into its starting depth. No state
// is kept between calls. Counts round up so partial tiles and words are covered: 1080 rows of
// 32-pixel tiles give 34 tiles.
void cluster_grid_make(ClusterGrid* g, u32 width, u32 height, u32 tile_size, u32 z_slices, u32 max_lights) {
    QV_ASSERT(max_lights <= CLUSTER_GPU_MAX_LIGHTS_LIMIT);
    QV_ASSERT(z_slices <= CLUSTER_GPU_MAX_Z_SLICES);
    memset(g, 0, sizeof *g);
    g->width = width;
    g->height = height;
    g->tile_size = tile_size ? tile_size : 32;
    g->z_slices = z_slices ? z_slices : 16;
    g->max_lights = max_lights ? max_lights : 64;
    g->tiles_x = (width + g->tile_size - 1) / g->tile_size;
    g->tiles_y = (height + g->tile_size - 1) / g->tile_size;
    g->clusters = g->tiles_x * g->tiles_y * g->z_slices;
    g->light_words = (g->max_lights + 31) / 32;
    g->summary_words = (g->light_words + 31) / 32;
    g->view_words = (g->light_words + g->summary_words + 1) * g->clusters + 2;
}

// Each slice is deeper than the last by a constant ratio: near 1, far 16 and 4 slices give scale 1
// and bias 0, so slices begin at 1, 2, 4 and 8. The floors on near and far keep the logarithm
// finite and the divisor at least 1.
void cluster_slice_terms(u32 z_slices, f32 near_plane, f32 slice_far, f32* scale, f32* bias) {
    f32 n = fmaxf(near_plane, 1e-6f);
    *scale = (f32)z_slices / log2f(fmaxf(slice_far, 2.0f * n) / n);
    *bias = -*scale * log2f(n);
}

u32 cluster_slice_of(f32 depth, f32 scale, f32 bias, u32 z_slices) {
    f32 s = floorf(log2f(fmaxf(depth, 1e-30f)) * scale + bias);
    // Written as a negated test so that a NaN also lands in slice 0. Clamping to the last slice
    // before the cast keeps huge depths from overflowing it; z_slices must be at least 1.
    if (!(s > 0.0f)) return 0;
    return s >= (f32)(z_slices - 1) ? z_slices - 1 : (u32)s;
}

f32 cluster_slice_start(u32 k, f32 scale, f32 bias) {
    return exp2f(((f32)k - bias) / scale);
}

// Whether light `l` (packed) certainly lights the view-space point p.
static bool cluster_light_reaches(const LocalLightGpuRecord* l, const f32 light_pos[3], const f32 light_dir[3],
                                  const f32 p[3]) {
    // Only the magnitude counts here, so a record with a negative radius reaches as far as its
    // positive twin.
    f32 radius = fabsf(l->rows[0][3]);
    f32 v[3] = {p[0] - light_pos[0], p[1] - light_pos[1], p[2] - light_pos[2]};
    f32 d2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (!(radius > 0.0f) || !(d2 < radius * radius)) return false;  // a NaN distance reaches nothing
    f32 w = l->rows[2][3];
    if (w == 0.0f) return true;
    f32 along = v[0] * light_dir[0] + v[1] * light_dir[1] + v[2] * light_dir[2];
    if (w < 0.0f) return along > 0.0f;  // rect: the side it faces
    // Spot: dot(unit v, axis) / d - cos_outer / d > 0, with row 2 = (axis / d, 1 + cos_outer / d).
    f32 len = sqrtf(d2);
    // With cos_outer 0.5 and d 0.25, w is 3 and the axis has length 4. A point 60 degrees off the
    // axis gives 2 - 2 = 0, the unlit edge of the cone. A point at the light itself has no
    // direction and counts as unlit.
    return len > 0.0f && along / len - (w - 1.0f) > 0.0f;
}

static void cluster_to_view(const f32 m[16], const f32 p[3], f32 w, f32 out[3]) {
    for (u32 r = 0; r < 3; r++) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * w;
}

void cluster_cpu_assign(const ClusterGrid* g, const ClusterView* v, const LocalLightGpuRecord* lights, u32 count,
                        u32* bitmask) {
    memset(bitmask, 0, (size_t)g->clusters * g->light_words * sizeof(u32));
    if (count > g->max_lights) count = g->max_lights;
    f32 scale, bias;
    cluster_slice_terms(g->z_slices, v->near_plane, v->slice_far, &scale, &bias);
    // Samples per cell edge: corners, edge midpoints and interior points of a 5 x 5 x 5 lattice.
    const u32 steps = 5;
    for (u32 i = 0; i < count; i++) {
        const LocalLightGpuRecord* l = &lights[i];
        f32 pos[3], dir[3];
        cluster_to_view(v->view, l->rows[0], 1.0f, pos);
        // A w of 0 leaves out the translation. The result is not normalised, because the spot test
        // needs the scale stored in row 2.
        cluster_to_view(v->view, l->rows[2], 0.0f, dir);
        f32 radius = fabsf(l->rows[0][3]);
        // A skipped record still uses up its index, so later lights keep the bit that matches
        // their slot.
        if (!(radius > 0.0f)) continue;
        for (u32 slice = 0; slice < g->z_slices; slice++) {
            // The two outer ends take the view's own planes, as the slice formula works from
            // clamped ones.
            f32 z0 = slice == 0 ? v->near_plane : cluster_slice_start(slice, scale, bias);
            f32 z1 = slice + 1 == g->z_slices ? v->slice_far : cluster_slice_start(slice + 1, scale, bias);
            // Skip slices the sphere cannot reach along the view axis.
            if (-pos[2] + radius < z0 || -pos[2] - radius > z1) continue;
            for (u32 ty = 0; ty < g->tiles_y; ty++)
                for (u32 tx = 0; tx < g->tiles_x; tx++) {
                    f32 px0 = (f32)(tx * g->tile_size) / (f32)g->width;
                    // The last tile stops at the image edge: at width 100, tile 3 spans 96 to 100
                    // and not 128.
                    f32 px1 = fminf((f32)((tx + 1) * g->tile_size), (f32)g->width) / (f32)g->width;
                    f32 py0 = (f32)(ty * g->tile_size) / (f32)g->height;
                    f32 py1 = fminf((f32)((ty + 1) * g->tile_size), (f32)g->height) / (f32)g->height;
                    // First the point of the cell under the light's centre: its depth clamped to the
                    // slice, then its position clamped to the tile's cross-section at that depth.
                    f32 zc = fminf(fmaxf(-pos[2], z0), z1);
                    f32 tx0 = v->tangents[0] + (v->tangents[1] - v->tangents[0]) * px0;
                    f32 tx1 = v->tangents[0] + (v->tangents[1] - v->tangents[0]) * px1;
                    // Tile rows grow downwards while view-space y grows upwards, so the tile's top
                    // edge py0 gives the larger tangent.
                    f32 ty1 = v->tangents[3] - (v->tangents[3] - v->tangents[2]) * py0;
                    f32 ty0 = v->tangents[3] - (v->tangents[3] - v->tangents[2]) * py1;
                    f32 under[3] = {fminf(fmaxf(pos[0], tx0 * zc), tx1 * zc), fminf(fmaxf(pos[1], ty0 * zc), ty1 * zc),
                                    -zc};
                    // Testing this point first catches a small light that sits between the lattice
                    // samples of a large cell.
                    bool hit = cluster_light_reaches(l, pos, dir, under);
                    for (u32 a = 0; a < steps && !hit; a++)
                        for (u32 b = 0; b < steps && !hit; b++)
                            for (u32 c = 0; c < steps && !hit; c++) {
                                f32 fx = px0 + (px1 - px0) * (f32)a / (f32)(steps - 1);
                                f32 fy = py0 + (py1 - py0) * (f32)b / (f32)(steps - 1);
                                f32 z = z0 + (z1 - z0) * (f32)c / (f32)(steps - 1);
                                f32 tan_x = v->tangents[0] + (v->tangents[1] - v->tangents[0]) * fx;
                                f32 tan_y = v->tangents[3] - (v->tangents[3] - v->tangents[2]) * fy;
                                f32 p[3] = {tan_x * z, tan_y * z, -z};
                                hit = cluster_light_reaches(l, pos, dir, p);
                            }
                    // Light 37 sets bit 5 of the cluster's word 1.
                    if (hit) bitmask[cluster_index(g, tx, ty, slice) * g->light_words + i / 32] |= 1u << (i % 32);
                }
        }
    }
}
