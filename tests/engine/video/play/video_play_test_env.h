// The video playback tests' shared setting: the test's thread as the main thread, the decode
// path's device double, and the decoder pool emptied and given its default budget around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_video_double.h"
#include "engine/video/play/video_pool.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

struct VideoPlayEnv {
    TestMainThread main_thread;
    VideoDoubleScope decode;
    VideoPlayEnv() {
        video_pool_shutdown();
        video_pool_set_budget(VIDEO_POOL_DEFAULT_BUDGET);
    }
    ~VideoPlayEnv() {
        video_pool_shutdown();
        video_pool_set_budget(VIDEO_POOL_DEFAULT_BUDGET);
    }
};

static inline u32 vp_count(const TestLogCapture& log, const std::string& message) {
    u32 n = 0;
    for (const auto& l : log.lines) n += l.message == message;
    return n;
}
