// ltc_tables.h: the built-in linearly transformed cosine tables of the standard lit surface's GGX
// lobe (fitted offline by tools/ltc_fit into ltc_tables_data.cpp), their lookup as the light loop
// does it, the CPU form of a rect light on a lit surface, and the two textures the lights feature
// publishes as "qv_ltc_mat" and "qv_ltc_amp".
// Callers: the lights feature (textures), tests (CPU references of rect-lit pixels).
// Threads: lookups and lit terms anywhere (pure); the textures on the GPU's thread.
// Errors: a texture the device refuses comes back as 0.
// Never: fits anything at run time; keeps state.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/rendering/lit_model.h"

// Four half floats per texel, rows by roughness, columns by view angle (lit_model.h).
// qv_ltc_mat: the inverse matrix terms m00, m02, m20, m22 (m11 = 1); qv_ltc_amp: the lobe's
// albedo, its Schlick-weighted albedo, 0, 0.
extern const u16 qv_ltc_mat_halves[LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4];
extern const u16 qv_ltc_amp_halves[LTC_TABLE_SIZE * LTC_TABLE_SIZE * 4];

// The tables at (roughness, n.v), bilinear between texel centres as the shader reads them.
void ltc_lookup(f64 roughness, f64 nv, LtcMatrix* minv, f64 amp[2]);

// One rect light (centre, unit right and up axes, half extents; it emits toward up x right) of
// scaled intensity `radiance` and range `range` on a lit surface: base x form factor plus the LTC
// specular (F0 x albedo + (1 - F0) x the Schlick part), both x pi x radiance, windowed by the
// distance to the centre; nothing behind the light's plane.
void lit_rect_light(const LitSurface* s, const f64 centre[3], const f64 right[3], const f64 up[3], f64 half_w,
                    f64 half_h, f64 range, const f64 radiance[3], f64 out[3]);

// A 64 x 64 RGBA16F texture of `halves` (each half expanded exactly to a float first); 0 on failure.
GpuTexture ltc_make_texture(const u16* halves);
