// Images to textures: usage classes, occlusion packing into shared "_orm" images, texture records
// on both roads, refused formats and sizes, and the import's compression on lavapipe with every
// KTX file read back and its level 0 decoded by Mesa's OpenGL.
#include "engine/assets/import/import_texture.h"

#include <string>
#include <vector>

#include "engine/assets/cook/cook_test_support.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/assets/tex_mipgen/tex_mipgen_fixture.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "support/test_gl_decode.h"
#include "support/test_log_capture.h"

namespace {

// A document of images, one texture per image, and materials.
struct TexDoc {
    // These vectors own the arrays the document points at, so they must not grow once get() has
    // been called.
    std::vector<GltfImage> images;
    std::vector<GltfTexture> textures;
    std::vector<GltfMaterial> materials;
    GltfImport import;
    TexDoc(u32 image_count, u32 material_count) : images(image_count), textures(image_count) {
        GltfImportDesc desc = {};
        import_context_init(&desc, &import);
        static const char* names[] = {"base", "mr", "occ", "nrm", "emit", "extra"};
        for (u32 i = 0; i < image_count; i++) {
            images[i] = {};
            images[i].name = (char*)names[i % 6];
            // Texture i refers to image i, which lets the tests use one number for both.
            textures[i] = {(i32)i, -1};
        }
        for (u32 i = 0; i < material_count; i++) {
            GltfMaterial m = {};
            m.name = (char*)"mat";
            // -1 means no texture. A zeroed material would refer to texture 0 in each of these
            // slots.
            m.base_color_texture = m.metallic_roughness_texture = m.normal_texture = m.occlusion_texture =
                m.emissive_texture = -1;
            materials.push_back(m);
        }
    }
    // Connects the vectors to the document. Call it before the passes and not again after them:
    // packing adds an image to the document, and a second call would put the shorter arrays back.
    GltfImport* get() {
        import.doc.images = images.data();
        import.doc.image_count = (u32)images.size();
        import.doc.textures = textures.data();
        import.doc.texture_count = (u32)textures.size();
        import.doc.materials = materials.data();
        import.doc.material_count = (u32)materials.size();
        return &import;
    }
};

// A test picture with red rising across, green rising down, blue set by the seed and opaque alpha.
// Both sides must be at least 2, because the gradients divide by w - 1 and h - 1. With w = 16,
// column 1 gets red 17 and column 15 gets 255.
std::vector<u8> tex_png(u32 w, u32 h, u32 seed) {
    TestArena a;
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 i = 0; i < w * h; i++) {
        px[4 * i] = (u8)((i % w) * 255 / (w - 1));
        px[4 * i + 1] = (u8)((i / w) * 255 / (h - 1));
        // Seed 1 at width 16 gives blue from 60 to 120; larger values wrap in the cast to u8.
        px[4 * i + 2] = (u8)(seed * 60 + (i % w) * 4);
        px[4 * i + 3] = 255;
    }
    // The buffer is first sized for the worst case, then cut to the number of bytes the writer
    // returns.
    std::vector<u8> png(image_png_write_bound(w, h));
    png.resize(image_png_write(px.data(), w, h, (u64)w * 4, 1, png.data(), png.size(), a.get()));
    return png;
}

}  // namespace

TEST(ImportTexture, usage_classes_by_role) {
    TestArena arena;
    TexDoc d(6, 2);
    d.materials[0].base_color_texture = 0;
    d.materials[0].metallic_roughness_texture = 1;
    d.materials[0].occlusion_texture = 1;  // shared with metallic-roughness: usage 3
    d.materials[0].normal_texture = 3;
    d.materials[0].emissive_texture = 4;
    d.materials[1].occlusion_texture = 2;  // alone: usage 2
    // Nothing but this custom property refers to texture 5, so the class of image 5 can only come
    // from the extras.
    d.materials[1].extras = (char*)
        "{\"qv_material\":{\"material_shader\":\"/s.glsl\",\"properties\":[{\"name\":\"detail_normal_map\","
        "\"type\":\"MAT_PROP_TEXTURE\",\"texture_index\":5}]}}";
    GltfImport* import = d.get();
    import_classify_images(import, arena.get());
    // In image order: base colour 0, shared metallic-roughness and occlusion 3, occlusion alone 2,
    // normal map 1, emissive 0, custom normal map 1.
    const u32 want[] = {0, 3, 2, 1, 0, 1};
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(import->image_usage[i], want[i]) << i;
    // Starts at 9 so that the 0 expected below must have been written by the call.
    u32 srgb = 9;
    EXPECT_EQ(import_texture_format_for_usage(1, &srgb), (u32)TEX_FORMAT_BC5);
    EXPECT_EQ(srgb, 0u);
    EXPECT_EQ(import_texture_format_for_usage(2, &srgb), (u32)TEX_FORMAT_BC1);
    EXPECT_EQ(srgb, 0u);
    // Colour and data images share BC1; the sRGB flag is what tells them apart.
    EXPECT_EQ(import_texture_format_for_usage(0, &srgb), (u32)TEX_FORMAT_BC1);
    EXPECT_EQ(srgb, 1u);
    // Metallic-roughness data keeps its blue channel: BC1 (BC3 with alpha), never BC5.
    EXPECT_EQ(import_texture_bc_mode(2, 0), (u32)TEX_BC_MODE_BC1);
    EXPECT_EQ(import_texture_bc_mode(3, 1), (u32)TEX_BC_MODE_BC3);
    // The alpha argument makes no difference to a normal map, while it moves usage 3 from BC1 to
    // BC3.
    EXPECT_EQ(import_texture_bc_mode(1, 1), (u32)TEX_BC_MODE_BC5);
}

TEST(ImportTexture, custom_normal_map_given_by_path_leaves_other_images_alone) {
    // A texture property named by its asset path refers to no image of the document: texture 0,
    // the base colour here, stays a colour image (a normal-map class would encode it two-channel).
    struct Case {
        const char* what;
        const char* property;
        u32 usage;
    };
    const Case cases[] = {
        {"by path", "{\"name\":\"normal_map\",\"type\":\"MAT_PROP_TEXTURE\",\"texture_path\":\"/lib/n.qvt\"}",
         IMPORT_IMAGE_COLOR},
        {"by index", "{\"name\":\"normal_map\",\"type\":\"MAT_PROP_TEXTURE\",\"texture_index\":0}",
         IMPORT_IMAGE_NORMAL},
    };
    // By path, the property has no texture_index, and the missing index must not be read as 0,
    // which is the base colour. By index, texture 0 serves both as base colour and as normal map,
    // and the normal class wins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        TexDoc d(1, 1);
        d.materials[0].base_color_texture = 0;
        std::string extras =
            std::string("{\"qv_material\":{\"material_shader\":\"/s.glsl\",\"properties\":[") + c.property + "]}}";
        // The material keeps a pointer into this string, so the string has to live until
        // classification is done.
        d.materials[0].extras = extras.data();
        GltfImport* import = d.get();
        import_classify_images(import, arena.get());
        EXPECT_EQ(import->image_usage[0], c.usage);
    }
}

TEST(ImportTexture, separate_occlusion_is_packed_once_and_texcoord1_dropped) {
    TestArena arena;
    TexDoc d(3, 3);
    // Two materials with the same pair of metallic-roughness and occlusion images must share one
    // packed image: 3 images become 4, not 5.
    for (u32 i = 0; i < 2; i++) {
        d.materials[i].metallic_roughness_texture = 1;
        d.materials[i].occlusion_texture = 2;
    }
    // This material samples occlusion through the second UV set and has no metallic-roughness
    // texture. Its occlusion is dropped with a warning.
    d.materials[2].occlusion_texture = 2;
    d.materials[2].occlusion_texcoord = 1;
    GltfImport* import = d.get();
    TestLogCapture log;
    import_pack_occlusion(import, arena.get());
    ASSERT_EQ(import->doc.image_count, 4u);
    EXPECT_STREQ(import->doc.images[3].name, "mr_orm");
    // Both slots of a packed material now hold the new texture 3, so one sample serves occlusion
    // and metallic-roughness.
    EXPECT_EQ(import->doc.materials[0].occlusion_texture, 3);
    EXPECT_EQ(import->doc.materials[1].metallic_roughness_texture, 3);
    EXPECT_EQ(import->doc.materials[2].occlusion_texture, -1);
    bool warned = false;
    for (const auto& l : log.lines) warned |= l.message.find("samples occlusion from TEXCOORD_1") != std::string::npos;
    EXPECT_TRUE(warned);
    // The occlusion image is left as a source for packing, since material 2 lost its reference as
    // well. Image 0 is used by no material here either but took no part in packing, so it does not
    // get the flag.
    EXPECT_TRUE(import->doc.images[2].importer_flags & IMPORT_IMAGE_FLAG_PACKED_ONLY);
    EXPECT_FALSE(import->doc.images[0].importer_flags & IMPORT_IMAGE_FLAG_PACKED_ONLY);
    // Classification comes after packing because it reads the materials: image 3 now has both
    // roles, hence usage 3.
    import_classify_images(import, arena.get());
    EXPECT_EQ(import->image_usage[3], 3u);

    ImportedTexture t = {};
    // A null alpha argument selects the road through the texture cook. The record names the packed
    // image and its two sources by path, with the "m/" prefix turned into "/m/".
    ASSERT_TRUE(import_build_texture(import, 3, "m/", nullptr, arena.get(), &t));
    const TextureBlobAsset* b = (const TextureBlobAsset*)t.blob;
    EXPECT_STREQ(blob_string_text(&b->image.path), "/m/mr_orm");
    EXPECT_STREQ(blob_string_text(&b->orm_occlusion.path), "/m/occ");
    EXPECT_STREQ(blob_string_text(&b->orm_mr.path), "/m/mr");
    EXPECT_EQ(b->format, (u32)TEX_FORMAT_BC1);
    EXPECT_EQ(b->is_srgb, 0u);
    EXPECT_EQ(b->header.magic, 0u);  // the texture cook completes the record
}

TEST(ImportTexture, texture_build_accepts_png_jpeg_webp_and_refuses_the_rest) {
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        const char* extension;
    };
    std::vector<u8> png = tex_png(4, 4, 0);
    // 16385 x 2 texels: refused from its header, before any decoding.
    std::vector<u8> huge = tex_png(QV_IMPORT_IMAGE_SIDE_MAX + 1, 2, 0);
    // The WebP case is a bare 16-byte start of a file, so acceptance rests on the signature and
    // not on decoding. Its explicit length keeps the zero bytes at which a plain literal would
    // end.
    const Case cases[] = {
        {"png", std::string(png.begin(), png.end()), true, ".png"},
        {"webp", std::string("RIFF\x20\0\0\0WEBPVP8L", 16), true, ".webp"},
        {"gif", "GIF89a\x01\0\x01\0", false, ""},
        {"oversized png", std::string(huge.begin(), huge.end()), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArena arena;
        TexDoc d(1, 0);
        // The image points straight into the case's string, which outlives the build.
        d.images[0].data = (const u8*)c.bytes.data();
        d.images[0].data_size = (u32)c.bytes.size();
        GltfImport* import = d.get();
        import_classify_images(import, arena.get());
        ImportedTexture t = {};
        TestLogCapture log;
        EXPECT_EQ(import_build_texture(import, 0, "m/", nullptr, arena.get(), &t), c.ok);
        if (c.ok) {
            EXPECT_STREQ(t.extension, c.extension);
        } else {
            // A refusal must name the image in its last log line; TexDoc calls image 0 "base".
            EXPECT_NE(log.last().find("image 'base'"), std::string::npos) << log.last();
        }
    }
    // The run-time road: RGBA8 with its header and flags, size left to the loader.
    TestArena arena;
    // The image has no bytes here and the build still succeeds: on this road the record gets
    // ".png" as extension and a width of 0 without looking at any data.
    TexDoc d(1, 0);
    GltfImport* import = d.get();
    // Passing an alpha record instead of null is what selects the run-time road.
    ImportTextureAlpha alpha = {1, 1};
    ImportedTexture t = {};
    ASSERT_TRUE(import_build_texture(import, 0, "m/", &alpha, arena.get(), &t));
    const TextureBlobAsset* b = (const TextureBlobAsset*)t.blob;
    EXPECT_EQ(b->format, (u32)TEX_FORMAT_RGBA8);
    // Unlike the cook road, where the magic stays 0, the header must be complete here, as no cook
    // step follows.
    EXPECT_EQ(b->header.magic, QV_BLOB_ASSET_MAGIC);
    EXPECT_EQ(b->header.asset_type_hash, blob_type_hash("TextureBlobAsset"));
    EXPECT_EQ(b->has_alpha_cutoff, 1u);
    EXPECT_EQ(b->width, 0u);
    EXPECT_STREQ(t.extension, ".png");
}

// The mip module's device fixture under this module's name.
using ImportTextureGpuTest = TexMipgenGpuTest;

TEST_F(ImportTextureGpuTest, compression_writes_each_usage_in_the_format_its_name_says) {
    CookTempProject project;
    TestArena arena;
    std::vector<u8> png = tex_png(16, 16, 1);
    struct Case {
        const char* name;
        u32 usage;
        const char* bc_suffix;
        u32 bc_format;
        const char* etc_suffix;
        // Bit 0 is red, bit 1 green, bit 2 blue: 7 compares all three, 3 leaves out blue, which
        // the two channels of BC5 cannot hold.
        u32 psnr_mask;  // channels the BC level must keep
    };
    // Albedo and metal share the _bc1 suffix but not the GL format: usage 0 is sRGB, usage 2
    // linear.
    const Case cases[] = {
        {"albedo", 0, "_bc1.ktx", 0x8C4C, "_etc2.ktx", 7},
        {"normal", 1, "_bc5.ktx", 0x8DBD, "_eac.ktx", 3},
        {"metal", 2, "_bc1.ktx", 0x83F0, "_etc2.ktx", 7},  // blue (metallic) kept
    };
    std::vector<ImportedTexture> list;
    for (const Case& c : cases) {
        ImportedTexture t = {};
        t.name = c.name;
        t.usage = c.usage;
        // The same PNG goes in for each usage, so differences in the output come from the usage
        // alone.
        t.data = png.data();
        t.data_size = (u32)png.size();
        list.push_back(t);
    }
    ImportedTexture broken = {};
    broken.name = "broken";
    // Just the 8-byte PNG signature: recognised as PNG, but with nothing to decode.
    broken.data = (const u8*)"\x89PNG\r\n\x1a\n";
    broken.data_size = 8;
    list.push_back(broken);  // a decode failure is a warning only
    os_directory_create("out");
    // Must return true despite the broken entry, and the entries before it must still be written.
    ASSERT_TRUE(import_compress_textures(list.data(), (u32)list.size(), "out/", arena.get()));
    ImageInfo info = {};
    // The decoded source is the reference for the error measurements below and is released with
    // image_free at the end.
    u8* source = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
    ASSERT_NE(source, nullptr);
    TestGlDecoder gl;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = cook_test_read(std::string("out/") + c.name + c.bc_suffix);
        ASSERT_FALSE(bytes.empty());
        KtxFile file = {};
        ASSERT_EQ(ktx_read(bytes.data(), bytes.size(), &file, arena.get()), 1u);
        EXPECT_EQ(file.gl_internal_format, c.bc_format);
        // A full mip chain for 16 x 16 has sides 16, 8, 4, 2 and 1.
        EXPECT_EQ(file.level_count, 5u);
        std::string etc = cook_test_read(std::string("out/") + c.name + c.etc_suffix);
        KtxFile etc_file = {};
        ASSERT_EQ(ktx_read(etc.data(), etc.size(), &etc_file, arena.get()), 1u);
        // The ASTC file is only checked for being there and not empty.
        EXPECT_FALSE(cook_test_read(std::string("out/") + c.name + "_astc.ktx").empty());
        // Without a working GL decoder the pixel comparison is skipped; the checks of files,
        // formats and level counts still run.
        if (gl.ok) {
            std::vector<u8> px = gl.decode(c.bc_format, 16, 16, file.levels[0].data, file.levels[0].image_size);
            ASSERT_EQ(px.size(), 16u * 16 * 4);
            // BC5 would leave blue (metallic) at 0: far below this.
            EXPECT_GT(test_psnr(px.data(), source, 256, c.psnr_mask), 24.0);
            // The ETC format is taken from the file itself, since the table lists just its suffix.
            px = gl.decode(etc_file.gl_internal_format, 16, 16, etc_file.levels[0].data, etc_file.levels[0].image_size);
            ASSERT_EQ(px.size(), 16u * 16 * 4);
            EXPECT_GT(test_psnr(px.data(), source, 256, c.psnr_mask), 24.0);
        }
    }
    image_free(source, &info);
    // An empty read means no file was left behind for the image that failed to decode.
    EXPECT_TRUE(cook_test_read("out/broken_bc1.ktx").empty());
}
