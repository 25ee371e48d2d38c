// The QUIC server: real client connections handshaking through it in memory (with and without
// Retry), the replies to traffic of no connection and their limits, routing of many connections
// on one socket, freeing, and the fairness of the sender.
#include "lib/quic/quic_server.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/quic/quic_stream.h"
#include "quic_conn_test_util.h"

namespace {

// One server and any number of clients on a virtual clock; every datagram arrives at once.
struct ServerWorld {
    // Declared before `server`, so it is destroyed after it. The server and the clients are set up
    // with this member's configurations and arena.
    ConnPair pair;  // configurations, identity and arena
    QuicServer server;
    std::vector<QuicConn*> clients;
    std::vector<OsNetAddress> addrs;
    u64 now = 1000000;
    bool deliver_to_clients = true;

    // The tests below show two of the modes: 0 answers with a Retry only once the number of
    // handshakes reaches `retry_threshold`, and 1 does so for each Initial without a token. 0x5A
    // becomes the first byte of the ids the server issues.
    explicit ServerWorld(u32 retry_mode = 2, u32 max_connections = 4096) {
        quic_server_init(&server, &pair.server_config, pair.arena.get(), tls_test_rng(), 0x5A, max_connections);
        server.retry_mode = retry_mode;
    }
    ~ServerWorld() {
        // This runs before the members are destroyed, so the arena that all these connections use
        // still exists while they are freed.
        quic_server_free_all(&server);
        for (QuicConn* c : clients) quic_conn_free(c);
    }
    // A copy would hold the same raw client pointers, and both destructors would free them.
    ServerWorld(const ServerWorld&) = delete;
    ServerWorld& operator=(const ServerWorld&) = delete;

    QuicConn* add_client() {
        u32 i = (u32)clients.size();
        // Gives each client its own address and port. Client 450 gets host byte 51, port 20450 and
        // a third address byte of 2. Replies are routed back by this pair, so two clients must not
        // share one.
        OsNetAddress a = conn_test_address((u8)(1 + i % 200), (u16)(20000 + i));
        a.address[2] = (u8)(i / 200);
        clients.push_back(quic_conn_connect(&pair.client_config, pair.arena.get(), tls_test_rng(), nullptr,
                                            &pair.server_addr, now));
        addrs.push_back(a);
        return clients.back();
    }

    int client_of(const OsNetAddress* a) {
        for (size_t i = 0; i < addrs.size(); i++) {
            if (addrs[i].port == a->port && memcmp(addrs[i].address, a->address, 4) == 0) return (int)i;
        }
        return -1;
    }

    void to_client(const OsNetAddress* a, const u8* d, u32 n) {
        int i = client_of(a);
        // Replies to an unknown address are dropped. With `deliver_to_clients` off the server's
        // sends still succeed but reach nobody, like loss on the way.
        if (i >= 0 && deliver_to_clients) quic_conn_recv_packet(clients[i], now, 0, &pair.server_addr, d, n);
    }

    // The server's own replies, drained as a transport would.
    u32 drain_replies() {
        // The count is taken once and the entries are popped only after delivery, because `d`
        // points into the queue.
        u32 n = server.queue_count;
        for (u32 i = 0; i < n; i++) {
            const QuicServerDatagram* d = quic_server_rx_at(&server, i);
            to_client(&d->addr, d->data, d->length);
        }
        quic_server_rx_pop(&server, n);
        return n;
    }

    // One round: every client sends, the server answers, timers run.
    bool round(u32 only = ~0u) {
        bool moved = false;
        u8 buf[2048];
        for (size_t i = 0; i < clients.size(); i++) {
            // ~0u lets every client send and an index lets only that one. A value that is no
            // client's index, such as ~0u - 1, silences them all while the server and the timers
            // keep running.
            if (only != ~0u && i != only) continue;
            OsNetAddress dest;
            u32 path, n;
            for (int k = 0; k < 64 && (n = quic_conn_build_datagram(clients[i], now, buf, sizeof buf, &dest, &path)); k++) {
                quic_server_recv(&server, now, 0, &addrs[i], buf, n);
                moved = true;
            }
        }
        // Stateless replies are drained separately because quic_server_send does not take them
        // from the queue.
        moved |= drain_replies() > 0;
        OsNetAddress to;
        u32 path, n;
        for (int k = 0; k < 100000 && (n = quic_server_send(&server, now, buf, sizeof buf, &to, &path)); k++) {
            to_client(&to, buf, n);
            moved = true;
        }
        // Time moves 1 ms per round even when nothing was sent. Without this, a lost packet's
        // timer would never fall due and the world would stand still.
        now += 1000;
        for (QuicConn* c : clients) {
            if (quic_conn_next_timeout(c) <= now) quic_conn_on_timeout(c, now);
        }
        if (quic_server_next_timeout(&server) <= now) quic_server_update(&server, now);
        return moved;
    }

    bool all_open() {
        for (QuicConn* c : clients) {
            // Being open is not enough: a client's handshake is confirmed only after it has heard
            // from the server again, and tests that start from a settled connection need that.
            if (c->state != QUIC_CONN_OPEN || !c->handshake_confirmed) return false;
        }
        return true;
    }

    bool run_until_open(u32 rounds = 200) {
        for (u32 r = 0; r < rounds && !all_open(); r++) round();
        return all_open();
    }
};

// A datagram of `n` bytes whose first packet is a short header to `dcid`.
std::vector<u8> server_short(const std::vector<u8>& dcid, u32 n) {
    // 0x41 has the long-header bit clear and the fixed bit set. The filler is no valid ciphertext,
    // so such a datagram can only be treated by its id and size. `n` must leave room for the first
    // byte and the id.
    std::vector<u8> d(n, 0x33);
    d[0] = 0x41;
    memcpy(d.data() + 1, dcid.data(), dcid.size());
    return d;
}

// A long-header datagram of another version padded to n bytes.
std::vector<u8> server_other_version(u32 n) {
    // The two ids have different lengths, 5 and 3, so a reply that failed to swap them would be
    // noticed.
    std::vector<u8> d = {0xC0, 0xFA, 0xCE, 0xB0, 0x0C, 5, 1, 2, 3, 4, 5, 3, 9, 8, 7};
    d.resize(n, 0);
    return d;
}

}  // namespace

TEST(QuicServer, clients_handshake_with_and_without_retry_and_ids_carry_the_slot) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        ServerWorld w(mode);
        for (int i = 0; i < 3; i++) w.add_client();
        ASSERT_TRUE(w.run_until_open());
        EXPECT_EQ(w.server.accepted, 3u);
        // Each Initial of a first flight without a token gets its own Retry in mode 1.
        if (mode == 1) {
            EXPECT_GE(w.server.retries_sent, 3u);
        } else {
            EXPECT_EQ(w.server.retries_sent, 0u);
        }
        EXPECT_EQ(w.server.handshaking, 0u);
        // The modes used are 0 and 1, so the mode itself is the expected flag: no Retry seen, or
        // one.
        for (QuicConn* c : w.clients) EXPECT_EQ(c->retry_received, mode);
        for (u32 i = 0; i < w.server.conn_count; i++) {
            for (const QuicLocalCid& l : w.server.conns[i]->local_cids) {
                if (!l.active) continue;
                EXPECT_EQ(l.cid.len, 4u);
                EXPECT_EQ(l.cid.id[0], 0x5A);
            }
        }
        // Data both ways through the routing.
        u64 id;
        ASSERT_EQ(quic_conn_open_stream(w.clients[1], 1, &id), 1);
        const u8 hello[] = "hello server";
        // `sizeof` counts the terminating zero, so 13 bytes travel, and the read below expects the
        // same 13.
        ASSERT_EQ(quic_stream_write(w.clients[1], id, hello, sizeof hello, 1), (u32)sizeof hello);
        for (int r = 0; r < 20; r++) w.round();
        bool found = false;
        // The server's order of connections need not match the order of clients, so each
        // connection is asked for the stream and only the right one returns the full length.
        for (u32 i = 0; i < w.server.conn_count; i++) {
            u8 buf[64];
            int fin = 0;
            if (quic_stream_read(w.server.conns[i], id, buf, sizeof buf, &fin) == sizeof hello) {
                found = memcmp(buf, hello, sizeof hello) == 0 && fin;
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(QuicServer, retry_under_load_and_tokens_old_or_forged) {
    ServerWorld w(0);
    w.server.retry_threshold = 4;
    for (int i = 0; i < 5; i++) w.add_client();
    // The first flights only: four connections stay in the handshake, the fifth gets a Retry.
    for (u32 i = 0; i < 5; i++) {
        u8 buf[2048];
        OsNetAddress dest;
        u32 path, n;
        while ((n = quic_conn_build_datagram(w.clients[i], w.now, buf, sizeof buf, &dest, &path)) != 0) {
            quic_server_recv(&w.server, w.now, 0, &w.addrs[i], buf, n);
        }
    }
    EXPECT_EQ(w.server.handshaking, 4u);
    EXPECT_EQ(w.server.accepted, 4u);
    EXPECT_EQ(w.server.retries_sent, 2u) << "one for each Initial of the fifth client's first flight";
    const QuicServerDatagram* retry = quic_server_rx_at(&w.server, 0);
    ASSERT_NE(retry, nullptr);
    EXPECT_LT(retry->length, 1200u) << "smaller than its trigger";
    std::vector<u8> saved(retry->data, retry->data + retry->length);
    w.drain_replies();
    // Both Retries were delivered, yet this stays at 1, because a client acts on one Retry per
    // connection attempt.
    EXPECT_EQ(w.clients[4]->retry_received, 1u);
    // Its Initial with the token is accepted although the server is still loaded.
    ASSERT_TRUE(w.run_until_open());
    EXPECT_EQ(w.server.accepted, 5u);

    // A forged token is dropped; a genuine one older than 10 s brings a fresh Retry.
    ServerWorld v(0);
    // The clock starts at 1 s, so subtracting 10 s from it would wrap around below zero. At
    // 21000000 the token's time is 10999999, one microsecond beyond the 10 s limit.
    v.now += 20000000;
    QuicConn* c = v.add_client();
    u8 token[QUIC_TOKEN_MAX];
    QuicCid odcid = c->original_dcid;
    u32 len = quic_token_seal(&v.server.token_key, tls_test_rng(), &v.addrs[0], &odcid, v.now - 10000001, token);
    struct Case {
        const char* what;
        int forge;
        // These are running totals, because both rows use one server. The expired row still
        // expects 1 invalid token, left by the forged row, and adds the first Retry.
        u64 invalid, retries;
    };
    const Case cases[] = {{"forged", 1, 1, 0}, {"expired", 0, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<u8> t(token, token + len);
        // Only the copy is altered, so `token` remains genuine for the next row.
        if (k.forge) t[20] ^= 1;
        c->token = (u8*)v.pair.arena.get()->alloc(v.pair.arena.get()->user, len, 16, 0);
        memcpy(c->token, t.data(), len);
        c->token_len = len;
        // Rewinds the Initial CRYPTO data so that each row sends the ClientHello from its start
        // again, in a fully padded datagram.
        c->spaces[0].crypto_sent = 0;
        u8 buf[2048];
        OsNetAddress dest;
        u32 path;
        u32 n = quic_conn_build_datagram(c, v.now, buf, sizeof buf, &dest, &path);
        ASSERT_EQ(n, 1200u);
        quic_server_recv(&v.server, v.now, 0, &v.addrs[0], buf, n);
        EXPECT_EQ(v.server.invalid_tokens, k.invalid);
        EXPECT_EQ(v.server.retries_sent, k.retries);
        EXPECT_EQ(v.server.conn_count, 0u);
        c->token = nullptr;  // the arena owns it
        c->token_len = 0;
    }
}

TEST(QuicServer, replies_to_traffic_of_no_connection_stay_small_and_limited) {
    struct Case {
        const char* what;
        std::vector<u8> datagram;
        // A reset is shorter than the datagram that caused it, which keeps two endpoints from
        // answering each other forever: 23 bytes bring 22, and long ones bring at most 43. Version
        // Negotiation takes 1 + 4 + 1 + 3 + 1 + 5 + 8 = 23 bytes.
        u32 reply;  // 0: none
    };
    std::vector<u8> dcid = {0x5A, 1, 2, 3};
    std::vector<u8> vn = {0x80, 0, 0, 0, 0, 4, 1, 2, 3, 4, 0};
    // Padding to full size rules out shortness as the reason for silence. What matters is version
    // 0, because a Version Negotiation packet must not be answered with another.
    vn.resize(1200);
    const Case cases[] = {
        {"22-byte short header", server_short(dcid, 22), 0},
        {"23-byte short header", server_short(dcid, 23), 22},
        {"1200-byte short header", server_short(dcid, 1200), 43},
        {"another version, 1200 bytes", server_other_version(1200), 23},
        {"another version, 1199 bytes", server_other_version(1199), 0},
        {"a Version Negotiation packet", vn, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh server for each row keeps the reply queue and the rate limit from carrying over.
        ServerWorld w;
        OsNetAddress from = conn_test_address(9, 7777);
        quic_server_recv(&w.server, w.now, 3, &from, k.datagram.data(), (u32)k.datagram.size());
        if (!k.reply) {
            EXPECT_EQ(w.server.queue_count, 0u);
            continue;
        }
        ASSERT_EQ(w.server.queue_count, 1u);
        const QuicServerDatagram* d = quic_server_rx_at(&w.server, 0);
        EXPECT_EQ(d->length, k.reply);
        EXPECT_EQ(d->path_id, 3u);
        EXPECT_EQ(d->addr.port, 7777);
        if (k.datagram[0] & 0x80) {
            // Version Negotiation: ids swapped, version 1 and a greasing version listed.
            EXPECT_EQ(d->data[0] & 0x80, 0x80);
            EXPECT_EQ(memcmp(d->data + 1, "\0\0\0\0", 4), 0);
            // The client's 3-byte source id now comes first as the destination, starting with 9.
            // Its 5-byte destination id follows, with the length at offset 9, so the version list
            // begins at 10 + 5 = 15.
            EXPECT_EQ(d->data[5], 3);
            EXPECT_EQ(d->data[6], 9);
            EXPECT_EQ(d->data[9], 5);
            const u8 versions[] = {0, 0, 0, 1, 0x1a, 0x2a, 0x3a, 0x4a};
            EXPECT_EQ(memcmp(d->data + 15, versions, 8), 0);
        } else {
            u8 token[16];
            // The token is computed again from the id alone, which is why a server can reset a
            // connection it holds no state for. It fills the last 16 bytes, behind what looks like
            // an ordinary short header.
            quic_server_reset_token(&w.server, dcid.data(), 4, token);
            EXPECT_EQ(d->data[0] & 0xC0, 0x40);
            EXPECT_EQ(memcmp(d->data + d->length - 16, token, 16), 0);
        }
    }
    // Nine replies due at once to one address and port: the ninth is refused; later one per 100 ms.
    ServerWorld w;
    OsNetAddress from = conn_test_address(9, 7777);
    std::vector<u8> other = server_other_version(1200);
    for (int i = 0; i < 9; i++) quic_server_recv(&w.server, w.now, 0, &from, other.data(), (u32)other.size());
    EXPECT_EQ(w.server.version_negotiations_sent, 8u);
    EXPECT_EQ(w.server.refused, 1u);
    // One microsecond short of 100 ms, so it is still refused. The next attempt at exactly 100 ms
    // passes, which also shows that a refusal does not push the next permitted reply further away.
    quic_server_recv(&w.server, w.now + 99999, 0, &from, other.data(), (u32)other.size());
    EXPECT_EQ(w.server.version_negotiations_sent, 8u);
    quic_server_recv(&w.server, w.now + 100000, 0, &from, other.data(), (u32)other.size());
    EXPECT_EQ(w.server.version_negotiations_sent, 9u);
    OsNetAddress other_port = conn_test_address(9, 7778);
    EXPECT_EQ(quic_server_rate_check(&w.server, &other_port, 1, w.now + 100000), 1) << "per address and port";
    // quic_server_send leaves the queue to its one consumer.
    u8 buf[2048];
    OsNetAddress to;
    u32 path;
    u32 queued = w.server.queue_count;
    EXPECT_EQ(quic_server_send(&w.server, w.now, buf, sizeof buf, &to, &path), 0u);
    EXPECT_EQ(w.server.queue_count, queued);
}

TEST(QuicServer, initials_too_short_or_with_short_ids_are_dropped) {
    ServerWorld w;
    QuicConn* c = w.add_client();
    u8 buf[2048];
    OsNetAddress dest;
    u32 path;
    // With room for 1199 bytes the client cannot pad its Initial: the server drops it.
    u32 n = quic_conn_build_datagram(c, w.now, buf, 1199, &dest, &path);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 1199u);
    quic_server_recv(&w.server, w.now, 0, &w.addrs[0], buf, n);
    EXPECT_EQ(w.server.initials_dropped, 1u);
    EXPECT_EQ(w.server.conn_count, 0u);
    // The first build already marked the ClientHello data as sent. Going back to 0 lets the same
    // client build it again, now with room to pad.
    c->spaces[0].crypto_sent = 0;
    n = quic_conn_build_datagram(c, w.now, buf, sizeof buf, &dest, &path);
    ASSERT_EQ(n, 1200u);
    quic_server_recv(&w.server, w.now, 0, &w.addrs[0], buf, n);
    EXPECT_EQ(w.server.conn_count, 1u);
    // A client choosing a 7-byte first id is refused without a token.
    ServerWorld v;
    QuicConn* d = v.add_client();
    d->original_dcid.len = 7;
    d->peer_cids[0].cid.len = 7;
    // Initial keys are derived from the first destination id, so they must be made again for the
    // 7-byte one. With the old keys the packet could be dropped for failing to decrypt, and the id
    // length would remain untested.
    quic_initial_keys(d->original_dcid.id, 7, &d->spaces[0].tx_keys, &d->spaces[0].rx_keys);
    n = quic_conn_build_datagram(d, v.now, buf, sizeof buf, &dest, &path);
    quic_server_recv(&v.server, v.now, 0, &v.addrs[0], buf, n);
    EXPECT_EQ(v.server.conn_count, 0u);
    EXPECT_EQ(v.server.initials_dropped, 1u);
}

TEST(QuicServer, a_forgotten_connection_is_reset_and_closed_connections_are_freed) {
    ServerWorld w;
    QuicConn* c = w.add_client();
    ASSERT_TRUE(w.run_until_open());
    ASSERT_EQ(w.server.conn_count, 1u);
    u32 freed = 0;
    w.server.on_free = [](void* user, QuicConn*) { (*(u32*)user)++; };
    w.server.on_free_user = &freed;
    // The server closes; its CONNECTION_CLOSE never reaches the client.
    quic_conn_close(w.server.conns[0], 0, "bye");
    w.deliver_to_clients = false;
    // No client sends, so nothing prolongs the exchange and the server's own timers end the
    // connection. The bound of 3000 rounds is 3 s of virtual time.
    for (int r = 0; r < 3000 && w.server.conn_count; r++) w.round(~0u - 1);
    EXPECT_EQ(w.server.conn_count, 0u);
    EXPECT_EQ(freed, 1u);
    EXPECT_EQ(w.server.cids.count, 0u) << "every id of the freed connection left the map";
    // The client's next packet meets no connection: a stateless reset closes it.
    w.deliver_to_clients = true;
    u64 id;
    ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
    const u8 ping[] = "still there?";
    ASSERT_EQ(quic_stream_write(c, id, ping, sizeof ping, 0), (u32)sizeof ping);
    // One round is enough: the client's packet arrives, the server finds no connection and queues
    // a reset, and drain_replies hands it to the client in the same round.
    w.round();
    EXPECT_EQ(w.server.resets_sent, 1u);
    EXPECT_EQ(c->state, QUIC_CONN_CLOSED);
    EXPECT_EQ(c->close_kind, (u32)QUIC_CLOSE_RESET);
}

TEST(QuicServer, two_thousand_connections_share_one_socket) {
    ServerWorld w;
    const u32 count = 2000;
    for (u32 i = 0; i < count; i++) w.add_client();
    ASSERT_TRUE(w.run_until_open(400));
    EXPECT_EQ(w.server.conn_count, count);
    EXPECT_EQ(w.server.accepted, count);
    EXPECT_EQ(w.server.handshaking, 0u);
    // Every client's packets reach its own server connection.
    u8 buf[2048];
    // A step of 97 samples 21 clients, from 0 to 1940, spread over the whole range.
    for (u32 i = 0; i < count; i += 97) {
        QuicConn* c = w.clients[i];
        u64 id;
        ASSERT_EQ(quic_conn_open_stream(c, 1, &id), 1);
        ASSERT_EQ(quic_stream_write(c, id, buf, 10, 0), 10u);
        OsNetAddress dest;
        u32 path;
        u32 n = quic_conn_build_datagram(c, w.now, buf, sizeof buf, &dest, &path);
        ASSERT_GT(n, 0u);
        QuicConn* sc = quic_server_lookup(&w.server, buf, n);
        ASSERT_NE(sc, nullptr);
        // Ports are 20000 plus the client's index and so unique here, which makes the port enough
        // to identify the connection. The packet is only looked up, not delivered.
        EXPECT_EQ(sc->path.addr.port, w.addrs[i].port);
    }
}

TEST(QuicServer, senders_with_data_alternate_in_runs_of_at_most_sixteen) {
    ServerWorld w;
    for (int i = 0; i < 2; i++) w.add_client();
    ASSERT_TRUE(w.run_until_open());
    // 80 datagrams of at most 2048 bytes carry no more than 163840 bytes, so neither sender runs
    // out of data and only the scheduler decides whose turn it is.
    std::vector<u8> data(400000, 1);
    for (u32 i = 0; i < 2; i++) {
        u64 id;
        ASSERT_EQ(quic_conn_open_stream(w.server.conns[i], 1, &id), 1);
        quic_stream_write(w.server.conns[i], id, data.data(), (u32)data.size(), 0);
        // A huge window and no pacing rate remove the other reasons for a connection to skip its
        // turn.
        w.server.conns[i]->cc.cwnd = 1u << 30;
        w.server.conns[i]->cc.pacing_rate = 0;
    }
    u8 buf[2048];
    OsNetAddress to;
    u32 path;
    std::vector<int> order;
    for (int k = 0; k < 80; k++) {
        w.now += 100000;  // the pacer never holds anyone back
        if (!quic_server_send(&w.server, w.now, buf, sizeof buf, &to, &path)) break;
        order.push_back(w.server.last_sender == w.server.conns[0] ? 0 : 1);
    }
    ASSERT_EQ(order.size(), 80u);
    int run = 1, longest = 1, switches = 0;
    for (size_t i = 1; i < order.size(); i++) {
        run = order[i] == order[i - 1] ? run + 1 : 1;
        switches += order[i] != order[i - 1];
        if (run > longest) longest = run;
    }
    // 80 datagrams in runs of 16 make five runs and therefore four switches, the least the next
    // check accepts.
    EXPECT_EQ(longest, 16);
    EXPECT_GE(switches, 4);
}
