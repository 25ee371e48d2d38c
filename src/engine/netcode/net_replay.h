// net_replay.h: replay clips. A clip holds what one client received over a stretch of time: per
// segment the client's whole state when the segment began (a keyframe) and the server messages and
// frame marks recorded after it. In memory a clip is one NetcodeClip allocation; on disk it is a
// "QVRP" file: a header with the schema hash, the client's settings and its codebook classes, then
// [u8 kind][u32 length][bytes] records (1 segment start, 2 keyframe bytes, 3 keyframe whole, 4
// event bytes), all little-endian without padding.
// Callers: games and tools (load, save), the recorder and playback.
// Threads: main lane; a clip is read-only once built and may be read from any thread.
// Errors: a refused file or clip is one ERROR line in category "netcode" and a null clip (or 0).
// Never: trusts a size from a file before it is proven against the bytes present; allocates for a
// clip before its layout has been checked; leaves a half-written file under a clip's name.
#pragma once

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/memory.h"

#define NET_CLIP_MAGIC 0x50525651u  // "QVRP"
#define NET_CLIP_REPLAY_VERSION 1u
#define NET_CLIP_WIRE_VERSION 3u
#define NET_CLIP_HEADER_BYTES 36u
#define NET_CLIP_CLASS_LIMIT (1u << 20)
#define NET_CLIP_SLOT_LIMIT (1u << 24)  // what the file can state; a client addresses fewer
#define NET_CLIP_KEYFRAME_HEAD 20u      // frame dt, frame time, interpolation tick and fraction
#define NET_CLIP_MARK_BYTES 21u

enum NetClipRecordKind : u8 {
    NET_CLIP_SEGMENT = 1,
    NET_CLIP_KEYFRAME = 2,
    NET_CLIP_KEYFRAME_WHOLE = 3,
    NET_CLIP_EVENTS = 4,
};

enum NetClipEventKind : u8 {
    NET_CLIP_EVENT_MESSAGE = 1,  // [u32 length][the message]
    NET_CLIP_EVENT_MARK = 2,     // f32 frame dt, u64 frame time, u32 interpolation tick, f32 fraction
};

// A growable byte buffer.
struct NetBuf {
    u8* data;
    u64 length;
    u64 capacity;
};

void net_buf_append(NetBuf* buf, Allocator* alloc, const void* bytes, u64 length);
void net_buf_free(NetBuf* buf, Allocator* alloc);

// One segment as a recorder or loader holds it, before a clip is built from it.
struct NetClipSegmentRecord {
    u64 time;
    const u8* keyframe;
    u64 keyframe_length;
    u32 whole;
    const u8* events;
    u64 events_length;
};

struct NetClipSegment {
    u64 time;
    const u8* keyframe;  // null (length 0) when the keyframe never became whole
    u64 keyframe_length;
    const u8* events;
    u64 events_length;
    u32 first_mark;  // the mark at which the keyframe was taken
};

// The end of one recorded client frame (mark 0 comes from the first keyframe).
struct NetClipTickMark {
    u32 segment;
    u64 position;  // in the segment's events, just after the mark
    u64 frame_time;
    f32 frame_dt;
    u32 interp_tick;
    f32 interp_fraction;
};

struct NetcodeClip {
    const NetcodeRegistry* registry;
    u64 schema_hash;
    u32 tick_rate;
    u32 net_interval;
    u32 max_ghosts;
    u32 class_count;
    const u32* class_ids;
    const u8* class_lens;  // class_count x NET_VALUE_SYMBOLS code lengths
    u32 segment_count;
    NetClipSegment* segments;
    u32 tick_mark_count;
    NetClipTickMark* tick_marks;
};

// ---- Files ----

// A clip file read whole and checked (header, protocol, schema, codebook, records, events); null
// after one ERROR line.
NetcodeClip* netcode_clip_load(const char* path, const NetcodeRegistry* registry, Allocator* alloc);
// Writes "<path>.tmp" and renames it to path once every byte is out; 1 on success.
u32 netcode_clip_save(const NetcodeClip* clip, const char* path);
// A clip is one allocation.
void netcode_clip_free(NetcodeClip* clip, Allocator* alloc);

// ---- Building blocks ----

// Writes the n low bytes of value little-endian at *cursor and moves it on; returns n.
u32 net_write_le(u8* bytes, u32* cursor, u64 value, u32 n);
// Appends the file header.
void net_clip_write_header(NetBuf* buf, Allocator* alloc, u64 schema_hash, u32 tick_rate, u32 net_interval,
                           u32 max_ghosts, u32 class_count, const u32* class_ids, const u8* class_lens);
// Writes [kind][u32 length] and the bytes; 1 when all were written.
u32 net_clip_write_part(struct OsAppendFile* file, u32 kind, const void* bytes, u64 length);
// Checks every segment's events and lays the clip out in one allocation (segments whose keyframe
// is not whole keep their events only); null after an ERROR line.
NetcodeClip* net_clip_build(const NetcodeRegistry* registry, u64 schema_hash, u32 tick_rate, u32 net_interval,
                            u32 max_ghosts, u32 class_count, const u32* class_ids, const u8* class_lens,
                            const NetClipSegmentRecord* segments, u32 segment_count, Allocator* alloc);

// ---- Keyframes of a client ----

struct NetcodeClient;
// The head of a keyframe: frame, clocks, acknowledgements, queued snapshots and blocks, the
// fragments being put together.
void net_client_keyframe_head_write(const NetcodeClient* client, NetBuf* buf, Allocator* alloc);
// One ghost's record (nothing for a free slot or an empty ring).
void net_client_keyframe_ghost_write(const NetcodeClient* client, u32 id, NetBuf* buf, Allocator* alloc);
// The head and every ghost.
void net_client_keyframe_write(const NetcodeClient* client, NetBuf* buf, Allocator* alloc);
// Puts the client in the keyframe's state: ghosts whose type or identity differ are replaced,
// missing ones made, ones the keyframe lacks released. 0, with the client untouched, when the
// layout does not hold (counts, indexes, types, state counts or lengths beyond the bytes).
u32 net_client_keyframe_restore(NetcodeClient* client, const u8* bytes, u64 length);
