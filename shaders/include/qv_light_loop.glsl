// qv_light_loop.glsl: the lights on a lit surface, diffuse (N . L) times each light's colour and
// intensity. Directional lights come from the scene block, the shadow-casting one darkened by its
// cascaded shadow toward the scene's shadow colour with the shadow strength. Local lights come
// from the light clusters: the fragment's cluster (its 32-pixel tile, its exponential depth
// slice) lists them in bit words; points and spots fade to zero at their range, spots between
// their inner and outer cones. Rects are left to the area-light path.
// Needs: qv_standard.glsl's scene block and qv_shadows.glsl (_QvLighting's cluster part).

layout(set = 1, binding = 41, scalar) readonly buffer _ClusterLights {
    vec4 cluster_light_rows[];  // 3 rows per light slot, then the rect extensions
};
layout(set = 1, binding = 42, scalar) readonly buffer _ClusterBitmask {
    uint cluster_words[];  // per view region: light words, summaries, counts (cluster_assign.glsl)
};

// The lights feature clusters with the default 32-pixel tile.
const float QV_CLUSTER_TILE = 32.0;

// One point or spot light at `slot` on the surface point `world` with normal `n`.
vec3 qv_local_light(uint slot, vec3 base_color, vec3 world, vec3 n) {
    vec4 row0 = cluster_light_rows[slot * 3u];
    vec4 row1 = cluster_light_rows[slot * 3u + 1u];
    vec4 row2 = cluster_light_rows[slot * 3u + 2u];
    float range = abs(row0.w);
    if (!(range > 0.0) || row2.w < 0.0) return vec3(0.0);
    vec3 to_light = row0.xyz - world;
    float d2 = dot(to_light, to_light);
    if (d2 >= range * range) return vec3(0.0);
    vec3 l = to_light * inversesqrt(max(d2, 1e-8));
    float ndl = max(dot(n, l), 0.0);
    float ratio = d2 / (range * range);
    float window = clamp(1.0 - ratio * ratio, 0.0, 1.0);
    float falloff = window * window / (d2 + 1.0);
    if (row2.w > 0.0) {
        float cone = clamp(dot(-l, row2.xyz) - (row2.w - 1.0), 0.0, 1.0);
        falloff *= cone * cone;
    }
    return base_color * row1.rgb * (row1.w * ndl * falloff);
}

vec3 qv_local_lights(vec3 base_color, vec3 world, vec3 normal, vec2 frag, float view_depth) {
    int words = clusters.bitmask_words;
    if (words <= 0 || clusters.tiles_x <= 0 || clusters.z_slices <= 0) return vec3(0.0);
    float n_plane = max(clusters.near_plane, 1e-6);
    float scale = float(clusters.z_slices) / log2(max(clusters.far_plane, 2.0 * n_plane) / n_plane);
    float bias = -scale * log2(n_plane);
    int slice = clamp(int(floor(log2(max(view_depth, 1e-30)) * scale + bias)), 0, clusters.z_slices - 1);
    int tx = clamp(int(frag.x / QV_CLUSTER_TILE), 0, clusters.tiles_x - 1);
    int ty = clamp(int(frag.y / QV_CLUSTER_TILE), 0, clusters.tiles_y - 1);
    int cluster = (slice * clusters.tiles_y + ty) * clusters.tiles_x + tx;
    uint base = uint(clusters.view_words) * uint(QV_VIEW) + uint(cluster * words);
    vec3 n = normalize(normal);
    vec3 sum = vec3(0.0);
    for (int w = 0; w < words; w++) {
        uint bits = cluster_words[base + uint(w)];
        while (bits != 0u) {
            int b = findLSB(bits);
            bits &= bits - 1u;
            sum += qv_local_light(uint(w * 32 + b), base_color, world, n);
        }
    }
    return sum;
}

vec3 qv_direct_lights(vec3 base_color, vec3 world, vec3 normal) {
    vec3 n = normalize(normal);
    vec4 view_pos = scene[QV_VIEW].view * vec4(world, 1.0);
    float view_depth = -view_pos.z;
    vec3 sum = vec3(0.0);
    uint count = min(scene[QV_VIEW].light_count, 4u);
    for (uint i = 0u; i < count; i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        vec3 to_light = -normalize(l.direction.xyz);
        float ndl = max(dot(n, to_light), 0.0);
        if (ndl <= 0.0) continue;
        vec3 tint = vec3(1.0);
        if (l.direction.w > 0.5) {
            float shadowed = (1.0 - qv_shadow_visibility(world, view_depth)) * shadow.shadow_strength;
            tint = mix(vec3(1.0), shadow.shadow_color, clamp(shadowed, 0.0, 1.0));
        }
        sum += base_color * l.color * (l.intensity * ndl) * tint;
    }
    return sum + qv_local_lights(base_color, world, normal, gl_FragCoord.xy, view_depth);
}
