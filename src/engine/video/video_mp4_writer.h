// video_mp4_writer.h: the fragmented MP4 writer of recordings. It serialises the init segment
// (ftyp and a moov with empty sample tables and an mvex) and, per fragment, the moof box with the
// header of the mdat whose payload the caller writes right after it, into a growable buffer.
// Layout: one H.264 track (track 1, avc1 with avcC and colr) and optionally one AAC-LC track
// (track 2, mp4a with esds and an edit list that removes the encoder's priming). Movie timescale
// 1000; every duration in the init segment is 0, the real ones live in the fragments.
// Callers: the screen recording's writer thread and saves, tests.
// Threads: any thread, on its own buffer; no state is kept between calls.
// Errors: a buffer that cannot grow (the allocator's realloc returned null, or past 4 GiB) sets
// `failed`; later appends do nothing and the write reports false.
// Never: does file input or output, copies sample bytes, or frees the buffer.
#pragma once

#include "lib/base.h"

struct Allocator;

struct Mp4Buffer {
    u32 capacity;  // bytes allocated
    u32 length;    // bytes written
    u8* data;
    Allocator* allocator;  // where data grows (realloc)
    u32 failed;            // 1 once an append could not grow the buffer
};

struct Mp4InitDesc {
    u32 width, height;
    u32 video_timescale;  // frames per second x 1000: a frame interval is 1000 ticks
    const u8* sps;        // one SPS NAL unit with its header byte
    u32 sps_size;
    const u8* pps;  // one PPS NAL unit with its header byte
    u32 pps_size;
    u32 has_audio;
    u32 sample_rate;  // below 65536
    u32 channels;
    u32 bitrate;    // bits per second
    const u8* asc;  // AudioSpecificConfig
    u32 asc_size;
    u32 audio_priming;  // samples
};

struct Mp4Sample {
    u32 size;      // bytes
    u32 duration;  // track timescale ticks
    u32 sync;
};

struct Mp4FragmentTrack {
    u64 base_decode_time;
    const Mp4Sample* samples;
    u32 count;
};

// Sample flags as written: sample_depends_on 2, or 1 with sample_is_non_sync_sample.
#define QV_MP4_SAMPLE_FLAGS_SYNC 0x02000000u
#define QV_MP4_SAMPLE_FLAGS_NON_SYNC 0x01010000u

bool mp4_write_init_segment(Mp4Buffer* b, const Mp4InitDesc* desc);
// Appends moof and the mdat header. The audio track may be null or empty (no audio traf). The
// caller then writes the video samples' bytes in order, then the audio samples' bytes. False, with
// nothing appended, when audio follows more than 2 GiB of video (past what a run's offset holds).
bool mp4_write_fragment_header(Mp4Buffer* b, u32 sequence_number, const Mp4FragmentTrack* video,
                               const Mp4FragmentTrack* audio);

// Big-endian appends and patches; each grows the buffer as needed.
void mp4_put_u8(Mp4Buffer* b, u32 v);
void mp4_put_u16(Mp4Buffer* b, u32 v);
void mp4_put_u24(Mp4Buffer* b, u32 v);
void mp4_put_u32(Mp4Buffer* b, u32 v);
void mp4_put_u64(Mp4Buffer* b, u64 v);
void mp4_put_bytes(Mp4Buffer* b, const void* bytes, u32 n);
void mp4_put_zeros(Mp4Buffer* b, u32 n);
void mp4_patch_u32(Mp4Buffer* b, u32 at, u32 v);
