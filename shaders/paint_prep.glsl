#version 450
// paint_prep: the painterly filter's prepare pass reading the depth target (qv_paint_prep.glsl has the
// body): the frame's colour and the keep mask of each full-size pixel.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#include "qv_paint_prep.glsl"
#endif
