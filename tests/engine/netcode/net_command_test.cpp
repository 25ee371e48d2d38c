// The command packet as a client writes it: the bytes before the clocks start, bit sets as run
// lengths or words by size (and the reader's refusals), the complete flag and input tick by the
// predicted fraction, one packet per input tick, input histories with their gap codes, view
// records by either mode, a packet that does not fit, and inputs captured from the world.
#include <gtest/gtest.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "net_command_world.h"
#include "support/test_log_capture.h"

using namespace net_command_test;

namespace {

// Reads a packet's header after the first byte.
NetCommandHeader header_of(const std::vector<u8>& p, BitReader* r) {
    // Seven bytes is the smallest packet: the message byte, then 32 bits of input tick, 8 of epoch
    // and 4 flags, padded to six bytes. The reader is left just after the header for the caller to
    // go on with, and it still points into p, so p must outlive it.
    EXPECT_GE(p.size(), 7u);
    EXPECT_EQ(p[0], NET_MESSAGE_COMMAND);
    bit_reader_init(r, p.data() + 1, (u32)p.size() - 1);
    NetCommandHeader h;
    EXPECT_EQ(net_client_header_read(r, &h), 1u);
    return h;
}

// Writes a set of w words (at most 2, the size of back), checks that it reads back unchanged, and
// returns the bits it took. The reader gets the whole buffer rather than the written size, so it
// has to find the end from the data alone.
u32 bitset_bits(const u64* words, u32 w) {
    u8 buffer[32];
    BitWriter writer;
    bit_writer_init(&writer, buffer, sizeof buffer);
    net_bitset_write(&writer, words, w);
    u32 bits = bit_writer_bits(&writer);
    bit_writer_flush(&writer);
    BitReader r;
    bit_reader_init(&r, buffer, sizeof buffer);
    u64 back[2] = {};
    net_bitset_read(&r, back, w);
    EXPECT_EQ(r.overrun, 0u);
    for (u32 i = 0; i < w; i++) EXPECT_EQ(back[i], words[i]);
    EXPECT_EQ(bit_reader_bits_read(&r), bits) << "the reader stops where the writer stopped";
    return bits;
}

}  // namespace

TEST(NetCommand, before_the_clocks_start_the_packet_is_seven_bytes) {
    TestClient t;
    t.c.epoch = 5;
    std::vector<u8> p = t.packet();
    EXPECT_EQ(p, (std::vector<u8>{2, 0, 0, 0, 0, 5, 0}));
    // The limit of one packet per input tick has nothing to compare with yet, so a second call
    // sends again.
    EXPECT_EQ(t.packet().size(), 7u) << "without an input tick every frame sends one";
}

// The form bit is 1 for run lengths and 0 for raw words; runs alternate, ones first. No bits set
// costs 1 + 2 + 13 = 16 against 129 raw. Alternating bits would need 128 runs of 1 at three bits
// each, 384 in all, so the raw form wins.
TEST(NetCommand, bit_sets_are_run_lengths_exactly_when_those_are_shorter) {
    struct Case {
        const char* what;
        u64 words[2];
        u32 w;
        u32 bits;
    } cases[] = {
        {"all 128 set: the bit 1 and one run of 128", {~0ull, ~0ull}, 2, 1 + net_v1_value_bits(128)},
        {"none set: an empty run of ones, then 128 zeros",
         {0, 0},
         2,
         1 + net_v1_value_bits(0) + net_v1_value_bits(128)},
        {"alternating bits: the raw words", {0x5555555555555555ull, 0x5555555555555555ull}, 2, 129},
        {"64 acks, low half set", {0xFFFFFFFFull, 0}, 1, 1 + net_v1_value_bits(32) + net_v1_value_bits(32)},
        {"one bit per 4: raw again", {0x1111111111111111ull, 0}, 1, 65},
    };
    for (const Case& c : cases) EXPECT_EQ(bitset_bits(c.words, c.w), c.bits) << c.what;
    EXPECT_EQ(bitset_bits(cases[0].words, 2), 14u) << "13 bits of v1(128) after the form bit";
}

TEST(NetCommand, run_lengths_past_the_set_or_empty_later_runs_are_refused) {
    struct Case {
        const char* what;
        // Only the first run may be empty, since a set that begins with zeros needs it. In the
        // last case the form bit and v1(100) fill 14 of 16 bits; the two left can hold no more
        // than the code 00, a run of 0, so 128 is never reached.
        std::vector<u32> runs;
        u32 refused;
    } cases[] = {
        {"runs covering exactly 128", {100, 28}, 0},
        {"an empty first run", {0, 128}, 0},
        {"a run past the end", {129}, 1},
        {"two runs past the end", {100, 29}, 1},
        {"an empty later run", {100, 0, 28}, 1},
        {"runs stopping short (the data ends)", {100}, 1},
    };
    for (const Case& c : cases) {
        u8 buffer[64] = {};
        BitWriter w;
        bit_writer_init(&w, buffer, sizeof buffer);
        bit_writer_write(&w, 1, 1);
        for (u32 n : c.runs) net_write_v1(&w, n);
        u32 bytes = bit_writer_flush(&w);
        BitReader r;
        bit_reader_init(&r, buffer, bytes);
        // The words start nonzero so that the check below can tell a cleared set from an untouched
        // one.
        u64 words[2] = {7, 7};
        net_bitset_read(&r, words, 2);
        // A refusal is reported through overrun, the same flag as running out of data, so callers
        // need only one check.
        EXPECT_EQ(r.overrun, c.refused) << c.what;
        if (c.refused) {
            EXPECT_EQ(words[0] | words[1], 0u) << c.what << ": nothing kept";
        }
    }
}

TEST(NetCommand, header_round_trips_and_refuses_a_zero_snapshot_tick_or_17_requests) {
    NetCommandHeader h;
    // memcmp covers padding and unused fields as well, so both sides need every byte defined: this
    // header by the memset, the other by the reader.
    memset(&h, 0, sizeof h);  // compared as bytes below
    h.input_tick = 1000;
    h.epoch = 9;
    h.final = 1;
    h.has_snapshot = 1;
    h.snapshot_tick = 990;
    h.receipts[0] = 0xF0F0;
    h.receipts[1] = 1ull << 63;
    h.has_blocks = 1;
    h.blocks = 70000 & 0xFFFF;
    h.has_field = 1;
    h.field.sequence = 44;
    h.field.mask = 3;
    h.field.request_count = 16;
    for (u32 i = 0; i < 16; i++) h.field.requests[i] = i * 1000;
    // Passes a header through writer and reader, limited to the bytes flushed, and returns the
    // reader's verdict: 1 accepted, 0 refused.
    auto round = [](const NetCommandHeader& in, NetCommandHeader* out) {
        u8 buffer[256];
        BitWriter w;
        bit_writer_init(&w, buffer, sizeof buffer);
        net_client_header_write(&w, &in);
        u32 bytes = bit_writer_flush(&w);
        BitReader r;
        bit_reader_init(&r, buffer, bytes);
        return net_client_header_read(&r, out);
    };
    NetCommandHeader back;
    ASSERT_EQ(round(h, &back), 1u);
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
    // With input tick 0 the snapshot tick is raw; as a difference it must not come out as 0.
    NetCommandHeader raw = h;
    raw.input_tick = 0;
    ASSERT_EQ(round(raw, &back), 1u);
    EXPECT_EQ(back.snapshot_tick, 990u);
    NetCommandHeader zero = h;
    // The difference sent is 1000 - 0, which is valid on the wire; the refusal has to come from
    // checking the tick after it is rebuilt.
    zero.snapshot_tick = 0;  // as a difference from the input tick it reads back as 0
    EXPECT_EQ(round(zero, &back), 0u);
    // A hand-made header with more resend requests than a writer sends.
    u8 buffer[256];
    BitWriter w;
    bit_writer_init(&w, buffer, sizeof buffer);
    // Laid out field by field: input tick 5, then the epoch and three flags as zeros, the field
    // flag, sequence 44, an empty mask in raw form, and the request count. 17 is one more than the
    // 16 slots filled above, so the reader must stop before storing them.
    bit_writer_write(&w, 5, 32);
    bit_writer_write(&w, 0, 8 + 1 + 1 + 1);
    bit_writer_write(&w, 1, 1);
    bit_writer_write(&w, 44, 32);
    bit_writer_write(&w, 0, 1 + 64);
    net_write_v1(&w, 17);
    for (u32 i = 0; i < 17; i++) net_write_v1(&w, 1);
    BitReader r;
    bit_reader_init(&r, buffer, bit_writer_flush(&w));
    EXPECT_EQ(net_client_header_read(&r, &back), 0u) << "17 resend requests";
}

// Just past a tick boundary (0.02) the input tick is still 100 and complete. From 0.05 it is 101
// and open, until 0.97 marks it complete as well. The input delay is added on top: 101 + 14 = 115.
TEST(NetCommand, the_complete_flag_and_input_tick_follow_the_predicted_fraction) {
    struct Case {
        f32 fraction;
        u32 delay;
        u32 input_tick, final;
    } cases[] = {
        {0.02f, 0, 100, 1}, {0.05f, 0, 101, 0}, {0.5f, 0, 101, 0}, {0.97f, 0, 101, 1}, {0.5f, 14, 115, 0},
    };
    for (const Case& k : cases) {
        TestClient t;
        t.clocks(100, k.fraction);
        t.c.time.input_delay = k.delay;
        std::vector<u8> p = t.packet();
        BitReader r;
        NetCommandHeader h = header_of(p, &r);
        EXPECT_EQ(h.input_tick, k.input_tick) << k.fraction;
        EXPECT_EQ(h.final, k.final) << k.fraction;
        EXPECT_EQ(net_value_read_v1(&r), 0u) << "no owned ghosts";
        EXPECT_EQ(r.overrun, 0u);
    }
}

TEST(NetCommand, one_packet_per_input_tick) {
    TestClient t;
    // Fractions 0.2 and 0.7 of tick 100 both give input tick 101, so only the first call sends.
    // Moving the predicted tick to 101 makes the input tick 102 and opens the next packet.
    t.clocks(100, 0.2f);
    EXPECT_GT(t.packet().size(), 0u);
    t.c.time.predicted_frac = 0.7f;  // a later frame inside the same input tick
    EXPECT_EQ(t.packet().size(), 0u);
    t.c.time.predicted_tick = 101;
    EXPECT_GT(t.packet().size(), 0u);
}

// An entry is the ghost id, its spawn tick relative to the input tick, the history's length in
// bits, then the history. That starts with the count of older inputs and the newest input in full;
// each older one follows as a gap code, a changed bit and, if changed, its words coded against the
// next newer input.
TEST(NetCommand, input_history_carries_gap_codes_and_unchanged_inputs_in_three_bits) {
    TestClient t;
    ASSERT_EQ(net_client_owned_add(&t.c, 7, 90, 0, 0), 1u);
    EXPECT_EQ(net_client_owned_add(&t.c, 8, 90, 1, 0), 0u) << "a type without an input";
    t.clocks(100, 0.02f);  // input tick 100
    t.input(0, 100, 5, 1);
    t.input(0, 99, 3, 0);
    t.input(0, 98, 3, 0);        // equal to the input of 99
    t.input(0, 93, (u32)-4, 8);  // five ticks before 98
    t.input(0, 92, 1, 1);        // beyond the four repeated
    std::vector<u8> p = t.packet();
    BitReader r;
    NetCommandHeader h = header_of(p, &r);
    ASSERT_EQ(h.input_tick, 100u);
    ASSERT_EQ(net_value_read_v1(&r), 1u);
    EXPECT_EQ(net_value_read_v1(&r), 7u);
    EXPECT_EQ(unzigzag32(net_value_read_v1(&r)), 10) << "spawn 90 is 10 ticks before the input tick";
    u32 bits = net_value_read_v1(&r);
    // Remembered for two uses: checking the stated length at the end, and placing the second
    // reader at the same spot. Both readers start at the packet's second byte, so the count fits
    // either.
    u32 start = bit_reader_bits_read(&r);
    const NetGhostType* type = &t.types[0];
    u32 words[2];
    EXPECT_EQ(bit_reader_read_u32(&r, 5), 3u) << "three older inputs";
    EXPECT_EQ(net_value_read_v1(&r), 0u) << "the newest is the input tick's own";
    net_input_words_read(&r, type, words, nullptr);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(bit_reader_read_u32(&r, 2), 0u) << "gap 1";
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 1u) << "changed";
    // The words just read are the baseline for the next older input. A wrong baseline would decode
    // wrong words from good bits.
    const u32 newer[2] = {5, 1};
    net_input_words_read(&r, type, words, newer);
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[1], 0u);
    u32 before = bit_reader_bits_read(&r);
    EXPECT_EQ(bit_reader_read_u32(&r, 2), 0u) << "gap 1";
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 0u) << "unchanged";
    EXPECT_EQ(bit_reader_bits_read(&r) - before, 3u);
    // Code 3 is the escape for long gaps, with the rest in a v1 value: here 4 + 1 = 5, from tick
    // 98 back to 93.
    EXPECT_EQ(bit_reader_read_u32(&r, 2), 3u) << "a gap of 5: the code 3 ...";
    EXPECT_EQ(net_value_read_v1(&r), 1u) << "... then v1(1)";
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 1u);
    // The input of 98 was sent as unchanged, so its words are those of 99, and they are the
    // baseline for 93.
    const u32 newer2[2] = {3, 0};
    net_input_words_read(&r, type, words, newer2);
    EXPECT_EQ(words[0], (u32)-4);
    EXPECT_EQ(words[1], 8u);
    EXPECT_EQ(bit_reader_bits_read(&r) - start, bits) << "the entry's length covers its history exactly";
    EXPECT_EQ(r.overrun, 0u);
    // The same history through the reader: newest first, the unchanged one a copy of the newer.
    BitReader again;
    bit_reader_init(&again, p.data() + 1, (u32)p.size() - 1);
    bit_reader_skip(&again, start);
    // The 5-bit count allows 31 older inputs; with the newest that makes 32 ticks, and two words
    // for each.
    u32 ticks[32], all[64];
    ASSERT_EQ(net_input_stream_read(&again, &t.c.codes, type, 100, ticks, all), 4u);
    EXPECT_EQ(std::vector<u32>(ticks, ticks + 4), (std::vector<u32>{100, 99, 98, 93}));
    EXPECT_EQ(std::vector<u32>(all, all + 8), (std::vector<u32>{5, 1, 3, 0, 3, 0, (u32)-4, 8}));
}

TEST(NetCommand, a_ghost_without_an_input_in_the_last_64_ticks_is_left_out) {
    TestClient t;
    net_client_owned_add(&t.c, 7, 1, 0, 0);
    net_client_owned_add(&t.c, 9, 1, 0, 0);
    t.clocks(200, 0.02f);
    // The rings have 64 slots, and 136 and 200 both fall on slot 8. Only the tick stored in the
    // slot tells an input this old from one for the current tick.
    t.input(0, 136, 1, 0);  // 64 ticks old
    t.input(1, 137, 2, 0);  // 63 ticks old
    std::vector<u8> p = t.packet();
    BitReader r;
    header_of(p, &r);
    EXPECT_EQ(net_value_read_v1(&r), 1u);
    EXPECT_EQ(net_value_read_v1(&r), 9u);
}

// View records tell which snapshot and interpolation time the client was showing at an input tick.
// The ring supplies the past ones; the one for tick 100 comes from the current clocks. An input
// tick without a record is skipped in mode 0, while mode 1 looks further back.
TEST(NetCommand, view_records_follow_the_view_mode) {
    for (u32 mode = 0; mode < 2; mode++) {
        TestClient t(&k_pilot_lag_registry);
        ASSERT_EQ(t.c.lag_compensated, 1u);
        t.c.view_mode = mode;
        t.c.acked_tick = 95;
        // Slots go by tick modulo 64, with the tick kept in the record. 98 is missing on purpose,
        // to tell the two modes apart.
        for (u32 tick : {90u, 97u, 99u}) t.c.views[tick % 64] = {tick, 94, 92, 30000, 0};
        t.clocks(100, 0.02f);
        t.c.newest_snapshot_tick = 96;
        t.c.time.interp_tick = 93;
        t.c.time.interp_frac = 1.5f;  // clamps to 65535
        std::vector<u8> p = t.packet();
        BitReader r;
        NetCommandHeader h = header_of(p, &r);
        ASSERT_EQ(h.snapshot_tick, 95u);
        // Mode 0: the records of exactly ticks 100, 99, 98, 97; mode 1: the newest at or before
        // each tick, so 90 comes in as the fourth.
        std::vector<u32> want = mode == 0 ? std::vector<u32>{100, 99, 97} : std::vector<u32>{100, 99, 97, 90};
        u32 n = net_value_read_v1(&r);
        ASSERT_EQ(n, want.size()) << mode;
        u32 previous = 100;
        for (u32 i = 0; i < n; i++) {
            // Each tick is a distance back from the record before, the first from the input tick:
            // 0, 1, 2 in mode 0, and a further 7 in mode 1 to go from 97 to 90.
            u32 tick = net_tick_sub(previous, net_value_read_v1(&r));
            // The snapshot is coded against the acknowledged tick 95, and the interpolation tick
            // against the snapshot. Zigzag is needed because the snapshot may be newer: 96 is sent
            // as -1, and 95 - (-1) = 96.
            u32 snap = net_tick_offset(95, -unzigzag32(net_value_read_v1(&r)));
            u32 interp = net_tick_offset(snap, -unzigzag32(net_value_read_v1(&r)));
            u32 fraction = bit_reader_read_u32(&r, 16);
            EXPECT_EQ(tick, want[i]) << mode;
            if (i == 0) {
                EXPECT_EQ(snap, 96u);
                EXPECT_EQ(interp, 93u);
                EXPECT_EQ(fraction, 65535u);
            } else {
                EXPECT_EQ(snap, 94u);
                EXPECT_EQ(interp, 92u);
                EXPECT_EQ(fraction, 30000u);
            }
            previous = tick;
        }
        EXPECT_EQ(net_value_read_v1(&r), 0u);
        EXPECT_EQ(r.overrun, 0u);
    }
    TestClient plain;
    plain.clocks(100, 0.02f);
    std::vector<u8> p = plain.packet();
    BitReader r;
    header_of(p, &r);
    EXPECT_EQ(net_value_read_v1(&r), 0u) << "no view list: the ghost count follows the header";
    // Fewer than eight bits left means that only the last byte's padding follows the ghost count.
    EXPECT_EQ(bit_reader_bits_left(&r) < 8, true);
}

TEST(NetCommand, a_packet_that_does_not_fit_is_not_sent_and_logged) {
    TestClient t;
    for (u32 i = 0; i < 8; i++) net_client_owned_add(&t.c, 1 + i, 1, 0, 0);
    t.clocks(100, 0.02f);
    for (u32 i = 0; i < 8; i++) t.input(i, 100, 100000 + i, 0xFFFFFFFF);
    // Created before the call that should fail, so that its error line is captured.
    TestLogCapture log;
    // A packet over the limit is dropped whole: the caller gets an empty one, not a shortened list
    // of ghosts.
    EXPECT_EQ(t.packet(24).size(), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
    EXPECT_EQ(log.last(), "netcode: the command packet does not fit in 24 bytes (8 owned ghosts)");
    t.c.time.predicted_tick = 101;
    t.input(0, 101, 1, 0);
    EXPECT_GT(t.packet(1200).size(), 0u) << "the next input tick builds a new one";
}

TEST(NetCommand, inputs_are_captured_from_the_world_and_raw_words_count_once) {
    TestClient t;
    EcsWorld* world = ecs_world_create_default();
    // The input component ids must belong to this world, so the client's types are released and
    // registered again, into the same array, before the entity uses input_id.
    net_ghost_types_free(t.types, 2, &t.alloc);
    net_ghost_types_register(t.types, k_pilot_registry.ghost_types, 2, world, &t.alloc);
    t.c.world = world;
    EcsEntity e = ecs_entity_create(world);
    const u32 pressed[2] = {(u32)-3, 4};
    ecs_set(world, e, t.types[0].input_id, pressed);
    ASSERT_EQ(net_client_owned_add(&t.c, 5, 1, 0, e), 1u);
    t.clocks(50, 0.5f);  // input tick 51
    std::vector<u8> p = t.packet();
    ASSERT_GT(p.size(), 7u);
    // Ring slots are the input tick modulo 64 with two words each, so tick 51 has its words at 102
    // and 103.
    EXPECT_EQ(t.c.owned[0].ticks[51 % 64], 51u);
    EXPECT_EQ(t.c.owned[0].words[2 * (51 % 64)], (u32)-3);
    EXPECT_EQ(t.c.owned[0].words[2 * (51 % 64) + 1], 4u);
    const u32* after = (const u32*)ecs_get(world, e, t.types[0].input_id);
    EXPECT_EQ(after[0], 0u) << "the relative axis was consumed: the ring keeps its running total";
    EXPECT_EQ(after[1], 0u) << "the raw button word was taken";
    // Later frames inside the same input tick sample it again: the taken press stays the tick's,
    // the axis adds up, a new press replaces it; the next tick starts without it.
    struct Frame {
        u32 tick;       // the predicted tick (the input tick is the one after)
        u32 set[2];     // what the game puts into the input this frame
        u32 stored[2];  // the ring's words for the input tick after the frame
    } frames[] = {
        {50, {0, 0}, {(u32)-3, 4}}, {50, {2, 0}, {(u32)-1, 4}}, {50, {0, 6}, {(u32)-1, 6}},
        {50, {0, 0}, {(u32)-1, 6}}, {51, {0, 0}, {(u32)-1, 0}},
    };
    for (const Frame& f : frames) {
        t.c.time.predicted_tick = f.tick;
        ecs_set(world, e, t.types[0].input_id, f.set);
        // The packet's content is not used here. Building it is what samples the entity's input,
        // so the call matters even in frames where the input tick has already been sent.
        t.packet();
        const u32 at = (f.tick + 1) % 64;
        EXPECT_EQ(t.c.owned[0].ticks[at], f.tick + 1);
        EXPECT_EQ(t.c.owned[0].words[2 * at], f.stored[0]) << "tick " << f.tick + 1 << " set " << f.set[0];
        EXPECT_EQ(t.c.owned[0].words[2 * at + 1], f.stored[1]) << "tick " << f.tick + 1 << " set " << f.set[1];
    }
    ecs_world_destroy(world);
}
