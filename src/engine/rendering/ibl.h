// ibl.h: the CPU side of image-based lighting: the split-sum environment BRDF table, the cube
// face conventions (texel directions and face bases), equirectangular sampling and its conversion
// to six cube faces, the roughness each mip of a prefiltered cube holds, and half-float packing of
// RGBA texels for upload.
// Cube convention (shared with the environment shaders): faces +X -X +Y -Y +Z -Z; for texel
// (x, y) of a face of size s, u = (2x + 1) / s - 1 and v = 1 - (2y + 1) / s, rows from the top.
// Callers: the sky and environment lighting code (the prefilter's roughness per mip), the
// reflection probes, tools and tests.
// Threads: any; pure functions over caller-owned memory.
// Never: allocates, touches the GPU, or reads outside the sizes it is given.
#pragma once

#include "lib/base.h"

// N x N texels of (scale, bias): row i for roughness (i + 0.5) / N, column j for NoV (j + 0.5) / N,
// each the mean over `samples` GGX samples of the Hammersley set. N or samples 0 writes nothing.
void ibl_brdf_table(f32* out, u32 size, u32 samples);
// Bilinear RGB of a W x H RGBA32F image (rows from the top) in direction `dir` (not necessarily
// unit): columns wrap, rows clamp. A zero direction or an empty image gives 0.
void ibl_equirect_sample(const f32* image, u32 width, u32 height, const f32 dir[3], f32 rgb[3]);
// Six faces of face_size^2 RGBA32F texels (alpha 1), each texel the image sampled in its direction.
void ibl_equirect_to_cube(const f32* image, u32 width, u32 height, f32* const faces[6], u32 face_size);
// The unnormalised direction of texel (x, y) of `face`; a face above 5 leaves `dir` untouched.
void ibl_cube_face_direction(u32 face, u32 x, u32 y, u32 face_size, f32 dir[3]);
// The unit right, up and forward axes of `face`; a face above 5 leaves them untouched.
void ibl_cube_face_basis(u32 face, f32 right[3], f32 up[3], f32 forward[3]);
// The GGX roughness prefiltered into `mip` of a chain of `mips`: 0 for mip 0 (or fewer than two
// mips), 1 for the last, the inverse of x = 1.7 r - 0.7 r^2 between.
f32 ibl_mip_roughness(u32 mip, u32 mips);
// Four halves per texel, truncated (the GPU backend's conversion): tiny values give signed zero,
// values of 65536 and above and NaN give infinity.
void ibl_pack_half4(const f32* rgba, u32 texels, u16* out);
