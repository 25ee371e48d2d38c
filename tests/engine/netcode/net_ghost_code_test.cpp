// Ghost value coding: the worked example's byte, baselines and no baseline, presence changes, raw
// words, filtered changes, extrapolation, wrapping differences, truncated streams, and round trips
// with and without a codebook.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/rng.h"
#include "net_test_types.h"
#include "support/test_arena.h"

namespace {

const u8 k_code_fields[3] = {0, 0, 0};
const u8 k_code_classes[3] = {0, 0, 0};
const u8 k_code_raw[3] = {1, 1, 1};

// The worked example's type: a presence word, component 0 of one word, component 1 of two words
// in one field.
struct CodeExample {
    NetComponentDesc one = {.name = "One",
                            .size = 4,
                            .align = 4,
                            .word_count = 1,
                            .field_count = 1,
                            .word_field = k_code_fields,
                            .word_class = k_code_classes};
    NetComponentDesc two = {.name = "Two",
                            .size = 8,
                            .align = 4,
                            .word_count = 2,
                            .field_count = 1,
                            .word_field = k_code_fields,
                            .word_class = k_code_classes};
    NetGhostDesc desc = {};
    NetGhostType type;
    CodeExample(TestArena* arena, bool raw_two = false) {
        if (raw_two) two.word_class = k_code_raw;
        desc.name = "Example";
        desc.components[0] = &one;
        desc.components[1] = &two;
        desc.component_count = 2;
        desc.optional_components = 3;
        const NetGhostDesc* descs[1] = {&desc};
        net_ghost_types_register(&type, descs, 1, nullptr, arena->get());
    }
};

struct CodeStream {
    u8 buf[512] = {};
    BitWriter w;
    u32 scratch[30];
    CodeStream() { bit_writer_init(&w, buf, sizeof buf); }
    u32 encode(const NetGhostType* t, u32 filter, const u32* words, const NetBaselineWeights* b) {
        net_ghost_encode(t, filter, words, b, &w, scratch);
        return bit_writer_bits(&w);
    }
    // Decodes what was written; 1 when the reader stayed inside the data.
    u32 decode(const NetGhostType* t, u32 filter, const NetBaselineWeights* b, u32* out, u32* change) {
        u32 size = bit_writer_flush(&w);
        BitReader r;
        bit_reader_init(&r, buf, size);
        return net_ghost_decode(t, filter, b, &r, out, change);
    }
};

}  // namespace

TEST(NetGhostCode, worked_example_is_the_byte_0x48) {
    TestArena arena;
    CodeExample ex(&arena);
    const u32 base[4] = {3, 10, 5, 7}, now[4] = {3, 11, 5, 7};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    CodeStream s;
    EXPECT_EQ(s.encode(&ex.type, 3, now, &b), 8u);
    bit_writer_flush(&s.w);
    EXPECT_EQ(s.buf[0], 0x48);
    u32 out[4], change[30];
    ASSERT_EQ(s.decode(&ex.type, 3, &b, out, change), 1u);
    EXPECT_EQ(memcmp(out, now, sizeof now), 0);
    EXPECT_EQ(change[0], 1u);
}

TEST(NetGhostCode, unchanged_state_costs_the_mask_deltas_only) {
    TestArena arena;
    CodeExample ex(&arena);
    const u32 base[4] = {3, 10, 5, 7};
    NetBaselineWeights b = {base, base, nullptr, 0, 0, 0};
    CodeStream s;
    EXPECT_EQ(s.encode(&ex.type, 0, base, &b), 4u) << "2 bits of presence delta, 2 of change word";
}

TEST(NetGhostCode, presence_changes_code_against_zeros_and_decode_to_zeros) {
    TestArena arena;
    CodeExample ex(&arena);
    struct Case {
        const char* name;
        u32 base[4];
        u32 now[4];
        bool has_base;
    } cases[] = {
        {"no_baseline_sends_every_nonzero_word", {}, {3, 9, 0, 0xFFFFFFFF}, false},
        {"component_added", {1, 4, 0, 0}, {3, 4, 8, 9}, true},
        {"component_removed_decodes_zeros", {3, 4, 8, 9}, {1, 4, 0, 0}, true},
        {"nothing_present", {3, 4, 8, 9}, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        NetBaselineWeights b = {c.has_base ? c.base : nullptr, nullptr, nullptr, 0, 0, 0};
        CodeStream s;
        s.encode(&ex.type, 0, c.now, &b);
        u32 out[4], change[30];
        ASSERT_EQ(s.decode(&ex.type, 0, &b, out, change), 1u) << c.name;
        EXPECT_EQ(memcmp(out, c.now, sizeof out), 0) << c.name;
    }
}

TEST(NetGhostCode, raw_words_send_a_bit_and_only_the_words_that_differ) {
    TestArena arena;
    CodeExample ex(&arena, true);
    const u32 base[4] = {3, 10, 5, 7}, now[4] = {3, 10, 5, 8};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    CodeStream s;
    // Presence 2, change word zigzag(0 - 2) = 3 in 4 bits, then 0 for word 2 and 1 + 32 bits for word 3.
    EXPECT_EQ(s.encode(&ex.type, 0, now, &b), 2u + 4u + 1u + 33u);
    u32 out[4], change[30];
    ASSERT_EQ(s.decode(&ex.type, 0, &b, out, change), 1u);
    EXPECT_EQ(memcmp(out, now, sizeof now), 0);
}

TEST(NetGhostCode, a_filtered_change_keeps_the_baseline_value) {
    TestArena arena;
    net_test::Types types(arena.get());
    const NetGhostType* player = &types.types[1];
    // Flag (field 2) goes to the owner only: set 0 drops its change.
    const u32 base[9] = {3, 1, 2, 3, 4, 5, 6, 7, 100}, now[9] = {3, 1, 2, 3, 4, 5, 6, 7, 200};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    for (u32 filter : {0u, 1u}) {
        CodeStream s;
        s.encode(player, filter, now, &b);
        u32 out[9], change[30];
        ASSERT_EQ(s.decode(player, filter, &b, out, change), 1u);
        EXPECT_EQ(out[8], filter == 0 ? 100u : 200u) << filter;
    }
}

TEST(NetGhostCode, extrapolation_predicts_steady_motion_and_wraps_in_64_bits) {
    TestArena arena;
    net_test::Types types(arena.get());
    const NetGhostType* mover = &types.types[0];
    struct Case {
        const char* name;
        u32 s2, s1, s0, now;
        i32 weight0, weight1;
        u32 bits;  // bits of the word's delta when it was predicted exactly: 2
    } cases[] = {
        {"steady", 100, 110, 120, 130, 16, 16, 2},
        {"steady_with_spacing", 100, 110, 130, 150, 32, 16, 2},
        {"equal_error_keeps_baseline", 100, 100, 110, 120, 16, 16, 8},  // |e| == |d1|: predicts s0, zigzag 19
        // Words are signed: +8 steps across 2^31 are a jump of -2^32 + 8, so s0 is the prediction.
        {"signed_wrap_is_not_steady", 0x7FFFFFF0u, 0x7FFFFFF8u, 0x80000000u, 0x80000008u, 16, 16, 7},
    };
    for (const Case& c : cases) {
        u32 w2[7] = {c.s2}, w1[7] = {c.s1}, w0[7] = {c.s0}, now[7] = {c.now};
        NetBaselineWeights b = {w0, w1, w2, 1, c.weight0, c.weight1};
        CodeStream s;
        // Word 0 changes in both steps, so the change mask is predicted: 2 bits of mask delta. Its
        // field's other two words go along, unchanged: 2 bits each.
        EXPECT_EQ(s.encode(mover, 0, now, &b), 2u + c.bits + 4u) << c.name;
        u32 out[7], change[30];
        ASSERT_EQ(s.decode(mover, 0, &b, out, change), 1u) << c.name;
        EXPECT_EQ(out[0], c.now) << c.name;
    }
}

// With evenly spaced baselines a word is predicted one step on only while the error of a steady
// step is smaller than the step: not at either equal error (unchanged then moving, a step twice
// the next), and on either side of them and across signs as the magnitudes say. The word moves
// one step on, so a prediction costs 2 bits; read with room after the record or at the end of the
// data, it comes back.
TEST(NetGhostCode, evenly_spaced_extrapolation_predicts_only_below_the_equal_errors) {
    TestArena arena;
    net_test::Types types(arena.get());
    const NetGhostType* mover = &types.types[0];
    struct Case {
        const char* name;
        u32 s2, s1, s0;
        u32 predicts;
    } cases[] = {
        {"steady", 100, 110, 120, 1},
        {"unchanged_then_moving", 100, 100, 110, 0},
        {"step_twice_the_next", 100, 120, 130, 0},
        {"step_twice_the_next_falling", 140, 120, 110, 0},
        {"just_under_twice", 100, 119, 130, 1},
        {"just_over_twice", 100, 121, 130, 0},
        {"slowing", 100, 130, 150, 1},
        {"reversing", 100, 110, 100, 0},
        {"steady_across_zero", 5, 0xFFFFFFFBu, 0xFFFFFFF1u, 1},
        {"extremes", 0x80000000u, 0x7FFFFFFFu, 0x80000001u, 0},
    };
    for (const Case& c : cases) {
        const u32 now0 = c.s0 + (c.s0 - c.s1);
        u32 w2[7] = {c.s2}, w1[7] = {c.s1}, w0[7] = {c.s0}, now[7] = {now0};
        NetBaselineWeights b = {w0, w1, w2, 1, 16, 16};
        CodeStream s;
        // The mask's delta (2 bits), the word's, its field's two unchanged words (2 bits each).
        const u32 bits = s.encode(mover, 0, now, &b);
        EXPECT_EQ(bits == 2u + 2u + 4u, c.predicts == 1) << c.name << ": " << bits << " bits";
        const u32 size = bit_writer_flush(&s.w);
        for (u32 room : {0u, 1u}) {
            BitReader r;
            bit_reader_init(&r, s.buf, room ? (u32)sizeof s.buf : size);
            u32 out[7], change[30];
            ASSERT_EQ(net_ghost_decode(mover, 0, &b, &r, out, change), 1u) << c.name;
            EXPECT_EQ(out[0], now0) << c.name << (room ? " with room" : " at the end");
        }
    }
}

TEST(NetGhostCode, most_negative_difference_takes_38_bits) {
    TestArena arena;
    net_test::Types types(arena.get());
    u32 base[7] = {5}, now[7] = {0x80000005u};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    CodeStream s;
    EXPECT_EQ(s.encode(&types.types[0], 0, now, &b), 3u + 38u + 4u)
        << "change word zigzag(-1) = 1, class 15, then the field's two unchanged words";
    u32 out[7], change[30];
    ASSERT_EQ(s.decode(&types.types[0], 0, &b, out, change), 1u);
    EXPECT_EQ(out[0], 0x80000005u);
}

TEST(NetGhostCode, truncated_stream_fails_and_counts_nothing) {
    TestArena arena;
    NetCodes codes;
    net_codes_init(&codes, &net_test::k_registry, nullptr, 0, 1, arena.get());
    net_test::Types types(arena.get(), &codes);
    u32 now[9] = {3, 100, 200, 300, 1, 2, 3, 4, 9};
    NetBaselineWeights none = {};
    CodeStream s;
    u32 bits = s.encode(&types.types[1], 3, now, &none);
    u64 counted = 0;
    for (u32 i = 0; i < codes.class_count * 2 * NET_VALUE_SYMBOLS; i++) counted += codes.counters[i];
    EXPECT_GT(counted, 0u) << "writing counts";
    memset(codes.counters, 0, sizeof(u64) * codes.class_count * 2 * NET_VALUE_SYMBOLS);
    bit_writer_flush(&s.w);
    BitReader r;
    ASSERT_GT(bits, 100u);
    bit_reader_init(&r, s.buf, 4);  // inside the third state word
    u32 out[9], change[30];
    EXPECT_EQ(net_ghost_decode(&types.types[1], 3, &none, &r, out, change), 0u);
    u64 read_counted = 0;
    for (u32 i = 0; i < codes.class_count * 2 * NET_VALUE_SYMBOLS; i++) read_counted += codes.counters[i];
    EXPECT_LT(read_counted, counted) << "values from past the end are not counted";
    net_codes_free(&codes, arena.get());
}

TEST(NetGhostCode, random_states_round_trip_with_every_filter_and_baseline_depth) {
    TestArena arena;
    net_test::Types types(arena.get());
    Pcg32 g;
    pcg32_seed(&g, 0x131, 1);
    for (u32 round = 0; round < 400; round++) {
        u32 type = round & 1;
        const NetGhostType* t = &types.types[type];
        u32 states[4][9];
        for (auto& st : states) {
            for (u32 j = 0; j < t->value_count; j++) st[j] = pcg32_next(&g) >> pcg32_range_u32(&g, 0, 32);
            if (t->first_value) st[0] = pcg32_range_u32(&g, 0, 4);
        }
        u32 depth = pcg32_range_u32(&g, 0, 4);
        NetBaselineWeights b = {depth > 0 ? states[1] : nullptr, depth > 1 ? states[2] : nullptr,
                                depth > 2 ? states[3] : nullptr, depth > 2,
                                (i32)pcg32_range_u32(&g, 0, 40), (i32)pcg32_range_u32(&g, 0, 40)};
        u32 filter = pcg32_range_u32(&g, 0, 5);
        CodeStream s;
        s.encode(t, filter, states[0], &b);
        u32 out[9], change[30];
        ASSERT_EQ(s.decode(t, filter, &b, out, change), 1u);
        if (t->first_value) {
            ASSERT_EQ(out[0], states[0][0]);
        }
        for (u32 j = t->first_value; j < t->value_count; j++) {
            u32 present = !t->first_value || ((states[0][0] >> t->value_component[j]) & 1);
            u32 f = t->value_field[j];
            u32 sent = (t->field_masks[filter][f / 32] >> (f % 32)) & 1;
            u32 before = depth && (!t->first_value || ((states[1][0] >> t->value_component[j]) & 1));
            u32 want = !present ? 0 : sent ? states[0][j] : before ? states[1][j] : 0;
            ASSERT_EQ(out[j], want) << "round " << round << " word " << j;
        }
    }
}

namespace {

// The mover's transform beside a raw flag, without a presence word.
NET_GHOST(k_flagged_mover, .name = "FlaggedMover", .components = {&net_test::k_transform, &net_test::k_flag},
          .component_count = 2);

// Types without a presence word of 1 to 13 words (the flat decode lays out each count up to 8 as a
// form of its own and loops over the runs past it), with fields of one and of several words and raw
// words among the coded ones.
const u8 k_wide_fields[12] = {0, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 4};
const u8 k_wide_classes[12] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1};
const u8 k_mixed_fields[3] = {0, 1, 1};
const u8 k_mixed_classes[3] = {0, 1, 0};
const NetComponentDesc k_one_word = {
    .name = "OneWord", .size = 4, .align = 4, .word_count = 1, .field_count = 1, .word_field = k_code_fields,
    .word_class = k_code_classes};
const NetComponentDesc k_mixed_words = {
    .name = "MixedWords", .size = 12, .align = 4, .word_count = 3, .field_count = 2, .word_field = k_mixed_fields,
    .word_class = k_mixed_classes};
const NetComponentDesc k_wide_words = {
    .name = "WideWords", .size = 48, .align = 4, .word_count = 12, .field_count = 5, .word_field = k_wide_fields,
    .word_class = k_wide_classes};
NET_GHOST(k_one_word_ghost, .name = "OneWordGhost", .components = {&k_one_word}, .component_count = 1);
NET_GHOST(k_mixed_ghost, .name = "MixedGhost", .components = {&k_mixed_words}, .component_count = 1);
NET_GHOST(k_four_word_ghost, .name = "FourWordGhost", .components = {&k_one_word, &k_mixed_words},
          .component_count = 2);
NET_GHOST(k_wide_ghost, .name = "WideGhost", .components = {&k_wide_words}, .component_count = 1);
NET_GHOST(k_widest_ghost, .name = "WidestGhost", .components = {&k_one_word, &k_wide_words}, .component_count = 2);

}  // namespace

// A record read with room after it (one wide load per value) and read up to the data's very end
// (the buffered reader) gives the same words, masks, end position and following bits, for types
// with and without raw words, every filter, every baseline depth and both weight kinds.
TEST(NetGhostCode, a_record_reads_alike_with_room_after_it_and_at_the_end_of_the_data) {
    TestArena arena;
    net_test::Types types(arena.get());
    const NetGhostDesc* descs[6] = {&k_flagged_mover,   &k_one_word_ghost, &k_mixed_ghost,
                                    &k_four_word_ghost, &k_wide_ghost,     &k_widest_ghost};
    NetGhostType more[6];
    net_ghost_types_register(more, descs, 6, nullptr, arena.get());
    const NetGhostType* kinds[7] = {&types.types[0], &more[0], &more[1], &more[2], &more[3], &more[4], &more[5]};
    for (const NetGhostType* t : kinds) ASSERT_NE(t->flat_run_count, 0u) << t->desc.name;
    const i32 weights[3][2] = {{16, 16}, {32, 16}, {16, 48}};
    Pcg32 g;
    pcg32_seed(&g, 0x136, 7);
    for (u32 round = 0; round < 7 * 300; round++) {
        const NetGhostType* t = kinds[round % 7];
        u32 states[4][16];
        for (auto& st : states) {
            for (u32 j = 0; j < t->value_count; j++) st[j] = pcg32_next(&g) >> pcg32_range_u32(&g, 0, 32);
        }
        if (round % 3 == 0) {  // steady motion, so extrapolation predicts
            for (u32 j = 0; j < t->value_count; j++) {
                states[1][j] = states[2][j] + 5;
                states[0][j] = states[1][j] + 5 + (u32)(round % 5);
            }
        }
        const u32 depth = pcg32_range_u32(&g, 0, 4);
        const i32* w = weights[round % 3];
        NetBaselineWeights b = {depth > 0 ? states[1] : nullptr, depth > 1 ? states[2] : nullptr,
                                depth > 2 ? states[3] : nullptr, depth > 2, w[0], w[1]};
        const u32 filter = pcg32_range_u32(&g, 0, 6), lead = pcg32_range_u32(&g, 0, 40);
        u8 buf[256] = {};
        BitWriter wr;
        bit_writer_init(&wr, buf, sizeof buf);
        bit_writer_write(&wr, 0x5A5A5A5A5Aull, lead);
        u32 scratch[30];
        net_ghost_encode(t, filter, states[0], &b, &wr, scratch);
        const u32 end = bit_writer_bits(&wr);
        net_write_v1(&wr, 12345);
        const u32 size = bit_writer_flush(&wr);
        ASSERT_FALSE(wr.overflow);
        u32 out[2][16], change[2][30], ok[2], at[2], after[2];
        for (u32 k = 0; k < 2; k++) {
            BitReader r;
            bit_reader_init(&r, buf, k == 0 ? (u32)sizeof buf : size);
            bit_reader_skip(&r, lead);
            memset(change[k], 0xEE, sizeof change[k]);
            ok[k] = net_ghost_decode(t, filter, &b, &r, out[k], change[k]);
            at[k] = bit_reader_bits_read(&r);
            after[k] = net_value_read_v1(&r);
        }
        const std::string where = std::string(t->desc.name) + " round " + std::to_string(round) + " depth " +
                                  std::to_string(depth);
        ASSERT_EQ(ok[0], 1u) << where;
        ASSERT_EQ(ok[1], 1u) << where;
        EXPECT_EQ(at[0], end) << where;
        EXPECT_EQ(at[1], end) << where;
        EXPECT_EQ(after[0], 12345u) << where;
        EXPECT_EQ(after[1], 12345u) << where;
        EXPECT_EQ(change[0][0], change[1][0]) << where;
        EXPECT_EQ(change[0][NET_MAX_MASK_WORDS], change[1][NET_MAX_MASK_WORDS]) << where;
        for (u32 j = 0; j < t->value_count; j++) ASSERT_EQ(out[0][j], out[1][j]) << where << " word " << j;
    }
    net_ghost_types_free(more, 6, arena.get());
}

// Codes that count what they read keep counting with room after the record.
TEST(NetGhostCode, counting_codes_count_a_record_read_with_room_after_it) {
    TestArena arena;
    NetCodes codes;
    net_codes_init(&codes, &net_test::k_registry, nullptr, 0, 1, arena.get());
    net_test::Types types(arena.get(), &codes);
    u32 base[7] = {1, 2, 3, 4, 5, 6, 7}, now[7] = {9, 2, 3, 4, 5, 6, 8};
    NetBaselineWeights b = {base, nullptr, nullptr, 0, 0, 0};
    u8 buf[256] = {};
    BitWriter w;
    bit_writer_init(&w, buf, sizeof buf);
    u32 scratch[30];
    net_ghost_encode(&types.types[0], 0, now, &b, &w, scratch);
    bit_writer_flush(&w);
    const u64 all = (u64)codes.class_count * codes.lanes * 2 * NET_VALUE_SYMBOLS;
    memset(codes.counters, 0, sizeof(u64) * all);
    BitReader r;
    bit_reader_init(&r, buf, sizeof buf);
    u32 out[7], change[30];
    ASSERT_EQ(net_ghost_decode(&types.types[0], 0, &b, &r, out, change), 1u);
    u64 counted = 0;
    for (u64 i = 0; i < all; i++) counted += codes.counters[i];
    EXPECT_EQ(counted, 1u + 7u) << "the change word and the seven words of both changed fields";
    EXPECT_EQ(out[0], 9u);
    EXPECT_EQ(out[6], 8u);
    net_codes_free(&codes, arena.get());
}
