// animation_gpu_frame.cpp: the GPU side of the GPU animation system: its buffers, pipelines and
// timer, its renderer feature, and the frame pass that uploads the changes and dispatches the
// compute programs.
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/animation_gpu.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/internal/animation_gpu_internal.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_pass.h"
#include "engine/rendering/renderer_transforms.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Each returns the description that gpu_anim_gpu_create builds one compute pipeline from.
GpuComputePipelineDesc* gpu_shader_anim_scatter(void);
GpuComputePipelineDesc* gpu_shader_anim_cull(void);
GpuComputePipelineDesc* gpu_shader_anim_args(void);
GpuComputePipelineDesc* gpu_shader_anim_pose_g64(void);
GpuComputePipelineDesc* gpu_shader_anim_pose_g128(void);
GpuComputePipelineDesc* gpu_shader_anim_pose_g256(void);
GpuComputePipelineDesc* gpu_shader_anim_pose_flat_local(void);
GpuComputePipelineDesc* gpu_shader_anim_pose_flat_compose(void);
GpuComputePipelineDesc* gpu_shader_anim_hold(void);
GpuComputePipelineDesc* gpu_shader_anim_morph(void);

#define GPU_ANIM_FEATURE_NAME "qv_gpu_anim"
#define GPU_ANIM_FEATURE_ORDER (-1000000)
#define GPU_ANIM_WRITES_BONES 128u  // renderer resource bit 7
#define GPU_ANIM_STATE_RECORD (1u + GPU_ANIM_STATE_WORDS)
#define GPU_ANIM_BOUNDS_RECORD (1u + GPU_ANIM_CULL_WORDS)

// ---- Creation and destruction ----

static GpuBuffer gpu_anim_buffer(u64 size, const void* data, u32 readback, const char* label) {
    // The size is narrowed to u32 bytes, so a buffer has to stay under 4 GiB.
    GpuBufferDesc d = {GPU_BUFFER_STORAGE, GPU_BUFFER_GPU_WRITE, (u32)size, 4, data, readback, label, 0};
    return gpu_make_buffer(&d);
}

void gpu_anim_gpu_create(GpuAnimSystem* s) {
    u64 N = s->max_entities, R = s->max_rigs;
    GpuStagedBufferDesc wd = {};
    wd.type = GPU_BUFFER_STORAGE, wd.stride = 4, wd.count = s->word_reserve, wd.max_count = s->word_limit;
    wd.label = "gpu_anim words", wd.raise_hint = "GpuAnimDesc.word_reserve";
    gpu_staged_buffer_create(&s->word_buffer, &wd);
    GpuStreamBufferDesc ud = {};
    // GPU_ANIM_UPDATE_WORDS must cover one state and one bounds record, each with its slot word,
    // for a frame in which every entity changed. count equals max_count, so there is no growth to
    // fall back on.
    ud.type = GPU_BUFFER_STORAGE, ud.stride = 4, ud.count = (u32)(N * GPU_ANIM_UPDATE_WORDS), ud.max_count = ud.count;
    ud.allocator = &s->allocator, ud.label = "gpu_anim updates";
    // Every frame writes its records afresh: a page is uploaded by the flush that follows its marking only.
    ud.upload_repeats = 1;
    gpu_stream_buffer_create(&s->updates, &ud);

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    Allocator* t = &scope.allocator;
    u32* cull = (u32*)t->alloc(t->user, N * 32, 16, 1);
    // Eight words per slot, as in gpu_anim_cull_words; GPU_ANIM_NONE in word 6 marks the slot
    // empty until a record arrives. Zero would read as rig slot 0.
    for (u64 i = 0; i < N; i++) cull[8 * i + 6] = GPU_ANIM_NONE;
    u8* history = (u8*)t->alloc(t->user, N * 4, 16, 0);
    memset(history, 0xFF, N * 4);
    // One zero block starts several buffers, so it is as long as the longest of them: with R = 64
    // that is 64 * 32 + 16 = 2064 bytes against 65 * 4 = 260.
    u64 zero_bytes = R * 32 + 16 > (R + 1) * 4 ? R * 32 + 16 : (R + 1) * 4;
    void* zero = t->alloc(t->user, zero_bytes, 16, 1);
    // The culling results (list and meta) read back, so that tools and tests can see the frame's choice.
    s->cull_buffer = gpu_anim_buffer(N * 32, cull, 0, "gpu_anim cull");
    s->history_buffer = gpu_anim_buffer(N * 4, history, 0, "gpu_anim history");
    s->counters_buffer = gpu_anim_buffer((R + 1) * 4, zero, 0, "gpu_anim counters");
    s->meta_buffer = gpu_anim_buffer((R + 1) * 4, zero, 1, "gpu_anim meta");
    // Holds 2R + 1 entries of 16 bytes for the indirect dispatches: poses at the rig's slot, the
    // hold pass at R, and morphs at R + 1 + slot.
    s->args_buffer = gpu_anim_buffer(R * 32 + 16, zero, 0, "gpu_anim args");
    s->rig_table_buffer = gpu_anim_buffer(R * 16, zero, 0, "gpu_anim rig table");
    temp_alloc_scope_end(&scope);
    // Bound in place of the weights when there are none, as the hold pass lists a weights buffer
    // every time.
    s->no_weights_buffer = gpu_anim_buffer(16, nullptr, 0, "gpu_anim no weights");
    s->entities_buffer = gpu_anim_buffer(N * 4 * GPU_ANIM_STATE_WORDS, nullptr, 0, "gpu_anim entities");
    s->list_buffer = gpu_anim_buffer(N * 8, nullptr, 1, "gpu_anim list");

    // The order has to match the GPU_ANIM_PIPELINE_ indices, because gpu_anim_bind picks from
    // s->pipelines by them.
    GpuComputePipelineDesc* (*const programs[GPU_ANIM_PIPELINES])(void) = {gpu_shader_anim_scatter,
                                                                           gpu_shader_anim_cull,
                                                                           gpu_shader_anim_args,
                                                                           gpu_shader_anim_pose_g64,
                                                                           gpu_shader_anim_pose_g128,
                                                                           gpu_shader_anim_pose_g256,
                                                                           gpu_shader_anim_pose_flat_local,
                                                                           gpu_shader_anim_pose_flat_compose,
                                                                           gpu_shader_anim_hold,
                                                                           gpu_shader_anim_morph};
    for (u32 i = 0; i < GPU_ANIM_PIPELINES; i++) s->pipelines[i] = gpu_make_compute_pipeline(programs[i]());
    s->timer = gpu_create_timer("gpu_anim");
    s->gpu_ready = 1;
}

void gpu_anim_gpu_destroy(GpuAnimSystem* s) {
    // The feature goes first, as its record callback uses the pipelines and buffers released
    // below. This part runs even if the GPU objects were not made.
    if (s->renderer && s->feature) renderer_remove_feature(s->renderer, s->feature);
    s->feature = 0;
    if (!s->gpu_ready) return;
    for (GpuComputePipeline p : s->pipelines)
        if (p) gpu_destroy_compute_pipeline(p);
    gpu_destroy_timer(s->timer);
    gpu_staged_buffer_destroy(&s->word_buffer);
    gpu_stream_buffer_destroy(&s->updates);
    for (GpuBuffer b : {s->entities_buffer, s->cull_buffer, s->history_buffer, s->list_buffer, s->counters_buffer,
                        s->meta_buffer, s->args_buffer, s->rig_table_buffer, s->no_weights_buffer})
        if (b) gpu_destroy_buffer(b);
    if (s->flat_capacity) gpu_destroy_buffer(s->flat_scratch);
    s->flat_capacity = 0;
    s->gpu_ready = 0;
}

f32 gpu_anim_gpu_ms(const GpuAnimSystem* s) {
    return s->gpu_ms;
}

bool gpu_anim_pipelines_ready(const GpuComputePipeline* pipelines, u32 count) {
    for (u32 i = 0; i < count; i++)
        if (gpu_compute_pipeline_status(pipelines[i]) != GPU_PIPELINE_READY) return false;
    return true;
}

// ---- Uniform blocks ----

static u32 gpu_anim_u32(f32 v) {
    u32 b;
    memcpy(&b, &v, 4);
    return b;
}

// The culling program reads these words by position, so a moved word has to move there too. Planes
// take 24 words per volume: the view's from word 0, and up to four cascades from word 48, which
// end at 143, just before the camera position.
void gpu_anim_cull_uniforms(const GpuAnimSystem* s, const GpuAnimFrame* f, u32 hold, u32 w[168]) {
    memset(w, 0, 672);
    if (f->has_camera) memcpy(w, f->view_planes, 96);
    u32 cascades = f->cascade_count < 4 ? f->cascade_count : 4;
    memcpy(w + 48, f->cascade_planes, 96ull * cascades);
    memcpy(w + 144, f->camera_position, 12);
    w[147] = gpu_anim_u32(f->tangent_extent > 0.0001f ? f->tangent_extent : 0.0001f);
    memcpy(w + 148, s->rate.size_thresholds, 12);
    for (u32 i = 0; i < 4; i++) w[152 + i] = s->rate.intervals[i];
    w[156] = s->high_water;
    w[157] = gpu_anim_frame_stamp(f->frame);
    w[158] = hold;
    w[159] = f->has_camera ? 1 : 0;
    w[160] = cascades;
    w[161] = s->rate_given;
    w[162] = s->rate.shadow_interval;
    w[163] = s->max_rigs;
    w[164] = s->max_entities;
    w[165] = gpu_anim_u32(0.0001f);
    w[166] = gpu_anim_u32(0.001f);
}

// ---- Frame pass ----

// One dispatch's pipeline, buffers (read, then written) and uniforms.
static void gpu_anim_bind(const GpuAnimSystem* s, u32 pipeline, std::initializer_list<GpuBuffer> reads,
                          std::initializer_list<GpuBuffer> writes, const void* uniforms, u32 bytes) {
    gpu_apply_compute_pipeline(s->pipelines[pipeline]);
    GpuComputeBindings b = {};
    // The place in each list becomes the binding index, so the order in a call must match what the
    // program declares.
    for (GpuBuffer r : reads) b.srv_buffers[b.srv_buffer_count++] = gpu_handle32(r);
    for (GpuBuffer w : writes) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(w);
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, uniforms, bytes);
}

static void gpu_anim_barrier(std::initializer_list<GpuBuffer> buffers, u32 use) {
    for (GpuBuffer b : buffers) gpu_buffer_barrier(b, use);
}

// The word store's changed span into the GPU image, grown to what the store holds.
static void gpu_anim_flush_words(GpuAnimSystem* s) {
    GpuAnimWords* w = &s->words;
    // When the buffer cannot grow, the dirty span is not reset, so the next frame tries again.
    if (w->dirty_begin != w->dirty_end && gpu_staged_buffer_ensure_count(&s->word_buffer, w->committed)) {
        u32* image = (u32*)gpu_staged_buffer_ptr(&s->word_buffer);
        if (image) memcpy(image + w->dirty_begin, w->data + w->dirty_begin, 4ull * (w->dirty_end - w->dirty_begin));
        gpu_staged_buffer_mark_dirty(&s->word_buffer, w->dirty_begin, w->dirty_end - w->dirty_begin);
        w->dirty_begin = w->dirty_end = 0;
    }
    gpu_staged_buffer_flush(&s->word_buffer);
}

// The flat scratch holds at least `need` matrices, made once per growth and never past what the
// rig could use with every entity slot.
static void gpu_anim_flat_reserve(GpuAnimSystem* s, u32 joint_count, u64 need) {
    // The matrices are not carried over into the larger buffer: the local pass writes them anew
    // before the compose pass reads them.
    if (s->flat_capacity >= need) return;
    if (s->flat_capacity) gpu_destroy_buffer(s->flat_scratch);
    s->flat_capacity = gpu_anim_flat_scratch_capacity(s, joint_count, need);
    s->flat_scratch = gpu_anim_buffer(s->flat_capacity * 48, nullptr, 0, "gpu_anim flat scratch");
}

// Returns 1 when passes were dispatched. The programs run as a fixed chain: scatter writes the
// changed records into the entity and culling buffers, cull fills the counters and the list, args
// turns the counters into indirect arguments, then come morph and pose for each rig and at last
// hold. The barriers make one step's writes visible to the next.
u32 gpu_anim_record_frame(GpuAnimSystem* s, const GpuAnimFrame* f) {
    // Left before anything is drained: dirty words and queued entities wait until every pipeline
    // is ready, so no change is lost.
    if (!s->gpu_ready || !gpu_anim_pipelines_ready(s->pipelines, GPU_ANIM_PIPELINES)) return 0;
    s->gpu_ms = gpu_timer_read_ms(s->timer);
    gpu_anim_flush_words(s);
    if (gpu_anim_refresh_rig_table(s)) gpu_update_buffer(s->rig_table_buffer, s->rig_table, s->max_rigs * 16);

    u32 states = 0, bounds = 0;
    u32* stream = (u32*)gpu_stream_buffer_ptr(&s->updates);
    // This empties the dirty queue, so from here on the changes exist only in the stream and must
    // be scattered in this frame.
    u32 written = gpu_anim_build_updates(s, stream, &states, &bounds);
    if (written) {
        gpu_stream_buffer_mark_dirty(&s->updates, 0, written);
        gpu_stream_buffer_flush(&s->updates);
    }
    // With no live entity but records written the passes still run, since the GPU has to learn
    // which slots became empty.
    if (!s->live_count && !written) return 0;

    u32 current = 0, previous = 0, double_buffer = 0;
    // The two halves change roles with the parity of the frame: with palette_half = 1000, frame 7
    // has current = 1000 and previous = 0, and frame 8 the other way round. With palette_half = 0
    // both offsets stay 0 and double_buffer is off.
    if (f->palette_half) {
        current = (u32)(f->frame & 1) * f->palette_half;
        previous = (u32)(~f->frame & 1) * f->palette_half;
        double_buffer = current != previous;
    }
    bool morphs = s->morph_entity_count && f->weights;
    // The hold pass copies from the previous half, so it is needed only with a second palette half
    // or with morph weights.
    u32 hold = double_buffer || morphs ? 1 : 0;
    GpuBuffer weights = morphs ? f->weights : s->no_weights_buffer;
    u32 weights_current = morphs ? f->weights_current : 0, weights_previous = morphs ? f->weights_previous : 0;
    GpuBuffer words = gpu_staged_buffer_handle(&s->word_buffer), palette = f->palette;
    f32 now = gpu_anim_now(s);

    gpu_timer_begin(s->timer);
    gpu_buffer_barrier(words, GPU_USE_SHADER_READ);
    if (written) {
        GpuBuffer updates = gpu_stream_buffer_handle(&s->updates);
        gpu_buffer_barrier(updates, GPU_USE_SHADER_READ);
        gpu_anim_barrier({s->entities_buffer, s->cull_buffer, s->history_buffer}, GPU_USE_STORAGE_WRITE);
        const u32 block[4] = {states, bounds, 0, 0};
        gpu_anim_bind(s, GPU_ANIM_PIPELINE_SCATTER, {updates}, {s->entities_buffer, s->cull_buffer, s->history_buffer},
                      block, sizeof block);
        // Groups of 64 records, rounded up: 65 records need 2 groups.
        gpu_dispatch((states + bounds + 63) / 64, 1, 1);
    }

    // The culling pass reads what the scatter pass just wrote, so the buffer changes from write to
    // read use here.
    gpu_anim_barrier({s->cull_buffer, s->rig_table_buffer}, GPU_USE_SHADER_READ);
    gpu_anim_barrier({s->history_buffer, s->counters_buffer, s->list_buffer}, GPU_USE_STORAGE_WRITE);
    u32 cull[168];
    gpu_anim_cull_uniforms(s, f, hold, cull);
    gpu_anim_bind(s, GPU_ANIM_PIPELINE_CULL, {s->cull_buffer, s->rig_table_buffer},
                  {s->history_buffer, s->counters_buffer, s->list_buffer}, cull, sizeof cull);
    gpu_dispatch((s->high_water + 63) / 64, 1, 1);

    gpu_anim_barrier({s->counters_buffer, s->args_buffer, s->meta_buffer}, GPU_USE_STORAGE_WRITE);
    const u32 args[4] = {s->max_rigs, 0, 0, 0};
    gpu_anim_bind(s, GPU_ANIM_PIPELINE_ARGS, {s->rig_table_buffer},
                  {s->counters_buffer, s->args_buffer, s->meta_buffer}, args, sizeof args);
    // max_rigs + 1 items rounded up to groups of 64, the extra one being the hold entry: 64 rigs
    // need 2 groups.
    gpu_dispatch((s->max_rigs + 64) / 64, 1, 1);

    // The arguments were just written as storage; without this change the indirect dispatches
    // below could read old counts.
    gpu_buffer_barrier(s->args_buffer, GPU_USE_INDIRECT_ARGUMENTS);
    gpu_anim_barrier({s->meta_buffer, s->list_buffer, s->entities_buffer}, GPU_USE_SHADER_READ);
    gpu_anim_barrier({palette, weights}, GPU_USE_STORAGE_WRITE);

    for (u32 i = 0; i < s->rigs.count; i++) {
        // i counts the packed list of live rigs, while the rig table, the counts and the indirect
        // arguments are indexed by the rig's slot, so the slot is taken from the handle.
        u32 slot = handle_slot(handle_array_handle_at(&s->rigs, i));
        const GpuAnimRigRecord* r = (const GpuAnimRigRecord*)s->rigs.items + i;
        u32 entities = s->rig_entity_counts[slot];
        // A rig without entities records nothing. For the others the CPU does not know how many
        // culling chose; the group counts come from the args buffer.
        if (!entities) continue;
        u32 first = s->rig_table[4 * slot];
        if (r->morph_target_count && morphs) {
            u32 block[8] = {gpu_anim_u32(now),
                            weights_current,
                            weights_previous,
                            r->words_offset,
                            slot,
                            first,
                            r->morph_target_count,
                            0};
            gpu_anim_bind(s, GPU_ANIM_PIPELINE_MORPH, {words, s->entities_buffer, s->list_buffer, s->meta_buffer},
                          {weights}, block, sizeof block);
            // Morph entries come after the pose entries and the hold entry: with 64 rigs, slot 3
            // uses entry 68, at byte 1088.
            gpu_dispatch_indirect(s->args_buffer, 16 * (s->max_rigs + 1 + slot));
        }
        // A rig with a group size is posed by one dispatch straight into the palette; a rig
        // without one takes the two flat passes below, which need the scratch buffer in between.
        if (r->group_size) {
            // Every size other than 64 and 128 runs the 256 program.
            u32 pipeline = r->group_size == 64    ? GPU_ANIM_PIPELINE_POSE_G64
                           : r->group_size == 128 ? GPU_ANIM_PIPELINE_POSE_G128
                                                  : GPU_ANIM_PIPELINE_POSE_G256;
            u32 block[12] = {gpu_anim_u32(now),
                             current,
                             previous,
                             double_buffer,
                             r->words_offset,
                             slot,
                             first,
                             r->group_instances,
                             r->joint_count,
                             r->palette_size,
                             r->max_depth,
                             0};
            gpu_anim_bind(s, pipeline, {words, s->entities_buffer, s->list_buffer, s->meta_buffer}, {palette}, block,
                          sizeof block);
            gpu_dispatch_indirect(s->args_buffer, 16 * slot);
            continue;
        }
        u32 block[12] = {gpu_anim_u32(now), current, previous, double_buffer,
                         r->words_offset,   slot,    first,    r->joint_count,
                         r->palette_size,   0,       0,        0};
        // Room for all of the rig's entities, not just those culling picks, because that number is
        // known only on the GPU at this point.
        gpu_anim_flat_reserve(s, r->joint_count, (u64)r->joint_count * entities);
        // The flat rigs share the scratch one after another: this barrier keeps the local pass
        // from writing while the previous rig's compose pass still reads.
        gpu_buffer_barrier(s->flat_scratch, GPU_USE_STORAGE_WRITE);
        gpu_anim_bind(s, GPU_ANIM_PIPELINE_POSE_FLAT_LOCAL, {words, s->entities_buffer, s->list_buffer, s->meta_buffer},
                      {s->flat_scratch}, block, sizeof block);
        gpu_dispatch_indirect(s->args_buffer, 16 * slot);
        // Now the other way round: the compose pass may read only once the local matrices are
        // written.
        gpu_buffer_barrier(s->flat_scratch, GPU_USE_SHADER_READ);
        gpu_anim_bind(s, GPU_ANIM_PIPELINE_POSE_FLAT_COMPOSE,
                      {words, s->entities_buffer, s->list_buffer, s->meta_buffer, s->flat_scratch}, {palette}, block,
                      sizeof block);
        gpu_dispatch_indirect(s->args_buffer, 16 * slot);
    }

    if (hold) {
        // Rows copied within one buffer: the reads of the previous half follow every write above.
        gpu_anim_barrier({palette, weights}, GPU_USE_STORAGE_WRITE);
        const u32 block[8] = {current,       previous,        s->max_rigs,      s->max_entities,
                              double_buffer, weights_current, weights_previous, 0};
        gpu_anim_bind(s, GPU_ANIM_PIPELINE_HOLD, {words, s->entities_buffer, s->list_buffer, s->meta_buffer},
                      {palette, weights}, block, sizeof block);
        gpu_dispatch_indirect(s->args_buffer, 16 * s->max_rigs);
    }
    // Left readable for whatever uses the palette and the weights later in the frame.
    gpu_anim_barrier({palette, weights}, GPU_USE_SHADER_READ);
    gpu_timer_end(s->timer);
    return 1;
}

// ---- Renderer instances ----

void gpu_anim_instance_view(RendererState* renderer, u64 instance, GpuAnimInstanceView* view, GpuAnimLodMesh* meshes,
                            u32 capacity) {
    *view = {};
    // For a null renderer or a dead instance the view stays zero, and gpu_anim_entity_create
    // refuses it because live is 0.
    const RendererModelInstance* inst = renderer ? renderer_model_instance_get(renderer, instance) : nullptr;
    if (!inst) return;
    view->live = 1, view->gpu_animated = inst->gpu_animated;
    view->renderer = renderer;
    view->has_palette = inst->palette_offset != RENDERER_NO_PALETTE;
    view->palette_offset = view->has_palette ? inst->palette_offset : 0;
    view->palette_size = view->has_palette ? inst->palette_bones : 0;
    view->lod_count = inst->lod_count;
    // The widest LOD sets the row length, so that entry l * mesh_count + i works for every LOD;
    // shorter ones are padded with meshes whose present stays 0.
    for (u32 l = 0; l < inst->lod_count; l++)
        if (inst->lods[l].mesh_count > view->mesh_count) view->mesh_count = inst->lods[l].mesh_count;
    // LODs whose tables do not fit are left out: their weights stay unset.
    if ((u64)view->lod_count * view->mesh_count > capacity)
        view->lod_count = view->mesh_count ? capacity / view->mesh_count : view->lod_count;
    // The view only borrows the caller's array, which has to outlive it. With room for 10 meshes,
    // 3 LODs of 4 meshes come down to 10 / 4 = 2 LODs.
    view->lod_meshes = meshes;
    for (u32 l = 0; l < view->lod_count; l++)
        for (u32 i = 0; i < view->mesh_count; i++) {
            GpuAnimLodMesh* m = &meshes[l * view->mesh_count + i];
            *m = {};
            if (i >= inst->lods[l].mesh_count) continue;
            const RendererLodMesh* src = &inst->lods[l].meshes[i];
            m->present = 1, m->blend_shapes = src->blendshape != 0;
            m->target_count = src->morph_targets, m->weights_offset = src->weights_offset;
        }
}

void gpu_anim_hand_transform(GpuAnimSystem* s, const GpuAnimEntityRecord* e) {
    // An entity may exist without a renderer or outlive its instance; then nothing is handed over
    // and its record alone keeps the value.
    if (!s->renderer || !renderer_model_instance_get(s->renderer, e->instance)) return;
    // The memcpy below relies on both types having one layout; the build stops when their sizes
    // differ.
    static_assert(sizeof(RendererTransform) == sizeof(GpuAnimTransform), "one transform layout");
    RendererTransform t;
    memcpy(&t, &e->transform, sizeof t);
    renderer_model_instance_set_transform(s->renderer, e->instance, &t);
}

void gpu_anim_hand_visible(GpuAnimSystem* s, const GpuAnimEntityRecord* e) {
    if (s->renderer && renderer_model_instance_get(s->renderer, e->instance))
        renderer_model_instance_set_visible(s->renderer, e->instance, e->visible);
}

void gpu_anim_hand_bounds(GpuAnimSystem* s, const GpuAnimEntityRecord* e) {
    if (!s->renderer || !renderer_model_instance_get(s->renderer, e->instance)) return;
    f32 box[6];
    memcpy(box, e->bounds_min, 12), memcpy(box + 3, e->bounds_max, 12);
    renderer_model_instance_set_local_bounds(s->renderer, e->instance, box);
}

// ---- Renderer feature ----

static void gpu_anim_feature_record(RendererState* renderer, RendererPhaseContext* context, void* user) {
    GpuAnimSystem* s = (GpuAnimSystem*)user;
    GpuAnimFrame f = {};
    f.frame = renderer->frame_counter;
    if (context->camera) {
        const Camera* c = context->camera;
        f.has_camera = 1;
        memcpy(f.view_planes, c->frustum.planes, sizeof f.view_planes);
        memcpy(f.camera_position, c->pos, 12);
        f32 tangents[4];
        camera_tangents(c, c->aspect > 0.0f ? c->aspect : 1.0f, tangents);
        f.tangent_extent = fmaxf((tangents[3] - tangents[2]) * 0.5f, 0.0001f);
    }
    f.cascade_count = context->cascade_count < 4 ? context->cascade_count : 4;
    memcpy(f.cascade_planes, context->cascade_planes, 96ull * f.cascade_count);
    f.palette = renderer_bone_buffer(renderer);
    f.palette_half = renderer->transform_half;
    // Before the weights exist the blend-shape system hands out a shared stand-in that others read
    // as zeros: the passes then write no weights at all.
    if (renderer->blendshapes && blendshapes_weights_stream(renderer->blendshapes)) {
        f.weights = gpu_stream_buffer_handle(blendshapes_weights_stream(renderer->blendshapes));
        f.weights_current = blendshapes_weights_base(renderer->blendshapes);
        f.weights_previous = blendshapes_prev_weights_base(renderer->blendshapes);
    }
    // Without a bone buffer the frame is skipped whole, and the queued changes wait for a later
    // one.
    if (f.palette) gpu_anim_record_frame(s, &f);
}

static void gpu_anim_feature_destroy(RendererState*, void* user) {
    GpuAnimSystem* s = (GpuAnimSystem*)user;
    // Clearing the pointer keeps later hand-over calls from reaching a renderer that may be gone.
    s->renderer = nullptr;
    s->feature = 0;
}

void gpu_anim_attach_to_renderer(GpuAnimSystem* s, RendererState* renderer) {
    if (s->feature) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_attach_to_renderer: already attached");
        return;
    }
    // Creating an entity may have set the renderer already, before any attach.
    if (s->renderer && s->renderer != renderer) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_attach_to_renderer: the system's entities belong to another renderer");
        return;
    }
    RendererFeatureDesc d = {};
    d.name = GPU_ANIM_FEATURE_NAME;
    d.user = s;
    // Recorded before the shadow phase, so that shadow drawing finds this frame's palette.
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = gpu_anim_feature_record;
    d.destroy = gpu_anim_feature_destroy;
    d.writes = GPU_ANIM_WRITES_BONES;
    d.order = GPU_ANIM_FEATURE_ORDER;
    u32 handle = renderer_attach_feature(renderer, &d);
    if (!handle) return;
    s->feature = handle;
    s->renderer = renderer;
    renderer_feature_require(renderer, handle, nullptr, 0, s->pipelines, GPU_ANIM_PIPELINES);
}

void gpu_anim_detach_from_renderer(GpuAnimSystem* s, RendererState* renderer) {
    // The renderer must be the stored one, as the feature handle belongs to it.
    if (!s->feature || s->renderer != renderer) return;
    // Removal runs the destroy callback, which forgets the renderer: the system still names it.
    renderer_remove_feature(renderer, s->feature);
    s->feature = 0;
    // The hand-over functions still need it for the entities that live on; it also makes
    // gpu_anim_attach_to_renderer refuse any other renderer, while the same one can be attached
    // again.
    s->renderer = renderer;
}
