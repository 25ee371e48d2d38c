// physics_section.cpp: the three section groups snapshots share instead of copying (0 the mass
// rows, 1 the shapes with the hull cache's keys and table, 2 the joint settings and drives): their
// byte layouts, sizes, and the version records with acquire, release, detach and the switch a
// restore makes.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Bytes of one hull cache entry's key in the shapes section: interned index, two key vectors,
// reference count, hash, next free entry.
constexpr u64 SECTION_HULL_KEY_BYTES = 40;

static u64 section_head_bytes(u32 group) {
    return group == 2 ? 32 : 16;
}

u64 physics_section_size(PhysicsWorld* world, u32 group) {
    if (group == 0) return 16 + (u64)sizeof(PhysicsBodyMass) * world->mass_high;
    if (group == 1)
        return 16 + (u64)sizeof(PhysicsShapeRecord) * world->shape_count +
               SECTION_HULL_KEY_BYTES * world->hull_cache_count + 8ull * (world->hull_table.mask + 1ull);
    u64 size = 32;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        size += (u64)physics_joint_config_size(t) * world->joint_configs[t].count;
    return size + (u64)(sizeof(JointDriveSettings) + sizeof(i32)) * world->joint_drive_count;
}

static u8* section_put(u8* at, const void* bytes, u64 n) {
    if (n) __builtin_memcpy(at, bytes, n);
    return at + n;
}

void physics_section_write(PhysicsWorld* world, u32 group, u8* block) {
    __builtin_memset(block, 0, section_head_bytes(group));
    u32* head = (u32*)block;
    u8* at = block + section_head_bytes(group);
    if (group == 0) {
        head[0] = world->mass_high;
        section_put(at, world->masses, (u64)sizeof(PhysicsBodyMass) * world->mass_high);
        return;
    }
    if (group == 1) {
        head[0] = world->shape_count;
        head[1] = world->hull_cache_count;
        head[2] = world->hull_table.mask + 1;
        at = section_put(at, world->shapes, (u64)sizeof(PhysicsShapeRecord) * world->shape_count);
        // The key fields only: the view is a set of pointers the restore rebuilds from the key.
        for (u32 i = 0; i < world->hull_cache_count; i++) {
            const PhysicsHullCacheEntry* e = &world->hull_cache[i];
            at = section_put(at, &e->hull, 4);
            at = section_put(at, &e->key_a, 12);
            at = section_put(at, &e->key_b, 12);
            at = section_put(at, &e->references, 4);
            at = section_put(at, &e->hash, 4);
            at = section_put(at, &e->next_free, 4);
        }
        section_put(at, world->hull_table.slots, 8ull * (world->hull_table.mask + 1ull));
        return;
    }
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) head[t] = world->joint_configs[t].count;
    head[6] = world->joint_drive_count;
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        at = section_put(at, world->joint_configs[t].records,
                         (u64)physics_joint_config_size(t) * world->joint_configs[t].count);
    at = section_put(at, world->joint_drive_configs, (u64)sizeof(JointDriveSettings) * world->joint_drive_count);
    section_put(at, world->joint_drive_owner, 4ull * world->joint_drive_count);
}

static void* section_alloc(PhysicsWorld* world, u64 bytes, u32 zero) {
    void* p = world->allocator.alloc(world->allocator.user, bytes, 64, zero);
    PHYSICS_ASSERTF(p, "physics: out of memory growing to %", fmt_arg_size(bytes));
    return p;
}

void physics_section_capture(PhysicsWorld* world, PhysicsSectionVersion* version) {
    u64 size = physics_section_size(world, version->group);
    version->block = (u8*)section_alloc(world, size, 0);
    version->size = size;
    physics_section_write(world, version->group, version->block);
}

const u8* physics_section_block_get(PhysicsWorld* world, const PhysicsSectionVersion* version,
                                    const Allocator* allocator, u64* out_size) {
    if (version->block) {
        *out_size = version->size;
        return version->block;
    }
    u64 size = physics_section_size(world, version->group);
    u8* block = (u8*)allocator->alloc(allocator->user, size < 16 ? 16 : size, 16, 0);
    PHYSICS_ASSERTF(block, "physics snapshot: out of memory for %", fmt_arg_size(size));
    physics_section_write(world, version->group, block);
    *out_size = size;
    return block;
}

PhysicsSectionVersion* physics_section_version_acquire(PhysicsWorld* world, u32 group) {
    PhysicsSectionVersion* v = world->group_blocks[group];
    if (!v) {
        v = (PhysicsSectionVersion*)section_alloc(world, sizeof(PhysicsSectionVersion), 1);
        v->group = group;
        world->group_blocks[group] = v;
    }
    v->references++;
    return v;
}

void physics_section_version_free(PhysicsWorld* world, PhysicsSectionVersion* version) {
    if (version->block) world->allocator.free(world->allocator.user, version->block);
    world->allocator.free(world->allocator.user, version);
}

void physics_section_version_release(PhysicsWorld* world, PhysicsSectionVersion* version) {
    if (!version || --version->references > 0) return;
    if (world->group_blocks[version->group] != version) {
        physics_section_version_free(world, version);
        return;
    }
    // Still current: the world's live arrays are its content again.
    if (version->block) world->allocator.free(world->allocator.user, version->block);
    version->block = nullptr;
    version->size = 0;
}

// The world stops calling `version` current: freed without holders, else given its bytes now, so
// that its holders keep the state it stands for.
static void section_version_retire(PhysicsWorld* world, PhysicsSectionVersion* version) {
    if (version->references <= 0)
        physics_section_version_free(world, version);
    else if (!version->block)
        physics_section_capture(world, version);
}

void physics_section_version_detach(PhysicsWorld* world, u32 group) {
    PhysicsSectionVersion* v = world->group_blocks[group];
    if (!v) return;
    world->group_blocks[group] = nullptr;
    section_version_retire(world, v);
}

const u8* physics_section_version_switch(PhysicsWorld* world, PhysicsSectionVersion* held) {
    PhysicsSectionVersion* current = world->group_blocks[held->group];
    if (current == held) return nullptr;
    if (current) {
        world->group_blocks[held->group] = nullptr;
        section_version_retire(world, current);
    }
    PHYSICS_ASSERTF(held->block, "physics snapshot: a held version of group % has no block", fmt_arg(held->group));
    world->group_blocks[held->group] = held;
    return held->block;
}

}  // namespace QV_LEVEL_NS
