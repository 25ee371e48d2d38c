// Baked clip assets over a temporary working folder: blobs written by the blob builder, the MP4
// payload streamed from disk, each refusal with its one message, and the pending steps while the
// blob loads.
#include "engine/video/play/video_clip_asset.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/video/video_test_mp4.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_thread.h"
#include "support/test_arena.h"
#include "video_asset_test_folder.h"
#include "video_play_test_env.h"

// Drives a clip asset loader over blobs written into a temporary folder and checks its status, its
// state, the errors logged and the clip it fills. The folder must exist first, since it changes
// the working directory and creates the asset system that the relative paths and loads go through.
// A loader is begun, stepped while the system ticks until it stops answering pending, then closed.
// The table reaches ready or failed by altering the baked record, while the last test withholds
// ticks, passes no asset system or names a blob that was not written.
TEST(VideoClipAsset, record_layout_and_description) {
    // The test blobs carry this same name in their header. A change to the record's fields has to
    // be matched in the size and count below.
    EXPECT_STREQ(video_clip_blob_asset_type.name, "VideoClipBlobAsset");
    EXPECT_EQ(video_clip_blob_asset_type.size, 192u);
    EXPECT_EQ(video_clip_blob_asset_type.field_count, 22u);
}

TEST(VideoClipAsset, opens_or_refuses_by_what_the_blob_says) {
    struct Case {
        const char* what;
        const char* video;
        const char* audio;
        u32 audio_frames;
        i32 display_height;  // added to the baked value
        i32 pictures;        // added to the baked value
        i32 status;
        std::vector<std::string> messages;
        bool has_audio;
    } cases[] = {
        {"baked numbers match", "videos/ipp", nullptr, 0, 0, 0, VIDEO_CLIP_READY, {}, false},
        {"no sound frames: the audio reference is ignored",
         "videos/ipp",
         "sounds/ipp",
         0,
         0,
         0,
         VIDEO_CLIP_READY,
         {},
         false},
        {"sound frames: the audio payload is resolved",
         "videos/ipp",
         "sounds/ipp",
         4800,
         0,
         0,
         VIDEO_CLIP_READY,
         {},
         true},
        {"no video reference",
         nullptr,
         nullptr,
         0,
         0,
         0,
         VIDEO_CLIP_FAILED,
         {"video asset: blob carries no video payload reference"},
         false},
        {"display size baked before cropping",
         "videos/ipp",
         nullptr,
         0,
         8,
         0,
         VIDEO_CLIP_FAILED,
         {"video asset: baked display size 72x48 but the bitstream is 72x40"},
         false},
        {"one picture short",
         "videos/ipp",
         nullptr,
         0,
         0,
         -1,
         VIDEO_CLIP_FAILED,
         {"video asset: baked 11 pictures but the container has 12"},
         false},
        {"two mismatches, two messages",
         "videos/ipp",
         nullptr,
         0,
         8,
         1,
         VIDEO_CLIP_FAILED,
         {"video asset: baked display size 72x48 but the bitstream is 72x40",
          "video asset: baked 13 pictures but the container has 12"},
         false},
    };
    for (const Case& c : cases) {
        VideoPlayEnv env;
        // A folder and asset system for each case, so a blob loaded under the same name by an
        // earlier case cannot answer for this one.
        ClipAssetFolder f;
        VideoClipBlobAsset fields = clip_asset_baked_ipp();
        fields.audio_frames = c.audio_frames;
        // The signed change is added modulo 2^32, so -1 takes 12 pictures to 11 and 8 takes a
        // height of 40 to 48.
        fields.display_height += (u32)c.display_height;
        fields.picture_count += (u32)c.pictures;
        clip_asset_put("cooked/videos/intro.qva", clip_asset_blob(fields, c.video, c.audio));
        VideoClip clip = {};
        VideoClipAsset loader;
        TestLogCapture log;
        // Beginning succeeds even for a blob that will be refused: its contents are judged only in
        // the later open steps.
        ASSERT_EQ(video_clip_asset_open_begin(&loader, &clip, f.assets, "videos/intro.qva", 0, f.arena.get()), 1)
            << c.what;
        EXPECT_EQ(f.open(&loader), c.status) << c.what;
        std::vector<std::string> errors;
        for (const auto& l : log.lines) {
            if (l.level == OS_LOG_ERROR) errors.push_back(l.message);
        }
        // Comparing whole lists catches a missing, extra or reordered error; a height of 48 with
        // 13 pictures must log both, size first.
        EXPECT_EQ(errors, c.messages) << c.what;
        if (c.status == VIDEO_CLIP_READY) {
            EXPECT_EQ(loader.state, VIDEO_CLIP_ASSET_READY) << c.what;
            EXPECT_EQ(clip.open, 1) << c.what;
            EXPECT_EQ(clip.picture_count, 12u) << c.what;
            // The reference "videos/ipp" gains the assets folder and the .mp4 extension.
            EXPECT_STREQ(loader.video_path, "assets/videos/ipp.mp4") << c.what;
        } else {
            EXPECT_EQ(loader.state, VIDEO_CLIP_ASSET_FAILED) << c.what;
            EXPECT_EQ(clip.open, 0) << c.what;
        }
        // The frame count decides: a sound reference with 0 frames still leaves the path null.
        EXPECT_EQ(loader.audio_path != nullptr, c.has_audio) << c.what;
        if (c.has_audio) {
            EXPECT_STREQ(loader.audio_path, "assets/sounds/ipp.qoa") << c.what;
            EXPECT_EQ(loader.audio_frames, 4800u);
        }
        // Closing must work from ready and failed alike, and comes before the folder's arena,
        // which the loader allocates from, is destroyed.
        video_clip_asset_close(&loader);
        EXPECT_EQ(loader.state, VIDEO_CLIP_ASSET_CLOSED);
        EXPECT_EQ(clip.open, 0);
    }
}

TEST(VideoClipAsset, pending_while_the_blob_loads_and_refusals_before_it) {
    VideoPlayEnv env;
    ClipAssetFolder f;
    clip_asset_put("cooked/videos/intro.qva", clip_asset_blob(clip_asset_baked_ipp(), "videos/ipp", nullptr));
    VideoClip clip = {};
    VideoClipAsset loader;
    ASSERT_EQ(video_clip_asset_open_begin(&loader, &clip, f.assets, "videos/intro.qva", 0, f.arena.get()), 1);
    // Without ticking the asset system the blob never arrives: every step is pending and the
    // clip is left alone.
    for (int i = 0; i < 3; i++) EXPECT_EQ(video_clip_asset_open(&loader), VIDEO_CLIP_PENDING);
    EXPECT_EQ(loader.state, VIDEO_CLIP_ASSET_LOADING);
    EXPECT_EQ(clip.open_state, 0);
    // Closed while still loading, which frees the clip for the loaders below.
    video_clip_asset_close(&loader);

    TestLogCapture log;
    VideoClipAsset bad;
    // This refusal is immediate, and the loader stays failed so that a later open step does not
    // answer pending.
    EXPECT_EQ(video_clip_asset_open_begin(&bad, &clip, nullptr, "videos/intro.qva", 0, f.arena.get()), 0);
    EXPECT_EQ(log.last(), "video_clip_asset_open_begin: needs an asset system, a path and an allocator");
    EXPECT_EQ(bad.state, VIDEO_CLIP_ASSET_FAILED);
    EXPECT_EQ(video_clip_asset_open(&bad), VIDEO_CLIP_FAILED);

    VideoClipAsset missing;
    // A missing blob is not known at the beginning; the failure arrives through the ticked load.
    ASSERT_EQ(video_clip_asset_open_begin(&missing, &clip, f.assets, "videos/nothing.qva", 0, f.arena.get()), 1);
    EXPECT_EQ(f.open(&missing), VIDEO_CLIP_FAILED);
    EXPECT_EQ(vp_count(log, "video asset: metadata load failed"), 1u);
    video_clip_asset_close(&missing);
}
