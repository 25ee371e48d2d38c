// video_demux_box.h: the MP4 reader's box walk and bounded big-endian cursor, shared by its plain
// sample tables (video_demux.cpp) and its fragments (video_demux_fragments.cpp).
#pragma once

#include "engine/video/video_demux.h"
#include "lib/byte_order.h"

// One box: where its payload lies inside the buffer. Sizes are 64-bit and never pass the parent.
struct Mp4Box {
    u64 start;    // buffer index of the box's first byte
    u64 payload;  // buffer index of the first byte after the header
    u64 end;      // buffer index one past the box
    u32 type;     // four characters, big-endian
};

#define QV_MP4_TYPE(s) (((u32)(s)[0] << 24) | ((u32)(s)[1] << 16) | ((u32)(s)[2] << 8) | (u32)(s)[3])

// The next box of a container whose payload ends at `end`, from *pos. False at the end of the
// container or at a box whose size is below its header or passes the container (the walk of
// that container stops there).
static inline bool mp4_next_box(const u8* data, u64 end, u64* pos, Mp4Box* out) {
    u64 p = *pos;
    if (p >= end || end - p < 8) return false;
    u64 size = load_be32(data + p);
    u64 header = 8;
    if (size == 1) {
        if (end - p < 16) return false;
        size = load_be64(data + p + 8);
        header = 16;
    } else if (size == 0) {
        size = end - p;
    }
    if (size < header || size > end - p) return false;
    out->start = p;
    out->payload = p + header;
    out->end = p + size;
    out->type = load_be32(data + p + 4);
    *pos = out->end;
    return true;
}

// The first child of a given type in [from, end).
static inline bool mp4_find_box(const u8* data, u64 from, u64 end, u32 type, Mp4Box* out) {
    u64 pos = from;
    Mp4Box b;
    while (mp4_next_box(data, end, &pos, &b)) {
        if (b.type == type) {
            *out = b;
            return true;
        }
    }
    return false;
}

// A bounded reader over one box's payload: a read past the end yields 0 and clears ok.
struct Mp4Cursor {
    const u8* data;
    u64 pos, end;
    bool ok;
};

static inline Mp4Cursor mp4_cursor(const u8* data, u64 from, u64 end) {
    return Mp4Cursor{data, from, end, true};
}

static inline bool mp4_cursor_take(Mp4Cursor* c, u64 n) {
    if (!c->ok || c->pos > c->end || c->end - c->pos < n) {
        c->ok = false;
        return false;
    }
    c->pos += n;
    return true;
}

static inline u32 mp4_read_u8(Mp4Cursor* c) {
    return mp4_cursor_take(c, 1) ? c->data[c->pos - 1] : 0;
}
static inline u32 mp4_read_u16(Mp4Cursor* c) {
    return mp4_cursor_take(c, 2) ? load_be16(c->data + c->pos - 2) : 0;
}
static inline u32 mp4_read_u32(Mp4Cursor* c) {
    return mp4_cursor_take(c, 4) ? load_be32(c->data + c->pos - 4) : 0;
}
static inline u64 mp4_read_u64(Mp4Cursor* c) {
    return mp4_cursor_take(c, 8) ? load_be64(c->data + c->pos - 8) : 0;
}

// A full box's version and flags, then a cursor on the rest.
static inline Mp4Cursor mp4_full_box(const u8* data, const Mp4Box* b, u32* version, u32* flags) {
    Mp4Cursor c = mp4_cursor(data, b->payload, b->end);
    u32 vf = mp4_read_u32(&c);
    if (version) *version = vf >> 24;
    if (flags) *flags = vf & 0xFFFFFF;
    return c;
}

// Per-track reading state shared by the plain tables and the fragments.
struct VideoDemuxTrack {
    u32 track_id;
    u32 moov_count;       // samples the moov tables gave
    i64 moov_decode_end;  // summed stts: where the track's fragments start
    VideoDemuxSamples* table;
};

// Reads every moof of the buffer for the taken tracks (audio may be null) and replaces their
// tables with moov samples followed by fragment samples.
VideoDemuxError video_demux_fragments(const u8* data, u64 size, u64 file_size, const VideoMoofOffsets* moofs,
                                      const Mp4Box* mvex, Allocator* allocator, VideoDemuxTrack* video,
                                      VideoDemuxTrack* audio, bool* cut_short, i64* video_end, i64* audio_end);
// A table of count entries (zeroed unless the caller writes every entry), or null when the
// allocator cannot hold it.
VideoDemuxSample* video_demux_alloc_table(Allocator* allocator, u64 count, u32 zero);
