// cook_variant.h: the cooked shader variant (a ShaderVariantBlobAsset) of one graphics or compute
// shader, built from glslc's SPIR-V with the binding reflection the shader_records tool reads.
// Callers: the build tools shader_cook (one variant to a file) and shader_builtins (the variants
// compiled into the renderer). Threads: one. Never: touches files; the caller reads the modules.
#pragma once

#include <vector>

#include "lib/base.h"
#include "lib/memory.h"

struct CookModule {
    const u32* words;
    u32 word_count;
};

// A graphics variant from `vs` and `fs`, or a compute variant from `vs` alone when `fs` is null.
// The blob lands in `arena` (`*data`, `*size`); false with the reason in `error` (naming the stage
// whose module failed) when a module cannot be read or breaks the binding rule.
bool cook_variant(const char* name, const CookModule* vs, const CookModule* fs, Arena* arena, void** data, u32* size,
                  char* error, u32 error_size);

// The words of a SPIR-V file; on failure prints "TOOL: PATH: cannot be opened" and exits 1.
std::vector<u32> cook_read_words(const char* path, const char* tool);
