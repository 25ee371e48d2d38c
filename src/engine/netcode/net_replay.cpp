// net_replay.cpp: clip files and clip layout (see net_replay.h).
#include "engine/netcode/net_replay.h"

#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_ticket.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

// ---- Buffers and little-endian words ----

u8* net_buf_extend(NetBuf* buf, Allocator* alloc, u64 length) {
    // Growth asks for twice the new length plus 64, so a run of small appends seldom reaches the
    // allocator: 5 bytes into an empty buffer reserve 74. Growing may move the data, which makes a
    // pointer returned by an earlier call stale.
    if (buf->length + length > buf->capacity) net_buf_reserve(buf, alloc, (buf->length + length) * 2 + 64);
    u8* at = buf->data + buf->length;
    // The length counts the new bytes before they hold anything, so the caller has to fill all of
    // them before the buffer is read.
    buf->length += length;
    return at;
}

void net_buf_reserve(NetBuf* buf, Allocator* alloc, u64 capacity) {
    // A smaller request changes nothing, so a reserve never shrinks the buffer or cuts off bytes
    // it holds. The length stays as it is in either case.
    if (capacity <= buf->capacity) return;
    // Bytes are written before they are read. A buffer grows where it stands when the allocator can
    // extend it, so the bytes held are not copied into fresh memory.
    buf->data = buf->data ? (u8*)alloc->realloc(alloc->user, buf->data, capacity, 0)
                          : (u8*)alloc->alloc(alloc->user, capacity, 16, 0);
    buf->capacity = capacity;
}

void net_buf_append(NetBuf* buf, Allocator* alloc, const void* bytes, u64 length) {
    u8* at = net_buf_extend(buf, alloc, length);
    // The guard lets a caller pass null with length 0, which memcpy does not permit. The bytes
    // must not lie in this same buffer, since the extend above may have moved it.
    if (length) memcpy(at, bytes, length);
}

void net_buf_free(NetBuf* buf, Allocator* alloc) {
    net_free(alloc, buf->data);
    *buf = {};
}


// The readers here check no bounds. Each caller proves that the 4 or 8 bytes are present before it
// calls.
static u32 read_u32(const u8* p) {
    u32 at = 0;
    return (u32)net_read_le(p, &at, 4);
}

static u64 read_u64(const u8* p) {
    u32 at = 0;
    return net_read_le(p, &at, 8);
}

static f32 read_f32(const u8* p) {
    u32 bits = read_u32(p);
    f32 v;
    // Copying the bits keeps the float exactly as stored and avoids reading an integer through a
    // float pointer.
    memcpy(&v, &bits, 4);
    return v;
}

// ---- Writing ----

// The fixed 36 bytes of the header.
static void header_fixed(u8* head, u64 schema_hash, u32 tick_rate, u32 net_interval, u32 max_ghosts, u32 class_count) {
    // The order of writes fixes the offsets netcode_clip_load reads: magic 0, replay version 4,
    // wire version 8, schema hash 12, tick rate 20, net interval 24, max ghosts 28, class count
    // 32. A field added or moved here has to move there too.
    u32 at = 0;
    net_write_le(head, &at, NET_CLIP_MAGIC, 4);
    net_write_le(head, &at, NET_CLIP_REPLAY_VERSION, 4);
    net_write_le(head, &at, NET_CLIP_WIRE_VERSION, 4);
    net_write_le(head, &at, schema_hash, 8);
    net_write_le(head, &at, tick_rate, 4);
    net_write_le(head, &at, net_interval, 4);
    net_write_le(head, &at, max_ghosts, 4);
    net_write_le(head, &at, class_count, 4);
}

// Class ids little-endian, up to 64 at a time into out (256 bytes); how many bytes.
static u32 class_ids_le(const u32* ids, u32 count, u8* out) {
    u32 at = 0;
    // The cap of 64 ids matches the 256-byte buffers of both callers, which step by 64. With 100
    // classes the first call gives 256 bytes and the second, for the remaining 36, gives 144.
    for (u32 i = 0; i < count && i < 64; i++) net_write_le(out, &at, ids[i], 4);
    return at;
}

// Produces the same bytes that netcode_clip_save writes straight to its file, so a streamed
// recording and a saved clip load through one path.
void net_clip_write_header(NetBuf* buf, Allocator* alloc, u64 schema_hash, u32 tick_rate, u32 net_interval,
                           u32 max_ghosts, u32 class_count, const u32* class_ids, const u8* class_lens) {
    u8 head[NET_CLIP_HEADER_BYTES];
    header_fixed(head, schema_hash, tick_rate, net_interval, max_ghosts, class_count);
    net_buf_append(buf, alloc, head, sizeof head);
    u8 ids[256];
    for (u32 i = 0; i < class_count; i += 64)
        net_buf_append(buf, alloc, ids, class_ids_le(class_ids + i, class_count - i, ids));
    net_buf_append(buf, alloc, class_lens, (u64)class_count * NET_VALUE_SYMBOLS);
}

u32 net_clip_write_part(OsAppendFile* file, u32 kind, const void* bytes, u64 length) {
    // The length field on disk has 32 bits. A larger part is refused before its head goes out, as
    // a truncated length would make a reader lose its place in the records.
    if (length > 0xFFFFFFFFull) return 0;
    u8 head[5];
    u32 at = 0;
    net_write_le(head, &at, kind, 1);
    net_write_le(head, &at, length, 4);
    if (!os_append_write(file, head, 5)) return 0;
    return !length || os_append_write(file, bytes, (u32)length);
}

// "<path>.tmp" into out (capacity bytes); 0 when it does not fit.
static u32 temp_path(const char* path, char* out, u64 capacity) {
    u64 n = strlen(path);
    // The 5 bytes are ".tmp" and its terminating zero, so a 4096-byte buffer takes a path of at
    // most 4091 characters.
    if (n + 5 > capacity) return 0;
    memcpy(out, path, n);
    memcpy(out + n, ".tmp", 5);
    return 1;
}

u32 netcode_clip_save(const NetcodeClip* clip, const char* path) {
    char tmp[4096];
    // A path too long for the buffer and a file that cannot be opened both end as a null file and
    // share one error line.
    OsAppendFile* file = temp_path(path, tmp, sizeof tmp) ? os_append_open(tmp) : nullptr;
    if (!file) {
        QV_LOG_ERROR("netcode", "netcode_clip_save: % cannot be written", path);
        return 0;
    }
    u8 head[NET_CLIP_HEADER_BYTES];
    header_fixed(head, clip->schema_hash, clip->tick_rate, clip->net_interval, clip->max_ghosts, clip->class_count);
    u32 ok = os_append_write(file, head, sizeof head);
    u8 ids[256];
    // From here on ok gates each write, so the first failure skips all the rest and control falls
    // through to the close and the clean-up.
    for (u32 i = 0; ok && i < clip->class_count; i += 64)
        ok = os_append_write(file, ids, class_ids_le(clip->class_ids + i, clip->class_count - i, ids));
    if (ok && clip->class_count) ok = os_append_write(file, clip->class_lens, clip->class_count * NET_VALUE_SYMBOLS);
    for (u32 i = 0; ok && i < clip->segment_count; i++) {
        const NetClipSegment* s = &clip->segments[i];
        u8 time[8];
        u32 at = 0;
        net_write_le(time, &at, s->time, 8);
        // The segment record has to come first: the loader adds keyframe and event records to the
        // segment started last and rejects them when there is none.
        ok = net_clip_write_part(file, NET_CLIP_SEGMENT, time, 8);
        // The whole record follows only once all keyframe bytes are written. A segment without a
        // keyframe gets neither record, so it loads back with its events alone.
        if (ok && s->keyframe) {
            ok = net_clip_write_part(file, NET_CLIP_KEYFRAME, s->keyframe, s->keyframe_length) &&
                 net_clip_write_part(file, NET_CLIP_KEYFRAME_WHOLE, nullptr, 0);
        }
        if (ok) ok = net_clip_write_part(file, NET_CLIP_EVENTS, s->events, s->events_length);
    }
    // The file is closed before the rename, and the rename runs only if each write succeeded.
    // Until then a clip already stored under path is left alone.
    os_append_close(file);
    if (ok) ok = os_rename_file(tmp, path);
    // This also covers a failed rename, so the temporary file is removed in that case as well.
    if (!ok) {
        os_delete_file(tmp);
        QV_LOG_ERROR("netcode", "netcode_clip_save: writing % failed", path);
    }
    return ok;
}

// ---- Layout ----

u32 net_clip_scan_events(const u8* events, u64 length, u32 segment, NetClipTickMark* marks, u32* count) {
    u64 at = 0;
    *count = 0;
    while (at < length) {
        u8 kind = events[at];
        if (kind == NET_CLIP_EVENT_MESSAGE) {
            // The checks subtract from what is left instead of adding to at, so a huge stated
            // length cannot wrap around and pass. A message takes 5 bytes of kind and length, then
            // its n bytes.
            if (length - at < 5) return 0;
            u64 n = read_u32(events + at + 1);
            if (length - at - 5 < n) return 0;
            at += 5 + n;
        } else if (kind == NET_CLIP_EVENT_MARK) {
            if (length - at < NET_CLIP_MARK_BYTES) return 0;
            const u8* e = events + at;
            at += NET_CLIP_MARK_BYTES;
            // Offsets within the mark are kind 0, frame dt 1, frame time 5, interpolation tick 13,
            // fraction 17, 21 bytes in all. The position is already past the mark: after a 10-byte
            // message (15 bytes with its head), the mark ends at 36.
            if (marks) marks[*count] = {segment, at, read_u64(e + 5), read_f32(e + 1), read_u32(e + 13), read_f32(e + 17)};
            (*count)++;
        } else {
            return 0;
        }
    }
    return 1;
}

static u64 align16(u64 n) {
    // Rounds up to a multiple of 16: 36 becomes 48, and 48 stays 48.
    return (n + 15) & ~15ull;
}

NetcodeClip* net_clip_build(const NetcodeRegistry* registry, u64 schema_hash, u32 tick_rate, u32 net_interval,
                            u32 max_ghosts, u32 class_count, const u32* class_ids, const u8* class_lens,
                            const NetClipSegmentRecord* segments, u32 segment_count, Allocator* alloc) {
    // Playback needs a state to start from, and mark 0 is read out of the first keyframe's head,
    // so that keyframe has to be whole and at least 20 bytes long.
    if (!segment_count || !segments[0].whole || segments[0].keyframe_length < NET_CLIP_KEYFRAME_HEAD) {
        QV_LOG_ERROR("netcode", "netcode replay: segment % of % has no whole keyframe", 1u, segment_count);
        return nullptr;
    }
    // The first pass validates and counts without allocating, so a malformed segment can return
    // with nothing to free. The mark count starts at 1 for mark 0, which has no event of its own.
    u64 marks = 1, bytes = 0;
    for (u32 i = 0; i < segment_count; i++) {
        u32 m = 0;
        if (!net_clip_scan_events(segments[i].events, segments[i].events_length, i, nullptr, &m)) {
            QV_LOG_ERROR("netcode", "netcode replay: segment % of % has malformed events", i + 1, segment_count);
            return nullptr;
        }
        marks += m;
        // Has to count just what the copy loop below writes: the events of each segment, and the
        // keyframe only when it is whole.
        bytes += segments[i].events_length + (segments[i].whole ? segments[i].keyframe_length : 0);
    }
    // The block holds the clip struct, class ids, class lengths, segments, marks and then raw
    // bytes, each starting at a multiple of 16 from the base. As the clip sits at the base,
    // freeing it releases everything.
    const u64 ids_at = align16(sizeof(NetcodeClip));
    const u64 lens_at = align16(ids_at + 4ull * class_count);
    const u64 segments_at = align16(lens_at + (u64)class_count * NET_VALUE_SYMBOLS);
    const u64 marks_at = align16(segments_at + sizeof(NetClipSegment) * segment_count);
    const u64 bytes_at = align16(marks_at + sizeof(NetClipTickMark) * marks);
    u8* base = (u8*)net_alloc(alloc, bytes_at + bytes);
    NetcodeClip* clip = (NetcodeClip*)base;
    *clip = {registry,
             schema_hash,
             tick_rate,
             net_interval,
             max_ghosts,
             class_count,
             (const u32*)(base + ids_at),
             base + lens_at,
             segment_count,
             (NetClipSegment*)(base + segments_at),
             (u32)marks,
             (NetClipTickMark*)(base + marks_at)};
    if (class_count) {
        memcpy(base + ids_at, class_ids, 4ull * class_count);
        memcpy(base + lens_at, class_lens, (u64)class_count * NET_VALUE_SYMBOLS);
    }
    u8* out = base + bytes_at;
    const u8* k = segments[0].keyframe;
    // The keyframe head carries the same fields in the same order as a mark event, but without the
    // kind byte, hence offsets 0, 4, 12 and 16. Position 0 means that no event has been applied
    // yet.
    clip->tick_marks[0] = {0, 0, read_u64(k + 4), read_f32(k), read_u32(k + 12), read_f32(k + 16)};
    u32 mark = 1;
    for (u32 i = 0; i < segment_count; i++) {
        const NetClipSegmentRecord* r = &segments[i];
        // The first mark of a segment is the last one written before it, as its keyframe holds the
        // state at that moment. If segment 0 has 3 marks they take indexes 1 to 3, and segment 1
        // gets first mark 3.
        NetClipSegment* s = &clip->segments[i];
        *s = {r->time, nullptr, 0, out, r->events_length, mark - 1};
        if (r->events_length) memcpy(out, r->events, r->events_length);
        out += r->events_length;
        if (r->whole) {
            s->keyframe = out;
            s->keyframe_length = r->keyframe_length;
            if (r->keyframe_length) memcpy(out, r->keyframe, r->keyframe_length);
            out += r->keyframe_length;
        }
        u32 m = 0;
        // The result can be ignored because the first pass accepted these same bytes. The scan
        // resets its count for each segment, so m is local and then added to the running index.
        net_clip_scan_events(s->events, s->events_length, i, clip->tick_marks + mark, &m);
        mark += m;
    }
    return clip;
}

void netcode_clip_free(NetcodeClip* clip, Allocator* alloc) {
    net_free(alloc, clip);
}

// ---- Loading ----

// The segment records of a file, in arrays that start at 16 and double; keyframes and events of
// a segment are gathered in buffers of their own.
struct LoadSegments {
    NetClipSegmentRecord* records;
    NetBuf* keyframes;
    NetBuf* events;
    u32 count;
    u32 capacity;
};

static void segments_add(LoadSegments* s, Allocator* alloc, u64 time) {
    // The three arrays share one index and one capacity, so they grow together.
    if (s->count == s->capacity) {
        u32 capacity = s->capacity ? s->capacity * 2 : 16;
        NetClipSegmentRecord* r = (NetClipSegmentRecord*)net_alloc(alloc, sizeof(NetClipSegmentRecord) * capacity);
        NetBuf* k = (NetBuf*)net_alloc(alloc, sizeof(NetBuf) * capacity);
        NetBuf* e = (NetBuf*)net_alloc(alloc, sizeof(NetBuf) * capacity);
        if (s->count) {
            memcpy(r, s->records, sizeof(NetClipSegmentRecord) * s->count);
            // Copying the NetBuf structs hands their data pointers to the new arrays. Only the old
            // arrays are freed below, not the bytes the buffers point to.
            memcpy(k, s->keyframes, sizeof(NetBuf) * s->count);
            memcpy(e, s->events, sizeof(NetBuf) * s->count);
        }
        net_free(alloc, s->records);
        net_free(alloc, s->keyframes);
        net_free(alloc, s->events);
        *s = {r, k, e, s->count, capacity};
    }
    s->records[s->count] = {time, nullptr, 0, 0, nullptr, 0};
    s->keyframes[s->count] = {};
    s->events[s->count] = {};
    s->count++;
}

static void segments_free(LoadSegments* s, Allocator* alloc) {
    for (u32 i = 0; i < s->count; i++) {
        net_buf_free(&s->keyframes[i], alloc);
        net_buf_free(&s->events[i], alloc);
    }
    net_free(alloc, s->records);
    net_free(alloc, s->keyframes);
    net_free(alloc, s->events);
}

// Walks the records from at to the end; 0 at the first malformed one (a cut-off tail is dropped).
static u32 records_read(const u8* data, u64 size, u64 at, LoadSegments* s, Allocator* alloc) {
    // The caller guarantees that at is not beyond size, otherwise this unsigned subtraction would
    // wrap. Fewer than 5 bytes left cannot hold a record head and are dropped.
    while (size - at >= 5) {
        u8 kind = data[at];
        u64 length = read_u32(data + at + 1);
        // A record that runs past the end stops the walk but still counts as success, so a
        // recording cut short keeps the records before the cut.
        if (size - at - 5 < length) break;
        const u8* bytes = data + at + 5;
        at += 5 + length;
        if (kind == NET_CLIP_SEGMENT) {
            if (length != 8) return 0;
            segments_add(s, alloc, read_u64(bytes));
        } else if (kind == NET_CLIP_KEYFRAME || kind == NET_CLIP_EVENTS) {
            if (!s->count) return 0;
            NetBuf* b = kind == NET_CLIP_KEYFRAME ? &s->keyframes[s->count - 1] : &s->events[s->count - 1];
            // Several records of one kind in a segment are joined in file order, which lets a
            // keyframe or its events arrive in pieces.
            net_buf_append(b, alloc, bytes, length);
        } else if (kind == NET_CLIP_KEYFRAME_WHOLE) {
            if (!s->count || length != 0) return 0;
            // Only this record makes a keyframe usable. If the file ends before it, the keyframe
            // bytes gathered so far are left out of the clip and the events are kept.
            s->records[s->count - 1].whole = 1;
        } else {
            return 0;
        }
    }
    return 1;
}

NetcodeClip* netcode_clip_load(const char* path, const NetcodeRegistry* registry, Allocator* alloc) {
    OsFileData file = os_read_file(path, alloc);
    if (!file.ok) {
        net_free(alloc, file.data);
        QV_LOG_ERROR("netcode", "netcode_clip_load: % cannot be read", path);
        return nullptr;
    }
    const u8* d = (const u8*)file.data;
    const u64 size = file.size;
    NetcodeClip* clip = nullptr;
    u32 n = size >= NET_CLIP_HEADER_BYTES ? read_u32(d + 32) : 0;
    // The limit is tested before the count is used for a size. A count above it leaves only the
    // fixed header to check here, so another protocol or schema is reported first, and the count
    // itself is refused as a malformed header further down.
    u32 with_classes = n < NET_CLIP_CLASS_LIMIT;
    u64 records_at = NET_CLIP_HEADER_BYTES + (with_classes ? (4ull + NET_VALUE_SYMBOLS) * n : 0);
    if (size < NET_CLIP_HEADER_BYTES || size < records_at || read_u32(d) != NET_CLIP_MAGIC) {
        QV_LOG_ERROR("netcode", "netcode_clip_load: % is not a netcode replay", path);
        net_free(alloc, file.data);
        return nullptr;
    }
    const u32 replay = read_u32(d + 4), wire = read_u32(d + 8);
    const u64 schema = read_u64(d + 12), here = netcode_schema_hash(registry);
    const u32 tick_rate = read_u32(d + 20), net_interval = read_u32(d + 24), max_ghosts = read_u32(d + 28);
    // What the clean-up at done touches is declared and emptied before the first goto, since C++
    // does not allow a jump over an initialisation.
    const u32* ids = nullptr;
    u32* ids_copy = nullptr;
    LoadSegments segments = {};
    u32 malformed = 0;
    NetCodes codes = {};
    if (replay != NET_CLIP_REPLAY_VERSION || wire != NET_CLIP_WIRE_VERSION) {
        QV_LOG_ERROR("netcode",
                     "netcode_clip_load: % was recorded with another netcode protocol (replay % wire %, here % and %); "
                     "refused",
                     path, replay, wire, NET_CLIP_REPLAY_VERSION, NET_CLIP_WIRE_VERSION);
        goto done;
    }
    if (schema != here) {
        QV_LOG_ERROR("netcode", "netcode_clip_load: % was recorded with other netcode types (schema % here %); refused",
                     path, fmt_arg_hex(schema, 16), fmt_arg_hex(here, 16));
        goto done;
    }
    if (!tick_rate || !net_interval || !max_ghosts || max_ghosts > NET_CLIP_SLOT_LIMIT || (n && !with_classes)) {
        QV_LOG_ERROR("netcode", "netcode_clip_load: % has a malformed header", path);
        goto done;
    }
    // The file may state 2^24 slots; a client addresses 23-bit ids within its memory cap.
    if (!net_client_ghosts_fit(max_ghosts, registry, 0, "the clip")) goto done;
    if (n) {
        ids_copy = (u32*)net_alloc(alloc, 4ull * n);
        for (u32 i = 0; i < n; i++) ids_copy[i] = read_u32(d + NET_CLIP_HEADER_BYTES + 4ull * i);
        ids = ids_copy;
        // The codes are built only to learn whether the registry accepts these classes and
        // lengths, and are freed at once. The clip stores the raw ids and lengths instead.
        if (net_codes_init_classes(&codes, registry, ids, n, d + NET_CLIP_HEADER_BYTES + 4ull * n, alloc))
            net_codes_free(&codes, alloc);
        else
            malformed = 1;
    }
    if (!malformed) malformed = !records_read(d, size, records_at, &segments, alloc);
    if (malformed) {
        QV_LOG_ERROR("netcode", "netcode_clip_load: % is malformed", path);
    } else {
        // Segments before the first whole keyframe are skipped, because net_clip_build demands one
        // in its first segment. Later segments without one stay in.
        u32 first = 0;
        while (first < segments.count && !segments.records[first].whole) first++;
        if (first == segments.count) {
            QV_LOG_ERROR("netcode", "netcode_clip_load: % holds no whole keyframe", path);
        } else {
            // The pointers are filled in only now because a buffer may move while records are
            // still being appended to it.
            for (u32 i = 0; i < segments.count; i++) {
                NetClipSegmentRecord* r = &segments.records[i];
                r->keyframe = segments.keyframes[i].data;
                r->keyframe_length = segments.keyframes[i].length;
                r->events = segments.events[i].data;
                r->events_length = segments.events[i].length;
            }
            clip = net_clip_build(registry, schema, tick_rate, net_interval, max_ghosts, n, ids,
                                  d + NET_CLIP_HEADER_BYTES + 4ull * n, segments.records + first,
                                  segments.count - first, alloc);
        }
    }
// Success and refusal both end here. net_clip_build has copied the ids, lengths, keyframes and
// events into the clip, so the file bytes and the gathered segments can go in either case.
done:
    segments_free(&segments, alloc);
    net_free(alloc, ids_copy);
    net_free(alloc, file.data);
    return clip;
}
