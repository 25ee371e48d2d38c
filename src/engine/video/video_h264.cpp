// video_h264.cpp: the H.264 bit reader, NAL unit delimiting, sequence and picture parameter sets,
// scaling lists and the avcC record with its parameter-set store.
#include "engine/video/video_h264.h"

#include <string.h>

#include "engine/video/video_alloc.h"
#include "lib/byte_order.h"
#include "os/os_log.h"

// ---- Bit reader ----

void h264_bits_init(H264BitReader* r, const u8* data, u32 size) {
    // The buffer is borrowed, not copied, so data must outlive the reader. No byte is loaded yet:
    // bits_left 0 makes the first read call h264_bits_refill.
    r->data = data;
    r->size = size;
    r->pos = 0;
    r->cur = 0;
    r->bits_left = 0;
    r->zero_run = 0;
    // A null buffer starts the reader in the failed state, so reads give 0 and never touch the
    // pointer.
    r->ok = data != nullptr;
}

// Loads the next payload byte into cur. Failure is sticky: once ok is 0 the read functions return
// 0 without touching data, so callers can read a run of fields and test ok once at the end.
void h264_bits_refill(H264BitReader* r) {
    if (r->pos >= r->size) {
        r->ok = 0;
        return;
    }
    u32 b = r->data[r->pos++];
    // Inside a NAL unit, 00 00 03 stands for 00 00, with the 03 inserted so that the payload can't
    // imitate a start code. For example, 00 00 03 01 is delivered as 00 00 01.
    if (r->zero_run >= 2 && b == 0x03) {
        // An emulation-prevention byte: dropped, and the byte after it is data whatever it is.
        r->zero_run = 0;
        // An escape byte with nothing after it holds no payload, so this counts as running out of
        // data.
        if (r->pos >= r->size) {
            r->ok = 0;
            return;
        }
        b = r->data[r->pos++];
    }
    // The run carries across calls, because the two zeros before an escape byte are usually loaded
    // by earlier refills.
    r->zero_run = b == 0 ? r->zero_run + 1 : 0;
    r->cur = b;
    r->bits_left = 8;
}

// Reads n bits, 0 to 32, most significant first. If the data ends partway, the bits gathered so
// far are dropped and the result is 0, so only ok tells a real 0 from a failure.
u32 h264_read_bits(H264BitReader* r, u32 n) {
    u32 v = 0;
    while (n) {
        if (!r->ok) return 0;
        if (r->bits_left == 0) {
            h264_bits_refill(r);
            if (!r->ok) return 0;
        }
        // Take as many bits of the current byte as are wanted at once.
        u32 take = n < r->bits_left ? n : r->bits_left;
        // Lowering bits_left first makes it the shift that brings the wanted bits to the bottom.
        // With cur 0xB4 (10110100), 8 bits left and take 3, bits_left becomes 5 and 0xB4 >> 5
        // gives 101, which is 5.
        r->bits_left -= take;
        u32 bits = (r->cur >> r->bits_left) & ((1u << take) - 1);
        v = take == 32 ? bits : (v << take) | bits;
        n -= take;
    }
    return v;
}

u32 h264_read_bit(H264BitReader* r) {
    if (!r->ok) return 0;
    if (r->bits_left == 0) {
        h264_bits_refill(r);
        if (!r->ok) return 0;
    }
    r->bits_left -= 1;
    return (r->cur >> r->bits_left) & 1;
}

// Exp-Golomb code: a count of leading zeros, a 1, then as many further bits as there were zeros.
// For 00101, zeros is 2 and rest is 01, so the value is 3 + 1 = 4.
u32 h264_read_ue(H264BitReader* r) {
    u32 zeros = 0;
    for (;;) {
        u32 bit = h264_read_bit(r);
        if (!r->ok) return 0;
        if (bit) break;
        // At most 31 leading zeros are accepted. That keeps the shift below in range and the
        // largest result at 2^32 - 2; it also bounds the loop on a long stretch of zeros.
        if (++zeros == 32) {
            r->ok = 0;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    u32 rest = h264_read_bits(r, zeros);
    if (!r->ok) return 0;
    return ((1u << zeros) - 1) + rest;
}

// Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2. A failed read
// gives 0, like the unsigned reader.
i32 h264_read_se(H264BitReader* r) {
    u32 c = h264_read_ue(r);
    // c is at most 2^32 - 2, so both halves fit an i32.
    return (c & 1) ? (i32)((c >> 1) + 1) : -(i32)(c >> 1);
}

// Tells whether payload remains before the stop bit, which is the last 1 bit in the buffer. The
// reader is const and is not advanced, so this can be asked before an optional tail is parsed.
bool h264_more_rbsp_data(const H264BitReader* r) {
    if (!r->ok || r->size == 0) return false;
    u32 i = r->size;
    while (i > 0 && r->data[i - 1] == 0) i--;
    // A buffer of nothing but zeros has no stop bit; leaving here also keeps a zero out of
    // __builtin_ctz, whose result is undefined for 0.
    if (i == 0) return false;
    u32 last = r->data[i - 1];
    u32 b = (u32)__builtin_ctz(last);
    // Bit positions count from the top bit of the first byte, hence 7 - b. If the second byte is
    // the last and holds 0x80, b is 7 and stop is 8, so a reader at bit 5 still has data and one
    // at bit 8 has none.
    u64 stop = 8 * (u64)(i - 1) + (7 - b);
    u64 at = 8 * (u64)r->pos - r->bits_left;
    return at < stop;
}

void h264_read_nal_header(H264BitReader* r, H264NalHeader* out) {
    // The leading forbidden_zero_bit is consumed but not checked. As an example, header 0x67 (0 11
    // 00111) gives nal_ref_idc 3 and nal_unit_type 7, a sequence parameter set.
    h264_read_bits(r, 1);
    out->nal_ref_idc = (i32)h264_read_bits(r, 2);
    out->nal_unit_type = (i32)h264_read_bits(r, 5);
}

// Scans for 00 00 01 from start and returns its offset, or end with a length of 0 when there is
// none. The bytes before start are never looked at, even to widen a match to four bytes.
u32 h264_find_start_code(const u8* bytes, u32 end, u32 start, u32* out_length) {
    u32 i = start;
    while ((u64)i + 3 <= end) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) {
            i += 1;
        } else if (bytes[i + 2] == 1) {
            // A zero just before the match belongs to the four-byte form. In 00 00 00 01 the scan
            // matches at 1, then reports offset 0 and length 4, so that zero is not left on the
            // end of the previous unit.
            if (i > start && bytes[i - 1] == 0) {
                *out_length = 4;
                return i - 1;
            }
            *out_length = 3;
            return i;
        } else if (bytes[i + 2] != 0) {
            // The third byte is neither 0 nor 1, so no start code can begin at any of these three
            // bytes and all can be skipped.
            i += 3;
        } else {
            // With three zeros in a row, the last two may still open a start code, so only one
            // byte is passed.
            i += 1;
        }
    }
    *out_length = 0;
    return end;
}

// Steps through units that are each prefixed by a big-endian length. False covers both the end of
// the sample and a malformed length, and leaves *pos and the outputs unchanged; a caller can
// compare *pos with size to tell them apart. The unit returned points into sample.
bool h264_next_nal(const u8* sample, u32 size, u32 length_size, u32* pos, const u8** out_unit, u32* out_size) {
    if (!sample || length_size < 1 || length_size > 4) return false;
    // Positions are held in 64 bits because a four-byte length near 2^32 added to the offset would
    // wrap in 32 and slip past the size test.
    u64 p = *pos;
    if (p + length_size > size) return false;
    u64 unit = 0;
    for (u32 i = 0; i < length_size; i++) unit = (unit << 8) | sample[p + i];
    // An empty unit is refused too, so a successful call always yields at least the header byte.
    // With 4-byte lengths, a unit of 5 bytes at offset 0 starts at 4 and moves *pos to 9.
    if (unit == 0 || p + length_size + unit > size) return false;
    *out_unit = sample + p + length_size;
    *out_size = (u32)unit;
    *pos = (u32)(p + length_size + unit);
    return true;
}

// ---- Scaling lists ----

// Raster position of each scan index of the frame zig-zag scans.
static const u8 k_zigzag_4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
static const u8 k_zigzag_8x8[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The default lists in scan order, as the standard tabulates them.
static const u8 k_default_4x4_intra_scan[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
static const u8 k_default_4x4_inter_scan[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
static const u8 k_default_8x8_intra_scan[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                                23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                                27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                                31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
static const u8 k_default_8x8_inter_scan[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                                21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                                24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                                27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// The default lists rearranged into raster order, the same order h264_read_scaling_list writes, so
// either source can be copied into a parameter set with a plain memcpy.
struct H264DefaultLists {
    u8 l4x4[2][16];  // intra, inter
    u8 l8x8[2][64];
};

static H264DefaultLists h264_make_default_lists(void) {
    H264DefaultLists d = {};
    for (u32 j = 0; j < 16; j++) {
        // Entry j of a scan-order table lands at the raster position of scan index j: for j = 2
        // the zig-zag gives 4, so the intra value 13 goes to l4x4[0][4].
        d.l4x4[0][k_zigzag_4x4[j]] = k_default_4x4_intra_scan[j];
        d.l4x4[1][k_zigzag_4x4[j]] = k_default_4x4_inter_scan[j];
    }
    for (u32 j = 0; j < 64; j++) {
        d.l8x8[0][k_zigzag_8x8[j]] = k_default_8x8_intra_scan[j];
        d.l8x8[1][k_zigzag_8x8[j]] = k_default_8x8_inter_scan[j];
    }
    return d;
}

// Filled during static initialisation, so it is ready once main runs, but another file's static
// initialisers must not count on it.
static const H264DefaultLists k_default_lists = h264_make_default_lists();

// Index follows the bitstream's list order: 0 to 2 are 4x4 intra, 3 to 5 are 4x4 inter, 6 is 8x8
// intra and 7 is 8x8 inter. The result points at shared static storage of 16 or 64 bytes, so a
// copy must use the matching size.
const u8* h264_default_scaling_list(u32 index, u32* out_size) {
    if (index < 6) {
        if (out_size) *out_size = 16;
        return k_default_lists.l4x4[index < 3 ? 0 : 1];
    }
    if (out_size) *out_size = 64;
    return k_default_lists.l8x8[index == 6 ? 0 : 1];
}

void h264_flat_scaling_lists(u8 lists_4x4[6][16], u8 lists_8x8[2][64]) {
    // A weight of 16 is the neutral value in H.264 scaling. Entries are single bytes, so memset
    // can write it directly.
    memset(lists_4x4, 16, 6 * 16);
    memset(lists_8x8, 16, 2 * 64);
}

// Reads one list of delta-coded weights, in scan order, and stores it in raster order. A null dest
// consumes the same bits without storing. When *out_use_default comes back true, nothing was
// written and the caller has to supply the default list; after a failure dest may be partly
// written.
void h264_read_scaling_list(H264BitReader* r, u8* dest, u32 size, bool* out_use_default) {
    *out_use_default = false;
    const u8* scan = size == 16 ? k_zigzag_4x4 : k_zigzag_8x8;
    i32 last = 8, next = 8;
    for (u32 j = 0; j < size; j++) {
        if (next != 0) {
            i32 delta = h264_read_se(r);
            // Conforming deltas are -128..127; anything wider would overflow the sum below and
            // is no scaling list at all.
            if (delta < -128 || delta > 127) {
                r->ok = 0;
                return;
            }
            // Weights wrap modulo 256, and adding 256 first keeps the dividend from going
            // negative. From the initial 8, a delta of -2 gives 6, and a delta of -8 gives 0,
            // which as the first entry asks for the default list.
            next = (last + delta + 256) % 256;
            if (j == 0 && next == 0) {
                *out_use_default = true;
                return;
            }
        }
        // A zero after the first entry ends the coded deltas: next stays 0, no more bits are read,
        // and the last weight fills the rest of the list.
        i32 value = next != 0 ? next : last;
        if (dest) dest[scan[j]] = (u8)value;
        last = value;
    }
}

// Fills the lists in bitstream order, which matters because an absent list can copy the one before
// it. A null fallback means the standard's default lists. With with_8x8 false, lists_8x8 is left
// as the caller prepared it.
void h264_read_scaling_lists(H264BitReader* r, u8 lists_4x4[6][16], u8 lists_8x8[2][64], const H264Sps* fallback,
                             bool with_8x8, bool chroma_444) {
    u32 count = with_8x8 ? 8 : 6;
    for (u32 i = 0; i < count && r->ok; i++) {
        u8* dest = i < 6 ? lists_4x4[i] : lists_8x8[i - 6];
        u32 size = i < 6 ? 16 : 64;
        if (h264_read_bit(r)) {
            bool use_default;
            h264_read_scaling_list(r, dest, size, &use_default);
            if (use_default) memcpy(dest, h264_default_scaling_list(i, nullptr), size);
        } else if (i == 0 || i == 3) {
            memcpy(dest, fallback ? fallback->scaling_list_4x4[i] : h264_default_scaling_list(i, nullptr), size);
        } else if (i >= 6) {
            memcpy(dest, fallback ? fallback->scaling_list_8x8[i - 6] : h264_default_scaling_list(i, nullptr), size);
        } else {
            // Lists 1, 2, 4 and 5 repeat their predecessor as finally resolved: if list 0 fell
            // back to the default, an absent list 1 gets the default as well.
            memcpy(dest, lists_4x4[i - 1], size);
        }
    }
    if (chroma_444) {
        // The Cb and Cr 8x8 lists of 4:4:4 are read to stay in step, never kept.
        for (u32 i = 0; i < 4 && r->ok; i++) {
            if (h264_read_bit(r)) {
                bool use_default;
                h264_read_scaling_list(r, nullptr, 64, &use_default);
            }
        }
    }
}

bool h264_is_high_profile(u32 p) {
    // Sets of these profiles carry chroma format, bit depths and scaling lists ahead of
    // log2_max_frame_num. A wrong answer here shifts each later field of the set.
    switch (p) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
        case 144:
            return true;
        default:
            return false;
    }
}

// ---- SPS ----

static bool h264_refuse(H264BitReader* r) {
    // Marks the reader failed as well as returning false, so a caller that looks only at r->ok
    // sees the refusal too.
    r->ok = 0;
    return false;
}

// Reads past the HRD parameters without keeping them, because the VUI fields that follow can only
// be found by consuming these exactly.
void h264_skip_hrd(H264BitReader* r) {
    u32 cpb_cnt_minus1 = h264_read_ue(r);
    h264_read_bits(r, 8);  // bit_rate_scale, cpb_size_scale
    // Each entry is bit_rate_value_minus1, cpb_size_value_minus1 and cbr_flag. The cap of 32 is
    // the most entries the standard allows.
    for (u64 i = 0; i <= cpb_cnt_minus1 && i < 32 && r->ok; i++) {
        h264_read_ue(r);
        h264_read_ue(r);
        h264_read_bit(r);
    }
    // Four 5-bit length fields close the structure.
    h264_read_bits(r, 20);
}

// Absent fields keep the value the caller put there; h264_read_sps passes a zeroed struct. Nothing
// is reported from here, so r->ok must be tested afterwards.
void h264_read_vui(H264Vui* v, H264BitReader* r) {
    v->present = 1;
    v->aspect_ratio_info_present_flag = h264_read_bit(r);
    if (v->aspect_ratio_info_present_flag) {
        v->aspect_ratio_idc = h264_read_bits(r, 8);
        // 255 is Extended_SAR, the one code followed by an explicit width and height.
        if (v->aspect_ratio_idc == 255) {
            v->sar_width = h264_read_bits(r, 16);
            v->sar_height = h264_read_bits(r, 16);
        }
    }
    v->overscan_info_present_flag = h264_read_bit(r);
    if (v->overscan_info_present_flag) v->overscan_appropriate_flag = h264_read_bit(r);
    v->video_signal_type_present_flag = h264_read_bit(r);
    if (v->video_signal_type_present_flag) {
        v->video_format = h264_read_bits(r, 3);
        v->video_full_range_flag = h264_read_bit(r);
        v->colour_description_present_flag = h264_read_bit(r);
        if (v->colour_description_present_flag) {
            v->colour_primaries = h264_read_bits(r, 8);
            v->transfer_characteristics = h264_read_bits(r, 8);
            v->matrix_coefficients = h264_read_bits(r, 8);
        }
    }
    v->chroma_loc_info_present_flag = h264_read_bit(r);
    if (v->chroma_loc_info_present_flag) {
        v->chroma_sample_loc_type_top_field = h264_read_ue(r);
        v->chroma_sample_loc_type_bottom_field = h264_read_ue(r);
    }
    v->timing_info_present_flag = h264_read_bit(r);
    if (v->timing_info_present_flag) {
        v->num_units_in_tick = h264_read_bits(r, 32);
        v->time_scale = h264_read_bits(r, 32);
        v->fixed_frame_rate_flag = h264_read_bit(r);
    }
    v->nal_hrd_parameters_present_flag = h264_read_bit(r);
    if (v->nal_hrd_parameters_present_flag) h264_skip_hrd(r);
    v->vcl_hrd_parameters_present_flag = h264_read_bit(r);
    if (v->vcl_hrd_parameters_present_flag) h264_skip_hrd(r);
    // low_delay_hrd_flag exists only if at least one of the two HRD structures was present.
    if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag) h264_read_bit(r);
    h264_read_bit(r);  // pic_struct_present_flag
    v->bitstream_restriction_flag = h264_read_bit(r);
    if (v->bitstream_restriction_flag) {
        h264_read_bit(r);  // motion_vectors_over_pic_boundaries_flag
        h264_read_ue(r);   // max_bytes_per_pic_denom
        h264_read_ue(r);   // max_bits_per_mb_denom
        h264_read_ue(r);   // log2_max_mv_length_horizontal
        h264_read_ue(r);   // log2_max_mv_length_vertical
        v->max_num_reorder_frames = h264_read_ue(r);
        v->max_dec_frame_buffering = h264_read_ue(r);
    }
}

// The type-1 picture order count cycle: the offsets, and their running sum, which the decoding
// process adds up to 255 times per picture; a sum outside i32 refuses the set.
static bool h264_read_poc_cycle(H264Sps* s, H264BitReader* r, Allocator* allocator) {
    s->delta_pic_order_always_zero_flag = h264_read_bit(r);
    s->offset_for_non_ref_pic = h264_read_se(r);
    s->offset_for_top_to_bottom_field = h264_read_se(r);
    s->num_ref_frames_in_pic_order_cnt_cycle = h264_read_ue(r);
    if (s->num_ref_frames_in_pic_order_cnt_cycle > 255) return h264_refuse(r);
    u32 n = s->num_ref_frames_in_pic_order_cnt_cycle;
    // A cycle of no frames is valid and needs no array or allocator; a failed reader also leaves
    // here, before anything is allocated.
    if (n == 0 || !r->ok) return r->ok;
    if (!allocator) {
        QV_LOG_ERROR("video", "h264_read_sps: pic_order_cnt_type 1 needs an allocator for offset_for_ref_frame");
        return h264_refuse(r);
    }
    s->offset_for_ref_frame = (i32*)video_alloc_zeroed(allocator, 4 * (u64)n);
    if (!s->offset_for_ref_frame) return h264_refuse(r);
    s->offset_for_ref_frame_count = n;
    // The sum is kept in 64 bits so that adding cannot overflow before the test. Testing after
    // each offset holds every partial sum within i32, not just the total.
    i64 sum = 0;
    for (u32 i = 0; i < n; i++) {
        s->offset_for_ref_frame[i] = h264_read_se(r);
        sum += s->offset_for_ref_frame[i];
        if (sum < INT32_MIN || sum > INT32_MAX) return h264_refuse(r);
    }
    return r->ok;
}

// Parses the payload after the NAL header. s->ok is set only at the very end, so each early return
// leaves it 0, whatever fields were filled by then.
bool h264_read_sps(H264Sps* s, H264BitReader* r, Allocator* allocator) {
    // Clears the pointer too: an offset_for_ref_frame the struct already held is forgotten, not
    // freed.
    memset(s, 0, sizeof *s);
    // Flat lists are what applies when the set carries no scaling matrix; a matrix read below
    // overwrites them.
    h264_flat_scaling_lists(s->scaling_list_4x4, s->scaling_list_8x8);
    s->profile_idc = h264_read_bits(r, 8);
    // constraint_set0_flag comes first, in the byte's top bit: bit i of the field is set i.
    u32 constraints = h264_read_bits(r, 8);
    s->constraint_set_flags = 0;
    // Reverses the order of the top six bits and drops the two reserved ones. The byte 0x40 has
    // only constraint_set1_flag, so the result is 1 << 1 = 2.
    for (u32 i = 0; i < 6; i++) s->constraint_set_flags |= ((constraints >> (7 - i)) & 1u) << i;
    s->level_idc = h264_read_bits(r, 8);
    s->seq_parameter_set_id = h264_read_ue(r);
    // The id later indexes sps_index in the store, so it must be in range before the set is
    // accepted.
    if (s->seq_parameter_set_id >= QV_H264_MAX_SPS) return h264_refuse(r);
    // Profiles that do not send a chroma format are 4:2:0, which is value 1.
    s->chroma_format_idc = 1;
    if (h264_is_high_profile(s->profile_idc)) {
        s->chroma_format_idc = h264_read_ue(r);
        if (s->chroma_format_idc == 3) s->separate_colour_plane_flag = h264_read_bit(r);
        s->bit_depth_luma_minus8 = h264_read_ue(r);
        s->bit_depth_chroma_minus8 = h264_read_ue(r);
        s->qpprime_y_zero_transform_bypass_flag = h264_read_bit(r);
        s->seq_scaling_matrix_present_flag = h264_read_bit(r);
        if (s->seq_scaling_matrix_present_flag)
            h264_read_scaling_lists(r, s->scaling_list_4x4, s->scaling_list_8x8, nullptr, true,
                                    s->chroma_format_idc == 3);
    }
    s->log2_max_frame_num_minus4 = h264_read_ue(r);
    if (s->log2_max_frame_num_minus4 > 12) return h264_refuse(r);
    s->pic_order_cnt_type = h264_read_ue(r);
    if (s->pic_order_cnt_type > 2) return h264_refuse(r);
    if (s->pic_order_cnt_type == 0) {
        s->log2_max_pic_order_cnt_lsb_minus4 = h264_read_ue(r);
        if (s->log2_max_pic_order_cnt_lsb_minus4 > 12) return h264_refuse(r);
    } else if (s->pic_order_cnt_type == 1) {
        if (!h264_read_poc_cycle(s, r, allocator)) return h264_refuse(r);
    }
    s->max_num_ref_frames = h264_read_ue(r);
    if (s->max_num_ref_frames > 16) return h264_refuse(r);
    s->gaps_in_frame_num_value_allowed_flag = h264_read_bit(r);
    s->pic_width_in_mbs_minus1 = h264_read_ue(r);
    s->pic_height_in_map_units_minus1 = h264_read_ue(r);
    // Limits the coded size to 16384 wide and, with field pairs, 32768 high, which keeps the
    // 32-bit arithmetic in h264_sps_sizes from overflowing.
    if (s->pic_width_in_mbs_minus1 >= 1024 || s->pic_height_in_map_units_minus1 >= 1024) return h264_refuse(r);
    s->frame_mbs_only_flag = h264_read_bit(r);
    if (!s->frame_mbs_only_flag) s->mb_adaptive_frame_field_flag = h264_read_bit(r);
    s->direct_8x8_inference_flag = h264_read_bit(r);
    s->frame_cropping_flag = h264_read_bit(r);
    if (s->frame_cropping_flag) {
        s->frame_crop_left_offset = h264_read_ue(r);
        s->frame_crop_right_offset = h264_read_ue(r);
        s->frame_crop_top_offset = h264_read_ue(r);
        s->frame_crop_bottom_offset = h264_read_ue(r);
    }
    u32 vui = h264_read_bit(r);
    // Failed reads return 0, and 0 passes the range checks above, so truncation has to be caught
    // through r->ok.
    if (!r->ok) return false;
    if (vui) h264_read_vui(&s->vui, r);
    s->ok = r->ok;
    return s->ok != 0;
}

// ---- PPS ----

// Slice-group maps are read only to stay in step; every loop ends once the reader runs dry.
static void h264_skip_slice_groups(H264Pps* p, H264BitReader* r) {
    p->slice_group_map_type = h264_read_ue(r);
    // Widened before adding 1, since the count comes from the stream without an upper limit.
    u64 groups = (u64)p->num_slice_groups_minus1 + 1;
    switch (p->slice_group_map_type) {
        case 0:
            for (u64 i = 0; i < groups && r->ok; i++) h264_read_ue(r);
            break;
        case 2:
            // Type 2 sends two corners for each group but the last, which takes whatever is left
            // of the picture.
            for (u64 i = 0; i + 1 < groups && r->ok; i++) {
                h264_read_ue(r);
                h264_read_ue(r);
            }
            break;
        case 3:
        case 4:
        case 5:
            h264_read_bit(r);
            p->slice_group_change_rate_minus1 = h264_read_ue(r);
            break;
        case 6: {
            // Type 6 lists a group id for each map unit, in just enough bits to number the groups:
            // 3 groups need 2 bits. The caller comes here only with two or more groups, so bits is
            // at least 1 and each pass consumes data; at 0 bits the reader would never run dry.
            u64 units = (u64)h264_read_ue(r) + 1;
            u32 bits = 0;
            while (((u64)1 << bits) < groups) bits++;
            for (u64 i = 0; i < units && r->ok; i++) h264_read_bits(r, bits);
            break;
        }
        default:
            // Type 1 has no further fields, and unknown types are treated the same way.
            break;
    }
}

// Parses the payload after the NAL header. sps should be the set this one refers to: it supplies
// the scaling lists, the luma bit depth and the chroma format. It may be null, and then flat
// lists, 8-bit luma and no 4:4:4 lists are assumed.
bool h264_read_pps(H264Pps* p, const H264Sps* sps, H264BitReader* r) {
    memset(p, 0, sizeof *p);
    if (sps) {
        // Inherited lists stand unless this set sends its own matrix, so later code can use the
        // PPS lists without going back to the SPS.
        memcpy(p->scaling_list_4x4, sps->scaling_list_4x4, sizeof p->scaling_list_4x4);
        memcpy(p->scaling_list_8x8, sps->scaling_list_8x8, sizeof p->scaling_list_8x8);
    } else {
        h264_flat_scaling_lists(p->scaling_list_4x4, p->scaling_list_8x8);
    }
    p->pic_parameter_set_id = h264_read_ue(r);
    p->seq_parameter_set_id = h264_read_ue(r);
    if (p->pic_parameter_set_id >= QV_H264_MAX_PPS || p->seq_parameter_set_id >= QV_H264_MAX_SPS) return h264_refuse(r);
    p->entropy_coding_mode_flag = h264_read_bit(r);
    p->bottom_field_pic_order_in_frame_present_flag = h264_read_bit(r);
    p->num_slice_groups_minus1 = h264_read_ue(r);
    if (p->num_slice_groups_minus1 > 0) h264_skip_slice_groups(p, r);
    p->num_ref_idx_l0_default_active_minus1 = h264_read_ue(r);
    p->num_ref_idx_l1_default_active_minus1 = h264_read_ue(r);
    p->weighted_pred_flag = h264_read_bit(r);
    p->weighted_bipred_idc = h264_read_bits(r, 2);
    p->pic_init_qp_minus26 = h264_read_se(r);
    p->pic_init_qs_minus26 = h264_read_se(r);
    p->chroma_qp_index_offset = h264_read_se(r);
    // The second offset is in the optional tail; without that tail, Cr uses the same offset as Cb.
    p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
    // These reach 8-bit fields of the decoder's picture parameters: values outside the ranges the
    // bitstream may carry (QpBdOffset widens the low end with the luma bit depth) refuse the set.
    i32 qp_low = -26 - 6 * (i32)(sps && sps->bit_depth_luma_minus8 <= 6 ? sps->bit_depth_luma_minus8 : 0);
    // With bit_depth_luma_minus8 of 2 the low end is -26 - 12 = -38. A depth field above 6 is
    // treated as 0, which also keeps the multiplication small.
    if (p->pic_init_qp_minus26 < qp_low || p->pic_init_qp_minus26 > 25) return h264_refuse(r);
    if (p->pic_init_qs_minus26 < -26 || p->pic_init_qs_minus26 > 25) return h264_refuse(r);
    if (p->num_ref_idx_l0_default_active_minus1 > 31 || p->num_ref_idx_l1_default_active_minus1 > 31)
        return h264_refuse(r);
    if (p->chroma_qp_index_offset < -12 || p->chroma_qp_index_offset > 12) return h264_refuse(r);
    p->deblocking_filter_control_present_flag = h264_read_bit(r);
    p->constrained_intra_pred_flag = h264_read_bit(r);
    p->redundant_pic_cnt_present_flag = h264_read_bit(r);
    // Older-style sets stop here. Only the position of the stop bit shows whether the 8x8
    // transform flag, scaling matrix and second offset follow.
    if (h264_more_rbsp_data(r)) {
        p->transform_8x8_mode_flag = h264_read_bit(r);
        p->pic_scaling_matrix_present_flag = h264_read_bit(r);
        if (p->pic_scaling_matrix_present_flag) {
            // An absent leading list falls back to the SPS list only if the SPS sent a matrix.
            // Otherwise the fallback is the standard's default, not the flat lists copied in
            // above.
            const H264Sps* fallback = sps && sps->seq_scaling_matrix_present_flag ? sps : nullptr;
            h264_read_scaling_lists(r, p->scaling_list_4x4, p->scaling_list_8x8, fallback,
                                    p->transform_8x8_mode_flag != 0,
                                    sps && sps->chroma_format_idc == 3 && p->transform_8x8_mode_flag);
        }
        p->second_chroma_qp_index_offset = h264_read_se(r);
        if (p->second_chroma_qp_index_offset < -12 || p->second_chroma_qp_index_offset > 12) return h264_refuse(r);
    }
    // Catches a set that ended early, whose missing fields were read as zeros and passed the range
    // checks.
    p->ok = r->ok;
    return p->ok != 0;
}

// ---- Parameter-set store ----

// Finds the slot for a set's id: the stored one with that id (replaced in place), else a new one
// at the end, the array doubling from 8 within its limit. Null when the array cannot grow.
static void* h264_store_slot(void** array, u32* capacity, u32* count, u32 limit, Allocator* allocator, u8* index,
                             u32 id, u32 record_size) {
    // Reusing the slot keeps one record per id, so a later set with the same id wins and count
    // does not grow.
    if (index[id] != QV_H264_NO_SET) return (u8*)*array + (u64)index[id] * record_size;
    // Slot numbers are stored in bytes, and QV_H264_NO_SET is reserved to mean empty, so no slot
    // may reach that number.
    if (*count >= QV_H264_NO_SET) return nullptr;
    if (*count == *capacity) {
        u32 grown = *capacity < 8 ? 8 : *capacity * 2;
        // A limit of 0 means no limit. Once the array is full at its limit, grown no longer
        // exceeds count and the request fails below.
        if (limit && grown > limit) grown = limit;
        if (grown <= *count) return nullptr;
        // Growing moves the records to a new array, so pointers to slots obtained earlier do not
        // follow them.
        void* bigger = video_alloc_zeroed(allocator, (u64)grown * record_size);
        if (!bigger) return nullptr;
        if (*count) memcpy(bigger, *array, (u64)*count * record_size);
        *array = bigger;
        *capacity = grown;
    }
    index[id] = (u8)*count;
    // The new slot counts as used from here, so the caller must fill it right away.
    return (u8*)*array + (u64)(*count)++ * record_size;
}

// One entry of the avcC's SPS or PPS list: a 16-bit length then the unit, whose header is read
// into a reader over it. -1 when the entry does not fit the record (the whole record fails), 0 for
// a unit of another type (skipped), 1 with the reader after the header.
static i32 h264_avcc_entry(const u8* bytes, u64 size, u64* at, i32 type, H264BitReader* r) {
    // Tests that the length field itself fits before it is loaded. The 64-bit offset means these
    // sums cannot wrap.
    if (*at + 2 > size) return -1;
    u32 n = load_be16(bytes + *at);
    // A unit needs its header byte and at least one byte of payload.
    if (n < 2 || *at + 2 + n > size) return -1;
    h264_bits_init(r, bytes + *at + 2, n);
    *at += 2 + (u64)n;
    H264NalHeader nal;
    h264_read_nal_header(r, &nal);
    return nal.nal_unit_type == type ? 1 : 0;
}

// Builds the parameter-set store from an avcC record. A broken layout or failed allocation fails
// the whole record, while a set that merely does not parse is passed over. Success takes at least
// one usable set of each kind.
bool h264_parse_avcc(H264ParamSets* out, const u8* bytes, u64 size, Allocator* allocator) {
    memset(out, 0, sizeof *out);
    // The first byte is the record version. Seven bytes is the smallest layout: five fixed bytes,
    // the SPS count and the PPS count.
    if (!bytes || size < 7 || bytes[0] != 1) return false;
    if (!allocator) {
        QV_LOG_ERROR("video", "h264_parse_avcc: allocator is required");
        return false;
    }
    // The low two bits hold the length size minus one, so 0xFF gives 4-byte lengths, the form
    // h264_next_nal expects as length_size.
    out->nal_length_size = (bytes[4] & 3) + 1;
    // Must come before any store: a zero entry would read as slot 0 rather than as empty.
    memset(out->sps_index, QV_H264_NO_SET, sizeof out->sps_index);
    memset(out->pps_index, QV_H264_NO_SET, sizeof out->pps_index);
    // Failures after this point return with whatever was allocated still held in out.
    out->sps_allocator = out->pps_allocator = allocator;

    u32 n = bytes[5] & 0x1F;
    // The array is sized for all listed sets, so storing them here never needs to grow it. The
    // minimum of 1 avoids a zero-byte allocation.
    out->sps_capacity = n ? n : 1;
    out->sps = (H264Sps*)video_alloc_zeroed(allocator, (u64)out->sps_capacity * sizeof(H264Sps));
    if (!out->sps) return false;
    u64 at = 6;
    bool have_sps = false, have_pps = false;
    for (u32 i = 0; i < n; i++) {
        H264BitReader r;
        i32 entry = h264_avcc_entry(bytes, size, &at, 7, &r);
        if (entry < 0) return false;
        if (entry == 0) continue;
        H264Sps sps;
        if (!h264_read_sps(&sps, &r, allocator)) continue;
        H264Sps* slot =
            (H264Sps*)h264_store_slot((void**)&out->sps, &out->sps_capacity, &out->sps_count, out->sps_capacity_limit,
                                      allocator, out->sps_index, sps.seq_parameter_set_id, sizeof(H264Sps));
        if (!slot) return false;
        *slot = sps;
        // This is the first set that parsed, not necessarily the first listed.
        // h264_params_check_stream treats it as the active one.
        if (!have_sps) out->first_sps_id = sps.seq_parameter_set_id;
        have_sps = true;
    }

    if (at >= size) return false;
    u32 m = bytes[at++];
    if (m > 254) {
        QV_LOG_ERROR("video", "h264_parse_avcc: % pps entries exceeds the % the pool addresses", m, 254);
        return false;
    }
    out->pps_capacity = m ? m : 1;
    out->pps = (H264Pps*)video_alloc_zeroed(allocator, (u64)out->pps_capacity * sizeof(H264Pps));
    if (!out->pps) return false;
    for (u32 i = 0; i < m; i++) {
        H264BitReader r;
        i32 entry = h264_avcc_entry(bytes, size, &at, 8, &r);
        if (entry < 0) return false;
        if (entry == 0) continue;
        // The PPS parser needs its SPS up front, yet the id naming it is the second field inside
        // the PPS. A copy of the reader looks ahead past pic_parameter_set_id, leaving r at the
        // start for the real parse.
        H264BitReader peek = r;
        h264_read_ue(&peek);
        const H264Sps* sps = h264_params_sps(out, h264_read_ue(&peek));
        H264Pps pps;
        if (!h264_read_pps(&pps, sps, &r)) continue;
        H264Pps* slot =
            (H264Pps*)h264_store_slot((void**)&out->pps, &out->pps_capacity, &out->pps_count, out->pps_capacity_limit,
                                      allocator, out->pps_index, pps.pic_parameter_set_id, sizeof(H264Pps));
        if (!slot) return false;
        *slot = pps;
        if (!have_pps) out->first_pps_id = pps.pic_parameter_set_id;
        have_pps = true;
    }
    // Bytes after the PPS list, such as the high-profile extension, are not examined.
    out->ok = have_sps && have_pps;
    return out->ok != 0;
}

const H264Sps* h264_params_sps(const H264ParamSets* params, u32 id) {
    if (!params || id >= QV_H264_MAX_SPS || params->sps_index[id] == QV_H264_NO_SET) return nullptr;
    u32 at = params->sps_index[id];
    // The count test also covers a store that was only zeroed: its index maps ids to slot 0, but
    // with no sets stored the result is null. The pointer refers into the store's array.
    return at < params->sps_count ? &params->sps[at] : nullptr;
}

const H264Pps* h264_params_pps(const H264ParamSets* params, u32 id) {
    if (!params || id >= QV_H264_MAX_PPS || params->pps_index[id] == QV_H264_NO_SET) return nullptr;
    u32 at = params->pps_index[id];
    return at < params->pps_count ? &params->pps[at] : nullptr;
}

// Looks at all stored picture sets, whether or not a slice uses them. A null store answers false.
bool h264_params_use_slice_groups(const H264ParamSets* params) {
    if (!params) return false;
    for (u32 i = 0; i < params->pps_count; i++)
        if (params->pps[i].num_slice_groups_minus1 > 0) return true;
    return false;
}

// Returns null if the stream is acceptable, else a static text giving the reason. On a refusal
// *out_sps_id names the offending set; after success it holds the id of the last set stored.
const char* h264_params_check_stream(const H264ParamSets* params, u32* out_sps_id) {
    const H264Sps* active = h264_params_sps(params, params ? params->first_sps_id : 0);
    if (out_sps_id) *out_sps_id = params ? params->first_sps_id : 0;
    if (!active) return "no active sps";
    u32 width, height;
    h264_sps_sizes(active, &width, &height, nullptr, nullptr);
    // Every stored set is checked, not only the active one, so one unsuitable set refuses the
    // stream even if no picture refers to it.
    for (u32 i = 0; i < params->sps_count; i++) {
        const H264Sps* s = &params->sps[i];
        if (out_sps_id) *out_sps_id = s->seq_parameter_set_id;
        if (s->chroma_format_idc != 1 || s->bit_depth_luma_minus8 != 0 || s->bit_depth_chroma_minus8 != 0)
            return "not 8-bit 4:2:0";
        if (!s->frame_mbs_only_flag) return "not progressive";
        u32 w, h;
        h264_sps_sizes(s, &w, &h, nullptr, nullptr);
        // Only coded sizes have to match; sets that differ just in cropping pass.
        if (w != width || h != height) return "coded size differs from the active sps";
    }
    return nullptr;
}

// CropUnitX and CropUnitY: chroma subsampling times field pairs; separate planes count as 4:4:4.
static void h264_crop_units(const H264Sps* s, u32* unit_x, u32* unit_y) {
    // 1 for frame-only streams, otherwise 2, since vertical offsets then count lines in both
    // fields. Interlaced 4:2:0 therefore has units of 2 across and 4 down.
    u32 fields = 2 - s->frame_mbs_only_flag;
    u32 sub_w = 1, sub_h = 1;
    if (!s->separate_colour_plane_flag && s->chroma_format_idc == 1) sub_w = sub_h = 2;
    if (!s->separate_colour_plane_flag && s->chroma_format_idc == 2) sub_w = 2;
    *unit_x = sub_w;
    *unit_y = sub_h * fields;
}

void h264_sps_sizes(const H264Sps* s, u32* coded_width, u32* coded_height, u32* display_width, u32* display_height) {
    u32 w = (s->pic_width_in_mbs_minus1 + 1) * 16;
    // When fields are allowed, a map unit spans two macroblock rows. A stored height of 67 in a
    // frame-only stream gives 68 * 16 = 1088, and so does 33 with fields: 2 * 34 * 16.
    u32 h = (2 - s->frame_mbs_only_flag) * (s->pic_height_in_map_units_minus1 + 1) * 16;
    u32 dw = w, dh = h;
    if (s->frame_cropping_flag) {
        u32 unit_x, unit_y;
        h264_crop_units(s, &unit_x, &unit_y);
        // Offsets are ue values of up to 2^32 - 2: sum them wide so a huge crop cannot wrap small.
        u64 crop_x = (u64)unit_x * ((u64)s->frame_crop_left_offset + s->frame_crop_right_offset);
        u64 crop_y = (u64)unit_y * ((u64)s->frame_crop_top_offset + s->frame_crop_bottom_offset);
        // A crop that would leave nothing is ignored, separately for each axis, so the display
        // size is never 0. At 1088 lines, a bottom offset of 4 with unit 2 removes 8 and leaves
        // 1080.
        if (crop_x < w) dw = w - (u32)crop_x;
        if (crop_y < h) dh = h - (u32)crop_y;
    }
    if (coded_width) *coded_width = w;
    if (coded_height) *coded_height = h;
    if (display_width) *display_width = dw;
    if (display_height) *display_height = dh;
}

void h264_sps_crop_origin(const H264Sps* s, u32* left, u32* top) {
    // Without cropping the picture starts at 0, 0. Offsets are stored in crop units and returned
    // in luma samples.
    u32 x = 0, y = 0;
    if (s->frame_cropping_flag) {
        u32 unit_x, unit_y, w, h, dw, dh;
        h264_crop_units(s, &unit_x, &unit_y);
        h264_sps_sizes(s, &w, &h, &dw, &dh);
        // A crop that h264_sps_sizes leaves alone moves no origin either: the origin plus the
        // display size stays inside the coded picture.
        if (dw != w) x = unit_x * s->frame_crop_left_offset;
        // An unchanged size means the crop was either zero or ignored, and the origin is 0 in both
        // cases. For frame-only 4:2:0, a top offset of 2 gives y = 4.
        if (dh != h) y = unit_y * s->frame_crop_top_offset;
    }
    if (left) *left = x;
    if (top) *top = y;
}
