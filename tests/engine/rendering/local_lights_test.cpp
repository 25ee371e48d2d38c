// Local light records: descriptions to GPU records, their messages, and packing for the light buffer.
#include "engine/rendering/local_lights.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "support/test_log_capture.h"

namespace {

// Fills only what a point light needs; the cone stays 0, so a test turns it into a spot by setting
// `cone_outer`. The direction has length 2, so a spot axis comes out right only if the build
// normalises it. The colour channels take different routes through the sRGB decode: 1.0 is the
// fixed end, 0.5 lies on the power curve and 0.02 on the linear part near black.
RendererLocalLightDesc local_light_point() {
    RendererLocalLightDesc d = {};
    d.position[0] = 1.0f;
    d.position[1] = 2.0f;
    d.position[2] = 3.0f;
    d.radius = 5.0f;
    d.color[0] = 1.0f;
    d.color[1] = 0.5f;
    d.color[2] = 0.02f;
    d.intensity = 2.0f;
    d.direction[1] = -2.0f;
    return d;
}

// Values are chosen so that skipping a correction shows in the record: the direction has length 3,
// and `up` has a component along it. Taking that component out gives (0, 1, 1) - 1 x (0, 0, 1) =
// (0, 1, 0).
RendererLocalLightDesc local_light_rect_desc() {
    RendererLocalLightDesc d = local_light_point();
    d.kind = LOCAL_LIGHT_KIND_RECT;
    d.direction[0] = 0.0f;
    d.direction[1] = 0.0f;
    d.direction[2] = 3.0f;
    d.up[0] = 0.0f;
    d.up[1] = 1.0f;
    d.up[2] = 1.0f;  // not orthogonal to the direction: made so
    d.size[0] = 4.0f;
    d.size[1] = 2.0f;
    d.barn_door_angle = 3.0f;  // clamped to pi/2
    d.barn_door_length = 0.5f;
    return d;
}

}  // namespace

TEST(LocalLights, PointsAndSpotsBuildTheirConeTerms) {
    // For a spot, w = 1 + cos(outer) / d with d = max(cos(inner) - cos(outer), 1e-4), and the
    // row's xyz is the unit axis over d. The axis points away from the light, so w + dot(xyz,
    // direction to the light) is 1 on the outer cone and 0 on the inner one. With outer 0.5 and
    // inner 0.25, d is about 0.0913 and w about 10.61. A point has the whole row 0.
    struct Case {
        f32 outer, inner;
        f32 want_w;  // row 2 w
        i32 level;   // -1: no message
        const char* pins;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, -1, "outer 0: a point"},
        {NAN, 0.0f, 0.0f, -1, "outer NaN: a point"},
        {-0.5f, 0.0f, 0.0f, OS_LOG_ERROR, "negative outer: a point"},
        {2.0f, 0.0f, 1.0f + cosf(1.5707964f) / (1.0f - cosf(1.5707964f)), OS_LOG_WARN, "clamped to pi/2"},
        {0.5f, 0.9f, 1.0f + cosf(0.5f) / 0.0001f, -1, "inner past outer: d = 1e-4"},
        {0.5f, 0.25f, 1.0f + cosf(0.5f) / (cosf(0.25f) - cosf(0.5f)), -1, "a spot"},
    };
    for (const Case& c : cases) {
        RendererLocalLightDesc d = local_light_point();
        d.cone_outer = c.outer;
        d.cone_inner = c.inner;
        LocalLightRecord r;
        TestLogCapture log;
        EXPECT_TRUE(local_light_build_records(&d, &r)) << c.pins;
        // An assert, not an expect: the lines below index the first message, which must exist.
        ASSERT_EQ(log.lines.size(), c.level < 0 ? 0u : 1u) << c.pins;
        if (c.level >= 0) {
            EXPECT_EQ(log.lines[0].level, c.level) << c.pins;
            EXPECT_EQ(log.lines[0].tag, "features");
        }
        // The tolerance is relative because w runs from 1 to thousands. For a point it is 0, so w
        // must be exactly 0.
        EXPECT_NEAR(r.gpu.rows[2][3], c.want_w, fabsf(c.want_w) * 1e-5f) << c.pins;
        EXPECT_EQ(r.gpu.rows[0][3], 5.0f) << c.pins;
        EXPECT_EQ(r.enabled, 1u);
        EXPECT_EQ(r.is_rect, 0u);
        if (c.want_w != 0.0f) {
            // Repeats the build's clamps in the same order: outer to pi/2 first, then inner to
            // outer, so inner 0.9 with outer 0.5 gives a difference of 0 and d falls to the floor.
            f32 outer = fminf(c.outer, 1.5707964f);
            f32 d_term = fmaxf(cosf(fminf(c.inner, outer)) - cosf(outer), 0.0001f);
            EXPECT_NEAR(r.gpu.rows[2][1] * d_term, -1.0f, 1e-5f) << c.pins << ": unit axis over d";
            EXPECT_EQ(r.gpu.rows[2][0], 0.0f);
        } else {
            for (u32 k = 0; k < 3; k++) EXPECT_EQ(r.gpu.rows[2][k], 0.0f) << c.pins;
        }
    }
    // Colour decoded from sRGB; the intensity is stored as given.
    RendererLocalLightDesc d = local_light_point();
    LocalLightRecord r;
    local_light_build_records(&d, &r);
    EXPECT_EQ(r.gpu.rows[1][0], 1.0f);
    // ((0.5 + 0.055) / 1.055)^2.4 is about 0.21404; 0.02 is below the 0.04045 threshold, so it is
    // only divided by 12.92.
    EXPECT_NEAR(r.gpu.rows[1][1], 0.21404f, 1e-4f);
    EXPECT_NEAR(r.gpu.rows[1][2], 0.02f / 12.92f, 1e-6f);
    EXPECT_EQ(r.gpu.rows[1][3], 2.0f);
}

TEST(LocalLights, RectsBuildAnOrthonormalFrameOrAreStoredUndrawable) {
    RendererLocalLightDesc d = local_light_rect_desc();
    LocalLightRecord r;
    ASSERT_TRUE(local_light_build_records(&d, &r));
    EXPECT_EQ(r.is_rect, 1u);
    const f32 n[3] = {0, 0, 1}, up[3] = {0, 1, 0}, right[3] = {-1, 0, 0};  // right = n x up'
    for (u32 k = 0; k < 3; k++) {
        EXPECT_NEAR(r.gpu.rows[2][k], n[k], 1e-6f);
        EXPECT_NEAR(r.rect.rows[1][k], up[k], 1e-6f);
        EXPECT_NEAR(r.rect.rows[0][k], right[k], 1e-6f);
    }
    // The w terms hold half sizes: 4 x 2 is stored as 2 and 1.
    EXPECT_EQ(r.rect.rows[0][3], 2.0f);
    EXPECT_EQ(r.rect.rows[1][3], 1.0f);
    EXPECT_NEAR(r.rect.rows[2][0], 0.0f, 1e-6f);  // cos(pi/2)
    EXPECT_EQ(r.rect.rows[2][1], 0.5f);
    EXPECT_EQ(r.gpu.rows[0][3], 5.0f);

    struct Case {
        void (*spoil)(RendererLocalLightDesc*);
        const char* message;
    } cases[] = {
        {[](RendererLocalLightDesc* x) { memset(x->direction, 0, sizeof x->direction); },
         "renderer local light: a rect needs a non-zero direction; the light is not drawn"},
        {[](RendererLocalLightDesc* x) { x->size[1] = 0.0f; },
         "renderer local light: a rect needs size > 0 (got 4, 0); the light is not drawn"},
        {[](RendererLocalLightDesc* x) { memcpy(x->up, x->direction, sizeof x->up); },
         "renderer local light: a rect's up must not be parallel to its direction; the light is not drawn"},
    };
    // Each case breaks one field of a valid rect. `r` is reused, so the radius of 0 proves that a
    // failed build still writes the record instead of leaving the earlier radius of 5.
    for (const Case& c : cases) {
        RendererLocalLightDesc bad = local_light_rect_desc();
        c.spoil(&bad);
        TestLogCapture log;
        EXPECT_FALSE(local_light_build_records(&bad, &r)) << c.message;
        EXPECT_EQ(log.last(), c.message);
        EXPECT_EQ(r.gpu.rows[0][3], 0.0f) << "stored with radius 0";
        EXPECT_EQ(r.is_rect, 1u);
    }
    // Barn doors need both a length and an angle.
    d.barn_door_angle = 0.0f;
    local_light_build_records(&d, &r);
    // The length is still 0.5 here, yet the whole row must be zero.
    for (f32 v : r.rect.rows[2]) EXPECT_EQ(v, 0.0f);
}

TEST(LocalLights, PackingScalesSignsIndexesAndHides) {
    const u32 max_lights = 64, slot = 5;
    LocalLightRecord point, spot, rect;
    RendererLocalLightDesc d = local_light_point();
    local_light_build_records(&d, &point);
    d.cone_outer = 0.6f;
    local_light_build_records(&d, &spot);
    RendererLocalLightDesc rd = local_light_rect_desc();
    local_light_build_records(&rd, &rect);
    LocalLightGpuRecord out;
    RectLightGpuExtension ext = {};
    // The return value is 1 only when the rect extension is used. The scale multiplies the
    // intensity: 2 x 0.5 = 1.
    EXPECT_EQ(local_light_gpu_pack(&point, slot, max_lights, 0.5f, 255, &out, &ext), 0u);
    EXPECT_EQ(out.rows[0][3], 5.0f);
    EXPECT_EQ(out.rows[1][3], 1.0f);
    EXPECT_EQ(local_light_gpu_pack(&spot, slot, max_lights, 1.0f, 255, &out, &ext), 0u);
    // A negative radius marks a light that is not a plain point, and row 2 w then tells the two
    // kinds apart: at least 1 for a spot, negative for a rect.
    EXPECT_EQ(out.rows[0][3], -5.0f);
    EXPECT_GE(out.rows[2][3], 1.0f);
    EXPECT_EQ(local_light_gpu_pack(&rect, slot, max_lights, 1.0f, 255, &out, &ext), 1u);
    EXPECT_EQ(out.rows[0][3], -5.0f);
    // With 64 lights and slot 5 this is -70.
    EXPECT_EQ(out.rows[2][3], -(f32)(max_lights + slot + 1));
    EXPECT_EQ(memcmp(&ext, &rect.rect, sizeof ext), 0);
    // The stored record is untouched by packing: packing twice gives the same bytes.
    LocalLightGpuRecord again;
    local_light_gpu_pack(&rect, slot, max_lights, 1.0f, 255, &again, &ext);
    EXPECT_EQ(memcmp(&again, &out, sizeof out), 0);

    const LocalLightGpuRecord zero = {};
    LocalLightRecord hidden = spot;
    hidden.enabled = 0;
    EXPECT_EQ(local_light_gpu_pack(&hidden, slot, max_lights, 1.0f, 255, &out, &ext), 0u);
    EXPECT_EQ(memcmp(&out, &zero, sizeof out), 0) << "a disabled light uploads zeros";
    // Copied from the spot again to undo the disabling, so that the view mask alone decides below.
    hidden = spot;
    hidden.view_mask = 4;
    // 4 & 3 is 0, so the light is hidden; the mask 6 further down shares bit 4.
    EXPECT_EQ(local_light_gpu_pack(&hidden, slot, max_lights, 1.0f, 3, &out, &ext), 0u);
    EXPECT_EQ(memcmp(&out, &zero, sizeof out), 0) << "no shared view layer uploads zeros";
    local_light_gpu_pack(&hidden, slot, max_lights, 1.0f, 6, &out, &ext);
    EXPECT_EQ(out.rows[0][3], -5.0f) << "a shared layer uploads the full record";
}

TEST(LocalLights, ARadiusNotAboveZeroIsStoredAndPackedAsNoReach) {
    // Shaders and the clustering take a light's reach as |radius|: a negative radius must not come
    // back as a reach, whatever the kind (the message says the light is not drawn).
    struct Case {
        f32 radius;
        f32 cone_outer;
        u32 rect;
        const char* pins;
    } cases[] = {
        {-5.0f, 0.0f, 0, "negative point"},     {-5.0f, 0.6f, 0, "negative spot"}, {-5.0f, 0.0f, 1, "negative rect"},
        {-INFINITY, 0.0f, 0, "minus infinity"}, {0.0f, 0.6f, 0, "zero spot"},      {NAN, 0.0f, 1, "NaN rect"},
    };
    for (const Case& c : cases) {
        RendererLocalLightDesc d = c.rect ? local_light_rect_desc() : local_light_point();
        d.radius = c.radius;
        d.cone_outer = c.cone_outer;
        LocalLightRecord r;
        TestLogCapture log;
        local_light_build_records(&d, &r);
        ASSERT_FALSE(log.lines.empty()) << c.pins;
        EXPECT_NE(log.lines[0].message.find("must be > 0; the light is not drawn"), std::string::npos) << c.pins;
        // Written as "not above zero" so that a stored NaN passes as well as 0; an equality with 0
        // would fail on NaN.
        EXPECT_FALSE(fabsf(r.gpu.rows[0][3]) > 0.0f) << c.pins;
        LocalLightGpuRecord out;
        RectLightGpuExtension ext;
        // Packing negates the radius of spots and rects, so a stored -5 would come out as 5.
        local_light_gpu_pack(&r, 3, 64, 1.0f, 255, &out, &ext);
        EXPECT_FALSE(fabsf(out.rows[0][3]) > 0.0f) << c.pins << ": packed with a reach";
    }
}
