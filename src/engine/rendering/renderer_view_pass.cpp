// renderer_view_pass.cpp: view passes, drawing instance lists into them, their pipelines per
// pass layout, the view's scene parameters, readiness and the view queries.
#include "engine/rendering/renderer_view_pass.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Draws lists of submesh instances into passes that the caller opens with its own attachments and
// camera, apart from the renderer's own passes. Beginning a view pass stores its layout, and
// pipelines are then looked up or made to fit that layout. A draw call turns handles into items,
// sorts them by a 64-bit key, uploads the view's scene and lighting blocks and issues one
// instanced draw per run of neighbouring slots. Pipelines may still be compiling when asked for,
// so callers can ask beforehand whether a list is ready. All of it shares the state behind
// r->view_pass, which must be initialised before a pass is opened.
#define TAG RENDERER_LOG_TAG

static RendererViewPassState* vp(RendererState* r) {
    return r->view_pass;
}

void renderer_view_pass_init(RendererState* r) {
    r->view_pass = (RendererViewPassState*)r->allocator.alloc(r->allocator.user, sizeof(RendererViewPassState), 16, 1);
    // Zero is the working start state: no pass open, no depth pipelines, a capacity of 0 that the
    // first insertion turns into 8, and no error logged yet.
    memset(r->view_pass, 0, sizeof *r->view_pass);
}

// Destroys just the generic depth pipelines, which this state owns. Those made by
// renderer_view_pipeline are stored with their table entry and are not touched here. A second call
// finds a null state and returns.
void renderer_view_pass_release(RendererState* r) {
    RendererViewPassState* s = vp(r);
    if (!s) return;
    for (u32 i = 0; i < s->depth_count; i++) gpu_destroy_pipeline(s->depth_pipelines[i].pipeline);
    s->depth_count = 0;
    r->view_pass = nullptr;  // the record lives in the shared arena
}

// Clears the once-a-frame mark, so that renderer_resolve_depth does its work again in the new
// frame. Does nothing while there is no state.
void renderer_view_pass_frame(RendererState* r) {
    if (vp(r)) vp(r)->depth_resolved = 0;
}

// ---- Open and close ----

static bool renderer_owns_pass_at(i32 phase) {
    // The listed phases lie between the renderer's passes, so a view pass can open there. Any
    // other phase in range counts as owned, so a new phase refuses view passes until it is listed.
    // Values out of range, such as -1, count as not owned.
    switch (phase) {
        case RENDERER_PHASE_BEFORE_TRANSPARENT:
        case RENDERER_PHASE_AFTER_RESOLVE:
        case RENDERER_PHASE_AFTER_SHADOWS:
        case RENDERER_PHASE_AFTER_DEPTH_PREPASS:
        case RENDERER_PHASE_BEFORE_RESOLVE:
        case RENDERER_PHASE_BEFORE_SHADOWS:
            return false;
        default:
            return phase >= 0 && phase < RENDERER_PHASE_COUNT;
    }
}

// Passes do not nest. The layout is copied into the state before the pass begins, because each
// pipeline lookup until renderer_end_view_pass reads it from there; it must describe the same
// attachments as the pass.
void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererPassLayout* layout) {
    renderer_rule_main_record(r, "renderer_begin_view_pass", true);
    QV_ASSERTF(!renderer_owns_pass_at(r->recording_phase),
               "renderer_begin_view_pass: the renderer's pass is open at this stage");
    RendererViewPassState* s = vp(r);
    QV_ASSERTF(!s->pass_open, "renderer_begin_view_pass: a view pass is already open");
    s->layout = *layout;
    // Kept so that renderer_end_view_pass can put it back; within the pass, material rows are
    // resolved for the renderer's current render mode.
    s->saved_draw_mode = s->draw_mode;
    s->draw_mode = r->render_mode;
    s->pass_open = 1;
    renderer_draw_pass_begin(r, pass);
}

void renderer_end_view_pass(RendererState* r) {
    RendererViewPassState* s = vp(r);
    QV_ASSERTF(s->pass_open, "renderer_end_view_pass: no view pass open");
    gpu_end_pass();
    s->draw_mode = s->saved_draw_mode;
    s->pass_open = 0;
}

// ---- Pipelines per layout ----

static void fit_to_layout(RendererState* r, const RendererPassLayout* l, GpuPipelineDesc* d, bool depth_only) {
    // A pipeline must agree with the attachments of the pass it is used in, so the layout replaces
    // what the source description says about them.
    renderer_pipeline_apply_layout(r, l, d);
    d->color_attachment_count = l->color_count;
    // The attachment count stays that of the layout even for a depth-only pipeline; it is the
    // colour writes that are turned off.
    if (depth_only || !l->color_count) d->color_write_disabled = 1;
    d->vs_uses_bindless = 1;
    renderer_pipeline_set_view_count(d, l->view_count);
}

// Returns the table row's pipeline refitted to the current layout, making it on first use. It
// reads the layout from the state, so that must be set first. The result is 0 for a row out of
// range or an entry without a source description.
GpuPipeline renderer_view_pipeline(RendererState* r, u32 row, u32 depth_variant) {
    RendererPipelineEntry* e = row < r->pipeline_count ? &r->pipeline_table[row] : nullptr;
    if (!e || !e->source) return 0;
    const RendererPassLayout* l = &vp(r)->layout;
    // The second argument keeps apart the pipelines one layout can have: 2 for colour, 3 for the
    // material's depth variant, and 1 for the generic depth pipeline, which has its own list.
    u64 key = renderer_pass_layout_hash(l, depth_variant ? 3 : 2);
    if (GpuPipeline found = renderer_pipeline_find_variant(e, key)) return found;
    GpuPipelineDesc d = *e->source;
    // The suffixed label is built from the description, so an unnamed one borrows the entry's name
    // first.
    if (!d.debug_label && !d.name) d.name = e->name;
    d.debug_label = renderer_suffixed_label(r, &d, depth_variant ? "view_depth" : "view");
    fit_to_layout(r, l, &d, depth_variant != 0);
    // The handle is stored at once, while compilation may still run. Later calls then find it
    // instead of starting another compile, and users must check its status before drawing.
    d.compile_async = 1;
    GpuPipeline p = gpu_make_pipeline(&d);
    renderer_pipeline_add_variant(r, e, key, p);
    return p;
}

// One depth pipeline per layout, shared by all materials that need no shader of their own for
// depth. Returns 0 when the built-in description is not available, and the draw loop then leaves
// those items out.
GpuPipeline renderer_view_depth_pipeline(RendererState* r) {
    RendererViewPassState* s = vp(r);
    u64 key = renderer_pass_layout_hash(&s->layout, 1);
    for (u32 i = 0; i < s->depth_count; i++)
        if (s->depth_pipelines[i].key == key) return s->depth_pipelines[i].pipeline;
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc("standard_static_depth", &d)) return 0;
    fit_to_layout(r, &s->layout, &d, true);
    d.depth_test = d.depth_write = 1;
    // The greater depth value wins, so the pass needs reversed depth, with nearer surfaces at
    // larger values.
    d.depth_compare = GPU_COMPARE_GREATER;
    GpuPipeline p = gpu_make_pipeline(&d);
    if (s->depth_count == s->depth_capacity) {
        // Room grows 8, 16, 32 and so on. The first growth passes a null pointer, so the
        // allocator's realloc must accept one.
        u32 cap = s->depth_capacity ? s->depth_capacity * 2 : 8;
        s->depth_pipelines = (RendererLayoutPipeline*)r->allocator.realloc(
            r->allocator.user, s->depth_pipelines, (u64)cap * sizeof(RendererLayoutPipeline), 0);
        s->depth_capacity = cap;
    }
    s->depth_pipelines[s->depth_count++] = {key, p};
    return p;
}

// ---- Views ----

const RendererViewParams* renderer_frame_view_block(RendererState* r) {
    // Null until the frame lists exist, so callers must test the result.
    return r->frame_lists ? &r->frame_lists->view_block : nullptr;
}

const Camera* renderer_view_camera(RendererState* r, u32 i) {
    // Per-view cameras exist for multi-view rendering alone: with a view count of 1 even index 0
    // gives null. The second bound on i is the two cameras read here, whatever the view count.
    if (!r->frame_lists || r->view_count < 2 || i >= r->view_count || i >= 2) return nullptr;
    return &r->frame_lists->view_cameras[i];
}

u32 renderer_view_count(const RendererState* r) {
    return r->view_count;
}

// Compares the bytes of both matrices, jittered and unjittered, so the smallest difference makes
// it another view. Without frame lists no view is the main one.
bool renderer_view_is_main(const RendererViewParams* v, RendererState* r) {
    const RendererViewParams* m = renderer_frame_view_block(r);
    return m && memcmp(v->view_proj, m->view_proj, 64) == 0 &&
           memcmp(v->view_proj_unjittered, m->view_proj_unjittered, 64) == 0;
}

// Collects, as a bit set, the render modes in which instances with this mask may be drawn. Bits 3
// to 5 stand for the three view pipelines and add those pipelines' modes; the other bits (0xC7),
// or an empty mask, add the renderer's own mode. So 0x08 gives the modes of view pipeline 0 alone,
// and 0x09 adds the current one.
u32 renderer_draw_modes(RendererState* r, u8 mask) {
    u32 modes = 0;
    for (u32 v = 0; v < 3; v++)
        if ((mask >> (v + 3) & 1u) && r->view_pipelines[v]) modes |= r->view_pipelines[v]->render_modes;
    if (!mask || (mask & 0xC7u)) modes |= 1u << r->render_mode;
    return modes;
}

static void put_u32(u8* out, u32 at, u32 v) {
    memcpy(out + at, &v, 4);
}
static void put_f32(u8* out, u32 at, f32 v) {
    memcpy(out + at, &v, 4);
}

// Starts from the frame's scene constants, so whatever is not view-dependent carries over, then
// overwrites the view's fields at fixed byte offsets. These offsets must match the shaders' scene
// block, whose last field written here ends at 864 + 16 = 880.
void renderer_view_scene_params(RendererState* r, const RendererDrawInstancesDesc* desc, u8 out[880]) {
    const RendererViewParams* v = desc->view;
    if (r->frame_lists)
        memcpy(out, r->frame_lists->scene_constants, RENDERER_SCENE_PARAMS_SIZE);
    else
        memset(out, 0, RENDERER_SCENE_PARAMS_SIZE);
    memcpy(out + 0, v->view_proj, 64);
    memcpy(out + 64, v->view, 64);
    memcpy(out + 128, v->view_proj_unjittered, 64);
    memcpy(out + 192, v->prev_view_proj, 64);
    memcpy(out + 256, v->position, 12);
    put_u32(out, 300, 0);
    put_u32(out, 308, (u32)v->width);
    put_u32(out, 312, (u32)v->height);
    put_f32(out, 316, v->near);
    put_f32(out, 320, v->far);
    u32 samples = vp(r)->layout.sample_count;
    // A layout may leave its sample count at 0, which means one sample; the shader gets 1.
    put_u32(out, 324, samples ? samples : 1);
    memcpy(out + 352, v->position, 12);
    put_u32(out, 364, 0);
    memcpy(out + 368, v->inv_view_proj_rotation, 64);
    // Camera-relative: the view without its translation, then the unjittered projection.
    f32 rot[16], rel[16];
    memcpy(rot, v->view, 64);
    // Matrices are stored by columns, so elements 12 to 14 are the translation. Clearing them
    // leaves the rotation, which suits positions already taken relative to the camera.
    rot[12] = rot[13] = rot[14] = 0.0f;
    rot[15] = 1.0f;
    mat4_mul(rel, v->proj_unjittered, rot);
    memcpy(out + 432, rel, 64);
    // The same three matrices as at offsets 0, 128 and 192; both sets must change together.
    memcpy(out + 656, v->view_proj, 64);
    memcpy(out + 720, v->view_proj_unjittered, 64);
    memcpy(out + 784, v->prev_view_proj, 64);
    const f32 no_override[4] = {2.0f, 1.0f, 1.0f, 0.0f};
    memcpy(out + 848, no_override, 16);
    memset(out + 864, 0, 16);
    // The copied constants hold texture indices that belong to the main frame. Any other view gets
    // the default texture and the fallback depth in their place, or the no-texture index when
    // there is none.
    if (!renderer_view_is_main(v, r)) {
        put_u32(out, 328, 1);
        put_u32(out, 272, r->default_textures[2] ? gpu_get_texture_srv_index(r->default_textures[2]) : 0xFFFFFFFFu);
        GpuTexture fallback = renderer_fallback_depth(r);
        put_u32(out, 276, fallback ? gpu_get_texture_srv_index(fallback) : RENDERER_NO_TEXTURE_INDEX);
    }
    // Covers a view without lights of its own. The lights branch writes offset 636 again and so
    // has to repeat the test.
    if (desc->no_ambient) put_f32(out, 636, 0.0f);
    if (const RendererViewLights* L = desc->lights) {
        // Kept finite at any EV100, as the frame's own lighting is.
        const f32 k = exposure_ev100_scale(L->ev100);
        // With a scale k of 1 the exposure is 1 / 1.2, about 0.833; doubling k halves it.
        f32 exposure = exposure_finite(1.0f / (1.2f * k));
        put_f32(out, 304, exposure);
        put_u32(out, 332, 0);
        // Lights past the fourth are ignored. Records of 32 bytes start at 496, so four end at 496
        // + 4 * 32 = 624, where the ambient colour begins; a fifth would overwrite it.
        u32 n = L->light_count < 4 ? L->light_count : 4;
        put_u32(out, 640, n);
        for (u32 i = 0; i < n; i++) {
            const RendererViewLight& l = L->lights[i];
            f32 len = sqrtf(l.direction[0] * l.direction[0] + l.direction[1] * l.direction[1] +
                            l.direction[2] * l.direction[2]);
            f32 rec[8] = {};
            for (u32 k = 0; k < 3; k++) {
                // A direction of zero length stays zero instead of dividing by zero.
                rec[k] = len > 0.0f ? l.direction[k] / len : 0.0f;
                rec[4 + k] = material_srgb_to_linear(l.color[k]);
            }
            // Here k is the exposure scale again, as the loop index that hid it is out of scope.
            // The value is the exposed intensity divided by pi: with k = 1 and an intensity of
            // 3.14159 it is about 0.833.
            rec[7] = exposure_finite(l.intensity / (1.2f * 3.14159265f * k));
            memcpy(out + 496 + 32 * i, rec, 32);
        }
        for (u32 k = 0; k < 3; k++) put_f32(out, 624 + 4 * k, material_srgb_to_linear(L->ambient_color[k]));
        put_f32(out, 636, desc->no_ambient ? 0.0f : exposure_finite(exposure * L->ambient_intensity));
    }
}

// ---- The view's lighting ----

static void lighting_word(u8* block, const char* part, u32 word, u32 value) {
    // Finds the part by name and writes one 32-bit word into it. An unknown name or a word past
    // the part's end writes nothing and reports nothing, so a misspelt name goes unnoticed. Word
    // 109, for instance, needs a part of at least 440 bytes.
    for (u32 i = 0; i < RENDERER_LIGHTING_PARTS; i++)
        if (!strcmp(renderer_lighting_parts[i].name, part) && word * 4 + 4 <= renderer_lighting_parts[i].size)
            memcpy(block + renderer_lighting_parts[i].offset + word * 4, &value, 4);
}

// Carries the float's bits, not its value: 1.0 becomes 0x3F800000, where a cast would give 1.
static u32 f32_word(f32 v) {
    u32 w;
    memcpy(&w, &v, 4);
    return w;
}

// Brings the frame's lighting up to date, copies it and changes words in the copy alone, so the
// main view's block stays as it was. When drawing, out is mapped upload memory, and this function
// only writes to it.
void renderer_view_lighting(RendererState* r, const RendererDrawInstancesDesc* d, u8 out[RENDERER_LIGHTING_SIZE]) {
    renderer_lighting_assemble(r);
    memcpy(out, r->lighting, RENDERER_LIGHTING_SIZE);
    // A view has none of the screen-space inputs of the main view's frame.
    lighting_word(out, "_QvAoInput", 0, 0xFFFFFFFFu);
    lighting_word(out, "_QvReflectionInput", 0, 0);
    lighting_word(out, "_QvClusters", 7, 0);
    lighting_word(out, "_QvDecals", 2, 0);
    lighting_word(out, "_QvAerialPerspective", 3, 0);
    lighting_word(out, "_QvClouds", 109, 0);
    lighting_word(out, "_QvFogInput", 7, 0);
    if (d->no_shadows) lighting_word(out, "_QvShadowInput", 86, 0);
    if (d->no_ambient) {
        lighting_word(out, "_QvAmbientInput", 0, 0xFFFFFFFFu);
        for (u32 w = 1; w < 8; w++) lighting_word(out, "_QvAmbientInput", w, 0);
        lighting_word(out, "_QvFogInput", 6, 0);
    }
    // Lights given with the view replace the frame's environment, so ambient, shadow, cloud shadow
    // and fog words that describe the main scene are overwritten, whatever the no_ambient and
    // no_shadows flags say.
    if (const RendererViewLights* L = d->lights) {
        lighting_word(out, "_QvAmbientInput", 0, 0xFFFFFFFFu);
        for (u32 w = 1; w <= 3; w++) lighting_word(out, "_QvAmbientInput", w, 0);
        lighting_word(out, "_QvShadowInput", 86, 0);
        lighting_word(out, "_QvCloudShadow", 3, 0);
        lighting_word(out, "_QvFogInput", 6, 0);
        lighting_word(out, "_QvExposureInput", 0, 0);
        // The shader reads the word as a float: an EV100 of 3 gives 1.2 * 8 = 9.6.
        lighting_word(out, "_QvExposureInput", 1, f32_word(exposure_finite(1.2f * exp2f(L->ev100))));
    }
}

// ---- Drawing ----

namespace {

// One pass of one instance, ready for sorting. The first index is held per item because mirrored
// instances do not use their template's own.
struct DrawItem {
    u64 key;
    u32 slot;
    u32 row;  // all ones: the generic depth pipeline
    u32 first_index;
    u32 index_count;
    u64 material;
    u32 depth_variant;
};

constexpr u32 kGenericDepth = 0xFFFFFFFFu;

// Tests the box corner that lies farthest along each plane's normal; if even that one is behind,
// the whole box is. Bounds are minimum then maximum. For the plane (1, 0, 0, -5) and a box from x
// = 1 to 3, the corner x = 3 is less than 5, so the box is outside. A box outside near a frustum
// corner can still pass, which costs a draw but loses nothing visible.
bool box_outside(const f32* planes, u32 count, const f32 b[6]) {
    for (u32 p = 0; p < count; p++) {
        const f32* pl = planes + 4 * p;
        f32 x = pl[0] > 0 ? b[3] : b[0], y = pl[1] > 0 ? b[4] : b[1], z = pl[2] > 0 ? b[5] : b[2];
        if (pl[0] * x + pl[1] * y + pl[2] * z < -pl[3]) return true;
    }
    return false;
}

// Adding 16384 to the result gives 0 to 32767, which fits the 15 bits the keys reserve for it.
i32 clamp_order(i32 o) {
    return o < -16384 ? -16384 : (o > 16383 ? 16383 : o);
}

// The back-to-front key of a transparent instance in this view.
u64 depth_key(const RendererViewParams* v, const f32 b[6], i16 order, u32 unculled, u32 tpl) {
    f32 c[3] = {(b[0] + b[3]) * 0.5f, (b[1] + b[4]) * 0.5f, (b[2] + b[5]) * 0.5f};
    // View space looks down negative z, so -z is the distance in front of the camera. Centres
    // behind it count as 0, which keeps the float's sign bit clear for the key.
    f32 z = v->view[2] * c[0] + v->view[6] * c[1] + v->view[10] * c[2] + v->view[14];
    f32 depth = -z > 0.0f ? -z : 0.0f;
    u32 bits;
    memcpy(&bits, &depth, 4);
    // Bit 63 puts transparent items after the opaque ones, bit 62 puts unculled ones last, then
    // come the sort order and the depth. Bits of non-negative floats rise with their value, so
    // subtracting them sorts far before near: depth 2.0 gives 0x3FFFFFFF and depth 1.0 gives
    // 0x407FFFFF, so 2.0 is drawn first.
    return 1ull << 63 | (u64)(unculled & 1u) << 62 | (u64)(clamp_order(order) + 16384) << 47 |
           (u64)((0x7FFFFFFFu - bits) & 0x7FFFFFFFu) << 16 | tpl;
}

struct Collector {
    RendererState* r;
    const RendererDrawInstancesDesc* d;
    DrawItem* items;
    u32 count;
    i32 override_row;
    // Writes without a bounds test; the caller must have made room for everything one instance can
    // add.
    void add(u64 key, u32 slot, u32 row, u32 first, const DrawTemplate* t, u32 depth_variant) {
        items[count++] = {key, slot, row, first, t->index_count, t->material, depth_variant};
    }
};

// Turns one handle into no, one or several draw items. Stale handles, hidden instances, those of
// other views and those outside the planes add nothing, so a list may hold them.
void collect(Collector* c, u64 handle) {
    RendererState* r = c->r;
    const RendererDrawInstancesDesc* d = c->d;
    const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, handle);
    // An empty mask means the first view bit; renderer_draw_instances_ready applies the same rule,
    // and the two must agree.
    u8 mask = d->view_mask ? d->view_mask : 1;
    if (!s || !(s->flags & INSTANCE_FLAG_VISIBLE) || !(s->view_mask & mask)) return;
    const DrawTemplate* t = renderer_draw_template(r, s->draw_template);
    if (!t) return;
    if (d->planes && box_outside(d->planes, d->plane_count, s->world_bounds)) return;
    u32 slot = handle_slot(handle);
    if (slot >= r->max_submesh_instances) return;
    bool transparent = s->flags & INSTANCE_FLAG_TRANSPARENT;
    if (d->mode == RENDERER_DRAW_DEPTH && transparent) return;
    u32 first = t->first_index;
    // An odd number of negative scales reverses the triangle winding, so such an instance takes
    // another index range from the geometry pool. A scale of (-1, 1, 1) does this, while (-1, -1,
    // 1) does not. Without such a range the instance is skipped.
    if (s->transform.scale[0] * s->transform.scale[1] * s->transform.scale[2] < 0.0f) {
        first = geometry_pool_find(r->geometry->pool, t->first_index);
        if (first == 0xFFFFFFFFu) return;
    }
    const RendererMaterial* m = renderer_material_record(r, t->material);
    u32 tpl = s->draw_template;
    i16 order = r->instances->bones[slot].sort_order;
    u64 dkey = transparent && d->mode != RENDERER_DRAW_DEPTH
                   ? depth_key(d->view, s->world_bounds, order,
                               r->instances->unculled_count ? renderer_instance_unculled(r, slot) : 0, tpl)
                   : tpl;
    // One item per instance whatever its pass mask. Transparent instances are sorted by template
    // here too, not by depth.
    if (d->mode == RENDERER_DRAW_OVERRIDE) {
        c->add((u64)(u32)c->override_row << 32 | tpl, slot, (u32)c->override_row, first, t, 0);
        return;
    }
    if (d->mode == RENDERER_DRAW_DEPTH) {
        // Such a material draws depth with its own pipeline, colour writes off. The added 1 keeps
        // its key above those of the generic pipeline, whose upper half is 0.
        if (m && m->skips_depth_prepass)
            c->add((u64)(t->pipeline_index + 1) << 32 | tpl, slot, t->pipeline_index, first, t, 1);
        else
            c->add(tpl, slot, kGenericDepth, first, t, 0);
        return;
    }
    bool extra = t->extra_pass_count && s->pass_mask > 1 && m;
    // All passes of the instance share one key, and the stable sorts then keep them in the order
    // added here, which is the material's own sequence. In that sequence 0 is the base pipeline
    // and q is extra pipeline q - 1.
    if (transparent && extra) {
        for (u32 p = 0; p <= m->extra_pass_count; p++) {
            u32 q = m->transparent_pass_seq[p];
            if (!(s->pass_mask >> p & 1u)) continue;
            c->add(dkey, slot, q ? m->extra_pipeline[q - 1] : t->pipeline_index, first, t, 0);
        }
        return;
    }
    // The opaque base key equals that of an extra pass with order 0, since 16384 << 48 is 1 << 62.
    if (s->pass_mask & 1u)
        c->add(transparent ? dkey : (1ull << 62 | (u64)t->pipeline_index << 32 | tpl), slot, t->pipeline_index, first,
               t, 0);
    if (!extra) return;
    for (u32 n = 0; n < m->extra_pass_count; n++) {
        if (!(s->pass_mask >> (n + 1) & 1u)) continue;
        u32 row = m->extra_pipeline[n];
        // Extra opaque passes sort around the base pass: order -1 falls below 1 << 62 and draws
        // earlier, order 1 draws later, and order 0 mixes with the base passes by row. The
        // largest, 32767 << 48, still stays under bit 63 and so before transparent items.
        u64 o = (u64)(clamp_order(m->extra_order[n]) + 16384);
        c->add(transparent ? dkey : (((o << 16 | row) << 32) | tpl), slot, row, first, t, 0);
    }
}

}  // namespace

// Feeds each uniform slot of the row by its semantic. With only_material set, just the draw
// parameters are sent, which is enough when the material changes while the pipeline stays applied.
void renderer_apply_pipeline_uniforms(RendererState* r, u32 row, const GpuUniformRef* scene,
                                      const GpuUniformRef* lighting, const RendererMaterial* m, u32 only_material) {
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, row);
    if (!e) return;
    u32 n = e->ub_count < MATERIAL_MAX_UB ? e->ub_count : MATERIAL_MAX_UB;
    for (u32 i = 0; i < n; i++) {
        u32 sem = e->ub_semantics[i];
        if (only_material && sem != MAT_UB_DRAW_PARAMS) continue;
        if (sem == MAT_UB_SCENE) gpu_apply_uniforms(e->ub_bindings[i], scene);
        if (sem == MAT_UB_LIGHTING) gpu_apply_uniforms(e->ub_bindings[i], lighting);
        if (sem == MAT_UB_NAMED)
            gpu_apply_uniform_data(e->ub_bindings[i],
                                   renderer_named_uniform_data(r, e->ub_name_hashes[i], e->ub_sizes[i]),
                                   e->ub_sizes[i]);
        if (sem == MAT_UB_DRAW_PARAMS) {
            const u32 words[4] = {m ? m->buffer_view.offset : 0, 0, 0, 0};
            gpu_apply_uniform_data(e->ub_bindings[i], words, 16);
        }
    }
}

// Collects, sorts, uploads and draws, in that order, inside an open view pass. An empty request
// returns silently; wrong use logs an error and draws nothing. The errors share one flag, so after
// the first the others stay quiet.
void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* d) {
    QV_ASSERTF(is_main_thread() && r->draw_frame, "renderer_draw_instances: main thread, from a record fn");
    RendererViewPassState* s = vp(r);
    if (!s->pass_open) {
        if (!s->warned) QV_LOG_ERROR(TAG, "renderer_draw_instances: no view pass open (renderer_begin_view_pass)");
        s->warned = 1;
        return;
    }
    if (!d || !d->view || !d->instances || !d->count) return;
    // The collection's room is sized by the mode: one it does not know would be sized as one and
    // filled as another.
    if (d->mode > RENDERER_DRAW_OVERRIDE) {
        if (!s->warned) QV_LOG_ERROR(TAG, "renderer_draw_instances: unknown draw mode %", d->mode);
        s->warned = 1;
        return;
    }
    i32 override_row = -1;
    if (d->mode == RENDERER_DRAW_OVERRIDE) {
        // The row is needed besides the handle, because uniforms and buffers are bound from the
        // table entry's semantics.
        for (u32 i = 0; i < r->pipeline_count && override_row < 0; i++)
            if (r->pipeline_table[i].pipeline == d->override_pipeline) override_row = (i32)i;
        if (override_row < 0) {
            if (!s->warned)
                QV_LOG_ERROR(TAG,
                             "renderer_draw_instances: the override pipeline was not made by "
                             "renderer_make_override_pipeline");
            s->warned = 1;
            return;
        }
    }
    Arena* temp = tctx_current()->temp[0];
    // Everything collected lives in this scope, so code added before temp_scope_end must not
    // return early.
    TempScope scope = temp_scope_begin(temp);
    // A material draw can add the base pass and four extra ones per instance, the other modes one.
    // A material with more extra passes would need more room here.
    u32 cap = d->count * (d->mode == RENDERER_DRAW_MATERIALS ? 5u : 1u);
    Collector c = {r, d, (DrawItem*)arena_push(temp, (u64)cap * sizeof(DrawItem), 8, 0), 0, override_row};
    for (u32 i = 0; i < d->count; i++) collect(&c, d->instances[i]);
    if (c.count) {
        // Stable by slot, then stable by key: key order, and slot order within a key.
        u32 n = c.count;
        u32* slots = (u32*)arena_push(temp, (u64)n * 4, 4, 0);
        u32* order = (u32*)arena_push(temp, (u64)n * 4, 4, 0);
        u32* slot_scratch = (u32*)arena_push(temp, (u64)n * 4, 4, 0);
        u32* order_scratch = (u32*)arena_push(temp, (u64)n * 4, 4, 0);
        u64* keys = (u64*)arena_push(temp, (u64)n * 8, 8, 0);
        u64* key_scratch = (u64*)arena_push(temp, (u64)n * 8, 8, 0);
        for (u32 i = 0; i < n; i++) {
            slots[i] = c.items[i].slot;
            order[i] = i;
        }
        RadixSortDesc sd = {};
        RadixSortResult by_slot, by_key;
        radix_sort_auto_u32(&by_slot, slots, order, slot_scratch, order_scratch, n, &sd);
        u32* first_order = by_slot.values;
        // The sort may leave its result in either buffer; the second sort must get the other one
        // as scratch, or it would overwrite its own input.
        u32* second = first_order == order ? order_scratch : order;
        // Keys are laid out in slot order, so the stable second sort keeps slots rising within
        // each key.
        for (u32 i = 0; i < n; i++) keys[i] = c.items[first_order[i]].key;
        radix_sort_auto_u64(&by_key, keys, first_order, key_scratch, second, n, &sd);
        const u32* sorted = by_key.values;

        u8 scene[RENDERER_SCENE_PARAMS_SIZE];
        renderer_view_scene_params(r, d, scene);
        // A multi-view pass reads one scene block per view. They are all copies of the same one,
        // as the request carries a single camera.
        u32 views = s->layout.view_count >= 2 ? s->layout.view_count : 1;
        GpuUniformRef scene_ref = {};
        void* cpu = nullptr;
        gpu_upload_uniforms(&scene_ref, RENDERER_SCENE_PARAMS_SIZE * views, &cpu);
        if (cpu)
            for (u32 v = 0; v < views; v++) memcpy((u8*)cpu + v * RENDERER_SCENE_PARAMS_SIZE, scene, sizeof scene);
        GpuUniformRef lighting = {};
        void* lighting_cpu = nullptr;
        gpu_upload_uniforms(&lighting, RENDERER_LIGHTING_SIZE, &lighting_cpu);
        if (lighting_cpu) renderer_view_lighting(r, d, (u8*)lighting_cpu);
        r->srv_buffers[MAT_SRV_VERTEX_DATA] = renderer_geometry_vertex_buffer(r);

        u32 last_row = 0xFFFFFFFEu, last_variant = 0;
        u64 last_binding = ~0ull, last_material = ~0ull;
        bool have_pipeline = false;
        for (u32 i = 0; i < n;) {
            const DrawItem& it = c.items[sorted[i]];
            u32 j = i + 1;
            // Extends the run while key and first index stay the same and slots follow each other,
            // because one instanced draw covers a continuous slot range. Slots 4, 5, 6 and 9 under
            // one key give a draw of three and a draw of one.
            while (j < n) {
                const DrawItem& nx = c.items[sorted[j]];
                const DrawItem& pv = c.items[sorted[j - 1]];
                if (nx.key != it.key || nx.slot != pv.slot + 1 || nx.first_index != it.first_index) break;
                j++;
            }
            u32 batch = j - i;
            // Advanced before any of the skips below, so that a skipped run cannot be visited
            // again.
            i = j;
            const RendererMaterial* m = renderer_material_record(r, it.material);
            GpuPipeline p = 0;
            const RendererPipelineEntry* e = nullptr;
            if (it.row == kGenericDepth) {
                p = renderer_view_depth_pipeline(r);
            } else {
                e = renderer_pipeline_entry(r, it.row);
                if (d->mode == RENDERER_DRAW_OVERRIDE) {
                    p = d->override_pipeline;
                } else {
                    i32 variant = renderer_pipeline_mode_variant(r, it.row, s->draw_mode);
                    if (variant < 0) continue;
                    // From here on uniforms and buffers follow the variant's entry, which can
                    // differ from the collected row's.
                    e = renderer_pipeline_entry(r, (u32)variant);
                    p = renderer_view_pipeline(r, (u32)variant, it.depth_variant);
                }
            }
            // Items whose pipeline is still compiling are left out of this draw rather than waited
            // for.
            if (!p || gpu_pipeline_status(p) != GPU_PIPELINE_READY) continue;
            bool applied = false;
            // Comparing the collected row is enough, since the draw mode, and so the variant
            // chosen for a row, does not change during the call.
            if (!have_pipeline || it.row != last_row || it.depth_variant != last_variant) {
                gpu_apply_pipeline(p);
                applied = true;
                have_pipeline = true;
                last_row = it.row;
                last_variant = it.depth_variant;
            }
            u64 binding = m ? m->ext_binding_id : 0;
            if (it.row == kGenericDepth) {
                if (applied && !renderer_apply_depth_bindings(r, "standard_static_depth", &scene_ref, r->view_identity))
                    continue;
            } else if (e) {
                if (applied || it.material != last_material)
                    renderer_apply_pipeline_uniforms(r, (u32)(e - r->pipeline_table), &scene_ref, &lighting, m,
                                                     !applied);
                // Materials with the same binding id share their buffers, so a change between them
                // needs new draw parameters but no new bindings.
                if (applied || binding != last_binding) {
                    GpuBindings b = {};
                    b.index_buffer = gpu_handle32(renderer_geometry_index_buffer(r));
                    b.index_format = GPU_INDEX_FORMAT_U16;
                    if (!renderer_bind_shader_buffers(r, e, m, &b)) continue;
                    // View passes index instances by slot through the identity buffer.
                    for (u32 k = 0; k < e->srv_count; k++)
                        if (e->srv_semantics[k] == MAT_SRV_INSTANCE_INDICES)
                            b.storage_buffers[k] = gpu_handle32(r->view_identity);
                    gpu_apply_bindings(&b);
                }
            }
            last_material = it.material;
            last_binding = binding;
            gpu_set_push_constants(&it.slot, 4);
            // The first slot is both push constant and first instance; the run covers it and the
            // batch - 1 slots after it.
            gpu_draw_indexed(it.index_count, batch, it.first_index, it.slot);
            s->draw_calls++;
        }
    }
    temp_scope_end(scope);
}

// Answers 1 when the colour pipelines the list needs for this layout are compiled, in each render
// mode its mask can bring. Asking also starts the missing compiles, so it can be called repeatedly
// until it gives 1. An empty list is ready. Planes and depth pipelines are not considered.
u32 renderer_draw_instances_ready(RendererState* r, const RendererPassLayout* layout,
                                  const RendererDrawInstancesDesc* d) {
    RendererViewPassState* s = vp(r);
    QV_ASSERTF(is_main_thread() && !s->pass_open, "renderer_draw_instances_ready: main thread, outside a view pass");
    RendererPassLayout saved = s->layout;
    // renderer_view_pipeline reads the layout from the state, so it is lent for the test and put
    // back at the end; an early return would leave the wrong one behind.
    s->layout = *layout;
    u32 modes = renderer_draw_modes(r, d->view_mask);
    u32 ready = 1;
    auto test_row = [&](u32 row) {
        for (u32 mode = 0; mode < QV_RENDERER_MODE_COUNT; mode++) {
            if (!(modes >> mode & 1u)) continue;
            i32 v = renderer_pipeline_mode_variant(r, row, mode);
            if (v < 0) continue;
            GpuPipeline p = renderer_view_pipeline(r, (u32)v, 0);
            // The loop goes on after a failure, so that one call starts all missing compiles.
            if (!p || gpu_pipeline_status(p) != GPU_PIPELINE_READY) ready = 0;
        }
    };
    u8 mask = d->view_mask ? d->view_mask : 1;
    for (u32 i = 0; i < d->count; i++) {
        const RendererSubmeshInstance* inst = renderer_get_submesh_instance(r, d->instances[i]);
        if (!inst || !(inst->flags & INSTANCE_FLAG_VISIBLE) || !(inst->view_mask & mask)) continue;
        const DrawTemplate* t = renderer_draw_template(r, inst->draw_template);
        if (!t) continue;
        if (inst->pass_mask & 1u) test_row(t->pipeline_index);
        const RendererMaterial* m = renderer_material_record(r, t->material);
        if (t->extra_pass_count && inst->pass_mask > 1 && m)
            for (u32 n = 0; n < m->extra_pass_count; n++)
                if (inst->pass_mask >> (n + 1) & 1u) test_row(m->extra_pipeline[n]);
    }
    s->layout = saved;
    return ready;
}

// Resolves the main pipeline's first depth target that has a handle, at most once between two
// calls of renderer_view_pass_frame. Single-sampled rendering has nothing to resolve.
void renderer_resolve_depth(RendererState* r) {
    RendererViewPassState* s = vp(r);
    if (r->sample_count < 2 || s->depth_resolved || !r->main_pipeline) return;
    const RendererPipeline* p = r->main_pipeline;
    for (u32 t = 0; t < p->desc.target_count; t++)
        if (p->desc.targets[t].depth && p->handles[t]) {
            gpu_resolve_render_target_depth(p->handles[t]);
            break;
        }
    // Set even when no depth target was found, so the search is not repeated in this frame.
    s->depth_resolved = 1;
}

// Checks that all pipelines of the listed instances' materials can be drawn and have their
// buffers. Unlike the readiness test it ignores visibility and pass masks, so a hidden instance
// can make it return 0. Handles or templates that no longer resolve are passed over, and empty
// lists give 1.
u32 renderer_instances_drawable(RendererState* r, const RendererInstanceList* lists, u32 list_count) {
    for (u32 l = 0; l < list_count; l++)
        for (u32 i = 0; i < lists[l].count; i++) {
            const RendererSubmeshInstance* s = renderer_get_submesh_instance(r, lists[l].handles[i]);
            const DrawTemplate* t = s ? renderer_draw_template(r, s->draw_template) : nullptr;
            if (!t) continue;
            const RendererMaterial* m = renderer_material_record(r, t->material);
            auto row_ok = [&](u32 row) {
                return renderer_pipeline_is_scene_drawable(r, row) && renderer_pipeline_buffers_supplied(r, row, m);
            };
            if (!row_ok(t->pipeline_index)) return 0;
            // Without a material record there are no extra passes to check, and the base row
            // decides alone.
            for (u32 n = 0; m && n < m->extra_pass_count; n++)
                if (!row_ok(m->extra_pipeline[n])) return 0;
        }
    return 1;
}
