// A small writer of cooked material and material-shader blobs for the renderer tests: the fields
// a test names, everything else zero, laid out by the blob builder as the cook lays them; the
// material description the material tests share; and the variants cooked at build time.
#pragma once

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_shader_asset.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "support/test_main_thread.h"

#ifdef QV_TEST_COOKED_DIR
// A variant cooked at build time ("<name>_vulkan.qva"), checked, in `bytes` (8-byte aligned);
// null when missing or refused.
inline const ShaderVariantBlobAsset* test_load_cooked_variant(const char* name, std::vector<u64>* bytes) {
    // Opening isn't tested here: a stream that failed to open yields no characters, so a missing
    // file reaches the check below as an empty string of size 0.
    std::ifstream f(std::string(QV_TEST_COOKED_DIR) + "/cooked/shaders/" + name + "_vulkan.qva", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string raw = ss.str();
    // Rounds up to whole u64 words, since the vector's element type is what gives the alignment a
    // std::string does not promise. A 13-byte file takes (13 + 7) / 8 = 2 words, and the last 3
    // bytes stay zero.
    bytes->assign((raw.size() + 7) / 8, 0);
    memcpy(bytes->data(), raw.data(), raw.size());
    // The check gets the file's exact size, not the padded one. The result points at the caller's
    // vector, so that vector must outlive it and must not be resized meanwhile.
    return shader_variant_check(bytes->data(), raw.size(), name);
}
#endif

// The material tests' description: "color" colour4 at word 0, "scale" float at 4, "albedo" 2D
// texture at 5, "mode" uint at 6.
inline MaterialDesc test_lit_material_desc(const char* name) {
    MaterialDesc d = {};
    d.pipeline.name = name;
    // Counted in 32-bit words: the colour takes 0 to 3, scale 4, albedo 5 and mode 6, so word 7
    // belongs to no property.
    d.material_data_size = 8;
    d.property_count = 4;
    d.properties[0] = {"color", MAT_PROP_COLOR4, 0, 0, 0, 0, 0, 0, 0};
    d.properties[1] = {"scale", MAT_PROP_FLOAT, 0, 0, 4, 0, 0, 0, 0};
    // Tests reach this entry as properties[2] and read its packed value at word 5, so moving it in
    // the table or in the data means changing them too.
    d.properties[2] = {"albedo", MAT_PROP_TEXTURE, 0, 0, 5, 0, TEX_DEFAULT_WHITE, 0, MAT_TEXTURE_2D};
    d.properties[3] = {"mode", MAT_PROP_UINT, 0, 0, 6, 0, 0, 0, 0};
    return d;
}

// The main thread for the writer when the test has none yet (a fixture's own stays).
struct TestBlobThread {
    // Decided once, at construction: a thread is made only if no context is current, and the null
    // otherwise records that there is nothing to undo.
    TestMainThread* made = tctx_current() ? nullptr : new TestMainThread;
    // Deleting null does nothing, so a context that was already there survives the writer.
    ~TestBlobThread() { delete made; }
};

// The strings are borrowed and measured with strlen when the blob is written, so neither may be
// null and both must live until then.
struct TestKeyword {
    const char* name;
    const char* value;
};
struct TestDrop {
    const char* keyword;
    u32 below;
};
// The members without an initialiser are zeroed only when the pass is written with braces; a plain
// local declaration leaves the handles and the phase indeterminate.
struct TestPass {
    const char* source;
    u32 phase;
    std::vector<TestKeyword> keywords;
    u64 shader_handle, variant_handle;
    i32 order = 0;
    u32 state_mask = 0;  // MaterialPassStateFlags
    u32 cull_mode = 0;
};
// The type selects what is read: texture and render-target properties use the texture fields and
// ignore value, while the other types use value and ignore the texture fields.
struct TestMaterialProperty {
    const char* name;
    u32 type;
    f32 value[4];          // a uint property takes value[0]
    const char* texture;   // texture and render-target properties
    u32 texture_typehash;  // 0: the TextureBlobAsset hash
};
// Default construction already describes a writable material: a shader path, empty lists and zero
// handles and states. A test sets just what it is about.
struct TestMaterialBlob {
    const char* shader = "shaders/lit.glsl";
    std::vector<TestKeyword> keywords;
    std::vector<TestDrop> drops;
    std::vector<TestPass> passes;
    std::vector<TestMaterialProperty> properties;
    u64 shader_handle = 0, variant_handle = 0;
    u32 alpha_cutoff = 0, alpha_to_coverage = 0, lod_fade = 0, is_transparent = 0;
    u64 motion_handle = 0, lod_fade_handle = 0;
    u32 depth_test = 0, depth_write = 0, depth_compare = 0, cull_mode = 0;  // GpuCullMode
    f32 depth_bias = 0, slope_scaled_depth_bias = 0;
};
// The type is held as a u32 here but written as a u8, so values above 255 would lose their upper
// bits.
struct TestShaderProperty {
    const char* name;
    u32 type;
    u16 offset;
    u16 array_count;
};

// Serves the material's own list and each pass's list; the field tells which one is filled. The
// array is allocated first and its strings are appended while k is still in use, so the loop
// depends on the builder leaving earlier allocations in place.
inline void test_blob_keywords(BlobBuilder* b, BlobPtr* field, const std::vector<TestKeyword>& keywords) {
    auto* k = (MaterialKeywordBlob*)blob_builder_alloc_array(
        b, field, sizeof(MaterialKeywordBlob), 4, blob_type_hash("MaterialKeywordBlob"), (u32)keywords.size());
    for (size_t i = 0; i < keywords.size(); i++) {
        blob_builder_string(b, &k[i].name, keywords[i].name, (u32)strlen(keywords[i].name));
        blob_builder_string(b, &k[i].value, keywords[i].value, (u32)strlen(keywords[i].value));
    }
}

// The finished blob's bytes (their storage is 8-aligned when copied into a u64 vector).
inline std::vector<u64> test_blob_finish(BlobBuilder* b, BlobAssetHeader* header, const char* type_name, Arena* arena) {
    // The order matters: the header is written and the references resolved while the blob is still
    // in the builder, then the bytes are copied out, and only then are the builder and its arena
    // given up.
    blob_write_header(header, b, type_name);
    blob_builder_resolve(b);
    std::vector<u64> out((b->size + 7) / 8);
    // Kept in a local because its last use comes after the builder has ended.
    u32 size = b->size;
    blob_builder_finish_into(b, out.data());
    blob_builder_end(b);
    // The returned vector owns its own copy. Pointers the caller still holds into the blob under
    // construction, such as its root, must not be used after this.
    arena_destroy(arena);
    out.resize((size + 7) / 8);
    return out;
}

// Allocates the root record, fills its plain fields, then appends the keywords, properties, passes
// and quality drops as arrays referenced from it. The caller gets the byte size through size,
// because the vector's length is rounded up to whole words.
inline std::vector<u64> test_material_blob(const TestMaterialBlob& d, u32* size) {
    // Declared before the arena so that it is destroyed last, when the builder and arena are
    // already gone.
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    auto* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 8);
    blob_builder_string(&b, &m->shader_source.path, d.shader, (u32)strlen(d.shader));
    // A reference carries the size and type hash of the asset it expects beside the path, so all
    // three have to describe the same type.
    m->shader_source.type_size = QV_SHADER_VARIANT_BLOB_SIZE;
    m->shader_source.typehash = blob_type_hash("ShaderVariantBlobAsset");
    m->material_shader_handle = d.shader_handle;
    m->variant_handle = d.variant_handle;
    m->motion_variant_handle = d.motion_handle;
    m->lod_fade_variant_handle = d.lod_fade_handle;
    m->depth_test = d.depth_test;
    m->depth_write = d.depth_write;
    m->depth_compare = d.depth_compare;
    m->cull_mode = d.cull_mode;
    m->depth_bias = d.depth_bias;
    m->slope_scaled_depth_bias = d.slope_scaled_depth_bias;
    m->alpha_cutoff = d.alpha_cutoff;
    m->alpha_to_coverage = d.alpha_to_coverage;
    m->lod_fade = d.lod_fade;
    m->is_transparent = d.is_transparent;
    test_blob_keywords(&b, &m->keywords, d.keywords);
    auto* props = (MaterialPropertyBlob*)blob_builder_alloc_array(&b, &m->properties, sizeof(MaterialPropertyBlob), 4,
                                                                  blob_type_hash("MaterialPropertyBlob"),
                                                                  (u32)d.properties.size());
    for (size_t i = 0; i < d.properties.size(); i++) {
        const TestMaterialProperty& p = d.properties[i];
        blob_builder_string(&b, &props[i].name, p.name, (u32)strlen(p.name));
        props[i].type = p.type;
        if (p.type == MAT_PROP_TEXTURE || p.type == MAT_PROP_RENDER_TARGET) {
            // A null texture becomes an empty path, since strlen must not be given null.
            const char* path = p.texture ? p.texture : "";
            blob_builder_string(&b, &props[i].texture.path, path, (u32)strlen(path));
            props[i].texture.type_size = QV_TEXTURE_BLOB_SIZE;
            // A test that names its own hash gets a reference to some other asset type, still with
            // the texture blob's size.
            props[i].texture.typehash = p.texture_typehash ? p.texture_typehash : blob_type_hash("TextureBlobAsset");
        } else if (p.type == MAT_PROP_UINT) {
            // The value travels as a float, so 7.0f becomes 7. Whole numbers are exact up to
            // 16777216, and a negative value must not be used.
            props[i].u = (u32)p.value[0];
        } else {
            // Copies all four floats whatever the type: a float property given {2} stores 2, 0, 0,
            // 0.
            memcpy(props[i].v4, p.value, sizeof p.value);
        }
    }
    auto* passes = (MaterialPassBlob*)blob_builder_alloc_array(
        &b, &m->passes, sizeof(MaterialPassBlob), 4, blob_type_hash("MaterialPassBlob"), (u32)d.passes.size());
    for (size_t i = 0; i < d.passes.size(); i++) {
        blob_builder_string(&b, &passes[i].source, d.passes[i].source, (u32)strlen(d.passes[i].source));
        passes[i].phase = d.passes[i].phase;
        passes[i].order = d.passes[i].order;
        passes[i].state_mask = d.passes[i].state_mask;
        passes[i].cull_mode = d.passes[i].cull_mode;
        // Index 0 takes the material shader's handle and index 1 the variant's; swapping them
        // would still compile, as both are u64.
        material_pass_set_handle(&passes[i], 0, d.passes[i].shader_handle);
        material_pass_set_handle(&passes[i], 1, d.passes[i].variant_handle);
        test_blob_keywords(&b, &passes[i].keywords, d.passes[i].keywords);
    }
    auto* drops = (MaterialQualityDropBlob*)blob_builder_alloc_array(
        &b, &m->quality_drops, sizeof(MaterialQualityDropBlob), 4, blob_type_hash("MaterialQualityDropBlob"),
        (u32)d.drops.size());
    for (size_t i = 0; i < d.drops.size(); i++) {
        blob_builder_string(&b, &drops[i].keyword, d.drops[i].keyword, (u32)strlen(d.drops[i].keyword));
        drops[i].below = d.drops[i].below;
    }
    *size = b.size;
    // The byte size had to be taken before this call, which ends the builder and destroys the
    // arena.
    return test_blob_finish(&b, &m->header, "MaterialBlobAsset", arena);
}

// Offsets and array counts are written as given and are not compared with data_words, so the
// caller is responsible for a layout that fits.
inline std::vector<u64> test_material_shader_blob(const std::vector<TestShaderProperty>& properties, u32 data_words,
                                                  u32* size) {
    TestBlobThread main_thread;
    Arena* arena = arena_create(QV_MB(8), QV_KB(64), __FILE__, __LINE__);
    BlobBuilder b;
    blob_builder_init(&b, arena, (u32)QV_KB(64));
    auto* s = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 8);
    s->material_data_size = data_words;
    auto* p = (MaterialShaderPropertyBlob*)blob_builder_alloc_array(
        &b, &s->properties, sizeof(MaterialShaderPropertyBlob), 4, blob_type_hash("MaterialShaderPropertyBlob"),
        (u32)properties.size());
    for (size_t i = 0; i < properties.size(); i++) {
        blob_builder_string(&b, &p[i].name, properties[i].name, (u32)strlen(properties[i].name));
        p[i].type = (u8)properties[i].type;
        p[i].offset = properties[i].offset;
        p[i].array_count = properties[i].array_count;
    }
    *size = b.size;
    return test_blob_finish(&b, &s->header, "MaterialShaderBlobAsset", arena);
}
