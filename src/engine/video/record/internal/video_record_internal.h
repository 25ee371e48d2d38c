// video_record_internal.h: the recording's records and the steps its three sources share (the
// core, the audio pairing and the ring with its saves).
// Threads: main lane, except where a field says the writer or a save thread reads it.
#pragma once

#include "engine/gpu/gpu_video_encode.h"
#include "engine/video/record/video_record.h"
#include "engine/video/video_aac_encode.h"
#include "engine/video/video_mp4_writer.h"
#include "lib/memory.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

struct TlsfHeap;
struct OsAppendFile;

struct VideoRecordGop {
    i32 refs;  // atomic: the ring and the writer hold it; -1 for a save's private copy
    u64 first_frame;
    i64 end_frame;
    u8* video;  // 4-byte big-endian length-prefixed NAL units
    u32 used, capacity;
    Mp4Sample* frame_samples;
    u64* frame_index;
    u32 count, frames_capacity;
    u8* aac;
    u32 aac_size;
    Mp4Sample* aac_samples;
    u32 aac_count;
    u64 aac_first;
};

struct VideoGopList {
    u32 capacity;
    u32 count;
    VideoRecordGop** items;
    Allocator* allocator;
};

struct VideoRecordWriter {
    OsThread thread;
    OsMutex mutex;
    OsCond* wake;
    OsAppendFile* file;
    const char* path;  // the final name (the recording's copy)
    char* tmp_path;    // what is written (vr_tmp_create)
    VideoGopList queue;
    u32 read;
    u32 stop;
    u32 failed;   // atomic
    u64 written;  // atomic
    const u8* init;
    u32 init_size;
    u64 frame_ticks;
    Arena* arena;
};

struct VideoRecordSave {
    OsThread thread;
    u32 done;  // atomic
    u32 ok;
    char* path;
    char* tmp_path;  // what is written (vr_tmp_create)
    VideoRecordGop** gops;
    u32 gop_count;
    u8* init;
    u32 init_size;
    u64 frame_ticks;
    u64 audio_base;
    Arena* arena;
    VideoRecordSave* next;
};

struct VideoRecording {
    TlsfHeap* heap;
    Allocator allocator;
    VideoRecordDesc desc;  // path duplicated into the heap
    u32 mode;              // 1 offline
    GpuVideoEncoder encoder;
    const char* encoder_name;
    u32 width, height, kbps, fps, gop_frames;
    // Frame clock.
    u32 captured_any;
    f64 elapsed;
    u64 last_frame;
    u64 last_key_group;
    // Parameter sets and the init segment built from them.
    u32 have_parameter_sets;
    u8 sps[256], pps[256];
    u32 sps_size, pps_size;
    u8* init;
    u32 init_size;
    VideoRecordGop* open_gop;
    u64 last_pts;
    VideoGopList ring;
    VideoGopList gops;
    VideoRecordWriter* writer;
    VideoRecordSave* saves;
    u32 stopped;
    u64 frames, dropped, bytes;
    f32 gpu_ms;
    // Audio (all zero without).
    AudioMixOutput* mix;
    u32 capture;
    u32 paced;
    VideoAacEncoder* aac;
    u32 priming;
    u32 sample_rate, channels;
    u64 samples_fed, aac_made, aac_base;
    VideoBytes aac_bytes;
    VideoU32s aac_sizes;
    u32 audio_done;
    VideoGopList pending;
    u64 aac_written;
    u64 audio_dropped;         // capture frames lost before a read, pushed as silence
    u64 capture_dropped_seen;  // the capture's own count at the last read
    u64 audio_lead;            // realtime: samples fed by the first frame (how far the sound runs ahead)
};

// Lists (doubling from 8).
bool vr_list_push(VideoGopList* list, VideoRecordGop* gop);
void vr_list_remove_front(VideoGopList* list, u32 n);
void vr_list_free(VideoGopList* list);

// The core (video_record.cpp).
void vr_stop(VideoRecording* r, const char* reason);
void vr_publish(VideoRecording* r, VideoRecordGop* gop);
VideoRecordGop* vr_gop_new(VideoRecording* r, u32 video_bytes, u32 frames);
void vr_gop_free(VideoRecording* r, VideoRecordGop* gop);
void vr_gop_set_durations(VideoRecordGop* gop, u64 end);
// The init segment with the given audio priming, copied into the heap; null when it cannot be built.
u8* vr_build_init(VideoRecording* r, u32 with_audio, u32 priming, u32* out_size);
// Writes the init segment and each GOP as one fragment; sequence numbers from 1, video decode
// times from (first_frame - video_base) x ticks, audio from aac_first x 1024 - audio_base. False on
// the first failed write. `written` adds the bytes written.
bool vr_write_fragment(OsAppendFile* file, Arena* arena, const VideoRecordGop* gop, u32 sequence, u64 video_base,
                       u64 frame_ticks, u64 audio_base, u64* written);
char* vr_strdup(VideoRecording* r, const char* text, const char* suffix);
// Room in the heap for the temporary name of a write to `path` (the path, its suffix still to be
// written by vr_tmp_create); null when the heap is out.
char* vr_tmp_path(VideoRecording* r, const char* path);
// Creates the temporary file beside the path (the finished file takes the path with one rename):
// "<path>.<pid>-<n>.tmp" into tmp_path past path_length, n counting the process's recordings and
// saves. The file is made new, never opened over one that exists: writers of one path at once (a
// recording, its saves, another recording, another process's) each write a file of their own,
// where a shared name would truncate and interleave their bytes, and a name taken (by another
// writer or a file left behind) is passed over for the next n. Null when none could be made.
OsAppendFile* vr_tmp_create(char* tmp_path, u32 path_length);

// Audio (video_record_audio.cpp).
void vr_audio_feed(VideoRecording* r, f32 dt);
void vr_audio_pair(VideoRecording* r);
void vr_audio_release(VideoRecording* r);
void vr_audio_take(VideoRecording* r);
void vr_audio_flush(VideoRecording* r);
// Buffered AAC frames from buffer position `from` that end by video frame e.
u32 vr_aac_count_ending_by(const VideoRecording* r, u32 from, u64 e);
bool vr_aac_ends_by(const VideoRecording* r, u64 j, u64 e);
bool vr_aac_starts_before(const VideoRecording* r, u64 j, u64 e);
u32 vr_aac_bytes_of(const VideoRecording* r, u32 from, u32 n);
// Byte offset of buffered frame `index` in aac_bytes.
u32 vr_aac_offset(const VideoRecording* r, u32 index);
// Copies n buffered frames from `from` into gop (bytes and samples); false when the heap is out.
bool vr_aac_attach(VideoRecording* r, VideoRecordGop* gop, u32 from, u32 n);

// Ring and saves (video_record_save.cpp).
void vr_ring_trim(VideoRecording* r);
// Finishes every save whose thread is done, or every save (waiting) when `all`.
void vr_saves_collect(VideoRecording* r, bool all);
