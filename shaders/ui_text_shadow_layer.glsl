#version 450
// ui_text_shadow_layer: the wide text shadow program as the UI's layer targets draw it.
#include "qv_ui_text_shadow.glsl"
