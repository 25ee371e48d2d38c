// ui_font.cpp: the UI's font table as far as the layout needs it: font-id resolution and the
// measure callback. The table holds no font until a font source is loaded into it.
#include "engine/ui/ui_font.h"

#include "engine/ui/ui_system.h"

u32 ui_font_resolve(UIResolvedFont* out, UISystem* ui, u16 font_id) {
    *out = {};
    (void)ui;
    (void)font_id;
    return 0;
}

Weave_Dimensions ui_measure_text_callback(Weave_StringSlice text, Weave_TextElementConfig* config, void* user) {
    (void)text;
    UISystem* ui = (UISystem*)user;
    UIResolvedFont font;
    if (!config || !ui || !ui_font_resolve(&font, ui, config->fontId)) return {0, 0, 0};
    return {0, 0, 0};
}

void ui_fonts_create(UISystem* ui, const UIInitDesc* desc) {
    (void)ui;
    (void)desc;
}

void ui_fonts_update(UISystem* ui) {
    (void)ui;
}

void ui_fonts_generate(UISystem* ui) {
    (void)ui;
}

void ui_fonts_destroy(UISystem* ui) {
    (void)ui;
}
