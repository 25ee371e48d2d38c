// The snapshot message's bits: the empty and resynchronisation snapshots bit for bit, feedback,
// removals of both kinds, per-ghost groups whose gap runs on across groups, and chunk groups that
// restart it, merge chunks of one baseline triple and pick alternatives.
#include <gtest/gtest.h>

#include <vector>

#include "engine/netcode/net_server_test_world.h"
#include "engine/netcode/net_time.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"

using namespace net_server_test;

namespace {

struct SnapWorld : ServerWorld {
    u32 row;
    u8 buffer[256] = {};
    SnapWorld() : ServerWorld(1024) {
        row = net_server_connection_open(server);
        server->connections[row].epoch = 0xA5;
    }
};

// A hand-made chunk encoding: per ghost its group and a 4-bit payload; the bits hold, per group,
// a header and per ghost its gap, then (from the recorded start) the length 4 and the payload.
struct FakeChunk {
    std::vector<u8> block;
    const NetChunkEncoding* encoding() const { return (const NetChunkEncoding*)block.data(); }
};

FakeChunk fake_chunk(const std::vector<std::pair<u32, u32>>& ghosts /* (group, id) in group order */,
                     const std::vector<u32>& payloads) {
    NetChunkEncoding head = {};
    std::vector<u32> entries;
    u8 bits[256] = {};
    BitWriter w;
    bit_writer_init(&w, bits, sizeof bits);
    for (u32 i = 0; i < ghosts.size(); i++) {
        head.group_counts[ghosts[i].first]++;
        net_write_v1(&w, 0);  // stands for the gap: the group writer skips it
        entries.push_back(ghosts[i].second);
        entries.push_back(bit_writer_bits(&w));
        net_write_v1(&w, 4);
        bit_writer_write(&w, payloads[i], 4);
        entries.push_back(bit_writer_bits(&w));
        head.ghost_mask |= 1ull << (ghosts[i].second % 64);
    }
    head.main_bits = bit_writer_bits(&w);
    head.ghost_count = (u32)ghosts.size();
    u32 length = bit_writer_flush(&w);
    FakeChunk c;
    c.block.resize(sizeof head + 4 * entries.size() + length + 8);
    memcpy(c.block.data(), &head, sizeof head);
    memcpy(c.block.data() + sizeof head, entries.data(), 4 * entries.size());
    memcpy(c.block.data() + sizeof head + 4 * entries.size(), bits, length);
    return c;
}

struct ReadEntry {
    u32 kind, ages[3], id, payload;
};

// Reads groups after the header (reader positioned at the groups) until count entries are read.
std::vector<ReadEntry> read_entries(BitReader* r, u32 count) {
    std::vector<ReadEntry> out;
    u32 left = 0, previous = 0, kind = 0, ages[3] = {};
    for (u32 i = 0; i < count; i++) {
        if (!left) {
            kind = bit_reader_read_u32(r, 1);
            for (u32 k = 0; k < 3; k++) ages[k] = net_value_read_v1(r);
            left = net_value_read_v1(r);
            if (kind == 1) previous = 0;
        }
        u32 id = previous + net_value_read_v1(r) + 1;
        previous = id;
        u32 bits = net_value_read_v1(r);
        EXPECT_EQ(bits, 4u);
        out.push_back({kind, {ages[0], ages[1], ages[2]}, id, bit_reader_read_u32(r, bits)});
        left--;
    }
    return out;
}

}  // namespace

TEST(NetSnapshot, empty_and_resync_snapshots_are_72_bits) {
    SnapWorld w;
    BitWriter bw;
    bit_writer_init(&bw, w.buffer, sizeof w.buffer);
    u32 at = net_snapshot_write_header(w.server, w.row, &bw, 0x01020304, ~0u, nullptr, 0, nullptr);
    EXPECT_EQ(at, 56u);
    ASSERT_EQ(bit_writer_flush(&bw), 9u) << "8 + 32 + 8 + 1 + 1 + 2 + 2 + 2 + 16 bits";
    const u8 empty[9] = {1, 4, 3, 2, 1, 0xA5, 0, 0, 0};
    EXPECT_EQ(memcmp(w.buffer, empty, 9), 0);
    u8 resync[16];
    ASSERT_EQ(net_snapshot_write_resync(&w.server->connections[w.row], 0x01020304, resync, sizeof resync), 9u);
    u8 expected[9];
    memcpy(expected, empty, 9);
    expected[6] = 1 << 1;  // bit 50 counting from 1: the resync bit
    EXPECT_EQ(memcmp(resync, expected, 9), 0);
    EXPECT_EQ(net_snapshot_write_resync(&w.server->connections[w.row], 7, resync, 8), 0u) << "too small";
    net_snapshot_patch_count(w.buffer, at, 0xBEEF);
    EXPECT_EQ(w.buffer[7], 0xEF);
    EXPECT_EQ(w.buffer[8], 0xBE);
    EXPECT_EQ(w.buffer[6], 0) << "the patch touches only its 16 bits";
}

TEST(NetSnapshot, feedback_and_removals_are_read_back) {
    SnapWorld w;
    NetServerConnection* c = &w.server->connections[w.row];
    c->view_tick = 90;
    c->input_feedback = -300;
    const u32 removals[3] = {2, 3, 40};
    NetPairArray pairs = {nullptr, 0, 0, &w.alloc};
    const u32 chunk_pairs[5][2] = {{7, 95}, {7, 95}, {7, 80}, {9, 99}, {12, 60}};
    for (auto& p : chunk_pairs) net_pair_push(&pairs, p[0], p[1]);
    BitWriter bw;
    bit_writer_init(&bw, w.buffer, sizeof w.buffer);
    u32 at = net_snapshot_write_header(w.server, w.row, &bw, 100, ~0u, removals, 3, &pairs);
    ASSERT_GT(bit_writer_flush(&bw), 0u);
    BitReader r;
    bit_reader_init(&r, w.buffer, sizeof w.buffer);
    EXPECT_EQ(bit_reader_read_u32(&r, 8), 1u);
    EXPECT_EQ(bit_reader_read_u32(&r, 32), 100u);
    EXPECT_EQ(bit_reader_read_u32(&r, 8), 0xA5u);
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 1u);
    EXPECT_EQ((i32)net_value_read_v1_signed(&r), -300);
    EXPECT_EQ(bit_reader_read_u32(&r, 1), 0u);
    EXPECT_EQ(net_value_read_v1(&r), 0u) << "no scenes";
    EXPECT_EQ(net_value_read_v1(&r), 3u);
    const u32 gaps[3] = {1, 0, 36};
    for (u32 g : gaps) EXPECT_EQ(net_value_read_v1(&r), g);
    EXPECT_EQ(net_value_read_v1(&r), 4u) << "the repeated pair is left out";
    const u32 read[4][2] = {{7, 5}, {0, 20}, {2, 1}, {3, 40}};
    for (auto& p : read) {
        EXPECT_EQ(net_value_read_v1(&r), p[0]);
        EXPECT_EQ(net_value_read_v1(&r), p[1]);
    }
    EXPECT_EQ(bit_reader_bits_read(&r), at);
    net_pair_free(&pairs);
}

TEST(NetSnapshot, per_ghost_groups_continue_the_gap_and_chunk_groups_restart_it) {
    SnapWorld w;
    u8 pay[4] = {0x9, 0x5, 0x3, 0xC};
    const NetSnapshotEntry entries[4] = {
        {1, {1, 0, 0}, &pay[0], 4}, {3, {1, 0, 0}, &pay[1], 4}, {5, {2, 1, 0}, &pay[2], 4}, {6, {0, 0, 0}, &pay[3], 4}};
    FakeChunk a = fake_chunk({{0, 4}, {0, 20}, {3, 2}}, {0x1, 0x2, 0x3});
    FakeChunk b = fake_chunk({{0, 10}, {2, 1}}, {0x4, 0x5});
    FakeChunk other = fake_chunk({{2, 8}}, {0x6});
    const u8 keep_a[3] = {1, 1, 0};  // the new ghost 2 of a is masked out
    NetSnapshotChunk chosen[3] = {{a.encoding(), keep_a, {99, 98, 97}},
                                  {other.encoding(), nullptr, {99, 0, 0}},
                                  {b.encoding(), nullptr, {99, 98, 97}}};
    BitWriter bw;
    bit_writer_init(&bw, w.buffer, sizeof w.buffer);
    u32 at = net_snapshot_write_header(w.server, w.row, &bw, 100, ~0u, nullptr, 0, nullptr);
    net_snapshot_write_entry_groups(&w.server->codes, &bw, entries, 4);
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32 chunk_ghosts = net_snapshot_write_chunk_groups(w.server, w.row, &bw, chosen, 3, 100, temp_arena_get(nullptr));
    temp_scope_end(scope);
    EXPECT_EQ(chunk_ghosts, 5u);
    u32 length = bit_writer_flush(&bw);
    ASSERT_GT(length, 0u);
    net_snapshot_patch_count(w.buffer, at, 4 + chunk_ghosts);
    BitReader r;
    bit_reader_init(&r, w.buffer, length);
    bit_reader_skip(&r, at);
    ASSERT_EQ(bit_reader_read_u32(&r, 16), 9u);
    std::vector<ReadEntry> got = read_entries(&r, 9);
    ASSERT_EQ(got.size(), 9u);
    // Per-ghost: ids 1 and 3 share ages, 5 and 6 each start a group; the gap runs on. Chunks a and
    // b share their triple: one group of three baselines with their ghosts interleaved by id, then
    // b's group of one baseline. Triples go in the order of their hashes.
    std::vector<ReadEntry> expected = {
        {0, {1, 0, 0}, 1, 0x9}, {0, {1, 0, 0}, 3, 0x5}, {0, {2, 1, 0}, 5, 0x3}, {0, {0, 0, 0}, 6, 0xC}};
    const std::vector<ReadEntry> run_ab = {
        {1, {1, 2, 3}, 4, 0x1}, {1, {1, 2, 3}, 10, 0x4}, {1, {1, 2, 3}, 20, 0x2}, {1, {1, 0, 0}, 1, 0x5}};
    const ReadEntry run_other = {1, {1, 0, 0}, 8, 0x6};
    const u8 triple_ab[12] = {99, 0, 0, 0, 98, 0, 0, 0, 97, 0, 0, 0}, triple_other[12] = {99};
    if (fnv1a32_bytes(triple_other, 12) < fnv1a32_bytes(triple_ab, 12)) expected.push_back(run_other);
    expected.insert(expected.end(), run_ab.begin(), run_ab.end());
    if (expected.size() == 8) expected.push_back(run_other);
    for (u32 i = 0; i < 9; i++) {
        EXPECT_EQ(got[i].kind, expected[i].kind) << i;
        EXPECT_EQ(got[i].id, expected[i].id) << i;
        EXPECT_EQ(got[i].payload, expected[i].payload) << i;
        for (u32 k = 0; k < 3; k++) EXPECT_EQ(got[i].ages[k], expected[i].ages[k]) << i;
    }
    // The first gap after a group start writes id 1 as 0.
    BitReader first;
    bit_reader_init(&first, w.buffer, length);
    bit_reader_skip(&first, at + 16 + 1);
    for (u32 k = 0; k < 4; k++) net_value_read_v1(&first);
    EXPECT_EQ(net_value_read_v1(&first), 0u);
}
