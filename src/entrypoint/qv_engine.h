// qv_engine.h: the engine's spine. Start-up (qv_init) turns a started process into a running
// engine with its lanes parked; the frame step (qv_frame) runs one frame on lane 0 and releases
// the frame lanes into the application's frame hook; shutdown (qv_shutdown) ends the run in an
// order that loses no data; qv_gpu_device_lost is the one way the GPU ends a run by itself.
// Callers: the process entry (entrypoint.h) on the main thread, once each for init and shutdown
// and once per loop pass for the frame step.
// Threads: all of these on the main thread (lane 0). The frame lanes run qv_lane_thread and meet
// lane 0 at the frame barriers; task-only lanes run qv_task_lane_thread and serve wide scopes.
// Never: calls the application's frame hook after the frame in which a quit was seen; joins the
// task-only lanes (the process ends right after shutdown, which ends them).
#pragma once

#include "app/app.h"

// What the entry hands start-up.
struct QvPlatformDesc {
    void* window;  // null when no window is made
    void* platform;
    void* composition_target;
    u32 composited;
    u32 width, height;  // points
    f32 device_dpr;
    QvInsets insets;
    u32 vsync;
    u32 temp_arena_reserve;  // bytes per temporary arena
    u32 graphics;
    u32 max_textures;
    u32 max_render_targets;
    void* app_state_memory;  // null: the engine allocates the application's state
};

// 1 on success (the running flag may still be 0 when a required XR start failed); 0 when the
// run cannot start (the entry then ends the process with exit code 1).
u32 qv_init(const QvPlatformDesc* desc);
void qv_frame(f32 dt);
void qv_shutdown(void);
void qv_gpu_device_lost(void);

void qv_lane_thread(void* slot);
void qv_task_lane_thread(void* slot);
// 1 when game time must stand still this frame (only with --fixed-dt, while loads are in flight).
u32 qv_fixed_dt_hold(void);
// The same decision for a given clock and load state (what qv_fixed_dt_hold passes).
u32 qv_fixed_dt_hold_at(u64 now_ns, u32 loads_in_flight);
u32 qv_loads_in_flight(void);
void qv_lanes_sync(void);

// The frame counters the scripted-run watchdog and tests read.
u32 qv_frames_done(void);
u32 qv_frame_counter(void);
// Counts a completed frame step in *counter, which wraps after 2^32 steps; 1 when the step is the
// run's first, whose "first_frame" record goes to the parent.
u32 qv_frame_count_step(u32* counter, u32* first_sent);
// Every frame step's work time (start to end of the step), interval since the previous step's
// start and GPU time; read by the "frame_report" command.
struct FrameHistory;
const FrameHistory* qv_frame_history(void);

// Registers the engine's console commands (start-up, main thread); the late ones at the very end
// of start-up.
void qv_engine_commands_register(void);
void qv_engine_commands_register_late(void);
// The "drop_files_ole" command (registered by process entry once the drop target runs): its
// argument, paths separated by '|', goes to the drop target's thread, which drops those that can be
// found on the window as one batch; a second command before the thread ran replaces the first.
struct QvCommandCall;
void drop_files_ole_command(QvCommandCall* call, void* user);

// The scripted-run watchdog (qv_script_watchdog.cpp). The thread wakes every interval_ms; when
// `counter` has not moved for limit_s seconds, less the time the process spent suspended (a wait
// over twice the interval counts its excess as suspended), it logs the hang, sends failure record
// 16 to the parent, writes a lane-watchdog crash record of lane 0's thread and aborts. Start: 1
// when the thread runs (also when it already did). Stop: wakes and joins it (5 s at most).
u32 qv_script_watchdog_start(const u32* counter, u32 interval_ms, u32 limit_s);
u32 qv_script_watchdog_running(void);
void qv_script_watchdog_stop(void);

// Input recording and replay (qv_input_capture.cpp), main thread only. The frame step starts the
// recording or replay named by --record / --replay on its first frame, asks for a replayed frame
// early in every frame (1: it replaced this frame's input and *dt), and appends each frame's
// input to a running recording before the application's frame hook; shutdown stops it.
void qv_input_capture_start(void);
u32 qv_input_replay_frame(f32* dt);
const InputFrame* qv_input_replayed_frame(void);
u32 qv_input_replaying(void);
// 1 while a recording (from --record or the application's path) appends frames.
u32 qv_input_recording(void);
void qv_input_record_frame(f32 dt);
void qv_input_record_stop(void);
// The application's 64-bit digest of its state this frame: stored into the next record of a
// recording, compared with the recorded one during a replay (the first mismatch is reported).
void qv_frame_checksum(u64 value);
// A replay's comparison of the live XR session with the recording; the first difference of a run
// is reported once (WARN) with the reader's frame count, recorded / live for each word: the frame
// words, and when the recorded one is set the begun, render and state words. 1 when the recorded
// head and hands are to replace live tracking this frame (the recorded frame word is set and this
// frame waited for an XR frame). The frame step runs it on every replayed frame with an XR context.
struct XrFrameRecord;
struct XrReplayCheck {
    u32 diverged;
};
u32 qv_input_replay_check_xr(XrReplayCheck* check, const XrFrameRecord* live, const XrFrameRecord* recorded, u64 frame);
// The frame lanes of this run (engine start-up's lane plan).
u32 qv_lane_count(void);

// A failure record (state 8) with this code and text to the parent's progress channel.
void qv_report_failure(i32 code, const char* text);

// The host message channel's steps (qv_engine_host.cpp): made at start-up when the application
// declares messages, pumped into qv_app_host_message before the frame's lanes run, flushed to the
// host's sink after them. Each does nothing without a channel.
void qv_engine_host_create(void);
void qv_engine_host_pump(QvApp* app);
void qv_engine_host_flush(void);

// ---- XR policy (qv_engine_xr.cpp), main thread ----
// The run's XR mode comes from QvAppConfig.xr and the command line (--no-xr wins, then --xr and
// --xr-sim make it REQUIRED). REQUIRED ends a run whose context or session cannot be had with
// exit code 1 and a failure record (codes 12 no headset, 13 no runtime, 14 anything else) to a
// parent; OPTIONAL runs flat. A session the runtime ends mid-run ends a REQUIRED run (exit code 1
// when the instance was lost) and leaves an OPTIONAL one flat until restart; one a quit asked to
// end ends the run in either mode.

// The run's XR context: null when the run is flat.
struct XrContext;
XrContext* qv_xr_context(void);
// Logs ERROR "xr: QvAppConfig.xr is REQUIRED, but <reason>; exiting" and sets exit code 1.
void qv_xr_required_failed(const char* reason);
// Logs a disagreement between the application's XR mode and the project's declaration.
void qv_xr_project_check(u32 app_xr_mode);
// The failure record for an XrCreateError: 12 no headset, 13 no runtime, 14 anything else.
void qv_xr_report_failure(i32 error_kind);
// Start, before gpu_init: the mode, and the context when the mode is not OFF and the run has a
// GPU. 0 when a REQUIRED start failed (the run must not start its frame loop), else 1.
u32 qv_xr_start(u32 has_gpu);
// Start, once the GPU device exists: the context's session. 0 when a REQUIRED start failed; a
// failed session always destroys the context.
u32 qv_xr_start_session(void);
// Per frame before the application's frame: events, the end of the session, then wait and begin.
// The runtime's frame time replaces *dt when it is positive.
void qv_xr_frame_begin(f32* dt);
// Per frame after gpu_end_frame: ends the XR frame qv_xr_frame_begin began.
void qv_xr_frame_end(void);
// This frame waited for an XR frame.
u32 qv_xr_frame_waited(void);
// Draws the XR view into the window (window mode, unless QvAppConfig.xr_no_mirror), in pixels.
void qv_xr_draw_mirror(u32 width, u32 height);
// Feeds the simulator from this frame's keys and mouse (the window in points); nothing unless the
// context is the simulator. Its next frame wait takes it.
void qv_xr_sim_input(const InputFrame* frame, f32 window_width, f32 window_height);
// The eye choice of screenshots the xr_eye command made: 0 none, 1 left, 2 right, 3 both (0
// without an XR context).
u32 qv_xr_screenshot_eye(void);
// A quit at the end of a frame step: true when the engine may stop now. A running session is
// first asked to end (once); the frame begin that sees it ended stops the engine, and the quit
// goes on by itself when the runtime has not ended it within a second.
u32 qv_xr_quit_ready(void);
// A quit has asked the runtime to end the session (input recordings end there).
u32 qv_xr_exit_asked(void);
// True without XR, while the session runs, or once the runtime asked to exit; false while a
// context waits for its session to run.
u32 qv_xr_ready(void);
// When qv_xr_paces_frames changes, the window's presents stop or start waiting for vsync.
void qv_xr_vsync_update(void);
// Ends an open XR frame and destroys the context (shutdown, or the runtime ended the session).
void qv_xr_shutdown(void);
