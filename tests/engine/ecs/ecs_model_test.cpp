// Model-based tests: seeded random rounds of create, destroy, add, remove, set and spawn blocks,
// run immediately or recorded by every lane of a real scope, checked after every round against a
// plain map of entity slot -> components kept by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/ecs/ecs_test_util.h"
#include "engine/ecs/internal/ecs_internal.h"

namespace {

constexpr u32 kGroups = 16;
constexpr u32 kGroupSize = 8;
constexpr u32 kHandles = kGroups * kGroupSize;
constexpr u32 kComponents = 4;  // A, B, C of 4 bytes, then the tag T

enum OpKind { OP_CREATE, OP_DESTROY, OP_ADD, OP_REMOVE, OP_SET, OP_SPAWN };

struct Op {
    OpKind kind;
    u32 handle;     // OP_SPAWN: the first handle of its group
    u32 component;  // 0..3
    u32 value;
    u32 mask;  // OP_SPAWN: components of the block
    u32 mode;  // OP_SPAWN: 0 arrays, 1 broadcast, 2 fill
};

// A handle's entity in the model: alive, and per component present + value.
struct ModelEntity {
    bool alive = false;
    bool has[kComponents] = {};
    u32 value[kComponents] = {};
};

struct Model {
    ModelEntity e[kHandles];
};

u32 spawn_value(const Op& op, u32 row, u32 component) {
    return op.mode == 1 ? op.value + component : op.value + row * 7 + component;
}

void model_apply(Model* m, const Op& op) {
    if (op.kind == OP_SPAWN) {
        for (u32 r = 0; r < kGroupSize; r++) {
            ModelEntity& e = m->e[op.handle + r];
            e = ModelEntity{};
            e.alive = true;
            for (u32 c = 0; c < kComponents; c++) {
                e.has[c] = (op.mask >> c) & 1;
                if (e.has[c] && c < 3) e.value[c] = spawn_value(op, r, c);
            }
        }
        return;
    }
    ModelEntity& e = m->e[op.handle];
    switch (op.kind) {
        case OP_CREATE:
            e = ModelEntity{};
            e.alive = true;
            break;
        case OP_DESTROY:
            e = ModelEntity{};
            break;
        case OP_ADD:
            if (e.alive && !e.has[op.component]) {
                e.has[op.component] = true;
                e.value[op.component] = 0;
            }
            break;
        case OP_REMOVE:
            if (e.alive) e.has[op.component] = false;
            break;
        case OP_SET:
            if (e.alive) {
                e.has[op.component] = true;
                e.value[op.component] = op.component < 3 ? op.value : 0;
            }
            break;
        default:
            break;
    }
}

// The ops of one round, made against the model as it stands, so every op is meaningful. A group
// is spawned into only when all its handles were empty at the start of the round and no earlier
// op of the round touched them (spawns apply before every command of a region).
std::vector<Op> make_round(std::mt19937* rng, const Model& start, u32 ops) {
    Model m = start;
    bool touched[kGroups] = {};
    std::vector<Op> out;
    for (u32 i = 0; i < ops; i++) {
        Op op = {};
        u32 r = (*rng)() % 100;
        op.handle = (*rng)() % kHandles;
        op.component = (*rng)() % kComponents;
        op.value = (*rng)() % 100000 + 1;
        u32 g = op.handle / kGroupSize;
        if (r < 4) {
            bool empty = !touched[g];
            for (u32 h = 0; h < kGroupSize && empty; h++) empty = !start.e[g * kGroupSize + h].alive;
            if (!empty) continue;
            op.kind = OP_SPAWN;
            op.handle = g * kGroupSize;
            op.mask = (*rng)() % 16;
            op.mode = (*rng)() % 3;
        } else if (!m.e[op.handle].alive) {
            op.kind = OP_CREATE;
        } else if (r < 12) {
            op.kind = OP_DESTROY;
        } else if (r < 35) {
            op.kind = OP_ADD;
        } else if (r < 50) {
            op.kind = OP_REMOVE;
        } else {
            op.kind = OP_SET;
        }
        touched[g] = true;
        model_apply(&m, op);
        out.push_back(op);
    }
    return out;
}

struct Shared {
    EcsEntity ids[kHandles];
    u64 comp[kComponents];
    std::vector<Op> ops;
    bool deferred;
};

void fill_values(void* user, void* destination, const void*, u32 first, u32 count, const EcsEntity*) {
    // Only component C (index 2) is filled: the values spawn_value gives it.
    const Op* op = (const Op*)user;
    for (u32 i = 0; i < count; i++) ((u32*)destination)[i] = op->value + (first + i) * 7 + 2;
}

// Runs one op; in a region, only on the lane that owns the op's group.
void run_op(EcsWorld* w, Shared* s, const Op& op) {
    EcsEntity e = s->ids[op.handle];
    u64 c = s->comp[op.component];
    switch (op.kind) {
        case OP_CREATE:
            s->ids[op.handle] = ecs_entity_create(w);
            break;
        case OP_DESTROY:
            ecs_entity_destroy(w, e, nullptr);
            break;
        case OP_ADD:
            ecs_add(w, e, c);
            break;
        case OP_REMOVE:
            ecs_remove(w, e, c);
            break;
        case OP_SET:
            ecs_set(w, e, c, &op.value);
            break;
        case OP_SPAWN: {
            // Array and broadcast data live in the lane's command allocator until the spawn phase.
            Allocator* a = ecs_deferred_here(w) ? ecs_cmd_allocator(w) : nullptr;
            static thread_local u32 scratch[kComponents][kGroupSize];
            EcsSpawnColumn cols[kComponents];
            u32 n = 0;
            for (u32 k = 0; k < kComponents; k++) {
                if (!((op.mask >> k) & 1)) continue;
                u32* data = a ? (u32*)a->alloc(a->user, 4 * kGroupSize, 16, 0) : scratch[k];
                for (u32 r = 0; r < kGroupSize; r++) data[r] = spawn_value(op, r, k);
                EcsSpawnColumn col = {s->comp[k], data, op.mode == 1, nullptr, nullptr};
                if (op.mode == 2 && k == 2) {
                    col.fill = fill_values;
                    col.fill_user = (void*)&op;
                }
                // Listed high to low: the block must land in the sorted set all the same.
                cols[kComponents - 1 - n++] = col;
            }
            EcsSpawnBlock block = {nullptr, &s->ids[op.handle], kGroupSize, cols + kComponents - n, n};
            ASSERT_EQ(ecs_spawn_block(w, &block), 1);
            break;
        }
    }
}

void check_world(EcsWorld* w, const Shared* s, const Model& m, u32 round) {
    i32 alive = 0;
    for (u32 h = 0; h < kHandles; h++) {
        const ModelEntity& me = m.e[h];
        ASSERT_EQ(ecs_is_alive(w, s->ids[h]), me.alive) << "round " << round << " handle " << h;
        if (!me.alive) continue;
        alive++;
        for (u32 c = 0; c < kComponents; c++) {
            ASSERT_EQ(ecs_has(w, s->ids[h], s->comp[c]), me.has[c]) << "round " << round << " handle " << h << " c " << c;
            if (!me.has[c] || c == 3) continue;
            ASSERT_EQ(*(u32*)ecs_get(w, s->ids[h], s->comp[c]), me.value[c])
                << "round " << round << " handle " << h << " c " << c;
        }
    }
    ASSERT_EQ(ecs_entity_count(w), alive + (i32)kComponents) << "no entity beyond the model's (components aside)";
    ecs_test_check_tables(w);
}

// A digest of the contents by handle (not ids), equal across lane counts.
u64 contents_digest(const Model& m) {
    u64 h = 1469598103934665603ull;
    for (const ModelEntity& e : m.e) {
        h = (h ^ e.alive) * 1099511628211ull;
        for (u32 c = 0; c < kComponents; c++) h = (h ^ (e.has[c] ? e.value[c] + 1 : 0)) * 1099511628211ull;
    }
    return h;
}

u64 run_model(u32 lanes, u32 seed, u32 rounds, u32 ops_per_round, bool always_deferred) {
    static Shared s;
    static Model model;
    static std::mt19937 rng;
    s = Shared{};
    model = Model{};
    rng.seed(seed);
    ecs_test_lanes(lanes, [&](EcsWorld* w) {
        ThreadContext* ctx = tctx_current();
        if (is_main_thread()) {
            const char* names[kComponents] = {"A", "B", "C", "T"};
            for (u32 c = 0; c < kComponents; c++) s.comp[c] = ecs_test_component(w, names[c], c < 3 ? 4 : 0);
        }
        for (u32 round = 0; round < rounds; round++) {
            if (is_main_thread()) {
                s.ops = make_round(&rng, model, ops_per_round);
                s.deferred = always_deferred || round % 2 == 1;
            }
            LANE_SYNC();
            if (s.deferred) {
                ecs_begin(w);
                for (const Op& op : s.ops)
                    if ((op.handle / kGroupSize) % ctx->lanes == ctx->lane) run_op(w, &s, op);
                ecs_end(w);
            } else if (is_main_thread()) {
                for (const Op& op : s.ops) run_op(w, &s, op);
            }
            LANE_SYNC();
            if (is_main_thread()) {
                // Spawn blocks land before every command of the region, then lanes in order.
                if (s.deferred)
                    for (const Op& op : s.ops)
                        if (op.kind == OP_SPAWN) model_apply(&model, op);
                for (const Op& op : s.ops)
                    if (!s.deferred || op.kind != OP_SPAWN) model_apply(&model, op);
                check_world(w, &s, model, round);
            }
            LANE_SYNC();
        }
    });
    return contents_digest(model);
}

TEST(EcsModel, seeded_rounds_match_the_model_on_1_2_4_and_8_lanes) {
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        u64 digest[4];
        u32 lanes[4] = {1, 2, 4, 8};
        for (u32 i = 0; i < 4; i++) {
            SCOPED_TRACE(lanes[i]);
            digest[i] = run_model(lanes[i], seed, 24, 120, false);
            if (HasFatalFailure()) return;
        }
        for (u32 i = 1; i < 4; i++) EXPECT_EQ(digest[i], digest[0]) << "contents differ on " << lanes[i] << " lanes";
    }
}

TEST(EcsModel, eight_lanes_recording_commands_and_spawn_blocks_for_many_rounds) {
    for (u32 seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        run_model(8, seed, 150, 400, true);
        if (HasFatalFailure()) return;
    }
}

}  // namespace

// ---- Components of many sizes and alignments, queries, deferred edits and stale handles ----
//
// One lane, seeded: every step is applied to the world and to a map of handle -> (component ->
// value) kept by the test; after each round every live entity's components and bytes, the answer
// of every query (tracked ones kept since the start, fresh ones, a foreach site) and the refusals
// of stale ids must agree with the map. Deferred rounds also iterate a query while recording
// edits of the rows they visit.
namespace {

struct KindDesc {
    u32 size, align;
    const char* name;
};
constexpr KindDesc kKinds[] = {
    {1, 1, "M1"},    {2, 2, "M2"},   {8, 8, "M8"}, {24, 8, "M24"}, {16, 16, "M16"},
    {64, 32, "M64"}, {12, 4, "M12"}, {0, 0, "MT"}, {0, 0, "MU"},
};
constexpr u32 kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);
constexpr u32 kSlots = 48;

// The bytes a value stands for: all zero for 0 (an added component), else a pattern of it.
void value_bytes(u32 v, u32 size, u8* out) {
    for (u32 i = 0; i < size; i++) out[i] = v ? (u8)(v * 131u + i * 7u + 1u) : 0;
}

using MEntity = std::map<u32, u32>;  // kind -> value

struct KindWorld {
    EcsWorld* w = nullptr;
    u64 id[kKindCount];
    EcsEntity slot_id[kSlots] = {};
    std::map<u32, MEntity> live;  // slot -> components
    std::vector<EcsEntity> stale;
    std::mt19937 rng;
};

// A query of the model: per kind 0 absent, 1 AND, 2 NOT, 3 OPTIONAL; then an OR run over two
// sized kinds (or_a == or_b: none).
struct MQuery {
    u32 op[kKindCount];
    u32 or_a, or_b;
    EcsQuery q;
    std::vector<u32> term_kind;  // per resolved term: kind, or-run members in order
};

void mquery_build(KindWorld* s, MQuery* mq) {
    EcsResolvedTerm terms[ECS_QUERY_MAX_TERMS];
    i32 n = 0;
    mq->term_kind.clear();
    for (u32 k = 0; k < kKindCount; k++) {
        if (!mq->op[k]) continue;
        terms[n] = mq->op[k] == 1   ? ecs_term_with((u32)s->id[k], ECS_ACCESS_INOUT)
                   : mq->op[k] == 2 ? ecs_term_not((u32)s->id[k])
                                    : ecs_term_optional((u32)s->id[k]);
        mq->term_kind.push_back(k);
        n++;
    }
    if (mq->or_a != mq->or_b) {
        terms[n++] = ecs_term_or((u32)s->id[mq->or_a], 2);
        terms[n++] = ecs_term_or((u32)s->id[mq->or_b], 0);
        mq->term_kind.push_back(mq->or_a);
        mq->term_kind.push_back(mq->or_b);
    }
    // NOT terms alone match only when tracked (by design): give such a query an optional term.
    bool walks = mq->or_a != mq->or_b;
    for (u32 k = 0; k < kKindCount; k++) walks |= mq->op[k] == 1 || mq->op[k] == 3;
    for (u32 k = 0; k < kKindCount && !walks; k++) {
        if (mq->op[k]) continue;
        terms[n++] = ecs_term_optional((u32)s->id[k]);
        mq->op[k] = 3;
        mq->term_kind.push_back(k);
        walks = true;
    }
    ecs_query_init_resolved(&mq->q, s->w, terms, n);
}

void mquery_random(KindWorld* s, MQuery* mq) {
    for (u32 k = 0; k < kKindCount; k++) {
        u32 r = s->rng() % 8;
        mq->op[k] = r < 4 ? 0 : r < 6 ? 1 : r < 7 ? 2 : 3;
    }
    mq->or_a = mq->or_b = 0;
    if (s->rng() % 3 == 0) {
        mq->or_a = s->rng() % 7;
        mq->or_b = s->rng() % 7;
        mq->op[mq->or_a] = mq->op[mq->or_b] = 0;
    }
    mquery_build(s, mq);
}

// An entity without components is in no table: no query visits it.
bool mquery_matches(const MQuery& mq, const MEntity& e) {
    if (e.empty()) return false;
    for (u32 k = 0; k < kKindCount; k++) {
        bool has = e.count(k) != 0;
        if ((mq.op[k] == 1 && !has) || (mq.op[k] == 2 && has)) return false;
    }
    return mq.or_a == mq.or_b || e.count(mq.or_a) || e.count(mq.or_b);
}

u32 slot_of(const KindWorld* s, EcsEntity id) {
    for (u32 h = 0; h < kSlots; h++)
        if (s->slot_id[h] == id && s->live.count(h)) return h;
    return kSlots;
}

// The bytes at `p` for kind k hold the model's value.
::testing::AssertionResult bytes_hold(const void* p, u32 k, u32 v) {
    u8 want[64];
    value_bytes(v, kKinds[k].size, want);
    if (!p) return ::testing::AssertionFailure() << kKinds[k].name << ": no storage";
    if ((uintptr_t)p % kKinds[k].align) return ::testing::AssertionFailure() << kKinds[k].name << ": misaligned";
    if (memcmp(p, want, kKinds[k].size)) return ::testing::AssertionFailure() << kKinds[k].name << ": bytes differ";
    return ::testing::AssertionSuccess();
}

void mquery_check(KindWorld* s, const MQuery& mq, const char* what) {
    std::map<u32, u32> seen;  // slot -> times
    EcsIter it;
    ecs_query_iter(&it, const_cast<EcsQuery*>(&mq.q));
    while (ecs_query_next(&it)) {
        for (i32 r = 0; r < it.row_count; r++) {
            u32 h = slot_of(s, it.entities[r]);
            ASSERT_LT(h, kSlots) << what << ": a row of an entity the model does not hold";
            seen[h]++;
            const MEntity& e = s->live[h];
            for (size_t t = 0; t < mq.term_kind.size(); t++) {
                const EcsResolvedTerm& term = mq.q.terms[t];
                if (term.column < 0 || (term.op == ECS_OP_OR && !term.or_run)) continue;
                u32 k = mq.term_kind[t];
                if (term.op == ECS_OP_OR && !e.count(k)) k = mq.term_kind[t + 1];
                u8* col = (u8*)ecs_iter_column(&it, term.column);
                if (!e.count(k) || !kKinds[k].size) {
                    EXPECT_EQ(col, nullptr) << what << " slot " << h << " kind " << kKinds[k].name;
                    continue;
                }
                ASSERT_NE(col, nullptr) << what << " slot " << h << " kind " << kKinds[k].name;
                EXPECT_TRUE(bytes_hold(col + (u64)r * kKinds[k].size, k, e.at(k))) << what << " slot " << h;
            }
        }
    }
    for (auto& [h, e] : s->live) {
        u32 want = mquery_matches(mq, e) ? 1 : 0;
        EXPECT_EQ(seen.count(h) ? seen[h] : 0u, want) << what << ": slot " << h << " seen that often";
    }
}

// A fixed foreach site: M8 and one of M1, M2, but not MT.
const EcsQueryTerm kForeachTerms[] = {
    {8, 8, "M8", ECS_ACCESS_IN, ECS_OP_AND, 0},
    {1, 1, "M1", ECS_ACCESS_IN, ECS_OP_OR, 0},
    {2, 2, "M2", ECS_ACCESS_IN, ECS_OP_OR, 0},
    {0, 0, "MT", ECS_ACCESS_NONE, ECS_OP_NOT, 0},
};

void foreach_check(KindWorld* s) {
    std::map<u32, u32> seen;
    ECS_FOREACH_TABLES(s->w, it, kForeachTerms, 4) {
        for (i32 r = 0; r < it.row_count; r++) seen[slot_of(s, it.entities[r])]++;
    }
    MQuery mq = {};
    mq.op[2] = 1;
    mq.op[7] = 2;
    mq.or_a = 0;
    mq.or_b = 1;
    for (auto& [h, e] : s->live)
        EXPECT_EQ(seen.count(h) ? seen[h] : 0u, mquery_matches(mq, e) ? 1u : 0u) << "foreach: slot " << h;
    EXPECT_EQ(seen.count(kSlots), 0u) << "foreach: rows the model does not hold";
}

void world_check(KindWorld* s, std::vector<MQuery>& tracked, u32 round) {
    SCOPED_TRACE(round);
    for (u32 h = 0; h < kSlots; h++) {
        bool alive = s->live.count(h) != 0;
        if (!s->slot_id[h]) continue;
        ASSERT_EQ(ecs_is_alive(s->w, s->slot_id[h]), alive) << "slot " << h;
        if (!alive) continue;
        const MEntity& e = s->live[h];
        for (u32 k = 0; k < kKindCount; k++) {
            ASSERT_EQ(ecs_has(s->w, s->slot_id[h], s->id[k]), e.count(k) != 0) << "slot " << h << " " << kKinds[k].name;
            if (!e.count(k) || !kKinds[k].size) continue;
            EXPECT_TRUE(bytes_hold(ecs_get(s->w, s->slot_id[h], s->id[k]), k, e.at(k))) << "slot " << h;
        }
    }
    for (EcsEntity id : s->stale) {
        bool reused = false;
        for (auto& [h, e] : s->live) reused |= s->slot_id[h] == id;
        if (reused) continue;
        ASSERT_FALSE(ecs_is_alive(s->w, id)) << "a stale id is alive";
        EXPECT_EQ(ecs_get(s->w, id, s->id[2]), nullptr);
        EXPECT_FALSE(ecs_has(s->w, id, s->id[7]));
    }
    ASSERT_EQ(ecs_entity_count(s->w), (i32)s->live.size() + (i32)kKindCount);
    ecs_test_check_tables(s->w);
    for (MQuery& mq : tracked) mquery_check(s, mq, "tracked");
    for (u32 i = 0; i < 4; i++) {
        MQuery fresh;
        mquery_random(s, &fresh);
        mquery_check(s, fresh, "fresh");
        ecs_query_track(&fresh.q);
        mquery_check(s, fresh, "fresh tracked");
        ecs_query_untrack(&fresh.q);
    }
    foreach_check(s);
}

// The model's side of a set and of a remove (the slot may have gone in the meantime).
void model_set(KindWorld* s, u32 h, u32 k, u32 v) {
    if (s->live.count(h)) s->live[h][k] = kKinds[k].size ? v : 0;
}
void model_remove(KindWorld* s, u32 h, u32 k) {
    if (s->live.count(h)) s->live[h].erase(k);
}
// One random edit on the world and the model. In a region the model's half waits in `later`.
void random_edit(KindWorld* s, bool deferred, std::vector<std::function<void()>>* later) {
    u32 h = s->rng() % kSlots;
    u32 k = s->rng() % kKindCount;
    u32 v = s->rng() % 100000 + 1;
    u32 r = s->rng() % 100;
    auto model = [&](std::function<void()> f) {
        if (deferred)
            later->push_back(f);
        else
            f();
    };
    if (r < 6 && !s->stale.empty()) {
        // A stale id: every edit is refused, whatever now lives at its index.
        EcsEntity id = s->stale[s->rng() % s->stale.size()];
        if (slot_of(s, id) < kSlots) return;
        u8 bytes[64];
        value_bytes(v, 64, bytes);
        switch (r % 4) {
            case 0:
                ecs_set(s->w, id, s->id[k], bytes);
                break;
            case 1:
                ecs_add(s->w, id, s->id[k]);
                break;
            case 2:
                ecs_remove(s->w, id, s->id[k]);
                break;
            default:
                ecs_entity_destroy(s->w, id, nullptr);
                break;
        }
        return;
    }
    bool alive = s->live.count(h) != 0;
    // In a region an id made there is alive only after it: edit it by its id all the same.
    bool pending = deferred && !alive && s->slot_id[h] && !ecs_is_alive(s->w, s->slot_id[h]) &&
                   std::find(s->stale.begin(), s->stale.end(), s->slot_id[h]) == s->stale.end();
    if (!alive && !pending) {
        EcsEntity id = ecs_entity_create(s->w);
        s->slot_id[h] = id;
        if (!deferred)
            s->live[h] = {};
        else
            later->push_back([s, h] { s->live[h] = {}; });
        return;
    }
    EcsEntity id = s->slot_id[h];
    if (!id) return;  // destroyed earlier in this region
    if (r < 14) {
        ecs_entity_destroy(s->w, id, nullptr);
        s->stale.push_back(id);
        model([s, h] { s->live.erase(h); });
        if (deferred) s->slot_id[h] = 0;  // no further edits of the slot this round
    } else if (r < 18) {
        // A batch: this id twice, a stale one and another slot's.
        u32 h2 = s->rng() % kSlots;
        EcsEntity ids[4] = {id, s->stale.empty() ? 0 : s->stale.back(), id, s->live.count(h2) ? s->slot_id[h2] : 0};
        if (ids[1] && slot_of(s, ids[1]) < kSlots) ids[1] = 0;
        ecs_entity_destroy_batch(s->w, ids, 4);
        s->stale.push_back(id);
        if (ids[3] && h2 != h) s->stale.push_back(ids[3]);
        model([s, h, h2, two = ids[3] != 0] {
            s->live.erase(h);
            if (two) s->live.erase(h2);
        });
        if (deferred) {
            s->slot_id[h] = 0;
            if (ids[3]) s->slot_id[h2] = 0;
        }
    } else if (r < 45) {
        ecs_add(s->w, id, s->id[k]);
        model([s, h, k] {
            if (s->live.count(h) && !s->live[h].count(k)) s->live[h][k] = 0;
        });
    } else if (r < 65) {
        ecs_remove(s->w, id, s->id[k]);
        model([s, h, k] { model_remove(s, h, k); });
    } else {
        u8 bytes[64];
        value_bytes(v, 64, bytes);
        ecs_set(s->w, id, s->id[k], bytes);
        model([s, h, k, v] { model_set(s, h, k, v); });
    }
}

// In a region: walk a query and record an edit of each visited row (by the row's slot).
void edit_while_iterating(KindWorld* s, std::vector<std::function<void()>>* later) {
    MQuery mq;
    mquery_random(s, &mq);
    u32 salt = s->rng();
    EcsIter it;
    ecs_query_iter(&it, &mq.q);
    while (ecs_query_next(&it)) {
        for (i32 r = 0; r < it.row_count; r++) {
            u32 h = slot_of(s, it.entities[r]);
            ASSERT_LT(h, kSlots);
            EcsEntity id = it.entities[r];
            if (ecs_is_alive(s->w, id) && s->slot_id[h] == id) {
                u32 x = (h * 2654435761u) ^ salt;
                u32 k = x % kKindCount;
                u32 v = x % 9973 + 1;
                u8 bytes[64];
                value_bytes(v, 64, bytes);
                if (x % 3 == 0) {
                    ecs_remove(s->w, id, s->id[k]);
                    later->push_back([s, h, k] { model_remove(s, h, k); });
                } else {
                    ecs_set(s->w, id, s->id[k], bytes);
                    later->push_back([s, h, k, v] { model_set(s, h, k, v); });
                }
            }
        }
    }
}

void run_kind_model(u32 seed, u32 rounds, u32 edits) {
    static KindWorld s;
    s = KindWorld{};
    s.rng.seed(seed);
    lane_test::run_lanes(1, [&](u32) {
        EcsWorldDesc desc = {};
        desc.table_storage_threshold = 512;  // tables move to storage of their own early
        s.w = ecs_world_create(&desc);
        for (u32 k = 0; k < kKindCount; k++)
            s.id[k] = ecs_component_register(s.w, kKinds[k].size, kKinds[k].align, kKinds[k].name);
        std::vector<MQuery> tracked(6);
        for (MQuery& mq : tracked) {
            mquery_random(&s, &mq);
            ecs_query_track(&mq.q);
        }
        for (u32 round = 0; round < rounds && !::testing::Test::HasFatalFailure(); round++) {
            bool deferred = round % 3 != 0;
            std::vector<std::function<void()>> later;
            if (deferred) ecs_begin(s.w);
            if (deferred && round % 2) edit_while_iterating(&s, &later);
            for (u32 i = 0; i < edits; i++) random_edit(&s, deferred, &later);
            if (deferred) {
                ecs_end(s.w);
                for (auto& f : later) f();
            }
            world_check(&s, tracked, round);
        }
        for (MQuery& mq : tracked) ecs_query_untrack(&mq.q);
        ecs_world_destroy(s.w);
    });
}

TEST(EcsModel, components_of_every_size_queries_deferred_edits_and_stale_ids_match_the_model) {
    for (u32 seed : {21u, 22u, 23u, 24u}) {
        SCOPED_TRACE(seed);
        run_kind_model(seed, 60, 80);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
