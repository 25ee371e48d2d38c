// net_replay.h: replay clips, client keyframes, recording and playback. A clip holds what one
// client received over a stretch of time: per segment the client's whole state when the segment
// began (a keyframe) and the server messages and frame marks recorded after it. In memory a clip is
// one NetcodeClip allocation; on disk it is a "QVRP" file: a header with the schema hash, the
// client's settings and its codebook classes, then [u8 kind][u32 length][bytes] records (1 segment
// start, 2 keyframe bytes, 3 keyframe whole, 4 event bytes), all little-endian without padding. A
// recorder attached to a client keeps segments in memory and streams them into "<path>.tmp",
// renamed when the recording ends; a playback restores a keyframe into a client of its own and
// feeds it the recorded messages frame by frame.
// Callers: games and tools (load, save, record, play); the client's receive step and frame step
// (the recorder's hooks).
// Threads: main lane, except netcode_playback_step, which every lane of the frame calls; a clip is
// read-only once built.
// Errors: a refused file, clip or keyframe is one ERROR line in category "netcode" and a null clip
// (or 0); a failed stream write keeps the recording in memory.
// Never: trusts a size from a file or keyframe before it is proven against the bytes present;
// touches a client for a keyframe that does not hold; leaves a half-written file under a clip's
// name.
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
// Room for capacity bytes in all, the bytes held kept.
void net_buf_reserve(NetBuf* buf, Allocator* alloc, u64 capacity);
// Grows the buffer by length bytes and returns where they start, for the caller to fill.
u8* net_buf_extend(NetBuf* buf, Allocator* alloc, u64 length);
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
inline u32 net_write_le(u8* bytes, u32* cursor, u64 value, u32 n) {
    for (u32 i = 0; i < n; i++) bytes[*cursor + i] = (u8)(value >> (8 * i));
    *cursor += n;
    return n;
}
// Appends the file header.
void net_clip_write_header(NetBuf* buf, Allocator* alloc, u64 schema_hash, u32 tick_rate, u32 net_interval,
                           u32 max_ghosts, u32 class_count, const u32* class_ids, const u8* class_lens);
// Writes [kind][u32 length] and the bytes; 1 when all were written.
u32 net_clip_write_part(struct OsAppendFile* file, u32 kind, const void* bytes, u64 length);
// Walks one segment's events ([1][u32 length][message] and 21-byte marks): 1 when every event is
// whole and of a known kind, with the count of marks; each mark into marks (when not null) with
// the segment index and its position just after the mark.
u32 net_clip_scan_events(const u8* events, u64 length, u32 segment, NetClipTickMark* marks, u32* count);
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
// The bytes net_client_keyframe_write would write now: the head and every held ghost's record.
u64 net_client_keyframe_size(const NetcodeClient* client);
// The head and every ghost.
void net_client_keyframe_write(const NetcodeClient* client, NetBuf* buf, Allocator* alloc);
// Puts the client in the keyframe's state: ghosts whose type or identity differ are replaced,
// missing ones made, ones the keyframe lacks released. 0, with the client untouched, when the
// layout does not hold (counts, indexes, a ghost listed twice, types, state counts or lengths
// beyond the bytes).
u32 net_client_keyframe_restore(NetcodeClient* client, const u8* bytes, u64 length);

// ---- Recording ----

struct NetcodeRecordDesc {
    f32 keep_seconds;      // history kept; 0 or less keeps everything
    f32 keyframe_seconds;  // a new segment this often; 0 or less means 2
    const char* path;      // clip file streamed as "<path>.tmp", renamed at the end; null: memory only
};

struct NetRecordSegment {
    u64 time;
    NetBuf keyframe;
    NetBuf events;
    u32 whole;
    u64 keyframe_streamed;
    u64 events_streamed;
};

struct NetcodeRecorder {
    NetcodeClient* client;
    Allocator* alloc;
    const NetcodeRegistry* registry;
    u64 schema_hash;
    u32 tick_rate, net_interval, max_ghosts, class_count;
    u32* class_ids;
    u8* class_lens;
    u64 keep_us, keyframe_us;
    NetRecordSegment* segments;
    u32 segment_count, segment_capacity;
    NetBuf* spare;  // buffers of trimmed segments, emptied, for the segments that start next
    u32 spare_count, spare_capacity;
    u64 latest_time;
    struct OsAppendFile* file;
    char* path;  // the final name and "<path>.tmp", both owned
    char* temp_path;
    NetBuf stream;
    u32* captured;  // per ghost id: the keyframe serial it was last written to
    u32 serial;     // of the keyframe being built
    u32 building;   // a keyframe is being built
    u32 cursor;     // next ghost id the build covers
    u32 stopped;
    u64 frames;
    u64 hook_ns;
};

// Refused (null, one ERROR) when the client is recorded already or holds scene ghosts.
NetcodeRecorder* netcode_record_begin(NetcodeClient* client, const NetcodeRecordDesc* desc, Allocator* alloc);
// Detaches, streams what is pending, renames the stream file to its name, frees the recorder.
void netcode_record_end(NetcodeRecorder* recorder);
// A clip of the recorder's last `seconds` (all it holds when not above 0); null without a whole
// keyframe.
NetcodeClip* netcode_clip_from_recorder(const NetcodeRecorder* recorder, f32 seconds, Allocator* alloc);
// The client's hooks: a received message; the end of a client frame (main lane).
void net_recorder_message(NetcodeRecorder* recorder, const u8* bytes, u32 length);
void net_recorder_frame(NetcodeRecorder* recorder);
// A slot is about to change or go: its state joins the keyframe being built, once.
void net_recorder_capture(NetcodeRecorder* recorder, u32 id);
// Whether net_recorder_capture would write ghost id now: the scan asks for every ghost it names,
// and only while a keyframe is being built does the answer need the call.
inline u32 net_recorder_wants(const NetcodeRecorder* recorder, u32 id) {
    return recorder->building && !recorder->stopped && recorder->captured[id] != recorder->serial;
}
// The client goes (netcode_client_destroy): the recording stops without a line, what is pending is
// streamed (no keyframe-whole record) and the recorder forgets the client; what it holds stays
// for netcode_clip_from_recorder and netcode_record_end.
void net_recorder_detach(NetcodeRecorder* recorder);
// Ends the recording with "recording stopped: <reason>"; what it holds stays.
void net_recorder_stop(NetcodeRecorder* recorder, const char* reason);

// ---- Playback ----

struct NetcodePlaybackDesc {
    const NetcodeClip* clip;
    struct EcsWorld* world;  // where the playback's client makes its ghosts
    f32 start_seconds;
};

struct NetcodePlayback {
    const NetcodeClip* clip;
    Allocator* alloc;
    NetcodeClient* client;  // in playback mode: no clocks of its own, nothing sent
    u32 mark;               // current tick mark
    u32 keyframe_loaded;
    f64 time;  // seconds from the clip's first tick mark
    u32 steps;
    u32 interp_tick;
    f32 interp_fraction;
};

NetcodePlayback* netcode_playback_begin(const NetcodePlaybackDesc* desc, Allocator* alloc);
// Every lane of the frame calls it with the same playback.
void netcode_playback_step(NetcodePlayback* playback, f32 dt);
void netcode_playback_seek(NetcodePlayback* playback, f32 seconds);
void netcode_playback_end(NetcodePlayback* playback);
f32 netcode_playback_time(const NetcodePlayback* playback);
u32 netcode_playback_tick(const NetcodePlayback* playback, f32* fraction);
f32 netcode_playback_duration(const NetcodePlayback* playback);
// The entity of ghost id in the playback's world: the client's ghost, else its far ghost; 0 for none.
u64 netcode_playback_entity(const NetcodePlayback* playback, u32 id);
// Hands the newest stored state of ghost id not after tick to the reader (net_client.h); 1 when
// the reader took it, 0 when it did not, the state lacks the component or no state is that old.
struct NetComponentReader;
u32 netcode_playback_read(NetcodePlayback* playback, u32 id, const NetComponentReader* reader, u32 tick, void* user);
// Restores the newest keyframe at or before seconds (and logs a malformed one).
void net_replay_seek_keyframe(NetcodePlayback* playback, f32 seconds);
// Hands the messages between mark and the next to the client; its frame dt and time become the
// next mark's.
void net_replay_apply_rpcs(NetcodePlayback* playback, u32 mark);
