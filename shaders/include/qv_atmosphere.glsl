// qv_atmosphere.glsl: the physical sky's block and the model its LUT passes and its material share.
// Distances are kilometres from the planet's centre, y up; the camera sits at camera_position.
//
// The model: air of three kinds over the ground sphere, Rayleigh (scattering only, density
// exp(h x rayleigh_density_exp_scale)), Mie (scattering and absorption, exp(h x mie_density_exp_scale))
// and an ozone tent (absorption only, the two linear pieces around absorption_layer_width),
// with h the altitude. Light reaching a point along a ray:
// - single scattering of the sun: (rayleigh sigma_s x Rayleigh phase + mie sigma_s x
//   Cornette-Shanks phase of g) x transmittance toward the sun, 0 where the planet hides it;
// - multiple scattering: the multi-scattering LUT's isotropic term at the point's altitude and
//   sun zenith cosine, times the total scattering and multi_scattering_factor;
// each attenuated by the transmittance back to the viewer. The sky view LUT, the aerial
// perspective LUT and the capture store light per unit sun illuminance (white): the sun's colour
// and intensity multiply afterwards, so that a change of light colour reuses the LUTs.
//
// A camera above the top of the atmosphere (in space) starts its rays' marches where they enter
// the air through the top; rays that miss the air see nothing but the stars.
//
// LUT parameterisations:
// - transmittance (W x H): see qv_atmo_transmittance_uv; texel centres are the exact coordinates;
// - multiple scattering (32 x 32): u = sun zenith cosine x 0.5 + 0.5, v = altitude / thickness;
// - sky view (W x H): a latitude-longitude map around the camera in world axes: texel (x, y) is
//   azimuth 2 pi (x + 0.5) / W and elevation pi ((y + 0.5) / H - 0.5), direction
//   (cos e cos a, sin e, cos e sin a) (the SH projection reads it the same way);
// - aerial perspective (1024 x 32): 32 slices of 32 x 32 side by side; texel (s x 32 + x, y) is
//   the screen point ((x + 0.5) / 32, (y + 0.5) / 32) at (s + 1) x km_per_slice from the camera,
//   rgb the light scattered in along the way, a the mean transmittance.

struct QvAtmosphere {
    vec3 rayleigh_scattering;
    float bottom_radius;
    vec3 mie_scattering;
    float top_radius;
    vec3 mie_extinction;
    float mie_phase_g;
    vec3 mie_absorption;
    float rayleigh_density_exp_scale;
    vec3 absorption_extinction;
    float mie_density_exp_scale;
    vec3 ground_albedo;
    float absorption_layer_width;
    float absorption_linear0;
    float absorption_constant0;
    float absorption_linear1;
    float absorption_constant1;
    vec3 sun_direction;
    float multi_scattering_factor;
    vec3 sun_illuminance;
    float sun_angular_radius;
    vec3 camera_position;
    float sun_disk_inv_solid_angle;
    vec2 transmittance_size;
    vec2 multi_scattering_size;
    vec2 sky_view_size;
    float sky_view_min_spp;
    float sky_view_max_spp;
    vec4 stars_rotation;
    vec4 stars;
};

const float QV_ATMO_PI = 3.14159265358979;

struct QvAtmoMedium {
    vec3 scattering_rayleigh;
    vec3 scattering_mie;
    vec3 extinction;
};

QvAtmoMedium qv_atmo_medium(QvAtmosphere a, float h) {
    float rayleigh = exp(h * a.rayleigh_density_exp_scale);
    float mie = exp(h * a.mie_density_exp_scale);
    float ozone = h < a.absorption_layer_width ? a.absorption_linear0 * h + a.absorption_constant0
                                               : a.absorption_linear1 * h + a.absorption_constant1;
    QvAtmoMedium m;
    m.scattering_rayleigh = a.rayleigh_scattering * rayleigh;
    m.scattering_mie = a.mie_scattering * mie;
    m.extinction = a.rayleigh_scattering * rayleigh + a.mie_extinction * mie +
                   a.absorption_extinction * clamp(ozone, 0.0, 1.0);
    return m;
}

// The nearest positive distance from `o` along unit `d` to the sphere of radius `radius` about
// the origin; -1 when the ray misses it or it lies behind.
float qv_atmo_ray_sphere(vec3 o, vec3 d, float radius) {
    float b = dot(o, d);
    float c = dot(o, o) - radius * radius;
    float disc = b * b - c;
    if (disc < 0.0) return -1.0;
    float s = sqrt(disc);
    float t0 = -b - s, t1 = -b + s;
    if (t0 > 0.0) return t0;
    if (t1 > 0.0) return t1;
    return -1.0;
}

// Whether the ray from radius r at zenith cosine mu meets the ground.
bool qv_atmo_hits_ground(QvAtmosphere a, float r, float mu) {
    return mu < 0.0 && r * r * (mu * mu - 1.0) + a.bottom_radius * a.bottom_radius >= 0.0;
}

// The transmittance LUT's coordinate of (r, mu) for a ray that reaches the top.
vec2 qv_atmo_transmittance_uv(QvAtmosphere a, float r, float mu) {
    float rb = a.bottom_radius, rt = a.top_radius;
    float big_h = sqrt(max(rt * rt - rb * rb, 0.0));
    float rho = sqrt(max(r * r - rb * rb, 0.0));
    float d = max(-r * mu + sqrt(max(r * r * (mu * mu - 1.0) + rt * rt, 0.0)), 0.0);
    float d_min = rt - r, d_max = rho + big_h;
    return vec2((d - d_min) / max(d_max - d_min, 1e-6), rho / big_h);
}

float qv_atmo_rayleigh_phase(float c) {
    return 3.0 / (16.0 * QV_ATMO_PI) * (1.0 + c * c);
}

float qv_atmo_mie_phase(float g, float c) {
    float g2 = g * g;
    float k = 3.0 / (8.0 * QV_ATMO_PI) * (1.0 - g2) / (2.0 + g2);
    return k * (1.0 + c * c) / pow(max(1.0 + g2 - 2.0 * g * c, 1e-4), 1.5);
}

vec2 qv_atmo_multi_scattering_uv(QvAtmosphere a, float r, float mu_s) {
    return vec2(clamp(mu_s * 0.5 + 0.5, 0.0, 1.0),
                clamp((r - a.bottom_radius) / (a.top_radius - a.bottom_radius), 0.0, 1.0));
}

// The sky view LUT's coordinate of a unit direction (see the header).
vec2 qv_atmo_sky_view_uv(vec3 d) {
    float az = atan(d.z, d.x);
    if (az < 0.0) az += 2.0 * QV_ATMO_PI;
    float el = asin(clamp(d.y, -1.0, 1.0));
    return vec2(az / (2.0 * QV_ATMO_PI), el / QV_ATMO_PI + 0.5);
}

vec3 qv_atmo_sky_view_direction(vec2 uv) {
    float az = 2.0 * QV_ATMO_PI * uv.x;
    float el = QV_ATMO_PI * (uv.y - 0.5);
    return vec3(cos(el) * cos(az), sin(el), cos(el) * sin(az));
}

// The stretch of the ray from `o` along unit `d` that lies in the air, as distances from `o`:
// from t_in (0 when `o` is inside the atmosphere, the entry through the top when it is above it,
// as a camera in space is) to t_out (the ground or the way out through the top). False, with both
// 0, when the ray never enters.
bool qv_atmo_ray_segment(QvAtmosphere a, vec3 o, vec3 d, out float t_in, out float t_out) {
    t_in = 0.0;
    t_out = 0.0;
    float b = dot(o, d);
    float disc = b * b - (dot(o, o) - a.top_radius * a.top_radius);
    if (disc < 0.0) return false;
    float s = sqrt(disc);
    float t_far = -b + s;
    if (t_far <= 0.0) return false;
    float ground = qv_atmo_ray_sphere(o, d, a.bottom_radius);
    t_in = max(-b - s, 0.0);
    t_out = ground > 0.0 ? min(ground, t_far) : t_far;
    return t_out > t_in;
}

// Where a view ray's path through the air starts, as a radius and a zenith cosine: the camera's
// own inside the atmosphere, the entry point through the top above it. False when the ray misses
// the air (space all the way).
bool qv_atmo_view_start(QvAtmosphere a, vec3 o, vec3 d, out float r, out float mu) {
    r = length(o);
    mu = dot(o, d) / r;
    if (r <= a.top_radius) return true;
    float t_in, t_out;
    if (!qv_atmo_ray_segment(a, o, d, t_in, t_out)) return false;
    vec3 p = o + d * t_in;
    r = length(p);
    mu = dot(p, d) / r;
    return true;
}

#ifdef QV_ATMO_SAMPLES
// Needs `transmittance_lut`, `multi_scattering_lut` (texture2D) and `linear_clamp` declared
// before the include.

vec3 qv_atmo_transmittance(QvAtmosphere a, float r, float mu) {
    return textureLod(sampler2D(transmittance_lut, linear_clamp), qv_atmo_transmittance_uv(a, r, mu), 0.0).rgb;
}

// Transmittance from a point at radius r toward the sun (zenith cosine mu_s), 0 behind the planet.
vec3 qv_atmo_sun_transmittance(QvAtmosphere a, float r, float mu_s) {
    if (qv_atmo_hits_ground(a, r, mu_s)) return vec3(0.0);
    return qv_atmo_transmittance(a, r, mu_s);
}

vec3 qv_atmo_multi_scattering(QvAtmosphere a, float r, float mu_s) {
    return textureLod(sampler2D(multi_scattering_lut, linear_clamp), qv_atmo_multi_scattering_uv(a, r, mu_s), 0.0).rgb;
}

struct QvAtmoMarch {
    vec3 luminance;      // per unit sun illuminance
    vec3 transmittance;  // from the start to the end of the march
};

// Marches `steps` segments of the ray from `o` along unit `d` over [0, t_max], spaced
// quadratically and each taken at its midpoint, summing single and multiple scattering of a sun
// along `sun`. The segments are densest where the air is thickest: near `o` for a viewer inside
// the atmosphere (t_i = t_max (i / n)^2), toward the far end for a ray that enters it from above
// (`dense_end`: t_i = t_max (1 - (1 - i / n)^2)).
QvAtmoMarch qv_atmo_march(QvAtmosphere a, vec3 o, vec3 d, vec3 sun, float t_max, float steps, bool dense_end) {
    QvAtmoMarch m;
    m.luminance = vec3(0.0);
    m.transmittance = vec3(1.0);
    if (t_max <= 0.0 || steps < 1.0) return m;
    float c = dot(d, sun);
    float phase_r = qv_atmo_rayleigh_phase(c);
    float phase_m = qv_atmo_mie_phase(a.mie_phase_g, c);
    int n = int(steps);
    float t0 = 0.0;
    for (int i = 1; i <= n; i++) {
        float f = float(i) / float(n);
        float t1 = dense_end ? t_max * (1.0 - (1.0 - f) * (1.0 - f)) : t_max * f * f;
        float dt = t1 - t0;
        vec3 p = o + d * (0.5 * (t0 + t1));
        t0 = t1;
        float r = length(p);
        vec3 up = p / r;
        float mu_s = dot(up, sun);
        QvAtmoMedium med = qv_atmo_medium(a, r - a.bottom_radius);
        vec3 t_sun = qv_atmo_sun_transmittance(a, r, mu_s);
        vec3 scattering = med.scattering_rayleigh + med.scattering_mie;
        vec3 single = (med.scattering_rayleigh * phase_r + med.scattering_mie * phase_m) * t_sun;
        vec3 multi = scattering * qv_atmo_multi_scattering(a, r, mu_s) * a.multi_scattering_factor;
        vec3 s = single + multi;
        // The segment's in-scattering integrated exactly against its own extinction.
        vec3 seg = exp(-med.extinction * dt);
        vec3 integral = (s - s * seg) / max(med.extinction, vec3(1e-7));
        m.luminance += m.transmittance * integral;
        m.transmittance *= seg;
    }
    return m;
}

#endif
