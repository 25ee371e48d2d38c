#version 450
// tex_mip_downsample: one texel of a mip level from the level above it (or, for level 0, from the
// source at its own size): the mean of the four corner texels of the source area it covers; with
// the sRGB flag the colour is averaged in linear light and encoded again. Alpha is a plain mean.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint width;       // of the level written
    uint height;
    uint source_mip;  // of the sampled texture
    uint srgb;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D dest;

float to_linear(float c) {
    return c < 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
float to_srgb(float v) {
    return v < 0.0031308 ? v * 12.92 : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

void main() {
    int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
    if (x >= int(width) || y >= int(height)) return;
    ivec2 size = textureSize(source, int(source_mip));
    int sw = size.x, sh = size.y, w = int(width), h = int(height);
    int x0 = (sw * x) / w, y0 = (sh * y) / h;
    int x1 = min(x0 + max(sw / w, 1) - 1, sw - 1), y1 = min(y0 + max(sh / h, 1) - 1, sh - 1);
    x0 = min(x0, sw - 1);
    y0 = min(y0, sh - 1);
    int m = int(source_mip);
    vec4 a = texelFetch(source, ivec2(x0, y0), m), b = texelFetch(source, ivec2(x1, y0), m);
    vec4 c = texelFetch(source, ivec2(x0, y1), m), d = texelFetch(source, ivec2(x1, y1), m);
    vec4 result;
    result.a = (a.a + b.a + c.a + d.a) * 0.25;
    for (int i = 0; i < 3; i++) {
        if (srgb != 0u) {
            float v = (to_linear(a[i]) + to_linear(b[i]) + to_linear(c[i]) + to_linear(d[i])) * 0.25;
            result[i] = to_srgb(v);
        } else {
            result[i] = (a[i] + b[i] + c[i] + d[i]) * 0.25;
        }
    }
    imageStore(dest, ivec2(x, y), result);
}
#endif
