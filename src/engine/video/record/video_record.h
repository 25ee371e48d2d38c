// video_record.h: screen recordings. A recording captures the back buffer once per recorded frame,
// encodes it to H.264 through the GPU backend's encoder, encodes the audio mix to AAC, pairs the
// two into one-second groups of pictures and writes each as one fragment of an MP4 file on a
// writer thread ("video-record-writer"), and/or keeps the last seconds as a replay ring that
// video_record_save writes on a thread of its own ("video-record-save").
// Modes: realtime (frames due by frame time, dropped when the encoder is busy, audio as mixed) and
// offline (every positive frame step is a frame, the recording waits for the encoder, and the mix
// is paced at the frame rate so that sound and pictures advance together).
// Callers: the engine's recording control (main lane), tools and tests.
// Threads: main lane only (begin, frame, end and save check it); the writer and save threads
// read published groups of pictures and write their own files.
// Errors: every failure logs at ERROR in category "video"; begin answers null, save false, and a
// running recording that fails stops with its reason and still finishes its file at the end.
// Files: a recording or a save writes "<path>.<pid>-<n>.tmp", created new (n counts the process's
// recordings and saves, and a name already taken is passed over, so no two writers of one path,
// in this process or another, share a file), and each renames it to the path when it ends; a
// recording that stopped on its own is renamed too (what it wrote is kept); a failed save
// removes its ".tmp" and leaves the path as it was.
// Never: blocks a realtime frame (a busy encoder costs a dropped frame); allocates outside the
// recording's own heap; lets a ring or save length that is not a finite number above 0 reach a
// float-to-integer conversion.
#pragma once

#include "lib/base.h"

struct AudioSystem;
struct AudioMixOutput;
struct VideoRecording;

// Longest ring or save, in seconds; longer ones are refused.
#define VIDEO_RECORD_MAX_SECONDS 3600.0f
// Recordings one engine runs at once.
#define VIDEO_RECORD_MAX 4u

struct VideoRecordDesc {
    const char* path;    // the MP4 file to write; null for a ring-only recording
    f32 ring_seconds;    // seconds of video the replay ring keeps; 0 or less: no ring
    u32 width, height;   // 0 = the swap chain's size (rounded to even)
    u32 fps;             // 0 = 60
    u32 kbps;            // 0 = the encoder's automatic choice
    AudioSystem* audio;  // whose mix to record; null = the mix output passed to begin
    u32 offline;
};

struct VideoRecordStats {
    u64 frames;   // access units stored
    u64 dropped;  // frames not captured for lack of a free surface
    u64 bytes;    // written to the file, or stored without one
    f32 gpu_ms;
    const char* encoder_name;
    u64 audio_dropped;  // mix frames the capture lost before they were read, recorded as silence
};

// Null after an ERROR line. `mix` is recorded when desc->audio is null (null: no audio); a true
// offline flag forces offline mode.
VideoRecording* video_record_begin(const VideoRecordDesc* desc, AudioMixOutput* mix, bool offline);
// Once per engine frame, inside the GPU frame and outside any pass; dt in seconds. Nothing for a
// null or stopped recording.
void video_record_frame(VideoRecording* r, f32 dt);
// Outside a GPU frame: flushes, writes, renames the file and frees everything.
void video_record_end(VideoRecording* r);
// Starts writing the last `seconds` of the ring to path; false after an ERROR line.
bool video_record_save(VideoRecording* r, const char* path, f32 seconds);
bool video_record_stopped(const VideoRecording* r);
VideoRecordStats video_record_stats(const VideoRecording* r);
bool video_record_available(void);
// A length in seconds a ring or save may use: finite, above 0, at most VIDEO_RECORD_MAX_SECONDS.
bool video_record_seconds_ok(f32 seconds);
