// The client's receive path: server messages sorted into the snapshot and block queues, RPC
// messages delivered, fragments joined; and the pops that make a queued message the current one.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_server.h"
#include "os/os_log.h"

// Dispatches each server message on its first byte and keeps snapshots and blocks in two fixed
// arrays until a pop makes one current. Buffers are swapped between the entries and the current
// message rather than freed, so entries past a queue's count still own memory for reuse. Only the
// RPC path can report failure; stale, short, unknown or dropped messages return 1.
#define NET_MESSAGE_FIELD 6u
#define NET_MESSAGE_FRAGMENT 7u

// Capacity leaves out the slack, so a buffer made for 100 bytes has capacity 100 and the slack
// behind it. The new buffer is allocated before the old one is freed: a refusal returns 0 with the
// message unchanged.
u32 net_client_message_store(Allocator* a, NetClientMessage* m, const u8* bytes, u32 length) {
    if (!m->data || m->capacity < length) {
        u8* grown = (u8*)a->alloc(a->user, (u64)length + NET_MESSAGE_SLACK, 16, 0);
        if (!grown) return 0;
        net_free(a, m->data);
        m->data = grown;
        m->capacity = length;
    }
    memcpy(m->data, bytes, length);
    // The flat decode loads whole words that may reach past the message's end; the slack keeps
    // those loads inside the buffer and makes them read zeros.
    memset(m->data + length, 0, NET_MESSAGE_SLACK);
    m->length = length;
    return 1;
}

static u32 receive_snapshot(NetcodeClient* c, const u8* bytes, u32 length) {
    if (length < 6) return 1;
    u32 tick = bytes[1] | (u32)bytes[2] << 8 | (u32)bytes[3] << 16 | (u32)bytes[4] << 24;
    u8 epoch = bytes[5];
    c->counters[NET_CLIENT_SNAPSHOTS]++;
    if (tick == 0 || epoch != c->epoch) {
        c->counters[NET_CLIENT_OTHER_EPOCH]++;
        return 1;
    }
    // An acked_tick of 0 means none yet. With 100 acknowledged, 100 and 98 are both stale.
    if (c->acked_tick && net_tick_distance(tick, c->acked_tick) <= 0) {
        c->counters[NET_CLIENT_STALE]++;
        return 1;
    }
    // The queue is ascending by tick: walk down from the newest past every newer entry.
    u32 at = c->pending_count;
    while (at > 0 && net_tick_distance(c->pending[at - 1].tick, tick) > 0) at--;
    // Only the entry just below the insertion place can be equal: with 10, 12, 15 queued, tick 12
    // stops at place 2 and finds its twin at 1.
    if (at > 0 && c->pending[at - 1].tick == tick) {
        c->counters[NET_CLIENT_DUPLICATE]++;
        return 1;
    }
    if (c->pending_count == NET_CLIENT_PENDING) {
        c->counters[NET_CLIENT_QUEUE_FULL]++;
        // A full queue gives up its oldest entry, so a newcomer older than all of them is itself
        // the one to drop.
        if (at == 0) return 1;
        NetClientMessage dropped = c->pending[0];
        memmove(c->pending, c->pending + 1, sizeof(NetClientMessage) * (NET_CLIENT_PENDING - 1));
        // The dropped entry moves to the end, where its buffer serves as the spare below; the
        // others moved down one, and so does the insertion place.
        c->pending[NET_CLIENT_PENDING - 1] = dropped;
        c->pending_count--;
        at--;
    }
    NetClientMessage spare = c->pending[c->pending_count];
    if (!net_client_message_store(c->alloc, &spare, bytes, length)) return 1;
    spare.tick = tick;
    // This overwrites the spare's own place, which is why the spare is held in a local until the
    // gap is open.
    memmove(c->pending + at + 1, c->pending + at, sizeof(NetClientMessage) * (c->pending_count - at));
    c->pending[at] = spare;
    c->pending_count++;
    return 1;
}

u32 net_client_receive(NetcodeClient* c, const u8* bytes, u32 length) {
    if (length == 0) return 1;
    if (c->recorder) net_recorder_message(c->recorder, bytes, length);
    switch (bytes[0]) {
    case NET_MESSAGE_RPC: {
        NetRpcContext context = net_client_rpc_context(c);
        return net_rpc_receive(&c->rpc, c->world, bytes, length, 0, &context, c->alloc, nullptr);
    }
    case NET_MESSAGE_FIELD:
        // Decoded in the "field" phase, in sequence order with the others of this frame. A
        // recording cannot hold the field's chains: it stops here.
        if (c->recorder)
            net_recorder_stop(c->recorder, "the server runs the field: its chains are not part of a keyframe");
        net_field_client_store(c, bytes, length);
        return 1;
    case NET_MESSAGE_BLOCK: {
        if (c->block_count == NET_CLIENT_BLOCKS) {
            QV_LOG_ERROR("netcode", "netcode: a block past the % in flight; dropped", NET_CLIENT_BLOCKS);
            // A dropped block counts as finished just as a popped one does, though it never
            // becomes current.
            c->blocks_finished++;
            return 1;
        }
        if (net_client_message_store(c->alloc, &c->blocks[c->block_count], bytes, length)) c->block_count++;
        return 1;
    }
    case NET_MESSAGE_FRAGMENT: {
        const u8* joined = nullptr;
        u32 n = net_fragment_reassemble(&c->fragments, c->alloc, bytes, length, &joined);
        // The joined message lives in the fragment state; a fragment of it can never start it.
        return n ? receive_snapshot(c, joined, n) : 1;
    }
    case NET_MESSAGE_SNAPSHOT:
        return receive_snapshot(c, bytes, length);
    default:
        return 1;
    }
}

// The entry's buffer becomes the current one; the old current buffer (emptied) goes to the entry.
static void make_current(NetcodeClient* c, NetClientMessage* entry) {
    NetClientMessage old = c->current;
    c->current = *entry;
    old.length = 0;
    old.tick = 0;
    *entry = old;
}

void net_client_pending_pop(NetcodeClient* c) {
    if (!c->pending_count) return;
    NetClientMessage first = c->pending[0];
    memmove(c->pending, c->pending + 1, sizeof(NetClientMessage) * (c->pending_count - 1));
    c->pending_count--;
    // The shift leaves the last entry's pointer in two places; putting the first entry here
    // restores one owner for each buffer.
    c->pending[c->pending_count] = first;
    make_current(c, &c->pending[c->pending_count]);
}

void net_client_block_pop(NetcodeClient* c) {
    if (!c->block_count) return;
    NetClientMessage first = c->blocks[0];
    memmove(c->blocks, c->blocks + 1, sizeof(NetClientMessage) * (c->block_count - 1));
    c->block_count--;
    c->blocks[c->block_count] = first;
    make_current(c, &c->blocks[c->block_count]);
    c->blocks_finished++;
    const u8* b = c->current.data;
    u32 complete = c->current.length >= 6;
    u32 tick = complete ? (b[1] | (u32)b[2] << 8 | (u32)b[3] << 16 | (u32)b[4] << 24) : 0;
    c->current.tick = tick;
    // Blocks have their epoch checked here, not on arrival, so one queued before an epoch change
    // is still caught. Length 0 marks it as nothing to apply, and the buffer is kept.
    if (!complete || tick == 0 || b[5] != c->epoch) c->current.length = 0;
}

void net_client_messages_free(NetcodeClient* c) {
    Allocator* a = c->alloc;
    net_free(a, c->current.data);
    // Goes over the whole array, not just pending_count entries, because the spare ones hold
    // buffers too.
    for (u32 i = 0; i < NET_CLIENT_PENDING; i++) net_free(a, c->pending[i].data);
    for (u32 i = 0; i < NET_CLIENT_BLOCKS; i++) net_free(a, c->blocks[i].data);
    net_fragment_state_free(&c->fragments, a);
    memset(&c->current, 0, sizeof(c->current));
    memset(c->pending, 0, sizeof(c->pending));
    memset(c->blocks, 0, sizeof(c->blocks));
}

const u64* netcode_client_receive_stats(const NetcodeClient* c) {
    return c->counters;
}
