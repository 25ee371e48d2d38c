// The connection record: configuration, creation in both roles, keys from the handshake, the
// peer's transport parameters, closing, draining, idle timeout, timers, events and freeing.
#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_stream.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "os/os_assert.h"

// Carries a connection from creation to release. quic_conn_connect and quic_conn_accept build on
// quic_conn_init, derive the Initial keys and set up TLS; handshake bytes then go through
// quic_conn_crypto_deliver, which installs keys, applies the peer's parameters and opens the
// connection. The owner asks quic_conn_next_timeout when to call quic_conn_on_timeout, and
// collects events with quic_conn_poll_event. Both closing paths and the drain wait three probe
// timeouts before the state becomes closed. Comparisons with >= rely on the states being ordered
// from handshake through open, closing and draining to closed.
static const u64 QUIC_NONE = ~0ull;

void quic_config_default(QuicConfig* c) {
    // Overwrites the whole struct, so call it before setting own values. Fields not listed stay 0,
    // which makes cubic the default congestion control and leaves the preferred addresses unset.
    memset(c, 0, sizeof *c);
    quic_tls_config_default(&c->tls);
    c->idle_timeout_ms = 30000;
    c->initial_max_data = 16777216;
    c->initial_max_stream_data_bidi_local = 1048576;
    c->initial_max_stream_data_bidi_remote = 1048576;
    c->initial_max_stream_data_uni = 1048576;
    c->initial_max_streams_bidi = 128;
    c->initial_max_streams_uni = 128;
    c->max_datagram_frame_size = 65535;
    c->max_ack_delay_ms = 25;
    c->min_ack_delay_us = 1000;
    c->timestamps = 1;
    c->max_udp_payload = 1452;
    c->stream_send_buffer = 1048576;
    c->datagram_queue_max = 256;
    c->cid_len = 8;
}

// ---- connection ids ----

void quic_cid_new(QuicConn* conn, QuicLocalCid* record) {
    memset(record, 0, sizeof *record);
    // The owner's callback supplies both the id and its reset token; otherwise both are random. An
    // empty id draws no id bytes but still gets a token.
    if (conn->on_new_cid) {
        conn->on_new_cid(conn->user, conn, record, record->reset_token);
    } else {
        record->cid.len = (u8)conn->config.cid_len;
        if (record->cid.len) crypto_rng_fill(conn->rng, record->cid.id, record->cid.len);
        crypto_rng_fill(conn->rng, record->reset_token, 16);
    }
    // Assigned after the callback has run, so sequence numbers always come from the connection's
    // own counter.
    record->seq = conn->next_local_seq++;
    record->active = 1;
}

int quic_conn_local_cid_match(const QuicConn* conn, const u8* id, u32 len) {
    for (const QuicLocalCid& r : conn->local_cids) {
        if (r.active && quic_cid_equal(&r.cid, id, len)) return 1;
    }
    return 0;
}

// Only the id in use counts: every other one is either retired (switching retires the old id) or
// was never used, and a peer that lost its state answers with the token of the id it was sent.
int quic_cid_reset_match(const QuicConn* conn, const u8 token[16]) {
    const QuicPeerCid* p = &conn->peer_cids[conn->peer_cid_index];
    // Without has_token, a peer that never gave a token would be compared against bytes it did not
    // send.
    return p->in_use && p->has_token && crypto_equal(p->reset_token, token, 16);
}

// The pointer leads into the connection and follows the id in use at the time of the call, so do
// not keep it across a change of id.
const QuicCid* quic_conn_dcid(const QuicConn* conn) {
    return &conn->peer_cids[conn->peer_cid_index].cid;
}

// Issues local ids up to the peer's limit (at most 8) once its parameters are in.
void quic_cid_issue(QuicConn* conn) {
    // Before the parameters arrive the peer's limit is unknown, and with empty ids there is
    // nothing to issue.
    if (!conn->peer_params_applied || !conn->config.cid_len) return;
    u64 limit = conn->peer_params.active_connection_id_limit < 8 ? conn->peer_params.active_connection_id_limit : 8;
    u32 active = 0;
    // active is 0 or 1, so the sum is the number of ids in use.
    for (const QuicLocalCid& r : conn->local_cids) active += r.active;
    for (QuicLocalCid& r : conn->local_cids) {
        if (active >= limit) break;
        if (r.active) continue;
        quic_cid_new(conn, &r);
        // Marks the id for sending to the peer. Ids made directly with quic_cid_new do not get
        // this mark, because the handshake itself carries them.
        r.announce = 1;
        conn->cid_frames_pending = 1;
        active++;
    }
}

// ---- creation ----

static void quic_space_init(QuicConn* conn, QuicSpace* s) {
    // 0 is a valid packet number, so "none yet" needs a value of its own.
    s->largest_acked = s->largest_rx = s->largest_reported = QUIC_NONE;
    s->rx_ranges.limit = 32;
    s->rx_ranges.allocator = conn->allocator;
    s->crypto_acked.allocator = s->crypto_resend.allocator = s->crypto_ooo.allocator = conn->allocator;
}

QuicConn* quic_conn_init(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                         const QuicConnCallbacks* callbacks, const OsNetAddress* peer, u64 now) {
    // Fields not set below, such as event_count and next_local_seq, are later read as they come
    // from here, so the block has to be zero-filled.
    QuicConn* c = (QuicConn*)allocator->alloc(allocator->user, sizeof(QuicConn), 16, 1);
    c->config = *config;
    // zero_cid is the only way to get empty ids: a cid_len of 0 without it means the default of 8.
    if (c->config.zero_cid) {
        c->config.cid_len = 0;
    } else if (c->config.cid_len == 0) {
        c->config.cid_len = 8;
    }
    QV_ASSERT(c->config.cid_len <= QUIC_CID_MAX);
    c->allocator = allocator;
    c->rng = rng;
    if (callbacks) {
        c->user = callbacks->user;
        c->on_new_cid = callbacks->on_new_cid;
        c->on_retire_cid = callbacks->on_retire_cid;
    }
    c->now = c->last_activity = c->ts_origin = now;
    c->path.addr = *peer;
    // 1200 bytes is the datagram size every QUIC path must carry. The limit rises only once the
    // peer's parameters are known.
    c->path.mtu = c->path.mtu_limit = 1200;
    quic_rtt_init(&c->rtt);
    quic_cc_setup(&c->cc, config->cc_mode, 1200, config->cc_max_rate, config->cc_burst_us);
    // Reads the smoothed RTT, so quic_rtt_init has to come first.
    if (config->cc_mode == QUIC_CC_RATE) c->cc.cwnd = quic_cc_rate_start_window(&c->cc, c->rtt.smoothed_rtt);
    for (QuicSpace& s : c->spaces) quic_space_init(c, &s);
    c->max_data = config->initial_max_data;
    c->max_streams[0] = config->initial_max_streams_bidi;
    c->max_streams[1] = config->initial_max_streams_uni;
    c->phase_first_rx_pn = QUIC_NONE;
    c->own_ack_delay = (u64)config->max_ack_delay_ms * 1000;
    c->peer_max_ack_delay = 25000;
    c->ack_threshold = 1;
    c->reorder_threshold = 1;
    // This side's own value until quic_conn_apply_peer_params combines it with the peer's.
    c->idle_timeout = config->idle_timeout_ms * 1000;
    quic_map_init(&c->streams, allocator, 64);
    quic_rq_init(&c->dgram_send, config->datagram_queue_max);
    quic_rq_init(&c->dgram_recv, config->datagram_queue_max);
    // Needs the generator, the callbacks and the corrected cid_len, so it comes after all of them.
    quic_cid_new(c, &c->local_cids[0]);
    return c;
}

QuicConn* quic_conn_connect(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                            const QuicConnCallbacks* callbacks, const OsNetAddress* peer, u64 now) {
    QuicConn* c = quic_conn_init(config, allocator, rng, callbacks, peer, now);
    // The client chose this address itself, so it needs no proof that the peer is reachable there.
    c->path.validated = 1;
    // A random destination id for the first packets. Both sides derive the Initial keys from it,
    // and the server must repeat it in its parameters, which quic_conn_apply_peer_params checks.
    c->original_dcid.len = 16;
    crypto_rng_fill(rng, c->original_dcid.id, 16);
    c->peer_cids[0].cid = c->original_dcid;
    c->peer_cids[0].in_use = 1;
    quic_initial_keys(c->original_dcid.id, 16, &c->spaces[0].tx_keys, &c->spaces[0].rx_keys);
    c->spaces[0].active = 1;
    quic_conn_tls_start(c);
    // A failed start still returns a connection, already closing and with a closed event queued,
    // so the caller handles it like any later failure.
    if (!quic_tls_start(&c->tls)) {
        u32 alert = c->tls.alert ? c->tls.alert : (u32)QUIC_ALERT_INTERNAL_ERROR;
        quic_conn_transport_close(c, QUIC_ERR_CRYPTO_BASE + alert, QUIC_FRAME_CRYPTO);
    }
    return c;
}

static int quic_address_set(const OsNetAddress* a) {
    return a->family == OS_NET_FAMILY_IPV4 || a->family == OS_NET_FAMILY_IPV6;
}

QuicConn* quic_conn_accept(const QuicConfig* config, Allocator* allocator, CryptoRng* rng,
                           const QuicConnCallbacks* callbacks, const OsNetAddress* peer,
                           const QuicPacketHeader* initial, const QuicCid* odcid, const QuicCid* retry_scid, u64 now) {
    QuicConn* c = quic_conn_init(config, allocator, rng, callbacks, peer, now);
    c->is_server = 1;
    // After a Retry the client addresses the id the server gave it, so the id of its very first
    // packet has to come from the caller.
    c->original_dcid = odcid ? *odcid : initial->dcid;
    c->initial_dcid = initial->dcid;
    // A client that answers a Retry has shown that it receives packets at its address.
    if (retry_scid) {
        c->retry_received = 1;
        c->retry_scid = *retry_scid;
        c->path.validated = 1;
    }
    c->peer_cids[0].cid = initial->scid;
    c->peer_cids[0].in_use = 1;
    // The key outputs are swapped compared with quic_conn_connect: what the client sends with, the
    // server receives with.
    quic_initial_keys(initial->dcid.id, initial->dcid.len, &c->spaces[0].rx_keys, &c->spaces[0].tx_keys);
    c->spaces[0].active = 1;
    if (quic_address_set(&config->preferred_v4) || quic_address_set(&config->preferred_v6)) {
        // The preferred address is announced with an id of its own. It must exist before
        // quic_conn_tls_start, because quic_params_local copies it into the parameters.
        quic_cid_new(c, &c->local_cids[1]);
    }
    quic_conn_tls_start(c);
    return c;
}

void quic_params_local(const QuicConn* conn, QuicTransportParams* p) {
    const QuicConfig* cfg = &conn->config;
    quic_params_default(p);
    p->initial_scid = conn->local_cids[0].cid;
    p->has_initial_scid = 1;
    p->max_idle_timeout = cfg->idle_timeout_ms;
    // QUIC does not allow a value below 1200 here, so a smaller setting is raised.
    p->max_udp_payload_size = cfg->max_udp_payload > 1200 ? cfg->max_udp_payload : 1200;
    p->initial_max_data = cfg->initial_max_data;
    p->initial_max_stream_data_bidi_local = cfg->initial_max_stream_data_bidi_local;
    p->initial_max_stream_data_bidi_remote = cfg->initial_max_stream_data_bidi_remote;
    p->initial_max_stream_data_uni = cfg->initial_max_stream_data_uni;
    p->initial_max_streams_bidi = cfg->initial_max_streams_bidi;
    p->initial_max_streams_uni = cfg->initial_max_streams_uni;
    p->max_ack_delay = cfg->max_ack_delay_ms;
    p->active_connection_id_limit = QUIC_PEER_CIDS_ACTIVE;
    p->max_datagram_frame_size = cfg->max_datagram_frame_size;
    p->disable_active_migration = cfg->disable_active_migration != 0;
    if (cfg->min_ack_delay_us) {
        p->has_min_ack_delay = 1;
        p->min_ack_delay = cfg->min_ack_delay_us;
    }
    if (cfg->timestamps) p->enable_timestamp = 3;
    // The fields below may only be sent by a server; a client that sent them would be refused.
    if (!conn->is_server) return;
    p->original_dcid = conn->original_dcid;
    p->has_original_dcid = 1;
    if (conn->retry_received) {
        p->retry_scid = conn->retry_scid;
        p->has_retry_scid = 1;
    }
    // The token belongs to the first local id, the one used during the handshake.
    memcpy(p->reset_token, conn->local_cids[0].reset_token, 16);
    p->has_reset_token = 1;
    int v4 = cfg->preferred_v4.family == OS_NET_FAMILY_IPV4, v6 = cfg->preferred_v6.family == OS_NET_FAMILY_IPV6;
    if (v4 || v6) {
        p->has_preferred_address = 1;
        if (v4) {
            memcpy(p->pref_v4_addr, cfg->preferred_v4.address, 4);
            p->pref_v4_port = cfg->preferred_v4.port;
        }
        if (v6) {
            memcpy(p->pref_v6_addr, cfg->preferred_v6.address, 16);
            p->pref_v6_port = cfg->preferred_v6.port;
        }
        p->pref_cid = conn->local_cids[1].cid;
        memcpy(p->pref_reset_token, conn->local_cids[1].reset_token, 16);
    }
}

void quic_conn_tls_start(QuicConn* conn) {
    quic_params_local(conn, &conn->local_params);
    // TLS gets a pointer to this buffer, which the connection owns and releases in quic_conn_free
    // after quic_tls_free.
    conn->local_params_bytes = (u8*)conn->allocator->alloc(conn->allocator->user, QUIC_PARAMS_MAX, 16, 1);
    conn->local_params_len =
        quic_params_encode(&conn->local_params, (int)conn->is_server, conn->local_params_bytes, QUIC_PARAMS_MAX);
    // A copy, so the role and the parameter pointers do not end up in the stored configuration.
    QuicTlsConfig tls = conn->config.tls;
    tls.is_server = conn->is_server;
    tls.transport_params = conn->local_params_bytes;
    tls.transport_params_len = conn->local_params_len;
    quic_tls_init(&conn->tls, &tls, conn->rng, conn->allocator);
}

// ---- keys and the handshake ----

void quic_conn_install_keys(QuicConn* conn) {
    QuicTls* t = &conn->tls;
    u16 suite = t->cipher_suite;
    QuicSpace* hs = &conn->spaces[1];
    QuicSpace* app = &conn->spaces[2];
    // The bits in peer_new and own_new follow the level: 2 is level 1 (handshake), 4 is level 2
    // (application).
    if (t->peer_new & 2) quic_keys_derive(&hs->rx_keys, suite, t->peer_secrets[1]);
    if (t->own_new & 2) quic_keys_derive(&hs->tx_keys, suite, t->own_secrets[1]);
    // Once discarded, the handshake space must not come back to life when this runs again.
    if (hs->rx_keys.ready && hs->tx_keys.ready && !hs->discarded) hs->active = 1;
    if (t->peer_new & 4) {
        quic_keys_derive(&app->rx_keys, suite, t->peer_secrets[2]);
        // The keys of the next phase are prepared in advance, so a packet sent after the peer's
        // key update can be opened at once.
        quic_keys_update(&conn->next_rx_keys, &app->rx_keys);
    }
    if (t->own_new & 4) quic_keys_derive(&app->tx_keys, suite, t->own_secrets[2]);
    if (app->rx_keys.ready && app->tx_keys.ready) app->active = 1;
    // Each secret is used once. Deriving again on a later call would overwrite application keys
    // that may have moved to a newer phase.
    t->peer_new = t->own_new = 0;
}

// The handshake has read the peer's parameters once it is past the message that carries them
// (ClientHello for a server, EncryptedExtensions for a client); an empty block is still a block.
static int quic_conn_peer_params_present(const QuicConn* conn) {
    const QuicTls* t = &conn->tls;
    // A non-empty block is proof enough; the state is needed only to recognise an empty one.
    if (t->peer_params_raw_len) return 1;
    if (conn->is_server) return t->state != QUIC_TLS_WAIT_CH && t->state != QUIC_TLS_IDLE;
    return t->state > QUIC_TLS_WAIT_EE;
}

// Returns 1 when there is nothing to do yet or the parameters were already applied, and 0 only
// after closing the connection.
int quic_conn_apply_peer_params(QuicConn* conn) {
    if (conn->peer_params_applied || !quic_conn_peer_params_present(conn)) return 1;
    QuicTransportParams* p = &conn->peer_params;
    int ok = quic_params_parse(conn->tls.peer_params_raw, conn->tls.peer_params_raw_len, !conn->is_server, p);
    // Packet headers travel before the handshake is authenticated. Comparing their ids with those
    // in the authenticated parameters reveals a change made on the way.
    ok = ok && quic_cid_equal(&conn->peer_cids[0].cid, p->initial_scid.id, p->initial_scid.len);
    if (ok && !conn->is_server) {
        // A client also checks the id of its first packet. A Retry id must be present exactly when
        // a Retry was received, and must then match.
        ok = quic_cid_equal(&conn->original_dcid, p->original_dcid.id, p->original_dcid.len) &&
             p->has_retry_scid == conn->retry_received &&
             (!conn->retry_received || quic_cid_equal(&conn->retry_scid, p->retry_scid.id, p->retry_scid.len));
    }
    if (!ok) {
        quic_conn_transport_close(conn, QUIC_ERR_TRANSPORT_PARAMETER, QUIC_FRAME_CRYPTO);
        return 0;
    }
    if (!conn->is_server && p->has_reset_token) {
        memcpy(conn->peer_cids[0].reset_token, p->reset_token, 16);
        conn->peer_cids[0].has_token = 1;
    }
    // Must be set before quic_cid_issue below, which returns without issuing anything otherwise.
    conn->peer_params_applied = 1;
    conn->peer_max_data = p->initial_max_data;
    conn->peer_max_streams[0] = p->initial_max_streams_bidi;
    conn->peer_max_streams[1] = p->initial_max_streams_uni;
    conn->peer_max_ack_delay = p->max_ack_delay * 1000;
    // The smaller of the two payload limits applies, but never less than 1200.
    u64 payload =
        p->max_udp_payload_size < conn->config.max_udp_payload ? p->max_udp_payload_size : conn->config.max_udp_payload;
    conn->path.mtu_limit = (u32)(payload > 1200 ? payload : 1200);
    quic_mtu_start(conn);
    u64 own = conn->config.idle_timeout_ms, peer = p->max_idle_timeout;
    // A timeout of 0 means none, so the other side's value is used; with two values the smaller
    // wins. Own 30000 and peer 10000 give 10000 ms, own 30000 and peer 0 give 30000 ms.
    u64 ms = !own ? peer : !peer ? own : own < peer ? own : peer;
    // The multiplication would overflow for a huge peer value, so it is capped at the maximum.
    conn->idle_timeout = ms > ~0ull / 1000 ? ~0ull : ms * 1000;
    quic_cid_issue(conn);
    return 1;
}

int quic_conn_crypto_deliver(QuicConn* conn, i32 level, const u8* data, u32 length) {
    if (!quic_tls_recv(&conn->tls, level, data, length)) {
        // TLS may fail without naming an alert, and the close code still needs one.
        u32 alert = conn->tls.alert ? conn->tls.alert : (u32)QUIC_ALERT_INTERNAL_ERROR;
        quic_conn_transport_close(conn, QUIC_ERR_CRYPTO_BASE + alert, QUIC_FRAME_CRYPTO);
        return 0;
    }
    // Keys come first, since the same bytes can complete the handshake. The connection opens only
    // when TLS is complete and the parameters have been accepted.
    quic_conn_install_keys(conn);
    if (!quic_conn_apply_peer_params(conn)) return 0;
    if (conn->peer_params_applied && conn->tls.complete && conn->state == QUIC_CONN_HANDSHAKE) {
        conn->state = QUIC_CONN_OPEN;
        // For a server, completing the handshake also confirms it, so it can drop the handshake
        // space and tell the client.
        if (conn->is_server) {
            conn->handshake_confirmed = 1;
            conn->handshake_done_pending = 1;
            quic_conn_discard_space(conn, 1);
            if (conn->new_token_len) conn->new_token_pending = 1;
        }
        if (!conn->handshake_event_sent) {
            conn->handshake_event_sent = 1;
            quic_conn_push_event(conn, QUIC_EV_HANDSHAKE_DONE, 0, 0);
        }
    }
    // Tells the caller whether to go on with the packet: pushing an event can close the connection
    // when the ring is full.
    return conn->state < QUIC_CONN_CLOSING;
}

// ---- closing, timers ----

static u64 quic_conn_pto_with(const QuicConn* conn, u64 delay) {
    u64 var4 = 4 * conn->rtt.rtt_var;
    // The variance term is at least 1 ms. With a smoothed RTT of 50 ms, a variance of 5 ms and a
    // delay of 25 ms the result is 50 + 20 + 25 = 95 ms.
    return conn->rtt.smoothed_rtt + (var4 > 1000 ? var4 : 1000) + delay;
}

// While this side's ACK_FREQUENCY is unacknowledged the peer may already wait the longer delay.
u64 quic_conn_max_ack_delay(const QuicConn* conn) {
    u64 d = conn->peer_max_ack_delay;
    return conn->af_unacked && conn->af_delay > d ? conn->af_delay : d;
}

u64 quic_conn_pto(const QuicConn* conn) {
    // The peer's ack delay counts only after confirmation; until then the timeout is kept shorter.
    return quic_conn_pto_with(conn, conn->handshake_confirmed ? quic_conn_max_ack_delay(conn) : 0);
}

u64 quic_conn_space_pto(const QuicConn* conn, u32 space) {
    // Initial and handshake packets are acknowledged without intended delay, so only the
    // application space adds one.
    return space == 2 ? quic_conn_pto(conn) : quic_conn_pto_with(conn, 0);
}

static void quic_conn_closing(QuicConn* conn, u32 kind, u64 code, u32 is_app) {
    conn->state = QUIC_CONN_CLOSING;
    conn->close_kind = kind;
    conn->close_error = code;
    conn->close_is_app = is_app;
    conn->close_send = 1;
    conn->close_budget = 8;
    conn->close_deadline = conn->now + 3 * quic_conn_pto(conn);
    quic_conn_push_event(conn, QUIC_EV_CLOSED, 0, code);
    // The event just pushed is the newest in the ring, and quic_conn_push_event sets is_app to 0,
    // so it is corrected here.
    if (is_app) conn->events[(conn->event_head + conn->event_count - 1) % conn->event_cap].is_app = 1;
}

void quic_conn_close(QuicConn* conn, u64 app_error, const char* reason) {
    // The first close wins; later ones change neither the code nor the reason.
    if (conn->state >= QUIC_CONN_CLOSING) return;
    // A null reason gives length 0, and a long one is cut to the size of the buffer. No
    // terminating zero is stored, so the length must be used.
    u32 n = 0;
    while (reason && n < sizeof conn->close_reason && reason[n]) n++;
    if (n) memcpy(conn->close_reason, reason, n);
    conn->close_reason_len = n;
    quic_conn_closing(conn, QUIC_CLOSE_APP, app_error, 1);
}

void quic_conn_transport_close(QuicConn* conn, u64 code, u64 frame_type) {
    if (conn->state >= QUIC_CONN_CLOSING) return;
    conn->close_frame_type = frame_type;
    conn->close_reason_len = 0;
    quic_conn_closing(conn, QUIC_CLOSE_TRANSPORT, code, 0);
}

void quic_conn_drain(QuicConn* conn, u64 code, u32 is_app) {
    if (conn->state >= QUIC_CONN_DRAINING) return;
    i32 was = conn->state;
    conn->state = QUIC_CONN_DRAINING;
    // A draining connection sends nothing more, so a close frame still waiting is dropped.
    conn->close_send = 0;
    conn->close_deadline = conn->now + 3 * quic_conn_pto(conn);
    // A connection that was already closing has reported its end, so the owner gets just one
    // closed event.
    if (was != QUIC_CONN_CLOSING) {
        quic_conn_push_event(conn, QUIC_EV_CLOSED, 0, code);
        if (is_app) conn->events[(conn->event_head + conn->event_count - 1) % conn->event_cap].is_app = 1;
    }
}

int quic_conn_is_closed(const QuicConn* conn) {
    return conn->state == QUIC_CONN_CLOSED;
}

const u8* quic_conn_peer_reason(const QuicConn* conn, u32* length) {
    *length = conn->peer_reason_len;
    return conn->peer_reason;
}

static u64 quic_conn_idle_deadline(const QuicConn* conn) {
    if (!conn->idle_timeout) return 0;
    u64 pto3 = 3 * quic_conn_pto(conn);
    // At least three probe timeouts, so a short idle timeout on a slow path leaves time for
    // retransmissions. 0 as the result means no idle limit.
    return conn->last_activity + (conn->idle_timeout > pto3 ? conn->idle_timeout : pto3);
}

u64 quic_conn_next_timeout(const QuicConn* conn) {
    if (conn->state == QUIC_CONN_CLOSED) return QUIC_NONE;
    if (conn->state >= QUIC_CONN_CLOSING) return conn->close_deadline;
    u64 t = QUIC_NONE;
    auto take = [&t](u64 v) {
        // A timer value of 0 means not armed and is skipped.
        if (v && v < t) t = v;
    };
    u64 loss = 0;
    for (const QuicSpace& s : conn->spaces) {
        if (s.loss_time && (!loss || s.loss_time < loss)) loss = s.loss_time;
        take(s.ack_deadline);
    }
    u32 space;
    // An armed loss timer replaces the probe timeout, the same choice quic_conn_on_timeout makes.
    take(loss ? loss : quic_conn_pto_deadline(conn, &space));
    take(quic_conn_idle_deadline(conn));
    if (conn->path.challenge_armed) take(conn->path.challenge_deadline);
    take(conn->pacing_time);
    if (conn->prev_rx_retained) take(conn->prev_rx_discard);
    const QuicPath* path = &conn->path;
    // Only a probe time still ahead is a timer. One in the past would make the caller wake at
    // once, again and again.
    if (conn->handshake_confirmed && path->mtu_probe && !path->mtu_probe_inflight && path->mtu_next_time > conn->now) {
        take(path->mtu_next_time);
    }
    return t;
}

void quic_conn_on_timeout(QuicConn* conn, u64 now) {
    conn->now = now;
    if (conn->state == QUIC_CONN_CLOSED) return;
    if (conn->state >= QUIC_CONN_CLOSING) {
        // Once closing, only the deadline matters; loss, probe and idle timers no longer run.
        if (now >= conn->close_deadline) conn->state = QUIC_CONN_CLOSED;
        return;
    }
    u64 idle = quic_conn_idle_deadline(conn);
    if (idle && now >= idle) {
        // An idle connection goes straight to closed, with no close frame and no waiting period.
        conn->state = QUIC_CONN_CLOSED;
        conn->close_kind = QUIC_CLOSE_IDLE;
        quic_conn_push_event(conn, QUIC_EV_CLOSED, 0, 0);
        return;
    }
    if (conn->prev_rx_retained && now >= conn->prev_rx_discard) {
        // Old receive keys stay for a while after a key update to open late packets, then are
        // wiped.
        crypto_wipe(&conn->prev_rx_keys, sizeof conn->prev_rx_keys);
        conn->prev_rx_retained = 0;
    }
    if (quic_path_on_timeout(conn, now)) return;
    u32 space = 0;
    u64 loss = 0;
    // Finds the earliest loss time of the three spaces and remembers which space it belongs to.
    for (u32 i = 0; i < 3; i++) {
        u64 t = conn->spaces[i].loss_time;
        if (t && (!loss || t < loss)) {
            loss = t;
            space = i;
        }
    }
    if (loss) {
        if (now >= loss) quic_conn_detect_loss(conn, space, now);
        // While a loss timer is armed, even one not yet due, the probe timeout is not considered.
        return;
    }
    u64 pto = quic_conn_pto_deadline(conn, &space);
    if (pto && now >= pto) quic_conn_on_pto(conn, space);
}

// ---- events ----

static int quic_event_foldable(u32 kind) {
    // These two kinds report a condition of a stream, not a single occurrence, so one waiting
    // event per stream and kind is enough.
    return kind == QUIC_EV_STREAM_READABLE || kind == QUIC_EV_STREAM_WRITABLE;
}

void quic_conn_push_event(QuicConn* conn, u32 kind, u64 id, u64 code) {
    if (quic_event_foldable(kind)) {
        for (u32 i = 0; i < conn->event_count; i++) {
            const QuicEvent* e = &conn->events[(conn->event_head + i) % conn->event_cap];
            if (e->kind == kind && e->id == id) return;
        }
    }
    // The last slot is kept for the closing event itself.
    if (kind != QUIC_EV_CLOSED && conn->event_count + 1 >= QUIC_EVENT_RING_MAX) {
        // The new event is dropped and the connection closes. This calls back into
        // quic_conn_push_event with the closed event, which passes the test above, so the
        // recursion ends there.
        quic_conn_transport_close(conn, QUIC_ERR_INTERNAL, 0);
        return;
    }
    if (conn->event_count == conn->event_cap) {
        u32 cap = conn->event_cap ? conn->event_cap * 2 : QUIC_EVENT_RING_FIRST;
        QuicEvent* ring =
            (QuicEvent*)conn->allocator->alloc(conn->allocator->user, (u64)cap * sizeof(QuicEvent), 16, 1);
        // The old ring may wrap around, and its positions depend on the old capacity. Entries are
        // therefore copied in order to start at index 0.
        for (u32 i = 0; i < conn->event_count; i++) ring[i] = conn->events[(conn->event_head + i) % conn->event_cap];
        if (conn->events) conn->allocator->free(conn->allocator->user, conn->events);
        conn->events = ring;
        conn->event_cap = cap;
        conn->event_head = 0;
    }
    QuicEvent* e = &conn->events[(conn->event_head + conn->event_count) % conn->event_cap];
    e->kind = kind;
    e->id = id;
    e->code = code;
    // quic_conn_closing and quic_conn_drain set this afterwards when the application caused the
    // close.
    e->is_app = 0;
    conn->event_count++;
}

int quic_conn_poll_event(QuicConn* conn, QuicEvent* out) {
    if (!conn->event_count) return 0;
    *out = conn->events[conn->event_head];
    // The slot is only released, so a later event may overwrite it; the caller has its own copy in
    // out.
    conn->event_head = (conn->event_head + 1) % conn->event_cap;
    conn->event_count--;
    return 1;
}

// ---- queries and controls ----

void quic_conn_link_stats(const QuicConn* conn, u64 now, u32 look_ahead, QuicLinkStats* out) {
    memset(out, 0, sizeof *out);
    const QuicCcState* cc = &conn->cc;
    out->cwnd = cc->cwnd;
    out->bytes_in_flight = cc->bytes_in_flight;
    out->pacing_rate = quic_cc_pacing_rate(cc, &conn->rtt);
    // The bandwidth estimate has a meaning only in rate mode and is reported as 0 otherwise.
    out->bw = cc->mode == QUIC_CC_RATE ? cc->bw : 0;
    out->allowance = quic_cc_send_allowance(cc, &conn->rtt, now, look_ahead);
    out->dgram_queued = quic_rq_bytes(&conn->dgram_send);
    out->smoothed_rtt = conn->rtt.smoothed_rtt;
    out->rate_state = cc->rate_state;
    out->bw_mode = cc->bw_mode;
    out->established = conn->state == QUIC_CONN_OPEN;
}

void quic_conn_set_cc(QuicConn* conn, u32 mode, u64 max_rate, u32 burst_us) {
    QuicCcState* cc = &conn->cc;
    // Packets sent before the switch are still to be acknowledged, and they carry the old
    // delivered count. Starting these three from zero would break the flight accounting and the
    // rate samples.
    u64 flight = cc->bytes_in_flight, delivered = cc->delivered, until = cc->app_limited_until;
    quic_cc_setup(cc, mode, cc->datagram_size, max_rate, burst_us);
    cc->bytes_in_flight = flight;
    cc->delivered = delivered;
    cc->app_limited_until = until;
    if (mode == QUIC_CC_RATE) cc->cwnd = quic_cc_rate_start_window(cc, conn->rtt.smoothed_rtt);
}

void quic_conn_app_limited(QuicConn* conn) {
    quic_cc_app_limited(&conn->cc);
}

// ---- freeing ----

void quic_conn_free(QuicConn* conn) {
    // Kept in a local because the connection is wiped before its own memory is released at the
    // end.
    Allocator* a = conn->allocator;
    for (u32 i = 0; i < conn->held_count; i++) a->free(a->user, conn->held[i].copy);
    // The streams go first, while the map that leads to them still exists.
    quic_streams_free_all(conn);
    quic_map_free(&conn->streams);
    for (QuicSpace& s : conn->spaces) {
        // Keys are wiped in every space, whether or not it was ever active.
        crypto_wipe(&s.rx_keys, sizeof s.rx_keys);
        crypto_wipe(&s.tx_keys, sizeof s.tx_keys);
        quic_ranges_free(&s.rx_ranges);
        quic_ranges_free(&s.crypto_acked);
        quic_ranges_free(&s.crypto_resend);
        quic_ranges_free(&s.crypto_ooo);
        if (s.crypto_buf) a->free(a->user, s.crypto_buf);
        if (s.sent) a->free(a->user, s.sent);
        if (s.frames) a->free(a->user, s.frames);
    }
    crypto_wipe(&conn->next_rx_keys, sizeof conn->next_rx_keys);
    crypto_wipe(&conn->prev_rx_keys, sizeof conn->prev_rx_keys);
    quic_tls_free(&conn->tls);
    quic_rq_free(&conn->dgram_send, a);
    quic_rq_free(&conn->dgram_recv, a);
    if (conn->events) a->free(a->user, conn->events);
    if (conn->token) a->free(a->user, conn->token);
    if (conn->local_params_bytes) a->free(a->user, conn->local_params_bytes);
    // Also clears the secrets stored inside the record itself, such as reset tokens. Every buffer
    // must be released before this, as the pointers are gone afterwards.
    crypto_wipe(conn, sizeof *conn);
    a->free(a->user, conn);
}
