// A small application with a UI, run by the UI tests as a child process under --commands: a
// settings panel (title, a label and value row, two buttons, a clipped list) whose buttons change
// colour while hovered. Its shutdown hook prints, one "app: " line per fact, what the buttons saw.
// With QV_UI_APP_LAYOUT=text it shows text in the system UI family instead: a title and a
// paragraph that wraps in a narrow column. With QV_UI_APP_LAYOUT=panels it shows a panel set:
// "Scene" and "Assets" as tabs docked left, "Console" docked at the bottom and a floating
// "Inspector", each drawn as its rectangle with its title in the title strip.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "engine/input/input_state.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_family.h"
#include "engine/ui/ui_ids.h"
#include "engine/ui/ui_panels.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"

// Draws one of three element trees each frame on the main thread and counts what the pointer does
// to two buttons. The hooks share a single UiAppState in the engine's state block: init fills its
// input and UI parts, each frame updates the input and then describes the tree between
// ui_begin_frame and ui_end_frame, and shutdown prints the counters and tears the UI down. The
// tree is rebuilt from nothing every frame, so only the counters, the input and the panel set
// carry over. Every opened element is configured before its children are added and closed after
// them.
const QvAppConfig qv_app_config = {
    .name = "qv ui app",
    .width = 320,
    .height = 200,
    .temp_arena_reserve = (u32)QV_MB(4),
    .log_stderr = 1,
};

// Init sets only input and ui, so the counters and the panels pointer rely on the state block
// starting zeroed. A null panels means that no frame has needed the panel set yet.
struct UiAppState {
    InputState input;
    UISystem* ui;
    u32 save_presses, cancel_presses;
    // These grow with every frame spent hovering, not once per visit; shutdown reduces them to 0
    // or 1.
    u32 save_hover_frames, cancel_hover_frames;
    UIPanels* panels;
};

void qv_app_register_types(void) {}

const QvHostMessageDecl* qv_app_host_messages(u32* count) {
    *count = 0;
    return nullptr;
}

u64 qv_app_host_schema_hash(void) {
    return 0;
}

// Must cover the whole record, since the other hooks cast app->state straight to it.
u64 qv_app_state_size(void) {
    return sizeof(UiAppState);
}

void qv_app_init(QvApp* app) {
    // Lanes off the main thread leave here and in the frame hook, so the state has one writer and
    // its counters need no atomics.
    if (!is_main_thread()) return;
    UiAppState* s = (UiAppState*)app->state;
    s->input = input_state_init();
    s->ui = ui_create(nullptr, nullptr);
}

// Declared ahead because panel_add registers it as a callback before its definition.
static void panel_content(UIPanelValue ctx, UIPanelValue user);

// Adds a panel first, because its content callback needs the id that ui_panels_add returns. The id
// travels as the user value, which lets one callback serve all the panels.
static u32 panel_add(UIPanels* set, const char* title, u32 dock, f32 x, f32 y, f32 w, f32 h) {
    UIPanelDesc d = {};
    d.title = title;
    d.dock = dock;
    d.offset_x = x;
    d.offset_y = y;
    d.width = w;
    d.height = h;
    u32 id = ui_panels_add(set, &d);
    ui_panels_set_content(set, id, panel_content, {id, 0});
    return id;
}

// The size given here is the configured 320 by 200; panels_view passes the window's actual size on
// each update. The floating panel spans 150 to 270 across and 20 to 90 down, so it starts wholly
// inside that area.
static UIPanels* panels_create(void) {
    UIPanelsDesc d = {};
    d.width = (f32)qv_app_config.width;
    d.height = (f32)qv_app_config.height;
    d.left_width = 90;
    d.gap = 4;
    UIPanels* set = ui_panels_create(&d);
    u32 scene = panel_add(set, "Scene", UI_PANEL_DOCK_LEFT, 0, 0, 0, 0);
    u32 assets = panel_add(set, "Assets", UI_PANEL_DOCK_LEFT, 0, 0, 0, 0);
    ui_panels_group(set, scene, assets);
    panel_add(set, "Console", UI_PANEL_DOCK_BOTTOM, 0, 0, 0, 50);
    panel_add(set, "Inspector", UI_PANEL_FLOAT, 150, 20, 120, 70);
    return set;
}

// The font id stays zero, which is what lets text_view change the typeface by pushing a family
// instead of touching each text call.
static Weave_TextElementConfig* text_config(f32 size, f32 gray) {
    Weave_TextElementConfig c = {};
    c.fontSize = size;
    c.textColor = {gray, gray, gray, 255};
    return Weave__StoreTextElementConfig(c);
}

static void text(const char* t, f32 size) {
    Weave__OpenTextElement(Weave_String{true, (i32)strlen(t), t}, text_config(size, 230));
}

// Starts from a zeroed description, so callers set only what differs; a background left alone has
// zero alpha.
static UIElementDesc box(Weave_ElementId id, u32 direction) {
    UIElementDesc d = {};
    d.id = id;
    d.direction = direction;
    return d;
}

// The label serves as both the text and the element id, so two buttons with the same label would
// share one id and one hover state.
static void button(UiAppState* s, const char* label, u32* presses, u32* hover_frames) {
    Weave__OpenElement();
    UIElementDesc d = box(ui_id(label), WEAVE_LEFT_TO_RIGHT);
    d.padding[0] = d.padding[1] = 12;
    d.padding[2] = d.padding[3] = 6;
    d.radius[0] = d.radius[1] = d.radius[2] = d.radius[3] = 4;
    d.border_width[0] = d.border_width[1] = d.border_width[2] = d.border_width[3] = 1;
    d.border_color[0] = d.border_color[1] = d.border_color[2] = d.border_color[3] = 255;
    const f32 idle[4] = {40, 40, 40, 255}, hot[4] = {60, 60, 200, 255};
    // The copy takes its length from the destination, so both colour arrays must keep the same
    // four floats as background.
    memcpy(d.background, Weave_PointerOver(d.id) ? hot : idle, sizeof(d.background));
    ui_element_configure(&d, __FILE__, __LINE__);
    // No id is passed here, so this has to run while the button is still the open element, before
    // text adds its child.
    UIElementPointer p;
    ui_element_pointer(&p, &s->input);
    *presses += p.pressed;
    *hover_frames += p.hovered;
    text(label, 14);
    Weave__CloseElement();
}

static void view(UiAppState* s) {
    Weave__OpenElement();
    UIElementDesc root = box(ui_id("Root"), WEAVE_TOP_TO_BOTTOM);
    root.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    root.height = {0, 0, WEAVE__SIZING_TYPE_GROW};
    root.padding[0] = root.padding[1] = root.padding[2] = root.padding[3] = 8;
    root.child_gap = 6;
    root.background[0] = root.background[1] = root.background[2] = 30;
    root.background[3] = 255;
    ui_element_configure(&root, __FILE__, __LINE__);
    text("Settings", 16);

    Weave__OpenElement();
    UIElementDesc row = box(ui_id("VolumeRow"), WEAVE_LEFT_TO_RIGHT);
    row.child_gap = 10;
    ui_element_configure(&row, __FILE__, __LINE__);
    text("Volume", 12);
    Weave__OpenElement();
    UIElementDesc value = box(ui_id("VolumeValue"), WEAVE_LEFT_TO_RIGHT);
    value.width = {60, 60, WEAVE__SIZING_TYPE_FIXED};
    value.height = {16, 16, WEAVE__SIZING_TYPE_FIXED};
    // Only red and alpha are set; green and blue stay zero from box, giving a dark red block.
    value.background[0] = 80;
    value.background[3] = 255;
    ui_element_configure(&value, __FILE__, __LINE__);
    text("80%", 12);
    // The first close ends VolumeValue, the second VolumeRow, so the buttons become a sibling of
    // the row and not its child.
    Weave__CloseElement();
    Weave__CloseElement();

    Weave__OpenElement();
    UIElementDesc buttons = box(ui_id("Buttons"), WEAVE_LEFT_TO_RIGHT);
    buttons.child_gap = 8;
    ui_element_configure(&buttons, __FILE__, __LINE__);
    button(s, "Save", &s->save_presses, &s->save_hover_frames);
    button(s, "Cancel", &s->cancel_presses, &s->cancel_hover_frames);
    Weave__CloseElement();

    Weave__OpenElement();
    UIElementDesc list = box(ui_id("List"), WEAVE_TOP_TO_BOTTOM);
    list.width = {100, 100, WEAVE__SIZING_TYPE_FIXED};
    list.height = {30, 30, WEAVE__SIZING_TYPE_FIXED};
    // Three items of 20 make 60 in a box of 30, so clipping has work to do: item 0 shows whole,
    // item 1 by its upper half and item 2 not at all.
    list.clip_vertical = 1;
    ui_element_configure(&list, __FILE__, __LINE__);
    for (u32 i = 0; i < 3; i++) {
        Weave__OpenElement();
        // The index goes into the id, keeping the three items distinct under one name.
        UIElementDesc item = box(ui_idi("Item", i), WEAVE_LEFT_TO_RIGHT);
        item.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        item.height = {20, 20, WEAVE__SIZING_TYPE_FIXED};
        // Green runs 100, 150, 200, so a picture tells which item is visible.
        item.background[1] = 100 + 50 * (f32)i;
        item.background[3] = 255;
        ui_element_configure(&item, __FILE__, __LINE__);
        Weave__CloseElement();
    }
    Weave__CloseElement();
    Weave__CloseElement();
}

static void text_view(void) {
    Weave__OpenElement();
    UIElementDesc root = box(ui_id("Root"), WEAVE_TOP_TO_BOTTOM);
    root.padding[0] = root.padding[2] = 10;
    root.child_gap = 4;
    ui_element_configure(&root, __FILE__, __LINE__);
    text("Release notes", 20);
    Weave__OpenElement();
    UIElementDesc column = box(ui_id("Column"), WEAVE_TOP_TO_BOTTOM);
    // Equal minimum and maximum pin the width at 120, which is what forces the paragraph to wrap.
    column.width = {120, 120, WEAVE__SIZING_TYPE_FIXED};
    ui_element_configure(&column, __FILE__, __LINE__);
    text("Every path ends somewhere; this one wraps over a few lines.", 12);
    Weave__CloseElement();
    Weave__CloseElement();
}

// A panel at the rectangle the set gave it, floating on the root in the set's draw order.
static void panel_content(UIPanelValue ctx, UIPanelValue user) {
    // The set's pointer comes from panels_view and the id from panel_add; the id must still belong
    // to a panel of that set.
    UIPanel* p = ui_panels_find((UIPanels*)ctx.a, (u32)user.a);
    Weave__OpenElement();
    UIElementDesc d = box(ui_idi("Panel", p->id), WEAVE_TOP_TO_BOTTOM);
    d.width = {p->w, p->w, WEAVE__SIZING_TYPE_FIXED};
    d.height = {p->h, p->h, WEAVE__SIZING_TYPE_FIXED};
    d.padding[0] = d.padding[2] = 12;  // the title sits in the title strip, clear of the borders
    d.background[0] = d.background[1] = 50;
    // Blue depends on the id, so panels differ in colour: an id of 2 gives 80.
    d.background[2] = 40 + 20 * (f32)p->id;
    d.background[3] = 255;
    d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    d.floating.offset = {p->x, p->y};
    // All panels share one index, so which of them lies on top is left to the order in which the
    // set calls this function.
    d.floating.zIndex = 1;
    ui_element_configure(&d, __FILE__, __LINE__);
    text(p->title, 12);
    Weave__CloseElement();
}

static void panels_view(UiAppState* s) {
    QvWindowInfo info;
    qv_window_info(&info);
    CursorRequest cursor = {};
    UIPanelsInput in = {&s->input, &cursor, (f32)info.width, (f32)info.height};
    // Runs before the draw, so the rectangles panel_content reads already reflect this frame's
    // input and window size.
    ui_panels_update(s->panels, &in);
    Weave__OpenElement();
    UIElementDesc root = box(ui_id("Root"), WEAVE_TOP_TO_BOTTOM);
    root.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    root.height = {0, 0, WEAVE__SIZING_TYPE_GROW};
    root.background[0] = root.background[1] = root.background[2] = 20;
    root.background[3] = 255;
    ui_element_configure(&root, __FILE__, __LINE__);
    // Calls back into panel_content while Root is open; the set passes itself along as an integer
    // in the context value.
    ui_panels_draw(s->panels, {(u64)s->panels, 0});
    Weave__CloseElement();
}

void qv_app_frame(QvApp* app) {
    if (!is_main_thread()) return;
    UiAppState* s = (UiAppState*)app->state;
    ui_generate_glyphs(s->ui);
    // Comes before any ui_begin_frame, so the panel update and the buttons work from the same
    // fresh input.
    input_update(&s->input, &app->input, app->time);
    // An unset variable or any value other than the two below falls through to the settings panel.
    const char* layout = getenv("QV_UI_APP_LAYOUT");
    if (layout && strcmp(layout, "text") == 0) {
        // Font id 0 takes the family on top of the stack: the system UI family, regular.
        ui_push_font_family(s->ui, ui_default_font(s->ui), ui_style_key(400, 0, 0));
        ui_begin_frame(s->ui, &s->input, app->dt);
        text_view();
        ui_end_frame(s->ui);
        // Popped only after ui_end_frame, so the family is in force for the whole frame, and
        // popped before the early return, so the stack does not grow by one each frame.
        ui_pop_font_family(s->ui);
        return;
    }
    if (layout && strcmp(layout, "panels") == 0) {
        // Created once, on the first frame of this layout, and then kept, so changes to the panels
        // last from frame to frame.
        if (!s->panels) s->panels = panels_create();
        ui_begin_frame(s->ui, &s->input, app->dt);
        panels_view(s);
        ui_end_frame(s->ui);
        return;
    }
    ui_begin_frame(s->ui, &s->input, app->dt);
    view(s);
    ui_end_frame(s->ui);
}

void qv_app_host_message(QvApp*, const HostMessage*) {}

void qv_app_shutdown(QvApp* app) {
    UiAppState* s = (UiAppState*)app->state;
    // Hovering is printed as a yes or no because the number of frames varies from run to run,
    // while presses are printed as counted.
    printf("app: save presses %u hovered %u\n", s->save_presses, s->save_hover_frames ? 1u : 0u);
    printf("app: cancel presses %u hovered %u\n", s->cancel_presses, s->cancel_hover_frames ? 1u : 0u);
    fflush(stdout);
    // The panel set exists only if the panels layout ran; it goes before the UI system is shut
    // down.
    if (s->panels) ui_panels_destroy(s->panels);
    ui_shutdown(s->ui);
}
