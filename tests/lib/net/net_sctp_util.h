// Two SCTP associations joined through the link simulator on a simulated clock: packets are polled
// from both sides, pushed through a NetSim with a named preset and a fixed seed, and delivered when
// due; when nothing moves the clock jumps to the next timer or arrival. Memory comes from the process
// heap so ASan sees every buffer the associations allocate and free.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/net/net_sctp.h"
#include "lib/net/net_sim.h"
#include "net_dtls_util.h"

struct SctpTestMessage {
    u16 stream;
    u32 ppid;
    std::string data;
};

struct SctpTestSide {
    SctpAssoc* assoc = nullptr;
    CryptoRng rng;
    std::vector<SctpTestMessage> got;
    std::vector<u16> resets;
};

inline void sctp_test_on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length) {
    ((SctpTestSide*)user)->got.push_back({stream, ppid, std::string((const char*)data, length)});
}

inline void sctp_test_on_reset(void* user, u16 stream, u16) {
    ((SctpTestSide*)user)->resets.push_back(stream);
}

struct SctpTestPair {
    Allocator alloc = dtls_test_allocator();
    SctpTestSide side[2];  // 0 sends through the simulator's outgoing direction
    NetSim sim = {};
    u64 now = 1000000;
    u32 max_packet = 1163;
    u16 streams = 18;
    // Every packet each side produced, in order (for tests that read the wire).
    std::vector<std::string> sent[2];
    // Drops packets from side `from` while it returns true (a test's own loss on top of the preset).
    std::function<bool(u32 from, const std::string& packet)> filter;

    SctpConfig config(u32 which, u64 seed) {
        SctpConfig c = {};
        c.max_packet_size = max_packet;
        c.stream_count = streams;
        c.pacing_rate = 20000000;
        c.burst_interval_us = 16667;
        c.on_message = sctp_test_on_message;
        c.on_stream_reset = sctp_test_on_reset;
        c.user = &side[which];
        c.rng = &side[which].rng;
        c.alloc = &alloc;
        u8 s[32] = {(u8)seed, (u8)(seed >> 8), (u8)which, 0x5C};
        crypto_rng_seed(&side[which].rng, s);
        return c;
    }

    void start(const char* preset, u64 seed) {
        u32 index = 0;
        net_sim_profile_by_name(preset, &index);
        net_sim_create(&sim, net_sim_profile((i32)index), seed, &alloc);
        for (u32 i = 0; i < 2; i++) {
            SctpConfig c = config(i, seed);
            side[i].assoc = sctp_create(&c, now);
        }
    }

    ~SctpTestPair() {
        for (SctpTestSide& s : side) sctp_free(s.assoc);
        if (sim.allocator) net_sim_destroy(&sim);
    }

    SctpAssoc* a() { return side[0].assoc; }
    SctpAssoc* b() { return side[1].assoc; }

    // Polls both sides and delivers what is due; true when anything moved.
    bool exchange() {
        bool moved = false;
        u8 buf[2048];
        OsNetAddress peer = {};
        for (u32 i = 0; i < 2; i++) {
            for (u32 n; (n = sctp_poll(side[i].assoc, buf, sizeof buf, now)) != 0;) {
                std::string packet((const char*)buf, n);
                sent[i].push_back(packet);
                moved = true;
                // Each packet takes a little time to leave, so send times tell packets apart.
                now += 20;
                if (filter && filter(i, packet)) continue;
                net_sim_push(&sim, i == 0 ? NET_SIM_OUT : NET_SIM_IN, now, &peer, buf, n);
            }
        }
        for (u32 d = 0; d < 2; d++) {
            for (u32 n; (n = net_sim_pop(&sim, d, now, &peer, buf, sizeof buf)) != 0;) {
                sctp_recv(side[d == NET_SIM_OUT ? 1 : 0].assoc, buf, n, now);
                moved = true;
            }
        }
        return moved;
    }

    // Runs until `done` holds (true) or the simulated clock passes `limit_us` (false).
    bool run_until(const std::function<bool()>& done, u64 limit_us = 120000000) {
        u64 end = now + limit_us;
        while (now < end) {
            if (done()) return true;
            if (exchange()) continue;
            u64 next = sctp_next_timeout(a());
            u64 t = sctp_next_timeout(b());
            if (t < next) next = t;
            for (u32 d = 0; d < 2; d++) {
                t = net_sim_next_due(&sim, d);
                if (t < next) next = t;
            }
            if (next == SCTP_NEVER) return done();
            now = next > now ? next : now + 1;
            sctp_on_timeout(a(), now);
            sctp_on_timeout(b(), now);
        }
        return done();
    }

    bool establish() {
        return run_until([&] { return a()->state == SCTP_ESTABLISHED && b()->state == SCTP_ESTABLISHED; });
    }
};

// A packet from `to`'s peer: the common header (ports as the peer writes them, the given tag), then
// the chunks, with a computed checksum unless `checksum` is 0.
inline std::string sctp_test_packet(const SctpAssoc* to, u32 tag, const std::string& chunks, u32 checksum = 1) {
    std::string p(12, '\0');
    store_be16(&p[0], to->config.remote_port);
    store_be16(&p[2], to->config.local_port);
    store_be32(&p[4], tag);
    p += chunks;
    if (checksum) {
        u32 c = sctp_checksum((const u8*)p.data(), (u32)p.size());
        p[8] = (char)c;
        p[9] = (char)(c >> 8);
        p[10] = (char)(c >> 16);
        p[11] = (char)(c >> 24);
    }
    return p;
}

// One chunk: type, flags, the value, padded to 4.
inline std::string sctp_test_chunk(u8 type, u8 flags, const std::string& value) {
    std::string c(4, '\0');
    c[0] = (char)type;
    c[1] = (char)flags;
    store_be16(&c[2], (u16)(4 + value.size()));
    c += value;
    while (c.size() & 3) c.push_back('\0');
    return c;
}

inline std::string sctp_test_u32(u32 v) {
    std::string s(4, '\0');
    store_be32(&s[0], v);
    return s;
}

inline std::string sctp_test_u16(u16 v) {
    std::string s(2, '\0');
    store_be16(&s[0], v);
    return s;
}

// A DATA chunk value after the chunk header: TSN, stream, SSN, PPID, payload.
inline std::string sctp_test_data(u8 flags, u32 tsn, u16 stream, u16 ssn, const std::string& payload, u32 ppid = 53) {
    return sctp_test_chunk(
        SCTP_CHUNK_DATA, flags,
        sctp_test_u32(tsn) + sctp_test_u16(stream) + sctp_test_u16(ssn) + sctp_test_u32(ppid) + payload);
}

inline void sctp_test_recv(SctpAssoc* to, const std::string& packet, u64 now) {
    sctp_recv(to, (const u8*)packet.data(), (u32)packet.size(), now);
}
