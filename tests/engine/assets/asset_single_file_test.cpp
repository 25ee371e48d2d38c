// The one-file dependency steps: which candidate each type names for the files on disk, what the
// finalize writes, and references that try to leave the asset folders.
#include "engine/assets/asset_single_file.h"

#include "engine/assets/asset_audio_clip.h"
#include "engine/assets/asset_test_support.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "support/test_log_capture.h"

namespace {

// A record of `size` bytes whose one reference names `path`, with a u32 at offset 80 (the
// texture's format, the clip's file format).
std::string asf_blob(const char* type, u32 size, const std::string& path, u32 at80 = 0) {
    // The smallest record built here is 88 bytes, so the u32 at 80 fits in each of them. Types
    // without a format there pass 0.
    TestOffsetBlob blob(size);
    blob.text(blob.root + ASSET_SINGLE_FILE_REF, path);
    memcpy(blob.root + 80, &at80, sizeof at80);
    return blob.finish(type);
}

struct AssetSingleFileTest : AssetsTest {};

}  // namespace

// Block-compressed formats try the ktx of their codec first, then png, jpg and webp; raw heights
// try r16, then raw. For rgba8, or with checks skipped, the first candidate is named without
// looking, so it may not exist: BC5 with just a png on disk still gives t/a_bc5.ktx.
TEST_F(AssetSingleFileTest, texture_names_the_first_image_found) {
    struct Case {
        const char* what;
        u32 format;
        u32 skip;
        std::vector<std::string> files;
        const char* expect;  // "" for no dependency
    } cases[] = {
        {"cooked ktx of the native codec", TEX_FORMAT_BC7, 0, {"cooked/t/a_bc7.ktx", "assets/t/a.png"}, "t/a_bc7.ktx"},
        {"source image when no ktx", TEX_FORMAT_BC7, 0, {"assets/t/a.jpg"}, "t/a.jpg"},
        {"png before jpg", TEX_FORMAT_BC7, 0, {"assets/t/a.jpg", "assets/t/a.png"}, "t/a.png"},
        {"webp last", TEX_FORMAT_BC1, 0, {"assets/t/a.webp"}, "t/a.webp"},
        {"ktx of another codec is not ours", TEX_FORMAT_BC1, 0, {"cooked/t/a_bc7.ktx"}, ""},
        {"etc2 maps to bc1", TEX_FORMAT_ETC2, 0, {"cooked/t/a_bc1.ktx"}, "t/a_bc1.ktx"},
        {"rgba8 unprobed though only a png exists", TEX_FORMAT_RGBA8, 0, {"assets/t/a.png"}, "t/a_rgba8.ktx"},
        {"r16 before raw", TEX_FORMAT_RAW_R16, 0, {"assets/t/a.raw", "assets/t/a.r16"}, "t/a.r16"},
        {"raw when no r16", TEX_FORMAT_RAW_R16, 0, {"assets/t/a.raw"}, "t/a.raw"},
        {"r16 unprobed when checks are skipped", TEX_FORMAT_RAW_R16, 1, {"assets/t/a.raw"}, "t/a.r16"},
        {"ktx unprobed when checks are skipped", TEX_FORMAT_BC5, 1, {"assets/t/a.png"}, "t/a_bc5.ktx"},
        {"found under cooked", TEX_FORMAT_BC1, 0, {"cooked/t/a.png"}, "t/a.png"},
        {"nothing found", TEX_FORMAT_BC1, 0, {}, ""},
    };
    for (const Case& c : cases) {
        // The case number comes from the element's address, so c has to be a reference into the
        // array. Each case works in a folder of its own because candidates are looked up on disk:
        // the png left under cooked by an earlier case would otherwise turn up in "nothing found".
        std::string case_dir = dir + "/" + std::to_string(&c - cases);
        os_directory_create(case_dir.c_str());
        ASSERT_EQ(chdir(case_dir.c_str()), 0);
        for (const std::string& f : c.files) write(f, "x");
        TestLogCapture log;
        TestDepResult r = test_run_deps(texture_deps, asf_blob("TextureBlobAsset", 160, "/t/a", c.format), c.skip);
        EXPECT_EQ(r.error, "") << c.what;
        if (c.expect[0]) {
            ASSERT_EQ(r.paths.size(), 1u) << c.what;
            EXPECT_EQ(r.paths[0], c.expect) << c.what;
            // Raw mark 1: the dependency is a plain file whose bytes are handed out as they are,
            // not an asset record.
            EXPECT_EQ(r.raw[0], 1u) << c.what;
        } else {
            EXPECT_TRUE(r.paths.empty()) << c.what;
            // A missing image is no error for the step. It leaves the list empty and logs a single
            // line, with the leading slash of /t/a already dropped.
            ASSERT_EQ(log.lines.size(), 1u) << c.what;
            EXPECT_EQ(log.lines[0].message, "texture dep: no image found for t/a") << c.what;
        }
    }
}

// The clip step looks on disk, while environment, probe and splat files are named from the path
// alone: none of them is ever written here. An empty path gives no dependency for an environment
// or a probe, but the splat step still appends its ending and names ".splatbin".
TEST_F(AssetSingleFileTest, audio_environment_probe_and_splat_name_their_file) {
    struct Case {
        const char* what;
        AssetDependenciesFn* deps;
        const char* type;
        u32 size;
        std::string path;
        u32 at80;
        u32 skip;
        const char* expect;  // "" for no dependency
    } cases[] = {
        {"wav clip", audio_clip_deps, "AudioClipBlobAsset", 96, "/s/hit", AUDIO_FORMAT_WAV, 0, "s/hit.wav"},
        {"ogg clip looks for wav", audio_clip_deps, "AudioClipBlobAsset", 96, "s/hit", AUDIO_FORMAT_OGG, 0,
         "s/hit.wav"},
        {"qoa clip", audio_clip_deps, "AudioClipBlobAsset", 96, "s/hit", AUDIO_FORMAT_QOA, 0, "s/hit.qoa"},
        {"missing sound", audio_clip_deps, "AudioClipBlobAsset", 96, "s/gone", AUDIO_FORMAT_WAV, 0, ""},
        {"missing sound unprobed", audio_clip_deps, "AudioClipBlobAsset", 96, "s/gone", AUDIO_FORMAT_QOA, 1,
         "s/gone.qoa"},
        {"environment", hdr_environment_deps, "HdrEnvironmentBlobAsset", 96, "env/sky", 0, 0, "env/sky.ktx"},
        {"environment without cubemap", hdr_environment_deps, "HdrEnvironmentBlobAsset", 96, "", 0, 0, ""},
        {"probe", probe_capture_deps, "ReflectionProbeCaptureBlobAsset", 88, "/p/hall", 0, 0, "p/hall.ktx"},
        {"probe without faces", probe_capture_deps, "ReflectionProbeCaptureBlobAsset", 88, "", 0, 0, ""},
        {"splat", splat_scene_deps, "SplatSceneBlobAsset", 168, "sp/garden", 0, 0, "sp/garden.splatbin"},
        {"splat without payload still names one", splat_scene_deps, "SplatSceneBlobAsset", 168, "", 0, 0, ".splatbin"},
    };
    // The same sound name exists as wav under assets and as qoa under cooked, so the clip cases
    // cover both folders. Nothing is written for s/gone.
    write("assets/s/hit.wav", "RIFF");
    write("cooked/s/hit.qoa", "qoaf");
    for (const Case& c : cases) {
        TestLogCapture log;
        TestDepResult r = test_run_deps(c.deps, asf_blob(c.type, c.size, c.path, c.at80), c.skip);
        EXPECT_EQ(r.error, "") << c.what;
        if (c.expect[0]) {
            ASSERT_EQ(r.paths.size(), 1u) << c.what;
            EXPECT_EQ(r.paths[0], c.expect) << c.what;
            EXPECT_EQ(r.raw[0], 1u) << c.what;
            EXPECT_TRUE(log.lines.empty()) << c.what;
        } else {
            EXPECT_TRUE(r.paths.empty()) << c.what;
        }
        if (c.deps == audio_clip_deps && !c.expect[0]) {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].message, "audio clip dep: no audio file found for " + c.path);
        }
    }
    // A blob shorter than its record is refused, not read past its end.
    std::string clip = asf_blob("AudioClipBlobAsset", 96, "s/hit", AUDIO_FORMAT_WAV);
    // 90 bytes still contain the format at 80 to 83, so the refusal has to come from comparing the
    // blob with the full 96-byte record.
    EXPECT_NE(test_run_deps(audio_clip_deps, clip.substr(0, 90)).error, "");
}

TEST_F(AssetSingleFileTest, finalize_writes_the_one_handle_or_leaves_it_as_cooked) {
    struct Case {
        AssetFinalizeFn* finalize;
        const char* type;
        u32 size;
    } cases[] = {{texture_finalize, "TextureBlobAsset", 160},
                 {audio_clip_finalize, "AudioClipBlobAsset", 96},
                 {hdr_environment_finalize, "HdrEnvironmentBlobAsset", 96},
                 {probe_capture_finalize, "ReflectionProbeCaptureBlobAsset", 88},
                 {splat_scene_finalize, "SplatSceneBlobAsset", 168}};
    for (const Case& c : cases) {
        std::string bytes = asf_blob(c.type, c.size, "x/y");
        // Nonzero, so that a finalize which cleared the handle on an empty list would be caught.
        // Scenes differ here: their unfilled handles are reset to 0.
        const u64 cooked = 0x55;
        memcpy(bytes.data() + ASSET_SINGLE_FILE_HANDLE, &cooked, sizeof cooked);
        EXPECT_EQ(test_run_finalize(c.finalize, bytes, {}).handle_at(ASSET_SINGLE_FILE_HANDLE), cooked) << c.type;
        EXPECT_EQ(test_run_finalize(c.finalize, bytes, {0x1234}).handle_at(ASSET_SINGLE_FILE_HANDLE), 0x1234u)
            << c.type;
    }
}

// Runs both steps through the asset system. There is no t/wall_bc7.ktx, so the BC7 texture falls
// back to the png, whose entry becomes the one dependency and whose handle is stored in the
// record.
TEST_F(AssetSingleFileTest, a_texture_loads_its_image_and_reaches_it_by_handle) {
    write("cooked/t/wall.qva", asf_blob("TextureBlobAsset", 160, "/t/wall", TEX_FORMAT_BC7));
    write("assets/t/wall.png", "png bytes");
    AssetSystemCreateDesc d = {};
    sys = asset_system_create(&d);
    AssetHandle tex = load("t/wall.qva");
    settle();
    ASSERT_EQ(asset_get_state(sys, tex), (u32)ASSET_STATE_READY);
    const u8* blob = (const u8*)asset_get_blob(sys, tex);
    const AssetEntry* entry = asset_get_entry(sys, tex);
    ASSERT_EQ(entry->dep_count, 1u);
    u64 handle;
    memcpy(&handle, blob + ASSET_SINGLE_FILE_HANDLE, sizeof handle);
    EXPECT_EQ(handle, entry->deps[0]);
    u32 size = 0;
    // The stored handle leads from the reference to the file's bytes. The string is built with the
    // returned size because file contents need not end in a NUL.
    const char* bytes = (const char*)asset_ref_bytes(sys, (const BlobAssetRef*)(blob + ASSET_SINGLE_FILE_REF), &size);
    EXPECT_EQ(std::string(bytes, size), "png bytes");
}

// From assets/, "../secret" would reach secret.png in the working folder, and "s/../../secret"
// goes one level down and two up to the same place. One leading slash is normally dropped, which
// still leaves "//etc/passwd" absolute. The splat path is built with its length of 12, since a
// plain literal would end at the NUL and leave just "sp/a".
TEST_F(AssetSingleFileTest, a_reference_that_leaves_the_asset_folders_fails_the_asset) {
    // Files that an escaping path would reach: none of them may be opened.
    write("secret.png", "secret");
    write("secret.wav", "secret");
    struct Case {
        const char* what;
        const char* type;
        u32 size;
        std::string path;
    } cases[] = {
        {"texture climbing out", "TextureBlobAsset", 160, "../secret"},
        {"clip climbing out", "AudioClipBlobAsset", 96, "s/../../secret"},
        {"absolute environment", "HdrEnvironmentBlobAsset", 96, "//etc/passwd"},
        {"backslash probe", "ReflectionProbeCaptureBlobAsset", 88, "p\\..\\x"},
        {"NUL in a splat path", "SplatSceneBlobAsset", 168, std::string("sp/a\0../../x", 12)},
    };
    // Record i is stored as i.qva, and the check of the log finds its message by that number.
    for (const Case& c : cases)
        write("cooked/" + std::to_string(&c - cases) + ".qva", asf_blob(c.type, c.size, c.path));
    AssetSystemCreateDesc d = {};
    sys = asset_system_create(&d);
    u32 before = asset_live_count(sys);
    // Capturing starts before the loads, so an error logged at any point up to the end of settle
    // is seen.
    TestLogCapture log;
    std::vector<AssetHandle> handles;
    for (const Case& c : cases) handles.push_back(load((std::to_string(&c - cases) + ".qva").c_str()));
    settle();
    for (size_t i = 0; i < handles.size(); i++) {
        EXPECT_EQ(asset_get_state(sys, handles[i]), (u32)ASSET_STATE_FAILED) << cases[i].what;
        EXPECT_EQ(asset_get_entry(sys, handles[i])->dep_count, 0u) << cases[i].what;
        // One error line with the record's own file name is enough, and other lines are ignored.
        // Without that name the log would not tell which record holds the refused path.
        bool named = false;
        for (const auto& line : log.lines)
            named |= line.level == OS_LOG_ERROR &&
                     line.message.find("cooked/" + std::to_string(i) + ".qva") != std::string::npos;
        EXPECT_TRUE(named) << cases[i].what;
    }
    // The five failed records still count as live entries. A higher count would mean that one of
    // the paths had been given an entry too.
    EXPECT_EQ(asset_live_count(sys), before + handles.size()) << "no entry was made for an escaping file";
}
