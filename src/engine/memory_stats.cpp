// The CPU memory report over the allocator registry.
#include "engine/memory_stats.h"

#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Percent with one decimal; 0 when the whole is 0.
static FmtArg share(u64 part, u64 whole) {
    // The test on whole avoids a division by zero for a row with nothing committed; 1 of 4 gives
    // 25.0.
    return fmt_arg_f64_exact(whole ? (f64)part / (f64)whole * 100.0 : 0.0, 1);
}

void memory_stats_print(void) {
    if (!is_main_thread()) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const AllocRegistrySnapshot* snap = alloc_registry_snapshot();
    u32 rows = snap->count;
    // Holds row indices, so the snapshot itself stays unsorted. With no rows it still asks for one
    // element, never for zero bytes.
    u32* order = (u32*)scope.allocator.alloc(scope.allocator.user, (rows ? rows : 1) * sizeof(u32), 16, 0);
    // Stable insertion sort by committed bytes, largest first.
    for (u32 i = 0; i < rows; i++) {
        u32 at = i;
        // The strict comparison keeps equal rows in registry order: committed sizes 10, 30, 30
        // give the order 1, 2, 0.
        while (at > 0 && snap->rows[order[at - 1]].committed < snap->rows[i].committed) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
    }
    StringBuilder sb = sb_create(16, &scope.allocator);
    sb_append_cstr(&sb, "=== memory stats ===\n");
    sb_fmt(&sb, "arenas: %\n", FMT_ARGS(rows));
    u64 reserved = 0, committed = 0, used = 0;
    for (u32 i = 0; i < rows; i++) {
        const AllocRegistryRow* r = &snap->rows[order[i]];
        char label[256];
        if (r->name)
            fmt_buf(label, sizeof label, "%", FMT_ARGS(r->name));
        else if (r->file)
            fmt_buf(label, sizeof label, "%:%", FMT_ARGS(path_base_name(r->file), r->line));
        else
            fmt_buf(label, sizeof label, "(unknown)", FMT_ARGS());
        // Each % takes one argument, so the percent sign after the share is itself passed as the
        // last argument "%".
        sb_fmt(&sb, "  % reserved=% committed=% used=% (%%)\n",
               FMT_ARGS(label, fmt_arg_size(r->reserved), fmt_arg_size(r->committed), fmt_arg_size(r->used),
                        share(r->used, r->committed), "%"));
        reserved += r->reserved;
        committed += r->committed;
        used += r->used;
    }
    sb_fmt(&sb, "arena totals: reserved=% committed=% used=% (%%)\n",
           FMT_ARGS(fmt_arg_size(reserved), fmt_arg_size(committed), fmt_arg_size(used), share(used, committed), "%"));
    sb_append_cstr(&sb, "====================");
    // The report goes in as an argument, so a % in its text is not read as a placeholder. Its
    // memory belongs to the scope, which must therefore end after this call.
    QV_LOG_INFO("engine", "%", sb_cstr(&sb));
    temp_alloc_scope_end(&scope);
}
