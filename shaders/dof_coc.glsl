#version 450
// dof_coc: the CoC of every output pixel from the scene depth (qv_dof.glsl has the formula),
// and the min/max of each 2 x 2 block at half resolution. One thread per half-resolution pixel.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_dof.glsl"
#include "qv_dof_coc.glsl"
#endif
