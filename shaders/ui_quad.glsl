#version 450
// ui_quad: a UI quad program (see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
