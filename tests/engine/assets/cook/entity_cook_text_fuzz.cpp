// Fuzz entry for scene chunk texts as authors write them: the reader alone, then the whole scene
// cook of the same bytes. Whatever the text, nothing asserts or reads outside it, and a text the
// reader accepts cooks. entity_cook_text_fuzz_test.cpp drives it with a fixed-seed mutation loop;
// linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided
// fuzzer.
#include <stdint.h>

#include "cook_test_types.h"
#include "engine/assets/cook/entity_cook_scene.h"
#include "engine/assets/cook/entity_cook_text.h"
#include "lib/blob_asset.h"

int entity_cook_text_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    scene_test_types();
    static Arena* arena = ARENA_CREATE(QV_GB(1), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    String text = {(const char*)data, (u32)size};
    BlobBuilder b;
    blob_builder_begin(&b);
    EntityChunkText* root = nullptr;
    EntityTextError error = {};
    i32 parsed = entity_chunk_text_parse(text, &root, nullptr, &b, &error);
    blob_builder_end(&b);
    u32 out = 0;
    void* blob = scene_cook_chunk_text("fuzz", text.value, text.len, &a, &out);
    // The cook reads with the same reader: it accepts exactly what the reader accepts.
    return parsed != (blob != nullptr) ? 1 : 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return entity_cook_text_fuzz_one(data, size);
}
#endif
