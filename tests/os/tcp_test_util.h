// Helpers shared by the socket tests: polling with a deadline and whole-message reads and
// writes over os_tcp connections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "os/os_tcp.h"

// Polls until the condition holds or about ten seconds passed.
template <typename F>
bool wait_for(F condition, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

inline OsTcpConn* accept_one(OsTcpListener* l) {
    OsTcpConn* c = nullptr;
    wait_for([&] { return (c = os_tcp_accept(l)) != nullptr; });
    return c;
}

// Reads until `want` bytes came or the peer finished.
inline std::string read_all(OsTcpConn* c, size_t want, i32* closed_out = nullptr) {
    std::string out;
    i32 closed = 0;
    char buf[65536];
    wait_for([&] {
        u32 n = os_tcp_recv(c, buf, sizeof buf, &closed);
        out.append(buf, n);
        return out.size() >= want || closed || os_tcp_state(c) == OS_TCP_FAILED;
    });
    if (closed_out) *closed_out = closed;
    return out;
}

inline bool send_all(OsTcpConn* c, const std::string& data) {
    size_t off = 0;
    return wait_for([&] {
        while (off < data.size()) {
            u32 n = (u32)std::min<size_t>(data.size() - off, 65536);
            if (!os_tcp_send(c, data.data() + off, n)) return false;
            off += n;
        }
        return true;
    });
}
