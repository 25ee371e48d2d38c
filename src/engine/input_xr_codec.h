// input_xr_codec.h: the XR block of an input recording's frame record. One XrFrameRecord per frame
// (the XR frame's state words and the XR input snapshot) is brought into a canonical form (what
// the file can carry), and its difference to the previous frame is coded: poses quantised to
// integers, predicted from the same pose one or two frames back (positions also from a parent pose
// of the same frame), residuals in an adaptive Rice code. The decoder mirrors every step, so both
// sides keep identical histories and identical records.
// Callers: input recordings (the recorder encodes, the replay decodes and holds).
// Threads: plain state owned by one recorder or reader; no locks.
// Never: allocates after xr_codec_create; reads past the data it was given (a short block is
// reported invalid); fails to encode (a block over 4096 bytes reports a length above 4096).
#pragma once

#include "engine/xr/xr.h"
#include "lib/base.h"

struct Allocator;
struct BitWriter;

#define QV_XR_CODEC_POSES 58u  // 2 views, 2 x 2 hand poses, 2 x 26 joints
#define QV_XR_CODEC_VALUES 7u  // position x, y, z then quaternion x, y, z, w
#define QV_XR_BLOCK_MAX 4096u

// One frame of XR as a recording carries it, 2048 bytes.
struct XrFrameRecord {
    u32 frame_valid;  // 0: XR produced no frame and the rest is meaningless
    u32 begun;
    u32 should_render;
    u32 session_state;  // 0..15
    XrInputSnapshot input;
};
static_assert(sizeof(XrFrameRecord) == 2048 && offsetof(XrFrameRecord, input) == 16, "XrFrameRecord layout");

struct XrCodecPose {
    i32 current[QV_XR_CODEC_VALUES];   // the values last coded
    i32 previous[QV_XR_CODEC_VALUES];  // the values coded before those
    i32 absolute[3];                   // quantised position of this frame, parent added
    u32 history;                       // 0, 1 or 2 frames of history
    i32 parent;                        // the parent of the last coding, -1 for none
};

struct XrCodec {
    XrCodecPose poses[QV_XR_CODEC_POSES];
    i32 list_pose[QV_XR_CODEC_POSES];
    i32 list_parent[QV_XR_CODEC_POSES];
    u32 list_count;
    u32 groups[6];  // list positions where groups 0..4 start, then the end
    u8 present[QV_XR_CODEC_POSES];
    i32 quantised[QV_XR_CODEC_POSES][QV_XR_CODEC_VALUES];
    i32 residual1[QV_XR_CODEC_POSES][QV_XR_CODEC_VALUES];
    i32 residual2[QV_XR_CODEC_POSES][QV_XR_CODEC_VALUES];
    i32 hand_q[2][6];  // the analogue values last coded, quantised
    u8 out[QV_XR_BLOCK_MAX];
    u32 out_length;
    XrFrameRecord previous;  // the previous canonical record
    XrFrameRecord current;
    u32 version;  // 4 when writing; the file's version when reading
};

// A zeroed codec from the allocator (version 0: the caller sets it); null when out of memory.
XrCodec* xr_codec_create(Allocator* allocator);
// Codes one frame into codec->out: length 0 when the canonical record equals the previous one,
// above QV_XR_BLOCK_MAX when the block did not fit. The record becomes its canonical form.
void xr_codec_encode(XrCodec* codec, XrFrameRecord* record, f32 frame_time);
// Decodes the block at *position, advancing it past the block; the decoded record is left in
// codec->previous. 0 when the block is invalid or runs past `size`.
u32 xr_codec_decode(XrCodec* codec, const u8* data, u64 size, u64* position, f32 frame_time);
// The step of a frame without an XR block, on both sides.
void xr_codec_hold(XrCodec* codec);

// Helpers of the coding, open for tests.
void xr_record_canonicalize(const XrFrameRecord* source, XrFrameRecord* destination);
void xr_codec_pose_list(XrCodec* codec, const XrFrameRecord* record);
void xr_codec_store_pose(XrCodec* codec, XrFrameRecord* record, u32 entry, const i32 values[QV_XR_CODEC_VALUES]);
void xr_codec_clear_absent(XrCodec* codec, XrFrameRecord* record);
void xr_codec_encode_hand(XrCodec* codec, BitWriter* writer, u32 hand, const XrHandInput* current,
                          const XrHandInput* previous);
// The Rice parameter for components first..first+n-1 of `rows` rows `stride` values apart: 0 for
// a mean zigzag value below 2, else the largest k with 2^k <= mean, at most 30.
u32 rice_parameter(const i32* values, u32 rows, u32 stride, u32 first, u32 n);
// The pose numbered 0..57 inside a record (views, hand poses, joints).
XrPose* xr_record_pose(XrFrameRecord* record, u32 pose);
