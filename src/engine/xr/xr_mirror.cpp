// The XR mirror: the left eye fitted into the desktop window with black bars, the simulator's quad
// layers drawn over it, and the mapping of a window point back into the image.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/xr/internal/xr_openxr.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Compares the window with the width the image would have at full window height. A square view in
// a 1920 x 1080 window gives 1080, so the rect is 1080 x 1080 at x = 420; in an 800 x 1000 window
// the width limits instead and y is 100. A null context or zero view size answers an all-zero
// rect.
XrMirrorRect xr_mirror_rect(const XrContext* c, u32 window_width, u32 window_height) {
    XrMirrorRect r = {};
    if (!c || !c->view_height || !c->view_width) return r;
    f32 W = (f32)window_width, H = (f32)window_height;
    f32 aspect = (f32)c->view_width / (f32)c->view_height;
    f32 full_height_width = aspect * H;
    if (W > full_height_width) {
        r.width = full_height_width;
        r.height = H;
    } else {
        r.width = W;
        r.height = W / aspect;
    }
    r.x = (W - r.width) * 0.5f;
    r.y = (H - r.height) * 0.5f;
    return r;
}

// u and v run from 0 to 2 across the image, so out gets -1 to 1 with y pointing up: for a square
// view in a 1920 x 1080 window, (420, 0) gives (-1, 1). out may be null, and it is written for
// points on the bars too; the return value tells whether the point lies in the image, edges
// included.
u32 xr_mirror_point(const XrContext* c, u32 window_width, u32 window_height, const f32 point[2], f32 out[2]) {
    if (!c || !window_width || !window_height || !c->view_height) return 0;
    XrMirrorRect r = xr_mirror_rect(c, window_width, window_height);
    f32 u = (point[0] - r.x) * 2.0f / r.width, v = (point[1] - r.y) * 2.0f / r.height;
    if (out) {
        out[0] = u - 1.0f;
        out[1] = 1.0f - v;
    }
    return u >= 0 && u <= 2 && v >= 0 && v <= 2;
}

// Computes t = 2 (q.xyz cross v), then v + w t + q.xyz cross t, which is a pure rotation for a
// unit quaternion. t is complete before the first write, so out may be the same array as v.
void xr_rotate(const XrQuaternionf& q, const f32 v[3], f32 out[3]) {
    f32 tx = 2 * (q.y * v[2] - q.z * v[1]), ty = 2 * (q.z * v[0] - q.x * v[2]), tz = 2 * (q.x * v[1] - q.y * v[0]);
    out[0] = v[0] + q.w * tx + (q.y * tz - q.z * ty);
    out[1] = v[1] + q.w * ty + (q.z * tx - q.x * tz);
    out[2] = v[2] + q.w * tz + (q.x * ty - q.y * tx);
}

// The conjugate orientation undoes the eye's rotation, which leaves p in eye space, looking along
// -z. fov holds the left, right, up and down angles in radians. With tangents of -1 and 1, a point
// 1 right and 2 ahead gives x = 1 and w = 2, hence 0.5 after the divide.
void xr_sim_project_point(const XrView* view, const f32 point[3], f32 out[4]) {
    const f32* o = view->pose.orientation;
    XrQuaternionf inverse = {-o[0], -o[1], -o[2], o[3]};
    f32 d[3] = {point[0] - view->pose.position[0], point[1] - view->pose.position[1],
                point[2] - view->pose.position[2]};
    f32 p[3];
    xr_rotate(inverse, d, p);
    f32 tl = tanf(view->fov[0]), tr = tanf(view->fov[1]), tu = tanf(view->fov[2]), td = tanf(view->fov[3]);
    out[0] = ((tr + tl) * p[2] + 2 * p[0]) / (tr - tl);
    out[1] = ((tu + td) * p[2] + 2 * p[1]) / (tu - td);
    // Constant z makes the divided depth 0.05 / w: 1 at distance 0.05, falling towards 0 further
    // away.
    out[2] = 0.05f;
    out[3] = -p[2];
}

// Works on a copy, so the shared shader record keeps its own state. A missing record answers 0;
// the callers cache the handle and search again at the next draw while it is 0.
static GpuPipeline xr_mirror_pipeline(const char* record, bool blend) {
    GpuPipelineDesc* found = gpu_shader_find_pipeline(&gpu_shader_records, record);
    if (!found) return 0;
    GpuPipelineDesc d = *found;
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = 0;
    d.depth_write = 0;
    if (blend) {
        d.blend.enabled = 1;
        d.blend.src_factor = d.blend.src_factor_alpha = GPU_BLEND_ONE;
        d.blend.dst_factor = d.blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
        d.blend.op = d.blend.op_alpha = GPU_BLEND_OP_ADD;
    }
    return gpu_make_pipeline(&d);
}

static void xr_bind_texture(GpuTexture texture) {
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(texture);
    gpu_apply_bindings(&b);
}

// The head the simulator's head-locked quads hang from.
static XrPosef xr_quad_world_pose(const XrContext* c, const XrQuadSlot& q) {
    if (!q.head_locked) return q.pose;
    const XrQuaternionf& h = c->sim_head.orientation;
    const XrQuaternionf& p = q.pose.orientation;
    XrPosef w;
    // Quaternion product head * quad: the quad's own rotation applies first, then the head's. Its
    // offset is turned by the head as well, so the quad swings round with it.
    w.orientation = {h.w * p.x + h.x * p.w + h.y * p.z - h.z * p.y, h.w * p.y - h.x * p.z + h.y * p.w + h.z * p.x,
                     h.w * p.z + h.x * p.y - h.y * p.x + h.z * p.w, h.w * p.w - h.x * p.x - h.y * p.y - h.z * p.z};
    f32 v[3] = {q.pose.position.x, q.pose.position.y, q.pose.position.z}, r[3];
    xr_rotate(h, v, r);
    w.position = {c->sim_head.position.x + r[0], c->sim_head.position.y + r[1], c->sim_head.position.z + r[2]};
    return w;
}

// Shown quads by ascending order key, equal keys in slot order; each once.
static void xr_mirror_draw_quads(XrContext* c) {
    if (!c->mirror_quad_pipeline) c->mirror_quad_pipeline = xr_mirror_pipeline("xr_mirror_quad", true);
    u32 drawn = 0;
    for (;;) {
        i32 pick = -1;
        // The strict comparison keeps the lowest slot among equal keys: orders 2, 0, 2 draw slots
        // 1, 0, 2. The drawn mask has one bit per slot, so QV_XR_MAX_QUADS may not exceed 32.
        for (u32 i = 0; i < QV_XR_MAX_QUADS; i++) {
            const XrQuadSlot& q = c->quads[i];
            if (!q.in_use || !q.sim_shown || (drawn & (1u << i))) continue;
            if (pick < 0 || q.order < c->quads[pick].order) pick = (i32)i;
        }
        if (pick < 0) return;
        drawn |= 1u << pick;
        const XrQuadSlot& q = c->quads[pick];
        XrPosef world = xr_quad_world_pose(c, q);
        const f32 hw = q.size_w * 0.5f, hh = q.size_h * 0.5f;
        const f32 corners[4][3] = {{-hw, -hh, 0}, {hw, -hh, 0}, {hw, hh, 0}, {-hw, hh, 0}};
        f32 clip[4][4];
        for (u32 k = 0; k < 4; k++) {
            f32 r[3];
            xr_rotate(world.orientation, corners[k], r);
            f32 p[3] = {world.position.x + r[0], world.position.y + r[1], world.position.z + r[2]};
            xr_sim_project_point(&c->frame.views[0], p, clip[k]);
        }
        gpu_apply_pipeline(c->mirror_quad_pipeline);
        gpu_apply_uniform_data(0, clip, sizeof clip);
        xr_bind_texture(gpu_get_render_target_color(q.target, 0));
        gpu_draw(6, 1);
    }
}

void xr_draw_mirror(XrContext* c, u32 window_width, u32 window_height) {
    QV_ASSERT(is_main_thread());
    if (!c || !c->view_target_acquired || !window_width || !window_height || !c->view_height) return;
    if (!c->mirror_pipeline) c->mirror_pipeline = xr_mirror_pipeline("xr_mirror", false);
    GpuTexture eyes = gpu_get_render_target_color(c->view_target, 0);
    // The barriers are issued before gpu_begin_pass because the pass samples these textures.
    gpu_texture_barrier(eyes, 1);
    bool quads = c->desc.simulator && c->frame.views_valid;
    for (u32 i = 0; quads && i < QV_XR_MAX_QUADS; i++)
        if (c->quads[i].in_use && c->quads[i].sim_shown)
            gpu_texture_barrier(gpu_get_render_target_color(c->quads[i].target, 0), 1);
    XrMirrorRect r = xr_mirror_rect(c, window_width, window_height);
    GpuPassDesc pass = {};
    pass.clear_color[3] = 1.0f;
    // Adding 0.5 before the cast rounds to the nearest pixel; a size that rounds to 0 is raised to
    // 1 below.
    pass.viewport_x = (u32)(((f32)window_width - r.width) * 0.5f + 0.5f);
    pass.viewport_y = (u32)(((f32)window_height - r.height) * 0.5f + 0.5f);
    u32 w = (u32)(r.width + 0.5f), h = (u32)(r.height + 0.5f);
    pass.viewport_width = w ? w : 1;
    pass.viewport_height = h ? h : 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(c->mirror_pipeline);
    xr_bind_texture(eyes);
    gpu_draw(3, 1);
    if (quads) xr_mirror_draw_quads(c);
    gpu_end_pass();
}

void xr_mirror_destroy_pipelines(XrContext* c) {
    if (gpu_has_device()) {
        if (c->mirror_pipeline) gpu_destroy_pipeline(c->mirror_pipeline);
        if (c->mirror_quad_pipeline) gpu_destroy_pipeline(c->mirror_quad_pipeline);
    }
    // Cleared even without a device, so that no stale handle is reused and a later draw makes new
    // pipelines.
    c->mirror_pipeline = c->mirror_quad_pipeline = 0;
}
