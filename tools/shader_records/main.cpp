// main.cpp: the shader_records build tool. Reads the SPIR-V modules glslc compiled from shaders/
// and writes one C++ source holding each module's words, each record as a GpuPipelineDesc or
// GpuComputePipelineDesc initialiser with its accessor gpu_shader_<name>, and a table of them all.
//
//   shader_records OUTPUT.cpp TABLE_SYMBOL
//       [-g NAME VERTEX.spv FRAGMENT.spv [-m MULTIVIEW_VERTEX.spv MULTIVIEW_FRAGMENT.spv]]...
//       [-c NAME COMPUTE.spv [-m MULTIVIEW_COMPUTE.spv]]...
//
// Exits 1 with "shader_records: FILE: reason" when a module cannot be read or breaks the binding
// rule; then the output is not written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "spirv_reflect.h"

// One loaded SPIR-V file. Records refer to it by pointer and are copied freely, so it has no
// destructor for `reflection`; main deletes both at the end.
struct Module {
    std::vector<u32> words;
    SpirvReflection* reflection;
    std::string path;
};

// One shader as named on the command line. A null stage means it was not given: graphics records
// have [0] and [1] set and [2] and [3] either both set or both null, while compute records leave
// [1] and [3] null.
struct Record {
    std::string name;
    u32 compute;
    Module* stages[4];  // vertex, fragment, multiview vertex, multiview fragment; or compute in [0], its
                        // layered twin in [2]
};

// Exits on any failure, so callers need no null check. main loads every module before it opens the
// output, so a bad module stops the tool before anything is written. The caller owns the result.
static Module* load_module(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "shader_records: %s: cannot be opened\n", path);
        exit(1);
    }
    Module* m = new Module;
    m->path = path;
    u32 word;
    while (fread(&word, 4, 1, f) == 1) m->words.push_back(word);
    fclose(f);
    // Kept on the heap because reflections are large and those of all modules are alive together
    // until the end of main.
    m->reflection = new SpirvReflection;
    char error[256];
    if (!spirv_reflect(m->words.data(), (u32)m->words.size(), m->reflection, error, sizeof error)) {
        fprintf(stderr, "shader_records: %s: %s\n", path, error);
        exit(1);
    }
    return m;
}

// Writes the words as numbers, not bytes, so the generated source does not depend on byte order. A
// new line starts at word 0, 8, 16 and so on.
static void write_code(FILE* f, const Module* m, const char* symbol) {
    fprintf(f, "static const u32 %s[%zu] = {", symbol, m->words.size());
    for (size_t i = 0; i < m->words.size(); i++) fprintf(f, "%s0x%08xu,", i % 8 ? " " : "\n    ", m->words[i]);
    fprintf(f, "\n};\n");
}

// The values are positional, so their order must match the member order of GpuUniformBlockDesc. In
// the format, "%uu" is a number followed by the suffix u: 3 prints as 3u. An empty list prints as
// {0, {}}, and the comma after the last element is legal in an initialiser.
static void write_uniform_blocks(FILE* f, const GpuUniformBlockList* l) {
    fprintf(f, "    .uniform_blocks = {%u, {", l->count);
    for (u32 i = 0; i < l->count; i++) {
        const GpuUniformBlockDesc* u = &l->items[i];
        fprintf(f, "{%uu, %uu, %uu, %uu, 0x%08xu}, ", u->stage, u->size, u->binding, u->per_pass, u->name_hash);
    }
    fprintf(f, "}},\n");
}

// `field` selects the member to initialise, since the read-only and writable lists share one type.
// The same positional rule holds as for the uniform blocks.
static void write_buffers(FILE* f, const char* field, const GpuStructuredBufferList* l) {
    fprintf(f, "    .%s = {%u, {", field, l->count);
    for (u32 i = 0; i < l->count; i++) {
        const GpuStructuredBufferDesc* b = &l->items[i];
        fprintf(f, "{%uu, %uu, %uu, %uu, 0x%08xu}, ", b->stage, b->binding, b->readonly, b->element_stride,
                b->name_hash);
    }
    fprintf(f, "}},\n");
}

// Again positional: a member added to GpuTextureBindingDesc anywhere but at the end shifts the
// values after it unless this format follows.
static void write_textures(FILE* f, const GpuTextureBindingList* l) {
    fprintf(f, "    .texture_bindings = {%u, {", l->count);
    for (u32 i = 0; i < l->count; i++) {
        const GpuTextureBindingDesc* t = &l->items[i];
        fprintf(f, "{%uu, %uu, %uu, %uu, %uu, %uu, %uu, 0x%08xu}, ", t->stage, t->texture_binding, t->register_space,
                t->array_size, t->bind_mode, t->is_depth, t->wgsl_sample_type, t->name_hash);
    }
    fprintf(f, "}},\n");
}

// Sampler entries end with the material flag and carry no name hash, unlike the other binding
// lists.
static void write_samplers(FILE* f, const GpuSamplerBindingList* l) {
    fprintf(f, "    .sampler_bindings = {%u, {", l->count);
    for (u32 i = 0; i < l->count; i++) {
        const GpuSamplerBindingDesc* s = &l->items[i];
        fprintf(f, "{%uu, %uu, %uu, %uu, %uu}, ", s->stage, s->sampler_type, s->binding, s->register_space,
                s->is_material);
    }
    fprintf(f, "}},\n");
}

// Writes the code arrays first, then the record that points at them, then the accessor. An error
// here exits with only the temporary file begun, so the real output is not replaced.
static void write_graphics(FILE* f, const Record* r) {
    const char* n = r->name.c_str();
    static const char* suffix[4] = {"vs", "fs", "mv_vs", "mv_fs"};
    // The suffix keeps the symbols of one record apart: a record "sky" gives code_sky_vs and
    // code_sky_fs. The loop over code_fields below must build the same names.
    for (u32 i = 0; i < 4; i++)
        if (r->stages[i]) write_code(f, r->stages[i], ("code_" + r->name + "_" + suffix[i]).c_str());
    GpuPipelineDesc d;
    char error[256];
    // Absent multiview stages are passed as null, so this one call serves records with and without
    // them.
    if (!shader_record_graphics(n, r->stages[0]->reflection, r->stages[1]->reflection,
                                r->stages[2] ? r->stages[2]->reflection : nullptr,
                                r->stages[3] ? r->stages[3]->reflection : nullptr, &d, error, sizeof error)) {
        fprintf(stderr, "shader_records: %s: %s\n", r->stages[0]->path.c_str(), error);
        exit(1);
    }
    // The record is not const because its accessor hands out a mutable pointer. C++ wants
    // designated initialisers in declaration order, so the fields printed from here on must follow
    // the order of GpuPipelineDesc.
    fprintf(f, "static GpuPipelineDesc record_%s = {\n    .name = \"%s\",\n", n, n);
    const char* code_fields[4] = {"vs_code", "fs_code", "multiview_vs_code", "multiview_fs_code"};
    // Only stages that exist are printed; the fields of the others keep their zero default, a null
    // pointer with length 0. Lengths are in bytes, four per word.
    for (u32 i = 0; i < 4; i++)
        if (r->stages[i])
            fprintf(f, "    .%s = code_%s_%s,\n    .%s_len = %zu,\n", code_fields[i], n, suffix[i], code_fields[i],
                    r->stages[i]->words.size() * 4);
    fprintf(f, "    .multiview_fs_output_mask = %uu,\n", d.multiview_fs_output_mask);
    write_uniform_blocks(f, &d.uniform_blocks);
    write_buffers(f, "srv_buffers", &d.srv_buffers);
    // Written in the order of srv_buffers, so name i belongs to buffer i.
    fprintf(f, "    .srv_names = {");
    for (u32 i = 0; i < d.srv_buffers.count; i++) fprintf(f, "\"%s\", ", d.srv_names[i]);
    fprintf(f, "},\n");
    write_textures(f, &d.texture_bindings);
    write_samplers(f, &d.sampler_bindings);
    // The stride comes first, then the attribute count, then the attributes themselves.
    fprintf(f, "    .vertex_layout = {%uu, %uu, {", d.vertex_layout.stride, d.vertex_layout.attr_count);
    for (u32 i = 0; i < d.vertex_layout.attr_count; i++) {
        const GpuVertexAttr* a = &d.vertex_layout.attrs[i];
        fprintf(f, "{%uu, %uu, %uu}, ", a->format, a->offset, a->shader_location);
    }
    fprintf(f, "}},\n");
    // Depth test and write are not read from the shaders: every graphics record starts with both
    // on.
    fprintf(f, "    .depth_test = 1u,\n    .depth_write = 1u,\n");
    fprintf(f,
            "    .push_constants_size = %uu,\n    .push_constants_stage = %uu,\n    .push_constants_binding = %uu,\n"
            "    .push_constants_base_instance = %uu,\n    .has_srv_heap = %uu,\n    .vs_uses_bindless = %uu,\n"
            "    .fs_output_mask = %uu,\n    .tile_input = %uu,\n};\n",
            d.push_constants_size, d.push_constants_stage, d.push_constants_binding, d.push_constants_base_instance,
            d.has_srv_heap, d.vs_uses_bindless, d.fs_output_mask, d.tile_input);
    // Each call returns the address of the same static record, so a change made through the
    // pointer is seen by every other user of that shader.
    fprintf(f, "GpuPipelineDesc* gpu_shader_%s(void) {\n    return &record_%s;\n}\n\n", n, n);
}

// The compute counterpart of write_graphics, with the same order of code, record and accessor. The
// name must be unique among all records, since graphics and compute symbols share the record_ and
// gpu_shader_ prefixes.
static void write_compute(FILE* f, const Record* r) {
    const char* n = r->name.c_str();
    write_code(f, r->stages[0], ("code_" + r->name + "_cs").c_str());
    if (r->stages[2]) write_code(f, r->stages[2], ("code_" + r->name + "_mv_cs").c_str());
    GpuComputePipelineDesc d;
    char error[256];
    if (!shader_record_compute(n, r->stages[0]->reflection, &d, error, sizeof error)) {
        fprintf(stderr, "shader_records: %s: %s\n", r->stages[0]->path.c_str(), error);
        exit(1);
    }
    // The layered twin shares the record: it must declare the same bindings (its textures and
    // images may be arrays, which the texture's own view decides at bind time).
    if (r->stages[2]) {
        // Filled only for the comparison below. Everything written to the record comes from `d`;
        // the twin adds nothing but its code.
        GpuComputePipelineDesc t;
        if (!shader_record_compute(n, r->stages[2]->reflection, &t, error, sizeof error)) {
            fprintf(stderr, "shader_records: %s: %s\n", r->stages[2]->path.c_str(), error);
            exit(1);
        }
        if (t.uniform_blocks.count != d.uniform_blocks.count || t.srv_buffers.count != d.srv_buffers.count ||
            t.uav_buffers.count != d.uav_buffers.count || t.storage_textures.count != d.storage_textures.count ||
            t.texture_bindings.count != d.texture_bindings.count ||
            t.sampler_bindings.count != d.sampler_bindings.count || t.thread_group_x != d.thread_group_x ||
            t.thread_group_y != d.thread_group_y || t.thread_group_z != d.thread_group_z) {
            fprintf(stderr, "shader_records: %s: the layered twin declares other bindings than %s\n",
                    r->stages[2]->path.c_str(), r->stages[0]->path.c_str());
            exit(1);
        }
    }
    fprintf(f, "static GpuComputePipelineDesc record_%s = {\n    .name = \"%s\",\n", n, n);
    fprintf(f, "    .cs_code = code_%s_cs,\n    .cs_code_len = %zu,\n", n, r->stages[0]->words.size() * 4);
    // Without a twin both multiview fields are left out and stay null and 0.
    if (r->stages[2])
        fprintf(f, "    .multiview_cs_code = code_%s_mv_cs,\n    .multiview_cs_code_len = %zu,\n", n,
                r->stages[2]->words.size() * 4);
    write_uniform_blocks(f, &d.uniform_blocks);
    write_buffers(f, "srv_buffers", &d.srv_buffers);
    write_buffers(f, "uav_buffers", &d.uav_buffers);
    // Written in place because only compute records have this list; the order is that of
    // GpuStorageTextureBindingDesc.
    fprintf(f, "    .storage_textures = {%u, {", d.storage_textures.count);
    for (u32 i = 0; i < d.storage_textures.count; i++) {
        const GpuStorageTextureBindingDesc* s = &d.storage_textures.items[i];
        fprintf(f, "{%uu, %uu, %uu, %uu, %uu}, ", s->binding, s->format, s->writable, s->is_array, s->is_3d);
    }
    fprintf(f, "}},\n");
    write_textures(f, &d.texture_bindings);
    write_samplers(f, &d.sampler_bindings);
    fprintf(f,
            "    .push_constants_size = %uu,\n    .push_constants_stage = %uu,\n    .push_constants_binding = %uu,\n"
            "    .writes_storage = %uu,\n    .thread_group_x = %uu,\n    .thread_group_y = %uu,\n"
            "    .thread_group_z = %uu,\n    .has_srv_heap = %uu,\n};\n",
            d.push_constants_size, d.push_constants_stage, d.push_constants_binding, d.writes_storage, d.thread_group_x,
            d.thread_group_y, d.thread_group_z, d.has_srv_heap);
    fprintf(f, "GpuComputePipelineDesc* gpu_shader_%s(void) {\n    return &record_%s;\n}\n\n", n, n);
}

// Works in three phases: parse the arguments and load all modules, write the source to a temporary
// file, then rename it over the output. Errors in the first two phases end the tool with 1 and
// leave an earlier output as it was.
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(
            stderr,
            "usage: shader_records OUTPUT.cpp TABLE [-g NAME VS FS [-m MV_VS MV_FS]]... [-c NAME CS [-m MV_CS]]...\n");
        return 1;
    }
    std::vector<Record> records;
    // The loop has no step of its own: each branch moves `i` past what it used. The bounds tests
    // send an entry that is cut short to the error branch: with "-g NAME VS" as the last
    // arguments, i is 3 and argc 6, so i + 3 < argc fails.
    for (int i = 3; i < argc;) {
        Record r = {};
        if (!strcmp(argv[i], "-g") && i + 3 < argc) {
            r.name = argv[i + 1];
            r.stages[0] = load_module(argv[i + 2]);
            r.stages[1] = load_module(argv[i + 3]);
            i += 4;
            // `i` already stands after the entry, so an -m here belongs to the record just read.
            // Graphics needs two multiview modules, compute only one.
            if (i + 2 < argc && !strcmp(argv[i], "-m")) {
                r.stages[2] = load_module(argv[i + 1]);
                r.stages[3] = load_module(argv[i + 2]);
                i += 3;
            }
        } else if (!strcmp(argv[i], "-c") && i + 2 < argc) {
            r.name = argv[i + 1];
            r.compute = 1;
            r.stages[0] = load_module(argv[i + 2]);
            i += 3;
            if (i + 1 < argc && !strcmp(argv[i], "-m")) {
                r.stages[2] = load_module(argv[i + 1]);
                i += 2;
            }
        } else {
            fprintf(stderr, "shader_records: unexpected argument '%s'\n", argv[i]);
            return 1;
        }
        // The copy shares the Module pointers, which is why nothing is freed when `r` goes out of
        // scope.
        records.push_back(r);
    }
    // The temporary file lies beside the output, so the rename stays within one directory and a
    // build does not pick up a half-written source.
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "shader_records: %s: cannot be written\n", tmp.c_str());
        return 1;
    }
    fprintf(f, "// Shader records generated by shader_records from the SPIR-V of shaders/; not edited by hand.\n");
    fprintf(f, "#include \"engine/gpu/gpu_shader.h\"\n\n");
    // The records set only what the shaders decide; every other field keeps its zero default.
    fprintf(f, "#pragma GCC diagnostic ignored \"-Wmissing-field-initializers\"\n\n");
    // Both writers have the same signature, so the record's kind simply picks the function.
    // Records come out in command line order.
    for (const Record& r : records) (r.compute ? write_compute : write_graphics)(f, &r);
    // The table comes after all records because its rows take their addresses.
    fprintf(f, "static const GpuShaderRecordEntry %s_entries[] = {\n", argv[2]);
    // One of the two pointers is set in each row: a graphics record "sky" gives {"sky",
    // &record_sky, nullptr}, a compute record "blur" gives {"blur", nullptr, &record_blur}.
    for (const Record& r : records)
        fprintf(f, "    {\"%s\", %s%s, %s%s},\n", r.name.c_str(), r.compute ? "nullptr" : "&record_",
                r.compute ? "" : r.name.c_str(), r.compute ? "&record_" : "nullptr", r.compute ? r.name.c_str() : "");
    // C++ has no empty arrays, so a table without records gets one null row. The count written
    // below is still 0, so readers must go by the count.
    if (records.empty()) fprintf(f, "    {nullptr, nullptr, nullptr},\n");
    // A const at namespace scope is local to its source file in C++; the extern declaration before
    // it makes the table visible to the linker.
    fprintf(f, "};\nextern const GpuShaderRecordTable %s;\nconst GpuShaderRecordTable %s = {%s_entries, %zuu};\n",
            argv[2], argv[2], argv[2], records.size());
    // fclose flushes what is still buffered, so it has to succeed before the rename puts the file
    // in place.
    bool written = fclose(f) == 0 && rename(tmp.c_str(), argv[1]) == 0;
    // Every stage came from its own load_module call, even when two records name the same path, so
    // no module is deleted twice.
    for (Record& r : records)
        for (Module* m : r.stages)
            if (m) {
                delete m->reflection;
                delete m;
            }
    if (!written) {
        fprintf(stderr, "shader_records: %s: cannot be written\n", argv[1]);
        return 1;
    }
    return 0;
}
