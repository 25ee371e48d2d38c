// net_turn_server.cpp: the in-process TURN server: authentication, allocations, permissions,
// channels, relaying both ways and the in-memory stream connections.
#include "lib/net/net_turn_server.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/crypto/crypto_util.h"
#include "lib/memory.h"
#include "lib/net/net_stun.h"

// Each update drains the UDP socket, then the stream buffers, then the relay sockets, and judges
// expiry by the one time stored in s->now. Client input enters at net_turn_handle, which separates
// ChannelData, Binding, Send indications and authenticated requests; peer input enters at
// net_turn_to_client. Data is relayed in either direction only after the live-permission check.
// The rx records and the out buffer are shared by all these paths, so a message built in out must
// be sent before the next one is begun. A stream is known by its slot index plus one, which leaves
// 0 to mean UDP.
static const u32 NET_TURN_RX = 64;
static const u32 NET_TURN_RX_SIZE = 2048;
static const u64 NET_TURN_SECOND = 1000000;

// Compares family and address bytes but not the port, because a permission covers a peer's whole
// IP address. The family test comes first, so memcmp runs only when the length taken from a also
// fits b.
static i32 net_turn_same_ip(const OsNetAddress* a, const OsNetAddress* b) {
    u32 n = a->family == OS_NET_FAMILY_IPV4 ? 4u : 16u;
    return a->family == b->family && memcmp(a->address, b->address, n) == 0;
}

static void* net_turn_alloc(NetTurnServer* s, u64 size) {
    return s->allocator->alloc(s->allocator->user, size, 16, 1);
}

static void net_turn_free(NetTurnServer* s, void* p) {
    if (p) s->allocator->free(s->allocator->user, p);
}

// The server must stay initialised for as long as streams opened on it are in use, since their
// buffers come from its allocator.
void net_turn_server_init(NetTurnServer* s, NetLoopback* loopback, const NetTurnServerDesc* desc,
                          Allocator* allocator) {
    memset(s, 0, sizeof *s);
    s->loopback = loopback;
    s->allocator = allocator;
    s->desc = *desc;
    // desc was copied shallowly above, so the three strings are duplicated here; after that the
    // caller may drop its own, and deinit can wipe and free these.
    s->desc.realm = string_dup(desc->realm.value, desc->realm.len, allocator);
    s->desc.username = string_dup(desc->username.value, desc->username.len, allocator);
    s->desc.password = string_dup(desc->password.value, desc->password.len, allocator);
    // The default has to be settled before the allocation array is sized from it below.
    if (s->desc.max_allocations == 0) s->desc.max_allocations = 16;
    s->next_relay_port = desc->relay_port ? desc->relay_port : 49152;
    stun_long_term_key(s->desc.username, s->desc.realm, s->desc.password, s->key);
    // Exactly 16 letters are copied, without the terminator. They must be lower-case letters,
    // because the rotation computes with each byte's distance from 'a'.
    memcpy(s->nonce, "qvturnnonceaaaaa", 16);
    net_loopback_bind(&s->socket, loopback, &s->port, &desc->address);
    s->allocations = (NetTurnAllocation*)net_turn_alloc(s, sizeof(NetTurnAllocation) * s->desc.max_allocations);
    s->out = (u8*)net_turn_alloc(s, NET_TURN_MESSAGE_MAX);
    s->rx = (NetDatagram*)net_turn_alloc(s, sizeof(NetDatagram) * NET_TURN_RX);
    // One block serves all receive records: record i starts at i * 2048, so record 3 starts at
    // byte 6144. Only rx[0].data is therefore a pointer that can be freed.
    u8* block = (u8*)net_turn_alloc(s, (u64)NET_TURN_RX * NET_TURN_RX_SIZE);
    for (u32 i = 0; i < NET_TURN_RX; i++) {
        s->rx[i].data = block + (u64)i * NET_TURN_RX_SIZE;
        s->rx[i].capacity = NET_TURN_RX_SIZE;
    }
}

// Unbinds the relay port first, while the port record is still intact, and then zeroes the slot.
// Zeroing clears in_use and also drops the permissions and channels, so the next owner of the slot
// inherits none.
static void net_turn_release(NetTurnAllocation* a) {
    net_loopback_unbind(&a->port);
    memset(a, 0, sizeof *a);
}

// Frees both buffers and zeroes the slot, which makes it available to net_turn_stream_open again;
// the client's stream pointer must not be used afterwards.
static void net_turn_stream_free(NetTurnServer* s, NetTurnStream* st) {
    net_turn_free(s, st->to_server);
    net_turn_free(s, st->to_client);
    memset(st, 0, sizeof *st);
}

void net_turn_server_deinit(NetTurnServer* s) {
    // The final memset leaves allocations null, so a second deinit, or one on a zeroed server,
    // returns here.
    if (!s->allocations) return;
    for (u32 i = 0; i < s->desc.max_allocations; i++) {
        if (s->allocations[i].in_use) net_turn_release(&s->allocations[i]);
    }
    for (u32 i = 0; i < NET_TURN_STREAMS; i++) {
        if (s->streams[i].in_use) net_turn_stream_free(s, &s->streams[i]);
    }
    net_loopback_unbind(&s->port);
    crypto_wipe(s->key, sizeof s->key);
    // The password copy is wiped before it is freed, as is the derived key, so neither stays
    // behind in released memory.
    crypto_wipe((void*)s->desc.password.value, s->desc.password.len);
    net_turn_free(s, (void*)s->desc.realm.value);
    net_turn_free(s, (void*)s->desc.username.value);
    net_turn_free(s, (void*)s->desc.password.value);
    net_turn_free(s, s->rx ? s->rx[0].data : nullptr);
    net_turn_free(s, s->rx);
    net_turn_free(s, s->out);
    net_turn_free(s, s->allocations);
    memset(s, 0, sizeof *s);
}

// ---- Sending ----

static void net_turn_send_datagram(NetSocket* socket, const OsNetAddress* to, const u8* bytes, u32 n) {
    NetDatagram d = {};
    d.peer = *to;
    d.data = (u8*)bytes;
    d.length = n;
    d.capacity = n;
    socket->send(socket->context, &d, 1);
}

// Sends over whichever transport the client uses. On a stream the bytes are queued in to_client
// for net_turn_stream_recv to collect, and a message that does not fit is dropped whole, since a
// partial one would break the framing of all that follow. A length of 0 sends nothing, which also
// covers a writer that reports no message.
static void net_turn_send_client(NetTurnServer* s, u32 stream, const OsNetAddress* client, const u8* bytes, u32 n) {
    if (n == 0) return;
    if (stream == 0) return net_turn_send_datagram(&s->socket, client, bytes, n);
    NetTurnStream* st = &s->streams[stream - 1];
    if (!st->in_use || st->state != NET_STREAM_OPEN || NET_TURN_STREAM_BUFFER - st->to_client_length < n) return;
    memcpy(st->to_client + st->to_client_length, bytes, n);
    st->to_client_length += n;
}

// Builds the error answer in s->out under the request's method and transaction id, so the client
// can match it to what it sent. The message parts go in a fixed order: integrity after the
// attributes it covers, and the fingerprint last.
static void net_turn_error(NetTurnServer* s, u32 stream, const OsNetAddress* client, const StunMessage* m, u16 code) {
    StunWriter w;
    stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, m->method, STUN_CLASS_ERROR, m->transaction_id);
    stun_add_error_code(&w, code, stun_error_reason(code));
    if (code == 420) {
        // Two bytes per unknown type, so three types take 6 bytes. The loop tests v because the
        // writer may have had no room for the attribute.
        u8* v = stun_add_attribute(&w, STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * m->unknown_count);
        for (u32 i = 0; v && i < m->unknown_count; i++) store_be16(v + 2 * i, m->unknown[i]);
    }
    // These two codes are the challenge: they give the client the realm and current nonce it needs
    // to try again, and carry no integrity. Other codes are signed with the long-term key.
    if (code == 401 || code == 438) {
        stun_add_bytes(&w, STUN_ATTR_REALM, s->desc.realm.value, s->desc.realm.len);
        stun_add_bytes(&w, STUN_ATTR_NONCE, s->nonce, sizeof s->nonce);
    } else {
        stun_add_integrity(&w, s->key, sizeof s->key);
    }
    stun_add_fingerprint(&w);
    net_turn_send_client(s, stream, client, s->out, stun_writer_length(&w));
    s->errors_sent++;
}

// A success answer with the caller's attributes already in w: integrity and fingerprint, then send.
static void net_turn_answer(NetTurnServer* s, StunWriter* w, u32 stream, const OsNetAddress* client) {
    stun_add_integrity(w, s->key, sizeof s->key);
    stun_add_fingerprint(w);
    net_turn_send_client(s, stream, client, s->out, stun_writer_length(w));
}

// ---- Permissions and relaying ----

static NetTurnPermission* net_turn_permission_live(NetTurnServer* s, NetTurnAllocation* a, const OsNetAddress* ip) {
    for (u32 i = 0; i < NET_TURN_PERMISSIONS; i++) {
        NetTurnPermission* p = &a->permissions[i];
        // A zeroed slot has expiry 0 and so is never live. Expiry is exclusive: a permission
        // ending at exactly s->now is already dead.
        if (p->expiry > s->now && net_turn_same_ip(&p->peer, ip)) return p;
    }
    return nullptr;
}

// Renews the live permission for this IP if there is one, otherwise takes the first expired or
// unused slot. Looking for the live one first keeps one IP from filling several slots. Returns 0
// when all 16 slots are live for other addresses.
static i32 net_turn_permission_install(NetTurnServer* s, NetTurnAllocation* a, const OsNetAddress* peer) {
    NetTurnPermission* p = net_turn_permission_live(s, a, peer);
    for (u32 i = 0; !p && i < NET_TURN_PERMISSIONS; i++) {
        if (a->permissions[i].expiry <= s->now) p = &a->permissions[i];
    }
    if (!p) return 0;
    p->peer = *peer;
    p->peer.port = 0;
    p->expiry = s->now + 300 * NET_TURN_SECOND;
    return 1;
}

// Applies the configured policy when a permission or channel is requested; relaying itself relies
// on the permission that results. A policy value other than NONE or PUBLIC allows every peer.
static i32 net_turn_peer_allowed(const NetTurnServer* s, const OsNetAddress* p) {
    if (s->desc.peer_policy == NET_TURN_PEERS_NONE) return 0;
    if (s->desc.peer_policy != NET_TURN_PEERS_PUBLIC) return 1;
    const u8* b = p->address;
    if (p->family == OS_NET_FAMILY_IPV4) {
        // The masks select ranges in the second byte: b[1] & 0xF0 equal to 16 matches 16 to 31,
        // and b[1] & 0xC0 equal to 64 matches 64 to 127.
        return !(b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
                 (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
                 (b[0] == 100 && (b[1] & 0xC0) == 64));
    }
    // IPv6 loopback is fifteen zero bytes followed by 1; the loop clears the flag at any non-zero
    // byte among the first fifteen.
    u32 loopback = b[15] == 1;
    for (u32 i = 0; i < 15; i++) loopback &= b[i] == 0;
    return !(loopback || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80));
}

// CreatePermission may name several peers, one XOR-PEER-ADDRESS each (the parsed message keeps only
// the last): every one is checked against the peer policy, then all are installed or none is.
// 0, or the error code to answer.
static u16 net_turn_permissions_install(NetTurnServer* s, NetTurnAllocation* a, const StunMessage* m) {
    OsNetAddress peers[NET_TURN_PERMISSIONS];
    u32 count = 0;
    // The parse checked every attribute before MESSAGE-INTEGRITY, which a request here carries.
    for (u32 off = STUN_HEADER_SIZE; off < m->integrity_offset;) {
        u16 type = load_be16(m->bytes + off);
        u32 length = load_be16(m->bytes + off + 2);
        if (type == STUN_ATTR_XOR_PEER_ADDRESS) {
            // The list holds as many peers as an allocation has permission slots, so a 17th
            // address is answered with 508 before anything is installed. Repeated addresses count
            // here, although they end up sharing one slot.
            if (count == NET_TURN_PERMISSIONS) return 508;
            stun_decode_xor_address(m->bytes + off + 4, length, m->transaction_id, &peers[count]);
            if (!net_turn_peer_allowed(s, &peers[count])) return 403;
            count++;
        }
        // Steps over the 4-byte attribute header and the value padded to a multiple of four: a
        // length of 5 advances by 4 + 8 = 12.
        off += 4 + ((length + 3) & ~3u);
    }
    if (count == 0) return 400;
    // Slots can run out halfway through the list, so the whole table is saved first. Putting it
    // back undoes both new entries and renewed expiry times.
    NetTurnPermission before[NET_TURN_PERMISSIONS];
    memcpy(before, a->permissions, sizeof before);
    for (u32 i = 0; i < count; i++) {
        if (!net_turn_permission_install(s, a, &peers[i])) {
            memcpy(a->permissions, before, sizeof before);
            return 508;
        }
    }
    return 0;
}

// Sends from the allocation's own relay socket, so the peer sees the relayed address as the
// source. Without a live permission the data is dropped silently.
static void net_turn_to_peer(NetTurnServer* s, NetTurnAllocation* a, const OsNetAddress* peer, const u8* data, u32 n) {
    if (!net_turn_permission_live(s, a, peer)) return;
    net_turn_send_datagram(&a->socket, peer, data, n);
    s->relayed++;
}

// Wraps a peer's datagram for the client: as ChannelData with a 4-byte header if a live channel is
// bound to that exact peer, otherwise as a Data indication that names the peer.
static void net_turn_to_client(NetTurnServer* s, NetTurnAllocation* a, const NetDatagram* d) {
    if (!net_turn_permission_live(s, a, &d->peer)) return;
    for (u32 i = 0; i < NET_TURN_CHANNELS; i++) {
        NetTurnChannel* c = &a->channels[i];
        if (c->expiry <= s->now || !os_net_address_eq(&c->peer, &d->peer)) continue;
        // On a stream, ChannelData is padded to four bytes so that the next frame starts aligned;
        // UDP needs no padding. The header keeps the true length: 5 bytes of data go out on a
        // stream as 4 + 8 bytes with length 5.
        u32 padded = a->stream ? (d->length + 3) & ~3u : d->length;
        if (4 + padded > NET_TURN_MESSAGE_MAX) return;
        store_be16(s->out, c->number);
        store_be16(s->out + 2, (u16)d->length);
        memcpy(s->out + 4, d->data, d->length);
        memset(s->out + 4 + d->length, 0, padded - d->length);
        net_turn_send_client(s, a->stream, &a->client, s->out, 4 + padded);
        s->relayed++;
        s->channel_data_sent++;
        return;
    }
    // The count of relayed messages serves as transaction id. It goes up after each one, so
    // successive indications carry different ids.
    store_le64(s->data_tid, s->relayed);
    memset(s->data_tid + 8, 0, 4);
    StunWriter w;
    stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, STUN_METHOD_DATA, STUN_CLASS_INDICATION, s->data_tid);
    stun_add_xor_address(&w, STUN_ATTR_XOR_PEER_ADDRESS, &d->peer);
    stun_add_bytes(&w, STUN_ATTR_DATA, d->data, d->length);
    u32 n = stun_writer_length(&w);
    if (n == 0) return;
    net_turn_send_client(s, a->stream, &a->client, s->out, n);
    s->relayed++;
}

// ---- Requests ----

// The update sweeps expired allocations only after the clients' input: one whose lifetime ran out
// meanwhile is released here, so nothing refreshes it, relays through it or counts it against a new one.
static NetTurnAllocation* net_turn_find(NetTurnServer* s, u32 stream, const OsNetAddress* client) {
    for (u32 i = 0; i < s->desc.max_allocations; i++) {
        NetTurnAllocation* a = &s->allocations[i];
        // A stream client is matched by its stream number alone, a UDP client by its address.
        if (!a->in_use || a->stream != stream || (stream == 0 && !os_net_address_eq(&a->client, client))) continue;
        if (a->expiry > s->now) return a;
        net_turn_release(a);
        // The search can stop here because a client holds at most one allocation: Allocate creates
        // one only when this function found none.
        return nullptr;
    }
    return nullptr;
}

// The next relay port from the first one up to 65535 and round again, past ports live
// allocations hold; 0 when every port of the range is held.
static u16 net_turn_relay_port(NetTurnServer* s) {
    const u16 first = s->desc.relay_port ? s->desc.relay_port : 49152;
    // Tries each port of the range once: with first = 65534 the loop runs twice, for 65534 and
    // 65535.
    for (u32 tries = 0; tries <= 65535u - first; tries++) {
        u16 port = s->next_relay_port;
        // The cursor moves on even when the port is taken, so a port just released is not handed
        // out again until the range has gone round.
        s->next_relay_port = port == 65535 ? first : (u16)(port + 1);
        i32 held = 0;
        for (u32 i = 0; !held && i < s->desc.max_allocations; i++) {
            // Comparing ports is enough, since every allocation relays on the same configured
            // address.
            held = s->allocations[i].in_use && s->allocations[i].relayed.port == port;
        }
        if (!held) return port;
    }
    return 0;
}

// Creates an allocation, or answers a retransmitted Allocate again. In the second case a is the
// existing allocation and the transaction ids match, so the creation steps are skipped, the expiry
// is set anew and the same relayed address is reported. A different transaction id on a live
// allocation gets 437.
static void net_turn_allocate(NetTurnServer* s, u32 stream, const OsNetAddress* c, const StunMessage* m,
                              NetTurnAllocation* a) {
    if (a && memcmp(a->transaction_id, m->transaction_id, 12) != 0) {
        net_turn_error(s, stream, c, m, 437);
        return;
    }
    if (!a) {
        // 17 is the IP protocol number of UDP, the one transport relayed here.
        if (!(m->flags & STUN_HAS_REQUESTED_TRANSPORT) || m->requested_transport != 17) {
            net_turn_error(s, stream, c, m, 442);
            return;
        }
        for (u32 i = 0; !a && i < s->desc.max_allocations; i++) {
            if (!s->allocations[i].in_use) a = &s->allocations[i];
        }
        if (!a) {
            net_turn_error(s, stream, c, m, 486);
            return;
        }
        // The port is chosen before the slot is touched, so a failure leaves the slot free.
        u16 port = net_turn_relay_port(s);
        if (port == 0) {
            net_turn_error(s, stream, c, m, 508);
            return;
        }
        memset(a, 0, sizeof *a);
        a->in_use = 1;
        a->stream = stream;
        a->client = *c;
        memcpy(a->transaction_id, m->transaction_id, 12);
        a->relayed = s->desc.relay_address;
        a->relayed.port = port;
        net_loopback_bind(&a->socket, s->loopback, &a->port, &a->relayed);
    }
    u32 lifetime = 600;
    // Keeps the lifetime between 600 and 3600 seconds: a request for 60 gets 600 and one for 7200
    // gets 3600. A zero also becomes 600 here; only Refresh treats it as a deletion.
    if (m->flags & STUN_HAS_LIFETIME) lifetime = m->lifetime < 3600 ? m->lifetime : 3600;
    if (lifetime < 600) lifetime = 600;
    a->expiry = s->now + lifetime * NET_TURN_SECOND;
    StunWriter w;
    stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, m->method, STUN_CLASS_SUCCESS, m->transaction_id);
    stun_add_xor_address(&w, STUN_ATTR_XOR_RELAYED_ADDRESS, &a->relayed);
    stun_add_u32(&w, STUN_ATTR_LIFETIME, lifetime);
    stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, c);
    net_turn_answer(s, &w, stream, c);
}

// Binds a channel number to a peer, or renews the same binding, and installs or renews the peer's
// permission as well. The channel lasts 600 seconds but the permission 300, so data on a live
// channel still stops if the permission is not renewed in time.
static void net_turn_channel_bind(NetTurnServer* s, u32 stream, const OsNetAddress* c, const StunMessage* m,
                                  NetTurnAllocation* a) {
    u32 need = STUN_HAS_CHANNEL_NUMBER | STUN_HAS_XOR_PEER_ADDRESS;
    if ((m->flags & need) != need || m->channel_number < 0x4000 || m->channel_number > 0x4FFF) {
        net_turn_error(s, stream, c, m, 400);
        return;
    }
    if (!net_turn_peer_allowed(s, &m->xor_peer)) {
        net_turn_error(s, stream, c, m, 403);
        return;
    }
    NetTurnChannel* found = nullptr;
    for (u32 i = 0; i < NET_TURN_CHANNELS; i++) {
        NetTurnChannel* ch = &a->channels[i];
        if (ch->expiry <= s->now) continue;
        i32 same_number = ch->number == m->channel_number, same_peer = os_net_address_eq(&ch->peer, &m->xor_peer);
        // Among live channels a number and a peer may only occur together. If 0x4000 is bound to
        // peer A, then asking for 0x4000 with peer B, or for 0x4001 with peer A, matches just one
        // half and gets 400. Expired channels are skipped and do not conflict.
        if (same_number != same_peer) {
            net_turn_error(s, stream, c, m, 400);
            return;
        }
        if (same_number) found = ch;
    }
    for (u32 i = 0; !found && i < NET_TURN_CHANNELS; i++) {
        if (a->channels[i].expiry <= s->now) found = &a->channels[i];
    }
    // With no channel slot found, the test short-circuits and no permission is installed. The
    // channel is written only after both have succeeded.
    if (!found || !net_turn_permission_install(s, a, &m->xor_peer)) {
        net_turn_error(s, stream, c, m, 508);
        return;
    }
    found->number = m->channel_number;
    found->peer = m->xor_peer;
    found->expiry = s->now + 600 * NET_TURN_SECOND;
    StunWriter w;
    stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, m->method, STUN_CLASS_SUCCESS, m->transaction_id);
    net_turn_answer(s, &w, stream, c);
}

// Authenticates a request before any allocation is looked up. The first request usually has no
// integrity and gets the 401 challenge. The nonce is checked before the credentials, so a client
// holding an outdated nonce gets 438 with the current one instead of a refusal of its password.
static void net_turn_request(NetTurnServer* s, u32 stream, const OsNetAddress* c, const StunMessage* m) {
    if (!(m->flags & STUN_HAS_MESSAGE_INTEGRITY)) return net_turn_error(s, stream, c, m, 401);
    u32 need = STUN_HAS_USERNAME | STUN_HAS_REALM | STUN_HAS_NONCE;
    if ((m->flags & need) != need) return net_turn_error(s, stream, c, m, 400);
    if (m->nonce.len != sizeof s->nonce || memcmp(m->nonce.value, s->nonce, sizeof s->nonce) != 0) {
        return net_turn_error(s, stream, c, m, 438);
    }
    // The lengths are compared first so that memcmp stays inside both names.
    if (m->username.len != s->desc.username.len ||
        memcmp(m->username.value, s->desc.username.value, m->username.len) != 0 ||
        !stun_check_integrity(m, s->key, sizeof s->key)) {
        return net_turn_error(s, stream, c, m, 401);
    }
    // Comprehension-required attributes this server does not know refuse the request (RFC 8489
    // section 6.3.1): EVEN-PORT, RESERVATION-TOKEN, DONT-FRAGMENT among them.
    if (m->unknown_count) return net_turn_error(s, stream, c, m, 420);
    NetTurnAllocation* a = net_turn_find(s, stream, c);
    // Allocate is the one method that may run without an allocation, so it leaves before the check
    // for 437.
    if (m->method == STUN_METHOD_ALLOCATE) return net_turn_allocate(s, stream, c, m, a);
    if (m->method != STUN_METHOD_REFRESH && m->method != STUN_METHOD_CREATE_PERMISSION &&
        m->method != STUN_METHOD_CHANNEL_BIND) {
        return net_turn_error(s, stream, c, m, 400);
    }
    if (!a) return net_turn_error(s, stream, c, m, 437);
    if (m->method == STUN_METHOD_CHANNEL_BIND) return net_turn_channel_bind(s, stream, c, m, a);
    StunWriter w;
    if (m->method == STUN_METHOD_CREATE_PERMISSION) {
        u16 code = net_turn_permissions_install(s, a, m);
        if (code) return net_turn_error(s, stream, c, m, code);
        stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, m->method, STUN_CLASS_SUCCESS, m->transaction_id);
        return net_turn_answer(s, &w, stream, c);
    }
    u32 lifetime = 600;
    if (m->flags & STUN_HAS_LIFETIME) lifetime = m->lifetime < 3600 ? m->lifetime : 3600;
    // Zero asks for deletion and is kept as 0; other values are raised to at least 600, so 1
    // becomes 600.
    u32 granted = lifetime == 0 ? 0 : lifetime < 600 ? 600 : lifetime;
    if (granted) a->expiry = s->now + granted * NET_TURN_SECOND;
    stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, m->method, STUN_CLASS_SUCCESS, m->transaction_id);
    stun_add_u32(&w, STUN_ATTR_LIFETIME, granted);
    net_turn_answer(s, &w, stream, c);
    if (granted == 0) net_turn_release(a);
}

// Handles one whole datagram or stream frame from a client. Malformed input, and data without a
// matching allocation or channel, is dropped without an answer.
static void net_turn_handle(NetTurnServer* s, u32 stream, const OsNetAddress* c, const u8* bytes, u32 n) {
    // The first byte tells the formats apart: a STUN message starts with two zero bits and so
    // stays below 0x40, while channel numbers 0x4000 to 0x4FFF put 0x40 to 0x4F there.
    if (n >= 4 && bytes[0] >= 0x40 && bytes[0] <= 0x4F) {
        NetTurnAllocation* a = net_turn_find(s, stream, c);
        u16 number = load_be16(bytes), length = load_be16(bytes + 2);
        // The stated length may be less than what arrived, because stream frames can carry
        // padding; only the stated bytes are relayed. A length beyond the received bytes is
        // dropped.
        if (!a || length > n - 4) return;
        for (u32 i = 0; i < NET_TURN_CHANNELS; i++) {
            NetTurnChannel* ch = &a->channels[i];
            if (ch->expiry > s->now && ch->number == number)
                return net_turn_to_peer(s, a, &ch->peer, bytes + 4, length);
        }
        return;
    }
    StunMessage m;
    if (!stun_parse(bytes, n, &m)) return;
    // Binding is answered without credentials and reports the address the request came from.
    if (m.method == STUN_METHOD_BINDING && m.msg_class == STUN_CLASS_REQUEST) {
        StunWriter w;
        stun_writer_init(&w, s->out, NET_TURN_MESSAGE_MAX, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS, m.transaction_id);
        stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, c);
        stun_add_fingerprint(&w);
        return net_turn_send_client(s, stream, c, s->out, stun_writer_length(&w));
    }
    if (m.method == STUN_METHOD_SEND && m.msg_class == STUN_CLASS_INDICATION) {
        NetTurnAllocation* a = net_turn_find(s, stream, c);
        u32 need = STUN_HAS_XOR_PEER_ADDRESS | STUN_HAS_DATA;
        if (a && (m.flags & need) == need) net_turn_to_peer(s, a, &m.xor_peer, m.data, m.data_length);
        return;
    }
    // Responses and other indications get no answer.
    if (m.msg_class != STUN_CLASS_REQUEST) return;
    net_turn_request(s, stream, c, &m);
}

// ---- Update ----

void net_turn_server_update(NetTurnServer* s, u64 now) {
    // Time never runs backwards: an earlier value leaves s->now as it was, so nothing expired
    // comes back to life.
    if (now > s->now) s->now = now;
    for (;;) {
        for (u32 i = 0; i < NET_TURN_RX; i++) s->rx[i].capacity = NET_TURN_RX_SIZE;
        u32 got = s->socket.recv(s->socket.context, s->rx, NET_TURN_RX);
        for (u32 i = 0; i < got; i++) net_turn_handle(s, 0, &s->rx[i].peer, s->rx[i].data, s->rx[i].length);
        // A full batch may mean more is waiting, so the loop goes on until a receive returns fewer
        // than 64.
        if (got < NET_TURN_RX) break;
    }
    for (u32 k = 0; k < NET_TURN_STREAMS; k++) {
        NetTurnStream* st = &s->streams[k];
        if (!st->in_use) continue;
        // A stream opens at the first update after net_turn_stream_open; until then sends on it
        // are refused.
        if (st->state == NET_STREAM_CONNECTING) st->state = NET_STREAM_OPEN;
        if (st->state == NET_STREAM_CLOSED) {
            // A closed stream loses its allocation here, but its slot and buffers remain until the
            // client calls close.
            NetTurnAllocation* a = net_turn_find(s, k + 1, &st->client);
            if (a) net_turn_release(a);
            continue;
        }
        u32 at = 0;
        while (at < st->to_server_length) {
            // Cuts the byte stream into messages. A result of 0 means the frame is still
            // incomplete, so its bytes wait for a later update; invalid framing closes the stream,
            // since the start of the next message can no longer be found.
            u32 frame = stun_frame_length(st->to_server + at, st->to_server_length - at);
            if (frame == STUN_FRAME_INVALID) {
                st->state = NET_STREAM_CLOSED;
                break;
            }
            if (frame == 0) break;
            net_turn_handle(s, k + 1, &st->client, st->to_server + at, frame);
            at += frame;
        }
        // Moves the unread tail to the front, with memmove because the two ranges can overlap. If
        // 100 bytes are held and 72 were handled, the last 28 move to offset 0.
        memmove(st->to_server, st->to_server + at, st->to_server_length - at);
        st->to_server_length -= at;
    }
    for (u32 i = 0; i < s->desc.max_allocations; i++) {
        NetTurnAllocation* a = &s->allocations[i];
        if (!a->in_use) continue;
        if (a->expiry <= s->now) {
            net_turn_release(a);
            continue;
        }
        for (;;) {
            for (u32 r = 0; r < NET_TURN_RX; r++) s->rx[r].capacity = NET_TURN_RX_SIZE;
            u32 got = a->socket.recv(a->socket.context, s->rx, NET_TURN_RX);
            for (u32 r = 0; r < got && a->in_use; r++) net_turn_to_client(s, a, &s->rx[r]);
            if (got < NET_TURN_RX) break;
        }
    }
}

// Only marks the stream closed; the next update releases its allocation, and the client sees the
// new state through net_turn_stream_state.
void net_turn_server_drop_stream(NetTurnServer* s, u32 number) {
    if (number >= 1 && number <= NET_TURN_STREAMS && s->streams[number - 1].in_use) {
        s->streams[number - 1].state = NET_STREAM_CLOSED;
    }
}

// Each in_use is 0 or 1, so the sum is the count. An expired allocation still counts until an
// update or a lookup releases it.
u32 net_turn_server_allocation_count(const NetTurnServer* s) {
    u32 n = 0;
    for (u32 i = 0; i < s->desc.max_allocations; i++) n += s->allocations[i].in_use;
    return n;
}

// Moves each letter forward by its index plus one, wrapping after 'z': the first 'q' becomes 'r',
// and an 'a' in the last place becomes 'q'. The shifts run from 1 to 16, never a multiple of 26,
// so every byte changes.
void net_turn_server_rotate_nonce(NetTurnServer* s) {
    for (u32 i = 0; i < 16; i++) s->nonce[i] = (u8)('a' + ((s->nonce[i] - 'a') + i + 1) % 26);
}

// ---- In-memory streams ----

void net_turn_server_stream_ops(NetStreamOps* out, NetTurnServer* s) {
    // The server pointer comes back as the first argument of each call, which is how open and
    // close reach the slots and the allocator.
    out->ctx = s;
    out->open = net_turn_stream_open;
    out->state = net_turn_stream_state;
    out->recv = net_turn_stream_recv;
    out->send = net_turn_stream_send;
    out->close = net_turn_stream_close;
}

// Takes the first free slot, or returns null when all are taken or the address is not the server's
// own. The host name and TLS flag are ignored.
void* net_turn_stream_open(void* ctx, const OsNetAddress* address, const char*, u32) {
    NetTurnServer* s = (NetTurnServer*)ctx;
    if (!os_net_address_eq(address, &s->desc.address)) return nullptr;
    for (u32 k = 0; k < NET_TURN_STREAMS; k++) {
        NetTurnStream* st = &s->streams[k];
        if (st->in_use) continue;
        memset(st, 0, sizeof *st);
        st->in_use = 1;
        st->state = NET_STREAM_CONNECTING;
        // A stream has no real network address, so one is made up from the slot: slot 2 gets port
        // 30002 and a last address byte of 3. It differs between slots and is what Binding and
        // Allocate report as the mapped address.
        st->client.family = OS_NET_FAMILY_IPV4;
        st->client.port = (u16)(30000 + k);
        st->client.address[0] = 100;
        st->client.address[1] = 64;
        st->client.address[3] = (u8)(k + 1);
        st->to_server = (u8*)net_turn_alloc(s, NET_TURN_STREAM_BUFFER);
        st->to_client = (u8*)net_turn_alloc(s, NET_TURN_STREAM_BUFFER);
        return st;
    }
    return nullptr;
}

u32 net_turn_stream_state(void*, void* stream) {
    return ((NetTurnStream*)stream)->state;
}

// Takes up to capacity bytes from the front of the queue and shifts the rest down, so a message
// may arrive in pieces. The state is not checked: bytes queued before the server closed the stream
// can still be read, and 0 means nothing is waiting.
u32 net_turn_stream_recv(void*, void* stream, void* buffer, u32 capacity) {
    NetTurnStream* st = (NetTurnStream*)stream;
    u32 n = st->to_client_length < capacity ? st->to_client_length : capacity;
    memcpy(buffer, st->to_client, n);
    memmove(st->to_client, st->to_client + n, st->to_client_length - n);
    st->to_client_length -= n;
    return n;
}

// Queues all the bytes or none, returning 1 or 0. With 131000 of the 131072 bytes used, 72 are
// free and a send of 100 is refused whole. The bytes are only parsed at the next update.
u32 net_turn_stream_send(void*, void* stream, const void* bytes, u32 length) {
    NetTurnStream* st = (NetTurnStream*)stream;
    if (st->state != NET_STREAM_OPEN || NET_TURN_STREAM_BUFFER - st->to_server_length < length) return 0;
    memcpy(st->to_server + st->to_server_length, bytes, length);
    st->to_server_length += length;
    return 1;
}

void net_turn_stream_close(void* ctx, void* stream) {
    NetTurnServer* s = (NetTurnServer*)ctx;
    NetTurnStream* st = (NetTurnStream*)stream;
    // The slot's position gives the stream number: streams + 2 is stream 3. The allocation is
    // released along with the stream, so a later client in this slot does not find it.
    NetTurnAllocation* a = net_turn_find(s, (u32)(st - s->streams) + 1, &st->client);
    if (a) net_turn_release(a);
    net_turn_stream_free(s, st);
}
