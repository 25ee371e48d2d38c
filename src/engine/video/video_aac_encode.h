// video_aac_encode.h: the recordings' AAC-LC encoder. It turns interleaved float frames of the
// engine's mix into raw AAC access units (1024 samples per channel each, no ADTS header) with
// vo-aacenc on a thread of its own ("video-record-aac"), and gives the 2-byte AudioSpecificConfig
// the MP4 esds box carries.
// Callers: the screen recording (push each frame, take when it pairs audio with pictures, finish
// and close at its end) and tests.
// Threads: one owner thread calls everything here; the encoder thread shares only the input slots,
// the packet store and the state words, under the encoder's lock. `failed` is atomic.
// Errors: every message is ERROR in category "video"; the first encoding failure latches
// `failed` with one line, later ones are silent, and pushed frames are then consumed unencoded.
// Never: blocks the owner on the encoder except in open (set-up) and finish (drain); hands out a
// partial access unit; grows the caller's lists past 4 GiB.
#pragma once

#include "lib/base.h"

struct Allocator;

// A growable byte list over an allocator (capacity doubles, 8 when empty).
struct VideoBytes {
    u32 capacity;
    u32 count;
    u8* items;
    Allocator* allocator;
};

// A growable u32 list over an allocator.
struct VideoU32s {
    u32 capacity;
    u32 count;
    u32* items;
    Allocator* allocator;
};

// Appends n bytes (zeros when bytes is null); false when the list cannot grow.
bool video_bytes_append(VideoBytes* list, const void* bytes, u32 n);
bool video_u32s_push(VideoU32s* list, u32 value);
void video_bytes_free(VideoBytes* list);
void video_u32s_free(VideoU32s* list);

struct VideoAacEncoderDesc {
    u32 sample_rate;  // 44100 or 48000
    u32 channels;     // 1 or 2
    u32 bitrate;      // bits per second
};

// The delay vo-aacenc puts before the input in its output, in samples per channel: a click fed
// at sample s decodes (ffmpeg, no edit list) at s + this. Measured once for vo-aacenc 0.1.3 at
// 44100 and 48000 Hz, mono and stereo; the recording's edit list cuts it.
#define VIDEO_AAC_PRIMING 1600u
#define VIDEO_AAC_FRAME 1024u
// Frames converted to 16-bit per encoder call.
#define VIDEO_AAC_CHUNK 4096u

struct VideoAacEncoder;

// Null, after one ERROR line, for another rate or channel count or when the encoder does not start.
VideoAacEncoder* video_aac_encoder_open(const VideoAacEncoderDesc* desc);
// Appends frames of interleaved f32 (zeros when samples is null) and wakes the thread; 0 frames,
// a null encoder or a finished one do nothing.
void video_aac_encoder_push(VideoAacEncoder* e, const f32* samples, u32 frames);
void video_aac_encoder_push_samples(VideoAacEncoder* e, const f32* samples, u32 frames);
void video_aac_encoder_push_silence(VideoAacEncoder* e, u32 frames);
// Moves every finished access unit: sizes onto `sizes`, bytes onto `bytes`. Returns their number
// (units that did not fit the caller's lists are dropped and not counted).
u32 video_aac_encoder_take(VideoAacEncoder* e, VideoBytes* bytes, VideoU32s* sizes);
const u8* video_aac_encoder_asc(const VideoAacEncoder* e, u32* out_length);
u32 video_aac_encoder_priming(const VideoAacEncoder* e);
// 1 when a failure was latched or the encoder is null.
u32 video_aac_encoder_failed(const VideoAacEncoder* e);
// Encodes everything pushed, pads the last unit with silence so that every pushed sample (after
// the priming) lies in some unit, and joins the thread. take then collects the last units.
void video_aac_encoder_finish(VideoAacEncoder* e);
void video_aac_encoder_close(VideoAacEncoder* e);

// The AudioSpecificConfig for a rate and channel count (AAC-LC); false for a rate without an index.
bool video_aac_asc(u32 sample_rate, u32 channels, u8 out[2]);
// Float to 16-bit: x 32767, clamped, rounded half away from zero.
void video_aac_to_i16(const f32* in, i16* out, u32 count);
// Tests: the next encoder call fails as vo-aacenc would (code 0x80000001).
void video_aac_encoder_debug_fail(VideoAacEncoder* e);
