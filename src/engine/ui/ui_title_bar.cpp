// ui_title_bar.cpp: the title bar's elements and its hit regions.
#include "engine/ui/ui_title_bar.h"

#include <string.h>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/thread_context.h"

// Builds the window's title strip in the open layout and then reports the matching mouse regions
// to the window. The bar is one root-attached floating row: a growing title element, then the
// buttons, each opened by a helper that leaves it open for its glyphs and closed by the caller.
// Elements and regions are laid out separately, so button order and width must agree in both.
// Colours are picked each frame from focus and hover, with no state kept here.
static const f32 UI_TITLE_BAR_ACTIVE[4] = {32, 32, 34, 255};
static const f32 UI_TITLE_BAR_INACTIVE[4] = {44, 44, 46, 255};
static const f32 UI_TITLE_TEXT_ACTIVE[4] = {232, 232, 235, 255};
static const f32 UI_TITLE_TEXT_INACTIVE[4] = {150, 150, 155, 255};
static const f32 UI_TITLE_BUTTON_HOVER[4] = {255, 255, 255, 24};
static const f32 UI_TITLE_CLOSE_HOVER[4] = {196, 43, 28, 255};
static const f32 UI_TITLE_CLOSE_GLYPH_HOVER[4] = {255, 255, 255, 255};
static const f32 UI_TITLE_NONE[4] = {0, 0, 0, 0};

// Seed and offset are both 0, so a name hashes to the same id every frame; the hover query relies
// on that.
static Weave_ElementId ui_title_id(const char* name) {
    return Weave__HashString(Weave_String{true, (i32)strlen(name), name}, 0, 0);
}

static void ui_title_color(f32 out[4], const f32 from[4]) {
    memcpy(out, from, 4 * sizeof(f32));
}

static UISizingAxisDesc ui_title_fixed(f32 v) {
    return {v, v, WEAVE__SIZING_TYPE_FIXED};
}

void ui_title_bar_glyph(const char* id, f32 w, f32 h, f32 dx, f32 dy, f32 rotation, const f32 fill[4],
                        const f32 border[4]) {
    UIElementDesc d = {};
    d.id = ui_title_id(id);
    d.width = ui_title_fixed(w);
    d.height = ui_title_fixed(h);
    d.floating.attachTo = WEAVE_ATTACH_TO_PARENT;
    d.floating.attachElement = WEAVE_ATTACH_POINT_CENTER_CENTER;
    d.floating.attachParent = WEAVE_ATTACH_POINT_CENTER_CENTER;
    d.floating.offset = {dx, dy};
    d.floating.pointerCaptureMode = 1;  // the button under it takes the pointer
    ui_title_color(d.background, fill);
    // With a zero border alpha, as in UI_TITLE_NONE, the border width keeps the zero of the
    // cleared description and no outline is asked for.
    if (border[3] > 0) {
        ui_title_color(d.border_color, border);
        for (f32& b : d.border_width) b = 1;
    }
    if (rotation != 0) {
        d.transform = 1;
        d.rotation = rotation;
    }
    // The glyph attaches to whichever element is open at the call, so a button's glyphs must be
    // declared before that button is closed.
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    Weave__CloseElement();
}

// Opens a button: 46 points by the bar's height, its background by hover. True when hovered.
static bool ui_title_button_open(const char* name, f32 height, const f32 hover_color[4]) {
    Weave_ElementId id = ui_title_id(name);
    bool hovered = Weave_PointerOver(id);
    UIElementDesc d = {};
    d.id = id;
    d.width = ui_title_fixed(UI_TITLE_BUTTON_WIDTH);
    d.height = ui_title_fixed(height);
    ui_title_color(d.background, hovered ? hover_color : UI_TITLE_NONE);
    // Left open on return: the caller adds the glyphs and calls Weave__CloseElement, or the next
    // button would nest inside this one.
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    return hovered;
}

void ui_window_title_bar(UISystem* ui, const QvTitleBarState* state) {
    if (!ui || !state || !ui->initialised) return;
    bool active = state->focused != 0;
    const f32* bar = active ? UI_TITLE_BAR_ACTIVE : UI_TITLE_BAR_INACTIVE;
    const f32* glyph = active ? UI_TITLE_TEXT_ACTIVE : UI_TITLE_TEXT_INACTIVE;
    f32 W = (f32)ui->width, H = state->height;
    u32 minimize = !state->hide_buttons && state->minimize_shown,
        maximize = !state->hide_buttons && state->maximize_shown;
    // Close counts whenever buttons are shown; with minimise absent and maximise present this
    // gives 1 + 0 + 1 = 2.
    u32 buttons = state->hide_buttons ? 0 : 1 + minimize + maximize;

    UIElementDesc d = {};
    d.id = ui_title_id("QvWindowTitleBar");
    d.width = ui_title_fixed(W);
    d.height = ui_title_fixed(H);
    // Left padding clears the leading area when there is one: lead_x 8 and lead_w 60 start the
    // title at 80. Otherwise it starts at 16.
    d.padding[0] = state->lead_w > 0 ? state->lead_x + state->lead_w + 12 : 16;
    d.direction = WEAVE_LEFT_TO_RIGHT;
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    ui_title_color(d.background, bar);
    d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    d.floating.attachElement = WEAVE_ATTACH_POINT_LEFT_TOP;
    d.floating.attachParent = WEAVE_ATTACH_POINT_LEFT_TOP;
    d.floating.zIndex = UI_TITLE_BAR_Z;
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    {
        UIElementDesc title = {};
        // Growing takes the width the buttons leave, which pushes them to the right edge where the
        // hit regions below expect them.
        title.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
        title.height = ui_title_fixed(H);
        title.align_y = WEAVE_ALIGN_Y_CENTER;
        Weave__OpenElement();
        ui_element_configure(&title, __FILE__, __LINE__);
        UITextDesc t = {};
        t.size = 14;
        ui_title_color(t.color, glyph);
        const char* text = state->title ? state->title : "";
        ui_text_element(Weave_String{false, (i32)strlen(text), text}, &t);
        Weave__CloseElement();
    }
    if (minimize) {
        ui_title_button_open("QvWindowMinimize", H, UI_TITLE_BUTTON_HOVER);
        ui_title_bar_glyph("QvWindowMinimizeGlyph", 10, 1, 0, 0, 0, glyph, UI_TITLE_NONE);
        Weave__CloseElement();
    }
    if (maximize) {
        ui_title_button_open("QvWindowMaximize", H, UI_TITLE_BUTTON_HOVER);
        if (state->maximized) {
            ui_title_bar_glyph("QvWindowRestoreBack", 8, 8, 2, -2, 0, UI_TITLE_NONE, glyph);
            // The two outlines overlap by 5 by 5 points; the front square is filled with the bar's
            // colour to cover the back one's lines there.
            ui_title_bar_glyph("QvWindowRestoreFront", 8, 8, -1, 1, 0, bar, glyph);
        } else {
            ui_title_bar_glyph("QvWindowMaximizeGlyph", 10, 10, 0, 0, 0, UI_TITLE_NONE, glyph);
        }
        Weave__CloseElement();
    }
    if (!state->hide_buttons) {
        bool hovered = ui_title_button_open("QvWindowClose", H, UI_TITLE_CLOSE_HOVER);
        const f32* x = hovered ? UI_TITLE_CLOSE_GLYPH_HOVER : glyph;
        // Two 14-point bars crossed at 45 degrees each span about 9.9 points, close to the
        // 10-point maximise square.
        ui_title_bar_glyph("QvWindowCloseA", 14, 1, 0, 0, 45, x, UI_TITLE_NONE);
        ui_title_bar_glyph("QvWindowCloseB", 14, 1, 0, 0, -45, x, UI_TITLE_NONE);
        Weave__CloseElement();
    }
    Weave__CloseElement();

    // Later regions win the window's hit test, so the buttons come after the caption.
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // Four entries are the most needed: the caption and three buttons.
    QvHitRegion* regions = (QvHitRegion*)arena_push(scope.arena, 4 * sizeof(QvHitRegion), 4, 1);
    u32 n = 0;
    regions[n++] = {0, 0, W, H, QV_HIT_CAPTION};
    // Starts at the leftmost button: W 1000 with three buttons gives 862, then 908 and 954.
    // Without maximise, minimise starts at 908 and close stays at 954.
    f32 x = W - (f32)buttons * UI_TITLE_BUTTON_WIDTH;
    if (minimize) regions[n++] = {x, 0, UI_TITLE_BUTTON_WIDTH, H, QV_HIT_MINIMIZE}, x += UI_TITLE_BUTTON_WIDTH;
    if (maximize) regions[n++] = {x, 0, UI_TITLE_BUTTON_WIDTH, H, QV_HIT_MAXIMIZE}, x += UI_TITLE_BUTTON_WIDTH;
    if (buttons) regions[n++] = {x, 0, UI_TITLE_BUTTON_WIDTH, H, QV_HIT_CLOSE};
    os_window_set_hit_regions(regions, n);
    temp_scope_end(scope);
}
