// The WebRTC data-channel carrier: signalling line, certificates, DTLS and SCTP per session, the
// stream map onto the session protocol, pending pieces, output and the per-update session step.
#include "lib/net/net_rtc.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/net/net_sdp.h"
#include "lib/net/net_session.h"
#include "lib/quic/quic_cursor.h"
#include "os/os_log.h"

// Carries sessions over SCTP inside DTLS, taking in and handing out datagrams by peer address
// instead of owning a socket. Input runs from net_rtc_recv through DTLS and its data callback into
// SCTP, which calls net_rtc_on_message; output waits in SCTP or in a list of pieces until
// net_rtc_poll wraps it into a datagram. The sessions of an endpoint share its current
// certificate, an assembly buffer and a scratch packet. net_rtc_update_all runs timers and state
// changes, and a closing session finishes only after polling has emptied it, so both must keep
// being called.
static void* net_rtc_alloc(NetEndpoint* e, u64 size) {
    return e->allocator->alloc(e->allocator->user, size ? size : 1, 16, 1);
}

static void net_rtc_release(NetEndpoint* e, void* p) {
    if (p) e->allocator->free(e->allocator->user, p);
}

// Sessions lie in blocks of NET_SLOT_BLOCK, so the slot number splits into a block and a place in
// it. The slot must be below slots_made.
static NetSession* net_rtc_slot(const NetEndpoint* e, u32 slot) {
    return &e->blocks[slot / NET_SLOT_BLOCK][slot % NET_SLOT_BLOCK];
}

static NetRtcEndpoint* net_rtc_endpoint(NetEndpoint* e) {
    // Made on first use, so the functions that only look treat a null e->rtc as an endpoint
    // without such sessions.
    if (!e->rtc) e->rtc = (NetRtcEndpoint*)net_rtc_alloc(e, sizeof(NetRtcEndpoint));
    return e->rtc;
}

// ---- signalling ----

static const char* net_rtc_role_text(u32 setup) {
    return setup == SDP_SETUP_ACTIVE ? "active" : setup == SDP_SETUP_PASSIVE ? "passive" : "actpass";
}

// The line has five tokens, for example rtc active 5000 262144 and then the fingerprint, in the
// order net_rtc_signal_parse reads them. A port of 0 is written as 5000, because the parser
// refuses 0. A return of 0 means the buffer holds no usable line.
u32 net_rtc_signal_line(u32 setup, u16 sctp_port, u32 max_message_size, const u8 fingerprint[32], char* out,
                        u32 capacity) {
    if (capacity < NET_RTC_LINE_MIN) return 0;
    char text[96];
    net_fingerprint_format(fingerprint, text);
    TextWriter w = {out, 0, capacity, 0};
    text_writer_cstr(&w, "rtc ");
    text_writer_cstr(&w, net_rtc_role_text(setup));
    text_writer_cstr(&w, " ");
    text_writer_u64(&w, sctp_port ? sctp_port : 5000);
    text_writer_cstr(&w, " ");
    text_writer_u64(&w, max_message_size);
    text_writer_cstr(&w, " ");
    text_writer_bytes(&w, text, NET_FINGERPRINT_TEXT);
    // The line goes to the ICE agent as text: it ends with a zero (the longest line is 124 bytes).
    if (w.overflow || w.used == capacity) return 0;
    out[w.used] = 0;
    return w.used;
}

i32 net_rtc_signal_parse(String line, NetRtcParams* out) {
    // The address is not part of the line and stays zero here; the caller has to fill it in before
    // the parameters start a session, since datagrams are matched to sessions by it.
    memset(out, 0, sizeof *out);
    while (line.len && (line.value[line.len - 1] == '\r' || line.value[line.len - 1] == '\n')) line.len--;
    // The sixth token is there to be empty: with text after the fingerprint the line is refused.
    String tokens[6];
    for (String& t : tokens) t = text_next_token(&line);
    u32 port = 0, size = 0;
    if (tokens[0].len != 3 || memcmp(tokens[0].value, "rtc", 3) != 0 || tokens[5].len) return 0;
    // The place in this list gives the stored role, actpass 1, active 2 and passive 3, so the
    // order must agree with the SDP_SETUP constants that the rest of the code compares with.
    static const char* const roles[3] = {"actpass", "active", "passive"};
    u32 setup = 0;
    for (u32 i = 0; i < 3; i++)
        if (tokens[1].len == text_cstr_len(roles[i]) && memcmp(tokens[1].value, roles[i], tokens[1].len) == 0)
            setup = i + 1;
    if (!setup || !text_parse_u32(tokens[2], &port) || port < 1 || port > 65535 || !text_parse_u32(tokens[3], &size) ||
        !net_fingerprint_parse(tokens[4].value, tokens[4].len, out->fingerprint)) {
        // The fingerprint goes straight into the result while it is parsed, so a refused line
        // clears it again and leaves no half-filled parameters.
        memset(out, 0, sizeof *out);
        return 0;
    }
    out->setup = setup;
    out->sctp_port = port;
    // A size of 0 means no limit, as in SDP. Stored as the largest u32, it lets
    // net_rtc_message_max take a plain minimum.
    out->max_message_size = size ? size : 0xFFFFFFFFu;
    return 1;
}

u32 net_rtc_setup_role(u32 peer_setup) {
    // A peer that is passive or leaves the choice open with actpass gets an active partner, so two
    // sides never both wait for the other to begin.
    return peer_setup == SDP_SETUP_ACTIVE ? SDP_SETUP_PASSIVE : SDP_SETUP_ACTIVE;
}

// ---- certificates ----

static void net_rtc_cert_release(NetEndpoint* e, DtlsCert* cert) {
    // The endpoint holds one reference and each session another, so a replaced certificate lives
    // on until the last session made with it is freed.
    if (!cert || --cert->refs) return;
    crypto_wipe(cert->private_key, sizeof cert->private_key);
    net_rtc_release(e, cert);
}

DtlsCert* net_endpoint_dtls_cert(NetEndpoint* e, u32 rotate) {
    NetRtcEndpoint* r = net_rtc_endpoint(e);
    // Wall time is the value read at init plus the time the endpoint's clock has run since: 1000 s
    // at init and 2500000 us later give 1002.
    u64 now_s = e->wall_s_at_init + (e->now_us - e->now_at_init) / 1000000;
    if (r->cert && (!rotate || now_s < r->rotate_at_s)) return r->cert;
    DtlsCert* fresh = (DtlsCert*)net_rtc_alloc(e, sizeof(DtlsCert));
    if (!dtls_make_certificate(fresh, &e->rng, now_s, NET_RTC_CERT_VALIDITY)) {
        net_rtc_release(e, fresh);
        // A failed replacement leaves the old certificate in use past its rotation time. The
        // result is null only if there was none before.
        return r->cert;
    }
    fresh->refs = 1;
    net_rtc_cert_release(e, r->cert);
    r->cert = fresh;
    r->rotate_at_s = now_s + NET_RTC_CERT_ROTATION;
    return fresh;
}

const u8* net_endpoint_dtls_fingerprint(NetEndpoint* e) {
    // Rotation is off here, so asking for the fingerprint never changes it, though the first call
    // may create the certificate. The pointer leads into the certificate and ends with it.
    DtlsCert* c = net_endpoint_dtls_cert(e, 0);
    return c ? c->fingerprint : nullptr;
}

// ---- sessions ----

static NetRtcPeer* net_rtc_attach(NetEndpoint* e, NetSession* s, DtlsCert* cert) {
    NetRtcPeer* p = (NetRtcPeer*)net_rtc_alloc(e, sizeof(NetRtcPeer));
    p->endpoint = e;
    p->session = s;
    p->cert = cert;
    cert->refs++;
    s->rtc = p;
    s->carrier = NET_CARRIER_RTC;
    // The count lets lookup, polling and the update return early when no session uses this
    // carrier; net_rtc_free lowers it again.
    net_rtc_endpoint(e)->sessions++;
    return p;
}

static void net_rtc_on_dtls_data(void* user, const u8* data, u32 length);

static i32 net_rtc_start_dtls(NetEndpoint* e, NetRtcPeer* p, const NetRtcParams* params) {
    p->peer_address = params->address;
    memcpy(p->peer_fingerprint, params->fingerprint, 32);
    p->peer_setup = params->setup;
    p->peer_sctp_port = params->sctp_port;
    p->peer_max_message = params->max_message_size;
    p->params_set = 1;
    DtlsDesc d = {};
    // The active side opens the DTLS handshake, so this end is the server exactly when the peer is
    // active. That mirrors net_rtc_setup_role, and both must agree or the handshake has two
    // clients or two servers.
    d.is_server = params->setup == SDP_SETUP_ACTIVE;
    d.cert = p->cert;
    memcpy(d.peer_fingerprint, params->fingerprint, 32);
    d.timeout_us = (u64)e->desc.handshake_timeout_ms * 1000;
    d.on_data = net_rtc_on_dtls_data;
    d.user = p;
    d.rng = &e->rng;
    d.alloc = e->allocator;
    p->dtls = dtls_create(&d, e->now_us);
    return p->dtls != nullptr;
}

static bool net_rtc_same_address(const OsNetAddress* a, const OsNetAddress* b) {
    // Only the first 4 bytes count for IPv4, so whatever the rest of the address array holds
    // cannot make equal addresses differ.
    return a->family == b->family && a->port == b->port && a->scope_id == b->scope_id &&
           memcmp(a->address, b->address, a->family == OS_NET_FAMILY_IPV4 ? 4 : 16) == 0;
}

// A client session still waiting for its answer has no DTLS and is not found. A closed session is
// found until its slot is freed, so a line repeated in that time gets the old handle back.
NetSession* net_rtc_find_session(const NetEndpoint* e, const OsNetAddress* peer) {
    if (!e->rtc || !e->rtc->sessions) return nullptr;
    for (u32 i = 0; i < e->slots_made; i++) {
        NetSession* s = net_rtc_slot(e, i);
        if (s->state != NET_SESSION_FREE && s->rtc && s->rtc->dtls && net_rtc_same_address(&s->rtc->peer_address, peer))
            return s;
    }
    return nullptr;
}

u32 net_server_accept_rtc(NetEndpoint* e, const NetRtcParams* params) {
    if (!e->is_server) return NET_SESSION_NONE;
    if (NetSession* s = net_rtc_find_session(e, &params->address)) {
        // The peer repeated its line: the same session, as long as it is the same certificate.
        return memcmp(s->rtc->peer_fingerprint, params->fingerprint, 32) == 0 ? net_session_handle(s)
                                                                              : NET_SESSION_NONE;
    }
    // A line costs a peer nothing, so accepts before HELLO share the cap every carrier keeps.
    if (!net_server_may_start(e, &params->address)) return NET_SESSION_NONE;
    // Rotation happens when a session is accepted; sessions already running keep the certificate
    // they hold a reference to.
    DtlsCert* cert = net_endpoint_dtls_cert(e, 1);
    if (!cert) return NET_SESSION_NONE;
    NetSession* s = net_session_alloc(e, nullptr);
    if (!s) return NET_SESSION_NONE;
    NetRtcPeer* p = net_rtc_attach(e, s, cert);
    if (!net_rtc_start_dtls(e, p, params)) {
        net_session_free(e, s);
        return NET_SESSION_NONE;
    }
    if (e->sim_on) net_session_apply_sim(e, s, &e->sim_profile);
    return net_session_handle(s);
}

void net_rtc_client_start(NetEndpoint* e) {
    DtlsCert* cert = net_endpoint_dtls_cert(e, 0);
    NetSession* s = net_session_alloc(e, nullptr);
    if (!s) return;
    e->main_session = net_session_handle(s);
    // Without a certificate the session gets no rtc record, and net_client_rtc_answer then returns
    // 0 for it.
    if (cert)
        net_rtc_attach(e, s, cert);
    else
        s->carrier = NET_CARRIER_RTC;
}

static void net_rtc_close_session(NetSession* s, u32 code, const char* reason) {
    net_session_mark_closed(s, code, reason);
}

i32 net_client_rtc_answer(NetEndpoint* e, const NetRtcParams* params) {
    NetSession* s = net_session_get(e, e->main_session);
    // An answer is taken once: after the first one DTLS exists, and a repeated line changes
    // nothing.
    if (e->is_server || !s || s->state != NET_SESSION_CONNECTING || !s->rtc || !s->rtc->cert || s->rtc->dtls) return 0;
    e->server_address = params->address;
    if (net_rtc_start_dtls(e, s->rtc, params)) return 1;
    net_rtc_close_session(s, NET_CLOSE_CARRIER, "DTLS refused its parameters");
    return 0;
}

// ---- SCTP ----

static void net_rtc_on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length);
static void net_rtc_on_stream_reset(void* user, u16 stream, u16 paired);

static void net_rtc_start_sctp(NetRtcPeer* p) {
    // Both the data callback and net_rtc_update come here, whichever sees the finished handshake
    // first. The first SCTP bytes can arrive within the same dtls_recv that completes it, and they
    // would be lost if the association had to wait for the update.
    if (p->sctp || !p->dtls || dtls_state(p->dtls) != DTLS_STATE_CONNECTED) return;
    NetEndpoint* e = p->endpoint;
    SctpConfig c = {};
    c.local_port = 5000;
    c.remote_port = (u16)(p->peer_sctp_port ? p->peer_sctp_port : 5000);
    c.max_message_size = 262144;
    // DTLS adds its overhead to every packet, so SCTP is held to what still fits in NET_RTC_PACKET
    // after wrapping.
    c.max_packet_size = NET_RTC_PACKET - dtls_overhead(p->dtls);
    c.stream_count = NET_RTC_STREAMS;
    c.pacing_rate = e->desc.send_rate ? e->desc.send_rate : 1048576;
    c.burst_interval_us = e->desc.send_interval_us ? e->desc.send_interval_us : 16667;
    c.on_message = net_rtc_on_message;
    c.on_stream_reset = net_rtc_on_stream_reset;
    c.user = p;
    c.rng = &e->rng;
    c.alloc = e->allocator;
    p->sctp = sctp_create(&c, e->now_us);
    // The version is a number such as 12, which prints as 1.2.
    QV_LOG_INFO("net", "net_rtc: DTLS 1.% up as %, use_srtp profile %", dtls_version(p->dtls) - 10,
                p->peer_setup == SDP_SETUP_ACTIVE ? "server" : "client", dtls_srtp_profile(p->dtls));
}

static void net_rtc_on_dtls_data(void* user, const u8* data, u32 length) {
    NetRtcPeer* p = (NetRtcPeer*)user;
    net_rtc_start_sctp(p);
    if (p->sctp) sctp_recv(p->sctp, data, length, p->endpoint->now_us);
}

static void net_rtc_deliver(NetEndpoint* e, NetSession* s, u32 channel, const u8* data, u32 length) {
    // Pieces are collected before the session is open too, but a message that completes by then is
    // discarded here.
    if (s->state == NET_SESSION_OPEN) net_endpoint_push_message(e, s, channel, 1, data, length);
}

// Stream 0 carries control frames, NET_RTC_DATAGRAM_STREAM carries unreliable messages, and
// streams 1 to NET_CHANNELS carry the pieces of reliable messages for channel stream - 1.
static void net_rtc_on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length) {
    NetRtcPeer* p = (NetRtcPeer*)user;
    NetEndpoint* e = p->endpoint;
    NetSession* s = p->session;
    if (s->state == NET_SESSION_CLOSED) return;
    s->bytes_in += length;
    s->last_recv_us = e->now_us;
    // Refusing empty messages here is what lets every branch below read data[0].
    if (ppid != NET_RTC_PPID || length == 0) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "data channel message is not binary");
        return;
    }
    if (stream == 0) {
        // The top two bits of a QUIC varint give its size of 1, 2, 4 or 8 bytes: a first byte of
        // 0x40 means 2. The size is checked first so that length - n cannot wrap.
        u32 n = 1u << (data[0] >> 6);
        if (length < n) {
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad control message");
            return;
        }
        QuicReader r = quic_rd_init(data, length);
        u64 kind = quic_rd_varint(&r);
        net_session_control(e, s, kind, data + n, length - n);
        return;
    }
    if (stream == NET_RTC_DATAGRAM_STREAM) {
        // The channel byte is not counted: with a limit of 1000 a message of 1001 bytes passes. A
        // channel number out of range is dropped without closing the session.
        if (length - 1 > e->desc.max_message_size) {
            net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
            return;
        }
        // The first byte names the channel, as on every other carrier's unreliable messages.
        if (data[0] < NET_CHANNELS && s->state == NET_SESSION_OPEN)
            net_endpoint_push_message(e, s, data[0], 0, data + 1, length - 1);
        return;
    }
    // The first byte of a piece is 1 when more of the message follows and 0 on the last piece, as
    // net_rtc_send_message writes it.
    if (stream > NET_CHANNELS || data[0] > 1) {
        net_session_fail(e, s, NET_CLOSE_PROTOCOL, "bad data channel message");
        return;
    }
    NetRtcChannelIn* in = &p->channels[stream - 1];
    const u8* piece = data + 1;
    u32 n = length - 1;
    // The peer chooses its pieces: a message in one piece is held to the same limit.
    if ((u64)in->length + n > e->desc.max_message_size) {
        net_session_fail(e, s, NET_CLOSE_TOO_BIG, "message too big");
        return;
    }
    // A message that fits one piece goes on directly from SCTP's data, without a copy into the
    // channel's buffer.
    if (data[0] == 0 && in->length == 0) {
        net_rtc_deliver(e, s, stream - 1u, piece, n);
        return;
    }
    if (in->length + n > in->capacity) {
        // Capacity doubles from 4096 until the message fits: 4000 bytes held and 5000 more need
        // 9000, so it goes to 8192 and then 16384.
        u32 capacity = in->capacity ? in->capacity : 4096;
        while (capacity < in->length + n) capacity *= 2;
        u8* grown = (u8*)net_rtc_alloc(e, capacity);
        if (in->length) memcpy(grown, in->data, in->length);
        net_rtc_release(e, in->data);
        in->data = grown;
        in->capacity = capacity;
    }
    memcpy(in->data + in->length, piece, n);
    in->length += n;
    if (data[0] == 0) {
        net_rtc_deliver(e, s, stream - 1u, in->data, in->length);
        // Only the length is reset; the buffer stays for the channel's next long message and is
        // released in net_rtc_free.
        in->length = 0;
    }
}

static void net_rtc_on_stream_reset(void* user, u16, u16) {
    NetRtcPeer* p = (NetRtcPeer*)user;
    // Nothing here reopens a stream, so a reset of any one of them ends the whole session.
    net_rtc_close_session(p->session, NET_CLOSE_CARRIER, "the peer closed a data channel");
}

static void net_rtc_update(NetEndpoint* e, NetSession* s) {
    NetRtcPeer* p = s->rtc;
    if (!p || !p->dtls || s->state == NET_SESSION_CLOSED) return;
    switch (dtls_state(p->dtls)) {
        case DTLS_STATE_FAILED: {
            const char* text = dtls_error(p->dtls);
            net_rtc_close_session(s, NET_CLOSE_CARRIER, text ? text : "");
            return;
        }
        case DTLS_STATE_CLOSED:
            net_rtc_close_session(s, NET_CLOSE_CARRIER, "the peer closed DTLS");
            return;
        case DTLS_STATE_CONNECTED:
            break;
        default:
            return;
    }
    p->dtls_up = 1;
    net_rtc_start_sctp(p);
    if (!p->sctp) return;
    u32 status = sctp_status(p->sctp);
    if (status == 2) {
        const char* text = sctp_error(p->sctp);
        net_rtc_close_session(s, NET_CLOSE_CARRIER, text ? text : "SCTP association closed");
    } else if (status == 1 && !p->sctp_opened) {
        // Each side sends on no more streams than the other takes: the fixed stream map needs all of
        // them both ways, or messages for a missing stream would wait behind it forever.
        if (p->sctp->out_streams < NET_RTC_STREAMS) {
            net_rtc_close_session(s, NET_CLOSE_CARRIER, "the peer takes too few SCTP streams");
            return;
        }
        // Set once, so a client sends HELLO a single time although this function runs on every
        // datagram and update. The server sends nothing here and waits for that HELLO.
        p->sctp_opened = 1;
        s->settled = 1;
        if (!e->is_server) net_session_send_hello(e, s);
    }
}

i32 net_rtc_recv(NetEndpoint* e, const OsNetAddress* peer, const u8* data, u32 length) {
    NetSession* s = net_rtc_find_session(e, peer);
    if (!s) return 0;
    NetRtcPeer* p = s->rtc;
    // Once a closed session has begun closing, its datagrams are ignored but still reported as
    // taken, so the caller does not treat them as coming from an unknown peer.
    if (!(s->state == NET_SESSION_CLOSED && p->closing)) {
        dtls_recv(p->dtls, data, length, e->now_us);
        net_rtc_update(e, s);
    }
    return 1;
}

// ---- sending ----

static i32 net_rtc_usable(const NetSession* s) {
    const NetRtcPeer* p = s->rtc;
    return p && p->sctp && !p->closing && sctp_status(p->sctp) == 1;
}

static i32 net_rtc_sctp_send(NetRtcPeer* p, u32 stream, const u8* data, u32 length) {
    // The cap keeps SCTP's own queue bounded. A return of 0 tells the caller to hold the message
    // in the pending list.
    if (sctp_queued_bytes(p->sctp) + length > NET_RTC_SCTP_QUEUE) return 0;
    return sctp_send(p->sctp, (u16)stream, NET_RTC_PPID, data, length, 0, -1);
}

static void net_rtc_flush_pending(NetRtcPeer* p) {
    while (p->pending_head) {
        NetRtcPiece* piece = p->pending_head;
        // The first refusal ends the loop with the piece still at the head, since trying later
        // pieces would break their order.
        if (!net_rtc_sctp_send(p, piece->stream, (const u8*)(piece + 1), piece->length)) return;
        p->pending_head = piece->next;
        // The tail has to go with the last piece, or the next append would write into memory that
        // was just released.
        if (!p->pending_head) p->pending_tail = nullptr;
        p->pending_bytes -= piece->length;
        net_rtc_release(p->endpoint, piece);
    }
}

// One SCTP message of prefix and payload, queued behind earlier pieces so none overtakes another.
static void net_rtc_send_raw(NetEndpoint* e, NetSession* s, u32 stream, const u8* prefix, u32 prefix_length,
                             const u8* payload, u32 length) {
    NetRtcPeer* p = s->rtc;
    NetRtcEndpoint* r = net_rtc_endpoint(e);
    u32 total = prefix_length + length;
    if (total > r->assembly_capacity) {
        // The old bytes are not needed, as each message is built from scratch, so the buffer is
        // released before the larger one is made.
        net_rtc_release(e, r->assembly);
        r->assembly_capacity = total > 4096 ? total : 4096;
        r->assembly = (u8*)net_rtc_alloc(e, r->assembly_capacity);
    }
    memcpy(r->assembly, prefix, prefix_length);
    if (length) memcpy(r->assembly + prefix_length, payload, length);
    if (!p->pending_head && net_rtc_sctp_send(p, stream, r->assembly, total)) return;
    // A peer that stops reading fills SCTP's queue, then this list: past the cap the session ends
    // rather than holding every message the application keeps sending.
    if (p->pending_bytes + total > NET_RTC_PENDING_MAX) {
        net_session_fail(e, s, NET_CLOSE_CARRIER, "the peer is not reading (send buffer full)");
        return;
    }
    // The bytes follow the piece's header in the same allocation, which is why readers use piece +
    // 1. Its next link is not set here and counts on net_rtc_alloc giving zeroed memory.
    NetRtcPiece* piece = (NetRtcPiece*)net_rtc_alloc(e, sizeof(NetRtcPiece) + total);
    piece->stream = stream;
    piece->length = total;
    memcpy(piece + 1, r->assembly, total);
    if (p->pending_tail)
        p->pending_tail->next = piece;
    else
        p->pending_head = piece;
    p->pending_tail = piece;
    p->pending_bytes += total;
}

void net_rtc_send_control(NetEndpoint* e, NetSession* s, u32 kind, const u8* body, u32 length) {
    // A frame sent before the association is up, or after closing began, is dropped without a
    // report.
    if (!net_rtc_usable(s)) return;
    u8 prefix[8];
    u32 n = quic_varint_len(kind);
    quic_varint_put(prefix, kind, n);
    s->bytes_out += length + n;
    net_rtc_send_raw(e, s, 0, prefix, n, body, length);
}

u32 net_rtc_message_max(const NetSession* s) {
    const NetRtcPeer* p = s->rtc;
    // With no limit from the peer 65536 is assumed, the default that SDP gives. Before SCTP exists
    // the result is 0, which callers take as unable to send.
    u32 peer = p->peer_max_message ? p->peer_max_message : 65536;
    u32 sctp = p->sctp ? sctp_max_payload(p->sctp) : 0;
    return peer < sctp ? peer : sctp;
}

i32 net_rtc_send_message(NetEndpoint* e, NetSession* s, u32 channel, const u8* data, u32 length) {
    if (!net_rtc_usable(s) || s->state != NET_SESSION_OPEN) return 0;
    // The peer's largest message must hold the flag and at least one byte: with less (its line
    // may say 1) no piece would carry data and the loop below would never end.
    const u32 message_max = net_rtc_message_max(s);
    if (message_max < 2) return 0;
    const u32 piece_max = message_max - 1;
    u32 at = 0;
    // The body runs at least once, so an empty message still goes out as one flag byte. With
    // piece_max 1000, a message of 2500 bytes becomes pieces of 1000, 1000 and 500 with flags 1, 1
    // and 0.
    do {
        u32 n = length - at < piece_max ? length - at : piece_max;
        u8 flag = at + n < length ? 1 : 0;
        net_rtc_send_raw(e, s, channel + 1, &flag, 1, data + at, n);
        at += n;
    } while (at < length && s->state == NET_SESSION_OPEN);
    s->bytes_out += length;
    // A full send buffer can close the session between two pieces; the caller then gets 0 although
    // earlier pieces may have gone out.
    return s->state == NET_SESSION_OPEN;
}

u32 net_rtc_datagram_max(const NetSession* s) {
    if (!net_rtc_usable(s) || s->state != NET_SESSION_OPEN) return 0;
    u32 max = net_rtc_message_max(s);
    return max > 1 ? max - 1 : 0;
}

i32 net_rtc_send_datagram(NetEndpoint* e, NetSession* s, u8 first, const u8* payload, u32 length) {
    (void)e;
    // The second test matters for an empty payload: a maximum of 0 means the session cannot send,
    // and a length of 0 would pass the first test.
    if (length > net_rtc_datagram_max(s) || !net_rtc_datagram_max(s)) return 0;
    NetRtcEndpoint* r = net_rtc_endpoint(e);
    // SCTP packets are built in the same scratch memory by net_rtc_poll_session, so nothing may
    // rely on its contents between calls.
    u8* m = r->scratch;  // unreliable messages are at most one packet
    m[0] = first;
    if (length) memcpy(m + 1, payload, length);
    if (!sctp_send(s->rtc->sctp, NET_RTC_DATAGRAM_STREAM, NET_RTC_PPID, m, length + 1, 1, 0)) return 0;
    s->bytes_out += length + 1ull;
    return 1;
}

u32 net_rtc_datagram_room(const NetEndpoint* e, const NetSession* s, u64 lookahead, u32 limit) {
    if (!limit || !net_rtc_usable(s)) return 0;
    u64 room = sctp_send_room(s->rtc->sctp, e->now_us, lookahead);
    u64 overhead = dtls_overhead(s->rtc->dtls) + 29;
    // The values are unsigned, so the comparison keeps a room smaller than the overhead from
    // wrapping to a huge budget.
    room = room > overhead ? room - overhead : 0;
    return room < limit ? (u32)room : limit;
}

i32 net_rtc_is_open(const NetSession* s) {
    return net_rtc_usable(s);
}

i32 net_rtc_drained(const NetSession* s) {
    const NetRtcPeer* p = s->rtc;
    // Without an association nothing was ever queued, so the session counts as drained.
    if (!p || !p->sctp) return 1;
    if (p->pending_head) return 0;
    return sctp_queued_bytes(p->sctp) == 0;
}

u64 net_rtc_queued_bytes(const NetSession* s) {
    const NetRtcPeer* p = s->rtc;
    // Pieces waiting here are unknown to SCTP, so both amounts are needed for the true backlog.
    return p && p->sctp ? sctp_queued_bytes(p->sctp) + p->pending_bytes : 0;
}

void net_rtc_app_limited(NetSession* s) {
    if (s->rtc && s->rtc->sctp) sctp_app_limited(s->rtc->sctp);
}

const OsNetAddress* net_rtc_peer_address(const NetSession* s) {
    return s->rtc && s->rtc->params_set ? &s->rtc->peer_address : nullptr;
}

// ---- output ----

static u32 net_rtc_poll_session(NetEndpoint* e, NetRtcPeer* p, u8* out) {
    // DTLS's own datagrams, such as handshake and closing ones, go first. SCTP is asked only when
    // there are none, the connection is up and the session is not closing.
    u32 n = dtls_poll(p->dtls, out, NET_DATAGRAM_MAX);
    if (n || !p->sctp || p->closing || dtls_state(p->dtls) != DTLS_STATE_CONNECTED) return n;
    net_rtc_flush_pending(p);
    NetRtcEndpoint* r = e->rtc;
    u32 packet = sctp_poll(p->sctp, r->scratch, NET_RTC_PACKET, e->now_us);
    return packet ? dtls_send(p->dtls, r->scratch, packet, out, NET_DATAGRAM_MAX, e->now_us) : 0;
}

u32 net_rtc_poll(NetEndpoint* e, u8* out, OsNetAddress* peer) {
    NetRtcEndpoint* r = e->rtc;
    if (!r || !r->sessions) return 0;
    // Each slot is asked at most once per call, so the loop ends even when no session has output.
    // The cursor stays on a session that gave a datagram, so repeated calls empty that one before
    // moving to the next.
    for (u32 asked = 0; asked < e->slots_made; asked++) {
        if (r->cursor >= e->slots_made) r->cursor = 0;
        NetSession* s = net_rtc_slot(e, r->cursor);
        NetRtcPeer* p = s->state != NET_SESSION_FREE ? s->rtc : nullptr;
        if (p && p->dtls && !p->drained) {
            u32 n = net_rtc_poll_session(e, p, out);
            if (n) {
                *peer = p->peer_address;
                r->last_sender = r->cursor;
                return n;
            }
            // An empty poll after closing began means the last datagram is out.
            // net_rtc_session_step waits for this flag before it ends the session.
            if (p->closing) p->drained = 1;
        }
        r->cursor++;
    }
    return 0;
}

// ---- the per-update step ----

static void net_rtc_close(NetRtcPeer* p) {
    if (p->closing) return;
    p->closing = 1;
    if (p->dtls && dtls_state(p->dtls) == DTLS_STATE_CONNECTED) dtls_close(p->dtls);
    // A session that never started DTLS has nothing to send, and polling skips it, so failed lets
    // it end without waiting for drained.
    if (!p->dtls) p->failed = 1;
}

static u64 net_rtc_next_timeout(const NetSession* s) {
    const NetRtcPeer* p = s->rtc;
    if (!p || !p->dtls || p->failed) return ~0ull;
    u64 t = dtls_next_timeout(p->dtls);
    u64 u = p->sctp ? sctp_next_timeout(p->sctp) : ~0ull;
    return t < u ? t : u;
}

static void net_rtc_session_step(NetEndpoint* e, NetSession* s) {
    NetRtcPeer* p = s->rtc;
    // Timers run before net_rtc_update, so a handshake that times out now is seen as failed and
    // closes the session in this same step.
    if (p->dtls && dtls_next_timeout(p->dtls) <= e->now_us) dtls_on_timeout(p->dtls, e->now_us);
    if (p->sctp && sctp_next_timeout(p->sctp) <= e->now_us) sctp_on_timeout(p->sctp, e->now_us);
    net_rtc_update(e, s);
    if (p->sctp && !p->closing && p->dtls && dtls_state(p->dtls) == DTLS_STATE_CONNECTED) net_rtc_flush_pending(p);
    if (s->state != NET_SESSION_CLOSED) {
        net_session_tick(e, s);
        // The tick may itself close the session, which then goes on to the closing steps below
        // instead of waiting for the next update.
        if (s->state != NET_SESSION_CLOSED) return;
    }
    net_rtc_close(p);
    // The close_notify goes out first; a session with nothing left to send is done.
    if (p->dtls && !p->drained && !p->failed) return;
    net_session_post_disconnect(e, s);
    // On a server the slot is given up here and neither s nor p may be used afterwards; a client's
    // closed session keeps its slot.
    if (e->is_server) net_session_free(e, s);
}

void net_rtc_update_all(NetEndpoint* e) {
    if (!e->rtc || !e->rtc->sessions) return;
    for (u32 i = 0; i < e->slots_made; i++) {
        NetSession* s = net_rtc_slot(e, i);
        if (s->state != NET_SESSION_FREE && s->rtc) net_rtc_session_step(e, s);
    }
}

u64 net_rtc_next_wake(const NetEndpoint* e) {
    if (!e->rtc || !e->rtc->sessions) return ~0ull;
    u64 wake = ~0ull;
    for (u32 i = 0; i < e->slots_made; i++) {
        const NetSession* s = net_rtc_slot(e, i);
        if (s->state == NET_SESSION_FREE || !s->rtc) continue;
        u64 t = net_rtc_next_timeout(s);
        // A closed session that is not drained asks for an immediate wake, because its end depends
        // on further polling and may have no timer behind it.
        if (s->state == NET_SESSION_CLOSED && !s->rtc->drained) t = e->now_us;
        if (t < wake) wake = t;
    }
    return wake;
}

void net_rtc_free(NetEndpoint* e, NetSession* s) {
    NetRtcPeer* p = s->rtc;
    if (!p) return;
    sctp_free(p->sctp);
    dtls_free(p->dtls);
    // The pending pieces belong to the peer record and are released before it, since the list
    // hangs from its head.
    while (NetRtcPiece* piece = p->pending_head) {
        p->pending_head = piece->next;
        net_rtc_release(e, piece);
    }
    for (NetRtcChannelIn& c : p->channels) net_rtc_release(e, c.data);
    net_rtc_cert_release(e, p->cert);
    net_rtc_release(e, p);
    s->rtc = nullptr;
    if (e->rtc) e->rtc->sessions--;
}

void net_rtc_endpoint_free(NetEndpoint* e) {
    NetRtcEndpoint* r = e->rtc;
    if (!r) return;
    // This drops only the endpoint's reference. A session freed later still releases its own, and
    // net_rtc_free accepts that e->rtc is already null.
    net_rtc_cert_release(e, r->cert);
    net_rtc_release(e, r->assembly);
    net_rtc_release(e, r);
    e->rtc = nullptr;
}
