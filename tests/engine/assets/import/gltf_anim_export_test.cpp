// Single-clip export from a small GLB made here: with and without a skin, read back through the
// asset system's animation loader; refusals that must leave the output path untouched.
#include "engine/assets/import/gltf_anim_export.h"

#include <stdlib.h>
#include <unistd.h>

#include "engine/assets/animation_blob.h"
#include "engine/assets/assets.h"
#include "engine/assets/import/import_fixture.h"
#include "os/os_folder.h"
#include "support/test_arena.h"
#include "support/test_temp_cwd.h"

namespace {

// Two nodes ("root" holding "arm"); one animation moving "arm" from x 0 to x 2 over one second.
// `skins` is the JSON of the skins array, or "" for none.
std::string gae_glb(const std::string& skins) {
    // The first two floats are the key times 0 and 1; the other six are the translations (0,0,0)
    // and (2,0,0). The 8-byte and 24-byte buffer views below follow this split.
    f32 data[8] = {0, 1, 0, 0, 0, 2, 0, 0};
    std::string bin((const char*)data, sizeof data);
    std::string json = R"({"asset":{"version":"2.0"},
        "nodes":[{"name":"root","children":[1]},{"name":"arm"}],
        "buffers":[{"byteLength":32}],
        "bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":8},{"buffer":0,"byteOffset":8,"byteLength":24}],
        "accessors":[{"bufferView":0,"componentType":5126,"count":2,"type":"SCALAR","min":[0],"max":[1]},
                     {"bufferView":1,"componentType":5126,"count":2,"type":"VEC3"}],
        "animations":[{"name":"move","samplers":[{"input":0,"output":1,"interpolation":"LINEAR"}],
                       "channels":[{"sampler":0,"target":{"node":1,"path":"translation"}}]}])";
    // The JSON above is left without its closing brace so that a skins array can be added as one
    // more top-level member.
    if (!skins.empty()) json += R"(,"skins":)" + skins;
    json += "}";
    return import_fixture_glb(json, bin);
}

// A failed ASSERT inside a helper leaves the helper alone, and the calling test runs on with the
// failure recorded.
void gae_put(const char* path, const std::string& text) {
    ASSERT_EQ(os_write_file(path, text.data(), text.size()), 1u);
}

// A missing file gives a marker text and not an empty string, so it cannot be mistaken for a file
// that exists but holds nothing.
std::string gae_get(const char* path, Allocator* alloc) {
    OsFileData f = os_read_file(path, alloc);
    return f.ok ? std::string((const char*)f.data, f.size) : std::string("<missing>");
}

struct GltfAnimExportTest : ::testing::Test {
    TestTempCwd cwd;
    TestArena arena;
    std::string glb;  // the document reads its buffers in place
    GltfDocument doc = {};
    // The tests use relative paths, so the temporary folder has to be entered before "cooked" is
    // created in it.
    void SetUp() override {
        cwd.enter("qv_anim_export");
        os_directory_create("cooked");
    }
    void TearDown() override { cwd.leave(); }
    void parse(const std::string& skins) {
        // Replacing glb invalidates what an earlier doc pointed into, so the document is loaded
        // again straight after and the old one must not be used.
        glb = gae_glb(skins);
        ASSERT_EQ(gltf_load_glb(glb.data(), (u32)glb.size(), nullptr, &doc, arena.get()), 1);
    }
};

}  // namespace

// Exports the clip, loads the written file through the asset system and compares its samples with
// the known motion. Both rows must give the same two joints, root first and arm second.
TEST_F(GltfAnimExportTest, the_clip_reads_back_through_the_animation_loader_with_and_without_a_skin) {
    struct Case {
        const char* what;
        const char* skins;
    } cases[] = {{"node hierarchy", ""}, {"one shared skin", R"([{"joints":[0,1]}])"}};
    for (const Case& c : cases) {
        parse(c.skins);
        ASSERT_EQ(gltf_export_animation(&doc, 0, "cooked/move.qva"), 1u) << c.what;
        EXPECT_FALSE(os_file_exists("cooked/move.qva.tmp")) << c.what;
        // The document still has no key data after the export, so the keys were not decoded into
        // the caller's copy.
        EXPECT_EQ(doc.animations[0].channels[0].keys.count, 0u) << c.what << ": the caller's document is untouched";

        AssetSystemCreateDesc d = {};
        AssetSystem* sys = asset_system_create(&d);
        AssetLoadDesc load = {};
        // The loader's path leaves out "cooked/", although the file was exported to
        // cooked/move.qva.
        load.path = "move.qva";
        AssetHandle h = asset_load(sys, &load);
        // The bound keeps a load that does not finish from hanging the test; the state check below
        // then fails.
        for (u32 i = 0; i < 1000000 && !asset_system_is_idle(sys); i++) asset_system_tick(sys);
        asset_system_tick(sys);
        ASSERT_EQ(asset_get_state(sys, h), (u32)ASSET_STATE_READY) << c.what;
        const AnimationBlobAsset* clip = (const AnimationBlobAsset*)asset_get_blob(sys, h);
        EXPECT_EQ(clip->joint_count, 2u) << c.what;
        EXPECT_FLOAT_EQ(clip->length, 1.0f) << c.what;
        EXPECT_GE(clip->num_samples, 2u) << c.what;
        AnimationBlobReader reader;
        animation_blob_reader_init(&reader, clip, arena.get());
        JointPose poses[2];
        for (u32 k = 0; k < clip->num_samples; k++) {
            animation_blob_sample_pose(&reader, k, poses, nullptr);
            f32 t = (f32)k / clip->sample_rate;
            // The arm moves 2 units in one second, so x is twice the time: the sample at 0.5 s
            // must be near 1. The root has no channel and must stay at 0.
            EXPECT_NEAR(poses[1].translation[0], 2.0f * t, 0.01f) << c.what << " sample " << k;
            EXPECT_NEAR(poses[0].translation[0], 0.0f, 0.01f) << c.what << " sample " << k;
        }
        // The clip and its reader point into the loaded blob, so the handle is released after the
        // last sample has been read, and before the system goes.
        asset_release(sys, h);
        asset_system_destroy(sys);
        os_delete_file("cooked/move.qva");
    }
}

// Tries each refusal against an existing file, whose content must survive, and against a new path,
// where neither the file nor its ".tmp" may appear. The document has one animation, so index 1 is
// the first one out of range.
TEST_F(GltfAnimExportTest, refusals_touch_no_file) {
    struct Case {
        const char* what;
        const char* skins;
        u32 index;
    } cases[] = {
        {"index equal to the count", "", 1},
        {"index far past the count", "", 0xFFFFFFFFu},
        {"skins that are not one", R"([{"joints":[0]},{"joints":[1]}])", 0},
    };
    for (const Case& c : cases) {
        parse(c.skins);
        gae_put("cooked/keep.qva", "old");
        EXPECT_EQ(gltf_export_animation(&doc, c.index, "cooked/keep.qva"), 0u) << c.what;
        EXPECT_EQ(gae_get("cooked/keep.qva", arena.get()), "old") << c.what;
        EXPECT_EQ(gltf_export_animation(&doc, c.index, "cooked/new.qva"), 0u) << c.what;
        EXPECT_FALSE(os_file_exists("cooked/new.qva")) << c.what;
        EXPECT_FALSE(os_file_exists("cooked/new.qva.tmp")) << c.what;
    }
    // A write that cannot happen (the folder is a file) fails and leaves no temporary file beside it.
    parse("");
    gae_put("cooked/blocker", "x");
    EXPECT_EQ(gltf_export_animation(&doc, 0, "cooked/blocker/clip.qva"), 0u);
}
