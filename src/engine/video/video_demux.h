// video_demux.h: the MP4 reader. It turns an MP4 file held in memory (plain, with moov sample
// tables, or fragmented, with moof boxes; also a recording whose last fragment was cut off) into
// one VideoDemux: the movie timescale, one H.264 video track and at most one AAC audio track, each
// with a flat sample table and its codec configuration bytes.
// Callers: the clip (whole files and streamed headers), the streaming source, tests, fuzz entries.
// Threads: any thread, on its own record; nothing is shared.
// Errors: a VideoDemuxError code whose text video_demux_error_name gives; the only log lines
// are the edit-list ERROR and the cut-short WARN (category "video"). Outside bytes never assert.
// Never: reads outside the buffer, copies boxes (avcc and asc point into the caller's bytes),
// frees what it allocated (the caller's allocator, in practice a per-clip arena, owns the tables),
// or does input or output.
#pragma once

#include "lib/base.h"

struct Allocator;

#define QV_VIDEO_DEMUX_MAX_SAMPLES 4194304u  // per track, for moov samples and for fragment samples

struct VideoDemuxSample {
    u64 offset;  // file offset of the first byte
    u32 size;
    i64 dts;  // track timescale
    i64 pts;  // dts plus the composition offset
    u32 sync;
};
static_assert(sizeof(VideoDemuxSample) == 40, "a 64 MiB clip arena holds about 1.6 M samples");

struct VideoDemuxSamples {
    u32 count;
    VideoDemuxSample* samples;  // decode order
};

struct VideoDemux {
    u32 movie_timescale;
    u64 movie_duration;
    u32 has_video;
    u32 video_timescale;
    i64 video_duration;
    i64 video_media_start;
    u64 video_start_delay;    // the leading empty edits in the video timescale
    u64 video_edit_duration;  // the real edit's length in the video timescale; 0 runs to the media's end
    u32 width, height;
    VideoDemuxSamples video_samples;
    const u8* avcc;
    u64 avcc_size;
    u32 has_audio;
    u32 audio_timescale;
    u64 audio_duration;
    i64 audio_media_start;
    u64 audio_start_delay;
    u32 sample_rate, channels;
    u32 aac_object_type, aac_sample_rate, aac_output_rate, aac_channel_config;
    VideoDemuxSamples audio_samples;
    const u8* asc;
    u64 asc_size;
};

// File offsets of the moof boxes when the buffer holds only a file's header boxes: the i-th moof
// found in the buffer sits at entry i.
struct VideoMoofOffsets {
    const u64* offsets;
    u32 count;
};

enum VideoDemuxError {
    VIDEO_DEMUX_OK = 0,
    VIDEO_DEMUX_NOT_MP4 = 1,
    VIDEO_DEMUX_TRUNCATED = 2,
    VIDEO_DEMUX_MALFORMED = 3,
    VIDEO_DEMUX_NO_VIDEO = 4,
    VIDEO_DEMUX_UNSUPPORTED_CODEC = 5,
    VIDEO_DEMUX_INCOMPLETE_TABLE = 6,
    VIDEO_DEMUX_OUTSIDE_FILE = 7,
    VIDEO_DEMUX_TOO_MANY_SAMPLES = 8,  // also a sample table the allocator cannot hold
};

// `file_size` is the whole file's size (the larger of it and `size` is used for every end-of-file
// test). On failure the record holds what was filled before the error and must not be used.
VideoDemuxError video_demux(const u8* data, u64 size, u64 file_size, const VideoMoofOffsets* moofs,
                            Allocator* allocator, VideoDemux* out);
VideoDemuxError video_demux_buffer(const u8* data, u64 size, Allocator* allocator, VideoDemux* out);
VideoDemuxError video_demux_prefix(const u8* data, u64 size, u64 file_size, Allocator* allocator, VideoDemux* out);
const char* video_demux_error_name(u32 code);
const char* video_aac_object_name(u32 object_type);
// The video sample to start decoding at so that the picture for `time` (video timescale) shows.
u32 video_demux_seek_sample(const VideoDemux* demux, i64 time);
void video_demux_parse_asc(VideoDemux* demux);
