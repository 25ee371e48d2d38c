// video_player.h: one clip played on one hardware decoder. A player borrows a decoder from the
// pool, tracks the stream's reference pictures itself (the decoder keeps no state between
// pictures), and on every update advances its clock, keeps the GOPs around the decode position
// indexed, collects finished decodes by fence value, drops late pictures, submits new ones in
// batches and picks the picture to show. With an audio voice attached the voice's position is the
// clock and the pictures follow it. Forward playback only.
// Callers: the video system (video_system.h), renderers through video_player_picture, tests.
// Threads: the thread that runs the video system's update, which also records and submits the
// GPU's video decode work. Never waits on the GPU: completion is polled.
// Errors: a refusal (no free reference entry, a refused submission, a lost decoder, a picture with
// too many slices or slices too large for its buffer, a sample the source cannot read, a GOP the
// clip's index refused) fails the player with one ERROR line in category "video"; a failed player
// does nothing until unbound. A pending sample, a GOP not yet indexed or a busy decode ring only
// skip work for this update.
// Never: moves the voice except on an explicit seek; frees (its buffers go with the allocator's
// arena); lets a rate that is not a finite number reach the clock.
#pragma once

#include "engine/gpu/gpu_video.h"
#include "engine/video/video_clip.h"
#include "lib/base.h"

struct Allocator;
struct AudioSystem;

enum VideoPlayerState {
    VIDEO_PLAYER_OPENING = 0,
    VIDEO_PLAYER_PREROLLING = 1,
    VIDEO_PLAYER_PLAYING = 2,
    VIDEO_PLAYER_UNDERRUN = 3,
    VIDEO_PLAYER_ENDED = 4,
    VIDEO_PLAYER_FAILED = 5,
};

#define VIDEO_PLAYER_MAX_SLOTS 24u
#define VIDEO_PLAYER_MAX_SLICES 256u
#define VIDEO_DPB_ENTRIES 17u
#define VIDEO_PLAYER_AHEAD 4u         // pictures submitted per update on time
#define VIDEO_PLAYER_AHEAD_BEHIND 8u  // and when behind
#define VIDEO_PLAYER_BATCH_BYTES 1048576u
#define VIDEO_PLAYER_BUILD_SAMPLES 16u
#define VIDEO_FENCE_UNSUBMITTED (~0ull)

struct VideoDpbEntry {
    u32 used;
    u32 frame_num;
    i32 top_poc;
    i32 bottom_poc;
};

// Reference pictures of the stream; an entry index is a decoder reference slot.
struct VideoDpb {
    VideoDpbEntry entries[VIDEO_DPB_ENTRIES];
    u32 dpb_slots;  // entries this stream uses
    u32 max_refs;
    u32 max_frame_num;
    u32 held_mask;  // decoder-as-output mode: entries holding a picture still to show
};

struct VideoPlayerSlot {
    u32 in_flight;
    u32 decoded;
    u32 shown;
    u64 fence;  // VIDEO_FENCE_UNSUBMITTED until its batch is submitted
    u32 decoder_slot;
    u32 display_index;
    i64 pts;  // clip ticks (after start_offset)
};

struct VideoPlayer {
    VideoClip* clip;
    u32 state;  // VideoPlayerState
    GpuVideoDecoder decoder;
    VideoDpb dpb;
    VideoPocState poc_state;
    u32 next_decode;
    u32 slot_cursor;
    u32 slot_count;
    u32 reserve;
    u32 reserve_slot;
    u32 output_is_dpb;
    u32 async_slots;
    i32 eos_signalled;
    VideoPlayerSlot slots[VIDEO_PLAYER_MAX_SLOTS];
    i32 has_current;
    u32 current_slot;
    u32 current_display;
    i64 display_time;
    u32 loop;
    u32 paused;
    i32 behind;
    i32 align_gop;
    f32 rate;
    i64 clock;  // media ticks
    i64 last_input;
    i32 clock_valid;
    f64 clock_fraction;  // the part of a tick the rate stepped past `clock`, in [0, 1)
    AudioSystem* audio;
    u64 voice;
    u32 has_audio;
    u32 voice_rate;
    i32 presented;
    i32 dropped;
    u8* slice_buffer;
    u32 slice_buffer_bytes;
    GpuVideoSlice* slice_table;
    u32 slice_capacity;
};

// What renderers read for the shown picture.
struct VideoPicture {
    u32 valid;
    u32 shader_flag;
    GpuTexture luma, chroma;
    GpuTexture plane0;
    VideoColour colour;
    f32 uv_scale[2];
    f32 uv_offset[2];
    f32 uv_scale_2[2];
    f32 uv_offset_2[2];
    u32 width, height;
    i64 pts;
    u32 display_index;
};

// 1 and "prerolling" when the clip is open and a decoder and buffers were had; else 0, "failed".
i32 video_player_bind(VideoPlayer* player, VideoClip* clip, Allocator* allocator);
// Releases every slot, gives the decoder back to the pool and drops the clip reference.
void video_player_unbind(VideoPlayer* player);

void video_player_update(VideoPlayer* player, i64 time);
// The voice's position drives the update when a voice is attached.
void video_player_update_synced(VideoPlayer* player, i64 time);
void video_player_seek(VideoPlayer* player, i64 time, u32 move_voice);
void video_player_seek_with_audio(VideoPlayer* player, i64 time);

// Refuses (logs, keeps the old rate) a negative rate or one that is not a finite number.
void video_player_set_rate(VideoPlayer* player, f32 rate);
void video_player_set_paused(VideoPlayer* player, u32 paused);
void video_player_set_loop(VideoPlayer* player, u32 loop);
void video_player_attach_audio(VideoPlayer* player, AudioSystem* audio, u64 voice, u32 sample_rate);

// The shown picture, or all zeros.
void video_player_picture(VideoPicture* out, const VideoPlayer* player);
const char* video_player_state_name(u32 state);

u64 video_player_voice(const VideoPlayer* player);
u32 video_player_paused(const VideoPlayer* player);
i64 video_player_clock(const VideoPlayer* player);
f32 video_player_rate(const VideoPlayer* player);
u32 video_player_buffered(const VideoPlayer* player);  // slots decoded or in flight
u32 video_player_decoding(const VideoPlayer* player);  // in flight and not complete; 0 when failed
// Presentation time (clip ticks) of the last picture due at `time`: the latest whose presentation
// is at or before it among the samples decoded by then; INT64_MIN when there is none.
i64 video_player_last_due_pts(const VideoPlayer* player, i64 time);

// Reference marking of one decoded frame into entry `entry` (sliding window, or the memory
// operations 1 and 5 of an adaptive marking).
void video_dpb_mark(VideoDpb* dpb, u32 entry, u32 frame_num, i32 top, i32 bottom, u32 reference,
                    const H264SliceHeader* slice);
