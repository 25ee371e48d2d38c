// The start-up splash: its timing, the mark check and texture, and its draws on the window and the XR panel.
#include "engine/splash/splash.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// The 32-byte uniform block of the "splash" shader (slot 0).
struct SplashUniforms {
    // In splash_draw each entry is the pixel rectangle divided by the target's width or height: a
    // left edge of 808.8 in a target 1920 wide becomes 0.42125.
    f32 rect[4];  // left, top, width, height as fractions of the target
    f32 alpha;
    // Fills the 20 bytes of rect and alpha up to the 32 that the assertion below demands.
    f32 zero[3];
};
static_assert(sizeof(SplashUniforms) == 32, "SplashUniforms layout");

void splash_create(Splash* splash, u32 enabled, const void* blob, u64 size) {
    // The zeroed record is already a valid inactive one: state 0 is SPLASH_STATE_SHOWING, and
    // active 0 makes splash_frame return 0 at once.
    memset(splash, 0, sizeof *splash);
    if (!enabled) return;
    splash->active = 1;
    splash->alpha = 1.0f;
    // The pointer is kept, not a copy, so the blob must outlive the splash: splash_mark_texture
    // reads its pixels later and splash_draw reads its size on each draw.
    if (splash_mark_valid(blob, size))
        splash->mark = (const SplashImageBlobAsset*)blob;
    else
        QV_LOG_ERROR("engine",
                     "splash: the embedded mark (embed_ostrel_splash) is missing or stale; it shows without the "
                     "mark. Rebuild the engine: qvbuild cook, then build");
}

// The tests run from cheap to dependent: address and size first, because the copy below reads a
// whole header, then the type, then the sizes that the mip arithmetic needs to be non-zero.
u32 splash_mark_valid(const void* blob, u64 size) {
    if (!blob || ((uintptr_t)blob & 7) != 0 || size < sizeof(SplashImageBlobAsset)) return 0;
    SplashImageBlobAsset root;
    memcpy(&root, blob, sizeof root);
    if (root.header.magic != QV_BLOB_ASSET_MAGIC) return 0;
    if (root.header.asset_type_hash != blob_type_hash("SplashImageBlobAsset")) return 0;
    if (root.pixels.type_size != 1 || root.pixels.typehash != blob_type_hash("u8")) return 0;
    if (root.width == 0 || root.height == 0) return 0;
    // The chain's byte count is a u32, so its top level is too; larger sides would make the sum
    // below wrap round to a small count and pass for a chain the bytes cannot hold.
    if ((u64)root.width * root.height > 0xFFFFFFFFull) return 0;
    // The level count is the bit length of the larger side: 256 has 23 leading zero bits, so 32 -
    // 23 = 9 levels, 256 down to 1. __builtin_clz is undefined for 0, which the zero-size test
    // above has ruled out.
    u32 larger = root.width > root.height ? root.width : root.height;
    u32 mips = 32 - (u32)__builtin_clz(larger);
    GpuTextureMipsDesc chain = {};
    chain.kind = GPU_TEXTURE_KIND_2D;
    chain.format = GPU_TEXTURE_FORMAT_R8;
    chain.width = root.width;
    chain.height = root.height;
    chain.mips = mips;
    if (root.mip_count != mips || root.pixels.size != gpu_texture_mips_bytes(&chain)) return 0;
    // The chain must lie inside the bytes handed over, whatever the header claims.
    i64 at = (i64)offsetof(SplashImageBlobAsset, pixels) + root.pixels.offset;
    // The offset counts from the pixels field at byte 68, so an offset of 20 gives 88, the first
    // byte after the header; anything lower would overlap it. The length is compared with size -
    // at, not added to at, so that the test cannot wrap.
    return at >= (i64)sizeof root && (u64)at <= size && root.pixels.size <= size - (u64)at;
}

// Makes at most one state change per call, and time left over from the showing phase is not
// carried into the fade. Once the state is DONE, further calls change nothing.
u32 splash_alpha_step(Splash* splash, f32 dt, u32 loading) {
    // Written as a negated comparison because every comparison with NaN is false; dt <= 0 would
    // let NaN through into the counters for good.
    if (!(dt > 0.0f)) dt = 0.0f;  // NaN too
    // A long stall counts as one short step: after a 3 s hitch only 1/15 s is added, so the 2 s
    // minimum takes about 30 drawn frames however slow they are.
    if (dt > SPLASH_MAX_DT) dt = SPLASH_MAX_DT;
    if (splash->state == SPLASH_STATE_SHOWING) {
        splash->seconds_shown += dt;
        splash->alpha = 1.0f;
        // With loads finishing at 5 s the fade starts then; with loads that never finish it starts
        // at 30 s; with none it starts at 2 s.
        if (splash->seconds_shown >= SPLASH_SHOW_MIN_S && (!loading || splash->seconds_shown >= SPLASH_SHOW_MAX_S)) {
            splash->state = SPLASH_STATE_FADING;
            splash->seconds_faded = 0.0f;
        }
    } else if (splash->state == SPLASH_STATE_FADING) {
        splash->seconds_faded += dt;
        // The fade is linear: 0.125 s into the 0.5 s gives alpha 0.75. The last step leaves alpha
        // alone, since splash_frame destroys the splash on DONE instead of drawing it.
        if (splash->seconds_faded >= SPLASH_FADE_S)
            splash->state = SPLASH_STATE_DONE;
        else
            splash->alpha = 1.0f - splash->seconds_faded / SPLASH_FADE_S;
    }
    return splash->state;
}

// The shorter side sets the height and the texture's aspect ratio sets the width. A square mark at
// scale 0.28 in 1920 x 1080 is 302.4 on a side, at left 808.8 and top 388.8.
SplashRect splash_mark_rect(u32 target_width, u32 target_height, u32 texture_width, u32 texture_height, f32 scale) {
    SplashRect r = {};
    if (!target_width || !target_height || !texture_width || !texture_height || !(scale > 0.0f)) return r;
    f32 W = (f32)target_width, H = (f32)target_height;
    f32 w = (f32)texture_width, h = (f32)texture_height;
    r.height = (W < H ? W : H) * scale;
    r.width = w / h * r.height;
    // A wide mark is limited to 90 % of the width with its aspect ratio kept: 4:1 in 1000 x 1000
    // at 0.28 would be 1120 x 280 and becomes 900 x 225.
    if (r.width > 0.9f * W) {
        r.height = 0.9f * W * h / w;
        r.width = 0.9f * W;
    }
    r.left = (W - r.width) * 0.5f;
    r.top = (H - r.height) * 0.5f;
    return r;
}

GpuTexture splash_mark_texture(Splash* splash) {
    if (splash->mark_texture) return splash->mark_texture;
    GpuTextureMipsDesc d = {};
    d.kind = GPU_TEXTURE_KIND_2D;
    d.format = GPU_TEXTURE_FORMAT_R8;
    const SplashImageBlobAsset* mark = splash->mark;
    u8 none = 0;  // no coverage anywhere: the mark is simply absent
    if (mark) {
        d.width = mark->width;
        d.height = mark->height;
        d.mips = mark->mip_count;
        d.data = blob_rel_resolve(&mark->pixels);
        d.size = mark->pixels.size;
        d.label = "splash mark";
    } else {
        d.width = d.height = d.mips = 1;
        d.data = &none;
        d.size = 1;
        d.label = "splash mark (missing)";
    }
    splash->mark_texture = gpu_make_texture_mips(&d);
    return splash->mark_texture;
}

GpuPipeline splash_pipeline(GpuRenderTarget target) {
    GpuPipelineDesc d = *gpu_shader_splash();
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = 0;
    d.depth_write = 0;
    // Premultiplied alpha: the shader writes coverage x alpha in every channel.
    d.blend.enabled = 1;
    d.blend.src_factor = d.blend.src_factor_alpha = GPU_BLEND_ONE;
    // The result is source + target x (1 - source alpha): a source of 0.5 over 0.4 gives 0.5 + 0.4
    // x 0.5 = 0.7, and a source of 0 leaves the target untouched.
    d.blend.dst_factor = d.blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.blend.op = d.blend.op_alpha = GPU_BLEND_OP_ADD;
    // A render target can differ from the swap chain in format, samples, depth and view count, so
    // these are taken from the target itself; for 0 the shader record's own values stay.
    if (target) {
        GpuRenderTargetSamples samples = gpu_get_render_target_samples(target);
        d.color_attachment_count = 1;
        d.color_formats[0] = gpu_get_render_target_format(target, 0);
        d.sample_count = samples.sample_count;
        d.no_depth = samples.has_depth_texture ? 0 : 1;
        gpu_pipeline_desc_set_view_count(&d, samples.view_count);
    }
    return gpu_make_pipeline(&d);
}

void splash_draw(const Splash* splash, GpuPipeline pipeline, u32 width, u32 height, f32 scale) {
    if (!pipeline || !width || !height) return;
    u32 tw = splash->mark ? splash->mark->width : 1, th = splash->mark ? splash->mark->height : 1;
    SplashRect r = splash_mark_rect(width, height, tw, th, scale);
    gpu_apply_pipeline(pipeline);
    SplashUniforms u = {};
    u.rect[0] = r.left / (f32)width;
    u.rect[1] = r.top / (f32)height;
    u.rect[2] = r.width / (f32)width;
    u.rect[3] = r.height / (f32)height;
    u.alpha = splash->alpha;
    gpu_apply_uniform_data(0, &u, sizeof u);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_handle32(splash->mark_texture);
    gpu_apply_bindings(&b);
    // No vertex or index buffer is bound, so the shader has to derive its vertices itself.
    gpu_draw(3, 1);
}

// A pass that draws over the target's colour and depth as the frame left them.
static void begin_keeping_pass(GpuRenderTarget target) {
    GpuPassDesc pass = {};
    pass.render_target = target;
    pass.load_color = 1;
    pass.load_depth = 1;
    gpu_begin_pass(&pass);
}

// The pose is fixed once and then reused, so the panel stays where it first appeared while the
// head moves. Invalid views return 0 and change nothing, so a later frame can try again.
u32 splash_panel_pose(Splash* splash, const XrFrameState* state) {
    if (splash->panel_pose_known) return 1;
    if (!state->views_valid || state->view_count < 1) return 0;
    f32 head[3];
    for (u32 i = 0; i < 3; i++)
        head[i] = state->view_count >= 2 ? 0.5f * (state->view0_position[i] + state->view1_position[i])
                                         : state->view0_position[i];
    // View 0's forward axis (its minus Z) rotated by its orientation; only its horizontal part counts.
    const f32* q = state->view0_orientation;
    // The identity orientation gives (0, -1), straight ahead; a quarter turn to the left, q = (0,
    // 0.7071, 0, 0.7071), gives (-1, 0) and a yaw of 90 degrees.
    f32 fx = -2.0f * (q[0] * q[2] + q[3] * q[1]);
    f32 fz = -(1.0f - 2.0f * (q[0] * q[0] + q[1] * q[1]));
    f32 length = sqrtf(fx * fx + fz * fz);
    f32 yaw = 0.0f;
    // Too short a horizontal part has no usable direction, and dividing by it would blow up.
    if (length < 0.0001f) {
        fx = 0.0f;  // looking straight up or down: the panel stands along minus Z
        fz = -1.0f;
    } else {
        // Scaling to length 1 keeps the panel at the full distance when the head is tilted up or
        // down.
        fx /= length;
        fz /= length;
        yaw = atan2f(-fx, -fz);
    }
    splash->panel_position[0] = head[0] + SPLASH_PANEL_DISTANCE_M * fx;
    splash->panel_position[1] = head[1];
    splash->panel_position[2] = head[2] + SPLASH_PANEL_DISTANCE_M * fz;
    // Turned about the vertical axis by the yaw, the panel's front (plus Z) faces the head.
    splash->panel_orientation[0] = 0.0f;
    // A quaternion holds the sine and cosine of half the rotation angle.
    splash->panel_orientation[1] = sinf(0.5f * yaw);
    splash->panel_orientation[2] = 0.0f;
    splash->panel_orientation[3] = cosf(0.5f * yaw);
    splash->panel_pose_known = 1;
    return 1;
}

// Each early return leaves the record usable, so the next frame resumes at the step that failed;
// only a refused quad is final.
void splash_xr_panel(Splash* splash, XrContext* xr) {
    if (!xr_frame_begun(xr)) return;
    if (!splash->panel_pose_known) {
        XrFrameState state;
        if (!xr_frame_state(xr, &state) || !splash_panel_pose(splash, &state)) return;
    }
    if (splash->xr_quad_refused) return;
    if (!splash->xr_quad_plus_one) {
        XrQuadDesc desc = {SPLASH_PANEL_WIDTH, SPLASH_PANEL_HEIGHT, 0, 0};
        i32 quad = xr_quad_create(xr, &desc);
        if (quad < 0) {
            QV_LOG_ERROR("engine", "splash: the XR runtime refused the splash panel's quad layer");
            splash->xr_quad_refused = 1;
            return;
        }
        // Stored one higher because quad 0 is a valid index, while 0 in the zeroed record has to
        // mean none.
        splash->xr_quad_plus_one = (u32)quad + 1;
    }
    i32 quad = (i32)splash->xr_quad_plus_one - 1;
    GpuRenderTarget image = xr_quad_acquire(xr, quad);
    if (!image) return;
    // Made from the first image acquired and reused for later ones, all of which come from the
    // same quad.
    if (!splash->panel_pipeline) splash->panel_pipeline = splash_pipeline(image);
    begin_keeping_pass(image);
    splash_draw(splash, splash->panel_pipeline, SPLASH_PANEL_WIDTH, SPLASH_PANEL_HEIGHT, SPLASH_PANEL_SCALE);
    gpu_end_pass();
    XrPose pose;
    memcpy(pose.orientation, splash->panel_orientation, sizeof pose.orientation);
    memcpy(pose.position, splash->panel_position, sizeof pose.position);
    xr_quad_submit(xr, quad, &pose, SPLASH_PANEL_WIDTH_M, SPLASH_PANEL_HEIGHT_M, SPLASH_PANEL_ORDER);
}

u32 splash_frame(Splash* splash, f32 dt, u32 loading, XrContext* xr, u32 width, u32 height) {
    QV_ASSERT(is_main_thread());
    if (!splash->active) return 0;
    if (splash_alpha_step(splash, dt, loading) == SPLASH_STATE_DONE) {
        // Logged before splash_destroy, which zeroes both counters.
        QV_LOG_INFO("engine", "splash: done after % s",
                    fmt_arg_f64_exact((f64)splash->seconds_shown + splash->seconds_faded, 3));
        splash_destroy(splash, xr);
        return 0;
    }
    // The mark's pixels are copied to the GPU in this frame; it draws from the next one on.
    if (!gpu_texture_ready(splash_mark_texture(splash))) return 1;
    // While a session runs the window gets no splash, even in frames where the panel cannot be
    // drawn yet.
    if (xr && xr_session_running(xr)) {
        splash_xr_panel(splash, xr);
        return 1;
    }
    // Without a window surface the splash still counts as running, and its timing has already
    // advanced above.
    if (!width || !height) return 1;
    if (!splash->window_pipeline) splash->window_pipeline = splash_pipeline(0);
    begin_keeping_pass(0);
    splash_draw(splash, splash->window_pipeline, width, height, SPLASH_WINDOW_SCALE);
    gpu_end_pass();
    return 1;
}

// Each handle is tested first and the record is zeroed at the end, so it can be called on an
// inactive splash or a second time, as when shutdown follows a finished fade.
void splash_destroy(Splash* splash, XrContext* xr) {
    if (splash->window_pipeline) gpu_destroy_pipeline(splash->window_pipeline);
    if (splash->panel_pipeline) gpu_destroy_pipeline(splash->panel_pipeline);
    if (splash->mark_texture) gpu_destroy_texture(splash->mark_texture);
    if (xr && splash->xr_quad_plus_one) xr_quad_destroy(xr, (i32)splash->xr_quad_plus_one - 1);
    memset(splash, 0, sizeof *splash);
}
