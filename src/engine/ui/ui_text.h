// ui_text.h: text drawing: one text render command of the layout becomes distance-field glyph
// instances in the UI's glyph staging buffer (glyph lookup, fallback and kerning as measured),
// grouped by glyph page, uploaded once and drawn in up to four passes (narrow shadows, outline,
// fill, or the prepass coverage); and the text element: the "UTTX" extension that carries a
// text's paint and up to four shadows, and which of those shadows need the blurred atlas
// (ui_text_shadow.h).
// Callers: the batch builder for every text command; the text-shadow prepass; applications and
// widgets declaring text (ui_text_element).
// Threads: the lane that runs the UI frame.
// Never: draws a glyph whose page is not resident and ready (it asks for it and draws later);
// grows the staging buffer past its ceiling (a longer run is drawn in batches); lets measured and
// drawn text disagree (both walk the same lookup).
#pragma once

#include <stddef.h>

#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_font.h"

struct UISystem;

// The 128-byte paint of a text: a gradient, kind word first (0 none; 1 linear, 2 radial).
struct UITextPaint {
    u32 kind;
    f32 angle;  // degrees, linear: 0 up, 90 right
    u32 stop_count;
    u32 pad;
    UIGradientStop stops[4];
    f32 reserved[8];
};
static_assert(sizeof(UITextPaint) == 128, "UITextPaint layout");

struct UITextShadow {
    f32 color[4];            // 0..255
    f32 offset_x, offset_y;  // points
    f32 blur;                // points
};
static_assert(sizeof(UITextShadow) == 28, "UITextShadow layout");

#define UI_TEXT_SHADOWS 4u

// The "UTTX" extension of a text element, in frame memory.
struct UITextExt {
    u32 tag;  // UI_TEXT_TAG
    UITextPaint paint;
    u32 paint_word;
    UITextShadow shadows[UI_TEXT_SHADOWS];
    u32 shadow_count;  // the leading shadows whose alpha is not 0
};
static_assert(sizeof(UITextExt) == 252 && offsetof(UITextExt, paint) == 4 && offsetof(UITextExt, paint_word) == 132 &&
                  offsetof(UITextExt, shadows) == 136 && offsetof(UITextExt, shadow_count) == 248,
              "UITextExt layout");

// What an application declares for one text.
struct UITextDesc {
    u16 font_id;  // a plain font slot; replaced by the styled id when any style field is set
    u64 family;
    u32 weight;
    u32 italic;
    u32 width;
    f32 size;
    f32 letter_spacing;
    f32 line_height;
    u32 wrap;      // Weave_TextElementConfigWrapMode
    u32 align;     // Weave_TextAlignment
    f32 color[4];  // 0..255
    f32 outline_color[4];
    u16 outline_width;  // points
    f32 intensity;      // 0 counts as 1
    UITextShadow shadows[UI_TEXT_SHADOWS];
    UITextPaint paint;
    u32 paint_word;
};

// The parameters of one text run.
struct UITextRun {
    const UITextExt* ext;
    u32 command_index;
    f32 color[4];  // 0..1, alpha times the opacity
    f32 outline_color[4];
    f32 outline_width;  // pixels
    f32 opacity;
    f32 intensity;
    u32 clip_path_index;
    f32 scale, scale_x, scale_y;  // the element transform's scale times the pixel ratio
    f32 distance_range;           // pixels on screen
    f32 paint_rect[4];
    u32 prepass;
    f32 prepass_mapping[4];  // scale x, y, offset x, y: pixels to atlas texels
    f32 target_size[2];
};
static_assert(sizeof(UITextRun) == 120, "UITextRun layout");

enum UIGlyphPass {
    UI_GLYPH_PASS_FILL = 0,
    UI_GLYPH_PASS_OUTLINE = 1,
    UI_GLYPH_PASS_SHADOW = 2,
    UI_GLYPH_PASS_COVERAGE = 3,
};

#define UI_ELLIPSIS 0x2026u

// ---- Text runs ----

// The head of every cache key over a text command's pixels: which glyph pages exist, which font,
// the ellipsis flags (bit 0 shown, bit 1 at the start), size, spacing and line height. Keys are
// hashed as their bytes stand, so it has no padding.
struct UITextKeyStyle {
    u32 page_generation;
    u32 font_id;
    u32 ellipsis;
    f32 font_size, letter_spacing, line_height;
};
static_assert(sizeof(UITextKeyStyle) == 24, "text key head layout");

UITextKeyStyle ui_text_key_style(const UISystem* ui, const Weave_TextRenderData* text);

UITextRun ui_text_draw_params(UISystem* ui, const Weave_RenderCommand* command, u32 index, const UIFontRef* ref,
                              const f32 target_size[2]);
void ui_text_command_draw(UISystem* ui, const Weave_RenderCommand* command, const UIFontRef* ref, const UITextRun* run);
// Stages the glyphs of UTF-8 text from staging index `first`; returns the new count. The pen
// advances in points (x), on the baseline y.
u32 ui_glyph_stage(UISystem* ui, const UIFontRef* ref, const char* text, u32 length, f32* pen_x, f32 baseline_y,
                   f32 size_x, f32 size_y, f32 letter_spacing, u32 first, u32* page_keys, const UITextRun* run);
// Groups the staged glyphs by page, uploads them once and draws every pass.
void ui_glyph_flush(UISystem* ui, u32 count, const u32* page_keys, const UITextRun* run);
// Outside the prepass: ui_push_glyphs. In the prepass: straight into the GPU glyph buffer, false
// when it cannot take them.
u32 ui_glyph_upload(UISystem* ui, const UIGlyphInstance* glyphs, u32 n, u32 prepass, u32* out_first);
void ui_glyph_draw_passes(UISystem* ui, const UITextRun* run, u32 base, const u32* page_keys, const u32* firsts,
                          const u32* counts, u32 groups);
void ui_glyph_draw_group(UISystem* ui, const UITextRun* run, u64 texture, u32 first, u32 count, u32 pass,
                         const f32 color[4], const f32 offset[2], f32 softness);
// The 208-byte fragment block of one pass.
void ui_glyph_uniforms(f32 out[52], const UITextRun* run, u32 pass, const f32 color[4], f32 softness);
// One glyph instance at the pen (points), `size` the font size times the element scale.
void ui_glyph_quad(UISystem* ui, const MsdfGlyph* glyph, const UIFontSlot* font, f32 pen_x, f32 baseline_y, f32 size_x,
                   f32 size_y, f32 dpr, u32 index);

// ---- The text element ----

// The text's "UTTX" record in frame memory, or null when it has no shadow and no paint.
UITextExt* ui_text_ext_make(const UITextDesc* desc);
// Declares a Weave text element for `text` from the declaration.
void ui_text_element(Weave_String text, const UITextDesc* desc);
// The Weave text config of a declaration (without its extension).
Weave_TextElementConfig ui_text_config(const UITextDesc* desc);
const UITextExt* ui_command_text_ext(const Weave_RenderCommand* command);
// A shadow too soft for the glyphs' distance range: drawn from the blurred atlas.
u32 ui_text_shadow_is_wide(f32 softness, f32 outline_width, f32 distance_range);
