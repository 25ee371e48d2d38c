// Tests of particle materials made from cooked blobs: values applied through the layout, every bad
// offset, count or reference refused with one ERROR and no material, and a seeded mutation loop;
// and materials from the asset system, drawn on lavapipe with their cooked programs and texture.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/particle_system.h"
#include "engine/rendering/particle_system_gpu.h"
#include "instances_test_util.h"
#include "lib/checksum.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/image/image_png_write.h"
#include "material_blob_test_util.h"
#include "particle_twin_test_util.h"
#include "support/test_log_capture.h"

namespace {

// Appends records to a byte image and points relative fields at them.
struct BlobImage {
    // Records are named by their byte offset in this vector, never by pointer, because each append
    // may move the storage. Every append ends on a 4-byte boundary, so the next record starts
    // aligned.
    std::vector<u8> bytes;
    // Copies `data` to the end and returns the offset where it begins. The zero padding goes in
    // after the copy and is not part of the returned position: 22 bytes put at offset 100 return
    // 100 and leave the next record at 124.
    u32 put(const void* data, u32 size) {
        u32 at = (u32)bytes.size();
        bytes.insert(bytes.end(), (const u8*)data, (const u8*)data + size);
        while (bytes.size() % 4) bytes.push_back(0);
        return at;
    }
    // The size includes the terminating zero, which the reader demands; `text` stores the length
    // without it.
    u32 put_text(const char* s) { return put(s, (u32)strlen(s) + 1); }
    // The stored distance counts from the field itself, not from the start of the image, so a
    // field at 60 that points at 100 holds 40. It is signed, and a target in front of the field
    // gives a negative value.
    void point(u32 field, u32 target) {
        i32 off = (i32)target - (i32)field;
        memcpy(&bytes[field], &off, 4);
    }
    // Fills the two words of a text field: the relative offset, then the length without the zero.
    // The string is appended first, which may move the storage, so the field is written through
    // its offset only after that.
    void text(u32 field, const char* s) {
        u32 len = (u32)strlen(s);
        u32 at = put_text(s);
        point(field, at);
        memcpy(&bytes[field + 4], &len, 4);
    }
    // Fills the four words of an array field: relative offset, total bytes, bytes per element and
    // the hash of the element type. The refusal cases below break these words one at a time, at
    // +0, +4, +8 and +12.
    void array(u32 field, u32 target, u32 count, u32 type_size, const char* type) {
        point(field, target);
        u32 v[3] = {count * type_size, type_size, blob_type_hash(type)};
        memcpy(&bytes[field + 4], v, 12);
    }
};

// Builds a layout with a block of 12 words: `tint` in words 0 to 3, `times` as four floats in
// words 4 to 7 and `mode` in word 11. Offsets and the block size count words, not bytes.
std::string particle_shader_image() {
    BlobImage b;
    ParticleMaterialShaderBlobAsset root = {};
    root.material_data_size = 12;
    b.put(&root, sizeof root);
    MaterialShaderPropertyBlob props[3] = {};
    props[0].type = MAT_PROP_VEC4, props[0].offset = 0;
    props[1].type = MAT_PROP_FLOAT, props[1].offset = 4, props[1].array_count = 4;
    // The last word of the block, so a block shrunk to 10 words no longer holds this property.
    props[2].type = MAT_PROP_UINT, props[2].offset = 11;
    u32 at = b.put(props, sizeof props);
    b.array(offsetof(ParticleMaterialShaderBlobAsset, properties), at, 3, sizeof(MaterialShaderPropertyBlob),
            "MaterialShaderPropertyBlob");
    const char* names[3] = {"tint", "times", "mode"};
    // The name is the first field of a property record, so the record's own offset is the field to
    // fill. The strings land after the whole array, which keeps the records next to each other.
    for (u32 i = 0; i < 3; i++) b.text(at + i * sizeof(MaterialShaderPropertyBlob), names[i]);
    return std::string(b.bytes.begin(), b.bytes.end());
}

// Builds the material's values for the layout above. It names `tint` twice: first as a colour that
// fits, then as a 4x4 matrix that does not, so each material made from it logs one refused value
// and is still created.
std::string particle_material_image() {
    BlobImage b;
    ParticleMaterialBlobAsset root = {};
    root.is_transparent = 1;
    b.put(&root, sizeof root);
    // Put directly after the root on purpose: the text takes 19 characters and a zero, 20 bytes,
    // and the refusal cases find the first property record by that distance.
    b.text(offsetof(ParticleMaterialBlobAsset, source), "shaders/sparks.glsl");
    MaterialPropertyBlob props[3] = {};
    props[0].type = MAT_PROP_COLOR4;
    props[0].c4 = {0.5f, 0.25f, 1, 1};
    props[1].type = MAT_PROP_UINT;
    props[1].u = 7;
    props[2].type = MAT_PROP_MAT4;
    u32 at = b.put(props, sizeof props);
    b.array(offsetof(ParticleMaterialBlobAsset, properties), at, 3, sizeof(MaterialPropertyBlob), "MaterialPropertyBlob");
    const char* names[3] = {"tint", "mode", "tint"};
    for (u32 i = 0; i < 3; i++) b.text(at + i * sizeof(MaterialPropertyBlob), names[i]);
    return std::string(b.bytes.begin(), b.bytes.end());
}

// Overwrites four bytes in place and never grows the image, so `at` must leave room for a whole
// word.
void put_u32(std::string* s, size_t at, u32 v) {
    memcpy(&(*s)[at], &v, 4);
}

}  // namespace

TEST(ParticleSystemAsset, cooked_values_land_through_the_shader_layout) {
    ParticleSystem* sys = particle_system_create(nullptr);
    std::string shader = particle_shader_image(), mat = particle_material_image();
    TestLogCapture log;
    // A return of 0 means refused. The test names the blob sizes separately from the pointers, and
    // the reader has only those sizes to bound its offsets.
    u64 m = particle_material_create_from_blobs(sys, "sparks", mat.data(), mat.size(), shader.data(), shader.size());
    ASSERT_NE(m, 0u);
    const ParticleMaterial* rec = particle_material_get(sys, m);
    EXPECT_EQ(rec->data_size, 12u);
    EXPECT_EQ(rec->property_count, 3u);
    f32 tint[4];
    // The block is an array of words and `tint` starts at word 0, so its four floats are the first
    // 16 bytes.
    memcpy(tint, rec->data, 16);
    // The value is typed as a colour and the layout asks for a plain vector: the two are
    // compatible, and the numbers arrive unchanged, without a conversion from sRGB.
    EXPECT_EQ(tint[0], 0.5f);
    EXPECT_EQ(tint[1], 0.25f);
    EXPECT_EQ(rec->data[11], 7u);
    // The refused matrix is the third value in the blob. It costs one line, does not undo the
    // `tint` written before it and does not stop the material from being made.
    ASSERT_EQ(log.lines.size(), 1u) << "the 4x4 value cannot be applied";
    EXPECT_NE(log.last().find("MAT_PROP_MAT4"), std::string::npos) << log.last();
    particle_system_destroy(sys);
}

// Each case damages one field of otherwise good images, so the single error can only come from
// that field. A case must return 0, leave the number of materials alone and name the material in
// its message.
TEST(ParticleSystemAsset, bad_offsets_counts_and_references_give_one_error_and_no_material) {
    const size_t shader_props = offsetof(ParticleMaterialShaderBlobAsset, properties);
    const size_t mat_props = offsetof(ParticleMaterialBlobAsset, properties);
    struct Case {
        // Shown with each failed check, as the loop has no other sign of which row it is on.
        const char* name;
        bool in_shader;
        size_t at;
        u32 value;
    };
    // The property array was put straight after the root, so its first record starts at the root's
    // size.
    const size_t first_prop = sizeof(ParticleMaterialShaderBlobAsset);
    const size_t mat_first_prop = sizeof(ParticleMaterialBlobAsset) + 20;  // after the 20-byte source path text
    // The offsets are bytes into the image and the values replace a word there. For example, an
    // array count of 9 makes `times` cover words 4 to 12, one past a block whose last word is 11,
    // and 0xFFFFFF00 read as a signed offset points 256 bytes before its field.
    const Case cases[] = {
        {"property offset past the block", true, first_prop + 8, (u32)MAT_PROP_UINT | 12u << 16},
        {"array count past the block", true, first_prop + 20 + 12, 9u << 16},
        {"block size shrunk under the properties", true, 56, 10},
        {"block larger than the parameter reserve", true, 56, 0x7FFFFFFF},
        {"property array pointing outside", true, shader_props, 0x7FFFFFF0},
        {"property array of the wrong element size", true, shader_props + 8, 16},
        {"property array longer than the blob", true, shader_props + 4, 20 * 1000},
        {"property name outside", true, first_prop, 0x40000000},
        {"property name without its zero", true, first_prop + 4, 1000},
        {"source path outside", false, offsetof(ParticleMaterialBlobAsset, source), 0xFFFFFF00},
        {"material properties outside", false, mat_props, 0x80000000},
        {"material properties of the wrong type", false, mat_props + 12, 1234},
        {"material property name outside", false, mat_first_prop, 0x7FFFFFFF},
    };
    ParticleSystem* sys = particle_system_create(nullptr);
    for (const Case& c : cases) {
        // Built anew for each case, so that damage from one row is never carried into the next.
        std::string shader = particle_shader_image(), mat = particle_material_image();
        std::string* s = c.in_shader ? &shader : &mat;
        // These two fields are the upper 16 bits of a word they share with others. Only the upper
        // half is replaced: the first property keeps its vector type and moves to word 12,
        // whatever type the row's lower half holds.
        if (c.at == first_prop + 8 || c.at == first_prop + 20 + 12) {
            u32 v;
            memcpy(&v, &(*s)[c.at], 4);
            put_u32(s, c.at, (v & 0xFFFFu) | (c.value & 0xFFFF0000u));
        } else {
            put_u32(s, c.at, c.value);
        }
        // Lives for one pass of the loop, so the line count checked below belongs to this case
        // alone.
        TestLogCapture log;
        // Compared after the call to show that a refused material leaves no half-made record
        // behind.
        u32 before = sys->materials.count;
        EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), mat.size(), shader.data(), shader.size()),
                  0u)
            << c.name;
        EXPECT_EQ(sys->materials.count, before) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR) << c.name;
        EXPECT_NE(log.last().find("bad"), std::string::npos) << c.name << ": " << log.last();
    }
    // Blobs cut short of their root record.
    std::string shader = particle_shader_image(), mat = particle_material_image();
    TestLogCapture log;
    // Only the stated sizes shrink here, while the buffers stay whole. The refusal therefore has
    // to come from comparing the size with the root record, before any field past it is used.
    EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), 100, shader.data(), shader.size()), 0u);
    EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), mat.size(), shader.data(), 60), 0u);
    EXPECT_EQ(log.lines.size(), 2u);
    particle_system_destroy(sys);
}

TEST(ParticleSystemAsset, a_cooked_texture_property_keeps_its_kind) {
    // The kind decides which index a texture value writes (a cube's descriptor index, else the
    // texture's view index), so the layout's kind must reach the material.
    const u8 kinds[] = {MAT_TEXTURE_2D, MAT_TEXTURE_CUBE, MAT_TEXTURE_2D_ARRAY, MAT_TEXTURE_3D};
    ParticleSystem* sys = particle_system_create(nullptr);
    for (u8 kind : kinds) {
        std::string shader = particle_shader_image(), mat = particle_material_image();
        // Points at the third record, `mode`. It sits in the last word of the block, and a texture
        // takes a single word too, so the changed layout still fits.
        const size_t mode = sizeof(ParticleMaterialShaderBlobAsset) + 2 * sizeof(MaterialShaderPropertyBlob);
        shader[mode + offsetof(MaterialShaderPropertyBlob, type)] = (char)MAT_PROP_TEXTURE;
        shader[mode + offsetof(MaterialShaderPropertyBlob, texture_kind)] = (char)kind;
        ParticleMaterialDesc desc;
        // Checks the first half of the way, from blob to description; the material created below
        // checks the second half, from description to the stored property.
        ASSERT_TRUE(particle_material_shader_read("kinds", shader.data(), shader.size(), &desc));
        EXPECT_EQ((u32)desc.properties[2].texture_kind, (u32)kind);
        TestLogCapture log;  // keeps the 4x4 value's refusal off the console
        u64 m = particle_material_create_from_blobs(sys, "kinds", mat.data(), mat.size(), shader.data(), shader.size());
        ASSERT_NE(m, 0u);
        EXPECT_EQ(particle_material_get(sys, m)->properties[2].texture_kind, (u32)kind);
        particle_material_destroy(sys, m);
    }
    particle_system_destroy(sys);
}

// Damages valid images and feeds them in. No round checks the result by itself: a write outside a
// material would show as a crash or in a memory checker's report, and the final count only proves
// that the loop did not refuse everything.
TEST(ParticleSystemAsset, seeded_mutations_never_write_outside_a_material) {
    ParticleSystemInitDesc init = {};
    // Small limits keep each material's storage small, as the loop may create and destroy
    // thousands of them.
    init.max_particles_per_material = 64;
    init.max_emitters_per_material = 4;
    ParticleSystem* sys = particle_system_create(&init);
    const std::string shader_seed = particle_shader_image(), mat_seed = particle_material_image();
    static const char alphabet[] = "\x00\x01\x04\x08\x0C\x10\x14\x24\x7F\x80\xFF";
    Pcg32 g;
    // A fixed seed gives the same rounds on every run, so a failure can be repeated.
    pcg32_seed(&g, 101, 7);
    TestLogCapture log;  // keeps the refusals off the console
    u32 made = 0;
    for (u32 round = 0; round < 3000; round++) {
        std::string shader = shader_seed, mat = mat_seed;
        // The upper bound of the range is exclusive: this draws 0 or 1, so a round damages one of
        // the two images and leaves the other intact. In the same way the loop below makes one to
        // three changes.
        std::string* s = pcg32_range_u32(&g, 0, 2) ? &shader : &mat;
        for (u32 k = pcg32_range_u32(&g, 1, 4); k > 0; k--) {
            if (pcg32_range_u32(&g, 0, 2)) {
                // The alphabet holds a zero byte, so its length comes from `sizeof`, less the zero
                // that ends the literal, and not from `strlen`.
                fuzz_mutate(s, &g, alphabet, sizeof alphabet - 1, 4096);
            } else if (s->size() >= 60) {
                // A word from the fifteenth on, inside the image.
                u32 at = pcg32_range_u32(&g, 14, (u32)s->size() / 4) * 4;
                // Sizes, counts and limits that sit near the edges of the reader's checks,
                // including the signs of relative offsets; random bytes would seldom hit them.
                static const u32 values[] = {0, 1, 4, 12, 16, 20, 36, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
                // The branch needs 60 bytes because the lowest word it may pick is number 14, at
                // byte 56, which ends exactly at 60.
                put_u32(s, at, values[pcg32_range_u32(&g, 0, sizeof values / sizeof values[0])]);
            }
        }
        // The blob layer reads 4-aligned arrays only: keep the copies in word-aligned storage.
        std::vector<u32> sw((shader.size() + 3) / 4), mw((mat.size() + 3) / 4);
        // An image can end up empty, and an empty vector may have a null `data()`, which `memcpy`
        // must not be given even for zero bytes.
        if (!shader.empty()) memcpy(sw.data(), shader.data(), shader.size());
        if (!mat.empty()) memcpy(mw.data(), mat.data(), mat.size());
        // Passes the images' own byte sizes, not the rounded word counts, so the zeros that fill
        // the last word are not taken for content.
        u64 m = particle_material_create_from_blobs(sys, "fuzz", mw.data(), mat.size(), sw.data(), shader.size());
        if (m) {
            made++;
            // Destroying each usable material also runs the release path on values that came from
            // damaged blobs.
            particle_material_destroy(sys, m);
        }
    }
    EXPECT_GT(made, 0u) << "some mutations leave a usable material";
    particle_system_destroy(sys);
}

namespace {

// An asset system holding a cooked particle material's parts: the default layout, the default
// programs (the quads with their fog forms) as cooked variants, and a 2 x 2 yellow PNG texture.
struct CookedParticleAssets {
    AssetSystem* assets = nullptr;
    // Words of 8 bytes keep the loaded programs aligned for their records, which is why each size
    // below is multiplied by 8.
    std::vector<u64> sim_bytes, render_bytes, fog_bytes, clouds_bytes;
    // Asset handles filled by `init`. `material_image` writes them into the blobs it builds, so it
    // must not be called before.
    u64 shader = 0, sim = 0, render = 0, fog = 0, fog_clouds = 0, texture = 0;
    // The assertions end only this function when they fail. Handles not reached by then stay 0.
    void init() {
        AssetSystemCreateDesc d = {};
        d.no_builtin_types = 1;
        d.no_source_extensions = 1;  // the PNG stays under its own path
        assets = asset_system_create(&d);
        ASSERT_NE(test_load_cooked_variant("particle_default_sim", &sim_bytes), nullptr);
        ASSERT_NE(test_load_cooked_variant("particle_default", &render_bytes), nullptr);
        sim = put("cooked/shaders/particle_default_sim_vulkan.qva", sim_bytes.data(), (u32)sim_bytes.size() * 8,
                  "ShaderVariantBlobAsset");
        render = put("cooked/shaders/particle_default_vulkan.qva", render_bytes.data(), (u32)render_bytes.size() * 8,
                     "ShaderVariantBlobAsset");
        ASSERT_NE(test_load_cooked_variant("particle_default_fog", &fog_bytes), nullptr);
        ASSERT_NE(test_load_cooked_variant("particle_default_fog_clouds", &clouds_bytes), nullptr);
        fog = put("cooked/shaders/particle_default_fog_vulkan.qva", fog_bytes.data(), (u32)fog_bytes.size() * 8,
                  "ShaderVariantBlobAsset");
        fog_clouds = put("cooked/shaders/particle_default_fog_clouds_vulkan.qva", clouds_bytes.data(),
                         (u32)clouds_bytes.size() * 8, "ShaderVariantBlobAsset");
        std::string layout = default_layout_image();
        shader = put("particles/default.qpl", layout.data(), (u32)layout.size(), "ParticleMaterialShaderBlobAsset");
        u8 pixels[16];
        // Four opaque texels of red 255, green 255 and blue 0, which read as (1, 1, 0) in the
        // drawing test.
        for (u32 i = 0; i < 4; i++) pixels[4 * i] = 255, pixels[4 * i + 1] = 255, pixels[4 * i + 2] = 0, pixels[4 * i + 3] = 255;
        u64 cap = image_png_write_bound(2, 2);
        std::vector<u8> png(cap);
        // Working memory for the PNG writer alone. The encoded bytes land in `png`, so the arena
        // can go before they are stored.
        Arena* arena = ARENA_CREATE(1u << 22, 64 << 10);
        Allocator a;
        arena_allocator(&a, arena);
        // Returns the bytes actually written, at most `cap`, or 0 on failure. Only this many are
        // stored as the asset, not the whole buffer.
        u64 n = image_png_write(pixels, 2, 2, 8, 1, png.data(), cap, &a);
        arena_destroy(arena);
        ASSERT_GT(n, 0u);
        put("textures/spark.png", png.data(), (u32)n, nullptr);
        BlobImage t;
        TextureBlobAsset root = {};
        t.put(&root, sizeof root);
        t.text(offsetof(TextureBlobAsset, image), "textures/spark.png");  // found by its path
        texture = put("textures/spark.qvt", t.bytes.data(), (u32)t.bytes.size(), "TextureBlobAsset");
    }
    void release() { asset_system_destroy(assets); }
    // Copies the bytes into memory from the asset system's own heap and hands that copy over, so
    // callers may pass buffers that end with their scope. Nothing here frees the copy.
    u64 put(const char* path, const void* bytes, u32 size, const char* type) {
        void* data = asset_heap_alloc(assets, size);
        memcpy(data, bytes, size);
        return asset_set_blob(assets, path, data, size, type);
    }
    // The default material's 26 properties in 75 words as a cooked layout.
    static std::string default_layout_image() {
        // The layout is derived from the built-in description, so it follows any change made there
        // without a table to keep in step.
        ParticleMaterialDesc d = particle_material_default_desc();
        BlobImage b;
        ParticleMaterialShaderBlobAsset root = {};
        root.material_data_size = d.material_data_size;
        b.put(&root, sizeof root);
        std::vector<MaterialShaderPropertyBlob> props(d.property_count);
        for (u32 i = 0; i < d.property_count; i++) {
            props[i] = {};
            props[i].type = (u8)d.properties[i].type;
            props[i].offset = d.properties[i].offset;
            props[i].array_count = (u16)d.properties[i].array_count;
        }
        u32 at = b.put(props.data(), (u32)(props.size() * sizeof props[0]));
        b.array(offsetof(ParticleMaterialShaderBlobAsset, properties), at, d.property_count,
                sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob");
        for (u32 i = 0; i < d.property_count; i++) b.text(at + i * sizeof(MaterialShaderPropertyBlob), d.properties[i].name);
        // An array without elements still carries its element size and type hash. Its offset
        // points just past the last byte, where there is nothing to read.
        b.array(offsetof(ParticleMaterialShaderBlobAsset, textures), (u32)b.bytes.size(), 0,
                sizeof(MaterialShaderTextureBlob), "MaterialShaderTextureBlob");
        return std::string(b.bytes.begin(), b.bytes.end());
    }
    // A transparent material with a zero blend over the cooked programs (with fog forms when
    // `with_fog`): tint (1, 0.5, 1, 0.5), size 0.5, speed kept, the albedo a texture reference of
    // type `texture_type`.
    std::vector<u64> material_image(u32 texture_type, u32 with_programs = 1, u32 with_fog = 0) {
        BlobImage b;
        ParticleMaterialBlobAsset root = {};
        // The size is known only once all strings are appended, so the header is patched at the
        // end.
        root.header.asset_size = 0;  // set below
        root.material_shader_handle = shader;
        root.sim_variant_handle = with_programs ? sim : 0;
        root.render_variant_handle = with_programs ? render : 0;
        // The fog programs are referenced even when `with_fog` is 0. This leaves the `fog` flag as
        // the only thing that decides whether the forms are made.
        root.fog_variant_handle = fog;
        root.fog_clouds_variant_handle = fog_clouds;
        root.fog = with_fog;
        root.depth_test = 1;
        root.cull_mode = GPU_CULL_NONE;
        root.is_transparent = 1;
        b.put(&root, sizeof root);
        b.text(offsetof(ParticleMaterialBlobAsset, source), "particles/spark.glsl");
        MaterialPropertyBlob props[4] = {};
        props[0].type = MAT_PROP_VEC4;
        props[0].v4[0] = 1, props[0].v4[1] = 0.5f, props[0].v4[2] = 1, props[0].v4[3] = 0.5f;
        props[1].type = MAT_PROP_VEC2;
        props[1].v2[0] = props[1].v2[1] = 0.5f;
        props[2].type = MAT_PROP_FLOAT;
        props[2].f = 1;
        props[3].type = MAT_PROP_TEXTURE;
        // The type is stored beside the handle, so a test can claim a type that the referenced
        // asset does not have.
        props[3].texture.typehash = texture_type;
        memcpy(props[3].texture.handle, &texture, 8);
        u32 at = b.put(props, sizeof props);
        b.array(offsetof(ParticleMaterialBlobAsset, properties), at, 4, sizeof(MaterialPropertyBlob),
                "MaterialPropertyBlob");
        const char* names[4] = {"tint", "size_range", "drag", "albedo"};
        for (u32 i = 0; i < 4; i++) b.text(at + i * sizeof(MaterialPropertyBlob), names[i]);
        // Writes the path of the referenced asset into the start of the texture field, next to the
        // type and handle set above.
        b.text(at + 3 * sizeof(MaterialPropertyBlob) + offsetof(MaterialPropertyBlob, texture), "textures/spark.qvt");
        u64 size = b.bytes.size();
        memcpy(&b.bytes[offsetof(BlobAssetHeader, asset_size)], &size, 8);
        // Rounded up to whole 8-byte words: the caller casts the result to the blob's struct,
        // which needs that alignment. The size in the header stays the exact byte count.
        std::vector<u64> words((size + 7) / 8);
        memcpy(words.data(), b.bytes.data(), size);
        return words;
    }
};

struct ParticleAssetDevice : GpuValidatedDeviceTest {
    CookedParticleAssets cooked;
    void SetUp() override {
        // The base set-up uses the size, so it has to be set first.
        width = height = kSide;
        GpuValidatedDeviceTest::SetUp();
        cooked.init();
    }
    void TearDown() override {
        // The assets go before the device or renderer below them; each test has destroyed its
        // particle system by then.
        cooked.release();
        GpuValidatedDeviceTest::TearDown();
    }
};

// The same in a renderer's particle system, where fog forms are made.
struct ParticleAssetDrawn : DrawnSceneFixture {
    CookedParticleAssets cooked;
    void SetUp() override {
        DrawnSceneFixture::SetUp();
        cooked.init();
    }
    void TearDown() override {
        cooked.release();
        DrawnSceneFixture::TearDown();
    }
};

}  // namespace

// The material takes the cooked layout, programs, values and texture; drawn standalone over a grey
// clear it shows the texel times the tint at half coverage, premultiplied (a straight-alpha or an
// unblended draw gives other colours). A second material shares the cached texture; a reference
// of another type is dropped with one ERROR; a material whose layout is not loaded is refused.
TEST_F(ParticleAssetDevice, a_cooked_material_draws_with_its_programs_values_and_texture) {
    GpuRenderTarget target = renderer_test_float_output(kSide, kSide, "test: cooked particles", 0, 1);
    ParticleSystemInitDesc sd = {};
    sd.gpu = 1;
    sd.target = target;
    ParticleSystem* sys = particle_system_create(&sd);
    {
        // Before the texture is cached: a reference of another type is refused.
        TestLogCapture log;
        const std::vector<u64> wrong = cooked.material_image(fnv1a32_cstr("MeshBlobAsset"));
        u64 w = particle_material_create_from_asset(sys, cooked.assets, (const ParticleMaterialBlobAsset*)wrong.data());
        ASSERT_NE(w, 0u);
        // All ones is the index of no texture. Word 5 is where the default layout keeps `albedo`.
        EXPECT_EQ(particle_material_get(sys, w)->data[5], 0xFFFFFFFFu);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.last().find("type mismatch"), std::string::npos) << log.last();
        EXPECT_EQ(sys->gpu->texture_count, 0u);
        particle_material_destroy(sys, w);
    }
    const std::vector<u64> image = cooked.material_image(fnv1a32_cstr("TextureBlobAsset"));
    const auto* blob = (const ParticleMaterialBlobAsset*)image.data();
    u64 m = particle_material_create_from_asset(sys, cooked.assets, blob);
    ASSERT_NE(m, 0u);
    const ParticleMaterial* rec = particle_material_get(sys, m);
    EXPECT_EQ(rec->data_size, PARTICLE_DEFAULT_DATA_SIZE);
    EXPECT_EQ(rec->particle_stride_u32, PARTICLE_DEFAULT_STRIDE_U32) << "from the cooked simulation's record";
    ASSERT_NE(rec->gpu->variants[0].pipeline, 0u);
    EXPECT_EQ(rec->gpu->variants[1].pipeline, 0u) << "no fog forms without the fog flag";
    EXPECT_NE(rec->data[5], 0xFFFFFFFFu) << "the albedo is set";
    EXPECT_EQ(sys->gpu->texture_count, 1u);
    // Created from the same blob, so it needs the same texture; the cache count must stay at 1 and
    // both blocks must hold the same index.
    u64 again = particle_material_create_from_asset(sys, cooked.assets, blob);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(sys->gpu->texture_count, 1u) << "one texture per texture asset";
    EXPECT_EQ(particle_material_get(sys, again)->data[5], rec->data[5]);
    {
        TestLogCapture log;
        // Without programs or a layout handle the material has nothing to fall back on, and the
        // error must name it by its source path.
        std::vector<u64> unloaded = cooked.material_image(0, 0);
        ((ParticleMaterialBlobAsset*)unloaded.data())->material_shader_handle = 0;
        EXPECT_EQ(particle_material_create_from_asset(sys, cooked.assets, (const ParticleMaterialBlobAsset*)unloaded.data()),
                  0u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.last().find("particles/spark.glsl"), std::string::npos) << log.last();
    }

    // The second material's block follows the first's, whose tint is cleared: drawing the second
    // from the wrong block would draw nothing.
    ASSERT_TRUE(particle_material_set_vec4(sys, m, "tint", 0, 0, 0, 0));
    ParticleEmitterDesc ed = {};
    ed.max_particles = 4;
    // Far longer than the two frames drawn, so the particle is still alive when the image is read.
    ed.life = 30;
    ed.color[0] = ed.color[1] = ed.color[2] = ed.color[3] = 1;
    ed.material = again;
    u64 e = particle_emitter_create(sys, &ed);
    const f32 origin[3] = {0, 0, 0};
    particle_emitter_burst(sys, e, 1, origin, 0);
    ParticleFrameDesc frame = particle_test_standalone_frame(kSide);
    for (u32 f = 0; f < 2; f++) {
        gpu_begin_frame();
        particle_system_render(sys, &frame);
        gpu_end_frame();
    }
    gpu_wait_idle();
    const std::vector<f32> px = read_half_texels(gpu_get_render_target_color(target, 0), 4);
    const f32 grey = material_srgb_to_linear(0.5f);
    // The particle gives texel x tint x alpha, (0.5, 0.25, 0), and half of the grey stays behind
    // it. With grey at about 0.214 linear, the pixel is about (0.607, 0.357, 0.107).
    const f32 want[3] = {0.5f + 0.5f * grey, 0.25f + 0.5f * grey, 0.5f * grey};  // texel (1, 1, 0) x tint x 0.5
    for (u32 ch = 0; ch < 3; ch++) EXPECT_NEAR(px[(kSide / 2 * kSide + kSide / 2) * 4 + ch], want[ch], 0.01f) << ch;
    particle_system_destroy(sys);
    gpu_destroy_render_target(target);
}

// With the fog flag a renderer's system makes both fog forms from their variants under the source
// path's "#fog" and "#fog_clouds" names, with the material's render state (premultiplied here);
// without it the material has its plain form alone.
TEST_F(ParticleAssetDrawn, the_fog_flag_brings_both_fog_forms_under_their_names) {
    ParticleSystemInitDesc sd = {};
    sd.renderer = r;
    ParticleSystem* sys = particle_system_create(&sd);
    // Neither material is destroyed before the cache is read, so the list below covers what both
    // of them needed.
    for (u32 with_fog : {1u, 0u}) {
        SCOPED_TRACE(with_fog);
        const std::vector<u64> image = cooked.material_image(fnv1a32_cstr("TextureBlobAsset"), 1, with_fog);
        u64 m = particle_material_create_from_asset(sys, cooked.assets, (const ParticleMaterialBlobAsset*)image.data());
        ASSERT_NE(m, 0u);
        const ParticleMaterial* rec = particle_material_get(sys, m);
        ASSERT_NE(rec->gpu->variants[0].pipeline, 0u);
        for (u32 v = 1; v < 3; v++) {
            EXPECT_EQ(rec->gpu->variants[v].pipeline != 0, with_fog != 0) << v;
            if (with_fog) {
                // All ones means the pipeline has no such binding; a fog form must have both,
                // since it reads the scene and its lighting.
                EXPECT_NE(rec->gpu->variants[v].scene_slot, 0xFFFFFFFFu) << v;
                EXPECT_NE(rec->gpu->variants[v].lighting_slot, 0xFFFFFFFFu) << v;
            }
        }
    }
    std::vector<std::string> names;
    for (u32 i = 0; i < sys->gpu->render_count; i++) {
        const GpuPipelineDesc* d = sys->gpu->render_cache[i].desc;
        names.push_back(d->name);
        EXPECT_EQ(d->blend.enabled, 1u) << d->name;
        // The blob marks the material transparent and leaves its blend state zero; that
        // combination turns into premultiplied blending, in the fog forms as well as in the plain
        // one.
        EXPECT_EQ(d->blend.src_factor, (u32)GPU_BLEND_ONE) << d->name;
        EXPECT_EQ(d->blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA) << d->name;
    }
    const std::vector<std::string> want = {"particles/spark.glsl", "particles/spark.glsl#fog",
                                           "particles/spark.glsl#fog_clouds"};
    EXPECT_EQ(names, want) << "the plain form's pipeline serves the second material too";
    particle_system_destroy(sys);
}
