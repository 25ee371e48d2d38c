// Makes the test's thread the engine's main thread (lane 0 of one) for as long as it lives, for
// code that asserts it runs on the main thread.
#pragma once

#include "lib/memory.h"
#include "lib/thread_context.h"

struct TestMainThread {
    ThreadContext ctx;
    TestMainThread() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(1), 0);
        tctx_set(&ctx);
    }
    ~TestMainThread() {
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
};
