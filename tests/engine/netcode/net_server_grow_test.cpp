// Arrays that grow between ticks on request: a connection's ghost set, its sent-ids ring and its
// chunk list, and the chunk cache's slot table and data area. Each keeps what it held when it
// grows; when the allocator refuses the larger one, the old array stays in use, the connection
// keeps being served, and a later tick grows it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/netcode/net_server_test_world.h"

using namespace net_server_test;

namespace {

// Forwards to the test arena, refusing the first request of exactly `refuse_size` bytes.
struct RefusingAllocator {
    Allocator inner;
    Allocator outer;
    u64 refuse_size = 0;
    u32 refused = 0;
    explicit RefusingAllocator(const Allocator& a) : inner(a), outer(a) {
        outer.user = this;
        outer.alloc = [](void* user, u64 size, u64 align, u32 zero) -> void* {
            RefusingAllocator* r = (RefusingAllocator*)user;
            if (r->refuse(size)) return nullptr;
            return r->inner.alloc(r->inner.user, size, align, zero);
        };
        outer.realloc = [](void* user, void* old, u64 size, u32 zero) -> void* {
            RefusingAllocator* r = (RefusingAllocator*)user;
            if (r->refuse(size)) return nullptr;
            return r->inner.realloc(r->inner.user, old, size, zero);
        };
        outer.free = [](void* user, void* p) {
            RefusingAllocator* r = (RefusingAllocator*)user;
            r->inner.free(r->inner.user, p);
        };
    }
    bool refuse(u64 size) {
        if (!refuse_size || size != refuse_size) return false;
        refuse_size = 0;
        refused++;
        return true;
    }
};

// A server whose allocations after creation go through the refusing allocator; one connection.
struct GrowWorld : ServerWorld {
    RefusingAllocator refusing;
    u32 row;
    u8 buffer[9560];
    explicit GrowWorld(u32 chunk_size)
        : ServerWorld(2048, [chunk_size](NetcodeServerDesc* d) { d->chunk_size = chunk_size; }), refusing(alloc) {
        server->alloc = &refusing.outer;
        row = net_server_connection_open(server);
        conn()->hello_seen = conn()->ready = 1;
    }
    ~GrowWorld() { server->alloc = &alloc; }
    NetServerConnection* conn() { return &server->connections[row]; }
    u32 serve() { return net_server_snapshot_write(server, row, buffer, sizeof(buffer)); }
};

// The ids of the sent-ids words of every record in flight, oldest first.
std::vector<u32> recorded_ids(const NetServerConnection* c) {
    std::vector<u32> out;
    for (u32 k = 0; k < c->sent_count; k++) {
        const NetSentSnapshot* r = &c->sent[(c->sent_head + k) % NET_SENT_SNAPSHOTS];
        for (u32 q = 0; q < r->entry_words; q++) out.push_back(c->sent_ids[(r->start + q) % c->sent_ids_capacity]);
    }
    return out;
}

}  // namespace

TEST(NetServerGrow, arrays_grow_between_ticks_and_a_refused_grow_keeps_the_old_one) {
    struct Case {
        const char* array;
        u32 chunk_size;
        // Fills the world and serves until the array asked for more room.
        std::function<void(GrowWorld&)> fill;
        std::function<u64(GrowWorld&)> capacity;
        std::function<u64(GrowWorld&)> grown_bytes;  // the allocation the next prepass makes
        std::function<std::vector<u32>(GrowWorld&)> contents;
        // Asks for room where no serving does (none: the serving asks while it lacks room).
        std::function<void(GrowWorld&)> ask;
    };
    auto ring_ask = [](GrowWorld& w) {
        w.conn()->sent_ids_wanted = 2 * w.conn()->sent_ids_capacity;
        net_server_conn_pending(w.server, w.row);
    };
    auto data_ask = [](GrowWorld& w) { w.server->chunk_cache.cursor = w.server->chunk_cache.data_size + 1000; };
    auto slots_ask = [](GrowWorld& w) { w.server->chunk_cache.lanes[0].made = w.server->chunk_cache.slot_count; };
    auto nothing = [](GrowWorld&) { return std::vector<u32>{}; };
    // 200 new ghosts for a set of 128: the serving asks for 256. Its ids and records, with each
    // member's state and send counter, must survive the grow.
    auto fill_set = [](GrowWorld& w) {
        for (u32 i = 0; i < 200; i++) w.spawn(1, 0, 0);
        w.step(1);
        w.serve();
    };
    auto set_capacity = [](GrowWorld& w) { return (u64)w.conn()->known.capacity; };
    auto members = [](GrowWorld& w) {
        const NetKnownSet* k = &w.conn()->known;
        std::vector<u32> out(k->ids, k->ids + k->count);
        for (u32 i = 0; i < k->count; i++) out.push_back(k->entries[i].state << 8 | k->acks[i].send_seq);
        return out;
    };
    const Case cases[] = {
        {"ghost set ids", 0, fill_set, set_capacity, [](GrowWorld& w) { return 4ull * 2 * w.conn()->known.capacity; },
         members, nullptr},
        {"ghost set records", 0, fill_set, set_capacity,
         [](GrowWorld& w) { return sizeof(NetKnownAck) * 2 * w.conn()->known.capacity; }, members, nullptr},
        {"sent-ids ring", 0,
         [](GrowWorld& w) {
             for (u32 i = 0; i < 100; i++) w.spawn(1, 0, 0);
             w.step(1);
             w.serve();
         },
         [](GrowWorld& w) { return (u64)w.conn()->sent_ids_capacity; },
         [](GrowWorld& w) { return 4ull * 2 * w.conn()->sent_ids_capacity; },
         [](GrowWorld& w) { return recorded_ids(w.conn()); }, ring_ask},
        {"chunk list", 16,
         [](GrowWorld& w) {
             // One ghost in each of 100 regions, all in view: more than the list's 64 records.
             for (u32 i = 0; i < 100; i++) w.spawn(0, 8.0f + 16.0f * (i % 10), 8.0f + 16.0f * (i / 10));
             const f32 eye[3] = {80, 0, 80};
             netcode_server_set_view(w.server, w.row, eye, 400);
             w.step(1);
             w.serve();
         },
         [](GrowWorld& w) { return (u64)w.conn()->chunk_capacity; },
         [](GrowWorld& w) { return (u64)sizeof(NetConnChunk) * w.conn()->chunks_wanted; },
         [](GrowWorld& w) {
             std::vector<u32> out;
             for (u32 i = 0; i < w.conn()->chunk_count; i++) {
                 out.push_back(w.conn()->chunks[i].key);
                 out.push_back(w.conn()->chunks[i].serial);
             }
             return out;
         },
         nullptr},
        {"chunk cache data", 16,
         [](GrowWorld& w) {
             w.spawn(0, 8, 8);
             w.step(1);
         },
         [](GrowWorld& w) { return w.server->chunk_cache.data_size; },
         [](GrowWorld& w) {
             u64 d = w.server->chunk_cache.cursor;
             return d + d / 2;
         },
         nothing, data_ask},
        {"chunk cache slots", 16,
         [](GrowWorld& w) {
             w.spawn(0, 8, 8);
             w.step(1);
         },
         [](GrowWorld& w) { return (u64)w.server->chunk_cache.slot_count; },
         [](GrowWorld& w) { return sizeof(NetChunkCacheSlot) * 4 * w.server->chunk_cache.slot_count; }, nothing,
         slots_ask},
    };
    for (const Case& c : cases) {
        for (u32 refuse = 0; refuse < 2; refuse++) {
            GrowWorld w(c.chunk_size);
            c.fill(w);
            if (c.ask) c.ask(w);
            const u64 before = c.capacity(w);
            const std::vector<u32> held = c.contents(w);
            w.refusing.refuse_size = refuse ? c.grown_bytes(w) : 0;
            w.step(2);
            EXPECT_EQ(w.refusing.refused, refuse) << c.array;
            if (refuse) {
                EXPECT_EQ(c.capacity(w), before) << c.array << ": refused, the old one stays";
            } else {
                EXPECT_GT(c.capacity(w), before) << c.array;
            }
            std::vector<u32> now = c.contents(w);
            now.resize(held.size());
            EXPECT_EQ(now, held) << c.array << (refuse ? " after a refusal" : " after growing");
            EXPECT_GT(w.serve(), 0u) << c.array << ": still served";
            if (!refuse) continue;
            if (c.ask) c.ask(w);
            w.step(3);
            EXPECT_GT(c.capacity(w), before) << c.array << ": a later tick grows it";
        }
    }
}
