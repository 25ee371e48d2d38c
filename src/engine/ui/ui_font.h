// ui_font.h: the UI's fonts as the frame and the layout see them: the text-measure callback Weave
// calls for every text element, the font resolution of a text's 16-bit font id, and the per-frame
// font upkeep and glyph generation hooks of the frame protocol.
// Callers: ui_create (the callback and the default font), the frame protocol, the batch builder.
// Threads: the lane that runs the UI frame, except ui_fonts_generate, which every frame lane enters.
// Never: measures text with a font that has no glyph index (such text measures 0 x 0).
#pragma once

#include "engine/ui/weave/weave.h"

struct UISystem;
struct UIInitDesc;

// A text config's font id resolved: the font handle (0 = no font) and its family style.
struct UIResolvedFont {
    u64 font;
    u64 family;
    u32 style;
    u32 has_style;
};

// Weave's measure-text callback with the UISystem as user data: width, height and baseline, all 0
// when the text's font does not resolve.
Weave_Dimensions ui_measure_text_callback(Weave_StringSlice text, Weave_TextElementConfig* config, void* user);
// 1 when the font id names a font that can measure and draw.
u32 ui_font_resolve(UIResolvedFont* out, UISystem* ui, u16 font_id);

void ui_fonts_create(UISystem* ui, const UIInitDesc* desc);
void ui_fonts_update(UISystem* ui);
void ui_fonts_generate(UISystem* ui);
void ui_fonts_destroy(UISystem* ui);
