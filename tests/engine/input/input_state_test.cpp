// The input snapshot: key edges across frames (taps, repeats, a release and a press in one frame),
// characters, wheel, devices, release_all, touches and their mouse emulation, pads and the action map.
#include "engine/input/input_state.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "os/os_window.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_x_display.h"

namespace {

// Feeds hand-built frames to the input snapshot and checks what it says after each update. The
// builder starts from a zeroed frame, appends events in call order and returns itself for
// chaining; pads, pointer and release_all are set on its frame directly. The snapshot carries its
// state from update to update, so a test passes one InputState through several frames, and an
// empty frame still matters: it clears edges, characters and wheel. An action map reads the
// snapshot and is updated after it. The pointer lock test skips frames, sets button flags by hand
// and needs a real window.
struct FrameBuilder {
    InputFrame frame;
    FrameBuilder() { memset(&frame, 0, sizeof(frame)); }
    FrameBuilder& key(u32 kind, i32 code) {
        InputEvent& e = frame.events[frame.event_count++];
        e.kind = kind;
        e.key = code;
        return *this;
    }
    FrameBuilder& down(i32 code) { return key(INPUT_EVENT_KEY_DOWN, code); }
    FrameBuilder& up(i32 code) { return key(INPUT_EVENT_KEY_UP, code); }
    FrameBuilder& touch(u32 kind, u32 id, f32 x, f32 y) {
        InputEvent& e = frame.events[frame.event_count++];
        e.kind = kind;
        e.touch.id = id;
        e.touch.x = x;
        e.touch.y = y;
        return *this;
    }
    FrameBuilder& ch(u32 cp) {
        InputEvent& e = frame.events[frame.event_count++];
        e.kind = INPUT_EVENT_CHAR;
        e.codepoint = cp;
        return *this;
    }
    FrameBuilder& wheel(f32 x, f32 y) {
        InputEvent& e = frame.events[frame.event_count++];
        e.kind = INPUT_EVENT_WHEEL;
        e.wheel.x = x;
        e.wheel.y = y;
        return *this;
    }
};

// Turns the three flags into text such as "DP-" so that a failed comparison can be read at once. A
// key stays down through the frame of its release: letting go shows "D-R" first and "---" one
// frame later.
std::string flags(const InputButton& b) {
    return std::string(b.down ? "D" : "-") + (b.pressed ? "P" : "-") + (b.released ? "R" : "-");
}

TEST(InputUpdate, key_edges_over_frames) {
    // Each case: the frames' key events for key A, then the flags after each frame.
    struct Case {
        const char* what;
        // The order inside a string counts. On a free key "du" gives DPR and then "---"; on a held
        // key "ud" gives DPR as well, but then "D--", since the last event decides whether the key
        // stays down.
        const char* frames[3];  // 'd' down, 'u' up, per frame
        const char* expect[3];
    } cases[] = {
        {"tap inside one frame shows all three, then up", {"du", "", ""}, {"DPR", "---", "---"}},
        {"auto-repeat presses once", {"d", "dd", "d"}, {"DP-", "D--", "D--"}},
        {"hold then release", {"d", "", "u"}, {"DP-", "D--", "D-R"}},
        {"release then press in one frame keeps the press", {"d", "ud", ""}, {"DP-", "DPR", "D--"}},
        {"up of a key not down changes nothing", {"u", "", ""}, {"---", "---", "---"}},
        {"tap, re-press, release", {"d", "ud", "u"}, {"DP-", "DPR", "D-R"}},
    };
    for (const Case& c : cases) {
        InputState s = input_state_init();
        for (u32 f = 0; f < 3; f++) {
            // A new builder per frame: a reused one would still hold the events of the frame
            // before and replay them.
            FrameBuilder b;
            for (const char* p = c.frames[f]; *p; p++) *p == 'd' ? b.down(INPUT_KEY_A) : b.up(INPUT_KEY_A);
            input_update(&s, &b.frame, 0);
            EXPECT_EQ(flags(s.keys[INPUT_KEY_A]), c.expect[f]) << c.what << ", frame " << f;
        }
    }
}

TEST(InputUpdate, chars_past_sixteen_are_dropped_with_a_warning) {
    InputState s = input_state_init();
    FrameBuilder b;
    for (u32 i = 0; i < 17; i++) b.ch('a' + i);
    TestLogCapture log;
    input_update(&s, &b.frame, 0);
    ASSERT_EQ(s.char_count, 16u);
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(s.chars[i], 'a' + i);
    // Codepoint 113 is 'q', the 17th letter from 'a'. The first sixteen stay in order and the
    // newcomer is lost, not the oldest.
    EXPECT_EQ(log.last(), "Character buffer overflow, max 16. Skipping char with codepoint 113");
    FrameBuilder empty;
    // Characters last for one frame, so an update without events brings the count back to 0.
    input_update(&s, &empty.frame, 0);
    EXPECT_EQ(s.char_count, 0u);
}

TEST(InputUpdate, text_past_the_buffer_keeps_whole_characters) {
    // The buffer keeps 1023 bytes and its terminator: a character that byte 1023 falls in goes whole.
    struct Case {
        // The cut falls on a character boundary. After 1021 ASCII bytes a three-byte character
        // would end at 1024, one more than the buffer holds, so all three bytes go and 1021 stay.
        // After 1020 it ends at 1023 and is kept, while the '!' behind it is dropped.
        const char* what;
        u32 ascii;         // 'a' bytes before the tail
        const char* tail;  // UTF-8
        u32 kept;          // bytes of the text kept
    } cases[] = {
        {"exactly the buffer", 1023, "", 1023},
        {"ascii past the buffer", 1030, "", 1023},
        {"two-byte character split at the end", 1022, "\xC3\xA9", 1022},
        {"three-byte character split after one byte", 1022, "\xE2\x82\xAC", 1022},
        {"three-byte character split after two bytes", 1021, "\xE2\x82\xAC", 1021},
        {"four-byte character split", 1020, "\xF0\x9F\x98\x80", 1020},
        {"character ending at the last byte stays", 1020, "\xE2\x82\xAC!", 1023},
    };
    for (const Case& c : cases) {
        std::string text = std::string(c.ascii, 'a') + c.tail;
        InputState s = input_state_init();
        FrameBuilder b;
        // Appended by hand because the builder has no text call. The event holds a pointer into
        // the string above, which therefore has to live until the update is done.
        InputEvent& e = b.frame.events[b.frame.event_count++];
        e.kind = INPUT_EVENT_TEXT;
        e.text.text = text.c_str();
        e.text.value = 7;
        input_update(&s, &b.frame, 0);
        EXPECT_TRUE(s.text_set) << c.what;
        EXPECT_EQ(s.text_value, 7u) << c.what;
        // The length is measured up to the terminator, so this also checks that the cut text is
        // terminated at the right place.
        EXPECT_EQ(strlen(s.text), c.kept) << c.what;
        EXPECT_EQ(memcmp(s.text, text.data(), c.kept), 0) << c.what;
    }
}

TEST(InputUpdate, wheel_last_wins_and_clears_next_frame) {
    InputState s = input_state_init();
    FrameBuilder b;
    // The two events differ so that a sum would show: adding them would give a wheel_y of -1
    // instead of -2.
    b.wheel(0, 1).wheel(0.5f, -2);
    input_update(&s, &b.frame, 0);
    EXPECT_EQ(s.wheel_x, 0.5f);
    EXPECT_EQ(s.wheel_y, -2.0f);
    FrameBuilder empty;
    input_update(&s, &empty.frame, 0);
    EXPECT_EQ(s.wheel_y, 0.0f);
}

TEST(InputUpdate, device_follows_activity) {
    struct Case {
        const char* what;
        u32 kind;  // 0 char, 1 key, 2 touch, 3 pad press, 4 motion, 5 stick past 0.25
        u32 device, changed;
    } cases[] = {
        {"a char alone keeps the device", 0, INPUT_DEVICE_GAMEPAD, 0},
        {"a key sets mouse", 1, INPUT_DEVICE_MOUSE, 1},
        {"a touch sets touch", 2, INPUT_DEVICE_TOUCH, 1},
        {"a pad press keeps gamepad", 3, INPUT_DEVICE_GAMEPAD, 0},
        {"pointer motion sets mouse", 4, INPUT_DEVICE_MOUSE, 1},
        {"a stick past 0.25 keeps gamepad", 5, INPUT_DEVICE_GAMEPAD, 0},
    };
    for (const Case& c : cases) {
        InputState s = input_state_init();
        // Starting from the gamepad makes both outcomes visible: a row with changed 0 has left the
        // device alone or chosen the same one again, and a row with 1 has switched.
        s.device = INPUT_DEVICE_GAMEPAD;
        FrameBuilder b;
        if (c.kind == 0) b.ch('x');
        if (c.kind == 1) b.down(INPUT_KEY_A + 1);
        if (c.kind == 2) b.touch(INPUT_EVENT_TOUCH_DOWN, 7, 1, 1);
        // The second number of a pad holds its buttons as bits, so 1 is button 0 held. The stick
        // row below leaves it at 0 and sets the third number, a stick axis, to 0.3, just over the
        // limit of 0.25.
        if (c.kind == 3) b.frame.pads[2] = {1, 1, 0, 0, 0, 0, 0, 0};
        if (c.kind == 4) b.frame.dx = 1;
        if (c.kind == 5) b.frame.pads[1] = {1, 0, 0.3f, 0, 0, 0, 0, 0};
        input_update(&s, &b.frame, 0);
        EXPECT_EQ(s.device, c.device) << c.what;
        EXPECT_EQ(s.device_changed, c.changed) << c.what;
    }
    // Starts from the mouse this time, so it also shows that a pad can take over. Slots 1 and 3
    // are pressed in the same frame, and the choice goes by slot number, not by which button it
    // is.
    InputState s = input_state_init();
    s.device = INPUT_DEVICE_MOUSE;
    FrameBuilder b;
    b.frame.pads[1] = {1, 1, 0, 0, 0, 0, 0, 0};
    b.frame.pads[3] = {1, 2, 0, 0, 0, 0, 0, 0};
    input_update(&s, &b.frame, 0);
    EXPECT_EQ(s.device, (u32)INPUT_DEVICE_GAMEPAD);
    EXPECT_EQ(s.last_pad, 3u) << "the highest active slot wins";
}

TEST(InputUpdate, release_all_releases_keys_and_ends_touches) {
    InputState s = input_state_init();
    FrameBuilder first;
    first.down(INPUT_KEY_SPACE).touch(INPUT_EVENT_TOUCH_DOWN, 3, 5, 5);
    input_update(&s, &first.frame, 1);
    FrameBuilder lose;
    // The frame carries no up events. The flag alone has to end what is held, and it does so with
    // the usual edges: one frame with released and ended set, then nothing.
    lose.frame.release_all = 1;
    input_update(&s, &lose.frame, 2);
    EXPECT_EQ(flags(s.keys[INPUT_KEY_SPACE]), "D-R");
    EXPECT_TRUE(s.touches[0].ended);
    FrameBuilder empty;
    input_update(&s, &empty.frame, 3);
    EXPECT_EQ(flags(s.keys[INPUT_KEY_SPACE]), "---");
    EXPECT_FALSE(s.touches[0].active);
}

TEST(InputTouches, one_frame_touch_is_a_full_click_and_capture_stops_emulation) {
    InputState s = input_state_init();
    FrameBuilder tap;
    // Down and up come in the same frame, so code that looks at the snapshot once a frame would
    // miss the tap if the press were not kept beside the release. The pointer ends where the
    // finger was lifted, at 11, 21.
    tap.touch(INPUT_EVENT_TOUCH_DOWN, 1, 10, 20).touch(INPUT_EVENT_TOUCH_UP, 1, 11, 21);
    input_update(&s, &tap.frame, 0.5f);
    EXPECT_EQ(flags(s.keys[INPUT_KEY_MOUSE_LEFT]), "DPR");
    EXPECT_EQ(s.x, 11.0f);
    EXPECT_EQ(s.y, 21.0f);

    InputState t = input_state_init();
    FrameBuilder hold;
    hold.touch(INPUT_EVENT_TOUCH_DOWN, 9, 1, 1);
    input_update(&t, &hold.frame, 0);
    EXPECT_EQ(flags(t.keys[INPUT_KEY_MOUSE_LEFT]), "DP-");
    // Capturing acts on the snapshot at once, without waiting for an update. The emulated button
    // goes from "DP-" to "---" with no released edge, so code that runs later in the frame sees
    // neither a click nor its end.
    input_touch_capture(&t, 9);
    EXPECT_EQ(flags(t.keys[INPUT_KEY_MOUSE_LEFT]), "---");
    FrameBuilder move;
    move.touch(INPUT_EVENT_TOUCH_MOVE, 9, 4, 4);
    input_update(&t, &move.frame, 0);
    EXPECT_EQ(flags(t.keys[INPUT_KEY_MOUSE_LEFT]), "---") << "a captured touch never drives Mouse Left";
}

TEST(InputTouches, fifth_touch_is_dropped) {
    InputState s = input_state_init();
    FrameBuilder b;
    // Slots are filled in the order the touches arrive. With four taken, the fifth is dropped with
    // a warning and the four keep their places.
    for (u32 id = 1; id <= 5; id++) b.touch(INPUT_EVENT_TOUCH_DOWN, id, (f32)id, 0);
    TestLogCapture log;
    input_update(&s, &b.frame, 0);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(s.touches[i].id, i + 1);
    EXPECT_EQ(log.last(), "too many concurrent touches, max 4. skipping touch id 5");
}

TEST(InputTouches, an_id_reused_within_a_frame_moves_and_ends_the_new_touch) {
    // Two taps with the same platform id in one frame: the second touch's move and up are its own,
    // so no slot stays active once both taps are over.
    InputState s = input_state_init();
    FrameBuilder taps;
    taps.touch(INPUT_EVENT_TOUCH_DOWN, 5, 1, 1)
        .touch(INPUT_EVENT_TOUCH_UP, 5, 1, 1)
        .touch(INPUT_EVENT_TOUCH_DOWN, 5, 30, 40)
        .touch(INPUT_EVENT_TOUCH_MOVE, 5, 31, 41)
        .touch(INPUT_EVENT_TOUCH_UP, 5, 32, 42);
    input_update(&s, &taps.frame, 0);
    // An ended touch keeps its slot until the next update, so the second tap goes into slot 1
    // although the id is the same. Matching the later move and up by id alone could hit slot 0 and
    // change the tap that is already over.
    EXPECT_EQ(s.touches[0].x, 1.0f) << "the first tap ended where it was lifted";
    EXPECT_TRUE(s.touches[1].ended);
    EXPECT_EQ(s.touches[1].x, 32.0f);
    // The previous position is that of the event before, not of the frame before: the move to 31
    // is followed by the up at 32.
    EXPECT_EQ(s.touches[1].prev_x, 31.0f);
    FrameBuilder idle;
    input_update(&s, &idle.frame, 0);
    for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) EXPECT_FALSE(s.touches[i].active) << "slot " << i;
}

TEST(InputTouches, a_down_for_a_held_id_ends_the_held_touch) {
    // The up of the first touch never came: once the second one is lifted no slot stays active and
    // the pointer follows the frame again.
    struct Case {
        const char* what;
        // In "dd" the second down ends the first touch and takes another slot; the single up that
        // follows belongs to the second. If the first were left open it would hold its slot for
        // good, as no up for it would come.
        const char* frames[4];  // per frame: 'd' down, 'm' move, 'u' up of touch 3, each 10 points further right
    } cases[] = {
        {"second down in a later frame", {"d", "d", "u", ""}},
        {"second down in the same frame", {"dd", "u", "", ""}},
        {"second down after a move", {"dm", "d", "u", ""}},
        {"third down before the up", {"d", "d", "d", "u"}},
    };
    for (const Case& c : cases) {
        InputState s = input_state_init();
        f32 x = 0;
        for (const char* f : c.frames) {
            FrameBuilder b;
            for (const char* p = f; *p; p++) {
                u32 kind = *p == 'd'   ? INPUT_EVENT_TOUCH_DOWN
                           : *p == 'm' ? INPUT_EVENT_TOUCH_MOVE
                                       : INPUT_EVENT_TOUCH_UP;
                // x grows with each event across all frames, so no two events of a row share a
                // position.
                b.touch(kind, 3, x += 10, 5);
            }
            input_update(&s, &b.frame, 0);
        }
        FrameBuilder idle;
        // With no touch left, the pointer comes from the frame again. A touch that was still
        // active would keep it at its own position, and 100, 50 would not show.
        idle.frame.x = 100;
        idle.frame.y = 50;
        input_update(&s, &idle.frame, 0);
        for (u32 i = 0; i < QV_INPUT_MAX_TOUCHES; i++) EXPECT_FALSE(s.touches[i].active) << c.what << ", slot " << i;
        EXPECT_EQ(s.x, 100.0f) << c.what;
        EXPECT_EQ(s.y, 50.0f) << c.what;
        EXPECT_FALSE(s.keys[INPUT_KEY_MOUSE_LEFT].down) << c.what;
    }
}

TEST(InputActions, keys_buttons_and_axes) {
    InputActionMap map;
    // A zeroed map is a valid empty one; no other set-up is needed before the first define.
    memset(&map, 0, sizeof(map));
    u32 jump = input_action_define(&map, "jump");
    u32 fwd = input_action_define(&map, "forward");
    u32 none = input_action_define(&map, "nothing");
    input_action_bind_key(&map, jump, INPUT_KEY_SPACE);
    input_action_bind_button(&map, jump, 0);
    input_action_bind_axis(&map, fwd, 1, 1, 0);
    // The three bindings of this action must give nothing. The key and the button are one past the
    // last valid index, and the axis is scaled by -1, which turns the steady 0.4 of the pad below
    // into a negative value that counts as 0.
    input_action_bind_key(&map, none, QV_INPUT_KEY_COUNT);
    input_action_bind_button(&map, none, QV_INPUT_PAD_BUTTONS);
    input_action_bind_axis(&map, none, 0, -1, 0);
    EXPECT_EQ(input_action_find(&map, "forward"), fwd);
    EXPECT_EQ(input_action_find(&map, "back"), QV_INPUT_ACTION_NONE);

    struct Step {
        const char* what;
        u32 space, button;
        f32 ly;
        // A press on one binding counts even while another still holds the action: in the third
        // step space goes up and the button goes down, and jump is pressed again. An axis has to
        // be above 0.5 to count as down, so 0.5 itself does nothing and 0.51 presses.
        u32 jump_down, jump_pressed, fwd_down, fwd_pressed, fwd_released;
    } steps[] = {
        {"nothing held", 0, 0, 0, 0, 0, 0, 0, 0},
        {"space presses jump; axis at 0.5 is not over", 1, 0, 0.5f, 1, 1, 0, 0, 0},
        {"pad button presses jump as space goes up; 0.51 presses forward", 0, 1, 0.51f, 1, 1, 1, 1, 0},
        {"axis stays over: no second press", 0, 0, 0.9f, 0, 0, 1, 0, 0},
        {"axis falls back: released", 0, 0, 0.2f, 0, 0, 0, 0, 1},
    };
    InputState s = input_state_init();
    for (const Step& st : steps) {
        FrameBuilder b;
        // Events are sent on a change of the key, judged from the last snapshot. A released key
        // still reads as down in its release frame, so the step after it sends a second up, which
        // changes nothing because the key is free by then.
        if (st.space && !s.keys[INPUT_KEY_SPACE].down) b.down(INPUT_KEY_SPACE);
        if (!st.space && s.keys[INPUT_KEY_SPACE].down) b.up(INPUT_KEY_SPACE);
        b.frame.pads[0] = {1, st.button, 0.4f, st.ly, 0, 0, 0, 0};
        input_update(&s, &b.frame, 0);
        // Has to come after input_update, because it works out the actions from the snapshot of
        // this frame. In the other order the actions would lag one frame behind.
        input_action_update(&map, &s);
        EXPECT_EQ(input_action_down(&map, jump), st.jump_down) << st.what;
        EXPECT_EQ(input_action_pressed(&map, jump), st.jump_pressed) << st.what;
        EXPECT_EQ(input_action_down(&map, fwd), st.fwd_down) << st.what;
        EXPECT_EQ(input_action_pressed(&map, fwd), st.fwd_pressed) << st.what;
        EXPECT_EQ(input_action_released(&map, fwd), st.fwd_released) << st.what;
        EXPECT_EQ(input_action_down(&map, none), 0u) << st.what << ": out-of-range bindings and negative axes";
        EXPECT_EQ(input_action_value(&map, none), 0.0f) << st.what;
    }
    // The last press was two updates ago, so consume works on a remembered press and not on this
    // frame's edge. Jump was pressed twice in the steps, yet one consume uses that up and the next
    // returns 0.
    EXPECT_EQ(input_action_consume(&map, jump), 1u);
    EXPECT_EQ(input_action_consume(&map, jump), 0u);
    EXPECT_EQ(input_action_value(&map, 99), 0.0f);
}

TEST(InputActions, full_map_and_full_binding_list_are_refused) {
    InputActionMap map;
    memset(&map, 0, sizeof(map));
    // The same name each time: define doesn't look for an existing action, so duplicates take a
    // slot each and fill the map.
    for (u32 i = 0; i < QV_INPUT_MAX_ACTIONS; i++) input_action_define(&map, "a");
    TestLogCapture log;
    EXPECT_EQ(input_action_define(&map, "late"), QV_INPUT_ACTION_NONE);
    EXPECT_EQ(log.last(), "input action map is full (max 32), cannot define late");
    // Nine different keys for one action; eight fit, the ninth is refused with a warning, and the
    // eight already bound stay.
    for (u32 i = 0; i < 9; i++) input_action_bind_key(&map, 0, i);
    EXPECT_EQ(map.actions[0].binding_count, 8u);
    EXPECT_EQ(log.last(), "input action a has no room for another binding (max 8)");
    input_action_bind_key(&map, 40, 0);
    EXPECT_EQ(log.last(), "input action id 40 is not defined");
}

TEST(InputHelpers, dead_zones_remap_and_key_names) {
    struct Case {
        // What lies beyond the dead zone is stretched back to the full range: (0.5 - 0.2) / (1 -
        // 0.2) = 0.375, with the sign kept. The result stops at 1, so 2 with a zone of 0.5 gives 1
        // and not 3.
        f32 v, dz, expect;
    } cases[] = {{0.5f, 0.2f, 0.375f}, {-0.5f, 0.2f, -0.375f}, {0.1f, 0.2f, 0}, {2, 0.5f, 1}, {0.9f, 1, 0}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(input_axis_deadzone(c.v, c.dz), c.expect) << c.v << " " << c.dz;
    // Sticks keep their direction however long they are; a NaN axis is no input.
    const f32 inf = INFINITY, nan = NAN;
    // The dead zone applies to the stick's length, not to an axis: 0.3, 0.4 has length 0.5 and
    // lies on the edge, which gives 0. Longer sticks are cut to length 1, so 3, 4 becomes 0.6,
    // 0.8. The square of 3e20 is too large for a float, so a plain length would overflow and lose
    // the direction. Next to an infinite axis a finite one counts as 0.
    struct StickCase {
        f32 x, y, dz, expect_x, expect_y;
    } sticks[] = {{3, 4, 0, 0.6f, 0.8f},
                  {0.3f, 0.4f, 0.5f, 0, 0},
                  {3e20f, 4e20f, 0.1f, 0.6f, 0.8f},
                  {3e38f, -3e38f, 0, 0.70710677f, -0.70710677f},
                  {inf, 0, 0.2f, 1, 0},
                  {-inf, 5, 0.2f, -1, 0},
                  {inf, -inf, 0, 0.70710677f, -0.70710677f},
                  {nan, 1, 0.2f, 0, 0},
                  {inf, nan, 0.2f, 0, 0}};
    for (const StickCase& c : sticks) {
        InputVec2 st = input_stick_deadzone(c.x, c.y, c.dz);
        EXPECT_FLOAT_EQ(st.x, c.expect_x) << c.x << ", " << c.y;
        EXPECT_FLOAT_EQ(st.y, c.expect_y) << c.x << ", " << c.y;
    }
    InputState s = input_state_init();
    // Without a remap table a key stands for itself.
    EXPECT_EQ(input_key_remap(&s, 5), 5u);
    u8 remap[QV_INPUT_KEY_COUNT] = {};
    // The table stores the target key plus one, so that 0 can mean "not remapped". A zeroed table
    // therefore changes nothing, as key 3 shows below, and a key with index 0 can still be a
    // target.
    remap[INPUT_KEY_Z] = INPUT_KEY_A + 1;
    s.key_remap = remap;
    EXPECT_EQ(input_key_remap(&s, INPUT_KEY_Z), (u32)INPUT_KEY_A);
    EXPECT_EQ(input_key_remap(&s, 3), 3u);
    EXPECT_STREQ(input_key_name(61), "Page Up");
    EXPECT_STREQ(input_key_name(82), "Backslash");
    // 82 is the last key with a name; past it the result is null, so callers have to check before
    // they print it.
    EXPECT_EQ(input_key_name(83), nullptr);
    EXPECT_EQ(input_key_from_name("Mouse Left"), (u32)INPUT_KEY_MOUSE_LEFT);
    // Names are matched with their exact case, and an unknown one gives the none value instead of
    // a key index.
    EXPECT_EQ(input_key_from_name("mouse left"), QV_INPUT_KEY_NONE);
}

}  // namespace

// The pointer lock on a real window: a left click captures it only when asked, Escape or the
// release flag frees it, and began/ended mark the update in which the lock changed.
TEST(InputPointerLockTest, clicks_capture_and_escape_or_release_frees_with_edges) {
    TestMainThread main_thread;
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "no X display and Xvfb could not start";
    OsWindowDesc desc = {"qv pointer lock test", 200, 120, 0};
    ASSERT_EQ(os_window_open(&desc), 1u);
    // The first four numbers are the input of one update, the last three what the lock must say
    // afterwards. The steps build on each other: whether a click sets began depends on the lock
    // being free before it, and ended stays 0 in the last row because nothing was held to be
    // freed.
    struct Step {
        const char* what;
        u32 left_pressed, escape_pressed, capture_on_click, release;
        u32 captured, began, ended;
    };
    const Step steps[] = {
        {"a click without capture_on_click", 1, 0, 0, 0, 0, 0, 0},
        {"a click captures", 1, 0, 1, 0, 1, 1, 0},
        {"held: no new edge", 0, 0, 1, 0, 1, 0, 0},
        {"another click while captured", 1, 0, 1, 0, 1, 0, 0},
        {"Escape frees", 0, 1, 1, 0, 0, 0, 1},
        {"no click: stays free", 0, 0, 1, 0, 0, 0, 0},
        {"a click captures again", 1, 0, 1, 0, 1, 1, 0},
        {"the release flag frees", 0, 0, 1, 1, 0, 0, 1},
        {"release wins over a click in the same update", 1, 0, 1, 1, 0, 0, 0},
    };
    // One lock lives through all steps, while the InputState is new in each of them. Pressed flags
    // therefore hold for a single step and need no clearing.
    InputPointerLock lock = {};
    for (const Step& s : steps) {
        InputState state = input_state_init();
        state.keys[INPUT_KEY_MOUSE_LEFT].pressed = s.left_pressed;
        state.keys[INPUT_KEY_MOUSE_LEFT].down = s.left_pressed;
        state.keys[INPUT_KEY_ESCAPE].pressed = s.escape_pressed;
        input_pointer_lock_update(&lock, &state, s.capture_on_click, s.release);
        EXPECT_EQ(lock.captured, s.captured) << s.what;
        EXPECT_EQ(lock.began, s.began) << s.what;
        EXPECT_EQ(lock.ended, s.ended) << s.what;
        // Compares the window system's side with the struct, so a lock that merely keeps its own
        // books, or one that leaves the pointer caught after ended, fails here.
        EXPECT_EQ(os_pointer_locked(), s.captured) << s.what;
    }
    os_window_close();
}
