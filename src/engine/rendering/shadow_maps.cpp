// shadow_maps.cpp: shadow map defaults, depth format and atlas layout, splits, snapped cascades.
#include "engine/rendering/shadow_maps.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "os/os_log.h"

// Sets up and maintains the record behind the cascaded shadow atlas: its settings, split
// distances, depth target and passes, plus the matrices that fit a cascade to a sphere. Setters
// that affect the splits go through shadow_recompute_splits, which hands the record to the fitting
// maths and copies the result back. Layout and tile size changes replace the atlas target. Stable
// cascades measure camera movement from stored anchors, which shadow_stable_move_anchors renews or
// carries over to a new origin. Here, filter values other than hard and high become mode 1.
void shadow_set_filter_mode(ShadowMaps* m, u32 filter) {
    m->filter_mode = filter == SHADOW_FILTER_HARD ? 0u : (filter == SHADOW_FILTER_HIGH ? 2u : 1u);
}

// Above 0 and finite: an infinite distance puts the cascades' corners at infinity.
static bool shadow_distance_usable(f32 distance) {
    // NaN fails the first comparison and infinity the second.
    return distance > 0.0f && distance <= SHADOW_FLT_MAX;
}

// A null `desc` acts like an all-zero one, which selects the defaults. scene_cascades, quality_cap
// and split_fraction are not set here, yet shadow_recompute_splits reads them, so the record must
// already hold values for them, with zeros meaning none.
void shadow_maps_init(ShadowMaps* m, const RendererShadowDesc* desc) {
    RendererShadowDesc d = {};
    if (desc) d = *desc;
    m->tile_size = d.tile_size ? d.tile_size : 1024;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        // A cascade is held to the tile size so that its viewport cannot spill into a neighbouring
        // tile.
        u32 r = d.cascade_resolution[i] ? d.cascade_resolution[i] : m->tile_size;
        m->cascade_resolution[i] = r < m->tile_size ? r : m->tile_size;
    }
    u32 n = d.cascade_count == 0 ? SHADOW_MAX_CASCADES
                                 : (d.cascade_count < SHADOW_MAX_CASCADES ? d.cascade_count : SHADOW_MAX_CASCADES);
    m->max_distance = shadow_distance_usable(d.max_distance) ? d.max_distance : 200.0f;
    m->strength = 1.0f;
    m->depth_bias = 0.05f;
    m->normal_bias = 0.4f;
    m->filter_radius_texels = d.filter_radius_texels > 0.0f ? d.filter_radius_texels : 2.0f;
    m->configured_cascades = n;
    shadow_set_filter_mode(m, d.filter);
    m->input.cascade_count = (i32)n;
    memcpy(m->split_distance, d.cascade_splits, sizeof m->split_distance);
    m->custom_splits = 0;
    // One positive split among the cascades in use marks the whole set as custom, and the
    // logarithmic split is then not computed.
    for (u32 i = 0; i < n; i++)
        if (d.cascade_splits[i] > 0.0f) m->custom_splits = 1;
    if (!m->custom_splits) shadow_recompute_splits(m);
    m->depth_format = shadow_choose_depth_format(
        m, d.depth_format == SHADOW_DEPTH_D32 ? GPU_DEPTH_FORMAT_D32_FLOAT : GPU_DEPTH_FORMAT_D16_UNORM);
    // One cascade gives a 1 x 1 atlas, two give 2 x 1, and three or four give 2 x 2. The layout
    // and depth format must be set before the target is made, as shadow_atlas_make_target reads
    // both.
    m->atlas_columns = n > 1 ? 2 : 1;
    m->atlas_rows = n > 2 ? 2 : 1;
    m->atlas = shadow_atlas_make_target(m, "shadow atlas");
}

static const char* shadow_depth_format_name(u32 f) {
    static const char* names[4] = {"D32_FLOAT", "D16_UNORM", "D24_UNORM_S8_UINT", "D32_FLOAT_S8X24_UINT"};
    return f < 4 ? names[f] : "?";
}

u32 shadow_choose_depth_format(ShadowMaps*, u32 wanted) {
    // Without a device there is nothing to ask, so the wanted format is kept unchecked.
    if (!gpu_has_device() || gpu_depth_format_filterable(wanted)) return wanted;
    const u32 candidates[3] = {GPU_DEPTH_FORMAT_D16_UNORM, GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT,
                               GPU_DEPTH_FORMAT_D32_FLOAT};
    for (u32 c : candidates)
        if (gpu_depth_format_filterable(c)) {
            QV_LOG_INFO("rendering", "shadows: depth format % is not filterable here; the atlas uses %",
                        shadow_depth_format_name(wanted), shadow_depth_format_name(c));
            return c;
        }
    QV_LOG_ERROR("rendering",
                 "shadows: no depth format this device can filter; the atlas keeps % and its compares are "
                 "invalid",
                 shadow_depth_format_name(wanted));
    return wanted;
}

GpuRenderTarget shadow_atlas_make_target(ShadowMaps* m, const char* label) {
    if (!gpu_has_device()) return 0;  // headless: the fitting works without a target
    GpuRenderTargetDesc t = {};
    t.label = label;
    // With 1024 tiles, a 2 x 1 layout gives a 2048 x 1024 target.
    t.width = m->tile_size * m->atlas_columns;
    t.height = m->tile_size * m->atlas_rows;
    t.needs_depth = 1;
    t.depth_only = 1;
    t.depth_format = m->depth_format;
    t.sample_count = 1;
    t.mip_levels = 1;
    return gpu_make_render_target(&t);
}

void shadow_atlas_destroy(ShadowMaps* m) {
    if (m->atlas) gpu_destroy_render_target(m->atlas);
    // Zeroing the handle makes a second call do nothing and lets the begin functions see that
    // there is no atlas.
    m->atlas = 0;
}

static void shadow_atlas_remake(ShadowMaps* m) {
    shadow_atlas_destroy(m);
    m->atlas = shadow_atlas_make_target(m, "shadow atlas");
}

// Returns 1 when the atlas was replaced: depth drawn earlier and texture handles fetched from the
// old target no longer apply.
u32 shadow_atlas_ensure_layout(ShadowMaps* m, u32 count) {
    u32 columns = count > 1 ? 2 : 1, rows = count > 2 ? 2 : 1;
    if (columns == m->atlas_columns && rows == m->atlas_rows) return 0;
    m->atlas_columns = columns;
    m->atlas_rows = rows;
    shadow_atlas_remake(m);
    return 1;
}

u32 shadow_atlas_resize(ShadowMaps* m, u32 s) {
    if (s == 0 || s == m->tile_size) return 0;
    for (u32 i = 0; i < SHADOW_MAX_CASCADES; i++) {
        // Resolutions keep their share of the tile: 1536 in a 2048 tile becomes 768 in a 1024 one.
        // The product is taken in 64 bits so it cannot overflow, and tile_size is updated only
        // after the loop because it is the divisor.
        u64 r = (u64)m->cascade_resolution[i] * s / m->tile_size;
        m->cascade_resolution[i] = r ? (u32)r : 1;
    }
    m->tile_size = s;
    shadow_atlas_remake(m);
    return 1;
}

void shadow_cascade_viewport(const ShadowMaps* m, u32 i, u32 resolution, f32 out[6]) {
    u32 columns = m->atlas_columns ? m->atlas_columns : 1;
    // Tiles fill row by row: with 1024 tiles and two columns, cascade 3 starts at (1024, 1024). A
    // resolution below the tile size uses only the part of the tile next to its origin.
    const f32 v[6] = {(f32)(m->tile_size * (i % columns)),
                      (f32)(m->tile_size * (i / columns)),
                      (f32)resolution,
                      (f32)resolution,
                      0.0f,
                      1.0f};
    memcpy(out, v, sizeof v);
}

GpuTexture shadow_atlas_depth(const ShadowMaps* m) {
    return m->atlas ? gpu_get_render_target_depth(m->atlas) : 0;
}

const ShadowInputBlock* shadow_input_block(const ShadowMaps* m) {
    return &m->input;
}

// A depth pass on the atlas, cleared to 0 (nothing toward the light) unless `keep`.
static u32 shadow_atlas_begin(const ShadowMaps* m, bool keep) {
    if (!m->atlas) return 0;
    GpuPassDesc p = {};
    p.render_target = m->atlas;
    p.load_depth = keep ? 1 : 0;
    gpu_begin_pass(&p);
    return 1;
}

static GpuViewport shadow_atlas_viewport(const ShadowMaps* m, u32 i) {
    f32 v[6];
    shadow_cascade_viewport(m, i, m->cascade_resolution[i], v);
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Opens one cleared pass with a viewport per cascade in use, cascade i at viewport index i. On 1
// the pass stays open, even with no cascades, and the caller has to end it; on 0 no pass was
// opened.
u32 shadow_atlas_begin_all(ShadowMaps* m) {
    if (!shadow_atlas_begin(m, false)) return 0;
    u32 n = m->input.cascade_count > 0 ? (u32)m->input.cascade_count : 0;
    n = n < SHADOW_MAX_CASCADES ? n : SHADOW_MAX_CASCADES;
    GpuViewport v[SHADOW_MAX_CASCADES];
    for (u32 i = 0; i < n; i++) v[i] = shadow_atlas_viewport(m, i);
    if (n) gpu_set_viewports(v, n);
    return 1;
}

u32 shadow_atlas_begin_cascade(ShadowMaps* m, u32 i) {
    // The index is checked first, so a rejected cascade leaves no pass open: a 2 x 1 atlas refuses
    // cascade 2. Depth is loaded, not cleared, which preserves the other tiles; shadow_atlas_clear
    // is the call that empties them.
    if (i >= SHADOW_MAX_CASCADES || i >= m->atlas_columns * m->atlas_rows || !shadow_atlas_begin(m, true)) return 0;
    GpuViewport v = shadow_atlas_viewport(m, i);
    gpu_set_viewports(&v, 1);
    return 1;
}

u32 shadow_atlas_clear(ShadowMaps* m) {
    // The empty pass is opened only for the clear it performs.
    if (!shadow_atlas_begin(m, false)) return 0;
    gpu_end_pass();
    return 1;
}

// The record seen as the split settings of the fitting maths: the scene's count overrides the
// configured one, the quality level caps it, and absolute descriptor splits are never recomputed.
static ShadowSplitSettings shadow_split_settings(const ShadowMaps* m) {
    ShadowSplitSettings s = {};
    memcpy(s.splits, m->split_distance, sizeof s.splits);
    s.max_distance = m->max_distance;
    s.splits_fixed = (i32)m->custom_splits;
    s.cascade_count = m->configured_cascades;
    s.cascade_override = m->scene_cascades;
    s.cascade_cap = m->quality_cap;
    memcpy(s.split_fractions, m->split_fraction, sizeof s.split_fractions);
    return s;
}

u32 shadow_effective_cascades(const ShadowMaps* m) {
    ShadowSplitSettings s = shadow_split_settings(m);
    return shadow_cascade_count(&s);
}

// The current distances are copied in first, so entries the computation leaves alone, such as
// fixed splits or those past the cascade count, come back unchanged.
void shadow_recompute_splits(ShadowMaps* m) {
    ShadowSplitSettings s = shadow_split_settings(m);
    shadow_cascade_splits(&s);
    memcpy(m->split_distance, s.splits, sizeof m->split_distance);
}

void shadow_set_scene_splits(ShadowMaps* m, u32 count, f32 f0, f32 f1, f32 f2) {
    // A count of 0 removes the override and goes back to the configured count.
    m->scene_cascades = count < SHADOW_MAX_CASCADES ? count : SHADOW_MAX_CASCADES;
    m->split_fraction[0] = f0;
    m->split_fraction[1] = f1;
    m->split_fraction[2] = f2;
    u32 n = shadow_effective_cascades(m);
    if (n > 1) {
        bool any = false;
        for (u32 i = 0; i + 1 < n; i++)
            if (m->split_fraction[i] > 0.0f) any = true;
        // All-zero fractions ask for the default split and pass without a warning. With three
        // cascades, 0.5 and 0.2 are refused and zeroed. Only those needed by the current count are
        // checked; shadow_cascade_splits checks again if the count rises later.
        if (any && !shadow_split_fractions_valid(m->split_fraction, n)) {
            QV_LOG_WARN("rendering", "shadows: cascade splits must increase strictly inside (0,1); using log split");
            memset(m->split_fraction, 0, sizeof m->split_fraction);
        }
    }
    shadow_recompute_splits(m);
}

void shadow_set_max_distance(ShadowMaps* m, f32 distance) {
    // An unusable distance leaves the previous one in force. Custom splits do not follow a new
    // distance unless valid fractions are set.
    if (!shadow_distance_usable(distance)) return;
    m->max_distance = distance;
    shadow_recompute_splits(m);
}

// Only the first `count` distances are replaced. The flag then keeps shadow_recompute_splits from
// overwriting them, except where valid fractions apply.
void shadow_set_custom_splits(ShadowMaps* m, const f32* values, u32 count) {
    u32 n = count < SHADOW_MAX_CASCADES ? count : SHADOW_MAX_CASCADES;
    for (u32 i = 0; i < n; i++) m->split_distance[i] = values[i];
    m->custom_splits = 1;
}

void shadow_set_quality_cap(ShadowMaps* m, u32 cap) {
    m->quality_cap = cap;
    shadow_recompute_splits(m);
}

void shadow_set_stable(ShadowMaps* m, u32 mask, f32 fraction, f32 reach) {
    m->stable_mask = mask & 0xfu;
    m->stable_fraction = fraction;
    m->stable_reach = reach;
}

// Orthographic box [x0, x1] x [y0, y1] to clip [-1, 1] and light depth [z_lo, z_hi] to [0, 1],
// applied after the light rotation: out = P x L (column-major).
static void shadow_ortho_times(f32 out[16], const f32 light_view[16], f64 x0, f64 y0, f64 x1, f64 y1, f64 z_lo,
                               f64 z_hi) {
    f32 p[16] = {};
    // For x0 = 10 and x1 = 30 the scale is 0.1 and the offset -2, so 10 maps to -1 and 30 to 1.
    // Depth maps z_lo to 0 and z_hi, the end toward the light, to 1, which fits an atlas cleared
    // to 0. Each range must have a width other than zero.
    p[0] = (f32)(2.0 / (x1 - x0));
    p[5] = (f32)(2.0 / (y1 - y0));
    p[10] = (f32)(1.0 / (z_hi - z_lo));
    p[12] = (f32)(-(x1 + x0) / (x1 - x0));
    p[13] = (f32)(-(y1 + y0) / (y1 - y0));
    p[14] = (f32)(-z_lo / (z_hi - z_lo));
    p[15] = 1.0f;
    mat4_mul(out, p, light_view);
}

void shadow_projection_planes(const f32 m[16], f32 out[6][4]) {
    // Rows of a column-major matrix: row r, column c at c * 4 + r. Left w + x, right w - x, ...
    for (u32 k = 0; k < 6; k++) {
        u32 r = k / 2;
        f32 sign = (k & 1) ? -1.0f : 1.0f;
        f32 p[4];
        // A point is inside when the plane's xyz dotted with it plus the fourth value is at least
        // 0; the planes run in pairs for x, y and z.
        for (u32 c = 0; c < 4; c++) p[c] = m[c * 4 + 3] + sign * m[c * 4 + r];
        f32 len = sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // A normal with almost no length gives an all-zero plane instead of infinities.
        f32 inv = len >= 1.17549435e-38f ? 1.0f / len : 0.0f;
        for (u32 c = 0; c < 4; c++) out[k][c] = p[c] * inv;
    }
}

void shadow_cascade_matrices(const ShadowMaps* m, const f32 L[16], const f64 O[3], Vec3 c, f32 r, u32 snap_depth,
                             u32 index, f32 toward, f32 away, u32 resolution, ShadowCascadeMatrices* out) {
    memset(out, 0, sizeof *out);
    f64 w[3];
    for (u32 k = 0; k < 3; k++) w[k] = (f64)L[k] * c.x + (f64)L[4 + k] * c.y + (f64)L[8 + k] * c.z;
    // World size of one shadow texel. For radius 10 and resolution 1000 it is 0.02.
    f64 t = 2.0 * (f64)r / (f64)(resolution ? resolution : 1);
    // Adding O makes the cell count from a fixed point instead of the moving origin, so the edges
    // step by whole texels and the shadow does not shimmer as the camera moves. With t = 0.02, an
    // edge at 5.03 falls in cell 251 and snaps to 5.02; O is then taken off again.
    f64 cell_x = floor((w[0] - r + O[0]) / t), cell_y = floor((w[1] - r + O[1]) / t);
    f64 x0 = t * cell_x - O[0], y0 = t * cell_y - O[1], x1, y1, zc;
    ShadowCascadeKey* key = &out->key;
    key->cell[0] = cell_x;
    key->cell[1] = cell_y;
    if (snap_depth) {
        f64 cell_z = floor((w[2] + O[2]) / t);
        zc = t * cell_z - O[2];
        x1 = x0 + 2.0 * r;
        y1 = y0 + 2.0 * r;
        key->cell[2] = cell_z;
    } else {
        zc = w[2];
        x1 = t * floor((w[0] + r + O[0]) / t) - O[0];
        y1 = t * floor((w[1] + r + O[1]) / t) - O[1];
        // Unsnapped depth goes into the key as it is, so any shift along the light makes
        // shadow_cache_plan see a changed cascade.
        key->cell[2] = w[2] + O[2];
    }
    key->radius = r;
    key->texel_size = (f32)t;
    key->reach_toward = toward;
    key->reach_away = away;
    // The lookup range depends on the radius alone, 8 * r in all (80 for radius 10), while the
    // cull range follows the requested reaches.
    shadow_ortho_times(out->lookup_projection, L, x0, y0, x1, y1, zc - 4.0 * r, zc + 4.0 * r);
    shadow_ortho_times(out->cull_projection, L, x0, y0, x1, y1, zc - away, zc + toward);
    out->lookup_depth_range = 8.0f * r;
    u32 columns = m->atlas_columns ? m->atlas_columns : 1, rows = m->atlas_rows ? m->atlas_rows : 1;
    // Scale and offset from cascade to atlas coordinates, matching the tile order of
    // shadow_cascade_viewport. Resolution 512 in 1024 tiles on a 2 x 2 atlas gives cascade 3 a
    // scale of 0.25 and an offset of 0.5 on both axes.
    out->atlas_mul_add[0] = (f32)resolution / (f32)(m->tile_size * columns);
    out->atlas_mul_add[1] = (f32)resolution / (f32)(m->tile_size * rows);
    out->atlas_mul_add[2] = (f32)(index % columns) / (f32)columns;
    out->atlas_mul_add[3] = (f32)(index / columns) / (f32)rows;
    out->rect = {(f32)x0, (f32)y0, (f32)x1, (f32)y1};
    out->centre_depth = (f32)zc;
}

// The camera position relative to the anchors' origin.
static Vec3 shadow_camera_at_anchor_origin(const ShadowMaps* m, const RendererViewParams* v) {
    return {v->position[0] + (f32)(v->origin[0] - m->anchor_origin[0]),
            v->position[1] + (f32)(v->origin[1] - m->anchor_origin[1]),
            v->position[2] + (f32)(v->origin[2] - m->anchor_origin[2])};
}

u32 shadow_stable_moved(const ShadowMaps* m, const RendererViewParams* v) {
    Vec3 p = shadow_camera_at_anchor_origin(m, v);
    u32 moved = 0;
    for (u32 k = 0; k < SHADOW_MAX_CASCADES; k++) {
        if (!(m->stable_mask & (1u << k))) continue;
        f32 dx = p.x - m->anchor[k].x, dy = p.y - m->anchor[k].y, dz = p.z - m->anchor[k].z;
        // A cascade may drift by a fraction of its split distance: 40 at 0.25 allows 10, and a
        // move of (6, 8, 0), exactly 10 long, does not count yet.
        f32 limit = m->split_distance[k] * m->stable_fraction;
        if (dx * dx + dy * dy + dz * dz > limit * limit) moved |= 1u << k;
    }
    return moved;
}

void shadow_stable_move_anchors(ShadowMaps* m, u32 mask, const RendererViewParams* v) {
    for (u32 k = 0; k < SHADOW_MAX_CASCADES; k++) {
        Vec3* a = &m->anchor[k];
        if (mask & (1u << k)) {
            *a = {v->position[0], v->position[1], v->position[2]};
        } else {
            // Anchors that stay put in the world are rewritten for the new origin: 5 from origin
            // 100 becomes 15 from origin 90.
            a->x += (f32)(m->anchor_origin[0] - v->origin[0]);
            a->y += (f32)(m->anchor_origin[1] - v->origin[1]);
            a->z += (f32)(m->anchor_origin[2] - v->origin[2]);
        }
    }
    // Comes after the loop, which still needs the old origin.
    memcpy(m->anchor_origin, v->origin, sizeof m->anchor_origin);
}
