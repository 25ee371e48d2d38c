// Connection ids and paths: NEW_CONNECTION_ID and RETIRE_CONNECTION_ID, switching the peer id in
// use, PATH_CHALLENGE and PATH_RESPONSE on the current and the probe path, the server following a
// client to a new address, and the path-validation timeout.
#include <string.h>

#include "lib/quic/quic_conn.h"

// ---- connection ids ----

// Past the 64 tracked above peer_retired_below, the mask moves up and the sequences it passes over
// become unknown: one of them that arrives later is retired at once, which is always allowed.
static void quic_peer_seq_retired(QuicConn* conn, u64 seq) {
    if (seq < conn->peer_retired_below) {
        conn->peer_retired_late[conn->peer_retired_late_count++ % 8] = seq;
        return;
    }
    if (seq - conn->peer_retired_below >= 64) {
        u64 shift = seq - 63 - conn->peer_retired_below;
        conn->peer_retired_mask = shift < 64 ? conn->peer_retired_mask >> shift : 0;
        conn->peer_retired_below = seq - 63;
    }
    int all = conn->peer_retired_all == conn->peer_retired_below;
    conn->peer_retired_mask |= 1ull << (seq - conn->peer_retired_below);
    while (conn->peer_retired_mask & 1) {
        conn->peer_retired_mask >>= 1;
        conn->peer_retired_below++;
    }
    if (all) conn->peer_retired_all = conn->peer_retired_below;
}

static int quic_peer_seq_was_retired(const QuicConn* conn, u64 seq) {
    if (seq < conn->peer_retired_all) return 1;
    if (seq < conn->peer_retired_below) {
        u32 n = conn->peer_retired_late_count < 8 ? conn->peer_retired_late_count : 8;
        for (u32 i = 0; i < n; i++) {
            if (conn->peer_retired_late[i] == seq) return 1;
        }
        return 0;
    }
    u64 bit = seq - conn->peer_retired_below;
    return bit < 64 && (conn->peer_retired_mask >> bit & 1);
}

int quic_cid_switch(QuicConn* conn) {
    u32 current = conn->peer_cid_index;
    for (u32 i = 0; i < QUIC_PEER_CIDS; i++) {
        const QuicPeerCid* p = &conn->peer_cids[i];
        if (i == current || !p->in_use || p->retire || p->seq < conn->peer_retire_prior_to) continue;
        QuicPeerCid* old = &conn->peer_cids[current];
        // The old id leaves use now; its record frees once the retirement is out.
        if (old->in_use) {
            old->in_use = 0;
            old->retire = 1;
            conn->cid_frames_pending = 1;
            quic_peer_seq_retired(conn, old->seq);
        }
        conn->peer_cid_index = i;
        return 1;
    }
    return 0;
}

// A retired id keeps its slot until its RETIRE_CONNECTION_ID is acknowledged: a repeated
// NEW_CONNECTION_ID for it is still recognised then, and a lost retirement still finds it.
static int quic_peer_cid_free(const QuicPeerCid* p) {
    return !p->in_use && !p->retire && !p->cid.len;
}

u32 quic_cid_on_new(QuicConn* conn, const QuicFrame* f) {
    u64 seq = f->v[0], prior = f->v[1];
    if (quic_conn_dcid(conn)->len == 0) return QUIC_ERR_PROTOCOL_VIOLATION;
    for (const QuicPeerCid& p : conn->peer_cids) {
        if (quic_peer_cid_free(&p)) continue;
        int same_id = quic_cid_equal(&p.cid, f->cid.id, f->cid.len);
        if (p.seq == seq) {
            return same_id && memcmp(p.reset_token, f->token, 16) == 0 ? 0 : QUIC_ERR_PROTOCOL_VIOLATION;
        }
        if (same_id) return QUIC_ERR_PROTOCOL_VIOLATION;
    }
    // The ids below a raised Retire Prior To leave first: the limit counts what stays active.
    int current_retired = 0;
    if (prior > conn->peer_retire_prior_to) {
        conn->peer_retire_prior_to = prior;
        for (u32 i = 0; i < QUIC_PEER_CIDS; i++) {
            QuicPeerCid* p = &conn->peer_cids[i];
            if (!p->in_use || p->seq >= prior) continue;
            p->in_use = 0;
            p->retire = 1;
            conn->cid_frames_pending = 1;
            quic_peer_seq_retired(conn, p->seq);
            current_retired |= i == conn->peer_cid_index;
        }
    }
    // A repeat of an id retired here is dropped, whether its record is still out or not: each
    // sequence is retired once. One below Retire Prior To, or passed over, is retired at once.
    if (!quic_peer_seq_was_retired(conn, seq)) {
        QuicPeerCid* slot = nullptr;
        u32 active = 0;
        for (QuicPeerCid& p : conn->peer_cids) {
            active += p.in_use;
            if (!slot && quic_peer_cid_free(&p)) slot = &p;
        }
        int retire_now = seq < conn->peer_retire_prior_to || seq < conn->peer_retired_below;
        // No slot left means more retirements are outstanding than are tracked.
        if (!slot || (!retire_now && active >= QUIC_PEER_CIDS_ACTIVE)) return QUIC_ERR_CONNECTION_ID_LIMIT;
        memset(slot, 0, sizeof *slot);
        slot->cid = f->cid;
        slot->seq = seq;
        // The token is kept so a repeat is recognised; only an id in use answers a stateless reset.
        memcpy(slot->reset_token, f->token, 16);
        if (retire_now) {
            slot->retire = 1;
            conn->cid_frames_pending = 1;
            quic_peer_seq_retired(conn, seq);
        } else {
            slot->has_token = 1;
            slot->in_use = 1;
        }
    }
    if (current_retired && !quic_cid_switch(conn)) return QUIC_ERR_PROTOCOL_VIOLATION;
    return 0;
}

u32 quic_cid_on_retire(QuicConn* conn, u64 seq, const QuicCid* dcid) {
    if (seq >= conn->next_local_seq) return QUIC_ERR_PROTOCOL_VIOLATION;
    for (QuicLocalCid& l : conn->local_cids) {
        if (!l.active || l.seq != seq) continue;
        if (dcid && quic_cid_equal(&l.cid, dcid->id, dcid->len)) return QUIC_ERR_PROTOCOL_VIOLATION;
        if (conn->on_retire_cid) conn->on_retire_cid(conn->user, conn, &l);
        l.active = 0;
        l.announce = 0;
    }
    quic_cid_issue(conn);
    return 0;
}

// ---- paths ----

static int quic_path_same_bytes(const OsNetAddress* a, const OsNetAddress* b) {
    u32 n = a->family == OS_NET_FAMILY_IPV4 ? 4 : 16;
    return a->family == b->family && memcmp(a->address, b->address, n) == 0;
}

int quic_path_same_address(const OsNetAddress* a, const OsNetAddress* b) {
    return quic_path_same_bytes(a, b) && a->port == b->port && a->scope_id == b->scope_id;
}

static int quic_on_path(const QuicPath* path, u32 path_id, const OsNetAddress* addr) {
    return path->path_id == path_id && quic_path_same_address(&path->addr, addr);
}

void quic_path_on_challenge(QuicConn* conn, const QuicPacketInfo* info, const u8 data[8]) {
    if (quic_on_path(&conn->path, info->path_id, info->source)) {
        memcpy(conn->path.response, data, 8);
        conn->path.response_due = 1;
        return;
    }
    int probe = conn->probe_path_id == info->path_id && quic_path_same_address(&conn->probe_addr, info->source);
    if (!probe) {
        conn->probe_addr = *info->source;
        conn->probe_path_id = info->path_id;
        crypto_rng_fill(conn->rng, conn->probe_challenge, 8);
        conn->probe_challenge_out = 1;
        conn->probe_validated = 0;
    }
    conn->probe_bytes_rcvd = info->datagram_len;
    memcpy(conn->probe_response, data, 8);
    conn->probe_send_due = 1;
}

void quic_path_on_response(QuicConn* conn, const u8 data[8]) {
    if (conn->probe_challenge_out && memcmp(data, conn->probe_challenge, 8) == 0) {
        conn->probe_challenge_out = 0;
        conn->probe_validated = 1;
    } else if (conn->path.challenge_armed && memcmp(data, conn->path.challenge, 8) == 0) {
        conn->path.challenge_armed = 0;
        conn->path.validated = 1;
    }
}

static void quic_path_challenge(QuicConn* conn, u64 now) {
    QuicPath* path = &conn->path;
    u64 pto3 = 3 * quic_conn_pto(conn);
    path->challenge_due = 1;
    path->challenge_armed = 1;
    path->challenge_deadline = now + (pto3 > 1998000 ? pto3 : 1998000);
}

void quic_path_migrate(QuicConn* conn, u32 path_id, const OsNetAddress* addr, u32 datagram_len, u64 now) {
    int same = conn->path.path_id == path_id && quic_path_same_bytes(&conn->path.addr, addr);
    // A failed validation falls back on the last validated path, so a path that never answered
    // does not take its place.
    if (conn->path.validated) conn->prev_path = conn->path;
    QuicPath* path = &conn->path;
    path->addr = *addr;
    path->path_id = path_id;
    path->validated = 0;
    path->bytes_rcvd = datagram_len;
    path->bytes_sent = 0;
    path->response_due = 0;
    path->challenge_due = path->challenge_armed = 0;
    if (!same) {
        QuicCcState* cc = &conn->cc;
        quic_rtt_init(&conn->rtt);
        quic_conn_set_cc(conn, cc->mode, cc->max_rate, cc->burst_us);
        path->mtu = 1200;
        cc->datagram_size = 1200;
        path->mtu_probe_inflight = 0;
        quic_mtu_start(conn);
    }
    if (conn->probe_path_id == path_id && quic_path_same_address(&conn->probe_addr, addr) &&
        (conn->probe_validated || conn->probe_challenge_out)) {
        if (conn->probe_validated) {
            path->validated = 1;
        } else {
            memcpy(path->challenge, conn->probe_challenge, 8);
            quic_path_challenge(conn, now);
        }
        conn->probe_validated = conn->probe_challenge_out = conn->probe_send_due = 0;
    } else {
        crypto_rng_fill(conn->rng, path->challenge, 8);
        quic_path_challenge(conn, now);
    }
    quic_cid_switch(conn);
    conn->af_time = 0;
    quic_conn_push_event(conn, QUIC_EV_PATH_CHANGED, 0, 0);
}

int quic_path_on_timeout(QuicConn* conn, u64 now) {
    QuicPath* path = &conn->path;
    if (!path->challenge_armed || now < path->challenge_deadline) return 0;
    path->challenge_armed = 0;
    if (conn->prev_path.validated) {
        conn->path = conn->prev_path;
        quic_cc_reset(&conn->cc);
        return 0;
    }
    if (conn->state >= QUIC_CONN_CLOSING) return 0;
    quic_conn_transport_close(conn, 0x10, 0);
    return 1;
}

u32 quic_conn_probe_path_datagram(QuicConn* conn, u8* out, u32 capacity, OsNetAddress* dest, u32* path_id) {
    u64 size = 3ull * conn->probe_bytes_rcvd;
    if (size > capacity) size = capacity;
    if (size > 1200) size = 1200;
    if (size < 64) return 0;
    conn->probe_sending = 1;
    u32 eliciting;
    u32 n = quic_conn_build_packet(conn, 2, out, (u32)size, 0, (u32)size, 0, &eliciting);
    conn->probe_sending = 0;
    conn->probe_send_due = 0;
    if (!n) return 0;
    *dest = conn->probe_addr;
    *path_id = conn->probe_path_id;
    conn->bytes_sent += n;
    return n;
}
