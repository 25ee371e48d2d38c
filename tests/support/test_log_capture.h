// Collects the log lines written while it is alive (through the log hook). The hook runs on any
// thread that logs; last() may be called while such threads run, reading `lines` directly only
// once they have stopped.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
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
    mutable std::mutex lock;
    static void hook(const OsLogRecord* r, void* user) {
        TestLogCapture* c = (TestLogCapture*)user;
        std::lock_guard<std::mutex> hold(c->lock);
        c->lines.push_back({r->level, r->tag ? r->tag : "", std::string(r->message, r->length)});
    }
    TestLogCapture() { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    ~TestLogCapture() { os_log_hook_set(nullptr, nullptr); }
    std::string last() const {
        std::lock_guard<std::mutex> hold(lock);
        return lines.empty() ? std::string() : lines.back().message;
    }
};
