// ui_renderer.cpp: the UI's renderer feature: its description, attach and detach, and the
// record functions the renderer's frame calls.
#include "engine/ui/ui_renderer.h"

#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/ui/ui_layers.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_shadow.h"

u32 ui_system_attach_to_renderer(UISystem* ui, RendererState* renderer) {
    if (!ui || !renderer) return 0;
    RendererFeatureDesc d = {};
    d.name = UI_FEATURE_NAME;
    d.user = ui;
    d.record[RENDERER_PHASE_OVERLAY] = ui_feature_overlay;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_prepass;
    d.record_when[RENDERER_PHASE_BEFORE_SHADOWS] = ui_feature_prepass_active;
    d.order = UI_FEATURE_ORDER;
    ui->renderer_feature = renderer_attach_feature(renderer, &d);
    return ui->renderer_feature;
}

void ui_system_detach_from_renderer(UISystem* ui, RendererState* renderer) {
    if (!ui || !ui->renderer_feature) return;
    if (renderer) renderer_remove_feature(renderer, ui->renderer_feature);
    ui->renderer_feature = 0;
}

void ui_feature_overlay(RendererState* renderer, RendererPhaseContext* context, void* user) {
    (void)context;
    UISystem* ui = (UISystem*)user;
    if (!ui->initialised) return;
    ui->render_renderer = renderer;
    ui->render_mode = 2;
    // The overlay's pass has the format of the renderer's output, which may have moved away from
    // the target the UI was made for (HDR on or off, another output); programs for the wrong
    // format would have their draws refused.
    RendererPassLayout l = renderer_pass_layout(renderer, RENDERER_PHASE_OVERLAY);
    if (ui->has_render_target && l.color_count && l.color_formats[0] != ui->color_format) {
        ui_overlay_programs_make(ui, l.color_formats[0]);
        ui->overlay.in_use = 1;
    }
    ui_flush(ui);
    ui->overlay.in_use = 0;
    ui->render_mode = 0;
    ui->render_renderer = nullptr;
}

void ui_feature_prepass(RendererState* renderer, RendererPhaseContext* context, void* user) {
    (void)renderer;
    (void)context;
    UISystem* ui = (UISystem*)user;
    ui_text_shadow_prepass(ui);
    if (ui->initialised) ui_build_layers(ui);
}

int ui_feature_prepass_active(void* user) {
    const UISystem* ui = (const UISystem*)user;
    if (!ui->initialised) return 0;
    return ui->text_shadow_job_count > 0 || (ui->layers_enabled && ui->commands.length > 0);
}
