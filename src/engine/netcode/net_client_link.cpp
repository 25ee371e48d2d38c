// The client's side of one session: messages on the netcode channel to the client, and the send
// step that puts its command packet and reliable messages on the session.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_session.h"

// Ties a NetcodeClient to the main session of its endpoint. Arriving messages on the link's
// channel are counted and passed to the client's parser, and one that it rejects closes the
// session. Sending goes the other way: each outgoing message is written into the link's one buffer
// and handed to the session from there. The link owns only itself and that buffer; client,
// endpoint and session are borrowed.
#define NET_CLIENT_LINK_MIN_BUFFER 1200u

NetcodeClientLink* netcode_client_link_create(NetcodeClient* client, NetEndpoint* endpoint, u32 channel,
                                              u32 buffer_size, Allocator* alloc) {
    auto* link = (NetcodeClientLink*)net_alloc(alloc, sizeof(NetcodeClientLink));
    link->client = client;
    link->endpoint = endpoint;
    link->session = endpoint->main_session;
    link->channel = channel;
    link->alloc = alloc;
    // A smaller request is raised to the floor: 512 becomes 1200, while 4096 stays.
    link->buffer_size = buffer_size < NET_CLIENT_LINK_MIN_BUFFER ? NET_CLIENT_LINK_MIN_BUFFER : buffer_size;
    link->buffer = (u8*)net_alloc(alloc, link->buffer_size);
    return link;
}

void netcode_client_link_destroy(NetcodeClientLink* link) {
    if (!link) return;
    net_free(link->alloc, link->buffer);
    net_free(link->alloc, link);
}

u32 netcode_client_receive(NetcodeClient* c, const u8* bytes, u32 length) {
    return net_client_receive(c, bytes, length);
}

// Returns 0 only for a message of another channel, which changes nothing here; a malformed one
// still returns 1, since it was consumed.
u32 netcode_client_link_receive(NetcodeClientLink* link, const NetMessage* m) {
    if (m->channel != link->channel) return 0;
    if (m->reliable) {
        link->counters[NET_CLIENT_LINK_RELIABLE]++;
    } else {
        link->counters[NET_CLIENT_LINK_MESSAGES]++;
        link->counters[NET_CLIENT_LINK_MESSAGE_BYTES] += m->length;
    }
    if (!netcode_client_receive(link->client, m->data, m->length)) {
        link->counters[NET_CLIENT_LINK_MALFORMED]++;
        net_session_close(link->endpoint, link->session, "malformed netcode message");
    }
    return 1;
}

void netcode_client_link_send(NetcodeClientLink* link) {
    NetcodeClient* c = link->client;
    NetEndpoint* e = link->endpoint;
    if (!net_session_is_open(e, link->session)) return;
    NetSessionStats stats;
    // A zero srtt leaves the client's previous estimate in place. Microseconds become
    // milliseconds: 50000 is passed on as 50.
    if (net_session_stats(e, link->session, &stats) && stats.srtt_us)
        netcode_client_set_rtt(c, (f32)stats.srtt_us * 0.001f, (f32)stats.rttvar_us * 0.001f);
    u32 room = link->buffer_size < e->desc.max_message_size ? link->buffer_size : e->desc.max_message_size;
    u32 n = net_command_packet_write(c, link->buffer, room);
    if (n && !net_session_send(e, link->session, link->channel, link->buffer, n, 0))
        link->counters[NET_CLIENT_LINK_SEND_FAILED]++;
    while ((n = netcode_client_reliable_next(c, link->buffer, link->buffer_size)))
        net_session_send(e, link->session, link->channel, link->buffer, n, 1);
}

u32 netcode_client_field_progress(const NetcodeClient* c, f32* ratio) {
    const NetFieldClient* f = c->field;
    u32 on = f && f->configured;
    // With 3 of 12 far chains received the ratio is 0.25; a layout with none gives 0 instead of a
    // division by zero, while the return value still says configured.
    if (ratio) *ratio = on && f->layout.far_chains ? (f32)f->far_received / (f32)f->layout.far_chains : 0;
    return on;
}

const u64* netcode_client_field_stats(const NetcodeClient* c) {
    static const u64 zeros[NET_FIELD_COUNTERS] = {};
    return c->field ? c->field->counters : zeros;
}
