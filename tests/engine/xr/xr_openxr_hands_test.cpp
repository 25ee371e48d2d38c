// Hand joints against the fake runtime behind the system's loader: trackers made with the session
// when the system tracks hands (asking for the controller data source when the runtime has it),
// the joint records each waited frame makes from the located joints and their flags, a refused
// tracker leaving the session without joints, and the trackers gone with the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

const u32 k_all_joints = (1u << QV_XR_HAND_JOINT_COUNT) - 1;

struct XrOpenxrHands : ::testing::Test {
    TestMainThread main_thread;
    XrFake fake{true};
    TestLogCapture log;
    XrContext* c = nullptr;
    void TearDown() override {
        xr_test_finish_layered(fake, c);
        EXPECT_EQ(fake.value("hand_trackers_live"), 0) << "the trackers go with the session";
    }
};

// The fake's default extensions plus the hand-tracking data source.
void offer_data_source(XrFake& fake) {
    const char* names[] = {"XR_KHR_vulkan_enable2",         "XR_EXT_debug_utils",
                           "XR_KHR_composition_layer_depth", "XR_KHR_convert_timespec_time",
                           "XR_EXT_hand_tracking",           "XR_EXT_hand_tracking_data_source",
                           "XR_MND_headless",                "XR_KHR_generic_controller"};
    fake.set_extensions(names, sizeof names / sizeof names[0]);
}

}  // namespace

TEST_F(XrOpenxrHands, a_seen_hand_gets_its_joints_and_an_unseen_one_stays_clear) {
    fake.set("hand0_active", 1);  // the fake's system tracks hands unless told otherwise
    ASSERT_NE(c = xr_test_layered_session(fake), nullptr);
    EXPECT_TRUE(xr_test_logged(log, "hand tracking on"));
    EXPECT_EQ(fake.value("hand_trackers_live"), 2);
    xr_test_frame(c);
    const XrHandJoints* left = xr_hand_joints(c, 0);
    const XrHandJoints* right = xr_hand_joints(c, 1);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(xr_hand_joints(c, 2), nullptr);
    EXPECT_EQ(left->tracked, 1u);
    EXPECT_EQ(left->valid_mask, k_all_joints);
    EXPECT_EQ(left->tracked_mask, k_all_joints);
    EXPECT_EQ(left->from_controller, 0u);
    // Joint 10 (the index tip) where the runtime put it: x -0.2, y 1.10, z -0.3, radius 20 mm.
    EXPECT_FLOAT_EQ(left->joints[10].position[0], -0.2f);
    EXPECT_FLOAT_EQ(left->joints[10].position[1], 1.10f);
    EXPECT_FLOAT_EQ(left->joints[10].position[2], -0.3f);
    EXPECT_FLOAT_EQ(left->joints[10].orientation[3], 1.0f);
    EXPECT_FLOAT_EQ(left->radii[10], 0.020f);
    EXPECT_EQ(right->tracked, 0u);
    EXPECT_EQ(right->valid_mask, 0u);
    EXPECT_EQ(right->tracked_mask, 0u);
    // The hand leaves: the next frame clears it.
    fake.set("hand0_active", 0);
    xr_test_frame(c);
    EXPECT_EQ(left->tracked, 0u);
    EXPECT_EQ(left->valid_mask, 0u);
    EXPECT_EQ(fake.value("hand_source_asked"), 0) << "the runtime has no data-source extension";
}

TEST_F(XrOpenxrHands, joint_flags_make_the_masks_and_the_palm_wrist_and_index_tip_make_a_tracked_hand) {
    struct Row {
        const char* what;
        i64 flags;    // every joint's location flags
        i64 invalid;  // joints located with no flags
        u32 valid, tracked_mask, tracked;
        i64 nan = 0;  // joints flagged valid with a NaN in their position
    } rows[] = {
        {"valid and tracked", 0xF, 0, k_all_joints, k_all_joints, 1},
        {"valid, only inferred", 0x3, 0, k_all_joints, 0, 1},
        {"orientation without position", 0x5, 0, 0, 0, 0},
        {"no index tip", 0xF, 1 << 10, k_all_joints & ~(1u << 10), k_all_joints & ~(1u << 10), 0},
        {"no palm", 0xF, 1, k_all_joints & ~1u, k_all_joints & ~1u, 0},
        {"only a finger missing", 0xF, 1 << 20, k_all_joints & ~(1u << 20), k_all_joints & ~(1u << 20), 1},
        {"a finger not finite", 0xF, 0, k_all_joints & ~(1u << 20), k_all_joints & ~(1u << 20), 1, 1 << 20},
        {"the index tip not finite", 0x3, 0, k_all_joints & ~(1u << 10), 0, 0, 1 << 10},
    };
    fake.set("hand_tracking", 1);
    fake.set("hand1_active", 1);
    ASSERT_NE(c = xr_test_layered_session(fake), nullptr);
    for (const Row& r : rows) {
        fake.set("hand1_flags", r.flags);
        fake.set("hand1_invalid", r.invalid);
        fake.set("hand1_nan", r.nan);
        xr_test_frame(c);
        const XrHandJoints* right = xr_hand_joints(c, 1);
        EXPECT_EQ(right->valid_mask, r.valid) << r.what;
        EXPECT_EQ(right->tracked_mask, r.tracked_mask) << r.what;
        EXPECT_EQ(right->tracked, r.tracked) << r.what;
        for (u32 j = 0; j < QV_XR_HAND_JOINT_COUNT; j++)
            for (f32 v : right->joints[j].position) EXPECT_EQ(v * 0, 0.0f) << r.what << ", joint " << j;
    }
}

TEST_F(XrOpenxrHands, without_system_hand_tracking_or_with_a_refused_tracker_the_session_has_no_joints) {
    fake.set("hand_tracking", 0);
    ASSERT_NE(c = xr_test_layered_session(fake), nullptr);
    EXPECT_TRUE(xr_test_logged(log, "hand tracking off"));
    EXPECT_EQ(fake.calls("xrCreateHandTrackerEXT"), 0u);
    xr_test_frame(c);
    EXPECT_EQ(fake.calls("xrLocateHandJointsEXT"), 0u);
    EXPECT_EQ(xr_hand_joints(c, 0)->valid_mask, 0u);
    xr_test_finish_layered(fake, c);
    c = nullptr;

    // The second tracker is refused: the first goes too, and the session goes on without joints.
    fake.reset();
    fake.set("hand_tracking", 1);
    fake.set("hand0_active", 1);
    fake.set("hand_refuse_right", 1);
    log.lines.clear();
    ASSERT_NE(c = xr_test_layered_session(fake), nullptr);
    EXPECT_EQ(fake.calls("xrCreateHandTrackerEXT"), 2u);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrCreateHandTrackerEXT failed:"));
    EXPECT_TRUE(xr_test_logged(log, "hand tracking off"));
    EXPECT_EQ(fake.value("hand_trackers_live"), 0);
    xr_test_frame(c);
    EXPECT_EQ(fake.calls("xrLocateHandJointsEXT"), 0u);
    EXPECT_EQ(xr_hand_joints(c, 0)->tracked, 0u);
}

// Without the validation layer: the system's layer predates the data-source extension.
TEST(XrOpenxrHandsSource, a_runtime_with_the_data_source_is_asked_for_both_and_tells_a_controller_hand) {
    TestMainThread main_thread;
    XrFake fake;
    offer_data_source(fake);
    fake.set("headless_session", 1);
    fake.set("hand_tracking", 1);
    fake.set("hand0_active", 1);
    fake.set("hand1_active", 1);
    fake.set("hand0_source", XR_HAND_TRACKING_DATA_SOURCE_UNOBSTRUCTED_EXT);
    fake.set("hand1_source", XR_HAND_TRACKING_DATA_SOURCE_CONTROLLER_EXT);
    XrCreateDesc desc = {};
    desc.headless = 1;
    XrContext* c = xr_test_running_session(desc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fake.value("hand_source_asked"), 2) << "unobstructed and controller";
    xr_test_frame(c);
    EXPECT_EQ(xr_hand_joints(c, 0)->from_controller, 0u);
    EXPECT_EQ(xr_hand_joints(c, 1)->from_controller, 1u);
    EXPECT_EQ(xr_hand_joints(c, 1)->tracked, 1u);
    // The controller goes out of sight: nothing of the hand is left, its source included.
    fake.set("hand1_active", 0);
    xr_test_frame(c);
    const XrHandJoints* gone = xr_hand_joints(c, 1);
    EXPECT_EQ(gone->from_controller, 0u);
    EXPECT_EQ(gone->joints[10].orientation[3], 0.0f);
    EXPECT_EQ(gone->radii[10], 0.0f);
    xr_destroy(c);
    EXPECT_EQ(fake.value("hand_trackers_live"), 0);
}
