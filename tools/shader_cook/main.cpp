// main.cpp: the shader_cook build tool. Turns glslc's SPIR-V of one shader variant into the
// cooked variant file the renderer loads (a ShaderVariantBlobAsset), with the binding reflection
// the shader_records tool reads from the same modules.
//
//   shader_cook OUTPUT.qva NAME VERTEX.spv FRAGMENT.spv
//   shader_cook OUTPUT.qva NAME -c COMPUTE.spv
//
// Exits 1 with "shader_cook: FILE: reason" when a module cannot be read or breaks the binding
// rule; then nothing is written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cook_variant.h"

static void fail(const char* path, const char* reason) {
    fprintf(stderr, "shader_cook: %s: %s\n", path, reason);
    exit(1);
}

int main(int argc, char** argv) {
    bool compute = argc == 5 && strcmp(argv[3], "-c") == 0;
    if (argc != 5) {
        fprintf(stderr,
                "usage: shader_cook OUTPUT.qva NAME VERTEX.spv FRAGMENT.spv | OUTPUT.qva NAME -c COMPUTE.spv\n");
        return 2;
    }
    const char* output = argv[1];
    std::vector<u32> first = cook_read_words(compute ? argv[4] : argv[3], "shader_cook");
    std::vector<u32> second = compute ? std::vector<u32>() : cook_read_words(argv[4], "shader_cook");
    CookModule a = {first.data(), (u32)first.size()}, b = {second.data(), (u32)second.size()};

    Arena* arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    void* data = nullptr;
    u32 size = 0;
    char error[256];
    if (!cook_variant(argv[2], &a, compute ? nullptr : &b, arena, &data, &size, error, sizeof error))
        fail(compute ? argv[4] : argv[3], error);
    FILE* f = fopen(output, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) fail(output, "cannot be written");
    arena_destroy(arena);
    return 0;
}
