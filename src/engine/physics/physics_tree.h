// physics_tree.h: the dynamic AABB tree of shape proxies (the world's awake and static trees and
// the sensor stage's moved-box tree): its records, the structural operations (insertion at the
// cheapest sibling with rotations, removal, the partial rebuild and its tasks, the refit, growth),
// the proxy operations, the read-only walks and the driver that spreads a rebuild over lanes.
// Read once per level build through physics_level.h (no include guard of its own).
// Callers: the world (creation, broadphase, queries, sensors, snapshots); the tests.
// Threads: one lane changes a tree at a time, except phys_tree_proxy_enlarge_shared,
// phys_tree_mark_paths with `shared` and phys_tree_rebuild_work, which many lanes run at once
// (their shared words are atomic). Walks only read and may run on many threads while nothing
// changes the tree.
// Never: allocates outside the tree's allocator and the caller's scratch; reports a failure other
// than by a fatal assertion (out of memory, a stack past the tree's height).

namespace QV_LEVEL_NS {

constexpr u32 PHYS_TREE_LEAF = 0x80000000u;
constexpr u32 PHYS_TREE_MOVED = 0x40000000u;
constexpr u32 PHYS_TREE_INDEX = 0x3FFFFFFFu;
constexpr u32 PHYS_TREE_NONE = 0xFFFFFFFFu;
// The link word of an empty node: a leaf naming no proxy.
constexpr u32 PHYS_TREE_EMPTY_LINK = 0xBFFFFFFFu;
// Build leaves of one rebuild task at most; larger ranges are split on one lane first.
constexpr u32 PHYS_TREE_TASK_LEAVES = 128;

// 32 bytes. link: bit 31 leaf, bit 30 moved, bits 0-29 the first child (internal; the children
// are the pair first, first + 1, first even) or the proxy (leaf). height_or_user: an internal
// node's height (leaves 0), a leaf's low 32 bits of its proxy's user value.
struct PhysTreeNode {
    v3 min;
    u32 link;
    v3 max;
    u32 height_or_user;
};
static_assert(sizeof(PhysTreeNode) == 32, "PhysTreeNode is 32 bytes");

struct PhysTreeProxy {
    u64 category;   // tested against walk masks
    u64 user;       // the world stores the shape index
    u32 node;       // the proxy's leaf; PHYS_TREE_NONE while free
    u32 next_free;  // PHYS_TREE_NONE ends the free list
};
static_assert(sizeof(PhysTreeProxy) == 24, "PhysTreeProxy is 24 bytes");

// One rebuild task: a range of build_order whose subtree goes under `root`, written into the
// block of `size` nodes from `first_node`.
struct PhysTreeBuildItem {
    u32 root;
    u32 first;
    u32 end;
    i32 size;
    u32 first_node;
};

// A node above the tasks. children: bit 31 set names a task, clear a top node.
struct PhysTreeTop {
    u32 children[2];
    u32 node;
    u32 pair;
};

// Bodies added together come as a finished tree: laid out like one (slot 0 root, slot 1 the
// sentinel, pairs from 2; a leaf's index is its entry), with one entry per leaf.
struct PhysTreeBuild {
    const PhysTreeNode* nodes;
    const PhysTreeProxy* entries;  // category, user, the build slot of the entry's leaf
    u32 node_count;
    u32 entry_count;
};

struct PhysTree {
    PhysTreeNode* nodes;
    PhysTreeProxy* proxies;
    u32 node_count;  // always even; 2 for an empty tree
    i32 proxy_count;
    const Allocator* allocator;
    u32* parents;  // per node slot; PHYS_TREE_NONE for slots 0 and 1; free pairs chain through it
    u32 node_capacity;
    u32 proxy_capacity;
    u32 free_pair;
    u32 free_proxy;
    u32 proxy_high;
    i32 ordered;        // every internal node's children pair lies above the node
    u32 needs_rebuild;  // the next rebuild descends to every leaf
    PhysTreeNode* spare_nodes;
    PhysTreeNode* build_boxes;
    v3* build_centres;
    u32* build_order;
    u32 scratch_capacity;
    // Leaves marked without the nodes above them (a batch of moves on an ordered tree): the next
    // refit of the marks marks and fits every node above a marked child.
    u32 marks_below;
    PhysTreeBuildItem* build_items;
    PhysTreeTop* build_tops;
    u32 item_count;
    u32 top_count;
    // Shared by the lanes of a rebuild: read and written atomically only.
    u32 rebuild_open;
    u32 tops_done;
    u32 items_claimed;
    i32 items_done;
    u32 copies_claimed;
    i32 copies_done;
    u32 built_nodes;
    u32 height_saved;  // the rebuild's walk stack size
    PhysTreeNode* old_nodes;
    u64 change_stamp;  // 0 after every change; the snapshot code stamps it when it saves the tree
};

// ---- Node helpers ----

static inline u32 phys_tree_is_leaf(const PhysTreeNode* n) {
    return (n->link & PHYS_TREE_LEAF) != 0;
}
static inline u32 phys_tree_is_moved(const PhysTreeNode* n) {
    return (n->link & PHYS_TREE_MOVED) != 0;
}
static inline u32 phys_tree_node_index(const PhysTreeNode* n) {
    return n->link & PHYS_TREE_INDEX;
}
static inline u32 phys_tree_node_height(const PhysTreeNode* n) {
    return phys_tree_is_leaf(n) ? 0 : n->height_or_user;
}
// An internal node's first child; 0 for a leaf.
static inline u32 phys_tree_node_child(const PhysTreeNode* n) {
    return phys_tree_is_leaf(n) ? 0 : (n->link & PHYS_TREE_INDEX);
}
static inline void phys_tree_node_set_child(PhysTreeNode* n, u32 child) {
    n->link = (n->link & (PHYS_TREE_LEAF | PHYS_TREE_MOVED)) | child;
}
static inline u32 phys_tree_node_ordered(const PhysTreeNode* n, u32 index) {
    return phys_tree_is_leaf(n) || phys_tree_node_child(n) > index;
}
static inline PhysTreeNode phys_tree_node_empty(void) {
    const f32 big = 3.4028235e38f;
    return PhysTreeNode{{big, big, big}, PHYS_TREE_EMPTY_LINK, {-big, -big, -big}, 0};
}
static inline PhysTreeNode phys_tree_make_leaf(aabb box, u32 proxy, u64 user, u32 moved) {
    return PhysTreeNode{box.min, PHYS_TREE_LEAF | (moved ? PHYS_TREE_MOVED : 0u) | proxy, box.max, (u32)user};
}
static inline v3 phys_tree_box_centre(v3 min, v3 max) {
    return physics_vec3_scale(physics_vec3_add(min, max), 0.5f);
}
static inline v3 phys_tree_centre_of(const PhysTreeNode* n) {
    return phys_tree_box_centre(n->min, n->max);
}
static inline aabb phys_tree_node_box(const PhysTreeNode* n) {
    return aabb{n->min, n->max};
}
// Closed: touching boxes overlap; a NaN overlaps nothing.
static inline u32 phys_tree_box_overlap(const PhysTreeNode* n, v3 min, v3 max) {
    return max.x >= n->min.x && max.y >= n->min.y && max.z >= n->min.z && min.x <= n->max.x && min.y <= n->max.y &&
           min.z <= n->max.z;
}
static inline f32 phys_tree_box_area(v3 min, v3 max) {
    return physics_aabb_surface_area(aabb{min, max});
}
static inline f32 phys_tree_union_area(const PhysTreeNode* n, v3 min, v3 max) {
    return phys_tree_box_area(physics_vec3_min(n->min, min), physics_vec3_max(n->max, max));
}
// Squared distance from a point to a box, 0 inside.
static inline f32 phys_tree_point_dist_sq(const PhysTreeNode* n, v3 p) {
    v3 d = physics_vec3_sub(p, v3{physics_clampf(p.x, n->min.x, n->max.x), physics_clampf(p.y, n->min.y, n->max.y),
                                  physics_clampf(p.z, n->min.z, n->max.z)});
    return d.x * d.x + d.y * d.y + d.z * d.z;
}
// Walk stack size: 3 for a leaf root, else its height + 3.
static inline u32 phys_tree_stack_size(const PhysTree* tree) {
    return phys_tree_node_height(&tree->nodes[0]) + 3;
}
static inline u32 phys_tree_is_empty(const PhysTree* tree) {
    return tree->nodes[0].link == PHYS_TREE_EMPTY_LINK;
}

struct PhysTreeSweep {
    v3 o, e, d;
    v3 min, max;  // the swept box at the current fraction
};

static inline void phys_tree_sweep_box(PhysTreeSweep* s, f32 t) {
    v3 end = physics_vec3_add(s->o, physics_vec3_scale(s->d, t));
    s->min = physics_vec3_sub(physics_vec3_min(s->o, end), s->e);
    s->max = physics_vec3_add(physics_vec3_max(s->o, end), s->e);
}

// The swept box overlaps the node, and the segment passes the three edge-axis tests against the
// node's box grown by the half extents.
static inline u32 phys_tree_sweep_pass(const PhysTreeSweep* s, const PhysTreeNode* n) {
    if (!phys_tree_box_overlap(n, s->min, s->max)) return 0;
    v3 c = phys_tree_centre_of(n);
    v3 h = physics_vec3_add(physics_vec3_scale(physics_vec3_sub(n->max, n->min), 0.5f), s->e);
    v3 r = physics_vec3_sub(s->o, c);
    v3 a = physics_vec3_abs(s->d);
    const v3& d = s->d;
    if (a.y * h.z + a.z * h.y < physics_absf(d.y * r.z - d.z * r.y)) return 0;
    if (a.x * h.z + a.z * h.x < physics_absf(d.z * r.x - d.x * r.z)) return 0;
    if (a.y * h.x + a.x * h.y < physics_absf(d.x * r.y - d.y * r.x)) return 0;
    return 1;
}

// The words that lanes share during a rebuild or a shared enlarge.
static inline u32 phys_atomic_load(const u32* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline void phys_atomic_store(u32* p, u32 v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// ---- Structural operations (physics_tree.cpp) ----

void* phys_tree_realloc(const Allocator* allocator, void* old_block, u64 old_bytes, u64 new_bytes);
// An internal node recomputed from its pair: box, moved bit (OR of the children's), height.
void phys_tree_node_union(PhysTree* tree, u32 node);
// After node `node` moved to its slot: a leaf's proxy, or an internal node's pair, follows it.
void phys_tree_relink(PhysTree* tree, u32 node);
u32 phys_tree_find_sibling(const PhysTree* tree, aabb box);
void phys_tree_swap_nodes(PhysTree* tree, u32 a, u32 b);
void phys_tree_rotate(PhysTree* tree, u32 node);
void phys_tree_insert(PhysTree* tree, PhysTreeNode leaf, u32 rotate);
void phys_tree_remove(PhysTree* tree, u32 proxy);
void phys_tree_free_pair(PhysTree* tree, u32 pair);
void phys_tree_free_proxy(PhysTree* tree, u32 proxy);
// The rebuild's partition of build positions [first, first + count): the count on the left.
u32 phys_tree_split(PhysTree* tree, u32 first, u32 count);
// The same rule over any centres and their order: midpoint of the widest spread of the centres,
// both arrays reordered in step; the count on the left (half of a range that will not split).
u32 phys_tree_partition(v3* centres, u32* order, u32 count);
u32 phys_tree_rebuild(PhysTree* tree, const Allocator* allocator);
i32 phys_tree_task_size(PhysTree* tree, u32 item, const Allocator* allocator);
void phys_tree_layout_tasks(PhysTree* tree, const Allocator* allocator);
u32 phys_tree_rebuild_task(PhysTree* tree, u32 item, const Allocator* allocator);
void phys_tree_rebuild_finish(PhysTree* tree);
void phys_tree_refit(PhysTree* tree, const Allocator* allocator);

// ---- Lifecycle and proxies (physics_tree_walk.cpp) ----

void phys_tree_init(PhysTree* tree, u32 proxy_capacity, const Allocator* allocator);
void phys_tree_destroy(PhysTree* tree);
u32 phys_tree_alloc_proxy(PhysTree* tree, u64 category, u64 user);
u32 phys_tree_alloc_pair(PhysTree* tree);
u32 phys_tree_proxy_create(PhysTree* tree, aabb box, u64 category, u64 user, u32 moved);
void phys_tree_proxy_destroy(PhysTree* tree, u32 proxy);
void phys_tree_proxy_move(PhysTree* tree, u32 proxy, aabb box, u32 moved);
void phys_tree_proxy_enlarge(PhysTree* tree, u32 proxy, aabb box);
void phys_tree_proxy_enlarge_shared(PhysTree* tree, u32 proxy, aabb box);
// The leaf of `proxy` takes `box` and its moved mark, the nodes above it left to
// phys_tree_mark_paths; the leaf's node.
u32 phys_tree_proxy_enlarge_leaf(PhysTree* tree, u32 proxy, aabb box);
// Sets the moved mark on the nodes above `count` leaves, each climb stopping at a node marked
// already, up to PHYS_TREE_CLIMBS of them side by side so that their loads overlap; the marks are
// those of the leaves' climbs one after another. `shared`: other lanes mark the same tree at once.
constexpr u32 PHYS_TREE_CLIMBS = 16;
void phys_tree_mark_paths(PhysTree* tree, const u32* leaves, u32 count, u32 shared);
// Copies a build in with its root at `target`, tree pairs for its pairs and its leaves naming
// `proxies`; 1 when every internal node written lies below its children pair.
u32 phys_tree_copy_build(PhysTree* tree, const PhysTreeBuild* build, const u64* users, const u32* proxies, u32 target,
                         u32 moved);
// A build under the cheapest sibling of its root box, rotating on the way up.
void phys_tree_insert_build(PhysTree* tree, const PhysTreeBuild* build, const u64* categories, const u64* users,
                            u32 moved, u32* out_proxies);
// A build beside the old root under a new root, marked moved; the next rebuild covers everything.
void phys_tree_insert_batch(PhysTree* tree, const PhysTreeBuild* build, const u64* categories, const u64* users,
                            u32* out_proxies);

// ---- Walks ----

// Return 0 to end the walk.
typedef u32 (*PhysTreeQueryFn)(u32 proxy, u64 user, void* context);
// Return the new squared radius (the smaller of it and the current one is kept).
typedef f32 (*PhysTreeSphereFn)(f32 radius_sq, u32 proxy, u64 user, void* context);
// Return 0 to end the cast; a fraction in (0, current] shortens it; anything else is ignored.
typedef f32 (*PhysTreeCastFn)(f32 fraction, u32 proxy, u64 user, void* context);

void physics_tree_query_aabb(const PhysTree* tree, aabb box, u64 mask, u32 all_bits, PhysTreeQueryFn callback,
                             void* context);
f32 physics_tree_query_sphere(const PhysTree* tree, v3 centre, f32 radius_sq, u64 mask, u32 all_bits,
                              PhysTreeSphereFn callback, void* context);
void physics_tree_cast(const PhysTree* tree, v3 start, v3 half_extents, v3 translation, f32 max_fraction, u64 mask,
                       u32 all_bits, PhysTreeCastFn callback, void* context);
void physics_tree_cast_box(const PhysTree* tree, aabb box, v3 translation, f32 max_fraction, u64 mask, u32 all_bits,
                           PhysTreeCastFn callback, void* context);
void physics_tree_cast_segment(const PhysTree* tree, v3 start, v3 translation, f32 max_fraction, u64 mask, u32 all_bits,
                               PhysTreeCastFn callback, void* context);

// ---- Maintenance and the lane driver of a rebuild ----

void phys_tree_clear_moved(PhysTree* tree, const Allocator* allocator);
void phys_tree_refit_marked(PhysTree* tree, const Allocator* allocator);
// The refit of the marks cut for many lanes (an ordered tree only; the result is the sweep's, bit
// for bit). phys_tree_refit_runs cuts the pair slots into about `want` runs of consecutive slots
// and returns their count, 0 when there is nothing to fit or the tree is not ordered
// (phys_tree_refit_marked then does it). Each run is swept backwards on any lane by
// phys_tree_refit_run, which fits the marked nodes whose subtrees lie inside the run and defers
// the others (a child pair past the run, or a deferred child): it writes their indices at
// `deferred`[its first slot...] and returns their count; `late` and `deferred` have room for
// every node, shared by the runs. Once every run is swept, phys_tree_refit_deferred fits the
// deferred nodes and the root. The three may not run beside any other change of the tree.
u32 phys_tree_refit_runs(PhysTree* tree, u32 want);
u32 phys_tree_refit_run(PhysTree* tree, u32 run, u32 runs, u8* late, u32* deferred);
void phys_tree_refit_deferred(PhysTree* tree, u32 runs, const u32* deferred, const u32* counts);
void phys_tree_rebuild_reserve(PhysTree* tree);
// Collects the leaves to rebuild and opens the rebuild to phys_tree_rebuild_work; `leaves` (may be
// null) receives their count before the rebuild opens.
void phys_tree_rebuild_begin(PhysTree* tree, const Allocator* allocator, u32* leaves);
// Bit 0: this call did some work; bit 1: it laid out the tops; bit 2: it installed the new tree.
u32 phys_tree_rebuild_work(PhysTree* tree, const Allocator* allocator);
u32 phys_tree_rebuild_run(PhysTree* tree, const Allocator* allocator);
void phys_tree_rebuild_end(PhysTree* tree);

}  // namespace QV_LEVEL_NS
