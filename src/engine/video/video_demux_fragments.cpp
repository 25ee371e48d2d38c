// video_demux_fragments.cpp: the MP4 reader's fragments: every moof's track fragments and runs,
// counted in a first pass and written into tables of their final size in a second.
#include <string.h>

#include "engine/video/internal/video_demux_box.h"
#include "engine/video/video_alloc.h"
#include "lib/radix_sort.h"

namespace {

// One track's state while the fragments are read.
struct FragTrack {
    VideoDemuxTrack* track;
    u32 default_duration, default_size, default_flags;  // from trex
    i64 decode_time;
    u32 fragment_samples;
    bool cut_short;
    VideoDemuxSample* fill;  // pass 2: where fragment samples go (after the moov samples); null in pass 1
};

// One trex's sample defaults.
struct FragTrex {
    u32 duration, size, flags;
};

struct FragInput {
    const u8* d;
    u64 size, file_size;
    const VideoMoofOffsets* moofs;
    // Every whole trex of the mvex in file order, and their keys (track id, then position) sorted:
    // every traf of a track not taken looks its defaults up, and a file may hold many of both.
    const FragTrex* trex;
    const u64* trex_keys;
    u32 trex_count;
};

}  // namespace

// A whole trex box's track id and defaults.
static bool frag_trex_box(const u8* d, const Mp4Box* b, u32* id, FragTrex* out) {
    Mp4Cursor c = mp4_full_box(d, b, nullptr, nullptr);
    *id = mp4_read_u32(&c);
    mp4_read_u32(&c);  // default_sample_description_index
    out->duration = mp4_read_u32(&c);
    out->size = mp4_read_u32(&c);
    out->flags = mp4_read_u32(&c);
    return c.ok;
}

static bool frag_index_trex(FragInput* in, const Mp4Box* mvex, Allocator* allocator) {
    u32 id, n = 0;
    FragTrex e;
    u64 pos = mvex->payload;
    Mp4Box b;
    // Each whole trex takes 32 bytes of the buffer: no buffer held in memory has 2^32 of them.
    while (mp4_next_box(in->d, mvex->end, &pos, &b))
        n += b.type == QV_MP4_TYPE("trex") && frag_trex_box(in->d, &b, &id, &e);
    if (n == 0) return true;
    FragTrex* trex = (FragTrex*)video_alloc(allocator, (u64)n * sizeof(FragTrex), 0);
    u64* keys = (u64*)video_alloc(allocator, (u64)n * sizeof(u64), 0);
    u64* scratch = n > 1 ? (u64*)video_alloc(allocator, (u64)n * sizeof(u64), 0) : keys;
    if (!trex || !keys || !scratch) return false;
    u32 i = 0;
    pos = mvex->payload;
    while (mp4_next_box(in->d, mvex->end, &pos, &b)) {
        if (b.type != QV_MP4_TYPE("trex") || !frag_trex_box(in->d, &b, &id, &trex[i])) continue;
        keys[i] = (u64)id << 32 | i;
        i++;
    }
    in->trex = trex;
    in->trex_keys = keys;
    in->trex_count = n;
    if (n > 1) {
        RadixSortDesc desc = {};
        RadixSortResult sorted;
        radix_sort_auto_u64(&sorted, keys, nullptr, scratch, nullptr, n, &desc);
        in->trex_keys = (const u64*)sorted.keys;
    }
    return true;
}

// The defaults of the track's last trex, if it has one.
static void frag_read_trex(const FragInput* in, FragTrack* t) {
    u64 last = (u64)t->track->track_id << 32 | 0xFFFFFFFFu;
    u32 lo = 0, hi = in->trex_count;  // the first key past the track's lies at lo
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (in->trex_keys[mid] <= last)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0 || in->trex_keys[lo - 1] >> 32 != t->track->track_id) return;
    const FragTrex* e = &in->trex[(u32)in->trex_keys[lo - 1]];
    t->default_duration = e->duration;
    t->default_size = e->size;
    t->default_flags = e->flags;
}

// One trun of a traf: its samples from *data_pos on. Defaults are the traf's.
static VideoDemuxError frag_read_trun(const FragInput* in, const Mp4Box* trun, FragTrack* t, u64 base, u64* data_pos,
                                      u32 duration0, u32 size0, u32 flags0) {
    u32 flags;
    Mp4Cursor c = mp4_full_box(in->d, trun, nullptr, &flags);
    u32 count = mp4_read_u32(&c);
    if (flags & 0x000001) {
        i64 offset = (i32)mp4_read_u32(&c);
        if (offset < 0 && (u64)-offset > base) return VIDEO_DEMUX_MALFORMED;  // before the file's start
        // Past 2^64: no byte of any file, and wrapped round it would name bytes at the start.
        if (offset > 0 && (u64)offset > UINT64_MAX - base) return VIDEO_DEMUX_MALFORMED;
        *data_pos = base + (u64)offset;
    }
    u32 first_flags = (flags & 0x000004) ? mp4_read_u32(&c) : 0;
    if (!c.ok) return VIDEO_DEMUX_MALFORMED;
    // Every sample's fields must lie inside the box: tested once for the whole run, so the loop
    // below reads them without a test per field.
    const bool has_duration = flags & 0x000100, has_size = flags & 0x000200, has_flags = flags & 0x000400,
               has_composition = flags & 0x000800;
    u32 stride = 4 * ((u32)has_duration + has_size + has_flags + has_composition);
    if (stride && (u64)count > (c.end - c.pos) / stride) return VIDEO_DEMUX_MALFORMED;
    // A run without per-sample fields may claim four billion samples in a few bytes: one past the
    // limit is refused by its count, not walked up to it (for every traf of a track not taken).
    // A track already cut short reads no more samples, so nothing of it is refused.
    if (!t->cut_short && (u64)t->fragment_samples + count > QV_VIDEO_DEMUX_MAX_SAMPLES)
        return VIDEO_DEMUX_TOO_MANY_SAMPLES;
    // Locals, not fields: the table stores below would otherwise make every field a reload.
    const u8* p = in->d + c.pos;
    const u64 file_size = in->file_size;
    VideoDemuxSample* fill = t->fill;
    u64 at = *data_pos;
    i64 decode_time = t->decode_time;
    u32 samples = t->fragment_samples;
    bool cut_short = t->cut_short;
    VideoDemuxError result = VIDEO_DEMUX_OK;
    // The counting pass of a run that ends inside the file, stays within the sample limit and
    // cannot overflow the timeline only needs the sums of its sizes and durations.
    if (!fill && !cut_short && !has_composition && decode_time <= INT64_MAX - (i64)count * 0xFFFFFFFFll) {
        u64 bytes = has_size ? 0 : (u64)size0 * count, ticks = has_duration ? 0 : (u64)duration0 * count;
        const u8* q = p;
        for (u32 i = 0; i < count && (has_size || has_duration); i++, q += stride) {
            if (has_duration) ticks += load_be32(q);
            if (has_size) bytes += load_be32(q + 4 * has_duration);
        }
        if (at <= file_size && bytes <= file_size - at) {
            t->decode_time = decode_time + (i64)ticks;
            t->fragment_samples = samples + count;
            *data_pos = at + bytes;
            return VIDEO_DEMUX_OK;
        }
    }
    for (u32 i = 0; i < count && !cut_short; i++) {
        u32 duration = duration0, size = size0, sample_flags = flags0;
        i64 composition = 0;
        if (has_duration) duration = load_be32(p), p += 4;
        if (has_size) size = load_be32(p), p += 4;
        if (has_flags) sample_flags = load_be32(p), p += 4;
        if (has_composition) {
            u32 raw = load_be32(p);
            p += 4;
            composition = (i64)(i32)raw;  // signed in version 0 too, as for ctts
        }
        if (i == 0 && (flags & 0x000004)) sample_flags = first_flags;
        // A sample past the end of the file cuts the track short: it and the rest are dropped.
        if (at > file_size || size > file_size - at) {
            cut_short = true;
            break;
        }
        ++samples;
        i64 pts;
        if (__builtin_add_overflow(decode_time, composition, &pts)) {
            result = VIDEO_DEMUX_MALFORMED;
            break;
        }
        if (fill) {
            VideoDemuxSample e = {};
            e.offset = at;
            e.size = size;
            e.dts = decode_time;
            e.pts = pts;
            e.sync = (sample_flags & 0x00010000u) ? 0 : 1;
            fill[samples - 1] = e;
        }
        if (__builtin_add_overflow(decode_time, (i64)duration, &decode_time)) {
            result = VIDEO_DEMUX_MALFORMED;
            break;
        }
        at += size;
    }
    t->decode_time = decode_time;
    t->fragment_samples = samples;
    t->cut_short = cut_short;
    *data_pos = at;
    return result;
}

// One traf of a moof. `last_end` is where the data of the last traf read in this moof ended.
static VideoDemuxError frag_read_traf(const FragInput* in, const Mp4Box* traf, bool first_traf, u64 moof_offset,
                                      FragTrack* tracks, u32 track_count, u64* last_end) {
    const u8* d = in->d;
    Mp4Box tfhd;
    if (!mp4_find_box(d, traf->payload, traf->end, QV_MP4_TYPE("tfhd"), &tfhd)) return VIDEO_DEMUX_MALFORMED;
    u32 flags;
    Mp4Cursor c = mp4_full_box(d, &tfhd, nullptr, &flags);
    u32 id = mp4_read_u32(&c);
    u64 base_data_offset = (flags & 0x000001) ? mp4_read_u64(&c) : 0;
    if (flags & 0x000002) mp4_read_u32(&c);
    u32 duration = (flags & 0x000008) ? mp4_read_u32(&c) : 0;
    u32 size = (flags & 0x000010) ? mp4_read_u32(&c) : 0;
    u32 sample_flags = (flags & 0x000020) ? mp4_read_u32(&c) : 0;
    if (!c.ok) return VIDEO_DEMUX_MALFORMED;
    FragTrack* t = nullptr;
    for (u32 i = 0; i < track_count; i++)
        if (tracks[i].track->track_id == id) t = &tracks[i];
    // A track not taken is still walked for where its data ends: the next traf without a base of
    // its own starts there. Its samples are only counted, and nothing in it refuses the file.
    VideoDemuxTrack other_track = {};
    FragTrack other = {};
    const bool taken = t != nullptr;
    if (!taken) {
        other_track.track_id = id;
        other.track = &other_track;
        frag_read_trex(in, &other);
        t = &other;
    }
    if (!(flags & 0x000008)) duration = t->default_duration;
    if (!(flags & 0x000010)) size = t->default_size;
    if (!(flags & 0x000020)) sample_flags = t->default_flags;
    u64 base = (flags & 0x000001) ? base_data_offset : (first_traf || (flags & 0x020000)) ? moof_offset : *last_end;

    Mp4Box tfdt;
    if (taken && mp4_find_box(d, traf->payload, traf->end, QV_MP4_TYPE("tfdt"), &tfdt)) {
        u32 version;
        Mp4Cursor tc = mp4_full_box(d, &tfdt, &version, nullptr);
        u64 time = version == 1 ? mp4_read_u64(&tc) : mp4_read_u32(&tc);
        // A decode time of 2^63 or more has no place on the signed timeline.
        if (!tc.ok || time > (u64)INT64_MAX) return VIDEO_DEMUX_MALFORMED;
        t->decode_time = (i64)time;
    }
    u64 data_pos = base;
    u64 pos = traf->payload;
    Mp4Box b;
    while (mp4_next_box(d, traf->end, &pos, &b)) {
        if (b.type != QV_MP4_TYPE("trun")) continue;
        VideoDemuxError e = frag_read_trun(in, &b, t, base, &data_pos, duration, size, sample_flags);
        if (e != VIDEO_DEMUX_OK && taken) return e;
        if (e != VIDEO_DEMUX_OK) break;
    }
    *last_end = data_pos;
    return VIDEO_DEMUX_OK;
}

static VideoDemuxError frag_pass(const FragInput* in, FragTrack* tracks, u32 track_count) {
    u64 pos = 0;
    u32 index = 0;
    Mp4Box moof;
    while (mp4_next_box(in->d, in->size, &pos, &moof)) {
        if (moof.type != QV_MP4_TYPE("moof")) continue;
        u64 moof_offset = moof.start;
        if (in->moofs) {
            if (index >= in->moofs->count || !in->moofs->offsets) return VIDEO_DEMUX_MALFORMED;
            moof_offset = in->moofs->offsets[index];
        }
        index++;
        u64 last_end = moof_offset;
        bool first = true;
        u64 child = moof.payload;
        Mp4Box traf;
        while (mp4_next_box(in->d, moof.end, &child, &traf)) {
            if (traf.type != QV_MP4_TYPE("traf")) continue;
            VideoDemuxError e = frag_read_traf(in, &traf, first, moof_offset, tracks, track_count, &last_end);
            if (e != VIDEO_DEMUX_OK) return e;
            first = false;
        }
    }
    return VIDEO_DEMUX_OK;
}

VideoDemuxError video_demux_fragments(const u8* data, u64 size, u64 file_size, const VideoMoofOffsets* moofs,
                                      const Mp4Box* mvex, Allocator* allocator, VideoDemuxTrack* video,
                                      VideoDemuxTrack* audio, bool* cut_short, i64* video_end, i64* audio_end) {
    FragInput in = {data, size, file_size, moofs, nullptr, nullptr, 0};
    if (!frag_index_trex(&in, mvex, allocator)) return VIDEO_DEMUX_TOO_MANY_SAMPLES;
    FragTrack tracks[2] = {};
    u32 count = audio ? 2 : 1;
    tracks[0].track = video;
    if (audio) tracks[1].track = audio;
    for (u32 i = 0; i < count; i++) {
        frag_read_trex(&in, &tracks[i]);
        tracks[i].decode_time = tracks[i].track->moov_decode_end;
    }

    FragTrack counted[2] = {tracks[0], tracks[1]};
    VideoDemuxError e = frag_pass(&in, counted, count);
    if (e != VIDEO_DEMUX_OK) return e;
    for (u32 i = 0; i < count; i++) {
        VideoDemuxSamples* table = tracks[i].track->table;
        u64 total = (u64)tracks[i].track->moov_count + counted[i].fragment_samples;
        VideoDemuxSample* s = video_demux_alloc_table(allocator, total, 0);  // every entry is written below
        if (!s) return VIDEO_DEMUX_TOO_MANY_SAMPLES;
        if (tracks[i].track->moov_count) memcpy(s, table->samples, tracks[i].track->moov_count * sizeof *s);
        table->samples = s;
        table->count = (u32)total;
        tracks[i].fill = s + tracks[i].track->moov_count;
    }
    e = frag_pass(&in, tracks, count);
    if (e != VIDEO_DEMUX_OK) return e;
    *cut_short = tracks[0].cut_short || (audio && tracks[1].cut_short);
    *video_end = tracks[0].decode_time;
    if (audio) *audio_end = tracks[1].decode_time;
    return VIDEO_DEMUX_OK;
}
