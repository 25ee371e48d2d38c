// ecs_console.cpp: the console commands on the world flushed last (declared in ecs_report.h):
// dump_entity, dump_world, find, set, teleport and ecs_report, and the lookups they share.
// Arguments are outside input: every text is parsed with bounded lengths, a number must be the
// whole of its text, and a refused argument logs one WARN line and changes nothing.
#include <math.h>

#include "engine/ecs/ecs_report.h"
#include "engine/ecs/internal/ecs_internal.h"
#include "engine/qv_command_registry.h"
#include "lib/data/reflect_print.h"
#include "lib/fmt.h"
#include "lib/type_desc.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Finds entities and components by name and prints or changes them on behalf of typed commands.
// Each handler takes the world from command_world, checks its argument and the byte size of the
// records it will read raw, and then works through the shared lookups. Longer results are built as
// text in a scratch arena and go to a file or the log through ecs_dump_write. The id cells and the
// name query are static and shared by the commands. ecs_console_register has to run before the
// commands can be called.
#define ECS_CONSOLE_NAME_CAPACITY 192u  // entity names and the name part of arguments
#define ECS_CONSOLE_SET_PART 96u        // component and field texts of `set`
#define ECS_CONSOLE_PATH_CAPACITY 1024u
// Bytes of the engine's own records the commands read besides EntityName: the transforms and
// EcsVisibility.
#define ECS_CONSOLE_TRANSFORM_SIZE 40u
#define ECS_CONSOLE_VISIBILITY_SIZE 20u

// Per-command component cells: id | world id << 32.
static u64 g_world_transform_cell;
static u64 g_local_transform_cell;
static u64 g_visibility_cell;
// One query object for all callers: name_query points it at the world it is given, so a pointer
// from an earlier call refers to the same object.
static EcsForeachQuery g_name_query;

// The size and alignment passed here are the ones this code expects. The world may hold the name
// with another size, so callers check ecs_component_sized or command_reads before reading rows as
// floats.
static u64 world_transform_id(EcsWorld* world) {
    return ecs_component_id_cached(world, &g_world_transform_cell, ECS_CONSOLE_TRANSFORM_SIZE, 4, "WorldTransform");
}
static u64 local_transform_id(EcsWorld* world) {
    return ecs_component_id_cached(world, &g_local_transform_cell, ECS_CONSOLE_TRANSFORM_SIZE, 4, "LocalTransform");
}
static u64 visibility_id(EcsWorld* world) {
    return ecs_component_id_cached(world, &g_visibility_cell, ECS_CONSOLE_VISIBILITY_SIZE, 4, "EcsVisibility");
}

// Whether the component is laid out as the engine's record of `size` bytes (ecs_component_sized),
// else one WARN for the command, which must then stop.
static bool command_reads(EcsWorld* world, const char* command, u64 id, u32 size) {
    // The size test also fails for an id without a record, which is why info may be null below and
    // is then reported as 0 bytes.
    if (ecs_component_sized(world, id, size)) return true;
    const EcsComponentInfo* info = ecs_component_info(world, id);
    QV_LOG_WARN("ecs", "%: '%' is registered with % bytes in this world, not the % this command reads", command,
                ecs_component_name(world, id), info ? info->size : 0u, size);
    return false;
}

// ---- Text helpers ----

// A number that is the whole of [text, text + len): blanks, sign, digits with at most one point,
// an optional exponent, trailing blanks. cstr_parse_* alone would accept "1.5abc".
static bool number_shape(const char* text, u32 len) {
    u32 i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i < len && (text[i] == '-' || text[i] == '+')) i++;
    u32 digits = 0;
    bool point = false;
    for (; i < len; i++) {
        if (text[i] >= '0' && text[i] <= '9') digits++;
        else if (text[i] == '.' && !point) point = true;
        else break;
    }
    if (!digits) return false;
    if (i < len && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < len && (text[i] == '-' || text[i] == '+')) i++;
        u32 exp_digits = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') i++, exp_digits++;
        // An exponent mark must be followed by at least one digit.
        if (!exp_digits) return false;
    }
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    return i == len;
}

// Parses exactly [text, text + len) as a finite number.
static bool parse_number(const char* text, u32 len, f64* out) {
    char buffer[64];
    // The copy needs room for its terminator, so 63 characters is the longest number accepted.
    if (len >= sizeof(buffer) || !number_shape(text, len)) return false;
    memcpy(buffer, text, len);
    buffer[len] = 0;
    f64 v;
    // Text can have the right shape and still be too large for a double, such as 1e999; the finite
    // test keeps infinity out of the fields.
    if (!cstr_parse_f64(buffer, &v) || !isfinite(v)) return false;
    *out = v;
    return true;
}

// Never looks past limit bytes. A result equal to limit means the text is at least that long,
// which callers use as their "too long" test.
static u32 bounded_len(const char* text, u32 limit) {
    u32 n = 0;
    while (n < limit && text[n]) n++;
    return n;
}

static bool name_equals(const String64Bytes* name, const char* text, u32 len) {
    // The stored length is capped at the 64 bytes the name has, so a bad length in a row can't
    // send the compare beyond it. The bytes are compared by length and need no terminator.
    u32 have = name->len < 64 ? name->len : 64;
    return have == len && memcmp(name->value, text, len) == 0;
}

// Command scratch lives in the calling thread's own temporary arena (lane arenas may be small).
struct ConsoleScratch {
    // Whatever is allocated here is gone after scratch_end, so text must be written out before it.
    // The commands do all their refusing before scratch_begin and have no return in between.
    TempScope scope;
    Allocator allocator;
};
static void scratch_begin(ConsoleScratch* s) {
    s->scope = temp_scope_begin(thread_temp_arena());
    arena_allocator(&s->allocator, s->scope.arena);
}
static void scratch_end(ConsoleScratch* s) {
    temp_scope_end(s->scope);
}

static EcsWorld* command_world(const char* command) {
    // Null until some world has been flushed; the warning is logged here, so callers just return.
    EcsWorld* world = ecs_last_world();
    if (!world) QV_LOG_WARN("ecs", "%: no world has been flushed yet", command);
    return world;
}

// ---- Shared lookups ----

void ecs_dump_write(const char* path, const char* text) {
    // A null or empty path sends the text to the log. The file gets the bytes up to the first
    // zero, as the length comes from strlen.
    if (path && *path) {
        if (os_write_file(path, text, strlen(text)))
            QV_LOG_INFO("ecs", "ecs dump -> %", path);
        else
            QV_LOG_WARN("ecs", "ecs dump: could not write '%'", path);
    } else {
        QV_LOG_INFO("ecs", "ecs dump:\n%", text);
    }
}

// Splits at the first bar: "crate|out.txt" leaves "crate" in buffer and returns "out.txt". The
// returned path points into buffer and lives only as long as it does. Without a bar the path is
// null. Text beyond capacity - 1 bytes is cut, and capacity must be at least 1.
const char* ecs_console_split_path(const char* argument, char* buffer, u32 capacity, const char** path) {
    u32 n = bounded_len(argument, capacity - 1);
    memcpy(buffer, argument, n);
    buffer[n] = 0;
    char* bar = strchr(buffer, '|');
    const char* after = nullptr;
    if (bar) {
        *bar = 0;
        after = bar + 1;
    }
    if (path) *path = after;
    return after;
}

// Null when this world's EntityName is not the engine's record.
static EcsQuery* name_query(EcsWorld* world) {
    // The size is tested before the query is built because callers read the column as
    // String64Bytes rows.
    if (!ecs_component_sized(world, ecs_entity_name_id(world), ECS_ENTITY_NAME_SIZE)) return nullptr;
    EcsQueryTerm term = {ECS_ENTITY_NAME_SIZE, 4, "EntityName", ECS_ACCESS_IN, ECS_OP_AND, ECS_TERM_COMPONENT};
    ecs_foreach_query_get(world, &g_name_query, &term, 1);
    return &g_name_query.query;
}

EcsEntity ecs_find_by_name(EcsWorld* world, const char* name) {
    // Counting up to 65 tells a name of exactly 64 bytes, which can match, from a longer one,
    // which can't.
    u32 len = bounded_len(name, 65);
    EcsQuery* query = name_query(world);
    if (len > 64 || !query) return 0;
    EcsIter it;
    ecs_query_iter(&it, query);
    // Returns the first match in query order; other entities of the same name are not looked for.
    while (ecs_query_next(&it)) {
        const String64Bytes* names = (const String64Bytes*)ecs_iter_column(&it, 0);
        for (i32 r = 0; r < it.row_count; r++)
            if (name_equals(&names[r], name, len)) return it.entities[r];
    }
    return 0;
}

// The first field of that name in a reflected type, or null.
static const FieldDesc* field_named(const TypeDesc* type, const char* name) {
    for (u32 i = 0; type && i < type->field_count; i++)
        if (cstr_eq(type->fields[i].name, name)) return &type->fields[i];
    return nullptr;
}

// The first component named "Pickable" in any table's set, its b32 "enabled" field, or null.
static const FieldDesc* pickable_enabled(EcsWorld* world, u64* id) {
    *id = ecs_component_find_by_name(world, "Pickable");
    // The type lookup returns null when the component has no reflected type or is too small for
    // it, and field_named passes that null on.
    const FieldDesc* f = *id ? field_named(ecs_component_type(world, *id), "enabled") : nullptr;
    return f && f->type == FIELD_TYPE_B32 ? f : nullptr;
}

// Entities without the component, and worlds where the enabled field is missing, count as switched
// on.
static bool switched_off(EcsWorld* world, EcsEntity e, u64 pickable, const FieldDesc* enabled) {
    if (!enabled) return false;
    const u8* p = (const u8*)ecs_get(world, e, pickable);
    u32 v = 1;
    if (p) memcpy(&v, p + enabled->offset, 4);
    return p && v == 0;
}

// Looks at every row of each table that has both the component and a WorldTransform, and keeps the
// smallest squared distance, which orders entities as the real distance would without a square
// root.
static EcsEntity nearest(EcsWorld* world, const char* component, const f32* point, f32* out_position, bool pickable) {
    u64 id = ecs_component_find_by_name(world, component);
    if (!id) return 0;
    u64 transform = world_transform_id(world);
    // The rows are stepped through as ten floats each, so a transform of any other size ends the
    // search with 0.
    if (!ecs_component_sized(world, transform, ECS_CONSOLE_TRANSFORM_SIZE)) return 0;
    u64 pick_id = 0;
    const FieldDesc* enabled = pickable ? pickable_enabled(world, &pick_id) : nullptr;
    // The starting bound is also a limit: an entity whose squared distance is 1e30 or more, or not
    // a number, is not found.
    f32 best = 1e30f;
    EcsEntity found = 0;
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        i32 tc = ecs_table_column_index(table, transform);
        if (!table->row_count || tc < 0 || !ecs_table_has(table, id)) continue;
        const f32* positions = (const f32*)table->columns[tc].data;
        for (i32 r = 0; r < table->row_count; r++) {
            // A row is 40 bytes, ten floats, with the position in the first three: row 3 starts at
            // float 30.
            const f32* p = positions + 10 * (u64)r;
            if (switched_off(world, table->entities[r], pick_id, enabled)) continue;
            f32 dx = p[0] - point[0], dy = p[1] - point[1], dz = p[2] - point[2];
            f32 d = dx * dx + dy * dy + dz * dz;
            // The strict comparison lets the first of several equally near entities win.
            if (d < best) {
                best = d;
                found = table->entities[r];
                // Written only together with a new best, so the caller's buffer is untouched when
                // nothing is found.
                if (out_position) memcpy(out_position, p, 12);
            }
        }
    }
    return found;
}

// Entities whose Pickable is disabled are candidates here too.
EcsEntity ecs_find_nearest(EcsWorld* world, const char* component, const f32* point, f32* out_position) {
    return nearest(world, component, point, out_position, false);
}

EcsEntity ecs_find_nearest_pickable(EcsWorld* world, const char* component, const f32* point, f32* out_position) {
    return nearest(world, component, point, out_position, true);
}

// True only when the entity has the component, the field is a b32 and it holds zero. Anything
// missing gives false, so false does not mean the field is on.
bool ecs_console_field_off(EcsWorld* world, EcsEntity entity, const char* component, const char* field) {
    u64 id = ecs_component_find_by_name(world, component);
    const u8* p = id ? (const u8*)ecs_get(world, entity, id) : nullptr;
    const FieldDesc* f = p ? field_named(ecs_component_type(world, id), field) : nullptr;
    if (!f || f->type != FIELD_TYPE_B32) return false;
    u32 v;
    memcpy(&v, p + f->offset, 4);
    return v == 0;
}

// Called after a search came back empty, to log one likely cause. With 3 carriers lacking a
// WorldTransform and 2 switched off, carriers is 5, without is 3 and off is 2, so the third
// message reports 2 of 5.
void ecs_console_explain(EcsWorld* world, const char* command, const char* component) {
    u64 id = ecs_component_find_by_name(world, component);
    if (!id) {
        QV_LOG_WARN("ecs", "%: no component named '%' exists in this world", command, component);
        return;
    }
    u64 transform = world_transform_id(world);
    u64 pick_id = 0;
    const FieldDesc* enabled = pickable_enabled(world, &pick_id);
    u64 carriers = 0, without = 0, off = 0;
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        if (!table->row_count || !ecs_table_has(table, id)) continue;
        carriers += (u64)table->row_count;
        // Tables without a transform are counted whole and left out of the row scan, so off counts
        // only entities that have a position.
        if (!ecs_table_has(table, transform)) {
            without += (u64)table->row_count;
            continue;
        }
        for (i32 r = 0; r < table->row_count; r++) off += switched_off(world, table->entities[r], pick_id, enabled);
    }
    if (!carriers) QV_LOG_WARN("ecs", "%: component '%' exists but no entity carries it", command, component);
    else if (without == carriers)
        QV_LOG_WARN("ecs",
                    "%: % entities carry '%', but none has a WorldTransform -- these commands address things through "
                    "a position, so a componentless or transformless singleton is invisible to them",
                    command, carriers, component);
    else if (off)
        QV_LOG_WARN("ecs",
                    "%: every reachable carrier of '%' has Pickable.enabled=false (% of % switched off) -- nothing "
                    "here is clickable right now",
                    command, component, off, carriers);
    else QV_LOG_WARN("ecs", "%: % entities carry '%' but none could be addressed", command, carriers, component);
}

// Splits at the first colon, so a name that contains one can't be addressed. "crate:1,2.5,-3"
// gives "crate" and the point 1, 2.5, -3. On failure name is unchanged, but point may already hold
// the numbers parsed before the bad one.
bool ecs_console_parse_teleport(const char* text, char* name, u32 capacity, f32* point) {
    const char* colon = strchr(text, ':');
    if (!colon) return false;
    u32 name_len = (u32)(colon - text);
    if (!name_len || name_len >= capacity || name_len >= ECS_CONSOLE_NAME_CAPACITY) return false;
    const char* p = colon + 1;
    for (u32 i = 0; i < 3; i++) {
        // The first two numbers end at a comma; the third at the end or at a comma whose rest is
        // ignored.
        const char* comma = strchr(p, ',');
        if (i < 2 && !comma) return false;
        // An unterminated last number of 64 or more characters comes back as 64, which
        // parse_number refuses for its length.
        u32 len = comma ? (u32)(comma - p) : bounded_len(p, 64);
        f64 v;
        // The bound lies just under the largest f32, so the cast below stays finite.
        if (!parse_number(p, len, &v) || fabs(v) > 3.4e38) return false;
        point[i] = (f32)v;
        if (comma) p = comma + 1;
        else if (i < 2) return false;
    }
    memcpy(name, text, name_len);
    name[name_len] = 0;
    return true;
}

// ---- Commands ----

static void print_entity(StringBuilder* sb, EcsWorld* world, EcsEntity e, const char* name) {
    sb_fmt(sb, "entity % name=%\n", FMT_ARGS(e, name));
    // Reads raw floats, relying on cmd_dump_entity to have checked the sizes of both records; 0 to
    // 2 are the position, 7 to 9 the scale.
    const f32* wt = (const f32*)ecs_get(world, e, world_transform_id(world));
    if (wt) sb_fmt(sb, "  world pos % % %  scale % % %\n", FMT_ARGS(wt[0], wt[1], wt[2], wt[7], wt[8], wt[9]));
    else sb_append_cstr(sb, "  no WorldTransform\n");
    const u32* vis = (const u32*)ecs_get(world, e, visibility_id(world));
    // Only the first word of the record decides between visible and hidden.
    sb_fmt(sb, "  EcsVisibility: %\n", FMT_ARGS(!vis ? "ABSENT - renderer will not sync this" : vis[0] ? "visible" : "hidden"));
    EcsTable* table = ecs_entity_table(world, e);
    EcsEntitySlot* slot = ecs_entity_slot(world, e);
    for (i32 i = 0; table && slot && i < table->type_count; i++) {
        const TypeDesc* type = ecs_component_type(world, table->type[i]);
        i32 c = ecs_table_column_index(table, table->type[i]);
        // Skips components that have no reflected type, no fields or no column in the table, as
        // there is nothing to print for them.
        if (!type || !type->field_count || c < 0) continue;
        // Rows are stepped by the registered size, which may be larger than the reflected type;
        // ecs_component_type guarantees it is not smaller.
        reflect_print_value(sb, table->columns[c].data + (u64)slot->row * table->columns[c].info->size, type, 1);
    }
}

static void cmd_dump_entity(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("dump_entity");
    if (!world) return;
    const char* arg = call->args;
    // The limit covers name, bar and path together. At 191 characters or fewer the argument fits
    // the buffer below, so the split can't cut the path short.
    if (bounded_len(arg, ECS_CONSOLE_NAME_CAPACITY) >= ECS_CONSOLE_NAME_CAPACITY || !*arg || *arg == '|') {
        QV_LOG_WARN("ecs", "dump_entity: expected <name>[|<path>] of at most % characters, got '%'",
                    ECS_CONSOLE_NAME_CAPACITY - 1, fmt_arg_bytes(arg, bounded_len(arg, 256)));
        return;
    }
    // The checks stop at the first mismatch, so one warning is logged. They must come before
    // name_query, which returns null for a name record of another size.
    if (!command_reads(world, "dump_entity", ecs_entity_name_id(world), ECS_ENTITY_NAME_SIZE) ||
        !command_reads(world, "dump_entity", world_transform_id(world), ECS_CONSOLE_TRANSFORM_SIZE) ||
        !command_reads(world, "dump_entity", visibility_id(world), ECS_CONSOLE_VISIBILITY_SIZE))
        return;
    char buffer[ECS_CONSOLE_NAME_CAPACITY];
    const char* path = nullptr;
    ecs_console_split_path(arg, buffer, sizeof(buffer), &path);
    ConsoleScratch scope;
    scratch_begin(&scope);
    StringBuilder sb = sb_create(QV_KB(16), &scope.allocator);
    u32 len = bounded_len(buffer, 65);
    u32 found = 0;
    EcsIter it;
    ecs_query_iter(&it, name_query(world));  // sized as ours: checked above
    // A name over 64 bytes can't be stored in a row, so the scan is skipped and the "no entity"
    // line is printed.
    while (len <= 64 && ecs_query_next(&it)) {
        const String64Bytes* names = (const String64Bytes*)ecs_iter_column(&it, 0);
        for (i32 r = 0; r < it.row_count; r++)
            if (name_equals(&names[r], buffer, len)) {
                // Every entity of that name is printed, whereas ecs_find_by_name stops at the
                // first.
                print_entity(&sb, world, it.entities[r], buffer);
                found++;
            }
    }
    if (!found) sb_fmt(&sb, "no entity named '%'\n", FMT_ARGS(buffer));
    ecs_dump_write(path, sb_cstr(&sb));
    scratch_end(&scope);
}

// The whole argument is an output path (empty: the log).
static bool path_argument(const char* command, const char* arg) {
    // At most 1023 characters pass, as bounded_len returns the full 1024 for anything longer.
    if (bounded_len(arg, ECS_CONSOLE_PATH_CAPACITY) < ECS_CONSOLE_PATH_CAPACITY) return true;
    QV_LOG_WARN("ecs", "%: an output path of at most % characters, got one longer", command,
                ECS_CONSOLE_PATH_CAPACITY - 1);
    return false;
}

static void cmd_dump_world(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("dump_world");
    if (!world || !path_argument("dump_world", call->args)) return;
    ConsoleScratch scope;
    scratch_begin(&scope);
    String text = ecs_world_dump(world, 0, &scope.allocator);
    // Must come before scratch_end, which releases the text.
    ecs_dump_write(call->args, text.value);
    scratch_end(&scope);
}

static void cmd_ecs_report(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("ecs_report");
    if (!world || !path_argument("ecs_report", call->args)) return;
    EcsReport* r = world->report;
    // A window that has recorded passes is closed before the text is made. One without passes yet
    // stays open, so asking again too early doesn't restart it.
    if (r->measuring && r->passes) ecs_report_window_close(world);
    // The flag is read again after the close, so a window is opened here whenever none is being
    // measured, as on the first call.
    if (!r->measuring) ecs_report_window_open(world);
    r->measuring = 1;
    ConsoleScratch scope;
    scratch_begin(&scope);
    String text = ecs_report_text(world, &scope.allocator, r->row_count);
    ecs_dump_write(call->args, text.value);
    scratch_end(&scope);
}

static void cmd_find(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("find");
    // The size is checked here to give a warning, because ecs_find_nearest just returns 0 for a
    // transform of another size.
    if (!world || !command_reads(world, "find", world_transform_id(world), ECS_CONSOLE_TRANSFORM_SIZE)) return;
    const char* arg = call->args;
    // Nearest means nearest to the world origin, since the command takes no point.
    f32 origin[3] = {0, 0, 0};
    f32 at[3] = {};
    EcsEntity e = ecs_find_nearest(world, arg, origin, at);
    if (e) QV_LOG_INFO("ecs", "find: % -> entity % at % % %", arg, e, at[0], at[1], at[2]);
    else ecs_console_explain(world, "find", arg);
}

static void cmd_teleport(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("teleport");
    if (!world) return;
    char name[ECS_CONSOLE_NAME_CAPACITY];
    f32 p[3];
    if (!ecs_console_parse_teleport(call->args, name, sizeof(name), p)) {
        QV_LOG_WARN("ecs", "teleport: expected <name>:<x>,<y>,<z>, got '%'",
                    fmt_arg_bytes(call->args, bounded_len(call->args, 256)));
        return;
    }
    // All three records are checked before anything is written, as the position is copied in as
    // raw bytes.
    if (!command_reads(world, "teleport", ecs_entity_name_id(world), ECS_ENTITY_NAME_SIZE) ||
        !command_reads(world, "teleport", world_transform_id(world), ECS_CONSOLE_TRANSFORM_SIZE) ||
        !command_reads(world, "teleport", local_transform_id(world), ECS_CONSOLE_TRANSFORM_SIZE))
        return;
    EcsEntity e = ecs_find_by_name(world, name);
    if (!e) {
        QV_LOG_WARN("ecs", "teleport: no entity named '%'", name);
        return;
    }
    f32* wt = (f32*)ecs_get(world, e, world_transform_id(world));
    f32* lt = (f32*)ecs_get(world, e, local_transform_id(world));
    // One of the two transforms is enough; whichever exist receive the same point.
    if (!wt && !lt) {
        QV_LOG_WARN("ecs", "teleport: '%' has no transform to move", name);
        return;
    }
    if (wt) {
        // Twelve bytes are the three position floats; the other 28 bytes of the transform keep
        // their values.
        memcpy(wt, p, 12);
        // Reported after the write, so that whatever reacts to the change finds the new position.
        ecs_modified(world, e, world_transform_id(world));
    }
    if (lt) {
        memcpy(lt, p, 12);
        ecs_modified(world, e, local_transform_id(world));
    }
    QV_LOG_INFO("ecs", "teleport: % -> % % %", name, p[0], p[1], p[2]);
}

// ---- set ----

// Whether v fits the scalar field type once truncated toward zero (integers) or rounded (f32).
static bool value_fits(u32 type, f64 v) {
    switch (type) {
        // The open bound at -1 admits -0.9, which truncates to 0, and 4294967295.9 passes as
        // 4294967295.
        case FIELD_TYPE_U32: return v > -1.0 && v < 4294967296.0;
        case FIELD_TYPE_U64: return v > -1.0 && v < 18446744073709551616.0;
        case FIELD_TYPE_I32: return v > -2147483649.0 && v < 2147483648.0;
        // Here the lower bound is inclusive: a double can't hold -2^63 - 1, it would round to
        // -2^63, and a strict test would then refuse the smallest i64 itself.
        case FIELD_TYPE_I64: return v >= -9223372036854775808.0 && v < 9223372036854775808.0;
        case FIELD_TYPE_F32: return fabs(v) <= 3.4028234663852886e38;
        default: return true;
    }
}

// Integer text (blanks, sign, digits, blanks) read exactly, for 64-bit fields: a double holds
// integers exactly only up to 2^53. False when the text is not such an integer; *fits tells
// whether it lies in the field's range, and *bits is then its two's-complement value.
static bool exact_integer(const char* text, u32 len, u32 type, u64* bits, bool* fits) {
    // Other types go through the double. For these two, "9007199254740993" is stored as typed,
    // where a double would turn it into 9007199254740992.
    if (type != FIELD_TYPE_U64 && type != FIELD_TYPE_I64) return false;
    u32 i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    bool negative = i < len && text[i] == '-';
    if (i < len && (text[i] == '-' || text[i] == '+')) i++;
    u64 magnitude = 0;
    bool overflow = false;
    u32 digits = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        u64 d = (u64)(text[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. After
        // 1844674407370955161 a final 5 still fits and gives 2^64 - 1; a 6 sets overflow. The scan
        // goes on, so the rest of the text is still checked for shape.
        if (magnitude > (~0ull - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    // Text such as "2.5" or "1e3" ends here with false, and the caller falls back to the parsed
    // double.
    if (!digits || i != len) return false;
    // A negative u64 may only be "-0". For i64 the negative side reaches one further, to 2^63.
    u64 limit = type == FIELD_TYPE_U64 ? (negative ? 0 : ~0ull) : (negative ? 1ull << 63 : (1ull << 63) - 1);
    *fits = !overflow && magnitude <= limit;
    *bits = negative ? 0 - magnitude : magnitude;
    return true;
}

// Must name the same types as store_scalar, which silently writes nothing for others.
static bool is_scalar(u32 type) {
    return type == FIELD_TYPE_U32 || type == FIELD_TYPE_U64 || type == FIELD_TYPE_I32 || type == FIELD_TYPE_I64 ||
           type == FIELD_TYPE_F32 || type == FIELD_TYPE_F64 || type == FIELD_TYPE_B32;
}

// The value must have passed value_fits: converting a double outside the integer's range is
// undefined. The copies through memcpy make no demand on the field's alignment.
static void store_scalar(u8* at, u32 type, f64 v) {
    switch (type) {
        case FIELD_TYPE_U32: { u32 x = (u32)v; memcpy(at, &x, 4); } break;
        case FIELD_TYPE_U64: { u64 x = (u64)v; memcpy(at, &x, 8); } break;
        case FIELD_TYPE_I32: { i32 x = (i32)v; memcpy(at, &x, 4); } break;
        case FIELD_TYPE_I64: { i64 x = (i64)v; memcpy(at, &x, 8); } break;
        case FIELD_TYPE_F32: { f32 x = (f32)v; memcpy(at, &x, 4); } break;
        case FIELD_TYPE_F64: memcpy(at, &v, 8); break;
        // Any nonzero number is stored as 1, so 0.5 switches the field on instead of truncating to
        // 0.
        case FIELD_TYPE_B32: { u32 x = v != 0.0; memcpy(at, &x, 4); } break;
        default: break;
    }
}

// "<Component>.<field>[<index>]=<value>" split into bounded parts; false when malformed.
struct SetArgs {
    char component[ECS_CONSOLE_SET_PART];
    char field[ECS_CONSOLE_SET_PART];
    // Points into the command's argument and is not a copy.
    const char* value;
    bool has_index;
    // Set only when has_index is true.
    u32 index;
    bool bad_index;
};

// "Light.color[2]=0.5" gives component "Light", field "color", index 2 and value "0.5". A
// malformed index still returns true with bad_index set, so the caller has to test both.
static bool set_parse(const char* arg, SetArgs* out) {
    u32 dot = 0;
    while (dot < ECS_CONSOLE_SET_PART - 1 && arg[dot] && arg[dot] != '.') dot++;
    // The scan stops after 95 bytes, so a longer name has no dot at this place and is refused
    // before anything is copied.
    if (!dot || arg[dot] != '.') return false;
    const char* f = arg + dot + 1;
    u32 eq = 0;
    while (eq < ECS_CONSOLE_SET_PART - 1 && f[eq] && f[eq] != '=') eq++;
    if (!eq || f[eq] != '=') return false;
    memcpy(out->component, arg, dot);
    out->component[dot] = 0;
    memcpy(out->field, f, eq);
    out->field[eq] = 0;
    out->value = f + eq + 1;
    out->has_index = false;
    out->bad_index = false;
    char* bracket = strchr(out->field, '[');
    if (bracket) {
        *bracket = 0;
        // len counts the characters after the bracket: for "[12]" it is 3, bracket[3] is the
        // closing bracket and the digits are the len - 1 characters between.
        u32 len = (u32)strlen(bracket + 1);
        f64 v;
        // Only "[digits]" closing the field text is an index.
        bool ok = len >= 2 && bracket[len] == ']' && parse_number(bracket + 1, len - 1, &v) && v >= 0 &&
                  v < 4294967296.0 && v == floor(v);
        // parse_number would also take "+1", "1.0" or "1e2"; this pass leaves only plain digits.
        for (u32 i = 1; ok && i < len; i++) ok = bracket[i] >= '0' && bracket[i] <= '9';
        if (!ok) out->bad_index = true;
        else {
            out->has_index = true;
            out->index = (u32)v;
        }
    }
    // Text such as "Light.[2]=1" has nothing before the bracket and is refused.
    return out->field[0] != 0;
}

// Settles target type, byte offset and range before the loop that writes, then sets the field on
// every entity that has the component.
static void cmd_set(QvCommandCall* call, void*) {
    EcsWorld* world = command_world("set");
    if (!world) return;
    const char* arg = call->args;
    SetArgs a;
    if (!*arg || !set_parse(arg, &a) || a.bad_index) {
        QV_LOG_WARN("ecs", "set: expected <Component>.<field>=<value>, got '%'", fmt_arg_bytes(arg, bounded_len(arg, 256)));
        return;
    }
    f64 value;
    u32 value_len = bounded_len(a.value, 64);
    // A nonzero character at value_len means the text runs on past 64 characters, so the part
    // measured is not the whole value.
    if (a.value[value_len] || !parse_number(a.value, value_len, &value)) {
        QV_LOG_WARN("ecs", "set: '%' is not a number", fmt_arg_bytes(a.value, bounded_len(a.value, 64)));
        return;
    }
    u64 id = ecs_component_find_by_name(world, a.component);
    if (!id) {
        QV_LOG_WARN("ecs", "set: no component named '%'", a.component);
        return;
    }
    // Null too when the component was registered with fewer bytes than its type, so a field found
    // below lies inside the row.
    const TypeDesc* type = ecs_component_type(world, id);
    if (!type) {
        QV_LOG_WARN("ecs", "set: '%' is not reflected", a.component);
        return;
    }
    const FieldDesc* field = nullptr;
    for (u32 i = 0; i < type->field_count; i++)
        if (cstr_eq(type->fields[i].name, a.field)) field = &type->fields[i];
    if (!field) {
        QV_LOG_WARN("ecs", "set: '%' has no field '%'", a.component, a.field);
        return;
    }
    u32 target_type = field->type;
    u64 offset = field->offset;
    if (a.has_index && field->type != FIELD_TYPE_FIXED_ARRAY) {
        QV_LOG_WARN("ecs", "set: field '%' takes no index", a.field);
        return;
    }
    if (a.has_index) {
        // Also refuses an array of 0 elements, which keeps the division below from dividing by
        // zero.
        if (a.index >= field->array_count) {
            QV_LOG_WARN("ecs", "set: index % is past the % elements of '%.%'", a.index, field->array_count, a.component,
                        a.field);
            return;
        }
        // The field's size covers its elements only: an element type may be absent for scalars.
        u32 element_size = field->size / field->array_count;
        target_type = field->element_field_type;
        // The elements start after the count prefix. With offset 16, prefix 4 and three elements
        // in 12 bytes, index 2 lands at 16 + 4 + 2 * 4 = 28.
        offset += field->count_prefix + (u64)a.index * element_size;
    }
    // An array named without an index is refused here, as target_type is still the array type.
    if (!is_scalar(target_type)) {
        QV_LOG_WARN("ecs", "set: field '%' is not a scalar", a.field);
        return;
    }
    u64 bits = 0;
    bool fits = true;
    bool exact = exact_integer(a.value, value_len, target_type, &bits, &fits);
    // An exact integer is judged by its own range result, not by the double, which may have
    // rounded over the limit.
    if (exact ? !fits : !value_fits(target_type, value)) {
        QV_LOG_WARN("ecs", "set: % is outside the range of field '%'", value, a.field);
        return;
    }
    u64 count = 0;
    for (u32 t = 0; t < world->table_count; t++) {
        EcsTable* table = ecs_table_at(world, t);
        if (!table->row_count || !ecs_table_has(table, id)) continue;
        for (i32 r = 0; r < table->row_count; r++) {
            EcsEntity e = table->entities[r];
            u8* p = (u8*)ecs_get(world, e, id);
            if (!p) continue;
            // The fixed 8 bytes are right because exact is true only for u64 and i64 fields.
            if (exact)
                memcpy(p + offset, &bits, 8);
            else
                store_scalar(p + offset, target_type, value);
            ecs_modified(world, e, id);
            count++;
        }
    }
    // The value is narrowed to f32 for the log, so a large integer may print rounded although the
    // field holds it exactly.
    QV_LOG_INFO("ecs", "set: %.% = % on % entit%", a.component, a.field, (f32)value, count, count == 1 ? "y" : "ies");
}

// No world is stored with the commands: each handler asks for the one flushed last when it runs.
void ecs_console_register(EcsWorld*) {
    qv_command_register("dump_entity", cmd_dump_entity, nullptr);
    qv_command_register("dump_world", cmd_dump_world, nullptr);
    qv_command_register("find", cmd_find, nullptr);
    qv_command_register("set", cmd_set, nullptr);
    qv_command_register("teleport", cmd_teleport, nullptr);
    qv_command_register("ecs_report", cmd_ecs_report, nullptr);
}
