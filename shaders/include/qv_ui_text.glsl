// qv_ui_text.glsl: the text program's fragment stage (see ui_text.glsl): glyphs as multi-channel
// distance fields, filled, outlined, as a narrow shadow or as prepass coverage.
#include "qv_ui_glyph.glsl"

#ifdef QV_FRAGMENT
layout(set = 1, binding = 35, scalar) readonly buffer _ClipPaths {
    ClipPath clip_paths[];
};
#include "qv_ui_clip.glsl"

void main() {
    vec4 color = params[0];
    vec4 outline_color = params[1];
    float outline_width = params[2].x;
    int pass = int(params[2].y + 0.5);
    float softness = params[2].z;
    float intensity = params[12].x;
    float clip = params[2].w > 0.5 ? ui_clip_coverage(gl_FragCoord.xy, params[2].w) : 1.0;
    float dist = ui_glyph_distance();
    float fill = clamp(dist + 0.5, 0.0, 1.0);
    if (pass == 1) {
        float band = clamp(dist + outline_width + 0.5, 0.0, 1.0);
        out_color = vec4(outline_color.rgb * intensity, outline_color.a * band * clip);
    } else if (pass == 2) {
        float a = softness > 0.0 ? smoothstep(-softness, softness, dist + outline_width) : fill;
        out_color = vec4(color.rgb * intensity, color.a * a * clip);
    } else if (pass == 3) {
        out_color = vec4(fill * color.a);
    } else {
        out_color = vec4(color.rgb * intensity, color.a * fill * clip);
    }
}
#endif
