#version 450
// god_rays_blur: one radial blur of the god rays' mask toward the sun; its second use is the
// final pass, scaled by the strength and the sun visibility (qv_god_rays.glsl has the design note).
#define QV_GOD_RAYS_BLUR 1
#include "qv_god_rays.glsl"
