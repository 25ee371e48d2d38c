// animation_state.cpp: playing one clip (advance, the level-of-detail decision), sampling through
// a remap into a model's joint order and morph-target weights, weighted pose sums, and filling a
// pose record by evaluation or interpolation.
#include <math.h>
#include <string.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "lib/thread_context.h"

// Advances a clip's time, decides per frame whether to sample it, interpolate or hold, and samples
// it into a model's joint order and morph weights. animation_state_update yields the decision;
// evaluate calls for animation_state_evaluate, and interpolate for animation_pose_interpolate with
// the returned alpha, which blends the previous and next poses that an earlier evaluation stored.
// Several clips are mixed through the accumulator: init, optionally set the curves, accumulate
// each state, then normalize once. Samples are scaled by the state's weight, so that last step
// divides by the summed weight.
void animation_state_advance(AnimationState* state, f32 dt) {
    if (!state || !state->animation || state->weight == 0.0f) return;
    f32 L = state->animation->length;
    f32 t = state->time + dt * state->speed;
    if (state->loop && L > 0.0f) {
        t = fmodf(t, L);
        // fmodf keeps the sign of its first argument, so playing backwards needs this wrap: with L
        // = 2, a time of 0.5 and a step of -1 give -0.5, which becomes 1.5.
        if (t < 0.0f) t += L;
        // A NaN or infinite step leaves NaN, which every later step would keep: start over at 0,
        // as the clamp of a clip that does not loop does.
        if (!(t >= 0.0f)) t = 0.0f;
    } else {
        // A clip whose length is not positive is pinned to time 0.
        t = animation_clampf(t, 0.0f, L > 0.0f ? L : 0.0f);
    }
    state->time = t;
}

AnimationUpdateResult animation_lod_decide(const AnimationUpdateDesc* desc, u16 phase, u8* skipped) {
    AnimationUpdateResult r = {};
    const AnimationLodTable* table = desc->lod_table;
    if (!table) {
        r.evaluate = r.changed = 1;
        return r;
    }
    // The first threshold the metric exceeds picks the period, so the thresholds must run from
    // high to low.
    f32 metric = desc->lod_metric;
    u32 period;
    // Comparisons only: a NaN metric is not positive and takes period_zero.
    if (!(metric > 0.0f))
        period = table->period_zero;
    else if (metric > table->threshold0)
        period = table->period0;
    else if (metric > table->threshold1)
        period = table->period1;
    else if (metric > table->threshold2)
        period = table->period2;
    else
        period = table->period3;
    // A period of 0 in the table means every frame, and must not reach the modulo.
    if (period == 0) period = 1;
    // The phase spreads states with the same period over different frames: with period 4 and phase
    // 1, frames 3 and 7 evaluate.
    u32 rem = (desc->frame_index + (u32)phase) % period;
    if (rem == 0) {
        *skipped = 0;
        r.evaluate = r.changed = 1;
        return r;
    }
    // Saturates, since a u8 wrapping to 0 would throw alpha back to the start.
    if (*skipped < 255) (*skipped)++;
    // Between evaluations with period 4, alpha runs 0.25, 0.5, 0.75. Periods at or above
    // interpolate_below leave all flags zero, and the pose holds its last output.
    if (period < table->interpolate_below) {
        r.interpolate = r.changed = 1;
        // Frames skipped under a longer period before the band changed can outnumber this period:
        // the output stops at the last evaluation instead of running past it.
        r.alpha = *skipped < period ? (f32)*skipped / (f32)period : 1.0f;
    }
    return r;
}

AnimationUpdateResult animation_state_update(AnimationState* state, const AnimationUpdateDesc* desc) {
    if (!state || !state->animation) return AnimationUpdateResult{};
    // Time advances on skipped frames too, so the next evaluation samples the right moment.
    animation_state_advance(state, desc->dt);
    return animation_lod_decide(desc, state->lod_shift, &state->lod_skipped);
}

void animation_scatter_curves(const AnimationState* state, const f32* values, f32* curves, u32 curve_count) {
    if (!state || !state->remap || !state->remap->curve_map || !values || !curves) return;
    const AnimationRemap* remap = state->remap;
    for (u32 i = 0; i < remap->curve_count; i++) {
        i32 m = remap->curve_map[i];
        // Values are added, so several curves or clips can feed one target; the caller must clear
        // the array beforehand.
        if (m >= 0 && (u32)m < curve_count) curves[m] += values[i];
    }
}

void animation_sample_state(const AnimationState* state, JointPose* poses, u32 pose_count, f32* curves,
                            u32 curve_count) {
    if (!state || !state->animation) return;
    const AnimationBlobAsset* clip = state->animation;
    const AnimationRemap* remap = state->remap;
    // The remap was built for a particular clip; comparing curve counts keeps curve_map and the
    // values array the same length.
    bool want_curves = curves && remap && remap->bound_curve_count > 0 && remap->curve_count == clip->curve_count;
    if (!remap || (!remap->joint_map && !want_curves)) {
        animation_sample_clip(state, poses, pose_count, nullptr);
        return;
    }
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    f32* values = want_curves ? arena_push_array(scratch, f32, clip->curve_count) : nullptr;
    if (remap->joint_map) {
        u32 J = clip->joint_count;
        JointPose* own = arena_push_array(scratch, JointPose, J ? J : 1);
        // The whole clip is decoded in its own joint order first, because a model joint may draw
        // on any clip joint.
        animation_sample_clip(state, own, J, values);
        if (values) animation_scatter_curves(state, values, curves, curve_count);
        u32 n = remap->joint_count < pose_count ? remap->joint_count : pose_count;
        const f32 w = state->weight;
        for (u32 i = 0; i < n; i++) {
            i32 j = remap->joint_map[i];
            if (j >= 0 && (u32)j < J) {
                poses[i] = own[j];
                continue;
            }
            // The rest pose is scaled by the weight like the sampled joints; unscaled, it would
            // count too much in a weighted sum.
            const JointPose* rest = remap->rest_pose + i;
            for (u32 k = 0; k < 3; k++) poses[i].translation[k] = rest->translation[k] * w;
            for (u32 k = 0; k < 4; k++) poses[i].rotation[k] = rest->rotation[k] * w;
            poses[i].scale = rest->scale * w;
        }
    } else {
        animation_sample_clip(state, poses, pose_count, values);
        if (values) animation_scatter_curves(state, values, curves, curve_count);
    }
    temp_scope_end(scope);
}

void animation_sample_pose(const AnimationState* state, JointPose* poses, u32 pose_count) {
    if (!state || !state->animation || !poses) return;
    // Works on a copy, so the caller's weight stays as it is while the sample comes out at full
    // weight.
    AnimationState one = *state;
    one.weight = 1.0f;
    animation_sample_state(&one, poses, pose_count, nullptr, 0);
}

void animation_sample_curves(const AnimationState* state, f32* curves) {
    // The values come in the clip's curve order, not through the remap, so the array needs room
    // for the clip's curve_count.
    if (!state || !state->animation || !curves || state->animation->curve_count == 0) return;
    AnimationState one = *state;
    one.weight = 1.0f;
    // Only the curves are wanted: no joint is decoded, the stream is stepped over.
    animation_sample_clip(&one, nullptr, 0, curves);
}

void animation_accumulator_init(AnimationAccumulator* acc, JointPose* poses, u32 joint_count) {
    *acc = {};
    acc->poses = poses;
    acc->joint_count = joint_count;
}

// Call after init, which drops the curves, and before the first accumulate, since this clears
// them.
void animation_accumulator_set_curves(AnimationAccumulator* acc, f32* curves, u32 count) {
    acc->curves = curves;
    acc->curve_count = curves ? count : 0;
    if (curves) memset(curves, 0, (u64)count * sizeof(f32));
}

void animation_accumulate(AnimationAccumulator* acc, const AnimationState* state) {
    // The negated test also turns away negative and NaN weights.
    if (!acc || !acc->poses || !state || !state->animation || !(state->weight > 0.0f)) return;
    // The first clip is sampled straight into the result, without a scratch copy, and its
    // rotations set the hemisphere the later ones are aligned to.
    if (!acc->has_content) {
        animation_sample_state(state, acc->poses, acc->joint_count, acc->curves, acc->curve_count);
        acc->has_content = 1;
    } else {
        Arena* scratch = temp_arena_get(nullptr);
        TempScope scope = temp_scope_begin(scratch);
        u32 n = acc->joint_count;
        // Zeroed: joints the clip does not reach add nothing.
        JointPose* tmp = arena_push_array(scratch, JointPose, n ? n : 1);
        // Poses need a temporary because sampling overwrites them; curves go directly to the total
        // because sampling adds them.
        animation_sample_state(state, tmp, n, acc->curves, acc->curve_count);
        for (u32 i = 0; i < n; i++) {
            JointPose* sum = acc->poses + i;
            for (u32 k = 0; k < 3; k++) sum->translation[k] += tmp[i].translation[k];
            sum->scale += tmp[i].scale;
            // The sum is left unnormalized so that its length keeps the weight gathered so far for
            // the next sign test and addition.
            animation_quat_hemisphere_sum(sum->rotation, tmp[i].rotation, sum->rotation);
        }
        temp_scope_end(scope);
    }
    acc->total_weight += state->weight;
}

void animation_accumulator_normalize(AnimationAccumulator* acc) {
    // Neither has_content nor total_weight is reset here, so a second call would divide the sums
    // again.
    if (!acc || !acc->poses || !acc->has_content) return;
    // Weights need not add up to 1: x = 4 at weight 0.5 and x = 8 at weight 1.5 sum to 14, and 14
    // / 2 = 7.
    f32 k = acc->total_weight > 0.0f ? 1.0f / acc->total_weight : 1.0f;
    for (u32 i = 0; i < acc->joint_count; i++) {
        JointPose* p = acc->poses + i;
        for (u32 c = 0; c < 3; c++) p->translation[c] *= k;
        p->scale *= k;
        // Dividing by the weight would not give unit length, since summing rotations that differ
        // shortens the result.
        animation_quat_normalize(p->rotation, p->rotation);
    }
    for (u32 i = 0; acc->curves && i < acc->curve_count; i++) acc->curves[i] *= k;
}

void animation_state_evaluate(AnimationState* state, AnimationPose* pose) {
    if (!state || !state->animation || !pose || !pose->local) return;
    bool weights = pose->weights && pose->weight_count > 0;
    bool weight_buffers = weights && pose->previous_weights && pose->next_weights;
    u64 pose_bytes = (u64)pose->joint_count * sizeof(JointPose), weight_bytes = (u64)pose->weight_count * sizeof(f32);
    if (pose->previous && pose->next) {
        // The old next pose must move to previous before the new sample overwrites it. Before the
        // first evaluation next holds no sample, so the copy is skipped.
        if (state->lod_primed) {
            memcpy(pose->previous, pose->next, pose_bytes);
            if (weight_buffers) memcpy(pose->previous_weights, pose->next_weights, weight_bytes);
        }
        // Without both weight history buffers the weights are sampled directly into the output and
        // are not interpolated.
        f32* target = weights ? (weight_buffers ? pose->next_weights : pose->weights) : nullptr;
        if (target) memset(target, 0, weight_bytes);
        animation_sample_state(state, pose->next, pose->joint_count, target, target ? pose->weight_count : 0);
        // On the first evaluation both ends are made equal, so interpolation holds still instead
        // of blending from unset memory.
        if (!state->lod_primed) {
            memcpy(pose->previous, pose->next, pose_bytes);
            if (weight_buffers) memcpy(pose->previous_weights, pose->next_weights, weight_bytes);
            state->lod_primed = 1;
        }
        // The output is the older of the two samples, so the shown pose trails by one evaluation.
        // With period 4, alpha has reached 0.75 on the frame before; this pose is where alpha 1
        // would have arrived, and the motion stays continuous.
        memcpy(pose->local, pose->previous, pose_bytes);
        if (weight_buffers) memcpy(pose->weights, pose->previous_weights, weight_bytes);
        return;
    }
    if (weights) memset(pose->weights, 0, weight_bytes);
    animation_sample_state(state, pose->local, pose->joint_count, weights ? pose->weights : nullptr,
                           weights ? pose->weight_count : 0);
}

// Each component is read before it is written and the nlerp works in a local, so out may be a or
// b.
static void blend_joint(const JointPose* a, const JointPose* b, f32 f, JointPose* out) {
    for (u32 k = 0; k < 3; k++) out->translation[k] = a->translation[k] + (b->translation[k] - a->translation[k]) * f;
    animation_quat_nlerp(a->rotation, b->rotation, f, out->rotation);
    out->scale = (b->scale - a->scale) * f + a->scale;
}

void animation_pose_interpolate(AnimationPose* pose, f32 alpha) {
    // The caller must have evaluated at least once, as previous and next are filled only there.
    if (!pose || !pose->local || !pose->previous || !pose->next) return;
    for (u32 i = 0; i < pose->joint_count; i++) blend_joint(pose->previous + i, pose->next + i, alpha, pose->local + i);
    if (pose->weights && pose->previous_weights && pose->next_weights)
        for (u32 j = 0; j < pose->weight_count; j++)
            pose->weights[j] = (pose->next_weights[j] - pose->previous_weights[j]) * alpha + pose->previous_weights[j];
}

void animation_poses_blend(JointPose* out, const JointPose* a, const JointPose* b, const f32* factors, u32 count) {
    // Each joint has its own factor, so a blend can cover part of the skeleton: 0 keeps a's joint
    // and 1 takes b's, with the rotation normalized either way.
    for (u32 i = 0; i < count; i++) blend_joint(a + i, b + i, factors[i], out + i);
}
