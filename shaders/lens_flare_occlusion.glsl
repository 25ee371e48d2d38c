#version 450
// lens_flare_occlusion: the flare sources' occlusion from the scene's depth texture
// (qv_lens_flare_occlusion.glsl has the formula).
#ifdef QV_COMPUTE
#include "qv_lens_flare_occlusion.glsl"
#endif
