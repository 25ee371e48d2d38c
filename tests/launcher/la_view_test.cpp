// The launcher's window view over whole UI frames (the UI drawing into the GPU recorder): what
// each stage shows, the progress bar, the buttons (a click needs the press and the release on the
// button; a disabled one does nothing), the welcome card and its fields.
#include "launcher/la_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "engine/input/input_state.h"
#include "engine/ui/ui_debug.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_font.h"
#include "engine/ui/wui_text_field.h"
#include "la_test_util.h"
#include "support/test_env.h"
#include "support/test_fonts.h"

// The UI reads the application's name; this binary links no application.
const QvAppConfig qv_app_config = {.name = "launcher tests"};

namespace {

// Runs launcher_view over a real launcher state through whole UI frames and reads back what was
// drawn. Tests set fields of ls, the record owned by st, call frame(), then look for texts,
// rectangles and element boxes in the frame just recorded. The same input record feeds both the UI
// and the launcher, so move_to() and left() reach both. Boxes exist only after a frame has laid
// them out, so a test draws once before it aims the pointer.
struct LaView : PinnedFontsSuite {
    LaState st;
    LauncherState* ls = nullptr;
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    InputState input = {};
    QvApp app = {};

    void SetUp() override {
        ls = st.ls;
        ui = test_recorded_ui(&gpu, 1100, 640);  // the launcher's window
        ls->ui = ui;
        input = input_state_init();
        ls->input = &input;
        app.dt = 0.016f;
    }
    // gtest calls this before the members are destroyed, so the UI goes while the recorder and the
    // launcher state it draws from still exist.
    void TearDown() override { ui_shutdown(ui); }
    void frame() {
        ui_begin_frame(ui, &input, app.dt);
        launcher_view(ls, &app);
        ui_end_frame(ui);
        // Time moves on after drawing, so a value a test puts in app.time is exactly what the next
        // frame sees.
        app.time += app.dt;
        // Presses, releases and typed characters last one frame. Left in place, one press would
        // count again in the next frame. A held key stays held until the test changes it.
        for (InputButton& k : input.keys) k.pressed = k.released = 0;
        input.char_count = 0;
    }
    Weave_BoundingBox box(const char* id) {
        Weave_ElementData d = Weave_GetElementData(Weave__HashString(Weave_String{true, (i32)strlen(id), id}, 0, 0));
        // A missing id is reported but does not end the test; the caller still gets a box back.
        EXPECT_TRUE(d.found) << id;
        return d.boundingBox;
    }
    void move_to(f32 x, f32 y) {
        input.x = x, input.y = y;
        frame();
    }
    void left(u32 down) {
        // left(1) means held and just pressed, left(0) means just released. Each call draws its
        // own frame, so a press and its release never share one.
        input.keys[INPUT_KEY_MOUSE_LEFT] = {down, down, !down};
        frame();
    }
    void click_on(const char* id) {
        Weave_BoundingBox b = box(id);
        move_to(b.x + b.width / 2, b.y + b.height / 2);
        left(1);
        left(0);
    }
    // The whole text must match, so "Play" is not found inside "Ready. Playing as Ada, build 7.".
    const UIDebugRecord* text(const std::string& want) {
        for (u32 i = 0; i < ui_debug_record_count(); i++) {
            const UIDebugRecord* r = ui_debug_record(i);
            if (r->kind == WEAVE_RENDER_COMMAND_TYPE_TEXT && std::string(r->text, r->text_length) == want) return r;
        }
        return nullptr;
    }
    // The gold fill's share of the track.
    f32 fill(f32* start = nullptr) {
        Weave_BoundingBox bar = box("Bar");
        for (u32 i = 0; i < ui_debug_record_count(); i++) {
            const UIDebugRecord* r = ui_debug_record(i);
            // The fill is told apart by its red value of 201, its 6 point height and a top edge
            // level with the track.
            if (r->kind == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && r->bg[0] == 201 && r->y == bar.y && r->height == 6) {
                if (start) *start = (r->x - bar.x) / bar.width;
                return r->width / bar.width;
            }
        }
        // No gold rectangle reads as an empty bar, so a stage at fraction 0 passes whether the
        // view draws a fill of no width or none at all.
        if (start) *start = 0;
        return 0;
    }
};

}  // namespace

// t is held to 0..1, and fractions are cut, not rounded: at 0.5 red is 201 + 31 * 0.5 = 216.5,
// giving 216; at 0.99 it is 231.69, giving 231.
TEST(LaViewColor, lerp_truncates_and_keeps_the_low_byte) {
    LauncherColor a = {201, 152, 62, 255}, b = {232, 186, 96, 255};
    struct Case {
        f32 t;
        LauncherColor want;
    } cases[] = {{-1, a}, {0, a}, {1, b}, {2, b}, {0.5f, {216, 169, 79, 255}}, {0.99f, {231, 185, 95, 255}}};
    for (const Case& c : cases) {
        LauncherColor got = color_lerp(a, b, c.t);
        EXPECT_EQ(got.r, c.want.r) << c.t;
        EXPECT_EQ(got.g, c.want.g) << c.t;
        EXPECT_EQ(got.b, c.want.b) << c.t;
    }
    // A channel can start above 255: 300 * 0.9 is 270, and its low byte is 14.
    EXPECT_EQ(color_lerp({0, 0, 0, 0}, {300, 0, 0, 0}, 0.9f).r, 270 & 0xFF);
}

TEST_F(LaView, each_stage_shows_its_status_and_progress) {
    struct Case {
        u32 stage;
        u32 checked, entries;
        // Zero in the download case too: with nothing to fetch the bar is full, not a division by
        // zero.
        u64 to_fetch;
        const char* status;
        f32 fraction;
    } cases[] = {
        {LAUNCHER_WELCOME, 0, 0, 0, "The game downloads once you are in.", 0},
        {LAUNCHER_CHECK_FILES, 0, 10, 0, "Checking the files on this PC  0 of 10", 0},
        {LAUNCHER_CHECK_FILES, 5, 10, 0, "Checking the files on this PC  5 of 10", 0.5f},
        {LAUNCHER_DOWNLOAD, 0, 0, 0, "Fetching the build", 1},
        {LAUNCHER_READY, 0, 0, 0, "Ready. Playing as Ada, build 7.", 1},
        {LAUNCHER_STOPPED, 0, 0, 0, "The host said no.", 0},
    };
    strcpy(ls->name, "Ada");
    strcpy(ls->build_version, "7");
    // Stays set through all the cases, yet only the download stage may show it; the others must
    // show words of their own.
    strcpy(ls->status_text, "Fetching the build");
    for (const Case& c : cases) {
        ls->state = c.stage;
        ls->checked_count = c.checked;
        ls->entry_count = c.entries;
        ls->bytes_to_fetch = c.to_fetch;
        // Emptied for the other stages, since the welcome card shows a message left in this field.
        strcpy(ls->stop_message, c.stage == LAUNCHER_STOPPED ? "The host said no." : "");
        EXPECT_FLOAT_EQ(launcher_progress_fraction(ls), c.fraction) << c.status;
        frame();
        frame();
        const UIDebugRecord* r = text(c.status);
        ASSERT_NE(r, nullptr) << c.status;
        EXPECT_EQ(r->fg[0], c.stage == LAUNCHER_STOPPED ? 224 : 160) << "error colour only when stopped";
        EXPECT_NEAR(fill(), c.fraction, 1e-3) << c.status;
        EXPECT_EQ(text("Try again") != nullptr, c.stage == LAUNCHER_STOPPED) << c.status;
        EXPECT_EQ(text("Play") != nullptr, c.stage != LAUNCHER_STOPPED) << c.status;
        EXPECT_EQ(text("Welcome to Casmir") != nullptr, c.stage == LAUNCHER_WELCOME) << c.status;
    }
}

TEST_F(LaView, the_bar_sweeps_while_the_stage_has_no_measure) {
    ls->state = LAUNCHER_SIGN_UP;
    EXPECT_EQ(launcher_progress_fraction(ls), -1);
    frame();
    // Replaces the time the first frame added.
    app.time = 1.0f;  // s = frac(0.6) * 1.22 = 0.732
    frame();
    f32 start, width = fill(&start);
    // The strip is 0.22 of the track long and s is its right end, so it spans 0.512 to 0.732,
    // wholly inside the track, and its full width can be measured.
    EXPECT_NEAR(start, 0.732f - 0.22f, 0.005f);
    EXPECT_NEAR(width, 0.22f, 0.01f);
}

TEST_F(LaView, a_click_needs_the_press_and_the_release_on_the_button) {
    ls->state = LAUNCHER_STOPPED;
    strcpy(ls->stop_message, "No.");
    ls->invite_from_download = 1;
    frame();
    Weave_BoundingBox b = box("RetryBtn");
    // Starts 40 points left of the button, then drags onto it with the button still held.
    move_to(b.x - 40, b.y + 10);
    left(1);
    move_to(b.x + 10, b.y + 10);
    EXPECT_EQ(ls->cursor, (u32)QV_CURSOR_HAND);
    left(0);
    EXPECT_EQ(ls->state, (u32)LAUNCHER_STOPPED) << "pressed elsewhere: no click";
    // The pointer is still on the button, so this press and release make a full click.
    left(1);
    left(0);
    EXPECT_EQ(ls->state, (u32)LAUNCHER_WELCOME) << "not signed up: back to the form";
    EXPECT_EQ(ls->stop_message[0], 0);
    EXPECT_EQ(ls->invite_from_download, 0u) << "the plain invite field comes back";
    // The click changed the stage during the last frame; a new one is needed to record the form.
    frame();
    EXPECT_NE(text("INVITE CODE"), nullptr);
}

TEST_F(LaView, the_disabled_play_button_ignores_the_pointer) {
    ls->state = LAUNCHER_CHECK_FILES;
    frame();
    Weave_BoundingBox b = box("PlayBtn");
    move_to(b.x + 10, b.y + 10);
    left(1);
    left(0);
    EXPECT_EQ(ls->cursor, (u32)QV_CURSOR_ARROW);
    EXPECT_EQ(ls->state, (u32)LAUNCHER_CHECK_FILES);
    for (u32 i = 0; i < ui_debug_record_count(); i++) {
        const UIDebugRecord* r = ui_debug_record(i);
        if (r->kind == WEAVE_RENDER_COMMAND_TYPE_RECTANGLE && r->width == 220) {
            EXPECT_EQ(r->bg[0], 62) << "disabled";
        }
    }
}

TEST_F(LaView, the_form_takes_typed_text_and_enter_checks_it) {
    ls->invite_from_download = 1;
    frame();
    EXPECT_NE(text("Your invite came with the download. Pick the name you will go by."), nullptr);
    EXPECT_EQ(text("INVITE CODE"), nullptr);
    ls->invite_from_download = 0;
    frame();
    // The form's text fields go by number: 1 is the invite, 2 the name.
    Weave_ElementData name = Weave_GetElementData(wui_text_field_id("wui_tf", 0, 2));
    ASSERT_TRUE(name.found);
    move_to(name.boundingBox.x + 20, name.boundingBox.y + 10);
    EXPECT_EQ(ls->cursor, (u32)QV_CURSOR_IBEAM);
    left(1);
    left(0);
    std::string typed(40, 'n');
    for (u32 at = 0; at < typed.size(); at += 10) {
        // frame() empties the character list, so each round fills it again with ten, four rounds
        // for 40.
        for (u32 i = 0; i < 10; i++) input.chars[input.char_count++] = 'n';
        frame();
    }
    EXPECT_EQ(std::string(ui_text_buffer_view(&ls->name_field).value, ui_text_buffer_view(&ls->name_field).len), typed);
    // The invite field is still empty, so the complaint is about the code.
    input.keys[INPUT_KEY_ENTER] = {1, 1, 0};
    frame();
    EXPECT_STREQ(ls->stop_message, "That is not an invite code. Paste the whole code the host sent.");
    // The message was set while the last frame ran; this one draws it.
    frame();
    const UIDebugRecord* m = text(ls->stop_message);
    ASSERT_NE(m, nullptr) << "the form's complaint shows in the card";
    EXPECT_EQ(m->fg[0], 224);
}

TEST_F(LaView, a_pasted_code_or_name_keeps_every_byte_with_the_blanks_around_it) {
    // The clipboard comes through the desktop's paste tool; a stand-in on PATH answers with a file.
    LaHome tools;
    TestEnv env;
    env.set("PATH", (tools.path + ":/usr/bin:/bin").c_str());
    env.set("WAYLAND_DISPLAY", "wayland-test");
    std::string clip = tools / "clip.txt";
    // The script reads the file each time it runs, so a case changes the clipboard by rewriting
    // clip.txt.
    std::string script = "#!/bin/sh\ncat '" + clip + "'\n";
    std::string paste = tools / "wl-paste";
    ASSERT_EQ(os_write_file(paste.c_str(), script.data(), script.size()), 1u);
    chmod(paste.c_str(), 0755);
    // The longest code (a 64-byte host, 230 digits) and the longest name, as a chat or a mail
    // hands them over: spaces, a no-break space and line ends around them.
    const std::string host(64, 'h'), name(LAUNCHER_NAME_MAX, 'n');
    const std::string code = la_invite_hex(1, 7, 4000, host);
    // 1 version byte, 32 of key, 16 fixed, 2 of port and 64 of host make 115 bytes, or 230 digits.
    ASSERT_EQ(code.size(), 2u * INVITE_MAX_BYTES);
    // The last case pastes 300 digits, 70 more than the longest code, and the field must keep them
    // all.
    struct Case {
        u32 field;
        std::string clipboard, kept;  // line ends never enter a one-line field
    } cases[] = {
        {1, "  \xC2\xA0" + code + " \n", "  \xC2\xA0" + code + " "},
        {2, "\n " + name + "  ", " " + name + "  "},
        {1, std::string(300, 'a'), std::string(300, 'a')},
    };
    frame();
    for (const Case& c : cases) {
        ASSERT_EQ(os_write_file(clip.c_str(), c.clipboard.data(), c.clipboard.size()), 1u);
        UITextBuffer* buf = c.field == 1 ? &ls->invite_field : &ls->name_field;
        // The first and last cases share the invite field, so the earlier paste must go.
        ui_text_buffer_set(buf, "", 0);
        Weave_BoundingBox b = Weave_GetElementData(wui_text_field_id("wui_tf", 0, c.field)).boundingBox;
        move_to(b.x + 20, b.y + 10);
        left(1);
        left(0);
        input.keys[INPUT_KEY_LEFT_CONTROL] = {1, 1, 0};
        input.keys[INPUT_KEY_A + ('V' - 'A')] = {1, 1, 0};
        frame();
        // frame() clears only the press and release marks. Without this, Control and V would still
        // be held during the next case's click.
        input.keys[INPUT_KEY_LEFT_CONTROL] = {};
        input.keys[INPUT_KEY_A + ('V' - 'A')] = {};
        String got = ui_text_buffer_view(buf);
        EXPECT_EQ(std::string(got.value, got.len), c.kept) << c.field;
    }
    // The form's check takes the whole code (the full host, not one cut short) and the name.
    ui_text_buffer_set(&ls->invite_field, ("  \xC2\xA0" + code + " ").data(), (u32)code.size() + 5);
    LauncherInvite inv;
    ASSERT_EQ(launcher_invite_decode(ui_text_buffer_view(&ls->invite_field), &inv, &ls->alloc), 1u);
    EXPECT_EQ(std::string(inv.host), host);
    // Still holds the second case's paste, so the name is accepted with its blanks around it.
    String typed = ui_text_buffer_view(&ls->name_field);
    EXPECT_EQ(launcher_name_ok(typed), 1u) << std::string(typed.value, typed.len);
}

TEST_F(LaView, the_smallest_window_holds_every_control_of_every_stage) {
    const f32 w = LAUNCHER_VIEW_MIN_WIDTH, h = LAUNCHER_VIEW_MIN_HEIGHT;
    ui_shutdown(ui);
    ui = test_recorded_ui(&gpu, w, h);
    // The view draws through ls->ui, which would otherwise still point at the UI just shut down.
    ls->ui = ui;
    struct Case {
        const char* name;
        u32 stage;
        const char* message;  // the welcome form's message, or empty
        std::vector<const char*> controls;
    } cases[] = {
        {"form_with_a_message",
         LAUNCHER_WELCOME,
         "That is not an invite code. Paste the whole code the host sent.",
         {"Title", "Welcome", "EnterBtn", "PlayBtn", "Status", "Bar"}},
        {"ready", LAUNCHER_READY, "", {"Title", "PlayBtn", "Status", "Bar"}},
        {"stopped", LAUNCHER_STOPPED, "", {"Title", "RetryBtn", "Status", "Bar"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ls->state = c.stage;
        cstr_copy(ls->status_text, "Ready", 320);
        cstr_copy(ls->stop_message, c.message, 320);
        frame();
        frame();
        std::vector<Weave_BoundingBox> boxes;
        for (const char* id : c.controls) boxes.push_back(box(id));
        if (c.stage == LAUNCHER_WELCOME) {
            // The text fields have numbered ids, not names, so they are added apart from the list,
            // and only for the form.
            for (u32 field : {1u, 2u})
                boxes.push_back(Weave_GetElementData(wui_text_field_id("wui_tf", 0, field)).boundingBox);
        }
        for (const Weave_BoundingBox& b : boxes) {
            EXPECT_GE(b.x, 0.0f);
            EXPECT_GE(b.y, 0.0f);
            EXPECT_LE(b.x + b.width, w) << "a control past the right edge";
            EXPECT_LE(b.y + b.height, h) << "a control past the bottom edge";
        }
    }
}
