#version 450
// gpu_cull_hiz_down: occlusion pyramid level src_mip + 1 from level src_mip, each texel the
// farthest (smallest device depth) of the texels it covers.

#ifdef QV_COMPUTE
#define QV_DEPTH_REDUCE(a, b) min(a, b)
#define QV_DEPTH_LEVEL_BLOCK _HizDownParams
#include "qv_depth_reduce.glsl"
#endif
