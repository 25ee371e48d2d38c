// The snapshot tests' reader of what the server wrote, in the server's own codes (v1 where a class
// has none): header, scene announcements, removals, chunk removal pairs, groups and, for entries
// without a baseline, the ghost type and spawn age at the head of the payload; payloads are skipped
// by their length. And a server world with one ready connection that writes and reads snapshots.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "engine/netcode/net_server_test_world.h"

namespace net_server_test {

struct ReadScene {
    u64 scene_id = 0;
    u32 first_ghost = 0, count = 0, baseline_tick = 0, has_checksum = 0;
    u64 checksum = 0;
};

struct ReadSnapshot {
    u32 tick = 0, epoch = 0, resync = 0;
    std::vector<ReadScene> scenes;
    std::vector<u32> removals;
    u32 chunk_pairs = 0;
    u32 count = 0;
    std::vector<u32> ids;
    std::vector<std::array<u32, 3>> ages;
    std::vector<u32> kinds;
    std::vector<u32> types, spawn_ages;  // per entry; all ones for an entry with a baseline
    std::vector<u32> body_positions;     // per entry: the bit its payload starts at
    std::vector<u32> body_bits;          // per entry: its payload's length in bits
    u64 bits_read = 0;
    u32 overrun = 0;
};

// codes: the server's (null: v1 throughout).
inline ReadSnapshot read_snapshot(const u8* bytes, u32 length, const NetCodes* codes = nullptr) {
    NetCodeClass* const* cls = codes ? codes->global_slots : nullptr;
    auto c = [cls](u32 k) { return cls ? cls[k] : nullptr; };
    ReadSnapshot out;
    BitReader r;
    bit_reader_init(&r, bytes, length);
    EXPECT_EQ(bit_reader_read_u32(&r, 8), 1u);
    out.tick = bit_reader_read_u32(&r, 32);
    out.epoch = bit_reader_read_u32(&r, 8);
    if (bit_reader_read_u32(&r, 1)) net_value_read_v1(&r);
    out.resync = bit_reader_read_u32(&r, 1);
    if (out.resync) return out;
    u32 scenes = net_value_read_v1(&r);
    for (u32 i = 0; i < scenes && !r.overrun; i++) {
        ReadScene sc;
        sc.scene_id = bit_reader_read_u32(&r, 32);
        sc.scene_id |= (u64)bit_reader_read_u32(&r, 32) << 32;
        sc.first_ghost = net_value_read_v1(&r);
        sc.count = net_value_read_v1(&r);
        sc.baseline_tick = bit_reader_read_u32(&r, 32);
        sc.has_checksum = bit_reader_read_u32(&r, 1);
        if (sc.has_checksum) {
            sc.checksum = bit_reader_read_u32(&r, 32);
            sc.checksum |= (u64)bit_reader_read_u32(&r, 32) << 32;
        }
        out.scenes.push_back(sc);
    }
    u32 n = net_value_read_v1(&r), previous = 0;
    for (u32 i = 0; i < n; i++) {
        previous += net_value_read_v1(&r) + 1;
        out.removals.push_back(previous);
    }
    out.chunk_pairs = net_value_read_v1(&r);
    for (u32 i = 0; i < 2 * out.chunk_pairs; i++) net_value_read_v1(&r);
    out.count = bit_reader_read_u32(&r, 16);
    u32 left = 0, kind = 0, ages[3] = {};
    previous = 0;
    for (u32 i = 0; i < out.count && !r.overrun; i++) {
        if (!left) {
            kind = bit_reader_read_u32(&r, 1);
            for (u32 k = 0; k < 3; k++) ages[k] = net_value_read(&r, c(2 + k));
            left = net_value_read(&r, c(5));
            if (kind) previous = 0;
        }
        previous += net_value_read(&r, c(0)) + 1;
        out.ids.push_back(previous);
        out.ages.push_back({ages[0], ages[1], ages[2]});
        out.kinds.push_back(kind);
        u32 bits = net_value_read(&r, c(1));
        u32 type = 0xFFFFFFFFu, spawn_age = 0xFFFFFFFFu;
        if (!ages[0]) {
            BitReader head = r;
            type = net_value_read(&head, c(6));
            spawn_age = net_value_read(&head, c(7));
        }
        out.types.push_back(type);
        out.spawn_ages.push_back(spawn_age);
        out.body_positions.push_back((u32)bit_reader_bits_read(&r));
        out.body_bits.push_back(bits);
        bit_reader_skip(&r, bits);
        left--;
    }
    out.overrun = r.overrun;
    out.bits_read = bit_reader_bits_read(&r);
    EXPECT_EQ(left, 0u) << "every group's count is what follows it";
    EXPECT_LE((out.bits_read + 7) / 8, length);
    return out;
}

struct SnapshotWorld : ServerWorld {
    u32 row;
    u8 buffer[9600];
    explicit SnapshotWorld(u32 max_ghosts = 1024, const std::function<void(NetcodeServerDesc*)>& edit = {})
        : ServerWorld(max_ghosts, edit) {
        row = net_server_connection_open(server);
        conn()->hello_seen = conn()->ready = 1;
        conn()->epoch = 3;
    }
    NetServerConnection* conn() { return &server->connections[row]; }
    ReadSnapshot write(u32 capacity = 1200) {
        u32 n = net_server_snapshot_write(server, row, buffer, capacity);
        EXPECT_GT(n, 0u);
        return read_snapshot(buffer, n, &server->codes);
    }
    const NetKnownAck* ack_of(u32 id) {
        i32 at = net_known_find(&conn()->known, id);
        return at < 0 ? nullptr : &conn()->known.acks[at];
    }
    const NetKnownEntry* entry_of(u32 id) {
        i32 at = net_known_find(&conn()->known, id);
        return at < 0 ? nullptr : &conn()->known.entries[at];
    }
};

}  // namespace net_server_test
