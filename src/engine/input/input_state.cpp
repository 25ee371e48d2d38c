// input_state.cpp: InputFrame to InputState, touches and their mouse emulation, pads, the action map.
#include "engine/input/input_state.h"

#include <math.h>
#include <string.h>

#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_window.h"

// Turns raw platform frames into a snapshot that can be polled, and evaluates named actions on top
// of it. input_update clears the edges of the last update, applies the queued events in order,
// then release_all, then the pads, and last lets a touch stand in for the left mouse button.
// input_action_update reads the finished snapshot, so it has to run after input_update, and the
// action queries only return what it stored. Key names, key codes and state->keys share one index,
// so the order of the name table is part of the key numbering.
static const char* const input_key_names[QV_INPUT_KEY_COUNT] = {
    "A",
    "B",
    "C",
    "D",
    "E",
    "F",
    "G",
    "H",
    "I",
    "J",
    "K",
    "L",
    "M",
    "N",
    "O",
    "P",
    "Q",
    "R",
    "S",
    "T",
    "U",
    "V",
    "W",
    "X",
    "Y",
    "Z",
    "0",
    "1",
    "2",
    "3",
    "4",
    "5",
    "6",
    "7",
    "8",
    "9",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "Up",
    "Down",
    "Left",
    "Right",
    "Space",
    "Enter",
    "Escape",
    "Tab",
    "Backspace",
    "Delete",
    "Insert",
    "Home",
    "End",
    "Page Up",
    "Page Down",
    "Left Shift",
    "Right Shift",
    "Left Control",
    "Right Control",
    "Left Alt",
    "Right Alt",
    "Mouse Left",
    "Mouse Right",
    "Mouse Middle",
    "BracketLeft",
    "BracketRight",
    "Backquote",
    "Minus",
    "Equal",
    "Semicolon",
    "Quote",
    "Comma",
    "Period",
    "Slash",
    "Backslash",
};

const char* input_key_name(u32 key) {
    return key < QV_INPUT_KEY_COUNT ? input_key_names[key] : nullptr;
}

// Linear search with exact case: "Page Up" gives 61, "page up" gives QV_INPUT_KEY_NONE. A null
// name ends the loop before the first strcmp and gives the same.
u32 input_key_from_name(const char* name) {
    for (u32 i = 0; name && i < QV_INPUT_KEY_COUNT; i++) {
        if (strcmp(input_key_names[i], name) == 0) return i;
    }
    return QV_INPUT_KEY_NONE;
}

InputState input_state_init(void) {
    InputState state;
    memset(&state, 0, sizeof(state));
    state.device = INPUT_DEVICE_MOUSE;  // no touch-first platform here
    return state;
}

// Entries are one higher than the key they name, so a zeroed table changes nothing: an entry of 1
// maps to key 0 (A), 54 to key 53 (Enter). input_update stores keys under their original codes, so
// a caller maps the code before it indexes state->keys.
u32 input_key_remap(const InputState* state, u32 key) {
    if (!state->key_remap || key >= QV_INPUT_KEY_COUNT || state->key_remap[key] == 0) return key;
    return (u32)state->key_remap[key] - 1;
}

// For sources that report held or not held. A falling edge sets only `released`; `down` is dropped
// by input_button_begin, which has to run between updates.
u32 input_button_set(InputButton* button, u32 down) {
    if (down && !button->down) {
        button->down = 1;
        button->pressed = 1;
        return 1;
    }
    if (!down && button->down) button->released = 1;
    return 0;
}

// Several events in one update add up: down, up, down on an idle button gives down 1, pressed 1,
// released 2, and the button stays held. One more up sets released back to 1, and the next begin
// drops the button.
u32 input_button_apply(InputButton* button, u32 kind) {
    if (kind == INPUT_EVENT_KEY_DOWN) {
        // A press after a release in the same update is a new press; the release stays seen and
        // the button stays down into the next update.
        if (button->released) {
            button->pressed = 1;
            button->released = 2;
        } else {
            // A repeated down while the button is held adds no new press, since `!down` is 0 then.
            button->pressed |= !button->down;
        }
        button->down = 1;
        return button->pressed;
    }
    if (kind == INPUT_EVENT_KEY_UP) {
        if (button->down) button->released = 1;
        return button->released;
    }
    return kind;
}

// Start of an update: released buttons stop being down, edge flags clear.
static void input_button_begin(InputButton* button) {
    // Only 1 drops the button; 2 means it was pressed again after the release and is still held.
    if (button->released == 1) button->down = 0;
    button->pressed = 0;
    button->released = 0;
}

static void input_button_release(InputButton* button) {
    if (button->down) button->released = 1;
}

static void input_set_device(InputState* state, u32 device) {
    // The flag stays set for the rest of the update, even if a later event switches the device
    // back.
    if (state->device != device) state->device_changed = 1;
    state->device = device;
}

// The active touch with this id; with `ended` 0, only one that has not ended in this frame.
static InputTouch* input_touch_find(InputState* state, u32 id, u32 ended) {
    for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
        const InputTouch* t = &state->touches[i];
        if (t->active && t->id == id && (ended || !t->ended)) return &state->touches[i];
    }
    return nullptr;
}

// Down claims a free slot; move and up follow the id to its held slot. An up only marks the end
// and keeps the slot active, so the end can be read in this update before the next input_update
// frees the slot.
static void input_touch_event(InputState* state, const InputEvent* event, f32 time) {
    u32 id = event->touch.id;
    f32 x = event->touch.x, y = event->touch.y;
    if (event->kind == INPUT_EVENT_TOUCH_DOWN) {
        // A down for an id that still names a held touch means that touch's up was lost: it ends
        // here, or it would hold its slot and the pointer for good.
        if (InputTouch* held = input_touch_find(state, id, 0)) held->ended = 1;
        for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
            InputTouch* t = &state->touches[i];
            // Slots are freed at the start of an update, so touches that ended in this frame still
            // take up room.
            if (t->active) continue;
            memset(t, 0, sizeof(*t));
            t->id = id;
            t->active = 1;
            t->began = 1;
            t->start_time = t->time = time;
            t->start_x = t->x = t->prev_x = x;
            t->start_y = t->y = t->prev_y = y;
            return;
        }
        QV_LOG_INFO("engine", "too many concurrent touches, max %. skipping touch id %", QV_INPUT_MAX_TOUCHES, id);
        return;
    }
    // A touch that ended in this frame moves no more: its id may already name a new touch.
    InputTouch* t = input_touch_find(state, id, 0);
    // An id without a held slot is ignored: its touch was skipped for lack of room or has already
    // ended.
    if (!t) return;
    t->prev_x = t->x;
    t->prev_y = t->y;
    t->time = time;
    t->x = x;
    t->y = y;
    if (event->kind == INPUT_EVENT_TOUCH_UP) t->ended = 1;
}

// Drops the button without setting `released`, so a touch taken over by an element looks like a
// press called off and not like a finished click.
static void input_mouse_left_clear(InputState* state) {
    InputButton* b = &state->keys[INPUT_KEY_MOUSE_LEFT];
    b->down = b->pressed = b->released = 0;
}

// A touch stands in for "Mouse Left" while no element holds it.
static void input_touch_to_mouse(InputState* state) {
    InputButton* left = &state->keys[INPUT_KEY_MOUSE_LEFT];
    if (state->touch_mouse) {
        // The driving touch keeps the pointer until it ends or is captured, whatever other touches
        // arrive. Ended touches are searched too, because the button has to be released in that
        // update.
        InputTouch* t = input_touch_find(state, state->touch_mouse_id, 1);
        if (t && !t->captured) {
            state->x = t->x;
            state->y = t->y;
            if (t->ended) {
                input_button_release(left);
                state->touch_mouse = 0;
            }
            return;
        }
        input_mouse_left_clear(state);
        state->touch_mouse = 0;
    }
    // With no driving touch, the first uncaptured one sets the pointer. It presses the button only
    // in the frame it began, so a finger that was already resting when the driving one lifted
    // moves the pointer without clicking.
    for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
        InputTouch* t = &state->touches[i];
        if (!(t->active || t->ended) || t->captured) continue;
        state->x = t->x;
        state->y = t->y;
        if (t->began && !left->down) {
            left->down = 1;
            left->pressed = 1;
            // A tap that began and ended in one frame is pressed here and released below, which
            // leaves no touch to follow.
            state->touch_mouse = !t->ended;
            state->touch_mouse_id = t->id;
        }
        if (t->ended && left->down) input_button_release(left);
        return;
    }
}

// Pads report levels, so edges come from comparing each bit with `down`. input_button_begin must
// have run first, or a button released in the last update would still read down and hide a new
// press.
static void input_pads_update(InputState* state, const InputFrame* frame) {
    for (u32 i = 0; i < QV_INPUT_MAX_PADS; i++) {
        const InputFramePad* in = &frame->pads[i];
        InputGamepad* pad = &state->pads[i];
        u32 now = in->connected != 0;
        pad->just_connected = now && !pad->connected;
        pad->just_disconnected = !now && pad->connected;
        pad->connected = now;
        u32 new_press = 0;
        for (u32 n = 0; n < QV_INPUT_PAD_BUTTONS; n++) {
            InputButton* b = &pad->buttons[n];
            if (now && (in->buttons >> n) & 1) {
                if (!b->down) {
                    b->down = 1;
                    b->pressed = 1;
                    new_press = 1;
                }
            } else {
                // A pad that is not connected takes this branch for its buttons, so none stays
                // held after a disconnect.
                input_button_release(b);
            }
        }
        if (now) {
            pad->lx = in->lx, pad->ly = in->ly, pad->rx = in->rx, pad->ry = in->ry, pad->lt = in->lt, pad->rt = in->rt;
        } else {
            pad->lx = pad->ly = pad->rx = pad->ry = pad->lt = pad->rt = 0;
        }
        f32 left = sqrtf(pad->lx * pad->lx + pad->ly * pad->ly);
        f32 right = sqrtf(pad->rx * pad->rx + pad->ry * pad->ry);
        // Stick lengths up to 0.25 do not switch the device, which keeps slight drift from doing
        // so; (0.2, 0.2) has length 0.28 and does. The triggers do not count. With several active
        // pads the highest index becomes last_pad.
        if (new_press || left > 0.25f || right > 0.25f) {
            input_set_device(state, INPUT_DEVICE_GAMEPAD);
            state->last_pad = i;
        }
    }
}

// Held buttons, live touches, the last text and the device carry over in `state`; edges,
// characters and wheel motion start from zero on each call.
void input_update(InputState* state, const InputFrame* frame, f32 time) {
    for (u32 k = 0; k < QV_INPUT_KEY_COUNT; k++) input_button_begin(&state->keys[k]);
    for (u32 p = 0; p < QV_INPUT_MAX_PADS; p++) {
        for (u32 n = 0; n < QV_INPUT_PAD_BUTTONS; n++) input_button_begin(&state->pads[p].buttons[n]);
    }
    state->wheel_x = state->wheel_y = 0;
    state->char_count = 0;
    state->text_set = 0;
    for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
        InputTouch* t = &state->touches[i];
        if (!t->active && !t->ended) continue;
        t->prev_x = t->x;
        t->prev_y = t->y;
        t->began = 0;
        // The end has been visible for one whole update, so the slot is freed before this frame's
        // events may need it.
        if (t->ended) t->active = t->ended = 0;
    }

    state->device_changed = 0;
    // Comes before the events and pads, so a touch or an active pad in the same frame wins over
    // pointer motion.
    if (frame->dx != 0 || frame->dy != 0) input_set_device(state, INPUT_DEVICE_MOUSE);

    u32 count = frame->event_count < QV_INPUT_MAX_EVENTS ? frame->event_count : QV_INPUT_MAX_EVENTS;
    for (u32 i = 0; i < count; i++) {
        const InputEvent* e = &frame->events[i];
        switch (e->kind) {
            case INPUT_EVENT_KEY_DOWN:
            case INPUT_EVENT_KEY_UP:
                if (e->key >= 0 && (u32)e->key < QV_INPUT_KEY_COUNT) input_button_apply(&state->keys[e->key], e->kind);
                // Keyboard input selects the mouse device; there is no separate value for the
                // keyboard.
                input_set_device(state, INPUT_DEVICE_MOUSE);
                break;
            case INPUT_EVENT_TOUCH_DOWN:
            case INPUT_EVENT_TOUCH_UP:
            case INPUT_EVENT_TOUCH_MOVE:
                input_touch_event(state, e, time);
                input_set_device(state, INPUT_DEVICE_TOUCH);
                break;
            case INPUT_EVENT_WHEEL:
                state->wheel_x = e->wheel.x;
                state->wheel_y = e->wheel.y;
                input_set_device(state, INPUT_DEVICE_MOUSE);
                break;
            case INPUT_EVENT_CHAR:
                if (state->char_count >= QV_INPUT_MAX_CHARS) {
                    QV_LOG_WARN("engine", "Character buffer overflow, max %. Skipping char with codepoint %",
                                QV_INPUT_MAX_CHARS, e->codepoint);
                } else {
                    state->chars[state->char_count++] = e->codepoint;
                }
                break;
            case INPUT_EVENT_TEXT: {
                const char* text = e->text.text ? e->text.text : "";
                // A longer text keeps whole characters only: a text field handed half a character
                // would take it for an invalid byte.
                u32 n = utf8_cut(text, (u32)strnlen(text, QV_INPUT_TEXT_SIZE), QV_INPUT_TEXT_SIZE - 1);
                // n is at most QV_INPUT_TEXT_SIZE - 1, which leaves room for the terminator. The
                // text is copied, so the snapshot does not depend on the event's pointer
                // afterwards.
                memcpy(state->text, text, n);
                state->text[n] = 0;
                state->text_value = e->text.value;
                state->text_set = 1;
                break;
            }
            default:
                break;
        }
    }

    // Comes after the events, so a key pressed in this very frame is released too. Writing 1 over
    // a 2 makes the button go up at the next update.
    if (frame->release_all) {
        for (u32 k = 0; k < QV_INPUT_KEY_COUNT; k++) {
            if (state->keys[k].down) state->keys[k].released = 1;
        }
        for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
            InputTouch* t = &state->touches[i];
            if (!t->active) continue;
            t->ended = 1;
            // With `began` cleared, a touch that started in this frame does not press the emulated
            // mouse button below.
            t->began = 0;
        }
    }

    input_pads_update(state, frame);
    // The frame's pointer is stored first because input_touch_to_mouse overwrites it while a touch
    // stands in for the mouse.
    state->x = frame->x;
    state->y = frame->y;
    state->dx = frame->dx;
    state->dy = frame->dy;
    input_touch_to_mouse(state);
}

// Works on the bare touch array and leaves the emulated mouse press alone; input_touch_capture
// handles both.
void input_touches_capture(InputTouch* touches, u32 id) {
    for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) {
        if (touches[i].active && touches[i].id == id) touches[i].captured = 1;
    }
}

// If the touch is still held, it goes on moving the pointer but does not press again, since
// `began` is cleared by the next update.
void input_touch_mouse_cancel(InputState* state) {
    input_mouse_left_clear(state);
    state->touch_mouse = 0;
}

void input_touch_capture(InputState* state, u32 id) {
    input_touches_capture(state->touches, id);
    if (state->touch_mouse && state->touch_mouse_id == id) input_touch_mouse_cancel(state);
}

// The update of the press gives zero, as that frame's motion may have come before the press. The
// update of the release still counts, because `down` reads 1 there.
InputVec2 input_drag_delta(const InputButton* button, const InputState* state) {
    if (button->down && !button->pressed) return InputVec2{state->dx, state->dy};
    return InputVec2{0, 0};
}

f32 input_gamepad_axis(const InputGamepad* pad, u32 axis) {
    switch (axis) {
        case 0:
            return pad->lx;
        case 1:
            return pad->ly;
        case 2:
            return pad->rx;
        case 3:
            return pad->ry;
        case 4:
            return pad->lt;
        case 5:
            return pad->rt;
        default:
            return 0;
    }
}

// Rescales what lies past the dead zone so that it starts at 0 and reaches 1 at full deflection: v
// = -0.6 with dz = 0.2 gives (0.6 - 0.2) / 0.8 = 0.5, returned as -0.5. Without this the value
// would jump at the edge of the zone.
f32 input_axis_deadzone(f32 v, f32 dz) {
    f32 a = fabsf(v);
    // The negated test also sends a NaN axis or dead zone to 0, and a dead zone of 1 or more never
    // reaches the division.
    if (!(a > dz && dz < 1)) return 0;
    f32 m = (a - dz) / (1 - dz);
    if (m > 1) m = 1;
    return v > 0 ? m : (v < 0 ? -m : 0);
}

// Shapes the length of the vector and not each axis, so the direction is kept: (0.3, 0.4) with dz
// = 0.25 has length 0.5, m = 0.25 / 0.75 = 1/3, and gives about (0.2, 0.27).
InputVec2 input_stick_deadzone(f32 x, f32 y, f32 dz) {
    // hypotf keeps large axes from squaring into an infinite length.
    f32 l = hypotf(x, y);
    // NaN needs its own test because hypotf returns infinity for an infinite and a NaN argument
    // together.
    if (isnan(x) || isnan(y) || !(l > dz && dz < 1)) return InputVec2{0, 0};
    f32 m = (l - dz) / (1 - dz);
    if (m > 1) m = 1;
    if (isinf(l)) {
        // Past the float range only the direction is left: infinite axes count as unit ones, and
        // finite ones fit once halved.
        bool ix = isinf(x), iy = isinf(y);
        x = ix ? copysignf(1, x) : (iy ? 0 : x * 0.5f);
        y = iy ? copysignf(1, y) : (ix ? 0 : y * 0.5f);
        l = hypotf(x, y);
    }
    return InputVec2{x * m / l, y * m / l};
}

// The id is the slot index. Names are not checked for duplicates: a second definition gets its own
// slot, and input_action_find returns the first.
u32 input_action_define(InputActionMap* map, const char* name) {
    if (map->action_count >= QV_INPUT_MAX_ACTIONS) {
        QV_LOG_ERROR("engine", "input action map is full (max %), cannot define %", QV_INPUT_MAX_ACTIONS, name);
        return QV_INPUT_ACTION_NONE;
    }
    InputAction* action = &map->actions[map->action_count];
    memset(action, 0, sizeof(*action));
    action->name = name;
    return map->action_count++;
}

u32 input_action_find(const InputActionMap* map, const char* name) {
    for (u32 i = 0; i < map->action_count; i++) {
        if (map->actions[i].name && name && strcmp(map->actions[i].name, name) == 0) return i;
    }
    // This value lies above every valid id, so the queries answer 0 for it and input_action_bind
    // logs an error.
    return QV_INPUT_ACTION_NONE;
}

void input_action_bind(InputActionMap* map, u32 id, InputBinding binding) {
    if (id >= map->action_count) {
        QV_LOG_ERROR("engine", "input action id % is not defined", id);
        return;
    }
    InputAction* action = &map->actions[id];
    if (action->binding_count >= QV_INPUT_MAX_BINDINGS) {
        QV_LOG_ERROR("engine", "input action % has no room for another binding (max %)", action->name,
                     QV_INPUT_MAX_BINDINGS);
        return;
    }
    action->bindings[action->binding_count++] = binding;
}

void input_action_bind_key(InputActionMap* map, u32 id, u32 key) {
    input_action_bind(map, id, InputBinding{INPUT_BINDING_KEY, key, 1, 0});
}

void input_action_bind_button(InputActionMap* map, u32 id, u32 button) {
    input_action_bind(map, id, InputBinding{INPUT_BINDING_BUTTON, button, 1, 0});
}

// One binding covers one half of an axis, so left and right on a stick take two bindings. A
// direction of 0 counts as positive.
void input_action_bind_axis(InputActionMap* map, u32 id, u32 axis, i32 direction, f32 dead_zone) {
    input_action_bind(map, id, InputBinding{INPUT_BINDING_AXIS, axis, direction >= 0 ? 1.0f : -1.0f, dead_zone});
}

static void input_action_button(const InputButton* b, u32* held, u32* pressed, u32* released, f32* value) {
    // A button with released 1 still reads `down` but no longer counts as held; released 2 means
    // it is held again.
    if (b->down && b->released != 1) {
        *held = 1;
        *value = 1;
    }
    *pressed |= b->pressed;
    *released |= b->released != 0;
}

// Buttons bring their own edges, but axes have none, so `over` is compared with axis_over from the
// last call. A second call on the same snapshot would therefore lose the axis edges.
void input_action_update(InputActionMap* map, const InputState* state) {
    for (u32 a = 0; a < map->action_count; a++) {
        InputAction* action = &map->actions[a];
        u32 held = 0, pressed = 0, released = 0, over = 0;
        f32 value = 0;
        for (u32 i = 0; i < action->binding_count && i < QV_INPUT_MAX_BINDINGS; i++) {
            const InputBinding* bind = &action->bindings[i];
            if (bind->kind == INPUT_BINDING_KEY) {
                if (bind->code < QV_INPUT_KEY_COUNT) {
                    input_action_button(&state->keys[bind->code], &held, &pressed, &released, &value);
                }
            } else if (bind->kind == INPUT_BINDING_BUTTON) {
                if (bind->code >= QV_INPUT_PAD_BUTTONS) continue;
                for (u32 p = 0; p < QV_INPUT_MAX_PADS; p++) {
                    if (!state->pads[p].connected) continue;
                    input_action_button(&state->pads[p].buttons[bind->code], &held, &pressed, &released, &value);
                }
            } else if (bind->kind == INPUT_BINDING_AXIS) {
                for (u32 p = 0; p < QV_INPUT_MAX_PADS; p++) {
                    if (!state->pads[p].connected) continue;
                    f32 m = input_axis_deadzone(input_gamepad_axis(&state->pads[p], bind->code), bind->dead_zone);
                    m *= bind->scale;
                    // The threshold applies after the dead zone: a raw 0.7 with a dead zone of 0.2
                    // gives 0.625 and counts as down, while a raw 0.55 gives 0.4375 and only feeds
                    // the value.
                    over |= m > 0.5f;
                    if (m > value) value = m;
                }
            }
        }
        // `over` joins the axis bindings and pads, so a second stick passing 0.5 while one is
        // already past it is no new press.
        if (over && !action->axis_over) pressed = 1;
        if (!over && action->axis_over) released = 1;
        action->axis_over = over;
        action->value = value > 0 ? value : 0;
        action->pressed = pressed;
        action->released = released;
        action->latched |= pressed;
        action->down = held || over;
    }
}

u32 input_action_down(const InputActionMap* map, u32 id) {
    return id < map->action_count ? map->actions[id].down : 0;
}

u32 input_action_pressed(const InputActionMap* map, u32 id) {
    return id < map->action_count ? map->actions[id].pressed : 0;
}

u32 input_action_released(const InputActionMap* map, u32 id) {
    return id < map->action_count ? map->actions[id].released : 0;
}

f32 input_action_value(const InputActionMap* map, u32 id) {
    return id < map->action_count ? map->actions[id].value : 0.0f;
}

// Hands out a press once, even if updates have passed since it happened; several presses before
// the call count as one.
u32 input_action_consume(InputActionMap* map, u32 id) {
    if (id >= map->action_count || !map->actions[id].latched) return 0;
    map->actions[id].latched = 0;
    return 1;
}

void input_pointer_lock_update(InputPointerLock* lock, const InputState* state, u32 capture_on_click, u32 release) {
    QV_ASSERT(is_main_thread());
    // This is what the previous call saw, so a lock lost between two calls also shows up as
    // `ended`.
    u32 before = lock->captured;
    if (capture_on_click && !os_pointer_locked() && state->keys[INPUT_KEY_MOUSE_LEFT].pressed) os_pointer_lock(1);
    // Comes after the capture step, so with a click and Escape in one update the request to free
    // the pointer is the later one.
    if ((state->keys[INPUT_KEY_ESCAPE].pressed || release) && os_pointer_locked()) os_pointer_lock(0);
    lock->captured = os_pointer_locked();
    lock->began = lock->captured && !before;
    lock->ended = !lock->captured && before;
}
