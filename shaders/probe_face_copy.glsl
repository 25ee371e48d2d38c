#version 450
// probe_face_copy: one captured face into the probe's scratch cube. Each texel of cube face `face`
// takes its direction by the cube convention (qv_cube.glsl), is projected from the capture point
// through the face's view-projection and reads the face target's pixel there, times scale (the
// first face's exposure over this face's), so the cube holds one exposure whatever the face
// views' orientation.
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_cube.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _ProbeFaceCopyParams {
    mat4 view_proj;
    vec3 capture_pos;
    int face;
    int face_size;
    float scale;
    float pad0;
    float pad1;
};
layout(set = 2, binding = 32) uniform texture2D face_color;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray dst;

void main() {
    ivec2 id = ivec2(gl_GlobalInvocationID.xy);
    if (id.x >= face_size || id.y >= face_size) return;
    vec3 dir = qv_cube_direction(face, (vec2(id) + 0.5) / float(face_size));
    vec4 clip = view_proj * vec4(capture_pos + normalize(dir), 1.0);
    vec2 ndc = clip.xy / clip.w;
    ivec2 px = clamp(ivec2(floor(vec2(ndc.x + 1.0, 1.0 - ndc.y) * 0.5 * float(face_size))), ivec2(0),
                     ivec2(face_size - 1));
    vec3 c = texelFetch(face_color, px, 0).rgb * scale;
    imageStore(dst, ivec3(id, face), vec4(c, 1.0));
}
#endif
