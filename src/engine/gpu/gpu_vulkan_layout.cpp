// The binding layout: descriptor set layouts and the pipeline layout built from a description's
// binding lists, the immutable samplers, and the frame slots' descriptor pools.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "lib/checksum.h"
#include "os/os_log.h"

// Stage visibility of one binding.
static VkShaderStageFlags layout_stages(u32 stage, u32 compute) {
    if (compute) return VK_SHADER_STAGE_COMPUTE_BIT;
    if (stage == GPU_STAGE_VERTEX) return VK_SHADER_STAGE_VERTEX_BIT;
    if (stage == GPU_STAGE_FRAGMENT) return VK_SHADER_STAGE_FRAGMENT_BIT;
    return VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
}

VkSampler gpu_vk_sampler(GpuDevice* d, GpuVkPipelines* p, u32 type) {
    if (type >= GPU_SAMPLER_TYPE_COUNT) type = GPU_SAMPLER_LINEAR;
    if (p->samplers[type]) return p->samplers[type];
    VkSamplerCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    u32 nearest = type == GPU_SAMPLER_NEAREST || type == GPU_SAMPLER_NEAREST_CLAMP;
    ci.magFilter = ci.minFilter = nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
    ci.mipmapMode =
        nearest || type == GPU_SAMPLER_DEPTH ? VK_SAMPLER_MIPMAP_MODE_NEAREST : VK_SAMPLER_MIPMAP_MODE_LINEAR;
    u32 clamp = type == GPU_SAMPLER_LINEAR_CLAMP || type == GPU_SAMPLER_NEAREST_CLAMP;
    ci.addressModeU = ci.addressModeV = ci.addressModeW =
        clamp ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    if (type == GPU_SAMPLER_DEPTH) {
        ci.compareEnable = VK_TRUE;
        ci.compareOp = VK_COMPARE_OP_GREATER;
    }
    if (type == GPU_SAMPLER_ANISO && d->anisotropy) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = (f32)d->max_anisotropy;
    }
    ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    ci.maxLod = VK_LOD_CLAMP_NONE;
    VkResult r = vkCreateSampler(d->device, &ci, nullptr, &p->samplers[type]);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "vkCreateSampler", gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
        p->samplers[type] = VK_NULL_HANDLE;
    }
    return p->samplers[type];
}

// The bindings of one set while the layout is built.
struct SetBuild {
    VkDescriptorSetLayoutBinding bindings[128];
    VkSampler immutable[128];
    u32 sampler_type[128];
    u32 count;
};

// Adds a binding unless the set already has that number (two samplers at one register make one).
static void add_binding(SetBuild* sets, u32 set, u32 binding, VkDescriptorType type, u32 count,
                        VkShaderStageFlags stages, VkSampler sampler, u32 sampler_type = 0) {
    SetBuild* s = &sets[set];
    for (u32 i = 0; i < s->count; i++)
        if (s->bindings[i].binding == binding) {
            s->bindings[i].stageFlags |= stages;
            return;
        }
    VkDescriptorSetLayoutBinding* b = &s->bindings[s->count];
    *b = {};
    b->binding = binding;
    b->descriptorType = type;
    b->descriptorCount = count;
    b->stageFlags = stages;
    s->immutable[s->count] = sampler;
    s->sampler_type[s->count] = sampler_type;
    s->count++;
}

// The slot table a bind mode is read through, by its set; 0 for modes bound one by one.
static u32 table_set(u32 mode) {
    switch (mode) {
        case GPU_TEX_BIND_BINDLESS:
            return 2;
        case GPU_TEX_BIND_BINDLESS_ARRAY:
            return 4;
        case GPU_TEX_BIND_BINDLESS_3D:
            return 5;
        default:
            return 0;
    }
}

// The texture bindings. Without slot tables every binding is its own binding of `array_size`
// elements (or one). With them (has_srv_heap), sets 2 to 5 are the device's slot set where the
// pipeline has that table: 2 for a BINDLESS binding (or always, for compute), 3 for any binding
// in space 3, 4 for BINDLESS_ARRAY, 5 for BINDLESS_3D. Graphics SINGLE bindings keep bindings of
// their own outside those sets; every other binding must be a table itself (register 0 of its
// table's set), since the shader reaches it through the slot set. False when that does not hold.
static bool add_textures(SetBuild* sets, const GpuVkLayoutDesc* desc, u32 slot_count, GpuVkLayout* out) {
    const GpuTextureBindingList* list = desc->textures;
    u32 compute = desc->compute;
    for (u32 i = 0; i < list->count; i++) {
        const GpuTextureBindingDesc* t = &list->items[i];
        if (t->register_space >= GPU_VK_MAX_SETS || t->texture_binding >= 32) return false;
    }
    if (!desc->has_srv_heap) {
        for (u32 i = 0; i < list->count; i++) {
            const GpuTextureBindingDesc* t = &list->items[i];
            add_binding(sets, t->register_space, GPU_BINDING_BASE_TEXTURE + t->texture_binding,
                        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, t->array_size ? t->array_size : 1,
                        layout_stages(t->stage, compute), VK_NULL_HANDLE);
        }
        return true;
    }
    u32 tables = compute ? 1u << 2 : 0;
    u32 first_length = compute && list->count ? list->items[0].array_size : 0;
    for (u32 i = 0; i < list->count; i++) {
        const GpuTextureBindingDesc* t = &list->items[i];
        u32 set = table_set(t->bind_mode);
        if (set == 2 && !(tables & (1u << 2))) first_length = t->array_size;
        if (set) tables |= 1u << set;
        if (t->register_space == 3) tables |= 1u << 3;
    }
    out->slot_sets = tables;
    for (u32 s = 2; s <= 5; s++)
        if (tables & (1u << s)) out->table_lengths[s - 2] = s == 2 && first_length ? first_length : slot_count;
    for (u32 i = 0; i < list->count; i++) {
        const GpuTextureBindingDesc* t = &list->items[i];
        u32 in_table = (tables >> t->register_space) & 1u;
        if (!compute && t->bind_mode == GPU_TEX_BIND_SINGLE) {
            if (in_table) return false;
            add_binding(sets, t->register_space, GPU_BINDING_BASE_TEXTURE + t->texture_binding,
                        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, t->array_size ? t->array_size : 1,
                        layout_stages(t->stage, compute), VK_NULL_HANDLE);
            continue;
        }
        u32 set = table_set(t->bind_mode);
        if (!in_table || t->texture_binding != 0 || (set && set != t->register_space)) return false;
    }
    return true;
}

// Every uniform, buffer and storage-texture register below 32: the lookups by register hold 32,
// and each kind's bindings stay inside its own 32 binding numbers.
static bool registers_fit(const GpuVkLayoutDesc* desc) {
    for (u32 i = 0; i < desc->uniform_blocks->count; i++)
        if (desc->uniform_blocks->items[i].binding >= 32) return false;
    for (u32 i = 0; i < desc->srv_buffers->count; i++)
        if (desc->srv_buffers->items[i].binding >= 32) return false;
    for (u32 i = 0; desc->uav_buffers && i < desc->uav_buffers->count; i++)
        if (desc->uav_buffers->items[i].binding >= 32) return false;
    for (u32 i = 0; desc->storage_textures && i < desc->storage_textures->count; i++)
        if (desc->storage_textures->items[i].binding >= 32) return false;
    return true;
}

VkResult gpu_vk_layout_build(GpuDevice* d, GpuVkPipelines* p, const GpuVkLayoutDesc* desc, GpuVkLayout* out) {
    memset(out, 0, sizeof *out);
    memset(out->uniform_by_register, GPU_VK_NONE, sizeof out->uniform_by_register);
    memset(out->srv_by_register, GPU_VK_NONE, sizeof out->srv_by_register);
    memset(out->uav_by_register, GPU_VK_NONE, sizeof out->uav_by_register);
    if (!registers_fit(desc)) return VK_ERROR_INITIALIZATION_FAILED;
    static SetBuild sets[GPU_VK_MAX_SETS];  // main thread only
    memset(sets, 0, sizeof sets);
    u32 compute = desc->compute;
    for (u32 i = 0; i < desc->uniform_blocks->count; i++) {
        const GpuUniformBlockDesc* u = &desc->uniform_blocks->items[i];
        add_binding(sets, 0, GPU_BINDING_BASE_UNIFORM + u->binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                    layout_stages(u->stage, compute), VK_NULL_HANDLE);
        out->uniform_by_register[u->binding] = (u8)i;
    }
    for (u32 i = 0; i < desc->srv_buffers->count; i++) {
        const GpuStructuredBufferDesc* b = &desc->srv_buffers->items[i];
        u32 base = b->readonly || compute ? GPU_BINDING_BASE_TEXTURE : GPU_BINDING_BASE_STORAGE;
        add_binding(sets, 1, base + b->binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, layout_stages(b->stage, compute),
                    VK_NULL_HANDLE);
        if (b->readonly || compute)
            out->srv_by_register[b->binding] = (u8)i;
        else
            out->uav_by_register[b->binding] = (u8)i;
    }
    if (desc->uav_buffers)
        for (u32 i = 0; i < desc->uav_buffers->count; i++) {
            const GpuStructuredBufferDesc* b = &desc->uav_buffers->items[i];
            add_binding(sets, 1, GPU_BINDING_BASE_STORAGE + b->binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                        VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE);
            out->uav_by_register[b->binding] = (u8)i;
        }
    if (desc->storage_textures)
        for (u32 i = 0; i < desc->storage_textures->count; i++)
            add_binding(sets, 0, GPU_BINDING_BASE_STORAGE + desc->storage_textures->items[i].binding,
                        VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, VK_NULL_HANDLE);
    if (!add_textures(sets, desc, gpu_res()->slot_count, out)) return VK_ERROR_INITIALIZATION_FAILED;
    if (desc->tile_input && !compute) {
        add_binding(sets, 6, GPU_BINDING_BASE_TEXTURE, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1,
                    VK_SHADER_STAGE_FRAGMENT_BIT, VK_NULL_HANDLE);
        out->tile_inputs = 1;
        if (desc->tile_input & 4u) {
            add_binding(sets, 6, GPU_BINDING_BASE_TEXTURE + 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1,
                        VK_SHADER_STAGE_FRAGMENT_BIT, VK_NULL_HANDLE);
            out->tile_inputs |= 2;
        }
    }
    // Samplers, static and material alike, are immutable: the four material samplers are fixed
    // (linear wrap, linear clamp, point wrap, point clamp), so each takes its own binding. They keep
    // the set the shader names, which may not be a slot set.
    for (u32 i = 0; i < desc->samplers->count; i++) {
        const GpuSamplerBindingDesc* s = &desc->samplers->items[i];
        if (s->register_space >= GPU_VK_MAX_SETS || s->binding >= 32 || (out->slot_sets >> s->register_space) & 1u)
            return VK_ERROR_INITIALIZATION_FAILED;
        VkSampler sampler = gpu_vk_sampler(d, p, s->sampler_type);
        if (!sampler) return VK_ERROR_INITIALIZATION_FAILED;
        add_binding(sets, s->register_space, GPU_BINDING_BASE_SAMPLER + s->binding, VK_DESCRIPTOR_TYPE_SAMPLER, 1,
                    layout_stages(s->stage, compute), sampler, s->sampler_type);
    }

    // The canonical description: every binding of every set, then the push range; its hash seeds
    // the pipeline key.
    u64 hash = fnv1a64_cstr(compute ? "compute layout" : "graphics layout");
    u32 set_count = 0;
    for (u32 s = 0; s < GPU_VK_MAX_SETS; s++)
        if (sets[s].count || (out->slot_sets & (1u << s))) set_count = s + 1;
    out->push_size = (desc->push_size + 3) / 4 * 4;
    out->push_stages = out->push_size ? layout_stages(desc->push_stage, compute) : 0;
    // Set 0 is pushed when the device can push all of it and it has something to write (a set of
    // immutable samplers alone is bound as any other set: a push needs at least one write).
    u32 set0_written = 0;
    for (u32 i = 0; i < sets[0].count; i++) set0_written += !sets[0].immutable[i];
    out->push_set = set0_written && sets[0].count <= p->max_push_descriptors;
    VkResult r = VK_SUCCESS;
    for (u32 s = 0; s < set_count && r == VK_SUCCESS; s++) {
        SetBuild* b = &sets[s];
        if (out->slot_sets & (1u << s)) {
            u32 words[3] = {s, 0xFFFFFFFFu, out->table_lengths[s - 2]};
            hash = fnv1a64_update(hash, words, sizeof words);
            out->sets[s] = gpu_res()->slot_layout;
            continue;
        }
        for (u32 i = 0; i < b->count; i++) {
            if (b->immutable[i]) b->bindings[i].pImmutableSamplers = &b->immutable[i];
            if (!b->immutable[i] && out->entry_count < GPU_VK_MAX_ENTRIES)
                out->entries[out->entry_count++] = {(u8)s, (u8)b->bindings[i].descriptorType,
                                                    (u16)b->bindings[i].binding, b->bindings[i].descriptorCount};
            u32 words[6] = {s,
                            b->bindings[i].binding,
                            (u32)b->bindings[i].descriptorType,
                            b->bindings[i].descriptorCount,
                            (u32)b->bindings[i].stageFlags,
                            b->immutable[i] ? b->sampler_type[i] + 1 : 0u};
            hash = fnv1a64_update(hash, words, sizeof words);
        }
        if (!b->count) {
            out->sets[s] = p->empty_set;
            continue;
        }
        VkDescriptorSetLayoutCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.flags = s == 0 && out->push_set ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
        ci.bindingCount = b->count;
        ci.pBindings = b->bindings;
        r = vkCreateDescriptorSetLayout(d->device, &ci, nullptr, &out->sets[s]);
        if (r == VK_SUCCESS) out->used_sets |= 1u << s;
    }
    out->set_count = set_count;
    u32 push_words[2] = {out->push_size, (u32)out->push_stages};
    hash = fnv1a64_update(hash, push_words, sizeof push_words);
    out->hash = hash;
    if (r == VK_SUCCESS) {
        VkPushConstantRange range = {out->push_stages, 0, out->push_size};
        VkPipelineLayoutCreateInfo ci = {};
        ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        ci.setLayoutCount = set_count;
        ci.pSetLayouts = out->sets;
        ci.pushConstantRangeCount = out->push_size ? 1 : 0;
        ci.pPushConstantRanges = &range;
        r = vkCreatePipelineLayout(d->device, &ci, nullptr, &out->layout);
    }
    if (r != VK_SUCCESS) gpu_vk_layout_release(d, p, out);
    return r;
}

void gpu_vk_layout_release(GpuDevice* d, GpuVkPipelines* p, GpuVkLayout* layout) {
    if (layout->layout) vkDestroyPipelineLayout(d->device, layout->layout, nullptr);
    for (u32 s = 0; s < GPU_VK_MAX_SETS; s++)
        if (layout->sets[s] && layout->sets[s] != p->empty_set && !(layout->slot_sets & (1u << s)))
            vkDestroyDescriptorSetLayout(d->device, layout->sets[s], nullptr);
    layout->layout = VK_NULL_HANDLE;
    memset(layout->sets, 0, sizeof layout->sets);
    layout->used_sets = 0;
}

// A pool for one frame slot, sized for a few hundred draws' worth of sets.
static VkDescriptorPool make_pool(GpuDevice* d) {
    VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1024},
                                    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2048},
                                    {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2048},
                                    {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 512},
                                    {VK_DESCRIPTOR_TYPE_SAMPLER, 1024}};
    VkDescriptorPoolCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = 1024;
    ci.poolSizeCount = (u32)QV_ARRAY_COUNT(sizes);
    ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkResult r = vkCreateDescriptorPool(d->device, &ci, nullptr, &pool);
    if (r != VK_SUCCESS)
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "vkCreateDescriptorPool", gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
    return r == VK_SUCCESS ? pool : VK_NULL_HANDLE;
}

VkDescriptorSet gpu_vk_frame_descriptor_set(GpuDevice* d, GpuVkPipelines* p, VkDescriptorSetLayout layout) {
    u32 slot = d->slot;
    // The slot's previous frame is done once this frame has begun: its sets can be reused.
    if (p->pool_frame[slot] != d->frame_counter) {
        for (u32 i = 0; i < p->pool_count[slot]; i++) vkResetDescriptorPool(d->device, p->pools[slot][i], 0);
        p->pool_current[slot] = 0;
        p->pool_frame[slot] = d->frame_counter;
    }
    for (;;) {
        u32 at = p->pool_current[slot];
        if (at >= p->pool_count[slot]) {
            if (p->pool_count[slot] >= GPU_VK_POOLS_PER_SLOT) {
                QV_LOG_ERROR("gpu", "vulkan: descriptor pools of frame slot % are full (% pools); draw dropped", slot,
                             GPU_VK_POOLS_PER_SLOT);
                return VK_NULL_HANDLE;
            }
            VkDescriptorPool pool = make_pool(d);
            if (!pool) return VK_NULL_HANDLE;
            p->pools[slot][p->pool_count[slot]++] = pool;
        }
        VkDescriptorSetAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = p->pools[slot][at];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkResult r = vkAllocateDescriptorSets(d->device, &ai, &set);
        if (r == VK_SUCCESS) return set;
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
            QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "vkAllocateDescriptorSets", gpu_vk_hresult_name(r),
                         fmt_arg_hex((u32)r));
            return VK_NULL_HANDLE;
        }
        p->pool_current[slot] = at + 1;
    }
}
