// The mix output: captures (capped), pacing, and its entry in the engine system registry.
#include "engine/audio/audio_mix_output.h"

#include <string.h>

#include "app/app.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Lazily creates one record per audio system and hands each mixed block on to the captures. A
// block appended goes into the buffer of each running capture, and a read hands out that buffer
// and rewinds it, so the next append overwrites what was read. Pacing is separate state in the
// same record: nested begins share one rate, and running totals turn it into a frame count per
// update.
AudioMixOutput* audio_mix_output(AudioSystem* system) {
    if (!system->mix_output) {
        AudioMixOutput* m =
            (AudioMixOutput*)system->allocator->alloc(system->allocator->user, sizeof(AudioMixOutput), 16, 1);
        if (!m) return nullptr;
        m->allocator = system->allocator;
        m->sample_rate = system->sample_rate;
        m->channels = system->channels;
        system->mix_output = m;
    }
    return system->mix_output;
}

void audio_mix_output_register(AudioSystem* system) {
    AudioMixOutput* m = audio_mix_output(system);
    if (QvApp* app = qv_app_get()) qv_system_set(app, fnv1a32("AudioMixOutput"), m);
}

u32 audio_capture_begin(AudioMixOutput* mix) {
    for (u32 i = 0; i < AUDIO_CAPTURE_COUNT; i++) {
        AudioCapture* c = &mix->captures[i];
        if (c->running) continue;
        // A buffer left by an earlier capture in this slot is reused at the size it grew to, since
        // ending a capture does not free it.
        if (!c->buffer) {
            c->capacity = mix->sample_rate / 2;
            c->buffer = (f32*)mix->allocator->alloc(
                mix->allocator->user, (c->capacity ? c->capacity : 1) * mix->channels * sizeof(f32), 16, 0);
            if (!c->buffer) {
                c->capacity = 0;
                return 0;
            }
        }
        c->frames = 0;
        c->dropped = 0;
        c->running = 1;
        // Numbers are slot index plus one, which leaves 0 free to mean failure.
        return i + 1;
    }
    QV_LOG_ERROR("engine", "audio_capture_begin: all % captures are in use", AUDIO_CAPTURE_COUNT);
    return 0;
}

const f32* audio_capture_read(AudioMixOutput* mix, u32 number, u64* out_frames) {
    *out_frames = 0;
    if (number < 1 || number > AUDIO_CAPTURE_COUNT || !mix->captures[number - 1].running) return nullptr;
    AudioCapture* c = &mix->captures[number - 1];
    *out_frames = c->frames;
    c->frames = 0;
    return c->buffer;
}

// Doesn't ask whether the capture runs, so the count can still be read after the end, until a new
// capture takes the slot.
u64 audio_capture_dropped(const AudioMixOutput* mix, u32 number) {
    return number >= 1 && number <= AUDIO_CAPTURE_COUNT ? mix->captures[number - 1].dropped : 0;
}

void audio_capture_end(AudioMixOutput* mix, u32 number) {
    if (number < 1 || number > AUDIO_CAPTURE_COUNT) return;
    mix->captures[number - 1].running = 0;
    mix->captures[number - 1].frames = 0;
}

void audio_mix_output_append(AudioMixOutput* mix, const f32* samples, u32 frames) {
    u64 ch = mix->channels;
    u64 cap_limit = (u64)mix->sample_rate * AUDIO_CAPTURE_MAX_SECONDS;
    // A single block longer than the limit must still fit whole; this also keeps the drop below
    // from exceeding the frames held.
    if (cap_limit < frames) cap_limit = frames;
    for (u32 i = 0; i < AUDIO_CAPTURE_COUNT; i++) {
        AudioCapture* c = &mix->captures[i];
        if (!c->running) continue;
        if (c->frames + frames > cap_limit) {
            // Not read for too long: keep the newest frames, drop and count the oldest.
            u64 drop = c->frames + frames - cap_limit;
            memmove(c->buffer, c->buffer + drop * ch, (size_t)((c->frames - drop) * ch * sizeof(f32)));
            c->frames -= drop;
            c->dropped += drop;
        }
        if (c->frames + frames > c->capacity) {
            // At 48000 Hz a buffer starts at 24000 frames; holding 23800 and given 480, it needs
            // 24280 and doubles to 48000.
            u64 want = c->capacity * 2 > c->frames + frames ? c->capacity * 2 : c->frames + frames;
            if (want > cap_limit) want = cap_limit;
            f32* grown = (f32*)mix->allocator->realloc(mix->allocator->user, c->buffer, want * ch * sizeof(f32), 0);
            if (!grown) {
                // The old buffer and its frames stay; only this block is lost, and counted.
                c->dropped += frames;
                continue;
            }
            c->buffer = grown;
            c->capacity = want;
        }
        memcpy(c->buffer + c->frames * ch, samples, (size_t)frames * ch * sizeof(f32));
        c->frames += frames;
    }
}

u32 audio_system_pace_begin(AudioMixOutput* mix, u32 fps) {
    if (fps == 0) return 0;
    if (mix->pace_depth > 0 && fps != mix->pace_fps) {
        QV_LOG_ERROR("engine", "audio_system_pace_begin: already paced at % fps, asked for %", mix->pace_fps, fps);
        return 0;
    }
    // Only the outermost begin resets the totals, so a nested one at the same rate leaves the
    // running count undisturbed.
    if (mix->pace_depth++ == 0) {
        mix->pace_fps = fps;
        mix->paced_updates = 0;
        mix->paced_frames = 0;
    }
    return 1;
}

void audio_system_pace_end(AudioMixOutput* mix) {
    if (mix->pace_depth > 0 && --mix->pace_depth == 0) mix->pace_fps = 0;
}

u32 audio_mix_output_paced_frames(AudioMixOutput* mix, f32 dt) {
    // Written as a negation so that a NaN dt also yields 0.
    if (!(dt > 0.0f)) return 0;
    mix->paced_updates++;
    // Needs an active pace, as pace_fps divides here. Taking differences of a running total keeps
    // rounding from adding up: 44100 Hz at 24 fps gives 1837, then 3675 - 1837 = 1838.
    u64 total = mix->paced_updates * mix->sample_rate / mix->pace_fps;
    u32 n = (u32)(total - mix->paced_frames);
    mix->paced_frames = total;
    return n;
}
