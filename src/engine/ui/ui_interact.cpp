// ui_interact.cpp: menus, popovers, drags, resizing, scrollbars, sliders and hover dwell.
#include "engine/ui/ui_interact.h"

#include <math.h>
#include <string.h>

// Advances small interaction state machines by one frame, using the pointer, the keys and whether
// the open element is hovered. The caller owns the records: each call compares the state it finds
// with the state it leaves and reports the difference as one-frame flags. Resizing, sliders and
// the scrollbar drag build on the movement that ui_drag computes. Menus, popovers and dismiss
// layers share a guard word that ui_hold_open sets and the next call of their own function
// consumes. Scroll functions read and write the container's position inside Weave directly.
static u32 key_pressed(const InputState* in, u32 key) {
    return in && in->keys[key].pressed;
}

static u32 left_released(const InputState* in) {
    return in && in->keys[INPUT_KEY_MOUSE_LEFT].released;
}

static u32 clicked(const InputState* in) {
    return left_released(in) && Weave_Hovered();
}

void ui_context_menu(UIContextMenu* m, const InputState* in, const f32* anchor) {
    u32 was_open = m->open;
    // Closing comes before the guard is cleared and before the right button can open the menu. The
    // guard therefore covers one call and must be set again each frame.
    if (m->open && left_released(in) && !m->guard) m->open = 0;
    m->guard = 0;
    if (in && in->keys[INPUT_KEY_MOUSE_RIGHT].released && Weave_Hovered()) {
        m->open = 1;
        m->x = in->x;
        m->y = in->y;
        // Nothing is highlighted at first: Down then lands on item 0, and Up on the last item once
        // the items have been counted.
        m->highlighted = -1;
        m->item_count = 0;
        m->has_anchor = anchor != nullptr;
        if (anchor) memcpy(m->anchor, anchor, sizeof(m->anchor));
    }
    if (m->open) {
        if (key_pressed(in, INPUT_KEY_DOWN)) {
            m->highlighted++;
            // Wraps at both ends: with 3 items, Down from 2 goes to 0 and Up from 0 goes to 2.
            // While the count is still 0, Down does not wrap.
            if (m->item_count > 0 && m->highlighted >= m->item_count) m->highlighted = 0;
        }
        if (key_pressed(in, INPUT_KEY_UP)) {
            m->highlighted--;
            if (m->highlighted < 0) m->highlighted = m->item_count > 0 ? m->item_count - 1 : 0;
        }
        if (key_pressed(in, INPUT_KEY_ESCAPE)) m->open = 0;
    }
    // Compares only the states before and after the call, so a menu reopened at a new point while
    // open reports neither flag.
    m->opened = m->open && !was_open;
    m->closed = was_open && !m->open;
}

u32 ui_menu_item(UIContextMenu* m, const InputState* in, i32 index) {
    if (Weave_Hovered()) m->highlighted = index;
    // The count grows to the highest index drawn plus one and starts over when the menu is opened;
    // ui_context_menu uses it for wrapping.
    if (m->item_count < index + 1) m->item_count = index + 1;
    if (clicked(in) || (key_pressed(in, INPUT_KEY_ENTER) && m->highlighted == index)) {
        m->open = 0;
        return 1;
    }
    return 0;
}

void ui_hold_open(void* state) {
    // Writes the second u32 of whatever record it gets, so guard must remain the second field of
    // each record passed here.
    if (Weave_Hovered()) ((u32*)state)[1] = 1;
}

u32 ui_toggle_popover(UIPopover* p, const InputState* in) {
    u32 was_open = p->open;
    if (clicked(in)) {
        p->open = !p->open;
    } else if (p->open && left_released(in) && !p->guard) {
        p->open = 0;
    }
    if (p->open && key_pressed(in, INPUT_KEY_ESCAPE)) p->open = 0;
    p->guard = 0;
    p->opened = p->open && !was_open;
    p->closed = was_open && !p->open;
    return p->open;
}

void ui_dismiss_layer(UIDismissLayer* l, const InputState* in) {
    u32 was_open = l->open;
    // Here a click on the element itself closes, as the layer is what lies behind the content.
    // Opening is left to other code, so opened is always cleared.
    if (l->open && clicked(in) && !l->guard) l->open = 0;
    if (l->open && key_pressed(in, INPUT_KEY_ESCAPE)) l->open = 0;
    l->guard = 0;
    l->opened = 0;
    l->closed = was_open && !l->open;
}

u32 ui_click_to_clear(u32* value, const InputState* in) {
    if (!clicked(in)) return 0;
    *value = 0;
    return 1;
}

void ui_choose_value(UIChoice* c, const InputState* in, const void* candidate) {
    if (!clicked(in) || !candidate) return;
    // Compares just the first four bytes, yet copies 32, so candidate must point at a full 32-byte
    // value. Choosing the current value again leaves previous untouched.
    if (memcmp(c->current, candidate, 4) == 0) return;
    memcpy(c->previous, c->current, sizeof(c->previous));
    memcpy(c->current, candidate, sizeof(c->current));
}

void ui_shift_value(UIChoice* c) {
    memcpy(c->previous, c->current, sizeof(c->previous));
    memset(c->current, 0, sizeof(c->current));
}

void ui_set_flag(u32* flag) {
    *flag = 1;
}

void ui_clear_flag(u32* flag) {
    *flag = 0;
}

// Turns pointer input into a dragged position, with per-frame steps and the total since the press.
// With position 100 and a press at 130, grab is 30; moving the pointer to 150 gives position 120,
// step 20 and total 20. Call it once per frame so the steps add up.
void ui_drag(UIDrag* d, const InputState* in) {
    d->hovered = Weave_Hovered() ? 1 : 0;
    d->moved = d->started = d->ended = 0;
    // Cleared before the null check, so a frame without input does not repeat the last frame's
    // step or flags.
    d->step[0] = d->step[1] = d->total[0] = d->total[1] = 0;
    if (!in) return;
    const InputButton* left = &in->keys[INPUT_KEY_MOUSE_LEFT];
    // A release missed while the element was left out of the frame still ends its drag: the
    // button is up, or pressed anew away from the element.
    if (d->dragging && (!left->down || (left->pressed && !d->hovered))) {
        d->dragging = 0;
        d->ended = 1;
    }
    if (left->pressed && d->hovered) {
        d->dragging = 1;
        d->press[0] = in->x;
        d->press[1] = in->y;
        d->grab[0] = in->x - d->position[0];
        d->grab[1] = in->y - d->position[1];
        d->started = 1;
    }
    if (d->dragging && left->down) {
        f32 x = in->x - d->grab[0], y = in->y - d->grab[1];
        d->step[0] = x - d->position[0];
        d->step[1] = y - d->position[1];
        d->position[0] = x;
        d->position[1] = y;
        d->total[0] = in->x - d->press[0];
        d->total[1] = in->y - d->press[1];
        // Set for each frame the drag is held, including the press frame, so it does not mean the
        // pointer travelled.
        d->moved = 1;
    }
    // Catches a press and release within one frame, which the earlier check misses because
    // dragging was not yet set.
    if (d->dragging && left->released) {
        d->dragging = 0;
        d->ended = 1;
    }
}

void ui_resize_by_handle(UIResizable* r, const InputState* in, u32 handle, f32 min_width, f32 min_height) {
    if (handle >= 8) return;
    UIDrag* d = &r->handles[handle];
    ui_drag(d, in);
    if (!d->moved) return;
    u32 left = handle == 0 || handle == 2 || handle == 6, top = handle == 0 || handle == 1 || handle == 4;
    u32 right = handle == 1 || handle == 3 || handle == 7, bottom = handle == 2 || handle == 3 || handle == 5;
    // Dragging a left or top edge moves the origin and shrinks the size by the same step, which
    // holds the far edge in place.
    if (left) r->x += d->step[0], r->width -= d->step[0];
    if (right) r->width += d->step[0];
    if (top) r->y += d->step[1], r->height -= d->step[1];
    if (bottom) r->height += d->step[1];
    // Held at the minimums; a moved left or top edge gives back what was added, so the opposite
    // edge stays.
    if (r->width < min_width) {
        // Example with minimum 100: x 100 and width 120 dragged by 50 become 150 and 70. The
        // missing 30 is given back, leaving x 120 and width 100, with the right edge still at 220.
        if (left) r->x -= min_width - r->width;
        r->width = min_width;
    }
    if (r->height < min_height) {
        if (top) r->y -= min_height - r->height;
        r->height = min_height;
    }
}

// NaN is 0.
static f32 ui_unit_fraction(f32 f) {
    return f > 0 ? (f < 1 ? f : 1) : 0;
}

// Scales the track by the visible share of the content: track 200, container 100 and content 400
// give 50. The floor of 20 keeps the thumb large enough to grab; empty content fills the track.
static f32 ui_thumb(f32 track, f32 container, f32 content) {
    f32 t = content != 0 ? track * container / content : track;
    return t < 20 ? 20 : t;
}

void ui_scrollbar_geometry(UIScrollbarGeometry* out, Weave_ElementId id, f32 track_x, f32 track_y) {
    *out = {};
    Weave_ScrollContainerData s = Weave_GetScrollContainerData(id);
    if (!s.found || !s.scrollPosition) return;
    out->found = 1;
    out->scroll_x = s.scrollPosition->x;
    out->scroll_y = s.scrollPosition->y;
    out->content_width = s.contentDimensions.width;
    out->content_height = s.contentDimensions.height;
    out->container_width = s.scrollContainerDimensions.width;
    out->container_height = s.scrollContainerDimensions.height;
    out->overflow_x = out->content_width - out->container_width;
    out->overflow_y = out->content_height - out->container_height;
    out->overflows_x = out->overflow_x > 0;
    out->overflows_y = out->overflow_y > 0;
    out->at_top = out->scroll_y >= 0;
    out->at_left = out->scroll_x >= 0;
    // Scroll positions run from 0 down to minus the overflow: content 500 in a container of 200
    // reaches the bottom at -300. Content that fits counts as being at both ends.
    out->at_bottom = !out->overflows_y || out->overflow_y <= -out->scroll_y;
    out->at_right = !out->overflows_x || out->overflow_x <= -out->scroll_x;
    // Held in 0..1: a position past either end (an overscroll, or content that shrank while the
    // position relaxes back) would put the thumb outside its track.
    out->fraction_x =
        out->overflows_x ? ui_unit_fraction(out->scroll_x / (out->container_width - out->content_width)) : 0;
    // Position and divisor are both negative, so the fraction comes out positive: -150 / -300 is
    // 0.5.
    out->fraction_y =
        out->overflows_y ? ui_unit_fraction(out->scroll_y / (out->container_height - out->content_height)) : 0;
    out->thumb_width = ui_thumb(track_x, out->container_width, out->content_width);
    out->thumb_height = ui_thumb(track_y, out->container_height, out->content_height);
    out->thumb_offset_x = (track_x - out->thumb_width) * out->fraction_x;
    out->thumb_offset_y = (track_y - out->thumb_height) * out->fraction_y;
}

void ui_vertical_scrollbar_drag(UIScrollbarGeometry* out, Weave_ElementId id, f32 track, const UIDrag* drag) {
    ui_scrollbar_geometry(out, id, 12, track);
    if (!out->found || !drag->moved || !out->overflows_y) return;
    f32 y = out->scroll_y;
    // Converts thumb travel to content travel. With track 200, thumb 80 and overflow 300, a step
    // of 12 scrolls by 12 / 120 * 300 = 30. A thumb filling the track has no travel, and dividing
    // by it is avoided.
    if (track > out->thumb_height) y -= drag->step[1] / (track - out->thumb_height) * out->overflow_y;
    y = y < -out->overflow_y ? -out->overflow_y : (y > 0 ? 0 : y);
    if (y == out->scroll_y) return;
    Weave_ScrollContainerData s = Weave_GetScrollContainerData(id);
    s.scrollPosition->y = y;  // the horizontal position stays
    Weave_StopScrollMomentum(id);
    // The geometry was computed before the move, so the vertical results are updated to draw the
    // thumb at its new place this frame.
    out->scroll_y = y;
    out->fraction_y = y / (out->container_height - out->content_height);
    out->thumb_offset_y = (track - out->thumb_height) * out->fraction_y;
}

void ui_set_scroll(Weave_ElementId id, f32 x, f32 y) {
    Weave_ScrollContainerData s = Weave_GetScrollContainerData(id);
    if (!s.found || !s.scrollPosition) return;
    *s.scrollPosition = {x, y};
    // Without this, momentum from an earlier scroll could carry the container away from the
    // position just set. The position itself is not clamped here.
    Weave_StopScrollMomentum(id);
}

void ui_scroll_to_fraction(Weave_ElementId id, f32 fraction_x, f32 fraction_y) {
    Weave_ScrollContainerData s = Weave_GetScrollContainerData(id);
    if (!s.found || !s.scrollPosition) return;
    // A NaN fraction is 0: through the position it would stay in the container.
    fraction_x = ui_unit_fraction(fraction_x);
    fraction_y = ui_unit_fraction(fraction_y);
    f32 ox = fmaxf(s.contentDimensions.width - s.scrollContainerDimensions.width, 0);
    f32 oy = fmaxf(s.contentDimensions.height - s.scrollContainerDimensions.height, 0);
    *s.scrollPosition = {-(ox * fraction_x), -(oy * fraction_y)};
    Weave_StopScrollMomentum(id);
}

void ui_slider(UISlider* s, const InputState* in, f32 minimum, f32 maximum, f32 track, f32 thumb) {
    f32 before = s->value;
    ui_drag(&s->drag, in);
    f32 usable = track - thumb;
    // With a range of 0 to 100, track 220 and thumb 20, a step of 10 adds 10 / 200 * 100 = 5.
    // Steps past an end are clamped away and not remembered, so reversing the pointer moves the
    // value at once.
    if (s->drag.moved && usable > 0) s->value += s->drag.step[0] / usable * (maximum - minimum);
    s->value = s->value < minimum ? minimum : (s->value > maximum ? maximum : s->value);
    s->fraction = maximum > minimum ? (s->value - minimum) / (maximum - minimum) : 0;
    s->thumb_offset = s->fraction * usable;
    // Also set when clamping alone moved the value, for example after the range shrank with no
    // drag.
    s->changed = s->value != before;
}

void ui_hover_dwell(UIHoverDwell* h, f32 threshold, f32 dt) {
    u32 was = h->past;
    h->time = Weave_Hovered() ? h->time + dt : 0;
    // Leaving the element resets the time, but a threshold of 0 still counts as past, because 0 >=
    // 0 holds.
    h->past = h->time >= threshold;
    h->past_copy = h->past;
    h->fired = h->past && !was;
    h->ended = was && !h->past;
}

u32 ui_pointer_over_anything(void) {
    if (!Weave_GetCurrentContext()) return 0;
    return Weave_GetPointerOverIds().length > 0;
}
