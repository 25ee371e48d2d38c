// The mixer: voice gains (fades, volume, distance, pan), culling to the loudest voices, resampling
// (cubic for PCM and QOA, linear for push streams), the end-of-data tail, bus gains and ramps, the
// bus and send effects, the master sum, the soft clip, and the hand-over to the captures and the
// sound output.
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "engine/audio/audio.h"
#include "engine/audio/audio_mix_output.h"
#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "lib/thread_context.h"
#include "os/os_audio.h"
#include "os/os_time.h"

#define FRAC_SCALE (1.0f / 4294967296.0f)
#define TAIL_DECAY 0.94f
#define TAIL_END 0.001f

f32 audio_soft_clip(f32 x) {
    // The cubic reaches +-0.9862875 at +-1.65 and is held there: clamping first is the same curve,
    // without branches, so the output loop vectorises.
    x = x < -1.65f ? -1.65f : x > 1.65f ? 1.65f : x;
    // NaN comes from a mix that overflowed (inf - inf, a muted master times inf) or a bus effect
    // gone wrong: silence, never a value the device cannot play.
    x = x == x ? x : 0.0f;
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

// The per-mix lists, from the calling thread's temporary arena.
struct MixLists {
    u32* candidates;
    u64* removal;
    u32 removal_count;
};

static void removal_push(AudioSystem* s, MixLists* l, u32 index) {
    l->removal[l->removal_count++] = audio_voice_at(s, index);
}

// Distance factor and the two pan gains of a voice, before volume and fade.
static f32 voice_place(const AudioSystem* s, const AudioVoice* v, f32* pl, f32* pr) {
    if (!v->spatial) {
        f32 theta = (v->pan + 1.0f) * 0.7853982f;
        *pl = cosf(theta);
        *pr = sinf(theta);
        return 1.0f;
    }
    f32 dx = v->location[0] - s->listener_position[0];
    f32 dy = v->location[1] - s->listener_position[1];
    f32 dz = v->location[2] - s->listener_position[2];
    f32 d = sqrtf(dx * dx + dy * dy + dz * dz);
    f32 w = 1.0f;
    if (v->atten != AUDIO_ATTEN_NONE && v->min_distance < v->max_distance) {
        f32 lo = v->min_distance, hi = v->max_distance;
        f32 c = d < lo ? lo : d > hi ? hi : d;
        f32 g;
        if (v->atten == AUDIO_ATTEN_LINEAR)
            g = 1.0f - (c - lo) / (hi - lo);
        else if (v->atten == AUDIO_ATTEN_EXP)
            g = 1.0f / (c / lo);
        else
            g = lo / c;
        f32 fall = 1.0f - d / hi;
        w = (fall > 0.0f ? fall : 0.0f) * g;
    }
    *pl = *pr = 1.0f;
    if (d > 0.00001f) {
        const f32* f = s->listener_forward;
        const f32* u = s->listener_up;
        f32 rx = f[1] * u[2] - f[2] * u[1], ry = f[2] * u[0] - f[0] * u[2], rz = f[0] * u[1] - f[1] * u[0];
        f32 len = sqrtf(rx * rx + ry * ry + rz * rz);
        f32 side = len > 0.0f ? (rx * dx + ry * dy + rz * dz) / (len * d) : 0.0f;
        *pl = 0.6f - 0.4f * side;
        *pr = 0.6f + 0.4f * side;
    }
    return w;
}

// Step 2 for one voice: its fade, volume, distance, gain and channel targets.
static void voice_gains(AudioSystem* s, MixLists* l, u32 index) {
    AudioVoice* v = (AudioVoice*)s->voices.items + index;
    f32 h = 1.0f;
    if (v->state == AUDIO_VOICE_PAUSING || v->state == AUDIO_VOICE_STOPPING) {
        if (!v->fade.active) {
            h = v->fade.to;
        } else if (s->time >= v->fade.end) {
            h = audio_ramp_eval(&v->fade, s->time);
            // A pause holds once this mix has ramped it to silence (the end of audio_mix).
            if (v->state == AUDIO_VOICE_STOPPING) removal_push(s, l, index);
        } else {
            h = audio_ramp_eval(&v->fade, s->time);
        }
    }
    if (v->volume_ramp.active) v->volume = audio_ramp_eval(&v->volume_ramp, s->time);
    f32 pl, pr;
    f32 w = voice_place(s, v, &pl, &pr);
    v->attenuation = w;
    v->gain = v->volume * s->bus_gain[v->bus] * h * w;
    v->target_left = v->volume * h * w * pl;
    v->target_right = v->volume * h * w * pr;
}

// Step 4: the loudest max_mixed_voices voices that are not paused, into mix_order; the rest are
// culled by their cull mode. Returns how many were chosen.
static u32 choose_voices(AudioSystem* s, MixLists* l, u32 n) {
    AudioVoice* items = (AudioVoice*)s->voices.items;
    u32 count = 0;
    for (u32 i = 0; i < s->voices.count; i++)
        if (items[i].state != AUDIO_VOICE_PAUSED) l->candidates[count++] = i;
    u32 m = count < s->max_mixed_voices ? count : s->max_mixed_voices;
    for (u32 k = 0; k < m; k++) {
        u32 best = k;
        for (u32 j = k + 1; j < count; j++) {
            const AudioVoice* a = &items[l->candidates[j]];
            const AudioVoice* b = &items[l->candidates[best]];
            if (a->gain > b->gain || (a->gain == b->gain && a->sequence < b->sequence)) best = j;
        }
        u32 t = l->candidates[k];
        l->candidates[k] = l->candidates[best];
        l->candidates[best] = t;
        s->mix_order[k] = l->candidates[k];
    }
    for (u32 k = m; k < count; k++) {
        AudioVoice* v = &items[l->candidates[k]];
        if (v->cull_mode == AUDIO_CULL_STOP) {
            v->state = AUDIO_VOICE_STOPPING;
            audio_ramp_start(&v->fade, 1.0f, 0.0f, s->time, 0.0f);
        } else if (v->cull_mode == AUDIO_CULL_ADVANCE) {
            AudioSource* src = audio_source_get(s, v->source);
            if (!src || !src->ready || src->frames == 0) continue;
            u64 span = (u64)src->frames << 32;
            // A voice that does not loop stops at its source's end: added on while culled, its
            // position would wrap 64 bits and bring it back into the source.
            if (!v->loop && v->position >= span) continue;
            v->position += (u64)n * v->step;
            if (v->position >= span) v->position = v->loop ? v->position % span : span;
            v->frames_advanced += n;
        }
    }
    return m;
}

f32 audio_sample_nearest(const AudioSource* src, i64 i, u32 c, u32 loop) {
    u32 k = audio_sample_index(i, src->frames, loop);
    return (f32)audio_load_i16(src->samples, (u64)k * src->channels + c) * (1.0f / 32768.0f);
}

static f32 pcm_cubic(const AudioSource* src, i64 i, f32 f, u32 c, u32 loop) {
    if (i >= 1 && i + 2 < (i64)src->frames) {
        // All four taps inside the source: no index rules to apply.
        const f32 k = 1.0f / 32768.0f;
        u64 at = (u64)i * src->channels + c, ch = src->channels;
        f32 p1 = (f32)audio_load_i16(src->samples, at) * k;
        if (f == 0.0f) return p1;
        return audio_cubic((f32)audio_load_i16(src->samples, at - ch) * k, p1,
                           (f32)audio_load_i16(src->samples, at + ch) * k,
                           (f32)audio_load_i16(src->samples, at + 2 * ch) * k, f);
    }
    if (f == 0.0f) return audio_sample_nearest(src, i, c, loop);
    return audio_cubic(audio_sample_nearest(src, i - 1, c, loop), audio_sample_nearest(src, i, c, loop),
                       audio_sample_nearest(src, i + 1, c, loop), audio_sample_nearest(src, i + 2, c, loop), f);
}

// The end-of-data fade from the last samples read; ends the voice once it is inaudible.
static void tail_frame(AudioSystem* s, MixLists* l, AudioVoice* v, u32 index, f32* left, f32* right) {
    if (!v->tail_active) {
        v->tail_active = 1;
        v->tail_gain = 1.0f;
    }
    *left = v->tail_gain * v->last_left;
    *right = v->tail_gain * v->last_right;
    v->tail_gain *= TAIL_DECAY;
    if (v->tail_gain < TAIL_END && v->state != AUDIO_VOICE_STOPPING) {
        v->state = AUDIO_VOICE_STOPPING;
        removal_push(s, l, index);
    }
}

// One output frame of a voice; advances its position.
static void voice_frame(AudioSystem* s, MixLists* l, AudioVoice* v, u32 index, const AudioSource* src, f32* left,
                        f32* right) {
    i64 pi = (i64)(v->position >> 32);
    f32 f = (f32)(u32)v->position * FRAC_SCALE;
    *left = *right = 0.0f;
    if (src->kind == AUDIO_SOURCE_STREAM) {
        // A ring of no bytes (a byte size under one frame) never holds a frame to read.
        bool ok = src->channels < 1 || src->channels > 2 ||
                  (src->ring.capacity != 0 && ring_sample_at(&src->ring, src->channels, (f32)pi + f, left, right));
        if (ok) {
            v->last_left = *left;
            v->last_right = *right;
            v->tail_active = 0;
            v->position += v->step;
            v->frames_advanced++;
        } else if (src->ended) {
            tail_frame(s, l, v, index, left, right);
        }
        return;
    }
    if (!v->loop && pi >= (i64)src->frames) {
        tail_frame(s, l, v, index, left, right);
        return;
    }
    u32 ch = src->channels;
    if (src->kind == AUDIO_SOURCE_PCM) {
        *left = pcm_cubic(src, pi, f, 0, v->loop);
        *right = ch > 1 ? pcm_cubic(src, pi, f, 1, v->loop) : *left;
    } else if (v->decoder) {
        *left = qoa_voice_sample(v->decoder, ch, src->frames, pi, f, 0, v->loop);
        *right = ch > 1 ? qoa_voice_sample(v->decoder, ch, src->frames, pi, f, 1, v->loop) : *left;
    }
    v->last_left = *left;
    v->last_right = *right;
    v->position += v->step;
    v->frames_advanced++;
    u64 span = (u64)src->frames << 32;
    if (v->loop && span && v->position >= span) v->position %= span;
}

// Takes the whole frames a push-stream voice consumed out of its ring, then holds a live stream
// under its latency cap by dropping its oldest frames.
static void stream_consume(AudioVoice* v, AudioSource* src) {
    SampleRing* r = &src->ring;
    if (r->capacity == 0) return;
    u32 stride = r->frame ? r->frame : src->channels * 2;
    u64 held = ring_count(r) / stride;
    u64 w = v->position >> 32;
    if (w > held) w = held;  // a fast voice never reads past the write offset
    if (w > 0) {
        r->read = (u32)((r->read + w * stride) % r->capacity);
        v->position -= w << 32;
    }
    u32 b = ring_count(r) / stride;
    if (src->max_buffered && b > src->max_buffered) {
        u32 drop = b - src->max_buffered;
        r->read = (u32)((r->read + (u64)drop * stride) % r->capacity);
        src->dropped += drop;
    }
}

// Frame i of n on a bus's per-mix gain ramp that ends exactly on `to`; `back` is (from - to) / n.
static inline f32 bus_ramp_gain(f32 to, f32 back, u32 n, u32 i) {
    return to + back * (f32)(i32)(n - 1 - i);
}

// One frame of a voice into its bus (and the send), its gains stepped first.
static inline void mix_frame(f32* bus, f32* send, f32 level, u32 i, f32 left, f32 right, f32 sl, f32 sr, f32* gl,
                             f32* gr) {
    *gl += sl;
    *gr += sr;
    bus[2 * i] += *gl * left;
    bus[2 * i + 1] += *gr * right;
    if (send) {
        send[2 * i] += left * *gl * level;
        send[2 * i + 1] += right * *gr * level;
    }
}

// Step 6 for one chosen voice: n frames into its bus (and the send), gains ramped per sample.
static void render_voice(AudioSystem* s, MixLists* l, u32 index, u32 n) {
    AudioVoice* v = (AudioVoice*)s->voices.items + index;
    AudioSource* src = audio_source_get(s, v->source);
    if (!src || !src->ready || (src->kind != AUDIO_SOURCE_STREAM && src->frames == 0)) {
        v->gain_left = v->target_left;
        v->gain_right = v->target_right;
        // A source that holds no frames has nothing to play, looping or not: its voice ends now
        // instead of waiting for data that never comes.
        if (src && src->ready && v->state != AUDIO_VOICE_STOPPING) {
            v->state = AUDIO_VOICE_STOPPING;
            removal_push(s, l, index);
        }
        return;
    }
    f32 sl = (v->target_left - v->gain_left) / (f32)n;
    f32 sr = (v->target_right - v->gain_right) / (f32)n;
    f32* bus = s->bus_buffers[v->bus];
    f32* send = s->send_fn && v->send > 0.0f ? s->send_buffer : nullptr;
    f32 gl = v->gain_left, gr = v->gain_right;
    u32 i = 0;
    // PCM at whole-frame steps (the source at the output's rate, or an integer multiple): no
    // interpolation and no index rules inside the source, run by run up to its end.
    u32 ch = src->channels;
    if (src->kind == AUDIO_SOURCE_PCM && (ch == 1 || ch == 2) && (u32)v->step == 0 && (u32)v->position == 0 &&
        v->step != 0) {
        u64 stride = v->step >> 32;
        u64 span = (u64)src->frames << 32;
        while (i < n && (v->position >> 32) < src->frames) {
            u64 pi = v->position >> 32;
            u64 readable = (src->frames - pi + stride - 1) / stride;
            u32 run = readable < n - i ? (u32)readable : n - i;
            f32 left = 0.0f, right = 0.0f;
            if (sl == 0.0f && sr == 0.0f && !send && ch == 2 && stride == 1) {
                // Steady gains on a stereo source read in order: a plain scaled sum that vectorises.
                const u8* from = (const u8*)src->samples + pi * 4;
                f32* to = bus + 2 * (u64)i;
                f32 kl = gl * (1.0f / 32768.0f), kr = gr * (1.0f / 32768.0f);
                __m128 gains = _mm_setr_ps(kl, kr, kl, kr);
                u32 k = 0;
                for (; k + 4 <= run; k += 4) {  // four frames: eight i16 to eight f32
                    __m128i x = _mm_loadu_si128((const __m128i*)(from + 4 * (u64)k));
                    __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
                    __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16));
                    _mm_storeu_ps(to + 2 * k, _mm_add_ps(_mm_loadu_ps(to + 2 * k), _mm_mul_ps(lo, gains)));
                    _mm_storeu_ps(to + 2 * k + 4, _mm_add_ps(_mm_loadu_ps(to + 2 * k + 4), _mm_mul_ps(hi, gains)));
                }
                for (; k < run; k++) {
                    to[2 * k] += kl * (f32)audio_load_i16(from, 2 * (u64)k);
                    to[2 * k + 1] += kr * (f32)audio_load_i16(from, 2 * (u64)k + 1);
                }
                left = (f32)audio_load_i16(from, 2 * (u64)(run - 1)) * (1.0f / 32768.0f);
                right = (f32)audio_load_i16(from, 2 * (u64)(run - 1) + 1) * (1.0f / 32768.0f);
                i += run;
            } else {
                for (u32 k = 0; k < run; k++, i++) {
                    u64 at = (pi + k * stride) * ch;
                    left = (f32)audio_load_i16(src->samples, at) * (1.0f / 32768.0f);
                    right = ch == 2 ? (f32)audio_load_i16(src->samples, at + 1) * (1.0f / 32768.0f) : left;
                    mix_frame(bus, send, v->send, i, left, right, sl, sr, &gl, &gr);
                }
            }
            v->last_left = left;
            v->last_right = right;
            v->position += (u64)run * v->step;
            v->frames_advanced += run;
            if (!v->loop) break;
            if (v->position >= span) v->position %= span;
        }
    }
    for (; i < n; i++) {
        f32 left, right;
        voice_frame(s, l, v, index, src, &left, &right);
        mix_frame(bus, send, v->send, i, left, right, sl, sr, &gl, &gr);
    }
    v->gain_left = v->target_left;
    v->gain_right = v->target_right;
    if (src->kind == AUDIO_SOURCE_STREAM) stream_consume(v, src);
}

void audio_mix(AudioSystem* s, f32 dt, u32 n) {
    // Buffers that cannot grow to this mix leave everything as it was, for the next mix to do: a
    // fade that ended here would otherwise have its voice's removal dropped for good.
    if (n >= 1 && !ensure_buffers(s, n)) return;
    s->time += dt;
    if (n < 1) {
        memset(s->tap_frames, 0, sizeof s->tap_frames);
        return;
    }
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    MixLists lists = {};
    u32 voices = s->voices.count;
    lists.candidates = (u32*)arena_push(scope.arena, (u64)(voices ? voices : 1) * sizeof(u32), 4, 0);
    // A voice is listed at most twice: its fade's end and its data's end.
    lists.removal = (u64*)arena_push(scope.arena, (u64)(voices ? voices : 1) * 2 * sizeof(u64), 8, 0);
    for (u32 i = 0; i < voices; i++) voice_gains(s, &lists, i);
    f32 bus_from[AUDIO_BUS_COUNT];  // where the last mix ended: this one ramps on from there
    memcpy(bus_from, s->bus_gain, sizeof bus_from);
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++)
        s->bus_gain[k] = s->bus_ramp[k].active ? audio_ramp_eval(&s->bus_ramp[k], s->time) : s->bus_target[k];
    u32 m = choose_voices(s, &lists, n);
    u64 samples = (u64)n * 2;
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++) memset(s->bus_buffers[k], 0, samples * sizeof(f32));
    if (s->send_fn) memset(s->send_buffer, 0, samples * sizeof(f32));
    bool produced = m > 0 || s->send_fn != nullptr;
    for (u32 k = 0; k < AUDIO_BUS_COUNT; k++) produced = produced || s->bus_fn[k];
    u32 bus_used = 0;
    if (produced)
        for (u32 k = 0; k < m; k++) {
            bus_used |= 1u << ((AudioVoice*)s->voices.items)[s->mix_order[k]].bus;
            render_voice(s, &lists, s->mix_order[k], n);
        }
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
        if (!(bus_used & 1u << k) && !s->bus_fn[k]) continue;  // silent: adds nothing
        f32 g = s->bus_gain[k], back = (bus_from[k] - g) / (f32)n;
        const f32* bus = s->bus_buffers[k];
        for (u32 i = 0; i < n; i++) {
            f32 gi = bus_ramp_gain(g, back, n, i);
            master[2 * i] += gi * bus[2 * i];
            master[2 * i + 1] += gi * bus[2 * i + 1];
        }
    }
    if (s->send_fn) {
        s->send_fn(s->send_user, s->send_buffer, n, s->sample_rate);
        for (u64 j = 0; j < samples; j++) master[j] += s->send_buffer[j];
    }
    if (s->bus_fn[AUDIO_BUS_MASTER])
        s->bus_fn[AUDIO_BUS_MASTER](s->bus_user[AUDIO_BUS_MASTER], master, n, s->sample_rate);
    f32 g0 = s->bus_gain[AUDIO_BUS_MASTER], back0 = (bus_from[AUDIO_BUS_MASTER] - g0) / (f32)n;
    for (u32 i = 0; i < n; i++) {
        f32 gi = bus_ramp_gain(g0, back0, n, i);
        s->out[2 * i] = 0.95f * audio_soft_clip(gi * master[2 * i]);
        s->out[2 * i + 1] = 0.95f * audio_soft_clip(gi * master[2 * i + 1]);
    }

    AudioMixOutput* mix = s->mix_output;
    if (mix) audio_mix_output_append(mix, s->out, n);
    if (produced && !(mix && mix->pace_fps)) {
        os_audio_write(s->out, n);
        s->last_send_ns = os_now_ns();
        s->last_send_frames = n;
        s->last_send_queued = os_audio_queued_frames();
    }
    s->frames_mixed += n;
    // Pauses whose fade ended are at silence now; a resume ramps up from there.
    for (u32 i = 0; i < s->voices.count; i++) {
        AudioVoice* v = (AudioVoice*)s->voices.items + i;
        if (v->state != AUDIO_VOICE_PAUSING || v->fade.active) continue;
        v->state = AUDIO_VOICE_PAUSED;
        v->gain_left = v->gain_right = 0.0f;
    }
    // The last listed first: a removal moves the pool's last voice into the hole.
    for (u32 k = lists.removal_count; k-- > 0;) audio_voice_remove(s, lists.removal[k]);
    temp_scope_end(scope);
}
