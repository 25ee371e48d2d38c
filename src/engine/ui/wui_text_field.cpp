// The text field widget: focus, keyboard and pointer editing, layout, and the field's elements.
#include "engine/ui/wui_text_field.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/utf8.h"

// ---- Platform text input ----

static void text_input_begin(UISystem* ui, UITextBuffer* buf, u32 max_length) {
    // Target and ops sit in the UISystem, one pair for the whole UI, so a field that begins text
    // input takes them over from the field before. That is why wui_text_field_focus compares the
    // target's buffer with its own before it updates the limit.
    ui->text_edit_target = UITextEditTarget{buf, max_length};
    ui_text_edit_ops_fill(&ui->text_edit_ops, &ui->text_edit_target);
    qv_text_input_begin(&ui->text_edit_ops);
    // Marks that a field took the text input this frame, so a field that loses the focus to it in
    // the same frame leaves the input on.
    ui->text_input_active = 1;
}

// ---- Frame state ----

struct WuiField {
    UISystem* ui;
    const InputState* input;
    f32 dt;
    UITextBuffer* buf;
    // Seeds every element id of the field and is the value kept in buf->focus_id; 0 is never
    // recognised there as already focused.
    u32 id;
    WuiTextFieldStyle s;  // with the defaults filled in
    u64 font;
    u16 font_id;
    f32 lh;       // line height of the field's lines
    f32 font_lh;  // the font's own line height at the size
    f32 align;    // 0, 0.5 or 1
    f32 row[4];   // x, y, w, h of the previous layout's row
    u32 menu_found;
    f32 menu[4];
    // All are worked out anew for each call. just_focused is set only by take_focus, and over_menu
    // needs the menu's box from the previous layout.
    u32 focused, just_focused, hovered, pressed, over_menu;
    // Set at the end of wui_text_field_body, once scrolling is settled, so lines, marks, handles
    // and menu have to come after it. In a multiline field voff already contains -scroll_y.
    f32 voff, hoff;  // the content's offset inside the row
    WuiTextFieldResult result;
};

// The name tells the parts of a field apart, offset numbers repeated parts such as lines or
// buttons, and id separates one field from another. The same three values have to give the same id
// in each frame, because the row and menu boxes are looked up by it from the previous layout.
Weave_ElementId wui_text_field_id(const char* name, u32 offset, u32 id) {
    return Weave__HashString(Weave_String{true, (i32)strlen(name), name}, offset, id);
}

// Four zeros count as "not given" and yield the default, so {0, 0, 0, 0} cannot be used to ask for
// an invisible colour, while {0, 0, 0, 255} is kept as black. One non-zero component is enough to
// keep all four as given.
static void color_or(f32 out[4], const f32 given[4], f32 r, f32 g, f32 b, f32 a) {
    if (given[0] != 0 || given[1] != 0 || given[2] != 0 || given[3] != 0) {
        memcpy(out, given, 4 * sizeof(f32));
        return;
    }
    out[0] = r, out[1] = g, out[2] = b, out[3] = a;
}

// Zero means unset for size, height, radius and horizontal padding: a radius of 0 becomes 10.
// Vertical padding differs, as 0 is kept and only negative values are raised to it. Fields not
// named here, such as line_height and max_length, pass through unchanged.
static void style_defaults(WuiTextFieldStyle* s, const WuiTextFieldStyle* given) {
    *s = *given;
    if (s->font_size <= 0) s->font_size = 17;
    if (s->height <= 0) s->height = 44;
    if (s->corner_radius <= 0) s->corner_radius = 10;
    if (s->padding_x <= 0) s->padding_x = 12;
    if (s->padding_y < 0) s->padding_y = 0;
    color_or(s->background, given->background, 32, 32, 40, 255);
    color_or(s->border, given->border, 90, 90, 110, 255);
    color_or(s->text_color, given->text_color, 235, 235, 240, 255);
    color_or(s->placeholder_color, given->placeholder_color, 140, 140, 150, 255);
    color_or(s->caret_color, given->caret_color, 0, 122, 255, 255);
    color_or(s->selection_color, given->selection_color, 0, 122, 255, 90);
}

// The upper 32 bits of a font or family value tell whether it is set. A set font is used as it is
// only while weight, italic and stretch are all unset; with any of them given, the choice is made
// from font_family and s->font plays no part.
static u64 field_font(UISystem* ui, const WuiTextFieldStyle* s) {
    if ((s->font >> 32) && !s->font_weight && !s->italic && !s->font_stretch) return s->font;
    UIFontSelection select = {0, s->font_family >> 32 ? s->font_family : 0, s->font_weight, s->italic ? 1u : 0u,
                              s->font_stretch};
    return ui_font_select(ui, &select);
}

static Weave_Color weave_color(const f32 c[4]) {
    return Weave_Color{c[0], c[1], c[2], c[3]};
}

// One text element of the field's font; the bytes are copied into frame memory.
static void field_text(const WuiField* f, const char* text, u32 length, const f32 color[4], f32 size, i32 wrap,
                       i32 align) {
    Weave_TextElementConfig c = {};
    c.textColor = weave_color(color);
    c.fontId = f->font_id;
    c.fontSize = size;
    c.letterSpacing = f->s.letter_spacing;
    c.lineHeight = f->lh;
    c.wrapMode = wrap;
    c.textAlignment = align;
    Weave__OpenTextElement(Weave_String{false, (i32)length, ui_frame_copy(text, length)},
                           Weave__StoreTextElementConfig(c));
}

// Each call needs its own Weave__CloseElement; whatever is opened in between becomes a child. The
// configuration applies to the element just opened, so it has to follow the open directly.
static void open_element(const UIElementDesc* d) {
    Weave__OpenElement();
    ui_element_configure(d, __FILE__, __LINE__);
}

// Minimum and maximum are the same, so the layout can neither stretch nor shrink the box.
static void fixed(UIElementDesc* d, f32 w, f32 h) {
    d->width = {w, w, WEAVE__SIZING_TYPE_FIXED};
    d->height = {h, h, WEAVE__SIZING_TYPE_FIXED};
}

// A floating box in the row (or the root) that the pointer passes through.
static void floating_box(UIElementDesc* d, f32 x, f32 y, i16 z, u32 to_root) {
    // The offset is measured from the top left corner of the open element, or from that of the
    // root when to_root is set. Root boxes are not clipped, which lets handles and the magnifier
    // reach outside the field.
    d->floating.offset = {x, y};
    d->floating.zIndex = z;
    d->floating.attachTo = to_root ? WEAVE_ATTACH_TO_ROOT : WEAVE_ATTACH_TO_PARENT;
    d->floating.attachElement = WEAVE_ATTACH_POINT_LEFT_TOP;
    d->floating.attachParent = WEAVE_ATTACH_POINT_LEFT_TOP;
    d->floating.pointerCaptureMode = 1;
    d->floating.clipToParent = to_root ? 0 : 1;
    d->hit_test_mode = 1;
}

// A childless box, opened and closed here, so it can be called in the middle of building another
// element. x and y follow the rule of floating_box: local to the open element, or root coordinates
// with to_root.
static void rect(Weave_ElementId id, f32 x, f32 y, f32 w, f32 h, const f32 color[4], f32 radius, i16 z, u32 to_root) {
    UIElementDesc d = {};
    d.id = id;
    fixed(&d, w, h);
    floating_box(&d, x, y, z, to_root);
    memcpy(d.background, color, sizeof d.background);
    for (f32& r : d.radius) r = radius;
    open_element(&d);
    Weave__CloseElement();
}

// ---- Body: focus, input, layout, scrolling ----

static void blur(WuiField* f) {
    // Clears the buffer's focus and this frame's copy together, so the later steps of the same
    // call already see the field as unfocused. The platform's text input is left running; each
    // caller decides whether to end it.
    ui_text_buffer_blur(f->buf);
    f->focused = 0;
}

static void take_focus(WuiField* f) {
    // Storing the id in the buffer is what lets the next frame's wui_text_field_focus find the
    // field focused again.
    ui_text_buffer_focus(f->buf, f->id);
    text_input_begin(f->ui, f->buf, f->s.max_length);
    f->focused = 1;
    f->just_focused = 1;
}

static void wui_text_field_focus(WuiField* f) {
    UITextBuffer* buf = f->buf;
    u32 on = qv_text_input_active();
    // Focus is not remembered in the widget but derived each frame: the buffer must name this id
    // and the platform's text input must still be on. If the input was ended elsewhere, the next
    // line drops the buffer's stale focus.
    f->focused = f->id != 0 && buf->focus_id == f->id && on;
    if (f->id != 0 && buf->focus_id == f->id && !on) ui_text_buffer_blur(buf);
    // The caller may change the limit while the field holds the focus.
    if (f->focused && f->ui->text_edit_target.buf == buf) f->ui->text_edit_target.max_length = f->s.max_length;
    // Runs before the test for a press, so it needs no pointer. After Escape, a submit or a press
    // outside has blurred the field, the next call takes the focus back here.
    if (f->s.keep_focus && !f->focused) take_focus(f);
    if (!f->pressed) return;
    if (f->hovered && !f->focused) {
        take_focus(f);
    } else if (!f->hovered && f->focused && !f->over_menu) {
        // The menu lies outside the field's own box, so a press on it is not a hover of the field.
        // Without the over_menu test that press would blur the field, and the menu would be gone
        // before its button could see it.
        blur(f);
        // The press may have given another field the focus in this frame already.
        if (!f->ui->text_input_active) qv_text_input_end();
    }
}

static void wui_text_field_keys(WuiField* f) {
    UITextBuffer* buf = f->buf;
    const InputState* in = f->input;
    // Escape is handled before the editing keys, so other keys pressed in the same frame are
    // dropped and neither changed nor submitted is set here.
    if (in->keys[INPUT_KEY_ESCAPE].pressed) {
        blur(f);
        qv_text_input_end();
        return;
    }
    if (ui_text_buffer_handle_keys(buf, f->ui, in, nullptr, f->s.max_length, f->dt)) f->result.changed = 1;
    if (buf->focus_id != f->id) {
        f->focused = 0;  // another buffer holds the UI's focus slot
        return;
    }
    if (!in->keys[INPUT_KEY_ENTER].pressed) return;
    // In a single-line field Enter submits and gives up the focus. In a multiline field with
    // enter_submits, Enter submits but keeps the focus, and Shift+Enter breaks the line. Without
    // enter_submits both break the line. Submitting leaves the text in the buffer for the caller.
    u32 shift = in->keys[INPUT_KEY_LEFT_SHIFT].down || in->keys[INPUT_KEY_RIGHT_SHIFT].down;
    if (!f->s.multiline) {
        f->result.submitted = 1;
        blur(f);
        qv_text_input_end();
    } else if (!f->s.enter_submits || shift) {
        // The selection goes even when the line break then does not fit.
        if (ui_text_buffer_has_selection(buf)) f->result.changed = 1;
        ui_text_buffer_delete_selection(buf);
        if (ui_text_buffer_insert_codepoint(buf, '\n', f->s.max_length)) f->result.changed = 1;
    } else {
        f->result.submitted = 1;
    }
}

static void wui_text_field_scroll(WuiField* f) {
    UITextBuffer* buf = f->buf;
    f32 w = f->row[2], h = f->row[3];
    if (f->s.multiline) {
        i32 line;
        f32 x;
        ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, buf->caret, &line, &x);
        // Before the first layout the row has no height yet; the view then counts as one line
        // high.
        f32 v = h > 0 ? h : f->lh;
        f32 top = (f32)line * f->lh;
        if (top < buf->scroll_y) buf->scroll_y = top;
        if (top + f->lh > buf->scroll_y + v) buf->scroll_y = top + f->lh - v;
        // After lines were removed, the old offset could leave a gap below the last line. Five
        // lines of 20 in a view of 60 allow at most 40; text shorter than the view allows only 0.
        f32 most = (f32)buf->lines.count * f->lh - v;
        if (buf->scroll_y > (most > 0 ? most : 0)) buf->scroll_y = most > 0 ? most : 0;
        if (buf->scroll_y < 0) buf->scroll_y = 0;
    } else if (w > 0) {
        // Skipped while the row's width is still 0, as there is no view to fit the caret into
        // before the first layout.
        ui_text_buffer_scroll_to_caret(buf, f->ui, f->font, f->s.font_size, w);
    }
}

// Has to run while the field's outer element is open and before the row is opened, since
// Weave_Hovered asks about the open element. The order inside matters too: old boxes, font, line
// layout, focus, pointer, keys, a second layout after an edit, scrolling, and last the offsets.
// Position and size come from the previous layout, so a resized field wraps to its new width one
// frame later.
static void wui_text_field_body(WuiField* f) {
    UITextBuffer* buf = f->buf;
    UISystem* ui = f->ui;
    const WuiTextFieldStyle* s = &f->s;
    // Boxes from the previous layout.
    Weave_ElementData row = Weave_GetElementData(wui_text_field_id("wui_tf_row", 0, f->id));
    // In the field's first frame nothing is found and the row stays all zero, which the width and
    // height tests further down allow for.
    if (row.found) {
        f->row[0] = row.boundingBox.x, f->row[1] = row.boundingBox.y;
        f->row[2] = row.boundingBox.width, f->row[3] = row.boundingBox.height;
    }
    if (buf->menu) {
        Weave_ElementData menu = Weave_GetElementData(wui_text_field_id("wui_tf_menu", 0, f->id));
        f->menu_found = menu.found;
        f->menu[0] = menu.boundingBox.x, f->menu[1] = menu.boundingBox.y;
        f->menu[2] = menu.boundingBox.width, f->menu[3] = menu.boundingBox.height;
        // Has to be known before wui_text_field_focus and the pointer step, which both treat a
        // press on the menu as not meant for the text.
        if (f->input && menu.found) {
            f32 px = f->input->x, py = f->input->y;
            f->over_menu =
                px >= f->menu[0] && px <= f->menu[0] + f->menu[2] && py >= f->menu[1] && py <= f->menu[1] + f->menu[3];
        }
    }
    // Font and line height.
    f->font = field_font(ui, s);
    // The layout's font id is the low 16 bits of the 64-bit font value.
    f->font_id = (u16)(u32)f->font;
    UIFontMetrics m = ui_font_metrics(ui, f->font >> 32 ? f->font : 0, s->font_size);
    // Without usable metrics the line height is taken as 1.2 times the size, so size 17 gives
    // 20.4. A line_height in the style replaces it for spacing, but font_lh still sets the caret's
    // height.
    f->font_lh = m.line_height > 0 ? m.line_height : 1.2f * s->font_size;
    f->lh = s->line_height > 0 ? s->line_height : f->font_lh;
    // Buffer settings and lines.
    buf->masked = s->masked;
    // The buffer functions are not given the style, so these settings travel through the buffer
    // and must be written before the layout call below.
    buf->letter_spacing = s->letter_spacing;
    f->align = s->align == 1 ? 0.5f : (s->align == 2 ? 1.0f : 0.0f);
    buf->align = f->align;
    buf->box_width = f->row[2];
    // A single-line field passes 0 as its width, since its text scrolls sideways instead of
    // wrapping.
    ui_text_buffer_layout(buf, ui, f->font, s->font_size, s->multiline ? f->row[2] : 0, s->multiline);
    f->result.content_height = (f32)buf->lines.count * f->lh;
    // A single line is centred in a taller row: with a row 44 high and a line of 20, the anchor
    // lies 12 below the row's top. Otherwise it is the top of the row.
    f32 anchor_y = !s->multiline && f->row[3] > f->lh ? f->row[1] + (f->row[3] - f->lh) / 2 : f->row[1];
    ui_text_buffer_set_input_anchor(buf, ui, f->font, f->row[0], anchor_y, f->lh, s->font_size);
    // Focus, pointer, keys.
    f->hovered = f->input && Weave_Hovered();
    f->pressed = f->input && f->input->keys[INPUT_KEY_MOUSE_LEFT].pressed;
    // Comes before the pointer step so that the press which gives the field its focus is also
    // passed on as a press in the text, in the same frame.
    wui_text_field_focus(f);
    const InputState* in = f->input;
    if (f->focused && in) {
        UITextPointerInput p = {};
        // Turns the pointer's position into one inside the scrolled content: pointer at 150, row
        // at 40 and scroll_x 25 give 135.
        p.x = in->x - f->row[0] + buf->scroll_x;
        p.y = in->y - f->row[1] + buf->scroll_y;
        p.view_w = f->row[2];
        p.view_h = f->row[3];
        for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) p.touch |= in->touches[i].active;
        p.word_on_long_press = f->just_focused;
        p.extend = in->keys[INPUT_KEY_LEFT_SHIFT].down || in->keys[INPUT_KEY_RIGHT_SHIFT].down;
        p.pressed = f->pressed && f->hovered && !f->over_menu;
        // A release read 1 leaves the button up after this update, also when its press came in the
        // same update (the input keeps `down` set until the next one); 2 is a release and a new press.
        const InputButton* left = &in->keys[INPUT_KEY_MOUSE_LEFT];
        p.down = left->down && left->released != 1;
        p.released = left->released != 0;
        p.dt = f->dt;
        ui_text_buffer_pointer(buf, ui, f->font, s->font_size, f->lh, s->multiline, &p);
    }
    if (f->focused && in) wui_text_field_keys(f);
    // An edit closes the menu here, before wui_text_field decides whether to build it this frame.
    if (f->result.changed) buf->menu = 0;
    if (f->result.changed) {
        // Edits change the lines the marks and the caret are placed on.
        ui_text_buffer_layout(buf, ui, f->font, s->font_size, s->multiline ? f->row[2] : 0, s->multiline);
        f->result.content_height = (f32)buf->lines.count * f->lh;
    }
    // Follows the caret only while focused, and after the second layout, because it reads the
    // caret's line and the line count from the buffer.
    if (f->focused) wui_text_field_scroll(f);
    // Offsets of the content inside the row.
    f->voff = s->multiline ? -buf->scroll_y : (f->row[3] - f->lh) / 2;
    // The first line's x is the shift that alignment gave a single line. Multiline text gets 0,
    // because there each line brings its own indent as a spacer.
    f32 first_x = !s->multiline && buf->lines.count ? buf->lines.data[0].x : 0;
    // This is the exact opposite of the placeholder test in wui_text_field_lines; change both
    // together, or text is drawn with the placeholder's offset.
    if (f->focused || buf->content.length || s->placeholder.length <= 0) {
        f->hoff = -buf->scroll_x + first_x;
    } else {
        f32 pw = ui_text_width(ui, f->font, s->placeholder.chars, (u32)s->placeholder.length, s->font_size,
                               s->letter_spacing);
        // Aligns a single-line placeholder by its own width: 80 wide, centred in a row of 200, it
        // starts at 60. One wider than the row would give a negative shift, so 0 is used and its
        // beginning stays visible. In a multiline field the text element does the aligning.
        f32 shift = (f->row[2] - pw) * f->align;
        f->hoff = -buf->scroll_x + (s->multiline ? 0 : (shift > 0 ? shift : 0));
    }
}

// ---- Lines: the text or the placeholder ----

static void wui_text_field_lines(WuiField* f) {
    UITextBuffer* buf = f->buf;
    const WuiTextFieldStyle* s = &f->s;
    u32 placeholder = !f->focused && !buf->content.length && s->placeholder.length > 0;
    UIElementDesc d = {};
    d.id = wui_text_field_id("wui_tf_content", 0, f->id);
    floating_box(&d, f->hoff, f->voff, 0, 0);
    d.direction = WEAVE_TOP_TO_BOTTOM;
    // The fixed width gives the placeholder something to wrap and align against.
    if (placeholder && s->multiline) d.width = {f->row[2], f->row[2], WEAVE__SIZING_TYPE_FIXED};
    open_element(&d);
    f32 size = floorf(s->font_size);
    if (placeholder) {
        i32 align = s->align == 1 ? WEAVE_TEXT_ALIGN_CENTER : (s->align == 2 ? WEAVE_TEXT_ALIGN_RIGHT : 0);
        field_text(f, s->placeholder.chars, (u32)s->placeholder.length, s->placeholder_color, size,
                   s->multiline ? WEAVE_TEXT_WRAP_WORDS : WEAVE_TEXT_WRAP_NONE, s->multiline ? align : 0);
    } else if (!s->multiline) {
        String text = ui_text_buffer_display_range(buf, 0, (i32)buf->content.length);
        field_text(f, text.value, text.len, s->text_color, size, WEAVE_TEXT_WRAP_NONE, 0);
    } else {
        // The buffer's layout has already broken the text, so each line becomes an element of its
        // own with wrapping off. A second wrapping here could disagree with the lines that marks
        // and caret are placed by.
        for (u32 k = 0; k < buf->lines.count; k++) {
            const UITextLine line = buf->lines.data[k];
            UIElementDesc ld = {};
            ld.id = wui_text_field_id("wui_tf_line", k, f->id);
            // The fixed height keeps line k at k * lh, even when the line is empty, which is what
            // spans and the caret count on.
            ld.height = {f->lh, f->lh, WEAVE__SIZING_TYPE_FIXED};
            open_element(&ld);
            // The empty box in front of the text pushes it right by the line's alignment indent.
            if (line.x > 0) {
                UIElementDesc spacer = {};
                spacer.width = {line.x, line.x, WEAVE__SIZING_TYPE_FIXED};
                open_element(&spacer);
                Weave__CloseElement();
            }
            String text = ui_text_buffer_display_range(buf, (i32)line.start, (i32)line.end);
            field_text(f, text.value, text.len, s->text_color, size, WEAVE_TEXT_WRAP_NONE, 0);
            Weave__CloseElement();
        }
    }
    Weave__CloseElement();
}

// ---- Marks: selection, composition underline, caret ----

// One rectangle per line of [lo, hi), `height` high and `dy` below the line's top.
static void spans(WuiField* f, const char* name, i32 lo, i32 hi, f32 height, f32 dy, const f32 color[4], f32 radius) {
    UITextBuffer* buf = f->buf;
    i32 line_lo, line_hi;
    f32 x_lo, x_hi;
    ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, lo, &line_lo, &x_lo);
    ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, hi, &line_hi, &x_hi);
    for (i32 k = line_lo; k <= line_hi && k < (i32)buf->lines.count; k++) {
        const UITextLine* line = &buf->lines.data[k];
        f32 x0 = k == line_lo ? x_lo : line->x;
        f32 x1 = k == line_hi ? x_hi : line->x + line->width;
        if (x0 >= x1) continue;
        // The line number is part of the id, and the name keeps selection and underline apart when
        // both lie on one line.
        rect(wui_text_field_id(name, (u32)k, f->id), x0 - buf->scroll_x, (f32)k * f->lh + f->voff + dy, x1 - x0, height,
             color, radius, 1, 0);
    }
}

static void wui_text_field_marks(WuiField* f) {
    UITextBuffer* buf = f->buf;
    if (ui_text_buffer_has_selection(buf)) {
        spans(f, "wui_tf_sel", ui_text_buffer_selection_start(buf), ui_text_buffer_selection_end(buf), f->lh, 0,
              f->s.selection_color, 2);
    }
    // A negative start or an empty range means nothing is being composed. The underline is 2 high
    // and fills the bottom of the line, so with a line of 20 it starts at 18.
    if (buf->composition_start >= 0 && buf->composition_start < buf->composition_end) {
        spans(f, "wui_tf_mark", buf->composition_start, buf->composition_end, 2, f->lh - 2, f->s.text_color, 0);
    }
    if (ui_text_buffer_has_selection(buf)) return;
    f32 alpha = ui_text_buffer_caret_alpha(buf, f->dt);
    // The wake-up is requested before the alpha test, so it also happens in a frame where the
    // caret is too faint to be drawn.
    ui_wake_in(f->ui, ui_text_buffer_caret_steady(buf));
    if (alpha < 0.01f) return;
    i32 line;
    f32 x;
    ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, buf->caret, &line, &x);
    // The blink's alpha replaces the style's: 0.5 gives 127, and caret_color[3] is not used here.
    f32 color[4] = {f->s.caret_color[0], f->s.caret_color[1], f->s.caret_color[2], floorf(alpha * 255)};
    // The caret has the font's height, centred in the line: a line of 30 with a font height of 20
    // puts it 5 below the line's top. Its z of 2 lifts it above the marks at 1.
    rect(wui_text_field_id("wui_tf_caret", 0, f->id), x - buf->scroll_x,
         (f32)line * f->lh + f->voff + (f->lh - f->font_lh) / 2, 2, f->font_lh, color, 1, 2, 0);
}

// ---- Handles and menu ----

static void wui_text_field_handles(WuiField* f) {
    UITextBuffer* buf = f->buf;
    i32 ls, le;
    f32 xs, xe;
    ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, ui_text_buffer_selection_start(buf), &ls, &xs);
    ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, ui_text_buffer_selection_end(buf), &le, &xe);
    // Handles attach to the root, so unlike the marks they need the row's origin added. They must
    // not sit in the row, whose clipping would cut off the knobs above the first and below the
    // last line.
    f32 ys = (f32)ls * f->lh + f->row[1] + f->voff, ye = (f32)le * f->lh + f->row[1] + f->voff;
    xs += f->row[0] - buf->scroll_x;
    xe += f->row[0] - buf->scroll_x;
    const f32* c = f->s.caret_color;
    // Each handle is a bar 2 wide and a knob of 12, moved left by 1 and 6 to centre them on the
    // selection's edge. The start knob sits above its line, the end knob below.
    rect(wui_text_field_id("wui_tf_h", 0, f->id), xs - 1, ys, 2, f->lh, c, 0, 30, 1);
    rect(wui_text_field_id("wui_tf_h", 1, f->id), xs - 6, ys - 12, 12, 12, c, 6, 30, 1);
    rect(wui_text_field_id("wui_tf_h", 2, f->id), xe - 1, ye, 2, f->lh, c, 0, 30, 1);
    rect(wui_text_field_id("wui_tf_h", 3, f->id), xe - 6, ye + f->lh, 12, 12, c, 6, 30, 1);
}

// One menu button; 1 when the pointer went down on it this frame.
static u32 menu_button(WuiField* f, const char* label, u32 index) {
    UIElementDesc d = {};
    d.id = wui_text_field_id("wui_tf_mbtn", index, f->id);
    d.padding[0] = d.padding[1] = 12;
    d.padding[2] = d.padding[3] = 7;
    for (f32& r : d.radius) r = 6;
    open_element(&d);
    // Asked between opening and closing the button, because Weave_Hovered refers to the element
    // that is open.
    u32 hit = f->input && f->input->keys[INPUT_KEY_MOUSE_LEFT].pressed && Weave_Hovered();
    const f32 white[4] = {235, 235, 240, 255};
    Weave_TextElementConfig c = {};
    c.textColor = weave_color(white);
    c.fontId = f->font_id;
    c.fontSize = 15;
    c.wrapMode = WEAVE_TEXT_WRAP_NONE;
    Weave__OpenTextElement(Weave_String{true, (i32)strlen(label), label}, Weave__StoreTextElementConfig(c));
    Weave__CloseElement();
    return hit;
}

static void wui_text_field_menu(WuiField* f) {
    UITextBuffer* buf = f->buf;
    u32 selection = ui_text_buffer_has_selection(buf);
    u32 copies = selection && !buf->masked;  // a masked text is never copied out
    // The size comes from the menu's previous layout. In the frame where it first appears there is
    // none, so 160 by 40 stands in.
    f32 mw = f->menu_found ? f->menu[2] : 160, mh = f->menu_found ? f->menu[3] : 40;
    i32 line;
    f32 ax;
    if (selection) {
        i32 ls, le;
        f32 xs, xe;
        ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, ui_text_buffer_selection_start(buf), &ls,
                                      &xs);
        ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, ui_text_buffer_selection_end(buf), &le, &xe);
        line = ls < le ? ls : le;
        // Halfway between the two ends of the selection, also when they lie on different lines.
        ax = f->row[0] - buf->scroll_x + (xs + xe) / 2;
    } else {
        ui_text_buffer_caret_position(buf, f->ui, f->font, f->s.font_size, buf->caret, &line, &ax);
        ax += f->row[0] - buf->scroll_x;
    }
    f32 t = (f32)line * f->lh + f->row[1] + f->voff;
    // Above the line if that leaves 10 to the top edge, else below it. With a menu 40 high, a line
    // at 200 puts it at 150; a line of 20 at 50 would give 0, so it goes to 80.
    f32 y = t - 10 - mh >= 10 ? t - 10 - mh : t + f->lh + 10;
    // Keeps the menu 10 away from both sides: 160 wide on a UI of 400, its centre stays between 90
    // and 310. If the UI is too narrow for both margins, the right one wins.
    f32 cx = fminf((f32)f->ui->width - 10 - mw / 2, fmaxf(mw / 2 + 10, ax));
    UIElementDesc d = {};
    d.id = wui_text_field_id("wui_tf_menu", 0, f->id);
    // Set by hand rather than with floating_box, whose pass-through setting would send presses on
    // the menu to what lies beneath. Its z of 50 puts it above handles and magnifier.
    d.floating.offset = {cx - mw / 2, y};
    d.floating.zIndex = 50;
    d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
    for (f32& p : d.padding) p = 4;
    d.child_gap = 2;
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    const f32 bg[4] = {44, 44, 52, 245}, line_color[4] = {90, 90, 110, 255};
    memcpy(d.background, bg, sizeof bg);
    for (f32& r : d.radius) r = 8;
    memcpy(d.border_color, line_color, sizeof line_color);
    for (f32& w : d.border_width) w = 1;
    open_element(&d);
    // Counts only the buttons actually built, because && skips the increment for the others. Paste
    // is therefore 2 after Cut and Copy, but 0 when they are absent.
    u32 index = 0;
    // Read before the buttons run, since Cut changes caret and anchor.
    i32 lo = ui_text_buffer_selection_start(buf), hi = ui_text_buffer_selection_end(buf);
    if (copies && menu_button(f, "Cut", index++)) {
        // The copy must come before the deletion, which removes the selected text. The field's
        // lines were already built by now, so the shorter text shows from the next call on; the
        // anchor of -1 leaves no selection behind.
        ui_text_buffer_copy_selection(buf);
        ui_text_buffer_delete_range(buf, lo, hi);
        buf->caret = lo;
        buf->anchor = -1;
        f->result.changed = 1;
        buf->menu = 0;
    }
    if (copies && menu_button(f, "Copy", index++)) {
        ui_text_buffer_copy_selection(buf);
        buf->menu = 0;
    }
    if (menu_button(f, "Paste", index++)) {
        // What Control+V and typing keep: no line break, tab or control character.
        if (ui_text_buffer_paste(buf, ui_text_char_accepted, f->s.max_length)) f->result.changed = 1;
        // The menu closes whether or not anything could be pasted.
        buf->menu = 0;
    }
    u32 all = selection && lo == 0 && hi == (i32)buf->content.length;
    // Offered only if there is text and not all of it is selected. It leaves the menu open, so an
    // unmasked field can offer Cut and Copy for the new selection in the next frame.
    if (buf->content.length && !all && menu_button(f, "Select All", index++)) {
        buf->anchor = 0;
        buf->caret = (i32)buf->content.length;
    }
    Weave__CloseElement();
}

// Runs apart from wui_text_field, so it works out font and line height itself. It needs the same
// id and style as the field, whose row box it looks up from the previous layout, and reads the
// lines and loupe position left in the buffer.
void wui_text_field_magnifier(UISystem* ui, UITextBuffer* buf, u32 id, const WuiTextFieldStyle* style, f32 opacity) {
    if (!ui || !buf || !style) return;
    WuiField f = {};
    f.ui = ui;
    f.buf = buf;
    f.id = id;
    style_defaults(&f.s, style);
    f.font = field_font(ui, &f.s);
    f.font_id = (u16)(u32)f.font;
    UIFontMetrics m = ui_font_metrics(ui, f.font >> 32 ? f.font : 0, f.s.font_size);
    f.font_lh = m.line_height > 0 ? m.line_height : 1.2f * f.s.font_size;
    f.lh = f.s.line_height > 0 ? f.s.line_height : f.font_lh;
    Weave_ElementData row = Weave_GetElementData(wui_text_field_id("wui_tf_row", 0, id));
    f32 rx = row.found ? row.boundingBox.x : 0, ry = row.found ? row.boundingBox.y : 0;
    f32 rh = row.found ? row.boundingBox.height : 0;
    f32 voff = f.s.multiline ? -buf->scroll_y : (rh - f.lh) / 2;
    // Text is enlarged by 1.25 with 8 of space above and below: a line of 20 gives a height of 41.
    f32 bw = 140, bh = 1.25f * f.lh + 16;
    f32 x = rx - buf->scroll_x + buf->loupe_x - 70;
    if (x < 10) x = 10;
    // Leaves 10 at the right edge, so on a UI of 400 x is at most 250. At widths of 160 or less
    // this limit would push x below the left margin of 10, so it is skipped.
    if (ui->width > 160 && (f32)ui->width - 150 < x) x = (f32)ui->width - 150;
    f32 top = (f32)buf->loupe_line * f.lh + ry + voff;
    // Above the line with a gap of 16 if 10 then remain to the top edge. With a height of 41, a
    // line at 100 puts it at 43; a line of 20 at 50 puts it below, at 86.
    f32 y = top - bh >= 26 ? top - bh - 16 : top + f.lh + 16;
    f32 a = floorf(opacity * 255);
    UIElementDesc d = {};
    d.id = wui_text_field_id("wui_tf_mag", 0, id);
    fixed(&d, bw, bh);
    floating_box(&d, x, y, 40, 1);
    d.clip_horizontal = d.clip_vertical = 1;
    const f32 bg[4] = {30, 30, 34, a}, border[4] = {120, 120, 140, a};
    memcpy(d.background, bg, sizeof bg);
    memcpy(d.border_color, border, sizeof border);
    for (f32& w : d.border_width) w = 1;
    for (f32& r : d.radius) r = 12;
    open_element(&d);
    if (buf->lines.count) {
        // The loupe's line is brought into the range of existing lines before it is used as an
        // index.
        u32 k = buf->loupe_line < 0 ? 0 : (u32)buf->loupe_line;
        if (k >= buf->lines.count) k = buf->lines.count - 1;
        UIElementDesc td = {};
        td.id = wui_text_field_id("wui_tf_magtxt", 0, id);
        // Shifts the enlarged text so that the loupe's point falls on the middle of the 140 wide
        // box: loupe_x 200 becomes 250, and an offset of -180 brings it to 70.
        floating_box(&td, -(1.25f * buf->loupe_x - 70), 8, 0, 0);
        open_element(&td);
        String text = ui_text_buffer_display_range(buf, (i32)buf->lines.data[k].start, (i32)buf->lines.data[k].end);
        f.lh *= 1.25f;
        field_text(&f, text.value, text.len, f.s.text_color, floorf(1.25f * f.s.font_size), WEAVE_TEXT_WRAP_NONE, 0);
        Weave__CloseElement();
    }
    rect(wui_text_field_id("wui_tf_magcaret", 0, id), 69, 8, 2, 1.25f * f.lh, f.s.caret_color, 1, 0, 0);
    Weave__CloseElement();
}

// ---- The field ----

WuiTextFieldResult wui_text_field(UISystem* ui, const InputState* input, f32 dt, UITextBuffer* buf, u32 id,
                                  const WuiTextFieldStyle* style) {
    WuiField f = {};
    // A null ui, buffer or style returns a zeroed result and opens no element.
    if (!ui || !buf || !style) return f.result;
    f.ui = ui;
    f.input = input;
    f.dt = dt;
    f.buf = buf;
    f.id = id;
    style_defaults(&f.s, style);
    const WuiTextFieldStyle* s = &f.s;
    // Taken before any editing, for the comparison at the end of the function.
    i32 start_length = (i32)buf->content.length, start_caret = buf->caret, start_anchor = buf->anchor;
    UIElementDesc d = {};
    d.id = wui_text_field_id("wui_tf", 0, id);
    d.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    // The height comes from the style alone, also for multiline text; content_height in the result
    // tells the caller how much the lines would need.
    d.height = {s->height, s->height, WEAVE__SIZING_TYPE_FIXED};
    d.padding[0] = d.padding[1] = floorf(s->padding_x);
    d.padding[2] = d.padding[3] = floorf(s->padding_y);
    d.align_y = WEAVE_ALIGN_Y_CENTER;
    memcpy(d.background, s->background, sizeof d.background);
    for (f32& r : d.radius) r = s->corner_radius;
    memcpy(d.border_color, s->border, sizeof d.border_color);
    for (f32& w : d.border_width) w = 1;
    d.clip_horizontal = 1;
    open_element(&d);
    // Edits are applied here, before the lines are opened, so typed text is drawn in the same
    // frame.
    wui_text_field_body(&f);
    UIElementDesc row = {};
    row.id = wui_text_field_id("wui_tf_row", 0, id);
    row.width = {0, 0, WEAVE__SIZING_TYPE_GROW};
    row.height = {0, 0, WEAVE__SIZING_TYPE_GROW};
    row.clip_horizontal = row.clip_vertical = 1;
    open_element(&row);
    wui_text_field_lines(&f);
    // Tests the focus after the body, which may have dropped it. Marks are opened inside the row
    // to be clipped with the text.
    if (f.focused) wui_text_field_marks(&f);
    Weave__CloseElement();
    if (f.focused && ui_text_buffer_has_selection(buf)) wui_text_field_handles(&f);
    if (f.focused && buf->menu) wui_text_field_menu(&f);
    // Placed after the menu so that its Cut, Paste and Select All are reported to the platform as
    // well, not only keys and pointer. Nothing is reported once the text input is off, for example
    // after Escape.
    if (qv_text_input_active() &&
        ((i32)buf->content.length != start_length || buf->caret != start_caret || buf->anchor != start_anchor))
        os_text_input_changed();
    Weave__CloseElement();
    return f.result;
}
