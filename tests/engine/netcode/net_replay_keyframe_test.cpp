// Keyframes of a client that joined a server through the worst link preset: restored into a fresh
// client they give the same ghosts (state hash, rings, entities); any cut or any count, index,
// type or length out of bounds is refused with the client untouched.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/netcode/net_debug.h"
#include "engine/netcode/net_replay.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "net_client_world.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_cwd.h"

int net_clip_fuzz_one(const uint8_t* data, size_t size);

namespace {

using net_client_test::Client;
using net_client_test::ClientBed;
using net_server_test::k_server_registry;

std::vector<u8> keyframe_of(const NetcodeClient* c) {
    TestArena arena;
    NetBuf b = {};
    net_client_keyframe_write(c, &b, arena.get());
    return std::vector<u8>(b.data, b.data + b.length);
}

// Where the ghost records of the client's keyframe begin.
u64 keyframe_head_length(const NetcodeClient* c) {
    TestArena arena;
    NetBuf b = {};
    net_client_keyframe_head_write(c, &b, arena.get());
    return b.length;
}

void set_u32(std::vector<u8>* k, u64 at, u32 v) {
    for (u32 i = 0; i < 4; i++) (*k)[at + i] = (u8)(v >> (8 * i));
}

struct Session {
    ClientBed bed;
    Client* live;
    Session() {
        live = bed.add(&k_server_registry, "hell");
        std::vector<EcsEntity> ghosts;
        for (u32 f = 0; f < 60; f++) {
            bed.frame([&] {
                if (f == 2)
                    for (u32 i = 0; i < 30; i++) ghosts.push_back(bed.w->spawn(i % 3 == 2, 8.0f + 7.0f * i, 30));
                for (EcsEntity e : ghosts) bed.w->move(e, 0.25f, f);
            });
        }
    }
};

TEST(NetKeyframe, a_restored_client_holds_the_same_ghosts_and_a_second_restore_changes_nothing) {
    Session s;
    const std::vector<u8> k = keyframe_of(s.live->c);
    const u64 hash = net_client_state_hash(s.live->c);
    ASSERT_NE(hash, NET_STATE_HASH_BASIS);
    Client fresh(&k_server_registry, s.bed.w->server->max_ghosts);
    ASSERT_EQ(net_client_keyframe_restore(fresh.c, k.data(), k.size()), 1u);
    EXPECT_EQ(net_client_state_hash(fresh.c), hash);
    EXPECT_EQ(fresh.c->acked_tick, s.live->c->acked_tick);
    EXPECT_EQ(fresh.c->acked_window[0], s.live->c->acked_window[0]);
    EXPECT_EQ(fresh.c->pending_count, s.live->c->pending_count);
    u32 rings_equal = 1, entities = 0;
    for (u32 id = 1; id <= fresh.c->max_ghosts; id++) {
        const NetClientSlot* a = &s.live->c->slots[id];
        const NetClientSlot* b = &fresh.c->slots[id];
        if (!a->in_use) continue;
        rings_equal &= a->fill == b->fill && a->ticks[a->head] == b->ticks[b->head];
        entities += b->entity != 0 && ecs_is_alive(fresh.world, b->entity);
    }
    EXPECT_EQ(rings_equal, 1u);
    EXPECT_GT(entities, 0u);
    EXPECT_EQ(keyframe_of(fresh.c), k) << "written again, the same bytes";
    ASSERT_EQ(net_client_keyframe_restore(fresh.c, k.data(), k.size()), 1u);
    EXPECT_EQ(net_client_state_hash(fresh.c), hash);
    // The next snapshot decodes in both, whichever scan count the restored client stands at (here
    // the one that last named the live client's ghosts).
    u32 named = 0;
    for (u32 id = 1; id <= s.live->c->max_ghosts; id++)
        if (s.live->c->slots[id].in_use && s.live->c->slots[id].named_tick > named) named = s.live->c->slots[id].named_tick;
    ASSERT_GT(named, 1u);
    fresh.c->pass = named - 1;
    s.bed.frame([&] {});
    std::vector<u8> m(1 << 16);
    m.resize(net_server_snapshot_write(s.bed.w->server, 0, m.data(), (u32)m.size()));
    ASSERT_GT(m.size(), 8u);
    for (Client* c : {s.live, &fresh}) {
        net_client_receive(c->c, m.data(), (u32)m.size());
        netcode_client_update(c->c, 1.0f / 60, s.bed.now_us);
        EXPECT_EQ(c->c->resyncs, 0u);
    }
    EXPECT_EQ(net_client_state_hash(fresh.c), net_client_state_hash(s.live->c));
}

// The recorder sizes a keyframe's buffer before writing it: the size is the bytes written, for an
// empty client and for one through the worst link (queued snapshots, fragments, partial rings),
// frame by frame.
TEST(NetKeyframe, the_size_given_ahead_is_the_bytes_written) {
    Client empty(&k_server_registry, 64);
    EXPECT_EQ(net_client_keyframe_size(empty.c), keyframe_of(empty.c).size());
    Session s;
    u32 differ = 0;
    for (u32 f = 0; f < 20; f++) {
        s.bed.frame([&] {});
        differ += net_client_keyframe_size(s.live->c) != keyframe_of(s.live->c).size();
    }
    EXPECT_EQ(differ, 0u);
    // Snapshots received and not yet applied are part of the head.
    for (u32 k = 0; k < 2; k++) {
        s.bed.frame([&] {});
        std::vector<u8> m(1 << 16);
        m.resize(net_server_snapshot_write(s.bed.w->server, 0, m.data(), (u32)m.size()));
        ASSERT_GT(m.size(), 8u);
        net_client_receive(s.live->c, m.data(), (u32)m.size());
    }
    ASSERT_GT(s.live->c->pending_count, 0u);
    EXPECT_EQ(net_client_keyframe_size(s.live->c), keyframe_of(s.live->c).size());
}

// Ghosts the keyframe does not hold are released; one of another spawn tick is made anew.
TEST(NetKeyframe, ghosts_the_keyframe_lacks_go_and_a_changed_identity_is_replaced) {
    Session s;
    std::vector<u8> empty;
    TestArena arena;
    NetBuf head = {};
    net_client_keyframe_head_write(s.live->c, &head, arena.get());
    empty.assign(head.data, head.data + head.length);
    std::vector<u8> full = keyframe_of(s.live->c);
    Client other(&k_server_registry, s.bed.w->server->max_ghosts);
    ASSERT_EQ(net_client_keyframe_restore(other.c, full.data(), full.size()), 1u);
    // The first ghost record follows the head: its spawn tick is its third word.
    const u32 id = full[empty.size()] | full[empty.size() + 1] << 8;
    const u64 entity = other.c->slots[id].entity;
    std::vector<u8> respawned = full;
    set_u32(&respawned, empty.size() + 8, other.c->slots[id].spawn_tick + 1);
    ASSERT_EQ(net_client_keyframe_restore(other.c, respawned.data(), respawned.size()), 1u);
    EXPECT_EQ(other.c->slots[id].spawn_tick, s.live->c->slots[id].spawn_tick + 1);
    EXPECT_FALSE(ecs_is_alive(other.world, entity)) << "the old ghost's entity went with it";
    ASSERT_EQ(net_client_keyframe_restore(other.c, empty.data(), empty.size()), 1u);
    EXPECT_EQ(net_client_state_hash(other.c), NET_STATE_HASH_BASIS);
}

TEST(NetKeyframe, out_of_bounds_keyframes_are_refused_and_leave_the_client_as_it_was) {
    Session s;
    const std::vector<u8> k = keyframe_of(s.live->c);
    const u64 head = keyframe_head_length(s.live->c);
    ASSERT_LT(head, k.size());
    u64 pending_at = 48;  // after dt, time, tick, fraction, epoch, newest, receipts, blocks finished
    u64 p_bytes = 0;
    for (u32 i = 0; i < s.live->c->pending_count; i++) p_bytes += 8 + s.live->c->pending[i].length;
    u64 blocks_at = pending_at + 4 + p_bytes;
    u64 b_bytes = 0;
    for (u32 i = 0; i < s.live->c->block_count; i++) b_bytes += 4 + s.live->c->blocks[i].length;
    u64 fragments_at = blocks_at + 4 + b_bytes;
    struct Case {
        const char* what;
        u64 at;
        u32 value;
    } cases[] = {
        {"17 pending snapshots", pending_at, 17},
        {"5 blocks", blocks_at, 5},
        {"epoch 256", 20, 256},
        {"9 fragments", fragments_at + 4, 9},
        {"fragment bits without fragments", fragments_at + 8, 1},
        {"ghost index 0", head, 0},
        {"ghost index past the slots", head, 1025},
        {"ghost type past the registry", head + 4, 2},
        {"no states", head + 24, 0},
        {"33 states", head + 24, 33},
        {"more states than bytes", head + 24, 32},
    };
    Client target(&k_server_registry, s.bed.w->server->max_ghosts);
    ASSERT_EQ(net_client_keyframe_restore(target.c, k.data(), k.size()), 1u);
    const u64 hash = net_client_state_hash(target.c);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bad = k;
        set_u32(&bad, c.at, c.value);
        EXPECT_EQ(net_client_keyframe_restore(target.c, bad.data(), bad.size()), 0u);
        EXPECT_EQ(net_client_state_hash(target.c), hash);
    }
    // Every cut: refused (the client as it was) or whole at a record's end.
    for (u64 n = 0; n < k.size(); n += 3) {
        u32 ok = net_client_keyframe_restore(target.c, k.data(), n);
        if (ok) {
            ASSERT_EQ(net_client_keyframe_restore(target.c, k.data(), k.size()), 1u);
        } else {
            EXPECT_EQ(net_client_state_hash(target.c), hash) << n;
        }
    }
    EXPECT_EQ(net_client_state_hash(target.c), hash);
}

// A ghost listed twice, the second time as another spawn, is refused: the client keeps what it
// held rather than the last of two records that cannot both be its state.
TEST(NetKeyframe, a_keyframe_listing_one_ghost_twice_is_refused) {
    Session s;
    const std::vector<u8> k = keyframe_of(s.live->c);
    const u64 head = keyframe_head_length(s.live->c);
    ASSERT_LT(head, k.size());
    const u32 id = k[head] | k[head + 1] << 8 | k[head + 2] << 16;
    const NetClientSlot* slot = &s.live->c->slots[id];
    const u64 record = 4ull * (7 + (u64)slot->fill * (1 + s.live->c->types[slot->type].value_count));
    std::vector<u8> twice = k;
    twice.insert(twice.end(), k.begin() + head, k.begin() + head + record);
    set_u32(&twice, k.size() + 8, slot->spawn_tick + 1);
    Client target(&k_server_registry, s.bed.w->server->max_ghosts);
    ASSERT_EQ(net_client_keyframe_restore(target.c, k.data(), k.size()), 1u);
    const u64 hash = net_client_state_hash(target.c);
    EXPECT_EQ(net_client_keyframe_restore(target.c, twice.data(), twice.size()), 0u);
    EXPECT_EQ(net_client_state_hash(target.c), hash);
    EXPECT_EQ(target.c->slots[id].spawn_tick, slot->spawn_tick);
}

// The pending snapshots are held ascending by tick, one a tick, as receiving keeps them: a
// keyframe that lists them otherwise is refused (taken as it stands, a later snapshot would be
// sorted in among them wrongly and an older one applied after a newer).
TEST(NetKeyframe, pending_snapshots_out_of_tick_order_are_refused) {
    struct Case {
        const char* what;
        u32 first, second;
        u32 restored;
    } cases[] = {
        {"ascending", 5, 6, 1},
        {"ascending across the wrap", 0xFFFFFFFFu, 1, 1},
        {"one tick twice", 6, 6, 0},
        {"descending", 6, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client from(&k_server_registry, 64), into(&k_server_registry, 64);
        std::vector<u8> k = keyframe_of(from.c);
        const u64 pending_at = 48;  // after dt, time, tick, fraction, epoch, newest, receipts, blocks finished
        ASSERT_EQ(from.c->pending_count, 0u);
        std::vector<u8> list(4 + 2 * 9, 0);
        list[0] = 2;
        for (u32 i = 0; i < 2; i++) {
            const u32 tick = i ? c.second : c.first;
            for (u32 b = 0; b < 4; b++) list[4 + 9 * i + b] = (u8)(tick >> (8 * b));
            list[4 + 9 * i + 4] = 1;  // a length of one byte, then the byte
            list[4 + 9 * i + 8] = 1;
        }
        k.erase(k.begin() + pending_at, k.begin() + pending_at + 4);
        k.insert(k.begin() + pending_at, list.begin(), list.end());
        ASSERT_EQ(net_client_keyframe_restore(into.c, k.data(), k.size()), c.restored);
        EXPECT_EQ(into.c->pending_count, c.restored ? 2u : 0u);
    }
}

// A fragment set that holds no bytes yet (fragments announced, none arrived) restores into a
// client that has never had room for a piece.
TEST(NetKeyframe, announced_fragments_without_bytes_restore_into_a_client_that_never_held_one) {
    Client from(&k_server_registry, 64), into(&k_server_registry, 64);
    std::vector<u8> k = keyframe_of(from.c);
    TestArena arena;
    NetBuf hb = {};
    net_client_keyframe_head_write(from.c, &hb, arena.get());
    // The head ends with the fragment set: sequence, count, received bits, bytes held, then an
    // offset and a length for each fragment.
    set_u32(&k, hb.length - 8ull * NET_LINK_MAX_FRAGMENTS - 12, 2);
    ASSERT_EQ(into.c->fragments.pieces, nullptr);
    ASSERT_EQ(net_client_keyframe_restore(into.c, k.data(), k.size()), 1u);
    EXPECT_EQ(into.c->fragments.count, 2u);
    EXPECT_EQ(into.c->fragments.used, 0u);
}

// Received pieces whose lengths add up to more than the bytes held (pieces that overlap) are
// refused: joined with the piece still to come they would be written past the message buffer,
// which is sized by the bytes held. Pieces laid end to end restore and join with the last one.
TEST(NetKeyframe, fragment_pieces_longer_than_the_bytes_held_are_refused) {
    const u32 piece = 1000;
    struct Case {
        const char* what;
        u32 overlap;  // every received piece starts at 0
        u32 restored;
    } cases[] = {
        {"seven pieces end to end", 0, 1},
        {"seven pieces over the same bytes", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client from(&k_server_registry, 64), into(&k_server_registry, 64);
        std::vector<u8> k = keyframe_of(from.c);
        const u64 set_at = k.size() - 8ull * NET_LINK_MAX_FRAGMENTS - 16;  // the head ends with the set
        const u32 held = c.overlap ? piece : 7 * piece;
        set_u32(&k, set_at, 5);         // sequence
        set_u32(&k, set_at + 4, 8);     // fragments
        set_u32(&k, set_at + 8, 0x7F);  // all but the last arrived
        set_u32(&k, set_at + 12, held);
        for (u32 i = 0; i < 7; i++) {
            set_u32(&k, set_at + 16 + 8ull * i, c.overlap ? 0 : i * piece);
            set_u32(&k, set_at + 20 + 8ull * i, piece);
        }
        k.resize(k.size() + held, 0);
        k[k.size() - held] = 1;  // a snapshot's first byte
        ASSERT_EQ(net_client_keyframe_restore(into.c, k.data(), k.size()), c.restored);
        std::vector<u8> last(5 + piece, 0);
        last[0] = 7;  // a fragment: sequence 5, index 7 of 8
        last[1] = 5;
        last[3] = 7;
        last[4] = 8;
        const u8* joined = nullptr;
        u32 n = net_fragment_reassemble(&into.c->fragments, into.c->alloc, last.data(), (u32)last.size(), &joined);
        EXPECT_EQ(n, c.restored ? 8 * piece : 0u);
        EXPECT_LE(n, into.c->fragments.message_capacity) << "the joined message lies within its buffer";
    }
}

void put_record(std::string* out, u8 kind, const void* bytes, u32 length) {
    out->push_back((char)kind);
    for (u32 i = 0; i < 4; i++) out->push_back((char)(length >> (8 * i)));
    out->append((const char*)bytes, length);
}

// Seeds: clips of one and of two segments whose keyframes a real session wrote, with a message
// and marks as events; then seeded mutations of them.
TEST(NetClipFuzz, seeded_mutations_of_recorded_clips_never_trap_and_refused_keyframes_change_nothing) {
    Session s;
    const std::vector<u8> k = keyframe_of(s.live->c);
    TestArena arena;
    NetBuf head = {};
    net_clip_write_header(&head, arena.get(), netcode_schema_hash(&k_server_registry), 60, 1, 1024, 0, nullptr,
                          nullptr);
    std::string events;
    const u8 message[] = {1, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    events.append((const char*)message, sizeof message);
    u8 mark[NET_CLIP_MARK_BYTES] = {2};
    for (u32 i = 0; i < 3; i++) {
        mark[13] = (u8)(40 + i);
        events.append((const char*)mark, sizeof mark);
    }
    std::vector<std::string> seeds;
    for (u32 segments = 1; segments <= 2; segments++) {
        std::string clip((const char*)head.data, head.length);
        for (u32 g = 0; g < segments; g++) {
            const u64 time = 1000 + g;
            put_record(&clip, NET_CLIP_SEGMENT, &time, 8);
            put_record(&clip, NET_CLIP_KEYFRAME, k.data(), (u32)k.size());
            put_record(&clip, NET_CLIP_KEYFRAME_WHOLE, nullptr, 0);
            put_record(&clip, NET_CLIP_EVENTS, events.data(), (u32)events.size());
        }
        seeds.push_back(clip);
    }
    {
        TestTempCwd cwd;
        cwd.enter("qv_clip_seed");
        ASSERT_EQ(os_write_file("seed.qvrp", seeds[1].data(), seeds[1].size()), 1u);
        NetcodeClip* clip = netcode_clip_load("seed.qvrp", &k_server_registry, arena.get());
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->segment_count, 2u);
        EXPECT_EQ(clip->tick_mark_count, 7u);
        Client played(&k_server_registry, 1024);
        EXPECT_EQ(net_client_keyframe_restore(played.c, clip->segments[1].keyframe, clip->segments[1].keyframe_length),
                  1u);
        EXPECT_EQ(net_client_state_hash(played.c), net_client_state_hash(s.live->c));
        netcode_clip_free(clip, arena.get());
        cwd.leave();
    }
    TestLogCapture quiet;
    const char alphabet[] = "\x01\x02\x03\x04\x05\x00\xFF\x20";
    Pcg32 g;
    pcg32_seed(&g, 0xc11bu, 139);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 400; i++) {
            net_clip_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 1 << 16);
        }
    }
}

}  // namespace
