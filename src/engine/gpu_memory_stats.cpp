// The GPU memory report over the GPU backend's memory tracker.
#include "engine/gpu_memory_stats.h"

#include "engine/gpu/gpu_memory_tracker.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Entries of one name object and category, added together.
struct GpuMemoryMerged {
    // Compared by address when merging, so equal texts at two addresses stay separate rows.
    const char* name;
    u32 category;
    u64 allocated;
    u64 resident;
    u64 used;
    bool resident_known;
    bool used_known;
};

// The names are indexed by category number, so their order must match those numbers. A number past
// the end prints as "internal".
static const char* gpu_memory_category_name(u32 category) {
    static const char* const names[] = {"buffer", "texture", "render_target", "depth", "internal"};
    return category < QV_ARRAY_COUNT(names) ? names[category] : "internal";
}

// Merges the tracker's entries by label and category, sorts them and logs the report as one
// message. Off the main thread it returns without printing. All its memory belongs to the
// temporary scope, so the log call has to come before the scope ends.
void gpu_memory_stats_print(void) {
    if (!is_main_thread()) return;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const GpuMemoryStats* stats = gpu_get_memory_stats();
    // Room for the case where no two entries merge; the extra one keeps the size above zero when
    // there are no entries.
    GpuMemoryMerged* merged = (GpuMemoryMerged*)scope.allocator.alloc(
        scope.allocator.user, (stats->entry_count + 1) * sizeof(GpuMemoryMerged), 16, 1);
    u32 count = 0;
    for (u32 i = 0; i < stats->entry_count; i++) {
        const GpuMemoryEntry* e = &stats->entries[i];
        // Unlabeled entries get no row. The totals at the top come from the tracker's own sums,
        // not from these rows.
        if (!e->label) continue;
        // The same string object, not equal text: each owner labels its allocations with one pointer.
        GpuMemoryMerged* m = nullptr;
        for (u32 k = 0; k < count && !m; k++)
            if (merged[k].name == e->label && merged[k].category == e->kind) m = &merged[k];
        if (!m) {
            merged[count++] = {e->label,
                               e->kind,
                               e->bytes,
                               e->resident_bytes,
                               e->cpu_copy_bytes,
                               e->resident_known != 0,
                               e->cpu_copy_bytes != 0};
            continue;
        }
        m->allocated += e->bytes;
        m->resident += e->resident_bytes;
        // One entry with a known resident size is enough for the row to show its sum instead of
        // n/a.
        if (e->resident_known) m->resident_known = true;
        // Used bytes count a pool once, however many entries share its name: replaced, not added.
        if (e->cpu_copy_bytes) {
            m->used = e->cpu_copy_bytes;
            m->used_known = true;
        }
    }
    // Stable insertion sort by allocated bytes, largest first.
    for (u32 i = 1; i < count; i++) {
        GpuMemoryMerged m = merged[i];
        u32 at = i;
        // The strict comparison stops at equal sizes, which keeps ties in the order they were
        // first seen: 5, 9, 9 becomes 9, 9, 5 with the two nines unswapped.
        while (at > 0 && merged[at - 1].allocated < m.allocated) {
            merged[at] = merged[at - 1];
            at--;
        }
        merged[at] = m;
    }
    StringBuilder sb = sb_create(8192, &scope.allocator);
    sb_append_cstr(&sb, "=== gpu memory stats ===\n");
    sb_fmt(&sb, "process footprint (xcode): %\n", FMT_ARGS(fmt_arg_size(stats->working_set)));
    sb_fmt(&sb, "gpu allocated: %\n", FMT_ARGS(fmt_arg_size(stats->tracked_bytes)));
    sb_fmt(&sb, "gpu resident (tracked): %\n", FMT_ARGS(fmt_arg_size(stats->resident_bytes)));
    sb_fmt(&sb, "gpu used (tracked): %\n", FMT_ARGS(fmt_arg_size(stats->cpu_copy_bytes)));
    for (u32 i = 0; i < count; i++) {
        const GpuMemoryMerged* m = &merged[i];
        if (!m->allocated) continue;
        sb_fmt(&sb, "  [%] % allocated=%",
               FMT_ARGS(gpu_memory_category_name(m->category), m->name, fmt_arg_size(m->allocated)));
        if (m->resident_known)
            sb_fmt(&sb, " resident=%", FMT_ARGS(fmt_arg_size(m->resident)));
        else
            sb_append_cstr(&sb, " resident=n/a");
        if (m->used_known) {
            sb_fmt(&sb, " used=%", FMT_ARGS(fmt_arg_size(m->used)));
            // The share is of resident bytes when known, else of allocated ones: 30 MB used of 40
            // MB resident and 60 MB allocated prints 75.0%, or 50.0% if resident is unknown. A
            // base of zero prints no share, which avoids dividing by it.
            u64 base = m->resident_known ? m->resident : m->allocated;
            if (base) sb_fmt(&sb, " (%%)", FMT_ARGS(fmt_arg_f64_exact((f64)m->used / (f64)base * 100.0, 1), "%"));
        }
        sb_append_char(&sb, '\n');
    }
    sb_append_cstr(&sb, "========================");
    QV_LOG_INFO("engine", "%", sb_cstr(&sb));
    temp_alloc_scope_end(&scope);
}
