// Reading a snapshot (or block) on the client: the scan of the message's head and the walk of its
// records into decode jobs, which validate every count against what the message can hold before
// anything is sized for it, scene binding, the decode of one ghost record against the states its
// slot holds, and the decode of a range of jobs (in the walk itself on one lane) that reads
// settling records straight into their rings.
#include <string.h>

#include <atomic>

#include "engine/ecs/ecs_table.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/internal/net_flat_decode.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_server.h"
#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "os/os_log.h"

// The fewest bits of one ghost record: its gap and its payload length, one bit each at least.
#define NET_RECORD_MIN_BITS 2u
// The fewest bits of a scene announcement: key, two v1 codes, baseline tick, hash bit.
#define NET_SCENE_MIN_BITS (64u + 2u + 2u + 32u + 1u)

static NetClientScene* scene_find(NetcodeClient* c, u64 key) {
    for (u32 i = 0; i < c->scene_count; i++) {
        if (c->scenes[i].key == key) return &c->scenes[i];
    }
    return nullptr;
}

struct SceneEntry {
    u64 key;
    u32 first, count, baseline, has_hash;
    u64 hash;
};

static void scene_entry_read(BitReader* r, SceneEntry* e) {
    e->key = bit_reader_read(r, 64);
    e->first = net_value_read_v1(r);
    e->count = net_value_read_v1(r);
    e->baseline = bit_reader_read_u32(r, 32);
    e->has_hash = bit_reader_read_u32(r, 1);
    e->hash = e->has_hash ? bit_reader_read(r, 64) : 0;
}

// Grows the job array and its value rows to n jobs; 0 when the allocator refused.
static u32 jobs_reserve(NetcodeClient* c, u32 n) {
    if (n <= c->job_capacity) return 1;
    u32 cap = c->job_capacity ? c->job_capacity : 64;
    while (cap < n) cap *= 2;
    auto* jobs = (NetClientJob*)net_alloc(c->alloc, sizeof(NetClientJob) * cap);
    auto* rows = (u32*)net_alloc(c->alloc, 4ull * cap * (c->max_values ? c->max_values : 1));
    if (!jobs || !rows) {
        net_free(c->alloc, jobs);
        net_free(c->alloc, rows);
        return 0;
    }
    net_free(c->alloc, c->jobs);
    net_free(c->alloc, c->job_rows);
    net_free(c->alloc, c->hands);
    net_free(c->alloc, c->groups);
    net_free(c->alloc, c->deferred_marks);
    c->jobs = jobs;
    c->job_rows = rows;
    c->hands = nullptr;  // made by the first walk on more than one lane
    c->groups = nullptr;
    c->deferred_marks = nullptr;
    c->job_capacity = cap;
    return 1;
}

// The hand-over arrays for job_capacity records; 0 when the allocator refused.
static u32 hands_reserve(NetcodeClient* c) {
    if (c->hands) return 1;
    c->hands = (NetClientHand*)net_alloc(c->alloc, sizeof(NetClientHand) * c->job_capacity);
    c->groups = (NetClientJob*)net_alloc(c->alloc, sizeof(NetClientJob) * c->job_capacity);
    c->deferred_marks = (u64*)net_alloc(c->alloc, 8ull * (c->job_capacity / NET_JOB_CHUNK + 1));
    if (c->hands && c->groups && c->deferred_marks) return 1;
    net_free(c->alloc, c->hands);
    net_free(c->alloc, c->groups);
    net_free(c->alloc, c->deferred_marks);
    c->hands = nullptr;
    c->groups = nullptr;
    c->deferred_marks = nullptr;
    return 0;
}

// The group shapes a ring routine is laid out for (NetClientJob::shape).
enum RingShape {
    RING_SHAPE_ONE = 0,       // one named baseline
    RING_SHAPE_TWO = 1,       // two
    RING_SHAPE_THREE = 2,     // three, without weights
    RING_SHAPE_EVEN = 3,      // three evenly spaced
    RING_SHAPE_WEIGHTED = 4,  // three with weights
    RING_SHAPES = 5,
};

// How many baselines a group of the shape names.
static constexpr u32 ring_named(u32 shape) {
    return shape == RING_SHAPE_ONE ? 1 : shape == RING_SHAPE_TWO ? 2 : 3;
}

// The group's shape from its named baselines and weights (set where the group head is read).
static u32 group_shape(const NetClientJob* g) {
    if (!g->distance[1]) return RING_SHAPE_ONE;
    if (!g->distance[2]) return RING_SHAPE_TWO;
    if (!g->use_weights) return RING_SHAPE_THREE;
    return g->weight0 == 16 && g->weight1 == 16 ? RING_SHAPE_EVEN : RING_SHAPE_WEIGHTED;
}

// The ticks of a group's named baselines (up to the first distance of 0) and, with three, their
// extrapolation weights: once per group, not per record.
static void group_baselines(NetClientJob* group, u32 tick) {
    u32 named = 0;
    while (named < 3 && group->distance[named]) named++;
    for (u32 k = 0; k < 3; k++) group->ticks[k] = k < named ? net_tick_sub(tick, group->distance[k]) : 0;
    group->use_weights = 0;
    group->weight0 = group->weight1 = 0;
    group->shape = group_shape(group);
    if (named < 3) return;
    i32 l = net_tick_distance(tick, group->ticks[0]), e = net_tick_distance(group->ticks[0], group->ticks[1]),
        m = net_tick_distance(group->ticks[1], group->ticks[2]);
    const i32 limit = 1 << 24;
    if (l > 0 && e > 0 && m > 0 && l < limit && e < limit && m < limit) {
        group->use_weights = 1;
        group->weight0 = (e << 4) / m;
        group->weight1 = (l << 4) / e;
    }
    group->shape = group_shape(group);
}

// The states a record names (the group's baseline ticks, exact or the newest not newer) in the
// slot's ring of n-word states, with the group's weights once all three are there; 0 when the ring
// lacks one. `named`: how many the group names when the caller knows (0: up to the first distance
// of 0). Inlined into both decodes, which keep the lookups in registers.
template <u32 named = 0>
static inline __attribute__((always_inline)) u32 job_baselines(const NetClientSlot* slot, u32 n,
                                                               const NetClientJob* job, NetBaselineWeights* w) {
    const u32* states[3] = {};
    const auto find = [&](u32 k) __attribute__((always_inline)) {
        return job->mode ? net_client_ring_at_or_before_of(slot, n, job->ticks[k], nullptr)
                         : net_client_ring_exact_of(slot, n, job->ticks[k]);
    };
    if constexpr (named != 0) {
        // Laid out whole, the states stay in registers.
#pragma GCC unroll 3
        for (u32 k = 0; k < named; k++)
            if (!(states[k] = find(k))) return 0;
    } else {
        for (u32 k = 0; k < 3 && job->distance[k]; k++)
            if (!(states[k] = find(k))) return 0;
    }
    w->state0 = states[0];
    w->state1 = states[1];
    w->state2 = states[2];
    if (w->state2) {
        w->use_weights = job->use_weights;
        w->weight0 = job->weight0;
        w->weight1 = job->weight1;
    }
    return 1;
}
// A record read straight into its slot's ring by a routine laid out for one shape: the type's word
// count (1 to 8, else 0 for the run loop) and the group's baselines (how many are named and how the
// changed words are predicted from them). 0: not of that shape (nothing changed); 1: read, the head
// moved; 2: read, but it did not end where the scan said.
struct DecodeTypeView;
typedef u32 RingRecordFn(NetcodeClient* c, NetClientSlot* slot, const NetClientJob* group, const DecodeTypeView* view,
                         u64 position, u32 bits);
struct RingRun;
typedef void RingRunFn(NetcodeClient* c, RingRun* run);

// What the range decode needs of a slot's type, looked up once while records keep to one type.
struct DecodeTypeView {
    u32 index;  // NET_MAX_GHOST_TYPES: none yet
    u32 n;
    u32 all;
    u32 field_masks[2];  // the field set of a receiver that does not own the ghost, then the owner's
    // The last bit position a record may start at and still take the flat decode (the most it can
    // read lies 8 bytes before the end of the message); -1 when the type never does.
    i64 last_start;
    RingRecordFn* const* records;  // one routine a group shape
    RingRunFn* const* runs;        // the same, over a run of records (one lane)
    const NetGhostType* type;
};

// A group's exact baseline ticks as one reach back from a ring's head: its oldest named tick, and
// how far each named tick lies after it. When the head's tick lies `back` after the oldest, with
// widest <= back < the ring's run of one-tick-apart states, every named tick lies in that run
// (baseline k at back - span[k] from the head), found without a lookup each.
struct RingReach {
    u32 oldest;
    u32 widest;  // the largest span; -1 for a group that looks up the newest states not newer
    u32 span[3];
};

template <u32 named>
static RingReach ring_reach(const NetClientJob* group) {
    RingReach r = {group->ticks[named - 1], 0, {}};
    for (u32 k = 0; k < named; k++) {
        r.span[k] = group->ticks[k] - r.oldest;
        r.widest = r.span[k] > r.widest ? r.span[k] : r.widest;
    }
    if (group->mode) r.widest = ~0u;
    return r;
}

template <u32 N, u32 shape, u32 any_raw>
static inline __attribute__((always_inline)) u32 ring_record(NetcodeClient* c, NetClientSlot* slot,
                                                             const NetClientJob* group, const DecodeTypeView* view,
                                                             const RingReach& reach, u64 position, u32 bits) {
    constexpr u32 named = ring_named(shape);
    constexpr u32 kind = shape == RING_SHAPE_EVEN       ? NET_FLAT_EVEN
                         : shape == RING_SHAPE_WEIGHTED ? NET_FLAT_WEIGHTED
                                                        : NET_FLAT_BASE;
    const u32 n = N ? N : view->n;
    NetBaselineWeights w = {};
    const u32 head = slot->head, back = slot->ticks[head] - reach.oldest;
    u32* const values = slot->values;
    u32* out = values + (u64)((head + 1) % NET_CLIENT_RING) * n;
    // Short of NET_CLIENT_RING - 1 no baseline stands at the ring's next position, which a full
    // ring's oldest state holds.
    if (back >= reach.widest && back < slot->steps && back < NET_CLIENT_RING - 1) {
        // The oldest named baseline stands at `from`, the others span[k] after it.
        const u32 from = head - back;
        const u32* const oldest = values + (u64)(from % NET_CLIENT_RING) * n;
        w.state0 = named == 1 ? oldest : values + (u64)((from + reach.span[0]) % NET_CLIENT_RING) * n;
        if (named == 2) w.state1 = oldest;
        if (named == 3) {
            w.state1 = values + (u64)((from + reach.span[1]) % NET_CLIENT_RING) * n;
            w.state2 = oldest;
            w.use_weights = group->use_weights;
            w.weight0 = group->weight0;
            w.weight1 = group->weight1;
        }
    } else {
        if (!job_baselines<named>(slot, n, group, &w)) return 0;
        // A full ring's next position holds its oldest state: one the record may be read against.
        if (slot->fill == NET_CLIENT_RING && (w.state0 == out || w.state1 == out || w.state2 == out)) return 0;
    }
    const NetGhostType* t = view->type;
    const u32 field_mask = view->field_masks[slot->owned != 0];
    u32 predicted = 0;
    if (named >= 2)
        predicted = (N ? net_flat_predicted_words<N>(t, w.state0, w.state1)
                       : net_flat_predicted(t, w.state0, w.state1, field_mask)) &
                    field_mask;
    const u8* const data = c->current.data;
    u64 at = position;
    const u32 mask = net_flat_read_mask(data, &at, predicted, field_mask);
    at = N ? net_flat_words<kind, N, any_raw>(t, &w, data, at, mask, out)
           : net_flat_values<kind>(t, &w, data, at, mask, out);
    // A record that does not end where the scan said fails the round, which resynchronises: the
    // words left at the ring's next position are never seen.
    if (at != position + bits) return 2;
    net_client_ring_advance(slot, c->applying_tick);  // onto `next`, where the words already are
    if (slot->predict_index) c->predict->records[slot->predict_index - 1].new_state = 1;
    return 1;
}

template <u32 N, u32 shape, u32 any_raw>
static u32 ring_record_one(NetcodeClient* c, NetClientSlot* slot, const NetClientJob* group,
                           const DecodeTypeView* view, u64 position, u32 bits) {
    return ring_record<N, shape, any_raw>(c, slot, group, view, ring_reach<ring_named(shape)>(group), position, bits);
}

// A run of one group's records on one lane, from the walk's place: what the walk would read into
// the rings, while each record's head lies where one wide load reads it, its slot is of the view's
// type and passes the settle's test (worked out once for the run), and it reads straight into its
// ring. The run stops before the first record that does not: the walk takes that one (and reports
// what is wrong with it).
struct RingRun {
    NetClientSlot* slots;
    u64 max_ghosts;
    u64 size_bits;
    i64 head_limit;
    const NetClientJob* group;
    const DecodeTypeView* view;
    u32 stamp;
    u32 count;
    // Moved on by the run: the walk's place, last id, records left in the group and records walked.
    u64 at;
    u64 previous;
    u32 left;
    u32 i;
};

template <u32 N, u32 shape, u32 any_raw>
static void ring_run(NetcodeClient* c, RingRun* run) {
    const u8* const data = c->current.data;
    NetClientSlot* const slots = run->slots;
    const NetClientJob* const group = run->group;
    const DecodeTypeView* const view = run->view;
    const u64 max_ghosts = run->max_ghosts, size_bits = run->size_bits;
    const i64 head_limit = run->head_limit;
    const u32 stamp = run->stamp, type = view->index;
    const u32 end = run->i + (run->left < run->count - run->i ? run->left : run->count - run->i);
    const NetSettleRule rule = net_client_settle_rule(c, view->type, view->all);
    const i64 last_start = view->last_start;
    const RingReach reach = ring_reach<ring_named(shape)>(group);
    u64 at = run->at, previous = run->previous;
    u32 i = run->i;
    for (; i < end && (i64)at < head_limit; i++) {
        u64 body = at;
        u32 gap;
        const u32 bits = net_value_read_v1_pair_at(data, &body, &gap);
        const u64 id = previous + gap + 1;
        if (id > max_ghosts || body + bits > size_bits) break;
        NetClientSlot* slot = &slots[id];
        if (slot->named_tick == stamp || !slot->in_use || !slot->values || slot->type != type) break;
        if ((i64)body > last_start || !net_client_settles_by(slot, rule)) break;
        if (ring_record<N, shape, any_raw>(c, slot, group, view, reach, body, bits) != 1) break;
        slot->named_tick = stamp;
        at = body + bits;
        previous = id;
    }
    run->left -= i - run->i;
    run->i = i;
    run->at = at;
    run->previous = previous;
}

#define RING_RECORDS(F, N, R) {F<N, 0, R>, F<N, 1, R>, F<N, 2, R>, F<N, 3, R>, F<N, 4, R>}
#define RING_RECORD_COUNTS(F, R)                                                                                  \
    {                                                                                                             \
        RING_RECORDS(F, 0, 1), RING_RECORDS(F, 1, R), RING_RECORDS(F, 2, R), RING_RECORDS(F, 3, R),               \
            RING_RECORDS(F, 4, R), RING_RECORDS(F, 5, R), RING_RECORDS(F, 6, R), RING_RECORDS(F, 7, R),           \
            RING_RECORDS(F, 8, R)                                                                                 \
    }
// [the type has raw words][its word count, 0 past 8][the group's shape]
static RingRecordFn* const k_ring_records[2][9][RING_SHAPES] = {RING_RECORD_COUNTS(ring_record_one, 0),
                                                                 RING_RECORD_COUNTS(ring_record_one, 1)};
static RingRunFn* const k_ring_runs[2][9][RING_SHAPES] = {RING_RECORD_COUNTS(ring_run, 0),
                                                           RING_RECORD_COUNTS(ring_run, 1)};
#undef RING_RECORD_COUNTS
#undef RING_RECORDS

static void decode_type_view(const NetcodeClient* c, u32 index, DecodeTypeView* v) {
    const NetGhostType* t = &c->types[index];
    v->index = index;
    v->type = t;
    v->n = t->value_count;
    v->all = t->all_components;
    for (u32 owned = 0; owned < 2; owned++) v->field_masks[owned] = t->field_masks[net_ghost_audience(t, owned)][0];
    v->records = k_ring_records[t->flat_raw_words != 0][v->n <= 8 ? v->n : 0];
    v->runs = k_ring_runs[t->flat_raw_words != 0][v->n <= 8 ? v->n : 0];
    // The most a record with baselines can read lies 8 bytes before the end of the message's slack,
    // as a bound on its start.
    const u64 most = (u64)NET_FLAT_VALUE_BITS * (v->n + 1);
    const u32 flat = t->flat_run_count && (!t->value_codes || (t->v1_halves & 1));
    const u64 room = (u64)c->current.length + NET_MESSAGE_SLACK;
    v->last_start = flat ? (i64)(8 * (room - 8) + 7) - (i64)most : -1;
}

// A record of a live slot against baselines it holds, whose state goes straight into the ring's
// next position: the flat decode reads it there and the push only moves the head. 0 when the record
// is not of that shape (nothing changed); else 1 with *decoded.
static inline __attribute__((always_inline)) u32 decode_into_ring(NetcodeClient* c, NetClientSlot* slot,
                                                                  const NetClientJob* group, u32 position, u32 bits,
                                                                  DecodeTypeView* view, u32* decoded) {
    if (!group->distance[0] || !slot->in_use || !slot->values) return 0;
    if (slot->type != view->index) decode_type_view(c, slot->type, view);
    // The settle's test: nothing structural changes (a type with a flat plan has no presence word).
    if ((i64)position > view->last_start || !net_client_state_settles_now(c, slot, view->type, view->all)) return 0;
    const u32 r = view->records[group->shape](c, slot, group, view, position, bits);
    *decoded = r == 1;
    return r != 0;
}
// A record's job: its group's head with the record's own fields.
static inline void job_make(NetcodeClient* c, u32 index, const NetClientJob* group, u32 id, u32 position, u32 bits) {
    NetClientJob* job = &c->jobs[index];
    *job = *group;
    job->id = id;
    job->position = position;
    job->bits = bits;
    job->create = group->distance[0] == 0;
    job->row = c->job_rows + (u64)index * c->max_values;
}

// A walk that fails keeps the jobs it wrote (their records named their slots): 0.
static u32 jobs_failed(NetcodeClient* c, u32 jobs) {
    c->job_count = jobs;
    return 0;
}

u32 net_client_scan(NetcodeClient* c) {
    BitReader r;
    bit_reader_init(&r, c->current.data, c->current.length);
    bit_reader_skip(&r, 8);
    const u32 tick = bit_reader_read_u32(&r, 32);
    bit_reader_skip(&r, 8);
    c->applying_tick = tick;
    c->timing_present = bit_reader_read_u32(&r, 1);
    c->timing = c->timing_present ? unzigzag32(net_value_read_v1(&r)) : 0;
    if (bit_reader_read_u32(&r, 1)) {
        c->resync_requested = 1;
        return 0;
    }

    // Scenes: every announced key must be one of ours, else the message waits whole.
    u32 scenes = net_value_read_v1(&r);
    if ((u64)scenes * NET_SCENE_MIN_BITS > bit_reader_bits_left(&r)) return 0;
    BitReader at_scenes = r;
    for (u32 i = 0; i < scenes; i++) {
        SceneEntry e;
        scene_entry_read(&r, &e);
        if (r.overrun) return 0;
        if (!scene_find(c, e.key)) {
            c->scene_wait = 1;
            return 1;
        }
    }
    r = at_scenes;
    for (u32 i = 0; i < scenes; i++) {
        SceneEntry e;
        scene_entry_read(&r, &e);
        NetClientScene* scene = scene_find(c, e.key);
        if (scene->bound) continue;
        if (scene->count != e.count) {
            QV_LOG_ERROR("netcode", "netcode: scene % has % ghosts here and % on the server", e.key, scene->count,
                         e.count);
            return 0;
        }
        if (!net_client_scene_bind(c, scene, e.first, e.baseline, e.has_hash, e.hash)) return 0;
    }

    // Removals, then removals of one incarnation (id, spawn tick).
    u32 removals = net_value_read_v1(&r);
    u64 previous = 0;
    for (u32 i = 0; i < removals; i++) {
        u64 id = previous + net_value_read_v1(&r) + 1;
        if (r.overrun || id > c->max_ghosts) return 0;
        net_client_slot_release(c, (u32)id);
        previous = id;
    }
    u32 pairs = net_value_read_v1(&r);
    previous = 0;
    for (u32 i = 0; i < pairs; i++) {
        u64 id = previous + net_value_read_v1(&r);
        u32 spawn = net_tick_sub(tick, net_value_read_v1(&r));
        if (r.overrun || id == 0 || id > c->max_ghosts) return 0;
        const NetClientSlot* slot = &c->slots[id];
        if (slot->in_use && slot->spawn_tick == spawn) net_client_slot_release(c, (u32)id);
        previous = id;
    }

    // Records: bounded by the ids a client holds and by the bits left, before anything is sized.
    u32 count = bit_reader_read_u32(&r, 16);
    if (r.overrun || count > c->max_ghosts || (u64)count * NET_RECORD_MIN_BITS > bit_reader_bits_left(&r)) return 0;
    if (!jobs_reserve(c, count)) return 0;
    c->record_count = count;
    c->record_at = bit_reader_bits_read(&r);
    return 1;
}

// The walk laid out twice: decoding as it goes on one lane, handing over on more.
template <u32 fused>
static u32 walk(NetcodeClient* c) {
    NetCodeClass* const* cls = c->codes.global_slots;
    BitReader r = {};
    const u32 tick = c->applying_tick, count = c->record_count;
    u32 left = 0, mode = 0;
    NetClientJob group = {};  // what every record of the current group shares
    u64 previous = 0;
    const u32 stamp = c->pass;
    // Heads are read by one wide load a value while the codes are v1 and the most a group head and
    // a record head can take lie 8 bytes before the end of the message's slack; else through the
    // reader, opened where the last record ended. Bodies are stepped over by their lengths.
    const u8* const data = c->current.data;
    const u32 size = c->current.length;
    u32 plain = 1;
    for (u32 k = 0; k < 6; k++) plain &= net_class_plain(cls[k]);
    u64 at = c->record_at;
    // (at + 1 + 6 * NET_V1_MAX_BITS) / 8 + 8 <= size + slack, as a bound on at worked out once.
    const i64 head_limit = plain ? 8 * ((i64)size + NET_MESSAGE_SLACK - 7) - (1 + 6 * NET_V1_MAX_BITS) : 0;
    // On one lane a record that goes straight into its slot's ring is decoded as the walk passes it,
    // and only the others become jobs; on more, every record is a job, handed over by chunks.
    DecodeTypeView view = {};
    view.index = NET_MAX_GHOST_TYPES;
    u32 jobs = 0, groups = 0;
    c->handed = !fused;
    if (!fused && !hands_reserve(c)) return jobs_failed(c, 0);
    // Held in locals: the walk's stores (named ticks, rings) could alias them for the compiler.
    const u64 max_ghosts = c->max_ghosts;
    NetClientSlot* const slots = c->slots;
    NetcodeRecorder* const recorder = c->recorder;
    u32* const named_of = c->named;
    NetClientHand* const hands = c->hands;
    if constexpr (!fused)
        for (u32 k = 0; k < 64 && k < count; k += 4) prefetch_for_write(&hands[k]);
    for (u32 i = 0; i < count; i++) {
        if constexpr (fused) {
            // The group's records that read straight into their rings go through one routine laid
            // out for the group's shape; the walk takes the first that does not.
            if (left && group.distance[0] && view.runs && !recorder && (i64)at < head_limit) {
                RingRun run = {slots, max_ghosts, (u64)size * 8, head_limit, &group, &view, stamp, count,
                               at,    previous,   left,        i};
                view.runs[group.shape](c, &run);
                at = run.at;
                previous = run.previous;
                left = run.left;
                i = run.i;
                if (i == count) break;
            }
        }
        u64 id;
        u32 bits;
        if ((i64)at < head_limit) {
            if (!left) {
                mode = (u32)(net_bits_window(data, at) & 1);
                at++;
                for (u32 k = 0; k < 3; k++) group.distance[k] = net_value_read_v1_at(data, &at);
                left = net_value_read_v1_at(data, &at);
                if (left == 0) return jobs_failed(c, jobs);
                if (mode) previous = 0;
                group.mode = mode;
                group_baselines(&group, tick);
                if constexpr (!fused) c->groups[groups++] = group;
            }
            left--;
            u32 gap;
            bits = net_value_read_v1_pair_at(data, &at, &gap);
            id = previous + gap + 1;
            if (id > max_ghosts || at + bits > (u64)size * 8) return jobs_failed(c, jobs);
        } else {
            bit_reader_init_at(&r, data, size, (u32)at);
            if (!left) {
                mode = bit_reader_read_u32(&r, 1);
                for (u32 k = 0; k < 3; k++) group.distance[k] = net_value_read(&r, cls[2 + k]);
                left = net_value_read(&r, cls[5]);
                if (left == 0) return jobs_failed(c, jobs);
                if (mode) previous = 0;
                group.mode = mode;
                group_baselines(&group, tick);
                if constexpr (!fused) c->groups[groups++] = group;
            }
            left--;
            id = previous + net_value_read(&r, cls[0]) + 1;
            bits = net_value_read(&r, cls[1]);
            if (r.overrun || id > max_ghosts || bits > bit_reader_bits_left(&r)) return jobs_failed(c, jobs);
            at = bit_reader_bits_read(&r);
        }
        NetClientSlot* slot = &slots[id];
        if (recorder && net_recorder_wants(recorder, (u32)id))
            net_recorder_capture(recorder, (u32)id);  // as it was before this message
        // One record per ghost and message; on more lanes against the walk's own array (named).
        u32* named = fused ? &slot->named_tick : &named_of[id];
        if (*named == stamp) return jobs_failed(c, jobs);
        *named = stamp;
        if constexpr (!fused) {
            // The lines ahead are taken for writing early: the lanes read them in the last round.
            if (jobs + 64 < count) prefetch_for_write(&hands[jobs + 64]);
            hands[jobs++] = {(u32)id, (u32)at, bits, groups - 1};
            at += bits;
            previous = id;
            // Each whole chunk goes to the lanes waiting for it (its slots were captured, and the
            // walk reads none of them again); sleepers are woken every fourth, a system call each.
            if (jobs % NET_JOB_CHUNK == 0) {
                if (jobs % (4 * NET_JOB_CHUNK))
                    std::atomic_ref<u32>(c->scan_progress).store(jobs, std::memory_order_release);
                else
                    lane_signal_set(&c->scan_progress, jobs, &c->scan_sleepers);
            }
            continue;
        }
        u32 decoded = 0;
        if (decode_into_ring(c, slot, &group, (u32)at, bits, &view, &decoded)) {
            if (!decoded) return jobs_failed(c, jobs);
        } else {
            job_make(c, jobs++, &group, (u32)id, (u32)at, bits);
        }
        at += bits;
        previous = id;
    }
    c->job_count = jobs;
    return !r.overrun;
}

u32 net_client_walk(NetcodeClient* c, u32 lanes) {
    return lanes <= 1 ? walk<1>(c) : walk<0>(c);
}

u32 net_client_scene_bind(NetcodeClient* c, NetClientScene* scene, u32 first, u32 baseline, u32 has_hash, u64 hash) {
    u64 last = (u64)first + scene->count - 1;
    if (first == 0 || (scene->count && last > c->max_ghosts)) {
        QV_LOG_ERROR("netcode", "netcode: scene % (ids % to %) passes this client's max_ghosts %", scene->key, first,
                     last, c->max_ghosts);
        return 0;
    }
    for (u32 i = 0; i < scene->count; i++) {
        u64 e = scene->entities[i];
        if (!ecs_is_alive(c->world, e)) continue;
        NetGhost* g = (NetGhost*)ecs_ensure(c->world, e, c->ghost_component);
        if (g->type >= c->type_count || c->slots[first + i].in_use) {
            QV_LOG_ERROR("netcode",
                         "netcode: scene % ghost % collides with a ghost this client holds (or has no valid type)",
                         scene->key, first + i);
            return 0;
        }
    }
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    u32* state = (u32*)arena_push(scratch, 4ull * (c->max_values ? c->max_values : 1), 16, 0);
    u64 sum = scene->key;
    for (u32 i = 0; i < scene->count; i++) {
        u64 e = scene->entities[i];
        if (!ecs_is_alive(c->world, e)) continue;
        const NetGhost now = *(const NetGhost*)ecs_get(c->world, e, c->ghost_component);
        NetGhost g = {now.type, first + i, baseline, 0};
        ecs_set(c->world, e, c->ghost_component, &g);
        NetClientSlot* slot = &c->slots[first + i];
        const NetGhostType* type = &c->types[g.type];
        slot->entity = e;
        slot->spawn_tick = baseline;
        slot->type = g.type;
        slot->in_use = 1;
        slot->scene_bound = 1;
        slot->values = net_client_ring_take(c, g.type);  // the server's records name the baseline
        slot->presence = net_client_entity_words(c, type, e, state);
        net_client_ring_push(c, slot, baseline, state);
        net_client_ring_push(c, slot, baseline, state);
        sum = net_ghost_words_hash(sum, type, state);
    }
    temp_scope_end(scope);
    if (!has_hash || sum == hash) {
        scene->bound = 1;
        return 1;
    }
    QV_LOG_ERROR("netcode",
                 "netcode: scene % (% ghosts, baseline tick %) differs from the server's: the server changed its "
                 "entities before netcode_server_scene_add, or this client changed its copy before binding; "
                 "resynchronizing",
                 scene->key, scene->count, baseline);
    net_scene_report_build(c, scene->key, scene->count, first);
    return 0;
}

void net_client_decode_job(NetcodeClient* c, NetClientJob* job, u32* scratch) {
    NetCodeClass* const* cls = c->codes.global_slots;
    const u32 tick = c->applying_tick;
    const NetClientSlot* slot = &c->slots[job->id];
    job->decoded = 0;
    BitReader r;
    u32 reader_open = 0;
    if (job->create) {
        bit_reader_init_at(&r, c->current.data, c->current.length, job->position);
        reader_open = 1;
        job->type = net_value_read(&r, cls[6]);
        job->spawn_tick = net_tick_sub(tick, net_value_read(&r, cls[7]));
        job->owned = bit_reader_read_u32(&r, 1);
        if (r.overrun || job->type >= c->type_count) return;
        if (slot->in_use && (slot->type != job->type || slot->spawn_tick != job->spawn_tick)) {
            if (net_tick_distance(job->spawn_tick, slot->spawn_tick) <= 0) return;  // an older incarnation
            job->replace = 1;
        }
    } else {
        if (!slot->in_use) return;
        job->type = slot->type;
        job->spawn_tick = slot->spawn_tick;
        job->owned = slot->owned;
    }
    const NetGhostType* type = &c->types[job->type];
    NetBaselineWeights w = {};
    if (job->distance[0]) {
        if (job->replace) return;  // a named baseline a new incarnation does not hold
        // The slot's type: a slot of another type was replaced above.
        if (!job_baselines(slot, type->value_count, job, &w)) return;  // a named baseline this slot does not hold
    }
    const u32 filter = net_ghost_audience(type, job->owned);
    const u32 start = reader_open ? bit_reader_bits_read(&r) : job->position;
    u32 end = 0;
    if (net_ghost_decode_flat(type, filter, &w, c->current.data, c->current.length, start, job->row, scratch, &end)) {
        job->decoded = end == job->position + job->bits;
        return;
    }
    if (!reader_open) bit_reader_init_at(&r, c->current.data, c->current.length, job->position);
    u32 ok = net_ghost_decode(type, filter, &w, &r, job->row, scratch);
    job->decoded = ok && !r.overrun && bit_reader_bits_read(&r) == job->position + job->bits;
}

static_assert(NET_JOB_CHUNK == 64, "a chunk's deferred marks are one word");

// Decodes a job the ring routine did not take, settling it: 0 when it failed.
static u32 job_decode_settle(NetcodeClient* c, NetClientJob* job, u32 lane, u32* scratch) {
    net_client_decode_job(c, job, scratch);
    if (job->decoded) net_client_job_settle(c, job, lane);
    return job->decoded;
}

void net_client_decode_range(NetcodeClient* c, u32 first, u32 end, u32 lane, u32* scratch) {
    DecodeTypeView view = {};
    view.index = NET_MAX_GHOST_TYPES;
    u32 failed = 0;
    if (!c->handed) {
        for (u32 i = first; i < end; i++) {
            NetClientJob* job = &c->jobs[i];
            u32 decoded = 0;
            if (job->create || !decode_into_ring(c, &c->slots[job->id], job, job->position, job->bits, &view, &decoded))
                decoded = job_decode_settle(c, job, lane, scratch);
            failed |= !decoded;
        }
    } else {
        // A chunk: a record read straight into its ring makes no job (its line is the commit's).
        for (u32 i = first; i < end; i += 4) __builtin_prefetch(&c->hands[i]);
        u64 marks = 0;
        const u32 pass = c->pass;  // in a line the lanes' chunk claims write
        for (u32 i = first; i < end; i++) {
            const NetClientHand* h = &c->hands[i];
            const NetClientJob* group = &c->groups[h->group];
            NetClientSlot* slot = &c->slots[h->id];
            slot->named_tick = pass;  // on one lane the walk writes it
            u32 decoded = 0;
            if (!decode_into_ring(c, slot, group, h->position, h->bits, &view, &decoded)) {
                job_make(c, i, group, h->id, h->position, h->bits);
                NetClientJob* job = &c->jobs[i];
                decoded = job_decode_settle(c, job, lane, scratch);
                marks |= (u64)job->deferred << (i - first);
            }
            failed |= !decoded;
        }
        c->deferred_marks[first / NET_JOB_CHUNK] = marks;
    }
    if (failed) std::atomic_ref<u32>(c->decode_failed).exchange(1, std::memory_order_relaxed);
}
