// input_frame.h: the records of one frame of platform input (InputFrame, its events and its
// gamepad slots) that the window, the gamepads, injected commands and replays fill and that the
// frame step hands to the application inside QvApp.
// Callers: the frame step (copies the pending frame into QvApp each frame), the window and gamepad
// layers (fill the pending frame between frames), input recordings (store the records raw).
// Threads: plain data; the pending frame is written on the main thread between frames and QvApp's
// copy is read by every frame lane after the frame's all-lane barrier.
// Never: holds more than QV_INPUT_MAX_EVENTS events; what does not fit is dropped by the writer.
#pragma once

#include "lib/base.h"

#define QV_INPUT_MAX_EVENTS 20u
#define QV_INPUT_MAX_PADS 4u
#define QV_INPUT_KEY_COUNT 83u
#define QV_INPUT_KEY_NONE 83u

enum InputEventKind {
    INPUT_EVENT_KEY_DOWN = 0,
    INPUT_EVENT_KEY_UP = 1,
    INPUT_EVENT_TOUCH_DOWN = 2,
    INPUT_EVENT_TOUCH_UP = 3,
    INPUT_EVENT_TOUCH_MOVE = 4,
    INPUT_EVENT_WHEEL = 5,
    INPUT_EVENT_CHAR = 6,
    INPUT_EVENT_TEXT = 7,
};

// One platform event: the kind, then 16 bytes of payload by kind, aligned for the text pointer.
struct InputEvent {
    u32 kind;
    u32 pad0;
    union {
        i32 key;  // key down and up
        struct {
            u32 id;
            f32 x, y;  // points
        } touch;
        struct {
            f32 x, y;  // notches
        } wheel;
        u32 codepoint;
        struct {
            const char* text;  // zero-terminated UTF-8
            u32 value;
            u32 value2;
        } text;
        u8 bytes[16];
    };
};
static_assert(sizeof(InputEvent) == 24, "input recordings store events of 24 bytes");
static_assert(offsetof(InputEvent, key) == 8 && offsetof(InputEvent, text.value) == 16, "event payload");

// One gamepad as the platform reports it (also stored raw in recordings).
struct InputFramePad {
    u32 connected;
    u32 buttons;  // bit n while button n is held, n = 0..16
    f32 lx, ly;   // -1..1, y up
    f32 rx, ry;
    f32 lt, rt;  // 0..1
};
static_assert(sizeof(InputFramePad) == 32, "input recordings store pads of 32 bytes");
static_assert(offsetof(InputFramePad, lx) == 8 && offsetof(InputFramePad, rt) == 28, "pad layout");

struct InputFrame {
    f32 x, y;    // pointer position in points, window client coordinates
    f32 dx, dy;  // pointer motion since the last frame, in points
    u32 release_all;
    u32 event_count;  // at most QV_INPUT_MAX_EVENTS
    InputEvent events[QV_INPUT_MAX_EVENTS];
    InputFramePad pads[QV_INPUT_MAX_PADS];
};
static_assert(offsetof(InputFrame, release_all) == 16 && offsetof(InputFrame, events) == 24, "input frame layout");
static_assert(offsetof(InputFrame, pads) == 24 + 20 * 24 && sizeof(InputFrame) == 24 + 20 * 24 + 4 * 32,
              "input frame layout");

// The next free event of the frame, zeroed, with its kind set; null when the frame already holds
// QV_INPUT_MAX_EVENTS (the event is dropped, the earlier ones keep their order).
InputEvent* input_frame_push(InputFrame* frame, u32 kind);
