// Declarations and measures with values that are not finite numbers, and negative sizes: the
// layout ends, and treats paddings, borders, ratios, scroll offsets, text spacings and measured sizes as their
// neutral value, so no box or command of the element, its parents or its siblings turns NaN or
// infinite.
#include <string.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

namespace {

using WeaveHostile = WeaveFixture;

// NaN equals nothing, itself included, so a box that picked one up fails the == checks in
// hostile_expect_same even if both layouts have it.
const f32 kHostileNaN = std::numeric_limits<f32>::quiet_NaN();
const f32 kHostileInf = std::numeric_limits<f32>::infinity();

using HostileTweak = std::function<void(Weave_ElementDeclaration&)>;

// names and boxes run in parallel, in the order the names were asked for. The names are kept as
// bare pointers, so they must be string literals or live as long as the result.
struct HostileBoxes {
    std::vector<const char*> names;
    std::vector<Weave_BoundingBox> boxes;
    bool commandsFinite = true;
};

// The boxes of the named elements after a layout, and whether its commands are all finite.
HostileBoxes hostile_read(std::initializer_list<const char*> names, Weave_RenderCommandArray commands) {
    HostileBoxes out;
    for (const char* name : names) {
        out.names.push_back(name);
        out.boxes.push_back(WeaveFixture::box(name));
    }
    for (i32 i = 0; i < commands.length; i++) {
        const Weave_BoundingBox& b = commands.internalArray[i].boundingBox;
        // One value that is not finite clears the flag for good, whichever command it came from,
        // including commands of elements that are not among the names.
        for (f32 v : {b.x, b.y, b.width, b.height}) out.commandsFinite &= std::isfinite(v);
    }
    return out;
}

// A fixed row of an element given the tweak, a fixed sibling and a growing one; the element holds
// what `content` declares, else one fixed child.
HostileBoxes hostile_layout(Weave_ElementDeclaration odd, const HostileTweak& tweak,
                            const std::function<void()>& content = nullptr) {
    // odd is a copy, so a case can hand the same declaration to the tweaked run and to the neutral
    // one.
    tweak(odd);
    Weave_BeginLayout();
    // The row's fixed width makes the siblings tell on the odd element: if that is 100 wide,
    // "after" sits at x = 100 and "grower" at 150 with the remaining 250, so a wrong width moves
    // or resizes both.
    WeaveFixture::open("row", WeaveFixture::decl(fixed(400), fixed(60)));
    WeaveFixture::open("odd", odd);
    // Content has to declare an element called "inner" itself, because that name is read back
    // below and box() reports a failure when it is not found.
    if (content)
        content();
    else
        WeaveFixture::leaf("inner", WeaveFixture::decl(fixed(10), fixed(10)));
    WeaveFixture::close();
    WeaveFixture::leaf("after", WeaveFixture::decl(fixed(50), fixed(30)));
    WeaveFixture::leaf("grower", WeaveFixture::decl(grow(), fixed(30)));
    WeaveFixture::close();
    // The argument is evaluated before hostile_read runs, so the layout has ended by the time the
    // boxes are looked up.
    return hostile_read({"row", "odd", "inner", "after", "grower"}, Weave_EndLayout());
}

// Both results must come from the same list of names, since the boxes are matched by index. The
// finite check on the commands is needed beside the comparison: two equal infinities would pass
// ==.
void hostile_expect_same(const HostileBoxes& got, const HostileBoxes& want, const char* what) {
    EXPECT_TRUE(got.commandsFinite) << what;
    for (size_t i = 0; i < got.boxes.size(); i++) {
        const Weave_BoundingBox &g = got.boxes[i], &w = want.boxes[i];
        // Equality is exact, with no tolerance: a value treated as neutral should lead to the very
        // same arithmetic as the neutral value itself.
        EXPECT_TRUE(g.x == w.x && g.y == w.y && g.width == w.width && g.height == w.height)
            << what << ": " << got.names[i] << " at " << g.x << ", " << g.y << " size " << g.width << " x " << g.height
            << ", want " << w.x << ", " << w.y << " size " << w.width << " x " << w.height;
    }
}

TEST_F(WeaveHostile, paddings_and_borders_that_are_not_numbers_make_no_room) {
    struct Case {
        const char* what;
        Weave_ElementDeclaration odd;
        HostileTweak tweak, neutral;
    } cases[] = {
        {"NaN left padding, fixed", decl(fixed(100), fit()),
         [](Weave_ElementDeclaration& d) { d.layout.padding.left = kHostileNaN; }, [](Weave_ElementDeclaration&) {}},
        {"NaN top padding, fit", decl(fit(), fit()),
         [](Weave_ElementDeclaration& d) {
             // The order is left, right, top, bottom, so only the top is NaN. With the neutral 0
             // there, the 10 x 10 child makes the element 4 + 10 + 4 = 18 wide and 0 + 10 + 4 = 14
             // high.
             d.layout.padding = {4, 4, kHostileNaN, 4};
         },
         [](Weave_ElementDeclaration& d) {
             d.layout.padding = {4, 4, 0, 4};
         }},
        {"infinite right padding, grow", decl(grow(), fit()),
         [](Weave_ElementDeclaration& d) { d.layout.padding.right = kHostileInf; }, [](Weave_ElementDeclaration&) {}},
        {"infinite paddings both ways, fixed", decl(fixed(100), fixed(40)),
         [](Weave_ElementDeclaration& d) {
             // Opposite infinities add up to NaN, so this case also covers a sum of paddings, not
             // just each side alone.
             d.layout.padding = {kHostileInf, -kHostileInf, 0, 0};
         },
         [](Weave_ElementDeclaration&) {}},
        {"NaN border width, fixed", decl(fixed(100), fit()),
         [](Weave_ElementDeclaration& d) {
             d.border.color = {1, 1, 1, 1};
             // The other widths stay at 2 in both runs, so a result that threw away the whole
             // border would differ from the neutral one.
             d.border.width = {kHostileNaN, 2, 2, 2, 0};
         },
         [](Weave_ElementDeclaration& d) {
             d.border.color = {1, 1, 1, 1};
             d.border.width = {0, 2, 2, 2, 0};
         }},
    };
    for (const Case& k : cases) {
        HostileBoxes got = hostile_layout(k.odd, k.tweak);
        HostileBoxes want = hostile_layout(k.odd, k.neutral);
        hostile_expect_same(got, want, k.what);
    }
}

TEST_F(WeaveHostile, an_infinite_aspect_ratio_is_no_ratio) {
    struct Case {
        const char* what;
        Weave_ElementDeclaration odd;
    } cases[] = {
        {"fixed width, fit height", decl(fixed(100), fit())},
        {"fit width, fixed height", decl(fit(), fixed(20))},
        {"grow width, fit height", decl(grow(), fit())},
    };
    for (const Case& k : cases) {
        HostileBoxes got = hostile_layout(k.odd, [](Weave_ElementDeclaration& d) { d.aspectRatio = kHostileInf; });
        // decl() zeroes the declaration, so the untouched run has an aspect ratio of 0, which
        // stands for none.
        HostileBoxes want = hostile_layout(k.odd, [](Weave_ElementDeclaration&) {});
        hostile_expect_same(got, want, k.what);
    }
}

// Ratios so far from 1 that a side times or over them passes the largest float leave that side
// as it was: every box and command stays finite.
TEST_F(WeaveHostile, an_aspect_ratio_too_far_from_1_makes_no_infinite_side) {
    // The large ratios overflow when multiplied and the small ones when divided by: 100 * 1e38 and
    // 100 / 1e-38 are both 1e40, past the largest float of about 3.4e38. 1e-45 is stored as the
    // smallest subnormal float.
    const f32 ratios[] = {1e38f, 3.4e38f, 1e-38f, 1e-45f};
    const Weave_ElementDeclaration odds[] = {decl(fixed(100), fit()), decl(fit(), fixed(20)), decl(grow(), fit()),
                                             decl(fit(), fit())};
    for (f32 ratio : ratios) {
        for (const Weave_ElementDeclaration& odd : odds) {
            HostileBoxes got = hostile_layout(odd, [ratio](Weave_ElementDeclaration& d) { d.aspectRatio = ratio; });
            // Only finiteness is asked for, without a neutral layout to compare with, because a
            // ratio can still give a usable side: 20 / 1e38 is tiny but finite.
            EXPECT_TRUE(got.commandsFinite) << ratio;
            for (size_t i = 0; i < got.boxes.size(); i++) {
                const Weave_BoundingBox& b = got.boxes[i];
                EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) &&
                            std::isfinite(b.height))
                    << ratio << ": " << got.names[i] << " at " << b.x << ", " << b.y << " size " << b.width << " x "
                    << b.height;
            }
        }
    }
}

// A scroll offset that is not a number leaves that axis unscrolled; the other axis still scrolls.
TEST_F(WeaveHostile, a_scroll_offset_that_is_not_a_number_is_no_scroll) {
    struct Case {
        const char* what;
        // neutral replaces just the NaN axis with 0 and keeps the other, so dropping the whole
        // offset would fail: with {-3, NaN} the inner child must still be moved to x = -3.
        Weave_Vector2 offset, neutral;
    } cases[] = {
        {"NaN on both axes", {kHostileNaN, kHostileNaN}, {0, 0}},
        {"NaN x, y scrolled", {kHostileNaN, -6}, {0, -6}},
        {"x scrolled, NaN y", {-3, kHostileNaN}, {-3, 0}},
    };
    for (const Case& k : cases) {
        auto scrolled = [](Weave_Vector2 offset) {
            // The offset is captured by value because the returned tweak runs after this lambda's
            // parameter is gone.
            return [offset](Weave_ElementDeclaration& d) {
                d.clip.horizontal = d.clip.vertical = 1;
                d.clip.childOffset = offset;
            };
        };
        HostileBoxes got = hostile_layout(decl(fixed(100), fixed(40)), scrolled(k.offset));
        HostileBoxes want = hostile_layout(decl(fixed(100), fixed(40)), scrolled(k.neutral));
        hostile_expect_same(got, want, k.what);
    }
}

TEST_F(WeaveHostile, text_spacings_and_line_heights_that_are_not_numbers_are_none) {
    struct Case {
        const char* what;
        f32 spacing, lineHeight;
        i32 wrapMode;
    } cases[] = {
        {"NaN spacing", kHostileNaN, 0, WEAVE_TEXT_WRAP_WORDS},
        {"infinite spacing", kHostileInf, 0, WEAVE_TEXT_WRAP_WORDS},
        {"infinite spacing, broken into characters", kHostileInf, 0, WEAVE_TEXT_WRAP_CHARACTERS},
        {"negative infinite spacing", -kHostileInf, 0, WEAVE_TEXT_WRAP_WORDS},
        {"NaN spacing, ellipsis", kHostileNaN, 0, WEAVE_TEXT_WRAP_ELLIPSIS_END},
        {"infinite line height", 0, kHostileInf, WEAVE_TEXT_WRAP_WORDS},
    };
    // The fixture's textConfig keeps its values between layouts, so both fields are set on each
    // call and the neutral run clears what the odd run left.
    auto layout = [&](f32 spacing, f32 lineHeight, i32 wrapMode) {
        textConfig.letterSpacing = spacing;
        textConfig.lineHeight = lineHeight;
        return hostile_layout(
            decl(fit(), fit()), [](Weave_ElementDeclaration&) {},
            [&] {
                // The text gets an element of its own under the name hostile_layout reads back. At
                // neutral spacing its 23 characters take 230 on one line, which leaves the grower
                // 400 - 230 - 50 = 120.
                open("inner", decl(fit(), fit()));
                text("hello world foo bar baz", wrapMode);
                close();
            });
    };
    for (const Case& k : cases) {
        HostileBoxes got = layout(k.spacing, k.lineHeight, k.wrapMode);
        // The wrap mode is kept in the neutral run, so the two differ in spacing and line height
        // alone.
        HostileBoxes want = layout(0, 0, k.wrapMode);
        hostile_expect_same(got, want, k.what);
    }
}

TEST_F(WeaveHostile, negative_sizes_are_zero) {
    struct Case {
        const char* what;
        // zeroW and zeroH are the sizing the negative one must act like. For the fit case that is
        // a plain fit(): a negative maximum sets no limit, just as 0 does, and the element stays
        // 10 wide around its child.
        Weave_SizingAxis w, h, zeroW, zeroH;
    } cases[] = {
        {"fixed negative width", fixed(-40), fit(), fixed(0), fit()},
        {"fixed negative height", fixed(100), fixed(-40), fixed(100), fixed(0)},
        {"fit with a negative minimum and maximum", fit(-30, -20), fit(), fit(), fit()},
        {"grow with a negative minimum", grow(-30), fit(), grow(), fit()},
    };
    for (const Case& k : cases) {
        HostileBoxes got = hostile_layout(decl(k.w, k.h), [](Weave_ElementDeclaration&) {});
        HostileBoxes want = hostile_layout(decl(k.zeroW, k.zeroH), [](Weave_ElementDeclaration&) {});
        hostile_expect_same(got, want, k.what);
    }
}

// What the measure gives a word starting "bad"; every other word measures as the fixture's.
Weave_Dimensions hostileBadWord = {};

Weave_Dimensions hostile_bad_word_measure(Weave_StringSlice text, Weave_TextElementConfig* config, void* user) {
    // A slice need not end in a NUL, so the length is checked before three bytes are compared.
    if (text.length >= 3 && memcmp(text.chars, "bad", 3) == 0) return hostileBadWord;
    return fixed_advance(text, config, user);
}

// A word measured with a size that is not a finite number counts as measured 0 there.
TEST_F(WeaveHostile, words_measured_as_no_number_take_no_room) {
    // This measure stays installed until TearDown puts the fixture's own back.
    Weave_SetMeasureTextFunction(hostile_bad_word_measure, nullptr);
    struct Case {
        const char* what;
        Weave_Dimensions bad, zero;
        u32 direction;
    } cases[] = {
        {"infinite width", {kHostileInf, 20, 15}, {0, 20, 15}, WEAVE_LEFT_TO_RIGHT},
        {"negative infinite width", {-kHostileInf, 20, 15}, {0, 20, 15}, WEAVE_LEFT_TO_RIGHT},
        {"infinite height", {30, kHostileInf, 15}, {30, 0, 15}, WEAVE_TOP_TO_BOTTOM},
    };
    for (const Case& k : cases) {
        HostileBoxes got, want;
        for (HostileBoxes* out : {&got, &want}) {
            // Set before the layout, since the measure reads it while the text is being measured.
            hostileBadWord = out == &got ? k.bad : k.zero;
            // Measured words are cached. Without the reset the second run could reuse the size
            // that "bad" got in the first, and the comparison would prove nothing.
            Weave_ResetMeasureTextCache();
            Weave_ElementDeclaration row = decl(fixed(400), fixed(300), k.direction);
            // Baseline alignment lets a text's measured height and baseline bear on where its
            // siblings go, so a bad measure has a way to reach them.
            row.layout.childAlignmentY = WEAVE_ALIGN_Y_BASELINE;
            Weave_BeginLayout();
            open("row", row);
            open("odd", decl(fit(), fit()));
            // With "bad" at width 0 the text is its space and the "x", 20 wide, so in the row
            // cases the grower gets 400 - 20 - 50 = 330.
            text("bad x");
            close();
            leaf("after", decl(fixed(50), fixed(30)));
            // It grows both ways and takes what the others leave, so a wrong text size shows up
            // here in the row cases and in the column case.
            leaf("grower", decl(grow(), grow()));
            close();
            *out = hostile_read({"row", "odd", "after", "grower"}, Weave_EndLayout());
        }
        hostile_expect_same(got, want, k.what);
    }
}

// The only resizable child of a row, of a size no step can move: the steps end, the row keeps its
// own size and the child stays wider than it.
TEST_F(WeaveHostile, an_infinite_only_child_ends_the_steps) {
    struct Case {
        const char* what;
        Weave_SizingAxis w;
        u32 direction;
    } cases[] = {
        {"fit with an infinite minimum, shrinking", fit(kHostileInf), WEAVE_LEFT_TO_RIGHT},
        {"grow with an infinite minimum, shrinking", grow(kHostileInf), WEAVE_LEFT_TO_RIGHT},
        {"grow with an infinite minimum, across a column", grow(kHostileInf), WEAVE_TOP_TO_BOTTOM},
    };
    for (const Case& k : cases) {
        Weave_BeginLayout();
        open("row", decl(fixed(400), fixed(100), k.direction));
        open("odd", decl(k.w, fit()));
        leaf(nullptr, decl(fixed(10), fixed(10)));
        close();
        close();
        // Returning at all is the first thing tested: a stepping loop that waits for the child to
        // reach the row's size would hang here.
        Weave_EndLayout();
        Weave_BoundingBox row = box("row");
        EXPECT_TRUE(row.width == 400 && row.height == 100) << k.what;
        // An infinite width passes this check while NaN fails it, as every ordering comparison
        // with NaN is false. The commands are not checked for finite values, unlike in the tests
        // above.
        EXPECT_GT(box("odd").width, 400) << k.what;
    }
}

}  // namespace
