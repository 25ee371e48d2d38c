// RPCs: registry order by type hash, records through messages into entities, the fit rule at
// 1,190 and 1,191 payload bytes, per-tick and rate limits, refused checks, entity references
// limited to the connection's known ghosts, malformed messages closing the connection, the bound on
// what waits for a connection that is not ready, and a seeded fuzz of the receiver (the link test
// sends RPCs over the loopback network).
#include "engine/netcode/net_rpc.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"
#include "lib/rng.h"
#include "net_rpc_types.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

// Two fixtures carry most of the checks. RpcWorld has a registry, a limiter and a queue but no
// server: calls are encoded into the queue, written as one message and read straight back, so
// sender and receiver share one registry. RpcServer runs a server and forges client messages for
// the paths that need ghosts, chunks or connection state, while message_of lays down raw bits for
// malformed input and fuzz seeds. Delivered entities pile up in the registry's list until they are
// destroyed, so tests compare with an earlier count or read the last entry. The fuzz loop passes
// mutated messages to the function declared here.
int net_rpc_fuzz_one(const uint8_t* data, size_t size);

using namespace net_rpc_test;

namespace {

// The registry and limiter take their memory from the arena and are not freed one by one. The
// world is destroyed in the destructor body, which runs before the arena member goes away.
struct RpcWorld {
    TestArena arena;
    EcsWorld* world = ecs_world_create_default();
    NetRpcRegistry r;
    NetRpcLimiter l;
    // Lives across send calls: whatever one message could not take stays here and goes out first
    // in the next one.
    NetRpcQueue q = {};
    explicit RpcWorld(const NetComponentDesc* const* types = k_rpcs, u32 count = 2) {
        net_rpc_registry_init(&r, types, count, world, arena.get());
        net_rpc_limiter_init(&l, &r, 4, arena.get());
        // Starting at tick 1000 rather than 0 leaves enough idle ticks behind for a rated type's
        // bucket to be full, so the first messages of a test see the whole burst.
        net_rpc_limiter_tick(&l, 1000);
    }
    ~RpcWorld() { ecs_world_destroy(world); }
    // Queues the calls, writes one message, reads it as connection 2.
    u32 send(const std::vector<std::pair<const NetComponentDesc*, const void*>>& calls, NetRpcLimiter* limiter) {
        for (auto& c : calls) net_rpc_push(&q, &r, c.first, c.second, nullptr, arena.get());
        u8 buffer[NET_RPC_MESSAGE_BYTES];
        // Writes a single message, so a caller whose calls exceed NET_RPC_MESSAGE_BYTES gets only
        // the first part delivered; the limit test splits its 257 calls for this reason.
        u32 n = net_rpc_write_message(&q, buffer, sizeof buffer);
        // Returns 1 for a message that was read to its end, even when checks or limits dropped
        // calls from it, and 0 for one that was not accepted. A null limiter reads as a client
        // does.
        return net_rpc_receive(&r, world, buffer, n, 2, nullptr, arena.get(), limiter);
    }
    // The component index is the type's place in hash order, where Ping is 0 and Shot is 1, so
    // both accessors hold only for a registry of exactly these two types.
    const Shot* shot(u32 i) { return (const Shot*)ecs_get(world, r.delivered[i], r.components[1]); }
    // Dereferences without a null check, so entity i must be a Ping; i counts in the delivered
    // list, which also holds the other types.
    u32 ping(u32 i) { return *(const u32*)ecs_get(world, r.delivered[i], r.components[0]); }
};

// A message from raw fields: type byte, v1 count, then (index, bits, payload bits) entries.
std::vector<u8> message_of(u32 type_byte, u32 count, const std::vector<std::array<u32, 3>>& entries,
                           u32 drop_bits = 0) {
    // Room for 2,048 bits. The widest entry takes 15 + 16 + 32 = 63 bits, so about 30 of them fit.
    std::vector<u8> out(256);
    BitWriter w;
    bit_writer_init(&w, out.data(), (u32)out.size());
    bit_writer_write_u32(&w, type_byte, 8);
    net_write_v1(&w, count);
    for (auto& e : entries) {
        bit_writer_write_u32(&w, e[0], 15);
        bit_writer_write_u32(&w, e[1], 16);
        // The declared length and the bits written are separate: a length of 32 or more still
        // writes 32 payload bits.
        bit_writer_write_u32(&w, e[2], e[1] < 32 ? e[1] : 32);
    }
    // Cuts the message by bits, then rounds up to whole bytes, so as many as 7 of the dropped bits
    // can remain in the last byte. A row that needs a real cut has to drop more than that.
    u32 bits = bit_writer_bits(&w) - drop_bits;
    bit_writer_flush(&w);
    out.resize((bits + 7) / 8);
    return out;
}

}  // namespace

TEST(NetRpc, registry_orders_types_by_hash_whatever_the_listing) {
    const NetComponentDesc* const reversed[2] = {&k_ping, &k_shot};
    RpcWorld a, b(reversed, 2);
    for (NetRpcRegistry* r : {&a.r, &b.r}) {
        EXPECT_EQ(net_rpc_find(r, &k_ping), 0u);
        EXPECT_EQ(net_rpc_find(r, &k_shot), 1u);
    }
    // Carries the same name as the registered Shot, yet lookup compares the declaration itself and
    // answers 0xFFFFFFFF for not found. Registering the two side by side is what dies below.
    NET_RPC(stranger, .name = "NetTestShot", .type_hash = 0x900, .size = 4, .align = 4, .word_count = 1);
    EXPECT_EQ(net_rpc_find(&a.r, &stranger), 0xFFFFFFFFu) << "found only as the very same declaration";
    const NetComponentDesc* const twice[2] = {&k_shot, &stranger};
    EXPECT_DEATH(RpcWorld(twice, 2), "RPC NetTestShot registered twice");
    // Every slot holds the same type, so seeing the count message instead of the "registered
    // twice" one also shows that the count is checked first. The limit goes with the 15-bit type
    // index in each entry.
    std::vector<const NetComponentDesc*> many(32768, &k_ping);
    EXPECT_DEATH(RpcWorld(many.data(), 32768), "32768 RPC types \\(at most 32767\\)");
    // Filled in by hand with only a name and a hash, without what the NET_RPC macro sets up, which
    // is how registration tells it apart.
    static const NetComponentDesc plain = {.name = "NotRpc", .type_hash = 1};
    const NetComponentDesc* const not_rpc[1] = {&plain};
    EXPECT_DEATH(RpcWorld(not_rpc, 1), "NotRpc is not a NET_RPC");
}

TEST(NetRpc, calls_become_entities_with_their_value_and_connection) {
    RpcWorld w;
    Shot s = {0, 42, 0};
    u32 ping = 0xDEADBEEF;
    // Two types interleaved, so the checks below also show that entities come out in call order
    // and are not grouped by type.
    ASSERT_EQ(w.send({{&k_shot, &s}, {&k_ping, &ping}, {&k_shot, &s}}, &w.l), 1u);
    ASSERT_EQ(w.r.delivered_count, 3u);
    EXPECT_EQ(w.shot(0)->amount, 42);
    EXPECT_EQ(w.ping(1), 0xDEADBEEFu);
    EXPECT_EQ(((const NetRpcReceived*)ecs_get(w.world, w.r.delivered[2], w.r.received))->connection, 2u);
    EXPECT_EQ(w.q.used, 0u) << "the message took every record";
    // Takes the count from the front of the list: of Shot, Ping, Shot the first two go and old
    // index 2 becomes index 0. An index kept from before this call no longer names the same
    // entity.
    net_rpc_entities_destroy(&w.r, w.world, 2);
    EXPECT_FALSE(ecs_is_alive(w.world, 1));
    EXPECT_EQ(w.r.delivered_count, 1u);
    EXPECT_EQ(w.shot(0)->amount, 42) << "the rest moved to the front";
}

TEST(NetRpc, a_record_fits_an_empty_message_up_to_1190_payload_bytes) {
    // Raw words: 33 bits when non-zero, 1 when zero. 288 x 33 + 16 = 9520 bits (1,190 bytes);
    // 288 x 33 + 24 = 9528 bits (1,191 bytes).
    static u8 classes[312];
    memset(classes, 1, sizeof classes);
    NET_RPC(fits, .name = "Fits", .type_hash = 1, .size = 4 * 304, .align = 4, .word_count = 304,
            .word_class = classes);
    NET_RPC(over, .name = "Over", .type_hash = 2, .size = 4 * 312, .align = 4, .word_count = 312,
            .word_class = classes);
    const NetComponentDesc* const types[2] = {&fits, &over};
    RpcWorld w(types, 2);
    // Both types read from this one array. Words 0 to 287 are non-zero and the rest zero, which
    // leaves 304 - 288 = 16 zero words for the first type and 312 - 288 = 24 for the second.
    std::vector<u32> value(312, 0);
    for (u32 i = 0; i < 288; i++) value[i] = i + 1;
    // Sized by 5 bytes a word, more than the 33 bits a word can take, plus room for the 4-byte
    // header.
    u8 record[5 * 312 + 20];
    EXPECT_EQ(net_rpc_encode(&w.r, &fits, value.data(), nullptr, record), 4u + 1190);
    u32 header;
    memcpy(&header, record, 4);
    // The header packs the type index in the low 15 bits and the payload length in bits above it;
    // index 0 here because hash 1 sorts before hash 2.
    EXPECT_EQ(header, 0u | 9520u << 15);
    net_rpc_push(&w.q, &w.r, &fits, value.data(), nullptr, w.arena.get());
    net_rpc_push(&w.q, &w.r, &fits, value.data(), nullptr, w.arena.get());
    u8 buffer[NET_RPC_MESSAGE_BYTES];
    // ((38 + 9520) >> 3) + 6 = 1200 fits; the message is 8 + 2 + 31 + 9520 bits.
    EXPECT_EQ(net_rpc_write_message(&w.q, buffer, sizeof buffer), 1196u);
    EXPECT_EQ(w.q.used, 4u + 1190) << "the second waits for the next message";
    ASSERT_EQ(net_rpc_receive(&w.r, w.world, buffer, 1196, 0, nullptr, w.arena.get(), nullptr), 1u);
    ASSERT_EQ(w.r.delivered_count, 1u);
    // Word 287 is the last non-zero one, so a slip of one bit anywhere before it would show here.
    EXPECT_EQ(((const u32*)ecs_get(w.world, w.r.delivered[0], w.r.components[0]))[287], 288u);
    NetRpcQueue big = {};
    net_rpc_push(&big, &w.r, &over, value.data(), nullptr, w.arena.get());
    // By the same sum the larger type needs ((38 + 9528) >> 3) + 6 = 1201 bytes. It could never go
    // out in any message, so writing stops the program instead of leaving it to block the queue.
    EXPECT_DEATH(net_rpc_write_message(&big, buffer, sizeof buffer), "an RPC does not fit in 1200 bytes");
    // The second record was left in w.q by the first write and now has a message to itself.
    EXPECT_EQ(net_rpc_write_message(&w.q, buffer, sizeof buffer), 1196u);
    EXPECT_EQ(net_rpc_write_message(&w.q, buffer, sizeof buffer), 0u) << "an empty queue writes nothing";
}

TEST(NetRpc, limits_drop_and_count_per_tick_and_by_rate) {
    RpcWorld w;
    u32 ping = 7;
    Shot s = {0, 1, 0};
    // Rate 10 at 60 ticks per second: after a long idle time a burst of 10, then one every 6 ticks.
    std::vector<std::pair<const NetComponentDesc*, const void*>> eleven(11, {&k_ping, &ping});
    // The eleven calls share one tick: ten use up the burst and the last is dropped and counted,
    // while the message as a whole is still accepted.
    ASSERT_EQ(w.send(eleven, &w.l), 1u);
    EXPECT_EQ(w.r.delivered_count, 10u);
    // Stats are a flat array with NET_RPC_STATS counters per connection, and send reads as
    // connection 2, hence the 2 * offset.
    EXPECT_EQ(w.l.stats[2 * NET_RPC_STATS + NET_RPC_STAT_RATE], 1u);
    std::vector<u32> passed;
    for (u32 t = 1001; t <= 1012; t++) {
        net_rpc_limiter_tick(&w.l, t);
        u32 before = w.r.delivered_count;
        w.send({{&k_ping, &ping}}, &w.l);
        if (w.r.delivered_count > before) passed.push_back(t);
    }
    // The bucket is empty after tick 1000 and gains 10/60 of a call per tick, so a whole call is
    // there at 1006. Spending it starts the count again, which gives 1012; the refused tries in
    // between cost nothing.
    EXPECT_EQ(passed, (std::vector<u32>{1006, 1012}));
    // The 257th call of one tick is dropped whatever its type.
    net_rpc_limiter_tick(&w.l, 2000);
    u32 before = w.r.delivered_count;
    std::vector<std::pair<const NetComponentDesc*, const void*>> many(257, {&k_shot, &s});
    // Nine messages, eight of 30 calls and one of 17, all within tick 2000. The per-tick count
    // therefore has to add up across messages, not start again with each one.
    for (u32 k = 0; k < 257; k += 30) {
        std::vector<std::pair<const NetComponentDesc*, const void*>> part(many.begin() + k,
                                                                          many.begin() + (k + 30 < 257 ? k + 30 : 257));
        ASSERT_EQ(w.send(part, &w.l), 1u);
    }
    EXPECT_EQ(w.r.delivered_count - before, 256u);
    EXPECT_EQ(w.l.stats[2 * NET_RPC_STATS + NET_RPC_STAT_TICK], 1u);
}

// A connection's rated calls get their burst once a second of ticks has passed since tick 0,
// in the second half of the tick cycle and at its wrap too.
TEST(NetRpc, a_new_connection_gets_its_burst_at_any_later_tick) {
    // The high values have the top bit set or sit right at the wrap, where a signed or plain
    // comparison with tick 0 would take them for the past and leave the bucket empty.
    const u32 ticks[] = {1000, 0x7FFFFFFFu, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu};
    for (u32 tick : ticks) {
        RpcWorld w;
        // Jumps on from the 1000 set by the constructor, before anything has been received.
        net_rpc_limiter_tick(&w.l, tick);
        u32 ping = 7;
        std::vector<std::pair<const NetComponentDesc*, const void*>> eleven(11, {&k_ping, &ping});
        ASSERT_EQ(w.send(eleven, &w.l), 1u) << tick;
        EXPECT_EQ(w.r.delivered_count, 10u) << "tick " << tick;
        // Six ticks on, one more call has refilled (across the wrap as well).
        net_rpc_limiter_tick(&w.l, net_tick_add(tick, 6));
        w.send({{&k_ping, &ping}}, &w.l);
        EXPECT_EQ(w.r.delivered_count, 11u) << "tick " << tick;
    }
}

TEST(NetRpc, a_refused_check_drops_the_call_and_counts_it) {
    RpcWorld w;
    Shot good = {0, 3, 0}, bad = {0, -1, 0};
    // The bad call goes first, so the good one arriving shows that the reader consumed the refused
    // payload and stayed aligned for the next entry.
    ASSERT_EQ(w.send({{&k_shot, &bad}, {&k_shot, &good}}, &w.l), 1u) << "a refusal is not a malformed message";
    ASSERT_EQ(w.r.delivered_count, 1u);
    EXPECT_EQ(w.shot(0)->amount, 3);
    EXPECT_EQ(w.l.stats[2 * NET_RPC_STATS + NET_RPC_STAT_REFUSED], 1u);
    ASSERT_EQ(w.send({{&k_shot, &bad}}, nullptr), 1u);
    EXPECT_EQ(w.r.delivered_count, 1u) << "refused on a client (no limiter) too";
}

TEST(NetRpc, malformed_messages_are_refused_in_a_table) {
    struct Row {
        const char* what;
        std::vector<u8> bytes;
        u32 result;
        u32 entities;
        u32 logged;
    } rows[] = {
        {"another type byte", message_of(2, 1, {{0, 1, 0}}), 0, 0, 0},
        {"count 0", message_of(3, 0, {}), 1, 0, 0},
        {"ping of one zero bit", message_of(3, 1, {{0, 1, 0}}), 1, 1, 0},
        {"index past the types", message_of(3, 1, {{2, 1, 0}}), 0, 0, 1},
        {"length other than the bits read", message_of(3, 1, {{0, 2, 0}}), 0, 0, 1},
        {"second entry cut short", message_of(3, 2, {{0, 1, 0}, {0, 33, 1}}, 20), 0, 1, 1},
        {"count beyond the entries", message_of(3, 5, {{0, 1, 0}}), 0, 1, 1},
        {"empty", {}, 0, 0, 0},
    };
    // Each row gets a fresh world, since entities read before the fault stay delivered: the two
    // rows with result 0 and one entity expect exactly that. An empty message or another type byte
    // is turned away without a log line.
    for (const Row& row : rows) {
        RpcWorld w;
        TestLogCapture log;
        EXPECT_EQ(net_rpc_receive(&w.r, w.world, row.bytes.data(), (u32)row.bytes.size(), 1, nullptr, w.arena.get(),
                                  &w.l),
                  row.result)
            << row.what;
        EXPECT_EQ(w.r.delivered_count, row.entities) << row.what;
        EXPECT_EQ(log.lines.size(), row.logged) << row.what;
        if (row.logged) {
            EXPECT_EQ(log.last(), "netcode: a malformed RPC message from connection 1") << row.what;
        }
    }
}

namespace {

// A server whose registry carries the test RPCs.
inline const NetcodeRegistry k_rpc_server_registry = {net_server_test::k_server_types, 2, k_rpcs, 2};

// A server with one connection whose handshake is skipped by setting its flags directly. Messages
// from shoot enter through net_server_receive like those of a real client.
struct RpcServer : net_server_test::ServerWorld {
    u32 row;
    // chunk_size 0: individual ghosts; else tile mode with cells of that size.
    explicit RpcServer(f32 chunk_size = 0)
        : ServerWorld(1024,
                      [chunk_size](NetcodeServerDesc* d) {
                          d->registry = &k_rpc_server_registry;
                          d->chunk_size = chunk_size;
                      }),
          row(net_server_connection_open(server)) {
        server->connections[row].hello_seen = server->connections[row].ready = 1;
    }
    // A Shot naming (id, spawn tick) from the client, as connection row.
    u32 shoot(u32 id, u32 spawn_tick) {
        u8 record[40];
        NetRpcQueue q = {};
        // An entity reference travels as two words, ghost id and spawn tick, in the place of
        // Shot's 64-bit target; 5 is the amount. The raw type has the same three words but no
        // reference, so stale or invented ids go out unchanged.
        u32 words[3] = {id, spawn_tick, 5};
        // The client's words as they go out: its own mapping packed them already.
        NET_RPC(raw, .name = "Raw", .type_hash = 0x900, .size = 12, .align = 4, .word_count = 3,
                .word_class = k_shot_classes);
        NetRpcRegistry client = {};
        const NetComponentDesc* one[1] = {&raw};
        net_rpc_registry_init(&client, one, 1, world, &alloc);
        u32 n = net_rpc_encode(&client, &raw, words, nullptr, record);
        // The index fills the low 15 bits of the header and the length starts at bit 15, so on a
        // little-endian machine byte 0 holds index bits alone. Raw is index 0 in its own registry,
        // and changing this byte leaves the length intact.
        record[0] = 1;  // Shot's index in the server's registry
        // Appended as ready bytes because net_rpc_push would encode the record again with the
        // client's index.
        net_bytes_append(&q, record, n, &alloc);
        u8 message[64];
        u32 length = net_rpc_write_message(&q, message, sizeof message);
        net_rpc_registry_free(&client, &alloc);
        return net_server_receive(server, row, message, length);
    }
    const Shot* last_shot() {
        // Entities from earlier shots stay in the list until the next step, so only the last one
        // belongs to the latest shoot. Null when nothing is waiting.
        NetRpcRegistry* r = &server->rpc->registry;
        return r->delivered_count ? (const Shot*)ecs_get(world, r->delivered[r->delivered_count - 1], r->components[1])
                                  : nullptr;
    }
};

}  // namespace

TEST(NetRpcServer, references_resolve_only_to_ghosts_the_connection_holds) {
    RpcServer w;
    EcsEntity held = w.spawn(0, 10, 10), hidden = w.spawn(0, 200, 200);
    w.step(1);
    const NetGhost* gh = w.ghost_of(held);
    const NetGhost* gx = w.ghost_of(hidden);
    u32 ids[1] = {gh->id};
    NetKnownEntry sent = {0, NET_KNOWN_SENT, 0, 0};
    // Puts the ghost into the connection's known set as sent, in place of a snapshot. The hidden
    // ghost is just as alive on the server but gets no entry.
    net_known_merge(&w.server->connections[w.row].known, ids, &sent, nullptr, 1);
    struct Row {
        const char* what;
        u32 id, spawn;
        u64 want;
    } rows[] = {
        {"a ghost it was sent", gh->id, gh->spawn_tick, held},
        {"a live ghost kept from it", gx->id, gx->spawn_tick, 0},
        {"a held id with a stale spawn tick", gh->id, gh->spawn_tick + 1, 0},
        {"an id past max_ghosts", 5000, 1, 0},
    };
    for (const Row& row : rows) {
        // An unresolved reference is no reason to close the connection: the call is accepted and
        // delivered with target 0, so code that handles it must expect 0.
        ASSERT_EQ(w.shoot(row.id, row.spawn), 0u) << row.what;
        ASSERT_NE(w.last_shot(), nullptr);
        EXPECT_EQ(w.last_shot()->target, row.want) << row.what;
    }
    // Sending from the server packs the entity as its ghost reference.
    Shot out = {held, 9, 0};
    netcode_server_rpc_send(w.server, w.row, &k_shot, &out);
    u8 message[64];
    // Builds the message without removing anything from the queue; taken reports how many queue
    // bytes it covers. The last check of this test relies on those bytes still being there.
    u32 taken, n = net_server_rpc_message(w.server, w.row, message, sizeof message, &taken);
    ASSERT_GT(n, 0u);
    BitReader rd;
    bit_reader_init(&rd, message, n);
    bit_reader_read_u32(&rd, 8);
    EXPECT_EQ(net_value_read_v1(&rd), 1u);
    EXPECT_EQ(bit_reader_read_u32(&rd, 15), 1u);
    bit_reader_read_u32(&rd, 16);
    // Each word is coded as a delta from 0, so it reads back as the plain value: first the ghost
    // id, then the spawn tick.
    EXPECT_EQ(net_value_read_v1_delta(&rd, 0), gh->id);
    EXPECT_EQ(net_value_read_v1_delta(&rd, 0), gh->spawn_tick);
    netcode_server_rpc_send(w.server, 4, &k_shot, &out);
    EXPECT_EQ(w.server->rpc->queues[w.row].used, taken) << "a row past max_connections sends nothing";
}

// In tile mode a ghost that a held chunk carries is no longer in the known set: once the chunk went
// out it resolves, as the ghost's own calls reach the connection, while one outside does not.
TEST(NetRpcServer, references_resolve_to_ghosts_of_the_chunks_the_connection_holds) {
    RpcServer w(16);
    const f32 eye[3] = {8, 0, 8};
    netcode_server_set_view(w.server, w.row, eye, 40);
    EcsEntity near = w.spawn(0, 4, 4), far = w.spawn(0, 200, 200);
    w.step(1);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    // Gives the connection its chunks directly. The step before it has to come first, since the
    // ghosts it places in chunks are made there.
    net_conn_update_chunks(w.server, w.row, 1, 1, temp_arena_get(nullptr));
    temp_scope_end(scope);
    const NetGhost* gn = w.ghost_of(near);
    const NetGhost* gf = w.ghost_of(far);
    // The stored key is one above the chunk's own key, hence the - 1.
    NetConnChunk* chunk =
        net_conn_find_chunk(&w.server->connections[w.row], w.server->tiles.ghost_key[gn->id] - 1, gn->id);
    ASSERT_NE(chunk, nullptr);
    // Makes sure a match later on can only come from the chunk and not from the known set.
    ASSERT_LT(net_known_find(&w.server->connections[w.row].known, gn->id), 0);
    ASSERT_EQ(w.shoot(gn->id, gn->spawn_tick), 0u);
    EXPECT_EQ(w.last_shot()->target, 0u) << "a chunk not sent yet carries nothing the client holds";
    // Marks the chunk as sent at tick 1 without sending it. The shot above has to run before this,
    // while the value still says the chunk never went out.
    chunk->last_sent = 1;
    Shot s = {near, 4, 0};
    netcode_server_rpc_send_ghost(w.server, near, &k_shot, &s);
    EXPECT_GT(w.server->rpc->queues[w.row].used, 0u) << "the ghost's calls reach the connection";
    struct Row {
        const char* what;
        u32 id, spawn;
        u64 want;
    } rows[] = {
        {"a ghost of a held chunk", gn->id, gn->spawn_tick, near},
        {"a ghost of a chunk not held", gf->id, gf->spawn_tick, 0},
        {"a held chunk's ghost with a stale spawn tick", gn->id, gn->spawn_tick + 1, 0},
        {"an id past max_ghosts", 5000, 1, 0},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(w.shoot(row.id, row.spawn), 0u) << row.what;
        ASSERT_NE(w.last_shot(), nullptr);
        EXPECT_EQ(w.last_shot()->target, row.want) << row.what;
    }
}

TEST(NetRpcServer, a_ghost_call_goes_to_the_connections_that_hold_the_ghost) {
    RpcServer w;
    // Three connections separate the two conditions: w.row is ready and holds the ghost, other is
    // ready without it, and idle holds it without being ready.
    u32 other = net_server_connection_open(w.server), idle = net_server_connection_open(w.server);
    w.server->connections[other].hello_seen = w.server->connections[other].ready = 1;
    EcsEntity a = w.spawn(0, 10, 10);
    w.step(1);
    u32 ids[1] = {w.ghost_of(a)->id};
    NetKnownEntry sent = {0, NET_KNOWN_SENT, 0, 0};
    net_known_merge(&w.server->connections[w.row].known, ids, &sent, nullptr, 1);
    net_known_merge(&w.server->connections[idle].known, ids, &sent, nullptr, 1);
    Shot s = {a, 4, 0};
    netcode_server_rpc_send_ghost(w.server, a, &k_shot, &s);
    EXPECT_GT(w.server->rpc->queues[w.row].used, 0u);
    EXPECT_EQ(w.server->rpc->queues[other].used, 0u) << "it does not hold the ghost";
    EXPECT_EQ(w.server->rpc->queues[idle].used, 0u) << "it is not ready";
    u32 before = w.server->rpc->queues[w.row].used;
    ecs_entity_destroy(w.world, a, nullptr);
    // The server learns of the destroyed entity in its step; the call after it names an entity
    // that has no ghost any more.
    w.step(2);
    netcode_server_rpc_send_ghost(w.server, a, &k_shot, &s);
    EXPECT_EQ(w.server->rpc->queues[w.row].used, before) << "a ghost that left sends nothing";
}

TEST(NetRpcServer, malformed_or_early_rpc_messages_close_the_connection) {
    RpcServer w;
    std::vector<u8> bad = message_of(3, 1, {{9, 1, 0}});
    // Type index 9 is past the two registered types. The receiver only hands back the close code,
    // and the connection stays usable for the calls below.
    EXPECT_EQ(net_server_receive(w.server, w.row, bad.data(), (u32)bad.size()), (u32)NET_CLOSE_MALFORMED);
    EXPECT_EQ(w.shoot(0, 0), 0u);
    std::vector<u8> good = message_of(3, 1, {{0, 1, 0}});
    EXPECT_EQ(net_server_receive(w.server, w.row, good.data(), (u32)good.size()), 0u)
        << "a rate-limited call before its bucket filled is dropped, not malformed";
    // The server is still near tick 0, so the Ping bucket has not filled, unlike in RpcWorld,
    // which starts at 1000.
    EXPECT_EQ(w.server->rpc->limiter.stats[w.row * NET_RPC_STATS + NET_RPC_STAT_RATE], 1u);
    w.server->connections[w.row].ready = 0;
    // The bytes just accepted are now refused: an RPC from a connection that is not ready counts
    // as malformed.
    EXPECT_EQ(net_server_receive(w.server, w.row, good.data(), (u32)good.size()), (u32)NET_CLOSE_MALFORMED);
    // The next tick's prepass destroys the delivered entities.
    ASSERT_EQ(w.server->rpc->registry.delivered_count, 1u);
    // The one entity is the Shot from shoot(0, 0), as the Ping was dropped. Its handle is copied
    // first because the step empties the list.
    EcsEntity e = w.server->rpc->registry.delivered[0];
    w.step(1);
    EXPECT_FALSE(ecs_is_alive(w.world, e));
}

TEST(NetRpcFuzz, seeded_mutations_of_rpc_messages_never_trap) {
    std::vector<std::string> seeds;
    for (u32 c = 0; c < 3; c++) {
        std::vector<u8> m = message_of(3, 3, {{0, 33, 0x12345}, {0, 1, 0}, {1, 3, 0}});
        // The fuzz entry takes its connection from the first byte, so the seeds start on
        // connections 0, 1 and 2; mutation may change that byte too.
        std::string s(1, (char)c);
        s.append(m.begin(), m.end());
        seeds.push_back(s);
    }
    // Contains a zero byte, so its length comes from sizeof, less the terminator, and not from
    // strlen.
    const char alphabet[] = "\x03\x00\x01\xFF\x80\x7F";
    Pcg32 g;
    // One generator with a fixed seed runs through all the seeds, so a failure comes back at the
    // same step of every run.
    pcg32_seed(&g, 0x3c3u, 135);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 400; i++) {
            // Runs before the mutation, so each seed is tried once unchanged. Going back to the
            // seed now and then keeps the inputs from drifting into pure noise.
            net_rpc_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 4000);
        }
    }
}

// The server's RPC message of a connection: written and taken from the queue only while the
// connection is in use and ready; a client's reader takes it whole.
TEST(NetRpcServer, a_connection_rpc_message_is_written_only_while_it_is_ready) {
    RpcServer w;
    const u32 ping = 41;
    netcode_server_rpc_send(w.server, w.row, &k_ping, &ping);
    NetServerConnection* c = &w.server->connections[w.row];
    u8 message[NET_RPC_MESSAGE_BYTES];
    struct Row {
        const char* what;
        u32 in_use, ready, written;
    } rows[] = {
        {"not ready", 1, 0, 0},
        {"not in use", 0, 1, 0},
        {"ready", 1, 1, 1},
        {"ready, the queue emptied", 1, 1, 0},
    };
    // The rows share one queue and depend on their order: the first two must leave the Ping in
    // place for the third to write, and the fourth finds the queue empty.
    for (const Row& r : rows) {
        c->in_use = r.in_use;
        c->ready = r.ready;
        u32 queued = w.server->rpc->queues[w.row].used;
        u32 n = net_server_rpc_write(w.server, w.row, message, sizeof message);
        EXPECT_EQ(n > 0, r.written != 0) << r.what;
        if (!n) {
            EXPECT_EQ(w.server->rpc->queues[w.row].used, queued) << r.what << ": the queue is kept";
            continue;
        }
        EXPECT_EQ(w.server->rpc->queues[w.row].used, 0u) << r.what;
        RpcWorld client;
        ASSERT_EQ(net_rpc_receive(&client.r, client.world, message, n, 0, nullptr, client.arena.get(), nullptr), 1u);
        ASSERT_EQ(client.r.delivered_count, 1u);
        EXPECT_EQ(client.ping(0), ping);
    }
    EXPECT_EQ(net_server_rpc_write(w.server, 7, message, sizeof message), 0u) << "a row past the connections";
}

// RPCs for a connection that is not ready wait for it, up to a bound: a peer that never gets ready
// holds no more than that, and what it holds goes out in order once it is ready.
TEST(NetRpcServer, rpcs_for_a_connection_not_ready_wait_up_to_their_bound) {
    RpcServer w;
    const u32 waiting = net_server_connection_open(w.server);
    NetRpcQueue* queues = w.server->rpc->queues;
    TestLogCapture log;
    const u32 sends = NET_RPC_WAITING_BYTES / 4;  // a record is more than 4 bytes
    // Row 0xFFFFFFFF addresses every connection, so the ready and the waiting one get the same
    // calls. Each value is its own sequence number, which the order check below uses.
    for (u32 i = 0; i < sends; i++) netcode_server_rpc_send(w.server, 0xFFFFFFFFu, &k_ping, &i);
    EXPECT_LE(queues[waiting].used, NET_RPC_WAITING_BYTES);
    // The queue stops within one record of the bound: a Ping record is a 4-byte header and at most
    // 33 bits, well under 16 bytes.
    EXPECT_GT(queues[waiting].used, NET_RPC_WAITING_BYTES - 16);
    EXPECT_GT(queues[w.row].used, NET_RPC_WAITING_BYTES) << "a ready connection's queue drains every tick";
    const std::string warning = "netcode: connection " + std::to_string(waiting) + " is not ready and holds ";
    u32 warnings = 0;
    // rfind from position 0 tests for a prefix, as the line goes on with a byte count. Many calls
    // are dropped here but only one line is logged.
    for (const auto& l : log.lines) warnings += l.message.rfind(warning, 0) == 0;
    EXPECT_EQ(warnings, 1u);

    w.server->connections[waiting].hello_seen = w.server->connections[waiting].ready = 1;
    // The loop sent 0 to sends - 1, so this value cannot be mistaken for one of the calls that
    // waited.
    const u32 last = sends;
    netcode_server_rpc_send(w.server, waiting, &k_ping, &last);
    RpcWorld client;
    u8 message[NET_RPC_MESSAGE_BYTES];
    // What waited takes several messages; each write removes the records it took, and 0 means the
    // queue is empty.
    for (u32 n; (n = net_server_rpc_write(w.server, waiting, message, sizeof message)) != 0;) {
        ASSERT_EQ(net_rpc_receive(&client.r, client.world, message, n, 0, nullptr, client.arena.get(), nullptr), 1u);
    }
    const u32 got = client.r.delivered_count;
    ASSERT_GT(got, 1u);
    ASSERT_LT(got, sends);
    // The values must run 0, 1, 2 without a gap, so it is the newest calls that were dropped at
    // the bound and not the oldest. The last entry is left out because it was sent after the
    // connection got ready.
    for (u32 i = 0; i + 1 < got; i++) ASSERT_EQ(client.ping(i), i);
    EXPECT_EQ(client.ping(got - 1), last) << "once ready, it takes RPCs again";
}
