// The Microphone record: the platform capture delivered at the caller's rate.
#include "lib/audio/microphone.h"

#include <math.h>
#include <string.h>

#include "os/os_mic.h"

u32 mic_open(Microphone* mic, const MicrophoneDesc* desc) {
    if (!mic->allocator_made) {
        Arena* arena = ARENA_CREATE(QV_KB(256), QV_KB(64));
        if (!arena) return 0;
        arena_allocator(&mic->allocator, arena);
        mic->allocator_made = 1;
    }
    // A reopen keeps the converter, its scratch and the arena they live in.
    Microphone kept = *mic;
    memset(mic, 0, sizeof *mic);
    mic->resampler = kept.resampler;
    mic->scratch = kept.scratch;
    mic->allocator = kept.allocator;
    mic->resampler_built = kept.resampler_built;
    mic->built_native = kept.built_native;
    mic->built_output = kept.built_output;
    mic->allocator_made = 1;
    mic->requested_rate = desc ? desc->sample_rate : 0;
    OsMicDesc os = {1, 1, 1, {0, 0}};
    if (desc) {
        os.echo_cancel = desc->no_echo_cancel == 0;
        os.noise_suppression = desc->no_noise_suppression == 0;
        os.auto_gain = desc->no_auto_gain == 0;
        os.reserved[0] = desc->reserved[0];
        os.reserved[1] = desc->reserved[1];
    }
    if (!os_mic_start(&os)) return 0;
    mic->open = 1;
    return 1;
}

void mic_close(Microphone* mic) {
    if (!mic->open) return;
    os_mic_stop();
    mic->open = 0;
}

// Settles the capture rate against the requested one, once per open or rate change.
static u32 mic_resolve(Microphone* mic) {
    if (!mic->open) return 0;
    u32 native = os_mic_sample_rate();
    if (native == 0) return 0;
    if (mic->configured && native == mic->native_rate) return 1;
    mic->native_rate = native;
    if (mic->requested_rate == 0 || mic->requested_rate == native) {
        mic->output_rate = native;
        mic->passthrough = 1;
        mic->ratio = 1.0f;
    } else {
        mic->output_rate = mic->requested_rate;
        mic->passthrough = 0;
        mic->ratio = (f32)native / (f32)mic->requested_rate;
        if (mic->resampler_built && mic->built_native == native && mic->built_output == mic->requested_rate) {
            audio_resampler_reset(&mic->resampler);
        } else {
            // The arena holds only the converter and the scratch: a converter for another pair
            // takes the room of the last one, or a few changes of rate would run the arena out.
            if (mic->resampler_built) {
                mic->allocator.reset(mic->allocator.user);
                mic->scratch = nullptr;
            }
            audio_resampler_init(&mic->resampler, (f32)native, (f32)mic->requested_rate, &mic->allocator);
            mic->resampler_built = 1;
            mic->built_native = native;
            mic->built_output = mic->requested_rate;
        }
        if (!mic->scratch)
            mic->scratch = (f32*)mic->allocator.alloc(mic->allocator.user, MIC_SCRATCH_SAMPLES * sizeof(f32), 16, 1);
        if (!mic->scratch || !mic->resampler.history) return 0;
    }
    mic->configured = 1;
    return 1;
}

i64 mic_read(Microphone* mic, f32* dst, i64 n) {
    if (!dst || n <= 0 || !mic_resolve(mic)) return 0;
    if (mic->passthrough) return os_mic_read(dst, n);
    AudioResampler* r = &mic->resampler;
    i64 d = 0;
    while (d < n) {
        // The native samples the outputs still wanted need beyond those the converter holds: the
        // last one reads 16 past its position. Asking for more would pile up in the converter's
        // history read after read until it overflows and drops captured samples.
        i64 room = n - d < 0x7fffffff ? n - d : 0x7fffffff;
        f64 last = r->position + (f64)(room - 1) * r->step;
        f64 need = floor(last) + AUDIO_RESAMPLER_HALF_WIDTH + 1.0 - (f64)r->count;
        i64 want = need < 1.0 ? 0 : need < MIC_SCRATCH_SAMPLES ? (i64)need : MIC_SCRATCH_SAMPLES;
        i64 got = want ? os_mic_read(mic->scratch, want) : 0;
        i32 made = audio_resample(r, mic->scratch, (i32)got, dst + d, (i32)room);
        d += made;
        if (got < want || made == 0) break;
    }
    return d;
}

i64 mic_available(Microphone* mic) {
    if (!mic_resolve(mic)) return 0;
    i64 count = os_mic_available();
    return mic->passthrough ? count : (i64)((f64)count / mic->ratio);
}

u32 mic_running(const Microphone* mic) {
    return mic->open && os_mic_running();
}

u32 mic_channels(const Microphone*) {
    return os_mic_channels();
}

u32 mic_sample_rate(Microphone* mic) {
    return mic_resolve(mic) ? mic->output_rate : 0;
}

void mic_set_rate(Microphone* mic, u32 rate) {
    if (!mic->open || rate == mic->requested_rate) return;
    mic->requested_rate = rate;
    mic->configured = 0;
}

void mic_update(Microphone*) {
    os_mic_update();
}
