// The rest rule of the frame step: the facts that end a rest and the time skipped frames carry.
#include "entrypoint/qv_rest.h"

#include <string.h>

#include "app/engine_state.h"
#include "engine/gpu/gpu.h"
#include "engine/host/host.h"
#include "entrypoint/qv_commands.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_screenshot.h"
#include "os/os_time.h"

// The window as the last frame that ran saw it.
struct QvRestMark {
    // Each member is built from four-byte values, so the struct has no padding and can be compared
    // with memcmp; a member that adds padding could make equal marks differ.
    u32 width, height;
    f32 render_dpr;
    f32 insets[4];
    u32 focused, minimized;
};

static QvRestMark g_mark;
// Kept in 64 bits: after a long stop a refresh would vanish into a float of the whole rest.
static f64 g_rested_dt;
static u64 g_rested_frames;
static u32 g_resting;

static QvRestMark rest_mark_now(const QvEngineState* e) {
    const QvApp* a = &e->store;
    QvRestMark m = {a->width,      a->height,
                    a->render_dpr, {a->inset_left, a->inset_top, a->inset_right, a->inset_bottom},
                    e->focused,    e->minimized};
    return m;
}

u32 qv_rest_decide(const QvRestFacts* f) {
    // The end is exclusive: with until_ns at 500, a frame at 499 may rest and one at 500 runs.
    if (!f->until_ns || f->now_ns >= f->until_ns) return 0;
    return !f->input && !f->window && !f->engine_work && !f->gpu_unsettled;
}

void qv_rest_gather(QvRestFacts* out, u64 now_ns, u32 frame_work) {
    const QvEngineState* e = qv_engine();
    const InputFrame* next = &e->pending;
    const InputFrame* last = &e->store.input;
    *out = {};
    out->now_ns = now_ns;
    out->until_ns = e->rest_until_ns;
    out->input = next->event_count || next->dx != 0 || next->dy != 0 || next->release_all || next->x != last->x ||
                 next->y != last->y || memcmp(next->pads, last->pads, sizeof next->pads) != 0;
    QvRestMark now = rest_mark_now(e);
    // The redraw flag is only read here; it stays set until a frame runs.
    out->window =
        memcmp(&now, &g_mark, sizeof now) != 0 || e->dpr_pending || __atomic_load_n(&e->redraw, __ATOMIC_ACQUIRE);
    out->engine_work = frame_work || qv_quit_requested() || qv_busy() || e->fixed_dt > 0 || qv_commands_active() ||
                       qv_input_replaying() || qv_input_recording() || qv_screenshot_busy() || qv_host_available() ||
                       qv_loads_in_flight();
    // Without a GPU there is no picture to settle, so this never blocks a rest.
    out->gpu_unsettled = e->has_gpu && !gpu_picture_settled();
}

u32 qv_rest_frame(f32* dt, u32 frame_work) {
    QvEngineState* e = qv_engine();
    QvRestFacts facts;
    qv_rest_gather(&facts, os_now_ns(), frame_work);
    if (qv_rest_decide(&facts)) {
        // Three skipped frames of 16 ms followed by a running one of 16 ms give that frame a dt of
        // 64 ms.
        g_rested_dt += *dt;
        g_rested_frames++;
        g_resting = 1;
        return 1;
    }
    g_resting = 0;
    *dt = (f32)((f64)*dt + g_rested_dt);
    g_rested_dt = 0;
    g_mark = rest_mark_now(e);
    // A rest cut short by input must not resume under its old end time, so the application has to
    // ask again.
    e->rest_until_ns = 0;
    // Cleared before the frame does its work, so a redraw asked for during the frame still ends
    // the next rest.
    __atomic_store_n(&e->redraw, 0u, __ATOMIC_RELEASE);
    return 0;
}

u64 qv_rest_frames(void) {
    return g_rested_frames;
}

u32 qv_rest_resting(void) {
    return g_resting;
}
