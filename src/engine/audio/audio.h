// audio.h: the audio system, the engine's sound player: six mixing buses with gains, ramps,
// effect callbacks and taps, one send effect, the listener, and the mix output with its captures
// and offline pacing (audio_mix_output.h). One record per process (it opens the process's one
// sound output); no thread of its own: audio_system_update mixes, once per frame, exactly what
// the output can take, or one recorded frame's worth while paced.
// Callers: the application, or the video system for the audio system it holds.
// Threads: every operation on the one thread that made the system (the frame thread); the output's
// render thread meets it only through the output's FIFO. Clip sources follow reloads of their
// assets through the asset system's change listeners: data for those assets are put in on this
// thread too, and that asset system outlives this one (shutdown removes the listeners).
// Errors: failures are results; an output that cannot open is no error (mixing goes on, the output
// drains on the clock). Non-finite dt and gains are refused (ignored); a negative dt counts as 0.
// A mix whose buffers cannot grow is skipped whole: the clock, voices and fades stay as they were.
// Never: allocates per mix once its buffers reached the largest mix; frees its buffers one by one
// (they belong to the system's allocator).
#pragma once

#include "lib/base.h"
#include "lib/handle.h"
#include "lib/memory.h"

enum AudioBus {
    AUDIO_BUS_MASTER = 0,
    AUDIO_BUS_SFX = 1,
    AUDIO_BUS_MUSIC = 2,
    AUDIO_BUS_UI = 3,
    AUDIO_BUS_VOICE = 4,
    AUDIO_BUS_REPLAY = 5,
    AUDIO_BUS_COUNT = 6,
};

enum AudioAttenModel {
    AUDIO_ATTEN_INVERSE = 0,
    AUDIO_ATTEN_LINEAR = 1,
    AUDIO_ATTEN_EXP = 2,
    AUDIO_ATTEN_NONE = 3,
};

// AudioFileFormat, the stored form of a clip's sound, is the clip record's (asset_audio_clip.h).

// A zero field takes its default.
struct AudioSystemDesc {
    u32 max_voices;        // 128
    u32 max_mixed_voices;  // 32
    u32 max_sources;       // 64
};

// A timed linear change on the system's clock (seconds).
struct AudioRamp {
    f32 from;
    f32 to;
    f32 delta;
    f64 start;
    f64 end;
    u32 active;
};

// May change a buffer of interleaved stereo f32 in place.
typedef void AudioBusFn(void* user, f32* samples, u32 frames, u32 sample_rate);

struct AudioMixOutput;
struct AudioQoaVoiceDecoder;
struct AssetSystem;
struct AudioSource;

#define AUDIO_DECODER_CHANNELS 8

struct AudioSystem {
    Allocator* allocator;
    AssetSystem* assets;  // set by the last clip-source creation; resolves, follows and releases clip assets
    u32 sample_rate;
    u32 channels;  // always 2
    u32 max_voices;
    u32 max_mixed_voices;
    u32 max_sources;
    u64 frames_mixed;
    u64 last_send_ns;
    u64 last_send_frames;
    u64 last_send_queued;
    f64 time;             // the sum of the dt of every mix
    HandleArray voices;   // AudioVoice, audio_voice.h; allocated whole at init
    HandleArray sources;  // AudioSource, audio_source.h; allocated whole at init
    f32* bus_buffers[AUDIO_BUS_COUNT];
    u32 buffer_frames;  // capacity of the bus buffers, `out` and `send_buffer`
    f32 bus_gain[AUDIO_BUS_COUNT];
    f32 bus_target[AUDIO_BUS_COUNT];
    AudioRamp bus_ramp[AUDIO_BUS_COUNT];
    f32* out;
    f32 listener_position[3];
    f32 listener_forward[3];
    f32 listener_up[3];
    AudioBusFn* bus_fn[AUDIO_BUS_COUNT];
    void* bus_user[AUDIO_BUS_COUNT];
    f32* send_buffer;
    AudioBusFn* send_fn;
    void* send_user;
    u32 tap_enabled[AUDIO_BUS_COUNT];
    f32* tap_buffers[AUDIO_BUS_COUNT];
    u32 tap_capacity[AUDIO_BUS_COUNT];
    u32 tap_frames[AUDIO_BUS_COUNT];
    u32* mix_order;        // voice indices chosen by the last mix (capacity max_voices)
    u32 voice_sequence;    // start number of the next voice; starts at 1
    Arena* decoder_arena;  // the QOA voice decoders, made on first need
    AudioQoaVoiceDecoder* decoder_free[AUDIO_DECODER_CHANNELS];  // free decoders by channel count 1..8
    AudioMixOutput* mix_output;
};

AudioSystem* audio_system_init(AudioSystem* system, Allocator* allocator, const AudioSystemDesc* desc);
void audio_system_shutdown(AudioSystem* system);
void audio_system_update(AudioSystem* system, f32 dt);
u64 audio_system_frames_mixed(const AudioSystem* system);

// Bus arguments are AudioBus values below AUDIO_BUS_COUNT (the caller guarantees it).
// A bus's gain changes per sample, as a voice's does: set_gain's over the next mix, fade_gain's
// linearly over `seconds` of the mix clock.
void audio_bus_set_gain(AudioSystem* system, u32 bus, f32 gain);
void audio_bus_fade_gain(AudioSystem* system, u32 bus, f32 gain, f32 seconds);
void audio_bus_set_callback(AudioSystem* system, u32 bus, AudioBusFn* fn, void* user);
void audio_bus_set_tap(AudioSystem* system, u32 bus, u32 on);
// The tap's copy of the last mix (valid until the next one); null and 0 for a tap that is off.
const f32* audio_bus_tap_read(AudioSystem* system, u32 bus, u32* out_frames);
void audio_set_send_effect(AudioSystem* system, AudioBusFn* fn, void* user);
void audio_set_listener(AudioSystem* system, const f32 position[3], const f32 forward[3], const f32 up[3]);

// A sample index of a source of `frames` frames made readable: wrapped (a mathematical modulo)
// when looping, else clamped to the source; 0 for a source without frames.
static inline u32 audio_sample_index(i64 k, u32 frames, u32 loop) {
    if (frames == 0) return 0;
    if (loop) {
        i64 m = k % (i64)frames;
        return (u32)(m < 0 ? m + frames : m);
    }
    return k < 0 ? 0 : k >= (i64)frames ? frames - 1 : (u32)k;
}
// The Catmull-Rom cubic through p1 (f = 0) and p2 (f = 1).
static inline f32 audio_cubic(f32 p0, f32 p1, f32 p2, f32 p3, f32 f) {
    f32 a = 1.5f * (p1 - p2) + 0.5f * (p3 - p0);
    f32 b = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    f32 e = 0.5f * (p2 - p0);
    return ((a * f + b) * f + e) * f + p1;
}

// Starts a ramp from `from` to `to` over `seconds` (negative counts as 0) at clock `now`.
void audio_ramp_start(AudioRamp* ramp, f32 from, f32 to, f64 now, f32 seconds);
// The value of a ramp at clock t; stops it (active 0) once t reaches its end.
f32 audio_ramp_eval(AudioRamp* ramp, f64 t);
// Sample i of channel c of a PCM source (index rules of audio_sample_index), scaled to [-1, 1).
f32 audio_sample_nearest(const AudioSource* source, i64 i, u32 c, u32 loop);
// Mixes n frames (the only caller is audio_system_update).
void audio_mix(AudioSystem* system, f32 dt, u32 frames);
// The output's soft clip before its final x 0.95; NaN gives 0.
f32 audio_soft_clip(f32 x);
