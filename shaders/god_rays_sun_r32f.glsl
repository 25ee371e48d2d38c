#version 450
// god_rays_sun_r32f: the god rays' sun visibility (1 x 1): how much of the disc around the sun is sky, reading
// the structure pass's R32F depth (qv_god_rays.glsl has the design note).
#define QV_GOD_RAYS_SUN 1
#include "qv_god_rays.glsl"
