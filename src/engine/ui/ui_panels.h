// ui_panels.h: a small window manager for tool panels inside one application window: floating
// panels moved by a title strip and resized by their edges and corners, pinned panels fixed to an
// anchor above everything, panels docked in a left or right column or a bottom strip, and tab
// groups in which several panels share one place and only the active member shows. The set owns
// geometry, z order, focus and pointer interaction; it draws nothing: each panel's content
// function lays out the panel at the rectangle the set computed, called by ui_panels_draw inside
// the application's Weave layout. Coordinates are layout units (points), origin top left, y down.
// Callers: application and tool code that builds the UI's layout (the profiler's panels, editors).
// Threads: the thread that builds the UI's layout; the pinned panels' z counter is process-wide
// and unsynchronised; the draw order comes from the calling thread's temporary arena.
// Errors: full tables give 0 (ui_panels_add, ui_panels_add_panel, ui_panels_group); ids and group
// indices that do not exist are ignored; a panel without a content function is logged as a WARN
// each frame it is drawn.
// Never: removes a panel or reuses an id (closing is the `open` flag); allocates per frame beyond
// the draw-order list; frees memory from a caller's allocator.
#pragma once

#include "engine/ui/weave/weave.h"
#include "lib/memory.h"

struct InputState;
struct CursorRequest;

enum UIPanelDock {
    UI_PANEL_FLOAT = 0,   // movable, resizable, raised when focused
    UI_PANEL_PINNED = 1,  // placed by its anchor, above all floating panels
    UI_PANEL_DOCK_LEFT = 2,
    UI_PANEL_DOCK_RIGHT = 3,
    UI_PANEL_DOCK_BOTTOM = 4,
};

// Row x 3 + column; rows top, middle, bottom; columns left, centre, right.
enum UIPanelAnchor {
    UI_ANCHOR_TOP_LEFT = 0,
    UI_ANCHOR_TOP_CENTER = 1,
    UI_ANCHOR_TOP_RIGHT = 2,
    UI_ANCHOR_MIDDLE_LEFT = 3,
    UI_ANCHOR_CENTER = 4,
    UI_ANCHOR_MIDDLE_RIGHT = 5,
    UI_ANCHOR_BOTTOM_LEFT = 6,
    UI_ANCHOR_BOTTOM_CENTER = 7,
    UI_ANCHOR_BOTTOM_RIGHT = 8,
};

enum UIPanelEdge {
    UI_PANEL_EDGE_NONE = 0,
    UI_PANEL_EDGE_LEFT = 1,
    UI_PANEL_EDGE_RIGHT = 2,
    UI_PANEL_EDGE_TOP = 3,
    UI_PANEL_EDGE_BOTTOM = 4,
    UI_PANEL_EDGE_TOP_LEFT = 5,
    UI_PANEL_EDGE_TOP_RIGHT = 6,
    UI_PANEL_EDGE_BOTTOM_LEFT = 7,
    UI_PANEL_EDGE_BOTTOM_RIGHT = 8,
};

// 16 bytes passed through unchanged: what they hold is the application's.
struct UIPanelValue {
    u64 a, b;
};

typedef void UIPanelContentFn(UIPanelValue ctx, UIPanelValue user);

struct UIPanelsDesc {
    Allocator* allocator;  // null: the set makes its own arena
    u64 arena_reserve;     // bytes, 1 MiB
    u64 arena_commit;      // bytes, 16 KiB
    f32 width, height;     // the window at start
    f32 left_width, right_width;
    f32 gap;             // between docks, panels and the window border
    f32 top, bottom;     // margins kept free (a menu bar, a status line)
    u32 max_panels;      // 16
    u32 max_groups;      // 8
    u32 group_capacity;  // 8: a tab group's first member room
};

struct UIPanel {
    u32 id;                  // index + 1
    u32 dock;                // UIPanelDock
    u32 anchor;              // UIPanelAnchor (floating and pinned panels)
    f32 offset_x, offset_y;  // from the anchored edges (centre: from centred)
    const char* title;       // may be null
    u32 open;
    f32 x, y, w, h;
    u16 z;  // higher on top
    UIPanelContentFn* content_fn;
    UIPanelValue content_user;
    f32 min_w, min_h, max_w, max_h;  // <= 0: no limit
    u32 group;                       // 1-based tab group, 0 none
    f32 weight;                      // share of a side column; <= 0 counts 1
    Weave_ElementId content_id;      // the first element its content opened last draw, or zero
};

struct UIPanelDesc {
    const char* title;
    u32 dock;
    u32 anchor;
    f32 offset_x, offset_y, width, height;
    f32 min_w, min_h, max_w, max_h;
    UIPanelContentFn* content_fn;
    UIPanelValue content_user;
    f32 weight;
};

// A growable array of u32 from the set's allocator.
struct UIPanelIdList {
    u32 capacity, count, maximum;
    u32* items;
    Allocator* allocator;
};

struct UIPanelGroup {
    UIPanelIdList members;  // panel ids
    u32 active;             // index of the shown member
};

struct UIPanelArray {
    u32 capacity, count, maximum;
    UIPanel* items;
    Allocator* allocator;
};

struct UIPanelGroupArray {
    u32 capacity, count, maximum;
    UIPanelGroup* items;
    Allocator* allocator;
};

struct UIPanels {
    Arena* arena;  // the own arena, or null with a caller's allocator
    Allocator allocator;
    UIPanelArray panels;
    UIPanelGroupArray groups;
    u32 group_capacity;
    u32 focused;  // panel id, 0 none
    u16 next_z;
    f32 left_width, right_width;
    f32 min_left_width, min_right_width;
    f32 width, height;  // the window last seen
    f32 top, bottom, gap;
    u32 left_split_drag, right_split_drag;
    u32 split_hot;  // a splitter is dragged or the pointer is within 4 of one
    u32 drag_id;
    f32 drag_dx, drag_dy;
    u32 resize_id;
    u32 resize_edge;     // UIPanelEdge
    f32 resize_rect[4];  // x, y, w, h at the start
    f32 resize_from[2];  // the pointer at the start
};

struct UIPanelsInput {
    const InputState* input;  // pointer position and the primary button (key 69)
    CursorRequest* cursor;
    f32 width, height;  // the window
};

struct UIPanelRect {
    f32 x, y, w, h;
};

// Panels in draw order (ascending z) and the cursor of ui_panels_order_next.
struct UIPanelOrder {
    UIPanels* panels;
    u32* indices;
    u32 count;
    u32 next;
    UIPanel* panel;  // the current one after a true ui_panels_order_next
};

// ---- Creation and content ----

UIPanels* ui_panels_create(const UIPanelsDesc* desc);
void ui_panels_destroy(UIPanels* panels);
u32 ui_panels_add(UIPanels* panels, const UIPanelDesc* desc);
// Copies the whole panel (its z included) with the title, a new id, open and ungrouped.
u32 ui_panels_add_panel(UIPanels* panels, const char* title, const UIPanel* panel);
void ui_panels_set_content(UIPanels* panels, u32 id, UIPanelContentFn* content_fn, UIPanelValue user);
UIPanel* ui_panels_find(UIPanels* panels, u32 id);
// Focuses the panel (0: none); a floating one is raised.
void ui_panels_focus(UIPanels* panels, u32 id);

// ---- Tab groups ----

// Groups b with a (b takes a's rectangle, dock and z); the 1-based group index, 0 when full.
u32 ui_panels_group(UIPanels* panels, u32 id_a, u32 id_b);
void ui_panels_group_add(UIPanels* panels, u32 group, u32 id);
void ui_panels_ungroup(UIPanels* panels, u32 id);
void ui_panels_group_select(UIPanels* panels, u32 group, u32 index);
UIPanelGroup* ui_panels_group_get(UIPanels* panels, u32 group);
UIPanel* ui_panels_group_active(UIPanels* panels, UIPanel* panel);
bool ui_panels_is_tab_active(UIPanels* panels, const UIPanel* panel);

// ---- Per frame ----

// Window resize, focus, splitters, resize, title drag and layout, in that order.
void ui_panels_update(UIPanels* panels, const UIPanelsInput* input);
// Calls each visible panel's content function in draw order.
void ui_panels_draw(UIPanels* panels, UIPanelValue ctx);
void ui_panels_layout(UIPanels* panels);

// ---- Queries and helpers ----

// The open, tab-active panel under the point, the highest z winning (the earlier at equal z).
u32 ui_panels_hit(UIPanels* panels, f32 x, f32 y);
u32 ui_panels_edge_at(const UIPanel* panel, f32 x, f32 y);
// The platform cursor shape for an edge (4 west-east, 3 north-south, 6 and 5 diagonals, 0 arrow).
i32 ui_panels_edge_cursor(u32 edge);
void ui_panels_store_anchor(UIPanels* panels, UIPanel* panel);
void ui_panels_clamp(UIPanel* panel, f32 width, f32 height);
u32 ui_panels_dock_slot(UIPanels* panels, const UIPanel* panel, u32 n);
f32 ui_panels_bottom_height(UIPanels* panels);
UIPanelRect ui_panels_center_rect(UIPanels* panels);
UIPanelOrder ui_panels_draw_order(UIPanels* panels);
bool ui_panels_order_next(UIPanelOrder* order);
