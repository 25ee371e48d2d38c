// video_render.cpp: the video programs' pipelines, the colour and world blocks, the fitted
// rectangle and the screen, world and UI draws.
#include "engine/video/play/video_render.h"

#include <string.h>

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_pipeline.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_sample_count.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Turns a video's current picture into GPU draws. Pipelines are built for the targets they draw
// to, uniform blocks carry colour and placement, and the screen, world and UI paths share one test
// of whether a surface can be drawn. The screen and world paths set state and issue the draw
// themselves, while the UI path only fills a record for another system to draw. For a renderer,
// the screen and world draws are hooked to three phases, each with a scan for a matching surface
// as its condition. A built flag beside each pipeline handle decides what may be drawn or
// destroyed.
GpuPipelineDesc* gpu_shader_video_blit(void);
GpuPipelineDesc* gpu_shader_video_world(void);
GpuPipelineDesc* gpu_shader_ui_video(void);

static const f32 k_white[4] = {1, 1, 1, 1};

// ---- Pipelines ----

static GpuPipeline video_build(u32 index, RendererState* renderer, GpuRenderTarget output_target, u32 async) {
    // Indexed by pipeline number: screen under, screen over, world. The UI pipeline's number 3
    // lies past the end, so its branch must come before the lookup.
    static const u32 k_phases[3] = {RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_OVERLAY, RENDERER_PHASE_HDR_TRANSPARENT};
    // The descriptor is copied, so the edits below stay in d and do not reach the one the shader
    // function points at.
    GpuPipelineDesc d = index == VIDEO_PIPELINE_WORLD ? *gpu_shader_video_world()
                        : index == VIDEO_PIPELINE_UI  ? *gpu_shader_ui_video()
                                                      : *gpu_shader_video_blit();
    d.cull_mode = GPU_CULL_NONE;
    d.blend.enabled = 1;
    // Colour is weighted by source alpha, but alpha itself by one, so coverage adds up: alpha 0.25
    // over 0.5 gives 0.25 + 0.75 * 0.5 = 0.625.
    d.blend.src_factor = GPU_BLEND_SRC_ALPHA;
    d.blend.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.blend.op = GPU_BLEND_OP_ADD;
    d.blend.src_factor_alpha = GPU_BLEND_ONE;
    d.blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.blend.op_alpha = GPU_BLEND_OP_ADD;
    d.independent_blend = 0;
    d.compile_async = async;
    d.depth_write = 0;
    if (index == VIDEO_PIPELINE_UI) {
        d.depth_test = 0;
        d.no_depth = 1;
        if (output_target) {
            // An output target fixes the format; without one the attachment count and format stay
            // as the shader's descriptor has them.
            d.color_attachment_count = 1;
            d.color_formats[0] = gpu_get_render_target_format(output_target, 0);
        }
    } else if (renderer) {
        // The renderer fills in the targets of the phase this pipeline is recorded in. The depth
        // test is chosen after it so that the choice here is the last word: world quads are
        // tested, screen pictures are not.
        renderer_pipeline_targets(renderer, k_phases[index], &d);
        d.depth_test = index == VIDEO_PIPELINE_WORLD;
        // A fragment passes when its depth is larger than the stored one, which fits a depth
        // buffer where nearer means larger.
        if (index == VIDEO_PIPELINE_WORLD) d.depth_compare = GPU_COMPARE_GREATER;
    } else {
        // Without a renderer only the screen pipelines exist, for one sRGB colour target.
        if (index == VIDEO_PIPELINE_WORLD) return 0;
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
        d.no_depth = 1;
        d.depth_test = 0;
    }
    // A zero handle is how a failure reaches the callers, which derive the built flag from it.
    return gpu_make_pipeline(&d);
}

// Clears the set without destroying what it held, so a set in use must go through
// video_render_destroy first. With neither a renderer nor an output target nothing is built, and
// the draws then refuse on the built flags. One failed pipeline does not stop the others.
void video_render_init(VideoRenderPipelines* p, RendererState* renderer, GpuRenderTarget output_target) {
    *p = {};
    if (!renderer && !output_target) return;
    // The world pipeline never exists without a renderer, so a failure in the quiet pair shows
    // only as a built flag of 0.
    static const u32 k_logged[2] = {VIDEO_PIPELINE_SCREEN_OVER, VIDEO_PIPELINE_UI};
    static const u32 k_quiet[2] = {VIDEO_PIPELINE_SCREEN_UNDER, VIDEO_PIPELINE_WORLD};
    for (u32 index : k_logged) {
        if (index == VIDEO_PIPELINE_UI && !output_target && !renderer) continue;
        p->pipelines[index] = video_build(index, renderer, output_target, 0);
        p->built[index] = p->pipelines[index] != 0;
        if (!p->built[index]) QV_LOG_ERROR("video", "video: pipeline % failed to build", index);
    }
    for (u32 index : k_quiet) {
        p->pipelines[index] = video_build(index, renderer, output_target, 0);
        p->built[index] = p->pipelines[index] != 0;
    }
}

// Goes by the built flags, and clears the set at the end so that a second call does nothing. The
// sample-count stages rely on this when they destroy a pending set that may be empty.
void video_render_destroy(VideoRenderPipelines* p) {
    for (u32 i = 0; i < 4; i++) {
        if (p->built[i]) gpu_destroy_pipeline(p->pipelines[i]);
    }
    *p = {};
}

// Ownership of the handles moves, so the source is cleared and not destroyed; otherwise both sets
// would destroy the same pipeline. A slot that was not built in the source keeps its old pipeline,
// so a failed rebuild does not stop the drawing.
void video_render_adopt(VideoRenderPipelines* into, VideoRenderPipelines* from) {
    for (u32 i = 0; i < 4; i++) {
        if (!from->built[i]) continue;
        if (into->built[i]) gpu_destroy_pipeline(into->pipelines[i]);
        into->pipelines[i] = from->pipelines[i];
        into->built[i] = 1;
    }
    *from = {};
}

// The pointer leads into the system itself: it sees later rebuilds and ends with video_destroy.
const VideoRenderPipelines* video_render_pipelines(VideoSystem* system) {
    return system ? &system->pipelines : nullptr;
}

// The result indexes both pipelines and built. A nonzero layer counts as over here, but the
// feature's passes compare the layer with exactly 0 or 1, so only those two values are drawn
// through the renderer.
u32 video_surface_pipeline_index(const VideoSurfaceDesc* desc) {
    if (desc->kind == VIDEO_SURFACE_WORLD) return VIDEO_PIPELINE_WORLD;
    if (desc->kind == VIDEO_SURFACE_UI) return VIDEO_PIPELINE_UI;
    return desc->layer ? VIDEO_PIPELINE_SCREEN_OVER : VIDEO_PIPELINE_SCREEN_UNDER;
}

// ---- Blocks and placement ----

static bool video_all_zero(const f32* v, u32 n) {
    for (u32 i = 0; i < n; i++) {
        // Negative zero compares equal and counts as zero; a NaN does not.
        if (v[i] != 0.0f) return false;
    }
    return true;
}

// Repacks the picture's texture and colour constants for the fragment stage. The block is uploaded
// as raw bytes, so its fields must keep the places the header's static assert fixes.
void video_colour_block(VideoColourBlock* out, const VideoPicture* pic, const f32 tint[4]) {
    *out = {};
    memcpy(out->uv_scale, pic->uv_scale, sizeof out->uv_scale);
    memcpy(out->uv_offset, pic->uv_offset, sizeof out->uv_offset);
    memcpy(out->uv_scale_2, pic->uv_scale_2, sizeof out->uv_scale_2);
    memcpy(out->uv_offset_2, pic->uv_offset_2, sizeof out->uv_offset_2);
    // A missing tint and an all-zero one both become white, so a zeroed description still shows
    // its picture. A tint of 0, 0, 0, 0 therefore cannot hide a surface, while 1, 1, 1, 0 is
    // passed on with its zero alpha.
    memcpy(out->tint, !tint || video_all_zero(tint, 4) ? k_white : tint, sizeof out->tint);
    const VideoColour* c = &pic->colour;
    out->y_offset = c->y_offset;
    out->y_scale = c->y_scale;
    out->c_scale = c->c_scale;
    out->cr_r = c->cr_r;
    out->cb_g = c->cb_g;
    out->cr_g = c->cr_g;
    out->cb_b = c->cb_b;
    // Only the value 1 sets the flag; another nonzero value gives 0.
    out->flag = pic->shader_flag == 1 ? 1.0f : 0.0f;
}

// The description's rect holds left, top, right and bottom as fractions of the target, not a
// corner and a size. Four zeros stand for the whole target. Values are not clamped, so a rectangle
// may reach past the edges.
bool video_surface_rect(const VideoSurfaceDesc* desc, u32 w, u32 h, u32 pw, u32 ph, f32 out[4]) {
    static const f32 k_whole[4] = {0, 0, 1, 1};
    const f32* r = video_all_zero(desc->rect, 4) ? k_whole : desc->rect;
    f32 left = (f32)w * r[0], top = (f32)h * r[1], right = (f32)w * r[2], bottom = (f32)h * r[3];
    // Written as negated comparisons so that a NaN edge is refused along with empty and reversed
    // rectangles.
    if (!(right > left) || !(bottom > top)) return false;
    // Fitting shrinks one axis around the rectangle's centre and never enlarges. A picture without
    // a size skips it, which also keeps the aspect from dividing by zero.
    if (!desc->stretch && pw && ph) {
        f32 rw = right - left, rh = bottom - top, aspect = (f32)pw / (f32)ph;
        // A 1000 x 500 rectangle has ratio 2 and a 1600 x 900 picture about 1.778, so half is 500
        // * 1.778 * 0.5, about 444, and the picture runs from about 56 to 944 at full height.
        if (rw / rh > aspect) {
            f32 cx = (left + right) * 0.5f, half = rh * aspect * 0.5f;  // pillarbox
            left = cx - half;
            right = cx + half;
        } else if (rw / rh < aspect) {
            // A 2:1 picture in a 1000 x 1000 rectangle gives half = 1000 / 2 * 0.5 = 250, so it
            // runs from 250 to 750 at full width.
            f32 cy = (top + bottom) * 0.5f, half = rw / aspect * 0.5f;  // letterbox
            top = cy - half;
            bottom = cy + half;
        }
    }
    out[0] = left;
    out[1] = top;
    out[2] = right;
    out[3] = bottom;
    return true;
}

// The output must not overlap either input, as its elements are written while the inputs are still
// being read.
static void video_mat4_mul(f32* out, const f32* a, const f32* b) {
    // Column-major: out = a * b.
    for (u32 c = 0; c < 4; c++) {
        for (u32 r = 0; r < 4; r++) {
            f32 s = 0;
            // For column 3, row 0 this sums a[0] * b[12] + a[4] * b[13] + a[8] * b[14] + a[12] *
            // b[15] into out[12].
            for (u32 k = 0; k < 4; k++) s += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = s;
        }
    }
}

// Expects 16 floats for one view and 32, one matrix after the other, for two or more; views past
// the second are not used.
void video_world_block(VideoWorldBlock* out, const VideoSurfaceDesc* desc, const f32* view_proj, u32 view_count) {
    static const f32 k_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // An affine transform has 1 in its last element, so 0 there is taken as a transform that was
    // not set, and its other elements are ignored.
    const f32* model = desc->transform[15] == 0.0f ? k_identity : desc->transform;
    video_mat4_mul(out->clip_from_model[0], view_proj, model);
    if (view_count >= 2) {
        video_mat4_mul(out->clip_from_model[1], view_proj + 16, model);
    } else {
        // The callers do not clear the block, so without this copy the second matrix would be
        // uploaded uninitialised.
        memcpy(out->clip_from_model[1], out->clip_from_model[0], sizeof out->clip_from_model[1]);
    }
}

// ---- Draws ----

// The surface's picture when it can be drawn with pipeline `index`.
static bool video_drawable(const VideoSurface* s, const VideoRenderPipelines* p, u32 index, VideoPicture* pic) {
    // These tests come before the player is asked, so pic stays unwritten when they fail. Callers
    // may read it only after a true result.
    if (!s || !s->valid || !s->visible || !s->player || !p || !p->built[index]) return false;
    video_player_picture(pic, s->player);
    return pic->valid && pic->luma && pic->chroma;
}

static void video_bind_planes(const VideoPicture* pic, GpuBindings* b) {
    *b = {};
    // The order is what the shaders sample by: luma in slot 0, chroma in slot 1.
    b->texture_count = 2;
    b->textures[0] = gpu_handle32(pic->luma);
    b->textures[1] = gpu_handle32(pic->chroma);
}

// The tests and the placement come before the first GPU call, so a false result leaves the pass's
// state untouched.
bool video_draw_screen_surface(const VideoSurface* s, const VideoRenderPipelines* p, u32 w, u32 h) {
    if (!s || s->desc.kind != VIDEO_SURFACE_SCREEN) return false;
    u32 index = video_surface_pipeline_index(&s->desc);
    VideoPicture pic;
    if (!video_drawable(s, p, index, &pic)) return false;
    f32 r[4];
    if (!video_surface_rect(&s->desc, w, h, pic.width, pic.height, r)) return false;
    // The rectangle is applied through the viewport, which takes a corner and a size: edges 250
    // and 750 become y 250 and height 500.
    GpuViewport viewport = {r[0], r[1], r[2] - r[0], r[3] - r[1], 0.0f, 1.0f};
    gpu_set_viewports(&viewport, 1);
    gpu_apply_pipeline(p->pipelines[index]);
    VideoColourBlock block;
    video_colour_block(&block, &pic, s->desc.tint);
    gpu_apply_uniform_data(0, &block, sizeof block);
    GpuBindings b;
    video_bind_planes(&pic, &b);
    gpu_apply_bindings(&b);
    // Three vertices with no vertex buffer bound; the viewport set above places them.
    gpu_draw(3, 1);
    // Puts back a viewport over the whole target for the pass's next draw. It is made from w and
    // h, so the caller must pass the target's full size.
    GpuViewport whole = {0, 0, (f32)w, (f32)h, 0.0f, 1.0f};
    gpu_set_viewports(&whole, 1);
    return true;
}

// Refuses other kinds of surface itself, so the world pass can hand it a video's surfaces without
// sorting them first.
bool video_draw_world_surface(const VideoSurface* s, const VideoRenderPipelines* p, const f32* view_proj,
                              u32 view_count) {
    if (!s || s->desc.kind != VIDEO_SURFACE_WORLD || !view_proj) return false;
    VideoPicture pic;
    if (!video_drawable(s, p, VIDEO_PIPELINE_WORLD, &pic)) return false;
    gpu_apply_pipeline(p->pipelines[VIDEO_PIPELINE_WORLD]);
    VideoWorldBlock world;
    video_world_block(&world, &s->desc, view_proj, view_count);
    // The world block takes slot 0 here and the colour block moves to slot 1, while in the screen
    // draw the colour block is in slot 0.
    gpu_apply_uniform_data(0, &world, sizeof world);
    VideoColourBlock block;
    video_colour_block(&block, &pic, s->desc.tint);
    gpu_apply_uniform_data(1, &block, sizeof block);
    GpuBindings b;
    video_bind_planes(&pic, &b);
    gpu_apply_bindings(&b);
    gpu_draw(6, 1);
    return true;
}

// A null system, a dead handle and an unknown id all end as a failed lookup, and the record stays
// zero.
void video_surface_ui_draw(VideoUiDraw* out, VideoSystem* system, VideoHandle video, u32 id) {
    *out = {};
    const VideoSurface* s = video_surface_find(system, video, id);
    VideoPicture pic;
    if (!s || s->desc.kind != VIDEO_SURFACE_UI || !video_drawable(s, &system->pipelines, VIDEO_PIPELINE_UI, &pic))
        return;
    // The record only points at the block, so it cannot live on this function's stack. The record
    // must be used before the temporary arena is reset.
    VideoColourBlock* block = arena_push_type(thread_temp_arena(), VideoColourBlock);
    video_colour_block(block, &pic, s->desc.tint);
    out->pipeline = system->pipelines.pipelines[VIDEO_PIPELINE_UI];
    out->uniforms = block;
    out->uniform_size = sizeof *block;
    video_bind_planes(&pic, &out->bindings);
}

// ---- A surface without a video system ----

void video_surface_init_overlay(VideoSurface* surface, VideoRenderPipelines* pipelines, RendererState* renderer) {
    *surface = {};
    // No output target is passed, so without a renderer nothing is built and the surface stays
    // zeroed, which the draws refuse.
    video_render_init(pipelines, renderer, 0);
    if (!pipelines->built[VIDEO_PIPELINE_SCREEN_OVER]) return;
    // Nothing is drawn until video_surface_set_player supplies a player. The rect left at zero
    // means the whole target.
    surface->valid = surface->visible = surface->id = 1;
    surface->desc.kind = VIDEO_SURFACE_SCREEN;
    surface->desc.layer = 1;
}

// Only the pointer is kept: the player must outlive its use here, or be replaced by null, which
// stops the drawing.
void video_surface_set_player(VideoSurface* surface, VideoPlayer* player) {
    if (surface) surface->player = player;
}

// The values are fractions of the target. Four zeros select the whole target, not an empty area.
void video_surface_set_rect_values(VideoSurface* surface, f32 x0, f32 y0, f32 x1, f32 y1) {
    if (!surface) return;
    surface->desc.rect[0] = x0;
    surface->desc.rect[1] = y0;
    surface->desc.rect[2] = x1;
    surface->desc.rect[3] = y1;
}

void video_surface_set_stretch(VideoSurface* surface, u32 stretch) {
    if (surface) surface->desc.stretch = stretch ? 1 : 0;
}

void video_surface_release(VideoSurface* surface, VideoRenderPipelines* pipelines) {
    if (pipelines) video_render_destroy(pipelines);
    if (surface) *surface = {};
}

// ---- The renderer feature ----

bool video_feature_has_surface(VideoSystem* system, u32 kind, u32 layer) {
    // A null system ends the loop at once and answers false. The test does not ask whether a
    // picture is ready, so a phase may run in which the draws still refuse.
    for (u32 i = 0; system && i < system->videos.count; i++) {
        const VideoEntry* e = &system->videos.entries[i];
        if (!e->alive || !e->surfaces_bound) continue;
        for (u32 k = 0; k < e->surface_count; k++) {
            const VideoSurface* s = &e->surfaces[k];
            if (s->visible && s->player && s->desc.kind == kind &&
                (kind != VIDEO_SURFACE_SCREEN || s->desc.layer == layer))
                return true;
        }
    }
    return false;
}

// Surfaces draw in array order, so a later one covers an earlier one where they overlap. Closing a
// video moves the last entry into its place and can thereby change which video is on top.
static void video_feature_screens(RendererPhaseContext* context, VideoSystem* system, u32 layer) {
    for (u32 i = 0; i < system->videos.count; i++) {
        const VideoEntry* e = &system->videos.entries[i];
        for (u32 k = 0; e->alive && e->surfaces_bound && k < e->surface_count; k++) {
            if (e->surfaces[k].desc.kind == VIDEO_SURFACE_SCREEN && e->surfaces[k].desc.layer == layer)
                video_draw_screen_surface(&e->surfaces[k], &system->pipelines, context->width, context->height);
        }
    }
}

static void video_record_under(RendererState*, RendererPhaseContext* context, void* user) {
    video_feature_screens(context, (VideoSystem*)user, 0);
}

static void video_record_over(RendererState*, RendererPhaseContext* context, void* user) {
    video_feature_screens(context, (VideoSystem*)user, 1);
}

static void video_record_world(RendererState*, RendererPhaseContext* context, void* user) {
    VideoSystem* system = (VideoSystem*)user;
    // With several views this points at the first of the matrices lying one after another, as
    // video_world_block steps 16 floats on to reach the second.
    const f32* view_proj = context->view_count >= 2 ? &context->view_matrices[0][0] : context->view_proj;
    for (u32 i = 0; i < system->videos.count; i++) {
        const VideoEntry* e = &system->videos.entries[i];
        for (u32 k = 0; e->alive && e->surfaces_bound && k < e->surface_count; k++)
            video_draw_world_surface(&e->surfaces[k], &system->pipelines, view_proj, context->view_count);
    }
}

static int video_when_under(void* user) {
    return video_feature_has_surface((VideoSystem*)user, VIDEO_SURFACE_SCREEN, 0);
}

static int video_when_over(void* user) {
    return video_feature_has_surface((VideoSystem*)user, VIDEO_SURFACE_SCREEN, 1);
}

static int video_when_world(void* user) {
    return video_feature_has_surface((VideoSystem*)user, VIDEO_SURFACE_WORLD, 0);
}

int video_feature_sample_count(RendererState* renderer, u32 stage, u32, void* user) {
    VideoSystem* system = (VideoSystem*)user;
    if (!system->pipelines_built) return 1;
    if (stage == RENDERER_SAMPLE_COUNT_PREPARE) {
        // The scene pipelines again for the new count, compiled in the background; the old ones
        // keep drawing until the switch commits.
        video_render_destroy(&system->pending_pipelines);
        VideoRenderPipelines* p = &system->pending_pipelines;
        // The key is kept beside the pipelines built for it. Writing it to overlay_layout_key now
        // would tie the pipeline still in use to a layout it was not built for.
        system->pending_overlay_key = renderer_phase_layout_key(renderer, RENDERER_PHASE_OVERLAY);
        static const u32 k_scene[3] = {VIDEO_PIPELINE_SCREEN_UNDER, VIDEO_PIPELINE_WORLD, VIDEO_PIPELINE_SCREEN_OVER};
        // The UI pipeline is not in the list because it does not take its targets from the
        // renderer.
        for (u32 index : k_scene) {
            p->pipelines[index] = video_build(index, renderer, system->output_target, 1);
            p->built[index] = p->pipelines[index] != 0;
            renderer_sample_count_wait(renderer, p->pipelines[index]);
        }
    } else if (stage == RENDERER_SAMPLE_COUNT_COMMIT) {
        // If the overlay pipeline failed to build, the old one and its old key stay together, so
        // video_feature_prepare still sees a changed layout and tries again.
        if (system->pending_pipelines.built[VIDEO_PIPELINE_SCREEN_OVER])
            system->overlay_layout_key = system->pending_overlay_key;
        video_render_adopt(&system->pipelines, &system->pending_pipelines);
    } else {
        video_render_destroy(&system->pending_pipelines);
    }
    return 1;
}

// The layer 1 screen pipeline again once the output's overlay pass has another layout (another
// format, depth or view count): its pass refuses the one made for the output before.
static void video_feature_prepare(RendererState* renderer, RendererPrepareInfo*, void* user) {
    VideoSystem* system = (VideoSystem*)user;
    u64 key = renderer_phase_layout_key(renderer, RENDERER_PHASE_OVERLAY);
    if (!system->pipelines_built || key == system->overlay_layout_key) return;
    // Stored before the build, so a failed build is not repeated on each prepare but only when the
    // layout changes again.
    system->overlay_layout_key = key;
    VideoRenderPipelines* p = &system->pipelines;
    const u32 over = VIDEO_PIPELINE_SCREEN_OVER;
    if (p->built[over]) gpu_destroy_pipeline(p->pipelines[over]);
    p->pipelines[over] = video_build(over, renderer, system->output_target, 1);
    p->built[over] = p->pipelines[over] != 0;
}

// Must follow video_render_init: the key noted here is taken to describe the overlay pipeline just
// built, and with a wrong one the first prepare would build it again.
u32 video_feature_attach(VideoSystem* system) {
    system->overlay_layout_key = renderer_phase_layout_key(system->renderer, RENDERER_PHASE_OVERLAY);
    RendererFeatureDesc d = {};
    d.name = "video";
    d.user = system;
    // The phases here must agree with k_phases in video_build, since each pipeline is built for
    // the targets of the phase that records it.
    d.record[RENDERER_PHASE_HDR_OPAQUE] = video_record_under;
    d.record_when[RENDERER_PHASE_HDR_OPAQUE] = video_when_under;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = video_record_world;
    d.record_when[RENDERER_PHASE_HDR_TRANSPARENT] = video_when_world;
    d.record[RENDERER_PHASE_OVERLAY] = video_record_over;
    d.record_when[RENDERER_PHASE_OVERLAY] = video_when_over;
    d.sample_count = video_feature_sample_count;
    d.prepare = video_feature_prepare;
    return renderer_attach_feature(system->renderer, &d);
}
