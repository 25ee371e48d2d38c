// WAVE files: the parser, the writer and the 16-bit PCM descriptors.
#include "lib/audio/audio.h"

#include <string.h>

#include "os/os_log.h"

// Reads and writes RIFF WAVE data in memory, with AudioPcmDesc as the exchange form in both
// directions. Parsing walks the chunks and leaves the descriptor pointing into the input; writing
// puts the descriptor's first 16 bytes back out as the fmt body. The PCM16 builders fill the same
// record from raw samples, so their result can go straight to the writer. Except for the clone,
// the samples must outlive the descriptor.
static u32 read_u32le(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// The fmt chunk has to come before data, because the walk stops at the first data chunk. On
// failure desc may already be partly filled, so callers must go by the return value.
u32 audio_wav_parse(const void* bytes, u64 size, AudioPcmDesc* desc) {
    const u8* b = (const u8*)bytes;
    if (!b || size < 12) {
        QV_LOG_WARN("lib", "file too small for wav header: %", size);
        return 0;
    }
    if (memcmp(b, "RIFF", 4) != 0) {
        QV_LOG_WARN("lib", "invalid riff header");
        return 0;
    }
    if (memcmp(b + 8, "WAVE", 4) != 0) {
        QV_LOG_WARN("lib", "invalid wave header");
        return 0;
    }
    u32 have_fmt = 0, have_data = 0;
    // Offsets in 64 bits: a chunk size near 4 GiB must not wrap the walk back into the file.
    u64 pos = 12;
    while (pos + 8 <= size) {  // a chunk head may end the file (an empty data chunk)
        const u8* id = b + pos;
        u64 chunk = read_u32le(b + pos + 4);
        u64 body = pos + 8;
        if (memcmp(id, "fmt ", 4) == 0) {
            // The loop condition guarantees body <= size, so this unsigned subtraction cannot
            // wrap.
            if (chunk < 16 || size - body < 16) {
                QV_LOG_WARN("lib", "format chunk too small");
                return 0;
            }
            memcpy(desc, b + body, 16);
            if (desc->format != 1) {
                QV_LOG_WARN("lib", "unsupported audio format: %", desc->format);
                return 0;
            }
            have_fmt = 1;
        } else if (memcmp(id, "data", 4) == 0) {
            desc->samples = b + body;
            u64 present = size - body;
            // A data chunk that claims more than the file holds is cut to the bytes present: a
            // claim of 1000 with 600 left gives 600.
            desc->data_bytes = (u32)(chunk < present ? chunk : present);
            have_data = 1;
            break;
        }
        // Chunk bodies are padded to even length: a 5-byte body advances the walk by 6.
        pos = body + ((chunk + 1) & ~1ull);
    }
    if (!have_fmt || !have_data) {
        QV_LOG_WARN("lib", "missing required chunks: fmt=%, data=%", have_fmt, have_data);
        return 0;
    }
    if (desc->channels == 0 || desc->bits_per_sample < 8) {
        QV_LOG_WARN("lib", "wav: % channels, % bits per sample", desc->channels, desc->bits_per_sample);
        return 0;
    }
    // A sample takes whole bytes: 12 bits are stored in two, 20 in three.
    desc->frames = desc->data_bytes / ((u32)((desc->bits_per_sample + 7) / 8) * desc->channels);
    desc->valid = 1;
    return 1;
}

u32 audio_wav_write_to(const AudioPcmDesc* desc, void* buffer, u64 capacity) {
    u64 need = (u64)desc->data_bytes + 44;
    if (capacity < need) {
        QV_LOG_ERROR("lib", "buffer too small: need % bytes, have %", need, capacity);
        return 0;
    }
    u8* p = (u8*)buffer;
    // The RIFF size omits the first 8 bytes of the file: 16 data bytes make a 60-byte file and a
    // RIFF size of 52.
    u32 riff = desc->data_bytes + 36, fmt = 16;
    memcpy(p, "RIFF", 4);
    memcpy(p + 4, &riff, 4);
    memcpy(p + 8, "WAVEfmt ", 8);
    memcpy(p + 16, &fmt, 4);
    memcpy(p + 20, desc, 16);
    memcpy(p + 36, "data", 4);
    memcpy(p + 40, &desc->data_bytes, 4);
    if (desc->data_bytes) memcpy(p + 44, desc->samples, desc->data_bytes);
    return (u32)need;
}

AudioWavBytes audio_wav_write(const AudioPcmDesc* desc, Allocator* allocator) {
    AudioWavBytes out = {};
    u64 need = (u64)desc->data_bytes + 44;
    // The size field is 32 bits wide, so a larger file is refused before anything is allocated.
    if (need > 0xffffffffull) return out;
    out.bytes = (u8*)allocator->alloc(allocator->user, need, 16, 1);
    if (!out.bytes) return out;
    out.size = audio_wav_write_to(desc, out.bytes, need);
    return out;
}

AudioPcmDesc* audio_pcm16_desc(AudioPcmDesc* desc, const i16* samples, u32 frames, u32 channels, u32 sample_rate) {
    *desc = {};
    desc->format = 1;
    desc->channels = (u16)channels;
    desc->sample_rate = sample_rate;
    // For 48000 Hz stereo this gives 4 bytes per frame and a byte rate of 192000.
    desc->block_align = (u16)(channels * 2);
    desc->byte_rate = desc->block_align * sample_rate;
    desc->bits_per_sample = 16;
    desc->samples = samples;
    desc->data_bytes = frames * channels * 2;
    desc->frames = frames;
    desc->valid = 1;
    return desc;
}

AudioPcmDesc* audio_pcm16_mono_desc(AudioPcmDesc* desc, const i16* samples, u32 frames, u32 sample_rate) {
    return audio_pcm16_desc(desc, samples, frames, 1, sample_rate);
}

AudioPcmDesc* audio_pcm16_mono_clone(const i16* samples, u32 frames, u32 sample_rate, Allocator* allocator) {
    AudioPcmDesc* desc = (AudioPcmDesc*)allocator->alloc(allocator->user, sizeof(AudioPcmDesc), 16, 1);
    i16* copy = (i16*)allocator->alloc(allocator->user, (u64)frames * 2, 16, 1);
    if (!desc || !copy) return nullptr;
    if (frames) memcpy(copy, samples, (u64)frames * 2);
    return audio_pcm16_mono_desc(desc, copy, frames, sample_rate);
}
