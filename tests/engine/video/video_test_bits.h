// The video tests' bit writer and NAL builders: Exp-Golomb codes, emulation prevention, and
// parameter sets and slice headers built field by field, so that a test can set values no
// encoder writes (type-1 picture order counts, marking lists, hostile sizes).
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "lib/base.h"

// Packs bits most significant first into bytes, then wraps them as H.264 NAL units. The parameter
// set builders each fill a fresh VtBits from a plain struct in syntax order, writing a conditional
// field only when the fields before it say it is present. They finish through nal(), which takes
// only whole bytes, so a payload has to be aligned first or its last bits are dropped. vt_avcc
// then joins finished units into one record. Values go out unchecked, so a test can state counts
// and sizes that contradict the data.
struct VtBits {
    std::vector<u8> bytes;
    // The low n bits of acc wait for a full byte; between calls n stays below 8.
    u32 acc = 0, n = 0;

    void put(u64 v, u32 bits) {
        for (u32 i = bits; i-- > 0;) {
            acc = (acc << 1) | (u32)((v >> i) & 1);
            if (++n == 8) {
                bytes.push_back((u8)acc);
                acc = n = 0;
            }
        }
    }
    void bit(u32 b) { put(b ? 1 : 0, 1); }
    // ue(v) of any value below 2^33 - 1 (a value of 2^32 - 1 needs 32 leading zeros).
    void ue(u64 v) {
        // The code is v + 1 in binary after as many zeros as it has bits below its top one. For v
        // = 4 the code is 101, so len is 2 and 00101 is written. Holding it in 64 bits keeps v =
        // 2^32 - 1 from wrapping to 0.
        u64 code = v + 1;
        u32 len = 0;
        while ((code >> len) > 1) len++;
        put(0, len);
        put(code, len + 1);
    }
    // Signed values interleave onto the unsigned codes: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    void se(i64 v) { ue(v > 0 ? (u64)(2 * v - 1) : (u64)(-2 * v)); }
    // rbsp_trailing_bits: the stop bit and zeros to the byte end.
    void trailing() {
        // The stop bit is written even when already aligned, which then adds a whole 0x80 byte.
        bit(1);
        while (n) bit(0);
    }
    void align_zero() {
        while (n) bit(0);
    }
    // The payload as a NAL unit: header byte, then the bytes with emulation prevention added.
    std::vector<u8> nal(u32 ref_idc, u32 type) const {
        std::vector<u8> out;
        out.push_back((u8)((ref_idc << 5) | type));
        u32 zeros = 0;
        for (u8 b : bytes) {
            // Two zeros followed by a byte of 3 or less would read as a start code or an escape,
            // so a 3 goes between: 00 00 01 becomes 00 00 03 01. The count restarts after the 3,
            // then takes in b itself, so four zeros become 00 00 03 00 00.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// A sequence parameter set, field by field; defaults are a 4:2:0 progressive Main-profile set.
struct VtSps {
    u32 profile_idc = 77, constraint = 0, level_idc = 31, id = 0;
    u32 chroma_format_idc = 1, separate_colour_plane = 0, bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
    bool scaling_matrix = false;
    std::vector<std::vector<i32>> scaling_deltas;  // per list: empty = absent, else the deltas written
    u32 log2_max_frame_num_minus4 = 0, poc_type = 0, log2_max_poc_lsb_minus4 = 2;
    u32 delta_pic_order_always_zero = 0;
    i32 offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
    std::vector<i64> offset_for_ref_frame;
    // Sizes count 16-pixel macroblocks less one: 19 and 14 give (19 + 1) * 16 = 320 by (14 + 1) *
    // 16 = 240.
    u32 max_num_ref_frames = 4, gaps = 0, width_mbs_minus1 = 19, height_map_units_minus1 = 14;
    u32 frame_mbs_only = 1, mb_adaptive = 0, direct_8x8 = 1;
    bool crop = false;
    u32 crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    bool vui = false;
    u32 sar_idc = 0, sar_w = 0, sar_h = 0;
    bool nal_hrd = false;
    u32 hrd_cpb_cnt_minus1 = 0;
    bool bitstream_restriction = false;
    u32 max_num_reorder = 0, max_dec_buffering = 0;
};

// Profiles whose sequence set carries the chroma format, bit depths and scaling matrix. The
// default 77 is not among them, so those VtSps fields take effect only once profile_idc is changed
// too.
static inline bool vt_is_high(u32 p) {
    for (u32 h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u, 144u})
        if (p == h) return true;
    return false;
}

static inline void vt_scaling_lists(VtBits* w, const std::vector<std::vector<i32>>& lists, u32 count) {
    for (u32 i = 0; i < count; i++) {
        const std::vector<i32>* l = i < lists.size() ? &lists[i] : nullptr;
        // A list that is missing or empty writes just a 0 flag. Deltas go out as given with no
        // count added, so a well-formed list needs all its entries or a delta that ends it early.
        w->bit(l && !l->empty());
        if (l)
            for (i32 d : *l) w->se(d);
    }
}

// With trailing false the stop bit is left out and the bits of an unfinished last byte are lost,
// which gives a set that ends early.
static inline std::vector<u8> vt_sps_payload(const VtSps& s, bool trailing = true) {
    VtBits w;
    w.put(s.profile_idc, 8);
    w.put(s.constraint, 8);
    w.put(s.level_idc, 8);
    w.ue(s.id);
    if (vt_is_high(s.profile_idc)) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) w.bit(s.separate_colour_plane);
        w.ue(s.bit_depth_luma_minus8);
        w.ue(s.bit_depth_chroma_minus8);
        // The lossless transform bypass flag, kept off.
        w.bit(0);
        w.bit(s.scaling_matrix);
        // 4:4:4 has six 8x8 lists instead of two, after the six 4x4 lists.
        if (s.scaling_matrix) vt_scaling_lists(&w, s.scaling_deltas, s.chroma_format_idc == 3 ? 12 : 8);
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(s.poc_type);
    if (s.poc_type == 0) w.ue(s.log2_max_poc_lsb_minus4);
    if (s.poc_type == 1) {
        w.bit(s.delta_pic_order_always_zero);
        w.se(s.offset_for_non_ref_pic);
        w.se(s.offset_for_top_to_bottom_field);
        // The cycle length comes from the vector, so the count and the offsets after it always
        // agree.
        w.ue(s.offset_for_ref_frame.size());
        for (i64 o : s.offset_for_ref_frame) w.se(o);
    }
    w.ue(s.max_num_ref_frames);
    w.bit(s.gaps);
    w.ue(s.width_mbs_minus1);
    w.ue(s.height_map_units_minus1);
    w.bit(s.frame_mbs_only);
    if (!s.frame_mbs_only) w.bit(s.mb_adaptive);
    w.bit(s.direct_8x8);
    w.bit(s.crop);
    if (s.crop) {
        w.ue(s.crop_left);
        w.ue(s.crop_right);
        w.ue(s.crop_top);
        w.ue(s.crop_bottom);
    }
    w.bit(s.vui);
    if (s.vui) {
        w.bit(s.sar_idc != 0);
        if (s.sar_idc) {
            w.put(s.sar_idc, 8);
            // 255 means an explicit ratio, the only case in which sar_w and sar_h are written.
            if (s.sar_idc == 255) {
                w.put(s.sar_w, 16);
                w.put(s.sar_h, 16);
            }
        }
        w.bit(0);  // overscan
        w.bit(0);  // video signal type
        w.bit(0);  // chroma location
        w.bit(0);  // timing
        w.bit(s.nal_hrd);
        if (s.nal_hrd) {
            w.ue(s.hrd_cpb_cnt_minus1);
            w.put(0, 8);
            // At most 40 entries are written whatever count was declared: hrd_cpb_cnt_minus1 = 50
            // announces 51 and supplies 40, and a huge count cannot make the test run on.
            for (u64 i = 0; i <= s.hrd_cpb_cnt_minus1 && i < 40; i++) {
                w.ue(1000);
                w.ue(2000);
                w.bit(0);
            }
            // Four 5-bit delay and time offset lengths, all zero.
            w.put(0, 20);
        }
        w.bit(0);  // vcl hrd
        // The low delay flag exists only when an HRD block was written.
        if (s.nal_hrd) w.bit(0);
        w.bit(0);  // pic_struct_present_flag
        w.bit(s.bitstream_restriction);
        if (s.bitstream_restriction) {
            w.bit(1);
            w.ue(0);
            w.ue(0);
            w.ue(16);
            w.ue(16);
            w.ue(s.max_num_reorder);
            w.ue(s.max_dec_buffering);
        }
    }
    if (trailing) w.trailing();
    return w.nal(3, 7);
}

struct VtPps {
    u32 id = 0, sps_id = 0, entropy = 0, bottom_field_poc = 0;
    u32 num_slice_groups_minus1 = 0, slice_group_map_type = 0;
    u32 l0_default_minus1 = 0, l1_default_minus1 = 0, weighted_pred = 0, weighted_bipred = 0;
    i64 pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0, chroma_qp_index_offset = 0;
    u32 deblocking = 1, constrained_intra = 0, redundant_pic_cnt = 0;
    bool extended = false;  // transform_8x8_mode_flag and what follows are present
    u32 transform_8x8 = 0;
    bool scaling_matrix = false;
    std::vector<std::vector<i32>> scaling_deltas;
    i64 second_chroma_qp_index_offset = 0;
};

// sps_chroma_format_idc must match the sequence set this one refers to, since it decides how many
// 8x8 scaling lists are written.
static inline std::vector<u8> vt_pps_payload(const VtPps& p, u32 sps_chroma_format_idc = 1) {
    VtBits w;
    w.ue(p.id);
    w.ue(p.sps_id);
    w.bit(p.entropy);
    w.bit(p.bottom_field_poc);
    w.ue(p.num_slice_groups_minus1);
    if (p.num_slice_groups_minus1 > 0) {
        w.ue(p.slice_group_map_type);
        // Type 0 writes a run length for each group, the loop including the minus1 value itself;
        // types 3 to 5 write a direction flag and a change rate.
        if (p.slice_group_map_type == 0)
            for (u32 i = 0; i <= p.num_slice_groups_minus1; i++) w.ue(5);
        if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
            w.bit(0);
            w.ue(7);
        }
    }
    w.ue(p.l0_default_minus1);
    w.ue(p.l1_default_minus1);
    w.bit(p.weighted_pred);
    w.put(p.weighted_bipred, 2);
    w.se(p.pic_init_qp_minus26);
    w.se(p.pic_init_qs_minus26);
    w.se(p.chroma_qp_index_offset);
    w.bit(p.deblocking);
    w.bit(p.constrained_intra);
    w.bit(p.redundant_pic_cnt);
    if (p.extended) {
        w.bit(p.transform_8x8);
        w.bit(p.scaling_matrix);
        if (p.scaling_matrix)
            vt_scaling_lists(&w, p.scaling_deltas, 6 + (p.transform_8x8 ? (sps_chroma_format_idc == 3 ? 6 : 2) : 0));
        w.se(p.second_chroma_qp_index_offset);
    }
    w.trailing();
    return w.nal(3, 8);
}

// An avcC record of the given units (each a whole NAL unit with its header byte).
static inline std::vector<u8> vt_avcc(const std::vector<std::vector<u8>>& sps, const std::vector<std::vector<u8>>& pps,
                                      u32 length_size = 4, u32 pps_count_override = 0xFFFF) {
    // Profile, compatibility and level are fixed at the VtSps defaults and do not follow the sets
    // passed in. The low two bits hold length_size - 1, so 4 gives 0xFF; the set count has five
    // bits, so one set gives 0xE1 and 31 is the most that fits.
    std::vector<u8> out = {1, 77, 0, 31, (u8)(0xFC | (length_size - 1)), (u8)(0xE0 | sps.size())};
    for (const std::vector<u8>& s : sps) {
        // Each unit follows its 16-bit big-endian length: 300 bytes gives 01 2C.
        out.push_back((u8)(s.size() >> 8));
        out.push_back((u8)s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    // An override changes only the count byte, so the record can promise more or fewer picture
    // sets than follow; 0xFFFF keeps the real count.
    out.push_back((u8)(pps_count_override != 0xFFFF ? pps_count_override : pps.size()));
    for (const std::vector<u8>& p : pps) {
        out.push_back((u8)(p.size() >> 8));
        out.push_back((u8)p.size());
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
