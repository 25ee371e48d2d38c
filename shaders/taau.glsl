#version 450
// taau: the output-size resolve of temporal upscaling's desktop variant (qv_taau_resolve.glsl).
#include "qv_taau_resolve.glsl"
