#version 450
// decal_scatter: one thread per visible decal and one group row per tile row. For every tile of
// its row the thread tests its decal's box against the tile's view column (the four side planes
// through the eye) and, when the tile has a surface, against the column cut to the tile's depth
// range; each hit sets the decal's bit in the tile's words (layout in decals.h). The tests only
// ever reject: a box is dropped when it lies wholly outside one side plane, wholly before or past
// the depth range along the view direction, or when every corner of the cut column lies outside
// one pair of the box's faces. Rejections keep a small relative margin, so a box that touches a
// tile is never dropped by rounding.
// The tile stride rides in the block's first spare word (words_alloc).
// The box comes from its packed rows: row k = axis k / h k, so axis k x h k = row / |row|^2 and the
// centre is -sum of w k times that.

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _DecalScatterParams {
    mat4 view;
    mat4 view_proj;
    mat4 inv_view_proj;
    uint tiles_x;
    uint tiles_y;
    uint words;
    uint decal_count;
    uint render_w;
    uint render_h;
    float near_plane;
    float far_plane;
    uint word_base;
    uint tile_base;
    uint words_alloc;  // the tile stride is 2 x words_alloc words
    uint zero1;
};
struct DecalRecord {
    vec4 rows[3];
    uvec4 tail;
};
layout(set = 1, binding = 32, std430) readonly buffer records {
    DecalRecord decals[];
};
layout(set = 1, binding = 33, std430) readonly buffer tile_meta {
    vec4 meta[];
};
layout(set = 1, binding = 64, std430) buffer bitmask {
    uint mask_words[];
};
layout(set = 1, binding = 65, std430) buffer tile_debug {
    uint debug_counts[];
};

const uint TILE = 32u;
const float MARGIN = 1e-4;

vec3 unproject(vec2 ndc, float depth) {
    vec4 p = inv_view_proj * vec4(ndc, depth, 1.0);
    return p.xyz / p.w;
}

// Distance along the view direction.
float view_distance(vec3 p) {
    return -(view[0][2] * p.x + view[1][2] * p.y + view[2][2] * p.z + view[3][2]);
}

// The point of the pixel ray through `ndc` at view distance `d`. Rays are taken through depths 1
// and 0.5, both in front of the eye under the reversed projection (depth 0 lies past the far
// plane, at infinity and beyond).
vec3 ray_point(vec2 ndc, float d) {
    vec3 a = unproject(ndc, 1.0), b = unproject(ndc, 0.5);
    float da = view_distance(a), db = view_distance(b);
    return a + (b - a) * ((d - da) / (db - da));
}

vec4 plane_from(vec3 a, vec3 b, vec3 c, vec3 inside) {
    vec3 n = normalize(cross(b - a, c - a));
    float d = -dot(n, a);
    if (dot(n, inside) + d < 0.0) {
        n = -n;
        d = -d;
    }
    return vec4(n, d);
}

void main() {
    uint k = gl_GlobalInvocationID.x;
    uint ty = gl_WorkGroupID.y;
    if (k >= decal_count || ty >= tiles_y) return;
    DecalRecord rec = decals[k];
    vec3 e[3];
    vec3 centre = vec3(0.0);
    for (int i = 0; i < 3; i++) {
        vec3 r = rec.rows[i].xyz;
        e[i] = r / max(dot(r, r), 1e-30);
        centre -= rec.rows[i].w * e[i];
    }
    vec3 fwd = -vec3(view[0][2], view[1][2], view[2][2]);
    float c_dist = view_distance(centre);
    float f_ext = abs(dot(fwd, e[0])) + abs(dot(fwd, e[1])) + abs(dot(fwd, e[2]));
    uint W2 = 2u * words_alloc;
    float y0 = 1.0 - 2.0 * float(ty * TILE) / float(render_h);
    float y1 = 1.0 - 2.0 * float(min((ty + 1u) * TILE, render_h)) / float(render_h);
    for (uint tx = 0u; tx < tiles_x; tx++) {
        float x0 = 2.0 * float(tx * TILE) / float(render_w) - 1.0;
        float x1 = 2.0 * float(min((tx + 1u) * TILE, render_w)) / float(render_w) - 1.0;
        vec2 ndc[4] = vec2[4](vec2(x0, y0), vec2(x1, y0), vec2(x1, y1), vec2(x0, y1));
        vec3 nearc[4], farc[4];
        vec3 mid = vec3(0.0);
        for (int i = 0; i < 4; i++) {
            nearc[i] = unproject(ndc[i], 1.0);
            farc[i] = unproject(ndc[i], 0.5);
            mid += nearc[i] + farc[i];
        }
        mid *= 0.125;
        bool in_column = true;
        for (int i = 0; i < 4 && in_column; i++) {
            int j = (i + 1) & 3;
            vec4 p = plane_from(nearc[i], nearc[j], farc[i], mid);
            float dist = dot(p.xyz, centre) + p.w;
            float r = abs(dot(p.xyz, e[0])) + abs(dot(p.xyz, e[1])) + abs(dot(p.xyz, e[2]));
            in_column = dist + r >= -MARGIN * (abs(dist) + r + 1.0);
        }
        if (!in_column) continue;
        uint lt = ty * tiles_x + tx;
        uint base = word_base + lt * W2;
        uint bit = 1u << (k & 31u);
        // The column word: what surfaces missing from the depth range test.
        atomicOr(mask_words[base + W2 / 2u + (k >> 5)], bit);
        vec4 m = meta[tile_base + lt];
        if (m.z <= 0.0) continue;
        vec2 c = 0.5 * vec2(x0 + x1, y0 + y1);
        // Depths of 1 and 0 (no depth texture) stand for the near and far planes.
        float z_near = m.x >= 1.0 ? near_plane : view_distance(unproject(c, m.x));
        float z_far = m.y > 0.0 ? view_distance(unproject(c, m.y)) : far_plane;
        float slack = MARGIN * (abs(c_dist) + f_ext + 1.0);
        if (c_dist + f_ext < z_near - slack || c_dist - f_ext > z_far + slack) continue;
        bool inside = true;
        for (int a = 0; a < 3 && inside; a++) {
            bool all_above = true, all_below = true;
            for (int i = 0; i < 8; i++) {
                vec3 q = ray_point(ndc[i & 3], i < 4 ? z_near : z_far);
                float s = dot(rec.rows[a].xyz, q) + rec.rows[a].w;
                all_above = all_above && s > 1.0 + 1e-3;
                all_below = all_below && s < -1.0 - 1e-3;
            }
            inside = !(all_above || all_below);
        }
        if (!inside) continue;
        atomicOr(mask_words[base + (k >> 5)], bit);
        atomicAdd(debug_counts[tile_base + lt], 1u);
    }
}
#endif
