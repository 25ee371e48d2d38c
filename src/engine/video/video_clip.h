// video_clip.h: one H.264 video track of an MP4 file opened for playback: its bytes through a
// VideoSource, the sample table from the MP4 reader, the avcC parameter sets, the check that the
// stream is the one kind the decode path takes (8-bit 4:2:0 progressive, no slice groups, no
// long-term references, no frame_num gaps), its sizes and colour conversion, and an index by GOP
// (IDR to IDR) that gives each picture its order count and display position. The index is built
// lazily, a GOP at a time and a bounded number of samples per call, because a sample read may wait
// on a streamed read. Also the colour helpers shared with clip assets and renderers, and the
// picture-order-count routine shared with the player.
// Callers: the video system's update (open, build, close), players (build ahead, refs, display
// indices, first slice headers), clip assets and renderers (colour), tests and fuzz entries.
// Threads: the thread that runs the video system's update; sorting uses its temporary arena.
// Errors: results (VideoClipOpenStatus, 0/1, false) with one ERROR line in category "video" naming
// what the stream uses; a pending read is never an error. Outside bytes never assert.
// Never: reorders the sample table, frees (its tables go with the allocator's arena), or waits.
#pragma once

#include "engine/video/video_demux.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_source.h"
#include "lib/base.h"

struct Allocator;

enum VideoColourSpace {
    VIDEO_COLOUR_BT709 = 0,
    VIDEO_COLOUR_BT601 = 1,
    VIDEO_COLOUR_BT2020 = 2,
    VIDEO_COLOUR_IDENTITY = 3,
};

// The YCbCr to RGB conversion of a stream: R = Y' + cr_r Cr, G = Y' - cb_g Cb - cr_g Cr,
// B = Y' + cb_b Cb, with Y' = (Y - y_offset) y_scale and Cb, Cr centred and scaled by c_scale.
struct VideoColour {
    u32 colour_space;  // VideoColourSpace
    u32 full_range;
    u32 primaries;         // VUI colour_primaries; 2 (unspecified) when absent
    u32 transfer;          // VUI transfer_characteristics; 2 when absent
    u32 colour_described;  // 1 when matrix_coefficients chose colour_space, 0 when the size did
    f32 y_offset, y_scale, c_scale;
    f32 cr_r, cb_g, cr_g, cb_b;
};

// What H.264 carries from one picture's order count to the next (frames only). All zero is the
// state after an IDR picture.
struct VideoPocState {
    i64 prev_poc_msb;
    i32 prev_poc_lsb;
    u32 prev_frame_num;
    i64 prev_frame_num_offset;
    u32 prev_mmco5;
    u32 prev_reference;
    u32 initialized;
    u32 out_of_range;  // the last picture's counts left the 32-bit range: the stream cannot be ordered
};

struct VideoClipPicture {
    u32 sample;  // equal to the picture's own index
    i32 poc;
    u32 display_index;  // over the whole clip
    u32 frame_num;
    u32 idr;
    u32 reference;
    u32 mmco5;  // its marking holds operation 5: like an IDR, it shows after every picture before it
};

struct VideoClipGop {
    u32 first;  // first sample, decode order
    u32 count;
    u32 first_display;  // equal to first
    i32 built;
};

enum VideoClipOpenStatus {
    VIDEO_CLIP_READY = 0,
    VIDEO_CLIP_PENDING = 1,
    VIDEO_CLIP_FAILED = 3,
};

enum VideoClipOpenState {
    VIDEO_CLIP_OPENING = 1,
    VIDEO_CLIP_INDEXING = 2,
    VIDEO_CLIP_OPENED = 3,
    VIDEO_CLIP_OPEN_FAILED = 4,
};

#define QV_VIDEO_CLIP_OPEN_SAMPLES 64u  // samples indexed per call while the first GOP builds

struct VideoClip {
    i32 open;
    VideoSource source;
    VideoDemux track;
    H264ParamSets params;
    u32 coded_width, coded_height;
    u32 display_width, display_height;
    u32 crop_x, crop_y;
    u32 timescale;
    i64 start_offset;  // ticks taken off every presentation time
    // Where the last picture stops showing, in presentation ticks: the media duration counts decode
    // time, which a stream with reordering starts before its first presentation time.
    i64 presentation_end;
    VideoColour colour;
    u32 picture_count;
    VideoClipPicture* pictures;  // by sample, decode order
    u32 gop_count;
    VideoClipGop* gops;    // decode order
    u32 max_sample_bytes;  // largest sample + 64: a player's slice buffer
    i32 player_refs;
    u32 build_gop;
    u32 build_next;
    VideoPocState poc_state;
    i32 building;
    i32 failed;
    u32 prev_frame_num;
    i32 has_prev_frame_num;
    i32 open_state;  // VideoClipOpenState
    // GOPs after GOP 0 whose samples it took while the clip opens: they stay in the table until the
    // open ends (or a build is asked for) and then leave it in one move.
    u32 open_absorbed;
    Allocator* allocator;
};

// 1 when started (open_state 1); 0 with a logged message (open_state 4).
i32 video_clip_open_begin(VideoClip* clip, VideoSource source, Allocator* allocator);
// Once per frame until it stops answering pending: VideoClipOpenStatus.
i32 video_clip_open(VideoClip* clip);
// 1 when GOP `gop` is built; 0 while pending or after a refusal (then `failed` is set).
i32 video_clip_build(VideoClip* clip, u32 gop, u32 max_samples);
// Clears `open` and releases the source's read in flight (which waits for a running read), so the
// owner may drop the arena right after. Frees nothing.
void video_clip_close(VideoClip* clip);

i64 video_clip_duration(const VideoClip* clip);
u32 video_clip_gop_of(const VideoClip* clip, u32 picture);
i32 video_clip_refs(const VideoClip* clip);
bool video_clip_unref(VideoClip* clip);
// The first slice (NAL type 1 or 5) of a length-prefixed sample, parsed up to its marking.
bool video_clip_first_slice_header(const VideoClip* clip, const u8* sample, u32 size, H264NalHeader* out_nal,
                                   H264SliceHeader* out_slice);

// Picture order count of one frame; updates the state for the next picture. Returns the picture's
// count (the smaller of top and bottom); the field counts go to the outs when given. Counts that
// leave the 32-bit range set the state's out_of_range and come back as 0.
i32 video_poc_compute(VideoPocState* state, const H264Sps* sps, const H264SliceHeader* slice, const H264NalHeader* nal,
                      i32* out_top, i32* out_bottom);

const char* video_colour_space_name(u32 colour_space);
// matrix_coefficients to a colour space; *described 1 when the value names one, else bt709 and 0.
u32 video_colour_space_of_matrix(u32 matrix_coefficients, u32* described);
VideoColour video_colour_from_vui(const H264Sps* sps, u32 display_width, u32 display_height);
VideoColour video_colour_for_space(u32 colour_space, u32 full_range);
