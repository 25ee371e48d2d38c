// nn.h: the neural-network runtime's compiled plans and the run context that executes them on the
// CPU. A plan (NnGraphBlobAsset) is one blob read in place: a flat op list run strictly in order,
// the tensors the ops read and write (in one arena of fixed size, or in caller buffers bound by
// name) and the weights in a payload inside the same blob. nn_context_create checks the whole plan
// against the blob's length once, so that no tick and no kernel ever checks an index again; runs
// then advance a bounded number of ops per tick, on the calling lane or split across its lane group.
// Callers: the voice-activity detector, the generation driver and the speech pipeline, on whatever
// lane they run; the asset system hands out plans as loaded.
// Threads: a context is used by one caller at a time. nn_run_tick_spmd is entered by every lane of
// the caller's lane group with the same arguments; the group's first lane schedules, all lanes run
// parts through the task queue, every lane returns the same result.
// Errors: a refused plan, binding or run start logs one ERROR line under the tag "nn" (messages
// begin "nn: ") and gives null or 0; ticks on a null or finished context give 2. Missing plan or
// allocator and a max_ops of 0 are broken invariants (assertions).
// Never: writes to the plan, follows the external weights reference, takes a lock, starts a thread,
// or allocates during a tick.
#pragma once

#include <stddef.h>

#include "lib/base.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/multicore_runtime.h"

// ---- Plan records (stored layout; every integer little-endian) ----

#define NN_PLAN_FORMAT_VERSION 18u
#define NN_NONE 0xFFFFFFFFu  // an empty in, out or weight slot; a root tensor's alias_parent
#define NN_PLAN_FLAG_EXTERNAL_WEIGHTS 1u

enum NnDtype {
    NN_DTYPE_F32 = 0,
    NN_DTYPE_I32 = 1,
    NN_DTYPE_I64 = 2,
    NN_DTYPE_F16 = 3,
    NN_DTYPE_I8 = 4,
    NN_DTYPE_U8 = 5,
    NN_DTYPE_COUNT = 6,
};

enum NnWeightLayout {
    NN_LAYOUT_ROW_MAJOR = 0,
    NN_LAYOUT_K_OCPAD4 = 1,
    NN_LAYOUT_IN_GATE = 2,
};

enum NnOpKind {
    NN_OP_NONE = 0,
    NN_OP_CONV1D = 1,
    NN_OP_PAD1D = 2,
    NN_OP_IM2COL1D = 3,
    NN_OP_MUL = 4,
    NN_OP_ADD = 5,
    NN_OP_SQRT = 6,
    NN_OP_RELU = 7,
    NN_OP_SIGMOID = 8,
    NN_OP_LSTM_CELL = 9,
    NN_OP_REDUCE_MEAN = 10,
    NN_OP_REDUCE_SUM = 11,
    NN_OP_REDUCE_MAX = 12,
    NN_OP_REDUCE_MIN = 13,
    NN_OP_CONCAT = 14,
    NN_OP_COPY = 15,
    NN_OP_SUB = 16,
    NN_OP_DIV = 17,
    NN_OP_MIN = 18,
    NN_OP_MAX = 19,
    NN_OP_POW = 20,
    NN_OP_NEG = 21,
    NN_OP_ABS = 22,
    NN_OP_EXP = 23,
    NN_OP_LOG = 24,
    NN_OP_TANH = 25,
    NN_OP_ERF = 26,
    NN_OP_FLOOR = 27,
    NN_OP_CEIL = 28,
    NN_OP_RECIPROCAL = 29,
    NN_OP_CLIP = 30,
    NN_OP_TRANSPOSE = 31,
    NN_OP_IM2COL2D = 32,
    NN_OP_CONV2D_DW = 33,
    NN_OP_CONV2D_DW_NHWC = 34,
    NN_OP_LAYERNORM = 35,
    NN_OP_LOGSOFTMAX = 36,
    NN_OP_GATHER = 37,
    NN_OP_MAXPOOL2D = 38,
    NN_OP_AVGPOOL2D = 39,
    NN_OP_MATMUL = 40,
    NN_OP_SOFTMAX = 41,
    NN_OP_ATTENTION = 42,
    NN_OP_GELU = 43,
    NN_OP_COPY_STRIDED = 44,
    NN_OP_EXPAND = 45,
    NN_OP_COUNT = 46,
};

// 208 bytes, 8-byte aligned, at offset 0 of the blob. `weights` is a BlobAssetRef stored at offset
// 180, where its u64 cannot be naturally aligned: it is kept as bytes and read through a copy
// (nn_plan_weights_ref). This runtime refuses external weights and never follows it.
struct NnGraphBlobAsset {
    BlobAssetHeader header;
    u32 format_version;  // NN_PLAN_FORMAT_VERSION
    u32 arena_bytes;
    u32 arena_align;  // what the writer assumed; the arena is always 16-byte aligned
    u32 weights_bytes;
    u32 flags;             // NN_PLAN_FLAG_EXTERNAL_WEIGHTS; no other bit is read
    BlobPtr tensors;       // NnTensorDesc, index = tensor id
    BlobPtr weight_descs;  // NnWeightDesc, index = weight id
    BlobPtr ops;           // NnOp, in execution order
    BlobPtr inputs;        // NnIoBinding
    BlobPtr outputs;       // NnIoBinding
    BlobPtr gen_fields;    // NnGenField, read by the generation driver only
    u32 gen_t_max;
    u32 _gen_pad;
    u8 weights[24];             // BlobAssetRef
    i32 weights_inline_offset;  // payload at (address of this field) + this value
};
static_assert(sizeof(NnGraphBlobAsset) == 208 && alignof(NnGraphBlobAsset) == 8, "NnGraphBlobAsset layout");
static_assert(offsetof(NnGraphBlobAsset, format_version) == 56 && offsetof(NnGraphBlobAsset, arena_bytes) == 60 &&
                  offsetof(NnGraphBlobAsset, arena_align) == 64 && offsetof(NnGraphBlobAsset, weights_bytes) == 68 &&
                  offsetof(NnGraphBlobAsset, flags) == 72 && offsetof(NnGraphBlobAsset, tensors) == 76 &&
                  offsetof(NnGraphBlobAsset, weight_descs) == 92 && offsetof(NnGraphBlobAsset, ops) == 108 &&
                  offsetof(NnGraphBlobAsset, inputs) == 124 && offsetof(NnGraphBlobAsset, outputs) == 140 &&
                  offsetof(NnGraphBlobAsset, gen_fields) == 156 && offsetof(NnGraphBlobAsset, gen_t_max) == 172 &&
                  offsetof(NnGraphBlobAsset, _gen_pad) == 176 && offsetof(NnGraphBlobAsset, weights) == 180 &&
                  offsetof(NnGraphBlobAsset, weights_inline_offset) == 204,
              "NnGraphBlobAsset layout");

// A root owns storage (arena range or bound buffer); a view aliases its parent at alias_offset.
struct NnTensorDesc {
    u32 arena_offset;
    u32 bytes;
    u32 dtype;  // NnDtype
    u32 rank;
    u32 dims[4];       // outermost first
    u32 alias_parent;  // NN_NONE for a root
    u32 alias_offset;
};
static_assert(sizeof(NnTensorDesc) == 40 && offsetof(NnTensorDesc, bytes) == 4 && offsetof(NnTensorDesc, dtype) == 8 &&
                  offsetof(NnTensorDesc, rank) == 12 && offsetof(NnTensorDesc, dims) == 16 &&
                  offsetof(NnTensorDesc, alias_parent) == 32 && offsetof(NnTensorDesc, alias_offset) == 36,
              "NnTensorDesc layout");

// Only payload_offset, bytes and dtype are read here; the rest is the plan producer's.
struct NnWeightDesc {
    u32 payload_offset;
    u32 bytes;
    u32 dtype;   // NnDtype
    u32 layout;  // NnWeightLayout
    u32 dims[4];
    f32 scale;
    i32 zero_point;
};
static_assert(sizeof(NnWeightDesc) == 40 && offsetof(NnWeightDesc, bytes) == 4 && offsetof(NnWeightDesc, dtype) == 8 &&
                  offsetof(NnWeightDesc, layout) == 12 && offsetof(NnWeightDesc, dims) == 16 &&
                  offsetof(NnWeightDesc, scale) == 32 && offsetof(NnWeightDesc, zero_point) == 36,
              "NnWeightDesc layout");

struct NnOp {
    u32 kind;  // NnOpKind
    u32 in[3];
    u32 out[2];
    u32 weight[2];
    u32 attr[11];  // per kind: counts and flags, or f32 bit patterns
};
static_assert(sizeof(NnOp) == 76 && offsetof(NnOp, in) == 4 && offsetof(NnOp, out) == 16 &&
                  offsetof(NnOp, weight) == 24 && offsetof(NnOp, attr) == 32,
              "NnOp layout");

// A named root tensor; the name is zero-terminated in the blob.
struct NnIoBinding {
    StringBlob name;
    u32 tensor;
    u32 _pad;
};
static_assert(sizeof(NnIoBinding) == 16 && offsetof(NnIoBinding, tensor) == 8 && offsetof(NnIoBinding, _pad) == 12,
              "NnIoBinding layout");

struct NnGenExtent {
    i32 mul;
    i32 add;
    u32 sym;
};
static_assert(sizeof(NnGenExtent) == 12 && offsetof(NnGenExtent, add) == 4 && offsetof(NnGenExtent, sym) == 8,
              "NnGenExtent layout");

struct NnGenField {
    u32 target;  // 0 a tensor record, 1 an op record
    u32 index;
    u32 field;
    u32 _pad;
    NnGenExtent extent;
};
static_assert(sizeof(NnGenField) == 28 && offsetof(NnGenField, index) == 4 && offsetof(NnGenField, field) == 8 &&
                  offsetof(NnGenField, extent) == 16,
              "NnGenField layout");

// The plan compiler's settings, cooked beside the model it describes; this runtime reads neither.
struct NnDimBinding {
    StringBlob name;
    i32 dims[8];
    u32 rank;
    u32 dtype;
    u32 pinned;
    u32 sym_dims;
    i64 pinned_i64;
};
static_assert(sizeof(NnDimBinding) == 64 && alignof(NnDimBinding) == 8 && offsetof(NnDimBinding, dims) == 8 &&
                  offsetof(NnDimBinding, rank) == 40 && offsetof(NnDimBinding, dtype) == 44 &&
                  offsetof(NnDimBinding, pinned) == 48 && offsetof(NnDimBinding, sym_dims) == 52 &&
                  offsetof(NnDimBinding, pinned_i64) == 56,
              "NnDimBinding layout");

struct NnModelSourceBlobAsset {
    BlobAssetHeader header;
    StringBlob source;
    u32 opset_expected;
    u32 gen_t_max;
    u32 sweep[4];
    u32 sweep_count;
    u32 weights_f16;
    u32 fuse_attention;
    BlobPtr keep_outputs;  // StringBlob
    BlobPtr inputs;        // NnDimBinding
};
static_assert(sizeof(NnModelSourceBlobAsset) == 136 && alignof(NnModelSourceBlobAsset) == 8 &&
                  offsetof(NnModelSourceBlobAsset, source) == 56 &&
                  offsetof(NnModelSourceBlobAsset, opset_expected) == 64 &&
                  offsetof(NnModelSourceBlobAsset, gen_t_max) == 68 && offsetof(NnModelSourceBlobAsset, sweep) == 72 &&
                  offsetof(NnModelSourceBlobAsset, sweep_count) == 88 &&
                  offsetof(NnModelSourceBlobAsset, weights_f16) == 92 &&
                  offsetof(NnModelSourceBlobAsset, fuse_attention) == 96 &&
                  offsetof(NnModelSourceBlobAsset, keep_outputs) == 100 &&
                  offsetof(NnModelSourceBlobAsset, inputs) == 116,
              "NnModelSourceBlobAsset layout");

// The reflection descriptors of NnModelSourceBlobAsset and NnDimBinding, for the engine's type
// table (the data library's type_table_register).
struct TypeDesc;
const TypeDesc* const* nn_type_descs(u32* count);

// The external weights reference, copied out of its unaligned place.
BlobAssetRef nn_plan_weights_ref(const NnGraphBlobAsset* plan);

// ---- Run context ----

struct NnContext;

struct NnKernelArgs {
    u8* arena;
    const u8* weights;
    const NnTensorDesc* tensors;
    const NnWeightDesc* weight_descs;
    void* const* bound;
    u32 part;   // this call computes part `part` of `parts`
    u32 parts;  // 1 on the single-lane path
};

typedef void NnKernelFn(const NnOp* op, const NnKernelArgs* args);

struct NnOpTask {
    NnContext* ctx;
    u32 op;
    u32 part;
    u32 parts;
};

struct NnContextDesc {
    const void* plan;  // the plan's bytes, read in place; valid and unchanged for the context's life
    u64 plan_bytes;    // the blob's length: every offset in the plan is checked against it
    Allocator* alloc;  // every block of the context comes from it and returns to it
};

struct NnContext {
    NnKernelFn* const* kernels;  // the table of the CPU level found at creation
    const NnGraphBlobAsset* plan;
    Allocator* alloc;  // points at alloc_copy
    u8* arena;         // arena_bytes, 16-byte aligned, zero-filled at creation, never cleared after
    u32 arena_bytes;
    const u8* weights;
    const NnTensorDesc* tensors;
    const NnWeightDesc* weight_descs;
    const NnOp* ops;
    u32 op_count;
    u32 tensor_count;
    void** bound;  // one per tensor id
    MCRTaskQueue queue;
    NnOpTask* tasks;
    u32 task_capacity;
    u32 queue_ready;
    u32 cursor;
    u32 running;
    u32 edge_capacity;  // dependency edges the queue holds
    u32 window_end;     // the op after the last one scheduled by this multi-lane tick
    const NnIoBinding* inputs;
    const NnIoBinding* outputs;
    u32 input_count;
    u32 output_count;
    Allocator alloc_copy;
};

// Null after one ERROR line when the plan is refused; nothing is left allocated then.
NnContext* nn_context_create(const NnContextDesc* desc);
void nn_context_destroy(NnContext* ctx);

// 1 bound, 0 refused (no such name, or a size other than the tensor's bytes; the earlier buffer
// stays bound). The buffer must stay valid for every tick run while it is bound.
u32 nn_bind_input(NnContext* ctx, const char* name, void* buffer, u32 bytes);
u32 nn_bind_output(NnContext* ctx, const char* name, void* buffer, u32 bytes);
// bytes of the tensor behind the input (inputs non-zero) or output binding; 0 when none.
u32 nn_binding_bytes(const NnContext* ctx, const char* name, u32 inputs);

// 1 when every input and output binding has a buffer (cursor 0, running); else 0 after one line.
u32 nn_run_begin(NnContext* ctx);
// 0 ops remain, 1 the run finished with this call, 2 the context is null or not running.
u32 nn_run_tick(NnContext* ctx, u32 max_ops);
// The same, entered by every lane of the caller's lane group; ops are split into parts that all
// lanes run. A group of one lane is exactly nn_run_tick. The caller separates nn_run_begin from
// the lanes' entry by a barrier of its own. A window holds at most 65,535 tasks (the queue's
// handles are 16-bit): a longer one stops early and the tick returns 0.
u32 nn_run_tick_spmd(NnContext* ctx, u32 max_ops);
u32 nn_run_remaining(const NnContext* ctx);

u32 nn_op_count(const NnContext* ctx);
u32 nn_context_arena_bytes(const NnContext* ctx);
u32 nn_input_dtype(const NnContext* ctx, const char* name);
u32 nn_op_kind_at(const NnContext* ctx, u32 op);
const char* nn_op_kind_name(u32 kind);
// Data and element count (bytes / 4) of an f32 tensor; null and 0 for another dtype or a bad id.
f32* nn_tensor_f32(NnContext* ctx, u32 tensor, u32* count);

// The tensor of the first binding whose name equals `name`; NN_NONE when none. The list must be a
// validated plan's.
u32 nn_find_binding(const BlobPtr* list, const char* name);
// 1 when every binding of the list has a buffer; else 0 after "nn: % '%' is not bound".
u32 nn_check_bound(const NnContext* ctx, const BlobPtr* list, const char* word);
// Parts an op is split into for `lanes` lanes (1 for small ops and for the kinds never split).
u32 nn_op_parts(const NnOp* op, const NnTensorDesc* tensors, u32 lanes);

// ---- Kernel helpers (the kernel convention) ----

// [begin, end) of n work items for this call, begin in the low 32 bits, end in the high.
u64 nn_args_range(const NnKernelArgs* args, u32 n);
static inline u8* nn_args_tensor(const NnKernelArgs* args, u32 t) {
    u64 offset = 0;
    const NnTensorDesc* d = &args->tensors[t];
    while (d->alias_parent != NN_NONE) {
        offset += d->alias_offset;
        t = d->alias_parent;
        d = &args->tensors[t];
    }
    u8* base = args->bound[t] ? (u8*)args->bound[t] : args->arena + d->arena_offset;
    return base + offset;
}
static inline const u8* nn_args_weight(const NnKernelArgs* args, u32 w) {
    return args->weights + args->weight_descs[w].payload_offset;
}
static inline u32 nn_args_f32_count(const NnKernelArgs* args, u32 t) {
    return args->tensors[t].bytes / 4;
}
// The operand index of output element i under a broadcast mode: 0 i, 1 0, 2 i mod inner, 3 i / inner.
static inline u64 nn_bcast_index(u64 i, u32 mode, u32 inner) {
    switch (mode) {
        case 0:
            return i;
        case 1:
            return 0;
        case 2:
            return i % inner;
        default:
            return i / inner;
    }
}

// ---- Kernel tables (one per CPU level, built from one source) ----

// The table for a level (0 sse42, 1 avx, 2 avx2); entries of kinds without a kernel are null.
NnKernelFn* const* nn_kernel_table_for(i32 level);
// Four lanes of the kernels' polynomial exponential, through the given level's build.
void nn_exp4_at(i32 level, const f32 in[4], f32 out[4]);
// Exact IEEE 754 half to single conversion.
f32 nn_f16_to_f32(u16 h);
