// Shared by the WebSocket carrier's tests: a server endpoint listening with the self-signed test
// identity (and at most one client of ours), raw TLS peers that write requests and frames by hand
// and read the server's frames, the HELLO such a peer sends, and a numbered reliable flow whose
// reader checks every message arrives once and in order (the move tests).
#pragma once

#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/net/net_session.h"
#include "lib/net/net_ws.h"
#include "lib/quic/quic_cursor.h"
#include "lib/ws_frame.h"
#include "net_pair_util.h"
#include "os/os_time.h"
#include "os/tls_test_certs.h"

// The self-signed test leaf's SHA-256, the pin a client takes it by.
// Reliable messages on channel 2 numbered in their first 4 bytes; each side checks it gets every
// number once and in order, whichever endpoint (or host slot) it reads from.
struct MoveFlow {
    u32 sent = 0, next = 0;
    void send(NetEndpoint* e, u32 session, u32 count) {
        for (u32 i = 0; i < count; i++, sent++) {
            u8 m[64];
            memset(m, (u8)sent, sizeof m);
            store_le32(m, sent);
            ASSERT_EQ(net_session_send(e, session, 2, m, sizeof m, 1), 1);
        }
    }
    void take(NetEndpoint* e) {
        NetMessage m;
        while (net_endpoint_recv(e, &m)) {
            ASSERT_EQ(m.channel, 2u);
            ASSERT_EQ(m.length, 64u);
            ASSERT_EQ(load_le32(m.data), next) << "a message lost, repeated or out of order";
            next++;
        }
    }
};

inline const std::string& ws_self_pin() {
    static std::string pin = [] {
        TestCerts* certs = shared_test_certs();
        if (!certs) return std::string();
        const std::string pem = certs->dir + "/self.pem", out = certs->dir + "/self.pin";
        if (!sh("openssl x509 -in " + pem + " -outform DER | openssl dgst -sha256 -binary -out " + out))
            return std::string();
        return read_whole_file(out);
    }();
    return pin;
}

// Steps until `done` holds (true) or `limit_ms` of real time have passed (false); each step moves
// the virtual clock `now` on. The TLS handshakes, sockets and raw peers move in real time while
// the endpoints' deadlines (the handshake's, the idle timeout, the linger) count on the virtual
// clock, so the virtual clock is kept from running ahead of the real one: a step waits until real
// time has caught up.
template <typename Step, typename F>
bool ws_paced_until(const u64& now, Step step, F done, u64 limit_ms = 8000) {
    const u64 start_ns = os_now_ns(), from_us = now;
    while (!done()) {
        const u64 real_us = (os_now_ns() - start_ns) / 1000;
        if (real_us > limit_ms * 1000) return done();
        if (now - from_us < real_us) {
            step();
        } else {
            os_sleep_us(200);
        }
    }
    return true;
}

// A server endpoint listening for WebSockets with the self-signed identity, and at most one
// client endpoint of ours. Every pump updates both and gives the platform's threads a moment.
struct WsNet {
    NetTestNet net;
    NetEndpoint client;
    bool has_client = false;
    std::string url;
    std::vector<NetEvent> events;  // the server's, in order

    // `adjust` may change the server's description before it starts.
    explicit WsNet(u32 max_message = 0, void (*adjust)(NetEndpointDesc*) = nullptr) : net(256, nullptr, adjust) {
        TestCerts* certs = shared_test_certs();
        EXPECT_NE(certs, nullptr) << "the openssl command could not make the test certificates";
        EXPECT_EQ(ws_self_pin().size(), 32u);
        if (!certs) return;
        NetWsIdentity id = {certs->untrusted.data(), (u32)certs->untrusted.size(), "secret"};
        EXPECT_EQ(net_ws_listen(&net.server, "127.0.0.1", 0, &id), 1);
        if (max_message) net.server.desc.max_message_size = max_message;
        url = "wss://localhost:" + std::to_string(net_ws_port(&net.server)) + "/qv";
    }
    ~WsNet() {
        if (has_client) net_endpoint_deinit(&client);
    }
    NetEndpoint* add_client(u64 client_id, const char* client_url = nullptr) {
        u8 token[NET_TOKEN_SIZE], secret[32];
        net.mint(client_id, token, secret);
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.game_version = 7;
        d.ws_url = client_url ? client_url : url.c_str();
        d.ws_pin = (const u8*)ws_self_pin().data();
        net_client_init_ws(&client, &d, net.arena.get(), token, NET_TOKEN_SIZE, secret, net.now, NetTestNet::WALL_S);
        has_client = true;
        return &client;
    }
    void pump() {
        net.tick();
        if (has_client) {
            net_endpoint_update(&client, net.now);
            net_endpoint_flush(&client, net.now);
        }
        NetEvent ev;
        while (net_endpoint_poll_event(&net.server, &ev)) events.push_back(ev);
        usleep(200);
    }
    // Pumps until `done` holds, at the real clock's pace (ws_paced_until).
    template <typename F>
    bool pump_until(F done, u64 limit_ms = 8000) {
        auto step = [&] { pump(); };
        return ws_paced_until(net.now, step, done, limit_ms);
    }
    // Pumps for `ms` of virtual time, no faster than the real clock (as pump_until).
    void pump_for(u64 ms) {
        const u64 end_us = net.now + ms * 1000;
        pump_until([&] { return net.now >= end_us; }, ms + 8000);
    }
    // The server's disconnected events so far.
    const NetEvent* disconnected(u32 index = 0) const {
        for (const NetEvent& ev : events) {
            if (ev.kind == NET_EVENT_DISCONNECTED && index-- == 0) return &ev;
        }
        return nullptr;
    }
    u32 live_sessions() const {
        u32 n = 0;
        for (u32 i = 0; i < net.server.slots_made; i++) {
            const NetSession* s = &net.server.blocks[i / NET_SLOT_BLOCK][i % NET_SLOT_BLOCK];
            n += s->state != NET_SESSION_FREE;
        }
        return n;
    }
};

inline std::string ws_reason(const NetEvent* ev) {
    return ev ? std::string((const char*)ev->reason, ev->reason_len) : std::string("<no event>");
}

inline std::string ws_upgrade_request(const std::string& path = "/qv") {
    return "GET " + path +
           " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: qv1\r\n\r\n";
}

// A client frame written by hand: masked unless told otherwise.
inline std::string ws_client_frame(u32 opcode, const std::string& payload, bool masked = true, bool fin = true) {
    static const u8 mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out(payload.size() + WS_FRAME_MAX_HEADER, '\0');
    u64 n = ws_frame_write((u8*)out.data(), fin ? 1 : 0, (i32)opcode, masked ? mask : nullptr, payload.data(),
                           payload.size());
    out.resize(n);
    return out;
}

inline std::string ws_bytes(std::initializer_list<u8> b) {
    return std::string(b.begin(), b.end());
}

// A raw TLS peer of the server, pinned to its leaf; it reads the server's unmasked frames itself.
struct WsRaw {
    OsTcpConn* conn = nullptr;
    std::string in;
    i32 closed = 0;

    explicit WsRaw(u16 port) { conn = os_tcp_connect_pinned("127.0.0.1", port, (const u8*)ws_self_pin().data()); }
    ~WsRaw() { os_tcp_close(conn); }
    WsRaw(const WsRaw&) = delete;
    WsRaw& operator=(const WsRaw&) = delete;
    void send(const std::string& bytes) { EXPECT_EQ(os_tcp_send(conn, bytes.data(), (u32)bytes.size()), 1); }
    void read() {
        char buf[65536];
        i32 end = 0;
        u32 n = os_tcp_recv(conn, buf, sizeof buf, &end);
        in.append(buf, n);
        closed |= end;
    }
    bool has_head() const { return in.find("\r\n\r\n") != std::string::npos; }
    // Takes the head off once complete and returns it.
    std::string take_head() {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        return head;
    }
    // The next whole frame of the server (opcode, payload); false when none is complete.
    bool next_frame(u32* opcode, std::string* payload) {
        WsFrame f;
        u64 n = ws_frame_parse((u8*)in.data(), in.size(), &f);
        if (n == 0 || n == WS_FRAME_ERROR) return false;
        EXPECT_EQ(f.masked, 0u);
        *opcode = f.opcode;
        payload->assign((const char*)f.payload, f.length);
        in.erase(0, n);
        return true;
    }
    // The exporter value that HELLO's proof binds to on this connection.
    std::string binding() {
        u8 b[32];
        EXPECT_EQ(os_tcp_export_keying_material(conn, NET_WS_EXPORTER_LABEL, b, 32), 1);
        return std::string((const char*)b, 32);
    }
};

// Upgrades a raw peer: true once the 101 came.
inline bool ws_raw_upgrade(WsNet& w, WsRaw& raw) {
    raw.send(ws_upgrade_request());
    w.pump_until([&] {
        raw.read();
        return raw.has_head() || raw.closed;
    });
    return raw.take_head().rfind("HTTP/1.1 101 ", 0) == 0;
}

// A HELLO control record for a token, its proof made over `binding`.
inline std::string ws_hello_record(const u8* token, const u8 secret[32], const std::string& binding) {
    u8 body[256];
    QuicWriter w;
    quic_wr_init(&w, body, sizeof body);
    quic_wr_u8(&w, NET_WS_CONTROL);
    quic_wr_varint(&w, NET_FRAME_HELLO);
    quic_wr_u32(&w, 1);
    quic_wr_u32(&w, 7);
    for (u32 i = 0; i < 4; i++) quic_wr_u32(&w, 0);
    quic_wr_varint(&w, NET_TOKEN_SIZE);
    quic_wr_bytes(&w, token, NET_TOKEN_SIZE);
    u8 proof[32];
    net_hello_proof(secret, (const u8*)binding.data(), proof);
    quic_wr_bytes(&w, proof, 32);
    return std::string((const char*)body, quic_wr_offset(&w, body));
}

// Sends HELLO over `binding` (after `before`, records sent first) and waits for WELCOME or a
// close: true when WELCOME came. `seen` gets every binary record of the server read meanwhile.
inline bool ws_raw_hello(WsNet& w, WsRaw& raw, u64 client_id, const std::string& binding,
                         std::vector<std::string>* seen = nullptr, const std::string& before = "") {
    u8 token[NET_TOKEN_SIZE], secret[32];
    w.net.mint(client_id, token, secret);
    raw.send(before + ws_client_frame(WS_OPCODE_BINARY, ws_hello_record(token, secret, binding)));
    bool welcome = false, ended = false;
    w.pump_until([&] {
        raw.read();
        u32 op;
        std::string p;
        while (raw.next_frame(&op, &p)) {
            if (op == WS_OPCODE_BINARY && seen) seen->push_back(p);
            if (op == WS_OPCODE_BINARY && p.size() >= 2 && (u8)p[0] == NET_WS_CONTROL && p[1] == NET_FRAME_WELCOME)
                welcome = true;
            if (op == WS_OPCODE_CLOSE) ended = true;
        }
        return welcome || ended || raw.closed;
    });
    return welcome;
}
