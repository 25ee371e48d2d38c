// The video playback tests' baked clips: ipp.mp4 as a VideoClipBlobAsset would record it, blobs
// written by the blob builder, and an asset system over a temporary working folder holding the
// MP4 payload and a QOA sound for it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/audio/audio_test_support.h"
#include "engine/video/play/video_clip_asset.h"
#include "engine/video/video_test_mp4.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_thread.h"
#include "support/test_arena.h"

// What ipp.mp4 holds, as the baking step would record it.
inline VideoClipBlobAsset clip_asset_baked_ipp() {
    VideoClipBlobAsset b = {};
    b.video_size = vt_read_file(vt_fixture("ipp.mp4")).size();
    b.coded_width = 80;
    b.coded_height = 48;
    b.display_width = 72;
    b.display_height = 40;
    b.timescale = 15360;
    b.picture_count = 12;
    b.duration = 6144;
    return b;
}

inline std::string clip_asset_blob(const VideoClipBlobAsset& fields, const char* video, const char* audio) {
    TestArena arena;
    BlobBuilder b;
    blob_builder_init(&b, arena.arena, 0);
    VideoClipBlobAsset* root = (VideoClipBlobAsset*)blob_builder_alloc(&b, sizeof(VideoClipBlobAsset), 8);
    memcpy((u8*)root + sizeof(BlobAssetHeader), (const u8*)&fields + sizeof(BlobAssetHeader),
           sizeof fields - sizeof(BlobAssetHeader));
    root->video = {};
    root->audio = {};
    if (video) blob_builder_string(&b, &root->video.path, video, (u32)strlen(video));
    if (audio) blob_builder_string(&b, &root->audio.path, audio, (u32)strlen(audio));
    blob_write_header(&root->header, &b, "VideoClipBlobAsset");
    std::string out(b.size, '\0');
    blob_builder_finish_into(&b, out.data());
    return out;
}

inline void clip_asset_put(const std::string& path, const std::string& bytes) {
    os_directory_create(path.substr(0, path.rfind('/')).c_str());
    ASSERT_EQ(os_write_file(path.c_str(), bytes.data(), bytes.size()), 1u);
}

// An asset system over a temporary working folder holding the payload, its one-second sound and
// the blobs.
struct ClipAssetFolder {
    TestFolder folder;
    std::string old_dir;
    AssetSystem* assets = nullptr;
    TestArena arena;
    ClipAssetFolder() {
        char buf[4096];
        old_dir = getcwd(buf, sizeof buf);
        EXPECT_EQ(chdir(folder.dir.c_str()), 0);
        std::vector<u8> mp4 = vt_read_file(vt_fixture("ipp.mp4"));
        clip_asset_put("assets/videos/ipp.mp4", std::string(mp4.begin(), mp4.end()));
        os_directory_create("assets/sounds");
        folder.qoa("assets/sounds/ipp.qoa", std::vector<i16>(48000, 0), 1, 48000);
        AssetSystemCreateDesc d = {};
        assets = asset_system_create(&d);
    }
    ~ClipAssetFolder() {
        asset_system_destroy(assets);
        EXPECT_EQ(chdir(old_dir.c_str()), 0);
    }
    // Steps the loader (ticking the asset system) until it stops answering pending.
    i32 open(VideoClipAsset* loader) {
        i32 status = VIDEO_CLIP_PENDING;
        for (u32 i = 0; i < 100000 && status == VIDEO_CLIP_PENDING; i++) {
            asset_system_tick(assets);
            status = video_clip_asset_open(loader);
            if (status == VIDEO_CLIP_PENDING) os_yield();
        }
        return status;
    }
};
