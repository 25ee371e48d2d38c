// Texture memory and descriptors: 64 MiB memory blocks in two block sizes with their prefetch
// thread, placed-or-own image creation, the shader-visible slot set and the view pools.
#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/internal/gpu_res.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// ---- Memory blocks ----

static VkDeviceMemory gpu_vk_create_texture_heap(void) {
    // Allocates one raw block and reports failure as a null handle, so gpu_vk_texture_heap_alloc
    // and the prefetch thread can share it. Nothing is tracked or registered here; that happens
    // when a block joins its class.
    GpuDevice* d = gpu_vk_device();
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = GPU_TEXTURE_HEAP_SIZE;
    ai.memoryTypeIndex = gpu_res()->memory_image;
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (vkAllocateMemory(d->device, &ai, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

static void gpu_vk_prefetch_proc(void* arg) {
    GpuVkHeapClass* c = (GpuVkHeapClass*)arg;
    os_thread_set_priority(0);
    // The single result the thread hands back. It is read after os_thread_join in
    // gpu_vk_texture_heap_collect, and the join makes the write visible without a lock. A failed
    // allocation leaves null here, and the consumer then allocates on its own.
    c->prefetched = gpu_vk_create_texture_heap();
}

// Starts allocating the next block in the background, so that a later texture need not wait for
// vkAllocateMemory. Takes a zero-based class index, while GpuPlacement.heap_class counts from 1.
void gpu_vk_texture_heap_prefetch(u32 class_index) {
    GpuVkHeapClass* c = &gpu_res()->classes[class_index];
    // One prefetch at a time per class. A class with no block yet gets none, so an unused block
    // size costs no memory, and a full class has no entry left to put one in.
    if (c->prefetch_pending || c->count == 0 || c->count == GPU_TEXTURE_HEAPS_PER_CLASS) return;
    u32 blocks = (u32)(GPU_TEXTURE_HEAP_SIZE / c->block_size);
    // Looks at the newest block alone. With 64 KiB blocks a 64 MiB heap has 1024 of them, so the
    // prefetch starts once 512 or fewer are free there.
    u32 free_blocks = (u32)oa_storage_report(&c->allocators[c->count - 1]);
    if (free_blocks > blocks / 2) return;
    c->prefetched = VK_NULL_HANDLE;
    c->prefetch_thread = os_thread_create(gpu_vk_prefetch_proc, c);
    // Leaving prefetch_pending at 0 makes this harmless: the next block is then created
    // synchronously, and a later call may try the thread again.
    if (!c->prefetch_thread) return;
    os_thread_set_name(c->prefetch_thread, "gpu-tex-heap");
    c->prefetch_pending = 1;
}

// Waits for a running prefetch and passes ownership of its memory to the caller, who must register
// or free it. Null means that no prefetch was pending or that its allocation failed.
static VkDeviceMemory gpu_vk_texture_heap_collect(GpuVkHeapClass* c) {
    if (!c->prefetch_pending) return VK_NULL_HANDLE;
    os_thread_join(c->prefetch_thread, 0);
    c->prefetch_thread = nullptr;
    c->prefetch_pending = 0;
    VkDeviceMemory m = c->prefetched;
    c->prefetched = VK_NULL_HANDLE;
    return m;
}

// Finds room for a run of blocks: first in the existing heaps in order, then in a new one taken
// from the prefetch or allocated on the spot. Returns 1 with *out filled, or 0 with *out
// untouched.
u32 gpu_vk_texture_heap_alloc(u32 heap_class, u32 blocks, GpuPlacement* out) {
    GpuResources* s = gpu_res();
    GpuVkHeapClass* c = &s->classes[heap_class - 1];
    for (u32 i = 0; i < c->count; i++) {
        u64 a = oa_alloc(&c->allocators[i], blocks);
        if (a == QV_OA_INVALID) continue;
        *out = {heap_class, i, a};
        gpu_vk_texture_heap_prefetch(heap_class - 1);
        return 1;
    }
    // Checked before collecting, because the collected memory is stored at heaps[count] and needs
    // a free entry.
    if (c->count == GPU_TEXTURE_HEAPS_PER_CLASS) return 0;
    VkDeviceMemory m = gpu_vk_texture_heap_collect(c);
    // Covers both a class without a prefetch and a prefetch whose allocation failed, so a
    // background failure gets a second try here.
    if (!m) m = gpu_vk_create_texture_heap();
    if (!m) {
        QV_LOG_ERROR("gpu", "vulkan: texture heap % of % failed", c->count, fmt_arg_size(GPU_TEXTURE_HEAP_SIZE));
        return 0;
    }
    u32 n = (u32)(GPU_TEXTURE_HEAP_SIZE / c->block_size);
    // The memory handle is the tracking key; gpu_vk_slots_shutdown untracks the block by the same
    // value.
    gpu_memory_track((u64)m, "texture_heap", GPU_MEMORY_TEXTURE, GPU_TEXTURE_HEAP_SIZE, nullptr, 0);
    c->heaps[c->count] = m;
    oa_init(&c->allocators[c->count], n, n, &s->allocator);
    // The heap is counted before the first allocation from it, so it stays available to later
    // requests even if this one does not fit.
    u32 index = c->count++;
    u64 a = oa_alloc(&c->allocators[index], blocks);
    if (a == QV_OA_INVALID) return 0;
    *out = {heap_class, index, a};
    gpu_vk_texture_heap_prefetch(heap_class - 1);
    return 1;
}

void gpu_vk_free_placement(GpuPlacement p) {
    // heap_class 0 marks a texture that is not placed, which is what a zeroed GpuPlacement says.
    // That is why classes are stored as index plus one.
    if (!p.heap_class) return;
    oa_free(&gpu_res()->classes[p.heap_class - 1].allocators[p.heap_index], p.allocation);
}

// Hands the image and its backing to the retire queue instead of destroying them here, then clears
// the caller's copies so that they no longer refer to retired objects. A texture has either memory
// of its own or a placement, and both are passed on without testing which.
void gpu_vk_release_placed(VkImage* image, VkDeviceMemory* memory, GpuPlacement* placement) {
    gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)*image, 0);
    gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)*memory, 0);
    gpu_vk_retire_placement(*placement);
    *image = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    *placement = {};
}

// Small textures take 4 KiB blocks: those whose most detailed level spans at most 16 tiles of
// 4 KiB. Elements are pixels, or 4x4 blocks of a block-compressed format; mips and layers do not
// count. The tile shapes are the standard 64 KiB swizzle's, scaled to 4 KiB.
u32 gpu_vk_small_resource_fits(const VkImageCreateInfo* ci) {
    if (ci->samples != VK_SAMPLE_COUNT_1_BIT) return 0;
    if (ci->imageType != VK_IMAGE_TYPE_2D && ci->imageType != VK_IMAGE_TYPE_3D) return 0;
    // Nonzero for the block-compressed formats it lists; the extents are then counted in 4x4
    // blocks, rounded up, so a 5 pixel wide image is 2 elements wide.
    u32 block = gpu_vk_bc_block_bytes(ci->format);
    u32 element = block ? block : gpu_vk_format_bytes(ci->format);
    u64 w = block ? (ci->extent.width + 3) / 4 : ci->extent.width;
    u64 h = block ? (ci->extent.height + 3) / 4 : ci->extent.height;
    u64 depth = ci->imageType == VK_IMAGE_TYPE_3D ? ci->extent.depth : 1;
    // Both tables are indexed by the log2 of the element size. Each 2D row covers 4096 bytes:
    // 64x64 at 1 byte, 32x32 at 4 bytes, 16x16 at 16 bytes.
    static const u32 tiles_2d[5][2] = {{64, 64}, {64, 32}, {32, 32}, {32, 16}, {16, 16}};
    static const u32 tiles_3d[5][3] = {{16, 16, 16}, {16, 16, 8}, {16, 8, 8}, {8, 8, 8}, {8, 8, 4}};
    u32 k = 0;
    while (k < 5 && (1u << k) != element) k++;  // element sizes 1, 2, 4, 8 and 16 bytes
    // Any other element size, including the 0 that gpu_vk_format_bytes gives for a format it does
    // not know, sends the texture to the 64 KiB class.
    if (k == 5) return 0;
    u32 tw = ci->imageType == VK_IMAGE_TYPE_3D ? tiles_3d[k][0] : tiles_2d[k][0];
    u32 th = ci->imageType == VK_IMAGE_TYPE_3D ? tiles_3d[k][1] : tiles_2d[k][1];
    u32 td = ci->imageType == VK_IMAGE_TYPE_3D ? tiles_3d[k][2] : 1;
    // Each axis rounds up to whole tiles. A 128x128 image of 4-byte pixels needs 4 * 4 = 16 tiles
    // and fits; at 129x128 it needs 5 * 4 = 20 and does not.
    u64 tiles = ((w + tw - 1) / tw) * ((h + th - 1) / th) * ((depth + td - 1) / td);
    return tiles <= 16;
}

// Tests a description against the device's limits before vkCreateImage sees it, since exceeding
// them is invalid usage in Vulkan and need not come back as an error code. The name is used for
// the log line alone.
u32 gpu_vk_image_fits(const VkImageCreateInfo* ci, const char* name) {
    GpuDevice* d = gpu_vk_device();
    VkImageFormatProperties fp = {};
    VkResult r = vkGetPhysicalDeviceImageFormatProperties(d->physical, ci->format, ci->imageType, ci->tiling, ci->usage,
                                                          ci->flags, &fp);
    // The longest side sets the length of the mip chain: for 256 the loop stops at 9 levels, 256
    // down to 1. The bound of 32 keeps the shift within the width of a u32.
    u32 largest = ci->extent.width > ci->extent.height ? ci->extent.width : ci->extent.height;
    if (ci->extent.depth > largest) largest = ci->extent.depth;
    u32 chain = 1;
    while (chain < 32 && (largest >> chain)) chain++;
    u32 fits = r == VK_SUCCESS && ci->extent.width <= fp.maxExtent.width && ci->extent.height <= fp.maxExtent.height &&
               ci->extent.depth <= fp.maxExtent.depth && ci->mipLevels <= fp.maxMipLevels && ci->mipLevels <= chain &&
               ci->arrayLayers <= fp.maxArrayLayers && (fp.sampleCounts & ci->samples);
    // Attachments must also fit the framebuffer limits, which Vulkan reports separately from the
    // per-format image limits.
    if (fits && (ci->usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d->physical, &p);
        fits = ci->extent.width <= p.limits.maxFramebufferWidth && ci->extent.height <= p.limits.maxFramebufferHeight &&
               ci->arrayLayers <= p.limits.maxFramebufferLayers;
    }
    if (!fits)
        QV_LOG_ERROR("gpu", "%: the device makes no %x%x% image of % levels, % layers and % samples in format %", name,
                     ci->extent.width, ci->extent.height, ci->extent.depth, ci->mipLevels, ci->arrayLayers,
                     (u32)ci->samples, (u32)ci->format);
    return fits;
}

// Creates the image and binds memory to it: a range of a shared block when it qualifies, otherwise
// an allocation of its own. On success exactly one of *memory and *placement is set, and that
// tells the release path what to give back.
VkResult gpu_vk_create_texture_resource(const VkImageCreateInfo* desc, VkImage* image, VkDeviceMemory* memory,
                                        GpuPlacement* placement) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* s = gpu_res();
    if (!gpu_vk_image_fits(desc, "vkCreateImage")) return VK_ERROR_FORMAT_NOT_SUPPORTED;
    // gpu_vk_share_image edits a copy, so the caller's description stays as it was. The checks and
    // both vkCreateImage calls below use the edited one.
    VkImageCreateInfo shared = *desc;
    gpu_vk_share_image(&shared);
    const VkImageCreateInfo* ci = &shared;
    *placement = {};
    *memory = VK_NULL_HANDLE;
    VkResult r = vkCreateImage(d->device, ci, nullptr, image);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, *image, &req);
    // Attachments, storage images and multisampled images get memory of their own; the rest share
    // the blocks when the driver's alignment and memory type allow it and the image is at most 32 MiB.
    u32 attachment = (ci->usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                   VK_IMAGE_USAGE_STORAGE_BIT)) != 0;
    // The 32 MiB cap is half a block, so a qualifying image can fit a fresh heap. The type mask
    // test is needed because the blocks come from one memory type, chosen at init with a small
    // probe image.
    u32 placeable = !attachment && ci->samples == VK_SAMPLE_COUNT_1_BIT && req.size <= (32ull << 20) &&
                    (req.memoryTypeBits & (1u << s->memory_image));
    if (placeable) {
        // Class 1 has 4 KiB blocks and class 2 has 64 KiB blocks. A small texture whose driver
        // alignment exceeds 4096 moves to class 2.
        u32 heap_class = gpu_vk_small_resource_fits(ci) && req.alignment <= 4096 ? 1 : 2;
        u32 block = s->classes[heap_class - 1].block_size;
        // Offsets are multiples of the block size, so any alignment up to that size is met without
        // padding. The size rounds up: 70000 bytes take two 64 KiB blocks.
        if (req.alignment <= block &&
            gpu_vk_texture_heap_alloc(heap_class, (u32)((req.size + block - 1) / block), placement)) {
            GpuVkHeapClass* c = &s->classes[heap_class - 1];
            // The allocator counts in blocks, Vulkan in bytes: block 3 of class 2 starts at
            // 196608. Widening to u64 comes before the multiplication.
            u64 offset = (u64)oa_allocation_offset(placement->allocation) * block;
            r = vkBindImageMemory(d->device, *image, c->heaps[placement->heap_index], offset);
            if (r == VK_SUCCESS) return VK_SUCCESS;
            // Returned at once rather than retired, because no GPU work has used this range for
            // the image.
            gpu_vk_free_placement(*placement);
            *placement = {};
            QV_LOG_WARN("gpu", "vulkan: placed texture failed (0x%), falling back to own memory", fmt_arg_hex((u32)r));
            // An image is bound once: a failed bind leaves it unusable, so make it again.
            vkDestroyImage(d->device, *image, nullptr);
            r = vkCreateImage(d->device, ci, nullptr, image);
            if (r != VK_SUCCESS) return r;
        }
    }
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gpu_res_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // ~0u means no device-local type suits the image; any type the driver accepts is then taken,
    // so creation can still succeed in slower memory.
    if (ai.memoryTypeIndex == ~0u) ai.memoryTypeIndex = gpu_res_memory_type(req.memoryTypeBits, 0);
    r = vkAllocateMemory(d->device, &ai, nullptr, memory);
    if (r == VK_SUCCESS) r = vkBindImageMemory(d->device, *image, *memory, 0);
    // Covers a failed allocation and a failed bind alike. The caller gets null handles and the
    // error code, with nothing left to release.
    if (r != VK_SUCCESS) {
        vkDestroyImage(d->device, *image, nullptr);
        if (*memory) vkFreeMemory(d->device, *memory, nullptr);
        *image = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
    }
    return r;
}

// ---- Views ----

VkImageView gpu_vk_image_view(VkImage image, VkFormat format, VkImageViewType type, u32 aspect, u32 first_mip, u32 mips,
                              u32 layers) {
    // The zeroed structure supplies the rest: the identity component mapping and a base array
    // layer of 0, so the view starts at the first layer.
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = type;
    vi.format = format;
    vi.subresourceRange.aspectMask = aspect;
    vi.subresourceRange.baseMipLevel = first_mip;
    vi.subresourceRange.levelCount = mips;
    vi.subresourceRange.layerCount = layers;
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(gpu_vk_device()->device, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
    return v;
}

// Acquire ordering keeps the pool accesses that follow from moving ahead of taking the lock. The
// lock is not recursive: taking it twice on one thread spins forever.
static void gpu_vk_spin_lock(i32* lock) {
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
}

static void gpu_vk_spin_unlock(i32* lock) {
    // The release store publishes the changes made under the lock to the next thread that acquires
    // it.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Stores the view in a pool and returns its index, preferring freed indices, then unused entries
// of existing pages, then a new page. On success the pool owns the view and gpu_vk_view_pool_free
// destroys it; on -1 the view remains the caller's.
i32 gpu_vk_view_pool_alloc(u32 pool, VkImageView view) {
    GpuVkViewPool* p = &gpu_res()->views[pool];
    GpuResources* s = gpu_res();
    gpu_vk_spin_lock(&p->lock);
    i32 index = -1;
    if (p->free_count) {
        // The free list is a stack cut into chunks of the same size as the view pages, so the
        // index freed last is reused first.
        u32 k = --p->free_count;
        index = (i32)p->free_pages[k / GPU_VIEW_POOL_PAGE][k % GPU_VIEW_POOL_PAGE];
    } else if (p->next / GPU_VIEW_POOL_PAGE < p->page_count) {
        index = (i32)p->next++;
    } else if (p->page_count < GPU_VIEW_POOL_PAGES) {
        VkImageView* page =
            (VkImageView*)s->allocator.alloc(s->allocator.user, sizeof(VkImageView) * GPU_VIEW_POOL_PAGE, 16, 1);
        u32* chunk = (u32*)s->allocator.alloc(s->allocator.user, sizeof(u32) * GPU_VIEW_POOL_PAGE, 16, 0);
        // A page counts only together with its free-list chunk. This keeps the free list as large
        // as the pool, so gpu_vk_view_pool_free needs no allocation. Existing pages stay where
        // they are when the pool grows.
        if (page && chunk) {
            p->pages[p->page_count] = page;
            p->free_pages[p->page_count] = chunk;
            p->page_count++;
            index = (i32)p->next++;
        }
    }
    if (index >= 0) p->pages[index / GPU_VIEW_POOL_PAGE][index % GPU_VIEW_POOL_PAGE] = view;
    // Copied under the lock so that the message below can be logged after it is released.
    u32 pages = p->page_count;
    gpu_vk_spin_unlock(&p->lock);
    if (index < 0)
        QV_LOG_ERROR("gpu", "vulkan: no % view free in % pages: views are leaking, or the device refused a new page",
                     p->name, pages);
    return index;
}

VkImageView gpu_vk_view_pool_handle(u32 pool, i32 index) {
    GpuVkViewPool* p = &gpu_res()->views[pool];
    // The -1 of a failed gpu_vk_view_pool_alloc may be passed straight in and yields a null view.
    if (index < 0) return VK_NULL_HANDLE;
    return p->pages[index / GPU_VIEW_POOL_PAGE][index % GPU_VIEW_POOL_PAGE];
}

VkImageView gpu_vk_rtv_handle(i32 index) {
    return gpu_vk_view_pool_handle(GPU_VIEW_POOL_RTV, index);
}

VkImageView gpu_vk_dsv_handle(i32 index) {
    return gpu_vk_view_pool_handle(GPU_VIEW_POOL_DSV, index);
}

void gpu_vk_view_pool_init(u32 pool, const char* name) {
    GpuVkViewPool* p = &gpu_res()->views[pool];
    *p = {};
    p->name = name;
}

// Destroys every view still held and drops the pages; the free-list chunks go with the backend's
// allocator.
void gpu_vk_view_pool_release(u32 pool) {
    GpuVkViewPool* p = &gpu_res()->views[pool];
    // next is the high-water mark of indices handed out. Entries freed earlier hold null and are
    // skipped, so no view is destroyed twice.
    for (u32 i = 0; i < p->next; i++) {
        VkImageView v = p->pages[i / GPU_VIEW_POOL_PAGE][i % GPU_VIEW_POOL_PAGE];
        if (v) vkDestroyImageView(gpu_vk_device()->device, v, nullptr);
    }
    p->page_count = 0;
}

// Destroys the view immediately, so the GPU must be done with it before the call. An index may be
// freed once per allocation; a second free would list it twice and hand it to two owners.
void gpu_vk_view_pool_free(u32 pool, i32 index) {
    if (index < 0) return;
    GpuVkViewPool* p = &gpu_res()->views[pool];
    gpu_vk_spin_lock(&p->lock);
    VkImageView* v = &p->pages[index / GPU_VIEW_POOL_PAGE][index % GPU_VIEW_POOL_PAGE];
    if (*v) vkDestroyImageView(gpu_vk_device()->device, *v, nullptr);
    *v = VK_NULL_HANDLE;
    u32 k = p->free_count++;
    p->free_pages[k / GPU_VIEW_POOL_PAGE][k % GPU_VIEW_POOL_PAGE] = (u32)index;
    gpu_vk_spin_unlock(&p->lock);
}

// ---- Shader-visible slots ----

u32 gpu_vk_srv_slot_alloc(void) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    // Runs when neither a freed slot nor a never-used one remains, so the wait for the GPU is
    // limited to a full set.
    if (!s->slot_free_count && s->slot_next >= s->slot_count) {
        // Released slots come back once the frames submitted so far have finished; a GPU that
        // never gets there loses the device at the fence deadline rather than hanging here.
        gpu_vk_wait_fence(d, d->last_signaled);
        gpu_vk_retire_process_slots(0);
    }
    // Recycled slots go first, so slot_next grows only while the free list is empty.
    if (s->slot_free_count) return s->slot_free[--s->slot_free_count];
    QV_ASSERTF(s->slot_next < s->slot_count,
               "vulkan: all % shader-visible texture slots are in use; raise QvAppConfig.max_textures or "
               "max_render_targets",
               s->slot_count);
    return s->slot_next++;
}

// The slot in use goes back once the frames that may read it have completed; a fresh one takes
// its place, so a view written there never changes under a frame still in flight.
void gpu_vk_srv_slot_replace(u32* slot) {
    gpu_vk_retire(GPU_RETIRE_SLOT, 0, *slot);
    *slot = gpu_vk_srv_slot_alloc();
}

void gpu_vk_slot_write(u32 slot, VkImageView view) {
    GpuResources* s = gpu_res();
    // A CPU-side record of what each slot shows, kept in step with the descriptor set.
    s->slot_views[slot] = view;
    VkDescriptorImageInfo ii = {};
    ii.imageView = view;
    // The descriptor promises this layout, so the image has to be in it whenever a shader samples
    // the slot.
    ii.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet w = {};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = s->slot_set;
    w.dstBinding = GPU_SLOT_BINDING;
    // The slot number is the array index in the single large binding, so one set serves all
    // textures without rebinding.
    w.dstArrayElement = slot;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(gpu_vk_device()->device, 1, &w, 0, nullptr);
}

// Builds the slot set, picks the memory type for the texture blocks and prepares the two view
// pools. It has to succeed before the texture, slot and view functions above are used.
VkResult gpu_vk_slots_init(GpuDevice* d, const GpuInitDesc* desc) {
    GpuResources* s = gpu_res();
    VkPhysicalDeviceDescriptorIndexingProperties dip = {};
    dip.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_PROPERTIES;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &dip;
    vkGetPhysicalDeviceProperties2(d->physical, &p2);
    u32 textures = desc->max_textures ? desc->max_textures : GPU_DEFAULT_MAX_TEXTURES;
    u32 targets = desc->max_render_targets ? desc->max_render_targets : GPU_DEFAULT_MAX_RENDER_TARGETS;
    // Twelve slots are reserved per render target, with a floor of 65536. 60000 textures and 1000
    // targets give 72000, while 4096 textures and 1000 targets give 16096 and are raised to 65536.
    u32 want = textures + 12 * targets > 65536 ? textures + 12 * targets : 65536;
    // The update-after-bind limits apply because the binding uses that flag. The lower of the
    // per-set and per-stage limits caps the count, which may end up below what was asked for.
    u32 limit = dip.maxDescriptorSetUpdateAfterBindSampledImages < dip.maxPerStageDescriptorUpdateAfterBindSampledImages
                    ? dip.maxDescriptorSetUpdateAfterBindSampledImages
                    : dip.maxPerStageDescriptorUpdateAfterBindSampledImages;
    s->slot_count = want < limit ? want : limit;
    // One entry per slot, so the free list has room even if every slot is released.
    s->slot_free = (u32*)s->allocator.alloc(s->allocator.user, sizeof(u32) * (u64)s->slot_count, 16, 0);
    s->slot_views =
        (VkImageView*)s->allocator.alloc(s->allocator.user, sizeof(VkImageView) * (u64)s->slot_count, 16, 0);
    memset(s->slot_views, 0, sizeof(VkImageView) * (u64)s->slot_count);

    VkDescriptorSetLayoutBinding b = {};
    b.binding = GPU_SLOT_BINDING;
    b.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    b.descriptorCount = s->slot_count;
    b.stageFlags = VK_SHADER_STAGE_ALL;
    // Update-after-bind allows slots to be written after the set is bound to a command buffer;
    // partially-bound allows slots that no shader uses to hold no valid view.
    VkDescriptorBindingFlags flags =
        VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    VkDescriptorSetLayoutBindingFlagsCreateInfo bf = {};
    bf.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
    bf.bindingCount = 1;
    bf.pBindingFlags = &flags;
    VkDescriptorSetLayoutCreateInfo li = {};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.pNext = &bf;
    // Vulkan requires this flag on a layout with an update-after-bind binding, and the matching
    // flag on the pool its set comes from.
    li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
    li.bindingCount = 1;
    li.pBindings = &b;
    VkResult r = vkCreateDescriptorSetLayout(d->device, &li, nullptr, &s->slot_layout);
    if (r != VK_SUCCESS) return r;
    VkDescriptorPoolSize ps = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, s->slot_count};
    VkDescriptorPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    r = vkCreateDescriptorPool(d->device, &pi, nullptr, &s->slot_pool);
    if (r != VK_SUCCESS) return r;
    VkDescriptorSetAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = s->slot_pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &s->slot_layout;
    r = vkAllocateDescriptorSets(d->device, &ai, &s->slot_set);
    if (r != VK_SUCCESS) return r;

    // The memory type of the blocks: device-local and able to hold an optimally tiled image.
    VkImageCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {4, 4, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // A throwaway image that exists to obtain memoryTypeBits; no memory is bound to it. Textures
    // whose own bits exclude the chosen type are kept out of the blocks by
    // gpu_vk_create_texture_resource.
    VkImage probe;
    r = vkCreateImage(d->device, &ci, nullptr, &probe);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, probe, &req);
    vkDestroyImage(d->device, probe, nullptr);
    s->memory_image = gpu_res_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (s->memory_image == ~0u) s->memory_image = gpu_res_memory_type(req.memoryTypeBits, 0);
    // Index 0 is heap_class 1 and index 1 is heap_class 2. The sizes must be set before the first
    // placement, which divides by them.
    s->classes[0].block_size = 4096;
    s->classes[1].block_size = 65536;
    gpu_vk_view_pool_init(GPU_VIEW_POOL_RTV, "rtv");
    gpu_vk_view_pool_init(GPU_VIEW_POOL_DSV, "dsv");
    return VK_SUCCESS;
}

void gpu_vk_slots_shutdown(GpuDevice* d) {
    GpuResources* s = gpu_res();
    for (u32 c = 0; c < 2; c++) {
        GpuVkHeapClass* hc = &s->classes[c];
        // Joins a running prefetch before anything else, so the thread cannot write into the class
        // later. Its block never reached heaps and was never tracked, so it is freed here without
        // untracking.
        VkDeviceMemory m = gpu_vk_texture_heap_collect(hc);
        if (m) vkFreeMemory(d->device, m, nullptr);
        for (u32 i = 0; i < hc->count; i++) {
            gpu_memory_untrack_resource((u64)hc->heaps[i]);
            vkFreeMemory(d->device, hc->heaps[i], nullptr);
        }
        hc->count = 0;
    }
    gpu_vk_view_pool_release(GPU_VIEW_POOL_RTV);
    gpu_vk_view_pool_release(GPU_VIEW_POOL_DSV);
    // Destroying the pool also frees the slot set allocated from it, so the set needs no call of
    // its own.
    if (s->slot_pool) vkDestroyDescriptorPool(d->device, s->slot_pool, nullptr);
    if (s->slot_layout) vkDestroyDescriptorSetLayout(d->device, s->slot_layout, nullptr);
}

// ---- Handles ----

void* gpu_vk_get(HandleArray* a, u64 handle, u32 item_size) {
    // An array that has never grown has no slots yet, so every handle looked up in it gives null.
    if (!a->slots) return nullptr;
    return handle_array_get(a->slots, a->items, handle, a->slot_count, item_size);
}

u64 gpu_vk_add(HandleArray* a, const void* item, u32 item_size) {
    // Growth may replace the items storage, so a pointer obtained from gpu_vk_get must not be kept
    // across an add to the same array.
    if (!handle_array_has_room(a))
        handle_array_grow(&gpu_res()->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, item_size);
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            item, item_size);
}

void gpu_vk_remove(HandleArray* a, u64 handle, u32 item_size) {
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count, item_size,
                        handle);
}

// This and the next two lookups fix the array and the item size together. The size has to match
// the one used when adding, since items are found by stride.
GpuVkBuffer* gpu_vk_buffer(GpuBuffer h) {
    return (GpuVkBuffer*)gpu_vk_get(&gpu_res()->buffers, h, sizeof(GpuVkBuffer));
}

GpuVkTexture* gpu_vk_texture(GpuTexture h) {
    return (GpuVkTexture*)gpu_vk_get(&gpu_res()->textures, h, sizeof(GpuVkTexture));
}

GpuVkRenderTarget* gpu_vk_render_target(GpuRenderTarget h) {
    return (GpuVkRenderTarget*)gpu_vk_get(&gpu_res()->targets, h, sizeof(GpuVkRenderTarget));
}

// ---- Formats ----

struct GpuFormatRow {
    VkFormat vk;
    u32 bytes;
    u32 dxgi;
};

// Each engine format's Vulkan format, bytes per pixel and DXGI_FORMAT number (what tools and
// files that exchange formats with Direct3D programs name it by).
static const GpuFormatRow gpu_format_rows[GPU_TEXTURE_FORMAT_COUNT] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 4, 28},
    {VK_FORMAT_R8G8B8A8_SRGB, 4, 29},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 8, 10},
    {VK_FORMAT_R16G16_SFLOAT, 4, 34},
    {VK_FORMAT_R16_SFLOAT, 2, 54},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 24},
    {VK_FORMAT_R32_SFLOAT, 4, 41},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 16, 2},
    {VK_FORMAT_R32G32_SFLOAT, 8, 16},
    {VK_FORMAT_R8_UNORM, 1, 61},
    {VK_FORMAT_R16_UINT, 2, 57},
    {VK_FORMAT_R16_UNORM, 2, 56},
    {VK_FORMAT_R16G16B16A16_UNORM, 8, 11},
    {VK_FORMAT_R32_UINT, 4, 42},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, 26},
    {VK_FORMAT_R8G8_UNORM, 2, 49},
};

// The engine format is the row number, so the table must stay in the order of the format values.
// Out-of-range values fall back to 8-bit RGBA.
VkFormat gpu_vk_texture_format(u32 format) {
    return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_format_rows[format].vk : VK_FORMAT_R8G8B8A8_UNORM;
}

// Returns 0 for an unknown format, which lets a caller detect it; gpu_texture_format_pixel_bytes
// returns 4 instead, in line with the RGBA8 fallback of gpu_vk_texture_format.
u32 gpu_texture_format_bytes(u32 format) {
    return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_format_rows[format].bytes : 0;
}

u32 gpu_texture_format_dxgi(u32 format) {
    return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_format_rows[format].dxgi : gpu_format_rows[0].dxgi;
}

u32 gpu_texture_format_pixel_bytes(u32 format) {
    return format < GPU_TEXTURE_FORMAT_COUNT ? gpu_format_rows[format].bytes : 4;
}

VkFormat gpu_vk_depth_format(u32 format) {
    switch (format) {
        case GPU_DEPTH_FORMAT_D16_UNORM:
            return VK_FORMAT_D16_UNORM;
        case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT:
            return VK_FORMAT_D24_UNORM_S8_UINT;
        case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT:
            return VK_FORMAT_D32_SFLOAT_S8_UINT;
        // Takes in plain 32-bit float depth and any unrecognised value, so the result is always a
        // usable depth format without stencil.
        default:
            return VK_FORMAT_D32_SFLOAT;
    }
}

// Works from the Vulkan format: the engine table first, then formats that have no row there.
// Block-compressed formats give 0 here, as their size belongs to a 4x4 block and comes from
// gpu_vk_bc_block_bytes.
u32 gpu_vk_format_bytes(VkFormat format) {
    for (const GpuFormatRow& r : gpu_format_rows)
        if (r.vk == format) return r.bytes;
    switch (format) {
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_SRGB:
        case VK_FORMAT_D32_SFLOAT:
        case VK_FORMAT_R32_SINT:
            return 4;
        case VK_FORMAT_D16_UNORM:
            return 2;
        case VK_FORMAT_R8_UINT:
            return 1;
        default:
            return 0;
    }
}

// Bytes per 4x4 block, or 0 for a format not listed. A 256x256 BC1 level is 64 * 64 blocks of 8
// bytes, 32768 in all; the same level in BC7 takes 65536.
u32 gpu_vk_bc_block_bytes(VkFormat format) {
    switch (format) {
        case VK_FORMAT_BC1_RGBA_UNORM_BLOCK:
        case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
        case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
        case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
            return 8;
        case VK_FORMAT_BC2_UNORM_BLOCK:
        case VK_FORMAT_BC3_UNORM_BLOCK:
        case VK_FORMAT_BC5_UNORM_BLOCK:
        case VK_FORMAT_BC5_SNORM_BLOCK:
        case VK_FORMAT_BC7_UNORM_BLOCK:
        case VK_FORMAT_BC7_SRGB_BLOCK:
            return 16;
        default:
            return 0;
    }
}
