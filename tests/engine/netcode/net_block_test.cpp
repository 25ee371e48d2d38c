// Block messages: which types use them, the message a large ghost becomes (read back with the
// snapshot readers), the ring of four and its room, serial 16-bit acknowledgements, cancels, the
// bit copies and baseline weights, and blocks carried reliably over a lossy loopback link.
#include "engine/netcode/net_block.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/netcode/net_link.h"
#include "engine/netcode/net_time.h"
#include "lib/net/net_pair_util.h"
#include "lib/rng.h"
#include "net_server_test_world.h"

namespace {

using net_server_test::ServerWorld;

// Components of n words over 32 fields: the worst case of a type over one is
// ((n + 1) x 44 + 7) / 8 + 16 bytes, 1023 for 182 words and 1028 for 183.
struct BigComponent {
    std::vector<u8> fields, classes;
    NetComponentDesc desc;
    explicit BigComponent(u32 words, const char* name) : fields(words), classes(words, 0) {
        for (u32 i = 0; i < words; i++) fields[i] = (u8)(i % 32);
        desc = {};
        desc.name = name;
        desc.type_hash = 0x700 + words;
        desc.size = 4 * words;
        desc.align = 4;
        desc.word_count = words;
        desc.field_count = 32;
        desc.word_field = fields.data();
        desc.word_class = classes.data();
        desc.layout_hash = 0x800 + words;
    }
};

// A server whose third type is a big one of `words` words; spawn() makes one such ghost, its
// words spread over 32 bits so that it codes to more than a snapshot may carry.
struct BlockWorld {
    BigComponent big;
    NetGhostDesc big_type = {};
    const NetGhostDesc* types[3];
    NetcodeRegistry registry;
    std::unique_ptr<ServerWorld> w;
    explicit BlockWorld(u32 words = 260) : big(words, words > 182 ? "NetBlockBig" : "NetBlockFits") {
        big_type.name = "Big";
        big_type.components[0] = &big.desc;
        big_type.component_count = 1;
        types[0] = &net_server_test::k_walker;
        types[1] = &net_server_test::k_marker;
        types[2] = &big_type;
        registry = {types, 3, nullptr, 0};
        w = std::make_unique<ServerWorld>(64, [&](NetcodeServerDesc* d) { d->registry = &registry; });
    }
    NetcodeServer* s() { return w->server; }
    // A big ghost; its id after the step of `tick`.
    u32 spawn(u32 seed, u32 tick) {
        std::vector<u32> words(big.desc.word_count);
        for (u32 i = 0; i < words.size(); i++) words[i] = (seed + i) * 0x9E3779B9u;
        EcsEntity e = ecs_entity_create(w->world);
        NetGhost g = {2, 0, 0, 0};
        ecs_set(w->world, e, s()->types[2].component_ids[0], words.data());
        ecs_set(w->world, e, w->ghost, &g);
        w->step(tick);
        return w->ghost_of(e)->id;
    }
    // Adds the ghost to the connection's known set as never sent; its place in the set.
    u32 know(u32 row, u32 id) {
        NetKnownEntry entry = {};
        net_known_merge(&s()->connections[row].known, &id, &entry, nullptr, 1);
        return (u32)net_known_find(&s()->connections[row].known, id);
    }
    // Encodes the ghost as of tick against no baseline and queues its block.
    std::vector<u8> write(u32 row, u32 id, u32 tick, u32* bits_out = nullptr) {
        NetServerConnection* c = &s()->connections[row];
        u32 at = (u32)net_known_find(&c->known, id);
        const NetGhostRecord* g = &s()->ghosts[id];
        std::vector<u8> payload(8192);
        BitWriter bw;
        bit_writer_init(&bw, payload.data(), (u32)payload.size());
        NetBaselineWeights none = {};
        u32 scratch[30];
        net_ghost_encode(&s()->types[2], 0, net_ghost_state_at(s(), g, tick), &none, &bw, scratch);
        u32 bits = bit_writer_bits(&bw);
        bit_writer_flush(&bw);
        const u32 baselines[3] = {0, 0, 0};
        net_block_write(s(), row, id, &c->known.entries[at], &c->known.acks[at], baselines, payload.data(), bits, tick);
        if (bits_out) *bits_out = bits;
        return payload;
    }
    // n big ghosts spawned at ticks 1 .. n, known to a new connection; its row.
    u32 open_with(u32* ids, u32 n) {
        for (u32 i = 0; i < n; i++) ids[i] = spawn(97 * i, 1 + i);
        u32 r = net_server_connection_open(s());
        for (u32 i = 0; i < n; i++) know(r, ids[i]);
        return r;
    }
    NetBlockRow* row(u32 r) { return &s()->blocks->rows[r]; }
};

TEST(NetBlock, only_types_whose_worst_case_passes_1024_bytes_use_blocks) {
    struct Case {
        u32 words;
        u32 worst;
        u32 flagged;
    } cases[] = {{182, 1023, 0}, {183, 1028, 1}};
    for (const Case& c : cases) {
        BlockWorld b(c.words);
        EXPECT_EQ(net_ghost_type_worst_bytes(&b.s()->types[2]), c.worst) << c.words;
        EXPECT_EQ(net_block_type_uses(b.s(), 2), c.flagged) << c.words;
        EXPECT_EQ(net_block_type_uses(b.s(), 0), 0u);
        if (!c.flagged) {
            EXPECT_EQ(b.s()->blocks, nullptr);
            // Without block state every operation leaves the server alone.
            u32 row = net_server_connection_open(b.s());
            net_block_ack(b.s(), row, 3);
            net_block_conn_cancel(b.s(), row);
            EXPECT_EQ(net_block_next_unsent(b.s(), row), nullptr);
        } else {
            ASSERT_NE(b.s()->blocks, nullptr);
            EXPECT_EQ(b.s()->blocks->bound, c.worst + 48);
        }
    }
}

TEST(NetBlock, a_block_reads_back_as_a_one_ghost_snapshot_and_books_the_send) {
    BlockWorld b;
    u32 id = b.spawn(11, 5);
    ASSERT_NE(id, 0u);
    u32 row = net_server_connection_open(b.s());
    b.s()->connections[row].epoch = 0x5A;
    u32 at = b.know(row, id);
    u32 bits = 0;
    std::vector<u8> payload = b.write(row, id, 5, &bits);
    ASSERT_GT(bits, NET_BLOCK_PAYLOAD_BITS) << "a ghost this big is what blocks are for";

    const NetBlockEntry* e = net_block_next_unsent(b.s(), row);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->offset, 0u);
    EXPECT_EQ(b.row(row)->used, e->length);
    BitReader r;
    bit_reader_init(&r, net_block_bytes(b.s(), row, e), e->length);
    NetCodeClass* const* cls = b.s()->codes.global_slots;
    EXPECT_EQ(bit_reader_read(&r, 8), NET_MESSAGE_BLOCK);
    EXPECT_EQ(bit_reader_read(&r, 32), 5u);
    EXPECT_EQ(bit_reader_read(&r, 8), 0x5Au);
    EXPECT_EQ(bit_reader_read(&r, 8), 0u) << "no feedback, resync, scenes or removals";
    EXPECT_EQ(bit_reader_read(&r, 16), 1u);
    EXPECT_EQ(bit_reader_read(&r, 1), 0u);
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(net_value_read(&r, cls[2 + k]), 0u) << "a create: no baselines";
    EXPECT_EQ(net_value_read(&r, cls[5]), 1u);
    EXPECT_EQ(net_value_read(&r, cls[0]), id - 1);
    EXPECT_EQ(net_value_read(&r, cls[1]), bits);
    std::vector<u32> words(b.s()->types[2].value_count);
    u32 change[30];
    NetBaselineWeights none = {};
    ASSERT_EQ(net_ghost_decode(&b.s()->types[2], 0, &none, &r, words.data(), change), 1u);
    const u32* state = net_ghost_state_at(b.s(), &b.s()->ghosts[id], 5);
    EXPECT_EQ(memcmp(words.data(), state, 4 * words.size()), 0);
    u32 pad = bit_reader_bits_left(&r);
    EXPECT_LT(pad, 8u);
    EXPECT_EQ(bit_reader_read(&r, pad), 0u) << "only zero padding to the byte follows";

    const NetServerConnection* c = &b.s()->connections[row];
    EXPECT_EQ(c->known.entries[at].state, NET_KNOWN_SENT);
    EXPECT_EQ(c->known.acks[at].block_in_flight, 1);
    EXPECT_EQ(c->known.acks[at].last_send_tick, 5u);
    EXPECT_EQ(c->known.acks[at].send_seq, 1);
    EXPECT_EQ(c->blocks_sent, 1u);
}

TEST(NetBlock, the_ring_holds_four_blocks_within_its_room) {
    BlockWorld b;
    u32 ids[5];
    u32 row = b.open_with(ids, 5);
    NetServerConnection* c = &b.s()->connections[row];
    NetKnownEntry fresh = {};
    NetKnownAck fresh_ack = {};
    EXPECT_EQ(net_block_may_queue(b.s(), row, &fresh, &fresh_ack), 1u) << "an empty row takes any block";
    for (u32 i = 0; i < 4; i++) b.write(row, ids[i], 5);
    EXPECT_EQ(b.row(row)->count, 4u);
    EXPECT_EQ(net_block_may_queue(b.s(), row, &fresh, &fresh_ack), 0u) << "four queued: not even a new ghost";

    // Room: a row holding more than 16384 - bound bytes refuses the next block.
    net_block_conn_reset(b.s(), row);
    u32 bound = b.s()->blocks->bound;
    b.row(row)->used = NET_BLOCK_ROOM - bound;
    EXPECT_EQ(net_block_may_queue(b.s(), row, &fresh, &fresh_ack), 1u);
    b.row(row)->used = NET_BLOCK_ROOM - bound + 1;
    EXPECT_EQ(net_block_may_queue(b.s(), row, &fresh, &fresh_ack), 0u);
    b.row(row)->used = 0;

    // A ghost sent before waits until the client acknowledged a snapshot at or after that send.
    u32 at = (u32)net_known_find(&c->known, ids[0]);
    c->acked_tick = 4;
    EXPECT_EQ(net_block_may_queue(b.s(), row, &c->known.entries[at], &c->known.acks[at]), 0u);
    c->acked_tick = 5;
    EXPECT_EQ(net_block_may_queue(b.s(), row, &c->known.entries[at], &c->known.acks[at]), 1u);
}

TEST(NetBlock, acknowledgements_count_serially_and_settle_only_the_ghost_that_was_sent) {
    BlockWorld b;
    u32 a = b.spawn(1, 1), d = b.spawn(2, 2), e = b.spawn(3, 3);
    u32 row = net_server_connection_open(b.s());
    NetServerConnection* c = &b.s()->connections[row];
    for (u32 id : {a, d, e}) b.know(row, id);
    // Acknowledged 65535 so far: the client's count wraps to 0, 1, 2.
    b.row(row)->acknowledged = 65535;
    b.write(row, a, 3);
    b.write(row, d, 3);
    b.write(row, e, 3);
    u32 third_length = b.row(row)->ring[2].length;
    net_block_sent(b.s(), row);
    net_block_sent(b.s(), row);

    struct Step {
        const char* what;
        u32 count;
        u32 queued_after;
    } steps[] = {
        {"three when two were sent releases nothing", 2, 3},
        {"a count behind ours releases nothing", 65534, 3},
        {"65535 to 1 is two blocks", 1, 1},
    };
    // The second ghost respawned before its acknowledgement: its block is no baseline.
    b.s()->ghosts[d].spawn_tick += 1;
    for (const Step& s : steps) {
        net_block_ack(b.s(), row, s.count);
        EXPECT_EQ(b.row(row)->count, s.queued_after) << s.what;
    }
    EXPECT_EQ(b.row(row)->acknowledged, 65537u);
    EXPECT_EQ(b.row(row)->ring[b.row(row)->head].offset, 0u) << "the remaining block moved to the front";
    EXPECT_EQ(b.row(row)->used, third_length);
    u32 pa = (u32)net_known_find(&c->known, a), pd = (u32)net_known_find(&c->known, d);
    EXPECT_EQ(c->known.acks[pa].acked[0], 3u);
    EXPECT_EQ(c->known.acks[pa].block_in_flight, 0);
    EXPECT_EQ(c->known.acks[pd].acked[0], 0u);
    EXPECT_EQ(c->known.acks[pd].block_in_flight, 0);
    EXPECT_EQ(c->blocks_dropped, 0u);
}

TEST(NetBlock, a_cancel_keeps_the_sent_blocks_as_dropped_ones) {
    BlockWorld b;
    u32 ids[4];
    u32 row = b.open_with(ids, 4);
    NetServerConnection* c = &b.s()->connections[row];
    for (u32 id : ids) b.write(row, id, 4);
    net_block_sent(b.s(), row);
    net_block_sent(b.s(), row);
    u32 kept_end = b.row(row)->ring[1].offset + b.row(row)->ring[1].length;
    net_block_conn_cancel(b.s(), row);
    EXPECT_EQ(b.row(row)->count, 2u);
    EXPECT_EQ(b.row(row)->used, kept_end);
    EXPECT_EQ(net_block_next_unsent(b.s(), row), nullptr);
    net_block_ack(b.s(), row, 2);
    EXPECT_EQ(b.row(row)->count, 0u);
    EXPECT_EQ(b.row(row)->used, 0u);
    EXPECT_EQ(c->blocks_dropped, 2u);
    EXPECT_EQ(c->known.acks[net_known_find(&c->known, ids[0])].acked[0], 0u);
}

TEST(NetBlock, bit_copies_take_exactly_the_bits_asked_and_read_only_their_source) {
    Pcg32 rng;
    pcg32_seed(&rng, 0xB10C, 1);
    for (u32 trial = 0; trial < 200; trial++) {
        u32 size = 1 + pcg32_next(&rng) % 40;
        // An exact-size heap block: a load past its end trips the address sanitizer.
        std::unique_ptr<u8[]> src(new u8[size]);
        for (u32 i = 0; i < size; i++) src[i] = (u8)pcg32_next(&rng);
        u32 first = pcg32_next(&rng) % (size * 8);
        u32 n = pcg32_next(&rng) % (size * 8 - first + 1);
        u8 out[64] = {}, out2[64] = {};
        BitWriter w;
        bit_writer_init(&w, out, sizeof out);
        bit_writer_write(&w, 5, 3);  // the copy lands at an odd bit
        net_bits_copy_at(&w, src.get(), first, n);
        bit_writer_flush(&w);
        BitReader r;
        bit_reader_init(&r, out, sizeof out);
        ASSERT_EQ(bit_reader_read(&r, 3), 5u);
        for (u32 k = 0; k < n; k++) {
            u32 want = (src[(first + k) / 8] >> ((first + k) % 8)) & 1;
            ASSERT_EQ(bit_reader_read(&r, 1), want) << "trial " << trial << " bit " << k;
        }
        EXPECT_EQ(bit_reader_read(&r, (8 - (3 + n) % 8) % 8), 0u) << "zero padding";
        // From the start, net_bits_copy agrees with the general copy.
        u32 m = size * 8 - (pcg32_next(&rng) % 8);
        memset(out, 0, sizeof out);
        bit_writer_init(&w, out, sizeof out);
        net_bits_copy(&w, src.get(), m);
        bit_writer_flush(&w);
        bit_writer_init(&w, out2, sizeof out2);
        net_bits_copy_at(&w, src.get(), 0, m);
        bit_writer_flush(&w);
        ASSERT_EQ(memcmp(out, out2, sizeof out), 0) << trial;
    }
}

TEST(NetBlock, baseline_weights_extrapolate_only_from_three_ordered_baselines) {
    static const u32 s0[1] = {1}, s1[1] = {2}, s2[1] = {3};
    struct Case {
        const char* what;
        u32 target, t0, t1, t2;
        u32 depth;
        u32 use;
        i32 w0, w1;
    } cases[] = {
        {"evenly spaced", 10, 8, 6, 4, 3, 1, 16, 16},
        {"uneven", 12, 8, 6, 5, 3, 1, 32, 32},
        {"two equal ticks", 10, 8, 8, 4, 3, 0, 0, 0},
        {"two baselines", 10, 8, 6, 0, 2, 0, 0, 0},
        {"across the wrap", 2, 0xFFFFFFFE, 0xFFFFFFFC, 0xFFFFFFFA, 3, 1, 16, 24},
    };
    for (const Case& c : cases) {
        NetBaselineWeights w;
        net_baseline_weights(&w, c.target, c.depth > 0 ? s0 : nullptr, c.t0, c.depth > 1 ? s1 : nullptr, c.t1,
                             c.depth > 2 ? s2 : nullptr, c.t2);
        EXPECT_EQ(w.use_weights, c.use) << c.what;
        EXPECT_EQ(w.weight0, c.w0) << c.what;
        EXPECT_EQ(w.weight1, c.w1) << c.what;
        EXPECT_EQ(w.state2 != nullptr, c.depth > 2) << c.what;
    }
    // A missing newest baseline leaves the older ones out too.
    NetBaselineWeights w;
    net_baseline_weights(&w, 10, nullptr, 0, s1, 6, s2, 4);
    EXPECT_EQ(w.state1, nullptr);
    EXPECT_EQ(w.state2, nullptr);
}

TEST(NetBlockLink, blocks_lost_on_a_lossy_link_are_resent_and_acknowledged_in_order) {
    BlockWorld b;
    NetTestNet net;
    NetEndpoint* endpoints[1] = {&net.server};
    NetLinkDesc desc = {};
    desc.channel = 2;
    desc.tick_us = 16667;
    desc.alloc = &b.w->alloc;
    NetLink* link = net_link_create(b.s(), endpoints, 1, &desc);
    NetEndpoint* client = net.add_udp_client();
    u32 row = 0xFFFFFFFFu, session = 0;
    for (u32 t = 0; t < 400 && row == 0xFFFFFFFFu; t++) {
        net.tick();
        NetEvent ev;
        while (net_endpoint_poll_event(&net.server, &ev)) {
            u32 r = net_link_session_event(link, 0, &ev);
            if (ev.kind == NET_EVENT_CONNECTED) row = r, session = ev.session;
        }
    }
    ASSERT_EQ(row, 0u);
    const u32 total = 10;
    u32 ids[total];
    for (u32 i = 0; i < total; i++) {
        ids[i] = b.spawn(97 * i, 1 + i);
        b.know(row, ids[i]);
    }
    NetSimProfile lossy = {};
    // Every third datagram to the client and every fourth back is lost, whatever the simulator's
    // seed.
    lossy.recv.drop_every_n = 3;
    lossy.send.drop_every_n = 4;
    net_server_set_sim(&net.server, &lossy);

    std::vector<std::vector<u8>> queued, received;
    u32 written = 0;
    for (u32 t = 0; t < 4000 && received.size() < total; t++) {
        // The writer queues what the ring takes; the link's send group hands over the unsent ones.
        while (written < total && b.row(row)->count < NET_BLOCK_RING) {
            b.write(row, ids[written++], 10);
            const NetBlockEntry* e = &b.row(row)->ring[(b.row(row)->head + b.row(row)->count - 1) % NET_BLOCK_RING];
            queued.emplace_back(net_block_bytes(b.s(), row, e), net_block_bytes(b.s(), row, e) + e->length);
        }
        lane_test::run_lanes(1, [&](u32) { net_link_run_send(link); });
        net.tick();
        NetMessage m;
        while (net_endpoint_recv(client, &m)) {
            if (m.channel == 2) received.emplace_back(m.data, m.data + m.length);
        }
        // The client's count of blocks received, as its command packets report it (16 bits).
        net_block_ack(b.s(), row, (u32)(received.size() & 0xFFFF));
        while (net_endpoint_recv(&net.server, &m)) {
        }
    }
    ASSERT_EQ(received.size(), total);
    u64 bytes = 0;
    for (u32 i = 0; i < total; i++) {
        EXPECT_EQ(received[i], queued[i]) << "block " << i;
        bytes += queued[i].size();
    }
    EXPECT_EQ(b.row(row)->count, 0u);
    EXPECT_EQ(b.row(row)->used, 0u);
    EXPECT_EQ(b.row(row)->acknowledged, total);
    const NetServerConnection* c = &b.s()->connections[row];
    for (u32 id : ids) EXPECT_EQ(c->known.acks[net_known_find(&c->known, id)].acked[0], 10u);
    EXPECT_EQ(c->blocks_sent, total);
    NetLinkStats stats;
    net_link_stats(&stats, link, row);
    EXPECT_EQ(stats.counters[NET_LINK_BLOCKS], total);
    EXPECT_EQ(stats.counters[NET_LINK_BLOCK_BYTES], bytes);
    // The server-wide profile became the session's own: its simulator is the one that lost them.
    const NetSim* sim = net_session_get(&net.server, session)->sim;
    ASSERT_NE(sim, nullptr);
    EXPECT_GT(sim->counters[NET_SIM_OUT].lost + sim->counters[NET_SIM_IN].lost, 0u) << "the link lost datagrams";
    net_link_destroy(link);
}

}  // namespace
