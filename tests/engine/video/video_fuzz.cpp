// Fuzz entry for the video readers of outside bytes: the first byte picks the reader (NAL walk,
// SPS, PPS, avcC, slice header over a fixed store, MP4), the rest is its input. Whatever the
// bytes, every unit a walk yields lies inside the sample, a parsed store names only sets it holds,
// and every MP4 sample table entry of a buffer read whole lies inside the file.
// The test video_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include "engine/video/video_demux.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_test_bits.h"
#include "lib/memory.h"

static void video_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void video_fuzz_nal(const u8* d, u32 n) {
    for (u32 length_size = 1; length_size <= 4; length_size++) {
        u32 pos = 0, size;
        const u8* unit;
        while (h264_next_nal(d, n, length_size, &pos, &unit, &size))
            video_fuzz_check(unit >= d && size > 0 && unit + size <= d + n && pos <= n);
    }
    u32 length;
    for (u32 at = h264_find_start_code(d, n, 0, &length); at < n; at = h264_find_start_code(d, n, at + length, &length))
        video_fuzz_check(length >= 3 && at + length <= n);
}

static void video_fuzz_store(const H264ParamSets* ps) {
    for (u32 id = 0; id < QV_H264_MAX_SPS; id++) {
        const H264Sps* s = h264_params_sps(ps, id);
        video_fuzz_check(!s || (s->seq_parameter_set_id == id && s->ok));
    }
    for (u32 id = 0; id < QV_H264_MAX_PPS; id++) {
        const H264Pps* p = h264_params_pps(ps, id);
        video_fuzz_check(!p || (p->pic_parameter_set_id == id && p->ok));
    }
    u32 bad;
    h264_params_check_stream(ps, &bad);
}

// The store the slice-header entry reads against: one SPS with field pictures allowed and
// type-1 order counts, and one PPS with weighted prediction and redundant counts, so every branch
// of the header is reachable. Built once, in its own arena.
static const H264ParamSets* video_fuzz_slice_store(void) {
    static H264ParamSets ps;
    static bool made = false;
    if (!made) {
        static Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
        static Allocator a;
        arena_allocator(&a, arena);
        VtSps sps;
        sps.frame_mbs_only = 0;
        sps.poc_type = 1;
        sps.offset_for_ref_frame = {1, 2};
        VtPps pps;
        pps.weighted_pred = 1;
        pps.weighted_bipred = 1;
        pps.redundant_pic_cnt = 1;
        pps.bottom_field_poc = 1;
        std::vector<u8> rec = vt_avcc({vt_sps_payload(sps)}, {vt_pps_payload(pps)});
        if (!h264_parse_avcc(&ps, rec.data(), rec.size(), &a)) abort();
        made = true;
    }
    return &ps;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    const u8* d = data + 1;
    u32 n = (u32)size - 1;
    H264BitReader r;
    H264NalHeader nal;
    switch (data[0] % 6) {
        case 0:
            video_fuzz_nal(d, n);
            break;
        case 1: {
            H264Sps sps;
            h264_bits_init(&r, d, n);
            h264_read_nal_header(&r, &nal);
            if (h264_read_sps(&sps, &r, &a)) {
                video_fuzz_check(sps.seq_parameter_set_id < 32 && sps.pic_width_in_mbs_minus1 < 1024);
                video_fuzz_check(sps.offset_for_ref_frame_count <= 255);
                u32 w, h, dw, dh;
                h264_sps_sizes(&sps, &w, &h, &dw, &dh);
                video_fuzz_check(dw <= w && dh <= h);
            }
            break;
        }
        case 2: {
            H264Pps pps;
            h264_bits_init(&r, d, n);
            h264_read_nal_header(&r, &nal);
            if (h264_read_pps(&pps, nullptr, &r))
                video_fuzz_check(pps.chroma_qp_index_offset >= -12 && pps.chroma_qp_index_offset <= 12 &&
                                 pps.second_chroma_qp_index_offset >= -12 && pps.second_chroma_qp_index_offset <= 12);
            break;
        }
        case 3: {
            H264ParamSets ps;
            if (h264_parse_avcc(&ps, d, n, &a)) video_fuzz_store(&ps);
            break;
        }
        case 4: {
            const H264ParamSets* ps = video_fuzz_slice_store();
            H264SliceHeader h;
            h264_bits_init(&r, d, n);
            h264_read_nal_header(&r, &nal);
            if (h264_read_slice_header(&h, &nal, ps, &r))
                video_fuzz_check(h.mmco_count <= QV_H264_MAX_MMCO && !h.mmco_overflow);
            break;
        }
        default: {
            VideoDemux demux;
            if (video_demux_buffer(d, n, &a, &demux) != VIDEO_DEMUX_OK) break;
            video_fuzz_check(demux.avcc >= d && demux.avcc + demux.avcc_size <= d + n);
            for (const VideoDemuxSamples* t : {&demux.video_samples, &demux.audio_samples})
                for (u32 i = 0; i < t->count; i++)
                    video_fuzz_check(t->samples[i].offset <= n && t->samples[i].size <= n - t->samples[i].offset);
            video_demux_seek_sample(&demux, demux.video_duration / 2);
            break;
        }
    }
    return 0;
}
