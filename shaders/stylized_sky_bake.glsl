#version 450
// stylized_sky_bake: the stylized sky's environment into one storage cube, one invocation per
// texel of each face (z = face, order +X -X +Y -Y +Z -Z), each the formula of qv_stylized_sky.glsl
// along the unit direction of the texel centre.

#include "qv_cube.glsl"
#include "qv_stylized_sky.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    QvStylizedSky sky;
    int face_size;
};
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray out_cube;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (id.x >= face_size || id.y >= face_size) return;
    vec3 d = normalize(qv_cube_direction(id.z, (vec2(id.xy) + 0.5) / float(face_size)));
    imageStore(out_cube, id, vec4(qv_ss_environment(sky, d), 1.0));
}
#endif
