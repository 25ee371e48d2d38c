// Two HTTP/3 ends over the in-memory QUIC link: either end may run a real H3Session or stay raw,
// so a test can write the peer's stream bytes itself and watch what the session makes of them.
// Sessions take their memory from the C heap so that AddressSanitizer sees every record freed.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/quic/h3.h"
#include "lib/quic/quic_stream.h"
#include "quic_link_util.h"

inline void* h3_test_heap_alloc(void*, u64 size, u64 align, u32 zero) {
    void* p = aligned_alloc(align < 16 ? 16 : align, (size + 15) & ~15ull);
    if (p && zero) memset(p, 0, size);
    return p;
}
inline void* h3_test_heap_realloc(void*, void* old, u64 size, u32) {
    return realloc(old, size);
}
inline void h3_test_heap_free(void*, void* p) {
    free(p);
}

inline Allocator h3_test_heap() {
    Allocator a = {};
    a.alloc = h3_test_heap_alloc;
    a.realloc = h3_test_heap_realloc;
    a.free = h3_test_heap_free;
    return a;
}

inline H3Field h3_test_field(const char* name, const char* value) {
    return H3Field{(const u8*)name, (const u8*)value, (u32)strlen(name), (u32)strlen(value)};
}

// One HTTP/3 frame: type, length, payload.
inline std::vector<u8> h3_test_frame(u64 type, const std::vector<u8>& payload) {
    std::vector<u8> out(16 + payload.size());
    QuicWriter w;
    quic_wr_init(&w, out.data(), (u32)out.size());
    quic_wr_varint(&w, type);
    quic_wr_varint(&w, payload.size());
    quic_wr_bytes(&w, payload.data(), (u32)payload.size());
    out.resize(quic_wr_offset(&w, out.data()));
    return out;
}

inline std::vector<u8> h3_test_headers(const std::vector<H3Field>& fields) {
    std::vector<u8> block(8192);
    QuicWriter w;
    quic_wr_init(&w, block.data(), (u32)block.size());
    qpack_encode(&w, fields.data(), (u32)fields.size());
    block.resize(quic_wr_offset(&w, block.data()));
    return h3_test_frame(0x01, block);
}

inline std::vector<u8> h3_test_cat(std::vector<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const std::vector<u8>& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct H3End {
    H3Session s = {};
    bool real = true;
    bool started = false;
    std::vector<std::pair<u64, u32>> results;  // stream id, h3_stream_readable result
    std::vector<QuicEvent> resets;             // STREAM_RESET and STOP_SENDING the peer sent
    std::vector<u64> readable;                 // raw ends: streams with data
    H3Config config;
    H3End() { h3_config_default(&config); }

    u32 result_of(u64 id) const {
        u32 r = 99;
        for (const auto& p : results) {
            if (p.first == id) r = p.second;
        }
        return r;
    }
    bool reset_with(u64 id, u64 code) const {
        for (const QuicEvent& e : resets) {
            if (e.id == id && e.code == code) return true;
        }
        return false;
    }
};

struct H3Link : ConnLink {
    Allocator heap = h3_test_heap();
    H3End c, sv;

    H3Link() {
        client_config.tls.alpn[0] = tls_test_alpn("h3");
        server_config.tls.alpn[0] = tls_test_alpn("h3");
    }
    ~H3Link() {
        if (c.started) h3_session_free(&c.s);
        if (sv.started) h3_session_free(&sv.s);
    }

    // Handshake, then the real ends start their sessions.
    void up() {
        connect();
        ASSERT_TRUE(run(2000000, [&] { return open(); }));
        for (H3End* e : {&c, &sv}) {
            if (!e->real) continue;
            h3_session_init(&e->s, e == &c ? client : server, &heap, e == &sv, &e->config);
            h3_start(&e->s);
            e->started = true;
        }
    }

    void dispatch(QuicConn* conn, H3End* e) {
        for (const QuicEvent& ev : conn_test_events(conn)) {
            if (ev.kind == QUIC_EV_STREAM_RESET || ev.kind == QUIC_EV_STOP_SENDING) e->resets.push_back(ev);
            if (!e->started) {
                if (ev.kind == QUIC_EV_STREAM_READABLE) e->readable.push_back(ev.id);
                continue;
            }
            if (ev.kind == QUIC_EV_STREAM_READABLE) e->results.push_back({ev.id, h3_stream_readable(&e->s, ev.id)});
            if (ev.kind == QUIC_EV_STREAM_RESET || ev.kind == QUIC_EV_STOP_SENDING) h3_stream_reset(&e->s, ev.id);
        }
        if (!e->started) return;
        if (e == &c) h3_wt_maybe_connect(&e->s);
        if (e->s.error_code && conn->state < QUIC_CONN_CLOSING) quic_conn_close(conn, e->s.error_code, e->s.error_text);
    }

    // Runs the link for `limit` microseconds of virtual time, feeding both sessions; never jumps
    // past the limit to a far timer (the idle timeout would end the connection).
    void settle(u64 limit = 300000) {
        u64 end = now + limit;
        for (;;) {
            dispatch(client, &c);
            if (server) dispatch(server, &sv);
            flush();
            u64 next = ~0ull;
            for (const LinkDatagram& d : wire) next = std::min(next, d.at);
            for (QuicConn* q : {client, server}) {
                if (q) next = std::min(next, quic_conn_next_timeout(q));
            }
            if (next > end) break;
            step();
        }
    }

    // A stream opened by a raw end with the given bytes.
    u64 raw_stream(QuicConn* conn, bool bidi, const std::vector<u8>& bytes, bool fin) {
        u64 id = 0;
        EXPECT_EQ(quic_conn_open_stream(conn, bidi, &id), 1);
        if (!bytes.empty() || fin) {
            EXPECT_EQ(quic_stream_write(conn, id, bytes.data(), (u32)bytes.size(), fin), bytes.size());
        }
        return id;
    }

    // Everything readable on a stream now (for raw ends reading what the session sent).
    std::vector<u8> raw_read(QuicConn* conn, u64 id, int* fin) {
        std::vector<u8> out;
        u8 buf[4096];
        *fin = 0;
        for (;;) {
            int f = 0;
            u32 n = quic_stream_read(conn, id, buf, sizeof buf, &f);
            out.insert(out.end(), buf, buf + n);
            if (f) *fin = 1;
            if (n == 0 || f) break;
        }
        return out;
    }
};
