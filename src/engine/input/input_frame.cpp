// input_frame.cpp: appending events to a frame of platform input.
#include "engine/input/input_frame.h"

#include <string.h>

InputEvent* input_frame_push(InputFrame* frame, u32 kind) {
    if (frame->event_count >= QV_INPUT_MAX_EVENTS) return nullptr;
    InputEvent* e = &frame->events[frame->event_count++];
    memset(e, 0, sizeof(*e));
    e->kind = kind;
    return e;
}
