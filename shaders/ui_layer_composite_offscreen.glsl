#version 450
// ui_layer_composite_offscreen: a UI layer onto the UI's offscreen colour target (see
// qv_ui_layer_composite.glsl).
#include "qv_ui_layer_composite.glsl"
