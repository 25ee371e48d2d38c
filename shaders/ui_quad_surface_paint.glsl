#version 450
// ui_quad_surface_paint: a UI quad program for painted fills and borders (see qv_ui_quad.glsl).
#define UI_QUAD_SURFACE 1
#define UI_QUAD_PAINT 1
#include "qv_ui_quad.glsl"
