// Graphics command recording on Vulkan: applying pipelines, bindings, uniforms and push constants,
// scissors and viewports, the draws, and the descriptor state draws and dispatches share.
#include <string.h>

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// The descriptor state.

void gpu_vk_write_buffer(u32 compute, u32 set, u32 binding, VkBuffer buffer, u64 offset, u64 size) {
    // Records the binding on the CPU and marks its set dirty. Nothing reaches the command buffer
    // until gpu_vk_flush_descriptors runs for the next draw or dispatch. The compute flag selects
    // one of two separate tables, so graphics and compute bindings do not overwrite each other.
    GpuVkRecordState* s = gpu_vk_record_state();
    GpuVkDescriptor* d = &s->descriptors[compute][set][binding];
    d->written = 1;
    d->buffer = {buffer, offset, size};
    // One bit for each set: writing to set 1 sets the bit with value 2.
    s->dirty_sets[compute] |= 1u << set;
}

void gpu_vk_write_image(u32 compute, u32 set, u32 binding, VkImageView view, VkImageLayout layout) {
    GpuVkRecordState* s = gpu_vk_record_state();
    GpuVkDescriptor* d = &s->descriptors[compute][set][binding];
    d->written = 1;
    // All ones means the view belongs to no texture slot, so array_elements repeats this one view
    // for all elements.
    d->slot = ~0u;
    d->image = {VK_NULL_HANDLE, view, layout};
    s->dirty_sets[compute] |= 1u << set;
}

void gpu_vk_write_texture(u32 compute, u32 set, u32 binding, VkImageView view, u32 slot) {
    // This call resets the slot, so the slot is stored after it.
    gpu_vk_write_image(compute, set, binding, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    gpu_vk_record_state()->descriptors[compute][set][binding].slot = slot;
}

// The elements of an array binding: the views of the slots from the bound texture's on. A slot
// past the set or without a live view repeats the bound texture, so every element is valid.
static void array_elements(const GpuVkDescriptor* d, u32 count, VkDescriptorImageInfo* infos) {
    GpuResources* r = gpu_res();
    for (u32 k = 0; k < count; k++) {
        // The sum is 64 bits wide so that a large slot cannot wrap back to a low one. With slot 10
        // and count 3 the elements come from slots 10, 11 and 12, and if slot 11 has no view,
        // element 1 shows the texture of slot 10.
        u64 slot = (u64)d->slot + k;
        VkImageView v = d->slot != ~0u && slot < r->slot_count ? r->slot_views[slot] : VK_NULL_HANDLE;
        // Each element starts as a copy of the bound image, so the layout is the same for all of
        // them and just the view is replaced.
        infos[k] = d->image;
        if (v) infos[k].imageView = v;
    }
}

// Makes the pipeline current and resets the state that depends on its layout: descriptors, slot
// tables and push constants. Bindings, uniforms and push constants therefore have to follow this
// call.
void gpu_vk_bind_pipeline(VkCommandBuffer cmd, u32 compute, VkPipeline pipeline, const GpuVkLayout* layout) {
    GpuVkRecordState* s = gpu_vk_record_state();
    VkPipelineBindPoint point = compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
    vkCmdBindPipeline(cmd, point, pipeline);
    // A new layout sees nothing of the previous pipeline's bindings.
    for (u32 set = 0; set < GPU_VK_MAX_SETS; set++)
        for (u32 b = 0; b < 128; b++) s->descriptors[compute][set][b].written = 0;
    // All sets are marked, including those nothing is written to, so each set the new layout uses
    // is bound again at the next flush.
    s->dirty_sets[compute] = ~0u;
    // Shader indices into the slot tables are texture slots.
    for (u32 set = 2; set <= 5; set++)
        if (layout->slot_sets & (1u << set))
            vkCmdBindDescriptorSets(cmd, point, layout->layout, set, 1, &gpu_res()->slot_set, 0, nullptr);
    // Push constants start as zero, so a shader reads defined values even if
    // gpu_set_push_constants is never called. At most 256 bytes (64 words) are sent.
    if (layout->push_size) {
        u32 zeros[64] = {};
        vkCmdPushConstants(cmd, layout->layout, layout->push_stages, 0,
                           layout->push_size < sizeof zeros ? layout->push_size : (u32)sizeof zeros, zeros);
    }
}

// The writes as a memo key, or 0 when they cannot be kept (too many, or a texture array).
static u32 set_memo_key(const VkWriteDescriptorSet* writes, u32 n, GpuVkSetMemo* key) {
    if (n == 0 || n > GPU_VK_SET_MEMO_WRITES) return 0;
    // The lookup compares the whole array, so the entries past n must be zero, or equal keys would
    // differ in leftover stack bytes.
    memset(key->writes, 0, sizeof key->writes);
    key->count = n;
    for (u32 i = 0; i < n; i++) {
        const VkWriteDescriptorSet* w = &writes[i];
        // An entry has room for one descriptor, so an array cannot be told apart by its key.
        if (w->descriptorCount != 1) return 0;
        const u32 binding = w->dstBinding, type = (u32)w->descriptorType;
        if (const VkDescriptorBufferInfo* b = w->pBufferInfo) {
            // The descriptor type is part of the entry, so a buffer and an image that happen to
            // have equal numbers do not match.
            key->writes[i] = {binding, type, (u64)b->buffer, b->offset, b->range};
        } else if (const VkDescriptorImageInfo* image = w->pImageInfo) {
            key->writes[i] = {binding, type, (u64)image->sampler, (u64)image->imageView, (u64)image->imageLayout};
        } else {
            return 0;  // a kind of write the memo does not describe
        }
    }
    return 1;
}

// Finds a set already filled with the same writes in this frame. Entries of other frames fail the
// frame test, so the memo needs no clearing when a frame begins.
static VkDescriptorSet set_memo_find(u64 frame, VkDescriptorSetLayout layout, const GpuVkSetMemo* key) {
    for (const GpuVkSetMemo& m : gpu_vk_record_state()->set_memo)
        if (m.frame == frame && m.set && m.layout == layout && m.count == key->count &&
            memcmp(m.writes, key->writes, sizeof m.writes) == 0)
            return m.set;
    return VK_NULL_HANDLE;
}

static void set_memo_keep(u64 frame, VkDescriptorSetLayout layout, VkDescriptorSet set, const GpuVkSetMemo* key) {
    GpuVkRecordState* s = gpu_vk_record_state();
    // The memo is a ring: once it is full, the oldest entry is replaced. Losing an entry costs one
    // more descriptor set later, not correctness.
    GpuVkSetMemo* m = &s->set_memo[s->set_memo_next++ % GPU_VK_SET_MEMO];
    *m = *key;
    // These three fields are filled in after the copy because set_memo_key leaves them unset in
    // the key.
    m->frame = frame;
    m->layout = layout;
    m->set = set;
}

// Turns the recorded descriptors of the dirty sets into Vulkan writes and binds them. Returns 0
// when a set cannot be built, and the caller then drops its draw or dispatch. The dirty bit of the
// failed set stays, so the next flush tries it again.
u32 gpu_vk_flush_descriptors(VkCommandBuffer cmd, u32 compute, const GpuVkLayout* layout) {
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = gpu_vk_pipelines();
    GpuVkRecordState* s = gpu_vk_record_state();
    VkPipelineBindPoint point = compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
    for (u32 set = 0; set < layout->set_count; set++) {
        // A dirty set that the layout does not use is passed over and keeps its bit.
        if (!(layout->used_sets & (1u << set)) || !(s->dirty_sets[compute] & (1u << set))) continue;
        VkWriteDescriptorSet writes[GPU_VK_MAX_ENTRIES];
        // The writes point into this array until they are pushed or copied into a set. That
        // happens before the loop moves on, so each set can fill it from the start again.
        static VkDescriptorImageInfo elements[GPU_VK_MAX_ARRAY_ELEMENTS];  // main thread only
        u32 n = 0, elements_used = 0;
        // The walk follows the layout's entries, not the recorded descriptors. A descriptor
        // written to a binding the layout lacks is ignored, and an entry with nothing written is
        // left out.
        for (u32 i = 0; i < layout->entry_count; i++) {
            const GpuVkSetEntry* e = &layout->entries[i];
            const GpuVkDescriptor* desc = &s->descriptors[compute][e->set][e->binding];
            if (e->set != set || !desc->written) continue;
            VkWriteDescriptorSet* w = &writes[n++];
            *w = {};
            w->sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            w->dstBinding = e->binding;
            w->descriptorCount = 1;
            w->descriptorType = (VkDescriptorType)e->type;
            if (e->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || e->type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
                w->pBufferInfo = &desc->buffer;
            } else if (e->count > 1) {
                // The limit applies to the sum of all arrays in the set, so several arrays can
                // exceed it together even if each one fits.
                if (elements_used + e->count > GPU_VK_MAX_ARRAY_ELEMENTS) {
                    QV_LOG_ERROR("gpu", "vulkan: texture arrays of more than % elements in one set; draw dropped",
                                 GPU_VK_MAX_ARRAY_ELEMENTS);
                    return 0;
                }
                w->descriptorCount = e->count;
                w->pImageInfo = elements + elements_used;
                array_elements(desc, e->count, elements + elements_used);
                elements_used += e->count;
            } else {
                w->pImageInfo = &desc->image;
            }
        }
        // Pushed descriptors go straight into the command buffer, so this set needs neither an
        // allocation nor the memo. Vulkan ignores dstSet for them, which is why it stays unset
        // here.
        if (set == 0 && layout->push_set) {
            if (n) s->push_descriptor_set(cmd, point, layout->layout, 0, n, writes);
        } else {
            GpuVkSetMemo key;
            // When the same descriptors come back within a frame, as with two materials drawn in
            // turn, the earlier set is found and just bound again.
            u32 kept = set_memo_key(writes, n, &key);
            VkDescriptorSet ds = kept ? set_memo_find(d->frame_counter, layout->sets[set], &key) : VK_NULL_HANDLE;
            if (!ds) {
                // Changed descriptors get a new set. Commands recorded earlier may still refer to
                // the old one, and updating it would change what they read.
                ds = gpu_vk_frame_descriptor_set(d, p, layout->sets[set]);
                if (!ds) return 0;
                for (u32 i = 0; i < n; i++) writes[i].dstSet = ds;
                if (n) vkUpdateDescriptorSets(d->device, n, writes, 0, nullptr);
                if (kept) set_memo_keep(d->frame_counter, layout->sets[set], ds, &key);
            }
            vkCmdBindDescriptorSets(cmd, point, layout->layout, set, 1, &ds, 0, nullptr);
        }
        // Cleared once the set is in the command buffer, so further draws with unchanged
        // descriptors skip it.
        s->dirty_sets[compute] &= ~(1u << set);
    }
    return 1;
}

// Graphics.

static GpuVkPipeline* current_pipeline(void) {
    return gpu_vk_pipeline_get(gpu_vk_record_state()->graphics);
}

// No device, no frame, or a pass that was refused: graphics calls record nothing.
static VkCommandBuffer recording(void) {
    // Unlike in_frame in the dispatch code, this logs nothing, so draws in a refused pass or on a
    // lost device fall away silently.
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->in_frame || d->lost) return VK_NULL_HANDLE;
    if (gpu_res()->pass_skipped) return VK_NULL_HANDLE;
    return gpu_vk_frame_cmd();
}

// Dropping the write counts ends the repeat barriers between dispatches. compute_ready is left
// alone, because dispatch_ready also needs a current compute pipeline and drops the dispatch
// without one.
static void forget_compute(GpuVkRecordState* s) {
    s->compute = 0;
    s->write_buffer_count = 0;
    s->write_texture_count = 0;
}

// Whether the open pass renders into the formats the pipeline was made for (Vulkan draws need the
// same colour formats and depth format). Outside a pass, or in one that binds nothing (its back
// buffer could not be had), there is nothing to compare.
static bool formats_match(const GpuVkPipeline* rec, u32 color_count, const GpuResources* r) {
    if (!r->in_pass || (!r->pass_info.colorAttachmentCount && r->pass_depth_format == VK_FORMAT_UNDEFINED)) return true;
    // The counts are compared before the formats, which keeps the loop below within the targets
    // that the pass and the pipeline both have.
    if (color_count != r->pass_info.colorAttachmentCount || rec->depth_format != r->pass_depth_format) return false;
    for (u32 i = 0; i < color_count; i++)
        if (rec->color_formats[i] != r->pass_formats[i]) return false;
    return true;
}

// "37/44": the Vulkan formats of colour targets.
static void format_list(const VkFormat* formats, u32 count, char* out, u32 size) {
    u64 at = 0;
    out[0] = 0;
    // The condition leaves room for at least one character and the terminating zero. With no
    // targets the loop does not run and the text stays empty.
    for (u32 i = 0; i < count && at + 1 < size; i++)
        at += fmt_buf(out + at, size - at, i ? "/%" : "%", FMT_ARGS((u32)formats[i]));
}

static void report_formats(const GpuVkPipeline* rec, u32 color_count, const GpuResources* r) {
    char mine[96], pass[96];
    format_list(rec->color_formats, color_count, mine, sizeof mine);
    format_list(r->pass_formats, r->pass_info.colorAttachmentCount, pass, sizeof pass);
    QV_LOG_ERROR("gpu",
                 "gpu_apply_pipeline '%': % colour targets (%), depth %; the pass renders % colour targets (%), depth "
                 "%; draws skipped",
                 rec->name, color_count, mine, (u32)rec->depth_format, r->pass_info.colorAttachmentCount, pass,
                 (u32)r->pass_depth_format);
}

// Makes a graphics pipeline current if it suits the open pass. The state is cleared before the
// checks and set after them, so a refused pipeline leaves nothing applied and its draws are
// skipped. Applying it again later, say in a matching pass, repeats the checks.
void gpu_apply_pipeline(GpuPipeline pipeline) {
    gpu_frame_stats_bind_pipeline(pipeline);
    VkCommandBuffer cmd = recording();
    GpuVkRecordState* s = gpu_vk_record_state();
    // Applying the current pipeline again changes nothing: its descriptors, push constants and
    // readiness stay as they are.
    if (!cmd || (pipeline && pipeline == s->graphics)) return;
    forget_compute(s);
    GpuVkPipeline* rec = gpu_vk_pipeline_get(pipeline);
    s->graphics = 0;
    s->name = nullptr;
    s->draw_ready = 0;
    if (rec) gpu_vk_pipeline_finish(rec);
    if (!rec || !rec->pipeline) return;
    GpuResources* r = gpu_res();
    // Zero views or samples in the pass count as one, so an ordinary pass matches a pipeline made
    // for one view and one sample.
    u32 pass_views = r->pass_views ? r->pass_views : 1, pass_samples = r->pass_samples ? r->pass_samples : 1;
    u32 pass_tile = r->pass_tile_state, pass_coverage = r->pass_tile_coverage;
    // Views, samples and tile stage must be equal, but coverage is not symmetric. A pass with
    // coverage needs a pipeline that has it, and a pipeline that reads coverage needs a pass that
    // provides it. A pipeline that merely has coverage may still draw in a pass without it.
    if (rec->view_count != pass_views || rec->sample_count != pass_samples || rec->tile_stage != pass_tile ||
        (pass_coverage && !rec->coverage) || (rec->coverage_input && !pass_coverage)) {
        // The flag is kept in the pipeline and shared with the format check below, so a pipeline
        // reports one mismatch of either kind, not one for each frame.
        if (!rec->mismatch_reported)
            QV_LOG_ERROR("gpu",
                         "gpu_apply_pipeline '%': % views, % samples, tile stage % (0 = none), tile_coverage %; the "
                         "pass renders % views, % samples, tile stage %, tile_coverage %; draws skipped",
                         rec->name, rec->view_count, rec->sample_count, rec->tile_stage, rec->coverage, pass_views,
                         pass_samples, pass_tile, pass_coverage);
        rec->mismatch_reported = 1;
        return;
    }
    // Without coverage in the pass, the first stage draws with its variant of one target.
    u32 variant = rec->variant && !pass_coverage;
    // The variant renders into one target, so it is compared as having one colour format whatever
    // the pipeline's own count is.
    if (!formats_match(rec, variant ? 1 : rec->color_count, r)) {
        if (!rec->mismatch_reported) report_formats(rec, variant ? 1 : rec->color_count, r);
        rec->mismatch_reported = 1;
        return;
    }
    // This must come before the tile inputs are written, since binding marks all graphics
    // descriptors as unwritten.
    gpu_vk_bind_pipeline(cmd, 0, variant ? rec->variant : rec->pipeline, &rec->layout);
    // A later tile stage reads what the first stage rendered.
    if (rec->layout.tile_inputs & 1u)
        gpu_vk_write_image(0, 6, GPU_BINDING_BASE_TEXTURE, r->pass_tile_input,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The two bits are independent: a value of 3 writes both inputs, to neighbouring bindings in
    // set 6.
    if (rec->layout.tile_inputs & 2u)
        gpu_vk_write_image(0, 6, GPU_BINDING_BASE_TEXTURE + 1, r->pass_coverage_input,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Matches the zeros that gpu_vk_bind_pipeline has just sent as push constants.
    rec->saved_push_word0 = 0;
    s->graphics = pipeline;
    s->name = rec->name;
    s->draw_ready = 1;
}

// Settles the bound textures for sampling (a pass's own target keeps the mip it renders into).
static void textures_to_shader_read(const GpuBindings* b, u32 count) {
    GpuResources* r = gpu_res();
    for (u32 j = 0; j < count; j++) {
        GpuTexture h = gpu_handle64(b->textures[j]);
        GpuVkTexture* t = gpu_vk_texture(h);
        if (!t) continue;
        // The owner is tested first so that a texture without one does not match a pass without a
        // target. In a multisampled pass the exception does not apply, and the whole texture moves
        // to shader read.
        if (r->in_pass && t->owner && t->owner == r->pass_target && r->pass_samples <= 1) {
            // With 5 mips and a pass rendering into mip 2, the first range covers mips 0 and 1 and
            // the second starts at 3 and covers 5 - 2 - 1 = 2 mips. For mip 0 the first range is
            // empty and left out, as is the second for the last mip.
            u32 mip = r->pass_mip;
            if (mip > 0) gpu_vk_texture_range_transition(t, 0, mip, 0, t->layers, GPU_USE_SHADER_READ);
            if (mip + 1 < t->mips)
                gpu_vk_texture_range_transition(t, mip + 1, t->mips - mip - 1, 0, t->layers, GPU_USE_SHADER_READ);
        } else {
            gpu_vk_texture_transition(t, GPU_USE_SHADER_READ);
        }
    }
}

// Returns 0 so that gpu_apply_bindings can pass it on as its own result. Draws are skipped until
// bindings or another pipeline are applied successfully.
static u32 bindings_refused(GpuVkRecordState* s, const char* pattern, u32 a, u32 b) {
    QV_LOG_ERROR("gpu", pattern, a, b);
    s->draw_ready = 0;
    return 0;
}

// Checks the textures, records the transitions, then binds vertex and index buffers directly and
// records the rest as descriptors for the next flush. Returns 1 when draws may follow. A pipeline
// must be applied first, because its declarations decide where each resource goes.
u32 gpu_apply_bindings(const GpuBindings* b) {
    VkCommandBuffer cmd = recording();
    if (!cmd) return 0;
    GpuVkRecordState* s = gpu_vk_record_state();
    GpuVkPipeline* rec = current_pipeline();
    if (!rec) {
        s->draw_ready = 0;
        return 0;
    }
    // A pipeline that declares no textures ignores the ones passed in, so they are neither checked
    // nor moved to shader read.
    u32 textures = rec->texture_bindings.count && b->texture_count ? b->texture_count : 0;
    if (textures > 32) textures = 32;
    for (u32 j = 0; j < textures; j++) {
        GpuTexture h = gpu_handle64(b->textures[j]);
        if (!gpu_vk_texture(h)) return bindings_refused(s, "gpu_apply_bindings: invalid texture handle", 0, 0);
        // A texture still being copied is a passing state, so it gets a warning instead of an
        // error. Both texture checks run before any barrier is recorded.
        if (!gpu_texture_ready(h)) {
            QV_LOG_WARN("gpu", "gpu_apply_bindings: texture not ready (copy in flight), skipping draw", 0);
            s->draw_ready = 0;
            return 0;
        }
    }
    // As with compute bindings, no return may be added before the batch ends. The refusals for
    // buffers come after it.
    gpu_barrier_batch_begin();
    for (u32 i = 0; i < b->storage_buffer_count && i < 32; i++) {
        GpuVkBuffer* buf = gpu_vk_buffer(gpu_handle64(b->storage_buffers[i]));
        if (buf && buf->usage == GPU_BUFFER_GPU_WRITE) gpu_vk_transition(buf, GPU_USE_SHADER_READ);
    }
    textures_to_shader_read(b, textures);
    gpu_barrier_batch_end();
    // A generation of zero means no vertex buffer was given. Nothing is bound then, and one bound
    // earlier in the command buffer stays in place.
    if (b->vertex_buffer.generation) {
        VkBuffer vb;
        u64 offset;
        if (!gpu_vk_buffer_binding(gpu_handle64(b->vertex_buffer), &vb, &offset))
            return bindings_refused(s, "gpu_apply_bindings: invalid vertex buffer handle", 0, 0);
        VkDeviceSize o = offset;
        vkCmdBindVertexBuffers(cmd, 0, 1, &vb, &o);
    }
    if (gpu_handle64(b->index_buffer)) {
        VkBuffer ib;
        u64 offset;
        if (!gpu_vk_buffer_binding(gpu_handle64(b->index_buffer), &ib, &offset))
            return bindings_refused(s, "gpu_apply_bindings: invalid index buffer handle", 0, 0);
        // The offset is where the index data starts, and the first_index of a draw counts from
        // there. A format other than GPU_INDEX_FORMAT_U32 is read as 16-bit indices.
        vkCmdBindIndexBuffer(cmd, ib, offset,
                             b->index_format == GPU_INDEX_FORMAT_U32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
    }
    // Each buffer the pipeline declares must be supplied, unlike in compute bindings, where the
    // shorter list ends the loop. With 3 declared and 2 given, the call is refused at index 2.
    for (u32 i = 0; i < rec->srv_buffers.count; i++) {
        if (i >= b->storage_buffer_count)
            return bindings_refused(s, "gpu_apply_bindings: pipeline SRV % exceeds bindings array len %", i,
                                    b->storage_buffer_count);
        VkBuffer buf;
        u64 offset;
        if (!gpu_vk_buffer_binding(gpu_handle64(b->storage_buffers[i]), &buf, &offset))
            return bindings_refused(s, "gpu_apply_bindings: invalid srv buffer handle at pipeline slot %", i, 0);
        const GpuStructuredBufferDesc* sb = &rec->srv_buffers.items[i];
        // Read-only buffers share the binding range of textures and writable ones use the storage
        // range, so the two kinds may have equal binding numbers.
        u32 base = sb->readonly ? GPU_BINDING_BASE_TEXTURE : GPU_BINDING_BASE_STORAGE;
        gpu_vk_write_buffer(0, 1, base + sb->binding, buf, offset, VK_WHOLE_SIZE);
    }
    // With slot tables only single bindings take textures here (texture j to binding j, the last
    // binding past the list); the rest are read through the slot set bound when it was applied.
    u32 heap = rec->layout.slot_sets != 0;
    for (u32 j = 0; j < textures && (heap || j < rec->texture_bindings.count); j++) {
        // With 2 bindings and 4 textures in the slot-table case, the indices are 0, 1, 1, 1. The
        // subtraction cannot wrap, because textures is 0 when the pipeline declares no bindings
        // and the loop does not run.
        u32 at = j < rec->texture_bindings.count ? j : rec->texture_bindings.count - 1;
        const GpuTextureBindingDesc* tb = &rec->texture_bindings.items[at];
        if (heap && tb->bind_mode != GPU_TEX_BIND_SINGLE) continue;
        GpuVkTexture* t = gpu_vk_texture(gpu_handle64(b->textures[j]));
        if (!t) continue;
        gpu_vk_write_texture(0, tb->register_space, GPU_BINDING_BASE_TEXTURE + tb->texture_binding, t->view, t->slot);
    }
    s->draw_ready = 1;
    return 1;
}

// Points a uniform slot at memory that is already uploaded; no data is copied here. A slot the
// pipeline does not use, or a reference that does not resolve, leaves the earlier descriptor in
// place. draw_ready is not touched in either case, unlike in gpu_apply_compute_uniforms.
void gpu_apply_uniforms(u32 slot, const GpuUniformRef* ref) {
    GpuVkRecordState* s = gpu_vk_record_state();
    QV_ASSERTF(!s->compute,
               "gpu_apply_uniforms called with compute pipeline active - use gpu_apply_compute_uniforms instead", 0);
    if (!recording()) return;
    GpuVkPipeline* rec = current_pipeline();
    if (!rec) return;
    if (slot >= 32) {
        QV_LOG_ERROR("gpu", "gpu_apply_uniforms: slot % out of range (max %)", slot, 32);
        return;
    }
    VkBuffer buffer;
    u64 offset;
    if (rec->layout.uniform_by_register[slot] == GPU_VK_NONE || !gpu_vk_uniform_ref_buffer(ref, &buffer, &offset))
        return;
    gpu_vk_write_buffer(0, 0, GPU_BINDING_BASE_UNIFORM + slot, buffer, offset, ref->size);
}

// Uploads the data for one slot, but reuses the last upload of the same frame block if the bytes
// are unchanged. Calling this before each draw with equal data therefore takes uniform memory once
// per frame for such a block.
void gpu_apply_uniform_data(u32 slot, const void* data, u32 size) {
    GpuVkPipeline* rec = current_pipeline();
    GpuDevice* d = gpu_vk_device();
    if (!rec || slot >= 32 || !recording()) return;
    u32 block = gpu_vk_frame_block_index(rec, slot);
    GpuVkFrameBlocks* t = gpu_vk_frame_blocks();
    // 255 means the slot has no frame block. It is tested first so that it is not used as an
    // index. Data larger than the block's stored copy is uploaded without being remembered.
    u32 registered = block != 255 && t->sizes[block] >= size;
    // The frame must match because an upload serves just the frame it was made in. The size is
    // compared before the bytes, so data that is a prefix of a longer upload does not count as
    // equal.
    if (registered && t->refs[block].size == size && t->refs[block].frame == d->frame_counter &&
        memcmp(t->bytes + t->offsets[block], data, size) == 0) {
        gpu_apply_uniforms(slot, &t->refs[block]);
        return;
    }
    GpuUniformRef ref;
    void* cpu;
    gpu_upload_uniforms(&ref, size, &cpu);
    if (cpu) {
        memcpy(cpu, data, size);
        if (registered) {
            // The stored bytes and the reference change together. If one were updated alone, a
            // later comparison could pick an upload with other contents.
            memcpy(t->bytes + t->offsets[block], data, size);
            t->refs[block] = ref;
        }
    }
    gpu_apply_uniforms(slot, &ref);
}

// Sends push constants to whichever pipeline is current. Compute is asked first, but the order
// does not matter, since applying either kind clears the other's handle. Bytes past size keep the
// values they had.
void gpu_set_push_constants(const void* data, u32 size) {
    VkCommandBuffer cmd = recording();
    GpuVkRecordState* s = gpu_vk_record_state();
    if (!cmd) return;
    const GpuVkLayout* layout = nullptr;
    const char* name = "?";
    GpuVkPipeline* g = nullptr;
    if (GpuVkComputePipeline* c = gpu_vk_compute_pipeline_get(s->compute)) {
        layout = &c->layout;
        name = c->name;
    } else if ((g = current_pipeline())) {
        layout = &g->layout;
        name = g->name;
    }
    if (!layout || !layout->push_size || !size) return;
    // Data that is too long is refused whole, not cut, so the shader keeps its earlier values.
    if (size > layout->push_size) {
        QV_LOG_ERROR("gpu", "gpu_set_push_constants: % bytes for '%', which declares %; refused", size, name,
                     layout->push_size);
        return;
    }
    u32 words[64] = {};
    memcpy(words, data, size);
    if (g) g->saved_push_word0 = words[0];
    // Vulkan takes sizes in multiples of 4, so the size is rounded up: 6 bytes become (6 + 3) / 4
    // * 4 = 8. The last 2 come from the zeroed array, not from beyond the caller's data.
    vkCmdPushConstants(cmd, layout->layout, layout->push_stages, 0, (size + 3) / 4 * 4, words);
}

void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height) {
    VkCommandBuffer cmd = recording();
    if (!cmd) return;
    GpuVkRecordState* s = gpu_vk_record_state();
    // The flag makes draw_ready skip draws until a scissor with an area or new viewports are set.
    s->scissor_empty = width < 1 || height < 1;
    // Vulkan wants a scissor inside the positive quadrant: an empty one is recorded as empty.
    VkRect2D r = {{x > 0 ? x : 0, y > 0 ? y : 0}, {0, 0}};
    if (!s->scissor_empty) {
        // The far edges are taken from the unclamped origin, so moving the corner to zero does not
        // shift them. With x = -10 and width = 50, right is 40, the offset is 0 and the extent is
        // 40.
        i32 right = x + width, bottom = y + height;
        r.extent = {(u32)(right > r.offset.x ? right - r.offset.x : 0),
                    (u32)(bottom > r.offset.y ? bottom - r.offset.y : 0)};
    }
    // Every viewport has a scissor: the one rectangle clips each viewport set.
    VkRect2D rects[8];
    // The count is zero until viewports are set, which stands for one viewport here. Vulkan needs
    // as many scissors as viewports for a draw.
    u32 count = s->viewport_count ? s->viewport_count : 1;
    for (u32 i = 0; i < count; i++) rects[i] = r;
    vkCmdSetScissorWithCount(cmd, count, rects);
}

// Sets the viewports and, with them, a scissor for each one covering its own area. This replaces
// an earlier gpu_set_scissor, so a narrower scissor must be set after this call.
void gpu_set_viewports(const GpuViewport* v, u32 count) {
    QV_ASSERTF(count <= 8, "too many viewports", 0);
    VkCommandBuffer cmd = recording();
    if (!cmd || count == 0) return;
    // Without device support for several viewports the call goes on with the first one, so drawing
    // continues in part of the target instead of stopping.
    if (count > 1 && !gpu_vk_device()->viewport_array) {
        QV_LOG_ERROR("gpu", "gpu_set_viewports: % viewports, but the device draws through one; the first is used",
                     count);
        count = 1;
    }
    VkViewport vps[8];
    VkRect2D rects[8];
    // For a viewport with y 100 and height 600, the Vulkan entry gets y 700 and height -600. The
    // scissor is worked out from the values before the flip, since it takes no negative size.
    for (u32 i = 0; i < count; i++) {
        // Clip-space y points up: each viewport is flipped, as the passes' own.
        vps[i] = {v[i].x, v[i].y + v[i].height, v[i].width, -v[i].height, v[i].min_depth, v[i].max_depth};
        // Edges are cut to whole pixels and the near ones are held at zero. A viewport from x = -8
        // with width 100 ends at 92, so its scissor starts at 0 and is 92 wide.
        i32 left = (i32)v[i].x, top = (i32)v[i].y;
        i32 right = (i32)(v[i].x + v[i].width), bottom = (i32)(v[i].y + v[i].height);
        rects[i] = {{left > 0 ? left : 0, top > 0 ? top : 0},
                    {(u32)(right > left ? right - (left > 0 ? left : 0) : 0),
                     (u32)(bottom > top ? bottom - (top > 0 ? top : 0) : 0)}};
    }
    vkCmdSetViewportWithCount(cmd, count, vps);
    vkCmdSetScissorWithCount(cmd, count, rects);
    GpuVkRecordState* s = gpu_vk_record_state();
    s->scissor_empty = 0;
    // Kept for gpu_set_scissor, which has to repeat its rectangle this many times.
    s->viewport_count = count;
}

// The draw's command buffer with the descriptors sent, or null when the draw is skipped.
static VkCommandBuffer draw_ready(void) {
    VkCommandBuffer cmd = recording();
    GpuVkRecordState* s = gpu_vk_record_state();
    // The cheap tests come before the flush, so a skipped draw builds no descriptor sets and its
    // dirty bits wait for the next draw.
    if (!cmd || s->scissor_empty || !s->draw_ready) return VK_NULL_HANDLE;
    GpuVkPipeline* rec = current_pipeline();
    if (!rec || !gpu_vk_flush_descriptors(cmd, 0, &rec->layout)) return VK_NULL_HANDLE;
    return cmd;
}

// The draw's command buffer, as draw_ready, with the breadcrumb marker naming its pipeline.
static VkCommandBuffer draw_marked(void) {
    VkCommandBuffer cmd = draw_ready();
    if (cmd) gpu_vk_dred_marker(cmd, gpu_vk_record_state()->name);
    return cmd;
}

// The statistics count the draw as requested, even if it is then skipped.
void gpu_draw(u32 vertex_count, u32 instance_count) {
    gpu_frame_stats_draw(vertex_count, instance_count);
    if (VkCommandBuffer cmd = draw_marked()) vkCmdDraw(cmd, vertex_count, instance_count, 0, 0);
}

void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance) {
    gpu_frame_stats_draw(index_count, instance_count);
    // The vertex offset is fixed at 0, so indices refer directly to the vertex buffer bound by
    // gpu_apply_bindings.
    if (VkCommandBuffer cmd = draw_marked())
        vkCmdDrawIndexed(cmd, index_count, instance_count, first_index, 0, first_instance);
}

// The argument buffer made ready for indirect reads; null when it does not resolve.
static VkBuffer indirect_buffer(GpuBuffer args, u64* offset) {
    // The transition comes after the handle has resolved, so a failed lookup records no barrier.
    // It has to precede the draw, since a dispatch may have written the arguments.
    GpuVkBuffer* b = gpu_vk_buffer(args);
    VkBuffer buffer;
    if (!b || !gpu_vk_buffer_binding(args, &buffer, offset)) return VK_NULL_HANDLE;
    gpu_vk_transition(b, GPU_USE_INDIRECT_ARGUMENTS);
    return buffer;
}

static void draw_indirect(GpuBuffer args, u32 offset, u32 indexed) {
    gpu_frame_stats_draw_indirect(1);
    // This first call keeps a draw that would be skipped from recording a barrier. The second call
    // below fetches the command buffer again, and usually has no descriptors left to send.
    if (!draw_ready()) return;
    u64 base;
    VkBuffer buffer = indirect_buffer(args, &base);
    if (!buffer) {
        QV_LOG_ERROR(
            "gpu",
            indexed ? "gpu_draw_indexed_indirect: invalid args buffer" : "gpu_draw_indirect: invalid args buffer", 0);
        return;
    }
    VkCommandBuffer cmd = draw_marked();  // a barrier may have split the pass
    if (!cmd) return;
    if (indexed)
        vkCmdDrawIndexedIndirect(cmd, buffer, base + offset, 1, 0);
    else
        vkCmdDrawIndirect(cmd, buffer, base + offset, 1, 0);
}

void gpu_draw_indirect(GpuBuffer args, u32 offset) {
    draw_indirect(args, offset, 0);
}

void gpu_draw_indexed_indirect(GpuBuffer args, u32 offset) {
    draw_indirect(args, offset, 1);
}

// Each record is a u32 base instance, then the draw's arguments. Vulkan's instance index already
// counts the draw's first instance, so the word before each record is skipped and the arguments
// are read in place; push-constant word 0 keeps the value last set.
static void draw_indirect_multi(GpuBuffer args, u32 offset, u32 max_count, GpuBuffer count, u32 count_offset,
                                u32 indexed) {
    // The upper limit is counted, since the real number of draws may lie in a buffer that just the
    // GPU reads.
    gpu_frame_stats_draw_indirect(max_count);
    if (max_count == 0 || !draw_ready()) return;
    GpuVkPipeline* rec = current_pipeline();
    u64 base = 0, count_base = 0;
    VkBuffer buffer = gpu_vk_buffer(args) ? indirect_buffer(args, &base) : VK_NULL_HANDLE;
    if (!buffer || !rec) {
        QV_LOG_ERROR("gpu", "gpu_draw_*_indirect_multi: invalid command buffer or no pipeline applied", 0);
        return;
    }
    VkBuffer count_buffer = VK_NULL_HANDLE;
    // A generation of zero means there is no count buffer, and exactly max_count records are
    // drawn. A count buffer that was given but does not resolve drops the draw instead of falling
    // back to that.
    if (gpu_handle32(count).generation) {
        count_buffer = indirect_buffer(count, &count_base);
        if (!count_buffer) {
            QV_LOG_ERROR("gpu", "gpu_draw_*_indirect_multi: invalid count buffer", 0);
            return;
        }
    }
    QV_ASSERTF(rec->push_base_instance,
               "gpu_draw_*_indirect_multi: pipeline '%' has no _BaseInstance push constant (QV_INSTANCE_INDEX)",
               rec->name);
    // Asked for again after both transitions, for the same reason as in draw_indirect.
    VkCommandBuffer cmd = draw_marked();
    if (!cmd) return;
    // A record is the 4-byte word plus Vulkan's argument struct: 4 + 20 = 24 bytes for indexed
    // draws and 4 + 16 = 20 for the others. Whoever fills the buffer must use the same spacing.
    u32 stride = indexed ? 24 : 20;
    // With base 256 and offset 48, the first arguments are read at 256 + 48 + 4 = 308, and for
    // indexed draws the next ones at 332.
    u64 at = base + offset + 4;
    // With a count buffer, Vulkan draws the smaller of the stored count and max_count, so the
    // buffer needs room for max_count records at most.
    if (count_buffer && indexed)
        vkCmdDrawIndexedIndirectCount(cmd, buffer, at, count_buffer, count_base + count_offset, max_count, stride);
    else if (count_buffer)
        vkCmdDrawIndirectCount(cmd, buffer, at, count_buffer, count_base + count_offset, max_count, stride);
    else if (indexed)
        vkCmdDrawIndexedIndirect(cmd, buffer, at, max_count, stride);
    else
        vkCmdDrawIndirect(cmd, buffer, at, max_count, stride);
}

void gpu_draw_indirect_multi(GpuBuffer args, u32 offset, u32 max_count, GpuBuffer count, u32 count_offset) {
    draw_indirect_multi(args, offset, max_count, count, count_offset, 0);
}

void gpu_draw_indexed_indirect_multi(GpuBuffer args, u32 offset, u32 max_count, GpuBuffer count, u32 count_offset) {
    draw_indirect_multi(args, offset, max_count, count, count_offset, 1);
}

// The answer is a constant that reads no device state, so it is the same before a device exists.
GpuDrawCaps gpu_draw_caps(void) {
    return (0xFFFFFFFFull << 32) | 6u;
}
