// The endpoint's session table, handles and generations, event ring and close path, on a server
// endpoint over the loopback network.
#include "lib/net/net_endpoint.h"

#include <gtest/gtest.h>

#include "lib/net/net_loopback.h"
#include "lib/net/net_session.h"
#include "net_test_util.h"
#include "support/test_arena.h"
#include "support/test_counting_allocator.h"

namespace {

// SetUp only binds a loopback socket; each test makes the endpoint itself, through start() or by
// hand, because the size of the table or the allocator is part of what it checks.
struct NetEndpointTest : ::testing::Test {
    TestArena arena;
    CountingAllocator counted;  // for the tests that count what sessions leave behind
    NetLoopback lb;
    NetLoopbackPort port;
    NetSocket socket;
    NetEndpoint e;
    // Set once `e` has been initialised, so that TearDown does not deinit an endpoint that a test
    // never made.
    bool live = false;

    void SetUp() override {
        net_loopback_init(&lb, arena.get(), 4096);
        OsNetAddress a = net_test_addr("127.0.0.1", 1);
        net_loopback_bind(&socket, &lb, &port, &a);
    }
    void start(u32 max_sessions) {
        NetEndpointDesc d;
        net_endpoint_desc_default(&d);
        d.max_sessions = max_sessions;
        net_server_init(&e, &d, arena.get(), &socket, 1000, 1700000000);
        live = true;
    }
    void TearDown() override {
        // The endpoint goes before the loopback network, since it holds a socket bound to that
        // network.
        if (live) net_endpoint_deinit(&e);
        net_loopback_deinit(&lb);
    }
};

using NetEndpointDeathTest = NetEndpointTest;

TEST_F(NetEndpointTest, first_session_is_slot_0_generation_1_and_stale_handles_are_refused) {
    start(4);
    NetSession* s = net_session_alloc(&e, nullptr);
    ASSERT_NE(s, nullptr);
    u32 h = net_session_handle(s);
    // A handle carries the generation in its high 16 bits and the slot in its low 16, so slot 0 in
    // generation 1 reads 0x00010000.
    EXPECT_EQ(h, (1u << 16) | 0u);
    EXPECT_EQ(net_session_get(&e, h), s);
    EXPECT_EQ(s->control_stream, -1);
    EXPECT_EQ(s->channels[15].stream, -1);
    // The endpoint's clock starts at the 1000 µs given in start(), and the first quality time lies
    // one second later, at 1001000.
    EXPECT_EQ(s->next_quality_us, 1000u + 1000u * 1000u);
    net_session_free(&e, s);
    EXPECT_EQ(net_session_get(&e, h), nullptr);
    NetSession* again = net_session_alloc(&e, nullptr);
    EXPECT_EQ(again->slot, 0u);
    EXPECT_EQ(again->generation, 2u);
    // The old handle names the reused slot but an old generation: every operation ignores it.
    EXPECT_EQ(net_session_get(&e, h), nullptr);
    EXPECT_EQ(net_session_is_open(&e, h), 0);
    OsNetAddress peer;
    EXPECT_EQ(net_session_peer(&e, h, &peer), 0);
    // `again` now lives in the slot this handle names, so a close that looked at the slot alone
    // would end the wrong session.
    net_session_close(&e, h, "stale");
    EXPECT_EQ(again->state, (u32)NET_SESSION_CONNECTING);
    EXPECT_EQ(net_session_get(&e, NET_SESSION_NONE), nullptr);
    EXPECT_EQ(net_session_get(&e, (1u << 16) | 5u), nullptr);  // slot never made
}

TEST_F(NetEndpointTest, generation_wraps_from_65535_to_1_never_0) {
    start(1);
    NetSession* s = net_session_alloc(&e, nullptr);
    // Generation 1 plus 65534 rounds of free and alloc gives 65535. Each round has to get slot 0
    // back, because a fresh slot would begin its own count and the wrap would not be reached.
    for (u32 i = 1; i < 65535; i++) {
        net_session_free(&e, s);
        s = net_session_alloc(&e, nullptr);
        ASSERT_EQ(s->slot, 0u);
    }
    EXPECT_EQ(s->generation, 65535u);
    net_session_free(&e, s);
    s = net_session_alloc(&e, nullptr);
    EXPECT_EQ(s->generation, 1u);
    EXPECT_EQ(net_session_handle(s), 1u << 16);
}

TEST_F(NetEndpointTest, one_admitted_session_still_has_sixteen_spare_slots) {
    start(1);
    u32 made = 0;
    while (net_session_alloc(&e, nullptr)) made++;
    // The 1 session asked for plus 16 spare slots; the next alloc returns null, which ends the
    // loop.
    EXPECT_EQ(made, 17u);
    EXPECT_EQ(e.slot_limit, 17u);
}

TEST_F(NetEndpointTest, largest_table_never_encodes_the_none_handle) {
    start(NET_MAX_SESSIONS);
    // 65520 + 16 uses every value that the 16 slot bits of a handle can hold.
    EXPECT_EQ(e.slot_limit, 65536u);
    // Fill every slot; the top slot is 65535, whose generation wraps at 65534 so that its handle
    // never reads 0xFFFFFFFF.
    NetSession* last = nullptr;
    // Alloc returns null when the table is full, so `last` keeps the final session made, the one
    // in the top slot.
    for (NetSession* s; (s = net_session_alloc(&e, nullptr)) != nullptr;) last = s;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->slot, 65535u);
    EXPECT_EQ(net_session_get(&e, net_session_handle(last)), last);
    // Written directly to skip tens of thousands of reuses. The next three free and alloc rounds
    // then give 65534, 1 and 2.
    last->generation = 65533;
    const u16 expect[] = {65534, 1, 2};
    for (u16 g : expect) {
        net_session_free(&e, last);
        last = net_session_alloc(&e, nullptr);
        ASSERT_EQ(last->slot, 65535u);
        EXPECT_EQ(last->generation, g);
        EXPECT_NE(net_session_handle(last), NET_SESSION_NONE);
        EXPECT_EQ(net_session_get(&e, net_session_handle(last)), last);
    }
    EXPECT_EQ(net_session_get(&e, NET_SESSION_NONE), nullptr);
    // Every other slot still runs its generation up to 65535.
    NetSession* below = net_session_get(&e, (1u << 16) | 65534u);
    ASSERT_NE(below, nullptr);
    // One reuse takes this slot to 65535. Its handle is then 0xFFFFFFFE, still distinct from the
    // none handle, so it needs no early wrap.
    below->generation = 65534;
    net_session_free(&e, below);
    below = net_session_alloc(&e, nullptr);
    EXPECT_EQ(below->slot, 65534u);
    EXPECT_EQ(below->generation, 65535u);
}

TEST_F(NetEndpointDeathTest, max_sessions_past_the_cap_asserts) {
    // The statement runs in a child process, so `live` stays false here and TearDown leaves the
    // endpoint alone.
    EXPECT_DEATH(start(NET_MAX_SESSIONS + 1), "net: max_sessions 65521 above 65520");
}

TEST_F(NetEndpointTest, forty_events_queue_in_order_as_the_ring_grows) {
    start(4);
    for (u32 i = 0; i < 40; i++) {
        NetEvent ev = {};
        ev.kind = NET_EVENT_CONNECTED;
        // Serves as a sequence number to check the order by; no sessions with these handles exist.
        ev.session = i;
        net_endpoint_push_event(&e, &ev);
    }
    EXPECT_EQ(e.event_capacity, 64u);
    NetEvent out;
    for (u32 i = 0; i < 40; i++) {
        ASSERT_EQ(net_endpoint_poll_event(&e, &out), 1);
        EXPECT_EQ(out.session, i);
    }
    EXPECT_EQ(net_endpoint_poll_event(&e, &out), 0);
}

TEST_F(NetEndpointTest, server_close_keeps_63_characters_and_the_first_reason_and_code) {
    start(4);
    NetSession* s = net_session_alloc(&e, nullptr);
    u32 h = net_session_handle(s);
    char reason[101];
    memset(reason, 'r', 100);
    reason[100] = 0;
    net_session_close(&e, h, reason);
    EXPECT_EQ(s->reason_len, 63u);
    EXPECT_EQ(s->local_code, NET_CLOSE_BY_SERVER);
    // The session is not freed yet, so the handle still reaches it, but the reason already
    // recorded stays. Had either later call won, the length would be 6 for "second" or 12 for
    // "idle timeout".
    net_session_close(&e, h, "second");
    net_session_fail(&e, s, NET_CLOSE_TIMEOUT, "idle timeout");
    EXPECT_EQ(s->reason_len, 63u);
    EXPECT_EQ(s->local_code, NET_CLOSE_BY_SERVER);
    net_session_post_disconnect(&e, s);
    net_session_post_disconnect(&e, s);  // once per session
    NetEvent ev;
    ASSERT_EQ(net_endpoint_poll_event(&e, &ev), 1);
    EXPECT_EQ(ev.kind, (u32)NET_EVENT_DISCONNECTED);
    EXPECT_EQ(ev.code, (u32)NET_CLOSE_BY_SERVER);
    EXPECT_EQ(ev.by_peer, 0u);
    EXPECT_EQ(ev.reason_len, 63u);
    // The second post added nothing: one disconnect event was queued, and the poll above took it.
    EXPECT_EQ(net_endpoint_poll_event(&e, &ev), 0);
}

// A peer that leaves part way through a message: the bytes its stream held go with the session.
TEST_F(NetEndpointTest, a_session_freed_with_a_message_half_received_frees_the_bytes_it_held) {
    NetEndpointDesc d;
    net_endpoint_desc_default(&d);
    // Initialised without start(), which would take the memory from the arena, where the counter
    // does not see it.
    net_server_init(&e, &d, counted.get(), &socket, 1000, 1700000000);
    live = true;
    // Round 0 makes what the endpoint keeps for every later session; each later round must leave
    // the count where it found it.
    for (u32 round = 0; round < 4; round++) {
        // Taken before the session exists, so the comparison at the end of the round covers
        // everything from alloc to free.
        const long before = counted.live();
        NetSession* s = net_session_alloc(&e, nullptr);
        ASSERT_NE(s, nullptr);
        // Set by hand, as no handshake runs in this test.
        s->state = NET_SESSION_OPEN;
        // Stream 2, the client's first unidirectional stream: channel 1, then a 40-byte message
        // of which 10 bytes arrive.
        NetStreamIn* in = net_session_stream_state(&e, s, 2);
        ASSERT_NE(in, nullptr);
        // Channel 1, length 40, then 10 bytes of text: 30 are still to come, so the message cannot
        // be delivered.
        const u8 part[12] = {1, 40, 'h', 'a', 'l', 'f', ' ', 'w', 'a', 'y', ' ', 't'};
        net_session_stream_bytes(&e, s, in, part, sizeof part);
        EXPECT_EQ(s->state, (u32)NET_SESSION_OPEN);
        EXPECT_GT(in->length, 0u) << "the partial message waits in the stream";
        // The session's count spans its streams; with a single stream holding data the two are
        // equal.
        EXPECT_EQ(s->recv_buffered, in->length);
        // Releasing the streams comes before the free, so the count can still be read from a live
        // session.
        net_session_release_streams(&e, s);
        EXPECT_EQ(s->recv_buffered, 0u) << "the bytes held left the session's count with their stream";
        net_session_free(&e, s);
        if (round > 0) {
            EXPECT_EQ(counted.live(), before) << "round " << round;
        }
    }
}

}  // namespace
