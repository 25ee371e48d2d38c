// Layered textures: 2D arrays from encoded images or KTX files, cubemaps from six RGBA8 faces or
// a KTX cubemap, and empty block-compressed arrays that block updates fill later. Each goes
// through the open upload of gpu_texture_upload.cpp (image, staging, slot, record, pending copy).
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Copies tight rows of one subresource into its staging region, units of `swap_bytes` reversed.
static void gpu_vk_region_write(GpuTextureUpload* up, u32 index, const u8* src, u32 src_row_pitch, u32 swap_bytes) {
    const GpuTextureUploadRegion* r = &up->regions[index];
    // Source and staging advance by their own pitches, because staging rows may be spaced wider
    // than the data. With pitches of 400 and 512, row 2 is read at byte 800 and written 1024 bytes
    // into the region.
    for (u32 row = 0; row < r->rows; row++)
        gpu_vk_upload_row(up->staging + r->staging_offset + (u64)row * r->staging_row_pitch,
                          src + (u64)row * src_row_pitch, r->row_bytes, swap_bytes);
}

// Returns `count` when no layer has data, also for a count of zero, so callers compare the result
// with `count` before indexing.
static u32 gpu_vk_first_layer(const GpuTextureLayer* layers, u32 count) {
    u32 i = 0;
    while (i < count && !layers[i].data) i++;
    return i;
}

// An RGBA8 upload shape of one mip.
static GpuVkUploadShape gpu_vk_rgba8_shape(u32 width, u32 height, u32 layers, u32 srgb, const char* label) {
    // The cube and array flags stay zero; each caller sets the one it needs before the upload
    // begins.
    GpuVkUploadShape sh = {};
    sh.engine_format = srgb ? GPU_TEXTURE_FORMAT_RGBA8_SRGB : GPU_TEXTURE_FORMAT_RGBA8;
    sh.format = gpu_vk_texture_format(sh.engine_format);
    sh.bpp = 4;
    sh.width = width;
    sh.height = height;
    sh.depth = 1;
    sh.mips = 1;
    sh.layers = layers;
    sh.label = label;
    return sh;
}

// ---- Arrays ----

GpuTexture gpu_make_texture_array(const GpuTextureLayer* layers, u32 count) {
    if (!gpu_check_texture_limit("gpu_make_texture_array", 1)) return 0;
    // A null `layers` is treated like a list with no data and ends in the same error.
    u32 first = layers ? gpu_vk_first_layer(layers, count) : count;
    if (first == count) {
        QV_LOG_ERROR("gpu", "gpu_make_texture_array: all % layers null", count);
        return 0;
    }
    // The first layer with data picks the path for the whole array.
    if (is_ktx_data(layers[first].data, layers[first].size)) return gpu_make_texture_array_ktx(layers, count);
    ImageInfo info = {};
    ImageDecodeOptions opt = {};
    // The first present layer is decoded before anything is created, since its size becomes the
    // size of the array and the measure for the later layers.
    u8* pixels = image_decode_rgba8(layers[first].data, layers[first].size, &opt, &info);
    if (!pixels) {
        QV_LOG_ERROR("gpu", "gpu_make_texture_array: failed to decode layer %: %", first,
                     info.error ? info.error : "unknown");
        return 0;
    }
    u32 width = info.width, height = info.height;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    // All `count` slices are created, null ones included, so slice numbers match the caller's
    // indices. The first present layer's srgb setting applies to the whole array.
    GpuVkUploadShape sh = gpu_vk_rgba8_shape(width, height, count, layers[first].srgb, "gpu_make_texture_array");
    sh.is_array = 1;
    GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, &a, nullptr);
    GpuTexture h = 0;
    if (up) {
        // With a single mip the region index is simply the layer index.
        gpu_vk_region_write(up, first, pixels, width * 4, 0);
        h = up->texture;
    }
    image_free(pixels, &info);
    // When the upload could not begin, `up` is null and no further layer is decoded.
    for (u32 i = first + 1; up && i < count; i++) {
        if (!layers[i].data) continue;  // its slice keeps undefined contents
        ImageInfo li = {};
        u8* lp = image_decode_rgba8(layers[i].data, layers[i].size, &opt, &li);
        if (!lp || li.width != width || li.height != height) {
            QV_LOG_ERROR("gpu", "gpu_make_texture_array: layer % does not decode to %x%", i, width, height);
            if (lp) image_free(lp, &li);
            // One bad layer drops the whole array: the upload is cancelled together with its
            // texture, and the zero handle keeps the code below from ending it a second time.
            gpu_vk_upload_cancel(up, 1);
            h = 0;
            break;
        }
        gpu_vk_region_write(up, i, lp, width * 4, 0);
        image_free(lp, &li);
    }
    if (h) gpu_texture_upload_end(up);
    temp_scope_end(scope);
    return h;
}

GpuTexture gpu_make_texture_array_ktx(const GpuTextureLayer* layers, u32 count) {
    if (!gpu_has_device()) return 0;
    u32 first = layers ? gpu_vk_first_layer(layers, count) : count;
    if (first == count) {
        QV_LOG_ERROR("gpu", "gpu_make_texture_array_ktx: all % layers null", count);
        return 0;
    }
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    KtxFile* files = arena_push_array(arena, KtxFile, count);
    // Entries of null layers stay zeroed; the loops below skip them by testing layers[].data.
    memset(files, 0, sizeof(KtxFile) * count);
    GpuTexture h = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 ok = 1;
    // Parsing starts at `first`, so files[first] is filled in before any later layer is compared
    // with it. All files are checked before a texture is created, so a refusal here has nothing to
    // undo.
    for (u32 i = first; ok && i < count; i++) {
        if (!layers[i].data) continue;
        if (!ktx_read(layers[i].data, layers[i].size, &files[i], &a)) {
            QV_LOG_ERROR("gpu", "gpu_make_texture_array_ktx: failed to parse KTX layer %", i);
            ok = 0;
        } else if (i == first) {
            // Device support is asked once, for the first file; later ones must have the same
            // internal format.
            ok = gpu_vk_ktx_check(&files[i], GPU_KTX_ARRAY_LAYER, &format) &&
                 gpu_vk_ktx_device_takes(format, GPU_KTX_ARRAY_LAYER, files[i].gl_internal_format);
        } else {
            // Every layer is read with the first one's layout: one of another shape is refused
            // before any of its rows is read.
            const KtxFile* f = &files[first];
            VkFormat other;
            ok = gpu_vk_ktx_check(&files[i], GPU_KTX_ARRAY_LAYER, &other);
            if (ok && (files[i].gl_internal_format != f->gl_internal_format || files[i].pixel_width != f->pixel_width ||
                       files[i].pixel_height != f->pixel_height || files[i].level_count != f->level_count)) {
                QV_LOG_ERROR("gpu",
                             "gpu_make_texture_array_ktx: layer % differs from layer % in format, size or levels", i,
                             first);
                ok = 0;
            }
        }
    }
    GpuTextureUpload* up = nullptr;
    if (ok) {
        GpuVkUploadShape sh = gpu_vk_ktx_shape(&files[first], format, count, "gpu_make_texture_array_ktx");
        sh.is_array = 1;
        up = gpu_vk_upload_begin_shape(&sh, &a, nullptr);
    }
    if (up) {
        u32 levels = files[first].level_count;
        // Regions run through all levels of one layer before the next: with 3 levels, level 1 of
        // layer 2 is region 1 + 2 * 3 = 7. Regions of null layers are not written, so those slices
        // have undefined contents.
        for (u32 j = first; j < count; j++) {
            if (!layers[j].data) continue;
            // Each file has its own byte order.
            u32 swap = gpu_vk_ktx_swap_bytes(layers[j].data, &files[j], format);
            for (u32 k = 0; k < levels; k++)
                gpu_vk_region_write(up, k + j * levels, files[j].levels[k].data, up->regions[k + j * levels].row_bytes,
                                    swap);
        }
        gpu_texture_upload_end(up);
        h = up->texture;
    }
    temp_scope_end(scope);
    return h;
}

// ---- Cubemaps ----

GpuTexture gpu_make_cubemap_ktx(const void* data, u32 size) {
    if (!gpu_has_device()) return 0;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    KtxFile file = {};
    VkFormat format = VK_FORMAT_UNDEFINED;
    GpuTexture h = 0;
    // Null data is caught before the parser sees it and reported as a parse failure.
    if (!data || !ktx_read(data, size, &file, &a)) {
        QV_LOG_ERROR("gpu", "gpu_make_cubemap_ktx: failed to parse KTX");
    } else if (gpu_vk_ktx_check(&file, GPU_KTX_CUBE, &format) &&
               gpu_vk_ktx_device_takes(format, GPU_KTX_CUBE, file.gl_internal_format)) {
        GpuVkUploadShape sh = gpu_vk_ktx_shape(&file, format, 6, "gpu_make_cubemap_ktx");
        sh.is_cube = 1;
        GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, &a, nullptr);
        if (up) {
            // Each face of a level is padded to 4 bytes before the next.
            u32 swap = gpu_vk_ktx_swap_bytes(data, &file, format);
            // The file stores six faces per level, while the regions hold all levels per face.
            // Each region is therefore pointed at its place in the file: with 5 levels, level 1 of
            // face 2 is region 1 + 5 * 2 = 11.
            for (u32 i = 0; i < file.level_count; i++) {
                // image_size is the size of one face; rounding up to a multiple of 4 turns 5 into
                // 8 and leaves 8 alone.
                u64 stride = ((u64)file.levels[i].image_size + 3) & ~3ull;
                for (u32 f = 0; f < 6; f++) {
                    GpuTextureUploadRegion* r = &up->regions[i + file.level_count * f];
                    // Offsets count from the start of the file because the whole file is passed to
                    // the write below. For a level starting at byte 200 with a stride of 16, face
                    // 2 starts at 232.
                    r->source_offset = (u64)(file.levels[i].data - (const u8*)data) + f * stride;
                    r->source_row_pitch = r->row_bytes;
                    r->source_size = (u64)r->row_bytes * r->rows;
                    r->swap_bytes = swap;
                }
            }
            // The write follows the source fields of the regions, so all of them must be set by
            // now.
            gpu_texture_upload_write(up, data);
            gpu_texture_upload_end(up);
            h = up->texture;
        }
    }
    temp_scope_end(scope);
    return h;
}

GpuTexture gpu_make_cubemap_rgba8(const void* faces, u32 edge, u32 srgb) {
    if (!gpu_has_device()) return 0;
    // An edge of zero would ask for an image without texels, so it is refused along with null
    // data.
    if (!faces || !edge) {
        QV_LOG_ERROR("gpu", "gpu_make_cubemap_rgba8: faces of edge % from % are not a cube", edge,
                     faces ? "pixels" : "no pixels");
        return 0;
    }
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    GpuVkUploadShape sh = gpu_vk_rgba8_shape(edge, edge, 6, srgb, "gpu_make_cubemap_rgba8");
    sh.is_cube = 1;
    GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, &a, nullptr);
    GpuTexture h = 0;
    if (up) {
        // Faces lie back to back without padding, in layer order. An edge of 256 gives 262144
        // bytes a face, so face 3 starts at byte 786432.
        u64 face = (u64)edge * edge * 4;
        for (u32 f = 0; f < 6; f++) gpu_vk_region_write(up, f, (const u8*)faces + f * face, edge * 4, 0);
        gpu_texture_upload_end(up);
        h = up->texture;
    }
    temp_scope_end(scope);
    return h;
}

GpuTexture gpu_make_cubemap(const GpuCubemapDesc* desc) {
    if (!desc || !gpu_check_texture_limit("gpu_make_cubemap", 1)) return 0;
    switch (desc->data_type) {
        case GPU_CUBEMAP_DATA_KTX:
            return gpu_make_cubemap_ktx(desc->data, desc->size);
        // 24 is six faces times 4 bytes a texel, so an edge of 64 needs 98304 bytes. A size of 0
        // skips the check, and the caller must then make sure that `data` holds that much.
        case GPU_CUBEMAP_DATA_RGBA8:
            // A stated size must hold all six faces: nothing past it is read.
            if (desc->size && desc->size < (u64)desc->edge * desc->edge * 24) {
                QV_LOG_ERROR("gpu", "gpu_make_cubemap: % bytes hold fewer than six %x% faces", desc->size, desc->edge,
                             desc->edge);
                return 0;
            }
            return gpu_make_cubemap_rgba8(desc->data, desc->edge, desc->srgb);
        default:
            QV_LOG_ERROR("gpu", "gpu_make_cubemap: unsupported data_type %", desc->data_type);
            return 0;
    }
}

// ---- Empty block-compressed arrays ----

GpuTexture gpu_make_compressed_texture_array(u32 gl_internal_format, u32 width, u32 height, u32 layers, u32 mips) {
    GpuDevice* d = gpu_vk_device();
    if (!gpu_has_device()) return 0;
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "% can only be called from the main thread", "gpu_make_compressed_texture_array");
        return 0;
    }
    if (!gpu_check_texture_limit("gpu_make_compressed_texture_array", 1)) return 0;
    VkFormat format = gpu_vk_ktx_format(gl_internal_format);
    // The longer side sets how many mips can exist, as the shorter one stays at 1 once it gets
    // there.
    u32 largest = width > height ? width : height;
    VkPhysicalDeviceFeatures features = {};
    vkGetPhysicalDeviceFeatures(d->physical, &features);
    // The last test refuses levels past 1x1: with a longer side of 1024, 11 mips pass as 1024 >>
    // 10 is 1, and 12 fail. Zero mips and more than 32 are rejected before it, which keeps the
    // shift between 0 and 31.
    if (!gpu_vk_bc_block_bytes(format) || !features.textureCompressionBC || !width || !height || !layers || !mips ||
        mips > 32 || !(largest >> (mips - 1))) {
        QV_LOG_ERROR("gpu",
                     "gpu_make_compressed_texture_array: % %x% x% layers, % mips is not a block-compressed array "
                     "vulkan can make",
                     fmt_arg_hex(gl_internal_format), width, height, layers, mips);
        return 0;
    }
    GpuVkUploadShape sh = {};
    sh.format = format;
    // COUNT stands for no single engine format; the Vulkan format set above describes the texels.
    sh.engine_format = GPU_TEXTURE_FORMAT_COUNT;
    sh.width = width;
    sh.height = height;
    sh.depth = 1;
    sh.mips = mips;
    sh.layers = layers;
    sh.is_array = 1;  // also for one layer: shaders bind it as an array
    sh.label = "gpu_make_compressed_texture_array";
    // There is no data to copy, so the image is made straight from the shape, without staging or
    // an open upload.
    GpuVkTexture t = {};
    if (gpu_vk_shape_texture(&sh, &t) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_make_compressed_texture_array: resource creation failed");
        return 0;
    }
    // Adding the record sets up its per-subresource uses, which must exist before the transition
    // below; that one goes through the new handle instead of the local `t`.
    GpuTexture h = gpu_vk_texture_add(&t);
    // Ready at once: shader-readable with undefined contents until block updates write them.
    gpu_vk_texture_transition(gpu_vk_texture(h), GPU_USE_SHADER_READ);
    return h;
}
