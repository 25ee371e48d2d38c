// ltc_tables.cpp: lookups into the built-in LTC tables, the rect light's CPU term and the tables'
// textures.
#include "engine/rendering/ltc_tables.h"

#include <math.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/mesh_pack.h"

// A rect light is evaluated as two polygon integrals over the same four corners: one as they are
// for the diffuse part, one after the fitted matrix has warped them for the specular part. The
// matrix and its two amplitudes come from half-float tables interpolated at the surface's
// roughness and view angle.
#define LTC_PI 3.14159265358979323846

static f64 ltc_dot(const f64 a[3], const f64 b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Bilinear between texel centres of one four-channel table, edges clamped.
static void ltc_fetch(const u16* table, f64 x, f64 y, f64 out[4]) {
    LitTableTaps t = lit_table_taps(LTC_TABLE_SIZE, x, y);
    for (u32 k = 0; k < 4; k++) {
        out[k] = 0.0;
        for (u32 i = 0; i < 4; i++) out[k] += t.weight[i] * mesh_half_to_float(table[t.index[i] * 4 + k]);
    }
}

void ltc_lookup(f64 roughness, f64 nv, LtcMatrix* minv, f64 amp[2]) {
    // The fmax keeps an n.v rounded slightly above 1 from giving a NaN. For n.v = 0.75, x = 0.5 *
    // 63 = 31.5, halfway between columns 31 and 32.
    f64 x = sqrt(fmax(1.0 - nv, 0.0)) * (LTC_TABLE_SIZE - 1), y = roughness * (LTC_TABLE_SIZE - 1);
    f64 m[4], a[4];
    ltc_fetch(qv_ltc_mat_halves, x, y, m);
    ltc_fetch(qv_ltc_amp_halves, x, y, a);
    for (u32 k = 0; k < 4; k++) minv->m[k] = m[k];
    amp[0] = a[0];
    amp[1] = a[1];
}

void lit_rect_light(const LitSurface* s, const f64 centre[3], const f64 right[3], const f64 up[3], f64 half_w,
                    f64 half_h, f64 range, const f64 radiance[3], f64 out[3]) {
    out[0] = out[1] = out[2] = 0.0;
    // up x right is the way the rect faces, so a vector to the centre that does not point against
    // it puts the shading point on or behind the light's plane.
    const f64 n[3] = {up[1] * right[2] - up[2] * right[1], up[2] * right[0] - up[0] * right[2],
                      up[0] * right[1] - up[1] * right[0]};
    f64 to_centre[3] = {centre[0] - s->position[0], centre[1] - s->position[1], centre[2] - s->position[2]};
    f64 d2 = ltc_dot(to_centre, to_centre);
    if (!(range > 0.0) || d2 >= range * range || ltc_dot(to_centre, n) >= 0.0) return;
    f64 v[3], t1[3], t2[3];
    f64 nv = lit_surface_frame(s, v, t1, t2);
    // The corners around the shading point in its local frame.
    f64 local[4][3];
    // The signs walk around the rect, so consecutive corners share an edge; another order would
    // cross the polygon over itself.
    const f64 sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
    for (u32 i = 0; i < 4; i++) {
        f64 c[3];
        for (u32 k = 0; k < 3; k++) c[k] = to_centre[k] + sx[i] * half_w * right[k] + sy[i] * half_h * up[k];
        local[i][0] = ltc_dot(c, t1);
        local[i][1] = ltc_dot(c, t2);
        local[i][2] = ltc_dot(c, s->normal);
    }
    f64 diffuse = ltc_polygon_form_factor(local, 4);
    f64 spec = 0.0;
    if (nv > 0.0) {
        LtcMatrix minv;
        f64 amp[2], warped[4][3];
        ltc_lookup(s->roughness, nv, &minv, amp);
        // Warping the corners is enough, as a linear map keeps the edges straight.
        for (u32 i = 0; i < 4; i++) ltc_apply(&minv, local[i], warped[i]);
        // Schlick's F0 + (1 - F0) * weight, integrated over the lobe: amp[0] goes with the
        // constant part, amp[1] with the weight.
        spec = ltc_polygon_form_factor(warped, 4) * (s->f0 * amp[0] + (1.0 - s->f0) * amp[1]);
    }
    f64 window = lit_range_window(d2, range);
    // The form factors come divided by pi; LTC_PI takes that back out.
    for (u32 k = 0; k < 3; k++) out[k] = (s->base[k] * diffuse + spec) * LTC_PI * radiance[k] * window;
}

// `halves` must hold 64 * 64 * 4 = 16384 values.
GpuTexture ltc_make_texture(const u16* halves) {
    f32 texels[LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4];  // 64 KiB
    for (u32 i = 0; i < LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4; i++) texels[i] = mesh_half_to_float(halves[i]);
    // Half precision on the device: every half comes back to itself.
    return gpu_make_texture_rgba_float(LTC_TABLE_SIZE, LTC_TABLE_SIZE, texels, 0);
}
