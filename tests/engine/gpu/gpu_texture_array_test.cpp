// Layered textures on a real device (lavapipe in CI) with validation on: arrays from encoded and
// KTX layers, cubemaps from faces and KTX files, empty block-compressed arrays, each layer and
// face read back; corrupt KTX files refused before the device sees them; placement, release and
// slot reuse.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "gpu_res_test.h"
#include "lib/image/ktx.h"
#include "support/test_log_capture.h"
#include "support/test_png.h"

namespace {

// RGBA8 pixels whose bytes say where they are and which layer, face and level they belong to.
std::vector<u8> arr_pixels(u32 w, u32 h, u32 layer, u32 level) {
    std::vector<u8> v((size_t)w * h * 4);
    for (u32 i = 0; i < w * h; i++) {
        v[i * 4 + 0] = (u8)(i % w);
        v[i * 4 + 1] = (u8)(i / w);
        v[i * 4 + 2] = (u8)(layer * 30 + level);
        v[i * 4 + 3] = 255;
    }
    return v;
}

std::vector<u8> arr_png(u32 w, u32 h, u32 layer) {
    std::vector<u8> px = arr_pixels(w, h, layer, 0);
    return test_png_rgba(px.data(), w, h);
}

// A BC1 block of a 4x4 tile: its darkest and brightest texels as the two end points (RGB565) and
// each texel's index of the nearer one; enough for the raw block to be told apart from any other.
void arr_bc1_pack(const u8* tile, u8 out[8]) {
    u16 lo = 0xFFFF, hi = 0;
    u16 c[16];
    for (u32 i = 0; i < 16; i++) {
        const u8* p = tile + i * 4;
        c[i] = (u16)((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3);
        if (c[i] < lo) lo = c[i];
        if (c[i] > hi) hi = c[i];
    }
    u32 indices = 0;
    for (u32 i = 0; i < 16; i++) indices |= (u32)(hi - c[i] > c[i] - lo ? 1 : 0) << (2 * i);
    const u8 b[8] = {(u8)hi,
                     (u8)(hi >> 8),
                     (u8)lo,
                     (u8)(lo >> 8),
                     (u8)indices,
                     (u8)(indices >> 8),
                     (u8)(indices >> 16),
                     (u8)(indices >> 24)};
    memcpy(out, b, 8);
}

// The BC1 blocks of an RGBA8 image whose sides are multiples of 4.
std::vector<u8> arr_bc1(const std::vector<u8>& px, u32 w, u32 h) {
    std::vector<u8> out;
    for (u32 by = 0; by < h / 4; by++)
        for (u32 bx = 0; bx < w / 4; bx++) {
            u8 tile[64], block[8];
            for (u32 y = 0; y < 4; y++) memcpy(tile + y * 16, &px[((by * 4 + y) * w + bx * 4) * 4], 16);
            arr_bc1_pack(tile, block);
            out.insert(out.end(), block, block + 8);
        }
    return out;
}

// A KTX file of the given levels (level i is w >> i by h >> i).
std::vector<u8> arr_ktx(u32 gl, const std::vector<std::vector<u8>>& levels, u32 w, u32 h) {
    std::vector<KtxMip> mips;
    for (size_t i = 0; i < levels.size(); i++)
        mips.push_back({levels[i].data(), (u32)levels[i].size(), w >> i ? w >> i : 1, h >> i ? h >> i : 1});
    std::vector<u8> out(8192);
    out.resize(ktx_write_to_buffer(gl, mips.data(), (u32)mips.size(), out.data(), out.size()));
    return out;
}

// A KTX cubemap: faces[level][face].
std::vector<u8> arr_ktx_cube(u32 gl, const std::vector<std::vector<std::vector<u8>>>& faces, u32 edge) {
    std::vector<KtxCubeLevel> levels;
    for (size_t i = 0; i < faces.size(); i++) {
        KtxCubeLevel l = {};
        for (u32 f = 0; f < 6; f++) l.faces[f] = faces[i][f].data();
        l.byte_count = (u32)faces[i][0].size();
        l.width = l.height = edge >> i ? edge >> i : 1;
        levels.push_back(l);
    }
    std::vector<u8> out(16384);
    out.resize(ktx_write_cubemap_to_buffer(gl, 0, 0, levels.data(), (u32)levels.size(), out.data(), out.size()));
    return out;
}

void arr_put32(std::vector<u8>* file, u32 at, u32 value) {
    memcpy(file->data() + at, &value, 4);
}

// The same file as written most significant byte first: the header words, each level's size
// and every texel unit of `unit` bytes reversed (units of 1 stay as they are).
std::vector<u8> arr_ktx_other_order(std::vector<u8> file, u32 unit) {
    auto le32 = [&](u32 at) {
        u32 v;
        memcpy(&v, file.data() + at, 4);
        return v;
    };
    auto flip = [&](u64 at, u32 n) { std::reverse(file.begin() + at, file.begin() + at + n); };
    u32 faces = le32(52) ? le32(52) : 1, levels = le32(56) ? le32(56) : 1;
    u64 at = 64 + (u64)le32(60);
    for (u32 w = 12; w < 64; w += 4) flip(w, 4);
    for (u32 l = 0; l < levels; l++) {
        u32 image_size = le32((u32)at);
        flip(at, 4);
        at += 4;
        for (u32 f = 0; f < faces; f++, at += (image_size + 3) & ~3u)
            for (u32 u = 0; unit > 1 && u < image_size; u += unit) flip(at + u, unit);
    }
    return file;
}

std::vector<u8> arr_read(GpuTexture t, u32 mip, u32 slice, u32 bytes) {
    std::vector<u8> got(bytes);
    if (!gpu_read_texture(t, mip, slice, got.data(), bytes)) return {};
    return got;
}

}  // namespace

TEST_F(GpuResTest, ArraysFromEncodedLayersReadBackLayerByLayer) {
    std::vector<u8> a = arr_png(6, 4, 0), c = arr_png(6, 4, 2), small = arr_png(4, 4, 3);
    GpuTextureLayer layers[3] = {{a.data(), (u32)a.size(), 0}, {nullptr, 0, 0}, {c.data(), (u32)c.size(), 0}};
    GpuTexture t = gpu_make_texture_array(layers, 3);
    ASSERT_NE(t, 0u);
    settle();
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_ARRAY);
    EXPECT_EQ(gpu_get_texture_array_srv_index(t), gpu_get_texture_srv_index(t));
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_get_texture_info(t, &info), 1u);
    EXPECT_EQ(info.layers, 3u);
    EXPECT_EQ(arr_read(t, 0, 0, 96), arr_pixels(6, 4, 0, 0));
    EXPECT_EQ(arr_read(t, 0, 2, 96), arr_pixels(6, 4, 2, 0));
    gpu_destroy_texture(t);
    // Refusals, each naming what was wrong; nothing is left behind (the fixture checks).
    struct Case {
        std::vector<GpuTextureLayer> layers;
        const char* message;
    };
    const Case cases[] = {
        {{{nullptr, 0, 0}, {a.data(), (u32)a.size(), 0}, {small.data(), (u32)small.size(), 0}},
         "gpu_make_texture_array: layer 2 does not decode to 6x4"},
        {{{nullptr, 0, 0}, {nullptr, 0, 0}}, "gpu_make_texture_array: all 2 layers null"},
        {{}, "gpu_make_texture_array: all 0 layers null"},
        {{{a.data(), 20, 0}}, "gpu_make_texture_array: failed to decode layer 0: "},
    };
    for (const Case& k : cases) {
        TestLogCapture log;
        EXPECT_EQ(gpu_make_texture_array(k.layers.data(), (u32)k.layers.size()), 0u) << k.message;
        EXPECT_EQ(log.last().rfind(k.message, 0), 0u) << log.last();
    }
    settle();
}

TEST_F(GpuResTest, CubemapsFromFacesReadBackFaceByFace) {
    const u32 edge = 4;
    std::vector<u8> faces;
    for (u32 f = 0; f < 6; f++) {
        std::vector<u8> px = arr_pixels(edge, edge, f, 0);
        faces.insert(faces.end(), px.begin(), px.end());
    }
    GpuCubemapDesc cd = {faces.data(), (u32)faces.size(), GPU_CUBEMAP_DATA_RGBA8, edge, 0};
    GpuTexture t = gpu_make_cubemap(&cd);
    ASSERT_NE(t, 0u);
    settle();
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_CUBE);
    EXPECT_EQ(gpu_vk_texture(t)->is_cube, 1u);
    for (u32 f = 0; f < 6; f++) EXPECT_EQ(arr_read(t, 0, f, 64), arr_pixels(edge, edge, f, 0)) << "face " << f;
    gpu_destroy_texture(t);
    struct Case {
        GpuCubemapDesc desc;
        const char* message;
    };
    const Case cases[] = {
        {{faces.data(), 0, 2, edge, 0}, "gpu_make_cubemap: unsupported data_type 2"},
        {{faces.data(), 383, GPU_CUBEMAP_DATA_RGBA8, edge, 0},
         "gpu_make_cubemap: 383 bytes hold fewer than six 4x4 faces"},
        {{faces.data(), 0, GPU_CUBEMAP_DATA_RGBA8, 0, 0}, "gpu_make_cubemap_rgba8: faces of edge 0"},
    };
    for (const Case& k : cases) {
        TestLogCapture log;
        EXPECT_EQ(gpu_make_cubemap(&k.desc), 0u) << k.message;
        EXPECT_EQ(log.last().rfind(k.message, 0), 0u) << log.last();
    }
    settle();
}

TEST_F(GpuResTest, KtxArraysAndCubesLandEveryLevelOfEveryLayer) {
    // RGBA8: two files of two levels each, a null layer between them.
    std::vector<u8> f0 = arr_ktx(0x8058, {arr_pixels(4, 4, 0, 0), arr_pixels(2, 2, 0, 1)}, 4, 4);
    std::vector<u8> f2 = arr_ktx(0x8058, {arr_pixels(4, 4, 2, 0), arr_pixels(2, 2, 2, 1)}, 4, 4);
    GpuTextureLayer layers[3] = {{f0.data(), (u32)f0.size(), 0}, {}, {f2.data(), (u32)f2.size(), 0}};
    GpuTexture rgba = gpu_make_texture_array(layers, 3);
    ASSERT_NE(rgba, 0u);
    // BC1: two layers of 8x8 from the test's packer.
    std::vector<std::vector<u8>> bc_blocks;
    std::vector<std::vector<u8>> bc_files;
    for (u32 l = 0; l < 2; l++) {
        bc_blocks.push_back(arr_bc1(arr_pixels(8, 8, l + 1, 0), 8, 8));
        bc_files.push_back(arr_ktx(0x83F1, {bc_blocks[l]}, 8, 8));
    }
    GpuTextureLayer bc_layers[2] = {{bc_files[0].data(), (u32)bc_files[0].size(), 0},
                                    {bc_files[1].data(), (u32)bc_files[1].size(), 0}};
    GpuTexture bc = gpu_make_texture_array_ktx(bc_layers, 2);
    ASSERT_NE(bc, 0u);
    // Cubemaps: RGBA8 of two levels, BC1 of one.
    std::vector<std::vector<std::vector<u8>>> cube_faces(2), bc_faces(1);
    for (u32 f = 0; f < 6; f++) {
        cube_faces[0].push_back(arr_pixels(4, 4, f, 0));
        cube_faces[1].push_back(arr_pixels(2, 2, f, 1));
        bc_faces[0].push_back(arr_bc1(arr_pixels(4, 4, f + 3, 0), 4, 4));
    }
    std::vector<u8> cube_file = arr_ktx_cube(0x8058, cube_faces, 4);
    std::vector<u8> bc_cube_file = arr_ktx_cube(0x83F1, bc_faces, 4);
    GpuCubemapDesc cd = {cube_file.data(), (u32)cube_file.size(), GPU_CUBEMAP_DATA_KTX, 0, 0};
    GpuTexture cube = gpu_make_cubemap(&cd);
    GpuTexture bc_cube = gpu_make_cubemap_ktx(bc_cube_file.data(), (u32)bc_cube_file.size());
    ASSERT_NE(cube, 0u);
    ASSERT_NE(bc_cube, 0u);
    settle();
    for (GpuTexture t : {rgba, bc, cube, bc_cube}) EXPECT_EQ(gpu_texture_ready(t), 1u);
    EXPECT_EQ(gpu_get_texture_kind(rgba), (u32)GPU_TEXTURE_KIND_ARRAY);
    EXPECT_EQ(gpu_get_texture_kind(cube), (u32)GPU_TEXTURE_KIND_CUBE);
    GpuTextureInfo info = {};
    ASSERT_EQ(gpu_get_texture_info(cube, &info), 1u);
    EXPECT_EQ(info.mips, 2u);
    EXPECT_EQ(info.layers, 6u);
    for (u32 l : {0u, 2u})
        for (u32 m = 0; m < 2; m++)
            EXPECT_EQ(arr_read(rgba, m, l, (16u >> (2 * m)) * 4), arr_pixels(4 >> m, 4 >> m, l, m)) << l << " " << m;
    for (u32 l = 0; l < 2; l++) EXPECT_EQ(gpu_test_raw_level(bc, 0, l, 32, 8, 8), bc_blocks[l]) << "layer " << l;
    for (u32 f = 0; f < 6; f++) {
        for (u32 m = 0; m < 2; m++)
            EXPECT_EQ(arr_read(cube, m, f, (16u >> (2 * m)) * 4), cube_faces[m][f]) << "face " << f << " level " << m;
        EXPECT_EQ(gpu_test_raw_level(bc_cube, 0, f, 8, 4, 4), bc_faces[0][f]) << "face " << f;
    }
    for (GpuTexture t : {rgba, bc, cube, bc_cube}) gpu_destroy_texture(t);
    settle();
}

// A file written most significant byte first keeps its 16- and 32-bit texel units in that order
// too: every creator lands the same texels as from its little-endian twin, and byte data is taken
// as it is.
TEST_F(GpuResTest, KtxFilesInEitherByteOrderLandTheSameTexels) {
    struct Case {
        const char* name;
        u32 gl_internal, gl_format, gl_type, pixel_bytes, unit;
    };
    const Case cases[] = {
        {"rgba16f", 0x881A, 0x1908, 0x140B, 8, 2},
        {"rg16f", 0x822F, 0x8227, 0x140B, 4, 2},
        {"rgba8 in 32-bit words", 0x8058, 0x1908, 0x8367, 4, 4},  // UNSIGNED_INT_8_8_8_8_REV: red lowest
        {"rgba8", 0x8058, 0x1908, 0x1401, 4, 1},
    };
    for (const Case& c : cases) {
        // Two levels (4x4 and 2x2) of bytes that differ from their neighbours.
        std::vector<std::vector<u8>> level(2);
        for (u32 m = 0; m < 2; m++) {
            level[m].resize((size_t)(16u >> (2 * m)) * c.pixel_bytes);
            for (size_t i = 0; i < level[m].size(); i++) level[m][i] = (u8)(i * 7 + m * 50 + 1);
        }
        KtxMip mips[2] = {{level[0].data(), (u32)level[0].size(), 4, 4}, {level[1].data(), (u32)level[1].size(), 2, 2}};
        std::vector<u8> le(4096);
        le.resize(
            ktx_write_uncompressed_to_buffer(c.gl_internal, c.gl_format, c.gl_type, mips, 2, le.data(), le.size()));
        ASSERT_GT(le.size(), 0u) << c.name;
        std::vector<u8> be = arr_ktx_other_order(le, c.unit);
        KtxCubeLevel cube_levels[2] = {};
        for (u32 m = 0; m < 2; m++) {
            for (u32 f = 0; f < 6; f++) cube_levels[m].faces[f] = level[m].data();
            cube_levels[m].byte_count = (u32)level[m].size();
            cube_levels[m].width = cube_levels[m].height = 4u >> m;
        }
        std::vector<u8> cube(16384);
        cube.resize(ktx_write_cubemap_to_buffer(c.gl_internal, c.gl_format, c.gl_type, cube_levels, 2, cube.data(),
                                                cube.size()));
        ASSERT_GT(cube.size(), 0u) << c.name;
        std::vector<u8> be_cube = arr_ktx_other_order(cube, c.unit);

        GpuTextureDesc td = {be.data(), (u32)be.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
        GpuTexture plain = gpu_make_texture(&td);
        // Layers of both orders in one array: each file is read in its own.
        GpuTextureLayer layers[2] = {{be.data(), (u32)be.size(), 0}, {le.data(), (u32)le.size(), 0}};
        GpuTexture array = gpu_make_texture_array_ktx(layers, 2);
        GpuTexture cubemap = gpu_make_cubemap_ktx(be_cube.data(), (u32)be_cube.size());
        ASSERT_NE(plain, 0u) << c.name;
        ASSERT_NE(array, 0u) << c.name;
        ASSERT_NE(cubemap, 0u) << c.name;
        settle();
        for (u32 m = 0; m < 2; m++) {
            u32 bytes = (u32)level[m].size();
            EXPECT_EQ(arr_read(plain, m, 0, bytes), level[m]) << c.name << " texture level " << m;
            for (u32 l = 0; l < 2; l++)
                EXPECT_EQ(arr_read(array, m, l, bytes), level[m]) << c.name << " array layer " << l << " level " << m;
            for (u32 f = 0; f < 6; f++)
                EXPECT_EQ(arr_read(cubemap, m, f, bytes), level[m]) << c.name << " face " << f << " level " << m;
        }
        for (GpuTexture t : {plain, array, cubemap}) gpu_destroy_texture(t);
        settle();
    }
}

// Every level is checked against the size its format and extent give before anything is made: a
// header that claims more than the level holds, or a shape the device cannot take, is refused.
TEST_F(GpuResTest, CorruptKtxLevelsAreRefusedBeforeTheDevice) {
    std::vector<u8> plain = arr_ktx(0x8058, {arr_pixels(4, 4, 0, 0)}, 4, 4);
    plain.resize(plain.size() + 256);  // room behind the level, so the reader takes larger claims
    std::vector<std::vector<std::vector<u8>>> faces(1);
    for (u32 f = 0; f < 6; f++) faces[0].push_back(arr_pixels(4, 4, f, 0));
    std::vector<u8> cube = arr_ktx_cube(0x8058, faces, 4);
    enum { TEXTURE, ARRAY, CUBE };
    struct Case {
        const char* name;
        u32 path;
        bool cube_file;
        u32 at, value;  // header or level word patched
        const char* message;
    };
    const Case cases[] = {
        {"level short", ARRAY, false, 64, 60, "gpu_make_texture_array_ktx: KTX level 0 holds 60 bytes, expected 64"},
        {"level long", TEXTURE, false, 64, 68, "gpu_make_texture: KTX level 0 holds 68 bytes, expected 64"},
        {"wider than its level", ARRAY, false, 36, 8,
         "gpu_make_texture_array_ktx: KTX level 0 holds 64 bytes, "
         "expected 128"},
        {"more levels than the chain", TEXTURE, false, 56, 4, "gpu_make_texture: KTX file has 4 levels; a 4x4"},
        {"array elements", ARRAY, false, 48, 2, "gpu_make_texture_array_ktx: KTX files of 2 array elements"},
        {"no width", TEXTURE, false, 36, 0, "gpu_make_texture: KTX file has no width"},
        {"one face", CUBE, false, 0, 0, "gpu_make_cubemap_ktx: num_faces=1, expected 6"},
        {"faces not square", CUBE, true, 40, 2, "gpu_make_cubemap_ktx: faces of 4x2 are not square"},
        {"cube face short", CUBE, true, 64, 48, "gpu_make_cubemap_ktx: KTX level 0 holds 48 bytes"},
        {"format outside the table", CUBE, true, 28, 0x8D64, "gpu_make_cubemap_ktx: unsupported format 0x8d64"},
    };
    for (const Case& k : cases) {
        std::vector<u8> file = k.cube_file ? cube : plain;
        if (k.at) arr_put32(&file, k.at, k.value);
        TestLogCapture log;
        GpuTexture t = 0;
        if (k.path == TEXTURE) {
            GpuTextureDesc td = {file.data(), (u32)file.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
            t = gpu_make_texture(&td);
        } else if (k.path == ARRAY) {
            GpuTextureLayer l = {file.data(), (u32)file.size(), 0};
            t = gpu_make_texture_array(&l, 1);
        } else {
            t = gpu_make_cubemap_ktx(file.data(), (u32)file.size());
        }
        EXPECT_EQ(t, 0u) << k.name;
        EXPECT_EQ(log.last().rfind(k.message, 0), 0u) << k.name << ": " << log.last();
    }
    // Layers of another shape than the first are refused before their rows are read.
    std::vector<u8> other = arr_ktx(0x8058, {arr_pixels(2, 2, 1, 0)}, 2, 2);
    std::vector<u8> first = arr_ktx(0x8058, {arr_pixels(4, 4, 0, 0)}, 4, 4);
    GpuTextureLayer mixed[2] = {{first.data(), (u32)first.size(), 0}, {other.data(), (u32)other.size(), 0}};
    TestLogCapture log;
    EXPECT_EQ(gpu_make_texture_array_ktx(mixed, 2), 0u);
    EXPECT_EQ(log.last(), "gpu_make_texture_array_ktx: layer 1 differs from layer 0 in format, size or levels");
    settle();
}

// A file or a call may ask for more than the device makes: sides, layers or levels past its limits
// for the format are refused with a message, before the driver sees them, and never left to wait.
TEST_F(GpuResTest, ShapesPastTheDeviceLimitsAreRefusedBeforeTheDriver) {
    VkImageFormatProperties fp = {};
    ASSERT_EQ(
        vkGetPhysicalDeviceImageFormatProperties(gpu_vk_device()->physical, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT, 0, &fp),
        VK_SUCCESS);
    const u32 wide = fp.maxExtent.width + 4;  // a multiple of 4: whole BC1 blocks
    const u32 layers = fp.maxArrayLayers + 1;
    // One level of `w` x 1 (RGBA8) or `w` x 4 (BC1), its bytes all there.
    auto file = [](u32 gl, u32 w) {
        u32 bytes = gl == 0x8058 ? w * 4 : w / 4 * 8;
        std::vector<u8> f = arr_ktx(0x8058, {std::vector<u8>(4, 9)}, 1, 1);
        f.resize(68 + bytes, 9);
        arr_put32(&f, 28, gl);
        arr_put32(&f, 36, w);
        arr_put32(&f, 40, gl == 0x8058 ? 1 : 4);
        arr_put32(&f, 64, bytes);
        return f;
    };
    enum { TEXTURE, STREAMED, ARRAY_LAYER, COMPRESSED_ARRAY };
    struct Case {
        const char* name;
        u32 path, gl, width, layers;
        const char* label;
    };
    const Case cases[] = {
        {"wide KTX texture", TEXTURE, 0x8058, wide, 1, "ktx"},
        {"wide BC1 KTX texture, streamed", STREAMED, 0x83F1, wide, 1, "ktx"},
        {"wide KTX array layer", ARRAY_LAYER, 0x8058, wide, 1, "gpu_make_texture_array_ktx"},
        {"wide compressed array", COMPRESSED_ARRAY, 0x83F1, wide, 1, "gpu_make_compressed_texture_array"},
        {"compressed array of too many layers", COMPRESSED_ARRAY, 0x83F1, 4, layers,
         "gpu_make_compressed_texture_array"},
    };
    for (const Case& k : cases) {
        std::vector<u8> f = file(k.gl, k.width);
        TestLogCapture log;
        GpuTexture t = 0;
        u32 try_later = 0;
        if (k.path == TEXTURE) {
            GpuTextureDesc td = {f.data(), (u32)f.size(), GPU_TEXTURE_DATA_ENCODED, 0, 0, 0, 0};
            t = gpu_make_texture(&td);
        } else if (k.path == STREAMED) {
            Allocator a;
            arena_allocator(&a, temp_arena_get(nullptr));
            GpuTextureUpload* up = gpu_texture_upload_try_begin_ktx(f.data(), (u32)f.size(), &a, &try_later);
            t = up ? up->texture : 0;
            if (up) gpu_texture_upload_end(up);
        } else if (k.path == ARRAY_LAYER) {
            GpuTextureLayer l = {f.data(), (u32)f.size(), 0};
            t = gpu_make_texture_array(&l, 1);
        } else {
            t = gpu_make_compressed_texture_array(k.gl, k.width, 4, k.layers, 1);
        }
        EXPECT_EQ(t, 0u) << k.name;
        EXPECT_EQ(try_later, 0u) << k.name;
        bool told = false;
        for (auto& l : log.lines) told |= l.message.rfind(std::string(k.label) + ": the device makes no", 0) == 0;
        EXPECT_TRUE(told) << k.name << ": " << log.last();
        EXPECT_EQ(gpu_validation_error_count(), 0u) << k.name;
        if (t) gpu_destroy_texture(t);
    }
    settle();
}

// Block updates reach every block of every level: a level below 4 texels, or the last block row
// of a side that is no multiple of 4, takes its blocks through a region that ends at its edge;
// regions ending inside a block elsewhere, or with other than their blocks' bytes, are refused.
TEST_F(GpuResTest, BlockUpdatesReachTheEdgeBlocksOfEveryLevel) {
    struct Case {
        const char* name;
        u32 width, height, mips;  // of the texture
        u32 mip, x, y, region_width, region_height;
        u32 bytes;  // given; the blocks' are 8 per block
        bool taken;
    };
    const Case cases[] = {
        {"a 2x2 level in one block", 4, 4, 3, 1, 0, 0, 2, 2, 8, true},
        {"a 1x1 level in one block", 4, 4, 3, 2, 0, 0, 1, 1, 8, true},
        {"the last block row of a side of 6", 8, 6, 1, 0, 0, 4, 8, 2, 16, true},
        {"the last block column of a side of 10", 10, 8, 1, 0, 8, 0, 2, 8, 16, true},
        {"whole blocks of a full level", 8, 8, 1, 0, 4, 4, 4, 4, 8, true},
        {"ending inside a block away from the edge", 8, 8, 1, 0, 0, 0, 2, 4, 8, false},
        {"short of the edge block's bytes", 4, 4, 3, 1, 0, 0, 2, 2, 4, false},
        {"past the level's edge", 4, 4, 3, 1, 0, 0, 4, 4, 8, false},
    };
    for (const Case& k : cases) {
        GpuTexture t = gpu_make_compressed_texture_array(0x83F1, k.width, k.height, 1, k.mips);
        ASSERT_NE(t, 0u) << k.name;
        u32 mw = k.width >> k.mip ? k.width >> k.mip : 1, mh = k.height >> k.mip ? k.height >> k.mip : 1;
        u32 level_bytes = (mw + 3) / 4 * ((mh + 3) / 4) * 8;
        std::vector<u8> before(level_bytes, 0), data(k.bytes);
        for (u32 i = 0; i < k.bytes; i++) data[i] = (u8)(i * 29 + 7);
        TestLogCapture log;
        gpu_begin_frame();
        // The level starts all zeros so that the blocks written stand out.
        GpuTextureBlockUpdate zero = {0, k.mip, 0, 0, mw, mh, before.data(), level_bytes};
        gpu_update_texture_blocks(t, &zero);
        GpuTextureBlockUpdate u = {0, k.mip, k.x, k.y, k.region_width, k.region_height, data.data(), k.bytes};
        gpu_update_texture_blocks(t, &u);
        gpu_end_frame();
        gpu_wait_idle();
        EXPECT_EQ(log.last().rfind("gpu_update_texture_blocks: layer 0 mip", 0) == 0, !k.taken) << k.name;
        std::vector<u8> want = before;
        if (k.taken) {
            u32 columns = (k.region_width + 3) / 4, row_bytes = (mw + 3) / 4 * 8;
            for (u32 r = 0; r < (k.region_height + 3) / 4; r++)
                memcpy(&want[(k.y / 4 + r) * row_bytes + k.x / 4 * 8], &data[r * columns * 8], columns * 8);
        }
        EXPECT_EQ(gpu_test_raw_level(t, k.mip, 0, level_bytes, (mw + 3) / 4 * 4, (mh + 3) / 4 * 4), want) << k.name;
        EXPECT_EQ(gpu_validation_error_count(), 0u) << k.name;
        gpu_destroy_texture(t);
    }
    settle();
}

TEST_F(GpuResTest, CompressedArraysAreReadyAtOnceAndTakeBlockUpdates) {
    GpuTexture t = gpu_make_compressed_texture_array(0x83F1, 8, 8, 2, 2);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(gpu_texture_ready(t), 1u);
    EXPECT_EQ(gpu_get_texture_kind(t), (u32)GPU_TEXTURE_KIND_ARRAY);
    std::vector<u8> blocks = arr_bc1(arr_pixels(8, 8, 5, 0), 8, 8);
    GpuTextureBlockUpdate u = {1, 0, 0, 0, 8, 8, blocks.data(), (u32)blocks.size()};
    gpu_begin_frame();
    gpu_update_texture_blocks(t, &u);
    gpu_end_frame();
    gpu_wait_idle();
    EXPECT_EQ(gpu_test_raw_level(t, 0, 1, 32, 8, 8), blocks);
    gpu_destroy_texture(t);
    // The smallest level must stay a pixel at least: 4x4 takes three levels, not four.
    GpuTexture three = gpu_make_compressed_texture_array(0x8E8C, 4, 4, 1, 3);
    EXPECT_NE(three, 0u);
    gpu_destroy_texture(three);
    struct Case {
        u32 gl, w, h, layers, mips;
        const char* message;
    };
    const Case cases[] = {
        {0x8E8C, 4, 4, 1, 4, "gpu_make_compressed_texture_array: 8e8c 4x4 x1 layers, 4 mips is not"},
        {0x8058, 4, 4, 1, 1, "gpu_make_compressed_texture_array: 8058 4x4 x1 layers, 1 mips is not"},
        {0x83F1, 4, 4, 0, 1, "gpu_make_compressed_texture_array: 83f1 4x4 x0 layers, 1 mips is not"},
        {0x83F1, 4, 4, 1, 40, "gpu_make_compressed_texture_array: 83f1 4x4 x1 layers, 40 mips is not"},
    };
    for (const Case& k : cases) {
        TestLogCapture log;
        EXPECT_EQ(gpu_make_compressed_texture_array(k.gl, k.w, k.h, k.layers, k.mips), 0u) << k.message;
        EXPECT_EQ(log.last().rfind(k.message, 0), 0u) << log.last();
    }
    settle();
}

TEST(GpuTextureHeap, SmallResourcesFitSixteenTilesOfTheirMostDetailedLevel) {
    struct Case {
        VkImageType type;
        VkFormat format;
        u32 w, h, d, samples;
        u32 fits;
    };
    const Case cases[] = {
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 1, 1},          // 4 tiles of 32 x 32
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 128, 128, 1, 1, 1},        // 16 tiles
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 129, 128, 1, 1, 0},        // 20 tiles
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 64, 64, 1, 4, 0},          // multisampled
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8_UNORM, 256, 256, 1, 1, 1},              // 64 x 64 tiles
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R32G32B32A32_SFLOAT, 64, 64, 1, 1, 1},     // 16 x 16 tiles
        {VK_IMAGE_TYPE_2D, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 256, 256, 1, 1, 1},  // 64 x 64 blocks of 8 bytes
        {VK_IMAGE_TYPE_2D, VK_FORMAT_BC7_UNORM_BLOCK, 512, 512, 1, 1, 0},       // 128 x 128 blocks of 16
        {VK_IMAGE_TYPE_3D, VK_FORMAT_R8_UNORM, 32, 32, 32, 1, 1},               // 8 tiles of 16^3
        {VK_IMAGE_TYPE_1D, VK_FORMAT_R8G8B8A8_UNORM, 64, 1, 1, 1, 0},
        {VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8_UNORM, 4, 4, 1, 1, 0},  // 3-byte pixels have no tile shape
    };
    for (const Case& k : cases) {
        VkImageCreateInfo ci = {};
        ci.imageType = k.type;
        ci.format = k.format;
        ci.extent = {k.w, k.h, k.d};
        ci.samples = (VkSampleCountFlagBits)k.samples;
        EXPECT_EQ(gpu_vk_small_resource_fits(&ci), k.fits) << k.format << " " << k.w << "x" << k.h << "x" << k.d;
    }
}

TEST_F(GpuResTest, PlacedImagesAreReleasedAndSlotsComeBackOnlyOnceTheirFrameRetired) {
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {64, 64, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage image;
    VkDeviceMemory memory;
    GpuPlacement placement;
    ASSERT_EQ(gpu_vk_create_texture_resource(&ci, &image, &memory, &placement), VK_SUCCESS);
    EXPECT_EQ(placement.heap_class, 1u);  // small: 4 KiB blocks
    EXPECT_EQ(memory, VK_NULL_HANDLE);
    OffsetAllocator* oa = &gpu_res()->classes[0].allocators[placement.heap_index];
    u64 free_before = oa_storage_report(oa);
    gpu_vk_release_placed(&image, &memory, &placement);
    EXPECT_EQ(image, VK_NULL_HANDLE);
    EXPECT_EQ(placement.heap_class, 0u);
    settle();
    EXPECT_GT(oa_storage_report(oa), free_before);
    // Storage images always get memory of their own.
    ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    ASSERT_EQ(gpu_vk_create_texture_resource(&ci, &image, &memory, &placement), VK_SUCCESS);
    EXPECT_EQ(placement.heap_class, 0u);
    EXPECT_NE(memory, VK_NULL_HANDLE);
    gpu_vk_release_placed(&image, &memory, &placement);
    // A replaced slot is not handed out again while a frame may read it; once retired it is next.
    u32 slot = gpu_vk_srv_slot_alloc();
    u32 replaced = slot;
    gpu_vk_srv_slot_replace(&replaced);
    EXPECT_NE(replaced, slot);
    u32 other = gpu_vk_srv_slot_alloc();
    EXPECT_NE(other, slot);
    settle(GPU_FRAME_SLOTS);
    u32 again = gpu_vk_srv_slot_alloc();
    EXPECT_EQ(again, slot);
    for (u32 s : {replaced, other, again}) gpu_vk_retire(GPU_RETIRE_SLOT, 0, s);
    settle();
}

// A texture whose upload is still open takes its bytes from that upload when it ends: a block
// update before then would be overwritten unseen, so it is refused with a message, as region
// updates are.
TEST_F(GpuResTest, BlockUpdatesOfATextureWhoseUploadIsOpenAreRefused) {
    std::vector<u8> blocks(32, 0x11), other(8, 0x77);
    std::vector<u8> f = arr_ktx(0x83F1, {blocks}, 8, 8);
    Allocator a;
    arena_allocator(&a, temp_arena_get(nullptr));
    GpuTextureUpload* up = gpu_texture_upload_begin_ktx(f.data(), (u32)f.size(), &a);
    ASSERT_NE(up, nullptr);
    GpuTexture t = up->texture;
    TestLogCapture log;
    gpu_begin_frame();
    GpuTextureBlockUpdate u = {0, 0, 0, 0, 4, 4, other.data(), 8};
    gpu_update_texture_blocks(t, &u);
    gpu_end_frame();
    EXPECT_EQ(log.last(), "gpu_update_texture_blocks: the texture's upload is still open");
    gpu_texture_upload_write(up, f.data());
    gpu_texture_upload_end(up);
    settle();
    EXPECT_EQ(gpu_test_raw_level(t, 0, 0, 32, 8, 8), blocks);
    gpu_destroy_texture(t);
    settle();
}
