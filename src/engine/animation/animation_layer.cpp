// animation_layer.cpp: a layer plays one logical animation for one model instance: the clip asked
// for and the clips it fades out of, with snap, crossfade or inertialized transitions, blended into
// the instance's pose record; plus the history pools that inertialization needs.
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "lib/blob_asset.h"
#include "os/os_log.h"

// Keeps a small array of weighted clip states per layer and turns them into one pose. Playing a
// clip either appends a state to fade in or replaces the array with one state; each update moves
// weights and clip times and drops faded states; evaluation blends what is left and adds the
// inertial offset. Update records the frame times that evaluation turns into velocities, so it
// runs first. An inertialized switch needs sized history buffers and at least one earlier
// evaluation, because the offset is measured from recorded output.
#define ANIMATION_LAYER_INITIAL_STATES 16u

// A failed or absent allocation leaves the capacity at 0, which animation_layer_play takes as the
// cue to try again with a smaller array. States keep their own allocator pointer, separate from
// the one used for the history pools.
AnimationLayer animation_layer_init(Allocator* allocator) {
    AnimationLayer layer = {};
    layer.allocator = allocator;
    layer.state_allocator = allocator;
    if (allocator) {
        layer.states = (AnimationState*)allocator->alloc(
            allocator->user, ANIMATION_LAYER_INITIAL_STATES * sizeof(AnimationState), 16, 1);
        if (layer.states) layer.state_capacity = ANIMATION_LAYER_INITIAL_STATES;
    }
    return layer;
}

// A history pool: three arrays of `count` elements each, freed and made again together.
static void pool_free(Allocator* a, void** arrays[3]) {
    // The entries are addresses of the layer's own pointers, so the layer sees them nulled and
    // freeing an empty pool does nothing.
    for (u32 i = 0; i < 3; i++) {
        if (*arrays[i]) a->free(a->user, *arrays[i]);
        *arrays[i] = nullptr;
    }
}

// All three arrays or none. The old pointers are overwritten unread, so the caller must have freed
// the pool first.
static bool pool_alloc(Allocator* a, void** arrays[3], const u64 element_sizes[3], u32 count) {
    bool all = true;
    for (u32 i = 0; i < 3; i++) {
        *arrays[i] = a->alloc(a->user, (u64)count * element_sizes[i], 16, 1);
        all = all && *arrays[i];
    }
    if (!all) pool_free(a, arrays);
    return all;
}

static void free_joint_pool(AnimationLayer* layer) {
    void** arrays[3] = {(void**)&layer->history_last, (void**)&layer->history_before, (void**)&layer->joint_inertial};
    pool_free(layer->allocator, arrays);
    // With capacity 0 the count checks in inertialize_joints and animation_layer_evaluate turn the
    // history step off, so the null arrays are not touched.
    layer->history_capacity = 0;
}

static void free_curve_pool(AnimationLayer* layer) {
    void** arrays[3] = {(void**)&layer->curve_last, (void**)&layer->curve_before, (void**)&layer->curve_inertial};
    pool_free(layer->allocator, arrays);
    layer->curve_capacity = 0;
}

void animation_layer_destroy(AnimationLayer* layer) {
    if (!layer || !layer->allocator) return;
    free_joint_pool(layer);
    free_curve_pool(layer);
    // States go back to the allocator they came from. Clearing the layer afterwards also nulls the
    // allocator, so a second destroy returns at once.
    if (layer->states) layer->state_allocator->free(layer->state_allocator->user, layer->states);
    *layer = {};
}

void animation_layer_ensure_buffers(AnimationLayer* layer, u32 joint_count) {
    // A count that failed is remembered, so calling this every frame neither retries nor logs
    // again. Another count is still tried, and success clears the memory: after failing at 120 and
    // succeeding at 80, 120 gets a new attempt.
    if (!layer->allocator || joint_count == layer->history_capacity || joint_count == layer->history_failed) return;
    free_joint_pool(layer);
    // The new arrays hold no poses yet; the next evaluation fills them before any transition can
    // use them.
    layer->history_ready = 0;
    if (joint_count == 0) return;
    void** arrays[3] = {(void**)&layer->history_last, (void**)&layer->history_before, (void**)&layer->joint_inertial};
    const u64 sizes[3] = {sizeof(JointPose), sizeof(JointPose), sizeof(AnimationInertialJoint)};
    if (pool_alloc(layer->allocator, arrays, sizes, joint_count)) {
        layer->history_capacity = joint_count;
        layer->history_failed = 0;
        layer->joint_active = 0;
        // A transition requested against the old history has nothing left to measure its offset
        // from, so it is dropped and the new clip simply shows.
        layer->inertialize_pending = 0;
        return;
    }
    QV_LOG_ERROR("animation", "animation: layer history pool exhausted at % joints (raise bridge_alloc_reserved)",
                 joint_count);
    layer->history_failed = joint_count;
}

void animation_layer_ensure_curve_buffers(AnimationLayer* layer, u32 curve_count) {
    if (!layer->allocator || curve_count == layer->curve_capacity || curve_count == layer->curve_failed) return;
    free_curve_pool(layer);
    layer->curve_ready = 0;
    if (curve_count == 0) return;
    void** arrays[3] = {(void**)&layer->curve_last, (void**)&layer->curve_before, (void**)&layer->curve_inertial};
    const u64 sizes[3] = {sizeof(f32), sizeof(f32), sizeof(AnimationInertialCurve)};
    if (pool_alloc(layer->allocator, arrays, sizes, curve_count)) {
        layer->curve_capacity = curve_count;
        layer->curve_failed = 0;
        return;
    }
    QV_LOG_ERROR("animation", "animation: layer curve pool exhausted at % curves (raise bridge_alloc_reserved)",
                 curve_count);
    layer->curve_failed = curve_count;
}

static AnimationState new_state(const AnimationBlobAsset* clip, f32 start, f32 speed, f32 weight, u32 loop) {
    AnimationState s = {};
    s.animation = clip;
    s.time = start;
    s.speed = speed;
    s.weight = weight;
    s.loop = loop;
    return s;
}

// Recorded history stays valid and keeps being updated by evaluation, so a later inertialized
// switch can still start from it.
static void stop_inertialization(AnimationLayer* layer) {
    layer->inertialize_pending = 0;
    layer->joint_active = 0;
    layer->curve_active = 0;
}

void animation_layer_play(AnimationLayer* layer, const AnimationBlobAsset* clip, u32 mode, f32 blend_time, f32 speed,
                          u32 loop, f32 start_time) {
    if (!layer || !clip) return;
    f32 start = clip->length > 0.0f ? animation_clampf(start_time, 0.0f, clip->length) : 0.0f;
    bool had_states = layer->state_count > 0;
    // A crossfade needs something to fade from and a positive time; otherwise it falls through and
    // replaces the states, which is a snap.
    if (had_states && blend_time > 0.0f && mode == ANIMATION_TRANSITION_CROSSFADE) {
        if (layer->state_count >= layer->state_capacity) {
            // Growth works on a local copy of the capacity, so the layer's own value changes only
            // together with the array pointer.
            u32 capacity = layer->state_capacity;
            // A limit at or below the slots already held leaves no room: growing "to" it would shrink
            // the array under the states it holds.
            bool room = !layer->state_limit || layer->state_limit > capacity;
            void* grown = !room ? nullptr
                                : array_grow(layer->states, &capacity, layer->state_count + 1, sizeof(AnimationState),
                                             layer->state_limit, layer->state_allocator, 1);
            if (grown) layer->states = (AnimationState*)grown;
            if (!grown || capacity <= layer->state_count) {
                // At the state limit: the array never grows past it and no slot is overwritten.
                QV_LOG_WARN("animation", "animation_layer: crossfade dropped, % states at the limit",
                            layer->state_count);
                if (grown) layer->state_capacity = capacity;
                return;
            }
            layer->state_capacity = capacity;
        }
        // The old states keep their weights and the new one starts at 0. Starting a fade during
        // another leaves the earlier target in between: with primary 0 and target 1, the new
        // target is 2 and state 1 decays in animation_layer_update.
        u32 index = layer->state_count++;
        layer->states[index] = new_state(clip, start, speed, 0.0f, loop);
        layer->mode = ANIMATION_TRANSITION_CROSSFADE;
        layer->fade_target = index;
        layer->fade_duration = blend_time;
        layer->fade_elapsed = 0.0f;
        layer->fading = 1;
        stop_inertialization(layer);
        return;
    }
    // Emptied before the allocation below, so if that fails the layer has no states and update and
    // evaluate return early.
    layer->state_count = 0;
    if (layer->state_capacity == 0) {
        // A limit of 3 gives 3 slots; no limit, or a limit of 20, gives 8.
        u32 slots = layer->state_limit && layer->state_limit < 8 ? layer->state_limit : 8;
        Allocator* a = layer->state_allocator;
        layer->states = a ? (AnimationState*)a->alloc(a->user, (u64)slots * sizeof(AnimationState), 16, 1) : nullptr;
        if (!layer->states) return;
        layer->state_capacity = slots;
    }
    layer->states[0] = new_state(clip, start, speed, 1.0f, loop);
    layer->state_count = 1;
    layer->fading = 0;
    layer->primary = 0;
    layer->mode = mode;
    if (had_states && blend_time > 0.0f && mode == ANIMATION_TRANSITION_INERTIALIZE) {
        if (layer->history_ready) {
            layer->inertialize_time = blend_time;
            // The clip is already switched; the next evaluation builds the offset. Since history
            // stores poses with any running offset included, a switch during a transition starts
            // from what was last output.
            layer->inertialize_pending = 1;
            return;
        }
        QV_LOG_WARN("animation",
                    "animation_layer: INERTIALIZE requested but history not ready (call "
                    "animation_layer_ensure_buffers, then evaluate at least once); snapping instead");
    }
    layer->inertialize_time = 0.0f;
    stop_inertialization(layer);
}

void animation_layer_inertialize(AnimationLayer* layer, const AnimationBlobAsset* clip, f32 blend_time, f32 speed,
                                 u32 loop) {
    animation_layer_play(layer, clip, ANIMATION_TRANSITION_INERTIALIZE, blend_time, speed, loop, 0.0f);
}

AnimationUpdateResult animation_layer_update(AnimationLayer* layer, const AnimationUpdateDesc* desc) {
    if (!layer || layer->state_count == 0) return AnimationUpdateResult{};
    AnimationState* st = layer->states;
    if (layer->fading) {
        // A NaN frame time would stay in the elapsed time and hold the fade short of its end forever:
        // that step leaves the fade where it was.
        f32 elapsed = layer->fade_elapsed + desc->dt;
        if (!isnan(elapsed)) layer->fade_elapsed = elapsed;
        f32 w = layer->fade_duration > 0.0f ? animation_clampf(layer->fade_elapsed / layer->fade_duration, 0.0f, 1.0f)
                                            : 1.0f;
        st[layer->fade_target].weight = w;
        f32 others = 0.0f;
        // The other states share 1 - w in their old proportions. With w = 0.25 and others at 0.6
        // (primary) and 0.4, they become 0.45 and 0.3. The zero check avoids dividing by an empty
        // sum.
        for (u32 i = 0; i < layer->state_count; i++)
            if (i != layer->fade_target) others += st[i].weight;
        if (others > 0.0f)
            for (u32 i = 0; i < layer->state_count; i++)
                if (i != layer->fade_target) st[i].weight *= (1.0f - w) / others;
        // States between the primary and the target fade out on their own.
        for (u32 i = 0; i < layer->state_count; i++) {
            if (i == layer->fade_target || i == layer->primary) continue;
            // Applied once per update on top of the rescaling, so 0.3 in the case above becomes
            // 0.27 and the weights sum to 0.97. Evaluation normalizes the blend.
            st[i].weight *= 0.9f;
            if (st[i].weight < 0.01f) st[i].weight = 0.0f;
        }
        if (layer->fade_elapsed >= layer->fade_duration) {
            // Must precede the removal loop, which spares the primary: the old primary, now at
            // weight 0, can then be dropped in this same update.
            layer->primary = layer->fade_target;
            layer->fading = 0;
        }
    }
    for (u32 i = layer->state_count; i-- > 0;) {
        // The fade target is exempt because it begins at weight 0, and the primary because the
        // layer must keep one state.
        if (i == layer->primary || (layer->fading && i == layer->fade_target) || !(st[i].weight < 0.01f)) continue;
        // The last state fills the gap, and the indices follow it. Walking downwards means that
        // state was already checked. With weights 0, 0, 1 and primary 2, removing 1 moves the
        // primary to 1, then removing 0 moves it to 0.
        u32 last = --layer->state_count;
        st[i] = st[last];
        if (layer->primary == last) layer->primary = i;
        if (layer->fade_target == last) layer->fade_target = i;
    }
    for (u32 i = 0; i < layer->state_count; i++)
        if (st[i].animation && st[i].weight != 0.0f) animation_state_advance(&st[i], desc->dt);
    // The frame times inertialization runs on span the updates between evaluations: with a
    // level-of-detail period the layer is evaluated only on the updates whose decision says so
    // (the skipped counter is 0 after one), and the updates in between add to the span.
    if (layer->lod_skipped == 0) {
        layer->previous_dt = layer->dt > 0.0f ? layer->dt : desc->dt;
        layer->dt = desc->dt;
    } else {
        layer->dt += desc->dt;
    }
    return animation_lod_decide(desc, layer->lod_phase, &layer->lod_skipped);
}

// The joint step of inertialization, on the blended pose in place.
static void inertialize_joints(AnimationLayer* layer, JointPose* poses, u32 count, f32 dt, f32 inverse_previous_dt,
                               f32 blend_time) {
    // Without a pool of exactly this size the blended pose passes through unchanged and no history
    // is recorded.
    if (count != layer->history_capacity || count == 0) return;
    u64 bytes = (u64)count * sizeof(JointPose);
    // Filling both slots with the same pose makes the first measured velocity zero.
    if (!layer->history_ready) {
        memcpy(layer->history_last, poses, bytes);
        memcpy(layer->history_before, poses, bytes);
        layer->history_ready = 1;
        return;
    }
    if (layer->inertialize_pending) {
        // The poses are still the plain blend of the new clip here, which is the target the
        // records need, so this comes before any offset is applied.
        for (u32 i = 0; i < count; i++)
            animation_inertial_joint_init(layer->joint_inertial + i, poses + i, layer->history_last + i,
                                          layer->history_before + i, inverse_previous_dt, blend_time);
        layer->joint_active = 1;
        layer->inertial_elapsed = dt;
        layer->inertialize_pending = 0;
    }
    if (layer->joint_active) {
        u32 still = 0;
        for (u32 i = 0; i < count; i++) {
            animation_inertial_joint_apply(layer->joint_inertial + i, poses + i, layer->inertial_elapsed);
            // The step stays on until the last joint has finished; joints that end sooner get a
            // zero offset meanwhile.
            still |= animation_inertial_joint_active(layer->joint_inertial + i, layer->inertial_elapsed);
        }
        layer->joint_active = still;
    }
    // Swapping pointers reuses the oldest buffer, so one copy per evaluation is enough. The copy
    // comes after the offsets so that history holds what was output.
    JointPose* old_before = layer->history_before;
    layer->history_before = layer->history_last;
    layer->history_last = old_before;
    memcpy(layer->history_last, poses, bytes);
    layer->inertial_elapsed += dt;
}

void animation_layer_evaluate(AnimationLayer* layer, AnimationPose* pose) {
    if (!layer || !pose || !pose->local || layer->state_count == 0) return;
    u64 pose_bytes = (u64)pose->joint_count * sizeof(JointPose), weight_bytes = (u64)pose->weight_count * sizeof(f32);
    bool weights = pose->weights && pose->weight_count > 0;
    bool weight_buffers = weights && pose->previous_weights && pose->next_weights;
    bool double_buffer = pose->previous && pose->next;
    JointPose* target = pose->local;
    f32* weight_target = weights ? pose->weights : nullptr;
    if (double_buffer) {
        target = pose->next;
        if (weight_buffers) weight_target = pose->next_weights;
        // The last result must be saved before the accumulator starts writing into the same
        // buffer. On the first evaluation there is none yet, so the copy waits until the end.
        if (layer->primed) {
            memcpy(pose->previous, pose->next, pose_bytes);
            if (weight_buffers) memcpy(pose->previous_weights, pose->next_weights, weight_bytes);
        }
    }
    AnimationAccumulator acc;
    animation_accumulator_init(&acc, target, pose->joint_count);
    animation_accumulator_set_curves(&acc, weight_target, weight_target ? pose->weight_count : 0);
    for (u32 i = 0; i < layer->state_count; i++) animation_accumulate(&acc, layer->states + i);
    if (acc.has_content) animation_accumulator_normalize(&acc);
    // Inertialization: curves first, then joints.
    f32 dt = layer->dt > 0.0f ? layer->dt : 0.016666668f;
    f32 inverse_previous_dt = layer->previous_dt > 0.0f ? 1.0f / layer->previous_dt : 60.0f;
    // The first evaluation of a transition is already at time dt, so dt is added to keep the
    // requested length: for 0.3 s at dt 0.02, the curve lasts 0.32 and 0.3 remains.
    f32 blend_time = dt + layer->inertialize_time;
    if (weight_target && pose->weight_count == layer->curve_capacity) {
        // Curves run first because the joint step clears the pending flag. Until then
        // inertial_elapsed still belongs to the previous transition, so a starting one passes dt
        // instead.
        u32 start = layer->inertialize_pending && layer->curve_ready;
        animation_inertialize_curves(layer, weight_target, pose->weight_count, start, inverse_previous_dt, blend_time,
                                     layer->inertialize_pending ? dt : layer->inertial_elapsed);
    }
    inertialize_joints(layer, target, pose->joint_count, dt, inverse_previous_dt, blend_time);
    if (double_buffer) {
        if (!layer->primed) {
            memcpy(pose->previous, pose->next, pose_bytes);
            if (weight_buffers) memcpy(pose->previous_weights, pose->next_weights, weight_bytes);
            layer->primed = 1;
        }
        // With double buffering the local pose is the previous result, one evaluation behind the
        // blend just made, except on the first evaluation, where both are equal.
        memcpy(pose->local, pose->previous, pose_bytes);
        if (weight_buffers) memcpy(pose->weights, pose->previous_weights, weight_bytes);
    }
}

// During a crossfade this is still the outgoing clip; the incoming one becomes primary when the
// fade ends.
const AnimationBlobAsset* animation_layer_current_clip(const AnimationLayer* layer) {
    return layer && layer->primary < layer->state_count ? layer->states[layer->primary].animation : nullptr;
}

// Counts clips that are fading out too, as long as their state is still in the array.
u32 animation_layer_is_playing(const AnimationLayer* layer, const AnimationBlobAsset* clip) {
    for (u32 i = 0; layer && i < layer->state_count; i++)
        if (layer->states[i].animation == clip) return 1;
    return 0;
}

u32 animation_layer_has_curve_output(const AnimationLayer* layer) {
    for (u32 i = 0; layer && i < layer->state_count; i++) {
        const AnimationState* s = layer->states + i;
        // A crossfade target does not count until an update has raised its weight above 0.
        if (s->remap && s->remap->bound_curve_count > 0 && s->weight > 0.0f) return 1;
    }
    return 0;
}

// During a crossfade this changes the outgoing clip; the incoming state keeps the speed it was
// played with.
void animation_layer_set_speed(AnimationLayer* layer, f32 speed) {
    if (layer && layer->state_count > 0 && layer->primary < layer->state_count)
        layer->states[layer->primary].speed = speed;
}

// The pointer is good only until the next play or update, since playing may reallocate the array
// and updating may move states between slots.
AnimationState* animation_layer_state_at(AnimationLayer* layer, u32 index) {
    return layer && index < layer->state_count ? layer->states + index : nullptr;
}

u32 animation_layer_state_count(const AnimationLayer* layer) {
    return layer ? layer->state_count : 0;
}
