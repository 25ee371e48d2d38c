#version 450
// ui_quad_surface: a UI quad program for fills and borders (see qv_ui_quad.glsl).
#define UI_QUAD_SURFACE 1
#include "qv_ui_quad.glsl"
