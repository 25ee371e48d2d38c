// nn.cpp: the run context: creation over a checked plan, bindings, runs and their ticks on one
// lane or across a lane group through the task queue, and the queries.
#include "lib/nn/nn.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/nn/internal/nn_plan_check.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_cpu_level.h"
#include "os/os_log.h"

// Task handles are 16-bit: one window never holds more tasks than this.
#define NN_WINDOW_MAX_TASKS 65535u
#define NN_MAX_PARTS 64u
#define NN_SPLIT_WORK 262144u

static void* nn_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 1, 16, 1);
}

static void nn_free(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}

NnContext* nn_context_create(const NnContextDesc* desc) {
    QV_ASSERTF(desc && desc->plan && desc->alloc, "nn_context_create: plan and alloc are both required");
    NnPlanView v;
    if (!nn_plan_check(desc, &v)) return nullptr;
    const NnGraphBlobAsset* plan = (const NnGraphBlobAsset*)desc->plan;
    Allocator* a = desc->alloc;
    NnContext* ctx = (NnContext*)nn_alloc(a, sizeof(NnContext));
    u8* arena = ctx ? (u8*)nn_alloc(a, plan->arena_bytes) : nullptr;
    void** bound = arena ? (void**)nn_alloc(a, (u64)v.tensor_count * sizeof(void*)) : nullptr;
    if (!bound) {
        QV_LOG_ERROR("nn", "nn: no memory for a context with a % byte arena and % tensors", plan->arena_bytes,
                     v.tensor_count);
        nn_free(a, arena);
        nn_free(a, ctx);
        return nullptr;
    }
    ctx->alloc_copy = *a;
    ctx->alloc = &ctx->alloc_copy;
    ctx->kernels = nn_kernel_table_for(os_cpu_level());
    ctx->plan = plan;
    ctx->arena = arena;
    ctx->arena_bytes = plan->arena_bytes;
    ctx->weights = v.weights;
    ctx->tensors = v.tensors;
    ctx->weight_descs = v.weight_descs;
    ctx->ops = v.ops;
    ctx->op_count = v.op_count;
    ctx->tensor_count = v.tensor_count;
    ctx->bound = bound;
    ctx->inputs = v.inputs;
    ctx->outputs = v.outputs;
    ctx->input_count = v.input_count;
    ctx->output_count = v.output_count;
    return ctx;
}

void nn_context_destroy(NnContext* ctx) {
    if (!ctx) return;
    Allocator a = ctx->alloc_copy;
    if (ctx->queue_ready) {
        mcr_queue_destroy(&ctx->queue, &a);
        nn_free(&a, ctx->tasks);
    }
    nn_free(&a, ctx->bound);
    nn_free(&a, ctx->arena);
    nn_free(&a, ctx);
}

// ---- Bindings ----

static u32 nn_bind(NnContext* ctx, const BlobPtr* list, const char* name, void* buffer, u32 bytes) {
    u32 t = nn_find_binding(list, name);
    if (t == NN_NONE) {
        QV_LOG_ERROR("nn", "nn: no such graph binding '%'", name);
        return 0;
    }
    if (ctx->tensors[t].bytes != bytes) {
        QV_LOG_ERROR("nn", "nn: binding '%' expects % bytes, got %", name, ctx->tensors[t].bytes, bytes);
        return 0;
    }
    ctx->bound[t] = buffer;
    return 1;
}

u32 nn_bind_input(NnContext* ctx, const char* name, void* buffer, u32 bytes) {
    return nn_bind(ctx, &ctx->plan->inputs, name, buffer, bytes);
}

u32 nn_bind_output(NnContext* ctx, const char* name, void* buffer, u32 bytes) {
    return nn_bind(ctx, &ctx->plan->outputs, name, buffer, bytes);
}

u32 nn_binding_bytes(const NnContext* ctx, const char* name, u32 inputs) {
    u32 t = nn_find_binding(inputs ? &ctx->plan->inputs : &ctx->plan->outputs, name);
    return t == NN_NONE ? 0 : ctx->tensors[t].bytes;
}

u32 nn_check_bound(const NnContext* ctx, const BlobPtr* list, const char* word) {
    u32 count = list->size ? list->size / (u32)sizeof(NnIoBinding) : 0;
    const NnIoBinding* b =
        (const NnIoBinding*)blob_ptr_get(list, sizeof(NnIoBinding), blob_type_hash("NnIoBinding"), "NnIoBinding");
    for (u32 i = 0; i < count; i++)
        if (!ctx->bound[b[i].tensor]) {
            QV_LOG_ERROR("nn", "nn: % '%' is not bound", word, blob_string_text(&b[i].name));
            return 0;
        }
    return 1;
}

// ---- Runs ----

u32 nn_run_begin(NnContext* ctx) {
    if (!ctx) return 0;
    if (!nn_check_bound(ctx, &ctx->plan->inputs, "input") || !nn_check_bound(ctx, &ctx->plan->outputs, "output")) {
        ctx->running = 0;
        return 0;
    }
    ctx->cursor = 0;
    ctx->running = 1;
    return 1;
}

NnKernelArgs nn_context_args(const NnContext* ctx, u32 part, u32 parts) {
    NnKernelArgs args;
    args.arena = ctx->arena;
    args.weights = ctx->weights;
    args.tensors = ctx->tensors;
    args.weight_descs = ctx->weight_descs;
    args.bound = ctx->bound;
    args.part = part;
    args.parts = parts;
    return args;
}

static u32 nn_window_end(const NnContext* ctx, u32 max_ops) {
    u32 left = ctx->op_count - ctx->cursor;
    return ctx->cursor + (max_ops < left ? max_ops : left);
}

// On a lane group only lane 0 moves the cursor (`moves_cursor`): the others read it again only past
// the next tick's first barrier. Every lane clears `running` itself (one value, stored atomically),
// so that a call after the last tick gives 2 on each lane with no barrier between.
static u32 nn_finish_tick(NnContext* ctx, u32 end, bool moves_cursor) {
    if (moves_cursor) ctx->cursor = end;
    if (end < ctx->op_count) return 0;
    __atomic_store_n(&ctx->running, 0u, __ATOMIC_RELAXED);
    return 1;
}

u32 nn_run_tick(NnContext* ctx, u32 max_ops) {
    if (!ctx || !ctx->running) return 2;
    QV_ASSERTF(max_ops != 0, "nn_run_tick: max_ops of 0 never advances");
    u32 end = nn_window_end(ctx, max_ops);
    NnKernelArgs args = nn_context_args(ctx, 0, 1);
    for (u32 i = ctx->cursor; i < end; i++) ctx->kernels[ctx->ops[i].kind](&ctx->ops[i], &args);
    return nn_finish_tick(ctx, end, true);
}

// ---- Multi-lane ticks ----

u32 nn_op_parts(const NnOp* op, const NnTensorDesc* tensors, u32 lanes) {
    switch (op->kind) {
        case NN_OP_NONE:
        case NN_OP_PAD1D:
        case NN_OP_IM2COL1D:
        case NN_OP_LSTM_CELL:
        case NN_OP_CONCAT:
        case NN_OP_COPY:
        case NN_OP_EXPAND:
            return 1;
        default:
            break;
    }
    // Work measured in 64 bits (saturating): a measure that wrapped would run a huge op as one part.
    const u32* a = op->attr;
    u64 work;
    if (op->kind == NN_OP_CONV1D) {
        if (__builtin_mul_overflow((u64)a[2] * a[3], (u64)a[4], &work)) work = ~0ull;
    } else if (op->kind == NN_OP_MATMUL || op->kind == NN_OP_ATTENTION) {
        if (__builtin_mul_overflow((u64)a[0] * a[1], (u64)a[2] * a[3], &work)) work = ~0ull;
    } else {
        work = op->out[0] == NN_NONE ? 0 : tensors[op->out[0]].bytes;
    }
    if (work < NN_SPLIT_WORK) return 1;
    u32 p = 2 * lanes < NN_MAX_PARTS ? 2 * lanes : NN_MAX_PARTS;
    if (op->kind == NN_OP_MATMUL) {
        u32 by = a[1] == 1 ? a[3] / 256 : a[1] / 32;
        if (by < 1) by = 1;
        return by < p ? by : p;
    }
    return p;
}

static void nn_op_task_run(void* data) {
    const NnOpTask* task = (const NnOpTask*)data;
    const NnContext* ctx = task->ctx;
    NnKernelArgs args = nn_context_args(ctx, task->part, task->parts);
    const NnOp* op = &ctx->ops[task->op];
    ctx->kernels[op->kind](op, &args);
}

// Sizes the queue for every window of consecutive ops at this lane count, once per context.
static void nn_queue_prepare(NnContext* ctx, u32 lanes) {
    u64 tasks = 0, edges = 0;
    u32 before = 0;
    for (u32 i = 0; i < ctx->op_count; i++) {
        u32 parts = nn_op_parts(&ctx->ops[i], ctx->tensors, lanes);
        tasks += parts;
        edges += (u64)parts * before;
        before = parts;
    }
    if (tasks > NN_WINDOW_MAX_TASKS) tasks = NN_WINDOW_MAX_TASKS;
    // A window of at most NN_WINDOW_MAX_TASKS tasks has at most NN_MAX_PARTS edges per task.
    if (edges > (u64)NN_WINDOW_MAX_TASKS * NN_MAX_PARTS) edges = (u64)NN_WINDOW_MAX_TASKS * NN_MAX_PARTS;
    u32 t = tasks ? (u32)tasks : 1;
    ctx->tasks = (NnOpTask*)nn_alloc(ctx->alloc, (u64)t * sizeof(NnOpTask));
    QV_ASSERTF(ctx->tasks, "nn_run_tick_spmd: no memory for % task records", t);
    mcr_queue_create_ex(&ctx->queue, ctx->alloc, t, edges ? (u32)edges : 1);
    ctx->task_capacity = (u32)tasks;
    ctx->edge_capacity = edges ? (u32)edges : 1;
    ctx->queue_ready = 1;
}

// Adds the parts of ops cursor..end - 1, each op's parts depending on every part of the op before
// it; stops early (at least one op in) when the window would pass the queue's task or edge room.
static u32 nn_queue_schedule(NnContext* ctx, u32 end, u32 lanes) {
    MCRTaskHandle previous[NN_MAX_PARTS];
    u32 previous_count = 0, used = 0, edges = 0;
    u32 i = ctx->cursor;
    for (; i < end; i++) {
        u32 parts = nn_op_parts(&ctx->ops[i], ctx->tensors, lanes);
        if (i > ctx->cursor &&
            (used + parts > ctx->task_capacity || edges + parts * previous_count > ctx->edge_capacity))
            break;
        // More lanes than at the first multi-lane tick give more parts than the records hold.
        QV_ASSERTF(used + parts <= ctx->task_capacity,
                   "nn_run_tick_spmd: op % needs % tasks past the % sized for the first multi-lane tick", i, parts,
                   ctx->task_capacity);
        MCRTaskHandle handles[NN_MAX_PARTS];
        for (u32 j = 0; j < parts; j++) {
            NnOpTask* task = &ctx->tasks[used++];
            task->ctx = ctx;
            task->op = i;
            task->part = j;
            task->parts = parts;
            handles[j] = mcr_queue_add(&ctx->queue, nn_op_task_run, task, previous, previous_count);
        }
        edges += parts * previous_count;
        memcpy(previous, handles, parts * sizeof(MCRTaskHandle));
        previous_count = parts;
    }
    return i;
}

u32 nn_run_tick_spmd(NnContext* ctx, u32 max_ops) {
    ThreadContext* tc = tctx_current();
    u32 lanes = tc ? tc->lanes : 1;
    if (lanes <= 1) return nn_run_tick(ctx, max_ops);
    if (!ctx || !__atomic_load_n(&ctx->running, __ATOMIC_RELAXED)) return 2;
    QV_ASSERTF(max_ops != 0, "nn_run_tick_spmd: max_ops of 0 never advances");
    LANE_SYNC();
    u32 end = nn_window_end(ctx, max_ops);
    // The group's first lane schedules; in the engine's frame scope that is the main thread.
    if (tc->lane == 0) {
        if (!ctx->queue_ready) nn_queue_prepare(ctx, lanes);
        ctx->window_end = nn_queue_schedule(ctx, end, lanes);
    }
    LANE_SYNC();
    end = ctx->window_end;
    // Its entry barrier also orders every lane's read of cursor and window_end before any write.
    mcr_queue_process(&ctx->queue);
    return nn_finish_tick(ctx, end, tc->lane == 0);
}

u32 nn_run_remaining(const NnContext* ctx) {
    return ctx && ctx->running ? ctx->op_count - ctx->cursor : 0;
}

// ---- Queries ----

u32 nn_op_count(const NnContext* ctx) {
    return ctx ? ctx->op_count : 0;
}

u32 nn_context_arena_bytes(const NnContext* ctx) {
    return ctx ? ctx->arena_bytes : 0;
}

u32 nn_input_dtype(const NnContext* ctx, const char* name) {
    if (!ctx || !name) return 0;
    u32 t = nn_find_binding(&ctx->plan->inputs, name);
    return t == NN_NONE ? 0 : ctx->tensors[t].dtype;
}

u32 nn_op_kind_at(const NnContext* ctx, u32 op) {
    return ctx && op < ctx->op_count ? ctx->ops[op].kind : 0;
}

f32* nn_tensor_f32(NnContext* ctx, u32 tensor, u32* count) {
    if (count) *count = 0;
    if (!ctx || tensor >= ctx->tensor_count || ctx->tensors[tensor].dtype != NN_DTYPE_F32) return nullptr;
    NnKernelArgs args = nn_context_args(ctx, 0, 1);
    if (count) *count = ctx->tensors[tensor].bytes / 4;
    return (f32*)nn_args_tensor(&args, tensor);
}

u64 nn_args_range(const NnKernelArgs* args, u32 n) {
    if (args->parts > 1) return range_split(args->part, args->parts, n);
    return (u64)n << 32;
}
