// Fuzz entry for glTF animation samplers as third-party files hand them over: channels with
// mutated paths, targets, interpolations, key times and values (NaN, infinities, huge and
// unordered times, short value lists) on a small rig with a morphed mesh, as far as the reader's
// channel check lets them through, then resampled and encoded. Whatever the bytes, nothing asserts
// or reads out of bounds. anim_clip_resample_fuzz_test.cpp drives it with a fixed-seed mutation
// loop; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a
// coverage-guided fuzzer.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/assets/import/import_anim.h"
#include "lib/memory.h"

namespace {

struct FuzzBytes {
    const uint8_t* data;
    size_t size, at;
    u8 byte() { return at < size ? data[at++] : 0; }
    f32 number() {
        u32 bits = 0;
        for (u32 i = 0; i < 4; i++) bits = bits << 8 | byte();
        f32 v;
        memcpy(&v, &bits, 4);
        return v;
    }
};

}  // namespace

int anim_clip_resample_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 14)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    FuzzBytes in = {data, size, 0};

    GltfImport* import = arena_push_type(arena, GltfImport);
    GltfImportDesc desc = {};
    desc.name = "fuzz.glb";
    import_context_init(&desc, import);
    GltfDocument* doc = &import->doc;
    static char* target_names[2] = {(char*)"a", (char*)"b"};
    GltfMorphTarget* targets = arena_push_array(arena, GltfMorphTarget, 2);
    GltfPrimitive* prim = arena_push_type(arena, GltfPrimitive);
    prim->targets = targets;
    prim->target_count = 2;
    GltfMesh* mesh = arena_push_type(arena, GltfMesh);
    mesh->primitives = prim;
    mesh->primitive_count = 1;
    mesh->target_names = target_names;
    mesh->target_name_count = in.byte() & 1 ? 2 : 1;
    doc->meshes = mesh;
    doc->mesh_count = 1;
    doc->nodes = arena_push_array(arena, GltfNode, 3);
    doc->node_count = 3;
    for (u32 i = 0; i < 3; i++) {
        GltfNode* n = &doc->nodes[i];
        n->parent = (i32)i - 1;
        n->mesh = i == 2 ? 0 : -1;
        n->skin = -1;
        for (u32 k = 0; k < 3; k++) n->translation[k] = in.number();
        for (u32 k = 0; k < 4; k++) n->rotation[k] = in.number();
        n->scale[0] = n->scale[1] = n->scale[2] = 1.0f;
    }
    GltfAnimation* anim = arena_push_type(arena, GltfAnimation);
    u32 wanted = in.byte() % 5;
    anim->channels = arena_push_array(arena, GltfChannel, wanted + 1);
    for (u32 c = 0; c < wanted; c++) {
        GltfChannel* ch = &anim->channels[anim->channel_count];
        u8 head = in.byte();
        ch->path = head & 3;
        ch->interpolation = (head >> 2) % 3;
        ch->node = (i32)(in.byte() % 5) - 1;
        u32 keys = in.byte() % 40;
        u32 comps = ch->path == GLTF_PATH_ROTATION ? 4 : ch->path == GLTF_PATH_WEIGHTS ? 2 : 3;
        i32 skew = (i32)(in.byte() % 5) - 2;  // value counts that disagree with the keys
        i64 values = (i64)keys * comps * (ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 1) + skew;
        if (values < 0) values = 0;
        ch->keys = {keys, arena_push_array(arena, f32, keys + 1)};
        ch->values = {(u32)values, arena_push_array(arena, f32, (u64)values + 1)};
        f32 t = 0.0f;
        for (u32 k = 0; k < keys; k++) {
            u8 kind = in.byte();
            t = kind < 200 ? t + (f32)kind / 97.0f : in.number();
            ch->keys.data[k] = t;
        }
        for (u32 v = 0; v < values; v++) ch->values.data[v] = in.byte() < 230 ? (f32)in.byte() / 50.0f : in.number();
        // The reader refuses an animation whose channel counts disagree.
        if (gltf_check_channel(ch, 0, c)) anim->channel_count++;
    }
    anim->name = (char*)"fuzz";
    doc->animations = anim;
    doc->animation_count = 1;

    AnimatedNodeSet set;
    import_animated_node_set(import, &set, "fuzz", &a);
    void* blob = nullptr;
    u32 blob_size = 0;
    if (glb_clip_resample(import, 0, &set, in.byte() & 1 ? 0.01f : 1.0f, &a, &blob, &blob_size)) {
        AnimationBlobReader r;
        animation_blob_reader_init(&r, (const AnimationBlobAsset*)blob, &a);
        const AnimationBlobAsset* b = (const AnimationBlobAsset*)blob;
        // Room for what the clip holds: each weights channel of the morphed node gives its own
        // curves, up to 4 channels of 2.
        std::vector<JointPose> poses(b->joint_count + 1);
        std::vector<f32> curves(b->curve_count + 1);
        for (u32 k = 0; k < b->num_samples; k += 1 + b->num_samples / 8)
            animation_blob_sample_pose(&r, k, poses.data(), curves.data());
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return anim_clip_resample_fuzz_one(data, size);
}
#endif
