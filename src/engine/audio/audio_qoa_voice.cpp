// QOA files streamed through two read windows, and the per-voice frame decoders.
#include "engine/audio/audio_qoa_voice.h"

#include <string.h>

#include "os/os_file.h"
#include "os/os_log.h"

// ---- Files ----

static u64 frame_offset(const AudioQoaFile* f, u32 frame) {
    return (u64)f->first_frame_offset + (u64)frame * f->frame_size;
}

u32 qoa_samples_held(u32 channels, u32 samples, u64 end) {
    u32 frame_count = (u32)(((u64)samples + AUDIO_QOA_FRAME_SAMPLES - 1) / AUDIO_QOA_FRAME_SAMPLES);
    if (frame_count == 0) return 0;
    u32 last = frame_count - 1;
    u64 frame_size = audio_qoa_frame_bytes(channels, AUDIO_QOA_FRAME_SAMPLES);
    u32 last_bytes = audio_qoa_frame_bytes(channels, samples - last * AUDIO_QOA_FRAME_SAMPLES);
    if (end >= AUDIO_QOA_HEADER_SIZE + last * frame_size + last_bytes) return samples;
    u64 whole = end > AUDIO_QOA_HEADER_SIZE ? (end - AUDIO_QOA_HEADER_SIZE) / frame_size : 0;
    return (u32)whole * AUDIO_QOA_FRAME_SAMPLES;  // below the stated count: every frame kept is a full one
}

// The stream ends at the last whole frame of the bytes up to `end`: a header that counts more
// samples than the file holds would otherwise have every frame past the end asked for again.
static void qoa_file_end_at(AudioQoaFile* f, u64 end) {
    f->samples = qoa_samples_held(f->channels, f->samples, end);
    f->frame_count = (u32)(((u64)f->samples + AUDIO_QOA_FRAME_SAMPLES - 1) / AUDIO_QOA_FRAME_SAMPLES);
}

// Starts reading up to eight frames from `frame` into window w; at most one read runs per file.
static void qoa_file_start_read(AudioQoaFile* f, u32 w, u32 frame) {
    if (f->pending || frame >= f->frame_count) return;
    u32 n = f->frame_count - frame < f->window_frames ? f->frame_count - frame : f->window_frames;
    u64 offset = frame_offset(f, frame);
    u64 bytes = (u64)n * f->frame_size;
    u64 left = f->file_size > offset ? f->file_size - offset : 0;
    if (bytes > left) bytes = left;
    if (bytes == 0) return;
    OsReadRequest r = os_start_read_file_range(f->path, offset, (u32)bytes, f->windows + (u64)w * f->window_bytes);
    if (!r) {
        f->failed = 1;
        return;
    }
    f->pending = r;
    f->pending_frame = frame;
    f->pending_window = w;
    f->pending_bytes = (u32)bytes;
    f->window_count[w] = 0;
}

AudioQoaFile* audio_source_from_qoa_file(Allocator* a, const AudioQoaFileDesc* desc) {
    u64 size = desc->size ? desc->size : os_file_size(desc->path);
    if (size == 0) {
        QV_LOG_ERROR("engine", "audio_source_from_qoa_file: cannot size %", desc->path);
        return nullptr;
    }
    u32 head_size = size < 8192 ? (u32)size : 8192;
    u8* head = (u8*)a->alloc(a->user, head_size, 16, 1);
    if (!head || os_read_file_range(desc->path, 0, head_size, head) == 0) {
        QV_LOG_ERROR("engine", "audio_source_from_qoa_file: could not read the header of %", desc->path);
        if (head) a->free(a->user, head);
        return nullptr;
    }
    AudioQoaStream s;
    u32 opened = audio_qoa_stream_open(&s, head, head_size);
    a->free(a->user, head);
    if (!opened) {
        QV_LOG_ERROR("engine", "audio_source_from_qoa_file: % is not a qoa stream", desc->path);
        return nullptr;
    }
    AudioQoaFile* f = (AudioQoaFile*)a->alloc(a->user, sizeof(AudioQoaFile), 16, 1);
    u64 path_len = strlen(desc->path);
    char* path = f ? (char*)a->alloc(a->user, path_len + 1, 1, 0) : nullptr;
    u32 window_bytes = s.frame_size * AUDIO_QOA_WINDOW_FRAMES;
    u8* windows = path ? (u8*)a->alloc(a->user, 2ull * window_bytes, 16, 0) : nullptr;
    if (!windows) {
        if (path) a->free(a->user, path);
        if (f) a->free(a->user, f);
        return nullptr;
    }
    memcpy(path, desc->path, path_len + 1);
    f->allocator = a;
    f->path = path;
    f->file_size = size;
    f->first_frame_offset = AUDIO_QOA_HEADER_SIZE;
    f->frame_size = s.frame_size;
    f->frame_count = s.frame_count;
    f->channels = s.channels;
    f->sample_rate = s.sample_rate;
    f->samples = s.samples;
    f->windows = windows;
    f->window_bytes = window_bytes;
    f->window_frames = AUDIO_QOA_WINDOW_FRAMES;
    qoa_file_end_at(f, size);
    qoa_file_start_read(f, 0, 0);
    QV_LOG_INFO("engine", "audio qoa stream: % (% KB), % frames of % bytes, window % KB", f->path, size / 1024,
                f->frame_count, f->frame_size, 2 * window_bytes / 1024);
    return f;
}

void qoa_file_poll(AudioQoaFile* f) {
    if (!f->pending) return;
    u32 state = os_read_poll(f->pending);
    if (state == OS_READ_PENDING) return;
    u32 w = f->pending_window;
    if (state == OS_READ_DONE) {
        u32 r = os_read_bytes(f->pending);
        // Fewer bytes than asked for: the file is shorter than its stated size, and ends there.
        if (r != OS_READ_UNKNOWN && r < f->pending_bytes) qoa_file_end_at(f, frame_offset(f, f->pending_frame) + r);
        if (r > 0 && r != OS_READ_UNKNOWN) {
            f->window_first[w] = f->pending_frame;
            f->window_count[w] = (r + f->frame_size - 1) / f->frame_size;
            f->window_filled[w] = r;
            f->bytes_read += r;
        } else {
            f->window_count[w] = 0;
        }
    } else {
        QV_LOG_ERROR("engine", "audio qoa stream: read failed at frame %", f->pending_frame);
        f->failed = 1;
        f->window_count[w] = 0;
    }
    os_read_release(f->pending);
    f->pending = nullptr;
}

static bool window_holds(const AudioQoaFile* f, u32 w, u32 k) {
    return f->window_count[w] != 0 && k >= f->window_first[w] && k - f->window_first[w] < f->window_count[w];
}

const u8* qoa_file_frame(AudioQoaFile* f, u32 k, u32* out_size) {
    *out_size = 0;
    if (f->failed || k >= f->frame_count) return nullptr;
    u32 w = f->current;
    if (!window_holds(f, w, k)) w ^= 1;
    if (!window_holds(f, w, k)) {
        f->misses++;
        if (!f->pending) qoa_file_start_read(f, f->current ^ 1, k);
        return nullptr;
    }
    f->current = w;
    u32 count = f->window_count[w];
    u32 end = f->window_first[w] + count;
    // After the file's last window comes its first, for the voices that loop; a short last window
    // asks at its last frame.
    u32 next = end < f->frame_count ? end : 0;
    u32 ahead = count / 4 ? count / 4 : 1;
    if (!f->pending && k + ahead >= end && !window_holds(f, w, next) && !window_holds(f, w ^ 1, next))
        qoa_file_start_read(f, w ^ 1, next);
    // What the read brought, not what the file's stated size promises: a read that ended short
    // leaves the rest of its window as an older read left it.
    u32 left = f->window_filled[w] - (k - f->window_first[w]) * f->frame_size;
    *out_size = left < f->frame_size ? left : f->frame_size;
    return f->windows + (u64)w * f->window_bytes + (u64)(k - f->window_first[w]) * f->frame_size;
}

void audio_qoa_file_free(AudioQoaFile* f) {
    if (!f) return;
    // Releasing a read in flight waits for the worker to leave it and drops its completion, so
    // the windows below are no longer a read's destination.
    if (f->pending) os_read_release(f->pending);
    f->pending = nullptr;
    Allocator* a = f->allocator;
    a->free(a->user, f->windows);
    a->free(a->user, f->path);
    a->free(a->user, f);
}

// ---- Voice decoders ----

static u64 decoder_block_bytes(u32 channels) {
    return align_up_pow2(sizeof(AudioQoaVoiceDecoder), 16) + (u64)channels * AUDIO_QOA_DECODER_FRAMES * sizeof(i16);
}

AudioQoaVoiceDecoder* qoa_voice_decoder_get(AudioSystem* s, const void* bytes, u32 size, u32 channels,
                                            AudioQoaFile* file) {
    if (channels < 1 || channels > AUDIO_DECODER_CHANNELS) {
        QV_LOG_ERROR("engine", "audio: QOA voice with % channels, the decoder takes 1 to %", channels,
                     AUDIO_DECODER_CHANNELS);
        return nullptr;
    }
    AudioQoaVoiceDecoder* d = s->decoder_free[channels - 1];
    if (d) {
        s->decoder_free[channels - 1] = d->next_free;
    } else {
        if (!s->decoder_arena) {
            s->decoder_arena = ARENA_CREATE((u64)s->max_voices * 372032, 65536);
            if (!s->decoder_arena) return nullptr;
            arena_set_name(s->decoder_arena, "audio: qoa voice decoders");
        }
        Allocator arena;
        arena_allocator(&arena, s->decoder_arena);
        d = (AudioQoaVoiceDecoder*)arena.alloc(arena.user, decoder_block_bytes(channels), 16, 0);
        if (!d) return nullptr;
    }
    *d = {};
    d->channels = channels;
    d->file = file;
    if (file) {
        d->stream.channels = file->channels;
        d->stream.sample_rate = file->sample_rate;
        d->stream.samples = file->samples;
        d->stream.frame_count = file->frame_count;
        d->stream.frame_size = file->frame_size;
    } else if (!audio_qoa_stream_open(&d->stream, bytes, size)) {
        d->next_free = s->decoder_free[channels - 1];
        s->decoder_free[channels - 1] = d;
        return nullptr;
    }
    d->window = (i16*)((u8*)d + align_up_pow2(sizeof(AudioQoaVoiceDecoder), 16));
    memset(d->window, 0, (u64)channels * AUDIO_QOA_DECODER_FRAMES * sizeof(i16));
    return d;
}

void qoa_voice_decoder_put(AudioSystem* s, AudioQoaVoiceDecoder* d) {
    if (!d) return;
    d->next_free = s->decoder_free[d->channels - 1];
    s->decoder_free[d->channels - 1] = d;
}

// A frame that is not in memory or does not decode leaves silence after the lead, not the samples
// of the frame decoded before it (which would play again at this frame's place). The window is
// cleared once, when it last held a frame, not at every retry of a missing one.
static void qoa_voice_window_lost(AudioQoaVoiceDecoder* d, u32 channels) {
    if (d->window_count != 0)
        memset(d->window + 4 * channels, 0, (u64)(AUDIO_QOA_DECODER_FRAMES - 4) * channels * sizeof(i16));
    d->window_count = 0;
}

static void qoa_voice_decode_next(AudioQoaVoiceDecoder* d, u32 channels) {
    if (d->file) {
        u32 size = 0;
        const u8* bytes = qoa_file_frame(d->file, d->stream.frame_index, &size);
        if (!bytes) {
            d->frame_missing = 1;
            qoa_voice_window_lost(d, channels);
            return;
        }
        d->stream.data = bytes;
        d->stream.size = size;
        d->stream.position = 0;
    }
    d->frames_decoded++;
    d->frame_missing = 0;
    u32 count = audio_qoa_stream_read_frame(&d->stream, d->window + 4 * channels, AUDIO_QOA_FRAME_SAMPLES);
    if (count == 0) qoa_voice_window_lost(d, channels);
    d->window_count = count;
}

void qoa_voice_seek(AudioQoaVoiceDecoder* d, u32 channels, u32 frame) {
    if (d->file) {
        d->stream.frame_index = frame;
    } else if (!audio_qoa_stream_seek(&d->stream, frame)) {
        // The frame lies past the bytes present: the stream is left at its end, so that this
        // frame and those after it read as silence instead of the frame the stream stood at.
        d->stream.position = d->stream.size;
        d->stream.frame_index = frame;
    }
    memset(d->window, 0, 4ull * channels * sizeof(i16));
    qoa_voice_decode_next(d, channels);
    d->window_first = frame * AUDIO_QOA_FRAME_SAMPLES;
    d->window_lead = 0;
    d->window_valid = 1;
}

f32 qoa_voice_fetch(AudioQoaVoiceDecoder* d, u32 channels, u32 frames, i64 index, u32 c, u32 loop) {
    u32 i = audio_sample_index(index, frames, loop);
    u64 first = d->window_first;
    // The cubic's left taps reach up to three samples back over a frame's start: they read the
    // previous frame's end kept in front of the window, not a new decode of that frame.
    if (d->window_valid && !d->frame_missing && i + d->window_lead >= first &&
        i < first + d->window_count + AUDIO_QOA_FRAME_SAMPLES) {
        while (i >= (u64)d->window_first + d->window_count) {
            u32 count = d->window_count;
            if ((u64)d->window_first + count < frames) {
                // The last four decoded samples lead the next frame, for the cubic's left taps.
                u32 keep = count < 4 ? count : 4;
                memmove(d->window, d->window + (u64)(count + 4 - keep) * channels, (u64)keep * channels * sizeof(i16));
                memset(d->window + (u64)keep * channels, 0, (u64)(4 - keep) * channels * sizeof(i16));
                qoa_voice_decode_next(d, channels);
                d->window_first += count;
                // Fewer than four (a damaged stream) do not sit where the taps read them.
                d->window_lead = keep == 4 ? 4 : 0;
                // A missing frame asks again at the next sample; a frame that does not decode
                // (a damaged stream) stops here rather than spin on it.
                if (d->frame_missing || d->window_count == 0) break;
            } else if (loop && d->window_first != 0) {
                qoa_voice_seek(d, channels, 0);
                if (d->frame_missing || d->window_count == 0) break;
            } else {
                break;
            }
        }
    } else {
        qoa_voice_seek(d, channels, i / AUDIO_QOA_FRAME_SAMPLES);
    }
    i64 at = (i64)i - (i64)d->window_first + 4;
    if (at < 0) at = 0;
    if (at > AUDIO_QOA_DECODER_FRAMES - 1) at = AUDIO_QOA_DECODER_FRAMES - 1;
    return (f32)d->window[(u64)at * channels + c] * (1.0f / 32768.0f);
}

f32 qoa_voice_sample(AudioQoaVoiceDecoder* d, u32 channels, u32 frames, i64 i, f32 f, u32 c, u32 loop) {
    if (f == 0.0f) return qoa_voice_fetch(d, channels, frames, i, c, loop);
    f32 p0 = qoa_voice_fetch(d, channels, frames, i - 1, c, loop);
    f32 p1 = qoa_voice_fetch(d, channels, frames, i, c, loop);
    f32 p2 = qoa_voice_fetch(d, channels, frames, i + 1, c, loop);
    f32 p3 = qoa_voice_fetch(d, channels, frames, i + 2, c, loop);
    return audio_cubic(p0, p1, p2, p3, f);
}
