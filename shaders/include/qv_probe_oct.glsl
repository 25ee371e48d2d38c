// qv_probe_oct.glsl: the reflection probes' octahedral mapping (the CPU's probe_oct_encode and
// probe_oct_decode): a unit direction d goes to p = (x, z) / (|x| + |y| + |z|), the lower
// hemisphere (y < 0) folded over the diagonals, uv = p / 2 + 0.5. A tile holds the map in its
// inner square and a border around it that continues the map across its edges: a point past an
// edge is the map's point mirrored through that edge's midpoint.
float qv_sign_not_zero(float v) {
    return v < 0.0 ? -1.0 : 1.0;
}

vec2 qv_probe_oct_encode(vec3 d) {
    vec3 n = d / (abs(d.x) + abs(d.y) + abs(d.z));
    vec2 p = n.xz;
    if (n.y < 0.0) p = vec2((1.0 - abs(n.z)) * qv_sign_not_zero(n.x), (1.0 - abs(n.x)) * qv_sign_not_zero(n.z));
    return p * 0.5 + 0.5;
}

vec3 qv_probe_oct_decode(vec2 uv) {
    vec2 p = uv * 2.0 - 1.0;
    vec3 n = vec3(p.x, 1.0 - abs(p.x) - abs(p.y), p.y);
    if (n.y < 0.0) n.xz = vec2((1.0 - abs(p.y)) * qv_sign_not_zero(p.x), (1.0 - abs(p.x)) * qv_sign_not_zero(p.y));
    return normalize(n);
}

// A tile coordinate in 0..1 (border included) to the map's uv, wrapped across the edges.
vec2 qv_probe_oct_wrap(vec2 tile_uv, float border_uv, float inner_uv) {
    vec2 uv = (tile_uv - border_uv) / inner_uv;
    if (uv.x < 0.0) uv = vec2(-uv.x, 1.0 - uv.y);
    if (uv.x > 1.0) uv = vec2(2.0 - uv.x, 1.0 - uv.y);
    if (uv.y < 0.0) uv = vec2(1.0 - uv.x, -uv.y);
    if (uv.y > 1.0) uv = vec2(1.0 - uv.x, 2.0 - uv.y);
    return clamp(uv, 0.0, 1.0);
}
