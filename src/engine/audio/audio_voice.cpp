// Voices: starting with the pool-full rule, stop and pause fades, volume, rate, pan, send, seeks,
// the heard position, removal.
#include "engine/audio/audio_voice.h"

#include <math.h>

#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_source.h"
#include "os/os_audio.h"
#include "os/os_log.h"
#include "os/os_time.h"

AudioVoice* audio_voice_get(AudioSystem* s, u64 h) {
    HandleArray* a = &s->voices;
    return (AudioVoice*)handle_array_get(a->slots, a->items, h, a->slot_count, sizeof(AudioVoice));
}

u64 audio_voice_at(AudioSystem* s, u32 i) {
    return handle_array_handle_at(&s->voices, i);
}

// Undoes what audio_voice_play took, in an order that matters: the decoder goes back while the
// record can still be read, then the slot is freed, and the source is released last, once no voice
// record refers to it.
void audio_voice_remove(AudioSystem* s, u64 h) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v) return;
    qoa_voice_decoder_put(s, v->decoder);
    // Copied out first, because `v` points into the pool and must not be read once its slot is
    // removed.
    u64 source = v->source;
    HandleArray* a = &s->voices;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(AudioVoice), h);
    audio_source_release(s, source);
}

// The largest step: 65536 source frames per output frame, far past any rate that is still heard,
// and small enough that a mix's worth of steps added to a position stays inside 64 bits.
#define VOICE_STEP_MAX (1ull << 48)

// Position increment per output frame, 32.32: the source's frames per output frame times the rate.
static u64 voice_step(const AudioSystem* s, const AudioSource* src, f32 rate) {
    // A source rate of 0, or no source, counts as the output's own rate, so the ratio becomes 1.
    f64 r_src = src && src->sample_rate ? src->sample_rate : s->sample_rate;
    f64 r_out = s->sample_rate ? s->sample_rate : 1;
    // A 24000 Hz source on a 48000 Hz output at rate 1 gives 0.5 * 2^32 = 2147483648, half a
    // source frame per output frame.
    f64 step = (f64)rate * r_src / r_out * 4294967296.0;
    // Converted unbounded, a step past 64 bits came out as 0: the voice stood on its first sample.
    return step < (f64)VOICE_STEP_MAX ? (u64)step : VOICE_STEP_MAX;
}

static f32 clamp01(f32 x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;  // NaN gives 0
}

// Equal-power pan: -1 all left, 0 both at cos(pi/4), 1 all right.
static void pan_gains(f32 pan, f32 volume, f32* left, f32* right) {
    // Maps -1..1 onto 0..pi/2. At pan 0 both sides get about 0.707 of the volume, so the summed
    // power stays the same across the sweep.
    f32 theta = (pan + 1.0f) * 0.7853982f;
    *left = cosf(theta) * volume;
    *right = sinf(theta) * volume;
}

// Moves the voice to `seconds` into its source (clamped to the source); not for push streams.
static void voice_seek(AudioVoice* v, const AudioSource* src, f32 seconds) {
    f64 r = src->sample_rate ? src->sample_rate : 44100;
    f64 duration = src->frames / r;
    f64 t = seconds > 0 ? (seconds < duration ? seconds : duration) : 0.0;
    f64 target = r * t;
    // An empty source is handled apart because `frames` is unsigned: 0 - 1 would wrap to a huge
    // last frame. Otherwise the end itself is pulled back: with 44100 frames at 44100 Hz, 2
    // seconds clamps to 1, target 44100, then to frame 44099.
    if (src->frames == 0)
        target = 0;
    else if (target > src->frames - 1)
        target = src->frames - 1;
    // Splits the target into 32.32 form: 100.25 gives 100 in the high half and 0.25 * 2^32 =
    // 1073741824 in the low half.
    f64 whole = floor(target);
    v->frames_advanced = (u64)whole;
    v->position = ((u64)whole << 32) + (u64)((target - whole) * 4294967296.0);
    // An end-of-data fade belongs to the place just left, so it is called off and its gain put
    // back to full.
    v->tail_active = 0;
    v->tail_gain = 1.0f;
    // The decoder moves only to the start of the QOA frame that holds the target; the exact sample
    // stays in `position`. A voice whose decoder set-up failed still gets its position moved.
    if (src->kind == AUDIO_SOURCE_QOA && v->decoder)
        qoa_voice_seek(v->decoder, src->channels, (u32)(v->frames_advanced / AUDIO_QOA_FRAME_SAMPLES));
}

static bool finite3(const f32 v[3]) {
    return isfinite(v[0]) && isfinite(v[1]) && isfinite(v[2]);
}

u64 audio_voice_play(AudioSystem* s, u64 source, const AudioVoiceParams* params) {
    AudioSource* src = audio_source_get(s, source);
    if (!src) return 0;
    AudioVoiceParams p = params ? *params : AudioVoiceParams{};
    // Checked before the pool is touched, so a refused call never costs another voice its slot.
    if (!isfinite(p.pan) || !finite3(p.location) || !isfinite(p.min_distance) || !isfinite(p.max_distance) ||
        !isfinite(p.volume) || !isfinite(p.rate) || !isfinite(p.start_time) || !isfinite(p.fade_in) ||
        !isfinite(p.send)) {
        QV_LOG_WARN("engine", "audio_voice_play: a parameter is not a finite number");
        return 0;
    }
    // Zero means "not given" in these four, so a voice cannot be started silent with volume 0;
    // audio_voice_set_volume does take 0.
    if (!(p.volume > 0)) p.volume = 1.0f;
    if (!(p.rate > 0)) p.rate = 1.0f;
    if (!(p.min_distance > 0)) p.min_distance = 5.0f;
    if (!(p.max_distance > 0)) p.max_distance = 100.0f;

    HandleArray* a = &s->voices;
    if (!handle_array_has_room(a)) {
        AudioVoice* items = (AudioVoice*)a->items;
        u32 victim = ~0u;
        // With sequences 7, 3 (protected) and 5, the victim is the voice with 5.
        for (u32 i = 0; i < a->count; i++)
            if (!items[i].is_protected && (victim == ~0u || items[i].sequence < items[victim].sequence)) victim = i;
        if (victim == ~0u) {
            QV_LOG_WARN("engine", "audio: voice pool full, all protected");
            return 0;
        }
        // The victim is cut off at once, with no stop fade, since its slot is needed for the new
        // voice in this same call.
        audio_voice_remove(s, audio_voice_at(s, victim));
        src = audio_source_get(s, source);  // the victim's release may not free it: this caller holds one
        if (!src) return 0;
    }
    bool stream = src->kind == AUDIO_SOURCE_STREAM;
    if (p.loop && stream) {
        QV_LOG_WARN("engine", "audio: loop ignored on a stream voice (no stable content start to loop back to)");
        p.loop = 0;
    }
    AudioVoice v = {};
    v.source = source;
    v.state = AUDIO_VOICE_PLAYING;
    v.bus = p.bus;
    v.loop = p.loop ? 1 : 0;
    v.is_protected = p.is_protected;
    v.cull_mode = p.cull_mode;
    v.sequence = s->voice_sequence++;
    v.step = voice_step(s, src, p.rate);
    v.volume = p.volume;
    v.send = clamp01(p.send);
    v.rate = p.rate;
    v.pan = p.pan;
    v.spatial = p.spatial;
    v.location[0] = p.location[0];
    v.location[1] = p.location[1];
    v.location[2] = p.location[2];
    v.atten = p.atten;
    v.min_distance = p.min_distance;
    v.max_distance = p.max_distance;
    v.attenuation = 1.0f;
    v.tail_gain = 1.0f;
    pan_gains(p.pan, p.volume, &v.target_left, &v.target_right);
    if (p.fade_in > 0) {
        audio_ramp_start(&v.volume_ramp, 0.0f, p.volume, s->time, p.fade_in);
        v.volume = 0.0f;
    }
    // A start inside the source may land on a sample far from zero, which would click at full
    // gain, so the gains begin at 0. A plain start from the beginning takes its target gains at
    // once and keeps its attack.
    bool from_silence = p.fade_in > 0 || p.start_time > 0;
    v.gain_left = from_silence ? 0.0f : v.target_left;
    v.gain_right = from_silence ? 0.0f : v.target_right;
    // The decoder has to be in place before the seek below, which moves it along with the
    // position.
    if (src->kind == AUDIO_SOURCE_QOA) {
        v.decoder = qoa_voice_decoder_get(s, src->qoa_bytes, src->qoa_size, src->channels, src->qoa_file);
        if (!v.decoder) QV_LOG_WARN("engine", "audio: QOA voice decode init failed, will play silent");
    }
    if (p.start_time > 0 && !stream) voice_seek(&v, src, p.start_time);
    // The voice's own reference, given back by audio_source_release in audio_voice_remove. It is
    // taken only after the last early return, so a refused play leaves the count alone.
    src->refcount++;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                            a->capacity, &v, sizeof(AudioVoice));
}

// Where a new fade to silence starts: a pause or stop fade under way goes on down from its level.
static f32 voice_fade_level(AudioSystem* s, AudioVoice* v) {
    // A pause fade of 2 seconds that is 0.5 seconds in gives 0.75, and the next fade starts there
    // instead of jumping back to 1.
    bool fading = v->state == AUDIO_VOICE_PAUSING || v->state == AUDIO_VOICE_STOPPING;
    return fading ? audio_ramp_eval(&v->fade, s->time) : 1.0f;
}

// Only marks the voice and starts its fade; the record and its handle stay valid until the voice
// is removed.
void audio_voice_stop(AudioSystem* s, u64 h, f32 seconds) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !isfinite(seconds)) return;
    if (v->state == AUDIO_VOICE_PAUSED) seconds = 0.0f;  // silent already: it ends at the next mix
    // Read before the state changes: with STOPPING already set, a playing voice would be taken for
    // a fading one and get the level of an old or empty ramp instead of 1.
    f32 from = voice_fade_level(s, v);
    v->state = AUDIO_VOICE_STOPPING;
    audio_ramp_start(&v->fade, from, 0.0f, s->time, seconds);
}

void audio_voice_set_paused(AudioSystem* s, u64 h, u32 paused, f32 seconds) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !isfinite(seconds)) return;
    if (paused) {
        // Pausing again would start a fade from 1 and make a silent voice heard.
        if (v->state == AUDIO_VOICE_PAUSED) return;
        f32 from = voice_fade_level(s, v);
        v->state = AUDIO_VOICE_PAUSING;
        audio_ramp_start(&v->fade, from, 0.0f, s->time, seconds);
    } else {
        // Resuming applies to any state, so it also calls off a stop that has not ended yet.
        // `seconds` is not used on this path.
        v->state = AUDIO_VOICE_PLAYING;
        v->fade.active = 0;
    }
}

// A paused voice gives 0 although its handle is still good and it can be resumed; one that is
// pausing or stopping still gives 1.
u32 audio_voice_alive(AudioSystem* s, u64 h) {
    AudioVoice* v = audio_voice_get(s, h);
    return v && v->state != AUDIO_VOICE_PAUSED ? 1 : 0;
}

void audio_voice_set_volume(AudioSystem* s, u64 h, f32 volume) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !isfinite(volume)) return;
    // Taken as it is, and a volume fade under way is dropped so that it cannot carry on over the
    // new value.
    v->volume = volume;
    v->volume_ramp.active = 0;
}

void audio_voice_fade_volume(AudioSystem* s, u64 h, f32 target, f32 seconds) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !isfinite(target) || !isfinite(seconds)) return;
    // Starts from the present volume, so a fade that replaces another goes on from where that one
    // stands.
    audio_ramp_start(&v->volume_ramp, v->volume, target, s->time, seconds);
}

void audio_voice_set_rate(AudioSystem* s, u64 h, f32 rate) {
    AudioVoice* v = audio_voice_get(s, h);
    // Unlike in audio_voice_play, a rate not above 0 is refused here and the old one stays.
    if (!v || !(rate > 0) || !isfinite(rate)) return;
    v->rate = rate;
    // `step` has the rate baked in, so the two must change together; the position is left where it
    // is.
    v->step = voice_step(s, audio_source_get(s, v->source), rate);
}

void audio_voice_set_pan(AudioSystem* s, u64 h, f32 pan) {
    AudioVoice* v = audio_voice_get(s, h);
    if (v && isfinite(pan)) v->pan = pan;
}

// Sets the place in the 3D scene; audio_voice_seek is what moves the voice within its source.
void audio_voice_set_position(AudioSystem* s, u64 h, const f32 location[3]) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !finite3(location)) return;
    v->location[0] = location[0];
    v->location[1] = location[1];
    v->location[2] = location[2];
}

void audio_voice_set_send(AudioSystem* s, u64 h, f32 send) {
    AudioVoice* v = audio_voice_get(s, h);
    if (v && isfinite(send)) v->send = clamp01(send);
}

void audio_voice_seek(AudioSystem* s, u64 h, f32 seconds) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v || !isfinite(seconds)) return;
    AudioSource* src = audio_source_get(s, v->source);
    if (!src || src->kind == AUDIO_SOURCE_STREAM) return;
    // Read before voice_seek, which overwrites `frames_advanced`.
    bool fresh = v->frames_advanced == 0;
    voice_seek(v, src, seconds);
    // A voice that had not played yet starts its new place from silence.
    if (fresh && v->position != 0) v->gain_left = v->gain_right = 0.0f;
}

u64 audio_voice_position(AudioSystem* s, u64 h) {
    AudioVoice* v = audio_voice_get(s, h);
    if (!v) return 0;
    AudioSource* src = audio_source_get(s, v->source);
    if (src && src->kind == AUDIO_SOURCE_STREAM) return 0;
    // Frames of the last hand-over heard since, by the clock and by the output's own count.
    u64 e = 0;
    if (s->last_send_ns != 0 && s->last_send_frames != 0) {
        f64 since = (f64)os_ns_elapsed(os_now_ns(), s->last_send_ns) * 1e-9;
        u64 t = (u64)(s->sample_rate * since);
        // No more frames can have been heard than were handed over, however long ago that was.
        e = s->last_send_frames < t ? s->last_send_frames : t;
        if (e != 0) {
            u64 queued = os_audio_queued_frames();
            // The queue may have grown past the noted level, and the unsigned difference would
            // then wrap. The smaller of the two estimates wins, so a stalled output holds the
            // position back while the clock runs on.
            u64 played = s->last_send_queued > queued ? s->last_send_queued - queued : 0;
            if (played < e) e = played;
        }
    }
    // With the mixer at frame 10000, a step of one frame, 2000 frames queued at the hand-over and
    // 500 heard since, the result is 10000 + 500 - 2000 = 8500.
    u64 p = v->position + e * v->step;
    u64 lag = s->last_send_queued * v->step;
    if (p >= lag) return (p - lag) >> 32;
    // What is heard lies `b` frames before the source's start: either the voice has looped or its
    // first frame is not out yet.
    u64 b = (lag >> 32) - (p >> 32);
    if (b == 0) return 0;
    u64 frames = src ? src->frames : 0;
    // In a loop of 1000 frames, 200 before the start is frame 800. The outer remainder turns a
    // whole number of loops back into 0 rather than 1000. Without a loop the answer is 0.
    return v->loop && frames > 0 ? (frames - b % frames) % frames : 0;
}

void audio_stop_bus(AudioSystem* s, u32 bus) {
    AudioVoice* items = (AudioVoice*)s->voices.items;
    for (u32 i = 0; i < s->voices.count; i++) {
        // Voices are only marked here, not removed, so the array keeps its order during the walk.
        if (bus != AUDIO_BUS_MASTER && items[i].bus != bus) continue;
        items[i].state = AUDIO_VOICE_STOPPING;
        // A ramp of no length evaluates to its end value straight away, so the level is 0 at the
        // next reading whatever it starts from.
        audio_ramp_start(&items[i].fade, 1.0f, 0.0f, s->time, 0.0f);
    }
}
