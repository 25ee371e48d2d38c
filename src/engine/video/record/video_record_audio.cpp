// video_record_audio.cpp: a recording's sound: the mix capture fed to the AAC encoder on a sample
// clock held to the video frame grid, and the pairing of AAC frames with groups of pictures.
// Time base: with F fps, R Hz and priming D, AAC frame j carries fed samples j x 1024 - D up to
// (j + 1) x 1024 - D, so it ends by video frame e when F x ((j + 1) x 1024 - D) <= R x e.
#include <string.h>

#include "engine/audio/audio_mix_output.h"
#include "engine/video/record/internal/video_record_internal.h"

static i64 vr_aac_end_scaled(const VideoRecording* r, u64 j) {
    return (i64)r->fps * ((i64)(j + 1) * VIDEO_AAC_FRAME - (i64)r->priming);
}

bool vr_aac_ends_by(const VideoRecording* r, u64 j, u64 e) {
    return vr_aac_end_scaled(r, j) <= (i64)r->sample_rate * (i64)e;
}

bool vr_aac_starts_before(const VideoRecording* r, u64 j, u64 e) {
    return (i64)r->fps * ((i64)j * VIDEO_AAC_FRAME - (i64)r->priming) < (i64)r->sample_rate * (i64)e;
}

u32 vr_aac_count_ending_by(const VideoRecording* r, u32 from, u64 e) {
    u32 n = 0;
    while (from + n < r->aac_sizes.count && vr_aac_ends_by(r, r->aac_base + from + n, e)) n++;
    return n;
}

u32 vr_aac_offset(const VideoRecording* r, u32 index) {
    u32 at = 0;
    for (u32 i = 0; i < index; i++) at += r->aac_sizes.items[i];
    return at;
}

u32 vr_aac_bytes_of(const VideoRecording* r, u32 from, u32 n) {
    u32 total = 0;
    for (u32 i = 0; i < n; i++) total += r->aac_sizes.items[from + i];
    return total;
}

bool vr_aac_attach(VideoRecording* r, VideoRecordGop* g, u32 from, u32 n) {
    g->aac_first = r->aac_base + from;
    g->aac_count = 0;
    g->aac_size = 0;
    if (!n) return true;
    Allocator* a = &r->allocator;
    u32 bytes = vr_aac_bytes_of(r, from, n);
    g->aac = (u8*)a->alloc(a->user, bytes ? bytes : 1, 16, 0);
    g->aac_samples = (Mp4Sample*)a->alloc(a->user, (u64)n * sizeof(Mp4Sample), 16, 0);
    if (!g->aac || !g->aac_samples) return false;
    memcpy(g->aac, r->aac_bytes.items + vr_aac_offset(r, from), bytes);
    for (u32 i = 0; i < n; i++) g->aac_samples[i] = {r->aac_sizes.items[from + i], VIDEO_AAC_FRAME, 1};
    g->aac_count = n;
    g->aac_size = bytes;
    return true;
}

void vr_audio_take(VideoRecording* r) {
    r->aac_made += video_aac_encoder_take(r->aac, &r->aac_bytes, &r->aac_sizes);
}

// Pushes n frames (null: silence) in pieces an encoder push takes.
static void vr_push(VideoRecording* r, const f32* samples, u64 frames) {
    while (frames) {
        u32 n = frames > (1u << 20) ? (1u << 20) : (u32)frames;
        video_aac_encoder_push(r->aac, samples, n);
        if (samples) samples += (u64)n * r->channels;
        r->samples_fed += n;
        frames -= n;
    }
}

void vr_audio_feed(VideoRecording* r, f32 dt) {
    if (!r->aac) return;
    u64 n = 0;
    const f32* samples = r->capture ? audio_capture_read(r->mix, r->capture, &n) : nullptr;
    // Frames the capture lost (it keeps only its newest seconds) come back as silence, so the
    // sound stays where it belongs against the pictures.
    u64 lost = 0;
    if (r->capture) {
        u64 dropped = audio_capture_dropped(r->mix, r->capture);
        lost = dropped > r->capture_dropped_seen ? dropped - r->capture_dropped_seen : 0;
        r->capture_dropped_seen = dropped;
        r->audio_dropped += lost;
    }
    // Silence pushed before the samples read, and the end of the sound after them.
    u64 silence = lost, upper = 0;
    u64 R = r->sample_rate, F = r->fps, at = r->samples_fed + lost, end = at + n;
    if (!r->mode) {
        // The mixer writes what the sound card played since its last update, so the end of what
        // it wrote keeps the distance to the frame clock it had at the first frame. Time it never
        // mixed (a hitch longer than its output queue) leaves the end behind by more than its
        // jitter (0.1 s, at least a frame) and is silence before the samples read, which are the
        // newest sound; a mix that covered the hitch leaves nothing to fill.
        if (!r->captured_any) {
            r->audio_lead = end;
        } else {
            u64 due = (u64)((f64)R * (r->elapsed + (dt > 0 ? dt : 0))) + r->audio_lead;
            u64 slack = R / 10 > (R + F - 1) / F ? R / 10 : (R + F - 1) / F;
            if (due > end + slack) silence += due - end;
        }
    } else if (dt > 0) {
        u64 f = r->captured_any ? r->last_frame + 1 : 0;
        if (at < f * R / F) silence += f * R / F - at;
        upper = (f + 1) * R / F;
    }
    if (silence) vr_push(r, nullptr, silence);
    if (n) vr_push(r, samples, n);
    if (r->samples_fed < upper) vr_push(r, nullptr, upper - r->samples_fed);
    vr_audio_take(r);
    if (video_aac_encoder_failed(r->aac)) {
        vr_stop(r, "the AAC encoder failed");
        return;
    }
    vr_audio_pair(r);
}

void vr_audio_pair(VideoRecording* r) {
    if (!r->aac) return;
    while (r->pending.count) {
        VideoRecordGop* g = r->pending.items[0];
        u64 e = (u64)g->end_frame;
        if (!r->audio_done && (i64)r->sample_rate * (i64)e >= vr_aac_end_scaled(r, r->aac_made)) return;
        u32 n = vr_aac_count_ending_by(r, 0, e);
        if (r->audio_done && r->pending.count == 1 && !r->open_gop)
            while (n < r->aac_sizes.count && vr_aac_starts_before(r, r->aac_base + n, e)) n++;
        if (!vr_aac_attach(r, g, 0, n)) {
            // Without room for its sound the GOP still carries its pictures.
            g->aac_count = 0;
            g->aac_size = 0;
        }
        u32 bytes = vr_aac_bytes_of(r, 0, n);
        memmove(r->aac_bytes.items, r->aac_bytes.items + bytes, r->aac_bytes.count - bytes);
        r->aac_bytes.count -= bytes;
        memmove(r->aac_sizes.items, r->aac_sizes.items + n, (size_t)(r->aac_sizes.count - n) * sizeof(u32));
        r->aac_sizes.count -= n;
        r->aac_base += n;
        r->aac_written += n;
        vr_list_remove_front(&r->pending, 1);
        vr_publish(r, g);
    }
}

void vr_audio_release(VideoRecording* r) {
    if (r->capture) audio_capture_end(r->mix, r->capture);
    r->capture = 0;
    if (r->paced) audio_system_pace_end(r->mix);
    r->paced = 0;
}

void vr_audio_flush(VideoRecording* r) {
    video_aac_encoder_finish(r->aac);
    vr_audio_take(r);
    r->audio_done = 1;
}
