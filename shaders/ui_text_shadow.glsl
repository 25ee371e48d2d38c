#version 450
// ui_text_shadow: a wide text shadow: one quad over the shadow's box, through the UI's transform,
// showing the blurred coverage of its job in the text-shadow atlas tinted with the shadow colour,
// and clipped by the text's clip-path chain.
#include "qv_ui_text_shadow.glsl"
