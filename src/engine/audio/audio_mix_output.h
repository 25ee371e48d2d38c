// audio_mix_output.h: the finished mix as other systems see it. Up to four captures each collect
// every frame the mixer produces until their owner reads them; pacing makes each update mix one
// recorded frame's worth (rate / fps) instead of what the sound card asks for, and sends nothing
// to the card. The audio system makes it at init and registers it as "AudioMixOutput".
// Callers: screen recording and other readers of the mix; the audio system and its mixer.
// Threads: the audio system's thread only.
// Errors: one ERROR line and 0 for a fifth capture or a pace at another rate.
// Never: lets an unread capture grow past AUDIO_CAPTURE_MAX_SECONDS: the oldest frames are
// dropped and counted instead.
#pragma once

#include "engine/audio/audio.h"

#define AUDIO_CAPTURE_COUNT 4
// An unread capture keeps at most this many seconds of the newest frames.
#define AUDIO_CAPTURE_MAX_SECONDS 8

struct AudioCapture {
    u32 running;
    f32* buffer;   // interleaved frames of `channels` samples
    u64 frames;    // collected since the last read
    u64 capacity;  // frames
    u64 dropped;   // oldest frames dropped because the capture was not read in time
};

struct AudioMixOutput {
    Allocator* allocator;
    u32 sample_rate;
    u32 channels;
    AudioCapture captures[AUDIO_CAPTURE_COUNT];
    u32 pace_fps;  // 0: not paced
    u32 pace_depth;
    u64 paced_updates;
    u64 paced_frames;
};

AudioMixOutput* audio_mix_output(AudioSystem* system);
void audio_mix_output_register(AudioSystem* system);
// Capture number 1..4, or 0 when all run.
u32 audio_capture_begin(AudioMixOutput* mix);
// The frames collected since the last read (the count restarts at 0); null and 0 for a number
// outside 1..4 or a capture that is not running. Valid until the next mix.
const f32* audio_capture_read(AudioMixOutput* mix, u32 number, u64* out_frames);
u64 audio_capture_dropped(const AudioMixOutput* mix, u32 number);
void audio_capture_end(AudioMixOutput* mix, u32 number);
u32 audio_system_pace_begin(AudioMixOutput* mix, u32 fps);
void audio_system_pace_end(AudioMixOutput* mix);
// The mixer's hand-over of n frames of the final mix to every running capture.
void audio_mix_output_append(AudioMixOutput* mix, const f32* samples, u32 frames);
// Frames the next paced update mixes (advances the pacing); 0 when dt is not positive.
u32 audio_mix_output_paced_frames(AudioMixOutput* mix, f32 dt);
