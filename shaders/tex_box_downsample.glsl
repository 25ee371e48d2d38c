#version 450
// tex_box_downsample: one texel of a resized copy: the plain mean of every source texel (mip 0)
// of the area it covers, all four channels in their stored encoding.
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint src_width;
    uint src_height;
    uint dst_width;
    uint dst_height;
};
layout(set = 2, binding = 32) uniform texture2D source;
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D dest;

void main() {
    int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
    if (x >= int(dst_width) || y >= int(dst_height)) return;
    // The area's edges floor(src * x / dst) in integers: a float ratio times x lands just below a
    // whole edge (13 / 11 * 11 is 12.99...), which moves a texel into the next area or drops the last.
    int sw = int(src_width), sh = int(src_height), dw = int(dst_width), dh = int(dst_height);
    int x0 = (sw * x) / dw, x1 = (sw * (x + 1)) / dw;
    if (x1 <= x0) x1 = x0 + 1;
    if (x1 > int(src_width)) x1 = int(src_width);
    int y0 = (sh * y) / dh, y1 = (sh * (y + 1)) / dh;
    if (y1 <= y0) y1 = y0 + 1;
    if (y1 > int(src_height)) y1 = int(src_height);
    vec4 sum = vec4(0.0);
    for (int j = y0; j < y1; j++)
        for (int i = x0; i < x1; i++) sum += texelFetch(source, ivec2(i, j), 0);
    imageStore(dest, ivec2(x, y), sum / float((x1 - x0) * (y1 - y0)));
}
#endif
