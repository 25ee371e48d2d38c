// The GPU tests' shutdown: validation messages raised while the device is released fail the test
// too (the device's counter is gone by then, so the log is read); with `no_leaks`, so does any object
// still live (the leak report).
#pragma once

#include <gtest/gtest.h>

#include "engine/gpu/gpu.h"
#include "support/test_log_capture.h"

inline void gpu_test_shutdown(bool no_leaks = false) {
    EXPECT_EQ(gpu_validation_error_count(), 0u);
    TestLogCapture log;
    gpu_shutdown();
    for (auto& l : log.lines) {
        EXPECT_EQ(l.message.rfind("vulkan validation", 0), std::string::npos) << l.message;
        if (no_leaks) {
            EXPECT_EQ(l.message.rfind("gpu_shutdown: leaked", 0), std::string::npos) << l.message;
        }
    }
    EXPECT_FALSE(gpu_has_device());
}
