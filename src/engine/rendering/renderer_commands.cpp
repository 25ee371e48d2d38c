// renderer_commands.cpp: the "rperf" switchboard and the camera cut.
#include "engine/rendering/renderer_commands.h"

#include <string.h>

#include "engine/qv_command_registry.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/features/shadows.h"
#include "engine/rendering/features/temporal.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Splits a "key=number" argument, applies it to RendererState and logs the result; a separate call
// handles camera cuts. renderer_rperf finds the '=' and parses the number, then run_key compares
// the key with a fixed chain of names and either writes a flag directly or calls the setter that
// owns the setting. Statistics are read from what the last prepared frame left in the state, so
// printing them changes nothing.
#define TAG RENDERER_LOG_TAG

static const char* path_name(const RendererState* r) {
    if (r->render_mode == QV_RENDERER_MODE_TAAU) return "taau";
    return r->render_mode == QV_RENDERER_MODE_GBUFFER ? "gbuffer" : "forward";
}

static void print_chain(RendererState* r) {
    u32 out_w = 0, out_h = 0;
    renderer_output_size(r, &out_w, &out_h);
    QV_LOG_INFO(TAG,
                "rperf chain: display %x% dpr % output %x% render %x% scale % samples % path % spatial % quality %",
                r->display_width, r->display_height, r->pixel_ratio, out_w, out_h, r->render_width, r->render_height,
                r->render_scale, r->sample_count, path_name(r), r->spatial_upscaler, r->quality);
}

// The last frame's opaque draws, the distinct material binding sets, textures and the mip bias.
static void print_draw_stats(RendererState* r) {
    // A record adds a set when no earlier record has the same ext_binding_id: ids 5, 5, 7 give 2.
    // The pairwise search is quadratic in the number of materials, which suits a console print but
    // not per-frame work.
    u32 materials = renderer_material_record_count(r), sets = 0;
    for (u32 i = 0; i < materials; i++) {
        const RendererMaterial* m = renderer_material_record(r, renderer_material_handle_at(r, i));
        bool seen = false;
        for (u32 k = 0; k < i && !seen; k++)
            seen = renderer_material_record(r, renderer_material_handle_at(r, k))->ext_binding_id == m->ext_binding_id;
        sets += seen ? 0u : 1u;
    }
    QV_LOG_INFO(TAG, "rperf stats: % opaque draw calls, % distinct binding sets, % textures, render %x%, lod bias %",
                r->frame_lists ? r->frame_lists->opaque_draws : 0u, sets, renderer_texture_cache_count(r),
                r->render_width, r->render_height, renderer_texture_mip_bias(r));
}

// The key is a slice that ends at '=' and has no terminator of its own, so its length has to
// travel with it.
static bool key_is(const char* key, u32 length, const char* name) {
    return bytes_eq(key, length, name, (u32)strlen(name));
}

// Returns false when the key stopped (a WARN said why).
static bool run_key(RendererState* r, const char* argument, const char* key, u32 key_length, u32 n) {
    if (key_is(key, key_length, "scenecopy")) {
        r->scene_color_copy = n ? 1 : 0;
    } else if (key_is(key, key_length, "dynamic")) {
        renderer_set_quality_mode(r, n ? RENDERER_QUALITY_DYNAMIC : RENDERER_QUALITY_FIXED);
    } else if (key_is(key, key_length, "lodfade")) {
        for (i32 level = 0; level < 4; level++) renderer_set_lod_fade(r, level, n ? 1 : 0);
    } else if (key_is(key, key_length, "quality")) {
        // n is unsigned, so one upper bound covers the range, and testing it before the casts to
        // i32 keeps huge values from turning negative.
        if (n > 3) {
            QV_LOG_WARN(TAG, "rperf: quality % is past the last level", n);
            return false;
        }
        renderer_quality_set_by_app(r, (i32)n, renderer_quality_upscale((i32)n));
    } else if (key_is(key, key_length, "upscale")) {
        if (n > 2) {
            QV_LOG_WARN(TAG, "rperf: upscale % is past the last spatial upscaler", n);
            return false;
        }
        renderer_set_spatial_upscaler(r, n);
    } else if (key_is(key, key_length, "scale")) {
        // The number is a percentage: "scale=75" asks for a render scale of 0.75.
        renderer_set_render_scale(r, (f32)n * 0.01f);
    } else if (key_is(key, key_length, "shadows")) {
        renderer_shadows_set_enabled(r, n ? 1 : 0);
    } else if (key_is(key, key_length, "bloom")) {
        renderer_bloom_set_enabled(r, n ? 1 : 0);
    } else if (key_is(key, key_length, "taa")) {
        renderer_temporal_set_enabled(r, n ? 1 : 0);
    } else if (key_is(key, key_length, "transparent")) {
        // The stored flag is the inverse of the argument: "transparent=1" clears
        // transparent_disabled.
        r->transparent_disabled = n ? 0 : 1;
    } else if (key_is(key, key_length, "mipbias")) {
        // Hundredths, negated: "mipbias=50" gives -0.5. The cast to f32 comes before the minus,
        // since negating the unsigned n would wrap.
        renderer_set_temporal_mip_bias(r, -(f32)n / 100.0f);
    } else if (key_is(key, key_length, "stats")) {
        // The number is ignored here, but the argument still needs one, as in "stats=1", to get
        // past the parser.
        print_draw_stats(r);
        // The shadow-caster line joins with the shadows feature that counts its casters.
        print_chain(r);
    } else {
        QV_LOG_WARN(TAG, "rperf: unknown key '%'", argument);
        return false;
    }
    return true;
}

void renderer_rperf(RendererState* r, const char* argument) {
    const char* eq = strchr(argument, '=');
    if (!eq) return;
    u32 n = 0;
    if (!qv_command_arg_u32(eq + 1, &n)) return;
    // A refused key has already logged its warning, so the confirmation line is left out.
    if (!run_key(r, argument, argument, (u32)(eq - argument), n)) return;
    QV_LOG_INFO(TAG, "rperf: % -> render %x%", argument, r->render_width, r->render_height);
}

void renderer_camera_cut(RendererState* r) {
    renderer_rule_outside_draw(r, "renderer_camera_cut");
    // The next preparation takes the current matrices as the previous ones.
    if (r->frame_lists) r->frame_lists->history_valid = 0;
    renderer_feature_broadcast_event(r, 0);
}
