// nn_plan.cpp: the compiled plan's reading rules: every array, name and payload inside the blob,
// every slot naming an existing tensor or weight, tensors inside the arena or their root, and each
// op's attributes agreeing with the sizes of the tensors and weights it reads and writes.
#include <string.h>

#include "lib/fmt.h"
#include "lib/nn/internal/nn_plan_check.h"
#include "os/os_log.h"

// Checks a compiled plan blob and fills a view whose pointers lead into that blob. nn_plan_check
// drives the other checks in an order where later ones lean on earlier ones: record length,
// alignment and version, then the op, tensor and weight records, then the slots and shapes of each
// op, then the bindings, whose marks the tensor check reads, and last the weight payload. The
// first failure logs an ERROR line and ends the check with 0. nn_find_binding has no way to report
// a malformed blob, so it belongs after a successful check.
BlobAssetRef nn_plan_weights_ref(const NnGraphBlobAsset* plan) {
    BlobAssetRef ref;
    memcpy(&ref, plan->weights, sizeof ref);
    return ref;
}

// The table is indexed by kind, so its order must follow the op enumeration. The array is sized by
// NN_OP_COUNT: a name left out would shift the later ones and leave a null pointer at the end.
const char* nn_op_kind_name(u32 kind) {
    static const char* const names[NN_OP_COUNT] = {
        "none",      "conv1d",     "pad1d",        "im2col1d",    "mul",        "add",        "sqrt",
        "relu",      "sigmoid",    "lstm_cell",    "reduce_mean", "reduce_sum", "reduce_max", "reduce_min",
        "concat",    "copy",       "sub",          "div",         "min",        "max",        "pow",
        "neg",       "abs",        "exp",          "log",         "tanh",       "erf",        "floor",
        "ceil",      "reciprocal", "clip",         "transpose",   "im2col2d",   "conv2d_dw",  "conv2d_dw_nhwc",
        "layernorm", "logsoftmax", "gather",       "maxpool2d",   "avgpool2d",  "matmul",     "softmax",
        "attention", "gelu",       "copy_strided", "expand"};
    return kind < NN_OP_COUNT ? names[kind] : "?";
}

u32 nn_find_binding(const BlobPtr* list, const char* name) {
    // The list's size is in bytes. An empty list gives a count of 0, so the loop never touches b
    // and the result is NN_NONE.
    u32 count = list->size ? list->size / (u32)sizeof(NnIoBinding) : 0;
    const NnIoBinding* b =
        (const NnIoBinding*)blob_ptr_get(list, sizeof(NnIoBinding), blob_type_hash("NnIoBinding"), "NnIoBinding");
    // The first match wins when two bindings share a name.
    for (u32 i = 0; i < count; i++)
        if (strcmp(blob_string_text(&b[i].name), name) == 0) return b[i].tensor;
    return NN_NONE;
}

// ---- Checks ----

static u32 nn_check_op(const NnPlanView* v, const NnOp* op, u32 i, NnKernelFn* const* baseline) {
    // The range test must come first, since the kind indexes the kernel table; a null entry there
    // means the kind has no kernel.
    if (op->kind >= NN_OP_COUNT || !baseline[op->kind]) {
        QV_LOG_ERROR("nn", "nn: plan op % has kind % with no kernel in this build", i, op->kind);
        return 0;
    }
    // NN_NONE marks an unused slot and passes here; whether an op may leave that slot empty is not
    // decided by these range tests.
    for (u32 k = 0; k < 3; k++)
        if (op->in[k] != NN_NONE && op->in[k] >= v->tensor_count) {
            QV_LOG_ERROR("nn", "nn: op % input % is tensor % of %", i, k, op->in[k], v->tensor_count);
            return 0;
        }
    for (u32 k = 0; k < 2; k++)
        if (op->out[k] != NN_NONE && op->out[k] >= v->tensor_count) {
            QV_LOG_ERROR("nn", "nn: op % output % is tensor % of %", i, k, op->out[k], v->tensor_count);
            return 0;
        }
    for (u32 k = 0; k < 2; k++)
        if (op->weight[k] != NN_NONE && op->weight[k] >= v->weight_count) {
            QV_LOG_ERROR("nn", "nn: op % weight % is % of %", i, k, op->weight[k], v->weight_count);
            return 0;
        }
    // The shape check comes last so that every slot it follows is either NN_NONE or a valid index.
    // The view's weights pointer is still null at this point, so it can work from records but not
    // from weight values.
    return nn_plan_check_op_shapes(v, op, i);
}

// Fetches one array field of the plan record, refusing it when it leaves the blob or is mistyped.
static const void* nn_plan_array(const NnContextDesc* desc, const BlobPtr* field, const char* field_name, u32 type_size,
                                 const char* type_name, u32* count, u32* ok) {
    const char* error = nullptr;
    const void* at = blob_array_checked(desc->plan, desc->plan_bytes, field, type_size, type_name, count, &error);
    if (error) {
        // ok is only ever cleared here, never set, so the caller sets it to 1 once and can carry
        // it through several fetches.
        QV_LOG_ERROR("nn", "nn: plan field % (% of % bytes): %", field_name, type_name, type_size, error);
        *ok = 0;
    }
    return at;
}

static u32 nn_check_bindings(const NnContextDesc* desc, const NnIoBinding* list, u32 count, const char* word,
                             const NnPlanView* v, u8* marks) {
    u32 tensor_count = v->tensor_count;
    for (u32 j = 0; j < count; j++) {
        const char* error = nullptr;
        u32 len;
        blob_string_checked(desc->plan, desc->plan_bytes, &list[j].name, &len, &error);
        if (error) {
            QV_LOG_ERROR("nn", "nn: % binding % name: %", word, j, error);
            return 0;
        }
        // This range test has to precede the alias test below, which indexes the tensor array with
        // the same number.
        if (list[j].tensor >= tensor_count) {
            QV_LOG_ERROR("nn", "nn: % binding % names tensor % of %", word, j, list[j].tensor, tensor_count);
            return 0;
        }
        // The kernels reach a view's bytes through its root, never through a buffer bound to the
        // view itself: a named view would take a caller's buffer and never read or write it.
        if (v->tensors[list[j].tensor].alias_parent != NN_NONE) {
            QV_LOG_ERROR("nn", "nn: % binding % names tensor %, a view of tensor %; bindings name roots", word, j,
                         list[j].tensor, v->tensors[list[j].tensor].alias_parent);
            return 0;
        }
        // The mark exempts this tensor from the arena bound in nn_check_tensors. A tensor named by
        // several bindings, or as both input and output, just sets it again.
        marks[list[j].tensor] = 1;
    }
    return 1;
}

static u32 nn_check_tensors(const NnGraphBlobAsset* plan, const NnPlanView* v, const u8* marks) {
    for (u32 t = 0; t < v->tensor_count; t++) {
        const NnTensorDesc* d = &v->tensors[t];
        if (d->dtype >= NN_DTYPE_COUNT) {
            QV_LOG_ERROR("nn", "nn: tensor % has dtype %", t, d->dtype);
            return 0;
        }
        if (d->alias_parent == NN_NONE) {
            if ((d->arena_offset & 3) != 0) {
                QV_LOG_ERROR("nn", "nn: tensor % starts at arena offset %, not a multiple of 4", t, d->arena_offset);
                return 0;
            }
            // The sum is taken in 64 bits: offset 4294967292 plus 8 bytes would wrap to 4 in 32
            // bits and pass. A bound tensor skips the bound because its bytes come from the
            // caller's buffer, though its offset must still be a multiple of 4.
            u64 end = (u64)d->arena_offset + d->bytes;
            if (!marks[t] && end > plan->arena_bytes) {
                QV_LOG_ERROR("nn", "nn: tensor % ends at % past a % byte arena", t, end, plan->arena_bytes);
                return 0;
            }
            continue;
        }
        u64 offset = 0;
        u32 at = t, steps = 0;
        // Follows the view up to its root, adding the offsets. A 32 byte view at offset 16 of a
        // parent that sits at offset 64 of the root ends at 16 + 64 + 32 = 112, so the root needs
        // at least 112 bytes. Each parent index is tested before it becomes the next position.
        while (v->tensors[at].alias_parent != NN_NONE) {
            const NnTensorDesc* link = &v->tensors[at];
            if ((link->alias_offset & 3) != 0) {
                QV_LOG_ERROR("nn", "nn: tensor % is a view at offset %, not a multiple of 4", at, link->alias_offset);
                return 0;
            }
            if (link->alias_parent >= v->tensor_count) {
                QV_LOG_ERROR("nn", "nn: tensor % aliases % of %", at, link->alias_parent, v->tensor_count);
                return 0;
            }
            // A chain without a repeat has fewer links than there are tensors, so more steps than
            // tensors proves a cycle. With 3 tensors, one that aliases itself is refused on step
            // 4.
            if (++steps > v->tensor_count) {
                QV_LOG_ERROR("nn", "nn: tensor % is in an alias cycle", t);
                return 0;
            }
            offset += link->alias_offset;
            at = link->alias_parent;
        }
        const NnTensorDesc* root = &v->tensors[at];
        // Only the root's size bounds the view; the sizes of parents in between are not compared.
        // The root's own place in the arena is tested on its own turn in the outer loop.
        if (offset + d->bytes > root->bytes) {
            QV_LOG_ERROR("nn", "nn: tensor % is a % byte view at offset % of a % byte root", t, d->bytes, offset,
                         root->bytes);
            return 0;
        }
    }
    return 1;
}

static u32 nn_check_weights(const NnContextDesc* desc, const NnGraphBlobAsset* plan, NnPlanView* v) {
    // The payload lies inside the blob, 4-byte aligned like every array of the plan.
    i64 start = (i64)offsetof(NnGraphBlobAsset, weights_inline_offset) + plan->weights_inline_offset;
    // The stored offset counts from the field itself, not from the start of the blob: a field at
    // byte 100 holding 28 puts the payload at byte 128. The negative test comes first, so the cast
    // to u64 cannot turn a negative start into a huge one.
    if (start < 0 || (u64)start + plan->weights_bytes > desc->plan_bytes || (start & 3) != 0) {
        QV_LOG_ERROR("nn", "nn: plan weights_inline_offset % puts a % byte payload at byte % of a % byte plan",
                     plan->weights_inline_offset, plan->weights_bytes, start, desc->plan_bytes);
        return 0;
    }
    v->weights = (const u8*)desc->plan + start;
    for (u32 w = 0; w < v->weight_count; w++) {
        const NnWeightDesc* d = &v->weight_descs[w];
        if (d->dtype >= NN_DTYPE_COUNT) {
            QV_LOG_ERROR("nn", "nn: weight % has dtype %", w, d->dtype);
            return 0;
        }
        // F16 is tested first so it gets 2 wherever it sits in the enumeration. The second test
        // relies on every type from NN_DTYPE_I8 onward having single-byte alignment; a wider type
        // added after it would need a case of its own. An F16 weight at offset 6 passes, a 4-byte
        // one is refused.
        u32 align = d->dtype == NN_DTYPE_F16 ? 2 : d->dtype >= NN_DTYPE_I8 ? 1 : 4;
        if (d->payload_offset % align != 0) {
            QV_LOG_ERROR("nn", "nn: weight % starts at payload offset %, not a multiple of %", w, d->payload_offset,
                         align);
            return 0;
        }
        u64 end = (u64)d->payload_offset + d->bytes;
        if (end > plan->weights_bytes) {
            QV_LOG_ERROR("nn", "nn: weight % ends at % past a % byte payload", w, end, plan->weights_bytes);
            return 0;
        }
    }
    return 1;
}

// The view borrows the plan's bytes, so they must stay in place as long as it is used. A refusal
// can leave the view partly filled; its contents count only when the result is 1.
u32 nn_plan_check(const NnContextDesc* desc, NnPlanView* v) {
    memset(v, 0, sizeof *v);
    if (desc->plan_bytes < sizeof(NnGraphBlobAsset)) {
        QV_LOG_ERROR("nn", "nn: plan of % bytes is shorter than its % byte record", desc->plan_bytes,
                     (u32)sizeof(NnGraphBlobAsset));
        return 0;
    }
    // The record is read in place through a cast pointer, and the offset alignment tests further
    // on carry over to real addresses only if the blob itself starts aligned.
    if (((uintptr_t)desc->plan & 7) != 0) {
        QV_LOG_ERROR("nn", "nn: plan bytes at % are not 8-byte aligned", fmt_arg_hex((uintptr_t)desc->plan));
        return 0;
    }
    const NnGraphBlobAsset* plan = (const NnGraphBlobAsset*)desc->plan;
    if (plan->format_version != NN_PLAN_FORMAT_VERSION) {
        QV_LOG_ERROR("nn", "nn: plan format version %, this build understands %", plan->format_version,
                     NN_PLAN_FORMAT_VERSION);
        return 0;
    }
    if (plan->flags & NN_PLAN_FLAG_EXTERNAL_WEIGHTS) {
        QV_LOG_ERROR("nn", "nn: plan declares external weights, which this build does not support");
        return 0;
    }
    u32 ok = 1;
    v->ops = (const NnOp*)nn_plan_array(desc, &plan->ops, "ops", sizeof(NnOp), "NnOp", &v->op_count, &ok);
    if (ok)
        v->tensors = (const NnTensorDesc*)nn_plan_array(desc, &plan->tensors, "tensors", sizeof(NnTensorDesc),
                                                        "NnTensorDesc", &v->tensor_count, &ok);
    if (ok)
        v->weight_descs = (const NnWeightDesc*)nn_plan_array(
            desc, &plan->weight_descs, "weight_descs", sizeof(NnWeightDesc), "NnWeightDesc", &v->weight_count, &ok);
    if (!ok) return 0;
    // Kinds are tested against the level 0 table, so acceptance of a plan does not depend on the
    // CPU it is loaded on.
    NnKernelFn* const* baseline = nn_kernel_table_for(0);
    for (u32 i = 0; i < v->op_count; i++)
        if (!nn_check_op(v, &v->ops[i], i, baseline)) return 0;
    v->inputs = (const NnIoBinding*)nn_plan_array(desc, &plan->inputs, "inputs", sizeof(NnIoBinding), "NnIoBinding",
                                                  &v->input_count, &ok);
    if (ok)
        v->outputs = (const NnIoBinding*)nn_plan_array(desc, &plan->outputs, "outputs", sizeof(NnIoBinding),
                                                       "NnIoBinding", &v->output_count, &ok);
    if (!ok) return 0;
    // At least one byte is requested, so a plan without tensors does not ask for an empty block,
    // where a null result would read as lack of memory.
    u32 mark_count = v->tensor_count ? v->tensor_count : 1;
    u8* marks = (u8*)desc->alloc->alloc(desc->alloc->user, mark_count, 16, 1);
    if (!marks) {
        QV_LOG_ERROR("nn", "nn: no memory for the % tensor marks of the plan check", mark_count);
        return 0;
    }
    // Both binding lists must be marked before the tensor check reads the marks. The result is
    // kept in ok rather than returned at once, so the marks are freed on failure too.
    ok = nn_check_bindings(desc, v->inputs, v->input_count, "input", v, marks) &&
         nn_check_bindings(desc, v->outputs, v->output_count, "output", v, marks) && nn_check_tensors(plan, v, marks);
    desc->alloc->free(desc->alloc->user, marks);
    return ok && nn_check_weights(desc, plan, v);
}
