#version 450
// gpu_cull_hiz_depth: the occlusion pyramid's level 0 at half the depth buffer's size: each texel
// the farthest (smallest device depth, depth being reversed) of the depth texels it covers.

#ifdef QV_COMPUTE
#define QV_DEPTH_REDUCE(a, b) min(a, b)
#include "qv_depth_reduce.glsl"
#endif
