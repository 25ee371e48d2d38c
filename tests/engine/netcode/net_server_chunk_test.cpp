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
    // Filled by the constructor. Each encode and each look into server->connections goes through
    // this one connection.
    u32 row = 0;
    u32 masks[30] = {};
    ChunkWorld() : ServerWorld(2048, [](NetcodeServerDesc* d) { d->chunk_size = 16; }) {
        row = net_server_connection_open(server);
        const f32 eye[3] = {128, 0, 128};
        netcode_server_set_view(server, row, eye, 64);
    }
    // b0 to b2 are the baseline ticks from newest to oldest, with 0 for a missing one. The result
    // can lie in the temp arena when the cache had no room, so callers keep a TempScope open until
    // they have finished with the pointer.
    const NetChunkEncoding* encode(u32 key, u32 b0, u32 b1, u32 b2, u32 tick) {
        const u32 b[3] = {b0, b1, b2};
        return net_chunk_encode(server, row, key, b, tick, temp_arena_get(nullptr), masks);
    }
};

// One chunk group as read back: ids and decoded words, checked against the server's history.
struct ReadGroup {
    // Distances from the encoded tick back to each baseline: at tick 7, baselines 6, 5, 4 read as
    // 1, 2, 3. An age of 0 means there is no such baseline.
    u32 ages[3];
    std::vector<u32> ids;
};

// Reads the main groups of an encoding and decodes every payload against the baselines the ages
// name, comparing with the server's state at the tick.
// Groups as a snapshot carries them (bits long); e, when given, is checked entry by entry.
std::vector<ReadGroup> read_bits(const NetcodeServer* s, const u8* bytes, u32 bits, const NetChunkEncoding* e,
                                 u32 tick) {
    std::vector<ReadGroup> out;
    BitReader r;
    // The reader gets whole bytes while the loop below stops at the exact bit count, so padding in
    // the last byte is not taken for another group.
    bit_reader_init(&r, bytes, (bits + 7) / 8);
    NetCodeClass* const* cls = s->codes.global_slots;
    // Runs on across groups, because the entry table numbers the ghosts of the whole encoding and
    // does not restart with each group.
    u32 read = 0;
    while (bit_reader_bits_read(&r) < bits) {
        ReadGroup g = {};
        EXPECT_EQ(bit_reader_read_u32(&r, 1), 1u) << "chunk groups have the kind bit set";
        for (u32 k = 0; k < 3; k++) g.ages[k] = net_value_read(&r, cls[2 + k]);
        // previous starts at 0 again for each group, so a group's first id stands by itself and a
        // group can be dropped without disturbing the next.
        u32 count = net_value_read(&r, cls[5]), previous = 0;
        for (u32 j = 0; j < count; j++, read++) {
            // Gaps are stored less one, as ids in a group strictly rise: ids 3 and 5 are written
            // as 2 and 1.
            u32 id = previous + net_value_read(&r, cls[0]) + 1;
            previous = id;
            g.ids.push_back(id);
            if (e) {
                // An entry is three words. The first is the ghost id, and the second is the bit
                // position just after the id gap, where the length field begins.
                EXPECT_EQ(bit_reader_bits_read(&r), net_chunk_entries(e)[3 * read + 1]);
            }
            // This inner bits is one ghost's payload length. It hides the parameter only inside
            // the loop body; the while condition still tests the parameter.
            u32 bits = net_value_read(&r, cls[1]);
            u32 end = bit_reader_bits_read(&r) + bits;
            const NetGhostRecord* rec = &s->ghosts[id];
            const NetGhostType* type = &s->types[rec->type];
            // A ghost without baselines also carries its type and its age since spawning. Both
            // come after end was computed, so the length has to include them.
            if (!g.ages[0]) {
                EXPECT_EQ(net_value_read(&r, cls[6]), rec->type);
                EXPECT_EQ(net_value_read(&r, cls[7]), (u32)net_tick_distance(tick, rec->spawn_tick));
                EXPECT_EQ(bit_reader_read_u32(&r, 1), 0u);
            }
            const u32* st[3] = {};
            u32 bt[3] = {};
            // Stops at the first age of 0, leaving the remaining baselines null with tick 0, which
            // is how the weights below are told that fewer than three exist.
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
            // Each word is compared, not just the changed ones, so a word wrongly left out as
            // unchanged shows up here too.
            for (u32 v = 0; v < type->value_count; v++) EXPECT_EQ(words[v], now[v]) << "ghost " << id << " word " << v;
            if (e) {
                EXPECT_EQ(end, net_chunk_entry_end(e, read));
            }
        }
        out.push_back(g);
    }
    if (e) {
        EXPECT_EQ(read, e->ghost_count);
    }
    return out;
}

// Passing e along turns on the entry position checks and the final ghost count.
std::vector<ReadGroup> read_groups(const NetcodeServer* s, const NetChunkEncoding* e, u32 tick) {
    return read_bits(s, net_chunk_bits(e), e->main_bits, e, tick);
}

}  // namespace

TEST(NetServerChunk, groups_follow_usable_baselines_and_decode_to_the_current_state) {
    ChunkWorld w;
    EcsEntity a = w.spawn(0, 4, 4), b = w.spawn(0, 8, 8);
    w.spawn(0, 12, 12);
    // Five ticks without movement make the states at 2, 3, 4 and 5 equal, so the first encoding
    // has nothing to carry.
    for (u32 t = 1; t <= 5; t++) w.step(t);
    const u32 key = net_chunk_key(0, 0, 0);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    const NetChunkEncoding* quiet = w.encode(key, 4, 3, 2, 5);
    EXPECT_EQ(quiet->main_bits, 0u) << "nothing changed since baseline 2: four empty groups";
    EXPECT_EQ(quiet->ghost_count, 0u);
    // a moves at 6 and b at 7. Baseline 6 already has a's new position, but a still counts as
    // changed because baseline 4 does not.
    w.move(a, 1, 6);
    w.step(6);
    EcsEntity late = w.spawn(0, 10, 6);  // spawned at 7, after every baseline
    w.move(b, 2, 7);
    w.step(7);
    const u32 ida = w.ghost_of(a)->id, idb = w.ghost_of(b)->id, idl = w.ghost_of(late)->id;
    const u32 baselines[3] = {6, 5, 4};
    const NetChunkEncoding* e = w.encode(key, 6, 5, 4, 7);
    ASSERT_EQ(e->ghost_count, 3u) << "a and b changed and the late one is new; the quiet one stays out";
    // The index is the number of baselines a ghost lacks: 0 for the group with all three, 3 for
    // the group with none.
    EXPECT_EQ(e->group_counts[0], 2u);
    EXPECT_EQ(e->group_counts[3], 1u) << "no baseline is usable for a ghost younger than baseline 1";
    std::vector<ReadGroup> groups = read_groups(w.server, e, 7);
    // Only two of the four groups appear in the bits, since an empty group is not written at all.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ages[0], 1u);
    EXPECT_EQ(groups[0].ages[2], 3u);
    EXPECT_EQ(groups[0].ids, (std::vector<u32>{ida, idb}));
    EXPECT_EQ(groups[1].ages[0], 0u);
    EXPECT_EQ(groups[1].ids, (std::vector<u32>{idl}));
    // One bit per ghost id, so building the expected mask with a shift relies on the ids here
    // staying below 64.
    EXPECT_EQ(e->ghost_mask, 1ull << ida | 1ull << idb | 1ull << idl);
    EXPECT_EQ(e->owner_mask, 0u);
    EXPECT_EQ(net_chunk_masked_bits(&w.server->codes, e, nullptr, baselines, 7), e->main_bits)
        << "with every ghost kept the masked size is the encoding's";
    // Keeping only b: its gap is recounted from the group start, and the new-ghost group goes.
    const u8 only_b[3] = {0, 1, 0};
    // The terms are the kind bit, the count 1 and the ages 1, 2, 3 in some order, then b's gap.
    // With a gone the gap is idb - 0 - 1 instead of idb - ida - 1. The last term is b's length and
    // payload, which do not change.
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
    // a moves on every tick while the second ghost stays still, so the two differ in whether a
    // triple needs them.
    for (u32 t = 1; t <= 4; t++) {
        w.move(a, 1, t);
        w.step(t);
    }
    const u32 key = net_chunk_key(0, 0, 0);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    // chunk_ghosts counts ghosts, not requests: index 0 those served from the cache, 1 those
    // encoded into it, 2 those encoded outside it.
    NetServerConnection* c = &w.server->connections[w.row];
    const NetChunkEncoding* first = w.encode(key, 3, 2, 1, 4);
    ASSERT_EQ(first->ghost_count, 1u);
    EXPECT_EQ(c->chunk_ghosts[1], 1u) << "encoded and cached";
    EXPECT_EQ(w.encode(key, 3, 2, 1, 4), first) << "the same chunk and ticks: the cached block";
    EXPECT_EQ(c->chunk_ghosts[0], 1u);
    const NetChunkEncoding* other = w.encode(key, 3, 0, 0, 4);
    EXPECT_NE(other, first) << "another triple misses";
    EXPECT_EQ(other->group_counts[2], 2u) << "one baseline: the quiet ghost goes too";
    // One ghost from the first encoding plus two from this one.
    EXPECT_EQ(c->chunk_ghosts[1], 3u);
    // The next tick frees every slot.
    w.move(a, 1, 5);
    w.step(5);
    // Cleared so that the counts below belong to tick 5 alone. A slot surviving from tick 4 would
    // show up as a hit.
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
    // A slot's state is four times the cache epoch plus a phase, and phase 3 means failed. With
    // epoch 5 that is 23, so a slot left from another epoch does not match.
    for (u32 i = 0; i < cache->slot_count; i++) failed += cache->slots[i].state == 4 * cache->epoch + 3;
    EXPECT_EQ(failed, 1u);
    const NetChunkEncoding* again = w.encode(key, 2, 1, 0, 3);
    EXPECT_NE(again, first);
    EXPECT_EQ(c->chunk_ghosts[0], 0u) << "a failed slot is no hit";
    EXPECT_EQ(c->chunk_ghosts[2], 2u);
    temp_scope_end(scope);
    // The demand that passed the area makes the next tick's one and a half times as large.
    u64 demand = cache->cursor;
    // The step resizes the area and sets the cursor back to 0, so the demand has to be read before
    // it. A demand of 1000 gives a size of 1500.
    w.step(4);
    EXPECT_EQ(cache->data_size, demand + demand / 2);
    EXPECT_EQ(cache->cursor, 0u);
}

TEST(NetServerChunk, a_partition_holds_only_its_own_ghosts) {
    ChunkWorld w;
    std::vector<EcsEntity> es;
    // Positions run from (2, 3) to (9, 10), all inside the first cell of 16, so only the partition
    // can separate these ghosts.
    for (u32 i = 0; i < 8; i++) es.push_back(w.spawn(0, 2.0f + i, 3.0f + i));
    w.step(1);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32 seen = 0;
    for (u32 p = 0; p < 2; p++) {
        // With no baselines every ghost of the partition is written, moved or not, which lets the
        // total below be exactly 8.
        const NetChunkEncoding* e = w.encode(net_chunk_key(0, 1, p), 0, 0, 0, 1);
        seen += e->ghost_count;
        for (u32 i = 0; i < e->ghost_count; i++) {
            // The partition follows from the ghost id. Together with the sum of 8, this shows that
            // no ghost is missing or present in both.
            EXPECT_EQ(net_chunk_partition(net_chunk_entries(e)[3 * i], 1), p);
        }
        read_groups(w.server, e, 1);
    }
    EXPECT_EQ(seen, 8u) << "the two partitions split the region";
    temp_scope_end(scope);
}

TEST(NetServerChunk, an_alternative_serves_only_a_connection_that_acknowledged_the_chunk_left) {
    ChunkWorld w;
    EcsEntity e = w.spawn(0, 4, 4);
    for (u32 t = 1; t <= 5; t++) w.step(t);
    // x goes from 4 to 20, which is cell 1. A region index is 16 times the x cell plus the z cell,
    // hence 16.
    w.move(e, 16, 6);  // to cell (1, 0): region 16
    w.step(6);
    const u32 id = w.ghost_of(e)->id;
    const u32 baselines[3] = {4, 3, 2};
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    const NetChunkEncoding* enc = w.encode(net_chunk_key(16, 0, 0), 4, 3, 2, 6);
    ASSERT_EQ(enc->ghost_count, 1u);
    EXPECT_EQ(enc->group_counts[3], 1u) << "it entered after every baseline: new in this chunk";
    ASSERT_EQ(enc->alt_count, 1u);
    // An alternative is four words. The last is how many baselines it was written against, and the
    // second and third bound its bits.
    EXPECT_EQ(net_chunk_alternatives(enc)[3], 3u) << "the region it left had all three";
    EXPECT_EQ(enc->alt_allowance, 32 + net_chunk_alternatives(enc)[2] - net_chunk_alternatives(enc)[1]);

    NetServerConnection* c = &w.server->connections[w.row];
    const NetConnChunk left = {net_chunk_key(0, 0, 0), 1, {4, 3, 2}, {5, 4, 3}, 6, 6, 5, 0, 0, NET_CHUNK_ACTIVE, 0, 0};
    struct Case {
        u32 held;
        NetConnChunk record;
        u32 count, usable;
        const char* pins;
    } cases[6] = {};
    cases[0] = {1, left, 3, 1, "all three baselines acknowledged within 32 sendings"};
    cases[1] = {1, left, 3, 0, "baseline 3 not acknowledged"};
    // Each case starts from the usable record and alters one thing, so a changed result can only
    // come from that field.
    cases[1].record.acked[2] = 0;
    cases[2] = {1, left, 3, 0, "acknowledged 32 sendings ago or more"};
    // The other numbers in the record are at most 6, so a counter of 40 puts even the latest
    // acknowledgement beyond the 32 sendings.
    cases[2].record.send_counter = 40;
    cases[3] = {1, left, 3, 1, "a record kept from an earlier level serves"};
    cases[3].record.state = NET_CHUNK_KEPT;
    cases[4] = {1, left, 3, 0, "a leaving record does not"};
    cases[4].record.state = NET_CHUNK_LEAVING;
    cases[5] = {0, left, 0, 0, "no baselines still needs the chunk left"};
    for (const Case& k : cases) {
        // Case 5 still writes the record into chunks[0]. Only the count of 0 says that the
        // connection does not hold it.
        c->chunk_count = k.held;
        c->chunks[0] = k.record;
        EXPECT_EQ(net_chunk_alt_usable(w.server, c, id, baselines, k.count), k.usable) << k.pins;
    }
    c->chunk_count = 1;
    c->chunks[0] = left;
    EXPECT_EQ(net_chunk_alt_usable(w.server, c, id, baselines, 0), 1u) << "with no baselines the record suffices";

    // Written for a connection that holds the chunk left, the ghost goes against three baselines;
    // for one that does not, as a new ghost. Either decodes to the current state.
    for (u32 held = 0; held < 2; held++) {
        c->chunk_count = held;
        u8 bytes[512] = {};
        BitWriter bw;
        bit_writer_init(&bw, bytes, sizeof bytes);
        NetSnapshotChunk chosen = {enc, nullptr, {4, 3, 2}};
        EXPECT_EQ(net_snapshot_write_chunk_groups(w.server, w.row, &bw, &chosen, 1, 6, temp_arena_get(nullptr)), 1u);
        // The exact bit count is needed as well as the flushed bytes, because read_bits would try
        // to read padding as one more group.
        u32 bits = bit_writer_bits(&bw);
        ASSERT_GT(bit_writer_flush(&bw), 0u);
        // No encoding is passed, since the entry positions describe the cached layout and not the
        // groups as rewritten for this connection.
        std::vector<ReadGroup> groups = read_bits(w.server, bytes, bits, nullptr, 6);
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].ids, std::vector<u32>{id});
        // At tick 6 the baselines 4 and 2 have ages 2 and 4.
        EXPECT_EQ(groups[0].ages[0], held ? 2u : 0u) << held;
        EXPECT_EQ(groups[0].ages[2], held ? 4u : 0u) << held;
    }
    temp_scope_end(scope);
}

TEST(NetServerChunk, encodings_are_the_same_bytes_on_1_and_8_lanes) {
    auto run = [](u32 lanes) {
        ServerWorld w(2048, [](NetcodeServerDesc* d) {
            d->chunk_size = 16;
            d->max_connections = 8;
        });
        std::vector<EcsEntity> es;
        // x runs from 3 to 52 and z from 5 to 47, so the ghosts spread over cells 0 to 3 in x and
        // 0 to 2 in z.
        for (u32 i = 0; i < 64; i++) es.push_back(w.spawn(0, 3.0f + 7.0f * (i % 8), 5.0f + 6.0f * (i / 8)));
        for (u32 r = 0; r < 8; r++) {
            u32 row = net_server_connection_open(w.server);
            const f32 eye[3] = {32, 0, 32};
            netcode_server_set_view(w.server, row, eye, 64);
        }
        for (u32 t = 1; t <= 6; t++) {
            // Only every third ghost moves, so the chunks mix changed and quiet ghosts.
            for (u32 i = 0; i < es.size(); i += 3) w.move(es[i], 0.25f, t);
            w.step(t, lanes);
        }
        // Every connection asks for the same chunks against two triples, all lanes at once.
        std::vector<std::vector<u8>> out(8);
        // Each lane appends only to the vectors of its own rows, so out needs no lock. The temp
        // scope and masks are per lane for the same reason.
        lane_test::run_lanes(lanes, [&](u32 lane) {
            TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
            u32 masks[30];
            // With 8 lanes, lane 3 serves row 3 alone; with 1 lane, lane 0 serves all eight.
            for (u32 row = lane; row < 8; row += lanes) {
                for (u32 region = 0; region < 64; region++) {
                    // Visits 16 x cells by 4 z cells, which covers all the ghosts: region 5
                    // becomes x 1, z 1 and so index 17.
                    u32 key = net_chunk_key((region / 4) * 16 + region % 4, 0, 0);
                    for (u32 v = 0; v < 2; v++) {
                        // The two triples are 5, 4, 3 and 5, 3, 1. They share the newest baseline,
                        // so a cache that compared only that one would return the wrong bytes for
                        // the second.
                        const u32 b[3] = {5, v ? 3u : 4u, v ? 1u : 3u};
                        const NetChunkEncoding* e =
                            net_chunk_encode(w.server, row, key, b, 6, temp_arena_get(nullptr), masks);
                        const u8* bytes = (const u8*)e;
                        u64 size = sizeof(NetChunkEncoding) + 12ull * e->ghost_count + 16ull * e->alt_count +
                                   (e->main_bits + 7) / 8;
                        // Copied out before the scope ends, as an encoding outside the cache would
                        // not outlive it.
                        out[row].insert(out[row].end(), bytes, bytes + size);
                    }
                }
            }
            temp_scope_end(scope);
        });
        u64 hits = 0, made = 0, uncached = 0;
        for (u32 row = 0; row < 8; row++) {
            hits += w.server->connections[row].chunk_ghosts[0];
            made += w.server->connections[row].chunk_ghosts[1];
            uncached += w.server->connections[row].chunk_ghosts[2];
        }
        EXPECT_EQ(uncached, 0u) << lanes;
        EXPECT_GT(made, 0u) << lanes;
        // Encoding each chunk once for eight connections would give seven hits for every ghost
        // made. The check asks for less: at least half must come from the cache.
        EXPECT_GE(hits, made) << lanes << " lanes: later connections are served from the cache";
        // Every connection must match the first, which is why returning out[0] is enough for the
        // comparison between lane counts.
        for (u32 row = 1; row < 8; row++) EXPECT_EQ(out[row], out[0]) << "connection " << row;
        return out[0];
    };
    std::vector<u8> one = run(1), eight = run(8);
    // Two empty results would also compare equal, so this keeps the next check from passing on
    // nothing.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, eight);
}
