// os_audio.h: the process's one sound output. The mixer writes interleaved f32 frames into a FIFO
// of fixed-size packets; a render thread feeds them to the default PulseAudio sink as a float32
// stream and plays silence when none wait. Without a device (no server, or a stream that failed
// or was lost) the render thread drains the FIFO at the clock's rate instead, discarding the data,
// so the mixer, voice positions and everything timed by played frames go on.
// Callers: the audio system (init, write, counters, once per process); the embedding channel and
// window code (mute, pause) from the main thread, also when no output is open.
// Threads: one writer thread (the audio system's) for init, write and shutdown; counters, mute and
// pause from any thread; the render thread is the output's own.
// Never: blocks the writer on the device (a write takes what fits); asserts on the server's
// numbers (they are outside data and are clamped).
#pragma once

#include "lib/base.h"

// A zero field takes its default.
struct OsAudioDesc {
    u32 sample_rate;    // 44100
    u32 channels;       // 2
    u32 buffer_frames;  // 2048: frames per device refill, a multiple of packet_frames
    u32 packet_frames;  // 128: frames per FIFO packet
    u32 num_packets;    // 64: packets in the FIFO, below 1024
};

// Sets up the FIFO and starts the render thread, which opens the device. Refused (ERROR, output
// not valid) for a bad layout; a device that fails to open leaves the output valid, on the clock.
void os_audio_init(const OsAudioDesc* desc);
void os_audio_shutdown(void);
u32 os_audio_valid(void);
// Frames accepted into the FIFO (0 when not valid).
u32 os_audio_write(const f32* samples, u32 frames);
u32 os_audio_writable_frames(void);
// Mixed frames handed over and not yet heard.
u64 os_audio_queued_frames(void);
// The configured rate (44100 before any init).
u32 os_audio_sample_rate(void);
u64 os_audio_frames_played(void);
u64 os_audio_frames_written(void);
// 1 while the render thread plays to a PulseAudio stream (0 on the clock or when not valid).
u32 os_audio_device_open(void);
// Largest |sample| written since the last call; resets it.
f32 os_audio_peak(void);

// Stored and applied to the open stream (sink-input mute); the device open applies it too.
void os_audio_set_mute(u32 muted);
// Corks the stream (or stops the clock drain) while on; ignored when no output is open.
void os_audio_set_paused(u32 paused);
u32 os_audio_muted(void);
u32 os_audio_paused(void);
