// GPU BC batches: planning, frame grouping and costs, and blocks encoded on lavapipe decoded by
// Mesa's OpenGL (an independent decoder) against the source levels.
#include <gtest/gtest.h>

#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "support/test_gl_decode.h"
#include "tex_mipgen_fixture.h"

namespace {

// These tests hand job descriptions to the BC batch builder and check three stages: the level
// plan, the split of jobs into frames, and the encoded blocks. The planning tests pass null pixels
// and need no GPU device. The fixture tests encode on the device, decode the blocks with a
// separate OpenGL implementation and compare them with the source pixels or the RGBA chain from
// the same job. Results come back through each job's output pointers and its ok flag, so the
// output structs must outlive the build call. The last test loses the device on purpose and
// expects both builders to fail cleanly.
TexBcJob bc_job(const u8* pixels, u32 w, u32 h, u32 mode, u32 max_size, TexBcLevels* out) {
    TexBcJob job = {};
    job.pixels = pixels;
    job.width = w;
    job.height = h;
    job.mode = mode;
    job.max_size = max_size;
    job.blocks_out = out;
    return job;
}

// A 5 x 3 image has levels 5 x 3, 2 x 1 and 1 x 1. Partial blocks count as whole ones, so level 0
// takes 2 x 1 blocks of 8 bytes and each smaller level takes one, which gives 16 + 8 + 8 = 32
// bytes.
TEST(TexBc, plan_levels_sizes_and_first_level) {
    TestArena arena;
    TexBcLevels out = {};
    TexBcJob job = bc_job(nullptr, 5, 3, TEX_BC_MODE_BC1, 0, &out);
    tex_bc_job_plan(&job, arena.get());
    ASSERT_EQ(out.count, 3u);
    const u32 sizes[3] = {16, 8, 8};
    u32 offset_words = 0;
    const u32 offsets[3] = {0, 4, 6};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(out.levels[i].size, sizes[i]);
        EXPECT_EQ(offset_words, offsets[i]);
        offset_words += out.levels[i].size / 4;
    }
    EXPECT_EQ(job.total_bytes, 32u);
    struct Case {
        u32 w, h, mode, max_size;
        u32 levels, first, count, first_w, first_bytes;
    } cases[] = {
        {1, 1, TEX_BC_MODE_BC1, 0, 1, 0, 1, 1, 8},
        {1, 1, TEX_BC_MODE_BC7, 0, 1, 0, 1, 1, 16},
        {1, 1, TEX_BC_MODE_BC5, 0, 1, 0, 1, 1, 16},
        {256, 64, TEX_BC_MODE_BC3, 1, 9, 8, 1, 1, 16},
        {512, 512, TEX_BC_MODE_BC1, 100, 10, 3, 7, 64, 2048},
    };
    // The size limit drops leading levels until the larger side fits. With 512 and a limit of 100,
    // 128 is still too big and 512 >> 3 = 64 fits, so first is 3 and 7 of the 10 levels remain;
    // the first holds 16 x 16 blocks of 8 bytes, or 2048. A limit of 0 means no limit. Planning
    // fills in sizes but leaves data null.
    for (const Case& c : cases) {
        TexBcLevels levels = {};
        TexBcJob j = bc_job(nullptr, c.w, c.h, c.mode, c.max_size, &levels);
        tex_bc_job_plan(&j, arena.get());
        EXPECT_EQ(j.levels, c.levels) << c.w << "x" << c.h;
        EXPECT_EQ(j.first_level, c.first) << c.w << "x" << c.h;
        ASSERT_EQ(levels.count, c.count);
        EXPECT_EQ(levels.levels[0].width, c.first_w);
        EXPECT_EQ(levels.levels[0].size, c.first_bytes);
        EXPECT_EQ(levels.levels[0].data, nullptr);
    }
}

TEST(TexBc, batch_frames_follow_the_cost_and_level_limits) {
    // Both expected costs equal 31/3 per level 0 texel, rounded down: 4096 x 4096 x 31 / 3 =
    // 173364565.
    EXPECT_EQ(tex_bc_job_cost(16384, 16384), 2773833045ull);
    EXPECT_EQ(tex_bc_job_cost(4096, 4096), 173364565ull);
    struct Case {
        u32 size, jobs;
        std::vector<u32> frames;
    } cases[] = {
        {16384, 2, {1, 1}},   // each above the byte limit, still run alone
        {4096, 16, {9, 7}},   // the byte limit (the level sums would admit 13 and 17)
        {1024, 20, {16, 4}},  // the first level sum: 16 x 12 = 192
        {4, 1, {1}},
    };
    for (const Case& c : cases) {
        std::vector<TexBcJob> jobs(c.jobs);
        // The jobs carry no pixels or outputs and were never planned, so the grouping has to work
        // from the size, mode and limit alone.
        for (TexBcJob& j : jobs) j = bc_job(nullptr, c.size, c.size, TEX_BC_MODE_BC1, 0, nullptr);
        std::vector<u32> frames;
        // Each call returns the exclusive end of one frame, which becomes the start of the next.
        // The end must lie past start even for a job over the limit, or this loop would never
        // finish. For the 4096 case nine jobs cost 1560281085 and a tenth would make 1733645650,
        // so the byte limit falls between the two.
        for (u32 start = 0; start < c.jobs;) {
            u32 end = tex_bc_batch_end(jobs.data(), c.jobs, start);
            frames.push_back(end - start);
            start = end;
        }
        EXPECT_EQ(frames, c.frames) << c.size;
    }
}

// This is a plain TEST without the GPU fixture, so the module is initialised with no device behind
// it. A count of 0 succeeds with a null job pointer, while a real batch fails as a whole and
// leaves ok at 0 in both jobs.
TEST(TexBc, empty_batch_succeeds_and_no_device_fails_every_job) {
    TestArena arena;
    tex_mipgen_init();
    EXPECT_TRUE(tex_mipgen_build_bc_batch(nullptr, 0, arena.get()));
    std::vector<u8> px = tex_test_image(8, 8, 2);
    TexBcLevels a = {}, b = {};
    TexBcJob jobs[2] = {bc_job(px.data(), 8, 8, TEX_BC_MODE_BC1, 0, &a),
                        bc_job(px.data(), 8, 8, TEX_BC_MODE_BC7, 0, &b)};
    TestLogCapture log;
    EXPECT_FALSE(tex_mipgen_build_bc_batch(jobs, 2, arena.get()));
    for (const TexBcJob& j : jobs) EXPECT_EQ(j.ok, 0u);
    EXPECT_EQ(a.levels[0].data, nullptr);
    EXPECT_TRUE(tex_log_has(log, "tex_mipgen_build_bc_batch: block readback did not complete"));
    tex_mipgen_destroy();
}

TEST(TexBcDeathTest, batch_before_init_stops_the_process) {
    TexBcLevels out = {};
    TexBcJob job = bc_job(nullptr, 4, 4, TEX_BC_MODE_BC1, 0, &out);
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
    // arena is null as well, and the expected message shows that the init check comes before any
    // use of it.
    EXPECT_DEATH(tex_mipgen_build_bc_batch(&job, 1, nullptr),
                 "tex_mipgen_build_bc_batch: tex_mipgen_init must be called first");
}

// ---- Encoded on the GPU, decoded by the oracle ----

enum TexBcPattern { PATTERN_FLAT, PATTERN_GRADIENT, PATTERN_NOISE, PATTERN_ALPHA_EDGE };

// The base image has ramps in red and green and noise in blue and alpha, and each pattern
// overwrites only what it needs. The gradient replaces the noisy blue with a diagonal ramp and
// makes the image opaque; the alpha edge keeps the blue noise and cuts alpha at w / 2. The seed
// mixes size and pattern, so every run gets the same pixels.
std::vector<u8> bc_pattern(u32 pattern, u32 w, u32 h) {
    std::vector<u8> px = tex_test_image(w, h, w * 7 + h + pattern);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            u8* p = &px[((u64)y * w + x) * 4];
            switch (pattern) {
                case PATTERN_FLAT:
                    p[0] = 200, p[1] = 100, p[2] = 50, p[3] = 255;
                    break;
                case PATTERN_GRADIENT:
                    p[2] = (u8)((x + y) * 255 / (w + h)), p[3] = 255;
                    break;
                case PATTERN_NOISE:
                    break;
                case PATTERN_ALPHA_EDGE:
                    p[3] = x < w / 2 ? 0 : 255;
                    break;
            }
        }
    return px;
}

// The mode value doubles as the index into BcCase::floor, so the mode constants must run from 0 to
// 3 in the order given there. Channels outside the mask are left out of the PSNR, because the
// format does not store them.
struct BcMode {
    u32 mode;
    u32 gl_format;
    u32 channels;  // mask of the channels the format keeps
};

const BcMode k_bc_modes[] = {
    {TEX_BC_MODE_BC1, 0x83F0, 0x7},
    {TEX_BC_MODE_BC3, 0x83F3, 0xF},
    {TEX_BC_MODE_BC5, 0x8DBD, 0x3},
    {TEX_BC_MODE_BC7, 0x8E8C, 0xF},
};

struct BcCase {
    u32 pattern, w, h;
    f64 floor[4];  // level 0's PSNR floors per mode (BC1, BC3, BC5, BC7) in dB: a measured run less 1
};

// Smaller levels of these images are rough (a 2D ramp of a few texels fills a block with a plane no
// endpoint line follows); they must still decode to the level, well above what a wrong layout gives.
const f64 k_small_level_floor = 10.0;

TEST_F(TexMipgenGpuTest, bc_levels_decode_close_to_their_source_levels) {
    TestGlDecoder gl;
    ASSERT_TRUE(gl.ok) << "surfaceless EGL with Mesa's OpenGL";
    const BcCase cases[] = {
        {PATTERN_FLAT, 16, 16, {51.9, 53.1, 60, 60}},      {PATTERN_GRADIENT, 32, 32, {31.8, 33.1, 48.2, 40.2}},
        {PATTERN_NOISE, 16, 16, {22.2, 23.4, 43.1, 24.2}}, {PATTERN_ALPHA_EDGE, 16, 8, {18.6, 19.8, 38.1, 26.9}},
        {PATTERN_GRADIENT, 1, 1, {60, 60, 60, 60}},        {PATTERN_GRADIENT, 3, 5, {14.5, 15.7, 30.1, 24.7}},
        {PATTERN_NOISE, 13, 7, {18.4, 19.6, 38.1, 21.8}},
    };
    for (const BcMode& m : k_bc_modes)
        for (const BcCase& c : cases) {
            std::vector<u8> px = bc_pattern(c.pattern, c.w, c.h);
            TexBcLevels out = {};
            TexMipChain chain = {};
            TexBcJob job = bc_job(px.data(), c.w, c.h, m.mode, 0, &out);
            // Asking for the RGBA chain gives the exact pixels the blocks should match. With no
            // size limit both outputs start at level 0, so the same index i names the same level
            // in each.
            job.rgba_out = &chain;
            ASSERT_TRUE(tex_mipgen_build_bc_batch(&job, 1, arena.get()));
            ASSERT_EQ(out.count, chain.count);
            for (u32 i = 0; i < out.count; i++) {
                const TexBcLevel& l = out.levels[i];
                std::vector<u8> decoded = gl.decode(m.gl_format, l.width, l.height, l.data, l.size);
                // The size check has to stop the test here, since test_psnr reads width x height
                // texels from the buffer.
                ASSERT_EQ(decoded.size(), (u64)l.width * l.height * 4) << m.mode;
                f64 psnr = test_psnr(decoded.data(), chain.levels[i].pixels, (u64)l.width * l.height, m.channels);
                EXPECT_GE(psnr, i == 0 ? c.floor[m.mode] : k_small_level_floor)
                    << "mode " << m.mode << " pattern " << c.pattern << " " << c.w << "x" << c.h << " level " << i;
            }
        }
}

// Opaque blocks keep alpha 255 and never use mode 7; blocks with alpha never use mode 1.
TEST_F(TexMipgenGpuTest, bc7_two_subset_mode_follows_the_alpha) {
    TestGlDecoder gl;
    ASSERT_TRUE(gl.ok);
    for (u32 pattern : {(u32)PATTERN_NOISE, (u32)PATTERN_ALPHA_EDGE}) {
        // In the 32-wide alpha edge image the step falls at x = 16, on a block boundary. Its
        // blocks are therefore wholly transparent or wholly opaque, and both branches of the mode
        // check get used.
        std::vector<u8> px = bc_pattern(pattern, 32, 32);
        if (pattern == PATTERN_NOISE)
            for (u64 i = 0; i < 32 * 32; i++) px[i * 4 + 3] = 255;
        TexBcLevels out = {};
        TexBcJob job = bc_job(px.data(), 32, 32, TEX_BC_MODE_BC7, 0, &out);
        ASSERT_TRUE(tex_mipgen_build_bc_batch(&job, 1, arena.get()));
        const TexBcLevel& l = out.levels[0];
        for (u32 b = 0; b < l.size / 16; b++) {
            u8 first = l.data[b * 16];
            // A BC7 block stores its mode as the position of the lowest set bit: 0x02 is mode 1
            // and 0x80 is mode 7. A zero byte is handled apart, because __builtin_ctz is undefined
            // for 0.
            u32 mode = first ? (u32)__builtin_ctz(first) : 8;
            bool opaque = true;
            // Blocks run row by row, 8 to a row. For b = 9 and k = 6 the texel is at row 4 + 1 = 5
            // and column 4 + 2 = 6, so its index is 5 * 32 + 6 = 166 and its alpha is byte 667.
            for (u32 k = 0; k < 16; k++)
                opaque &= px[(((b / 8) * 4 + k / 4) * 32 + (b % 8) * 4 + k % 4) * 4 + 3] == 255;
            EXPECT_NE(mode, opaque ? 7u : 1u) << "block " << b;
        }
        if (pattern == PATTERN_NOISE) {
            std::vector<u8> decoded = gl.decode(0x8E8C, 32, 32, l.data, l.size);
            ASSERT_FALSE(decoded.empty());
            for (u64 i = 0; i < 32 * 32; i++) ASSERT_EQ(decoded[i * 4 + 3], 255) << i;
        }
    }
}

// Every alpha of exactly 0 or 255 decodes exactly, whatever the colour beside it: a mode 4 or 5
// block with a rotation carries its alpha in a colour channel, which must keep those values too.
TEST_F(TexMipgenGpuTest, bc7_keeps_every_alpha_of_0_and_255) {
    TestGlDecoder gl;
    ASSERT_TRUE(gl.ok);
    struct Case {
        const char* what;
        u32 kind;
    } cases[] = {
        {"alpha follows green, red is noise", 0},
        {"alpha follows red, green its inverse", 1},
        {"alpha and colour noise", 2},
    };
    const u32 w = 32, h = 32;
    for (const Case& c : cases) {
        std::vector<u8> px((u64)w * h * 4);
        u32 state = c.kind + 1;
        for (u32 y = 0; y < h; y++)
            for (u32 x = 0; x < w; x++) {
                state = state * 1664525u + 1013904223u;
                // The low bits of this kind of generator repeat after short periods, so the lowest
                // 8 are dropped before any channel is taken.
                u32 r = state >> 8;
                u8 g = (u8)r, *p = &px[((u64)y * w + x) * 4];
                const u8 kinds[3][4] = {
                    {(u8)(r >> 8), g, 90, (u8)(g > 128 ? 255 : 0)},
                    {g, (u8)(255 - g), (u8)(r >> 12), (u8)(g > 100 ? 255 : 0)},
                    {(u8)(r >> 8), (u8)(r >> 16), g, (u8)((r >> 3) & 1 ? 255 : 0)},
                };
                memcpy(p, kinds[c.kind], 4);
            }
        TexBcLevels out = {};
        // The limit equals the width, so level 0 already fits and levels[0] is still the full 32 x
        // 32 image that px is compared with.
        TexBcJob job = bc_job(px.data(), w, h, TEX_BC_MODE_BC7, w, &out);
        ASSERT_TRUE(tex_mipgen_build_bc_batch(&job, 1, arena.get()));
        std::vector<u8> decoded = gl.decode(0x8E8C, w, h, out.levels[0].data, out.levels[0].size);
        ASSERT_EQ(decoded.size(), px.size());
        u32 missed = 0;
        for (u64 i = 0; i < (u64)w * h; i++) {
            u8 a = px[i * 4 + 3];
            missed += (a == 0 || a == 255) && decoded[i * 4 + 3] != a;
        }
        EXPECT_EQ(missed, 0u) << c.what;
    }
}

// Several jobs in one batch each get their own blocks; a max_size job keeps its full RGBA chain.
TEST_F(TexMipgenGpuTest, batch_of_jobs_with_a_size_limit) {
    std::vector<u8> a = bc_pattern(PATTERN_GRADIENT, 64, 64), b = bc_pattern(PATTERN_NOISE, 8, 4);
    TexBcLevels out_a = {}, out_b = {};
    TexMipChain chain = {};
    TexBcJob jobs[2] = {bc_job(a.data(), 64, 64, TEX_BC_MODE_BC1, 16, &out_a),
                        bc_job(b.data(), 8, 4, TEX_BC_MODE_BC5, 0, &out_b)};
    jobs[0].rgba_out = &chain;
    ASSERT_TRUE(tex_mipgen_build_bc_batch(jobs, 2, arena.get()));
    // 64 halves twice to reach the limit of 16, so the blocks cover 16, 8, 4, 2 and 1 while the
    // RGBA chain still holds all 7 levels. The 8 x 4 job has 4 levels: 8 x 4, 4 x 2, 2 x 1 and 1 x
    // 1.
    EXPECT_EQ(jobs[0].first_level, 2u);
    EXPECT_EQ(out_a.count, 5u);
    EXPECT_EQ(out_a.levels[0].width, 16u);
    EXPECT_EQ(chain.count, 7u);
    EXPECT_EQ(out_b.count, 4u);
    for (u32 i = 0; i < out_b.count; i++) EXPECT_NE(out_b.levels[i].data, nullptr);
}

// A lost device never opens the builds' frames: both fail through their one path at once, with
// their messages, never reporting data that did not come back and never waiting on it.
TEST_F(TexMipgenGpuTest, lost_device_fails_both_builds) {
    // The short deadline replaces the fixture's 60000, so waiting on a frame number this test
    // never reaches gives up quickly and marks the device lost. The assertion below confirms that
    // state before either build runs.
    gpu_debug_set_wait_deadline(20);
    gpu_debug_wait_frame_fence(1048576);
    ASSERT_TRUE(gpu_device_lost());
    std::vector<u8> px = tex_test_image(16, 16, 4);
    TestLogCapture log;
    TexMipChain chain = {};
    EXPECT_FALSE(tex_mipgen_build_rgba8(px.data(), 16, 16, &chain, arena.get()));
    TexBcLevels out = {};
    TexBcJob job = bc_job(px.data(), 16, 16, TEX_BC_MODE_BC7, 0, &out);
    EXPECT_FALSE(tex_mipgen_build_bc_batch(&job, 1, arena.get()));
    EXPECT_EQ(job.ok, 0u);
    EXPECT_EQ(out.levels[0].data, nullptr);
    EXPECT_TRUE(tex_log_has(log, "tex_mipgen_build_rgba8: collect did not complete after gpu_wait_idle (status 0)"));
    EXPECT_TRUE(tex_log_has(log, "tex_mipgen_build_bc_batch: block readback did not complete"));
    gpu_debug_reset();
}

}  // namespace
