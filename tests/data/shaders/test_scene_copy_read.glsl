#version 450
// test_scene_copy_read: a transparent surface of the standard vertex form whose colour is the
// scene colour copy beneath it with its channels rotated (r, g, b -> g, b, r), so a picture that
// shows the rotation proves the copy was read; opaque, so the blend leaves exactly that colour.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_standard.glsl"

#ifdef QV_VERTEX
void main() {
    gl_Position = qv_standard_vertex().clip;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
layout(location = 0) out vec4 out_color;
const float kOutputSide = 64.0;  // the drawn scene fixture's output, square
void main() {
    uint index = scene[0].scene_color_index;
    ivec2 size = textureSize(qv_textures[nonuniformEXT(index)], 0);
    ivec2 at = ivec2(gl_FragCoord.xy * vec2(size) / kOutputSide);
    vec3 beneath = texelFetch(qv_textures[nonuniformEXT(index)], at, 0).rgb;
    out_color = vec4(beneath.gbr, 1.0);
}
#endif
