// qv_screenshot.cpp: the window capture of scripted runs: swap-chain readback over frames, then
// PNG encoding and the file write on the main thread.
#include "entrypoint/qv_screenshot.h"

#include <string.h>

#include "app/app.h"
#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_resources.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_engine.h"
#include "lib/image/image_png_write.h"
#include "lib/memory.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

enum {
    SCREENSHOT_IDLE = 0,
    SCREENSHOT_ASKED = 1,    // the readback is requested after this frame
    SCREENSHOT_READING = 2,  // swap-chain read requested; polled every frame
};

struct QvScreenshot {
    u32 state;
    u64 started_ns;
    char path[QV_SCREENSHOT_PATH_SIZE];
    Arena* scratch;  // pixels and the PNG of one capture; reset at each capture
};

static QvScreenshot g_shot;

u32 qv_screenshot_busy(void) {
    return g_shot.state != SCREENSHOT_IDLE;
}

static void set_state(u32 state) {
    g_shot.state = state;
    qv_commands_set_busy(state != SCREENSHOT_IDLE, 0);
}

void qv_screenshot_capture(void) {
    if (!qv_has_gpu() || !gpu_has_device()) {
        QV_LOG_WARN("entrypoint", "screenshot ignored: no gpu device, so nothing was rendered");
        return;
    }
    if (g_shot.state != SCREENSHOT_IDLE) return;  // the script blocks a second step while one runs
    if (!g_shot.scratch) {
        g_shot.scratch = ARENA_CREATE(QV_MB(256), QV_MB(1));
        arena_set_name(g_shot.scratch, "qv: screenshot");
    } else {
        arena_reset(g_shot.scratch);
    }
    const char* path = qv_screenshot_path();
    u32 n = cstr_len(path);
    if (n >= sizeof g_shot.path) n = sizeof g_shot.path - 1;
    memcpy(g_shot.path, path, n);
    g_shot.path[n] = 0;
    g_shot.started_ns = os_now_ns();
    set_state(SCREENSHOT_ASKED);
}

// Encodes RGBA pixels (alpha forced opaque) and writes the file.
static void write_png(u8* pixels, u32 width, u32 height) {
    for (u64 i = 0; i < (u64)width * height; i++) pixels[i * 4 + 3] = 255;
    Allocator a;
    arena_allocator(&a, g_shot.scratch);
    u64 capacity = image_png_write_bound(width, height);
    u8* png = (u8*)arena_push(g_shot.scratch, capacity, 16, 0);
    u64 size = png ? image_png_write(pixels, width, height, (u64)width * 4, 4, png, capacity, &a) : 0;
    if (!size) {
        QV_LOG_ERROR("entrypoint", "screenshot: failed to encode png");
    } else if (os_write_file(g_shot.path, png, size)) {
        QV_LOG_INFO("entrypoint", "screenshot saved: % (%x%)", (const char*)g_shot.path, width, height);
    } else {
        QV_LOG_ERROR("entrypoint", "screenshot: could not write %", (const char*)g_shot.path);
    }
}

void qv_screenshot_finish_frame(void) {
    if (g_shot.state == SCREENSHOT_IDLE) return;
    if (g_shot.state == SCREENSHOT_ASKED) {
        gpu_queue_swapchain_read();
        g_shot.started_ns = os_now_ns();
        set_state(SCREENSHOT_READING);
        return;
    }
    // An offline run (fixed frame time) captures deterministically: the frame is done before it is read.
    if (qv_engine()->fixed_dt > 0) gpu_wait_idle();
    QvWindowInfo info;
    qv_window_info(&info);
    // The back buffer is the window's size in pixels; room for a larger one is asked for below.
    u32 width = 0, height = 0;
    u64 room = (u64)(info.width * info.render_dpr + 1) * (u64)(info.height * info.render_dpr + 1) * 4;
    if (room < QV_MB(4)) room = QV_MB(4);
    TempScope scope = temp_scope_begin(g_shot.scratch);
    u8* pixels = (u8*)arena_push(g_shot.scratch, room, 16, 0);
    u32 got = pixels && gpu_read_swapchain(pixels, room, &width, &height);
    if (got) {
        write_png(pixels, width, height);
        temp_scope_end(scope);
        set_state(SCREENSHOT_IDLE);
        return;
    }
    temp_scope_end(scope);
    u64 ms = os_ns_to_ms(os_ns_elapsed(os_now_ns(), g_shot.started_ns));
    if (ms > QV_SCREENSHOT_TIMEOUT_MS) {
        QV_LOG_ERROR("entrypoint", "screenshot: gpu_read_swapchain timed out after % ms", ms);
        set_state(SCREENSHOT_IDLE);
    }
}
