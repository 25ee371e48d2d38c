#version 450
// lens_flare_occlusion_r32f: the flare sources' occlusion from the single-sample 32-bit float copy
// of the depth, read as the same device depth (qv_lens_flare_occlusion.glsl has the formula).
#ifdef QV_COMPUTE
#include "qv_lens_flare_occlusion.glsl"
#endif
