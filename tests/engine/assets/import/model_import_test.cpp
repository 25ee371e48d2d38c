// The run-time model import job on the test's thread with a real asset system: a dropped textured
// glTF with its companion files read across steps and published in memory only, progress and
// states in order, cancel in every state giving everything back, refused and hostile drops
// (5 GiB sparse files, a GLB declaring a 65536 x 65536 image, a truncated GLB, a missing
// companion), the file loader's name passes and publishing a path twice.
#include "engine/assets/import/model_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/assets/import/import_texture.h"
#include "import_fixture.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "os/os_process.h"
#include "os/os_thread.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

// The asset system names its caches after the application.
const QvAppConfig qv_app_config = {.name = "import tests"};

namespace {

#define MI_BOX QV_GLTF_SAMPLES "/BoxTextured-glTF/"

// Every regular file below the current folder, as relative paths.
std::vector<std::string> mi_files_on_disk() {
    TestArena a;
    OsCmdResult r = os_cmd_run("find . -type f", 0, a.get());
    std::vector<std::string> out;
    std::string all = r.output ? std::string(r.output, r.length) : "";
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        if (end > at) out.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ModelImportTest : ::testing::Test {
    TestMainThread main_thread;
    CookTempProject project;
    AssetSystem* sys = nullptr;
    std::vector<OsUserFile> files;
    std::vector<std::string> paths;
    void SetUp() override {
        import_fixture_cooked_shader();
        AssetSystemCreateDesc d = {};
        sys = asset_system_create(&d);
    }
    void TearDown() override { asset_system_destroy(sys); }
    // The drop: each path with its size on disk.
    void drop(std::initializer_list<std::string> list) { drop_list(std::vector<std::string>(list)); }
    void drop_list(const std::vector<std::string>& list) {
        files.clear();
        paths = list;
        for (const std::string& p : paths) {
            OsUserFile f = {};
            f.path = p.c_str();
            f.name = p.c_str() + (p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
            f.size = os_file_info(p.c_str()).size;
            files.push_back(f);
        }
    }
    ModelImportJob* start(u32 max_texture_size = 0) {
        ModelImportDesc desc = {};
        desc.assets = sys;
        desc.files = files.data();
        desc.file_count = (u32)files.size();
        desc.max_texture_size = max_texture_size;
        return model_import_start(&desc);
    }
    // Steps (with an asset system tick each) until the job ends or the step limit; the states and
    // progress seen after each step.
    i32 run(ModelImportJob* job, std::vector<u32>* states = nullptr, std::vector<f32>* progress = nullptr,
            u32 limit = 100000) {
        i32 r = 0;
        // The state it starts in counts: a first step may finish the reading at once.
        if (states) states->push_back(model_import_state(job));
        if (progress) progress->push_back(model_import_progress(job));
        for (u32 i = 0; i < limit && r == 0; i++) {
            r = model_import_step(job);
            asset_system_tick(sys);
            if (states) states->push_back(model_import_state(job));
            if (progress) progress->push_back(model_import_progress(job));
            if (r == 0 && model_import_state(job) <= MODEL_IMPORT_READING) os_yield();
        }
        return r;
    }
    // After a job went: its path no longer loads and the heap has its memory back (within the
    // system's own bookkeeping).
    void expect_gone(const std::string& path, const char* type, u64 heap_free) {
        for (u32 i = 0; i < 100; i++) asset_system_tick(sys);
        AssetHandle gone = load(path, type);
        EXPECT_EQ(asset_get_state(sys, gone), (u32)ASSET_STATE_FAILED) << path;
        asset_release(sys, gone);
        for (u32 i = 0; i < 100; i++) asset_system_tick(sys);
        EXPECT_GE(asset_heap_largest_free(sys) + QV_KB(64), heap_free);
    }
    AssetHandle load(const std::string& path, const char* type) {
        AssetLoadDesc d = {};
        d.path = path.c_str();
        d.type_name = type;
        AssetHandle h = type ? asset_load(sys, &d) : asset_load_raw(sys, &d);
        for (u32 i = 0; i < 100000 && h && asset_get_state(sys, h) != ASSET_STATE_READY &&
                        asset_get_state(sys, h) != ASSET_STATE_FAILED;
             i++)
            asset_system_tick(sys);
        return h;
    }
};

}  // namespace

TEST_F(ModelImportTest, a_textured_gltf_and_its_files_import_into_memory_across_steps) {
    drop({MI_BOX "BoxTextured.gltf", MI_BOX "BoxTextured0.bin", MI_BOX "CesiumLogoFlat.png"});
    std::vector<std::string> disk = mi_files_on_disk();
    u64 heap_free = asset_heap_largest_free(sys);
    ModelImportJob* job = start(64);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(model_import_state(job), (u32)MODEL_IMPORT_READING);
    EXPECT_STREQ(model_import_state_name(job), "reading");
    EXPECT_STREQ(model_import_file_name(job), "BoxTextured.gltf");
    std::vector<u32> states;
    std::vector<f32> progress;
    ASSERT_EQ(run(job, &states, &progress), 1) << (model_import_error(job) ? model_import_error(job) : "");
    // Each state in order, none skipped but the upload (no renderer), progress never going back.
    std::vector<u32> order;
    for (u32 s : states)
        if (order.empty() || order.back() != s) order.push_back(s);
    EXPECT_EQ(order, (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 8}));
    for (size_t i = 1; i < progress.size(); i++) EXPECT_GE(progress[i], progress[i - 1]) << i;
    for (size_t i = 0; i < states.size(); i++) {
        if (states[i] == MODEL_IMPORT_PARSING) {
            EXPECT_FLOAT_EQ(progress[i], 0.3f);
        }
        if (states[i] == MODEL_IMPORT_BUILDING) {
            EXPECT_FLOAT_EQ(progress[i], 0.7f);
        }
    }
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    EXPECT_STREQ(model_import_state_name(job), "done");
    EXPECT_EQ(model_import_error(job), nullptr);
    AssetHandle model = model_import_model(job);
    ASSERT_NE(model, 0u);
    EXPECT_TRUE(asset_is_ready(sys, model));
    ModelImportSubmeshList subs = model_import_submeshes(job);
    ASSERT_EQ(subs.count, 1u);
    EXPECT_EQ(subs.items[0].material, 0);
    EXPECT_STREQ(subs.items[0].material_name, "Texture");
    EXPECT_FLOAT_EQ(subs.items[0].bounds_max[0], 0.5f);
    ModelImportNodeList nodes = model_import_nodes(job);
    ASSERT_EQ(nodes.count, 2u);
    EXPECT_EQ(nodes.items[1].parent, 0);
    EXPECT_EQ(nodes.items[1].has_mesh, 1u);

    // Loadable through the asset system under the job's folders.
    std::string id = std::to_string(job->import_id);
    AssetHandle ktx = load("_import/" + id + "/t/texture_rgba8.ktx", nullptr);
    std::string published;
    for (u32 i = 0; i < job->registered_count; i++) published += std::string(job->registered[i]) + " ";
    ASSERT_TRUE(asset_is_ready(sys, ktx)) << published;
    const AssetEntry* e = asset_get_entry(sys, ktx);
    TestArena a;
    KtxFile file = {};
    ASSERT_EQ(ktx_read(e->blob, e->size, &file, a.get()), 1u);
    // 211 x 211 halved twice to fit 64: 52 x 52 and 6 levels.
    EXPECT_EQ(file.pixel_width, 52u);
    EXPECT_EQ(file.level_count, 6u);
    EXPECT_EQ(file.gl_internal_format, 0x8C43u);  // SRGB8_ALPHA8: a colour image
    // Level 0 is the source halved twice in linear light; level 1 is level 0 halved.
    std::string png = cook_test_read(MI_BOX "CesiumLogoFlat.png");
    ImageInfo info = {};
    u8* source = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
    ASSERT_NE(source, nullptr);
    TexSrgbLuts luts;
    tex_srgb_luts_init(&luts, a.get());
    std::vector<u8> half(105 * 105 * 4), quarter(52 * 52 * 4), next(26 * 26 * 4);
    tex_downsample_2x2_rgba8(source, 211, 211, half.data(), &luts);
    tex_downsample_2x2_rgba8(half.data(), 105, 105, quarter.data(), &luts);
    tex_downsample_2x2_rgba8(quarter.data(), 52, 52, next.data(), &luts);
    image_free(source, &info);
    EXPECT_EQ(std::string((const char*)file.levels[0].data, file.levels[0].byte_count),
              std::string((const char*)quarter.data(), quarter.size()));
    EXPECT_EQ(std::string((const char*)file.levels[1].data, file.levels[1].byte_count),
              std::string((const char*)next.data(), next.size()));
    AssetHandle tex = load("_import/" + id + "/t/texture.qvt", "TextureBlobAsset");
    EXPECT_TRUE(asset_is_ready(sys, tex));
    EXPECT_EQ(((const TextureBlobAsset*)asset_get_blob(sys, tex))->format, (u32)TEX_FORMAT_RGBA8);
    std::string mat_path;
    for (u32 i = 0; i < job->registered_count; i++)
        if (std::string(job->registered[i]).find("_mat.qvt") != std::string::npos) mat_path = job->registered[i];
    EXPECT_EQ(mat_path.rfind("_import/" + id + "/m/", 0), 0u) << mat_path;
    AssetHandle mat = load(mat_path, "MaterialBlobAsset");
    EXPECT_TRUE(asset_is_ready(sys, mat));
    // Nothing was written to disk.
    EXPECT_EQ(mi_files_on_disk(), disk);

    // The same drop again imports under the next number.
    ModelImportJob* again = start();
    ASSERT_EQ(run(again), 1);
    EXPECT_EQ(again->import_id, job->import_id + 1);
    model_import_destroy(again);

    for (AssetHandle h : {ktx, tex, mat}) asset_release(sys, h);
    model_import_destroy(job);
    // Destroying the job took its assets away and gave the heap back.
    expect_gone("_import/" + id + "/t/texture.qvt", "TextureBlobAsset", heap_free);
}

TEST_F(ModelImportTest, with_a_renderer_the_job_passes_through_its_upload_state) {
    static std::vector<AssetHandle> uploaded;
    uploaded.clear();
    model_import_set_texture_ready([](RendererState*, AssetSystem*, AssetHandle texture) {
        uploaded.push_back(texture);
        return true;
    });
    drop({QV_GLTF_SAMPLES "/BoxTextured-glTF-Binary/BoxTextured.glb"});
    ModelImportDesc desc = {};
    desc.assets = sys;
    desc.renderer = (RendererState*)this;  // never looked into here
    desc.files = files.data();
    desc.file_count = (u32)files.size();
    ModelImportJob* job = model_import_start(&desc);
    std::vector<u32> states;
    EXPECT_EQ(run(job, &states), 1);
    EXPECT_NE(std::find(states.begin(), states.end(), (u32)MODEL_IMPORT_UPLOADING), states.end());
    // The model reached its material and the material its one texture: the hook saw that texture
    // once, ready, by the handle its path gives.
    std::string texture = "_import/" + std::to_string(job->import_id) + "/t/texture.qvt";
    EXPECT_EQ(job->upload_count, 1u);
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0], asset_find_handle_by_path(sys, texture.c_str()));
    EXPECT_EQ(asset_get_state(sys, uploaded[0]), (u32)ASSET_STATE_READY);
    model_import_destroy(job);
    model_import_set_texture_ready(nullptr);
}

TEST_F(ModelImportTest, cancel_in_each_state_releases_everything) {
    drop({MI_BOX "BoxTextured.gltf", MI_BOX "BoxTextured0.bin", MI_BOX "CesiumLogoFlat.png"});
    for (u32 target = MODEL_IMPORT_READING; target <= MODEL_IMPORT_LOADING_MODEL; target++) {
        SCOPED_TRACE(target);
        for (u32 i = 0; i < 100; i++) asset_system_tick(sys);
        u64 heap_free = asset_heap_largest_free(sys);
        ModelImportJob* job = start();
        ASSERT_NE(job, nullptr);
        for (u32 i = 0; i < 100000 && model_import_state(job) < target; i++) {
            model_import_step(job);
            asset_system_tick(sys);
        }
        ASSERT_EQ(model_import_state(job), target);
        std::string id = std::to_string(job->import_id);
        model_import_cancel(job);
        EXPECT_EQ(model_import_state(job), (u32)MODEL_IMPORT_FAILED);
        EXPECT_STREQ(model_import_error(job), "cancelled");
        EXPECT_EQ(job->registered_count, 0u);
        EXPECT_EQ(job->work_arena, nullptr);
        EXPECT_EQ(model_import_step(job), 2);
        model_import_cancel(job);  // a second cancel keeps the first error
        EXPECT_STREQ(model_import_error(job), "cancelled");
        model_import_destroy(job);
        expect_gone("_import/" + id + "/BoxTextured.qva", "ModelBlobAsset", heap_free);
    }
    // A failed job keeps its first error when cancelled.
    drop({MI_BOX "CesiumLogoFlat.png"});
    ModelImportJob* job = start();
    model_import_cancel(job);
    EXPECT_STREQ(model_import_error(job), "no .glb, .gltf or .vrm among the files");
    model_import_destroy(job);
}

TEST_F(ModelImportTest, refused_and_hostile_drops_fail_with_one_message_and_register_nothing) {
    // Sparse files: sizes without the bytes.
    auto sparse = [](const char* path, u64 size) {
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
    };
    sparse("huge.glb", 5ull << 30);
    sparse("a.bin", 3ull << 29);
    sparse("b.bin", 3ull << 29);
    sparse("c.bin", 3ull << 29);
    // A GLB whose one image declares 65536 x 65536 texels.
    std::string png = cook_test_png(1, 1);
    png[16] = 0, png[17] = 1, png[18] = 0, png[19] = 0;
    png[20] = 0, png[21] = 1, png[22] = 0, png[23] = 0;
    u32 crc = crc32(0, png.data() + 12, 17);
    for (u32 i = 0; i < 4; i++) png[29 + i] = (char)(crc >> (24 - 8 * i));
    cook_test_write("wide.glb", import_fixture_image_glb("wide", png));
    // A GLB whose image probes (its header is whole) but does not decode (its compressed data is
    // overwritten).
    std::string broken = cook_test_png(64, 64);
    for (size_t i = 43; i < 60 && i < broken.size(); i++) broken[i] = (char)0xA5;
    cook_test_write("broken.glb", import_fixture_image_glb("cut", broken));
    std::string box = cook_test_read(QV_GLTF_SAMPLES "/BoxTextured-glTF-Binary/BoxTextured.glb");
    cook_test_write("cut.glb", box.substr(0, box.size() / 2));
    cook_test_write("model.fbx", "fbx");
    cook_test_write("model.glb", box);

    struct Case {
        std::vector<std::string> drop;
        const char* error;
        bool takes_id;
    } cases[] = {
        {{MI_BOX "CesiumLogoFlat.png"}, "no .glb, .gltf or .vrm among the files", false},
        {{"model.fbx"}, "FBX imports at cook time (qvbuild cook); runtime import reads .glb, .gltf and .vrm", false},
        {{"model.fbx", "model.glb"}, "more than one model file; import one at a time", false},
        {{"huge.glb"}, "huge.glb is larger than 4 GB", false},
        {{"model.glb", "a.bin", "b.bin", "c.bin"}, "the files total ", false},
        {{"wide.glb"}, "image 'wide' is 65536x65536, larger than 16384 on a side", true},
        {{"cut.glb"}, "", true},
        {{"broken.glb"}, "image 0 failed to decode", true},
        {{MI_BOX "BoxTextured.gltf", MI_BOX "CesiumLogoFlat.png"},
         "missing file 'BoxTextured0.bin': drop it together with the model",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop[0]);
        drop_list(c.drop);
        TestLogCapture log;
        ModelImportJob* job = start();
        ASSERT_NE(job, nullptr);
        u32 before = job->import_id;
        EXPECT_EQ(run(job), 2);
        const char* error = model_import_error(job);
        ASSERT_NE(error, nullptr);
        if (c.error[0]) {
            // The total's message names the bytes: compare its opening words.
            EXPECT_EQ(std::string(error).substr(0, strlen(c.error)), c.error);
        }
        EXPECT_EQ(before != 0, c.takes_id);
        bool logged = false;
        for (const auto& l : log.lines) logged |= l.message == std::string("model import: ") + error;
        EXPECT_TRUE(logged);
        EXPECT_EQ(job->registered_count, 0u);
        model_import_destroy(job);
    }
    // A flagged entry is left out before the model files are counted.
    drop({"model.glb", MI_BOX "CesiumLogoFlat.png"});
    files[0].reserved = 1;
    ModelImportJob* job = start();
    EXPECT_STREQ(model_import_error(job), "no .glb, .gltf or .vrm among the files");
    model_import_destroy(job);
}

TEST_F(ModelImportTest, the_loader_matches_names_and_a_path_is_published_once) {
    cook_test_write("model.glb", "glTF");
    cook_test_write("model.bin", "bin bytes");
    cook_test_write("a.png", "png");
    drop({"model.glb", "model.bin", "a.png"});
    ModelImportJob* job = start();
    ASSERT_EQ(model_import_state(job), (u32)MODEL_IMPORT_READING);
    for (u32 i = 0; i < 100000 && model_import_state(job) == MODEL_IMPORT_READING; i++) {
        model_import_step(job);
        os_yield();
    }
    struct Case {
        const char* uri;
        const char* bytes;  // null: not found
    } cases[] = {
        {"model.bin", "bin bytes"}, {"Model.BIN", "bin bytes"}, {"textures/a.png", "png"},
        {"textures\\A.PNG", "png"}, {"missing.bin", nullptr},
    };
    for (const Case& c : cases) {
        const u8* data = nullptr;
        u32 size = 0;
        bool found = model_import_read_file(job, c.uri, &data, &size);
        EXPECT_EQ(found, c.bytes != nullptr) << c.uri;
        if (found && c.bytes) {
            EXPECT_EQ(std::string((const char*)data, size), c.bytes) << c.uri;
        }
    }
    EXPECT_STREQ(job->missing_uri, "missing.bin");

    // Publishing one path twice: both succeed, the first blob stays.
    BlobAssetHeader first = {}, second = {};
    first.magic = second.magic = QV_BLOB_ASSET_MAGIC;
    first.version = second.version = QV_BLOB_ASSET_VERSION;
    first.asset_size = second.asset_size = sizeof first;
    first.flags = 1;
    second.flags = 2;
    EXPECT_TRUE(model_import_publish(job, "_import/x/one.qvt", &first, sizeof first, true));
    EXPECT_TRUE(model_import_publish(job, "_import/x/one.qvt", &second, sizeof second, true));
    EXPECT_EQ(job->registered_count, 1u);
    AssetHandle h = load("_import/x/one.qvt", "TestOne");
    const AssetEntry* e = asset_get_entry(sys, h);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size, (u32)sizeof first);
    EXPECT_EQ(((const BlobAssetHeader*)e->blob)->flags, 1u);
    asset_release(sys, h);
    model_import_destroy(job);
}

TEST(ModelImportQueries, null_jobs_and_model_file_names) {
    EXPECT_EQ(model_import_state(nullptr), (u32)MODEL_IMPORT_FAILED);
    EXPECT_STREQ(model_import_state_name(nullptr), "idle");
    EXPECT_EQ(model_import_progress(nullptr), 0.0f);
    EXPECT_EQ(model_import_error(nullptr), nullptr);
    EXPECT_EQ(model_import_model(nullptr), 0u);
    EXPECT_EQ(model_import_step(nullptr), 2);
    EXPECT_EQ(model_import_nodes(nullptr).count, 0u);
    EXPECT_EQ(model_import_start(nullptr), nullptr);
    struct Case {
        const char* name;
        bool model;
    } cases[] = {{"a.glb", true},      {"A.GLTF", true}, {"x.Vrm", true}, {"y.fbx", true},
                 {"a.glb.png", false}, {"glb", false},   {"", false}};
    for (const Case& c : cases) EXPECT_EQ(model_import_is_model_file(c.name), c.model) << c.name;
}
