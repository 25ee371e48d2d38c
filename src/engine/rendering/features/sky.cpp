// sky.cpp: the "qv_sky" feature: environment sources and their priority, the prefilter at
// prepare, the ambient block and the skybox draw.
#include "engine/rendering/features/sky.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_single_file.h"
#include "engine/assets/assets.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/ibl.h"
#include "engine/rendering/material.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/image/ktx.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Turns one environment source at a time into a prefiltered cube that lights the scene. The
// environment setters record a pending source in SkyState, and sky_prepare builds it once its
// texture is ready, then publishes the cube. An override texture takes precedence: while one is
// set the pending source waits, and when it ends the replaced environment is queued for a rebuild.
// The record callbacks then read the same state to send the ambient block and draw the skybox in
// one of two phases. The public functions find the state through the renderer, so renderer_sky_add
// has to run before they have any effect.
#define TAG "features"

SkyState* renderer_sky_state(RendererState* r) {
    return (SkyState*)renderer_feature_state(r, SKY_FEATURE_NAME);
}

// The environment is gone: shaders see no cube and "qv_env" falls back to the renderer's default.
static void sky_clear_published(RendererState* r, SkyState* s) {
    s->env_index = -1;
    renderer_feature_publish(r, s->feature, "qv_env", 0);
}

// Prefilters `source` into the skybox cube; 1 and the cube's index in env_index on success.
static u32 sky_build(SkyState* s, GpuTexture source, u32 direct) {
    // A failed build leaves env_index as it was, so the ambient block keeps naming the earlier
    // cube, or none while it is still -1.
    if (!lighting_skybox_update(&s->skybox, source, direct)) return 0;
    s->env_index = (i32)gpu_get_descriptor_index(s->skybox.ibl_cubemap);
    return 1;
}

// Exposure is folded into the intensities here, so exposure 2 with intensity 1.5 gives 3. An
// override replaces only the specular intensity; the plain intensity stays the environment's. A
// cubemap_idx of -1 means there is no cube.
SkyAmbientInput sky_ambient_input(const SkyState* s, f32 exposure) {
    SkyAmbientInput a = {};
    a.cubemap_idx = s->env_index;
    a.intensity = exposure * s->intensity;
    a.specular_intensity = exposure * (s->override_texture ? s->override_intensity : s->specular_intensity);
    a.irradiance_sh = (i32)s->irradiance_sh;
    // With irradiance_sh off the scales are sent as zeros, although the state still holds the
    // values last set.
    for (u32 c = 0; c < 3; c++) a.irradiance_scale[c] = s->irradiance_sh ? exposure * s->irradiance_scale[c] : 0.0f;
    a.brdf_table_idx = s->brdf_table ? (i32)gpu_get_texture_srv_index(s->brdf_table) : 0;
    return a;
}

namespace {
// The constructor fills the table, two floats per texel to match the RG32F texture that
// sky_make_brdf_table creates from it.
struct SkyBrdfTable {
    f32 texels[SKY_BRDF_TABLE_SIZE * SKY_BRDF_TABLE_SIZE * 2];
    SkyBrdfTable() { ibl_brdf_table(texels, SKY_BRDF_TABLE_SIZE, SKY_BRDF_TABLE_SAMPLES); }
};
}  // namespace

const f32* sky_brdf_table(void) {
    // A function-local static is initialised on the first call, and C++ makes that initialisation
    // thread-safe. The returned pointer stays valid until program exit.
    static const SkyBrdfTable table;  // the same for every renderer: made once
    return table.texels;
}

static GpuTexture sky_make_brdf_table(void) {
    GpuTextureMipsDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = GPU_TEXTURE_FORMAT_RG32F;
    d.width = d.height = SKY_BRDF_TABLE_SIZE;
    d.data = sky_brdf_table();
    d.size = sizeof(SkyBrdfTable::texels);
    d.label = "sky: brdf table";
    return gpu_make_texture_mips(&d);
}

// Builds at most one source per call. The override branch returns even with nothing left to build,
// so an environment set meanwhile stays in pending_source until the override ends.
static void sky_prepare(RendererState* r, RendererPrepareInfo*, void* user) {
    auto* s = (SkyState*)user;
    if (s->override_texture) {
        if (s->override_pending && gpu_texture_ready(s->override_texture)) {
            s->skybox.valid = 0;
            if (sky_build(s, s->override_texture, 0)) s->override_pending = 0;
        }
        return;
    }
    // A texture that is not ready yet stays pending and is looked at again on the next prepare.
    if (!s->pending_source || !gpu_texture_ready(s->pending_source)) return;
    if (!sky_build(s, s->pending_source, s->pending_direct)) return;  // tried again next prepare
    renderer_feature_publish(r, s->feature, "qv_env", s->skybox.ibl_cubemap);
    // built_source and built_direct remember how the cube was made, so that
    // renderer_set_environment_override can queue the same build again after an override has
    // overwritten the cube.
    s->built_source = s->pending_source;
    s->built_direct = s->pending_direct;
    // Only an environment that came from an asset switches to the built-in material; with
    // env_asset 0 the caller's skybox material stays.
    if (s->env_asset && s->standard_material) renderer_set_skybox_material(r, s->standard_material);
    // Cleared last, because the failure return above relies on the source still being pending.
    s->pending_source = 0;
}

static void sky_draw(RendererState* r, RendererPhaseContext* c, SkyState* s) {
    renderer_feature_draw_fullscreen_material(r, c, s->skybox_material);
}

// Sends the ambient block even when no sky is drawn here, since lighting needs it whichever phase
// draws the skybox. far_plane picks exactly one of this callback and sky_record_opaque for the
// draw.
static void sky_record_background(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (SkyState*)user;
    SkyAmbientInput a = sky_ambient_input(s, renderer_exposure(r));
    renderer_set_uniforms(r, s->feature, "_QvAmbientInput", &a, sizeof a);
    if (!s->far_plane) sky_draw(r, c, s);
}

static void sky_record_opaque(RendererState* r, RendererPhaseContext* c, void* user) {
    auto* s = (SkyState*)user;
    if (s->far_plane) sky_draw(r, c, s);
}

// Frees what the feature made itself: material, skybox cube, asset cubemap, table and record.
// Textures handed in through renderer_set_environment_texture or as an override belong to the
// caller and are left alone.
static void sky_destroy(RendererState* r, void* user) {
    auto* s = (SkyState*)user;
    if (s->standard_material) renderer_release_material(r, s->standard_material);
    lighting_skybox_destroy(&s->skybox);
    if (s->asset_cubemap) gpu_destroy_texture(s->asset_cubemap);
    if (s->brdf_table) gpu_destroy_texture(s->brdf_table);
    // The allocator pointer lives inside the record being freed, so it is read out first. An
    // allocator may have no free function, in which case the memory is left to it.
    Allocator* a = s->allocator;
    if (a->free) a->free(a->user, s);
}

// The built-in skybox material. Where a depth pre-pass writes the scene's depth first it is a
// background (no depth test); otherwise it tests the far plane (GREATER_EQUAL against reversed
// depth, no write) after the opaque surfaces. It never writes depth nor culls. 0 in gbuffer
// renderers, whose HDR target takes forms this renderer does not carry built in.
static u64 sky_make_standard_material(RendererState* r) {
    if (renderer_uses_gbuffer(r)) return 0;
    const char* variant = renderer_view_count(r) > 1 ? "standard_skybox_mv" : MATERIAL_TEMPLATE_SKYBOX;
    const BuiltinShaderVariant* v = builtin_shader_variant(variant);
    if (!v) return 0;
    // A depth attachment in the pre-pass phase means scene depth exists before the background
    // phase, which selects the variant without a depth test.
    u32 background = renderer_pass_layout(r, RENDERER_PHASE_DEPTH_PREPASS).depth ? 1u : 0u;
    MaterialDesc d = *skybox_material_template();
    const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, background ? 0u : 1u, 0};
    if (!shader_variant_to_pipeline_desc(v->get(), MATERIAL_TEMPLATE_SKYBOX, &state, &d.pipeline)) return 0;
    // With reversed depth the far plane is 0: the sky passes where depth is still 0 (0 >= 0) and
    // fails over a surface at 0.3.
    if (!background) d.pipeline.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    MaterialHandle m = renderer_create_material(r, &d);
    if (!m) return 0;
    material_set_color3(r, m, "tint", {1.0f, 1.0f, 1.0f, 1.0f});
    material_set_float(r, m, "intensity", SKY_DEFAULT_INTENSITY);
    return m;
}

// Everything is made before the attach, and the handle is stored before the first publish because
// publishing names the feature by it. Returns the feature handle, or 0 when the allocation or the
// attach fails.
u32 renderer_sky_add(RendererState* r, Allocator* allocator) {
    auto* s = (SkyState*)allocator->alloc(allocator->user, sizeof(SkyState), 16, 1);
    if (!s) return 0;
    memset(s, 0, sizeof *s);
    s->allocator = allocator;
    // The zeroed record would otherwise hold index 0, which reads as a cube; a negative value is
    // what marks "no environment".
    s->env_index = -1;
    s->intensity = s->specular_intensity = SKY_DEFAULT_INTENSITY;
    LightingSkyboxDesc sd = {};
    sd.no_preview = 1;
    lighting_skybox_init(&s->skybox, &sd);
    RendererFeatureCallbacks fns = {};
    fns.prepare = sky_prepare;
    fns.destroy = sky_destroy;
    RendererFeatureDesc d;
    renderer_feature_desc_from_row(r, renderer_feature_row(SKY_FEATURE_NAME), nullptr, s, &fns, &d);
    d.record[RENDERER_PHASE_HDR_OPAQUE] = sky_record_opaque;
    d.record[RENDERER_PHASE_HDR_BACKGROUND] = sky_record_background;
    s->standard_material = sky_make_standard_material(r);
    s->brdf_table = sky_make_brdf_table();
    // sky_destroy is already in the descriptor at this point, so this function releases nothing
    // itself on refusal and must not touch the record after a 0.
    u32 handle = renderer_feature_attach_or_destroy(r, &d);
    if (!handle) return 0;
    s->feature = handle;
    // The material is bound to the skybox cube once, here. The cube is also published before any
    // source has been prefiltered into it, while env_index remains -1 until sky_build succeeds.
    if (s->standard_material) material_set_texture(r, s->standard_material, "cubemap", s->skybox.ibl_cubemap);
    renderer_feature_publish(r, handle, "qv_env", s->skybox.ibl_cubemap);
    return handle;
}

// Checks the header's shape and then that each level's six faces lie within the buffer, before the
// bytes reach the GPU. The reason is a string literal, so it outlives the scratch scope that holds
// the parsed file; it is null on success.
u32 sky_environment_check(const void* ktx, u32 size, const char** reason) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    KtxFile f = {};
    u32 ok = 0;
    *reason = nullptr;
    if (!ktx || !ktx_read(ktx, size, &f, &a)) {
        *reason = "the cubemap bytes are not a KTX file";
    } else if (f.faces != 6 || (f.level_count && f.levels[0].faces != 6)) {
        *reason = "the cubemap does not have six faces";
    } else if (!f.pixel_width || f.pixel_width != f.pixel_height || f.pixel_depth > 1 || f.array_elements) {
        *reason = "the cubemap faces are not square 2D images";
    } else {
        ok = 1;
        const u8* start = (const u8*)ktx;
        for (u32 m = 0; ok && m < f.level_count; m++) {
            const KtxLevel* l = &f.levels[m];
            u64 at = (u64)(l->data - start);
            // Each face is rounded up to a multiple of 4 bytes: an image_size of 10 takes 12, and
            // six faces take 72.
            u64 face_bytes = ((u64)l->image_size + 3) & ~3ull;
            // The order matters: at is meaningful only once data is not below start, and at > size
            // must be ruled out before the unsigned subtraction, which would wrap. With size 100
            // and a level at 40, 72 bytes exceed the 60 left and the level is refused.
            if (l->data < start || at > size || face_bytes * 6 > (u64)size - at || l->faces != 6) ok = 0;
        }
        if (!ok) *reason = "a cubemap level lies outside the bytes";
    }
    temp_scope_end(scope);
    return ok;
}

// A new asset is loaded, the current one again changes only the intensity, and a null desc or
// asset 0 removes the environment. Returns 0 when nothing was changed, 1 otherwise.
u32 renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironmentDesc* desc) {
    SkyState* s = renderer_sky_state(r);
    if (!s) return 0;
    u64 handle = desc ? desc->asset : 0;
    f32 intensity = desc ? desc->intensity : 0.0f;
    if (handle && handle != s->env_asset) {
        // Loads finish on their own time: a caller that is early sets the environment again once the
        // asset has loaded, so an early call is refused rather than fatal.
        const auto* blob = assets ? (const HdrEnvironmentBlobAsset*)asset_get_blob(assets, handle) : nullptr;
        if (!blob) {
            QV_LOG_ERROR(TAG, "renderer_set_environment: environment asset % is not loaded yet; nothing changed",
                         fmt_arg_hex(handle));
            return 0;
        }
        u32 size = 0;
        const void* bytes = asset_ref_bytes(assets, &blob->cubemap, &size);
        if (!bytes) return 0;
        const char* reason = nullptr;
        if (!sky_environment_check(bytes, size, &reason)) {
            QV_LOG_ERROR(TAG, "renderer_set_environment: environment asset %: %; nothing changed", fmt_arg_hex(handle),
                         reason);
            return 0;
        }
        GpuCubemapDesc cd = {bytes, size, GPU_CUBEMAP_DATA_KTX, 0, 0};
        // The new cube is made before the old one is destroyed, so a failure here keeps the
        // current environment intact.
        GpuTexture cube = gpu_make_cubemap(&cd);
        if (!cube) return 0;  // the backend has logged why
        if (s->asset_cubemap) {
            // Both source fields may still name the old cube; they are cleared first so that no
            // later prepare or ended override builds from a destroyed texture.
            if (s->built_source == s->asset_cubemap) s->built_source = 0;
            if (s->pending_source == s->asset_cubemap) s->pending_source = 0;
            gpu_destroy_texture(s->asset_cubemap);
        }
        s->asset_cubemap = cube;
        s->pending_source = cube;
        s->pending_direct = 1;
        s->env_asset = handle;
        // Written as a negated comparison so that NaN, like zero and negative values, falls back
        // to the asset's own intensity.
        if (!(intensity > 0.0f)) intensity = blob->intensity;
    } else if (handle) {
        // The same asset without a positive intensity is a successful call that changes nothing.
        if (!(intensity > 0.0f)) return 1;
    }
    if (handle) {
        s->intensity = s->specular_intensity = intensity;
        // The skybox shows the environment at the intensity it lights with.
        if (s->standard_material) material_set_float(r, s->standard_material, "intensity", intensity);
        return 1;
    }
    if (s->asset_cubemap) {
        if (s->pending_source == s->asset_cubemap) s->pending_source = 0;
        gpu_destroy_texture(s->asset_cubemap);
        s->asset_cubemap = 0;
    }
    // This also drops a pending texture that came from renderer_set_environment_texture, not only
    // the asset's cube.
    s->pending_source = 0;
    s->env_asset = 0;
    s->built_source = 0;
    // An active override keeps its cube published. Since built_source is now 0, the call that ends
    // the override clears it instead, unless a new source is pending by then.
    if (!s->override_texture) sky_clear_published(r, s);
    renderer_set_skybox_material(r, 0);  // without an environment no skybox is drawn
    return 1;
}

// Only records the source; the build waits for a prepare that finds the texture ready and no
// override set. The caller keeps ownership and reports the texture's end through
// renderer_environment_texture_released. A skybox_intensity of 0 or less follows intensity: 2 and
// 0 give a skybox at 2.
void renderer_set_environment_texture(RendererState* r, GpuTexture source, f32 intensity, f32 specular,
                                      f32 skybox_intensity) {
    SkyState* s = renderer_sky_state(r);
    if (!s || !source) return;
    if (s->standard_material)
        material_set_float(r, s->standard_material, "intensity",
                           skybox_intensity > 0.0f ? skybox_intensity : intensity);
    s->pending_source = source;
    s->pending_direct = 0;
    s->intensity = intensity;
    s->specular_intensity = specular;
}

void renderer_set_environment_override(RendererState* r, GpuTexture t, f32 specular, u32 force) {
    SkyState* s = renderer_sky_state(r);
    if (!s) return;
    if (t) {
        // Stored before the early return, so a call with the same texture can change the specular
        // intensity without a rebuild; force asks for the rebuild as well.
        s->override_intensity = specular;
        if (!force && t == s->override_texture) return;
        s->override_texture = t;
        s->skybox.valid = 0;
        if (sky_build(s, t, 0))
            s->override_pending = 0;
        else
            s->override_pending = 1;  // prepare tries again
        return;
    }
    if (!s->override_texture) return;
    s->override_texture = 0;
    s->override_pending = 0;
    // The override was prefiltered into the same cube, so the environment has to be built again. A
    // source already pending needs nothing here, because the next prepare builds it.
    if (s->built_source && !s->pending_source) {
        // The next prepare rebuilds the environment the override replaced.
        s->pending_source = s->built_source;
        s->pending_direct = s->built_direct;
        s->skybox.valid = 0;
    } else if (!s->built_source && !s->pending_source) {
        sky_clear_published(r, s);
    }
}

// Forgets the texture without destroying it. If it was the built source, the cube stays published
// while a new source is pending or an override is active; otherwise the environment is cleared.
void renderer_environment_texture_released(RendererState* r, GpuTexture t) {
    SkyState* s = renderer_sky_state(r);
    if (!s || !t) return;
    if (t == s->pending_source) s->pending_source = 0;
    if (t == s->built_source) {
        s->built_source = 0;
        if (!s->pending_source && !s->override_texture) sky_clear_published(r, s);
    }
}

// Accepts two kinds of material, both without depth write or culling: no depth test, drawn in the
// background phase, or a GREATER_EQUAL test, drawn after the opaque surfaces.
void renderer_set_skybox_material(RendererState* r, u64 m) {
    SkyState* s = renderer_sky_state(r);
    if (!s) return;
    const RendererMaterial* mat = m ? renderer_get_material(r, m) : nullptr;
    const RendererPipelineEntry* e = mat ? renderer_pipeline_entry(r, mat->pipeline_index) : nullptr;
    // Material 0 has no pipeline entry, so it skips this check and clears the skybox, with
    // far_plane falling back to 0.
    if (e && (e->depth_write || e->cull_mode != GPU_CULL_NONE ||
              (e->depth_test && e->depth_compare != GPU_COMPARE_GREATER_EQUAL))) {
        // Materials come from cooked assets: a wrong one is refused and the skybox kept.
        QV_LOG_ERROR(TAG,
                     "renderer_set_skybox_material: skybox material has depth write, cull or a depth test other "
                     "than the far plane's; call renderer_finalize_skybox_material_pipeline or "
                     "renderer_finalize_far_skybox_material_pipeline on its MaterialDesc->pipeline before "
                     "renderer_create_material; the previous skybox is kept");
        return;
    }
    s->skybox_material = m;
    s->far_plane = e && e->depth_test ? 1u : 0u;
}

u64 renderer_skybox_material(RendererState* r) {
    SkyState* s = renderer_sky_state(r);
    return s ? s->skybox_material : 0;
}

u64 renderer_sky_standard_material(RendererState* r) {
    SkyState* s = renderer_sky_state(r);
    return s ? s->standard_material : 0;
}

u64 renderer_environment_asset(RendererState* r) {
    SkyState* s = renderer_sky_state(r);
    return s ? s->env_asset : 0;
}

// Returns texture 0 and intensity 0 until a cube has been built. The intensity is without
// exposure, unlike the one in the ambient block.
RendererEnvironmentIbl renderer_environment_ibl(RendererState* r) {
    SkyState* s = renderer_sky_state(r);
    if (!s || s->env_index < 0) return {0, 0.0f};
    return {s->skybox.ibl_cubemap, s->override_texture ? s->override_intensity : s->specular_intensity};
}

// A null scale stores zeros. The scale is kept even when enabled is 0; sky_ambient_input does the
// masking.
void renderer_set_sky_irradiance(RendererState* r, u32 enabled, const f32 scale[3]) {
    SkyState* s = renderer_sky_state(r);
    if (!s) return;
    s->irradiance_sh = enabled ? 1u : 0u;
    for (u32 c = 0; c < 3; c++) s->irradiance_scale[c] = scale ? scale[c] : 0.0f;
}

// Expects planes whose normals point inwards and have unit length, so the sum is a signed distance
// comparable to the radius. For the plane (1, 0, 0, 0) and a centre at x = -3, radius 2 is
// rejected (-3 < -2) while radius 3 just touches and is kept. A sphere outside near a corner can
// still pass, since each plane is tested alone.
u32 frustum_sphere_visible(const f32 planes[6][4], const f32 centre[3], f32 radius) {
    for (u32 i = 0; i < 6; i++) {
        const f32* n = planes[i];
        if (n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2] + n[3] < -radius) return 0;
    }
    return 1;
}
