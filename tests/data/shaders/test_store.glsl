#version 450
// test_store: writes every pixel of the bound storage mip: red x * 16 + base, green y * 16, blue
// base, alpha one (as 8-bit values).

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D dst;
layout(push_constant) uniform _Store {
    uint base;
};
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst)))) return;
    imageStore(dst, p, vec4(float(p.x * 16 + int(base)), float(p.y * 16), float(base), 255.0) / 255.0);
}
#endif
