// physics_tree.cpp: the structural operations of the AABB tree: insertion at the cheapest sibling
// with rotations, removal, the partial rebuild (planner, task sizes, layout, tasks, join), the
// stack refit and array growth.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Moves a growing array into a larger block; a null old_block makes this a plain first allocation.
// Bytes past old_bytes are not filled in here, and pointers into the old block are dead once it
// returns, so the caller has to store the result and reload anything derived from it.
void* phys_tree_realloc(const Allocator* allocator, void* old_block, u64 old_bytes, u64 new_bytes) {
    void* block = allocator->alloc(allocator->user, new_bytes, 64, 0);
    PHYSICS_ASSERTF(block, "phys_tree: out of memory growing to %", fmt_arg_size(new_bytes));
    if (old_block) {
        __builtin_memcpy(block, old_block, old_bytes < new_bytes ? old_bytes : new_bytes);
        allocator->free(allocator->user, old_block);
    }
    return block;
}

// Recomputes an internal node from its two children, which sit side by side at c and c + 1, so one
// link finds both. The children must be up to date first, hence callers work from the bottom up.
// Children of heights 2 and 4 give height 5.
void phys_tree_node_union(PhysTree* tree, u32 node) {
    PhysTreeNode* n = &tree->nodes[node];
    u32 c = phys_tree_node_child(n);
    const PhysTreeNode* a = &tree->nodes[c];
    const PhysTreeNode* b = &tree->nodes[c + 1];
    n->min = physics_vec3_min(a->min, b->min);
    n->max = physics_vec3_max(a->max, b->max);
    // The moved bit is rebuilt from the children rather than kept: it appears if either child has
    // it and vanishes if neither does. Rebuild and refit skip subtrees whose top lacks the bit, so
    // it has to reach the ancestors.
    n->link = c | ((a->link | b->link) & PHYS_TREE_MOVED);
    u32 ha = phys_tree_node_height(a), hb = phys_tree_node_height(b);
    n->height_or_user = 1 + (ha > hb ? ha : hb);
}

// Only the box; moved marks and heights stay.
static void phys_tree_node_union_box(PhysTree* tree, u32 node) {
    PhysTreeNode* n = &tree->nodes[node];
    u32 c = phys_tree_node_child(n);
    n->min = physics_vec3_min(tree->nodes[c].min, tree->nodes[c + 1].min);
    n->max = physics_vec3_max(tree->nodes[c].max, tree->nodes[c + 1].max);
}

// To be called after a record lands in a different slot. It repairs what points back at the
// record: the proxy for a leaf, the parent entries of the child pair for an internal node.
// parents[node] is left alone because it belongs to the slot, not to the record.
void phys_tree_relink(PhysTree* tree, u32 node) {
    const PhysTreeNode* n = &tree->nodes[node];
    if (phys_tree_is_leaf(n)) {
        tree->proxies[phys_tree_node_index(n)].node = node;
    } else {
        u32 c = phys_tree_node_child(n);
        tree->parents[c] = node;
        tree->parents[c + 1] = node;
    }
}

// One child of the node the sibling search stands at: a leaf may become the best sibling at once;
// an internal child gets the lower bound of any sibling below it (+infinity for a leaf).
static inline void phys_tree_sibling_child(const PhysTreeNode* nodes, u32 c, v3 dmin, v3 dmax, f32 area_d,
                                           f32 inherited, u32* best, f32* best_cost, f32* direct, f32* area,
                                           f32* lower) {
    *direct = phys_tree_union_area(&nodes[c], dmin, dmax);
    *area = 0.0f;
    *lower = __builtin_inff();
    // A leaf's cost is exact: the area of the new parent joining it with the box, plus the growth
    // of the ancestors. The strict comparison keeps the earlier candidate on a tie.
    if (phys_tree_is_leaf(&nodes[c])) {
        if (*direct + inherited < *best_cost) {
            *best = c;
            *best_cost = *direct + inherited;
        }
    } else {
        *area = phys_tree_box_area(nodes[c].min, nodes[c].max);
        *lower = *direct + inherited + physics_minf(area_d - *area, 0.0f);
    }
}

// Finds a cheap node to pair a new box with by following one path down from the root. The cost of
// a candidate is its union area with the box plus the growth of every ancestor. With a root of
// area 10 that grows to 12, pairing at the root costs 12, while a leaf child with union area 5
// costs 5 + (12 - 10) = 7 and wins. Only one child is followed per level, so the result is good
// but not guaranteed to be the cheapest in the tree.
u32 phys_tree_find_sibling(const PhysTree* tree, aabb box) {
    const PhysTreeNode* nodes = tree->nodes;
    if (phys_tree_is_leaf(&nodes[0])) return 0;
    v3 dmin = box.min, dmax = box.max;
    v3 dcentre = phys_tree_box_centre(dmin, dmax);
    f32 area_d = phys_tree_box_area(dmin, dmax);
    u32 best = 0;
    f32 direct = phys_tree_union_area(&nodes[0], dmin, dmax);
    f32 best_cost = direct;
    f32 base = phys_tree_box_area(nodes[0].min, nodes[0].max);
    f32 inherited = 0.0f;
    u32 n = 0;
    for (;;) {
        f32 cost = direct + inherited;
        if (cost < best_cost) {
            best = n;
            best_cost = cost;
        }
        // From here on every candidate lies below n, so each one also pays for n's box growing
        // from base to direct.
        inherited += direct - base;
        u32 c1 = phys_tree_node_child(&nodes[n]), c2 = c1 + 1;
        u32 leaf1 = phys_tree_is_leaf(&nodes[c1]), leaf2 = phys_tree_is_leaf(&nodes[c2]);
        f32 direct1, direct2, area1, area2, lower1, lower2;
        phys_tree_sibling_child(nodes, c1, dmin, dmax, area_d, inherited, &best, &best_cost, &direct1, &area1, &lower1);
        phys_tree_sibling_child(nodes, c2, dmin, dmax, area_d, inherited, &best, &best_cost, &direct2, &area2, &lower2);
        // The descent ends when neither child's lower bound beats the best cost so far. For a box
        // of area 1 and a child of area 6 with union area 8 and inherited cost 2, the bound is 8 +
        // 2 + (1 - 6) = 5, so a best cost of 5 or less rules out that whole subtree.
        if ((leaf1 && leaf2) || (best_cost <= lower1 && best_cost <= lower2)) break;
        // Equal bounds are common when both children already contain the box: the child's own area
        // cancels out and both bounds come to the inherited cost plus the box's area. The nearer
        // centre then decides; from here on lower1 and lower2 hold squared distances, not costs.
        if (lower1 == lower2 && !leaf1) {
            lower1 = physics_vec3_dist_sq(dcentre, phys_tree_centre_of(&nodes[c1]));
            lower2 = physics_vec3_dist_sq(dcentre, phys_tree_centre_of(&nodes[c2]));
        }
        if (lower1 < lower2 && !leaf1) {
            n = c1;
            direct = direct1;
            base = area1;
        } else {
            // A NaN box can leave both bounds unordered; never descend into a leaf.
            if (leaf2) break;
            n = c2;
            direct = direct2;
            base = area2;
        }
    }
    return best;
}

// Exchanges two records together with the subtrees hanging from them; the slots keep their
// parents. Neither node may be an ancestor of the other, or the links would form a cycle. A swap
// can put a node behind its children in the array, which clears tree->ordered until a rebuild
// finishes.
void phys_tree_swap_nodes(PhysTree* tree, u32 a, u32 b) {
    PhysTreeNode t = tree->nodes[a];
    tree->nodes[a] = tree->nodes[b];
    tree->nodes[b] = t;
    phys_tree_relink(tree, a);
    phys_tree_relink(tree, b);
    if (!phys_tree_node_ordered(&tree->nodes[a], a) || !phys_tree_node_ordered(&tree->nodes[b], b)) tree->ordered = 0;
}

// Tries to exchange one child of the node with a grandchild under the other child. The leaves
// below the node stay the same, so its own box does not change; what can shrink is the child that
// receives a new pair. The four possible swaps are compared by that change in area, and nothing
// happens unless one is negative.
void phys_tree_rotate(PhysTree* tree, u32 node) {
    PhysTreeNode* nodes = tree->nodes;
    if (phys_tree_is_leaf(&nodes[node])) return;
    u32 x = phys_tree_node_child(&nodes[node]), y = x + 1;
    const PhysTreeNode* nx = &nodes[x];
    const PhysTreeNode* ny = &nodes[y];
    if (phys_tree_is_leaf(nx) && phys_tree_is_leaf(ny)) return;
    f32 best = 0.0f;
    u32 swap_a = PHYS_TREE_NONE, swap_b = PHYS_TREE_NONE;
    if (!phys_tree_is_leaf(ny)) {
        u32 y1 = phys_tree_node_child(ny), y2 = y1 + 1;
        f32 area_y = phys_tree_box_area(ny->min, ny->max);
        // cost_y1 is the change if y1 leaves and x takes its place, so that y holds x and y2. If y
        // has area 10 and the union of x and y2 has area 7, the cost is -3.
        f32 cost_y1 = phys_tree_union_area(&nodes[y2], nx->min, nx->max) - area_y;
        f32 cost_y2 = phys_tree_union_area(&nodes[y1], nx->min, nx->max) - area_y;
        if (cost_y2 < physics_minf(cost_y1, 0.0f)) {
            swap_a = x;
            swap_b = y2;
            best = cost_y2;
        } else if (cost_y1 < 0.0f) {
            swap_a = x;
            swap_b = y1;
            best = cost_y1;
        }
    }
    if (!phys_tree_is_leaf(nx)) {
        u32 x1 = phys_tree_node_child(nx), x2 = x1 + 1;
        f32 area_x = phys_tree_box_area(nx->min, nx->max);
        f32 cost_x1 = phys_tree_union_area(&nodes[x2], ny->min, ny->max) - area_x;
        f32 cost_x2 = phys_tree_union_area(&nodes[x1], ny->min, ny->max) - area_x;
        // best is still zero if no swap under y helped, so a swap under x has to shrink x and also
        // beat the gain already found.
        if (cost_x2 < physics_minf(best, cost_x1)) {
            swap_a = y;
            swap_b = x2;
        } else if (cost_x1 < best) {
            swap_a = y;
            swap_b = x1;
        }
    }
    if (swap_a == PHYS_TREE_NONE) return;
    phys_tree_swap_nodes(tree, swap_a, swap_b);
    // The node that received the child of `node` lost a grandchild: its pair changed.
    phys_tree_node_union(tree, swap_a ^ 1u);
}

// Adds a leaf by turning the chosen sibling's slot into the new parent. With sibling 5 and new
// pair 12, the record in 5 moves to 12, the leaf goes to 13 and slot 5 links to 12. The link from
// the node above 5 therefore stays valid.
void phys_tree_insert(PhysTree* tree, PhysTreeNode leaf, u32 rotate) {
    tree->change_stamp = 0;
    if (phys_tree_is_empty(tree)) {
        tree->nodes[0] = leaf;
        tree->parents[0] = PHYS_TREE_NONE;
        tree->proxies[phys_tree_node_index(&leaf)].node = 0;
        return;
    }
    u32 s = phys_tree_find_sibling(tree, aabb{leaf.min, leaf.max});
    u32 p = phys_tree_alloc_pair(tree);
    // Read after phys_tree_alloc_pair so that the pointer is current whatever that call does to
    // the array.
    PhysTreeNode* nodes = tree->nodes;
    nodes[p] = nodes[s];
    nodes[p + 1] = leaf;
    tree->parents[p] = s;
    tree->parents[p + 1] = s;
    phys_tree_relink(tree, p);
    phys_tree_relink(tree, p + 1);
    nodes[s].link = p;  // internal; the union below sets the moved bit and height
    phys_tree_node_union(tree, s);
    // The new pair has to lie after its parent, and the record moved into p must still come before
    // its own children. A pair taken from a low index can break either condition.
    if (p <= s || !phys_tree_node_ordered(&nodes[p], p)) tree->ordered = 0;
    // Runs from the new parent up to the root, since each box, height and moved bit depends on the
    // level below. The rotation comes before the union because it can change the heights and moved
    // bits of n's children.
    for (u32 n = s; n != PHYS_TREE_NONE; n = tree->parents[n]) {
        if (rotate) phys_tree_rotate(tree, n);
        phys_tree_node_union(tree, n);
    }
}

// Pushes the pair onto a free list threaded through parents[pair], so the first slot's parent
// entry is a list link while the pair is free.
void phys_tree_free_pair(PhysTree* tree, u32 pair) {
    tree->nodes[pair + 1] = phys_tree_node_empty();
    tree->nodes[pair] = tree->nodes[pair + 1];
    tree->parents[pair] = tree->free_pair;
    tree->parents[pair + 1] = PHYS_TREE_NONE;
    tree->free_pair = pair;
}

// Releases the proxy slot alone; the nodes are not touched, which is the job of phys_tree_remove.
void phys_tree_free_proxy(PhysTree* tree, u32 proxy) {
    tree->proxies[proxy].node = PHYS_TREE_NONE;
    tree->proxies[proxy].next_free = tree->free_proxy;
    tree->proxy_count--;
    tree->free_proxy = proxy;
}

// Takes a proxy's leaf out of the tree; the proxy must be in it. The sibling's record moves up
// into the parent's slot, so the link from the grandparent needs no change. For leaf 13 the
// sibling is 13 ^ 1 = 12 and the freed pair starts at 13 & ~1 = 12. A leaf at slot 0 is the whole
// tree, so there is no pair to free.
void phys_tree_remove(PhysTree* tree, u32 proxy) {
    tree->change_stamp = 0;
    u32 n = tree->proxies[proxy].node;
    if (n == 0) {
        tree->nodes[0] = phys_tree_node_empty();
        return;
    }
    u32 parent = tree->parents[n];
    tree->nodes[parent] = tree->nodes[n ^ 1u];
    phys_tree_relink(tree, parent);
    phys_tree_free_pair(tree, n & ~1u);
    for (u32 q = tree->parents[parent]; q != PHYS_TREE_NONE; q = tree->parents[q]) {
        PhysTreeNode before = tree->nodes[q];
        phys_tree_node_union(tree, q);
        // A node depends on nothing but its children, so once a union leaves a record unchanged,
        // the ancestors cannot change either.
        if (__builtin_memcmp(&before, &tree->nodes[q], sizeof before) == 0) break;
    }
}

// ---- Rebuild ----

u32 phys_tree_split(PhysTree* tree, u32 first, u32 count) {
    // Offsetting both arrays keeps centres and order in step. The result is relative to first, so
    // callers add first to get an absolute split position.
    return phys_tree_partition(tree->build_centres + first, tree->build_order + first, count);
}

// Splits the centres at the midpoint of their longest axis, permuting order alongside, and returns
// the size of the left part. For a count of 2 or more with ordinary coordinates both parts are
// non-empty, which is what makes the repeated splitting end. Centres 1, 9, 2, 8 split at 5, become
// 1, 2, 9, 8 and return 2.
u32 phys_tree_partition(v3* centres, u32* order, u32 count) {
    if (count <= 2) return count / 2;
    v3 lo = centres[0], hi = centres[0];
    for (u32 i = 1; i < count; i++) {
        lo = physics_vec3_min(lo, centres[i]);
        hi = physics_vec3_max(hi, centres[i]);
    }
    v3 e = physics_vec3_sub(hi, lo);
    u32 axis = (e.x >= e.y && e.x >= e.z) ? 0u : (e.y >= e.z ? 1u : 2u);
    f32 split = (physics_vec3_component(lo, axis) + physics_vec3_component(hi, axis)) * 0.5f;
    u32 i = 0, j = count;
    for (;;) {
        while (i < j && physics_vec3_component(centres[i], axis) < split) i++;
        while (i < j && physics_vec3_component(centres[j - 1], axis) >= split) j--;
        if (i >= j) break;
        // Here the element at i belongs on the right and the one at j - 1 on the left, so a single
        // swap settles both.
        v3 tc = centres[i];
        centres[i] = centres[j - 1];
        centres[j - 1] = tc;
        u32 to = order[i];
        order[i] = order[j - 1];
        order[j - 1] = to;
        i++;
        j--;
    }
    // If everything fell on one side, as when all centres coincide, the range is halved by
    // position instead: 6 equal centres give 3.
    return (i == 0 || i == count) ? count / 2 : i;
}

// A build leaf is either a real leaf or the top of an old subtree that is kept whole. Each stands
// for at least one proxy, so there can be no more of them than proxies. Partitioning later
// permutes build_centres and build_order, while build_boxes stays in the order of adding.
static void phys_tree_build_leaf_add(PhysTree* tree, u32* count, const PhysTreeNode* node) {
    PHYSICS_ASSERTF((i32)*count < tree->proxy_count, "phys_tree_rebuild: % build leaves for % proxies",
                    fmt_arg(*count + 1), fmt_arg(tree->proxy_count));
    PhysTreeNode rec = *node;
    rec.link &= ~PHYS_TREE_MOVED;
    tree->build_boxes[*count] = rec;
    tree->build_centres[*count] = phys_tree_centre_of(&rec);
    tree->build_order[*count] = *count;
    (*count)++;
}

struct PhysTreeTopFrame {
    u32 top;
    u32 first;
    u32 split;
    u32 end;
    // Counts the sides already handled: 0 means [first, split) is next, 1 means [split, end), and
    // 2 means the frame can be popped.
    u32 state;
};

// Starts a rebuild and returns the number of build leaves, or 0 if there is nothing to do.
// Afterwards each item needs its size from phys_tree_task_size stored in build_items, then
// phys_tree_layout_tasks runs, then every item goes through phys_tree_rebuild_task. Until the last
// task finishes, tree->nodes is only partly written and must not be queried.
u32 phys_tree_rebuild(PhysTree* tree, const Allocator* allocator) {
    tree->item_count = 0;
    if (tree->proxy_count == 0) return 0;
    const PhysTreeNode* root = &tree->nodes[0];
    if (!phys_tree_is_moved(root) && tree->ordered && !tree->needs_rebuild) return 0;
    tree->change_stamp = 0;
    PHYSICS_ASSERT(tree->spare_nodes && (i32)tree->scratch_capacity >= tree->proxy_count,
                   "phys_tree_rebuild: call phys_tree_rebuild_reserve first");
    u32 stack_size = phys_tree_stack_size(tree);
    u32* stack = (u32*)allocator->alloc(allocator->user, sizeof(u32) * stack_size, 4, 0);
    u32 all = tree->needs_rebuild;
    u32 n = 0;
    // Opens the nodes on moved paths and stops at leaves and unmoved subtrees, which are reused as
    // they are. With needs_rebuild set, every internal node is opened.
    if (!phys_tree_is_leaf(root) && (all || phys_tree_is_moved(root))) {
        u32 top = 0;
        stack[top++] = phys_tree_node_child(root);
        while (top) {
            u32 pair = stack[--top];
            for (u32 k = 0; k < 2; k++) {
                const PhysTreeNode* node = &tree->nodes[pair + k];
                if (!phys_tree_is_leaf(node) && (all || phys_tree_is_moved(node))) {
                    PHYSICS_ASSERT(top < stack_size, "phys_tree_rebuild: walk past the tree's height");
                    stack[top++] = phys_tree_node_child(node);
                } else {
                    phys_tree_build_leaf_add(tree, &n, node);
                }
            }
        }
    } else {
        // Reached when the root is a leaf, or when nothing moved but the array is out of order. In
        // the second case the whole tree becomes one build leaf, and copying it restores the
        // order.
        phys_tree_build_leaf_add(tree, &n, root);
    }
    tree->old_nodes = tree->nodes;
    tree->nodes = tree->spare_nodes;
    tree->spare_nodes = nullptr;
    // Kept because the tasks size their stacks from it, and the root of the new array, which would
    // give the height, is not written yet.
    tree->height_saved = stack_size;
    // Slot 1 stays unused so that each pair starts at an even index, which the sibling and pair
    // arithmetic relies on.
    tree->nodes[1] = phys_tree_node_empty();
    tree->parents[0] = PHYS_TREE_NONE;
    tree->parents[1] = PHYS_TREE_NONE;
    tree->top_count = 0;
    // A small build is one task with no top nodes; top_count == 0 tells the layout and the finish
    // step so.
    if (n <= PHYS_TREE_TASK_LEAVES) {
        tree->build_items[0] = PhysTreeBuildItem{0, 0, n, 0, 0};
        tree->item_count = 1;
        return n;
    }
    // Split the top on this lane until every range is small enough to be one task.
    PhysTreeTopFrame* frames = (PhysTreeTopFrame*)allocator->alloc(allocator->user, sizeof(PhysTreeTopFrame) * n, 4, 0);
    u32 depth = 0;
    tree->build_tops[0] = PhysTreeTop{{0, 0}, 0, 0};
    tree->top_count = 1;
    frames[depth++] = PhysTreeTopFrame{0, 0, phys_tree_split(tree, 0, n), n, 0};
    while (depth) {
        PhysTreeTopFrame* f = &frames[depth - 1];
        if (f->state == 2) {
            depth--;
            continue;
        }
        u32 slot = f->state++;
        u32 first = slot ? f->split : f->first;
        u32 end = slot ? f->end : f->split;
        u32 top = f->top;
        if (end - first <= PHYS_TREE_TASK_LEAVES) {
            u32 item = tree->item_count++;
            tree->build_items[item] = PhysTreeBuildItem{0, first, end, 0, 0};
            // The high bit tells a task from another top node: item 3 is stored as 0x80000003.
            tree->build_tops[top].children[slot] = item | 0x80000000u;
        } else {
            // A child top gets a higher index than its parent, which lets phys_tree_rebuild_finish
            // work bottom-up by counting down.
            u32 child = tree->top_count++;
            tree->build_tops[child] = PhysTreeTop{{0, 0}, 0, 0};
            tree->build_tops[top].children[slot] = child;
            frames[depth++] = PhysTreeTopFrame{child, first, first + phys_tree_split(tree, first, end - first), end, 0};
        }
    }
    return n;
}

// Internal nodes of the whole subtree under an internal build leaf, each of which needs a pair.
static u32 phys_tree_subtree_internal(const PhysTree* tree, const PhysTreeNode* root, u32* stack) {
    // Walks old_nodes, since by now tree->nodes is the array being filled.
    if (phys_tree_is_leaf(root)) return 0;
    u32 count = 1, top = 0;
    stack[top++] = phys_tree_node_child(root);
    while (top) {
        u32 pair = stack[--top];
        for (u32 k = 0; k < 2; k++) {
            const PhysTreeNode* node = &tree->old_nodes[pair + k];
            if (phys_tree_is_leaf(node)) continue;
            count++;
            PHYSICS_ASSERT(top < tree->height_saved, "phys_tree_rebuild: size walk past the tree's height");
            stack[top++] = phys_tree_node_child(node);
        }
    }
    return count;
}

// Returns how many node slots the item needs beyond its root slot, which comes from the layout.
i32 phys_tree_task_size(PhysTree* tree, u32 item, const Allocator* allocator) {
    const PhysTreeBuildItem* it = &tree->build_items[item];
    u32* stack = (u32*)allocator->alloc(allocator->user, sizeof(u32) * tree->height_saved, 4, 0);
    // Joining k build leaves takes k - 1 internal nodes with one pair each, and a reused subtree
    // adds a pair for each of its internal nodes. Three build leaves, one of them a subtree with 4
    // internal nodes, need 2 * 2 + 2 * 4 = 12 slots. The range is never empty, so the subtraction
    // cannot wrap.
    u32 size = 2 * (it->end - it->first - 1);
    for (u32 pos = it->first; pos < it->end; pos++)
        size += 2 * phys_tree_subtree_internal(tree, &tree->build_boxes[tree->build_order[pos]], stack);
    return (i32)size;
}

// Gives every task a root slot and its own block of node slots, so tasks can write side by side
// without overlapping. It needs the final size of each item.
void phys_tree_layout_tasks(PhysTree* tree, const Allocator* allocator) {
    if (tree->top_count == 0) {
        tree->build_items[0].root = 0;
        tree->build_items[0].first_node = 2;
        tree->built_nodes = (u32)tree->build_items[0].size + 2;
        return;
    }
    PhysTreeTop* tops = tree->build_tops;
    tops[0].node = 0;
    tops[0].pair = 2;
    tree->parents[2] = 0;
    tree->parents[3] = 0;
    u32 next = 4;
    struct Frame {
        u32 top;
        i32 slot;
    };
    Frame* stack = (Frame*)allocator->alloc(allocator->user, sizeof(Frame) * tree->top_count, 4, 0);
    u32 depth = 0;
    // Slots are handed out depth first, so children land after their parents. For one top node
    // whose tasks need 6 and 4 slots, the pair is 2 and 3, the blocks are 4 to 9 and 10 to 13, and
    // built_nodes is 14.
    stack[depth++] = Frame{0, 0};
    while (depth) {
        Frame* f = &stack[depth - 1];
        if (f->slot == 2) {
            depth--;
            continue;
        }
        u32 slot = (u32)f->slot++;
        u32 child = tops[f->top].children[slot];
        u32 node = tops[f->top].pair + slot;
        if (child & 0x80000000u) {
            PhysTreeBuildItem* it = &tree->build_items[child & 0x7FFFFFFFu];
            it->root = node;
            it->first_node = next;
            next += (u32)it->size;
        } else {
            tops[child].node = node;
            tops[child].pair = next;
            tree->parents[next] = node;
            tree->parents[next + 1] = node;
            next += 2;
            stack[depth++] = Frame{child, 0};
        }
    }
    tree->built_nodes = next;
}

// A whole subtree of the old array copied under `dest`, pairs taken from the task's block.
static void phys_tree_copy_subtree(PhysTree* tree, const PhysTreeNode* root, u32 dest, u32* next, u32* stack) {
    // Boxes and heights are copied as they stand, so no union is needed afterwards; only child
    // links, parents and proxies are renumbered.
    PhysTreeNode* nodes = tree->nodes;
    nodes[dest] = *root;
    nodes[dest].link &= ~PHYS_TREE_MOVED;
    u32 old_pair = phys_tree_node_child(root);
    u32 new_pair = *next;
    *next += 2;
    phys_tree_node_set_child(&nodes[dest], new_pair);
    tree->parents[new_pair] = dest;
    tree->parents[new_pair + 1] = dest;
    u32 top = 0;
    for (;;) {
        u32 follow_old = PHYS_TREE_NONE, follow_new = 0;
        for (u32 k = 0; k < 2; k++) {
            const PhysTreeNode* src = &tree->old_nodes[old_pair + k];
            u32 d = new_pair + k;
            nodes[d] = *src;
            nodes[d].link &= ~PHYS_TREE_MOVED;
            if (phys_tree_is_leaf(src)) {
                tree->proxies[phys_tree_node_index(src)].node = d;
                continue;
            }
            // The pair for an internal child is reserved as soon as the child is written, so it
            // comes after the child in the array. Child 0 is followed directly and child 1 waits
            // on the stack.
            u32 q = *next;
            *next += 2;
            phys_tree_node_set_child(&nodes[d], q);
            tree->parents[q] = d;
            tree->parents[q + 1] = d;
            if (k == 0) {
                follow_old = phys_tree_node_child(src);
                follow_new = q;
            } else {
                PHYSICS_ASSERT(top + 2 <= 2 * tree->height_saved,
                               "phys_tree_rebuild: copy stack past the tree's height");
                stack[top++] = phys_tree_node_child(src);
                stack[top++] = q;
            }
        }
        if (follow_old != PHYS_TREE_NONE) {
            old_pair = follow_old;
            new_pair = follow_new;
        } else if (top) {
            // Popped in the reverse of the push order: new pair first, then old.
            new_pair = stack[--top];
            old_pair = stack[--top];
        } else {
            break;
        }
    }
}

static void phys_tree_place_leaf(PhysTree* tree, u32 pos, u32 dest, u32* next, u32* stack) {
    // build_order turns a position in the partitioned range into the index of the record. A real
    // leaf uses no slots from the block; a subtree advances next by its pairs. The caller has
    // already set the parent of dest.
    const PhysTreeNode* rec = &tree->build_boxes[tree->build_order[pos]];
    if (phys_tree_is_leaf(rec)) {
        tree->nodes[dest] = *rec;
        tree->proxies[phys_tree_node_index(rec)].node = dest;
    } else {
        phys_tree_copy_subtree(tree, rec, dest, next, stack);
    }
}

struct PhysTreeTaskFrame {
    u32 node;
    u32 pair;
    u32 first;
    u32 split;
    u32 end;
    u32 state;
};

// Builds one item's part of the tree in its own block. Tasks may run in parallel after the layout:
// each writes its own slots, its own range of the build arrays and the proxies of its own leaves.
// Returns 1 on the lane that completes the last task and joins the tree, and 0 on the others.
// copies_done has to start at zero for the batch.
u32 phys_tree_rebuild_task(PhysTree* tree, u32 item, const Allocator* allocator) {
    // Through the lane runtime's zone table: the profiler records it when it is installed and running.
    LaneZone zone;
    lane_zone_begin(&zone, "phys_s3_tree_task");
    const PhysTreeBuildItem it = tree->build_items[item];
    u32* copy_stack = (u32*)allocator->alloc(allocator->user, sizeof(u32) * 2 * tree->height_saved, 4, 0);
    u32 next = it.first_node;
    u32 count = it.end - it.first;
    if (count == 1) {
        phys_tree_place_leaf(tree, it.first, it.root, &next, copy_stack);
    } else {
        PhysTreeTaskFrame* frames =
            (PhysTreeTaskFrame*)allocator->alloc(allocator->user, sizeof(PhysTreeTaskFrame) * count, 4, 0);
        u32 pair = next;
        next += 2;
        tree->parents[pair] = it.root;
        tree->parents[pair + 1] = it.root;
        // The union on popping the frame finds the children through this link, so it must be set
        // first.
        tree->nodes[it.root].link = pair;
        u32 depth = 0;
        frames[depth++] =
            PhysTreeTaskFrame{it.root, pair, it.first, it.first + phys_tree_split(tree, it.first, count), it.end, 0};
        while (depth) {
            PhysTreeTaskFrame* f = &frames[depth - 1];
            if (f->state == 2) {
                // Both sides are complete at this point, so boxes, heights and moved bits are
                // gathered from the bottom up.
                phys_tree_node_union(tree, f->node);
                depth--;
                continue;
            }
            u32 slot = f->state++;
            u32 first = slot ? f->split : f->first;
            u32 end = slot ? f->end : f->split;
            u32 child = f->pair + slot;
            if (end - first == 1) {
                phys_tree_place_leaf(tree, first, child, &next, copy_stack);
            } else {
                u32 cp = next;
                next += 2;
                tree->parents[cp] = child;
                tree->parents[cp + 1] = child;
                tree->nodes[child].link = cp;
                frames[depth++] =
                    PhysTreeTaskFrame{child, cp, first, first + phys_tree_split(tree, first, end - first), end, 0};
            }
        }
    }
    // The block ends where the next task's may begin, so the slots used must match the computed
    // size exactly.
    PHYSICS_ASSERTF(next == it.first_node + (u32)it.size, "phys_tree_rebuild: task % wrote % nodes, sized %",
                    fmt_arg(item), fmt_arg(next - it.first_node), fmt_arg(it.size));
    lane_zone_end(&zone);
    // The lane that finishes the last task sees every other task's writes through this counter.
    i32 done = __atomic_add_fetch(&tree->copies_done, 1, __ATOMIC_ACQ_REL);
    if ((u32)done != tree->item_count) return 0;
    phys_tree_rebuild_finish(tree);
    return 1;
}

// Joins the finished tasks under the top nodes and makes the new array current. It must run once,
// after every task. With a single task the loop does nothing, as that task has already written the
// root.
void phys_tree_rebuild_finish(PhysTree* tree) {
    for (u32 t = tree->top_count; t-- > 0;) {
        PhysTreeTop* top = &tree->build_tops[t];
        tree->nodes[top->node].link = top->pair;
        phys_tree_node_union(tree, top->node);
    }
    tree->node_count = tree->built_nodes;
    // The old array becomes the spare for the next rebuild.
    tree->spare_nodes = tree->old_nodes;
    tree->old_nodes = nullptr;
    // The new array has no holes, and the old free list ran through parents, which the rebuild has
    // overwritten.
    tree->free_pair = PHYS_TREE_NONE;
    tree->ordered = 1;
    tree->needs_rebuild = 0;
}

// Refreshes the boxes above moved leaves without changing the tree's shape. It relies on the moved
// bit being set on every ancestor of such a leaf, and leaves the bits in place, so a later rebuild
// still finds the same paths.
void phys_tree_refit(PhysTree* tree, const Allocator* allocator) {
    if (phys_tree_is_leaf(&tree->nodes[0])) return;
    const u32 revisit = 0x80000000u;
    // Each level pops one entry and pushes three, a net gain of two, so height h needs 2h + 1
    // entries; the rest is slack. Height 3 gives a stack of 15.
    u32 size = 2 * phys_tree_node_height(&tree->nodes[0]) + 9;
    u32* stack = (u32*)allocator->alloc(allocator->user, sizeof(u32) * size, 4, 0);
    u32 top = 0;
    stack[top++] = 0;
    while (top) {
        u32 v = stack[--top];
        if (v & revisit) {
            phys_tree_node_union_box(tree, v & ~revisit);
            continue;
        }
        const PhysTreeNode* n = &tree->nodes[v];
        if (phys_tree_is_leaf(n) || !phys_tree_is_moved(n)) continue;
        PHYSICS_ASSERT(top + 3 <= size, "phys_tree_refit: stack past the tree's height");
        u32 c = phys_tree_node_child(n);
        // The marked entry goes below both children, so it is popped after their subtrees are done
        // and their boxes are final.
        stack[top++] = v | revisit;
        stack[top++] = c;
        stack[top++] = c + 1;
    }
}

}  // namespace QV_LEVEL_NS
