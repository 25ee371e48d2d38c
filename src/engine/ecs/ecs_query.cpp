// ecs_query.cpp: queries (declared in ecs_system.h): resolving terms, matching tables, tracked
// match lists, iteration, the per-call-site foreach caches, and change detection by ticks.
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/lane_range.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Terms ----

bool ecs_access_reads(u32 access) {
    // Bit n of the mask answers for access value n: 0xab has bits 0, 1, 3, 5 and 7 set, so those
    // values read and 2, 4 and 6 do not. The range test guards the shift, which is undefined from
    // 32 up.
    return access <= 7 && ((0xabu >> access) & 1);
}
bool ecs_access_writes(u32 access) {
    // 0xcd sets bits 0, 2, 3, 6 and 7. Read against the mask above, 0, 3 and 7 both read and
    // write, while 4 does neither.
    return access <= 7 && ((0xcdu >> access) & 1);
}
bool ecs_term_is_extern(const EcsQueryTerm* term) {
    return term->kind == ECS_TERM_COMPONENT && term->access >= ECS_ACCESS_EXTERN_IN && term->access <= ECS_ACCESS_EXTERN_INOUT;
}
bool ecs_resolved_term_is_extern(const EcsResolvedTerm* term) {
    // A resolved term no longer carries its kind, so the access range alone decides here.
    return term->access >= ECS_ACCESS_EXTERN_IN && term->access <= ECS_ACCESS_EXTERN_INOUT;
}

static EcsResolvedTerm term_make(u32 id, u16 op, u16 access, u8 or_run, u8 resource) {
    EcsResolvedTerm t = {};
    t.id = id;
    t.op = op;
    t.access = access;
    t.column = -1;
    t.or_run = or_run;
    t.resource = resource;
    return t;
}
EcsResolvedTerm ecs_term_with(u32 id, u16 access) {
    return term_make(id, ECS_OP_AND, access, 0, 0);
}
EcsResolvedTerm ecs_term_resource(u32 resource_id, u16 access) {
    return term_make(resource_id, ECS_OP_AND, access, 0, 1);
}
EcsResolvedTerm ecs_term_not(u32 id) {
    return term_make(id, ECS_OP_NOT, ECS_ACCESS_NONE, 0, 0);
}
EcsResolvedTerm ecs_term_optional(u32 id) {
    return term_make(id, ECS_OP_OPTIONAL, ECS_ACCESS_DEFAULT, 0, 0);
}
EcsResolvedTerm ecs_term_or(u32 id, u8 run_length) {
    return term_make(id, ECS_OP_OR, ECS_ACCESS_DEFAULT, run_length, 0);
}

// Fills `out` position for position with `terms`. A term of an unhandled kind leaves its entry
// untouched, which is why callers pass a zeroed array.
void ecs_query_resolve_terms(EcsWorld* world, const EcsQueryTerm* terms, i32 count, EcsResolvedTerm* out) {
    for (i32 i = 0; i < count; i++) {
        const EcsQueryTerm* t = &terms[i];
        if (t->kind == ECS_TERM_COMPONENT) {
            // Naming a component in a query registers it, so a query can be built before any
            // entity has the component. A refused registration yields id 0, which the term then
            // carries.
            u32 id = (u32)ecs_component_register(world, t->size, t->align, t->name);
            u16 access = t->access;
            u8 run = 0;
            if (t->op == ECS_OP_NOT) access = ECS_ACCESS_NONE;
            if (t->op == ECS_OP_OPTIONAL) access = ECS_ACCESS_DEFAULT;
            if (t->op == ECS_OP_OR) {
                access = ECS_ACCESS_DEFAULT;
                // The first term of an OR run alone carries the run's length; the others keep 0.
                // Terms A, OR B, OR C, OR D get or_run 0, 3, 0, 0.
                if (i == 0 || terms[i - 1].op != ECS_OP_OR)
                    for (i32 j = i; j < count && terms[j].op == ECS_OP_OR; j++) run++;
            }
            out[i] = term_make(id, t->op, access, run, 0);
        } else if (t->kind == ECS_TERM_RESOURCE || t->kind == ECS_TERM_ARRAY) {
            // A resource has no column to match, so its own op is dropped and AND stored, with the
            // resource flag set.
            out[i] = term_make(ecs_resource_find(world, t->name), ECS_OP_AND, t->access, 0, 1);
        }
    }
}

// ---- Building and tracking ----

void ecs_query_init(EcsQuery* query, EcsWorld* world, const EcsQueryTerm* terms, i32 count) {
    bool ok = count >= 1 && count <= ECS_QUERY_MAX_TERMS;
    for (i32 i = 0; ok && i < count; i++)
        if (ecs_term_is_extern(&terms[i])) ok = false;
    if (!ok) {
        QV_LOG_ERROR("ecs", "ecs: a query takes 1 to % terms and no EcsExtern* (they order systems), got %: it matches nothing",
                     ECS_QUERY_MAX_TERMS, count);
        *query = EcsQuery{};
        // With term_count left at 0, ecs_query_next returns 0 at once.
        query->world = world;
        return;
    }
    EcsResolvedTerm resolved[ECS_QUERY_MAX_TERMS] = {};
    ecs_query_resolve_terms(world, terms, count, resolved);
    ecs_query_init_resolved(query, world, resolved, count);
}

// Overwrites *query without releasing matches or leaving the world's tracked list, so a tracked
// query must go through ecs_query_untrack first. `resolved` must not point into the query's own
// terms, which are cleared before the copy.
void ecs_query_init_resolved(EcsQuery* query, EcsWorld* world, const EcsResolvedTerm* resolved, i32 count) {
    QV_ASSERTF(count >= 1 && count <= ECS_QUERY_MAX_TERMS, "ecs: a query takes 1 to % terms, got %", ECS_QUERY_MAX_TERMS,
               count);
    *query = EcsQuery{};
    query->world = world;
    query->term_count = count;
    i32 n = 0;
    for (i32 i = 0; i < count; i++) {
        EcsResolvedTerm* t = &query->terms[i];
        *t = resolved[i];
        // Query columns are numbered densely over the terms that can have data: A, NOT B, C get
        // columns 0, -1, 1. The masks below are indexed by these numbers, not by term position.
        if (t->op == ECS_OP_NOT || ecs_resolved_term_is_extern(t)) {
            t->column = -1;
            continue;
        }
        t->column = (i8)n;
        if (ecs_access_reads(t->access) && t->access <= ECS_ACCESS_INOUT) query->read_mask |= 1u << n;
        if (ecs_access_writes(t->access) && t->access <= ECS_ACCESS_INOUT) query->write_mask |= 1u << n;
        // Only AND terms may add to the mask: a table can match without an optional component or
        // without a given member of an OR run, and the bloom test would then reject it.
        if (t->op == ECS_OP_AND) query->required_mask |= ecs_component_bit(t->id);
        n++;
    }
    query->column_count = n;
}

// Returns 1 and maps each query column to a table column, or returns 0. The outputs mean something
// only after a 1, since a rejection can come before or midway through filling them. `columns_out`
// needs ECS_QUERY_MAX_TERMS entries.
i32 ecs_query_table_matches(const EcsQuery* query, const EcsTable* table, i16* columns_out, u32* mask_out) {
    // A cheap rejection before any index lookup. Passing it is only a maybe; the term loop below
    // gives the answer.
    if ((table->bloom & query->required_mask) != query->required_mask) return 0;
    for (i32 c = 0; c < ECS_QUERY_MAX_TERMS; c++) columns_out[c] = -1;
    *mask_out = 0;
    EcsWorld* world = query->world;
    auto node_of = [&](u32 id) -> EcsTableNode* {
        EcsComponentIndex* ci = ecs_component_index_of(world, id);
        // by_table may be shorter than the number of tables, so an id past its capacity reads as a
        // table lacking the component.
        if (!ci || table->id >= (u64)ci->by_table_capacity) return nullptr;
        return ci->by_table[table->id];
    };
    for (i32 i = 0; i < query->term_count; i++) {
        const EcsResolvedTerm* t = &query->terms[i];
        if (ecs_resolved_term_is_extern(t)) continue;
        if (t->op == ECS_OP_OR) {
            if (!t->or_run) continue;
            if (i + t->or_run > query->term_count) return 0;
            EcsTableNode* hit = nullptr;
            // The first member in term order that the table holds wins, and it is reported under
            // the column of the run's first term, whichever component it was.
            for (i32 j = i; j < i + t->or_run && !hit; j++) hit = node_of(query->terms[j].id);
            if (!hit) return 0;
            if (t->column >= 0) {
                // For a tag the node's column is -1 while the mask bit is still set, so presence
                // must be read from the mask and data from the column.
                columns_out[t->column] = hit->column;
                *mask_out |= 1u << t->column;
            }
            // Steps to the run's last term, and the loop's own increment does the rest: a run of 3
            // at i = 1 sets i to 3, and the next term looked at is 4.
            i += t->or_run - 1;
            continue;
        }
        EcsTableNode* node = node_of(t->id);
        if (t->op == ECS_OP_NOT) {
            if (node) return 0;
            continue;
        }
        // A missing optional component keeps column -1 and a clear mask bit, and the table can
        // still match.
        if (!node) {
            if (t->op == ECS_OP_AND) return 0;
            continue;
        }
        if (t->column >= 0) {
            columns_out[t->column] = node->column;
            *mask_out |= 1u << t->column;
        }
    }
    return 1;
}

// The record keeps its seen_ticks array and capacity in the pool, so ecs_query_match_table can
// reuse both without allocating.
static void match_release(EcsWorld* world, EcsQueryMatch* match) {
    match->next = world->free_matches;
    world->free_matches = match;
}

static void matches_release_all(EcsQuery* query) {
    for (EcsQueryMatch* m = query->first_match; m;) {
        // Must be read before the release, which reuses the same link for the free list.
        EcsQueryMatch* next = m->next;
        match_release(query->world, m);
        m = next;
    }
    query->first_match = query->last_match = nullptr;
    query->match_count = 0;
}

// Appends a match for the table when it fits the query. It does not look for an existing match, so
// a table must be offered once per list.
void ecs_query_match_table(EcsQuery* query, EcsTable* table) {
    i16 columns[ECS_QUERY_MAX_TERMS];
    u32 mask;
    if (!ecs_query_table_matches(query, table, columns, &mask)) return;
    EcsWorld* world = query->world;
    // ticks[0] belongs to the table's rows and ticks[c + 1] to its column c, so a table of 3
    // columns needs 4 entries.
    i32 need = table->column_count + 1;
    EcsQueryMatch* match = nullptr;
    // First fit over the pool. Walking the links rather than the records lets the head and a
    // middle record be unlinked by the same assignment.
    for (EcsQueryMatch** at = &world->free_matches; *at; at = &(*at)->next) {
        if ((*at)->seen_capacity >= need) {
            match = *at;
            *at = match->next;
            break;
        }
    }
    if (!match) {
        match = (EcsQueryMatch*)ecs_world_alloc(world, sizeof(EcsQueryMatch));
        match->seen_ticks = (u64*)ecs_world_alloc(world, 8ull * (u64)need);
        match->seen_capacity = need;
    }
    match->table = table;
    memcpy(match->columns, columns, sizeof(columns));
    match->present_mask = mask;
    // Starting from the current ticks means columns written before the match was made do not count
    // as changed, and an empty table starts as unchanged.
    for (i32 c = 0; c < need; c++) match->seen_ticks[c] = ecs_load_relaxed(table->ticks[c]);
    if (table->row_count) match->seen_ticks[0] = 0;  // the first look reports a table with rows
    // A pooled record still holds its free-list link here, which would otherwise chain the query
    // into the pool.
    match->next = nullptr;
    if (query->last_match) query->last_match->next = match;
    else query->first_match = match;
    query->last_match = match;
    query->match_count++;
}

// The world stores the query's address, so the query must stay where it is until
// ecs_query_untrack. It is appended without a search for an earlier entry, so it should not be in
// the list already.
void ecs_query_track(EcsQuery* query) {
    EcsWorld* world = query->world;
    matches_release_all(query);
    query->tracked = 1;
    ecs_array_grow(&world->allocator, (void**)&world->queries, sizeof(EcsQuery*), world->query_count,
                   &world->query_capacity, world->query_count + 1, 16);
    world->queries[world->query_count++] = query;
    // Covers the tables that exist now; those created later are offered through world->queries.
    for (u32 t = 0; t < world->table_count; t++) ecs_query_match_table(query, ecs_table_at(world, t));
}

i32 ecs_query_tracked_index(const EcsWorld* world, const EcsQuery* query) {
    for (u32 i = 0; i < world->query_count; i++)
        if (world->queries[i] == query) return (i32)i;
    return -1;
}

void ecs_query_untrack(EcsQuery* query) {
    EcsWorld* world = query->world;
    i32 at = ecs_query_tracked_index(world, query);
    if (at >= 0) {
        // Closes the gap and keeps the order of the rest: with 5 queries and `at` 1, three
        // pointers move down.
        memmove(&world->queries[at], &world->queries[at + 1], sizeof(EcsQuery*) * (world->query_count - (u32)at - 1));
        world->query_count--;
    }
    matches_release_all(query);
    query->tracked = 0;
}

// Rebuilds the match list from scratch and returns the number of tables examined, not matched. The
// seen ticks start anew, so matched tables with rows read as changed again, and an iterator still
// holding a match of this query must not continue.
i32 ecs_query_rematch(EcsQuery* query) {
    matches_release_all(query);
    EcsWorld* world = query->world;
    for (u32 t = 0; t < world->table_count; t++) ecs_query_match_table(query, ecs_table_at(world, t));
    return (i32)world->table_count;
}

// Unlinks the table's match and hands the record to the caller without putting it in the pool;
// null when the table was not matched.
EcsQueryMatch* ecs_query_unmatch_table(EcsQuery* query, EcsTable* table) {
    EcsQueryMatch* prev = nullptr;
    for (EcsQueryMatch* m = query->first_match; m; prev = m, m = m->next) {
        if (m->table != table) continue;
        if (prev) prev->next = m->next;
        else query->first_match = m->next;
        // When the tail goes, its predecessor becomes the tail, or null if it was the only match;
        // ecs_query_match_table appends through this pointer.
        if (query->last_match == m) query->last_match = prev;
        query->match_count--;
        m->next = nullptr;
        return m;
    }
    return nullptr;
}

// Picks the term whose tables an untracked iteration walks: the AND term held by the fewest
// tables. Counts of 12, 3 and 3 give term 1, since a tie keeps the earlier one.
i32 ecs_query_driver_term(const EcsQuery* query) {
    i32 best = -1;
    i32 best_tables = 0;
    for (i32 i = 0; i < query->term_count; i++) {
        const EcsResolvedTerm* t = &query->terms[i];
        if (t->op != ECS_OP_AND || ecs_resolved_term_is_extern(t)) continue;
        EcsComponentIndex* ci = ecs_component_index_of(query->world, t->id);
        // A component without an index record counts as 0 tables and so wins, which lets
        // ecs_query_next stop without walking anything.
        i32 tables = ci ? ci->table_count : 0;
        if (best < 0 || tables < best_tables) {
            best = i;
            best_tables = tables;
        }
    }
    if (best >= 0) return best;
    for (i32 i = 0; i < query->term_count; i++)
        if (query->terms[i].op == ECS_OP_OR && query->terms[i].or_run) return i;
    // An optional term after NOT terms: it, not the first NOT, says every table is a candidate.
    for (i32 i = 0; i < query->term_count; i++)
        if (query->terms[i].op == ECS_OP_OPTIONAL) return i;
    return 0;
}

// ---- Iteration ----

void ecs_query_iter(EcsIter* iter, EcsQuery* query) {
    *iter = EcsIter{};
    iter->world = query->world;
    iter->query = query;
    // Zero would name the table's first column, so -1 has to be set explicitly.
    for (i32 c = 0; c < ECS_QUERY_MAX_TERMS; c++) iter->columns[c] = -1;
}

// Resets the row range and entity pointer to the whole table, undoing any lane slice taken on the
// previous one.
static void iter_enter(EcsIter* iter, EcsTable* table, const i16* columns, u32 mask) {
    iter->table = table;
    iter->first_row = 0;
    iter->row_count = table->row_count;
    iter->entities = table->entities;
    memcpy(iter->columns, columns, sizeof(iter->columns));
    iter->present_mask = mask;
}

// Advances to the next matching table that has rows, resuming from one of three cursors: the match
// list when tracked, all tables by number when no AND term narrows them, or the driver component's
// table list.
i32 ecs_query_next(EcsIter* iter) {
    EcsQuery* query = iter->query;
    if (!query || !query->term_count) return 0;
    if (query->tracked) {
        EcsQueryMatch* m = iter->match_cursor ? iter->match_cursor->next : query->first_match;
        while (m && !m->table->row_count) m = m->next;
        // At the end the cursor becomes null, so calling again after a 0 would start over from the
        // first match.
        iter->match_cursor = m;
        if (!m) {
            iter->table = nullptr;
            return 0;
        }
        iter_enter(iter, m->table, m->columns, m->present_mask);
        return 1;
    }
    const EcsResolvedTerm* driver = &query->terms[ecs_query_driver_term(query)];
    if (driver->op == ECS_OP_OR || driver->op == ECS_OP_OPTIONAL) {
        // No AND term narrows the tables: an OR run or an optional term alone may match any table,
        // not only those of its first component.
        while (iter->table_cursor < query->world->table_count) {
            // The cursor moves on before the tests, so a rejected table is not looked at again.
            EcsTable* table = ecs_table_at(query->world, iter->table_cursor++);
            i16 columns[ECS_QUERY_MAX_TERMS];
            u32 mask;
            if (!table->row_count || !ecs_query_table_matches(query, table, columns, &mask)) continue;
            iter_enter(iter, table, columns, mask);
            return 1;
        }
        iter->table = nullptr;
        return 0;
    }
    EcsComponentIndex* ci = ecs_component_index_of(query->world, driver->id);
    if (!ci) return 0;
    for (EcsTableNode* node = iter->node_cursor ? iter->node_cursor->next : ci->first; node; node = node->next) {
        // Stored before the tests so that the next call resumes behind this node. The node must
        // still be linked then.
        iter->node_cursor = node;
        i16 columns[ECS_QUERY_MAX_TERMS];
        u32 mask;
        if (!node->table->row_count || !ecs_query_table_matches(query, node->table, columns, &mask)) continue;
        iter_enter(iter, node->table, columns, mask);
        return 1;
    }
    iter->table = nullptr;
    return 0;
}

// `column` is the query's column, translated here to the table's. Null covers an absent optional
// component, a tag and a finished iterator.
void* ecs_iter_column(const EcsIter* iter, i32 column) {
    if (!iter->table || column < 0 || column >= ECS_QUERY_MAX_TERMS || iter->columns[column] < 0) return nullptr;
    const EcsColumn* col = &iter->table->columns[iter->columns[column]];
    // Offset by the slice's start, so element 0 belongs to entities[0]: first_row 100 with 12-byte
    // elements starts 1200 bytes in.
    return col->data + (u64)iter->first_row * col->info->size;
}

// No row range is passed on, so the mark is for the table's whole column even when the iterator
// holds one lane's slice.
void ecs_iter_modified(EcsIter* iter, i32 column) {
    if (iter->table && column >= 0 && column < ECS_QUERY_MAX_TERMS)
        ecs_table_mark_changed(iter->table, iter->columns[column]);
}

u64 ecs_iter_table_id(const EcsIter* iter) {
    return iter->table ? iter->table->id : 0;
}

// Narrows the iterator to this lane's rows. It takes row_count as the whole table's and sets
// first_row rather than adding to it, so it must run once per table. A lane given rows 25 to 50
// ends with first_row 25, row_count 25 and entities moved by 25.
u64 ecs_iter_lane_slice(EcsIter* iter) {
    ThreadContext* ctx = tctx_current();
    u32 lane = ctx ? ctx->lane : 0;
    u32 lanes = ctx ? ctx->lanes : 1;
    u64 r = range_split(lane, lanes, (u32)iter->row_count);
    iter->first_row = range_begin(r);
    iter->row_count = (i32)(range_end(r) - range_begin(r));
    if (iter->table) iter->entities = iter->table->entities + range_begin(r);
    return r;
}

// Without a tracked match there are no seen ticks to compare, so the answer is "changed" and no
// work is skipped.
i32 ecs_iter_table_changed(const EcsIter* iter) {
    if (!iter->query->tracked || !iter->match_cursor) return 1;
    return ecs_query_table_changed(iter->query, iter->match_cursor);
}

i32 ecs_iter_column_changed(const EcsIter* iter, i32 column) {
    const EcsQueryMatch* m = iter->match_cursor;
    if (!iter->query->tracked || !m) return 1;
    const u64* ticks = m->table->ticks;
    // A row change counts for whichever column is asked about, as the rows themselves may differ.
    if (ecs_load_relaxed(ticks[0]) != m->seen_ticks[0]) return 1;
    i32 tc = column >= 0 && column < ECS_QUERY_MAX_TERMS ? m->columns[column] : -1;
    if (tc >= 0 && ecs_load_relaxed(ticks[tc + 1]) != m->seen_ticks[tc + 1]) return 1;
    return 0;
}

// Sums row counts table by table, so the cost grows with matching tables and not with entities.
u64 ecs_query_count(EcsQuery* query) {
    u64 n = 0;
    if (query->tracked) {
        for (EcsQueryMatch* m = query->first_match; m; m = m->next) n += (u64)m->table->row_count;
        return n;
    }
    EcsIter it;
    ecs_query_iter(&it, query);
    while (ecs_query_next(&it)) n += (u64)it.row_count;
    return n;
}

// Returns 0 when nothing matches and asserts on more than one entity. ecs_query_next passes over
// empty tables, so entities[0] is the one counted.
EcsEntity ecs_query_get_singleton_entity(EcsQuery* query) {
    u64 n = ecs_query_count(query);
    if (!n) return 0;
    QV_ASSERTF(n == 1, "ecs_query_get_singleton_entity: expected 1 entity, got %", n);
    EcsIter it;
    ecs_query_iter(&it, query);
    return ecs_query_next(&it) ? it.entities[0] : 0;
}

void* ecs_query_get_singleton(EcsQuery* query, u64 component) {
    EcsEntity e = ecs_query_get_singleton_entity(query);
    return e ? ecs_get(query->world, e, component) : nullptr;
}

// ---- Foreach sites ----

static void site_lock(EcsForeachQuery* cache) {
    while (std::atomic_ref<u32>(cache->lock).exchange(1, std::memory_order_acquire)) __builtin_ia32_pause();
}
static void site_unlock(EcsForeachQuery* cache) {
    // Release pairs with the acquire in site_lock: the next lane to enter sees the cache as this
    // one left it.
    std::atomic_ref<u32>(cache->lock).store(0, std::memory_order_release);
}

// Binds a call site's cached query to `world`, building it on first use or when the site changes
// worlds. The cache must keep its address while its query is tracked, since the world's list
// points into it.
void ecs_foreach_query_get(EcsWorld* world, EcsForeachQuery* cache, const EcsQueryTerm* terms, i32 count) {
    // The path taken without the lock. World ids start at 1, so a zeroed cache matches no world.
    if (ecs_load(cache->world_id) == world->id) return;
    QV_ASSERTF(count <= ECS_QUERY_MAX_TERMS, "ecs: a query takes at most % terms", ECS_QUERY_MAX_TERMS);
    site_lock(cache);
    // Another lane may have built the query while this one waited for the lock; building again
    // would track it twice.
    if (cache->world_id == world->id) {
        site_unlock(cache);
        return;
    }
    // The site served another world: take its query out of that world's tracked list while the
    // world lives, or that world would keep offering it tables (and leave it pointing at them
    // once destroyed).
    if (cache->world_id && cache->query.tracked && ecs_world_find_live(cache->world_id) == cache->query.world)
        ecs_query_untrack(&cache->query);
    // Resolved as a query's terms are, so that an OR run knows its length and NOT, optional and OR
    // terms take their access.
    EcsResolvedTerm all[ECS_QUERY_MAX_TERMS] = {};
    ecs_query_resolve_terms(world, terms, count, all);
    EcsResolvedTerm resolved[ECS_QUERY_MAX_TERMS];
    // Resource terms are left out of the query, and term_of remembers where each component came
    // from. Terms A, resource R, B give term_of 0, 2 and term_columns 0, -1, 1.
    i32 components = 0;
    i32 term_of[ECS_QUERY_MAX_TERMS];
    for (i32 i = 0; i < count; i++) {
        cache->term_columns[i] = -1;
        if (terms[i].kind != ECS_TERM_COMPONENT) {
            cache->resource_ids[i] = ecs_resource_find(world, terms[i].name);
            continue;
        }
        cache->component_ids[i] = all[i].id;
        resolved[components] = all[i];
        term_of[components++] = i;
    }
    cache->query = EcsQuery{};
    cache->query.world = world;
    cache->resources_only = count > 0 && components == 0;
    if (components) {
        ecs_query_init_resolved(&cache->query, world, resolved, components);
        for (i32 k = 0; k < components; k++) cache->term_columns[term_of[k]] = cache->query.terms[k].column;
        ecs_query_track(&cache->query);
    }
    // Must come last: the unlocked test at the top trusts everything else in the cache once it
    // sees this id.
    ecs_exchange(cache->world_id, world->id);
    site_unlock(cache);
}

void ecs_foreach_begin(EcsIter* iter, EcsWorld* world, EcsForeachQuery* cache, const EcsQueryTerm* terms, i32 count) {
    ecs_foreach_query_get(world, cache, terms, count);
    ecs_query_iter(iter, &cache->query);
    iter->world = world;
    ThreadContext* ctx = tctx_current();
    // A thread without a context acts as lane 0 of 1 and gets all the rows.
    iter->lane = ctx ? ctx->lane : 0;
    iter->lane_count = ctx ? ctx->lanes : 1;
}

// Each call moves the loop one table on. `ok` must be non-zero, and a lane's slice may be empty,
// in which case the body still runs with row_count 0.
i32 ecs_foreach(EcsIter* iter, EcsForeachQuery* cache, u32 ok, u32 whole_tables) {
    QV_ASSERTF(ok, "ecs_foreach: `break` out of body is unsupported — use `return` or `goto` past the foreach");
    // With no component terms there is no table to walk, so the body runs once per iterator, on
    // each calling lane, with zero rows.
    if (cache->resources_only) {
        if (iter->ran_once) return 0;
        iter->ran_once = 1;
        iter->first_row = 0;
        iter->row_count = 0;
        iter->entities = nullptr;
        return 1;
    }
    if (!ecs_query_next(iter)) return 0;
    if (!whole_tables) ecs_iter_lane_slice(iter);
    return 1;
}

void ecs_foreach_array_init(EcsForeachArray* state, i32 n) {
    state->total = n;
    state->count = 0;
    state->begin = 0;
    state->ran = 0;
}

i32 ecs_foreach_array(EcsForeachArray* state, u32 ok, u32 whole_range) {
    QV_ASSERTF(ok, "ecs_foreach_array: `break` out of body is unsupported — use `return` or `goto` past the foreach");
    // The body runs at most once after ecs_foreach_array_init, even when this lane's share is
    // empty.
    if (state->ran) return 0;
    state->ran = 1;
    if (whole_range) {
        state->begin = 0;
        state->count = state->total;
        return 1;
    }
    ThreadContext* ctx = tctx_current();
    // The total is cast to unsigned for the split, so it must not be negative.
    u64 r = range_split(ctx ? ctx->lane : 0, ctx ? ctx->lanes : 1, (u32)state->total);
    state->begin = (i32)range_begin(r);
    state->count = (i32)(range_end(r) - range_begin(r));
    return 1;
}

// ---- Change detection ----

u64 ecs_tick_next(EcsWorld* world) {
    // The fetch-add returns the value before the increment, hence the + 1: from a counter of 2 the
    // caller gets 3, and no two lanes get the same tick.
    return ecs_fetch_add(world->tick_counter, 1ull) + 1;
}

void ecs_tick_refresh(EcsWorld* world) {
    // A zero lane tick means no task owns it, and it has to stay zero, so only a lane already
    // holding a tick gets a new one.
    u32 slot = ecs_lane_slot();
    if (slot < world->lane_count && ecs_load_relaxed(world->lane_ticks[slot]))
        ecs_store_relaxed(world->lane_ticks[slot], ecs_tick_next(world));
    ThreadContext* ctx = tctx_current();
    // One lane renews the shared tick for the group; a thread without a context does it for
    // itself.
    if (!ctx || ctx->lane == 0) ecs_store(world->world_tick, ecs_tick_next(world));
}

// Compares the row tick, then the columns the query reads. Query column 1 mapped to table column 4
// is compared at index 5. Columns that are merely written, absent or tags do not count.
i32 ecs_query_table_changed(const EcsQuery* query, const EcsQueryMatch* match) {
    const u64* ticks = match->table->ticks;
    if (ecs_load_relaxed(ticks[0]) != match->seen_ticks[0]) return 1;
    for (i32 c = 0; c < query->column_count; c++) {
        i32 tc = match->columns[c];
        if (!((query->read_mask >> c) & 1) || tc < 0) continue;
        if (ecs_load_relaxed(ticks[tc + 1]) != match->seen_ticks[tc + 1]) return 1;
    }
    return 0;
}

i32 ecs_query_changed(const EcsQuery* query) {
    if (!query->tracked) return 1;
    for (const EcsQueryMatch* m = query->first_match; m; m = m->next)
        if (ecs_query_table_changed(query, m)) return 1;
    return 0;
}

static void match_sync(EcsQueryMatch* match) {
    // The bound is inclusive because index 0 is the row tick and the columns follow it.
    for (i32 c = 0; c <= match->table->column_count; c++) match->seen_ticks[c] = ecs_load_relaxed(match->table->ticks[c]);
}

// After a look at the ticks, later writes must carry a newer tick than the one just seen.
static void world_tick_renew(EcsWorld* world) {
    // Ticks are compared for inequality: if 7 was just recorded as seen, another write stamped 7
    // would go unnoticed. A lane with a tick of its own is left alone.
    if (!ecs_lane_tick(world)) ecs_store(world->world_tick, ecs_tick_next(world));
}

void ecs_query_sync(EcsQuery* query) {
    if (!query->tracked) return;
    for (EcsQueryMatch* m = query->first_match; m; m = m->next) match_sync(m);
    world_tick_renew(query->world);
}

// Acknowledges the current table only, so it has to be called before ecs_query_next moves the
// cursor.
void ecs_iter_sync(EcsIter* iter) {
    if (!iter->match_cursor) return;
    match_sync(iter->match_cursor);
    world_tick_renew(iter->world);
}

// Acknowledges column changes up to `tick` and leaves newer ones to be reported: with tick 10, a
// column at 8 is taken as seen and one at 12 is not. The row tick is taken whatever its value. The
// result counts the ticks examined, not those accepted.
i32 ecs_query_table_sync_to(EcsQueryMatch* match, u64 tick) {
    const u64* ticks = match->table->ticks;
    match->seen_ticks[0] = ecs_load_relaxed(ticks[0]);
    for (i32 c = 1; c <= match->table->column_count; c++) {
        u64 t = ecs_load_relaxed(ticks[c]);
        if (t <= tick) match->seen_ticks[c] = t;
    }
    return match->table->column_count + 1;
}

// Compares against the caller's own `seen` array, which needs column_count + 1 entries and is
// indexed by query column, unlike a match's seen_ticks. Bit 0 stands for rows and bit c + 1 for
// column c, so changes in columns 0 and 2 give 2 + 8 = 10. Without a tracked match every bit is
// set and `seen` is untouched.
u32 ecs_iter_changed_mask(const EcsIter* iter, u64* seen, u64 ignore_tick) {
    const EcsQueryMatch* m = iter->match_cursor;
    if (!iter->query->tracked || !m) return 0xFFFFFFFFu;
    const EcsQuery* query = iter->query;
    const u64* ticks = m->table->ticks;
    u32 mask = 0;
    u64 row_tick = ecs_load_relaxed(ticks[0]);
    if (row_tick != seen[0]) mask |= 1;
    seen[0] = row_tick;
    for (i32 c = 0; c < query->column_count; c++) {
        i32 tc = m->columns[c];
        if (tc < 0) continue;
        u64 t = ecs_load_relaxed(ticks[tc + 1]);
        // A change stamped ignore_tick raises no bit, yet it is stored as seen below and will not
        // surface on a later call either.
        if ((query->read_mask >> c) & 1 && t != seen[c + 1] && t != ignore_tick) mask |= 1u << (c + 1);
        seen[c + 1] = t;
    }
    return mask;
}

// Records the write in the current lane's buffer without touching the table's ticks;
// ecs_apply_written_marks does that later. The match must stay valid until then. Bits of
// column_mask are query columns.
void ecs_iter_mark_written_deferred(EcsWorld* world, EcsQueryMatch* match, u32 column_mask) {
    if (!column_mask) return;
    EcsCommandBuffer* b = ecs_cmd_buffer_current(world);
    ecs_array_grow(b->mark_allocator ? b->mark_allocator : &b->allocator, (void**)&b->marks, sizeof(EcsWrittenMark),
                   b->mark_count, &b->mark_capacity, b->mark_count + 1, 8);
    b->marks[b->mark_count++] = EcsWrittenMark{match, column_mask};
}

// Reads and clears the marks of every lane, so no lane may still be recording. Lanes other than
// the main one return at once.
void ecs_apply_written_marks(EcsWorld* world) {
    if (!ecs_is_main_lane()) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 capacity = 32;
    u32 count = 0;
    EcsWrittenMark* merged = arena_push_array(scope.arena, EcsWrittenMark, capacity);
    for (u32 lane = 0; lane < world->lane_count; lane++) {
        EcsCommandBuffer* b = &world->cmd_buffers[lane];
        for (u32 i = 0; i < b->mark_count; i++) {
            // Merges marks by match: two lanes reporting masks 1 and 4 for one match become a
            // single entry with 5. Two queries over the same table stay separate entries.
            u32 at = 0;
            while (at < count && merged[at].match != b->marks[i].match) at++;
            if (at == count) {
                if (count == capacity) {
                    // The smaller array is simply left behind in the temporary arena, which the
                    // scope's end reclaims.
                    EcsWrittenMark* grown = arena_push_array(scope.arena, EcsWrittenMark, capacity * 2);
                    memcpy(grown, merged, sizeof(EcsWrittenMark) * count);
                    merged = grown;
                    capacity *= 2;
                }
                merged[count++] = EcsWrittenMark{b->marks[i].match, 0};
            }
            merged[at].mask |= b->marks[i].mask;
        }
        // The array and its capacity stay for the lane's next marks.
        b->mark_count = 0;
    }
    // Read once, so all columns marked in this pass carry the same tick.
    u64 tick = ecs_current_tick(world);
    for (u32 i = 0; i < count; i++) {
        EcsQueryMatch* m = merged[i].match;
        for (u32 c = 0; c < ECS_QUERY_MAX_TERMS; c++)
            if ((merged[i].mask >> c) & 1 && m->columns[c] >= 0) ecs_table_set_column_tick(m->table, m->columns[c], tick);
    }
    // A separate pass, because two matches may share a table: if the first were synced before the
    // second's columns were stamped, it would see those as changes. Syncing here also keeps a
    // query from reacting to its own recorded writes.
    for (u32 i = 0; i < count; i++) {
        match_sync(merged[i].match);
        world_tick_renew(world);
    }
    temp_alloc_scope_end(&scope);
}

// The cache packs the world's id in the high 32 bits and the component's in the low 32: world 3
// and component 9 give 0x300000009. One atomic word means a reader never pairs an id with the
// wrong world.
u64 ecs_component_id_cached(EcsWorld* world, u64* cache, u32 size, u32 align, const char* name) {
    u64 seen = ecs_load(*cache);
    if ((u32)(seen >> 32) == world->id) return (u32)seen;
    u64 id = ecs_component_register(world, size, align, name);
    // Lanes racing here store the same value, since registering a known name returns its existing
    // id. A refused registration is cached too, so later calls return 0 without trying again.
    ecs_store(*cache, id | (u64)world->id << 32);
    return id;
}
