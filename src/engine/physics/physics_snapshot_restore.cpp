// physics_snapshot_restore.cpp: the restore plan (the world checked against the snapshot, grown
// where the saved state needs room, emptied where it no longer does, small records written and the
// large ones listed as copy jobs) and the passes every lane runs after the copy: contact tangents,
// mass rows and the pair set's slots.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Puts a world back to a saved state in two stages. The plan runs on one lane: it makes room in
// the world's tables, frees what the saved state no longer has, writes counts and small rows
// itself and queues the large arrays as copy jobs. Queued bytes have not arrived while the plan
// runs, so it reads saved values from the snapshot and never from a job's destination. Packed
// arrays are read through cursors that must advance in the order the records were saved. Former
// counts have to be read before they are overwritten, because they tell which leftovers to clear.
// After the copy, the passes on every lane rebuild contact tangents and per-set mass rows.
static const u8* snap_data(const PhysicsSnapshot* s, u32 index) {
    return s->arrays[index].data;
}

// Doubles from the present capacity, or from 16 when there is none: 0 with 50 needed gives 64, and
// 24 with 50 needed gives 96. A capacity that already suffices comes back unchanged.
static u32 snap_capacity_for(u32 capacity, u32 needed) {
    u32 cap = capacity ? capacity : 16;
    while (cap < needed) cap *= 2;
    return cap;
}

// A world hash table with `slots` slots (a power of two); its contents are written afterwards.
static void physics_map_resize(PhysicsWorld* world, PhysicsHashTable* table, u32 slots) {
    // mask + 1 is the slot count in use. The old slots are dropped without rehashing, since the
    // whole table is written afterwards.
    if (table->mask + 1 < slots) {
        world->allocator.free(world->allocator.user, table->slots);
        table->slots = (u64*)world->allocator.alloc(world->allocator.user, 8ull * slots, 16, 0);
        PHYSICS_ASSERTF(table->slots, "physics snapshot: out of memory for a map of % slots", fmt_arg(slots));
    }
    // A smaller table keeps its memory and only narrows the mask. The larger size is then
    // forgotten: going from 1024 slots to 256 and back to 1024 allocates again.
    table->mask = slots - 1;
}

// `at` is where the tree's seven words start in the scalar block. `first` is the index of its
// nodes array; parents and proxies follow at first + 1 and first + 2.
static void snap_tree_restore(PhysicsSnapshot* s, PhysTree* t, u32 at, u32 first) {
    u32 v[7];
    __builtin_memcpy(v, s->scalars + at, sizeof v);
    u32 node_count = v[0], proxy_high = v[2];
    if (t->node_capacity < node_count) {
        // Rounded up to an even number of nodes: 7 becomes 8, and 8 stays 8. Parents share this
        // capacity, so both arrays are replaced together.
        u32 cap = (node_count + 1) & ~1u;
        // An old size of 0 is passed because nothing has to be carried over: the jobs below
        // rewrite the contents.
        t->nodes = (PhysTreeNode*)phys_tree_realloc(t->allocator, t->nodes, 0, 32ull * cap);
        t->parents = (u32*)phys_tree_realloc(t->allocator, t->parents, 0, 4ull * cap);
        t->node_capacity = cap;
        // The spare array belongs to the old node capacity, so it goes when that capacity changes.
        if (t->spare_nodes) t->allocator->free(t->allocator->user, t->spare_nodes);
        t->spare_nodes = nullptr;
    }
    if (t->proxy_capacity < proxy_high) {
        t->proxies = (PhysTreeProxy*)phys_tree_realloc(t->allocator, t->proxies, 0, 24ull * proxy_high);
        t->proxy_capacity = proxy_high;
    }
    t->node_count = node_count;
    t->proxy_count = (i32)v[1];
    t->proxy_high = proxy_high;
    t->free_pair = v[3];
    t->free_proxy = v[4];
    t->ordered = (i32)v[5];
    t->needs_rebuild = v[6];
    snapshot_copy_job(s, t->nodes, snap_data(s, first), 32ull * node_count, first);
    snapshot_copy_job(s, t->parents, snap_data(s, first + 1), 4ull * node_count, first + 1);
    // Copied up to proxy_high, not proxy_count, so the free proxy list that starts at free_proxy
    // finds its entries again.
    snapshot_copy_job(s, t->proxies, snap_data(s, first + 2), 24ull * proxy_high, first + 2);
}

// `lanes` is the row stride of the block: a row holds one word for each lane. The tangent is not
// saved because it follows from the normal alone.
void snapshot_lane_tangent(f32* block, u32 lane, u32 lanes, const f32 n[3]) {
    f32 t[3];
    // Either choice is perpendicular to the normal, and the 0.5 test keeps it from vanishing: with
    // |x| at most 0.5, a unit normal has y² + z² of at least 0.75. Normal (1, 0, 0) gives (0, -1,
    // 0), and (0, 1, 0) gives (0, 0, -1).
    if (n[0] < -0.5f || n[0] > 0.5f) {
        t[0] = n[1], t[1] = -n[0], t[2] = 0.0f;
    } else {
        t[0] = 0.0f, t[1] = n[2], t[2] = -n[1];
    }
    f32 len2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
    // A zero normal keeps a zero tangent instead of dividing by zero.
    if (len2 > 0.0f) {
        f32 inv = 1.0f / __builtin_sqrtf(len2);
        for (f32& c : t) c *= inv;
    }
    // Row 10 + k, column lane: with stride 4, component 1 of lane 2 goes to word 11 * 4 + 2 = 46.
    for (u32 k = 0; k < 3; k++) block[(10 + k) * lanes + lane] = t[k];
    for (u32 k = 13; k < 17; k++) block[k * lanes + lane] = 0.0f;
}

// The hull cache back from the shapes section's keys: entries that hold the same key keep their
// views; the others are built again.
static void snap_hull_cache_restore(PhysicsWorld* w, const u8* keys, u32 hulls) {
    // The former count is kept because entries from it upwards have no view to compare, while
    // entries below it may own one that must be freed.
    u32 former = w->hull_cache_count;
    w->hull_cache = (PhysicsHullCacheEntry*)physics_array_grow(
        w, w->hull_cache, w->hull_cache_count, &w->hull_cache_capacity, hulls, sizeof(PhysicsHullCacheEntry));
    u32 end = hulls > former ? hulls : former;
    for (u32 i = 0; i < end; i++) {
        PhysicsHullCacheEntry* e = &w->hull_cache[i];
        // Entries past the saved count give up their views: going from 8 entries to 5 clears
        // entries 5 to 7.
        if (i >= hulls) {
            physics_hull_cache_view_free(w, e);
            __builtin_memset(e, 0, sizeof *e);
            continue;
        }
        // A key record is 40 bytes: the hull id, two 12-byte vectors, then reference count, hash
        // and next free entry.
        const u8* k = keys + 40ull * i;
        i32 hull;
        v3 key_a, key_b;
        u32 tail[3];
        __builtin_memcpy(&hull, k, 4);
        __builtin_memcpy(&key_a, k + 4, 12);
        __builtin_memcpy(&key_b, k + 16, 12);
        __builtin_memcpy(tail, k + 28, 12);
        // A view is kept only when the entry is referenced both now and in the save and the hull
        // and both vectors match. This avoids rebuilding views the restore would not change.
        u32 same = i < former && e->references && tail[0] && e->hull == hull && physics_vec3_eq(e->key_a, key_a) &&
                   physics_vec3_eq(e->key_b, key_b);
        if (!same) {
            physics_hull_cache_view_free(w, e);
            __builtin_memset(e, 0, sizeof *e);
            // A saved entry without references stays cleared and gets no view.
            if (tail[0]) {
                e->hull = hull;
                e->key_a = key_a;
                e->key_b = key_b;
                physics_hull_cache_view_build(w, e);
            }
        }
        // Written for free entries too, as next_free is what links them into the free list.
        e->references = tail[0];
        e->hash = tail[1];
        e->next_free = tail[2];
    }
    w->hull_cache_count = hulls;
}

// `mass_section` is null when the world's masses already are the saved version. The mass rows
// inside the sets then need rewriting only for sets that are copied.
static void snap_restore_sets(PhysicsSnapshot* s, const u8* mass_section) {
    PhysicsWorld* w = s->world;
    u32 saved = snapshot_u32(s, SNAP_AT_SET_COUNT), former = w->solver_set_count;
    u32 handles = snapshot_u32(s, SNAP_AT_HANDLE_COUNT);
    if (w->solver_set_capacity < saved) {
        u32 cap = snap_capacity_for(w->solver_set_capacity, saved);
        // The old entries are preserved while growing, because their arrays are reused or freed
        // further down.
        w->solver_sets = (PhysicsSolverSet*)physics_realloc_zero(w, w->solver_sets,
                                                                 sizeof(PhysicsSolverSet) * (u64)w->solver_set_capacity,
                                                                 sizeof(PhysicsSolverSet) * (u64)cap, 64);
        w->solver_set_capacity = cap;
    }
    for (u32 j = saved; j < former; j++) {
        PhysicsSolverSet* set = &w->solver_sets[j];
        void* arrays[] = {set->body_sims,  set->body_masses,     set->solver_bodies,
                          set->island_ids, set->contact_records, set->joint_records};
        // A set past the saved count owns six arrays. They are freed before the record is zeroed,
        // which would otherwise lose the pointers.
        for (void* a : arrays) allocator_free_if(&w->allocator, a);
        __builtin_memset(set, 0, sizeof *set);
    }
    w->solver_set_count = saved;
    // One byte for each set, read by the mass pass after the copy: 1 means the set's mass rows are
    // written again.
    u8* flags = snapshot_array_reserve(s, &s->set_flags, saved);
    const u32* rows = (const u32*)snap_data(s, SNAP_SET_HEADERS);
    for (u32 j = 0; j < saved; j++) {
        PhysicsSolverSet* set = &w->solver_sets[j];
        const SnapshotSetCopy* copy = &s->set_copies[j];
        // An equal, nonzero stamp means the set is still as it was saved. Stamp 0 marks a set
        // without a version and never matches.
        u32 unchanged = j < former && set->snapshot_version != 0 && set->snapshot_version == copy->version;
        if (unchanged && j != 1) {
            // The set's records can stay, but its mass rows are copies of the world's masses, so
            // they are refreshed when those came back from the section.
            flags[j] = mass_section ? 1 : 0;
            if (mass_section) s->mass_row_count = handles;
            continue;
        }
        flags[j] = 1;
        // The mass pass walks handles, not sets, so one flagged set is enough to make it visit the
        // whole saved handle range. The count stays 0 when no set is flagged.
        s->mass_row_count = handles;
        // A header row has five words: bodies, islands, contacts, joints and the next free set.
        const u32* row = rows + 5 * j;
        // The awake set keeps room for every sleeping body and one more, as body creation leaves
        // it, so that no wake or creation has to grow it while lanes run.
        u32 room = j == 1 ? row[0] + snapshot_u32(s, SNAP_AT_SLEEPING_BODIES) + 1 : row[0];
        // With 10 bodies awake and 6 asleep, the awake set gets room for 17. This and the growth
        // below must precede the jobs, which take the arrays' addresses.
        physics_set_reserve_bodies(w, j, room);
        // An old count of 0 tells the grow call that no contents are worth keeping.
        set->island_ids = (u32*)physics_array_grow(w, set->island_ids, 0, &set->island_capacity, row[1], 4);
        set->contact_records = physics_array_grow(w, set->contact_records, 0, &set->contact_capacity, row[2], 32);
        set->joint_records = physics_array_grow(w, set->joint_records, 0, &set->joint_capacity, row[3], 116);
        set->body_count = row[0];
        set->island_count = row[1];
        set->contact_count = row[2];
        set->joint_count = row[3];
        set->next_free = row[4];
        // Taking over the copy's stamp lets a second restore of the same snapshot skip this set if
        // nothing has changed it since.
        set->snapshot_version = copy->version;
        // The awake set is copied on every restore, whatever its stamp, and from the numbered
        // arrays because it has no per-set copy.
        if (j == 1) {
            snapshot_copy_job(s, set->body_sims, snap_data(s, SNAP_AWAKE_SIMS), 72ull * row[0], SNAP_AWAKE_SIMS);
            snapshot_copy_job(s, set->solver_bodies, snap_data(s, SNAP_AWAKE_STATES), 64ull * row[0],
                              SNAP_AWAKE_STATES);
            snapshot_copy_job(s, set->island_ids, snap_data(s, SNAP_AWAKE_ISLANDS), 4ull * row[1], SNAP_AWAKE_ISLANDS);
            continue;
        }
        snapshot_copy_job(s, set->body_sims, copy->sims.data, 72ull * row[0],
                          j == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_SIMS);
        snapshot_copy_job(s, set->island_ids, copy->islands.data, 4ull * row[1],
                          j == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_ISLANDS);
        snapshot_copy_job(s, set->contact_records, copy->contacts.data, 32ull * row[2],
                          j == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_CONTACTS);
        snapshot_copy_job(s, set->joint_records, copy->joints.data, 116ull * row[3], SNAP_SLEEPING_JOINTS);
    }
    // Handles are read from the snapshot's own array, where the saved set and row of each body
    // already stand.
    s->mass_handles = (const PhysicsBodyHandleEntry*)snap_data(s, SNAP_HANDLES);
    // Added to what the section's own copy job counted. mass_high must already hold the restored
    // value, so the plan handles the masses before the sets.
    if (s->mass_row_count) s->sizes.copied[SNAP_MASSES] += 76ull * w->mass_high;
    w->solver_set_free_head = snapshot_u32(s, SNAP_AT_SET_FREE_HEAD);
    w->solver_set_free_tail = snapshot_u32(s, SNAP_AT_SET_FREE_TAIL);
    w->sleeping_body_count = snapshot_u32(s, SNAP_AT_SLEEPING_BODIES);
    w->solver_set_live = snapshot_u32(s, SNAP_AT_SET_LIVE);
}

static void snap_restore_shapes(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    // Null means the world's shapes and hulls already are the saved version; only the proxies, the
    // fat boxes and the counts are then written.
    const u8* section = physics_section_version_switch(w, s->groups[1]);
    u32 shapes = snapshot_u32(s, SNAP_AT_SHAPE_COUNT), hulls = snapshot_u32(s, SNAP_AT_HULL_COUNT);
    // Reserved before jobs are queued, since growing may move the tables whose addresses the jobs
    // hold.
    physics_shape_tables_reserve(w, shapes);
    if (section) {
        u32 head[3];
        __builtin_memcpy(head, section, sizeof head);
        // The offsets below are computed from these counts, so the section and the scalar block
        // must agree before anything is read past the head.
        PHYSICS_ASSERTF(head[0] == shapes && head[1] == hulls,
                        "physics snapshot: the shapes version holds % shapes and % hulls, the save % and %",
                        fmt_arg(head[0]), fmt_arg(head[1]), fmt_arg(shapes), fmt_arg(hulls));
        snapshot_copy_job(s, w->shapes, section + 16, sizeof(PhysicsShapeRecord) * (u64)shapes, SNAP_SHAPES);
        // After the 16-byte head come the shape records, then 40 bytes for each hull entry, then
        // the hull table's slots, whose number is head[2].
        const u8* keys = section + 16 + sizeof(PhysicsShapeRecord) * (u64)shapes;
        snap_hull_cache_restore(w, keys, hulls);
        physics_map_resize(w, &w->hull_table, head[2]);
        snapshot_copy_job(s, w->hull_table.slots, keys + 40ull * hulls, 8ull * head[2], SNAP_SHAPES);
    }
    // Proxies and fat boxes are outside the shared section, so they are copied even when the
    // section is not.
    snapshot_copy_job(s, w->shape_proxies, snap_data(s, SNAP_SHAPE_PROXIES), 4ull * shapes, SNAP_SHAPE_PROXIES);
    w->shape_count = shapes;
    w->shape_live = snapshot_u32(s, SNAP_AT_SHAPE_LIVE);
    w->shape_free_head = snapshot_u32(s, SNAP_AT_SHAPE_FREE_HEAD);
    w->shape_free_tail = snapshot_u32(s, SNAP_AT_SHAPE_FREE_TAIL);
    w->hull_cache_count = hulls;
    w->hull_cache_free = snapshot_u32(s, SNAP_AT_HULL_FREE);
    w->hull_cache_live = snapshot_u32(s, SNAP_AT_HULL_LIVE);
    snapshot_copy_job(s, w->fat_aabbs, snap_data(s, SNAP_FAT_AABBS), 24ull * shapes, SNAP_FAT_AABBS);

    // Sensors: rows past the saved count go; each saved row keeps its visitor array, grown.
    PhysicsSensorState* st = &w->sensor;
    u32 rows = snapshot_u32(s, SNAP_AT_SENSOR_ROWS);
    // Uses the former count, so it has to run before st->count is set at the end.
    for (u32 i = rows; i < st->count; i++) {
        allocator_free_if(&w->allocator, st->sensors[i].visitors);
        __builtin_memset(&st->sensors[i], 0, sizeof st->sensors[i]);
    }
    if (st->capacity < rows) {
        // Only rows that survive are carried over, for the sake of their visitor arrays. With 20
        // rows now and 12 saved, the 8 cleared ones are not copied.
        u32 cap = snap_capacity_for(st->capacity, rows), keep = st->count < rows ? st->count : rows;
        st->sensors = (PhysicsSensor*)physics_realloc_zero(w, st->sensors, sizeof(PhysicsSensor) * (u64)keep,
                                                           sizeof(PhysicsSensor) * (u64)cap, 64);
        st->capacity = cap;
    }
    const u32* saved = (const u32*)snap_data(s, SNAP_SENSORS);
    const u8* visitors = snap_data(s, SNAP_SENSOR_VISITORS);
    for (u32 i = 0; i < rows; i++) {
        PhysicsSensor* row = &st->sensors[i];
        // A saved row is two words, the shape and its visitor count. The old visitors are dropped
        // but the array's room is reused.
        row->visitors = (PhysicsSensorVisitor*)physics_array_grow(w, row->visitors, 0, &row->capacity, saved[2 * i + 1],
                                                                  sizeof(PhysicsSensorVisitor));
        row->shape = saved[2 * i];
        row->visitor_count = saved[2 * i + 1];
        // The new-visitor list is not saved, so it starts empty; a kept pointer could refer to
        // memory of an earlier step.
        row->new_count = 0;
        row->new_visitors = nullptr;
        w->shape_sensor_index[row->shape] = (i32)i;
        snapshot_copy_job(s, row->visitors, visitors, 16ull * row->visitor_count, SNAP_SENSOR_VISITORS);
        // Visitors of all rows lie back to back: after rows with 2 and 3 visitors, the third row
        // starts at byte 80.
        visitors += 16ull * row->visitor_count;
    }
    st->count = rows;
    // Counted by hand, because these rows were written here and not by a copy job.
    s->sizes.copied[SNAP_SENSORS] = 8ull * rows;
}

static void snap_restore_contacts(PhysicsSnapshot* s, Arena* temp) {
    PhysicsWorld* w = s->world;
    u32 high = snapshot_u32(s, SNAP_AT_CONTACT_HIGH), free_count = snapshot_u32(s, SNAP_AT_CONTACT_FREE);
    // Comes before any contact address is taken for a job.
    physics_contact_reserve(w, high);
    w->contact_high = high;
    w->contact_live = snapshot_u32(s, SNAP_AT_CONTACT_LIVE);
    w->contact_free_count = free_count;
    w->hit_event_contacts = snapshot_u32(s, SNAP_AT_HIT_CONTACTS);
    // The save packs contacts without the free ids, so the marks are needed to tell which id each
    // packed record belongs to.
    const u8* marks = snapshot_free_marks(temp, (const u32*)snap_data(s, SNAP_CONTACT_FREE), free_count, high);
    const u8* saved = snap_data(s, SNAP_CONTACTS);
    for (u32 i = 0; i < high; i++) {
        if (marks[i]) {
            // A free id has no saved record. Clearing its flags removes what a contact made after
            // the save left there, and the cursor stays put.
            physics_contact_at(w, i)->flags = 0;
            continue;
        }
        // With ids 0 to 3 and id 1 free, ids 0, 2 and 3 take the records at bytes 0, 108 and 216.
        snapshot_copy_job(s, physics_contact_at(w, i), saved, 108, SNAP_CONTACTS);
        saved += 108;
    }
    snapshot_copy_job(s, w->contact_free, snap_data(s, SNAP_CONTACT_FREE), 4ull * free_count, SNAP_CONTACT_FREE);

    u32 touches = snapshot_u32(s, SNAP_AT_TOUCH_HIGH), touch_free = snapshot_u32(s, SNAP_AT_TOUCH_FREE);
    physics_touch_reserve(w, touches);
    w->touch_high = touches;
    w->touch_free_count = touch_free;
    marks = snapshot_free_marks(temp, (const u32*)snap_data(s, SNAP_TOUCH_FREE), touch_free, touches);
    saved = snap_data(s, SNAP_TOUCHES);
    for (u32 i = 0; i < touches; i++) {
        if (marks[i]) continue;
        u32 n;
        // A touch record's length depends on its point count, stored at byte 28: 2 points take 32
        // + 72 = 104 bytes. A wrong count would also misplace each record after it, hence the
        // assertion.
        __builtin_memcpy(&n, saved + 28, 4);
        PHYSICS_ASSERTF(n <= 4, "physics snapshot: a touch of % points", fmt_arg(n));
        snapshot_copy_job(s, &w->touches[i], saved, 32 + 36ull * n, SNAP_TOUCHES);
        saved += 32 + 36ull * n;
    }
    snapshot_copy_job(s, w->touch_free, snap_data(s, SNAP_TOUCH_FREE), 4ull * touch_free, SNAP_TOUCH_FREE);

    u32 slots = snapshot_u32(s, SNAP_AT_PAIR_SLOTS);
    physics_map_resize(w, &w->pair_set, slots);
    // The pair set gets no copy job. The slots pointer is handed over after the resize, which may
    // replace it, and the pair pass fills the slots from the packed block.
    s->pair_slots = w->pair_set.slots;
    s->pair_slot_count = slots;
    // Relies on contact_live having been restored above.
    s->pair_live = w->contact_live;
    s->pair_block = s->arrays[SNAP_PAIR_SET].data;
    s->sizes.copied[SNAP_PAIR_SET] = s->arrays[SNAP_PAIR_SET].length;

    u32 nontouch = snapshot_u32(s, SNAP_AT_NONTOUCH), dormant = snapshot_u32(s, SNAP_AT_DORMANT);
    w->nontouch = (u32*)physics_array_grow(w, w->nontouch, 0, &w->nontouch_capacity, nontouch, 4);
    w->dormant = (u32*)physics_array_grow(w, w->dormant, 0, &w->dormant_capacity, dormant, 4);
    w->nontouch_count = nontouch;
    w->dormant_count = dormant;
    snapshot_copy_job(s, w->nontouch, snap_data(s, SNAP_NONTOUCH), 4ull * nontouch, SNAP_NONTOUCH);
    snapshot_copy_job(s, w->dormant, snap_data(s, SNAP_DORMANT), 4ull * dormant, SNAP_DORMANT);

    // Mesh pair records.
    u32 records = snapshot_u32(s, SNAP_AT_MESH_RECORDS), former = w->mesh_record_count;
    physics_mesh_record_reserve(w, records);
    const u32* rows = (const u32*)snap_data(s, SNAP_MESH_RECORDS);
    const u8* tri = snap_data(s, SNAP_MESH_TRIANGLES);
    const u8* man = snap_data(s, SNAP_MESH_MANIFOLDS);
    u32 end = records > former ? records : former;
    for (u32 i = 0; i < end; i++) {
        PhysicsMeshPair* p = &((PhysicsMeshPair*)w->mesh_records)[i];
        const u32* row = i < records ? rows + 10 * i : nullptr;
        // A row is ten words: lower and upper bounds, triangle count, manifold count, next free
        // record, and a last word that is nonzero for a record in use.
        if (row && row[9]) {
            // The triangle array has one fixed capacity, so it is allocated once and then reused
            // whatever the saved count.
            if (!p->cache.entries) {
                *p = PhysicsMeshPair{};
                p->cache.entries = (TriangleCacheEntry*)physics_realloc_zero(
                    w, nullptr, 0, sizeof(TriangleCacheEntry) * TRIANGLE_CACHE_CAPACITY, 64);
            }
            // Manifolds and speeds share one capacity and are replaced together, doubling from at
            // least 2: 5 saved manifolds give room for 8. Nothing is carried over, as the
            // manifolds are copied in full and the speeds are not part of the save.
            if (!p->manifolds || p->manifold_capacity < row[7]) {
                allocator_free_if(&w->allocator, p->manifolds);
                allocator_free_if(&w->allocator, p->speeds);
                u32 cap = p->manifold_capacity > 2 ? p->manifold_capacity : 2;
                while (cap < row[7]) cap *= 2;
                p->manifolds = (PhysicsMeshContactManifold*)physics_realloc_zero(
                    w, nullptr, 0, sizeof(PhysicsMeshContactManifold) * (u64)cap, 64);
                p->speeds = (f32*)physics_realloc_zero(w, nullptr, 0, 20ull * cap, 64);
                p->manifold_capacity = cap;
            }
            __builtin_memcpy(&p->cache.lower, row, 12);
            __builtin_memcpy(&p->cache.upper, row + 3, 12);
            p->cache.count = row[6];
            p->manifold_count = row[7];
            p->next_free = row[8];
            snapshot_copy_job(s, p->cache.entries, tri, 16ull * row[6], SNAP_MESH_TRIANGLES);
            tri += 16ull * row[6];
            snapshot_copy_job(s, p->manifolds, man, 224ull * row[7], SNAP_MESH_MANIFOLDS);
            man += 224ull * row[7];
            continue;
        }
        // The record is free in the save or lies past it. Its arrays are freed before the reset
        // below drops the pointers.
        if (p->cache.entries) {
            allocator_free_if(&w->allocator, p->cache.entries);
            allocator_free_if(&w->allocator, p->manifolds);
            allocator_free_if(&w->allocator, p->speeds);
        }
        *p = PhysicsMeshPair{};
        // A free saved record gets its link in the free list back; one past the saved count
        // belongs to no list.
        p->next_free = row ? row[8] : PHYSICS_NONE;
    }
    w->mesh_record_count = records;
    w->mesh_record_free = snapshot_u32(s, SNAP_AT_MESH_FREE);
}

static void snap_island_free_arrays(PhysicsWorld* w, PhysicsIsland* is) {
    void* arrays[] = {is->bodies, is->contacts, is->joints, is->wheels};
    for (void* a : arrays) allocator_free_if(&w->allocator, a);
    // Zeroing also clears the capacities, so a later grow call allocates anew instead of trusting
    // the freed arrays.
    __builtin_memset(is, 0, sizeof *is);
}

static void snap_restore_islands(PhysicsSnapshot* s, Arena* temp) {
    PhysicsWorld* w = s->world;
    u32 saved = snapshot_u32(s, SNAP_AT_ISLAND_COUNT), former = w->island_count;
    u32 free_count = snapshot_u32(s, SNAP_AT_ISLAND_FREE);
    if (w->island_capacity < saved) {
        // Islands keep their old contents while growing, because each owns arrays that are reused.
        // The free list passes an old size of 0, as it is rewritten whole.
        u32 old = w->island_capacity, cap = snap_capacity_for(old, saved);
        w->islands =
            physics_realloc_zero(w, w->islands, sizeof(PhysicsIsland) * (u64)old, sizeof(PhysicsIsland) * (u64)cap, 64);
        w->island_free = (u32*)physics_realloc_zero(w, w->island_free, 0, 4ull * cap, 64);
        w->island_capacity = cap;
    }
    const u8* marks = snapshot_free_marks(temp, (const u32*)snap_data(s, SNAP_ISLAND_FREE), free_count, saved);
    const u32* rows = (const u32*)snap_data(s, SNAP_ISLANDS);
    const u8* bodies = snap_data(s, SNAP_ISLAND_BODIES);
    const u8* links = snap_data(s, SNAP_ISLAND_LINKS);
    const u8* joints = snap_data(s, SNAP_ISLAND_JOINT_LINKS);
    u32 end = saved > former ? saved : former;
    for (u32 i = 0; i < end; i++) {
        PhysicsIsland* is = physics_island_at(w, i);
        // Only live islands have a saved row, so `rows` and the three cursors advance in this
        // branch alone. The row's six words are body, contact and joint counts, solver set, index
        // in the set and removed count.
        if (i < saved && !marks[i]) {
            is->bodies = (u32*)physics_array_grow(w, is->bodies, 0, &is->body_capacity, rows[0], 4);
            is->contacts =
                (PhysicsIslandEntry*)physics_array_grow(w, is->contacts, 0, &is->contact_capacity, rows[1], 12);
            is->joints = (PhysicsIslandEntry*)physics_array_grow(w, is->joints, 0, &is->joint_capacity, rows[2], 12);
            is->body_count = rows[0];
            is->contact_count = rows[1];
            is->joint_count = rows[2];
            // Set to 0 for each live island first; the wheel loop below gives a count only to the
            // islands that are listed with wheels.
            is->wheel_count = 0;
            is->solver_set = rows[3];
            is->set_index = rows[4];
            is->removed_count = rows[5];
            snapshot_copy_job(s, is->bodies, bodies, 4ull * rows[0], SNAP_ISLAND_BODIES);
            snapshot_copy_job(s, is->contacts, links, 12ull * rows[1], SNAP_ISLAND_LINKS);
            snapshot_copy_job(s, is->joints, joints, 12ull * rows[2], SNAP_ISLAND_JOINT_LINKS);
            bodies += 4ull * rows[0];
            links += 12ull * rows[1];
            joints += 12ull * rows[2];
            rows += 6;
            continue;
        }
        snap_island_free_arrays(w, is);
        // Free ids inside the saved range point to no set. Ids past it stay zeroed.
        if (i < saved) is->solver_set = is->set_index = PHYSICS_NONE;
    }
    u32 heads = snapshot_u32(s, SNAP_AT_WHEEL_ISLANDS);
    const u32* head = (const u32*)snap_data(s, SNAP_ISLAND_WHEEL_LINKS);
    // The wheel section starts with (island, count) pairs, and the entries follow directly: with 2
    // islands listed they begin at byte 16.
    const u8* wheels = (const u8*)(head + 2 * heads);
    for (u32 k = 0; k < heads; k++) {
        PhysicsIsland* is = physics_island_at(w, head[2 * k]);
        u32 n = head[2 * k + 1];
        // Runs after the main loop, which would otherwise reset the wheel count or free this
        // array.
        is->wheels = (PhysicsIslandEntry*)physics_array_grow(w, is->wheels, 0, &is->wheel_capacity, n, 12);
        is->wheel_count = n;
        snapshot_copy_job(s, is->wheels, wheels, 12ull * n, SNAP_ISLAND_WHEEL_LINKS);
        wheels += 12ull * n;
    }
    s->sizes.copied[SNAP_ISLANDS] = 24ull * (saved - free_count);
    s->sizes.copied[SNAP_ISLAND_WHEEL_LINKS] += 8ull * heads;
    w->island_count = saved;
    w->island_live = snapshot_u32(s, SNAP_AT_ISLAND_LIVE);
    w->island_free_count = free_count;
    w->split_candidate = (i32)snapshot_u32(s, SNAP_AT_SPLIT_CANDIDATE);
    snapshot_copy_job(s, w->island_free, snap_data(s, SNAP_ISLAND_FREE), 4ull * free_count, SNAP_ISLAND_FREE);
}

static void snap_restore_colours(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    // Nine words for each colour: contacts, mesh contacts, words of body bits, then one joint
    // count for each joint type, which the joint restore reads.
    const u32* rows = (const u32*)snap_data(s, SNAP_COLOURS);
    const u8* bits = snap_data(s, SNAP_COLOUR_BODIES);
    const u8* ids = snap_data(s, SNAP_COLOUR_CONTACTS);
    const u8* imp = snap_data(s, SNAP_COLOUR_IMPULSES);
    const u8* mids = snap_data(s, SNAP_COLOUR_MESH_CONTACTS);
    const u32 block_floats = 17 * PHYS_LANES;
    // The graph's contact count is the colours' (contact lanes and mesh contacts).
    w->touching_count = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) w->touching_count += rows[9 * c] + rows[9 * c + 1];
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        PhysicsColour* col = &w->colours[c];
        const u32* row = rows + 9 * c;
        u32 n = row[0], lanes = col->lanes;
        physics_colour_reserve_contacts(w, col, n);
        f32* states = (f32*)col->contact_states;
        // Blocks that held contacts before but hold none in the save are zeroed. With 5 saved, 14
        // former and width 4, blocks 2 and 3 are cleared. The former count is needed here, so
        // contact_count is set only later.
        for (u32 b = (n + lanes - 1) / lanes; b < (col->contact_count + lanes - 1) / lanes; b++)
            __builtin_memset(states + (u64)b * block_floats, 0, 4ull * block_floats);
        col->mesh_contact_ids =
            (u32*)physics_array_grow(w, col->mesh_contact_ids, 0, &col->mesh_contact_capacity, row[1], 4);
        if (col->body_bit_words < row[2]) {
            col->body_bits =
                (u64*)physics_realloc_zero(w, col->body_bits, 8ull * col->body_bit_words, 8ull * row[2], 64);
            col->body_bit_words = row[2];
        }
        // The bit array never shrinks, so words beyond the saved ones are cleared; stale bits
        // would mark bodies as used in this colour.
        for (u32 k = row[2]; k < col->body_bit_words; k++) col->body_bits[k] = 0;
        col->contact_count = n;
        col->mesh_contact_count = row[1];
        snapshot_copy_job(s, col->body_bits, bits, 8ull * row[2], SNAP_COLOUR_BODIES);
        bits += 8ull * row[2];
        snapshot_copy_job(s, col->contact_ids, ids, 4ull * n, SNAP_COLOUR_CONTACTS);
        ids += 4ull * n;
        snapshot_copy_job(s, col->mesh_contact_ids, mids, 4ull * row[1], SNAP_COLOUR_MESH_CONTACTS);
        mids += 4ull * row[1];
        u32 first = 0;
        if (lanes == 4) {
            // A full block is stored in the layout of its first ten rows and is copied in one
            // piece. Its tangents can only be written after that, so the block is noted for the
            // pass that follows the copy.
            for (u32 b = 0; b < n / 4; b++) {
                f32* block = states + (u64)b * block_floats;
                snapshot_copy_job(s, block, imp, 160, SNAP_COLOUR_IMPULSES);
                if (s->tangent_fix_count == s->tangent_fix_capacity) {
                    // Doubles from 16. The list's room stays with the snapshot, so later restores
                    // of similar size need no allocation.
                    u32 cap = s->tangent_fix_capacity ? 2 * s->tangent_fix_capacity : 16;
                    SnapshotTangentFix* fixes =
                        (SnapshotTangentFix*)snapshot_alloc(s, sizeof(SnapshotTangentFix) * (u64)cap, 1);
                    if (s->tangent_fix_count)
                        __builtin_memcpy(fixes, s->tangent_fixes,
                                         sizeof(SnapshotTangentFix) * (u64)s->tangent_fix_count);
                    if (s->tangent_fixes) s->allocator.free(s->allocator.user, s->tangent_fixes);
                    s->tangent_fixes = fixes;
                    s->tangent_fix_capacity = cap;
                }
                // The fix keeps the address of the saved words, so the pass reads normals from the
                // snapshot.
                s->tangent_fixes[s->tangent_fix_count++] = SnapshotTangentFix{block, (const f32*)imp};
                imp += 160;
            }
            first = n / 4 * 4;
        }
        // The remaining contacts are stored one by one and are spread into their lanes here,
        // without a job. With 10 contacts at width 4, contact 9 goes to block 2, lane 1.
        for (u32 k = first; k < n; k++) {
            f32* block = states + (u64)(k / lanes) * block_floats;
            u32 lane = k % lanes;
            f32 saved[SNAP_STATE_WORDS];
            __builtin_memcpy(saved, imp, 40);
            for (u32 r = 0; r < SNAP_STATE_WORDS; r++) block[r * PHYS_LANES + lane] = saved[r];
            // No later job touches this block, so its tangent can be written at once.
            snapshot_lane_tangent(block, lane, PHYS_LANES, saved);
            imp += 40;
            s->sizes.copied[SNAP_COLOUR_IMPULSES] += 40;
        }
        // The lanes of a partly filled last block are zeroed, or they would keep values of
        // contacts that are gone. With 10 contacts these are lanes 2 and 3 of block 2.
        if (lanes == 4 && n % 4) {
            f32* block = states + (u64)(n / 4) * block_floats;
            for (u32 lane = n % 4; lane < 4; lane++)
                for (u32 r = 0; r < 17; r++) block[r * PHYS_LANES + lane] = 0.0f;
        }
    }
}

static void snap_restore_joints(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    u32 joints = snapshot_u32(s, SNAP_AT_JOINT_COUNT);
    if (w->joint_capacity < joints) {
        u32 cap = snap_capacity_for(w->joint_capacity, joints);
        // The old records are not carried over: the job below writes the whole saved range.
        w->joints = (PhysicsJoint*)physics_realloc_zero(w, w->joints, 0, sizeof(PhysicsJoint) * (u64)cap, 64);
        w->joint_capacity = cap;
    }
    w->joint_count = joints;
    w->joint_live = snapshot_u32(s, SNAP_AT_JOINT_LIVE);
    w->joint_free_head = snapshot_u32(s, SNAP_AT_JOINT_FREE_HEAD);
    w->joint_free_tail = snapshot_u32(s, SNAP_AT_JOINT_FREE_TAIL);
    snapshot_copy_job(s, w->joints, snap_data(s, SNAP_JOINTS), 64ull * joints, SNAP_JOINTS);

    // Null when the world already has the saved joint settings; the settings and drive owners are
    // then left alone.
    const u8* section = physics_section_version_switch(w, s->groups[2]);
    if (section) {
        // The 32-byte head holds the record count of each joint type, then in word 6 the number of
        // drive settings. The records follow type by type.
        const u32* head = (const u32*)section;
        const u8* at = section + 32;
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
            PhysicsJointConfigArray* a = &w->joint_configs[t];
            u32 size = physics_joint_config_size(t);
            a->records = physics_array_grow(w, a->records, 0, &a->capacity, head[t], size);
            a->count = head[t];
            snapshot_copy_job(s, a->records, at, (u64)size * head[t], SNAP_JOINT_CONFIGS);
            at += (u64)size * head[t];
        }
        // Drive settings and drive owners share one stored capacity. Each grow call gets its own
        // copy of the old value; if the first updated the shared field, the second would believe
        // its array had already grown.
        u32 drives = head[6], capacity = w->joint_drive_capacity;
        w->joint_drive_configs =
            physics_array_grow(w, w->joint_drive_configs, 0, &capacity, drives, sizeof(JointDriveSettings));
        capacity = w->joint_drive_capacity;
        w->joint_drive_owner = (i32*)physics_array_grow(w, w->joint_drive_owner, 0, &capacity, drives, 4);
        w->joint_drive_capacity = capacity;
        w->joint_drive_count = drives;
        snapshot_copy_job(s, w->joint_drive_configs, at, sizeof(JointDriveSettings) * (u64)drives, SNAP_JOINT_CONFIGS);
        snapshot_copy_job(s, w->joint_drive_owner, at + sizeof(JointDriveSettings) * (u64)drives, 4ull * drives,
                          SNAP_JOINT_CONFIGS);
    }

    const u32* rows = (const u32*)snap_data(s, SNAP_COLOURS);
    const u8* lists = snap_data(s, SNAP_JOINT_LISTS);
    const u8* kept = snap_data(s, SNAP_JOINT_BUNDLES);
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        u32 lanes = w->colours[c].lanes;
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
            PhysicsJointList* list = physics_joint_list(w, c, t);
            // The former count is read before it is replaced, as it bounds the bundles to reset.
            u32 saved = rows[9 * c + 3 + t], former = list->count, size = physics_joint_bundle_size(t);
            physics_joint_list_reserve(w, list, t, lanes, saved);
            list->count = saved;
            // Bundles no longer used are reset: with 3 saved joints, 9 former and width 4, these
            // are bundles 1 and 2.
            for (u32 b = (saved + lanes - 1) / lanes; b < (former + lanes - 1) / lanes; b++)
                physics_joint_bundle_reset(t, (JointBundle*)((u8*)list->bundles + (u64)size * b));
            // Each list is stored as all its body pairs, then all its joint ids: 3 joints take 24
            // bytes and then 12.
            snapshot_copy_job(s, list->body_pairs, lists, 8ull * saved, SNAP_JOINT_LISTS);
            lists += 8ull * saved;
            snapshot_copy_job(s, list->joint_ids, lists, 4ull * saved, SNAP_JOINT_LISTS);
            lists += 4ull * saved;
            u32 offsets[5], sizes[5];
            // Bundles come back in pieces, since only the kept segments were saved. They are
            // packed without gaps, while in the bundle each goes to its own offset.
            u32 segments = snapshot_joint_segments(t, offsets, sizes);
            for (u32 b = 0; b < (saved + lanes - 1) / lanes; b++)
                for (u32 k = 0; k < segments; k++) {
                    snapshot_copy_job(s, (u8*)list->bundles + (u64)size * b + offsets[k], kept, sizes[k],
                                      SNAP_JOINT_BUNDLES);
                    kept += sizes[k];
                }
        }
    }

    u32 blocks = snapshot_u32(s, SNAP_AT_DRIVE_BLOCKS), free_count = snapshot_u32(s, SNAP_AT_DRIVE_FREE);
    if (w->joint_drive_block_capacity < blocks) {
        u32 old = w->joint_drive_block_capacity, cap = snap_capacity_for(old, blocks);
        // The old blocks are preserved while growing, because the jobs below restore only the
        // impulse part of each block.
        w->joint_drives = physics_realloc_zero(w, w->joint_drives, sizeof(JointDriveRows) * (u64)old,
                                               sizeof(JointDriveRows) * (u64)cap, 64);
        w->joint_drive_block_capacity = cap;
    }
    w->joint_drive_free =
        (u32*)physics_array_grow(w, w->joint_drive_free, 0, &w->joint_drive_free_capacity, free_count, 4);
    w->joint_drive_block_count = blocks;
    w->joint_drive_free_count = free_count;
    const u8* drives = snap_data(s, SNAP_JOINT_DRIVES);
    for (u32 b = 0; b < blocks; b++) {
        snapshot_copy_job(s, (u8*)w->joint_drives + sizeof(JointDriveRows) * (u64)b + snapshot_drive_impulse_offset(),
                          drives, snapshot_drive_impulse_bytes(), SNAP_JOINT_DRIVES);
        drives += snapshot_drive_impulse_bytes();
    }
    snapshot_copy_job(s, w->joint_drive_free, snap_data(s, SNAP_JOINT_DRIVE_FREE), 4ull * free_count,
                      SNAP_JOINT_DRIVE_FREE);
    // The rest of each bundle does not come from the snapshot, so joint preparation is told to
    // write the settings rows again.
    w->joint_settings_refresh = 1;
    w->reaction_inv_h = 0.0f;
}

static void snap_restore_rest(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    u32 vehicles = snapshot_u32(s, SNAP_AT_VEHICLE_COUNT), former = w->vehicle_count;
    if (w->vehicle_capacity < vehicles) {
        u32 old = w->vehicle_capacity, cap = snap_capacity_for(old, vehicles);
        w->vehicles = physics_realloc_zero(w, w->vehicles, sizeof(PhysicsVehicle) * (u64)old,
                                           sizeof(PhysicsVehicle) * (u64)cap, 64);
        w->vehicle_capacity = cap;
    }
    const u8* rows = snap_data(s, SNAP_VEHICLES);
    const u8* wheels = snap_data(s, SNAP_WHEELS);
    u32 end = vehicles > former ? vehicles : former;
    for (u32 i = 0; i < end; i++) {
        PhysicsVehicle* v = &((PhysicsVehicle*)w->vehicles)[i];
        // Frees the wheel block of a vehicle the save does not have before its pointer is zeroed.
        if (i >= vehicles) {
            allocator_free_if(&w->allocator, v->wheels);
            __builtin_memset(v, 0, sizeof *v);
            continue;
        }
        PhysicsVehicle saved;
        snapshot_vehicle_from_row(&saved, rows + 48ull * i);
        void* block = v->wheels;
        // The saved row has no wheel pointer, so the vehicle's present block is reused when the
        // wheel count is the same. Going from 4 wheels to 6 allocates a new block, and going to 0
        // leaves null.
        if (!(block && v->wheel_count == saved.wheel_count)) {
            allocator_free_if(&w->allocator, block);
            block = saved.wheel_count
                        ? physics_realloc_zero(w, nullptr, 0, sizeof(PhysicsWheel) * (u64)saved.wheel_count, 64)
                        : nullptr;
        }
        // Must be set before the row is assigned, which overwrites the vehicle's own pointer.
        saved.wheels = block;
        *v = saved;
        snapshot_copy_job(s, block, wheels, sizeof(PhysicsWheel) * (u64)saved.wheel_count, SNAP_WHEELS);
        wheels += sizeof(PhysicsWheel) * (u64)saved.wheel_count;
    }
    s->sizes.copied[SNAP_VEHICLES] = 48ull * vehicles;
    w->vehicle_count = vehicles;
    w->vehicle_live = snapshot_u32(s, SNAP_AT_VEHICLE_LIVE);
    w->vehicle_free_head = snapshot_u32(s, SNAP_AT_VEHICLE_FREE_HEAD);
    w->vehicle_free_tail = snapshot_u32(s, SNAP_AT_VEHICLE_FREE_TAIL);

    u32 pending = snapshot_u32(s, SNAP_AT_PENDING);
    w->pending = physics_array_grow(w, w->pending, 0, &w->pending_capacity, pending, sizeof(PhysicsPendingBody));
    w->pending_count = pending;
    snapshot_copy_job(s, w->pending, snap_data(s, SNAP_PENDING), sizeof(PhysicsPendingBody) * (u64)pending,
                      SNAP_PENDING);

    // Add batches come back into a fresh batch arena.
    arena_reset(w->add_batch_arena);
    PhysicsStepState* st = &w->step;
    // The batches lived in the arena that was just reset, so the old pointer must not survive even
    // when no batch was saved.
    st->add_batches = nullptr;
    st->add_batch_count = st->add_batch_capacity = 0;
    const u32* head = (const u32*)snap_data(s, SNAP_ADD_BATCHES);
    // An empty array may have no data at all, which counts as no batches.
    u32 batches = head ? head[0] : 0;
    if (batches) {
        // The head is one count word and three words for each batch, rounded up to 16 bytes: 2
        // batches take 28 bytes, so the nodes start at byte 32.
        u64 head_bytes = (4 + 12ull * batches + 15) & ~15ull;
        const u8* at = (const u8*)head + head_bytes;
        st->add_batches =
            (PhysicsAddBatch*)arena_push(w->add_batch_arena, sizeof(PhysicsAddBatch) * (u64)batches, 64, 1);
        st->add_batch_count = st->add_batch_capacity = batches;
        for (u32 b = 0; b < batches; b++) {
            PhysicsAddBatch* batch = &st->add_batches[b];
            u32 nodes = head[1 + 3 * b], entries = head[2 + 3 * b];
            batch->in_static = head[3 + 3 * b];
            batch->build.node_count = nodes;
            batch->build.entry_count = entries;
            // Room for at least one element is requested, so an empty batch does not ask the arena
            // for 0 bytes.
            PhysTreeNode* n = (PhysTreeNode*)arena_push(w->add_batch_arena, 32ull * (nodes ? nodes : 1), 16, 0);
            PhysTreeProxy* e = (PhysTreeProxy*)arena_push(w->add_batch_arena, 24ull * (entries ? entries : 1), 16, 0);
            batch->build.nodes = n;
            batch->build.entries = e;
            snapshot_copy_job(s, n, at, 32ull * nodes, SNAP_ADD_BATCHES);
            at += 32ull * nodes;
            snapshot_copy_job(s, e, at, 24ull * entries, SNAP_ADD_BATCHES);
            at += 24ull * entries;
        }
    }

    const u32* command_counts = (const u32*)snap_data(s, SNAP_COMMANDS);
    // One count for each thread slot comes first, padded to 16 bytes: with 5 slots the commands
    // start at byte 32. The plan has checked that the world has the saved number of slots, on
    // which these offsets depend.
    const u8* commands = (const u8*)command_counts + ((4ull * w->slot_count + 15) & ~15ull);
    const u32* kinematic_counts = (const u32*)snap_data(s, SNAP_KINEMATIC);
    // Unlike the commands, the kinematic handles follow their counts without padding. The step's
    // own list comes first, then the slots' lists in slot order.
    const u8* kinematic = (const u8*)kinematic_counts + 4ull * w->slot_count;
    u32 previous = snapshot_u32(s, SNAP_AT_KINEMATIC);
    st->kinematic = (PhysicsHandle*)physics_array_grow(w, st->kinematic, 0, &st->kinematic_capacity, previous, 8);
    st->kinematic_count = previous;
    snapshot_copy_job(s, st->kinematic, kinematic, 8ull * previous, SNAP_KINEMATIC);
    kinematic += 8ull * previous;
    for (u32 i = 0; i < w->slot_count; i++) {
        PhysicsThreadSlot* slot = &w->slots[i];
        u32 n = command_counts[i];
        // A list that is too short is replaced by one of exactly the saved length from the slot's
        // arena. The old list is not freed, as arena memory goes only with the arena.
        if (slot->command_capacity < n) {
            slot->commands = arena_push(slot->command_arena, 44ull * n, 16, 0);
            PHYSICS_ASSERTF(slot->commands, "physics snapshot: out of memory for %", fmt_arg(44ull * n));
            slot->command_capacity = n;
        }
        slot->command_count = n;
        snapshot_copy_job(s, slot->commands, commands, 44ull * n, SNAP_COMMANDS);
        commands += 44ull * n;
        u32 k = kinematic_counts[i];
        if (slot->kinematic_capacity < k) {
            slot->kinematic = (PhysicsHandle*)arena_push(slot->prepared_arena, 8ull * k, 16, 0);
            PHYSICS_ASSERTF(slot->kinematic, "physics snapshot: out of memory for %", fmt_arg(8ull * k));
            slot->kinematic_capacity = k;
        }
        slot->kinematic_count = k;
        snapshot_copy_job(s, slot->kinematic, kinematic, 8ull * k, SNAP_KINEMATIC);
        kinematic += 8ull * k;
    }
    // The jobs counted the lists themselves; the count words in front of them are added here.
    s->sizes.copied[SNAP_COMMANDS] += (4ull * w->slot_count + 15) & ~15ull;
    s->sizes.copied[SNAP_KINEMATIC] += 4ull * w->slot_count;
}

// Comes last in the plan. It sets the settings and handle counters that no earlier step of the
// plan has written.
static void snap_restore_scalars(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    __builtin_memcpy(&w->gravity, s->scalars + SNAP_AT_GRAVITY, 12);
    w->substeps = snapshot_u32(s, SNAP_AT_SUBSTEPS);
    __builtin_memcpy(&w->max_linear_speed, s->scalars + SNAP_AT_MAX_LINEAR_SPEED, 4);
    w->sleep_enabled = snapshot_u32(s, SNAP_AT_SLEEP_ENABLED);
    f32 contact[5];
    // Five floats saved in one run; their order must stay the same as in the save.
    __builtin_memcpy(contact, s->scalars + SNAP_AT_CONTACT_SETTINGS, sizeof contact);
    w->hit_event_threshold = contact[0];
    w->contact_hertz = contact[1];
    w->contact_damping_ratio = contact[2];
    w->contact_push_max_speed = contact[3];
    w->restitution_threshold = contact[4];
    w->average_materials = snapshot_u32(s, SNAP_AT_AVERAGE_MATERIALS);
    w->step_option = (i32)snapshot_u32(s, SNAP_AT_STEP_OPTION);
    w->disable_gyroscopic = snapshot_u32(s, SNAP_AT_DISABLE_GYROSCOPIC);
    w->handle_count = snapshot_u32(s, SNAP_AT_HANDLE_COUNT);
    w->handle_free_head = snapshot_u32(s, SNAP_AT_HANDLE_FREE_HEAD);
    w->handle_free_tail = snapshot_u32(s, SNAP_AT_HANDLE_FREE_TAIL);
    __builtin_memcpy(&w->step.steps_done, s->scalars + SNAP_AT_STEPS_DONE, 8);
    // The last step's outputs belong to a step the restored world never took.
    PhysicsStepOutputs* o = &w->outputs;
    o->move_count = o->slept_count = o->woken_count = 0;
    o->begin_count = o->end_count = o->hit_count = 0;
    w->sensor.begin_count = w->sensor.end_count = 0;
}

// Steps that may move a table run before the jobs that point into it, and the masses come before
// the sets, which need to know whether the mass section was copied. Jobs are only queued here, so
// the world is not whole until the copy and the passes are done.
void snapshot_restore_plan(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    // These counters still hold what the last save or restore left. A leftover mass or tangent
    // count would make the passes work on old entries.
    s->mass_row_count = 0;
    s->tangent_fix_count = 0;
    s->job_count = 0;
    __builtin_memset(s->sizes.copied, 0, sizeof s->sizes.copied);
    s->sizes.copied[SNAP_SCALARS] = PHYSICS_SNAPSHOT_SCALAR_BYTES;
    u32 slots = snapshot_u32(s, SNAP_AT_SLOT_COUNT);
    // Commands and kinematic lists are stored by thread slot, so a different slot count could not
    // be matched to the world's slots.
    PHYSICS_ASSERTF(slots == w->slot_count, "physics snapshot: saved with % thread slots, the world has %",
                    fmt_arg(slots), fmt_arg(w->slot_count));

    u32 handles = snapshot_u32(s, SNAP_AT_HANDLE_COUNT);
    // Must come before the mass rows, whose number is checked against handle_capacity below.
    physics_body_tables_reserve(w, handles);
    snapshot_copy_job(s, w->handles, snap_data(s, SNAP_HANDLES), 12ull * handles, SNAP_HANDLES);
    const u8* masses = physics_section_version_switch(w, s->groups[0]);
    // When the world's masses already are the saved version, the mass pass reads them in place;
    // otherwise it reads the section.
    s->mass_rows = w->masses;
    if (masses) {
        u32 rows;
        __builtin_memcpy(&rows, masses, 4);
        PHYSICS_ASSERTF(rows <= w->handle_capacity, "physics snapshot: % mass rows for % handles", fmt_arg(rows),
                        fmt_arg(w->handle_capacity));
        s->mass_rows = (const PhysicsBodyMass*)(masses + 16);
        snapshot_copy_job(s, w->masses, masses + 16, sizeof(PhysicsBodyMass) * (u64)rows, SNAP_MASSES);
        // Rows the save does not have are cleared: with 10 saved and a former high mark of 14,
        // rows 10 to 13. The loop needs the old mass_high, so that is set afterwards.
        for (u32 i = rows; i < w->mass_high; i++) __builtin_memset(&w->masses[i], 0, sizeof(PhysicsBodyMass));
        w->mass_high = rows;
    }
    snapshot_copy_job(s, w->cold, snap_data(s, SNAP_COLD), 64ull * handles, SNAP_COLD);
    snap_restore_sets(s, masses);
    snap_restore_shapes(s);
    snap_tree_restore(s, &w->awake_tree, SNAP_AT_AWAKE_TREE, SNAP_AWAKE_TREE_NODES);
    // The static tree is skipped when its stamp is nonzero and equals the saved one. The awake
    // tree has no such test and is copied each time.
    if (w->static_tree.change_stamp == 0 || w->static_tree.change_stamp != s->static_tree_version) {
        snap_tree_restore(s, &w->static_tree, SNAP_AT_STATIC_TREE, SNAP_STATIC_TREE_NODES);
        // Taking the saved stamp lets a repeated restore skip the tree as long as it stays
        // unchanged.
        w->static_tree.change_stamp = s->static_tree_version;
    }
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    snap_restore_contacts(s, temp);
    snap_restore_islands(s, temp);
    // The scope holds the free-id marks, which no copy job points to, so it can close before the
    // copy runs.
    temp_scope_end(scope);
    snap_restore_colours(s);
    snap_restore_joints(s);
    snap_restore_rest(s);
    snap_restore_scalars(s);
    s->sizes.copied_total = 0;
    // Summed after all restore steps, because some add bytes by hand besides those counted by
    // their jobs.
    for (u32 k = 0; k < PHYSICS_SNAPSHOT_ARRAYS; k++) s->sizes.copied_total += s->sizes.copied[k];
    s->sizes.job_count = s->job_count;
}

void snapshot_restore_passes(PhysicsSnapshot* s) {
    ThreadContext* ctx = tctx_current();
    // Without a thread context the caller acts as lane 0 of 1 and does all the work itself.
    u32 lane = ctx ? ctx->lane : 0u, lanes = ctx && ctx->lanes ? ctx->lanes : 1u;
    u64 r = range_split(lane, lanes, s->tangent_fix_count);
    for (u32 i = range_begin(r); i < range_end(r); i++) {
        const SnapshotTangentFix* fix = &s->tangent_fixes[i];
        for (u32 l = 0; l < 4; l++) {
            // The saved words of a four-lane block are interleaved, so contact 2 has its normal at
            // words 2, 6 and 10.
            const f32 n[3] = {fix->saved[l], fix->saved[4 + l], fix->saved[8 + l]};
            snapshot_lane_tangent(fix->block, l, PHYS_LANES, n);
        }
    }
    PhysicsWorld* w = s->world;
    u32 sets = (u32)s->set_flags.length;
    r = range_split(lane, lanes, s->mass_row_count);
    for (u32 i = range_begin(r); i < range_end(r); i++) {
        i32 set = s->mass_handles[i].set;
        // Skips handles that are in no set, whose set lies outside the saved range, or whose set
        // already has the right mass rows.
        if (set < 0 || (u32)set >= sets || !s->set_flags.data[set]) continue;
        // Handles and mass rows share the index i, while the target is the body's row inside its
        // set. The write must wait for this pass because the set arrays may have been reallocated
        // in the plan.
        w->solver_sets[set].body_masses[s->mass_handles[i].row] = s->mass_rows[i];
    }
}

}  // namespace QV_LEVEL_NS
