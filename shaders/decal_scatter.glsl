#version 450
// decal_scatter: one thread per visible decal and one group row per tile row. The thread first
// tests its decal's box against the row's two horizontal planes; then, for every tile of the row,
// against the tile's two vertical planes (together the tile's view column through the eye) and, when the tile has a surface, against the column cut to the tile's depth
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

// Whether the box (centre, half axes) reaches the inner side of a plane (any scale): rejects
// only when the whole box lies outside, with a small relative margin.
bool box_reaches(vec4 p, vec3 centre, vec3 e[3]) {
    float dist = dot(p.xyz, centre) + p.w;
    float r = abs(dot(p.xyz, e[0])) + abs(dot(p.xyz, e[1])) + abs(dot(p.xyz, e[2]));
    return dist + r >= -MARGIN * (abs(dist) + r) - 1e-6 * length(p.xyz);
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
    // The side planes of a tile's column through the eye come straight from the rows of the
    // view-projection: x_ndc >= x0 is row0 - x0 row3 >= 0, and so on.
    vec4 r0 = vec4(view_proj[0][0], view_proj[1][0], view_proj[2][0], view_proj[3][0]);
    vec4 r1 = vec4(view_proj[0][1], view_proj[1][1], view_proj[2][1], view_proj[3][1]);
    vec4 r3 = vec4(view_proj[0][3], view_proj[1][3], view_proj[2][3], view_proj[3][3]);
    float y0 = 1.0 - 2.0 * float(ty * TILE) / float(render_h);
    float y1 = 1.0 - 2.0 * float(min((ty + 1u) * TILE, render_h)) / float(render_h);
    if (!box_reaches(y0 * r3 - r1, centre, e) || !box_reaches(r1 - y1 * r3, centre, e)) return;

    vec3 fwd = -vec3(view[0][2], view[1][2], view[2][2]);
    float c_dist = view_distance(centre);
    float f_ext = abs(dot(fwd, e[0])) + abs(dot(fwd, e[1])) + abs(dot(fwd, e[2]));
    // Pixel rays: the near-plane point of NDC (x, y) is C + x U + y V, every one at view distance
    // dc; the ray's point at distance d is eye + (that - eye) d / dc.
    vec3 eye = -(transpose(mat3(view)) * view[3].xyz);
    vec3 C = unproject(vec2(0.0), 1.0);
    vec3 U = unproject(vec2(1.0, 0.0), 1.0) - C, V = unproject(vec2(0.0, 1.0), 1.0) - C;
    float dc = view_distance(C);
    uint W2 = 2u * words_alloc;
    uint bit = 1u << (k & 31u);
    for (uint tx = 0u; tx < tiles_x; tx++) {
        float x0 = 2.0 * float(tx * TILE) / float(render_w) - 1.0;
        float x1 = 2.0 * float(min((tx + 1u) * TILE, render_w)) / float(render_w) - 1.0;
        if (!box_reaches(r0 - x0 * r3, centre, e) || !box_reaches(x1 * r3 - r0, centre, e)) continue;
        uint lt = ty * tiles_x + tx;
        uint base = word_base + lt * W2;
        // The column word: what surfaces missing from the depth range test.
        atomicOr(mask_words[base + words_alloc + (k >> 5)], bit);
        vec4 m = meta[tile_base + lt];
        if (m.z <= 0.0) continue;
        vec2 c = 0.5 * vec2(x0 + x1, y0 + y1);
        // Depths of 1 and 0 (no depth texture) stand for the near and far planes.
        float z_near = m.x >= 1.0 ? near_plane : view_distance(unproject(c, m.x));
        float z_far = m.y > 0.0 ? view_distance(unproject(c, m.y)) : far_plane;
        float slack = MARGIN * (abs(c_dist) + f_ext + 1.0);
        if (c_dist + f_ext < z_near - slack || c_dist - f_ext > z_far + slack) continue;
        vec2 ndc[4] = vec2[4](vec2(x0, y0), vec2(x1, y0), vec2(x1, y1), vec2(x0, y1));
        vec3 q[8];
        for (int i = 0; i < 8; i++) {
            vec3 on_near = C + ndc[i & 3].x * U + ndc[i & 3].y * V;
            q[i] = eye + (on_near - eye) * ((i < 4 ? z_near : z_far) / dc);
        }
        bool inside = true;
        for (int a = 0; a < 3 && inside; a++) {
            bool all_above = true, all_below = true;
            for (int i = 0; i < 8; i++) {
                float sv = dot(rec.rows[a].xyz, q[i]) + rec.rows[a].w;
                all_above = all_above && sv > 1.0 + 1e-3;
                all_below = all_below && sv < -1.0 - 1e-3;
            }
            inside = !(all_above || all_below);
        }
        if (!inside) continue;
        atomicOr(mask_words[base + (k >> 5)], bit);
        atomicAdd(debug_counts[tile_base + lt], 1u);
    }
}
#endif
