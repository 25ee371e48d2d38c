// Scene reports: the client's report of its copy of a scene and the server's comparison of it with
// the words recorded for the scene; the per-connection event limit.
#include "engine/netcode/net_scene_diff.h"

#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_server.h"
#include "engine/netcode/net_time.h"
#include "lib/bit_stream.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// ---- Limit ----

u32 net_rate_take(NetRateLimit* l, u32 tick, u32 period, u32 burst) {
    // Sends a client's copy of a scene to the server, which compares it ghost by ghost with the
    // words recorded for that scene. The client copies everything once, then writes it in parts
    // that each fit one message and carry a start index, a count and a last flag. The server keeps
    // the expected next part per connection, and the rate limit charges for a new report but not
    // for its continuations. The first difference of a report is stored for the connection, and
    // the last part publishes the total.
    u64 full = (u64)period * burst;
    if (!l->last_tick) {
        // last_tick 0 marks an unused limit, so a zeroed struct starts with full credit. A real
        // tick 0 is stored as 1 to keep that meaning.
        l->credit = (u32)full;
        l->last_tick = tick ? tick : 1;
    }
    i32 d = net_tick_distance(tick, l->last_tick);
    // Credit is counted in ticks. With period 60 and burst 2 it starts at 120: two takes in one
    // tick empty it, a third 30 ticks later is refused with 30, and at 60 ticks one passes. An
    // equal or older tick adds nothing.
    if (d > 0) {
        u64 credit = l->credit + (u64)d;
        l->credit = (u32)(credit < full ? credit : full);
        l->last_tick = tick;
    }
    if (l->credit < period) {
        // refusing is the length of the current run of refusals and is cleared by a success;
        // refused is the running total.
        l->refusing++;
        l->refused++;
        return 0;
    }
    l->credit -= period;
    l->refusing = 0;
    return 1;
}

// ---- Words compared ----

// The field set a receiver that does not own the ghost decodes: the words its scene hash folds.
static u32 hashed_set(const NetGhostType* type) {
    return type->desc.prediction == NET_PREDICT_ALL ? NET_FIELDS_OTHER_PREDICTED : NET_FIELDS_OTHER_INTERPOLATED;
}

// Returns the lowest differing word, or NET_WORD_NONE. When first_value is nonzero, word 0 holds
// presence and is compared whole, with no field mask.
u32 net_ghost_words_first_diff(const NetGhostType* type, const u32* a, const u32* b) {
    if (type->first_value && a[0] != b[0]) return 0;
    u32 set = hashed_set(type);
    for (u32 w = type->first_value; w < type->value_count; w++) {
        u32 f = type->value_field[w];
        // Words of fields outside the set are passed over, since a non-owner does not decode them
        // and they may differ. Field 35 is tested in mask word 1, bit 3.
        if ((type->field_masks[set][f / 32] >> (f % 32)) & 1 && a[w] != b[w]) return w;
    }
    return NET_WORD_NONE;
}

// ---- Client ----

void net_scene_report_free(NetcodeClient* c) {
    NetSceneReport* r = &c->scene_report;
    net_free(c->alloc, r->word_offsets);
    net_free(c->alloc, r->types);
    net_free(c->alloc, r->words);
    // Zeroing also clears word_offsets, the pointer that tells the other functions whether a
    // report is pending.
    memset(r, 0, sizeof(*r));
}

void net_scene_report_build(NetcodeClient* c, u64 scene_id, u32 count, u32 first) {
    NetSceneReport* r = &c->scene_report;
    // A pending report is kept and the new request ignored, so parts of two snapshots never mix.
    if (r->word_offsets) return;
    r->word_offsets = (u32*)net_alloc(c->alloc, 4ull * ((u64)count + 1));
    // At least one element is allocated, so an empty scene still makes a valid report.
    r->types = (u16*)net_alloc(c->alloc, 2ull * (count ? count : 1));
    u64 total = 0;
    for (u32 i = 0; i < count; i++) {
        u64 id = (u64)first + i;
        // Id 0 is no ghost, and the 64-bit sum keeps a large first from wrapping round to a valid
        // slot.
        const NetClientSlot* slot = id && id <= c->max_ghosts ? &c->slots[id] : nullptr;
        u32 present = slot && slot->in_use && slot->entity && ecs_is_alive(c->world, slot->entity);
        // Running offsets: ghosts of 3 words, absent and 2 words give 0, 3, 3, 5. The extra last
        // entry lets each length be taken as a difference.
        r->word_offsets[i] = (u32)total;
        r->types[i] = present ? (u16)slot->type : (u16)NET_SCENE_REPORT_ABSENT;
        if (present) total += c->types[slot->type].value_count;
    }
    r->word_offsets[count] = (u32)total;
    r->words = (u32*)net_alloc(c->alloc, 4 * (total ? total : 1));
    for (u32 i = 0; i < count; i++) {
        // Absent ghosts have no words, and their ids may lie outside slots, so they must be
        // skipped before indexing.
        if (r->types[i] == NET_SCENE_REPORT_ABSENT) continue;
        const NetClientSlot* slot = &c->slots[first + i];
        net_client_entity_words(c, &c->types[slot->type], slot->entity, r->words + r->word_offsets[i]);
    }
    r->scene_id = scene_id;
    r->first_ghost = first;
    r->count = count;
    r->next = 0;
}

static u64 report_ghost_bits(const NetSceneReport* r, u32 i) {
    if (r->types[i] == NET_SCENE_REPORT_ABSENT) return 1;
    // One presence bit, 8 type bits and the words: a ghost of 3 words takes 9 + 96 = 105 bits. It
    // must match what net_scene_report_write emits.
    return 9 + 32ull * (r->word_offsets[i + 1] - r->word_offsets[i]);
}

// Writes the next part and returns its length in bytes, or 0 when nothing was written. Call it
// again until the report is used up.
u32 net_scene_report_write(NetcodeClient* c, u8* buffer, u32 capacity) {
    NetSceneReport* r = &c->scene_report;
    if (!r->word_offsets) return 0;
    u64 bits = NET_SCENE_REPORT_HEADER_BITS;
    u32 m = 0;
    while (r->next + m < r->count) {
        u64 more = report_ghost_bits(r, r->next + m);
        // Rounds up to whole bytes, so the part is measured before any bit is written.
        if ((bits + more + 7) / 8 > capacity) break;
        bits += more;
        m++;
    }
    // A ghost is never split over two parts, so one that is too large would block the report for
    // good.
    if (m == 0 && r->next < r->count) {
        QV_LOG_WARN("netcode", "netcode: a ghost of scene % does not fit one reliable message: its report is dropped",
                    r->scene_id);
        net_scene_report_free(c);
        return 0;
    }
    if ((bits + 7) / 8 > capacity) return 0;  // not even the header: the report waits for room
    BitWriter w;
    bit_writer_init(&w, buffer, capacity);
    bit_writer_write_u32(&w, NET_MESSAGE_SCENE_REPORT, 8);
    bit_writer_write(&w, r->scene_id, 64);
    bit_writer_write_u32(&w, r->first_ghost, 32);
    bit_writer_write_u32(&w, r->next, 32);
    bit_writer_write_u32(&w, m, 32);
    bit_writer_write_u32(&w, r->next + m == r->count, 1);
    for (u32 i = r->next; i < r->next + m; i++) {
        u32 present = r->types[i] != NET_SCENE_REPORT_ABSENT;
        bit_writer_write_u32(&w, present, 1);
        if (!present) continue;
        bit_writer_write_u32(&w, r->types[i] & 0xFF, 8);
        for (u32 k = r->word_offsets[i]; k < r->word_offsets[i + 1]; k++) bit_writer_write_u32(&w, r->words[k], 32);
    }
    u32 length = bit_writer_flush(&w);
    r->next += m;
    // Frees the snapshot with its last part, which lets net_scene_report_build start a new one.
    if (r->next == r->count) net_scene_report_free(c);
    return length;
}

// ---- Server ----

const NetSceneDiff* net_scene_diff_record(const NetcodeServer* s, u32 connection) {
    return connection < s->max_connections ? &s->connections[connection].report.diff : nullptr;
}

void net_scene_report_conn_reset(NetcodeServer* s, u32 connection) {
    if (connection >= s->max_connections) return;
    // Clears the limit, the expected part and the stored difference, so the next user of the row
    // inherits nothing.
    memset(&s->connections[connection].report, 0, sizeof(NetSceneReportConn));
}

// Marks the scene's first difference as logged for the connection; 1 when it was not yet. Rows
// share the scene's words, so the bit is set atomically.
static u32 report_first_log(NetSceneRecord* scene, u32 connection) {
    // One bit per connection: connection 70 uses word 1, bit 6. fetch_or returns the old word, so
    // exactly one caller sees the bit unset.
    u64 bit = 1ull << (connection % 64);
    return !(std::atomic_ref<u64>(scene->reported[connection / 64]).fetch_or(bit, std::memory_order_relaxed) & bit);
}

// A dropped report part: counted, and the first of a spell says why.
static void report_dropped(NetSceneReportConn* rc, u32 connection, const char* why) {
    // Callers have already raised refusing, so 1 is the first drop of a run and later ones stay
    // quiet.
    if (rc->limit.refusing > 1) return;
    QV_LOG_WARN("netcode", "netcode: connection %'s scene reports are dropped: %", connection, why);
}

static u64 stable_id_of(const NetcodeServer* s, u32 k, u32 id) {
    const NetGhostRecord* g = &s->ghosts[id];
    // g->scene is the scene index plus 1. A ghost that has since died or moved to another scene
    // gives 0.
    if (g->scene != k + 1 || g->state != GHOST_LIVE || !ecs_is_alive(s->world, g->entity)) return 0;
    const u64* stable = (const u64*)ecs_get(s->world, g->entity, s->stable_component);
    return stable ? *stable : 0;
}

void net_scene_report_read(NetcodeServer* s, u32 connection, const u8* message, u32 length) {
    if (connection >= s->max_connections || !length) return;
    NetSceneReportConn* rc = &s->connections[connection].report;
    BitReader r;
    bit_reader_init(&r, message, length);
    bit_reader_read_u32(&r, 8);
    u64 scene_id = bit_reader_read(&r, 64);
    u32 first = bit_reader_read_u32(&r, 32), start = bit_reader_read_u32(&r, 32), n = bit_reader_read_u32(&r, 32);
    u32 last = bit_reader_read_u32(&r, 1);
    u32 k = 0;
    while (k < s->scene_count && (s->scenes[k].scene_id != scene_id || s->scenes[k].first_ghost != first)) k++;
    // A part that continues a report must follow the one before; a new report (or bytes that name
    // none) spends the connection's credit.
    if (!r.overrun && start != 0) {
        // rc->scene is also the index plus 1, with 0 for no open report. A part is taken only if
        // it names the same scene and starts exactly where the last one ended.
        if (!rc->scene || rc->scene != k + 1 || rc->next != start) {
            rc->limit.refusing++;
            rc->limit.refused++;
            report_dropped(rc, connection, "a part that continues no report");
            return;
        }
        rc->limit.refusing = 0;
    } else if (!net_rate_take(&rc->limit, s->current_tick, NET_SCENE_REPORT_PERIOD, NET_SCENE_REPORT_BURST)) {
        report_dropped(rc, connection, "more reports than one a second");
        return;
    }
    // Closed until this part has been read in full, so each early return below ends the report.
    rc->scene = 0;
    NetSceneRecord* scene = k < s->scene_count ? &s->scenes[k] : nullptr;
    // Summed in 64 bits: start 1 with n 0xFFFFFFFF would wrap to 0 in 32 bits and pass.
    if (r.overrun || !scene || (u64)start + n > scene->count) {
        QV_LOG_WARN("netcode", "netcode: connection % sent a scene report that names no scene here", connection);
        return;
    }
    if (start == 0) rc->differences = rc->logged = 0;
    // One buffer with room for the widest type serves all ghosts, so the word loop cannot run past
    // it.
    u32 largest = 1;
    for (u32 t = 0; t < s->type_count; t++)
        largest = s->types[t].value_count > largest ? s->types[t].value_count : largest;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32* client_words = (u32*)arena_push(scope.arena, 4ull * largest, 16, 0);
    u32 malformed = 0;
    for (u32 p = start; p < start + n && !malformed; p++) {
        u32 present = bit_reader_read_u32(&r, 1), t = 0;
        const NetGhostType* type = nullptr;
        if (present) {
            t = bit_reader_read_u32(&r, 8);
            if (t >= s->type_count) {
                malformed = 1;
                break;
            }
            type = &s->types[t];
            for (u32 w = 0; w < type->value_count; w++) client_words[w] = bit_reader_read_u32(&r, 32);
        }
        // Tested before the comparison, so words missing from a short message are not counted as
        // differences.
        if (r.overrun) {
            malformed = 1;
            break;
        }
        const u32 recorded = scene->types[p];
        const u32* server_words = scene->words + scene->word_offsets[p];
        const char* name = nullptr;
        u32 word = 0, server_word = 0, client_word = 0;
        if (!present) {
            name = "(no entity on the client)";
        } else if (t != recorded) {
            name = "(ghost type)";
        } else {
            word = net_ghost_words_first_diff(type, client_words, server_words);
            if (word == NET_WORD_NONE) continue;
            name = type->first_value && word == 0 ? "(presence)"
                                                  : type->desc.components[type->value_component[word]]->name;
            server_word = server_words[word];
            client_word = client_words[word];
        }
        rc->differences++;
        // Later differences are only counted; the details describe the first one in the report.
        if (rc->logged) continue;
        rc->logged = 1;
        const NetGhostType* recorded_type = &s->types[recorded < s->type_count ? recorded : 0];
        const u32 id = scene->first_ghost + p;
        NetSceneDiff* d = &rc->diff;
        // Carries the previous total over the assignment, since this report's own total is known
        // only at its last part.
        u32 count = d->difference_count;
        *d = {connection,
              id,
              scene->scene_id,
              stable_id_of(s, k, id),
              recorded_type->desc.name,
              name,
              word,
              server_word,
              client_word,
              count};
        // The record above is refreshed for each report, but the detailed error is logged once per
        // connection and scene.
        if (!report_first_log(scene, connection)) continue;
        QV_LOG_ERROR("netcode",
                     "netcode: connection %'s copy of scene % differs first at ghost % (stable id %, type %): % word % "
                     "is % here and % on the client",
                     connection, fmt_arg_hex(scene->scene_id), id, d->stable_id, d->type_name, name, word,
                     fmt_arg_hex(server_word), fmt_arg_hex(client_word));
    }
    temp_alloc_scope_end(&scope);
    if (malformed) {
        QV_LOG_WARN("netcode", "netcode: connection %'s scene report is malformed", connection);
        return;
    }
    if (!last) {
        // Reopens the report for the part that must start at start + n; a malformed part never
        // gets here.
        rc->scene = k + 1;
        rc->next = start + n;
        return;
    }
    rc->diff.difference_count = rc->differences;
    QV_LOG_WARN("netcode", "netcode: connection %'s copy of scene % differs from the baseline in % of % ghosts",
                connection, fmt_arg_hex(scene->scene_id), rc->differences, scene->count);
}
