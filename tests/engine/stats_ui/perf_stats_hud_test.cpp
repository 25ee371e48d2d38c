// The statistics HUD and the profiler detail panel laid out by the UI (on the recording GPU double,
// with a monospaced test font) from fixed figures: the UI's dump of each, the window's insets, the
// toggle, the close button and the table choice pressed with a real pointer state.
#include "engine/stats_ui/perf_stats_hud.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/engine_state.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/input/input_state.h"
#include "engine/ui/ui_debug.h"
#include "engine/ui/ui_test_font.h"
#include "support/test_main_thread.h"
#include "support/test_perf_gpu_timers.h"

// The statistics read the running application's record: this binary is its own application.
const QvAppConfig qv_app_config = {.name = "stats ui tests"};

namespace {

struct PerfHudTest : ::testing::Test {
    TestMainThread main_thread;
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    TestMonoFont mono;
    std::string dump_path;
    void SetUp() override {
        ui = test_recorded_ui(&gpu, 1280, 720);
        test_mono_font(&mono);
        ASSERT_NE(ui_load_font_memory(ui, &mono.root, nullptr, 0), 0u);
        const char* base = getenv("TMPDIR");
        dump_path = std::string(base && base[0] ? base : "/tmp") + "/qv-perf-hud-" + std::to_string(getpid()) + ".txt";
        perf_hud_set_details_open(false);
        perf_detail_set_tab(0);
    }
    void TearDown() override {
        ui_shutdown(ui);
        remove(dump_path.c_str());
    }
    template <typename Draw>
    std::string frame(const InputState* input, Draw draw) {
        ui_begin_frame(ui, input, 0.016f);
        draw();
        ui_end_frame(ui);
        ui_dump_ui(dump_path.c_str());
        std::ifstream f(dump_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The texts of a dump with their places, one per line: "x,y text".
    static std::string texts(const std::string& dump) {
        std::string out;
        std::istringstream in(dump);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("k=text ", 0) != 0) continue;
            size_t x = line.find(" x="), y = line.find(" y="), w = line.find(" w="), t = line.find(" text=");
            out +=
                line.substr(x + 3, y - x - 3) + "," + line.substr(y + 3, w - y - 3) + " " + line.substr(t + 6) + "\n";
        }
        return out;
    }
};

u32 count_of(const std::string& text, const std::string& part) {
    u32 n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

PerfHudFigures hud_figures(u32 scopes) {
    PerfHudFigures f = {};
    f.summary = {20, 120, 16.6f, 20, 60.24f, 4.25f, 3.5f};
    f.cpu_used = 3 << 20;
    f.cpu_committed = 12 << 20;
    f.gpu_total = 64 << 20;
    static const char* const names[] = {"shadow", nullptr};
    f.scope_count = scopes;
    for (u32 k = 0; k < scopes; k++) {
        f.scope_names[k] = names[k];
        f.scope_avg_ms[k] = 1.5f * (f32)(k + 1);
    }
    return f;
}

TEST_F(PerfHudTest, the_hud_shows_six_lines_a_line_per_scope_and_the_toggle) {
    PerfHudFigures f = hud_figures(2);
    std::string dump = frame(nullptr, [&] { perf_stats_hud_draw(&f, nullptr); });
    EXPECT_EQ(texts(dump),
              "15.00,15.00 FPS: 60\n"
              "15.00,36.00 dt: 16.6 ms\n"
              "15.00,57.00 cpu: 4.25 ms\n"
              "15.00,78.00 gpu: 3.5 ms\n"
              "15.00,99.00 cpu mem: 3 MB/12 MB (25%)\n"
              "15.00,120.00 gpu mem: 64 MB\n"
              "15.00,141.00 shadow: 1.5 ms\n"
              "15.00,162.00 ???: 3 ms\n"
              "15.00,183.00 + more\n")
        << dump;
    // Without scopes: the six lines and the toggle.
    f = hud_figures(0);
    std::string six = texts(frame(nullptr, [&] { perf_stats_hud_draw(&f, nullptr); }));
    EXPECT_EQ(std::count(six.begin(), six.end(), '\n'), 7) << six;
    // Before any frame: every time and the frame rate 0.
    f = {};
    EXPECT_EQ(texts(frame(nullptr, [&] { perf_stats_hud_draw(&f, nullptr); })).substr(0, 84),
              "15.00,15.00 FPS: 0\n15.00,36.00 dt: 0 ms\n15.00,57.00 cpu: 0 ms\n15.00,78.00 gpu: 0 ms\n");
}

TEST_F(PerfHudTest, the_hud_sits_inside_the_window_insets) {
    QvApp* app = &qv_engine()->store;
    app->inset_top = 10;
    app->inset_left = 30;
    PerfHudFigures f = hud_figures(0);
    std::string dump = frame(nullptr, [&] { perf_stats_hud_draw(&f, nullptr); });
    app->inset_top = app->inset_left = 0;
    EXPECT_NE(dump.find("k=rect x=30.00 y=10.00 "), std::string::npos) << dump;
    EXPECT_EQ(texts(dump).rfind("45.00,25.00 FPS: 60\n", 0), 0u) << dump;
}

TEST_F(PerfHudTest, the_toggle_opens_the_detail_panel_in_the_same_frame_and_closes_it) {
    InputState input = input_state_init();
    input.x = 20;
    input.y = 146;  // on "+ more", below the six lines (no GPU scopes here)
    std::string dump = frame(&input, [&] { perf_stats_hud(&input); });
    EXPECT_EQ(dump.find("PROFILER"), std::string::npos);
    input.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    dump = frame(&input, [&] { perf_stats_hud(&input); });
    EXPECT_TRUE(perf_hud_details_open());
    EXPECT_NE(dump.find("text=- less"), std::string::npos) << dump;
    EXPECT_NE(dump.find("text=PROFILER"), std::string::npos) << dump;
    // A null input cannot press it.
    frame(nullptr, [&] { perf_stats_hud(nullptr); });
    EXPECT_TRUE(perf_hud_details_open());
    dump = frame(&input, [&] { perf_stats_hud(&input); });
    EXPECT_FALSE(perf_hud_details_open());
    EXPECT_NE(dump.find("text=+ more"), std::string::npos) << dump;
}

TEST(PerfHud, a_scope_seen_for_five_frames_shows_their_sum_over_twenty) {
    TestMainThread main_thread;
    perf_stats_reset();
    PerfGpuTimerDoubleScope timers;
    perf_gpu_profile_set(1);
    timers.span("shadow", 0, 0, 2);
    for (u32 i = 0; i < 5; i++) {
        perf_gpu_scope_begin("shadow");
        perf_gpu_scope_end();
        perf_stats_record_frame(16, 1, 0);
    }
    PerfHudFigures f;
    perf_hud_figures(&f);
    ASSERT_EQ(f.scope_count, 1u);
    EXPECT_STREQ(f.scope_names[0], "shadow");
    EXPECT_FLOAT_EQ(f.scope_avg_ms[0], 10.0f / 20.0f);
    EXPECT_EQ(f.summary.frames, 5u);
    EXPECT_FLOAT_EQ(f.summary.avg_frame_ms, 16.0f);
    perf_stats_reset();
}

// ---- The detail panel ----

struct PerfDetailTest : PerfHudTest {
    AllocRegistryRow rows[3] = {
        {"src/lib/a.cpp", nullptr, 12, "arena", 8 << 20, 1 << 20, 256 << 10},
        {nullptr, "big heap", 0, "heap", 64 << 20, 4 << 20, 4 << 20},
        {nullptr, nullptr, 0, nullptr, 1 << 20, 0, 0},
    };
    GpuMemoryEntry entries[3] = {};
    GpuMemoryStats gpu = {};
    PerfDetailFigures f = {};
    void SetUp() override {
        PerfHudTest::SetUp();
        entries[0] = {"atlas", GPU_MEMORY_TEXTURE, 0, 2 << 20, 0, 0, nullptr, 0, 0};
        entries[1] = {nullptr, 0, 0, 0, 0, 0, nullptr, 0, 0};  // a free entry
        entries[2] = {"vertices", GPU_MEMORY_BUFFER, 1, 6 << 20, 1 << 20, 0, nullptr, 0, 0};
        gpu.tracked_bytes = 8 << 20;
        gpu.resident_bytes = 1 << 20;
        gpu.entry_count = 3;
        gpu.entries = entries;
        f.summary = {20, 120, 16.6f, 20, 60.24f, 4.25f, 3.5f};
        f.cpu_rows = rows;
        f.cpu_row_count = 3;
        f.gpu = &gpu;
    }
};

TEST_F(PerfDetailTest, the_panel_lays_out_its_header_figures_and_the_cpu_table) {
    std::string dump = frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); });
    // Without a window size the panel takes 1280 × 720 less its margins.
    EXPECT_NE(dump.find("k=rect x=24.00 y=24.00 w=1232.00 h=672.00 "), std::string::npos) << dump;
    // Rows by committed bytes, largest first; labels by name, file and line, or "(unknown)".
    EXPECT_EQ(texts(dump),
              "41.00,43.50 PROFILER\n1223.50,44.50 x\n"
              "41.00,75.00 FPS\n41.00,90.00 60\n145.00,75.00 dt (ms)\n145.00,90.00 16.60\n"
              "249.00,75.00 cpu (ms)\n249.00,90.00 4.25\n353.00,75.00 gpu (ms)\n353.00,90.00 3.50\n"
              "457.00,75.00 cpu mem\n457.00,90.00 4.25 MB\n561.00,75.00 gpu mem\n561.00,90.00 8 MB\n"
              "41.00,126.00 CPU MEMORY\n110.00,126.00 GPU MEMORY\n"
              "41.00,152.00 allocator\n909.00,152.00 used\n994.50,152.00 committed\n1119.00,152.00 reserved\n"
              "1213.00,152.00 util\n"
              "41.00,181.00 TOTAL (3 allocators)\n889.50,181.00 4.25 MB\n1027.00,181.00 5 MB\n1138.50,181.00 73 MB\n"
              "1219.50,181.00 85%\n"
              "41.00,219.00 big heap\n98.00,219.00 (heap)\n909.00,219.00 4 MB\n1027.00,219.00 4 MB\n"
              "1138.50,219.00 64 MB\n1213.00,219.00 100%\n"
              "41.00,247.00 a.cpp:12\n98.00,247.00 (arena)\n896.00,247.00 256 KB\n1027.00,247.00 1 MB\n"
              "1145.00,247.00 8 MB\n1219.50,247.00 25%\n"
              "41.00,275.00 (unknown)\n915.50,275.00 0 B\n1033.50,275.00 0 B\n1145.00,275.00 1 MB\n1226.00,275.00 0%\n")
        << dump;
    // Bars filled for the total and two allocators; the one with nothing committed stays empty.
    EXPECT_EQ(count_of(dump, "bg=90,160,220,255"), 3u) << dump;
}

TEST_F(PerfDetailTest, the_gpu_table_lists_every_named_entry_by_size) {
    perf_detail_set_tab(1);
    std::string dump = frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); });
    // Named entries one by one, largest first; the free entry is left out; shares of the total.
    std::string t = texts(dump);
    EXPECT_EQ(t.substr(t.find("41.00,152.00")),
              "41.00,152.00 resource\n899.00,152.00 category\n1000.50,152.00 allocated\n1115.00,152.00 resident\n"
              "1200.00,152.00 %total\n"
              "41.00,181.00 TOTAL (2 resources)\n1033.00,181.00 8 MB\n1141.00,181.00 1 MB\n1213.00,181.00 100%\n"
              "41.00,219.00 vertices\n912.00,219.00 buffer\n1033.00,219.00 6 MB\n1141.00,219.00 1 MB\n"
              "1219.50,219.00 75%\n"
              "41.00,247.00 atlas\n905.50,247.00 texture\n1033.00,247.00 2 MB\n1147.50,247.00 0 B\n"
              "1219.50,247.00 25%\n")
        << dump;
    // Nothing tracked: the total row says 0%.
    gpu = {};
    t = texts(frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); }));
    EXPECT_NE(t.find("TOTAL (0 resources)\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" 0%\n"), std::string::npos) << t;
}

TEST_F(PerfDetailTest, the_table_choice_and_the_close_button_take_a_press) {
    perf_hud_set_details_open(true);
    InputState input = input_state_init();
    input.x = 120;  // on "GPU MEMORY"
    input.y = 130;
    frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    input.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    std::string dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_EQ(perf_detail_tab(), 1u);
    EXPECT_NE(dump.find("text=resource"), std::string::npos) << dump;  // from the same frame on
    // The close button: the open flag clears, the choice of table stays.
    input.x = 1225;
    input.y = 50;
    input.keys[INPUT_KEY_MOUSE_LEFT] = {0, 0, 0};
    dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_NE(dump.find("bg=60,60,66,255"), std::string::npos) << "the hovered close button\n" << dump;
    input.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_FALSE(perf_hud_details_open());
    EXPECT_EQ(perf_detail_tab(), 1u);
}

TEST(PerfDetail, gpu_categories_are_named) {
    EXPECT_STREQ(perf_gpu_category_name(0), "buffer");
    EXPECT_STREQ(perf_gpu_category_name(2), "rendertarget");
    EXPECT_STREQ(perf_gpu_category_name(4), "internal");
    EXPECT_STREQ(perf_gpu_category_name(5), "?");
}

}  // namespace
