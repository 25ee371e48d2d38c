// Model-based tests: seeded random rounds of create, destroy, add, remove, set and spawn blocks,
// run immediately or recorded by every lane of a real scope, checked after every round against a
// plain map of entity slot -> components kept by the test.
#include <gtest/gtest.h>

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
