#version 450
// ui_quad_layer: the general quad program as the UI's layer targets draw it (premultiplied into
// RGBA16F, moved by the layer's origin from the vertex block; see qv_ui_quad.glsl).
#include "qv_ui_quad.glsl"
