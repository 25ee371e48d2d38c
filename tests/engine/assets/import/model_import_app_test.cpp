// The run-time model import in a real application (tests/helpers/qv_import_app.cpp) on two frame
// lanes without a GPU, driven by scripted drop commands on fixed-step runs: drops imported one
// after another, a drop without a model ignored, cancel in a state giving the heap back, and
// hostile drops failing with their message. Nothing is written to the project folder. A fixed-step
// run does not wait for the import's reads and lanes, so each script quits long after its drops
// (simulated seconds cost little real time) rather than when a quiet machine would be done.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "entrypoint/app_run.h"
#include "import_fixture.h"

namespace {

#define MIA_SAMPLES QV_GLTF_SAMPLES "/"

struct ModelImportAppTest : AppRunTest {
    CookTempProject project;
    AppRun run(const std::string& script) {
        return app_run(std::string(QV_IMPORT_APP) + " --no-gpu --fixed-dt --lanes 2 --commands \"" + script + "\"");
    }
};

std::string mia_drop(f32 at, std::initializer_list<std::string> paths) {
    std::string joined;
    for (const std::string& p : paths) joined += (joined.empty() ? "" : "|") + p;
    return std::to_string(at) + ":drop_files:" + joined + ";";
}

}  // namespace

TEST_F(ModelImportAppTest, drops_import_one_after_another_and_a_drop_without_a_model_is_ignored) {
    import_fixture_cooked_shader();
    std::string box = MIA_SAMPLES "BoxTextured-glTF/";
    AppRun r = run(mia_drop(0.1f, {box + "BoxTextured.gltf", box + "BoxTextured0.bin", box + "CesiumLogoFlat.png"}) +
                   mia_drop(0.12f, {MIA_SAMPLES "BoxTextured-glTF-Binary/BoxTextured.glb"}) +
                   mia_drop(0.14f, {box + "CesiumLogoFlat.png"}) + "30:quit");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const char* line :
         {"import: start BoxTextured.gltf id 1", "import: BoxTextured.gltf reading 0.00",
          "import: BoxTextured.gltf decoding textures 0.30",
          "import: done BoxTextured.gltf nodes 2 submeshes 1 model ready", "import: start BoxTextured.glb id 2",
          "import: done BoxTextured.glb nodes 2 submeshes 1 model ready", "import: ignored 1 file(s)",
          "import: heap back yes"})
        EXPECT_TRUE(has(r, line)) << line << "\n" << r.output;
    EXPECT_FALSE(has(r, "heap back no")) << r.output;
    EXPECT_FALSE(has(r, "progress went back")) << r.output;
    // The model's finish came after its drop's batch, and the drops were imported in order.
    EXPECT_LT(r.output.find("done BoxTextured.gltf"), r.output.find("start BoxTextured.glb"));
    // Nothing but the cooked shader is in the project folder.
    TestArena a;
    OsCmdResult files = os_cmd_run("find . -type f", 0, a.get());
    EXPECT_EQ(std::string(files.output, files.length), "./cooked/shaders/standard_material.qva\n");
}

TEST_F(ModelImportAppTest, cancel_in_a_state_gives_the_heap_back) {
    import_fixture_cooked_shader();
    std::string box = MIA_SAMPLES "BoxTextured-glTF/";
    for (u32 state : {0u, 3u, 5u}) {
        SCOPED_TRACE(state);
        env.set("QV_IMPORT_CANCEL", std::to_string(state).c_str());
        AppRun r =
            run(mia_drop(0.1f, {box + "BoxTextured.gltf", box + "BoxTextured0.bin", box + "CesiumLogoFlat.png"}) +
                "30:quit");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::string cancelled = "import: cancelled in state " + std::to_string(state) + ": cancelled";
        EXPECT_TRUE(has(r, cancelled)) << r.output;
        EXPECT_TRUE(has(r, "import: heap back yes")) << r.output;
        EXPECT_FALSE(has(r, "import: done")) << r.output;
    }
    env.set("QV_IMPORT_CANCEL", nullptr);
}

TEST_F(ModelImportAppTest, hostile_drops_and_an_uncooked_shader_fail_with_their_message) {
    int fd = open("huge.glb", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)(5ull << 30)), 0);
    close(fd);
    std::string glb = cook_test_read(MIA_SAMPLES "BoxTextured-glTF-Binary/BoxTextured.glb");
    cook_test_write("cut.glb", glb.substr(0, glb.size() - 100));
    // An image that probes but does not decode, decoded on one of the two lanes.
    std::string png = cook_test_png(64, 64);
    for (size_t i = 43; i < 60; i++) png[i] = (char)0xA5;
    cook_test_write("broken.glb", import_fixture_image_glb("cut", png));
    // Without a cooked shader first, then with one for the hostile files.
    AppRun uncooked = run(mia_drop(0.1f, {MIA_SAMPLES "BoxTextured-glTF-Binary/BoxTextured.glb"}) + "30:quit");
    EXPECT_TRUE(has(uncooked, "model import: material shader /shaders/renderer/standard.glsl is not cooked"))
        << uncooked.output;
    import_fixture_cooked_shader();
    AppRun r =
        run(mia_drop(0.1f, {"huge.glb"}) + mia_drop(0.12f, {"cut.glb"}) + mia_drop(0.13f, {"broken.glb"}) + "30:quit");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const char* line :
         {"import: failed huge.glb: huge.glb is larger than 4 GB", "import: failed cut.glb: not a readable glTF file",
          "import: failed broken.glb: image 0 failed to decode", "import: heap back yes"})
        EXPECT_TRUE(has(r, line)) << line << "\n" << r.output;
    EXPECT_FALSE(has(r, "heap back no")) << r.output;
}
