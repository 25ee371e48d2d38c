// entity_cook: the helpers that sit with the scene cook. The pixel size of a texture's source
// image found through the texture's typed text (the terrain prepass chooses formats by it and
// checks texture groups with it) and the bounds of a list of points.
// Callers: the terrain prepass, the model importer, the scene cook; any lane.
// Threads: no state; scratch and file contents come from the caller's allocator.
// Never: logs (a texture that cannot be sized gives 0 and leaves the outputs as they were),
// decodes an image to size it (the probe reads only the header), or follows a texture or image
// name that would leave the trees (cook_source_name_ok).
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "lib/base.h"
#include "lib/memory.h"
#include "lib/quat.h"  // the engine's quaternion helpers, which this module's callers use with it

// 1 and the width and height of the image that the texture text `name` (a path below a root, such
// as "tex/wood.qvt") names; else 0. The image is looked for under out_dir first (taken as it is)
// and then under the roots (with its EXIF orientation applied).
u32 cook_texture_source_size(const CookRoots* tree, const char* name, u32* width, u32* height, Allocator* allocator);

// Nothing for count 0; NaN coordinates change neither bound.
void points_bounds(const f32* points, u32 count, f32 min[3], f32 max[3]);
