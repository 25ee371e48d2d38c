// grass_feature.cpp: the feature "grass" and its callbacks, the kinds' materials with their swaps,
// the blade stages' dispatch with their bindings and payloads, and the kinds' readiness.
#include "engine/rendering/grass_feature.h"

#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/perf_stats.h"
#include "engine/rendering/material_templates.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_draw_lists.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_motion.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_pass.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_log.h"

namespace {

// The material of a built-in description: no face culling (blades and billboards are seen from
// both sides), the renderer's reversed depth, and the motion form when the renderer draws motion;
// a renderer drawing two views draws the multiview twins ("_mv"), whose scene block holds both.
MaterialHandle grass_builtin_material(RendererState* r, const MaterialDesc* from, const char* name) {
    // Works on a copy, so the shared template description stays unchanged for other kinds and
    // renderers.
    MaterialDesc d = *from;
    const bool stereo = renderer_view_count(r) > 1;
    char variant[48];
    fmt_buf(variant, sizeof variant, "%%", FMT_ARGS(name, stereo ? "_mv" : ""));
    const BuiltinShaderVariant* twin = stereo ? builtin_shader_variant(variant) : nullptr;
    // Without a multiview twin the description keeps the template's own pipeline.
    if (twin) {
        const ShaderPipelineStateBlob state = {GPU_CULL_NONE, {}, 1, 1};
        shader_variant_to_pipeline_desc(twin->get(), name, &state, &d.pipeline);
        // Grass draws bind an index buffer but no vertex buffers, so the twin's pipeline must not
        // expect vertex attributes.
        d.pipeline.vertex_layout = {};
    }
    // Set after the twin's state was written over d.pipeline, so both paths end with the same
    // culling and depth test.
    d.pipeline.cull_mode = GPU_CULL_NONE;
    d.pipeline.depth_compare = GPU_COMPARE_GREATER;
    // The motion part comes before the view suffix: name "x" gives "x_motion" for one view and
    // "x_motion_mv" for two. A name that is not found leaves the material without a motion
    // variant.
    fmt_buf(variant, sizeof variant, "%_motion%", FMT_ARGS(name, stereo ? "_mv" : ""));
    const BuiltinShaderVariant* m = builtin_shader_variant(variant);
    d.motion_variant = m ? m->get() : nullptr;
    return renderer_create_material(r, &d);
}

void grass_make_blade_material(RendererState* r, GrassKind* k) {
    k->material = grass_builtin_material(r, grass_blade_material_template(), MATERIAL_TEMPLATE_GRASS_BLADE);
    k->builtin_material = 1;
    // A handle that does not resolve has no parameters to set. The flag above is already stored,
    // and the kind keeps the handle as it is.
    if (!renderer_get_material(r, k->material)) return;
    material_set_vec3(r, k->material, "wind_dir", k->wind_dir);
    material_set_float(r, k->material, "wind_strength", k->wind_strength);
    material_set_float(r, k->material, "wind_scroll_speed", k->wind_scroll_speed);
    material_set_vec3(r, k->material, "root_color", k->root_color);
    material_set_vec3(r, k->material, "tip_color", k->tip_color);
    material_set_float(r, k->material, "translucency", k->translucency);
}

void grass_make_terrain_material(RendererState* r, GrassKind* k, GpuTexture albedo) {
    // The template is copied because the cutout flag is set here; the cutoff it tests against
    // comes from the kind below.
    MaterialDesc d = *grass_terrain_material_template();
    d.is_cutout = 1;
    k->material = grass_builtin_material(r, &d, MATERIAL_TEMPLATE_GRASS_TERRAIN);
    k->builtin_material = 1;
    if (!renderer_get_material(r, k->material)) return;
    material_set_texture(r, k->material, "albedo", albedo);
    material_set_float(r, k->material, "alpha_cutoff", k->alpha_cutoff);
    material_set_vec3(r, k->material, "root_color", k->root_color);
    material_set_vec3(r, k->material, "tip_color", k->tip_color);
}

// Binds `buffer` as the block `name` where the material's colour or motion pipeline reads it (an
// application's material need not read every grass buffer); true when it is bound or not read.
bool grass_material_buffer(RendererState* r, MaterialHandle m, const char* name, GpuBuffer buffer) {
    // The result tells the caller whether it may stop trying: false for a missing material or
    // buffer, true when neither pipeline reads the block, because then there is nothing left to
    // bind.
    const RendererMaterial* rec = renderer_get_material(r, m);
    if (!rec || !buffer) return false;
    const u32 hash = fnv1a32_cstr(name);
    if (renderer_pipeline_uses_external_buffer(r, rec->pipeline_index, hash) ||
        renderer_pipeline_uses_external_buffer(r, rec->motion_pipeline_index, hash))
        material_set_buffer(r, m, name, buffer);
    return true;
}

// The kind's payload on a material, once the payload exists and is new to it.
void grass_bind_payload(RendererState* r, const GrassKind* k, MaterialHandle m, u32* payload_bound) {
    // The flag latches at the first success. grass_kind_grow_payload clears it when it replaces
    // the buffer, which makes the next call bind the new one.
    if (k->payload && !*payload_bound) *payload_bound = grass_material_buffer(r, m, "_GrassPayload", k->payload);
}

// True while a material's main pipeline, or its motion pipeline when it has one, is compiling.
bool grass_material_compiling(RendererState* r, MaterialHandle m) {
    const RendererMaterial* rec = renderer_get_material(r, m);
    // A material that does not resolve counts as not compiling, so a swap waiting on it does not
    // wait forever.
    if (!rec) return false;
    const u32 rows[2] = {rec->pipeline_index, rec->motion_pipeline_index};
    for (u32 row : rows) {
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, row);
        if (e && renderer_pipeline_compiling(e->pipeline)) return true;
    }
    return false;
}

// The swap of a mesh kind made from an asset to the asset now asked for.
void grass_swap_material(GrassSystem* s, u32 field, GrassKind* k, RendererState* r) {
    // The request changed again while a replacement was compiling: the outdated one is released
    // before another is made. With A drawn and B pending, a request for C drops B here.
    if (k->pending_material && k->pending_asset != k->asset_material) {
        renderer_release_material(r, k->pending_material);
        k->pending_material = 0;
        k->pending_asset = nullptr;
    }
    if (!k->pending_material) {
        if (!k->asset_material) {
            QV_LOG_ERROR("rendering",
                         "grass_kind_set_material: a kind built from an asset material swaps to another asset, not "
                         "NULL");
            // Puts the request back to the asset in use, so the caller's comparison matches again
            // and the error is logged once per bad request rather than on each prepare.
            k->asset_material = k->material_asset;
            return;
        }
        k->pending_material = renderer_create_material_from_blob(r, r->assets, k->asset_material);
        k->pending_asset = k->asset_material;
        k->pending_payload_bound = 0;
        // Nothing is pending after a failed creation, so the next prepare tries again while the
        // current material keeps drawing.
        if (!k->pending_material) return;
        grass_material_bind_kind(s, field, k, r, k->pending_material);
    }
    // Runs on each call while the swap waits, because the payload may appear or be replaced during
    // the compile.
    grass_bind_payload(r, k, k->pending_material, &k->pending_payload_bound);
    if (grass_material_compiling(r, k->pending_material)) return;  // the current one draws meanwhile
    // From here the replacement takes over. Its binding flags must come along with it: the old
    // material's flags say nothing about what the new one has bound.
    renderer_release_material(r, k->material);
    k->material = k->pending_material;
    k->material_asset = k->pending_asset;
    k->payload_bound = k->pending_payload_bound;
    // grass_material_bind_kind already ran on the replacement when it was created, so the kind's
    // buffers and height parameters count as set.
    k->buffers_bound = k->height_params_set = 1;
    k->builtin_material = 0;
    k->pending_material = 0;
    k->pending_asset = nullptr;
}

// The GPU objects a kind needs before its material: candidates and arguments, a mesh's geometry
// and per-tile records, the blade stage.
void grass_kind_make_gpu(GrassSystem* s, GrassField* f, GrassKind* k) {
    // Blade kinds need only their buffers; they have no mesh geometry to upload and return before
    // the blade stage step.
    if (k->blade) {
        if (!k->instance_buffer) grass_blade_kind_create_buffers(k);
        return;
    }
    if (!k->instance_buffer) grass_kind_create_buffers(s, f, k, k->tile_capacity);
    grass_kind_upload_geometry(k);
    // The stage is bound once: an existing pipeline or a kind marked as not drawing skips it.
    if (k->blade_stage && !k->blade_pipeline && !k->will_not_draw) grass_kind_bind_blade_stage(s, k, k->blade_stage);
}

}  // namespace

// Serves both the current material and a pending replacement, which is why the material is passed
// in and the kind's flags are left to the caller.
void grass_material_bind_kind(GrassSystem* s, u32 field, GrassKind* k, RendererState* r, MaterialHandle m) {
    if (!renderer_get_material(r, m)) return;
    grass_material_buffer(r, m, "_GrassVertices", k->vertex_buffer);
    grass_material_buffer(r, m, "_GrassInstances", k->instance_buffer);
    const GrassHeightInfo h = grass_field_height_info(s, field);
    // Without a heightmap the material keeps the texture it has; the height numbers below are set
    // either way.
    if (h.heightmap) material_set_texture(r, m, "heightmap", h.heightmap);
    material_set_vec3(r, m, "pos_min", k->pos_min);
    material_set_vec3(r, m, "pos_extent", k->pos_extent);
    const f32 origin[2] = {h.origin_x, h.origin_z}, size[2] = {h.size_x, h.size_z};
    material_set_vec2(r, m, "height_world_origin", origin[0], origin[1]);
    material_set_vec2(r, m, "height_world_size", size[0], size[1]);
    material_set_float(r, m, "height_scale", h.height_scale);
    material_set_float(r, m, "height_base", h.height_base);
    material_set_float(r, m, "wind_response", k->wind_response);
}

void grass_kind_prepare_material(GrassSystem* s, u32 field, GrassKind* k) {
    RendererState* r = s->renderer;
    if (!r) return;
    // Buffers come before materials, because binding a material to a buffer that does not exist
    // fails and would have to wait for a later call.
    grass_kind_make_gpu(s, grass_field_get(s, field), k);
    if (k->blade) {
        if (!k->material) grass_make_blade_material(r, k);
        // Tried on each prepare until it succeeds; grass_kind_drawable keeps the kind out of the
        // draws until then.
        if (!k->buffers_bound)
            k->buffers_bound = grass_material_buffer(r, k->material, "_GrassBladeInstances", k->instance_buffer);
        return;
    }
    // Compares the asset drawn with the asset asked for. When they are equal but a replacement is
    // pending, the request went back to the current asset (A drawn, B compiling, A asked for
    // again), so the replacement is dropped.
    if (k->material && k->material_asset != k->asset_material) {
        grass_swap_material(s, field, k, r);
    } else if (k->pending_material) {
        renderer_release_material(r, k->pending_material);
        k->pending_material = 0;
        k->pending_asset = nullptr;
    }
    // Only a kind without a material gets here: its asset decides first, and the built-in terrain
    // material is used when no asset is set. There is nothing older to draw meanwhile, so no
    // pending step is needed.
    if (!k->material) {
        const GpuTexture albedo = grass_kind_albedo(k);
        if (k->asset_material) {
            k->material = renderer_create_material_from_blob(r, r->assets, k->asset_material);
            k->material_asset = k->asset_material;
        } else if (albedo) {
            grass_make_terrain_material(r, k, albedo);
        } else {
            return;  // the albedo image is still loading
        }
        // Leaves the binding flags clear, so binding is tried again once the handle resolves.
        if (!renderer_get_material(r, k->material)) return;
    }
    // Either flag being clear repeats the whole binding, so fresh buffers and fresh height
    // parameters go through the same path.
    if (!k->buffers_bound || !k->height_params_set) {
        grass_material_bind_kind(s, field, k, r, k->material);
        k->buffers_bound = k->height_params_set = 1;
    }
    grass_bind_payload(r, k, k->material, &k->payload_bound);
}

// Grows with a quarter to spare so that a slowly rising count does not reallocate each time: 1000
// instances give room for 1250, cut to the instance capacity. It never shrinks, and a kind with no
// payload words has no payload.
void grass_kind_grow_payload(GrassKind* k) {
    const u32 n = k->instance_total;
    if (!k->payload_words || k->payload_capacity >= n) return;
    u32 capacity = n + n / 4;
    if (capacity > k->instance_capacity) capacity = k->instance_capacity;
    // The cut can leave no gain over the present buffer; replacing it would then cost a rebind for
    // nothing.
    if (capacity <= k->payload_capacity) return;
    // The old contents are not copied, since the payload is output of the blade stage and not its
    // input.
    if (k->payload) gpu_destroy_buffer(k->payload);
    const u32 stride = k->payload_words * 4;
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, capacity * stride, stride, nullptr, 0,
                       "grass: blade stage payload", 0};
    k->payload = gpu_make_buffer(&d);
    k->payload_capacity = capacity;
    // Clearing both flags keeps the kind out of the stage and the draws until its materials point
    // at the new buffer instead of the destroyed one.
    k->payload_bound = 0;
    k->pending_payload_bound = 0;
}

bool grass_kind_drawable(const GrassKind* k) {
    if (!k->instance_total || !k->buffers_bound || !k->material || k->will_not_draw) return false;
    // A kind with a blade stage draws what the stage wrote, so its material must also have the
    // payload; other kinds need only the checks above.
    return !k->blade_stage || k->payload_bound;
}

bool grass_field_ready(GrassSystem* s, u32 field) {
    const GrassField* f = grass_field_get(s, field);
    for (u32 i = 0; i < f->kind_count; i++) {
        const GrassKind* k = &f->kinds[i];
        // A far kind that is switched off does not hold the field back.
        if (k->far_lod && !s->far_lod_enabled) continue;
        if (!k->material || !k->buffers_bound) return false;
        // A stage counts as ready only when its pipeline has compiled. A kind marked as not
        // drawing is excused from this, but it still needs its material and buffers.
        if (k->blade_stage && !k->will_not_draw &&
            !(k->blade_pipeline && gpu_compute_pipeline_status(k->blade_pipeline) == GPU_PIPELINE_READY))
            return false;
    }
    return true;
}

// ---- Blade stages ----

GrassBladeParams grass_blade_params(const GrassSystem* s, const GrassKind* k) {
    GrassBladeParams p = {};
    memcpy(p.lod_origin, s->lod_origin, sizeof p.lod_origin);
    memcpy(p.planes, s->frustum.planes, sizeof p.planes);
    // The payload may hold fewer records than there are instances: 1200 instances with room for
    // 1000 give 1000 candidates, which keeps the count handed to the stage within the payload.
    p.candidate_count = k->instance_total < k->payload_capacity ? k->instance_total : k->payload_capacity;
    return p;
}

namespace {

// Shared by the work test and the recording, so both agree on what is pending. Whether the
// pipeline has compiled is left out on purpose: a compiling stage still needs its draw arguments
// reset.
bool grass_stage_pending(const GrassKind* k) {
    return k->blade_stage && k->blade_pipeline && !k->will_not_draw && k->visible_tile_count && k->instance_total &&
           k->buffers_bound && k->payload_bound;
}

// The buffer a stage binding names, 0 for a name outside the contract.
GpuBuffer grass_stage_buffer(const GrassKind* k, u32 hash, bool writable) {
    // Access decides which names are accepted: a stage may write only the payload and its own draw
    // arguments, and read only the candidates and their arguments. Asking for the candidates as
    // writable gives 0.
    if (writable) {
        if (hash == fnv1a32_cstr("_GrassPayload")) return k->payload;
        if (hash == fnv1a32_cstr("_GrassDrawArgs")) return k->blade_draw_args;
        return 0;
    }
    if (hash == fnv1a32_cstr("_GrassCandidates")) return k->instance_buffer;
    if (hash == fnv1a32_cstr("_GrassCandidateArgs")) return k->draw_args;
    return 0;
}

// Only the first leads to a dispatch; the second is reported once per kind, and the last passes in
// silence because it is expected to resolve itself.
enum GrassStageBind { GRASS_STAGE_BOUND, GRASS_STAGE_MISSING, GRASS_STAGE_WAIT };

// Applies every binding of the stage, or names (by hash) the first that has no source.
u32 grass_bind_stage(RendererState* r, GrassSystem* s, GrassKind* k, u32* missing) {
    // Buffers and textures are gathered and checked before anything is applied, so most refusals
    // leave the compute state as it was. Uniforms are applied as they are resolved.
    const GpuComputePipelineDesc* d = k->blade_stage;
    const u32 params_hash = fnv1a32_cstr("_GrassBladeParams");
    const GrassBladeParams params = grass_blade_params(s, k);
    *missing = 0;
    GpuComputeBindings cb = {};
    cb.srv_buffer_count = d->srv_buffers.count;
    for (u32 i = 0; i < d->srv_buffers.count; i++) {
        const GpuBuffer b = grass_stage_buffer(k, d->srv_buffers.items[i].name_hash, false);
        // The comma operator stores the hash first and then returns GRASS_STAGE_MISSING; the hash
        // itself is not the result.
        if (!b) return *missing = d->srv_buffers.items[i].name_hash, GRASS_STAGE_MISSING;
        cb.srv_buffers[i] = gpu_handle32(b);
    }
    cb.uav_buffer_count = d->uav_buffers.count;
    for (u32 i = 0; i < d->uav_buffers.count; i++) {
        const GpuBuffer b = grass_stage_buffer(k, d->uav_buffers.items[i].name_hash, true);
        if (!b) return *missing = d->uav_buffers.items[i].name_hash, GRASS_STAGE_MISSING;
        cb.uav_buffers[i] = gpu_handle32(b);
    }
    // No storage texture can be supplied to a stage, so declaring one is a refusal; the 1 is just
    // a nonzero marker, not a name hash.
    if (d->storage_textures.count) return *missing = 1, GRASS_STAGE_MISSING;
    cb.texture_count = d->texture_bindings.count;
    for (u32 i = 0; i < d->texture_bindings.count && i < GRASS_STAGE_MAX_BLOCKS; i++) {
        const GpuTexture t = k->stage_textures[i];
        if (!t) return *missing = d->texture_bindings.items[i].name_hash, GRASS_STAGE_MISSING;
        // A texture that is set but still loading is no mistake of the caller, so this ends the
        // attempt without a warning.
        if (!gpu_texture_ready(t)) return GRASS_STAGE_WAIT;
        cb.textures[i] = gpu_handle32(t);
    }
    // Nothing is dispatched after a refusal here, so what was applied before it is harmless.
    gpu_apply_compute_pipeline(k->blade_pipeline);
    for (u32 i = 0; i < d->uniform_blocks.count; i++) {
        const GpuUniformBlockDesc* b = &d->uniform_blocks.items[i];
        // Sources are tried in order: the system's own parameters when name and size both match,
        // then a block the caller has set, then the renderer's uniforms of that name. A caller's
        // block that was never set has its mask bit clear and falls through to the renderer.
        if (b->name_hash == params_hash && b->size == sizeof params)
            gpu_apply_compute_uniforms(b->binding, &params, sizeof params);
        else if (i < GRASS_STAGE_MAX_BLOCKS && (k->stage_uniform_mask >> i & 1u) && k->stage_blocks[i])
            gpu_apply_compute_uniforms(b->binding, k->stage_blocks[i], b->size);
        else if (!renderer_apply_compute_named_uniforms(r, b->name_hash, b->binding, b->size))
            return *missing = b->name_hash, GRASS_STAGE_MISSING;
    }
    gpu_apply_compute_bindings(&cb);
    return GRASS_STAGE_BOUND;
}

void grass_reset_draw_args(GpuBuffer args, u32 index_count) {
    // The second word is the instance count. Starting at 0, the arguments draw nothing unless a
    // stage raises it.
    const u32 words[5] = {index_count, 0, 0, 0, 0};
    gpu_update_buffer(args, words, sizeof words);
}

}  // namespace

// Stops at the first pending kind. Empty field slots are null and are skipped, as in the other
// loops over fields.
int grass_has_blade_stage_work(void* user) {
    const GrassSystem* s = (const GrassSystem*)user;
    for (u32 i = 0; i < s->field_count; i++) {
        const GrassField* f = s->fields[i];
        for (u32 j = 0; f && j < f->kind_count; j++)
            if (grass_stage_pending(&f->kinds[j])) return 1;
    }
    return 0;
}

void grass_record_blade_stages(RendererState* r, RendererPhaseContext*, void* user) {
    GrassSystem* s = (GrassSystem*)user;
    for (u32 i = 0; i < s->field_count; i++) {
        GrassField* f = s->fields[i];
        for (u32 j = 0; f && j < f->kind_count; j++) {
            GrassKind* k = &f->kinds[j];
            if (!grass_stage_pending(k)) continue;
            // The reset comes before the pipeline check, so a kind whose stage is compiling, or is
            // refused below, draws no instances instead of repeating an earlier result.
            grass_reset_draw_args(k->blade_draw_args, k->index_count);
            if (gpu_compute_pipeline_status(k->blade_pipeline) != GPU_PIPELINE_READY) continue;
            // The stage writes its arguments and payload and reads the candidates with their
            // arguments; the four barriers put each buffer in the matching state before the
            // dispatch.
            gpu_buffer_barrier(k->blade_draw_args, GPU_USE_STORAGE_WRITE);
            gpu_buffer_barrier(k->payload, GPU_USE_STORAGE_WRITE);
            gpu_buffer_barrier(k->instance_buffer, GPU_USE_SHADER_READ);
            gpu_buffer_barrier(k->draw_args, GPU_USE_SHADER_READ);
            u32 missing = 0;
            const u32 bound = grass_bind_stage(r, s, k, &missing);
            // The flag limits the warning to one per kind, since the same refusal would return on
            // each recording.
            if (bound == GRASS_STAGE_MISSING && !k->stage_warned) {
                k->stage_warned = 1;
                QV_LOG_WARN("rendering",
                            "grass blade stage %: binding % (fnv1a) has no source; the kind draws nothing until it "
                            "is set",
                            k->blade_stage->name ? k->blade_stage->name : "?", missing);
            }
            if (bound == GRASS_STAGE_BOUND) {
                // A stage that declares no group width is taken as 64 wide.
                const u32 width = k->blade_stage->thread_group_x ? k->blade_stage->thread_group_x : 64;
                const GrassBladeParams p = grass_blade_params(s, k);
                // Rounds up so that the last partial group runs: 130 candidates at a width of 64
                // make (130 + 63) / 64 = 3 groups. The shader has to ignore the indices past
                // candidate_count.
                gpu_dispatch((p.candidate_count + width - 1) / width, 1, 1);
            }
            // Done even without a dispatch, because the draws still read the zeroed arguments and
            // expect both buffers in these states.
            gpu_buffer_barrier(k->blade_draw_args, GPU_USE_INDIRECT_ARGUMENTS);
            gpu_buffer_barrier(k->payload, GPU_USE_SHADER_READ);
        }
    }
}

// ---- Draws ----

namespace {

// One indexed indirect draw of the kind with bindings its material filled.
void grass_draw_kind(GrassSystem* s, const GrassKind* k, GpuBindings* b) {
    // Blade kinds share one index buffer owned by the system, while each mesh kind has its own;
    // both hold 16-bit indices.
    b->index_buffer = gpu_handle32(k->blade ? grass_blade_index_buffer(s) : k->index_buffer);
    b->index_format = GPU_INDEX_FORMAT_U16;
    if (!gpu_apply_bindings(b)) return;
    // With a blade stage the instance count comes from what the stage wrote; otherwise the
    // candidates' own arguments are drawn directly.
    gpu_draw_indexed_indirect(k->blade_stage && k->blade_draw_args ? k->blade_draw_args : k->draw_args, 0);
}

// At GPU profiling level 2 each kind's draw is timed under a zone of its own,
// "grass.f<field>.k<kind>.<blades, far_lod or mesh>", listed once with its counts.
void grass_profile_zone(RendererState* r, const GrassField* f, u32 field, u32 index, GrassKind* k) {
    if (perf_gpu_profile_level() != 2) return;
    // An empty name marks the first use, so the log line shows the counts of that moment and is
    // not repeated when they change.
    if (!k->zone_name[0]) {
        const char* family = k->blade ? "blades" : k->far_lod ? "far_lod" : "mesh";
        fmt_buf(k->zone_name, sizeof k->zone_name, "grass.f%.k%.%", FMT_ARGS(field, index, family));
        QV_LOG_INFO("rendering", "gpu_profile draw: % candidates % tris/inst % tiles %", k->zone_name,
                    k->instance_total, k->index_count / 3, f->blade_tile_count);
    }
    renderer_draw_scope_split(r, k->zone_name);
}

}  // namespace

void grass_record_draws(RendererState* r, RendererPhaseContext*, void* user) {
    GrassSystem* s = (GrassSystem*)user;
    for (u32 i = 0; i < s->field_count; i++) {
        GrassField* f = s->fields[i];
        for (u32 j = 0; f && j < f->kind_count; j++) {
            GrassKind* k = &f->kinds[j];
            if (!grass_kind_drawable(k)) continue;
            grass_profile_zone(r, f, i, j, k);
            GpuBindings b = {};
            // A material that cannot be applied yet skips this kind only; the loop goes on with
            // the others.
            if (renderer_apply_feature_material(r, k->material, &b)) grass_draw_kind(s, k, &b);
        }
    }
}

// Repeats the colour draws with each material's motion pipeline. It uses the same readiness test
// and the same indirect arguments, so both passes cover the same instances.
void grass_record_motion(RendererState* r, RendererPhaseContext*, void* user) {
    GrassSystem* s = (GrassSystem*)user;
    for (u32 i = 0; i < s->field_count; i++) {
        GrassField* f = s->fields[i];
        for (u32 j = 0; f && j < f->kind_count; j++) {
            const GrassKind* k = &f->kinds[j];
            if (!grass_kind_drawable(k)) continue;
            GpuBindings b = {};
            if (renderer_apply_feature_material_motion(r, k->material, &b)) grass_draw_kind(s, k, &b);
        }
    }
}

// ---- Feature ----

namespace {

void grass_feature_prepare(RendererState*, RendererPrepareInfo*, void* user) {
    grass_prepare((GrassSystem*)user);
}

void grass_feature_quality(RendererState*, u32 level, void* user) {
    grass_on_quality((GrassSystem*)user, level);
}

}  // namespace

u32 grass_attach_to_renderer(GrassSystem* s, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = "grass";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = grass_record_draws;
    d.record[RENDERER_PHASE_AFTER_SHADOWS] = grass_record_blade_stages;
    // Lets the renderer leave the blade stage callback out when no kind is pending.
    d.record_when[RENDERER_PHASE_AFTER_SHADOWS] = grass_has_blade_stage_work;
    // Decided once, at attachment: motion vectors enabled later do not add this callback to an
    // attached feature.
    if (renderer_motion_vectors_enabled(r)) d.record[RENDERER_PHASE_MOTION] = grass_record_motion;
    d.prepare = grass_feature_prepare;
    d.quality_changed = grass_feature_quality;
    d.order = -1000000;
    s->feature = renderer_attach_feature(r, &d);
    // The renderer is stored only on success. While it is null, grass_kind_prepare_material
    // returns at once, so a system that was never attached creates no GPU objects through it.
    if (s->feature) s->renderer = r;
    return s->feature;
}

void grass_detach_from_renderer(GrassSystem* s, RendererState* r) {
    // A null or already detached system is ignored, which makes a second call harmless.
    if (!s || !s->feature) return;
    renderer_remove_feature(r, s->feature);
    s->feature = 0;
}

// ---- Setters ----

void grass_kind_set_blade_texture(GrassSystem* s, u32 field, u32 kind, const char* name, GpuTexture texture) {
    GrassKind* k = grass_field_kind(s, field, kind);
    const u32 hash = grass_texture_binding_hash(name);
    i32 slot = -1;
    const GpuTextureBindingList* list = k->blade_stage ? &k->blade_stage->texture_bindings : nullptr;
    for (u32 i = 0; list && i < list->count && i < GRASS_STAGE_MAX_BLOCKS; i++)
        if (list->items[i].name_hash == hash) slot = (i32)i;
    if (slot < 0) {
        QV_LOG_ERROR("rendering", "grass_kind_set_blade_texture: the kind's stage declares no texture %", name);
        return;
    }
    // Takes effect at the next recording. Storing 0 makes the stage refuse again, and the kind
    // then draws nothing.
    k->stage_textures[slot] = texture;
}

void grass_kind_set_blade_uniforms(GrassSystem* s, u32 field, u32 kind, const char* name, const void* data,
                                   u32 size) {
    GrassKind* k = grass_field_kind(s, field, kind);
    const u32 hash = fnv1a32_cstr(name);
    i32 slot = -1;
    const GpuUniformBlockList* list = k->blade_stage ? &k->blade_stage->uniform_blocks : nullptr;
    for (u32 i = 0; list && i < list->count && i < GRASS_STAGE_MAX_BLOCKS; i++)
        if (list->items[i].name_hash == hash) slot = (i32)i;
    // The order matters: a slot of -1 must be caught before it is used as an index. The size must
    // match exactly, because grass_bind_stage later uploads the block at its declared size.
    if (slot < 0 || list->items[slot].size != size || !k->stage_blocks[slot]) {
        QV_LOG_ERROR("rendering", "grass_kind_set_blade_uniforms: the kind's stage declares no settable block % of % bytes",
                     name, size);
        return;
    }
    // The data is copied, so the caller's memory need not outlive the call. The mask bit then
    // makes this block win over the renderer's uniforms of the same name.
    memcpy(k->stage_blocks[slot], data, size);
    k->stage_uniform_mask |= 1u << (slot % 32);
}

void grass_kind_set_material(GrassSystem* s, u32 field, u32 kind, const MaterialBlobAsset* material) {
    GrassKind* k = grass_field_kind(s, field, kind);
    if (k->blade) {
        QV_LOG_ERROR("rendering", "grass_kind_set_material: a blade kind draws the built-in blade material");
        return;
    }
    // Only records the request. The next grass_kind_prepare_material compares it with the material
    // in use and starts the swap, so the current material stays in place until then.
    k->asset_material = material;
}
