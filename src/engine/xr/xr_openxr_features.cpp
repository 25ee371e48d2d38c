// Display features an application may switch on once an XR context exists, each gated on what the
// runtime and the GPU backend offer: foveation (always refused here), passthrough (the ALPHA_BLEND
// environment blend mode or an XR_FB_passthrough layer), frame synthesis from motion vectors
// (XR_EXT_frame_synthesis: their swapchains, target and per-eye records), the display refresh
// rate and the depth that goes with the eyes (xr_openxr_frame.cpp), performance levels and the
// Rec.709 colour space.
#include <math.h>
#include <string.h>

#include "engine/xr/internal/xr_openxr.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Foveation ----

bool xr_set_foveation(XrContext* c, u32 level, u32 dynamic) {
    QV_ASSERT(is_main_thread());
    (void)c;
    (void)dynamic;
    // Both paths return false; the range test only picks the message, so level 4 is logged as out
    // of range while 0 to 3 get the refusal below.
    if (level >= 4) {
        QV_LOG_ERROR("xr", "xr_set_foveation: level % out of range; refused", level);
        return false;
    }
    // No foveation extension is asked of the runtime and the backend has no density maps.
    QV_LOG_ERROR("xr", "xr_set_foveation: the runtime offers no FB foveation with a density map here; refused");
    return false;
}

// Null centres switch the manual override off and zero the stored values. A non-null pointer must
// cover the whole manual_centres array, because the copy length comes from the field and not from
// the caller. A null context is ignored.
void xr_set_foveation_centres(XrContext* c, const f32* centres) {
    if (!c) return;
    if (centres) {
        memcpy(c->manual_centres, centres, sizeof c->manual_centres);
        c->manual_centres_on = 1;
    } else {
        memset(c->manual_centres, 0, sizeof c->manual_centres);
        c->manual_centres_on = 0;
    }
}

// ---- Passthrough ----

bool xr_passthrough_supported(const XrContext* c) {
    // Either route is enough by itself, but the simulator and headless contexts report no support
    // whatever the two offered flags say.
    return c && !c->desc.simulator && !c->desc.headless && (c->alpha_blend_offered || c->fb_passthrough_offered);
}

bool xr_passthrough_on(const XrContext* c) {
    return c && c->passthrough_on;
}

// Switching off succeeds even with a null context, while switching on needs support and a
// successful xr_start_passthrough. The passthrough_on flag is set last, so a failed start leaves
// it as it was.
bool xr_set_passthrough(XrContext* c, u32 on) {
    QV_ASSERT(is_main_thread());
    if (!on) {
        if (!c) return true;
        // Off only pauses the FB passthrough and keeps both handles, so switching on again resumes
        // them rather than creating new ones. A failed pause is logged but still clears the
        // running flag, which makes the next switch-on call xrPassthroughStartFB.
        if (c->fb_passthrough_running) {
            XrResult r = c->xrPassthroughPauseFB(c->passthrough);
            if (r < 0) xr_log_failure(c, "xrPassthroughPauseFB", r);
            c->fb_passthrough_running = 0;
        }
        c->passthrough_on = 0;
        return true;
    }
    if (!xr_passthrough_supported(c)) {
        QV_LOG_ERROR("xr",
                     "xr_set_passthrough: the runtime offers neither ALPHA_BLEND nor XR_FB_passthrough here; refused");
        return false;
    }
    if (!xr_start_passthrough(c)) return false;
    c->passthrough_on = 1;
    return true;
}

// Three states are handled: no passthrough object yet (create it and its layer), created but
// paused (start it), and already running (nothing to do). With no session it reports success
// without making anything, so the FB layer appears only after a later call that finds a session.
bool xr_start_passthrough(XrContext* c) {
    // ALPHA_BLEND needs nothing made: the frame's end submits that blend mode while it is on.
    if (c->alpha_blend_offered || !c->session) return true;
    if (!c->passthrough) {
        const XrPassthroughCreateInfoFB info = {XR_TYPE_PASSTHROUGH_CREATE_INFO_FB, nullptr,
                                                QV_XR_PASSTHROUGH_IS_RUNNING_AT_CREATION};
        XrResult r = c->xrCreatePassthroughFB(c->session, &info, &c->passthrough);
        // OpenXR error codes are negative and qualified successes are positive, so only values
        // below zero count as failure, here and in the other checks.
        if (r < 0) {
            c->passthrough = 0;
            xr_log_failure(c, "xrCreatePassthroughFB", r);
            return false;
        }
        const XrPassthroughLayerCreateInfoFB layer = {XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_FB, nullptr, c->passthrough,
                                                      QV_XR_PASSTHROUGH_IS_RUNNING_AT_CREATION,
                                                      XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_FB};
        r = c->xrCreatePassthroughLayerFB(c->session, &layer, &c->passthrough_layer);
        if (r < 0) {
            // A passthrough without its layer must not survive this failure: the next call would
            // see a non-zero handle, skip creation and never make the layer. Destroying it and
            // zeroing both handles lets that call start afresh.
            c->passthrough_layer = 0;
            xr_log_failure(c, "xrCreatePassthroughLayerFB", r);
            c->xrDestroyPassthroughFB(c->passthrough);
            c->passthrough = 0;
            return false;
        }
        // Both objects were created with the running-at-creation flag, so no separate start call
        // is needed on this path.
        c->fb_passthrough_running = 1;
        QV_LOG_INFO("xr", "xr: passthrough layer created (XR_FB_passthrough)");
        return true;
    }
    if (c->fb_passthrough_running) return true;
    XrResult r = c->xrPassthroughStartFB(c->passthrough);
    if (r < 0) {
        xr_log_failure(c, "xrPassthroughStartFB", r);
        return false;
    }
    c->fb_passthrough_running = 1;
    return true;
}

// The layer goes before the passthrough it was created from. passthrough_on is left alone, so the
// application's choice outlives the handles and a later xr_start_passthrough can rebuild them.
void xr_destroy_passthrough(XrContext* c) {
    if (c->passthrough_layer) c->xrDestroyPassthroughLayerFB(c->passthrough_layer);
    if (c->passthrough) c->xrDestroyPassthroughFB(c->passthrough);
    c->passthrough_layer = c->passthrough = 0;
    c->fb_passthrough_running = 0;
}

// Returns null when there is nothing to submit: passthrough off, ALPHA_BLEND doing the job
// instead, no layer made, or a frame that is not rendered. The record lives in the context, so the
// returned pointer stays usable after the return, until the next call rewrites it.
const XrCompositionLayerBaseHeader* xr_passthrough_layer(XrContext* c) {
    if (!c->passthrough_on || c->alpha_blend_offered || !c->passthrough_layer || !c->frame.should_render)
        return nullptr;
    c->passthrough_layer_record = {XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB, nullptr,
                                   QV_XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA, 0, c->passthrough_layer};
    c->stats.passthrough_layers++;
    return (const XrCompositionLayerBaseHeader*)&c->passthrough_layer_record;
}

// ALPHA_BLEND is chosen only while passthrough is on and the runtime offers it. With the FB layer
// route the preferred mode stays, since the layer itself brings in the camera image.
u32 xr_frame_blend_mode(const XrContext* c) {
    return c->passthrough_on && c->alpha_blend_offered ? (u32)XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND
                                                       : c->preferred_blend_mode;
}

// ---- Frame synthesis ----

static const XrPosef k_identity_pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

// Turning synthesis on may create the motion vector swapchains at once; turning it off destroys
// them. Off with a null context counts as success, and on with one is refused by the availability
// test.
bool xr_set_frame_synthesis(XrContext* c, u32 on, u32 relaxed) {
    QV_ASSERT(is_main_thread());
    if (!c && !on) return true;
    if (on && !xr_frame_synthesis_available(c)) {
        QV_LOG_ERROR("xr", "xr_set_frame_synthesis: the runtime offers no XR_EXT_frame_synthesis here; refused");
        return false;
    }
    // Both sides are reduced to 0 or 1, so on = 2 matches a stored 1. When the state does not
    // change, only the relaxed flag is updated; that touches no swapchain and is therefore allowed
    // inside a frame too.
    if ((on != 0) == (c->frame_synthesis_on != 0)) {
        c->relaxed_interval = on && relaxed;
        return true;
    }
    // Past this point swapchains are created or destroyed, which must not happen while a frame may
    // be using their images.
    if (c->frame_phase == 2) {
        QV_LOG_ERROR(
            "xr", "xr_set_frame_synthesis: inside a frame; refused (call it between xr_end_frame and xr_wait_frame)");
        return false;
    }
    c->frame_synthesis_on = on != 0;
    c->relaxed_interval = on && relaxed;
    if (!on) {
        xr_motion_target_destroy(c);
        return true;
    }
    // Without eye swapchains yet, the view target's creation makes the motion vectors' too.
    if (c->color_swapchain.handle && !xr_create_motion_vector_swapchains(c)) {
        // Rolls both flags back so that a failed creation does not leave synthesis marked on
        // without a target.
        c->frame_synthesis_on = c->relaxed_interval = 0;
        return false;
    }
    return true;
}

// A zero mv_width means no recommended motion vector size is known, so the extension alone is not
// enough.
bool xr_frame_synthesis_available(const XrContext* c) {
    return c && !c->desc.simulator && !c->desc.headless && c->has_frame_synthesis && c->mv_width;
}

// The pose is copied as raw bytes, so XrPose must keep the layout of XrPosef. It holds for one
// frame: xr_frame_synthesis_frame_end puts the identity back, and a moving application has to set
// it again each frame.
void xr_set_app_space_delta(XrContext* c, const XrPose* pose) {
    QV_ASSERT(is_main_thread());
    if (c && pose) memcpy(&c->app_space_delta, pose, sizeof c->app_space_delta);
}

// Expects mv_target to be 0 on entry, because failure is recognised further down by its still
// being 0. Both formats are checked before anything is created, so those early refusals have
// nothing to undo.
bool xr_create_motion_vector_swapchains(XrContext* c) {
    if (!c->mv_width || !c->mv_height) {
        QV_LOG_ERROR("xr", "xr: the runtime recommends no motion vector size; frame synthesis stays off");
        return false;
    }
    const i64 color_format = gpu_xr_native_format(GPU_TEXTURE_FORMAT_RGBA16F);
    const i64 depth_format = gpu_xr_native_depth_format(GPU_DEPTH_FORMAT_D32_FLOAT);
    if (!xr_swapchain_format_offered(c, color_format) || !xr_swapchain_format_offered(c, depth_format)) {
        QV_LOG_ERROR("xr",
                     "xr: the runtime offers no RGBA16F + D32F swapchains for motion vectors; frame synthesis "
                     "stays off");
        return false;
    }
    XrSwapchainCreateInfo info =
        xr_swapchain_info(QV_XR_COLOR_USAGE, color_format, c->mv_width, c->mv_height, c->view_count);
    GpuXrImage colors[QV_XR_SWAPCHAIN_CAPACITY], depths[QV_XR_SWAPCHAIN_CAPACITY];
    bool made = xr_swapchain_create(c, &c->mv_color_swapchain, &info, colors, QV_XR_SWAPCHAIN_CAPACITY);
    // Only usage and format change; size and the one array layer per view carry over, which keeps
    // colour and depth matched in one render target.
    info.usageFlags = QV_XR_DEPTH_USAGE;
    info.format = depth_format;
    made = made && xr_swapchain_create(c, &c->mv_depth_swapchain, &info, depths, QV_XR_SWAPCHAIN_CAPACITY);
    if (made) {
        c->mv_target = gpu_xr_make_render_target(colors, c->mv_color_swapchain.image_count, GPU_TEXTURE_FORMAT_RGBA16F,
                                                 depths, c->mv_depth_swapchain.image_count, GPU_DEPTH_FORMAT_D32_FLOAT);
        // A handle whose upper 32 bits are zero is taken as a failed creation and folded to plain
        // 0, the value the other checks test for.
        if ((c->mv_target >> 32) == 0) c->mv_target = 0;
    }
    if (!c->mv_target) {
        QV_LOG_ERROR("xr", "xr: the motion vector swapchains could not be created; frame synthesis stays off");
        // Runs for a partial failure as well, when one or both swapchains were never made, so
        // xr_swapchain_destroy has to accept those.
        xr_swapchain_destroy(c, &c->mv_depth_swapchain);
        xr_swapchain_destroy(c, &c->mv_color_swapchain);
        return false;
    }
    c->mv_acquired = 0;
    c->app_space_delta = k_identity_pose;
    QV_LOG_INFO("xr", "xr: frame synthesis on, motion vectors % x % x % views", c->mv_width, c->mv_height,
                c->view_count);
    return true;
}

void xr_motion_target_destroy(XrContext* c) {
    // Leaves early when nothing exists, which spares a context without motion vectors the GPU
    // stall below.
    if (!c->mv_target && !c->mv_color_swapchain.handle && !c->mv_depth_swapchain.handle) return;
    if (c->mv_target) gpu_destroy_render_target(c->mv_target);
    c->mv_target = 0;
    // The swapchains own the images, so the GPU must have finished with them before they are
    // destroyed.
    gpu_wait_idle();
    xr_swapchain_destroy(c, &c->mv_color_swapchain);
    xr_swapchain_destroy(c, &c->mv_depth_swapchain);
    c->mv_acquired = 0;
}

// Fills one record per view, at most two, and returns false when this frame has no usable motion
// vectors: none acquired, images not released, or no depth range given. Writing the test as
// !(max_depth > 0) also turns away a NaN.
bool xr_frame_synthesis_records(XrContext* c, bool released) {
    if (!c->mv_acquired || !released || !(c->max_depth > 0.0f)) return false;
    // The runtime reads motion vectors y-down unless both it and the backend flip (or neither).
    const u32 y_up = (u32)(gpu_get_clip_conventions() & 0xffffffffu);
    // Equal flags give -1 and different ones +1: y_up 1 with runtime_is_meta 1 gives -1, y_up 1
    // with runtime_is_meta 0 gives +1.
    const f32 y_scale = y_up == c->runtime_is_meta ? -1.0f : 1.0f;
    const XrRect2Di rect = {{0, 0}, {(i32)c->mv_width, (i32)c->mv_height}};
    for (u32 i = 0; i < c->view_count && i < 2; i++) {
        XrFrameSynthesisInfoEXT& s = c->synthesis_infos[i];
        s = {};
        s.type = XR_TYPE_FRAME_SYNTHESIS_INFO_EXT;
        s.layerFlags = c->relaxed_interval ? QV_XR_FRAME_SYNTHESIS_REQUEST_RELAXED_FRAME_INTERVAL : 0;
        // The last member is the array index, so view i reads layer i of the shared swapchain; the
        // depth below does the same.
        s.motionVectorSubImage = {c->mv_color_swapchain.handle, rect, i};
        s.motionVectorScale = {1.0f, y_scale, 1.0f, 0.0f};
        s.motionVectorOffset = {0.0f, 0.0f, 0.0f, 0.0f};
        s.appSpaceDeltaPose = c->app_space_delta;
        s.depthSubImage = {c->mv_depth_swapchain.handle, rect, i};
        s.minDepth = c->min_depth;
        s.maxDepth = c->max_depth;
        s.nearZ = c->near_z;
        s.farZ = c->far_z;
    }
    u32 bits = 0;
    // Stores the float's bit pattern in an integer statistic: +1 reads as 0x3F800000 and -1 as
    // 0xBF800000.
    memcpy(&bits, &y_scale, sizeof bits);
    c->stats.synthesis_word = bits;
    c->stats.synthesis_layers++;
    return true;
}

// Clearing mv_acquired makes xr_frame_synthesis_records refuse until motion vectors are acquired
// again, so old ones are not submitted twice.
void xr_frame_synthesis_frame_end(XrContext* c) {
    c->mv_acquired = 0;
    c->app_space_delta = k_identity_pose;
}

void xr_motion_vector_size(const XrContext* c, u32* width, u32* height) {
    *width = c ? c->mv_width : 0;
    *height = c ? c->mv_height : 0;
}

// ---- Refresh rate ----

bool xr_request_refresh_rate(XrContext* c, f32 hertz) {
    QV_ASSERT(is_main_thread());
    if (!c) return false;
    // A request matches an offered rate within half a hertz: with 90 on the list, 89.6 is accepted
    // and 89 is not. The listed value is what gets passed on, since the runtime accepts only rates
    // it enumerated.
    i32 pick = -1;
    for (u32 i = 0; i < c->refresh_rate_count; i++)
        if (fabsf(c->refresh_rates[i] - hertz) <= 0.5f) pick = (i32)i;
    if (pick < 0) {
        QV_LOG_ERROR("xr", "xr_request_refresh_rate: % Hz is not offered (% rates); refused", hertz,
                     c->refresh_rate_count);
        return false;
    }
    // The simulator's rate changes at once; a runtime's when its refresh-rate event arrives.
    if (c->desc.simulator) {
        c->refresh_rate = c->refresh_rates[pick];
        c->sim_refresh_rate = c->refresh_rate;
        return true;
    }
    // A missing entry point becomes an ordinary error code, so it takes the same logging and
    // refusal path as a rejected request.
    XrResult r = c->xrRequestDisplayRefreshRateFB ? c->xrRequestDisplayRefreshRateFB(c->session, c->refresh_rates[pick])
                                                  : XR_ERROR_FUNCTION_UNSUPPORTED;
    if (r < 0) {
        xr_log_failure(c, "xrRequestDisplayRefreshRateFB", r);
        return false;
    }
    return true;
}

// Clears the old list and rate first, so a failed query leaves zeros rather than values from an
// earlier session. The two queries are independent: a failed enumeration does not stop the current
// rate from being read.
void xr_query_refresh_rates(XrContext* c) {
    if (!c->has_display_refresh_rate || !c->session) return;
    c->refresh_rate_count = 0;
    c->refresh_rate = 0.0f;
    u32 count = 0, listed = 0;
    XrResult r = xr_enumerate_head(
        [&](u32 capacity, u32* n, f32* rates) {
            return c->xrEnumerateDisplayRefreshRatesFB(c->session, capacity, n, rates);
        },
        c->refresh_rates, QV_XR_MAX_REFRESH_RATES, &count, &listed);
    if (r < 0) xr_log_failure(c, "xrEnumerateDisplayRefreshRatesFB", r);
    if (listed > QV_XR_MAX_REFRESH_RATES)
        QV_LOG_WARN("xr", "xr: the display offers more than % refresh rates; the first % kept", QV_XR_MAX_REFRESH_RATES,
                    QV_XR_MAX_REFRESH_RATES);
    c->refresh_rate_count = count;
    f32 rate = 0.0f;
    r = c->xrGetDisplayRefreshRateFB(c->session, &rate);
    if (r < 0) {
        xr_log_failure(c, "xrGetDisplayRefreshRateFB", r);
        rate = 0.0f;
    }
    c->refresh_rate = rate;
    QV_LOG_INFO("xr", "xr: display at % Hz, % rates offered", c->refresh_rate, c->refresh_rate_count);
}

f32 xr_refresh_rate(const XrContext* c) {
    return c ? c->refresh_rate : 0.0f;
}

// The list points into the context and is not a copy, so it changes with the next query or offer.
// Only the returned number of entries is meaningful.
u32 xr_refresh_rates(const XrContext* c, const f32** list) {
    *list = c ? c->refresh_rates : nullptr;
    return c ? c->refresh_rate_count : 0;
}

// Fills the list without asking a runtime. Rates beyond the array's capacity are dropped, and the
// current rate is stored without checking that it is in the list.
void xr_offer_refresh_rates(XrContext* c, const f32* rates, u32 count, f32 current) {
    c->refresh_rate_count = count < QV_XR_MAX_REFRESH_RATES ? count : QV_XR_MAX_REFRESH_RATES;
    for (u32 i = 0; i < c->refresh_rate_count; i++) c->refresh_rates[i] = rates[i];
    c->refresh_rate = current;
}

// ---- Performance levels ----

const char* xr_perf_level_name(i32 level) {
    switch (level) {
        case 0:
            return "power savings";
        case 25:
            return "sustained low";
        case 50:
            return "sustained high";
        case 75:
            return "boost";
        default:
            return "unknown";
    }
}

// Domain 1 is the CPU and 2 the GPU, stored at index domain - 1; other domains are ignored.
void xr_set_performance_level(XrContext* c, u32 domain, i32 level) {
    if (!c->has_performance_settings || !c->session || (domain != 1 && domain != 2)) return;
    // Skips the runtime call when the level is already in force. The level is remembered only
    // after success, so a refused one is tried again on the next call.
    if (c->perf_level[domain - 1] == level) return;
    XrResult r = c->xrPerfSettingsSetPerformanceLevelEXT(c->session, domain, (u32)level);
    if (r < 0) {
        xr_log_failure(c, "xrPerfSettingsSetPerformanceLevelEXT", r);
        return;
    }
    c->perf_level[domain - 1] = level;
    QV_LOG_INFO("xr", "xr: % performance level %", domain == 1 ? "cpu" : "gpu", xr_perf_level_name(level));
}

// ---- Colour space ----

void xr_apply_colour_space(XrContext* c) {
    // Does nothing without the extension or a session. A failed or empty enumeration also returns
    // quietly, leaving the runtime's own colour space in place.
    if (!c->has_color_space || !c->session) return;
    i32 spaces[16];
    u32 count = 0, listed = 0;
    XrResult r = xr_enumerate_head(
        [&](u32 capacity, u32* n, i32* items) { return c->xrEnumerateColorSpacesFB(c->session, capacity, n, items); },
        spaces, QV_ARRAY_COUNT(spaces), &count, &listed);
    if (r < 0 || count == 0) return;
    bool rec709 = false;
    // The runtime may list its spaces in any order, so the kept entries are all searched before
    // Rec.709 is requested.
    for (u32 i = 0; i < count; i++) rec709 |= spaces[i] == XR_COLOR_SPACE_REC709_FB;
    if (!rec709) {
        QV_LOG_INFO("xr", "xr: the runtime offers no Rec.709 colour space; its default stays");
        return;
    }
    r = c->xrSetColorSpaceFB(c->session, XR_COLOR_SPACE_REC709_FB);
    if (r < 0)
        xr_log_failure(c, "xrSetColorSpaceFB", r);
    else
        QV_LOG_INFO("xr", "xr: colour space Rec.709");
}
