// Far field model and message bits: derived layout values, quantisation, extrapolation, sample
// renewal, chain rings, and the wire bits of layout blocks, part headers and samples.
#include "engine/netcode/net_field.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

namespace {

// The bits written so far, in the order sent ("0"/"1" each).
std::string bits_of(const u8* bytes, u32 n) {
    // Bits come out lowest first within each byte, so the byte 0x05 read for 4 bits gives "1010".
    // Multi-bit values in the expected strings below are therefore written low bit first.
    std::string s;
    for (u32 i = 0; i < n; i++) s += (bytes[i / 8] >> (i % 8) & 1) ? '1' : '0';
    return s;
}

// Pairs a writer with the zeroed buffer it points into. Because the writer holds the address of
// this object's own buffer, a Bits must stay where it was built and not be copied.
struct Bits {
    u8 buffer[256] = {};
    BitWriter w;
    Bits() { bit_writer_init(&w, buffer, sizeof buffer); }
    std::string str() {
        // The count is taken before the flush, so the string covers exactly the bits written up to
        // here.
        u32 n = bit_writer_bits(&w);
        bit_writer_flush(&w);
        return bits_of(buffer, n);
    }
};

// Min x, y, z, then max x, y, z. Both layout tests on the message side use it together with 16384
// ghosts.
const f32 k_space[6] = {0, 0, 0, 1000, 100, 1000};

}  // namespace

// Each row gives settings, ghost count and space, then the values the layout must derive from
// them. A zero in the settings leaves the default: {1} gives a tile period of 12, while the third
// row's 200 and 10 come through unchanged.
TEST(NetFieldModel, derived_values_from_settings) {
    struct Case {
        const char* name;
        NetFieldSettings s;
        u32 max_ghosts;
        f32 space[6];
        // Rows are filled by position, so a new field must be added at the same place in each row.
        // Here p is checked against generation_length, g against fine_units and m against
        // fine_margin.
        u32 tile_period, far_period, reuse, capacity, p, generations, coarse_shift, fine_shift, g, m, fine_bits;
        // The far chain counts follow ghosts / 64 + 1: 63 gives 1, 64 gives 2 and 16384 gives 257.
        // Tiles follow from 16 units a side, rounded up: 1000 / 16 = 62.5 becomes 63, and 63 * 63
        // = 3969.
        u32 far_chains, tiles, coarse_x_bits, reach_grid;
    };
    const Case cases[] = {
        {"defaults at 60 Hz",
         {1},
         16384,
         {0, 0, 0, 1000, 100, 1000},
         12,
         60,
         480,
         80,
         60,
         18,
         9,
         6,
         512,
         33,
         10,
         257,
         3969,
         12,
         11},
        {"63 ghosts fit one far chain",
         {1},
         63,
         {0, 0, 0, 64, 10, 64},
         12,
         60,
         480,
         80,
         60,
         18,
         9,
         6,
         512,
         33,
         10,
         1,
         16,
         9,
         11},
        {"a tile period above 16 far periods keeps one link",
         {1, 0, 0, 0, 0, 0, 0, 200, 10, 0, 0},
         64,
         {0, 0, 0, 32, 10, 32},
         200,
         10,
         480,
         1,
         200,
         3,
         9,
         6,
         512,
         33,
         10,
         2,
         4,
         8,
         11},
        {"30 Hz",
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30},
         100,
         {-50, 0, -50, 50, 10, 50},
         6,
         30,
         240,
         80,
         30,
         18,
         9,
         6,
         512,
         33,
         10,
         2,
         49,
         9,
         11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetFieldLayout l;
        net_field_layout_make(&l, &c.s, c.space, c.max_ghosts);
        EXPECT_EQ(l.tile_period, c.tile_period);
        EXPECT_EQ(l.far_period, c.far_period);
        EXPECT_EQ(l.reuse_delay, c.reuse);
        // Matches 16 far periods' worth of tile periods: 16 * 60 / 12 = 80. With periods 200 and
        // 10 the division gives 0, and the row expects 1, since a ring needs at least one link.
        EXPECT_EQ(l.tile_capacity, c.capacity);
        EXPECT_EQ(l.generation_length, c.p);
        EXPECT_EQ(l.generation_count, c.generations);
        EXPECT_EQ(l.coarse.shift, c.coarse_shift);
        EXPECT_EQ(l.fine.shift, c.fine_shift);
        EXPECT_EQ(l.fine_units, c.g);
        EXPECT_EQ(l.fine_margin, c.m);
        // The fine width has to cover a tile plus its margin on both sides: 512 + 2 * 33 = 578
        // values, which need 10 bits.
        EXPECT_EQ(l.fine_bits, c.fine_bits);
        EXPECT_EQ(l.far_chains, c.far_chains);
        EXPECT_EQ(l.tile_count, c.tiles);
        EXPECT_EQ(l.chain_count, c.far_chains + c.tiles);
        // A 64-unit side in steps of 0.25 has 256 steps and so 257 end points, which is why that
        // row expects 9 bits and not 8.
        EXPECT_EQ(l.coarse_x_bits, c.coarse_x_bits);
        EXPECT_EQ(l.reach_grid, c.reach_grid);
        EXPECT_EQ(net_field_layout_complete(&l), 1u);
    }
}

// The scale drops by one for each halving of the cell: 0.25 gives 9, and 0.03125, three halvings
// smaller, gives 6. Results stay within 0 to 20, and NaN or a negative cell gives 0.
TEST(NetFieldModel, scale_and_width_helpers) {
    struct Case {
        f32 cell;
        u32 bits;
    } scales[] = {{0.25f, 9}, {0.03125f, 6}, {0.0001f, 0}, {1000.0f, 20}, {NAN, 0}, {-1.0f, 0}};
    for (auto& c : scales) EXPECT_EQ(net_field_scale_bits(c.cell), c.bits) << c.cell;
    // Here k is the number of bits that tell n values apart, with a floor of 1 even for 0 or 1
    // values and a ceiling of 31. 4096 values still fit in 12 bits, one more takes 13.
    struct W {
        u32 n, k;
    } widths[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4002, 12}, {4096, 12}, {4097, 13}, {0xFFFFFFFFu, 31}};
    for (auto& c : widths) EXPECT_EQ(net_field_bits_for(c.n), c.k) << c.n;
}

TEST(NetFieldModel, quantisation_clamps_what_has_no_integer) {
    // Finite values round to the nearest cell with halves going up: 1.124 / 0.25 = 4.496 gives 4,
    // 1.125 / 0.25 = 4.5 gives 5. A zero cell divides to infinity and clamps, except at the origin
    // itself, where 0 / 0 is NaN and gives 0. The clamps matter because converting an out-of-range
    // float to an integer is undefined in C++.
    struct Case {
        f32 v, origin, cell;
        i32 q;
    } cases[] = {
        {1.0f, 0, 0.25f, 4},
        {1.124f, 0, 0.25f, 4},
        {1.125f, 0, 0.25f, 5},
        {-0.2f, 0, 0.25f, -1},
        {NAN, 0, 0.25f, 0},
        {INFINITY, 0, 0.25f, INT32_MAX},
        {-INFINITY, 0, 0.25f, INT32_MIN},
        {1e30f, 0, 0.03125f, INT32_MAX},
        {1.0f, 0, 0.0f, INT32_MAX},
        {5.0f, 5.0f, 0.0f, 0},
    };
    for (auto& c : cases) EXPECT_EQ(net_field_quantize(c.v, c.origin, c.cell), c.q) << c.v << " / " << c.cell;
    // At shift 9 one velocity unit is 1/512 of a cell per tick, so this argument is exactly 2.5
    // units.
    EXPECT_EQ(net_field_quantize_velocity(0.25f / 512 * 2.5f, 9, 0.25f), 3);  // halves away from 0
    EXPECT_EQ(net_field_quantize_velocity(-0.25f / 512 * 2.5f, 9, 0.25f), -3);
    EXPECT_EQ(net_field_quantize_velocity(NAN, 9, 0.25f), 0);
    EXPECT_EQ(net_field_quantize_velocity(1e20f, 20, 0.25f), INT32_MAX);
}

TEST(NetFieldModel, prediction_and_extrapolation_agree) {
    NetFieldCodec c = {{0, 0, 0}, 0.25f, 9, 60, 0.25f};
    // The sample holds cells, velocity and the tick it was taken at. Over 10 ticks x moves 512 *
    // 10 / 512 = 10 cells and z moves -256 * 10 / 512 = -5, hence 110 and 195.
    NetFieldSample s = {{100, 4, 200}, {512, 0, -256}, 1000};  // +1 cell/tick on x, -0.5 on z
    i32 p[3];
    net_field_predict_cells(&s, 1010, 9, p);
    EXPECT_EQ(p[0], 110);
    EXPECT_EQ(p[1], 4);
    EXPECT_EQ(p[2], 195);
    f32 pos[3];
    // This call takes the ticks elapsed, 10, where the prediction above takes the absolute tick
    // 1010. The results agree once cells are scaled: 110 * 0.25 = 27.5 and 195 * 0.25 = 48.75.
    net_field_sample_position(&c, &s, 10, pos);
    EXPECT_FLOAT_EQ(pos[0], 27.5f);
    EXPECT_FLOAT_EQ(pos[2], 48.75f);
    // Shift 0 has no rounding term; large shifts are held below the word width.
    EXPECT_EQ(net_field_scale_shift(7, 3, 0), 21);
    // Half the divisor is added before shifting: (1 * 3 + 1) >> 1 = 2, where plain truncation
    // would give 1.
    EXPECT_EQ(net_field_scale_shift(1, 3, 1), 2);
    EXPECT_EQ(net_field_scale_shift(1, 1, 200), 0);
    // Ticks wrap past 0: one step after 0xFFFFFFFF is 1.
    NetFieldSample w = {{0, 0, 0}, {512, 0, 0}, 0xFFFFFFFFu};
    // Plain unsigned subtraction would give 1 - 0xFFFFFFFF = 2 ticks. One cell is expected because
    // the tick count passes over 0, so a prediction must not use the raw difference.
    net_field_predict_cells(&w, 1, 9, p);
    EXPECT_EQ(p[0], 1);
}

// The rows share one sample taken at tick 100 and vary one cause of renewal at a time. Age alone
// is such a cause: 3600 ticks later the sample is due even though the ghost never left its path.
TEST(NetFieldModel, a_sample_is_renewed_only_when_its_extrapolation_drifts) {
    NetFieldCodec c = {{0, 0, 0}, 0.25f, 9, 60, 0.25f};
    const f32 still[3] = {0, 0, 0};
    // The velocity quantises without remainder, so extrapolation adds no rounding drift of its own
    // and only dx or the velocity can take a row off the path.
    const f32 v[3] = {0.25f, 0, 0};  // exactly 512 units a tick
    f32 p0[3] = {10, 1, 10};
    NetFieldSample s = net_field_make_sample(&c, p0, v, 100);
    struct Case {
        const char* name;
        u32 tick;
        f32 dx;  // position beyond the exact path
        const f32* velocity;
        u32 force;
        u32 due;
    } cases[] = {
        {"on its path", 200, 0, v, 0, 0}, {"off its path by more than the tolerance", 200, 0.6f, v, 0, 1},
        {"forced", 200, 0, v, 1, 1},      {"3600 ticks on", 3700, 0, v, 0, 1},
        {"stopped", 200, 0, still, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A due sample is rewritten in place, so each row works on a copy; otherwise one renewal
        // would change the starting point of the rows after it.
        NetFieldSample t = s;
        // At tick 200 the exact path is at 10 + 0.25 * 100 = 35, and dx is added to that.
        f32 p[3] = {10 + 0.25f * (f32)(k.tick - 100) + k.dx, 1, 10};
        EXPECT_EQ(net_field_sample_due(&c, &t, p, k.velocity, k.tick, k.force), k.due);
        if (k.due) {
            EXPECT_EQ(t.tick, k.tick);
        }
    }
    // A still ghost keeps its sample while it stays in its cells.
    NetFieldSample z = net_field_make_sample(&c, p0, still, 100);
    // 10 / 0.25 is cell 40, and 10.1 / 0.25 = 40.4 still rounds to 40.
    f32 near[3] = {10.1f, 1, 10};
    EXPECT_EQ(net_field_sample_due(&c, &z, near, still, 300, 0), 0u);
    // 10.2 / 0.25 = 40.8 rounds to cell 41, so the sample is due although the ghost moved less
    // than one cell's width.
    f32 far[3] = {10.2f, 1, 10};
    EXPECT_EQ(net_field_sample_due(&c, &z, far, still, 300, 0), 1u);
}

// Link i lives in slot i % capacity while link_count keeps growing, so five pushes into three
// slots leave links 3, 4 and 2 in slots 0, 1 and 2.
TEST(NetFieldModel, chain_ring_keeps_base_ticks_and_running_delta_sums) {
    NetFieldChain ch = {};
    ch.capacity = 3;
    for (u32 i = 0; i < 5; i++) net_field_push_link(&ch, 10 + i, nullptr, 4 + i, nullptr, 100);
    EXPECT_EQ(ch.link_count, 5u);
    const NetFieldLink& newest = ch.links[4 % 3];
    EXPECT_EQ(newest.tick, 14u);
    EXPECT_EQ(newest.base_tick, 13u);
    // The sum of 30 still includes the 4 and 5 of overwritten links. Running sums let two
    // surviving links be subtracted: link 4's 30 less link 2's 15 is the 7 + 8 pushed between
    // them.
    EXPECT_EQ(newest.delta_sum, 4u + 5 + 6 + 7 + 8);
    EXPECT_EQ(ch.links[0].base_tick, 12u);  // link 3 overwrote link 0
    // Capacity has to survive the reset, because slots are found modulo it.
    net_field_chain_reset(&ch);
    EXPECT_EQ(ch.link_count, 0u);
    EXPECT_EQ(ch.capacity, 3u);
    net_field_push_link(&ch, 20, nullptr, 1, nullptr, 2);
    // Base tick 0 marks a link with no predecessor: the old newest tick, 14, must not leak into
    // the new run, and the delta sum starts over as well.
    EXPECT_EQ(ch.links[0].base_tick, 0u);
    EXPECT_EQ(ch.links[0].delta_sum, 1u);
    // Reuse of a freed slot waits out the delay, across the wrap too.
    EXPECT_EQ(net_field_reuse_allowed(0, 5, 480), 1u);
    // 579 - 100 = 479 ticks is one short of the delay, and 580 reaches it. A freed tick of 0, as
    // in the check above, means there is nothing to wait for.
    EXPECT_EQ(net_field_reuse_allowed(100, 579, 480), 0u);
    EXPECT_EQ(net_field_reuse_allowed(100, 580, 480), 1u);
    EXPECT_EQ(net_field_reuse_allowed(0xFFFFFF00u, 200, 480), 0u);
}

TEST(NetFieldMessage, v1_zigzag_and_chain_steps_in_the_order_sent) {
    struct Case {
        u32 v;
        const char* bits;
    } cases[] = {
        {0, "00"},
        {1, "010"},
        {351,
         "11010"
         "11111111"},
        {352,
         "11011"
         "0000000000"},
    };
    // The last two rows sit on either side of a class boundary: 351 is 96 + 255, all eight offset
    // bits set, and 352 opens the next class with ten zero offset bits. No value falls between
    // classes.
    for (auto& c : cases) {
        Bits b;
        net_write_v1(&b.w, c.v);
        EXPECT_EQ(b.str(), c.bits) << c.v;
    }
    // Zigzag gives small codes to small steps of either sign, which keeps chain steps short in
    // both directions.
    EXPECT_EQ(zigzag32(-1), 1u);
    EXPECT_EQ(zigzag32(1), 2u);
    // Parts for chains 5, a tick record, then chain 3: the record leaves the running chain at 5.
    Bits b;
    // The running chain is passed from header to header, as each one sends only the step from the
    // last. Writer and reader both start it at 0 and must go through the parts in the same order.
    u32 prev = 0;
    NetFieldPartHeader h5 = {NET_FIELD_PART_FULL, 5, 0, 0, 0, 0, 0, 0, 0};
    NetFieldPartHeader tr = {NET_FIELD_PART_TICKS, 0, 0, 0, 0, 0, 0, 0, 0};
    NetFieldPartHeader h3 = {NET_FIELD_PART_DELTA, 3, 1, 2, 0, 0, 0, 0, 0};
    net_field_write_part_header(&b.w, &h5, &prev);
    net_field_write_part_header(&b.w, &tr, &prev);
    net_field_write_part_header(&b.w, &h3, &prev);
    // kind 1 | step zigzag(5)=10 | age 0 | unfragmented | bits 0 | pad
    // kind 2 | age 0 | unfragmented | bits 0 | pad
    // kind 0 | step zigzag(-2)=3 | age 1 | base age 2 | unfragmented | bits 0 | pad
    EXPECT_EQ(b.str(), std::string("10") +
                           "1010"
                           "010" +
                           "00" + "0" + "00" + "00" + "01" + "00" + "0" + "00" + "0" + "00" +
                           "011"
                           "1" +
                           "010" +
                           "011"
                           "0" +
                           "0" + "00");
    bit_writer_flush(&b.w);
    BitReader r;
    bit_reader_init(&r, b.buffer, sizeof b.buffer);
    // The reader keeps its own running chain. All three parts carry 0 body bits, so the next
    // header starts directly after the padding of the one before.
    u32 rp = 0;
    NetFieldPartHeader got;
    const NetFieldPartHeader* want[] = {&h5, &tr, &h3};
    for (auto* w : want) {
        net_field_read_part_header(&r, &got, &rp);
        EXPECT_EQ(got.kind, w->kind);
        // A tick record sends no chain and reads back as 0, yet the delta part after it must still
        // come out as 5 - 2 = 3.
        EXPECT_EQ(got.chain, w->kind == NET_FIELD_PART_TICKS ? 0u : w->chain);
        EXPECT_EQ(got.age, w->age);
        EXPECT_EQ(got.base_age, w->base_age);
    }
}

TEST(NetFieldMessage, fragment_numbers_follow_the_fragment_bit) {
    Bits b;
    u32 prev = 0;
    NetFieldPartHeader h = {NET_FIELD_PART_FULL, 0, 0, 0, 1, 1, 2, 8001, 1};
    net_field_write_part_header(&b.w, &h, &prev);
    // kind 1 | step 0 | age 0 | fragmented | index 1 | count 2 | total 8001 | bits 1 | pad
    // 8001 is class 10 (base 5472): 111010 then 2529 in 15 bits.
    std::string total = "111010";
    for (u32 i = 0; i < 15; i++) total += ((8001 - 5472) >> i & 1) ? '1' : '0';
    std::string want = std::string("10") + "00" + "00" + "1" + "010" +
                       "011"
                       "0" +
                       total + "010";
    // Pads to a whole byte; the outer % 8 turns a pad of 8 into 0 when the length is already even.
    // Here 38 bits get 2 more.
    want += std::string((8 - want.size() % 8) % 8, '0');
    EXPECT_EQ(b.str(), want);
    BitReader r;
    // The reader is limited to the header's own 5 bytes, so the overrun check at the end proves
    // that nothing beyond them was read.
    bit_reader_init(&r, b.buffer, (u32)(want.size() / 8));
    NetFieldPartHeader got;
    u32 rp = 0;
    net_field_read_part_header(&r, &got, &rp);
    EXPECT_EQ(got.fragmented, 1u);
    EXPECT_EQ(got.index, 1u);
    EXPECT_EQ(got.count, 2u);
    EXPECT_EQ(got.total_bits, 8001u);
    EXPECT_EQ(got.bits, 1u);
    EXPECT_FALSE(r.overrun);
}

TEST(NetFieldMessage, layout_block_is_361_bits_in_field_order) {
    NetFieldSettings s = {1};
    NetFieldLayout l;
    net_field_layout_make(&l, &s, k_space, 16384);
    Bits b;
    net_field_write_layout(&b.w, &l);
    // An assert and not an expect, because the lambda below indexes the string by fixed positions
    // and a short block would send it past the end.
    ASSERT_EQ(bit_writer_bits(&b.w), NET_FIELD_LAYOUT_BITS);
    std::string bits = b.str();
    auto field = [&](u32 at, u32 n) {
        u64 v = 0;
        for (u32 i = 0; i < n; i++) v |= (u64)(bits[at + i] == '1') << i;
        return v;
    };
    f32 fine = 0.03125f;
    u32 fine_u;
    // Copies the float's bit pattern, so the comparison is on the exact bits sent and not on a
    // rounded value.
    memcpy(&fine_u, &fine, 4);
    EXPECT_EQ(field(0, 32) | field(32, 32) | field(64, 32), 0u);  // min x, y, z = 0
    EXPECT_EQ(field(96, 32), fine_u);
    EXPECT_EQ(field(192, 32), 257u);  // F
    EXPECT_EQ(field(224, 32), 512u);  // G
    EXPECT_EQ(field(256, 16), 63u);   // tiles x
    EXPECT_EQ(field(272, 16), 63u);   // tiles z
    EXPECT_EQ(field(288, 16), 12u);   // tile period
    EXPECT_EQ(field(304, 16), 60u);   // far period
    EXPECT_EQ(field(320, 5), 6u);     // fine shift
    EXPECT_EQ(field(325, 5), 9u);     // coarse shift
    EXPECT_EQ(field(330, 5), 12u);    // coarse x bits
    EXPECT_EQ(field(335, 5), 12u);    // coarse z bits
    EXPECT_EQ(field(340, 5), 10u);    // fine bits
    EXPECT_EQ(field(345, 16), 33u);   // M
    BitReader r;
    // 361 bits round up to 46 bytes.
    bit_reader_init(&r, b.buffer, 46);
    NetFieldLayout got;
    net_field_read_layout_block(&r, &got);
    EXPECT_EQ(net_field_layout_complete(&got), 1u);
    // The count must come out the same on the receiving side: 257 far chains plus 63 * 63 tiles,
    // 4226 in all.
    EXPECT_EQ(got.chain_count, l.chain_count);
    EXPECT_EQ(got.coarse.shift, 9u);
    EXPECT_EQ(got.fine.lookahead, 12u);
}

TEST(NetFieldMessage, layouts_beyond_the_caps_are_refused) {
    NetFieldSettings s = {1};
    NetFieldLayout base;
    net_field_layout_make(&base, &s, k_space, 16384);
    struct Case {
        const char* name;
        // Each edit spoils one property of an otherwise complete layout, so a refusal can be
        // traced to that property. The far chain row matters for wrapping: 0xFFFFFFF0 + 3969 in 32
        // bits is 3953, which would pass for a small chain count.
        void (*edit)(NetFieldLayout*);
    } cases[] = {
        {"65535 x 65535 tiles", [](NetFieldLayout* l) { l->tiles_x = l->tiles_z = 65535; }},
        {"tiles past the cap", [](NetFieldLayout* l) { l->tiles_x = 1024, l->tiles_z = 257; }},
        {"a chain count past the history marker", [](NetFieldLayout* l) { l->far_chains = 0xFFFFFFF0u; }},
        {"zero tile period", [](NetFieldLayout* l) { l->tile_period = 0; }},
        {"zero fine bits", [](NetFieldLayout* l) { l->fine_bits = 0; }},
        {"a NaN cell", [](NetFieldLayout* l) { l->coarse_cell = NAN; }},
        {"a shift past 20", [](NetFieldLayout* l) { l->fine.shift = 31; }},
    };
    for (const Case& c : cases) {
        NetFieldLayout l = base;
        c.edit(&l);
        EXPECT_EQ(net_field_layout_complete(&l), 0u) << c.name;
    }
}

TEST(NetFieldMessage, samples_and_deltas_round_trip) {
    const i32 zero[3] = {0, 0, 0};
    // The window starts one margin of 33 cells before tile 3 on x and tile 7 on z. The fine row's
    // z lies 30 cells before its tile, yet 3 cells into the window, so the offset sent is never
    // negative.
    const i32 window[3] = {512 * 3 - 33, 0, 512 * 7 - 33};
    struct Case {
        const char* name;
        NetFieldSample s;
        const i32* ref;
        u32 bx, bz;
    } cases[] = {
        {"still coarse", {{4001, -3, 17}, {0, 0, 0}, 500}, zero, 12, 12},
        {"moving coarse", {{12, 40, 4095}, {-700, 3, 1}, 480}, zero, 12, 12},
        {"fine in its window", {{512 * 3 + 100, 9, 512 * 7 - 30}, {64, 0, -64}, 499}, window, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bits b;
        // Ages are measured back from message tick 500. The still row has to use tick 500 itself:
        // its age isn't sent, so no other tick could come back.
        net_field_write_sample(&b.w, nullptr, &c.s, 500, c.ref, c.bx, c.bz);
        bit_writer_flush(&b.w);
        BitReader r;
        bit_reader_init(&r, b.buffer, sizeof b.buffer);
        NetFieldSample got = net_field_read_sample(&r, nullptr, 500, c.ref, c.bx, c.bz);
        EXPECT_EQ(memcmp(&got, &c.s, sizeof got), 0);
        NetFieldSample next = c.s;
        next.cell[0] += 3, next.cell[1] -= 1, next.velocity[2] += 5, next.tick = 560;
        i32 p[3];
        net_field_predict_cells(&c.s, 560, 9, p);
        // Keeps the +3 set above but puts it on top of the predicted cell, since a delta is coded
        // against the prediction at tick 560. In the moving row the prediction is 12 - 109 = -97,
        // so cells below 0 are covered too.
        next.cell[0] = p[0] + (next.cell[0] - c.s.cell[0]);
        next.cell[1] = p[1] - 1;
        next.cell[2] = p[2];
        Bits d2;
        net_field_write_sample_delta(&d2.w, nullptr, &c.s, &next, 9);
        bit_writer_flush(&d2.w);
        bit_reader_init(&r, d2.buffer, sizeof d2.buffer);
        // The new tick isn't part of the delta: the caller has to supply 560, as it does for the
        // prediction.
        NetFieldSample back = net_field_read_sample_delta(&r, nullptr, &c.s, 560, 9);
        EXPECT_EQ(memcmp(&back, &next, sizeof back), 0);
    }
    // A still sample carries no age: its bits end with the y-velocity flag.
    Bits b;
    NetFieldSample still = {{1, 0, 2}, {0, 0, 0}, 77};
    net_field_write_sample(&b.w, nullptr, &still, 500, zero, 4, 4);
    // x = 1 and z = 2 take four bits each, low bit first; three zero codes and the flag bring the
    // total to 15 bits.
    EXPECT_EQ(b.str(), std::string("1000") + "0100" + "00" + "00" + "00" + "0");
    // An unchanged sample's delta: four zero codes and a clear y flag.
    Bits d;
    NetFieldSample moving = {{1, 0, 2}, {512, 0, 0}, 100};
    NetFieldSample on = moving;
    // "Unchanged" means still on the predicted path, not in the same cell: after 10 ticks x is 11,
    // not 1.
    net_field_predict_cells(&moving, 110, 9, on.cell);
    on.tick = 110;
    net_field_write_sample_delta(&d.w, nullptr, &moving, &on, 9);
    EXPECT_EQ(bit_writer_bits(&d.w), 9u);
}
