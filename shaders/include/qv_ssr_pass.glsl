// qv_ssr_pass.glsl: what the screen-space reflection passes share: the structure normal's decode
// and the depth conventions, and which component of a gather holds which texel.
//
// The formula we chose:
// - Depth is the device depth, nearer surfaces larger (reversed): the Hi-Z keeps the largest
//   (closest) of the texels it covers, so a ray behind every texel of a cell is behind the cell.
//   Distances come from the trace's inverse projection; the resolve and composite compare device
//   depths relatively (|a - b| / b), which for a reversed depth is the relative difference of
//   the distances.
// - Normals are the structure pass's world normal folded onto the octahedron, stored 0..1
//   (normals_signed 0) or -1..1 (normals_signed 1); the half-size normal target keeps the 0..1
//   form in rg, 0 in b and the smoothness in a (1 without a smoothness texture).
#extension GL_EXT_samplerless_texture_functions : require

// Texel (k & 1, k >> 1) of a 2 x 2 block is this component of a gather about the block's middle
// corner (x (0, 1), y (1, 1), z (1, 0), w (0, 0)); a clamping sampler clamps each texel to the
// image's edge as clamped texel reads do.
const int ssr_gather_lane[4] = int[4](3, 2, 0, 1);

vec3 ssr_unfold(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

// The world normal of a 0..1 octahedral texel; zero where no surface was drawn.
vec3 ssr_world_normal(vec2 rg) {
    if (rg == vec2(0.0)) return vec3(0.0);
    return ssr_unfold(rg * 2.0 - 1.0);
}

// How much a sample at device depth d counts for a pixel at depth ref: 1 within 1 %, 0 from 4 %.
float ssr_depth_weight(float ref, float d) {
    return clamp((0.04 * ref - abs(d - ref)) / (0.03 * ref), 0.0, 1.0);
}
