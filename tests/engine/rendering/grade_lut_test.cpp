// The grading LUT: the bake's uniform block against the table of the design (offsets, neutral
// offsets, active flags, the white-balance construction evaluated here from its formula), and on
// lavapipe the baked LUT read back: identity gains for the neutral grade, one bake per change, and
// every tonemap curve rising along the grey axis.
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/grade_lut.h"
#include "renderer_test_util.h"

namespace {

f32 grade_test_f32(const u8* block, u32 offset) {
    f32 v;
    memcpy(&v, block + offset, 4);
    return v;
}

u32 grade_test_u32(const u8* block, u32 offset) {
    u32 v;
    memcpy(&v, block + offset, 4);
    return v;
}

// The white-balance steps as the design states them, in double precision.
void grade_test_white_balance(double out[3], double t, double n) {
    double x = 0.31271 - t * (t / 65.0 < 0.0 ? 0.1 / 65.0 : 0.05 / 65.0);
    double y = 2.87 * x - 3.0 * x * x - 0.27509508 + n * 0.05 / 65.0;
    double X = x / y, Z = (1.0 - x - y) / y;
    double L = 0.7328 * X + 0.4296 - 0.1624 * Z, M = -0.7036 * X + 1.6975 + 0.0061 * Z,
           S = 0.003 * X + 0.0136 + 0.9834 * Z;
    out[0] = 0.949237 / L;
    out[1] = 1.03542 / M;
    out[2] = 1.08728 / S;
}

TEST(GradeLut, block_follows_the_table_with_neutral_offsets_and_active_flags) {
    GradeParams p = {};
    p.color_filter[0] = p.color_filter[1] = p.color_filter[2] = 1.0f;
    u8 b[GRADE_LUT_BLOCK_SIZE];
    grade_lut_block(&p, b);
    for (u32 o : {0u, 4u, 8u, 12u, 16u, 20u, 24u, 28u}) EXPECT_EQ(grade_test_f32(b, o), 1.0f) << o;
    for (u32 o : {76u, 92u, 160u}) EXPECT_EQ(grade_test_u32(b, o), 0u) << o;
    EXPECT_EQ(grade_test_f32(b, 48), 0.5f);   // split shadows + 0.5
    EXPECT_EQ(grade_test_f32(b, 80), 1.0f);   // mixer red row, red + 1
    EXPECT_EQ(grade_test_f32(b, 100), 1.0f);  // mixer green row, green + 1
    EXPECT_EQ(grade_test_f32(b, 120), 1.0f);  // mixer blue row, blue + 1
    EXPECT_EQ(grade_test_f32(b, 176), 1.0f);  // gain + 1
    for (u32 o : {164u, 168u, 172u, 188u, 204u, 220u}) EXPECT_EQ(grade_test_u32(b, o), 0u) << o;

    p.tonemap_mode = TONEMAP_ACES;
    p.aces = 1;
    p.split_highlights[2] = 0.25f;
    p.mixer_blue[0] = 0.1f;
    p.display_lift[1] = 0.05f;
    p.exposure = -1.5f;
    grade_lut_block(&p, b);
    EXPECT_EQ(grade_test_u32(b, 40), (u32)TONEMAP_ACES);
    EXPECT_EQ(grade_test_u32(b, 44), 1u);
    EXPECT_EQ(grade_test_f32(b, 36), -1.5f);
    EXPECT_EQ(grade_test_f32(b, 72), 0.75f);
    EXPECT_EQ(grade_test_u32(b, 76), 1u);
    EXPECT_EQ(grade_test_f32(b, 112), 0.1f);
    EXPECT_EQ(grade_test_u32(b, 92), 1u);
    EXPECT_EQ(grade_test_f32(b, 196), 0.05f);
    EXPECT_EQ(grade_test_u32(b, 160), 1u);
}

TEST(GradeLut, white_balance_takes_the_cool_and_warm_slopes) {
    f32 wb[3];
    grade_white_balance(wb, 0.0f, 0.0f);
    EXPECT_EQ(wb[0], 1.0f);
    EXPECT_EQ(wb[1], 1.0f);
    EXPECT_EQ(wb[2], 1.0f);
    struct {
        f32 t, n;
    } cases[] = {{-10.0f, 0.0f}, {10.0f, 0.0f}, {30.0f, -20.0f}, {0.0f, 15.0f}};
    for (auto& c : cases) {
        double want[3];
        grade_test_white_balance(want, c.t, c.n);
        grade_white_balance(wb, c.t, c.n);
        for (u32 i = 0; i < 3; i++) EXPECT_NEAR(wb[i], want[i], 2e-5) << c.t << " " << c.n << " " << i;
    }
    // The near-neutral construction is within float precision of one.
    double near[3];
    grade_test_white_balance(near, 0.0, 0.0);
    for (double v : near) EXPECT_NEAR(v, 1.0, 1e-5);
}

// Far past the slider range the shifted white would cross a zero of y, L, M or S (a scale of
// infinity or below zero); each axis takes its bound instead, so the scale stays finite, positive
// and that of the bound.
TEST(GradeLut, white_balance_past_its_range_takes_the_bound) {
    struct {
        f32 t, n, bound_t, bound_n;
    } cases[] = {
        {-348.33f, 0.0f, -100.0f, 0.0f},   // y, L, M and S cross zero on the cool side
        {0.0f, -427.71f, 0.0f, -100.0f},   // and at a strong green tint
        {240.0f, 0.0f, 100.0f, 0.0f},      // L and M cross zero on the warm side
        {0.0f, 480.0f, 0.0f, 100.0f},      // S crosses zero at a strong magenta tint
        {-1e30f, 1e30f, -100.0f, 100.0f},  // both far out
    };
    for (auto& c : cases) {
        f32 wb[3], bound[3];
        grade_white_balance(wb, c.t, c.n);
        grade_white_balance(bound, c.bound_t, c.bound_n);
        for (u32 i = 0; i < 3; i++) {
            EXPECT_TRUE(isfinite(wb[i]) && wb[i] > 0.0f) << c.t << " " << c.n << " " << i << ": " << wb[i];
            EXPECT_EQ(wb[i], bound[i]) << c.t << " " << c.n << " " << i;
        }
    }
}

struct GradeLutDeviceTest : GpuValidatedDeviceTest {
    GradeLut lut;
    void SetUp() override {
        GpuValidatedDeviceTest::SetUp();
        grade_lut_create(&lut);
        ASSERT_NE(lut.lut, 0u);
        ASSERT_NE(lut.pipeline, 0u);
    }
    void TearDown() override {
        grade_lut_destroy(&lut);
        GpuValidatedDeviceTest::TearDown();
    }
    u32 bake(const GradeParams& p) {
        gpu_begin_frame();
        u32 baked = grade_lut_update(&lut, &p);
        gpu_end_frame();
        gpu_wait_idle();
        return baked;
    }
    std::vector<f32> read() {
        std::vector<f32> px(GRADE_LUT_WIDTH * GRADE_LUT_HEIGHT * 4);
        EXPECT_NE(gpu_read_texture(lut.lut, 0, 0, px.data(), (u32)px.size() * 4), 0u);
        return px;
    }
};

GradeParams grade_test_neutral() {
    GradeParams p = {};
    p.color_filter[0] = p.color_filter[1] = p.color_filter[2] = 1.0f;
    return p;
}

TEST_F(GradeLutDeviceTest, neutral_grade_bakes_unit_gains_once) {
    GradeParams p = grade_test_neutral();
    EXPECT_EQ(bake(p), 1u);
    EXPECT_EQ(bake(p), 0u);  // the same block: nothing dispatched
    std::vector<f32> px = read();
    for (u32 i = 0; i < GRADE_LUT_WIDTH * GRADE_LUT_HEIGHT; i++)
        for (u32 c = 0; c < 3; c++) ASSERT_EQ(px[i * 4 + c], 1.0f) << "texel " << i << " channel " << c;
    p.exposure = 1.0f;
    EXPECT_EQ(bake(p), 1u);
    px = read();
    EXPECT_EQ(px[0], 2.0f);
}

// Along the grey axis (cell i of every channel: x = 33 i, y = i) the tonemapped value c x gain rises
// with c for every mode, and the bounded curves stay within [0, 1].
TEST_F(GradeLutDeviceTest, every_tonemap_rises_along_the_grey_axis) {
    for (u32 mode = TONEMAP_NONE; mode <= TONEMAP_ACES_FITTED; mode++) {
        SCOPED_TRACE(mode);
        GradeParams p = grade_test_neutral();
        p.tonemap_mode = mode;
        p.aces = mode == TONEMAP_ACES;
        ASSERT_EQ(bake(p), 1u);
        std::vector<f32> px = read();
        f32 last = -1.0f;
        for (u32 i = 0; i < 32; i++) {
            f32 c = exp2f(-12.0f + 20.0f * (f32)i / 31.0f);
            f32 v = c * px[((u64)i * GRADE_LUT_WIDTH + i * 33) * 4];
            EXPECT_GE(v, last * (1.0f - 1e-5f)) << "cell " << i;  // flat where a curve saturates
            if (mode != TONEMAP_NONE) {
                EXPECT_LE(v, 1.0001f) << "cell " << i;
            }
            last = v;
        }
    }
}

// A highlight start at or past 1 leaves no highlights below a luma of 1 (the weight's edges would
// otherwise meet or cross, and the weight turn over onto the shadows).
TEST_F(GradeLutDeviceTest, a_highlight_start_past_one_tints_nothing_below_one) {
    for (f32 start : {1.0f, 1.5f, 4.0f}) {
        SCOPED_TRACE(start);
        GradeParams p = grade_test_neutral();
        p.display_highlight_tint[0] = p.display_highlight_tint[1] = p.display_highlight_tint[2] = -0.5f;  // 0.5
        p.display_highlight_start = start;
        ASSERT_EQ(bake(p), 1u);
        std::vector<f32> px = read();
        for (u32 i : {0u, 5u, 12u, 18u}) {  // grey cells of luma 2^-12 to 2^-0.4
            f32 gain = px[((u64)i * GRADE_LUT_WIDTH + i * 33) * 4];
            EXPECT_NEAR(gain, 1.0f, 1e-3f) << "cell " << i;
        }
        f32 bright = px[((u64)31 * GRADE_LUT_WIDTH + 31 * 33) * 4];  // luma 256: all highlight
        EXPECT_NEAR(bright, 0.5f, 1e-3f);
    }
}

}  // namespace
