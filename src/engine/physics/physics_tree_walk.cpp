// physics_tree_walk.cpp: the AABB tree's lifecycle, its proxies, the read-only walks (box and
// sphere queries, casts), the clearing and refit of moved marks and the lane driver of a rebuild.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Nodes get twice the proxy capacity: n leaves need n - 1 pairs, plus slots 0 and 1, so 16 proxies
// fit in 32 slots exactly. The zeroed pointers of the spare array and the build scratch mark them
// as not made yet; phys_tree_rebuild_reserve makes them on demand.
void phys_tree_init(PhysTree* tree, u32 proxy_capacity, const Allocator* allocator) {
    __builtin_memset(tree, 0, sizeof *tree);
    tree->allocator = allocator;
    tree->proxy_capacity = proxy_capacity > 16 ? proxy_capacity : 16;
    tree->node_capacity = 2 * tree->proxy_capacity;
    tree->nodes = (PhysTreeNode*)phys_tree_realloc(allocator, nullptr, 0, sizeof(PhysTreeNode) * tree->node_capacity);
    tree->parents = (u32*)phys_tree_realloc(allocator, nullptr, 0, sizeof(u32) * tree->node_capacity);
    tree->proxies =
        (PhysTreeProxy*)phys_tree_realloc(allocator, nullptr, 0, sizeof(PhysTreeProxy) * tree->proxy_capacity);
    tree->nodes[1] = phys_tree_node_empty();
    tree->nodes[0] = tree->nodes[1];
    // The root's NONE ends every climb through parents, here in phys_tree_mark_paths and
    // phys_tree_insert_build.
    tree->parents[0] = PHYS_TREE_NONE;
    tree->parents[1] = PHYS_TREE_NONE;
    tree->node_count = 2;
    tree->free_pair = PHYS_TREE_NONE;
    tree->free_proxy = PHYS_TREE_NONE;
    tree->ordered = 1;
}

static void phys_tree_scratch_free(PhysTree* tree) {
    const Allocator* a = tree->allocator;
    allocator_free_if(a, tree->build_boxes);
    allocator_free_if(a, tree->build_centres);
    allocator_free_if(a, tree->build_order);
    allocator_free_if(a, tree->build_items);
    allocator_free_if(a, tree->build_tops);
    tree->build_boxes = nullptr;
    tree->build_centres = nullptr;
    tree->build_order = nullptr;
    tree->build_items = nullptr;
    tree->build_tops = nullptr;
    // phys_tree_rebuild_reserve decides by this number alone whether the five arrays are large
    // enough, so it has to drop to 0 together with the pointers.
    tree->scratch_capacity = 0;
}

// A null allocator means a zeroed tree. The memset at the end brings the tree back to that state,
// so a second destroy returns at once, and the tree needs phys_tree_init before it is used again.
void phys_tree_destroy(PhysTree* tree) {
    if (!tree->allocator) return;
    const Allocator* a = tree->allocator;
    allocator_free_if(a, tree->nodes);
    allocator_free_if(a, tree->parents);
    allocator_free_if(a, tree->proxies);
    allocator_free_if(a, tree->spare_nodes);
    phys_tree_scratch_free(tree);
    __builtin_memset(tree, 0, sizeof *tree);
}

// Takes the head of the free list, or else the next index never handed out. The new proxy names no
// leaf until an insertion or phys_tree_copy_build sets its node. Growing may move the proxy array,
// so keep indices across this call, not pointers.
u32 phys_tree_alloc_proxy(PhysTree* tree, u64 category, u64 user) {
    u32 p = tree->free_proxy;
    if (p != PHYS_TREE_NONE) {
        tree->free_proxy = tree->proxies[p].next_free;
    } else {
        p = tree->proxy_high++;
        if (p >= tree->proxy_capacity) {
            u32 cap = tree->proxy_capacity;
            // Half as much again, 16 to 24. Below 4 it adds one instead, because half of 1 rounds
            // to 0 and the array would not grow.
            u32 grown = cap < 4 ? cap + 1 : cap + cap / 2;
            tree->proxies = (PhysTreeProxy*)phys_tree_realloc(
                tree->allocator, tree->proxies, sizeof(PhysTreeProxy) * cap, sizeof(PhysTreeProxy) * grown);
            tree->proxy_capacity = grown;
        }
    }
    tree->proxies[p] = PhysTreeProxy{category, user, PHYS_TREE_NONE, PHYS_TREE_NONE};
    tree->proxy_count++;
    return p;
}

// Returns the even first slot of two neighbouring nodes. Neither their contents nor their parents
// are set: a recycled pair still holds its chain link in parents, so the caller must write both.
// The node array may move, so pointers into it do not survive this call. A recycled pair can lie
// below its future parent, which is why callers compare slots to keep `ordered` true.
u32 phys_tree_alloc_pair(PhysTree* tree) {
    u32 pair = tree->free_pair;
    if (pair != PHYS_TREE_NONE) {
        tree->free_pair = tree->parents[pair];
        return pair;
    }
    if (tree->node_count + 2 > tree->node_capacity) {
        u32 cap = tree->node_capacity;
        // Rounded down to an even count so that pairs stay whole: 32 gives 49, then 48.
        u32 grown = (cap + cap / 2 + 1) & ~1u;
        tree->nodes = (PhysTreeNode*)phys_tree_realloc(tree->allocator, tree->nodes, sizeof(PhysTreeNode) * cap,
                                                       sizeof(PhysTreeNode) * grown);
        tree->parents = (u32*)phys_tree_realloc(tree->allocator, tree->parents, sizeof(u32) * cap, sizeof(u32) * grown);
        tree->node_capacity = grown;
        // The spare array must match the node array; the next rebuild reserve makes a new one.
        allocator_free_if(tree->allocator, tree->spare_nodes);
        tree->spare_nodes = nullptr;
    }
    pair = tree->node_count;
    tree->node_count += 2;
    return pair;
}

u32 phys_tree_proxy_create(PhysTree* tree, aabb box, u64 category, u64 user, u32 moved) {
    u32 p = phys_tree_alloc_proxy(tree, category, user);
    phys_tree_insert(tree, phys_tree_make_leaf(box, p, user, moved), 1);
    return p;
}

// The leaf goes first, while the proxy still says where it is; a freed proxy names no node.
void phys_tree_proxy_destroy(PhysTree* tree, u32 proxy) {
    phys_tree_remove(tree, proxy);
    phys_tree_free_proxy(tree, proxy);
}

// The proxy keeps its index, category and user value; only its leaf is taken out and inserted
// afresh, with rotations off, unlike on creation.
void phys_tree_proxy_move(PhysTree* tree, u32 proxy, aabb box, u32 moved) {
    phys_tree_remove(tree, proxy);
    phys_tree_insert(tree, phys_tree_make_leaf(box, proxy, tree->proxies[proxy].user, moved), 0);
}

// The box replaces the old one and is not merged with it. Until a refit the nodes above may not
// cover it, and a walk that rejects one of them misses this leaf. The change stamp is left to the
// caller.
u32 phys_tree_proxy_enlarge_leaf(PhysTree* tree, u32 proxy, aabb box) {
    u32 n = tree->proxies[proxy].node;
    tree->nodes[n].min = box.min;
    tree->nodes[n].max = box.max;
    tree->nodes[n].link |= PHYS_TREE_MOVED;
    return n;
}

// Sets node q's moved mark; 0 when it was set already (a climb stops there: the nodes above are
// marked, or being marked by the climb that marked q). `shared`: while lanes climb, nothing else
// changes a node's link, so lanes that mark the same node store the same word, and a plain
// atomic store (no locked exchange, which would hold up the climb) loses nothing; two climbs that
// both found it unmarked go on above it, marking the same nodes.
static inline u32 phys_tree_mark(PhysTreeNode* nodes, u32 q, u32 shared) {
    u32* word = &nodes[q].link;
    if (!shared) {
        if (*word & PHYS_TREE_MOVED) return 0;
        *word |= PHYS_TREE_MOVED;
        return 1;
    }
    u32 seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (seen & PHYS_TREE_MOVED) return 0;
    __atomic_store_n(word, seen | PHYS_TREE_MOVED, __ATOMIC_RELAXED);
    return 1;
}

// The climbs start at the parents, so the leaves must carry their own marks already. Stopping at a
// marked node relies on the rule that everything above a marked node is marked too. 40 leaves go
// in batches of 16, 16 and 8.
void phys_tree_mark_paths(PhysTree* tree, const u32* leaves, u32 count, u32 shared) {
    PhysTreeNode* nodes = tree->nodes;
    const u32* parents = tree->parents;
    u32 at[PHYS_TREE_CLIMBS];  // each climb's next node
    while (count) {
        u32 live = count < PHYS_TREE_CLIMBS ? count : PHYS_TREE_CLIMBS;
        for (u32 k = 0; k < live; k++) at[k] = parents[leaves[k]];
        leaves += live;
        count -= live;
        // A level of every climb a round: their loads are independent of each other.
        while (live) {
            for (u32 k = 0; k < live;) {
                u32 q = at[k];
                if (q != PHYS_TREE_NONE && phys_tree_mark(nodes, q, shared)) {
                    at[k++] = parents[q];
                    continue;
                }
                // A finished climb is replaced by the last live one, and k stays put so that the
                // climb moved in still gets its step this round. With three live and climb 1
                // finished, at[1] takes at[2], live becomes 2 and k = 1 is looked at again.
                at[k] = at[--live];
            }
        }
    }
}

void phys_tree_proxy_enlarge(PhysTree* tree, u32 proxy, aabb box) {
    tree->change_stamp = 0;
    u32 n = phys_tree_proxy_enlarge_leaf(tree, proxy, box);
    phys_tree_mark_paths(tree, &n, 1, 0);
}

void phys_tree_proxy_enlarge_shared(PhysTree* tree, u32 proxy, aabb box) {
    // The leaf is this lane's alone (one body's shape, finalised or moved by one lane); only the
    // nodes above it are shared.
    u32 n = phys_tree_proxy_enlarge_leaf(tree, proxy, box);
    phys_tree_mark_paths(tree, &n, 1, 1);
}

// ---- Builds ----

u32 phys_tree_copy_build(PhysTree* tree, const PhysTreeBuild* build, const u64* users, const u32* proxies, u32 target,
                         u32 moved) {
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // Pair 0 is the build's root and sentinel, which get no tree pair, so pair_slot[0] is never
    // filled or read. A build of a single leaf has node_count 2 and takes no pair at all.
    u32 pairs = build->node_count / 2;
    u32* pair_slot = (u32*)scratch.alloc(scratch.user, sizeof(u32) * (pairs ? pairs : 1), 4, 0);
    // Every pair first: taking a pair may grow (move) the node array.
    for (u32 p = 1; p < pairs; p++) pair_slot[p] = phys_tree_alloc_pair(tree);
    u32 ordered = 1;
    for (u32 s = 0; s < build->node_count; s++) {
        if (s == 1) continue;
        // Build slot 5 is the second node of build pair 2 and lands at pair_slot[2] + 1. The
        // parent of `target` is not written here; the caller sets it.
        u32 d = s == 0 ? target : pair_slot[s / 2] + (s & 1);
        const PhysTreeNode* src = &build->nodes[s];
        PhysTreeNode* dst = &tree->nodes[d];
        dst->min = src->min;
        dst->max = src->max;
        if (phys_tree_is_leaf(src)) {
            u32 e = phys_tree_node_index(src);
            dst->link = PHYS_TREE_LEAF | (moved ? PHYS_TREE_MOVED : 0u) | proxies[e];
            dst->height_or_user = (u32)users[e];
            tree->proxies[proxies[e]].node = d;
        } else {
            u32 pair = pair_slot[phys_tree_node_child(src) / 2];
            dst->link = pair | (moved ? PHYS_TREE_MOVED : 0u);
            // The subtree keeps its shape, so its heights are copied and not computed again.
            dst->height_or_user = src->height_or_user;
            tree->parents[pair] = d;
            tree->parents[pair + 1] = d;
            // The order inside the build proves nothing about the tree, since recycled pairs may
            // come in any order; each link is checked in its new place.
            if (pair <= d) ordered = 0;
        }
    }
    physics_scratch_end(&scope);
    return ordered;
}

// Proxies for the build's entries; into an empty tree the build is copied at the root. Returns 1
// when that finished the insertion.
static u32 phys_tree_build_begin(PhysTree* tree, const PhysTreeBuild* build, const u64* categories, const u64* users,
                                 u32 moved, u32* out_proxies) {
    tree->change_stamp = 0;
    for (u32 e = 0; e < build->entry_count; e++) out_proxies[e] = phys_tree_alloc_proxy(tree, categories[e], users[e]);
    if (!phys_tree_is_empty(tree)) return 0;
    // Nothing else is in the tree, so the copy's answer replaces the flag outright and can turn an
    // unordered tree back into an ordered one.
    tree->ordered = (i32)phys_tree_copy_build(tree, build, users, out_proxies, 0, moved);
    tree->parents[0] = PHYS_TREE_NONE;
    return 1;
}

// Node `from` moves to the first slot of a new pair under `parent`; the build goes to the second.
static u32 phys_tree_build_pair(PhysTree* tree, u32 parent, const PhysTreeBuild* build, const u64* users,
                                const u32* proxies, u32 moved, u32* build_ordered) {
    u32 i = phys_tree_alloc_pair(tree);
    // The old node is copied out before its slot is reused, and the relink then points its proxy
    // or its children at the new slot. `parent` keeps its index, so nothing above it changes. With
    // a leaf root on a fresh tree, i is 2: the old leaf moves to 2, the build's root goes to 3 and
    // slot 0 becomes their parent.
    tree->nodes[i] = tree->nodes[parent];
    phys_tree_relink(tree, i);
    tree->parents[i] = parent;
    tree->parents[i + 1] = parent;
    *build_ordered = phys_tree_copy_build(tree, build, users, proxies, i + 1, moved);
    // Storing the bare pair index also clears the leaf and moved bits. The union needs both
    // children in place, and takes box, mark and height from them.
    tree->nodes[parent].link = i;
    phys_tree_node_union(tree, parent);
    return i;
}

void phys_tree_insert_build(PhysTree* tree, const PhysTreeBuild* build, const u64* categories, const u64* users,
                            u32 moved, u32* out_proxies) {
    if (build->entry_count == 0) return;
    if (phys_tree_build_begin(tree, build, categories, users, moved, out_proxies)) return;
    u32 d = phys_tree_find_sibling(tree, phys_tree_node_box(&build->nodes[0]));
    u32 ordered;
    u32 i = phys_tree_build_pair(tree, d, build, users, out_proxies, moved, &ordered);
    // Three things can break the order: the copied build itself, a recycled pair at or below d,
    // and the node moved from d to i, whose children stayed where they were. A node moved from
    // slot 4 to slot 20 with children at 10 now lies above them. The flag is only cleared here,
    // never set.
    if (!ordered || d >= i || !phys_tree_node_ordered(&tree->nodes[i], i)) tree->ordered = 0;
    // The nodes from d to the root are repaired bottom up, each union reading children that are
    // already up to date. It follows the rotation so that it sees the pair the rotation left
    // behind.
    for (u32 n = d; n != PHYS_TREE_NONE; n = tree->parents[n]) {
        phys_tree_rotate(tree, n);
        phys_tree_node_union(tree, n);
    }
}

// No sibling search and no climb: the old root and the build simply become the two children of
// slot 0, however unbalanced that is. Into an empty tree the build is copied as it stands, and
// neither flag below is touched.
void phys_tree_insert_batch(PhysTree* tree, const PhysTreeBuild* build, const u64* categories, const u64* users,
                            u32* out_proxies) {
    if (build->entry_count == 0) return;
    if (phys_tree_build_begin(tree, build, categories, users, 1, out_proxies)) return;
    u32 ordered;
    phys_tree_build_pair(tree, 0, build, users, out_proxies, 1, &ordered);
    tree->ordered = 0;
    tree->needs_rebuild = 1;
}

// ---- Walks ----

static inline u32 phys_tree_mask_pass(u64 mask, u64 category, u32 all_bits) {
    // With all_bits the category must hold every bit of the mask, otherwise one shared bit is
    // enough. Mask 6 against category 2 passes without all_bits and fails with it. A mask of 0
    // passes everything with all_bits and nothing without.
    return all_bits ? (mask & category) == mask : (mask & category) != 0;
}

// The first pair a walk pops: the root's children, or the root with the sentinel.
static inline u32 phys_tree_first_pair(const PhysTree* tree) {
    return phys_tree_node_child(&tree->nodes[0]);
}

void physics_tree_query_aabb(const PhysTree* tree, aabb box, u64 mask, u32 all_bits, PhysTreeQueryFn callback,
                             void* context) {
    if (tree->proxy_count == 0) return;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // The stack holds pairs. Popping one pushes at most two, so each level down adds at most one
    // entry and the root's height bounds the depth.
    u32* stack = (u32*)scratch.alloc(scratch.user, sizeof(u32) * phys_tree_stack_size(tree), 4, 0);
    u32 top = 0;
    stack[top++] = phys_tree_first_pair(tree);
    while (top) {
        u32 pair = stack[--top];
        for (u32 k = 0; k < 2; k++) {
            u32 slot = pair + k;
            if (slot == 1) continue;  // the sentinel beside a leaf root
            const PhysTreeNode* n = &tree->nodes[slot];
            if (!phys_tree_box_overlap(n, box.min, box.max)) continue;
            if (phys_tree_is_leaf(n)) {
                u32 p = phys_tree_node_index(n);
                if (!phys_tree_mask_pass(mask, tree->proxies[p].category, all_bits)) continue;
                if (!callback(p, tree->proxies[p].user, context)) {
                    // The scratch scope has to be closed on this early way out as well.
                    physics_scratch_end(&scope);
                    return;
                }
            } else {
                stack[top++] = phys_tree_node_child(n);
            }
        }
    }
    physics_scratch_end(&scope);
}

// Keeps the distance with the node, so that when the entry is popped it can be tested against a
// radius that has shrunk since, without reading the node.
struct PhysTreeSphereEntry {
    u32 slot;
    f32 dist_sq;
};

// Both children of an internal node, the farther pushed first (on a tie the second), so that the
// nearer one is looked at next.
static inline void phys_tree_sphere_push_pair(const PhysTree* tree, u32 pair, v3 centre, PhysTreeSphereEntry* stack,
                                              u32* top) {
    f32 d0 = phys_tree_point_dist_sq(&tree->nodes[pair], centre);
    f32 d1 = phys_tree_point_dist_sq(&tree->nodes[pair + 1], centre);
    if (d0 > d1) {
        stack[(*top)++] = PhysTreeSphereEntry{pair, d0};
        stack[(*top)++] = PhysTreeSphereEntry{pair + 1, d1};
    } else {
        stack[(*top)++] = PhysTreeSphereEntry{pair + 1, d1};
        stack[(*top)++] = PhysTreeSphereEntry{pair, d0};
    }
}

f32 physics_tree_query_sphere(const PhysTree* tree, v3 centre, f32 radius_sq, u64 mask, u32 all_bits,
                              PhysTreeSphereFn callback, void* context) {
    if (tree->proxy_count == 0) return radius_sq;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    // Entries are single nodes here, not pairs. Each node opened is replaced by its two children,
    // so a root of height 5 leads to at most 6 entries at once, and the size given is 16.
    u32 size = 2 * phys_tree_node_height(&tree->nodes[0]) + 6;
    PhysTreeSphereEntry* stack =
        (PhysTreeSphereEntry*)scratch.alloc(scratch.user, sizeof(PhysTreeSphereEntry) * size, 4, 0);
    u32 top = 0;
    // A leaf root is pushed alone, because its neighbour in slot 1 is the sentinel and not a
    // second child.
    if (phys_tree_is_leaf(&tree->nodes[0]))
        stack[top++] = PhysTreeSphereEntry{0, phys_tree_point_dist_sq(&tree->nodes[0], centre)};
    else
        phys_tree_sphere_push_pair(tree, phys_tree_node_child(&tree->nodes[0]), centre, stack, &top);
    f32 r = radius_sq;
    while (top) {
        PhysTreeSphereEntry e = stack[--top];
        if (e.dist_sq >= r) continue;  // a NaN distance is not skipped
        const PhysTreeNode* n = &tree->nodes[e.slot];
        if (phys_tree_is_leaf(n)) {
            u32 p = phys_tree_node_index(n);
            if (!phys_tree_mask_pass(mask, tree->proxies[p].category, all_bits)) continue;
            f32 got = callback(r, p, tree->proxies[p].user, context);
            // Only a smaller value is taken, so a NaN or a larger radius changes nothing. Once r
            // is 0 or less, entries with an ordinary distance are all skipped and the walk drains;
            // there is no other way for the callback to stop it.
            if (got < r) r = got;
        } else {
            phys_tree_sphere_push_pair(tree, phys_tree_node_child(n), centre, stack, &top);
        }
    }
    physics_scratch_end(&scope);
    return r;
}

// Sweeps a box centred at `start` along `translation`. Fractions are parts of the translation, and
// t is the current limit. Each accepted hit shortens t and with it the swept box, so later nodes
// face a tighter test.
void physics_tree_cast(const PhysTree* tree, v3 start, v3 half_extents, v3 translation, f32 max_fraction, u64 mask,
                       u32 all_bits, PhysTreeCastFn callback, void* context) {
    if (tree->proxy_count == 0) return;
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    u32* stack = (u32*)scratch.alloc(scratch.user, sizeof(u32) * phys_tree_stack_size(tree), 4, 0);
    PhysTreeSweep s = {start, half_extents, translation, {}, {}};
    f32 t = max_fraction;
    phys_tree_sweep_box(&s, t);
    u32 top = 0;
    stack[top++] = phys_tree_first_pair(tree);
    while (top) {
        u32 pair = stack[--top];
        // Internal children are held back until both have been tested, so that they can be ordered
        // by distance. Once stacked they are not tested again, but their own children meet the
        // swept box as it stands when the pair is popped.
        u32 push[2];
        u32 pushes = 0;
        for (u32 k = 0; k < 2; k++) {
            u32 slot = pair + k;
            if (slot == 1) continue;
            const PhysTreeNode* n = &tree->nodes[slot];
            if (!phys_tree_sweep_pass(&s, n)) continue;
            if (!phys_tree_is_leaf(n)) {
                push[pushes++] = slot;
                continue;
            }
            u32 p = phys_tree_node_index(n);
            if (!phys_tree_mask_pass(mask, tree->proxies[p].category, all_bits)) continue;
            f32 got = callback(t, p, tree->proxies[p].user, context);
            if (got == 0.0f) {
                physics_scratch_end(&scope);
                return;
            }
            // Negative values, NaN and fractions beyond t fail this test and leave the cast as it
            // was.
            if (got > 0.0f && got <= t) {
                t = got;
                phys_tree_sweep_box(&s, t);
            }
        }
        if (pushes == 2) {
            // The nearer node is pushed last so that it is examined first; on a tie the second.
            f32 d0 = physics_vec3_dist_sq(start, phys_tree_centre_of(&tree->nodes[push[0]]));
            f32 d1 = physics_vec3_dist_sq(start, phys_tree_centre_of(&tree->nodes[push[1]]));
            if (d0 < d1) {
                u32 tmp = push[0];
                push[0] = push[1];
                push[1] = tmp;
            }
        }
        for (u32 i = 0; i < pushes; i++) stack[top++] = phys_tree_node_child(&tree->nodes[push[i]]);
    }
    physics_scratch_end(&scope);
}

// The box becomes its centre and half extents: on an axis from 0 to 4 the centre is 2 and the half
// extent 2.
void physics_tree_cast_box(const PhysTree* tree, aabb box, v3 translation, f32 max_fraction, u64 mask, u32 all_bits,
                           PhysTreeCastFn callback, void* context) {
    v3 centre = physics_vec3_scale(physics_vec3_add(box.min, box.max), 0.5f);
    physics_tree_cast(tree, centre, physics_vec3_sub(box.max, centre), translation, max_fraction, mask, all_bits,
                      callback, context);
}

void physics_tree_cast_segment(const PhysTree* tree, v3 start, v3 translation, f32 max_fraction, u64 mask, u32 all_bits,
                               PhysTreeCastFn callback, void* context) {
    physics_tree_cast(tree, start, v3{0, 0, 0}, translation, max_fraction, mask, all_bits, callback, context);
}

// ---- Maintenance ----

void phys_tree_clear_moved(PhysTree* tree, const Allocator* allocator) {
    PhysTreeNode* nodes = tree->nodes;
    if (!phys_tree_is_moved(&nodes[0])) return;
    nodes[0].link &= ~PHYS_TREE_MOVED;
    tree->change_stamp = 0;
    if (phys_tree_is_leaf(&nodes[0])) return;
    u32 size = phys_tree_stack_size(tree);
    u32* stack = (u32*)allocator->alloc(allocator->user, sizeof(u32) * size, 4, 0);
    u32 top = 0;
    stack[top++] = phys_tree_node_child(&nodes[0]);
    while (top) {
        u32 pair = stack[--top];
        for (u32 k = 0; k < 2; k++) {
            PhysTreeNode* n = &nodes[pair + k];
            if (!phys_tree_is_moved(n)) continue;
            n->link &= ~PHYS_TREE_MOVED;
            if (phys_tree_is_leaf(n)) continue;
            PHYSICS_ASSERT(top < size, "phys_tree_clear_moved: stack past the tree's height");
            stack[top++] = phys_tree_node_child(n);
        }
    }
}

// Both children must be fitted already. The box is computed anew, so it can shrink as well as
// grow; height and mark stay as they are.
static inline void phys_tree_fit_node(PhysTreeNode* nodes, u32 node) {
    PhysTreeNode* n = &nodes[node];
    u32 c = phys_tree_node_child(n);
    n->min = physics_vec3_min(nodes[c].min, nodes[c + 1].min);
    n->max = physics_vec3_max(nodes[c].max, nodes[c + 1].max);
}

// Whether the refit of the marks fits internal node `node`, its children settled: when it is
// marked, or, with marks left below (`below`), when a child is, and then it takes the mark.
static inline u32 phys_tree_refit_wants(PhysTreeNode* nodes, u32 node, u32 below) {
    PhysTreeNode* n = &nodes[node];
    if (phys_tree_is_moved(n)) return 1;
    if (!below) return 0;
    u32 c = phys_tree_node_child(n);
    if (!((nodes[c].link | nodes[c + 1].link) & PHYS_TREE_MOVED)) return 0;
    n->link |= PHYS_TREE_MOVED;
    return 1;
}

// Whether a refit of the marks has anything to do.
static inline u32 phys_tree_refit_due(const PhysTree* tree) {
    const PhysTreeNode* root = &tree->nodes[0];
    // A leaf root needs nothing, as its box was written directly. With marks_below the root may
    // still be unmarked although a leaf under it moved, so that flag counts as well.
    return !phys_tree_is_leaf(root) && (phys_tree_is_moved(root) || tree->marks_below);
}

// Brings boxes back in line with moved leaves. The marks stay set afterwards;
// phys_tree_clear_moved takes them off.
void phys_tree_refit_marked(PhysTree* tree, const Allocator* allocator) {
    PhysTreeNode* nodes = tree->nodes;
    if (!phys_tree_refit_due(tree)) return;
    tree->change_stamp = 0;
    if (!tree->ordered) {
        PHYSICS_ASSERT(!tree->marks_below, "physics tree: marks left below on an unordered tree");
        phys_tree_refit(tree, allocator);
        return;
    }
    // Children lie above their parents: one backward sweep sees children first (free slots and
    // slot 1 hold empty leaves).
    u32 below = tree->marks_below;
    // With node_count 8 the pairs go 6, 4, 2, 0. The end test sits inside the loop because the
    // unsigned index would wrap below 0.
    for (u32 pair = tree->node_count - 2;; pair -= 2) {
        for (u32 k = 0; k < 2; k++)
            if (!phys_tree_is_leaf(&nodes[pair + k]) && phys_tree_refit_wants(nodes, pair + k, below))
                phys_tree_fit_node(nodes, pair + k);
        if (pair == 0) break;
    }
    tree->marks_below = 0;
}

u32 phys_tree_refit_runs(PhysTree* tree, u32 want) {
    if (!tree->ordered || !phys_tree_refit_due(tree)) return 0;
    tree->change_stamp = 0;
    // Pair 0 is left out, because the root is fitted last by phys_tree_refit_deferred. The root is
    // internal here, so there is at least one pair, and capping at that count gives every run one
    // or more. The stamp is cleared here, before the lanes start, and the runs never write it.
    u32 pairs = (tree->node_count - 2) / 2;
    return want < pairs ? want : pairs;
}

// Run `run`'s pair slots: [first, end) of the nodes.
static inline void phys_tree_run_bounds(const PhysTree* tree, u32 run, u32 runs, u32* first, u32* end) {
    // The product is taken in 64 bits so that it cannot overflow. Each run starts where the one
    // before ends: 10 pairs in 4 runs split as 2, 3, 2, 3, and run 1 covers slots 6 to 11. `runs`
    // must be the count phys_tree_refit_runs returned.
    u64 pairs = (tree->node_count - 2) / 2;
    *first = 2 + 2 * (u32)(pairs * run / runs);
    *end = 2 + 2 * (u32)(pairs * (run + 1) / runs);
}

u32 phys_tree_refit_run(PhysTree* tree, u32 run, u32 runs, u8* late, u32* deferred) {
    PhysTreeNode* nodes = tree->nodes;
    u32 first, end;
    phys_tree_run_bounds(tree, run, runs, &first, &end);
    // A run defers no more nodes than it has slots, so the lists of different runs cannot overlap.
    u32* out = deferred + first;
    u32 count = 0, below = tree->marks_below;
    // Backwards, as the one-lane sweep: a child inside the run is settled before its parent.
    for (u32 pair = end; pair > first;) {
        pair -= 2;
        for (u32 k = 0; k < 2; k++) {
            u32 node = pair + k;
            const PhysTreeNode* n = &nodes[node];
            u8 waits = 0;
            // Without marks left below, an unmarked node has nothing to fit. With them, it may
            // have to take its mark from a child and must be looked at.
            if (!phys_tree_is_leaf(n) && (below || phys_tree_is_moved(n))) {
                u32 c = phys_tree_node_child(n);
                // A child past `end` belongs to another lane, and the test order keeps its `late`
                // entry from being read. Any other child lies above its parent, so this run has
                // settled it and written its flag; `late` needs no clearing beforehand. With end
                // 12, node 8 with children at 14 waits, and so does node 6 with children at 8.
                waits = c >= end || late[c] || late[c + 1];
                if (waits)
                    out[count++] = node;
                else if (phys_tree_refit_wants(nodes, node, below))
                    phys_tree_fit_node(nodes, node);
            }
            late[node] = waits;
        }
    }
    return count;
}

void phys_tree_refit_deferred(PhysTree* tree, u32 runs, const u32* deferred, const u32* counts) {
    PhysTreeNode* nodes = tree->nodes;
    // The deferred nodes lie where the runs' lanes left them: all of them are fetched first, then,
    // as they are fitted, the children of the one eight places on in the same list.
    for (u32 run = 0; run < runs; run++) {
        u32 first, end;
        phys_tree_run_bounds(tree, run, runs, &first, &end);
        for (u32 i = 0; i < counts[run]; i++) __builtin_prefetch(&nodes[deferred[first + i]]);
    }
    // Highest run first, each run's list as it was written (highest node first): children first.
    for (u32 run = runs; run-- > 0;) {
        u32 first, end;
        phys_tree_run_bounds(tree, run, runs, &first, &end);
        const u32* list = deferred + first;
        for (u32 i = 0; i < counts[run]; i++) {
            if (i + 8 < counts[run]) __builtin_prefetch(&nodes[phys_tree_node_child(&nodes[list[i + 8]])]);
            // Asked again because a node deferred with marks below may turn out to have no marked
            // child.
            if (phys_tree_refit_wants(nodes, list[i], tree->marks_below)) phys_tree_fit_node(nodes, list[i]);
        }
    }
    if (phys_tree_refit_wants(nodes, 0, tree->marks_below)) phys_tree_fit_node(nodes, 0);
    // Cleared only after the root is done: every run and the loop above read it.
    tree->marks_below = 0;
}

// Makes sure a rebuild has its arrays. The spare array must have the capacity of the node array;
// phys_tree_alloc_pair drops it on growth. The scratch has room for one entry per proxy and is
// replaced without keeping its contents, so this must not run while a rebuild is open.
void phys_tree_rebuild_reserve(PhysTree* tree) {
    const Allocator* a = tree->allocator;
    if (!tree->spare_nodes)
        tree->spare_nodes = (PhysTreeNode*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeNode) * tree->node_capacity);
    if ((i32)tree->scratch_capacity >= tree->proxy_count) return;
    phys_tree_scratch_free(tree);
    // Half as much again as needed now, so 20 proxies reserve 30 entries and a few more proxies
    // cause no new allocation.
    u32 n = (u32)tree->proxy_count + (u32)tree->proxy_count / 2;
    tree->build_boxes = (PhysTreeNode*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeNode) * n);
    tree->build_centres = (v3*)phys_tree_realloc(a, nullptr, 0, sizeof(v3) * n);
    tree->build_order = (u32*)phys_tree_realloc(a, nullptr, 0, sizeof(u32) * n);
    tree->build_items = (PhysTreeBuildItem*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeBuildItem) * n);
    tree->build_tops = (PhysTreeTop*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeTop) * n);
    tree->scratch_capacity = n;
}

// `*leaves` (when given) takes the count before the rebuild opens: once it is open, other lanes may
// finish it and the whole step and read the count while this lane has not yet returned.
static u32 phys_tree_rebuild_open(PhysTree* tree, const Allocator* allocator, u32* leaves) {
    u32 n = phys_tree_rebuild(tree, allocator);
    if (leaves) *leaves = n;
    phys_atomic_store(&tree->items_claimed, 0);
    __atomic_store_n(&tree->items_done, 0, __ATOMIC_RELEASE);
    phys_atomic_store(&tree->copies_claimed, 0);
    __atomic_store_n(&tree->copies_done, 0, __ATOMIC_RELEASE);
    // With no tasks, no lane would ever finish the last size and set this, so it starts out done.
    phys_atomic_store(&tree->tops_done, tree->item_count == 0);
    // Comes last: a lane that loads 1 here also sees the task count and the reset counters written
    // before it.
    __atomic_exchange_n(&tree->rebuild_open, 1u, __ATOMIC_ACQ_REL);
    return n;
}

void phys_tree_rebuild_begin(PhysTree* tree, const Allocator* allocator, u32* leaves) {
    phys_tree_rebuild_open(tree, allocator, leaves);
}

// Works in two phases: the lanes first size the tasks, then, once the lane that finished the last
// size has laid out the top nodes, copy the subtrees. Each counter hands a task to exactly one
// lane.
u32 phys_tree_rebuild_work(PhysTree* tree, const Allocator* allocator) {
    if (!phys_atomic_load(&tree->rebuild_open)) return 0;
    u32 result = 0;
    const u32 items = tree->item_count;
    // The load before the add keeps lanes that arrive late from pushing the counter ever higher;
    // the check after it catches those that raced past the last task.
    while (phys_atomic_load(&tree->items_claimed) < items) {
        u32 i = __atomic_fetch_add(&tree->items_claimed, 1u, __ATOMIC_ACQ_REL);
        if (i >= items) break;
        tree->build_items[i].size = phys_tree_task_size(tree, i, allocator);
        result |= 1;
        i32 done = __atomic_add_fetch(&tree->items_done, 1, __ATOMIC_ACQ_REL);
        // Only one lane can see the full count, so the layout runs once, after every size is
        // written.
        if ((u32)done == items) {
            phys_tree_layout_tasks(tree, allocator);
            __atomic_exchange_n(&tree->tops_done, 1u, __ATOMIC_ACQ_REL);
            result |= 2;
        }
    }
    // Other lanes may still be sizing. This one returns and does not wait, so a caller with
    // several lanes has to call again until the tree is installed.
    if (!phys_atomic_load(&tree->tops_done)) return result;
    while (phys_atomic_load(&tree->copies_claimed) < items) {
        u32 i = __atomic_fetch_add(&tree->copies_claimed, 1u, __ATOMIC_ACQ_REL);
        if (i >= items) break;
        result |= 1;
        if (phys_tree_rebuild_task(tree, i, allocator)) result |= 4;
    }
    return result;
}

void phys_tree_rebuild_end(PhysTree* tree) {
    // Closes the entrance first, so that a later phys_tree_rebuild_work returns 0 at once. Call it
    // only when the rebuild is finished.
    phys_atomic_store(&tree->rebuild_open, 0);
    phys_atomic_store(&tree->tops_done, 0);
}

u32 phys_tree_rebuild_run(PhysTree* tree, const Allocator* allocator) {
    u32 n = phys_tree_rebuild_open(tree, allocator, nullptr);
    // With a single lane one call is enough: it sizes every task, does the layout after the last
    // one and goes straight on to the copies.
    phys_tree_rebuild_work(tree, allocator);
    phys_atomic_store(&tree->tops_done, 0);
    phys_atomic_store(&tree->rebuild_open, 0);
    return n;
}

}  // namespace QV_LEVEL_NS
