#version 450
// ui_quad_surface_clip: a UI quad program for fills and borders under a clip-path chain (see
// qv_ui_quad.glsl).
#define UI_QUAD_SURFACE 1
#define UI_QUAD_CLIP 1
#include "qv_ui_quad.glsl"
