// animation_pose.cpp: local joint poses to model and skinning matrices and joint bounds, the
// skinning matrix count of a model, and the model's local bind pose.
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "engine/animation/internal/animation_model.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Turns joint poses held relative to their parents into model matrices, skinning matrices and a
// box around the joints, and recovers such local poses from a model's bind matrices. Going
// forward, each joint's matrix is its parent's finished matrix times its own local one, and the
// extra skin binds then reuse the finished joint matrices. Going back, the inverse bind matrices
// are inverted and the parent is divided out. Both directions put joints without a usable parent
// under the armature matrix. The skinning array holds one matrix per joint followed by one per
// skin bind, which is the count returned here.
u32 model_skin_matrix_count(const ModelBlobAsset* model) {
    if (!model) return 0;
    return blob_ptr_count(&model->joints) + blob_ptr_count(&model->skin_binds);
}

static void armature_matrix(const ModelBlobAsset* model, f32 out[16]) {
    const f32 s[3] = {model->armature_scale, model->armature_scale, model->armature_scale};
    animation_mat4_compose(model->armature_translation, model->armature_rotation, s, out);
}

// The radius comes scaled by the accumulated uniform scale, negative under a mirror: its magnitude
// is the sphere's.
static void grow_bounds(f32 box[6], const f32 centre[3], f32 radius, bool* any) {
    radius = fabsf(radius);
    for (u32 i = 0; i < 3; i++) {
        f32 lo = centre[i] - radius, hi = centre[i] + radius;
        // The box holds the minimum corner, then the maximum. The first sphere sets it outright,
        // otherwise the zero start value would pull the origin in: centre x = 5 with radius -1
        // gives 4 to 6, not 0 to 6.
        box[i] = *any ? fminf(box[i], lo) : lo;
        box[3 + i] = *any ? fmaxf(box[3 + i], hi) : hi;
    }
    *any = true;
}

void animation_poses_to_matrices(AnimationPose* pose, const ModelBlobAsset* model) {
    if (!pose || !model || !pose->local) return;
    ModelView m = animation_model_view(model);
    const u32 J = m.joint_count, K = m.skin_bind_count;
    QV_ASSERTF(pose->joint_count >= J, "animation_poses_to_matrices: the model has % joints, the pose holds %", J,
               pose->joint_count);
    if (K > 0 && pose->skin_matrices)
        QV_ASSERTF(pose->skin_capacity >= J + K,
                   "animation_poses_to_matrices: % skinning matrices needed (% joints + % skin binds), pose holds %: "
                   "size them by model_skin_matrix_count",
                   J + K, J, K, pose->skin_capacity);
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    // Parents are read back from this scratch copy, not from pose->model_matrices, which may be
    // null or write-combined memory that is slow to read.
    f32* model_m = arena_push_array(scratch, f32, 16ull * (J ? J : 1));
    f32* acc_scale = pose->bounds ? arena_push_array(scratch, f32, J ? J : 1) : nullptr;
    f32 A[16];
    armature_matrix(model, A);
    // Write-combined upload memory takes whole 16-byte lines best; a fence ends the function.
    bool stream = pose->model_matrices && ((uintptr_t)pose->model_matrices & 15) == 0;
    f32 box[6] = {};
    bool any = false;
    // The order must list a parent before its children: the parent's matrix and accumulated scale
    // are read below as already computed.
    for (u32 i = 0; i < J && i < m.order_count; i++) {
        u32 w = m.order[i];
        if (w >= J) continue;
        i32 p = m.joints[w].parent_index;
        // A negative or out-of-range parent index makes the joint a root under the armature
        // matrix.
        bool has_parent = p >= 0 && (u32)p < J;
        const f32* parent = has_parent ? model_m + 16ull * (u32)p : A;
        f32 local[16];
        animation_pose_matrix(pose->local + w, local);
        f32* mw = model_m + 16ull * w;
        animation_mat4_mul(parent, local, mw);
        if (pose->model_matrices) {
            f32* dst = pose->model_matrices + 16ull * w;
            // _mm_stream_ps needs a 16-byte aligned destination. A matrix is 64 bytes, so checking
            // the array's start covers every column.
            if (stream)
                for (u32 c = 0; c < 4; c++) _mm_stream_ps(dst + 4 * c, _mm_loadu_ps(mw + 4 * c));
            else
                memcpy(dst, mw, 16 * sizeof(f32));
        }
        if (pose->skin_matrices) {
            f32 skin[16];
            // The inverse bind matrix takes a vertex from bind space into the joint's space, and
            // mw carries it to the current pose; for a joint standing in its bind pose the two
            // cancel.
            animation_mat4_mul(mw, m.joints[w].inverse_bind_matrix, skin);
            animation_mat4_to_skin(skin, pose->skin_matrices + 12ull * w);
        }
        if (acc_scale) {
            // Scales multiply down the chain: an armature scale of 0.01 and joint scales of 2 and
            // 0.5 give 0.02, then 0.01, so a bound radius of 10 on the second joint becomes 0.1.
            acc_scale[w] = (has_parent ? acc_scale[p] : model->armature_scale) * pose->local[w].scale;
            grow_bounds(box, mw + 12, acc_scale[w] * m.joints[w].bound_radius, &any);
        }
    }
    for (u32 b = 0; b < K; b++) {
        const SkinBindBlobAsset* bind = m.skin_binds + b;
        if (bind->joint >= J) continue;
        const f32* mj = model_m + 16ull * bind->joint;
        if (pose->skin_matrices) {
            f32 skin[16];
            animation_mat4_mul(mj, bind->inverse_bind_matrix, skin);
            // Skin binds follow the joints: with J = 60, bind 2 fills matrix 62, starting at float
            // 744.
            animation_mat4_to_skin(skin, pose->skin_matrices + 12ull * (J + b));
        }
        if (acc_scale) grow_bounds(box, mj + 12, acc_scale[bind->joint] * bind->bound_radius, &any);
    }
    // When no joint or bind was processed, the caller's bounds keep their old value.
    if (pose->bounds && any) memcpy(pose->bounds, box, sizeof box);
    // Streaming stores are weakly ordered; the fence puts them ahead of any later store that
    // announces the matrices as ready.
    if (stream) _mm_sfence();
    temp_scope_end(scope);
}

// The local pose of a joint from its bind matrix and its parent's.
static void local_from_matrices(const f32 parent[16], const f32 bind[16], JointPose* out) {
    f32 parent_inv[16], local[16], t[4], r[16], s[3];
    animation_mat4_inverse(parent, parent_inv);
    // Since bind = parent x local, the inverse parent goes on the left. A parent with zero
    // determinant inverts to all zeros and yields a scale of 0.
    animation_mat4_mul(parent_inv, bind, local);
    animation_mat4_decompose(local, t, r, s);
    memcpy(out->translation, t, 3 * sizeof(f32));
    // The rotation of the unit (mirrored-back) columns; the uniform scale is column 0's length.
    animation_quat_from_mat4(r, out->rotation);
    // The sign of a mirror stays in this scale, so composing the pose again negates the columns
    // back.
    out->scale = s[0];
}

void animation_model_bind_pose(const ModelBlobAsset* model, JointPose* poses, u32 joint_count) {
    if (!model || !poses) return;
    ModelView m = animation_model_view(model);
    // Only joints that both the array and the model have are written; further poses are left
    // alone.
    u32 n = joint_count < m.joint_count ? joint_count : m.joint_count;
    Arena* scratch = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(scratch);
    f32* bind = arena_push_array(scratch, f32, 16ull * (n ? n : 1));
    // All bind matrices are made before any is used as a parent, so the next loop can run in index
    // order without m.order.
    for (u32 i = 0; i < n; i++) animation_mat4_inverse(m.joints[i].inverse_bind_matrix, bind + 16ull * i);
    f32 A[16];
    armature_matrix(model, A);
    for (u32 i = 0; i < n; i++) {
        i32 p = m.joints[i].parent_index;
        const f32* parent = p >= 0 && (u32)p < n ? bind + 16ull * (u32)p : A;
        local_from_matrices(parent, bind + 16ull * i, poses + i);
    }
    temp_scope_end(scope);
}
