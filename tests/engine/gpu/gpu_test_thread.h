// The GPU tests' main thread: GPU calls run on the main thread, so the test thread takes the main
// thread context (lane 0) for the test's life.
#pragma once

#include "lib/memory.h"
#include "lib/thread_context.h"

struct GpuTestMainThread {
    ThreadContext ctx;
    GpuTestMainThread() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
    }
    ~GpuTestMainThread() {
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};
