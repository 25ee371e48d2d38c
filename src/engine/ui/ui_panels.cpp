// ui_panels.cpp: tool panels: their tables, tab groups, pointer interaction and layout.
#include "engine/ui/ui_panels.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/input/input_state.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

#define UI_PANEL_BORDER 6.0f  // the resize band inside and outside an edge
#define UI_PANEL_CORNER 8.0f  // a corner needs both edges this close
#define UI_PANEL_SPLIT 4.0f   // a splitter's reach on either side
// The title strip runs from 6 to 32 pixels below the panel's top, so it starts where the inner
// half of the top resize band ends.
#define UI_PANEL_TITLE_TOP 6.0f
#define UI_PANEL_TITLE_BOTTOM 32.0f
// Shared by ui_panels_bottom_height and the bottom case of ui_panels_layout, which have to agree
// on the height of a panel that has none.
#define UI_PANEL_BOTTOM_DEFAULT 200.0f
// Base of the pinned z range; ui_panels_next_z renumbers the other panels before its counter gets
// this far.
#define UI_PANEL_PINNED_Z 60000u

// Pinned panels of every set share one counter, so the later one is on top.
static u16 ui_panels_pinned_counter;

static void* ui_panels_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes, 16, 1);
}

// A null desc acts like a zeroed one, and a zero capacity or arena size selects the default beside
// it. Without a caller's allocator the set makes its own arena and lives inside it, UIPanels
// struct included.
UIPanels* ui_panels_create(const UIPanelsDesc* desc) {
    UIPanelsDesc d = desc ? *desc : UIPanelsDesc{};
    Allocator allocator;
    Arena* arena = nullptr;
    if (d.allocator) {
        allocator = *d.allocator;
    } else {
        arena = arena_create(d.arena_reserve ? d.arena_reserve : QV_MB(1), d.arena_commit ? d.arena_commit : QV_KB(16),
                             "engine/ui/ui_panels", 0);
        arena_allocator(&allocator, arena);
    }
    UIPanels* p = (UIPanels*)allocator.alloc(allocator.user, sizeof(UIPanels), 16, 1);
    memset(p, 0, sizeof *p);
    p->arena = arena;
    p->allocator = allocator;
    u32 max_panels = d.max_panels ? d.max_panels : 16, max_groups = d.max_groups ? d.max_groups : 8;
    // Both tables point to the allocator copy inside p, because the local one is gone when this
    // function returns. Capacity and maximum are equal: ui_panels_append refuses a panel past the
    // limit instead of moving the array, so UIPanel pointers stay good as panels are added.
    p->panels = {max_panels, 0, max_panels, (UIPanel*)ui_panels_alloc(&p->allocator, sizeof(UIPanel) * max_panels),
                 &p->allocator};
    p->groups = {max_groups, 0, max_groups,
                 (UIPanelGroup*)ui_panels_alloc(&p->allocator, sizeof(UIPanelGroup) * max_groups), &p->allocator};
    p->group_capacity = d.group_capacity ? d.group_capacity : 8;
    // Starting at 1 leaves z 0 to a freshly cleared panel that has not been given its place yet.
    p->next_z = 1;
    p->left_width = d.left_width;
    p->right_width = d.right_width;
    p->min_left_width = 150;
    p->min_right_width = 200;
    p->width = d.width;
    p->height = d.height;
    p->top = d.top;
    p->bottom = d.bottom;
    p->gap = d.gap;
    return p;
}

void ui_panels_destroy(UIPanels* panels) {
    // p->arena is set only when ui_panels_create made the arena; destroying it also frees the
    // UIPanels struct, so the pointer is dead afterwards. With a caller's allocator there is
    // nothing to do here.
    if (panels && panels->arena) arena_destroy(panels->arena);
}

// The next z of a panel that is not pinned. Every raise takes a new one; before the counter
// would reach the pinned panels' range (or wrap), the panels below it are numbered again from 1
// in their order, so a raised panel stays on top of the others and below the pinned ones.
static u16 ui_panels_next_z(UIPanels* p) {
    if (p->next_z >= UI_PANEL_PINNED_Z) {
        // Each panel's new z is its z's place among the distinct ones below the pinned range,
        // from 1, so panels that share a z (a tab group) keep sharing it.
        u32 n = p->panels.count, distinct = 0;
        // Collects the distinct z values below the pinned range, kept sorted by insertion. With z
        // values 9, 3, 9 and 59999, zs becomes 3, 9, 59999; the panels get 2, 1, 2 and 3, and
        // next_z restarts at 4.
        TempScope scope = temp_scope_begin(thread_temp_arena());
        u16* zs = (u16*)arena_push(scope.arena, sizeof(u16) * (n + 1), 4, 0);
        for (u32 i = 0; i < n; i++) {
            u16 z = p->panels.items[i].z;
            if (z >= UI_PANEL_PINNED_Z) continue;
            u32 at = 0;
            while (at < distinct && zs[at] < z) at++;
            if (at < distinct && zs[at] == z) continue;
            memmove(zs + at + 1, zs + at, sizeof(u16) * (distinct - at));
            zs[at] = z;
            distinct++;
        }
        for (u32 i = 0; i < n; i++) {
            UIPanel* panel = &p->panels.items[i];
            if (panel->z >= UI_PANEL_PINNED_Z) continue;
            u32 at = 0;
            while (zs[at] != panel->z) at++;
            panel->z = (u16)(at + 1);
        }
        temp_scope_end(scope);
        p->next_z = (u16)(distinct + 1);
    }
    return p->next_z++;
}

// Takes the next free slot, or returns null when the table is full. The panel is cleared and open.
static UIPanel* ui_panels_append(UIPanels* p) {
    if (p->panels.count >= p->panels.maximum) return nullptr;
    UIPanel* panel = &p->panels.items[p->panels.count++];
    memset(panel, 0, sizeof *panel);
    // The count was already raised, so ids start at 1 and 0 is free to mean "no panel" in
    // ui_panels_find, ui_panels_hit and the capture fields.
    panel->id = p->panels.count;
    panel->open = 1;
    return panel;
}

u32 ui_panels_add(UIPanels* p, const UIPanelDesc* d) {
    UIPanel* panel = ui_panels_append(p);
    if (!panel) return 0;
    panel->title = d->title;
    panel->dock = d->dock;
    panel->anchor = d->anchor;
    panel->offset_x = d->offset_x;
    panel->offset_y = d->offset_y;
    panel->w = d->width;
    panel->h = d->height;
    panel->min_w = d->min_w, panel->min_h = d->min_h, panel->max_w = d->max_w, panel->max_h = d->max_h;
    panel->content_fn = d->content_fn;
    panel->content_user = d->content_user;
    panel->weight = d->weight;
    // Pinned panels take their z from the shared counter and ignore next_z. ui_panels_focus does
    // not raise them, so their order stays the order of adding.
    if (d->dock == UI_PANEL_PINNED) {
        panel->z = (u16)(ui_panels_pinned_counter + UI_PANEL_PINNED_Z);
        ui_panels_pinned_counter++;
    } else {
        panel->z = ui_panels_next_z(p);
    }
    return panel->id;
}

// Makes a new panel with the place, limits, content and z of `from`, which may itself be in this
// set since appending does not move the table. Returns 0 when the set is full.
u32 ui_panels_add_panel(UIPanels* p, const char* title, const UIPanel* from) {
    UIPanel* panel = ui_panels_append(p);
    if (!panel) return 0;
    // The id has to be saved first, because the struct copy below overwrites it with the source's.
    u32 id = panel->id;
    *panel = *from;
    panel->title = title;
    panel->id = id;
    panel->open = 1;
    // The copied group number would claim a membership that the group's own list does not have.
    panel->group = 0;
    return id;
}

UIPanel* ui_panels_find(UIPanels* p, u32 id) {
    if (!p || !id) return nullptr;
    for (u32 i = 0; i < p->panels.count; i++) {
        if (p->panels.items[i].id == id) return &p->panels.items[i];
    }
    return nullptr;
}

void ui_panels_set_content(UIPanels* p, u32 id, UIPanelContentFn* fn, UIPanelValue user) {
    UIPanel* panel = ui_panels_find(p, id);
    if (!panel) return;
    panel->content_fn = fn;
    panel->content_user = user;
}

// Records the focus for whatever id is given, even 0 or an unknown one, but raises only a floating
// panel; docked and pinned panels keep their z.
void ui_panels_focus(UIPanels* p, u32 id) {
    p->focused = id;
    UIPanel* panel = ui_panels_find(p, id);
    if (panel && panel->dock == UI_PANEL_FLOAT) panel->z = ui_panels_next_z(p);
}

// ---- Tab groups ----

// The place includes the anchor: the layout puts floating and pinned panels from it, so a tab
// shown later stays where the group is.
static void ui_panels_take_place(UIPanel* to, const UIPanel* from) {
    to->x = from->x, to->y = from->y, to->w = from->w, to->h = from->h;
    to->dock = from->dock;
    to->z = from->z;
    to->anchor = from->anchor;
    to->offset_x = from->offset_x, to->offset_y = from->offset_y;
}

// Appends an id, doubling the array when it is full: a list of 8 gets 16 places at the ninth id.
// The new block is filled before the old one is released, and an allocator without a free function
// simply keeps the old block.
static void ui_panel_ids_push(UIPanelIdList* list, u32 id) {
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : 2;
        u32* items = (u32*)ui_panels_alloc(list->allocator, sizeof(u32) * grown);
        if (list->count) memcpy(items, list->items, sizeof(u32) * list->count);
        if (list->allocator->free) list->allocator->free(list->allocator->user, list->items);
        list->items = items;
        list->capacity = grown;
    }
    list->items[list->count++] = id;
}

// Makes a new group with a as the shown tab and b moved to a's place. Returns the group's number,
// or 0 when an id is unknown or the group table is full; that test comes first, so a refusal
// leaves existing groups as they were.
u32 ui_panels_group(UIPanels* p, u32 id_a, u32 id_b) {
    UIPanel* a = ui_panels_find(p, id_a);
    UIPanel* b = ui_panels_find(p, id_b);
    if (p->groups.count >= p->groups.maximum || !a || !b) return 0;
    // A tab moved from another group leaves it, so that group hands its place to another tab.
    ui_panels_ungroup(p, id_a);
    ui_panels_ungroup(p, id_b);
    UIPanelGroup* g = &p->groups.items[p->groups.count++];
    // Room for the two ids written directly below, even when the configured capacity is 1.
    u32 capacity = p->group_capacity > 2 ? p->group_capacity : 2;
    g->members = {capacity, 0, 0, (u32*)ui_panels_alloc(&p->allocator, sizeof(u32) * capacity), &p->allocator};
    g->members.items[0] = id_a;
    g->members.items[1] = id_b;
    g->members.count = 2;
    g->active = 0;
    // Group numbers are the table index plus one, so 0 in UIPanel.group means no group. Emptied
    // groups keep their slot, which keeps the numbers held by other panels valid.
    a->group = b->group = p->groups.count;
    ui_panels_take_place(b, a);
    return p->groups.count;
}

UIPanelGroup* ui_panels_group_get(UIPanels* p, u32 group) {
    return group && group <= p->groups.count ? &p->groups.items[group - 1] : nullptr;
}

void ui_panels_group_add(UIPanels* p, u32 group, u32 id) {
    UIPanelGroup* g = ui_panels_group_get(p, group);
    UIPanel* panel = ui_panels_find(p, id);
    if (!g || !panel) return;
    // Leaving the old group first keeps the id out of two member lists at once.
    if (panel->group != group) ui_panels_ungroup(p, id);
    ui_panel_ids_push(&g->members, id);
    panel->group = group;
    // The newcomer takes the place of the first member. When the group was empty, the first member
    // is the newcomer itself and it stays where it is.
    UIPanel* first = ui_panels_find(p, g->members.items[0]);
    if (first && first != panel) ui_panels_take_place(panel, first);
}

// Takes a panel out of its group, if it has one, and leaves its position, dock and z alone. With
// tabs 4, 7, 9 and 7 shown (active 1): removing 4 lowers active to 0, still 7; removing 7 leaves
// active at 1, now 9.
void ui_panels_ungroup(UIPanels* p, u32 id) {
    UIPanel* panel = ui_panels_find(p, id);
    if (!panel) return;
    UIPanelGroup* g = ui_panels_group_get(p, panel->group);
    if (g) {
        // The tabs keep their order and the shown one stays shown; a shown tab that leaves hands
        // over to the one after it.
        for (u32 i = 0; i < g->members.count; i++) {
            if (g->members.items[i] != id) continue;
            memmove(&g->members.items[i], &g->members.items[i + 1], sizeof(u32) * (g->members.count - i - 1));
            g->members.count--;
            if (i < g->active) g->active--;
            break;
        }
        // Covers a shown last tab that leaves: with nothing after it, the new last tab is shown.
        // The count test keeps count - 1 from wrapping when the group is empty.
        if (g->members.count && g->active >= g->members.count) g->active = g->members.count - 1;
    }
    panel->group = 0;
}

void ui_panels_group_select(UIPanels* p, u32 group, u32 index) {
    UIPanelGroup* g = ui_panels_group_get(p, group);
    // An index past the members is ignored, which keeps active usable as an index without a
    // further test in ui_panels_group_active.
    if (g && index < g->members.count) g->active = index;
}

// The tab shown in the panel's group, or the panel itself when it has no group or the group is
// empty.
UIPanel* ui_panels_group_active(UIPanels* p, UIPanel* panel) {
    if (!panel) return nullptr;
    UIPanelGroup* g = ui_panels_group_get(p, panel->group);
    if (!g || !g->members.count) return panel;
    return ui_panels_find(p, g->members.items[g->active]);
}

// Anything without a usable group counts as shown, so callers can ask this of every panel without
// looking at its group first.
bool ui_panels_is_tab_active(UIPanels* p, const UIPanel* panel) {
    if (!panel || !panel->group) return true;
    UIPanelGroup* g = ui_panels_group_get(p, panel->group);
    if (!g || !g->members.count) return true;
    return g->active < g->members.count && g->members.items[g->active] == panel->id;
}

static bool ui_panel_visible(UIPanels* p, const UIPanel* panel) {
    return panel->open && ui_panels_is_tab_active(p, panel);
}

// ---- Queries ----

u32 ui_panels_hit(UIPanels* p, f32 x, f32 y) {
    const UIPanel* best = nullptr;
    for (u32 i = 0; i < p->panels.count; i++) {
        const UIPanel* panel = &p->panels.items[i];
        if (!ui_panel_visible(p, panel)) continue;
        if (x < panel->x || x >= panel->x + panel->w || y < panel->y || y >= panel->y + panel->h) continue;
        if (!best || panel->z > best->z) best = panel;
    }
    return best ? best->id : 0;
}

// Names the edge or corner within reach of a point. Points more than 6 pixels outside the box are
// rejected; corners go before sides, as they reach 8 pixels. For a panel at (100, 100), the point
// (107, 107) is past both 6-pixel side bands yet still gives the top left corner.
u32 ui_panels_edge_at(const UIPanel* panel, f32 x, f32 y) {
    f32 px = panel->x, py = panel->y, r = panel->x + panel->w, b = panel->y + panel->h;
    const f32 B = UI_PANEL_BORDER, C = UI_PANEL_CORNER;
    if (x < px - B || x > r + B || y < py - B || y > b + B) return UI_PANEL_EDGE_NONE;
    u32 near_l = fabsf(x - px) <= C, near_r = fabsf(x - r) <= C, near_t = fabsf(y - py) <= C,
        near_b = fabsf(y - b) <= C;
    if (near_l && near_t) return UI_PANEL_EDGE_TOP_LEFT;
    if (near_r && near_t) return UI_PANEL_EDGE_TOP_RIGHT;
    if (near_l && near_b) return UI_PANEL_EDGE_BOTTOM_LEFT;
    if (near_r && near_b) return UI_PANEL_EDGE_BOTTOM_RIGHT;
    // On a panel so small that its bands overlap, left goes before right, top before bottom, and
    // the vertical sides before both.
    if (x <= px + B) return UI_PANEL_EDGE_LEFT;
    if (x >= r - B) return UI_PANEL_EDGE_RIGHT;
    if (y <= py + B) return UI_PANEL_EDGE_TOP;
    if (y >= b - B) return UI_PANEL_EDGE_BOTTOM;
    return UI_PANEL_EDGE_NONE;
}

// Opposite sides, and corners on the same diagonal, share a cursor because they resize along the
// same line. 0 stands for no edge.
i32 ui_panels_edge_cursor(u32 edge) {
    switch (edge) {
        case UI_PANEL_EDGE_LEFT:
        case UI_PANEL_EDGE_RIGHT:
            return 4;
        case UI_PANEL_EDGE_TOP:
        case UI_PANEL_EDGE_BOTTOM:
            return 3;
        case UI_PANEL_EDGE_TOP_LEFT:
        case UI_PANEL_EDGE_BOTTOM_RIGHT:
            return 6;
        case UI_PANEL_EDGE_TOP_RIGHT:
        case UI_PANEL_EDGE_BOTTOM_LEFT:
            return 5;
        default:
            return 0;
    }
}

// The offset of one axis from the anchored side: 0 near, 1 centred, 2 far.
static f32 ui_panel_anchor_offset(u32 side, f32 at, f32 size, f32 room) {
    // Inverse of ui_panel_anchor_position. In a room of 1000, a panel of size 200 at 700 has
    // offset 700 from the near side, 300 from the centre and 100 from the far side; the far one
    // gives back 1000 - 200 - 100 = 700.
    return side == 0 ? at : side == 1 ? at - (room - size) * 0.5f : room - at - size;
}

static f32 ui_panel_anchor_position(u32 side, f32 offset, f32 size, f32 room) {
    return side == 0 ? offset : side == 1 ? (room - size) * 0.5f + offset : room - size - offset;
}

// Rewrites the anchor offsets from the current x, y, w and h. Code that moves or sizes an anchored
// panel directly has to call this, or the next ui_panels_layout puts the panel back where its old
// offsets say. Relies on p->width and p->height being the current window size.
void ui_panels_store_anchor(UIPanels* p, UIPanel* panel) {
    if (panel->anchor > UI_ANCHOR_BOTTOM_RIGHT) return;
    // The anchor is a cell of a 3 by 3 grid counted row by row: anchor 5 gives column 2 (right)
    // and row 1 (middle).
    panel->offset_x = ui_panel_anchor_offset(panel->anchor % 3, panel->x, panel->w, p->width);
    panel->offset_y = ui_panel_anchor_offset(panel->anchor / 3, panel->y, panel->h, p->height);
}

// The size limits: raised to the minimum, lowered to the maximum (each only when above 0).
static f32 ui_panel_limit(f32 v, f32 lo, f32 hi) {
    // The maximum is applied last, so it wins when the two limits contradict each other.
    if (lo > 0 && v < lo) v = lo;
    if (hi > 0 && v > hi) v = hi;
    return v;
}

void ui_panels_clamp(UIPanel* panel, f32 W, f32 H) {
    // Size before position: the far-side tests below depend on the final width and height.
    panel->w = ui_panel_limit(panel->w, panel->min_w, panel->max_w);
    panel->h = ui_panel_limit(panel->h, panel->min_h, panel->max_h);
    // The far sides first: a panel larger than the window keeps its top left, and with it the
    // title strip that moves it, inside the window.
    if (panel->x + panel->w > W) panel->x = W - panel->w;
    if (panel->y + panel->h > H) panel->y = H - panel->h;
    if (panel->x < 0) panel->x = 0;
    if (panel->y < 0) panel->y = 0;
}

// Counts the visible panels with the same dock among the first n of the table; with the panel's
// own index as n, that is its position within its dock.
u32 ui_panels_dock_slot(UIPanels* p, const UIPanel* panel, u32 n) {
    u32 slot = 0;
    for (u32 i = 0; i < n && i < p->panels.count; i++) {
        const UIPanel* o = &p->panels.items[i];
        if (o->dock == panel->dock && ui_panel_visible(p, o)) slot++;
    }
    return slot;
}

// The space the bottom strip takes from the side columns and the centre: its tallest open panel
// plus one gap, or 0 without one. A panel whose height is not set yet counts with the default the
// layout will give it.
f32 ui_panels_bottom_height(UIPanels* p) {
    f32 h = 0;
    u32 any = 0;
    for (u32 i = 0; i < p->panels.count; i++) {
        const UIPanel* o = &p->panels.items[i];
        if (!o->open || o->dock != UI_PANEL_DOCK_BOTTOM) continue;
        any = 1;
        h = fmaxf(h, o->h > 0 ? o->h : UI_PANEL_BOTTOM_DEFAULT);
    }
    return any ? h + p->gap : 0;
}

// The area left between the docks. It reads the x and w of the side panels, so it is meaningful
// after ui_panels_layout. With width 1000, gap 8, a left column ending at 208 and a right one
// starting at 792, it spans x 216 to 784.
UIPanelRect ui_panels_center_rect(UIPanels* p) {
    f32 L = 0, R = p->width;
    for (u32 i = 0; i < p->panels.count; i++) {
        const UIPanel* o = &p->panels.items[i];
        if (!o->open) continue;
        if (o->dock == UI_PANEL_DOCK_LEFT) L = o->x + o->w;
        if (o->dock == UI_PANEL_DOCK_RIGHT) R = o->x;
    }
    // Above the bottom strip, as the side columns are.
    return {p->gap + L, p->top + p->gap, R - L - 2 * p->gap,
            p->height - p->top - p->bottom - 2 * p->gap - ui_panels_bottom_height(p)};
}

// Lists the visible panels from bottom to top. The indices live in the thread's temp arena, so the
// order is good only until the temp scope around the call ends; ui_panels_draw holds one open for
// the whole walk.
UIPanelOrder ui_panels_draw_order(UIPanels* p) {
    UIPanelOrder order = {};
    order.panels = p;
    order.indices = (u32*)arena_push(thread_temp_arena(), sizeof(u32) * (p->panels.count + 1), 4, 0);
    for (u32 i = 0; i < p->panels.count; i++) {
        if (!ui_panel_visible(p, &p->panels.items[i])) continue;
        // Stable insertion by ascending z.
        u32 at = order.count++;
        u16 z = p->panels.items[i].z;
        // Strictly greater, so panels with equal z keep their table order.
        while (at > 0 && p->panels.items[order.indices[at - 1]].z > z) {
            order.indices[at] = order.indices[at - 1];
            at--;
        }
        order.indices[at] = i;
    }
    return order;
}

bool ui_panels_order_next(UIPanelOrder* order) {
    if (order->next >= order->count) return false;
    order->panel = &order->panels->panels.items[order->indices[order->next++]];
    return true;
}

// ---- Per frame ----

static f32 ui_panel_weight(const UIPanel* panel) {
    return panel->weight > 0 ? panel->weight : 1;
}

// Computes all rectangles from the lasting state: anchor offsets, column widths, weights and
// heights. Changes to x and y alone do not survive it. Closed panels are skipped in the main loop
// and keep their old rectangle, unless they are tabs that take the shown tab's.
void ui_panels_layout(UIPanels* p) {
    f32 W = p->width, H = p->height;
    p->left_width = fmaxf(p->left_width, p->min_left_width);
    p->right_width = fmaxf(p->right_width, p->min_right_width);
    // The cap comes after the minimums and may go below them. At W = 1000, widths 500 and 400
    // exceed 800 and both become 400; at W = 300, the minimums 150 and 200 exceed 240 and both
    // become 120.
    if (p->left_width + p->right_width > 0.8f * W) p->left_width = p->right_width = 0.4f * W;
    // Needed before the loop, since a side panel may come earlier in the table than the bottom
    // panels it has to stay above.
    f32 bottom_height = ui_panels_bottom_height(p);
    for (u32 i = 0; i < p->panels.count; i++) {
        UIPanel* panel = &p->panels.items[i];
        if (!panel->open) continue;
        switch (panel->dock) {
            case UI_PANEL_FLOAT:
            case UI_PANEL_PINNED:
                panel->x = ui_panel_anchor_position(panel->anchor % 3, panel->offset_x, panel->w, W);
                panel->y = ui_panel_anchor_position(panel->anchor / 3, panel->offset_y, panel->h, H);
                break;
            case UI_PANEL_DOCK_LEFT:
            case UI_PANEL_DOCK_RIGHT: {
                u32 left = panel->dock == UI_PANEL_DOCK_LEFT;
                panel->x = left ? p->gap : W - p->right_width - p->gap;
                panel->w = left ? p->left_width : p->right_width;
                // k counts the visible panels of this column, S sums their weights, and before and
                // B do the same for those earlier in the table. Hidden tabs take no share; the
                // group pass below gives them the shown tab's rectangle.
                u32 k = 0, before = 0;
                f32 S = 0, B = 0;
                for (u32 j = 0; j < p->panels.count; j++) {
                    const UIPanel* o = &p->panels.items[j];
                    if (o->dock != panel->dock || !ui_panel_visible(p, o)) continue;
                    k++;
                    S += ui_panel_weight(o);
                    if (j < i) before++, B += ui_panel_weight(o);
                }
                // The column may have no visible panel, when this one is a hidden tab; this keeps
                // the divisions below defined.
                if (S <= 0) S = 1;
                f32 s = k > 1 ? p->gap : 0;
                // The height to share after margins, strip and gaps. With H 800, top 40, bottom
                // 20, gap 10 and no strip, two panels leave 710. Weights 1 and 3 give heights
                // 177.5 and 532.5 at y 50 and 237.5, and the second ends at 770, one gap above the
                // bottom margin.
                f32 A = H - p->top - p->bottom - 2 * p->gap - bottom_height - (f32)(k ? k - 1 : 0) * s;
                // A window too short for the margins and the bottom strip leaves the column's
                // panels empty, never of a negative height.
                if (A < 0) A = 0;
                panel->y = p->gap + p->top + B / S * A + (f32)before * s;
                panel->h = ui_panel_weight(panel) / S * A;
                break;
            }
            case UI_PANEL_DOCK_BOTTOM:
                panel->h = panel->h > 0 ? panel->h : UI_PANEL_BOTTOM_DEFAULT;
                panel->x = p->gap;
                panel->y = H - p->bottom - p->gap - panel->h;
                panel->w = W - 2 * p->gap;
                break;
            default:
                break;
        }
    }
    // Runs after every panel is placed, so hidden tabs copy final values. It also spreads the z of
    // the shown tab, as ui_panels_focus raises just one panel of a group.
    for (u32 g = 0; g < p->groups.count; g++) {
        UIPanelGroup* group = &p->groups.items[g];
        if (group->members.count < 2 || group->active >= group->members.count) continue;
        const UIPanel* active = ui_panels_find(p, group->members.items[group->active]);
        if (!active) continue;
        for (u32 m = 0; m < group->members.count; m++) {
            UIPanel* o = ui_panels_find(p, group->members.items[m]);
            if (!o || o == active) continue;
            o->x = active->x, o->y = active->y, o->w = active->w, o->h = active->h;
            o->z = active->z;
            o->anchor = active->anchor;
            o->offset_x = active->offset_x, o->offset_y = active->offset_y;
        }
    }
}

static void ui_panels_window_resize(UIPanels* p, f32 W, f32 H) {
    // A minimised window reports no area: scaling by it would collapse every panel and column to
    // zero for good, so the layout of the last real size stays until the window has one again.
    if (!(W > 0 && H > 0)) return;
    // The first real size has nothing to scale from and is just stored below.
    if (p->width > 0 && p->height > 0 && (W != p->width || H != p->height)) {
        f32 rx = W / p->width, ry = H / p->height;
        // Stored before the loop because ui_panels_store_anchor measures against p->width and
        // p->height.
        p->width = W;
        p->height = H;
        for (u32 i = 0; i < p->panels.count; i++) {
            UIPanel* panel = &p->panels.items[i];
            // Offsets scale along with sizes: going from 1000 to 1500 wide, an offset of 100 and a
            // width of 200 become 150 and 300.
            panel->offset_x *= rx;
            panel->w *= rx;
            panel->h *= ry;
            panel->offset_y *= ry;
            u32 anchored = panel->dock == UI_PANEL_FLOAT || panel->dock == UI_PANEL_PINNED;
            if (anchored) {
                // Clamped where the scaled anchor puts it at its limited size in the new window,
                // and kept there: the layout places these panels from their anchor offsets.
                panel->w = ui_panel_limit(panel->w, panel->min_w, panel->max_w);
                panel->h = ui_panel_limit(panel->h, panel->min_h, panel->max_h);
                panel->x = ui_panel_anchor_position(panel->anchor % 3, panel->offset_x, panel->w, W);
                panel->y = ui_panel_anchor_position(panel->anchor / 3, panel->offset_y, panel->h, H);
            }
            ui_panels_clamp(panel, W, H);
            if (anchored) ui_panels_store_anchor(p, panel);
        }
        p->left_width *= rx;
        p->right_width *= rx;
    }
    p->width = W;
    p->height = H;
}

// Drags the inner edges of the two side columns by changing left_width and right_width; the panels
// themselves follow in ui_panels_layout. Sets split_hot while a splitter is dragged or hovered.
static void ui_panels_splitters(UIPanels* p, f32 px, f32 py, u32 pressed, u32 down, u32 released) {
    // A splitter is held only while the button is: a release never seen ends it too.
    if (!down) p->left_split_drag = p->right_split_drag = 0;
    f32 W = p->width;
    f32 left_at = p->gap + p->left_width, right_at = W - p->gap - p->right_width;
    u32 near_left = fabsf(px - left_at) <= UI_PANEL_SPLIT, near_right = fabsf(px - right_at) <= UI_PANEL_SPLIT;
    // A floating or pinned panel over a splitter takes the pointer there.
    const UIPanel* over = ui_panels_find(p, ui_panels_hit(p, px, py));
    // This blocks hovering and new presses, but a drag already under way goes on beneath the
    // panel.
    if (over && (over->dock == UI_PANEL_FLOAT || over->dock == UI_PANEL_PINNED)) near_left = near_right = 0;
    if (pressed) {
        if (near_left)
            p->left_split_drag = 1;
        else if (near_right)
            p->right_split_drag = 1;
    }
    if (down && p->left_split_drag) {
        // Keeps 100 pixels free between the columns: W 1000, right column 200 and gap 10 allow at
        // most 680. The outer fminf lets this bound win over the minimum width in a narrow window.
        f32 most = W - p->right_width - 2 * p->gap - 100;
        p->left_width = fminf(fmaxf(px - p->gap, p->min_left_width), most);
    }
    if (down && p->right_split_drag) {
        f32 most = W - p->left_width - 2 * p->gap - 100;
        p->right_width = fminf(fmaxf(W - px - p->gap, p->min_right_width), most);
    }
    p->split_hot = 0;
    // Cleared after the widths are set, so the pointer's position in the frame of the release
    // still counts.
    if (released) p->left_split_drag = p->right_split_drag = 0;
    if (p->left_split_drag || p->right_split_drag)
        p->split_hot = 1;
    else
        p->split_hot = near_left || near_right;
}

// False when a panel drawn above `panel` covers the point: a press there belongs to that one.
static bool ui_panels_on_top(UIPanels* p, const UIPanel* panel, f32 x, f32 y) {
    // The point may lie outside every panel, in the outer half of a resize band; then nothing
    // covers it and the answer is true. A null panel gives false.
    const UIPanel* top = ui_panels_find(p, ui_panels_hit(p, x, y));
    return panel && !(top && top != panel && top->z > panel->z);
}

// The shown floating panel with an edge under the point, the highest z (the later at equal z).
// A tab hidden in its group shares the shown one's place and z: it must not take the press.
static UIPanel* ui_panels_edge_panel(UIPanels* p, f32 x, f32 y, u32* edge) {
    UIPanel* best = nullptr;
    for (u32 i = 0; i < p->panels.count; i++) {
        UIPanel* panel = &p->panels.items[i];
        if (!ui_panel_visible(p, panel) || panel->dock != UI_PANEL_FLOAT) continue;
        u32 e = ui_panels_edge_at(panel, x, y);
        if (e && (!best || panel->z >= best->z)) best = panel, *edge = e;
    }
    // A covered winner is not replaced by another candidate. *edge may have been written even
    // then, so it counts only together with a returned panel.
    return ui_panels_on_top(p, best, x, y) ? best : nullptr;
}

static void ui_panels_resize(UIPanels* p, const UIPanelsInput* in, u32 pressed, u32 down, u32 released) {
    f32 px = in->input->x, py = in->input->y;
    // The capture lasts while the button is held over a shown panel: a release lost with the
    // window's focus, or the panel closed or hidden meanwhile, ends it.
    const UIPanel* held = ui_panels_find(p, p->resize_id);
    if (!down || !held || !ui_panel_visible(p, held)) p->resize_id = p->resize_edge = 0;
    if (pressed && !p->resize_id) {
        u32 edge = 0;
        UIPanel* panel = ui_panels_edge_panel(p, px, py, &edge);
        if (panel) {
            p->resize_id = panel->id;
            p->resize_edge = edge;
            // The starting rectangle and pointer are kept for the whole drag. Later frames work
            // from them and not from the last result, so a size held at a limit follows the
            // pointer again as soon as it comes back in range.
            p->resize_rect[0] = panel->x, p->resize_rect[1] = panel->y;
            p->resize_rect[2] = panel->w, p->resize_rect[3] = panel->h;
            p->resize_from[0] = px, p->resize_from[1] = py;
            ui_panels_focus(p, panel->id);
        }
    }
    UIPanel* panel = ui_panels_find(p, p->resize_id);
    if (panel && down) {
        u32 e = p->resize_edge;
        f32 dx = px - p->resize_from[0], dy = py - p->resize_from[1];
        f32 sx = p->resize_rect[0], sy = p->resize_rect[1], sw = p->resize_rect[2], sh = p->resize_rect[3];
        f32 x = sx, y = sy, w = sw, h = sh;
        // The left side moves for codes 1, 5 and 7, the top for 3, 5 and 6. There position and
        // size change by opposite amounts, which holds the far side still.
        u32 moves_left = e == 1 || e == 5 || e == 7, moves_top = e == 3 || e == 5 || e == 6;
        if (moves_left) x = sx + dx, w = sw - dx;
        if (e == 2 || e == 6 || e == 8) w = sw + dx;
        if (moves_top) y = sy + dy, h = sh - dy;
        if (e == 4 || e == 7 || e == 8) h = sh + dy;
        // After a limit, a moving left side is set again from the fixed right side. From x 100 and
        // width 200 with a minimum of 150, dragging by 80 gives 120, limited to 150, so x is 150
        // and the right side stays at 300.
        f32 limited = ui_panel_limit(w, panel->min_w, panel->max_w);
        if (limited != w) {
            w = limited;
            if (moves_left) x = sx + sw - w;
        }
        limited = ui_panel_limit(h, panel->min_h, panel->max_h);
        if (limited != h) {
            h = limited;
            if (moves_top) y = sy + sh - h;
        }
        // Without a minimum, an edge dragged past the opposite one stops there at zero size.
        if (w < 0) {
            if (moves_left) x = sx + sw;
            w = 0;
        }
        if (h < 0) {
            if (moves_top) y = sy + sh;
            h = 0;
        }
        // x is negative here, so adding it trims the part outside the window: x -20 and width 220
        // become 0 and 200, with the right side unmoved.
        if (x < 0) w += x, x = 0;
        if (y < 0) h += y, y = 0;
        if (x + w > p->width) w = p->width - x;
        if (y + h > p->height) h = p->height - y;
        panel->x = x, panel->y = y, panel->w = w, panel->h = h;
        // The layout later in this frame places the panel from its offsets, so they have to match
        // the new rectangle.
        ui_panels_store_anchor(p, panel);
    }
    if (released) p->resize_id = p->resize_edge = 0;
    if (!in->cursor) return;
    // During a drag the cursor follows the captured edge, even when a size limit has let the
    // pointer leave the band.
    if (p->resize_id) {
        cursor_request(in->cursor, ui_panels_edge_cursor(p->resize_edge), 100);
    } else {
        u32 edge = 0;
        if (ui_panels_edge_panel(p, px, py, &edge)) cursor_request(in->cursor, ui_panels_edge_cursor(edge), 10);
    }
}

// Moves a floating panel by its title strip. ui_panels_update skips this while a resize is
// captured, so a press where a corner's reach overlaps the strip resizes.
static void ui_panels_title_drag(UIPanels* p, const UIPanelsInput* in, u32 pressed, u32 down, u32 released) {
    f32 px = in->input->x, py = in->input->y;
    // As for a resize: no capture past the button's hold or the panel's showing.
    const UIPanel* held = ui_panels_find(p, p->drag_id);
    if (!down || !held || !ui_panel_visible(p, held)) p->drag_id = 0;
    if (pressed && !p->drag_id) {
        UIPanel* best = nullptr;
        for (u32 i = 0; i < p->panels.count; i++) {
            UIPanel* panel = &p->panels.items[i];
            if (!ui_panel_visible(p, panel) || panel->dock != UI_PANEL_FLOAT) continue;
            if (px < panel->x + UI_PANEL_BORDER || px >= panel->x + panel->w - UI_PANEL_BORDER ||
                py < panel->y + UI_PANEL_TITLE_TOP || py >= panel->y + UI_PANEL_TITLE_BOTTOM)
                continue;
            if (!best || panel->z > best->z) best = panel;
        }
        if (best && ui_panels_on_top(p, best, px, py)) {
            p->drag_id = best->id;
            // The grip point inside the panel is kept, so the panel does not jump to the pointer
            // when the drag starts.
            p->drag_dx = px - best->x;
            p->drag_dy = py - best->y;
            ui_panels_focus(p, best->id);
        }
    }
    UIPanel* panel = ui_panels_find(p, p->drag_id);
    if (panel && down) {
        f32 x = px - p->drag_dx, y = py - p->drag_dy, W = p->width, H = p->height;
        // Anchors the panel to the window corner nearest its centre (0, 2, 6 or 8), so it keeps to
        // that corner when the window changes size. In a window 1000 wide, a panel of width 200 at
        // x 700 has its centre at 800 and is stored as 100 from the right.
        u32 right = x + panel->w * 0.5f > W * 0.5f, bottom = y + panel->h * 0.5f > H * 0.5f;
        panel->anchor = (bottom ? 6 : 0) + (right ? 2 : 0);
        panel->offset_x = right ? W - x - panel->w : x;
        panel->offset_y = bottom ? H - y - panel->h : y;
        panel->x = x;
        panel->y = y;
    }
    if (released) p->drag_id = 0;
    if (p->drag_id && in->cursor) cursor_request(in->cursor, 7, 100);
}

// The frame's step before drawing. Window scaling comes first, so pointer and panels are compared
// in the new size; the pointer steps then use the rectangles of the last layout, and the layout at
// the end turns their changes into the rectangles ui_panels_draw uses.
void ui_panels_update(UIPanels* p, const UIPanelsInput* in) {
    ui_panels_window_resize(p, in->width, in->height);
    const InputButton& button = in->input->keys[INPUT_KEY_MOUSE_LEFT];
    u32 pressed = button.pressed != 0, down = button.down != 0, released = button.released != 0;
    f32 px = in->input->x, py = in->input->y;
    if (pressed) {
        u32 hit = ui_panels_hit(p, px, py);
        const UIPanel* panel = ui_panels_find(p, hit);
        // Over a panel whose content took the pointer last frame, only a press on that content
        // focuses it.
        if (hit && (!panel->content_id.id || Weave_PointerOver(panel->content_id))) ui_panels_focus(p, hit);
    }
    ui_panels_splitters(p, px, py, pressed, down, released);
    ui_panels_resize(p, in, pressed, down, released);
    if (!p->resize_id) ui_panels_title_drag(p, in, pressed, down, released);
    ui_panels_layout(p);
}

// Calls the content functions from the lowest z to the highest, so a later panel lies over an
// earlier one, and notes which element each produced for the focus test of the next
// ui_panels_update.
void ui_panels_draw(UIPanels* p, UIPanelValue ctx) {
    TempScope scope = temp_scope_begin(thread_temp_arena());
    UIPanelOrder order = ui_panels_draw_order(p);
    while (ui_panels_order_next(&order)) {
        UIPanel* panel = order.panel;
        if (!panel->content_fn) {
            QV_LOG_WARN("ui", "ui_panels_draw: panel '%' has no content_fn",
                        panel->title ? panel->title : "(untitled)");
            continue;
        }
        Weave_Context* weave = Weave_GetCurrentContext();
        // The element count before the call is also the index of the first element the content
        // adds; that element's id stands for the whole content.
        i32 before = weave ? weave->layoutElements.length : 0;
        panel->content_fn(ctx, panel->content_user);
        // Cleared first, so a panel whose content adds no element ends with id 0, and a press
        // anywhere on it focuses it.
        panel->content_id = {};
        if (weave && weave->layoutElements.length > before)
            panel->content_id.id = weave->layoutElements.internalArray[before].id;
    }
    temp_scope_end(scope);
}
