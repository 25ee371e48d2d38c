// engine_state.h: the engine-wide state that start-up sets and the rest of the skeleton reads:
// the running flag, the quit request, focus, the graphics mode, the fixed time step, the exit
// code, the pixel-ratio caps, the pending input frame and the context record's storage.
// Callers: the process entry, engine start-up, the frame step, shutdown and the services of
// app.h. Applications use app.h, not this record.
// Threads: main thread, except the words marked atomic (quit, running, exit code), which any
// thread or a signal handler may write through the app.h services.
// Never: is torn down; it lives in static storage for the life of the process.
#pragma once

#include "app/app.h"

struct QvEngineState {
    u32 running;  // atomic: 1 while the main loop may run
    u32 quit;     // atomic: the quit request
    u32 exit_code;
    u32 focused;
    u32 previous_focus;
    u32 minimized;
    u32 graphics;
    u32 has_gpu;
    f32 fixed_dt;
    u32 init_done;  // the app's init hook ran on the main thread
    u64 start_ns;
    f32 device_dpr;
    f32 max_dpr;
    u32 max_pixels;
    u32 dpr_pending;  // a change of max_dpr or max_pixels waits for qv_dpr_refresh
    void* native_window;
    u32 pointer_driven;  // a scripted run drives the pointer: qv_set_pointer is ignored
    u32 replaying;       // an input recording is replayed: pad slots are ignored
    u32 busy;            // the application has work that advances with each frame (qv_set_busy)
    u64 rest_until_ns;   // the application's frame may be skipped until then (qv_rest); 0 none
    u32 redraw;          // atomic: the next frame runs (qv_redraw)
    InputFrame pending;  // the staging copy of the next frame's input
    QvEffectiveSettings settings;
    u32 arg_count;
    const char* const* args;
    void (*cursor_hook)(i32 shape);  // set: cursor shapes go here instead of the window (embedded runs)
    QvApp* app;                      // what qv_app_get returns
    QvApp store;                     // the one context record
};

QvEngineState* qv_engine(void);
