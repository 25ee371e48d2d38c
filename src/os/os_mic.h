// os_mic.h: the process's one microphone capture, mono f32. Either processed (echo cancellation
// against everything the default sink plays, noise suppression and gain control, in process with
// webrtc-audio-processing at 16000 frames per second in 10 ms frames) or raw at the default
// source's own rate. A capture thread with its own PulseAudio main loop records the default source
// (and, processed, the default sink's monitor as the far end) and appends to a ring of 128000
// samples; readers take samples out.
// Callers: the library's Microphone (lib/audio/microphone.h), one thread at a time for start, stop
// and reads. Threads: the capture thread is the module's own; every ring operation holds one lock.
// Errors: a capture that cannot start logs one ERROR line ("pulse: ...", tag "os") and gives 0;
// a processor or far-end stream that cannot be set up falls back to raw without a message.
// Never: loads anything into the user's sound server, blocks the capture on a slow reader (a full
// ring drops its oldest samples and counts them), or hands out more than the caller asked for.
#pragma once

#include "lib/base.h"

#define OS_MIC_RING_SAMPLES 128000u

// Null means {1, 1, 1, 0, 0}. All three features off selects the raw capture.
struct OsMicDesc {
    u32 echo_cancel;
    u32 noise_suppression;
    u32 auto_gain;
    u32 reserved[2];  // passed on from the caller's desc; not read
};

// 1 capturing (at once when already running), 0 after one ERROR line.
u32 os_mic_start(const OsMicDesc* desc);
// Stops the thread and releases everything; nothing when not started.
void os_mic_stop(void);
// Samples taken (at most n and what the ring holds); 0 when not running, for a null destination
// or n <= 0.
i64 os_mic_read(f32* dst, i64 n);
i64 os_mic_available(void);
u32 os_mic_running(void);
u32 os_mic_channels(void);
// The capture rate; 0 when not running.
u32 os_mic_sample_rate(void);
// 1 while the processed path runs (0 raw or not running).
u32 os_mic_processed(void);
// Samples dropped since the start because the ring was full when they arrived.
u64 os_mic_dropped(void);
void os_mic_update(void);

// For the tests of the raw fallback: while set, the processor counts as refused at start.
void os_mic_refuse_processor(u32 refuse);
