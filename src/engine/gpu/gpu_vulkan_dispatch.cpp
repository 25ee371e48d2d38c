// Compute command recording on Vulkan: applying compute pipelines, their bindings with the
// barriers they imply, compute uniforms, and direct and indirect dispatches.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// The frame's command buffer, or null (with the message naming `who`) outside a frame.
static VkCommandBuffer in_frame(const char* who) {
    GpuDevice* d = gpu_vk_device();
    // A missing device returns null without a message, while a call outside a frame is logged with
    // the caller's name. Callers test for null and return, so neither case records anything.
    if (!d) return VK_NULL_HANDLE;
    if (!d->in_frame) {
        QV_LOG_ERROR("gpu", "% must be called inside a frame", who);
        return VK_NULL_HANDLE;
    }
    return gpu_vk_frame_cmd();
}

// The handle is looked up anew on each call, so no pointer to the record is held between calls.
// The result is null after a failed gpu_apply_compute_pipeline or once a graphics pipeline
// replaces the compute one, because both set the handle to 0.
static GpuVkComputePipeline* current_compute(void) {
    return gpu_vk_compute_pipeline_get(gpu_vk_record_state()->compute);
}

// Compute and graphics exclude each other in the record state. Applying a compute pipeline clears
// the graphics handle and draw_ready even if the new pipeline turns out unusable, so later draws
// are skipped until a graphics pipeline is applied again.
void gpu_apply_compute_pipeline(GpuComputePipeline pipeline) {
    VkCommandBuffer cmd = in_frame("gpu_apply_compute_pipeline");
    if (!cmd) return;
    GpuVkRecordState* s = gpu_vk_record_state();
    GpuVkComputePipeline* rec = gpu_vk_compute_pipeline_get(pipeline);
    s->graphics = 0;
    s->draw_ready = 0;
    // Finishing comes before the test of rec->pipeline, because a record can still be without its
    // Vulkan pipeline at this point, and may stay so.
    if (rec) gpu_vk_compute_pipeline_finish(rec);
    if (!rec || !rec->pipeline) {
        // Nothing stays applied after a failure. Clearing upload_drop lets dispatch_ready report
        // the dispatches dropped from here on.
        s->compute = 0;
        s->name = nullptr;
        s->compute_ready = 0;
        s->upload_drop = 0;
        return;
    }
    // Binding marks all compute descriptors as unwritten, so bindings and uniforms must be applied
    // after the pipeline. Those applied before it are lost.
    gpu_vk_bind_pipeline(cmd, 1, rec->pipeline, &rec->layout);
    s->compute = pipeline;
    s->name = rec->name;
    // The pipeline counts as ready before any bindings are applied, so a shader that needs none
    // can be dispatched directly.
    s->compute_ready = 1;
}

// Returns nothing, which lets callers write it as their return statement. Dispatches are then
// dropped until bindings or a pipeline are applied successfully.
static void bindings_error(GpuVkRecordState* s, const char* message, u32 slot) {
    QV_LOG_ERROR("gpu", message, slot);
    s->compute_ready = 0;
}

// Works in three steps: note what the dispatch writes, record the barriers, then write the
// descriptors. Invalid handles are mostly found in the last step, so a refused call may already
// have recorded barriers.
void gpu_apply_compute_bindings(const GpuComputeBindings* b) {
    if (!gpu_vk_device()) return;
    VkCommandBuffer cmd = in_frame("gpu_apply_compute_bindings");
    if (!cmd) return;
    GpuVkRecordState* s = gpu_vk_record_state();
    // Cleared first and set again on the last line, so each early return after this point leaves
    // dispatches blocked.
    s->compute_ready = 0;
    s->upload_drop = 0;
    GpuVkComputePipeline* rec = current_compute();
    if (!rec) return;
    // The limit of 32 matches read_general below, which keeps one bit for each texture binding.
    u32 textures = b->texture_count < 32 ? b->texture_count : 32;
    for (u32 j = 0; j < textures; j++) {
        GpuVkTexture* t = gpu_vk_texture(gpu_handle64(b->textures[j]));
        if (t && t->pending == GPU_PENDING_OPEN) {
            QV_LOG_ERROR("gpu",
                         "gpu_apply_compute_bindings: texture bound while its upload is open (gpu_texture_upload_end "
                         "not called), dispatch dropped",
                         0);
            // The cause has just been logged, so this flag keeps dispatch_ready from adding its
            // general message about incomplete bindings.
            s->upload_drop = 1;
            return;
        }
    }
    // The write set, for the barriers between dispatches with these bindings.
    s->write_buffer_count = b->uav_buffer_count < 32 ? b->uav_buffer_count : 32;
    for (u32 i = 0; i < s->write_buffer_count; i++) s->write_buffers[i] = gpu_handle64(b->uav_buffers[i]);
    s->write_texture_count = b->storage_texture_count < 32 ? b->storage_texture_count : 32;
    for (u32 i = 0; i < s->write_texture_count; i++)
        s->write_textures[i] = gpu_handle64(b->storage_textures[i].texture);
    // Zero means no dispatch has run with these bindings yet, so dispatch_ready puts no repeat
    // barrier before the next one.
    s->dispatches_since_bindings = 0;
    // Storage mips written by an earlier dispatch and written again wait for those writes. So do
    // the mips an earlier dispatch wrote that this one samples while it writes others of the same
    // texture: they stay in storage use (the general layout), so no layout change orders them.
    u32 rewritten = 0;
    // This reads the uses left by earlier dispatches, so it has to run before the transitions
    // further down. For example, if mip 2 is still in GPU_USE_STORAGE_WRITE and is listed for
    // writing again, rewritten becomes 1.
    for (u32 i = 0; i < s->write_texture_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(s->write_textures[i]);
        u32 mip = b->storage_textures[i].mip;
        if (t && t->storage_views && mip < t->mips && t->uses[mip] == GPU_USE_STORAGE_WRITE) rewritten = 1;
        for (u32 j = 0; t && t->storage_views && j < textures; j++)
            if (gpu_handle64(b->textures[j]) == s->write_textures[i])
                for (u32 m = 0; m < t->mips * t->layers; m++)
                    if (t->uses[m] == GPU_USE_STORAGE_WRITE) rewritten = 1;
    }
    // The barrier names no resource, so a single one covers all the textures found above and a
    // flag is enough to ask for it.
    if (rewritten)
        gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The transitions up to gpu_barrier_batch_end belong to one batch. There is no return between
    // the two calls, and a new one would leave the batch open.
    gpu_barrier_batch_begin();
    for (u32 i = 0; i < s->write_buffer_count; i++) {
        GpuVkBuffer* buf = gpu_vk_buffer(s->write_buffers[i]);
        // Buffers of other usages are not tracked here. They get a descriptor below but no
        // transition.
        if (buf && buf->usage == GPU_BUFFER_GPU_WRITE) gpu_vk_transition(buf, GPU_USE_STORAGE_WRITE);
    }
    for (u32 i = 0; i < b->srv_buffer_count && i < 32; i++) {
        GpuVkBuffer* buf = gpu_vk_buffer(gpu_handle64(b->srv_buffers[i]));
        if (buf && buf->usage == GPU_BUFFER_GPU_WRITE) gpu_vk_transition(buf, GPU_USE_SHADER_READ);
    }
    // A texture this dispatch also writes is read in the general layout: its sampled view spans
    // every mip, and each mip must be in the layout the descriptor names, the written ones too.
    u32 read_general = 0;  // by texture binding
    for (u32 j = 0; j < textures; j++) {
        GpuTexture h = gpu_handle64(b->textures[j]);
        GpuVkTexture* t = gpu_vk_texture(h);
        if (!t) continue;
        // One bit for each written mip. If the dispatch writes mips 1 and 3, the mask is 2 + 8 =
        // 10, so mips 0 and 2 are moved to storage use here, and mips 1 and 3 in the next loop.
        // Mips of 32 and above are left out to keep the shift defined.
        u32 written_mips = 0;
        for (u32 k = 0; k < s->write_texture_count; k++)
            if (s->write_textures[k] == h && b->storage_textures[k].mip < 32)
                written_mips |= 1u << b->storage_textures[k].mip;
        if (!written_mips) {
            gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
            continue;
        }
        read_general |= 1u << j;
        for (u32 m = 0; m < t->mips; m++)
            if (!(written_mips & (1u << m)))
                gpu_vk_texture_range_transition(t, m, 1, 0, t->layers, GPU_USE_STORAGE_WRITE);
    }
    // The mips written move to storage use (all layers).
    for (u32 i = 0; i < s->write_texture_count; i++) {
        GpuVkTexture* t = gpu_vk_texture(s->write_textures[i]);
        u32 mip = b->storage_textures[i].mip;
        // storage_mips bounds the storage_views array, so a mip beyond it is skipped here and
        // refused below if the pipeline has a binding for that entry.
        if (t && t->storage_views && mip < t->storage_mips)
            gpu_vk_texture_range_transition(t, mip, 1, 0, t->layers, GPU_USE_STORAGE_WRITE);
    }
    gpu_barrier_batch_end();
    // Buffers pair with the pipeline's declarations by position, not by binding number: entry 0
    // goes to the first declared buffer even if that one has binding 3. Entries beyond either list
    // are ignored.
    for (u32 i = 0; i < b->srv_buffer_count && i < rec->srv_buffers.count; i++) {
        VkBuffer buf;
        u64 offset;
        if (!gpu_vk_buffer_binding(gpu_handle64(b->srv_buffers[i]), &buf, &offset))
            return bindings_error(s, "gpu_apply_compute_bindings: invalid srv buffer handle", 0);
        gpu_vk_write_buffer(1, 1, GPU_BINDING_BASE_TEXTURE + rec->srv_buffers.items[i].binding, buf, offset,
                            VK_WHOLE_SIZE);
    }
    // Read-only and writable buffers share set 1 but start from different bases, so equal register
    // numbers do not collide. Storage textures below use this same base, so within one pipeline
    // their binding numbers must differ from those of the writable buffers.
    for (u32 i = 0; i < b->uav_buffer_count && i < rec->uav_buffers.count; i++) {
        VkBuffer buf;
        u64 offset;
        if (!gpu_vk_buffer_binding(gpu_handle64(b->uav_buffers[i]), &buf, &offset))
            return bindings_error(s, "gpu_apply_compute_bindings: invalid uav buffer handle", 0);
        gpu_vk_write_buffer(1, 1, GPU_BINDING_BASE_STORAGE + rec->uav_buffers.items[i].binding, buf, offset,
                            VK_WHOLE_SIZE);
    }
    // Storage textures: entry i is the pipeline's storage binding i, the texture's storage view of
    // the mip given (only storage textures carry them).
    for (u32 i = 0; i < s->write_texture_count && i < rec->storage_textures.count; i++) {
        GpuVkTexture* t = gpu_vk_texture(s->write_textures[i]);
        u32 mip = b->storage_textures[i].mip;
        if (!t || !t->storage_views || mip >= t->storage_mips)
            return bindings_error(s, "gpu_apply_compute_bindings: invalid or non-storage texture at slot %", i);
        gpu_vk_write_image(1, 0, GPU_BINDING_BASE_STORAGE + rec->storage_textures.items[i].binding,
                           t->storage_views[mip], VK_IMAGE_LAYOUT_GENERAL);
    }
    // With slot tables the textures are read through the slot set.
    for (u32 j = 0; !rec->layout.slot_sets && j < textures && j < rec->texture_bindings.count; j++) {
        GpuVkTexture* t = gpu_vk_texture(gpu_handle64(b->textures[j]));
        if (!t) return bindings_error(s, "gpu_apply_compute_bindings: invalid texture handle", 0);
        const GpuTextureBindingDesc* tb = &rec->texture_bindings.items[j];
        u32 binding = GPU_BINDING_BASE_TEXTURE + tb->texture_binding;
        gpu_vk_write_texture(1, tb->register_space, binding, t->view, t->slot);
        // gpu_vk_write_texture records the read-only layout, so the general one is patched in
        // afterwards. The set is already marked dirty by that call, so the change reaches the next
        // flush.
        if (read_general & (1u << j))
            s->descriptors[1][tb->register_space][binding].image.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    }
    s->compute_ready = 1;
}

// Copies the data into the frame's uniform memory and points set 0 at it. The caller's memory is
// free again on return. A compute pipeline must be applied first, since the slot is checked
// against its layout.
void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size) {
    if (!in_frame("gpu_apply_compute_uniforms")) return;
    GpuVkRecordState* s = gpu_vk_record_state();
    QV_ASSERTF(!s->graphics,
               "gpu_apply_compute_uniforms called with graphics pipeline active - use gpu_apply_uniforms instead", 0);
    GpuVkComputePipeline* rec = current_compute();
    if (!rec) return;
    if (slot >= 32) {
        QV_LOG_ERROR("gpu", "gpu_apply_compute_uniforms: slot % out of range", slot);
        s->compute_ready = 0;
        return;
    }
    // A slot the shader does not use is ignored without a message, and the dispatch stays ready.
    // This test indexes by slot, so the range check must come before it.
    if (rec->layout.uniform_by_register[slot] == GPU_VK_NONE) return;
    GpuUniformRef ref;
    void* cpu;
    gpu_upload_uniforms(&ref, size, &cpu);
    VkBuffer buffer;
    u64 offset;
    if (!cpu || !gpu_vk_uniform_ref_buffer(&ref, &buffer, &offset)) {
        // Without memory for the new values the dispatch is blocked, since it would otherwise run
        // with the uniforms of an earlier call.
        s->compute_ready = 0;
        return;
    }
    memcpy(cpu, data, size);
    gpu_vk_write_buffer(1, 0, GPU_BINDING_BASE_UNIFORM + slot, buffer, offset, size);
}

// The dispatch's command buffer with barriers and descriptors recorded, or null when it is dropped.
static VkCommandBuffer dispatch_ready(VkCommandBuffer cmd, const char* dropped) {
    GpuDevice* d = gpu_vk_device();
    GpuVkRecordState* s = gpu_vk_record_state();
    GpuVkComputePipeline* rec = current_compute();
    if (!s->compute_ready || !rec) {
        // At most one such message is logged per frame, however many dispatches are dropped. After
        // an open upload there is none, as that error was logged when the bindings were applied.
        if (s->drop_reported_frame != d->frame_counter && !s->upload_drop) {
            QV_LOG_ERROR("gpu", dropped, 0);
            s->drop_reported_frame = d->frame_counter;
        }
        return VK_NULL_HANDLE;
    }
    // Dispatches run outside passes.
    if (gpu_res()->in_pass && gpu_vk_pass_suspend()) QV_LOG_WARN("gpu", "vulkan: dispatch inside a pass splits it", 0);
    // Each further dispatch with the same bindings waits for the previous one's writes.
    if (s->dispatches_since_bindings > 0 && (s->write_buffer_count || s->write_texture_count))
        gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    // With three dispatches on one set of writing bindings, the count is 0, 1 and 2 on entry, so
    // the barrier goes before the second and the third.
    s->dispatches_since_bindings++;
    if (!gpu_vk_flush_descriptors(cmd, 1, &rec->layout)) return VK_NULL_HANDLE;
    return cmd;
}

void gpu_dispatch(u32 x, u32 y, u32 z) {
    gpu_frame_stats_dispatch();
    VkCommandBuffer cmd = in_frame("gpu_dispatch");
    // An empty dispatch ends here, before it can split a pass or raise the count used for
    // barriers. It has already been counted in the frame statistics.
    if (!cmd || !x || !y || !z) return;
    cmd = dispatch_ready(cmd, "vulkan: dispatch dropped: incomplete compute bindings (see prior errors)");
    if (!cmd) return;
    gpu_vk_dred_marker(cmd, gpu_vk_record_state()->name);
    vkCmdDispatch(cmd, x, y, z);
    gpu_vk_dred_crumb(cmd);
}

void gpu_dispatch_indirect(GpuBuffer args, u32 offset) {
    gpu_frame_stats_dispatch();
    VkCommandBuffer cmd = in_frame("gpu_dispatch_indirect");
    if (!cmd) return;
    GpuVkRecordState* s = gpu_vk_record_state();
    // Tested before the argument buffer is touched, so a dispatch already known to be dropped
    // records no transition. dispatch_ready is called just for its report.
    if (!s->compute_ready) {
        dispatch_ready(cmd, "vulkan: indirect dispatch dropped (see prior errors)");
        return;
    }
    GpuVkBuffer* b = gpu_vk_buffer(args);
    VkBuffer buffer;
    u64 base;
    if (!b || !gpu_vk_buffer_binding(args, &buffer, &base)) {
        QV_LOG_ERROR("gpu", "gpu_dispatch_indirect: invalid args buffer", 0);
        return;
    }
    // The transition must come before the dispatch that reads the arguments, since an earlier
    // dispatch may have written them.
    gpu_vk_transition(b, GPU_USE_INDIRECT_ARGUMENTS);
    cmd = dispatch_ready(cmd, "vulkan: indirect dispatch dropped (see prior errors)");
    if (!cmd) return;
    gpu_vk_dred_marker(cmd, gpu_vk_record_state()->name);
    // base is where the argument buffer starts within the Vulkan buffer, and offset counts from
    // there.
    vkCmdDispatchIndirect(cmd, buffer, base + offset);
    gpu_vk_dred_crumb(cmd);
}
