// The UI frame protocol: begin, finish and end, frame memory, springs, slot tables and easing.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_test_box.h"

namespace {

// Drives whole UI frames at 400 x 300 against a GpuRecorder and checks the recorded calls and the
// state left in the UISystem, so no pixels are compared. The fixture's recorder is a member, so it
// exists before SetUp creates the UI and outlives the ui_shutdown in TearDown. Its tests pair
// ui_begin_frame with ui_end_frame and look at what carries over: frame memory, the last layout's
// boxes and spring slots. The slot-table tests need no UI and run on an arena of their own, and
// the easing test calls plain functions.
struct FrameFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(400, 300, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }
    void box(const char* name, f32 w, f32 h) { ui_test_box(name, w, h, {10, 20, 30, 255}); }
};

// The count of 0 after the empty frame means that the single pass counted later belongs to the
// second frame alone.
TEST_F(FrameFixture, an_empty_frame_draws_nothing_and_the_next_starts_cleanly) {
    ui_begin_frame(ui, nullptr, 0.016f);
    EXPECT_EQ(ui_end_frame(ui), 0u);
    EXPECT_EQ(gpu.count_calls("begin_pass"), 0u);
    ui_begin_frame(ui, nullptr, 0.016f);
    box("a", 10, 10);
    EXPECT_EQ(ui_end_frame(ui), 1u);
    EXPECT_EQ(gpu.count_calls("begin_pass keep=1"), 1u);
    EXPECT_EQ(gpu.count_calls("end_pass"), 1u);
    EXPECT_EQ(gpu.quads().size(), 1u);
}

TEST_F(FrameFixture, finishing_the_layout_twice_does_the_work_once) {
    ui_begin_frame(ui, nullptr, 0.016f);
    box("a", 10, 10);
    ui_finish_layout(ui);
    // One box gives one render command. A second run of the layout that appended its output would
    // make this 2.
    i32 first = ui->commands.length;
    ui_finish_layout(ui);
    EXPECT_EQ(ui->commands.length, first);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(ui_end_frame(ui), 1u);
    // ui_end_frame has to clear the flag, or the next frame's ui_finish_layout would take its
    // layout for done.
    EXPECT_EQ(ui->layout_finished, 0u);
}

TEST_F(FrameFixture, frame_memory_lives_until_the_next_frame_start) {
    ui_begin_frame(ui, nullptr, 0.016f);
    u8* p = (u8*)ui_frame_alloc(24);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    EXPECT_EQ(p[23], 0);
    // Three of the five characters are copied and a terminator is added, which EXPECT_STREQ relies
    // on.
    const char* copy = ui_frame_copy("hello", 3);
    EXPECT_STREQ(copy, "hel");
    EXPECT_GT(arena_reserved(ui->frame_arena) - arena_remaining(ui->frame_arena), 0u);
    ui_end_frame(ui);
    ui_begin_frame(ui, nullptr, 0.016f);
    // Reserved minus remaining is the number of bytes in use. It is back at 0 once the frame has
    // begun, so p and copy must not be read from here on.
    EXPECT_EQ(arena_reserved(ui->frame_arena) - arena_remaining(ui->frame_arena), 0u);
    ui_end_frame(ui);
    // Outside any UI the memory comes from the thread's temporary arena.
    Weave_SetCurrentContext(nullptr);
    EXPECT_NE(ui_frame_alloc(8), nullptr);
    const char* text = "abc";
    // This compares pointers, not characters: with no current context the caller's own string
    // comes back, so it must outlive the use and gets no added terminator.
    EXPECT_EQ(ui_frame_copy(text, 3), text);
}

TEST_F(FrameFixture, hover_and_press_read_the_last_layout) {
    InputState input = input_state_init();
    input.x = 5;
    input.y = 5;
    UIElementPointer p = {};
    // Two frames are needed because the pointer is tested against the previous layout. Frame 0
    // only puts the 20 x 20 box under (5, 5), and frame 1 presses the button over it.
    for (u32 frame = 0; frame < 2; frame++) {
        input.keys[INPUT_KEY_MOUSE_LEFT] = {frame == 1u, frame == 1u, 0};
        ui_begin_frame(ui, &input, 0.016f);
        Weave__OpenElement();
        Weave_ElementDeclaration d = {};
        d.id = Weave_GetElementId(Weave_String{true, 1, "b"});
        d.layout.sizing.width = {20, 20, WEAVE__SIZING_TYPE_FIXED};
        d.layout.sizing.height = {20, 20, WEAVE__SIZING_TYPE_FIXED};
        Weave__ConfigureOpenElement(d);
        // The call names no element, so it has to stand between open and close, after the
        // configure call has given the element its id.
        ui_element_pointer(&p, &input);
        Weave__CloseElement();
        ui_end_frame(ui);
    }
    EXPECT_EQ(p.hovered, 1u);
    EXPECT_EQ(p.pressed, 1u);
    EXPECT_EQ(p.down, 1u);
    // Null input clears the result, although p still holds the 1 from the frame above.
    ui_element_pointer(&p, nullptr);
    EXPECT_EQ(p.hovered, 0u);
}

TEST_F(FrameFixture, a_spring_starts_at_zero_and_its_slot_is_freed_after_two_idle_frames) {
    ui_begin_frame(ui, nullptr, 0.016f);
    f32 first = ui_spring_keyed(ui, 7, 1, 320, 34, 1.0f / 60);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 1);
    f32 second = ui_spring_keyed(ui, 7, 1, 320, 34, 1.0f / 60);
    EXPECT_GT(second, first);
    // dt 0 returns the position unchanged.
    EXPECT_EQ(ui_spring_keyed(ui, 7, 1, 320, 34, 0), second);
    ui_end_frame(ui);
    for (u32 i = 0; i < 2; i++) {
        ui_begin_frame(ui, nullptr, 0.016f);
        ui_end_frame(ui);
    }
    // The slot was last used in the first frame. Two more frame starts leave its value readable,
    // and the third, below, frees it.
    EXPECT_NE(ui_anim_value(&ui->springs, 7), 0);
    ui_begin_frame(ui, nullptr, 0.016f);
    EXPECT_EQ(ui_anim_value(&ui->springs, 7), 0);
    // Equality with the very first step shows that a reclaimed slot keeps neither the old position
    // nor the old motion.
    EXPECT_EQ(ui_spring_keyed(ui, 7, 1, 320, 34, 1.0f / 60), first);
    ui_end_frame(ui);
    // Key 0 is never animated.
    EXPECT_EQ(ui_spring_keyed(ui, 0, 0.5f, 320, 34, 0.1f), 0.5f);
}

TEST(UiAnim, slot_tables_claim_probe_and_fill_up) {
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    UIAnimTable t = {};
    ui_anim_init(&t, &a, 4);
    ui_anim_set(&t, 1, 3);
    ui_anim_set(&t, 5, 4);  // same start slot, probes on
    EXPECT_EQ(ui_anim_value(&t, 1), 3);
    EXPECT_EQ(ui_anim_value(&t, 5), 4);
    // Key 9 also starts at slot 1. It passes keys 1 and 5 in slots 1 and 2, meets the free slot 3
    // and reads as 0.
    EXPECT_EQ(ui_anim_value(&t, 9), 0);
    ui_anim_set(&t, 2, 1);
    ui_anim_set(&t, 3, 1);
    EXPECT_EQ(ui_anim_find(&t, 4), nullptr);  // full
    // With no slot to keep state in, the spring jumps straight to its target.
    EXPECT_EQ(ui_anim_spring(&t, 4, 0.7f, 320, 34, 0.016f), 0.7f);
    // Approach never passes its target.
    EXPECT_EQ(ui_anim_approach(&t, 1, 3.5f, 100, 1), 3.5f);
    // The step is the distance times rate times dt: 10 x 1 x 0.25 = 2.5.
    EXPECT_FLOAT_EQ(ui_approach(0, 10, 1, 0.25f), 2.5f);
    arena_destroy(arena);
}

// A slot freed by aging leaves every key that probed past it reachable, with its value: a lookup
// stops at the first free slot, so the keys behind a freed one move up into it.
TEST(UiAnim, aging_keeps_the_keys_that_probed_past_a_freed_slot) {
    struct Case {
        u32 keys[3];  // stored in this order into a table of 4
        u32 kept;     // bit i: keys[i] stays in use, the others age out
    };
    // In the third row 4, 1 and 8 fill slots 0, 1 and 2, and kept 6 (bits 1 and 2) lets only 4 go.
    // Key 8 must move to slot 0, while 1 must stay, since its lookup starts at slot 1. A key of 0
    // marks an unused entry.
    const Case cases[] = {
        {{1, 5, 0}, 2},  // 5 starts at 1's slot and lies behind it
        {{3, 7, 0}, 2},  // 7 wraps round from slot 3 to slot 0
        {{4, 1, 8}, 6},  // 8 probed past 4 and 1; 1 is at its own start slot
        {{4, 1, 8}, 4},  // both before 8 go
    };
    for (const Case& c : cases) {
        Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
        Allocator a;
        arena_allocator(&a, arena);
        UIAnimTable t = {};
        ui_anim_init(&t, &a, 4);
        for (u32 key : c.keys)
            if (key) ui_anim_set(&t, key, (f32)key * 10);
        // Kept keys are set again after the first two agings but not after the third, which is the
        // one that frees keys untouched since the start.
        for (u32 frame = 0; frame < 3; frame++) {
            ui_anim_age(&t);
            for (u32 i = 0; i < 3 && frame < 2; i++)
                if (c.keys[i] && (c.kept >> i & 1)) ui_anim_set(&t, c.keys[i], (f32)c.keys[i] * 10);
        }
        for (u32 i = 0; i < 3; i++) {
            if (!c.keys[i]) continue;
            bool kept = c.kept >> i & 1;
            EXPECT_EQ(ui_anim_value(&t, c.keys[i]), kept ? (f32)c.keys[i] * 10 : 0) << c.keys[i] << " " << c.kept;
            // Counting the slots catches a key that was copied instead of moved. A lookup would
            // stop at the first copy and miss the other.
            u32 slots = 0;
            for (u32 s = 0; s < t.count; s++) slots += t.slots[s].key == c.keys[i];
            EXPECT_EQ(slots, kept ? 1u : 0u) << c.keys[i] << " " << c.kept;
        }
        arena_destroy(arena);
    }
}

TEST(UiEase, cubic_bezier_and_steps) {
    for (f32 t = 0; t <= 1; t += 0.125f) EXPECT_NEAR(ui_ease_cubic_bezier(0, 0, 1, 1, t), t, 1e-6) << t;
    // The control points mirror each other about (0.5, 0.5), so the halfway time must give the
    // halfway value.
    EXPECT_NEAR(ui_ease_cubic_bezier(0.42f, 0, 0.58f, 1, 0.5f), 0.5f, 1e-5);
    EXPECT_EQ(ui_ease_cubic_bezier(0.1f, 0.2f, 0.3f, 0.4f, -1), 0);
    EXPECT_EQ(ui_ease_cubic_bezier(0.1f, 0.2f, 0.3f, 0.4f, 2), 1);
    // With 4 steps at t 0, mode 1 gives (0 + 1) / 4 and mode 3 gives (0 + 1) / (4 + 1). At t 0.5,
    // mode 2 gives 2 / (4 - 1) and mode 0 gives 2 / 4. One step in mode 2 would divide by 0, as
    // would a count of 0, yet these rows expect plain numbers.
    struct Case {
        u32 steps, mode;
        f32 t, want;
    } cases[] = {{4, 1, 0, 0.25f}, {4, 2, 0.5f, 2.0f / 3}, {4, 0, 0.5f, 0.5f}, {4, 3, 0, 0.2f},
                 {1, 2, 0.5f, 0},  {1, 2, 1, 1},           {0, 0, 0.99f, 0}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(ui_ease_steps(c.steps, c.mode, c.t), c.want) << c.steps << " " << c.mode;
}

}  // namespace
