// video_source.h: the bytes of an MP4 file for the clip code: a whole file already in memory, or a
// file on disk that is streamed. A streamed source walks the top-level boxes with small ranged
// reads until it finds the moov, keeps the moov resident (and, for a fragmented file, every moof
// after it), then serves samples out of a ring of two windows with one read in flight and a
// read-ahead once a request reaches the last quarter of a window.
// Callers: the clip (video_clip.h), players and the video system through it, tests.
// Threads: one thread per source (the video system's update). Reads run on the platform's worker
// pool; their results are taken only by polling here, so no field is touched by another thread.
// Errors: results (VideoSourceStatus, 0/1/3 ticks, the failed flags) with one ERROR line in category
// "video"; the two "video source: streaming" lines are INFO. A failed stream stays failed.
// Never: waits for the disk (except video_source_release, which lets the read in flight land),
// holds the whole file, allocates past what its allocator reports it can hold, or frees: its
// records, buffers and path copy go with the owner's arena, after video_source_release.
#pragma once

#include "engine/video/video_demux.h"
#include "lib/base.h"

struct Allocator;
struct OsEntity;

#define QV_VIDEO_SOURCE_RING_DEFAULT 4194304u
#define QV_VIDEO_SOURCE_SCAN_BYTES 65536u  // the largest read made while scanning for moofs
#define QV_VIDEO_SOURCE_MAX_BOXES 4095u    // top-level headers examined while looking for the moov

struct VideoSourceDesc {
    const char* path;  // UTF-8, terminated
    u64 size;          // bytes; 0 asks the platform for the file's size
    u32 ring_bytes;    // 0 means QV_VIDEO_SOURCE_RING_DEFAULT
    Allocator* allocator;
};

enum VideoSourceKind {
    VIDEO_SOURCE_MEMORY = 0,
    VIDEO_SOURCE_STREAM = 1,
};

enum VideoSourceStatus {
    VIDEO_SOURCE_READY = 0,
    VIDEO_SOURCE_PENDING = 1,
    VIDEO_SOURCE_OUT_OF_RANGE = 2,
    VIDEO_SOURCE_FAILED = 3,
};

enum VideoSourceState {
    VIDEO_SOURCE_FIND_MOOV = 0,
    VIDEO_SOURCE_READ_MOOV = 1,
    VIDEO_SOURCE_SCAN_MOOFS = 2,
    VIDEO_SOURCE_READ_MOOF = 3,
    VIDEO_SOURCE_STREAM_READY = 4,
    VIDEO_SOURCE_STREAM_FAILED = 5,
};

// The streaming state, from the description's allocator. Every file offset and every size that
// adds boxes together is 64-bit: a header of many moofs may pass 4 GiB on paper, and the arena
// test refuses it before anything is allocated.
struct VideoSourceStream {
    char* path;
    u64 file_size;
    Allocator* allocator;
    i32 state;  // VideoSourceState
    u64 cursor;
    u32 boxes_seen;
    u8 box_header[16];
    u8* moov;
    u64 moov_offset;
    u32 moov_bytes;
    u8* moof_data;
    u64 moof_used, moof_capacity;
    u64* moof_offsets;
    u32 moof_count, moof_offsets_capacity;
    u8* header;  // fragmented files: the moov then every moof, one block
    u64 header_bytes;
    VideoMoofOffsets fragments;
    u32 expected;  // bytes the opening read in flight should deliver
    u8* ring;
    u32 ring_bytes;
    u32 window_bytes;
    u64 window_offset[2];
    u32 window_fill[2];  // 0: empty or being refilled
    u32 current;
    OsEntity* read;  // the one read in flight, or null
    u64 read_offset;
    u32 read_window;
    u64 bytes_read;
    i32 failed;
};

// A small value record; owners copy it.
struct VideoSource {
    u32 kind;  // VideoSourceKind
    u64 size;
    const u8* memory;
    VideoSourceStream* stream;
    u32 failed;
};

// Fills the source and starts reading the first box header; `failed` is set on error.
void video_source_open_begin(VideoSource* out, const VideoSourceDesc* desc);
// A memory source; failed (size 0) when the bytes are null.
void video_source_memory(VideoSource* out, const u8* bytes, u64 size);
// 0 ready, 1 pending, 3 failed; takes at most one finished read per call.
i32 video_source_open_tick(VideoSource* source);
// Once per frame: collects a finished sample read; runs the opening while the stream is not ready.
void video_source_tick(VideoSource* source);
// VideoSourceStatus; on ready *out addresses size bytes at `offset`, valid until the next request
// or tick. An empty range inside the file is ready without a read.
u32 video_source_request(VideoSource* source, u64 offset, u32 size, const u8** out);
// 0 with the resident header (memory: the whole file; stream: `header` when fragmented, else the
// moov), 1 while the stream is opening, 3 when failed.
i32 video_source_header(const VideoSource* source, const u8** out_bytes, u64* out_size);
// The moof offsets of a ready fragmented stream, else none (count 0).
VideoMoofOffsets video_source_fragments(const VideoSource* source);
bool video_source_reading(const VideoSource* source);
u64 video_source_bytes_read(const VideoSource* source);
u64 video_source_resident(const VideoSource* source);
u64 video_source_size(const VideoSource* source);
const char* video_source_status_name(u32 status);
bool video_source_kind_valid(const VideoSource* source);
// Before the owner drops the arena: the read in flight is released, which waits for a running read
// to land, so no read writes into freed memory. The stream then answers failed. Memory sources: nothing.
void video_source_release(VideoSource* source);
