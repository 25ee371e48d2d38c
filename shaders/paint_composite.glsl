#version 450
// paint_composite: the painted half-size image blended into the full-size frame by each pixel's
// keep factor (the source's alpha): 1 keeps the frame's pixel, 0 takes the painted one.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std140) uniform _Params {
    vec4 size;  // width, height, 1 / width, 1 / height
};
layout(set = 2, binding = 32) uniform texture2D source_tex;
layout(set = 2, binding = 33) uniform texture2D paint_tex;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D color_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    vec4 s = texelFetch(source_tex, p, 0);
    vec3 o = s.rgb;
    if (s.a < 1.0) {
        vec3 q = textureLod(sampler2D(paint_tex, linear_clamp), (vec2(p) + 0.5) * size.zw, 0.0).rgb;
        o = (s.rgb - q) * s.a + q;
    }
    imageStore(color_out, p, vec4(o, 1.0));
}
#endif
