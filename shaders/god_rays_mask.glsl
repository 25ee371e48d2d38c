#version 450
// god_rays_mask: the god rays' mask: the bright sky pixels near the sun at the reduced size, reading
// the depth texture (qv_god_rays.glsl has the design note).
#define QV_GOD_RAYS_MASK 1
#include "qv_god_rays.glsl"
