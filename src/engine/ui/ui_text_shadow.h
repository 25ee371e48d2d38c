// ui_text_shadow.h: wide text shadows, too soft to be drawn from the glyphs' distance field: each
// frame they become jobs packed in shelves into a one-channel atlas 1024 texels wide, a prepass
// renders the glyph coverage of the jobs whose pixels changed and blurs it in two directions, and
// each shadow is then drawn as one quad tinted from the atlas.
// Callers: the layout end (ui_text_shadow_pack); the UI's own render, before its pass
// (ui_text_shadow_prepass); glyph drawing for each wide shadow (ui_text_shadow_composite).
// Threads: the lane that runs the UI frame; the prepass records GPU work on it.
// Never: draws a shadow whose prepass did not run this frame; re-renders a job whose pixels did
// not change; shrinks the atlas.
#pragma once

#include "engine/ui/ui_text.h"

// One wide shadow of this frame, packed into the text-shadow atlas.
struct UITextShadowJob {
    u32 command;
    u32 shadow;
    u32 x, y, w, h;    // atlas texels
    f32 texel_scale;   // 1 / k, the job's down-scale
    f32 blur;          // softness in atlas texels
    f32 box_x, box_y;  // pixels: the text box's origin minus the margin
    f32 box_w, box_h;  // pixels: w x k, h x k
    u64 hash;
};
static_assert(sizeof(UITextShadowJob) == 56 && offsetof(UITextShadowJob, hash) == 48, "UITextShadowJob layout");

#define UI_TEXT_SHADOW_JOBS 256u
#define UI_TEXT_SHADOW_ATLAS_WIDTH 1024u
#define UI_TEXT_SHADOW_ATLAS_ROWS 4096u

// The atlas targets, in ui->text_shadow_targets.
#define UI_TEXT_SHADOW_ATLAS 0u     // "ui: text-shadow atlas", the blurred result
#define UI_TEXT_SHADOW_BLUR 1u      // "ui: text-shadow blur", the horizontal pass
#define UI_TEXT_SHADOW_COVERAGE 2u  // "ui: text-shadow coverage", the glyphs

// This frame's wide-shadow jobs from the finished layout's text commands, packed in shelves into
// the atlas; clears the prepass-done flag. Called by the layout end.
void ui_text_shadow_pack(UISystem* ui);
// Renders the dirty jobs' coverage into the atlas and blurs it, in passes of its own (call it
// outside any pass, before the frame's UI draws); does nothing without jobs or when it already ran
// this frame.
void ui_text_shadow_prepass(UISystem* ui);
// One wide shadow of a run: a quad from the shadow atlas, or nothing (with a warning the first
// time) when the prepass did not run this frame.
void ui_text_shadow_composite(UISystem* ui, const UITextRun* run, const UITextShadow* shadow, u32 shadow_index);
