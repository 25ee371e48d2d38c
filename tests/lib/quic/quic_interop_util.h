// What the interop rows (and the HTTP/3 transfer benchmark) against the ngtcp2 example programs share: the wall clock,
// starting and stopping the peers by pid, loopback sockets, and NSS key-log lines for the capture decoder.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "lib/quic/quic_conn.h"
#include "lib/quic/quic_server.h"
#include "os/os_net.h"
#include "quic_test_util.h"

inline u64 interop_now() {
    return (u64)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline bool interop_have(const char* tool) {
    int status = 0;
    quic_test_run(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

inline bool interop_alive(int pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

inline void interop_stop(int pid) {
    if (interop_alive(pid)) kill(pid, SIGTERM);
}

inline OsNetSocket* interop_socket(Allocator* a) {
    OsNetSocketDesc desc = {};
    os_net_address_parse("127.0.0.1", 0, &desc.local);
    return os_net_open(&desc, a);
}

inline u32 interop_recv(OsNetSocket* s, u8* buf, u32 cap, OsNetAddress* from) {
    OsNetDatagram d = {};
    d.data = buf;
    d.capacity = cap;
    if (!os_net_recv(s, &d, 1)) return 0;
    *from = d.peer;
    return d.length;
}

inline void interop_send(OsNetSocket* s, const OsNetAddress* to, const u8* buf, u32 n) {
    OsNetDatagram d = {};
    d.peer = *to;
    d.data = (u8*)buf;
    d.length = n;
    os_net_send(s, &d, 1);
}

inline const char* interop_alpn = "h3";

// NSS key-log lines for the capture decoder.
inline void interop_keylog(void* user, const char* label, const u8* client_random, const u8* secret, u32 length) {
    std::string* out = (std::string*)user;
    static const char hex[] = "0123456789abcdef";
    *out += label;
    *out += ' ';
    for (u32 i = 0; i < 32; i++) *out += std::string{hex[client_random[i] >> 4], hex[client_random[i] & 15]};
    *out += ' ';
    for (u32 i = 0; i < length; i++) *out += std::string{hex[secret[i] >> 4], hex[secret[i] & 15]};
    *out += '\n';
}

// A tshark capture of the port on lo, started before the peers; its pid once it is capturing.
inline int interop_capture_start(const std::string& dir, int port) {
    int pid = atoi(quic_test_run("timeout 30 tshark -q -i lo -f 'udp port " + std::to_string(port) + "' -w " + dir +
                                 "cap.pcapng >" + dir + "tshark.log 2>&1 & echo $!")
                       .c_str());
    for (int i = 0; i < 50 && quic_test_read_file(dir + "tshark.log").find("Capturing") == std::string::npos; i++) {
        usleep(100000);
    }
    // "Capturing" is printed a moment before packets are taken; a missed Initial leaves the rest
    // undecryptable.
    usleep(500000);
    return pid;
}

// The command that reads the capture with the key log, the port decoded as QUIC.
inline std::string interop_capture_reader(const std::string& dir, int port) {
    return "tshark -r " + dir + "cap.pcapng -o tls.keylog_file:" + dir +
           "keys.log -d udp.port==" + std::to_string(port) + ",quic ";
}

struct InteropCapture {
    int quic_packets;
    std::string bad;  // malformed or erroneous items, one line each
};

// Stops the capture, writes the key log beside it and counts what decodes.
inline InteropCapture interop_capture_finish(const std::string& dir, int port, int pid, const std::string& keylog) {
    usleep(500000);
    interop_stop(pid);
    usleep(300000);
    FILE* f = fopen((dir + "keys.log").c_str(), "w");
    if (f) {
        fwrite(keylog.data(), 1, keylog.size(), f);
        fclose(f);
    }
    std::string base = interop_capture_reader(dir, port);
    InteropCapture out;
    out.quic_packets = atoi(quic_test_run(base + "-Y quic 2>/dev/null | wc -l").c_str());
    out.bad = quic_test_run(base + "-Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null");
    return out;
}

// One turn of a server on its socket: what arrived, the replies it queued, its timers; then (the
// second call, after the caller's work) what its connections have to send.
inline void interop_server_input(QuicServer* server, OsNetSocket* sock, u64 now) {
    u8 buf[2048];
    OsNetAddress from;
    u32 n;
    while ((n = interop_recv(sock, buf, sizeof buf, &from)) != 0) quic_server_recv(server, now, 0, &from, buf, n);
    for (u32 i = 0; i < server->queue_count; i++) {
        const QuicServerDatagram* d = quic_server_rx_at(server, i);
        interop_send(sock, &d->addr, d->data, d->length);
    }
    quic_server_rx_pop(server, server->queue_count);
    if (quic_server_next_timeout(server) <= now) quic_server_update(server, now);
}

inline void interop_server_output(QuicServer* server, OsNetSocket* sock, u64 now) {
    u8 buf[2048];
    OsNetAddress to;
    u32 path, n;
    while ((n = quic_server_send(server, now, buf, sizeof buf, &to, &path)) != 0) interop_send(sock, &to, buf, n);
}

// The same for one client connection.
inline void interop_conn_input(QuicConn* c, OsNetSocket* sock, u64 now) {
    u8 buf[2048];
    OsNetAddress from;
    u32 n;
    while ((n = interop_recv(sock, buf, sizeof buf, &from)) != 0) quic_conn_recv_packet(c, now, 0, &from, buf, n);
    if (quic_conn_next_timeout(c) <= now) quic_conn_on_timeout(c, now);
}

inline void interop_conn_output(QuicConn* c, OsNetSocket* sock, u64 now) {
    u8 buf[2048];
    OsNetAddress dest;
    u32 path, n;
    while ((n = quic_conn_build_datagram(c, now, buf, sizeof buf, &dest, &path)) != 0)
        interop_send(sock, &dest, buf, n);
}

// gtlsserver on 127.0.0.1:port with dir's key.pem and cert.pem (extra flags first); its pid once
// it has had time to bind.
inline int interop_gtlsserver_start(const std::string& dir, int port, const std::string& flags) {
    int pid = atoi(quic_test_run("timeout 15 gtlsserver -q " + flags + "127.0.0.1 " + std::to_string(port) + " " + dir +
                                 "key.pem " + dir + "cert.pem >" + dir + "server.log 2>&1 & echo $!")
                       .c_str());
    usleep(300000);
    return pid;
}

// A client connecting from a fresh loopback socket to 127.0.0.1:port.
inline QuicConn* interop_client_connect(const QuicConfig* config, Allocator* a, CryptoRng* rng, int port,
                                        OsNetSocket** sock) {
    *sock = interop_socket(a);
    if (!*sock) return nullptr;
    OsNetAddress server_addr;
    os_net_address_parse("127.0.0.1", (u16)port, &server_addr);
    return quic_conn_connect(config, a, rng, nullptr, &server_addr, interop_now());
}
