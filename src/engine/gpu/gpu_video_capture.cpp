// The NV12 capture pass of the video encoders: the capture pipeline, the pass that converts a
// texture or the back buffer into a free surface inside the frame, and the slow read-back of the
// last captured surface.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_video_encode.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// The uniform block of video_capture_nv12, 32 bytes.
struct VideoCaptureParams {
    // Both in normalised source coordinates: the origin is the centre of the first output pixel,
    // the step the distance between neighbouring output pixels.
    f32 src_origin[2];
    f32 src_step[2];
    u32 dst_w, dst_h;
    // Fills the block: three pairs of four-byte values take 24 bytes, and these two bring it to
    // 32.
    u32 pad0, pad1;
};
// The struct is copied byte for byte into the uniform memory, so a changed size has to stop the
// build.
static_assert(sizeof(VideoCaptureParams) == 32, "VideoCaptureParams layout");

// Builds the layout and four pipelines once and remembers either outcome: after a failure each
// later call returns false at once, without trying or logging again.
bool gpu_video_capture_pipeline_build(GpuDevice* d, VideoEncodeState* s) {
    if (s->pipeline_built) return true;
    if (s->pipeline_failed) return false;
    const GpuComputePipelineDesc* cs = gpu_shader_video_capture_nv12();
    // The code below indexes these lists directly, items 0 and 1 of the storage textures included,
    // so the counts are checked before anything is built.
    if (cs->uniform_blocks.count != 1 || cs->storage_textures.count != 2 || cs->texture_bindings.count != 1 ||
        cs->sampler_bindings.count != 1) {
        QV_LOG_ERROR("gpu",
                     "video encode: the capture shader's bindings changed; the root signature does not match them", 0);
        s->pipeline_failed = 1;
        return false;
    }
    GpuVkPipelines* p = gpu_vk_pipelines();
    GpuVkLayoutDesc ld = {&cs->uniform_blocks,
                          &cs->srv_buffers,
                          &cs->uav_buffers,
                          &cs->storage_textures,
                          &cs->texture_bindings,
                          &cs->sampler_bindings,
                          1,
                          0,
                          0,
                          0,
                          0};
    // Without a pipeline store the result is an error code, so that case shares the failure path
    // below.
    VkResult r = p ? gpu_vk_layout_build(d, p, &ld, &s->layout) : VK_ERROR_INITIALIZATION_FAILED;
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "video encode: capture root signature creation failed (0x%)", fmt_arg_hex((u32)r));
        s->pipeline_failed = 1;
        return false;
    }
    // One pipeline per variant of the shader's constants (sRGB source, texel-exact region).
    u64 key = fnv1a64_update(s->layout.hash, cs->cs_code, cs->cs_code_len);
    // Each entry is constant id, byte offset and size: constant 0 reads the first word of values,
    // constant 1 the second.
    VkSpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
    for (u32 v = 0; v < 4 && r == VK_SUCCESS; v++) {
        // The two bits of v are the two constants: v = 2 gives {1, 0}, the variant for an sRGB
        // source that needs scaling, stored in pipelines[1][0]. The capture indexes the table in
        // the same order.
        u32 values[2] = {v >> 1, v & 1};
        VkSpecializationInfo si = {2, entries, sizeof values, values};
        // The values are hashed into the key, so the four variants of the same shader code get
        // keys of their own.
        r = gpu_vk_compute_create_specialized(d, s->layout.layout, cs->cs_code, cs->cs_code_len, &si,
                                              fnv1a64_update(key, values, sizeof values), &s->pipelines[v >> 1][v & 1]);
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "video encode: capture pipeline creation failed (0x%)", fmt_arg_hex((u32)r));
        // Set for a moment because the release returns early without it. The release then destroys
        // the variants made before the failure, along with the layout, and clears the flag again.
        s->pipeline_built = 1;
        gpu_video_capture_pipeline_release(d, s);
        s->pipeline_failed = 1;
        return false;
    }
    // Registers name the bindings: uniform b, storage u (luma first), texture t in its set.
    s->uniform_binding = GPU_BINDING_BASE_UNIFORM + cs->uniform_blocks.items[0].binding;
    s->luma_binding = GPU_BINDING_BASE_STORAGE + cs->storage_textures.items[0].binding;
    s->chroma_binding = GPU_BINDING_BASE_STORAGE + cs->storage_textures.items[1].binding;
    // The format decides which plane is which, not the order in the shader's list: if the first
    // storage texture isn't the single-channel one, the two bindings are swapped. Otherwise luma
    // would be written to the chroma plane.
    if (cs->storage_textures.items[0].format != GPU_TEXTURE_FORMAT_R8) {
        u32 t = s->luma_binding;
        s->luma_binding = s->chroma_binding;
        s->chroma_binding = t;
    }
    s->src_binding = GPU_BINDING_BASE_TEXTURE + cs->texture_bindings.items[0].texture_binding;
    s->src_space = cs->texture_bindings.items[0].register_space;
    s->pipeline_built = 1;
    return true;
}

// Also handles a partly filled table, since empty entries are skipped. Vulkan requires that no
// submitted work still uses the pipelines at this point.
void gpu_video_capture_pipeline_release(GpuDevice* d, VideoEncodeState* s) {
    if (!s->pipeline_built) return;
    for (u32 v = 0; v < 4; v++) {
        VkPipeline* pipeline = &s->pipelines[v >> 1][v & 1];
        if (*pipeline) vkDestroyPipeline(d->device, *pipeline, nullptr);
        *pipeline = VK_NULL_HANDLE;
    }
    gpu_vk_layout_release(d, gpu_vk_pipelines(), &s->layout);
    s->pipeline_built = 0;
}

// Describes tightly packed NV12, luma first and interleaved chroma right behind it. For 1920 by
// 1080, chroma starts at byte 2073600 and the whole picture takes 3110400. Shared by whoever
// copies a surface to a buffer, so a reader has to use the same offsets.
void gpu_video_nv12_buffer_regions(u32 width, u32 height, VkBufferImageCopy regions[2]) {
    memset(regions, 0, 2 * sizeof *regions);
    regions[0].bufferRowLength = width;
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
    regions[0].imageExtent = {width, height, 1};
    regions[1].bufferOffset = (u64)width * height;
    // Counted in texels, not bytes: 960 two-byte chroma texels make a row of 1920 bytes, the same
    // pitch as luma.
    regions[1].bufferRowLength = width / 2;
    regions[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
    regions[1].imageExtent = {width / 2, height / 2, 1};
}

// Makes all earlier writes visible to the copies that follow. It changes no layout, so the images
// must already be in the one the copy names.
void gpu_video_barrier_to_copy(VkCommandBuffer cmd) {
    gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT);
}

// A layout change of a whole image of the pass. The capture rewrites every texel, so an image
// leaves whatever layout it had (undefined: its contents are dropped); at rest surfaces are copy
// sources, for the readbacks.
static void layout_barrier(GpuBarrierRecorder* rec, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                           VkImageLayout to, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    // Merely appends to the recorder; nothing reaches the command list until gpu_barrier_flush.
    VkImageMemoryBarrier2* b = &rec->images[rec->count++];
    *b = {};
    b->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b->srcStageMask = src_stage;
    b->srcAccessMask = src_access;
    b->dstStageMask = dst_stage;
    b->dstAccessMask = dst_access;
    b->oldLayout = from;
    b->newLayout = to;
    // No change of queue ownership, just of layout and access.
    b->srcQueueFamilyIndex = b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->image = image;
    b->subresourceRange = {aspect, 0, 1, 0, 1};
}

// Naming both planes moves the whole two-plane surface to the new layout with one barrier.
static const VkImageAspectFlags planes = VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT;
static const VkPipelineStageFlags2 all_stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
static const VkAccessFlags2 all_access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// Sampling a view of such a format yields linear values rather than the stored ones, so the
// capture has to pick the shader variant that accounts for it.
static bool is_srgb(VkFormat f) {
    return f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

// Picks a free surface, converts the source into it with one compute dispatch on the frame's list,
// and queues it for the encoder. Everything up to fetching the command list can fail without
// having recorded a command.
bool gpu_video_encoder_capture(GpuVideoEncoder encoder, const GpuVideoCaptureSource* source) {
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "% can only be called from the main thread", "gpu_video_encoder_capture");
        return false;
    }
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    GpuDevice* d = gpu_vk_device();
    if (!e || !source || e->stopped || d->lost) return false;
    // Dispatches and these layout changes aren't allowed inside a render pass, and outside a frame
    // there is no list to record on.
    if (!d->in_frame || gpu_res()->in_pass) {
        QV_LOG_ERROR("gpu", "gpu_video_encoder_capture: must be called inside a frame, outside any pass", 0);
        return false;
    }
    u32 index = 0;
    while (index < e->surfaces_made && e->surfaces[index].state != VIDEO_SURFACE_FREE) index++;
    // No free surface is an ordinary outcome, refused without a log line; the caller loses this
    // capture, not the encoder.
    if (index == e->surfaces_made) return false;
    // The source: its sampled view and size, and how its samples relate to the stored bytes.
    VkImageView view;
    u32 src_w, src_h, srgb;
    GpuVkTexture* t = nullptr;
    GpuBackBuffer* b = nullptr;
    // A value with nothing in its upper 32 bits, 0 included, selects the back buffer instead of a
    // texture.
    if (source->texture < (1ull << 32)) {
        b = gpu_vk_back_buffer();
        // The back buffer has to have been drawn to and be usable for sampling; otherwise the
        // capture is refused quietly.
        if (!b || !d->back_buffer_drawn || !d->back_buffer_sampled) return false;
        view = b->view;
        src_w = b->width;
        src_h = b->height;
        srgb = is_srgb(d->back_buffer_format);
    } else {
        t = gpu_vk_texture(source->texture);
        // The shader reads a plain two-dimensional colour image, so arrays, cubes, volumes, depth
        // formats and textures still being filled are turned away.
        if (!t || !t->view || t->pending == GPU_PENDING_OPEN || t->is_array || t->is_3d || t->is_cube ||
            t->aspect != VK_IMAGE_ASPECT_COLOR_BIT) {
            QV_LOG_ERROR("gpu", "gpu_video_encoder_capture: invalid source texture", 0);
            return false;
        }
        view = t->view;
        src_w = t->width;
        src_h = t->height;
        srgb = is_srgb(t->format);
    }
    // Zero or a size beyond the source means the whole source: with a 1920 wide source, 0 and 2560
    // both give 1920, while 1280 stays 1280. The region starts at the top left corner.
    u32 region_w = source->width && source->width < src_w ? source->width : src_w;
    u32 region_h = source->height && source->height < src_h ? source->height : src_h;
    if (!region_w || !region_h) return false;
    GpuUniformRef ref;
    void* cpu = nullptr;
    gpu_upload_uniforms(&ref, sizeof(VideoCaptureParams), &cpu);
    VkBuffer uniform_buffer;
    u64 uniform_offset;
    if (!cpu || !gpu_vk_uniform_ref_buffer(&ref, &uniform_buffer, &uniform_offset)) {
        QV_LOG_ERROR("gpu", "gpu_video_encoder_capture: uniform upload failed", 0);
        return false;
    }
    VideoCaptureParams params = {};
    // For a 960 wide region of a 1920 wide source and an output of 1280, the step is 960 / (1280 *
    // 1920) = 1/2560. The last pixel's centre then lies at 1279.5/2560, just inside the region's
    // edge at 0.5.
    params.src_step[0] = (f32)region_w / ((f32)e->width * (f32)src_w);
    params.src_step[1] = (f32)region_h / ((f32)e->height * (f32)src_h);
    params.src_origin[0] = params.src_step[0] * 0.5f;
    params.src_origin[1] = params.src_step[1] * 0.5f;
    params.dst_w = e->width;
    params.dst_h = e->height;
    // With equal sizes each output pixel falls on one source texel, which selects the texel-exact
    // variant.
    u32 exact = region_w == e->width && region_h == e->height;
    memcpy(cpu, &params, sizeof params);

    VideoEncodeState* st = gpu_video_state(0);
    VideoEncodeSurface* s = &e->surfaces[index];
    VkCommandBuffer cmd = gpu_vk_frame_cmd();
    if (e->timestamps) {
        gpu_vk_timestamp_reset(d, cmd, e->timestamps, index, 1);
        // Each surface has two queries, start and end: surface 3 uses 6 and 7.
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, e->timestamps, 2 * index);
    }
    // The source to shader reads, the planes (or intermediates) to the general layout.
    if (t) {
        // Textures go through the engine's tracked transitions, while the back buffer below
        // carries its own use field and joins this pass's recorder.
        gpu_barrier_batch_begin();
        gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
        gpu_barrier_batch_end();
    }
    GpuBarrierRecorder rec = {};
    if (b) gpu_barrier_image(&rec, b->image, &b->use, GPU_USE_SHADER_READ);
    // With direct access the shader writes the planes of the surface itself. Otherwise it writes
    // two ordinary images, which are copied into the planes afterwards.
    VkImage written[2] = {e->direct ? s->image : e->r8, e->rg8};
    u32 written_count = e->direct ? 1 : 2;
    for (u32 i = 0; i < written_count; i++)
        layout_barrier(&rec, written[i], e->direct ? planes : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                       VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, all_stages, all_access,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    gpu_barrier_flush(&rec, cmd);

    gpu_vk_bind_pipeline(cmd, 1, st->pipelines[srgb][exact], &st->layout);
    gpu_vk_write_buffer(1, 0, st->uniform_binding, uniform_buffer, uniform_offset, sizeof(VideoCaptureParams));
    gpu_vk_write_image(1, 0, st->luma_binding, e->direct ? s->luma_view : e->r8_view, VK_IMAGE_LAYOUT_GENERAL);
    gpu_vk_write_image(1, 0, st->chroma_binding, e->direct ? s->chroma_view : e->rg8_view, VK_IMAGE_LAYOUT_GENERAL);
    gpu_vk_write_texture(1, st->src_space, st->src_binding, view, ~0u);
    // Yields 0 when no descriptor set could be had. The dispatch is then skipped, but the barriers
    // below are still recorded so that the images end in their usual layouts; the failure is
    // reported at the end.
    u32 flushed = gpu_vk_flush_descriptors(cmd, 1, &st->layout);
    // One group covers 8 by 8 chroma texels, that is, 16 by 16 luma pixels, rounded up: 1920 by
    // 1080 takes 120 by 68 groups, whose last row reaches past the picture's edge.
    if (flushed) vkCmdDispatch(cmd, (e->width / 2 + 7) / 8, (e->height / 2 + 7) / 8, 1);
    // The engine's next dispatch applies its own pipeline and bindings again.
    GpuVkRecordState* rs = gpu_vk_record_state();
    // This pass bound its own compute pipeline behind the engine's back, so the recorded compute
    // state no longer holds. Graphics state is left alone, since nothing here touched it.
    rs->compute = 0;
    rs->compute_ready = 0;
    rs->name = nullptr;
    rs->dirty_sets[1] = ~0u;
    // The planes end as copy sources: the readbacks copy from them.
    rec.count = 0;
    if (e->direct) {
        layout_barrier(&rec, s->image, planes, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, all_stages,
                       all_access);
        gpu_barrier_flush(&rec, cmd);
    } else {
        for (u32 i = 0; i < 2; i++)
            layout_barrier(&rec, written[i], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL,
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT);
        // The old contents may be dropped because the two copies rewrite both planes in full.
        layout_barrier(&rec, s->image, planes, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       all_stages, all_access, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
        gpu_barrier_flush(&rec, cmd);
        // Each copy goes from a whole colour image to one plane. Chroma extents count the plane's
        // own texels, half the picture's size in both directions.
        VkImageCopy copies[2] = {};
        copies[0].srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copies[0].dstSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
        copies[0].extent = {e->width, e->height, 1};
        copies[1].srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copies[1].dstSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
        copies[1].extent = {e->width / 2, e->height / 2, 1};
        vkCmdCopyImage(cmd, e->r8, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       1, &copies[0]);
        vkCmdCopyImage(cmd, e->rg8, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copies[1]);
        // Ends in the same layout as the direct branch, so later readers needn't know which way
        // the surface was filled.
        layout_barrier(&rec, s->image, planes, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT, all_stages, all_access);
        gpu_barrier_flush(&rec, cmd);
    }
    if (e->timestamps)
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, e->timestamps, 2 * index + 1);
    // Returns before the surface changes state, so it stays free and the next capture can take it.
    if (!flushed) {
        QV_LOG_ERROR("gpu", "gpu_video_encoder_capture: no descriptor set for the capture", 0);
        return false;
    }
    // From here the surface is no longer free, so further captures pass over it.
    s->state = VIDEO_SURFACE_CAPTURED;
    s->frame = source->frame;
    s->keyframe = source->keyframe ? 1 : 0;
    s->fence_value = 0;
    // Appends to a ring of surface indices: the slot is the head plus the count, wrapped at the
    // ring's size, so surfaces leave in the order they were captured.
    e->queue[(e->queue_head + e->queue_count) % GPU_VIDEO_ENCODER_MAX_SURFACES] = index;
    e->queue_count++;
    // Remembered for gpu_video_encoder_read_surface, which reads this surface whatever has been
    // captured before it.
    e->last_captured = index;
    e->has_captured = 1;
    return true;
}

// Copies the last captured surface to a host buffer on the upload context, waits for the copy and
// then splits the bytes into the caller's two planes. On failure the caller's buffers aren't
// written.
bool gpu_video_encoder_read_surface(GpuVideoEncoder encoder, u8* luma, u32 luma_size, u8* chroma, u32 chroma_size) {
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "% can only be called from the main thread", "gpu_video_encoder_read_surface");
        return false;
    }
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    GpuDevice* d = gpu_vk_device();
    // Inside a frame the capture's commands may still be unsubmitted, so there would be nothing
    // finished to read. For 1920 by 1080 the buffers need at least 2073600 and 1036800 bytes.
    if (!e || !e->has_captured || d->in_frame || !luma || !chroma || luma_size < e->width * e->height ||
        chroma_size < e->width * e->height / 2) {
        QV_LOG_ERROR("gpu",
                     "gpu_video_encoder_read_surface: needs a captured surface, buffers of w*h and w*h/2, outside a "
                     "frame",
                     0);
        return false;
    }
    u64 bytes = (u64)e->width * e->height * 3 / 2;
    GpuVkHostBuffer hb = {};
    u32 made = gpu_vk_host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &hb) == VK_SUCCESS;
    VkCommandBuffer cmd = made ? gpu_vk_upload_context_list() : VK_NULL_HANDLE;
    if (!cmd) {
        // The buffer may exist even though the list doesn't, so it is released here in just that
        // case.
        if (made) gpu_vk_host_buffer_release(&hb);
        QV_LOG_ERROR("gpu", "gpu_video_encoder_read_surface: readback setup failed", 0);
        return false;
    }
    VkBufferImageCopy regions[2];
    gpu_video_nv12_buffer_regions(e->width, e->height, regions);
    gpu_video_barrier_to_copy(cmd);
    // Relies on each successful capture leaving its surface as a copy source; the barrier before
    // it waits for the writes but doesn't change the layout.
    vkCmdCopyImageToBuffer(cmd, e->surfaces[e->last_captured].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, hb.buffer, 2,
                           regions);
    // Makes the copied bytes visible to the CPU, which the wait on the timeline alone wouldn't do.
    gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    // Submitted without waiting, since the wait below has a time limit of its own.
    bool done = gpu_vk_submit_upload_context(nullptr, 0);
    if (done) {
        // Bounded: the submission signals the buffer batch's timeline.
        GpuResources* r = gpu_res();
        VkResult w = gpu_vk_timeline_wait(d->device, r->batch.fence, r->batch.last_signaled, GPU_VIDEO_ENCODER_WAIT_MS);
        done = w == VK_SUCCESS;
        // A timeout is just logged, while any other error is passed on to the check for a lost
        // device.
        if (w == VK_TIMEOUT)
            QV_LOG_ERROR("gpu", "gpu_video_encoder_read_surface: readback timed out", 0);
        else if (!done)
            gpu_vk_check_device_removed(w);
    }
    if (done) {
        u32 w = e->width, h = e->height;
        // The buffer's rows are as wide as the picture, without padding, so each plane is a single
        // copy, with chroma starting at width times height.
        memcpy(luma, hb.cpu, (u64)w * h);
        if (h > 1) memcpy(chroma, hb.cpu + (u64)w * h, (u64)w * (h / 2));
    }
    // Through the retire list: a readback that timed out may still be writing it.
    gpu_vk_host_buffer_release(&hb);
    return done;
}
