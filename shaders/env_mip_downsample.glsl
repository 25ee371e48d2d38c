#version 450
// env_mip_downsample: one texel of one face of a storage cube mip from a sampled cube. The texel's
// direction follows the cube convention of the image-based lighting code (face order +X -X +Y -Y
// +Z -Z, v up). When the source mip is larger than the written face, the texel is the mean of four
// bilinear taps at the centres of its quarters, which is the exact 2 x 2 box at a halving and a
// tent over the footprint at larger ratios; when it is not larger, one bilinear tap at the texel
// centre, which copies a source of the same size unchanged.

#include "qv_cube.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    int dst_face_size;
    int src_mip;
    int pad0;
    int pad1;
};
layout(set = 2, binding = 32) uniform textureCube src_cubemap;
layout(set = 2, binding = 97) uniform sampler linear_sampler;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray dst;

void main() {
    ivec3 id = ivec3(gl_GlobalInvocationID);
    if (id.x >= dst_face_size || id.y >= dst_face_size) return;
    float size = float(dst_face_size);
    int src_size = textureSize(samplerCube(src_cubemap, linear_sampler), src_mip).x;
    float lod = float(src_mip);
    vec4 sum;
    if (src_size > dst_face_size) {
        sum = vec4(0.0);
        for (int q = 0; q < 4; q++) {
            vec2 uv = (vec2(id.xy) + vec2(0.25 + 0.5 * float(q & 1), 0.25 + 0.5 * float(q >> 1))) / size;
            sum += textureLod(samplerCube(src_cubemap, linear_sampler), qv_cube_direction(id.z, uv), lod);
        }
        sum *= 0.25;
    } else {
        vec2 uv = (vec2(id.xy) + 0.5) / size;
        sum = textureLod(samplerCube(src_cubemap, linear_sampler), qv_cube_direction(id.z, uv), lod);
    }
    imageStore(dst, id, vec4(sum.rgb, 1.0));
}
#endif
