// qv_paint_prep.glsl: the body of the painterly filter's prepare pass, shared by paint_prep (the
// depth target) and paint_prep_r32f (an R32F copy of it): both hold the device depth, nearer
// surfaces larger and 0 for the sky. One thread per full-size pixel writes the frame's colour
// with the keep factor in alpha (1 keeps the frame's pixel, 0 takes the painted one).
#include "qv_paint.glsl"

layout(set = 0, binding = 0, std140) uniform _Params {
    PAINT_FRAME_MEMBERS
};
layout(set = 2, binding = 32) uniform texture2D depth_tex;
layout(set = 2, binding = 33) uniform texture2D color_tex;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D source_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    vec3 colour = texelFetch(color_tex, p, 0).rgb;
    ivec2 ds = textureSize(depth_tex, 0);
    vec2 centre = vec2(p) + 0.5;
    ivec2 dp = ivec2(min(int(depth.x * centre.x), ds.x - 1), min(int(depth.y * centre.y), ds.y - 1));
    float d = texelFetch(depth_tex, dp, 0).r;
    vec4 q = vec4(centre.x / size.x * 2.0 - 1.0, 1.0 - centre.y / size.y * 2.0, d, 1.0);
    float keep = 1.0;
    if (mask.x > 0.5) {
        float w = dot(row_w, q);
        float m = mask.w;
        if (d > 0.0 && w > 0.0) m = mask.w * paint_smooth((1.0 / w - mask.y) / (mask.z - mask.y));
        keep = m > 0.02 ? 1.0 - m : 1.0;
    } else if (!(d <= 0.0)) {  // a NaN depth takes the band's test too
        float y = dot(row_y, q) / dot(row_w, q);
        float h = depth.w * 0.5;
        keep = paint_smooth((abs(y - depth.z) - h) / h);
    }
    imageStore(source_out, p, vec4(colour, keep));
}
