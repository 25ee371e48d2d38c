#version 450
// ui_quad_shadow_clip: a UI quad program for box shadows under a clip-path chain (see
// qv_ui_quad.glsl).
#define UI_QUAD_SHADOWS 1
#define UI_QUAD_CLIP 1
#include "qv_ui_quad.glsl"
