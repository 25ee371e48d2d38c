#version 450
// gpu_cull_objects: one view's visibility test of every instance. An instance is eight words:
// its world box (min x, y, z, max x, y, z), its draw and its view mask. It is kept when its mask
// shares a bit with the view word, its box is not outside one of the view's planes and, with a
// pyramid, not wholly behind the farthest depth the pyramid holds under its screen rectangle.
// A kept instance takes the next slot of its draw's counter; slots up to the draw's instance
// count get its index in the visible list, later ones only count (the readback reports them).
//
// The formula we chose:
// - Plane test: the box corner farthest along the plane's normal, kept at dot(n, p) + w >= -e,
//   e a few float roundings of the terms, so that rounding never drops a box a CPU test of the
//   same planes keeps.
// - Occlusion: the eight corners through hiz_view_proj. A corner on or behind the camera plane,
//   or a rectangle reaching past the depth buffer's edges, keeps the box (nothing is known
//   there). Otherwise the pixels the rectangle touches map to pyramid level j texels
//   min(pixel >> (j + 1), size_j - 1) (level 0 is half the depth size and odd edges join their
//   neighbour, so these texels cover those pixels); the first level where the rectangle spans at
//   most 2 x 2 texels is read. Depth is reversed (near 1, far 0): the box is hidden when its
//   nearest corner depth is below the smallest texel.

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
#extension GL_EXT_samplerless_texture_functions : require
layout(set = 0, binding = 0, std140) uniform _CullObjectsParams {
    vec4 planes[6];
    mat4 hiz_view_proj;
    uint instance_count;
    uint view_word;
    uint counter_base;
    uint visible_base;
    uint hiz_present;
    uint hiz_mips;
    uint hiz_width;
    uint hiz_height;
};
layout(set = 1, binding = 32, std430) readonly buffer instances_buffer {
    uint instances[];
};
layout(set = 1, binding = 33, std430) readonly buffer draws_buffer {
    uint draws[];
};
layout(set = 1, binding = 64, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 65, std430) buffer visible_buffer {
    uint visible[];
};
layout(set = 2, binding = 32) uniform texture2D pyramid;

bool outside_planes(vec3 lo, vec3 hi) {
    for (uint i = 0u; i < 6u; i++) {
        vec4 pl = planes[i];
        vec3 p = vec3(pl.x > 0.0 ? hi.x : lo.x, pl.y > 0.0 ? hi.y : lo.y, pl.z > 0.0 ? hi.z : lo.z);
        vec3 t = pl.xyz * p;
        float slack = 1e-5 * (abs(t.x) + abs(t.y) + abs(t.z) + abs(pl.w));
        if (t.x + t.y + t.z + pl.w < -slack) return true;
    }
    return false;
}

bool hidden(vec3 lo, vec3 hi) {
    vec2 mn = vec2(1e30), mx = vec2(-1e30);
    float nearest = 0.0;
    for (uint c = 0u; c < 8u; c++) {
        vec3 p = vec3((c & 1u) != 0u ? hi.x : lo.x, (c & 2u) != 0u ? hi.y : lo.y, (c & 4u) != 0u ? hi.z : lo.z);
        vec4 q = hiz_view_proj * vec4(p, 1.0);
        if (!(q.w > 1e-6)) return false;
        vec3 n = q.xyz / q.w;
        mn = min(mn, n.xy);
        mx = max(mx, n.xy);
        nearest = max(nearest, n.z);
    }
    vec2 size = vec2(float(hiz_width), float(hiz_height));
    // Clip y points up; row 0 of the depth buffer is the top of the image.
    vec2 a = vec2(mn.x * 0.5 + 0.5, 0.5 - 0.5 * mx.y) * size;
    vec2 b = vec2(mx.x * 0.5 + 0.5, 0.5 - 0.5 * mn.y) * size;
    if (a.x < 0.0 || a.y < 0.0 || b.x >= size.x || b.y >= size.y) return false;
    ivec2 p0 = ivec2(a), p1 = ivec2(b);
    // Level sizes from the depth size (as the pyramid was made), not queried per level.
    ivec2 size0 = max(ivec2(hiz_width, hiz_height) / 2, ivec2(1));
    int level = 0;
    ivec2 t0, t1;
    for (;;) {
        ivec2 last = max(size0 >> level, ivec2(1)) - 1;
        t0 = min(p0 >> (level + 1), last);
        t1 = min(p1 >> (level + 1), last);
        if ((t1.x - t0.x <= 1 && t1.y - t0.y <= 1) || level + 1 >= int(hiz_mips)) break;
        level++;
    }
    float farthest = 1.0;
    for (int y = t0.y; y <= t1.y; y++)
        for (int x = t0.x; x <= t1.x; x++) farthest = min(farthest, texelFetch(pyramid, ivec2(x, y), level).r);
    return nearest < farthest;
}

void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= instance_count) return;
    uint w = i * 8u;
    vec3 lo = uintBitsToFloat(uvec3(instances[w], instances[w + 1u], instances[w + 2u]));
    vec3 hi = uintBitsToFloat(uvec3(instances[w + 3u], instances[w + 4u], instances[w + 5u]));
    uint draw = instances[w + 6u];
    // An instance naming no draw of this set is never counted.
    if (draw >= uint(draws.length()) / 8u || (instances[w + 7u] & view_word) == 0u) return;
    if (outside_planes(lo, hi)) return;
    if (hiz_present != 0u && hidden(lo, hi)) return;
    uint slot = atomicAdd(counters[counter_base + draw], 1u);
    if (slot < draws[draw * 8u + 4u]) visible[visible_base + draws[draw * 8u + 3u] + slot] = i;
}
#endif
