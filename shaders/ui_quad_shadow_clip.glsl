#version 450
// ui_quad_shadow_clip: a UI quad program for box shadows (see qv_ui_quad.glsl).
#define UI_QUAD_SHADOWS 1
#include "qv_ui_quad.glsl"
