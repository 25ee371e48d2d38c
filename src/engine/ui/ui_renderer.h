// ui_renderer.h: the UI as one of the renderer's features. Attached, the UI stops drawing itself:
// the application finishes the layout (ui_finish_layout) before renderer_update, and the renderer
// calls the UI back twice a frame: before the shadow passes for the UI's offscreen work (the wide
// text shadows' atlas and the cached layers), and in the overlay phase to draw the frame into the
// overlay's open pass, which backdrop filters suspend and resume through the renderer.
// Callers: the application (attach, detach), the renderer's frame (the record functions and the
// predicate, through the feature registry).
// Threads: the main lane, the one that drives both the UI and the renderer.
// Errors: a refused attach returns 0 and leaves the UI drawing standalone; a detach of a UI that is
// not attached does nothing (the renderer ignores a stale feature handle as well).
// Never: keeps a feature registry or a pass of its own while attached; draws outside the
// renderer's phases while attached.
#pragma once

#include "lib/base.h"

struct UISystem;
struct RendererState;
struct RendererPhaseContext;

#define UI_FEATURE_NAME "ui"
#define UI_FEATURE_ORDER 1000

// The feature handle (generation << 16 | slot + 1), also kept in ui->renderer_feature; 0 when the
// renderer refused the feature.
u32 ui_system_attach_to_renderer(UISystem* ui, RendererState* renderer);
// Removes the feature; the UI may draw standalone again, or be shut down.
void ui_system_detach_from_renderer(UISystem* ui, RendererState* renderer);

// The overlay phase's record: the flush into the renderer's open overlay pass.
void ui_feature_overlay(RendererState* renderer, RendererPhaseContext* context, void* user);
// The record of the phase before the shadows: the text-shadow prepass, then the cached layers.
void ui_feature_prepass(RendererState* renderer, RendererPhaseContext* context, void* user);
// Whether the prepass has work this frame: text-shadow jobs, or cached layers on and a layout
// that produced render commands.
int ui_feature_prepass_active(void* user);
