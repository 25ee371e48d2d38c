// The launcher's window view: title, welcome form, dock with status, progress and one button.
#include "launcher/la_view.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/input/input_state.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_font.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/wui_text_field.h"
#include "launcher/la_patch.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Declares the launcher window anew each frame as nested elements, each opened through one helper
// and closed by a matching close call. launcher_view resets the cursor, then draws the title, the
// welcome card in its one state, and the dock; controls under the pointer overwrite the cursor as
// they are declared. Status text and bar are computed from LauncherState on the spot. Buttons and
// fields only report a click or a submit, and the code around them calls launcher_enter,
// launcher_try_again or launcher_start_game. What a button carries from frame to frame lives in
// its ButtonAnim.
static const LauncherColor GOLD = {201, 152, 62, 255};
static const LauncherColor GOLD_HOVERED = {232, 186, 96, 255};
static const LauncherColor GOLD_PRESSED = {160, 118, 44, 255};
static const LauncherColor DISABLED = {62, 52, 44, 255};
static const LauncherColor PANEL = {30, 24, 21, 255};
static const LauncherColor WELL = {18, 14, 12, 255};
static const LauncherColor HAIRLINE = {255, 236, 200, 28};
static const LauncherColor TITLE = {240, 230, 212, 255};
static const LauncherColor MUTED = {160, 146, 126, 255};
static const LauncherColor ERROR = {224, 120, 96, 255};
static const LauncherColor INK = {24, 16, 8, 255};

// Field indexes: the widget's id seed and the buffer's focus id.
#define LAUNCHER_INVITE_FIELD 1u
#define LAUNCHER_NAME_FIELD 2u

// Filled by position in the constants below and in two functions, so a new or moved field must be
// followed in each of those initialisers.
struct TextStyle {
    f32 size;
    u32 weight;  // 0: regular
    f32 spacing;
    f32 line_height;  // 0: the font's
    LauncherColor color;
};

static const TextStyle TITLE_1 = {15, 600, 6, 0, GOLD};
static const TextStyle TITLE_2 = {112, 700, 10, 0, TITLE};
static const TextStyle HEADING = {22, 600, 0, 0, TITLE};
static const TextStyle CAPTION = {11, 600, 2, 0, MUTED};
static const TextStyle NOTE = {14, 0, 0, 20, MUTED};
static const TextStyle MESSAGE = {13, 0, 0, 18, ERROR};

// Measures the text but keeps the caller's pointer, so the bytes must outlive every use of the
// result.
Weave_String weave_string_of(const char* text) {
    return Weave_String{false, (i32)cstr_len(text), text};
}

LauncherColor color_lerp(LauncherColor a, LauncherColor b, f32 t) {
    if (t <= 0) return a;
    if (t >= 1) return b;
    f32 in[2][4] = {{a.r, a.g, a.b, a.a}, {b.r, b.g, b.b, b.a}};
    f32 out[4];
    // Halfway from GOLD to GOLD_HOVERED, red is 201 + 31 * 0.5 = 216.5 and becomes 216. With both
    // colours within 0 to 255 the mask changes nothing; a component outside that range would wrap,
    // 256 to 0.
    for (u32 i = 0; i < 4; i++) out[i] = (f32)((i32)(in[0][i] + (in[1][i] - in[0][i]) * t) & 0xFF);
    return LauncherColor{out[0], out[1], out[2], out[3]};
}

static void set_color(f32 out[4], LauncherColor c) {
    out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = c.a;
}

// The id depends on the name alone, so it stays the same from frame to frame, and two elements in
// one frame need different names.
static Weave_ElementId view_id(const char* name) {
    return Weave__HashString(Weave_String{true, (i32)cstr_len(name), name}, 0, 0);
}

// Leaves the element open: whatever is declared next becomes its child until the caller closes it.
static void open_element(const UIElementDesc* d) {
    Weave__OpenElement();
    ui_element_configure(d, __FILE__, __LINE__);
}

static UISizingAxisDesc grow(void) {
    return {0, 0, WEAVE__SIZING_TYPE_GROW};
}

// Both bounds get the same value, which leaves the layout no room to stretch or shrink the
// element.
static UISizingAxisDesc fixed(f32 v) {
    return {v, v, WEAVE__SIZING_TYPE_FIXED};
}

// Takes a fraction, not a number up to 100: a quarter of the parent is 0.25.
static UISizingAxisDesc percent(f32 fraction) {
    return {fraction, 0, WEAVE__SIZING_TYPE_PERCENT};
}

// A text in the default family; a weight names a styled font id, regular text font id 0. The
// bytes are copied into the UI's frame memory.
static void view_text(String text, const TextStyle* style) {
    Weave_TextElementConfig c = {};
    c.textColor = {style->color.r, style->color.g, style->color.b, style->color.a};
    UIFontIdStyle font = {0, style->weight, 0, 0};
    c.fontId = style->weight ? ui_font_id_pack(&font) : 0;
    c.fontSize = style->size;
    c.letterSpacing = style->spacing;
    c.lineHeight = style->line_height;
    c.wrapMode = WEAVE_TEXT_WRAP_WORDS;
    // The copy lets launcher_view_status release its temporary buffer right after declaring the
    // text; without it the layout would keep a pointer into released memory.
    Weave__OpenTextElement(Weave_String{false, (i32)text.len, ui_frame_copy(text.value, text.len)},
                           Weave__StoreTextElementConfig(c));
}

static void view_cstr(const char* text, const TextStyle* style) {
    view_text(String{text, cstr_len(text)}, style);
}

// Counts as a child, so the parent's gap applies on both sides: in the welcome card a spacer of 4
// sets its neighbours 10 + 4 + 10 = 24 apart.
static void spacer_height(f32 h) {
    UIElementDesc d = {};
    d.height = fixed(h);
    open_element(&d);
    Weave__CloseElement();
}

void launcher_caption(const char* text) {
    view_cstr(text, &CAPTION);
}

// ---- Buttons and fields ----

u32 launcher_button(LauncherState* ls, const char* id, const char* label, ButtonAnim* anim, f32 width, f32 height,
                    f32 label_size, u32 disabled) {
    UISystem* ui = (UISystem*)ls->ui;
    const InputState* in = ls->input;
    LauncherColor bg = DISABLED;
    if (!disabled) {
        // The blend uses the hover and press values stored by the previous call, because the
        // pointer is read only after the element is open; the colour therefore trails the pointer
        // by one frame. Press is blended last, so at a full press the result is GOLD_PRESSED
        // whatever the hover value.
        bg = GOLD;
        if (anim->hover > 0) bg = color_lerp(bg, GOLD_HOVERED, anim->hover);
        if (anim->press > 0) bg = color_lerp(bg, GOLD_PRESSED, anim->press);
        bg.a = 255;
    }
    UIElementDesc d = {};
    d.id = view_id(id);
    d.width = fixed(width);
    d.height = fixed(height);
    d.align_x = WEAVE_ALIGN_X_CENTER;
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    for (f32& r : d.radius) r = 10;
    set_color(d.background, bg);
    // The shadow's alpha grows from 110 at rest to 170 at full hover; a disabled button casts
    // none.
    d.shadows[0] = {{0, 0, 0, disabled ? 0 : 110 + 60 * anim->hover}, 0, 4, 16, 0, 0};
    d.effect = 0.6f;
    open_element(&d);
    UIElementPointerAnimated p;
    ui_element_pointer_animated(&p, ui, d.id, in);
    // Weave_Hovered takes no id and asks about the element now open, so this must stay between the
    // open and the close.
    u32 hovered = in && Weave_Hovered();
    anim->hovered = hovered;
    anim->held = p.down;
    anim->hover = p.hover;
    anim->press = p.press;
    u32 clicked = 0;
    if (!disabled && in) {
        const InputButton* left = &in->keys[INPUT_KEY_MOUSE_LEFT];
        // Remembers where the press began. A press outside stores 0, so dragging onto the button
        // and releasing there is no click.
        if (left->pressed) anim->armed = hovered;
        // Must be read before the next statement clears armed. A press and release arriving in the
        // same frame still count: the line above arms the button and this one sees the release.
        clicked = hovered && left->released && anim->armed;
        // A release ends the press (a release read 2 began another one in the same update).
        if (left->released || !left->down) anim->armed = left->released == 2 ? hovered : 0;
        if (hovered) ls->cursor = QV_CURSOR_HAND;
    } else {
        // Drops a press while the button is disabled or there is no input. If Play becomes ready
        // while the mouse is held down on it, the release does not start the game; a new press is
        // needed.
        anim->armed = 0;
    }
    TextStyle s = {label_size, 600, 0, 0, disabled ? MUTED : INK};
    view_cstr(label, &s);
    Weave__CloseElement();
    return clicked;
}

u32 launcher_text_field(LauncherState* ls, const QvApp* app, UITextBuffer* buf, u32 field, const char* placeholder) {
    UISystem* ui = (UISystem*)ls->ui;
    WuiTextFieldStyle style = {};
    style.placeholder = Weave_String{true, (i32)cstr_len(placeholder), placeholder};
    style.font_size = 15;
    style.height = 40;
    set_color(style.background, WELL);
    set_color(style.border, HAIRLINE);
    WuiTextFieldResult r = wui_text_field(ui, ls->input, app->dt, buf, field, &style);
    // The three id parts must match those the widget uses for its own element, or the box is not
    // found and the cursor keeps its shape over the field.
    Weave_ElementData box = Weave_GetElementData(wui_text_field_id("wui_tf", 0, field));
    if (box.found && ls->input) {
        f32 x = ls->input->x, y = ls->input->y;
        const Weave_BoundingBox& b = box.boundingBox;
        if (x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height) ls->cursor = QV_CURSOR_IBEAM;
    }
    return r.submitted;
}

// ---- Welcome card, status and progress ----

void launcher_view_welcome(LauncherState* ls, const QvApp* app) {
    UIElementDesc d = {};
    d.id = view_id("Welcome");
    d.width = fixed(400);
    d.direction = WEAVE_TOP_TO_BOTTOM;
    for (f32& p : d.padding) p = 24;
    d.child_gap = 10;
    set_color(d.background, PANEL);
    for (f32& r : d.radius) r = 14;
    set_color(d.border_color, HAIRLINE);
    for (f32& w : d.border_width) w = 1;
    d.shadows[0] = {{0, 0, 0, 150}, 0, 12, 36, 0, 0};
    d.effect = 0.6f;
    open_element(&d);
    view_cstr("Welcome to Casmir", &HEADING);
    spacer_height(4);
    // The fields and the button are joined with |=, which does not short-circuit, so every control
    // is still declared after an earlier one reports a submit.
    u32 entered = 0;
    if (!ls->invite_from_download) {
        launcher_caption("INVITE CODE");
        entered |=
            launcher_text_field(ls, app, &ls->invite_field, LAUNCHER_INVITE_FIELD, "paste the code the host sent");
    } else {
        view_cstr("Your invite came with the download. Pick the name you will go by.", &NOTE);
    }
    launcher_caption("YOUR NAME IN CASMIR");
    entered |= launcher_text_field(ls, app, &ls->name_field, LAUNCHER_NAME_FIELD, "letters, digits, _ and -");
    // An empty message adds no element, so the card takes no extra gap. The growing wrapper gives
    // a long message the card's inner width to wrap in.
    if (ls->stop_message[0]) {
        UIElementDesc m = {};
        m.width = grow();
        open_element(&m);
        view_cstr(ls->stop_message, &MESSAGE);
        Weave__CloseElement();
    }
    spacer_height(4);
    // The width is the card's 400 less its padding of 24 on both sides. It is never disabled here;
    // the typed values are handed on as they are.
    entered |= launcher_button(ls, "EnterBtn", "Enter Casmir", &ls->enter_button, 352, 46, 17, 0);
    Weave__CloseElement();
    // Runs after the card is closed, so the element tree is balanced whatever this call does to
    // the state. The dock is drawn later in the same frame and reads the state as it then stands.
    // The invite buffer is passed even when its field was not shown.
    if (entered) launcher_enter(ls, ui_text_buffer_view(&ls->invite_field), ui_text_buffer_view(&ls->name_field));
}

void launcher_view_status(LauncherState* ls) {
    Arena* scratch = thread_temp_arena();
    // The line is built in temporary memory and the scope ends only after view_text has copied it;
    // ending it earlier would hand over released bytes.
    TempScope scope = temp_scope_begin(scratch);
    char* text = (char*)arena_push(scratch, 384, 1, 0);
    StringBuilder sb;
    sb_init(&sb, text, 384);
    switch (ls->state) {
        case LAUNCHER_WELCOME:
            sb_append_cstr(&sb, "The game downloads once you are in.");
            break;
        case LAUNCHER_CHECK_FILES:
            sb_fmt(&sb, "Checking the files on this PC  % of %", FMT_ARGS(ls->checked_count, ls->entry_count));
            break;
        case LAUNCHER_READY:
            sb_fmt(&sb, "Ready. Playing as %, build %.", FMT_ARGS(ls->name, ls->build_version));
            break;
        case LAUNCHER_STOPPED:
            sb_append_cstr(&sb, ls->stop_message);
            break;
        default:
            // The default case serves every remaining stage. A download with nothing to fetch also
            // falls to status_text, which avoids showing a count out of zero.
            if (ls->state == LAUNCHER_DOWNLOAD && ls->bytes_to_fetch > 0) {
                sb_fmt(&sb, "Downloading  % of %",
                       FMT_ARGS(fmt_arg_size(launcher_progress_bytes(ls)), fmt_arg_size(ls->bytes_to_fetch)));
                char note[256];
                // The note is appended to the same line only when launcher_retry_note reports one.
                if (launcher_retry_note(ls, note, sizeof note)) sb_fmt(&sb, "  %", FMT_ARGS((const char*)note));
            } else {
                sb_append_cstr(&sb, ls->status_text);
            }
            break;
    }
    TextStyle s = {14, 0, 0, 19, ls->state == LAUNCHER_STOPPED ? ERROR : MUTED};
    UIElementDesc d = {};
    d.id = view_id("Status");
    d.width = grow();
    open_element(&d);
    view_text(String{sb_cstr(&sb), (u32)sb_len(&sb)}, &s);
    Weave__CloseElement();
    temp_scope_end(scope);
}

f32 launcher_progress_fraction(const LauncherState* ls) {
    switch (ls->state) {
        case LAUNCHER_CHECK_FILES:
            // An empty list gives 0 instead of dividing by zero; 30 checked of 120 gives 0.25.
            return ls->entry_count ? (f32)ls->checked_count / (f32)ls->entry_count : 0;
        case LAUNCHER_DOWNLOAD:
            // Nothing to fetch counts as complete, so the bar is full. The division is done in f64
            // because f32 cannot hold large byte counts exactly.
            return ls->bytes_to_fetch ? (f32)((f64)launcher_progress_bytes(ls) / (f64)ls->bytes_to_fetch) : 1;
        case LAUNCHER_READY:
        case LAUNCHER_STARTED:
            return 1;
        case LAUNCHER_WELCOME:
        case LAUNCHER_STOPPED:
            return 0;
        default:
            // Any stage not listed has no measure, and the negative value makes
            // launcher_view_progress sweep.
            return -1;
    }
}

void launcher_view_progress(LauncherState* ls, const QvApp* app) {
    f32 p = launcher_progress_fraction(ls);
    f32 start = 0, end;
    if (p >= 0) {
        // Caps the fill at the full bar should more bytes be counted than were expected.
        end = p < 1 ? p : 1;
    } else {
        f32 sweep = 0.6f * app->time;
        // s runs from 0 to 1.22 and restarts, moving a segment 0.22 wide. At s = 0.61 it covers
        // 0.39 to 0.61; at s = 1.1 it is cut to 0.88 to 1. The extra 0.22 lets it slide out
        // completely on the right before it starts again on the left.
        f32 s = (sweep - floorf(sweep)) * 1.22f;
        start = s - 0.22f > 0 ? s - 0.22f : 0;
        end = s < 1 ? s : 1;
    }
    UIElementDesc bar = {};
    bar.id = view_id("Bar");
    bar.width = grow();
    bar.height = fixed(6);
    set_color(bar.background, WELL);
    for (f32& r : bar.radius) r = 3;
    open_element(&bar);
    // An element without a colour that pushes the fill to its start. With measured progress the
    // start is 0, so it takes no width.
    UIElementDesc lead = {};
    lead.width = percent(start);
    lead.height = grow();
    open_element(&lead);
    Weave__CloseElement();
    UIElementDesc fill = {};
    fill.width = percent(end - start > 0 ? end - start : 0);
    fill.height = grow();
    set_color(fill.background, GOLD);
    for (f32& r : fill.radius) r = 3;
    open_element(&fill);
    Weave__CloseElement();
    Weave__CloseElement();
}

// ---- The window ----

void launcher_view(LauncherState* ls, const QvApp* app) {
    // Must come before any control is declared, since a hovered button or field replaces it;
    // otherwise last frame's hand would stay.
    ls->cursor = QV_CURSOR_ARROW;
    UIElementDesc root = {};
    root.id = view_id("Root");
    root.width = grow();
    root.height = grow();
    root.direction = WEAVE_TOP_TO_BOTTOM;
    open_element(&root);

    UIElementDesc stage = {};
    stage.id = view_id("Stage");
    stage.width = grow();
    stage.height = grow();
    stage.padding[0] = stage.padding[1] = 56;
    stage.padding[2] = 48;
    stage.align_y = WEAVE_ALIGN_Y_CENTER;
    open_element(&stage);
    UIElementDesc title = {};
    title.id = view_id("Title");
    title.width = grow();
    title.direction = WEAVE_TOP_TO_BOTTOM;
    title.child_gap = 2;
    open_element(&title);
    view_cstr("EVERY PATH ENDS IN", &TITLE_1);
    view_cstr("CASMIR", &TITLE_2);
    Weave__CloseElement();
    if (ls->state == LAUNCHER_WELCOME) launcher_view_welcome(ls, app);
    Weave__CloseElement();

    UIElementDesc dock = {};
    dock.id = view_id("Dock");
    dock.width = grow();
    dock.height = fixed(116);
    dock.padding[0] = dock.padding[1] = 56;
    dock.child_gap = 32;
    dock.align_y = WEAVE_ALIGN_Y_CENTER;
    set_color(dock.background, PANEL);
    set_color(dock.border_color, HAIRLINE);
    dock.border_width[2] = 1;  // the top side
    open_element(&dock);
    UIElementDesc column = {};
    column.width = grow();
    column.direction = WEAVE_TOP_TO_BOTTOM;
    column.child_gap = 12;
    open_element(&column);
    launcher_view_status(ls);
    launcher_view_progress(ls, app);
    Weave__CloseElement();
    if (ls->state == LAUNCHER_STOPPED) {
        if (launcher_button(ls, "RetryBtn", "Try again", &ls->retry_button, 220, 60, 20, 0)) launcher_try_again(ls);
    } else {
        // The state is read here, after the welcome card has run, so a change made there already
        // decides which button appears.
        u32 ready = ls->state == LAUNCHER_READY;
        if (launcher_button(ls, "PlayBtn", "Play", &ls->play_button, 220, 60, 24, !ready) && ready)
            launcher_start_game(ls);
    }
    Weave__CloseElement();
    Weave__CloseElement();
}
