// sky.h: the "qv_sky" feature: the scene's environment lighting and its skybox. It keeps one
// prefiltered environment cube (a LightingSkybox), published as the output "qv_env", built from
// the first of three sources present: an override another feature hands in (the physical sky's
// captured cube), a source texture (the scene settings' cube or the stylized sky's bake), or an
// environment asset (HdrEnvironmentBlobAsset). Every frame it writes the _QvAmbientInput block
// and draws the skybox material as a full-screen triangle: in HDR_OPAQUE when the material is
// depth-tested against the far plane, in HDR_BACKGROUND when it has no depth test. It also owns the
// split-sum BRDF table (ibl_brdf_table) as a texture, which the lit shaders' environment term
// reads through the block's last word.
// Callers: renderer_init or the application (renderer_sky_add), the scene settings, the sky
// features (override, pending source, irradiance), reflection probes (renderer_environment_ibl).
// Threads: main thread, outside draw_frame for the setters; prepare and records in the frame.
// Errors: an environment asset not loaded yet, an environment whose cube bytes do not hold a
// square six-face KTX within their size, and a skybox material with depth write, culling or a
// depth test other than the far plane's are refused with one ERROR ("features") and change
// nothing. Every operation does nothing (or returns zero) without the feature.
// Never: blocks on a load, keeps the caller's descriptions, or reads KTX levels outside the bytes.
#pragma once

#include "engine/rendering/features/front_end.h"
#include "engine/rendering/lighting_skybox.h"

struct AssetSystem;
struct HdrEnvironmentBlobAsset;

#define SKY_FEATURE_NAME "qv_sky"
// 1 / (0.8333333 / 2^15): the reciprocal of the exposure at EV100 15.
#define SKY_DEFAULT_INTENSITY 39321.6f
// The split-sum table the lit shaders read (qv_ibl.glsl knows the size): its side and samples.
#define SKY_BRDF_TABLE_SIZE 32u
#define SKY_BRDF_TABLE_SAMPLES 512u

struct SkyState {
    LightingSkybox skybox;
    u32 feature;
    Allocator* allocator;
    u64 skybox_material;    // drawn as the skybox; 0 = nothing drawn
    u64 standard_material;  // the built-in skybox material, 0 while none is made
    u32 far_plane;          // 1: drawn in HDR_OPAQUE against the far plane; 0: HDR_BACKGROUND
    f32 intensity;
    f32 specular_intensity;
    GpuTexture pending_source;  // waits for the next prepare; 0 = none
    u32 pending_direct;
    u64 env_asset;
    GpuTexture asset_cubemap;
    i32 env_index;  // descriptor index of the prefiltered cube; -1 = no environment
    GpuTexture built_source;
    u32 built_direct;
    u32 irradiance_sh;
    f32 irradiance_scale[3];
    GpuTexture override_texture;
    u32 override_pending;
    f32 override_intensity;
    GpuTexture brdf_table;  // RG32F, SKY_BRDF_TABLE_SIZE square: (scale, bias) per texel
};

// The `ambient` member of _QvLighting (32 bytes).
struct SkyAmbientInput {
    i32 cubemap_idx;
    f32 intensity;
    f32 specular_intensity;
    i32 irradiance_sh;
    f32 irradiance_scale[3];
    i32 brdf_table_idx;  // the split-sum table's slot in the texture table; 0 = none
};
static_assert(sizeof(SkyAmbientInput) == 32 && offsetof(SkyAmbientInput, irradiance_sh) == 12 &&
                  offsetof(SkyAmbientInput, irradiance_scale) == 16 && offsetof(SkyAmbientInput, brdf_table_idx) == 28,
              "SkyAmbientInput layout");

struct RendererEnvironmentDesc {
    u64 asset;      // HdrEnvironmentBlobAsset handle; 0 clears the environment asset
    f32 intensity;  // > 0 overrides the asset's
};

struct RendererEnvironmentIbl {
    GpuTexture cubemap;
    f32 specular_intensity;
};

u32 renderer_sky_add(RendererState* renderer, Allocator* allocator);
// The return value carries no meaning for callers.
u32 renderer_set_environment(RendererState* renderer, AssetSystem* assets, const RendererEnvironmentDesc* desc);
void renderer_set_environment_texture(RendererState* renderer, GpuTexture source, f32 intensity, f32 specular_intensity,
                                      f32 skybox_intensity);
void renderer_set_environment_override(RendererState* renderer, GpuTexture texture, f32 specular_intensity, u32 force);
void renderer_environment_texture_released(RendererState* renderer, GpuTexture texture);
void renderer_set_skybox_material(RendererState* renderer, u64 material);
u64 renderer_skybox_material(RendererState* renderer);
u64 renderer_sky_standard_material(RendererState* renderer);
u64 renderer_environment_asset(RendererState* renderer);
RendererEnvironmentIbl renderer_environment_ibl(RendererState* renderer);
void renderer_set_sky_irradiance(RendererState* renderer, u32 enabled, const f32 scale[3]);
// The feature's state, or null without it (the sky features write its pending source).
SkyState* renderer_sky_state(RendererState* renderer);
// The block this frame's records write, from the state and the frame's exposure.
SkyAmbientInput sky_ambient_input(const SkyState* sky, f32 exposure);
// The split-sum table of the lit shaders: ibl_brdf_table at SKY_BRDF_TABLE_SIZE and
// SKY_BRDF_TABLE_SAMPLES, computed on the first call and kept for the process.
const f32* sky_brdf_table(void);

// Checks an environment asset's cube bytes before upload: a KTX 1 file of six faces, square,
// with every level inside `size`. 1 when taken; else 0 with `reason` set to a static text.
u32 sky_environment_check(const void* ktx, u32 size, const char** reason);

// 1 when the sphere reaches the inside of every one of the six planes {nx, ny, nz, d} (unit
// normals; inside is n . p + d >= 0): n . centre + d >= -radius for each; else 0.
u32 frustum_sphere_visible(const f32 planes[6][4], const f32 centre[3], f32 radius);
