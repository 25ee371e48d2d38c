// physics_body.cpp: the body handle table, shape slots, the interned geometry table, the hull
// cache, the world's growth helpers and the read-only body slots.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Growth ----

static void* physics_realloc_impl(PhysicsWorld* world, void* old_block, u64 old_bytes, u64 new_bytes, u64 alignment,
                                  u32 zero) {
    // The new block is taken before the old one is freed, so both exist during the copy and a
    // growth needs room for the two together.
    void* block = world->allocator.alloc(world->allocator.user, new_bytes, alignment, 0);
    PHYSICS_ASSERTF(block, "physics: out of memory growing to %", fmt_arg_size(new_bytes));
    // The smaller size is what survives, so a shrink cuts the tail off. Growing 48 bytes to 128
    // with zero set copies 48 and clears the other 80.
    u64 keep = old_bytes < new_bytes ? old_bytes : new_bytes;
    if (old_block && keep) __builtin_memcpy(block, old_block, keep);
    if (zero && new_bytes > keep) __builtin_memset((u8*)block + keep, 0, new_bytes - keep);
    allocator_free_if(&world->allocator, old_block);
    return block;
}

void* physics_realloc(PhysicsWorld* world, void* old_block, u64 old_bytes, u64 new_bytes, u64 alignment) {
    // Bytes past the old ones hold whatever the allocator returned, so the caller has to write
    // them before reading.
    return physics_realloc_impl(world, old_block, old_bytes, new_bytes, alignment, 0);
}

void* physics_realloc_zero(PhysicsWorld* world, void* old_block, u64 old_bytes, u64 new_bytes, u64 alignment) {
    return physics_realloc_impl(world, old_block, old_bytes, new_bytes, alignment, 1);
}

void* physics_array_grow(PhysicsWorld* world, void* array, u32 count, u32* capacity, u32 needed, u32 element_size) {
    if (*capacity >= needed) return array;
    // The capacity is worked out in 64 bits so that doubling cannot wrap, and it is checked before
    // being narrowed back to the u32.
    u64 cap = physics_capacity_grow(*capacity, needed);
    PHYSICS_ASSERTF(cap <= 0xFFFFFFFFull, "physics: out of memory growing to %", fmt_arg_size(cap * element_size));
    // Only the first count elements are carried over. Anything stored between count and the old
    // capacity comes back as zero, and pointers into the old array are dead after this call.
    array = physics_realloc_zero(world, array, (u64)count * element_size, cap * element_size, 64);
    *capacity = (u32)cap;
    return array;
}

// Tables indexed alike grow together to room for count + 1 under one capacity.
void physics_arrays_grow(PhysicsWorld* world, void** const* arrays, const u32* sizes, u32 n, u32 count, u32* capacity,
                         u32 needed) {
    u32 grown = *capacity;
    for (u32 i = 0; i < n; i++) {
        // Each table starts from the old capacity again. If the raised value were passed on, the
        // first table would grow from 16 to 32 and the next, asked for 17, would look large enough
        // and keep its 16 elements.
        grown = *capacity;
        *arrays[i] = physics_array_grow(world, *arrays[i], count, &grown, needed, sizes[i]);
    }
    *capacity = grown;
}

void physics_body_tables_reserve(PhysicsWorld* world, u32 needed) {
    if (needed <= world->handle_capacity) return;
    // The four per-body tables share one capacity.
    void** arrays[] = {(void**)&world->handles, (void**)&world->cold, (void**)&world->move_index,
                       (void**)&world->masses};
    // Sizes pair with the arrays above by position, so a table added to one list needs its element
    // size at the same place in the other, and the count of 4 raised.
    const u32 sizes[] = {sizeof(PhysicsBodyHandleEntry), sizeof(PhysicsBodyCold), sizeof(i32), sizeof(PhysicsBodyMass)};
    physics_arrays_grow(world, arrays, sizes, 4, world->handle_count, &world->handle_capacity, needed);
}

void physics_shape_tables_reserve(PhysicsWorld* world, u32 needed) {
    if (needed <= world->shape_capacity) return;
    void** arrays[] = {(void**)&world->shapes, (void**)&world->shape_proxies, (void**)&world->fat_aabbs,
                       (void**)&world->shape_sensor_index, (void**)&world->shape_stamps};
    // These follow the order of the arrays above, as in physics_body_tables_reserve; a wrong size
    // here would copy and zero the wrong number of bytes.
    const u32 sizes[] = {sizeof(PhysicsShapeRecord), sizeof(i32), sizeof(aabb), sizeof(i32), sizeof(u32)};
    physics_arrays_grow(world, arrays, sizes, 5, world->shape_count, &world->shape_capacity, needed);
}

// ---- Handles ----

PhysicsBodyHandleEntry* physics_body_entry(PhysicsWorld* world, PhysicsHandle handle) {
    if (!world || handle <= 0xFFFFFFFFull) return nullptr;
    u32 index = (u32)handle;
    if (index >= world->handle_count) return nullptr;
    PhysicsBodyHandleEntry* e = &world->handles[index];
    // The low half is the index and the high half the generation: 0x0000000300000005 is index 5,
    // generation 3. Once that body is freed the entry moves on to generation 4 and the old handle
    // fails here.
    return e->generation == (u32)(handle >> 32) ? e : nullptr;
}

PhysicsBodyHandleEntry* physics_body_entry_live(PhysicsWorld* world, PhysicsHandle handle) {
    PhysicsBodyHandleEntry* e = physics_body_entry(world, handle);
    // Both excluded values are negative and name no solver set, so a non-null result can be used
    // with physics_body_sim.
    return e && e->set != PHYSICS_SET_FREE && e->set != PHYSICS_SET_PENDING ? e : nullptr;
}

u32 physics_body_index_alloc(PhysicsWorld* world) {
    u32 index = world->handle_free_head;
    if (index != PHYSICS_NONE) {
        world->handle_free_head = world->handles[index].row;
        // When the last free entry is taken the tail must be emptied too; otherwise the next free
        // would link itself behind an entry that is in use.
        if (world->handle_free_head == PHYSICS_NONE) world->handle_free_tail = PHYSICS_NONE;
    } else {
        index = world->handle_count;
        // Room is made while handle_count is still index, which is the number of rows to keep. The
        // tables may move here, so entry pointers held by a caller go stale.
        physics_body_tables_reserve(world, index + 1);
        world->handle_count++;
        // Starting at 1 keeps every handle above 0xFFFFFFFF, the limit physics_body_entry tests. A
        // reused index keeps the generation its last free gave it.
        world->handles[index].generation = 1;
    }
    world->handles[index].set = PHYSICS_SET_PENDING;
    // For a reused index, row still holds the free-list link, so it is cleared.
    world->handles[index].row = 0;
    world->move_index[index] = -1;
    return index;
}

void physics_body_index_free(PhysicsWorld* world, u32 index) {
    PhysicsBodyHandleEntry* e = &world->handles[index];
    e->set = PHYSICS_SET_FREE;
    e->row = PHYSICS_NONE;
    // The generation changes at the free and not at the next allocation, so old handles stop
    // matching at once.
    physics_generation_next(&e->generation);
    // Entries join at the tail and leave at the head. Freeing 3 and then 7 into an empty list
    // makes 3 the head with its row set to 7, and allocation then hands out 3 before 7.
    if (world->handle_free_tail == PHYSICS_NONE)
        world->handle_free_head = index;
    else
        world->handles[world->handle_free_tail].row = index;
    world->handle_free_tail = index;
}

// ---- Shapes ----

u32 physics_shape_alloc(PhysicsWorld* world) {
    // This runs before the shape records are read or written, and pointers into them are taken
    // after it. physics_shape_free and the hull cache's acquire and release keep the same order.
    physics_section_version_detach(world, 1);
    u32 shape = world->shape_free_head;
    if (shape != PHYSICS_NONE) {
        // A free slot's link lives in next_shape, a signed field. The end of the list is stored as
        // -1 and has to equal PHYSICS_NONE once cast to u32.
        world->shape_free_head = (u32)world->shapes[shape].next_shape;
        if (world->shape_free_head == PHYSICS_NONE) world->shape_free_tail = PHYSICS_NONE;
    } else {
        shape = world->shape_count;
        physics_shape_tables_reserve(world, shape + 1);
        world->shape_count++;
    }
    PhysicsShapeRecord* s = &world->shapes[shape];
    // Zeroing leaves body at 0, which is a real body index, so the caller has to set the owner
    // before the record is used.
    __builtin_memset(s, 0, sizeof *s);
    s->next_shape = -1;
    s->hull_entry = -1;
    world->shape_proxies[shape] = -1;
    world->shape_sensor_index[shape] = -1;
    world->shape_live++;
    return shape;
}

void physics_shape_free(PhysicsWorld* world, u32 shape) {
    physics_section_version_detach(world, 1);
    PhysicsShapeRecord* s = &world->shapes[shape];
    s->body = PHYSICS_NONE;
    // The link to the body's next shape is lost here, so the shape must already be out of its
    // body's list. A hull cache reference is not released either; that is left to the caller.
    s->next_shape = -1;
    if (world->shape_free_tail == PHYSICS_NONE)
        world->shape_free_head = shape;
    else
        world->shapes[world->shape_free_tail].next_shape = (i32)shape;
    world->shape_free_tail = shape;
    world->shape_live--;
}

u32 physics_shape_index(PhysicsWorld* world, PhysicsShapeRef ref) {
    PhysicsBodyHandleEntry* e = physics_body_entry(world, physics_shape_ref_body(ref));
    // A pending body passes, so its shapes can be found before it enters a solver set.
    if (!e || e->set == PHYSICS_SET_FREE) return PHYSICS_NONE;
    // The body's shapes form a linked list that ends at a negative index. The search is linear and
    // returns the first shape with the key.
    for (i32 s = world->cold[ref.body].first_shape; s >= 0; s = world->shapes[s].next_shape)
        if (world->shapes[s].key == ref.key) return (u32)s;
    return PHYSICS_NONE;
}

void physics_shape_body_pose(PhysicsWorld* world, u32 shape, v3* position, quat* rotation) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    // The owner must be in a solver set: a free or pending body's negative set value would index
    // outside the set array.
    const SolverBodyPose* sim = physics_body_sim(world, &world->handles[s->body]);
    *position = physics_vec3_add(sim->position, physics_quat_rotate_normalized(sim->rotation, s->local_position));
    *rotation = physics_quat_mul(sim->rotation, s->local_rotation);
}

void physics_shape_support(ShapeSupport* out, PhysicsWorld* world, u32 shape, f32 scratch[6]) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    // The geometry words hold float bits. A sphere is centre in 0 to 2 and radius in 3; a capsule
    // adds its second end in 4 to 6.
    const f32* g = (const f32*)s->geometry;
    *out = ShapeSupport{(const v3*)scratch, 1, 0.0f, nullptr};
    if (s->kind == ColliderType_Sphere) {
        __builtin_memcpy(scratch, g, 12);
        out->radius = g[3];
    } else if (s->kind == ColliderType_Capsule) {
        __builtin_memcpy(scratch, g, 12);
        // The second end goes straight after the first, so the six floats read as two points. For
        // spheres and capsules out points into scratch, which must live as long as out is used.
        __builtin_memcpy(scratch + 3, g + 4, 12);
        out->count = 2;
        out->radius = g[3];
    } else {
        // Every kind other than sphere and capsule is taken to have a cache entry. Terrain and
        // mesh shapes must not reach this, as they have no hull_entry. The entry pointer holds
        // only until the cache array grows or the entry is released.
        const PhysicsHullCacheEntry* e = &world->hull_cache[s->hull_entry];
        out->points = e->view.vertices;
        out->count = e->view.vertex_count;
        out->hull = e;
    }
}

void physics_shape_geometry(PhysicsWorld* world, const PhysicsShapeRecord* shape, Collider* out) {
    __builtin_memset(out, 0, sizeof *out);
    out->type = (ColliderType)shape->kind;
    // The comparison leans on sphere, capsule and box being the lowest kinds. All seven words are
    // copied whichever it is, so those three must begin at the same place in Collider.
    if (shape->kind <= ColliderType_Box) {
        __builtin_memcpy(&out->sphere, shape->geometry, sizeof shape->geometry);
    } else if (shape->kind == ColliderType_Hull) {
        const PhysicsHullCacheEntry* e = &world->hull_cache[shape->hull_entry];
        out->hull.hull = (const PhysicsHullBlob*)(uintptr_t)world->geometry_refs[e->hull];
        out->hull.scale = e->key_b.x;
    } else if (shape->kind == ColliderType_Terrain) {
        // Terrain receives its collider from the table. A mesh matches no branch and leaves with
        // its type alone; physics_body_shape_info hands out its blob separately.
        out->terrain = ((const PhysicsTerrainEntry*)world->terrains)[shape->geometry[0]].collider;
    }
}

void physics_body_shape_info(PhysicsWorld* world, u32 shape, PhysicsShapeInfo* out) {
    const PhysicsShapeRecord* s = &world->shapes[shape];
    const PhysicsBodyHandleEntry* e = &world->handles[s->body];
    out->body = physics_body_handle(world, s->body);
    out->key = s->key;
    out->state = physics_body_set_kind(e->set);
    physics_shape_geometry(world, s, &out->collider);
    out->mesh = s->kind == ColliderType_TriMesh
                    ? (const PhysicsMeshBlob*)(uintptr_t)world->geometry_refs[s->geometry[0]]
                    : nullptr;
    physics_shape_body_pose(world, shape, &out->position, &out->rotation);
    // These are the stored fat bounds, not a box computed from the pose returned beside them.
    out->bounds = world->fat_aabbs[shape];
    out->filter = PhysicsFilter{s->category, s->mask, s->group};
}

// ---- Shared geometry ----

// Before an insert: the table doubles while it would be more than half full.
static void physics_table_reserve(PhysicsHashTable* table, u32 entries_before) {
    while ((u64)table->mask + 1 < 2ull * entries_before + 2) physics_hash_grow(table);
}

u32 physics_geometry_intern(PhysicsWorld* world, const void* blob) {
    u64 address = (u64)(uintptr_t)blob;
    // Blobs are identified by address, not content: two equal blobs at different addresses get two
    // indices, and a blob has to stay where it is while its index is in use.
    u32 hash = physics_table_hash(address);
    PhysicsHashTable* t = &world->geometry_table;
    // A slot holds the index in its high half and the hash in its low half, with PHYSICS_NONE as
    // the index of an empty one. Probing steps forward and wraps by the mask; it ends because the
    // table is kept at most half full. The table needs its slots before the first lookup.
    for (u32 i = hash & t->mask; (u32)(t->slots[i] >> 32) != PHYSICS_NONE; i = (i + 1) & t->mask) {
        u32 index = (u32)(t->slots[i] >> 32);
        if ((u32)t->slots[i] == hash && world->geometry_refs[index] == address) return index;
    }
    u32 index = world->geometry_count;
    world->geometry_refs =
        (u64*)physics_array_grow(world, world->geometry_refs, index, &world->geometry_capacity, index + 1, sizeof(u64));
    world->geometry_refs[index] = address;
    world->geometry_count++;
    // The entry count before the insert is passed. With 16 slots, 7 entries need 16 and the table
    // stays, while 8 need 18 and it grows.
    physics_table_reserve(t, index);
    physics_hash_insert(t, hash, index);
    return index;
}

u32 physics_terrain_table_same(const PhysicsTerrainEntry* entry, const TerrainCollider* collider) {
    const TerrainCollider* a = &entry->collider;
    // Level data is compared by pointer, so equal heights in another buffer count as another
    // terrain.
    return a->heights == collider->heights && a->patches == collider->patches && a->tiles == collider->tiles &&
           a->quarters == collider->quarters && a->sections == collider->sections && a->rows == collider->rows &&
           a->cols == collider->cols && physics_vec3_eq(a->scale, collider->scale);
}

static u32 physics_terrain_key_hash(const TerrainCollider* c) {
    u64 pointers = wyhash_mix((u64)(uintptr_t)c->heights, (u64)(uintptr_t)c->patches);
    // Rows and columns fill separate halves, and the u32 casts stop a sign from spreading across
    // them. Scale and the other pointers are left out of the hash, so terrains differing only
    // there collide and are told apart by physics_terrain_table_same.
    return physics_table_hash(pointers ^ ((u64)(u32)c->rows << 32 | (u32)c->cols));
}

u32 physics_terrain_table_add(PhysicsWorld* world, const TerrainCollider* collider) {
    u32 hash = physics_terrain_key_hash(collider);
    PhysicsHashTable* t = &world->terrain_table;
    PhysicsTerrainEntry* entries = (PhysicsTerrainEntry*)world->terrains;
    for (u32 i = hash & t->mask; (u32)(t->slots[i] >> 32) != PHYSICS_NONE; i = (i + 1) & t->mask) {
        u32 index = (u32)(t->slots[i] >> 32);
        if ((u32)t->slots[i] == hash && physics_terrain_table_same(&entries[index], collider)) return index;
    }
    u32 index = world->terrain_count;
    entries = (PhysicsTerrainEntry*)physics_array_grow(world, world->terrains, index, &world->terrain_capacity,
                                                       index + 1, sizeof(PhysicsTerrainEntry));
    // The array may have moved, so both the world's pointer and the local one are replaced before
    // the entry is written.
    world->terrains = entries;
    // The copy shares the collider's level arrays, so they have to outlive the entry.
    entries[index].collider = *collider;
    entries[index].bounds = physics_terrain_bounds(collider);
    world->terrain_count++;
    physics_table_reserve(t, index);
    physics_hash_insert(t, hash, index);
    return index;
}

// -0 and +0 are one key: they compare equal, so they must hash alike.
static inline u32 physics_key_bits(f32 v) {
    return v == 0.0f ? 0u : __builtin_bit_cast(u32, v);
}

static u32 physics_hull_key_hash(i32 hull, v3 a, v3 b) {
    const u32 words[7] = {(u32)hull,
                          physics_key_bits(a.x),
                          physics_key_bits(a.y),
                          physics_key_bits(a.z),
                          physics_key_bits(b.x),
                          physics_key_bits(b.y),
                          physics_key_bits(b.z)};
    u64 h = 0;
    // Each word is mixed into the running value, so position counts: half extents (1, 2, 3) and
    // (2, 1, 3) are different keys. A box's hull of -1 goes in as 0xFFFFFFFF.
    for (u32 w : words) h = wyhash_mix(h ^ w ^ 0xa0761d6478bd642full, 0xe7037ed1a0b428dbull);
    return (u32)h;
}

u32 physics_hull_cache_acquire(PhysicsWorld* world, i32 hull, v3 key_a, v3 key_b) {
    physics_section_version_detach(world, 1);
    u32 hash = physics_hull_key_hash(hull, key_a, key_b);
    PhysicsHashTable* t = &world->hull_table;
    for (u32 i = hash & t->mask; (u32)(t->slots[i] >> 32) != PHYSICS_NONE; i = (i + 1) & t->mask) {
        if ((u32)t->slots[i] != hash) continue;
        PhysicsHullCacheEntry* e = &world->hull_cache[t->slots[i] >> 32];
        if (e->hull == hull && physics_vec3_eq(e->key_a, key_a) && physics_vec3_eq(e->key_b, key_b)) {
            // A hit shares the existing view, so each acquire needs its own
            // physics_hull_cache_release.
            e->references++;
            return (u32)(t->slots[i] >> 32);
        }
    }
    u32 entry = world->hull_cache_free;
    if (entry != PHYSICS_NONE) {
        // The link is read before the entry is zeroed below. Unlike bodies and shapes, the entry
        // released last is reused first.
        world->hull_cache_free = world->hull_cache[entry].next_free;
    } else {
        entry = world->hull_cache_count;
        world->hull_cache = (PhysicsHullCacheEntry*)physics_array_grow(
            world, world->hull_cache, entry, &world->hull_cache_capacity, entry + 1, sizeof(PhysicsHullCacheEntry));
        world->hull_cache_count++;
    }
    // The live count is used because released entries have left the table: 10 entries made and 3
    // released leave 7 to make room for.
    physics_table_reserve(t, world->hull_cache_live);
    physics_hash_insert(t, hash, entry);
    world->hull_cache_live++;
    PhysicsHullCacheEntry* e = &world->hull_cache[entry];
    __builtin_memset(e, 0, sizeof *e);
    e->hull = hull;
    e->key_a = key_a;
    e->key_b = key_b;
    e->references = 1;
    e->hash = hash;
    e->next_free = PHYSICS_NONE;
    // The view is built last, as it reads the key fields and relies on owns_arrays having been
    // zeroed.
    physics_hull_cache_view_build(world, e);
    return entry;
}

void physics_hull_cache_view_build(PhysicsWorld* world, PhysicsHullCacheEntry* e) {
    if (e->hull < 0) {
        physics_box_hull(&e->view, e->key_a, e->key_b, &world->allocator);
        e->owns_arrays = 1;
    } else {
        const PhysicsHullBlob* blob = (const PhysicsHullBlob*)(uintptr_t)world->geometry_refs[e->hull];
        // At a scale of exactly 1 the view borrows the blob's arrays, and owns_arrays is left as
        // it was. It must therefore be 0 on entry, and any earlier view freed first, since nothing
        // here frees one.
        if (e->key_b.x == 1.0f) {
            e->view = hull_view_from_blob(blob);
        } else {
            physics_hull_view_scaled(&e->view, blob, e->key_b.x, &world->allocator);
            e->owns_arrays = 1;
        }
    }
}

void physics_hull_cache_view_free(PhysicsWorld* world, PhysicsHullCacheEntry* e) {
    if (!e->owns_arrays) return;
    // A box view owns four blocks; a scaled hull view shares the blob's normal columns.
    allocator_free_if(&world->allocator, (void*)e->view.vertices);
    allocator_free_if(&world->allocator, (void*)e->view.planes);
    allocator_free_if(&world->allocator, (void*)e->view.vertex_soa);
    if (e->hull < 0) allocator_free_if(&world->allocator, (void*)e->view.normal_soa);
    // Clearing the flag makes a second call do nothing. The view still holds its old pointers, so
    // it must be rebuilt or zeroed before use; release zeroes it.
    e->owns_arrays = 0;
}

void physics_hull_cache_release(PhysicsWorld* world, u32 entry) {
    physics_section_version_detach(world, 1);
    PhysicsHullCacheEntry* e = &world->hull_cache[entry];
    // The count must be at least 1 here, since decrementing 0 would wrap and keep the entry.
    if (--e->references) return;
    physics_hull_cache_view_free(world, e);
    // The stored hash finds the slot without hashing the key again. Both this and freeing the view
    // need fields that the zeroing below erases.
    physics_hash_remove(&world->hull_table, e->hash, entry);
    __builtin_memset(e, 0, sizeof *e);
    e->next_free = world->hull_cache_free;
    world->hull_cache_free = entry;
    world->hull_cache_live--;
}

// ---- Read-only body slots ----

u32 physics_world_body_capacity(::PhysicsWorld* handle) {
    PhysicsWorld* world = physics_world_of(handle);
    // This counts every index handed out so far, free and pending ones included, so it is a bound
    // for looping over physics_world_body_at and not a number of bodies.
    return world ? world->handle_count : 0;
}

u32 physics_world_body_at(::PhysicsWorld* handle, u32 index, PhysicsBodyInfo* info) {
    PhysicsWorld* world = physics_world_of(handle);
    if (!world || index >= world->handle_count) return 0;
    const PhysicsBodyHandleEntry* e = &world->handles[index];
    // A 0 here means an empty slot, not the end: with 5 indices and index 2 freed, the loop must
    // go on to 3 and 4. info is left untouched.
    if (e->set == PHYSICS_SET_FREE || e->set == PHYSICS_SET_PENDING) return 0;
    const PhysicsBodyCold* c = &world->cold[index];
    const SolverBodyPose* sim = physics_body_sim(world, e);
    info->handle = physics_body_handle(world, index);
    info->type = c->type;
    info->state = physics_body_set_kind(e->set);
    // Static and awake bodies report -1; a body in set 4 reports 4, which lets a caller group
    // bodies that sleep together.
    info->sleeping_set = e->set >= 2 ? e->set : -1;
    info->island = c->island;
    info->shape_count = c->shape_count;
    info->contact_count = c->contact_count;
    info->sleep_time = c->sleep_time;
    info->mass = c->mass;
    info->position = sim->position;
    info->rotation = sim->rotation;
    info->center = sim->center;
    info->user_data = c->user_data;
    return 1;
}

u32 physics_body_find_shape(::PhysicsWorld* handle, PhysicsHandle body, u32 key, PhysicsShapeInfo* info) {
    PhysicsWorld* world = physics_world_of(handle);
    // A null world fails here too. Pending bodies are refused although physics_shape_index would
    // accept them, because filling info needs a pose from a solver set.
    if (!physics_body_entry_live(world, body)) return 0;
    u32 shape = physics_shape_index(world, PhysicsShapeRef{(u32)body, (u32)(body >> 32), key});
    if (shape == PHYSICS_NONE) return 0;
    physics_body_shape_info(world, shape, info);
    return 1;
}

}  // namespace QV_LEVEL_NS
