// The audio system: init and shutdown around the sound output, the per-frame step, buses and
// the listener.
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "app/app.h"
#include "engine/audio/audio.h"
#include "engine/audio/audio_mix_output.h"
#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "lib/thread_context.h"
#include "os/os_audio.h"
#include "os/os_log.h"

AudioSystem* audio_system_init(AudioSystem* s, Allocator* allocator, const AudioSystemDesc* desc) {
    *s = {};
    s->allocator = allocator;
    os_audio_init(nullptr);
    s->sample_rate = os_audio_sample_rate();
    s->channels = 2;
    AudioSystemDesc d = desc ? *desc : AudioSystemDesc{};
    s->max_voices = d.max_voices ? d.max_voices : 128;
    s->max_mixed_voices = d.max_mixed_voices ? d.max_mixed_voices : 32;
    s->max_sources = d.max_sources ? d.max_sources : 64;
    handle_array_init_fixed(allocator, &s->voices, s->max_voices, sizeof(AudioVoice));
    handle_array_init_fixed(allocator, &s->sources, s->max_sources, sizeof(AudioSource));
    s->mix_order = (u32*)allocator->alloc(allocator->user, (u64)s->max_voices * sizeof(u32), 16, 1);
    s->voice_sequence = 1;
    for (u32 b = 0; b < AUDIO_BUS_COUNT; b++) s->bus_gain[b] = s->bus_target[b] = 1.0f;
    s->listener_forward[2] = -1.0f;
    s->listener_up[1] = 1.0f;
    if (is_main_thread())
        audio_mix_output_register(s);
    else
        audio_mix_output(s);
    return s;
}

void audio_system_shutdown(AudioSystem* s) {
    if (AudioMixOutput* m = s->mix_output) {
        for (u32 i = 0; i < AUDIO_CAPTURE_COUNT; i++) {
            AudioCapture* c = &m->captures[i];
            if (c->running)
                QV_LOG_WARN("engine",
                            "audio_system_shutdown: capture % is still running (a recording of this mix); it ends here",
                            i + 1);
            if (c->buffer) m->allocator->free(m->allocator->user, c->buffer);
            *c = {};
        }
        if (QvApp* app = qv_app_get()) qv_system_remove(app, "AudioMixOutput", m);
    }
    audio_source_set_assets(s, nullptr);  // no reload may call into this record after it
    // A window read still in flight would land in memory the caller frees after this.
    for (u32 i = 0; i < s->sources.count; i++) {
        AudioSource* src = (AudioSource*)s->sources.items + i;
        audio_qoa_file_free(src->qoa_file);
        src->qoa_file = nullptr;
    }
    if (s->decoder_arena) arena_destroy(s->decoder_arena);
    s->decoder_arena = nullptr;
    memset(s->decoder_free, 0, sizeof s->decoder_free);
    os_audio_shutdown();
}

u64 audio_system_frames_mixed(const AudioSystem* s) {
    return s->frames_mixed;
}

// Flush-to-zero and denormals-are-zero for the mix, the caller's control word restored after.
static void mix_guarded(AudioSystem* s, f32 dt, u32 frames) {
    u32 csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);
    audio_mix(s, dt, frames);
    _mm_setcsr(csr);
}

void audio_system_update(AudioSystem* s, f32 dt) {
    if (!isfinite(dt)) return;
    // The mix clock never runs back: every ramp would be read before its start, beyond its ends.
    if (dt < 0.0f) dt = 0.0f;
    for (u32 i = 0; i < s->sources.count; i++) {
        AudioSource* src = (AudioSource*)s->sources.items + i;
        if (!src->qoa_file) continue;
        qoa_file_poll(src->qoa_file);
        // A read that found the file shorter than its stated size ends the clip at its last whole frame.
        src->frames = src->qoa_file->samples;
    }
    AudioMixOutput* m = s->mix_output;
    if (m && m->pace_fps) {
        u32 n = audio_mix_output_paced_frames(m, dt);
        if (n) mix_guarded(s, dt, n);
        return;
    }
    u32 n = os_audio_writable_frames();
    if (n >= 1) mix_guarded(s, dt, n);
}

void audio_ramp_start(AudioRamp* r, f32 from, f32 to, f64 now, f32 seconds) {
    r->from = from;
    r->to = to;
    r->delta = to - from;
    r->start = now;
    r->end = now + (seconds > 0 ? seconds : 0);
    r->active = 1;
}

f32 audio_ramp_eval(AudioRamp* r, f64 t) {
    if (t >= r->end) {
        r->active = 0;
        return r->to;
    }
    f64 span = r->end - r->start;
    f64 f = span > 0 ? (t - r->start) / span : 1.0;
    return r->from + r->delta * (f32)f;
}

void audio_bus_set_gain(AudioSystem* s, u32 bus, f32 gain) {
    if (!isfinite(gain)) return;
    s->bus_target[bus] = gain;
    s->bus_ramp[bus].active = 0;
}

void audio_bus_fade_gain(AudioSystem* s, u32 bus, f32 gain, f32 seconds) {
    if (!isfinite(gain) || !isfinite(seconds)) return;
    audio_ramp_start(&s->bus_ramp[bus], s->bus_gain[bus], gain, s->time, seconds);
    s->bus_target[bus] = gain;
}

void audio_bus_set_callback(AudioSystem* s, u32 bus, AudioBusFn* fn, void* user) {
    if (!s || bus >= AUDIO_BUS_COUNT) return;
    s->bus_fn[bus] = fn;
    s->bus_user[bus] = fn ? user : nullptr;
}

void audio_bus_set_tap(AudioSystem* s, u32 bus, u32 on) {
    s->tap_enabled[bus] = on ? 1 : 0;
    if (!on) s->tap_frames[bus] = 0;
}

const f32* audio_bus_tap_read(AudioSystem* s, u32 bus, u32* out_frames) {
    *out_frames = 0;
    if (bus >= AUDIO_BUS_COUNT || !s->tap_enabled[bus]) return nullptr;
    *out_frames = s->tap_frames[bus];
    return s->tap_buffers[bus];
}

void audio_set_send_effect(AudioSystem* s, AudioBusFn* fn, void* user) {
    if (!s) return;
    s->send_fn = fn;
    s->send_user = user;
}

void audio_set_listener(AudioSystem* s, const f32 position[3], const f32 forward[3], const f32 up[3]) {
    // A listener that is not a finite number would pan and attenuate every spatial voice to NaN:
    // it is refused whole and the last one stays.
    const f32* given[3] = {position, forward, up};
    for (const f32* v : given)
        if (!isfinite(v[0]) || !isfinite(v[1]) || !isfinite(v[2])) return;
    memcpy(s->listener_position, position, sizeof s->listener_position);
    memcpy(s->listener_forward, forward, sizeof s->listener_forward);
    memcpy(s->listener_up, up, sizeof s->listener_up);
}
