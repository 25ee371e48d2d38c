// The host message channel: the outbound batch, the double-buffered inbound batches, the parser, and requests.
#include "engine/host/host.h"

#include <string.h>

#include "lib/allocator_tlsf.h"
#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_time.h"

#define HOST_HEAP_RESERVE QV_MB(256)
#define HOST_HEAP_COMMIT_STEP QV_KB(256)
#define HOST_INBOUND_MIN_GROWTH QV_KB(64)
#define HOST_RECEIVED_START 64u
#define HOST_PENDING_START 16u
// While the flush hands the batch to the sink the write position carries this bit: senders wait
// for it to clear instead of writing into bytes the sink may be reading.
#define HOST_OUT_CLOSED 0x80000000u
// The write position never exceeds this, so it stays clear of bit 31, which marks the batch as
// closed.
#define HOST_OUTBOUND_MAX (1u << 30)

// One batch from the host. A record is bounded by its own batch, never by the one after it.
struct HostInboundPart {
    // A part with its own block is read from there; one without is read from the shared bytes at
    // start. It stores an offset and not a pointer because those bytes can move while later
    // batches are added.
    u8* own;    // a reserved batch's own block: the host writes it after the lock is gone, so it never moves
    u32 start;  // without one: where the copy starts in the batches' bytes
    u32 size;
};

// Parts are kept in arrival order across both kinds of batch, and the pump parses them in that
// order. used counts only the copied bytes, so it never exceeds waiting, which is what the inbound
// limit is checked against.
struct HostInbound {
    u8* bytes;  // the copies of delivered batches, back to back
    u32 used;
    u32 capacity;
    u32 waiting;  // bytes of all its batches, reserved ones too
    HostInboundPart* parts;
    u32 part_count, part_capacity;
};

// An entry lives from the request until a poll finds it finished. A request that timed out also
// stays, as failed, until someone polls it.
struct HostPending {
    u32 id;
    u32 state;  // HOST_REPLY_WAITING, HOST_REPLY_DONE, HOST_REPLY_FAILED
    u64 start_ns;
    u64 timeout_ms;  // 0: none
    HostMessage reply;
    void* copy;  // the reply's payload and text, from the heap
};

// Outbound, senders on any thread claim ranges of out through write_pos and writers, and the flush
// closes the batch, passes it to the sink and opens it again. Inbound, host threads fill
// inbound[filling] while the pump parses the other one without holding the lock. Records that pass
// the checks go to received or, if they are replies, to the matching entry in pending. The arrays,
// reserved blocks and reply copies come from the channel's own heap; out and this record come
// straight from the OS.
struct HostChannel {
    u64 schema_hash;
    const QvHostMessageDecl* decls;
    u32 decl_count;

    TlsfHeap* heap;
    LockedAllocator locked;  // hosts deliver from their threads while the pump allocates
    Allocator alloc;

    u8* out;
    u32 out_size;
    u32 write_pos;  // atomic; starts at 32, after the hello
    u32 writers;    // atomic: senders between their reservation and their last byte
    u32 hello_delivered;
    u32 full_reported;     // atomic, per frame
    u32 no_host_reported;  // atomic, per run
    u32 sink_attached;     // atomic

    OsMutex inbound_lock;  // the sink and the two inbound batches
    HostSinkFn* sink;
    void* sink_user;
    HostInbound inbound[2];
    // Changed only by the pump under the inbound lock, which is what lets the pump read the other
    // batch unlocked afterwards.
    u32 filling;  // the batch the host writes into; the other one is parsed

    HostMessage* received;
    u32 received_count, received_capacity;
    u32 hello_received, schema_mismatch, refusal_reported;

    OsMutex request_lock;  // pending requests and the release list
    HostPending* pending;
    u32 pending_count, pending_capacity;
    // Reply copies already handed out by a poll; the next pump frees them.
    void** release;
    u32 release_count, release_capacity;

    u32 next_id;                                                                  // atomic
    u64 sent, refused_sends, received_total, refused_records, unmatched_replies;  // atomic
};

// The 31 is the 24-byte header plus 7 for rounding up to a multiple of 8. A payload of 8 with a
// text of 5 gives 44, rounded down to 40; a payload of 8 alone gives 32, the size of the hello.
static u64 record_size(u64 payload_size, u64 text_size) {
    return (payload_size + text_size + 31) & ~(u64)7;
}

// Linear search; with duplicate tags the first declaration wins.
static const QvHostMessageDecl* find_decl(const HostChannel* c, u32 tag) {
    for (u32 i = 0; i < c->decl_count; i++)
        if (c->decls[i].tag == tag) return &c->decls[i];
    return nullptr;
}

// The size must match exactly, so whoever receives the message can read the fixed payload without
// checking its length again.
static u32 is_from_host(const HostChannel* c, u32 tag, u32 payload_size) {
    const QvHostMessageDecl* d = find_decl(c, tag);
    return d && d->from_host && d->payload_size == payload_size;
}

// Grows an array of the channel's heap to hold one more entry; 0 when there is no memory.
static u32 grow_for_one(HostChannel* c, void** items, u32* capacity, u32 count, u64 item_size) {
    // On failure the old array and its capacity stay as they were, so the caller can refuse the
    // one entry and carry on. Capacity goes 0, 16, 32 and so on, or doubles from the starting
    // size. Any pointer into the array is stale after a successful growth.
    if (count < *capacity) return 1;
    u32 next = *capacity ? *capacity * 2 : 16;
    void* p = c->alloc.realloc(c->alloc.user, *items, (u64)next * item_size, 0);
    if (!p) return 0;
    *items = p;
    *capacity = next;
    return 1;
}

// size is the padded size from record_size. The caller has already reserved that many bytes, so
// nothing is checked here.
static void write_record(u8* at, u32 tag, u32 id, u32 flags, const void* payload, u32 payload_size, const char* text,
                         u32 text_size, u64 size) {
    HostRecordHeader h = {tag, id, flags, payload_size, text_size, 0};
    memcpy(at, &h, sizeof h);
    if (payload_size) memcpy(at + HOST_RECORD_HEADER_SIZE, payload, payload_size);
    if (text_size) memcpy(at + HOST_RECORD_HEADER_SIZE + payload_size, text, text_size);
    u64 used = HOST_RECORD_HEADER_SIZE + (u64)payload_size + text_size;
    // The buffer is reused every frame, so the fill must be cleared or bytes of an older record
    // would go out with this one.
    memset(at + used, 0, size - used);
}

// Fields that are not set here, such as the counters, flags and inbound batches, count on os_alloc
// returning zeroed memory.
HostChannel* host_channel_create(const HostChannelDesc* desc) {
    HostChannel* c = (HostChannel*)os_alloc(sizeof(HostChannel));
    QV_ASSERTF(c, "host channel: no memory for its record");
    c->schema_hash = desc->schema_hash;
    c->decls = desc->decls;
    c->decl_count = desc->decl_count;
    c->heap = tlsf_create(HOST_HEAP_RESERVE, HOST_HEAP_COMMIT_STEP, __FILE__, __LINE__);
    // Running out of heap must come back as null instead of ending the program: a batch, request
    // or reply that finds no memory is refused or failed on its own.
    c->heap->oom_fatal = 0;
    tlsf_allocator(&c->locked.inner, c->heap);
    c->locked.mutex = os_mutex_create();
    // From here on, allocations go through the locked allocator, since host threads, requesting
    // threads and the pump share the heap.
    locked_allocator(&c->alloc, &c->locked);

    u32 size = desc->outbound_bytes ? desc->outbound_bytes : (u32)HOST_DEFAULT_OUTBOUND_BYTES;
    QV_ASSERTF(size >= HOST_HELLO_SIZE && size <= HOST_OUTBOUND_MAX, "host channel: an outbound buffer of % bytes",
               size);
    c->out = (u8*)os_alloc(size);
    QV_ASSERTF(c->out, "host channel: no memory for its % outbound frame buffer", size);
    c->out_size = size;
    // The hello is written once and stays in the first 32 bytes for the channel's life, because
    // each flush resets the write position to just after it.
    write_record(c->out, HOST_TAG_HELLO, 0, 0, &c->schema_hash, 8, nullptr, 0, HOST_HELLO_SIZE);
    c->write_pos = HOST_HELLO_SIZE;

    c->inbound_lock = os_mutex_create();
    c->request_lock = os_mutex_create();
    c->received = (HostMessage*)c->alloc.alloc(c->alloc.user, HOST_RECEIVED_START * sizeof(HostMessage), 8, 0);
    // A failed first allocation is not fatal: with capacity 0, grow_for_one tries again when the
    // first entry arrives. The same holds for the two arrays below.
    c->received_capacity = c->received ? HOST_RECEIVED_START : 0;
    c->pending = (HostPending*)c->alloc.alloc(c->alloc.user, HOST_PENDING_START * sizeof(HostPending), 8, 0);
    c->pending_capacity = c->pending ? HOST_PENDING_START : 0;
    c->release = (void**)c->alloc.alloc(c->alloc.user, HOST_PENDING_START * sizeof(void*), 8, 0);
    c->release_capacity = c->release ? HOST_PENDING_START : 0;
    c->next_id = 1;
    host_channel_set_sink(c, desc->sink, desc->sink_user);
    return c;
}

// No other thread may be using the channel any more: nothing here waits for senders or for hosts
// that are delivering. The arrays, reserved blocks and reply copies go with the heap, and so do
// the messages that point into them.
void host_channel_destroy(HostChannel* c) {
    if (!c) return;
    os_free(c->out, c->out_size);
    os_mutex_destroy(c->inbound_lock);
    os_mutex_destroy(c->request_lock);
    os_mutex_destroy(c->locked.mutex);
    tlsf_destroy(c->heap);
    os_free(c, sizeof *c);
}

void host_channel_set_sink(HostChannel* c, HostSinkFn* sink, void* user) {
    // The function and its user pointer change together under the lock, so the flush never pairs
    // one sink with the user pointer of another.
    os_mutex_lock(c->inbound_lock);
    c->sink = sink;
    c->sink_user = user;
    os_mutex_unlock(c->inbound_lock);
    // Senders read only this flag, which spares them the lock. A send can therefore pass the check
    // just before the sink is removed; its record is then dropped by the flush.
    __atomic_store_n(&c->sink_attached, sink ? 1u : 0u, __ATOMIC_RELEASE);
}

// Each counter is read on its own, so the numbers need not belong to the same instant while other
// threads are sending.
void host_channel_stats(const HostChannel* c, HostChannelStats* out) {
    out->sent = __atomic_load_n(&c->sent, __ATOMIC_RELAXED);
    out->refused_sends = __atomic_load_n(&c->refused_sends, __ATOMIC_RELAXED);
    out->received = __atomic_load_n(&c->received_total, __ATOMIC_RELAXED);
    out->refused_records = __atomic_load_n(&c->refused_records, __ATOMIC_RELAXED);
    out->unmatched_replies = __atomic_load_n(&c->unmatched_replies, __ATOMIC_RELAXED);
    out->schema_mismatch = c->schema_mismatch;
}

// ---- Sending ----

// The channel whose sink this thread is running inside the flush: the batch opens again only after
// the sink returns, so a send from there could never get its room.
static thread_local const HostChannel* t_host_flushing;

// Reserves size bytes of the outbound batch; with *at set the caller writes there and then leaves
// the writers. 0 when the batch has no room.
static u32 out_reserve(HostChannel* c, u64 size, u8** at) {
    for (;;) {
        // The sender counts itself as a writer before it looks at the position. If its claim lands
        // before the flush sets the closed bit, the flush is then sure to see the writer and wait
        // for its bytes.
        __atomic_add_fetch(&c->writers, 1u, __ATOMIC_ACQ_REL);
        u32 pos = __atomic_load_n(&c->write_pos, __ATOMIC_ACQUIRE);
        // Leaving the writers before spinning is essential: the flush waits for the count to reach
        // zero, so a sender that waited while still counted would block it forever.
        if (pos & HOST_OUT_CLOSED) {
            __atomic_sub_fetch(&c->writers, 1u, __ATOMIC_RELEASE);
            cpu_pause();
            continue;
        }
        // Subtracting on the right avoids overflow, as pos never exceeds out_size. With out_size
        // 4096 and pos 4064, a 32-byte record still fits and a 40-byte one is refused.
        if (size > (u64)(c->out_size - pos)) {
            __atomic_sub_fetch(&c->writers, 1u, __ATOMIC_RELEASE);
            return 0;
        }
        // Fails when another sender claimed space first or the flush closed the batch in between;
        // the loop then starts over with a fresh position.
        if (__atomic_compare_exchange_n(&c->write_pos, &pos, pos + (u32)size, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            *at = c->out + pos;
            // Returns still counted as a writer. The caller must write its whole record and then
            // decrement writers, or the next flush never ends.
            return 1;
        }
        __atomic_sub_fetch(&c->writers, 1u, __ATOMIC_RELEASE);
    }
}

u32 host_channel_send(HostChannel* c, u32 tag, const void* payload, u32 payload_size, const char* text, u32 request_id,
                      u32 flags) {
    if (!__atomic_load_n(&c->sink_attached, __ATOMIC_ACQUIRE)) {
        if (!__atomic_exchange_n(&c->no_host_reported, 1u, __ATOMIC_ACQ_REL))
            QV_LOG_ERROR("host",
                         "host messages: no host is attached (no page or app sink), so nothing sent is delivered");
        return 0;
    }
    // Error replies use a built-in tag that needs no declaration, so they skip the schema check,
    // but only with the reply flag and a request id.
    u32 error_reply = tag == HOST_TAG_ERROR && (flags & HOST_FLAG_REPLY) && request_id;
    const QvHostMessageDecl* d = find_decl(c, tag);
    if (!error_reply && (!d || d->from_host || d->payload_size != payload_size)) {
        QV_LOG_ERROR("host", "host messages: send of tag % (% bytes) matches no TO_HOST message of this schema", tag,
                     payload_size);
        return 0;
    }
    // Without this check the send would spin in out_reserve on a bit that only this same thread
    // can clear, after the sink returns.
    if (t_host_flushing == c) {
        __atomic_add_fetch(&c->refused_sends, 1u, __ATOMIC_RELAXED);
        QV_LOG_ERROR("host", "host messages: send of tag % from inside the sink refused; send it before the flush",
                     tag);
        return 0;
    }
    u64 text_size = text ? strlen(text) : 0;
    u64 size = record_size(payload_size, text_size);
    u8* at = nullptr;
    // Testing the text alone first keeps its length within 32 bits, so the cast for the header
    // below loses nothing.
    if (text_size > c->out_size || !out_reserve(c, size, &at)) {
        __atomic_add_fetch(&c->refused_sends, 1u, __ATOMIC_RELAXED);
        // The exchange lets one thread log per frame; the flush clears the flag. Every refusal is
        // still counted.
        if (!__atomic_exchange_n(&c->full_reported, 1u, __ATOMIC_ACQ_REL))
            QV_LOG_ERROR("host", "host messages: this frame's % outbound buffer is full; % bytes refused", c->out_size,
                         size);
        return 0;
    }
    write_record(at, tag, request_id, flags, payload, payload_size, text, (u32)text_size, size);
    // The release order makes the record's bytes visible to the flush once it sees the count drop
    // to zero.
    __atomic_sub_fetch(&c->writers, 1u, __ATOMIC_RELEASE);
    __atomic_add_fetch(&c->sent, 1u, __ATOMIC_RELAXED);
    return 1;
}

// Moves the last entry into the gap, so the order of entries is not kept, and an index or pointer
// taken earlier may now name another request. Call it under the request lock.
static void pending_remove_at(HostChannel* c, u32 i) {
    c->pending[i] = c->pending[--c->pending_count];
}

static i32 pending_find(const HostChannel* c, u32 id) {
    for (u32 i = 0; i < c->pending_count; i++)
        if (c->pending[i].id == id) return (i32)i;
    return -1;
}

// The entry is added before the message is sent. Requests may come from any thread, so a flush and
// a pump could run right after the send, and a reply that found no entry would be dropped as
// unmatched.
u32 host_channel_request(HostChannel* c, u32 tag, const void* payload, u32 payload_size, const char* text,
                         f64 timeout_seconds) {
    u32 id = __atomic_fetch_add(&c->next_id, 1u, __ATOMIC_ACQ_REL);
    if (!id) id = __atomic_fetch_add(&c->next_id, 1u, __ATOMIC_ACQ_REL);  // 0 names no request
    os_mutex_lock(c->request_lock);
    u32 room = grow_for_one(c, (void**)&c->pending, &c->pending_capacity, c->pending_count, sizeof(HostPending));
    if (room) {
        HostPending p = {};
        p.id = id;
        p.start_ns = os_now_ns();
        p.timeout_ms = timeout_seconds > 0 ? (u64)(timeout_seconds * 1000.0) : 0;
        // A very short time-out would round down to 0, which means none. For example 0.0004
        // seconds gives 0.4 ms, cut to 0 and raised here to 1.
        if (timeout_seconds > 0 && !p.timeout_ms) p.timeout_ms = 1;
        c->pending[c->pending_count++] = p;
    }
    os_mutex_unlock(c->request_lock);
    if (!room) {
        QV_LOG_ERROR("host", "host messages: no memory for another pending request (tag %)", tag);
        return 0;
    }
    if (host_channel_send(c, tag, payload, payload_size, text, id, 0)) return id;
    // Other threads may have added requests since: the refused one is found by its id.
    os_mutex_lock(c->request_lock);
    // The message never went out, so no reply can come; the entry is taken back and the caller
    // gets 0.
    i32 i = pending_find(c, id);
    if (i >= 0) pending_remove_at(c, (u32)i);
    os_mutex_unlock(c->request_lock);
    return 0;
}

// A finished request can be collected once: this call removes it, and polling the same id again
// returns HOST_REPLY_FAILED, just like an id that never existed.
u32 host_channel_poll_reply(HostChannel* c, u32 request_id, HostMessage* out) {
    if (!request_id) return HOST_REPLY_FAILED;
    os_mutex_lock(c->request_lock);
    i32 i = pending_find(c, request_id);
    if (i < 0 || c->pending[i].state == HOST_REPLY_WAITING) {
        os_mutex_unlock(c->request_lock);
        return i < 0 ? HOST_REPLY_FAILED : HOST_REPLY_WAITING;
    }
    HostPending p = c->pending[i];
    // A failed request fills this too. An error reply brings its text, while a time-out leaves an
    // all-zero message with null pointers.
    if (out) *out = p.reply;
    if (p.copy) {
        // The copy stays valid until the next pump; without room on the list it is kept for good
        // rather than freed under a caller that may be reading it.
        if (grow_for_one(c, (void**)&c->release, &c->release_capacity, c->release_count, sizeof(void*)))
            c->release[c->release_count++] = p.copy;
    }
    pending_remove_at(c, (u32)i);
    os_mutex_unlock(c->request_lock);
    return p.state;
}

u32 host_channel_reply_error(HostChannel* c, const HostMessage* message, const char* text) {
    if (!message->request_id) {
        QV_LOG_ERROR("host", "host messages: reply_error to a message that is not a request (tag %)", message->tag);
        return 0;
    }
    // Goes out as an ordinary record with no payload, so it can be refused for a full buffer or a
    // missing sink like any other send.
    return host_channel_send(c, HOST_TAG_ERROR, nullptr, 0, text, message->request_id,
                             HOST_FLAG_REPLY | HOST_FLAG_ERROR);
}

const HostMessage* host_channel_received(HostChannel* c, u32* count) {
    *count = c->received_count;
    // The list stays the same until the next pump, which starts it over and also reuses the bytes
    // its messages point into.
    return c->received;
}

void host_channel_flush(HostChannel* c) {
    // One atomic step closes the batch and yields its final size: no claim can succeed after it,
    // and every claim before it lies below pos. The wait that follows lets those senders finish
    // writing.
    u32 pos = __atomic_fetch_or(&c->write_pos, HOST_OUT_CLOSED, __ATOMIC_ACQ_REL) & ~HOST_OUT_CLOSED;
    while (__atomic_load_n(&c->writers, __ATOMIC_ACQUIRE)) cpu_pause();
    // The lock is dropped before the sink runs, so a sink may deliver a batch or set another sink
    // without a deadlock. A sink replaced at this moment can still receive this one batch.
    os_mutex_lock(c->inbound_lock);
    HostSinkFn* sink = c->sink;
    void* user = c->sink_user;
    os_mutex_unlock(c->inbound_lock);
    // The first flush with a sink runs even when nothing was sent, so the host gets the hello.
    // With pos at 96, that first call passes 96 bytes from offset 0; later calls with the same pos
    // pass 64 bytes from offset 32.
    if (sink && (pos > HOST_HELLO_SIZE || !c->hello_delivered)) {
        u32 start = c->hello_delivered ? HOST_HELLO_SIZE : 0;
        t_host_flushing = c;
        sink(c->out + start, pos - start, user);
        t_host_flushing = nullptr;
        c->hello_delivered = 1;
    }
    __atomic_store_n(&c->full_reported, 0u, __ATOMIC_RELEASE);
    // Reopens the batch by dropping the closed bit and the records in one store, so it must come
    // after the sink has returned. Without a sink the frame's records are simply discarded here.
    __atomic_store_n(&c->write_pos, HOST_HELLO_SIZE, __ATOMIC_RELEASE);
}

// ---- Receiving ----

// Under the inbound lock: room for a batch of size bytes among those being filled, or null. A
// reserved batch gets a block of its own, a delivered one a place among the copies (which move as
// they grow).
static u8* inbound_reserve_locked(HostChannel* c, u32 size, u32 reserved) {
    HostInbound* b = &c->inbound[c->filling];
    // Both kinds of batch count, and the sum is 64-bit so a huge size cannot wrap below the limit.
    if ((u64)b->waiting + size > HOST_INBOUND_MAX_BYTES) return nullptr;
    if (!grow_for_one(c, (void**)&b->parts, &b->part_capacity, b->part_count, sizeof(HostInboundPart))) return nullptr;
    if (reserved) {
        // An empty batch still gets a block, because null means refused to the caller.
        u8* own = (u8*)c->alloc.alloc(c->alloc.user, size ? size : 1, 8, 0);
        if (!own) return nullptr;
        b->parts[b->part_count++] = {own, 0, size};
        b->waiting += size;
        return own;
    }
    u64 needed = (u64)b->used + size;
    if (needed > b->capacity) {
        // Doubles, but takes at least 64 KiB and at least what is needed. With 64 KiB of capacity,
        // 60 KiB used and a batch of 100 KiB, doubling gives 128 KiB, so the needed 160 KiB is
        // taken. The cap below never cuts under the need, since used plus size has already passed
        // the limit check.
        u64 capacity = (u64)b->capacity * 2;
        if (capacity < HOST_INBOUND_MIN_GROWTH) capacity = HOST_INBOUND_MIN_GROWTH;
        if (capacity < needed) capacity = needed;
        if (capacity > HOST_INBOUND_MAX_BYTES) capacity = HOST_INBOUND_MAX_BYTES;
        u8* p = (u8*)c->alloc.realloc(c->alloc.user, b->bytes, capacity, 0);
        if (!p) return nullptr;
        b->bytes = p;
        b->capacity = (u32)capacity;
    }
    u8* at = b->bytes + b->used;
    // The part is recorded only after its memory is certain, so a failed growth leaves the batch
    // list unchanged.
    b->parts[b->part_count++] = {nullptr, b->used, size};
    b->used = (u32)needed;
    b->waiting += size;
    return at;
}

static void report_no_room(u32 size, u32 waiting) {
    QV_LOG_ERROR("host", "host messages: no room for a % batch (% already waiting for the next frame); it is refused",
                 size, waiting);
}

// The part is already queued when this returns, though its bytes are not written yet. The caller
// therefore has to finish before the next pump, which parses whatever the block holds.
void* host_channel_reserve_batch(HostChannel* c, u32 size) {
    os_mutex_lock(c->inbound_lock);
    u32 waiting = c->inbound[c->filling].waiting;
    u8* at = inbound_reserve_locked(c, size, 1);
    os_mutex_unlock(c->inbound_lock);
    // Logged after the lock is released, so a slow log line does not hold up other threads that
    // deliver.
    if (!at) report_no_room(size, waiting);
    return at;
}

u32 host_channel_deliver_batch(HostChannel* c, const void* bytes, u32 size) {
    // The copy happens under the lock, so the pump never swaps in a batch that is half written.
    os_mutex_lock(c->inbound_lock);
    u32 waiting = c->inbound[c->filling].waiting;
    u8* at = inbound_reserve_locked(c, size, 0);
    if (at && size) memcpy(at, bytes, size);
    os_mutex_unlock(c->inbound_lock);
    if (!at) report_no_room(size, waiting);
    return at != nullptr;
}

// Every refused record is counted but only the first in each pump is logged, so a host that sends
// nothing but bad records cannot flood the log. Only the parser calls it, on the pump's thread,
// hence the plain flag.
static void refuse(HostChannel* c, u32 tag, const char* reason) {
    __atomic_add_fetch(&c->refused_records, 1u, __ATOMIC_RELAXED);
    if (c->refusal_reported) return;
    c->refusal_reported = 1;
    QV_LOG_ERROR("host", "host messages: refused a received record (tag %): %", tag, reason);
}

static void match_reply(HostChannel* c, const HostMessage* m) {
    os_mutex_lock(c->request_lock);
    i32 i = pending_find(c, m->request_id);
    // Covers a second reply to the same request and one that comes after the time-out: the entry
    // may still be there, but it is no longer waiting.
    if (i < 0 || c->pending[i].state != HOST_REPLY_WAITING) {
        os_mutex_unlock(c->request_lock);
        __atomic_add_fetch(&c->unmatched_replies, 1u, __ATOMIC_RELAXED);
        QV_LOG_ERROR("host", "host messages: a reply to request % matches no pending request", m->request_id);
        return;
    }
    HostPending* p = &c->pending[i];
    u64 bytes = (u64)m->payload_size + m->text_size;
    // The batch behind m is reused at the next pump, while the application may poll much later, so
    // payload and text are copied into one block, the text right after the payload.
    u8* copy = (u8*)c->alloc.alloc(c->alloc.user, bytes ? bytes : 1, 8, 0);
    p->reply = *m;
    p->reply.payload = nullptr;
    p->reply.text = nullptr;
    if (copy) {
        memcpy(copy, m->payload, m->payload_size);
        memcpy(copy + m->payload_size, m->text, m->text_size);
        p->reply.payload = copy;
        p->reply.text = (const char*)copy + m->payload_size;
    } else {
        // With no memory for the copy, the sizes must go to zero with the null pointers, and the
        // request ends as failed instead of waiting for a reply that has already come.
        p->reply.payload_size = p->reply.text_size = 0;
    }
    p->copy = copy;
    u32 error = m->tag == HOST_TAG_ERROR && (m->flags & HOST_FLAG_ERROR);
    p->state = error || !copy ? HOST_REPLY_FAILED : HOST_REPLY_DONE;
    os_mutex_unlock(c->request_lock);
}

static void take_received(HostChannel* c, const HostMessage* m) {
    if (!grow_for_one(c, (void**)&c->received, &c->received_capacity, c->received_count, sizeof(HostMessage))) {
        refuse(c, m->tag, "no memory for this frame's messages");
        return;
    }
    // Only the description is stored; payload and text still point into the batch being parsed.
    c->received[c->received_count++] = *m;
    __atomic_add_fetch(&c->received_total, 1u, __ATOMIC_RELAXED);
}

// The first hello decides for the channel's life: a match lets later records through, and a
// mismatch cannot be mended by another hello.
static void take_hello(HostChannel* c, const HostMessage* m) {
    if (c->hello_received || c->schema_mismatch) {
        refuse(c, HOST_TAG_HELLO, "a second hello");
        return;
    }
    u64 theirs = 0;
    // A payload of another size leaves theirs at 0, and the size test below still refuses it
    // whatever the schema hash is.
    if (m->payload_size == 8) memcpy(&theirs, m->payload, 8);
    if (m->payload_size == 8 && theirs == c->schema_hash) {
        c->hello_received = 1;
        return;
    }
    QV_LOG_ERROR("host",
                 "host messages: the host was generated from another schema (hash % here, % from the host): rebuild "
                 "both; everything it sends is refused",
                 c->schema_hash, theirs);
    c->schema_mismatch = 1;
}

// The order of the checks matters: the hello comes before all else, and no tag is looked up until
// the hash has matched, because a tag could mean something else in another schema.
static void parse_record(HostChannel* c, const HostMessage* m) {
    if (m->tag == HOST_TAG_HELLO) return take_hello(c, m);
    if (c->schema_mismatch) return refuse(c, m->tag, "the host's schema differs");
    if (!c->hello_received) return refuse(c, m->tag, "no hello came first");
    if (m->flags & HOST_FLAG_REPLY) {
        u32 error = m->tag == HOST_TAG_ERROR && (m->flags & HOST_FLAG_ERROR);
        // An error reply is accepted with any payload size, as its tag is not in the declarations;
        // other replies must be declared messages from the host.
        if (error || is_from_host(c, m->tag, m->payload_size)) return match_reply(c, m);
        return refuse(c, m->tag, "a reply that is no FROM_HOST message of this size");
    }
    if (is_from_host(c, m->tag, m->payload_size)) return take_received(c, m);
    // Reached only by records that failed the check above, so a known tag here has the wrong
    // direction or size.
    if (find_decl(c, m->tag)) return refuse(c, m->tag, "a TO_HOST message or the wrong payload size");
    refuse(c, m->tag, "an unknown tag");
}

static void parse_batch(HostChannel* c, const u8* bytes, u64 size) {
    u64 at = 0;
    while (at < size) {
        u64 left = size - at;
        // Must come before the header is copied, and it also keeps the subtraction in the size
        // check below from wrapping.
        if (left < HOST_RECORD_HEADER_SIZE) {
            refuse(c, 0, "a truncated header ends the batch");
            return;
        }
        HostRecordHeader h;
        // Copied out instead of read in place, since a delivered batch can start at any byte
        // offset in the shared copies.
        memcpy(&h, bytes + at, sizeof h);
        // 64-bit sums: two sizes near 4 GiB must not wrap into something that fits.
        if ((u64)h.payload_size + h.text_size > left - HOST_RECORD_HEADER_SIZE || h.reserved) {
            // With sizes that cannot be relied on there is no way to find where the next record
            // starts, so parsing stops here. Records already taken from this batch are kept.
            refuse(c, h.tag, "a record's sizes run past the batch (the rest of the batch is dropped)");
            return;
        }
        const u8* payload = bytes + at + HOST_RECORD_HEADER_SIZE;
        HostMessage m = {
            h.tag, h.request_id, h.flags, payload, h.payload_size, (const char*)payload + h.payload_size, h.text_size};
        parse_record(c, &m);
        u64 step = record_size(h.payload_size, h.text_size);
        // The last record may come without its fill bytes. A payload of 5 makes a step of 32, but
        // if only 29 bytes are left the step is 29 and the loop ends exactly at size.
        at += step < left ? step : left;
    }
}

// The steps run in a fixed order: swap, free polled replies, time-outs, parse, deliver. Time-outs
// come before parsing, so a request past its limit fails even if its reply is in the batches about
// to be read.
void host_channel_pump(HostChannel* c, HostDeliverFn* deliver, void* user) {
    os_mutex_lock(c->inbound_lock);
    // The two batches trade places each pump. If filling is 0, batch 0 is parsed now and batch 1,
    // parsed in the last pump, is emptied for the host; the next pump does the reverse. So a
    // message's bytes last until the next pump.
    HostInbound* parsed = &c->inbound[c->filling];
    c->filling ^= 1u;
    // The batches of the frame before: their messages were that frame's.
    HostInbound* emptied = &c->inbound[c->filling];
    for (u32 i = 0; i < emptied->part_count; i++)
        if (emptied->parts[i].own) c->alloc.free(c->alloc.user, emptied->parts[i].own);
    // The arrays and their capacity are kept, so a steady flow of batches soon stops allocating.
    emptied->part_count = 0;
    emptied->used = 0;
    emptied->waiting = 0;
    os_mutex_unlock(c->inbound_lock);

    os_mutex_lock(c->request_lock);
    for (u32 i = 0; i < c->release_count; i++) c->alloc.free(c->alloc.user, c->release[i]);
    c->release_count = 0;
    // Read under the lock that also covers the stamping of start_ns, so every entry in the table
    // was stamped before this moment.
    u64 now = os_now_ns();
    for (u32 i = 0; i < c->pending_count; i++) {
        HostPending* p = &c->pending[i];
        if (p->state == HOST_REPLY_WAITING && p->timeout_ms &&
            os_ns_to_ms(os_ns_elapsed(now, p->start_ns)) > (f64)p->timeout_ms)
            p->state = HOST_REPLY_FAILED;
    }
    // Released before parsing, because match_reply takes the request lock itself for each reply.
    os_mutex_unlock(c->request_lock);

    c->received_count = 0;
    c->refusal_reported = 0;
    for (u32 i = 0; i < parsed->part_count; i++) {
        const HostInboundPart* part = &parsed->parts[i];
        // No lock is needed: the host now fills the other batch, and this one's bytes no longer
        // move.
        parse_batch(c, part->own ? part->own : parsed->bytes + part->start, part->size);
    }
    // Delivery waits until everything is parsed, because received may move while it grows. It also
    // means that replies of this frame can already be polled from inside deliver.
    for (u32 i = 0; i < c->received_count; i++) deliver(&c->received[i], user);
}
