// RPC registry, records, messages, the receiver and its limiter.
#include "engine/netcode/net_rpc.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_time.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Registry ----

void net_rpc_registry_init(NetRpcRegistry* r, const NetComponentDesc* const* types, u32 count, EcsWorld* world,
                           Allocator* a) {
    // An index travels as 15 bits in record headers and message entries, so the type count has to
    // stay within what 15 bits can hold.
    QV_ASSERTF(count <= NET_RPC_MAX_TYPES, "netcode: % RPC types (at most 32767)", count);
    memset(r, 0, sizeof(*r));
    // An empty registry still allocates one slot, so the arrays exist at count 0 and net_rpc_find
    // simply finds nothing.
    u32 slots = count ? count : 1;
    r->types = (const NetComponentDesc**)net_alloc(a, sizeof(NetComponentDesc*) * slots);
    r->components = (u64*)net_alloc(a, 8ull * slots);
    r->received = ecs_component_register(world, sizeof(NetRpcReceived), alignof(NetRpcReceived), "NetRpcReceived");
    for (u32 i = 0; i < count; i++) {
        QV_ASSERTF(types[i]->is_rpc, "netcode: % is not a NET_RPC", types[i]->name);
        // Insertion sort by type hash: stable, so peers agree whatever order the game lists them in.
        const NetComponentDesc* t = types[i];
        u32 j = i;
        while (j > 0 && r->types[j - 1]->type_hash > t->type_hash) {
            r->types[j] = r->types[j - 1];
            j--;
        }
        r->types[j] = t;
    }
    r->count = count;
    for (u32 i = 0; i < count; i++) {
        const NetComponentDesc* t = r->types[i];
        // After the sort two equal hashes are neighbours, so comparing with the previous entry
        // finds every duplicate. Different types whose hashes collide stop here too, as
        // net_rpc_find could not tell them apart.
        QV_ASSERTF(i == 0 || r->types[i - 1]->type_hash != t->type_hash, "netcode: RPC % registered twice", t->name);
        r->components[i] = ecs_component_register(world, t->size, t->align, t->name);
        // net_rpc_receive sizes its scratch buffers once per message from these two maxima, so
        // they have to cover every registered type.
        if (t->word_count > r->max_words) r->max_words = t->word_count;
        if (t->size > r->max_size) r->max_size = t->size;
    }
}

void net_rpc_registry_free(NetRpcRegistry* r, Allocator* a) {
    net_free(a, r->types);
    net_free(a, r->components);
    net_free(a, r->delivered);
    memset(r, 0, sizeof(*r));
}

// Binary search for the first entry whose hash is not below the wanted one. The last test compares
// the descriptor's address, so a copy of a registered descriptor with the same hash still counts
// as unregistered.
u32 net_rpc_find(const NetRpcRegistry* r, const NetComponentDesc* type) {
    u32 lo = 0, hi = r->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (r->types[mid]->type_hash < type->type_hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < r->count && r->types[lo] == type ? lo : 0xFFFFFFFFu;
}

// ---- Records ----

static void rpc_words_of(const NetComponentDesc* t, const void* value, const NetRpcContext* context, u32* words) {
    // Zeroing first gives fixed bits to words or trailing bytes that neither branch writes. For a
    // value of 6 bytes in 2 words the plain copy takes 6 bytes and the last 2 stay 0.
    memset(words, 0, 4ull * t->word_count);
    if (t->pack)
        t->pack((void*)context, value, words, t);
    else
        memcpy(words, value, 4ull * t->word_count < t->size ? 4ull * t->word_count : t->size);
}

// Record layout: 4 header bytes with the index in the low 15 bits and the payload's bit count
// above them, then the payload padded to a whole byte. Index 3 with 40 bits gives the header 3 +
// 40 * 32768 = 1310723 and a record of 9 bytes.
u32 net_rpc_encode(const NetRpcRegistry* r, const NetComponentDesc* type, const void* value,
                   const NetRpcContext* context, u8* out) {
    u32 index = net_rpc_find(r, type);
    QV_ASSERTF(index != 0xFFFFFFFFu, "netcode: RPC % is not registered", type->name);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32* words = arena_push_array(scope.arena, u32, type->word_count + 1);
    rpc_words_of(type, value, context, words);
    BitWriter w;
    bit_writer_init(&w, out + 4, 5 * type->word_count + 16);
    for (u32 i = 0; i < type->word_count; i++) {
        u32 v = words[i];
        // A word with a class costs 1 bit when zero and 33 bits otherwise. net_rpc_receive picks
        // its decoding by the same word_class test, so the two branches must change together.
        if (type->word_class && type->word_class[i]) {
            bit_writer_write_u32(&w, v != 0, 1);
            if (v) bit_writer_write_u32(&w, v, 32);
        } else {
            // The word goes out as a signed difference from a base of 0, which is why it is
            // negated; the receiver decodes against the same base with
            // net_value_read_v1_delta(&rd, 0).
            net_write_signed_v1(&w, (i32)(0u - v));
        }
    }
    u32 bits = bit_writer_bits(&w);
    QV_ASSERTF(bits <= NET_RPC_MAX_BITS, "netcode: RPC % is % bits (at most 65535)", type->name, bits);
    u32 bytes = bit_writer_flush(&w);
    u32 header = index | bits << 15;
    memcpy(out, &header, 4);
    temp_alloc_scope_end(&scope);
    return 4 + bytes;
}

// Capacity grows to twice the need and at least 256: 200 used bytes plus 100 give 600. The old
// buffer is freed before the new bytes are copied, so bytes must not point into q->data.
void net_bytes_append(NetRpcQueue* q, const void* bytes, u32 length, Allocator* a) {
    u64 need = (u64)q->used + length;
    if (need > q->capacity) {
        u64 cap = 2 * need > 256 ? 2 * need : 256;
        u8* grown = (u8*)net_alloc(a, cap);
        if (q->used) memcpy(grown, q->data, q->used);
        net_free(a, q->data);
        q->data = grown;
        q->capacity = (u32)cap;
    }
    if (length) memcpy(q->data + q->used, bytes, length);
    q->used = (u32)need;
}

void net_rpc_queue_free(NetRpcQueue* q, Allocator* a) {
    net_free(a, q->data);
    *q = {};
}

void net_rpc_push(NetRpcQueue* q, const NetRpcRegistry* r, const NetComponentDesc* type, const void* value,
                  const NetRpcContext* context, Allocator* a) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The scratch record has the room net_rpc_encode asks of its caller: 5 bytes per word plus 20
    // for the header and the writer's slack.
    u8* record = (u8*)arena_push(scope.arena, 5ull * type->word_count + 20, 16, 0);
    u32 n = net_rpc_encode(r, type, value, context, record);
    net_bytes_append(q, record, n, a);
    temp_alloc_scope_end(&scope);
}

// ---- Messages ----

static inline u32 record_header(const u8* at, u32* bits) {
    u32 h;
    memcpy(&h, at, 4);
    *bits = h >> 15;
    return h & 0x7FFF;
}

// Copies a payload bit by bit position rather than by bytes, because entries in a message follow
// each other without padding. 70 bits go as 32, 32 and 6.
static void bits_copy(BitWriter* w, const u8* from, u32 bits) {
    BitReader r;
    bit_reader_init(&r, from, (bits + 7) / 8);
    for (; bits >= 32; bits -= 32) bit_writer_write_u32(w, bit_reader_read_u32(&r, 32), 32);
    if (bits) bit_writer_write_u32(w, bit_reader_read_u32(&r, bits), bits);
}

u32 net_rpc_message_build(const NetRpcQueue* q, u8* buffer, u32 capacity, u32* taken) {
    *taken = 0;
    if (!q->used) return 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The entries are built apart from the message because their count stands in front of them in
    // a variable-length form and is known only after the loop.
    u8* body = (u8*)arena_push(scope.arena, capacity + 8, 16, 0);
    BitWriter w;
    bit_writer_init(&w, body, capacity);
    u32 count = 0, at = 0;
    while (at + 4 <= q->used) {
        u32 bits, index = record_header(q->data + at, &bits);
        // 38: the entry's 31 header bits rounded up by 7; 6: the type byte and the largest count.
        if (((u64)bit_writer_bits(&w) + 38 + bits) / 8 + 6 > capacity) break;
        bit_writer_write_u32(&w, index, 15);
        bit_writer_write_u32(&w, bits, 16);
        bits_copy(&w, q->data + at + 4, bits);
        // The step has to match the padding net_rpc_encode leaves: header plus payload rounded up
        // to bytes. A wrong step would read the next header from the middle of a record.
        at += 4 + (bits + 7) / 8;
        count++;
    }
    QV_ASSERTF(count, "netcode: an RPC does not fit in % bytes", capacity);
    u32 body_bits = bit_writer_bits(&w);
    bit_writer_flush(&w);
    BitWriter m;
    bit_writer_init(&m, buffer, capacity);
    bit_writer_write_u32(&m, NET_MESSAGE_RPC, 8);
    net_write_v1(&m, count);
    bits_copy(&m, body, body_bits);
    u32 length = bit_writer_flush(&m);
    temp_alloc_scope_end(&scope);
    *taken = at;
    return length;
}

// The count should be the taken value of net_rpc_message_build, which ends on a record boundary;
// any other cut would leave the queue starting inside a record. More than is queued empties it.
void net_rpc_queue_consume(NetRpcQueue* q, u32 bytes) {
    if (bytes > q->used) bytes = q->used;
    if (!bytes) return;
    memmove(q->data, q->data + bytes, q->used - bytes);
    q->used -= bytes;
}

u32 net_rpc_write_message(NetRpcQueue* q, u8* buffer, u32 capacity) {
    u32 taken;
    u32 length = net_rpc_message_build(q, buffer, capacity, &taken);
    net_rpc_queue_consume(q, taken);
    return length;
}

// ---- Receiving ----

u32 net_rpc_limit(NetRpcLimiter* l, u32 type_count, u32 c, u32 t, const NetComponentDesc* type) {
    // The row index is not range-checked here, so the connection must be below l->connections.
    // type_count must equal l->type_count, the stride net_rpc_limiter_reset uses to clear a row.
    u64* stats = &l->stats[(u64)c * NET_RPC_STATS];
    if (l->this_tick[c] >= l->max_per_tick) {
        stats[NET_RPC_STAT_TICK]++;
        return 0;
    }
    if (type->rate && l->buckets) {
        u64 cell = (u64)c * type_count + t;
        u64 tps = l->ticks_per_second, r = type->rate;
        // A cell never refilled (0 names no tick) has been filling since tick 0. Tick distance from
        // 0 would read the second half of the tick cycle as the future, a bucket that never fills.
        const u32 last = l->last_refill[cell];
        i32 d = last ? net_tick_distance(l->current_tick, last) : (i32)(l->current_tick < tps ? l->current_tick : tps);
        u64 elapsed = d > 0 ? (u64)d : 0;
        // Buckets count in fractions of a call: each tick adds the rate and a call costs
        // ticks_per_second. At rate 5 and 60 ticks a call needs 12 ticks of filling, and a full
        // bucket of 300 allows 5 calls at once.
        u64 bucket = l->buckets[cell] + (elapsed < tps ? elapsed : tps) * r;
        if (bucket > tps * r) bucket = tps * r;
        if (d > 0) l->last_refill[cell] = l->current_tick;
        if (bucket < tps) {
            // The refill is kept even when the call is dropped, because last_refill has already
            // moved on and those ticks would otherwise be lost.
            l->buckets[cell] = bucket;
            stats[NET_RPC_STAT_RATE]++;
            return 0;
        }
        l->buckets[cell] = bucket - tps;
    }
    // Calls dropped by their rate return earlier, so they do not use up the connection's share of
    // the tick.
    l->this_tick[c]++;
    return 1;
}

u32 net_rpc_receive(NetRpcRegistry* r, EcsWorld* world, const u8* message, u32 length, u32 connection,
                    const NetRpcContext* context, Allocator* a, NetRpcLimiter* limiter) {
    BitReader rd;
    bit_reader_init(&rd, message, length);
    if (!length || bit_reader_read_u32(&rd, 8) != NET_MESSAGE_RPC) return 0;
    u32 n = net_value_read_v1(&rd);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32* words = arena_push_array(scope.arena, u32, r->max_words + 1);
    u8* value = (u8*)arena_push(scope.arena, r->max_size + 16, 16, 0);
    u32 ok = 1;
    // Every entry takes at least 31 bits, so a count beyond the message ends at the overrun.
    for (u32 e = 0; e < n; e++) {
        u32 index = bit_reader_read_u32(&rd, 15), bits = bit_reader_read_u32(&rd, 16);
        // The index comes from the peer, so it is checked before it selects a type. The overrun
        // test goes with it because fields read past the end mean nothing.
        if (rd.overrun || index >= r->count) {
            ok = 0;
            break;
        }
        const NetComponentDesc* t = r->types[index];
        u32 start = bit_reader_bits_read(&rd);
        for (u32 i = 0; i < t->word_count; i++) {
            if (t->word_class && t->word_class[i])
                words[i] = bit_reader_read_u32(&rd, 1) ? bit_reader_read_u32(&rd, 32) : 0;
            else
                words[i] = net_value_read_v1_delta(&rd, 0);
        }
        // The bits consumed must equal the bits announced. A mismatch means the peer's layout of
        // the type differs, and every later entry would be read from a wrong position.
        if (rd.overrun || bit_reader_bits_read(&rd) - start != bits) {
            ok = 0;
            break;
        }
        // Limiting comes after the words are read, so the reader already stands at the next entry
        // and a dropped call can be skipped. A call the type's check refuses below has already
        // spent its share of the limits.
        if (limiter && !net_rpc_limit(limiter, r->count, connection, index, t)) continue;
        memset(value, 0, t->size);
        if (t->unpack)
            t->unpack((void*)context, words, value);
        else
            memcpy(value, words, 4ull * t->word_count < t->size ? 4ull * t->word_count : t->size);
        // A refused call is not delivered: the game's check speaks for what it may not receive.
        if (t->check && t->check(value)) {
            if (limiter) limiter->stats[(u64)connection * NET_RPC_STATS + NET_RPC_STAT_REFUSED]++;
            continue;
        }
        EcsEntity entity = ecs_entity_create(world);
        ecs_set(world, entity, r->components[index], value);
        NetRpcReceived from = {connection};
        ecs_set(world, entity, r->received, &from);
        if (r->delivered_count == r->delivered_capacity) {
            u32 cap = r->delivered_capacity ? 2 * r->delivered_capacity : 64;
            u64* grown = (u64*)net_alloc(a, 8ull * cap);
            if (r->delivered_count) memcpy(grown, r->delivered, 8ull * r->delivered_count);
            net_free(a, r->delivered);
            r->delivered = grown;
            r->delivered_capacity = cap;
        }
        r->delivered[r->delivered_count++] = entity;
    }
    temp_alloc_scope_end(&scope);
    if (!ok) QV_LOG_ERROR("netcode", "netcode: a malformed RPC message from connection %", connection);
    return ok;
}

// Entities the game destroyed itself are skipped by the alive test but still leave the list. Those
// delivered after the first count move to the front and wait for a later call.
void net_rpc_entities_destroy(NetRpcRegistry* r, EcsWorld* world, u32 count) {
    if (count > r->delivered_count) count = r->delivered_count;
    for (u32 i = 0; i < count; i++) {
        if (ecs_is_alive(world, r->delivered[i])) ecs_entity_destroy(world, r->delivered[i], "net_rpc_entities_destroy");
    }
    if (!count) return;
    memmove(r->delivered, r->delivered + count, 8ull * (r->delivered_count - count));
    r->delivered_count -= count;
}

void net_rpc_limiter_init(NetRpcLimiter* l, const NetRpcRegistry* r, u32 connections, Allocator* a) {
    memset(l, 0, sizeof(*l));
    l->connections = connections;
    l->type_count = r->count;
    l->max_per_tick = NET_RPC_MAX_PER_TICK;
    l->ticks_per_second = NET_RPC_TICKS_PER_SECOND;
    u32 rated = 0;
    for (u32 i = 0; i < r->count; i++) rated |= r->types[i]->rate != 0;
    u64 cells = (u64)connections * (r->count ? r->count : 1);
    // Without a rated type both arrays stay null, and net_rpc_limit and net_rpc_limiter_reset test
    // buckets before touching either.
    if (rated) {
        l->buckets = (u64*)net_alloc(a, 8 * cells);
        l->last_refill = (u32*)net_alloc(a, 4 * cells);
    }
    l->this_tick = (u32*)net_alloc(a, 4ull * connections);
    l->stats = (u64*)net_alloc(a, 8ull * NET_RPC_STATS * connections);
}

void net_rpc_limiter_free(NetRpcLimiter* l, Allocator* a) {
    net_free(a, l->buckets);
    net_free(a, l->last_refill);
    net_free(a, l->this_tick);
    net_free(a, l->stats);
    memset(l, 0, sizeof(*l));
}

// Zeroed cells count as never refilled, so from tick 60 on the first rated call in a reset row
// finds a full bucket instead of what the previous connection left.
void net_rpc_limiter_reset(NetRpcLimiter* l, u32 c) {
    if (c >= l->connections) return;
    if (l->buckets) {
        memset(&l->buckets[(u64)c * l->type_count], 0, 8ull * l->type_count);
        memset(&l->last_refill[(u64)c * l->type_count], 0, 4ull * l->type_count);
    }
    l->this_tick[c] = 0;
    memset(&l->stats[(u64)c * NET_RPC_STATS], 0, 8 * NET_RPC_STATS);
}

// Has to run before the tick's messages are received: refills are measured from current_tick, and
// without the reset connections would run into the per-tick limit for good.
void net_rpc_limiter_tick(NetRpcLimiter* l, u32 tick) {
    memset(l->this_tick, 0, 4ull * l->connections);
    l->current_tick = tick;
}
