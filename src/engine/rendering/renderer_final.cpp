// renderer_final.cpp: see renderer_final.h.
#include "engine/rendering/renderer_final.h"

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
