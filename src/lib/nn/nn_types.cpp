// nn_types.cpp: the reflection descriptors of the plan compiler's settings records, which tools
// cook from typed text beside a model; the runtime itself reads neither record.
#include "lib/nn/nn.h"
#include "lib/type_desc.h"

// A fixed array of `count` scalars of `element_type` (no count before them).
static constexpr FieldDesc nn_fixed_array(const char* name, u32 offset, u32 count, u32 element_size,
                                          u32 element_field_type, const TypeDesc* element) {
    // The size recorded is that of the whole array, so the eight 4-byte dims below give 8 * 4 = 32
    // bytes. Nothing compares element_size with the size in `element`; the caller must keep the
    // two in step.
    FieldDesc f = field_desc(name, FIELD_TYPE_FIXED_ARRAY, offset, count * element_size, element, element_field_type);
    f.array_count = count;
    return f;
}

// N is deduced from the field table, so a new row is counted by itself, while T must be named at
// the call. The descriptor keeps a pointer to `fields`, not a copy, so the table needs static
// storage.
template <typename T, u32 N>
static constexpr TypeDesc nn_record_type(const char* name, const FieldDesc (&fields)[N]) {
    return TypeDesc{name, sizeof(T), alignof(T), N, 1, fields, type_name_hash64(name), nullptr};
}

static const TypeDesc k_nn_u32 = {"u32", 4, 4, 0, 1, nullptr, type_name_hash64("u32"), nullptr};
static const TypeDesc k_nn_i32 = {"i32", 4, 4, 0, 1, nullptr, type_name_hash64("i32"), nullptr};
// The 8 bytes here match the size given to each FIELD_TYPE_STRING row below.
static const TypeDesc k_nn_string = {"StringBlob", 8, 4, 0, 1, nullptr, type_name_hash64("StringBlob"), nullptr};

// Offsets follow the struct through offsetof, but sizes and element counts are literals: resizing
// or retyping a member means editing its row too.
static const FieldDesc k_nn_dim_fields[] = {
    field_desc("name", FIELD_TYPE_STRING, offsetof(NnDimBinding, name), 8),
    nn_fixed_array("dims", offsetof(NnDimBinding, dims), 8, 4, FIELD_TYPE_I32, &k_nn_i32),
    field_desc("rank", FIELD_TYPE_U32, offsetof(NnDimBinding, rank), 4),
    field_desc("dtype", FIELD_TYPE_U32, offsetof(NnDimBinding, dtype), 4),
    field_desc("pinned", FIELD_TYPE_B32, offsetof(NnDimBinding, pinned), 4),
    field_desc("sym_dims", FIELD_TYPE_U32, offsetof(NnDimBinding, sym_dims), 4),
    field_desc("pinned_i64", FIELD_TYPE_I64, offsetof(NnDimBinding, pinned_i64), 8),
};
static const TypeDesc k_nn_dim_binding = nn_record_type<NnDimBinding>("NnDimBinding", k_nn_dim_fields);

// The header row has a literal offset of 0, so the header must stay the first member. For the two
// FIELD_TYPE_ARRAY rows, 16 is the size of the member inside the record; the element layout comes
// from the descriptor after it.
static const FieldDesc k_nn_source_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("source", FIELD_TYPE_STRING, offsetof(NnModelSourceBlobAsset, source), 8),
    field_desc("opset_expected", FIELD_TYPE_U32, offsetof(NnModelSourceBlobAsset, opset_expected), 4),
    field_desc("gen_t_max", FIELD_TYPE_U32, offsetof(NnModelSourceBlobAsset, gen_t_max), 4),
    nn_fixed_array("sweep", offsetof(NnModelSourceBlobAsset, sweep), 4, 4, FIELD_TYPE_U32, &k_nn_u32),
    field_desc("sweep_count", FIELD_TYPE_U32, offsetof(NnModelSourceBlobAsset, sweep_count), 4),
    field_desc("weights_f16", FIELD_TYPE_U32, offsetof(NnModelSourceBlobAsset, weights_f16), 4),
    field_desc("fuse_attention", FIELD_TYPE_U32, offsetof(NnModelSourceBlobAsset, fuse_attention), 4),
    field_desc("keep_outputs", FIELD_TYPE_ARRAY, offsetof(NnModelSourceBlobAsset, keep_outputs), 16, &k_nn_string,
               FIELD_TYPE_STRING),
    field_desc("inputs", FIELD_TYPE_ARRAY, offsetof(NnModelSourceBlobAsset, inputs), 16, &k_nn_dim_binding,
               FIELD_TYPE_STRUCT),
};
static const TypeDesc k_nn_model_source =
    nn_record_type<NnModelSourceBlobAsset>("NnModelSourceBlobAsset", k_nn_source_fields);

static const TypeDesc* const k_nn_types[] = {&k_nn_model_source, &k_nn_dim_binding};

// `count` is written unconditionally and must not be null. The table is static, so the caller
// never frees it, and a new record type is reported only once it is added to k_nn_types.
const TypeDesc* const* nn_type_descs(u32* count) {
    *count = sizeof k_nn_types / sizeof k_nn_types[0];
    return k_nn_types;
}
