// sky_atmosphere.cpp: the atmosphere model's parameters and GPU block, the CPU transmittance and
// sun visibility, the transmittance LUT's bake and the sky SH projection.
#include "engine/rendering/sky_atmosphere.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"

// Turns the atmosphere's parameters into three things: a uniform block for the GPU, CPU answers
// along single rays, and compute passes that fill the transmittance LUT and the sky SH buffer. The
// block and sky_atmosphere_transmittance describe the same density profile, so a change to one
// needs the other. Each GPU object goes through make, then bake or project, then destroy.
// Pipelines compile asynchronously, so the recording functions return 0 until theirs is ready and
// can be called again in a later frame. frustum_box_visible stands apart and shares no state with
// the rest.
GpuComputePipelineDesc* gpu_shader_sky_transmittance_lut(void);
GpuComputePipelineDesc* gpu_shader_sky_sh_project(void);

void sky_atmosphere_params_default(SkyAtmosphereParams* p) {
    *p = SkyAtmosphereParams{6360.0f,
                             6460.0f,
                             {0.005802f, 0.013558f, 0.0331f},
                             8.0f,
                             {0.003996f, 0.003996f, 0.003996f},
                             {0.000444f, 0.000444f, 0.000444f},
                             1.2f,
                             0.8f,
                             {0.00065f, 0.001881f, 0.000085f},
                             25.0f,
                             30.0f,
                             {0.0f, 0.0f, 0.0f},
                             1.0f,
                             0.0093084f};
}

// Half the ozone tent's width, kept above zero so that the profile's slopes stay finite.
static f32 sky_ozone_half_width(const SkyAtmosphereParams* p) {
    return fmaxf(p->ozone_width_km * 0.5f, 0.001f);
}

void sky_atmosphere_build(SkyAtmosphere* o, const SkyAtmosphereParams* p, const SkyAtmosphereInputs* in) {
    memset(o, 0, sizeof *o);
    f32 w = sky_ozone_half_width(p);
    for (u32 c = 0; c < 3; c++) {
        o->rayleigh_scattering[c] = p->rayleigh_scattering[c];
        o->mie_scattering[c] = p->mie_scattering[c];
        o->mie_extinction[c] = p->mie_scattering[c] + p->mie_absorption[c];
        o->mie_absorption[c] = p->mie_absorption[c];
        o->absorption_extinction[c] = p->ozone_absorption[c];
        o->ground_albedo[c] = p->ground_albedo[c];
        o->sun_direction[c] = in->sun_direction[c];
        o->sun_illuminance[c] = in->sun_illuminance[c];
    }
    o->bottom_radius = p->bottom_radius_km;
    o->top_radius = p->top_radius_km;
    o->mie_phase_g = p->mie_phase_g;
    o->rayleigh_density_exp_scale = -1.0f / p->rayleigh_scale_height_km;
    o->mie_density_exp_scale = -1.0f / p->mie_scale_height_km;
    // The ozone tent as two lines that meet at this altitude, the layer's centre. With centre 25
    // and half width 15, h / 15 - 10 / 15 rises from 0 at 10 km to 1 at 25 km, and -h / 15 + 40 /
    // 15 falls back to 0 at 40 km.
    o->absorption_layer_width = p->ozone_center_km;
    o->absorption_linear0 = 1.0f / w;
    o->absorption_constant0 = (w - p->ozone_center_km) / w;
    o->absorption_linear1 = -1.0f / w;
    o->absorption_constant1 = (p->ozone_center_km + w) / w;
    o->multi_scattering_factor = p->multi_scattering_factor;
    o->sun_angular_radius = p->sun_angular_diameter * 0.5f;
    // The planet's centre is the origin and y is up, in kilometres. The camera stays at least a
    // metre above the ground; f32 steps near 6360 are about 0.0005 km, so that metre survives the
    // addition.
    o->camera_position[1] = p->bottom_radius_km + fmaxf(in->camera_height_m * 0.001f, 0.001f);
    // 1 - cos a as 2 sin^2(a / 2): the same value without the cancellation near 1 that costs a
    // tiny sun disk most of its digits in single precision.
    f32 half_sin = sinf(o->sun_angular_radius * 0.5f);
    f32 cap = 2.0f * half_sin * half_sin;
    // 1 / (2 pi (1 - cos a)), the inverse of the disk's solid angle: about 14,700 for the default
    // diameter. A sun of no size gives 0 instead of a division by zero.
    o->sun_disk_inv_solid_angle = cap > 0.0f ? 0.15915494f / cap : 0.0f;
    o->transmittance_size[0] = (f32)SKY_TRANSMITTANCE_LUT_WIDTH;
    o->transmittance_size[1] = (f32)SKY_TRANSMITTANCE_LUT_HEIGHT;
    o->multi_scattering_size[0] = o->multi_scattering_size[1] = 32.0f;
    o->sky_view_size[0] = in->sky_view_size[0];
    o->sky_view_size[1] = in->sky_view_size[1];
    o->sky_view_min_spp = in->sky_view_min_spp;
    o->sky_view_max_spp = in->sky_view_max_spp;
    memcpy(o->stars_rotation, in->stars_rotation, sizeof o->stars_rotation);
    o->stars[0] = fmaxf(in->stars_intensity, 0.0f);
    o->stars[1] = in->time;
}

void sky_atmosphere_transmittance(const SkyAtmosphereParams* p, f32 r, f32 mu, u32 n, f32 out[3]) {
    out[0] = out[1] = out[2] = 1.0f;
    f32 rb = p->bottom_radius_km, rt = p->top_radius_km;
    // The ray meets a sphere of radius R where t = -b -/+ sqrt(c2 + R * R). The ground needs the
    // nearer root, the top the farther one because the start normally lies inside it; a negative
    // value under the root means a miss.
    f32 b = r * mu, c2 = r * r * (mu * mu - 1.0f);
    f32 l = 0.0f;
    f32 ground = c2 + rb * rb, top = c2 + rt * rt;
    f32 tg = ground >= 0.0f ? -b - sqrtf(ground) : -1.0f;
    if (tg > 0.0f)
        l = tg;
    else if (top >= 0.0f && -b + sqrtf(top) > 0.0f)
        l = -b + sqrtf(top);
    if (!(l > 0.0f) || !n) return;
    f32 w = sky_ozone_half_width(p);
    f32 depth[3] = {};
    f32 t0 = 0.0f;
    for (u32 i = 1; i <= n; i++) {
        // Squaring s packs short segments near the start: a 160 km path in 4 steps ends them at
        // 10, 40, 90 and 160 km. Each is sampled at its midpoint.
        f32 s = (f32)i / (f32)n;
        f32 t1 = l * s * s;
        f32 tm = 0.5f * (t0 + t1);
        // The altitude as (r - rb) plus the radius's growth along the ray, which keeps its digits
        // where radius - rb would cancel most of them (radii are thousands of kilometres).
        f32 grow = tm * (tm + 2.0f * r * mu);
        f32 h = (r - rb) + grow / (sqrtf(fmaxf(r * r + grow, 0.0f)) + r);
        f32 dr = expf(-h / p->rayleigh_scale_height_km);
        f32 dm = expf(-h / p->mie_scale_height_km);
        f32 dozone = fminf(fmaxf(1.0f - fabsf(h - p->ozone_center_km) / w, 0.0f), 1.0f);
        for (u32 ch = 0; ch < 3; ch++)
            depth[ch] += (p->rayleigh_scattering[ch] * dr + (p->mie_scattering[ch] + p->mie_absorption[ch]) * dm +
                          p->ozone_absorption[ch] * dozone) *
                         (t1 - t0);
        t0 = t1;
    }
    for (u32 ch = 0; ch < 3; ch++) out[ch] = expf(-depth[ch]);
}

f32 sky_atmosphere_sun_visibility(const SkyAtmosphereParams* p, f32 r, f32 mu) {
    f32 q = p->bottom_radius_km / r;
    f32 horizon = acosf(-sqrtf(fmaxf(1.0f - q * q, 0.0f)));
    f32 zenith = acosf(fminf(fmaxf(mu, -1.0f), 1.0f));
    f32 a = p->sun_angular_diameter * 0.5f;
    if (zenith + a <= horizon) return 1.0f;
    if (zenith - a >= horizon) return 0.0f;
    // A linear ramp across one diameter, not the exact area of a cut disk: centred on the horizon
    // the sun is 0.5 visible, a quarter diameter above it 0.75. A zero diameter has already
    // returned above.
    return fminf(fmaxf((horizon - zenith) / p->sun_angular_diameter + 0.5f, 0.0f), 1.0f);
}

void sky_transmittance_lut_coords(const SkyAtmosphereParams* p, f32 u, f32 v, f32* r, f32* mu) {
    f32 rb = p->bottom_radius_km, rt = p->top_radius_km;
    // H: the distance to the horizon from the top; rho: from radius r.
    f32 big_h = sqrtf(fmaxf(rt * rt - rb * rb, 0.0f));
    f32 rho = big_h * v;
    *r = sqrtf(rho * rho + rb * rb);
    f32 d_min = rt - *r, d_max = rho + big_h;
    // With the default radii, v = 0 and u = 0 give d = 100 km and mu = 1, while u = 1 gives mu =
    // 0. At the top looking straight up d is 0, which the next line answers with 1 rather than
    // dividing by it.
    f32 d = d_min + u * (d_max - d_min);
    *mu = d == 0.0f ? 1.0f : (big_h * big_h - rho * rho - d * d) / (2.0f * *r * d);
    *mu = fminf(fmaxf(*mu, -1.0f), 1.0f);
}

GpuTexture sky_atmosphere_make_lut(u32 kind, u32 width, u32 height, const char* label) {
    GpuStorageTextureDesc d = {};
    d.label = label;
    d.kind = kind;
    d.format = GPU_TEXTURE_FORMAT_RGBA16F;
    d.width = width;
    d.height = height;
    return gpu_make_storage_texture(&d);
}

GpuComputePipeline sky_atmosphere_make_pipeline(const GpuComputePipelineDesc* from) {
    if (!from) return 0;
    GpuComputePipelineDesc pd = *from;
    // Set on a copy, so the generated descriptor stays unchanged. A non-zero handle therefore
    // doesn't mean a usable pipeline yet; bake and project ask for its status.
    pd.compile_async = 1;
    return gpu_make_compute_pipeline(&pd);
}

u32 sky_transmittance_lut_make(SkyTransmittanceLut* lut) {
    memset(lut, 0, sizeof *lut);
    lut->lut = sky_atmosphere_make_lut(GPU_TEXTURE_KIND_2D, SKY_TRANSMITTANCE_LUT_WIDTH, SKY_TRANSMITTANCE_LUT_HEIGHT,
                                       SKY_ATMOSPHERE_LUT_LABEL);
    lut->pipeline = sky_atmosphere_make_pipeline(gpu_shader_sky_transmittance_lut());
    // When one of the two fails the other stays alive; sky_transmittance_lut_destroy releases
    // whichever exists.
    return lut->lut && lut->pipeline;
}

u32 sky_transmittance_lut_bake(SkyTransmittanceLut* lut, const SkyAtmosphere* block) {
    if (!lut->lut || !lut->pipeline || gpu_compute_pipeline_status(lut->pipeline) != GPU_PIPELINE_READY ||
        !gpu_texture_ready(lut->lut))
        return 0;
    gpu_texture_barrier(lut->lut, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(lut->pipeline);
    GpuComputeBindings b = {};
    b.storage_texture_count = 1;
    b.storage_textures[0] = {gpu_handle32(lut->lut), 0};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, block, sizeof *block);
    // 32 x 8 groups cover the LUT at 8 x 8 texels each, so both sizes must stay multiples of 8.
    gpu_dispatch(SKY_TRANSMITTANCE_LUT_WIDTH / 8, SKY_TRANSMITTANCE_LUT_HEIGHT / 8, 1);
    gpu_texture_barrier(lut->lut, GPU_USE_SHADER_READ);
    return 1;
}

void sky_transmittance_lut_destroy(SkyTransmittanceLut* lut) {
    if (lut->pipeline) gpu_destroy_compute_pipeline(lut->pipeline);
    if (lut->lut) gpu_destroy_texture(lut->lut);
    memset(lut, 0, sizeof *lut);
}

u32 sky_sh_projection_make(SkyShProjection* p, u32 readback) {
    memset(p, 0, sizeof *p);
    static const u8 zeros[SKY_SH_BYTES] = {};
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, SKY_SH_BYTES, 16, zeros, readback, "sky SH", 0};
    p->sh = gpu_make_buffer(&d);
    p->pipeline = sky_atmosphere_make_pipeline(gpu_shader_sky_sh_project());
    return p->sh && p->pipeline;
}

u32 sky_sh_project(SkyShProjection* p, GpuTexture sky_view_lut) {
    if (!sky_view_lut || !p->sh || !p->pipeline || gpu_compute_pipeline_status(p->pipeline) != GPU_PIPELINE_READY)
        return 0;
    gpu_texture_barrier(sky_view_lut, GPU_USE_SHADER_READ);
    gpu_buffer_barrier(p->sh, GPU_USE_STORAGE_WRITE);
    gpu_apply_compute_pipeline(p->pipeline);
    GpuComputeBindings b = {};
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = gpu_handle32(p->sh);
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(sky_view_lut);
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(p->sh, GPU_USE_SHADER_READ);
    return 1;
}

void sky_sh_projection_destroy(SkyShProjection* p) {
    if (p->pipeline) gpu_destroy_compute_pipeline(p->pipeline);
    if (p->sh) gpu_destroy_buffer(p->sh);
    memset(p, 0, sizeof *p);
}

// Conservative: a box that misses the frustum yet lies beyond no single plane still counts as
// visible.
u32 frustum_box_visible(const f32 box_min[3], const f32 box_max[3], const f32 planes[6][4]) {
    for (u32 i = 0; i < 6; i++) {
        const f32* n = planes[i];
        // The corner furthest along the plane's normal: outside it, the whole box is.
        f32 p[3];
        for (u32 c = 0; c < 3; c++) p[c] = n[c] >= 0.0f ? box_max[c] : box_min[c];
        // For the plane (1, 0, 0, 5) inside is x >= -5; a box from x = -9 to -6 offers -6 and is
        // rejected.
        if (n[0] * p[0] + n[1] * p[1] + n[2] * p[2] < -n[3]) return 0;
    }
    return 1;
}
