// Quad layers: the eight slots of flat panels the compositor draws from their own swapchains, their
// images drawn inside a frame, and their place at the end of the frame's layer list.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Shared gate for the calls that take a quad id: the id is a slot index, and a negative, too large
// or unused one is logged under the caller's name and gives null. The range tests come first so
// that the array is never read out of bounds.
static XrQuadSlot* xr_quad_lookup(XrContext* c, i32 quad, const char* function) {
    if (quad < 0 || quad >= (i32)QV_XR_MAX_QUADS || !c->quads[quad].in_use) {
        QV_LOG_ERROR("xr", "%: quad % does not exist", function, quad);
        return nullptr;
    }
    return &c->quads[quad];
}

// Builds the swapchain and the render target over its images as a pair. On failure neither is
// kept, so the caller only has to deal with the slot itself.
bool xr_quad_make_swapchain(XrContext* c, XrQuadSlot* q) {
    XrSwapchainCreateInfo info = xr_swapchain_info(
        QV_XR_COLOR_USAGE, gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA8_SRGB), q->width, q->height, 1);
    info.createFlags = q->is_static ? QV_XR_SWAPCHAIN_CREATE_STATIC_IMAGE : 0;
    GpuXrImage images[QV_XR_SWAPCHAIN_CAPACITY];
    if (!xr_swapchain_create(c, &q->swapchain, &info, images, QV_XR_SWAPCHAIN_CAPACITY)) return false;
    q->target = gpu_xr_make_render_target(images, q->swapchain.image_count, GPU_TEXTURE_FORMAT_RGBA8_SRGB, nullptr, 0,
                                          GPU_DEPTH_FORMAT_D32_FLOAT);
    // A target whose upper 32 bits are zero counts as a failed creation.
    if ((q->target >> 32) == 0) {
        q->target = 0;
        xr_swapchain_destroy(c, &q->swapchain);
        return false;
    }
    return true;
}

// The swapchain handle decides whether there is anything to free. A slot that has a target but no
// swapchain, as in the simulator, is left untouched, which is why xr_quad_destroy frees that
// target itself.
void xr_quad_release_swapchain(XrContext* c, XrQuadSlot* q) {
    if (!q->swapchain.handle) return;
    gpu_destroy_render_target(q->target);
    q->target = 0;
    gpu_wait_idle();
    xr_swapchain_destroy(c, &q->swapchain);
    q->acquired = q->submitted = 0;
}

// Returns the lowest free slot index, or -1. Indices are reused after xr_quad_destroy, so an id
// kept past that call may later name a different quad.
i32 xr_quad_create(XrContext* c, const XrQuadDesc* desc) {
    QV_ASSERT(is_main_thread());
    if (!c || !desc || !desc->width || !desc->height) {
        QV_LOG_ERROR("xr", "xr_quad_create: needs a size; refused");
        return -1;
    }
    u32 i = 0;
    while (i < QV_XR_MAX_QUADS && c->quads[i].in_use) i++;
    if (i == QV_XR_MAX_QUADS) {
        QV_LOG_ERROR("xr", "xr_quad_create: all % quads in use; refused", QV_XR_MAX_QUADS);
        return -1;
    }
    XrQuadSlot* q = &c->quads[i];
    memset(q, 0, sizeof *q);
    q->in_use = 1;
    q->width = desc->width;
    q->height = desc->height;
    q->head_locked = desc->head_locked;
    q->is_static = desc->is_static;
    // Without a session the slot waits: the session makes the swapchains of every slot in use.
    if (c->desc.simulator) xr_sim_quad_created(c, q);
    if (c->session && !c->desc.headless && !c->desc.simulator && !xr_quad_make_swapchain(c, q)) {
        // Clearing the slot also drops in_use, which makes it free for the next create.
        memset(q, 0, sizeof *q);
        return -1;
    }
    return (i32)i;
}

GpuRenderTarget xr_quad_acquire(XrContext* c, i32 quad) {
    QV_ASSERT(is_main_thread());
    if (!c) return 0;
    XrQuadSlot* q = xr_quad_lookup(c, quad, "xr_quad_acquire");
    // A slot still waiting for its session has neither a swapchain nor a simulator target and
    // yields 0 without a log entry.
    if (!q || (!q->swapchain.handle && !(c->desc.simulator && q->target))) return 0;
    if (c->frame_phase != 2) {
        QV_LOG_ERROR("xr", "xr: xr_quad_acquire outside xr_begin_frame / xr_end_frame; refused");
        return 0;
    }
    // A repeated acquire while the image is held returns the same target. This must precede the
    // static test: in the simulator the first acquire already sets sim_rendered, so the second
    // would otherwise be refused.
    if (q->acquired) return q->target;
    if (q->is_static && (q->swapchain.released || q->sim_rendered)) {
        QV_LOG_ERROR("xr", "xr_quad_acquire: quad % is static and was already rendered; refused", quad);
        return 0;
    }
    if (c->desc.simulator) {
        q->sim_rendered = q->acquired = 1;
        return q->target;
    }
    if (!xr_swapchain_acquire(c, &q->swapchain)) return 0;
    q->acquired = 1;
    gpu_xr_image_acquired(q->target, q->swapchain.image_index, 0);
    return q->target;
}

// Only records the panel's placement; xr_quad_compose turns it into a layer. Any nonzero frame
// phase will do, and a second submit before composing overwrites the first, since a slot holds one
// placement.
bool xr_quad_submit(XrContext* c, i32 quad, const XrPose* pose, f32 width, f32 height, i32 order) {
    QV_ASSERT(is_main_thread());
    if (!c) return false;
    XrQuadSlot* q = xr_quad_lookup(c, quad, "xr_quad_submit");
    if (!q) return false;
    if (c->frame_phase == 0) {
        QV_LOG_ERROR("xr", "xr: xr_quad_submit outside a frame; refused");
        return false;
    }
    // One malformed layer makes the runtime refuse the whole frame: a panel needs a positive finite
    // size and a finite pose whose quaternion has a length (it goes to the runtime normalised).
    bool finite = pose != nullptr;
    f64 length = 0;
    // Squares are summed in f64 because a large f32 squared would overflow f32. A NaN component
    // makes the sum NaN, which fails the length > 0 test below.
    for (u32 i = 0; finite && i < 4; i++) length += (f64)pose->orientation[i] * (f64)pose->orientation[i];
    for (u32 i = 0; finite && i < 3; i++) finite = fabsf(pose->position[i]) <= FLT_MAX;
    if (!finite || !(length > 0 && length <= FLT_MAX) || !(width > 0 && width <= FLT_MAX) ||
        !(height > 0 && height <= FLT_MAX)) {
        QV_LOG_ERROR("xr", "xr_quad_submit: quad % needs a positive size and a valid pose (% x % m); refused", quad,
                     width, height);
        return false;
    }
    memcpy(&q->pose, pose, sizeof q->pose);
    const f32* o = pose->orientation;
    length = sqrt(length);
    // For example, (0, 0, 0, 2) has a squared sum of 4 and a length of 2, and is stored as (0, 0,
    // 0, 1).
    q->pose.orientation = {(f32)(o[0] / length), (f32)(o[1] / length), (f32)(o[2] / length), (f32)(o[3] / length)};
    q->size_w = width;
    q->size_h = height;
    q->order = order;
    q->submitted = 1;
    return true;
}

void xr_quad_destroy(XrContext* c, i32 quad) {
    QV_ASSERT(is_main_thread());
    if (!c) return;
    XrQuadSlot* q = xr_quad_lookup(c, quad, "xr_quad_destroy");
    if (!q) return;
    QV_ASSERTF(!q->acquired, "xr_quad_destroy: the quad's image is rendered in the open frame%", "");
    if (c->desc.simulator && q->target) {
        gpu_wait_idle();
        gpu_destroy_render_target(q->target);
    }
    xr_quad_release_swapchain(c, q);
    memset(q, 0, sizeof *q);
}

// Unlike the other lookups by id, this one returns 0 for a bad id without logging.
GpuRenderTarget xr_quad_target(const XrContext* c, i32 quad) {
    if (!c || quad < 0 || quad >= (i32)QV_XR_MAX_QUADS || !c->quads[quad].in_use) return 0;
    return c->quads[quad].target;
}

// Appends quad layers after the n entries already in the list and returns the new count.
u32 xr_quad_compose(XrContext* c, u32 n) {
    const u32 first = n;  // quads never move before the passthrough and projection layers
    for (u32 i = 0; i < QV_XR_MAX_QUADS; i++) {
        XrQuadSlot* q = &c->quads[i];
        if (!q->in_use || !q->swapchain.handle) continue;
        // Comes before the submitted test so that a panel drawn but not submitted this frame still
        // has its image released.
        xr_swapchain_release(c, &q->swapchain);
        q->acquired = 0;
        // An image whose release failed, or whose wait timed out, is still held here: no layer may
        // name its swapchain until it is released.
        if (!q->submitted || !q->swapchain.released || q->swapchain.waited || q->swapchain.acquired ||
            !c->frame.should_render)
            continue;
        // The layer list stores pointers, so the layer lives in the context at its slot's index
        // and outlasts this call.
        XrCompositionLayerQuad* l = &c->quad_layers[i];
        memset(l, 0, sizeof *l);
        l->type = XR_TYPE_COMPOSITION_LAYER_QUAD;
        l->layerFlags = QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA;
        l->space = q->head_locked ? c->view_space : c->frame_space;
        l->subImage = {q->swapchain.handle, {{0, 0}, {(i32)q->width, (i32)q->height}}, 0};
        l->pose = q->pose;
        l->size = {q->size_w, q->size_h};
        c->stats.quad_layers++;
        // Placed after every quad of a lower or equal order: equal orders keep slot order.
        u32 at = n;
        // Insertion sort by order. Subtracting quad_layers from a layer pointer recovers its slot
        // index, which is valid only for entries from first on, so that bound is tested first.
        // With orders 5, 2, 5 in slots 0, 1, 2, slot 1 moves ahead of slot 0 and slot 2 stays
        // last, giving 1, 0, 2.
        while (at > first &&
               c->quads[(const XrCompositionLayerQuad*)c->layers[at - 1] - c->quad_layers].order > q->order) {
            c->layers[at] = c->layers[at - 1];
            at--;
        }
        c->layers[at] = (const XrCompositionLayerBaseHeader*)l;
        n++;
    }
    // Covers the skipped slots too: a submit lasts for one compose, so a panel must be submitted
    // again every frame to stay visible.
    for (XrQuadSlot& q : c->quads) q.submitted = 0;
    return n;
}
