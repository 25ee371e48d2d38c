// Drives the GPU profile fuzz entry (gpu_profile_fuzz.cpp) with a fixed-seed mutation loop over
// blobs the profiler itself makes: a processed timer profile, a processed profile with every part,
// and a capture, mutated byte by byte and in their array and string words (offsets, sizes,
// element sizes and type hashes set to edge values).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

int gpu_profile_fuzz_one(const uint8_t* data, size_t size);

namespace {

std::string gpu_fuzz_bytes(const std::vector<u64>& blob) {
    u64 size = ((const BlobAssetHeader*)blob.data())->asset_size;
    return std::string((const char*)blob.data(), size);
}

// A processed profile holding a few records of every kind, samples and texts.
std::string gpu_fuzz_full_profile() {
    Arena* arena = ARENA_CREATE(QV_MB(16), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    GpuProfile p;
    gpu_profile_init(&p, &a);
    p.capabilities = 0x7F;
    for (u32 i = 0; i < 3; i++) {
        GpuProfilePass* pass = (GpuProfilePass*)gpu_profile_push(&p, &p.passes, sizeof(GpuProfilePass));
        pass->name_idx = (i32)gpu_profile_intern_cstr(&p, i ? "b" : "a");
        pass->command_count = 2;
        GpuProfileCommand* c = (GpuProfileCommand*)gpu_profile_push(&p, &p.commands, sizeof(GpuProfileCommand));
        c->pass = i;
        c->heatmap_idx = (i32)i - 1;
        GpuProfileShader* s = (GpuProfileShader*)gpu_profile_push(&p, &p.shaders, sizeof(GpuProfileShader));
        s->line_first = i;
        s->line_count = 2;
        s->instruction_first = i;
        s->instruction_count = 2;
        gpu_profile_push(&p, &p.lines, sizeof(GpuProfileLine));
        gpu_profile_push(&p, &p.instructions, sizeof(GpuProfileInstruction));
        gpu_profile_add_counter(&p, 0, string_make("n", 1), i, (u8)i, (u8)i, i);
        ((GpuProfileCounter*)p.counters.data)[i].sample_first = i;
        ((GpuProfileCounter*)p.counters.data)[i].sample_count = 2;
        gpu_profile_push(&p, &p.samples, sizeof(GpuProfileCounterSample));
    }
    GpuProfileProcessedBlob* blob = nullptr;
    u32 size = 0;
    gpu_profile_build_blob(&p, &blob, &size, &a);
    std::string out((const char*)blob, size);
    arena_destroy(arena);
    return out;
}

// A BlobPtr or StringBlob word of the head set to a value near an edge.
void gpu_fuzz_word(std::string* s, Pcg32* g) {
    if (s->size() < 120) return;
    static const u32 values[] = {0,          1,          4,          7,       8,          20,         24,
                                 28,         32,         48,         112,     0x7FFFFFF0, 0x7FFFFFFF, 0x80000000,
                                 0xFFFFFFF8, 0xFFFFFFFF, 0xFFFFFF00, 0x10000, 208,        120,        16};
    u32 word = pcg32_range_u32(g, 8, (u32)(s->size() < 208 ? s->size() : 208) / 4);
    u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
    memcpy(&(*s)[word * 4], &v, 4);
}

const char k_gpu_fuzz_alphabet[] = "\x00\x01\x04\x08\x10\x20\x30\x7F\x80\xFF";

}  // namespace

TEST(GpuProfileFuzz, seeded_mutations_of_profiles_and_captures_are_refused_or_read_within_the_blob) {
    TestMainThread main_thread;
    TestLogCapture quiet;  // every refusal logs a line
    const std::string seeds[] = {
        gpu_fuzz_full_profile(),
        gpu_fuzz_bytes(gpu_test_process(gpu_test_capture({{"a", 0, 1, 1}, {"b", 0, 2, 3}, {"a", 1, 1, 2}}, 2))),
        gpu_fuzz_bytes(gpu_test_capture({{"a", 0, 1, 1}, {"b", 0, 2, 3}, {"a", 1, 1, 2}}, 2)),
    };
    Pcg32 g;
    pcg32_seed(&g, 0x677075u, 7);
    for (const std::string& seed : seeds) {
        ASSERT_GE(seed.size(), 120u);
        std::string body = seed;
        for (u32 i = 0; i <= 1500; i++) {
            gpu_profile_fuzz_one((const uint8_t*)body.data(), body.size());
            if (pcg32_range_u32(&g, 0, 32) == 0) body = seed;
            if (pcg32_range_u32(&g, 0, 2))
                gpu_fuzz_word(&body, &g);
            else
                fuzz_mutate(&body, &g, k_gpu_fuzz_alphabet, sizeof k_gpu_fuzz_alphabet - 1, 1 << 16);
        }
    }
}
