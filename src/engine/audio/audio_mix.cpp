// The mixer: bus gains and ramps, the bus and send effects, the master sum, the soft clip, and the
// hand-over to the captures and the sound output.
#include <string.h>

#include "engine/audio/audio.h"
#include "engine/audio/audio_mix_output.h"
#include "os/os_audio.h"
#include "os/os_time.h"

f32 audio_soft_clip(f32 x) {
    if (x <= -1.65f) return -0.9862875f;
    if (x >= 1.65f) return 0.9862875f;
    return 0.87f * x - 0.1f * x * x * x;
}

// Grows a buffer of stereo frames through the system's allocator (never shrinks).
static f32* grow(AudioSystem* s, f32* buffer, u32 frames) {
    return (f32*)s->allocator->realloc(s->allocator->user, buffer, (u64)frames * 2 * sizeof(f32), 0);
}

static bool ensure_buffers(AudioSystem* s, u32 n) {
    if (n <= s->buffer_frames) return true;
    for (u32 b = 0; b < AUDIO_BUS_COUNT; b++) {
        f32* p = grow(s, s->bus_buffers[b], n);
        if (!p) return false;
        s->bus_buffers[b] = p;
    }
    f32* out = grow(s, s->out, n);
    if (!out) return false;
    s->out = out;
    f32* send = grow(s, s->send_buffer, n);
    if (!send) return false;
    s->send_buffer = send;
    s->buffer_frames = n;
    return true;
}

void audio_mix(AudioSystem* s, f32 dt, u32 n) {
    s->time += dt;
    if (n < 1) {
        memset(s->tap_frames, 0, sizeof s->tap_frames);
        return;
    }
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++)
        s->bus_gain[k] = s->bus_ramp[k].active ? audio_ramp_eval(&s->bus_ramp[k], s->time) : s->bus_target[k];
    if (!ensure_buffers(s, n)) return;
    u64 samples = (u64)n * 2;
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++) memset(s->bus_buffers[k], 0, samples * sizeof(f32));
    if (s->send_fn) memset(s->send_buffer, 0, samples * sizeof(f32));
    bool produced = s->send_fn != nullptr;
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++) produced = produced || s->bus_fn[k];

    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++) {
        if (!s->tap_enabled[k]) continue;
        if (s->tap_capacity[k] < n) {
            f32* p = grow(s, s->tap_buffers[k], n);
            if (!p) continue;
            s->tap_buffers[k] = p;
            s->tap_capacity[k] = n;
        }
        memcpy(s->tap_buffers[k], s->bus_buffers[k], samples * sizeof(f32));
        s->tap_frames[k] = n;
    }
    for (u32 k = 1; k < AUDIO_BUS_COUNT; k++)
        if (s->bus_fn[k]) s->bus_fn[k](s->bus_user[k], s->bus_buffers[k], n, s->sample_rate);
    f32* master = s->bus_buffers[AUDIO_BUS_MASTER];
    for (u32 k = 1; k < AUDIO_BUS_COUNT; k++) {
        f32 g = s->bus_gain[k];
        const f32* bus = s->bus_buffers[k];
        for (u64 j = 0; j < samples; j++) master[j] += g * bus[j];
    }
    if (s->send_fn) {
        s->send_fn(s->send_user, s->send_buffer, n, s->sample_rate);
        for (u64 j = 0; j < samples; j++) master[j] += s->send_buffer[j];
    }
    if (s->bus_fn[AUDIO_BUS_MASTER])
        s->bus_fn[AUDIO_BUS_MASTER](s->bus_user[AUDIO_BUS_MASTER], master, n, s->sample_rate);
    f32 g0 = s->bus_gain[AUDIO_BUS_MASTER];
    for (u64 j = 0; j < samples; j++) s->out[j] = 0.95f * audio_soft_clip(g0 * master[j]);

    AudioMixOutput* m = s->mix_output;
    if (m) audio_mix_output_append(m, s->out, n);
    if (produced && !(m && m->pace_fps)) {
        os_audio_write(s->out, n);
        s->last_send_ns = os_now_ns();
        s->last_send_frames = n;
        s->last_send_queued = os_audio_queued_frames();
    }
    s->frames_mixed += n;
}
