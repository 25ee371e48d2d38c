// Two QuicConn records joined by an in-memory link on a virtual clock: each side's datagrams come
// from quic_conn_build_datagram and reach the other after a one-way delay, with optional loss,
// reordering and duplication drawn from a fixed seed. The client's first Initial creates the
// server, as a server socket would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic_conn_test_util.h"

struct LinkFault {
    u32 loss_pct;     // datagrams dropped, either way
    u32 reorder_pct;  // datagrams held back an extra 3 ms
    u32 dup_pct;      // datagrams delivered twice
};

struct LinkDatagram {
    u64 at;
    u32 to_server;
    u64 order;
    std::vector<u8> bytes;
};

struct ConnLink : ConnPair {
    LinkFault fault = {};
    u64 one_way = 10000;
    u64 seed = 0x9E3779B97F4A7C15ull;
    u64 order = 0;
    u64 sent_datagrams = 0, dropped = 0;
    std::vector<LinkDatagram> wire;
    std::vector<u8> first_initial;

    u32 draw() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return (u32)(seed % 100);
    }

    void put(QuicConn* from, const u8* d, u32 n) {
        sent_datagrams++;
        if (draw() < fault.loss_pct) {
            dropped++;
            return;
        }
        u64 at = now + one_way + (draw() < fault.reorder_pct ? 3000 : 0);
        wire.push_back({at, from == client, order++, std::vector<u8>(d, d + n)});
        if (draw() < fault.dup_pct) wire.push_back({at + 500, from == client, order++, std::vector<u8>(d, d + n)});
    }

    void connect() {
        client = quic_conn_connect(&client_config, arena.get(), tls_test_rng(), nullptr, &server_addr, now);
    }

    // Every datagram both sides have to send now.
    void flush() {
        u8 buf[2048];
        for (QuicConn* c : {client, server}) {
            if (!c) continue;
            for (int i = 0; i < 256; i++) {
                OsNetAddress dest;
                u32 path;
                u32 n = quic_conn_build_datagram(c, now, buf, sizeof buf, &dest, &path);
                if (!n) break;
                put(c, buf, n);
            }
        }
    }

    void arrive(const LinkDatagram& d) {
        if (d.to_server && !server) {
            QuicPacketHeader h;
            if (!quic_packet_parse(d.bytes.data(), (u32)d.bytes.size(), 8, &h) || h.type != QUIC_PKT_INITIAL) return;
            server = quic_conn_accept(&server_config, arena.get(), tls_test_rng(), nullptr, &client_addr, &h, nullptr,
                                      nullptr, now);
        }
        deliver(d.to_server ? server : client, d.bytes);
    }

    // Advances the clock to the next event (a datagram arriving or a timer) and handles it.
    bool step() {
        flush();
        u64 next = ~0ull;
        for (const LinkDatagram& d : wire) next = std::min(next, d.at);
        for (QuicConn* c : {client, server}) {
            if (c) next = std::min(next, quic_conn_next_timeout(c));
        }
        if (next == ~0ull) return false;
        if (next > now) now = next;
        std::stable_sort(wire.begin(), wire.end(), [](const LinkDatagram& a, const LinkDatagram& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        while (!wire.empty() && wire.front().at <= now) {
            LinkDatagram d = wire.front();
            wire.erase(wire.begin());
            arrive(d);
        }
        for (QuicConn* c : {client, server}) {
            if (c && quic_conn_next_timeout(c) <= now) quic_conn_on_timeout(c, now);
        }
        return true;
    }

    // Steps until done() or the virtual time passes `limit` microseconds from now.
    template <typename Done>
    bool run(u64 limit, Done done) {
        u64 end = now + limit;
        while (now < end) {
            if (done()) return true;
            if (!step()) return done();
        }
        return done();
    }

    bool open() {
        return client && server && client->state == QUIC_CONN_OPEN && server->state == QUIC_CONN_OPEN &&
               client->handshake_confirmed;
    }
};
