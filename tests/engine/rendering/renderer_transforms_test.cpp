// The transform buffer's halves and palette writes: bases by frame parity, the cut at the
// palette's end, and the copy into this frame's upload copy on a device.
#include "engine/rendering/renderer_transforms.h"

#include <vector>

#include "engine/gpu/gpu_stream_buffer.h"
#include "renderer_test_util.h"

namespace {

using RendererTransformsTest = RendererTest;

struct TransformBaseCase {
    u32 half;
    u64 frame;
    u32 base, prev;
};

TEST_F(RendererTransformsTest, transform_bases_follow_frame_parity_only_when_double_buffered) {
    const TransformBaseCase cases[] = {
        {0, 0, 0, 0}, {0, 1, 0, 0}, {1000, 0, 0, 1000}, {1000, 1, 1000, 0}, {1000, 7, 1000, 0}, {64, 10, 0, 64},
    };
    for (const TransformBaseCase& c : cases) {
        r.transform_half = c.half;
        r.frame_counter = c.frame;
        EXPECT_EQ(renderer_transform_base(&r), c.base) << c.half << " " << c.frame;
        EXPECT_EQ(renderer_prev_transform_base(&r), c.prev) << c.half << " " << c.frame;
    }
}

struct PaletteCutCase {
    u32 size, first, count;
    u32 written;
    const char* line;  // nullptr: nothing logged
};

TEST_F(RendererTransformsTest, transform_writes_are_cut_at_the_palette_end_with_one_error) {
    const PaletteCutCase cases[] = {
        {32, 0, 32, 32, nullptr},
        {32, 30, 2, 2, nullptr},
        {32, 0, 0, 0, nullptr},
        {4, 2, 5, 2,
         "renderer_write_transforms: matrices 2 to 6 reach past the palette of 4 (palette_bones + extra_bones); 2 "
         "written"},
        {4, 4, 1, 0,
         "renderer_write_transforms: matrices 4 to 4 reach past the palette of 4 (palette_bones + extra_bones); 0 "
         "written"},
        {0, 0, 1, 0,
         "renderer_write_transforms: matrices 0 to 0 reach past the palette of 0 (palette_bones + extra_bones); 0 "
         "written"},
    };
    std::vector<f32> m(12 * 32, 1.0f);
    for (const PaletteCutCase& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(renderer_write_transforms(&r, RendererPalette{0, c.size}, c.first, m.data(), c.count), c.written);
        if (c.line) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
            EXPECT_EQ(log.lines[0].tag, "rendering");
            EXPECT_EQ(log.last(), c.line);
        } else {
            EXPECT_TRUE(log.lines.empty()) << log.last();
        }
    }
}

// A stream buffer of 2000 matrices, two halves of 1000, on the validated device.
struct RendererTransformsDeviceTest : RendererDeviceFixture {
    GpuStreamBuffer buffer = {};
    void SetUp() override {
        RendererDeviceFixture::SetUp();
        GpuStreamBufferDesc d = {};
        d.type = GPU_BUFFER_STORAGE;
        d.stride = RENDERER_TRANSFORM_BYTES;
        d.count = 2000;
        d.allocator = &r.allocator;
        d.label = "renderer: transforms";
        gpu_stream_buffer_create(&buffer, &d);
        memset(gpu_stream_buffer_ptr(&buffer), 0, 2000 * RENDERER_TRANSFORM_BYTES);
        r.transforms = &buffer;
    }
    void TearDown() override {
        gpu_stream_buffer_destroy(&buffer);
        RendererDeviceFixture::TearDown();
    }
    const f32* matrix(u32 slot) { return (const f32*)gpu_stream_buffer_ptr(&buffer) + slot * 12; }
};

TEST_F(RendererTransformsDeviceTest, writes_land_in_the_current_half_and_stop_at_the_palette) {
    f32 m[3][12];
    for (u32 i = 0; i < 3; i++)
        for (u32 k = 0; k < 12; k++) m[i][k] = (f32)(i * 100 + k + 1);
    // Motion vectors off: palette at 5, first matrix goes to slot 5.
    EXPECT_EQ(renderer_write_transforms(&r, RendererPalette{5, 3}, 0, m[0], 1), 1u);
    EXPECT_EQ(memcmp(matrix(5), m[0], 48), 0);
    // On, frame parity 1, halves of 1000: slot 1005; the third matrix is past a palette of 2.
    r.transform_half = 1000;
    r.frame_counter = 1;
    {
        TestLogCapture log;
        EXPECT_EQ(renderer_write_transforms(&r, RendererPalette{5, 2}, 0, &m[0][0], 3), 2u);
        EXPECT_EQ(log.lines.size(), 1u);
    }
    EXPECT_EQ(memcmp(matrix(1005), m[0], 96), 0);
    const f32 zero[12] = {};
    EXPECT_EQ(memcmp(matrix(1007), zero, 48), 0) << "nothing past the palette";
    // The next frame writes the other half and leaves this one as the previous frame's.
    r.frame_counter = 2;
    EXPECT_EQ(renderer_write_transforms(&r, RendererPalette{5, 3}, 1, m[2], 1), 1u);
    EXPECT_EQ(memcmp(matrix(6), m[2], 48), 0);
    EXPECT_EQ(memcmp(matrix(1006), m[1], 48), 0);
}

}  // namespace
