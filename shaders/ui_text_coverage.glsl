#version 450
// ui_text_coverage: the glyphs of a text into the one-channel coverage target of the text-shadow
// prepass: how much of each texel the glyphs cover, times the text's alpha.
#include "qv_ui_glyph.glsl"

#ifdef QV_FRAGMENT
void main() {
    // The pass colour's alpha: the text's, times its opacity.
    float fill = clamp(ui_glyph_distance() + 0.5, 0.0, 1.0);
    out_color = vec4(fill * params[0].a);
}
#endif
