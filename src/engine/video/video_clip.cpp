// video_clip.cpp: opening a clip (header, stream checks, sizes, colour), the GOP index and its
// display order, picture order counts, and the colour helpers.
#include "engine/video/video_clip.h"

#include <string.h>

#include "engine/video/video_alloc.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Colour ----

const char* video_colour_space_name(u32 colour_space) {
    switch (colour_space) {
        case VIDEO_COLOUR_BT709:
            return "bt709";
        case VIDEO_COLOUR_BT601:
            return "bt601";
        case VIDEO_COLOUR_BT2020:
            return "bt2020";
        case VIDEO_COLOUR_IDENTITY:
            return "identity";
        default:
            return "unknown";
    }
}

u32 video_colour_space_of_matrix(u32 matrix_coefficients, u32* described) {
    u32 space = VIDEO_COLOUR_BT709;
    u32 known = 1;
    switch (matrix_coefficients) {
        case 0:
            space = VIDEO_COLOUR_IDENTITY;
            break;
        case 1:
            space = VIDEO_COLOUR_BT709;
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            space = VIDEO_COLOUR_BT601;
            break;
        case 9:
        case 10:
            space = VIDEO_COLOUR_BT2020;
            break;
        default:
            known = 0;
    }
    if (described) *described = known;
    return space;
}

VideoColour video_colour_for_space(u32 colour_space, u32 full_range) {
    // Kr and Kb of bt709, bt601 and bt2020; identity has no matrix.
    static const f32 kr_kb[3][2] = {{0.2126f, 0.0722f}, {0.299f, 0.114f}, {0.2627f, 0.0593f}};
    VideoColour c = {};
    c.colour_space = colour_space;
    c.full_range = full_range ? 1 : 0;
    u32 row = colour_space > VIDEO_COLOUR_IDENTITY ? (u32)VIDEO_COLOUR_BT709 : colour_space;
    if (row != VIDEO_COLOUR_IDENTITY) {
        f32 kr = kr_kb[row][0], kb = kr_kb[row][1], kg = 1.0f - kr - kb;
        f32 range = full_range ? 1.0f : 255.0f / 224.0f;
        c.cr_r = 2.0f * (1.0f - kr) * range;
        c.cb_g = 2.0f * kb * (1.0f - kb) / kg * range;
        c.cr_g = 2.0f * kr * (1.0f - kr) / kg * range;
        c.cb_b = 2.0f * (1.0f - kb) * range;
    }
    c.y_offset = full_range ? 0.0f : 16.0f / 255.0f;
    c.y_scale = full_range ? 1.0f : 255.0f / 219.0f;
    // The chroma range is already in the matrix constants above: scaling the samples again would
    // take limited-range chroma past its range by 255/224.
    c.c_scale = 1.0f;
    return c;
}

VideoColour video_colour_from_vui(const H264Sps* sps, u32 display_width, u32 display_height) {
    const H264Vui* vui = sps ? &sps->vui : nullptr;
    u32 full_range = vui && vui->present ? vui->video_full_range_flag : 0;
    u32 primaries = 2, transfer = 2, described = 0, space = VIDEO_COLOUR_BT709;
    if (vui && vui->present && vui->colour_description_present_flag) {
        primaries = vui->colour_primaries;
        transfer = vui->transfer_characteristics;
        space = video_colour_space_of_matrix(vui->matrix_coefficients, &described);
    }
    if (!described) {
        space = display_width > 1024 || display_height > 576 ? VIDEO_COLOUR_BT709 : VIDEO_COLOUR_BT601;
    }
    VideoColour c = video_colour_for_space(space, full_range);
    c.primaries = primaries;
    c.transfer = transfer;
    c.colour_described = described;
    return c;
}

// ---- Picture order count ----

i32 video_poc_compute(VideoPocState* st, const H264Sps* sps, const H264SliceHeader* sh, const H264NalHeader* nal,
                      i32* out_top, i32* out_bottom) {
    const bool idr = nal->nal_unit_type == 5;
    const bool reference = nal->nal_ref_idc != 0;
    if (idr) memset(st, 0, sizeof *st);
    const i64 max_frame_num = (i64)1 << (sps->log2_max_frame_num_minus4 + 4);
    i64 top = 0, bottom = 0;
    i64 frame_num_offset = 0;
    bool out_of_range = false;
    if (sps->pic_order_cnt_type == 0) {
        const i64 max_lsb = (i64)1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
        const i64 prev_msb = st->prev_poc_msb, prev_lsb = st->prev_poc_lsb, lsb = sh->pic_order_cnt_lsb;
        i64 msb = prev_msb;
        if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
            msb = prev_msb + max_lsb;
        else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
            msb = prev_msb - max_lsb;
        top = msb + lsb;
        bottom = top + sh->delta_pic_order_cnt_bottom;
        if (reference) {
            st->prev_poc_msb = msb;
            st->prev_poc_lsb = (i32)lsb;
        }
    } else {
        const i64 prev_offset = idr || st->prev_mmco5 ? 0 : st->prev_frame_num_offset;
        if (!idr && st->prev_frame_num > sh->frame_num)
            frame_num_offset = prev_offset + max_frame_num;
        else if (!idr)
            frame_num_offset = prev_offset;
        if (sps->pic_order_cnt_type == 1) {
            const u32 cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
            i64 abs_frame_num = cycle ? frame_num_offset + sh->frame_num : 0;
            if (!reference && abs_frame_num > 0) abs_frame_num--;
            i64 expected = 0;
            if (abs_frame_num > 0 && sps->offset_for_ref_frame) {
                i64 per_cycle = 0;
                for (u32 i = 0; i < cycle; i++) per_cycle += sps->offset_for_ref_frame[i];
                i64 cycle_count = (abs_frame_num - 1) / cycle;
                i64 in_cycle = (abs_frame_num - 1) % cycle;
                // The frame number offset grows with every wrap: enough cycles of a large sum pass
                // what an i64 holds, and the 32-bit terms added after it never bring it back.
                if (__builtin_mul_overflow(cycle_count, per_cycle, &expected)) {
                    expected = 0;
                    out_of_range = true;
                }
                for (i64 i = 0; i <= in_cycle; i++) expected += sps->offset_for_ref_frame[i];
            }
            if (!reference) expected += sps->offset_for_non_ref_pic;
            top = expected + sh->delta_pic_order_cnt[0];
            bottom = top + sps->offset_for_top_to_bottom_field + sh->delta_pic_order_cnt[1];
        } else {
            i64 temp = idr ? 0 : 2 * (frame_num_offset + sh->frame_num) - (reference ? 0 : 1);
            top = bottom = temp;
        }
    }
    // Order counts are 32-bit: one past that range cannot be given to the decoder or ordered
    // against the others, and cut to 32 bits it would show the picture out of place.
    out_of_range = out_of_range || top < INT32_MIN || top > INT32_MAX || bottom < INT32_MIN || bottom > INT32_MAX;
    st->out_of_range = out_of_range;
    if (out_of_range) top = bottom = 0;
    // memory_management_control_operation 5: the picture's counts become relative to their
    // minimum and the state restarts from it, with frame_num taken as 0.
    if (sh->mmco5) {
        i64 least = top < bottom ? top : bottom;
        top -= least;
        bottom -= least;
        if (sps->pic_order_cnt_type == 0) {
            st->prev_poc_msb = 0;
            st->prev_poc_lsb = (i32)top;
        }
        frame_num_offset = 0;
    }
    st->prev_frame_num = sh->mmco5 ? 0 : sh->frame_num;
    st->prev_frame_num_offset = frame_num_offset;
    st->prev_mmco5 = sh->mmco5;
    st->prev_reference = reference;
    st->initialized = 1;
    if (out_top) *out_top = (i32)top;
    if (out_bottom) *out_bottom = (i32)bottom;
    return (i32)(top < bottom ? top : bottom);
}

// ---- Opening ----

i32 video_clip_open_begin(VideoClip* clip, VideoSource source, Allocator* allocator) {
    memset(clip, 0, sizeof *clip);
    if (!allocator || source.failed || !video_source_kind_valid(&source)) {
        QV_LOG_ERROR("video", "video_clip_open_begin: needs an allocator and a usable source");
        clip->open_state = VIDEO_CLIP_OPEN_FAILED;
        return 0;
    }
    clip->source = source;
    clip->allocator = allocator;
    clip->open_state = VIDEO_CLIP_OPENING;
    return 1;
}

static bool vclip_parse_header(VideoClip* clip) {
    const u8* bytes = nullptr;
    u64 size = 0;
    if (video_source_header(&clip->source, &bytes, &size) != VIDEO_SOURCE_READY || !bytes) {
        QV_LOG_ERROR("video", "video_clip_open: source has no readable container header");
        return false;
    }
    VideoMoofOffsets moofs = video_source_fragments(&clip->source);
    u32 err = video_demux(bytes, size, video_source_size(&clip->source), moofs.count ? &moofs : nullptr,
                          clip->allocator, &clip->track);
    if (err != VIDEO_DEMUX_OK) {
        QV_LOG_ERROR("video", "video_clip_open: %", err > 8 ? "unknown" : video_demux_error_name(err));
        return false;
    }
    if (!h264_parse_avcc(&clip->params, clip->track.avcc, clip->track.avcc_size, clip->allocator)) {
        QV_LOG_ERROR("video", "video_clip_open: malformed avcC parameter sets");
        return false;
    }
    const H264Sps* sps = h264_params_sps(&clip->params, clip->params.first_sps_id);
    if (!sps) {
        QV_LOG_ERROR("video", "video_clip_open: avcC carried no usable sps");
        return false;
    }
    if (h264_params_use_slice_groups(&clip->params)) {
        QV_LOG_ERROR(
            "video",
            "video_clip_open: stream uses FMO/ASO slice groups, which the hardware decode path cannot represent");
        return false;
    }
    if (sps->chroma_format_idc != 1 || sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0 ||
        sps->frame_mbs_only_flag != 1) {
        QV_LOG_ERROR("video",
                     "video_clip_open: unsupported stream (only h264 8-bit 4:2:0 progressive); chroma_format_idc=% "
                     "bit_depth_luma=% frame_mbs_only=%",
                     sps->chroma_format_idc, sps->bit_depth_luma_minus8 + 8, sps->frame_mbs_only_flag);
        return false;
    }
    // A slice may name any stored set, so every one must be a set the decoder can take.
    u32 bad_sps = 0;
    if (const char* why = h264_params_check_stream(&clip->params, &bad_sps)) {
        QV_LOG_ERROR("video", "video_clip_open: sps % cannot be decoded (%)", bad_sps, why);
        return false;
    }
    h264_sps_sizes(sps, &clip->coded_width, &clip->coded_height, &clip->display_width, &clip->display_height);
    h264_sps_crop_origin(sps, &clip->crop_x, &clip->crop_y);
    clip->colour = video_colour_from_vui(sps, clip->display_width, clip->display_height);
    clip->timescale = clip->track.video_timescale;
    const VideoDemuxSamples* samples = &clip->track.video_samples;
    if (!samples->count) {
        QV_LOG_ERROR("video", "video_clip_open: no video samples");
        return false;
    }
    u32 gops = 0;
    u32 largest = 0;
    i64 first_pts = samples->samples[0].pts, last_pts = first_pts;
    for (u32 i = 0; i < samples->count; i++) {
        if (i == 0 || samples->samples[i].sync) gops++;
        if (samples->samples[i].size > largest) largest = samples->samples[i].size;
        if (samples->samples[i].pts > last_pts) last_pts = samples->samples[i].pts;
        if (samples->samples[i].pts < first_pts) first_pts = samples->samples[i].pts;
    }
    // The last picture in display order shows for as long as the last one in decode order.
    i64 last_duration = clip->track.video_duration - samples->samples[samples->count - 1].dts;
    // The edit list's media start and delay come from the file as they are: every time the clip
    // and the player take from them (each picture's pts - start_offset, the duration) must stay
    // on the 64-bit timeline, or the file is refused.
    i64 end, unused;
    if (clip->track.video_start_delay > (u64)INT64_MAX ||
        __builtin_sub_overflow(clip->track.video_media_start, (i64)clip->track.video_start_delay,
                               &clip->start_offset) ||
        __builtin_add_overflow(last_pts, last_duration > 0 ? last_duration : 0, &end) ||
        __builtin_sub_overflow(first_pts, clip->start_offset, &unused) ||
        __builtin_sub_overflow(end, clip->start_offset, &unused)) {
        QV_LOG_ERROR("video", "video_clip_open: the edit list places the pictures outside the timeline");
        return false;
    }
    clip->presentation_end = end;
    // An edit that ends before the media (a trim without re-encoding) ends the presentation there.
    u64 edit = clip->track.video_edit_duration;
    if (edit && edit < (u64)INT64_MAX && clip->track.video_media_start <= INT64_MAX - (i64)edit &&
        clip->track.video_media_start + (i64)edit < clip->presentation_end)
        clip->presentation_end = clip->track.video_media_start + (i64)edit;
    clip->pictures =
        (VideoClipPicture*)video_alloc_zeroed(clip->allocator, (u64)samples->count * sizeof(VideoClipPicture));
    clip->gops =
        clip->pictures ? (VideoClipGop*)video_alloc_zeroed(clip->allocator, (u64)gops * sizeof(VideoClipGop)) : nullptr;
    if (!clip->gops) return false;
    u32 g = 0;
    for (u32 i = 0; i < samples->count; i++) {
        if (i == 0 || samples->samples[i].sync) {
            clip->gops[g].first = clip->gops[g].first_display = i;
            g++;
        }
        clip->gops[g - 1].count++;
        clip->pictures[i].sample = i;
    }
    clip->picture_count = samples->count;
    clip->gop_count = gops;
    clip->max_sample_bytes = largest > 0xFFFFFFFFu - 64 ? 0xFFFFFFFFu : largest + 64;
    clip->open = 1;
    return true;
}

static i32 vclip_build_gop(VideoClip* clip, u32 g, u32 max_samples, u32* absorbed);
static void vclip_drop_absorbed(VideoClip* clip, u32 g, u32 n);

// The GOPs the open's indexing took leave the table.
static void vclip_settle_open(VideoClip* clip) {
    vclip_drop_absorbed(clip, 0, clip->open_absorbed);
    clip->open_absorbed = 0;
}

i32 video_clip_open(VideoClip* clip) {
    if (!clip) return VIDEO_CLIP_FAILED;
    switch (clip->open_state) {
        case VIDEO_CLIP_OPENING: {
            i32 status = video_source_open_tick(&clip->source);
            if (status == VIDEO_SOURCE_PENDING) return VIDEO_CLIP_PENDING;
            if (status == VIDEO_SOURCE_READY && vclip_parse_header(clip)) {
                clip->open_state = VIDEO_CLIP_INDEXING;
                return VIDEO_CLIP_PENDING;
            }
            clip->open_state = VIDEO_CLIP_OPEN_FAILED;
            clip->open = 0;
            return VIDEO_CLIP_FAILED;
        }
        case VIDEO_CLIP_INDEXING: {
            video_source_tick(&clip->source);
            // A stream of recovery points joins GOP 0 a few GOPs a call, all through the open:
            // moving the rest of the table once per call would cost the table's size each time.
            i32 built = clip->gops[0].built ||
                        (!clip->failed && vclip_build_gop(clip, 0, QV_VIDEO_CLIP_OPEN_SAMPLES, &clip->open_absorbed));
            if (!built && !clip->failed) return VIDEO_CLIP_PENDING;
            vclip_settle_open(clip);
            if (built) {
                clip->open_state = VIDEO_CLIP_OPENED;
                return VIDEO_CLIP_READY;
            }
            QV_LOG_ERROR("video", "video_clip_open: could not build the first gop");
            clip->open_state = VIDEO_CLIP_OPEN_FAILED;
            clip->open = 0;
            return VIDEO_CLIP_FAILED;
        }
        case VIDEO_CLIP_OPENED:
            return VIDEO_CLIP_READY;
        default:
            return VIDEO_CLIP_FAILED;
    }
}

// ---- GOP index ----

bool video_clip_first_slice_header(const VideoClip* clip, const u8* sample, u32 size, H264NalHeader* out_nal,
                                   H264SliceHeader* out_slice) {
    if (!clip || !sample) return false;
    u32 pos = 0;
    const u8* unit = nullptr;
    u32 unit_size = 0;
    while (h264_next_nal(sample, size, (u32)clip->params.nal_length_size, &pos, &unit, &unit_size)) {
        H264BitReader r;
        h264_bits_init(&r, unit, unit_size);
        H264NalHeader nal;
        h264_read_nal_header(&r, &nal);
        if (!r.ok) return false;
        if (nal.nal_unit_type != 1 && nal.nal_unit_type != 5) continue;
        memset(out_slice, 0, sizeof *out_slice);
        *out_nal = nal;
        return h264_read_slice_header(out_slice, &nal, &clip->params, &r);
    }
    return false;
}

// The sample's bytes; a status other than ready or pending is logged and fails the index.
static u32 vclip_sample(VideoClip* clip, u32 s, const u8** out) {
    const VideoDemuxSample* sample = &clip->track.video_samples.samples[s];
    u32 status = video_source_request(&clip->source, sample->offset, sample->size, out);
    if (status != VIDEO_SOURCE_READY && status != VIDEO_SOURCE_PENDING) {
        QV_LOG_ERROR("video", "video_clip_build: source % for sample %", video_source_status_name(status), s);
        clip->failed = 1;
    }
    return status;
}

// Removes the n GOPs after GOP g, whose samples joined it, in one move of the rest of the table.
static void vclip_drop_absorbed(VideoClip* clip, u32 g, u32 n) {
    if (!n) return;
    memmove(&clip->gops[g + 1], &clip->gops[g + 1 + n], (u64)(clip->gop_count - g - 1 - n) * sizeof(VideoClipGop));
    clip->gop_count -= n;
}

// A stable bottom-up merge sort of n pictures' positions by order count: the sorted positions,
// in `a` or `b` (each of n entries).
static const u32* vclip_sort_by_poc(const VideoClipPicture* pics, u32 n, u32* a, u32* b) {
    for (u32 i = 0; i < n; i++) a[i] = i;
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            u32 mid = lo + width < n ? lo + width : n;
            u32 hi = lo + 2 * width < n ? lo + 2 * width : n;
            u32 i = lo, j = mid, k = lo;
            while (i < mid && j < hi) b[k++] = pics[a[j]].poc < pics[a[i]].poc ? a[j++] : a[i++];
            while (i < mid) b[k++] = a[i++];
            while (j < hi) b[k++] = a[j++];
        }
        u32* t = a;
        a = b;
        b = t;
    }
    return a;
}

// Display order inside one GOP, by order count within each run of pictures whose counts share an
// origin. An IDR or a picture with marking operation 5 restarts the counts, and the decoder outputs
// every picture before it first, so a run ends there even inside one GOP of the sync table (a sync
// table that leaves an IDR out, an encoder that resets with operation 5).
static void vclip_order_gop(VideoClip* clip, u32 g) {
    VideoClipGop* gop = &clip->gops[g];
    if (gop->count) {
        Arena* temp = thread_temp_arena();
        TempScope scope = temp_scope_begin(temp);
        u32* a = arena_push_array(temp, u32, gop->count);
        u32* b = arena_push_array(temp, u32, gop->count);
        const VideoClipPicture* pics = clip->pictures + gop->first;
        for (u32 lo = 0, hi; lo < gop->count; lo = hi) {
            for (hi = lo + 1; hi < gop->count && !pics[hi].idr && !pics[hi].mmco5; hi++) {
            }
            const u32* sorted = vclip_sort_by_poc(pics + lo, hi - lo, a, b);
            for (u32 rank = 0; rank < hi - lo; rank++)
                clip->pictures[gop->first + lo + sorted[rank]].display_index = gop->first_display + lo + rank;
        }
        temp_scope_end(scope);
    }
    gop->built = 1;
}

// Indexes sample s of GOP g; 1 indexed, 0 refused (`failed` set and logged).
static i32 vclip_index_sample(VideoClip* clip, u32 g, u32 s, const u8* bytes, const H264Sps* sps) {
    H264NalHeader nal;
    H264SliceHeader sh;
    if (!video_clip_first_slice_header(clip, bytes, clip->track.video_samples.samples[s].size, &nal, &sh)) {
        QV_LOG_ERROR("video", "video_clip_build: no decodable slice in sample %", s);
        clip->failed = 1;
        return 0;
    }
    // The slice was read with the SPS its PPS names, which need not be the record's first: its
    // frame numbers and order counts are counted with that one too.
    const H264Pps* pps = h264_params_pps(&clip->params, sh.pic_parameter_set_id);
    if (const H264Sps* own = pps ? h264_params_sps(&clip->params, pps->seq_parameter_set_id) : nullptr) sps = own;
    u32 operation = 0;
    if (nal.nal_unit_type == 5 && sh.long_term_reference_flag) operation = 6;
    for (u32 i = 0; !operation && sh.adaptive_ref_pic_marking_mode_flag && i < sh.mmco_count; i++) {
        if (sh.mmco[i].operation != 1 && sh.mmco[i].operation != 5) operation = sh.mmco[i].operation;
    }
    if (operation) {
        QV_LOG_ERROR("video",
                     "video_clip_build: stream uses memory-management operation % (long-term references), which is "
                     "not implemented",
                     operation);
        clip->failed = 1;
        return 0;
    }
    if (nal.nal_unit_type == 5) {
        memset(&clip->poc_state, 0, sizeof clip->poc_state);
        clip->has_prev_frame_num = 0;
    } else if (s == clip->gops[g].first) {
        if (g == 0) {
            QV_LOG_ERROR("video",
                         "video_clip_build: first sample is not an IDR; the stream has no decodable starting point");
            clip->failed = 1;
        } else {
            // A sync sample that is no IDR (a recovery point) cannot start decoding: its samples
            // belong to the GOP before, which is indexed again from its start when next asked for.
            clip->gops[g - 1].count += clip->gops[g].count;
            clip->gops[g - 1].built = 0;
            vclip_drop_absorbed(clip, g - 1, 1);
            clip->building = 0;
        }
        return 0;
    } else if (clip->has_prev_frame_num) {
        u32 max_frame_num = 1u << (sps->log2_max_frame_num_minus4 + 4);
        if (sh.frame_num != clip->prev_frame_num && sh.frame_num != (clip->prev_frame_num + 1) % max_frame_num) {
            QV_LOG_ERROR(
                "video",
                "video_clip_build: frame_num gap at sample % (% after %); gaps_in_frame_num is not implemented", s,
                sh.frame_num, clip->prev_frame_num);
            clip->failed = 1;
            return 0;
        }
    }
    if (nal.nal_ref_idc != 0) {
        clip->has_prev_frame_num = 1;
        clip->prev_frame_num = sh.mmco5 ? 0 : sh.frame_num;
    }
    VideoClipPicture* p = &clip->pictures[s];
    p->sample = s;
    p->poc = video_poc_compute(&clip->poc_state, sps, &sh, &nal, nullptr, nullptr);
    if (clip->poc_state.out_of_range) {
        QV_LOG_ERROR("video", "video_clip_build: picture order count of sample % leaves the 32-bit range", s);
        clip->failed = 1;
        return 0;
    }
    p->frame_num = sh.frame_num;
    p->idr = nal.nal_unit_type == 5;
    p->reference = nal.nal_ref_idc != 0;
    p->mmco5 = sh.mmco5;
    p->display_index = clip->gops[g].first_display;
    return 1;
}

// At the end of GOP g: when the next GOP starts with a sync sample that is no IDR, its samples
// continue this GOP (same coded sequence, same order-count state), so the GOP grows and indexing
// goes on in the same pass instead of starting over. 1 grown, 0 the GOP ends here, -1 pending.
// The `absorbed` GOPs after g already hold its samples; they leave the table once the call ends,
// so a run of recovery points costs one move of the table, not one per GOP.
static i32 vclip_extend_gop(VideoClip* clip, u32 g, u32* absorbed) {
    u32 next = g + 1 + *absorbed;
    if (next >= clip->gop_count || clip->gops[next].built) return 0;
    const u8* bytes = nullptr;
    u32 s = clip->gops[next].first;
    u32 status = video_source_request(&clip->source, clip->track.video_samples.samples[s].offset,
                                      clip->track.video_samples.samples[s].size, &bytes);
    if (status == VIDEO_SOURCE_PENDING) return -1;
    H264NalHeader nal;
    H264SliceHeader sh;
    // Anything unreadable is left for the next GOP's own build to report.
    if (status != VIDEO_SOURCE_READY ||
        !video_clip_first_slice_header(clip, bytes, clip->track.video_samples.samples[s].size, &nal, &sh) ||
        nal.nal_unit_type == 5)
        return 0;
    clip->gops[g].count += clip->gops[next].count;
    clip->gops[g].built = 0;
    (*absorbed)++;
    return 1;
}

// One call's indexing of GOP g; the GOPs it absorbs are counted in `absorbed`.
static i32 vclip_build_gop(VideoClip* clip, u32 g, u32 max_samples, u32* absorbed) {
    if (!clip->building || clip->build_gop != g) {
        clip->build_gop = g;
        clip->build_next = clip->gops[g].first;
        memset(&clip->poc_state, 0, sizeof clip->poc_state);
        clip->has_prev_frame_num = 0;
        clip->building = 1;
    }
    const H264Sps* sps = h264_params_sps(&clip->params, clip->params.first_sps_id);
    if (!sps) {
        clip->failed = 1;
        return 0;
    }
    for (u32 done = 0; done < max_samples;) {
        if (clip->build_next >= clip->gops[g].first + clip->gops[g].count) {
            i32 grown = vclip_extend_gop(clip, g, absorbed);
            if (grown < 0) return 0;
            if (!grown) break;
        }
        u32 s = clip->build_next;
        const u8* bytes = nullptr;
        u32 status = vclip_sample(clip, s, &bytes);
        if (status != VIDEO_SOURCE_READY) return 0;
        if (!vclip_index_sample(clip, g, s, bytes, sps)) return 0;
        clip->build_next++;
        done++;
    }
    if (clip->build_next < clip->gops[g].first + clip->gops[g].count) return 0;
    // The call's budget may end exactly at the GOP's end: whether the next sync sample continues
    // it is settled before the GOP is called built.
    i32 grown = vclip_extend_gop(clip, g, absorbed);
    if (grown != 0) return 0;
    vclip_order_gop(clip, g);
    clip->building = 0;
    return 1;
}

i32 video_clip_build(VideoClip* clip, u32 g, u32 max_samples) {
    if (!clip || !clip->open) return 0;
    vclip_settle_open(clip);
    if (g >= clip->gop_count || clip->failed) return 0;
    if (clip->gops[g].built) return 1;
    u32 absorbed = 0;
    i32 built = vclip_build_gop(clip, g, max_samples, &absorbed);
    vclip_drop_absorbed(clip, g, absorbed);
    return built;
}

void video_clip_close(VideoClip* clip) {
    if (!clip) return;
    if (clip->player_refs != 0) {
        QV_LOG_ERROR("video", "video_clip_close: closing a clip still referenced by % player(s)", clip->player_refs);
    }
    clip->open = 0;
    // The owner drops the arena next: a streamed read still in flight lands before it does.
    video_source_release(&clip->source);
}

// ---- Queries ----

i64 video_clip_duration(const VideoClip* clip) {
    if (!clip || !clip->open) return 0;
    i64 d = clip->presentation_end - clip->start_offset;
    return d > 0 ? d : 0;
}

u32 video_clip_gop_of(const VideoClip* clip, u32 picture) {
    if (!clip || clip->gop_count < 2) return 0;
    u32 lo = 0, hi = clip->gop_count;  // the answer lies in [lo, hi)
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        if (clip->gops[mid].first <= picture)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

i32 video_clip_refs(const VideoClip* clip) {
    return clip ? clip->player_refs : 0;
}

bool video_clip_unref(VideoClip* clip) {
    if (!clip || clip->player_refs <= 0) return false;
    return --clip->player_refs == 0;
}
