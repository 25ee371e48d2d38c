// Chunk encodings: which ghosts of a region partition go in which group, that the groups decode
// back to the server's states, what the cache shares and what it refuses, and the masked size.
#include <gtest/gtest.h>

#include <vector>

#include "engine/netcode/net_block.h"
#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"
#include "lib/thread_context.h"

using namespace net_server_test;

namespace {

// Tile mode over the 256 x 64 x 256 play space: 16 x 1 x 16 cells of 16, one viewer in the middle.
struct ChunkWorld : ServerWorld {
    u32 row = 0;
    u32 masks[30] = {};
    ChunkWorld() : ServerWorld(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; }) {
        row = net_server_connection_open(server);
        const f32 eye[3] = {128, 0, 128};
        netcode_server_set_view(server, row, eye, 64);
    }
    const NetChunkEncoding* encode(u32 key, u32 b0, u32 b1, u32 b2, u32 tick) {
        const u32 b[3] = {b0, b1, b2};
        return net_chunk_encode(server, row, key, b, tick, temp_arena_get(nullptr), masks);
    }
};

// One chunk group as read back: ids and decoded words, checked against the server's history.
struct ReadGroup {
    u32 ages[3];
    std::vector<u32> ids;
};

// Reads the main groups of an encoding and decodes every payload against the baselines the ages
// name, comparing with the server's state at the tick.
std::vector<ReadGroup> read_groups(const NetcodeServer* s, const NetChunkEncoding* e, u32 tick) {
    std::vector<ReadGroup> out;
    BitReader r;
    bit_reader_init(&r, net_chunk_bits(e), (e->main_bits + 7) / 8);
    NetCodeClass* const* cls = s->codes.global_slots;
    u32 read = 0;
    while (bit_reader_bits_read(&r) < e->main_bits) {
        ReadGroup g = {};
        EXPECT_EQ(bit_reader_read_u32(&r, 1), 1u) << "chunk groups have the kind bit set";
        for (u32 k = 0; k < 3; k++) g.ages[k] = net_value_read(&r, cls[2 + k]);
        u32 count = net_value_read(&r, cls[5]), previous = 0;
        for (u32 j = 0; j < count; j++, read++) {
            u32 id = previous + net_value_read(&r, cls[0]) + 1;
            previous = id;
            g.ids.push_back(id);
            EXPECT_EQ(bit_reader_bits_read(&r), net_chunk_entries(e)[3 * read + 1]);
            u32 bits = net_value_read(&r, cls[1]);
            u32 end = bit_reader_bits_read(&r) + bits;
            const NetGhostRecord* rec = &s->ghosts[id];
            const NetGhostType* type = &s->types[rec->type];
            if (!g.ages[0]) {
                EXPECT_EQ(net_value_read(&r, cls[6]), rec->type);
                EXPECT_EQ(net_value_read(&r, cls[7]), (u32)net_tick_distance(tick, rec->spawn_tick));
                EXPECT_EQ(bit_reader_read_u32(&r, 1), 0u);
            }
            const u32* st[3] = {};
            u32 bt[3] = {};
            for (u32 k = 0; k < 3 && g.ages[k]; k++) {
                bt[k] = net_tick_sub(tick, g.ages[k]);
                st[k] = net_ghost_state_at(s, rec, bt[k]);
                EXPECT_NE(st[k], nullptr);
            }
            NetBaselineWeights w;
            net_baseline_weights(&w, tick, st[0], bt[0], st[1], bt[1], st[2], bt[2]);
            u32 words[64] = {}, change[30] = {};
            EXPECT_EQ(net_ghost_decode(type, net_ghost_audience(type, 0), &w, &r, words, change), 1u);
            EXPECT_EQ(bit_reader_bits_read(&r), end) << "the length covers the payload";
            const u32* now = net_ghost_state_at(s, rec, tick);
            for (u32 v = 0; v < type->value_count; v++) EXPECT_EQ(words[v], now[v]) << "ghost " << id << " word " << v;
            EXPECT_EQ(end, net_chunk_entry_end(e, read));
        }
        out.push_back(g);
    }
    EXPECT_EQ(read, e->ghost_count);
    return out;
}

}  // namespace

TEST(NetServerChunk, groups_follow_usable_baselines_and_decode_to_the_current_state) {
    ChunkWorld w;
    EcsEntity a = w.spawn(0, 4, 4), b = w.spawn(0, 8, 8);
    w.spawn(0, 12, 12);
    for (u32 t = 1; t <= 5; t++) w.step(t);
    const u32 key = net_chunk_key(0, 0, 0);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    const NetChunkEncoding* quiet = w.encode(key, 4, 3, 2, 5);
    EXPECT_EQ(quiet->main_bits, 0u) << "nothing changed since baseline 2: four empty groups";
    EXPECT_EQ(quiet->ghost_count, 0u);
    w.move(a, 1, 6);
    w.step(6);
    EcsEntity late = w.spawn(0, 10, 6);  // spawned at 7, after every baseline
    w.move(b, 2, 7);
    w.step(7);
    const u32 ida = w.ghost_of(a)->id, idb = w.ghost_of(b)->id, idl = w.ghost_of(late)->id;
    const u32 baselines[3] = {6, 5, 4};
    const NetChunkEncoding* e = w.encode(key, 6, 5, 4, 7);
    ASSERT_EQ(e->ghost_count, 3u) << "a and b changed and the late one is new; the quiet one stays out";
    EXPECT_EQ(e->group_counts[0], 2u);
    EXPECT_EQ(e->group_counts[3], 1u) << "no baseline is usable for a ghost younger than baseline 1";
    std::vector<ReadGroup> groups = read_groups(w.server, e, 7);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ages[0], 1u);
    EXPECT_EQ(groups[0].ages[2], 3u);
    EXPECT_EQ(groups[0].ids, (std::vector<u32>{ida, idb}));
    EXPECT_EQ(groups[1].ages[0], 0u);
    EXPECT_EQ(groups[1].ids, (std::vector<u32>{idl}));
    EXPECT_EQ(e->ghost_mask, 1ull << ida | 1ull << idb | 1ull << idl);
    EXPECT_EQ(e->owner_mask, 0u);
    EXPECT_EQ(net_chunk_masked_bits(&w.server->codes, e, nullptr, baselines, 7), e->main_bits)
        << "with every ghost kept the masked size is the encoding's";
    // Keeping only b: its gap is recounted from the group start, and the new-ghost group goes.
    const u8 only_b[3] = {0, 1, 0};
    u64 expected = 1 + net_value_bits(nullptr, 1) + net_value_bits(nullptr, 1) + net_value_bits(nullptr, 2) +
                   net_value_bits(nullptr, 3) + net_value_bits(nullptr, idb - 1) +
                   (net_chunk_entries(e)[5] - net_chunk_entries(e)[4]);
    EXPECT_EQ(net_chunk_masked_bits(&w.server->codes, e, only_b, baselines, 7), expected);
    temp_scope_end(scope);
}

TEST(NetServerChunk, the_cache_shares_one_encoding_per_chunk_and_triple) {
    ChunkWorld w;
    EcsEntity a = w.spawn(0, 4, 4);
    w.spawn(0, 8, 8);
    for (u32 t = 1; t <= 4; t++) {
        w.move(a, 1, t);
        w.step(t);
    }
    const u32 key = net_chunk_key(0, 0, 0);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    NetServerConnection* c = &w.server->connections[w.row];
    const NetChunkEncoding* first = w.encode(key, 3, 2, 1, 4);
    ASSERT_EQ(first->ghost_count, 1u);
    EXPECT_EQ(c->chunk_ghosts[1], 1u) << "encoded and cached";
    EXPECT_EQ(w.encode(key, 3, 2, 1, 4), first) << "the same chunk and ticks: the cached block";
    EXPECT_EQ(c->chunk_ghosts[0], 1u);
    const NetChunkEncoding* other = w.encode(key, 3, 0, 0, 4);
    EXPECT_NE(other, first) << "another triple misses";
    EXPECT_EQ(other->group_counts[2], 2u) << "one baseline: the quiet ghost goes too";
    EXPECT_EQ(c->chunk_ghosts[1], 3u);
    // The next tick frees every slot.
    w.move(a, 1, 5);
    w.step(5);
    c->chunk_ghosts[0] = c->chunk_ghosts[1] = 0;
    w.encode(key, 4, 3, 2, 5);
    EXPECT_EQ(c->chunk_ghosts[0], 0u);
    EXPECT_EQ(c->chunk_ghosts[1], 1u);
    temp_scope_end(scope);
}

TEST(NetServerChunk, an_exhausted_data_area_fails_the_slot_and_the_next_request_encodes_again) {
    ChunkWorld w;
    EcsEntity a = w.spawn(0, 4, 4);
    for (u32 t = 1; t <= 3; t++) {
        w.move(a, 1, t);
        w.step(t);
    }
    NetChunkCache* cache = &w.server->chunk_cache;
    cache->cursor = cache->data_size;  // as if the lanes had taken it all
    const u32 key = net_chunk_key(0, 0, 0);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    NetServerConnection* c = &w.server->connections[w.row];
    const NetChunkEncoding* first = w.encode(key, 2, 1, 0, 3);
    EXPECT_EQ(first->ghost_count, 1u);
    EXPECT_EQ(c->chunk_ghosts[2], 1u) << "placed in scratch, not cached";
    u32 failed = 0;
    for (u32 i = 0; i < cache->slot_count; i++) failed += cache->slots[i].state == 4 * cache->epoch + 3;
    EXPECT_EQ(failed, 1u);
    const NetChunkEncoding* again = w.encode(key, 2, 1, 0, 3);
    EXPECT_NE(again, first);
    EXPECT_EQ(c->chunk_ghosts[0], 0u) << "a failed slot is no hit";
    EXPECT_EQ(c->chunk_ghosts[2], 2u);
    temp_scope_end(scope);
    // The demand that passed the area makes the next tick's one and a half times as large.
    u64 demand = cache->cursor;
    w.step(4);
    EXPECT_EQ(cache->data_size, demand + demand / 2);
    EXPECT_EQ(cache->cursor, 0u);
}

TEST(NetServerChunk, a_partition_holds_only_its_own_ghosts) {
    ChunkWorld w;
    std::vector<EcsEntity> es;
    for (u32 i = 0; i < 8; i++) es.push_back(w.spawn(0, 2.0f + i, 3.0f + i));
    w.step(1);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32 seen = 0;
    for (u32 p = 0; p < 2; p++) {
        const NetChunkEncoding* e = w.encode(net_chunk_key(0, 1, p), 0, 0, 0, 1);
        seen += e->ghost_count;
        for (u32 i = 0; i < e->ghost_count; i++) {
            EXPECT_EQ(net_chunk_partition(net_chunk_entries(e)[3 * i], 1), p);
        }
        read_groups(w.server, e, 1);
    }
    EXPECT_EQ(seen, 8u) << "the two partitions split the region";
    temp_scope_end(scope);
}
