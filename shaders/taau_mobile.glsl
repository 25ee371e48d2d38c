#version 450
// taau_mobile: the output-size resolve of temporal upscaling's mobile variant: the history in the
// compact R11G11B10F colour, its weight in RG16F, no filtered R32F read (qv_taau_resolve.glsl).
#define QV_TAAU_MOBILE 1
#include "qv_taau_resolve.glsl"
