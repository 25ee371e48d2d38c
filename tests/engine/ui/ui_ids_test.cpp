// Element id forms, their printed names, the report sets and the Weave error handler's lines.
#include "engine/ui/ui_ids.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_tlsf.h"
#include "support/test_log_capture.h"

namespace {

// Checks how element ids are named and how mistakes with them are reported, from the plain
// functions up to whole UI frames. The first tests print ids through a scratch arena and exercise
// the report set on its own heap. The fixture then declares elements with made-up source positions
// between ui_begin_frame and ui_end_frame, and a log capture shows what was reported and how
// often. The last test calls the error handler directly, with no UI behind it.
std::string name_of(Weave_ElementId id) {
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    String s = ui_id_name(id, &a);
    // The name is allocated from the arena's allocator, so it is copied out before the arena goes.
    std::string out(s.value, s.len);
    arena_destroy(arena);
    return out;
}

TEST(UiIds, ids_print_in_the_form_they_were_written) {
    // An id with no string has nothing to print but its number, 255 as 0xff.
    Weave_ElementId anonymous = {255, 0, 0, {}};
    struct Case {
        Weave_ElementId id;
        const char* name;
    } cases[] = {
        {ui_id("Save"), "ui_id(\"Save\")"},
        {ui_idi("Row", 3), "ui_idi(\"Row\", 3)"},
        {ui_id_scoped(ui_id("panel"), "button"), "\"button\"[0] (parent-scoped)"},
        {ui_idi_scoped(ui_id("panel"), "row", 2), "\"row\"[2] (parent-scoped)"},
        {Weave_GetElementIdWithIndex(Weave_String{true, 3, "Row"}, 3), "\"Row\"[3] (parent-scoped)"},
        {anonymous, "<anonymous 0xff>"},
    };
    for (const Case& c : cases) EXPECT_EQ(name_of(c.id), c.name);
    // ui_id hashes a name exactly as Weave does. ui_idi does not match Weave's indexed form for
    // the same name and index, which is why the table expects that form to print as parent-scoped.
    EXPECT_EQ(ui_id("Save").id, Weave_GetElementId(Weave_String{true, 4, "Save"}).id);
    EXPECT_NE(ui_idi("Row", 3).id, Weave_GetElementIdWithIndex(Weave_String{true, 3, "Row"}, 3).id);
}

TEST(UiIds, report_sets_take_each_id_once_and_grow) {
    TlsfHeap* heap = TLSF_CREATE(QV_MB(4), QV_KB(64));
    Allocator a;
    tlsf_allocator(&a, heap);
    // A zeroed set is a valid empty one; it gets its storage from the allocator passed to each
    // call.
    UIReportSet set = {};
    // The ids 1, 65, 129 and so on share their low six bits, so a table choosing buckets by those
    // bits alone would see them all collide.
    for (u32 i = 0; i < 200; i++) EXPECT_EQ(ui_report_once(&a, &set, i * 64 + 1), 1u) << i;
    // Asking again after the table has grown shows that no id was lost on the way.
    for (u32 i = 0; i < 200; i++) EXPECT_EQ(ui_report_once(&a, &set, i * 64 + 1), 0u) << i;
    EXPECT_EQ(set.count, 200u);
    // 200 entries need more than 400 buckets, so the table stays under half full.
    EXPECT_GE(set.bucket_count, 402u);
    a.destroy(a.user);
}

// The recorder is a member, so it is installed before SetUp creates the UI and removed only after
// TearDown has shut it down.
struct IdsFixture : ::testing::Test {
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    void SetUp() override { ui = ui_create_sized(400, 300, 1, nullptr); }
    void TearDown() override { ui_shutdown(ui); }
    void element(Weave_ElementId id, const char* file, i32 line, f32 skew = 0) {
        Weave__OpenElement();
        UIElementDesc d = {};
        d.id = id;
        // The transform is switched on only for a skewed element, so the duplicate test declares
        // plain ones.
        d.transform = skew != 0;
        d.skew_x = skew;
        ui_element_configure(&d, file, line);
        Weave__CloseElement();
    }
};

TEST_F(IdsFixture, a_duplicate_id_is_reported_once_with_both_positions) {
    TestLogCapture log;
    // The same clash occurs in three frames running, yet one line is expected: a report is
    // remembered across frames.
    for (u32 frame = 0; frame < 3; frame++) {
        ui_begin_frame(ui, nullptr, 0.016f);
        element(ui_id("Save"), "view.cpp", 10);
        element(ui_id("Save"), "view.cpp", 20);
        ui_end_frame(ui);
    }
    u32 count = 0;
    for (const auto& l : log.lines) {
        if (l.message.find("duplicate id") == std::string::npos) continue;
        count++;
        EXPECT_EQ(l.level, OS_LOG_ERROR);
        EXPECT_EQ(l.message,
                  "ui: duplicate id 0x" + std::string([] {
                      // The hash is formatted here instead of being written out, so the expected
                      // text follows ui_id. Eight hex digits and the terminator fit in 16 bytes.
                      char b[16];
                      snprintf(b, sizeof b, "%x", ui_id("Save").id);
                      return std::string(b);
                  }()) +
                      " ui_id(\"Save\") declared twice in one frame at view.cpp:20, first at view.cpp:10; "
                      "the second is hit-tested and scrolled as the first, give it a distinct name or index");
    }
    EXPECT_EQ(count, 1u);
}

TEST_F(IdsFixture, a_skew_past_the_limit_warns_once_per_element) {
    TestLogCapture log;
    for (u32 frame = 0; frame < 2; frame++) {
        ui_begin_frame(ui, nullptr, 0.016f);
        // 120 degrees is past the 90 degree limit, and declaring it in two frames must still warn
        // once.
        element(ui_id("Tilted"), "view.cpp", 5, 120);
        ui_end_frame(ui);
    }
    u32 count = 0;
    for (const auto& l : log.lines) {
        if (l.message.find("skew") == std::string::npos) continue;
        count++;
        EXPECT_EQ(l.level, OS_LOG_WARN);
        EXPECT_EQ(l.message, "ui: ui_id(\"Tilted\") declares a skew of 90 degrees or more; clamped to 89.9");
    }
    EXPECT_EQ(count, 1u);
}

TEST(UiIdsHandler, without_a_ui_every_report_is_logged_and_other_errors_verbatim) {
    TestLogCapture log;
    Weave_ErrorData e = {};
    e.errorType = WEAVE_ERROR_TYPE_DUPLICATE_ID;
    // The error type says duplicate, but the two ids carry different names, so the handler has to
    // report a hash collision instead.
    e.elementId = ui_id("A");
    e.otherElementId = ui_id("B");
    ui_weave_error(e);
    // With no UI, the repeat is logged again instead of being dropped.
    ui_weave_error(e);
    // Stops the test here if lines are missing, since the checks below index into them.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].message.find("ui: id hash collision 0x"), std::string::npos);
    EXPECT_NE(log.lines[0].message.find(": ui_id(\"A\") and ui_id(\"B\") hash to the same id; rename one"),
              std::string::npos);
    // For any other type the handler passes on the type number and text; the ids left over from
    // above play no part.
    e.errorType = WEAVE_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED;
    e.errorText = Weave_String{true, 4, "full"};
    ui_weave_error(e);
    EXPECT_EQ(log.last(), "weave: type=1 text=full");
}

}  // namespace
