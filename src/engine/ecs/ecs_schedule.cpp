// ecs_schedule.cpp: systems (declared in ecs_system.h): definition and redefinition, the
// conflict lists they register, the queue, the task graph built from it and its cache.
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/lane_audit.h"
#include "lib/multicore_runtime.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- The system table ----

void ecs_scheduler_init(EcsWorld* world) {
    EcsScheduler* s = (EcsScheduler*)ecs_world_alloc(world, sizeof(EcsScheduler), 64);
    // Starts at 1 so that the zero queued_epoch of a new system does not read as already queued.
    s->epoch = 1;
    s->running = (EcsSystem**)ecs_world_alloc(world, sizeof(EcsSystem*) * world->lane_count, 64);
    s->lanes = (EcsLaneReport*)ecs_world_alloc(world, sizeof(EcsLaneReport) * world->lane_count, 64);
    s->task_queue = (MCRTaskQueue*)ecs_world_alloc(world, sizeof(MCRTaskQueue), 64);
    mcr_queue_create(s->task_queue, &world->allocator, 64);
    // Set last: until then the allocation audits see no scheduler and let the allocations above
    // through.
    world->scheduler = s;
}

void ecs_scheduler_destroy(EcsWorld* world) {
    EcsScheduler* s = world->scheduler;
    if (!s) return;
    // Each cache entry owns a separate arena that the world's arena does not cover, so it must be
    // destroyed here. Entries that have not stored a schedule have no arena.
    for (EcsScheduleCacheEntry& e : s->cache)
        if (e.arena) arena_destroy(e.arena);
    world->scheduler = nullptr;
}

EcsSystem* ecs_system_at(const EcsWorld* world, i32 index) {
    // The index is not range-checked; it must belong to a created system. Systems stay in their
    // chunk slot, so the pointer remains valid as the table grows.
    return &world->scheduler->chunks[(u32)index / ECS_SYSTEMS_PER_CHUNK][(u32)index % ECS_SYSTEMS_PER_CHUNK];
}

u32 ecs_system_count(const EcsWorld* world) {
    return world->scheduler->system_count;
}

EcsSystem* ecs_system_find(const EcsWorld* world, EcsSystemFn* body) {
    for (u32 i = 0; i < world->scheduler->system_count; i++) {
        EcsSystem* s = ecs_system_at(world, (i32)i);
        // The body function is a system's identity: the same body under another name finds the
        // same system.
        if (s->body == body) return s;
    }
    return nullptr;
}

u32 ecs_system_width(const EcsSystem* system, u32 lanes) {
    // Counts the lane tasks a system gets in each step of the graph. The extra join task of a wide
    // system is not included.
    return system->kind == ecs_schedule_single || system->kind == ecs_schedule_lockstep ? 1 : lanes;
}

EcsSystem* ecs_running_system(const EcsWorld* world) {
    u32 slot = ecs_lane_slot();
    // A slot beyond the world's lanes has no entry in the array, so such a thread counts as
    // running no system.
    return slot < world->lane_count ? ecs_load_relaxed(world->scheduler->running[slot]) : nullptr;
}

// ---- Registration ----

static void list_append(EcsWorld* world, i32** list, i32* count, i32* capacity, i32 entry) {
    // The i32 capacity is passed as a u32*, which works because both have the same size and the
    // value is not negative.
    ecs_array_grow(&world->allocator, (void**)list, sizeof(i32), (u32)*count, (u32*)capacity, (u32)*count + 1, 4);
    (*list)[(*count)++] = entry;
}

static void conflict_add(EcsWorld* world, u32 component, u32 access, i32 entry) {
    EcsComponentIndex* ci = ecs_component_index_of(world, component);
    if (!ci || !ci->id) return;
    // An in-out access lands in both lists, so later readers and later writers of the component
    // both find this system.
    if (ecs_access_writes(access)) list_append(world, &ci->writers, &ci->writer_count, &ci->writer_capacity, entry);
    if (ecs_access_reads(access)) list_append(world, &ci->readers, &ci->reader_count, &ci->reader_capacity, entry);
}

static bool names_extern(const EcsSystem* s, u32 component) {
    for (i32 i = 0; i < s->extern_count; i++)
        if (s->extern_terms[i].id == component) return true;
    return false;
}

// Shared by creation and redefinition. It expects an empty query and expects the system's old
// entries to be gone from the conflict lists, because it appends without looking for duplicates.
static void system_register(EcsWorld* world, EcsSystem* s, const EcsSystemDesc* desc) {
    s->body = desc->body;
    s->name = desc->name;
    s->kind = desc->kind;
    s->writes_outside = desc->writes_outside;
    s->query->world = world;
    s->array_access_count = 0;

    EcsResolvedTerm components[ECS_QUERY_MAX_TERMS];
    i32 component_term_count = 0;
    for (i32 i = 0; i < desc->count; i++) {
        const EcsResolvedTerm* t = &desc->terms[i];
        if (t->resource) {
            QV_ASSERTF(s->array_access_count < ECS_MAX_ARRAY_TERMS, "sys->array_access_count < ECS_MAX_ARRAY_TERMS");
            s->array_access[s->array_access_count++] = EcsAccessEntry{t->id, (u8)t->access, {}};
        } else {
            QV_ASSERTF(component_term_count < ECS_QUERY_MAX_TERMS, "component_term_count < ECS_QUERY_MAX_TERMS");
            components[component_term_count++] = *t;
        }
    }
    // The buffer is reused when a redefinition has no more extern terms than before. A copy is
    // needed because the descriptor's terms lie in the temporary arena of system_define.
    if (desc->extern_count > s->extern_capacity) {
        s->extern_terms =
            (EcsResolvedTerm*)ecs_world_alloc(world, sizeof(EcsResolvedTerm) * (u64)desc->extern_count, 16);
        s->extern_capacity = desc->extern_count;
    }
    if (desc->extern_count) memcpy(s->extern_terms, desc->extern_terms, sizeof(EcsResolvedTerm) * (u64)desc->extern_count);
    s->extern_count = desc->extern_count;

    bool has_components = component_term_count > 0;
    bool has_resources = s->array_access_count > 0;
    bool has_extern = s->extern_count > 0;
    s->once = 0;
    // Must come before the next line, which reads the column count that this initialisation
    // produces.
    if (has_components) ecs_query_init_resolved(s->query, world, components, component_term_count);
    bool columnless_lockstep = s->kind == ecs_schedule_lockstep && has_components && s->query->column_count == 0;
    // Decides between running once and walking matched tables. Resources with extern terms but no
    // component terms run once, as do resources alone and a lock-step system whose query has no
    // columns. A once system walks no tables, so a balanced one becomes multi. The remaining
    // systems get a tracked query.
    if (has_resources && ((has_extern && !has_components) || columnless_lockstep)) {
        s->once = 1;
        if (s->kind == ecs_schedule_balanced) s->kind = ecs_schedule_multi;
    } else if (!has_components && !has_extern) {
        if (has_resources) {
            s->once = 1;
            if (s->kind == ecs_schedule_balanced) s->kind = ecs_schedule_multi;
        }
    } else {
        // With extern terms alone there is nothing to iterate, so the first extern term stands in
        // as the query.
        if (!has_components) ecs_query_init_resolved(s->query, world, s->extern_terms, 1);
        ecs_query_track(s->query);
        if (lane_audit_enabled && s->query->column_count == 0)
            QV_LOG_WARN("ecs",
                        "ecs: system '%' declares component terms but ITERATES nothing (only EcsNot/EcsExtern*), so "
                        "its body runs once per matched table instead of once. A pure ordering system gives its "
                        "extern terms a resource term (EcsRes*, the resource it writes) and runs once.",
                        s->name);
    }
    QV_ASSERTF(s->kind != ecs_schedule_lockstep || s->once, "ecs: lock-step system '%' must be resource/array-only",
               s->name);
    // An extern write can land outside the rows given to a lane, so wait_handle must make
    // dependents wait for the whole system.
    for (i32 i = 0; i < s->extern_count; i++)
        if (s->extern_terms[i].access == ECS_ACCESS_EXTERN_OUT || s->extern_terms[i].access == ECS_ACCESS_EXTERN_INOUT)
            s->writes_outside = 1;

    for (i32 i = 0; i < component_term_count; i++) {
        const EcsResolvedTerm* t = &components[i];
        // A NOT term only filters tables and touches no component data, so it orders nothing.
        if (t->op == ECS_OP_NOT) continue;
        // The extern bit travels inside the list entry, so component_deps can tell that this
        // system's access makes the dependency hard without looking at its terms.
        conflict_add(world, t->id, t->access, s->index | (names_extern(s, t->id) ? ECS_SYSTEM_EXTERN_BIT : 0));
    }
    // A component named both ways is listed twice for the same system. That does no harm, because
    // dep_record keeps one dependency per system.
    for (i32 i = 0; i < s->extern_count; i++)
        conflict_add(world, s->extern_terms[i].id, s->extern_terms[i].access, s->index | ECS_SYSTEM_EXTERN_BIT);
    for (i32 i = 0; i < s->array_access_count; i++) {
        const EcsAccessEntry* a = &s->array_access[i];
        EcsResource* r = ecs_resource_entry(world, a->resource);
        if (!r) continue;
        if (ecs_array_access_writes(a)) {
            list_append(world, &r->writers, &r->writer_count, &r->writer_capacity, s->index);
            // Resource data is not divided by table rows, so any resource write counts as writing
            // outside them.
            s->writes_outside = 1;
        }
        if (ecs_array_access_reads(a)) list_append(world, &r->readers, &r->reader_count, &r->reader_capacity, s->index);
    }
}

EcsSystem* ecs_system_create(EcsWorld* world, const EcsSystemDesc* desc) {
    EcsScheduler* sc = world->scheduler;
    u32 index = sc->system_count;
    u32 chunk = index / ECS_SYSTEMS_PER_CHUNK;
    if (chunk >= sc->chunk_capacity)
        ecs_array_grow(&world->allocator, (void**)&sc->chunks, sizeof(EcsSystem*), sc->chunk_capacity,
                       &sc->chunk_capacity, chunk + 1, 4);
    // A chunk is allocated with its first system and does not move afterwards, so EcsSystem
    // pointers can be held while the directory of chunks grows.
    if (!sc->chunks[chunk])
        sc->chunks[chunk] = (EcsSystem*)ecs_world_alloc(world, sizeof(EcsSystem) * ECS_SYSTEMS_PER_CHUNK, 64);
    EcsSystem* s = &sc->chunks[chunk][index % ECS_SYSTEMS_PER_CHUNK];
    *s = EcsSystem{};
    s->entity = ecs_entity_create(world);
    s->query = (EcsQuery*)ecs_world_alloc(world, sizeof(EcsQuery), 64);
    s->index = (i32)index;
    system_register(world, s, desc);
    // Raised after registration, so ecs_system_find does not come across a half-filled system.
    sc->system_count = index + 1;
    return s;
}

void _ecs_system_redefine(EcsWorld* world, EcsSystem* system, const EcsSystemDesc* desc) {
    QV_ASSERTF(ecs_is_main_lane(), "_ecs_system_redefine: main lane only");
    EcsScheduler* sc = world->scheduler;
    // Queue positions and dependencies of the current epoch rest on the old terms, so a system
    // that is already queued must not change.
    QV_ASSERTF(!(system->queued_epoch == sc->epoch && sc->queue_count),
               "_ecs_system_redefine: '%' is in the schedule being built", system->name);
    // Works from the old terms, so it must run before the query is cleared and before
    // system_register overwrites the extern terms. Dropping the same component twice is harmless.
    auto drop = [&](u32 component) {
        EcsComponentIndex* ci = ecs_component_index_of(world, component);
        if (ci && ci->id)
            ecs_access_lists_remove(ci->writers, &ci->writer_count, ci->readers, &ci->reader_count, system->index);
    };
    for (i32 i = 0; i < system->query->term_count; i++) drop(system->query->terms[i].id);
    for (i32 i = 0; i < system->extern_count; i++) drop(system->extern_terms[i].id);
    for (i32 i = 0; i < system->array_access_count; i++) {
        EcsResource* r = ecs_resource_entry(world, system->array_access[i].resource);
        if (r) ecs_access_lists_remove(r->writers, &r->writer_count, r->readers, &r->reader_count, system->index);
    }
    // Has to happen while the query still holds its tracking state, which the assignment below
    // wipes. A system that runs once has no tracked query.
    if (system->query->tracked) ecs_query_untrack(system->query);
    *system->query = EcsQuery{};
    system->query->world = world;
    system->once = 0;
    system->array_access_count = 0;
    system->extern_count = 0;
    system_register(world, system, desc);
    // The cache key covers queue order and counts but not terms: the redefined system keeps its
    // index, so an old schedule would still match. The entries keep their arenas for reuse.
    for (EcsScheduleCacheEntry& e : sc->cache) e.valid = 0;
}

static EcsSystem* system_define(EcsWorld* world, EcsSystemFn* body, const EcsQueryTerm* terms, i32 count, u32 kind,
                                u32 writes_outside, const char* name, bool redefine) {
    i32 walked = 0;
    i32 resources = 0;
    for (i32 i = 0; i < count; i++) {
        // Extern terms do not count towards either limit; system_register gives them a buffer of
        // their own size.
        if (ecs_term_is_extern(&terms[i])) continue;
        walked++;
        if (terms[i].kind == ECS_TERM_RESOURCE || terms[i].kind == ECS_TERM_ARRAY) resources++;
    }
    // Refuses before anything is resolved or changed, so an existing system with this body stays
    // as it was. The limits are the ones system_register asserts.
    if (count <= 0 || walked > ECS_QUERY_MAX_TERMS || resources > ECS_MAX_ARRAY_TERMS) {
        QV_LOG_ERROR("ecs", "ecs: system '%' has % walked terms (at most %), % of them resources or arrays (at most %): refused",
                     name ? name : "", walked, ECS_QUERY_MAX_TERMS, resources, ECS_MAX_ARRAY_TERMS);
        return nullptr;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // Each array has room for all terms, since they may all be extern or all be walked.
    EcsResolvedTerm* all = arena_push_array(scope.arena, EcsResolvedTerm, count);
    EcsResolvedTerm* walked_terms = arena_push_array(scope.arena, EcsResolvedTerm, count);
    EcsResolvedTerm* extern_terms = arena_push_array(scope.arena, EcsResolvedTerm, count);
    ecs_query_resolve_terms(world, terms, count, all);
    EcsSystemDesc desc = {walked_terms, 0, extern_terms, 0, body, name, kind, writes_outside};
    for (i32 i = 0; i < count; i++) {
        if (ecs_term_is_extern(&terms[i])) extern_terms[desc.extern_count++] = all[i];
        else walked_terms[desc.count++] = all[i];
    }
    // An existing system is returned untouched unless a redefinition was asked for; the new terms,
    // kind and name are then ignored. The scope ends after registration because the descriptor
    // points into its arena.
    EcsSystem* s = ecs_system_find(world, body);
    if (s && redefine) _ecs_system_redefine(world, s, &desc);
    else if (!s) s = ecs_system_create(world, &desc);
    temp_alloc_scope_end(&scope);
    return s;
}

EcsSystem* ecs_system_define(EcsWorld* world, EcsSystemFn* body, const EcsQueryTerm* terms, i32 count, u32 kind,
                             u32 writes_outside, const char* name) {
    return system_define(world, body, terms, count, kind, writes_outside, name, false);
}

EcsSystem* ecs_system_redefine(EcsWorld* world, EcsSystemFn* body, const EcsQueryTerm* terms, i32 count, u32 kind,
                               u32 writes_outside, const char* name) {
    return system_define(world, body, terms, count, kind, writes_outside, name, true);
}

// ---- The queue ----

void ecs_system_queue(EcsWorld* world, i32 index) {
    EcsScheduler* sc = world->scheduler;
    EcsSystem* s = ecs_system_at(world, index);
    // Queuing twice in one epoch keeps the first position and leaves the hash unchanged.
    if (s->queued_epoch == sc->epoch) return;
    u32 position = sc->queue_count;
    QV_ASSERTF(position < ECS_QUEUE_CHUNK * ECS_QUEUE_MAX_CHUNKS, "ecs_system_queue: more than % systems queued",
               ECS_QUEUE_CHUNK * ECS_QUEUE_MAX_CHUNKS);
    u32 chunk = position / ECS_QUEUE_CHUNK;
    // Chunks stay with the world and are reused by every flush, so queuing allocates once.
    if (!sc->queue[chunk]) sc->queue[chunk] = (u32*)ecs_world_alloc(world, 4ull * ECS_QUEUE_CHUNK, 64);
    if (chunk + 1 > sc->queue_chunks) sc->queue_chunks = chunk + 1;
    sc->queue[chunk][position % ECS_QUEUE_CHUNK] = (u32)index;
    s->queued_epoch = sc->epoch;
    // Meaningful only while queued_epoch equals the scheduler's epoch; earlier() therefore tests
    // the epoch before it compares positions.
    s->queue_position = position;
    // Index and position are mixed and then chained into the running hash, so the same systems
    // queued in another order normally give another cache key.
    u64 mixed = (u64)(u32)((u32)index + 0x9E3779B1u) + ((u64)position << 17);
    sc->queue_hash = (mixed ^ sc->queue_hash) * 0x100000001B3ull;
    sc->queue_count = position + 1;
}

static EcsSystem* queued_at(const EcsWorld* world, u32 position) {
    const EcsScheduler* sc = world->scheduler;
    return ecs_system_at(world, (i32)sc->queue[position / ECS_QUEUE_CHUNK][position % ECS_QUEUE_CHUNK]);
}

// ---- Building ----

i32 ecs_query_overlap(const EcsQuery* a, const EcsQuery* b) {
    // An untracked query has no match list to compare, so it counts as not overlapping.
    if (!a->tracked || !b->tracked) return 0;
    // Two systems with the same component conflict softly only if they share a table. The answer
    // changes as tables appear, which is why the schedule key includes the table count.
    for (const EcsQueryMatch* m = a->first_match; m; m = m->next)
        for (const EcsQueryMatch* o = b->first_match; o; o = o->next)
            if (m->table == o->table) return 1;
    return 0;
}

// Tests one direction: a writes what b reads. With a as Out and b as InOut the result is 1;
// swapped, it is 0.
i32 ecs_system_resource_conflict(const EcsSystem* a, const EcsSystem* b) {
    for (i32 i = 0; i < a->array_access_count; i++) {
        if (!ecs_array_access_writes(&a->array_access[i])) continue;
        for (i32 j = 0; j < b->array_access_count; j++)
            if (b->array_access[j].resource == a->array_access[i].resource && ecs_array_access_reads(&b->array_access[j]))
                return 1;
    }
    return 0;
}

static bool is_one_lane_kind(u32 kind) {
    return kind == ecs_schedule_single || kind == ecs_schedule_lockstep;
}

// Working state of one build, in the building lane's temporary arena.
struct ScheduleWork {
    EcsWorld* world;
    u32 epoch;
    i32 n;
    i32* mark;  // per queue position: recorded dependency index + 1
    // One flat list for the whole build. Each queued system owns a consecutive slice, and dep_hard
    // runs parallel to it.
    i32* dep_systems;
    u8* dep_hard;
    u32 dep_count;
    u32 dep_capacity;
    Arena* arena;
};

static void dep_record(ScheduleWork* w, i32 first, u32 position, i32 system, bool hard) {
    // The mark is the dependency's place in this system's slice, counted from 1 so that 0 means
    // none. With first = 10, the third dependency is stored at 12 and marked 3; a later hard
    // request finds it again at 10 + 3 - 1.
    i32 at = w->mark[position];
    if (at) {
        if (hard) w->dep_hard[first + at - 1] = 1;
        return;
    }
    // Doubling leaves the old arrays behind in the temporary arena and changes both pointers, so
    // callers must read them from the work state after the last record.
    if (w->dep_count == w->dep_capacity) {
        u32 cap = w->dep_capacity * 2;
        i32* systems = arena_push_array(w->arena, i32, cap);
        u8* flags = arena_push_array(w->arena, u8, cap);
        memcpy(systems, w->dep_systems, 4ull * w->dep_count);
        memcpy(flags, w->dep_hard, w->dep_count);
        w->dep_systems = systems;
        w->dep_hard = flags;
        w->dep_capacity = cap;
    }
    w->dep_systems[w->dep_count] = system;
    w->dep_hard[w->dep_count] = hard;
    w->dep_count++;
    w->mark[position] = (i32)(w->dep_count - (u32)first);
}

// An earlier-queued system of this epoch other than s, else null.
static EcsSystem* earlier(ScheduleWork* w, i32 entry, const EcsSystem* s) {
    EcsSystem* o = ecs_system_at(w->world, entry & ~ECS_SYSTEM_EXTERN_BIT);
    // Accepting only earlier positions makes every dependency point backwards in the queue, so the
    // graph cannot contain a cycle.
    if (o == s || o->queued_epoch != w->epoch || o->queue_position >= s->queue_position) return nullptr;
    return o;
}

static void component_deps(ScheduleWork* w, i32 first, EcsSystem* s, const EcsResolvedTerm* t) {
    if (t->op == ECS_OP_NOT) return;
    bool reads = ecs_access_reads(t->access);
    bool writes = ecs_access_writes(t->access);
    if (!reads && !writes) return;
    EcsComponentIndex* ci = ecs_component_index_of(w->world, t->id);
    if (!ci || !ci->id) return;
    bool is_extern = ecs_resolved_term_is_extern(t);
    // The first pass orders s after earlier writers. The second runs only when s writes and orders
    // it after earlier readers. Two systems that only read the component get no edge.
    for (i32 pass = 0; pass < (writes ? 2 : 1); pass++) {
        const i32* list = pass ? ci->readers : ci->writers;
        i32 count = pass ? ci->reader_count : ci->writer_count;
        for (i32 i = 0; i < count; i++) {
            EcsSystem* o = earlier(w, list[i], s);
            if (!o) continue;
            // Extern access on either side skips the table overlap test, as the rows touched need
            // not come from the system's own matched tables. The call is made even for a marked
            // system, so that a soft record becomes hard.
            bool hard = is_extern || (list[i] & ECS_SYSTEM_EXTERN_BIT);
            if (hard) dep_record(w, first, o->queue_position, o->index, true);
            else if (!w->mark[o->queue_position] && ecs_query_overlap(s->query, o->query))
                dep_record(w, first, o->queue_position, o->index, false);
        }
    }
}

static void resource_deps(ScheduleWork* w, i32 first, EcsSystem* s, const EcsAccessEntry* a) {
    EcsResource* r = ecs_resource_entry(w->world, a->resource);
    if (!r || a->access > ECS_ACCESS_INOUT) return;
    bool reads = ecs_array_access_reads(a);
    bool writes = ecs_array_access_writes(a);
    for (i32 i = 0; i < r->writer_count; i++) {
        EcsSystem* o = earlier(w, r->writers[i], s);
        // Two multi or balanced systems that both only write the resource get no edge from this
        // loop. It takes a read by s, or a one-lane kind on either side.
        if (o && !w->mark[o->queue_position] && (reads || is_one_lane_kind(s->kind) || is_one_lane_kind(o->kind)))
            dep_record(w, first, o->queue_position, o->index, false);
    }
    if (!writes) return;
    for (i32 i = 0; i < r->reader_count; i++) {
        EcsSystem* o = earlier(w, r->readers[i], s);
        // Recorded as soft, yet still a wait for the whole system: one side of a resource conflict
        // writes it, and system_register set writes_outside for that side.
        if (o && !w->mark[o->queue_position]) dep_record(w, first, o->queue_position, o->index, false);
    }
}

// Growable output of the per-task dependency handles.
struct TaskDeps {
    // The handles of a task start at offsets[task] in the shared array and run for counts[task].
    // Handles are 16 bits wide, which limits the number of tasks in a schedule.
    u32* offsets;
    u16* counts;
    u16* handles;
    u32 used;
    u32 capacity;
    Arena* arena;
};

static void task_deps_put(TaskDeps* td, u32 task, const u16* handles, u32 count) {
    // With 1000 handles used, a capacity of 1024 and 100 more to add, the capacity doubles to
    // 2048. The handles pointer may change, so it is read after the last task.
    if (td->used + count > td->capacity) {
        u32 cap = td->capacity * 2;
        while (cap < td->used + count) cap *= 2;
        u16* grown = arena_push_array(td->arena, u16, cap);
        memcpy(grown, td->handles, 2ull * td->used);
        td->handles = grown;
        td->capacity = cap;
    }
    td->offsets[task] = td->used;
    td->counts[task] = (u16)count;
    memcpy(td->handles + td->used, handles, 2ull * count);
    td->used += count;
}

// The handle a dependent of `o` (recorded with `hard`) waits for, from lane j of a system of width w.
// Either side writing outside its own rows makes lane j wait for all of o: a writer after readers
// must not overwrite what another lane of o still reads.
static u32 wait_handle(const EcsSystem* s, u32 w, const EcsSystem* o, u32 wo, bool hard, u32 step_base, const u32* base,
                       u32 j) {
    u32 po = o->queue_position;
    // The task that marks all of o as done. With base 4 and width 3, the lanes are 4, 5 and 6 and
    // the join is 7; with width 1 it is task 4 itself.
    u32 join = step_base + base[po] + (wo > 1 ? wo : 0);
    bool whole = o->writes_outside || s->writes_outside ||
                 (w == 1 && (o->kind == ecs_schedule_multi || o->kind == ecs_schedule_balanced)) ||
                 s->kind == ecs_schedule_balanced || hard || o->kind == ecs_schedule_balanced;
    if (whole) return join;
    // Lane to lane: both systems have the same width here, because a one-lane dependent of a multi
    // system was caught above, so j is a valid lane of o.
    if (o->kind == ecs_schedule_multi) return step_base + base[po] + j;
    // What remains is a one-lane o, whose join is its only task.
    return join;
}

// What each task transitively waits for, kept for the tasks of two steps at a time: a task of step
// t waits directly only for tasks of steps t - 1 and t, so its set holds the handles from the start
// of step t - 1 (from 0 in step 0) over two steps, and the sets of step t replace those of t - 2.
struct ReachSets {
    u64* bits;
    u32 words;     // per set: two steps of handles
    u32 per_step;  // tasks per step
};

// The handle that bit 0 of a task's set stands for. With 10 tasks per step, task 25 starts at 10,
// while tasks 7 and 15 both start at 0.
static u32 reach_base(const ReachSets* r, u32 task) {
    u32 step = task / r->per_step;
    return step ? (step - 1) * r->per_step : 0;
}

static u64* reach_set(const ReachSets* r, u32 task) {
    // Slots are reused after two steps: with 10 tasks per step, tasks 5 and 25 share slot 5. The
    // build must therefore clear a step's sets before filling them.
    return r->bits + (u64)(task % (2 * r->per_step)) * r->words;
}

static bool reach_has(const ReachSets* r, u32 task, u32 handle) {
    // The handle must not lie below the set's base, or the unsigned subtraction wraps.
    u32 bit = handle - reach_base(r, task);
    return (reach_set(r, task)[bit / 64] >> (bit % 64)) & 1;
}

// Adds `from`'s set and `from` itself to `to`'s set (from is of to's step or the one before).
static void reach_take(const ReachSets* r, u32 to, u32 from) {
    u64* dst = reach_set(r, to);
    const u64* src = reach_set(r, from);
    // Lines up the two windows. With 10 tasks per step, taking task 15 into task 25 shifts by 10:
    // handles 0 to 9 drop out, and task 15 itself becomes bit 5. Within one step the shift is 0.
    u32 shift = reach_base(r, to) - reach_base(r, from);
    u32 ws = shift / 64, bs = shift % 64;
    for (u32 k = 0; k + ws < r->words; k++) {
        u64 v = src[k + ws] >> bs;
        // The test on bs avoids a shift by 64, which is undefined for a 64-bit value.
        if (bs && k + ws + 1 < r->words) v |= src[k + ws + 1] << (64 - bs);
        dst[k] |= v;
    }
    u32 bit = from - reach_base(r, to);
    dst[bit / 64] |= 1ull << (bit % 64);
}

static void schedule_build_new(EcsWorld* world, i32 steps, u64 key, u32 lanes) {
    EcsScheduler* sc = world->scheduler;
    i32 n = (i32)sc->queue_count;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Arena* arena = scope.arena;

    // Dependencies between systems, in queue order.
    ScheduleWork w = {};
    w.world = world;
    w.epoch = sc->epoch;
    w.n = n;
    w.arena = arena;
    w.mark = arena_push_array(arena, i32, n);
    w.dep_capacity = 64;
    w.dep_systems = arena_push_array(arena, i32, w.dep_capacity);
    w.dep_hard = arena_push_array(arena, u8, w.dep_capacity);
    EcsSchedule out = {};
    out.count = n;
    out.steps = steps;
    out.deps = arena_push_array(arena, i32, n);
    out.dep_counts = arena_push_array(arena, i32, n);
    out.widths = arena_push_array(arena, u8, n);
    for (i32 p = 0; p < n; p++) {
        EcsSystem* s = queued_at(world, (u32)p);
        // Marks are relative to one system's slice, so they must be cleared for each queue
        // position.
        memset(w.mark, 0, 4ull * (u64)n);
        i32 first = (i32)w.dep_count;
        for (i32 i = 0; i < s->query->term_count; i++) component_deps(&w, first, s, &s->query->terms[i]);
        for (i32 i = 0; i < s->extern_count; i++) component_deps(&w, first, s, &s->extern_terms[i]);
        for (i32 i = 0; i < s->array_access_count; i++) resource_deps(&w, first, s, &s->array_access[i]);
        out.deps[p] = first;
        out.dep_counts[p] = (i32)w.dep_count - first;
        // Kept in one byte, so the lane count has to fit in it.
        out.widths[p] = (u8)ecs_system_width(s, lanes);
    }
    // Read after the loop because dep_record may have replaced the arrays while growing them.
    out.dep_systems = w.dep_systems;
    out.dep_hard = w.dep_hard;
    out.dep_total = w.dep_count;

    // Numbering: per step, each system's lane tasks, then its join when wider than one.
    u32* base = arena_push_array(arena, u32, n + 1);
    u32 per_step = 0;
    // Widths 1, 4 and 1 give bases 0, 1 and 6 and 7 tasks per step: the middle system has lanes 1
    // to 4 and join 5. ecs_schedule_task repeats this arithmetic and must stay in step with it.
    for (i32 p = 0; p < n; p++) {
        base[p] = per_step;
        per_step += out.widths[p] + (out.widths[p] > 1 ? 1 : 0);
    }
    out.tasks_per_step = per_step;
    u64 total = (u64)per_step * (u64)steps;
    // For example, 700 tasks per step over 100 steps would need 70000 handles and stops here.
    QV_ASSERTF(total <= 65535, "ecs schedule: % systems x % steps = % tasks exceeds u16 handles", n, steps, total);

    // Dependents per system (systems queued later that depend on it), for the step-to-step edges.
    i32* dependents_count = arena_push_array(arena, i32, n);
    // The counts are only incremented, so this relies on the array starting at zero. The positions
    // are valid because dependencies are recorded only between systems queued in this epoch.
    for (u32 d = 0; d < out.dep_total; d++) dependents_count[ecs_system_at(world, out.dep_systems[d])->queue_position]++;

    TaskDeps td = {};
    td.arena = arena;
    td.offsets = arena_push_array(arena, u32, total + 1);
    td.counts = arena_push_array(arena, u16, total + 1);
    td.capacity = 1024;
    td.handles = arena_push_array(arena, u16, td.capacity);
    // Rounded up to whole words: 40 tasks per step need 80 bits, which makes 2 words.
    ReachSets reach = {nullptr, (2 * per_step + 63) / 64, per_step};
    reach.bits = arena_push_array(arena, u64, 2ull * per_step * reach.words);
    // A lane task waits for at most n handles; a join takes one per lane, and lanes may exceed n.
    u64 list_capacity = 2 * (u64)n + 2 + lanes;
    u16* direct = arena_push_array(arena, u16, list_capacity);
    u16* kept = arena_push_array(arena, u16, list_capacity);

    for (i32 t = 0; t < steps; t++) {
        u32 step_base = (u32)t * per_step;
        // Clears the half of the sets last used by step t - 2. The half of step t - 1 stays, since
        // the tasks below still take from it.
        memset(reach_set(&reach, step_base), 0, 8ull * per_step * reach.words);
        for (i32 p = 0; p < n; p++) {
            EcsSystem* s = queued_at(world, (u32)p);
            u32 wd = out.widths[p];
            for (u32 j = 0; j < wd; j++) {
                u32 count = 0;
                // Waits within the step. The systems involved come earlier in the queue, so their
                // tasks have lower handles and their reach sets are complete.
                for (i32 d = 0; d < out.dep_counts[p]; d++) {
                    EcsSystem* o = ecs_system_at(world, out.dep_systems[out.deps[p] + d]);
                    direct[count++] = (u16)wait_handle(s, wd, o, out.widths[o->queue_position],
                                                       out.dep_hard[out.deps[p] + d], step_base, base, j);
                }
                if (t > 0) {
                    u32 prev = step_base - per_step;
                    // A system waits for its own whole run in the previous step, whether or not it
                    // conflicts with anything.
                    direct[count++] = (u16)(prev + base[p] + (wd > 1 ? wd : 0));
                    if (dependents_count[p]) {
                        // The conflict also holds across the step boundary, in reverse. If B
                        // depends on A within a step, A of step 2 must wait for B of step 1 as
                        // well, or it could change data that B is still using.
                        for (i32 q = p + 1; q < n; q++) {
                            EcsSystem* r = queued_at(world, (u32)q);
                            for (i32 d = 0; d < out.dep_counts[q]; d++) {
                                if (out.dep_systems[out.deps[q] + d] != s->index) continue;
                                direct[count++] = (u16)wait_handle(s, wd, r, out.widths[q], out.dep_hard[out.deps[q] + d],
                                                                   prev, base, j);
                            }
                        }
                    }
                }
                // Transitive reduction: walk the direct dependencies from the highest handle down;
                // one already reached through a kept one is dropped.
                u32 self = step_base + base[p] + j;
                // An insertion sort into descending order. Tasks wait only for lower handles, so a
                // handle that can make another redundant is always visited before it.
                for (u32 a = 1; a < count; a++)
                    for (u32 b = a; b > 0 && direct[b - 1] < direct[b]; b--) {
                        u16 x = direct[b];
                        direct[b] = direct[b - 1];
                        direct[b - 1] = x;
                    }
                u32 kept_count = 0;
                for (u32 a = 0; a < count; a++) {
                    u16 h = direct[a];
                    if (a && h == direct[a - 1]) continue;
                    // If C waits for B and A, and B waits for A, then B is taken first and brings
                    // A into the set, so A is dropped as a direct wait.
                    if (reach_has(&reach, self, h)) continue;
                    reach_take(&reach, self, h);
                    kept[kept_count++] = h;
                }
                task_deps_put(&td, self, kept, kept_count);
            }
            if (wd > 1) {
                u32 join = step_base + base[p] + wd;
                for (u32 j = 0; j < wd; j++) {
                    u32 lane_task = step_base + base[p] + j;
                    // The join inherits what its lanes waited for, so a later task that waits for
                    // the join can drop those waits too. The lane list needs no reduction, as
                    // lanes of one system do not wait for each other.
                    reach_take(&reach, join, lane_task);
                    kept[j] = (u16)lane_task;
                }
                task_deps_put(&td, join, kept, wd);
            }
        }
    }
    out.task_offsets = td.offsets;
    out.task_counts = td.counts;
    // Read after the loops because task_deps_put may have moved the handles.
    out.task_deps = td.handles;
    out.task_dep_total = td.used;

    EcsScheduleCacheEntry* entry = ecs_schedule_cache_victim(world);
    // Copies the arrays out of the temporary arena, so it must come before the scope ends. The
    // entry is marked valid only after its key fields are set.
    ecs_schedule_cache_store(entry, &out, n, steps);
    entry->hash = key;
    entry->queued_count = n;
    entry->steps = steps;
    entry->lanes = lanes;
    entry->lru = ++sc->lru_clock;
    entry->valid = 1;
    sc->builds++;
    // Taken from the entry rather than from the local schedule, so its pointers lead into the
    // entry's arena and last until that entry is stored again.
    sc->current = entry->schedule;
    temp_alloc_scope_end(&scope);
}

static u32 scope_lanes(void) {
    ThreadContext* ctx = tctx_current();
    // A thread without a context builds for a single lane.
    return ctx ? ctx->lanes : 1;
}

void ecs_schedule_build(EcsWorld* world, i32 steps) {
    EcsScheduler* sc = world->scheduler;
    i32 n = (i32)sc->queue_count;
    // An empty queue or a step count below 1 clears the current schedule, so the previous one is
    // not run again.
    if (n == 0 || steps < 1) {
        sc->current = EcsSchedule{};
        return;
    }
    u32 lanes = scope_lanes();
    // Covers the inputs that can change the graph while the terms stay the same: tables, systems,
    // lanes, steps and queue order. A changed term is handled by _ecs_system_redefine, which
    // invalidates the cache.
    u64 key = (u64)world->table_count * 0xC4CEB9FE1A85EC53ull ^ (u64)sc->system_count * 0x9E3779B97F4A7C15ull ^
              (u64)lanes * 0xFF51AFD7ED558CCDull ^ (u64)(u32)steps * 0xD6E8FEB86659FD93ull ^ sc->queue_hash;
    EcsScheduleCacheEntry* hit = ecs_schedule_cache_find(world, key);
    // The key is a hash, so the exact counts are compared too before an entry is accepted.
    if (hit && hit->queued_count == n && hit->steps == steps && hit->lanes == lanes) {
        sc->current = hit->schedule;
        return;
    }
    schedule_build_new(world, steps, key, lanes);
}

void ecs_schedule_build_one(EcsWorld* world) {
    ecs_schedule_build(world, 1);
}

u32 ecs_schedule_task(const EcsWorld* world, i32 step, i32 position, u32 lane) {
    const EcsSchedule* s = &world->scheduler->current;
    u32 base = 0;
    // With widths 1, 4 and 1, step 2, position 1 and lane 3 give 2 * 7 + 1 + 3 = 18. Passing the
    // width of a wide system as the lane gives its join.
    for (i32 p = 0; p < position; p++) base += s->widths[p] + (s->widths[p] > 1 ? 1 : 0);
    return (u32)step * s->tasks_per_step + base + lane;
}

// ---- The cache ----

EcsScheduleCacheEntry* ecs_schedule_cache_find(EcsWorld* world, u64 hash) {
    EcsScheduler* sc = world->scheduler;
    for (EcsScheduleCacheEntry& e : sc->cache) {
        if (!e.valid || e.hash != hash) continue;
        // A hit renews the entry's age, which keeps schedules in regular use away from
        // ecs_schedule_cache_victim.
        e.lru = ++sc->lru_clock;
        return &e;
    }
    return nullptr;
}

EcsScheduleCacheEntry* ecs_schedule_cache_victim(EcsWorld* world) {
    EcsScheduler* sc = world->scheduler;
    EcsScheduleCacheEntry* victim = nullptr;
    for (EcsScheduleCacheEntry& e : sc->cache) {
        // Free entries are used before a valid one is given up; otherwise the entry with the
        // oldest use goes. It is invalidated at once, so a lookup cannot match it while it is
        // rewritten, but its arena stays for reuse.
        if (!e.valid) return &e;
        if (!victim || e.lru < victim->lru) victim = &e;
    }
    victim->valid = 0;
    return victim;
}

static u64 round16(u64 bytes) {
    // For example, 20 becomes 32 and 16 stays 16.
    return (bytes + 15) & ~15ull;
}

template <typename T>
static T* cache_copy(Arena* arena, const T* from, u64 count) {
    T* to = (T*)arena_push(arena, round16(sizeof(T) * count), 16, 0);
    // An empty array may have a null source, so the copy is skipped.
    if (count) memcpy(to, from, sizeof(T) * count);
    return to;
}

void ecs_schedule_cache_store(EcsScheduleCacheEntry* entry, const EcsSchedule* schedule, i32 queued, i32 steps) {
    u64 n = (u64)queued;
    u64 tasks = (u64)schedule->tasks_per_step * (u64)steps;
    // Mirrors the eight copies below, each rounded as cache_copy rounds it, plus 16 spare bytes
    // for each. An array added to the schedule needs its own term here.
    u64 need = round16(4 * n) * 2 + round16(n) + round16(4ull * schedule->dep_total) + round16(schedule->dep_total) +
               round16(4 * tasks) + round16(2 * tasks) + round16(2ull * schedule->task_dep_total) + 16 * 8;
    if (entry->arena && arena_reserved(entry->arena) < need) {
        arena_destroy(entry->arena);
        entry->arena = nullptr;
    }
    // Resetting overwrites what the entry held before, so any schedule still pointing into this
    // arena ends here.
    if (entry->arena) arena_reset(entry->arena);
    else entry->arena = ecs_arena_create((2 * need + QV_KB(64) - 1) & ~(QV_KB(64) - 1), QV_KB(64), "ecs: sched cache");
    Arena* a = entry->arena;
    EcsSchedule* c = &entry->schedule;
    *c = *schedule;
    // The assignment above copied the plain values along with pointers into the builder's
    // temporary arena. Each pointer must be replaced below, or it would dangle once that scope
    // ends.
    c->deps = cache_copy(a, schedule->deps, n);
    c->dep_counts = cache_copy(a, schedule->dep_counts, n);
    c->widths = cache_copy(a, schedule->widths, n);
    c->dep_systems = cache_copy(a, schedule->dep_systems, schedule->dep_total);
    c->dep_hard = cache_copy(a, schedule->dep_hard, schedule->dep_total);
    c->task_offsets = cache_copy(a, schedule->task_offsets, tasks);
    c->task_counts = cache_copy(a, schedule->task_counts, tasks);
    c->task_deps = cache_copy(a, schedule->task_deps, schedule->task_dep_total);
}
