// Test-side helpers of compiled plans: the plan writer (support/nn_plan_writer.h) and a small run
// harness (a context over an owned plan, with buffers bound by name).
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_asset.h"
#include "lib/nn/nn.h"
#include "lib/thread_context.h"
#include "support/nn_plan_writer.h"

// An arena allocator that counts what is still allocated (the arena's free does nothing).
struct NnTestAlloc {
    Arena* arena = arena_create_raw(QV_MB(512), 0);
    Allocator alloc;
    Allocator counted;
    i64 live = 0;
    static void* count_alloc(void* user, u64 size, u64 align, u32 zero) {
        NnTestAlloc* t = (NnTestAlloc*)user;
        t->live++;
        return t->alloc.alloc(t->alloc.user, size, align, zero);
    }
    static void count_free(void* user, void*) { ((NnTestAlloc*)user)->live--; }
    // A block that grows stays one live block.
    static void* count_realloc(void* user, void* old, u64 size, u32 zero) {
        NnTestAlloc* t = (NnTestAlloc*)user;
        return t->alloc.realloc(t->alloc.user, old, size, zero);
    }
    NnTestAlloc() {
        arena_allocator(&alloc, arena);
        counted = alloc;
        counted.alloc = count_alloc;
        counted.free = count_free;
        counted.realloc = count_realloc;
        counted.user = this;
    }
    ~NnTestAlloc() { arena_destroy(arena); }
    NnTestAlloc(const NnTestAlloc&) = delete;
    NnTestAlloc& operator=(const NnTestAlloc&) = delete;
};

// A plan's bytes and a context over them.
struct NnTestRun {
    std::vector<u64> bytes;
    NnTestAlloc alloc;
    NnContext* ctx = nullptr;
    explicit NnTestRun(const NnTestPlan& plan) : bytes(plan.build()) {}
    NnContext* create() {
        NnContextDesc desc = {bytes.data(), bytes.size() * 8, &alloc.counted};
        ctx = nn_context_create(&desc);
        return ctx;
    }
    ~NnTestRun() { nn_context_destroy(ctx); }
    NnGraphBlobAsset* plan() { return (NnGraphBlobAsset*)bytes.data(); }
};

// One plan of a few ops over caller data: inputs bound by name ("i0", "i1" ...), outputs
// ("o0", "o1" ...) read back after a run. run() runs the plan whole, then again with each op called
// as `parts` parts one after another (as the lanes would), and expects the same bits both ways.
struct NnOpHarness {
    NnTestPlan plan;
    std::vector<std::vector<u32>> in_words;
    std::vector<u32> out_ids;

    u32 in_raw(const void* data, u32 words, u32 dtype, std::vector<u32> dims = {}) {
        u32 id = plan.tensor(words * (dtype == NN_DTYPE_I64 ? 8 : 4), dtype, dims);
        std::vector<u32> w(words * (dtype == NN_DTYPE_I64 ? 2 : 1));
        if (!w.empty()) memcpy(w.data(), data, w.size() * 4);
        plan.inputs.push_back({"i" + std::to_string(in_words.size()), id});
        in_words.push_back(w);
        return id;
    }
    u32 in(const std::vector<f32>& v, std::vector<u32> dims = {}) {
        return in_raw(v.data(), (u32)v.size(), NN_DTYPE_F32, dims);
    }
    u32 out(u32 count, std::vector<u32> dims = {}) {
        u32 id = plan.tensor(count * 4, NN_DTYPE_F32, dims);
        plan.outputs.push_back({"o" + std::to_string(out_ids.size()), id});
        out_ids.push_back(id);
        return id;
    }

    std::vector<std::vector<f32>> run(u32 parts = 3) {
        NnTestRun r(plan);
        std::vector<std::vector<f32>> outs(out_ids.size()), split(out_ids.size());
        if (!r.create()) {
            ADD_FAILURE() << "plan refused";
            return outs;
        }
        std::vector<std::vector<u32>> ins = in_words;
        static u32 empty[1];
        for (u32 i = 0; i < ins.size(); i++)
            nn_bind_input(r.ctx, ("i" + std::to_string(i)).c_str(), ins[i].empty() ? empty : ins[i].data(),
                          (u32)ins[i].size() * 4);
        for (u32 pass = 0; pass < 2; pass++) {
            std::vector<std::vector<f32>>& o = pass ? split : outs;
            for (u32 i = 0; i < out_ids.size(); i++) {
                o[i].assign(plan.tensors[out_ids[i]].bytes / 4 + 1, nanf(""));
                nn_bind_output(r.ctx, ("o" + std::to_string(i)).c_str(), o[i].data(), plan.tensors[out_ids[i]].bytes);
            }
            if (pass == 0) {
                EXPECT_EQ(nn_run_begin(r.ctx), 1u);
                EXPECT_EQ(nn_run_tick(r.ctx, 1000), 1u);
            } else {
                for (u32 op = 0; op < r.ctx->op_count; op++)
                    for (u32 p = 0; p < parts; p++) {
                        NnKernelArgs a = {
                            r.ctx->arena, r.ctx->weights, r.ctx->tensors, r.ctx->weight_descs, r.ctx->bound, p, parts};
                        r.ctx->kernels[r.ctx->ops[op].kind](&r.ctx->ops[op], &a);
                    }
            }
        }
        for (u32 i = 0; i < out_ids.size(); i++) {
            EXPECT_EQ(memcmp(outs[i].data(), split[i].data(), outs[i].size() * 4), 0)
                << "output " << i << " differs when each op runs in " << parts << " parts";
            EXPECT_TRUE(isnan(outs[i].back())) << "output " << i << " written past its end";
            outs[i].pop_back();
        }
        return outs;
    }
};
