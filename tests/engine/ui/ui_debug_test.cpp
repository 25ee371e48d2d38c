// The debug snapshot, its text queries, the dump text and the test commands; and whole runs of a
// UI application driven by a command script (headless, without a GPU).
#include "engine/ui/ui_debug.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ui/ui_system.h"
#include "entrypoint/app_run.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"
#include "support/test_x_display.h"

namespace {

// Builds one text line of a layout: the bytes from `from`, `length` long, in a fixed 40 x 10 box.
// The fixed size gives the expected pointer positions below, since a target's centre is at (x +
// 20, y + 5).
Weave_RenderCommand text_command(const char* base, i32 from, i32 length, f32 x, f32 y, i16 z = 0) {
    Weave_RenderCommand c = {};
    c.commandType = WEAVE_RENDER_COMMAND_TYPE_TEXT;
    c.boundingBox = {x, y, 40, 10};
    // The third member is the start of the whole string, so slices cut from one `base` can be
    // recognised as lines of the same text.
    c.renderData.text.stringContents = {length, base + from, base};
    c.renderData.text.fontSize = 12;
    c.renderData.text.textColor = {10, 20, 30, 255};
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    c.zIndex = z;
    return c;
}

// The array points into the vector's own storage, so nothing may resize the vector during the
// call.
void snapshot(std::vector<Weave_RenderCommand>& commands) {
    Weave_RenderCommandArray a = {(i32)commands.size(), (i32)commands.size(), commands.data()};
    ui_debug_snapshot(&a);
}

// A file that cannot be opened reads as an empty string instead of raising an error, so a missing
// dump shows up as a text mismatch.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Moved {
    u32 status;
    f32 x, y;
    u32 events;
};

// Calls a command handler directly, without the command queue. Status starts at 0, so the 1
// (found) and 2 (not found) the tests expect must come from the handler. Passing a frame lets a
// test preset the old position or event count and inspect the events afterwards.
Moved run(void (*handler)(QvCommandCall*, void*), const char* args, InputFrame* frame = nullptr) {
    InputFrame local = {};
    InputFrame* f = frame ? frame : &local;
    u32 status = 0;
    QvCommandCall call = {};
    call.frame = f;
    call.args = args;
    call.status = &status;
    handler(&call, nullptr);
    return {status, f->x, f->y, f->event_count};
}

TEST(UiDebug, wrapped_lines_merge_and_layers_order_topmost_first) {
    // One shared pointer for three slices. The spaces at offsets 3 and 7 belong to no slice, yet
    // the merged record must contain them.
    static const char* text = "one two three";
    std::vector<Weave_RenderCommand> c = {text_command(text, 0, 3, 0, 0),       text_command(text, 4, 3, 0, 10),
                                          text_command(text, 8, 5, 0, 20),      text_command("Save", 0, 4, 50, 0, 5),
                                          text_command("Save", 0, 4, 90, 0, 5), text_command("Save!", 0, 5, 10, 60)};
    snapshot(c);
    // Six commands make four records: the three slices join into one, while the two equal "Save"
    // texts, both starting at offset 0, stay apart.
    ASSERT_EQ(ui_debug_record_count(), 4u);
    const UIDebugRecord* r = ui_debug_record(0);
    EXPECT_EQ(std::string(r->text, r->text_length), "one two three");
    // The merged box spans all three lines, from y = 0 to the bottom of the last at 20 + 10.
    EXPECT_EQ(r->height, 30);
    // The order holds record indices. Records 1 and 2 have z 5 and go before 0 and 3 with z 0;
    // within a layer they appear here in the order they were given.
    const u32* order = ui_debug_order();
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(order[1], 2u);
    EXPECT_EQ(order[2], 0u);
    EXPECT_EQ(order[3], 3u);
}

TEST(UiDebug, move_to_text_queries) {
    static const char* a = "Save";
    std::vector<Weave_RenderCommand> c = {text_command(a, 0, 4, 0, 0, 2), text_command("Save as", 0, 7, 100, 0, 1),
                                          text_command("Save@x", 0, 6, 200, 0), text_command(a, 0, 4, 300, 100)};
    snapshot(c);
    TestLogCapture log;
    // A query is text, with an optional leading `=` for an exact match, `@n` to pick a match
    // (negative counts from the end) and `|dx,dy` to shift the point. "=Save@1" skips the two
    // longer texts and picks the one at (300, 100), so (320, 105). "Save@x" has no number after
    // the `@`, so all of it is text. 4294967299 is 2^32 + 3 and would wrap to the valid index 3;
    // it must be clamped and refused instead.
    struct Case {
        const char* args;
        u32 status;
        f32 x, y;
        const char* message;
    } cases[] = {
        {"Save", 1, 20, 5, "move_to_text: 'Save' matched 4 elements, picked @0 'Save' at 0,0 (topmost layer first)"},
        {"Save@-1", 1, 320, 105, nullptr},
        {"=Save@1", 1, 320, 105, nullptr},
        {"Save|4,-2", 1, 24, 3, nullptr},
        {"Save@x", 1, 220, 5, nullptr},
        {"=Save as", 1, 120, 5, nullptr},
        {"Save@5", 2, 0, 0, "target not found: move_to_text 'Save@5' (4 matches, @5 is out of range)"},
        {"Save@-5", 2, 0, 0, "target not found: move_to_text 'Save@-5' (4 matches, @-5 is out of range)"},
        {"Save@4294967299", 2, 0, 0,
         "target not found: move_to_text 'Save@4294967299' (4 matches, @2147483647 is out of range)"},
        {"Save@-99999999999", 2, 0, 0,
         "target not found: move_to_text 'Save@-99999999999' (4 matches, @-2147483647 is out of range)"},
        {"=Sav", 2, 0, 0, "target not found: move_to_text '=Sav' (no exact text matches)"},
        {"Nope|3", 2, 0, 0, "target not found: move_to_text 'Nope' (no substring text matches)"},
    };
    for (const Case& k : cases) {
        // Without this, a case that logs nothing could match the message of the case before it.
        log.lines.clear();
        Moved m = run(ui_command_move_to_text, k.args);
        EXPECT_EQ(m.status, k.status) << k.args;
        EXPECT_FLOAT_EQ(m.x, k.x) << k.args;
        EXPECT_FLOAT_EQ(m.y, k.y) << k.args;
        if (k.message) {
            EXPECT_EQ(log.last(), k.message) << k.args;
        }
    }
}

TEST(UiDebug, move_to_value_takes_the_widest_record_on_the_label_row) {
    std::vector<Weave_RenderCommand> c = {text_command("Volume", 0, 6, 0, 0), text_command("80%", 0, 3, 60, 2),
                                          text_command("wide", 0, 4, 70, 0)};
    // Makes the third box the widest, so its centre is 70 + 90 / 2 = 115. Picking the nearer "80%"
    // would give x = 80.
    c[2].boundingBox.width = 90;
    snapshot(c);
    Moved m = run(ui_command_move_to_value, "Volume");
    EXPECT_EQ(m.status, 1u);
    EXPECT_FLOAT_EQ(m.x, 115);
    EXPECT_FLOAT_EQ(m.y, 5);
    EXPECT_EQ(run(ui_command_move_to_value, "Brightness").status, 2u);
}

TEST(UiDebug, a_full_frame_still_moves_the_pointer_without_an_event) {
    std::vector<Weave_RenderCommand> c = {text_command("Go", 0, 2, 10, 10)};
    snapshot(c);
    InputFrame f = {};
    f.x = 5;
    // Leaves no room for another event, so the handler must not write past the array, but position
    // and delta still change: the centre is 10 + 20 = 30, and 30 - 5 = 25.
    f.event_count = QV_INPUT_MAX_EVENTS;
    Moved m = run(ui_command_move_to_text, "Go", &f);
    EXPECT_EQ(m.events, QV_INPUT_MAX_EVENTS);
    EXPECT_EQ(f.x, 30);
    EXPECT_EQ(f.dx, 25);
    // With room again, a move to the position the pointer already has still adds its event.
    f.event_count = 0;
    run(ui_command_move_to_text, "Go", &f);
    ASSERT_EQ(f.event_count, 1u);
    EXPECT_EQ(f.events[0].kind, (u32)INPUT_EVENT_TOUCH_MOVE);
    EXPECT_EQ(f.events[0].touch.id, 1u);
    EXPECT_EQ(f.events[0].touch.x, 30);
}

TEST(UiDebug, dump_lines) {
    // A three-byte character followed only by a space is dumped as an icon; the same character
    // followed by a letter is text. The newline in the last string must become a space, because a
    // record takes one line of the dump.
    std::vector<Weave_RenderCommand> c = {text_command("\xEE\x80\x81 ", 0, 4, 3, 0),
                                          text_command("\xEE\x80\x81x", 0, 4, 0, 0), text_command("a\nb", 0, 3, 0, 0)};
    Weave_RenderCommand r = {};
    r.commandType = WEAVE_RENDER_COMMAND_TYPE_BORDER;
    // The nearest float to 1.005 lies just below it, so two decimals give 1.00.
    r.boundingBox = {1.005f, 2, 30, 40};
    // Colours round to the nearest integer (254.6 to 255, 0.4 to 0), while the border widths on
    // the next line are truncated (1.9 to 1).
    r.renderData.border.color = {255, 254.6f, 0.4f, 255};
    r.renderData.border.width = {1.9f, 2, 3, 4, 0};
    // 0.25 is an exact tie and must print as 0.3, where printf's usual round-half-to-even would
    // give 0.2.
    r.renderData.border.cornerRadius = {4, 0.25f, 0, 0};
    // A quarter turn, dumped as the angle 1.5708.
    r.transform = {{0, 1, -1, 0, 0, 0, 0, 0, 0}};
    c.push_back(r);
    snapshot(c);
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qv_dump_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TestLogCapture log;
    ui_dump_ui(path);
    EXPECT_EQ(log.last(), std::string("ui dump: 4 elements -> ") + path);
    std::string want =
        "count 4\n"
        "k=icon x=3.00 y=0.00 w=40.00 h=10.00 fs=12.00 f=0 fg=10,20,30,255 bg=0,0,0,0 bw=0,0,0,0 rot=0.0000 "
        "rad=0.0,0.0,0.0,0.0 text=\xEE\x80\x81 \n"
        "k=text x=0.00 y=0.00 w=40.00 h=10.00 fs=12.00 f=0 fg=10,20,30,255 bg=0,0,0,0 bw=0,0,0,0 rot=0.0000 "
        "rad=0.0,0.0,0.0,0.0 text=\xEE\x80\x81x\n"
        "k=text x=0.00 y=0.00 w=40.00 h=10.00 fs=12.00 f=0 fg=10,20,30,255 bg=0,0,0,0 bw=0,0,0,0 rot=0.0000 "
        "rad=0.0,0.0,0.0,0.0 text=a b\n"
        "k=border x=1.00 y=2.00 w=30.00 h=40.00 fs=0.00 f=0 fg=255,255,0,255 bg=0,0,0,0 bw=1,2,3,4 rot=1.5708 "
        "rad=4.0,0.3,0.0,0.0 text=-\n";
    EXPECT_EQ(read_file(path), want);
    unlink(path);
    // A dump that cannot be written fails the command instead of reporting the dump made.
    QvCommandResult result = {};
    // Starts as success, so the 0 expected below can only come from the handler.
    result.ok = 1;
    QvCommandCall call = {};
    call.args = "/nonexistent/qv_dump.txt";
    call.result = &result;
    ui_command_dump_ui(&call, nullptr);
    EXPECT_EQ(result.ok, 0u);
    EXPECT_EQ(log.last(), "ui dump: 4 elements not written to '/nonexistent/qv_dump.txt'");
}

TEST(UiDebug, quad_program_masks) {
    UISystem ui = {};
    // The same system serves all cases, so a refused argument must leave the mask of the case
    // before: 12 stays through "abc" and 4294967297, which is 2^32 + 1 and must not wrap to 1.
    // Leading digits are enough ("12abc"), and an empty argument sets all 32 bits.
    ui.quad_program_mask = 7;
    TestLogCapture log;
    struct Case {
        const char* args;
        u32 mask;
        const char* message;
    } cases[] = {
        {"12abc", 12, "command: ui_quad_programs 12"},
        {"abc", 12, "ui_quad_programs: 'abc' is not a mask"},
        {"4294967297", 12, "ui_quad_programs: '4294967297' is not a mask"},
        {"", 4294967295u, "command: ui_quad_programs 4294967295"},
    };
    for (const Case& k : cases) {
        QvCommandCall call = {};
        call.args = k.args;
        ui_command_quad_programs(&call, &ui);
        EXPECT_EQ(ui.quad_program_mask, k.mask) << k.args;
        EXPECT_EQ(log.last(), k.message);
    }
}

// ---- Whole runs of a UI application ----

AppRun run_ui_app(const std::string& script) {
    // The quotes keep names with spaces, such as "Mouse Left", in one argument, so a script must
    // not contain double quotes itself. Entries are `time:command:argument`, separated by
    // semicolons, and each script ends with `quit` so that the run finishes.
    return app_run(std::string(QV_UI_APP) + " --no-gpu --fixed-dt --lanes 1 --commands \"" + script + "\"");
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
struct UiAppRun : AppRunTest {};

TEST_F(UiAppRun, dump_ui_writes_the_expected_text) {
    TestTempDir dir("qv_ui_dump");
    ASSERT_FALSE(dir.path.empty());
    std::string path = dir / "panel.txt";
    AppRun r = run_ui_app("0.2:dump_ui:" + path + ";0.3:quit");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r, "ui dump: 16 elements -> " + path)) << r.output;
    EXPECT_EQ(read_file(path), read_file(std::string(QV_TEST_DATA) + "/ui/panel_dump.txt"));
}

TEST_F(UiAppRun, text_in_the_system_family_measures_and_wraps_into_one_record) {
    // Holds the application's fontconfig cache as well as the dump.
    TestTempDir dir("qv_ui_text");
    ASSERT_FALSE(dir.path.empty());
    // The environment has to be set before the application starts, as a process receives it at
    // launch.
    env.set("FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf");
    env.set("XDG_CACHE_HOME", dir.c_str());
    env.set("QV_UI_APP_LAYOUT", "text");
    std::string path = dir / "text.txt";
    AppRun r = run_ui_app("0.2:dump_ui:" + path + ";0.3:move_to_text:ends somewhere;0.4:quit");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(path), read_file(std::string(QV_TEST_DATA) + "/ui/text_dump.txt"));
    // A successful move is not checked by a message of its own; the lookup counts as found when no
    // failure line appears.
    EXPECT_FALSE(has(r, "target not found")) << r.output;
}

// The dumps of a run against their files in tests/data/ui: each (file name, golden) pair.
void expect_dumps(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        EXPECT_EQ(read_file(path), read_file(std::string(QV_TEST_DATA) + "/ui/" + name)) << name;
    }
}

// Tool panels as laid out (the grouped "Assets" hidden behind "Scene"), then "Inspector" dragged
// by its title strip 40 right and 60 down.
TEST_F(UiAppRun, a_panel_set_dumps_as_laid_out_and_after_a_title_drag) {
    TestTempDir dir("qv_ui_panels");
    ASSERT_FALSE(dir.path.empty());
    env.set("QV_UI_APP_LAYOUT", "panels");
    const std::string& d = dir.path;
    // The pointer reaches the title before the button goes down, so the press lands on it. The
    // second query finds the title where it still is and adds (40, 60), which makes that the drag
    // distance. The second dump waits until after the release.
    AppRun r = run_ui_app(
        "0.2:dump_ui:" + d + "/panels_dump.txt;0.3:move_to_text:=Inspector;0.35:key_down:Mouse Left;" +
        "0.4:move_to_text:=Inspector|40,60;0.45:key_up:Mouse Left;0.5:dump_ui:" + d + "/panels_drag_dump.txt;0.6:quit");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r, "target not found")) << r.output;
    expect_dumps(d, {"panels_dump.txt", "panels_drag_dump.txt"});
}

// The window's own title bar over the layout, drawn when the window leaves its decorations to the
// application ("window_chrome app"), with the pointer over the close button. It needs a window,
// so the run has a private X server and draws on the CPU's Vulkan driver.
TEST_F(UiAppRun, the_window_title_bar_dumps_over_the_layout_with_the_close_button_hovered) {
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb could not start";
    env.set("LP_NUM_THREADS", "2");
    TestTempDir dir("qv_ui_title");
    ASSERT_FALSE(dir.path.empty());
    const std::string& d = dir.path;
    // Calls app_run directly because run_ui_app passes --no-gpu. The chrome mode changes first, so
    // the close button exists in a frame before the pointer looks it up by id.
    AppRun r = app_run(std::string(QV_UI_APP) + " --fixed-dt --lanes 1 --commands \"0.1:window_chrome:app;" +
                       "0.2:touch_move_to:QvWindowClose;0.3:dump_ui:" + d + "/title_bar_dump.txt;0.4:quit\"");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r, "command: window_chrome mode app title_bar 1")) << r.output;
    expect_dumps(d, {"title_bar_dump.txt"});
}

TEST_F(UiAppRun, the_pointer_hovers_and_presses_through_the_commands) {
    struct Case {
        const char* script;
        // Lines the output must contain; a null second entry means that only one is checked.
        const char* lines[2];
    } cases[] = {
        {"0.2:move_to_text:Save;0.3:key_down:Mouse Left;0.4:key_up:Mouse Left;0.5:quit",
         {"app: save presses 1 hovered 1", "app: cancel presses 0 hovered 0"}},
        {"0.2:move_to_text:=Cancel;0.3:key_down:Mouse Left;0.4:key_up:Mouse Left;0.5:quit",
         {"app: save presses 0 hovered 0", "app: cancel presses 1 hovered 1"}},
        {"0.2:touch_move_to:Buttons/Save;0.5:quit",
         {"target not found: touch_move_to 'Buttons/Save' (no element with that id in the last frame)",
          "app: save presses 0 hovered 0"}},
        {"0.2:touch_move_to:Save;0.5:quit", {"app: save presses 0 hovered 1", nullptr}},
        {"0.2:touch_move_to:Item#4294967296;0.5:quit",
         {"target not found: touch_move_to 'Item#4294967296' (no element with that id in the last frame)", nullptr}},
        {"0.2:move_to_text:Nothing;0.5:quit",
         {"target not found: move_to_text 'Nothing' (no substring text matches)", nullptr}},
    };
    // Each case launches a new application, so press counts start from zero. A target that is not
    // found is only reported: the run goes on and still exits with 0. `Item#4294967296` is 2^32,
    // which would become index 0 if cut to 32 bits.
    for (const Case& c : cases) {
        AppRun r = run_ui_app(c.script);
        EXPECT_EQ(r.exit_code, 0) << c.script << "\n" << r.output;
        for (const char* line : c.lines) {
            if (line) {
                EXPECT_TRUE(has(r, line)) << c.script << ": " << line << "\n" << r.output;
            }
        }
    }
}

}  // namespace
