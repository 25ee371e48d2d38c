// Collects the log lines written while it is alive (through the log hook).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/os_log.h"

struct TestLogCapture {
    struct Line {
        i32 level;
        std::string tag;
        std::string message;
    };
    std::vector<Line> lines;
    static void hook(const OsLogRecord* r, void* user) {
        ((TestLogCapture*)user)->lines.push_back({r->level, r->tag ? r->tag : "", std::string(r->message, r->length)});
    }
    TestLogCapture() { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    ~TestLogCapture() { os_log_hook_set(nullptr, nullptr); }
    std::string last() const { return lines.empty() ? std::string() : lines.back().message; }
};
