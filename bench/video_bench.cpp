// The video readers against plain byte work in the same run:
// - video_demux of a fragmented header for one hour at 60 fps (216,000 samples in 3,600 one-second
//   fragments, made by our writer; moov and moof boxes only, with their file offsets) beside one
//   memcpy pass over the same bytes into a buffer from the same arena. Target: within 10x.
// - h264_read_slice_header over 4,096 slice headers beside reading the same number of Exp-Golomb
//   codes (22 per header, as many as the header's syntax elements) with the bare bit reader.
//   Target: within 4x.
// - video_clip_open of 100,000 pictures from memory, one IDR picture and then P pictures that are
//   all marked sync (recovery points, which join the IDR's GOP while the clip opens), beside reading
//   the same pictures' slice headers with h264_read_slice_header. Target: within 4x.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench_pair.h"
#include "engine/video/video_clip.h"
#include "engine/video/video_demux.h"
#include "engine/video/video_h264.h"
#include "engine/video/video_mp4_writer.h"
#include "engine/video/video_test_bits.h"
#include "lib/byte_order.h"
#include "lib/memory.h"

namespace {

struct DemuxInput {
    std::vector<u8> header;
    std::vector<u64> moof_offsets;
    u64 file_size;
};

const DemuxInput& demux_input() {
    static DemuxInput in = [] {
        DemuxInput d;
        Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
        Allocator a;
        arena_allocator(&a, arena);
        const u8 sps[] = {0x67, 77, 0x40, 31, 0xAB}, pps[] = {0x68, 0xEE};
        Mp4InitDesc desc = {};
        desc.width = 1920;
        desc.height = 1080;
        desc.video_timescale = 60000;
        desc.sps = sps;
        desc.sps_size = sizeof sps;
        desc.pps = pps;
        desc.pps_size = sizeof pps;
        Mp4Buffer b = {0, 0, nullptr, &a, 0};
        mp4_write_init_segment(&b, &desc);
        d.header.assign(b.data, b.data + b.length);
        u64 file_pos = b.length;
        std::vector<Mp4Sample> samples(60);
        for (u32 f = 0; f < 3600; f++) {
            for (u32 i = 0; i < 60; i++) samples[i] = {i == 0 ? 90000u : 9000u + (i * 37 + f) % 4000, 1000, i == 0};
            Mp4FragmentTrack v = {(u64)f * 60000, samples.data(), 60};
            b.length = 0;
            mp4_write_fragment_header(&b, f + 1, &v, nullptr);
            u32 moof = load_be32(b.data);
            d.moof_offsets.push_back(file_pos);
            d.header.insert(d.header.end(), b.data, b.data + moof);  // the moof alone: no mdat in a header
            u64 payload = 0;
            for (const Mp4Sample& s : samples) payload += s.size;
            file_pos += b.length + payload;
        }
        d.file_size = file_pos;
        arena_destroy(arena);
        return d;
    }();
    return in;
}

void BM_video_demux_fragmented_hour(benchmark::State& state) {
    const DemuxInput& in = demux_input();
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    VideoMoofOffsets moofs = {in.moof_offsets.data(), (u32)in.moof_offsets.size()};
    VideoDemux d;
    bench_pair(
        state, 4,
        [&] {
            arena_reset(arena);
            VideoDemuxError e = video_demux(in.header.data(), in.header.size(), in.file_size, &moofs, &a, &d);
            return e == VIDEO_DEMUX_OK && d.video_samples.count == 216000 &&
                   d.video_samples.samples[215999].dts == 215999 * 1000ll;
        },
        [&] {
            arena_reset(arena);
            u8* copy = (u8*)a.alloc(a.user, in.header.size(), 16, 0);
            memcpy(copy, in.header.data(), in.header.size());
            benchmark::ClobberMemory();
            return copy[in.header.size() - 1] == in.header.back();
        });
    state.counters["header_bytes"] = (double)in.header.size();
    arena_destroy(arena);
}

// 1 when every slice header reads, each with `mmco` marking operations.
int slice_headers_read(const std::vector<std::vector<u8>>& slices, const H264ParamSets* params, u32 mmco) {
    u32 ok = 1;
    for (const std::vector<u8>& nal : slices) {
        H264BitReader r;
        h264_bits_init(&r, nal.data(), (u32)nal.size());
        H264NalHeader h;
        h264_read_nal_header(&r, &h);
        H264SliceHeader sh;
        ok &= h264_read_slice_header(&sh, &h, params, &r) && sh.mmco_count == mmco;
    }
    return (int)ok;
}

struct SliceInput {
    H264ParamSets params;
    std::vector<std::vector<u8>> slices;
    std::vector<std::vector<u8>> codes;  // 22 ue codes each
    Arena* arena;
};

const SliceInput& slice_input() {
    static SliceInput in = [] {
        SliceInput s;
        s.arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
        Allocator a;
        arena_allocator(&a, s.arena);
        VtSps sps;
        VtPps pps;
        std::vector<u8> rec = vt_avcc({vt_sps_payload(sps)}, {vt_pps_payload(pps)});
        h264_parse_avcc(&s.params, rec.data(), rec.size(), &a);
        for (u32 i = 0; i < 4096; i++) {
            // A B slice with counts overridden, two list-0 modifications and two marking operations.
            VtBits w;
            w.ue(i % 8160);
            w.ue(6);
            w.ue(0);
            w.put(i & 15, 4);
            w.put((2 * i) & 63, 6);
            w.bit(1);
            w.bit(1);
            w.ue(3);
            w.ue(1);
            w.bit(1);
            w.ue(0);
            w.ue(i % 5);
            w.ue(1);
            w.ue(2);
            w.ue(3);
            w.bit(0);
            w.bit(1);
            w.ue(1);
            w.ue(i % 3);
            w.ue(6);
            w.ue(1);
            w.ue(0);
            w.put(0xABCD, 16);  // slice data
            w.trailing();
            s.slices.push_back(w.nal(2, 1));
            VtBits c;
            for (u32 k = 0; k < 22; k++) c.ue((i + k) % 9);
            c.trailing();
            s.codes.push_back(c.bytes);
        }
        return s;
    }();
    return in;
}

void BM_h264_slice_headers(benchmark::State& state) {
    const SliceInput& in = slice_input();
    bench_pair(
        state, 8, [&] { return slice_headers_read(in.slices, &in.params, 2); },
        [&] {
            u32 sum = 0;
            for (const std::vector<u8>& c : in.codes) {
                H264BitReader r;
                h264_bits_init(&r, c.data(), (u32)c.size());
                for (u32 k = 0; k < 22; k++) sum += h264_read_ue(&r);
                if (!r.ok) return 0;
            }
            benchmark::DoNotOptimize(sum);
            return 1;
        });
}

struct RecoveryInput {
    std::vector<u8> file;
    H264ParamSets params;
    std::vector<std::vector<u8>> slices;  // each picture's slice NAL unit
    Arena* arena;
};

const u32 RECOVERY_PICTURES = 100000;

const RecoveryInput& recovery_input() {
    static RecoveryInput in = [] {
        RecoveryInput r;
        r.arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
        Allocator a;
        arena_allocator(&a, r.arena);
        VtSps sps;  // frame_num of 4 bits, order count lsb of 6
        VtPps pps;
        std::vector<u8> sps_nal = vt_sps_payload(sps), pps_nal = vt_pps_payload(pps);
        std::vector<u8> rec = vt_avcc({sps_nal}, {pps_nal});
        h264_parse_avcc(&r.params, rec.data(), rec.size(), &a);
        for (u32 i = 0; i < RECOVERY_PICTURES; i++) {
            VtBits w;
            w.ue(0);                 // first_mb_in_slice
            w.ue(i ? 5 : 7);         // P or I, all slices of the picture alike
            w.ue(0);                 // pic_parameter_set_id
            w.put(i % 16, 4);        // frame_num: every picture is a reference
            if (!i) w.ue(0);         // idr_pic_id
            w.put((2 * i) % 64, 6);  // pic_order_cnt_lsb
            if (i) {
                w.bit(0);  // num_ref_idx_active_override_flag
                w.bit(0);  // ref_pic_list_modification_flag_l0
                w.bit(0);  // adaptive_ref_pic_marking_mode_flag
            } else {
                w.bit(0);  // no_output_of_prior_pics_flag
                w.bit(0);  // long_term_reference_flag
            }
            w.ue(0);  // slice_qp_delta
            w.trailing();
            r.slices.push_back(w.nal(2, i ? 1 : 5));
        }
        Mp4InitDesc desc = {};
        desc.width = 320;
        desc.height = 240;
        desc.video_timescale = 30000;
        desc.sps = sps_nal.data();
        desc.sps_size = (u32)sps_nal.size();
        desc.pps = pps_nal.data();
        desc.pps_size = (u32)pps_nal.size();
        Mp4Buffer b = {0, 0, nullptr, &a, 0};
        mp4_write_init_segment(&b, &desc);
        std::vector<Mp4Sample> samples;
        for (const std::vector<u8>& nal : r.slices) samples.push_back({(u32)nal.size() + 4, 1000, 1});
        Mp4FragmentTrack v = {0, samples.data(), RECOVERY_PICTURES};
        mp4_write_fragment_header(&b, 1, &v, nullptr);
        r.file.assign(b.data, b.data + b.length);
        for (const std::vector<u8>& nal : r.slices) {
            u8 length[4];
            store_be32(length, (u32)nal.size());
            r.file.insert(r.file.end(), length, length + 4);
            r.file.insert(r.file.end(), nal.begin(), nal.end());
        }
        return r;
    }();
    return in;
}

void BM_video_clip_open_recovery_points(benchmark::State& state) {
    const RecoveryInput& in = recovery_input();
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_MB(1));
    Allocator a;
    arena_allocator(&a, arena);
    bench_pair(
        state, 1,
        [&] {
            arena_reset(arena);
            VideoSource source;
            video_source_memory(&source, in.file.data(), in.file.size());
            VideoClip clip;
            if (!video_clip_open_begin(&clip, source, &a)) return 0;
            i32 status = VIDEO_CLIP_PENDING;
            while (status == VIDEO_CLIP_PENDING) status = video_clip_open(&clip);
            return (int)(status == VIDEO_CLIP_READY && clip.gop_count == 1 && clip.gops[0].count == RECOVERY_PICTURES &&
                         clip.pictures[RECOVERY_PICTURES - 1].display_index == RECOVERY_PICTURES - 1);
        },
        [&] { return slice_headers_read(in.slices, &in.params, 0); });
    arena_destroy(arena);
}

}  // namespace

BENCHMARK(BM_video_clip_open_recovery_points)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_video_demux_fragmented_hour)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_h264_slice_headers)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
