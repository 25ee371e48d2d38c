// app.h: the contract between the engine and the one application linked into the same program.
// The application supplies its constant configuration `qv_app_config` and the hook functions
// below, with these fixed names; the engine owns the process, the loop and the threads, and hands
// every hook the context record QvApp. Also the small engine services applications and other
// subsystems call: the engine system registry, window facts, quitting, command-line queries, the
// pixel-ratio rules and cursor requests.
// Callers: the application (hooks are its own; it calls the services from its hooks), the process
// entry and the frame step (fill QvApp and the effective settings), the window layer.
// Threads: hooks run where the table below says; qv_app_frame on every frame lane at once. QvApp is
// written on the main thread before the frame's all-lane barrier and read by every lane after it;
// the barrier is its only guard. The quit request and the running flag are atomic words that any
// thread (and a signal handler) may set.
// Never: keeps a table of hooks or lets an application register them; frees the application's
// state block; lets more than QV_MAX_SYSTEMS systems into the registry (that asserts).
//
// Linking: an application program defines every hook below except qv_app_shutdown and
// qv_app_help, whose engine-built versions (doing nothing, no text) are used when the application
// has none. The process entry
// (`main`) comes from the entry library, so a program is its hooks, its configuration and the
// engine's libraries.
#pragma once

#include "engine/input/input_frame.h"
#include "lib/base.h"

#define QV_MAX_SYSTEMS 64u
#define QV_DEFAULT_FRAME_PERIOD_NS 16666666ull
#define QV_NO_GPU_FRAME_PERIOD_NS 100000000ull
#define QV_REST_FOREVER 1.0e9f  // seconds

enum QvGraphicsMode {
    QV_GRAPHICS_WINDOW = 0,     // a window and a GPU
    QV_GRAPHICS_OFFSCREEN = 1,  // a GPU, no window
    QV_GRAPHICS_NONE = 2,       // no GPU
};

enum QvXrMode {
    QV_XR_OFF = 0,
    QV_XR_REQUIRED = 1,
    QV_XR_OPTIONAL = 2,  // any other non-zero value behaves the same
};

enum QvPacingMode {
    QV_PACING_DEFAULT = 0,
    QV_PACING_STEADY = 1,
};

enum QvCursorShape {
    QV_CURSOR_ARROW = 0,
    QV_CURSOR_IBEAM = 1,
    QV_CURSOR_HAND = 2,
    QV_CURSOR_RESIZE_NS = 3,
    QV_CURSOR_RESIZE_EW = 4,
    QV_CURSOR_RESIZE_NESW = 5,
    QV_CURSOR_RESIZE_NWSE = 6,
    QV_CURSOR_MOVE = 7,
    QV_CURSOR_NOT_ALLOWED = 8,
    QV_CURSOR_CROSS = 9,
};

// The application's configuration, read in place whenever a value is needed. 0 keeps the
// engine's default in every field; designated initializers name only what differs.
struct QvAppConfig {
    const char* name = nullptr;  // window title and game title; null keeps "QV"
    u32 width = 0, height = 0;   // initial window size in points; 0 keeps 1280 x 720
    u32 vsync = 0;               // 0 keeps vsync on, 1 on, anything else off
    f32 frame_period_ms = 0;     // windowless frame period; negative: uncapped
    u32 graphics = 0;            // QvGraphicsMode
    u32 max_textures = 0;
    u32 max_render_targets = 0;
    u32 lanes = 0;               // default lane count; 0 lets the lane plan decide
    u32 temp_arena_reserve = 0;  // bytes per temporary arena; 0 takes the entry's value
    u32 max_anisotropy = 0;
    u32 max_frames_in_flight = 0;
    u32 frame_pacing = 0;  // QvPacingMode
    f32 frame_rate = 0;    // initial frame-rate cap; 0 means the display's maximum
    u32 editor = 0;
    f32 max_dpr = 0;     // cap on the render pixel ratio; 0: none
    u32 max_pixels = 0;  // cap on rendered pixels; 0: none
    u32 xr = 0;          // QvXrMode
    u32 xr_no_mirror = 0;
    u32 log_stderr = 0;  // 1: VERBOSE and INFO lines go to standard error
    u32 embed_keep_running = 0;
    u32 xr_no_depth = 0;
    f32 xr_resolution_scale = 0;
    u32 xr_alt_mode = 0;
    u32 host_buffer_bytes = 0;
};

// One row of the engine system registry: FNV-1a-32 of the system's name and the system.
struct QvSystemEntry {
    u32 hash;
    void* system;
};

// The context every hook receives; one record for the life of the process.
struct QvApp {
    f32 dt;      // this frame's time step in seconds
    f32 time;    // sum of dt over completed frames
    u32 frame;   // completed frames
    u32 width;   // window size in points
    u32 height;  //
    f32 render_dpr;
    f32 inset_left, inset_top, inset_right, inset_bottom;  // points
    InputFrame input;                                      // this frame's platform input
    void* state;                                           // the application's state block, zeroed at start
    u64 state_size;
    void* platform;  // the window's X connection (xcb); null without a window
    QvSystemEntry systems[QV_MAX_SYSTEMS];
    u32 system_count;
    u32 focused;
    u32 graphics;            // the effective QvGraphicsMode
    const void* key_labels;  // the keyboard-label table; null while a recording is replayed
};

// Insets in the entry's and window layer's order.
struct QvInsets {
    f32 top, left, bottom, right;
};

struct QvWindowInfo {
    u32 width, height;  // points
    f32 render_dpr;
    f32 device_dpr;
    f32 inset_top, inset_left, inset_bottom, inset_right;
};

// One frame's cursor wish; owned by the caller.
struct CursorRequest {
    i32 shape;
    i32 priority;
    u32 requested;
    i32 applied_shape;
    u32 applied;
};

// One declared host message: its tag, fixed payload size and direction (non-zero: sent by the
// host).
struct QvHostMessageDecl {
    u32 tag;
    u32 payload_size;
    u32 from_host;
};
struct HostMessage;
struct ui_text_edit_ops;

// The engine's own copy of the settings that the window, the title and the loop use; the entry
// fills it before the window exists.
struct QvEffectiveSettings {
    const char* name;
    u32 width, height;  // points
    u32 vsync;          // 0 or 1
    u64 frame_period_ns;
    u32 graphics;
};

// ---- Supplied by the application ----

extern const QvAppConfig qv_app_config;

// Once, on the main thread, before the type table is finalized.
void qv_app_register_types(void);
// Once, after the type table is finalized; a count of 0 makes no host message channel.
const QvHostMessageDecl* qv_app_host_messages(u32* count);
// Once, only when the count above is not 0.
u64 qv_app_host_schema_hash(void);
// Once, after the worker lanes started: bytes of zeroed state the engine allocates.
u64 qv_app_state_size(void);
// Once on every frame lane; lane 0 runs it on the main thread.
void qv_app_init(QvApp* app);
// Every frame, on every frame lane, after the frame's all-lane barrier.
void qv_app_frame(QvApp* app);
// For each arriving host message, on the main thread, before the frame's all-lane barrier.
void qv_app_host_message(QvApp* app, const HostMessage* message);
// Once, on the main thread, only when the init hook ran there. The engine's version does nothing.
void qv_app_shutdown(QvApp* app);
// The application's own options, as lines for "--help" (which the entry answers before any
// window or device is made); null when it has none (the engine's version).
const char* qv_app_help(void);

// ---- Engine services ----

// The running context: null before the engine built it and after shutdown.
QvApp* qv_app_get(void);
void qv_app_set(QvApp* app);

void qv_window_info(QvWindowInfo* out);
// The smallest size the window may take, in points: kept in points when the pixel ratio changes;
// main thread, nothing without a window.
void qv_window_set_min_size(u32 width, u32 height);
void qv_window_insets(QvInsets* out);
// The running window's insets in points (top, left, bottom, right), as qv_window_insets gives them.
QvInsets qv_app_insets(void);
void qv_window_resized(u32 width, u32 height, f32 device_dpr, QvInsets insets);
void qv_dpr_refresh(void);
f32 qv_render_dpr(f32 device_dpr, u32 width, u32 height);

// Places the program's window in a cell of a grid over the work area, through the window layer
// (which hands its placement here once it has a window); nothing without a window. Main thread.
void qv_window_tile_request(u32 col, u32 row, u32 cols, u32 rows);
void qv_window_tile_hook_set(void (*place)(u32 col, u32 row, u32 cols, u32 rows));
// Sets the quit request; the loop ends after the frame in which it is seen. Safe from any thread
// and from a signal handler.
void qv_quit(void);
void qv_quit_cancel(void);
u32 qv_quit_requested(void);
// Sets the quit request and wakes the main loop's wait.
void os_post_quit(void);
// Whether the application has work that advances with each frame (transfers, file checks): a run
// without a window then frames at the engine's default rate instead of its slower idle period, and
// goes back to that period once it is cleared. Kept until changed; main thread.
void qv_set_busy(u32 busy);
u32 qv_busy(void);
// The application's frame drew what the frame before it drew, its state waits on the player, and
// nothing it shows changes by itself for `seconds` (QV_REST_FOREVER when nothing does): the engine
// may skip whole frames (no lane woken, no GPU frame, no present; the window keeps its picture)
// until then, or until input, a window change or engine work comes. Asked frame by frame: a frame
// that does not ask is followed by a frame that runs. The time of skipped frames joins the dt of
// the next frame that runs. Main thread, from the frame hook.
void qv_rest(f32 seconds);
// Something the application cannot see changed what the window shows (an exposed window, a
// thread's news): the next frame runs. Any thread.
void qv_redraw(void);

u32 qv_arg_flag(const char* flag);
const char* qv_arg_value(const char* flag);
u32 qv_arg_count(void);
const char* qv_arg_at(u32 index);
const char* const* qv_args(void);
void qv_set_args(u32 count, const char* const* args);

u32 qv_exit_code(void);
void qv_set_exit_code(u32 code);
f32 qv_fixed_dt(void);
u32 qv_graphics_mode(void);
u32 qv_has_gpu(void);
f32 qv_max_dpr(void);
u32 qv_max_pixels(void);
void qv_set_max_dpr(f32 max_dpr);
void qv_set_max_pixels(u32 max_pixels);
const char* qv_app_name(void);

// Video recording settings (the --record-video options, or a caller's own): output path (null for a
// ring only), ring seconds (0 = none), size (0 = the window's), frames per second (0 = the
// recorder's default) and whether frames are timed by the fixed frame step rather than the clock.
struct QvVideoSettings {
    const char* path;
    f32 ring_seconds;
    u32 width, height;
    u32 fps;
    u32 fixed_timing;
};
struct VideoRecording;
// Begins a recording of the window without sound (main thread); null after an ERROR line. The
// engine steps it every frame and ends it at shutdown.
VideoRecording* qv_video_record_start_default(const QvVideoSettings* settings);

void qv_system_set(QvApp* app, u32 name_hash, void* system);
void* qv_system_get(QvApp* app, const char* name);
void qv_system_remove(QvApp* app, const char* name, void* system);
u32 fnv1a32(const char* text);

void cursor_request(CursorRequest* request, i32 shape, i32 priority);
void cursor_request_apply(CursorRequest* request);
void cursor_request_reset(CursorRequest* request);
void os_set_cursor(i32 shape);
// The last shape os_set_cursor accepted (QV_CURSOR_ARROW before any).
i32 os_cursor_shape(void);
// The render pixel ratio (1 before the engine set one).
f32 os_render_dpr(void);

// The text field's platform hooks: one process-wide flag that a focused text field turns on,
// handing over its text editing operations (ui_text_input.h). On this platform typed text
// (compose sequences included) always arrives as character events and no input method takes a
// caret or a composition: the operations are not kept or called, and the caret and state hooks
// do nothing and answer 0.
void qv_text_input_begin(const ui_text_edit_ops* ops = nullptr);
void qv_text_input_end(void);
u32 qv_text_input_active(void);
void os_text_input_changed(void);
u32 os_text_input_caret(f32 x, f32 y, f32 line_height);
u32 os_text_input_state_a(void);
u32 os_text_input_state_b(void);

void* qv_native_window(void);
u32 qv_running(void);
u32 qv_focused(void);
u32 qv_minimized(void);
void qv_set_focused(u32 focused);
void qv_set_minimized(u32 minimized);
void qv_set_pointer(f32 x, f32 y);
void qv_set_pad_slot(u32 index, const InputFramePad* pad);

// Input recording and replay: the same settings as "--record <path>", "--replay <path>" and
// "--replay-then-quit", which they replace. The first frame starts what they name (the application
// sets them in its init hook); a null or empty path names nothing. Main thread.
void qv_set_record_path(const char* path);
void qv_set_replay_path(const char* path);
void qv_set_replay_then_quit(u32 quit);
// Resets the scripted run and parses the script text from time 0, as "--commands" does. Main thread.
void qv_commands_run_text(const char* script);

u32 qv_xr_mode_from_args(u32 configured);
u32 qv_default_max_anisotropy(u32 value);
f32 qv_default_max_dpr(f32 value);

QvEffectiveSettings* qv_effective_settings(void);
