// cook_terrain: the terrain prepass, run over one terrain text before its textures are cooked.
// The renderer samples each group of a terrain's textures (splatmaps, layer albedos, layer normals,
// layer masks) as one 2D texture array, so the prepass gives every child texture text the block
// format of its role (small BC1/BC3 ones become BC7) and checks that each group shares one size.
// Callers: cook tools; any lane.
// Threads: no state; everything comes from the caller's allocator.
// Never: stops the process over data: a group of mismatched sizes is one ERROR line (tag "assets")
// and ends that terrain's prepass; unreadable children are skipped with a WARN line each, a child
// that cannot be rewritten is one ERROR line. A child already at its format is not rewritten.
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "lib/base.h"
#include "lib/memory.h"

// 1 when the terrain's children were brought to their formats and every group agrees in size; 0
// when the terrain cannot be read or parsed (WARN), a child cannot be rewritten or a group's sizes
// differ (ERROR): its textures must not be cooked into arrays. Every child is tried before the end.
u32 cook_terrain_prepass(const CookLayout* layout, const char* terrain_path, Allocator* allocator);
// Brings one child texture text (a path below an asset root, no leading '/') to a format: 0 after
// one ERROR line when its rewrite fails, else 1 (also for the children skipped with a WARN line).
u32 cook_terrain_child_format(const CookLayout* layout, const char* child, u32 format, Allocator* allocator);
// 1 when the textures of a group that can be sized share one width and height (also for fewer
// than two names, empty names and names that cannot be sized); 0 after one ERROR line naming the
// first sized texture and the first that differs.
u32 terrain_check_group_dimensions(const CookLayout* layout, const char* terrain, const char* group,
                                   const char* const* textures, u32 count, Allocator* allocator);
