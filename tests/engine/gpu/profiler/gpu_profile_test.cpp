// GPU profile data: interning and its map growth, the processed blob built from every kind of
// record and read back through the whole-blob check, and damaged blobs (as a file could hold them)
// refused with a message rather than read or asserted on.
#include "engine/gpu/profiler/gpu_profile.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

// The engine statistics read the running application's record: this binary is its own application.
const QvAppConfig qv_app_config = {.name = "gpu profiler tests"};

namespace {

// The arena is made by its member initialiser, so it exists before SetUp puts the allocator and
// the profile on it. Pointers into the profile end with the arena in TearDown.
struct GpuProfileTest : ::testing::Test {
    Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    Allocator alloc;
    GpuProfile p;
    void SetUp() override {
        arena_allocator(&alloc, arena);
        gpu_profile_init(&p, &alloc);
    }
    void TearDown() override { arena_destroy(arena); }
    // Copies the blob into 8-byte words, which keeps it aligned for reading in place. The byte
    // count is rounded up and the tail is zero: 209 bytes would take (209 + 7) / 8 = 27 words. The
    // exact size is in the header's asset_size.
    std::vector<u64> build() {
        GpuProfileProcessedBlob* blob = nullptr;
        u32 size = 0;
        gpu_profile_build_blob(&p, &blob, &size, &alloc);
        std::vector<u64> out((size + 7) / 8);
        memcpy(out.data(), blob, size);
        return out;
    }
};

TEST_F(GpuProfileTest, interning_keeps_one_copy_per_text_and_null_is_minus_one) {
    u32 a = gpu_profile_intern_cstr(&p, "shadow");
    // The length of 6 cuts the text to "shadow", so interning must go by the length and not read
    // on to the terminator.
    EXPECT_EQ(gpu_profile_intern(&p, string_make("shadow pass", 6)), a);
    u32 empty = gpu_profile_intern_cstr(&p, "");
    EXPECT_NE(empty, ~0u);
    EXPECT_NE(empty, a);
    EXPECT_EQ(p.strings[empty].len, 0u);
    // An empty text has an index of its own, while a null one gets ~0u and adds nothing, which is
    // why the count stays at 2. Cast to i32, as the records store it, ~0u is -1.
    EXPECT_EQ(gpu_profile_intern(&p, String{}), ~0u);
    EXPECT_EQ(gpu_profile_intern_cstr(&p, nullptr), ~0u);
    EXPECT_EQ(p.string_count, 2u);
}

TEST_F(GpuProfileTest, the_257th_text_doubles_the_map_and_every_index_stays) {
    // The 256 texts fill half of the 512 slots and leave the map as it is; the next one doubles
    // it. The mask is the slot count less one, 1024 - 1 = 1023, which needs the count to be a
    // power of two.
    for (u32 i = 0; i < 256; i++) ASSERT_EQ(gpu_profile_intern_cstr(&p, ("text " + std::to_string(i)).c_str()), i);
    EXPECT_EQ(p.slot_count, 512u);
    EXPECT_EQ(gpu_profile_intern_cstr(&p, "text 256"), 256u);
    EXPECT_EQ(p.slot_count, 1024u);
    EXPECT_EQ(p.mask, 1023u);
    // Looks the texts up again in the grown map. One lost in the move would be added as new, with
    // an index of 257 or more, and the count below would pass 257.
    for (u32 i = 0; i <= 256; i++) EXPECT_EQ(gpu_profile_intern_cstr(&p, ("text " + std::to_string(i)).c_str()), i);
    EXPECT_EQ(p.string_count, 257u);
}

TEST_F(GpuProfileTest, an_empty_profile_is_its_head_with_every_array_empty) {
    std::vector<u64> blob = build();
    const GpuProfileProcessedBlob* b = (const GpuProfileProcessedBlob*)blob.data();
    EXPECT_EQ(b->header.asset_size, sizeof(GpuProfileProcessedBlob));
    EXPECT_EQ(b->device_idx, -1);
    EXPECT_EQ(b->notes_idx, -1);
    GpuProfileView v;
    // The array words must pass the check even when no data follows the head. Their counts come
    // out as 0, and index 0 in the empty table reads as the empty text.
    ASSERT_EQ(gpu_profile_processed_check(b, b->header.asset_size, &v), 1u);
    EXPECT_EQ(v.pass_count + v.command_count + v.shader_count + v.line_count + v.instruction_count + v.counter_count +
                  v.sample_count + v.string_count,
              0u);
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, 0), "");
}

// Appends one record and returns its place in the array's storage. The pointer is for immediate
// use: a later push to the same array may grow it and move the records.
template <typename T>
T* push(GpuProfile* p, GpuProfileArray* a) {
    return (T*)gpu_profile_push(p, a, sizeof(T));
}

TEST_F(GpuProfileTest, every_record_kind_builds_and_reads_back_unchanged) {
    p.backend = 3;
    p.capabilities = GPU_PROFILE_PASSES | GPU_PROFILE_SHADERS;
    p.frame_count = 7;
    p.gpu_time_ms = 4.5f;
    // Interning order fixes the indices used below: "lavapipe" gets 0, "hello" 1 and "pass i" gets
    // i + 2, so "pass 69" is found at 71.
    p.device_idx = (i32)gpu_profile_intern_cstr(&p, "lavapipe");
    p.notes_idx = (i32)gpu_profile_intern_cstr(&p, "hello");  // 5 bytes: 8 in the blob
    // More passes than the first storage holds: the array grows by doubling.
    for (u32 i = 0; i < 70; i++) {
        GpuProfilePass* pass = push<GpuProfilePass>(&p, &p.passes);
        pass->name_idx = (i32)gpu_profile_intern_cstr(&p, ("pass " + std::to_string(i)).c_str());
        pass->duration_ms = i * 0.25;
        pass->cost_pct = (f32)i;
    }
    push<GpuProfileCommand>(&p, &p.commands)->heatmap_idx = -1;
    push<GpuProfileShader>(&p, &p.shaders)->stage = 2;
    push<GpuProfileLine>(&p, &p.lines)->line = 42;
    push<GpuProfileInstruction>(&p, &p.instructions)->executed = 1e9;
    gpu_profile_add_counter(&p, p.device_idx, string_make("busy", 4), 99.5, GPU_PROFILE_UNIT_PERCENT,
                            GPU_PROFILE_SCOPE_PASS, 3);
    *push<GpuProfileCounterSample>(&p, &p.samples) = {1.5f, 2.5f};
    std::vector<u64> blob = build();
    const GpuProfileProcessedBlob* b = (const GpuProfileProcessedBlob*)blob.data();
    GpuProfileView v;
    ASSERT_EQ(gpu_profile_processed_check(b, blob.size() * 8, &v), 1u);
    EXPECT_EQ(b->backend, 3u);
    EXPECT_EQ(b->capabilities, (u32)(GPU_PROFILE_PASSES | GPU_PROFILE_SHADERS));
    EXPECT_EQ(b->frame_count, 7u);
    EXPECT_EQ(b->gpu_time_ms, 4.5f);
    ASSERT_EQ(v.pass_count, 70u);
    // Compares the raw bytes, padding included, so the builder has to carry the records over as
    // they are, also those pushed after the array grew past its first storage.
    EXPECT_EQ(memcmp(v.passes, p.passes.data, 70 * sizeof(GpuProfilePass)), 0);
    ASSERT_EQ(v.command_count + v.shader_count + v.line_count + v.instruction_count + v.counter_count + v.sample_count,
              6u);
    EXPECT_EQ(v.commands[0].heatmap_idx, -1);
    EXPECT_EQ(v.shaders[0].stage, 2u);
    EXPECT_EQ(v.lines[0].line, 42u);
    EXPECT_EQ(v.instructions[0].executed, 1e9);
    EXPECT_EQ(v.counters[0].value, 99.5);
    EXPECT_EQ(v.counters[0].owner, 3u);
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, v.counters[0].name_idx), "busy");
    EXPECT_EQ(v.samples[0].value, 2.5f);
    ASSERT_EQ(v.string_count, p.string_count);
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, b->device_idx), "lavapipe");
    EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, 69 + 2), "pass 69");
    // "hello" takes 5 + 1 bytes rounded up to 8: the next text starts 8 bytes after it.
    const char* hello = gpu_profile_table_string(v.string_count, v.strings, b->notes_idx);
    EXPECT_EQ(gpu_profile_table_string(v.string_count, v.strings, b->notes_idx + 1) - hello, 8);
    EXPECT_EQ(hello[5], 0);
    // Indices outside the table read as the empty text.
    for (i32 i : {-1, (i32)v.string_count, 1 << 30}) {
        // -1 is the index of a null text, string_count the first one past the end, and 1 << 30 so
        // large that its product with an entry of 4 bytes or more overflows 32 bits. The range
        // test must therefore come before an address is computed.
        EXPECT_STREQ(gpu_profile_table_string(v.string_count, v.strings, i), "") << i;
        EXPECT_EQ(gpu_profile_table_len(v.string_count, v.strings, i), 0u) << i;
    }
}

TEST(GpuProfile, codes_name_their_stages_and_backends) {
    EXPECT_STREQ(gpu_profile_stage_name(1), "vertex");
    EXPECT_STREQ(gpu_profile_stage_name(2), "fragment");
    EXPECT_STREQ(gpu_profile_stage_name(3), "compute");
    EXPECT_STREQ(gpu_profile_stage_name(0), "unknown");
    EXPECT_STREQ(gpu_profile_stage_name(7), "unknown");
    EXPECT_STREQ(gpu_backend_name(0), "none");
    EXPECT_STREQ(gpu_backend_name(3), "vulkan");
    EXPECT_STREQ(gpu_backend_name(5), "none");
    // This test does not call gpu_init, so the backend's code has to be known without a device.
    EXPECT_EQ(gpu_backend(), 3u);
}

// A damaged copy of a good processed blob: each case changes it and names the message it gets.
TEST_F(GpuProfileTest, damaged_blobs_are_refused_with_a_message) {
    // "main" gets index 0, so it is the text that the "string 0" cases damage; the counter's "ms"
    // follows it.
    gpu_profile_intern_cstr(&p, "main");
    push<GpuProfilePass>(&p, &p.passes)->name_idx = 0;
    gpu_profile_add_counter(&p, 0, string_make("ms", 2), 1, GPU_PROFILE_UNIT_MS, GPU_PROFILE_SCOPE_PASS, 0);
    const std::vector<u64> good = build();
    const u64 size = ((const GpuProfileProcessedBlob*)good.data())->header.asset_size;
    using Edit = std::function<void(GpuProfileProcessedBlob*, u64*)>;
    // An edit changes the blob's bytes or the byte count passed to the check. The message is a
    // piece of the last logged line and shows which rule refused the blob.
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
    } cases[] = {
        {"shorter than its head", [](GpuProfileProcessedBlob*, u64* n) { *n = 200; }, "cannot hold"},
        {"another magic", [](GpuProfileProcessedBlob* b, u64*) { b->header.magic ^= 1; }, "regenerate it"},
        {"the capture's type",
         [](GpuProfileProcessedBlob* b, u64*) { b->header.asset_type_hash = blob_type_hash("GpuProfileCaptureBlob"); },
         "not a GpuProfileProcessedBlob"},
        {"another version", [](GpuProfileProcessedBlob* b, u64*) { b->header.version = 22; }, "regenerate it"},
        {"a size past the bytes there", [](GpuProfileProcessedBlob* b, u64*) { b->header.asset_size += 8; },
         "bytes, but"},
        {"cut short before its strings", [](GpuProfileProcessedBlob*, u64* n) { *n -= 8; }, "bytes, but"},
        {"another element type",
         [](GpuProfileProcessedBlob* b, u64*) { b->passes.typehash = blob_type_hash("GpuProfileCommand"); },
         "the pass array"},
        {"another element size", [](GpuProfileProcessedBlob* b, u64*) { b->counters.type_size = 24; },
         "the counter array"},
        {"a size of part of a record", [](GpuProfileProcessedBlob* b, u64*) { b->passes.size = 47; },
         "not whole GpuProfilePass records"},
        {"an offset before the blob", [](GpuProfileProcessedBlob* b, u64*) { b->passes.offset = -1000; },
         "does not lie inside"},
        {"an array running past the end", [](GpuProfileProcessedBlob* b, u64*) { b->passes.size = 48 * 100; },
         "does not lie inside"},
        {"sums that would wrap in 32 bits",
         [](GpuProfileProcessedBlob* b, u64*) {
             // The size comes to 0xFFFFFFF0, still a whole number of 48-byte records, so the
             // inside check is reached. Offset plus size is 0x17FFFFFE0, which 32 bits would cut
             // to 0x7FFFFFE0, less than the size alone; the sum needs 64 bits.
             b->passes.offset = 0x7FFFFFF0;
             b->passes.size = 0xFFFFFFF0u / 48 * 48;
         },
         "does not lie inside"},
        {"a misaligned array",
         [](GpuProfileProcessedBlob* b, u64*) {
             // The records then start 4 bytes off their 8-byte alignment, so alignment alone has
             // to refuse the array.
             b->passes.offset += 4;  // still inside: the counter follows the pass
         },
         "does not lie inside"},
        {"a string running past the end",
         [](GpuProfileProcessedBlob* b, u64*) {
             // Offsets count from the offset field itself, so resolving needs just the field's
             // address, and they stay right when the blob is copied.
             StringBlob* s = (StringBlob*)blob_rel_resolve(&b->string_table.offset);
             s[0].len = 1000;
         },
         "string 0"},
        {"a string without its terminator",
         [](GpuProfileProcessedBlob* b, u64*) {
             // The length stays 4, and byte 4, the terminator of "main", is overwritten. That byte
             // lies inside the blob, so a bounds check alone would accept the string.
             StringBlob* s = (StringBlob*)blob_rel_resolve(&b->string_table.offset);
             ((char*)blob_rel_resolve(&s[0].offset))[s[0].len] = 'x';
         },
         "string 0"},
    };
    TestMainThread main_thread;
    for (const Case& c : cases) {
        std::vector<u64> copy = good;
        u64 n = size;
        c.edit((GpuProfileProcessedBlob*)copy.data(), &n);
        TestLogCapture log;
        GpuProfileView v;
        EXPECT_EQ(gpu_profile_processed_check(copy.data(), n, &v), 0u) << c.what;
        // A refusal must also leave the view without a blob, for a caller that goes by the view
        // and not by the result.
        EXPECT_EQ(v.blob, nullptr) << c.what;
        EXPECT_NE(log.last().find(c.message), std::string::npos) << c.what << ": " << log.last();
    }
}

TEST(GpuProfile, damaged_captures_are_refused_and_processing_fails_without_reading_them) {
    TestMainThread main_thread;
    std::vector<u64> good = gpu_test_capture({{"a", 0, 1, 1}, {"b", 0, 2, 2}}, 1);
    GpuProfileCaptureBlob* c = (GpuProfileCaptureBlob*)good.data();
    // The unedited capture must pass first; otherwise the refusals below would prove nothing about
    // the edits.
    ASSERT_EQ(gpu_profile_capture_check(c, c->header.asset_size), 1u);
    struct Case {
        const char* what;
        // Each edit breaks one thing in an otherwise good capture. Adding 20 * 8 = 160 bytes to
        // the spans' size keeps it a whole number of 20-byte spans, so the bounds have to refuse
        // it.
        std::function<void(GpuProfileCaptureBlob*)> edit;
    } cases[] = {
        {"device text past the end", [](GpuProfileCaptureBlob* b) { b->device.len = 1u << 31; }},
        {"spans of another size", [](GpuProfileCaptureBlob* b) { b->spans.type_size = 16; }},
        {"spans past the end", [](GpuProfileCaptureBlob* b) { b->spans.size += 20 * 8; }},
        {"a span name past the end",
         [](GpuProfileCaptureBlob* b) {
             ((GpuProfileTimerSpanBlob*)blob_rel_resolve(&b->spans.offset))[1].name.offset = 1 << 20;
         }},
    };
    for (const Case& k : cases) {
        std::vector<u64> copy = good;
        k.edit((GpuProfileCaptureBlob*)copy.data());
        TestLogCapture log;
        // A refused capture still gives a handle: its status is 2 at once, and finish returns 0
        // and accepts null outputs on this path.
        GpuProfileProcessing* r = gpu_profiler_process((const GpuProfileCaptureBlob*)copy.data());
        EXPECT_EQ(gpu_profiler_process_status(r), 2u) << k.what;
        EXPECT_EQ(gpu_profiler_process_finish(r, nullptr, nullptr, nullptr), 0u) << k.what;
        ASSERT_FALSE(log.lines.empty()) << k.what;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR) << k.what;
    }
}

}  // namespace
