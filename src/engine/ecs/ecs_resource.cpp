// ecs_resource.cpp: resources (declared in ecs_system.h): the table of named world data, its
// storage, the per-resource system lists the schedule reads, owned allocators, and the world
// allocator with its allocation audit.
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/allocator_tlsf.h"
#include "lib/checksum.h"
#include "lib/lane_audit.h"
#include "os/os_assert.h"

// ---- Audits (only while the lane audit is on, and only inside a system task) ----

static EcsSystem* audited_system(const EcsWorld* world) {
    // The scheduler test must come before ecs_running_system, which dereferences the scheduler,
    // and ecs_scheduler_init sets it only after making its own allocations. A null result means
    // there is no system to check.
    if (!lane_audit_enabled || !tctx_current() || !world->scheduler) return nullptr;
    return ecs_running_system(world);
}

static void world_arena_audit(const EcsWorld* world) {
    EcsSystem* s = audited_system(world);
    QV_ASSERTF(!s,
               "system '%' allocated from the world arena. That arena is main-lane structure and nothing orders two "
               "systems that allocate from it. Give the data an allocator your bridge owns (ecs_owned_allocator on "
               "your resource, freed in the component dtor) -- see ParentChangeCollector.children_alloc",
               s ? s->name : "?");
}

static void owned_audit(const EcsOwnedAllocator* owned) {
    EcsSystem* s = audited_system(owned->world);
    if (!s) return;
    // An entry with the owner's id is enough to pass; its access mode is not compared.
    for (i32 i = 0; i < s->array_access_count; i++)
        if (s->array_access[i].resource == owned->owner) return;
    EcsResource* r = ecs_resource_entry(owned->world, owned->owner);
    const char* name = r && r->name ? r->name : "?";
    QV_PANIC("system '%' allocated from an allocator owned by resource '%' without declaring it: add EcsResInOut(%) "
             "to its terms (the declaration keeps it from running at the same time as the resource's other users)",
             s->name, name, name);
}

// ---- The world allocator: the arena allocator with the world as its user ----

static void* world_alloc(void* user, u64 size, u64 align, u32 zero) {
    EcsWorld* world = (EcsWorld*)user;
    // The allocator's user is the world rather than the arena, which lets the audit find the
    // running system before the call is passed on.
    world_arena_audit(world);
    return world->arena_allocator.alloc(world->arena_allocator.user, size, align, zero);
}
static void* world_realloc(void* user, void* old, u64 size, u32 zero) {
    EcsWorld* world = (EcsWorld*)user;
    world_arena_audit(world);
    return world->arena_allocator.realloc(world->arena_allocator.user, old, size, zero);
}
static void world_reset(void* user) {
    Allocator* a = &((EcsWorld*)user)->arena_allocator;
    if (a->reset) a->reset(a->user);
}
// Single blocks cannot be given back: arena memory returns as a whole, through reset or destroy.
static void world_free(void*, void*) {}
static void world_destroy(void* user) {
    arena_destroy(((EcsWorld*)user)->arena);
}
static u64 world_reserved(void* user) {
    return arena_reserved(((EcsWorld*)user)->arena);
}
static u64 world_used(void* user) {
    return ((EcsWorld*)user)->arena->pos;
}
static u64 world_remaining(void* user) {
    return arena_remaining(((EcsWorld*)user)->arena);
}

// Filled by position, so the functions must stay in the field order of Allocator, with the user
// pointer last.
void ecs_world_allocator_init(Allocator* out, EcsWorld* world) {
    *out = Allocator{world_alloc, world_realloc,  world_reset,     world_destroy, world_free,
                     world_reserved, world_used, world_remaining, world};
}

u64 ecs_world_version_bump(EcsWorld* world) {
    // The fetch-add yields the value from before the addition, so adding one returns this caller's
    // own version: from 7 the counter goes to 8 and 8 is returned.
    return ecs_fetch_add(world->version, 1ull) + 1;
}
u64 ecs_world_version(const EcsWorld* world) {
    return ecs_load(world->version);
}

// ---- The resource table ----

EcsResource* ecs_resource_entry_unchecked(const EcsWorld* world, u32 id) {
    // Ids start at 1. With 64 entries per chunk, id 65 gives i = 64, which is chunk 1, slot 0. Id
    // 0 would wrap to the largest u32, hence the range test in ecs_resource_entry.
    u32 i = id - 1;
    return &world->resource_chunks[i / ECS_RESOURCES_PER_CHUNK][i % ECS_RESOURCES_PER_CHUNK];
}

EcsResource* ecs_resource_entry(const EcsWorld* world, u32 id) {
    if (!id || id > world->resource_count) return nullptr;
    return ecs_resource_entry_unchecked(world, id);
}

u32 ecs_resource_find(const EcsWorld* world, const char* name) {
    // Names are matched by their 32-bit hash alone, and the scan returns the lowest id that
    // matches.
    u32 hash = fnv1a32_cstr(name ? name : "");
    for (u32 id = 1; id <= world->resource_count; id++)
        if (ecs_resource_entry_unchecked(world, id)->name_hash == hash) return id;
    return 0;
}

// Does not look for an existing entry of the same name. Register and declare search first, since a
// second entry would stay hidden behind the lower id in ecs_resource_find.
u32 ecs_resource_create(EcsWorld* world, void* storage, u32 size, const char* name) {
    u32 index = world->resource_count;
    u32 chunk = index / ECS_RESOURCES_PER_CHUNK;
    // Growth concerns the directory of chunk pointers and leaves the chunks where they are, so an
    // EcsResource* stays valid as more resources are added.
    if (chunk >= world->resource_chunk_capacity)
        ecs_array_grow(&world->allocator, (void**)&world->resource_chunks, sizeof(EcsResource*),
                       world->resource_chunk_capacity, &world->resource_chunk_capacity, chunk + 1, 4);
    if (!world->resource_chunks[chunk])
        world->resource_chunks[chunk] =
            (EcsResource*)ecs_world_alloc(world, sizeof(EcsResource) * ECS_RESOURCES_PER_CHUNK, 64);
    EcsResource* r = &world->resource_chunks[chunk][index % ECS_RESOURCES_PER_CHUNK];
    *r = EcsResource{};
    r->storage = storage;
    r->size = size;
    // The pointer is kept, not the text, so the string must live as long as the entry.
    r->name = name;
    r->name_hash = fnv1a32_cstr(name ? name : "");
    // Raised after the entry is filled, because ecs_resource_entry accepts any id up to this
    // count.
    world->resource_count = index + 1;
    ecs_world_version_bump(world);
    return index + 1;
}

// Storage made by the world is aligned for any scalar, whatever the caller asked.
static u64 storage_align(u64 align) {
    // For example, 4 becomes 16 and 64 stays 64.
    return align > 16 ? align : 16;
}

u32 ecs_resource_register(EcsWorld* world, u32 size, u32 align, const char* name) {
    u32 id = ecs_resource_find(world, name);
    if (id) {
        // Declared by a user before its owner registers it: no size and no storage yet, so the
        // registration gives it both (a lazy byte would take the owner's writes past its end).
        EcsResource* r = ecs_resource_entry(world, id);
        // An entry that already has storage keeps it, and the size and alignment passed here are
        // ignored. Registering a declared entry with size 0 also leaves it without storage until
        // ecs_resource_get makes some.
        if (!r->storage && r->size < size) {
            r->size = size;
            r->storage = ecs_world_alloc(world, size, storage_align(align));
            ecs_world_version_bump(world);
        }
        return id;
    }
    void* storage = ecs_world_alloc(world, size ? size : 1, storage_align(align));
    return ecs_resource_create(world, storage, size, name);
}

u32 ecs_resource_declare(EcsWorld* world, const char* name) {
    u32 id = ecs_resource_find(world, name);
    // Null storage and size 0 mark the entry as still waiting for ecs_resource_register or
    // ecs_resource_bind.
    return id ? id : ecs_resource_create(world, nullptr, 0, name);
}

void ecs_resource_bind(EcsWorld* world, u32 id, void* pointer) {
    EcsResource* r = ecs_resource_entry(world, id);
    // Binding the same pointer again leaves the version alone, so nothing that compares versions
    // sees a change. The previous storage is not freed here.
    if (!r || r->storage == pointer) return;
    r->storage = pointer;
    ecs_world_version_bump(world);
}

void* ecs_resource_get(EcsWorld* world, u32 id) {
    EcsResource* r = ecs_resource_entry(world, id);
    if (!r) return nullptr;
    // A resource that was only declared gets its storage on first use. The version moves because
    // the pointer changes from null to an address.
    if (!r->storage) {
        r->storage = ecs_world_alloc(world, r->size ? r->size : 1, storage_align(16));
        ecs_world_version_bump(world);
    }
    return r->storage;
}

// A lookup without side effects: unlike ecs_resource_get, it returns null for a resource that has
// no storage yet.
void* ecs_resource_ptr(const EcsWorld* world, u32 id) {
    EcsResource* r = ecs_resource_entry(world, id);
    return r ? r->storage : nullptr;
}

// ---- Access lists ----

static void list_remove(i32* list, i32* count, i32 system) {
    // Compacts in place and keeps the order. The extern bit is masked off first, so both forms of
    // an entry go: removing 5 from [3, 5 with the bit, 5, 7] leaves [3, 7].
    i32 kept = 0;
    for (i32 i = 0; i < *count; i++)
        if ((list[i] & ~ECS_SYSTEM_EXTERN_BIT) != system) list[kept++] = list[i];
    *count = kept;
}

void ecs_access_lists_remove(i32* writers, i32* writer_count, i32* readers, i32* reader_count, i32 system) {
    list_remove(writers, writer_count, system);
    list_remove(readers, reader_count, system);
}

bool ecs_array_access_reads(const EcsAccessEntry* entry) {
    // Access values above ECS_ACCESS_INOUT count as neither a read nor a write of the resource.
    return entry->access <= ECS_ACCESS_INOUT && entry->access != ECS_ACCESS_OUT;
}
bool ecs_array_access_writes(const EcsAccessEntry* entry) {
    return entry->access <= ECS_ACCESS_INOUT && entry->access != ECS_ACCESS_IN;
}

// ---- Owned allocators ----

static void* owned_alloc(void* user, u64 size, u64 align, u32 zero) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    owned_audit(o);
    return o->inner.alloc(o->inner.user, size, align, zero);
}
static void* owned_realloc(void* user, void* old, u64 size, u32 zero) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    owned_audit(o);
    return o->inner.realloc(o->inner.user, old, size, zero);
}
static void owned_reset(void* user) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    if (o->inner.reset) o->inner.reset(o->inner.user);
}
static void owned_destroy(void*) {
    // The inner allocator's destroy is already on the world's callback list, so running it from
    // here too would destroy the backing twice.
    QV_PANIC("ecs_owned_allocator: the world owns it; ecs_world_destroy destroys its backing");
}
static void owned_free(void* user, void* block) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    // Freeing changes the heap's bookkeeping just as allocating does, so it needs the same
    // declaration.
    owned_audit(o);
    if (o->inner.free) o->inner.free(o->inner.user, block);
}
static u64 owned_reserved(void* user) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    return o->inner.reserved ? o->inner.reserved(o->inner.user) : 0;
}
static u64 owned_used(void* user) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    return o->inner.used ? o->inner.used(o->inner.user) : 0;
}
static u64 owned_remaining(void* user) {
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)user;
    // A backend that cannot tell is reported as having no limit, whereas reserved and used fall
    // back to 0.
    return o->inner.remaining ? o->inner.remaining(o->inner.user) : ~0ull;
}

void ecs_owned_allocator_wrap(Allocator* out, EcsWorld* world, u32 owner, const Allocator* inner) {
    // Not from the world allocator: its audit would refuse an owned allocator made inside a system.
    Allocator* arena = &world->arena_allocator;
    EcsOwnedAllocator* o = (EcsOwnedAllocator*)ecs_alloc(arena, sizeof(EcsOwnedAllocator), 16, 1);
    EcsDestroyCallback* link = (EcsDestroyCallback*)ecs_alloc(arena, sizeof(EcsDestroyCallback), 16, 1);
    o->world = world;
    o->owner = owner;
    o->inner = *inner;
    // The callback takes the inner destroy and the inner user, bypassing owned_destroy, which
    // panics. Pushing at the head makes the newest allocator the first to be destroyed.
    link->fn = inner->destroy;
    link->user = inner->user;
    link->next = world->destroy_callbacks;
    world->destroy_callbacks = link;
    o->next = link->next;
    *out = Allocator{owned_alloc,    owned_realloc, owned_reset,     owned_destroy, owned_free,
                     owned_reserved, owned_used,    owned_remaining, o};
}

void ecs_owned_allocator(Allocator* out, EcsWorld* world, u32 owner, u64 reserve) {
    u64 bytes = reserve > world->owned_min_reserve ? reserve : world->owned_min_reserve;
    TlsfHeap* heap = tlsf_create(bytes, QV_KB(64), __FILE__, __LINE__);
    Allocator inner;
    tlsf_allocator(&inner, heap);
    // The wrapper copies the inner allocator by value, so it may be a local here.
    ecs_owned_allocator_wrap(out, world, owner, &inner);
}

void ecs_owned_allocators_destroy(EcsWorld* world) {
    // The list nodes live in world arena memory, so this must run before that arena is destroyed.
    // Clearing the head makes a second call do nothing.
    for (EcsDestroyCallback* c = world->destroy_callbacks; c; c = c->next)
        if (c->fn) c->fn(c->user);
    world->destroy_callbacks = nullptr;
}
