// Shared by the animation library's tests: cooked models built in memory (joints with names,
// parents, inverse binds and radii; skin binds; meshes with morph targets), clips from the clip
// encoder, and small pose helpers.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/animation/animation_math.h"
#include "engine/assets/import/anim_fixture.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/blob_asset.h"
#include "support/test_arena.h"

// Builds cooked models and clips in memory, so that animation tests need no asset files. A model
// is described in plain structs, written through a BlobBuilder and kept as one byte block; code
// that writes it carries offsets and resolves them to pointers shortly before use. Clips go from a
// sample table through the encoder, and the constant clip, the ramp clip and the layer rig are all
// built on that one path. Blobs made by the encoder live in the caller's allocator, which has to
// outlast them.
struct AnimTestJoint {
    std::string name;
    i32 parent = -1;
    f32 inverse_bind[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    f32 radius = 0.0f;
};

// Only names are cooked: the mesh gets its own name and one record per morph target, without any
// geometry.
struct AnimTestMesh {
    std::string name;
    std::vector<std::string> targets;
};

// Fill in the fields, call build, then use the returned pointer or model(). Changes made to the
// fields afterwards have no effect until build runs again.
struct AnimTestModel {
    std::vector<AnimTestJoint> joints;
    // A non-empty order needs at least one entry per joint, because build reads it by joint index.
    std::vector<u32> order;  // empty: 0, 1, 2 ...
    std::vector<SkinBindBlobAsset> binds;
    std::vector<AnimTestMesh> meshes;
    f32 armature_translation[3] = {0, 0, 0};
    f32 armature_rotation[4] = {0, 0, 0, 1};
    f32 armature_scale = 1.0f;
    std::vector<u8> bytes;

    const ModelBlobAsset* build(Allocator* alloc);
    // Points into bytes, so the pointer becomes invalid when build runs again or the struct is
    // destroyed. Before the first build there is nothing to read.
    const ModelBlobAsset* model() const { return (const ModelBlobAsset*)bytes.data(); }
};

// Takes an offset and resolves it here, which lets callers add strings in a loop without holding
// pointers across allocations. Empty text leaves the field as it was allocated.
inline void anim_test_string(BlobBuilder* b, u32 field_at, const std::string& text) {
    if (!text.empty()) blob_builder_string(b, (StringBlob*)blob_builder_at(b, field_at), text.data(), (u32)text.size());
}

// A typed array on the root (or any record at record_at), its logical offset returned.
inline u32 anim_test_array(BlobBuilder* b, u32 record_at, u32 field_offset, u32 type_size, const char* type,
                           u32 count) {
    BlobPtr* field = (BlobPtr*)((u8*)blob_builder_at(b, record_at) + field_offset);
    void* p = blob_builder_alloc_array(b, field, type_size, 4, blob_type_hash(type), count);
    // An empty array has no element to point at, so 0 is returned. Callers loop count times and
    // therefore never use that 0.
    return count ? blob_builder_offset_of(b, p) : 0;
}

// Allocates the root record first and then each array, filling it before moving on to the next.
// Pointers from blob_builder_at are not reused after a later allocation.
inline const ModelBlobAsset* AnimTestModel::build(Allocator* alloc) {
    BlobBuilder b;
    blob_builder_begin(&b);
    u32 root = 0;
    blob_builder_alloc_at(&b, sizeof(ModelBlobAsset), 8, &root);
    // Used only for the armature fields, before the first array is allocated.
    ModelBlobAsset* r = (ModelBlobAsset*)blob_builder_at(&b, root);
    memcpy(r->armature_translation, armature_translation, sizeof armature_translation);
    memcpy(r->armature_rotation, armature_rotation, sizeof armature_rotation);
    r->armature_scale = armature_scale;
    u32 J = (u32)joints.size();
    u32 joints_at =
        anim_test_array(&b, root, offsetof(ModelBlobAsset, joints), sizeof(JointBlobAsset), "JointBlobAsset", J);
    for (u32 j = 0; j < J; j++) {
        JointBlobAsset* jb = (JointBlobAsset*)blob_builder_at(&b, joints_at) + j;
        // 16 floats of 4 bytes each.
        memcpy(jb->inverse_bind_matrix, joints[j].inverse_bind, 64);
        jb->parent_index = joints[j].parent;
        jb->bound_radius = joints[j].radius;
    }
    u32 names_at =
        anim_test_array(&b, root, offsetof(ModelBlobAsset, joint_names), sizeof(StringBlob), "StringBlob", J);
    // Each string may allocate, so the loop passes the offset of the record rather than a pointer
    // to it.
    for (u32 j = 0; j < J; j++) anim_test_string(&b, names_at + j * (u32)sizeof(StringBlob), joints[j].name);
    u32 order_at = anim_test_array(&b, root, offsetof(ModelBlobAsset, joint_order), 4, "u32", J);
    for (u32 j = 0; j < J; j++) ((u32*)blob_builder_at(&b, order_at))[j] = order.empty() ? j : order[j];
    u32 binds_at = anim_test_array(&b, root, offsetof(ModelBlobAsset, skin_binds), sizeof(SkinBindBlobAsset),
                                   "SkinBindBlobAsset", (u32)binds.size());
    for (u32 i = 0; i < binds.size(); i++) ((SkinBindBlobAsset*)blob_builder_at(&b, binds_at))[i] = binds[i];
    u32 meshes_at = anim_test_array(&b, root, offsetof(ModelBlobAsset, meshes), sizeof(MeshBlobAsset), "MeshBlobAsset",
                                    (u32)meshes.size());
    for (u32 m = 0; m < meshes.size(); m++) {
        u32 mesh_at = meshes_at + m * (u32)sizeof(MeshBlobAsset);
        // Passes the offset of the mesh record itself, which relies on the name being the first
        // member of MeshBlobAsset. The target names below rely on the same for BlendshapeTarget.
        anim_test_string(&b, mesh_at, meshes[m].name);
        u32 n = (u32)meshes[m].targets.size();
        u32 targets_at = anim_test_array(&b, mesh_at, offsetof(MeshBlobAsset, blendshape_targets),
                                         sizeof(BlendshapeTarget), "BlendshapeTarget", n);
        for (u32 t = 0; t < n; t++)
            anim_test_string(&b, targets_at + t * (u32)sizeof(BlendshapeTarget), meshes[m].targets[t]);
    }
    // Written once the contents are complete, as it takes the builder as input. The root is
    // resolved afresh because r dates from before the allocations.
    blob_write_header(&((ModelBlobAsset*)blob_builder_at(&b, root))->header, &b, "ModelBlobAsset");
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&b, alloc, &data, &size);
    // Keeps a copy of its own, so the model stays valid after the allocator is gone. The finished
    // block remains with the allocator's owner.
    bytes.assign((u8*)data, (u8*)data + size);
    return model();
}

// A clip from the encoder with the given joint and curve names.
inline const AnimationBlobAsset* anim_test_encode(AnimFixtureClip clip, Allocator* alloc,
                                                  const std::vector<const char*>& joint_names = {},
                                                  const std::vector<const char*>& curve_names = {},
                                                  u32* out_size = nullptr) {
    AnimationClipSamples rec = clip.record();
    // Only the pointer is handed over, without a count, so a non-empty list must name every joint.
    // The same goes for the curves.
    rec.joint_names = joint_names.empty() ? nullptr : joint_names.data();
    rec.curve_names = curve_names.empty() ? nullptr : curve_names.data();
    void* data = nullptr;
    u32 size = 0;
    // A refused clip gives null and leaves out_size untouched, so tests assert on the result
    // before sampling it.
    if (!animation_clip_encode(&rec, alloc, &data, &size)) return nullptr;
    if (out_size) *out_size = size;
    return (const AnimationBlobAsset*)data;
}

// Fields not set here stay zero, loop among them. Weight 1 makes the sampler return unscaled
// values.
inline AnimationState anim_test_state(const AnimationBlobAsset* clip, f32 time, f32 weight = 1.0f) {
    AnimationState s = {};
    s.animation = clip;
    s.time = time;
    s.speed = 1.0f;
    s.weight = weight;
    return s;
}

// Compares rotations component by component, so a quaternion and its negation count as different
// here. An eps of 0 asks for exact equality.
inline void anim_test_expect_pose_near(const JointPose& a, const JointPose& b, f32 eps, const char* what) {
    for (u32 i = 0; i < 3; i++) EXPECT_NEAR(a.translation[i], b.translation[i], eps) << what << " translation " << i;
    for (u32 i = 0; i < 4; i++) EXPECT_NEAR(a.rotation[i], b.rotation[i], eps) << what << " rotation " << i;
    EXPECT_NEAR(a.scale, b.scale, eps) << what << " scale";
}

// An allocator over a test arena that counts live allocations (alloc minus free).
struct AnimCountingAllocator {
    Allocator inner;
    Allocator outer;
    i32 live = 0;
    u32 fail_after = 0xFFFFFFFFu;  // allocations that succeed before every later one fails
    explicit AnimCountingAllocator(Allocator* base) : inner(*base), outer(*base) {
        // The hooks find this object through the user pointer, so it must stay at its address: a
        // copy would still count into the original.
        outer.user = this;
        outer.alloc = [](void* user, u64 size, u64 align, u32 zero) -> void* {
            AnimCountingAllocator* self = (AnimCountingAllocator*)user;
            // Counts down to 0 and stays there. With fail_after = 2, two calls succeed and the
            // third and all later ones return null without changing live.
            if (self->fail_after == 0) return nullptr;
            self->fail_after--;
            self->live++;
            return self->inner.alloc(self->inner.user, size, align, zero);
        };
        outer.realloc = [](void* user, void* old, u64 size, u32 zero) -> void* {
            AnimCountingAllocator* self = (AnimCountingAllocator*)user;
            // Growing from null creates a new allocation; resizing an existing one leaves the
            // count alone.
            if (!old) self->live++;
            return self->inner.realloc(self->inner.user, old, size, zero);
        };
        outer.free = [](void* user, void* p) {
            AnimCountingAllocator* self = (AnimCountingAllocator*)user;
            // Freeing null releases nothing, so it must not lower the count.
            if (p) self->live--;
            self->inner.free(self->inner.user, p);
        };
    }
    Allocator* get() { return &outer; }
};

// One joint held at a constant pose (and optional constant curves) for `length` seconds.
inline const AnimationBlobAsset* anim_test_constant_clip(Allocator* alloc, const JointPose& pose,
                                                         const std::vector<f32>& curve_values = {},
                                                         const std::vector<const char*>& curve_names = {},
                                                         const char* joint_name = "Root", f32 length = 1.0f) {
    // Four identical samples, so the sampled time has no influence on the pose.
    AnimFixtureClip c(1, (u32)curve_values.size(), 4);
    c.length = length;
    for (u32 k = 0; k < c.N; k++) {
        c.set(0, k, pose.translation[0], pose.translation[1], pose.translation[2]);
        c.set(1, k, pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3]);
        c.set(2, k, pose.scale);
        // Curves follow the three tracks of the single joint, so curve i is track 3 + i.
        for (u32 i = 0; i < curve_values.size(); i++) c.set(3 + i, k, curve_values[i]);
    }
    return anim_test_encode(c, alloc, {joint_name}, curve_names);
}

// One joint whose translation x runs from x0 to x1 over `length` seconds (no loop).
inline const AnimationBlobAsset* anim_test_ramp_clip(Allocator* alloc, f32 x0, f32 x1, f32 length = 1.0f) {
    // Two samples are enough for a straight line. From 10 to 11 over 2 seconds, time 0.5 gives x =
    // 10.25.
    AnimFixtureClip c(1, 0, 2);
    c.length = length;
    c.tolerance = 1e-5f;
    c.set(0, 0, x0);
    c.set(0, 1, x1);
    return anim_test_encode(c, alloc, {"Root"});
}

// A layer over three ramp clips (x from 0, 10 and 20, 2 s each), updated with a frame time.
struct AnimLayerRig {
    // Declared first, so it is constructed before the layer and clips that allocate from it and
    // destroyed after them.
    TestArena arena;
    AnimationLayer layer = animation_layer_init(arena.get());
    // The x ranges 0 to 1, 10 to 11 and 20 to 21 do not overlap, so an unblended x value tells
    // which clip it came from.
    const AnimationBlobAsset* A = anim_test_ramp_clip(arena.get(), 0, 1, 2.0f);
    const AnimationBlobAsset* B = anim_test_ramp_clip(arena.get(), 10, 11, 2.0f);
    const AnimationBlobAsset* D = anim_test_ramp_clip(arena.get(), 20, 21, 2.0f);
    ~AnimLayerRig() { animation_layer_destroy(&layer); }
    AnimationUpdateResult update(f32 dt) {
        AnimationUpdateDesc d = {dt, 1.0f, 0, nullptr};
        return animation_layer_update(&layer, &d);
    }
    // Reports the first state that plays the clip. A clip without a state gives -1, which stays
    // distinct from a state faded to weight 0.
    f32 weight_of(const AnimationBlobAsset* clip) {
        for (u32 i = 0; i < animation_layer_state_count(&layer); i++)
            if (animation_layer_state_at(&layer, i)->animation == clip)
                return animation_layer_state_at(&layer, i)->weight;
        return -1.0f;
    }
};
