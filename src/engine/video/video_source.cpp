// video_source.cpp: memory and streamed sources: the opening walk to the moov and the moofs, the
// two-window sample ring with read-ahead, and the release of the read in flight.
#include "engine/video/video_source.h"

#include <string.h>

#include "engine/video/video_alloc.h"
#include "lib/byte_order.h"
#include "os/os_async_read.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Serves byte ranges of a video file, either straight from memory or through ranged reads polled
// once per tick. For a stream, video_source_open_begin starts the first header read and each
// finished read drives the next step: box headers up to the moov, then, when the moov holds an
// mvex, a scan for moofs that are joined behind it. Once the state is ready, video_source_request
// answers from the resident moov or one of two ring windows, and video_source_tick publishes a
// window when its read has landed. A pending request is meant to be repeated after a later tick.
// Opening and sample reads share the single read slot and the ring, and any failure is final.
#define VSRC_TYPE(s) (((u32)(s)[0] << 24) | ((u32)(s)[1] << 16) | ((u32)(s)[2] << 8) | (u32)(s)[3])

static u64 vsrc_min(u64 a, u64 b) {
    return a < b ? a : b;
}

// Marks both records because owners copy VideoSource by value: a copy made earlier still sees the
// failure through the shared stream. The return value lets callers fail and leave in one
// statement. Nothing is freed and a read in flight is not touched here.
static i32 vsrc_fail(VideoSource* source) {
    VideoSourceStream* s = source->stream;
    if (s) {
        s->state = VIDEO_SOURCE_STREAM_FAILED;
        s->failed = 1;
    }
    source->failed = 1;
    return VIDEO_SOURCE_FAILED;
}

// Overwrites s->read, so the previous read must have been collected first. dst has to stay in
// place until this read is collected or released. When the start fails, s->read is null and the
// slot counts as idle.
static bool vsrc_start(VideoSourceStream* s, u64 offset, u32 size, void* dst) {
    s->read = os_start_read_file_range(s->path, offset, size, dst);
    s->read_offset = offset;
    s->expected = size;
    return s->read != nullptr;
}

// The finished read's byte count (-1 for a failed read) after releasing it; -2 while it runs.
static i64 vsrc_collect(VideoSourceStream* s) {
    // An idle slot answers like a failed read, so an opening tick with nothing in flight ends in
    // failure instead of staying pending forever.
    if (!s->read) return -1;
    u32 state = os_read_poll(s->read);
    if (state == OS_READ_PENDING) return -2;
    // The byte count is taken before the release, since the handle is gone afterwards.
    i64 count = state == OS_READ_DONE ? (i64)os_read_bytes(s->read) : -1;
    os_read_release(s->read);
    s->read = nullptr;
    return count;
}

void video_source_memory(VideoSource* out, const u8* bytes, u64 size) {
    memset(out, 0, sizeof *out);
    out->kind = VIDEO_SOURCE_MEMORY;
    out->memory = bytes;
    out->size = bytes ? size : 0;
    out->failed = bytes ? 0 : 1;
}

void video_source_open_begin(VideoSource* out, const VideoSourceDesc* desc) {
    memset(out, 0, sizeof *out);
    out->kind = VIDEO_SOURCE_STREAM;
    if (!desc || !desc->path || !desc->allocator) {
        QV_LOG_ERROR("video", "video_source_open_begin: path and allocator are required");
        out->failed = 1;
        return;
    }
    u64 size = desc->size ? desc->size : os_file_size(desc->path);
    if (!size) {
        QV_LOG_ERROR("video", "video_source_open_begin: cannot size %", desc->path);
        out->failed = 1;
        return;
    }
    u32 ring = desc->ring_bytes ? desc->ring_bytes : QV_VIDEO_SOURCE_RING_DEFAULT;
    // Makes the ring even so that it splits into two equal windows, with 2 bytes as the floor: 5
    // becomes 4 (two windows of 2), and 1 becomes 0, then 2.
    ring &= ~1u;
    if (ring < 2) ring = 2;
    u64 path_bytes = strlen(desc->path) + 1;
    // The opening relies on the zeroed record: state 0 is VIDEO_SOURCE_FIND_MOOV, the cursor
    // stands at the file's start and both windows are empty.
    VideoSourceStream* s = (VideoSourceStream*)video_alloc_zeroed(desc->allocator, sizeof(VideoSourceStream));
    u8* ring_memory = s ? (u8*)video_alloc(desc->allocator, ring, 0) : nullptr;
    // Each allocation is tried only if the one before it succeeded, so the single test of `path`
    // covers all three. Blocks obtained before a failure stay in the arena.
    char* path = ring_memory ? (char*)video_alloc(desc->allocator, path_bytes, 0) : nullptr;
    if (!path) {
        QV_LOG_ERROR("video", "video_source_open_begin: a % byte ring does not fit the video's memory", ring);
        out->failed = 1;
        return;
    }
    // Later reads are started from this copy, so the description's string need not outlive this
    // call.
    memcpy(path, desc->path, path_bytes);
    s->path = path;
    s->file_size = size;
    s->allocator = desc->allocator;
    s->ring = ring_memory;
    s->ring_bytes = ring;
    s->window_bytes = ring / 2;
    out->stream = s;
    out->size = size;
    // 16 bytes cover a plain 8-byte box header and one with a 64-bit size after it. A shorter file
    // is asked only for the bytes it has.
    if (!vsrc_start(s, 0, (u32)vsrc_min(16, size), s->box_header)) {
        QV_LOG_ERROR("video", "video_source_open_begin: could not start reading %", desc->path);
        vsrc_fail(out);
    }
}

// ---- Opening ----

// Grows a table of the stream's allocator to at least `need` bytes (doubling); the old block stays
// in the arena. False when the allocator cannot hold it.
static bool vsrc_grow(VideoSourceStream* s, void** table, u64* capacity, u64 used, u64 need) {
    if (need <= *capacity) return true;
    // Doubles from the current capacity: 16384 with a need of 40000 goes to 32768, then 65536. An
    // empty table gets exactly `need`, and so does one whose doubling would overflow 64 bits.
    u64 cap = *capacity ? *capacity : need;
    while (cap < need) cap = cap > (~0ull >> 1) ? need : cap * 2;
    void* grown = video_alloc(s->allocator, cap, 0);
    // The table and its capacity are still unchanged here, so the caller's old block remains valid
    // after a failure.
    if (!grown) return false;
    if (used) memcpy(grown, *table, used);
    *table = grown;
    *capacity = cap;
    return true;
}

static bool vsrc_push_offset(VideoSourceStream* s, u64 offset) {
    u64 cap_bytes = (u64)s->moof_offsets_capacity * sizeof(u64);
    void* table = s->moof_offsets;
    // vsrc_grow counts bytes while the stream keeps its capacity in entries. With 64 entries (512
    // bytes) full, the 65th needs 520, the block grows to 1024 bytes and the capacity becomes 128
    // entries.
    if (!vsrc_grow(s, &table, &cap_bytes, (u64)s->moof_count * sizeof(u64), ((u64)s->moof_count + 1) * sizeof(u64)))
        return false;
    s->moof_offsets = (u64*)table;
    s->moof_offsets_capacity = (u32)vsrc_min(cap_bytes / sizeof(u64), 0xFFFFFFFFu);
    s->moof_offsets[s->moof_count++] = offset;
    return true;
}

// Room for `bytes` more moof bytes; logs the moof's size when the video's memory cannot hold it.
static bool vsrc_moof_room(VideoSourceStream* s, u64 bytes) {
    void* table = s->moof_data;
    // Only makes room: moof_used moves later, once the bytes are really there, so a growth copies
    // finished moofs only.
    if (vsrc_grow(s, &table, &s->moof_capacity, s->moof_used, s->moof_used + bytes)) {
        s->moof_data = (u8*)table;
        return true;
    }
    QV_LOG_ERROR("video", "video_source_open_tick: a % byte moof in %", bytes, s->path);
    return false;
}

static i32 vsrc_finish_fragmented(VideoSource* source) {
    VideoSourceStream* s = source->stream;
    // Widened before adding, since the moov's size is 32-bit and the sum may pass 4 GiB.
    u64 total = (u64)s->moov_bytes + s->moof_used;
    u8* header = (u8*)video_alloc(s->allocator, total, 0);
    if (!header) {
        QV_LOG_ERROR("video", "video_source_open_tick: a % byte header in % does not fit the video's memory", total,
                     s->path);
        return vsrc_fail(source);
    }
    // Joins the moov and the moofs, in file order, into one contiguous block. Moofs in it no
    // longer sit at their file positions, which is why their offsets are handed out separately in
    // `fragments`.
    memcpy(header, s->moov, s->moov_bytes);
    if (s->moof_used) memcpy(header + s->moov_bytes, s->moof_data, s->moof_used);
    // A non-null header is what marks the stream as fragmented for video_source_header and
    // video_source_fragments. It is set even when the scan found no moof.
    s->header = header;
    s->header_bytes = total;
    s->fragments.offsets = s->moof_offsets;
    s->fragments.count = s->moof_count;
    QV_LOG_INFO("video", "video source: streaming % (% bytes), fragmented: % moofs, % KB resident header", s->path,
                s->file_size, s->moof_count, total / 1024);
    s->state = VIDEO_SOURCE_STREAM_READY;
    return VIDEO_SOURCE_READY;
}

// Step 1 of the scan: the next window after `cursor`, or the end of the header.
static i32 vsrc_scan_next(VideoSource* source) {
    VideoSourceStream* s = source->stream;
    // Fewer than 8 bytes cannot hold a box header, so the scan is complete. The subtraction cannot
    // wrap: the cursor only advances by sizes already checked against the rest of the file.
    if (s->file_size - s->cursor < 8) return vsrc_finish_fragmented(source);
    // The ring doubles as the scan buffer, which is possible because no sample is served before
    // the stream is ready. window_fill stays 0 during the scan, so these bytes are never taken for
    // a loaded window.
    u32 n = (u32)vsrc_min(vsrc_min(s->ring_bytes, QV_VIDEO_SOURCE_SCAN_BYTES), s->file_size - s->cursor);
    s->state = VIDEO_SOURCE_SCAN_MOOFS;
    if (!vsrc_start(s, s->cursor, n, s->ring)) {
        QV_LOG_ERROR("video", "video_source_open_tick: could not start reading % bytes at % in %", n, s->cursor,
                     s->path);
        return vsrc_fail(source);
    }
    return VIDEO_SOURCE_PENDING;
}

// Walks the boxes of the window that starts at `cursor`: moofs inside it are copied, a moof that
// runs past it is read whole, everything else is skipped by its size without being read.
static i32 vsrc_scan_window(VideoSource* source, u32 count) {
    VideoSourceStream* s = source->stream;
    const u64 start = s->cursor;
    const u64 end = start + count;
    u64 pos = start;
    bool examined = false;
    while (s->file_size - pos >= 8) {
        u64 need = vsrc_min(16, s->file_size - pos);
        // Also ends the walk when a skipped box reached beyond the window. With a window of 1000
        // to 66536, a box at 66530 needs bytes up to 66546, so the next window starts at 66530;
        // after a large box, `pos` is far past `end` and the data between is never read.
        if (pos + need > end) break;  // read a new window from this box
        const u8* box = s->ring + (pos - start);
        u64 size = load_be32(box);
        u64 header = 8;
        // Size 1 means that a 64-bit size follows the type, and size 0 that the box runs to the
        // end of the file.
        if (size == 1) {
            if (s->file_size - pos < 16) return vsrc_finish_fragmented(source);
            size = load_be64(box + 8);
            header = 16;
        } else if (size == 0) {
            size = s->file_size - pos;
        }
        // A malformed or cut-off box after the moov ends the scan with the moofs gathered so far
        // instead of failing the stream. Refusing sizes below the header also guarantees that
        // `pos` advances.
        if (size < header || size > s->file_size - pos) return vsrc_finish_fragmented(source);
        examined = true;
        if (load_be32(box + 4) == VSRC_TYPE("moof")) {
            // Both the read size and `expected` are 32-bit, so a larger moof could not be
            // requested in one read.
            if (size > 0xFFFFFFFFull) {
                QV_LOG_ERROR("video", "video_source_open_tick: a % byte moof in %", size, s->path);
                return vsrc_fail(source);
            }
            // Space and offset are secured before either branch, so the copy below and the direct
            // read both have their destination at moof_data + moof_used.
            if (!vsrc_moof_room(s, size) || !vsrc_push_offset(s, pos)) return vsrc_fail(source);
            if (pos + size <= end) {
                memcpy(s->moof_data + s->moof_used, box, size);
                s->moof_used += size;
            } else {
                // The moof is read again from its first byte straight into its final place; the
                // part already in the window is dropped. The tick that collects it advances
                // moof_used and the cursor.
                s->state = VIDEO_SOURCE_READ_MOOF;
                if (!vsrc_start(s, pos, (u32)size, s->moof_data + s->moof_used)) {
                    QV_LOG_ERROR("video", "video_source_open_tick: could not start reading a % byte moof at % in %",
                                 size, pos, s->path);
                    return vsrc_fail(source);
                }
                return VIDEO_SOURCE_PENDING;
            }
        }
        pos += size;
    }
    // At least 8 bytes of file remain at the window's start, so this happens only when the ring is
    // smaller than the header bytes needed, for example a 2-byte ring. Going on would read the
    // same window again without end.
    if (!examined) {
        QV_LOG_ERROR("video", "video_source_open_tick: a % byte ring cannot hold a box header in %", s->ring_bytes,
                     s->path);
        return vsrc_fail(source);
    }
    s->cursor = pos;
    return vsrc_scan_next(source);
}

static bool vsrc_moov_has_mvex(const VideoSourceStream* s) {
    // Skips the moov's own header (16 bytes with a 64-bit size, else 8) and then steps over its
    // direct children only.
    u64 pos = load_be32(s->moov) == 1 ? 16 : 8;
    while (pos + 8 <= s->moov_bytes) {
        u64 size = load_be32(s->moov + pos);
        if (size == 1) {
            if (pos + 16 > s->moov_bytes) break;
            size = load_be64(s->moov + pos + 8);
        } else if (size == 0) {
            size = s->moov_bytes - pos;
        }
        // A smaller size would stall the walk or step back into the same header.
        if (size < 8) break;
        if (load_be32(s->moov + pos + 4) == VSRC_TYPE("mvex")) return true;
        if (size > s->moov_bytes - pos) break;
        pos += size;
    }
    return false;
}

// State 0: a top-level box header arrived at `cursor`.
static i32 vsrc_box_header(VideoSource* source, u32 count) {
    VideoSourceStream* s = source->stream;
    s->boxes_seen++;
    // The header read may be cut short, and the box limit bounds how many small reads a file of
    // tiny boxes can cause: the 4096th header fails the opening.
    if (count < 8 || s->boxes_seen > QV_VIDEO_SOURCE_MAX_BOXES) {
        QV_LOG_ERROR("video", "video_source_open_tick: no moov box in %", s->path);
        return vsrc_fail(source);
    }
    u64 size = load_be32(s->box_header);
    u64 header = 8;
    if (size == 1) {
        if (count < 16) return vsrc_fail(source);
        size = load_be64(s->box_header + 8);
        header = 16;
    } else if (size == 0) {
        size = s->file_size - s->cursor;
    }
    // Before the moov a bad size is fatal, unlike in the moof scan. The check keeps the cursor
    // within the file, so the additions and subtractions on it cannot wrap.
    if (size < header || size > s->file_size - s->cursor) {
        QV_LOG_ERROR("video", "video_source_open_tick: malformed box at % in %", s->cursor, s->path);
        return vsrc_fail(source);
    }
    if (load_be32(s->box_header + 4) == VSRC_TYPE("moov")) {
        // The moov is held whole; one the video's memory cannot hold is refused by its size, not
        // stopped in the allocator.
        u8* moov = size <= 0xFFFFFFFFull ? (u8*)video_alloc(s->allocator, size, 0) : nullptr;
        if (!moov) {
            QV_LOG_ERROR("video", "video_source_open_tick: moov is % bytes, too large to hold", size);
            return vsrc_fail(source);
        }
        s->moov = moov;
        s->moov_offset = s->cursor;
        s->moov_bytes = (u32)size;
        s->state = VIDEO_SOURCE_READ_MOOV;
        // Reads the box from its header on, so offsets into `moov` match file offsets minus
        // moov_offset.
        if (!vsrc_start(s, s->cursor, (u32)size, moov)) return vsrc_fail(source);
        return VIDEO_SOURCE_PENDING;
    }
    s->cursor += size;
    if (s->file_size - s->cursor < 8) {
        QV_LOG_ERROR("video", "video_source_open_tick: no moov box in %", s->path);
        return vsrc_fail(source);
    }
    if (!vsrc_start(s, s->cursor, (u32)vsrc_min(16, s->file_size - s->cursor), s->box_header)) return vsrc_fail(source);
    return VIDEO_SOURCE_PENDING;
}

// State 1: the moov arrived.
static i32 vsrc_moov(VideoSource* source, u32 count) {
    VideoSourceStream* s = source->stream;
    if (count != s->moov_bytes) {
        QV_LOG_ERROR("video", "video_source_open_tick: short read of moov (% of %)", count, s->moov_bytes);
        return vsrc_fail(source);
    }
    // Without an mvex the file is not fragmented: no scan is made, `header` stays null and the
    // moov itself serves as the header.
    if (!vsrc_moov_has_mvex(s)) {
        QV_LOG_INFO("video", "video source: streaming % (% bytes), moov % KB resident, ring % KB (2 x % KB windows)",
                    s->path, s->file_size, s->moov_bytes / 1024, s->ring_bytes / 1024, s->window_bytes / 1024);
        s->state = VIDEO_SOURCE_STREAM_READY;
        return VIDEO_SOURCE_READY;
    }
    void* data = nullptr;
    void* offsets = nullptr;
    u64 data_cap = 0, offsets_cap = 0;
    // Starting from capacity 0, vsrc_grow allocates exactly what is asked, so the second table
    // holds 64 offsets (512 bytes), matching the capacity set below.
    if (!vsrc_grow(s, &data, &data_cap, 0, 16384) || !vsrc_grow(s, &offsets, &offsets_cap, 0, 64 * sizeof(u64))) {
        QV_LOG_ERROR("video", "video_source_open_tick: a % byte moof in %", 16384, s->path);
        return vsrc_fail(source);
    }
    s->moof_data = (u8*)data;
    s->moof_capacity = data_cap;
    s->moof_offsets = (u64*)offsets;
    s->moof_offsets_capacity = 64;
    // The scan begins right behind the moov; boxes in front of it were already passed over.
    s->cursor = s->moov_offset + s->moov_bytes;
    return vsrc_scan_next(source);
}

i32 video_source_open_tick(VideoSource* source) {
    if (!source || source->failed) return VIDEO_SOURCE_FAILED;
    if (source->kind == VIDEO_SOURCE_MEMORY) return VIDEO_SOURCE_READY;
    VideoSourceStream* s = source->stream;
    if (!s || s->failed || s->state == VIDEO_SOURCE_STREAM_FAILED) return VIDEO_SOURCE_FAILED;
    if (s->state == VIDEO_SOURCE_STREAM_READY) return VIDEO_SOURCE_READY;
    u64 offset = s->read_offset;
    i64 count = vsrc_collect(s);
    if (count == -2) return VIDEO_SOURCE_PENDING;
    if (count < 0) {
        QV_LOG_ERROR("video", "video_source_open_tick: read failed at offset % in %", offset, s->path);
        return vsrc_fail(source);
    }
    s->bytes_read += (u64)count;
    switch (s->state) {
        case VIDEO_SOURCE_FIND_MOOV:
            return vsrc_box_header(source, (u32)count);
        case VIDEO_SOURCE_READ_MOOV:
            return vsrc_moov(source, (u32)count);
        case VIDEO_SOURCE_SCAN_MOOFS:
            // The walk takes its window length from this count, and bytes past a short read would
            // be leftovers in the ring.
            if ((u32)count != s->expected) {
                QV_LOG_ERROR("video", "video_source_open_tick: short read at % (% of %) in %", s->cursor, count,
                             s->expected, s->path);
                return vsrc_fail(source);
            }
            return vsrc_scan_window(source, (u32)count);
        case VIDEO_SOURCE_READ_MOOF:
            if ((u32)count != s->expected) {
                QV_LOG_ERROR("video", "video_source_open_tick: short read of a moof at % (% of %)", offset, count,
                             s->expected);
                return vsrc_fail(source);
            }
            // Only now do the moof's bytes count as used. The cursor moves past the whole box,
            // beyond the window in which it was found.
            s->moof_used += s->expected;
            s->cursor = offset + s->expected;
            return vsrc_scan_next(source);
        default:
            return vsrc_fail(source);
    }
}

// ---- Samples ----

void video_source_tick(VideoSource* source) {
    if (!source || source->kind != VIDEO_SOURCE_STREAM || !source->stream) return;
    VideoSourceStream* s = source->stream;
    // Lets a caller drive the whole life of a stream with this one call; the opening's result then
    // shows up in the status of the next request.
    if (s->state != VIDEO_SOURCE_STREAM_READY) {
        video_source_open_tick(source);
        return;
    }
    if (!s->read) return;
    u64 offset = s->read_offset;
    u32 window = s->read_window;
    i64 count = vsrc_collect(s);
    if (count == -2) return;
    if (count < 0) {
        QV_LOG_ERROR("video", "video_source_tick: read failed at offset %", offset);
        vsrc_fail(source);
        return;
    }
    // Every window read asks for bytes that were inside the file when it opened: fewer means the
    // file was cut short under the reader, and an empty window would only be asked for again.
    if ((u32)count != s->expected) {
        QV_LOG_ERROR("video",
                     "video_source_tick: short read at offset % (% of % bytes); the file changed under the reader",
                     offset, count, s->expected);
        vsrc_fail(source);
        return;
    }
    // The window becomes visible to requests here and not before: vsrc_fill emptied it, so no
    // request could match bytes that were still arriving.
    s->window_offset[window] = offset;
    s->window_fill[window] = (u32)count;
    s->bytes_read += (u64)count;
}

static bool vsrc_window_holds(const VideoSourceStream* s, u32 w, u64 offset, u64 end) {
    // `end` is exclusive, so a range ending exactly at the window's end is held. The whole range
    // must lie in one window, as the caller gets a single pointer.
    return s->window_fill[w] > 0 && offset >= s->window_offset[w] && end <= s->window_offset[w] + s->window_fill[w];
}

static bool vsrc_fill(VideoSourceStream* s, u32 window, u64 offset) {
    // Needs an offset below the file size, otherwise the subtraction wraps or nothing is left to
    // read. The last window of a file is simply shorter.
    u32 n = (u32)vsrc_min(s->window_bytes, s->file_size - offset);
    // Emptied before the read starts, since the read overwrites these bytes. If the start fails,
    // the window stays empty.
    s->window_fill[window] = 0;
    s->read_window = window;
    return vsrc_start(s, offset, n, s->ring + (u64)window * s->window_bytes);
}

u32 video_source_request(VideoSource* source, u64 offset, u32 size, const u8** out) {
    if (out) *out = nullptr;
    if (!source || source->failed) return VIDEO_SOURCE_FAILED;
    // The first test catches a sum that wraps past 64 bits, which would otherwise look like a
    // small, valid end. This status leaves the source usable.
    if (offset + size < offset || offset + size > source->size) return VIDEO_SOURCE_OUT_OF_RANGE;
    if (source->kind == VIDEO_SOURCE_MEMORY) {
        if (out) *out = source->memory + offset;
        return VIDEO_SOURCE_READY;
    }
    VideoSourceStream* s = source->stream;
    if (!s || s->failed || s->state == VIDEO_SOURCE_STREAM_FAILED) return VIDEO_SOURCE_FAILED;
    if (s->state != VIDEO_SOURCE_STREAM_READY) return VIDEO_SOURCE_PENDING;
    // An empty range has nothing to read: at the end of the file a window read would have no
    // bytes to ask for, and its failure would fail the stream over a sample that reads nothing.
    if (size == 0) {
        if (out) *out = s->ring;
        return VIDEO_SOURCE_READY;
    }
    const u64 end = offset + size;
    // Ranges inside the moov come from the resident copy and disturb neither window.
    if (offset >= s->moov_offset && end <= s->moov_offset + s->moov_bytes) {
        if (out) *out = s->moov + (offset - s->moov_offset);
        return VIDEO_SOURCE_READY;
    }
    const u32 order[2] = {s->current, 1u - s->current};
    for (u32 k = 0; k < 2; k++) {
        u32 w = order[k];
        if (!vsrc_window_holds(s, w, offset, end)) continue;
        // The window that served last becomes current, so a later miss refills the other one.
        s->current = w;
        if (out) *out = s->ring + (u64)w * s->window_bytes + (offset - s->window_offset[w]);
        // Read ahead once the request reaches the window's last quarter, so that sequential
        // playback finds the next window loaded.
        u64 window_end = s->window_offset[w] + s->window_fill[w];
        u32 other = 1u - w;
        // For a full 2097152-byte window at offset 0, a quarter is 524288, so a request ending at
        // 1572864 or later starts loading from 2097152. Nothing is started while a read is in
        // flight, at the end of the file, or when the other window already holds the next byte.
        if (!s->read && window_end < s->file_size && end >= window_end - s->window_fill[w] / 4 &&
            !vsrc_window_holds(s, other, window_end, window_end + 1)) {
            if (!vsrc_fill(s, other, window_end)) s->read = nullptr;  // the miss path reports it
        }
        return VIDEO_SOURCE_READY;
    }
    // No window could ever hold such a sample whole, so waiting would never end; the stream fails
    // for good.
    if (size > s->window_bytes) {
        QV_LOG_ERROR("video", "video_source_request: sample of % bytes exceeds the % byte streaming window", size,
                     s->window_bytes);
        return vsrc_fail(source);
    }
    // The running read may be for another range, for example after a seek. It must land first; a
    // repeated request then either hits its window or starts a read of its own.
    if (s->read) return VIDEO_SOURCE_PENDING;
    // The refill starts at the sample, not at a window boundary. A sample from 2097000 to 2098000
    // across windows that meet at 2097152 fits neither, so the other window is reloaded from
    // 2097000, replacing what was read ahead.
    if (!vsrc_fill(s, 1u - s->current, offset)) {
        QV_LOG_ERROR("video", "video_source_request: could not start read at offset %", offset);
        return vsrc_fail(source);
    }
    return VIDEO_SOURCE_PENDING;
}

// ---- Queries ----

i32 video_source_header(const VideoSource* source, const u8** out_bytes, u64* out_size) {
    if (out_bytes) *out_bytes = nullptr;
    if (out_size) *out_size = 0;
    if (!source || source->failed) return VIDEO_SOURCE_FAILED;
    if (source->kind == VIDEO_SOURCE_MEMORY) {
        if (out_bytes) *out_bytes = source->memory;
        if (out_size) *out_size = source->size;
        return VIDEO_SOURCE_READY;
    }
    const VideoSourceStream* s = source->stream;
    if (!s || s->failed || s->state == VIDEO_SOURCE_STREAM_FAILED) return VIDEO_SOURCE_FAILED;
    if (s->state != VIDEO_SOURCE_STREAM_READY) return VIDEO_SOURCE_PENDING;
    if (out_bytes) *out_bytes = s->header ? s->header : s->moov;
    if (out_size) *out_size = s->header ? s->header_bytes : s->moov_bytes;
    return VIDEO_SOURCE_READY;
}

VideoMoofOffsets video_source_fragments(const VideoSource* source) {
    VideoMoofOffsets none = {};
    if (!source || source->kind != VIDEO_SOURCE_STREAM || !source->stream) return none;
    const VideoSourceStream* s = source->stream;
    // Testing the state as well hides the offsets again once a stream has failed or been released.
    return s->state == VIDEO_SOURCE_STREAM_READY && s->header ? s->fragments : none;
}

bool video_source_reading(const VideoSource* source) {
    if (!source || source->kind != VIDEO_SOURCE_STREAM || !source->stream || !source->stream->read) return false;
    // Turns false as soon as the read finishes, even though its bytes reach a window only at the
    // next tick.
    return os_read_poll(source->stream->read) == OS_READ_PENDING;
}

u64 video_source_bytes_read(const VideoSource* source) {
    if (!source || source->kind != VIDEO_SOURCE_STREAM || !source->stream) return 0;
    // The total includes the opening's reads but shows as 0 until the stream is ready, and again
    // after a failure.
    return source->stream->state == VIDEO_SOURCE_STREAM_READY ? source->stream->bytes_read : 0;
}

u64 video_source_resident(const VideoSource* source) {
    if (!source) return 0;
    if (source->kind == VIDEO_SOURCE_MEMORY) return source->size;
    const VideoSourceStream* s = source->stream;
    // For a fragmented stream both the separate moov and the joined header that repeats it are
    // counted. The scan's moof buffer and the offset table are not part of the sum.
    return s ? s->header_bytes + s->ring_bytes + s->moov_bytes : 0;
}

u64 video_source_size(const VideoSource* source) {
    return source ? source->size : 0;
}

const char* video_source_status_name(u32 status) {
    switch (status) {
        case VIDEO_SOURCE_READY:
            return "ready";
        case VIDEO_SOURCE_PENDING:
            return "pending";
        case VIDEO_SOURCE_OUT_OF_RANGE:
            return "out of range";
        case VIDEO_SOURCE_FAILED:
            return "failed";
        default:
            return "unknown";
    }
}

bool video_source_kind_valid(const VideoSource* source) {
    // Checks the kind only; a failed source still passes.
    return source && (source->kind == VIDEO_SOURCE_MEMORY || source->kind == VIDEO_SOURCE_STREAM);
}

void video_source_release(VideoSource* source) {
    if (!source || source->kind != VIDEO_SOURCE_STREAM || !source->stream) return;
    VideoSourceStream* s = source->stream;
    if (s->read) {
        os_read_release(s->read);  // waits for a running read: it lands before the arena goes
        s->read = nullptr;
    }
    // Runs even when no read was in flight, so requests after the release answer failed instead of
    // starting a read into memory that is about to go.
    vsrc_fail(source);
}
