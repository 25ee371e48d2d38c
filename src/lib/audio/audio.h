// audio.h: the audio library's PCM descriptor and RIFF WAVE files. AudioPcmDesc describes
// interleaved integer samples (its first 16 bytes are a WAVE "fmt " body); the parser fills one
// from a file held in memory, pointing into the caller's bytes; the writer makes a plain 44-byte
// header file from one.
// Callers: the audio system's clip sources, the audio cook, tests. Any thread; no state.
// Errors: a parse failure is one WARN line (tag "lib") and 0; a short buffer one ERROR line and 0.
// Never: copies sample data while parsing, reads outside the bytes given, or trusts the file's
// RIFF size (the walk is bounded by the caller's size). The descriptor owns nothing, except the
// one made by audio_pcm16_mono_clone, which belongs with its copy to the caller's allocator.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

struct AudioPcmDesc {
    u16 format;  // 1: integer PCM, the only tag accepted
    u16 channels;
    u32 sample_rate;
    u32 byte_rate;    // as stored, not validated
    u16 block_align;  // as stored, not validated
    u16 bits_per_sample;
    const void* samples;  // first byte of the interleaved data; may be unaligned inside a file
    u32 data_bytes;
    u32 frames;
    u32 valid;  // 1 once the record describes sample data
};
static_assert(offsetof(AudioPcmDesc, channels) == 2 && offsetof(AudioPcmDesc, sample_rate) == 4 &&
                  offsetof(AudioPcmDesc, byte_rate) == 8 && offsetof(AudioPcmDesc, block_align) == 12 &&
                  offsetof(AudioPcmDesc, bits_per_sample) == 14 && offsetof(AudioPcmDesc, samples) == 16,
              "AudioPcmDesc opens with the 16 bytes of a WAVE fmt body");

struct AudioWavBytes {
    u32 size;  // 0 on failure
    u8* bytes;
};

u32 audio_wav_parse(const void* bytes, u64 size, AudioPcmDesc* desc);
// data_bytes + 44, or 0 (ERROR) when the capacity is smaller.
u32 audio_wav_write_to(const AudioPcmDesc* desc, void* buffer, u64 capacity);
AudioWavBytes audio_wav_write(const AudioPcmDesc* desc, Allocator* allocator);
AudioPcmDesc* audio_pcm16_desc(AudioPcmDesc* desc, const i16* samples, u32 frames, u32 channels, u32 sample_rate);
AudioPcmDesc* audio_pcm16_mono_desc(AudioPcmDesc* desc, const i16* samples, u32 frames, u32 sample_rate);
AudioPcmDesc* audio_pcm16_mono_clone(const i16* samples, u32 frames, u32 sample_rate, Allocator* allocator);

// A 16-bit little-endian sample at any alignment (WAV data inside a file need not be aligned).
static inline i16 audio_load_i16(const void* samples, u64 index) {
    i16 v;
    __builtin_memcpy(&v, (const u8*)samples + index * 2, 2);
    return v;
}
// The index of the first sample that is NaN or infinite, or n when every one is finite: such a
// sample taken into a filter's or a model's state would spoil every later result.
static inline u64 audio_first_non_finite(const f32* samples, u64 n) {
    for (u64 i = 0; i < n; i++)
        if (!__builtin_isfinite(samples[i])) return i;
    return n;
}
