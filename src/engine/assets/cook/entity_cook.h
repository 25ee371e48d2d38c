// entity_cook: the helpers that sit with the scene cook. The pixel size of a texture's source
// image found through the texture's typed text (the terrain prepass chooses formats by it and
// checks texture groups with it), the bounds of a list of points, and the engine's quaternion
// helpers on (x, y, z, w) quaternions, w last.
// Callers: the terrain prepass, the model importer, the scene cook; any lane.
// Threads: no state; scratch and file contents come from the caller's allocator.
// Never: logs (a texture that cannot be sized gives 0 and leaves the outputs as they were), or
// decodes an image to size it (the probe reads only the header).
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "lib/base.h"
#include "lib/memory.h"

// 1 and the width and height of the image that the texture text `name` (a path below a root, such
// as "tex/wood.qvt") names; else 0. The image is looked for under out_dir first (taken as it is)
// and then under the roots (with its EXIF orientation applied).
u32 cook_texture_source_size(const CookRoots* tree, const char* name, u32* width, u32* height, Allocator* allocator);

// Nothing for count 0; NaN coordinates change neither bound.
void points_bounds(const f32* points, u32 count, f32 min[3], f32 max[3]);

f32* quat_identity(f32 out[4]);
f32* quat_conjugate(f32 out[4], const f32 q[4]);
f32* quat_mul(f32 out[4], const f32 a[4], const f32 b[4]);
// (0, 0, 0, 1) when the squared length is not positive.
f32* quat_normalize(f32 out[4], const f32 q[4]);
// Along the shorter arc (b negated when a . b < 0), normalised.
f32* quat_nlerp(f32 out[4], const f32 a[4], const f32 b[4], f32 t);
// v rotated by q after normalising q; a q of zero length gives the zero vector.
f32* quat_rotate(f32 out[3], const f32 q[4], const f32 v[3]);
// The rotation of a 3x3 matrix stored by columns (row r, column c at 3c + r).
f32* quat_from_mat3(f32 out[4], const f32 m[9]);
// The rotation of the upper-left 3x3 of a 4x4 matrix stored by columns (4c + r).
f32* quat_from_mat4(f32 out[4], const f32 m[16]);
