// Server scenes, connection records and the known-ghost sets that tie them together.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_block.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps what the server knows about each connection, as sorted sets of ghost ids, and the scenes
// that fill those sets in bulk. Adding a scene numbers its ghosts consecutively and packs their
// starting values, and the next gather copies these into the history. Once a connection
// acknowledges a snapshot that announced the scene, binding merges the ghosts into its set. Each
// scene counts the connections that still have to bind it, and the last bind or close gives back
// the ids of ghosts killed meanwhile. A set that is too small is not grown on the spot: a capacity
// is requested and the bind is tried again later.
#define NET_KNOWN_START 128u
#define NET_MAX_SCENES 8388607u

// ---- Known-ghost sets ----

// The first id not below `id`, found without a branch on the comparisons: the serving walks
// look ids up in priority order, which a branchy search mispredicts at almost every step.
i32 net_known_find(const NetKnownSet* set, u32 id) {
    u32 n = set->count;
    if (n == 0) return -1;
    const u32* base = set->ids;
    // Each round drops half of the window and leaves the last entry below id, if there is one,
    // inside it. With ids 3, 7, 9 and id 7, base stays on 3 while n goes 3, 2, 1, and the final
    // step moves on to index 1.
    while (n > 1) {
        const u32 half = n / 2;
        base = base[half] < id ? base + half : base;
        n -= half;
    }
    // The one entry left may still be below id, so the comparison adds one. For id 12 in 3, 7, 9
    // this gives 3, which equals the count, so the bound has to be tested before ids[lo] is read.
    const u32 lo = (u32)(base - set->ids) + (*base < id);
    // A removed entry keeps its place until the next merge, so its state decides whether it counts
    // as found.
    if (lo < set->count && set->ids[lo] == id && set->entries[lo].state != NET_KNOWN_REMOVED) return (i32)lo;
    return -1;
}

// Compacts the removed entries away, then merges n new ones. The new ids must be ascending and
// must not repeat a live id of the set, since equal ids would both be kept. Positions and entry
// pointers taken before the call no longer hold after it.
void net_known_merge(NetKnownSet* set, const u32* ids, const NetKnownEntry* entries, const NetKnownAck* acks, u32 n) {
    u32 kept = 0;
    for (u32 i = 0; i < set->count; i++) {
        if (set->entries[i].state == NET_KNOWN_REMOVED) continue;
        set->ids[kept] = set->ids[i];
        set->entries[kept] = set->entries[i];
        set->acks[kept] = set->acks[i];
        kept++;
    }
    // The merge never grows the arrays, so the caller must have made sure of the room beforehand.
    QV_ASSERTF(kept + n <= set->capacity, "net_known_merge: % entries past a capacity of %", kept + n, set->capacity);
    // Merge from the back so neither side is overwritten before it is read.
    u32 a = kept, b = n, out = kept + n;
    // Set {2, 5, 9} with new ids {4, 7} is filled from index 4 down: 9, 7, 5, 4. The loop may then
    // stop with set entries left over, because once b is 0 the rest already stand in their final
    // places.
    while (b > 0) {
        if (a > 0 && set->ids[a - 1] > ids[b - 1]) {
            out--, a--;
            set->ids[out] = set->ids[a];
            set->entries[out] = set->entries[a];
            set->acks[out] = set->acks[a];
        } else {
            out--, b--;
            set->ids[out] = ids[b];
            set->entries[out] = entries[b];
            if (acks) {
                set->acks[out] = acks[b];
            } else {
                // The slot may still hold the acknowledgements of an entry that was moved up,
                // which the new ghost must not inherit.
                memset(&set->acks[out], 0, sizeof(NetKnownAck));
            }
        }
    }
    set->count = kept + n;
}

// Returns 1 when the set can hold capacity entries, also when it already could, and 0 when an
// allocation was refused.
u32 net_known_grow(NetKnownSet* set, u32 capacity, Allocator* alloc) {
    if (capacity <= set->capacity) return 1;
    // A refused realloc leaves its array alive: what grew stays, the capacity is the old one.
    u32* ids = (u32*)alloc->realloc(alloc->user, set->ids, 4ull * capacity, 1);
    if (!ids) return 0;
    set->ids = ids;
    NetKnownEntry* entries =
        (NetKnownEntry*)alloc->realloc(alloc->user, set->entries, sizeof(NetKnownEntry) * capacity, 1);
    if (!entries) return 0;
    set->entries = entries;
    NetKnownAck* acks = (NetKnownAck*)alloc->realloc(alloc->user, set->acks, sizeof(NetKnownAck) * capacity, 1);
    if (!acks) return 0;
    set->acks = acks;
    // Raised only after all three arrays have grown, so the capacity never exceeds the shortest of
    // them, even when a later call has to repeat a partly refused growth.
    set->capacity = capacity;
    return 1;
}

void net_known_free(NetKnownSet* set, Allocator* alloc) {
    net_free(alloc, set->ids);
    net_free(alloc, set->entries);
    net_free(alloc, set->acks);
    memset(set, 0, sizeof(*set));
}

// Keeps the largest capacity asked for and marks the connection as pending. A request that is no
// larger than the noted one does nothing, so callers may repeat it every serving.
void net_server_known_request(NetcodeServer* s, u32 connection, u32 capacity) {
    NetServerConnection* c = &s->connections[connection];
    if (capacity <= c->known_wanted) return;
    c->known_wanted = capacity;
    net_server_conn_pending(s, connection);
}

// ---- Connection records ----

u32 net_server_connection_open(NetcodeServer* s) {
    // Takes the lowest free row and returns 0xFFFFFFFF when there is none or when
    // net_field_conn_open refuses it. That call comes before the record is touched, so a refusal
    // leaves the row free.
    u32 row = 0;
    while (row < s->max_connections && s->connections[row].in_use) row++;
    if (row == s->max_connections || !net_field_conn_open(s, row)) return 0xFFFFFFFFu;
    NetServerConnection* c = &s->connections[row];
    const u32 listed = c->grow_requested;  // the row stays on the grow list once (see the close)
    memset(c, 0, sizeof(*c));
    c->grow_requested = listed;
    c->in_use = 1;
    net_known_grow(&c->known, NET_KNOWN_START, s->alloc);
    c->memo_ids = (u32*)net_alloc(s->alloc, 4ull * s->max_view_results);
    c->sent_ids_capacity = NET_SENT_IDS_START;
    c->sent_ids = (u32*)net_alloc(s->alloc, 4ull * c->sent_ids_capacity);
    if (s->chunk_mode) {
        c->chunk_capacity = NET_CONN_CHUNKS_START;
        c->chunks = (NetConnChunk*)net_alloc(s->alloc, sizeof(NetConnChunk) * c->chunk_capacity);
    }
    c->identity = (u8*)net_alloc(s->alloc, NET_IDENTITY_BYTES);
    net_block_conn_reset(s, row);
    net_lag_conn_open(s, row);
    net_rpc_server_conn_open(s, row);
    // The new connection owes one bind to every scene that already exists, while
    // netcode_server_scene_add counts the connections in use for a scene added later. Each pair of
    // connection and scene is thus counted once, which the release on bind or close relies on.
    for (u32 k = 0; k < s->scene_count; k++) {
        std::atomic_ref<u32>(s->scenes[k].pending_binds).fetch_add(1, std::memory_order_relaxed);
        // One bit per row: row 70 is bit 6 of word 1.
        s->scenes[k].reported[row / 64] &= ~(1ull << (row % 64));  // a new client in the row
    }
    return row;
}

// Closing a row that is out of range or not in use does nothing. The references and scene binds
// are given back first, because they are worked out from the known set and acked_scenes, which the
// later steps free and clear.
void net_server_connection_close(NetcodeServer* s, u32 row) {
    if (row >= s->max_connections || !s->connections[row].in_use) return;
    NetServerConnection* c = &s->connections[row];
    if (c->has_view) std::atomic_ref<u32>(s->views_count).fetch_sub(1, std::memory_order_relaxed);
    for (u32 i = 0; i < c->known.count; i++) {
        // An entry marked removed gave its reference back when it was marked, so a second unref
        // here would count it twice.
        if (c->known.entries[i].state != NET_KNOWN_REMOVED) net_ghost_unref(s, c->known.ids[i]);
    }
    // Scenes below acked_scenes were released when they were bound; releasing them again would
    // free their gone ghosts' ids while other connections still wait to bind them.
    for (u32 k = c->acked_scenes; k < s->scene_count; k++) net_scene_release(s, k);
    net_known_free(&c->known, s->alloc);
    net_free(s->alloc, c->identity);
    net_free(s->alloc, c->chunks);
    net_free(s->alloc, c->memo_ids);
    net_free(s->alloc, c->sent_ids);
    net_lag_conn_close(s, row);
    net_server_inputs_release(s, row);
    net_rpc_server_conn_close(s, row);
    net_field_conn_close(s, row);
    // A row already on the grow list stays marked until the prepass takes it off: were the mark
    // cleared, the row's next connection would append it again, past the list's one slot per row.
    const u32 listed = c->grow_requested;
    memset(c, 0, sizeof(*c));
    c->grow_requested = listed;
}

// Holds the result of the row's latest net_server_snapshot_write: 1 when nothing had to be left
// for a later snapshot.
u32 netcode_server_conn_drained(const NetcodeServer* s, u32 row) {
    return s->connections[row].drained;
}

// Sums over all rows, and closing a connection clears its counters, so the totals can fall when a
// client leaves.
void netcode_server_stats(NetcodeServerStats* out, const NetcodeServer* s) {
    memset(out, 0, sizeof(*out));
    for (u32 i = 0; i < s->max_connections; i++) {
        for (u32 k = 0; k < 8; k++) out->counters[k] += s->connections[i].counters[k];
    }
}

i32 netcode_server_input_feedback(const NetcodeServer* s, u32 row) {
    return s->connections[row].input_feedback;
}

// Hands out pointers into the connection's own identity buffer, not copies, so they end with the
// connection. On a 0 return the output is all zero.
u32 netcode_server_connection_identity(const NetcodeServer* s, u32 row, NetPlayerIdentity* out) {
    memset(out, 0, sizeof(*out));
    if (row >= s->max_connections) return 0;
    const NetServerConnection* c = &s->connections[row];
    if (!c->in_use || !c->ready || !c->identity_length) return 0;
    out->id = c->identity;
    out->id_length = c->identity_length;
    out->name = c->identity + NET_IDENTITY_NAME_AT;
    out->name_length = c->name_length;
    return 1;
}

// Ghosts that wait for their first send and ghosts that are leaving are not counted.
u32 netcode_server_connection_ghosts(const NetcodeServer* s, u32 row) {
    if (row >= s->max_connections || !s->connections[row].in_use) return 0;
    const NetKnownSet* set = &s->connections[row].known;
    u32 n = 0;
    for (u32 i = 0; i < set->count; i++) n += set->entries[i].state == NET_KNOWN_SENT;
    return n;
}

// Only the pointer is kept, so the configuration must stay alive while it is set. With a null
// verifier, a matching hello alone makes a connection ready.
void netcode_server_set_identity_verifier(NetcodeServer* s, const NetIdentityConfig* verifier) {
    s->identity_verifier = verifier;
}

// ---- Scenes ----

u64 net_ghost_words_hash(u64 hash, const NetGhostType* type, const u32* words) {
    if (type->first_value) hash = fnv1a64_update(hash, &words[0], 4);
    u32 set = type->desc.prediction == NET_PREDICT_ALL ? NET_FIELDS_OTHER_PREDICTED : NET_FIELDS_OTHER_INTERPOLATED;
    for (u32 w = type->first_value; w < type->value_count; w++) {
        u32 f = type->value_field[w];
        // Only fields in the chosen mask enter the hash, so a change to any other field leaves it
        // alone. Field 37, for example, is tested as bit 5 of mask word 1.
        if ((type->field_masks[set][f / 32] >> (f % 32)) & 1) hash = fnv1a64_update(hash, &words[w], 4);
    }
    return hash;
}

const u32* net_ghost_live_words(const NetcodeServer* s, u32 id) {
    const NetGhostRecord* g = &s->ghosts[id];
    return s->pools[g->type].current[g->slot / NET_PAGE_SLOTS] +
           (g->slot % NET_PAGE_SLOTS) * s->types[g->type].value_count;
}

// Copies the scene's starting values into arrays of its own, so later changes to the ghosts do not
// reach them. It must run after the ghosts are packed, because it reads their live words.
void net_scene_words_build(NetcodeServer* s, NetSceneRecord* scene) {
    scene->word_offsets = (u32*)net_alloc(s->alloc, 4ull * (scene->count + 1));
    scene->types = (u8*)net_alloc(s->alloc, scene->count);
    scene->reported = (u64*)net_alloc(s->alloc, 8ull * ((s->max_connections + 63) / 64));
    u32 total = 0;
    for (u32 i = 0; i < scene->count; i++) {
        // Offsets are running sums with one extra at the end: value counts 3 and 5 give 0, 3, 8,
        // so a ghost's length is the difference of two neighbours.
        scene->word_offsets[i] = total;
        total += s->types[s->ghosts[scene->first_ghost + i].type].value_count;
    }
    scene->word_offsets[scene->count] = total;
    scene->words = (u32*)net_alloc(s->alloc, 4ull * (total ? total : 1));
    for (u32 i = 0; i < scene->count; i++) {
        u32 id = scene->first_ghost + i;
        u32 n = scene->word_offsets[i + 1] - scene->word_offsets[i];
        memcpy(scene->words + scene->word_offsets[i], net_ghost_live_words(s, id), 4ull * n);
        scene->types[i] = (u8)s->ghosts[id].type;
    }
}

void net_scene_words_free(NetcodeServer* s, NetSceneRecord* scene) {
    net_free(s->alloc, scene->word_offsets);
    net_free(s->alloc, scene->words);
    net_free(s->alloc, scene->types);
    net_free(s->alloc, scene->reported);
    scene->word_offsets = scene->words = nullptr;
    scene->types = nullptr;
    scene->reported = nullptr;
}

static u32 scene_baseline_tick(const NetcodeServer* s) {
    // Scenes added between two gathers share one baseline tick, because net_server_scene_baselines
    // writes them all into a single history entry. With no history yet, the tick before the input
    // tick is used, stepping over 0 to 0xFFFFFFFF, since 0 stands for no tick in the records.
    if (s->scenes_gathered < s->scene_count) return s->scenes[s->scene_count - 1].baseline_tick;
    if (s->history_count) return s->history[s->history_newest].tick;
    return s->input_tick <= 1 ? 0xFFFFFFFFu : s->input_tick - 1;
}

// The entities' places in stable-id order (equal ids keep their array order).
static void scene_order(NetcodeServer* s, const u64* entities, u32 n, u32* order) {
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u64* keys = (u64*)arena_push(temp, 16ull * n, 16, 0);
    u64* key_scratch = keys + n;
    u32* values = (u32*)arena_push(temp, 8ull * n, 16, 0);
    u32* value_scratch = values + n;
    for (u32 i = 0; i < n; i++) {
        const u64* stable = (const u64*)ecs_get(s->world, entities[i], s->stable_component);
        const NetGhost* g = (const NetGhost*)ecs_get(s->world, entities[i], s->ghost_component);
        QV_ASSERTF(stable && g, "netcode_server_scene_add: every entity needs NetGhost and EcsStableId");
        keys[i] = *stable;
        values[i] = i;
    }
    RadixSortDesc desc = {0, 64, 0, 0};
    RadixSortResult r;
    radix_sort_auto_u64(&r, keys, values, key_scratch, value_scratch, n, &desc);
    // The sorted values may lie in either buffer, both in temporary memory, so they are copied out
    // before the scope ends.
    memcpy(order, r.values, 4ull * n);
    temp_scope_end(scope);
}

// Gives the entities consecutive ghost ids in stable-id order, whatever order the array has, and
// returns the first one. With 10 ids used, three entities get 11, 12 and 13.
u32 netcode_server_scene_add(NetcodeServer* s, u64 scene_id, const u64* entities, u32 n) {
    QV_ASSERTF((u64)s->ghost_ids_used + n <= s->max_ghosts, "netcode: scene % needs % ghost ids past max_ghosts",
               scene_id, n);
    // A ghost's scene number starts at 1 and is read back from 23 bits of its info word, which
    // sets this limit.
    QV_ASSERTF(s->scene_count + 1 < (1u << 23), "netcode: at most 2^23 - 1 scenes");
    u32* order = (u32*)net_alloc(s->alloc, 4ull * (n ? n : 1));
    if (n) scene_order(s, entities, n, order);
    if (s->scene_count == s->scene_capacity) {
        u32 cap = s->scene_capacity ? s->scene_capacity * 2 : 8;
        s->scenes = (NetSceneRecord*)s->alloc->realloc(s->alloc->user, s->scenes, sizeof(NetSceneRecord) * cap, 1);
        s->scene_capacity = cap;
    }
    // Must be read before scene_count goes up: afterwards the new, still empty record would count
    // as the last scene waiting to be gathered.
    u32 baseline = scene_baseline_tick(s);
    NetSceneRecord* scene = &s->scenes[s->scene_count];
    memset(scene, 0, sizeof(*scene));
    scene->scene_id = scene_id;
    scene->first_ghost = s->ghost_ids_used + 1;
    scene->count = n;
    scene->baseline_tick = baseline;
    for (u32 c = 0; c < s->max_connections; c++) scene->pending_binds += s->connections[c].in_use != 0;
    u32 number = ++s->scene_count;
    for (u32 i = 0; i < n; i++) {
        u64 e = entities[order[i]];
        NetGhost* g = (NetGhost*)ecs_get(s->world, e, s->ghost_component);
        u32 id = ++s->ghost_ids_used;
        u32 t = g->type;
        u32 slot = net_server_slot_take(s, t);
        s->pools[t].slot_ids[slot] = id;
        NetGhostRecord* r = &s->ghosts[id];
        memset(r, 0, sizeof(*r));
        r->entity = e;
        r->spawn_tick = r->owner_tick = r->change_tick = baseline;
        r->type = t;
        r->slot = slot;
        r->owner = g->owner;
        r->state = GHOST_LIVE;
        r->scene = number;
        NetGhost updated = *g;
        updated.id = id;
        updated.spawn_tick = baseline;
        ecs_set(s->world, e, s->ghost_component, &updated);
    }
    // Starting from the scene id and chaining through the ghosts in id order makes the checksum
    // depend on both.
    u64 checksum = scene_id;
    for (u32 i = 0; i < n; i++) {
        u32 id = scene->first_ghost + i;
        const NetGhostType* type = &s->types[s->ghosts[id].type];
        const u8* values[NET_MAX_COMPONENTS];
        for (u32 k = 0; k < type->desc.component_count; k++) {
            values[k] = (const u8*)ecs_get(s->world, s->ghosts[id].entity, type->component_ids[k]);
        }
        net_ghost_pack(s, id, values);
        checksum = net_ghost_words_hash(checksum, type, net_ghost_live_words(s, id));
    }
    scene->checksum = checksum;
    net_scene_words_build(s, scene);
    net_free(s->alloc, order);
    // Makes connections that skip the candidate walk while nothing changes look at the ghosts
    // again.
    s->ghost_set_generation++;
    return scene->first_ghost;
}

// Writes the starting values of the scenes added since the last gather into the newest history
// entry, so that they can serve as a baseline. Returns 0 when no scene is waiting.
u32 net_server_scene_baselines(NetcodeServer* s, u32 gather_tick) {
    if (s->scenes_gathered == s->scene_count) return 0;
    u32 b = s->scenes[s->scenes_gathered].baseline_tick;
    QV_ASSERTF(net_tick_distance(gather_tick, b) > 0,
               "netcode: gather tick % is not newer than the scene baseline tick %", gather_tick, b);
    if (s->history_count) {
        QV_ASSERTF(s->history[s->history_newest].tick == b,
                   "netcode: scene baseline tick % is not the newest history tick %", b,
                   s->history[s->history_newest].tick);
    } else {
        // With an empty history, an entry for the baseline tick is made first. The tick's low
        // seven bits index the slot table, so tick 130 uses place 2.
        s->history_newest = (s->history_newest + 1) % NET_HISTORY_TICKS;
        s->history[s->history_newest].tick = b;
        s->history_slot_of_tick[b & 127] = (u8)s->history_newest;
        s->history_count = 1;
    }
    NetHistoryEntry* entry = &s->history[s->history_newest];
    u32 lanes = s->lanes ? s->lanes : 1;
    // Pages met in this call: a block of the entry may be shared with older entries, so the first
    // touch gives the entry a copy of its own.
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u8* met = (u8*)arena_push(temp, s->page_count ? s->page_count : 1, 16, 1);
    for (u32 k = s->scenes_gathered; k < s->scene_count; k++) {
        const NetSceneRecord* scene = &s->scenes[k];
        for (u32 i = 0; i < scene->count; i++) {
            const NetGhostRecord* g = &s->ghosts[scene->first_ghost + i];
            NetGhostPool* pool = &s->pools[g->type];
            u32 local = g->slot / NET_PAGE_SLOTS, page = pool->first_page + local;
            if (!met[page]) {
                met[page] = 1;
                NetPageBlock* old = entry->pages[page];
                NetPageBlock* fresh = net_page_take(s, page, old ? old->tick : b, lanes, pool->page_words);
                memcpy(net_page_words(fresh), old ? net_page_words(old) : pool->current[local],
                       4ull * pool->page_words);
                fresh->references = 1;
                entry->pages[page] = fresh;
                // The old block is let go only after its words have been copied, as this may have
                // been its last reference.
                if (old) net_page_unref(s, page, old, 0);
            }
            u32 vc = s->types[g->type].value_count, at = (g->slot % NET_PAGE_SLOTS) * vc;
            // Overwrites only this ghost's row, so the other ghosts on the page keep their values
            // of the baseline tick.
            memcpy(net_page_words(entry->pages[page]) + at, pool->current[local] + at, 4ull * vc);
        }
    }
    temp_scope_end(scope);
    s->scenes_gathered = s->scene_count;
    return 1;
}

u32 net_scene_bind(NetcodeServer* s, u32 connection, u32 k) {
    NetServerConnection* c = &s->connections[connection];
    const NetSceneRecord* scene = &s->scenes[k];
    // Takes the scene's full count as the upper bound. With 100 known, 40 in the scene and a
    // capacity of 128, it asks for 140 and returns 0, and the caller must leave acked_scenes as it
    // is so the bind is tried again.
    if (c->known.count + scene->count > c->known.capacity) {
        net_server_known_request(s, connection, c->known.count + scene->count);
        return 0;
    }
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u32 n = 0;
    u32* ids = (u32*)arena_push(temp, 4ull * (scene->count + 1), 16, 0);
    NetKnownEntry* entries = (NetKnownEntry*)arena_push(temp, sizeof(NetKnownEntry) * (scene->count + 1), 16, 1);
    NetKnownAck* acks = (NetKnownAck*)arena_push(temp, sizeof(NetKnownAck) * (scene->count + 1), 16, 1);
    for (u32 i = 0; i < scene->count; i++) {
        u32 id = scene->first_ghost + i;
        NetGhostRecord* g = &s->ghosts[id];
        // Skips an id whose record no longer belongs to this scene and one the connection already
        // knows, as the merge must not receive duplicates.
        if (g->scene != k + 1 || net_known_find(&c->known, id) >= 0) continue;
        if (g->state == GHOST_LIVE) {
            if (c->scenes_unbound) continue;
            // The scene's starting values count as already sent and acknowledged at the baseline
            // tick, so the first update can be a difference against them.
            entries[n] = {0, NET_KNOWN_SENT, 0, scene->baseline_tick};
            acks[n].acked[0] = acks[n].acked[1] = scene->baseline_tick;
            acks[n].sends = 1;
        } else {
            // Gone before this connection bound the scene: the client is told to drop its copy.
            entries[n] = {0, NET_KNOWN_LEAVING, 0, 0};
        }
        ids[n++] = id;
        net_ghost_ref(s, id);
    }
    net_known_merge(&c->known, ids, entries, acks, n);
    temp_scope_end(scope);
    // Comes last: this may be the final bind, which releases killed ghosts, and the set must hold
    // its references to them by then.
    net_scene_release(s, k);
    return 1;
}

void net_scene_release(NetcodeServer* s, u32 k) {
    NetSceneRecord* scene = &s->scenes[k];
    // fetch_sub returns the earlier value, so only the caller that sees 1 goes on, and the
    // ordering lets it see what the other threads did before their own release.
    if (std::atomic_ref<u32>(scene->pending_binds).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (u32 i = 0; i < scene->count; i++) {
        u32 id = scene->first_ghost + i;
        if (s->ghosts[id].scene == k + 1 && s->ghosts[id].state == GHOST_KILLED) net_ghost_release(s, id);
    }
}

// ---- Views and client messages ----

void net_server_view_grid(NetcodeServer* s) {
    // Built at most once per tick, so a view that changes later in the same tick is not seen until
    // the next one.
    if (s->view_grid_built && s->view_grid_tick == s->current_tick) return;
    if (!s->no_view) s->no_view = (u32*)net_alloc(s->alloc, 4ull * s->max_connections);
    if (s->positioned && !s->view_grid_made) {
        SpatialGridDesc d = {{s->play_space[0], s->play_space[1], s->play_space[2]},
                             {s->play_space[3], s->play_space[4], s->play_space[5]},
                             {s->grid_cells[0], s->grid_cells[1], s->grid_cells[2]},
                             0,
                             s->grid_refine_threshold};
        spatial_grid_init(&s->view_grid, &d, s->max_connections, 1, s->alloc);
        s->view_ids = (u64*)net_alloc(s->alloc, 8ull * s->max_connections);
        s->view_points = (f32*)net_alloc(s->alloc, 12ull * s->max_connections);
        s->view_grid_made = 1;
    }
    s->no_view_count = 0;
    s->largest_view_radius = 0;
    u32 views = 0;
    for (u32 i = 0; i < s->max_connections; i++) {
        const NetServerConnection* c = &s->connections[i];
        if (!c->in_use || !c->ready) continue;
        // Connections that cannot be looked up by distance go to the no_view list instead. The
        // negated comparison also sends a NaN radius there.
        if (!s->view_grid_made || !s->spatial_active || !c->has_view || !(c->view_radius > 0)) {
            s->no_view[s->no_view_count++] = i;
            continue;
        }
        s->view_ids[views] = i;
        memcpy(&s->view_points[3ull * views], c->view_position, 12);
        views++;
        if (c->view_radius > s->largest_view_radius) s->largest_view_radius = c->view_radius;
    }
    if (s->view_grid_made) {
        SpatialInput span = {s->view_points, 12, s->view_ids, views, nullptr, 0};
        spatial_grid_update(&s->view_grid, &span, 1);
    }
    s->view_grid_tick = s->current_tick;
    s->view_grid_built = 1;
}

// Returns 0 to keep the connection and a close reason otherwise. The first byte is the message
// kind, and kinds not listed are ignored.
u32 net_server_receive(NetcodeServer* s, u32 connection, const u8* bytes, u32 length) {
    if (connection >= s->max_connections || !s->connections[connection].in_use || length == 0) return 0;
    NetServerConnection* c = &s->connections[connection];
    switch (bytes[0]) {
        case 4: {
            // A hello is the kind byte and an eight-byte hash with its lowest byte first, and it
            // is refused once the connection is ready.
            if (length != 9 || c->ready) return NET_CLOSE_MALFORMED;
            u64 hash = 0;
            for (u32 i = 0; i < 8; i++) hash |= (u64)bytes[1 + i] << (8 * i);
            if (hash != s->registry_hash) {
                QV_LOG_WARN("netcode", "netcode: connection % refused: its registry hash % is not the server's %",
                            connection, hash, s->registry_hash);
                return NET_CLOSE_TYPES_DIFFER;
            }
            c->hello_seen = 1;
            // With a verifier set and the identity still unknown, the connection is not ready yet
            // and has to send its token as message 5.
            c->ready = !(s->identity_verifier && !c->identity_known);
            return 0;
        }
        case 5:
            if (!c->hello_seen) return NET_CLOSE_MALFORMED;
            if (c->ready) return 0;
            if (!s->identity_verifier) return NET_CLOSE_LOGIN;
            return net_server_check_id_token(s, connection, bytes + 1, length - 1) ? NET_CLOSE_LOGIN : 0;
        case 3:
            return c->ready ? net_server_rpc_receive(s, connection, bytes, length) : (u32)NET_CLOSE_MALFORMED;
        case NET_MESSAGE_SCENE_REPORT:
            if (!c->ready) return NET_CLOSE_MALFORMED;
            net_scene_report_read(s, connection, bytes, length);
            return 0;
        case NET_MESSAGE_COMMAND:
            // Commands that arrive before the connection is ready are dropped without closing it,
            // unlike the calls and scene reports above.
            if (c->ready) net_server_receive_commands(s, connection, bytes, length);
            return 0;
        default:
            return 0;
    }
}
