// animation_gpu.cpp: the GPU animation system record, its word store, and the registration of
// rigs and clips with their word layouts.
#include "engine/rendering/animation_gpu.h"

#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "engine/assets/animation_blob.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/internal/animation_gpu_internal.h"
#include "lib/allocator_tlsf.h"
#include "lib/checksum.h"
#include "lib/thread_context.h"

// The clip an EcsGpuAnimation names: name and size only.
static const TypeDesc k_animation_blob_ref_type = {
    "AnimationBlobAsset", sizeof(AnimationBlobAsset), 8, 0, 1, nullptr, type_name_hash64("AnimationBlobAsset"), nullptr};
// Offset and size are taken from the struct, so the described field can move inside
// EcsGpuAnimation without an edit here.
static const FieldDesc k_ecs_gpu_animation_fields[] = {
    field_desc("animation", FIELD_TYPE_ASSET_REF, offsetof(EcsGpuAnimation, animation), sizeof(BlobAssetRef),
               &k_animation_blob_ref_type),
};
// The field count comes from the array above, so a field added there is picked up here.
const TypeDesc ecs_gpu_animation_type = {"EcsGpuAnimation",
                                         sizeof(EcsGpuAnimation),
                                         8,
                                         QV_ARRAY_COUNT(k_ecs_gpu_animation_fields),
                                         1,
                                         k_ecs_gpu_animation_fields,
                                         type_name_hash64("EcsGpuAnimation"),
                                         nullptr};
#include "os/os_log.h"

#define GPU_ANIM_HEAP_RESERVE 268435456ull
#define GPU_ANIM_HEAP_COMMIT 1048576ull
#define GPU_ANIM_RIG_HEADER 22u
#define GPU_ANIM_CLIP_HEADER 17u

// ---- Word store ----

u32 gpu_anim_words_alloc(GpuAnimSystem* s, u32 count, u32* alloc) {
    // Hands out a range of words and grows the CPU copy to cover it. The range allocator spans the
    // whole limit from the start, while memory follows on demand. The growth may move w->data, so
    // callers must form their pointer from s->words.data after this call and keep offsets, not
    // pointers.
    GpuAnimWords* w = &s->words;
    u64 a = oa_alloc(&w->ranges, count);
    if (a == QV_OA_INVALID) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim: % words do not fit in the word buffer, raise GpuAnimDesc.word_limit (%)",
                     count, w->limit);
        return GPU_ANIM_NONE;
    }
    u32 first = oa_allocation_offset(a);
    u64 need = (u64)first + count;
    if (need > w->committed) {
        // Doubles until the range fits, then cuts to the limit. With 1048576 words committed and
        // 1500000 needed, it grows to 2097152. The cut cannot fall below need, because the range
        // allocator was given the same limit. Starting from 1 keeps the doubling from sticking at
        // 0.
        u64 grown = w->committed ? w->committed : 1;
        while (grown < need) grown *= 2;
        if (grown > w->limit) grown = w->limit;
        w->data = (u32*)s->allocator.realloc(s->allocator.user, w->data, grown * 4, 1);
        w->committed = (u32)grown;
    }
    *alloc = (u32)(a >> 32);
    return first;
}

void gpu_anim_words_free(GpuAnimSystem* s, u32 alloc) {
    // The offset allocator names an allocation by node and offset; the node alone finds it.
    oa_free(&s->words.ranges, (u64)alloc << 32 | s->words.ranges.nodes[alloc].data_offset);
}

void gpu_anim_words_mark(GpuAnimSystem* s, u32 first, u32 count) {
    // Keeps one span of changed words, empty when begin equals end. Marking 100 to 150 and then
    // 300 to 310 gives 100 to 310, so the unchanged words between them are included.
    GpuAnimWords* w = &s->words;
    if (w->dirty_begin == w->dirty_end) {
        w->dirty_begin = first, w->dirty_end = first + count;
        return;
    }
    if (first < w->dirty_begin) w->dirty_begin = first;
    if (first + count > w->dirty_end) w->dirty_end = first + count;
}

// ---- System ----

static void* gpu_anim_alloc(Allocator* a, u64 bytes) {
    // An array of no elements still asks for 4 bytes, so a zero-byte request never reaches the
    // allocator.
    return a->alloc(a->user, bytes ? bytes : 4, 16, 1);
}

// Fills in defaults, fits the limits to the device, and only then allocates, so the refusals above
// the first allocation have nothing to undo. It also works without a device: the CPU records and
// word store are built and the GPU objects are left out.
GpuAnimSystem* gpu_anim_create(Allocator* allocator, const GpuAnimDesc* desc) {
    GpuAnimDesc d = desc ? *desc : GpuAnimDesc{};
    if (!d.max_entities) d.max_entities = 4096;
    if (!d.max_rigs) d.max_rigs = 64;
    if (!d.max_clips) d.max_clips = 1024;
    if (!d.max_bindings) d.max_bindings = 4096;
    if (!d.word_reserve) d.word_reserve = 1048576;
    if (!d.word_limit) d.word_limit = 67108864;
    u32 device = gpu_has_device();
    if (device) {
        // Converts the largest storage buffer from bytes to words. The narrowing to 32 bits loses
        // nothing, because it happens only when the value is no larger than word_limit.
        u64 largest = gpu_max_buffer_size(GPU_BUFFER_STORAGE) / 4;
        if (d.word_limit >= largest) d.word_limit = (u32)largest;
    }
    // Must follow the device cut above, otherwise the first commitment could be larger than the
    // limit.
    if (d.word_reserve > d.word_limit) d.word_reserve = d.word_limit;
    if ((u64)d.max_entities > GPU_ANIM_MAX_ENTITIES_LIMIT) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_create: max_entities % exceeds %", d.max_entities,
                     GPU_ANIM_MAX_ENTITIES_LIMIT);
        return nullptr;
    }
    // The update stream is the largest per-entity buffer (46 words an entity); a size the device
    // cannot make would be cut short and the passes would write past it.
    u64 stream_bytes = (u64)d.max_entities * GPU_ANIM_UPDATE_WORDS * 4, largest_bytes = 0xFFFFFFFFull;
    if (device && gpu_max_buffer_size(GPU_BUFFER_STORAGE) < largest_bytes)
        largest_bytes = gpu_max_buffer_size(GPU_BUFFER_STORAGE);
    // With the default 4096 entities and 46 words each, the stream takes 753664 bytes. The product
    // is formed in 64 bits, so a large entity count cannot wrap to a small size and pass.
    if (device && stream_bytes > largest_bytes) {
        QV_LOG_ERROR(GPU_ANIM_TAG,
                     "gpu_anim_create: max_entities % needs a buffer of % bytes, the device's largest is %",
                     d.max_entities, stream_bytes, largest_bytes);
        return nullptr;
    }
    // Fields not set below, such as live_count, the clock and the dirty span, are taken to start
    // at zero, so this memory has to arrive zeroed.
    GpuAnimSystem* s = (GpuAnimSystem*)allocator->alloc(allocator->user, sizeof(GpuAnimSystem), 16, 1);
    if (!s) return nullptr;
    s->allocator = *allocator;
    s->max_entities = d.max_entities, s->max_rigs = d.max_rigs, s->max_clips = d.max_clips;
    s->max_bindings = d.max_bindings, s->word_reserve = d.word_reserve, s->word_limit = d.word_limit;
    // The rate is copied, so the caller's structure is not needed after this call. rate_given
    // tells a supplied rate from an absent one.
    if (d.update_rate) s->rate = *d.update_rate, s->rate_given = 1;

    s->heap = tlsf_create(GPU_ANIM_HEAP_RESERVE, GPU_ANIM_HEAP_COMMIT, __FILE__, __LINE__);
    tlsf_allocator(&s->heap_allocator, s->heap);
    // The handle arrays have a fixed capacity, so the register functions test for room before they
    // do any work.
    handle_array_init_fixed(&s->heap_allocator, &s->rigs, s->max_rigs, sizeof(GpuAnimRigRecord));
    handle_array_init_fixed(&s->heap_allocator, &s->clips, s->max_clips, sizeof(GpuAnimClipRecord));
    handle_array_init_fixed(&s->heap_allocator, &s->bindings, s->max_bindings, sizeof(GpuAnimBindingRecord));

    u64 n = s->max_entities;
    Allocator* a = &s->allocator;
    s->entities = (GpuAnimEntityRecord*)gpu_anim_alloc(a, n * sizeof(GpuAnimEntityRecord));
    s->generations = (u32*)gpu_anim_alloc(a, n * 4);
    s->alive = (u8*)gpu_anim_alloc(a, n);
    s->free_slots = (u32*)gpu_anim_alloc(a, n * 4);
    s->queued = (i32*)gpu_anim_alloc(a, n * 4);
    s->state_dirty = (u8*)gpu_anim_alloc(a, n);
    s->bounds_dirty = (u8*)gpu_anim_alloc(a, n);
    s->queue = (u32*)gpu_anim_alloc(a, n * 4);
    s->rig_entity_counts = (u32*)gpu_anim_alloc(a, (u64)s->max_rigs * 4);
    s->rig_table = (u32*)gpu_anim_alloc(a, (u64)s->max_rigs * 16);
    // Generations start at 1, so a zeroed generation matches no fresh slot. The free list is
    // filled in reverse: for 4 entities it holds 3, 2, 1, 0, and taking from its end gives slot 0
    // first.
    for (u64 i = 0; i < n; i++) s->generations[i] = 1, s->free_slots[i] = (u32)(n - 1 - i);
    s->free_count = s->max_entities;
    s->queue_capacity = s->max_entities;

    // Every range the store hands out belongs to a rig, clip, binding or entity, so their limits
    // bound the node count.
    u64 nodes = (u64)s->max_rigs + s->max_clips + s->max_bindings + n;
    // The range tables live in the system's own heap, while the words themselves come from the
    // caller's allocator, which also grows them.
    oa_init(&s->words.ranges, s->word_limit, (u32)(nodes < 0xFFFFFFF0ull ? nodes : 0xFFFFFFF0ull), &s->heap_allocator);
    s->words.limit = s->word_limit;
    s->words.data = (u32*)gpu_anim_alloc(a, (u64)s->word_reserve * 4);
    s->words.committed = s->word_reserve;
    if (device) gpu_anim_gpu_create(s);
    return s;
}

void gpu_anim_destroy(GpuAnimSystem* s) {
    if (!s) return;
    // The GPU side goes first, while the record and its arrays still exist.
    gpu_anim_gpu_destroy(s);
    // The heap holds the handle arrays, every per-rig and per-binding array and the offset
    // allocator's tables: they go with it.
    tlsf_destroy(s->heap);
    // The allocator is copied out because the record that holds it is the last thing freed.
    Allocator a = s->allocator;
    // This list must name each array that gpu_anim_create takes from the caller's allocator. An
    // array added there and not here would leak.
    void* arrays[] = {s->entities,    s->generations,  s->alive, s->free_slots,        s->queued,
                      s->state_dirty, s->bounds_dirty, s->queue, s->rig_entity_counts, s->rig_table,
                      s->words.data};
    for (void* p : arrays) a.free(a.user, p);
    a.free(a.user, s);
}

u32 gpu_anim_entity_count(const GpuAnimSystem* s) {
    return s->live_count;
}

f64 gpu_anim_clock(const GpuAnimSystem* s) {
    return s->clock;
}

f32 gpu_anim_now_of(const GpuAnimSystem* s) {
    // Subtracts in 64 bits and narrows afterwards. At a clock of 100000 seconds a 32-bit float
    // moves in steps of 1/128 second; taken relative to clock_base, small differences keep their
    // precision.
    return (f32)(s->clock - s->clock_base);
}

f32 gpu_anim_now(const GpuAnimSystem* s) {
    return gpu_anim_now_of(s);
}

// ---- Rigs ----

u32 gpu_anim_group_size(u32 joint_count, u32* instances) {
    // Tries groups of 64, 128 and 256 and takes the first in which whole instances fill at least
    // three quarters. 40 joints fill 40 of 64 (0.63) but 120 of 128 (0.94), so the answer is 128
    // with 3 instances. With 0 joints or more than 256, no size fits and both results are 0.
    u32 best = 0, best_instances = 0;
    f32 best_use = -1.0f;
    for (u32 g = 64; g <= 256; g *= 2) {
        if (g < joint_count || joint_count == 0) continue;
        f32 use = (f32)(g - g % joint_count) / (f32)g;
        if (use >= 0.75f) {
            *instances = g / joint_count;
            return g;
        }
        // Remembers the best fill in case no size reaches three quarters. The comparison is
        // strict, so a tie keeps the smaller group: 90 joints fill 0.70 of both 128 and 256, and
        // 128 is returned with 1 instance.
        if (use > best_use) best_use = use, best = g, best_instances = g / joint_count;
    }
    *instances = best_instances;
    return best;
}

// The pointer leads into the handle array's own storage, so keep the handle across calls and not
// the pointer. Callers must test for null.
GpuAnimRigRecord* gpu_anim_rig_get(const GpuAnimSystem* s, GpuAnimRig rig) {
    return (GpuAnimRigRecord*)handle_array_get(s->rigs.slots, s->rigs.items, rig, s->rigs.slot_count,
                                               sizeof(GpuAnimRigRecord));
}

GpuAnimClipRecord* gpu_anim_clip_get(const GpuAnimSystem* s, GpuAnimClip clip) {
    return (GpuAnimClipRecord*)handle_array_get(s->clips.slots, s->clips.items, clip, s->clips.slot_count,
                                                sizeof(GpuAnimClipRecord));
}

template <typename T>
static T* gpu_anim_heap_array(GpuAnimSystem* s, u32 count) {
    // A count of 0 is raised to 1, so a rig without skin binds still gets real arrays that can be
    // freed like the others.
    return (T*)s->heap_allocator.alloc(s->heap_allocator.user, (u64)(count ? count : 1) * sizeof(T), 16, 1);
}

static void gpu_anim_heap_free(GpuAnimSystem* s, void* p) {
    s->heap_allocator.free(s->heap_allocator.user, p);
}

// Serves both a registration that fails late and a release. The list must match the arrays that
// gpu_anim_rig_register allocates.
static void gpu_anim_rig_free_arrays(GpuAnimSystem* s, GpuAnimRigRecord* r) {
    void* arrays[] = {r->joint_order,        r->parents,    r->joint_radius,      r->skin_joints, r->skin_radius,
                      r->rest_offset_length, r->rest_scale, r->mesh_morph_offsets};
    for (void* p : arrays) gpu_anim_heap_free(s, p);
}

// A cooked 4x4 column-major matrix as three rows of four.
static void gpu_anim_put_matrix(u32* words, const f32 m[16]) {
    f32 rows[12];
    animation_mat4_to_skin(m, rows);
    memcpy(words, rows, sizeof rows);
}

static void gpu_anim_write_rig_words(const GpuAnimRigRecord* r, const ModelBlobAsset* model, const JointPose* rest,
                                     const u32* depth, u32* w) {
    // Writes the rig as a header followed by its tables. w is the start of this rig's words, while
    // the offsets stored in the header add b and so count from the start of the whole word buffer.
    u32 n = r->joint_count, e = r->skin_count, b = r->words_offset;
    u32 count = 0;
    const JointBlobAsset* joints = gpu_anim_blob_array<JointBlobAsset>(&model->joints, "JointBlobAsset", &count);
    const SkinBindBlobAsset* binds =
        gpu_anim_blob_array<SkinBindBlobAsset>(&model->skin_binds, "SkinBindBlobAsset", &count);
    // Each table starts where the one before it ends. For 2 joints and 1 skin bind the starts are
    // 22, 24, 26, 50, 51 and 63, and the rest poses end at 79, which equals 22 + 22 * 2 + 13 * 1.
    u32 parents_at = GPU_ANIM_RIG_HEADER, depth_at = parents_at + n, inverse_at = depth_at + n;
    u32 skin_at = inverse_at + 12 * n, skin_inverse_at = skin_at + e, rest_at = skin_inverse_at + 12 * e;
    w[0] = n, w[1] = n + e, w[2] = r->max_depth;
    w[3] = b + parents_at, w[4] = b + depth_at, w[5] = b + inverse_at;
    w[6] = b + skin_at, w[7] = b + skin_inverse_at, w[8] = b + rest_at;
    f32 scale[3] = {r->armature_scale, r->armature_scale, r->armature_scale}, armature[16];
    animation_mat4_compose(model->armature_translation, model->armature_rotation, scale, armature);
    gpu_anim_put_matrix(w + 9, armature);
    w[21] = r->morph_target_count;
    // Roots are stored as -1, so the GPU side sees them as 0xFFFFFFFF.
    memcpy(w + parents_at, r->parents, 4ull * n);
    memcpy(w + depth_at, depth, 4ull * n);
    for (u32 j = 0; j < n; j++) gpu_anim_put_matrix(w + inverse_at + 12 * j, joints[j].inverse_bind_matrix);
    for (u32 i = 0; i < e; i++) {
        w[skin_at + i] = binds[i].joint;
        gpu_anim_put_matrix(w + skin_inverse_at + 12 * i, binds[i].inverse_bind_matrix);
    }
    static_assert(sizeof(JointPose) == 32, "a rest pose is eight words");
    memcpy(w + rest_at, rest, 32ull * n);
}

// Depths, bounds and the GPU's joint composition all walk joint_order and read a joint's parent
// as already done: every joint must come once, after its parent.
static bool gpu_anim_joint_order_ok(const JointBlobAsset* joints, const u32* order, u32 n) {
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The marks are read before they are written, so this memory has to arrive zeroed.
    u8* placed = (u8*)scope.allocator.alloc(scope.allocator.user, n, 16, 1);
    bool ok = true;
    for (u32 i = 0; i < n && ok; i++) {
        // The caller has already checked that each entry is below n. With n entries in range and
        // no repeats, each joint is listed exactly once.
        u32 j = order[i];
        i32 p = joints[j].parent_index;
        if (placed[j]) {
            QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: joint_order lists joint % twice", j);
            ok = false;
        } else if (p >= 0 && (u32)p < n && !placed[p]) {
            QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: joint_order lists joint % before its parent %", j, p);
            ok = false;
        }
        placed[j] = 1;
    }
    temp_alloc_scope_end(&scope);
    return ok;
}

// Checks the model, copies what the CPU needs into heap arrays, then writes the GPU words and adds
// the record. The record keeps no pointer into the model. Each refusal returns handle 0.
GpuAnimRig gpu_anim_rig_register(GpuAnimSystem* s, const ModelBlobAsset* model) {
    u32 n = model ? gpu_anim_model_joint_count(model) : 0;
    if (!n) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: the model has no skeleton");
        return 0;
    }
    if (!handle_array_has_room(&s->rigs)) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: % rigs registered, raise GpuAnimDesc.max_rigs", s->max_rigs);
        return 0;
    }
    u32 order_count = 0, e = 0, mesh_count = 0, count = 0;
    const u32* order = gpu_anim_blob_array<u32>(&model->joint_order, "u32", &order_count);
    if (order_count != n) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: joint_order holds % entries for % joints", order_count, n);
        return 0;
    }
    // Must come before the order check, which uses these entries as indexes.
    for (u32 i = 0; i < n; i++) {
        if (order[i] >= n) {
            QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: joint_order entry % names joint % of %", i, order[i], n);
            return 0;
        }
    }
    const JointBlobAsset* joints = gpu_anim_blob_array<JointBlobAsset>(&model->joints, "JointBlobAsset", &count);
    if (!gpu_anim_joint_order_ok(joints, order, n)) return 0;
    const SkinBindBlobAsset* binds =
        gpu_anim_blob_array<SkinBindBlobAsset>(&model->skin_binds, "SkinBindBlobAsset", &e);
    for (u32 i = 0; i < e; i++) {
        if (binds[i].joint >= n) {
            QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_register: skin bind % names joint % of %", i, binds[i].joint, n);
            return 0;
        }
    }
    const MeshBlobAsset* meshes = gpu_anim_blob_array<MeshBlobAsset>(&model->meshes, "MeshBlobAsset", &mesh_count);

    GpuAnimRigRecord r = {};
    r.joint_count = n, r.skin_count = e, r.palette_size = n + e;
    r.group_size = gpu_anim_group_size(n, &r.group_instances);
    r.joint_order = gpu_anim_heap_array<u32>(s, n);
    r.parents = gpu_anim_heap_array<i32>(s, n);
    r.joint_radius = gpu_anim_heap_array<f32>(s, n);
    r.skin_joints = gpu_anim_heap_array<u32>(s, e);
    r.skin_radius = gpu_anim_heap_array<f32>(s, e);
    r.rest_offset_length = gpu_anim_heap_array<f32>(s, n);
    r.rest_scale = gpu_anim_heap_array<f32>(s, n);
    r.mesh_count = mesh_count;
    r.mesh_morph_offsets = gpu_anim_heap_array<u32>(s, mesh_count + 1);
    // Running totals over the meshes: target counts of 3, 0 and 5 give offsets 0, 3, 3 and 8, and
    // the last one is the rig's total. Entry 0 is never written, so the array has to arrive
    // zeroed.
    for (u32 i = 0; i < mesh_count; i++)
        r.mesh_morph_offsets[i + 1] = r.mesh_morph_offsets[i] + blob_ptr_count(&meshes[i].blendshape_targets);
    r.morph_target_count = r.mesh_morph_offsets[mesh_count];
    memcpy(r.armature_translation, model->armature_translation, 12);
    r.armature_scale = model->armature_scale;

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    JointPose* rest = (JointPose*)scope.allocator.alloc(scope.allocator.user, 32ull * n, 16, 1);
    u32* depth = (u32*)scope.allocator.alloc(scope.allocator.user, 4ull * n, 16, 1);
    animation_model_bind_pose(model, rest, n);
    // Follows joint_order, so depth[p] is final when a child reads it. A chain of three joints
    // gets depths 0, 1 and 2, and max_depth becomes 2.
    for (u32 i = 0; i < n; i++) {
        u32 j = order[i];
        r.joint_order[i] = j;
        i32 p = joints[j].parent_index;
        if (p < 0 || (u32)p >= n) {
            r.parents[j] = -1, depth[j] = 0;
        } else {
            r.parents[j] = p, depth[j] = depth[p] + 1;
        }
        if (depth[j] > r.max_depth) r.max_depth = depth[j];
        r.joint_radius[j] = joints[j].bound_radius;
        const f32* t = rest[j].translation;
        r.rest_offset_length[j] = sqrtf(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        // Stores the size of the scale without its sign, so a mirrored joint does not give a
        // negative factor.
        r.rest_scale[j] = fabsf(rest[j].scale);
    }
    for (u32 i = 0; i < e; i++) r.skin_joints[i] = binds[i].joint, r.skin_radius[i] = binds[i].bound_radius;

    // Must equal the extent that gpu_anim_write_rig_words fills. Per joint: 1 parent, 1 depth, 12
    // matrix words and 8 rest pose words; per skin bind: 1 joint index and 12 matrix words.
    r.words_count = GPU_ANIM_RIG_HEADER + 22 * n + 13 * e;
    r.words_offset = gpu_anim_words_alloc(s, r.words_count, &r.words_alloc);
    // The arrays belong to the local record until it is added, so this exit has to free them
    // itself.
    if (r.words_offset == GPU_ANIM_NONE) {
        temp_alloc_scope_end(&scope);
        gpu_anim_rig_free_arrays(s, &r);
        return 0;
    }
    // The pointer is formed only now, because the allocation above may have moved the word data.
    gpu_anim_write_rig_words(&r, model, rest, depth, s->words.data + r.words_offset);
    temp_alloc_scope_end(&scope);
    gpu_anim_words_mark(s, r.words_offset, r.words_count);
    HandleArray* h = &s->rigs;
    return handle_array_add(h->slots, h->items, h->dense_to_slot, &h->count, &h->slot_count, &h->free_head, h->capacity,
                            &r, sizeof r);
}

// A stale handle is ignored, and a rig still in use is kept with a logged error, so entities and
// bindings must go first. The words and arrays are freed before the record, which holds the only
// references to them.
void gpu_anim_rig_release(GpuAnimSystem* s, GpuAnimRig rig) {
    GpuAnimRigRecord* r = gpu_anim_rig_get(s, rig);
    if (!r) return;
    if (r->entity_count || r->binding_count) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_rig_release: % entities and % bindings still use the rig", r->entity_count,
                     r->binding_count);
        return;
    }
    gpu_anim_words_free(s, r->words_alloc);
    gpu_anim_rig_free_arrays(s, r);
    HandleArray* h = &s->rigs;
    handle_array_remove(h->slots, h->items, h->dense_to_slot, &h->count, &h->free_head, h->slot_count,
                        sizeof(GpuAnimRigRecord), rig);
}

// ---- Clips ----

struct GpuAnimClipCounts {
    u32 J, K, T, P, A, M, Q, S;
};

// The refusals that name a specific cause, read from the clip record's counts alone; the checks
// of every offset follow in animation_clip_validate.
static bool gpu_anim_clip_counts(const AnimationBlobAsset* c, GpuAnimClipCounts* k) {
    // Tracks are counted as three per joint plus one per curve: 2 joints and 1 curve make 7. The
    // animated tracks and their components are counted apart, because one track can have several
    // components.
    k->J = c->joint_count, k->K = c->curve_count, k->T = 3 * k->J + k->K;
    k->P = c->segment_count, k->A = c->animated_track_count, k->M = c->animated_comp_count;
    k->Q = blob_ptr_count(&c->constant_values), k->S = blob_ptr_count(&c->sample_bits);
    // The encoder keeps one rate byte and one track offset per segment when nothing is animated.
    u64 PA = (u64)k->P * (k->A ? k->A : 1);
    // The range tables hold two values per animated component, once for the clip and once more for
    // each segment. The products are formed in 64 bits so that large counts cannot wrap round to a
    // matching size.
    if (!k->P || blob_ptr_count(&c->track_class) != k->T || blob_ptr_count(&c->segment_bit_rate) != PA ||
        blob_ptr_count(&c->segment_starts) != k->P || blob_ptr_count(&c->segment_stride) != k->P ||
        blob_ptr_count(&c->segment_bit_offset) != k->P || blob_ptr_count(&c->segment_ranges) != 2ull * k->P * k->M ||
        blob_ptr_count(&c->clip_ranges) != 2ull * k->M) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_clip_register: inconsistent clip arrays");
        return false;
    }
    if (blob_ptr_count(&c->segment_track_bit_offset) != PA) {
        QV_LOG_ERROR(
            GPU_ANIM_TAG,
            "gpu_anim_clip_register: the clip has no segment_track_bit_offset table (cooked before version 37)");
        return false;
    }
    // The limits follow from the packing in gpu_anim_write_clip_words: 16 bits each for the
    // constant index and the animated track, and 14 bits for the component. A larger value would
    // spill into the neighbouring bits.
    if (k->Q > 65535 || k->A > 65535 || k->M > 16383) {
        QV_LOG_ERROR(GPU_ANIM_TAG,
                     "gpu_anim_clip_register: % constant comps, % animated tracks, % animated comps exceed the track "
                     "descriptor (65535, 65535, 16383)",
                     k->Q, k->A, k->M);
        return false;
    }
    return true;
}

// Words needed for a byte count, rounded up: 5 bytes take 2 words and 0 bytes take none. The
// 64-bit parameter keeps the added 3 from wrapping.
static u32 gpu_anim_quarter(u64 bytes) {
    return (u32)((bytes + 3) / 4);
}

// Bytes in memory order, byte 0 in the low byte of the first word, the last word zeroed first.
static u32 gpu_anim_put_bytes(u32* w, const u8* bytes, u32 count) {
    u32 words = gpu_anim_quarter(count);
    // Clears the last word before the copy, so that with 5 bytes the three left over are zero and
    // not remains of an earlier range.
    if (words) w[words - 1] = 0;
    if (count) memcpy(w, bytes, count);
    return words;
}

static void gpu_anim_write_clip_words(const AnimationBlobAsset* c, const GpuAnimClipCounts* k, u32 b, u32* w) {
    AnimationClipView v = animation_clip_view(c);
    // Unlike the count check, this product is 0 when nothing is animated, so the encoder's single
    // placeholder entry per segment is not copied.
    u32 PA = k->P * k->A, at = GPU_ANIM_CLIP_HEADER;
    memcpy(&w[0], &c->length, 4);
    w[1] = c->num_samples, w[2] = c->loop_wrap, w[3] = k->J, w[4] = k->P, w[5] = k->A, w[6] = k->M;
    // From here on, each header word receives the absolute offset of a table just before that
    // table is written. The order and sizes must agree with the sum in gpu_anim_clip_register.
    w[7] = b + at;
    u32 constant = 0, comp = 0, track = 0;
    // Packs one descriptor per track. Bit 31 marks an animated track and bit 30 alone a constant
    // one; a track of another class stays 0. Bit 30 also carries a flag of animated tracks, so a
    // reader has to test bit 31 first.
    for (u32 i = 0; i < k->T; i++) {
        u8 byte = v.track_class[i];
        u32 cls = byte & 0x0Fu, comps = animation_track_components(i, k->J), d = 0;
        if (cls == ANIM_TRACK_CONSTANT) {
            d = 1u << 30 | (u32)((byte >> ANIM_TRACK_DROPPED_SHIFT) & 3) << 16 | constant;
            // Advances by components, since a track's values lie side by side: after a constant
            // track of three components, the next constant track starts at index 3.
            constant += comps;
        } else if (cls == ANIM_TRACK_ANIMATED) {
            d = 1u << 31 | (u32)(byte >> 7) << 30 | comp << 16 | track;
            // The two counters differ: components index the range tables, tracks the rates and bit
            // offsets. After one animated track of three components, the next has comp 3 and track
            // 1.
            comp += comps, track += 1;
        }
        w[at + i] = d;
    }
    at += k->T;
    w[8] = b + at;
    if (k->Q) memcpy(w + at, v.constants, 4ull * k->Q);
    at += k->Q;
    w[9] = b + at;
    // Eight bytes per animated component, the pair of range values, which is why the offset moves
    // on by two words each.
    if (k->M) memcpy(w + at, v.clip_ranges, 8ull * k->M);
    at += 2 * k->M;
    w[10] = b + at;
    at += gpu_anim_put_bytes(w + at, v.rates, PA);
    w[11] = b + at;
    memcpy(w + at, v.starts, 4ull * k->P);
    at += k->P;
    w[12] = b + at;
    memcpy(w + at, v.stride, 4ull * k->P);
    at += k->P;
    w[13] = b + at;
    memcpy(w + at, v.bit_offset, 4ull * k->P);
    at += k->P;
    w[14] = b + at;
    at += gpu_anim_put_bytes(w + at, v.segment_ranges, 2 * k->P * k->M);
    // The stream most significant byte first, two zero words after it: a reader fetches 64 bits
    // past any bit position as two word reads.
    w[15] = b + at;
    u32 sample_words = gpu_anim_quarter(k->S);
    // Bytes 0x12, 0x34, 0x56, 0x78 become the word 0x12345678. Five sample bytes take 2 words, the
    // fifth in the top byte of the second, and the two extra words bring the table to 4.
    for (u32 i = 0; i < sample_words + 2; i++) {
        u32 word = 0;
        for (u32 j = 0; j < 4; j++) {
            u64 at_byte = 4ull * i + j;
            word = word << 8 | (at_byte < k->S ? v.bits[at_byte] : 0u);
        }
        w[at + i] = word;
    }
    at += sample_words + 2;
    w[16] = b + at;
    u32 track_offsets = 0;
    const u32* offsets = gpu_anim_blob_array<u32>(&c->segment_track_bit_offset, "u32", &track_offsets);
    if (PA) memcpy(w + at, offsets, 4ull * PA);
}

u64 gpu_anim_clip_hash(const AnimationBlobAsset* clip) {
    // Covers the whole asset, header included, as far as the size its header states, so that size
    // has to be right before this is called.
    return wyhash(clip, clip->header.asset_size, 0, wyhash_default_secret);
}

// Checks the counts first for errors with a specific message, then validates the offsets, and only
// then reads the data. The words are a full copy and the record keeps no pointer to the clip.
GpuAnimClip gpu_anim_clip_register(GpuAnimSystem* s, const AnimationBlobAsset* clip) {
    if (!clip || clip->joint_count == 0) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_clip_register: no clip");
        return 0;
    }
    if (!handle_array_has_room(&s->clips)) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_clip_register: % clips registered, raise GpuAnimDesc.max_clips",
                     s->max_clips);
        return 0;
    }
    GpuAnimClipCounts k;
    if (!gpu_anim_clip_counts(clip, &k)) return 0;
    // The GPU follows the clip's offsets without bounds checks, and out-of-range reads there are
    // undefined: only a clip the CPU sampler would accept is copied.
    const char* reason = nullptr;
    if (!animation_clip_validate(clip, clip->header.asset_size, &reason)) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_clip_register: inconsistent clip arrays (%)", reason);
        return 0;
    }
    GpuAnimClipRecord r = {};
    u32 PA = k.P * k.A;
    // The 19 is the 17-word header plus the two zero words after the sample stream. The other
    // terms follow the tables in gpu_anim_write_clip_words, and a change to one needs the same
    // change in the other.
    r.words_count = 19 + k.T + k.Q + 2 * k.M + gpu_anim_quarter(PA) + 3 * k.P + gpu_anim_quarter(2ull * k.P * k.M) +
                    gpu_anim_quarter(k.S) + PA;
    r.joint_count = k.J;
    r.length = clip->length;
    r.asset_size = clip->header.asset_size;
    r.asset_hash = gpu_anim_clip_hash(clip);
    r.words_offset = gpu_anim_words_alloc(s, r.words_count, &r.words_alloc);
    // Nothing else has been allocated for the clip at this point, so there is nothing to give
    // back.
    if (r.words_offset == GPU_ANIM_NONE) return 0;
    gpu_anim_write_clip_words(clip, &k, r.words_offset, s->words.data + r.words_offset);
    gpu_anim_words_mark(s, r.words_offset, r.words_count);
    HandleArray* h = &s->clips;
    return handle_array_add(h->slots, h->items, h->dense_to_slot, &h->count, &h->slot_count, &h->free_head, h->capacity,
                            &r, sizeof r);
}

void gpu_anim_clip_release(GpuAnimSystem* s, GpuAnimClip clip) {
    GpuAnimClipRecord* r = gpu_anim_clip_get(s, clip);
    if (!r) return;
    // A binding still relies on these words, so the clip is kept, with a logged error, until its
    // last binding is gone.
    if (r->binding_count) {
        QV_LOG_ERROR(GPU_ANIM_TAG, "gpu_anim_clip_release: % bindings still use the clip", r->binding_count);
        return;
    }
    gpu_anim_words_free(s, r->words_alloc);
    HandleArray* h = &s->clips;
    handle_array_remove(h->slots, h->items, h->dense_to_slot, &h->count, &h->free_head, h->slot_count,
                        sizeof(GpuAnimClipRecord), clip);
}

// ---- Rig table ----

u32 gpu_anim_refresh_rig_table(GpuAnimSystem* s) {
    // Returns 1 only when the table was rebuilt, so a caller can skip further work while nothing
    // has changed.
    if (!s->rig_table_dirty) return 0;
    u32 first = 0;
    // Gives each slot, used or not, the index of its first entity in a list grouped by rig slot.
    // Entity counts of 3, 0 and 5 give firsts of 0, 3 and 3. Slots without a rig keep 1 in the
    // second word.
    for (u32 slot = 0; slot < s->max_rigs; slot++) {
        s->rig_table[4 * slot] = first, s->rig_table[4 * slot + 1] = 1;
        first += s->rig_entity_counts[slot];
    }
    // Rigs are stored densely, so record i need not belong to slot i; the slot has to come from
    // the handle.
    for (u32 i = 0; i < s->rigs.count; i++) {
        u32 slot = handle_slot(handle_array_handle_at(&s->rigs, i));
        const GpuAnimRigRecord* r = (const GpuAnimRigRecord*)s->rigs.items + i;
        s->rig_table[4 * slot + 1] = r->group_instances, s->rig_table[4 * slot + 2] = r->palette_size;
    }
    s->rig_table_dirty = 0;
    return 1;
}

u64 gpu_anim_flat_scratch_capacity(const GpuAnimSystem* s, u32 joint_count, u64 need) {
    // Adds half again to avoid growing at each small rise, capped at all entities using this joint
    // count. With 50 joints and 4096 entities the cap is 204800: a need of 1000 gives 1500, a need
    // of 200000 gives 204800. The need must not exceed the cap, or the result would be smaller
    // than the need.
    u64 grown = need + need / 2, ceiling = (u64)joint_count * s->max_entities;
    return grown < ceiling ? grown : ceiling;
}
