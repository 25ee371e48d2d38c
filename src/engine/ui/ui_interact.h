// ui_interact.h: small interaction primitives for menus, popovers, drags, resizing, scrollbars,
// sliders and hover dwell. Each works on a state record the caller keeps across frames, reads
// Weave_Hovered of the open element (so it is called between opening and closing that element)
// and the frame's InputState ("Mouse Left", "Mouse Right", "Up", "Down", "Enter", "Escape").
// A click is a "Mouse Left" release while the element is hovered; a release elsewhere is one
// while it is not. A guard word lets the element that shows a menu keep it open for one frame.
// Callers: widgets and application views.
// Threads: the lane that runs the UI frame.
// Never: keeps state of its own; every fact lives in the caller's records.
#pragma once

#include "engine/input/input_state.h"
#include "engine/ui/weave/weave.h"

struct UIContextMenu {
    u32 open;
    u32 guard;
    f32 x, y;  // where it opened
    f32 anchor[4];
    u32 has_anchor;
    i32 highlighted;
    i32 item_count;
    u32 opened;  // open now and not before this call
    u32 closed;  // open before and not now
};

struct UIPopover {
    u32 open;
    u32 guard;
    u32 unused[4];
    u32 opened;
    u32 closed;
};

struct UIDismissLayer {
    u32 open;
    u32 guard;
    u32 opened;
    u32 closed;
};

struct UIChoice {
    u8 current[32];  // the first u32 identifies the value
    u8 previous[32];
};

struct UIDrag {
    u32 dragging;
    f32 position[2];
    f32 press[2];
    f32 grab[2];
    u32 hovered;
    u32 moved;
    u32 started;
    u32 ended;
    f32 step[2];
    f32 total[2];
};

struct UIResizable {
    f32 width, height;
    u32 unused0;
    f32 x, y;
    u32 unused1[12];
    UIDrag handles[8];  // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right, 4 top, 5 bottom, 6 left, 7 right
};

struct UIScrollbarGeometry {
    u32 found;
    f32 scroll_x, scroll_y;
    f32 content_width, content_height;
    f32 container_width, container_height;
    u32 at_top, at_bottom, at_left, at_right;
    f32 fraction_x, fraction_y;
    f32 overflow_x, overflow_y;
    u32 overflows_x, overflows_y;
    f32 thumb_width, thumb_height;
    f32 thumb_offset_x, thumb_offset_y;
};

struct UISlider {
    f32 value;
    UIDrag drag;
    f32 fraction;
    f32 thumb_offset;
    u32 changed;
};

struct UIHoverDwell {
    f32 time;
    u32 past;
    u32 past_copy;
    u32 fired;
    u32 ended;
};

void ui_context_menu(UIContextMenu* menu, const InputState* input, const f32* anchor);
u32 ui_menu_item(UIContextMenu* menu, const InputState* input, i32 index);
// Sets the guard (the second word of the state) while the open element is hovered.
void ui_hold_open(void* state);
u32 ui_toggle_popover(UIPopover* popover, const InputState* input);
void ui_dismiss_layer(UIDismissLayer* layer, const InputState* input);
u32 ui_click_to_clear(u32* value, const InputState* input);
void ui_choose_value(UIChoice* choice, const InputState* input, const void* candidate);
void ui_shift_value(UIChoice* choice);
void ui_set_flag(u32* flag);
void ui_clear_flag(u32* flag);
void ui_drag(UIDrag* drag, const InputState* input);
void ui_resize_by_handle(UIResizable* r, const InputState* input, u32 handle, f32 min_width, f32 min_height);
void ui_scrollbar_geometry(UIScrollbarGeometry* out, Weave_ElementId id, f32 track_x, f32 track_y);
void ui_vertical_scrollbar_drag(UIScrollbarGeometry* out, Weave_ElementId id, f32 track, const UIDrag* drag);
void ui_set_scroll(Weave_ElementId id, f32 x, f32 y);
void ui_scroll_to_fraction(Weave_ElementId id, f32 fraction_x, f32 fraction_y);
void ui_slider(UISlider* slider, const InputState* input, f32 minimum, f32 maximum, f32 track, f32 thumb);
void ui_hover_dwell(UIHoverDwell* dwell, f32 threshold, f32 dt);
u32 ui_pointer_over_anything(void);
