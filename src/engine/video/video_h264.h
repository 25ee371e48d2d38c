// video_h264.h: the H.264 bitstream as far as the engine reads it: a bit reader over one NAL unit
// that drops emulation-prevention bytes as it goes, Exp-Golomb codes, NAL unit headers, Annex B
// start codes and length-prefixed units; sequence and picture parameter sets with their VUI and
// scaling lists, the avcC record that carries them in an MP4 track and the store they are kept
// in; and the slice header up to the reference-picture marking.
// Callers: the clip index and the player (length-prefixed samples, slice headers), the recording
// (Annex B encoder output), tests and fuzz entries.
// Threads: pure functions over caller-owned records; a store is filled by one thread and only
// read afterwards.
// Errors: malformed input is a false result (or a reader whose `ok` is 0), never an assertion.
// The only log lines are the avcC and SPS reader's four ERROR lines in category "video".
// Never: reads outside the bytes it is given, frees what it allocated (the caller's allocator,
// in practice a per-clip arena, owns it), or keeps state between calls.
#pragma once

#include "lib/base.h"

struct Allocator;

// ---- Bit reader and NAL units ----

// One NAL unit as stored (emulation-prevention bytes included). Positions count stored bytes.
// Once a read runs past `size`, `ok` is 0 for good and every read yields 0, so a parser reads a
// whole structure and tests `ok` once.
struct H264BitReader {
    const u8* data;
    u32 size;
    u32 pos;        // next stored byte to load
    u32 cur;        // the byte being read bit by bit
    u32 bits_left;  // unread bits of cur, 0..8
    u32 zero_run;   // 0x00 bytes delivered in a row, up to and including cur
    u32 ok;
};

struct H264NalHeader {
    i32 nal_ref_idc;
    i32 nal_unit_type;
};

void h264_bits_init(H264BitReader* r, const u8* data, u32 size);
void h264_bits_refill(H264BitReader* r);
u32 h264_read_bits(H264BitReader* r, u32 n);  // n 0..32, most significant bit first
u32 h264_read_bit(H264BitReader* r);
u32 h264_read_ue(H264BitReader* r);  // 32 or more leading zeros fail (ok 0, value 0)
i32 h264_read_se(H264BitReader* r);
bool h264_more_rbsp_data(const H264BitReader* r);
void h264_read_nal_header(H264BitReader* r, H264NalHeader* out);

// Index of the next 00 00 01 or 00 00 00 01 in bytes[start, end) and its length (3 or 4); end
// and length 0 when there is none.
u32 h264_find_start_code(const u8* bytes, u32 end, u32 start, u32* out_length);
// The next unit of a sample whose units carry a big-endian length of length_size (1..4) bytes.
// False at the end of the walk: a zero length, a length field or unit past the sample's end.
bool h264_next_nal(const u8* sample, u32 size, u32 length_size, u32* pos, const u8** out_unit, u32* out_size);

// ---- Parameter sets ----

struct H264Vui {
    u32 present;
    u32 aspect_ratio_info_present_flag;
    u32 aspect_ratio_idc;
    u32 sar_width, sar_height;
    u32 overscan_info_present_flag;
    u32 overscan_appropriate_flag;
    u32 video_signal_type_present_flag;
    u32 video_format;
    u32 video_full_range_flag;
    u32 colour_description_present_flag;
    u32 colour_primaries;
    u32 transfer_characteristics;
    u32 matrix_coefficients;
    u32 chroma_loc_info_present_flag;
    u32 chroma_sample_loc_type_top_field;
    u32 chroma_sample_loc_type_bottom_field;
    u32 num_units_in_tick;
    u32 time_scale;
    u32 timing_info_present_flag;
    u32 fixed_frame_rate_flag;
    u32 nal_hrd_parameters_present_flag;
    u32 vcl_hrd_parameters_present_flag;
    u32 max_dec_frame_buffering;
    u32 max_num_reorder_frames;
    u32 bitstream_restriction_flag;
};

// Scaling lists are held in raster order of their 4x4 or 8x8 matrix, never in scan order:
// 4x4 lists Intra Y, Cb, Cr, Inter Y, Cb, Cr; 8x8 lists Intra Y, Inter Y.
struct H264Sps {
    u32 ok;
    u32 profile_idc;
    u32 level_idc;
    u32 constraint_set_flags;  // bit i = constraint_set<i>_flag, i 0..5
    u32 seq_parameter_set_id;
    u32 chroma_format_idc;
    u32 separate_colour_plane_flag;
    u32 bit_depth_luma_minus8;
    u32 bit_depth_chroma_minus8;
    u32 qpprime_y_zero_transform_bypass_flag;
    u32 seq_scaling_matrix_present_flag;
    u8 scaling_list_4x4[6][16];
    u8 scaling_list_8x8[2][64];
    u32 log2_max_frame_num_minus4;
    u32 pic_order_cnt_type;
    u32 log2_max_pic_order_cnt_lsb_minus4;
    u32 delta_pic_order_always_zero_flag;
    i32 offset_for_non_ref_pic;
    i32 offset_for_top_to_bottom_field;
    u32 num_ref_frames_in_pic_order_cnt_cycle;
    u32 offset_for_ref_frame_count;
    i32* offset_for_ref_frame;  // from the caller's allocator; null when the count is 0
    u32 max_num_ref_frames;
    u32 gaps_in_frame_num_value_allowed_flag;
    u32 pic_width_in_mbs_minus1;
    u32 pic_height_in_map_units_minus1;
    u32 frame_mbs_only_flag;
    u32 mb_adaptive_frame_field_flag;
    u32 direct_8x8_inference_flag;
    u32 frame_cropping_flag;
    u32 frame_crop_left_offset;
    u32 frame_crop_right_offset;
    u32 frame_crop_top_offset;
    u32 frame_crop_bottom_offset;
    H264Vui vui;
};

struct H264Pps {
    u32 ok;
    u32 pic_parameter_set_id;
    u32 seq_parameter_set_id;
    u32 entropy_coding_mode_flag;
    u32 bottom_field_pic_order_in_frame_present_flag;
    u32 num_slice_groups_minus1;
    u32 slice_group_map_type;
    u32 slice_group_change_rate_minus1;
    u32 num_ref_idx_l0_default_active_minus1;
    u32 num_ref_idx_l1_default_active_minus1;
    u32 weighted_pred_flag;
    u32 weighted_bipred_idc;
    i32 pic_init_qp_minus26;
    i32 pic_init_qs_minus26;
    i32 chroma_qp_index_offset;
    i32 second_chroma_qp_index_offset;
    u32 deblocking_filter_control_present_flag;
    u32 constrained_intra_pred_flag;
    u32 redundant_pic_cnt_present_flag;
    u32 transform_8x8_mode_flag;
    u32 pic_scaling_matrix_present_flag;
    u8 scaling_list_4x4[6][16];
    u8 scaling_list_8x8[2][64];
};

#define QV_H264_MAX_SPS 32u
#define QV_H264_MAX_PPS 256u
#define QV_H264_NO_SET 255u  // index value meaning "not stored"; so at most 254 sets are addressed

// Parameter sets by id. The arrays come from `allocator` and are dropped with it.
struct H264ParamSets {
    u32 ok;  // at least one SPS and one PPS stored
    i32 nal_length_size;
    u32 sps_capacity, sps_count, sps_capacity_limit;  // limit 0 = none
    H264Sps* sps;
    Allocator* sps_allocator;
    u32 pps_capacity, pps_count, pps_capacity_limit;
    H264Pps* pps;
    Allocator* pps_allocator;
    u8 sps_index[QV_H264_MAX_SPS];  // position in `sps` of the set with each id, or QV_H264_NO_SET
    u8 pps_index[QV_H264_MAX_PPS];
    u32 first_sps_id, first_pps_id;  // the active sets of a clip
};

// Readers take a reader positioned after the NAL header. False (and the record's ok 0) for a
// malformed set; the record keeps what was read.
bool h264_read_sps(H264Sps* out, H264BitReader* r, Allocator* allocator);
void h264_read_vui(H264Vui* out, H264BitReader* r);
void h264_skip_hrd(H264BitReader* r);
bool h264_read_pps(H264Pps* out, const H264Sps* sps, H264BitReader* r);
// The scaling-list block of an SPS (fallback null, with_8x8 true) or PPS (fallback the SPS with a
// matrix or null). A delta outside -128..127 fails the reader.
void h264_read_scaling_lists(H264BitReader* r, u8 lists_4x4[6][16], u8 lists_8x8[2][64], const H264Sps* fallback,
                             bool with_8x8, bool chroma_444);
void h264_read_scaling_list(H264BitReader* r, u8* dest, u32 size, bool* out_use_default);
const u8* h264_default_scaling_list(u32 index, u32* out_size);  // raster order; index 0..7
void h264_flat_scaling_lists(u8 lists_4x4[6][16], u8 lists_8x8[2][64]);
bool h264_is_high_profile(u32 profile_idc);

bool h264_parse_avcc(H264ParamSets* out, const u8* bytes, u64 size, Allocator* allocator);
const H264Sps* h264_params_sps(const H264ParamSets* params, u32 id);
const H264Pps* h264_params_pps(const H264ParamSets* params, u32 id);
bool h264_params_use_slice_groups(const H264ParamSets* params);
// Every stored SPS, not only the active one, is one the decode path can take: 8-bit 4:2:0
// progressive with the active SPS's coded size. A slice may name any stored PPS and through it
// any SPS, so one unchecked set would reach the decoder. Null when all pass, else the reason
// (static text) with the failing SPS's id in *out_sps_id.
const char* h264_params_check_stream(const H264ParamSets* params, u32* out_sps_id);

void h264_sps_sizes(const H264Sps* sps, u32* coded_width, u32* coded_height, u32* display_width, u32* display_height);
void h264_sps_crop_origin(const H264Sps* sps, u32* left, u32* top);

// ---- Slice header ----

struct H264Mmco {
    u32 operation;  // memory_management_control_operation
    u32 value1;     // difference_of_pic_nums_minus1 (1, 3), long_term_pic_num (2),
                    // max_long_term_frame_idx_plus1 (4), else 0
    u32 value2;     // long_term_frame_idx (3, 6), else 0
};

#define QV_H264_MAX_MMCO 16u
#define QV_H264_MAX_LIST_MODIFICATIONS 64u

struct H264SliceHeader {
    u32 first_mb_in_slice;
    u32 slice_type;  // as read; 0 P, 1 B, 2 I, 3 SP, 4 SI after taking 5 off values of 5 or more
    u32 pic_parameter_set_id;
    u32 frame_num;
    u32 field_pic_flag;
    u32 bottom_field_flag;
    u32 idr_pic_id;
    u32 pic_order_cnt_lsb;
    i32 delta_pic_order_cnt_bottom;
    i32 delta_pic_order_cnt[2];
    u32 redundant_pic_cnt;
    u32 num_ref_idx_l0_active_minus1;
    u32 num_ref_idx_l1_active_minus1;
    u32 no_output_of_prior_pics_flag;
    u32 long_term_reference_flag;
    u32 adaptive_ref_pic_marking_mode_flag;
    u32 mmco5;
    H264Mmco mmco[QV_H264_MAX_MMCO];
    u32 mmco_count;
    u32 mmco_overflow;
};

enum H264SliceKind {
    H264_SLICE_P = 0,
    H264_SLICE_B = 1,
    H264_SLICE_I = 2,
    H264_SLICE_SP = 3,
    H264_SLICE_SI = 4,
};

// True when read to the end of dec_ref_pic_marking; the record is filled as far as reading got.
bool h264_read_slice_header(H264SliceHeader* out, const H264NalHeader* nal, const H264ParamSets* params,
                            H264BitReader* r);
void h264_skip_ref_pic_list_modification(H264BitReader* r, u32 slice_type);
void h264_skip_pred_weight_table(H264BitReader* r, const H264Sps* sps, u32 slice_type, u32 num_ref_idx_l0_active_minus1,
                                 u32 num_ref_idx_l1_active_minus1);
void h264_read_dec_ref_pic_marking(H264BitReader* r, H264SliceHeader* out, const H264NalHeader* nal);
bool h264_same_slice_type(u32 a, u32 b);
