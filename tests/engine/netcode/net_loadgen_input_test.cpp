// The load generator's command packets read back by the server's own readers (acknowledgements,
// the repeated inputs of the last stored ticks, command ticks across the wrap, view records), and
// the input view's order and component accessor.
#include <gtest/gtest.h>
#include <string.h>

#include <bit>
#include <vector>

#include "engine/netcode/net_client.h"
#include "net_loadgen_types.h"

using namespace net_loadgen_test;

namespace {

// ---- Command packets and the input view ----

InputLog g_offline_inputs;

void with_inputs(NetLoadgenDesc* d) {
    d->input_callback = bot_input;
    d->input_user_data = &g_offline_inputs;
    d->input_redundancy = 4;
}

// A command packet as the server reads it: the header, then the one entry's input history.
struct ReadBack {
    NetCommandHeader h = {};
    u32 entries = 0, ghost = 0, spawn_tick = 0, count = 0;
    u32 ticks[32] = {}, words[64] = {};
    u32 bits_left = 0;
};

ReadBack read_back(const NetLoadgen* g, const u8* bytes, u32 n) {
    ReadBack out;
    BitReader r;
    bit_reader_init(&r, bytes + 1, n - 1);
    EXPECT_EQ(bytes[0], NET_MESSAGE_COMMAND);
    EXPECT_EQ(net_client_header_read(&r, &out.h), 1u);
    if (out.h.input_tick) {
        out.entries = net_value_read_v1(&r);
        if (out.entries == 1) {
            out.ghost = net_value_read_v1(&r);
            out.spawn_tick = net_tick_offset(out.h.input_tick, -unzigzag32(net_value_read_v1(&r)));
            const u32 bits = net_value_read_v1(&r);
            const u32 end = bit_reader_bits_read(&r) + bits;
            out.count = net_input_stream_read(&r, &g->codes, &g->ghost_types[0], out.h.input_tick, out.ticks, out.words);
            EXPECT_EQ(bit_reader_bits_read(&r), end);
        }
    }
    out.bits_left = bit_reader_bits_left(&r);
    return out;
}

TEST(NetLoadgenInputs, packets_carry_the_acknowledgements_and_the_inputs_of_the_last_ticks_stored) {
    Offline o(0, with_inputs);
    NetLoadgenPlayer* p = o.p();
    auto write = [&](u32 tick) {
        const u32 n = net_loadgen_write_commands(o.g, o.lane(), p, 0, tick);
        EXPECT_GT(n, 0u);
        return read_back(o.g, o.lane()->send_buf, n);
    };
    // No own ghost: the header alone, input tick 0 and not final, with what was received.
    p->last_tick = 7;
    p->received[0] = 0x5;
    p->blocks = 3;
    p->field_seq = 9;
    p->field_mask = 0x11;
    p->snapshot_epoch = 42;
    ReadBack b = write(8);
    EXPECT_EQ(b.h.input_tick, 0u);
    EXPECT_EQ(b.h.final, 0u);
    EXPECT_EQ(b.h.epoch, 42u) << "without a sight the snapshots' epoch byte goes back";
    EXPECT_EQ(b.h.snapshot_tick, 7u);
    EXPECT_EQ(b.h.receipts[0], 0x5u);
    EXPECT_EQ(b.h.blocks, 3u);
    EXPECT_EQ(b.h.field.sequence, 9u);
    EXPECT_EQ(b.h.field.mask, 0x11u);
    EXPECT_LT(b.bits_left, 8u) << "nothing follows the header";
    EXPECT_EQ(p->history, nullptr);
    // Owning a ghost: inputs of ticks 10, 11, 12 and 14; the packet of 14 repeats 12, 11, 10.
    p->own_ghost = 4;
    p->own_type = 0;
    p->own_spawn_tick = 5;
    for (u32 t : {10u, 11u, 12u}) write(t);
    b = write(14);
    EXPECT_EQ(b.h.input_tick, 14u);
    EXPECT_EQ(b.h.final, 1u);
    EXPECT_EQ(b.entries, 1u);
    EXPECT_EQ(b.ghost, 4u);
    EXPECT_EQ(b.spawn_tick, 5u);
    ASSERT_EQ(b.count, 4u);
    const u32 want[4] = {14, 12, 11, 10};
    for (u32 k = 0; k < 4; k++) {
        EXPECT_EQ(b.ticks[k], want[k]);
        EXPECT_EQ(b.words[2 * k], pattern(want[k], 0).axis);
        EXPECT_EQ(b.words[2 * k + 1], pattern(want[k], 0).buttons);
    }
    EXPECT_EQ(p->input_packets, 4u);
    // The command tick: the newest snapshot moved on by the elapsed ticks in plain 32-bit sums; only
    // the lead's addition skips the tick 0.
    struct Tick {
        u32 step;
        i32 offset;
        u32 lead, want;
    } ticks[] = {
        {100, -2, 3, 101},
        {5, -10, 10, 6},                  // 0xFFFFFFFB + 10 passes 0: one more
        {0xFFFFFFF0u, 0x20, 0, 0x10},     // the plain sum wraps without a skip
        {0xFFFFFFF0u, 0x0F, 1, 1},        // 0xFFFFFFFF + 1
    };
    for (const Tick& t : ticks) {
        p->tick_offset = t.offset;
        p->input_lead = t.lead;
        EXPECT_EQ(write(t.step).h.input_tick, t.want) << t.step << " " << t.offset << " " << t.lead;
    }
    // Lag-compensated: the view records of the ticks that hold one come before the entry, each
    // claiming the newest snapshot as both shown ticks.
    Offline lag(0, [](NetLoadgenDesc* d) {
        with_inputs(d);
        d->registry = &k_bot_lag_registry;
    });
    NetLoadgenPlayer* q = lag.p();
    q->last_tick = 9;
    q->own_ghost = 2;
    q->own_type = 0;
    q->own_spawn_tick = 3;
    for (u32 t : {10u, 11u, 12u}) net_loadgen_write_commands(lag.g, lag.lane(), q, 0, t);
    const u32 n = net_loadgen_write_commands(lag.g, lag.lane(), q, 0, 14);
    BitReader r;
    bit_reader_init(&r, lag.lane()->send_buf + 1, n - 1);
    NetCommandHeader h;
    ASSERT_EQ(net_client_header_read(&r, &h), 1u);
    ASSERT_EQ(net_value_read_v1(&r), 3u) << "ticks 14, 12 and 11 of the four";
    u32 previous = 14;
    for (u32 want : {14u, 12u, 11u}) {
        const u32 at = net_tick_sub(previous, net_value_read_v1(&r));
        EXPECT_EQ(at, want);
        EXPECT_EQ(unzigzag32(net_value_read_v1(&r)), 0) << "the newest snapshot";
        EXPECT_EQ(unzigzag32(net_value_read_v1(&r)), 0) << "shown as the interpolation tick";
        EXPECT_EQ(bit_reader_read_u32(&r, 16), 0u);
        previous = at;
    }
    EXPECT_EQ(net_value_read_v1(&r), 1u) << "then the ghost entry";
    EXPECT_EQ(net_value_read_v1(&r), 2u);
    EXPECT_EQ(r.overrun, 0u);
    // A new own ghost forgets the old one's inputs: the connect and own-ghost paths zero the slots.
    memset(p->history, 0, 4 * NET_LOADGEN_HISTORY);
    p->tick_offset = 0;
    p->input_lead = 0;
    b = write(300);
    EXPECT_EQ(b.count, 1u);
}

TEST(NetLoadgenInputs, the_view_sorts_by_distance_to_the_own_ghost_and_the_accessor_refuses_replaced_ghosts) {
    Offline o(4);
    const NetLoadgen* g = o.g;
    auto at = [](f32 x, f32 z) {
        static u32 w[4];
        w[0] = std::bit_cast<u32>(x);
        w[1] = std::bit_cast<u32>(1.0f);
        w[2] = std::bit_cast<u32>(z);
        w[3] = 0;
        return (const u32*)w;
    };
    // Store order: marker 1, bot 2 (far), own bot 3, marker 4, bot 5 (near). The own ghost comes
    // third and the sight still keeps four others.
    Crafted c(10);
    c.removals({}).chunk_removals({}).count(5).group(5);
    c.spawn(g, 0, 1, 10, 0, 1).spawn_words(g, 0, 0, 10, 0, at(50, 0)).spawn_words(g, 0, 0, 10, 1, at(0, 0));
    c.spawn(g, 0, 1, 10, 0, 2).spawn_words(g, 0, 0, 10, 0, at(3, 4));
    ASSERT_EQ(feed(o, c.done()), 1u);
    NetLoadgenInputContext ctx = {};
    net_loadgen_build_view(o.g, o.lane(), o.p(), &ctx);
    ASSERT_NE(ctx.own, nullptr);
    EXPECT_EQ(ctx.own->index, 3u);
    ASSERT_EQ(ctx.view_count, 4u) << "the own ghost is never among the others";
    const u32 order[4] = {5, 2, 1, 4};  // nearest first; unpositioned ones last in store order
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(ctx.views[k].index, order[k]) << k;
    EXPECT_EQ(ctx.views[0].x, 3.0f);
    EXPECT_EQ(ctx.views[0].z, 4.0f);
    EXPECT_EQ(ctx.views[2].has_position, 0u);
    net_server_test::SrvBody body = {};
    EXPECT_EQ(net_loadgen_view_component(&ctx, &ctx.views[1], &net_server_test::k_body, &body), 1u);
    EXPECT_EQ(body.p[0], 50.0f);
    EXPECT_EQ(net_loadgen_view_component(&ctx, &ctx.views[1], &k_bot_input, &body), 0u) << "not a component";
    // Ghost 2 is replaced by a newer one of the same index: the old view entry reads nothing.
    const NetLoadgenView old = ctx.views[1];
    Crafted r(11);
    r.removals({}).chunk_removals({}).count(1).group(1).spawn_words(g, 1, 0, 11, 0, at(60, 0));
    ASSERT_EQ(feed(o, r.done()), 1u);
    EXPECT_EQ(net_loadgen_view_component(&ctx, &old, &net_server_test::k_body, &body), 0u);
    NetLoadgenInputContext none = {};
    EXPECT_EQ(net_loadgen_view_component(&none, &old, &net_server_test::k_body, &body), 0u);
}

}  // namespace
