// input_state.h: the polled input snapshot (InputState) built from one InputFrame per frame, the
// action map on top of it (named actions bound to keys, pad buttons and pad axes), dead-zone
// shaping, drag deltas and touch capture.
// Callers: applications (once per frame: input_update, then input_action_update, then queries),
// the command registry (shortcuts), the engine's XR desktop simulator.
// Threads: plain records owned by one caller, no locks; the pointer lock on the main thread only.
// Never: allocates; keeps more than 16 characters, 4 touches, 4 pads, 32 actions of 8 bindings;
// what does not fit is logged and dropped.
#pragma once

#include "engine/input/input_frame.h"

#define QV_INPUT_MAX_CHARS 16u
#define QV_INPUT_MAX_TOUCHES 4u
#define QV_INPUT_PAD_BUTTONS 17u
#define QV_INPUT_TEXT_SIZE 1024u
#define QV_INPUT_MAX_ACTIONS 32u
#define QV_INPUT_MAX_BINDINGS 8u
#define QV_INPUT_ACTION_NONE 0xFFFFFFFFu

enum InputKey {
    INPUT_KEY_A = 0,
    INPUT_KEY_Z = 25,
    INPUT_KEY_0 = 26,
    INPUT_KEY_9 = 35,
    INPUT_KEY_F1 = 36,
    INPUT_KEY_F4 = 39,
    INPUT_KEY_F12 = 47,
    INPUT_KEY_UP = 48,
    INPUT_KEY_DOWN = 49,
    INPUT_KEY_LEFT = 50,
    INPUT_KEY_RIGHT = 51,
    INPUT_KEY_SPACE = 52,
    INPUT_KEY_ENTER = 53,
    INPUT_KEY_ESCAPE = 54,
    INPUT_KEY_TAB = 55,
    INPUT_KEY_BACKSPACE = 56,
    INPUT_KEY_DELETE = 57,
    INPUT_KEY_INSERT = 58,
    INPUT_KEY_HOME = 59,
    INPUT_KEY_END = 60,
    INPUT_KEY_PAGE_UP = 61,
    INPUT_KEY_PAGE_DOWN = 62,
    INPUT_KEY_LEFT_SHIFT = 63,
    INPUT_KEY_RIGHT_SHIFT = 64,
    INPUT_KEY_LEFT_CONTROL = 65,
    INPUT_KEY_RIGHT_CONTROL = 66,
    INPUT_KEY_LEFT_ALT = 67,
    INPUT_KEY_RIGHT_ALT = 68,
    INPUT_KEY_MOUSE_LEFT = 69,
    INPUT_KEY_MOUSE_RIGHT = 70,
    INPUT_KEY_MOUSE_MIDDLE = 71,
    INPUT_KEY_BRACKET_LEFT = 72,
    INPUT_KEY_BACKSLASH = 82,
};

enum InputDevice {
    INPUT_DEVICE_MOUSE = 1,
    INPUT_DEVICE_TOUCH = 2,
    INPUT_DEVICE_GAMEPAD = 3,
};

enum InputBindingKind {
    INPUT_BINDING_KEY = 0,
    INPUT_BINDING_BUTTON = 1,
    INPUT_BINDING_AXIS = 2,
};

// One key or pad button. A button released in an update still reads `down` in that update and
// stops being down at the start of the next, so a tap inside one frame shows all three flags.
// `released` is 2 when the button went up and then down again in the same update: it still reads
// released, and it stays down in the next update.
struct InputButton {
    u32 down;
    u32 pressed;   // became down in this update
    u32 released;  // went up in this update (2: and was pressed again after)
};

struct InputTouch {
    u32 id;
    u32 active, began, ended;
    f32 start_time, start_x, start_y;
    f32 time, x, y;
    f32 prev_x, prev_y;
    u32 captured;  // claimed by an element: no longer drives the mouse emulation
};

struct InputGamepad {
    u32 connected, just_connected, just_disconnected;
    InputButton buttons[QV_INPUT_PAD_BUTTONS];
    f32 lx, ly, rx, ry, lt, rt;
};

struct InputState {
    f32 x, y;    // points
    f32 dx, dy;  // this frame's pointer motion, points
    f32 wheel_x, wheel_y;
    InputButton keys[QV_INPUT_KEY_COUNT];
    InputTouch touches[QV_INPUT_MAX_TOUCHES];
    u32 chars[QV_INPUT_MAX_CHARS];
    u32 char_count;
    char text[QV_INPUT_TEXT_SIZE];
    u32 text_value;
    u32 text_set;
    u32 device;  // InputDevice
    u32 device_changed;
    u32 touch_mouse;
    u32 touch_mouse_id;
    InputGamepad pads[QV_INPUT_MAX_PADS];
    u32 last_pad;
    const u8* key_remap;  // 83 entries owned by the application: 0 leaves a key, else key = entry - 1
};

struct InputBinding {
    u32 kind;  // InputBindingKind
    u32 code;  // key code, pad button 0..16, or axis 0..5 (lx, ly, rx, ry, lt, rt)
    f32 scale;
    f32 dead_zone;
};
static_assert(sizeof(InputBinding) == 16, "bindings are 16 bytes");

struct InputAction {
    const char* name;  // kept, not copied
    InputBinding bindings[QV_INPUT_MAX_BINDINGS];
    u32 binding_count;
    u32 down, pressed, released;
    u32 latched;    // pressed since the last input_action_consume
    u32 axis_over;  // an axis binding was past 0.5 in the last update
    f32 value;
};

struct InputActionMap {
    InputAction actions[QV_INPUT_MAX_ACTIONS];
    u32 action_count;
};

struct InputVec2 {
    f32 x, y;
};

// The pointer lock as the last input_pointer_lock_update saw it.
struct InputPointerLock {
    u32 captured;
    u32 began;  // captured in this update
    u32 ended;  // released in this update
};

InputState input_state_init(void);
// Applies one frame; `time` lands only in the touch times.
void input_update(InputState* state, const InputFrame* frame, f32 time);
u32 input_key_remap(const InputState* state, u32 key);

// Level-driven: returns 1 on a rising edge.
u32 input_button_set(InputButton* button, u32 down);
// Event-driven (INPUT_EVENT_KEY_DOWN / _UP): returns pressed (down) or released (up); other kinds
// come back unchanged.
u32 input_button_apply(InputButton* button, u32 kind);

void input_touch_capture(InputState* state, u32 id);
void input_touches_capture(InputTouch* touches, u32 id);
void input_touch_mouse_cancel(InputState* state);
InputVec2 input_drag_delta(const InputButton* button, const InputState* state);
f32 input_gamepad_axis(const InputGamepad* pad, u32 axis);
f32 input_axis_deadzone(f32 v, f32 dz);
InputVec2 input_stick_deadzone(f32 x, f32 y, f32 dz);
// Main thread, after input_update: with capture_on_click, a left click locks the pointer to the
// window; Escape or `release` frees it; the lock's edges land in `lock`.
void input_pointer_lock_update(InputPointerLock* lock, const InputState* state, u32 capture_on_click, u32 release);

u32 input_action_define(InputActionMap* map, const char* name);
u32 input_action_find(const InputActionMap* map, const char* name);
void input_action_bind(InputActionMap* map, u32 id, InputBinding binding);
void input_action_bind_key(InputActionMap* map, u32 id, u32 key);
void input_action_bind_button(InputActionMap* map, u32 id, u32 button);
void input_action_bind_axis(InputActionMap* map, u32 id, u32 axis, i32 direction, f32 dead_zone);
void input_action_update(InputActionMap* map, const InputState* state);
u32 input_action_down(const InputActionMap* map, u32 id);
u32 input_action_pressed(const InputActionMap* map, u32 id);
u32 input_action_released(const InputActionMap* map, u32 id);
f32 input_action_value(const InputActionMap* map, u32 id);
u32 input_action_consume(InputActionMap* map, u32 id);

// The engine's key-name table by code ("A", "Page Up", "Mouse Left", ...); null past 82.
const char* input_key_name(u32 key);
// The code of a key name (exact match), or QV_INPUT_KEY_NONE.
u32 input_key_from_name(const char* name);
