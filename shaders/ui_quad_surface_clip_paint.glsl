#version 450
// ui_quad_surface_clip_paint: a UI quad program (see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
