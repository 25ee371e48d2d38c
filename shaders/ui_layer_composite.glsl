#version 450
// ui_layer_composite: a UI layer onto the window's output (see qv_ui_layer_composite.glsl).
#include "qv_ui_layer_composite.glsl"
