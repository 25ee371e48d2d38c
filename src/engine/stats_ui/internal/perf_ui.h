// perf_ui.h: the statistics panels' small helpers over the UI: element ids from names, opening an
// element from a description, texts in frame memory, colours, sizes, padding, corners and borders,
// the press test, the detail panel's dividers, cards and tabs, and the allocator registry's sums.
// Callers: the HUD and the detail panel, on the main thread inside the UI frame.
// Never: allocates outside the UI's frame memory; keeps state between frames.
#pragma once

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/fmt.h"

Weave_ElementId perf_ui_id(const char* name);
void perf_ui_open(const UIElementDesc* d);
// A text element; the bytes are copied into the UI's frame memory.
void perf_ui_text_n(const char* text, u32 length, f32 size, const f32 color[4]);
void perf_ui_text(const char* text, f32 size, const f32 color[4]);
void perf_ui_textf(f32 size, const f32 color[4], const char* pattern, const FmtArgs* args);
void perf_ui_color(f32 out[4], f32 r, f32 g, f32 b, f32 a);
// The panels' palette (0..255): labels and secondary text; card values and the active tab's text.
extern const f32 perf_ui_secondary[4];
extern const f32 perf_ui_value[4];
UISizingAxisDesc perf_ui_grow(void);
UISizingAxisDesc perf_ui_fixed(f32 points);
void perf_ui_padding(UIElementDesc* d, f32 left, f32 right, f32 top, f32 bottom);
void perf_ui_radius(UIElementDesc* d, f32 radius);
// The panels' 1-point border in (255, 255, 255, 40).
void perf_ui_border(UIElementDesc* d);
// A panel floating on the layout root at (x, y): children top to bottom, the same padding on every
// side, its background, corners and the 1-point border. The caller sizes it and opens it.
void perf_ui_floating_panel(UIElementDesc* d, const char* id, f32 x, f32 y, u16 gap, f32 padding,
                            const f32 background[4], f32 radius);
// True when the input is given and the open element was pressed this frame.
bool perf_ui_pressed(const InputState* input);
// A full-width line 1 point high in (255, 255, 255, alpha).
void perf_ui_divider(u8 alpha);
// A figure card at least 96 wide: the label in size 11 over the value in size 22 and its colour.
void perf_ui_card(const char* label, const char* value, const f32 value_color[4]);
// A tab 26 high: filled when active, lit when the pointer was over it at the last pointer update.
// Returns true when the input is given and the tab was pressed this frame.
bool perf_ui_tab(const InputState* input, const char* id, const char* text, bool active);
void perf_ui_registry_sums(u64* used, u64* committed);
