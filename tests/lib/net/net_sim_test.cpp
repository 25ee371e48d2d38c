// The link simulator: presets, the delay wheel, each loss and change model with fixed seeds, the
// rate limiter's queue and the typed-text profile reader.
#include "lib/net/net_sim.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net_sim_fuzz.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

struct SimDelivery {
    u32 index;  // the first four bytes of the datagram
    u64 at_us;  // the pop time it came out at
    u32 length;
};

struct SimFixture : ::testing::Test {
    TestArena arena;
    NetSim sim = {};
    OsNetAddress peer = {};
    void make(const NetSimProfile* p, u64 seed = 1) { net_sim_create(&sim, p, seed, arena.get()); }
    void TearDown() override { net_sim_destroy(&sim); }
    void push(u32 dir, u64 now, u32 index, u32 length = 100) {
        std::vector<u8> d(length, 0x5a);
        if (length >= 4) memcpy(d.data(), &index, 4);
        net_sim_push(&sim, dir, now, &peer, d.data(), length);
    }
    // Offers n datagrams `interval_us` apart from time 0, popping what is due as it goes (nodes
    // recycle), then drains the rest.
    std::vector<SimDelivery> stream(u32 dir, u32 n, u64 interval_us, u32 length) {
        std::vector<SimDelivery> out;
        u8 buf[NET_SIM_MAX_DATAGRAM];
        OsNetAddress a;
        for (u32 i = 0; i < n; i++) {
            push(dir, i * interval_us, i, length);
            for (u32 got; (got = net_sim_pop(&sim, dir, i * interval_us, &a, buf, sizeof buf)) != 0;) {
                u32 index = 0;
                memcpy(&index, buf, 4);
                out.push_back({index, i * interval_us, got});
            }
        }
        std::vector<SimDelivery> rest = drain(dir, n * interval_us, interval_us);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
    // Pops everything due, stepping `step_us` at a time from `from` until nothing is held.
    std::vector<SimDelivery> drain(u32 dir, u64 from, u64 step_us = 1000) {
        std::vector<SimDelivery> out;
        u8 buf[NET_SIM_MAX_DATAGRAM];
        OsNetAddress a;
        for (u64 now = from; sim.dir[dir].held; now += step_us) {
            for (u32 n; (n = net_sim_pop(&sim, dir, now, &a, buf, sizeof buf)) != 0;) {
                u32 index = 0;
                if (n >= 4) memcpy(&index, buf, 4);
                out.push_back({index, now, n});
            }
        }
        return out;
    }
};

using NetSimTest = SimFixture;

TEST(NetSimProfiles, presets_by_index_and_name) {
    const char* names[] = {"none",   "lan",     "broadband", "wifi",     "mobile",  "loss5",
                           "loss20", "bursts",  "lag300",    "jitter",   "reorder", "duplicate",
                           "drop7",  "mtu1280", "bitflip",   "rate256k", "hell"};
    for (u32 i = 0; i < NET_SIM_PRESETS; i++) {
        EXPECT_STREQ(net_sim_profile_name((i32)i), names[i]);
        u32 found = 99, by_name = 99;
        ASSERT_TRUE(net_sim_profile_find(net_sim_profile((i32)i), &found)) << names[i];
        EXPECT_EQ(found, i) << "presets are distinct byte for byte";
        ASSERT_TRUE(net_sim_profile_by_name(names[i], &by_name));
        EXPECT_EQ(by_name, i);
    }
    EXPECT_EQ(net_sim_profile(17), net_sim_profile(0));
    EXPECT_EQ(net_sim_profile(-1), net_sim_profile(0));
    EXPECT_STREQ(net_sim_profile_name(17), "none");
    EXPECT_TRUE(net_sim_profile_is_none(net_sim_profile(0)));
    EXPECT_FALSE(net_sim_profile_is_none(net_sim_profile(1)));
    u32 dummy;
    EXPECT_FALSE(net_sim_profile_by_name("Hell", &dummy));
    // Spot values where a preset differs between its directions or carries an MTU.
    const NetSimProfile* hell = net_sim_profile(16);
    EXPECT_EQ(hell->send.rate_bytes_per_s, 250000u);
    EXPECT_EQ(hell->send.ge_enter_bad_ppm, 10000u);
    EXPECT_EQ(hell->recv.ge_enter_bad_ppm, 0u);
    EXPECT_EQ(hell->recv.bitflip_ppm, 5000u);
    EXPECT_EQ(hell->recv_mtu, 1280u);
    EXPECT_EQ(net_sim_profile(4)->recv_mtu, 1350u);
    EXPECT_EQ(net_sim_profile(4)->send.reorder_ms, 30u);
    EXPECT_EQ(net_sim_profile(4)->recv.rate_bytes_per_s, 0u);
    EXPECT_EQ(net_sim_profile(8)->recv.lag_ms, 150u);
    EXPECT_EQ(net_sim_profile(1)->recv.lag_ms, 0u);
}

TEST_F(NetSimTest, none_passes_every_datagram_unchanged_and_at_once) {
    make(net_sim_profile(0));
    for (u32 i = 0; i < 50; i++) push(NET_SIM_OUT, 7000, i, 1 + i * 40);
    std::vector<SimDelivery> got = drain(NET_SIM_OUT, 7000);
    ASSERT_EQ(got.size(), 50u);
    for (u32 i = 0; i < 50; i++) {
        EXPECT_EQ(got[i].at_us, 7000u);
        EXPECT_EQ(got[i].length, 1 + i * 40);
        if (got[i].length >= 4) {
            EXPECT_EQ(got[i].index, i);
        }
    }
    EXPECT_EQ(net_sim_next_due(&sim, NET_SIM_OUT), NET_SIM_NONE);
}

TEST_F(NetSimTest, drop_every_seventh_counts_each_direction_apart) {
    make(net_sim_profile(12));
    for (u32 i = 1; i <= 28; i++) {
        push(NET_SIM_OUT, 0, i);
        if (i % 2) push(NET_SIM_IN, 0, i);  // 14 incoming: only the 7th and 14th of those drop
    }
    std::vector<SimDelivery> out = drain(NET_SIM_OUT, 0), in = drain(NET_SIM_IN, 0);
    std::vector<u32> out_idx, in_idx;
    for (auto& d : out) out_idx.push_back(d.index);
    for (auto& d : in) in_idx.push_back(d.index);
    std::vector<u32> want_out, want_in;
    for (u32 i = 1; i <= 28; i++)
        if (i % 7) want_out.push_back(i);
    for (u32 k = 1, i = 1; i <= 28; i += 2, k++)
        if (k % 7) want_in.push_back(i);
    EXPECT_EQ(out_idx, want_out);
    EXPECT_EQ(in_idx, want_in);
    EXPECT_EQ(out[0].at_us, 20000u);
}

TEST_F(NetSimTest, size_limits_by_direction_and_orientation) {
    struct Case {
        const char* what;
        u32 orientation, dir, length;
        bool passes;
    } cases[] = {
        {"client receives 1281 under mtu1280", 0, NET_SIM_IN, 1281, false},
        {"client receives 1280", 0, NET_SIM_IN, 1280, true},
        {"client sends 1281", 0, NET_SIM_OUT, 1281, true},
        {"server sends 1281 (the recv direction)", 1, NET_SIM_OUT, 1281, false},
        {"server receives 1281", 1, NET_SIM_IN, 1281, true},
        {"2049 bytes client out", 0, NET_SIM_OUT, 2049, false},
        {"2049 bytes server in", 1, NET_SIM_IN, 2049, false},
    };
    for (const Case& c : cases) {
        make(net_sim_profile(13));
        sim.orientation = c.orientation;
        push(c.dir, 0, 1, c.length);
        std::vector<SimDelivery> got = drain(c.dir, 0);
        EXPECT_EQ(got.size(), c.passes ? 1u : 0u) << c.what;
        EXPECT_EQ(sim.counters[c.dir].too_big, c.passes ? 0u : 1u) << c.what;
        net_sim_destroy(&sim);
    }
}

TEST_F(NetSimTest, rate_queue_drops_the_overflow_and_dropped_datagrams_take_no_link_time) {
    NetSimProfile p = {};
    p.send.rate_bytes_per_s = 32000;
    p.send.rate_queue_bytes = 16000;
    make(&p);
    for (u32 i = 0; i < 20; i++) push(NET_SIM_OUT, 0, i, 1000);
    EXPECT_EQ(sim.counters[NET_SIM_OUT].rate_dropped, 4u);
    // The link is busy until the 16 accepted datagrams have left: 16 x 31250 µs. The next
    // datagram offered then finds it free and leaves at once; had the four refused ones been
    // charged, it would wait another 125 ms.
    push(NET_SIM_OUT, 500000, 20, 1000);
    std::vector<SimDelivery> got = drain(NET_SIM_OUT, 0, 250);
    ASSERT_EQ(got.size(), 17u);
    for (u32 i = 0; i < 16; i++) {
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].at_us, i * 31250u) << i;
    }
    EXPECT_EQ(got[16].index, 20u);
    EXPECT_EQ(got[16].at_us, 500000u);
}

TEST_F(NetSimTest, rate_arithmetic_holds_at_the_top_of_the_range) {
    // A 2048-byte datagram at the slowest rate takes 2048 s of link time; the waiting bytes
    // (seconds of link time times the rate) must not wrap 32 bits either.
    NetSimProfile p = {};
    p.send.rate_bytes_per_s = 1;
    p.send.rate_queue_bytes = 0xFFFFFFFFu;
    make(&p);
    push(NET_SIM_OUT, 0, 1, 2048);
    push(NET_SIM_OUT, 0, 2, 2048);
    EXPECT_EQ(sim.dir[NET_SIM_OUT].link_free_us, 2u * 2048u * 1000000ull);
    EXPECT_EQ(net_sim_next_due(&sim, NET_SIM_OUT), 0u);
    // The "mobile" link (1 MB/s, 64000-byte queue): bytes waiting are microseconds times the
    // rate, past 32 bits once 4.3 ms are queued. 53 datagrams of 1200 bytes fit the queue.
    net_sim_destroy(&sim);
    make(net_sim_profile(4));
    sim.profile.send.loss_ppm = sim.profile.send.reorder_ppm = sim.profile.send.jitter_ms = 0;
    for (u32 i = 0; i < 100; i++) push(NET_SIM_OUT, 0, i, 1200);
    EXPECT_EQ(sim.counters[NET_SIM_OUT].rate_dropped, 47u);
    EXPECT_EQ(sim.dir[NET_SIM_OUT].link_free_us, 53u * 1200u);
}

TEST_F(NetSimTest, without_reordering_a_direction_keeps_its_order_under_jitter) {
    for (u32 preset : {2u, 3u, 9u, 8u, 11u}) {
        make(net_sim_profile((i32)preset), 77 + preset);
        std::vector<SimDelivery> got = stream(NET_SIM_OUT, 2000, 500, 100);
        ASSERT_GT(got.size(), 1000u);
        for (size_t k = 1; k < got.size(); k++) {
            ASSERT_LE(got[k - 1].index, got[k].index) << net_sim_profile_name((i32)preset) << " at " << k;
            ASSERT_LE(got[k - 1].at_us, got[k].at_us);
        }
        net_sim_destroy(&sim);
    }
}

TEST_F(NetSimTest, a_datagram_due_past_the_wheel_waits_in_overflow_and_arrives_on_time) {
    NetSimProfile p = {};
    p.send.lag_ms = 5000;
    p.recv.lag_ms = 9000;
    make(&p);
    push(NET_SIM_OUT, 123456, 1);
    push(NET_SIM_IN, 1000, 2);
    EXPECT_NE(sim.dir[NET_SIM_OUT].overflow, nullptr);
    EXPECT_EQ(net_sim_next_due(&sim, NET_SIM_OUT), 5123456u);
    // A neighbour due soon goes through the wheel beside it.
    push(NET_SIM_IN, 5000, 3);
    sim.profile.recv.lag_ms = 1;
    push(NET_SIM_IN, 5000, 4);
    std::vector<SimDelivery> out = drain(NET_SIM_OUT, 0, 1000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at_us, 5124000u);
    std::vector<SimDelivery> in = drain(NET_SIM_IN, 0, 1000);
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0].index, 2u);
    EXPECT_EQ(in[0].at_us, 9001000u);
    // The last due time keeps a direction in order: the 1 ms datagram waits for the others and,
    // due at the same microsecond as the one before it, leaves after it.
    EXPECT_EQ(in[1].index, 3u);
    EXPECT_EQ(in[2].index, 4u);
    EXPECT_EQ(in[1].at_us, 9005000u);
    EXPECT_EQ(in[2].at_us, 9005000u);
}

// A session moving to another endpoint takes its link along into that endpoint's memory: held
// datagrams (in the wheel and past it), counters and random state go on as if nothing happened.
TEST_F(NetSimTest, a_moved_simulator_goes_on_exactly_as_its_twin) {
    NetSimProfile p = *net_sim_profile(16);
    p.send.lag_ms = 5000;  // past the wheel
    make(&p, 9);
    NetSim twin;
    net_sim_create(&twin, &p, 9, arena.get());
    auto feed = [&](NetSim* s, u32 from, u32 to) {
        for (u32 i = from; i < to; i++) {
            u8 d[300];
            memset(d, (u8)i, sizeof d);
            memcpy(d, &i, 4);
            net_sim_push(s, i % 2, i * 300ull, &peer, d, 100 + i % 200);
        }
    };
    auto drain_all = [&](NetSim* s, u32 dir) {
        std::vector<std::vector<u8>> out;
        u8 buf[NET_SIM_MAX_DATAGRAM];
        OsNetAddress a;
        for (u64 now = 0; s->dir[dir].held; now += 700)
            for (u32 n; (n = net_sim_pop(s, dir, now, &a, buf, sizeof buf)) != 0;) {
                out.emplace_back(buf, buf + n);
                out.back().resize(n + 8);
                memcpy(out.back().data() + n, &now, 8);
            }
        return out;
    };
    feed(&sim, 0, 300);
    feed(&twin, 0, 300);
    ASSERT_NE(sim.dir[NET_SIM_OUT].overflow, nullptr);
    TestArena other;
    NetSim moved;
    net_sim_move(&moved, &sim, other.get());
    EXPECT_EQ(moved.allocator, other.get());
    EXPECT_EQ(sim.allocator, nullptr) << "the old one is gone";
    EXPECT_EQ(moved.dir[NET_SIM_OUT].held, twin.dir[NET_SIM_OUT].held);
    feed(&moved, 300, 600);
    feed(&twin, 300, 600);
    for (u32 dir = 0; dir < 2; dir++) {
        const std::vector<std::vector<u8>> a = drain_all(&moved, dir), b = drain_all(&twin, dir);
        EXPECT_GT(a.size(), 200u);
        EXPECT_TRUE(a == b) << dir;
        EXPECT_EQ(memcmp(&moved.counters[dir], &twin.counters[dir], sizeof twin.counters[dir]), 0);
    }
    net_sim_destroy(&moved);
    net_sim_destroy(&twin);
}

TEST_F(NetSimTest, a_datagram_larger_than_the_callers_buffer_is_lost_and_the_next_comes_out) {
    make(net_sim_profile(0));
    push(NET_SIM_OUT, 0, 1, 600);
    push(NET_SIM_OUT, 0, 2, 100);
    u8 buf[200];
    OsNetAddress a;
    u32 n = net_sim_pop(&sim, NET_SIM_OUT, 0, &a, buf, sizeof buf);
    ASSERT_EQ(n, 100u);
    EXPECT_EQ(buf[0], 2u);
    EXPECT_EQ(net_sim_pop(&sim, NET_SIM_OUT, 0, &a, buf, sizeof buf), 0u);
}

TEST_F(NetSimTest, seeded_statistics_match_each_model) {
    struct Case {
        const char* what;
        NetSimDir dir;
        double lost, dup, reordered, flipped;  // expected fractions of the offered
        double min_mean_burst;                 // mean run of consecutive losses
    };
    NetSimDir loss = {};
    loss.loss_ppm = 50000;
    NetSimDir bursts = net_sim_profile(7)->send;
    NetSimDir dup = {};
    dup.dup_ppm = 200000;
    NetSimDir reorder = {};
    reorder.reorder_ppm = 200000;
    reorder.reorder_ms = 40;
    NetSimDir flip = {};
    flip.bitflip_ppm = 50000;
    // Burst model: bad a fraction enter / (enter + leave) of the time, losing 80 % there.
    const double bad = 20000.0 / (20000.0 + 250000.0);
    Case cases[] = {
        {"random loss 5 %", loss, 0.05, 0, 0, 0, 1.0}, {"two-state bursts", bursts, bad * 0.8, 0, 0, 0, 2.0},
        {"duplicates 20 %", dup, 0, 0.2, 0, 0, 0},     {"reorder 20 %", reorder, 0, 0, 0.2, 0, 0},
        {"bit flips 5 %", flip, 0, 0, 0, 0.05, 0},
    };
    const u32 n = 40000;
    for (const Case& c : cases) {
        NetSimProfile p = {};
        p.send = c.dir;
        make(&p, 0xC0FFEE);
        std::vector<SimDelivery> got = stream(NET_SIM_OUT, n, 100, 64);
        const NetSimCounters& k = sim.counters[NET_SIM_OUT];
        EXPECT_NEAR((double)k.lost / n, c.lost, 0.01 + c.lost * 0.1) << c.what;
        EXPECT_NEAR((double)k.duplicated / n, c.dup, 0.01) << c.what;
        EXPECT_NEAR((double)k.reordered / (n + k.duplicated), c.reordered, 0.01) << c.what;
        EXPECT_NEAR((double)k.bit_flipped / n, c.flipped, 0.005) << c.what;
        EXPECT_EQ(got.size(), n - k.lost + k.duplicated) << c.what;
        // Losses from the indices that never arrived, runs measured for the burst row.
        std::vector<u8> seen(n, 0);
        u32 inversions = 0, flipped_seen = 0;
        for (size_t i = 0; i < got.size(); i++) {
            if (got[i].index < n)
                seen[got[i].index] = 1;
            else
                flipped_seen++;
            if (i && got[i].index < got[i - 1].index) inversions++;
        }
        u32 runs = 0, missing = 0;
        for (u32 i = 0; i < n; i++)
            if (!seen[i]) {
                missing++;
                if (i == 0 || seen[i - 1]) runs++;
            }
        if (c.lost > 0) {
            EXPECT_GE((double)missing / runs, c.min_mean_burst) << c.what;
        }
        if (c.reordered > 0) {
            EXPECT_GT(inversions, n / 20) << c.what;
        } else if (c.flipped == 0) {  // a flipped index byte reads as an inversion
            EXPECT_EQ(inversions, 0u) << c.what;
        }
        if (c.flipped == 0) {
            EXPECT_EQ(flipped_seen, 0u) << c.what;
        }
        net_sim_destroy(&sim);
    }
}

TEST_F(NetSimTest, the_same_seed_and_traffic_give_the_same_run) {
    std::vector<std::vector<SimDelivery>> runs;
    for (u32 r = 0; r < 2; r++) {
        make(net_sim_profile(16), 42);
        runs.push_back(stream(NET_SIM_OUT, 3000, 700, 1200));
        net_sim_destroy(&sim);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); i++) {
        EXPECT_EQ(runs[0][i].index, runs[1][i].index);
        EXPECT_EQ(runs[0][i].at_us, runs[1][i].at_us);
    }
}

TEST(NetSimProfiles, typed_text_writes_only_the_fields_it_names) {
    NetSimProfile p;
    net_sim_profile_copy(&p, net_sim_profile(16));
    const std::string text =
        "type NetSimProfile\r\nversion 1\r\n---\r\nsend\r\n  lag_ms 40\r\n  dup_ppm 0\r\nrecv\r\n"
        "  jitter_ms 7\r\nrecv_mtu 1400\r\n";
    ASSERT_TRUE(net_sim_profile_parse(&p, text.data(), (u32)text.size()));
    NetSimProfile want;
    net_sim_profile_copy(&want, net_sim_profile(16));
    want.send.lag_ms = 40;
    want.send.dup_ppm = 0;
    want.recv.jitter_ms = 7;
    want.recv_mtu = 1400;
    EXPECT_EQ(memcmp(&p, &want, sizeof p), 0);
    u32 index;
    EXPECT_FALSE(net_sim_profile_find(&p, &index));
    const std::string only_mtu = "-----\nrecv_mtu 900\n\n";
    ASSERT_TRUE(net_sim_profile_parse(&p, only_mtu.data(), (u32)only_mtu.size()));
    EXPECT_EQ(p.recv_mtu, 900u);
    EXPECT_EQ(p.send.lag_ms, 40u);
}

TEST(NetSimProfiles, bad_profile_texts_are_refused_and_change_nothing) {
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"no separator line", "send\n  lag_ms 5\n"},
        {"a two-dash line is no separator", "--\nrecv_mtu 5\n"},
        {"value past 32 bits", "---\nrecv_mtu 4294967296\n"},
        {"value not a number", "---\nsend\n  lag_ms fast\n"},
        {"negative value", "---\nsend\n  lag_ms -5\n"},
        {"unknown field", "---\nsend\n  lag 5\n"},
        {"fields out of order", "---\nsend\n  jitter_ms 5\n  lag_ms 5\n"},
        {"struct after the last field", "---\nrecv_mtu 5\nsend\n  lag_ms 1\n"},
        {"two values", "---\nrecv_mtu 5 6\n"},
    };
    for (const Case& c : cases) {
        NetSimProfile p;
        net_sim_profile_copy(&p, net_sim_profile(3));
        EXPECT_FALSE(net_sim_profile_parse(&p, c.text, (u32)strlen(c.text))) << c.what;
        EXPECT_EQ(memcmp(&p, net_sim_profile(3), sizeof p), 0) << c.what;
    }
}

TEST(NetSimFuzz, profile_text_and_traffic_survive_seeded_mutations) {
    std::string run(1, '\x01');
    NetSimProfile hell;
    net_sim_profile_copy(&hell, net_sim_profile(16));
    hell.send.lag_ms = hell.recv.lag_ms = 30;
    run.append((const char*)&hell, sizeof hell);
    for (u32 i = 0; i < 600; i++) {
        const u8 op[3] = {(u8)(i % 7 == 3   ? 2 | (i & 1)
                               : i % 5 == 0 ? 4 | (i & 1)
                                            : (i & 1)),
                          (u8)(i * 37), (u8)(i % 3)};
        run.append((const char*)op, 3);
    }
    std::vector<std::string> seeds = {
        // The mode byte is a NUL: built apart, so the text after it stays in the seed.
        std::string(1, '\x00') +
            "type NetSimProfile\n---\nsend\n  lag_ms 40\n  loss_ppm 5\nrecv\n  jitter_ms 7\nrecv_mtu 1400\n",
        std::string(1, '\x00') + "---\r\nrecv\r\n  rate_bytes_per_s 1000\r\n  rate_queue_bytes 99\r\n",
        run,
    };
    const char alphabet[] = "\x00\x01\x02\x03\x04\x05\x07\x0f\x10\x7f\x80\xff-\n\r 09send";
    net_fuzz_rounds(net_sim_fuzz_one, seeds, alphabet, sizeof alphabet - 1, 0x51d, 1500, 1 << 13);
}

}  // namespace

#include "net_pair_util.h"

namespace {

TEST(NetSimSocket, hell_link_delivers_every_reliable_message_once_and_in_order_on_quic_and_udp) {
    // The link under the client's socket, or the server's simulator of the client's session.
    for (u32 server_side : {0u, 1u}) {
        for (u32 udp : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "udp " << udp << ", server side " << server_side);
            NetTestNet net;
            NetEndpoint* a = udp ? net.add_udp_client() : net.add_client();
            NetSim own;
            NetSimSocket wrap;
            NetSim* sim = &own;
            if (server_side) {
                // The server seeds its simulators from its generator: a fixed one fixes the run.
                const u8 seed[32] = {(u8)(21 + udp)};
                crypto_rng_seed(&net.server.rng, seed);
                net_server_set_sim(&net.server, net_sim_profile(16));
                ASSERT_NE(net.server.sim, nullptr);
            } else {
                net_sim_create(&own, net_sim_profile(16), 0x4e7, net.arena.get());
                net_sim_socket_wrap(&wrap, &a->socket, &own, &a->now_us, &a->socket);
            }
            const u32 session = net.open_session(a, 20000);
            ASSERT_NE(session, NET_SESSION_NONE);
            if (server_side) {
                sim = net_session_get(&net.server, session)->sim;
                ASSERT_NE(sim, nullptr);
            }
            u32 got_a, got_s;
            net.exchange(a, session, 200, 60000, &got_a, &got_s);
            EXPECT_EQ(got_a, 200u);
            EXPECT_EQ(got_s, 200u);
            // The link did its worst both ways.
            for (u32 d = 0; d < 2; d++) {
                EXPECT_GT(sim->counters[d].lost, 10u) << d;
                EXPECT_GT(sim->counters[d].duplicated, 0u) << d;
                EXPECT_GT(sim->counters[d].reordered, 0u) << d;
            }
            EXPECT_GT(sim->counters[NET_SIM_OUT].bit_flipped + sim->counters[NET_SIM_IN].bit_flipped, 0u);
            if (!server_side) net_sim_destroy(&own);
        }
    }
}

// The server-wide profile is written from the client's side as every profile is: `send` delays
// what clients send, `recv` what the server sends. Sessions report it; a client refuses it.
TEST(NetSimSocket, a_server_wide_profile_holds_each_direction_by_its_own_settings) {
    NetTestNet net;
    NetEndpoint* a = net.add_client();
    const u32 session = net.open_session(a, 20000);
    ASSERT_NE(session, NET_SESSION_NONE);
    NetSimProfile p = {};
    p.send.lag_ms = 40;
    p.recv.lag_ms = 5;
    net_server_set_sim(&net.server, &p);
    net_server_set_sim(a, &p);  // only logs
    EXPECT_EQ(a->sim, nullptr);
    NetSimProfile seen;
    ASSERT_TRUE(net_session_get_sim(&net.server, session, &seen));
    EXPECT_EQ(memcmp(&seen, &p, sizeof p), 0);
    EXPECT_FALSE(net_session_get_sim(a, a->main_session, &seen));
    const u8 up[3] = {'u', 'p', 0}, down[5] = {'d', 'o', 'w', 'n', 0};
    ASSERT_TRUE(net_session_send(a, a->main_session, 0, up, sizeof up, 1));
    ASSERT_TRUE(net_session_send(&net.server, session, 0, down, sizeof down, 1));
    const u64 start = net.now;
    u64 up_at = 0, down_at = 0;
    for (u32 t = 0; t < 400 && !(up_at && down_at); t++) {
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(&net.server, &m)) up_at = m.length == sizeof up ? net.now : up_at;
        while (net_endpoint_recv(a, &m)) down_at = m.length == sizeof down ? net.now : down_at;
    }
    ASSERT_TRUE(up_at && down_at);
    EXPECT_GE(up_at - start, 40000u);
    EXPECT_LT(up_at - start, 60000u);
    EXPECT_GE(down_at - start, 5000u);
    EXPECT_LT(down_at - start, 25000u);
    // While the link holds a datagram the server asks to be woken for it.
    ASSERT_TRUE(net_session_send(a, a->main_session, 0, up, sizeof up, 1));
    net.tick();
    EXPECT_LE(net_endpoint_next_wake(&net.server), net.now + 40000);
    // An all-zero profile passes everything at once from then on.
    net_server_set_sim(&net.server, nullptr);
    EXPECT_EQ(net.server.sim_on, 0u);
}

// A socket that merges what it receives (GRO) hands over runs of datagrams in 64 KiB records; the
// simulated socket above it must take each run whole and pass every datagram on by itself.
TEST(NetSimSocket, a_coalescing_socket_underneath_passes_each_datagram_on_by_itself) {
    TestArena arena;
    OsNetSocketDesc d = {};
    d.local = net_test_addr("127.0.0.1", 0);
    d.flags = OS_NET_SOCK_GRO;
    NetUdpSocket rx_udp, tx_udp;
    NetSocket rx, tx;
    ASSERT_TRUE(net_udp_socket_open(&rx_udp, &d, arena.get(), &rx));
    d.flags = 0;
    ASSERT_TRUE(net_udp_socket_open(&tx_udp, &d, arena.get(), &tx));
    if (rx.receive_size <= NET_SIM_MAX_DATAGRAM) {
        net_udp_socket_close(&rx_udp);
        net_udp_socket_close(&tx_udp);
        GTEST_SKIP() << "no receive coalescing here";
    }
    NetSim sim;
    net_sim_create(&sim, net_sim_profile(0), 1, arena.get());
    std::unique_ptr<NetSimSocket> wrap(new NetSimSocket);
    u64 clock = 1000;
    NetSocket over;
    net_sim_socket_wrap(wrap.get(), &rx, &sim, &clock, &over);
    EXPECT_EQ(over.receive_size, NET_SIM_MAX_DATAGRAM);
    // Ten segments of 1200 bytes and a last one of 500, sent as one run.
    std::string run(12500, 0);
    for (size_t i = 0; i < run.size(); i++) run[i] = (char)(i / 1200 + 'A' + i % 7);
    NetDatagram out = {rx.local_address, (u8*)run.data(), (u32)run.size(), (u32)run.size(), 1200, 0};
    ASSERT_EQ(tx.send(tx.context, &out, 1), 1u);
    std::vector<std::string> got;
    static u8 buffers[NET_SOCKET_BATCH][NET_SIM_MAX_DATAGRAM];
    for (u32 tries = 0; tries < 2000 && got.size() < 11; tries++) {
        NetDatagram records[NET_SOCKET_BATCH] = {};
        for (u32 i = 0; i < NET_SOCKET_BATCH; i++) {
            records[i].data = buffers[i];
            records[i].capacity = NET_SIM_MAX_DATAGRAM;
        }
        const u32 n = over.recv(over.context, records, NET_SOCKET_BATCH);
        for (u32 i = 0; i < n; i++) {
            EXPECT_EQ(records[i].segment_size, 0u);
            got.emplace_back((const char*)records[i].data, records[i].length);
        }
        if (!n) usleep(1000);
    }
    ASSERT_EQ(got.size(), 11u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], run.substr(i * 1200, 1200)) << i;
    EXPECT_EQ(sim.counters[NET_SIM_IN].offered, 11u);
    EXPECT_EQ(sim.counters[NET_SIM_IN].too_big, 0u);
    net_sim_destroy(&sim);
    net_udp_socket_close(&rx_udp);
    net_udp_socket_close(&tx_udp);
}

}  // namespace
