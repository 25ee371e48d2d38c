// net_resume.cpp: resume records, the resend buffer and its trimming, the key frames and the ids
// of reliable WebSocket records.
#include "lib/net/net_resume.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_cursor.h"

// Keeps the state that lets a session's reliable messages survive a change of carrier. Outgoing
// messages take an id per channel and are copied into a byte buffer until the peer confirms them;
// incoming ones are checked against the next id expected on their channel, so a repeat is dropped.
// A record starts as ASKED, becomes usable for a move once a key is set, and when it ends the
// buffer goes while the ids count on. net_session_resume_frame hands each control frame to its
// handler here or in the move and client code.
NetResume* net_resume_create(NetEndpoint* e) {
    NetResume* r = (NetResume*)e->allocator->alloc(e->allocator->user, sizeof(NetResume), 16, 1);
    r->state = NET_RESUME_ASKED;
    return r;
}

void net_resume_drop(NetEndpoint* e, NetResume* r) {
    r->state = NET_RESUME_ENDED;
    if (r->buffer) e->allocator->free(e->allocator->user, r->buffer);
    r->buffer = nullptr;
    // With the offsets back at zero the backlog reads as 0, and a second call finds a null buffer
    // and frees nothing.
    r->read = r->end = r->capacity = 0;
}

void net_resume_free(NetEndpoint* e, NetSession* s) {
    if (!s->resume) return;
    net_resume_drop(e, s->resume);
    // The key is wiped before its memory goes back to the allocator and to another owner.
    crypto_wipe(s->resume->key, sizeof s->resume->key);
    e->allocator->free(e->allocator->user, s->resume);
    s->resume = nullptr;
}

void net_resume_remember(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length, u64 ws_position) {
    NetResume* r = s->resume;
    // The id is taken before the state is checked, so the count stays in step with the messages
    // sent even after the record has ended and keeps none of them.
    const u64 id = r->next_send_id[channel]++;
    if (r->state < NET_RESUME_ASKED || r->state > NET_RESUME_MOVED) return;
    // A payload of 13 bytes is padded to 16 and makes an entry of 24 + 16 = 40. The walkers of the
    // buffer repeat this rounding to find the next entry, so all of them must change together.
    const u32 entry = NET_RESUME_ENTRY_HEAD + ((length + 7) & ~7u);
    // The resend buffer holds messages the peer has not confirmed; it shares the session's one
    // buffer limit with the receive side, so a peer that never confirms cannot grow it forever.
    if ((u64)s->recv_buffered + (r->end - r->read) + entry > net_session_buffer_limit(e)) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "resume backlog over the limit");
        return;
    }
    // Unread bytes move to the front only when the read part is at least as large, so a move never
    // copies more than was consumed: read 600 and end 1000 moves 400 bytes, read 300 and end 1000
    // moves none.
    if (r->read && r->read >= (r->end - r->read)) {
        memmove(r->buffer, r->buffer + r->read, r->end - r->read);
        r->end -= r->read;
        r->read = 0;
    }
    r->buffer = (u8*)net_session_grow(e, r->buffer, r->end, &r->capacity, r->end + entry);
    u8* at = r->buffer + r->end;
    store_le64(at, id);
    store_le64(at + 8, ws_position);
    store_le32(at + 16, length);
    store_le32(at + 20, channel);
    if (length) memcpy(at + NET_RESUME_ENTRY_HEAD, payload, length);
    memset(at + NET_RESUME_ENTRY_HEAD + length, 0, entry - NET_RESUME_ENTRY_HEAD - length);
    r->end += entry;
}

void net_resume_trim(NetResume* r, u64 received) {
    // Entries lie in the order they were sent, so the walk ends at the first one not confirmed:
    // positions 100, 250 and 400 with received 250 lose the first two.
    while (r->read < r->end) {
        const u8* at = r->buffer + r->read;
        const u64 position = load_le64(at + 8);
        // Position 0: sent on another carrier, which RECEIVED knows nothing about.
        if (position == 0 || position > received) break;
        r->read += NET_RESUME_ENTRY_HEAD + ((load_le32(at + 16) + 7) & ~7u);
    }
    if (r->read == r->end) r->read = r->end = 0;
}

void net_resume_issue_key(NetEndpoint* e, NetSession* s) {
    NetResume* r = s->resume;
    if (!r || !e->is_server) return;
    crypto_rng_fill(&e->rng, r->key, sizeof r->key);
    // From here an ATTACH can find the session, since the matching accepts only records in this
    // state.
    r->state = NET_RESUME_KEY_KNOWN;
    net_session_send_control(e, s, NET_FRAME_RESUME_KEY, r->key, sizeof r->key);
}

void net_session_move_refused(NetEndpoint* e, NetSession* s) {
    net_resume_free(e, s);
}

// The session must have a record. With 5 expected, id 4 is dropped, 5 is delivered and makes 6 the
// next, and 7 closes the session.
void net_session_accept_id(NetEndpoint* e, NetSession* s, u32 channel, u64 id, const u8* payload, u32 length) {
    NetResume* r = s->resume;
    if (s->state != NET_SESSION_OPEN) return;
    if (id < r->next_expected_id[channel]) return;  // delivered before, on the other carrier
    if (id > r->next_expected_id[channel]) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "message id gap");
        return;
    }
    r->next_expected_id[channel]++;
    net_endpoint_push_message(e, s, channel, 1, payload, length);
}

void net_session_accept_ws_id(NetEndpoint* e, NetSession* s, u32 channel, const u8* payload, u32 length) {
    // The id advances even when the message is then dropped, because it counts the records on the
    // WebSocket and not the deliveries.
    net_session_accept_id(e, s, channel, s->resume->ws_id[channel]++, payload, length);
}

static void net_resume_key(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    NetResume* r = s->resume;
    if (e->is_server || !r || !r->awaiting_key) return;
    if (length != sizeof r->key) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed RESUME_KEY");
        return;
    }
    memcpy(r->key, body, sizeof r->key);
    r->awaiting_key = 0;
    if (r->state == NET_RESUME_ASKED) {
        r->state = NET_RESUME_KEY_KNOWN;
    } else if (s->state == NET_SESSION_OPEN) {
        // The record left ASKED before its key came, so the client sends RESUME_END and the server
        // can drop its side.
        net_session_send_control(e, s, NET_FRAME_RESUME_END, nullptr, 0);
    }
}

static void net_resume_sequence(NetEndpoint* e, NetSession* s, const u8* body, u32 length) {
    QuicReader rd = quic_rd_init(body, length);
    u64 channels[NET_CHANNELS * 2], ids[NET_CHANNELS * 2];
    u32 pairs = 0;
    // Pairs are stored only after the whole body has parsed, so a malformed frame changes no id.
    // If a channel appears twice, the later pair wins.
    while (quic_rd_remaining(&rd)) {
        const u64 channel = quic_rd_varint(&rd), id = quic_rd_varint(&rd);
        if (rd.error || channel >= NET_CHANNELS || pairs == NET_CHANNELS * 2) {
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, "malformed SEQUENCE");
            return;
        }
        channels[pairs] = channel;
        ids[pairs++] = id;
    }
    if (!s->resume || e->is_server) return;
    for (u32 i = 0; i < pairs; i++) s->resume->ws_id[channels[i]] = ids[i];
}

void net_session_resume_frame(NetEndpoint* e, NetSession* s, u64 kind, const u8* body, u32 length) {
    switch (kind) {
        case NET_FRAME_RESUME_ASK:
            if (e->is_server && e->desc.allow_resume && s->ws && s->state == NET_SESSION_CONNECTING && !s->resume) {
                s->resume = net_resume_create(e);
            }
            return;
        case NET_FRAME_RESUME_KEY:
            net_resume_key(e, s, body, length);
            return;
        case NET_FRAME_SEQUENCE:
            net_resume_sequence(e, s, body, length);
            return;
        case NET_FRAME_RESUME_END:
            // Once the session has moved, RESUME_END is ignored; the buffer then goes with
            // SWITCHED or the timeout.
            if (e->is_server && s->resume && s->resume->state == NET_RESUME_KEY_KNOWN) net_resume_drop(e, s->resume);
            return;
        case NET_FRAME_ATTACH:
            net_session_attach(e, s, body, length);
            return;
        case NET_FRAME_ATTACH_OK:
            net_client_attach_ok(e, s, body, length);
            return;
        case NET_FRAME_SWITCHED:
            net_resume_on_switched(e, s);
            return;
        default:
            return;
    }
}
