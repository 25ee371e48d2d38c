// The uniform chain: per frame slot, up to 16 mapped host-visible buffers filled front to back
// each frame; and the table of registered frame uniform blocks.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "lib/fmt.h"
#include "os/os_log.h"

// Hands out uniform memory that lasts one frame by bumping an offset through persistently mapped
// Vulkan buffers, and keeps a table of uniform blocks registered by id. An upload takes aligned
// space from the current frame slot's chain, growing the chain when needed, and returns a CPU
// pointer plus a reference. Within the same frame that reference resolves to a buffer and offset
// or to a device address. Blocks stay in their slot until shutdown, so later frames refill them.
// Pipelines look up registered blocks through a map cached per pipeline.
struct UniformChain {
    GpuVkUniformBlock blocks[GPU_FRAME_SLOTS][GPU_UNIFORM_CHAIN_BLOCKS];
    u32 block_count[GPU_FRAME_SLOTS];
    u32 current_block;
    u32 current_offset;
    u64 frame;  // the frame the current position belongs to
    // Zero selects GPU_UNIFORM_FIRST_BLOCK. The value outlives a shutdown.
    u32 first_block_size;
};

static UniformChain g_chain;
static GpuVkFrameBlocks g_frame_blocks;

GpuVkFrameBlocks* gpu_vk_frame_blocks(void) {
    return &g_frame_blocks;
}

// Affects only slots that have no block yet; a block already created keeps its size.
void gpu_vk_uniform_set_first_block_size(u32 bytes) {
    g_chain.first_block_size = bytes;
}

static void block_failed(const char* step, VkResult r) {
    QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", step, gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
}

// Returns a zeroed block on failure, so callers test buffer. The memory stays mapped for the
// block's whole life.
GpuVkUniformBlock gpu_vk_uniform_block_create(u32 size) {
    GpuDevice* d = gpu_vk_device();
    GpuVkUniformBlock b = {};
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VkResult r = vkCreateBuffer(d->device, &bi, nullptr, &b.buffer);
    if (r != VK_SUCCESS) {
        block_failed("vkCreateBuffer uniform block", r);
        return {};
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, b.buffer, &req);
    // The block's memory has a device address, which references resolve to.
    VkMemoryAllocateFlagsInfo fi = {};
    fi.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.pNext = &fi;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gpu_vk_memory_type(d, req.memoryTypeBits,
                                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // A missing memory type becomes an error code, so it shares the cleanup path below with the
    // real Vulkan failures.
    r = ai.memoryTypeIndex == ~0u ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                  : vkAllocateMemory(d->device, &ai, nullptr, &b.memory);
    if (r == VK_SUCCESS) r = vkBindBufferMemory(d->device, b.buffer, b.memory, 0);
    if (r == VK_SUCCESS) r = vkMapMemory(d->device, b.memory, 0, VK_WHOLE_SIZE, 0, (void**)&b.cpu);
    if (r != VK_SUCCESS) {
        block_failed("Map uniform block", r);
        vkDestroyBuffer(d->device, b.buffer, nullptr);
        // Memory is still null if the allocation was what failed. Mapping is the last step that
        // can fail, so there is nothing to unmap here.
        if (b.memory) vkFreeMemory(d->device, b.memory, nullptr);
        return {};
    }
    VkBufferDeviceAddressInfo addr = {};
    addr.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    addr.buffer = b.buffer;
    // Valid only once memory is bound to the buffer, hence after the bind above.
    b.address = vkGetBufferDeviceAddress(d->device, &addr);
    b.size = size;
    gpu_memory_track((u64)b.buffer, "uniform_block", GPU_MEMORY_OTHER, size, b.cpu, size);
    return b;
}

// Returns null outside a frame, when the chain is full or when a block cannot be created.
void* gpu_vk_uniform_chain_alloc(u32 size, u32* block_out, u32* offset_out) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->in_frame) return nullptr;
    UniformChain* c = &g_chain;
    u32 slot = d->slot;
    // The first allocation of a frame rewinds to the start of the slot's chain. The slot's blocks
    // are kept and overwritten.
    if (c->frame != d->frame_counter) {
        c->frame = d->frame_counter;
        c->current_block = 0;
        c->current_offset = 0;
    }
    u32 n = c->block_count[slot];
    if (n == 0) {
        // The slot's first block.
        u32 first = c->first_block_size ? c->first_block_size : GPU_UNIFORM_FIRST_BLOCK;
        GpuVkUniformBlock b = gpu_vk_uniform_block_create(first);
        if (!b.buffer) return nullptr;
        c->blocks[slot][0] = b;
        c->block_count[slot] = n = 1;
    }
    u32 i = c->current_block;
    // 256 is the largest uniform offset alignment Vulkan lets a device require. With
    // current_offset 300 the data starts at 512. The sum below is 64-bit, so a huge size cannot
    // wrap into a fit.
    u64 at = align_up_pow2(c->current_offset, 256);
    // The search only moves forward: space skipped at the end of a block stays unused until the
    // next frame, and every later block is still empty, so it starts at 0.
    while (i < n && c->blocks[slot][i].size < at + size) {
        i++;
        at = 0;
    }
    if (i == n) {
        if (n == GPU_UNIFORM_CHAIN_BLOCKS) {
            QV_LOG_ERROR("gpu", "gpu_upload_uniforms: uniform chain full (% blocks), % bytes dropped",
                         GPU_UNIFORM_CHAIN_BLOCKS, size);
            return nullptr;
        }
        u64 want = align_up_pow2(size, 256);
        // Doubles the last block unless the request needs more. After a 64 KiB block, 1000 bytes
        // give 128 KiB, while 300000 bytes give 300032, both subject to the cap below.
        u64 grown = 2ull * c->blocks[slot][n - 1].size;
        u64 block = want > grown ? want : grown;
        if (block > GPU_UNIFORM_MAX_BLOCK) block = GPU_UNIFORM_MAX_BLOCK;
        GpuVkUniformBlock b = {};
        // The cap may have cut the block below the request; b then stays empty and fails like a
        // refused creation.
        if (block >= want) b = gpu_vk_uniform_block_create((u32)block);
        if (!b.buffer) {
            QV_LOG_ERROR("gpu", "gpu_upload_uniforms: uniform block of % failed, % bytes dropped", block, size);
            return nullptr;
        }
        QV_LOG_INFO("gpu", "vulkan: uniform chain of frame slot % grows by %", slot, block);
        c->blocks[slot][n] = b;
        c->block_count[slot] = n + 1;
        at = 0;
    }
    // The position moves only on success, so after a failed large request a smaller one can still
    // use the current block.
    c->current_block = i;
    c->current_offset = (u32)(at + size);
    *block_out = i;
    *offset_out = (u32)at;
    return c->blocks[slot][i].cpu + at;
}

void gpu_upload_uniforms(GpuUniformRef* out, u32 size, void** cpu_out) {
    u32 block = 0, offset = 0;
    void* cpu = size ? gpu_vk_uniform_chain_alloc(size, &block, &offset) : nullptr;
    GpuDevice* d = gpu_vk_device();
    if (!cpu) {
        // A zeroed reference has size 0, which both lookups below reject.
        memset(out, 0, sizeof *out);
        *cpu_out = nullptr;
        return;
    }
    *out = {offset, size, d->frame_counter, block, 0};
    *cpu_out = cpu;
}

u32 gpu_vk_uniform_ref_buffer(const GpuUniformRef* ref, VkBuffer* buffer, u64* offset) {
    GpuDevice* d = gpu_vk_device();
    // A reference is good only in the frame that made it, since a later frame refills the same
    // blocks.
    if (!d || !ref->size || ref->frame != d->frame_counter || ref->block >= g_chain.block_count[d->slot]) return 0;
    *buffer = g_chain.blocks[d->slot][ref->block].buffer;
    *offset = ref->offset;
    return 1;
}

u64 gpu_vk_uniform_ref_address(const GpuUniformRef* ref) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !ref->size || ref->frame != d->frame_counter || ref->block >= g_chain.block_count[d->slot]) return 0;
    return g_chain.blocks[d->slot][ref->block].address + ref->offset;
}

// The GPU must have finished with every block, as Vulkan forbids destroying a buffer in use.
// Registered frame blocks are forgotten too.
void gpu_vk_uniforms_shutdown(GpuDevice* d) {
    UniformChain* c = &g_chain;
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
        for (u32 i = 0; i < c->block_count[s]; i++) {
            GpuVkUniformBlock* b = &c->blocks[s][i];
            gpu_memory_untrack_resource((u64)b->buffer);
            vkUnmapMemory(d->device, b->memory);
            vkDestroyBuffer(d->device, b->buffer, nullptr);
            vkFreeMemory(d->device, b->memory, nullptr);
        }
    u32 first = c->first_block_size;
    memset(c, 0, sizeof *c);
    c->first_block_size = first;
    memset(&g_frame_blocks, 0, sizeof g_frame_blocks);
}

// Frame uniform blocks.

static void frame_blocks_lock(GpuVkFrameBlocks* t) {
    u32 expected = 0;
    while (!__atomic_compare_exchange_n(&t->lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // A failed exchange stores the value it saw in expected; without this reset the next try
        // would match a held lock.
        expected = 0;
        __builtin_ia32_pause();
    }
}

// Registering an id again keeps its first size and offset. Writers take the lock, while readers
// rely on count alone.
void gpu_register_frame_uniform_block(u32 id, u32 size) {
    GpuVkFrameBlocks* t = &g_frame_blocks;
    frame_blocks_lock(t);
    u32 count = __atomic_load_n(&t->count, __ATOMIC_ACQUIRE);
    u32 found = GPU_FRAME_BLOCKS_MAX;
    for (u32 i = 0; i < count; i++)
        if (t->ids[i] == id) found = i;
    u64 rounded = ((u64)size + 15) / 16 * 16;  // 64-bit: a size near 4 GiB must not wrap to a fit
    if (found < GPU_FRAME_BLOCKS_MAX) {
        if (t->sizes[found] < size)
            QV_LOG_WARN("gpu",
                        "gpu_register_frame_uniform_block: block % grew from % to % bytes; larger values bind per draw",
                        fmt_arg_hex(id), t->sizes[found], size);
    } else if (count < GPU_FRAME_BLOCKS_MAX && t->used + rounded <= GPU_FRAME_BLOCKS_BYTES) {
        t->ids[count] = id;
        t->sizes[count] = size;
        t->offsets[count] = t->used;
        memset(&t->refs[count], 0, sizeof t->refs[count]);
        t->used += (u32)rounded;
        // Published last, with release order, so a reader that loads the new count also sees the
        // filled entry.
        __atomic_exchange_n(&t->count, count + 1, __ATOMIC_RELEASE);
    } else {
        QV_LOG_WARN("gpu", "gpu_register_frame_uniform_block: table full, block % binds per draw", fmt_arg_hex(id));
    }
    __atomic_exchange_n(&t->lock, 0u, __ATOMIC_RELEASE);
}

// Returns the table index of the block bound at a register, or 255 if there is none.
u32 gpu_vk_frame_block_index(GpuVkPipeline* pipeline, u32 slot) {
    GpuVkFrameBlocks* t = &g_frame_blocks;
    u32 count = __atomic_load_n(&t->count, __ATOMIC_ACQUIRE);
    // Registration only appends, so a changed count is what shows that the cached map is out of
    // date.
    if (count != pipeline->frame_block_count || !pipeline->frame_block_built) {
        memset(pipeline->frame_block_map, 0xFF, sizeof pipeline->frame_block_map);
        for (u32 r = 0; r < 32; r++) {
            u8 at = pipeline->layout.uniform_by_register[r];
            if (at == GPU_VK_NONE) continue;
            u32 id = pipeline->uniform_blocks.items[at].name_hash;
            // A name hash of 0 never matches, leaving the register at 255.
            for (u32 i = 0; id && i < count; i++)
                if (t->ids[i] == id) pipeline->frame_block_map[r] = (u8)i;
        }
        pipeline->frame_block_count = count;
        pipeline->frame_block_built = 1;
    }
    return slot < 32 ? pipeline->frame_block_map[slot] : 255;
}
