#version 450
// ui_text_layer: the text program as the UI's layer targets draw it (premultiplied into RGBA16F;
// the vertex block's mapping moves the glyphs by the layer's origin).
#include "qv_ui_text.glsl"
