#version 450
// cluster_assign: one group per screen tile sets, for every depth slice of the tile, the bit of
// each light whose bounds reach the cluster's view-space box, then derives the cluster's summary
// words and light count.
// Region of one view (from view_base), with W = bitmask_words, S = ceil(W / 32), C = clusters:
//   [cluster * W + w]            light words (bit i of word w: light 32 w + i)
//   [C * W + cluster * S + s]    summary: bit j of word s set when light word 32 s + j is not zero
//   [C * (W + S) + cluster]      number of lights in the cluster
//   [C * (W + S + 1)], [+ 1]     W and S, for readers of the region
// Clusters are (slice * tiles_y + tile y) * tiles_x + tile x, tile (0, 0) the top-left.
// Slices: slice k covers view depths [2^((k - bias) / scale), 2^((k + 1 - bias) / scale)); slice 0
// starts at the near plane and the last slice runs to the far plane (deeper pixels clamp into it).
// With a measured depth range, slices wholly beyond the farthest depth get no lights; the near
// side is kept, as transparent surfaces may lie before the nearest opaque depth.
// The tile grid: frustum_corners[0].w is the tile size in pixels, [1].w and [2].w the render
// width and height (tiles on the right and bottom edges may be partial).

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _ClusterAssignParams {
    mat4 view_matrix;
    vec4 frustum_corners[8];
    int tiles_x;
    int tiles_y;
    int z_slices;
    int light_count;
    float near_plane;
    float far_plane;
    int bitmask_words;
    float slice_scale;
    float slice_bias;
    float slice_far;
    int depth_slot;
    int view_base;
};
layout(set = 1, binding = 32, std430) readonly buffer depth_range {
    uint range_words[4];
};
layout(set = 1, binding = 33, std430) readonly buffer light_bounds {
    vec4 bounds[];
};
layout(set = 1, binding = 34, std430) readonly buffer light_buf {
    vec4 light_rows[];
};
layout(set = 1, binding = 64, std430) coherent buffer cluster_bitmask {
    uint mask_words[];
};
layout(set = 1, binding = 65, std430) buffer cluster_stats {
    uint tile_lights[];
};

shared uint tile_count;
shared float slice_lo[32];
shared float slice_hi[32];

float slice_start(int k) {
    return exp2((float(k) - slice_bias) / slice_scale);
}

// Whether a cone (apex, unit axis, range, cos of its half angle) misses the sphere (c, r).
bool cone_excludes_sphere(vec3 apex, vec3 axis, float range, float cos_a, vec3 c, float r) {
    vec3 v = c - apex;
    float e = dot(v, axis);
    float side = sqrt(max(dot(v, v) - e * e, 0.0)) * cos_a - sqrt(max(1.0 - cos_a * cos_a, 0.0)) * e;
    return r < side || e > r + range || e < -r;
}

void main() {
    uint lane = gl_LocalInvocationIndex;
    int tile = int(gl_WorkGroupID.x);
    int tx = tile % tiles_x, ty = tile / tiles_x;
    int clusters = tiles_x * tiles_y * z_slices;
    int W = bitmask_words;
    int S = (W + 31) / 32;
    int summary_base = view_base + clusters * W;
    int count_base = summary_base + clusters * S;

    for (int k = int(lane); k < z_slices * W; k += 64) {
        int cluster = ((k / W) * tiles_y + ty) * tiles_x + tx;
        mask_words[view_base + cluster * W + k % W] = 0u;
    }
    if (lane < uint(z_slices)) {
        int k = int(lane);
        slice_lo[k] = k == 0 ? near_plane : slice_start(k);
        slice_hi[k] = k == z_slices - 1 ? max(far_plane, slice_far) : slice_start(k + 1);
    }
    if (lane == 0u) tile_count = 0u;
    memoryBarrierBuffer();
    barrier();

    float far_cut = 3.4e38;
    if (depth_slot >= 0 && range_words[depth_slot * 2] <= range_words[depth_slot * 2 + 1])
        far_cut = uintBitsToFloat(range_words[depth_slot * 2 + 1]);
    else if (depth_slot >= 0)
        far_cut = -1.0;  // the depth holds no surface: nothing to light

    // The tile's tangent bounds (x right, y up); pixel rows grow downwards.
    float tile_px = frustum_corners[0].w, width = frustum_corners[1].w, height = frustum_corners[2].w;
    float l = frustum_corners[0].x / near_plane, r = frustum_corners[1].x / near_plane;
    float b = frustum_corners[0].y / near_plane, t = frustum_corners[2].y / near_plane;
    float fx0 = float(tx) * tile_px / width, fx1 = min(float(tx + 1) * tile_px, width) / width;
    float fy0 = float(ty) * tile_px / height, fy1 = min(float(ty + 1) * tile_px, height) / height;
    float tan_x0 = l + (r - l) * fx0, tan_x1 = l + (r - l) * fx1;
    float tan_y1 = t - (t - b) * fy0, tan_y0 = t - (t - b) * fy1;

    for (int i = int(lane); i < light_count; i += 64) {
        vec4 sphere = bounds[i];
        if (!(sphere.w > 0.0)) continue;
        vec4 row0 = light_rows[i * 3];
        vec4 row2 = light_rows[i * 3 + 2];
        float range = abs(row0.w);
        vec3 apex = (view_matrix * vec4(row0.xyz, 1.0)).xyz;
        float axis_len = length(row2.xyz);
        bool spot = row2.w > 0.0 && axis_len > 0.0;
        bool rect = row2.w < 0.0 && axis_len > 0.0;
        vec3 axis = axis_len > 0.0 ? normalize((view_matrix * vec4(row2.xyz, 0.0)).xyz) : vec3(0.0);
        float cos_outer = spot ? clamp((row2.w - 1.0) / axis_len, 0.0, 1.0) : 0.0;
        bool any_hit = false;
        for (int k = 0; k < z_slices; k++) {
            float z0 = slice_lo[k], z1 = slice_hi[k];
            if (z0 > far_cut) break;
            if (-sphere.z + sphere.w < z0 || -sphere.z - sphere.w > z1) continue;
            vec3 lo = vec3(min(tan_x0 * z0, tan_x0 * z1), min(tan_y0 * z0, tan_y0 * z1), -z1);
            vec3 hi = vec3(max(tan_x1 * z0, tan_x1 * z1), max(tan_y1 * z0, tan_y1 * z1), -z0);
            vec3 nearest = clamp(sphere.xyz, lo, hi);
            vec3 gap = sphere.xyz - nearest;
            if (dot(gap, gap) > sphere.w * sphere.w) continue;
            vec3 centre = (lo + hi) * 0.5;
            float half_diag = length(hi - lo) * 0.5;
            if (spot && cone_excludes_sphere(apex, axis, range, cos_outer, centre, half_diag)) continue;
            // A rect lights the side it faces: skip boxes wholly behind its plane.
            if (rect && dot(mix(lo, hi, step(0.0, axis)) - apex, axis) <= 0.0) continue;
            int cluster = (k * tiles_y + ty) * tiles_x + tx;
            atomicOr(mask_words[view_base + cluster * W + i / 32], 1u << uint(i % 32));
            any_hit = true;
        }
        if (any_hit) atomicAdd(tile_count, 1u);
    }
    memoryBarrierBuffer();
    barrier();

    for (int k = int(lane); k < z_slices; k += 64) {
        int cluster = (k * tiles_y + ty) * tiles_x + tx;
        uint lights = 0u;
        for (int s = 0; s < S; s++) {
            uint summary = 0u;
            for (int j = 0; j < 32 && s * 32 + j < W; j++) {
                uint word = mask_words[view_base + cluster * W + s * 32 + j];
                if (word != 0u) summary |= 1u << uint(j);
                lights += uint(bitCount(word));
            }
            mask_words[summary_base + cluster * S + s] = summary;
        }
        mask_words[count_base + cluster] = lights;
    }
    if (lane == 0u) {
        tile_lights[tile] = tile_count;
        if (tile == 0) {
            mask_words[count_base + clusters] = uint(W);
            mask_words[count_base + clusters + 1] = uint(S);
        }
    }
}
#endif
