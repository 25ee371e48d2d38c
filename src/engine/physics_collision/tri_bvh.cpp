// tri_bvh.cpp: the four-wide triangle tree (build, box query, segment walk), mesh edge flags and
// the box/triangle separating-axis test.
#include "engine/physics_collision/tri_bvh.h"

#include "engine/physics_collision/physics_vec.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Triangles are split top-down into a two-way tree, which is then folded into nodes of up to four
// lanes. Splitting permutes the primitive records in place, so a leaf is a run of the order array,
// which maps back to the caller's triangle indices. The two walks take the finished nodes with
// their node_count and depth, size their stacks from that depth, and pass leaf runs to a callback
// without testing triangles themselves. The edge flags and the box/triangle test use no tree and
// work straight from vertices. Working arrays come from temporary arenas that are released before
// return.
static constexpr f32 TRI_BVH_INF = __builtin_inff();

// ---- Build helpers ----

aabb* aabb_empty(aabb* out) {
    out->min = v3{TRI_BVH_INF, TRI_BVH_INF, TRI_BVH_INF};
    out->max = v3{-TRI_BVH_INF, -TRI_BVH_INF, -TRI_BVH_INF};
    return out;
}

// A flat box still has area (2 x 3 x 0 gives 12), but an inverted box gives infinity, not 0,
// because minus infinity times itself is positive. Test for emptiness by count, as bvh_split_sah
// does.
f32 aabb_surface_area(aabb box) {
    v3 d = physics_vec3_sub(box.max, box.min);
    return 2.0f * (d.x * d.y + d.y * d.z + d.z * d.x);
}

f32 vec3_axis(v3 v, i32 axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

// The box's own value stays when the new one is NaN (the comparison fails toward the second
// operand): one triangle with a NaN corner must not unseat the bounds already gathered.
static void bvh_box_grow(aabb* box, v3 lo, v3 hi) {
    box->min = physics_vec3_min(lo, box->min);
    box->max = physics_vec3_max(hi, box->max);
}

// With count 0 the result stays the inverted box of aabb_empty.
aabb* bvh_bounds(aabb* out, const BvhPrimitive* primitives, u32 count) {
    aabb_empty(out);
    for (u32 i = 0; i < count; i++) bvh_box_grow(out, primitives[i].min, primitives[i].max);
    return out;
}

// Splits choose their axis from the spread of centroids, not of boxes: a few large triangles would
// stretch the box along an axis on which the centroids cannot be told apart.
static aabb bvh_centroid_bounds(const BvhPrimitive* primitives, u32 count) {
    aabb box;
    aabb_empty(&box);
    for (u32 i = 0; i < count; i++) bvh_box_grow(&box, primitives[i].centroid, primitives[i].centroid);
    return box;
}

// Expects the primitives already arranged, since it only measures the first left_count and the
// rest. Both boxes are recomputed from the primitives, so they are right for whatever order the
// caller left.
static void bvh_split_halves(BvhSplit* out, const BvhPrimitive* primitives, u32 count, u32 left_count) {
    bvh_bounds(&out->left, primitives, left_count);
    bvh_bounds(&out->right, primitives + left_count, count - left_count);
    out->left_count = left_count;
}

static void bvh_swap(BvhPrimitive* a, BvhPrimitive* b) {
    BvhPrimitive t = *a;
    *a = *b;
    *b = t;
}

// Cuts the range by its present order without sorting or moving anything; axis 0 only marks the
// split as valid. 7 primitives become 3 and 4.
BvhSplit* bvh_split_median(BvhSplit* out, BvhPrimitive* primitives, u32 count) {
    bvh_split_halves(out, primitives, count, count / 2);
    out->axis = 0;
    return out;
}

// Partitions the range in place around the middle of the centroid bounds on their widest axis. It
// always reports an axis of 0 or more, so tri_bvh_build never makes an unsplit leaf of more than
// four triangles from it.
BvhSplit* bvh_split_midpoint(BvhSplit* out, BvhPrimitive* primitives, u32 count) {
    aabb c = bvh_centroid_bounds(primitives, count);
    v3 e = physics_vec3_sub(c.max, c.min);
    // Ties go to the lower axis: a spread of (2, 2, 1) picks x.
    i32 axis = (e.x >= e.y && e.x >= e.z) ? 0 : e.y >= e.z ? 1 : 2;
    f32 mid = (vec3_axis(c.min, axis) + vec3_axis(c.max, axis)) / 2.0f;
    u32 i = 0, j = count;  // [i, j) is still unsorted
    for (;;) {
        while (i < j && vec3_axis(primitives[i].centroid, axis) < mid) i++;
        while (j > i && !(vec3_axis(primitives[j - 1].centroid, axis) < mid)) j--;
        // Both scans have stopped here. If anything is left, the item at i belongs right and the
        // one at j - 1 belongs left, so they are two different items and are swapped; otherwise i
        // equals j and is the size of the left side.
        if (j - i < 2) break;
        bvh_swap(&primitives[i], &primitives[j - 1]);
        i++;
        j--;
    }
    u32 l = i;
    // When all centroids coincide, none lies below mid and the left side is empty. Cutting by
    // count instead keeps the build going down, as an empty child would leave its sibling with the
    // same range again.
    if (l == 0 || l == count - 1) l = count / 2;
    bvh_split_halves(out, primitives, count, l);
    out->axis = axis;
    return out;
}

// Bin of a centroid coordinate, clamped in float so that a NaN or an overflowing product converts
// to a bin in range.
static u32 bvh_sah_bin(f32 value, f32 lo, f32 scale) {
    return (u32)physics_clampf((value - lo) * scale, 0.0f, 7.0f);
}

// Picks the cheapest of up to 21 cuts, seven planes between eight bins on each of three axes, with
// surface area times primitive count summed over both sides as the cost. When no cut qualifies it
// returns axis -1 with left_count 0 and leaves the primitives unmoved; the caller must check the
// axis before using the rest.
BvhSplit* bvh_split_sah(BvhSplit* out, BvhPrimitive* primitives, u32 count) {
    aabb c = bvh_centroid_bounds(primitives, count);
    f32 best_cost = TRI_BVH_INF;
    i32 best_axis = -1;
    u32 best_plane = 0, best_left = 0;
    aabb best_l, best_r;
    for (i32 axis = 0; axis < 3; axis++) {
        f32 lo = vec3_axis(c.min, axis);
        f32 extent = vec3_axis(c.max, axis) - lo;
        // Centroids this close together are not worth binning on this axis. The negated test also
        // skips a NaN extent and the negative one left when no centroid was usable.
        if (!(extent >= 0.005f)) continue;
        // Just under 8, so that the largest centroid lands in bin 7 rather than 8. With lo 0 and
        // extent 4 the scale is about 2: a centroid at 1.2 goes to bin 2 and one at 4 to bin 7.
        f32 scale = 7.999999f / extent;
        u32 counts[8] = {};
        aabb boxes[8];
        for (u32 b = 0; b < 8; b++) aabb_empty(&boxes[b]);
        for (u32 i = 0; i < count; i++) {
            u32 b = bvh_sah_bin(vec3_axis(primitives[i].centroid, axis), lo, scale);
            counts[b]++;
            // Bins are chosen by centroid but grow by the whole triangle box, so the boxes of two
            // sides may overlap while each primitive is counted once.
            bvh_box_grow(&boxes[b], primitives[i].min, primitives[i].max);
        }
        // Plane k puts bins 0 to k on the left and k + 1 to 7 on the right.
        for (u32 k = 0; k < 7; k++) {
            aabb lb, rb;
            aabb_empty(&lb);
            aabb_empty(&rb);
            u32 lc = 0, rc = 0;
            for (u32 b = 0; b <= k; b++) {
                lc += counts[b];
                bvh_box_grow(&lb, boxes[b].min, boxes[b].max);
            }
            for (u32 b = k + 1; b < 8; b++) {
                rc += counts[b];
                bvh_box_grow(&rb, boxes[b].min, boxes[b].max);
            }
            // A cut with an empty side separates nothing and would give the build a child without
            // primitives.
            if (lc == 0 || rc == 0) continue;
            f32 cost = aabb_surface_area(lb) * (f32)lc + aabb_surface_area(rb) * (f32)rc;
            // Strictly less: equal costs keep the earlier axis and plane, which makes the result
            // repeatable, and a NaN cost is never chosen.
            if (cost < best_cost) {
                best_cost = cost;
                best_axis = axis;
                best_plane = k;
                best_left = lc;
                best_l = lb;
                best_r = rb;
            }
        }
    }
    out->axis = best_axis;
    out->left_count = 0;
    if (best_axis < 0) {
        aabb_empty(&out->left);
        aabb_empty(&out->right);
        return out;
    }
    // lo and scale must be formed exactly as in the binning pass. Then each primitive falls in the
    // same bin again, and the number moved to the front equals best_left, the count the boxes were
    // measured with.
    f32 lo = vec3_axis(c.min, best_axis);
    f32 scale = 7.999999f / (vec3_axis(c.max, best_axis) - lo);
    u32 front = 0;
    for (u32 i = 0; i < count; i++)
        if (bvh_sah_bin(vec3_axis(primitives[i].centroid, best_axis), lo, scale) <= best_plane)
            bvh_swap(&primitives[i], &primitives[front++]);
    out->left = best_l;
    out->right = best_r;
    out->left_count = best_left;
    return out;
}

// Unused lanes keep an inverted box and a child value with the leaf bit set, so readers must
// honour child_count and not follow them.
void bvh_node_init(TriBvhNode* node) {
    for (u32 l = 0; l < 4; l++) {
        node->min_x[l] = node->min_y[l] = node->min_z[l] = TRI_BVH_INF;
        node->max_x[l] = node->max_y[l] = node->max_z[l] = -TRI_BVH_INF;
        node->children[l] = 0xFFFFFFFFu;
    }
    node->child_count = 0;
    node->zero[0] = node->zero[1] = node->zero[2] = 0;
}

// Bit 31 marks a leaf, the bits from 27 up hold count - 1, and bits 0-26 hold the first position
// in the order array. First 40 with count 3 gives 0x90000028. The count must be 1 to 8, because
// bvh_leaf_count reads back three bits.
u32 bvh_leaf_ref(u32 first, u32 count) {
    return 0x80000000u | ((count - 1) << 27) | (first & 0x07FFFFFFu);
}

// Leaves child_count alone; the caller sets it, and the lane stays invisible to the walks until it
// is below that count.
void bvh_node_set_child(TriBvhNode* node, u32 lane, aabb box, u32 reference) {
    node->min_x[lane] = box.min.x;
    node->min_y[lane] = box.min.y;
    node->min_z[lane] = box.min.z;
    node->max_x[lane] = box.max.x;
    node->max_y[lane] = box.max.y;
    node->max_z[lane] = box.max.z;
    node->children[lane] = reference;
}

// Bit l is set when lane l meets the query box, touching included; a NaN bound fails its
// comparison and clears the bit. The lane count is tested too, since an infinite query box would
// otherwise match the inverted boxes of unused lanes.
u32 bvh_node_overlap_mask(const TriBvhNode* node, v3 qmin, v3 qmax) {
    u32 mask = 0;
    for (u32 l = 0; l < 4; l++) {
        u32 hit = qmin.x <= node->max_x[l] && node->min_x[l] <= qmax.x && qmin.y <= node->max_y[l] &&
                  node->min_y[l] <= qmax.y && qmin.z <= node->max_z[l] && node->min_z[l] <= qmax.z &&
                  l < node->child_count;
        mask |= hit << l;
    }
    return mask;
}

// ---- Build ----

static aabb bvh_build_box(const BvhBuildNode* n) {
    return aabb{n->min, n->max};
}

// A pending range of primitives and the build node that will describe it.
struct BvhBuildEntry {
    u32 node, first, count;
};

// A build node waiting to be placed: its parent four-wide node and lane there, and the level it
// would have as a four-wide node, the root being 1.
struct BvhCollapseEntry {
    u32 node, lane, build, level;
};

// Returns null with an empty tree when there are too many triangles. Zero triangles succeed with
// no nodes and a one-element order array. The order array and nodes come from the caller's
// allocator, while everything else is scratch that dies with the scope, so each return after the
// scope begins must end it.
TriBvh* tri_bvh_build(TriBvh* out, const v3* vertices, const u32* indices, u32 triangle_count, i32 midpoint,
                      Allocator* allocator) {
    *out = TriBvh{nullptr, 0, 0, nullptr};
    if (triangle_count > TRI_BVH_MAX_TRIANGLES) {
        os_log(OS_LOG_ERROR, "physics_collision", "tri_bvh_build: % triangles exceed the tree's %",
               FMT_ARGS(triangle_count, TRI_BVH_MAX_TRIANGLES), __FILE__, __LINE__);
        return nullptr;
    }
    u64 order_count = triangle_count ? triangle_count : 1;
    out->order = (u32*)allocator->alloc(allocator->user, order_count * 4, 16, 0);
    if (triangle_count == 0) {
        out->order[0] = 0;
        return out;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, allocator_arena(allocator));
    Arena* arena = scope.arena;
    u32 n = triangle_count;
    BvhPrimitive* prims = arena_push_array(arena, BvhPrimitive, n);
    for (u32 i = 0; i < n; i++) {
        v3 a = vertices[indices[3 * i]], b = vertices[indices[3 * i + 1]], c = vertices[indices[3 * i + 2]];
        BvhPrimitive* p = &prims[i];
        p->min = physics_vec3_min(physics_vec3_min(a, b), c);
        p->max = physics_vec3_max(physics_vec3_max(a, b), c);
        // The middle of the triangle's box, not the mean of its corners.
        p->centroid = physics_vec3_scale(physics_vec3_add(p->min, p->max), 0.5f);
        p->index = i;
    }

    // The two-way tree, left child first.
    u64 capacity = 2 * (u64)n;
    BvhBuildNode* build = arena_push_array(arena, BvhBuildNode, capacity);
    BvhBuildEntry* stack = arena_push_array(arena, BvhBuildEntry, capacity);
    aabb root_box;
    bvh_bounds(&root_box, prims, n);
    build[0].min = root_box.min;
    build[0].max = root_box.max;
    u32 top = 0, next = 1;
    stack[top++] = BvhBuildEntry{0, 0, n};
    while (top) {
        BvhBuildEntry* entry = &stack[top - 1];
        BvhBuildNode* g = &build[entry->node];
        u32 first = entry->first, count = entry->count;
        g->first = first;
        g->count = count;
        g->child[0] = g->child[1] = -1;
        // Four or fewer triangles are a leaf without trying a split.
        if (count < 5) {
            top--;
            continue;
        }
        BvhSplit split;
        if (midpoint)
            bvh_split_midpoint(&split, prims + first, count);
        else
            bvh_split_sah(&split, prims + first, count);
        if (split.axis < 0) {
            // No useful cut was found, as with stacked triangles. Up to eight still fit one leaf
            // reference; a larger range is halved in its present order so that leaves stay within
            // that limit.
            if (count < 9) {
                top--;
                continue;
            }
            bvh_split_halves(&split, prims + first, count, count / 2);
        }
        // Siblings take neighbouring slots. The right half overwrites the current stack entry and
        // the left goes on top, so the left is finished first and each split deepens the stack by
        // only one; first and count were copied out before this overwrite.
        u32 e = next;
        next += 2;
        QV_ASSERT(next <= capacity);
        g->child[0] = (i32)e;
        g->child[1] = (i32)e + 1;
        build[e].min = split.left.min;
        build[e].max = split.left.max;
        build[e + 1].min = split.right.min;
        build[e + 1].max = split.right.max;
        *entry = BvhBuildEntry{e + 1, first + split.left_count, count - split.left_count};
        stack[top++] = BvhBuildEntry{e, first, split.left_count};
    }
    // Taken only after all splitting is done, since any split may still move primitives within its
    // range.
    for (u32 p = 0; p < n; p++) out->order[p] = prims[p].index;

    // The four-wide tree: each inner build node opens its largest inner child until four lanes
    // are chosen.
    TriBvhNode* nodes = (TriBvhNode*)allocator->alloc(allocator->user, (u64)next * sizeof(TriBvhNode), 16, 0);
    out->nodes = nodes;
    bvh_node_init(&nodes[0]);
    // The whole mesh fits one leaf. It is still wrapped in a node with a single lane, because the
    // walks start by reading node 0 as an inner node.
    if (build[0].child[0] < 0) {
        bvh_node_set_child(&nodes[0], 0, root_box, bvh_leaf_ref(0, n));
        nodes[0].child_count = 1;
        out->node_count = 1;
        out->depth = 1;
        temp_alloc_scope_end(&scope);
        return out;
    }
    BvhCollapseEntry* walk = arena_push_array(arena, BvhCollapseEntry, capacity);
    u32 used = 1, depth = 0;
    top = 0;
    walk[top++] = BvhCollapseEntry{0, 0, 0, 1};
    while (top) {
        BvhCollapseEntry entry = walk[--top];
        const BvhBuildNode* g = &build[entry.build];
        if (g->child[0] < 0) {
            bvh_node_set_child(&nodes[entry.node], entry.lane, bvh_build_box(g), bvh_leaf_ref(g->first, g->count));
            continue;
        }
        // The build root becomes node 0, which is already initialised and has no parent lane. Any
        // other inner node takes the next free index and is linked into its parent here, so a
        // child's index is always greater than its parent's.
        u32 self = 0;
        if (entry.build != 0) {
            self = used++;
            bvh_node_init(&nodes[self]);
            bvh_node_set_child(&nodes[entry.node], entry.lane, bvh_build_box(g), self);
        }
        // Only four-wide nodes count toward depth; a leaf below the last one adds no level.
        if (entry.level > depth) depth = entry.level;
        u32 chosen[4] = {(u32)g->child[0], (u32)g->child[1], 0, 0};
        u32 chosen_count = 2;
        while (chosen_count < 4) {
            i32 widest = -1;
            f32 widest_area = 0;
            for (u32 k = 0; k < chosen_count; k++) {
                const BvhBuildNode* c = &build[chosen[k]];
                if (c->child[0] < 0) continue;
                f32 area = aabb_surface_area(bvh_build_box(c));
                // The test on widest accepts the first inner child whatever its area, so boxes of
                // zero area can be opened as well; ties keep the leftmost.
                if (widest < 0 || area > widest_area) {
                    widest = (i32)k;
                    widest_area = area;
                }
            }
            if (widest < 0) break;
            const BvhBuildNode* open = &build[chosen[widest]];
            // The opened child is replaced in place by its two children and later entries shift
            // right, which keeps the left-to-right order: opening A in {A, B} gives {A0, A1, B}.
            for (u32 k = chosen_count; k > (u32)widest + 1; k--) chosen[k] = chosen[k - 1];
            chosen[widest] = (u32)open->child[0];
            chosen[widest + 1] = (u32)open->child[1];
            chosen_count++;
        }
        nodes[self].child_count = chosen_count;
        // Pushed in reverse so that lane 0 is popped first and nodes are numbered depth-first. The
        // lanes counted above are filled as these entries are popped.
        for (u32 k = chosen_count; k-- > 0;) walk[top++] = BvhCollapseEntry{self, k, chosen[k], entry.level + 1};
    }
    out->node_count = used;
    out->depth = depth;
    temp_alloc_scope_end(&scope);
    return out;
}

// ---- Walks ----

static u32 bvh_leaf_first(u32 reference) {
    return reference & 0x07FFFFFFu;
}
static u32 bvh_leaf_count(u32 reference) {
    return ((reference >> 27) & 7u) + 1;
}

// Calls back with the order-array run of each leaf whose lane box meets the query, lower lanes
// first, until the callback returns 0. Triangles in a run may still miss the box. The depth must
// be the one built with these nodes.
void tri_bvh_query_aabb(const TriBvhNode* nodes, u32 node_count, u32 depth, v3 query_min, v3 query_max,
                        TriBvhLeafFn* callback, void* user) {
    if (node_count == 0) return;
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // Popping one node and pushing at most four adds three entries per level to the initial one: a
    // tree of depth 2 needs at most 7, and this gives 8.
    u32 capacity = 3 * depth + 2;
    u32* stack = arena_push_array(thread_temp_arena(), u32, capacity);
    u32 top = 0;
    stack[top++] = 0;
    while (top) {
        u32 ref = stack[--top];
        if (ref & 0x80000000u) {
            if (!callback(user, bvh_leaf_first(ref), bvh_leaf_count(ref))) break;
            continue;
        }
        const TriBvhNode* node = &nodes[ref];
        u32 mask = bvh_node_overlap_mask(node, query_min, query_max);
        for (u32 l = 4; l-- > 0;)
            if (mask & (1u << l)) {
                QV_ASSERT(top < capacity);
                stack[top++] = node->children[l];
            }
    }
    temp_scope_end(scope);
}

// Entry and exit of the segment through one slab; an axis the direction does not move along
// (or moves along so little that its inverse is infinite) constrains nothing inside the slab and
// misses outside it, so no 0 x infinity product can make a NaN.
static void bvh_slab(f32 lo, f32 hi, f32 origin, f32 inverse, f32* entry, f32* exit) {
    if (!(physics_absf(inverse) < TRI_BVH_INF)) {
        if (!(lo <= origin && origin <= hi)) *entry = TRI_BVH_INF;
        return;
    }
    f32 t1 = (lo - origin) * inverse, t2 = (hi - origin) * inverse;
    *entry = physics_maxf(*entry, physics_minf(t1, t2));
    *exit = physics_minf(*exit, physics_maxf(t1, t2));
}

// Visits leaves roughly nearest first, with fractions measured along direction, which need not be
// unit length. What the callback returns replaces the limit: the value it was given continues
// unchanged, a smaller one prunes farther boxes, and a negative one ends the walk, since no entry
// fraction is below 0.
void tri_bvh_cast(const TriBvhNode* nodes, u32 node_count, u32 depth, v3 origin, v3 direction, f32 max_fraction,
                  TriBvhCastFn* callback, void* user) {
    if (node_count == 0) return;
    v3 inv = {direction.x == 0.0f ? TRI_BVH_INF : 1.0f / direction.x,
              direction.y == 0.0f ? TRI_BVH_INF : 1.0f / direction.y,
              direction.z == 0.0f ? TRI_BVH_INF : 1.0f / direction.z};
    TempScope scope = temp_scope_begin(thread_temp_arena());
    u32 capacity = 3 * depth + 2;
    u32* stack = arena_push_array(thread_temp_arena(), u32, capacity);
    // The entry fraction of each stacked child: a callback may lower the limit after a child was
    // pushed, and a child that now starts past it is dropped when popped.
    f32* stack_entry = arena_push_array(thread_temp_arena(), f32, capacity);
    u32 top = 0;
    stack_entry[top] = 0.0f;
    stack[top++] = 0;
    f32 limit = max_fraction;
    while (top) {
        u32 ref = stack[--top];
        // The slot at top belongs to the reference just popped, as the two arrays are pushed and
        // popped in step.
        if (!(stack_entry[top] <= limit)) continue;
        if (ref & 0x80000000u) {
            limit = callback(user, bvh_leaf_first(ref), bvh_leaf_count(ref), limit);
            continue;
        }
        const TriBvhNode* node = &nodes[ref];
        f32 entries[4];
        u32 hit_lanes[4], hits = 0;
        for (u32 l = 0; l < node->child_count && l < 4; l++) {
            // Starting from 0 and the current limit clips the slabs to the part of the segment
            // that still matters; an origin inside the box gives entry 0.
            f32 entry = 0.0f, exit = limit;
            bvh_slab(node->min_x[l], node->max_x[l], origin.x, inv.x, &entry, &exit);
            bvh_slab(node->min_y[l], node->max_y[l], origin.y, inv.y, &entry, &exit);
            bvh_slab(node->min_z[l], node->max_z[l], origin.z, inv.z, &entry, &exit);
            if (!(entry <= exit)) continue;
            // Insert by decreasing entry; equal entries keep lane order.
            u32 k = hits++;
            while (k > 0 && entries[k - 1] < entry) {
                entries[k] = entries[k - 1];
                hit_lanes[k] = hit_lanes[k - 1];
                k--;
            }
            entries[k] = entry;
            hit_lanes[k] = l;
        }
        // Farthest first, so the nearest child is popped next and can lower the limit before the
        // others are looked at. Entries 0.2, 0.5 and 0.1 in lanes 0 to 2 are pushed as lanes 1, 0,
        // 2.
        for (u32 k = 0; k < hits; k++) {
            QV_ASSERT(top < capacity);
            stack_entry[top] = entries[k];
            stack[top++] = node->children[hit_lanes[k]];
        }
    }
    temp_scope_end(scope);
}

// ---- Edge flags ----

RadixSortResult* mesh_edge_keys_sorted(RadixSortResult* out, const u32* indices, u32 triangle_count, u64* keys,
                                       u32* values, u64* key_scratch, u32* value_scratch) {
    u32 slots = 3 * triangle_count;
    for (u32 s = 0; s < slots; s++) {
        u32 t = s / 3, e = s % 3;
        u32 v0 = indices[3 * t + e], v1 = indices[3 * t + (e == 2 ? 0 : e + 1)];
        // The smaller vertex index goes in the high half, so both directions of an edge give one
        // key: 7 to 3 and 3 to 7 both become 3 in the high half and 7 in the low.
        keys[s] = v0 < v1 ? ((u64)v0 << 32) | v1 : ((u64)v1 << 32) | v0;
        values[s] = s;
    }
    RadixSortDesc desc = {0, 0, 0, 0};
    return radix_sort_u64(out, keys, values, key_scratch, value_scratch, slots, &desc);
}

// A degenerate triangle gets the zero vector, so its cosine with any neighbour is 0 and never
// passes for flat.
static v3 tri_bvh_unit_or_zero(v3 n) {
    f32 len = physics_vec3_len(n);
    return len > 0.0f ? v3{n.x / len, n.y / len, n.z / len} : v3{0, 0, 0};
}

// Writes one byte per triangle: bit e when the neighbour across edge e rises to the side the
// normal points to, bit 4 + e when it falls to the other side, and both when the two are nearly
// coplanar. An edge with no neighbour sets no bit. The sides assume that neighbours are wound
// consistently.
void mesh_edge_flags(const v3* vertices, const u32* indices, u32 triangle_count, u8* out_flags) {
    for (u32 i = 0; i < triangle_count; i++) out_flags[i] = 0;
    if (triangle_count == 0) return;
    u32 slots = 3 * triangle_count;
    Arena* arena = thread_temp_arena();
    TempScope scope = temp_scope_begin(arena);
    u64* keys = arena_push_array(arena, u64, slots);
    u64* key_scratch = arena_push_array(arena, u64, slots);
    u32* values = arena_push_array(arena, u32, slots);
    u32* value_scratch = arena_push_array(arena, u32, slots);
    RadixSortResult sorted;
    mesh_edge_keys_sorted(&sorted, indices, triangle_count, keys, values, key_scratch, value_scratch);
    const u64* k = (const u64*)sorted.keys;
    const u32* v = sorted.values;
    for (u32 run = 0; run < slots;) {
        u32 end = run + 1;
        while (end < slots && k[end] == k[run]) end++;
        // Triangles are matched by vertex index, not position, so duplicated vertices leave an
        // edge unshared. Only the first two slots of a run are compared.
        if (end - run >= 2) {
            u32 m = v[run], o = v[run + 1];
            u32 ta = m / 3, ea = m % 3, tb = o / 3, eb = o % 3;
            v3 a0 = vertices[indices[3 * ta]], a1 = vertices[indices[3 * ta + 1]], a2 = vertices[indices[3 * ta + 2]];
            v3 b0 = vertices[indices[3 * tb]], b1 = vertices[indices[3 * tb + 1]], b2 = vertices[indices[3 * tb + 2]];
            v3 na = physics_vec3_cross(physics_vec3_sub(a1, a0), physics_vec3_sub(a2, a0));
            v3 nb = physics_vec3_cross(physics_vec3_sub(b1, b0), physics_vec3_sub(b2, b0));
            // The corner of the second triangle that is not on the shared edge: for edge 1, which
            // joins corners 1 and 2, this is (1 + 2) % 3 = 0.
            v3 far = vertices[indices[3 * tb + (eb + 2) % 3]];
            // Signed volume of the tetrahedron made by the first triangle and that corner; its
            // sign says on which side of the first triangle's plane the neighbour lies.
            f32 w = physics_vec3_dot(na, physics_vec3_sub(far, a0)) / 6.0f;
            f32 c = physics_vec3_dot(tri_bvh_unit_or_zero(na), tri_bvh_unit_or_zero(nb));
            // A cosine above 0.9962 means normals less than about 5 degrees apart. Such an edge
            // sets both bits whatever sign rounding gave the volume.
            if (w > 0.0f || c > 0.9962f) {
                out_flags[ta] |= (u8)(1u << ea);
                out_flags[tb] |= (u8)(1u << eb);
            }
            if (w < 0.0f || c > 0.9962f) {
                out_flags[ta] |= (u8)(1u << (4 + ea));
                out_flags[tb] |= (u8)(1u << (4 + eb));
            }
        }
        run = end;
    }
    temp_scope_end(scope);
}

// ---- Box against triangle ----

i32 box_triangle_edge_axes(v3 edge, v3 on_edge, v3 opposite, v3 h) {
    // The box's x, y and z axes crossed with the edge: (0, -e.z, e.y), (e.z, 0, -e.x), (-e.y, e.x, 0).
    const v3 axes[3] = {{0.0f, -edge.z, edge.y}, {edge.z, 0.0f, -edge.x}, {-edge.y, edge.x, 0.0f}};
    for (u32 i = 0; i < 3; i++) {
        // Each axis is perpendicular to the edge, so both ends of the edge project to p, and p and
        // q alone span the triangle's interval.
        f32 p = physics_vec3_dot(axes[i], on_edge), q = physics_vec3_dot(axes[i], opposite);
        // The box covers -r to r. The test below is positive only when the interval p to q lies
        // wholly outside: p 3, q 5, r 2 gives 8 - 2 - 4 = 2, apart, while p -1, q 5 gives 4 - 6 -
        // 4 = -6, overlapping.
        f32 r = physics_absf(axes[i].x) * h.x + physics_absf(axes[i].y) * h.y + physics_absf(axes[i].z) * h.z;
        // Written so that a NaN projection separates: NaN input overlaps nothing.
        if (!(physics_absf(p + q) - physics_absf(p - q) - 2.0f * r <= 0.0f)) return 1;
    }
    return 0;
}

// Separating-axis test over 13 axes: three box axes, the triangle normal and nine edge products.
// One separating axis settles it, so the cheap tests come first; touching counts as overlap.
i32 box_triangle_overlap(v3 centre, v3 h, v3 a, v3 b, v3 c) {
    // Moving the box centre to the origin makes its projection symmetric, which all the tests
    // below rely on.
    a = physics_vec3_sub(a, centre);
    b = physics_vec3_sub(b, centre);
    c = physics_vec3_sub(c, centre);
    v3 lo = physics_vec3_min(physics_vec3_min(a, b), c), hi = physics_vec3_max(physics_vec3_max(a, b), c);
    // Every test fails toward "apart" on NaN (the min and max above may drop a NaN corner; the
    // normal below carries it).
    if (!(lo.x <= h.x && lo.y <= h.y && lo.z <= h.z)) return 0;
    if (!(hi.x >= -h.x && hi.y >= -h.y && hi.z >= -h.z)) return 0;
    v3 n = physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, b));
    f32 r = physics_absf(n.x) * h.x + physics_absf(n.y) * h.y + physics_absf(n.z) * h.z;
    // All three corners have the same projection on the normal, so one is enough. With h (1, 1, 1)
    // and normal (1, 1, 1), r is 3, and a plane at 4 misses the box even if the triangle's bounds
    // overlap it.
    if (!(physics_absf(physics_vec3_dot(n, a)) <= r)) return 0;
    // Each call passes an edge, a corner on it and the corner opposite; a wrong pairing would
    // shrink the triangle's interval and report false separations.
    if (box_triangle_edge_axes(physics_vec3_sub(b, a), a, c, h)) return 0;
    if (box_triangle_edge_axes(physics_vec3_sub(c, b), b, a, h)) return 0;
    if (box_triangle_edge_axes(physics_vec3_sub(a, c), c, b, h)) return 0;
    return 1;
}
