#version 450
// ui_quad_surface: a UI quad program (see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
