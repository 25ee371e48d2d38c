// sky_atmosphere.h: the planet atmosphere model of the physical sky: its parameters (Rayleigh and
// Mie scattering, an ozone tent layer), the 224-byte GPU block the sky's LUT shaders read, the CPU
// transmittance along a ray and the visible fraction of the sun disk, and the transmittance LUT
// (256 x 64, RGBA16F) computed on the GPU with the texel parameterisation given below, and the
// projection of a sky view LUT onto nine spherical-harmonics coefficients (the sky SH buffer).
// Also the box-against-frustum test of the sky's users.
// Callers: the physical sky feature, the main light's tint, tests.
// Threads: the CPU functions any thread; the LUT's make, bake and destroy the main thread (bake
// inside a frame).
// Errors: a LUT whose texture or pipeline could not be made is not baked (bake returns 0).
// Never: allocates on the CPU, or bakes or projects while a pipeline is still compiling.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/base.h"

#define SKY_TRANSMITTANCE_LUT_WIDTH 256u
#define SKY_TRANSMITTANCE_LUT_HEIGHT 64u
// Steps of the CPU transmittance toward the sun (main light tint, sun transmittance query).
#define SKY_ATMOSPHERE_SUN_STEPS 40u

struct SkyAtmosphereParams {
    f32 bottom_radius_km;
    f32 top_radius_km;
    f32 rayleigh_scattering[3];  // per km at sea level
    f32 rayleigh_scale_height_km;
    f32 mie_scattering[3];  // per km
    f32 mie_absorption[3];  // per km
    f32 mie_scale_height_km;
    f32 mie_phase_g;
    f32 ozone_absorption[3];  // per km at the layer's peak
    f32 ozone_center_km;
    f32 ozone_width_km;  // full width of the tent
    f32 ground_albedo[3];
    f32 multi_scattering_factor;
    f32 sun_angular_diameter;  // radians
};

// The GPU form of the model (uniform block _SkyParams of the LUT shaders, _QvAtmosphere of the sky).
struct SkyAtmosphere {
    f32 rayleigh_scattering[3];
    f32 bottom_radius;
    f32 mie_scattering[3];
    f32 top_radius;
    f32 mie_extinction[3];
    f32 mie_phase_g;
    f32 mie_absorption[3];
    f32 rayleigh_density_exp_scale;
    f32 absorption_extinction[3];
    f32 mie_density_exp_scale;
    f32 ground_albedo[3];
    f32 absorption_layer_width;
    f32 absorption_linear0;
    f32 absorption_constant0;
    f32 absorption_linear1;
    f32 absorption_constant1;
    f32 sun_direction[3];
    f32 multi_scattering_factor;
    f32 sun_illuminance[3];
    f32 sun_angular_radius;
    f32 camera_position[3];
    f32 sun_disk_inv_solid_angle;
    f32 transmittance_size[2];
    f32 multi_scattering_size[2];
    f32 sky_view_size[2];
    f32 sky_view_min_spp;
    f32 sky_view_max_spp;
    f32 stars_rotation[4];
    f32 stars[4];
};
static_assert(sizeof(SkyAtmosphere) == 224 && offsetof(SkyAtmosphere, bottom_radius) == 12 &&
                  offsetof(SkyAtmosphere, mie_phase_g) == 44 && offsetof(SkyAtmosphere, ground_albedo) == 80 &&
                  offsetof(SkyAtmosphere, absorption_layer_width) == 92 &&
                  offsetof(SkyAtmosphere, absorption_constant1) == 108 &&
                  offsetof(SkyAtmosphere, sun_direction) == 112 && offsetof(SkyAtmosphere, sun_illuminance) == 128 &&
                  offsetof(SkyAtmosphere, camera_position) == 144 &&
                  offsetof(SkyAtmosphere, sun_disk_inv_solid_angle) == 156 &&
                  offsetof(SkyAtmosphere, transmittance_size) == 160 && offsetof(SkyAtmosphere, sky_view_size) == 176 &&
                  offsetof(SkyAtmosphere, sky_view_max_spp) == 188 && offsetof(SkyAtmosphere, stars_rotation) == 192 &&
                  offsetof(SkyAtmosphere, stars) == 208,
              "SkyAtmosphere layout");

// What a frame gives the block besides the parameters.
struct SkyAtmosphereInputs {
    f32 sun_direction[3];  // unit, toward the sun
    f32 sun_illuminance[3];
    f32 camera_height_m;
    f32 sky_view_size[2];
    f32 sky_view_min_spp, sky_view_max_spp;
    f32 stars_intensity;
    f32 stars_rotation[4];
    f32 time;
};

// The transmittance LUT: the texture and the pipeline that bakes it.
struct SkyTransmittanceLut {
    GpuTexture lut;
    GpuComputePipeline pipeline;
};

// The sky SH: bands 0 to 2, one 16-byte element (rgb, 0) per coefficient.
#define SKY_SH_COEFFICIENTS 9
#define SKY_SH_BYTES 144

// The SH projection: its pipeline and the buffer it writes (label "sky SH", zero at creation).
// The sky view LUT it reads is a latitude-longitude map around the camera: texel (x, y) of W x H
// is azimuth a = 2 pi (x + 0.5) / W and elevation e = pi ((y + 0.5) / H - 0.5), direction
// (cos e cos a, sin e, cos e sin a), y up; each texel weighs its solid angle.
struct SkyShProjection {
    GpuBuffer sh;
    GpuComputePipeline pipeline;
};

void sky_atmosphere_params_default(SkyAtmosphereParams* out);
void sky_atmosphere_build(SkyAtmosphere* out, const SkyAtmosphereParams* params, const SkyAtmosphereInputs* inputs);
// exp(-optical depth) per channel from radius r (km from the planet centre) along a ray whose
// cosine with the zenith is mu, to the top of the atmosphere or the ground, whichever comes first,
// over n segments spaced quadratically (denser near the start); (1, 1, 1) for no path.
void sky_atmosphere_transmittance(const SkyAtmosphereParams* params, f32 r, f32 mu, u32 n, f32 out[3]);
// The visible fraction of the sun disk seen from radius r with the sun at zenith cosine mu.
f32 sky_atmosphere_sun_visibility(const SkyAtmosphereParams* params, f32 r, f32 mu);
// The (r, mu) a transmittance LUT coordinate (u, v in 0..1, texel centres) stands for: v runs
// with the distance to the horizon from the ground (v 0) to the top (v 1); u with the distance
// to the top of the atmosphere from its shortest (straight up, u 0) to the ray grazing the ground
// (u 1). Only rays that reach the top are stored.
void sky_transmittance_lut_coords(const SkyAtmosphereParams* params, f32 u, f32 v, f32* r, f32* mu);

// The labels of the sky's storage textures: every LUT, and the capture cube.
#define SKY_ATMOSPHERE_LUT_LABEL "sky_atmosphere: sky_lut_texture"
#define SKY_ATMOSPHERE_CAPTURE_LABEL "sky_atmosphere: capture"

// A one-mip RGBA16F storage texture of `kind` (2D or cube) for the sky's LUTs, under `label`; 0 on
// failure.
GpuTexture sky_atmosphere_make_lut(u32 kind, u32 width, u32 height, const char* label);
// A compute pipeline from a generated descriptor, compiled asynchronously; 0 without one.
GpuComputePipeline sky_atmosphere_make_pipeline(const GpuComputePipelineDesc* desc);

u32 sky_transmittance_lut_make(SkyTransmittanceLut* lut);
// Dispatches the bake when the pipeline is ready; 1 when it was recorded.
u32 sky_transmittance_lut_bake(SkyTransmittanceLut* lut, const SkyAtmosphere* block);
void sky_transmittance_lut_destroy(SkyTransmittanceLut* lut);

// `readback` lets tests read the coefficients back.
u32 sky_sh_projection_make(SkyShProjection* p, u32 readback);
// Projects `sky_view_lut` (shader-readable) into the SH buffer, left for shaders to read; 1 when
// recorded, 0 while the pipeline compiles or without a LUT.
u32 sky_sh_project(SkyShProjection* p, GpuTexture sky_view_lut);
void sky_sh_projection_destroy(SkyShProjection* p);

// 0 when the box (min and max corners) lies wholly outside one of the six planes {nx, ny, nz, d}
// (inside is n . p >= -d), else 1.
u32 frustum_box_visible(const f32 box_min[3], const f32 box_max[3], const f32 planes[6][4]);
