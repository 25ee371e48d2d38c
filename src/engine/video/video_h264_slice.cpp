// video_h264_slice.cpp: the H.264 slice header up to the reference-picture marking, with the
// skips of the reference-list modification and the prediction weight table.
#include <string.h>

#include "engine/video/video_h264.h"

static u32 h264_slice_kind(u32 slice_type) {
    return slice_type >= 5 ? slice_type - 5 : slice_type;
}

bool h264_same_slice_type(u32 a, u32 b) {
    return h264_slice_kind(a) == h264_slice_kind(b);
}

// One list's modification loop; more entries than a list can name refuse the header.
static void h264_skip_list_modification(H264BitReader* r) {
    // A clear flag means the list keeps its initial order and no entries follow.
    if (!h264_read_bit(r)) return;
    // A failed reader yields 0, never the terminating 3, so `ok` has to end the loop as well.
    for (u32 entries = 0; r->ok; entries++) {
        u32 idc = h264_read_ue(r);
        if (!r->ok || idc == 3) return;
        // Tested after the terminator: 64 entries followed by a 3 pass, a 65th entry fails the
        // reader.
        if (entries == QV_H264_MAX_LIST_MODIFICATIONS) {
            r->ok = 0;
            return;
        }
        h264_read_ue(r);  // abs_diff_pic_num_minus1 or long_term_pic_num
    }
}

void h264_skip_ref_pic_list_modification(H264BitReader* r, u32 slice_type) {
    u32 kind = h264_slice_kind(slice_type);
    if (kind == H264_SLICE_I || kind == H264_SLICE_SI) return;
    h264_skip_list_modification(r);
    if (kind == H264_SLICE_B) h264_skip_list_modification(r);
}

// active_minus1 is the last index, so 0 still reads one entry. At most 32 entries are read,
// whatever the count says.
static void h264_skip_weights(H264BitReader* r, u32 chroma, u32 active_minus1) {
    for (u64 i = 0; i <= active_minus1 && i < 32 && r->ok; i++) {
        if (h264_read_bit(r)) {
            h264_read_se(r);
            h264_read_se(r);
        }
        // The chroma flag is in the stream only when chroma is, so the short circuit must leave
        // that bit unread otherwise. Four values follow: weight and offset for Cb, then for Cr.
        if (chroma && h264_read_bit(r)) {
            for (u32 k = 0; k < 4; k++) h264_read_se(r);
        }
    }
}

void h264_skip_pred_weight_table(H264BitReader* r, const H264Sps* sps, u32 slice_type, u32 l0_minus1, u32 l1_minus1) {
    // ChromaArrayType != 0: chroma that is not coded as planes of its own.
    u32 chroma = sps->chroma_format_idc != 0 && !sps->separate_colour_plane_flag;
    h264_read_ue(r);  // luma_log2_weight_denom
    if (chroma) h264_read_ue(r);
    h264_skip_weights(r, chroma, l0_minus1);
    if (h264_slice_kind(slice_type) == H264_SLICE_B) h264_skip_weights(r, chroma, l1_minus1);
}

// Adds to mmco_count and mmco5 without resetting them, so the record must be zeroed beforehand. An
// IDR picture (type 5) carries two flags and no operations.
void h264_read_dec_ref_pic_marking(H264BitReader* r, H264SliceHeader* h, const H264NalHeader* nal) {
    if (nal->nal_unit_type == 5) {
        h->no_output_of_prior_pics_flag = h264_read_bit(r);
        h->long_term_reference_flag = h264_read_bit(r);
        return;
    }
    h->adaptive_ref_pic_marking_mode_flag = h264_read_bit(r);
    if (!h->adaptive_ref_pic_marking_mode_flag) return;
    while (r->ok) {
        u32 op = h264_read_ue(r);
        if (!r->ok || op == 0) return;
        H264Mmco m = {op, 0, 0};
        // Operands are read in stream order: operation 3 fills value1 and then value2, 6 only
        // value2, 5 neither.
        if (op == 1 || op == 3) m.value1 = h264_read_ue(r);
        if (op == 2) m.value1 = h264_read_ue(r);
        if (op == 3 || op == 6) m.value2 = h264_read_ue(r);
        if (op == 4) m.value1 = h264_read_ue(r);
        if (op == 5) h->mmco5 = 1;
        // Sixteen operations fit; a seventeenth sets mmco_overflow, which tells this refusal from
        // a truncated header.
        if (h->mmco_count == QV_H264_MAX_MMCO) {
            h->mmco_overflow = 1;
            r->ok = 0;
            return;
        }
        h->mmco[h->mmco_count++] = m;
    }
}

bool h264_read_slice_header(H264SliceHeader* h, const H264NalHeader* nal, const H264ParamSets* params,
                            H264BitReader* r) {
    // Fields the stream leaves out keep this 0.
    memset(h, 0, sizeof *h);
    h->first_mb_in_slice = h264_read_ue(r);
    h->slice_type = h264_read_ue(r);
    h->pic_parameter_set_id = h264_read_ue(r);
    // A failed read yields id 0, which could name a stored set, so `ok` is tested before the
    // lookup. The sets decide which fields follow and how wide they are.
    const H264Pps* pps = r->ok ? h264_params_pps(params, h->pic_parameter_set_id) : nullptr;
    const H264Sps* sps = pps && pps->ok ? h264_params_sps(params, pps->seq_parameter_set_id) : nullptr;
    if (!sps || !sps->ok) {
        r->ok = 0;
        return false;
    }
    u32 kind = h264_slice_kind(h->slice_type);
    if (sps->separate_colour_plane_flag) h264_read_bits(r, 2);  // colour_plane_id
    // A stored 0 means 4 bits, so frame_num runs from 0 to 15.
    h->frame_num = h264_read_bits(r, sps->log2_max_frame_num_minus4 + 4);
    if (!sps->frame_mbs_only_flag) {
        h->field_pic_flag = h264_read_bit(r);
        if (h->field_pic_flag) h->bottom_field_flag = h264_read_bit(r);
    }
    if (nal->nal_unit_type == 5) h->idr_pic_id = h264_read_ue(r);
    // The bottom field's delta is sent only for whole frames.
    bool bottom_delta = pps->bottom_field_pic_order_in_frame_present_flag && !h->field_pic_flag;
    if (sps->pic_order_cnt_type == 0) {
        h->pic_order_cnt_lsb = h264_read_bits(r, sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (bottom_delta) h->delta_pic_order_cnt_bottom = h264_read_se(r);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        h->delta_pic_order_cnt[0] = h264_read_se(r);
        if (bottom_delta) h->delta_pic_order_cnt[1] = h264_read_se(r);
    }
    if (pps->redundant_pic_cnt_present_flag) h->redundant_pic_cnt = h264_read_ue(r);
    if (kind == H264_SLICE_B) h264_read_bit(r);  // direct_spatial_mv_pred_flag
    // The PPS defaults stand unless the slice overrides them; an override in a P slice leaves the
    // l1 default in place.
    h->num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
    h->num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    if (kind == H264_SLICE_P || kind == H264_SLICE_SP || kind == H264_SLICE_B) {
        if (h264_read_bit(r)) {
            h->num_ref_idx_l0_active_minus1 = h264_read_ue(r);
            if (kind == H264_SLICE_B) h->num_ref_idx_l1_active_minus1 = h264_read_ue(r);
        }
    }
    h264_skip_ref_pic_list_modification(r, h->slice_type);
    // Only weighted_bipred_idc 1 sends a table for B slices; with 2 the weights are derived, so
    // there is nothing to skip.
    if ((pps->weighted_pred_flag && (kind == H264_SLICE_P || kind == H264_SLICE_SP)) ||
        (pps->weighted_bipred_idc == 1 && kind == H264_SLICE_B))
        h264_skip_pred_weight_table(r, sps, h->slice_type, h->num_ref_idx_l0_active_minus1,
                                    h->num_ref_idx_l1_active_minus1);
    if (nal->nal_ref_idc != 0) h264_read_dec_ref_pic_marking(r, h, nal);
    // Failure is sticky, so this one test covers every read above.
    return r->ok != 0;
}
