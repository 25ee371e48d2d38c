#version 450
// ui_quad_surface_paint: a UI quad program (see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
