// audio_qoa.h: the engine's compressed audio, QOA streams ("qoaf"): 16-bit PCM, 1 to 8 channels,
// frames of up to 5120 samples per channel coded in slices of 20 with a 4-tap LMS predictor. A
// whole-stream encoder and decoder over an Allocator, and the frame-by-frame reader the voices
// use (AudioQoaStream), which decodes one frame at a time into a caller's fixed buffer.
// Callers: the audio cook (encode), the audio system's sources and voice decoders (decode,
// stream). Any thread; the stream record belongs to one thread at a time.
// Errors: refusals are null or 0 with no log line; the callers log.
// Never: reads outside the bytes given, writes outside the buffer given, allocates before the
// bytes present bound what the header claims, or lets crafted predictor state overflow (the
// predictor's sums run in 64 bits).
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define AUDIO_QOA_FRAME_SAMPLES 5120u
#define AUDIO_QOA_SLICE_SAMPLES 20u
#define AUDIO_QOA_MAX_CHANNELS 8u
#define AUDIO_QOA_HEADER_SIZE 8u

struct AudioQoaLms {
    i32 history[4];
    i32 weights[4];
};

struct AudioQoaStream {
    const u8* data;  // not owned
    u32 size;
    u32 position;  // byte offset of the next frame
    u32 channels;
    u32 sample_rate;
    u32 samples;  // per channel, from the file header
    u32 frame_count;
    u32 frame_index;
    u32 frame_size;  // of every frame but the last: 8 + 2064 x channels
    AudioQoaLms lms[AUDIO_QOA_MAX_CHANNELS];
};

// Interleaved i16 `frames` per channel into one stream of exactly its size (from the allocator,
// alignment 16, zeroed); null for 0 frames, a rate outside 1..16777215, channels outside 1..8 or
// a stream above 4 GiB.
u8* audio_qoa_encode(const i16* samples, u32 frames, u32 channels, u32 sample_rate, Allocator* allocator,
                     u32* out_size);
// The whole stream into interleaved i16 (from the allocator); out_frames may be below the
// header's total when a frame fails. Null when the header check fails.
i16* audio_qoa_decode(const void* bytes, u64 size, Allocator* allocator, u32* out_frames, u32* out_channels,
                      u32* out_sample_rate);
u32 audio_qoa_stream_open(AudioQoaStream* stream, const void* bytes, u64 size);
u32 audio_qoa_stream_seek(AudioQoaStream* stream, u32 frame_index);
// Decodes the next frame into `out` (capacity in frames per channel, at least 5120); the samples
// per channel decoded, or 0 leaving the stream as it was.
u32 audio_qoa_stream_read_frame(AudioQoaStream* stream, i16* out, u32 capacity);

// Bytes of a frame of n samples per channel.
static inline u32 audio_qoa_frame_bytes(u32 channels, u32 n) {
    return 8 + channels * (16 + 8 * ((n + AUDIO_QOA_SLICE_SAMPLES - 1) / AUDIO_QOA_SLICE_SAMPLES));
}
