// audio_voice.h: voices, each one playing instance of a source with its own position (32.32 fixed
// point in source frames), rate, volume, pan or 3D placement, bus, loop flag, fades and stops.
// Voices live in the audio system's voice pool under handles; when the pool is full a new voice
// takes the place of the oldest unprotected one. The mixer (audio_mix.cpp) renders them.
// Callers: the application, video playback (which reads a voice's position for picture sync).
// Threads: the audio system's thread; audio_voice_position also reads the output's counters.
// Errors: invalid handles do nothing or give 0; a non-finite rate, volume, pan, fade, send,
// location or seek is refused (ignored); the pool-full, stream-loop and QOA-decoder cases log one
// WARN line each.
// Never: frees a voice's source under another holder (voices hold a reference each).
#pragma once

#include "engine/audio/audio.h"

enum AudioVoiceState {
    AUDIO_VOICE_PLAYING = 0,
    AUDIO_VOICE_PAUSING = 1,
    AUDIO_VOICE_PAUSED = 2,
    AUDIO_VOICE_STOPPING = 3,
};

enum AudioCullMode {
    AUDIO_CULL_HOLD = 0,
    AUDIO_CULL_STOP = 1,
    AUDIO_CULL_ADVANCE = 2,
};

// All optional: a null pointer means all zeros.
struct AudioVoiceParams {
    f32 volume;  // not above 0: 1
    f32 rate;    // not above 0: 1
    f32 pan;     // -1 left .. 1 right, for voices that are not spatial
    u32 loop;    // ignored on push streams
    u32 bus;     // AudioBus below AUDIO_BUS_COUNT (the caller guarantees it)
    f32 start_time;  // seconds into the source (not for push streams)
    f32 fade_in;     // seconds from silence; 0: none
    u32 is_protected;
    u32 cull_mode;  // AudioCullMode
    f32 send;       // clamped to 0..1
    u32 spatial;
    f32 location[3];
    u32 atten;         // AudioAttenModel
    f32 min_distance;  // not above 0: 5
    f32 max_distance;  // not above 0: 100
};

struct AudioVoice {
    u64 source;
    u32 state;
    u32 bus;
    u32 loop;
    u32 is_protected;
    u32 cull_mode;
    u64 position;  // source frames, 32.32
    u64 step;      // position increment per output frame, 32.32; at most 65536 frames
    u64 frames_advanced;
    u32 sequence;  // older voices have smaller numbers
    f32 volume;
    f32 send;
    f32 rate;
    f32 pan;
    f32 gain;  // volume x bus gain x fade x attenuation of the last mix; orders culling
    f32 gain_left, gain_right;      // reached at the end of the last mix
    f32 target_left, target_right;  // what the next mix ramps to
    u32 spatial;
    f32 location[3];
    u32 atten;
    f32 min_distance, max_distance;
    f32 attenuation;
    u32 tail_active;  // the end-of-data fade runs
    f32 tail_gain;
    f32 last_left, last_right;
    AudioRamp volume_ramp;
    AudioRamp fade;  // pause or stop, 1 -> 0
    AudioQoaVoiceDecoder* decoder;  // QOA sources; null when its set-up failed
};

u64 audio_voice_play(AudioSystem* system, u64 source, const AudioVoiceParams* params);
void audio_voice_stop(AudioSystem* system, u64 voice, f32 fade_seconds);
void audio_voice_set_paused(AudioSystem* system, u64 voice, u32 paused, f32 fade_seconds);
u32 audio_voice_alive(AudioSystem* system, u64 voice);
void audio_voice_set_volume(AudioSystem* system, u64 voice, f32 volume);
void audio_voice_fade_volume(AudioSystem* system, u64 voice, f32 target, f32 seconds);
void audio_voice_set_rate(AudioSystem* system, u64 voice, f32 rate);
void audio_voice_set_pan(AudioSystem* system, u64 voice, f32 pan);
void audio_voice_set_position(AudioSystem* system, u64 voice, const f32 location[3]);
void audio_voice_set_send(AudioSystem* system, u64 voice, f32 send);
void audio_voice_seek(AudioSystem* system, u64 voice, f32 seconds);
// Source frames heard now: the mixer's position less what the output still holds.
u64 audio_voice_position(AudioSystem* system, u64 voice);
u64 audio_voice_at(AudioSystem* system, u32 i);
// Every voice on the bus (all voices for the master bus) ends at the next mix, with no fade.
void audio_stop_bus(AudioSystem* system, u32 bus);

// The live voice, or null for an invalid handle.
AudioVoice* audio_voice_get(AudioSystem* system, u64 voice);
// Ends a voice now: its decoder back to the pool, its slot freed, its source reference released.
void audio_voice_remove(AudioSystem* system, u64 voice);
