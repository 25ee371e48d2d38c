// perf_ui.h: the statistics panels' small helpers over the UI: element ids from names, opening an
// element from a description, texts in frame memory, colours, padding, corners and borders, the
// press test, and the allocator registry's sums.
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
void perf_ui_registry_sums(u64* used, u64* committed);
