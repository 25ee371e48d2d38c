// physics_body_batch.cpp: bodies added together (with their broadphase subtrees prebuilt), bodies
// prepared on any lane and committed by the step in key order, and the created list (see
// physics_body_create.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Subtrees ----

struct PhysTreeBuildRange {
    // Node indices must stay below 2^31, since the top bit marks a revisit.
    u32 node;  // bit 31: both children are done, the node takes their union
    u32 first;
    u32 end;
};

// Refits a parent from its two children, which sit side by side so one link finds both. Children
// must be final first. The link is only or-ed, which keeps the child index and passes a moved flag
// up. Heights of 0 and 2 below give 3 here.
static void phys_tree_build_union(PhysTreeNode* nodes, u32 node) {
    PhysTreeNode* n = &nodes[node];
    const PhysTreeNode* a = &nodes[phys_tree_node_child(n)];
    const PhysTreeNode* b = a + 1;
    n->min = physics_vec3_min(a->min, b->min);
    n->max = physics_vec3_max(a->max, b->max);
    n->link |= (a->link | b->link) & PHYS_TREE_MOVED;
    u32 ha = phys_tree_node_height(a), hb = phys_tree_node_height(b);
    n->height_or_user = 1 + (ha > hb ? ha : hb);
}

// Builds a tree over the boxes top down, with a stack in place of recursion. The caller provides
// room for 2 * count nodes (at least 2) and count entries; only the working arrays come from
// scratch. Each entry's user value must be filled beforehand, and its node index is written here.
// With no boxes the result is the two empty nodes.
void phys_tree_build(PhysTreeBuild* out, PhysTreeNode* nodes, PhysTreeProxy* entries, const aabb* boxes, u32 count,
                     const Allocator* scratch) {
    // Node 0 is the root and node 1 stays empty, so child pairs start at 2.
    nodes[0] = phys_tree_node_empty();
    nodes[1] = phys_tree_node_empty();
    *out = PhysTreeBuild{nodes, entries, 2, count};
    if (count == 0) return;
    u32 alloc = count > 1 ? count : 1;
    u32* order = (u32*)scratch->alloc(scratch->user, sizeof(u32) * alloc, 4, 0);
    v3* centres = (v3*)scratch->alloc(scratch->user, sizeof(v3) * alloc, 4, 0);
    // A range splits into two non-empty halves, so the stack holds at most two entries per level
    // plus the revisits: 3 per entry bounds it.
    PhysTreeBuildRange* stack =
        (PhysTreeBuildRange*)scratch->alloc(scratch->user, sizeof(PhysTreeBuildRange) * 3 * alloc, 4, 0);
    // Partitioning works on the order and centres together, so boxes and entries stay in place and
    // leaves reach them through order.
    for (u32 e = 0; e < count; e++) {
        order[e] = e;
        centres[e] = phys_tree_box_centre(boxes[e].min, boxes[e].max);
    }
    // The root's pair, 2 and 3, is counted in advance. Each other split adds 2, so count entries
    // end at 2 * count nodes: 3 entries use the root, the spare, pair 2-3 and pair 4-5, which is
    // 6.
    u32 node_count = count > 1 ? 4u : 2u;
    u32 top = 0;
    stack[top++] = PhysTreeBuildRange{0, 0, count};
    const u32 revisit = 0x80000000u;
    while (top) {
        PhysTreeBuildRange r = stack[--top];
        if (r.node & revisit) {
            phys_tree_build_union(nodes, r.node & ~revisit);
            continue;
        }
        // A single entry becomes a leaf. With count 1 this is the root itself, and the node count
        // stays 2.
        if (r.end - r.first == 1) {
            u32 e = order[r.first];
            nodes[r.node] = phys_tree_make_leaf(boxes[e], e, entries[e].user, 0);
            entries[e].node = r.node;
            continue;
        }
        u32 pair = r.node == 0 ? 2u : node_count;
        if (r.node != 0) node_count += 2;
        u32 left = phys_tree_partition(centres + r.first, order + r.first, r.end - r.first);
        // The link must be set before the revisit, because the union finds the children through
        // it.
        nodes[r.node].link = pair;
        // The stack is last in, first out: the left half is finished first, then the right, and
        // only then does the revisit take the union of both.
        stack[top++] = PhysTreeBuildRange{r.node | revisit, 0, 0};
        stack[top++] = PhysTreeBuildRange{pair + 1, r.first + left, r.end};
        stack[top++] = PhysTreeBuildRange{pair, r.first, r.first + left};
    }
    out->node_count = node_count;
}

// Tells whether a body's shapes go to the static side: 1 for a static body or one that starts
// asleep. The handle's row is read as an index into the pending array, so this works only while
// the body is pending.
static u32 phys_body_goes_static(PhysicsWorld* world, u32 body) {
    const PhysicsPendingBody* p = &((const PhysicsPendingBody*)world->pending)[world->handles[body].row];
    return world->cold[body].type == PHYSICS_BODY_STATIC || p->start_asleep;
}

static void phys_add_batch_push(PhysicsWorld* world, const PhysicsAddBatch* batch) {
    PhysicsStepState* st = &world->step;
    if (st->add_batch_count == st->add_batch_capacity) {
        // Capacity goes 4, 8, 16 and so on. The old block is not handed back to the arena, so it
        // lasts until the arena itself is reset.
        u32 capacity = st->add_batch_capacity ? 2 * st->add_batch_capacity : 4;
        PhysicsAddBatch* grown =
            (PhysicsAddBatch*)arena_push(world->add_batch_arena, sizeof(PhysicsAddBatch) * capacity, 16, 0);
        if (st->add_batch_count)
            __builtin_memcpy(grown, st->add_batches, sizeof(PhysicsAddBatch) * st->add_batch_count);
        st->add_batches = grown;
        st->add_batch_capacity = capacity;
    }
    st->add_batches[st->add_batch_count++] = *batch;
}

// Prebuilds up to two trees for bodies that were just inserted: pass 0 for those that will move,
// pass 1 for those that go static. Each non-empty pass pushes one batch. All the bodies must still
// be pending, as their poses are read from the pending rows.
void physics_batch_subtrees(PhysicsWorld* world, const u32* bodies, u32 count) {
    for (u32 pass = 0; pass < 2; pass++) {
        u32 n = 0;
        for (u32 i = 0; i < count; i++)
            if (phys_body_goes_static(world, bodies[i]) == pass) n += world->cold[bodies[i]].shape_count;
        // Leaves before the scratch scope opens, so begin and end stay paired.
        if (n == 0) continue;
        u32 node_room = n > 1 ? 2 * n : 2;
        // Nodes and entries outlive this call inside the pushed batch, so they come from the batch
        // arena. The boxes are needed only for the build and come from scratch.
        PhysTreeNode* nodes =
            (PhysTreeNode*)arena_push(world->add_batch_arena, sizeof(PhysTreeNode) * node_room, 64, 0);
        PhysTreeProxy* entries = (PhysTreeProxy*)arena_push(world->add_batch_arena, sizeof(PhysTreeProxy) * n, 16, 0);
        TempAllocScope scope;
        Allocator scratch = physics_scratch_begin(&scope, nullptr);
        aabb* boxes = (aabb*)scratch.alloc(scratch.user, sizeof(aabb) * n, 4, 0);
        u32 k = 0;
        for (u32 i = 0; i < count; i++) {
            u32 b = bodies[i];
            if (phys_body_goes_static(world, b) != pass) continue;
            const PhysicsPendingBody* p = &((const PhysicsPendingBody*)world->pending)[world->handles[b].row];
            for (i32 s = world->cold[b].first_shape; s >= 0; s = world->shapes[s].next_shape) {
                // The fat box has to be computed before it is copied, and it also stays in
                // world->fat_aabbs for later use.
                physics_shape_fat_aabb(world, (u32)s, p->sim.position, p->sim.rotation);
                boxes[k] = world->fat_aabbs[s];
                // The shape index is the entry's user value, which ends up in the leaf. The node
                // index is filled in by phys_tree_build.
                entries[k] = PhysTreeProxy{world->shapes[s].category, (u64)s, PHYS_TREE_NONE, PHYS_TREE_NONE};
                k++;
            }
        }
        PhysicsAddBatch batch = {};
        batch.in_static = pass;
        phys_tree_build(&batch.build, nodes, entries, boxes, n, &scratch);
        phys_add_batch_push(world, &batch);
        physics_scratch_end(&scope);
    }
}

// ---- Batches ----

void physics_add_batch(::PhysicsWorld* handle, const PhysicsBodyDesc* descs, u32 count, PhysicsHandle* handles) {
    if (!handle || !handles) return;
    PhysicsWorld* world = physics_world_of(handle);
    TempAllocScope scope;
    Allocator scratch = physics_scratch_begin(&scope, nullptr);
    u32* bodies = (u32*)scratch.alloc(scratch.user, sizeof(u32) * (count ? count : 1), 4, 0);
    u32 made = 0;
    for (u32 i = 0; i < count; i++) {
        // A refused description leaves 0 in its own slot and does not stop the others, so handles
        // stay aligned with descs. The bodies list has no such gaps: with the second of three
        // refused, it holds two indices.
        handles[i] = 0;
        if (!physics_body_desc_check(&descs[i], "physics_add_batch")) continue;
        PhysicsPreparedBody body;
        physics_body_desc_prepare(&descs[i], &body);
        handles[i] = physics_body_insert(world, &body, descs[i].shapes, 1);
        bodies[made++] = (u32)handles[i];
    }
    // Runs after all the inserts, since an insert can still move the pending array.
    physics_batch_subtrees(world, bodies, made);
    physics_scratch_end(&scope);
}

// ---- Prepared bodies ----

// Room for one more element in a slot list kept in the slot's prepared arena.
static void* phys_slot_list_grow(Arena* arena, void* list, u32 count, u32* capacity, u32 needed, u32 size) {
    if (needed <= *capacity) return list;
    // Doubles from 64, or jumps straight to what is needed: a capacity of 64 with 200 needed
    // becomes 200, not 128. The returned block may differ from the one passed in, so callers must
    // store it back.
    u32 grown = *capacity ? 2 * *capacity : 64;
    if (grown < needed) grown = needed;
    void* block = arena_push(arena, (u64)size * grown, 16, 0);
    if (count) __builtin_memcpy(block, list, (u64)size * count);
    *capacity = grown;
    return block;
}

// Checks and copies a description into the calling thread's slot without creating a body, so it
// returns 1 or 0 rather than a handle. The body gets its handle in physics_commit_prepared, where
// key decides its place and tag comes back in the created list.
u32 physics_body_prepare(::PhysicsWorld* handle, const PhysicsBodyDesc* desc, u64 key, i32 tag) {
    if (!handle || !desc || !physics_body_desc_check(desc, "physics_body_prepare")) return 0;
    PhysicsWorld* world = physics_world_of(handle);
    PhysicsThreadSlot* slot = physics_command_slot(world);
    u32 n = slot->prepared_count;
    slot->prepared = phys_slot_list_grow(slot->prepared_arena, slot->prepared, n, &slot->prepared_capacity, n + 1,
                                         sizeof(PhysicsPreparedBody));
    PhysicsPreparedBody* body = &((PhysicsPreparedBody*)slot->prepared)[n];
    physics_body_desc_prepare(desc, body);
    body->key = key;
    body->tag = (u32)tag;
    // Shapes are found by offset, not by pointer, because the slot's shape list moves when it
    // grows.
    body->shape_offset = slot->prepared_shape_count;
    u32 s = slot->prepared_shape_count;
    slot->prepared_shapes =
        phys_slot_list_grow(slot->prepared_arena, slot->prepared_shapes, s, &slot->prepared_shape_capacity,
                            s + desc->shape_count, sizeof(PhysicsShapeDesc));
    // The shape array is copied, so the caller may drop it after the call. Meshes and hulls are
    // copied as pointers only and must live until the commit.
    if (desc->shape_count)
        __builtin_memcpy((PhysicsShapeDesc*)slot->prepared_shapes + s, desc->shapes,
                         sizeof(PhysicsShapeDesc) * desc->shape_count);
    slot->prepared_shape_count = s + desc->shape_count;
    slot->prepared_count = n + 1;
    return 1;
}

// Inserts the bodies prepared in all slots, in key order. Slot order depends on which thread
// prepared what; distinct keys remove that from the result, so indices and handles come out alike.
void physics_commit_prepared(PhysicsWorld* world, const Allocator* allocator) {
    PhysicsStepState* st = &world->step;
    st->created_count = 0;
    u32 total = 0;
    for (u32 i = 0; i < world->slot_count; i++) total += world->slots[i].prepared_count;
    if (total == 0) return;
    // Twice the size: the second half is the sort's spare buffer.
    u64* keys = (u64*)allocator->alloc(allocator->user, sizeof(u64) * 2 * total, 8, 0);
    u32* values = (u32*)allocator->alloc(allocator->user, sizeof(u32) * 2 * total, 4, 0);
    const PhysicsPreparedBody** records =
        (const PhysicsPreparedBody**)allocator->alloc(allocator->user, sizeof(void*) * total, 8, 0);
    const PhysicsShapeDesc** shapes =
        (const PhysicsShapeDesc**)allocator->alloc(allocator->user, sizeof(void*) * total, 8, 0);
    u32 k = 0;
    for (u32 i = 0; i < world->slot_count; i++) {
        const PhysicsThreadSlot* slot = &world->slots[i];
        for (u32 j = 0; j < slot->prepared_count; j++) {
            const PhysicsPreparedBody* r = &((const PhysicsPreparedBody*)slot->prepared)[j];
            records[k] = r;
            shapes[k] = (const PhysicsShapeDesc*)slot->prepared_shapes + r->shape_offset;
            keys[k] = r->key;
            values[k] = k;
            k++;
        }
    }
    RadixSortDesc desc = {};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, keys, values, keys + total, values + total, total, &desc);
    st->created = (PhysicsCreatedBody*)allocator->alloc(allocator->user, sizeof(PhysicsCreatedBody) * total, 8, 0);
    st->created_capacity = total;
    u32* bodies = (u32*)allocator->alloc(allocator->user, sizeof(u32) * total, 4, 0);
    for (u32 i = 0; i < total; i++) {
        // The sort may finish in either half, so the order is read through sorted.values. Each
        // value is the position a record had when gathered.
        u32 v = sorted.values[i];
        const PhysicsPreparedBody* r = records[v];
        PhysicsHandle h = physics_body_insert(world, r, shapes[v], 1);
        st->created[i] = PhysicsCreatedBody{h, r->tag, 0, r->key, r->user_data};
        bodies[i] = (u32)h;
    }
    // Set once the list is fully written; until then the count stays 0.
    st->created_count = total;
    physics_batch_subtrees(world, bodies, total);
    st->prepared_pending = 1;
}

// Go by the count rather than the pointer: a commit with nothing prepared sets the count to 0 and
// leaves the pointer alone. The list lives in memory from the commit's allocator and lasts no
// longer than that.
const PhysicsCreatedBody* physics_world_created_bodies(::PhysicsWorld* handle, u32* count) {
    PhysicsWorld* world = handle ? physics_world_of(handle) : nullptr;
    if (count) *count = world ? world->step.created_count : 0;
    return world ? world->step.created : nullptr;
}

}  // namespace QV_LEVEL_NS
