// nn_gen.cpp: the generation context: creation over a run context, specialization of the tensor
// records and ops by the plan's rules, bindings at the specialized sizes, and steps on one lane or
// across a lane group.
#include "lib/nn/nn_gen.h"

#include <string.h>

#include "lib/lane_barrier.h"
#include "lib/nn/internal/nn_plan_check.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// One-row matrix products of at least this many multiply-adds are shared by the lanes.
#define NN_GEN_WIDE_WORK 4000000ull

static void* nn_gen_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 1, 16, 1);
}

static void nn_gen_free(Allocator* a, void* p) {
    if (p) a->free(a->user, p);
}

void nn_gen_context_destroy(NnGenContext* gen) {
    if (!gen) return;
    // The allocator record lives in the run context, which goes first.
    Allocator copy = *gen->alloc;
    Allocator* a = &copy;
    nn_context_destroy(gen->ctx);
    nn_gen_free(a, gen->tensors);
    nn_gen_free(a, gen->ops);
    nn_gen_free(a, gen->wide_ops);
    nn_gen_free(a, gen->named);
    nn_gen_free(a, gen->bound_bytes);
    nn_gen_free(a, gen);
}

static u32 nn_gen_is_wide(const NnOp* op) {
    if (op->kind != NN_OP_MATMUL || op->attr[1] != 1) return 0;
    u64 batch = op->attr[0] ? op->attr[0] : 1, work;
    if (__builtin_mul_overflow(batch * op->attr[2], (u64)op->attr[3], &work)) return 1;
    return work >= NN_GEN_WIDE_WORK;
}

static u32 nn_gen_fields_valid(const NnGenContext* gen) {
    for (u32 i = 0; i < gen->field_count; i++) {
        const NnGenField* f = &gen->fields[i];
        u32 ok = f->extent.sym < 3 && ((f->target == 0 && f->index < gen->tensor_count && f->field <= 5) ||
                                       (f->target == 1 && f->index < gen->op_count && f->field <= 10));
        if (!ok) {
            QV_LOG_ERROR("nn", "nn_gen: field % is out of range for this plan", i);
            return 0;
        }
    }
    return 1;
}

NnGenContext* nn_gen_context_create(const NnGenDesc* desc) {
    QV_ASSERTF(desc && desc->plan && desc->alloc, "nn_gen_context_create: plan and alloc are both required");
    // The record is read only once the run context has checked the blob's length.
    NnContextDesc cd = {desc->plan, desc->plan_bytes, desc->alloc};
    NnContext* ctx = nn_context_create(&cd);
    if (!ctx) return nullptr;
    const NnGraphBlobAsset* plan = desc->plan;
    u32 t_max = desc->t_max ? desc->t_max : plan->gen_t_max;
    if (!t_max) {
        QV_LOG_ERROR("nn", "nn_gen: t_max must be non-zero (neither the desc nor the plan carries one)");
        nn_context_destroy(ctx);
        return nullptr;
    }
    const NnGenField* fields = nullptr;
    u32 field_count = 0;
    if (desc->fields && desc->field_count) {
        fields = desc->fields;
        field_count = desc->field_count;
    } else {
        const char* error = nullptr;
        fields = (const NnGenField*)blob_array_checked(plan, desc->plan_bytes, &plan->gen_fields, sizeof(NnGenField),
                                                       "NnGenField", &field_count, &error);
        if (error) {
            QV_LOG_ERROR("nn", "nn_gen: plan field gen_fields (NnGenField of % bytes): %", (u32)sizeof(NnGenField),
                         error);
            nn_context_destroy(ctx);
            return nullptr;
        }
    }
    Allocator* a = ctx->alloc;  // the run context's own copy outlives the caller's desc
    NnGenContext* gen = (NnGenContext*)nn_gen_alloc(a, sizeof(NnGenContext));
    if (!gen) {
        nn_context_destroy(ctx);
        return nullptr;
    }
    gen->ctx = ctx;
    gen->alloc = a;
    gen->t_max = t_max;
    gen->tensor_count = ctx->tensor_count;
    gen->op_count = ctx->op_count;
    gen->tensors = (NnTensorDesc*)nn_gen_alloc(a, (u64)ctx->tensor_count * sizeof(NnTensorDesc));
    gen->ops = (NnOp*)nn_gen_alloc(a, (u64)ctx->op_count * sizeof(NnOp));
    gen->wide_ops = (u32*)nn_gen_alloc(a, (u64)ctx->op_count * sizeof(u32));
    gen->named = (u8*)nn_gen_alloc(a, ctx->tensor_count);
    gen->bound_bytes = (u32*)nn_gen_alloc(a, (u64)ctx->tensor_count * sizeof(u32));
    gen->fields = fields;
    gen->field_count = field_count;
    if (!gen->tensors || !gen->ops || !gen->wide_ops || !gen->named || !gen->bound_bytes) {
        QV_LOG_ERROR("nn", "nn_gen: no memory for the copies of % tensors and % ops", ctx->tensor_count, ctx->op_count);
        nn_gen_context_destroy(gen);
        return nullptr;
    }
    if (ctx->tensor_count) memcpy(gen->tensors, ctx->tensors, (u64)ctx->tensor_count * sizeof(NnTensorDesc));
    if (ctx->op_count) memcpy(gen->ops, ctx->ops, (u64)ctx->op_count * sizeof(NnOp));
    if (!nn_gen_fields_valid(gen)) {
        nn_gen_context_destroy(gen);
        return nullptr;
    }
    for (u32 i = 0; i < ctx->input_count; i++) gen->named[ctx->inputs[i].tensor] = 1;
    for (u32 i = 0; i < ctx->output_count; i++) gen->named[ctx->outputs[i].tensor] = 1;
    for (u32 i = 0; i < ctx->op_count; i++)
        if (nn_gen_is_wide(&ctx->ops[i])) gen->wide_ops[gen->wide_count++] = i;
    return gen;
}

// ---- Specialization ----

// Every specialized tensor within its t_max size, every view inside its parent's t_max size and
// its root's (when the root is a caller's buffer, bound at the specialized size, inside that
// root's specialized size); then every op's attributes against the specialized records.
static u32 nn_gen_check(const NnGenContext* gen) {
    const NnTensorDesc* base = gen->ctx->tensors;
    for (u32 j = 0; j < gen->tensor_count; j++) {
        const NnTensorDesc* t = &gen->tensors[j];
        if (t->bytes > base[j].bytes) {
            QV_LOG_ERROR("nn", "nn_gen: tensor % specialized to % B, over its T_max % B", j, t->bytes, base[j].bytes);
            return 0;
        }
        if (t->alias_parent == NN_NONE) continue;
        if ((t->alias_offset & 3) != 0) {
            QV_LOG_ERROR("nn", "nn_gen: tensor % is a view at offset %, not a multiple of 4", j, t->alias_offset);
            return 0;
        }
        u64 end = (u64)t->alias_offset + t->bytes;
        u32 parent_bytes = base[t->alias_parent].bytes;
        if (end > parent_bytes) {
            QV_LOG_ERROR("nn", "nn_gen: tensor % view [% , %) escapes its % B parent", j, t->alias_offset, end,
                         parent_bytes);
            return 0;
        }
        // The chain was checked acyclic at creation and its shape is not rewritten.
        u64 offset = 0;
        u32 at = j;
        while (gen->tensors[at].alias_parent != NN_NONE) {
            offset += gen->tensors[at].alias_offset;
            at = gen->tensors[at].alias_parent;
        }
        if (gen->named[at] && offset + t->bytes > gen->tensors[at].bytes) {
            QV_LOG_ERROR("nn", "nn_gen: tensor % view ends at % past its bound root %, % B at this resolution", j,
                         offset + t->bytes, at, gen->tensors[at].bytes);
            return 0;
        }
        // Each link inside its parent's T_max size is not enough: a parent moved along its root
        // carries its whole T_max extent with it, so the chain is measured against the root.
        if (offset + t->bytes > base[at].bytes) {
            QV_LOG_ERROR("nn", "nn_gen: tensor % view ends at % past its root %, % B at T_max", j, offset + t->bytes,
                         at, base[at].bytes);
            return 0;
        }
    }
    NnPlanView v = {};
    v.tensors = gen->tensors;
    v.weight_descs = gen->ctx->weight_descs;
    v.ops = gen->ops;
    v.tensor_count = gen->tensor_count;
    v.op_count = gen->op_count;
    for (u32 i = 0; i < gen->op_count; i++)
        if (!nn_plan_check_op_shapes(&v, &gen->ops[i], i)) {
            QV_LOG_ERROR("nn", "nn_gen: op % does not fit its tensors at past %", i, gen->sym[0]);
            return 0;
        }
    return 1;
}

u32 nn_gen_specialize(NnGenContext* gen, const NnGenSymbols* symbols) {
    if (!gen || !symbols) return 0;
    // A step in flight ends here: its records are about to be rewritten (and, when refused, left
    // unchecked), and its bindings were measured against the old ones.
    gen->specialized = 0;
    gen->running = 0;
    if (symbols->sym[0] >= gen->t_max) {
        QV_LOG_ERROR("nn", "nn_gen: past % is not under t_max %", symbols->sym[0], gen->t_max);
        return 0;
    }
    memcpy(gen->sym, symbols->sym, sizeof gen->sym);
    if (gen->tensor_count) memcpy(gen->tensors, gen->ctx->tensors, (u64)gen->tensor_count * sizeof(NnTensorDesc));
    if (gen->op_count) memcpy(gen->ops, gen->ctx->ops, (u64)gen->op_count * sizeof(NnOp));
    for (u32 i = 0; i < gen->field_count; i++) {
        const NnGenField* f = &gen->fields[i];
        // |mul| < 2^31 times a symbol < 2^32, plus |add| < 2^31: inside 64 signed bits.
        i64 value = (i64)gen->sym[f->extent.sym] * f->extent.mul + f->extent.add;
        if (value < 0) {
            QV_LOG_ERROR("nn", "nn_gen: field % resolves negative (%)", i, value);
            return 0;
        }
        if (value > 0xFFFFFFFFll) {
            QV_LOG_ERROR("nn", "nn_gen: field % resolves to %, past 32 bits", i, value);
            return 0;
        }
        u32 v = (u32)value;
        if (f->target == 0) {
            NnTensorDesc* t = &gen->tensors[f->index];
            if (f->field <= 3)
                t->dims[f->field] = v;
            else if (f->field == 4)
                t->bytes = v;
            else
                t->alias_offset = v;
        } else {
            gen->ops[f->index].attr[f->field] = v;
        }
    }
    if (!nn_gen_check(gen)) return 0;
    gen->specialized = 1;
    return 1;
}

// ---- Bindings ----

static u32 nn_gen_bind(NnGenContext* gen, const BlobPtr* list, const char* name, void* data, u32 bytes) {
    if (!gen || !name) return 0;
    if (!gen->specialized) {
        QV_LOG_ERROR("nn", "nn_gen: bind '%' before specialize", name);
        return 0;
    }
    u32 t = nn_find_binding(list, name);
    if (t == NN_NONE) {
        QV_LOG_ERROR("nn", "nn_gen: no such graph binding '%'", name);
        return 0;
    }
    if (gen->tensors[t].bytes != bytes) {
        QV_LOG_ERROR("nn", "nn_gen: binding '%' expects % bytes at this resolution, got %", name, gen->tensors[t].bytes,
                     bytes);
        return 0;
    }
    gen->ctx->bound[t] = data;
    gen->bound_bytes[t] = bytes;
    return 1;
}

u32 nn_gen_bind_input(NnGenContext* gen, const char* name, void* data, u32 bytes) {
    return gen ? nn_gen_bind(gen, &gen->ctx->plan->inputs, name, data, bytes) : 0;
}

u32 nn_gen_bind_output(NnGenContext* gen, const char* name, void* data, u32 bytes) {
    return gen ? nn_gen_bind(gen, &gen->ctx->plan->outputs, name, data, bytes) : 0;
}

u32 nn_gen_binding_bytes(const NnGenContext* gen, const char* name, u32 inputs) {
    if (!gen || !name) return 0;
    u32 t = nn_find_binding(inputs ? &gen->ctx->plan->inputs : &gen->ctx->plan->outputs, name);
    return t == NN_NONE ? 0 : gen->tensors[t].bytes;
}

// ---- Steps ----

u32 nn_gen_step_begin(NnGenContext* gen) {
    if (!gen) return 0;
    gen->running = 0;
    if (!gen->specialized) {
        QV_LOG_ERROR("nn", "nn_gen: step before specialize");
        return 0;
    }
    const NnContext* ctx = gen->ctx;
    if (!nn_check_bound(ctx, &ctx->plan->inputs, "input") || !nn_check_bound(ctx, &ctx->plan->outputs, "output"))
        return 0;
    // A buffer bound at an earlier specialization stays in force only while its size still fits:
    // a cache that grew since would be written past its end.
    const NnIoBinding* lists[2] = {ctx->inputs, ctx->outputs};
    u32 counts[2] = {ctx->input_count, ctx->output_count};
    for (u32 l = 0; l < 2; l++)
        for (u32 i = 0; i < counts[l]; i++) {
            u32 t = lists[l][i].tensor;
            if (gen->bound_bytes[t] != gen->tensors[t].bytes) {
                QV_LOG_ERROR("nn", "nn_gen: binding '%' holds % bytes, % at this resolution",
                             blob_string_text(&lists[l][i].name), gen->bound_bytes[t], gen->tensors[t].bytes);
                return 0;
            }
        }
    gen->cursor = 0;
    gen->running = 1;
    return 1;
}

// The run context's arguments over this context's specialized tensor records.
static NnKernelArgs nn_gen_args(const NnGenContext* gen, u32 part, u32 parts) {
    NnKernelArgs args = nn_context_args(gen->ctx, part, parts);
    args.tensors = gen->tensors;
    return args;
}

u32 nn_gen_step_tick(NnGenContext* gen, u32 max_ops) {
    if (!gen || !gen->running) return 2;
    QV_ASSERTF(max_ops != 0, "nn_gen_step_tick: max_ops of 0 never advances");
    u32 left = gen->op_count - gen->cursor;
    u32 end = gen->cursor + (max_ops < left ? max_ops : left);
    NnKernelArgs args = nn_gen_args(gen, 0, 1);
    for (u32 i = gen->cursor; i < end; i++) gen->ctx->kernels[gen->ops[i].kind](&gen->ops[i], &args);
    gen->cursor = end;
    if (end < gen->op_count) return 0;
    gen->running = 0;
    return 1;
}

static void nn_gen_run_serial(NnGenContext* gen, u32 from, u32 to, const NnKernelArgs* args) {
    for (u32 i = from; i < to; i++) gen->ctx->kernels[gen->ops[i].kind](&gen->ops[i], args);
}

u32 nn_gen_step_spmd(NnGenContext* gen) {
    if (!gen) return 2;
    ThreadContext* tc = tctx_current();
    u32 lane = tc ? tc->lane : 0, lanes = tc && tc->lanes ? tc->lanes : 1;
    // Every lane reads `running` and `cursor` before lane 0 may change them: a step without wide
    // ops runs whole on lane 0, and a lane that looked afterwards would skip the closing barrier.
    u32 running = gen->running, from = gen->cursor;
    if (lanes > 1) LANE_SYNC();
    if (!running) return 2;
    NnKernelArgs serial = nn_gen_args(gen, 0, 1), split = nn_gen_args(gen, lane, lanes);
    // Ticks may have run the first ops of this step already: those do not run again (an op that
    // adds into its own tensor would add twice).
    u32 i = from;
    for (u32 k = 0; k < gen->wide_count; k++) {
        u32 w = gen->wide_ops[k];
        if (w < from) continue;
        const NnOp* op = &gen->ops[w];
        if (lane == 0) nn_gen_run_serial(gen, i, w, &serial);
        LANE_SYNC();
        if (lane == 0) {
            u32 result = 0;
            if (gen->hook.fn) {
                const void* in0 = op->in[0] != NN_NONE ? nn_args_tensor(&serial, op->in[0]) : nullptr;
                void* out0 = op->out[0] != NN_NONE ? nn_args_tensor(&serial, op->out[0]) : nullptr;
                result = gen->hook.fn(gen->hook.user, op, in0, out0) != 0;
            }
            gen->hook_result = result;
        }
        LANE_SYNC();
        if (!gen->hook_result) gen->ctx->kernels[op->kind](op, &split);
        LANE_SYNC();
        i = w + 1;
    }
    if (lane == 0) {
        nn_gen_run_serial(gen, i, gen->op_count, &serial);
        gen->cursor = gen->op_count;
        gen->running = 0;
    }
    LANE_SYNC();
    return 1;
}

u32 nn_gen_ops_left(const NnGenContext* gen) {
    return gen && gen->running ? gen->op_count - gen->cursor : 0;
}

// ---- Queries ----

void nn_gen_set_hook(NnGenContext* gen, NnGenHook hook) {
    if (gen) gen->hook = hook;
}

u32 nn_gen_t_max(const NnGenContext* gen) {
    return gen ? gen->t_max : 0;
}

u32 nn_gen_symbol(const NnGenContext* gen, u32 index) {
    return gen && index < 3 ? gen->sym[index] : 0;
}

const NnTensorDesc* nn_gen_tensors(const NnGenContext* gen) {
    return gen ? gen->tensors : nullptr;
}

const NnOp* nn_gen_ops(const NnGenContext* gen) {
    return gen ? gen->ops : nullptr;
}

u32 nn_gen_op_count(const NnGenContext* gen) {
    return gen ? gen->op_count : 0;
}

u32 nn_gen_arena_bytes(const NnGenContext* gen) {
    return gen ? gen->ctx->arena_bytes : 0;
}
