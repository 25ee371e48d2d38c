// animation.h: the animation library on the CPU. Owns the playback record of one clip
// (AnimationState) and the one decoder of cooked clips (animation_sample_clip); the pose record of
// an animated model instance (AnimationPose) and its conversion to model and skinning matrices;
// the binding of a clip to a model by joint and morph-target names (AnimationRemap); playing,
// level-of-detail decisions, weighted blending of states (AnimationAccumulator); layers that play
// one logical animation with snap, crossfade or inertialized transitions (AnimationLayer) and the
// inertialization records they keep. The shared matrix and quaternion routines are in
// animation_math.h.
// Callers: gameplay and the ECS animation systems (layers, states, pose records), the GPU
// animation system (clip decoding rules, remaps, bind poses), tests and benchmarks.
// Threads: a state, pose record or layer belongs to one thread at a time; clips, models and remaps
// are shared read-only. Scratch comes from the calling thread's temporary arena and is released
// before each call returns.
// Never: unpacks or patches a clip (clips are decoded in place, and must have passed
// animation_clip_validate, which the asset system runs on every loaded clip); allocates outside the
// caller's Allocator; touches the GPU.
#pragma once

#include <stddef.h>

#include "engine/assets/animation_blob.h"
#include "lib/base.h"
#include "lib/type_desc.h"

struct Allocator;
struct ModelBlobAsset;
struct AnimationRemap;

// ---- Clips ----

// One clip playing: the sampler reads animation, time and weight.
struct AnimationState {
    const AnimationBlobAsset* animation;  // null: nothing is playing
    f32 time;                             // seconds
    f32 speed;                            // time scale
    f32 weight;                           // every sampled number is multiplied by it
    u32 loop;                             // b32: wrap the time at the clip's end
    const AnimationRemap* remap;          // binding to a model, null: the clip's joint order
    u16 lod_shift;                        // phase added to the frame index by the LOD decision
    u8 lod_skipped;                       // frames skipped since the last evaluation, saturating at 255
    u8 _pad0;
    u32 lod_primed;  // b32: the pose record's previous/next buffers hold a first evaluation
    u32 _pad1;
};
static_assert(sizeof(AnimationState) == 48 && offsetof(AnimationState, time) == 8 &&
                  offsetof(AnimationState, weight) == 16 && offsetof(AnimationState, remap) == 24 &&
                  offsetof(AnimationState, lod_shift) == 32 && offsetof(AnimationState, lod_skipped) == 34 &&
                  offsetof(AnimationState, lod_primed) == 36,
              "AnimationState layout");

// Decodes the state's clip at its time into min(pose_count, joint_count) poses and, when curves is
// not null, every curve value; each written number times the state's weight. Entries beyond are
// left as they were; a null state or clip writes nothing.
void animation_sample_clip(const AnimationState* state, JointPose* poses, u32 pose_count, f32* curves);
// A unit quaternion from its three kept components (quaternion order) and the dropped index.
void animation_quat_from_smallest_three(f32 a, f32 b, f32 c, u32 index, f32 out[4]);
// `bits` (0 to 32) bits at bit position `bit` of a most-significant-first stream; 0 bits read 0.
// Loads 8 bytes at bit / 8: the stream must hold them (clips carry 8 bytes of slack).
u32 animation_bits_read(const u8* stream, u64 bit, u32 bits);

// Reflected descriptions of the playback record and the joint pose.
extern const TypeDesc animation_state_type;
extern const TypeDesc joint_pose_type;

// ---- Poses and skinning matrices ----

// The pose record of one animated model instance. The owner allocates every array; all but local
// are optional (null). Matrices: 4x4 column-major (16 f32); skinning matrices: the first three rows,
// row by row (12 f32).
struct AnimationPose {
    u32 joint_count;  // joints in local, previous and next
    JointPose* local;
    f32* skin_matrices;
    u32 skin_capacity;    // matrices the skinning array holds
    f32* model_matrices;  // per joint; may be write-combined upload memory
    JointPose* previous;  // the evaluation before the last (LOD interpolation)
    JointPose* next;      // the last evaluation
    f32* bounds;          // 6: minimum x, y, z then maximum x, y, z of the joint spheres
    f32* weights;         // morph-target weights to draw
    u32 weight_count;     // entries of the three weight arrays
    f32* previous_weights;
    f32* next_weights;
};

// Skinning matrices a model needs: its joints, then its skin binds.
u32 model_skin_matrix_count(const ModelBlobAsset* model);
// From the local poses (model joint order), into each of the skinning matrices, the model matrices
// and the bounds that is set. Fewer local poses than the model's joints, or a skinning array that
// cannot hold the model's skin binds, asserts.
void animation_poses_to_matrices(AnimationPose* pose, const ModelBlobAsset* model);
// The local bind pose of joints 0 .. joint_count - 1; nothing when the model or array is null.
void animation_model_bind_pose(const ModelBlobAsset* model, JointPose* poses, u32 joint_count);

// ---- Clip binding to models ----

// From the caller's Allocator, zeroed.
struct AnimationRemap {
    i32* joint_map;        // per model joint the clip joint driving it, -1 none; null: identity
    JointPose* rest_pose;  // per model joint its local bind pose; null with joint_map
    u32 joint_count;       // model joints
    i32* curve_map;        // per clip curve its flattened morph target, -1 none; null: no curve binding
    u32 curve_count;       // the clip's curve_count
    u32 bound_curve_count;
};

// Null when the clip drives the model unchanged (same joints by name in the same order, no curves),
// or with an ERROR line when the allocator has no room (nothing is left allocated).
AnimationRemap* animation_remap_create(Allocator* allocator, const AnimationBlobAsset* clip,
                                       const ModelBlobAsset* model);
// Frees what create allocated, through the same allocator; null does nothing.
void animation_remap_destroy(Allocator* allocator, AnimationRemap* remap);
// The curve part of create: curve_map or null, *out_bound_count the curves bound.
i32* animation_remap_bind_curves(Allocator* allocator, const AnimationBlobAsset* clip, const ModelBlobAsset* model,
                                 u32* out_bound_count);
// Morph targets over all meshes of the model (the flattened numbering); 0 for null.
u32 model_blendshape_target_count(const ModelBlobAsset* model);
// The part after the last ':' or '|', or the whole name.
const char* animation_name_tail(const char* name);
// Equal names or equal tails; false when either is null.
bool animation_names_match(const char* a, const char* b);

// ---- States and pose blending ----

// A weighted pose sum on the caller's stack.
struct AnimationAccumulator {
    JointPose* poses;  // model joint order
    u32 joint_count;
    f32 total_weight;
    u32 has_content;
    f32* curves;  // morph-target weight sums, or null
    u32 curve_count;
};

struct AnimationLodTable {
    f32 threshold0, threshold1, threshold2;  // descending band limits of the metric
    u8 period0, period1, period2, period3;   // frames between evaluations per band
    u8 period_zero;                          // metric zero or negative
    u8 interpolate_below;                    // periods below it interpolate, others hold
};

struct AnimationUpdateDesc {
    f32 dt;          // seconds
    f32 lod_metric;  // compared with the table's thresholds
    u32 frame_index;
    const AnimationLodTable* lod_table;  // null: evaluate every frame
};

struct AnimationUpdateResult {
    u32 evaluate;
    u32 interpolate;
    f32 alpha;
    u32 changed;
};

void animation_state_advance(AnimationState* state, f32 dt);
AnimationUpdateResult animation_lod_decide(const AnimationUpdateDesc* desc, u16 phase, u8* skipped);
AnimationUpdateResult animation_state_update(AnimationState* state, const AnimationUpdateDesc* desc);
// Through the state's remap into the model's joint order (weighted); curves are added into the
// model's morph-target weights (curve_count entries).
void animation_sample_state(const AnimationState* state, JointPose* poses, u32 pose_count, f32* curves,
                            u32 curve_count);
void animation_scatter_curves(const AnimationState* state, const f32* values, f32* curves, u32 curve_count);
// At weight 1: the pose through the remap (no curves); the clip's curves in clip order.
void animation_sample_pose(const AnimationState* state, JointPose* poses, u32 pose_count);
void animation_sample_curves(const AnimationState* state, f32* curves);
void animation_accumulator_init(AnimationAccumulator* acc, JointPose* poses, u32 joint_count);
void animation_accumulator_set_curves(AnimationAccumulator* acc, f32* curves, u32 count);
void animation_accumulate(AnimationAccumulator* acc, const AnimationState* state);
void animation_accumulator_normalize(AnimationAccumulator* acc);
void animation_state_evaluate(AnimationState* state, AnimationPose* pose);
void animation_pose_interpolate(AnimationPose* pose, f32 alpha);
void animation_poses_blend(JointPose* out, const JointPose* a, const JointPose* b, const f32* factors, u32 count);

// ---- Inertialization records ----

// One scalar offset: c5 t^5 + ... + c0 while t < T1, else 0.
struct AnimationInertialCurve {
    f32 c5, c4, c3, c2, c1, c0, T1;
};

// Lanes: 0 rotation angle, 1 translation distance, 2 empty, 3 scale.
struct AnimationInertialJoint {
    alignas(16) f32 coeffs[6][4];  // row r: coefficient c(5 - r) of every lane
    f32 durations[4];
    f32 axis[3];       // unit or zero
    f32 direction[3];  // unit or zero
};

AnimationInertialCurve animation_inertial_quintic(f32 x0, f32 w0, f32 blend_time);
void animation_inertial_joint_init(AnimationInertialJoint* record, const JointPose* target, const JointPose* previous,
                                   const JointPose* before_previous, f32 inverse_previous_dt, f32 blend_time);
void animation_inertial_joint_apply(const AnimationInertialJoint* record, JointPose* pose, f32 t);
// One lane's polynomial at t: coefficients c5 .. c0 spaced `stride` floats apart; 0 from its
// duration on.
f32 animation_inertial_eval(const f32* coefficients, u32 stride, f32 duration, f32 t);
u32 animation_inertial_joint_active(const AnimationInertialJoint* record, f32 t);
f32 angle_wrap_pi(f32 angle);

// ---- Layers ----

enum AnimationTransition {
    ANIMATION_TRANSITION_SNAP = 0,
    ANIMATION_TRANSITION_CROSSFADE = 1,
    ANIMATION_TRANSITION_INERTIALIZE = 2,
};

struct AnimationLayer {
    Allocator* allocator;  // history pools and the state array
    u32 state_capacity;
    u32 state_count;
    u32 state_limit;  // 0: none
    AnimationState* states;
    Allocator* state_allocator;
    u32 fade_target;
    f32 fade_duration;
    f32 fade_elapsed;
    u32 fading;
    u32 primary;
    u32 mode;  // AnimationTransition of the last play
    JointPose* history_last;
    JointPose* history_before;
    AnimationInertialJoint* joint_inertial;
    u32 history_capacity;
    u32 history_failed;
    u32 history_ready;
    f32* curve_last;
    f32* curve_before;
    AnimationInertialCurve* curve_inertial;
    u32 curve_capacity;
    u32 curve_failed;
    u32 curve_ready;
    u32 curve_active;
    u32 joint_active;
    f32 inertial_elapsed;
    f32 previous_dt;
    f32 dt;
    u32 inertialize_pending;
    f32 inertialize_time;
    u16 lod_phase;
    u8 lod_skipped;
    u32 primed;
};

AnimationLayer animation_layer_init(Allocator* allocator);
void animation_layer_destroy(AnimationLayer* layer);
void animation_layer_play(AnimationLayer* layer, const AnimationBlobAsset* clip, u32 mode, f32 blend_time, f32 speed,
                          u32 loop, f32 start_time);
void animation_layer_inertialize(AnimationLayer* layer, const AnimationBlobAsset* clip, f32 blend_time, f32 speed,
                                 u32 loop);
AnimationUpdateResult animation_layer_update(AnimationLayer* layer, const AnimationUpdateDesc* desc);
void animation_layer_evaluate(AnimationLayer* layer, AnimationPose* pose);
void animation_layer_ensure_buffers(AnimationLayer* layer, u32 joint_count);
void animation_layer_ensure_curve_buffers(AnimationLayer* layer, u32 curve_count);
// The curve step of evaluation (values in place).
void animation_inertialize_curves(AnimationLayer* layer, f32* values, u32 count, u32 start, f32 inverse_previous_dt,
                                  f32 blend_time, f32 t);
const AnimationBlobAsset* animation_layer_current_clip(const AnimationLayer* layer);
u32 animation_layer_is_playing(const AnimationLayer* layer, const AnimationBlobAsset* clip);
u32 animation_layer_has_curve_output(const AnimationLayer* layer);
void animation_layer_set_speed(AnimationLayer* layer, f32 speed);
AnimationState* animation_layer_state_at(AnimationLayer* layer, u32 index);
u32 animation_layer_state_count(const AnimationLayer* layer);
