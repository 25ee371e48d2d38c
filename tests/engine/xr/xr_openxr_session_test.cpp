// The XR session against the fake runtime behind the system's loader and the core validation
// layer: the state machine through scripted events, spaces per origin, recentering, and recovery
// from session and instance loss. Headless sessions: the GPU side has its own tests.
#include <gtest/gtest.h>

#include <string>

#include "engine/xr/xr.h"
#include "engine/xr/xr_test_fake.h"

namespace {

// layers: the core validation layer between the loader and the fake. The system's layer predates
// LOCAL_FLOOR and refuses that space type as an unknown value, so layered sessions list none.
template <bool layers>
struct XrSessionFixture : ::testing::Test {
    TestMainThread main_thread;
    XrFake fake{layers};
    TestLogCapture log;
    XrContext* c = nullptr;

    XrContext* make(u32 origin = 0) {
        fake.set("headless_session", 1);
        if (layers) {
            const u32 spaces[] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL,
                                  XR_REFERENCE_SPACE_TYPE_STAGE};
            fake.set_spaces(spaces, 3);
        }
        XrCreateDesc desc = {};
        desc.headless = 1;
        desc.debug = 1;
        desc.origin = origin;
        c = xr_test_create(desc);
        EXPECT_NE(c, nullptr);
        return c;
    }
    void TearDown() override {
        if (!c) return;
        xr_poll_events(c);
        EXPECT_EQ(c->validation_messages, 0u);
        xr_destroy(c);
        // The core validation layer sat between us and the runtime: it must have found nothing.
        if (layers) {
            EXPECT_EQ(fake.validation_report().find("VUID-"), std::string::npos);
        }
    }
    void push_space_change(u32 type, XrTime when) {
        XrEventDataBuffer e = {};
        XrEventDataReferenceSpaceChangePending* s = (XrEventDataReferenceSpaceChangePending*)(void*)&e;
        s->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
        s->referenceSpaceType = type;
        s->changeTime = when;
        s->poseInPreviousSpace.orientation.w = 1;
        fake.push_event(&e);
    }
};
using XrOpenxrSession = XrSessionFixture<true>;
using XrOpenxrSpaces = XrSessionFixture<false>;

TEST_F(XrOpenxrSession, states_follow_the_runtime_through_loss) {
    ASSERT_TRUE(make());
    ASSERT_TRUE(xr_session_create(c));
    EXPECT_TRUE(xr_session_create(c));  // a session exists: true at once
    EXPECT_EQ(fake.calls("xrCreateSession"), 1u);
    EXPECT_EQ(xr_session_state(c), 1u);
    EXPECT_FALSE(xr_session_running(c));
    xr_poll_events(c);  // the runtime's IDLE and READY: the session begins
    EXPECT_EQ(xr_session_state(c), 2u);
    EXPECT_TRUE(xr_session_running(c));
    EXPECT_EQ(fake.calls("xrBeginSession"), 1u);
    struct Step {
        u32 state;
        bool running;
    } steps[] = {{3, true}, {4, true}, {5, true}, {6, false}};
    for (const Step& s : steps) {
        fake.push_state(s.state);
        xr_poll_events(c);
        EXPECT_EQ(xr_session_state(c), s.state);
        EXPECT_EQ(xr_session_running(c), s.running) << s.state;
    }
    EXPECT_EQ(fake.calls("xrEndSession"), 1u);
    for (const char* name : {"READY", "SYNCHRONIZED", "VISIBLE", "FOCUSED", "STOPPING"})
        EXPECT_TRUE(xr_test_logged(log, std::string("xr: session state ") + name)) << name;

    // Loss pending: destroyed at once, remade at the next poll once the system answers.
    fake.push_state(7);
    xr_poll_events(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: session lost; destroying it and recreating it once the system is back"));
    EXPECT_EQ(fake.calls("xrDestroySession"), 1u);
    EXPECT_EQ(c->sessions_lost, 1u);
    EXPECT_TRUE(xr_test_logged(log, "xr: session recreated after the loss"));
    EXPECT_NE(c->session, 0u);
    EXPECT_EQ(c->recreate_pending, 0u);
    EXPECT_EQ(c->sessions_created, 2u);
    EXPECT_FALSE(xr_exit_requested(c));

    // EXITING ends it for good.
    fake.push_state(8);
    xr_poll_events(c);
    EXPECT_TRUE(xr_exit_requested(c));
    EXPECT_EQ(c->session, 0u);
    EXPECT_EQ(fake.live_spaces(), 0u);
}

TEST_F(XrOpenxrSession, recreation_waits_for_the_system) {
    ASSERT_TRUE(make());
    ASSERT_TRUE(xr_session_create(c));
    fake.result("xrGetSystem", XR_ERROR_FORM_FACTOR_UNAVAILABLE);
    xr_simulate_session_loss(c);
    EXPECT_EQ(c->next_recreate_ns, 0);
    xr_poll_events(c);
    EXPECT_EQ(c->session, 0u);
    EXPECT_EQ(c->recreate_pending, 1u);
    u32 asked = fake.calls("xrGetSystem");
    xr_poll_events(c);  // within the second: not asked again
    EXPECT_EQ(fake.calls("xrGetSystem"), asked);
    fake.result("xrGetSystem", XR_SUCCESS);
    c->next_recreate_ns = 0;  // the second has passed
    xr_poll_events(c);
    EXPECT_NE(c->session, 0u);

    // A session lost while the application is leaving is not remade.
    c->exit_asked = 1;
    xr_simulate_session_loss(c);
    EXPECT_EQ(c->recreate_pending, 0u);
    xr_poll_events(c);
    EXPECT_EQ(c->session, 0u);
}

TEST_F(XrOpenxrSession, begin_lost_is_a_session_loss) {
    ASSERT_TRUE(make());
    fake.result("xrBeginSession", XR_ERROR_SESSION_LOST);
    ASSERT_TRUE(xr_session_create(c));
    fake.set("auto_ready", 0);  // the remade session waits for a READY of its own
    xr_poll_events(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrBeginSession failed: XR_ERROR_SESSION_LOST (-17)"));
    EXPECT_EQ(c->sessions_lost, 1u);
    EXPECT_FALSE(xr_session_running(c));
}

TEST_F(XrOpenxrSession, instance_loss_is_final) {
    ASSERT_TRUE(make());
    ASSERT_TRUE(xr_session_create(c));
    XrEventDataBuffer e = {};
    e.type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
    fake.push_event(&e);
    xr_poll_events(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: instance loss pending; tearing XR down"));
    EXPECT_TRUE(xr_instance_lost(c));
    EXPECT_TRUE(xr_exit_requested(c));
    EXPECT_EQ(c->session, 0u);
    EXPECT_FALSE(xr_session_create(c));
    EXPECT_TRUE(xr_test_logged(log, "xr: the instance was lost; XR is unavailable until restart"));
    for (u32 kind = 0; kind < 9; kind++) EXPECT_FALSE(xr_raise_event(c, kind)) << kind;
}

TEST_F(XrOpenxrSession, poll_failure_with_instance_lost) {
    ASSERT_TRUE(make());
    fake.result("xrPollEvent", XR_ERROR_INSTANCE_LOST);
    xr_poll_events(c);
    EXPECT_TRUE(xr_test_logged(log, "xr: xrPollEvent failed: XR_ERROR_INSTANCE_LOST (-13)"));
    EXPECT_TRUE(xr_instance_lost(c));
    fake.result("xrPollEvent", XR_SUCCESS);
}

TEST_F(XrOpenxrSession, injected_events) {
    ASSERT_TRUE(make());
    struct Row {
        u32 kind;
        bool without_session, with_session;
    } table[] = {{0, false, false}, {1, false, false}, {2, false, false}, {3, false, false},
                 {4, false, true},  {5, false, true},  {6, false, true},  {8, false, false}};
    for (const Row& r : table) EXPECT_EQ(xr_raise_event(c, r.kind), r.without_session) << r.kind;
    ASSERT_TRUE(xr_session_create(c));
    for (const Row& r : table) {
        ASSERT_TRUE(xr_session_create(c));  // kind 6 loses the session: make it again
        EXPECT_EQ(xr_raise_event(c, r.kind), r.with_session) << r.kind;
        if (r.kind == 4) {
            EXPECT_EQ(c->recenter_due, 1);  // change time 0: the next waited frame
        }
        if (r.kind == 5) {
            EXPECT_EQ(c->profile_query_pending, 1u);
        }
        if (r.kind == 6) {
            EXPECT_EQ(c->sessions_lost, 1u);
        }
    }
    EXPECT_STREQ(xr_event_name(4), "runtime_recenter");
    EXPECT_EQ(xr_event_name(9), nullptr);
    EXPECT_TRUE(xr_raise_event(c, 7));
    EXPECT_TRUE(xr_instance_lost(c));

    XrEventDataBuffer lost = {};
    XrEventDataEventsLost* l = (XrEventDataEventsLost*)(void*)&lost;
    l->type = XR_TYPE_EVENT_DATA_EVENTS_LOST;
    l->lostEventCount = 5;
    xr_handle_event(c, &lost);
    EXPECT_TRUE(xr_test_logged(log, "xr: the runtime dropped 5 events"));
}

struct OriginRow {
    const char* name;
    u32 origin;
    bool list_floor, list_stage, offer_local_floor;
    u8 mode;
    u32 app_space_type;
};

TEST_F(XrOpenxrSpaces, origin_per_runtime_offer) {
    const OriginRow table[] = {
        {"floor from XR_EXT_local_floor", 0, true, true, true, 1, XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR},
        {"floor listed without the extension on 1.0", 0, true, true, false, 3, XR_REFERENCE_SPACE_TYPE_LOCAL},
        {"no floor listed", 0, false, true, true, 3, XR_REFERENCE_SPACE_TYPE_LOCAL},
        {"eye level", 1, true, true, true, 4, XR_REFERENCE_SPACE_TYPE_LOCAL},
        {"stage", 2, true, true, true, 5, XR_REFERENCE_SPACE_TYPE_STAGE},
        {"stage asked for but not offered", 2, true, false, true, 1, XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR},
    };
    for (const OriginRow& row : table) {
        SCOPED_TRACE(row.name);
        fake.reset();
        u32 spaces[4] = {XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL};
        u32 n = 2;
        if (row.list_floor) spaces[n++] = XR_REFERENCE_SPACE_TYPE_LOCAL_FLOOR;
        if (row.list_stage) spaces[n++] = XR_REFERENCE_SPACE_TYPE_STAGE;
        fake.set_spaces(spaces, n);
        if (!row.offer_local_floor) {
            const char* names[] = {"XR_EXT_debug_utils", "XR_MND_headless", "XR_KHR_convert_timespec_time"};
            fake.set_extensions(names, 3);
        }
        ASSERT_TRUE(make(row.origin));
        ASSERT_TRUE(xr_session_create(c));
        EXPECT_EQ(c->origin_mode, row.mode);
        EXPECT_EQ(c->app_space_type, row.app_space_type);
        EXPECT_EQ(c->stage_space != 0, row.list_stage);
        xr_destroy(c);
        c = nullptr;
    }
}

TEST_F(XrOpenxrSpaces, floor_emulated_from_the_stage) {
    const char* names[] = {"XR_EXT_debug_utils", "XR_MND_headless", "XR_KHR_convert_timespec_time"};
    fake.set_extensions(names, 3);
    fake.set("stage_located", 0);
    ASSERT_TRUE(make());
    ASSERT_TRUE(xr_session_create(c));
    ASSERT_EQ(c->origin_mode, 3);
    xr_origin_upkeep(c, 100);  // the stage cannot be located yet: eye level still
    EXPECT_EQ(c->origin_mode, 3);
    EXPECT_EQ(c->floor_offset, 0.0f);
    fake.set("stage_located", 1);
    xr_origin_upkeep(c, 0);  // no display time: nothing tried
    EXPECT_EQ(c->origin_mode, 3);
    xr_origin_upkeep(c, 200);
    EXPECT_EQ(c->origin_mode, 2);
    EXPECT_FLOAT_EQ(c->floor_offset, -1.6f);
    EXPECT_TRUE(xr_test_logged(log, "xr: LOCAL_FLOOR emulated from STAGE, floor 1.6 m below LOCAL"));

    // A recenter in mode 2 goes back to eye level and finds the floor again; one for another
    // space type is ignored; one at a future time waits for it.
    push_space_change(XR_REFERENCE_SPACE_TYPE_STAGE, 0);
    xr_poll_events(c);
    EXPECT_EQ(c->recenter_due, 0);
    push_space_change(XR_REFERENCE_SPACE_TYPE_LOCAL, 500);
    xr_poll_events(c);
    EXPECT_EQ(c->recenter_due, 500);
    EXPECT_TRUE(xr_test_logged(log, "xr: the runtime recentered the origin"));
    xr_origin_upkeep(c, 499);
    EXPECT_EQ(c->recentered, 0u);
    fake.set("stage_y_mm", -1200);
    xr_origin_upkeep(c, 500);
    EXPECT_EQ(c->recentered, 1u);
    EXPECT_EQ(c->recenter_due, 0);
    EXPECT_EQ(c->origin_mode, 2);
    EXPECT_FLOAT_EQ(c->floor_offset, -1.2f);
}

TEST_F(XrOpenxrSession, app_space_replaced_inside_a_frame) {
    ASSERT_TRUE(make());
    ASSERT_TRUE(xr_session_create(c));
    u32 live = fake.live_spaces();
    c->frame_phase = 1;
    for (u32 i = 0; i < 9; i++) ASSERT_TRUE(xr_recreate_app_space(c));
    // Eight old spaces wait for the frame's end; the ninth replacement destroyed its old one.
    EXPECT_EQ(c->retired_space_count, 8u);
    EXPECT_EQ(fake.live_spaces(), live + 8);
    xr_destroy_retired_spaces(c);
    c->frame_phase = 0;
    EXPECT_EQ(fake.live_spaces(), live);
    // A failed replacement keeps the old space.
    XrSpace old = c->app_space;
    fake.result("xrCreateReferenceSpace", XR_ERROR_RUNTIME_FAILURE);
    EXPECT_FALSE(xr_recreate_app_space(c));
    EXPECT_EQ(c->app_space, old);
    fake.result("xrCreateReferenceSpace", XR_SUCCESS);
}

TEST_F(XrOpenxrSession, required_space_failure_fails_the_session) {
    ASSERT_TRUE(make());
    fake.result("xrCreateReferenceSpace", XR_ERROR_RUNTIME_FAILURE);
    EXPECT_FALSE(xr_session_create(c));
    EXPECT_TRUE(xr_test_logged(log, "xr: xrCreateReferenceSpace failed: XR_ERROR_RUNTIME_FAILURE (-2)"));
    EXPECT_EQ(c->session, 0u);
    EXPECT_EQ(fake.calls("xrDestroySession"), 1u);
    fake.result("xrCreateReferenceSpace", XR_SUCCESS);
}

// The layer is awake: the probe's malformed call is in its report (and never reaches the fake).
TEST_F(XrOpenxrSession, validation_layer_reports_a_malformed_call) {
    ASSERT_TRUE(make());
    u32 served = fake.calls("xrGetInstanceProperties");
    xr_validation_probe(c);
    EXPECT_EQ(fake.calls("xrGetInstanceProperties"), served);
    xr_destroy(c);
    c = nullptr;
    EXPECT_NE(fake.validation_report().find("VUID-xrGetInstanceProperties-instanceProperties-parameter"),
              std::string::npos);
}

}  // namespace
