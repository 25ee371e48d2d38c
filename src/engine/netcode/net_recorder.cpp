// net_recorder.cpp: recording what a client receives into segments and a stream file (see
// net_replay.h).
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_replay.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

// The test is strictly greater, so a frame ends with a file write once 16384 or more event bytes
// wait in the newest segment; smaller amounts stay in memory until a later flush.
#define NET_RECORD_STREAM_BYTES 16383u
#define NET_RECORD_IDS_PER_FRAME 4096u
#define NET_RECORD_KEY_BYTES_PER_FRAME 32768u

// A thread without a context counts as the main lane.
static u32 main_lane() {
    ThreadContext* ctx = tctx_current();
    return !ctx || ctx->lane == 0;
}

// Copying m + 1 bytes of the suffix brings its terminator along, so an empty suffix makes a plain
// copy.
static char* text_copy(Allocator* a, const char* s, const char* suffix) {
    u64 n = strlen(s), m = strlen(suffix);
    char* out = (char*)net_alloc(a, n + m + 1);
    memcpy(out, s, n);
    memcpy(out + n, suffix, m + 1);
    return out;
}

// Clearing r->file is what turns streaming off: flush and stream_out test it, and
// netcode_record_end then skips the rename, so what was written stays under the temporary name.
static void file_failed(NetcodeRecorder* r) {
    QV_LOG_ERROR("netcode", "netcode replay: the file write failed; the recording goes on in memory");
    os_append_close(r->file);
    r->file = nullptr;
}

// The length is reset even without a file or after a failed write. The buffer therefore never
// carries bytes over to a later call, and its capacity is reused.
static void stream_out(NetcodeRecorder* r) {
    if (r->file && r->stream.length && !os_append_write(r->file, r->stream.data, (u32)r->stream.length)) file_failed(r);
    r->stream.length = 0;
}

// A part is a 5 byte head, one byte of kind and four of length in little-endian order, then the
// payload. A payload of 300 bytes has the length bytes 2C 01 00 00.
static void stream_part(NetcodeRecorder* r, u32 kind, const u8* bytes, u64 length) {
    u8 head[5];
    u32 at = 0;
    net_write_le(head, &at, kind, 1);
    net_write_le(head, &at, length, 4);
    net_buf_append(&r->stream, r->alloc, head, 5);
    net_buf_append(&r->stream, r->alloc, bytes, length);
}

// The newest segment's unstreamed bytes as kinds 2 and 4 (and 3 when the keyframe is whole now).
static void flush(NetcodeRecorder* r, u32 end) {
    // Only the newest segment is looked at, so a segment must be flushed before the next one
    // starts or its tail never reaches the file. Progress is kept as offsets, which stay valid
    // when a buffer moves as it grows: with 1000 of 1500 keyframe bytes streamed, the next flush
    // sends 500 from offset 1000.
    if (!r->file || !r->segment_count) return;
    NetRecordSegment* s = &r->segments[r->segment_count - 1];
    if (s->keyframe.length > s->keyframe_streamed) {
        stream_part(r, NET_CLIP_KEYFRAME, s->keyframe.data + s->keyframe_streamed,
                    s->keyframe.length - s->keyframe_streamed);
        s->keyframe_streamed = s->keyframe.length;
    }
    // Comes after the last keyframe bytes. keyframe_build is the caller that passes end, once per
    // segment, when every ghost id was covered.
    if (end) stream_part(r, NET_CLIP_KEYFRAME_WHOLE, nullptr, 0);
    if (s->events.length > s->events_streamed) {
        stream_part(r, NET_CLIP_EVENTS, s->events.data + s->events_streamed, s->events.length - s->events_streamed);
        s->events_streamed = s->events.length;
    }
    stream_out(r);
}

// Refuses a client whose state a keyframe could not carry, copies what a clip needs to be built
// without the client, and opens the file if a path was given. Nothing is captured yet: the first
// segment starts in the next net_recorder_frame.
NetcodeRecorder* netcode_record_begin(NetcodeClient* c, const NetcodeRecordDesc* desc, Allocator* alloc) {
    QV_ASSERTF(main_lane(), "netcode_record_begin: main lane only");
    if (c->recorder) {
        QV_LOG_ERROR("netcode", "netcode_record_begin: the client is already recorded");
        return nullptr;
    }
    if (c->scene_count) {
        QV_LOG_ERROR("netcode",
                     "netcode_record_begin: the client holds scene ghosts, bound to entities a playback does not have");
        return nullptr;
    }
    if (c->field) {
        QV_LOG_ERROR("netcode", "netcode_record_begin: the server runs the field, whose chains are not part of a keyframe");
        return nullptr;
    }
    // Counts, flags and buffers not set below are read later as zero, so this block has to come
    // zeroed.
    NetcodeRecorder* r = (NetcodeRecorder*)net_alloc(alloc, sizeof(NetcodeRecorder));
    r->client = c;
    r->alloc = alloc;
    r->registry = c->registry;
    r->schema_hash = netcode_schema_hash(c->registry);
    r->tick_rate = c->tick_rate;
    r->net_interval = c->net_interval;
    r->max_ghosts = c->max_ghosts;
    r->class_count = c->codes.book_count;
    r->class_ids = (u32*)net_alloc(alloc, 4ull * r->class_count);
    r->class_lens = (u8*)net_alloc(alloc, (u64)r->class_count * NET_VALUE_SYMBOLS);
    if (r->class_count) {
        memcpy(r->class_ids, c->codes.book_keys, 4ull * r->class_count);
        memcpy(r->class_lens, c->codes.book_lens, (u64)r->class_count * NET_VALUE_SYMBOLS);
    }
    // Indexed by ghost id from 1 to max_ghosts, hence the extra entry. Each holds the serial of
    // the last segment that captured the ghost; serials start at 1, so 0 means not captured yet.
    r->captured = (u32*)net_alloc(alloc, 4ull * ((u64)c->max_ghosts + 1));
    // 0 keeps every segment, since trim returns at once. 30 seconds become 30000000 microseconds.
    r->keep_us = desc->keep_seconds > 0 ? (u64)((f64)desc->keep_seconds * 1e6) : 0;
    // Without a positive setting, a keyframe is due every 2 seconds.
    r->keyframe_us = desc->keyframe_seconds > 0 ? (u64)((f64)desc->keyframe_seconds * 1e6) : 2000000;
    // The stream goes to a .tmp name and takes the real one in netcode_record_end, so an
    // unfinished recording does not replace a file already at the path. If the open fails, r->file
    // stays null and the recording lives in memory.
    if (desc->path && desc->path[0]) {
        r->path = text_copy(alloc, desc->path, "");
        r->temp_path = text_copy(alloc, desc->path, ".tmp");
        r->file = os_append_open(r->temp_path);
        if (r->file) {
            net_clip_write_header(&r->stream, alloc, r->schema_hash, r->tick_rate, r->net_interval, r->max_ghosts,
                                  r->class_count, r->class_ids, r->class_lens);
            stream_out(r);
        } else {
            QV_LOG_ERROR("netcode", "netcode_record_begin: % cannot be written; recording in memory only", desc->path);
        }
    }
    c->recorder = r;
    return r;
}

// Ends the recording but keeps its memory, so clips can still be taken and netcode_record_end
// still has to free it. A keyframe under construction is abandoned and its segment never becomes
// whole. Later calls return early, so the first reason is the one logged.
void net_recorder_stop(NetcodeRecorder* r, const char* reason) {
    if (r->stopped) return;
    QV_LOG_ERROR("netcode", "netcode replay: recording stopped: %", reason);
    r->stopped = 1;
    r->building = 0;
    flush(r, 0);
}

void net_recorder_message(NetcodeRecorder* r, const u8* bytes, u32 length) {
    // A message before the first segment is dropped: there is no keyframe it could follow.
    if (r->stopped || !r->segment_count) return;
    u64 t0 = os_now_ns();
    NetRecordSegment* s = &r->segments[r->segment_count - 1];
    NetBuf* e = &s->events;
    const u64 need = e->length + 5 + length;
    // latest_time is the clock of the last recorded frame. Until it has passed the segment's start
    // there is no rate to measure, and the division below would be by zero.
    if (need > e->capacity && e->length && r->latest_time > s->time) {
        // Room for the segment's whole span at the rate its events came so far (a first segment has
        // none before it to take its size from), so they are not copied again as they grow; at most
        // 8 times what is needed now, so a burst at the start or a long span reserves no more.
        const f64 rate = (f64)e->length / (f64)(r->latest_time - s->time);
        // With 10000 bytes after 0.5 s, a 2 s keyframe interval and a 95 byte message, the rate is
        // 0.02 bytes per microsecond and span is 45000 + 100 = 45100. That is below the limit of 8
        // * 10100 = 80800, so 45100 is reserved.
        const f64 span = rate * (f64)r->keyframe_us * 1.125 + (f64)(5 + length);
        net_buf_reserve(e, r->alloc, span < (f64)(8 * need) ? (u64)span : 8 * need);
    }
    u8* out = net_buf_extend(e, r->alloc, 5 + (u64)length);
    u32 at = 0;
    net_write_le(out, &at, NET_CLIP_EVENT_MESSAGE, 1);
    net_write_le(out, &at, length, 4);
    memcpy(out + at, bytes, length);
    r->hook_ns += os_now_ns() - t0;
}

// A trimmed segment's buffers wait, emptied, for the next segments (their memory is freed only
// when the free list cannot grow).
static void buffer_give(NetcodeRecorder* r, NetBuf* b) {
    if (!b->capacity) return;
    if (r->spare_count == r->spare_capacity) {
        u32 cap = r->spare_capacity ? 2 * r->spare_capacity : 8;
        NetBuf* grown = (NetBuf*)net_alloc(r->alloc, sizeof(NetBuf) * cap);
        if (!grown) {
            net_buf_free(b, r->alloc);
            return;
        }
        if (r->spare_count) memcpy(grown, r->spare, sizeof(NetBuf) * r->spare_count);
        net_free(r->alloc, r->spare);
        r->spare = grown;
        r->spare_capacity = cap;
    }
    // The spare list takes over the memory, and the source is then emptied so that the buffer has
    // one owner and is not freed twice.
    b->length = 0;
    r->spare[r->spare_count++] = *b;
    *b = {};
}

// Takes the buffer given back last; its capacity is kept but its length is 0. With none waiting,
// the segment starts from an empty one.
static NetBuf buffer_take(NetcodeRecorder* r) {
    return r->spare_count ? r->spare[--r->spare_count] : NetBuf{};
}

static void segment_free(NetcodeRecorder* r, NetRecordSegment* s) {
    buffer_give(r, &s->keyframe);
    buffer_give(r, &s->events);
}

// Opens a segment at time and begins its keyframe. The caller must have flushed the segment before
// and must not be building one, because the cursor and serial serve a single keyframe at a time.
static void segment_start(NetcodeRecorder* r, u64 time) {
    if (r->segment_count == r->segment_capacity) {
        u32 cap = r->segment_capacity ? 2 * r->segment_capacity : 16;
        NetRecordSegment* grown = (NetRecordSegment*)net_alloc(r->alloc, sizeof(NetRecordSegment) * cap);
        if (r->segment_count) memcpy(grown, r->segments, sizeof(NetRecordSegment) * r->segment_count);
        net_free(r->alloc, r->segments);
        r->segments = grown;
        r->segment_capacity = cap;
    }
    NetRecordSegment* s = &r->segments[r->segment_count++];
    *s = {};
    s->time = time;
    s->keyframe = buffer_take(r);
    s->events = buffer_take(r);
    // Room for the keyframe of the client as it stands (its rings fill further while the keyframe
    // is built) and for the events the segment before took, so neither is copied as it grows.
    const u64 keyframe = net_client_keyframe_size(r->client);
    net_buf_reserve(&s->keyframe, r->alloc, keyframe + keyframe / 8);
    if (r->segment_count > 1) {
        const NetRecordSegment* before = s - 1;
        net_buf_reserve(&s->events, r->alloc, before->events.length + before->events.length / 8);
    }
    // The segment part goes into the stream ahead of the segment's keyframe and event parts, which
    // carry no segment number of their own.
    if (r->file) {
        u8 t[8];
        u32 at = 0;
        net_write_le(t, &at, time, 8);
        stream_part(r, NET_CLIP_SEGMENT, t, 8);
    }
    // The head now; the ghosts follow frame by frame (and as they are about to change).
    net_client_keyframe_head_write(r->client, &s->keyframe, r->alloc);
    // A new serial makes every entry of captured stale at once, so the array needs no clearing.
    r->serial++;
    r->building = 1;
    r->cursor = 1;
}

// Must run before the ghost's state changes: the keyframe is built over several frames, yet has to
// show each ghost as it was when the segment started. The serial lets whichever comes first, this
// call or keyframe_build, write the ghost once, so ghosts do not lie in id order. The id is not
// range checked.
void net_recorder_capture(NetcodeRecorder* r, u32 id) {
    if (r->stopped || !r->building || r->captured[id] == r->serial) return;
    u64 t0 = os_now_ns();
    r->captured[id] = r->serial;
    net_client_keyframe_ghost_write(r->client, id, &r->segments[r->segment_count - 1].keyframe, r->alloc);
    r->hook_ns += os_now_ns() - t0;
}

// Covers at most 4096 ghost ids a frame, stopping early once 32 KiB were added.
static void keyframe_build(NetcodeRecorder* r) {
    NetBuf* k = &r->segments[r->segment_count - 1].keyframe;
    const u64 start = k->length;
    // Ids already captured count towards the 4096 as well. 10000 ids take at least three frames:
    // 4096, 4096 and 1808.
    for (u32 n = 0; n < NET_RECORD_IDS_PER_FRAME && r->cursor <= r->max_ghosts; n++, r->cursor++) {
        // Tested before a ghost is written, so the last one may carry the frame past the limit.
        if (k->length - start >= NET_RECORD_KEY_BYTES_PER_FRAME) break;
        if (r->captured[r->cursor] == r->serial) continue;
        r->captured[r->cursor] = r->serial;
        net_client_keyframe_ghost_write(r->client, r->cursor, k, r->alloc);
    }
    // Only now can the segment begin a clip or let trim drop the ones before it.
    if (r->cursor > r->max_ghosts) {
        r->building = 0;
        r->segments[r->segment_count - 1].whole = 1;
        flush(r, 1);
    }
}

// Drops the segments before the newest whole one that starts at or before the keep window.
static void trim(NetcodeRecorder* r) {
    // The last test also keeps the unsigned subtraction below from wrapping early in a recording.
    if (!r->keep_us || r->segment_count < 2 || r->latest_time < r->keep_us) return;
    const u64 floor = r->latest_time - r->keep_us;
    u32 first = 0;
    // With a floor of 15 s and whole segments at 12, 14 and 16 s, first stops at the one of 14 s,
    // which still covers the floor; only the one of 12 s goes. A newest segment still being built
    // ends the loop, so the last whole one is kept. The stream file keeps what is dropped here.
    while (first + 1 < r->segment_count && r->segments[first + 1].whole && r->segments[first + 1].time <= floor)
        first++;
    if (!first) return;
    for (u32 i = 0; i < first; i++) segment_free(r, &r->segments[i]);
    memmove(r->segments, r->segments + first, sizeof(NetRecordSegment) * (r->segment_count - first));
    r->segment_count -= first;
}

// Runs once per client frame. The frame's mark goes into the current segment before a new one may
// start, so it stays behind the messages recorded ahead of it.
void net_recorder_frame(NetcodeRecorder* r) {
    if (r->stopped) return;
    u64 t0 = os_now_ns();
    NetcodeClient* c = r->client;
    r->latest_time = c->now_us;
    r->frames++;
    if (r->segment_count) {
        u8 m[NET_CLIP_MARK_BYTES];
        u32 at = 0;
        f32 dt = c->dt, frac = c->time.interp_frac;
        u32 dt_bits, frac_bits;
        // The floats are stored by their bits, so they come back exactly; 1.0 is written as
        // 0x3F800000.
        memcpy(&dt_bits, &dt, 4);
        memcpy(&frac_bits, &frac, 4);
        net_write_le(m, &at, NET_CLIP_EVENT_MARK, 1);
        net_write_le(m, &at, dt_bits, 4);
        net_write_le(m, &at, c->now_us, 8);
        net_write_le(m, &at, c->time.interp_tick, 4);
        net_write_le(m, &at, frac_bits, 4);
        net_buf_append(&r->segments[r->segment_count - 1].events, r->alloc, m, at);
    }
    // A keyframe still being built delays the next segment even when the interval has passed, so
    // only the newest segment can be incomplete.
    if (!r->building && (!r->segment_count || c->now_us >= r->segments[r->segment_count - 1].time + r->keyframe_us)) {
        flush(r, 0);
        segment_start(r, c->now_us);
    }
    if (r->building) keyframe_build(r);
    trim(r);
    if (r->file && r->segment_count) {
        const NetRecordSegment* s = &r->segments[r->segment_count - 1];
        if (s->events.length - s->events_streamed > NET_RECORD_STREAM_BYTES) flush(r, 0);
    }
    r->hook_ns += os_now_ns() - t0;
}

// Cuts the tie to the client while keeping the recorded segments, so a clip can be taken
// afterwards. Setting stopped matters as much as clearing the pointer: it makes the hooks return
// before they reach r->client.
void net_recorder_detach(NetcodeRecorder* r) {
    if (r->client && r->client->recorder == r) r->client->recorder = nullptr;
    r->client = nullptr;
    if (!r->stopped) {
        r->building = 0;
        flush(r, 0);
        r->stopped = 1;
    }
}

void netcode_record_end(NetcodeRecorder* r) {
    QV_ASSERTF(main_lane(), "netcode_record_end: main lane only");
    if (!r) return;
    if (r->client && r->client->recorder == r) net_recorder_detach(r);
    // Without a recorded frame the average below would divide by zero.
    if (r->frames) {
        u64 held = 0;
        for (u32 i = 0; i < r->segment_count; i++)
            held += r->segments[i].keyframe.length + r->segments[i].events.length;
        QV_LOG_INFO("netcode", "netcode replay: % frames, % us per frame in the hooks, % bytes held in % segments",
                    r->frames, r->hook_ns / 1000 / r->frames, held, r->segment_count);
    }
    // Detaching or stopping has already flushed the stream. The file is closed before it is
    // renamed, and it is null here when a write failed.
    if (r->file) {
        os_append_close(r->file);
        if (!os_rename_file(r->temp_path, r->path))
            QV_LOG_ERROR("netcode", "netcode replay: % could not take its name; the recording stays in %", r->path,
                         r->temp_path);
    }
    for (u32 i = 0; i < r->segment_count; i++) {
        net_buf_free(&r->segments[i].keyframe, r->alloc);
        net_buf_free(&r->segments[i].events, r->alloc);
    }
    for (u32 i = 0; i < r->spare_count; i++) net_buf_free(&r->spare[i], r->alloc);
    net_buf_free(&r->stream, r->alloc);
    void* blocks[] = {r->segments, r->spare, r->captured, r->class_ids, r->class_lens, r->path, r->temp_path};
    for (void* p : blocks) net_free(r->alloc, p);
    net_free(r->alloc, r);
}

// Builds a clip of about the last seconds, or of everything held when seconds is not positive. It
// has to start at a whole keyframe, so it usually reaches back somewhat further than asked.
NetcodeClip* netcode_clip_from_recorder(const NetcodeRecorder* r, f32 seconds, Allocator* alloc) {
    QV_ASSERTF(main_lane(), "netcode_clip_from_recorder: main lane only");
    u64 span = seconds > 0 ? (u64)((f64)seconds * 1e6) : 0;
    u64 floor = seconds > 0 && r->latest_time > span ? r->latest_time - span : 0;
    // segment_count stands for none found.
    u32 first = r->segment_count;
    for (u32 i = 0; i < r->segment_count; i++) {
        if (!r->segments[i].whole) continue;
        // The first whole segment is taken whatever its time, then replaced by later ones up to
        // the floor. For 5 seconds at a latest time of 20 s the floor is 15 s; of segments at 10,
        // 13 and 16 s the one at 13 s is chosen.
        if (first == r->segment_count || r->segments[i].time <= floor) first = i;
        if (r->segments[i].time > floor) break;
    }
    if (first == r->segment_count) {
        QV_LOG_ERROR("netcode", "netcode_clip_from_recorder: no keyframe is whole yet");
        return nullptr;
    }
    const u32 n = r->segment_count - first;
    NetClipSegmentRecord* records = (NetClipSegmentRecord*)net_alloc(alloc, sizeof(NetClipSegmentRecord) * n);
    for (u32 i = 0; i < n; i++) {
        const NetRecordSegment* s = &r->segments[first + i];
        // These are pointers into the recorder's own buffers, so the recorder must not record or
        // trim while the clip is built. The last segment may be incomplete and is passed on with
        // its whole flag.
        records[i] = {s->time, s->keyframe.data, s->keyframe.length, s->whole, s->events.data, s->events.length};
    }
    NetcodeClip* clip = net_clip_build(r->registry, r->schema_hash, r->tick_rate, r->net_interval, r->max_ghosts,
                                       r->class_count, r->class_ids, r->class_lens, records, n, alloc);
    net_free(alloc, records);
    return clip;
}
