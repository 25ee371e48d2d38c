// net_session_wt.cpp: sessions carried by a WebTransport session inside an HTTP/3 connection.
#include <stdio.h>
#include <string.h>

#include "lib/net/net_session.h"

// Runs a session over WebTransport. Start builds the H3 state on the session's QUIC connection and
// has to come first, since the other two session calls use s->wt; readable passes streams to the
// session's reader, and step carries changes of the H3 state over into the session's own state.
// The ALPN test looks up the negotiated index in the configured list and accepts just the two
// bytes "h3".
i32 net_session_alpn_is_h3(const QuicConn* conn) {
    i32 index = conn->tls.alpn_index;
    if (index < 0 || (u32)index >= conn->tls.config.alpn_count) return 0;
    const QuicTlsAlpn* a = &conn->tls.config.alpn[index];
    return a->length == 2 && memcmp(a->name, "h3", 2) == 0;
}

void net_session_wt_start(NetEndpoint* e, NetSession* s) {
    s->carrier = NET_CARRIER_WEBTRANSPORT;
    s->wt = (H3Session*)e->allocator->alloc(e->allocator->user, sizeof(H3Session), 16, 1);
    h3_session_init(s->wt, s->quic, e->allocator, e->is_server, &e->desc.h3);
    h3_start(s->wt);
}

void net_session_wt_readable(NetEndpoint* e, NetSession* s, u64 id) {
    // control_stream is negative until it is opened, hence the signed comparison. Streams the
    // session already knows bypass the H3 layer.
    if ((i64)id == s->control_stream || quic_map_get(&s->streams, id)) {
        net_session_read_stream(e, s, id);
        return;
    }
    u32 kind = h3_stream_readable(s->wt, id);
    if (kind == 6 || kind == 7) net_session_read_stream(e, s, id);
    u64 accepted;
    int bidirectional;
    // One event can make several streams ready, so accepting repeats until none is left; the state
    // is tested each round because a read may have closed the session.
    while (s->state != NET_SESSION_CLOSED && h3_wt_accept_stream(s->wt, &accepted, &bidirectional)) {
        net_session_read_stream(e, s, accepted);
    }
}

void net_session_wt_step(NetEndpoint* e, NetSession* s) {
    H3Session* wt = s->wt;
    if (!e->is_server) h3_wt_maybe_connect(wt);
    if (wt->error_code) {
        if (s->state != NET_SESSION_CLOSED) {
            // A session that was already closing keeps the local code it had.
            if (s->state != NET_SESSION_CLOSING) s->local_code = NET_CLOSE_PROTOCOL;
            s->state = NET_SESSION_CLOSED;
            quic_conn_close(s->quic, wt->error_code, wt->error_text);
        }
        return;
    }
    // While control_stream stays negative, a later step comes back here and tries the open again.
    if (!e->is_server && s->state == NET_SESSION_CONNECTING && s->control_stream < 0) {
        if (wt->wt_state == H3_WT_OPEN) {
            u64 id;
            if (h3_wt_open_stream(wt, 1, &id)) net_session_control_open(e, s, id);
        } else if (wt->wt_state == H3_WT_CLOSED && !wt->wt_closed) {
            char text[65];
            snprintf(text, sizeof text, "WebTransport refused: status %u", wt->wt_status);
            net_session_fail(e, s, NET_CLOSE_PROTOCOL, text);
        }
        return;
    }
    if (wt->wt_closed && s->state != NET_SESSION_CLOSING && s->state != NET_SESSION_CLOSED) {
        if (e->is_server) net_session_post_disconnect(e, s);
        s->state = NET_SESSION_CLOSING;
        s->local_code = NET_CLOSE_NORMAL;
        s->close_deadline_us = net_session_close_deadline(e, s);
        h3_wt_close(wt, NET_CLOSE_NORMAL, nullptr, 0);
    }
}
