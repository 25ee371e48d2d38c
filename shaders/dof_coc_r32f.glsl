#version 450
// dof_coc_r32f: dof_coc reading the resolved single-sample depth copy (R32F) in place of the
// depth attachment; both hold the same device depth. The CoC of every output pixel (qv_dof.glsl
// has the formula) and the min/max of each 2 x 2 block at half resolution, one thread per
// half-resolution pixel.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_dof.glsl"
#include "qv_dof_coc.glsl"
#endif
