// qv_dof_coc.glsl: the body of the CoC pass, shared by dof_coc (the depth attachment) and
// dof_coc_r32f (its resolved R32F copy): both hold the same device depth.

#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray depth_tex;
#define DOF_DEPTH(p) texelFetch(depth_tex, ivec3(p, int(view.x)), 0).r
#else
layout(set = 2, binding = 32) uniform texture2D depth_tex;
#define DOF_DEPTH(p) texelFetch(depth_tex, p, 0).r
#endif
layout(set = 0, binding = 64, r32f) uniform writeonly image2D coc_out;
layout(set = 0, binding = 65, rg32f) uniform writeonly image2D minmax_out;

void main() {
    ivec2 h = ivec2(gl_GlobalInvocationID.xy);
    ivec2 full = ivec2(size.xy);
    if (h.x >= int(size.z) || h.y >= int(size.w)) return;
    vec2 mm = vec2(1e30, -1e30);
    for (int i = 0; i < 4; i++) {
        ivec2 p = min(h * 2 + ivec2(i & 1, i >> 1), full - 1);
        float c = dof_coc_of_depth(DOF_DEPTH(p));
        imageStore(coc_out, p, vec4(c));
        mm = vec2(min(mm.x, c), max(mm.y, c));
    }
    imageStore(minmax_out, h, vec4(mm, 0.0, 0.0));
}
