// XR input against the fake runtime behind the system's loader (and the core validation layer):
// the bindings suggested per instance version, the hand records the runtime's action states make
// per profile, hysteresis, overrides, injection, haptics and the snapshot's replay. Headless
// sessions: no GPU is needed for input.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// Each test sets profiles and action states in a fake runtime, runs whole frames through an
// XrContext and compares the two hand records, index 0 for the left hand and 1 for the right. Most
// tests use one fixture: start() makes the session, press() sets an action state and frame()
// carries it into the records. A state set in the fake stays until it is set again, and pressed
// and released compare a frame's buttons with those held before it. The number and order of frames
// is therefore part of what a test checks. The tests without the fixture query the profile table
// or build their own contexts to choose the instance version.
const char* const k_touch = "/interaction_profiles/oculus/touch_controller";
const char* const k_simple = "/interaction_profiles/khr/simple_controller";
const char* const k_vive = "/interaction_profiles/htc/vive_controller";
const char* const k_ext_hand = "/interaction_profiles/ext/hand_interaction_ext";

// The fake and the context live for one test, and TearDown hands both to the shared cleanup. A
// test that swaps something inside the context has to put it back before it returns.
struct XrOpenxrInput : ::testing::Test {
    TestMainThread main_thread;
    XrFake fake{true};
    TestLogCapture log;
    XrContext* c = nullptr;

    // A running headless session whose hands hold these profiles (null: none).
    void start(const char* left = k_touch, const char* right = k_touch) {
        // The profiles are set before the session exists, so the first frame already finds them.
        // Changing one later takes input_profile() followed by profile_changed().
        fake.input_profile(0, left);
        fake.input_profile(1, right);
        ASSERT_NE(c = xr_test_layered_session(fake), nullptr);
    }
    // One waited frame; returns the left and right records.
    const XrHandInput* frame() {
        xr_test_frame(c);
        return xr_hand_inputs(c);
    }
    // Marks the action active with the value x, y. To let go, a test sends the same action again,
    // still active, with the value 0.
    void press(const char* action, u32 hand, f32 x, f32 y = 0) { fake.input_state(action, hand, 1, x, y); }
    void profile_changed() {
        // Zeroed first, so that the fields other than the type go into the queue as zero. The poll
        // then delivers the event at once, and the next frame() works with the new profiles.
        XrEventDataBuffer e = {};
        e.type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
        fake.push_event(&e);
        xr_poll_events(c);
    }
    void TearDown() override { xr_test_finish_layered(fake, c); }
};

TEST(XrProfiles, table_queries_and_button_names) {
    EXPECT_EQ(xr_interaction_profile_count(), 30u);
    EXPECT_EQ(xr_interaction_profile_find(k_touch), 5);
    EXPECT_EQ(xr_interaction_profile_find("/interaction_profiles/khr/generic_controller"), 29);
    // The whole path has to match: one extra character at the end gives -1, as a null path does.
    EXPECT_EQ(xr_interaction_profile_find("/interaction_profiles/oculus/touch_controllerX"), -1);
    EXPECT_EQ(xr_interaction_profile_find(nullptr), -1);
    EXPECT_EQ(xr_interaction_profile_kind(7), 2u);
    EXPECT_EQ(xr_interaction_profile_kind(25), 2u);
    EXPECT_EQ(xr_interaction_profile_kind(6), 1u);
    // The table holds rows 0 to 29, so 30 is the first index past its end. The kind is 0 there and
    // the extension null. Null is also the answer for row 5, a valid row that needs no extension,
    // so null alone does not mean a bad index.
    EXPECT_EQ(xr_interaction_profile_kind(30), 0u);
    EXPECT_STREQ(xr_interaction_profile_extension(29), "XR_KHR_generic_controller");
    EXPECT_EQ(xr_interaction_profile_extension(5), nullptr);
    EXPECT_EQ(xr_interaction_profile_extension(30), nullptr);
    struct Row {
        const char* name;
        u64 length;
        u32 bit;
    } rows[] = {
        {"trigger", 7, 1},
        {"menu", 4, 8192},
        {"pinch_ready", 11, 16384},
        {"stick_touch", 11, 32},
        {"triggers", 8, 0},
        {"trigger", 6, 0},
        {"", 0, 0},
        {"menu_click", 10, 0},
        {"trigger_touch", 13, 2},
        {"thumbrest_touch", 15, 4096},
    };
    // The length decides where a name ends, not the terminator: "trigger" with length 6 is read as
    // "trigge" and has no bit, and "triggers" with 8 is no prefix match. Action names such as
    // "menu_click" are not button names and give 0 as well.
    for (const Row& r : rows) EXPECT_EQ(xr_button_bit(r.name, r.length), r.bit) << r.name << " " << r.length;
    // The entry counts of the profile table, row by row.
    const u32 entries[30] = {6,  7,  10, 11, 6,  19, 16, 4,  8, 14, 18, 11, 12, 9,  19,
                             19, 19, 19, 19, 18, 19, 20, 20, 7, 20, 5,  18, 18, 15, 7};
    // An entry that serves both hands counts once here but is suggested twice. Touch, row 5, has 5
    // left, 4 right and 10 shared entries, which makes 19 here and 5 + 4 + 2 * 10 = 29 bindings in
    // the suggestion test below. A change to a table row usually means changing both numbers.
    for (u32 row = 0; row < 30; row++) EXPECT_EQ(xr_profile_binding_entries(row), entries[row]) << row;
}

TEST_F(XrOpenxrInput, bindings_suggested_for_the_profiles_a_1_0_instance_takes) {
    start();
    // The system's loader makes 1.0 instances: the 1.0-core rows, and the rows whose extension
    // the fake offers (cosmos, EXT hand interaction, generic); never a 1.1-core row.
    struct Row {
        const char* profile;
        i32 bindings;  // both hands' entries; -1: not suggested
    } rows[] = {
        {k_simple, 12},
        {k_touch, 29},  // five left-only, four right-only, ten for both
        {"/interaction_profiles/valve/index_controller", 32},
        {"/interaction_profiles/htc/vive_cosmos_controller", 23},
        {k_ext_hand, 10},
        {"/interaction_profiles/khr/generic_controller", 14},
        {"/interaction_profiles/meta/touch_pro_controller", -1},
        {"/interaction_profiles/facebook/touch_controller_pro", -1},
        {"/interaction_profiles/microsoft/hand_interaction", -1},
        {"/interaction_profiles/bytedance/pico4_controller", -1},
    };
    for (const Row& r : rows) EXPECT_EQ(fake.input_suggested(r.profile, nullptr, 0), r.bindings) << r.profile;
    // The table above names six of the suggested profiles. The total also catches a row suggested
    // by mistake that the table does not mention.
    EXPECT_EQ(fake.input_profiles_suggested(), 10u);
    XrStats s;
    xr_stats(c, &s);
    // The context keeps its own count, which has to agree with what the runtime received.
    EXPECT_EQ(s.profiles_suggested, 10u);
    EXPECT_TRUE(xr_test_logged(log, "xr: input bindings suggested for 10 interaction profiles"));
    char text[4096];
    fake.input_suggested(k_touch, text, sizeof text);
    std::string list = text;
    // Left entries first, then right; the hand path joined to the input path.
    EXPECT_EQ(list.find("primary_click=/user/hand/left/input/x/click"), 0u) << list;
    // One action serves both hands through different inputs: primary_click is x on the left and a
    // on the right. The menu button is bound on the left only, as the next check shows.
    EXPECT_NE(list.find("primary_click=/user/hand/right/input/a/click"), std::string::npos);
    EXPECT_EQ(list.find("menu_click=/user/hand/right"), std::string::npos);
    // This also proves that the left haptic entry exists: a failed find gives npos, which is less
    // than no position. The right side is known to be found, since primary_click was seen there
    // above.
    EXPECT_LT(list.find("haptic=/user/hand/left/output/haptic"), list.find("/user/hand/right"));
}

// Creates two contexts against the same list of offered extensions, first at version 1.1 and then
// at 1.0, so that the difference in suggested rows comes from the version alone. No session is
// needed, because the bindings are already suggested when xr_test_create returns.
TEST(XrOpenxrInputVersions, a_1_1_instance_takes_the_replacement_rows) {
    TestMainThread main_thread;
    XrFake fake;
    TestLogCapture log;
    const char* offered[] = {"XR_KHR_vulkan_enable2", "XR_MND_headless", "XR_FB_touch_controller_pro",
                             "XR_META_touch_controller_plus", "XR_KHR_convert_timespec_time"};
    fake.set_extensions(offered, 5);
    xr_loader_name_set(QV_XR_FAKE_RUNTIME);  // the fake as the loader: the 1.1 path
    XrCreateDesc desc = {};
    desc.headless = 1;
    XrContext* c = xr_test_create(desc);
    ASSERT_NE(c, nullptr);
    // The major version sits in the upper 16 bits and the minor in the lower, so 0x10001 is 1.1.
    EXPECT_EQ(xr_api_version(c), 0x10001u);
    // The extension for this row is on offer, yet a 1.1 instance leaves the row out and takes
    // meta/touch_pro_controller instead. At 1.0, below, the two change places with the same 29
    // bindings.
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/facebook/touch_controller_pro", nullptr, 0), -1);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/meta/touch_controller_plus", nullptr, 0), -1);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/meta/touch_pro_controller", nullptr, 0), 29);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/meta/touch_controller_quest_1_rift_s", nullptr, 0), 27);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/htc/vive_cosmos_controller", nullptr, 0), 23);
    xr_destroy(c);

    // 1.0 with the same offer: the old rows through their extensions, the 1.1 rows not at all.
    fake.reset();
    fake.set_extensions(offered, 5);
    // Caps the fake at minor version 0. It comes after the reset, together with the extension
    // list, so that the second context starts from a freshly configured fake.
    fake.set("api_minor_max", 0);
    c = xr_test_create(desc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/facebook/touch_controller_pro", nullptr, 0), 29);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/meta/touch_controller_plus", nullptr, 0), 29);
    EXPECT_EQ(fake.input_suggested("/interaction_profiles/meta/touch_pro_controller", nullptr, 0), -1);
    xr_destroy(c);
}

TEST_F(XrOpenxrInput, a_refused_profile_is_lost_alone) {
    // The refusal has to be in place before start(), since the bindings are suggested while the
    // context is being set up. One refused profile takes the count from 10 to 9, and start() still
    // has to yield a session.
    fake.input_refuse(k_vive);
    start();
    EXPECT_TRUE(xr_test_logged(log, "xr: bindings for /interaction_profiles/htc/vive_controller refused (-22)"));
    EXPECT_EQ(fake.input_suggested(k_vive, nullptr, 0), -1);
    EXPECT_EQ(fake.input_profiles_suggested(), 9u);
}

TEST_F(XrOpenxrInput, hand_records_per_profile) {
    start(k_touch, k_simple);
    // A pose array holds the orientation x, y, z, w first and the position after it, so index 5,
    // here 1.1, is the height read back as position[1].
    const f32 grip[7] = {0, 0, 0, 1, -0.2f, 1.1f, -0.3f};
    fake.input_pose("grip_pose", 0, 1, grip);
    // The same good numbers with the valid flag off: the record's validity has to follow the flag,
    // not the values.
    fake.input_pose("aim_pose", 0, 0, grip);
    press("thumbstick", 0, 0.5f, -0.25f);
    press("trigger", 0, 0.8f);
    // A squeeze of 0.1 is too weak to press. Bit 4 therefore shows in the left hand's button_mask,
    // which tells what the profile offers, but not in buttons, while the trigger at 0.8 does set
    // bit 1.
    press("squeeze", 0, 0.1f);
    press("primary_click", 0, 1);
    press("menu_click", 0, 1);
    press("menu_click", 1, 1);
    press("trigger_click", 1, 1);
    press("trigger", 1, 1.0f);
    press("trackpad", 1, 0.9f, 0.9f);  // the simple controller has no trackpad
    const XrHandInput* h = frame();
    EXPECT_TRUE(xr_test_logged(log, "xr: /user/hand/left uses /interaction_profiles/oculus/touch_controller"));
    EXPECT_TRUE(xr_test_logged(log, "xr: /user/hand/right uses /interaction_profiles/khr/simple_controller"));
    struct Row {
        const char* name;
        u32 hand;
        i32 profile;
        u32 kind, button_mask, axis_mask, buttons;
        f32 trigger, stick_x, stick_y, pad_x;
    } rows[] = {
        // Touch, left: x y menu, squeeze value (implies bit 4), trigger value (implies 1) and touch,
        // stick with click and touch, thumbrest.
        {"touch left", 0, 5, 1, 1 | 2 | 4 | 16 | 32 | 256 | 512 | 1024 | 2048 | 4096 | 8192, 1 | 2 | 4, 1 | 256 | 8192,
         0.8f, 0.5f, -0.25f, 0},
        // Simple: select as trigger value and click, menu.
        {"simple right", 1, 0, 1, 1 | 8192, 1, 1 | 8192, 1.0f, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const XrHandInput& x = h[r.hand];
        EXPECT_EQ(x.profile, r.profile);
        EXPECT_EQ(x.profile_kind, r.kind);
        EXPECT_EQ(x.button_mask, r.button_mask);
        EXPECT_EQ(x.axis_mask, r.axis_mask);
        EXPECT_EQ(x.buttons, r.buttons);
        // Nothing was held before this first frame, so every held button is also a fresh press.
        EXPECT_EQ(x.pressed, r.buttons);
        EXPECT_EQ(x.released, 0u);
        EXPECT_FLOAT_EQ(x.analog[XR_ANALOG_TRIGGER], r.trigger);
        EXPECT_FLOAT_EQ(x.analog[XR_ANALOG_THUMBSTICK_X], r.stick_x);
        EXPECT_FLOAT_EQ(x.analog[XR_ANALOG_THUMBSTICK_X + 1], r.stick_y);
        EXPECT_FLOAT_EQ(x.analog[XR_ANALOG_TRACKPAD_X], r.pad_x);
    }
    EXPECT_EQ(h[0].pose_valid[XR_HAND_GRIP], 1u);
    EXPECT_EQ(h[0].pose_valid[XR_HAND_AIM], 0u);
    EXPECT_FLOAT_EQ(h[0].poses[XR_HAND_GRIP].position[1], 1.1f);
    EXPECT_EQ(h[1].pose_valid[XR_HAND_GRIP], 0u);
    // Held on: no new edges. Let go of the menu: released once.
    fake.input_state("menu_click", 0, 1, 0, 0);
    // The left buttons go from 1 + 256 + 8192 to 1 + 256, which leaves 8192 as the only released
    // bit. The frame after that has to show no edge at all.
    h = frame();
    EXPECT_EQ(h[0].buttons, 1u | 256u);
    EXPECT_EQ(h[0].pressed, 0u);
    EXPECT_EQ(h[0].released, 8192u);
    h = frame();
    EXPECT_EQ(h[0].released, 0u);
}

// A runtime's glitch may flag a pose valid whose numbers are not finite: the hand is then not
// located, and its last good pose stays in the record.
TEST_F(XrOpenxrInput, a_pose_located_with_values_not_finite_is_not_valid) {
    start();
    const f32 nan = __builtin_nanf(""), inf = __builtin_inff();
    const f32 good[7] = {0, 0, 0, 1, -0.2f, 1.1f, -0.3f};
    fake.input_pose("grip_pose", 0, 1, good);
    // A good frame has to come first, as it puts the height 1.1 into the record that the bad rows
    // are expected to leave there.
    ASSERT_EQ(frame()[0].pose_valid[XR_HAND_GRIP], 1u);
    struct Row {
        const char* name;
        f32 pose[7];
        u32 valid;
    } rows[] = {
        {"NaN position", {0, 0, 0, 1, nan, 1.2f, -0.3f}, 0},  {"infinite position", {0, 0, 0, 1, 0, -inf, 0}, 0},
        {"NaN orientation", {0, nan, 0, 1, 0, 1.2f, 0}, 0},   {"infinite orientation", {0, 0, 0, inf, 0, 1.2f, 0}, 0},
        {"finite again", {0, 0, 0, 1, 0.1f, 1.3f, -0.4f}, 1},
    };
    // The rows share one session and build on each other: four bad poses in a row keep 1.1, and
    // the finite fifth replaces it with 1.3.
    for (const Row& r : rows) {
        fake.input_pose("grip_pose", 0, 1, r.pose);
        const XrHandInput& h = frame()[0];
        EXPECT_EQ(h.pose_valid[XR_HAND_GRIP], r.valid) << r.name;
        const XrPose& kept = h.poses[XR_HAND_GRIP];
        EXPECT_FLOAT_EQ(kept.position[1], r.valid ? r.pose[5] : 1.1f) << r.name;
        // A finite number times 0 is 0, while NaN or infinity times 0 is NaN, which equals
        // nothing. The check thus fails for any component that is not finite, without knowing the
        // expected value.
        for (f32 v : kept.orientation) EXPECT_FLOAT_EQ(v * 0, 0.0f) << r.name;
        for (f32 v : kept.position) EXPECT_FLOAT_EQ(v * 0, 0.0f) << r.name;
    }
}

// A value that is not a finite number reads as nothing, as a state the runtime could not give: it
// neither reaches the hand record nor holds a button.
TEST_F(XrOpenxrInput, action_values_not_finite_read_as_zero) {
    start(k_touch, "/interaction_profiles/valve/index_controller");
    const f32 nan = __builtin_nanf(""), inf = __builtin_inff();
    struct Row {
        const char* action;
        u32 hand, analog;
        f32 x, y;
        f32 read_x, read_y;
    } rows[] = {
        {"trigger", 0, XR_ANALOG_TRIGGER, nan, 0, 0, 0},
        {"squeeze", 0, XR_ANALOG_SQUEEZE, inf, 0, 0, 0},
        {"thumbstick", 0, XR_ANALOG_THUMBSTICK_X, nan, 0.5f, 0, 0},
        {"trackpad", 1, XR_ANALOG_TRACKPAD_X, 0.25f, -inf, 0, 0},
        {"thumbstick", 1, XR_ANALOG_THUMBSTICK_X, 0.5f, -0.25f, 0.5f, -0.25f},
    };
    // All the states go in before a single frame. This works because no two rows share both action
    // and hand.
    for (const Row& r : rows) press(r.action, r.hand, r.x, r.y);
    const XrHandInput* h = frame();
    for (const Row& r : rows) {
        EXPECT_EQ(h[r.hand].analog[r.analog], r.read_x) << r.action << " " << r.hand;
        // Two-axis actions fill two neighbouring slots, x and then y; the trigger and squeeze
        // values lie below the thumbstick in the enum and have only one. One bad axis clears the
        // pair: the left stick's y of 0.5 reads as 0 because its x is NaN.
        if (r.analog >= XR_ANALOG_THUMBSTICK_X) {
            EXPECT_EQ(h[r.hand].analog[r.analog + 1], r.read_y) << r.action;
        }
    }
    EXPECT_EQ(h[0].buttons & 4, 0u);  // an infinite squeeze does not hold the squeeze
}

TEST_F(XrOpenxrInput, trigger_and_squeeze_values_press_with_hysteresis) {
    start(k_ext_hand, k_ext_hand);  // values only, no click actions
    struct Step {
        f32 value;
        u32 held;
    } steps[] = {{0.7f, 0}, {0.75f, 1}, {0.65f, 1}, {0.6f, 1}, {0.59f, 0}, {0.7f, 0}, {1.0f, 1}};
    // The order of the steps matters, as the same value reads differently by history. 0.7 does not
    // press, 0.75 does, 0.65 and 0.6 keep the button held, 0.59 lets go, and 0.7 does not press
    // again. A press thus needs more than 0.7, and a release a value below 0.6.
    for (const Step& s : steps) {
        press("trigger", 0, s.value);
        press("squeeze", 1, s.value);
        const XrHandInput* h = frame();
        EXPECT_EQ(h[0].buttons & 1, s.held) << s.value;
        EXPECT_EQ(h[1].buttons & 4, s.held ? 4u : 0u) << s.value;
    }
    EXPECT_EQ(xr_hand_inputs(c)[0].profile_kind, 2u);
    // Bits 1 and 4 are offered although the profile has no click actions, because its trigger and
    // squeeze values stand in for them. 16384 is pinch_ready.
    EXPECT_EQ(xr_hand_inputs(c)[0].button_mask, 1u | 4u | 16384u);
}

TEST_F(XrOpenxrInput, a_profile_change_mid_session) {
    start(k_touch, nullptr);
    // The state is set while the right hand has no profile, so it must not show. It stays in the
    // fake and appears as a fresh press once the hand gets a profile that binds it.
    press("primary_click", 1, 1);
    const XrHandInput* h = frame();
    EXPECT_EQ(h[1].profile, -1);
    EXPECT_EQ(h[1].button_mask, 0u);
    EXPECT_EQ(h[1].buttons, 0u);
    XrStats before;
    // Read after the first frame, so that refreshes made during startup do not count. One event
    // then stands for changes on both hands and has to cause exactly one refresh.
    xr_stats(c, &before);
    fake.input_profile(1, k_touch);
    fake.input_profile(0, "/interaction_profiles/not/in_the_table");
    profile_changed();
    h = frame();
    EXPECT_EQ(h[1].profile, 5);
    EXPECT_EQ(h[1].buttons, 256u);
    EXPECT_EQ(h[1].pressed, 256u);
    EXPECT_EQ(h[0].profile, -1);  // a profile the table does not hold counts as none
    EXPECT_EQ(h[0].button_mask, 0u);
    XrStats after;
    xr_stats(c, &after);
    EXPECT_EQ(after.profile_refreshes, before.profile_refreshes + 1);
    EXPECT_TRUE(xr_test_logged(log, "xr: /user/hand/left uses no interaction profile"));
}

TEST_F(XrOpenxrInput, overrides_force_and_hide_buttons) {
    start(k_simple, k_simple);
    press("trigger_click", 0, 1);
    const u32 menu = xr_button_bit("menu", 4), stick = xr_button_bit("stick", 5);
    xr_sim_set_buttons(c, 0, stick, 1);  // the simple controller has no stick: still held
    xr_sim_set_buttons(c, 0, 1, 0);      // hides the real trigger press
    xr_sim_set_buttons(c, 2, menu, 1);   // no third hand: ignored
    const XrHandInput* h = frame();
    EXPECT_EQ(h[0].buttons, stick);
    // The overrides can also be applied to a given set of bits: menu and trigger go in, the
    // trigger is hidden and the stick added. The menu passes through untouched, because its
    // override named hand 2 and was dropped.
    EXPECT_EQ(xr_apply_button_overrides(c, 0, menu | 1), menu | stick);
    xr_sim_clear_buttons(c);
    // Edges are taken after the overrides. The trigger was down in the runtime all along, but it
    // counts as pressed only now that nothing hides it, and the stick counts as released.
    h = frame();
    EXPECT_EQ(h[0].buttons, 1u);
    EXPECT_EQ(h[0].pressed, 1u);
    EXPECT_EQ(h[0].released, stick);
    EXPECT_EQ(h[1].buttons, 0u);
}

// Has the exact signature and calling convention of xrSyncActions, so that it can take that
// function's place in the context.
XrResult XRAPI_CALL xr_test_failing_sync(XrSession, const XrActionsSyncInfo*) {
    return XR_ERROR_RUNTIME_FAILURE;
}

TEST_F(XrOpenxrInput, a_failed_sync_brings_no_new_input_but_the_overrides) {
    start(k_touch, k_touch);
    const f32 grip[7] = {0, 0, 0, 1, -0.2f, 1.1f, -0.3f};
    fake.input_pose("grip_pose", 0, 1, grip);
    press("menu_click", 0, 1);
    const XrHandInput* h = frame();
    EXPECT_EQ(h[0].pressed, 8192u);
    EXPECT_EQ(h[0].pose_valid[XR_HAND_GRIP], 1u);
    // The context calls the runtime through its own function pointers, so replacing one makes a
    // single call fail while the rest of the fake works on. The pointer is kept to be put back
    // below.
    PFN_xrSyncActions sync = c->xrSyncActions;
    c->xrSyncActions = xr_test_failing_sync;
    xr_sim_set_buttons(c, 1, 1, 1);
    h = frame();
    EXPECT_TRUE(xr_test_logged(log, "xr: xrSyncActions failed: XR_ERROR_RUNTIME_FAILURE"));
    EXPECT_EQ(h[0].buttons, 8192u);  // still held, not pressed again
    EXPECT_EQ(h[0].pressed, 0u);
    // The fake still offers the grip pose, but a frame without a sync must not present it as
    // located.
    EXPECT_EQ(h[0].pose_valid[XR_HAND_GRIP], 0u);
    EXPECT_EQ(h[1].buttons, 1u);  // the forced trigger goes down at this frame
    EXPECT_EQ(h[1].pressed, 1u);
    c->xrSyncActions = sync;
    h = frame();
    // Neither hand changes when syncing works again: the menu was held throughout, and the
    // override on the right trigger is still in force.
    EXPECT_EQ(h[0].pressed | h[0].released | h[1].pressed | h[1].released, 0u);
    EXPECT_EQ(h[0].pose_valid[XR_HAND_GRIP], 1u);
}

TEST_F(XrOpenxrInput, an_injected_hand_lasts_one_frame) {
    start(k_simple, k_simple);
    press("menu_click", 1, 1);
    frame();
    XrHandInput hand = {};
    hand.buttons = 1;
    hand.profile = 3;
    hand.analog[XR_ANALOG_TRIGGER] = 0.9f;
    XrHandJoints joints = {};
    joints.tracked = 1;
    // The injected record carries no edges of its own. The context works them out at the next
    // frame: held 8192 against injected 1 gives pressed 1 and released 8192.
    xr_inject_hand(c, 1, &hand, &joints);
    const XrHandInput* h = frame();
    EXPECT_EQ(h[1].profile, 3);
    EXPECT_EQ(h[1].buttons, 1u);
    EXPECT_EQ(h[1].pressed, 1u);  // against the held buttons before the wait
    EXPECT_EQ(h[1].released, 8192u);
    XrInputSnapshot s;
    xr_capture_input_snapshot(c, &s);
    EXPECT_EQ(s.joints[1].tracked, 1u);
    EXPECT_FLOAT_EQ(s.hands[1].analog[XR_ANALOG_TRIGGER], 0.9f);
    // The next frame is the runtime's again, its edges against the injected one.
    h = frame();
    EXPECT_EQ(h[1].profile, 0);
    EXPECT_EQ(h[1].button_mask, 1u | 8192u);
    EXPECT_EQ(h[1].buttons, 8192u);
    // The menu was never let go in the runtime, yet it counts as pressed again because the
    // injected record before it did not hold it.
    EXPECT_EQ(h[1].pressed, 8192u);
    EXPECT_EQ(h[1].released, 1u);
}

TEST_F(XrOpenxrInput, haptics_clamp_and_need_a_running_session) {
    start();
    char text[160];
    xr_apply_haptic(c, 1, 1.5f, 0.25f, -3.0f);
    fake.input_last_haptic(text, sizeof text);
    // Amplitude 1.5 is cut to 1, 0.25 seconds become 250000000 nanoseconds and the negative
    // frequency becomes 0, which leaves the choice to the runtime. In the next call a duration of
    // 0 seconds is sent as -1, OpenXR's value for the shortest possible pulse.
    EXPECT_STREQ(text, "/user/hand/right amplitude=1.00 duration=250000000 frequency=0.0");
    xr_apply_haptic(c, 0, -1.0f, 0.0f, 160.0f);
    fake.input_last_haptic(text, sizeof text);
    EXPECT_STREQ(text, "/user/hand/left amplitude=0.00 duration=-1 frequency=160.0");
    xr_apply_haptic(c, 2, 1.0f, 1.0f, 0.0f);
    // The call for hand 2 must not reach the runtime, so the count stays at the two calls made for
    // real hands.
    EXPECT_EQ(fake.input_calls("xrApplyHapticFeedback"), 2u);
    xr_stop_haptic(c, 0);
    fake.input_last_haptic(text, sizeof text);
    EXPECT_STREQ(text, "stop /user/hand/left");
    fake.push_state(XR_SESSION_STATE_STOPPING);
    xr_poll_events(c);
    ASSERT_FALSE(xr_session_running(c));
    xr_apply_haptic(c, 0, 1.0f, 1.0f, 0.0f);
    EXPECT_EQ(fake.input_calls("xrApplyHapticFeedback"), 2u);
    xr_stop_haptic(c, 1);  // needs only the session
    // Two calls: the stop on the left hand while the session ran, and this one after it stopped
    // running.
    EXPECT_EQ(fake.input_calls("xrStopHapticFeedback"), 2u);
}

TEST_F(XrOpenxrInput, haptic_values_past_their_range_are_clamped) {
    start();
    struct Row {
        f32 amplitude, seconds, frequency;
        const char* sent;
    } rows[] = {
        {0.5f, 1e12f, 80.0f, "/user/hand/right amplitude=0.50 duration=9223372036854775807 frequency=80.0"},
        {0.5f, __builtin_inff(), 80.0f, "/user/hand/right amplitude=0.50 duration=9223372036854775807 frequency=80.0"},
        {__builtin_nanf(""), 0.5f, __builtin_nanf(""),
         "/user/hand/right amplitude=0.00 duration=500000000 frequency=0.0"},
    };
    for (const Row& row : rows) {
        char text[160];
        // The duration is a signed 64-bit count of nanoseconds. 1e12 seconds would be 1e21, far
        // above the maximum of about 9.22e18, so it is held at that maximum, as infinity is. NaN
        // has no nearest limit and is sent as 0.
        xr_apply_haptic(c, 1, row.amplitude, row.seconds, row.frequency);
        fake.input_last_haptic(text, sizeof text);
        EXPECT_STREQ(text, row.sent);
    }
}

TEST_F(XrOpenxrInput, replay_holds_the_hands_and_restores_the_held_buttons) {
    start(k_simple, k_simple);
    press("menu_click", 0, 1);
    // Makes the menu a held button of the live input before the replay starts. Without this frame
    // there would be nothing to restore at the end.
    frame();
    XrInputSnapshot recorded = {};
    recorded.dt = 0.02f;
    recorded.views_valid = 1;
    recorded.views[0].pose.position[1] = 1.7f;
    recorded.views[0].fov[0] = -0.9f;
    recorded.hands[0].buttons = 1;
    recorded.hands[0].profile = 0;
    recorded.hands[0].button_mask = 1 | 8192;
    // Outside a frame nothing changes.
    xr_set_replay_input(c, &recorded, 1);
    EXPECT_FALSE(xr_replay_input_active(c));
    // The wait opens the frame that the replay then overwrites, both its hands and its timing and
    // views.
    ASSERT_TRUE(xr_wait_frame(c, nullptr));
    xr_set_replay_input(c, &recorded, 1);
    EXPECT_TRUE(xr_replay_input_active(c));
    EXPECT_EQ(xr_hand_inputs(c)[0].buttons, 1u);
    const XrFrameInfo* f = xr_frame_info(c);
    EXPECT_FLOAT_EQ(f->dt, 0.02f);
    EXPECT_FLOAT_EQ(f->views[0].pose.position[1], 1.7f);
    // A headless session has no located views: the recorded fields of view are taken.
    EXPECT_FLOAT_EQ(f->views[0].fov[0], -0.9f);
    xr_begin_frame(c);
    xr_end_frame(c);
    xr_end_replay_input(c);
    EXPECT_FALSE(xr_replay_input_active(c));
    // The menu, held through the replay, is not pressed again.
    const XrHandInput* h = frame();
    EXPECT_EQ(h[0].buttons, 8192u);
    EXPECT_EQ(h[0].pressed, 0u);
    // The recorded trigger leaves no release behind either: the live frame is compared with the
    // buttons held before the replay, not with those of the recording.
    EXPECT_EQ(h[0].released, 0u);
}

TEST_F(XrOpenxrInput, the_live_profile_returns_after_a_replay_of_another) {
    struct Row {
        i32 profile;  // what the recording's left hand held
        u32 profile_kind, button_mask;
    } rows[] = {{-1, 0, 0}, {5, 3, 0xffffu}};
    start(k_simple, k_simple);
    press("menu_click", 0, 1);
    frame();
    // One recording has no profile and the other a kind and mask that do not fit the simple
    // controller, so a field left over from either would show. The second round also starts from
    // the live state the first one left.
    for (const Row& row : rows) {
        XrInputSnapshot recorded = {};
        recorded.hands[0].profile = recorded.hands[1].profile = row.profile;
        recorded.hands[0].profile_kind = row.profile_kind;
        recorded.hands[0].button_mask = row.button_mask;
        ASSERT_TRUE(xr_wait_frame(c, nullptr));
        xr_set_replay_input(c, &recorded, 1);
        xr_begin_frame(c);
        xr_end_frame(c);
        // No profile event follows, so the context has to bring back the live profile, kind and
        // mask by itself.
        xr_end_replay_input(c);
        // Live again: the simple controller's menu, held all along, and nothing from the recording.
        const XrHandInput* h = frame();
        EXPECT_EQ(h[0].profile, 0) << row.profile;
        EXPECT_EQ(h[0].profile_kind, 1u) << row.profile;
        EXPECT_EQ(h[0].button_mask, 1u | 8192u) << row.profile;
        EXPECT_EQ(h[0].buttons, 8192u) << row.profile;
        EXPECT_EQ(h[0].pressed | h[0].released, 0u) << row.profile;
        EXPECT_EQ(h[1].profile, 0) << row.profile;
    }
}

TEST_F(XrOpenxrInput, session_teardown_clears_the_hands) {
    start();
    press("primary_click", 0, 1);
    EXPECT_EQ(frame()[0].profile, 5);
    // The records have to read as empty at once, without another frame.
    xr_session_destroy(c);
    EXPECT_EQ(xr_hand_inputs(c)[0].profile, -1);
    EXPECT_EQ(xr_hand_inputs(c)[0].buttons, 0u);
    ASSERT_TRUE(xr_session_create(c));
    // Lets the new session take in its state events before a frame is run.
    xr_poll_events(c);
    // The fake kept its profile and the held primary_click across the sessions, so the new session
    // has to pick both up without start() or press() being called again.
    EXPECT_EQ(frame()[0].buttons, 256u);
}

}  // namespace
