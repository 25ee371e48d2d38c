// The configuration step in this process (the test binary's own qv_app_config leaves every field
// 0), the processor test, and a command line that is not UTF-8.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "app/engine_state.h"
#include "entrypoint/entrypoint.h"
#include "entrypoint/qv_pacing.h"

namespace {

// Checks start-up at three levels: settings and processor bits are computed by calls inside the
// test process, while the malformed argument needs a real child program whose exit code and output
// are examined. The settings test feeds argument lists through process-wide state, applies them,
// then reads back the effective settings and the pacing cap. That state outlives a row, so it is
// reset around the rows.
TEST(QvApplyAppConfig, fills_the_effective_settings_from_defaults_and_options) {
    // The period and the cap are separate values: 120 frames per second gives a cap of 1000000000
    // / 120 = 8333333 ns while the period stays 16666666. A refused window size still lets the
    // step succeed, with both default dimensions kept, even where the height alone was in range.
    struct Case {
        std::vector<const char*> args;
        u32 width, height, vsync;
        u64 period_ns, cap_ns;
        u32 graphics;
    } cases[] = {
        {{"p"}, 1280, 720, 1, 16666666, 0, QV_GRAPHICS_WINDOW},
        {{"p", "--no-gpu"}, 1280, 720, 1, 100000000, 0, QV_GRAPHICS_NONE},
        {{"p", "--no-gpu", "--uncapped"}, 1280, 720, 1, 0, 0, QV_GRAPHICS_NONE},
        {{"p", "--offscreen", "--max-fps", "120"}, 1280, 720, 1, 16666666, 8333333, QV_GRAPHICS_OFFSCREEN},
        {{"p", "--offscreen", "--max-fps", "1000000000"}, 1280, 720, 1, 16666666, 1, QV_GRAPHICS_OFFSCREEN},
        {{"p", "--window-size", "800x600"}, 800, 600, 1, 16666666, 0, QV_GRAPHICS_WINDOW},
        {{"p", "--window-size", "16x16384"}, 16, 16384, 1, 16666666, 0, QV_GRAPHICS_WINDOW},
        {{"p", "--window-size", "999999999x600"}, 1280, 720, 1, 16666666, 0, QV_GRAPHICS_WINDOW},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
        qv_set_args((u32)c.args.size(), c.args.data());
        // Clears the cap so that a row expecting 0 cannot see one left by an earlier --max-fps
        // row.
        qv_pace_set_cap(0);
        ASSERT_EQ(qv_apply_app_config(), 1u);
        const QvEffectiveSettings* s = qv_effective_settings();
        EXPECT_STREQ(s->name, "entry tests");
        EXPECT_EQ(s->width, c.width);
        EXPECT_EQ(s->height, c.height);
        EXPECT_EQ(s->vsync, c.vsync);
        EXPECT_EQ(s->frame_period_ns, c.period_ns);
        EXPECT_EQ(qv_pace_cap(), c.cap_ns);
        EXPECT_EQ(s->graphics, c.graphics);
    }
    qv_pace_set_cap(0);
    qv_set_args(0, nullptr);
}

TEST(QvParseWindowSize, wants_two_numbers_in_range_joined_by_x) {
    struct Case {
        const char* text;
        u32 ok, w, h;
    } cases[] = {
        {"640x480", 1, 640, 480},
        {"16x16", 1, 16, 16},
        {"16384x16384", 1, 16384, 16384},
        {"15x100", 0, 0, 0},
        {"100x16385", 0, 0, 0},
        {"640x", 0, 0, 0},
        {"x480", 0, 0, 0},
        {"640 x 480", 0, 0, 0},
        {"640x480 ", 0, 0, 0},
        {"-640x480", 0, 0, 0},
        {"", 0, 0, 0},
        {"0640x0480", 1, 640, 480},
        {"99999999999999999999x480", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from zero makes a refused row also prove that no half-parsed number is left
        // behind: 15x100 must not leave 100 in h.
        u32 w = 0, h = 0;
        EXPECT_EQ(qv_parse_window_size(c.text, &w, &h), c.ok) << c.text;
        EXPECT_EQ(w, c.w) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
    }
}

TEST(QvCpuCheck, needs_every_instruction_set_of_the_baseline) {
    // Bits 23, 20, 19, 13, 9 and 0; the rows below clear them one at a time.
    const u32 all = 0x982201u;
    struct Case {
        const char* what;
        u32 leaf1, ext, ok;
    } cases[] = {
        {"everything", all, 1, 1},
        {"extra bits do not matter", 0xffffffffu, 0xffffffffu, 1},
        {"no POPCNT", all & ~(1u << 23), 1, 0},
        {"no SSE4.2", all & ~(1u << 20), 1, 0},
        {"no SSE4.1", all & ~(1u << 19), 1, 0},
        {"no CMPXCHG16B", all & ~(1u << 13), 1, 0},
        {"no SSSE3", all & ~(1u << 9), 1, 0},
        {"no SSE3", all & ~1u, 1, 0},
        {"no LAHF in 64-bit mode", all, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(qv_cpu_supported(c.leaf1, c.ext), c.ok) << c.what;
    qv_cpu_check(0);  // this machine runs the tests, so it qualifies and the call returns
}

TEST(QvWinMain, an_argument_that_is_not_utf8_ends_the_start_with_exit_code_one) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 2);
        dup2(fds[1], 1);
        char* argv[] = {(char*)QV_TEST_APP, (char*)"--no-gpu", (char*)"--name=\xff\xfe", nullptr};
        execv(QV_TEST_APP, argv);
        // Reached only if execv fails; 127 cannot be mistaken for the expected 1, and _exit skips
        // the test process's exit handlers in the forked copy.
        _exit(127);
    }
    // The parent's write end must go, or read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(out.find("command line: an argument is not valid UTF-8"), std::string::npos) << out;
    EXPECT_EQ(out.find("app: order"), std::string::npos);
}

}  // namespace
