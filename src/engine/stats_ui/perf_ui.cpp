// The statistics panels' helpers over the UI.
#include "engine/stats_ui/internal/perf_ui.h"

#include "lib/memory.h"
#include "lib/string_builder.h"

// Wraps the UI library's calls for the panels: some helpers only fill a UIElementDesc, others
// declare a whole element or text. Filling must come before perf_ui_open, which hands the
// description over and leaves the element open for children until Weave__CloseElement. Ids are
// hashed from names with fixed seeds, so equal names give equal ids.
Weave_ElementId perf_ui_id(const char* name) {
    return Weave__HashString(Weave_String{true, (i32)cstr_len(name), name}, 0, 0);
}

void perf_ui_open(const UIElementDesc* d) {
    Weave__OpenElement();
    ui_element_configure(d, __FILE__, __LINE__);
}

// The element gets a copy in frame memory, not the caller's pointer, so short-lived text such as
// the stack buffer of perf_ui_textf can be passed.
void perf_ui_text_n(const char* text, u32 length, f32 size, const f32 color[4]) {
    UITextDesc t = {};
    t.size = size;
    for (u32 i = 0; i < 4; i++) t.color[i] = color[i];
    ui_text_element(Weave_String{false, (i32)length, ui_frame_copy(text, length)}, &t);
}

void perf_ui_text(const char* text, f32 size, const f32 color[4]) {
    perf_ui_text_n(text, cstr_len(text), size, color);
}

void perf_ui_textf(f32 size, const f32 color[4], const char* pattern, const FmtArgs* args) {
    char buffer[256];
    u64 length = fmt_buf(buffer, sizeof buffer, pattern, args);
    // The reported length can reach or exceed the buffer, so it is capped: 300 becomes 255, and
    // the line is cut instead of read past its end.
    perf_ui_text_n(buffer, (u32)(length < sizeof buffer ? length : sizeof buffer - 1), size, color);
}

void perf_ui_color(f32 out[4], f32 r, f32 g, f32 b, f32 a) {
    out[0] = r, out[1] = g, out[2] = b, out[3] = a;
}

const f32 perf_ui_secondary[4] = {150, 150, 160, 255};
const f32 perf_ui_value[4] = {235, 235, 240, 255};

UISizingAxisDesc perf_ui_grow(void) {
    return {0, 0, WEAVE__SIZING_TYPE_GROW};
}

UISizingAxisDesc perf_ui_fixed(f32 points) {
    return {points, points, WEAVE__SIZING_TYPE_FIXED};
}

void perf_ui_padding(UIElementDesc* d, f32 left, f32 right, f32 top, f32 bottom) {
    d->padding[0] = left, d->padding[1] = right, d->padding[2] = top, d->padding[3] = bottom;
}

void perf_ui_radius(UIElementDesc* d, f32 radius) {
    for (f32& r : d->radius) r = radius;
}

void perf_ui_border(UIElementDesc* d) {
    perf_ui_color(d->border_color, 255, 255, 255, 40);
    for (f32& w : d->border_width) w = 1;
}

// Only fills the description and leaves the sizes alone, so the caller can set them before
// opening. Start from a zeroed description, since fields not set here keep their contents.
void perf_ui_floating_panel(UIElementDesc* d, const char* id, f32 x, f32 y, u16 gap, f32 padding,
                            const f32 background[4], f32 radius) {
    d->id = perf_ui_id(id);
    d->floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    d->floating.offset = {x, y};
    d->direction = WEAVE_TOP_TO_BOTTOM;
    d->child_gap = gap;
    perf_ui_padding(d, padding, padding, padding, padding);
    for (u32 i = 0; i < 4; i++) d->background[i] = background[i];
    perf_ui_radius(d, radius);
    perf_ui_border(d);
}

// Takes no id: the answer is for the element open at this moment, so call it between perf_ui_open
// and the close. Null input counts as not pressed.
bool perf_ui_pressed(const InputState* input) {
    if (!input) return false;
    UIElementPointer p;
    ui_element_pointer(&p, input);
    return p.pressed != 0;
}

void perf_ui_divider(u8 alpha) {
    UIElementDesc d = {};
    d.width = perf_ui_grow();
    d.height = perf_ui_fixed(1);
    perf_ui_color(d.background, 255, 255, 255, alpha);
    perf_ui_open(&d);
    Weave__CloseElement();
}

void perf_ui_card(const char* label, const char* value, const f32 value_color[4]) {
    UIElementDesc d = {};
    d.width = {96, 0, WEAVE__SIZING_TYPE_FIT};  // wider when the value needs it
    d.direction = WEAVE_TOP_TO_BOTTOM;
    d.child_gap = 2;
    perf_ui_padding(&d, 12, 12, 8, 8);
    perf_ui_color(d.background, 32, 32, 38, 255);
    perf_ui_radius(&d, 6);
    perf_ui_open(&d);
    perf_ui_text(label, 11, perf_ui_secondary);
    perf_ui_text(value, 22, value_color);
    Weave__CloseElement();
}

// Reports the press but leaves switching tabs to the caller; active changes only the look and wins
// over hover. An inactive tab without the pointer keeps the zeroed background.
bool perf_ui_tab(const InputState* input, const char* id, const char* text, bool active) {
    UIElementDesc d = {};
    d.id = perf_ui_id(id);
    d.height = perf_ui_fixed(26);
    perf_ui_padding(&d, 14, 14, 0, 0);
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    perf_ui_radius(&d, 6);
    // The background is chosen before the element opens: hover is asked by id.
    if (active)
        perf_ui_color(d.background, 48, 48, 56, 255);
    else if (Weave_PointerOver(d.id))
        perf_ui_color(d.background, 36, 36, 42, 255);
    perf_ui_open(&d);
    bool pressed = perf_ui_pressed(input);
    perf_ui_text(text, 13, active ? perf_ui_value : perf_ui_secondary);
    Weave__CloseElement();
    return pressed;
}

// Overwrites both outputs, giving 0 for an empty registry. Rows with 3 of 8 and 2 of 4 bytes used
// give 5 and 12. The two pointers must differ, or both sums mix in one value.
void perf_ui_registry_sums(u64* used, u64* committed) {
    const AllocRegistrySnapshot* snap = alloc_registry_snapshot();
    *used = *committed = 0;
    for (u32 i = 0; i < snap->count; i++) {
        *used += snap->rows[i].used;
        *committed += snap->rows[i].committed;
    }
}
