// Screenshots: reduced sizes and the box filter, files written through a temporary name without
// following links, and whole runs on a private X server whose cleared frame is read back from the
// GPU (lavapipe), written as PNG and decoded again with the engine's decoder.
#include "entrypoint/qv_screenshot.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app_run.h"
#include "entrypoint/qv_commands.h"
#include "lib/image/image.h"
#include "os/os_file.h"
#include "support/test_arena.h"
#include "support/test_temp_dir.h"
#include "support/test_x_display.h"

namespace {

TEST(QvScreenshot, reduced_sizes_keep_the_aspect_within_n_pixels) {
    struct Case {
        u32 width, height, n, want_width, want_height;
    } cases[] = {
        {1920, 1080, 512, 512, 288}, {1920, 1080, 4000, 1920, 1080}, {1920, 1080, 0, 1920, 1080},
        {320, 200, 64, 64, 40},      {200, 320, 64, 40, 64},         {320, 200, 1, 1, 1},
        {1000, 3, 10, 10, 1},  // 0.03 rounds to 0: at least 1
    };
    for (const Case& c : cases) {
        u32 w = 0, h = 0;
        qv_screenshot_reduced_size(c.width, c.height, c.n, &w, &h);
        EXPECT_EQ(w, c.want_width) << c.width << "x" << c.height << " n " << c.n;
        EXPECT_EQ(h, c.want_height) << c.width << "x" << c.height << " n " << c.n;
    }
}

TEST(QvScreenshot, the_box_filter_averages_the_pixels_each_output_covers) {
    // 4 x 2 to 2 x 1: each output is the mean of a 2 x 2 block; 3 x 1 to 2 x 1 covers 1 and 2 pixels.
    const u8 src[4 * 2 * 4] = {0,  0,  0,  0,  10, 20, 30, 40, 100, 100, 100, 100, 200, 200, 200, 200,
                               20, 20, 20, 20, 30, 40, 50, 60, 100, 100, 100, 100, 201, 201, 201, 201};
    u8 out[2 * 4];
    qv_screenshot_box_reduce(src, 4, 2, out, 2, 1);
    const u8 want[8] = {15, 20, 25, 30, 150, 150, 150, 150};  // (0+10+20+30)/4 = 15, ... 601/4 rounds to 150
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(out[i], want[i]) << i;
    const u8 row[3 * 4] = {9, 9, 9, 9, 1, 1, 1, 1, 4, 4, 4, 4};
    qv_screenshot_box_reduce(row, 3, 1, out, 2, 1);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[4], 3);  // (1 + 4) / 2 = 2.5 rounds up
}

struct ScreenshotFileTest : ::testing::Test {
    TestTempDir folder;
    std::string dir;
    void SetUp() override {
        ASSERT_TRUE(folder.make("qv_shot"));
        dir = folder.path;
    }
};

TEST_F(ScreenshotFileTest, files_go_through_a_temporary_name_and_never_through_a_link) {
    std::string nested = dir + "/a/b/shot.png";
    ASSERT_EQ(qv_screenshot_write_file(nested.c_str(), "one", 3), 1u);
    ASSERT_EQ(qv_screenshot_write_file(nested.c_str(), "two!", 4), 1u);  // replaces it whole
    EXPECT_EQ(os_file_size(nested.c_str()), 4u);
    EXPECT_FALSE(os_file_exists((nested + ".tmp").c_str()));
    // A link planted where a folder or the file would be is not followed.
    std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/target.png").c_str(), (dir + "/file.png").c_str()), 0);
    EXPECT_EQ(qv_screenshot_write_file((dir + "/link/sub/shot.png").c_str(), "x", 1), 0u);
    EXPECT_EQ(qv_screenshot_write_file((dir + "/link/shot.png").c_str(), "x", 1), 0u);
    EXPECT_FALSE(os_file_exists((elsewhere + "/sub").c_str()));
    EXPECT_FALSE(os_file_exists((elsewhere + "/shot.png").c_str()));
    ASSERT_EQ(qv_screenshot_write_file((dir + "/file.png").c_str(), "x", 1), 1u);  // the link is replaced
    EXPECT_FALSE(os_file_exists((elsewhere + "/target.png").c_str()));
    EXPECT_FALSE(os_is_symlink((dir + "/file.png").c_str()));
}

// A path longer than the request keeps would be cut into the name of another file: the request is
// refused whole and the path of the next capture stays as it was.
TEST(QvScreenshot, a_request_with_a_path_too_long_to_keep_is_refused) {
    std::string before = qv_screenshot_path();
    for (size_t length : {(size_t)QV_SCREENSHOT_PATH_SIZE, (size_t)QV_SCREENSHOT_PATH_SIZE + 88}) {
        std::string path = "/tmp/" + std::string(length - 9, 'p') + ".png";
        ASSERT_EQ(path.size(), length);
        EXPECT_FALSE(qv_screenshot_request(path.c_str())) << length;
        EXPECT_EQ(qv_screenshot_path(), before) << length;
        EXPECT_FALSE(qv_screenshot_busy()) << length;
    }
}

// sRGB encoding of a linear value, as the back buffer stores it.
f64 srgb_byte(f64 linear) {
    f64 s = linear <= 0.0031308 ? linear * 12.92 : 1.055 * pow(linear, 1.0 / 2.4) - 0.055;
    return s * 255.0;
}

void expect_cleared_png(const std::string& path, u32 width, u32 height) {
    TestArena arena;
    OsFileData file = os_read_file(path.c_str(), arena.get());
    ASSERT_TRUE(file.ok) << path;
    ImageInfo info = {};
    u8* pixels = image_decode_rgba8(file.data, file.size, nullptr, &info);
    ASSERT_NE(pixels, nullptr) << path << ": " << (info.error ? info.error : "");
    EXPECT_EQ(info.format, (u32)IMAGE_FORMAT_PNG);
    ASSERT_EQ(info.width, width) << path;
    ASSERT_EQ(info.height, height) << path;
    // The frame was cleared to linear (1, 0.5, 0, 0.25): red full, green sRGB-encoded, no blue, and
    // opaque in the file although the rendered alpha is not.
    f64 green = srgb_byte(0.5);
    for (u64 i = 0; i < (u64)width * height; i++) {
        const u8* p = pixels + i * 4;
        ASSERT_EQ(p[0], 255) << i;
        ASSERT_LE(fabs((f64)p[1] - green), 1.0) << i << " green " << (u32)p[1] << " want " << green;
        ASSERT_EQ(p[2], 0) << i;
        ASSERT_EQ(p[3], 255) << i;
    }
    image_free(pixels, &info);
}

// Whole runs on a private X server whose frames are cleared to one colour, with a data folder of
// their own.
struct QvScreenshotRun : ::testing::Test {
    TestXDisplay display;
    TestTempDir folder;
    std::string dir;
    void SetUp() override {
        ASSERT_TRUE(display.start());
        ASSERT_TRUE(folder.make("qv_shotrun"));
        dir = folder.path;
        display.env.set("QV_SCRIPT_CLEAR", "1");
        display.env.set("XDG_DATA_HOME", dir.c_str());
    }
};

TEST_F(QvScreenshotRun, a_cleared_window_is_captured_full_and_reduced_as_png) {
    // Without a fixed frame time the encoder threads write the files; the quit waits for them.
    AppRun run =
        app_run("timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) + " --lanes 1 --commands \"0.2:screenshot:" + dir +
                "/shots/full.png;0.2:screenshot:" + dir + "/shots/small.png:64;0.3:quit\"");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(has(run, "screenshot saved: " + dir + "/shots/full.png (320x200)")) << run.output;
    EXPECT_TRUE(has(run, "screenshot saved: " + dir + "/shots/small.png (64x40)")) << run.output;
    EXPECT_TRUE(has(run, "screenshot: resizing 320x200 to 64x40 on the gpu")) << run.output;
    expect_cleared_png(dir + "/shots/full.png", 320, 200);
    expect_cleared_png(dir + "/shots/small.png", 64, 40);
    // The same capture offline (--fixed-dt encodes on the main thread) into the default name.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    run = app_run(std::string(QV_SCRIPT_APP) + " --lanes 1 --fixed-dt --commands \"0.1:screenshot;0.2:quit\"");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    expect_cleared_png(dir + "/out/screenshot_commands.png", 320, 200);
}

// The encoder threads log under slots of their own: past the lanes' while one is spare, else as a
// thread without a context (0), never under a lane's slot.
TEST_F(QvScreenshotRun, encoders_never_share_a_lane_slot) {
    for (u32 lanes : {126u, 128u}) {
        std::string path = dir + "/slot" + std::to_string(lanes) + ".png";
        AppRun run = app_run("timeout -s KILL 60 " + std::string(QV_SCRIPT_APP) + " --lanes " + std::to_string(lanes) +
                             " --commands \"0.2:screenshot:" + path + ";0.3:quit\"");
        EXPECT_EQ(run.exit_code, 0) << run.output;
        size_t start = run.output.find(" lanes of ");
        ASSERT_NE(start, std::string::npos) << run.output;
        u32 threads = (u32)strtoul(run.output.c_str() + start + 10, nullptr, 10);
        size_t saved = run.output.find("screenshot saved: " + path);
        ASSERT_NE(saved, std::string::npos) << run.output;
        size_t line = run.output.rfind("[T", saved);
        ASSERT_NE(line, std::string::npos) << run.output;
        u32 slot = (u32)strtoul(run.output.c_str() + line + 2, nullptr, 10);
        EXPECT_TRUE(slot == 0 || slot >= threads) << threads << " threads: the encoder logged as slot " << slot;
    }
}

}  // namespace
