// qv_video.h: the engine's control of video recordings: the --record-video options read on the
// first frame, the console commands video_start, video_stop and video_save, the list of running
// recordings (at most VIDEO_RECORD_MAX), the one that is current, the audio source, and the end of
// every recording at shutdown. The recorder itself is engine/video/record.
// Callers: the frame step (qv_video_frame after the application's frame, inside the GPU frame),
// shutdown (qv_video_shutdown before the application's own shutdown), the command registry.
// Threads: main thread (lane 0); ending elsewhere is refused with an ERROR line.
// Errors: logged under "entrypoint"; bad options are reported one at a time, the first found; a
// command-line recording that cannot start, or that stopped on its own, ends the run with exit
// code 1.
// Never: converts a length that is not a finite number above 0 to a count; lets a number wrap.
#pragma once

#include "app/app.h"

struct AudioMixOutput;
struct QvCommandCall;

// Option and argument readers (the whole text must be the value; no value wraps around).
// "<w>x<h>" or "<w>X<h>", both non-zero.
bool qv_video_parse_size(const char* text, u32* width, u32* height);
// 1..240.
bool qv_video_parse_fps(const char* text, u32* fps);
// A finite number above 0, at most VIDEO_RECORD_MAX_SECONDS.
bool qv_video_parse_seconds(const char* text, f32* seconds);
// "<path>:<seconds>", split at the last ':'; the path is copied into `path` (capacity bytes).
bool qv_video_parse_save(const char* text, char* path, u32 capacity, f32* seconds);

// Fills the settings from the options with this path (or none); false after logging the first bad one.
bool qv_video_settings_from_args(const char* path, QvVideoSettings* settings);
AudioMixOutput* qv_video_audio_source(void);
VideoRecording* qv_video_record_begin(const QvVideoSettings* settings, AudioMixOutput* audio);
void qv_video_record_end(VideoRecording* recording);
void qv_video_record_stop_current(void);
void qv_video_record_end_all(void);
// The first frame's start from the options, then each running recording's frame step.
void qv_video_record_from_args(void);
void qv_video_frame(f32 dt);
// Stops the current recording (exit code 1 when a --record-video one had stopped by itself), then
// ends every other one.
void qv_video_shutdown(void);
u32 qv_video_recording_count(void);

void qv_video_command_start(QvCommandCall* call, void* user);
void qv_video_command_stop(QvCommandCall* call, void* user);
void qv_video_command_save(QvCommandCall* call, void* user);
