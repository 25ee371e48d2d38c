// The UI's renderer tests' frame: the renderer's forward3d frame on an RGBA8 output of RW x RH
// without depth, cleared to white, on lavapipe with validation, and a UI drawing into that output's
// format and size; with fixed-size box elements for layouts.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_test_thread.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_final.h"
#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_backend.h"
#include "engine/ui/ui_pixels.h"
#include "engine/ui/ui_renderer.h"
#include "engine/ui/ui_system.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_fonts.h"
#include "support/test_temp_dir.h"

const u32 RW = 192, RH = 128;

inline UIElementDesc ur_box(const char* name, f32 w, f32 h, u8 r, u8 g, u8 b) {
    UIElementDesc d = {};
    d.id = Weave_GetElementId(Weave_String{true, (i32)strlen(name), name});
    d.width = {w, w, WEAVE__SIZING_TYPE_FIXED};
    d.height = {h, h, WEAVE__SIZING_TYPE_FIXED};
    d.background[0] = r;
    d.background[1] = g;
    d.background[2] = b;
    d.background[3] = 255;
    return d;
}

inline void ur_leaf(const UIElementDesc& d) {
    Weave__OpenElement();
    ui_element_configure(&d, __FILE__, __LINE__);
    Weave__CloseElement();
}

// The XDG_CACHE_HOME of these tests (fontconfig's and the device's caches): one folder for the
// process, since fontconfig keeps the cache folder it first loaded under, removed at exit.
inline const char* ur_cache_home() {
    static TestTempDir cache("qv_ui_renderer");
    return cache.c_str();
}

// The renderer's forward3d frame on an RGBA8 output without depth, cleared to white, and a UI
// drawing into that output's format and size.
struct UiRendererFrames : GpuValidatedDeviceTest {
    TestEnv fonts{"FONTCONFIG_FILE", QV_TEST_DATA "/fonts/fonts.conf"};
    TestEnv xdg{"XDG_CACHE_HOME", ur_cache_home()};
    GpuRenderTarget output = 0;
    RendererState* renderer = nullptr;
    UISystem* ui = nullptr;
    u64 font = 0;
    Camera camera = {};
    RendererBeginFrameDesc begin = {};

    void SetUp() override {
        width = RW;
        height = RH;
        GpuValidatedDeviceTest::SetUp();
        gpu_debug_set_wait_deadline(60000);
        ui_gpu_install(ui_gpu_backend_calls());
        font_texture_ops_set(ui_font_texture_ops_backend());
        output = make_output("ui renderer output", GPU_TEXTURE_FORMAT_RGBA8);
        ASSERT_NE(output, 0u);
        RendererInitDesc rd = {};
        rd.output_target = output;
        rd.output_width = RW;
        rd.output_height = RH;
        renderer = renderer_init(&rd);
        ASSERT_NE(renderer, nullptr);
        // A frame before the final pass is compiled shows no scene.
        i32 row;
        MaterialHandle final_material;
        GpuPipeline final_pipeline;
        renderer_final_choose(renderer, &row, &final_material, &final_pipeline);
        for (u32 i = 0; i < 4000 && gpu_pipeline_status(final_pipeline) == GPU_PIPELINE_COMPILING; i++)
            os_sleep_us(1000);
        ASSERT_EQ(gpu_pipeline_status(final_pipeline), (u32)GPU_PIPELINE_READY);
        begin.camera = &camera;
        for (f32& c : begin.clear_color) c = 1;
        UIInitDesc desc = {};
        desc.render_target = output;
        desc.font_cache_dir = "";
        ui = ui_create(&desc, nullptr);
        ASSERT_TRUE(ui && ui->initialised);
        ui->font_cache_dir[0] = 0;
    }
    // An output of RW x RH without depth.
    static GpuRenderTarget make_output(const char* label, u32 format) {
        GpuRenderTargetDesc t = {};
        t.label = label;
        t.width = RW;
        t.height = RH;
        t.color_count = 1;
        t.color_formats[0] = format;
        return gpu_make_render_target(&t);
    }
    void TearDown() override {
        if (ui) {
            ui_system_detach_from_renderer(ui, renderer);
            ui_shutdown(ui);
        }
        if (renderer) renderer_shutdown(renderer);
        if (output) gpu_destroy_render_target(output);
        font_texture_ops_set(nullptr);
        ui_gpu_install(nullptr);
        GpuValidatedDeviceTest::TearDown();
    }
    void load_font() {
        std::vector<u8> bytes = test_file_bytes(TEST_DEJAVU_SANS);
        ASSERT_FALSE(bytes.empty()) << "fonts-dejavu-core is not installed";
        font = ui_load_font_runtime(ui, bytes.data(), (u32)bytes.size(), nullptr, 0);
        ASSERT_EQ((u32)font, 0u);
    }
    // One renderer frame with the layout finished before it, as an attached application runs it.
    void frame(void (*layout)()) {
        gpu_begin_frame();
        ui_begin_frame(ui, nullptr, 1.0f / 60);
        layout();
        ui_finish_layout(ui);
        renderer_update(renderer, &begin);
        gpu_end_frame();
        gpu_wait_idle();
        if (font) font_runtime_generate_here(ui_font_slot(ui, font)->runtime);
    }
    std::vector<u8> read(const char* png) { return ui_pixels_read(output, RW, RH, png); }
    // Steps frames until `done` holds; false once 20 s have passed. Programs and glyphs are made in
    // the background, so the wait is bounded by the clock, never by a count of frames.
    template <typename Step, typename Done>
    static bool steps_until(Step step, Done done) {
        const u64 deadline = os_now_ns() + 20000000000ull;
        do {
            step();
            if (done()) return true;
            os_sleep_us(2000);
        } while (os_now_ns() < deadline);
        return false;
    }
    template <typename Done>
    bool frames_until(void (*layout)(), Done done) {
        return steps_until([&] { frame(layout); }, done);
    }
    u32 red_at(u32 x, u32 y) {
        std::vector<u8> px = read("ui_renderer_probe.png");
        const u8* c = &px[(y * RW + x) * 4];
        return c[0] == 255 && c[1] == 0 && c[2] == 0;
    }
};

