// nn_gen.h: the generation context, which runs a step plan whose tensor sizes and op attributes
// follow how far generation has gone (an autoregressive decoder with key/value caches). The plan
// is laid out for the largest resolution t_max; before each step the caller specializes the
// context for three symbol values (symbol 0 is `past`), which rewrites the context's own copies
// of the tensor records and ops from the plan's NnGenField rules. The run context underneath
// keeps its arena, weights, bindings and kernels as built for t_max.
// Callers: the speech decoder, from one lane (ticks) or from a whole lane group (nn_gen_step_spmd).
// Threads: one caller at a time; nn_gen_step_spmd is entered by every lane of the group together
// and runs every op on lane 0 except the wide one-row matrix products, which all lanes share.
// Errors: refusals log one ERROR line under the tag "nn" (messages begin "nn_gen: ", or the run
// context's "nn: ") and give null or 0. Every specialization is checked in full, in 64 bits: a
// tensor above its t_max size, a view outside its parent, or an op whose specialized attributes
// would take its kernel past a tensor refuses the symbols, and binding and stepping are refused
// until a specialization succeeds.
// Never: owns cache memory, allocates after creation, or writes to the plan.
#pragma once

#include "lib/nn/nn.h"

struct NnGenDesc {
    const NnGraphBlobAsset* plan;  // the step plan, read in place
    u64 plan_bytes;                // the blob's length
    Allocator* alloc;
    u32 t_max;                   // 0: the plan's gen_t_max
    const NnGenField* fields;    // optional replacement for the plan's rules (with field_count)
    u32 field_count;
};

struct NnGenSymbols {
    u32 sym[3];  // sym[0] is past, below t_max
};

// The wide-op hook: non-zero when it computed the op itself (the lanes then skip it).
struct NnGenHook {
    void* user;
    int (*fn)(void* user, const NnOp* op, const void* in0, void* out0);
};

struct NnGenContext {
    NnContext* ctx;  // owned
    Allocator* alloc;
    u32 t_max;
    u32 sym[3];
    NnTensorDesc* tensors;  // specialized copies; the run context's records hold the t_max values
    u32 tensor_count;
    NnOp* ops;
    u32 op_count;
    const NnGenField* fields;  // not copied
    u32 field_count;
    u32 specialized;
    u32 cursor;
    u32 running;
    u32* wide_ops;  // ascending
    u32 wide_count;
    NnGenHook hook;
    u32 hook_result;  // published by lane 0
    u8* named;        // 1 for each tensor a binding names
    u32* bound_bytes; // the size each bound buffer was given, per tensor
};

NnGenContext* nn_gen_context_create(const NnGenDesc* desc);
void nn_gen_context_destroy(NnGenContext* gen);

// 1 when the symbols specialize every record within its t_max size and every op within its
// tensors; else 0 after one line, and the context is unspecialized. Either way a step in flight
// ends (its ticks give 2; the next nn_gen_step_begin checks the bindings again).
u32 nn_gen_specialize(NnGenContext* gen, const NnGenSymbols* symbols);
// The buffer must be the binding's specialized size.
u32 nn_gen_bind_input(NnGenContext* gen, const char* name, void* data, u32 bytes);
u32 nn_gen_bind_output(NnGenContext* gen, const char* name, void* data, u32 bytes);
u32 nn_gen_binding_bytes(const NnGenContext* gen, const char* name, u32 inputs);

u32 nn_gen_step_begin(NnGenContext* gen);
// 0 ops remain, 1 the step finished, 2 nothing to run.
u32 nn_gen_step_tick(NnGenContext* gen, u32 max_ops);
// The rest of the step (all of it unless ticks ran its first ops) on every lane of the group: 1,
// or 2 when null or not running.
u32 nn_gen_step_spmd(NnGenContext* gen);
u32 nn_gen_ops_left(const NnGenContext* gen);

void nn_gen_set_hook(NnGenContext* gen, NnGenHook hook);
u32 nn_gen_t_max(const NnGenContext* gen);
u32 nn_gen_symbol(const NnGenContext* gen, u32 index);
const NnTensorDesc* nn_gen_tensors(const NnGenContext* gen);
const NnOp* nn_gen_ops(const NnGenContext* gen);
u32 nn_gen_op_count(const NnGenContext* gen);
u32 nn_gen_arena_bytes(const NnGenContext* gen);
