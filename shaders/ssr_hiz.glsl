#version 450
// ssr_hiz: Hi-Z level src_mip + 1: each texel the closest (largest device depth) of its 2 x 2
// texels of level src_mip; an odd last row or column joins its neighbour's cell.

#ifdef QV_COMPUTE
#define QV_DEPTH_REDUCE(a, b) max(a, b)
#define QV_DEPTH_LEVEL_BLOCK _SsrHizParams
#include "qv_depth_reduce.glsl"
#endif
