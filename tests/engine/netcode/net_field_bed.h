// A netcode client with a far field for the far-field tests and fuzz entry: a positioned type whose
// body travels in the far field, 64 ghost ids (two far chains), a 64 x 16 x 64 play space of 4 x 4
// tiles; builders for the payloads of tick records, far chains and tiles, and for whole messages.
#pragma once

#include <string.h>

#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "net_server_test_world.h"

namespace net_field_test {

// Sets up a real netcode client over its own world and arena and hand-encodes the bytes a server
// would send it. A test builds a Blob with tick_record, far_full, far_delta or tile_full, names it
// in a Part, and gives the parts to send, which frames them with message, stores the bytes and
// runs one client phase. message numbers from the shared sequence counter unless told a number,
// and store and phase can be called apart to test arrival order. The builders take bit widths and
// shifts from the bed's layout, the one message can put in front of the parts.
inline NET_GHOST(k_far_walker, .name = "FarWalker", .components = {&net_server_test::k_body}, .component_count = 1,
                 .position = {1, 0, 0}, .far_components = 1);
inline const NetGhostDesc* const k_field_types[1] = {&k_far_walker};
inline const NetcodeRegistry k_field_registry = {k_field_types, 1, nullptr, 0};
inline const f32 k_field_space[6] = {0, 0, 0, 64, 16, 64};
// Ids run from 1 to 64, as slot 0 is refused as a spawn. Slot 64 lies past the first chain's slots
// 0 to 63, which gives the second far chain.
constexpr u32 k_field_ghosts = 64;

// One encoding: its bytes (8 zero bytes of slack after the last) and its length in bits.
struct Blob {
    std::vector<u8> bytes = std::vector<u8>(8192);
    BitWriter w;
    Blob() { bit_writer_init(&w, bytes.data(), (u32)bytes.size()); }
    // The writer holds a pointer into bytes, so a copy must point it at its own vector. The
    // builders return done(), a reference to a local, so their results go through this
    // constructor.
    Blob(const Blob& o) : bytes(o.bytes), w(o.w), bits(o.bits) { w.buffer = bytes.data(); }
    Blob& operator=(const Blob&) = delete;
    u32 bits = 0;
    Blob& done() {
        // The length is read before the flush, so it counts exactly the bits written. Writing more
        // afterwards needs another done().
        bits = bit_writer_bits(&w);
        bit_writer_flush(&w);
        return *this;
    }
};

struct Far {
    u32 slot;
    NetFieldSample sample;
    u32 counter;  // the body's fourth word; its position words stay 0
};

struct FieldBed {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetcodeClient* c = nullptr;
    NetFieldLayout layout;
    u32 sequence = 0;
    explicit FieldBed(u32 max_ghosts = k_field_ghosts) {
        arena_allocator(&alloc, arena);
        NetcodeClientDesc d = {};
        d.world = world;
        d.registry = &k_field_registry;
        d.max_ghosts = max_ghosts;
        d.alloc = &alloc;
        c = netcode_client_create(&d);
        NetFieldSettings s;
        s.field = 1;
        // The layout is made for k_field_ghosts whatever max_ghosts the client got, so a bed with
        // another max_ghosts receives a layout that does not fit.
        net_field_layout_make(&layout, &s, k_field_space, k_field_ghosts);
    }
    ~FieldBed() {
        // The client goes first: it was given the world and an allocator over the arena, and both
        // must outlive it.
        netcode_client_destroy(c);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
    FieldBed(const FieldBed&) = delete;
    FieldBed& operator=(const FieldBed&) = delete;

    NetFieldClient* f() const { return c->field; }
    const NetGhostType* type() const { return &c->types[0]; }

    // Encodes four words against base; a null base means there is no earlier state to encode
    // against.
    void values(BitWriter* w, const u32* words, const u32* base) {
        NetBaselineWeights b = {};
        b.state0 = base;
        u32 scratch[30];
        net_ghost_encode(type(), 4, words, &b, w, scratch);
    }
    // No slot is written here: the reader learns whose body this is from the mask in front, so
    // callers must list ghosts in rising slot order.
    void body(BitWriter* w, const Far& g, u32 part_tick) {
        const i32 zero[3] = {0, 0, 0};
        net_write_v1(w, 0);
        net_field_write_sample(w, nullptr, &g.sample, part_tick, zero, layout.coarse_x_bits, layout.coarse_z_bits);
        u32 words[4] = {0, 0, 0, g.counter};
        values(w, words, nullptr);
    }
    // removals: (slot, spawn age)
    Blob tick_record(u32 tick, const std::vector<Far>& spawns, const std::vector<std::pair<u32, u32>>& removals) {
        Blob b;
        // Sized once up front, because the spawns keep pointers into it and growth would leave
        // them dangling.
        std::vector<u32> words(4 * spawns.size());
        std::vector<NetFieldSpawn> s;
        for (u32 i = 0; i < spawns.size(); i++) {
            words[4 * i + 3] = spawns[i].counter;
            s.push_back({spawns[i].slot, 0, spawns[i].sample, &words[4 * i]});
        }
        std::vector<NetFieldRemoval> r;
        // A removal names its ghost by slot and spawn tick: age 10 in a record of tick 110 means
        // the ghost spawned at 100.
        for (auto [slot, age] : removals) r.push_back({slot, net_tick_sub(tick, age)});
        net_field_write_tick_record(&b.w, &layout, nullptr, type(), s.data(), (u32)s.size(), r.data(), (u32)r.size(),
                                    tick);
        return b.done();
    }
    Blob far_full(u32 chain, u32 tick, const std::vector<Far>& ghosts) {
        Blob b;
        u64 mask = 0;
        // Bit i stands for slot 64 * chain + i, so slot 70 in chain 1 is bit 6. A slot of another
        // chain would shift out of range.
        for (const Far& g : ghosts) mask |= 1ull << (g.slot - 64 * chain);
        bit_writer_write(&b.w, mask, 64);
        for (const Far& g : ghosts) body(&b.w, g, tick);
        return b.done();
    }
    // A delta over the held mask: new ghosts' bodies, moved (rank, previous, new sample), changed
    // (rank, previous counter, new counter).
    struct Moved {
        u32 rank;
        NetFieldSample previous, next;
    };
    struct Changed {
        u32 rank, previous, next;
    };
    Blob far_delta(u32 tick, u64 base_mask, u64 mask, const std::vector<Far>& fresh, const std::vector<Moved>& moved,
                   const std::vector<Changed>& changed) {
        Blob b;
        // One bit says whether the mask changed; the 64-bit mask follows only if it did.
        bit_writer_write_u32(&b.w, mask != base_mask, 1);
        if (mask != base_mask) bit_writer_write(&b.w, mask, 64);
        for (const Far& g : fresh) body(&b.w, g, tick);
        net_write_v1(&b.w, (u32)moved.size());
        u32 next = 0;
        for (const Moved& m : moved) {
            // Ranks travel as gaps and must rise: 2, 3, 7 is written as 2, 0, 3. A rank counts the
            // ghosts that stay, so one that left takes no number.
            net_write_v1(&b.w, m.rank - next);
            next = m.rank + 1;
            net_field_write_sample_delta(&b.w, nullptr, &m.previous, &m.next, layout.coarse.shift);
        }
        net_write_v1(&b.w, (u32)changed.size());
        next = 0;
        for (const Changed& m : changed) {
            net_write_v1(&b.w, m.rank - next);
            next = m.rank + 1;
            u32 base[4] = {0, 0, 0, m.previous}, words[4] = {0, 0, 0, m.next};
            values(&b.w, words, base);
        }
        return b.done();
    }
    Blob tile_full(u32 tile, const std::vector<Far>& ghosts, u32 tick) {
        Blob b;
        i32 origin[3];
        net_field_tile_origin(&layout, tile, origin);
        net_write_v1(&b.w, (u32)ghosts.size());
        u32 prev = 0;
        for (const Far& g : ghosts) {
            // Slots travel as differences from the previous one: 3, 7 is written as 3, 4. Samples
            // are relative to the tile's origin, and the counter is not sent.
            net_write_v1(&b.w, g.slot - prev);
            prev = g.slot;
            net_field_write_sample(&b.w, nullptr, &g.sample, tick, origin, layout.fine_bits, layout.fine_bits);
        }
        return b.done();
    }

    // One part of a message: kind, chain, ticks and its encoding (cut into fragments by send).
    struct Part {
        // The blob is borrowed and must live until message returns; base matters for deltas alone.
        u32 kind, chain, tick, base;
        const Blob* blob;
    };
    // A message of these parts at tick; an encoding over 8000 bits goes as fragments, all in it.
    std::vector<u8> message(u32 tick, const std::vector<Part>& parts, bool with_layout, u32 seq = 0) {
        std::vector<u8> out(65536);
        BitWriter w;
        bit_writer_init(&w, out.data(), (u32)out.size());
        u32 at = net_field_message_open(&w, seq ? seq : ++sequence, tick, with_layout ? &layout : nullptr);
        u32 prev = 0, count = 0;
        for (const Part& p : parts) {
            // Rounds up to whole pieces: 9001 bits make two, of 8000 and 1001 bits.
            u32 bits = p.blob->bits, pieces = bits > NET_FIELD_PART_BITS ? (bits + 7999) / 8000 : 1;
            for (u32 i = 0; i < pieces; i++) {
                NetFieldPartHeader h = {};
                h.kind = p.kind, h.chain = p.chain;
                // Ticks go as ages: the part's back from the message, the base's back from the
                // part.
                h.age = (u32)net_tick_distance(tick, p.tick);
                h.base_age = p.kind == NET_FIELD_PART_DELTA ? (u32)net_tick_distance(p.tick, p.base) : 0;
                h.fragmented = pieces > 1;
                h.index = i, h.count = pieces, h.total_bits = bits;
                h.bits = pieces > 1 ? (i + 1 < pieces ? 8000 : bits - 8000 * i) : bits;
                // A full piece is 8000 bits or 1000 bytes, so piece i starts at byte 1000 * i with
                // no bit shifting.
                net_field_message_part(&w, &h, &prev, p.blob->bytes.data() + 1000 * i);
                count++;
            }
        }
        // count is the number of part headers, so an encoding in three pieces counts as three.
        out.resize(net_field_message_close(&w, out.data(), at, count));
        return out;
    }
    void store(const std::vector<u8>& m) { net_client_receive(c, m.data(), (u32)m.size()); }
    void phase() { net_field_client_phase(c); }
    void send(u32 tick, const std::vector<Part>& parts, bool with_layout = true) {
        store(message(tick, parts, with_layout));
        phase();
    }
    const NetFieldGhost& ghost(u32 slot) const { return c->field->ghosts[slot]; }
    // The counter is the last of the body's four words; the product is widened before it is taken.
    u32 counter_of(u32 slot) const { return c->field->values[(u64)slot * c->field->words + 3]; }
};

inline NetFieldSample sample(i32 x, i32 y, i32 z, i32 vx, i32 vz, u32 tick) {
    return NetFieldSample{{x, y, z}, {vx, 0, vz}, tick};
}

}  // namespace net_field_test
