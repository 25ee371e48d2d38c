// physics_broadphase.cpp: shape proxies in the awake and static trees, their fat boxes, queued
// batch subtrees, and stage 2: the walks of marked subtrees over every lane, the per-lane pair
// lists and their merge on one lane (see physics_step.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

constexpr u32 PHYSICS_PROXY_STATIC = 0x80000000u;
constexpr u32 PHYSICS_PAIR_BUFFER = 32;

// ---- Boxes and proxies ----

aabb physics_shape_world_aabb(PhysicsWorld* world, const PhysicsShapeRecord* shape, v3 position, quat rotation) {
    Collider c;
    physics_shape_geometry(world, shape, &c);
    aabb out;
    if (shape->kind == ColliderType_TriMesh) {
        c.type = ColliderType_TriMesh;
        c.trimesh.mesh = (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[shape->geometry[0]];
    } else if (shape->kind == ColliderType_Terrain) {
        // The bounds the table keeps, not a scan of the levels per move.
        const PhysicsTerrainEntry* e = &((const PhysicsTerrainEntry*)world->terrains)[shape->geometry[0]];
        physics_local_box_aabb(&out, e->bounds, position, rotation, 1.0f);
        return out;
    }
    physics_shape_aabb(&out, &c, position, rotation, 1.0f);
    return out;
}

aabb physics_shape_fat_box(const PhysicsWorld* world, u32 shape, v3 position, quat rotation) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    v3 p = physics_vec3_add(position, physics_quat_rotate_normalized(rotation, s->local_position));
    aabb box = physics_shape_world_aabb((PhysicsWorld*)world, s, p, physics_quat_mul(rotation, s->local_rotation));
    f32 g = 0.02f + s->margin;
    return aabb{physics_vec3_sub(box.min, v3{g, g, g}), physics_vec3_add(box.max, v3{g, g, g})};
}

void physics_shape_fat_aabb(PhysicsWorld* world, u32 shape, v3 position, quat rotation) {
    world->fat_aabbs[shape] = physics_shape_fat_box(world, shape, position, rotation);
}

static inline PhysTree* phys_proxy_tree(PhysicsWorld* world, u32 in_static) {
    return in_static ? &world->static_tree : &world->awake_tree;
}

static inline i32 phys_proxy_word(u32 proxy, u32 in_static) {
    PHYSICS_ASSERT(proxy < PHYSICS_PROXY_STATIC, "physics: more than 2^31 proxies in one tree");
    return (i32)(proxy | (in_static ? PHYSICS_PROXY_STATIC : 0u));
}

void physics_proxy_add(PhysicsWorld* world, u32 shape, u32 in_static, u32 moved) {
    PhysTree* tree = phys_proxy_tree(world, in_static);
    tree->change_stamp = 0;
    u32 proxy = phys_tree_proxy_create(tree, world->fat_aabbs[shape], world->shapes[shape].category, shape, moved);
    world->shape_proxies[shape] = phys_proxy_word(proxy, in_static);
}

void physics_proxy_remove(PhysicsWorld* world, u32 shape) {
    i32 word = world->shape_proxies[shape];
    if (word == -1) return;
    PhysTree* tree = phys_proxy_tree(world, ((u32)word & PHYSICS_PROXY_STATIC) != 0);
    tree->change_stamp = 0;
    phys_tree_proxy_destroy(tree, (u32)word & ~PHYSICS_PROXY_STATIC);
    world->shape_proxies[shape] = -1;
}

void physics_proxy_add_bodies(PhysicsWorld* world, const u32* bodies, u32 count, u32 in_static) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) n += world->cold[bodies[i]].shape_count;
    if (n == 0) return;
    if (n == 1) {
        for (u32 i = 0; i < count; i++) {
            i32 s = world->cold[bodies[i]].first_shape;
            if (s < 0) continue;
            physics_proxy_remove(world, (u32)s);
            physics_proxy_add(world, (u32)s, in_static, !in_static);
            return;
        }
    }
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    aabb* boxes = (aabb*)scratch.alloc(scratch.user, sizeof(aabb) * n, 4, 0);
    PhysTreeProxy* entries = (PhysTreeProxy*)scratch.alloc(scratch.user, sizeof(PhysTreeProxy) * n, 8, 1);
    u64* categories = (u64*)scratch.alloc(scratch.user, sizeof(u64) * n, 8, 0);
    u64* users = (u64*)scratch.alloc(scratch.user, sizeof(u64) * n, 8, 0);
    u32* proxies = (u32*)scratch.alloc(scratch.user, sizeof(u32) * n, 4, 0);
    PhysTreeNode* nodes = (PhysTreeNode*)scratch.alloc(scratch.user, sizeof(PhysTreeNode) * 2 * n, 16, 0);
    u32 listed = 0;
    for (u32 i = 0; i < count; i++)
        for (i32 s = world->cold[bodies[i]].first_shape; s >= 0 && listed < n; s = world->shapes[s].next_shape) {
            i32 word = world->shape_proxies[s];
            if (word != -1) {
                PhysTree* tree = phys_proxy_tree(world, ((u32)word & PHYSICS_PROXY_STATIC) != 0);
                tree->change_stamp = 0;
                phys_tree_proxy_destroy(tree, (u32)word & ~PHYSICS_PROXY_STATIC);
            }
            boxes[listed] = world->fat_aabbs[s];
            entries[listed] = PhysTreeProxy{world->shapes[s].category, (u64)s, PHYS_TREE_NONE, PHYS_TREE_NONE};
            categories[listed] = world->shapes[s].category;
            users[listed] = (u64)s;
            listed++;
        }
    PHYSICS_ASSERTF(listed == n, "physics: % shapes listed for % counted", fmt_arg(listed), fmt_arg(n));
    PhysTreeBuild build;
    phys_tree_build(&build, nodes, entries, boxes, n, &scratch);
    phys_tree_insert_build(phys_proxy_tree(world, in_static), &build, categories, users, !in_static, proxies);
    for (u32 e = 0; e < n; e++) world->shape_proxies[users[e]] = phys_proxy_word(proxies[e], in_static);
    physics_scratch_end(&scope);
}

void physics_proxy_add_batches(PhysicsWorld* world) {
    PhysicsStepState* st = &world->step;
    for (u32 b = 0; b < st->add_batch_count; b++) {
        const PhysicsAddBatch* batch = &st->add_batches[b];
        u32 n = batch->build.entry_count;
        TempAllocScope scope;
        Allocator scratch = physics_scratch_begin(&scope, nullptr);
        u64* categories = (u64*)scratch.alloc(scratch.user, sizeof(u64) * n, 8, 0);
        u64* users = (u64*)scratch.alloc(scratch.user, sizeof(u64) * n, 8, 0);
        u32* proxies = (u32*)scratch.alloc(scratch.user, sizeof(u32) * n, 4, 0);
        for (u32 e = 0; e < n; e++) {
            categories[e] = batch->build.entries[e].category;
            users[e] = batch->build.entries[e].user;
        }
        PhysTree* tree = phys_proxy_tree(world, batch->in_static);
        tree->change_stamp = 0;
        phys_tree_insert_batch(tree, &batch->build, categories, users, proxies);
        for (u32 e = 0; e < n; e++) world->shape_proxies[users[e]] = phys_proxy_word(proxies[e], batch->in_static);
        physics_scratch_end(&scope);
    }
    st->add_batches = nullptr;
    st->add_batch_count = 0;
    st->add_batch_capacity = 0;
    arena_reset(world->add_batch_arena);
}

// ---- Plan and seeds ----

// Either node marked and the boxes overlapping (closed).
static inline u32 phys_pair_live(const PhysTreeNode* a, const PhysTreeNode* b) {
    return (phys_tree_is_moved(a) || phys_tree_is_moved(b)) && phys_tree_box_overlap(a, b->min, b->max);
}

u32 physics_broadphase_seeds(PhysicsWorld* world, PhysicsCrossSeed* seeds, const Allocator* allocator) {
    const u32 ring_size = 128;
    PhysicsCrossSeed* ring =
        (PhysicsCrossSeed*)allocator->alloc(allocator->user, sizeof(PhysicsCrossSeed) * ring_size, 16, 0);
    const PhysTreeNode* a = world->awake_tree.nodes;
    const PhysTreeNode* s = world->static_tree.nodes;
    if (!phys_pair_live(&a[0], &s[0])) return 0;
    u32 head = 0, tail = 0, written = 0;
    ring[tail++ % ring_size] = PhysicsCrossSeed{a[0], s[0]};
    while (written + (tail - head) + 3 < PHYSICS_CROSS_SEEDS) {
        if (head == tail) return written;
        PhysicsCrossSeed e = ring[head++ % ring_size];
        u32 la = phys_tree_is_leaf(&e.awake), ls = phys_tree_is_leaf(&e.fixed);
        if (la && ls) {
            seeds[written++] = e;
            continue;
        }
        // A leaf against a subtree splits on the subtree's side: one large static leaf (a ground)
        // that overlaps every body would otherwise make the whole awake tree one lane's seed.
        const PhysTreeNode* ac = la ? &e.awake : &a[phys_tree_node_child(&e.awake)];
        const PhysTreeNode* sc = ls ? &e.fixed : &s[phys_tree_node_child(&e.fixed)];
        for (u32 i = 0; i < 2 - la; i++)
            for (u32 j = 0; j < 2 - ls; j++)
                if (phys_pair_live(&ac[i], &sc[j])) ring[tail++ % ring_size] = PhysicsCrossSeed{ac[i], sc[j]};
    }
    while (head != tail) seeds[written++] = ring[head++ % ring_size];
    return written;
}

void physics_broadphase_plan(PhysicsWorld* world, const Allocator* allocator) {
    PhysicsStepState* st = &world->step;
    const PhysTree* awake = &world->awake_tree;
    const PhysTree* fixed = &world->static_tree;
    st->broadphase_done = 0;
    st->new_pair_count = 0;
    st->rebuild_flags =
        ((phys_tree_is_moved(&awake->nodes[0]) || !awake->ordered) ? 1u : 0u) | (fixed->needs_rebuild ? 2u : 0u);
    st->broadphase_work = st->rebuild_flags != 0 || phys_tree_is_moved(&fixed->nodes[0]);
    st->seed_count = 0;
    st->awake_pair_count = 0;
    st->walk_height = 0;
    if (!st->broadphase_work) {
        physics_narrow_plan(world);
        return;
    }
    // Stage 2's merge makes the narrowphase plan after its new contacts.
    u32 seeds = physics_broadphase_seeds(world, (PhysicsCrossSeed*)world->cross_seeds, allocator);
    PHYSICS_ASSERTF(seeds <= PHYSICS_CROSS_SEEDS, "physics broadphase: % cross seeds", fmt_arg(seeds));
    st->seed_count = seeds;
    st->awake_pair_count = (awake->node_count - 2) / 2;
    u32 ha = phys_tree_node_height(&awake->nodes[0]), hs = phys_tree_node_height(&fixed->nodes[0]);
    st->walk_height = ha > hs ? ha : hs;
}

// ---- Stage 2 ----

struct PhysicsPairCollector {
    PhysicsWorld* world;
    PhysicsLanePairs* lane;
    Arena* arena;
    u64* buffer;
    u32 count;
    u32 proxy_capacity;
    u32* proxy_stack;
    u32 pair_capacity;
    u32* pair_stack;  // two words an entry
};

static void physics_pair_flush(PhysicsPairCollector* c) {
    PhysicsLanePairs* lane = c->lane;
    PhysicsWorld* world = c->world;
    // Each key's bucket in the pair set, then the contact its first slot names (or, for none, the
    // two shapes the filter reads), fetched for all the keys before any is looked up: the lookups'
    // misses overlap instead of following one another key by key.
    const PhysicsHashTable* set = &world->pair_set;
    u32 hashes[PHYSICS_PAIR_BUFFER];
    for (u32 i = 0; i < c->count; i++) {
        hashes[i] = physics_table_hash(c->buffer[i]);
        __builtin_prefetch(&set->slots[hashes[i] & set->mask]);
    }
    for (u32 i = 0; i < c->count; i++) {
        u64 slot = set->slots[hashes[i] & set->mask];
        if ((u32)(slot >> 32) != PHYSICS_NONE) {
            __builtin_prefetch(physics_contact_at(world, (u32)(slot >> 32)));
        } else {
            __builtin_prefetch(&world->shapes[(u32)(c->buffer[i] >> 32)]);
            __builtin_prefetch(&world->shapes[(u32)c->buffer[i]]);
        }
    }
    for (u32 i = 0; i < c->count; i++) {
        u64 key = c->buffer[i];
        // A pair that already has a contact is the narrowphase's.
        if (physics_pair_find_hashed(world, key, hashes[i]) ||
            !physics_shape_pair_filter(world, (u32)(key >> 32), (u32)key))
            continue;
        if (lane->pair_count == lane->pair_capacity) {
            u32 capacity = lane->pair_capacity ? 2 * lane->pair_capacity : 1024;
            u64* grown = (u64*)arena_push(c->arena, sizeof(u64) * capacity, 8, 0);
            if (lane->pair_count) __builtin_memcpy(grown, lane->pairs, sizeof(u64) * lane->pair_count);
            lane->pairs = grown;
            lane->pair_capacity = capacity;
        }
        lane->pairs[lane->pair_count++] = key;
    }
    c->count = 0;
}

static inline void physics_pair_emit(PhysicsPairCollector* c, const PhysTreeNode* a, const PhysTreeNode* b) {
    u32 x = a->height_or_user, y = b->height_or_user;
    c->buffer[c->count++] = x < y ? ((u64)x << 32) | y : ((u64)y << 32) | x;
    if (c->count == PHYSICS_PAIR_BUFFER) physics_pair_flush(c);
}

static void physics_proxy_walk(PhysicsPairCollector* c, const PhysTreeNode* leaf, const PhysTreeNode* nodes, u32 pair) {
    u32 top = 0;
    c->proxy_stack[top++] = pair;
    while (top) {
        u32 p = c->proxy_stack[--top];
        for (u32 k = 0; k < 2; k++) {
            const PhysTreeNode* n = &nodes[p + k];
            if (!phys_pair_live(leaf, n)) continue;
            if (phys_tree_is_leaf(n)) {
                physics_pair_emit(c, leaf, n);
                continue;
            }
            PHYSICS_ASSERT(top < c->proxy_capacity, "physics broadphase: proxy walk past the tree's height");
            c->proxy_stack[top++] = phys_tree_node_child(n);
        }
    }
}

// One node pair: skipped, emitted, handed to a proxy walk, or pushed as its two children pairs.
static void physics_pair_visit(PhysicsPairCollector* c, const PhysTreeNode* na, const PhysTreeNode* nb,
                               const PhysTreeNode* a, const PhysTreeNode* b, u32* top) {
    if (!phys_pair_live(a, b)) return;
    u32 la = phys_tree_is_leaf(a), lb = phys_tree_is_leaf(b);
    if (la && lb) {
        physics_pair_emit(c, a, b);
    } else if (la) {
        physics_proxy_walk(c, a, nb, phys_tree_node_child(b));
    } else if (lb) {
        physics_proxy_walk(c, b, na, phys_tree_node_child(a));
    } else {
        PHYSICS_ASSERT(*top + 2 <= c->pair_capacity * 2, "physics broadphase: pair walk past the trees' heights");
        c->pair_stack[(*top)++] = phys_tree_node_child(a);
        c->pair_stack[(*top)++] = phys_tree_node_child(b);
    }
}

static void physics_pair_walk(PhysicsPairCollector* c, const PhysTreeNode* na, const PhysTreeNode* nb,
                              const PhysTreeNode* a, const PhysTreeNode* b) {
    u32 top = 0;
    physics_pair_visit(c, na, nb, a, b, &top);
    while (top) {
        u32 pb = c->pair_stack[--top];
        u32 pa = c->pair_stack[--top];
        for (u32 i = 0; i < 2; i++)
            for (u32 j = 0; j < 2; j++) physics_pair_visit(c, na, nb, &na[pa + i], &nb[pb + j], &top);
    }
}

// `h`: the height of the highest tree the collector's walks go down.
static void phys_collector_open(PhysicsPairCollector* c, PhysicsWorld* world, PhysicsLane* lane, u64 stamp, u32 h) {
    c->world = world;
    c->lane = &lane->broadphase;
    c->arena = lane->lane_arena;
    if (c->lane->pair_stamp != stamp) {
        c->lane->pair_stamp = stamp;
        c->lane->pairs = nullptr;
        c->lane->pair_count = 0;
        c->lane->pair_capacity = 0;
    }
    c->buffer = (u64*)arena_push(c->arena, sizeof(u64) * PHYSICS_PAIR_BUFFER, 8, 0);
    c->count = 0;
    c->proxy_capacity = h + 3;
    c->proxy_stack = (u32*)arena_push(c->arena, sizeof(u32) * c->proxy_capacity, 4, 0);
    c->pair_capacity = 3 * h + 4;
    c->pair_stack = (u32*)arena_push(c->arena, sizeof(u32) * 2 * c->pair_capacity, 4, 0);
}

// A lane's own keys sorted and freed of repeats, beside the other lanes, before the merge.
static void phys_lane_pairs_sort(PhysicsPairCollector* c) {
    PhysicsLanePairs* lane = c->lane;
    u32 n = lane->pair_count;
    if (n < 2) return;
    u64* scratch = (u64*)arena_push(c->arena, sizeof(u64) * n, 8, 0);
    RadixSortDesc desc = {};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, lane->pairs, nullptr, scratch, nullptr, n, &desc);
    u64* keys = (u64*)sorted.keys;
    u32 unique = 1;
    for (u32 i = 1; i < n; i++)
        if (keys[i] != keys[unique - 1]) keys[unique++] = keys[i];
    lane->pairs = keys;
    lane->pair_count = unique;
    lane->pair_capacity = unique;  // the buffer may be the scratch now: a later push grows a new one
}

// The single-lane part: the lanes' sorted keys merged and freed of repeats; marks cleared.
static void phys_broadphase_merge(PhysicsWorld* world, u64 pair_stamp) {
    PhysicsStepState* st = &world->step;
    arena_reset(world->step_arena);
    const u64** at = (const u64**)arena_push(world->step_arena, sizeof(u64*) * 2 * world->slot_count, 8, 0);
    const u64** end = at + world->slot_count;
    u32 lists = 0, sum = 0;
    for (u32 l = 0; l < world->slot_count; l++) {
        const PhysicsLanePairs* lane = &world->lanes[l].broadphase;
        if (lane->pair_stamp != pair_stamp || lane->pair_count == 0) continue;
        at[lists] = lane->pairs;
        end[lists++] = lane->pairs + lane->pair_count;
        sum += lane->pair_count;
    }
    u64* out = (u64*)arena_push(world->step_arena, sizeof(u64) * (sum ? sum : 1), 8, 0);
    u32 unique = 0;
    for (;;) {
        u32 best = PHYSICS_NONE;
        for (u32 k = 0; k < lists; k++)
            if (at[k] != end[k] && (best == PHYSICS_NONE || *at[k] < *at[best])) best = k;
        if (best == PHYSICS_NONE) break;
        u64 key = *at[best]++;
        if (unique == 0 || key != out[unique - 1]) out[unique++] = key;
    }
    st->new_pairs = out;
    st->new_pair_count = unique;
    physics_contact_create(world, out, unique);
    physics_narrow_plan(world);
    Allocator step_allocator;
    arena_allocator(&step_allocator, world->step_arena);
    phys_tree_clear_moved(&world->static_tree, &step_allocator);
    if (st->rebuild_flags & 1u) phys_tree_rebuild_reserve(&world->awake_tree);
    if (st->rebuild_flags & 2u) phys_tree_rebuild_reserve(&world->static_tree);
    st->broadphase_done = 1;
}

// A lane's first item of stage 2: its zone and its collector.
static void phys_walks_begin(PhysicsPairCollector* c, LaneZone* zone, PhysicsWorld* world, PhysicsLane* lane,
                             u64 stamp) {
    lane_zone_begin(zone, "phys_s2_broadphase");
    phys_collector_open(c, world, lane, stamp, world->step.walk_height);
}

// The run of a shared refit that swept the awake subtree of a cross seed (by its children's pair);
// runs when the seed's awake node is a leaf, which any lane may walk.
static u32 phys_seed_run(const PhysicsCrossSeed* seed, u32 pairs, u32 runs) {
    if (phys_tree_is_leaf(&seed->awake)) return runs;
    u64 pair = (phys_tree_node_child(&seed->awake) - 2) / 2;
    return (u32)(((pair + 1) * runs - 1) / pairs);  // the last r with pairs * r / runs <= pair
}

// The walks of one chunk of the awake tree's sibling pairs.
static void phys_sibling_chunk(PhysicsPairCollector* c, const PhysTreeNode* awake, u32 chunk, u32 pairs) {
    u32 first = chunk * PHYSICS_PAIR_CHUNK;
    u32 end = first + PHYSICS_PAIR_CHUNK < pairs ? first + PHYSICS_PAIR_CHUNK : pairs;
    for (u32 j = first; j < end; j++) {
        const PhysTreeNode* a = &awake[2 * j + 2];
        if (phys_tree_is_moved(a) || phys_tree_is_moved(a + 1)) physics_pair_walk(c, awake, awake, a, a + 1);
    }
}

// Pair slots [*first, *end) of run `run` of a shared refit, as the refit cut them.
static void phys_run_pairs(u32 pairs, u32 run, u32 runs, u32* first, u32* end) {
    *first = (u32)((u64)pairs * run / runs);
    *end = (u32)((u64)pairs * (run + 1) / runs);
}

// `awake` and `node_count` are the awake tree's as the lane read them while it held a run: past its
// last run the step may go on to rebuild the tree.
void physics_broadphase_walks_early(PhysicsWorld* world, PhysicsLane* lane, const PhysTreeNode* awake, u32 node_count,
                                    const u32* swept, u32 count) {
    const u8* late = world->refit_late;
    const u32 pairs = (node_count - 2) / 2, runs = world->refit_run_count;
    u8* claims = world->pair_chunk_claims;
    PhysicsPairCollector c;
    u32 done = 0;
    LaneZone zone = {};
    for (u32 i = 0; i < count; i++) {
        u32 first, end;
        phys_run_pairs(pairs, swept[i], runs, &first, &end);
        for (u32 chunk = (first + PHYSICS_PAIR_CHUNK - 1) / PHYSICS_PAIR_CHUNK;; chunk++) {
            u32 lo = chunk * PHYSICS_PAIR_CHUNK, hi = lo + PHYSICS_PAIR_CHUNK < pairs ? lo + PHYSICS_PAIR_CHUNK : pairs;
            if (lo >= end || hi > end) break;
            u32 settled = 1;  // no node of the chunk waits for the deferred pass
            for (u32 j = lo; j < hi && settled; j++) settled = !late[2 * j + 2] && !late[2 * j + 3];
            if (!settled || __atomic_exchange_n(&claims[chunk], 1, __ATOMIC_ACQ_REL)) continue;
            if (done++ == 0) {
                // The root is internal (the lane holds a pair of nodes below it), and the lane that
                // fits the deferred nodes may be marking its link: its height is read alone.
                lane_zone_begin(&zone, "phys_s2_broadphase");
                phys_collector_open(&c, world, lane, world->early_pair_stamp, awake[0].height_or_user);
            }
            phys_sibling_chunk(&c, awake, chunk, pairs);
        }
    }
    if (!done) return;
    physics_pair_flush(&c);
    lane->broadphase.early_items = done;
    lane_zone_end(&zone);
}

void physics_broadphase_stage(PhysicsWorld* world, PhysicsStepSync* sync) {
    PhysicsStepState* st = &world->step;
    ThreadContext* ctx = tctx_current();
    PhysicsLane* lane = &world->lanes[ctx->slot];
    u64 stamp = ++sync->stamp;
    u32 pairs = st->awake_pair_count;
    u32 sibling_chunks = (pairs + PHYSICS_PAIR_CHUNK - 1) / PHYSICS_PAIR_CHUNK;
    u32 total = st->seed_count + sibling_chunks;
    const PhysicsCrossSeed* seeds = (const PhysicsCrossSeed*)world->cross_seeds;
    u8* claims = world->pair_run_lanes ? world->pair_chunk_claims : nullptr;
    PhysicsPairCollector c;
    u32 done = 0;
    LaneZone zone = {};
    // The trees' nodes are read once the lane holds an item: a lane that arrives after the others
    // took every item may find them past this stage and rebuilding the trees.
    const PhysTreeNode* awake = nullptr;
    const PhysTreeNode* fixed = nullptr;
    auto walks_begin = [&] {
        if (done++ == 0) phys_walks_begin(&c, &zone, world, lane, stamp);
        if (!awake) awake = world->awake_tree.nodes, fixed = world->static_tree.nodes;
    };
    // The chunks this lane walked inside stage 1's wait are done, their keys this stage's.
    if (world->early_pair_stamp && lane->broadphase.pair_stamp == world->early_pair_stamp) {
        lane->broadphase.pair_stamp = stamp;
        done = lane->broadphase.early_items;
        if (done) phys_walks_begin(&c, &zone, world, lane, stamp);
    }
    // After a shared refit, first the chunks that start in the runs this lane swept, then the cross
    // seeds whose awake subtrees lie there: the nodes the sweep has just read.
    const u32 runs = claims ? world->refit_run_count : 0;
    for (u32 r = 0; r < runs; r++) {
        if (world->pair_run_lanes[r] != ctx->lane) continue;
        u32 first, end;
        phys_run_pairs(pairs, r, runs, &first, &end);
        u32 chunk = (first + PHYSICS_PAIR_CHUNK - 1) / PHYSICS_PAIR_CHUNK;
        for (; chunk * PHYSICS_PAIR_CHUNK < end; chunk++) {
            if (__atomic_exchange_n(&claims[chunk], 1, __ATOMIC_ACQ_REL)) continue;
            walks_begin();
            phys_sibling_chunk(&c, awake, chunk, pairs);
        }
    }
    for (u32 k = 0; k < (runs ? st->seed_count : 0); k++) {
        u32 r = phys_seed_run(&seeds[k], pairs, runs);
        if (r >= runs || world->pair_run_lanes[r] != ctx->lane) continue;
        if (__atomic_exchange_n(&claims[sibling_chunks + k], 1, __ATOMIC_ACQ_REL)) continue;
        walks_begin();
        physics_pair_walk(&c, awake, fixed, &seeds[k].awake, &seeds[k].fixed);
    }
    for (u32 item; (item = physics_counter_claim(world, PHYSICS_COUNTER_BROADPHASE, stamp, total)) != PHYSICS_NONE;) {
        // The sibling chunks, then the seeds: the seeds' own lanes reach theirs first.
        if (claims && __atomic_exchange_n(&claims[item], 1, __ATOMIC_ACQ_REL)) continue;
        walks_begin();
        if (item < sibling_chunks) {
            phys_sibling_chunk(&c, awake, item, pairs);
        } else {
            const PhysicsCrossSeed* seed = &seeds[item - sibling_chunks];
            physics_pair_walk(&c, awake, fixed, &seed->awake, &seed->fixed);
        }
    }
    if (done) {
        physics_pair_flush(&c);
        phys_lane_pairs_sort(&c);
        lane_zone_end(&zone);
    }
    physics_step_finish(world, done, 0);
    sync->target += (i32)total;
    physics_step_wait(world, sync->target, "phys_wait_pairs");
    ++sync->stamp;
    // Lane 0 merges, step after step: the pair set and the bodies' contact lists that the new
    // contacts change stay in one lane's caches.
    if (ctx->lane == 0 && physics_claim_cell(physics_claim_row(world, PHYSICS_ROW_BROADPHASE), sync->stamp)) {
        LaneZone merge = {};
        lane_zone_begin(&merge, "phys_s2_broadphase");
        phys_broadphase_merge(world, stamp);
        lane_zone_end(&merge);
        physics_step_finish(world, 1, 0);
    }
    sync->target += 1;
    physics_step_wait(world, sync->target, "phys_wait_broadphase");
}

// ---- Validation ----

// A shape slot that holds a shape of a committed body.
static u32 validate_live_shape(const PhysicsWorld* world, u32 shape) {
    u32 body = world->shapes[shape].body;
    return body != PHYSICS_NONE && world->handles[body].set != PHYSICS_SET_PENDING;
}

static u32 validate_boxes_overlap(aabb a, aabb b) {
    return a.max.x >= b.min.x && a.max.y >= b.min.y && a.max.z >= b.min.z && a.min.x <= b.max.x && a.min.y <= b.max.y &&
           a.min.z <= b.max.z;
}

// A shape whose fat box was remade since the last broadphase (its leaf carries the moved mark): the
// next step looks for its new pairs and drops the contacts its new box parted, so until then an
// overlap without a contact, or a contact without an overlap, is expected.
static u32 validate_moved_leaf(const PhysicsWorld* world, u32 shape) {
    u32 word = (u32)world->shape_proxies[shape];
    const PhysTree* tree = (word & PHYSICS_PROXY_STATIC) ? &world->static_tree : &world->awake_tree;
    u32 proxy = word & ~PHYSICS_PROXY_STATIC;
    return phys_tree_is_moved(&tree->nodes[tree->proxies[proxy].node]);
}

// The shape's leaf: in the tree its proxy word names, a leaf for this shape holding its fat box.
static u32 validate_leaf(const PhysicsWorld* world, u32 shape, u32 word) {
    const PhysTree* tree = (word & PHYSICS_PROXY_STATIC) ? &world->static_tree : &world->awake_tree;
    u32 proxy = word & ~PHYSICS_PROXY_STATIC;
    if (proxy >= tree->proxy_high) return 0;
    u32 node = tree->proxies[proxy].node;
    if (node >= tree->node_count) return 0;
    const PhysTreeNode* n = &tree->nodes[node];
    const aabb& fat = world->fat_aabbs[shape];
    return phys_tree_is_leaf(n) && n->height_or_user == shape && n->min.x == fat.min.x && n->min.y == fat.min.y &&
           n->min.z == fat.min.z && n->max.x == fat.max.x && n->max.y == fat.max.y && n->max.z == fat.max.z;
}

u32 physics_world_validate(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world) return 0;
    for (u32 i = 0; i < world->shape_count; i++) {
        if (!validate_live_shape(world, i)) continue;
        i32 set = world->handles[world->shapes[i].body].set;
        u32 word = (u32)world->shape_proxies[i];
        u32 in_static = (word & PHYSICS_PROXY_STATIC) != 0;
        if (world->shape_proxies[i] == -1 || in_static != (set != 1)) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: shape % has proxy % in the wrong tree", fmt_arg(i),
                        fmt_arg(word));
            return 0;
        }
        if (!validate_leaf(world, i, word)) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: shape %'s leaf does not hold its fat AABB", fmt_arg(i));
            return 0;
        }
    }
    for (u32 j = 0; j < world->shape_count; j++) {
        if (!validate_live_shape(world, j)) continue;
        u32 awake_j = world->handles[world->shapes[j].body].set == 1;
        for (u32 k = j + 1; k < world->shape_count; k++) {
            if (!validate_live_shape(world, k)) continue;
            if (!awake_j && world->handles[world->shapes[k].body].set != 1) continue;
            if (!validate_boxes_overlap(world->fat_aabbs[j], world->fat_aabbs[k])) continue;
            if (!physics_shape_pair_filter(world, j, k)) continue;
            if (physics_pair_find(world, physics_pair_key(j, k))) continue;
            if (validate_moved_leaf(world, j) || validate_moved_leaf(world, k)) continue;
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: shapes % and % overlap with no contact", fmt_arg(j),
                        fmt_arg(k));
            return 0;
        }
    }
    const PhysicsSensorState* sensors = &world->sensor;
    u32 sensor_shapes = 0;
    for (u32 i = 0; i < world->shape_count; i++)
        sensor_shapes += world->shapes[i].body != PHYSICS_NONE && physics_shape_is_sensor(&world->shapes[i]);
    if (sensor_shapes != sensors->count) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: % sensor shapes, % sensor rows", fmt_arg(sensor_shapes),
                    fmt_arg(sensors->count));
        return 0;
    }
    for (u32 r = 0; r < sensors->count; r++) {
        const PhysicsSensor* sensor = &sensors->sensors[r];
        u32 shape = sensor->shape;
        if (shape >= world->shape_count || !physics_shape_is_sensor(&world->shapes[shape]) ||
            world->shape_sensor_index[shape] != (i32)r) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: sensor row % names shape %", fmt_arg(r), fmt_arg(shape));
            return 0;
        }
        for (u32 v = 1; v < sensor->visitor_count; v++) {
            if (sensor->visitors[v - 1].shape < sensor->visitors[v].shape) continue;
            PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: sensor row %'s visitors are not ascending", fmt_arg(r));
            return 0;
        }
    }
    for (u32 c = 0; c < world->contact_high; c++) {
        const PhysicsContact* contact = physics_contact_at(world, c);
        if (!(contact->flags & PHYSICS_CONTACT_LIVE) || contact->set != 1) continue;
        if (validate_boxes_overlap(world->fat_aabbs[contact->shape_a], world->fat_aabbs[contact->shape_b])) continue;
        if (validate_moved_leaf(world, contact->shape_a) || validate_moved_leaf(world, contact->shape_b)) continue;
        PHYSICS_LOG(OS_LOG_ERROR, "physics_world_validate: contact % outlived its overlap", fmt_arg(c));
        return 0;
    }
    return 1;
}

}  // namespace QV_LEVEL_NS
