// A test-side writer of compiled plans on the blob builder, from the stored layout: tensors laid
// out one after another in the arena, weights in an inline payload, named bindings; and a small
// run harness (a context over an owned plan, with buffers bound by name).
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_asset.h"
#include "lib/nn/nn.h"
#include "lib/thread_context.h"

struct NnTestPlan {
    u32 format_version = NN_PLAN_FORMAT_VERSION;
    u32 flags = 0;
    u32 arena_bytes = 0;
    u32 gen_t_max = 0;
    std::vector<NnTensorDesc> tensors;
    std::vector<NnWeightDesc> weights;
    std::vector<NnOp> ops;
    std::vector<std::pair<std::string, u32>> inputs, outputs;
    std::vector<u8> payload;
    std::vector<NnGenField> gen_fields;

    // A rule: target 0 a tensor's field (0-3 dims, 4 bytes, 5 alias_offset), 1 an op's attr word.
    void gen(u32 target, u32 index, u32 field, i32 mul, i32 add, u32 sym = 0) {
        NnGenField f = {};
        f.target = target;
        f.index = index;
        f.field = field;
        f.extent = {mul, add, sym};
        gen_fields.push_back(f);
    }

    // A root at the arena's end (16-byte aligned); dims are the extents, outermost first.
    u32 tensor(u32 bytes, u32 dtype = NN_DTYPE_F32, std::vector<u32> dims = {}) {
        NnTensorDesc d = {};
        d.arena_offset = (arena_bytes + 15) & ~15u;
        d.bytes = bytes;
        d.dtype = dtype;
        d.rank = (u32)dims.size();
        for (u32 i = 0; i < dims.size() && i < 4; i++) d.dims[i] = dims[i];
        d.alias_parent = NN_NONE;
        arena_bytes = d.arena_offset + bytes;
        tensors.push_back(d);
        return (u32)tensors.size() - 1;
    }
    u32 tensor_f32(u32 count) { return tensor(count * 4); }
    u32 view(u32 parent, u32 offset, u32 bytes) {
        NnTensorDesc d = {};
        d.bytes = bytes;
        d.alias_parent = parent;
        d.alias_offset = offset;
        tensors.push_back(d);
        return (u32)tensors.size() - 1;
    }
    u32 weight(const void* data, u32 bytes, u32 dtype = NN_DTYPE_F32) {
        NnWeightDesc w = {};
        w.payload_offset = (u32)((payload.size() + 15) & ~(size_t)15);
        w.bytes = bytes;
        w.dtype = dtype;
        payload.resize(w.payload_offset + bytes);
        if (bytes) memcpy(payload.data() + w.payload_offset, data, bytes);
        weights.push_back(w);
        return (u32)weights.size() - 1;
    }
    u32 weight_f32(const std::vector<f32>& v) { return weight(v.data(), (u32)(v.size() * 4)); }
    u32 op(u32 kind, std::vector<u32> in, std::vector<u32> out, std::vector<u32> w, std::vector<u32> attr) {
        NnOp o;
        memset(&o, 0xFF, sizeof o);
        o.kind = kind;
        for (u32 i = 0; i < in.size(); i++) o.in[i] = in[i];
        for (u32 i = 0; i < out.size(); i++) o.out[i] = out[i];
        for (u32 i = 0; i < w.size(); i++) o.weight[i] = w[i];
        for (u32 i = 0; i < 11; i++) o.attr[i] = i < attr.size() ? attr[i] : 0;
        ops.push_back(o);
        return (u32)ops.size() - 1;
    }

    template <typename T>
    static void put_array(BlobBuilder* b, BlobPtr* field, const std::vector<T>& v, const char* name) {
        if (v.empty()) return;  // an empty array: every field 0
        void* p = blob_builder_alloc_array(b, field, sizeof(T), 4, blob_type_hash(name), (u32)v.size());
        memcpy(p, v.data(), v.size() * sizeof(T));
    }
    static void put_bindings(BlobBuilder* b, BlobPtr* field, const std::vector<std::pair<std::string, u32>>& v) {
        if (v.empty()) return;
        NnIoBinding* io = (NnIoBinding*)blob_builder_alloc_array(b, field, sizeof(NnIoBinding), 4,
                                                                 blob_type_hash("NnIoBinding"), (u32)v.size());
        for (u32 i = 0; i < v.size(); i++) {
            blob_builder_string(b, &io[i].name, v[i].first.data(), (u32)v[i].first.size());
            io[i].tensor = v[i].second;
        }
    }

    // The plan's bytes, 8-byte aligned.
    std::vector<u64> build() const {
        BlobBuilder b;
        blob_builder_begin(&b);
        NnGraphBlobAsset* g = (NnGraphBlobAsset*)blob_builder_alloc(&b, sizeof(NnGraphBlobAsset), 8);
        g->format_version = format_version;
        g->arena_bytes = arena_bytes;
        g->arena_align = 16;
        g->weights_bytes = (u32)payload.size();
        g->flags = flags;
        g->gen_t_max = gen_t_max;
        put_array(&b, &g->tensors, tensors, "NnTensorDesc");
        put_array(&b, &g->weight_descs, weights, "NnWeightDesc");
        put_array(&b, &g->ops, ops, "NnOp");
        put_bindings(&b, &g->inputs, inputs);
        put_bindings(&b, &g->outputs, outputs);
        put_array(&b, &g->gen_fields, gen_fields, "NnGenField");
        u32 at = 0;
        u8* p = (u8*)blob_builder_alloc_at(&b, (u32)payload.size(), 16, &at);
        if (!payload.empty()) memcpy(p, payload.data(), payload.size());
        blob_builder_add_fixup(&b, &g->weights_inline_offset, at);
        blob_write_header(&g->header, &b, "NnGraphBlobAsset");
        std::vector<u64> out((b.size + 7) / 8);
        blob_builder_finish_into(&b, out.data());
        blob_builder_end(&b);
        return out;
    }
};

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
    NnTestAlloc() {
        arena_allocator(&alloc, arena);
        counted = alloc;
        counted.alloc = count_alloc;
        counted.free = count_free;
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
                        NnKernelArgs a = {r.ctx->arena, r.ctx->weights, r.ctx->tensors, r.ctx->weight_descs,
                                          r.ctx->bound, p, parts};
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
