// qv_light_loop.glsl: the lights on a lit surface. The standard surface reflects a Lambert
// diffuse plus a GGX specular lobe (alpha = roughness^2, Schlick's Fresnel, smith_visibility with
// k = roughness^2); a light of scaled intensity I (the 1/pi of the Lambert term folded in) adds
// (base + pi x specular) x I x N . L. Directional lights come from the scene block, the
// shadow-casting one darkened by its cascaded shadow toward the scene's shadow colour with the
// shadow strength. Local lights come from the light clusters: the fragment's cluster (its 32-pixel
// tile, its exponential depth slice) lists them in bit words; points and spots fade to zero at
// their range, spots between their inner and outer cones. Rects light only the side they face:
// diffuse through the rect's exact clamped-cosine form factor, specular through the linearly
// transformed cosine tables (qv_ltc_mat, qv_ltc_amp), windowed by the distance to their centre.
// The CPU twins of these terms are lit_model.h and ltc_tables.h.
// Needs: qv_standard.glsl's scene block and qv_shadows.glsl (_QvLighting's cluster part, the
// bindless textures).

layout(set = 1, binding = 41, scalar) readonly buffer _ClusterLights {
    vec4 cluster_light_rows[];  // 3 rows per light slot, then the rect extensions
};
layout(set = 1, binding = 42, scalar) readonly buffer _ClusterBitmask {
    uint cluster_words[];  // per view region: light words, summaries, counts (cluster_assign.glsl)
};

// The lights feature clusters with the default 32-pixel tile.
const float QV_CLUSTER_TILE = 32.0;

// The standard surface until its materials carry these: a dielectric of middling roughness.
const float QV_STANDARD_ROUGHNESS = 0.5;
const float QV_STANDARD_F0 = 0.04;
const float QV_PI = 3.14159265;

struct QvSurface {
    vec3 base;
    vec3 world;
    vec3 n;  // unit
    vec3 v;  // unit, toward the eye
    float nv;
    float roughness;
    vec3 f0;  // specular colour at normal incidence
};

float qv_smith_visibility(float nv, float nl, float r) {
    float k = r * r;
    return nv / (nv * (1.0 - k) + k) * (nl / (nl * (1.0 - k) + k));
}

// The specular BRDF D F G / (4 n.v n.l) toward the unit light direction l.
vec3 qv_ggx_specular(QvSurface s, vec3 l, float nl) {
    if (s.nv <= 0.0) return vec3(0.0);
    vec3 h = normalize(s.v + l);
    float nh = max(dot(s.n, h), 0.0), vh = clamp(dot(s.v, h), 0.0, 1.0);
    float a2 = s.roughness * s.roughness * s.roughness * s.roughness;
    float t = nh * nh * (a2 - 1.0) + 1.0;
    float d = a2 / (QV_PI * t * t);
    float m = 1.0 - vh;
    vec3 f = s.f0 + (1.0 - s.f0) * (m * m * m * m * m);
    return d * f * qv_smith_visibility(s.nv, nl, s.roughness) / (4.0 * s.nv * nl);
}

// (base + pi x specular) x N . L: what a light of scaled intensity 1 adds from direction l.
vec3 qv_surface_response(QvSurface s, vec3 l) {
    float nl = dot(s.n, l);
    if (nl <= 0.0) return vec3(0.0);
    return (s.base + QV_PI * qv_ggx_specular(s, l, nl)) * nl;
}

float qv_range_window(float d2, float range) {
    float ratio = d2 / (range * range);
    float w = clamp(1.0 - ratio * ratio, 0.0, 1.0);
    return w * w;
}

// A lookup table in the texture table, bilinear between texel centres at `p` in texel units
// (texel centres on whole numbers) clamped to 0..last, fetched by hand so no sampler is involved.
vec4 qv_table_fetch(int table, vec2 p, int last) {
    p = clamp(p, vec2(0.0), vec2(float(last)));
    ivec2 a = ivec2(p);
    ivec2 b = min(a + 1, ivec2(last));
    vec2 f = p - vec2(a);
    vec4 t00 = texelFetch(qv_textures[nonuniformEXT(table)], a, 0);
    vec4 t10 = texelFetch(qv_textures[nonuniformEXT(table)], ivec2(b.x, a.y), 0);
    vec4 t01 = texelFetch(qv_textures[nonuniformEXT(table)], ivec2(a.x, b.y), 0);
    vec4 t11 = texelFetch(qv_textures[nonuniformEXT(table)], b, 0);
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

// One edge's part of the clamped-cosine integral: its angle times the z of its plane's normal.
float qv_edge_integral(vec3 a, vec3 b) {
    float la = length(a), lb = length(b);
    if (la <= 0.0 || lb <= 0.0) return 0.0;
    vec3 c = cross(a / la, b / lb);
    float sl = length(c);
    return sl > 0.0 ? atan(sl, dot(a / la, b / lb)) * c.z / sl : 0.0;
}

// An edge clipped to z >= 0: where it leaves the upper hemisphere it records the exit point, where
// it enters the entry point; the horizon between them closes the clipped polygon.
float qv_clipped_edge(vec3 a, vec3 b, inout vec3 exit_point, inout vec3 entry_point) {
    bool up_a = a.z >= 0.0, up_b = b.z >= 0.0;
    if (up_a && up_b) return qv_edge_integral(a, b);
    if (!up_a && !up_b) return 0.0;
    vec3 c = vec3((a + (b - a) * (a.z / (a.z - b.z))).xy, 0.0);
    if (up_a) {
        exit_point = c;
        return qv_edge_integral(a, c);
    }
    entry_point = c;
    return qv_edge_integral(c, b);
}

// The clamped-cosine integral over pi of a convex quad around the shading point (normal on z),
// clipped to the upper hemisphere; either winding. Edge by edge, without arrays: a convex quad
// leaves the hemisphere at most once.
float qv_quad_form_factor(vec3 q0, vec3 q1, vec3 q2, vec3 q3) {
    vec3 exit_point = vec3(0.0), entry_point = vec3(0.0);
    float sum = qv_clipped_edge(q0, q1, exit_point, entry_point);
    sum += qv_clipped_edge(q1, q2, exit_point, entry_point);
    sum += qv_clipped_edge(q2, q3, exit_point, entry_point);
    sum += qv_clipped_edge(q3, q0, exit_point, entry_point);
    sum += qv_edge_integral(exit_point, entry_point);  // 0 when nothing was clipped (both zero)
    return abs(sum) / (2.0 * QV_PI);
}

// One rect light: `row2w` is -(extension index + 1).
vec3 qv_rect_light(QvSurface s, vec4 row0, vec4 row1, vec4 row2) {
    float range = abs(row0.w);
    vec3 to_centre = row0.xyz - s.world;
    float d2 = dot(to_centre, to_centre);
    if (!(range > 0.0) || d2 >= range * range || dot(to_centre, row2.xyz) >= 0.0) return vec3(0.0);
    uint ext = uint(-row2.w - 1.0);
    vec4 e0 = cluster_light_rows[ext * 3u];
    vec4 e1 = cluster_light_rows[ext * 3u + 1u];
    vec3 rx = e0.xyz * e0.w, uy = e1.xyz * e1.w;
    // The local frame: the view in the t1 z plane.
    vec3 t1 = s.v - s.n * s.nv;
    if (dot(t1, t1) < 1e-12) t1 = cross(s.n, abs(s.n.x) < 0.9 ? vec3(0.0, 0.0, 1.0) : vec3(0.0, 1.0, 0.0));
    t1 = normalize(t1);
    vec3 t2 = cross(s.n, t1);
    mat3 to_local = transpose(mat3(t1, t2, s.n));
    vec3 c0 = to_local * (to_centre - rx - uy), c1 = to_local * (to_centre + rx - uy);
    vec3 c2 = to_local * (to_centre + rx + uy), c3 = to_local * (to_centre - rx + uy);
    float diffuse = qv_quad_form_factor(c0, c1, c2, c3);
    vec3 spec = vec3(0.0);
    if (s.nv > 0.0 && clusters.ltc_mat_idx > 0) {
        vec2 at = vec2(sqrt(max(1.0 - s.nv, 0.0)), s.roughness) * 63.0;
        // The LTC pair: texel x at sqrt(1 - n.v) x 63, y at roughness x 63.
        vec4 m = qv_table_fetch(clusters.ltc_mat_idx, at, 63);
        vec4 amp = qv_table_fetch(clusters.ltc_amp_idx, at, 63);
        // The inverse matrix: x' = m00 x + m02 z, y' = y, z' = m20 x + m22 z.
        mat3 minv = mat3(vec3(m.x, 0.0, m.z), vec3(0.0, 1.0, 0.0), vec3(m.y, 0.0, m.w));
        spec = qv_quad_form_factor(minv * c0, minv * c1, minv * c2, minv * c3) *
               (s.f0 * amp.x + (1.0 - s.f0) * amp.y);
    }
    return (s.base * diffuse + spec) * (QV_PI * row1.rgb * row1.w * qv_range_window(d2, range));
}

// One point, spot or rect light at `slot` of the light buffer.
vec3 qv_local_light(uint slot, QvSurface s) {
    vec4 row0 = cluster_light_rows[slot * 3u];
    vec4 row1 = cluster_light_rows[slot * 3u + 1u];
    vec4 row2 = cluster_light_rows[slot * 3u + 2u];
    float range = abs(row0.w);
    if (!(range > 0.0)) return vec3(0.0);
    if (row2.w < 0.0) return qv_rect_light(s, row0, row1, row2);
    vec3 to_light = row0.xyz - s.world;
    float d2 = dot(to_light, to_light);
    if (d2 >= range * range) return vec3(0.0);
    vec3 l = to_light * inversesqrt(max(d2, 1e-8));
    float falloff = qv_range_window(d2, range) / (d2 + 1.0);
    if (row2.w > 0.0) {
        float cone = clamp(dot(-l, row2.xyz) - (row2.w - 1.0), 0.0, 1.0);
        falloff *= cone * cone;
    }
    return qv_surface_response(s, l) * row1.rgb * (row1.w * falloff);
}

vec3 qv_local_lights(QvSurface s, vec2 frag, float view_depth) {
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
    vec3 sum = vec3(0.0);
    for (int w = 0; w < words; w++) {
        uint bits = cluster_words[base + uint(w)];
        while (bits != 0u) {
            int b = findLSB(bits);
            bits &= bits - 1u;
            sum += qv_local_light(uint(w * 32 + b), s);
        }
    }
    return sum;
}

// The standard surface at a fragment: its colour, position and (not necessarily unit) normal.
QvSurface qv_standard_surface(vec3 base_color, vec3 world, vec3 normal) {
    QvSurface s;
    s.base = base_color;
    s.world = world;
    s.n = normalize(normal);
    s.v = normalize(scene[QV_VIEW].camera_position - world);
    s.nv = dot(s.n, s.v);
    s.roughness = QV_STANDARD_ROUGHNESS;
    s.f0 = vec3(QV_STANDARD_F0);
    return s;
}

vec3 qv_direct_lights(QvSurface s) {
    vec3 world = s.world;
    vec4 view_pos = scene[QV_VIEW].view * vec4(world, 1.0);
    float view_depth = -view_pos.z;
    vec3 sum = vec3(0.0);
    uint count = min(scene[QV_VIEW].light_count, 4u);
    for (uint i = 0u; i < count; i++) {
        QvDirectionalLight l = scene[QV_VIEW].lights[i];
        vec3 to_light = -normalize(l.direction.xyz);
        if (dot(s.n, to_light) <= 0.0) continue;
        vec3 tint = vec3(1.0);
        if (l.direction.w > 0.5) {
            float shadowed = (1.0 - qv_shadow_visibility(world, view_depth)) * shadow.shadow_strength;
            tint = mix(vec3(1.0), shadow.shadow_color, clamp(shadowed, 0.0, 1.0));
        }
        if (i == 0u) tint *= qv_cloud_shadow_transmittance(world, scene[QV_VIEW].camera_position);
        sum += qv_surface_response(s, to_light) * l.color * l.intensity * tint;
    }
    return sum + qv_local_lights(s, gl_FragCoord.xy, view_depth);
}
