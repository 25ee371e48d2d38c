// video_mp4_writer.cpp: init segments and fragment headers of fragmented MP4 recordings.
#include "engine/video/video_mp4_writer.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/memory.h"

// ---- Buffer ----

// Room for n more bytes: the capacity doubles from 8 until it holds them.
static bool mp4_reserve(Mp4Buffer* b, u32 n) {
    if (b->failed) return false;
    // Summed in 64 bits so that a large n cannot wrap and pass the capacity test. With length 6
    // and n 5 the need is 11, and a capacity of 8 grows to 16.
    u64 need = (u64)b->length + n;
    if (need <= b->capacity) return true;
    u64 cap = b->capacity ? b->capacity : 8;
    while (cap < need) cap *= 2;
    // The capacity field is 32 bits wide. Doubling from 8, a need above 2^31 bytes reaches 2^32
    // and fails here.
    if (cap > 0xFFFFFFFFull || !b->allocator) {
        b->failed = 1;
        return false;
    }
    u8* grown = (u8*)b->allocator->realloc(b->allocator->user, b->data, cap, 0);
    // The old block stays in `data` when realloc fails, so what was written before is still there
    // for its owner.
    if (!grown) {
        b->failed = 1;
        return false;
    }
    b->data = grown;
    b->capacity = (u32)cap;
    return true;
}

// Appends all n bytes or none. A null source writes zeros, which is how mp4_put_zeros works. The
// source must not lie inside this buffer, since growing may move the data before the copy.
void mp4_put_bytes(Mp4Buffer* b, const void* bytes, u32 n) {
    if (!n || !mp4_reserve(b, n)) return;
    if (bytes)
        memcpy(b->data + b->length, bytes, n);
    else
        memset(b->data + b->length, 0, n);
    b->length += n;
}

void mp4_put_zeros(Mp4Buffer* b, u32 n) {
    mp4_put_bytes(b, nullptr, n);
}

void mp4_put_u8(Mp4Buffer* b, u32 v) {
    u8 x = (u8)v;
    mp4_put_bytes(b, &x, 1);
}

void mp4_put_u16(Mp4Buffer* b, u32 v) {
    u8 x[2];
    store_be16(x, (u16)v);
    mp4_put_bytes(b, x, 2);
}

// Box flags are 24 bits wide; the top byte of v is dropped.
void mp4_put_u24(Mp4Buffer* b, u32 v) {
    u8 x[3] = {(u8)(v >> 16), (u8)(v >> 8), (u8)v};
    mp4_put_bytes(b, x, 3);
}

void mp4_put_u32(Mp4Buffer* b, u32 v) {
    u8 x[4];
    store_be32(x, v);
    mp4_put_bytes(b, x, 4);
}

void mp4_put_u64(Mp4Buffer* b, u64 v) {
    u8 x[8];
    store_be64(x, v);
    mp4_put_bytes(b, x, 8);
}

// Overwrites bytes already written and never extends the buffer. The end is computed in 64 bits so
// that a position near 2^32 cannot wrap past the test.
void mp4_patch_u32(Mp4Buffer* b, u32 at, u32 v) {
    if (!b->failed && (u64)at + 4 <= b->length) store_be32(b->data + at, v);
}

// ---- Boxes ----

// A box starts as a placeholder size and its type; closing it patches the size.
static u32 mp4_box_begin(Mp4Buffer* b, const char* type) {
    // Boxes are remembered by position, not by pointer, because any later append may move the
    // data.
    u32 start = b->length;
    mp4_put_u32(b, 0);
    mp4_put_bytes(b, type, 4);
    return start;
}

static u32 mp4_full_box_begin(Mp4Buffer* b, const char* type, u32 version, u32 flags) {
    u32 start = mp4_box_begin(b, type);
    mp4_put_u8(b, version);
    mp4_put_u24(b, flags);
    return start;
}

// The size counts everything from the box's first byte to the current end, its own 8 header bytes
// included. A parent must therefore be closed after its last child. An smhd, for example, is 8 + 4
// + 4 = 16 bytes.
static void mp4_box_end(Mp4Buffer* b, u32 start) {
    mp4_patch_u32(b, start, b->length - start);
}

// Descriptors inside esds use the four-byte length form, patched when the descriptor closes.
static u32 mp4_descriptor_begin(Mp4Buffer* b, u32 tag) {
    mp4_put_u8(b, tag);
    // The position is taken after the tag, so it points at the length bytes, unlike a box start.
    u32 start = b->length;
    mp4_put_u32(b, 0);
    return start;
}

static void mp4_descriptor_end(Mp4Buffer* b, u32 start) {
    // The bytes below are stored directly, without mp4_patch_u32's checks; after a failed append
    // the length field may not exist.
    if (b->failed) return;
    // Unlike a box size, this counts neither the tag nor the four length bytes. Seven bits go into
    // each byte, with the top bit set on all but the last: 200 becomes 80 80 81 48.
    u32 n = b->length - start - 4;
    u8* p = b->data + start;
    p[0] = (u8)(0x80 | ((n >> 21) & 0x7F));
    p[1] = (u8)(0x80 | ((n >> 14) & 0x7F));
    p[2] = (u8)(0x80 | ((n >> 7) & 0x7F));
    p[3] = (u8)(n & 0x7F);
}

// An identity matrix, shared by mvhd and tkhd: the picture is neither scaled nor rotated.
static void mp4_write_matrix(Mp4Buffer* b) {
    const u32 m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (u32 v : m) mp4_put_u32(b, v);
}

static void mp4_write_ftyp(Mp4Buffer* b) {
    u32 box = mp4_box_begin(b, "ftyp");
    mp4_put_bytes(b, "isom", 4);
    mp4_put_u32(b, 0x00000200);
    mp4_put_bytes(b, "isomiso6avc1mp41", 16);
    mp4_box_end(b, box);
}

static void mp4_write_mvhd(Mp4Buffer* b, u32 next_track_id) {
    u32 box = mp4_full_box_begin(b, "mvhd", 0, 0);
    // Creation and modification times stay 0, so equal descriptions give equal bytes.
    mp4_put_zeros(b, 8);
    mp4_put_u32(b, 1000);
    mp4_put_u32(b, 0);
    mp4_put_u32(b, 0x00010000);
    mp4_put_u16(b, 0x0100);
    mp4_put_zeros(b, 10);
    mp4_write_matrix(b);
    mp4_put_zeros(b, 24);
    mp4_put_u32(b, next_track_id);
    mp4_box_end(b, box);
}

static void mp4_write_tkhd(Mp4Buffer* b, u32 track_id, u32 volume, u32 width, u32 height) {
    u32 box = mp4_full_box_begin(b, "tkhd", 0, 0x000003);
    mp4_put_zeros(b, 8);
    mp4_put_u32(b, track_id);
    mp4_put_zeros(b, 8 + 8 + 4);
    mp4_put_u16(b, volume);
    mp4_put_u16(b, 0);
    mp4_write_matrix(b);
    // Sizes are 16.16 fixed point: 1920 is stored as 0x07800000. The audio track passes 0 for
    // both.
    mp4_put_u32(b, width << 16);
    mp4_put_u32(b, height << 16);
    mp4_box_end(b, box);
}

// This timescale is the unit of the track's sample durations, its base decode times and the edit
// list's media time.
static void mp4_write_mdhd(Mp4Buffer* b, u32 timescale) {
    u32 box = mp4_full_box_begin(b, "mdhd", 0, 0);
    mp4_put_zeros(b, 8);
    mp4_put_u32(b, timescale);
    mp4_put_u32(b, 0);
    mp4_put_u16(b, 0x55C4);  // "und"
    mp4_put_u16(b, 0);
    mp4_box_end(b, box);
}

static void mp4_write_hdlr(Mp4Buffer* b, const char* handler, const char* name) {
    u32 box = mp4_full_box_begin(b, "hdlr", 0, 0);
    mp4_put_u32(b, 0);
    mp4_put_bytes(b, handler, 4);
    mp4_put_zeros(b, 12);
    // The name is stored with its terminating zero.
    mp4_put_bytes(b, name, (u32)strlen(name) + 1);
    mp4_box_end(b, box);
}

static void mp4_write_dinf(Mp4Buffer* b) {
    u32 dinf = mp4_box_begin(b, "dinf");
    u32 dref = mp4_full_box_begin(b, "dref", 0, 0);
    mp4_put_u32(b, 1);
    // The flag says that the media is in this same file, so the box carries no location.
    u32 url = mp4_full_box_begin(b, "url ", 0, 0x000001);
    mp4_box_end(b, url);
    mp4_box_end(b, dref);
    mp4_box_end(b, dinf);
}

// The format wants these tables in every stbl, even with no samples to list; the samples are
// described by the fragments' trun boxes. stsz has one field more than the others, a common sample
// size ahead of the count, so it is written apart from the loop.
static void mp4_write_empty_tables(Mp4Buffer* b) {
    static const char* const counted[2] = {"stts", "stsc"};
    for (const char* type : counted) {
        u32 box = mp4_full_box_begin(b, type, 0, 0);
        mp4_put_u32(b, 0);
        mp4_box_end(b, box);
    }
    u32 stsz = mp4_full_box_begin(b, "stsz", 0, 0);
    mp4_put_u32(b, 0);
    mp4_put_u32(b, 0);
    mp4_box_end(b, stsz);
    u32 stco = mp4_full_box_begin(b, "stco", 0, 0);
    mp4_put_u32(b, 0);
    mp4_box_end(b, stco);
}

static void mp4_write_avcc(Mp4Buffer* b, const Mp4InitDesc* d) {
    u32 box = mp4_box_begin(b, "avcC");
    mp4_put_u8(b, 1);
    const u8* sps = d->sps;
    // Bytes 1 to 3 of the SPS, after its NAL header, are repeated in the record. A unit too short
    // to hold them gives zeros, and profile 0 then also leaves out the extension below.
    u32 profile = d->sps_size > 3 ? sps[1] : 0;
    mp4_put_u8(b, profile);
    mp4_put_u8(b, d->sps_size > 3 ? sps[2] : 0);
    mp4_put_u8(b, d->sps_size > 3 ? sps[3] : 0);
    // The low two bits are the NAL length size minus one, so the units in the samples need 4-byte
    // length prefixes.
    mp4_put_u8(b, 0xFF);
    mp4_put_u8(b, 0xE1);
    mp4_put_u16(b, d->sps_size);
    mp4_put_bytes(b, d->sps, d->sps_size);
    mp4_put_u8(b, 1);
    mp4_put_u16(b, d->pps_size);
    mp4_put_bytes(b, d->pps, d->pps_size);
    // Only these profiles have the extension bytes: profile 100 gets them, profile 66 ends after
    // the PPS.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        const u8 ext[4] = {0xFD, 0xF8, 0xF8, 0x00};  // 4:2:0, 8-bit luma and chroma, no extensions
        mp4_put_bytes(b, ext, 4);
    }
    mp4_box_end(b, box);
}

static void mp4_write_avc1(Mp4Buffer* b, const Mp4InitDesc* d) {
    u32 box = mp4_box_begin(b, "avc1");
    mp4_put_zeros(b, 6);
    mp4_put_u16(b, 1);
    mp4_put_zeros(b, 16);
    mp4_put_u16(b, d->width);
    mp4_put_u16(b, d->height);
    mp4_put_u32(b, 0x00480000);
    mp4_put_u32(b, 0x00480000);
    mp4_put_u32(b, 0);
    mp4_put_u16(b, 1);
    mp4_put_zeros(b, 32);
    mp4_put_u16(b, 0x0018);
    mp4_put_u16(b, 0xFFFF);
    mp4_write_avcc(b, d);
    // The colour description is constant and is not read from the SPS, so it has to be changed
    // together with the encoder's settings.
    u32 colr = mp4_box_begin(b, "colr");
    mp4_put_bytes(b, "nclx", 4);
    mp4_put_u16(b, 1);
    mp4_put_u16(b, 1);
    mp4_put_u16(b, 1);
    mp4_put_u8(b, 0);
    mp4_box_end(b, colr);
    mp4_box_end(b, box);
}

static void mp4_write_mp4a(Mp4Buffer* b, const Mp4InitDesc* d) {
    u32 box = mp4_box_begin(b, "mp4a");
    mp4_put_zeros(b, 6);
    mp4_put_u16(b, 1);
    mp4_put_zeros(b, 8);
    mp4_put_u16(b, d->channels);
    mp4_put_u16(b, 16);
    mp4_put_u32(b, 0);
    // Also 16.16 fixed point: 48000 becomes 0xBB800000, while 65536 would shift out to 0, hence
    // the limit on sample_rate.
    mp4_put_u32(b, d->sample_rate << 16);
    u32 esds = mp4_full_box_begin(b, "esds", 0, 0);
    // Descriptors nest, and each must be closed before its parent so that the parent's length
    // includes it. With a 2-byte asc the innermost takes 7 bytes, the config payload is 13 + 7 =
    // 20, and the outer payload is 3 + 25 + 6 = 34.
    u32 es = mp4_descriptor_begin(b, 0x03);
    mp4_put_u16(b, 0x0002);
    mp4_put_u8(b, 0);
    u32 config = mp4_descriptor_begin(b, 0x04);
    mp4_put_u8(b, 0x40);
    mp4_put_u8(b, 0x15);
    mp4_put_u24(b, 0);
    // The same rate is given as maximum and as average.
    mp4_put_u32(b, d->bitrate);
    mp4_put_u32(b, d->bitrate);
    u32 specific = mp4_descriptor_begin(b, 0x05);
    mp4_put_bytes(b, d->asc, d->asc_size);
    mp4_descriptor_end(b, specific);
    mp4_descriptor_end(b, config);
    u32 sl = mp4_descriptor_begin(b, 0x06);
    mp4_put_u8(b, 0x02);
    mp4_descriptor_end(b, sl);
    mp4_descriptor_end(b, es);
    mp4_box_end(b, esds);
    mp4_box_end(b, box);
}

// One trak: tkhd, the audio edit list, mdia with its handler, media header and sample entry.
static void mp4_write_trak(Mp4Buffer* b, const Mp4InitDesc* d, bool audio) {
    // Track 1 is video and track 2 audio; trex and the fragments' traf boxes use the same fixed
    // numbers.
    u32 trak = mp4_box_begin(b, "trak");
    if (audio) {
        mp4_write_tkhd(b, 2, 0x0100, 0, 0);
        u32 edts = mp4_box_begin(b, "edts");
        u32 elst = mp4_full_box_begin(b, "elst", 0, 0);
        mp4_put_u32(b, 1);
        mp4_put_u32(b, 0);
        // Media time counts in the track's timescale, which for audio is the sample rate, so the
        // priming needs no conversion: 1024 starts playback 1024 samples in.
        mp4_put_u32(b, d->audio_priming);
        mp4_put_u16(b, 1);
        mp4_put_u16(b, 0);
        mp4_box_end(b, elst);
        mp4_box_end(b, edts);
    } else {
        mp4_write_tkhd(b, 1, 0, d->width, d->height);
    }
    u32 mdia = mp4_box_begin(b, "mdia");
    mp4_write_mdhd(b, audio ? d->sample_rate : d->video_timescale);
    mp4_write_hdlr(b, audio ? "soun" : "vide", audio ? "SoundHandler" : "VideoHandler");
    u32 minf = mp4_box_begin(b, "minf");
    if (audio) {
        u32 smhd = mp4_full_box_begin(b, "smhd", 0, 0);
        mp4_put_u32(b, 0);
        mp4_box_end(b, smhd);
    } else {
        u32 vmhd = mp4_full_box_begin(b, "vmhd", 0, 0x000001);
        mp4_put_zeros(b, 8);
        mp4_box_end(b, vmhd);
    }
    mp4_write_dinf(b);
    u32 stbl = mp4_box_begin(b, "stbl");
    u32 stsd = mp4_full_box_begin(b, "stsd", 0, 0);
    // One sample entry; trex refers to it by index 1.
    mp4_put_u32(b, 1);
    if (audio)
        mp4_write_mp4a(b, d);
    else
        mp4_write_avc1(b, d);
    mp4_box_end(b, stsd);
    mp4_write_empty_tables(b);
    mp4_box_end(b, stbl);
    mp4_box_end(b, minf);
    mp4_box_end(b, mdia);
    mp4_box_end(b, trak);
}

static void mp4_write_trex(Mp4Buffer* b, u32 track_id) {
    u32 box = mp4_full_box_begin(b, "trex", 0, 0);
    mp4_put_u32(b, track_id);
    mp4_put_u32(b, 1);
    // The default duration, size and flags are 0, because each trun entry states its own.
    mp4_put_zeros(b, 12);
    mp4_box_end(b, box);
}

// Appends at the buffer's current end. has_audio decides the second trak, its trex and the next
// track id together, so fragments may carry audio only if it was set here.
bool mp4_write_init_segment(Mp4Buffer* b, const Mp4InitDesc* d) {
    mp4_write_ftyp(b);
    u32 moov = mp4_box_begin(b, "moov");
    mp4_write_mvhd(b, d->has_audio ? 3 : 2);
    mp4_write_trak(b, d, false);
    if (d->has_audio) mp4_write_trak(b, d, true);
    u32 mvex = mp4_box_begin(b, "mvex");
    mp4_write_trex(b, 1);
    if (d->has_audio) mp4_write_trex(b, 2);
    mp4_box_end(b, mvex);
    mp4_box_end(b, moov);
    return !b->failed;
}

// One traf; returns the position of its trun data_offset field.
static u32 mp4_write_traf(Mp4Buffer* b, u32 track_id, const Mp4FragmentTrack* t) {
    u32 traf = mp4_box_begin(b, "traf");
    u32 tfhd = mp4_full_box_begin(b, "tfhd", 0, 0x020000);
    mp4_put_u32(b, track_id);
    mp4_box_end(b, tfhd);
    // Version 1 gives a 64-bit decode time, so long recordings do not wrap it.
    u32 tfdt = mp4_full_box_begin(b, "tfdt", 1, 0);
    mp4_put_u64(b, t->base_decode_time);
    mp4_box_end(b, tfdt);
    // The flags announce the data offset and the three fields of each sample; the loop below must
    // write the same fields in the same order. Three samples make a trun of 20 + 3 * 12 = 56
    // bytes.
    u32 trun = mp4_full_box_begin(b, "trun", 0, 0x000701);
    mp4_put_u32(b, t->count);
    // The offset depends on the size of the finished moof, including a later audio traf, so a
    // placeholder is written and its position returned.
    u32 data_offset = b->length;
    mp4_put_u32(b, 0);
    for (u32 i = 0; i < t->count; i++) {
        mp4_put_u32(b, t->samples[i].duration);
        mp4_put_u32(b, t->samples[i].size);
        mp4_put_u32(b, t->samples[i].sync ? QV_MP4_SAMPLE_FLAGS_SYNC : QV_MP4_SAMPLE_FLAGS_NON_SYNC);
    }
    mp4_box_end(b, trun);
    mp4_box_end(b, traf);
    return data_offset;
}

// A null track counts as 0 bytes. The sum is 64-bit because many 32-bit sizes can exceed 4 GiB.
static u64 mp4_track_bytes(const Mp4FragmentTrack* t) {
    u64 sum = 0;
    for (u32 i = 0; t && i < t->count; i++) sum += t->samples[i].size;
    return sum;
}

bool mp4_write_fragment_header(Mp4Buffer* b, u32 sequence_number, const Mp4FragmentTrack* video,
                               const Mp4FragmentTrack* audio) {
    if (!video) return false;
    bool has_audio = audio && audio->count > 0;
    u32 moof = mp4_box_begin(b, "moof");
    u32 mfhd = mp4_full_box_begin(b, "mfhd", 0, 0);
    mp4_put_u32(b, sequence_number);
    mp4_box_end(b, mfhd);
    u32 video_offset = mp4_write_traf(b, 1, video);
    u32 audio_offset = has_audio ? mp4_write_traf(b, 2, audio) : 0;
    mp4_box_end(b, moof);
    // Must be taken after the moof is closed. Two video and three audio samples give 8 + 16 + 88 +
    // 100 = 212 bytes.
    u32 moof_size = b->length - moof;
    u64 video_bytes = mp4_track_bytes(video);
    u64 payload = video_bytes + (has_audio ? mp4_track_bytes(audio) : 0);
    // The plain header holds totals up to 0xFFFFFFFF, its own 8 bytes included. The choice comes
    // before the offsets because the larger header moves the payload 8 bytes further.
    bool large = payload + 8 > 0xFFFFFFFFull;
    u64 first = (u64)moof_size + (large ? 16 : 8);
    // A run's data_offset is a signed 32-bit count from the moof: audio after more than 2 GiB of
    // video cannot be addressed, and a wrapped offset would point into the pictures.
    if (has_audio && first + video_bytes > 0x7FFFFFFFull) {
        // Drops the moof just written but keeps the grown capacity. Video alone is not refused for
        // its size, as its run starts right after the mdat header.
        b->length = moof;
        return false;
    }
    // With a moof of 212 bytes the video starts at 220; after 5000 bytes of video the audio starts
    // at 5220. This holds only if the caller writes all video bytes first, without gaps.
    mp4_patch_u32(b, video_offset, (u32)first);
    if (has_audio) mp4_patch_u32(b, audio_offset, (u32)(first + video_bytes));
    if (large) {
        // A size of 1 tells readers to take the 64-bit size that follows the type; that size
        // includes the 16 header bytes.
        mp4_put_u32(b, 1);
        mp4_put_bytes(b, "mdat", 4);
        mp4_put_u64(b, payload + 16);
    } else {
        mp4_put_u32(b, (u32)(payload + 8));
        mp4_put_bytes(b, "mdat", 4);
    }
    return !b->failed;
}
