// Channel sampling, clip naming, the non-uniform scale test and weights binding; the whole clip
// read on Debian's simple_skin and AnimatedMorphCube samples.
#include "engine/assets/import/import_anim.h"

#include <math.h>

#include <string>
#include <vector>

#include "engine/assets/import/import_fixture.h"
#include "engine/assets/import/import_skins.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

// Holds a channel together with the arrays it points into. The constructor copies both vectors
// into members first and then takes their data pointers, so the object must outlive any use of ch,
// and the vectors must not be resized afterwards.
struct AnimChannelCase {
    std::vector<f32> keys, values;
    GltfChannel ch = {};
    AnimChannelCase(u32 path, u32 interp, std::vector<f32> k, std::vector<f32> v) : keys(k), values(v) {
        ch.path = path;
        ch.interpolation = interp;
        ch.keys = {(u32)keys.size(), keys.data()};
        ch.values = {(u32)values.size(), values.data()};
    }
};

// The keys lie at 0.5 and 1.5, so time 0 falls before the first, 7 after the last and 1 half-way
// between them.
TEST(ImportAnim, sampling_clamps_to_the_ends_for_every_interpolation) {
    for (u32 interp : {GLTF_INTERP_LINEAR, GLTF_INTERP_STEP, GLTF_INTERP_CUBICSPLINE}) {
        bool cubic = interp == GLTF_INTERP_CUBICSPLINE;
        // A cubic channel stores three vectors per key: in-tangent, value, out-tangent. The nines
        // are tangents, so a sampler that read the wrong slot would return 9 at the ends and not 1
        // or 4.
        std::vector<f32> v = cubic ? std::vector<f32>{9, 9, 9, 1, 2, 3, 9, 9, 9, 9, 9, 9, 4, 5, 6, 9, 9, 9}
                                   : std::vector<f32>{1, 2, 3, 4, 5, 6};
        AnimChannelCase c(GLTF_PATH_TRANSLATION, interp, {0.5f, 1.5f}, v);
        f32 out[3];
        import_sample_channel(&c.ch, 3, 0.0f, out);
        EXPECT_EQ(out[0], 1.0f) << interp;
        EXPECT_EQ(out[2], 3.0f) << interp;
        import_sample_channel(&c.ch, 3, 7.0f, out);
        EXPECT_EQ(out[0], 4.0f) << interp;
        EXPECT_EQ(out[2], 6.0f) << interp;
        import_sample_channel(&c.ch, 3, 1.0f, out);
        // Half-way, STEP still holds the first key's 1 and LINEAR gives (1 + 4) / 2 = 2.5. The
        // cubic result depends on the tangents, so its number is fixed by the zero-tangent channel
        // below.
        f32 want = interp == GLTF_INTERP_STEP ? 1.0f : interp == GLTF_INTERP_LINEAR ? 2.5f : out[0];
        EXPECT_FLOAT_EQ(out[0], want) << interp;
    }
    AnimChannelCase zero_tangents(GLTF_PATH_TRANSLATION, GLTF_INTERP_CUBICSPLINE, {0, 1},
                                  {0, 0, 0, 2, 4, 6, 0, 0, 0, 0, 0, 0, 4, 8, 10, 0, 0, 0});
    f32 out[3];
    // With zero tangents the curve weighs both values by one half at the middle: (2 + 4) / 2 = 3
    // for x and (6 + 10) / 2 = 8 for z.
    import_sample_channel(&zero_tangents.ch, 3, 0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 3.0f) << "zero tangents half-way: the average";
    EXPECT_FLOAT_EQ(out[2], 8.0f);
}

// A quaternion and its negative are the same rotation. Blending them component by component would
// give (s - s) / 2 = 0, which cannot be normalised, so the sampler has to flip one of them first.
TEST(ImportAnim, a_linear_rotation_between_q_and_minus_q_keeps_the_orientation) {
    const f32 s = 0.70710678f;
    AnimChannelCase c(GLTF_PATH_ROTATION, GLTF_INTERP_LINEAR, {0, 1}, {0, s, 0, s, 0, -s, 0, -s});
    f32 q[4];
    import_sample_channel(&c.ch, 4, 0.5f, q);
    // Either sign of the result is the same orientation, so magnitudes are compared. The last
    // check makes sure the length is still 1.
    EXPECT_NEAR(fabsf(q[1]), s, 1e-6f);
    EXPECT_NEAR(fabsf(q[3]), s, 1e-6f);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-6f);
}

// The three rows separate the two conditions: 2,1,1 is non-uniform but does not move, 1,1,1 to
// 2,1,1 is both, and 1,1,1 to 2,2,2 moves but stays uniform. Only the middle one is reported.
TEST(ImportAnim, scale_channels_are_reported_only_when_a_non_uniform_scale_moves) {
    struct Case {
        std::vector<f32> values;
        bool reported;
    };
    const Case cases[] = {
        {{2, 1, 1, 2, 1, 1}, false},
        {{1, 1, 1, 2, 1, 1}, true},
        {{1, 1, 1, 2, 2, 2}, false},
    };
    for (const Case& c : cases) {
        AnimChannelCase ch(GLTF_PATH_SCALE, GLTF_INTERP_LINEAR, {0, 1}, c.values);
        ch.ch.node = 4;
        GltfAnimation anim = {};
        anim.channels = &ch.ch;
        anim.channel_count = 1;
        GltfImport import;
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
        // Starts at a value that no node has, so the check for 4 below proves that the function
        // wrote the channel's node.
        i32 node = -1;
        EXPECT_EQ(import_find_nonuniform_scale_clip(&import, &node), c.reported) << c.values[3];
        if (c.reported) {
            EXPECT_EQ(node, 4);
        }
    }
}

// Binds a hand-built weights channel to a one-node document whose counts change from row to row.
// The channel's node is left at 0, which leads to "face" and from there to mesh 0.
TEST(ImportAnim, weights_channels_bind_only_to_named_morph_targets) {
    GltfMorphTarget targets[4] = {};
    GltfPrimitive prim = {};
    prim.targets = targets;
    char* names[4] = {(char*)"a", (char*)"b", (char*)"c", (char*)"d"};
    GltfMesh mesh = {};
    mesh.primitives = &prim;
    mesh.primitive_count = 1;
    GltfNode node = {};
    node.name = (char*)"face";
    node.mesh = 0;
    GltfDocument doc = {};
    doc.nodes = &node;
    doc.node_count = 1;
    doc.meshes = &mesh;
    doc.mesh_count = 1;
    struct Case {
        // The first two are counts set on the mesh, the third is the number of floats in the
        // channel. With 10 keys and 4 targets a cubic channel needs 10 x 4 x 3 = 120 floats, so
        // 119 is one too few; a linear one needs 40.
        u32 targets, names, values;
        u32 interp;
        // Binding is all or nothing: 4 targets with only 2 names give 0 and not 2.
        u32 bound;
        const char* warning;
    };
    const Case cases[] = {
        {4, 4, 120, GLTF_INTERP_CUBICSPLINE, 4, ""},
        {4, 4, 119, GLTF_INTERP_CUBICSPLINE, 0, "it has fewer values than keys x targets"},
        {0, 0, 40, GLTF_INTERP_LINEAR, 0, "its mesh has no morph targets"},
        {4, 2, 40, GLTF_INTERP_LINEAR, 0, "its mesh has no targetNames to bind by"},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        prim.target_count = c.targets;
        mesh.target_names = names;
        mesh.target_name_count = c.names;
        std::vector<f32> keys(10), values(c.values);
        AnimChannelCase ch(GLTF_PATH_WEIGHTS, c.interp, keys, values);
        log.lines.clear();
        EXPECT_EQ(import_bind_weights_channel(&doc, &ch.ch, "smile"), c.bound) << c.warning;
        if (c.bound) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(log.last(),
                      std::string("glb: clip 'smile' drops the weights channel on node 'face': ") + c.warning);
        }
        log.lines.clear();
        // The same channel is bound again without a clip name, and even the rows that are refused
        // must log nothing.
        import_bind_weights_channel(&doc, &ch.ch, nullptr);
        EXPECT_TRUE(log.lines.empty()) << "without a clip name it stays silent";
    }
}

// A context over the sample at path, named name.
void anim_load(GltfImport* import, const char* name, const char* path, TestArena* arena) {
    GltfImportDesc desc = {};
    // The name is what clip names are later checked against, so it is set before the context is
    // initialised.
    desc.name = name;
    import_context_init(&desc, import);
    // The document is allocated from the caller's arena, which must therefore outlive the import.
    // A failed load ends this helper but not the test that called it.
    ASSERT_EQ(import_fixture_load(path, &import->doc, arena->get()), 1);
}

// Reports that a clip's data is ready without loading any. That is enough for the hand-built
// clips, which have no channels.
i32 anim_loaded(void*, GltfDocument*, u32, Allocator*) {
    return 1;
}

// Clips 0 and 3 have no name: the first takes "animation", the other finds it used and adds its
// index. "hero" equals the source's stem and becomes "hero_1", again from its index, and the slash
// and colon of "run/fast:1" turn into underscores.
TEST(ImportAnim, clips_get_unique_file_safe_names) {
    TestArena arena;
    GltfImport import;
    GltfImportDesc desc = {};
    desc.name = "models/hero.glb";
    import_context_init(&desc, &import);
    GltfAnimation anims[4] = {};
    anims[1].name = (char*)"hero";
    anims[2].name = (char*)"run/fast:1";
    import.doc.animations = anims;
    import.doc.animation_count = 4;
    import.doc.animation_loader = anim_loaded;
    ImportedClipList clips;
    ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
    ASSERT_EQ(clips.count, 4u);
    EXPECT_STREQ(clips.items[0].name, "animation");
    EXPECT_STREQ(clips.items[1].name, "hero_1") << "the source stem is taken";
    EXPECT_STREQ(clips.items[2].name, "run_fast_1");
    EXPECT_STREQ(clips.items[3].name, "animation_3");
    const AnimationBlobAsset* blob = (const AnimationBlobAsset*)clips.items[0].blob;
    EXPECT_EQ(blob->num_samples, 1u) << "no channel: one sample at time 0";
}

TEST(ImportAnim, clip_names_cut_to_fit_stay_unique) {
    // Full-length names: "<name>_<index>" must be cut, and the cut name can be one already given.
    const std::string full(127, 'a'), cut2 = std::string(125, 'a') + "_2", cut21 = std::string(123, 'a') + "_2_1";
    struct Case {
        const char* what;
        std::vector<std::string> names;
    };
    // In the first row clip 2 repeats clip 0's name. 127 characters and "_2" would make 129, so
    // the name is cut to 125 before the suffix and is then exactly clip 1's, which forces another
    // try.
    const Case cases[] = {
        {"the cut name is an earlier clip's", {full, cut2, full}},
        {"so is the second try", {full, cut2, cut21, full}},
        {"a later clip takes a name given by a cut", {full, cut2, full, cut21, full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        GltfImport import;
        GltfImportDesc desc = {};
        desc.name = "models/hero.glb";
        import_context_init(&desc, &import);
        // The vector gets its full size at once, as the import keeps a pointer to its data. The
        // names are borrowed from the case table, which outlives the import.
        std::vector<GltfAnimation> anims(c.names.size());
        for (size_t i = 0; i < anims.size(); i++) anims[i].name = (char*)c.names[i].c_str();
        import.doc.animations = anims.data();
        import.doc.animation_count = (u32)anims.size();
        import.doc.animation_loader = anim_loaded;
        ImportedClipList clips;
        ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
        ASSERT_EQ(clips.count, anims.size());
        for (u32 i = 0; i < clips.count; i++) {
            EXPECT_LE(strlen(clips.items[i].name), 127u) << i;
            // The source's stem stays reserved, because the model file is written beside the
            // clips.
            EXPECT_STRNE(clips.items[i].name, "hero") << i;
            for (u32 k = 0; k < i; k++) EXPECT_STRNE(clips.items[i].name, clips.items[k].name) << k << " " << i;
        }
    }
}

// The clip in each row asks for the very name the model file will get. The reserved name must
// therefore be the stem after cleaning and cutting: "a:b" reserves "a_b", a stem with ".."
// reserves "model", and 140 letters reserve their first 127.
TEST(ImportAnim, clips_never_take_the_cooked_model_file_name) {
    // The model is written as "<sanitised stem>.qva" ("model.qva" for a stem the sanitiser
    // refuses), beside the clips.
    const std::string long_stem(140, 's');
    struct Case {
        std::string source, clip, model_file;
    };
    const Case cases[] = {
        {"models/a:b.glb", "a_b", "a_b"},
        {"models/v1..2.glb", "model", "model"},
        {"models/" + long_stem + ".glb", long_stem, long_stem.substr(0, 127)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TestArena arena;
        GltfImport import;
        GltfImportDesc desc = {};
        desc.name = c.source.c_str();
        import_context_init(&desc, &import);
        GltfAnimation anim = {};
        anim.name = (char*)c.clip.c_str();
        import.doc.animations = &anim;
        import.doc.animation_count = 1;
        import.doc.animation_loader = anim_loaded;
        ImportedClipList clips;
        ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
        ASSERT_EQ(clips.count, 1u);
        // The right side is a std::string, so this compares the text and not the pointers.
        EXPECT_NE(clips.items[0].name, c.model_file);
    }
}

// Reads a real clip and compares its stored samples with the source channel sampled at the same
// times. The skins are unified before the animations are read.
TEST(ImportAnim, simple_skin_clip_decodes_to_its_channel) {
    TestArena arena;
    GltfImport import;
    anim_load(&import, "simple_skin.gltf", QV_GLTF_SAMPLES "/simple_skin/simple_skin.gltf", &arena);
    ASSERT_TRUE(import_unify_skins(&import, arena.get()));
    ImportedClipList clips;
    ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
    ASSERT_EQ(clips.count, 1u);
    const AnimationBlobAsset* blob = (const AnimationBlobAsset*)clips.items[0].blob;
    const GltfChannel* ch = &import.doc.animations[0].channels[0];
    ASSERT_EQ(blob->joint_count, 2u);
    EXPECT_FLOAT_EQ(blob->length, ch->keys.data[ch->keys.count - 1]);
    // A clip that ends in its first pose does not store that pose twice: the end wraps to sample
    // 0, which is why one sample fewer than the key count is expected below.
    EXPECT_EQ(blob->loop_wrap, 1u) << "the clip ends where it began";
    EXPECT_EQ(blob->num_samples, ch->keys.count - 1) << "all LINEAR: the key count, less the repeated end";
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    for (u32 k = 0; k < blob->num_samples; k++) {
        f32 want[4], got[4];
        // In a wrapped clip the stored samples are as many as the intervals between them. Four
        // samples over 2 seconds would lie at 0, 0.5, 1 and 1.5, with time 2 being sample 0 again.
        import_sample_channel(ch, 4, (f32)k * blob->length / (f32)blob->num_samples, want);
        // A joint has three tracks, so track 4 is 3 x 1 + 1: the second track of joint 1, its
        // rotation.
        animation_blob_track_value(&r, 4, k, got);
        // The absolute dot product of two unit quaternions is 1 for equal orientations whatever
        // their signs, so a stored negative still passes.
        f32 dot = fabsf(want[0] * got[0] + want[1] * got[1] + want[2] * got[2] + want[3] * got[3]);
        EXPECT_GT(dot, 0.9999f) << k;
    }
    const StringBlob* names = (const StringBlob*)blob_rel_resolve(&blob->joint_names);
    EXPECT_EQ(names[0].len, 0u) << "the sample's nodes have no names";
}

// Reads the same animation twice from one context. Without target names the weights are dropped
// with a warning and the clip has no curves; after names are added to the loaded mesh, the second
// read must produce them.
TEST(ImportAnim, morph_cube_weights_become_named_curves) {
    TestArena arena;
    GltfImport import;
    anim_load(&import, "AnimatedMorphCube.gltf",
              QV_GLTF_SAMPLES "/glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf", &arena);
    // The sample names no targets: as shipped its weights cannot be bound by name.
    ImportedClipList clips;
    {
        TestLogCapture log;
        ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
        EXPECT_EQ(((const AnimationBlobAsset*)clips.items[0].blob)->curve_count, 0u);
        bool dropped = false;
        for (const auto& l : log.lines)
            dropped |= l.message ==
                       "glb: clip 'Square' drops the weights channel on node 'AnimatedMorphCube': its mesh has "
                       "no targetNames to bind by";
        EXPECT_TRUE(dropped);
    }
    GltfMesh* mesh = &import.doc.meshes[0];
    // The mesh keeps a pointer to this local array, so it has to stay in scope until the names
    // have been compared.
    char* target_names[2] = {(char*)"thin", (char*)"angle"};
    ASSERT_EQ(mesh->primitives[0].target_count, 2u);
    mesh->target_names = target_names;
    mesh->target_name_count = 2;
    ASSERT_TRUE(import_read_animations(&import, arena.get(), &clips));
    ASSERT_EQ(clips.count, 1u);
    const AnimationBlobAsset* blob = (const AnimationBlobAsset*)clips.items[0].blob;
    ASSERT_EQ(blob->curve_count, mesh->target_name_count);
    ASSERT_GT(blob->curve_count, 0u);
    const StringBlob* names = (const StringBlob*)blob_rel_resolve(&blob->curve_names);
    for (u32 i = 0; i < blob->curve_count; i++) {
        // Curve names are stored in pairs, mesh name and then target name: curve 1 has its two at
        // indices 2 and 3.
        EXPECT_STREQ(blob_string_text(&names[2 * i]), mesh->name);
        EXPECT_STREQ(blob_string_text(&names[2 * i + 1]), mesh->target_names[i]);
    }
    const GltfChannel* weights = nullptr;
    for (u32 c = 0; c < import.doc.animations[0].channel_count; c++)
        if (import.doc.animations[0].channels[c].path == GLTF_PATH_WEIGHTS)
            weights = &import.doc.animations[0].channels[c];
    ASSERT_NE(weights, nullptr);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, arena.get());
    // Counts the end sample whether it is stored or not, so n - 1 is the number of intervals in
    // both cases. Four stored samples make 4 intervals when the clip wraps and 3 when it does not.
    u32 n = blob->num_samples + blob->loop_wrap;
    std::vector<f32> want(blob->curve_count);
    for (u32 k = 0; k < blob->num_samples; k++) {
        import_sample_channel(weights, blob->curve_count, (f32)k * blob->length / (f32)(n - 1), want.data());
        for (u32 i = 0; i < blob->curve_count; i++) {
            f32 got[4];
            // Curves come after the joint tracks, three per joint: with two joints, curve 0 would
            // be track 6. A curve has one value, so got[0] alone is compared.
            animation_blob_track_value(&r, 3 * blob->joint_count + i, k, got);
            EXPECT_NEAR(got[0], want[i], 0.0003f) << k << " " << i;
        }
    }
}

}  // namespace
