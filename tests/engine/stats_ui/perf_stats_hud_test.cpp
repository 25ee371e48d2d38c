// The statistics HUD and the profiler detail panel laid out by the UI (on the recording GPU double,
// with a monospaced test font) from fixed figures: the UI's dump of each, the window's insets, the
// toggle, the close button and the tabs under a real pointer state.
#include "engine/stats_ui/perf_stats_hud.h"

#include <gtest/gtest.h>
#include <string.h>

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
#include "support/test_temp_dir.h"

// The statistics read the running application's record: this binary is its own application.
const QvAppConfig qv_app_config = {.name = "stats ui tests"};

namespace {

struct PerfHudTest : ::testing::Test {
    TestMainThread main_thread;
    GpuRecorder gpu;
    UISystem* ui = nullptr;
    TestMonoFont mono;
    TestTempDir folder{"qv-perf-hud"};
    std::string dump_path = folder / "dump.txt";
    void SetUp() override {
        ui = test_recorded_ui(&gpu, 1280, 720);
        test_mono_font(&mono);
        ASSERT_NE(ui_load_font_memory(ui, &mono.root, nullptr, 0), 0u);
        ASSERT_FALSE(folder.path.empty());
        perf_hud_set_details_open(false);
        perf_detail_set_tab(0);
    }
    void TearDown() override { ui_shutdown(ui); }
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
    // The filled rectangles and borders of a dump, one per line: "x,y wxh bg=r,g,b,a rad=r".
    static std::string rects(const std::string& dump) {
        std::string out;
        std::istringstream in(dump);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("k=rect ", 0) != 0 && line.rfind("k=border ", 0) != 0) continue;
            auto field = [&](const char* key) {
                size_t at = line.find(key) + strlen(key), end = line.find(' ', at);
                return line.substr(at, end - at);
            };
            std::string rad = field(" rad=");
            out += field(" x=") + "," + field(" y=") + " " + field(" w=") + "x" + field(" h=") +
                   " bg=" + field(" bg=") + " rad=" + rad.substr(0, rad.find(',')) + "\n";
        }
        return out;
    }
    // The dump line of the text element showing exactly this text.
    static std::string text_line(const std::string& dump, const std::string& text) {
        size_t at = dump.find(" text=" + text + "\n");
        if (at == std::string::npos) return "";
        return dump.substr(dump.rfind('\n', at) + 1, at - dump.rfind('\n', at) - 1);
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

TEST_F(PerfDetailTest, the_panel_lays_out_its_header_cards_tabs_and_the_cpu_table) {
    std::string dump = frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); });
    // Without a window size the panel takes 1280 × 720 less its margins.
    EXPECT_NE(dump.find("k=rect x=24.00 y=24.00 w=1232.00 h=672.00 "), std::string::npos) << dump;
    // Rows by committed bytes, largest first; labels by name, file and line, or "(unknown)". The
    // cards' texts sit inside their padding (12 across, 8 down); the tabs' texts 14 in, centred in 26.
    EXPECT_EQ(texts(dump),
              "41.00,43.50 PROFILER\n1223.50,44.50 x\n"
              "53.00,83.00 FPS\n53.00,98.00 60\n157.00,83.00 dt (ms)\n157.00,98.00 16.60\n"
              "261.00,83.00 cpu (ms)\n261.00,98.00 4.25\n365.00,83.00 gpu (ms)\n365.00,98.00 3.50\n"
              "469.00,83.00 cpu mem\n469.00,98.00 4.25 MB\n578.00,83.00 gpu mem\n578.00,98.00 8 MB\n"
              "55.00,158.00 CPU MEMORY\n152.00,158.00 GPU MEMORY\n"
              "41.00,200.00 allocator\n909.00,200.00 used\n994.50,200.00 committed\n1119.00,200.00 reserved\n"
              "1213.00,200.00 util\n"
              "41.00,229.00 TOTAL (3 allocators)\n889.50,229.00 4.25 MB\n1027.00,229.00 5 MB\n1138.50,229.00 73 MB\n"
              "1219.50,229.00 85%\n"
              "41.00,278.00 big heap\n98.00,278.00 (heap)\n909.00,278.00 4 MB\n1027.00,278.00 4 MB\n"
              "1138.50,278.00 64 MB\n1213.00,278.00 100%\n"
              "41.00,306.00 a.cpp:12\n98.00,306.00 (arena)\n896.00,306.00 256 KB\n1027.00,306.00 1 MB\n"
              "1145.00,306.00 8 MB\n1219.50,306.00 25%\n"
              "41.00,334.00 (unknown)\n915.50,334.00 0 B\n1033.50,334.00 0 B\n1145.00,334.00 1 MB\n1226.00,334.00 0%\n")
        << dump;
    // Cards at least 96 wide (the "cpu mem" card widens to its value and the 12-point padding), 57
    // high (8 + 13 + 2 + 26 + 8), rounded by 6; the divider under them in alpha 24; the active tab
    // filled and rounded by 6, the inactive one left bare; the tab bar's divider and the table's
    // own, under its total row, in alpha 16.
    std::string r = rects(dump);
    EXPECT_EQ(r.substr(0, r.find("41.00,248.00")),
              "24.00,24.00 1232.00x672.00 bg=16,16,20,255 rad=10.0\n"
              "1215.00,42.00 24.00x22.00 bg=40,40,44,255 rad=4.0\n"
              "41.00,75.00 96.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "145.00,75.00 96.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "249.00,75.00 96.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "353.00,75.00 96.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "457.00,75.00 101.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "566.00,75.00 96.00x57.00 bg=32,32,38,255 rad=6.0\n"
              "41.00,142.00 1198.00x1.00 bg=255,255,255,24 rad=0.0\n"
              "41.00,153.00 93.00x26.00 bg=48,48,56,255 rad=6.0\n"
              "41.00,189.00 1198.00x1.00 bg=255,255,255,16 rad=0.0\n")
        << dump;
    EXPECT_NE(r.find("41.00,264.00 1198.00x1.00 bg=255,255,255,16 rad=0.0\n"), std::string::npos) << dump;
    // Card labels in the secondary colour at size 11, values in theirs at 22; the active tab's text
    // bright, the other's dim.
    EXPECT_NE(text_line(dump, "cpu mem").find("fs=11.00 f=0 fg=150,150,160,255 "), std::string::npos) << dump;
    EXPECT_NE(text_line(dump, "16.60").find("fs=22.00 f=0 fg=235,235,240,255 "), std::string::npos) << dump;
    EXPECT_NE(text_line(dump, "CPU MEMORY").find("fs=13.00 f=0 fg=235,235,240,255 "), std::string::npos) << dump;
    EXPECT_NE(text_line(dump, "GPU MEMORY").find("fs=13.00 f=0 fg=150,150,160,255 "), std::string::npos) << dump;
    // Bars filled for the total and two allocators; the one with nothing committed stays empty.
    EXPECT_EQ(count_of(dump, "bg=90,160,220,255"), 3u) << dump;
}

TEST_F(PerfDetailTest, the_panel_in_a_window_smaller_than_its_margins_has_no_negative_size) {
    struct Case {
        u32 width, height;
        const char* panel;  // the panel's rectangle: 24 in from the window's top left
    } cases[] = {
        {30, 20, "24.00,24.00 0.00x0.00 "},
        {48, 100, "24.00,24.00 0.00x52.00 "},
        {100, 60, "24.00,24.00 52.00x12.00 "},
    };
    for (const Case& c : cases) {
        f.window_width = c.width;
        f.window_height = c.height;
        std::string r = rects(frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); }));
        EXPECT_EQ(r.substr(0, r.find("bg=")), c.panel) << c.width << "x" << c.height;
    }
}

TEST_F(PerfDetailTest, the_gpu_table_lists_every_named_entry_by_size) {
    perf_detail_set_tab(1);
    std::string dump = frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); });
    // Named entries one by one, largest first; the free entry is left out; shares of the total.
    std::string t = texts(dump);
    EXPECT_EQ(t.substr(t.find("41.00,200.00")),
              "41.00,200.00 resource\n899.00,200.00 category\n1000.50,200.00 allocated\n1115.00,200.00 resident\n"
              "1200.00,200.00 %total\n"
              "41.00,229.00 TOTAL (2 resources)\n1033.00,229.00 8 MB\n1141.00,229.00 1 MB\n1213.00,229.00 100%\n"
              "41.00,278.00 vertices\n912.00,278.00 buffer\n1033.00,278.00 6 MB\n1141.00,278.00 1 MB\n"
              "1219.50,278.00 75%\n"
              "41.00,306.00 atlas\n905.50,306.00 texture\n1033.00,306.00 2 MB\n1147.50,306.00 0 B\n"
              "1219.50,306.00 25%\n")
        << dump;
    // The GPU tab active, the CPU tab bare; the GPU table's own divider under its total row.
    std::string r = rects(dump);
    EXPECT_NE(r.find("\n138.00,153.00 93.00x26.00 bg=48,48,56,255 rad=6.0\n41.00,189.00 1198.00x1.00 "
                     "bg=255,255,255,16 rad=0.0\n"),
              std::string::npos)
        << dump;
    EXPECT_EQ(r.find("41.00,153.00 "), std::string::npos) << dump;
    EXPECT_NE(r.find("41.00,264.00 1198.00x1.00 bg=255,255,255,16 rad=0.0\n"), std::string::npos) << dump;
    // Nothing tracked: the total row says 0%.
    gpu = {};
    t = texts(frame(nullptr, [&] { perf_detail_panel_draw(&f, nullptr); }));
    EXPECT_NE(t.find("TOTAL (0 resources)\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" 0%\n"), std::string::npos) << t;
}

TEST_F(PerfDetailTest, the_tabs_and_the_close_button_light_under_the_pointer_and_take_a_press) {
    perf_hud_set_details_open(true);
    InputState input = input_state_init();
    input.x = 180;  // on the "GPU MEMORY" tab
    input.y = 165;
    frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    // From the last pointer update the inactive tab under the pointer lights up; not pressed yet.
    std::string dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_NE(rects(dump).find("\n138.00,153.00 93.00x26.00 bg=36,36,42,255 rad=6.0\n"), std::string::npos) << dump;
    EXPECT_EQ(perf_detail_tab(), 0u);
    // The active tab keeps its own fill under the pointer.
    input.x = 60;
    frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_NE(rects(dump).find("\n41.00,153.00 93.00x26.00 bg=48,48,56,255 rad=6.0\n"), std::string::npos) << dump;
    EXPECT_EQ(rects(dump).find("138.00,153.00 "), std::string::npos) << dump;
    input.x = 180;
    frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    input.keys[INPUT_KEY_MOUSE_LEFT] = {1, 1, 0};
    dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_EQ(perf_detail_tab(), 1u);
    EXPECT_NE(dump.find("text=resource"), std::string::npos) << dump;  // from the same frame on
    // Pressing the active tab keeps it.
    dump = frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
    EXPECT_EQ(perf_detail_tab(), 1u);
    EXPECT_NE(text_line(dump, "GPU MEMORY").find("fg=235,235,240,255 "), std::string::npos) << dump;
    // The close button: the open flag clears, the choice of tab stays.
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

TEST_F(PerfDetailTest, the_wheel_over_a_long_table_scrolls_its_rows) {
    std::vector<AllocRegistryRow> cpu(rows, rows + 3);
    cpu.resize(40, rows[2]);
    std::vector<GpuMemoryEntry> gpu_entries(40, entries[0]);
    gpu_entries[5] = entries[2];
    f.cpu_rows = cpu.data();
    f.cpu_row_count = (u32)cpu.size();
    gpu.entries = gpu_entries.data();
    gpu.entry_count = (u32)gpu_entries.size();
    struct Case {
        u32 tab;
        const char* first_row;  // largest first, at y = 278 unscrolled
    };
    const Case cases[] = {{0, "big heap"}, {1, "vertices"}};
    for (const Case& c : cases) {
        perf_detail_set_tab(c.tab);
        InputState input = input_state_init();
        input.x = 600;  // over the list
        input.y = 400;
        frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
        input.wheel_y = -1;
        frame(&input, [&] { perf_detail_panel_draw(&f, &input); });
        input.wheel_y = 0;
        std::string t;
        for (int i = 0; i < 3; i++) t = texts(frame(&input, [&] { perf_detail_panel_draw(&f, &input); }));
        size_t at = t.find(std::string(" ") + c.first_row + "\n");
        ASSERT_NE(at, std::string::npos) << t;
        size_t line = t.rfind('\n', at) + 1;
        f32 y = std::stof(t.substr(t.find(',', line) + 1, at));
        EXPECT_LT(y, 278.0f) << c.first_row << "\n" << t;
    }
}

TEST(PerfDetail, gpu_categories_are_named) {
    EXPECT_STREQ(perf_gpu_category_name(0), "buffer");
    EXPECT_STREQ(perf_gpu_category_name(2), "rendertarget");
    EXPECT_STREQ(perf_gpu_category_name(4), "internal");
    EXPECT_STREQ(perf_gpu_category_name(5), "?");
}

}  // namespace
