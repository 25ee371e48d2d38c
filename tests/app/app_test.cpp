// The engine services of the application interface: command-line queries, the system registry,
// pixel-ratio rules, cursor requests and the defaults of the configuration.
#include "app/app.h"

#include <gtest/gtest.h>
#include <string.h>

#include "app/engine_state.h"
#include "engine/ui/ui_text_input.h"

// Gives the engine the configuration it is linked with, then checks the engine services against
// expected values, mostly with tables of inputs and results. The argument list and the engine
// state from qv_engine are shared by the whole process, so what one test writes there is visible
// to the next. For that reason tests clear the argument list, zero the pixel-ratio caps or reset
// the running flag before they end. The registry and cursor tests work on local objects instead.
const QvAppConfig qv_app_config = {.name = "app tests"};

namespace {

// The value lookup does not care whether the next argument looks like a flag, so --fixed-dt yields
// "--name". For --name the match at index 4 already has a follower at index 5, which happens to be
// the same text.
TEST(QvArgs, flags_match_whole_arguments_and_values_need_a_follower) {
    const char* args[] = {"prog", "--lanes", "3", "--fixed-dt", "--name", "--name", "x", "--last"};
    qv_set_args(8, args);
    struct Case {
        const char* flag;
        u32 present;
        const char* value;
    } cases[] = {
        {"--lanes", 1, "3"},     {"--fixed-dt", 1, "--name"},  // a value is simply the next argument
        {"--name", 1, "--name"},                               // the first occurrence that has a follower
        {"--last", 1, nullptr},                                // the last argument has no value
        {"--lane", 0, nullptr},                                // no prefix matches
        {"prog", 0, nullptr},                                  // the program is not an argument
        {"3", 1, "--fixed-dt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        EXPECT_EQ(qv_arg_flag(c.flag), c.present);
        const char* v = qv_arg_value(c.flag);
        if (c.value)
            EXPECT_STREQ(v, c.value);
        else
            EXPECT_EQ(v, nullptr);
    }
    // The count includes the program name, so valid indices run from 0 to 7 and index 8 gives
    // null.
    EXPECT_EQ(qv_arg_count(), 8u);
    EXPECT_STREQ(qv_arg_at(0), "prog");
    EXPECT_EQ(qv_arg_at(8), nullptr);
    // Leaves an empty argument list behind for the tests that run later in this process.
    qv_set_args(0, nullptr);
}

// Without a flag the configured mode passes through. Both --xr and --xr-sim raise it to required,
// even from off, and --no-xr turns it off even when the configuration demands XR.
TEST(QvXrModeFromArgs, no_xr_wins_over_xr) {
    struct Case {
        std::vector<const char*> args;
        u32 configured, expected;
    } cases[] = {
        {{"p"}, QV_XR_OPTIONAL, QV_XR_OPTIONAL},
        {{"p", "--xr"}, QV_XR_OFF, QV_XR_REQUIRED},
        {{"p", "--xr-sim"}, QV_XR_OPTIONAL, QV_XR_REQUIRED},
        {{"p", "--xr", "--no-xr"}, QV_XR_REQUIRED, QV_XR_OFF},
    };
    for (Case& c : cases) {
        // Each row replaces the whole list, so no flag carries over from the row before.
        qv_set_args((u32)c.args.size(), c.args.data());
        EXPECT_EQ(qv_xr_mode_from_args(c.configured), c.expected);
    }
    qv_set_args(0, nullptr);
}

// Rows are stored under the hash of a name, while lookup and removal take the text itself. Both
// sides therefore have to use fnv1a32 on identical spelling.
TEST(QvSystemRegistry, replaces_known_names_and_finds_by_name) {
    QvApp app = {};
    int a = 1, b = 2;
    qv_system_set(&app, fnv1a32("AssetSystem"), &a);
    qv_system_set(&app, fnv1a32("RendererState"), &b);
    qv_system_set(&app, fnv1a32("AssetSystem"), &b);
    // Three calls but two names: the third call swapped the pointer in the existing row.
    EXPECT_EQ(app.system_count, 2u);
    EXPECT_EQ(qv_system_get(&app, "AssetSystem"), &b);
    EXPECT_EQ(qv_system_get(&app, "AudioMixOutput"), nullptr);
    qv_system_remove(&app, "RendererState", &a);  // not the registered pointer: stays
    EXPECT_EQ(qv_system_get(&app, "RendererState"), &b);
    qv_system_remove(&app, "RendererState", &b);
    EXPECT_EQ(qv_system_get(&app, "RendererState"), nullptr);
    qv_system_set(&app, fnv1a32("RendererState"), nullptr);  // a null pointer keeps the row
    EXPECT_EQ(app.system_count, 2u);
    EXPECT_EQ(fnv1a32(""), 2166136261u);
    // One step of 32-bit FNV-1a: the start value 2166136261 is xored with 0x61 and multiplied by
    // 16777619 modulo 2^32.
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
}

// The loop bound is inclusive, so with 64 slots the call for i = 64 is the one that must abort.
// EXPECT_DEATH runs the block in a child process, which keeps the abort away from the test runner.
// The expected message spells out 64 and has to change together with QV_MAX_SYSTEMS.
TEST(QvSystemRegistryDeathTest, a_sixty_fifth_system_asserts) {
    EXPECT_DEATH(
        {
            static QvApp app = {};
            char name[16];
            for (u32 i = 0; i <= QV_MAX_SYSTEMS; i++) {
                // The names must differ, because a known name would reuse its row and the registry
                // would never fill up.
                snprintf(name, sizeof name, "system%u", i);
                qv_system_set(&app, fnv1a32(name), &app);
            }
        },
        "engine system registry full \\(64 slots\\)");
}

// A cap of 0 means no cap. The pixel budget limits width * height * ratio squared: 1920x1080 at
// ratio 2 needs four times the budget of 1920 * 1080, so the ratio drops to sqrt(1/4) * 2 = 1.
TEST(QvRenderDpr, caps_by_max_dpr_and_by_max_pixels) {
    QvEngineState* e = qv_engine();
    struct Case {
        f32 max_dpr;
        u32 max_pixels;
        f32 device;
        u32 w, h;
        f32 expected;
    } cases[] = {
        {0, 0, 2.0f, 1920, 1080, 2.0f},
        {1.5f, 0, 2.0f, 1920, 1080, 1.5f},
        {0, 1920 * 1080, 2.0f, 1920, 1080, 1.0f},
        {2.0f, 0, 3.0f, 800, 600, 2.0f},
        {3.0f, 0, 2.0f, 800, 600, 2.0f},               // a cap above the device ratio does nothing
        {0, 1920 * 1080, 1.0f, 0, 0, 1.0f},            // no size: no pixel cap
        {0, 4 * 1920 * 1080, 2.0f, 1920, 1080, 2.0f},  // exactly at the cap
    };
    for (const Case& c : cases) {
        e->max_dpr = c.max_dpr;
        e->max_pixels = c.max_pixels;
        EXPECT_FLOAT_EQ(qv_render_dpr(c.device, c.w, c.h), c.expected) << c.max_dpr << " " << c.max_pixels;
    }
    // Later tests expect the render ratio to equal the device ratio, which holds only without
    // caps.
    e->max_dpr = 0;
    e->max_pixels = 0;
}

// Setting a cap only records it; the refresh computes the new ratio and hands it to the platform
// layer as well. The device ratio stays at 2 throughout, which is why lifting the cap brings 2
// back.
TEST(QvDprRefresh, applies_a_pending_cap_once) {
    QvEngineState* e = qv_engine();
    e->store.width = 1000;
    e->store.height = 500;
    e->device_dpr = 2.0f;
    e->store.render_dpr = 2.0f;
    qv_set_max_dpr(1.25f);
    EXPECT_EQ(e->store.render_dpr, 2.0f) << "nothing changes before the refresh";
    qv_dpr_refresh();
    EXPECT_EQ(e->store.render_dpr, 1.25f);
    EXPECT_EQ(os_render_dpr(), 1.25f);
    qv_set_max_dpr(0);
    EXPECT_EQ(qv_max_dpr(), 0.0f) << "0 restores the default, no cap on this platform";
    qv_dpr_refresh();
    EXPECT_EQ(e->store.render_dpr, 2.0f);
}

// The second begin does not nest, so a single end is enough to switch text input off.
TEST(QvTextInput, one_flag_for_the_process_and_no_input_method_hooks) {
    ui_text_edit_ops ops = {};  // a table whose slots would crash if this platform called them
    qv_text_input_begin(&ops);
    EXPECT_EQ(qv_text_input_active(), 1u);
    qv_text_input_begin();
    qv_text_input_end();
    EXPECT_EQ(qv_text_input_active(), 0u) << "one flag, not a count of begins";
    EXPECT_EQ(os_text_input_caret(10, 20, 16), 0u) << "no input method places a candidate window here";
    EXPECT_EQ(os_text_input_state_a(), 0u);
    EXPECT_EQ(os_text_input_state_b(), 0u);
}

// An anisotropy of 0 selects the default 8 and larger requests are clamped to 16. A pixel-ratio
// cap of 0 or below becomes 0, meaning no cap.
TEST(QvDefaults, anisotropy_and_pixel_ratio) {
    EXPECT_EQ(qv_default_max_anisotropy(0), 8u);
    EXPECT_EQ(qv_default_max_anisotropy(4), 4u);
    EXPECT_EQ(qv_default_max_anisotropy(17), 16u);
    EXPECT_EQ(qv_default_max_dpr(0), 0.0f);
    EXPECT_EQ(qv_default_max_dpr(-1), 0.0f);
    EXPECT_EQ(qv_default_max_dpr(1.5f), 1.5f);
    EXPECT_STREQ(qv_app_name(), "app tests");
}

// Priority 4 loses against 5, while a tie goes to the later request. Requests only collect in the
// struct; the platform cursor follows when they are applied.
TEST(CursorRequest, lower_priority_is_ignored_and_equal_priority_replaces) {
    CursorRequest r = {};
    cursor_request(nullptr, QV_CURSOR_HAND, 5);  // ignored, no crash
    cursor_request(&r, QV_CURSOR_HAND, 5);
    cursor_request(&r, QV_CURSOR_IBEAM, 4);
    EXPECT_EQ(r.shape, QV_CURSOR_HAND);
    cursor_request(&r, QV_CURSOR_MOVE, 5);
    EXPECT_EQ(r.shape, QV_CURSOR_MOVE);
    cursor_request_apply(&r);
    EXPECT_EQ(os_cursor_shape(), QV_CURSOR_MOVE);
    EXPECT_EQ(r.applied_shape, QV_CURSOR_MOVE);
    // A frame without requests puts the arrow back once.
    cursor_request_reset(&r);
    EXPECT_EQ(r.requested, 0u);
    cursor_request_apply(&r);
    EXPECT_EQ(os_cursor_shape(), QV_CURSOR_ARROW);
    EXPECT_EQ(r.applied, 0u);
    os_set_cursor(42);  // shapes past 9 are ignored
    EXPECT_EQ(os_cursor_shape(), QV_CURSOR_ARROW);
}

// The insets are given in the order top, left, bottom, right, so {1, 2, 3, 4} must come back as
// left 2 and right 4.
TEST(QvWindowResized, stores_insets_and_ignores_empty_sizes) {
    QvEngineState* e = qv_engine();
    e->running = 1;
    e->device_dpr = 1.0f;
    e->store.width = 100;
    e->store.height = 100;
    // One zero dimension rejects the whole call, including its insets and pixel ratio.
    qv_window_resized(0, 50, 1.0f, {1, 2, 3, 4});
    EXPECT_EQ(e->store.inset_top, 0.0f) << "a zero size changes nothing";
    qv_window_resized(640, 480, 1.5f, {1, 2, 3, 4});
    QvWindowInfo info;
    qv_window_info(&info);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    EXPECT_EQ(info.device_dpr, 1.5f);
    EXPECT_EQ(info.render_dpr, 1.5f);
    EXPECT_EQ(info.inset_top, 1.0f);
    EXPECT_EQ(info.inset_right, 4.0f);
    EXPECT_EQ(e->store.inset_left, 2.0f) << "QvApp keeps left, top, right, bottom";
    QvInsets in;
    qv_window_insets(&in);
    EXPECT_EQ(in.bottom, 3.0f);
    // The flag is shared state, so it is cleared again for whatever test runs next.
    e->running = 0;
}

TEST(QvQuit, request_and_cancel) {
    qv_quit();
    EXPECT_EQ(qv_quit_requested(), 1u);
    qv_quit_cancel();
    EXPECT_EQ(qv_quit_requested(), 0u);
}

// Slot 3 is the last valid index. The second initialiser lands in buttons, hence the 3 read back.
TEST(QvSetPadSlot, ignores_slots_past_four) {
    InputFramePad pad = {1, 3, 0.5f, 0, 0, 0, 0, 1};
    qv_set_pad_slot(3, &pad);
    EXPECT_EQ(qv_engine()->pending.pads[3].buttons, 3u);
    qv_set_pad_slot(4, &pad);  // no write past the array (ASan would see it)
}

}  // namespace
