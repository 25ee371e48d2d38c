// KTX textures before they reach the device: the glInternalFormats the backend takes, and the
// checks every KTX creator runs on a parsed file (shape, level count, each level's byte count)
// so that nothing sized by the file's header is read past its data or handed to the driver.
#include "engine/gpu/internal/gpu_res.h"
#include "lib/image/ktx.h"
#include "os/os_log.h"

struct GpuKtxFormat {
    u32 gl;
    VkFormat vk;
};

// Signed RGTC2 is taken as unsigned BC5: the backend samples both as unsigned two-channel data.
static const GpuKtxFormat gpu_ktx_formats[] = {
    {0x8058, VK_FORMAT_R8G8B8A8_UNORM},       {0x8C43, VK_FORMAT_R8G8B8A8_SRGB},
    {0x822F, VK_FORMAT_R16G16_SFLOAT},        {0x881A, VK_FORMAT_R16G16B16A16_SFLOAT},
    {0x83F0, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}, {0x83F1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
    {0x8C4C, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},  {0x8C4D, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
    {0x83F2, VK_FORMAT_BC2_UNORM_BLOCK},      {0x8C4E, VK_FORMAT_BC2_SRGB_BLOCK},
    {0x83F3, VK_FORMAT_BC3_UNORM_BLOCK},      {0x8C4F, VK_FORMAT_BC3_SRGB_BLOCK},
    {0x8DBD, VK_FORMAT_BC5_UNORM_BLOCK},      {0x8DBE, VK_FORMAT_BC5_UNORM_BLOCK},
    {0x8E8C, VK_FORMAT_BC7_UNORM_BLOCK},      {0x8E8D, VK_FORMAT_BC7_SRGB_BLOCK},
};

VkFormat gpu_vk_ktx_format(u32 gl_internal_format) {
    for (const GpuKtxFormat& f : gpu_ktx_formats)
        if (f.gl == gl_internal_format) return f.vk;
    return VK_FORMAT_UNDEFINED;
}

u64 gpu_vk_ktx_level_bytes(VkFormat format, u32 width, u32 height, u32* row_bytes, u32* rows) {
    // Sides near 2^32 round up past 32 bits, and their product past 64: a level too large for any
    // file answers the largest count, which no level's 32-bit size matches.
    u32 block = gpu_vk_bc_block_bytes(format);
    u64 rb = block ? ((u64)width + 3) / 4 * block : (u64)width * gpu_vk_format_bytes(format);
    u32 r = block ? (u32)(((u64)height + 3) / 4) : height;
    if (row_bytes) *row_bytes = rb > 0xFFFFFFFFull ? 0 : (u32)rb;
    if (rows) *rows = r;
    if (r && rb > ~0ull / r) return ~0ull;
    return rb * r;
}

// The unsupported-format message each creator logs, for a format outside the table and for one
// the device cannot sample alike.
static void gpu_vk_ktx_unsupported(u32 use, u32 gl) {
    switch (use) {
        case GPU_KTX_ARRAY_LAYER:
            QV_LOG_ERROR("gpu", "gpu_make_texture_array_ktx: unsupported KTX format: 0x%", fmt_arg_hex(gl));
            break;
        case GPU_KTX_CUBE:
            QV_LOG_ERROR("gpu", "gpu_make_cubemap_ktx: unsupported format 0x%", fmt_arg_hex(gl));
            break;
        default:
            QV_LOG_ERROR("gpu", "Unsupported KTX format: 0x%", fmt_arg_hex(gl));
            break;
    }
}

static const char* const gpu_ktx_use_names[3] = {"gpu_make_texture", "gpu_make_texture_array_ktx",
                                                 "gpu_make_cubemap_ktx"};

u32 gpu_vk_ktx_check(const KtxFile* f, u32 use, VkFormat* format_out) {
    const char* name = gpu_ktx_use_names[use < 3 ? use : 0];
    VkFormat format = gpu_vk_ktx_format(f->gl_internal_format);
    u32 faces = f->level_count ? f->levels[0].faces : 1;
    if (use == GPU_KTX_CUBE && faces != 6) {
        QV_LOG_ERROR("gpu", "gpu_make_cubemap_ktx: num_faces=%, expected 6", faces);
        return 0;
    }
    if (format == VK_FORMAT_UNDEFINED) {
        gpu_vk_ktx_unsupported(use, f->gl_internal_format);
        return 0;
    }
    // Layered and volume files would need their own layouts; a texture array is made from one
    // file per layer instead.
    if (f->array_elements > 0 || f->pixel_depth > 1) {
        QV_LOG_ERROR("gpu", "%: KTX files of % array elements and depth % are not taken", name, f->array_elements,
                     f->pixel_depth);
        return 0;
    }
    u32 width = f->pixel_width, height = f->pixel_height ? f->pixel_height : 1;
    if (!width) {
        QV_LOG_ERROR("gpu", "%: KTX file has no width", name);
        return 0;
    }
    // A cube's faces are square: the driver takes one edge for both.
    if (use == GPU_KTX_CUBE && width != height) {
        QV_LOG_ERROR("gpu", "gpu_make_cubemap_ktx: faces of %x% are not square", width, height);
        return 0;
    }
    u32 largest = width > height ? width : height;
    u32 chain = 1;
    while (chain < 32 && (largest >> chain)) chain++;  // a 32-bit size has at most 32 levels
    if (f->level_count == 0 || f->level_count > QV_KTX_MAX_LEVELS || f->level_count > chain) {
        QV_LOG_ERROR("gpu", "%: KTX file has % levels; a %x% texture has at most %", name, f->level_count, width,
                     height, chain);
        return 0;
    }
    // Each level holds exactly its rows: one face of a cube file, the whole level otherwise (the
    // files taken here have one layer). The reader has placed every level inside the file.
    for (u32 m = 0; m < f->level_count; m++) {
        const KtxLevel* l = &f->levels[m];
        u32 w = width >> m ? width >> m : 1, h = height >> m ? height >> m : 1;
        u64 want = gpu_vk_ktx_level_bytes(format, w, h, nullptr, nullptr);
        if ((u64)l->image_size != want || l->faces != faces) {
            QV_LOG_ERROR("gpu", "%: KTX level % holds % bytes, expected % for %x%", name, m, l->image_size, want, w, h);
            return 0;
        }
    }
    *format_out = format;
    return 1;
}

u32 gpu_vk_ktx_device_takes(VkFormat format, u32 use, u32 gl) {
    // Block-compressed images need the device's BC feature; the rest need sampling in the format.
    VkFormatProperties fp = {};
    GpuDevice* d = gpu_vk_device();
    u32 ok = d != nullptr;
    if (ok && gpu_vk_bc_block_bytes(format)) {
        VkPhysicalDeviceFeatures features = {};
        vkGetPhysicalDeviceFeatures(d->physical, &features);
        ok = features.textureCompressionBC;  // enabled on the device whenever offered
    }
    if (ok) {
        vkGetPhysicalDeviceFormatProperties(d->physical, format, &fp);
        ok = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0;
    }
    if (!ok) gpu_vk_ktx_unsupported(use, gl);
    return ok;
}

GpuVkUploadShape gpu_vk_ktx_shape(const KtxFile* f, VkFormat format, u32 layers, const char* label) {
    GpuVkUploadShape sh = {};
    sh.format = format;
    sh.engine_format = GPU_TEXTURE_FORMAT_COUNT;  // no engine format: the KTX table's
    sh.block = gpu_vk_bc_block_bytes(format);
    sh.bpp = sh.block ? 0 : gpu_vk_format_bytes(format);
    sh.width = f->pixel_width;
    sh.height = f->pixel_height ? f->pixel_height : 1;
    sh.depth = 1;
    sh.mips = f->level_count;
    sh.layers = layers;
    sh.label = label;
    return sh;
}

u32 gpu_vk_ktx_swap_bytes(const void* data, const KtxFile* f, VkFormat format) {
    // The endianness word 0x04030201 stored most significant byte first: every multi-byte texel
    // unit is too. Byte data and block-compressed data have units of 1 and are taken as stored.
    u32 other_order = ((const u8*)data)[12] == 0x04;
    u32 unit = f->gl_type_size;
    return other_order && !gpu_vk_bc_block_bytes(format) && (unit == 2 || unit == 4) ? unit : 0;
}
