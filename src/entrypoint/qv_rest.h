// qv_rest.h: the rest rule of the frame step. A frame that would draw what the last one drew is
// skipped whole: no lane is woken, no GPU frame recorded or presented, and the window keeps its
// picture. The application asks for rest frame by frame (qv_rest, after a frame that repeated the
// one before it); the rest ends at the time it named or at the first change that could alter the
// picture: input (events, motion, a moved pointer, a pad), a window change (size, pixel ratio,
// insets, focus, minimizing) or a redraw asked for (an exposed window), engine work (a quit
// request, a script, a recording or replay, a screenshot, the host channel, loads in flight, a
// busy application, --fixed-dt, the splash, XR), or a window that does not show the last frame's
// picture (a present that failed or found the swap chain out of date).
// Callers: the frame step (qv_frame); tests give qv_rest_decide facts of their own.
// Threads: main thread.
// Never: skips a frame the application did not ask to rest; keeps the time of skipped frames from
// the next frame that runs.
#pragma once

#include "app/app.h"

// What the frame step knows when a frame starts.
struct QvRestFacts {
    u64 now_ns;
    u64 until_ns;       // the application's rest lasts until then; 0: it asked for none
    u32 input;          // input arrived or the pointer or a pad is not where the last frame saw it
    u32 window;         // the window changed since the last frame, or a redraw was asked for
    u32 engine_work;    // work of the engine's own that runs with frames
    u32 gpu_unsettled;  // the window does not show the last frame's picture as it is
};

// 1 when the frame may be skipped.
u32 qv_rest_decide(const QvRestFacts* facts);
// The facts of the engine's state at now_ns; frame_work is the frame step's own (splash, XR).
void qv_rest_gather(QvRestFacts* out, u64 now_ns, u32 frame_work);
// The frame step's one call: 1 when this frame rests (its dt is kept); else 0, *dt grown by the
// time of the frames skipped before it, the window's facts kept for the next decision and the
// application's rest request and any redraw request cleared.
u32 qv_rest_frame(f32* dt, u32 frame_work);
// Frames skipped since start-up; whether the last frame step was skipped.
u64 qv_rest_frames(void);
u32 qv_rest_resting(void);
