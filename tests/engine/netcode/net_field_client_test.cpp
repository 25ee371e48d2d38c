// The client's far field: layout, message order and acknowledgements, tick records, far chains,
// tiles, fragments, bad parts and resend requests, over a real client and its receive step.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_time.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_field_bed.h"
#include "net_field_movers.h"
#include "support/test_log_capture.h"

using namespace net_field_test;

// Drives a real client through encoded messages and compares its rows, ghosts, counters and
// acknowledgements with what was sent. The first tests hand-build payloads with FieldBed, covering
// layout, ordering, far chains, tiles, fragments, bad parts and mutated input. The encode tests
// let the server's own functions produce versions and check that the client ends with the same
// samples. The send tests add the connection side: chains are queued, written under a budget,
// received or dropped, and settled by the client's acknowledgements. Messages take effect when the
// phase runs, so expectations follow a phase.
TEST(NetFieldClient, the_layout_configures_once_and_a_layout_that_does_not_fit_is_refused) {
    struct Case {
        const char* name;
        u32 client_ghosts;
        // Changes the bed's layout before anything is encoded; null leaves it fitting.
        void (*edit)(NetFieldLayout*);
        u32 configured;
    } cases[] = {
        {"fits", k_field_ghosts, nullptr, 1},
        {"another max_ghosts", 200, nullptr, 0},
        {"tiles beyond the cap", k_field_ghosts, [](NetFieldLayout* l) { l->tiles_x = l->tiles_z = 60000; }, 0},
        {"a zero far period", k_field_ghosts, [](NetFieldLayout* l) { l->far_period = 0; }, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FieldBed bed(k.client_ghosts);
        if (k.edit) k.edit(&bed.layout);
        Blob t = bed.tick_record(100, {{3, sample(8, 1, 8, 0, 0, 100), 5}}, {});
        TestLogCapture log;
        bed.send(100, {{NET_FIELD_PART_TICKS, 0, 100, 0, &t}});
        // The same record arrives again in a second message, one tick older relative to it. The
        // repeated spawn must leave slot 3 as it was, and the repeated layout must not configure
        // the client twice.
        bed.send(101, {{NET_FIELD_PART_TICKS, 0, 100, 0, &t}});
        EXPECT_EQ(log.lines.size(), k.configured ? 0u : 2u);  // every block that does not fit logs
        if (!k.configured) {
            EXPECT_NE(log.last().find("netcode field: the server's field (2 far chains)"), std::string::npos);
        }
        ASSERT_NE(bed.f(), nullptr);
        EXPECT_EQ((u32)bed.f()->configured, k.configured);
        // Starts at 1 so that the 0 expected below proves the call writes it, including when it
        // reports no configured field. No far version has come, so progress is 0 in both cases.
        f32 ratio = 1;
        EXPECT_EQ(netcode_client_field_progress(bed.c, &ratio), k.configured);
        EXPECT_EQ(ratio, 0.0f);
        if (k.configured) {
            EXPECT_EQ(bed.ghost(3).spawn_tick, 100u);
            EXPECT_EQ(bed.counter_of(3), 5u);
            EXPECT_EQ(bed.f()->latest_sequence, 2u);
        }
    }
    // A message before any layout is accepted but neither decoded nor acknowledged.
    FieldBed bed;
    Blob t = bed.tick_record(50, {{3, sample(8, 1, 8, 0, 0, 50), 5}}, {});
    // Sequence 0 in the acknowledgement means nothing was decoded, so a server will not take these
    // parts as delivered.
    bed.send(50, {{NET_FIELD_PART_TICKS, 0, 50, 0, &t}}, false);
    EXPECT_EQ(bed.f()->configured, 0);
    EXPECT_EQ(bed.f()->latest_sequence, 0u);
    EXPECT_EQ(bed.c->field_acks.sequence, 0u);
    // A client with a far field cannot be recorded: the field's chains are not part of a keyframe.
    TestLogCapture log;
    const NetcodeRecordDesc desc = {};
    // The refusal does not wait for a layout: this client has a field but is still unconfigured.
    EXPECT_EQ(netcode_record_begin(bed.c, &desc, &bed.alloc), nullptr);
    EXPECT_NE(log.last().find("netcode_record_begin: the server runs the field, whose chains are not part of a keyframe"),
              std::string::npos);
}

TEST(NetFieldClient, messages_of_one_frame_decode_in_sequence_order_and_the_window_acknowledges_them) {
    FieldBed bed;
    Blob spawn = bed.tick_record(100, {{7, sample(20, 2, 30, 0, 0, 100), 9}}, {});
    // Age 10 at tick 110 names the spawn at tick 100, the one carried by the other message.
    Blob removal = bed.tick_record(110, {}, {{7, 10}});
    auto m2 = bed.message(100, {{NET_FIELD_PART_TICKS, 0, 100, 0, &spawn}}, true, 2);
    auto m3 = bed.message(110, {{NET_FIELD_PART_TICKS, 0, 110, 0, &removal}}, true, 3);
    // Both messages are stored before a single phase, with the later sequence first, so the phase
    // has to sort them.
    bed.store(m3);
    bed.store(m2);
    bed.phase();
    // In arrival order the removal would have come first and the spawn after it been refused.
    EXPECT_EQ(bed.ghost(7).spawn_tick, 100u);
    EXPECT_EQ(bed.ghost(7).removal_tick, 110u);
    EXPECT_EQ(bed.ghost(7).has_values, 1);
    EXPECT_EQ(bed.c->field_acks.sequence, 3u);
    // Bit n stands for sequence latest - 1 - n: with 3 as the latest, bit 0 is sequence 2.
    EXPECT_EQ(bed.c->field_acks.mask, 1ull);
    // The steps run in order on one client, each starting from the window the previous one left.
    // The start is latest 3 with bit 0 set; sequence 1 then sets bit 3 - 1 - 1 = 1.
    struct Step {
        u32 sequence;
        u32 latest;
        u64 mask;
    } steps[] = {
        {1, 3, 0b11},              // older, within the window
        {5, 5, 0b11 << 2 | 0b10},  // 3 becomes bit 1, 2 and 1 bits 2 and 3
        {69, 69, 1ull << 63},      // 64 ahead: only the previous latest stays
        {134, 134, 0},             // 65 ahead: nothing
        {134 - 65, 134, 0},        // older than the window
    };
    for (const Step& s : steps) {
        // These messages have no parts and no layout, as the client is already configured; they
        // move the window alone.
        bed.store(bed.message(120, {}, false, s.sequence));
        bed.phase();
        EXPECT_EQ(bed.f()->latest_sequence, s.latest) << s.sequence;
        EXPECT_EQ(bed.f()->ack_bits, s.mask) << s.sequence;
    }
}

TEST(NetFieldClient, far_chains_take_full_versions_and_deltas_from_the_held_one) {
    FieldBed bed;
    // s1 has no velocity and s5 moves along x, so both still and moving samples are decoded.
    NetFieldSample s1 = sample(40, 4, 40, 0, 0, 60), s5 = sample(100, 4, 60, 512, 0, 60);
    Blob full = bed.far_full(0, 60, {{1, s1, 11}, {5, s5, 55}});
    bed.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &full}});
    const NetFieldGhost& g5 = bed.ghost(5);
    EXPECT_EQ(g5.in_far_chain, 1);
    EXPECT_EQ(bed.counter_of(5), 55u);
    ASSERT_EQ(g5.coarse_count, 1);
    // The whole struct is compared, tick included, which works because a moving sample carries its
    // tick.
    EXPECT_EQ(memcmp(&g5.coarse[g5.coarse_head], &s5, sizeof s5), 0);
    EXPECT_EQ(bed.f()->far_received, 1u);
    EXPECT_EQ(bed.f()->rows[0].version, 60u);
    u32 tick = 0;
    // The return value tells where the ghost's state comes from: 3 for a far chain, 2 for a tile,
    // 0 for neither.
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 5, &tick), 3u) << "in a far chain";
    EXPECT_EQ(tick, 60u) << "its newest coarse sample";
    EXPECT_EQ(netcode_client_ghost_updates(bed.c, 5), 1u);

    // Delta at 120: slot 1 leaves, slot 5 moves off its prediction and changes its counter, slot 9 is new.
    NetFieldSample s5b = sample(170, 4, 61, 256, 0, 120);
    NetFieldSample s9 = sample(7, 1, 9, 0, 0, 120);
    u64 base = 1ull << 1 | 1ull << 5, mask = 1ull << 5 | 1ull << 9;
    // Slot 1 left, so slot 5 is rank 0 among those that stay, both in the moved list and in the
    // changed list. Slot 9 comes as a whole body because the client has no earlier state for it.
    Blob delta = bed.far_delta(120, base, mask, {{9, s9, 99}}, {{0, s5, s5b}}, {{0, 55, 56}});
    bed.send(120, {{NET_FIELD_PART_DELTA, 0, 120, 60, &delta}});
    EXPECT_EQ(bed.f()->rows[0].version, 120u);
    EXPECT_EQ(bed.f()->rows[0].mask, mask);
    EXPECT_EQ(bed.ghost(1).in_far_chain, 0);
    // left_tick is the version that dropped the ghost, which later decides when its entity goes.
    EXPECT_EQ(bed.ghost(1).left_tick, 120u);
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 1, &tick), 0u) << "it left the chain";
    EXPECT_EQ(netcode_client_ghost_updates(bed.c, 1), 0u);
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 5, &tick), 3u);
    EXPECT_EQ(tick, 120u);
    EXPECT_EQ(netcode_client_ghost_updates(bed.c, 5), 2u);
    EXPECT_EQ(bed.counter_of(5), 56u);
    EXPECT_EQ(bed.counter_of(9), 99u);
    // The older sample is kept beside the new one, with coarse_head at the newest.
    ASSERT_EQ(g5.coarse_count, 2);
    EXPECT_EQ(memcmp(&g5.coarse[g5.coarse_head], &s5b, sizeof s5b), 0);
    EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 0u);

    // The same version again is ignored; a delta from a version not held asks for the chain.
    bed.send(121, {{NET_FIELD_PART_DELTA, 0, 120, 60, &delta}});
    EXPECT_EQ(bed.counter_of(9), 99u);
    // Equal masks and empty lists make the smallest delta there is, so what gets it turned away is
    // its base: 180 where the client holds 120.
    Blob stray = bed.far_delta(240, mask, mask, {}, {}, {});
    bed.send(240, {{NET_FIELD_PART_DELTA, 0, 240, 180, &stray}});
    EXPECT_EQ(bed.f()->rows[0].version, 120u);
    NetFieldAcks acks = bed.c->field_acks;
    ASSERT_EQ(acks.request_count, 1u);
    EXPECT_EQ(acks.requests[0], 0u);
    // Asked again only once 15 server ticks have passed.
    bed.c->field_acks.request_count = 0;
    // The chain was asked for at tick 240. At 250 only 10 ticks have passed, and at 255 exactly
    // 15, which is enough. The count is cleared by hand here so a new request can be seen.
    bed.send(250, {});
    EXPECT_EQ(bed.c->field_acks.request_count, 0u);
    bed.send(255, {});
    EXPECT_EQ(bed.c->field_acks.request_count, 1u);
    // A full version repairs the row and ends the requests.
    Blob repair = bed.far_full(0, 240, {{5, s5b, 57}});
    bed.c->field_acks.request_count = 0;
    // The row takes the version of the part, 240, and not the tick of the message, 300. A full
    // version needs no base, so it applies whatever the row held.
    bed.send(300, {{NET_FIELD_PART_FULL, 0, 240, 0, &repair}});
    EXPECT_EQ(bed.f()->rows[0].version, 240u);
    EXPECT_EQ(bed.f()->dirty_row_count, 0u);
    EXPECT_EQ(bed.counter_of(5), 57u);
}

TEST(NetFieldClient, a_ghost_missing_from_the_next_far_version_leaves_the_chain_whatever_its_encoding) {
    struct Case {
        const char* pins;
        u32 kind;
    } cases[] = {
        {"a delta that drops it", NET_FIELD_PART_DELTA},
        {"a full version without it (the server's cheaper choice, or a repair)", NET_FIELD_PART_FULL},
    };
    for (const Case& k : cases) {
        FieldBed bed;
        NetFieldSample s1 = sample(40, 4, 40, 0, 0, 60), s5 = sample(100, 4, 60, 0, 0, 60);
        Blob first = bed.far_full(0, 60, {{1, s1, 11}, {5, s5, 55}});
        bed.send(60, {{NET_FIELD_PART_FULL, 0, 60, 0, &first}});
        // Entities are made here and not in the phase, so this must run before there is an entity
        // whose removal can be checked.
        net_field_apply_entities(bed.c, bed.f());
        ASSERT_NE(bed.ghost(1).entity, 0u) << k.pins;
        Blob next = k.kind == NET_FIELD_PART_FULL ? bed.far_full(0, 120, {{5, s5, 55}})
                                                  : bed.far_delta(120, 1ull << 1 | 1ull << 5, 1ull << 5, {}, {}, {});
        // Both kinds pass base 60, but message writes a base age for the delta alone.
        bed.send(120, {{k.kind, 0, 120, 60, &next}});
        EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 0u) << k.pins;
        EXPECT_EQ(bed.f()->rows[0].mask, 1ull << 5) << k.pins;
        EXPECT_EQ(bed.ghost(1).in_far_chain, 0) << k.pins;
        EXPECT_EQ(bed.ghost(1).left_tick, 120u) << k.pins;
        EXPECT_EQ(bed.ghost(5).in_far_chain, 1) << k.pins;
        u32 tick = 0;
        EXPECT_EQ(netcode_client_ghost_info(bed.c, 1, &tick), 0u) << k.pins;
        // Its entity goes once the client's time passes the version that dropped it.
        const u64 e1 = bed.ghost(1).entity;
        // 121 is one tick past left_tick 120. Until the displayed time gets there the entity
        // stays, so a ghost does not vanish early on screen.
        bed.c->time.interp_tick = 121;
        net_field_apply_entities(bed.c, bed.f());
        EXPECT_EQ(bed.ghost(1).entity, 0u) << k.pins;
        EXPECT_FALSE(ecs_is_alive(bed.world, e1)) << k.pins;
        EXPECT_NE(bed.ghost(5).entity, 0u) << k.pins;
    }
}

TEST(NetFieldClient, tiles_list_their_ghosts_and_own_their_fine_samples) {
    FieldBed bed;
    // Tile chains are numbered after the far chains: with two of those, tile 5 is chain 7.
    const u32 F = bed.layout.far_chains, tile = 5, chain = F + tile;  // tile (1, 1)
    i32 o[3];
    net_field_tile_origin(&bed.layout, tile, o);
    NetFieldSample a = sample(o[0] + 40, 2, o[2] + 50, 0, 0, 12), b = sample(o[0] + 100, 2, o[2] + 70, 64, 0, 12);
    Blob full = bed.tile_full(tile, {{3, a, 0}, {7, b, 0}}, 12);
    bed.send(12, {{NET_FIELD_PART_FULL, chain, 12, 0, &full}});
    const NetFieldRow& row = bed.f()->rows[chain];
    ASSERT_EQ(row.ghost_count, 2u);
    EXPECT_EQ(row.slots[0], 3u);
    // The owner is stored as chain + 1 so that 0 can mean that no tile owns the ghost.
    EXPECT_EQ(bed.ghost(7).owner_tile, chain + 1);
    EXPECT_EQ(memcmp(&bed.ghost(7).fine[bed.ghost(7).fine_head], &b, sizeof b), 0);
    u32 tick = 0;
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 7, &tick), 2u) << "listed by a tile";
    EXPECT_EQ(tick, 12u) << "the tile's version";
    EXPECT_EQ(netcode_client_ghost_updates(bed.c, 7), 1u);

    // Delta at 24: slot 3 leaves, slot 7 (rank 0 of the kept) moves, slot 9 arrives.
    Blob d;
    // The delta is written by hand: one removal at index 0 of the held list (slot 3), then one
    // move at rank 0 of what remains (slot 7), then one arrival. Indexes of removals refer to the
    // old list, ranks of moves to the list after removals.
    net_write_v1(&d.w, 1);
    net_write_v1(&d.w, 0);
    net_write_v1(&d.w, 1);
    net_write_v1(&d.w, 0);
    NetFieldSample b2 = b;
    // b moves along x, so its predicted cell at tick 24 differs from its cell at 12. Adding 2 to
    // the prediction and stopping it gives a sample the client cannot reach by prediction and must
    // take from the delta.
    net_field_predict_cells(&b, 24, bed.layout.fine.shift, b2.cell);
    b2.cell[0] += 2, b2.velocity[0] = 0, b2.tick = 24;
    net_field_write_sample_delta(&d.w, nullptr, &b, &b2, bed.layout.fine.shift);
    net_write_v1(&d.w, 1);
    // The first new slot is written as its difference from 0, so 9 stands for slot 9.
    net_write_v1(&d.w, 9);
    NetFieldSample c9 = sample(o[0] + 5, 0, o[2] + 5, 0, 0, 24);
    net_field_write_sample(&d.w, nullptr, &c9, 24, o, bed.layout.fine_bits, bed.layout.fine_bits);
    d.done();
    bed.send(24, {{NET_FIELD_PART_DELTA, chain, 24, 12, &d}});
    ASSERT_EQ(row.ghost_count, 2u);
    EXPECT_EQ(row.slots[0], 7u);
    EXPECT_EQ(row.slots[1], 9u);
    EXPECT_EQ(bed.ghost(3).owner_tile, 0u);
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 3, &tick), 0u) << "no tile or chain holds it";
    // tick still held 12 from the earlier call, so 0 here shows that it is written for an unheld
    // ghost too.
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(netcode_client_ghost_info(bed.c, 9, &tick), 2u);
    EXPECT_EQ(tick, 24u);
    EXPECT_EQ(bed.ghost(7).fine_count, 2);
    EXPECT_EQ(memcmp(&bed.ghost(7).fine[bed.ghost(7).fine_head], &b2, sizeof b2), 0);
    EXPECT_EQ(bed.ghost(9).owner_tile, chain + 1);

    // A neighbour listing slot 7 within a tile period does not take it over; later it does, counted.
    Blob other = bed.tile_full(tile + 1, {{7, sample(o[0] + 102, 2, o[2] + 70 + 512, 0, 0, 30), 0}}, 30);
    // Tile 5 last listed slot 7 at version 24, so this claim comes 6 ticks later and is held off.
    // The one at version 40 comes 16 ticks later and wins, although tile 5 has not dropped the
    // slot.
    bed.send(30, {{NET_FIELD_PART_FULL, chain + 1, 30, 0, &other}});
    EXPECT_EQ(bed.ghost(7).owner_tile, chain + 1);
    // The same bytes serve for version 40: the sample has no velocity, and a still sample carries
    // no tick of its own.
    bed.send(40, {{NET_FIELD_PART_FULL, chain + 1, 40, 0, &other}});
    EXPECT_EQ(bed.ghost(7).owner_tile, chain + 2);
    EXPECT_EQ(bed.f()->counters[NET_FIELD_TILE_HANDOVERS], 1u);
}

TEST(NetFieldClient, a_ghost_missing_from_the_next_tile_version_leaves_the_tile_whatever_its_encoding) {
    struct Case {
        const char* pins;
        u32 kind;
    } cases[] = {
        {"a delta that removes it", NET_FIELD_PART_DELTA},
        {"a full version without it", NET_FIELD_PART_FULL},
    };
    for (const Case& k : cases) {
        FieldBed bed;
        const u32 F = bed.layout.far_chains, tile = 5, chain = F + tile;
        i32 o[3];
        net_field_tile_origin(&bed.layout, tile, o);
        NetFieldSample a = sample(o[0] + 40, 2, o[2] + 50, 0, 0, 12), b = sample(o[0] + 100, 2, o[2] + 70, 0, 0, 12);
        Blob first = bed.tile_full(tile, {{3, a, 0}, {7, b, 0}}, 12);
        bed.send(12, {{NET_FIELD_PART_FULL, chain, 12, 0, &first}});
        ASSERT_EQ(bed.ghost(3).owner_tile, chain + 1) << k.pins;
        // A version that removes slot 3 and nothing else, in the order a tile delta is read:
        // removals, moves, arrivals.
        auto removal = [] {
            Blob d;
            for (u32 v : {1u, 0u, 0u, 0u}) net_write_v1(&d.w, v);  // slot 3 (index 0) removed, none moved or new
            d.done();
            return d;
        };
        Blob next = k.kind == NET_FIELD_PART_FULL ? bed.tile_full(tile, {{7, b, 0}}, 24) : removal();
        bed.send(24, {{k.kind, chain, 24, 12, &next}});
        EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 0u) << k.pins;
        ASSERT_EQ(bed.f()->rows[chain].ghost_count, 1u) << k.pins;
        // The full version never mentions slot 3, so the client has to compare it with the old
        // list to release the ghost.
        EXPECT_EQ(bed.ghost(3).owner_tile, 0u) << k.pins;
        EXPECT_EQ(bed.ghost(7).owner_tile, chain + 1) << k.pins;
        u32 tick = 0;
        EXPECT_EQ(netcode_client_ghost_info(bed.c, 3, &tick), 0u) << k.pins;
        // Listed by the neighbour right away, it is the neighbour's: nothing holds it back.
        Blob other = bed.tile_full(tile + 1, {{3, sample(o[0] + 40, 2, o[2] + 50 + 512, 0, 0, 25), 0}}, 25);
        // One tick after the release at 24 the neighbour takes the ghost. The wait of a tile
        // period protects a current owner; a slot with owner 0 has none.
        bed.send(25, {{NET_FIELD_PART_FULL, chain + 1, 25, 0, &other}});
        EXPECT_EQ(bed.ghost(3).owner_tile, chain + 2) << k.pins;
    }
}

TEST(NetFieldClient, fragments_join_within_their_bounds) {
    FieldBed bed;
    // A tick record padded past 8000 bits: two fragments (8000 and 1001 bits).
    Blob big = bed.tick_record(100, {{4, sample(8, 1, 8, 0, 0, 100), 44}}, {});
    while (bit_writer_bits(&big.w) < 9001) bit_writer_write_u32(&big.w, 0, 1);
    // tick_record already called done() once; the padding moved the end, so the length has to be
    // taken again. The extra zero bits lie behind the record and do not stop it from decoding.
    big.done();
    ASSERT_EQ(big.bits, 9001u);
    auto whole = bed.message(100, {{NET_FIELD_PART_TICKS, 0, 100, 0, &big}}, true);
    // Both fragments travel in this one message, so a single phase can join and decode them.
    bed.store(whole);
    bed.phase();
    EXPECT_EQ(bed.ghost(4).spawn_tick, 100u);
    EXPECT_EQ(bed.counter_of(4), 44u);
    // A count of 0 marks a free slot; joining must give the slot back.
    for (auto& s : bed.f()->fragments) EXPECT_EQ(s.count, 0u);

    // Fragment numbers that do not add up are ignored without a failure; at most 16 encodings wait.
    struct Bad {
        const char* name;
        // Two fragments can hold 2 * 8000 = 16000 bits, so a total of 16001 cannot be right, and
        // with a count of 2 the valid indexes are 0 and 1.
        u32 index, count, total, bits;
    } bad[] = {
        {"65 fragments", 0, 65, 9000, 8000},
        {"index past the count", 2, 2, 9000, 8000},
        {"more bits than the fragments hold", 0, 2, 16001, 8000},
        {"no fragments", 0, 0, 0, 10},
    };
    std::vector<u8> payload(1000);
    for (const Bad& b : bad) {
        std::vector<u8> out(2048);
        BitWriter w;
        bit_writer_init(&w, out.data(), (u32)out.size());
        u32 at = net_field_message_open(&w, ++bed.sequence, 200, nullptr);
        // Filled by position: kind, chain, age, base age, fragmented, index, count, total bits,
        // bits. Going around message() is what allows numbers it would not produce.
        NetFieldPartHeader h = {NET_FIELD_PART_TICKS, 0, 0, 0, 1, b.index, b.count, b.total, b.bits};
        u32 prev = 0;
        net_field_message_part(&w, &h, &prev, payload.data());
        out.resize(net_field_message_close(&w, out.data(), at, 1));
        u64 failed = bed.f()->counters[NET_FIELD_FAILED];
        bed.store(out);
        bed.phase();
        // Taken before the message and compared after it, so the check holds whatever earlier
        // cases did to the counter.
        EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], failed) << b.name;
        for (auto& s : bed.f()->fragments) EXPECT_EQ(s.count, 0u) << b.name;
    }
    for (u32 k = 0; k < 20; k++) {
        std::vector<u8> out(2048);
        BitWriter w;
        bit_writer_init(&w, out.data(), (u32)out.size());
        // A different tick each time makes these 20 separate encodings. Each sends the first of
        // two fragments and never the second, so none can finish and free its slot.
        u32 at = net_field_message_open(&w, ++bed.sequence, 300 + k, nullptr);
        NetFieldPartHeader h = {NET_FIELD_PART_TICKS, 0, 0, 0, 1, 0, 2, 9000, 8000};
        u32 prev = 0;
        net_field_message_part(&w, &h, &prev, payload.data());
        out.resize(net_field_message_close(&w, out.data(), at, 1));
        bed.store(out);
        bed.phase();
    }
    u32 waiting = 0;
    for (auto& s : bed.f()->fragments) waiting += s.count != 0;
    // 20 were started, so the equality shows both that the slots fill up and that the rest found
    // no place.
    EXPECT_EQ(waiting, NET_FIELD_FRAGMENT_SLOTS);
    // Unfinished encodings expire.
    for (u32 i = 0; i <= NET_FIELD_FRAGMENT_AGE; i++) bed.phase();
    for (auto& s : bed.f()->fragments) EXPECT_EQ(s.count, 0u);
}

TEST(NetFieldClient, a_bad_part_is_counted_and_the_parts_before_it_stay) {
    FieldBed bed;
    Blob ok = bed.tick_record(100, {{2, sample(8, 1, 8, 0, 0, 100), 1}}, {});
    Blob bad_slot = bed.tick_record(100, {{0, sample(8, 1, 8, 0, 0, 100), 1}}, {});
    Blob short_full = bed.tile_full(0, {{3, sample(5, 0, 5, 0, 0, 100), 0}}, 100);
    // Only the recorded length shrinks; the bytes are still there, so the reader must stop at the
    // stated bits and not at the end of the data.
    short_full.bits = 3;  // a full tile version cut after its count
    struct Case {
        const char* name;
        std::vector<FieldBed::Part> parts;
        // A request needs a row to repair. A tick record has none and chain 1000 does not exist,
        // so only the broken tile version, in chain 2 (the first tile), leads to one.
        u32 resend_chain;  // ~0: none
    } cases[] = {
        {"a spawn of slot 0",
         {{NET_FIELD_PART_TICKS, 0, 100, 0, &ok}, {NET_FIELD_PART_TICKS, 0, 100, 0, &bad_slot}},
         ~0u},
        {"a chain beyond the count",
         {{NET_FIELD_PART_TICKS, 0, 100, 0, &ok}, {NET_FIELD_PART_FULL, 1000, 100, 0, &ok}},
         ~0u},
        {"a part that does not decode",
         {{NET_FIELD_PART_TICKS, 0, 100, 0, &ok}, {NET_FIELD_PART_FULL, 2, 100, 0, &short_full}},
         2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FieldBed b;
        // An empty message with the layout configures the client first, so the counted failure
        // comes from the case's parts.
        b.send(90, {});
        b.send(100, k.parts);
        // Slot 2 was spawned by the first part; the failure of the second must not undo it.
        EXPECT_EQ(b.ghost(2).spawn_tick, 100u);
        EXPECT_GE(b.f()->counters[NET_FIELD_FAILED], 1u);
        if (k.resend_chain != ~0u) {
            EXPECT_EQ(b.f()->rows[k.resend_chain].resend, 1);
            EXPECT_EQ(b.c->field_acks.request_count, 1u);
        }
    }
    // A message cut short, and one of kind 3, are failures that keep the sequence acknowledged.
    auto m = bed.message(100, {{NET_FIELD_PART_TICKS, 0, 100, 0, &ok}}, true);
    // Losing the last byte leaves the header, and with it the sequence, readable while the part
    // runs past the end.
    m.resize(m.size() - 1);
    bed.store(m);
    auto k3 = bed.message(101, {}, true);
    k3.push_back(0x03);
    // With no parts the message ended in its two-byte count, low byte first. After the push that
    // low byte is third from the end, and 0x03 becomes the start of the announced part.
    k3[k3.size() - 3] = 1;  // one part, of kind 3
    bed.store(k3);
    // Three bytes are too few to hold a sequence, so this counts as the third failure and leaves
    // the latest at 2.
    bed.store({6, 1, 2});
    bed.phase();
    EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 3u);
    EXPECT_EQ(bed.f()->latest_sequence, 2u);
}

int net_field_fuzz_one(const uint8_t* data, size_t size);

TEST(NetFieldFuzz, seeded_mutations_of_field_messages_never_trap) {
    std::string seed;
    FieldBed bed;
    // The seed is a run of messages, each behind its length in two bytes, low byte first; the loop
    // further down reads the same form.
    auto add = [&](const std::vector<u8>& m) {
        seed.push_back((char)(m.size() & 0xFF));
        seed.push_back((char)(m.size() >> 8));
        seed.append(m.begin(), m.end());
    };
    const u32 F = bed.layout.far_chains;
    NetFieldSample s5 = sample(100, 4, 60, 512, 0, 60), s5b = sample(170, 4, 61, 256, 0, 120);
    Blob ticks = bed.tick_record(60, {{5, s5, 1}, {9, sample(3, 1, 4, 0, 0, 60), 2}}, {{12, 30}});
    Blob full = bed.far_full(0, 60, {{5, s5, 1}, {9, sample(3, 1, 4, 0, 0, 60), 2}});
    // Slots 5 and 9 are held; 9 leaves, 10 arrives with a body, and 5, rank 0 of those that stay,
    // moves and changes its counter.
    Blob delta =
        bed.far_delta(120, 1ull << 5 | 1ull << 9, 1ull << 5 | 1ull << 10, {{10, s5, 3}}, {{0, s5, s5b}}, {{0, 1, 7}});
    Blob tile = bed.tile_full(5, {{3, sample(500, 2, 520, 64, 0, 12), 0}, {7, sample(520, 2, 530, 0, 0, 12), 0}}, 12);
    Blob big = bed.tick_record(100, {{4, sample(8, 1, 8, 0, 0, 100), 44}}, {});
    while (bit_writer_bits(&big.w) < 9001) bit_writer_write_u32(&big.w, 0, 1);
    big.done();
    // Only the second message has the layout, so the others decode on a client configured
    // beforehand and test the unconfigured path otherwise.
    add(bed.message(60, {{NET_FIELD_PART_TICKS, 0, 60, 0, &ticks}, {NET_FIELD_PART_FULL, 0, 60, 0, &full}}, false));
    add(bed.message(120, {{NET_FIELD_PART_DELTA, 0, 120, 60, &delta}, {NET_FIELD_PART_FULL, F + 5, 12, 0, &tile}},
                    true));
    add(bed.message(130, {{NET_FIELD_PART_TICKS, 0, 100, 0, &big}}, false));
    net_field_fuzz_one((const uint8_t*)seed.data(), seed.size());
    // The seed itself decodes cleanly on a configured client.
    FieldBed check;
    // Configures the client, since the seed's first message comes without a layout.
    check.send(1, {});
    for (size_t at = 0; at < seed.size();) {
        // The bytes are cast to u8 first, because a signed char of 0x80 or more would spread its
        // sign over the length.
        u32 n = (u8)seed[at] | (u32)(u8)seed[at + 1] << 8;
        net_field_client_store(check.c, (const u8*)seed.data() + at + 2, n);
        at += 2 + n;
    }
    check.phase();
    // Two parts, two parts and one more whose fragments count once joined. The first seed message
    // reuses sequence 1, already taken by the layout message, and its parts still count.
    EXPECT_EQ(check.f()->counters[NET_FIELD_PARTS], 5u);
    EXPECT_EQ(check.f()->counters[NET_FIELD_FAILED], 0u);
    // Slot 10 exists only in the delta, so its counter shows that the delta found the full version
    // of tick 60 as its base.
    EXPECT_EQ(check.counter_of(10), 3u);
    // The array contains a zero byte, so its length is passed as sizeof - 1; strlen would stop at
    // that byte.
    const char alphabet[] = "\x01\x00\xFF\x80\x7F\x06\x40";
    Pcg32 g;
    // A fixed seed gives the same mutations in each run, so a failure can be repeated.
    pcg32_seed(&g, 0xf1e1du, 138);
    std::string body = seed;
    for (u32 i = 0; i <= 300; i++) {
        net_field_fuzz_one((const uint8_t*)body.data(), body.size());
        // Mutations pile up from one round to the next. Now and then the body goes back to the
        // seed, or the input would drift so far from a message that it failed at the first check.
        if (pcg32_range_u32(&g, 0, 30) == 0) body = seed;
        fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 16000);
    }
}

// The server's far chain versions for linear movers, sent as full versions or deltas: after each
// version the client's newest coarse samples and values equal the server's; a lost delta is
// asked for and a full version repairs it.
TEST(NetFieldEncode, far_chain_versions_reach_the_client_sample_for_sample) {
    FieldBed bed;
    const NetFieldLayout& l = bed.layout;
    Arena* lane = arena_create_raw(QV_MB(1), 0);
    NetFieldChain chain = {};
    chain.capacity = NET_FIELD_FAR_LINKS;
    NetFieldSample held[64] = {};
    std::vector<u32> held_values(64 * 4);
    // state is what the server last committed: mask, samples and values, four words a ghost. It
    // borrows held and held_values, which the checks below read directly.
    NetFieldFarState state = {0, held, held_values.data(), 4};
    std::vector<u32> words(64 * 4);
    NetFieldFarSlot slots[64] = {};
    for (u32 round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        const u32 tick = 60 * (round + 1);
        for (u32 k = 1; k < 64; k++) {
            NetFieldFarSlot& s = slots[k];
            // Slots divisible by 3 are never carried, which leaves gaps in the mask and makes
            // ranks differ from slots.
            s.carried = (k % 3 != 0) && !(round >= 4 && k == 5);  // slot 5 leaves at round 4
            s.type = 0;
            s.values = &words[4 * k];
            words[4 * k + 3] = k + (k == 7 ? round : 0);  // slot 7 changes its counter every version
            // Slots divisible by 5 get speed 0, so still and moving samples share each version.
            const f32 speed = 0.01f * (f32)(k % 5);       // metres per tick
            s.velocity[0] = speed, s.velocity[1] = 0, s.velocity[2] = -speed;
            s.position[0] = 5.0f + k * 0.5f + speed * tick;
            s.position[1] = 1;
            s.position[2] = 60.0f - k * 0.5f - speed * tick;
        }
        Blob d, u;
        NetFieldSample out[64];
        // One call writes both encodings of the version: d against the committed state, u standing
        // alone. The new samples land in out and the state is not advanced until the commit.
        ASSERT_EQ(net_field_far_version(&l, nullptr, slots, bed.type(), &state, tick, &d.w, &u.w, out), 1u);
        d.done(), u.done();
        // d and u end with this round, so their bytes are copied into the lane before the chain
        // links to them.
        const u8* dp = net_field_store_blob(lane, d.bytes.data(), d.bits);
        const u8* up = net_field_store_blob(lane, u.bytes.data(), u.bits);
        ASSERT_TRUE(dp && up);
        // Must follow net_field_far_version: committing first would leave the delta comparing the
        // version with itself.
        net_field_far_commit(&state, slots, bed.type(), out);
        net_field_push_link(&chain, tick, dp, d.bits, up, u.bits);
        // The server has committed and linked version 360 all the same, so the next delta starts
        // from a version the client never got.
        if (round == 5) continue;  // this delta is lost
        // The links form a ring; the newest is at link_count - 1, wrapped by the capacity.
        const NetFieldLink& link = chain.links[(chain.link_count - 1) % chain.capacity];
        // Round 0 has no earlier version to start from, and round 7 is the repair after the loss.
        if (round == 0 || round == 7) {
            bed.send(tick, {{NET_FIELD_PART_FULL, 0, tick, 0, &u}});
        } else {
            bed.send(tick, {{NET_FIELD_PART_DELTA, 0, tick, link.base_tick, &d}});
        }
        if (round) {
            EXPECT_LT(d.bits, u.bits);
        }
        if (round == 6) {
            // Version 300, that of round 4, is the last one received. The delta for 420 starts
            // from 360, so it is set aside and the chain requested.
            EXPECT_EQ(bed.f()->rows[0].version, 4u * 60 + 60) << "the delta after a lost one waits";
            EXPECT_EQ(bed.c->field_acks.request_count, 1u);
            continue;
        }
        EXPECT_EQ(bed.f()->rows[0].version, tick);
        EXPECT_EQ(bed.f()->rows[0].mask, state.mask);
        for (u32 k = 1; k < 64; k++) {
            const NetFieldGhost& g = bed.ghost(k);
            if (!(state.mask >> k & 1)) {
                if (k == 5 && round >= 4 && round != 7) {
                    EXPECT_EQ(g.in_far_chain, 0) << k;
                }
                continue;
            }
            const NetFieldSample* s = net_field_newest(g.coarse, g.coarse_count, g.coarse_head);
            // Compared up to the tick field, which for a still sample may rightly differ from the
            // server's.
            ASSERT_NE(s, nullptr) << k;
            // A still sample carries no tick: the client dates it to the version.
            EXPECT_EQ(memcmp(s, &held[k], offsetof(NetFieldSample, tick)), 0) << k;
            if (!net_field_sample_still(s)) {
                EXPECT_EQ(s->tick, held[k].tick) << k;
            }
            EXPECT_EQ(bed.counter_of(k), words[4 * k + 3]) << k;
        }
    }
    EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 0u);
    // The lane arena's ceiling refuses a blob instead of failing an allocation.
    Arena* small = arena_create_raw(4096, 0);
    std::vector<u8> blob(8000);
    // 8 * 1000 bits take 1000 bytes and fit in the 4096-byte arena. The 4000 bytes asked for next
    // do not fit beside them, and the answer is null.
    EXPECT_NE(net_field_store_blob(small, blob.data(), 8 * 1000), nullptr);
    EXPECT_EQ(net_field_store_blob(small, blob.data(), 8 * 4000), nullptr);
    arena_destroy(small);
    arena_destroy(lane);
}

// Tile versions as ghosts cross a tile: the client's list equals the server's after every delta
// and each listed ghost's newest fine sample is the server's.
TEST(NetFieldEncode, tile_versions_reach_the_client_sample_for_sample) {
    FieldBed bed;
    const NetFieldLayout& l = bed.layout;
    const u32 tile = 5, chain_number = l.far_chains + tile;  // x and z from 16 to 32 m
    NetFieldChain chain = {};
    chain.capacity = l.tile_capacity;
    // The chain points into the newest inner vector. Keeping the lists of all rounds holds that
    // memory alive, and growth of the outer vector moves the inner ones without moving their
    // elements.
    std::vector<std::vector<u32>> kept_slots;
    std::vector<std::vector<NetFieldSample>> kept_samples;
    for (u32 round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        const u32 tick = 12 * (round + 1);
        std::vector<u32> slots;
        std::vector<std::array<f32, 3>> pos, vel;
        for (u32 k = 1; k < 40; k++) {
            const f32 v = 0.02f * (f32)(k % 4);  // metres per tick along x
            // The drift along x makes ghosts cross the border. At tick 48 slot 3 is at 14.38 and
            // slot 39 at 32.38; at tick 60 they are at 15.1 and 33.1, so the first enters and the
            // second leaves.
            const f32 x = 10.0f + 0.5f * k + v * tick, z = 15.0f + 0.4f * k;
            if (x < 15 || x >= 33 || z < 15 || z >= 33) continue;  // the tile grown by 1 m
            slots.push_back(k);
            pos.push_back({x, 2.0f, z});
            vel.push_back({v, 0, 0});
        }
        // One element more than needed, so data() points at real storage even if no ghost is in
        // range.
        std::vector<NetFieldSample> out(slots.size() + 1);
        Blob d, u;
        ASSERT_EQ(net_field_tile_version(&l, nullptr, tile, &chain, slots.data(), (const f32(*)[3])pos.data(),
                                         (const f32(*)[3])vel.data(), (u32)slots.size(), tick, &d.w, &u.w, out.data()),
                  1u);
        d.done(), u.done();
        kept_slots.push_back(slots);
        kept_samples.push_back(out);
        net_field_push_link(&chain, tick, d.bytes.data(), d.bits, u.bytes.data(), u.bits);
        // The previous list is the delta's base, so it is replaced only after
        // net_field_tile_version has read it.
        chain.tile_ghost_count = (u32)slots.size();
        chain.tile_ghost_slots = kept_slots.back().data();
        chain.tile_ghost_samples = kept_samples.back().data();
        const NetFieldLink& link = chain.links[(chain.link_count - 1) % chain.capacity];
        if (round == 0)
            bed.send(tick, {{NET_FIELD_PART_FULL, chain_number, tick, 0, &u}});
        else
            bed.send(tick, {{NET_FIELD_PART_DELTA, chain_number, tick, link.base_tick, &d}});
        const NetFieldRow& row = bed.f()->rows[chain_number];
        ASSERT_EQ(row.version, tick);
        // Slots were gathered in rising order of k, and the client's row must list them in that
        // same order.
        ASSERT_EQ(row.ghost_count, slots.size());
        for (u32 j = 0; j < slots.size(); j++) {
            EXPECT_EQ(row.slots[j], slots[j]);
            const NetFieldGhost& g = bed.ghost(slots[j]);
            EXPECT_EQ(g.owner_tile, chain_number + 1);
            const NetFieldSample* s = net_field_newest(g.fine, g.fine_count, g.fine_head);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(memcmp(s, &out[j], offsetof(NetFieldSample, tick)), 0) << slots[j];
        }
    }
    EXPECT_EQ(bed.f()->counters[NET_FIELD_FAILED], 0u);
}

// Bytes are deterministic: linear movers cost at most 2 bytes a far ghost a second, and at most a
// quarter of their positions sent whole once a second through ZSTD_compress level 1.
TEST(NetFieldEncode, linear_movers_cost_under_two_bytes_per_ghost_per_second) {
    // The callback does nothing; only the totals of the run matter here.
    auto fig = net_field_movers::run(4096, 20, 1, [](u32, auto&&) {});
    // Divided by ghosts and by seconds in floating point, so the figure stays comparable if the
    // run's size changes.
    const f64 per_ghost = (f64)fig.field_bytes / (f64)fig.ghosts / (f64)fig.seconds;
    EXPECT_LE(per_ghost, 2.0);
    EXPECT_LE((f64)fig.field_bytes, 0.25 * (f64)fig.zstd_bytes) << fig.field_bytes << " against " << fig.zstd_bytes;
}

// Far chains served to a client through a lossy channel: every message is dropped with the case's
// chance (seeded); the client's acknowledgements settle what arrived, older unsettled messages are
// lost and their chains sent again as full versions. The ghosts stop at tick 480 while the chains
// keep their one version a second; at the end the client holds the server's samples and values.
TEST(NetFieldSend, chains_recover_through_acknowledgements_under_loss) {
    struct Case {
        const char* name;
        u32 loss_percent;
        u32 slot_size;
    } cases[] = {{"no loss", 0, 1200}, {"10% loss", 10, 1200}, {"40% loss", 40, 1200}, {"small slots", 20, 600}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FieldBed bed;
        const NetFieldLayout& l = bed.layout;
        Arena* lane = arena_create_raw(QV_MB(16), 0);
        std::vector<NetFieldChain> chains(l.chain_count);
        for (auto& ch : chains) ch.capacity = NET_FIELD_FAR_LINKS;
        // One flat array for all far chains: chain r owns elements 64 * r onwards, so held[slot]
        // finds a ghost without knowing its chain.
        std::vector<NetFieldSample> held(64 * l.far_chains);
        std::vector<u32> held_values(64 * 4 * l.far_chains), words(4 * 128);
        std::vector<NetFieldFarState> states(l.far_chains);
        for (u32 r = 0; r < l.far_chains; r++) states[r] = {0, &held[64 * r], &held_values[256 * r], 4};
        NetFieldConn conn = {};
        ASSERT_EQ(net_field_conn_init(&conn, l.chain_count, &bed.alloc), 1u);
        // Nothing has been sent yet, so both far chains start out waiting.
        for (u32 r = 0; r < l.far_chains; r++) net_field_queue(&conn, r);
        Pcg32 g;
        // The loss rate picks the random stream, so each case drops the same messages in every
        // run.
        pcg32_seed(&g, 0x10557u, k.loss_percent);
        std::vector<u8> slots(16 * k.slot_size);
        u32 lengths[16], dropped = 0;
        for (u32 tick = 10; tick <= 1200; tick += 10) {
            if (tick % 60 == 0) {  // a new version of every far chain
                // From tick 480 on, position and counter are frozen at their values for 480. That
                // leaves 12 later versions with the same content for losses to be repaired.
                const u32 at = tick < 480 ? tick : 480;
                for (u32 r = 0; r < l.far_chains; r++) {
                    NetFieldFarSlot s[64] = {};
                    for (u32 i = 0; i < 64; i++) {
                        const u32 slot = 64 * r + i;
                        // Chain 1 covers slots 64 to 127, and all of them are skipped: 64 is
                        // divisible by 4 and the rest exceed the ghost count. Its versions thus
                        // test a chain with an empty mask.
                        if (!slot || slot > k_field_ghosts || slot % 4 == 0) continue;
                        s[i].carried = 1;
                        s[i].values = &words[4 * slot];
                        words[4 * slot + 3] = slot + at / 60;
                        const f32 v = 0.01f * (f32)(slot % 3);
                        s[i].velocity[0] = tick < 480 ? v : 0;
                        s[i].position[0] = 1.0f + 0.5f * (f32)slot + v * (f32)at;
                        s[i].position[1] = 1, s[i].position[2] = 1.0f + 0.25f * (f32)slot;
                    }
                    Blob d, u;
                    NetFieldSample out[64];
                    ASSERT_EQ(net_field_far_version(&l, nullptr, s, bed.type(), &states[r], tick, &d.w, &u.w, out), 1u);
                    d.done(), u.done();
                    const u8* dp = net_field_store_blob(lane, d.bytes.data(), d.bits);
                    const u8* up = net_field_store_blob(lane, u.bytes.data(), u.bits);
                    net_field_far_commit(&states[r], s, bed.type(), out);
                    net_field_push_link(&chains[r], tick, dp, d.bits, up, u.bits);
                }
            }
            NetFieldWriter w = {};
            w.layout = &l, w.chains = chains.data(), w.conn = &conn;
            w.slots = slots.data(), w.slot_size = k.slot_size, w.slot_count = 16, w.budget = 4 * k.slot_size;
            w.lengths = lengths, w.tick = tick;
            // n is fixed to the queue's length at the start. A chain that could not be sent goes
            // to the back and is not tried again in this serving, so the loop ends.
            for (u32 n = conn.queue_length; n && !w.stopped; n--) {
                const u32 chain = net_field_dequeue(&conn);
                if (!net_field_send_chain(&w, chain)) net_field_queue(&conn, chain);
            }
            // Chains not waiting get their turn after the queue. Once the writer has stopped they
            // are queued without a try, so none is forgotten.
            for (u32 r = 0; r < l.far_chains; r++)
                if (!conn.states[r].queued && (w.stopped || !net_field_send_chain(&w, r))) net_field_queue(&conn, r);
            // Finishes the message still open; until then messages and lengths are not complete
            // for the loop below.
            net_field_close_message(&w);
            for (u32 m = 0; m < w.messages; m++) {
                if (pcg32_range_u32(&g, 0, 99) < k.loss_percent) {
                    dropped++;
                    continue;
                }
                net_client_receive(bed.c, slots.data() + (u64)m * k.slot_size, lengths[m]);
            }
            bed.phase();
            // Copied before the count is cleared, since net_field_conn_ack still needs the
            // requests.
            NetFieldAcks acks = bed.c->field_acks;
            bed.c->field_acks.request_count = 0;  // the command packet carries them once
            net_field_conn_ack(chains.data(), &conn, acks.sequence, acks.mask, acks.requests, acks.request_count);
        }
        ASSERT_NE(bed.f(), nullptr);
        ASSERT_EQ(bed.f()->configured, 1);
        for (u32 r = 0; r < l.far_chains; r++) {
            // Anything past 480 was made after the ghosts stopped, so the client must have got at
            // least one version of the final state.
            EXPECT_GT(bed.f()->rows[r].version, 480u) << r;
            EXPECT_EQ(bed.f()->rows[r].mask, states[r].mask) << r;
        }
        for (u32 slot = 1; slot <= k_field_ghosts; slot++) {
            if (slot % 4 == 0) continue;
            const NetFieldGhost& gh = bed.ghost(slot);
            const NetFieldSample* s = net_field_newest(gh.coarse, gh.coarse_count, gh.coarse_head);
            ASSERT_NE(s, nullptr) << slot;
            EXPECT_EQ(memcmp(s, &held[slot], offsetof(NetFieldSample, tick)), 0) << slot;
            // The counter froze at slot + 480 / 60, which is slot + 8.
            EXPECT_EQ(bed.counter_of(slot), slot + 8) << slot;
        }
        if (k.loss_percent >= 40) {
            EXPECT_GT(dropped, 0u);
        }
        // A lost message shows up only when a later one is acknowledged, which these runs leave
        // time for after the drops.
        if (dropped) {
            EXPECT_GT(conn.counters[6], 0u) << "losses were handled";
        }
        EXPECT_EQ(conn.layout_acked, 1u);
        net_field_conn_free(&conn, &bed.alloc);
        arena_destroy(lane);
    }
}

// The rules of one serving: acknowledgement windows, budgets, fragments and the delta-or-full choice.
TEST(NetFieldSend, acknowledgements_budgets_fragments_and_the_cheaper_encoding) {
    FieldBed bed;
    NetFieldConn conn = {};
    ASSERT_EQ(net_field_conn_init(&conn, bed.layout.chain_count, &bed.alloc), 1u);
    std::vector<NetFieldChain> chains(bed.layout.chain_count);
    for (auto& ch : chains) ch.capacity = NET_FIELD_FAR_LINKS;
    // Sequences 1..12 in flight; the client acknowledges 10 with bits 101 (9 and 7).
    for (u32 s = 1; s <= 12; s++) conn.sent[s % NET_FIELD_SENT] = {s, 0, 0, 0, 0};
    conn.last_sequence = 12;
    net_field_conn_ack(chains.data(), &conn, 10, 0b101, nullptr, 0);
    struct Want {
        u32 sequence, settled;
    } wants[] = {{10, 1}, {9, 1}, {7, 1}, {8, 0}, {6, 1}, {1, 1}, {11, 0}, {12, 0}};
    // Settled means acknowledged or given up. Sequence 8 is missing but just 2 behind the latest,
    // so it may still arrive; 6 is 4 behind and counts as lost; 11 and 12 are newer than the
    // acknowledgement.
    for (const Want& w : wants) EXPECT_EQ(conn.sent[w.sequence % NET_FIELD_SENT].settled, w.settled) << w.sequence;
    EXPECT_EQ(conn.counters[6], 6u) << "1 to 6 were lost";
    EXPECT_EQ(conn.latest_acked, 10u);

    std::vector<u8> slots(16 * 1200), big(2600);
    u32 lengths[16];
    // Gives a fresh writer at tick 100 over the shared chains and connection, so what carries over
    // between cases is in conn.
    auto writer = [&](u32 budget) {
        NetFieldWriter w = {};
        w.layout = &bed.layout, w.chains = chains.data(), w.conn = &conn;
        w.slots = slots.data(), w.slot_size = 1200, w.slot_count = 16, w.budget = budget, w.lengths = lengths;
        w.tick = 100;
        return w;
    };
    // With 63 bytes of budget no message is opened.
    NetFieldWriter w = writer(63);
    EXPECT_EQ(net_field_write_part(&w, NET_FIELD_PART_TICKS, 0, 100, 0, big.data(), 8), 0u);
    EXPECT_EQ(w.messages, 0u);
    EXPECT_EQ(w.stopped, 1);
    // 20000 bits go as 8000, 8000 and 4000, one fragment a message here.
    w = writer(16 * 1200);
    // A full fragment takes 1000 bytes, and a slot of 1200 has no room for another beside it, not
    // even the last one of 500.
    EXPECT_EQ(net_field_write_part(&w, NET_FIELD_PART_FULL, 3, 100, 0, big.data(), 20000), 1u);
    net_field_close_message(&w);
    EXPECT_EQ(w.messages, 3u);
    // The client has had no layout so far; it can decode because the writer's messages bring it
    // along.
    for (u32 m = 0; m < w.messages; m++) net_client_receive(bed.c, slots.data() + 1200ull * m, lengths[m]);
    bed.phase();
    EXPECT_EQ(bed.f()->counters[NET_FIELD_PARTS], 1u) << "the three fragments decode as one part";
    // A run of deltas dearer than the newest full version gives way to it.
    NetFieldChain& ch = chains[0];
    // Versions 60 to 960, with deltas of 100 bits (the first 50) and full versions of 1200.
    for (u32 i = 0; i < 16; i++) net_field_push_link(&ch, 60 * (i + 1), big.data(), i ? 100 : 50, big.data(), 1200);
    struct Choice {
        u32 held;
        // From 840 two deltas cost 200 bits and win. From 180 it takes 13, or 1300 bits, so one
        // full version of 1200 is cheaper. From 0 there is nothing to build on, and at 960 there
        // is nothing to send.
        u32 deltas, fulls;
    } choices[] = {{60 * 14, 2, 0}, {60 * 3, 0, 1}, {0, 0, 1}, {60 * 16, 0, 0}};
    for (const Choice& c : choices) {
        // Set by hand to choose which version the server believes the client holds; the send moves
        // it on to 960.
        conn.states[0].version = c.held;
        w = writer(16 * 1200);
        const u64 d0 = conn.counters[1], f0 = conn.counters[0];
        // Returns 1 when the chain is up to date too: the result says the chain need not wait, not
        // that bytes were written.
        EXPECT_EQ(net_field_send_chain(&w, 0), 1u);
        EXPECT_EQ(conn.counters[1] - d0, c.deltas) << c.held;
        EXPECT_EQ(conn.counters[0] - f0, c.fulls) << c.held;
        EXPECT_EQ(conn.states[0].version, 960u);
    }
    net_field_conn_free(&conn, &bed.alloc);
}
