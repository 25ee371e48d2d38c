// qv_stars.glsl: the star field the drawn skies share. A direction is first turned by the sky's
// star rotation (a quaternion x, y, z, w; zero leaves it as it is), then set on a latitude-longitude
// lattice of 80 cells a radian; one cell in about 67 holds a star of brightness 0..1, round with a
// soft edge over 0.3 of a cell around the cell's centre. The result is that brightness (0 between
// stars); each sky scales it (by night for the stylized sky, by the stars' intensity and the air's
// transmittance for the physical one).
#ifndef QV_STARS_GLSL
#define QV_STARS_GLSL
#include "qv_cell_hash.glsl"

#define QV_STARS_SEED 991u

vec3 qv_stars_rotate(vec4 q, vec3 v) {
    float n = dot(q, q);
    if (n < 1e-12) return v;
    q *= inversesqrt(n);
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

float qv_stars(vec4 rotation, vec3 d) {
    vec3 s = qv_stars_rotate(rotation, d);
    vec2 p = vec2(atan(s.z, s.x), asin(clamp(s.y, -1.0, 1.0))) * 80.0;
    vec2 cell = floor(p);
    float r = qv_cell_rand(ivec2(cell), QV_STARS_SEED);
    if (r < 0.985) return 0.0;
    return (r - 0.985) / 0.015 * smoothstep(0.3, 0.0, length(p - cell - 0.5));
}
#endif
