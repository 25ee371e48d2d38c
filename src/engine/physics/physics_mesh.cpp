// physics_mesh.cpp: the mesh cook (tree build kernels, leaf order, edge classification, blob
// writing), the scaled copy and the triangle enumeration and box query of a cooked mesh.
#include "engine/physics/physics_level.h"
#include "engine/physics_collision/tri_bvh.h"

namespace QV_LEVEL_NS {

// An ERROR line in "physics" with no arguments.
static void mesh_refuse(const char* text) {
    const FmtArgs none = {nullptr, 0};
    // The logged file and line are those of this helper, not of its caller, so each text has to
    // name the function that refuses.
    os_log(OS_LOG_ERROR, "physics", text, &none, __FILE__, __LINE__);
}

// ---- Build kernels ----

static inline void mesh_box_grow(aabb* box, v3 lo, v3 hi) {
    box->min = physics_vec3_min(box->min, lo);
    box->max = physics_vec3_max(box->max, hi);
}

// Merges the boxes of the items. A count of 0 returns the empty box unchanged.
aabb physics_mesh_items_bounds(const PhysMeshBuildItem* items, u32 count) {
    aabb box = physics_aabb_empty();
    for (u32 i = 0; i < count; i++) mesh_box_grow(&box, items[i].lower, items[i].upper);
    return box;
}

// Covers only the box centres. The splits choose by centres, since large overlapping boxes would
// hide how the items are spread.
static aabb mesh_centre_bounds(const PhysMeshBuildItem* items, u32 count) {
    aabb box = physics_aabb_empty();
    for (u32 i = 0; i < count; i++) mesh_box_grow(&box, items[i].centre, items[i].centre);
    return box;
}

static inline void mesh_item_swap(PhysMeshBuildItem* a, PhysMeshBuildItem* b) {
    // Goes through a copy, so swapping an item with itself is harmless; the partition in
    // physics_mesh_split_sah does that whenever i equals front.
    PhysMeshBuildItem t = *a;
    *a = *b;
    *b = t;
}

static PhysMeshSplit mesh_split_at(const PhysMeshBuildItem* items, u32 count, u32 left_count, i32 axis) {
    return PhysMeshSplit{physics_mesh_items_bounds(items, left_count),
                         physics_mesh_items_bounds(items + left_count, count - left_count), axis, left_count};
}

// Partitions the items in place around the middle of the longest axis of their centres: centres
// below the middle go left, the others right. Equal extents prefer x, then y. Centres 0, 1, 2 and
// 10 on x give a middle of 5.
PhysMeshSplit physics_mesh_split_midpoint(PhysMeshBuildItem* items, u32 count) {
    aabb c = mesh_centre_bounds(items, count);
    v3 e = physics_vec3_sub(c.max, c.min);
    i32 axis = (e.x >= e.y && e.x >= e.z) ? 0 : e.y >= e.z ? 1 : 2;
    f32 mid = (physics_vec3_component(c.min, (u32)axis) + physics_vec3_component(c.max, (u32)axis)) * 0.5f;
    u32 i = 0, j = count;  // [i, j) not yet placed
    for (;;) {
        while (i < j && physics_vec3_component(items[i].centre, (u32)axis) < mid) i++;
        while (j > i && !(physics_vec3_component(items[j - 1].centre, (u32)axis) < mid)) j--;
        // After both scans the gap is either empty or at least two wide, because a single item
        // cannot be both not below and below the middle.
        if (j - i < 2) break;
        mesh_item_swap(&items[i], &items[j - 1]);
        i++;
        j--;
    }
    u32 left = i;
    // When all centres coincide none lies below the middle, so left is 0; ten such items become 5
    // and 5 in their current order. A split that leaves a single item on the right is replaced by
    // halves as well.
    if (left == 0 || left == count - 1) left = count / 2;
    return mesh_split_at(items, count, left, axis);
}

// The bin of a centre coordinate, clamped in float first so that a NaN or an overflowing product
// converts to a bin in range.
static inline u32 mesh_sah_bin(f32 value, f32 lo, f32 scale) {
    return (u32)physics_clampf((value - lo) * scale, 0.0f, 7.0f);
}

// Sorts the centres into 8 bins per axis and prices the 7 planes between them as area times count,
// summed over both sides. The cheapest plane over the three axes wins and the items are then
// partitioned in place. With axis -1 the items keep their order. The bin arrays are scratch,
// refilled for each axis tried.
PhysMeshSplit physics_mesh_split_sah(PhysMeshBuildItem* items, u32 count, u32 bin_counts[8], aabb bin_bounds[8]) {
    // 7.999999 as the float 0x40FFFFFE, so the largest centre lands in bin 7.
    const f32 bins_span = __builtin_bit_cast(f32, 0x40FFFFFEu);
    aabb c = mesh_centre_bounds(items, count);
    f32 best_cost = __builtin_inff();
    PhysMeshSplit best = {physics_aabb_empty(), physics_aabb_empty(), -1, 0};
    u32 best_plane = 0;
    for (u32 axis = 0; axis < 3; axis++) {
        f32 lo = physics_vec3_component(c.min, axis);
        f32 extent = physics_vec3_component(c.max, axis) - lo;
        // Skips axes whose centres span less than 0.01, which also keeps a zero extent out of the
        // division below. The negated comparison rejects a NaN extent too.
        if (!(extent * 0.5f >= 0.005f)) continue;
        f32 scale = bins_span / extent;
        for (u32 b = 0; b < 8; b++) {
            bin_counts[b] = 0;
            bin_bounds[b] = physics_aabb_empty();
        }
        for (u32 i = 0; i < count; i++) {
            // With centres from 0 to 4 the scale is just under 2, so centre 1 falls in bin 0 or 1
            // by the rounded-down product 1.9999998, which is bin 1, and centre 4 falls in bin 7.
            u32 b = mesh_sah_bin(physics_vec3_component(items[i].centre, axis), lo, scale);
            bin_counts[b]++;
            mesh_box_grow(&bin_bounds[b], items[i].lower, items[i].upper);
        }
        // Right sides from the top down, then left sides from the bottom up.
        aabb right_box[8];
        // Entry b counts the items in bins b to 7. Entry 0 is neither written nor read, as a plane
        // after bin k looks up entry k + 1.
        u32 right_count[8];
        aabb acc = physics_aabb_empty();
        u32 n = 0;
        for (u32 b = 8; b-- > 1;) {
            mesh_box_grow(&acc, bin_bounds[b].min, bin_bounds[b].max);
            n += bin_counts[b];
            right_box[b] = acc;
            right_count[b] = n;
        }
        aabb left = physics_aabb_empty();
        u32 left_count = 0;
        for (u32 k = 0; k < 7; k++) {
            mesh_box_grow(&left, bin_bounds[k].min, bin_bounds[k].max);
            left_count += bin_counts[k];
            // A plane with an empty side would hand all items to one child and the build would not
            // shrink the range.
            if (left_count == 0 || right_count[k + 1] == 0) continue;
            f32 cost = physics_aabb_surface_area(left) * (f32)left_count +
                       physics_aabb_surface_area(right_box[k + 1]) * (f32)right_count[k + 1];
            // The strict comparison keeps the earlier axis and lower plane on a tie, so equal
            // input gives an equal tree. An infinite or NaN cost never wins, which can leave the
            // axis at -1.
            if (cost < best_cost) {
                best_cost = cost;
                best = PhysMeshSplit{left, right_box[k + 1], (i32)axis, left_count};
                best_plane = k;
            }
        }
    }
    if (best.axis < 0) return best;
    u32 axis = (u32)best.axis;
    f32 lo = physics_vec3_component(c.min, axis);
    // Must repeat the lo and scale of the search exactly. Otherwise an item could change bins
    // here, and left_count and the two boxes would no longer match the partition.
    f32 scale = bins_span / (physics_vec3_component(c.max, axis) - lo);
    // Items before front belong to the left side. Left items keep their relative order, while
    // right items may be shuffled.
    u32 front = 0;
    for (u32 i = 0; i < count; i++)
        if (mesh_sah_bin(physics_vec3_component(items[i].centre, axis), lo, scale) <= best_plane)
            mesh_item_swap(&items[i], &items[front++]);
    return best;
}

// The fallback when no binned plane was found. It cuts the current order in the middle without
// moving items, so it makes progress even if all centres coincide. The axis is the longest one of
// the joint box, with ties going to the lower axis.
PhysMeshSplit physics_mesh_split_half(const PhysMeshBuildItem* items, u32 count) {
    PhysMeshSplit s = mesh_split_at(items, count, count / 2, 0);
    aabb u = physics_aabb_union(s.left, s.right);
    v3 e = physics_vec3_sub(u.max, u.min);
    s.axis = e.y > e.x ? (e.z > e.y ? 2 : 1) : (e.z > e.x ? 2 : 0);
    return s;
}

void physics_mesh_leaf_order(PhysMeshBuildItem* items, u32 count, i32 split_mode, u32 bin_counts[8],
                             aabb bin_bounds[8]) {
    // Recurses into the left part and loops on the right until at most 4 items remain. Eight items
    // split 5 and 3 have the 5 split again, while the 3 stay as they are.
    while (count > 4) {
        PhysMeshSplit s = split_mode ? physics_mesh_split_midpoint(items, count)
                                     : physics_mesh_split_sah(items, count, bin_counts, bin_bounds);
        // No split found: the rest of this range keeps its current order.
        if (s.axis < 0) return;
        physics_mesh_leaf_order(items, s.left_count, split_mode, bin_counts, bin_bounds);
        items += s.left_count;
        count -= s.left_count;
    }
}

// ---- Edge classification ----

static inline v3 mesh_unit_or_zero(v3 n) {
    // A zero or NaN length yields the zero vector instead of a division by it. Against finite
    // positions the dot product in the edge classification is then 0, which makes the shared edge
    // active.
    f32 len = physics_vec3_len(n);
    return len > 0.0f ? v3{n.x / len, n.y / len, n.z / len} : v3{0, 0, 0};
}

// Groups the 3n triangle edges by sorted key and looks at each group. Edge c of a triangle runs
// from corner c to corner (c + 1) % 3. Active bits are 0 to 2; edge_flags uses bits 0 to 2 for one
// side and 4 to 6 for the other.
void physics_mesh_classify_edges(const v3* positions, const u32* triangles, u32 n, u8* edge_flags, u8* active_edges,
                                 Allocator* allocator) {
    // Bend limits as exact floats: activity 0.996195, coplanarity 0.9962, fold-back -0.999848.
    const f32 active_limit = __builtin_bit_cast(f32, 0x3F7F06A3u);
    const f32 flat_limit = __builtin_bit_cast(f32, 0x3F7F06F7u);
    const f32 fold_back = __builtin_bit_cast(f32, 0xBF7FF60Au);
    // The bits are only ORed in below, so both arrays have to start at zero.
    for (u32 t = 0; t < n; t++) edge_flags[t] = active_edges[t] = 0;
    if (n == 0) return;
    u32 edges = 3 * n;
    u64* keys = (u64*)allocator->alloc(allocator->user, (u64)edges * 8, 8, 0);
    u64* key_scratch = (u64*)allocator->alloc(allocator->user, (u64)edges * 8, 8, 0);
    u32* values = (u32*)allocator->alloc(allocator->user, (u64)edges * 4, 4, 0);
    u32* value_scratch = (u32*)allocator->alloc(allocator->user, (u64)edges * 4, 4, 0);
    RadixSortResult sorted;
    mesh_edge_keys_sorted(&sorted, triangles, n, keys, values, key_scratch, value_scratch);
    const u64* k = (const u64*)sorted.keys;
    const u32* v = sorted.values;
    for (u32 run = 0; run < edges;) {
        u32 end = run + 1;
        while (end < edges && k[end] == k[run]) end++;
        // An edge used by one triangle, or by three or more, has no single neighbour to measure a
        // bend against. It is active for all its triangles and leaves their edge_flags alone.
        if (end - run != 2) {
            for (u32 i = run; i < end; i++) active_edges[v[i] / 3] |= (u8)(1u << (v[i] % 3));
            run = end;
            continue;
        }
        u32 a = v[run], b = v[run + 1];
        // A sorted value is 3 * triangle + edge, so 14 means edge 2 of triangle 4.
        u32 ta = a / 3, ca = a % 3, tb = b / 3, cb = b % 3;
        const u32* ia = &triangles[3 * ta];
        const u32* ib = &triangles[3 * tb];
        v3 a0 = positions[ia[0]], a1 = positions[ia[1]], a2 = positions[ia[2]];
        v3 b0 = positions[ib[0]], b1 = positions[ib[1]], b2 = positions[ib[2]];
        v3 na = physics_vec3_cross(physics_vec3_sub(a1, a0), physics_vec3_sub(a2, a0));
        v3 nb = physics_vec3_cross(physics_vec3_sub(b1, b0), physics_vec3_sub(b2, b0));
        v3 ua = mesh_unit_or_zero(na), ub = mesh_unit_or_zero(nb);
        f32 r = physics_vec3_dot(ua, ub);
        // The corner of the second triangle that is not on the shared edge. Its side of the first
        // triangle's plane tells whether the surface bends up or down.
        v3 far = positions[ib[(cb + 2) % 3]];
        // Only the sign is used, so the normal is left unnormalised. Positive means the far corner
        // lies in front of the first triangle.
        f32 w = physics_vec3_dot(na, physics_vec3_sub(far, a0));
        v3 along = physics_vec3_sub(positions[ia[(ca + 1) % 3]], positions[ia[ca]]);
        // The cross product along the edge is positive for a convex bend when both triangles are
        // wound alike. A convex bend of about 5 degrees or more is active; a concave one is not,
        // unless the triangles fold back to within about 1 degree of each other.
        if (r < fold_back || (physics_vec3_dot(physics_vec3_cross(ua, ub), along) >= 0.0f && r < active_limit)) {
            active_edges[ta] |= (u8)(1u << ca);
            active_edges[tb] |= (u8)(1u << cb);
        }
        // A nearly flat pair passes this test and the next, so it sets both groups of bits. A
        // convex right angle has r = 0 and w < 0: it is active and sets only bits 4 + ca and 4 +
        // cb.
        if (w > 0.0f || r > flat_limit) {
            edge_flags[ta] |= (u8)(1u << ca);
            edge_flags[tb] |= (u8)(1u << cb);
        }
        if (w < 0.0f || r > flat_limit) {
            edge_flags[ta] |= (u8)(1u << (4 + ca));
            edge_flags[tb] |= (u8)(1u << (4 + cb));
        }
        run = end;
    }
}

// ---- Cook ----

struct MeshBuildEntry {
    // The range of build items this subtree covers.
    u32 first, count;
    // Index of the node whose distance to its right child is still to be filled in, or -1 for the
    // root and for left children, which directly follow their parent.
    i32 parent;
    // Counted from 1 at the root.
    u32 depth;
};

// The build items of one leaf. The position in the leaves array equals the offset stored in the
// leaf's node.
struct MeshLeafRange {
    u32 first, count;
};

// An upper limit that infinity and NaN both fail to meet with <=.
static constexpr f32 MESH_LARGEST_FLOAT = 3.4028235e38f;

// An exponent field of all ones marks infinity or NaN, so the test works on the bits without a
// float comparison.
static u32 mesh_vertex_finite(v3 p) {
    u32 x = __builtin_bit_cast(u32, p.x), y = __builtin_bit_cast(u32, p.y), z = __builtin_bit_cast(u32, p.z);
    return (x & 0x7f800000u) != 0x7f800000u && (y & 0x7f800000u) != 0x7f800000u && (z & 0x7f800000u) != 0x7f800000u;
}

// Scratch bytes a cook of `triangles` takes at most: build items, kept ids and sources, the build
// stack, nodes and leaf ranges, the cooked ids and both flag arrays, the four sort arrays, and
// alignment slack.
static u64 mesh_cook_scratch_bytes(u64 triangles) {
    // The sum is 230 bytes per triangle, so 1000 triangles need 234096. The 64 covers two 32-byte
    // nodes, and the 72 is 3 edges with two 8-byte keys and two 4-byte values each. A new scratch
    // array in the cook has to be added here.
    return triangles * (40 + 12 + 4 + 16 + 64 + 8 + 12 + 2 + 72) + 4096;
}

// Validates the input, drops unusable triangles, builds the tree over the rest, classifies edges
// in the final order and writes the blob. The caller's allocator is asked for memory only once all
// refusals are past. Each exit after the scratch begins has to end it.
PhysicsMeshBlob* physics_mesh_cook(const v3* vertices, u32 vertex_count, const u32* indices, u32 triangle_count,
                                   i32 fast_build, Allocator* allocator) {
    if (!vertices || !indices || !allocator || vertex_count < 3 || triangle_count < 1) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: needs 3 vertices and a triangle (% vertices, % triangles)",
                    fmt_arg(vertex_count), fmt_arg(triangle_count));
        return nullptr;
    }
    // Covers vertices that no triangle uses as well.
    for (u32 i = 0; i < vertex_count; i++)
        if (!mesh_vertex_finite(vertices[i])) {
            PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: vertex % is not finite", fmt_arg(i));
            return nullptr;
        }
    TempAllocScope scope;
    // The blob is allocated while this scratch is open and must outlive it, so the two must not
    // share an arena; the caller's arena is passed in for that.
    Allocator scratch = physics_scratch_begin(&scope, allocator_arena(allocator));
    u64 need = mesh_cook_scratch_bytes(triangle_count), free_bytes = arena_remaining(scope.arena);
    // The pushes below are not checked one by one; this test up front stands for them. It counts
    // all input triangles, before any are dropped.
    if (need > free_bytes) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: % triangles need % of scratch memory, % are free",
                    fmt_arg(triangle_count), fmt_arg(need), fmt_arg(free_bytes));
        physics_scratch_end(&scope);
        return nullptr;
    }
    Arena* arena = scope.arena;
    PhysMeshBuildItem* items = arena_push_array(arena, PhysMeshBuildItem, triangle_count);
    u32* kept_ids = (u32*)arena_push(arena, 12ull * triangle_count, 4, 0);
    u32* source = (u32*)arena_push(arena, 4ull * triangle_count, 4, 0);
    aabb bounds = physics_aabb_empty();
    u32 kept = 0;
    for (u32 t = 0; t < triangle_count; t++) {
        // Widened to 64 bits because 3 * t can pass the range of u32.
        const u32* tri = &indices[3 * (u64)t];
        // A bad index refuses the whole mesh, even on a triangle that would have been dropped.
        for (u32 c = 0; c < 3; c++)
            if (tri[c] >= vertex_count) {
                PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: triangle % names a vertex past %", fmt_arg(t),
                            fmt_arg(vertex_count));
                physics_scratch_end(&scope);
                return nullptr;
            }
        v3 a = vertices[tri[0]], b = vertices[tri[1]], c = vertices[tri[2]];
        // Degenerate triangles go, and so do those whose normal cannot be found because the
        // edges' cross product or its squared length overflows (NaN included).
        f32 len_sq = physics_vec3_len_sq(physics_vec3_cross(physics_vec3_sub(b, a), physics_vec3_sub(c, a)));
        f32 area = 0.5f * physics_sqrtf(len_sq);
        // Written as a negation so that NaN is dropped. A right triangle with legs of 0.001 has
        // area 5e-7 and stays; legs of 0.0005 give 1.25e-7 and it goes.
        if (!(area >= 2.5e-7f && len_sq <= MESH_LARGEST_FLOAT)) continue;
        PhysMeshBuildItem* item = &items[kept];
        item->lower = physics_vec3_min(physics_vec3_min(a, b), c);
        item->upper = physics_vec3_max(physics_vec3_max(a, b), c);
        item->centre = physics_vec3_scale(physics_vec3_add(item->lower, item->upper), 0.5f);
        // Splits move the items around, so this index is the link back to kept_ids and source.
        item->triangle = kept;
        mesh_box_grow(&bounds, item->lower, item->upper);
        kept_ids[3 * kept] = tri[0];
        kept_ids[3 * kept + 1] = tri[1];
        kept_ids[3 * kept + 2] = tri[2];
        source[kept] = t;
        kept++;
    }
    if (kept == 0) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: every triangle of % is degenerate", fmt_arg(triangle_count));
        physics_scratch_end(&scope);
        return nullptr;
    }

    // The tree in pre-order, left subtree first; right children patch their parent's distance.
    PhysMeshNode* nodes = (PhysMeshNode*)arena_push(arena, 64ull * kept, 16, 0);
    MeshLeafRange* leaves = (MeshLeafRange*)arena_push(arena, 8ull * kept, 4, 0);
    // Pending entries cover separate item ranges, so there are never more of them than kept
    // triangles.
    MeshBuildEntry* stack = (MeshBuildEntry*)arena_push(arena, 16ull * kept, 4, 0);
    u32 bin_counts[8];
    aabb bin_bounds[8];
    u32 top = 0, node_count = 0, leaf_count = 0, depth = 0;
    stack[top++] = MeshBuildEntry{0, kept, -1, 1};
    while (top) {
        MeshBuildEntry* entry = &stack[top - 1];
        u32 self = node_count++;
        // The low two bits hold the axis and the rest the distance. If the root splits on y and
        // its left subtree takes nodes 1 to 5, the right child is node 6 and the data becomes 1 |
        // 6 << 2 = 25.
        if (entry->parent >= 0) nodes[entry->parent].data |= (self - (u32)entry->parent) << 2;
        if (entry->depth > depth) depth = entry->depth;
        PhysMeshBuildItem* part = items + entry->first;
        // At most 8 items fit the lanes of one leaf. Their order is settled before the range is
        // recorded, as it decides the lanes.
        if (entry->count <= 8) {
            physics_mesh_leaf_order(part, entry->count, fast_build, bin_counts, bin_bounds);
            aabb box = physics_mesh_items_bounds(part, entry->count);
            // The value 3 in the low bits is no axis and marks a leaf; the count sits above it.
            // Five triangles give 23.
            nodes[self] = PhysMeshNode{box.min, (entry->count << 2) | 3u, box.max, leaf_count};
            leaves[leaf_count++] = MeshLeafRange{entry->first, entry->count};
            top--;
            continue;
        }
        PhysMeshSplit s = fast_build ? physics_mesh_split_midpoint(part, entry->count)
                                     : physics_mesh_split_sah(part, entry->count, bin_counts, bin_bounds);
        // Without this fallback a cluster of more than 8 items with nearly equal centres could not
        // be divided.
        if (s.axis < 0) s = physics_mesh_split_half(part, entry->count);
        // The distance bits start at zero because the right child ORs its distance in when it is
        // reached.
        nodes[self] = PhysMeshNode{physics_vec3_min(s.left.min, s.right.min), (u32)s.axis,
                                   physics_vec3_max(s.left.max, s.right.max), 0};
        // Taken before the entry is overwritten with the right child. Pushing the left one on top
        // makes it come next, which gives it index self + 1, as the box query expects.
        MeshBuildEntry left = {entry->first, s.left_count, -1, entry->depth + 1};
        *entry = MeshBuildEntry{entry->first + s.left_count, entry->count - s.left_count, (i32)self, entry->depth + 1};
        stack[top++] = left;
    }
    if (depth > PHYS_MESH_MAX_DEPTH) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: tree depth % exceeds the query stack %", fmt_arg(depth),
                    fmt_arg(PHYS_MESH_MAX_DEPTH));
        physics_scratch_end(&scope);
        return nullptr;
    }
    // Each inner node has two children, so 5 leaves mean 9 nodes, and the leaf count alone
    // determines the size.
    u64 size = physics_mesh_blob_size(leaf_count);
    if (size > 0x80000000ull) {
        PHYSICS_LOG(OS_LOG_ERROR, "physics_mesh_cook: a blob of % bytes exceeds 2 GiB", fmt_arg(size));
        physics_scratch_end(&scope);
        return nullptr;
    }

    // Leaves cover the items in order, so the cooked order is the item order.
    u32* cooked_ids = (u32*)arena_push(arena, 12ull * kept, 4, 0);
    u8* flags = (u8*)arena_push(arena, kept, 1, 0);
    u8* active = (u8*)arena_push(arena, kept, 1, 0);
    for (u32 p = 0; p < kept; p++) {
        const u32* ids = &kept_ids[3 * items[p].triangle];
        cooked_ids[3 * p] = ids[0];
        cooked_ids[3 * p + 1] = ids[1];
        cooked_ids[3 * p + 2] = ids[2];
    }
    // Runs on the cooked order, so flags and active are indexed like items, by p.
    physics_mesh_classify_edges(vertices, cooked_ids, kept, flags, active, &scratch);

    PhysicsMeshBlob* blob = (PhysicsMeshBlob*)allocator->alloc(allocator->user, size, 16, 1);
    if (!blob) {
        physics_scratch_end(&scope);
        return nullptr;
    }
    // Comes before the section pointers below are taken from the blob.
    physics_mesh_blob_layout(blob, leaf_count);
    blob->triangle_count = kept;
    blob->depth = depth;
    blob->bounds = bounds;
    __builtin_memcpy((void*)phys_mesh_nodes(blob), nodes, 32ull * node_count);
    PhysMeshLeaf* out_leaves = (PhysMeshLeaf*)phys_mesh_leaves(blob);
    u32* out_ids = (u32*)phys_mesh_vertex_ids(blob);
    u8* out_flags = (u8*)phys_mesh_edge_flags(blob);
    u8* out_active = (u8*)phys_mesh_active_edges(blob);
    u32* out_source = (u32*)phys_mesh_source_triangles(blob);
    for (u32 l = 0; l < leaf_count; l++) {
        PhysMeshLeaf* leaf = &out_leaves[l];
        for (u32 lane = 0; lane < PHYS_MESH_LEAF_LANES; lane++) {
            // Spare lanes repeat the last triangle: with a count of 5, lanes 5 to 7 copy lane 4.
            // Readers must mask them by the count in the node.
            u32 p = leaves[l].first + (lane < leaves[l].count ? lane : leaves[l].count - 1);
            u32 slot = l * PHYS_MESH_LEAF_LANES + lane;
            const u32* ids = &cooked_ids[3 * p];
            for (u32 c = 0; c < 3; c++) {
                v3 q = vertices[ids[c]];
                // Each coordinate takes a row of 8 lanes, in the order x, y, z of corner 0, then
                // corners 1 and 2. The y of corner 1 in lane 3 is at (3 * 1 + 1) * 8 + 3 = 35.
                leaf->v[(3 * c) * 8 + lane] = q.x;
                leaf->v[(3 * c + 1) * 8 + lane] = q.y;
                leaf->v[(3 * c + 2) * 8 + lane] = q.z;
                out_ids[3 * slot + c] = ids[c];
            }
            out_flags[slot] = flags[p];
            out_active[slot] = active[p];
            // Leads from the slot through the item and the kept index to the triangle number of
            // the caller's input.
            out_source[slot] = source[items[p].triangle];
        }
    }
    physics_scratch_end(&scope);
    return blob;
}

// Needs no rebuild: a uniform positive scale preserves the tree order and the angles between
// triangles, so the edge bits carry over. The new blob holds its own copy of the data.
PhysicsMeshBlob* physics_mesh_scaled(const PhysicsMeshBlob* mesh, f32 scale, Allocator* allocator) {
    // The negated comparison also refuses a NaN scale. A negative one would swap the lower and
    // upper corners of the boxes.
    if (!mesh || !(scale > 0.0f) || !allocator) {
        mesh_refuse("physics_mesh_scaled: a mesh and a positive scale");
        return nullptr;
    }
    u32 leaf_count = mesh->leaf_count;
    u64 size = physics_mesh_blob_size(leaf_count);
    PhysicsMeshBlob* blob = (PhysicsMeshBlob*)allocator->alloc(allocator->user, size, 16, 1);
    if (!blob) return nullptr;
    physics_mesh_blob_layout(blob, leaf_count);
    blob->triangle_count = mesh->triangle_count;
    blob->depth = mesh->depth;
    blob->bounds = aabb{physics_vec3_scale(mesh->bounds.min, scale), physics_vec3_scale(mesh->bounds.max, scale)};
    PhysMeshNode* nodes = (PhysMeshNode*)phys_mesh_nodes(blob);
    const PhysMeshNode* from = phys_mesh_nodes(mesh);
    for (u32 i = 0; i < mesh->node_count; i++) {
        // Copies data and offset along with the box, which is then replaced. Child distances are
        // relative and leaf offsets are indices, so both stay valid in the new blob.
        nodes[i] = from[i];
        nodes[i].lower = physics_vec3_scale(from[i].lower, scale);
        nodes[i].upper = physics_vec3_scale(from[i].upper, scale);
    }
    PhysMeshLeaf* leaves = (PhysMeshLeaf*)phys_mesh_leaves(blob);
    const PhysMeshLeaf* leaves_from = phys_mesh_leaves(mesh);
    for (u32 l = 0; l < leaf_count; l++)
        for (u32 k = 0; k < 72; k++) leaves[l].v[k] = leaves_from[l].v[k] * scale;
    // Per leaf these are 8 lanes of three 4-byte ids, one byte for each flag array and one 4-byte
    // source number.
    __builtin_memcpy((void*)phys_mesh_vertex_ids(blob), phys_mesh_vertex_ids(mesh), 96ull * leaf_count);
    __builtin_memcpy((void*)phys_mesh_edge_flags(blob), phys_mesh_edge_flags(mesh), 8ull * leaf_count);
    __builtin_memcpy((void*)phys_mesh_active_edges(blob), phys_mesh_active_edges(mesh), 8ull * leaf_count);
    __builtin_memcpy((void*)phys_mesh_source_triangles(blob), phys_mesh_source_triangles(mesh), 32ull * leaf_count);
    return blob;
}

// ---- Reads ----

u32 physics_mesh_triangle_count(const PhysicsMeshBlob* mesh) {
    // Counts kept triangles, not slots, so the repeated lanes are left out.
    return mesh ? mesh->triangle_count : 0;
}

// Reads back the row layout the cook wrote.
static inline v3 mesh_leaf_corner(const PhysMeshLeaf* leaf, u32 corner, u32 lane) {
    return v3{leaf->v[(3 * corner) * 8 + lane], leaf->v[(3 * corner + 1) * 8 + lane],
              leaf->v[(3 * corner + 2) * 8 + lane]};
}

// 0 when the visitor stopped.
static i32 mesh_visit_lanes(const PhysMeshLeaf* leaf, u32 leaf_index, u32 mask, PhysicsTriangleVisitor* visitor,
                            void* user) {
    for (u32 lane = 0; lane < PHYS_MESH_LEAF_LANES; lane++) {
        if (!(mask & (1u << lane))) continue;
        v3 a = mesh_leaf_corner(leaf, 0, lane), b = mesh_leaf_corner(leaf, 1, lane),
           c = mesh_leaf_corner(leaf, 2, lane);
        // The slot number indexes the id, flag and source arrays of the blob. The corner pointers
        // refer to locals and are valid only during the call.
        if (!visitor(leaf_index * PHYS_MESH_LEAF_LANES + lane, &a, &b, &c, user)) return 0;
    }
    return 1;
}

void physics_mesh_triangles(const PhysicsMeshBlob* mesh, PhysicsTriangleVisitor* visitor, void* user) {
    if (!mesh || !visitor) {
        mesh_refuse("physics_mesh_triangles: a mesh and a callback");
        return;
    }
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    // Scans the node array instead of walking the tree. Leaves were numbered in node order, so the
    // slots come out ascending.
    for (u32 i = 0; i < mesh->node_count; i++) {
        if ((nodes[i].data & 3) != 3) continue;
        u32 count = nodes[i].data >> 2;
        // A count of 5 gives the mask 31, which hides the repeated lanes.
        if (!mesh_visit_lanes(&leaves[nodes[i].offset], nodes[i].offset, (1u << count) - 1, visitor, user)) return;
    }
}

// Moves the corners so that the box centre is the origin, then tests a group of lanes at once
// against the half extents e.
u32 physics_mesh_leaf_box_test(const PhysMeshLeaf* leaf, u32 first_lane, v3 centre, v3 e) {
    LaneVec3 corners[3];
    LaneVec3 c = physics_lane_vec3_splat(centre);
    for (u32 k = 0; k < 3; k++) {
        physics_leaf_vertex_lanes(&corners[k], leaf->v, k, first_lane);
        corners[k] = physics_lane_vec3_sub(corners[k], c);
    }
    LaneMask apart = physics_triangles_box_test(&corners[0], &corners[1], &corners[2], e);
    u32 mask = 0;
    // The test reports lanes that are apart, so bit 0 of each is inverted. Bit k of the result
    // stands for lane first_lane + k.
    for (u32 k = 0; k < PHYS_LANES; k++) mask |= (~apart.lane[k] & 1u) << k;
    return mask;
}

void physics_mesh_query_triangles(const PhysicsMeshBlob* mesh, const aabb* box, PhysicsTriangleVisitor* visitor,
                                  void* user) {
    if (!mesh || !visitor || !box) {
        mesh_refuse("physics_mesh_query_triangles: a mesh and a callback");
        return;
    }
    // An inverted box or one with a NaN corner finds nothing and logs nothing. A box of zero size
    // is accepted.
    if (!(box->min.x <= box->max.x && box->min.y <= box->max.y && box->min.z <= box->max.z)) return;
    if (mesh->node_count == 0) return;
    v3 centre = physics_vec3_scale(physics_vec3_add(box->min, box->max), 0.5f);
    v3 half = physics_vec3_scale(physics_vec3_sub(box->max, box->min), 0.5f);
    const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
    const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
    TempAllocScope scope;
    physics_scratch_begin(&scope, nullptr);
    // The walk leaves at most one right child waiting per inner level, so the depth recorded by
    // the cook bounds this stack.
    u32* stack = (u32*)arena_push(scope.arena, 4ull * (mesh->depth + 1), 4, 0);
    u32 top = 0, at = 0;
    for (;;) {
        const PhysMeshNode* n = &nodes[at];
        if (physics_aabb_overlaps(aabb{n->lower, n->upper}, *box)) {
            if ((n->data & 3) != 3) {
                // Keeps the right child for later and steps to the left one, which is the next
                // node. Data 25 at node 0 stores node 6 and goes on to node 1.
                stack[top++] = at + (n->data >> 2);
                at++;
                continue;
            }
            const PhysMeshLeaf* leaf = &leaves[n->offset];
            u32 mask = 0;
            for (u32 first = 0; first < PHYS_MESH_LEAF_LANES; first += PHYS_LANES)
                mask |= physics_mesh_leaf_box_test(leaf, first, centre, half) << first;
            // Clears the repeated lanes, which would otherwise report the last triangle more than
            // once.
            mask &= (1u << (n->data >> 2)) - 1;
            // Leaves the loop rather than the function, so that the scratch is still ended.
            if (!mesh_visit_lanes(leaf, n->offset, mask, visitor, user)) break;
        }
        if (top == 0) break;
        at = stack[--top];
    }
    physics_scratch_end(&scope);
}

}  // namespace QV_LEVEL_NS
