// host.h: the host message channel: typed binary messages between the application and the program
// that hosts the engine (a web page or a native program with a sink). Both sides declare the same
// schema (tag, fixed payload size, direction) and prove it by a 64-bit hash in a hello record.
// What the application sends during a frame collects in one outbound batch that the flush hands to
// the host's sink once per frame; batches from the host collect between frames and the pump parses,
// checks and delivers them at the start of the next frame. Requests with time-outs, replies matched
// by request id, and error replies ride on top.
// Callers: the engine (create, pump, flush, destroy: qv_engine_host.cpp) and, through the qv_host_
// operations below, the application and the host.
// Threads: sends and requests from any thread (sends reserve outbound space lock-free); batches from
// the host on any thread except qv_host_reserve_batch, which is the main thread's (the pump reads
// what it reserved); pump and flush on the main thread. Lock order: the pump takes the inbound lock,
// then the request lock, never both at once.
// Never: trusts a size the host wrote (every record is bounded by what is left of its batch, every
// batch by 128 MiB, before anything is allocated); delivers a record of another schema, direction or
// size; blocks a sender on the sink.
#pragma once

#include "app/app.h"
#include "lib/base.h"

#define HOST_RECORD_HEADER_SIZE 24u
#define HOST_HELLO_SIZE 32u
#define HOST_DEFAULT_OUTBOUND_BYTES QV_MB(4)
#define HOST_INBOUND_MAX_BYTES QV_MB(128)

enum {
    HOST_TAG_HELLO = 0,
    HOST_TAG_ERROR = 1,
};

enum {
    HOST_FLAG_REPLY = 1u,  // this record answers the request with its id
    HOST_FLAG_ERROR = 2u,  // with HOST_FLAG_REPLY: the answer is an error (tag 1, the text says why)
};

// poll results
enum {
    HOST_REPLY_WAITING = 0,
    HOST_REPLY_DONE = 1,
    HOST_REPLY_FAILED = 2,  // an error reply, a time-out, or no such request
};

// A record's header on the wire (little-endian); the payload, the text and zero fill up to a
// multiple of 8 bytes follow.
struct HostRecordHeader {
    u32 tag;
    u32 request_id;
    u32 flags;
    u32 payload_size;
    u32 text_size;
    u32 reserved;
};
static_assert(sizeof(HostRecordHeader) == HOST_RECORD_HEADER_SIZE, "host record header is 24 bytes");
static_assert(offsetof(HostRecordHeader, payload_size) == 12 && offsetof(HostRecordHeader, text_size) == 16,
              "host record header layout");

// One received record. Payload and text point into the channel's memory: a received message's
// during the frame that delivers it, a polled reply's until the pump after the poll.
struct HostMessage {
    u32 tag;
    u32 request_id;
    u32 flags;
    const u8* payload;
    u32 payload_size;
    const char* text;  // not terminated
    u32 text_size;
};

// The host's receiver: one outbound batch (records back to back) per call; the bytes are the
// channel's and are reused after the call.
typedef void HostSinkFn(const void* batch, u32 size, void* user);
// Called by the pump for every received message, in arrival order.
typedef void HostDeliverFn(const HostMessage* message, void* user);

struct HostChannelDesc {
    u32 outbound_bytes;  // 0: 4 MiB
    u64 schema_hash;
    const QvHostMessageDecl* decls;
    u32 decl_count;
    HostSinkFn* sink;
    void* sink_user;
};

struct HostChannelStats {
    u64 sent;
    u64 refused_sends;  // for a full outbound buffer
    u64 received;
    u64 refused_records;
    u64 unmatched_replies;
    u32 schema_mismatch;
};

struct HostChannel;

// ---- The channel (the engine's) ----

// Asserts when the outbound buffer cannot be had.
HostChannel* host_channel_create(const HostChannelDesc* desc);
// Main thread, start of a frame: swaps the inbound batches, frees the replies polled since the last
// pump, fails the requests past their time-out, parses what arrived and delivers it.
void host_channel_pump(HostChannel* channel, HostDeliverFn* deliver, void* user);
// Main thread, once per frame after the frame's lanes finished: hands the outbound batch to the sink.
void host_channel_flush(HostChannel* channel);
void host_channel_destroy(HostChannel* channel);
void host_channel_stats(const HostChannel* channel, HostChannelStats* out);

// The operations behind the qv_host_ ones, on a given channel; text is a NUL-terminated string or
// null.
u32 host_channel_send(HostChannel* channel, u32 tag, const void* payload, u32 payload_size, const char* text,
                      u32 request_id, u32 flags);
u32 host_channel_request(HostChannel* channel, u32 tag, const void* payload, u32 payload_size, const char* text,
                         f64 timeout_seconds);
u32 host_channel_poll_reply(HostChannel* channel, u32 request_id, HostMessage* out);
u32 host_channel_reply_error(HostChannel* channel, const HostMessage* message, const char* text);
const HostMessage* host_channel_received(HostChannel* channel, u32* count);
u32 host_channel_deliver_batch(HostChannel* channel, const void* bytes, u32 size);
void* host_channel_reserve_batch(HostChannel* channel, u32 size);
void host_channel_set_sink(HostChannel* channel, HostSinkFn* sink, void* user);

// ---- Engine operations (defined by the engine's entry library) ----
// Each one that needs a channel fails with an ERROR line when the application declares no message.

u32 qv_host_available(void);
u32 qv_host_send(u32 tag, const void* payload, u32 payload_size, const char* text, u32 request_id, u32 flags);
// The new request's id, or 0 when the message could not be sent. A time-out of 0 or less: none.
u32 qv_host_request(u32 tag, const void* payload, u32 payload_size, const char* text, f64 timeout_seconds);
// HOST_REPLY_*; a finished request leaves the table (out, when given, gets its reply).
u32 qv_host_poll_reply(u32 request_id, HostMessage* out);
u32 qv_host_reply_error(const HostMessage* message, const char* text);
const HostMessage* qv_host_received(u32* count);
// The host hands over a batch; it is copied.
u32 qv_host_deliver_batch(const void* bytes, u32 size);
// Main thread: room for a batch of size bytes that the caller writes at once (before the next
// frame); null when refused.
void* qv_host_reserve_batch(u32 size);
// Kept and given to a channel made later, too.
void qv_host_set_sink(HostSinkFn* sink, void* user);
