// renderer_shader_asset.cpp: cooked variant paths, the variant check and the translations into
// pipeline descriptions.
#include "engine/rendering/renderer_shader_asset.h"

#include "engine/rendering/renderer_builtin_shaders.h"

#include <string.h>

#include "engine/rendering/renderer.h"
#include "lib/fmt.h"
#include "os/os_log.h"

// Turns cooked shader bytes into descriptions the GPU backend can build pipelines from, and names
// the files those bytes are stored in. variant_view is the gate: it checks the header, arrays,
// stages and names in that order and leaves a VariantView of resolved pointers and counts. Both
// translations run it again on the variant they are given, then copy the binding tables by value
// while code and names stay pointers into the blob. The built-in path looks a variant up by name
// in the generated tables, translates it with a fixed state and folds in a multiview twin when one
// exists. The fullscreen helper then overrides the attachment and depth state before the pipeline
// is made.
#define TAG RENDERER_LOG_TAG

String renderer_shader_asset_path(const char* stem, u64 variant_hash, Allocator* allocator) {
    if (variant_hash == 0) return string_fmt(allocator, "cooked/shaders/%_%.qva", FMT_ARGS(stem, SHADER_BACKEND_WORD));
    return string_fmt(allocator, "cooked/shaders/%_%_%.qva",
                      FMT_ARGS(stem, fmt_arg_hex(variant_hash), SHADER_BACKEND_WORD));
}

// The stem goes through renderer_shader_asset_path as a C string with hash 0, so the result names
// the variant without keywords. The returned string comes from the given allocator; the
// intermediate stem is released here when it was a copy.
String renderer_shader_asset_path_of_file(const char* path, Allocator* allocator) {
    String name = string_path_filename(string_make(path, (u32)strlen(path)));
    String stem = string_path_stem(name, allocator);
    if (!stem.value) return stem;
    // The stem is a copy only when the name had an extension; a bare name ends the caller's text.
    bool copied = stem.value != name.value;
    String out = renderer_shader_asset_path(stem.value, 0, allocator);
    // Released only after the path was formatted from it. A bare name points into the caller's
    // path and must not be freed, and an allocator without a free function simply keeps the copy.
    if (copied && allocator->free) allocator->free(allocator->user, (void*)stem.value);
    return out;
}

// One array field of a variant: its element type, size and the capacity of the tables it fills.
struct VariantArray {
    size_t offset;
    const char* type_name;
    // Bytes per element, used for the bounds check. copy_table copies with sizeof of the
    // destination type instead, so the two must agree or the copy would read a different length
    // than was checked.
    u32 type_size;
    u32 capacity;  // 0: no table limit
    const char* field;
};

// Row order must match the ARRAY_ constants below: variant_view fills data[i] and count[i] from
// row i, and the rest of the code picks them by constant. A row added here needs its constant at
// the same position.
static const VariantArray k_arrays[] = {
    {offsetof(ShaderVariantBlobAsset, vs_bytecode), "u8", 1, 0, "vs_bytecode"},
    {offsetof(ShaderVariantBlobAsset, fs_bytecode), "u8", 1, 0, "fs_bytecode"},
    {offsetof(ShaderVariantBlobAsset, cs_bytecode), "u8", 1, 0, "cs_bytecode"},
    {offsetof(ShaderVariantBlobAsset, uniform_blocks), "GpuUniformBlockDesc", 20, GPU_MAX_UNIFORM_BLOCKS,
     "uniform_blocks"},
    {offsetof(ShaderVariantBlobAsset, srv_buffers), "GpuStructuredBufferDesc", 20, GPU_MAX_STRUCTURED_BUFFERS,
     "srv_buffers"},
    {offsetof(ShaderVariantBlobAsset, uav_buffers), "GpuStructuredBufferDesc", 20, GPU_MAX_STRUCTURED_BUFFERS,
     "uav_buffers"},
    {offsetof(ShaderVariantBlobAsset, texture_bindings), "GpuTextureBindingDesc", 32, GPU_MAX_TEXTURE_BINDINGS,
     "texture_bindings"},
    {offsetof(ShaderVariantBlobAsset, sampler_bindings), "GpuSamplerBindingDesc", 20, GPU_MAX_SAMPLER_BINDINGS,
     "sampler_bindings"},
    {offsetof(ShaderVariantBlobAsset, vertex_attrs), "GpuVertexAttr", 12, GPU_MAX_VERTEX_ATTRS, "vertex_attrs"},
    {offsetof(ShaderVariantBlobAsset, srv_names), "StringBlob", 8, 0, "srv_names"},
};

enum {
    ARRAY_VS,
    ARRAY_FS,
    ARRAY_CS,
    ARRAY_UNIFORMS,
    ARRAY_SRV,
    ARRAY_UAV,
    ARRAY_TEXTURES,
    ARRAY_SAMPLERS,
    ARRAY_ATTRS,
    ARRAY_NAMES,
    ARRAY_COUNT,
};

// A checked variant: every array's data (null when empty) and element count.
struct VariantView {
    const ShaderVariantBlobAsset* v;
    // Pointers into the blob, not copies, so they are usable only while the variant's bytes stay
    // loaded. For the three code arrays the count is in bytes, since their element type is u8.
    const u8* data[ARRAY_COUNT];
    u32 count[ARRAY_COUNT];
    const char* names[GPU_MAX_STRUCTURED_BUFFERS];  // srv_names resolved, null where absent or empty
};

// Logs and returns false so that a check can report and leave in one statement. The message joins
// what and field: "no code for " with "vs_bytecode" reads "no code for vs_bytecode". Fixed reasons
// pass an empty field.
static bool refuse(const char* path, const char* what, const char* field) {
    QV_LOG_ERROR(TAG, "shader variant %: %%; refused", path ? path : "(unnamed)", what, field);
    return false;
}

// Passes a stage that is unused or empty; whether a declared stage may be empty is decided
// separately in variant_view. The data pointer must already have passed its bounds check, because
// the code is read here.
static bool code_ok(const VariantView* w, u32 array, bool used) {
    if (!used || w->count[array] == 0) return true;
    return gpu_shader_code_valid((const u32*)w->data[array], w->count[array]);
}

static bool variant_view(const void* bytes, u64 size, const char* path, VariantView* w) {
    // Cleared first so that a refusal at any later step leaves null pointers and zero counts
    // rather than stack garbage, and so that names without an entry stay null.
    memset(w, 0, sizeof *w);
    // The size test must precede any read of the record, and the alignment test must precede the
    // cast to a type that requires 8-byte alignment.
    if (!bytes || size < sizeof(ShaderVariantBlobAsset)) return refuse(path, "shorter than its 280-byte record", "");
    if (((uintptr_t)bytes & 7) != 0) return refuse(path, "not 8-byte aligned", "");
    const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)bytes;
    if (v->header.magic != QV_BLOB_ASSET_MAGIC || v->header.version != QV_BLOB_ASSET_VERSION)
        return refuse(path, "not a blob asset of this version", "");
    if (v->header.asset_type_hash != blob_type_hash(SHADER_VARIANT_TYPE_NAME))
        return refuse(path, "not a ", SHADER_VARIANT_TYPE_NAME);
    // The declared size bounds every reference; it may not claim more than there is.
    u64 declared = v->header.asset_size;
    // From here on the declared size, not the caller's size, is the limit. With 400 bytes given, a
    // declared size of 300 is accepted and a reference reaching byte 320 is then out of bounds; a
    // declared 500 or 279 is refused.
    if (declared < sizeof(ShaderVariantBlobAsset) || declared > size) return refuse(path, "declared size is wrong", "");
    w->v = v;
    for (u32 i = 0; i < ARRAY_COUNT; i++) {
        const VariantArray* a = &k_arrays[i];
        const char* error = nullptr;
        const BlobPtr* field = (const BlobPtr*)((const u8*)v + a->offset);
        w->data[i] =
            (const u8*)blob_array_checked(v, declared, field, a->type_size, a->type_name, &w->count[i], &error);
        if (error) return refuse(path, error, "");
        // This limit is what lets copy_table fill the fixed-size tables of a description without a
        // check of its own.
        if (a->capacity && w->count[i] > a->capacity) return refuse(path, "too many entries in ", a->field);
    }
    // Vertex and fragment code is examined only when its stage flag is set, matching the graphics
    // translation, which copies it only then. Compute code is examined whenever present, because
    // the compute translation takes it without looking at has_cs.
    if (!code_ok(w, ARRAY_VS, v->has_vs) || !code_ok(w, ARRAY_FS, v->has_fs) || !code_ok(w, ARRAY_CS, true))
        return refuse(path, "code that is not SPIR-V", "");
    // A stage the variant declares but carries no code for would only fail when a pipeline is made.
    const u32 declared_stages[3][2] = {{v->has_vs, ARRAY_VS}, {v->has_fs, ARRAY_FS}, {v->has_cs, ARRAY_CS}};
    for (const auto& stage : declared_stages)
        if (stage[0] && w->count[stage[1]] == 0) return refuse(path, "no code for ", k_arrays[stage[1]].field);
    if (v->push_constants_stage > GPU_STAGE_COMPUTE) return refuse(path, "an unknown push constant stage", "");
    // Only names that have a buffer are resolved. With 3 buffers and 2 names, names[2] stays null;
    // with 2 buffers and 3 names the third is ignored. The buffer count was capped above, so the
    // index stays inside w->names.
    u32 names = w->count[ARRAY_NAMES] < w->count[ARRAY_SRV] ? w->count[ARRAY_NAMES] : w->count[ARRAY_SRV];
    for (u32 i = 0; i < names; i++) {
        const char* error = nullptr;
        u32 len = 0;
        const StringBlob* sb = (const StringBlob*)(w->data[ARRAY_NAMES] + i * sizeof(StringBlob));
        const char* text = blob_string_checked(v, declared, sb, &len, &error);
        if (error) return refuse(path, error, " (srv_names)");
        w->names[i] = len ? text : nullptr;
    }
    return true;
}

const ShaderVariantBlobAsset* shader_variant_check(const void* bytes, u64 size, const char* path) {
    VariantView w;
    // The result is the caller's own buffer seen as a variant, so it lives only as long as those
    // bytes.
    return variant_view(bytes, size, path, &w) ? w.v : nullptr;
}

// Copies one checked array into a description's table. It relies on variant_view having bounded
// the count; an empty array has null data, so memcpy is skipped.
template <typename T>
static void copy_table(T* items, u32* count, const VariantView* w, u32 array) {
    *count = w->count[array];
    if (*count) memcpy(items, w->data[array], *count * sizeof(T));
}

bool shader_variant_to_pipeline_desc(const ShaderVariantBlobAsset* variant, const char* name,
                                     const ShaderPipelineStateBlob* state, GpuPipelineDesc* out) {
    // Fields not set below stay zero, among them the attachment formats and sample count, which
    // the caller has to supply before making a pipeline.
    memset(out, 0, sizeof *out);
    VariantView w;
    // The variant's own declared size is passed as the available size, so the caller must already
    // know that many bytes are present. Checking with shader_variant_check against the real buffer
    // size establishes that.
    if (!variant || !variant_view(variant, variant->header.asset_size, name, &w)) return false;
    out->name = name;
    if (variant->has_vs) {
        out->vs_code = (const u32*)w.data[ARRAY_VS];
        out->vs_code_len = w.count[ARRAY_VS];
    }
    if (variant->has_fs) {
        out->fs_code = (const u32*)w.data[ARRAY_FS];
        out->fs_code_len = w.count[ARRAY_FS];
    }
    out->cull_mode = state->cull_mode;
    out->depth_test = state->depth_test;
    out->depth_write = state->depth_write;
    copy_table(out->uniform_blocks.items, &out->uniform_blocks.count, &w, ARRAY_UNIFORMS);
    copy_table(out->srv_buffers.items, &out->srv_buffers.count, &w, ARRAY_SRV);
    // Names pair with buffers by cooked index, so they are attached before the sort and moved
    // along with their buffers in it.
    for (u32 i = 0; i < out->srv_buffers.count; i++) out->srv_names[i] = w.names[i];
    // Sorted by binding; equal bindings keep their cooked order.
    for (u32 i = 1; i < out->srv_buffers.count; i++) {
        GpuStructuredBufferDesc b = out->srv_buffers.items[i];
        const char* n = out->srv_names[i];
        u32 j = i;
        // The strict comparison keeps the sort stable. Bindings 4, 2a, 2b become 2a, 4, 2b after
        // the first pass; in the second, 2b moves past 4 but stops at 2a, giving 2a, 2b, 4.
        for (; j > 0 && out->srv_buffers.items[j - 1].binding > b.binding; j--) {
            out->srv_buffers.items[j] = out->srv_buffers.items[j - 1];
            out->srv_names[j] = out->srv_names[j - 1];
        }
        out->srv_buffers.items[j] = b;
        out->srv_names[j] = n;
    }
    copy_table(out->texture_bindings.items, &out->texture_bindings.count, &w, ARRAY_TEXTURES);
    copy_table(out->sampler_bindings.items, &out->sampler_bindings.count, &w, ARRAY_SAMPLERS);
    out->vertex_layout.stride = variant->vertex_stride;
    copy_table(out->vertex_layout.attrs, &out->vertex_layout.attr_count, &w, ARRAY_ATTRS);
    out->push_constants_size = variant->push_constants_size;
    out->push_constants_stage = variant->push_constants_stage;
    out->push_constants_binding = variant->push_constants_binding;
    out->push_constants_base_instance = variant->push_constants_base_instance;
    out->has_srv_heap = variant->has_srv_heap;
    out->fs_output_mask = variant->fs_output_mask;
    out->uses_view_index = variant->uses_view_index;
    out->tile_input = variant->tile_input;
    return true;
}

bool shader_variant_to_compute_pipeline_desc(const ShaderVariantBlobAsset* variant, const char* name,
                                             GpuComputePipelineDesc* out) {
    memset(out, 0, sizeof *out);
    VariantView w;
    if (!variant || !variant_view(variant, variant->header.asset_size, name, &w)) return false;
    out->name = name;
    out->cs_code = (const u32*)w.data[ARRAY_CS];
    out->cs_code_len = w.count[ARRAY_CS];
    copy_table(out->uniform_blocks.items, &out->uniform_blocks.count, &w, ARRAY_UNIFORMS);
    // Unlike the graphics translation, the buffers keep their cooked order here and their names
    // are not carried over.
    copy_table(out->srv_buffers.items, &out->srv_buffers.count, &w, ARRAY_SRV);
    copy_table(out->uav_buffers.items, &out->uav_buffers.count, &w, ARRAY_UAV);
    copy_table(out->texture_bindings.items, &out->texture_bindings.count, &w, ARRAY_TEXTURES);
    copy_table(out->sampler_bindings.items, &out->sampler_bindings.count, &w, ARRAY_SAMPLERS);
    out->push_constants_size = variant->push_constants_size;
    out->push_constants_stage = variant->push_constants_stage;
    out->push_constants_binding = variant->push_constants_binding;
    out->thread_group_x = variant->thread_group_x;
    out->thread_group_y = variant->thread_group_y;
    out->thread_group_z = variant->thread_group_z;
    out->has_srv_heap = variant->has_srv_heap;
    return true;
}

// Linear search for an exact, case-sensitive name; the first match wins. The result points into
// the generated table, so there is nothing to free.
const BuiltinShaderVariant* builtin_shader_variant(const char* name) {
    for (u32 i = 0; i < g_builtin_shader_variant_count; i++)
        if (strcmp(g_builtin_shader_variants[i].name, name) == 0) return &g_builtin_shader_variants[i];
    return nullptr;
}

const BuiltinMaterialShader* builtin_material_shader(const char* name) {
    for (u32 i = 0; i < g_builtin_material_shader_count; i++)
        if (strcmp(g_builtin_material_shaders[i].name, name) == 0) return &g_builtin_material_shaders[i];
    return nullptr;
}

bool renderer_builtin_pipeline_desc(const char* name, GpuPipelineDesc* out) {
    // Back-face culling with depth test and depth write on. Callers wanting other state change the
    // description afterwards, as renderer_builtin_fullscreen_pipeline does.
    static const ShaderPipelineStateBlob k_generated = {GPU_CULL_BACK, {}, 1, 1};
    const BuiltinShaderVariant* v = builtin_shader_variant(name);
    if (!v) {
        memset(out, 0, sizeof *out);
        QV_LOG_ERROR("rendering", "renderer: no built-in shader variant '%'", name);
        return false;
    }
    if (!shader_variant_to_pipeline_desc(v->get(), v->name, &k_generated, out)) return false;
    char twin_name[96];
    StringBuilder sb;
    sb_init(&sb, twin_name, sizeof twin_name);
    sb_append_cstr(&sb, name);
    sb_append_cstr(&sb, "_mv");
    // The twin is found purely by name: "sky" looks for "sky_mv". A missing or refused twin is not
    // a failure; the multiview fields stay zero and the mono description is still returned.
    const BuiltinShaderVariant* twin = builtin_shader_variant(sb_cstr(&sb));
    GpuPipelineDesc mv;
    if (twin && shader_variant_to_pipeline_desc(twin->get(), twin->name, &k_generated, &mv)) {
        out->multiview_vs_code = mv.vs_code;
        out->multiview_vs_code_len = mv.vs_code_len;
        out->multiview_fs_code = mv.fs_code;
        out->multiview_fs_code_len = mv.fs_code_len;
        out->multiview_fs_output_mask = mv.fs_output_mask;
        // The twin may read tables the mono form does not (the views' texture arrays): the layout
        // declares them too, so that either code fits it.
        GpuTextureBindingList* t = &out->texture_bindings;
        for (u32 i = 0; i < mv.texture_bindings.count; i++) {
            const GpuTextureBindingDesc* b = &mv.texture_bindings.items[i];
            bool known = false;
            // A binding counts as known when both register space and texture binding match. If the
            // mono form has (0, 3) and the twin has (0, 3) and (1, 3), only (1, 3) is appended.
            for (u32 k = 0; k < t->count && !known; k++)
                known = t->items[k].register_space == b->register_space &&
                        t->items[k].texture_binding == b->texture_binding;
            if (!known && t->count < GPU_MAX_TEXTURE_BINDINGS) t->items[t->count++] = *b;
        }
    }
    return true;
}

// Overrides only target, depth and cull state, leaving code and bindings alone. It must run after
// the translation, which zeroes the whole description and sets culling and depth itself.
void renderer_fullscreen_desc(GpuPipelineDesc* d, u32 format) {
    d->color_attachment_count = 1;
    d->color_formats[0] = format;
    d->sample_count = 1;
    d->no_depth = 1;
    d->cull_mode = GPU_CULL_NONE;
    d->depth_test = d->depth_write = 0;
}

// Returns 0 when the variant is unknown or refused, the reason having been logged already.
GpuPipeline renderer_builtin_fullscreen_pipeline(const char* name, u32 format) {
    GpuPipelineDesc d;
    if (!renderer_builtin_pipeline_desc(name, &d)) return 0;
    renderer_fullscreen_desc(&d, format);
    return gpu_make_pipeline(&d);
}
