#version 450
// ui_quad_shadow: a UI quad program (see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
