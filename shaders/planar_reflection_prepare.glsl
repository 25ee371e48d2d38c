#version 450
// planar_reflection_prepare: level 0 of the reflection's colour and contact from its target. The
// colour is copied. Where the mirrored view drew something (device depth above 0: the pass clears
// to 0), the pixel's world point is taken back through the inverse view-projection and its height
// h above the plane gives the contact h / (camera height + h): 0 at the plane, nearing 1 far from
// it. Green marks the covered pixels.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std140) uniform _PlanarPrepareParams {
    mat4 inv_view_proj;
    vec4 plane;
    uvec2 size;
    float camera_height;
    float pad0;
};
layout(set = 2, binding = 32) uniform texture2D color_tex;
layout(set = 2, binding = 33) uniform texture2D depth_tex;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D out_color;
layout(set = 0, binding = 65, rgba16f) uniform writeonly image2D out_contact;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) return;
    imageStore(out_color, p, texelFetch(color_tex, p, 0));
    float d = texelFetch(depth_tex, p, 0).r;
    bool covered = d > 0.0;
    float contact = 0.0;
    if (covered) {
        vec2 ndc = vec2(2.0 * (float(p.x) + 0.5) / float(size.x) - 1.0, 1.0 - 2.0 * (float(p.y) + 0.5) / float(size.y));
        vec4 w = inv_view_proj * vec4(ndc, d, 1.0);
        vec3 q = w.xyz / w.w;
        float h = max(dot(plane.xyz, q) + plane.w, 0.0);
        contact = h / max(camera_height + h, 1e-6);
    }
    imageStore(out_contact, p, vec4(contact, covered ? 1.0 : 0.0, 0.0, 0.0));
}
#endif
