// physics_sensor.cpp: sensor records and events, the moved boxes of a step, stage 9 over the lanes
// and its merge, and the two reader slots (see physics_sensor.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Records ----

static PhysicsShapeRef phys_sensor_ref(const PhysicsWorld* world, u32 shape) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    return PhysicsShapeRef{s->body, world->handles[s->body].generation, s->key};
}

// Built from the fields stored in the row, not from the live shape, so an end event carries the
// body, generation and key that were recorded when the overlap was found.
static PhysicsShapeRef phys_visitor_ref(const PhysicsSensorVisitor* row) {
    return PhysicsShapeRef{row->body, row->generation, row->key};
}

// The per-lane state is allocated with the first sensor, one zeroed entry per slot. The new row
// goes at the end of the dense array, and shape_sensor_index maps the shape back to it.
void physics_sensor_create(PhysicsWorld* world, u32 shape) {
    PhysicsSensorState* st = &world->sensor;
    if (!st->lanes)
        st->lanes = (PhysicsSensorLane*)physics_realloc_zero(world, nullptr, 0,
                                                             sizeof(PhysicsSensorLane) * world->slot_count, 64);
    st->sensors = (PhysicsSensor*)physics_array_grow(world, st->sensors, st->count, &st->capacity, st->count + 1,
                                                     sizeof(PhysicsSensor));
    PhysicsSensor* r = &st->sensors[st->count];
    *r = PhysicsSensor{};
    r->shape = shape;
    world->shape_sensor_index[shape] = (i32)st->count;
    st->count++;
}

// Every current visitor gets an end event before its row array is freed. The hole is then filled
// by the last row: destroying row 1 of 4 copies row 3 into 1 and points that shape's index at 1.
// Row numbers therefore do not stay fixed across a destroy.
void physics_sensor_destroy(PhysicsWorld* world, u32 shape) {
    PhysicsSensorState* st = &world->sensor;
    i32 row = world->shape_sensor_index[shape];
    if (row < 0) return;
    PhysicsSensor* r = &st->sensors[row];
    PhysicsShapeRef sensor = phys_sensor_ref(world, shape);
    for (u32 i = 0; i < r->visitor_count; i++)
        physics_sensor_event_push(world, sensor, phys_visitor_ref(&r->visitors[i]), 0);
    allocator_free_if(&world->allocator, r->visitors);
    u32 last = st->count - 1;
    if ((u32)row != last) {
        *r = st->sensors[last];
        world->shape_sensor_index[r->shape] = row;
    }
    // After the move, both rows hold the same visitors pointer. Clearing the last one leaves a
    // single owner of that allocation.
    st->sensors[last] = PhysicsSensor{};
    st->count = last;
    world->shape_sensor_index[shape] = -1;
}

// Appends to arrays that all sensors share, and growing one may replace its pointer. During the
// stage, lanes only record changed rows, and physics_sensor_events_merge makes the pushes.
void physics_sensor_event_push(PhysicsWorld* world, PhysicsShapeRef sensor, PhysicsShapeRef visitor, u32 begin) {
    PhysicsSensorState* st = &world->sensor;
    if (begin) {
        st->begin_events =
            (PhysicsSensorBeginEvent*)physics_array_grow(world, st->begin_events, st->begin_count, &st->begin_capacity,
                                                         st->begin_count + 1, sizeof(PhysicsSensorBeginEvent));
        st->begin_events[st->begin_count++] = PhysicsSensorBeginEvent{sensor, visitor};
    } else {
        st->end_events = (PhysicsSensorEndEvent*)physics_array_grow(
            world, st->end_events, st->end_count, &st->end_capacity, st->end_count + 1, sizeof(PhysicsSensorEndEvent));
        st->end_events[st->end_count++] = PhysicsSensorEndEvent{sensor, visitor};
    }
}

// The shape index alone is not enough: another shape may hold the same index later, and then the
// body, generation or key tells the two apart.
static u32 phys_visitor_same(const PhysicsSensorVisitor* a, const PhysicsSensorVisitor* b) {
    return a->shape == b->shape && a->body == b->body && a->generation == b->generation && a->key == b->key;
}

// Lower-bound search, so the rows must be sorted by shape with each index present once; only the
// first candidate is compared in full. With shapes 3, 7, 9 and a search for 7, the range narrows
// to lo = 1, and that row is checked. An empty set gives 0.
u32 physics_sensor_row_find(const PhysicsSensor* sensor, u32 shape, const PhysicsSensorVisitor* row) {
    u32 lo = 0, hi = sensor->visitor_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (sensor->visitors[mid].shape < shape)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < sensor->visitor_count && phys_visitor_same(&sensor->visitors[lo], row);
}

// Up to 64 rows are insertion sorted in place, and scratch and order may be null. Above that,
// scratch must hold count rows and order 4 x count entries: keys, values and the radix sort's two
// work arrays.
void physics_sensor_rows_sort(PhysicsSensorVisitor* rows, u32 count, PhysicsSensorVisitor* scratch, u32* order) {
    if (count <= 64) {
        for (u32 i = 1; i < count; i++) {
            PhysicsSensorVisitor v = rows[i];
            u32 j = i;
            for (; j > 0 && rows[j - 1].shape > v.shape; j--) rows[j] = rows[j - 1];
            rows[j] = v;
        }
        return;
    }
    u32* keys = order;
    u32* values = order + count;
    for (u32 i = 0; i < count; i++) {
        keys[i] = rows[i].shape;
        values[i] = i;
    }
    RadixSortDesc desc = {};
    RadixSortResult sorted;
    radix_sort_auto_u32(&sorted, keys, values, order + 2 * count, order + 3 * count, count, &desc);
    // The radix sort moves indices, not rows. The rows are gathered into scratch first, because
    // writing them straight back would overwrite some that are still to be read.
    for (u32 i = 0; i < count; i++) scratch[i] = rows[sorted.values[i]];
    __builtin_memcpy(rows, scratch, sizeof(PhysicsSensorVisitor) * count);
}

// ---- Moved boxes ----

void physics_sensor_step_begin(PhysicsWorld* world) {
    PhysicsSensorState* st = &world->sensor;
    // Only the counts are cleared; the arrays and their capacity serve the next step again. Event
    // counts handed out earlier no longer describe these arrays.
    st->begin_count = st->end_count = st->recheck_count = 0;
    st->run = 0;
    // Advancing the epoch makes every shape count as unmoved without touching shape_stamps. The
    // unsigned addition wraps without signed overflow, and -1 steps to 1, so a stamp of 0 never
    // equals the current epoch.
    st->sensor_epoch = st->sensor_epoch == -1 ? 1 : (i32)((u32)st->sensor_epoch + 1u);
}

// Forces a fresh test around a body: each of its shapes is stamped as moved and its fat box joins
// the moved boxes. Call it after physics_sensor_step_begin, which empties the list and changes the
// epoch.
void physics_sensor_recheck_body(PhysicsWorld* world, u32 body) {
    PhysicsSensorState* st = &world->sensor;
    if (st->count == 0) return;
    for (i32 s = world->cold[body].first_shape; s >= 0; s = world->shapes[s].next_shape) {
        world->shape_stamps[s] = (u32)st->sensor_epoch;
        st->recheck = (aabb*)physics_array_grow(world, st->recheck, st->recheck_count, &st->recheck_capacity,
                                                st->recheck_count + 1, sizeof(aabb));
        st->recheck[st->recheck_count++] = world->fat_aabbs[s];
    }
}

void physics_moved_box_push(PhysicsWorld* world, u32 lane, u32 shape, aabb old_box, aabb new_box, u64 stamp) {
    world->shape_stamps[shape] = (u32)world->sensor.sensor_epoch;
    PhysicsSensorLane* l = &world->sensor.lanes[lane];
    // A lane's list is reset on its first push under a new stamp. The old pointer is dropped, not
    // reused, since its memory came from the lane arena; a lane that pushes nothing keeps its old
    // stamp and is skipped by the summary.
    if (l->moved_stamp != stamp) {
        l->moved_stamp = stamp;
        l->moved = nullptr;
        l->moved_count = l->moved_capacity = 0;
    }
    if (l->moved_count == l->moved_capacity) {
        u32 cap = l->moved_capacity ? 2 * l->moved_capacity : 256;
        aabb* grown = (aabb*)arena_push(world->lanes[lane].lane_arena, sizeof(aabb) * cap, 16, 0);
        if (l->moved_count) __builtin_memcpy(grown, l->moved, sizeof(aabb) * l->moved_count);
        l->moved = grown;
        l->moved_capacity = cap;
    }
    // The union covers where the shape was and where it is now, so a sensor it has just left is
    // found as well as one it has just entered.
    l->moved[l->moved_count++] = physics_aabb_union(old_box, new_box);
}

u32 physics_sensor_moved_summary(PhysicsWorld* world, u64 stamp, Arena* arena) {
    PhysicsSensorState* st = &world->sensor;
    u32 n = st->recheck_count;
    for (u32 s = 0; s < world->slot_count; s++)
        if (st->lanes[s].moved_stamp == stamp) n += st->lanes[s].moved_count;
    // 0 means nothing moved, 1 that a tree of the moved boxes is built, 2 that there are more
    // boxes than sensors and no tree is made. With 10 sensors, 3 boxes give 1 and 11 boxes give 2;
    // at 2 no sensor is skipped by the nearness test.
    st->summary = n == 0 ? 0u : n > st->count ? 2u : 1u;
    if (st->summary == 1) {
        // The tree lives in the caller's arena, which must keep its contents until all lanes have
        // finished querying the tree in the stage.
        arena_allocator(&st->tree_allocator, arena);
        phys_tree_init(&st->moved_tree, n, &st->tree_allocator);
        u32 id = 0;
        for (u32 i = 0; i < st->recheck_count; i++)
            phys_tree_proxy_create(&st->moved_tree, st->recheck[i], ~0ull, id++, 0);
        for (u32 s = 0; s < world->slot_count; s++) {
            const PhysicsSensorLane* l = &st->lanes[s];
            if (l->moved_stamp != stamp) continue;
            for (u32 i = 0; i < l->moved_count; i++)
                phys_tree_proxy_create(&st->moved_tree, l->moved[i], ~0ull, id++, 0);
        }
    }
    st->run = st->summary != 0;
    return st->run;
}

// ---- Stage 9 ----

// One sensor's walk: what every candidate is tested against.
struct PhysSensorQuery {
    PhysicsWorld* world;
    const PhysicsSensor* sensor;
    PhysicsSensorLane* lane;
    Arena* arena;
    u32 shape;
    u32 body;
    u32 reuse;  // the sensor did not move: unmoved candidates keep their rows
    u32 mesh_like;
    Collider collider;  // a convex sensor's geometry
    v3 position;
    quat rotation;
};

static u32 phys_mesh_like(const PhysicsShapeRecord* s) {
    return s->kind == ColliderType_Terrain || s->kind == ColliderType_TriMesh;
}

// The candidate goes into the sensor's frame unless it is a mesh or terrain, in which case the
// sensor goes into the candidate's.
static u32 physics_sensor_overlap_test(PhysicsWorld* world, u32 sensor, const Collider* sensor_collider, v3 position,
                                       quat rotation, u32 candidate, v3 at, quat turn) {
    const PhysicsShapeRecord* c = &world->shapes[candidate];
    // This branch needs sensor_collider filled in. It is, because physics_sensor_visit drops pairs
    // where both sides are a mesh or terrain, so the sensor here is convex.
    if (phys_mesh_like(c))
        return physics_world_shape_overlap(world, candidate, at, turn, sensor_collider, position, rotation) != 0;
    Collider shape;
    physics_shape_geometry(world, c, &shape);
    return physics_world_shape_overlap(world, sensor, position, rotation, &shape, at, turn) != 0;
}

// The buffer doubles from 64 rows in the lane's arena and is reused from sensor to sensor, with
// only its count reset. Rows that must outlast the current sensor have to be copied out.
static void phys_sensor_buffer_push(PhysSensorQuery* q, const PhysicsSensorVisitor* row) {
    PhysicsSensorLane* l = q->lane;
    if (l->buffer_count == l->buffer_capacity) {
        u32 cap = l->buffer_capacity ? 2 * l->buffer_capacity : 64;
        PhysicsSensorVisitor* grown =
            (PhysicsSensorVisitor*)arena_push(q->arena, sizeof(PhysicsSensorVisitor) * cap, 16, 0);
        if (l->buffer_count) __builtin_memcpy(grown, l->buffer, sizeof(PhysicsSensorVisitor) * l->buffer_count);
        l->buffer = grown;
        l->buffer_capacity = cap;
    }
    l->buffer[l->buffer_count++] = *row;
}

static void physics_sensor_visit(PhysSensorQuery* q, u32 candidate, u32 skip_static) {
    PhysicsWorld* world = q->world;
    const PhysicsShapeRecord* c = &world->shapes[candidate];
    // The masked comparison wants the events flag set and the sensor flag clear, so sensors do not
    // report one another, even with events enabled.
    if ((c->shape_flags & (PHYSICS_SHAPE_SENSOR | PHYSICS_SHAPE_SENSOR_EVENTS)) != PHYSICS_SHAPE_SENSOR_EVENTS) return;
    if (c->body == q->body) return;
    const PhysicsBodyHandleEntry* e = &world->handles[c->body];
    // Set on the walk of static_tree: bodies of set 0 are dropped, and what else that tree holds
    // goes on to be tested.
    if (skip_static && e->set == 0) return;
    if (q->mesh_like && phys_mesh_like(c)) return;
    if (!physics_shape_filters_pass(&world->shapes[q->shape], c)) return;
    PhysicsSensorVisitor row = {candidate, c->body, e->generation, c->key};
    // Neither side moved this step, so the previous answer stands and the geometry test is saved.
    // The flag, body and filter checks above still run, so a pair they now reject loses its row
    // even without movement.
    if (q->reuse && world->shape_stamps[candidate] != (u32)world->sensor.sensor_epoch) {
        if (physics_sensor_row_find(q->sensor, candidate, &row)) phys_sensor_buffer_push(q, &row);
        return;
    }
    v3 at;
    quat turn;
    physics_world_shape_pose(world, candidate, &at, &turn);
    if (!physics_sensor_overlap_test(world, q->shape, &q->collider, q->position, q->rotation, candidate, at, turn))
        return;
    phys_sensor_buffer_push(q, &row);
}

// The tree's leaves whose boxes meet the query box (touching counts) go to the visit.
struct PhysSensorWalk {
    PhysSensorQuery* query;
    u32 skip_static;
};

static u32 phys_sensor_leaf(u32 proxy, u64 shape, void* context) {
    (void)proxy;
    PhysSensorWalk* walk = (PhysSensorWalk*)context;
    physics_sensor_visit(walk->query, (u32)shape, walk->skip_static);
    return 1;
}

static void physics_sensor_tree_walk(const PhysTree* tree, aabb box, PhysSensorQuery* q, u32 skip_static) {
    PhysSensorWalk walk = {q, skip_static};
    physics_tree_query_aabb(tree, box, ~0ull, 0, phys_sensor_leaf, &walk);
}

// One moved box is enough to require a walk, so this returns 0 to end the query, while
// phys_sensor_leaf returns 1 to go on to the next leaf.
static u32 phys_moved_hit(u32 proxy, u64 user, void* context) {
    (void)proxy;
    (void)user;
    *(u32*)context = 1;
    return 0;
}

// Lanes run this at the same time on disjoint ranges. It writes only the pending fields of its own
// sensors and its own lane's state, and leaves visitors as it was for the merge to compare. The
// slot's bitset must have been set up by phys_sensor_lane_reset.
void physics_sensor_update_range(PhysicsWorld* world, u32 first, u32 end, u32 slot) {
    PhysicsSensorState* st = &world->sensor;
    PhysicsSensorLane* l = &st->lanes[slot];
    Arena* arena = world->lanes[slot].lane_arena;
    for (u32 r = first; r < end; r++) {
        PhysicsSensor* sensor = &st->sensors[r];
        const PhysicsShapeRecord* s = &world->shapes[sensor->shape];
        l->buffer_count = 0;
        // A sensor whose body is in the pending set skips the walk with an empty buffer, so any
        // visitors it had are turned into end events by the merge.
        if (world->handles[s->body].set != PHYSICS_SET_PENDING) {
            PhysSensorQuery q = {};
            q.world = world;
            q.sensor = sensor;
            q.lane = l;
            q.arena = arena;
            q.shape = sensor->shape;
            q.body = s->body;
            q.mesh_like = phys_mesh_like(s);
            physics_world_shape_pose(world, q.shape, &q.position, &q.rotation);
            aabb box = physics_shape_world_aabb(world, s, q.position, q.rotation);
            q.reuse = world->shape_stamps[q.shape] != (u32)st->sensor_epoch;
            if (q.reuse && st->summary == 1) {
                u32 near = 0;
                physics_tree_query_aabb(&st->moved_tree, box, ~0ull, 0, phys_moved_hit, &near);
                if (!near) continue;  // nothing moved near it: its set stands
            }
            if (!q.mesh_like) physics_shape_geometry(world, s, &q.collider);
            physics_sensor_tree_walk(&world->awake_tree, box, &q, 0);
            if (world->sleeping_body_count) physics_sensor_tree_walk(&world->static_tree, box, &q, 1);
            // Rows arrive in tree order. Sorting by shape gives the order that the binary search,
            // the comparison below and the merge depend on.
            if (l->buffer_count > 64) {
                PhysicsSensorVisitor* scratch = arena_push_array(arena, PhysicsSensorVisitor, l->buffer_count);
                u32* order = arena_push_array(arena, u32, 4 * (u64)l->buffer_count);
                physics_sensor_rows_sort(l->buffer, l->buffer_count, scratch, order);
            } else {
                physics_sensor_rows_sort(l->buffer, l->buffer_count, nullptr, nullptr);
            }
        }
        u32 n = l->buffer_count;
        // An unchanged set leaves its bit clear, and the merge never looks at the sensor. The n ==
        // 0 test comes first so that memcmp is not handed null pointers.
        if (n == sensor->visitor_count &&
            (n == 0 || __builtin_memcmp(l->buffer, sensor->visitors, sizeof(PhysicsSensorVisitor) * n) == 0))
            continue;
        PhysicsSensorVisitor* rows = n ? arena_push_array(arena, PhysicsSensorVisitor, n) : nullptr;
        if (n) __builtin_memcpy(rows, l->buffer, sizeof(PhysicsSensorVisitor) * n);
        sensor->new_visitors = rows;
        sensor->new_count = n;
        // Sensor 70 sets bit 6 of word 1. Each lane has its own bitset, so no atomic operation is
        // needed.
        l->bits[r >> 6] |= 1ull << (r & 63);
    }
}

// A lane's first chunk of the stage: a zeroed bitset and an empty buffer.
static void phys_sensor_lane_reset(PhysicsWorld* world, u32 slot, u64 stamp) {
    PhysicsSensorLane* l = &world->sensor.lanes[slot];
    // The merge reads bits only from lanes carrying this stamp. A lane that won no chunk keeps an
    // older one, and its stale bitset is ignored.
    l->stage_stamp = stamp;
    l->bits = arena_push_array(world->lanes[slot].lane_arena, u64, (world->sensor.count + 63) / 64);
    l->buffer = nullptr;
    l->buffer_count = l->buffer_capacity = 0;
}

void physics_sensor_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, u32 slot,
                          void (*tail)(void* context), void* context) {
    (void)lane;
    u32 n = world->sensor.count;
    // Aims at about 32 chunks per lane, with 1 to 16 sensors in each. For 1000 sensors on 4 lanes,
    // size is (1000 + 127) / 128 = 8, which makes 125 chunks; 5000 sensors would give 40, which is
    // cut to 16.
    u32 per_lane = 32 * lanes;
    u32 size = (n + per_lane - 1) / per_lane;
    size = size < 1 ? 1 : size > 16 ? 16 : size;
    u32 chunks = (n + size - 1) / size;
    u64 stamp = ++sync->stamp;
    LaneZone zone = {};
    u32 won = 0;
    for (u32 chunk; (chunk = physics_counter_claim(world, PHYSICS_COUNTER_SENSORS, stamp, chunks)) != PHYSICS_NONE;) {
        if (won++ == 0) {
            lane_zone_begin(&zone, "phys_s9_sensors");
            phys_sensor_lane_reset(world, slot, stamp);
        }
        u32 first = chunk * size;
        physics_sensor_update_range(world, first, first + size < n ? first + size : n, slot);
    }
    if (won) lane_zone_end(&zone);
    sync->target += (i32)chunks;
    // The lane for which this returns true runs the tail, then counts one more unit. All lanes
    // wait for the chunks plus that unit, so none leaves the stage before the tail is done.
    if (physics_step_finish(world, won, sync->target)) {
        tail(context);
        physics_step_finish(world, 1, 0);
    }
    sync->target += 1;
    physics_step_wait(world, sync->target, "phys_wait_sensor_events");
}

// Runs on one lane after all ranges are finished. Going through the combined bits from low to high
// emits events in sensor row order, whichever lane handled which chunk.
void physics_sensor_events_merge(PhysicsWorld* world, u64 stamp) {
    PhysicsSensorState* st = &world->sensor;
    u32 words = (st->count + 63) / 64;
    for (u32 w = 0; w < words; w++) {
        u64 bits = 0;
        for (u32 s = 0; s < world->slot_count; s++)
            if (st->lanes[s].stage_stamp == stamp) bits |= st->lanes[s].bits[w];
        for (; bits; bits &= bits - 1) {
            u32 r = w * 64 + (u32)__builtin_ctzll(bits);
            PhysicsSensor* sensor = &st->sensors[r];
            PhysicsShapeRef ref = phys_sensor_ref(world, sensor->shape);
            const PhysicsSensorVisitor* old_rows = sensor->visitors;
            const PhysicsSensorVisitor* new_rows = sensor->new_visitors;
            u32 i = 0, j = 0;
            // Walks two sorted lists. Old shapes 3, 7 against new 5, 7 give an end for 3, a begin
            // for 5 and nothing for 7. When the index matches but the identity differs, the old
            // row ends first and the new one begins on a later pass.
            while (i < sensor->visitor_count && j < sensor->new_count) {
                if (phys_visitor_same(&old_rows[i], &new_rows[j])) {
                    i++;
                    j++;
                } else if (new_rows[j].shape < old_rows[i].shape) {
                    physics_sensor_event_push(world, ref, phys_visitor_ref(&new_rows[j++]), 1);
                } else {
                    physics_sensor_event_push(world, ref, phys_visitor_ref(&old_rows[i++]), 0);
                }
            }
            for (; i < sensor->visitor_count; i++)
                physics_sensor_event_push(world, ref, phys_visitor_ref(&old_rows[i]), 0);
            for (; j < sensor->new_count; j++) physics_sensor_event_push(world, ref, phys_visitor_ref(&new_rows[j]), 1);
            // The count is passed as 0 because the old rows need not survive growth: their events
            // are already pushed and the new set overwrites them.
            sensor->visitors = (PhysicsSensorVisitor*)physics_array_grow(
                world, sensor->visitors, 0, &sensor->capacity, sensor->new_count, sizeof(PhysicsSensorVisitor));
            if (sensor->new_count)
                __builtin_memcpy(sensor->visitors, new_rows, sizeof(PhysicsSensorVisitor) * sensor->new_count);
            sensor->visitor_count = sensor->new_count;
            // The pending rows belong to a lane arena, so the pointer is dropped once they are
            // copied.
            sensor->new_visitors = nullptr;
            sensor->new_count = 0;
        }
    }
}

// ---- Readers ----

PhysicsSensorEvents physics_world_sensor_events(::PhysicsWorld* handle) {
    PhysicsSensorEvents events = {};
    if (!handle) return events;
    const PhysicsSensorState* st = &physics_world_of(handle)->sensor;
    // The result points into the world's own arrays and copies nothing. Read it before the next
    // step begins or another event is pushed; destroying a sensor also adds end events.
    events.begin = st->begin_events;
    events.end = st->end_events;
    events.begin_count = st->begin_count;
    events.end_count = st->end_count;
    return events;
}

i32 physics_sensor_index(PhysicsWorld* world, PhysicsShapeRef sensor) {
    if (!physics_body_entry_live(world, physics_shape_ref_body(sensor))) return -1;
    u32 shape = physics_shape_index(world, sensor);
    if (shape == PHYSICS_NONE || !physics_shape_is_sensor(&world->shapes[shape])) return -1;
    return world->shape_sensor_index[shape];
}

// Returns the full visitor count even when fewer fit: with 5 visitors and a capacity of 2, two are
// written and 5 is returned. A null array just asks for the count. The set is that of the last
// merge, not a fresh test.
u32 physics_sensor_overlaps(::PhysicsWorld* handle, PhysicsShapeRef sensor, PhysicsShapeRef* shapes, u32 capacity) {
    PhysicsWorld* world = physics_world_of(handle);
    i32 r = physics_sensor_index(world, sensor);
    if (r < 0) return 0;
    const PhysicsSensor* s = &world->sensor.sensors[r];
    if (!shapes) capacity = 0;
    for (u32 i = 0; i < s->visitor_count && i < capacity; i++) shapes[i] = phys_visitor_ref(&s->visitors[i]);
    return s->visitor_count;
}

}  // namespace QV_LEVEL_NS
