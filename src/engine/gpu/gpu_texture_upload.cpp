// Texture uploads and updates: the open upload (begin, write, end) on the copy list, and the
// region and block updates on the frame's list.
#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/byte_order.h"
#include "lib/image/ktx.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Records the barrier into the given list at once. The source scope is wide, but the destination
// scope is fixed to transfer writes, so it only fits a transition that goes straight into a copy.
// It does not touch the texture's tracked states; gpu_texture_upload_end sets those itself after
// its copies.
static u32 gpu_vk_image_barrier_now(VkCommandBuffer cmd, VkImage image, u32 aspect, u32 mip, u32 mips, u32 layer,
                                    u32 layers, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, mip, mips, layer, layers};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cmd, &dep);
    return 1;
}

// Row bytes and rows of one mip of the shape.
static void gpu_vk_upload_rows(const GpuVkUploadShape* sh, u32 mip, u32* row_bytes, u32* rows) {
    // Each mip halves the side, rounding down but never below 1. A 10x6 BC1 texture (8-byte
    // blocks) at mip 1 is 5x3, which gives (5 + 3) / 4 = 2 blocks, so 16 bytes a row and 1 row.
    u32 w = sh->width >> mip ? sh->width >> mip : 1;
    u32 h = sh->height >> mip ? sh->height >> mip : 1;
    *row_bytes = sh->block ? (w + 3) / 4 * sh->block : w * sh->bpp;
    *rows = sh->block ? (h + 3) / 4 : h;
}

// The image create info of a shape's sampled image.
static VkImageCreateInfo gpu_vk_shape_image(const GpuVkUploadShape* sh) {
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Vulkan allows a cube view only on an image created with this flag, so it has to agree with
    // the view type gpu_vk_shape_texture picks.
    ci.flags = sh->is_cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ci.imageType = sh->is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    ci.format = sh->format;
    ci.extent = {sh->width, sh->height, sh->depth};
    ci.mipLevels = sh->mips;
    ci.arrayLayers = sh->layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is what both the upload copies and the later region and block updates
    // rely on.
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
               sh->extra_usage;
    return ci;
}

// Whether the device makes an image of the shape; sizes come from files too, and the driver is
// never handed one past its limits.
static u32 gpu_vk_shape_fits(const GpuVkUploadShape* sh) {
    VkImageCreateInfo ci = gpu_vk_shape_image(sh);
    return gpu_vk_image_fits(&ci, sh->label ? sh->label : "texture");
}

// Makes the image, its view and its shader slot, and fills the record from the shape. The image
// has no contents and no layout yet: the upload's end supplies both. On failure nothing made here
// stays behind.
VkResult gpu_vk_shape_texture(const GpuVkUploadShape* sh, GpuVkTexture* t) {
    if (!gpu_vk_shape_fits(sh)) return VK_ERROR_FORMAT_NOT_SUPPORTED;
    VkImageCreateInfo ci = gpu_vk_shape_image(sh);
    VkResult r = gpu_vk_create_texture_resource(&ci, &t->image, &t->memory, &t->placement);
    if (r != VK_SUCCESS) return r;
    // The first matching flag wins, so a cube gets a cube view even if the array flag is set too.
    VkImageViewType vt = sh->is_3d      ? VK_IMAGE_VIEW_TYPE_3D
                         : sh->is_cube  ? VK_IMAGE_VIEW_TYPE_CUBE
                         : sh->is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                                        : VK_IMAGE_VIEW_TYPE_2D;
    t->view = gpu_vk_image_view(t->image, sh->format, vt, VK_IMAGE_ASPECT_COLOR_BIT, 0, sh->mips, sh->layers);
    if (!t->view) {
        // The view is the last step that can fail, so the image and its memory are the only things
        // to give back here.
        gpu_vk_release_placed(&t->image, &t->memory, &t->placement);
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    // Placed images are counted with their block; an image with memory of its own has its entry.
    if (t->memory) gpu_vk_track_image(t->image, "texture", GPU_MEMORY_TEXTURE);
    t->format = sh->format;
    t->engine_format = sh->engine_format;
    t->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t->width = sh->width;
    t->height = sh->height;
    t->depth = sh->depth;
    t->mips = sh->mips;
    t->layers = sh->layers;
    t->is_3d = sh->is_3d;
    t->is_array = sh->is_array;
    t->is_cube = sh->is_cube;
    // The slot is taken after the last failure return, so no error path has to hand one back.
    t->slot = gpu_vk_srv_slot_alloc();
    gpu_vk_slot_write(t->slot, t->view);
    return VK_SUCCESS;
}

// Lays the regions out twice with the same arithmetic: first only to learn the staging size, then,
// once the texture exists, to fill the region table. It returns null on failure; try_later, when
// given, is set to 1 only if the ring has no room, and is otherwise left as the caller set it.
GpuTextureUpload* gpu_vk_upload_begin_shape(const GpuVkUploadShape* sh, Allocator* allocator, u32* try_later) {
    // A shape the device cannot make is refused now, not left to wait for room in the ring; so is
    // a texture the full texture table has no place for.
    if (!gpu_check_texture_limit("gpu_texture_upload_begin", 1) || !gpu_vk_shape_fits(sh)) return nullptr;
    u32 mips = sh->mips, layers = sh->layers;
    u64 total = 0;
    for (u32 l = 0; l < layers; l++)
        for (u32 m = 0; m < mips; m++) {
            u32 row_bytes, rows;
            gpu_vk_upload_rows(sh, m, &row_bytes, &rows);
            u32 depth = sh->is_3d ? (sh->depth >> m ? sh->depth >> m : 1) : 1;
            // Every region starts on a multiple of 512 and its rows are padded to 256 bytes. For a
            // 60x3 texture of 4-byte texels with two mips, mip 0 takes 256 * 3 = 768 bytes, mip 1
            // starts at 1024 and takes 256, and the total is 1280.
            total = ((total + 511) & ~511ull) + (u64)((row_bytes + 255) & ~255u) * rows * depth;
        }
    // The ring is asked before the image is made, so a caller told to come back later leaves
    // nothing to undo. Without try_later this question is skipped and the staging allocation below
    // decides alone.
    if (try_later) {
        u64 position;
        if (!gpu_vk_ring_alloc(total, &position)) {
            *try_later = 1;
            return nullptr;
        }
    }
    GpuVkTexture t = {};
    if (gpu_vk_shape_texture(sh, &t) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' texture creation failed", sh->label);
        return nullptr;
    }
    // The upload and its region table both come from the caller's allocator. Neither
    // gpu_texture_upload_end nor gpu_vk_upload_cancel frees them.
    GpuTextureUpload* up = (GpuTextureUpload*)allocator->alloc(allocator->user, sizeof *up, 16, 1);
    up->region_count = mips * layers;
    up->regions = (GpuTextureUploadRegion*)allocator->alloc(allocator->user,
                                                            sizeof(GpuTextureUploadRegion) * up->region_count, 16, 1);
    total = 0;
    for (u32 l = 0; l < layers; l++)
        for (u32 m = 0; m < mips; m++) {
            // Mips run fastest within a layer. gpu_texture_upload_end recovers both from the index
            // alone, so the order must stay the same there: with 3 mips, region 7 is mip 1 of
            // layer 2.
            GpuTextureUploadRegion* r = &up->regions[m + l * mips];
            gpu_vk_upload_rows(sh, m, &r->row_bytes, &r->rows);
            r->depth = sh->is_3d ? (sh->depth >> m ? sh->depth >> m : 1) : 1;
            r->staging_row_pitch = (r->row_bytes + 255) & ~255u;
            // Offset and pitch must round exactly as in the first pass, or the size tested against
            // the ring would differ from the size allocated. staging_size covers one depth slice;
            // a 3D mip takes that many bytes for each slice.
            r->staging_offset = (total + 511) & ~511ull;
            r->staging_size = (u64)r->staging_row_pitch * r->rows;
            total = r->staging_offset + r->staging_size * r->depth;
        }
    // The record is not in the texture table yet, so it is freed directly instead of being
    // destroyed through a handle.
    if (!gpu_vk_staging_alloc(total, &t.staging, 0)) {
        QV_LOG_ERROR("gpu", "%: staging buffer creation failed", sh->label);
        gpu_vk_texture_free_record(&t);
        allocator->free(allocator->user, up->regions);
        allocator->free(allocator->user, up);
        return nullptr;
    }
    // This marker is not a copy list value: no submission exists yet that could be waited for. It
    // stays until the upload is ended or cancelled.
    t.pending = GPU_PENDING_OPEN;
    t.upload_open = 1;
    // A ring position of 0 means the staging memory lies outside the ring. Any other position is
    // listed as open here and must be taken off again, which both the end and the cancel do.
    if (t.staging.ring_position) gpu_vk_open_ring_add(t.staging.ring_position);
    up->staging = t.staging.cpu;
    up->texture = gpu_vk_texture_add(&t);
    return up;
}

// Builds a shape from the description and adds the source layout that gpu_texture_upload_write
// reads. Zero mips and zero depth or layers count as 1. The block size stays 0, so rows are always
// measured in whole texels.
GpuTextureUpload* gpu_texture_upload_begin(const GpuTextureMipsDesc* desc, Allocator* allocator) {
    if (!gpu_has_device() || !desc || !allocator) return nullptr;
    const char* label = desc->label ? desc->label : "(unnamed)";
    if (desc->kind == GPU_TEXTURE_KIND_CUBE) {
        QV_LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' asks for a cube, which only storage textures are", label);
        return nullptr;
    }
    GpuVkUploadShape sh = {};
    sh.is_3d = desc->kind == GPU_TEXTURE_KIND_3D;
    sh.is_array = desc->kind == GPU_TEXTURE_KIND_ARRAY;
    u32 n = desc->depth_or_layers ? desc->depth_or_layers : 1;
    sh.mips = desc->mips ? desc->mips : 1;
    sh.layers = sh.is_array ? n : 1;
    sh.depth = sh.is_3d ? n : 1;
    sh.bpp = gpu_texture_format_bytes(desc->format);
    if (!sh.bpp || !desc->width || !desc->height) {
        QV_LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' has format % or size %x%", label, desc->format, desc->width,
                     desc->height);
        return nullptr;
    }
    sh.format = gpu_vk_texture_format(desc->format);
    sh.engine_format = desc->format;
    sh.width = desc->width;
    sh.height = desc->height;
    sh.label = label;
    GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, allocator, nullptr);
    if (!up) return nullptr;
    // Source side: all layers of mip 0, then all layers of mip 1, tightly packed.
    u64 sum = 0;
    // The loops nest the other way round from the staging layout, hence the computed region index.
    // For a 4x4 texture of 4-byte texels with 2 layers and 2 mips, mip 0 lies at 0 and 64, mip 1
    // at 128 and 144, and the source is 160 bytes long.
    for (u32 m = 0; m < sh.mips; m++)
        for (u32 l = 0; l < sh.layers; l++) {
            GpuTextureUploadRegion* r = &up->regions[m + l * sh.mips];
            r->source_offset = sum;
            r->source_row_pitch = r->row_bytes;
            r->source_size = (u64)r->row_bytes * r->rows;
            sum += r->source_size * r->depth;
        }
    return up;
}

// Clearing try_later first lets the caller tell two null results apart: 1 means the ring was full
// and the same call can be repeated, 0 means the file or the texture was refused.
GpuTextureUpload* gpu_texture_upload_try_begin_ktx(const void* data, u32 size, Allocator* allocator, u32* try_later) {
    if (try_later) *try_later = 0;
    if (!gpu_has_device() || !allocator) return nullptr;
    KtxFile file = {};
    if (!data || !ktx_read(data, size, &file, allocator)) {
        QV_LOG_ERROR("gpu", "Failed to parse KTX file");
        return nullptr;
    }
    VkFormat format;
    // The check has to pass before the shape is built: it proves that each level holds exactly the
    // rows computed from its size, which is what keeps the later row copies inside the file's
    // data.
    if (!gpu_vk_ktx_check(&file, GPU_KTX_TEXTURE, &format) ||
        !gpu_vk_ktx_device_takes(format, GPU_KTX_TEXTURE, file.gl_internal_format))
        return nullptr;
    GpuVkUploadShape sh = gpu_vk_ktx_shape(&file, format, 1, "ktx");
    GpuTextureUpload* up = gpu_vk_upload_begin_shape(&sh, allocator, try_later);
    if (!up) return nullptr;
    u32 swap = gpu_vk_ktx_swap_bytes(data, &file, format);
    for (u32 m = 0; m < sh.mips; m++) {
        GpuTextureUploadRegion* r = &up->regions[m];
        // Offsets count from the start of the file, so gpu_texture_upload_write must be given the
        // whole file, not a pointer to its first level.
        r->source_offset = (u64)(file.levels[m].data - (const u8*)data);
        r->source_row_pitch = r->row_bytes;
        r->source_size = (u64)r->row_bytes * r->rows;
        r->swap_bytes = swap;
    }
    return up;
}

// Passing no try_later means a full ring is not reported as a reason to retry.
GpuTextureUpload* gpu_texture_upload_begin_ktx(const void* data, u32 size, Allocator* allocator) {
    return gpu_texture_upload_try_begin_ktx(data, size, allocator, nullptr);
}

// Ends an open upload without recording a copy, so the staging memory can go back at once. With
// destroy 0 the texture stays alive but its contents were never written. The ring position is read
// before the staging is released.
void gpu_vk_upload_cancel(GpuTextureUpload* up, u32 destroy) {
    GpuVkTexture* t = gpu_vk_texture(up->texture);
    if (!t) return;
    t->upload_open = 0;
    t->pending = 0;
    if (t->staging.ring_position) gpu_vk_open_ring_remove(t->staging.ring_position);
    gpu_vk_staging_release(&t->staging);
    if (destroy) gpu_destroy_texture(up->texture);
}

// Copies one row, turning big-endian units of 2 or 4 bytes into little-endian ones. The half float
// 1.0, stored as 3C 00, is written as 00 3C. Any other unit value copies the bytes unchanged.
void gpu_vk_upload_row(u8* dst, const u8* src, u32 bytes, u32 swap_bytes) {
    if (swap_bytes == 2) {
        for (u32 i = 0; i + 2 <= bytes; i += 2) store_le16(dst + i, load_be16(src + i));
    } else if (swap_bytes == 4) {
        for (u32 i = 0; i + 4 <= bytes; i += 4) store_le32(dst + i, load_be32(src + i));
    } else {
        memcpy(dst, src, bytes);
    }
}

// Works on the CPU side only and must run between begin and end, because the end gives the staging
// memory away. Just row_bytes are copied for each row; the padding up to the staging pitch is left
// as it was.
void gpu_texture_upload_write(GpuTextureUpload* up, const void* source) {
    if (!up || !source) return;
    const u8* src = (const u8*)source;
    for (u32 i = 0; i < up->region_count; i++) {
        const GpuTextureUploadRegion* r = &up->regions[i];
        for (u32 dz = 0; dz < r->depth; dz++)
            for (u32 row = 0; row < r->rows; row++)
                gpu_vk_upload_row(
                    up->staging + r->staging_offset + dz * r->staging_size + (u64)row * r->staging_row_pitch,
                    src + r->source_offset + dz * r->source_size + (u64)row * r->source_row_pitch, r->row_bytes,
                    r->swap_bytes);
    }
}

// Takes over the staging memory and keeps it with the copy list value that the upload waits for.
// The throttle runs first, so the count and capacity are read after it.
void gpu_vk_register_texture_upload(GpuVkStaging* staging, u64 value, GpuTexture texture) {
    GpuResources* s = gpu_res();
    gpu_vk_throttle_copy_uploads();
    if (s->pending_count == s->pending_capacity) {
        u32 next = s->pending_capacity ? s->pending_capacity * 2 : 8;
        s->pending =
            (GpuVkPendingUpload*)s->allocator.realloc(s->allocator.user, s->pending, sizeof *s->pending * next, 1);
        s->pending_capacity = next;
    }
    GpuVkPendingUpload* e = &s->pending[s->pending_count++];
    *e = {};
    e->staging = *staging;
    e->value = value;
    e->texture = texture;
    // Staging outside the ring is submitted right away. Ring uploads are gathered until their
    // bytes reach a quarter of the ring: with a 64 MiB ring, that is 16 MiB.
    if (!staging->ring_position || s->copy.pending_bytes >= s->ring.size / 4) gpu_vk_submit_copy_list();
}

// Closes the upload: records one copy for each region on the copy list, then hands the staging
// memory to the pending list. The texture must still have its upload open, so a second end, or an
// end after a cancel, asserts.
void gpu_texture_upload_end(GpuTextureUpload* up) {
    if (!gpu_has_device() || !up) return;
    GpuVkTexture* t = gpu_vk_texture(up->texture);
    QV_ASSERTF(t && t->upload_open, "gpu_texture_upload_end: no open upload for this texture", 0);
    t->upload_open = 0;
    u64 bytes = 0;
    // Counts the texture's own bytes, without row padding or gaps between regions.
    for (u32 i = 0; i < up->region_count; i++)
        bytes += (u64)up->regions[i].rows * up->regions[i].depth * up->regions[i].row_bytes;
    gpu_frame_stats_upload(bytes);
    if (t->staging.ring_position) gpu_vk_open_ring_remove(t->staging.ring_position);
    VkCommandBuffer cmd = gpu_vk_copy_list();
    if (!cmd) {
        gpu_vk_staging_release(&t->staging);
        t->pending = 0;
        QV_LOG_ERROR("gpu", "gpu_texture_upload_end: no copy list; the texture keeps undefined contents");
        return;
    }
    // Coming from the undefined layout discards whatever the image held. That is fine here because
    // the regions cover every mip of every layer.
    gpu_vk_image_barrier_now(cmd, t->image, t->aspect, 0, t->mips, 0, t->layers, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Buffer rows are counted in texels: a block row holds four.
    u32 block = gpu_vk_bc_block_bytes(t->format);
    u32 unit = block ? block : gpu_vk_format_bytes(t->format);
    u32 texels = block ? 4 : 1;
    for (u32 i = 0; i < up->region_count; i++) {
        const GpuTextureUploadRegion* r = &up->regions[i];
        // Undoes the m + l * mips index that the regions were laid out with.
        u32 mip = i % t->mips;
        VkBufferImageCopy c = {};
        c.bufferOffset = t->staging.offset + r->staging_offset;
        // The pitch is turned from bytes into texels: 256 bytes of 8-byte blocks are 32 blocks, so
        // 128 texels; 256 bytes of 4-byte texels are 64.
        c.bufferRowLength = r->staging_row_pitch / unit * texels;
        c.bufferImageHeight = r->rows * texels;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, i / t->mips, 1};
        // The extent is the mip's real size even for block formats. Vulkan accepts a size that is
        // no multiple of 4 when it reaches the edge of the mip, as a 2x2 mip does.
        c.imageExtent = {t->width >> mip ? t->width >> mip : 1, t->height >> mip ? t->height >> mip : 1, r->depth};
        vkCmdCopyBufferToImage(cmd, t->staging.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    // The barrier above was recorded without the state tracking, so the tracked states are set to
    // match it here.
    gpu_vk_texture_init_states(t, GPU_USE_COPY_DEST);
    GpuResources* s = gpu_res();
    // The copies go out with the next submission, which signals one more than the last value. This
    // must be read before the registration below, since that may submit the list and move the
    // value on.
    t->pending = s->copy.last_signaled + 1;
    GpuVkStaging st = t->staging;
    // Ownership moves to the pending list; clearing the record keeps the texture from releasing
    // the same staging memory a second time.
    t->staging = {};
    gpu_vk_register_texture_upload(&st, t->pending, up->texture);
}

// ---- Updates on the frame's list ----

static u32 gpu_vk_update_checks(GpuVkTexture** out, GpuTexture texture, const char* name) {
    // The thread is tested before the texture table is touched. When this returns 0, the caller
    // must not use the output pointer.
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "% can only be called from the main thread", name);
        return 0;
    }
    *out = gpu_vk_texture(texture);
    if (!*out) {
        QV_LOG_WARN("gpu", "%: invalid texture", name);
        return 0;
    }
    return 1;
}

// Copies rows into a subresource from a temporary host buffer, then leaves it shader-readable.
static void gpu_vk_update_copy(GpuVkTexture* t, u32 mip, u32 layer, u32 x, u32 y, u32 width, u32 height,
                               const void* data, u32 row_bytes, u32 rows, u32 texel_rows_per_row, u32 unit_bytes,
                               u32 unit_texels, const char* name) {
    u32 pitch = (row_bytes + 255) & ~255u;
    GpuVkHostBuffer hb;
    if (gpu_vk_host_buffer((u64)pitch * rows, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0, &hb) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "%: staging creation failed", name);
        return;
    }
    for (u32 r = 0; r < rows; r++) memcpy(hb.cpu + (u64)r * pitch, (const u8*)data + (u64)r * row_bytes, row_bytes);
    // An upload that has ended but is still pending is settled first, so this copy is ordered
    // after it. Both callers refuse a texture whose upload is still open, so that marker needs no
    // handling here.
    if (t->pending && t->pending != GPU_PENDING_OPEN) gpu_vk_texture_settle(t, VK_NULL_HANDLE);
    // For the first subresource of a texture with several, the whole texture changes state, not
    // just the part written. The same test after the copy must choose the same branch, or the
    // other subresources would stay in the copy state.
    if (mip == 0 && layer == 0 && t->mips * t->layers > 1)
        gpu_vk_texture_transition(t, GPU_USE_COPY_DEST);
    else
        gpu_vk_texture_range_transition(t, mip, 1, layer, 1, GPU_USE_COPY_DEST);
    VkBufferImageCopy c = {};
    c.bufferRowLength = pitch / unit_bytes * unit_texels;
    c.bufferImageHeight = rows * texel_rows_per_row;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
    // The z offset is 0 and the depth 1, so in a 3D texture this reaches the first slice only.
    c.imageOffset = {(i32)x, (i32)y, 0};
    c.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(gpu_vk_frame_cmd(), hb.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    if (mip == 0 && layer == 0 && t->mips * t->layers > 1)
        gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
    else
        gpu_vk_texture_range_transition(t, mip, 1, layer, 1, GPU_USE_SHADER_READ);
    t->pending = 0;
    gpu_vk_host_buffer_release(&hb);
}

// Writes a rectangle of mip 0, layer 0. The source rows are tightly packed at width * 4 bytes,
// with no pitch of their own.
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* rgba8) {
    if (!gpu_has_device()) return;
    if (rgba8) gpu_frame_stats_upload((u64)width * height * 4);
    GpuVkTexture* t;
    if (!gpu_vk_update_checks(&t, texture, "gpu_update_texture_region")) return;
    if (!width || !height || !rgba8) return;
    // The sums are 64-bit because x = 0xFFFFFFFF with a width of 2 would wrap to 1 in 32 bits and
    // pass.
    if ((u64)x + width > t->width || (u64)y + height > t->height) {
        QV_LOG_ERROR("gpu", "gpu_update_texture_region: region %,% %x% out of bounds %x%", x, y, width, height,
                     t->width, t->height);
        return;
    }
    // Copies cannot be recorded while rendering: a pass open now refuses the update.
    if (!gpu_in_frame() || gpu_res()->in_pass) {
        QV_LOG_ERROR("gpu", "gpu_update_texture_region: must be called inside a frame, outside a render pass");
        return;
    }
    if (gpu_texture_format_bytes(t->engine_format) != 4 || t->upload_open) {
        QV_LOG_ERROR("gpu", "gpu_update_texture_region: the texture is not a settled 4-byte texture");
        return;
    }
    gpu_vk_update_copy(t, 0, 0, x, y, width, height, rgba8, width * 4, height, 1, 4, 1, "gpu_update_texture_region");
}

// Writes whole blocks into one mip of one layer. The data holds the block rows one after another
// without padding, and its size must match the region exactly.
void gpu_update_texture_blocks(GpuTexture texture, const GpuTextureBlockUpdate* u) {
    if (!gpu_has_device() || !u) return;
    if (u->data) gpu_frame_stats_upload(u->size);
    GpuVkTexture* t;
    if (!gpu_vk_update_checks(&t, texture, "gpu_update_texture_blocks")) return;
    if (!gpu_in_frame() || gpu_res()->in_pass) {
        QV_LOG_ERROR("gpu", "gpu_update_texture_blocks: must be called inside a frame, outside a render pass");
        return;
    }
    // The open upload's copy lands after this one and would overwrite it unseen.
    if (t->upload_open) {
        QV_LOG_ERROR("gpu", "gpu_update_texture_blocks: the texture's upload is still open");
        return;
    }
    u32 block = gpu_vk_bc_block_bytes(t->format);
    u32 mw = t->width >> u->mip ? t->width >> u->mip : 1;
    u32 mh = t->height >> u->mip ? t->height >> u->mip : 1;
    // Whole blocks, but a region that ends at the level's edge may end inside its last block: levels
    // below 4 texels, and sides that are not multiples of 4, are filled that way.
    u32 columns = (u32)(((u64)u->width + 3) / 4), rows = (u32)(((u64)u->height + 3) / 4);
    // The block size is 0 for formats that are not block-compressed, which refuses them here. On a
    // 10x10 level, x 8 with width 2 passes because it ends at the edge, while x 4 with width 2
    // ends at 6 and fails. For 8-byte blocks, x 8, y 0, size 2x10 is 1 column by 3 rows, so 24
    // bytes. The 64-bit bounds tests come before the 32-bit sums, which therefore cannot wrap.
    u32 fits = block && u->layer < t->layers && u->mip < t->mips && u->x % 4 == 0 && u->y % 4 == 0 && u->width &&
               u->height && (u64)u->x + u->width <= mw && (u64)u->y + u->height <= mh &&
               (u->width % 4 == 0 || u->x + u->width == mw) && (u->height % 4 == 0 || u->y + u->height == mh) &&
               u->data && (u64)u->size == (u64)columns * block * rows;
    if (!fits) {
        QV_LOG_ERROR("gpu",
                     "gpu_update_texture_blocks: layer % mip % region %,% %x% (% bytes) does not fit the texture",
                     u->layer, u->mip, u->x, u->y, u->width, u->height, u->size);
        return;
    }
    // Each data row here stands for 4 texel rows, and each unit of block bytes for 4 texels
    // across.
    gpu_vk_update_copy(t, u->mip, u->layer, u->x, u->y, u->width, u->height, u->data, columns * block, rows, 4, block,
                       4, "gpu_update_texture_blocks");
}
