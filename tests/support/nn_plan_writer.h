// nn_plan_writer.h: a writer of compiled neural-network plans on the blob builder, from the stored
// layout: tensors laid out one after another in the arena, weights in an inline payload, named
// bindings and generation rules. Shared by the NN tests and the NN benchmark; no test framework.
#pragma once

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/blob_asset.h"
#include "lib/nn/nn.h"

// Collects tensors, weights, ops, bindings and generation rules in plain vectors, then serializes
// them into one blob. The adders for tensors, weights and ops return the new entry's index, and
// later calls name entries by that index, so a tensor or weight is added before the op, view or
// binding that uses it. Tensor data gets only an arena offset, while weight bytes are copied into
// the payload. Nothing is written to a blob until build(), which reads the members without
// changing them, so a caller can still set fields such as gen_t_max directly up to that point.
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
        // Rounds up to a multiple of 16: after a single 4-byte tensor, (4 + 15) & ~15 puts the
        // next one at 16. arena_bytes itself stays at the unpadded end.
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
    // Takes no arena space: arena_bytes is unchanged and the place is given by parent and offset.
    // A root is told apart by NN_NONE as its alias_parent.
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
        // The resize also zero-fills the alignment gap, so the payload's bytes are deterministic:
        // a 20-byte weight followed by another leaves bytes 20 to 31 zero.
        payload.resize(w.payload_offset + bytes);
        if (bytes) memcpy(payload.data() + w.payload_offset, data, bytes);
        weights.push_back(w);
        return (u32)weights.size() - 1;
    }
    u32 weight_f32(const std::vector<f32>& v) { return weight(v.data(), (u32)(v.size() * 4)); }
    u32 op(u32 kind, std::vector<u32> in, std::vector<u32> out, std::vector<u32> w, std::vector<u32> attr) {
        NnOp o;
        // Input, output and weight slots that the lists don't fill keep all bits set, since 0 is a
        // valid index.
        memset(&o, 0xFF, sizeof o);
        o.kind = kind;
        for (u32 i = 0; i < in.size(); i++) o.in[i] = in[i];
        for (u32 i = 0; i < out.size(); i++) o.out[i] = out[i];
        for (u32 i = 0; i < w.size(); i++) o.weight[i] = w[i];
        // Attributes differ from the slots: missing words become 0, and words past the eleventh
        // are dropped.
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
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!payload.empty()) memcpy(p, payload.data(), payload.size());
        blob_builder_add_fixup(&b, &g->weights_inline_offset, at);
        blob_write_header(&g->header, &b, "NnGraphBlobAsset");
        return finish(&b);
    }

    // A finished builder's bytes, 8-byte aligned; ends the builder.
    static std::vector<u64> finish(BlobBuilder* b) {
        // Rounds up to whole words, so 20 bytes give 3 words with a zeroed tail. The size has to
        // be read before the builder is ended.
        std::vector<u64> out((b->size + 7) / 8);
        blob_builder_finish_into(b, out.data());
        blob_builder_end(b);
        return out;
    }
};
