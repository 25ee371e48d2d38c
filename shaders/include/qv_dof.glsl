// qv_dof.glsl: what the depth-of-field passes share: the per-view constant block, the CoC of a
// depth, the tile-list entries, the colour and output bindings and the tile passes' blocks.
//
// Design notes (the formulas we chose):
// - CoC: a signed radius in output pixels, positive in front of the focus plane (near), negative
//   behind it (far), clamped to +-maximum CoC. Physical mode is linear in the device depth D:
//   coc = D x scale + bias, which is 0.5 k (s / z - 1) for the view depth z, since the projection
//   gives D = -P[2][2] + P[3][2] / z. Range mode takes the view depth z = P[3][2] / (D + P[2][2]):
//   0 between start and end, rising linearly to the maximum at half the start before it
//   (near) and at twice the end behind it (far). A NaN CoC is 0 and an infinite one the limit,
//   before anything converts it.
// - Tiles are 8 x 8 output pixels holding (min CoC, max CoC). A tile needs blurring when its
//   dilated CoC reaches half a pixel either way. The dilation spreads the near maximum over the
//   dilate radius (near blur covers what lies behind it) but keeps each tile's own far minimum
//   (far blur never covers what is in front of it). The span is (largest |CoC|, smallest |CoC|)
//   around a tile, the gather radius of the blur.
// - Tile distance: the Chebyshev distance in tiles to the nearest tile that needs blurring
//   (65536 when none lies within the radius; 0 everywhere when forced). Tiles at distance up to
//   the tight radius run the blur and the combine, the rest are copied; tiles up to the wide
//   radius feed the colour pyramid, from which the blurred tiles gather.
// - Row entries (8 bytes): tiles to blur, tiles to downsample. Tile-list entries are one word
//   (x | y << 16): tiles to blur from entry 0, tiles to copy after them, tiles to downsample from
//   entry tiles_w x tiles_h on. The info buffer's first 8 bytes: the tile count and tiles_w.
// - The colour pyramid holds the colour with the half-resolution CoC (mean of the 2 x 2) in alpha.
// - The blur gathers rings k = 1..taps at radius R k / taps around each half-resolution pixel,
//   8k taps a ring plus the centre, R the largest |CoC| around the tile (in half pixels), each
//   tap read bilinearly from the pyramid level whose texel matches the ring spacing. The blade
//   shape scales a tap's radius by mix(1, cos(pi / n) / cos(phi), 1 - curvature), phi the tap's
//   angle from the nearest blade normal. A far tap counts when its own far CoC reaches the ring
//   (half a ring spacing of slack), a near tap likewise with its near CoC. Far layer: mean colour
//   of the counted taps, alpha 1 when any counted; near layer: mean of the near taps, alpha their
//   share of all taps.
// - The post-filter only fills holes: a half pixel whose layer counted no tap takes the mean of
//   its 3 x 3 neighbours that did.
// - Combine: out = mix(sharp, far, smoothstep(0.5, 1.5, -coc)), then mix(out, near, near alpha).
//   A pixel with CoC 0 and no near coverage keeps its colour exactly.
// - Debug view: red the near CoC, green the far CoC, both over the maximum.

#ifndef DOF_NO_CONSTANTS
layout(set = 0, binding = 0, std140) uniform _DofConstants {
    vec4 size;      // width, height, half width, half height
    vec4 size_rcp;  // their reciprocals
    vec4 tiles;     // ceil(width / 8), ceil(height / 8), reciprocals
    vec4 coc;       // physical: scale, bias, max, 1; range: 0, 0, max, 2
    vec4 range;     // start, end, max (range mode), 0
    vec4 depth;     // P[3][2], P[2][2], render / output width and height
    vec4 blade;     // count (0: round), 1 - curvature, rotation (radians), cos(pi / count)
    vec4 misc;      // taps, debug view (bits), colour levels (bits), max CoC
    vec4 band;      // projection factors 0 and 1, 0, 0
    vec4 view;      // view index, 0, 0, 0
};
#endif

const float DOF_NO_TILE = 65536.0;

float dof_saturate_coc(float c, float limit) {
    // NaN compares false everywhere: it becomes 0; infinities clamp to the limit.
    if (!(c == c)) return 0.0;
    return clamp(c, -limit, limit);
}

#ifndef DOF_NO_CONSTANTS
float dof_coc_of_depth(float d) {
    float limit = coc.z;
    if (coc.w < 1.5) return dof_saturate_coc(d * coc.x + coc.y, limit);
    float z = depth.x / (d + depth.y);
    float start = range.x, end = range.y;
    float c = 0.0;
    if (z < start) c = limit * clamp((start - z) / max(start * 0.5, 1e-6), 0.0, 1.0);
    else if (z > end) c = -limit * clamp((z - end) / max(end, 1e-6), 0.0, 1.0);
    return dof_saturate_coc(c, limit);
}
#endif

uvec2 dof_tile_of(uint entry) {
    return uvec2(entry & 0xFFFFu, entry >> 16);
}

#ifdef DOF_TILE_LIST
layout(set = 1, binding = 32, std430) readonly buffer info {
    uint info_words[12];
};
layout(set = 1, binding = 33, std430) readonly buffer tile_list {
    uint entries[];
};
#endif

#ifndef DOF_NO_CONSTANTS
vec4 dof_debug_colour(float c) {
    float m = max(coc.z, 1e-6);
    return vec4(max(c, 0.0) / m, max(-c, 0.0) / m, 0.0, 1.0);
}
#endif

// The frame's colour (a layer of it on multi-view renderers) and the output, for the passes that
// define DOF_READS_COLOUR or DOF_WRITES_OUTPUT.
#ifdef DOF_READS_COLOUR
#ifdef QV_MULTIVIEW
layout(set = 2, binding = 32) uniform texture2DArray color_tex;
#define DOF_COLOUR(p) texelFetch(color_tex, ivec3(p, int(view.x)), 0)
#else
layout(set = 2, binding = 32) uniform texture2D color_tex;
#define DOF_COLOUR(p) texelFetch(color_tex, p, 0)
#endif
#endif
#ifdef DOF_WRITES_OUTPUT
#ifdef QV_MULTIVIEW
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2DArray color_out;
#define DOF_STORE(p, v) imageStore(color_out, ivec3(p, int(view.x)), v)
#else
layout(set = 0, binding = 64, rgba16f) uniform writeonly image2D color_out;
#define DOF_STORE(p, v) imageStore(color_out, p, v)
#endif
#endif

// The blocks of the tile passes, each named _Params: the axis passes' fifth word is the pass's
// DOF_AXIS_FLAG (final_pass, force_all, or a pad); the list passes share theirs.
#ifdef DOF_AXIS_FLAG
layout(set = 0, binding = 0, std140) uniform _Params {
    uint tiles_w;
    uint tiles_h;
    uint radius;
    uint axis;
    uint DOF_AXIS_FLAG;
    uint pad0, pad1, pad2;
};
#endif
#ifdef DOF_LIST_PARAMS
layout(set = 0, binding = 0, std140) uniform _Params {
    uint tiles_w;
    uint tiles_h;
    uint tight_radius;
    uint wide_radius;
};
#endif
