// The load generator's second snapshot reader: the same ghosts, own ghost and positions as the
// client on the same snapshots with chunks on and off, the seen-ghost store's edge cases on crafted
// snapshots, malformed snapshots, and a fixed-seed mutation loop over the fuzz entry.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/net_client.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/data/qvtext.h"
#include "lib/string_builder.h"
#include "lib/rng.h"
#include "net_client_world.h"
#include "net_loadgen_types.h"

using namespace net_loadgen_test;

int net_loadgen_fuzz_one(const uint8_t* data, size_t size);

namespace {

// ---- The second reader against the client's ----

// A server with one ready connection viewing the middle of the play space, a netcode client fed
// its snapshots directly (its command packets going back to the server), and two load generators
// reading the same bytes: one with a sight wide enough for every ghost, one with none.
// A codebook the server, the client and the readers share (none: the v1 codes), or a server
// that records its symbols for one.
struct Book {
    const NetCodebookAsset* blob = nullptr;
    u64 size = 0;
    u32 record = 0;
};

struct BookClient {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetcodeClient* c = nullptr;
    explicit BookClient(const Book& book) {
        arena_allocator(&alloc, arena);
        NetcodeClientDesc d = {};
        d.world = world;
        d.registry = &k_bot_registry;
        d.max_ghosts = 1024;
        d.alloc = &alloc;
        d.codebook = book.blob;
        d.codebook_size = book.size;
        c = netcode_client_create(&d);
    }
    ~BookClient() {
        netcode_client_destroy(c);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
};

struct SameSnapshots {
    net_server_test::ServerWorld w;
    BookClient client;
    Offline seeing;
    Offline scanning;
    u32 row = 0;
    u32 tick = 0;
    u32 refused = 0;  // snapshots the sight decoder did not apply
    std::vector<u8> last;  // the last snapshot written
    std::vector<EcsEntity> ghosts;
    explicit SameSnapshots(f32 chunk, const Book& book = {})
        : w(1024,
            [&](NetcodeServerDesc* d) {
                d->registry = &k_bot_registry;
                d->chunk_size = chunk;
                d->codebook = book.blob;
                d->codebook_size = book.size;
                d->codebook_record = book.record;
            }),
          client(book),
          seeing(64, [&](NetLoadgenDesc* d) { with_book(d, book); }),
          scanning(0, [&](NetLoadgenDesc* d) { with_book(d, book); }) {
        row = net_server_connection_open(w.server);
        w.server->connections[row].hello_seen = w.server->connections[row].ready = 1;
        const f32 eye[3] = {128, 0, 128};
        netcode_server_set_view(w.server, row, eye, 64);
    }
    static void with_book(NetLoadgenDesc* d, const Book& book) {
        d->codebook = book.blob;
        d->codebook_size = book.size;
    }
    EcsEntity spawn(u32 type, f32 x, f32 z, u32 owner) {
        EcsEntity e = w.spawn(type, x, z);
        NetGhost g = *w.ghost_of(e);
        g.owner = owner;
        ecs_set(w.world, e, w.ghost, &g);
        ghosts.push_back(e);
        return e;
    }
    void frame(Pcg32* rng, u32 move = 1) {
        tick++;
        for (EcsEntity e : ghosts) {
            if (move && ecs_is_alive(w.world, e) && pcg32_range_u32(rng, 0, 3) == 0)
                w.move(e, pcg32_range_f32(rng, -0.5f, 0.5f), tick);
        }
        w.step(tick);
        std::vector<u8> m(9600);
        m.resize(net_server_snapshot_write(w.server, row, m.data(), (u32)m.size()));
        last = m;
        if (!m.empty()) {
            net_client_receive(client.c, m.data(), (u32)m.size());
            refused += !seeing.decode(m.data(), (u32)m.size());
            net_loadgen_scan_snapshot(scanning.g, scanning.p(), m.data(), (u32)m.size());
        }
        netcode_client_update(client.c, 1.0f / 60, 1000000ull + 16667ull * tick);
        u8 p[1200];
        const u32 n = net_command_packet_write(client.c, p, sizeof p);
        if (n) net_server_receive(w.server, row, p, n);
    }
    // Ghosts the two readers hold differently: presence, identity or newest state words.
    u32 differences() {
        u32 wrong = 0, held = 0;
        const NetcodeClient* c = client.c;
        for (u32 id = 1; id <= c->max_ghosts; id++) {
            const NetClientSlot* slot = &c->slots[id];
            const NetLoadgenSeen* e = net_loadgen_seen_find(seeing.p(), id);
            if (!slot->in_use) {
                wrong += e != nullptr;
                continue;
            }
            held++;
            const u32 n = c->types[slot->type].value_count;
            wrong += !e || e->type != slot->type || e->spawn_tick != slot->spawn_tick || e->owned != slot->owned ||
                     !slot->fill || !e->count ||
                     memcmp(slot->values + (u64)slot->head * n, e->states + (u64)e->head * seeing.g->max_values,
                            4ull * n) != 0;
        }
        return wrong + (held != seeing.p()->seen_count);
    }
};

TEST(NetLoadgenDecode, reads_the_same_ghosts_own_ghost_and_positions_as_the_client_with_and_without_chunks) {
    for (f32 chunk : {0.0f, 16.0f}) {
        SCOPED_TRACE(testing::Message() << "chunk size " << chunk);
        SameSnapshots bed(chunk);
        Pcg32 rng;
        pcg32_seed(&rng, 141, 7);
        for (u32 i = 0; i < 30; i++)
            bed.spawn(i % 3 == 2, pcg32_range_f32(&rng, 80, 176), pcg32_range_f32(&rng, 80, 176), 0);
        const EcsEntity own = bed.spawn(0, 128, 128, bed.row + 1);
        u32 frames_differing = 0;
        for (u32 f = 0; f < 60; f++) {
            if (f == 20) {  // removals: two ghosts go, two new ones come
                ecs_entity_destroy(bed.w.world, bed.ghosts[3], "test");
                ecs_entity_destroy(bed.w.world, bed.ghosts[4], "test");
                bed.spawn(0, 100, 100, 0);
                bed.spawn(1, 150, 150, 0);
            }
            bed.frame(&rng);
            frames_differing += bed.client.c->acked_tick == bed.tick && bed.differences() != 0;
        }
        for (u32 f = 0; f < 10; f++) bed.frame(&rng, 0);  // the last moves reach both
        EXPECT_EQ(bed.refused, 0u);
        EXPECT_EQ(frames_differing, 0u);
        EXPECT_EQ(bed.differences(), 0u);
        EXPECT_EQ(bed.seeing.p()->seen_count, 31u);
        if (chunk > 0) {
            EXPECT_GT(bed.w.server->connections[bed.row].chunk_count, 0u) << "chunk groups were sent";
        }
        // The own ghost: the one the server gave this connection, in both readers as in the client.
        const u32 own_id = bed.w.ghost_of(own)->id;
        ASSERT_EQ(bed.client.c->owned_count, 1u);
        EXPECT_EQ(bed.client.c->owned[0].id, own_id);
        EXPECT_EQ(bed.seeing.p()->own_ghost, own_id);
        EXPECT_EQ(bed.scanning.p()->own_ghost, own_id);
        EXPECT_EQ(bed.seeing.p()->own_spawn_tick, bed.w.ghost_of(own)->spawn_tick);
        // Positions the input view shows are the server's.
        u32 positioned = 0;
        for (EcsEntity e : bed.ghosts) {
            if (!ecs_is_alive(bed.w.world, e)) continue;
            const NetGhost* g = bed.w.ghost_of(e);
            const NetLoadgenSeen* seen = net_loadgen_seen_find(bed.seeing.p(), g->id);
            ASSERT_NE(seen, nullptr);
            NetLoadgenView v;
            net_loadgen_view_entry(&v, bed.seeing.g, bed.seeing.lane(), seen);
            EXPECT_EQ(v.has_position, g->type == 0u);
            if (!v.has_position) continue;
            const net_server_test::SrvBody* body = (const net_server_test::SrvBody*)ecs_get(bed.w.world, e, bed.w.body);
            positioned += v.x == body->p[0] && v.y == body->p[1] && v.z == body->p[2];
        }
        EXPECT_EQ(positioned, 20u);
    }
}

TEST(NetLoadgenDecode, the_store_keeps_its_own_ghost_first_replaces_newer_spawns_and_rings_32_states) {
    Offline o(2);
    const NetLoadgen* g = o.g;
    // Two other ghosts fill the sight; the own ghost still finds the last place, a fourth is skipped.
    EXPECT_EQ(feed(o, Crafted(10).removals({}).chunk_removals({}).count(2).group(2).spawn(g, 1, 1, 9, 0, 5)
                           .spawn(g, 0, 1, 9, 0, 6).done()), 1u);
    EXPECT_EQ(feed(o, Crafted(11).removals({}).chunk_removals({}).count(2).group(2).spawn(g, 0, 1, 9, 0, 7)
                           .spawn(g, 2, 0, 11, 1, 8).done()), 1u);
    EXPECT_EQ(o.p()->seen_count, 3u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 1), nullptr) << "a fourth ghost does not fit";
    EXPECT_EQ(o.p()->own_ghost, 4u);
    EXPECT_EQ(o.p()->own_spawn_tick, 11u);
    // A chunk removal of another incarnation leaves the entry; the right one removes it.
    EXPECT_EQ(feed(o, Crafted(12).removals({}).chunk_removals({{2, 8}}).count(0).done()), 1u);
    EXPECT_NE(net_loadgen_seen_find(o.p(), 2), nullptr);
    EXPECT_EQ(feed(o, Crafted(13).removals({}).chunk_removals({{2, 9}}).count(0).done()), 1u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 2), nullptr);
    EXPECT_EQ(o.p()->seen_count, 2u);
    // A spawn record with a newer spawn tick replaces the ghost of its index; an older one fails.
    EXPECT_EQ(feed(o, Crafted(14).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, 9).done()),
              1u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 3)->spawn_tick, 14u);
    EXPECT_EQ(feed(o, Crafted(15).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 12, 0, 9).done()),
              0u);
    // The removal of the own ghost clears own_ghost and its entry.
    EXPECT_EQ(feed(o, Crafted(16).removals({4}).chunk_removals({}).count(0).done()), 1u);
    EXPECT_EQ(o.p()->own_ghost, 0u);
    EXPECT_EQ(net_loadgen_seen_find(o.p(), 4), nullptr);
    // 33 states of one ghost: the ring holds the newest 32.
    for (u32 t = 20; t < 53; t++)
        ASSERT_EQ(feed(o, Crafted(t).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, t)
                               .done()),
                  1u);
    const NetLoadgenSeen* e = net_loadgen_seen_find(o.p(), 3);
    EXPECT_EQ(e->count, 32u);
    EXPECT_EQ(net_loadgen_state_at(g, e, 20, 0), nullptr);
    ASSERT_NE(net_loadgen_state_at(g, e, 21, 0), nullptr);
    EXPECT_EQ(net_loadgen_state_at(g, e, 21, 0)[0], 21u);
    EXPECT_EQ(net_loadgen_state_at(g, e, 1000, 1)[0], 52u) << "the newest not newer than the tick";
    // A block carrying a ghost's state of a tick it already has fails; so does the same tick twice.
    EXPECT_EQ(feed(o, Crafted(52, 0, 0, 8).removals({}).chunk_removals({}).count(1).group(1).spawn(g, 2, 1, 14, 0, 1)
                           .done()),
              0u);
    // A resync forgets everything and raises the epoch byte, 255 wrapping to 0.
    o.p()->epoch = 255;
    net_loadgen_resync_player(o.p());
    EXPECT_EQ(o.p()->epoch, 0u);
    EXPECT_EQ(o.p()->seen_count, 0u);
    EXPECT_EQ(o.p()->resync_requested, 1u);
    EXPECT_EQ(o.p()->resyncs, 1u);
    EXPECT_EQ(net_loadgen_message_epoch(Crafted(3, 77).done().data(), 6), 77u);
    EXPECT_EQ(net_loadgen_message_epoch(Crafted(3, 77).done().data(), 5), 0xFFFFFFFFu);
}

TEST(NetLoadgenDecode, malformed_snapshots_fail_the_sight_decoder_and_are_counted_by_the_scan) {
    Offline probe(0);
    const NetLoadgen* g = probe.g;
    struct Case {
        const char* what;
        std::vector<u8> message;
        u32 scan_counts;  // the scan counts it as malformed (a resync request it merely obeys)
    } cases[] = {
        {"the server asks for a resync", Crafted(5, 0, 1).removals({}).chunk_removals({}).count(0).done(), 0},
        {"a ghost count past the bits left", Crafted(5).removals({}).chunk_removals({}).count(60000).done(), 1},
        {"a group of no ghosts", Crafted(5).removals({}).chunk_removals({}).count(1).group(0).done(), 1},
        {"a removal count past the bits left", Crafted(5).removals({1, 2, 3}).done(), 1},
        {"a removal id past the ghost ids", Crafted(5).removals({NET_MAX_GHOSTS_LIMIT + 1}).done(), 1},
        {"cut inside the ghosts", [&] {
             std::vector<u8> m = Crafted(5).removals({}).chunk_removals({}).count(1).group(1)
                                     .spawn(g, 0, 0, 5, 1, 3).done();
             m.resize(m.size() - 2);
             return m;
         }(), 1},
        {"a type past the registry", Crafted(5).removals({}).chunk_removals({}).count(1).group(1)
                                         .spawn(g, 0, 1, 5, 0, 3).done(), 0},
    };
    // The last case's type byte is patched to 5 (two types are registered): find it by re-writing.
    {
        Crafted c(5);
        c.removals({}).chunk_removals({}).count(1).group(1);
        net_write_v1(&c.w, 0);
        net_write_v1(&c.w, 16);
        net_write_v1(&c.w, 5);  // type 5
        bit_writer_write(&c.w, 0, 12);
        cases[6].message = c.done();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Offline seeing(8), scanning(0);
        EXPECT_EQ(seeing.decode(c.message.data(), (u32)c.message.size()), 0u);
        net_loadgen_scan_snapshot(scanning.g, scanning.p(), c.message.data(), (u32)c.message.size());
        EXPECT_EQ(scanning.p()->malformed, c.scan_counts);
        EXPECT_EQ(scanning.p()->own_ghost, 0u);
        EXPECT_EQ(seeing.p()->seen_count, 0u);
    }
    // A well-formed empty snapshot applies and changes nothing.
    Offline seeing(8);
    EXPECT_EQ(feed(seeing, Crafted(5).removals({7}).chunk_removals({{7, 3}}).count(0).done()), 1u);
}

TEST(NetLoadgenDecode, reads_the_same_as_the_client_under_a_codebook_cooked_from_a_recording_server) {
    auto world = [](SameSnapshots& bed, Pcg32* rng) {
        for (u32 i = 0; i < 30; i++)
            bed.spawn(i % 3 == 2, pcg32_range_f32(rng, 80, 176), pcg32_range_f32(rng, 80, 176), i == 7 ? bed.row + 1 : 0);
        for (u32 f = 0; f < 80; f++) bed.frame(rng);
    };
    // A recording server's symbols cooked into a codebook blob.
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    Book book;
    {
        SameSnapshots recording(16.0f, Book{nullptr, 0, 1});
        Pcg32 rng;
        pcg32_seed(&rng, 3, 3);
        world(recording, &rng);
        StringBuilder sb = sb_create(1 << 20, &alloc);
        ASSERT_EQ(net_codes_cook(&recording.w.server->codes, &sb, arena), 1u);
        u32 size = 0;
        book.blob = (const NetCodebookAsset*)qvtext_cook_blob(String{sb_cstr(&sb), (u32)sb_len(&sb)},
                                                              &net_codebook_asset_type, &size, &alloc);
        book.size = size;
        ASSERT_NE(book.blob, nullptr);
    }
    for (f32 chunk : {0.0f, 16.0f}) {
        SCOPED_TRACE(testing::Message() << "chunk size " << chunk);
        SameSnapshots bed(chunk, book);
        ASSERT_NE(bed.w.server->codes.codebook_hash, 0u) << "the server codes with the book";
        ASSERT_NE(bed.seeing.g->codes.codebook_hash, 0u);
        EXPECT_EQ(bed.seeing.g->hello_hash, net_codes_hash(&bed.seeing.g->codes)) << "HELLO names the codes";
        EXPECT_EQ(bed.seeing.g->hello_hash, bed.w.server->registry_hash);
        u32 coded = 0;
        for (u32 k = 0; k < 8; k++) coded += bed.seeing.g->codes.global_slots[k] && bed.seeing.g->codes.global_slots[k]->decode;
        EXPECT_GE(coded, 3u) << "gaps, lengths and counts go in the book's codes";
        Pcg32 rng;
        pcg32_seed(&rng, 4, 4);
        world(bed, &rng);
        for (u32 f = 0; f < 10; f++) bed.frame(&rng, 0);
        EXPECT_EQ(bed.refused, 0u);
        EXPECT_EQ(bed.client.c->resyncs, 0u);
        EXPECT_EQ(bed.differences(), 0u);
        EXPECT_EQ(bed.seeing.p()->seen_count, 30u);
        EXPECT_NE(bed.scanning.p()->own_ghost, 0u);
        EXPECT_EQ(bed.scanning.p()->own_ghost, bed.seeing.p()->own_ghost);
    }
    arena_destroy(arena);
}

// ---- Fuzzing the readers ----

TEST(NetLoadgenFuzz, seeded_mutations_of_server_snapshots_never_trap_or_break_the_store) {
    // Seeds: real snapshot runs of a server with and without chunks, one with a resync request.
    std::vector<std::string> seeds;
    for (f32 chunk : {0.0f, 16.0f}) {
        SameSnapshots bed(chunk);
        Pcg32 rng;
        pcg32_seed(&rng, 5, 1);
        for (u32 i = 0; i < 12; i++) bed.spawn(i % 2, 110.0f + 3 * i, 120, i == 0 ? bed.row + 1 : 0);
        std::string seed;
        for (u32 f = 0; f < 12; f++) {
            if (f == 6) ecs_entity_destroy(bed.w.world, bed.ghosts[1], "test");  // a kept ghost goes
            bed.frame(&rng);
            const std::vector<u8>& m = bed.last;
            seed.push_back((char)(m.size() & 0xFF));
            seed.push_back((char)(m.size() >> 8));
            seed.append(m.begin(), m.end());
        }
        EXPECT_EQ(bed.refused, 0u);
        EXPECT_EQ(bed.client.c->resyncs, 0u);
        seeds.push_back(seed);
    }
    const std::vector<u8> resync = Crafted(9, 0, 1).removals({}).chunk_removals({}).count(0).done();
    seeds[0].push_back((char)resync.size());
    seeds[0].push_back(0);
    seeds[0].append(resync.begin(), resync.end());
    for (const std::string& seed : seeds) net_loadgen_fuzz_one((const uint8_t*)seed.data(), seed.size());
    const char alphabet[] = "\x01\x08\x00\xFF\x7F\x80\x03";
    Pcg32 g;
    pcg32_seed(&g, 0x141u, 128);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 600; i++) {
            net_loadgen_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 40000);
        }
    }
}

}  // namespace
