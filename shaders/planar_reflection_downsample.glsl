#version 450
// planar_reflection_downsample: one level of the reflection's chain from the level above. The
// colour is a 3 x 3 tent (weights 1 2 1 on each axis, over 16) of bilinear taps one source texel
// apart around the destination pixel's centre; the contact is the plain mean of the 2 x 2 source
// texels under the pixel (3 wide or tall on the last column or row of an odd source), so coverage
// stays a fraction of covered texels. The taps clamp at the edges: a repeating sampler would bleed
// the opposite edge of the reflection into every level.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0, std140) uniform _PlanarDownsampleParams {
    int src_mip;
    int pad0, pad1, pad2;
};
layout(set = 2, binding = 32) uniform texture2D color_in;
layout(set = 2, binding = 33) uniform texture2D contact_in;
layout(set = 2, binding = 97) uniform sampler linear_clamp;
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D color_out;
layout(set = 0, binding = 65, rgba16f) uniform writeonly image2D contact_out;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 dst = imageSize(color_out);
    if (p.x >= dst.x || p.y >= dst.y) return;
    ivec2 src = textureSize(color_in, src_mip);
    vec2 c = (vec2(p) + 0.5) / vec2(dst);
    vec2 texel = 1.0 / vec2(src);
    vec4 sum = vec4(0.0);
    for (int oy = -1; oy <= 1; oy++)
        for (int ox = -1; ox <= 1; ox++) {
            float k = (ox == 0 ? 2.0 : 1.0) * (oy == 0 ? 2.0 : 1.0);
            sum += k * textureLod(sampler2D(color_in, linear_clamp), c + vec2(ox, oy) * texel, float(src_mip));
        }
    imageStore(color_out, p, sum / 16.0);
    int nx = p.x == dst.x - 1 && (src.x & 1) == 1 ? 3 : 2;
    int ny = p.y == dst.y - 1 && (src.y & 1) == 1 ? 3 : 2;
    vec2 mean = vec2(0.0);
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++)
            mean += texelFetch(contact_in, min(2 * p + ivec2(i, j), src - 1), src_mip).rg;
    imageStore(contact_out, p, vec4(mean / float(nx * ny), 0.0, 0.0));
}
#endif
