// ecs_dump.cpp: the world as text (declared in ecs_report.h): counts, non-empty tables with their
// entities and optionally their component values, then every system with its terms, resources
// and matched tables.
#include "engine/ecs/ecs_report.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "lib/data/reflect_print.h"
#include "lib/fmt.h"

// Everything is appended to one StringBuilder that ecs_world_dump creates and hands down, so the
// order of calls is the order of the text. The EntityName id is resolved once there and passed to
// each system's section; entity names therefore appear under systems, while the tables section
// prints bare indices. Tables, rows and query matches are read in place as the text is built, so
// they must stay unchanged until the dump returns.
static u64 g_entity_name_cell;  // id | world id << 32

// One cell serves the whole process; the world id in its upper half tells an id cached for one
// world from another's. Id 7 in world 2 is kept as 0x200000007.
u64 ecs_entity_name_id(EcsWorld* world) {
    return ecs_component_id_cached(world, &g_entity_name_cell, ECS_ENTITY_NAME_SIZE, 4, "EntityName");
}

static const char* access_word(u32 access, bool component) {
    static const char* const words[] = {"default", "in", "out", "inout", "none", "extern_in", "extern_out", "extern_inout"};
    // Resources know only the first five words. Access 5 is "extern_in" for a term but "default"
    // for a resource, and 8 is "default" for both.
    if (access > (component ? 7u : 4u)) return "default";
    return words[access];
}

static const char* op_prefix(u32 op) {
    switch (op) {
        case ECS_OP_NOT: return "not ";
        case ECS_OP_OPTIONAL: return "optional ";
        case ECS_OP_OR: return "or ";
        default: return "";
    }
}

static void term_line(StringBuilder* sb, const EcsWorld* world, const EcsResolvedTerm* t) {
    const char* name = ecs_component_name(world, t->id);
    // The two adjacent placeholders are the prefix and the name, not an escaped percent sign; the
    // prefix brings its own trailing space, as in "not Health [in]".
    sb_fmt(sb, "    %% [%]\n", FMT_ARGS(op_prefix(t->op), *name ? name : "?", access_word(t->access, true)));
}

// "entity N 'name'" when the entity has an EntityName with text, else "entity N".
static void entity_named(StringBuilder* sb, EcsWorld* world, EcsEntity e, u64 name_id) {
    const String64Bytes* name = (const String64Bytes*)ecs_get(world, e, name_id);
    if (name && name->len > 0) {
        // The length is clamped to the 64 bytes read from the record and passed along with them,
        // so a stored length of 200 prints 64.
        u32 len = name->len < 64 ? name->len : 64;
        sb_fmt(sb, "      entity % '%'\n", FMT_ARGS(ecs_entity_index(e), fmt_arg_bytes(name->value, len)));
    } else {
        sb_fmt(sb, "      entity %\n", FMT_ARGS(ecs_entity_index(e)));
    }
}

static void system_section(StringBuilder* sb, EcsWorld* world, const EcsSystem* s, u64 name_id) {
    const EcsQuery* q = s->query;
    // An untracked query's match_count is not consulted: it reports 0 and gets no tables section
    // below.
    i32 matches = q->tracked ? q->match_count : 0;
    sb_fmt(sb, "system '%' -> % matched tables\n", FMT_ARGS(s->name ? s->name : "(unnamed)", matches));
    if (q->term_count || s->extern_count) {
        sb_append_cstr(sb, "  query:\n");
        for (i32 i = 0; i < q->term_count; i++) {
            const EcsResolvedTerm* t = &q->terms[i];
            // This term is printed by the extern loop below and would otherwise be listed twice.
            // The same id with a different access stays, since it says something else.
            if (s->extern_count && t->id == s->extern_terms[0].id && t->access == s->extern_terms[0].access) continue;
            term_line(sb, world, t);
        }
        for (i32 i = 0; i < s->extern_count; i++) term_line(sb, world, &s->extern_terms[i]);
    }
    if (s->array_access_count) {
        sb_append_cstr(sb, "  resources:\n");
        for (i32 i = 0; i < s->array_access_count; i++) {
            EcsResource* r = ecs_resource_entry(world, s->array_access[i].resource);
            sb_fmt(sb, "    % [%]\n",
                   FMT_ARGS(r && r->name ? r->name : "?", access_word(s->array_access[i].access, false)));
        }
    }
    if (!q->tracked || !q->match_count) return;
    sb_append_cstr(sb, "  tables:\n");
    for (const EcsQueryMatch* m = q->first_match; m; m = m->next) {
        sb_fmt(sb, "    (% entities) ", FMT_ARGS(m->table->row_count));
        ecs_table_type_str(sb, m->table);
        sb_append_char(sb, '\n');
        for (i32 row = 0; row < m->table->row_count; row++) entity_named(sb, world, m->table->entities[row], name_id);
    }
}

String ecs_world_dump(EcsWorld* world, i32 with_values, Allocator* allocator) {
    StringBuilder sb = sb_create(QV_MB(4), allocator);
    u32 systems = ecs_system_count(world);
    sb_fmt(&sb, "ecs world: % entities, % tables, % systems\n",
           FMT_ARGS(ecs_entity_count(world), world->table_count, systems));
    u64 name_id = ecs_entity_name_id(world);  // after the count: looking names up is no entity of the world's
    if (!ecs_component_sized(world, name_id, ECS_ENTITY_NAME_SIZE)) name_id = 0;  // a game's own record names nobody
    sb_append_cstr(&sb, "\n--- tables ---\n");
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        // Skipped tables still use up their number and count in the header, so the printed numbers
        // are table positions and may have gaps.
        if (!table->row_count) continue;
        sb_fmt(&sb, "table %: % entities ", FMT_ARGS(t, table->row_count));
        ecs_table_type_str(&sb, table);
        sb_append_char(&sb, '\n');
        for (i32 row = 0; row < table->row_count; row++) {
            sb_fmt(&sb, "  entity %\n", FMT_ARGS(ecs_entity_index(table->entities[row])));
            if (!with_values) continue;
            for (i32 c = 0; c < table->column_count; c++) {
                const EcsColumn* col = &table->columns[c];
                if (!col->info) continue;
                const TypeDesc* type = ecs_component_type(world, col->info->id);
                if (type) {
                    sb_fmt(&sb, "    %\n", FMT_ARGS(col->info->name));
                    // Column values lie packed by size: row 3 of a 12-byte component starts at
                    // byte 36. The cast keeps the product 64-bit for large tables.
                    reflect_print_value(&sb, col->data + (u64)row * col->info->size, type, 3);
                } else {
                    sb_fmt(&sb, "    % (no reflection)\n", FMT_ARGS(col->info->name ? col->info->name : "?"));
                }
            }
        }
    }
    sb_append_cstr(&sb, "\n--- systems ---\n");
    for (u32 i = 0; i < systems; i++) system_section(&sb, world, ecs_system_at(world, (i32)i), name_id);
    // The String points at the builder's own text, which is why the builder is not destroyed here.
    return String{sb_cstr(&sb), (u32)sb_len(&sb)};
}
