// What the interop rows (and the HTTP/3 transfer benchmark) against the ngtcp2 example programs
// share on top of the socket helpers: starting and stopping the peers by pid, NSS key-log lines
// of our TLS, and a tshark capture decoded afterwards with that key log.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/quic/quic_conn.h"
#include "quic_socket_util.h"
#include "quic_test_util.h"
#include "support/test_hex.h"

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

inline const char* interop_alpn = "h3";

// NSS key-log lines for the capture decoder; `user` is the std::string they are appended to.
inline void interop_keylog(void* user, const char* label, const u8* client_random, const u8* secret, u32 length) {
    std::string* out = (std::string*)user;
    *out += std::string(label) + ' ' + test_hex(client_random, 32) + ' ' + test_hex(secret, length) + '\n';
}

// A tshark capture of one UDP port on loopback, started before the peers and decoded afterwards
// with the key log our TLS wrote. Off (every count 0, no complaint) when tshark is not installed
// or start() was not called.
struct InteropCapture {
    std::string dir;
    int port = 0;
    int pid = 0;
    bool on = false;

    void start(const std::string& in_dir, int on_port) {
        dir = in_dir;
        port = on_port;
        on = interop_have("tshark");
        if (!on) return;
        pid = atoi(quic_test_run("timeout 30 tshark -q -i lo -f 'udp port " + std::to_string(port) + "' -w " + dir +
                                 "cap.pcapng >" + dir + "tshark.log 2>&1 & echo $!")
                       .c_str());
        for (int i = 0; i < 50 && quic_test_read_file(dir + "tshark.log").find("Capturing") == std::string::npos; i++) {
            usleep(100000);
        }
        // "Capturing" is printed a moment before packets are taken; a missed Initial leaves the
        // rest undecryptable.
        usleep(500000);
    }
    // Ends the capture once the last packets are written and leaves the key log beside it.
    void stop(const std::string& keylog) {
        if (!on) return;
        usleep(500000);
        interop_stop(pid);
        usleep(300000);
        quic_test_write_file(dir + "keys.log", keylog.data(), keylog.size());
    }
    // Packets of the capture that match a display filter.
    int count(const std::string& filter) const {
        if (!on) return 0;
        return atoi(quic_test_run(decode() + "-Y '" + filter + "' 2>/dev/null | wc -l").c_str());
    }
    // Decoded lines carrying a malformed or error expert item.
    std::string bad() const {
        if (!on) return "";
        return quic_test_run(decode() + "-Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null");
    }
    // The command that reads the capture with the key log, the port decoded as QUIC.
    std::string decode() const {
        return "tshark -r " + dir + "cap.pcapng -o tls.keylog_file:" + dir +
               "keys.log -d udp.port==" + std::to_string(port) + ",quic ";
    }
};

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
    *sock = quic_socket_open(a, "127.0.0.1");
    if (!*sock) return nullptr;
    OsNetAddress server_addr;
    os_net_address_parse("127.0.0.1", (u16)port, &server_addr);
    return quic_conn_connect(config, a, rng, nullptr, &server_addr, quic_socket_now());
}
