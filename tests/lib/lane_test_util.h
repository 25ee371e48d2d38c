// Test helpers for lane code: start a set of lanes through mcr_run and capture log lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/lane_plan.h"
#include "lib/multicore_runtime.h"
#include "os/os_log.h"

namespace lane_test {

inline std::function<void(u32)>& lane_fn() {
    static std::function<void(u32)> fn;
    return fn;
}

inline void lane_trampoline(u32 slot) {
    lane_fn()(slot);
}

// Runs fn(slot) on `lanes` frame lanes; `threads` - `lanes` task-only lanes serve wide scopes.
// More lanes than cores is the point: it exposes lost wake-ups.
inline void run_lanes(u32 lanes, std::function<void(u32)> fn, u32 threads = 0) {
    LanePlan plan = {};
    plan.lanes = lanes;
    plan.threads = threads ? threads : lanes;
    lane_fn() = std::move(fn);
    mcr_run(&plan, QV_MB(4), QV_KB(64), lane_trampoline);
    lane_fn() = nullptr;
}

// Collects log messages while alive.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void hook(const OsLogRecord* r, void* user) {
        LogCapture* c = (LogCapture*)user;
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(r->message, r->length);
    }
    LogCapture() { EXPECT_EQ(os_log_hook_set(hook, this), 1); }
    ~LogCapture() { os_log_hook_set(nullptr, nullptr); }
    size_t count_containing(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(s) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace lane_test
