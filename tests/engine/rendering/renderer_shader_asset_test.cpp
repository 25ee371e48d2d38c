// Cooked shader variants: paths, the translations (sorting, names, stages), refusals of corrupt
// variants naming their path, and a variant cooked at build time made into a pipeline on the device.
#include "engine/rendering/renderer_shader_asset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/assets/assets.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_test_thread.h"
#include "lib/allocator_tlsf.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"

namespace {

// A file that cannot be opened gives an empty string and no error, so the caller has to check the
// size before using the bytes.
std::string read_cooked_variant(const char* name) {
    std::ifstream f(std::string(QV_TEST_COOKED_DIR) + "/cooked/shaders/" + name + "_vulkan.qva", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// 8-aligned bytes, as the asset runtime loads them.
struct VariantBytes {
    // Whole 64-bit words give the alignment. Dividing by 8 and adding one always leaves enough
    // room: 200 bytes take 26 words, and even an empty input has one word to point at.
    std::vector<u64> words;
    // The exact byte count, not the rounded storage, so that a truncated variant is seen at its
    // true length.
    u64 size = 0;
    explicit VariantBytes(const std::string& s) : words(s.size() / 8 + 1), size(s.size()) {
        memcpy(words.data(), s.data(), s.size());
    }
    // The record returned is a view into these words, so this object has to outlive it and any
    // description made from it.
    const ShaderVariantBlobAsset* check(const char* path) const {
        return shader_variant_check(words.data(), size, path);
    }
};

// A bare five-word SPIR-V header without instructions. It is enough for the variant check and the
// translations, but it is no shader a device could build.
const u32 k_spirv[5] = {GPU_SPIRV_MAGIC, 0x00010500, 0, 1, 0};

// A synthetic variant with the given SRV bindings and names (empty strings: unnamed).
std::string build_variant(std::initializer_list<u32> srv_bindings, std::initializer_list<const char*> names, u32 has_fs,
                          u32 uniform_count = 1, u32 has_cs = 0) {
    TestMainThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    auto* v = (ShaderVariantBlobAsset*)blob_builder_alloc(&b, sizeof(ShaderVariantBlobAsset), 8);
    // Reserves an array in the blob, ties it to its field with an element size and type hash, and
    // copies the data in. Code is stored as bytes, so its count is the byte size and its element
    // size is 1.
    auto put = [&](BlobPtr* field, const void* data, u32 count, u32 type_size, const char* type) {
        void* at = blob_builder_alloc_array(&b, field, type_size, 4, blob_type_hash(type), count);
        memcpy(at, data, (size_t)count * type_size);
    };
    // All three stages get code whatever the flags say. That lets a test show that the flag, and
    // not the presence of bytes, decides whether the fragment stage is used.
    put(&v->vs_bytecode, k_spirv, sizeof k_spirv, 1, "u8");
    put(&v->fs_bytecode, k_spirv, sizeof k_spirv, 1, "u8");
    put(&v->cs_bytecode, k_spirv, sizeof k_spirv, 1, "u8");
    std::vector<GpuUniformBlockDesc> ubs(uniform_count, GpuUniformBlockDesc{GPU_STAGE_VERTEX, 64, 0, 0, 7});
    put(&v->uniform_blocks, ubs.data(), uniform_count, 20, "GpuUniformBlockDesc");
    std::vector<GpuStructuredBufferDesc> srv;
    // The name hash is derived from the binding, 101 for binding 1, so a test can see that it
    // moved along with its buffer.
    for (u32 bind : srv_bindings) srv.push_back({GPU_STAGE_FRAGMENT, bind, 1, 16, 100 + bind});
    // An empty list leaves the field as it was allocated, with no array behind it.
    if (!srv.empty()) put(&v->srv_buffers, srv.data(), (u32)srv.size(), 20, "GpuStructuredBufferDesc");
    if (names.size()) {
        // The number of names is independent of the number of buffers, so a variant with fewer
        // names than buffers can be made.
        auto* sb = (StringBlob*)blob_builder_alloc_array(&b, &v->srv_names, 8, 4, blob_type_hash("StringBlob"),
                                                         (u32)names.size());
        u32 i = 0;
        for (const char* n : names) blob_builder_string(&b, &sb[i++], n, (u32)strlen(n));
    }
    v->has_vs = 1;
    v->has_fs = has_fs;
    v->has_cs = has_cs;
    v->thread_group_x = 8;
    blob_write_header(&v->header, &b, SHADER_VARIANT_TYPE_NAME);
    // Sized only after the last allocation, since the names and arrays above all add to the blob's
    // size.
    std::string out(b.size, '\0');
    blob_builder_resolve(&b);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    arena_destroy(arena);
    // The string holds its own copy of the bytes, so it stays valid after the arena is gone.
    return out;
}

const ShaderPipelineStateBlob k_state = {GPU_CULL_BACK, {}, 1, 1};

TEST(RendererShaderAsset, paths_name_the_backend_and_the_hash) {
    TestMainThread main_thread;
    Arena* arena = arena_create(QV_MB(1), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    arena_allocator(&a, arena);
    String plain = renderer_shader_asset_path("standard", 0, &a);
    // The hash is written in hex without leading zeros, so 0x0a1b becomes a1b; a hash of 0 adds no
    // part to the name at all.
    String hashed = renderer_shader_asset_path("standard", 0x0a1bULL, &a);
    EXPECT_EQ(std::string(plain.value, plain.len), "cooked/shaders/standard_vulkan.qva");
    EXPECT_EQ(std::string(hashed.value, hashed.len), "cooked/shaders/standard_a1b_vulkan.qva");
    arena_destroy(arena);
}

// Two routes must agree on the path: the renderer's own function and the asset runtime's mapping
// of source extensions. Directories are dropped with either kind of slash, and only the last
// extension is removed, so grass.blade keeps its dot.
TEST(RendererShaderAsset, a_source_file_names_its_plain_variant_as_the_asset_runtime_maps_it) {
    TestMainThread main_thread;
    TlsfHeap* heap = tlsf_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    Allocator a;
    tlsf_allocator(&a, heap);
    AssetSystemCreateDesc d = {};
    d.no_builtin_types = 1;
    AssetSystem* assets = asset_system_create(&d);
    const struct {
        const char* path;
        const char* cooked;
    } cases[] = {
        {"water.glsl", "cooked/shaders/water_vulkan.qva"},
        {"shaders/features/sky_view.glsl", "cooked/shaders/sky_view_vulkan.qva"},
        {"C:\\art\\grass.blade.glsl", "cooked/shaders/grass.blade_vulkan.qva"},
        {"noext", "cooked/shaders/noext_vulkan.qva"},
    };
    for (const auto& c : cases) {
        // Taken before the call and compared after the one free, so a temporary left behind by the
        // function would show.
        u64 before = heap->used;
        String got = renderer_shader_asset_path_of_file(c.path, &a);
        EXPECT_EQ(std::string(got.value, got.len), c.cooked) << c.path;
        a.free(a.user, (void*)got.value);
        EXPECT_EQ(heap->used, before) << c.path << ": only the path is handed out";
        // The runtime maps by extension, so a name without one has no second route to compare
        // with.
        if (std::string(c.path).find(".glsl") == std::string::npos) continue;
        char* mapped = asset_apply_source_extension(assets, c.path, &a);
        ASSERT_NE(mapped, nullptr) << c.path;
        EXPECT_EQ(std::string(mapped), c.cooked) << c.path;
        a.free(a.user, mapped);
    }
    asset_system_destroy(assets);
    tlsf_destroy(heap);
}

TEST(RendererShaderAsset, srv_buffers_sort_by_binding_with_their_names) {
    // Names pair with buffers by position: 3 is c, 1 is a, 2 is b, and the second 1 has none.
    // Sorted by binding this becomes 1 a, 1 unnamed, 2 b, 3 c, with the equal bindings kept in
    // their cooked order.
    VariantBytes bytes(build_variant({3, 1, 2, 1}, {"c", "a", "b"}, 0));
    const ShaderVariantBlobAsset* v = bytes.check("synthetic");
    ASSERT_NE(v, nullptr);
    GpuPipelineDesc d;
    ASSERT_TRUE(shader_variant_to_pipeline_desc(v, "p", &k_state, &d));
    ASSERT_EQ(d.srv_buffers.count, 4u);
    u32 bindings[4], hashes[4];
    for (u32 i = 0; i < 4; i++)
        bindings[i] = d.srv_buffers.items[i].binding, hashes[i] = d.srv_buffers.items[i].name_hash;
    EXPECT_EQ(std::vector<u32>(bindings, bindings + 4), (std::vector<u32>{1, 1, 2, 3}));
    EXPECT_STREQ(d.srv_names[0], "a");
    EXPECT_EQ(d.srv_names[1], nullptr);  // fewer names than buffers: unnamed, and after its equal
    EXPECT_EQ(hashes[1], 101u);
    EXPECT_STREQ(d.srv_names[2], "b");
    EXPECT_STREQ(d.srv_names[3], "c");
    // has_fs false: no fragment code even though the bytes are there.
    EXPECT_NE(d.vs_code, nullptr);
    EXPECT_EQ(d.fs_code, nullptr);
    EXPECT_EQ(d.fs_code_len, 0u);
    EXPECT_EQ(d.cull_mode, (u32)GPU_CULL_BACK);
    EXPECT_STREQ(d.name, "p");
    GpuComputePipelineDesc c;
    ASSERT_TRUE(shader_variant_to_compute_pipeline_desc(v, "c", &c));  // has_cs is not asked
    EXPECT_EQ(c.cs_code_len, sizeof k_spirv);
    // The compute translation does not sort: the first buffer is still the one with binding 3.
    EXPECT_EQ(c.srv_buffers.items[0].binding, 3u);  // cooked order
    EXPECT_EQ(c.thread_group_x, 8u);
}

TEST(RendererShaderAsset, corrupt_variants_are_refused_naming_their_path) {
    // One valid variant is the base for all rows, and each row damages its own copy in a single
    // respect, so the reason logged belongs to that damage.
    const std::string good = build_variant({1}, {"a"}, 1);
    struct Case {
        const char* what;
        void (*corrupt)(std::string*);
        const char* reason;
    } cases[] = {
        {"truncated", [](std::string* s) { s->resize(200); }, "shorter than its 280-byte record"},
        {"size past the bytes", [](std::string* s) { s->resize(s->size() - 8); }, "declared size is wrong"},
        {"wrong type", [](std::string* s) { (*s)[16] ^= 1; }, "not a ShaderVariantBlobAsset"},
        {"array offset far away",
         [](std::string* s) {
             // About 1 GiB ahead, far past the end of this small blob, yet still a positive 32-bit
             // offset.
             i32 far = 0x40000000;
             memcpy(&(*s)[offsetof(ShaderVariantBlobAsset, uniform_blocks)], &far, 4);
         },
         "array outside the blob"},
        {"array offset before the blob",
         [](std::string* s) {
             // Offsets are signed, so the lower bound needs a case of its own.
             i32 back = -0x7FFFFFF0;
             memcpy(&(*s)[offsetof(ShaderVariantBlobAsset, fs_bytecode)], &back, 4);
         },
         "array outside the blob"},
        {"element size lies",
         [](std::string* s) {
             // The element size sits 8 bytes into the field. The real one is 20, so 19 is a near
             // miss that only an exact comparison catches.
             u32 ts = 19;
             memcpy(&(*s)[offsetof(ShaderVariantBlobAsset, srv_buffers) + 8], &ts, 4);
         },
         "array element size mismatch"},
        {"code that is not SPIR-V",
         [](std::string* s) {
             // Finds the first copy of the magic number, the start of the first code array, and
             // clears one byte of it.
             size_t at = s->find(std::string((const char*)k_spirv, 4));
             (*s)[at] = 0;
         },
         "code that is not SPIR-V"},
        {"fragment stage declared without its code",
         [](std::string* s) { memset(&(*s)[offsetof(ShaderVariantBlobAsset, fs_bytecode)], 0, sizeof(BlobPtr)); },
         "no code for fs_bytecode"},
        {"compute stage declared without its code",
         [](std::string* s) {
             // The base variant does not declare a compute stage, so the flag is set as well; it
             // is the declaration that makes the absent code an error.
             memset(&(*s)[offsetof(ShaderVariantBlobAsset, cs_bytecode)], 0, sizeof(BlobPtr));
             (*s)[offsetof(ShaderVariantBlobAsset, has_cs)] = 1;
         },
         "no code for cs_bytecode"},
    };
    for (const Case& c : cases) {
        std::string s = good;
        c.corrupt(&s);
        VariantBytes bytes(s);
        TestLogCapture log;
        EXPECT_EQ(bytes.check("cooked/shaders/x_vulkan.qva"), nullptr) << c.what;
        ASSERT_EQ(log.lines.size(), 1u) << c.what;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].message,
                  std::string("shader variant cooked/shaders/x_vulkan.qva: ") + c.reason + "; refused")
            << c.what;
    }
    // 33 uniform blocks are more than a description can hold. The array itself is well formed, so
    // the count alone is refused.
    VariantBytes many(build_variant({}, {}, 1, 33));
    TestLogCapture log;
    EXPECT_EQ(many.check("many"), nullptr);
    EXPECT_EQ(log.last(), "shader variant many: too many entries in uniform_blocks; refused");
}

using RendererShaderAssetDeviceTest = GpuValidatedDeviceTest;

TEST_F(RendererShaderAssetDeviceTest, variant_cooked_at_build_time_becomes_a_pipeline) {
    std::string file = read_cooked_variant("renderer_variant_lit");
    // Stops here with a clear failure if the cooked file is absent or too short to hold the
    // record.
    ASSERT_GT(file.size(), sizeof(ShaderVariantBlobAsset));
    VariantBytes bytes(file);
    const ShaderVariantBlobAsset* v = bytes.check("cooked/shaders/renderer_variant_lit_vulkan.qva");
    ASSERT_NE(v, nullptr);
    GpuPipelineDesc d;
    ASSERT_TRUE(shader_variant_to_pipeline_desc(v, "renderer_variant_lit", &k_state, &d));
    EXPECT_EQ(d.vertex_layout.attr_count, 2u);
    EXPECT_EQ(d.vertex_layout.stride, 20u);
    EXPECT_EQ(d.uniform_blocks.count, 1u);
    EXPECT_EQ(d.srv_buffers.count, 1u);
    EXPECT_STREQ(d.srv_names[0], "Tints");
    EXPECT_EQ(d.texture_bindings.count, 1u);
    EXPECT_EQ(d.sampler_bindings.count, 1u);
    // The cooked variant describes shaders and bindings, not where they draw, so the attachment
    // format and the lack of depth are filled in by the test before the pipeline is made.
    d.color_attachment_count = 1;
    d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d.no_depth = 1;
    GpuPipeline p = gpu_make_pipeline(&d);
    ASSERT_NE(p, 0u);
    // Checked straight after creation, with no wait in between, so the pipeline has to be ready
    // when the call returns.
    EXPECT_EQ(gpu_pipeline_status(p), (u32)GPU_PIPELINE_READY);
    gpu_destroy_pipeline(p);
}

}  // namespace
