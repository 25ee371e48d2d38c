// Declarations with values that are not finite numbers: the layout treats them as their neutral
// value, so no box or command of the element, its parents or its siblings turns NaN or infinite.
#include <cmath>
#include <functional>
#include <limits>

#include "engine/ui/weave/weave_fixture.h"

using namespace weave_test;

namespace {

using WeaveHostile = WeaveFixture;

const f32 kHostileNaN = std::numeric_limits<f32>::quiet_NaN();
const f32 kHostileInf = std::numeric_limits<f32>::infinity();

using HostileTweak = std::function<void(Weave_ElementDeclaration&)>;

struct HostileBoxes {
    std::vector<Weave_BoundingBox> boxes;
    bool commandsFinite = true;
};

const char* const kHostileNames[] = {"row", "odd", "inner", "after", "grower"};

// A fixed row of an element given the tweak (with one child), a fixed sibling and a growing one.
HostileBoxes hostile_layout(Weave_ElementDeclaration odd, const HostileTweak& tweak) {
    tweak(odd);
    Weave_BeginLayout();
    WeaveFixture::open("row", WeaveFixture::decl(fixed(400), fixed(60)));
    WeaveFixture::open("odd", odd);
    WeaveFixture::leaf("inner", WeaveFixture::decl(fixed(10), fixed(10)));
    WeaveFixture::close();
    WeaveFixture::leaf("after", WeaveFixture::decl(fixed(50), fixed(30)));
    WeaveFixture::leaf("grower", WeaveFixture::decl(grow(), fixed(30)));
    WeaveFixture::close();
    Weave_RenderCommandArray commands = Weave_EndLayout();
    HostileBoxes out;
    for (const char* name : kHostileNames) out.boxes.push_back(WeaveFixture::box(name));
    for (i32 i = 0; i < commands.length; i++) {
        const Weave_BoundingBox& b = commands.internalArray[i].boundingBox;
        for (f32 v : {b.x, b.y, b.width, b.height}) out.commandsFinite &= std::isfinite(v);
    }
    return out;
}

void hostile_expect_same(const HostileBoxes& got, const HostileBoxes& want, const char* what) {
    EXPECT_TRUE(got.commandsFinite) << what;
    for (size_t i = 0; i < got.boxes.size(); i++) {
        const Weave_BoundingBox &g = got.boxes[i], &w = want.boxes[i];
        EXPECT_TRUE(g.x == w.x && g.y == w.y && g.width == w.width && g.height == w.height)
            << what << ": " << kHostileNames[i] << " at " << g.x << ", " << g.y << " size " << g.width << " x "
            << g.height << ", want " << w.x << ", " << w.y << " size " << w.width << " x " << w.height;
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
         [](Weave_ElementDeclaration& d) { d.layout.padding = {4, 4, kHostileNaN, 4}; },
         [](Weave_ElementDeclaration& d) { d.layout.padding = {4, 4, 0, 4}; }},
        {"infinite right padding, grow", decl(grow(), fit()),
         [](Weave_ElementDeclaration& d) { d.layout.padding.right = kHostileInf; }, [](Weave_ElementDeclaration&) {}},
        {"infinite paddings both ways, fixed", decl(fixed(100), fixed(40)),
         [](Weave_ElementDeclaration& d) { d.layout.padding = {kHostileInf, -kHostileInf, 0, 0}; },
         [](Weave_ElementDeclaration&) {}},
        {"NaN border width, fixed", decl(fixed(100), fit()),
         [](Weave_ElementDeclaration& d) {
             d.border.color = {1, 1, 1, 1};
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
        HostileBoxes want = hostile_layout(k.odd, [](Weave_ElementDeclaration&) {});
        hostile_expect_same(got, want, k.what);
    }
}

}  // namespace
