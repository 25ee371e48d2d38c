// Fuzz entry for compiled plans as they arrive from disk and HTTP assets: nn_context_create on the
// bytes, then, when the plan is taken, every binding given a buffer of its tensor's size and one
// nn_run_tick over the whole plan. Every block (the plan's copy, the context's blocks, the buffers)
// is its own heap allocation of exact size, so the sanitizer sees any read or write past a tensor,
// weight or name. The work is bounded: plans asking for more than 16 MiB of arena or binding, or
// whose ops add up to more than 2^24 multiply-adds, are created and checked but not run.
// A plan with generation rules is then stepped once through a generation context as well
// (nn_gen_specialize with symbols from its last bytes, the specialized work bounded the same way).
// The test nn_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/nn/nn.h"
#include "lib/nn/nn_gen.h"

#define NN_FUZZ_MAX_BYTES (16u << 20)
#define NN_FUZZ_MAX_WORK (1ull << 24)

static void* nn_fuzz_alloc(void*, u64 size, u64 align, u32 zero) {
    void* p = nullptr;
    if (posix_memalign(&p, align < 16 ? 16 : align, size ? size : 1) != 0) return nullptr;
    if (zero) memset(p, 0, size);
    return p;
}

static void nn_fuzz_free(void*, void* p) {
    free(p);
}

static void* nn_fuzz_realloc(void*, void* p, u64 size, u32) {
    return realloc(p, size);
}

static u64 nn_fuzz_mul(u64 a, u64 b) {
    u64 r;
    return __builtin_mul_overflow(a, b, &r) ? ~0ull : r;
}

// Multiply-adds (or moved words) an op asks for, saturating.
static u64 nn_fuzz_op_work(const NnOp* op) {
    const u32* a = op->attr;
    switch (op->kind) {
        case NN_OP_MATMUL:
            return nn_fuzz_mul(nn_fuzz_mul(a[0], a[1]), nn_fuzz_mul(a[2] + 1ull, a[3]));
        case NN_OP_CONV1D:
            return nn_fuzz_mul(nn_fuzz_mul(a[2] + 1ull, (a[3] + 15ull) / 16 * 16), a[4]);
        case NN_OP_IM2COL1D:
            return nn_fuzz_mul(nn_fuzz_mul(a[0], a[3]), a[5]);
        case NN_OP_ATTENTION:
            return nn_fuzz_mul(nn_fuzz_mul(a[0], a[1]), nn_fuzz_mul(a[3], a[2] + 1ull + a[4]));
        case NN_OP_LSTM_CELL:
            return nn_fuzz_mul(a[0] + 1ull + a[1], nn_fuzz_mul(4, a[0]));
        case NN_OP_SOFTMAX:
        case NN_OP_LOGSOFTMAX:
        case NN_OP_LAYERNORM:
        case NN_OP_REDUCE_MEAN:
        case NN_OP_REDUCE_SUM:
        case NN_OP_REDUCE_MAX:
        case NN_OP_REDUCE_MIN:
        case NN_OP_GATHER:
        case NN_OP_COPY_STRIDED:
            return nn_fuzz_mul(a[0], a[1] + 1ull);
        case NN_OP_PAD1D:
            return nn_fuzz_mul(a[4], a[0] + 1ull + a[1] + a[5]);
        case NN_OP_TRANSPOSE:
            // Each extent counts one more: the kernel walks the outer axes even when an inner one is 0.
            return nn_fuzz_mul(nn_fuzz_mul(a[4] + 1ull, a[5] + 1ull), nn_fuzz_mul(a[6] + 1ull, a[7] + 1ull));
        default:
            return 1;
    }
}

// The whole plan's work, each op's measure capped so that the sum cannot wrap.
static u64 nn_fuzz_plan_work(const NnOp* ops, u32 count, const NnTensorDesc* tensors) {
    u64 work = 0;
    for (u32 i = 0; i < count; i++) {
        // Element-wise kinds, copies and expand touch each output word once.
        u64 op_work = nn_fuzz_op_work(&ops[i]);
        u32 out = ops[i].out[0];
        if (op_work == 1 && out != NN_NONE) op_work = tensors[out].bytes / 4 + 1;
        // The 2-D window kinds visit at most KH x KW taps per output word.
        u32 kind = ops[i].kind;
        if (out != NN_NONE && (kind == NN_OP_MAXPOOL2D || kind == NN_OP_AVGPOOL2D || kind == NN_OP_IM2COL2D ||
                               kind == NN_OP_CONV2D_DW || kind == NN_OP_CONV2D_DW_NHWC)) {
            const u32* a = ops[i].attr;
            op_work = nn_fuzz_mul(tensors[out].bytes / 4 + 1, nn_fuzz_mul(a[0] + 1ull, a[1] + 1ull));
            // An output plane of no words (a[6] x a[7]) still has its rows and taps walked for every
            // channel, one of the input's extents.
            u32 in = ops[i].in[0];
            if ((u64)a[6] * a[7] == 0 && in != NN_NONE) {
                u64 widest = 0;
                for (u32 k = 0; k < 4; k++) widest = tensors[in].dims[k] > widest ? tensors[in].dims[k] : widest;
                op_work = nn_fuzz_mul(nn_fuzz_mul(widest + 1, nn_fuzz_mul(a[0] + 1ull, a[1] + 1ull)),
                                      nn_fuzz_mul(a[6] + 1ull, a[7] + 1ull));
            }
        }
        work += op_work > NN_FUZZ_MAX_WORK ? NN_FUZZ_MAX_WORK : op_work;
    }
    return work;
}

// A generation step over the same bytes: a context, one specialization by symbols taken from the
// plan's last bytes, every binding given a buffer of its specialized size, and one step in ticks
// of three ops. Returns 1 when the step ran.
static u32 nn_fuzz_gen_step(const void* plan, size_t size, Allocator* alloc) {
    NnGenDesc desc = {(const NnGraphBlobAsset*)plan, size, alloc, 0, nullptr, 0};
    NnGenContext* gen = nn_gen_context_create(&desc);
    if (!gen) return 0;
    u32 tail[3] = {};
    memcpy(tail, (const u8*)plan + size - (size >= 12 ? 12 : size), size >= 12 ? 12 : size);
    NnGenSymbols s = {{(u32)(tail[0] % (gen->t_max + 1ull)), tail[1] % 4096, tail[2] % 4096}};
    u32 ran = 0;
    void* buffers[2][64] = {};
    if (nn_gen_specialize(gen, &s) && nn_fuzz_plan_work(gen->ops, gen->op_count, gen->tensors) <= NN_FUZZ_MAX_WORK) {
        const NnContext* ctx = gen->ctx;
        const NnIoBinding* lists[2] = {ctx->inputs, ctx->outputs};
        u32 counts[2] = {ctx->input_count, ctx->output_count};
        u32 bound = 1;
        for (u32 l = 0; l < 2; l++)
            for (u32 i = 0; i < counts[l] && i < 64; i++) {
                u32 bytes = gen->tensors[lists[l][i].tensor].bytes;
                if (bytes > NN_FUZZ_MAX_BYTES) {
                    bound = 0;
                    continue;
                }
                buffers[l][i] = nn_fuzz_alloc(nullptr, bytes, 16, 1);
                const char* name = blob_string_text(&lists[l][i].name);
                u32 ok = l == 0 ? nn_gen_bind_input(gen, name, buffers[l][i], bytes)
                                : nn_gen_bind_output(gen, name, buffers[l][i], bytes);
                // A repeated name binds its first tensor only; such a plan is stepped no further.
                bound &= ok && ctx->bound[lists[l][i].tensor] == buffers[l][i];
            }
        if (bound && counts[0] <= 64 && counts[1] <= 64 && nn_gen_step_begin(gen)) {
            u32 r;
            while ((r = nn_gen_step_tick(gen, 3)) == 0) {
            }
            if (r != 1) abort();
            ran = 1;
        }
    }
    nn_gen_context_destroy(gen);
    for (u32 l = 0; l < 2; l++)
        for (void* b : buffers[l]) free(b);
    return ran;
}

// Inputs taken by nn_context_create, and of those the ones run to the end: the mutation loop's
// measure of how deep it reached.
u64 nn_fuzz_taken = 0;
u64 nn_fuzz_ran = 0;
u64 nn_fuzz_gen_ran = 0;

int nn_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Allocator alloc = {};
    alloc.alloc = nn_fuzz_alloc;
    alloc.realloc = nn_fuzz_realloc;
    alloc.free = nn_fuzz_free;
    void* plan = nn_fuzz_alloc(nullptr, size, 16, 0);
    if (size) memcpy(plan, data, size);
    // A plan short of its record is the context's to refuse; its arena size is read only after.
    if (size >= sizeof(NnGraphBlobAsset) && ((const NnGraphBlobAsset*)plan)->arena_bytes > NN_FUZZ_MAX_BYTES) {
        free(plan);
        return 0;
    }
    NnContextDesc desc = {plan, size, &alloc};
    NnContext* ctx = nn_context_create(&desc);
    if (!ctx) {
        free(plan);
        return 0;
    }
    nn_fuzz_taken++;
    u64 work = nn_fuzz_plan_work(ctx->ops, ctx->op_count, ctx->tensors);
    u32 runnable = work <= NN_FUZZ_MAX_WORK;
    void* buffers[2][64] = {};
    const NnIoBinding* lists[2] = {ctx->inputs, ctx->outputs};
    u32 counts[2] = {ctx->input_count, ctx->output_count};
    for (u32 l = 0; l < 2; l++)
        for (u32 i = 0; i < counts[l]; i++) {
            u32 bytes = ctx->tensors[lists[l][i].tensor].bytes;
            if (i >= 64 || bytes > NN_FUZZ_MAX_BYTES) {
                runnable = 0;
                continue;
            }
            buffers[l][i] = nn_fuzz_alloc(nullptr, bytes, 16, 1);
            const char* name = blob_string_text(&lists[l][i].name);
            if (l == 0)
                nn_bind_input(ctx, name, buffers[l][i], bytes);
            else
                nn_bind_output(ctx, name, buffers[l][i], bytes);
            // A repeated name binds its first tensor only: give every named tensor its buffer.
            ctx->bound[lists[l][i].tensor] = buffers[l][i];
        }
    if (runnable && nn_run_begin(ctx)) {
        if (nn_run_tick(ctx, 0xFFFFFFFFu) != 1) abort();
        if (nn_run_tick(ctx, 1) != 2) abort();
        nn_fuzz_ran++;
    }
    u32 generated = ctx->plan->gen_fields.size != 0;
    nn_context_destroy(ctx);
    for (u32 l = 0; l < 2; l++)
        for (void* b : buffers[l]) free(b);
    if (generated) nn_fuzz_gen_ran += nn_fuzz_gen_step(plan, size, &alloc);
    free(plan);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return nn_fuzz_one(data, size);
}
#endif
