// renderer_final.cpp: see renderer_final.h.
#include "engine/rendering/renderer_final.h"

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_pass.h"
#include "os/os_assert.h"
#include "os/os_log.h"

bool renderer_set_spatial_upscaler(RendererState* r, u32 upscaler) {
    QV_ASSERTF(!r->draw_frame, "renderer_set_spatial_upscaler: outside draw_frame");
    if (upscaler >= 3) {
        QV_LOG_ERROR("rendering", "renderer_set_spatial_upscaler: % is not a RendererSpatialUpscaler; kept %",
                     upscaler, r->spatial_upscaler);
        return false;
    }
    if (upscaler != 0) {
        const char* reason = renderer_output_mode(r) != 0 ? "TILE output grades in tile memory"
                             : r->view_count >= 2         ? "stereo FULL output grades every view in the output pass"
                             : r->render_mode == QV_RENDERER_MODE_TAAU ? "TAAU already resolves at output res"
                                                                       : nullptr;
        if (reason) {
            QV_LOG_ERROR("rendering", "renderer_set_spatial_upscaler: refused, %; kept %", reason,
                         r->spatial_upscaler);
            return false;
        }
        if (r->final_is_custom)
            QV_LOG_ERROR("rendering",
                         "renderer_set_spatial_upscaler: the custom final material grades at output res; only the "
                         "default final is upscaled");
    }
    // The split rows and the upscaler pipeline are prepared with the final pass's pipelines.
    r->spatial_upscaler = upscaler;
    return true;
}

const char* renderer_final_row_name(u32 bits, i32 sharpen_mode) {
    static const char* const k_rows[8][3] = {
        {nullptr, nullptr, nullptr},
        {"standard_final_fx_source_plain", "standard_final_fx_source_cas", "standard_final_fx_source_rcas"},
        {"standard_final_fx_display", "standard_final_fx_display", "standard_final_fx_display"},
        {"standard_final_fx_source_display_plain", "standard_final_fx_source_display_cas",
         "standard_final_fx_source_display_rcas"},
        {"standard_final_fx_noise", "standard_final_fx_noise", "standard_final_fx_noise"},
        {"standard_final_fx_source_noise_plain", "standard_final_fx_source_noise_cas",
         "standard_final_fx_source_noise_rcas"},
        {"standard_final_fx_display_noise", "standard_final_fx_display_noise", "standard_final_fx_display_noise"},
        {"standard_final_fx_source_display_noise_plain", "standard_final_fx_source_display_noise_cas",
         "standard_final_fx_source_display_noise_rcas"},
    };
    u32 column = sharpen_mode == 1 ? 1u : sharpen_mode == 2 ? 2u : 0u;
    return k_rows[bits & 7u][column];
}

const char* renderer_final_split_name(u32 bits) {
    static const char* const k_split[4] = {"standard_final_split", "standard_final_split_source",
                                           "standard_final_split_display", "standard_final_split_source_display"};
    return k_split[bits & 3u];
}
