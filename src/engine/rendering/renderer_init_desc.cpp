// renderer_init_desc.cpp: the creation description's defaults, its validation against the device
// and the output, the settings derived from it, and the render-size computation.
#include <string.h>

#include "engine/gpu/gpu_upscaler.h"
#include "engine/rendering/features/taau.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_settings.h"
#include "os/os_log.h"

// Turns a caller's creation description into the settings the renderer runs with.
// renderer_init_desc_resolve fills zero fields with defaults, then has renderer_init_validate
// compare the view count and output mode with the device and the output target, and applies extra
// exclusions for stereo FULL output. A request that cannot be met there is logged and lowered,
// while the refusal functions return a reason as text. renderer_init_derive expects a resolved
// description: it copies it into RendererState and computes the dependent settings. It ends in
// renderer_update_render_size, which takes its inputs from that state and the GPU queries, so it
// can run again when the state changes.
#define TAG RENDERER_LOG_TAG

static void default_u32(u32* field, u32 value) {
    if (*field == 0) *field = value;
}
static void default_u64(u64* field, u64 value) {
    if (*field == 0) *field = value;
}

// The largest count of the device's mask not above the request; the request itself when the mask
// holds it.
static u32 lower_sample_count(u32 requested, u32 mask) {
    // The mask uses each count as its own bit, so n serves as both candidate and bit. A request of
    // 8 with mask 0x5 (1 and 4) misses at 2, hits at 4, misses at 8 and gives 4. Without any hit
    // the result is 1.
    u32 best = 1;
    for (u32 n = 2; n <= 32 && n <= requested; n <<= 1)
        if (mask & n) best = n;
    return best;
}

// Zero means "not set" for the sizes and counts below, so a caller can't ask for zero there. A
// null `in` gives a description made entirely of defaults. Later defaults read earlier ones, so
// the order of the lines matters.
void renderer_init_desc_resolve(const RendererInitDesc* in, RendererInitDesc* out) {
    if (in)
        *out = *in;
    else
        memset(out, 0, sizeof *out);
    RendererInitDesc* d = out;
    default_u32(&d->sample_count, 1);
    u32 mask = gpu_supported_sample_count_mask();
    // The range and power-of-two tests come before the mask test because a value such as 6 shares
    // bits with a mask of 0x6 and would pass the mask test alone.
    if (d->sample_count > 32 || !is_power_of_two(d->sample_count) || !(mask & d->sample_count)) {
        u32 lowered = lower_sample_count(d->sample_count, mask);
        QV_LOG_ERROR(TAG, "renderer_init: sample_count % is not in the device's sample counts (mask 0x%); %",
                     d->sample_count, fmt_arg_hex(mask), lowered);
        d->sample_count = lowered;
    }
    // The G-buffer path runs single-sampled, whatever count was settled above.
    if (d->gbuffer_enabled) d->sample_count = 1;
    // A value of 1 selects hardware coverage; any other value, 0 included, becomes MASK.
    d->alpha_coverage = d->alpha_coverage == 1 ? QV_RENDERER_ALPHA_COVERAGE_HW : QV_RENDERER_ALPHA_COVERAGE_MASK;
    default_u64(&d->vertex_buffer_reserve, QV_GB(1));
    default_u64(&d->index_buffer_reserve, QV_MB(512));
    default_u64(&d->vertex_buffer_bytes, QV_MB(8));
    default_u64(&d->index_buffer_bytes, QV_MB(4));
    // The initial size never exceeds the reserve.
    if (d->vertex_buffer_bytes > d->vertex_buffer_reserve) d->vertex_buffer_bytes = d->vertex_buffer_reserve;
    // The cap has to follow the defaults, since a default can be larger than a small reserve: an
    // index reserve of 2 MB with index_buffer_bytes left at 0 first gets 4 MB and is then cut to 2
    // MB.
    if (d->index_buffer_bytes > d->index_buffer_reserve) d->index_buffer_bytes = d->index_buffer_reserve;
    default_u32(&d->material_buffer_bytes, (u32)QV_KB(256));
    default_u32(&d->initial_buckets, 256);
    default_u32(&d->max_bones, 1024);
    default_u32(&d->max_submeshes, 4096);
    default_u32(&d->max_submesh_instances, 8192);
    // Takes its default from max_submesh_instances, so it must stay below that field's own default
    // or it would copy a 0. The same holds for the visible and shadow caster limits further down,
    // and for max_bone_palettes after max_model_instances.
    default_u32(&d->max_transform_records, d->max_submesh_instances);
    default_u32(&d->max_instance_batches, 64);
    default_u32(&d->max_lod_group_sets, 256);
    default_u32(&d->max_visible_instances, d->max_submesh_instances);
    default_u32(&d->max_passes_per_instance, 1);
    if (d->max_passes_per_instance >= 6) d->max_passes_per_instance = 5;
    default_u32(&d->max_model_instances, 1024);
    default_u32(&d->max_bone_palettes, d->max_model_instances);
    default_u32(&d->max_shadow_caster_instances, d->max_submesh_instances);
    if (d->max_transparent_instances == 0) {
        // One sixteenth of the instances, but at least 1024: 8192 instances give 1024 and 32768
        // give 2048. The cap here applies to the default; a value set by the caller is capped,
        // with a log line, in renderer_init_derive.
        u32 n = d->max_submesh_instances < 16400 ? 1024 : d->max_submesh_instances / 16;
        d->max_transparent_instances = n > RENDERER_MAX_TRANSPARENT ? RENDERER_MAX_TRANSPARENT : n;
    }
    if (d->max_lods == 0) d->max_lods = 8;
    default_u32(&d->max_materials, 1024);
    default_u32(&d->max_models, 256);
    // Written as a negated comparison so that NaN gets the default too, along with zero and
    // negative values.
    if (!(d->scene_color_copy_scale > 0.0f)) d->scene_color_copy_scale = 0.5f;
    if (d->scene_color_copy_scale > 1.0f) d->scene_color_copy_scale = 1.0f;
    default_u32(&d->view_count, 1);
    default_u64(&d->arena_reserve, QV_MB(64));
    // renderer_init_derive uses quality as an index into a four-entry table, so an oversized value
    // has to be cut before it gets there.
    if (d->has_quality && d->quality > RENDERER_QUALITY_ULTRA) d->quality = RENDERER_QUALITY_ULTRA;
    if (d->output_mode > RENDERER_OUTPUT_DIRECT) d->output_mode = RENDERER_OUTPUT_FULL;
    // Runs before the stereo rules because it can lower view_count to 1 or turn TILE and DIRECT
    // into FULL, and both fields decide whether those rules apply.
    renderer_init_validate(d);
    if (d->view_count >= 2 && d->output_mode == RENDERER_OUTPUT_FULL) renderer_init_apply_stereo_rules(d);
}

// Takes the flag by address so that one call tests, logs and clears it. A flag that is already 0
// produces no log line, so the caller hears only about features that were asked for.
void renderer_init_exclude_in_tile(u32* flag, const char* name) {
    if (!*flag) return;
    QV_LOG_ERROR(TAG, "renderer_init: % is excluded in TILE output mode (the HDR image never leaves tile memory); off",
                 name);
    *flag = 0;
}

void renderer_init_exclude_in_stereo(u32* flag, const char* name) {
    if (!*flag) return;
    QV_LOG_ERROR(TAG, "renderer_init: % is excluded in stereo FULL output (its passes are mono); off", name);
    *flag = 0;
}

// Settles the view count first, then the output mode, then the features that mode excludes. The
// mode can only step down, from DIRECT to TILE to FULL, and a description that ends in FULL leaves
// before the exclusions.
void renderer_init_validate(RendererInitDesc* d) {
    // A missing output target counts as having no views, no depth and no samples.
    GpuRenderTargetSamples target = gpu_get_render_target_samples(d->output_target);
    if (d->view_count < 1) d->view_count = 1;
    if (d->view_count > 1) {
        u32 max_views = gpu_max_view_count();
        // Stereo means exactly two views: a request for 4 falls back to 1 even when the target has
        // four. The log line comes before the assignment so that it shows the requested count.
        if (d->view_count != 2 || max_views < 2 || target.view_count != d->view_count) {
            QV_LOG_ERROR(TAG,
                         "renderer_init: view_count % needs gpu_max_view_count() >= it (%) and an output_target with "
                         "as many views (%); mono",
                         d->view_count, max_views, target.view_count);
            d->view_count = 1;
        }
    }
    if (d->output_mode == RENDERER_OUTPUT_FULL) return;
    // The fallback is not final: as TILE the description must still pass the tile stage test
    // below, so one request can log twice and end up as FULL.
    if (d->output_mode == RENDERER_OUTPUT_DIRECT && !gpu_supports_pass_resolve()) {
        QV_LOG_ERROR(TAG, "renderer_init: DIRECT output needs gpu_supports_pass_resolve(); TILE");
        d->output_mode = RENDERER_OUTPUT_TILE;
    }
    u32 tile_stage = gpu_supports_tile_stage();
    // DIRECT passes without a tile stage, but both modes need a target with a depth texture and
    // one sample. A missing target reports neither and so leads to FULL.
    if (!((d->output_mode == RENDERER_OUTPUT_DIRECT || tile_stage) && target.has_depth_texture &&
          target.sample_count == 1)) {
        QV_LOG_ERROR(TAG,
                     "renderer_init: TILE output needs gpu_supports_tile_stage() (%) and a 1x output_target with "
                     "depth (depth %, % samples); FULL",
                     tile_stage, target.has_depth_texture, target.sample_count);
        d->output_mode = RENDERER_OUTPUT_FULL;
        return;
    }
    renderer_init_exclude_in_tile(&d->gbuffer_enabled, "gbuffer_enabled (TAA)");
    renderer_init_exclude_in_tile(&d->upscale, "upscale (TAAU)");
    // Zero, negative values and values above 1 are left alone here, because renderer_init_derive
    // reads them as 1.
    if (d->render_scale > 0.0f && d->render_scale < 1.0f) {
        QV_LOG_ERROR(TAG, "renderer_init: render_scale < 1 is excluded in TILE output mode; 1");
        d->render_scale = 1.0f;
    }
    renderer_init_exclude_in_tile(&d->depth_prepass, "depth_prepass");
    renderer_init_exclude_in_tile(&d->prepass_normals, "prepass_normals");
    renderer_init_exclude_in_tile(&d->gtao_enabled, "gtao_enabled");
    renderer_init_exclude_in_tile(&d->ssr_enabled, "ssr_enabled");
    renderer_init_exclude_in_tile(&d->bloom_enabled, "bloom_enabled");
    renderer_init_exclude_in_tile(&d->dof_enabled, "dof_enabled");
    renderer_init_exclude_in_tile(&d->lens_flare_enabled, "lens_flare_enabled");
    renderer_init_exclude_in_tile(&d->god_rays_enabled, "god_rays_enabled");
    renderer_init_exclude_in_tile(&d->auto_exposure_enabled, "auto_exposure_enabled");
    renderer_init_exclude_in_tile(&d->scene_color_copy_enabled, "scene_color_copy_enabled");
    renderer_init_exclude_in_tile(&d->water_enabled, "water_enabled (refraction)");
    renderer_init_exclude_in_tile(&d->view_modes, "view_modes");
    if (d->output_mode == RENDERER_OUTPUT_DIRECT && d->output_coverage) {
        QV_LOG_ERROR(TAG, "renderer_init: output_coverage is excluded in DIRECT output (no coverage surface); off");
        d->output_coverage = 0;
    }
}

// Returns null when there is nothing to refuse, otherwise a string literal that the caller must
// not free. renderer_init_apply_stereo_rules uses the result both as its condition and as the text
// it logs.
const char* renderer_init_ssr_refusal(const RendererInitDesc* d) {
    if (d->view_count >= 2 && d->output_mode == RENDERER_OUTPUT_FULL && d->ssr_enabled)
        return "ssr_enabled is refused in stereo FULL output (the eyes would disagree)";
    return nullptr;
}

// Tests for "not FULL", so DIRECT output is refused without bindless textures as well as TILE.
const char* renderer_tile_refusal(const RendererInitDesc* d, bool bindless) {
    if (d->output_mode != RENDERER_OUTPUT_FULL && !bindless)
        return "TILE output needs bindless textures: @tile_input has no bound shader form yet (S9-class follow-up; "
               "check renderer_supports_tile_output() first)";
    return nullptr;
}

const char* renderer_stereo_refusal(const RendererInitDesc* d, bool bindless) {
    if (d->view_count >= 2 && !bindless)
        return "stereo needs bindless textures: multiview has no bound shader form yet (S9-class follow-up; check "
               "renderer_max_view_count() first)";
    return nullptr;
}

// The exclusion helper does not look at the mode itself, so the caller has to make sure that the
// description is stereo and FULL, as renderer_init_desc_resolve does.
void renderer_init_apply_stereo_rules(RendererInitDesc* d) {
    if (const char* ssr = renderer_init_ssr_refusal(d)) {
        QV_LOG_ERROR(TAG, "renderer_init: %; off", ssr);
        d->ssr_enabled = 0;
    }
    renderer_init_exclude_in_stereo(&d->lens_flare_enabled, "lens_flare_enabled");
    renderer_init_exclude_in_stereo(&d->god_rays_enabled, "god_rays_enabled");
    renderer_init_exclude_in_stereo(&d->view_modes, "view_modes");
}

void renderer_init_derive(RendererState* r, const RendererInitDesc* d) {
    r->desc = *d;
    // Corrections made below go into this copy, not into the caller's description, so fields that
    // may be corrected must be read through `own`.
    RendererInitDesc* own = &r->desc;
    r->sample_count = d->sample_count;
    r->view_count = d->view_count;
    r->direct = d->output_mode == RENDERER_OUTPUT_DIRECT;
    // DIRECT is stored as TILE with r->direct set, so code that tests output_mode treats both
    // alike and asks r->direct where they differ.
    r->output_mode = r->direct ? (u32)RENDERER_OUTPUT_TILE : d->output_mode;
    r->output_target = d->output_target;
    r->output_target_given = d->output_target != 0;
    // Only the three colour channels are converted from sRGB; alpha is already linear and is
    // copied as it is.
    for (u32 i = 0; i < 3; i++) r->clear_color_linear[i] = material_srgb_to_linear(d->clear_color[i]);
    r->clear_color_linear[3] = d->clear_color[3];
    // GTAO brings the normals prepass with it, even when prepass_normals is off.
    r->normals_prepass = d->prepass_normals || d->gtao_enabled;
    r->view_modes = d->view_modes;
    if (d->has_quality) r->quality = d->quality;

    r->output_coverage = 0;
    if (d->output_coverage) {
        if (d->output_mode == RENDERER_OUTPUT_TILE && d->view_count == 2)
            r->output_coverage = 1;
        else
            QV_LOG_ERROR(TAG, "renderer_init: output_coverage needs stereo TILE output (view_count 2); none");
    }
    r->alpha_coverage = renderer_resolve_alpha_coverage(d->alpha_coverage);
    if (own->max_transparent_instances > RENDERER_MAX_TRANSPARENT) {
        QV_LOG_ERROR(TAG, "renderer: max_transparent_instances % exceeds % (the sort key's 16-bit draw index); clamped",
                     own->max_transparent_instances, RENDERER_MAX_TRANSPARENT);
        own->max_transparent_instances = RENDERER_MAX_TRANSPARENT;
    }
    r->max_submesh_instances = own->max_submesh_instances;

    // Upscaling and the render scale.
    r->upscaling = d->upscale && d->gbuffer_enabled;
    if (r->upscaling) {
        static const u32 by_quality[4] = {3, 2, 1, 0};
        // A quality level overrides upscale_mode, and the table runs backwards: quality 0 gives
        // mode 3 and quality 3 gives mode 0.
        r->upscale_mode = d->has_quality ? by_quality[d->quality] : d->upscale_mode;
    } else {
        // Mode 5 makes renderer_update_render_size use render_scale instead of a quality mode's
        // size.
        r->upscale_mode = 5;
    }
    // A positive upscale_scale wins over render_scale: 0.5 and 0.8 give 0.5. The range test comes
    // afterwards, so an upscale_scale of 1.5 ends as 1.0 and does not fall back to render_scale.
    f32 scale = d->upscale_scale > 0.0f ? d->upscale_scale : d->render_scale;
    r->render_scale = (scale > 0.0f && scale <= 1.0f) ? scale : 1.0f;
    r->hardware_upscale_wanted = d->hardware_upscale && !d->software_upscale;
    if (r->output_target_given) {
        r->display_width = d->output_width;
        r->display_height = d->output_height;
        r->pixel_ratio = 1.0f;
    } else if (r->pixel_ratio <= 0.0f) {
        // The window's size is filled in by the creation step; until then the caller's numbers serve.
        r->display_width = d->output_width;
        r->display_height = d->output_height;
        r->pixel_ratio = 1.0f;
    }
    // The first size computation needs a mode, and its render_fraction then decides whether the
    // G-buffer path becomes TAAU. With a 1920-pixel output and a scale of 0.5 it gives 960, a
    // fraction of 0.5, so the mode changes. The second run is needed because the size limit at the
    // end of the computation doesn't apply to TAAU.
    r->render_mode = d->gbuffer_enabled ? (u32)QV_RENDERER_MODE_GBUFFER : (u32)QV_RENDERER_MODE_FORWARD;
    renderer_update_render_size(r);
    if (d->gbuffer_enabled && (d->upscale || r->render_fraction < 1.0f)) {
        r->render_mode = QV_RENDERER_MODE_TAAU;
        renderer_update_render_size(r);
    }
    r->motion_vectors = r->render_mode != QV_RENDERER_MODE_FORWARD || d->motion_vectors_enabled;
}

static u32 at_least_1(u32 v) {
    return v ? v : 1;
}

void renderer_update_render_size(RendererState* r) {
    // Truncated to whole pixels: 1280 at a ratio of 1.5 gives 1920. A display size of zero becomes
    // 1, which also keeps the division for render_fraction defined.
    u32 W = at_least_1((u32)((f32)r->display_width * r->pixel_ratio));
    u32 H = at_least_1((u32)((f32)r->display_height * r->pixel_ratio));
    u32 rw, rh;
    // While the upscaler is still pending the hardware path is left out, and a quality mode takes
    // its size from taau_quality_scale.
    bool hardware = r->upscaling && r->hardware_upscale_wanted && !gpu_temporal_upscale_pending();
    if (!r->upscaling || r->upscale_mode == 5) {
        rw = (u32)((f32)W * r->render_scale);
        rh = (u32)((f32)H * r->render_scale);
    } else {
        u32 mode = r->upscale_mode <= 4 ? r->upscale_mode : 0;
        GpuTemporalUpscaleSettings s = {};
        if (hardware && gpu_temporal_upscale_optimal_settings(mode, W, H, &s) && s.render_width) {
            rw = s.render_width;
            rh = s.render_height;
        } else {
            // Rounds to nearest, unlike the truncating render_scale branch: at a scale of 0.5, a
            // width of 1001 gives 501 here and 500 there.
            rw = (u32)((f32)W * taau_quality_scale(mode) + 0.5f);
            rh = (u32)((f32)H * taau_quality_scale(mode) + 0.5f);
        }
    }
    if (hardware && gpu_supports_temporal_upscale()) {
        u32 min_w = 0, min_h = 0, max_w = 0, max_h = 0;
        bool any = false;
        // Builds one range spanning the modes that report one, not just the current mode: 960 to
        // 1280 and 640 to 1920 combine to 640 to 1920. `any` lets the first such mode set the
        // minimum, which would otherwise stay at its initial 0.
        for (u32 m = 0; m < 5; m++) {
            GpuTemporalUpscaleSettings s = {};
            if (!gpu_temporal_upscale_optimal_settings(m, W, H, &s) || !s.min_render_width) continue;
            if (!any || s.min_render_width < min_w) min_w = s.min_render_width;
            if (!any || s.min_render_height < min_h) min_h = s.min_render_height;
            if (s.max_render_width > max_w) max_w = s.max_render_width;
            if (s.max_render_height > max_h) max_h = s.max_render_height;
            any = true;
        }
        if (any) {
            // Width and height are clamped separately, so the aspect ratio can shift: with a range
            // of 640 to 1920, a width of 500 becomes 640 whatever happens to the height.
            u32 cw = rw < min_w ? min_w : rw > max_w ? max_w : rw;
            u32 ch = rh < min_h ? min_h : rh > max_h ? max_h : rh;
            if (cw != rw || ch != rh)
                QV_LOG_WARN(TAG,
                            "renderer: render size %x% is outside the hardware upscaler's %x%..%x% for %x%, clamped "
                            "to %x%",
                            rw, rh, min_w, min_h, max_w, max_h, W, H, cw, ch);
            rw = cw;
            rh = ch;
        }
    }
    // Without TAAU the render size may not exceed the output. If one side is too large both are
    // reset, so the result is exactly the output size.
    if (r->render_mode != QV_RENDERER_MODE_TAAU && (rw > W || rh > H)) {
        rw = W;
        rh = H;
    }
    r->output_pixel_width = W;
    r->output_pixel_height = H;
    r->render_width = at_least_1(rw);
    r->render_height = at_least_1(rh);
    r->render_fraction = (f32)r->render_width / (f32)W;
}
