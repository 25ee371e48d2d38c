// The GTAO constant block's bytes against worked values, and the half sizes.
#include "engine/rendering/post_gtao.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

f32 f32_at(const GtaoConstants& c, u32 offset) {
    f32 v;
    memcpy(&v, (const u8*)&c + offset, 4);
    return v;
}
u32 u32_at(const GtaoConstants& c, u32 offset) {
    u32 v;
    memcpy(&v, (const u8*)&c + offset, 4);
    return v;
}

GtaoPassState gtao_state(u32 ao_w, u32 ao_h, u32 divisor) {
    GtaoPassState s = {};
    s.ao_width = ao_w, s.ao_height = ao_h;
    s.full_width = ao_w * divisor, s.full_height = ao_h * divisor;
    s.divisor = divisor;
    s.radius = 0.5f;
    s.tuning[0] = 0.25f, s.tuning[1] = 1.0f;
    s.slice_count = 3, s.steps_per_slice = 3;
    post_gtao_half_size(&s);
    return s;
}

}  // namespace

TEST(PostGtao, constants_hold_worked_values_at_their_offsets) {
    Camera cam = {};
    for (u32 i = 0; i < 16; i++) cam.view[i] = (f32)i;
    cam.proj[0] = 2.0f, cam.proj[5] = 4.0f, cam.proj[10] = 0.5f, cam.proj[14] = 0.25f;
    GtaoPassState s = gtao_state(800, 400, 2);
    GtaoConstants c;
    memset(&c, 0xCD, sizeof c);
    const f32 extra[3] = {7, 8, 9};
    post_gtao_fill_constants(&c, &s, &cam, 130, extra, -5);
    EXPECT_EQ(memcmp(&c, cam.view, 64), 0);
    const struct {
        u32 offset;
        f32 value;
    } floats[] = {
        {64, 800},         {68, 400},         {72, 1.0f / 800},   {76, 1.0f / 400},
        {92, 4},           {96, 0.25f},       {100, 0.5f},        {104, 0.5f},
        {108, 0.25f},      {112, 1},          {116, -0.5f},       {120, -0.5f},
        {124, 0.25f},      {128, 1.0f / 800}, {132, -0.5f / 400}, {136, 0.5f * 1.457f},
        {140, 0.615f},     {144, 1},          {148, 2},           {152, 3.3f},
        {156, 0.25f},      {160, 1.2f},       {192, 1.0f / 400},  {196, 1.0f / 200},
        {208, 1.0f / 800}, {212, 1.0f / 400}, {216, 800},         {220, 400},
        {224, 1.0f / 800}, {228, 1.0f / 400}, {232, 0.98f},       {236, 5},
        {240, 0.01f},      {244, 0.06f},      {248, 7},           {252, 8},
        {256, 9},
    };
    for (const auto& f : floats) EXPECT_FLOAT_EQ(f32_at(c, f.offset), f.value) << f.offset;
    const struct {
        u32 offset, value;
    } words[] = {{80, 1600}, {84, 800},  {88, 2},    {164, 130 & 63}, {168, 3},       {172, 3}, {176, 0}, {180, 0},
                 {184, 400}, {188, 200}, {200, 400}, {204, 200},      {260, (u32)-5}, {264, 0}, {268, 0}};
    for (const auto& w : words) EXPECT_EQ(u32_at(c, w.offset), w.value) << w.offset;
}

TEST(PostGtao, noise_index_wraps_and_extra_defaults) {
    Camera cam = {};
    cam.proj[0] = cam.proj[5] = 1.0f;
    GtaoPassState s = gtao_state(64, 64, 1);
    GtaoConstants c;
    const u32 frames[][2] = {{0, 0}, {63, 63}, {64, 0}, {65, 1}, {0xFFFFFFFFu, 63}};
    for (const auto& f : frames) {
        post_gtao_fill_constants(&c, &s, &cam, f[0], nullptr, 0);
        EXPECT_EQ(c.noise_index, f[1]) << f[0];
    }
    EXPECT_EQ(c.extra[0], 2.0f);
    EXPECT_EQ(c.extra[1], 1.0f);
    EXPECT_EQ(c.extra[2], 1.0f);
    // Full resolution: no half sizes and zero reciprocals instead of infinities.
    for (u32 offset = 184; offset < 216; offset += 4) EXPECT_EQ(u32_at(c, offset), 0u) << offset;
}

TEST(PostGtao, half_sizes_round_up_odd_and_even) {
    const struct {
        u32 ao, divisor, half, aligned;
    } rows[] = {{1919, 2, 960, 960}, {1921, 2, 961, 968}, {1920, 2, 960, 960}, {1, 2, 1, 8},
                {0, 2, 0, 0},        {1921, 1, 0, 0},     {1080, 4, 540, 544}};
    for (const auto& r : rows) {
        GtaoPassState s = {};
        s.ao_width = r.ao, s.ao_height = r.ao + 1, s.divisor = r.divisor;
        EXPECT_EQ(post_gtao_half_size(&s), r.aligned) << r.ao;
        EXPECT_EQ(s.half_width, r.half) << r.ao;
        EXPECT_EQ(s.half_width_aligned, r.aligned) << r.ao;
        EXPECT_EQ(s.half_height, r.divisor > 1 ? (r.ao + 2) / 2 : 0) << r.ao;
        EXPECT_EQ(s.half_height_aligned % 8, 0u);
    }
}
