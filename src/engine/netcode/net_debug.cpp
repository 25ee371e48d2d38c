// net_debug.cpp: state hashes and the convergence check (see net_debug.h).
#include "engine/netcode/net_debug.h"

#include <string.h>

#include "engine/netcode/net_predict.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Shared reading of both sides ----

// Whether word w of a state counts for audience: the presence word always; a value when its
// component is present and the audience's field set holds it.
static u32 word_counts(const NetGhostType* type, u32 audience, const u32* words, u32 w) {
    // A nonzero first_value means word 0 is the presence word. With first_value 0 there is none,
    // so word 0 is an ordinary value and takes the tests below.
    if (type->first_value && w == 0) return 1;
    // Without a presence word all components count as present, and words[0] must not be read as a
    // bit set.
    u32 present = !type->first_value || ((words[0] >> type->value_component[w]) & 1);
    u32 f = type->value_field[w];
    // The field set is packed 32 fields to a word: field 37 is bit 5 of word 1.
    return present && ((type->field_masks[audience][f / 32] >> (f % 32)) & 1);
}

// Splits the value low byte first, so the hash does not depend on the host's byte order:
// 0x01020304 is folded as 04 03 02 01.
static u64 hash_u32(u64 hash, u32 v) {
    u8 b[4] = {(u8)v, (u8)(v >> 8), (u8)(v >> 16), (u8)(v >> 24)};
    return fnv1a64_update(hash, b, 4);
}

// A positioned ghost lies within a connection's view, or the connection has no limiting view.
static u32 in_view(const NetcodeServer* s, const NetServerConnection* c, u32 id) {
    const NetGhostRecord* g = &s->ghosts[id];
    // Writing the radius test as !(radius > 0) makes zero, negative and NaN radii all mean "no
    // limit". This exit also comes before the position read, which applies to positioned types
    // only.
    if (!s->positioned || !c->has_view || !(c->view_radius > 0) || !s->types[g->type].desc.position.set) return 1;
    const f32* p = &s->positions[3ull * id];
    f32 dx = p[0] - c->view_position[0], dy = p[1] - c->view_position[1], dz = p[2] - c->view_position[2];
    // Comparing squares avoids a root, and the edge is inside: an offset of (3, 4, 0) with radius
    // 5 gives 25 <= 25.
    return dx * dx + dy * dy + dz * dz <= c->view_radius * c->view_radius;
}

// The convergence check's presence: in tile mode a positioned ghost is the connection's when its
// tile set holds the ghost's tile; otherwise as the view radius says.
static u32 in_tile_set(const NetcodeServer* s, const NetServerConnection* c, u32 id) {
    const NetGhostRecord* g = &s->ghosts[id];
    // Apart from chunk_mode these are the conditions under which in_view returns 1, so falling
    // through to it gives the radius answer outside tile mode and "present" for an unlimited view.
    if (!s->chunk_mode || !s->positioned || !c->has_view || !(c->view_radius > 0) ||
        !s->types[g->type].desc.position.set)
        return in_view(s, c, id);
    // Keys are stored one higher than the value looked up, which leaves 0 for "no tile": key 5
    // looks up 4. A ghost with key 0, or a server without the key array, counts as not present
    // here.
    const u32 key = s->tiles.ghost_key ? s->tiles.ghost_key[id] : 0;
    return key && net_conn_find_chunk(c, key - 1, id) != nullptr;
}

// Points into the client's own value ring, where head is the place of the newest state and one
// state takes value_count words. Null while the slot holds no state.
static const u32* slot_newest(const NetcodeClient* client, const NetClientSlot* slot) {
    if (!slot->fill) return nullptr;
    return slot->values + (u64)slot->head * client->types[slot->type].value_count;
}

// ---- Replicated state hashes ----

u64 net_ghost_state_hash(u64 hash, const NetGhostType* type, u32 id, u32 type_index, u32 spawn_tick, u32 owned,
                         const u32* words) {
    // Both sides reach this function, so the order and width of these four folds are shared; a
    // change here changes both hashes together.
    hash = hash_u32(hash, id);
    hash = hash_u32(hash, type_index);
    hash = hash_u32(hash, spawn_tick);
    hash = hash_u32(hash, owned);
    u32 audience = net_ghost_audience(type, owned);
    // A word that does not count is folded as 0 rather than skipped. What either side happens to
    // hold there cannot split the hashes, and the later words keep their position.
    for (u32 w = 0; w < type->value_count; w++)
        hash = hash_u32(hash, word_counts(type, audience, words, w) ? words[w] : 0);
    return hash;
}

u64 net_client_state_hash(const NetcodeClient* client) {
    u64 hash = NET_STATE_HASH_BASIS;
    // Ids start at 1 and the bound is inclusive, so entry 0 of the slots is not visited.
    for (u32 id = 1; id <= client->max_ghosts; id++) {
        const NetClientSlot* slot = &client->slots[id];
        const u32* words = slot->in_use ? slot_newest(client, slot) : nullptr;
        if (!words) continue;
        // The owned flag is reduced to 0 or 1 because the server side folds the result of a
        // comparison, which is also 0 or 1.
        hash = net_ghost_state_hash(hash, &client->types[slot->type], id, slot->type, slot->spawn_tick,
                                    slot->owned != 0, words);
    }
    return hash;
}

// Presence goes by in_view even in tile mode, whereas net_assert_converged goes by the
// connection's tile set. In tile mode the two can therefore cover different ghosts.
u64 net_server_state_hash(const NetcodeServer* server, u32 row) {
    const NetServerConnection* c = &server->connections[row];
    u64 hash = NET_STATE_HASH_BASIS;
    for (u32 id = 1; id <= server->ghost_ids_used; id++) {
        const NetGhostRecord* g = &server->ghosts[id];
        if (g->state != GHOST_LIVE || !in_view(server, c, id)) continue;
        const u32* words = net_ghost_state_at(server, g, server->current_tick);
        if (!words) continue;
        // An owner is stored as connection row plus one, so row 0 owns ghosts with owner 1, and
        // owner 0 does not match row 0.
        hash =
            net_ghost_state_hash(hash, &server->types[g->type], id, g->type, g->spawn_tick, g->owner == row + 1, words);
    }
    return hash;
}

// ---- Predicted state hashes ----

u64 net_state_hash_sorted(u64* keys, const u32** words, u32* word_counts_of, u32 count) {
    // Insertion sort in place: the caller's three arrays are reordered. The strict comparison
    // keeps entries with equal keys in their incoming order, so for those the hash depends on the
    // order in which the caller added them.
    for (u32 i = 1; i < count; i++) {
        u64 k = keys[i];
        const u32* w = words[i];
        u32 n = word_counts_of[i];
        u32 j = i;
        for (; j > 0 && keys[j - 1] > k; j--) {
            keys[j] = keys[j - 1];
            words[j] = words[j - 1];
            word_counts_of[j] = word_counts_of[j - 1];
        }
        keys[j] = k;
        words[j] = w;
        word_counts_of[j] = n;
    }
    u64 hash = NET_STATE_HASH_BASIS;
    for (u32 i = 0; i < count; i++) {
        u8 b[8];
        for (u32 k = 0; k < 8; k++) b[k] = (u8)(keys[i] >> (8 * k));
        hash = fnv1a64_update(hash, b, 8);
        for (u32 w = 0; w < word_counts_of[i]; w++) hash = hash_u32(hash, words[i][w]);
    }
    return hash;
}

// Scratch for `count` sorted-hash entries from the calling lane's temp arena.
struct HashEntries {
    // Three parallel arrays; n is the number of entries filled so far, not the capacity.
    u64* keys;
    const u32** words;
    u32* counts;
    u32 n;
};

// The arrays live until the caller's temp scope ends, so open the scope first. Nothing checks n
// against count later: pass an upper bound on the entries. A count of 0 still reserves one.
static HashEntries entries_take(Arena* scratch, u32 count) {
    u32 c = count ? count : 1;
    return {(u64*)arena_push(scratch, 8ull * c, 8, 0), (const u32**)arena_push(scratch, 8ull * c, 8, 0),
            (u32*)arena_push(scratch, 4ull * c, 4, 0), 0};
}

// The predicted ghosts' states of tick as words, or (raw) as the component bytes they unpack to.
static u64 client_predicted_hash(const NetcodeClient* client, u32 tick, u32 raw) {
    const NetPredict* p = client->predict;
    // Nothing predicted gives the same number as an empty sorted hash, so it matches a server with
    // no entries for this connection.
    if (!p || !p->count) return NET_STATE_HASH_BASIS;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    HashEntries e = entries_take(scratch, p->count);
    u64 result = 0;
    u32 missing = 0;
    for (u32 i = 0; i < p->count && !missing; i++) {
        const NetPredictedRecord* r = &p->records[i];
        // A record tied to a slot takes the slot's spawn tick; one without a slot uses its own.
        u32 spawn = r->slot ? client->slots[r->slot].spawn_tick : r->spawn_tick;
        if (net_tick_distance(tick, spawn) < 0) continue;  // spawned after the tick
        u32 at = tick % NET_PREDICT_RING;
        // Ticks that are NET_PREDICT_RING apart share a place, so the stored tick must confirm
        // that the state is the one asked for. One missing state voids the whole hash.
        if (r->ticks[at] != tick) {
            missing = 1;
            break;
        }
        const NetGhostType* type = &client->types[r->type];
        const u32* words = r->states + (u64)at * type->value_count;
        // Type in the high half, spawn tick in the low: type 2 spawned at tick 7 gives
        // 0x0000000200000007. The ghost id is left out of the key.
        e.keys[e.n] = (u64)r->type << 32 | spawn;
        if (raw) {
            u8* bytes = (u8*)arena_push(scratch, type->state_bytes + 4ull, 4, 0);
            net_predict_state_bytes(client, type, words, bytes);
            e.words[e.n] = (const u32*)bytes;
            // Rounding up to whole words can read up to 3 bytes past state_bytes, which the 4
            // extra bytes above cover: 10 bytes reserve 14 and are read as 3 words, 12 bytes.
            e.counts[e.n++] = (type->state_bytes + 3) / 4;
        } else {
            e.words[e.n] = words;
            e.counts[e.n++] = type->value_count;
        }
    }
    // Must run before the scope ends, since the entries and the raw bytes are scratch memory.
    if (!missing) result = net_state_hash_sorted(e.keys, e.words, e.counts, e.n);
    temp_scope_end(scope);
    return result;
}

u64 net_client_predicted_hash(const NetcodeClient* client, u32 tick) {
    return client_predicted_hash(client, tick, 0);
}

u64 net_client_predicted_raw_hash(const NetcodeClient* client, u32 tick) {
    return client_predicted_hash(client, tick, 1);
}

// Folds value words at the server's current tick, so its counterpart is net_client_predicted_hash
// for that same tick, not the raw form.
u64 net_server_predicted_hash(const NetcodeServer* server, u32 row) {
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    HashEntries e = entries_take(scratch, server->ghost_ids_used);
    for (u32 id = 1; id <= server->ghost_ids_used; id++) {
        const NetGhostRecord* g = &server->ghosts[id];
        if (g->state != GHOST_LIVE || !g->spawn_tick) continue;
        const NetGhostType* type = &server->types[g->type];
        // The bit of value 2 in the audience marks a ghost this connection predicts.
        if (!(net_ghost_audience(type, g->owner == row + 1) & 2)) continue;
        const u32* words = net_ghost_state_at(server, g, server->current_tick);
        if (!words) continue;
        e.keys[e.n] = (u64)g->type << 32 | g->spawn_tick;
        e.words[e.n] = words;
        // Takes all value words without the word_counts filter, as the client's predicted hash
        // does.
        e.counts[e.n++] = type->value_count;
    }
    u64 result = net_state_hash_sorted(e.keys, e.words, e.counts, e.n);
    temp_scope_end(scope);
    return result;
}

// ---- Convergence check ----

struct Differences {
    u32 found;
    u32 budget;
};

template <typename... A>
static void difference(Differences* d, const char* pattern, const A&... args) {
    // Counts past the budget too: with budget 2 a third difference raises found to 3 but is not
    // logged.
    if (d->found++ < d->budget) QV_LOG_ERROR("netcode", pattern, args...);
}

static u32 older_tick(const NetClientSlot* slot) {
    if (slot->fill < 2) return 0;
    // One place back from head; adding the ring size first keeps the unsigned index from going
    // below 0, so head 0 gives the last place.
    return slot->ticks[(slot->head + NET_CLIENT_RING - 1) % NET_CLIENT_RING];
}

// The entity of a slot the client does not predict shows its newest state component by component.
static void compare_entity(NetcodeClient* client, u32 id, const u32* newest, u32* entity_words, Differences* d) {
    const NetClientSlot* slot = &client->slots[id];
    const NetGhostType* type = &client->types[slot->type];
    u32 on_entity = net_client_entity_words(client, type, slot->entity, entity_words);
    // Without a presence word the entity is expected to have all the type's components.
    u32 wanted = type->first_value ? newest[0] : type->all_components;
    f32 fraction = 0;
    u32 interp_tick = netcode_client_interp_tick(client, &fraction);
    for (u32 k = 0; k < type->desc.component_count; k++) {
        u32 want = (wanted >> k) & 1, has = (on_entity >> k) & 1;
        const char* name = type->desc.components[k]->name;
        if (want != has) {
            difference(d, "net_assert_converged: ghost % component % is % on the client entity", id, name,
                       has ? "present" : "missing");
            continue;
        }
        if (!want) continue;
        u32 same = 1;
        // The words must match exactly, so an entity showing a blend of two states counts as
        // different; the ticks in the message help to tell that case. Reports once per component,
        // however many words differ.
        for (u32 w = type->first_value; w < type->value_count; w++)
            if (type->value_component[w] == k && entity_words[w] != newest[w]) same = 0;
        if (!same)
            difference(d,
                       "net_assert_converged: ghost % component % shows something other than its newest state "
                       "(interpolating at tick %, newest states at % and %)",
                       id, name, interp_tick, slot->ticks[slot->head], older_tick(slot));
    }
}

// The two states agree on the presence word and on every present value the audience receives.
static u32 states_equal(const NetGhostType* type, u32 audience, const u32* server_words, const u32* client_words) {
    // Once the presence words agree, the server's words alone can decide below which values count
    // for both sides.
    if (type->first_value && server_words[0] != client_words[0]) return 0;
    for (u32 w = type->first_value; w < type->value_count; w++)
        if (word_counts(type, audience, server_words, w) && server_words[w] != client_words[w]) return 0;
    return 1;
}

u32 net_assert_converged(const NetcodeServer* server, u32 row, NetcodeClient* client, u32 budget) {
    const NetServerConnection* c = &server->connections[row];
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    // One buffer sized for the client's largest type is reused for all entities compared.
    u32* entity_words = (u32*)arena_push(scratch, 4ull * (client->max_values ? client->max_values : 1), 4, 0);
    Differences d = {0, budget};
    // The smaller capacity keeps the id within both arrays; ids above it are not compared.
    u32 last = server->max_ghosts < client->max_ghosts ? server->max_ghosts : client->max_ghosts;
    u32 tick = server->current_tick;
    for (u32 id = 1; id <= last; id++) {
        const NetGhostRecord* g = &server->ghosts[id];
        const NetClientSlot* slot = &client->slots[id];
        u32 on_server = g->state == GHOST_LIVE && in_tile_set(server, c, id);
        u32 on_client = slot->in_use != 0;
        if (!on_server && !on_client) continue;
        if (on_server != on_client) {
            difference(&d, "net_assert_converged: ghost % is % on the server, % on the client", id,
                       on_server ? "live" : "gone", on_client ? "live" : "gone");
            continue;
        }
        u32 owned = g->owner == row + 1;
        // Identity comes before state: with differing types the word arrays could have different
        // lengths and layouts, so the loop moves on without comparing them.
        if (g->type != slot->type || g->spawn_tick != slot->spawn_tick || owned != (slot->owned != 0)) {
            difference(&d, "net_assert_converged: ghost % type %/% spawn %/% owner %/%", id, g->type, slot->type,
                       g->spawn_tick, slot->spawn_tick, owned, (u32)(slot->owned != 0));
            continue;
        }
        const u32* server_words = net_ghost_state_at(server, g, tick);
        const u32* client_words = slot_newest(client, slot);
        if (!server_words || !client_words) {
            difference(&d, "net_assert_converged: ghost % has no % state", id, server_words ? "client" : "server");
            continue;
        }
        const NetGhostType* type = &server->types[g->type];
        if (!states_equal(type, net_ghost_audience(type, owned), server_words, client_words)) {
            difference(&d, "net_assert_converged: ghost % (%) state differs from the server's at tick %", id,
                       type->desc.name, tick);
            continue;
        }
        // Reached only when the client's newest state matches the server's, so a difference
        // reported here lies between that state and the entity.
        if (!net_client_should_predict(client, slot) && slot->entity)
            compare_entity(client, id, client_words, entity_words, &d);
    }
    // The total includes differences beyond the budget. A budget of 0 makes the check silent,
    // leaving just the return value.
    if (d.found && budget) QV_LOG_ERROR("netcode", "net_assert_converged: % differences (connection %)", d.found, row);
    temp_scope_end(scope);
    return d.found == 0;
}
