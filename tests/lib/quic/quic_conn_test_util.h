// Two QuicConn records talking in memory on a virtual clock: a client and a server configured
// with the TLS tests' identity, and a small sender that seals packets from a connection's own
// keys and ids (CRYPTO data the handshake produced, HANDSHAKE_DONE, or frames the test writes).
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/quic/quic_conn.h"
#include "quic_tls_test_util.h"

// Runs a QUIC client and server in one process by handing sealed datagrams straight from one to
// the other. ConnPair::start makes the client and builds the server from its first Initial, pump
// then alternates flights until a round moves nothing, and send carries 1-RTT frames afterwards.
// Flights copy each side's TLS output from where crypto_sent left off, and conn_test_packet seals
// them with the sender's own keys and packet number counter. Both connection pointers are null
// until start runs, so nothing can be sent or delivered before it.
inline OsNetAddress conn_test_address(u8 last, u16 port) {
    OsNetAddress a = {};
    a.family = OS_NET_FAMILY_IPV4;
    a.port = port;
    a.address[0] = 127;
    a.address[3] = last;
    return a;
}

// Seals one packet of `space` from `from` carrying `frames`; Initials from a client are padded to
// 1200 bytes. Returns the datagram.
inline std::vector<u8> conn_test_packet(QuicConn* from, u32 space, const std::vector<u8>& frames,
                                        u32 key_phase_flip = 0) {
    std::vector<u8> pkt(1500 + frames.size());
    QuicWriter w;
    quic_wr_init(&w, pkt.data(), (u32)pkt.size());
    QuicSpace* s = &from->spaces[space];
    const QuicCid* dcid = quic_conn_dcid(from);
    const QuicCid* scid = &from->local_cids[0].cid;
    u32 payload_len = (u32)frames.size();
    // The floor is on the payload, so with header, packet number and tag the datagram comes out
    // above 1200. QUIC servers discard client Initials in datagrams smaller than that.
    if (space == 0 && !from->is_server && payload_len < 1200) payload_len = 1200;
    if (space < 2) {
        quic_wr_u8(&w, space == 0 ? 0xC3 : 0xE3);
        quic_wr_u32(&w, QUIC_VERSION_1);
        quic_wr_u8(&w, dcid->len);
        quic_wr_bytes(&w, dcid->id, dcid->len);
        quic_wr_u8(&w, scid->len);
        quic_wr_bytes(&w, scid->id, scid->len);
        if (space == 0) {
            quic_wr_varint(&w, from->token_len);
            quic_wr_bytes(&w, from->token, from->token_len);
        }
        // Length covers the packet number, payload and tag: 4 + 1200 + 16 = 1220 for a padded
        // Initial. The low bits 3 in the first byte announce the same four-byte packet number.
        quic_wr_varint_n(&w, 4 + payload_len + QUIC_TAG_LEN, 4);
    } else {
        // Only the header's phase bit flips (0x43 becomes 0x47); the packet is still sealed with
        // the current tx_keys.
        quic_wr_u8(&w, 0x43 | ((from->key_phase ^ key_phase_flip) << 2));
        quic_wr_bytes(&w, dcid->id, dcid->len);
    }
    u32 pn_offset = quic_wr_offset(&w, pkt.data());
    // Each packet takes a fresh number, since the AEAD nonce derives from it. The header carries
    // its low 32 bits, while sealing gets all 64.
    u64 pn = s->next_pn++;
    quic_wr_u32(&w, (u32)pn);
    quic_wr_bytes(&w, frames.data(), (u32)frames.size());
    // A zero byte is a PADDING frame, so the filler parses as valid frames.
    for (u32 i = (u32)frames.size(); i < payload_len; i++) quic_wr_u8(&w, 0);
    EXPECT_EQ(w.error, 0u);
    quic_keys_seal_protect(&s->tx_keys, pn, pkt.data(), pn_offset, 4, payload_len);
    pkt.resize(pn_offset + 4 + payload_len + QUIC_TAG_LEN);
    return pkt;
}

inline std::vector<u8> conn_test_frame(const QuicFrame& f) {
    std::vector<u8> out(70000);
    QuicWriter w;
    quic_wr_init(&w, out.data(), (u32)out.size());
    quic_frame_write(&w, &f);
    out.resize(quic_wr_offset(&w, out.data()));
    return out;
}

// The arena is declared first and so destroyed last, after the destructor body has freed both
// connections.
struct ConnPair {
    TestArena arena;
    QuicConfig client_config, server_config;
    QuicCertEntry chain[1];
    OsNetAddress client_addr = conn_test_address(1, 40000), server_addr = conn_test_address(2, 443);
    QuicConn* client = nullptr;
    QuicConn* server = nullptr;
    u64 now = 1000000;
    // Offsets into tls.out that only grow: a flight never repeats bytes, so a datagram the test
    // drops is not sent again.
    u64 crypto_sent[2][3] = {};  // per side (0 client, 1 server) and level

    ConnPair() {
        TlsIdentity* id = tls_test_ec_identity();
        quic_config_default(&client_config);
        quic_config_default(&server_config);
        client_config.tls.alpn[0] = tls_test_alpn("qv-game");
        client_config.tls.alpn_count = 1;
        memcpy(client_config.tls.pins[0], id->pin, 32);
        client_config.tls.pin_count = 1;
        server_config.tls.alpn[0] = tls_test_alpn("qv-game");
        server_config.tls.alpn_count = 1;
        chain[0] = {id->cert.data(), (u32)id->cert.size()};
        server_config.tls.certs = chain;
        server_config.tls.cert_count = 1;
        server_config.tls.ec_key = id->ec_key;
    }
    ~ConnPair() {
        if (client) quic_conn_free(client);
        if (server) quic_conn_free(server);
    }
    // server_config.tls.certs points at this object's own chain array; a copied pair would keep
    // pointing into the original.
    ConnPair(const ConnPair&) = delete;
    ConnPair& operator=(const ConnPair&) = delete;

    QuicConn* peer_of(QuicConn* c) { return c == client ? server : client; }

    // Every new handshake byte of `from` as CRYPTO frames, one packet per space (and
    // HANDSHAKE_DONE when the server owes it). Datagrams in order.
    std::vector<std::vector<u8>> flight(QuicConn* from) {
        std::vector<std::vector<u8>> out;
        int side = from == server;
        for (u32 level = 0; level < 3; level++) {
            const QuicTlsBuf& b = from->tls.out[level];
            std::vector<u8> frames;
            while (crypto_sent[side][level] < b.len) {
                u32 n = b.len - (u32)crypto_sent[side][level];
                // With its type, offset and length, a full 1000-byte frame exceeds 1000 bytes and
                // leaves at once in its own packet. For example, 2500 new bytes give packets of
                // 1000 and 1000, and the last 500 go out after the loop.
                if (n > 1000) n = 1000;
                QuicFrame f = {};
                f.type = QUIC_FRAME_CRYPTO;
                f.v[0] = crypto_sent[side][level];
                f.data = b.data + crypto_sent[side][level];
                f.len = n;
                std::vector<u8> one = conn_test_frame(f);
                frames.insert(frames.end(), one.begin(), one.end());
                crypto_sent[side][level] += n;
                if (frames.size() > 1000) {
                    out.push_back(conn_test_packet(from, level, frames));
                    frames.clear();
                }
            }
            if (level == 2 && from->handshake_done_pending) {
                // Cleared here so that a later flight does not send the frame again.
                from->handshake_done_pending = 0;
                frames.push_back((u8)QUIC_FRAME_HANDSHAKE_DONE);
            }
            if (!frames.empty() && from->spaces[level].tx_keys.ready)
                out.push_back(conn_test_packet(from, level, frames));
        }
        return out;
    }

    void deliver(QuicConn* to, const std::vector<u8>& d) {
        quic_conn_recv_packet(to, now, 0, to == server ? &client_addr : &server_addr, d.data(), (u32)d.size());
    }

    // The client connects and its first Initial creates the server.
    void start() {
        client = quic_conn_connect(&client_config, arena.get(), tls_test_rng(), nullptr, &server_addr, now);
        std::vector<std::vector<u8>> first = flight(client);
        ASSERT_GE(first.size(), 1u);
        QuicPacketHeader h;
        ASSERT_EQ(quic_packet_parse(first[0].data(), (u32)first[0].size(), 8, &h), 1);
        // Accepting uses only the parsed header. The same datagram is then delivered like any
        // other, which is how its CRYPTO bytes reach the server.
        server = quic_conn_accept(&server_config, arena.get(), tls_test_rng(), nullptr, &client_addr, &h, nullptr,
                                  nullptr, now);
        for (const std::vector<u8>& d : first) deliver(server, d);
    }

    // Carries flights both ways until neither side has new handshake bytes.
    void pump() {
        for (int round = 0; round < 8; round++) {
            now += 10000;
            bool moved = false;
            // The server goes first because start has already fed it the client's Initial. The
            // client's flight is built after those deliveries, so it can answer within the same
            // round.
            for (QuicConn* from : {server, client}) {
                for (const std::vector<u8>& d : flight(from)) {
                    deliver(peer_of(from), d);
                    moved = true;
                }
            }
            if (!moved) break;
        }
    }

    void handshake() {
        start();
        pump();
    }

    // A 1-RTT packet of `frames` from one side to the other.
    void send(QuicConn* from, const std::vector<u8>& frames, u32 key_phase_flip = 0) {
        deliver(peer_of(from), conn_test_packet(from, 2, frames, key_phase_flip));
    }
};

// Drains the queue, so a second call returns only events raised since the first.
inline std::vector<QuicEvent> conn_test_events(QuicConn* c) {
    std::vector<QuicEvent> out;
    QuicEvent e;
    while (quic_conn_poll_event(c, &e)) out.push_back(e);
    return out;
}
