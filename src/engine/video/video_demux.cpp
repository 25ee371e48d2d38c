// video_demux.cpp: the MP4 reader's top level, tracks, edit lists, plain sample tables, the
// AudioSpecificConfig and seeking.
#include "engine/video/video_demux.h"

#include <string.h>

#include "engine/video/internal/video_demux_box.h"
#include "engine/video/video_alloc.h"
#include "os/os_log.h"

const char* video_demux_error_name(u32 code) {
    switch (code) {
        case VIDEO_DEMUX_OK:
            return "ok";
        case VIDEO_DEMUX_NOT_MP4:
            return "not an mp4 (no ftyp/moov box)";
        case VIDEO_DEMUX_TRUNCATED:
            return "file truncated";
        case VIDEO_DEMUX_MALFORMED:
            return "malformed box structure";
        case VIDEO_DEMUX_NO_VIDEO:
            return "no video track";
        case VIDEO_DEMUX_UNSUPPORTED_CODEC:
            return "unsupported codec (only h264/avc1 is supported)";
        case VIDEO_DEMUX_INCOMPLETE_TABLE:
            return "incomplete sample table";
        case VIDEO_DEMUX_OUTSIDE_FILE:
            return "sample points outside the file";
        case VIDEO_DEMUX_TOO_MANY_SAMPLES:
            return "sample count exceeds limit";
        default:
            return "unknown";
    }
}

const char* video_aac_object_name(u32 object_type) {
    switch (object_type) {
        case 2:
            return "AAC-LC";
        case 5:
            return "HE-AAC v1 (SBR)";
        case 29:
            return "HE-AAC v2 (SBR+PS)";
        default:
            return "unsupported";
    }
}

VideoDemuxSample* video_demux_alloc_table(Allocator* allocator, u64 count, u32 zero) {
    return (VideoDemuxSample*)video_alloc(allocator, (count ? count : 1) * sizeof(VideoDemuxSample), zero);
}

// ---- Tracks ----

// Where one trak's boxes sit; a table box absent has end 0.
struct DemuxTrakBoxes {
    Mp4Box tkhd, mdhd, elst, stsd, stts, ctts, stsc, stsz, stss, chunks;
    bool has_tkhd, has_mdhd, has_elst, has_stsd, has_stts, has_ctts, has_stsc, has_stsz, has_stss, has_chunks;
    bool co64;
    u32 handler;
};

static bool demux_trak_boxes(const u8* d, const Mp4Box* trak, DemuxTrakBoxes* t) {
    memset(t, 0, sizeof *t);
    Mp4Box mdia, hdlr, minf, stbl, edts;
    if (!mp4_find_box(d, trak->payload, trak->end, QV_MP4_TYPE("mdia"), &mdia)) return false;
    if (!mp4_find_box(d, mdia.payload, mdia.end, QV_MP4_TYPE("hdlr"), &hdlr)) return false;
    Mp4Cursor c = mp4_full_box(d, &hdlr, nullptr, nullptr);
    mp4_read_u32(&c);
    t->handler = mp4_read_u32(&c);
    if (!c.ok || (t->handler != QV_MP4_TYPE("vide") && t->handler != QV_MP4_TYPE("soun"))) return false;
    if (!mp4_find_box(d, mdia.payload, mdia.end, QV_MP4_TYPE("minf"), &minf)) return false;
    if (!mp4_find_box(d, minf.payload, minf.end, QV_MP4_TYPE("stbl"), &stbl)) return false;
    t->has_tkhd = mp4_find_box(d, trak->payload, trak->end, QV_MP4_TYPE("tkhd"), &t->tkhd);
    t->has_mdhd = mp4_find_box(d, mdia.payload, mdia.end, QV_MP4_TYPE("mdhd"), &t->mdhd);
    if (mp4_find_box(d, trak->payload, trak->end, QV_MP4_TYPE("edts"), &edts))
        t->has_elst = mp4_find_box(d, edts.payload, edts.end, QV_MP4_TYPE("elst"), &t->elst);
    u64 pos = stbl.payload;
    Mp4Box b;
    while (mp4_next_box(d, stbl.end, &pos, &b)) {
        struct Slot {
            u32 type;
            Mp4Box* box;
            bool* has;
        };
        const Slot slots[] = {
            {QV_MP4_TYPE("stsd"), &t->stsd, &t->has_stsd}, {QV_MP4_TYPE("stts"), &t->stts, &t->has_stts},
            {QV_MP4_TYPE("ctts"), &t->ctts, &t->has_ctts}, {QV_MP4_TYPE("stsc"), &t->stsc, &t->has_stsc},
            {QV_MP4_TYPE("stsz"), &t->stsz, &t->has_stsz}, {QV_MP4_TYPE("stss"), &t->stss, &t->has_stss}};
        for (const Slot& s : slots) {
            if (b.type == s.type && !*s.has) {
                *s.box = b;
                *s.has = true;
            }
        }
        // Whichever chunk-offset box comes last wins.
        if (b.type == QV_MP4_TYPE("stco") || b.type == QV_MP4_TYPE("co64")) {
            t->chunks = b;
            t->has_chunks = true;
            t->co64 = b.type == QV_MP4_TYPE("co64");
        }
    }
    return true;
}

// mvhd and mdhd share their layout: timescale and duration after the two times.
static void demux_read_header_times(const u8* d, const Mp4Box* b, u32* timescale, u64* duration) {
    u32 version;
    Mp4Cursor c = mp4_full_box(d, b, &version, nullptr);
    if (version == 1) {
        mp4_read_u64(&c);
        mp4_read_u64(&c);
        *timescale = mp4_read_u32(&c);
        *duration = mp4_read_u64(&c);
    } else {
        mp4_read_u32(&c);
        mp4_read_u32(&c);
        *timescale = mp4_read_u32(&c);
        *duration = mp4_read_u32(&c);
    }
    if (!c.ok) {
        *timescale = 0;
        *duration = 0;
    }
    // All ones is the format's "unknown" (a live or fragmented writer that never knew the end):
    // the samples then say how long the track runs.
    if (*duration == (version == 1 ? UINT64_MAX : 0xFFFFFFFFull)) *duration = 0;
}

// The edit list model: leading empty edits (a start delay) and one real edit at rate 1.0, which
// starts at a media time and may end before the media does (a trim). Durations in movie ticks.
static bool demux_read_elst(const u8* d, const Mp4Box* b, i64* media_start, u64* empty_sum, u64* edit_duration) {
    u32 version;
    Mp4Cursor c = mp4_full_box(d, b, &version, nullptr);
    u32 count = mp4_read_u32(&c);
    bool real_seen = false;
    for (u32 i = 0; i < count && c.ok; i++) {
        u64 duration = version == 1 ? mp4_read_u64(&c) : mp4_read_u32(&c);
        i64 media_time = version == 1 ? (i64)mp4_read_u64(&c) : (i64)(i32)mp4_read_u32(&c);
        u32 rate = mp4_read_u32(&c);
        if (!c.ok) break;  // an entry past the box ends the list
        if (media_time == -1) {
            // Summed without wrapping: empty edits that pass 2^64 ticks together must not come
            // back as a short delay (the clip refuses one past the timeline).
            if (!real_seen) *empty_sum = duration > UINT64_MAX - *empty_sum ? UINT64_MAX : *empty_sum + duration;
            continue;
        }
        if (real_seen || rate != 0x00010000u) return false;
        real_seen = true;
        *media_start = media_time;
        *edit_duration = duration;
    }
    return true;
}

// Movie ticks to track ticks, rounded down or, with `nearest`, to the nearest tick.
static u64 demux_scale(u64 value, u32 to, u32 from, bool nearest) {
    if (from == 0) return 0;
    unsigned __int128 v = ((unsigned __int128)value * to + (nearest ? from / 2 : 0)) / from;
    return v > (unsigned __int128)UINT64_MAX ? UINT64_MAX : (u64)v;
}

// ---- Plain sample tables ----

static VideoDemuxError demux_plain_table(const u8* d, const DemuxTrakBoxes* t, u64 file_size, Allocator* a,
                                         VideoDemuxSamples* out) {
    if (!t->has_stts || !t->has_stsc || !t->has_stsz || !t->has_chunks) return VIDEO_DEMUX_INCOMPLETE_TABLE;
    Mp4Cursor sz = mp4_full_box(d, &t->stsz, nullptr, nullptr);
    u32 fixed_size = mp4_read_u32(&sz);
    u32 n = mp4_read_u32(&sz);
    if (!sz.ok) return VIDEO_DEMUX_MALFORMED;
    if (n > QV_VIDEO_DEMUX_MAX_SAMPLES) return VIDEO_DEMUX_TOO_MANY_SAMPLES;
    if (n == 0) return VIDEO_DEMUX_INCOMPLETE_TABLE;
    VideoDemuxSample* s = video_demux_alloc_table(a, n, 1);
    if (!s) return VIDEO_DEMUX_TOO_MANY_SAMPLES;
    out->samples = s;
    out->count = n;

    for (u32 i = 0; i < n; i++) s[i].size = fixed_size ? fixed_size : mp4_read_u32(&sz);
    if (!sz.ok) return VIDEO_DEMUX_MALFORMED;

    // Offsets: chunk by chunk, each stsc run giving its chunks' sample counts.
    Mp4Cursor sc = mp4_full_box(d, &t->stsc, nullptr, nullptr);
    u32 runs = mp4_read_u32(&sc);
    if (!sc.ok) return VIDEO_DEMUX_MALFORMED;
    if (runs == 0) return VIDEO_DEMUX_MALFORMED;
    u64 runs_at = sc.pos;
    Mp4Cursor co = mp4_full_box(d, &t->chunks, nullptr, nullptr);
    u32 chunks = mp4_read_u32(&co);
    auto load_run = [&](u32 r, u32* first, u32* spc) {
        Mp4Cursor e = mp4_cursor(d, runs_at + 12 * (u64)r, t->stsc.end);
        *first = mp4_read_u32(&e);
        *spc = mp4_read_u32(&e);
        return e.ok;
    };
    u32 run = 0, first, per_chunk;
    if (!load_run(0, &first, &per_chunk)) return VIDEO_DEMUX_MALFORMED;
    u32 sample = 0;
    for (u64 chunk = 1; chunk <= chunks && sample < n; chunk++) {
        // Move to the next run while its first chunk is not beyond this one.
        while (run + 1 < runs) {
            u32 next_first, next_spc;
            if (!load_run(run + 1, &next_first, &next_spc)) return VIDEO_DEMUX_MALFORMED;
            if (next_first > chunk) break;
            run++;
            per_chunk = next_spc;
        }
        u64 at = t->co64 ? mp4_read_u64(&co) : mp4_read_u32(&co);
        if (!co.ok) return VIDEO_DEMUX_MALFORMED;
        for (u32 k = 0; k < per_chunk && sample < n; k++, sample++) {
            // Checked without wrapping: a 64-bit chunk offset near 2^64 must not come back small.
            if (at > file_size || s[sample].size > file_size - at) return VIDEO_DEMUX_OUTSIDE_FILE;
            s[sample].offset = at;
            at += s[sample].size;
        }
    }
    if (sample < n) return VIDEO_DEMUX_INCOMPLETE_TABLE;

    Mp4Cursor tt = mp4_full_box(d, &t->stts, nullptr, nullptr);
    u32 entries = mp4_read_u32(&tt);
    i64 dts = 0;
    sample = 0;
    for (u32 e = 0; e < entries && sample < n; e++) {
        u32 count = mp4_read_u32(&tt);
        u32 delta = mp4_read_u32(&tt);
        if (!tt.ok) return VIDEO_DEMUX_MALFORMED;
        for (u32 k = 0; k < count && sample < n; k++, sample++) {
            s[sample].dts = s[sample].pts = dts;
            dts += delta;  // at most 2^22 deltas of 2^32: no overflow
        }
    }
    if (!tt.ok) return VIDEO_DEMUX_MALFORMED;
    if (sample < n) return VIDEO_DEMUX_INCOMPLETE_TABLE;

    if (t->has_ctts) {
        Mp4Cursor ct = mp4_full_box(d, &t->ctts, nullptr, nullptr);
        entries = mp4_read_u32(&ct);
        sample = 0;
        for (u32 e = 0; e < entries && sample < n; e++) {
            u32 count = mp4_read_u32(&ct);
            u32 raw = mp4_read_u32(&ct);
            if (!ct.ok) return VIDEO_DEMUX_MALFORMED;
            // Signed whatever the version: many writers put negative offsets in a version 0 box,
            // and an offset of 2^31 ticks or more is no real one.
            i64 offset = (i64)(i32)raw;
            for (u32 k = 0; k < count && sample < n; k++, sample++) s[sample].pts = s[sample].dts + offset;
        }
        if (!ct.ok) return VIDEO_DEMUX_MALFORMED;
    }

    if (t->has_stss) {
        Mp4Cursor ss = mp4_full_box(d, &t->stss, nullptr, nullptr);
        entries = mp4_read_u32(&ss);
        for (u32 e = 0; e < entries && ss.ok; e++) {
            u32 number = mp4_read_u32(&ss);
            if (ss.ok && number >= 1 && number <= n) s[number - 1].sync = 1;
        }
        if (!ss.ok) return VIDEO_DEMUX_MALFORMED;
    } else {
        for (u32 i = 0; i < n; i++) s[i].sync = 1;
    }
    return VIDEO_DEMUX_OK;
}

// ---- Sample entries ----

static bool demux_first_entry(const u8* d, const DemuxTrakBoxes* t, Mp4Box* entry) {
    if (!t->has_stsd) return false;
    Mp4Cursor c = mp4_full_box(d, &t->stsd, nullptr, nullptr);
    u32 count = mp4_read_u32(&c);
    if (!c.ok || count == 0) return false;
    u64 pos = c.pos;
    return mp4_next_box(d, t->stsd.end, &pos, entry);
}

// The esds descriptors' expandable length: up to four bytes of seven bits.
static u32 demux_descriptor_length(Mp4Cursor* c) {
    u32 n = 0;
    for (u32 i = 0; i < 4; i++) {
        u32 b = mp4_read_u8(c);
        n = (n << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return n;
}

static void demux_read_esds(const u8* d, const Mp4Box* entry, VideoDemux* out) {
    Mp4Box esds;
    if (entry->end - entry->start < 36) return;
    if (!mp4_find_box(d, entry->start + 36, entry->end, QV_MP4_TYPE("esds"), &esds)) return;
    Mp4Cursor c = mp4_full_box(d, &esds, nullptr, nullptr);
    if (mp4_read_u8(&c) != 0x03) return;
    demux_descriptor_length(&c);
    mp4_read_u16(&c);
    u32 flags = mp4_read_u8(&c);
    if (flags & 0x80) mp4_read_u16(&c);
    if (flags & 0x40) mp4_cursor_take(&c, mp4_read_u8(&c));
    if (flags & 0x20) mp4_read_u16(&c);
    if (mp4_read_u8(&c) != 0x04) return;
    demux_descriptor_length(&c);
    // objectTypeIndication: 0x40 MPEG-4 audio, 0x66 to 0x68 MPEG-2 AAC; anything else (0x6B is
    // MP3) is no AAC configuration.
    u32 object_type = mp4_read_u8(&c);
    if (object_type != 0x40 && (object_type < 0x66 || object_type > 0x68)) return;
    mp4_cursor_take(&c, 12);
    if (mp4_read_u8(&c) != 0x05) return;
    u32 n = demux_descriptor_length(&c);
    u64 at = c.pos;
    if (!mp4_cursor_take(&c, n)) return;
    out->asc = d + at;
    out->asc_size = n;
}

static const u32 k_aac_rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

void video_demux_parse_asc(VideoDemux* out) {
    if (!out->asc || out->asc_size < 2) return;
    const u8* p = out->asc;
    u64 bits = out->asc_size * 8, at = 0;
    auto read = [&](u32 n) {
        u32 v = 0;
        for (u32 i = 0; i < n; i++, at++) v = (v << 1) | (at < bits ? (p[at >> 3] >> (7 - (at & 7))) & 1 : 0);
        return v;
    };
    auto rate = [&]() {
        u32 index = read(4);
        if (index == 15) return read(24);
        return index < 13 ? k_aac_rates[index] : 0u;
    };
    u32 type = read(5);
    if (type == 31) type = 32 + read(6);
    out->aac_object_type = type;
    out->aac_sample_rate = rate();
    out->aac_channel_config = read(4);
    out->aac_output_rate = out->aac_sample_rate;
    if (type == 5 || type == 29) {
        u32 extension = rate();
        if (extension) out->aac_output_rate = extension;
    }
}

// ---- Top level ----

static i64 demux_stts_sum(const u8* d, const DemuxTrakBoxes* t) {
    if (!t->has_stts) return 0;
    Mp4Cursor c = mp4_full_box(d, &t->stts, nullptr, nullptr);
    u32 entries = mp4_read_u32(&c);
    // Each entry adds below 2^64 ticks, and a few of them pass what an i64 holds: the sum stops at
    // INT64_MAX, where the fragments' own overflow checks refuse to go further.
    i64 sum = 0;
    for (u32 e = 0; e < entries && c.ok; e++) {
        u64 count = mp4_read_u32(&c);
        u64 delta = mp4_read_u32(&c);
        u64 ticks = count * delta;
        if (!c.ok) break;
        if (ticks > (u64)(INT64_MAX - sum)) {
            sum = INT64_MAX;
        } else {
            sum += (i64)ticks;
        }
    }
    return c.ok ? sum : 0;
}

static u32 demux_track_id(const u8* d, const DemuxTrakBoxes* t) {
    if (!t->has_tkhd) return 0;
    u32 version;
    Mp4Cursor c = mp4_full_box(d, &t->tkhd, &version, nullptr);
    mp4_cursor_take(&c, version == 1 ? 16 : 8);
    return mp4_read_u32(&c);
}

VideoDemuxError video_demux(const u8* data, u64 size, u64 file_size, const VideoMoofOffsets* moofs,
                            Allocator* allocator, VideoDemux* out) {
    if (!data || !out || !allocator || size < 8) return VIDEO_DEMUX_NOT_MP4;
    memset(out, 0, sizeof *out);
    if (file_size < size) file_size = size;
    Mp4Box moov, mvhd, mvex;
    if (!mp4_find_box(data, 0, size, QV_MP4_TYPE("moov"), &moov)) return VIDEO_DEMUX_NOT_MP4;
    if (mp4_find_box(data, moov.payload, moov.end, QV_MP4_TYPE("mvhd"), &mvhd))
        demux_read_header_times(data, &mvhd, &out->movie_timescale, &out->movie_duration);
    bool fragmented = mp4_find_box(data, moov.payload, moov.end, QV_MP4_TYPE("mvex"), &mvex);

    VideoDemuxTrack video = {}, audio = {};
    video.table = &out->video_samples;
    audio.table = &out->audio_samples;
    bool unsupported = false;
    u64 pos = moov.payload;
    Mp4Box trak;
    while (mp4_next_box(data, moov.end, &pos, &trak)) {
        if (trak.type != QV_MP4_TYPE("trak")) continue;
        DemuxTrakBoxes t;
        if (!demux_trak_boxes(data, &trak, &t)) continue;
        u32 timescale = 0;
        u64 duration = 0, empty_sum = 0, edit_duration = 0;
        i64 media_start = 0;
        if (t.has_mdhd) demux_read_header_times(data, &t.mdhd, &timescale, &duration);
        bool is_video = t.handler == QV_MP4_TYPE("vide");
        if (is_video ? out->has_video : out->has_audio) continue;
        Mp4Box entry;
        if (!demux_first_entry(data, &t, &entry)) {
            if (is_video) unsupported = true;
            continue;
        }
        if (is_video) {
            if (entry.type != QV_MP4_TYPE("avc1") && entry.type != QV_MP4_TYPE("avc3")) {
                unsupported = true;
                continue;
            }
            Mp4Box avcc;
            if (entry.end - entry.start < 86 ||
                !mp4_find_box(data, entry.start + 86, entry.end, QV_MP4_TYPE("avcC"), &avcc))
                continue;
            out->width = load_be16(data + entry.start + 32);
            out->height = load_be16(data + entry.start + 34);
            out->avcc = data + avcc.payload;
            out->avcc_size = avcc.end - avcc.payload;
        } else {
            if (entry.type != QV_MP4_TYPE("mp4a") || entry.end - entry.start < 34) continue;
            out->channels = load_be16(data + entry.start + 24);
            out->sample_rate = load_be16(data + entry.start + 32);
            demux_read_esds(data, &entry, out);
            if (!out->asc) {
                // Not AAC: the slot is left to a later AAC track, if there is one.
                out->channels = out->sample_rate = 0;
                continue;
            }
        }
        // Only a track that is taken has its edit list read: one passed over never refuses the file.
        if (t.has_elst && !demux_read_elst(data, &t.elst, &media_start, &empty_sum, &edit_duration)) {
            QV_LOG_ERROR("video",
                         "video_demux: edit list with multiple edits or a non-1.0 rate is an editing timeline this "
                         "player does not model");
            return VIDEO_DEMUX_MALFORMED;
        }
        u64 delay = demux_scale(empty_sum, timescale, out->movie_timescale, false);
        VideoDemuxTrack* track = is_video ? &video : &audio;
        VideoDemuxError e = VIDEO_DEMUX_OK;
        if (!fragmented) {
            e = demux_plain_table(data, &t, file_size, allocator, track->table);
        } else if (t.has_stsz) {
            Mp4Cursor c = mp4_full_box(data, &t.stsz, nullptr, nullptr);
            mp4_read_u32(&c);
            u32 n = mp4_read_u32(&c);
            if (c.ok && n >= 1 && n <= QV_VIDEO_DEMUX_MAX_SAMPLES)
                e = demux_plain_table(data, &t, file_size, allocator, track->table);
        }
        if (e != VIDEO_DEMUX_OK && is_video) return e;
        if (e != VIDEO_DEMUX_OK) {
            // A sound track without a usable table (none of its samples, or a broken one) is
            // passed over like one that is no AAC, fragmented or not: the video plays without it.
            *track->table = {};
            out->asc = nullptr;
            out->asc_size = 0;
            out->channels = out->sample_rate = 0;
            continue;
        }
        track->moov_count = track->table->count;
        track->track_id = demux_track_id(data, &t);
        track->moov_decode_end = demux_stts_sum(data, &t);
        // The track runs to where its last sample's decode time ends, which is what the header's
        // duration means but not always what it says: ffmpeg writes a stream copy's presentation
        // span there, and unknown is all ones. The header stays for a table without durations.
        if (track->moov_decode_end > 0) duration = (u64)track->moov_decode_end;
        if (is_video) {
            out->has_video = 1;
            out->video_timescale = timescale;
            out->video_duration = (i64)duration;
            out->video_media_start = media_start;
            out->video_start_delay = delay;
            // Movie timescales are coarse (often milliseconds): the nearest tick keeps an edit that
            // covers the whole media from cutting its last tick.
            out->video_edit_duration = demux_scale(edit_duration, timescale, out->movie_timescale, true);
        } else {
            out->has_audio = 1;
            out->audio_timescale = timescale;
            out->audio_duration = duration;
            out->audio_media_start = media_start;
            out->audio_start_delay = delay;
            video_demux_parse_asc(out);
        }
    }
    if (!out->has_video) return unsupported ? VIDEO_DEMUX_UNSUPPORTED_CODEC : VIDEO_DEMUX_NO_VIDEO;

    if (fragmented) {
        bool cut_short = false;
        i64 video_end = 0, audio_end = 0;
        VideoDemuxError e =
            video_demux_fragments(data, size, file_size, moofs, &mvex, allocator, &video,
                                  out->has_audio ? &audio : nullptr, &cut_short, &video_end, &audio_end);
        if (e != VIDEO_DEMUX_OK) return e;
        if (cut_short)
            QV_LOG_WARN("video",
                        "video_demux: the last fragment is cut short (a recording that stopped mid-write); its whole "
                        "samples play, the rest is dropped");
        // Likewise to the end of the last fragment: a moov written before the fragments counts
        // only its own samples (a muxer writing to a pipe cannot come back to it), if any.
        if (video_end > 0) out->video_duration = video_end;
        if (out->has_audio && audio_end > 0) out->audio_duration = (u64)audio_end;
        if (out->video_samples.count == 0) return VIDEO_DEMUX_INCOMPLETE_TABLE;
    }
    return out->video_timescale == 0 ? VIDEO_DEMUX_MALFORMED : VIDEO_DEMUX_OK;
}

VideoDemuxError video_demux_buffer(const u8* data, u64 size, Allocator* allocator, VideoDemux* out) {
    return video_demux(data, size, size, nullptr, allocator, out);
}

VideoDemuxError video_demux_prefix(const u8* data, u64 size, u64 file_size, Allocator* allocator, VideoDemux* out) {
    return video_demux(data, size, file_size, nullptr, allocator, out);
}

u32 video_demux_seek_sample(const VideoDemux* demux, i64 time) {
    const VideoDemuxSamples* t = &demux->video_samples;
    if (t->count == 0) return 0;
    // The last sample whose dts is not after the time.
    u32 lo = 0, hi = t->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (t->samples[mid].dts <= time)
            lo = mid + 1;
        else
            hi = mid;
    }
    u32 i = lo ? lo - 1 : 0;
    while (i > 0 && !t->samples[i].sync) i--;
    while (i > 0 && time < t->samples[i].pts) {
        i--;
        while (i > 0 && !t->samples[i].sync) i--;
    }
    return i;
}
