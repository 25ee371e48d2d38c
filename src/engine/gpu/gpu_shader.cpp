// Shader records: the multiview switches, the bytecode check and lookups by name.
#include "engine/gpu/gpu_shader.h"

#include <string.h>

bool gpu_shader_code_valid(const u32* code, u32 length) {
    if (length == 0) return true;
    // The order matters: code[0] is read only once the pointer and the 20-byte minimum have
    // passed. A length of 22 fails as a partial word.
    return code && length >= 20 && length % 4 == 0 && code[0] == GPU_SPIRV_MAGIC;
}

bool gpu_pipeline_desc_set_view_count(GpuPipelineDesc* desc, u32 count) {
    if (count <= 1) {
        // Code and uses_view_index stay as they are, so a later count of 2 takes the short path
        // below.
        desc->view_count = 0;
        return true;
    }
    if (desc->uses_view_index) {
        desc->view_count = count;
        return true;
    }
    // One twin is enough; the stage without one keeps its code. Refusing here, ahead of any write,
    // leaves the description unchanged.
    if (!desc->multiview_vs_code && !desc->multiview_fs_code) return false;
    if (desc->multiview_vs_code) {
        desc->vs_code = desc->multiview_vs_code;
        desc->vs_code_len = desc->multiview_vs_code_len;
    }
    if (desc->multiview_fs_code) {
        desc->fs_code = desc->multiview_fs_code;
        desc->fs_code_len = desc->multiview_fs_code_len;
        if (desc->multiview_fs_output_mask) desc->fs_output_mask = desc->multiview_fs_output_mask;
    }
    desc->uses_view_index = 1;
    desc->view_count = count;
    return true;
}

bool gpu_compute_pipeline_desc_set_multiview(GpuComputePipelineDesc* desc, bool enable) {
    if (!enable) return true;
    // Equal pointers are what an earlier switch leaves behind, so repeating the call succeeds.
    if (desc->multiview_cs_code == desc->cs_code) return true;
    if (!desc->multiview_cs_code) return false;
    desc->cs_code = desc->multiview_cs_code;
    desc->cs_code_len = desc->multiview_cs_code_len;
    return true;
}

// Returns the table's own record, not a copy: switching it in place shows in later lookups.
GpuPipelineDesc* gpu_shader_find_pipeline(const GpuShaderRecordTable* table, const char* name) {
    for (u32 i = 0; i < table->count; i++)
        if (table->entries[i].graphics && !strcmp(table->entries[i].name, name)) return table->entries[i].graphics;
    return nullptr;
}

GpuComputePipelineDesc* gpu_shader_find_compute(const GpuShaderRecordTable* table, const char* name) {
    for (u32 i = 0; i < table->count; i++)
        if (table->entries[i].compute && !strcmp(table->entries[i].name, name)) return table->entries[i].compute;
    return nullptr;
}
