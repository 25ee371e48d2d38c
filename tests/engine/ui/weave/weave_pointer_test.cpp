// Pointer handling: hit tests on edges and corners, states, hover, capture by floating roots,
// hit-test mode 1, transforms, and scroll containers with wheel, drag, momentum and relaxation.
#include <math.h>

#include <vector>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

namespace {

class WeavePointer : public WeaveFixture {
public:
    // One frame: pointer, scroll update, then the layout the callback declares.
    template <typename Build>
    void frame(Weave_Vector2 pointer, bool down, Weave_Vector2 wheel, f32 dt, Build build) {
        Weave_SetPointerState(pointer, down);
        Weave_UpdateScrollContainers(true, wheel, dt);
        Weave_BeginLayout();
        build();
        Weave_EndLayout();
    }
    static void button(const char* name, f32 radius, Weave_Vector2 at = {10, 10}) {
        Weave_ElementDeclaration d = decl(fixed(100), fixed(40));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.offset = at;
        d.floating.pointerCaptureMode = 1;
        d.cornerRadius = {radius, radius, radius, radius};
        leaf(name, d);
    }
};

TEST_F(WeavePointer, hits_include_edges_and_respect_rounded_corners) {
    struct Case {
        f32 radius;
        Weave_Vector2 p;
        bool hit;
    };
    const Case cases[] = {
        {0, {110, 50}, true},      // bottom-right corner, edges included
        {0, {110.5f, 50}, false},  // just right of the box
        {0, {12, 12}, true},       // 2 in from the top-left corner, square button
        {20, {12, 12}, false},     // the same point on a round corner misses
        {20, {60, 30}, true},      // the middle of a round button
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        button("b", c.radius);
        Weave_EndLayout();
        Weave_SetPointerState(c.p, false);
        EXPECT_EQ(Weave_PointerOver(id("b")), c.hit) << c.radius << " " << c.p.x << "," << c.p.y;
        EXPECT_EQ(Weave_PointerHitsLayout(c.p), c.hit);
    }
}

// A bevelled corner cuts along its diagonal (x + y = r from the corner with amount 0), and a
// positive amount rounds the cut; the round corner beside it is unchanged.
TEST_F(WeavePointer, bevelled_corners_cut_along_the_diagonal) {
    struct Case {
        u32 mask;
        f32 amount;
        Weave_Vector2 p;  // the button spans (10, 10) to (110, 50), radius 20
        bool hit;
    };
    const Case cases[] = {
        {0, 0, {17, 17}, true},     // 7 in on both axes: inside the round corner
        {1, 0, {17, 17}, false},    // the same point is cut off by the bevel
        {1, 0, {21, 21}, true},     // 11 in: past the diagonal
        {2, 0, {17, 17}, true},     // only the top-right corner is bevelled
        {15, 0, {103, 43}, false},  // 7 in from the bottom-right corner
        {1, 10, {21, 21}, true},    // a rounded cut still holds the point 11 in
        {1, 10, {11, 28}, false},   // 1 in, 18 down: outside the rounded cut's arc
        {1, -5, {17, 17}, false},   // a negative amount acts as 0
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(40));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.offset = {10, 10};
        d.floating.pointerCaptureMode = 1;
        d.cornerRadius = {20, 20, 20, 20};
        d.cornerShapeMask = c.mask;
        d.cornerShapeAmount = c.amount;
        leaf("b", d);
        Weave_EndLayout();
        Weave_SetPointerState(c.p, false);
        EXPECT_EQ(Weave_PointerOver(id("b")), c.hit) << c.mask << " " << c.amount << " " << c.p.x << "," << c.p.y;
    }
}

// A clip path limits the hits of the children it clips: a polygon by the non-zero rule, a rounded
// rectangle by its four corners alone.
TEST_F(WeavePointer, clip_paths_limit_children_hits) {
    Weave_ClipPathShape triangle = {};
    triangle.pointCount = 3;
    triangle.points[0] = {0, 0};
    triangle.points[1] = {1, 0};
    triangle.points[2] = {0, 1};
    Weave_ClipPathShape rounded = {};
    for (f32& r : rounded.radii) r = 40;
    struct Case {
        const Weave_ClipPathShape* shape;
        Weave_Vector2 p;  // the clipped box spans (0, 0) to (100, 100)
        bool hit;
    };
    const Case cases[] = {
        {nullptr, {80, 80}, true},     // no clip path: the whole box
        {&triangle, {20, 20}, true},   // inside the top-left triangle
        {&triangle, {80, 80}, false},  // beyond its diagonal
        {&triangle, {95, 2}, true},    // along its top edge
        {&rounded, {1, 1}, true},      // the radii do not narrow hits
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(100));
        d.clipPath = c.shape;
        open("shape", d);
        leaf("child", decl(grow(), grow()));
        close();
        Weave_EndLayout();
        Weave_SetPointerState(c.p, false);
        EXPECT_EQ(Weave_PointerOver(id("child")), c.hit)
            << (c.shape ? c.shape->pointCount : 9) << " " << c.p.x << "," << c.p.y;
    }
}

// A clip inside a clip is cut to the outer one; a nested clip lying wholly outside it shows none of
// its children, not even along the edge where the two boxes would meet.
TEST_F(WeavePointer, a_nested_clip_outside_its_outer_clip_hides_its_children) {
    struct Case {
        f32 spacer;  // height above the inner clip inside the outer clip spanning (0, 0) to (100, 100)
        Weave_Vector2 p;
        bool hit;
    };
    const Case cases[] = {
        {50, {50, 60}, true},     // the inner clip's top half shows
        {50, {50, 120}, false},   // its bottom half lies outside the outer clip
        {100, {50, 100}, true},   // touching the outer clip's bottom edge: edges included
        {150, {50, 150}, false},  // wholly below: its top edge is not a line of hits
        {150, {50, 200}, false},
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration outer = decl(fixed(100), fixed(100), WEAVE_TOP_TO_BOTTOM);
        outer.clip.vertical = 1;
        open("outer", outer);
        leaf(nullptr, decl(fixed(100), fixed(c.spacer)));
        Weave_ElementDeclaration inner = decl(fixed(100), fixed(100));
        inner.clip.vertical = 1;
        open("inner", inner);
        leaf("child", decl(grow(), grow()));
        close();
        close();
        Weave_EndLayout();
        Weave_SetPointerState(c.p, false);
        EXPECT_EQ(Weave_PointerOver(id("child")), c.hit) << c.spacer << " " << c.p.x << "," << c.p.y;
    }
}

TEST_F(WeavePointer, states_run_through_pressed_and_released) {
    std::vector<i32> states;
    Weave_SetPointerState({0, 0}, false);
    for (bool down : {true, true, true, true, false, false}) {
        Weave_SetPointerState({0, 0}, down);
        states.push_back(context->pointerInfo.state);
    }
    EXPECT_EQ(states, (std::vector<i32>{0, 1, 1, 1, 2, 3}));
}

TEST_F(WeavePointer, hovered_answers_from_the_previous_layout_and_callbacks_run) {
    static int calls = 0;
    calls = 0;
    auto build = [&](bool* hovered) {
        Weave__OpenElement();
        *hovered = Weave_Hovered();
        Weave_OnHover([](Weave_ElementId, Weave_PointerData, uintptr_t user) { calls += (int)user; }, 1);
        Weave__ConfigureOpenElement(decl(fixed(50), fixed(50)));
        close();
    };
    bool hovered = false;
    frame({10, 10}, false, {0, 0}, 0.016f, [&] { build(&hovered); });
    EXPECT_FALSE(hovered);
    frame({10, 10}, false, {0, 0}, 0.016f, [&] { build(&hovered); });
    EXPECT_TRUE(hovered);
    EXPECT_EQ(calls, 1);
    frame({70, 70}, false, {0, 0}, 0.016f, [&] { build(&hovered); });
    EXPECT_FALSE(hovered);
}

TEST_F(WeavePointer, a_hover_callback_set_before_the_id_is_configured_runs) {
    // The callback lands on the element's anonymous id, which its own id then replaces.
    static int calls = 0;
    calls = 0;
    auto build = [&] {
        Weave__OpenElement();
        Weave_OnHover([](Weave_ElementId, Weave_PointerData, uintptr_t user) { calls += (int)user; }, 1);
        Weave_ElementDeclaration d = decl(fixed(50), fixed(50));
        d.id = id("named");
        Weave__ConfigureOpenElement(d);
        close();
    };
    frame({10, 10}, false, {0, 0}, 0.016f, build);
    frame({10, 10}, false, {0, 0}, 0.016f, build);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(Weave_PointerOver(id("named")));
}

TEST_F(WeavePointer, capturing_floating_root_hides_what_lies_beneath) {
    for (u32 capture : {0u, 1u}) {
        Weave_BeginLayout();
        leaf("under", decl(fixed(100), fixed(100)));
        Weave_ElementDeclaration d = decl(fixed(50), fixed(50));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.pointerCaptureMode = capture;
        leaf("over", d);
        Weave_EndLayout();
        Weave_SetPointerState({10, 10}, false);
        EXPECT_TRUE(Weave_PointerOver(id("over")));
        EXPECT_EQ(Weave_PointerOver(id("under")), capture != 0) << capture;
    }
}

TEST_F(WeavePointer, mode_one_is_not_listed_but_its_callback_runs_and_it_still_captures) {
    static int calls = 0;
    calls = 0;
    for (int i = 0; i < 2; i++) {
        Weave_BeginLayout();
        leaf("under", decl(fixed(100), fixed(100)));
        Weave_ElementDeclaration d = decl(fixed(50), fixed(50));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.hitTestMode = 1;
        d.id = id("ghost");
        Weave__OpenElement();
        Weave__ConfigureOpenElement(d);
        Weave_OnHover([](Weave_ElementId, Weave_PointerData, uintptr_t) { calls++; }, 0);
        close();
        Weave_EndLayout();
        Weave_SetPointerState({10, 10}, false);
    }
    EXPECT_FALSE(Weave_PointerOver(id("ghost")));
    EXPECT_FALSE(Weave_PointerOver(id("under")));
    EXPECT_EQ(calls, 2);
}

TEST_F(WeavePointer, scaled_elements_hit_at_their_layout_box_rotated_ones_at_the_rotated_box) {
    struct Case {
        bool rotate;
        Weave_Vector2 p;
        bool hit;
    };
    const Case cases[] = {
        {false, {50, 20}, true},   // inside the layout box
        {false, {50, 50}, false},  // inside the scaled drawing only
        {true, {50, 50}, true},    // the 100 x 40 box turned upright covers y 0..100 at x 50
        {true, {5, 50}, false},    // inside the layout box, outside the rotated one
    };
    for (const Case& c : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(40));
        d.floating.attachTo = WEAVE_ATTACH_TO_ROOT;
        d.floating.offset = {0, 30};
        d.transform.hasTransform = true;
        d.transform.scaleX = d.transform.scaleY = c.rotate ? 1.0f : 2.0f;
        if (c.rotate) d.transform.a = 0, d.transform.b = 1, d.transform.c = -1, d.transform.d = 0;
        leaf("t", d);
        Weave_EndLayout();
        Weave_SetPointerState({c.p.x, c.p.y + (c.rotate ? 0 : 30)}, false);
        EXPECT_EQ(Weave_PointerOver(id("t")), c.hit) << c.rotate << " " << c.p.x << "," << c.p.y;
    }
}

// ---- Scrolling ----

void scroller(const char* name, f32 contentHeight, bool declare = true) {
    if (!declare) return;
    Weave_ElementDeclaration d = WeaveFixture::decl(fixed(100), fixed(100), WEAVE_TOP_TO_BOTTOM);
    d.clip.vertical = 1;
    d.id = id(name);
    Weave__OpenElement();
    d.clip.childOffset = Weave_GetScrollOffset();
    Weave__ConfigureOpenElement(d);
    WeaveFixture::leaf(nullptr, WeaveFixture::decl(fixed(100), fixed(contentHeight)));
    WeaveFixture::close();
}

// A scroll container's content is the extent of its children as placed, rows of a wrap included:
// three children 40 by 30, 5 apart, inside a padding of 2 (a wrap of 96 holds two to a row).
// A container the latest layout left out keeps its record until the next update, but the element
// that now stands where it stood is another's: its clip settings are not handed out as the
// container's.
TEST_F(WeavePointer, a_container_left_out_does_not_report_anothers_clip) {
    const char* names[] = {"gone", "other"};
    for (int layout = 0; layout < 2; layout++) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(100));
        d.clip.vertical = layout == 0;
        d.clip.horizontal = layout == 1;
        d.clip.childOffset = {3, 4};
        leaf(names[layout], d);
        Weave_EndLayout();
    }
    Weave_ScrollContainerData gone = Weave_GetScrollContainerData(id("gone"));
    ASSERT_TRUE(gone.found);
    EXPECT_EQ(gone.config.horizontal, 0);
    EXPECT_FLOAT_EQ(gone.config.childOffset.x, 0);
    EXPECT_EQ(Weave_GetScrollContainerData(id("other")).config.horizontal, 1);
}

TEST_F(WeavePointer, content_size_covers_the_children_in_every_direction) {
    struct Case {
        u32 direction;
        f32 width, height;
    };
    const Case cases[] = {
        {WEAVE_TOP_TO_BOTTOM, 44, 104}, {WEAVE_LEFT_TO_RIGHT, 134, 34}, {WEAVE_OVERLAP, 44, 34}, {WEAVE_WRAP, 89, 69}};
    for (const Case& k : cases) {
        Weave_BeginLayout();
        Weave_ElementDeclaration d = decl(fixed(100), fixed(50), k.direction);
        d.clip.vertical = 1;
        d.layout.padding = {2, 2, 2, 2};
        d.layout.childGap = 5;
        open("s", d);
        for (int i = 0; i < 3; i++) leaf(nullptr, decl(fixed(40), fixed(30)));
        close();
        Weave_EndLayout();
        Weave_ScrollContainerData data = Weave_GetScrollContainerData(id("s"));
        ASSERT_TRUE(data.found);
        EXPECT_FLOAT_EQ(data.contentDimensions.width, k.width) << k.direction;
        EXPECT_FLOAT_EQ(data.contentDimensions.height, k.height) << k.direction;
    }
}

TEST_F(WeavePointer, wheel_moves_through_momentum_that_decays) {
    std::vector<f32> positions;
    for (int i = 0; i < 5; i++) {
        frame({50, 50}, false, {0, i == 1 ? -1.0f : 0.0f}, 0.016f, [] { scroller("s", 300); });
        positions.push_back(Weave_GetScrollContainerData(id("s")).scrollPosition->y);
    }
    ASSERT_EQ(positions.size(), 5u);
    EXPECT_FLOAT_EQ(positions[1], 0);
    EXPECT_FLOAT_EQ(positions[2], -2.2f);
    EXPECT_NEAR(positions[3], -2.2f - 2.09f, 1e-4);
    EXPECT_NEAR(positions[4], -2.2f - 2.09f - 1.9855f, 1e-4);
    // The children follow the scroll position handed back through the declaration.
    EXPECT_NEAR(Weave_GetElementData(Weave__HashNumber(0, id("s").id)).boundingBox.y, positions[4], 1e-4);
}

// A wheel step that is not a number (a replayed recording, a broken device) is no step: it would
// stay in the container's momentum and position for good.
TEST_F(WeavePointer, a_wheel_step_that_is_not_a_number_leaves_the_container_scrollable) {
    for (f32 bad : {NAN, INFINITY, -INFINITY}) {
        make_context(256);
        for (f32 wheel : {0.0f, bad, 0.0f, -1.0f, 0.0f})
            frame({50, 50}, false, {0, wheel}, 0.016f, [] { scroller("s", 300); });
        EXPECT_FLOAT_EQ(Weave_GetScrollContainerData(id("s")).scrollPosition->y, -2.2f) << bad;
        EXPECT_FLOAT_EQ(Weave_GetElementData(Weave__HashNumber(0, id("s").id)).boundingBox.y, -2.2f) << bad;
    }
}

TEST_F(WeavePointer, nested_containers_give_the_wheel_to_the_inner_one_that_can_scroll) {
    for (f32 innerContent : {300.0f, 50.0f}) {
        make_context(256);
        auto build = [&] {
            Weave_ElementDeclaration outer = decl(fixed(200), fixed(200), WEAVE_TOP_TO_BOTTOM);
            outer.clip.vertical = 1;
            open("outer", outer);
            scroller("inner", innerContent);
            leaf(nullptr, decl(fixed(100), fixed(400)));
            close();
        };
        frame({50, 50}, false, {0, 0}, 0.016f, build);
        frame({50, 50}, false, {0, 0}, 0.016f, build);
        frame({50, 50}, false, {0, -1}, 0.016f, build);
        frame({50, 50}, false, {0, 0}, 0.016f, build);
        f32 inner = Weave_GetScrollContainerData(id("inner")).scrollPosition->y;
        f32 outer = Weave_GetScrollContainerData(id("outer")).scrollPosition->y;
        if (innerContent > 100) {
            EXPECT_FLOAT_EQ(inner, -2.2f);
            EXPECT_FLOAT_EQ(outer, 0);
        } else {
            EXPECT_FLOAT_EQ(inner, 0);
            EXPECT_FLOAT_EQ(outer, -2.2f);
        }
    }
}

TEST_F(WeavePointer, drag_release_turns_displacement_into_momentum) {
    struct Case {
        f32 distance;
        f32 momentum;
    };
    for (Case c : {Case{30, -12 * 0.95f}, Case{8, 0}}) {
        make_context(256);
        frame({50, 90}, false, {0, 0}, 0.05f, [] { scroller("s", 300); });
        frame({50, 90}, false, {0, 0}, 0.05f, [] { scroller("s", 300); });
        frame({50, 90}, true, {0, 0}, 0.05f, [] { scroller("s", 300); });
        frame({50, 90 - c.distance / 2}, true, {0, 0}, 0.05f, [] { scroller("s", 300); });
        frame({50, 90 - c.distance}, true, {0, 0}, 0.05f, [] { scroller("s", 300); });
        EXPECT_FLOAT_EQ(Weave_GetScrollContainerData(id("s")).scrollPosition->y, -c.distance);
        frame({50, 90 - c.distance}, false, {0, 0}, 0.05f, [] { scroller("s", 300); });
        EXPECT_NEAR(context->scrollContainerDatas.internalArray[0].scrollMomentum.y, c.momentum, 1e-4) << c.distance;
    }
}

// With the pointer elsewhere only the per-record relaxation runs (the container under the pointer
// relaxes a second time in the same update).
TEST_F(WeavePointer, overscroll_relaxes_and_undeclared_containers_are_dropped) {
    frame({300, 300}, false, {0, 0}, 0.016f, [] { scroller("s", 300); });
    *Weave_GetScrollContainerData(id("s")).scrollPosition = {0, 10};
    std::vector<f32> positions;
    for (int i = 0; i < 2; i++) {
        frame({300, 300}, false, {0, 0}, 0.016f, [] { scroller("s", 300); });
        positions.push_back(Weave_GetScrollContainerData(id("s")).scrollPosition->y);
    }
    EXPECT_NEAR(positions[0], 8.2f, 1e-4);
    EXPECT_NEAR(positions[1], 6.724f, 1e-4);
    frame({50, 50}, false, {0, 0}, 0.016f, [] {});
    frame({50, 50}, false, {0, 0}, 0.016f, [] { scroller("s", 300); });
    EXPECT_FLOAT_EQ(Weave_GetScrollContainerData(id("s")).scrollPosition->y, 0);

    // The record moved into a dropped one's place is updated in the same pass: the wheel over it
    // (in the first's place once the first is gone) is taken and its momentum runs.
    make_context(256);
    auto both = [] {
        scroller("first", 300);
        scroller("second", 300);
    };
    auto second = [] { scroller("second", 300); };
    frame({50, 50}, false, {0, 0}, 0.016f, both);
    frame({50, 50}, false, {0, 0}, 0.016f, second);
    frame({50, 50}, false, {0, -1}, 0.016f, second);
    frame({50, 50}, false, {0, 0}, 0.016f, second);
    EXPECT_FLOAT_EQ(Weave_GetScrollContainerData(id("second")).scrollPosition->y, -2.2f);
}

TEST_F(WeavePointer, an_open_container_with_its_id_reads_its_own_offset_where_a_vanished_one_stood) {
    // "first" scrolled to -10 and "second" to -50; then "first" goes, and "second" opens where it stood.
    frame({300, 300}, false, {0, 0}, 0.016f, [] {
        scroller("first", 300);
        scroller("second", 300);
    });
    *Weave_GetScrollContainerData(id("first")).scrollPosition = {0, -10};
    *Weave_GetScrollContainerData(id("second")).scrollPosition = {0, -50};
    Weave_Vector2 offset = {};
    frame({300, 300}, false, {0, 0}, 0.016f, [&] {
        Weave_ElementDeclaration d = decl(fixed(100), fixed(100), WEAVE_TOP_TO_BOTTOM);
        d.clip.vertical = 1;
        open("second", d);
        offset = Weave_GetScrollOffset();
        leaf(nullptr, decl(fixed(100), fixed(300)));
        close();
    });
    EXPECT_FLOAT_EQ(offset.y, -50);
}

}  // namespace
