// video_player.cpp: binding, the clock, decoding ahead in batches, reference tracking, seeking,
// audio sync and the shown picture.
#include "engine/video/play/video_player.h"

#include <math.h>
#include <string.h>

#include "engine/audio/audio_voice.h"
#include "engine/video/play/video_pool.h"
#include "engine/video/video_alloc.h"
#include "lib/memory.h"
#include "os/os_log.h"

static const u8 k_start_code[3] = {0, 0, 1};

// ---- Slots ----

static void player_clear_slot(VideoPlayer* p, u32 i) {
    VideoPlayerSlot* s = &p->slots[i];
    if ((s->in_flight || s->decoded) && p->decoder) gpu_video_release_slot(p->decoder, s->decoder_slot);
    *s = {};
}

static void player_release_slots(VideoPlayer* p) {
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) player_clear_slot(p, i);
}

static bool player_is_current(const VideoPlayer* p, u32 i) {
    return p->has_current && p->current_slot == i;
}

// Completion by fence value, or by the decoder's per-slot answer where it gives one.
static bool player_slot_done(const VideoPlayer* p, const VideoPlayerSlot* s) {
    if (p->async_slots) return gpu_video_slot_done(s->decoder_slot) != 0;
    return s->fence != VIDEO_FENCE_UNSUBMITTED && gpu_video_fence_done(s->fence);
}

// A refusal: nothing decodes or shows again until the player is unbound.
static void player_fail(VideoPlayer* p) {
    p->state = VIDEO_PLAYER_FAILED;
    player_release_slots(p);
    p->has_current = 0;
}

static const VideoDemuxSample* player_sample(const VideoPlayer* p, u32 i) {
    return &p->clip->track.video_samples.samples[i];
}

static i64 player_pts(const VideoPlayer* p, u32 i) {
    return player_sample(p, i)->pts - p->clip->start_offset;
}

// ---- Reference tracking ----

static i64 dpb_frame_num_wrap(const VideoDpb* dpb, u32 e, u32 frame_num) {
    i64 n = dpb->entries[e].frame_num;
    return n > (i64)frame_num ? n - dpb->max_frame_num : n;
}

void video_dpb_mark(VideoDpb* dpb, u32 entry, u32 frame_num, i32 top, i32 bottom, u32 reference,
                    const H264SliceHeader* slice) {
    if (!reference || entry >= VIDEO_DPB_ENTRIES) return;
    u32 stored_frame_num = frame_num;
    if (slice && slice->adaptive_ref_pic_marking_mode_flag) {
        for (u32 m = 0; m < slice->mmco_count && m < QV_H264_MAX_MMCO; m++) {
            const H264Mmco* op = &slice->mmco[m];
            if (op->operation == 5) {
                for (u32 e = 0; e < VIDEO_DPB_ENTRIES; e++) dpb->entries[e].used = 0;
                // The picture then counts as frame 0: the frames after it number on from there.
                stored_frame_num = 0;
            } else if (op->operation == 1) {
                i64 pic = (i64)frame_num - ((i64)op->value1 + 1);
                for (u32 e = 0; e < dpb->dpb_slots; e++) {
                    if (dpb->entries[e].used && dpb_frame_num_wrap(dpb, e, frame_num) == pic) {
                        dpb->entries[e].used = 0;
                        break;
                    }
                }
            }
        }
    } else {
        u32 used = 0, oldest = VIDEO_DPB_ENTRIES;
        for (u32 e = 0; e < dpb->dpb_slots; e++) {
            if (!dpb->entries[e].used) continue;
            used++;
            if (oldest == VIDEO_DPB_ENTRIES ||
                dpb_frame_num_wrap(dpb, e, frame_num) < dpb_frame_num_wrap(dpb, oldest, frame_num))
                oldest = e;
        }
        if (used >= dpb->max_refs && oldest < VIDEO_DPB_ENTRIES) dpb->entries[oldest].used = 0;
    }
    dpb->entries[entry] = {1, stored_frame_num, top, bottom};
}

// Forgets every reference. The held mask stays: it names pictures still waiting to be shown, which
// an IDR picture must not overwrite.
static void dpb_clear(VideoDpb* dpb) {
    for (u32 e = 0; e < VIDEO_DPB_ENTRIES; e++) dpb->entries[e] = {};
}

// ---- Binding ----

i32 video_player_bind(VideoPlayer* p, VideoClip* clip, Allocator* allocator) {
    if (!p) return 0;
    *p = {};
    if (!clip || !clip->open) {
        p->state = VIDEO_PLAYER_FAILED;
        return 0;
    }
    p->clip = clip;
    clip->player_refs++;
    p->state = VIDEO_PLAYER_FAILED;
    const H264Sps* sps = h264_params_sps(&clip->params, clip->params.first_sps_id);
    if (!sps) return 0;
    u32 max_refs = sps->max_num_ref_frames;
    u32 dpb = max_refs + 1 < VIDEO_DPB_ENTRIES ? max_refs + 1 : VIDEO_DPB_ENTRIES;
    p->decoder = video_pool_acquire(0, clip->coded_width, clip->coded_height, dpb, dpb + 4);
    if (!p->decoder) return 0;
    p->output_is_dpb = gpu_video_output_is_dpb(p->decoder);
    p->async_slots = gpu_video_is_async(p->decoder);
    if (p->output_is_dpb) {
        // Pictures wait in their reference slots to be shown, so the stream needs more of them.
        u32 d = max_refs + 6 < VIDEO_DPB_ENTRIES ? max_refs + 6 : VIDEO_DPB_ENTRIES;
        if (d > dpb) {
            video_pool_release(p->decoder);
            p->decoder = video_pool_acquire(0, clip->coded_width, clip->coded_height, d, d);
            if (!p->decoder) return 0;
            dpb = d;
        }
    }
    u32 count = gpu_video_output_count(p->decoder);
    if (count > VIDEO_PLAYER_MAX_SLOTS) count = VIDEO_PLAYER_MAX_SLOTS;
    if (!count) {
        video_pool_release(p->decoder);
        p->decoder = 0;
        return 0;
    }
    p->slot_count = count;
    if (!p->output_is_dpb && dpb < count) {
        p->reserve = 1;
        p->slot_count = p->reserve_slot = count - 1;
    }
    u32 refs = max_refs < 1 ? 1 : (max_refs > 16 ? 16 : max_refs);
    u32 slots = dpb > refs + 1 ? dpb : refs + 1;
    p->dpb.dpb_slots = slots < VIDEO_DPB_ENTRIES ? slots : VIDEO_DPB_ENTRIES;
    p->dpb.max_refs = refs < p->dpb.dpb_slots - 1 ? refs : p->dpb.dpb_slots - 1;
    p->dpb.max_frame_num = 1u << (sps->log2_max_frame_num_minus4 + 4);
    // Each slice's length field becomes a 3-byte start code: a field of 1 or 2 bytes grows every
    // slice of a picture by up to 2 bytes, past what the largest sample leaves spare.
    u32 length_size = (u32)clip->params.nal_length_size;
    u64 growth = length_size < 3 ? (u64)(3 - length_size) * VIDEO_PLAYER_MAX_SLICES : 0;
    u64 buffer = (u64)clip->max_sample_bytes + growth;
    p->slice_buffer_bytes = buffer > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)buffer;
    p->slice_capacity = VIDEO_PLAYER_MAX_SLICES;
    // The largest sample's size is the file's word: a buffer the video's memory cannot hold is
    // refused, not taken from an arena that would stop the process.
    p->slice_buffer = (u8*)video_alloc(allocator, p->slice_buffer_bytes, 0);
    p->slice_table = (GpuVideoSlice*)video_alloc(allocator, (u64)p->slice_capacity * sizeof(GpuVideoSlice), 0);
    if (!p->slice_buffer || !p->slice_table) {
        QV_LOG_ERROR("video", "video_player_bind: a slice buffer of % bytes does not fit the video's memory",
                     p->slice_buffer_bytes);
        video_pool_release(p->decoder);
        p->decoder = 0;
        return 0;
    }
    p->rate = 1.0f;
    p->state = VIDEO_PLAYER_PREROLLING;
    return 1;
}

void video_player_unbind(VideoPlayer* p) {
    if (!p) return;
    player_release_slots(p);
    if (p->decoder) video_pool_release(p->decoder);
    p->decoder = 0;
    if (p->clip) video_clip_unref(p->clip);
    p->clip = nullptr;
    p->has_current = 0;
    p->state = VIDEO_PLAYER_OPENING;
}

// ---- Decoding one picture ----

// Gathers the sample's slices into the slice buffer as Annex B units. 1 with *out_nal and *out_slice
// set; 0 to retry later; -1 when the picture can never be decoded (the player has failed).
static i32 player_gather_slices(VideoPlayer* p, u32 i, const u8* bytes, u32 size, H264NalHeader* out_nal,
                                H264SliceHeader* out_slice, u32* out_used, u32* out_count) {
    u32 pos = 0, used = 0, count = 0;
    const u8* unit = nullptr;
    u32 unit_size = 0;
    while (h264_next_nal(bytes, size, (u32)p->clip->params.nal_length_size, &pos, &unit, &unit_size)) {
        H264BitReader r;
        h264_bits_init(&r, unit, unit_size);
        H264NalHeader nal;
        h264_read_nal_header(&r, &nal);
        if (!r.ok || (nal.nal_unit_type != 1 && nal.nal_unit_type != 5)) continue;
        if (!count) {
            memset(out_slice, 0, sizeof *out_slice);
            *out_nal = nal;
            if (!h264_read_slice_header(out_slice, &nal, &p->clip->params, &r)) return 0;
        }
        // A picture that cannot fit is refused once: retrying it every update would log forever
        // and never move past it.
        if (count == p->slice_capacity) {
            QV_LOG_ERROR("video", "video_player: picture has more than % slices", p->slice_capacity);
            player_fail(p);
            return -1;
        }
        if ((u64)used + sizeof k_start_code + unit_size > p->slice_buffer_bytes) {
            QV_LOG_ERROR("video", "video_player: picture % does not fit the slice buffer (% bytes)", i,
                         p->slice_buffer_bytes);
            player_fail(p);
            return -1;
        }
        memcpy(p->slice_buffer + used, k_start_code, sizeof k_start_code);
        memcpy(p->slice_buffer + used + sizeof k_start_code, unit, unit_size);
        p->slice_table[count] = {used, unit_size + (u32)sizeof k_start_code};
        used += (u32)sizeof k_start_code + unit_size;
        count++;
    }
    *out_used = used;
    *out_count = count;
    return count ? 1 : 0;
}

static i32 video_player_decode_picture(VideoPlayer* p, u32 out_slot, u32 decode_only) {
    VideoClip* clip = p->clip;
    u32 i = p->next_decode;
    if (!clip->gops[video_clip_gop_of(clip, i)].built) return 0;
    const VideoDemuxSample* sample = player_sample(p, i);
    const u8* bytes = nullptr;
    u32 status = video_source_request(&clip->source, sample->offset, sample->size, &bytes);
    if (status == VIDEO_SOURCE_PENDING) return 0;
    if (status != VIDEO_SOURCE_READY) {
        // A failed stream stays failed: retrying would leave the player waiting for good.
        QV_LOG_ERROR("video", "video_player: picture % cannot be read (source %); failing the clip", i,
                     video_source_status_name(status));
        player_fail(p);
        return 0;
    }
    H264NalHeader nal = {};
    H264SliceHeader slice;
    u32 used = 0, count = 0;
    if (player_gather_slices(p, i, bytes, sample->size, &nal, &slice, &used, &count) != 1) return 0;
    const H264Pps* pps = h264_params_pps(&clip->params, slice.pic_parameter_set_id);
    const H264Sps* sps = h264_params_sps(&clip->params, pps ? pps->seq_parameter_set_id : clip->params.first_sps_id);
    if (!sps) return 0;
    if (nal.nal_unit_type == 5) p->poc_state = {};
    i32 top = 0, bottom = 0;
    video_poc_compute(&p->poc_state, sps, &slice, &nal, &top, &bottom);
    if (nal.nal_unit_type == 5) dpb_clear(&p->dpb);
    u32 entry = VIDEO_DPB_ENTRIES, used_entries = 0;
    for (u32 e = 0; e < p->dpb.dpb_slots; e++) {
        used_entries += p->dpb.entries[e].used;
        if (entry == VIDEO_DPB_ENTRIES && !p->dpb.entries[e].used && !(p->dpb.held_mask >> e & 1)) entry = e;
    }
    if (entry == VIDEO_DPB_ENTRIES) {
        QV_LOG_ERROR("video", "video_player: dpb has no free slot (slots=% refs held=%); failing rather than stalling",
                     p->dpb.dpb_slots, used_entries);
        player_fail(p);
        return 0;
    }
    if (p->output_is_dpb) out_slot = entry;
    GpuVideoDecodeDesc d = {};
    d.sps = sps;
    d.pps = pps;
    d.slice = &slice;
    d.avcc = clip->track.avcc;
    d.avcc_size = clip->track.avcc_size;
    d.bitstream = p->slice_buffer;
    d.bitstream_size = used;
    d.slices = p->slice_table;
    d.slice_count = count;
    d.dpb_slot = entry;
    d.output_slot = out_slot;
    for (u32 e = 0; e < p->dpb.dpb_slots && d.ref_count < GPU_VIDEO_MAX_REFS; e++) {
        const VideoDpbEntry* r = &p->dpb.entries[e];
        if (!r->used || e == entry) continue;
        d.ref_slots[d.ref_count] = (i32)e;
        d.ref_poc_top[d.ref_count] = r->top_poc;
        d.ref_poc_bottom[d.ref_count] = r->bottom_poc;
        d.ref_frame_num[d.ref_count] = (i32)r->frame_num;
        d.ref_count++;
    }
    d.poc_top = top;
    d.poc_bottom = bottom;
    d.frame_num = slice.frame_num;
    d.idr = nal.nal_unit_type == 5;
    d.reference = nal.nal_ref_idc != 0;
    d.status_index = (i32)i;
    if (!gpu_video_decode(p->decoder, &d)) {
        QV_LOG_ERROR("video", "video_player: decode submission failed (picture %)", i);
        player_fail(p);
        return 0;
    }
    video_dpb_mark(&p->dpb, entry, slice.frame_num, top, bottom, d.reference, &slice);
    if (!decode_only) {
        VideoPlayerSlot* s = &p->slots[out_slot];
        *s = {};
        s->in_flight = 1;
        s->fence = VIDEO_FENCE_UNSUBMITTED;
        s->decoder_slot = out_slot;
        s->display_index = clip->pictures[i].display_index;
        s->pts = player_pts(p, i);
    }
    p->next_decode = i + 1;
    return 1;
}

// ---- Update ----

static void player_stamp(VideoPlayer* p) {
    u64 fence = gpu_video_submit(p->decoder);
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        if (p->slots[i].in_flight && p->slots[i].fence == VIDEO_FENCE_UNSUBMITTED) p->slots[i].fence = fence;
    }
}

static u32 player_picture_count(const VideoPlayer* p) {
    return p->clip->picture_count;
}

// The output slot for the next picture, or VIDEO_PLAYER_MAX_SLOTS to stop this update.
static u32 player_choose_slot(VideoPlayer* p, u32* decode_only) {
    if (p->output_is_dpb) {
        *decode_only = 0;
        u32 mask = 0, held = 0;
        for (u32 i = 0; i < p->slot_count && i < 32; i++) {
            if (p->slots[i].in_flight || p->slots[i].decoded || player_is_current(p, i)) {
                mask |= 1u << i;
                held++;
            }
        }
        if (held >= p->dpb.dpb_slots) return VIDEO_PLAYER_MAX_SLOTS;
        p->dpb.held_mask = mask;
        return 0;  // the decode step puts the picture in its reference entry
    }
    if (*decode_only) return gpu_video_can_accept(p->decoder) ? p->reserve_slot : VIDEO_PLAYER_MAX_SLOTS;
    for (u32 k = 0; k < p->slot_count; k++) {
        u32 i = (p->slot_cursor + k) % p->slot_count;
        const VideoPlayerSlot* s = &p->slots[i];
        if (!s->in_flight && !s->decoded && !player_is_current(p, i) && gpu_video_can_accept(p->decoder)) return i;
    }
    if (!p->behind) return VIDEO_PLAYER_MAX_SLOTS;
    // Behind: the earliest decoded picture will be late anyway.
    u32 victim = VIDEO_PLAYER_MAX_SLOTS;
    for (u32 i = 0; i < p->slot_count; i++) {
        const VideoPlayerSlot* s = &p->slots[i];
        if (s->in_flight || player_is_current(p, i) || !gpu_video_can_accept(p->decoder)) continue;
        if (victim == VIDEO_PLAYER_MAX_SLOTS || s->pts < p->slots[victim].pts) victim = i;
    }
    if (victim != VIDEO_PLAYER_MAX_SLOTS) {
        if (!p->slots[victim].shown) p->dropped++;
        player_clear_slot(p, victim);
    }
    return victim;
}

static void player_decode_ahead(VideoPlayer* p) {
    u32 count = player_picture_count(p);
    if (p->next_decode >= count) {
        p->behind = 0;
        return;
    }
    if (!gpu_video_begin_recording(p->decoder)) return;
    i64 newest = INT64_MIN;
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        const VideoPlayerSlot* s = &p->slots[i];
        if ((s->in_flight || s->decoded) && s->pts > newest) newest = s->pts;
    }
    p->behind = newest < p->clock;
    i64 skip_until = p->behind && p->reserve ? video_player_last_due_pts(p, p->clock) : INT64_MIN;
    u32 limit = p->behind ? VIDEO_PLAYER_AHEAD_BEHIND : VIDEO_PLAYER_AHEAD;
    u32 submitted = 0;
    u64 batch = 0;
    bool any = false;
    while (p->next_decode < count && submitted < limit && p->state != VIDEO_PLAYER_FAILED) {
        u32 decode_only = p->behind && p->reserve && player_pts(p, p->next_decode) < skip_until;
        u32 slot = player_choose_slot(p, &decode_only);
        if (slot == VIDEO_PLAYER_MAX_SLOTS) break;
        u32 size = player_sample(p, p->next_decode)->size;
        if (batch && batch + size > VIDEO_PLAYER_BATCH_BYTES) {
            player_stamp(p);
            batch = 0;
            any = false;
            if (!gpu_video_begin_recording(p->decoder)) break;
        }
        if (!video_player_decode_picture(p, slot, decode_only)) break;
        batch += size;
        any = true;
        submitted++;
        if (!decode_only && !p->output_is_dpb) p->slot_cursor = (slot + 1) % p->slot_count;
    }
    if (any && p->state != VIDEO_PLAYER_FAILED) player_stamp(p);
}

static void player_build_ahead(VideoPlayer* p) {
    VideoClip* clip = p->clip;
    if (p->next_decode >= clip->picture_count || !clip->gop_count) return;
    u32 gop = video_clip_gop_of(clip, p->next_decode);
    u32 budget = p->behind ? clip->gops[gop].count : VIDEO_PLAYER_BUILD_SAMPLES;
    if (!video_clip_build(clip, gop, budget ? budget : VIDEO_PLAYER_BUILD_SAMPLES)) {
        // A refused index (a stream the decode path cannot take from here on, a failed read) never
        // builds: waiting for it would leave the player waiting for good.
        if (clip->failed && !clip->gops[gop].built) {
            QV_LOG_ERROR("video", "video_player: the clip cannot be indexed at picture %; failing the clip",
                         p->next_decode);
            player_fail(p);
        }
        return;
    }
    if (p->align_gop) {
        p->next_decode = clip->gops[gop].first;
        p->align_gop = 0;
    }
    if (gop + 1 < clip->gop_count) video_clip_build(clip, gop + 1, VIDEO_PLAYER_BUILD_SAMPLES);
}

// Float to ticks without leaving the 64-bit range.
static i64 player_ticks(f64 v) {
    if (!(v > -9.0e18)) return v != v ? 0 : INT64_MIN;
    if (v > 9.0e18) return INT64_MAX;
    return (i64)v;
}

void video_player_update(VideoPlayer* p, i64 t) {
    if (!p || !p->clip || p->state == VIDEO_PLAYER_FAILED) return;
    VideoClip* clip = p->clip;
    if (p->has_audio) {
        p->clock = t;
    } else if (p->clock_valid) {
        i64 d = t - p->last_input;
        if (!p->paused && d) {
            // Steps of a few ticks (a coarse timescale, a slow rate) are mostly fraction: it is
            // carried, or rate 0.5 over one-tick steps would never move the clock.
            f64 exact = (f64)d * p->rate + p->clock_fraction;
            f64 whole = floor(exact);
            i64 step = player_ticks(whole);
            p->clock_fraction = whole > -9.0e18 && whole < 9.0e18 ? exact - whole : 0.0;
            i64 next = p->clock + step;
            p->clock = next < 0 ? 0 : next;
        }
    }
    p->last_input = t;
    p->clock_valid = 1;
    i64 target = p->clock;
    i64 duration = video_clip_duration(clip);
    if (p->loop && duration > 0 && target >= duration) {
        target %= duration;
        video_player_seek(p, target, 0);
        // The wrap is part of this update's step: the next update steps on from t, where a seek
        // of the caller's starts the clock again at its next input.
        p->last_input = t;
        p->clock_valid = 1;
    }

    video_source_tick(&clip->source);
    player_build_ahead(p);
    if (p->state == VIDEO_PLAYER_FAILED) return;
    if (p->async_slots && gpu_video_decoder_lost(p->decoder)) {
        QV_LOG_ERROR("video", "video_player: decoder lost; failing the clip");
        player_fail(p);
        return;
    }
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        VideoPlayerSlot* s = &p->slots[i];
        if (!s->in_flight) continue;
        if (player_slot_done(p, s)) {
            s->in_flight = 0;
            s->decoded = 1;
        }
    }
    // Late pictures: those a newer due picture supersedes. The newest due one is kept even when its
    // time has passed, or a clock that got ahead of the decoder (at the end of a clip, or paused)
    // would drop every picture as it arrives and never show one again.
    i64 newest_due = INT64_MIN;
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        const VideoPlayerSlot* s = &p->slots[i];
        if (s->decoded && s->pts <= p->display_time && s->pts > newest_due) newest_due = s->pts;
    }
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        VideoPlayerSlot* s = &p->slots[i];
        if (!s->decoded || player_is_current(p, i) || s->pts >= newest_due) continue;
        if (!s->shown) p->dropped++;
        player_clear_slot(p, i);
    }
    player_decode_ahead(p);
    if (p->state == VIDEO_PLAYER_FAILED) return;
    if (p->next_decode >= player_picture_count(p) && !p->eos_signalled) {
        gpu_video_end_of_stream(p->decoder);
        p->eos_signalled = 1;
    }

    p->display_time = target;
    u32 best = VIDEO_PLAYER_MAX_SLOTS;
    bool pending = false;
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        const VideoPlayerSlot* s = &p->slots[i];
        pending = pending || s->decoded || s->in_flight;
        if (!s->decoded || s->pts > target) continue;
        if (best == VIDEO_PLAYER_MAX_SLOTS || s->pts > p->slots[best].pts) best = i;
    }
    if (best != VIDEO_PLAYER_MAX_SLOTS) {
        if (!player_is_current(p, best)) {
            p->has_current = 1;
            p->current_slot = best;
            p->current_display = p->slots[best].display_index;
            p->slots[best].shown = 1;
            p->presented++;
        }
        p->state = VIDEO_PLAYER_PLAYING;
    } else if (!p->presented) {
        p->state = VIDEO_PLAYER_PREROLLING;
    } else if (p->next_decode < player_picture_count(p) || pending) {
        p->state = VIDEO_PLAYER_UNDERRUN;
    } else {
        p->state = VIDEO_PLAYER_ENDED;
    }
}

static i64 player_voice_ticks(const VideoPlayer* p, u64 frames) {
    u64 rate = p->voice_rate, scale = p->clip->timescale;
    return (i64)(frames / rate * scale + frames % rate * scale / rate);
}

void video_player_update_synced(VideoPlayer* p, i64 t) {
    if (!p) return;
    if (!p->has_audio || !p->clip) {
        video_player_update(p, t);
        return;
    }
    u64 position = audio_voice_alive(p->audio, p->voice) ? audio_voice_position(p->audio, p->voice) : 0;
    if (!position) {
        video_player_update(p, p->clock);
        return;
    }
    i64 a = player_voice_ticks(p, position);
    i64 duration = video_clip_duration(p->clip);
    if (p->loop && duration > 0 && a >= duration) a %= duration;
    if (p->clock_valid && duration > 0 && a + duration / 2 < p->clock) {
        // The voice wrapped to the start: the video follows without moving it. Without a loop the
        // sound has played to its end and so have the pictures: the voice wraps before its
        // position reaches the clip's end when the sound is no longer than the pictures, and
        // holding the clock there would keep the video a frame short of its end for good.
        if (p->loop) {
            video_player_seek(p, a, 0);
        } else {
            video_player_update(p, p->clock > duration ? p->clock : duration);
        }
        return;
    }
    video_player_update(p, a);
}

// ---- Seeking ----

// The last sample whose decode time is at or before `at` (media ticks, before start_offset).
static u32 player_last_decoded_by(const VideoPlayer* p, i64 at, bool* found) {
    const VideoDemuxSamples* table = &p->clip->track.video_samples;
    u32 lo = 0, hi = table->count;  // first sample with dts > at lies in [lo, hi]
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (table->samples[mid].dts <= at)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo > 0;
    return lo ? lo - 1 : 0;
}

i64 video_player_last_due_pts(const VideoPlayer* p, i64 t) {
    if (!p || !p->clip || !p->clip->track.video_samples.count) return INT64_MIN;
    i64 at = t + p->clip->start_offset;
    bool found = false;
    u32 last = player_last_decoded_by(p, at, &found);
    if (!found) return INT64_MIN;
    // Decode order is not display order: the latest due picture may lie anywhere in its group of
    // pictures. Every group before a sync sample shows before that group's pictures, so the walk
    // back stops at the sync sample of the group that holds a due one.
    const VideoDemuxSamples* table = &p->clip->track.video_samples;
    i64 best = INT64_MIN;
    for (u32 k = last + 1; k-- > 0;) {
        i64 pts = table->samples[k].pts;
        if (pts <= at && pts > best) best = pts;
        if (best != INT64_MIN && table->samples[k].sync) break;
    }
    return best == INT64_MIN ? INT64_MIN : best - p->clip->start_offset;
}

void video_player_seek(VideoPlayer* p, i64 t, u32 move_voice) {
    if (!p || !p->clip || p->state == VIDEO_PLAYER_FAILED) return;
    VideoClip* clip = p->clip;
    i64 duration = video_clip_duration(clip);
    if (t < 0) t = 0;
    if (duration > 0 && t > duration - 1) t = duration - 1;
    gpu_video_reset(p->decoder);
    const VideoDemuxSamples* table = &clip->track.video_samples;
    if (table->count) {
        i64 at = t + clip->start_offset;
        bool found = false;
        u32 s = player_last_decoded_by(p, at, &found);
        while (s > 0 && !table->samples[s].sync) s--;
        while (s > 0 && table->samples[s].pts > at) {
            s--;
            while (s > 0 && !table->samples[s].sync) s--;
        }
        p->next_decode = clip->gop_count ? clip->gops[video_clip_gop_of(clip, s)].first : s;
    }
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        if (!player_is_current(p, i)) player_clear_slot(p, i);
    }
    if (move_voice && p->has_audio && clip->timescale)
        audio_voice_seek(p->audio, p->voice, (f32)((f64)t / clip->timescale));
    dpb_clear(&p->dpb);
    p->poc_state = {};
    p->display_time = p->clock = t;
    p->clock_fraction = 0.0;
    p->eos_signalled = 0;
    p->align_gop = 1;
    p->clock_valid = 0;
    p->state = VIDEO_PLAYER_PREROLLING;
}

void video_player_seek_with_audio(VideoPlayer* p, i64 t) {
    video_player_seek(p, t, 1);
}

// ---- Controls ----

void video_player_set_rate(VideoPlayer* p, f32 rate) {
    if (!p) return;
    if (!isfinite(rate)) {
        QV_LOG_ERROR("video", "video_player_set_rate: rate % is not a finite number", rate);
        return;
    }
    if (rate < 0) {
        QV_LOG_ERROR("video",
                     "video_player_set_rate: negative rate % is not supported (reverse playback needs a decode "
                     "order this player does not build)",
                     rate);
        return;
    }
    p->rate = rate;
    if (p->has_audio) audio_voice_set_rate(p->audio, p->voice, rate);
}

void video_player_set_paused(VideoPlayer* p, u32 paused) {
    if (!p) return;
    p->paused = paused ? 1 : 0;
    if (p->has_audio) audio_voice_set_paused(p->audio, p->voice, p->paused, 0.0f);
}

void video_player_set_loop(VideoPlayer* p, u32 loop) {
    if (p) p->loop = loop ? 1 : 0;
}

void video_player_attach_audio(VideoPlayer* p, AudioSystem* audio, u64 voice, u32 sample_rate) {
    if (!p) return;
    if (!audio || !sample_rate) {
        QV_LOG_ERROR("video", "video_player_attach_audio: needs an audio system and the voice's sample rate");
        return;
    }
    p->audio = audio;
    p->voice = voice;
    p->voice_rate = sample_rate;
    p->has_audio = 1;
    p->clock_valid = 0;
}

// ---- Queries ----

void video_player_picture(VideoPicture* out, const VideoPlayer* p) {
    *out = {};
    if (!p || !p->clip || !p->has_current || p->state == VIDEO_PLAYER_FAILED) return;
    const VideoClip* clip = p->clip;
    const VideoPlayerSlot* s = &p->slots[p->current_slot];
    out->valid = 1;
    out->luma = out->plane0 = gpu_video_output_plane(p->decoder, s->decoder_slot, 0);
    out->chroma = gpu_video_output_plane(p->decoder, s->decoder_slot, 1);
    out->colour = clip->colour;
    u32 tw = 0, th = 0;
    gpu_video_decoder_size(p->decoder, &tw, &th);
    if (!tw) tw = clip->coded_width;
    if (!th) th = clip->coded_height;
    if (tw && th) {
        out->uv_scale[0] = out->uv_scale_2[0] = (f32)clip->display_width / (f32)tw;
        out->uv_scale[1] = out->uv_scale_2[1] = (f32)clip->display_height / (f32)th;
        out->uv_offset[0] = (f32)clip->crop_x / (f32)tw;
        out->uv_offset[1] = (f32)clip->crop_y / (f32)th;
        out->uv_offset_2[0] = out->uv_offset[0] + 0.5f / (f32)tw;
        out->uv_offset_2[1] = out->uv_offset[1] + 0.5f / (f32)th;
    }
    out->width = clip->display_width;
    out->height = clip->display_height;
    out->pts = s->pts;
    out->display_index = p->current_display;
}

const char* video_player_state_name(u32 state) {
    static const char* const names[] = {"opening", "prerolling", "playing", "underrun", "ended", "failed"};
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

u64 video_player_voice(const VideoPlayer* p) {
    return p && p->has_audio ? p->voice : 0;
}

u32 video_player_paused(const VideoPlayer* p) {
    return p ? p->paused : 0;
}

i64 video_player_clock(const VideoPlayer* p) {
    return p ? p->clock : 0;
}

f32 video_player_rate(const VideoPlayer* p) {
    return p ? p->rate : 0.0f;
}

u32 video_player_buffered(const VideoPlayer* p) {
    u32 n = 0;
    for (u32 i = 0; p && i < VIDEO_PLAYER_MAX_SLOTS; i++) n += p->slots[i].decoded || p->slots[i].in_flight;
    return n;
}

u32 video_player_decoding(const VideoPlayer* p) {
    if (!p || p->state == VIDEO_PLAYER_FAILED) return 0;
    u32 n = 0;
    for (u32 i = 0; i < VIDEO_PLAYER_MAX_SLOTS; i++) {
        const VideoPlayerSlot* s = &p->slots[i];
        if (!s->in_flight) continue;
        n += !player_slot_done(p, s);
    }
    return n;
}
