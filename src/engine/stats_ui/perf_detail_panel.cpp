// The profiler detail panel: its header with the close button, the summary cards, the CPU and
// GPU MEMORY tabs, and the two memory tables with a pinned total row above a scrolling list.
#include "app/app.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/stats_ui/internal/perf_ui.h"
#include "engine/stats_ui/perf_stats_hud.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Selects the memory table: 1 is the GPU one, any other value the CPU one, which is therefore the
// initial choice. It lives outside the panel's per-frame figures, so the choice lasts while the
// panel is closed.
static u32 g_detail_tab;

u32 perf_detail_tab(void) {
    return g_detail_tab;
}

void perf_detail_set_tab(u32 tab) {
    g_detail_tab = tab;
}

static const f32 k_primary[4] = {220, 220, 225, 255};
static const f32 k_bar_fill[4] = {90, 160, 220, 255};

// The order of the names must follow the kind values that perf_gpu_mem_table passes in: 2 gives
// "rendertarget", while 5 and above give "?".
const char* perf_gpu_category_name(u32 category) {
    static const char* const names[] = {"buffer", "texture", "rendertarget", "depth", "internal"};
    return category < QV_ARRAY_COUNT(names) ? names[category] : "?";
}

// Collects what perf_detail_panel_draw shows. The allocator rows and the GPU statistics are
// borrowed pointers, not copies, so the figures are meant to be drawn at once. Without an app the
// window size stays 0, which the draw replaces.
void perf_detail_figures(PerfDetailFigures* out) {
    *out = {};
    out->summary = perf_stats_summary(20);
    const AllocRegistrySnapshot* snap = alloc_registry_snapshot();
    out->cpu_rows = snap->rows;
    out->cpu_row_count = snap->count;
    out->gpu = gpu_get_memory_stats();
    if (const QvApp* app = qv_app_get()) {
        out->window_width = app->width;
        out->window_height = app->height;
    }
}

// ---- Building blocks ----

// A cell of fixed width, its text aligned right.
static void perf_ui_cell(f32 width, f32 font_size, const char* text, const f32 color[4]) {
    UIElementDesc d = {};
    d.width = perf_ui_fixed(width);
    d.align_x = WEAVE_ALIGN_X_RIGHT;
    perf_ui_open(&d);
    perf_ui_text(text, font_size, color);
    // Every perf_ui_open needs its own Weave__CloseElement, or whatever follows would become a
    // child of this cell. Text elements need none.
    Weave__CloseElement();
}

// A full-width track 3 points high, filled to min(percent / 100, 1) of its width.
static void perf_ui_bar(f32 percent, const f32 color[4]) {
    UIElementDesc d = {};
    d.width = perf_ui_grow();
    d.height = perf_ui_fixed(3);
    perf_ui_radius(&d, 1.5f);
    perf_ui_color(d.background, 255, 255, 255, 18);
    perf_ui_open(&d);
    // Caps only the bar: 75 fills 0.75 of the track and 150 fills all of it, while the percentage
    // text beside it still shows the full figure.
    f32 fraction = percent / 100.0f < 1.0f ? percent / 100.0f : 1.0f;
    // At 0 the empty track is drawn alone.
    if (fraction > 0) {
        UIElementDesc fill = {};
        fill.width = {fraction, 0, WEAVE__SIZING_TYPE_PERCENT};
        fill.height = perf_ui_grow();
        perf_ui_radius(&fill, 1.5f);
        for (u32 i = 0; i < 4; i++) fill.background[i] = color[i];
        perf_ui_open(&fill);
        Weave__CloseElement();
    }
    Weave__CloseElement();
}

// A full-width row of cells, gap 8, centred vertically.
static void open_line(void) {
    UIElementDesc d = {};
    d.width = perf_ui_grow();
    d.child_gap = 8;
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    // Left open on return: the caller adds the cells and then closes the row.
    perf_ui_open(&d);
}

// Takes the width that the fixed cells leave over, which pushes them to the right edge, so the
// columns line up between the header and the rows. The caller closes it.
static void open_growing_cell(void) {
    UIElementDesc d = {};
    d.width = perf_ui_grow();
    d.child_gap = 5;
    perf_ui_open(&d);
}

// Must be given the same widths and count as the table_row calls below it, or the headings drift
// away from their columns.
static void header_row(const char* first, const char* const* names, const f32* widths, u32 count, f32 font_size) {
    open_line();
    open_growing_cell();
    perf_ui_text(first, font_size, perf_ui_secondary);
    Weave__CloseElement();
    for (u32 i = 0; i < count; i++) perf_ui_cell(widths[i], font_size, names[i], perf_ui_secondary);
    Weave__CloseElement();
}

static char* size_text(u64 bytes) {
    char buffer[32];
    u64 n = fmt_buf(buffer, sizeof buffer, "%", FMT_ARGS(fmt_arg_size(bytes)));
    // The buffer ends with this function, so the text moves to the UI's frame memory and is good
    // for this frame only.
    return (char*)ui_frame_copy(buffer, (u32)n);
}

static char* percent_text(f64 share) {
    char buffer[32];
    // Each % in the pattern is a placeholder, not an escape: the first takes the number without
    // decimals and the second the percent character, so 75 becomes "75%".
    u64 n = fmt_buf(buffer, sizeof buffer, "%%", FMT_ARGS(fmt_arg_f64_exact(share, 0), '%'));
    return (char*)ui_frame_copy(buffer, (u32)n);
}

// A row of a table: the label (and a kind in brackets) in a growing cell, the value cells, then
// the share's bar.
static void table_row(const char* label, const char* kind, const char* const* values, const f32* widths, u32 count,
                      f32 share, f32 font_size, const f32 label_color[4], const f32 value_color[4]) {
    // The outer element stacks the line of cells over the bar, so both scroll together as one row.
    UIElementDesc d = {};
    d.width = perf_ui_grow();
    d.direction = WEAVE_TOP_TO_BOTTOM;
    d.child_gap = 3;
    perf_ui_padding(&d, 0, 0, 3, 3);
    perf_ui_open(&d);
    open_line();
    open_growing_cell();
    perf_ui_text(label, font_size, label_color);
    // A null or empty kind leaves the brackets out; the GPU rows and the CPU total pass null.
    if (kind && kind[0]) perf_ui_textf(font_size, value_color, "(%)", FMT_ARGS(kind));
    Weave__CloseElement();
    for (u32 i = 0; i < count; i++) perf_ui_cell(widths[i], font_size, values[i], value_color);
    Weave__CloseElement();
    perf_ui_bar(share, k_bar_fill);
    Weave__CloseElement();
}

// The list below the total row: fills the rest of the panel, clips and scrolls its rows.
static void open_scroll(const char* id) {
    UIElementDesc d = {};
    d.id = perf_ui_id(id);
    d.width = perf_ui_grow();
    d.height = perf_ui_grow();
    d.direction = WEAVE_TOP_TO_BOTTOM;
    d.clip_horizontal = d.clip_vertical = 1;
    // Asked by id: the element is not open yet, so the open element here is the panel.
    Weave_ScrollContainerData scroll = Weave_GetScrollContainerData(d.id);
    // Until the UI knows a scroll container under this id, the offset stays 0 and the list starts
    // at its top.
    if (scroll.found) {
        d.clip_child_offset[0] = scroll.scrollPosition->x;
        d.clip_child_offset[1] = scroll.scrollPosition->y;
    }
    // Left open on return, so that the rows become its children; the table function closes it
    // after the last one.
    perf_ui_open(&d);
}

// ---- The CPU table ----

static const f32 k_cpu_widths[] = {110, 110, 110, 60};

static void perf_cpu_mem_row(const char* label, const char* kind, u64 reserved, u64 committed, u64 used, f32 font_size,
                             const f32 label_color[4], const f32 value_color[4]) {
    // The share of committed memory in use: 30 MB used of 40 MB committed gives 75, for the text
    // and the bar alike. A row with nothing committed shows 0 rather than dividing by zero.
    f64 util = committed ? (f64)used / (f64)committed * 100.0 : 0.0;
    // The order must match the names passed to header_row in perf_cpu_mem_table.
    const char* values[] = {size_text(used), size_text(committed), size_text(reserved), percent_text(util)};
    table_row(label, kind, values, k_cpu_widths, 4, (f32)util, font_size, label_color, value_color);
}

// Sorts indices rather than rows, because the rows belong to the registry's snapshot and are
// read-only here. The same pass adds up the totals, which have to be ready before the first row is
// drawn.
static void perf_cpu_mem_table(const PerfDetailFigures* f, f32 font_size, const f32 primary[4], const f32 secondary[4],
                               Allocator* a) {
    u32 n = f->cpu_row_count;
    // The extra element keeps the request above zero bytes when there are no rows. The memory
    // comes from the caller's temporary scope and is not freed here.
    u32* order = (u32*)a->alloc(a->user, sizeof(u32) * ((u64)n + 1), 16, 0);
    u64 reserved = 0, committed = 0, used = 0;
    for (u32 i = 0; i < n; i++) {
        const AllocRegistryRow* r = &f->cpu_rows[i];
        u32 at = i;  // stable insertion by committed bytes, largest first
        // The strict comparison leaves equal rows in registry order: committed sizes 10, 40, 40,
        // 20 give the order 1, 2, 3, 0. The cost grows with the square of the row count at worst.
        while (at > 0 && f->cpu_rows[order[at - 1]].committed < r->committed) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
        reserved += r->reserved;
        committed += r->committed;
        used += r->used;
    }
    static const char* const names[] = {"used", "committed", "reserved", "util"};
    header_row("allocator", names, k_cpu_widths, 4, font_size);
    char total[64];
    fmt_buf(total, sizeof total, "TOTAL (% allocators)", FMT_ARGS(n));
    // The utilisation here is total used over total committed, not the mean of the rows'
    // percentages, so large allocators weigh more.
    perf_cpu_mem_row(ui_frame_copy(total, cstr_len(total)), nullptr, reserved, committed, used, font_size, primary,
                     primary);
    perf_ui_divider(16);
    open_scroll("PerfCpuMemScroll");
    for (u32 k = 0; k < n; k++) {
        const AllocRegistryRow* r = &f->cpu_rows[order[k]];
        char label[256];
        // Falls back from the given name to the place of creation, such as "heap.cpp:42" with the
        // directories removed, and then to a fixed text.
        if (r->name) {
            fmt_buf(label, sizeof label, "%", FMT_ARGS(r->name));
        } else if (r->file) {
            String base = string_path_filename(string_make(r->file, cstr_len(r->file)));
            fmt_buf(label, sizeof label, "%:%", FMT_ARGS(fmt_arg_string(base), r->line));
        } else {
            fmt_buf(label, sizeof label, "%", FMT_ARGS("(unknown)"));
        }
        // The label array is reused by each pass of the loop, so the row gets a copy in frame
        // memory.
        perf_cpu_mem_row(ui_frame_copy(label, cstr_len(label)), r->kind, r->reserved, r->committed, r->used, font_size,
                         primary, secondary);
    }
    Weave__CloseElement();
}

// ---- The GPU table ----

static const f32 k_gpu_widths[] = {96, 100, 100, 64};

static void perf_gpu_mem_row(const char* label, const char* category, u64 allocated, u64 resident, u64 total,
                             f32 font_size, const f32 label_color[4], const f32 value_color[4]) {
    // The share is of all tracked bytes, not of resident ones: 64 MB of 256 MB gives 25. The total
    // row passes the same figure twice and so shows 100, or 0 when nothing is tracked.
    f64 share = total ? (f64)allocated / (f64)total * 100.0 : 0.0;
    const char* values[] = {category, size_text(allocated), size_text(resident), percent_text(share)};
    table_row(label, nullptr, values, k_gpu_widths, 4, (f32)share, font_size, label_color, value_color);
}

static void perf_gpu_mem_table(const PerfDetailFigures* f, f32 font_size, const f32 primary[4], const f32 secondary[4],
                               Allocator* a) {
    static const GpuMemoryStats k_none = {};
    // Without GPU statistics the zeroed record gives an empty list and a total of 0, with no
    // further null tests needed below.
    const GpuMemoryStats* g = f->gpu ? f->gpu : &k_none;
    u32 n = g->entry_count, named = 0;
    u32* order = (u32*)a->alloc(a->user, sizeof(u32) * ((u64)n + 1), 16, 0);
    for (u32 i = 0; i < n; i++) {
        // Only labelled entries are counted, the same ones the list below shows, so the number in
        // the total row matches the visible rows.
        named += g->entries[i].label != nullptr;
        u32 at = i;  // stable insertion by allocated bytes, largest first
        // Entries without a label are sorted along with the rest and skipped only when drawn, so
        // order always holds n valid indices.
        while (at > 0 && g->entries[order[at - 1]].bytes < g->entries[i].bytes) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
    }
    static const char* const names[] = {"category", "allocated", "resident", "%total"};
    header_row("resource", names, k_gpu_widths, 4, font_size);
    char total[64];
    fmt_buf(total, sizeof total, "TOTAL (% resources)", FMT_ARGS(named));
    // These totals come from the statistics and are not summed over the rows, so the visible rows
    // need not add up to them.
    perf_gpu_mem_row(ui_frame_copy(total, cstr_len(total)), "", g->tracked_bytes, g->resident_bytes, g->tracked_bytes,
                     font_size, primary, primary);
    perf_ui_divider(16);
    open_scroll("PerfGpuMemScroll");
    for (u32 k = 0; k < n; k++) {
        const GpuMemoryEntry* e = &g->entries[order[k]];
        if (!e->label) continue;
        perf_gpu_mem_row(e->label, perf_gpu_category_name(e->kind), e->bytes, e->resident_bytes, g->tracked_bytes,
                         font_size, primary, secondary);
    }
    Weave__CloseElement();
}

// ---- The panel ----

void perf_detail_panel_draw(const PerfDetailFigures* f, const InputState* input) {
    // Holds the sort order of the table drawn below. There is no return between begin and end, and
    // a new one would have to end the scope as well.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // Each side falls back on its own when its size is unknown.
    f32 w = f->window_width ? (f32)f->window_width : 1280, h = f->window_height ? (f32)f->window_height : 720;
    const PerfSummary* s = &f->summary;
    // The limit avoids dividing by zero before any frame has been timed. The result is cut, not
    // rounded: 16.7 ms gives 59.88 and shows 59.
    u32 fps = s->avg_frame_ms > 0.001f ? (u32)(1000.0f / s->avg_frame_ms) : 0;
    UIElementDesc d = {};
    static const f32 k_panel[4] = {16, 16, 20, 255};
    perf_ui_floating_panel(&d, "PerfDetailPanel", 24, 24, 10, 16, k_panel, 10);
    // A window smaller than the margins gets an empty panel, not one of negative size.
    d.width = perf_ui_fixed(w > 48 ? w - 48 : 0);
    d.height = perf_ui_fixed(h > 48 ? h - 48 : 0);
    perf_ui_open(&d);

    UIElementDesc head = {};
    head.id = perf_ui_id("PerfDetailHeader");
    head.width = perf_ui_grow();
    head.height = perf_ui_fixed(24);
    head.child_gap = 8;
    head.align_y = WEAVE_ALIGN_Y_CENTER;
    perf_ui_open(&head);
    perf_ui_text("PROFILER", 16, k_primary);
    // An empty growing element takes up the spare width and so pushes the close button to the
    // right edge.
    UIElementDesc push = {};
    push.width = perf_ui_grow();
    perf_ui_open(&push);
    Weave__CloseElement();
    UIElementDesc close = {};
    close.id = perf_ui_id("PerfDetailClose");
    close.width = perf_ui_fixed(24);
    close.height = perf_ui_fixed(22);
    close.align_x = WEAVE_ALIGN_X_CENTER;
    close.align_y = WEAVE_ALIGN_Y_CENTER;
    perf_ui_radius(&close, 4);
    // Asked by id because the background has to be chosen before the element is opened.
    if (Weave_PointerOver(close.id))
        perf_ui_color(close.background, 60, 60, 66, 255);
    else
        perf_ui_color(close.background, 40, 40, 44, 255);
    perf_ui_open(&close);
    // The press test looks at the open element, so it has to stand between the button's open and
    // its close.
    if (perf_ui_pressed(input)) perf_hud_set_details_open(false);  // the panel still finishes this frame
    perf_ui_text("x", 14, k_primary);
    Weave__CloseElement();
    Weave__CloseElement();

    UIElementDesc cards = {};
    cards.id = perf_ui_id("PerfSummaryCards");
    cards.child_gap = 8;
    perf_ui_open(&cards);
    char text[6][32];
    fmt_buf(text[0], 32, "%", FMT_ARGS(fps));
    fmt_buf(text[1], 32, "%", FMT_ARGS(fmt_arg_f64_exact(s->avg_frame_ms, 2)));
    fmt_buf(text[2], 32, "%", FMT_ARGS(fmt_arg_f64_exact(s->avg_cpu_ms, 2)));
    fmt_buf(text[3], 32, "%", FMT_ARGS(fmt_arg_f64_exact(s->avg_gpu_ms, 2)));
    // Sums the same rows as the CPU table's total, so the card and that table agree within a
    // frame.
    u64 cpu_used = 0;
    for (u32 i = 0; i < f->cpu_row_count; i++) cpu_used += f->cpu_rows[i].used;
    fmt_buf(text[4], 32, "%", FMT_ARGS(fmt_arg_size(cpu_used)));
    fmt_buf(text[5], 32, "%", FMT_ARGS(fmt_arg_size(f->gpu ? f->gpu->tracked_bytes : 0)));
    // Paired with text by index, so both must keep the same order.
    static const char* const labels[] = {"FPS", "dt (ms)", "cpu (ms)", "gpu (ms)", "cpu mem", "gpu mem"};
    for (u32 i = 0; i < 6; i++) perf_ui_card(labels[i], text[i], perf_ui_value);
    Weave__CloseElement();
    perf_ui_divider(24);

    UIElementDesc bar = {};
    bar.id = perf_ui_id("PerfTabBar");
    bar.child_gap = 4;
    perf_ui_open(&bar);
    // The two tests are opposites, so any stored value selects one table. A press changes the
    // table below in this same frame, but the pressed tab has already been drawn and is filled
    // from the next frame on.
    if (perf_ui_tab(input, "PerfTabCpu", "CPU MEMORY", g_detail_tab != 1)) g_detail_tab = 0;
    if (perf_ui_tab(input, "PerfTabGpu", "GPU MEMORY", g_detail_tab == 1)) g_detail_tab = 1;
    Weave__CloseElement();
    perf_ui_divider(16);

    if (g_detail_tab == 1)
        perf_gpu_mem_table(f, 13, k_primary, perf_ui_secondary, &scope.allocator);
    else
        perf_cpu_mem_table(f, 13, k_primary, perf_ui_secondary, &scope.allocator);
    Weave__CloseElement();
    // Ends only after the table has been drawn, since the sort order lives in this scope.
    temp_alloc_scope_end(&scope);
}

// On any other thread it does nothing, which keeps the UI calls and g_detail_tab on the main
// thread. The figures are taken and drawn within one call, so the borrowed pointers are not held
// across frames.
void perf_detail_panel(const InputState* input) {
    if (!is_main_thread()) return;
    PerfDetailFigures f;
    perf_detail_figures(&f);
    perf_detail_panel_draw(&f, input);
}
