// Screenshots: the capture state machine on the main thread (reduced captures resized on the GPU),
// the CPU box reduction, and the pool of three PNG encoder threads that write the files.
#include "entrypoint/qv_screenshot.h"

#include <string.h>

#include "app/engine_state.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "engine/gpu/gpu.h"
#include "engine/xr/xr.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_engine.h"
#include "lib/fmt.h"
#include "lib/image/image_png_write.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_beneath.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

#define QV_SCREENSHOT_JOB_RESERVE QV_GB(1)
#define QV_SCREENSHOT_JOB_STEP QV_MB(1)
#define QV_SCREENSHOT_ENCODER_TEMP QV_MB(16)
#define QV_SCREENSHOT_JOIN_US 60000000ull
#define QV_SCREENSHOT_PNG_LEVEL 4u
#define QV_SCREENSHOT_PATH_MAX 4096u

enum ScreenshotState {
    SCREENSHOT_IDLE = 0,
    SCREENSHOT_WINDOW_ASKED = 1,  // the swap-chain readback is requested after this frame
    SCREENSHOT_READING = 2,       // reading the presented frame every frame
    // Reduced captures, resized on the GPU:
    SCREENSHOT_COPYING = 3,   // the presented frame is copied into the capture texture at this frame's end
    SCREENSHOT_COPIED = 4,    // the resize is recorded just before the next frame's end
    SCREENSHOT_REDUCING = 5,  // polling the resize's readback every frame
    // XR eye captures:
    SCREENSHOT_EYE_WAITING = 6,  // the eye layer is read back from the next frame that renders the eyes
    SCREENSHOT_EYE_READING = 7,  // polling the eye's readback every frame
};

enum ScreenshotJobState {
    SCREENSHOT_JOB_FREE = 0,
    SCREENSHOT_JOB_QUEUED = 1,
    SCREENSHOT_JOB_ENCODING = 2,
    SCREENSHOT_JOB_FILLING = 3,  // taken by the main thread for a readback
};

struct ScreenshotJob {
    Arena* arena;
    u32 state;
    u8* pixels;  // 4 bytes a pixel in the readback's order (RGBA), rows packed
    u32 width, height;
    char* path;
};

struct ScreenshotPool {
    OsMutex lock;
    OsCond* wake;
    u32 stop;
    u32 pending;  // jobs queued or encoding
    ScreenshotJob jobs[QV_SCREENSHOT_JOBS];
    OsThread threads[QV_SCREENSHOT_JOBS];
    ThreadContext contexts[QV_SCREENSHOT_JOBS];
};

struct ScreenshotCapture {
    u32 pending;        // a request waits for the driver
    u32 requested;      // the capture came through qv_screenshot_request
    u32 waiting_ready;  // the ready hook is polled
    u32 capturing;
    u32 state;          // ScreenshotState
    u32 width, height;  // the capture, pixels
    u32 reduced_width, reduced_height;
    u64 start_ns;
    u32 start_frame;
    // A reduced capture: the presented frame as its back buffer stores it (capture), the same bytes
    // in a plain RGBA8 texture that the resize samples without decoding (source), the job its
    // pixels land in and the resize's readback.
    GpuTexture capture;
    GpuTexture source;
    ScreenshotJob* job;
    // An XR eye capture: the eyes (1 left, 2 right, 3 both side by side), the layer being read and,
    // with both, the buffer one eye lands in before its rows go to their half of the job.
    u32 eye, eye_layer;
    u8* eye_pixels;
    TexMipImage reduced;
    TexMipgenBoxReadback box;
    QvScreenshotHooks hooks;
    QvScreenshotCaptureFn* composited;
    void* composited_user;
};

static ScreenshotCapture g_shot = {};
static ScreenshotPool* g_pool = nullptr;
static u32 g_outcome;  // atomic: QV_SCREENSHOT_*, written by the encoders

// ---- Files ----

u32 qv_screenshot_write_file(const char* path, const void* bytes, u64 size) {
    u64 length = strlen(path);
    if (length == 0 || length >= QV_SCREENSHOT_PATH_MAX || path[length - 1] == '/') return 0;
    // The root is the longest folder of the path that exists and is not itself a link; it is opened
    // as given. Below it every folder made and the file itself are reached without following a
    // link, so a link planted where the path goes on ends the write.
    char root[QV_SCREENSHOT_PATH_MAX] = ".";
    const char* rel = path;
    for (u64 i = length; i-- > 0;) {
        if (path[i] != '/') continue;
        if (i == 0) {
            strcpy(root, "/");
            rel = path + 1;
            break;
        }
        memcpy(root, path, i);
        root[i] = 0;
        if (os_is_directory(root) && !os_is_symlink(root)) {
            rel = path + i + 1;
            break;
        }
        strcpy(root, ".");
    }
    while (*rel == '/') rel++;
    char tmp_rel[QV_SCREENSHOT_PATH_MAX + 8];
    fmt_buf(tmp_rel, sizeof tmp_rel, "%.tmp", FMT_ARGS(rel));
    if (!os_beneath_write_file(root, tmp_rel, bytes, size)) return 0;
    char tmp[2 * QV_SCREENSHOT_PATH_MAX + 16];
    if (strcmp(root, "/") == 0)
        fmt_buf(tmp, sizeof tmp, "/%", FMT_ARGS(tmp_rel));
    else
        fmt_buf(tmp, sizeof tmp, "%/%", FMT_ARGS(root, tmp_rel));
    if (os_beneath_move_in(tmp, root, rel)) return 1;
    os_beneath_delete(root, tmp_rel);
    return 0;
}

// ---- Sizes and the box reduction ----

void qv_screenshot_reduced_size(u32 width, u32 height, u32 n, u32* out_width, u32* out_height) {
    u32 larger = width > height ? width : height;
    if (n == 0 || n >= larger) {
        *out_width = width;
        *out_height = height;
        return;
    }
    u64 w = ((u64)width * n * 2 + larger) / (2 * (u64)larger);
    u64 h = ((u64)height * n * 2 + larger) / (2 * (u64)larger);
    *out_width = w ? (u32)w : 1;
    *out_height = h ? (u32)h : 1;
}

void qv_screenshot_box_reduce(const u8* src, u32 width, u32 height, u8* dst, u32 out_width, u32 out_height) {
    for (u32 oy = 0; oy < out_height; oy++) {
        u32 y0 = (u32)((u64)oy * height / out_height), y1 = (u32)((u64)(oy + 1) * height / out_height);
        if (y1 <= y0) y1 = y0 + 1;
        for (u32 ox = 0; ox < out_width; ox++) {
            u32 x0 = (u32)((u64)ox * width / out_width), x1 = (u32)((u64)(ox + 1) * width / out_width);
            if (x1 <= x0) x1 = x0 + 1;
            u64 sum[4] = {};
            for (u32 y = y0; y < y1; y++) {
                const u8* row = src + ((u64)y * width + x0) * 4;
                for (u32 x = x0; x < x1; x++, row += 4)
                    for (u32 c = 0; c < 4; c++) sum[c] += row[c];
            }
            u64 count = (u64)(y1 - y0) * (x1 - x0);
            u8* out = dst + ((u64)oy * out_width + ox) * 4;
            for (u32 c = 0; c < 4; c++) out[c] = (u8)((sum[c] + count / 2) / count);
        }
    }
}

// ---- Encoders ----

static void encode_job(ScreenshotJob* job) {
    u64 pixels = (u64)job->width * job->height;
    for (u64 i = 0; i < pixels; i++) job->pixels[i * 4 + 3] = 255;  // the saved image is opaque
    Allocator allocator;
    arena_allocator(&allocator, job->arena);
    u64 bound = image_png_write_bound(job->width, job->height);
    u8* png = (u8*)arena_push(job->arena, bound, 16, 0);
    u64 size = png ? image_png_write(job->pixels, job->width, job->height, (u64)job->width * 4, QV_SCREENSHOT_PNG_LEVEL,
                                     png, bound, &allocator)
                   : 0;
    u32 written = size && qv_screenshot_write_file(job->path, png, size);
    if (!size)
        QV_LOG_ERROR("entrypoint", "screenshot: failed to encode png");
    else if (written)
        QV_LOG_INFO("entrypoint", "screenshot saved: % (%x%)", job->path, job->width, job->height);
    else
        QV_LOG_ERROR("entrypoint", "screenshot: could not write %", job->path);
    __atomic_store_n(&g_outcome, written ? (u32)QV_SCREENSHOT_WRITTEN : (u32)QV_SCREENSHOT_NOT_WRITTEN,
                     __ATOMIC_RELEASE);
}

static void encoder_thread(void* arg) {
    // A thread context of its own when a slot was spare: the PNG writer runs the CPU level's build
    // and takes its scratch from the context's arenas.
    ThreadContext* ctx = (ThreadContext*)arg;
    tctx_set(ctx);
    ScreenshotPool* p = g_pool;
    for (;;) {
        os_mutex_lock(p->lock);
        ScreenshotJob* job = nullptr;
        for (;;) {
            for (ScreenshotJob& j : p->jobs)
                if (j.state == SCREENSHOT_JOB_QUEUED) {
                    job = &j;
                    break;
                }
            if (job || p->stop) break;
            os_cond_wait(p->wake, p->lock, 0);
        }
        if (!job) {
            os_mutex_unlock(p->lock);
            return;
        }
        job->state = SCREENSHOT_JOB_ENCODING;
        os_mutex_unlock(p->lock);
        encode_job(job);
        os_mutex_lock(p->lock);
        job->state = SCREENSHOT_JOB_FREE;
        p->pending--;
        os_mutex_unlock(p->lock);
    }
}

static ScreenshotPool* pool(void) {
    if (g_pool) return g_pool;
    ScreenshotPool* p = (ScreenshotPool*)os_alloc(sizeof(ScreenshotPool));
    QV_ASSERTF(p, "screenshot: no memory for the encoder pool");
    memset(p, 0, sizeof *p);
    p->lock = os_mutex_create();
    p->wake = os_cond_create();
    for (ScreenshotJob& j : p->jobs) {
        j.arena = ARENA_CREATE(QV_SCREENSHOT_JOB_RESERVE, QV_SCREENSHOT_JOB_STEP);
        arena_set_name(j.arena, "screenshot job");
    }
    g_pool = p;
    for (u32 i = 0; i < QV_SCREENSHOT_JOBS; i++) {
        // A slot past the lanes'; with all 128 taken the encoder runs without a context (the
        // scalar PNG build, scratch from its own thread arena) rather than share a lane's slot.
        ThreadContext* ctx = &p->contexts[i];
        tctx_create(ctx, 0, 1, nullptr, nullptr, QV_SCREENSHOT_ENCODER_TEMP, QV_KB(64));
        if (!tctx_take_spare_slot(ctx)) {
            tctx_release(ctx);
            ctx = nullptr;
        }
        p->threads[i] = os_thread_create(encoder_thread, ctx);
        QV_ASSERTF(p->threads[i], "screenshot: encoder thread % did not start", i);
        os_thread_set_name(p->threads[i], "screenshot-png");
    }
    return p;
}

u32 qv_screenshot_jobs_pending(void) {
    if (!g_pool) return 0;
    os_mutex_lock(g_pool->lock);
    u32 n = g_pool->pending;
    os_mutex_unlock(g_pool->lock);
    return n;
}

bool qv_screenshot_job_free(void) {
    if (!g_pool) return true;
    os_mutex_lock(g_pool->lock);
    bool free = false;
    for (const ScreenshotJob& j : g_pool->jobs) free |= j.state == SCREENSHOT_JOB_FREE;
    os_mutex_unlock(g_pool->lock);
    return free;
}

static ScreenshotJob* take_job(u32 width, u32 height) {
    ScreenshotPool* p = pool();
    ScreenshotJob* job = nullptr;
    os_mutex_lock(p->lock);
    for (ScreenshotJob& j : p->jobs)
        if (j.state == SCREENSHOT_JOB_FREE) {
            job = &j;
            job->state = SCREENSHOT_JOB_FILLING;
            break;
        }
    os_mutex_unlock(p->lock);
    QV_ASSERTF(job, "screenshot: a capture started without a free encoder job");
    arena_reset(job->arena);
    job->width = width;
    job->height = height;
    job->pixels = (u8*)arena_push(job->arena, (u64)width * height * 4, 16, 0);
    QV_ASSERTF(job->pixels, "screenshot: no memory for a %x% capture", width, height);
    return job;
}

static void release_job(ScreenshotJob* job) {
    os_mutex_lock(g_pool->lock);
    job->state = SCREENSHOT_JOB_FREE;
    os_mutex_unlock(g_pool->lock);
}

static void submit_job(ScreenshotJob* job) {
    if (g_shot.hooks.pixels)
        g_shot.hooks.pixels(job->pixels, job->width, job->height, g_shot.width, g_shot.height, g_shot.hooks.user);
    const char* path = qv_screenshot_path();
    u64 length = strlen(path);
    job->path = (char*)arena_push(job->arena, length + 1, 1, 0);
    memcpy(job->path, path, length + 1);
    if (qv_engine()->fixed_dt > 0) {
        // Offline runs: the file is written before the next frame.
        encode_job(job);
        release_job(job);
        return;
    }
    os_mutex_lock(g_pool->lock);
    job->state = SCREENSHOT_JOB_QUEUED;
    g_pool->pending++;
    os_cond_signal(g_pool->wake);
    os_mutex_unlock(g_pool->lock);
}

// ---- Requests and captures ----

bool qv_screenshot_capturing(void) {
    return g_shot.capturing || g_shot.waiting_ready;
}

bool qv_screenshot_busy(void) {
    return g_shot.capturing || g_shot.pending || g_shot.waiting_ready || qv_screenshot_jobs_pending() > 0;
}

bool qv_screenshot_request(const char* path) {
    if (qv_screenshot_busy()) return false;
    // A path cut to fit would name another file than the caller's.
    u64 length = strlen(path);
    if (length >= QV_SCREENSHOT_PATH_SIZE) {
        QV_LOG_ERROR("entrypoint", "screenshot: a path of % bytes is longer than % and is not taken", length,
                     QV_SCREENSHOT_PATH_SIZE - 1);
        return false;
    }
    qv_screenshot_set_path(path);
    g_shot.pending = 1;
    g_shot.requested = 1;
    __atomic_store_n(&g_outcome, (u32)QV_SCREENSHOT_NOT_WRITTEN, __ATOMIC_RELEASE);
    return true;
}

u32 qv_screenshot_outcome(void) {
    return __atomic_load_n(&g_outcome, __ATOMIC_ACQUIRE);
}

void qv_screenshot_set_capture_hook(QvScreenshotCaptureFn* hook, void* user) {
    g_shot.composited = hook;
    g_shot.composited_user = user;
}

void qv_screenshot_set_hooks(const QvScreenshotHooks* hooks) {
    g_shot.hooks = hooks ? *hooks : QvScreenshotHooks{};
}

// With an eye chosen (xr_eye) and an eye target, the capture reads the eye layers instead of the
// window.
static bool eye_capture_start(void) {
    u32 eye = qv_xr_screenshot_eye();
    if (!eye) return false;
    u32 w = 0, h = 0;
    if (!xr_view_target_size(qv_xr_context(), &w, &h) || !w || !h) {
        QV_LOG_WARN("entrypoint", "screenshot: xr_eye is set but the session has no view target; reading the window");
        return false;
    }
    g_shot.eye = eye;
    g_shot.eye_layer = eye == 2 ? 1 : 0;
    g_shot.width = w;
    g_shot.height = h;
    g_shot.job = take_job(eye == 3 ? w * 2 : w, h);
    g_shot.eye_pixels = eye == 3 ? (u8*)arena_push(g_shot.job->arena, (u64)w * h * 4, 16, 0) : nullptr;
    g_shot.start_ns = os_now_ns();
    g_shot.start_frame = qv_engine()->store.frame;
    g_shot.capturing = 1;
    g_shot.state = SCREENSHOT_EYE_WAITING;
    return true;
}

void qv_screenshot_capture(void) {
    QvEngineState* e = qv_engine();
    if (!e->has_gpu || !gpu_has_device()) {
        QV_LOG_WARN("entrypoint", "screenshot ignored: no gpu device, so nothing was rendered");
        g_shot.requested = 0;
        return;
    }
    if (g_shot.composited) {
        QV_LOG_INFO("entrypoint", "composited screenshot requested: %", qv_screenshot_path());
        g_shot.composited(qv_screenshot_path(), g_shot.composited_user);
        __atomic_store_n(&g_outcome, (u32)QV_SCREENSHOT_HANDED_OVER, __ATOMIC_RELEASE);
        g_shot.requested = 0;
        return;
    }
    const QvApp* app = &e->store;
    if (eye_capture_start()) return;
    g_shot.width = (u32)((f32)app->width * app->render_dpr);
    g_shot.height = (u32)((f32)app->height * app->render_dpr);
    u32 n = qv_screenshot_mode() == 2 ? qv_screenshot_n() : 0;
    qv_screenshot_reduced_size(g_shot.width, g_shot.height, n, &g_shot.reduced_width, &g_shot.reduced_height);
    g_shot.start_ns = os_now_ns();
    g_shot.start_frame = app->frame;
    g_shot.capturing = 1;
    g_shot.state = SCREENSHOT_WINDOW_ASKED;
}

void qv_screenshot_begin(void) {
    if (g_shot.hooks.ready)
        g_shot.waiting_ready = 1;
    else
        qv_screenshot_capture();
}

void qv_screenshot_poll_ready(void) {
    if (!g_shot.waiting_ready) return;
    if (g_shot.hooks.ready && !g_shot.hooks.ready(qv_screenshot_path(), g_shot.hooks.user)) return;
    g_shot.waiting_ready = 0;
    qv_screenshot_capture();
}

void qv_screenshot_step(void) {
    if (g_shot.pending && !g_shot.capturing && !g_shot.waiting_ready && qv_screenshot_job_free()) {
        g_shot.pending = 0;
        qv_screenshot_begin();
    }
    qv_screenshot_poll_ready();
}

static void reduced_capture_release(void) {
    if (g_shot.capture) gpu_destroy_texture(g_shot.capture);
    if (g_shot.source) gpu_destroy_texture(g_shot.source);
    g_shot.capture = g_shot.source = 0;
}

// A reduced capture copies the presented frame into a texture at the end of the next frame and
// resizes it on the GPU two frames later, inside that frame (qv_screenshot_record_frame).
static void reduced_capture_start(void) {
    g_shot.capture = gpu_make_target_copy_texture(0, (i32)g_shot.width, (i32)g_shot.height);
    g_shot.source = gpu_make_texture_rgba8(g_shot.width, g_shot.height, nullptr, 0);
    gpu_queue_swapchain_copy(g_shot.capture);
    g_shot.state = SCREENSHOT_COPYING;
    QV_LOG_INFO("entrypoint", "screenshot: resizing %x% to %x% on the gpu", g_shot.width, g_shot.height,
                g_shot.reduced_width, g_shot.reduced_height);
}

void qv_screenshot_record_frame(void) {
    if (g_shot.capturing && g_shot.state == SCREENSHOT_EYE_WAITING && xr_view_target_acquired(qv_xr_context())) {
        GpuReadRegion region = {0, 0, 0, 0, g_shot.eye_layer};
        gpu_queue_render_target_read(xr_view_target(qv_xr_context()), &region);
        g_shot.state = SCREENSHOT_EYE_READING;
        return;
    }
    if (!g_shot.capturing || g_shot.state != SCREENSHOT_COPIED) return;
    // The back buffer's bytes as they are stored: a copy, never a conversion, so the resize
    // averages the encoded values as a CPU reduction of the file's pixels would.
    gpu_copy_texture(g_shot.source, g_shot.capture);
    g_shot.job = take_job(1, 1);
    Allocator allocator;
    arena_allocator(&allocator, g_shot.job->arena);
    tex_mipgen_record_box_downsample(&g_shot.box, g_shot.source, g_shot.width, g_shot.height, g_shot.reduced_width,
                                     g_shot.reduced_height, &g_shot.reduced, &allocator);
    g_shot.state = SCREENSHOT_REDUCING;
}

static void capture_finish(void);
static u64 capture_elapsed_ms(void);

static void reduced_capture_poll(void) {
    if (tex_mipgen_collect(&g_shot.box)) {
        ScreenshotJob* job = g_shot.job;
        job->pixels = g_shot.reduced.pixels;
        job->width = g_shot.reduced.width;
        job->height = g_shot.reduced.height;
        g_shot.job = nullptr;
        reduced_capture_release();
        submit_job(job);
        capture_finish();
        return;
    }
    if (capture_elapsed_ms() > QV_SCREENSHOT_TIMEOUT_MS) {
        QV_LOG_ERROR("entrypoint", "screenshot: the gpu resize did not come back within % ms", capture_elapsed_ms());
        release_job(g_shot.job);
        g_shot.job = nullptr;
        // The resize's own texture stays with its readback: the GPU may still be writing it.
        reduced_capture_release();
        capture_finish();
    }
}

static void capture_finish(void) {
    g_shot.capturing = 0;
    g_shot.state = SCREENSHOT_IDLE;
    // A capture made for no script and no caller ends the run it was made for.
    if (!qv_commands_active() && !g_shot.requested) qv_quit();
    g_shot.requested = 0;
}

static u64 capture_elapsed_ms(void) {
    return os_ns_to_ms(os_ns_elapsed(os_now_ns(), g_shot.start_ns));
}

// Fetches the eye readback; with both eyes the left goes to the left half, then the right eye is
// read from the next frame that renders the eyes.
static void eye_capture_poll(void) {
    ScreenshotJob* job = g_shot.job;
    const u32 w = g_shot.width, h = g_shot.height;
    u8* dst = g_shot.eye == 3 ? g_shot.eye_pixels : job->pixels;
    u32 got_w = 0, got_h = 0;
    // An application that never renders its eyes would hold the capture (and a script) for good.
    if (g_shot.state == SCREENSHOT_EYE_WAITING ||
        !gpu_get_render_target_read(xr_view_target(qv_xr_context()), dst, &got_w, &got_h)) {
        if (capture_elapsed_ms() > QV_SCREENSHOT_TIMEOUT_MS) {
            QV_LOG_ERROR("entrypoint", "screenshot: xr eye readback timed out after % ms", capture_elapsed_ms());
            release_job(job);
            g_shot.job = nullptr;
            capture_finish();
        }
        return;
    }
    if (g_shot.eye == 3) {
        for (u32 y = 0; y < h; y++)
            memcpy(job->pixels + ((u64)y * w * 2 + (u64)g_shot.eye_layer * w) * 4, dst + (u64)y * w * 4, (u64)w * 4);
        if (g_shot.eye_layer == 0) {
            g_shot.eye_layer = 1;
            g_shot.state = SCREENSHOT_EYE_WAITING;
            return;
        }
    }
    g_shot.job = nullptr;
    submit_job(job);
    capture_finish();
}

void qv_screenshot_finish_frame(void) {
    if (!g_shot.capturing) return;
    if (g_shot.state == SCREENSHOT_WINDOW_ASKED) {
        g_shot.start_ns = os_now_ns();
        if (g_shot.reduced_width != g_shot.width || g_shot.reduced_height != g_shot.height) {
            reduced_capture_start();
            return;
        }
        gpu_queue_swapchain_read();
        g_shot.state = SCREENSHOT_READING;
        return;
    }
    if (g_shot.state == SCREENSHOT_COPYING) {
        g_shot.state = SCREENSHOT_COPIED;
        return;
    }
    if (g_shot.state == SCREENSHOT_COPIED) return;
    if (qv_engine()->fixed_dt > 0) gpu_wait_idle();
    if (g_shot.state == SCREENSHOT_REDUCING) {
        reduced_capture_poll();
        return;
    }
    if (g_shot.state == SCREENSHOT_EYE_WAITING || g_shot.state == SCREENSHOT_EYE_READING) {
        eye_capture_poll();
        return;
    }
    // Room for a back buffer a pixel larger each way than the window's size computes to.
    ScreenshotJob* job = take_job(g_shot.width + 1, g_shot.height + 1);
    u32 width = 0, height = 0;
    if (!gpu_read_swapchain(job->pixels, (u64)(g_shot.width + 1) * (g_shot.height + 1) * 4, &width, &height)) {
        release_job(job);
        if (capture_elapsed_ms() > QV_SCREENSHOT_TIMEOUT_MS) {
            QV_LOG_ERROR("entrypoint", "screenshot: gpu_read_swapchain timed out after % ms", capture_elapsed_ms());
            capture_finish();
        }
        return;
    }
    job->width = width;
    job->height = height;
    submit_job(job);
    capture_finish();
}

void qv_screenshot_shutdown(void) {
    ScreenshotPool* p = g_pool;
    if (!p) return;
    os_mutex_lock(p->lock);
    p->stop = 1;
    os_cond_broadcast(p->wake);
    os_mutex_unlock(p->lock);
    for (u32 i = 0; i < QV_SCREENSHOT_JOBS; i++) {
        if (!p->threads[i]) continue;
        if (os_thread_join(p->threads[i], QV_SCREENSHOT_JOIN_US))
            p->threads[i] = nullptr;
        else
            QV_LOG_ERROR("entrypoint",
                         "screenshot: a png encoder did not finish within 60 s; a queued capture may be missing");
    }
}
