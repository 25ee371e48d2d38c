// Shared by the GPU animation tests: a small system over a counting allocator, cooked models and
// clips built in memory, renderer instance views, and the word store as the GPU will read it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/animation/animation_fixture.h"
#include "engine/rendering/animation_gpu.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

static inline f32 gpu_anim_test_f32(u32 bits) {
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

// A chain of n joints named J0, J1, ... (joint i's parent is i - 1), each with a rest offset of
// (1, 0, 0) through its inverse bind, radius 0.
static inline AnimTestModel gpu_anim_test_chain(u32 n) {
    AnimTestModel m;
    for (u32 i = 0; i < n; i++) {
        AnimTestJoint j;
        j.name = "J" + std::to_string(i);
        j.parent = (i32)i - 1;
        j.inverse_bind[12] = -(f32)i;  // bind position (i, 0, 0): a rest offset of 1 along x
        m.joints.push_back(j);
    }
    return m;
}

// The names gpu_anim_test_chain gives its n joints, as a clip's joint names; `owned` keeps them.
static inline std::vector<const char*> gpu_anim_test_joint_names(u32 n, std::vector<std::string>* owned) {
    owned->clear();
    for (u32 j = 0; j < n; j++) owned->push_back("J" + std::to_string(j));
    std::vector<const char*> names;
    for (const std::string& s : *owned) names.push_back(s.c_str());
    return names;
}

struct GpuAnimFixture : ::testing::Test {
    TestArena arena;
    AnimCountingAllocator counting{arena.get()};
    GpuAnimSystem* sys = nullptr;
    std::vector<AnimTestModel*> models;

    GpuAnimDesc small_desc() {
        GpuAnimDesc d = {};
        d.max_entities = 8, d.max_rigs = 4, d.max_clips = 8, d.max_bindings = 8;
        d.word_reserve = 1024, d.word_limit = 65536;
        return d;
    }
    void SetUp() override {
        GpuAnimDesc d = small_desc();
        sys = gpu_anim_create(counting.get(), &d);
        ASSERT_NE(sys, nullptr);
    }
    void TearDown() override {
        gpu_anim_destroy(sys);
        EXPECT_EQ(counting.live, 0) << "every array of the system is given back";
        for (AnimTestModel* m : models) delete m;
    }
    const ModelBlobAsset* build(const AnimTestModel& m) {
        models.push_back(new AnimTestModel(m));
        return models.back()->build(arena.get());
    }
    // An instance with room for `palette` matrices at `offset`, one LOD without mesh tables.
    static GpuAnimInstanceView instance(u32 palette, u32 offset = 0) {
        GpuAnimInstanceView v = {};
        v.live = 1, v.gpu_animated = 1, v.has_palette = 1, v.palette_size = palette, v.palette_offset = offset;
        v.lod_count = 1;
        return v;
    }
    GpuAnimEntity entity(GpuAnimRig rig, u32 palette = 64) {
        GpuAnimInstanceView v = instance(palette);
        GpuAnimEntityDesc d = {};
        d.rig = rig, d.instance = 1;
        d.transform.rotation[3] = 1.0f;
        d.transform.scale[0] = d.transform.scale[1] = d.transform.scale[2] = 1.0f;
        return gpu_anim_entity_create(sys, &v, &d);
    }
    const u32* words(u32 offset) const { return sys->words.data + offset; }
    // Drains the queue; the records in order as (slot, words) pairs split by kind.
    struct Updates {
        std::vector<std::vector<u32>> states, bounds;
    };
    Updates drain() {
        std::vector<u32> stream((size_t)sys->max_entities * GPU_ANIM_UPDATE_WORDS);
        u32 states = 0, bounds = 0;
        u32 n = gpu_anim_build_updates(sys, stream.data(), &states, &bounds);
        EXPECT_EQ(n, states * (1 + GPU_ANIM_STATE_WORDS) + bounds * (1 + GPU_ANIM_CULL_WORDS));
        Updates u;
        u32 at = 0;
        for (u32 i = 0; i < states; i++, at += 1 + GPU_ANIM_STATE_WORDS)
            u.states.emplace_back(stream.begin() + at, stream.begin() + at + 1 + GPU_ANIM_STATE_WORDS);
        for (u32 i = 0; i < bounds; i++, at += 1 + GPU_ANIM_CULL_WORDS)
            u.bounds.emplace_back(stream.begin() + at, stream.begin() + at + 1 + GPU_ANIM_CULL_WORDS);
        return u;
    }
};
