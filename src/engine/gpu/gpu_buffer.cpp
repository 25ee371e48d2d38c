// Buffers: creation in the four usages, updates and true appends, growth inside the reserve (tiles
// bound into a sparse buffer, host regions behind a fixed mapping, or a copy into a larger
// buffer), copies between buffers, destruction, the binding the draw code reads, and the CPU
// repacking of arrays into GPU layouts.
#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/internal/gpu_res.h"
#include "lib/fmt.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static const char* gpu_label(const GpuVkBuffer* b) {
    return b->label[0] ? b->label : "unlabeled";
}

u32 gpu_vk_copy_into_buffer(VkCommandBuffer cmd, GpuBuffer dst, u64 dst_offset, VkBuffer src, u64 src_offset,
                            u64 size) {
    GpuVkBuffer* b = gpu_vk_buffer(dst);
    if (!b || !b->buffer) {
        QV_LOG_ERROR("gpu", "gpu_staged_buffer_flush: invalid buffer handle");
        return 0;
    }
    u32 frame = cmd == gpu_vk_frame_cmd();
    u32 suspended = frame ? gpu_vk_pass_suspend() : 0;
    if (frame) gpu_vk_transition(b, GPU_USE_COPY_DEST);
    VkBufferCopy region = {src_offset, dst_offset, size};
    vkCmdCopyBuffer(cmd, src, b->buffer, 1, &region);
    if (frame) {
        gpu_vk_transition(b, b->usage == GPU_BUFFER_GPU_WRITE ? GPU_USE_STORAGE_WRITE : GPU_USE_SHADER_READ);
    } else {
        // Lists outside the frame start, and the frame waits, behind full barriers: the copy is settled.
        b->use = GPU_USE_NONE;
    }
    if (suspended) gpu_vk_pass_resume();
    return 1;
}

u32 gpu_vk_write_device(GpuBuffer dst, u64 offset, const void* data, u32 size) {
    GpuResources* s = gpu_res();
    GpuDevice* d = gpu_vk_device();
    GpuVkStaging st;
    if (d->in_frame) {
        // The frame slot's staging arena first; past it, the upload ring (or a dedicated buffer),
        // which the frame's submission gives back.
        u64 at = 0;
        if (gpu_vk_frame_alloc(1, size, &at)) {
            memcpy(s->staging.cpu + at, data, size);
            return gpu_vk_copy_into_buffer(gpu_vk_frame_cmd(), dst, offset, s->staging.buffer, at, size)
                       ? GPU_VK_WRITE_DONE
                       : GPU_VK_WRITE_NO_BUFFER;
        }
        if (!gpu_vk_staging_alloc(size, &st, 2)) return GPU_VK_WRITE_NO_STAGING;
        memcpy(st.cpu, data, size);
        u32 done = gpu_vk_copy_into_buffer(gpu_vk_frame_cmd(), dst, offset, st.buffer, st.offset, size);
        gpu_vk_staging_release(&st);
        return done ? GPU_VK_WRITE_DONE : GPU_VK_WRITE_NO_BUFFER;
    }
    if (!gpu_vk_staging_alloc(size, &st, 1)) return GPU_VK_WRITE_NO_STAGING;
    memcpy(st.cpu, data, size);
    VkCommandBuffer cmd = gpu_vk_buffer_batch_list();
    if (!cmd) {
        gpu_vk_staging_release(&st);
        return GPU_VK_WRITE_NO_LIST;
    }
    u32 done = gpu_vk_copy_into_buffer(cmd, dst, offset, st.buffer, st.offset, size);
    if (!st.ring_position) {
        gpu_vk_submit_buffer_batch();
        gpu_vk_staging_release(&st);
    } else if (s->batch.pending_bytes >= s->ring.size / 4) {
        gpu_vk_submit_buffer_batch();
    }
    return done ? GPU_VK_WRITE_DONE : GPU_VK_WRITE_NO_BUFFER;
}

// A new device buffer's first contents, copied on the upload context from staging of its own:
// creation never touches the frame's list, so it may run inside a pass. Later work on the queue
// sees the data; creation does not wait.
static u32 gpu_vk_create_upload(GpuVkBuffer* b, const void* data, u32 size) {
    // The frame waits for the upload context's value: the copy is settled for any later use.
    b->use = GPU_USE_NONE;
    return gpu_vk_upload_context_fill(b->buffer, data, size, 0, "gpu_make_buffer");
}

// This frame's block of a CPU-written buffer, taken at its first write in the frame.
static u8* gpu_vk_cpu_block(GpuVkBuffer* b, const char* name) {
    GpuResources* s = gpu_res();
    u64 frame = gpu_get_frame_index();
    if (b->block_frame != frame) {
        u64 at = 0;
        if (!gpu_vk_frame_alloc(0, b->size, &at)) {
            QV_LOG_ERROR("gpu", "%: the frame's dynamic arena cannot take % more bytes", name, b->size);
            return nullptr;
        }
        b->current_offset = at;
        b->block_frame = frame;
    }
    return s->dynamic.cpu + b->current_offset;
}

// A growable device buffer: a sparse buffer over the whole reserve with tiles bound for its size.
static VkResult gpu_vk_tiled_make(GpuVkBuffer* b) {
    VkResult r = gpu_vk_tiled_buffer(b->capacity, &b->buffer);
    if (r != VK_SUCCESS) return r;
    GpuVkBufferReserve* rv = b->reserve;
    u32 runs = gpu_vk_tile_pool_alloc(rv, b->size / GPU_TILE_BYTES, 0);
    if (runs && gpu_vk_map_buffer_tiles(b->buffer, rv->runs, runs)) return VK_SUCCESS;
    // The tiles go back with the reserve, once a binding that may have started is done.
    gpu_vk_release_resource(b->buffer, VK_NULL_HANDLE);
    b->buffer = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

void gpu_vk_release_resource(VkBuffer buffer, VkDeviceMemory memory) {
    gpu_vk_retire(GPU_RETIRE_BUFFER, (u64)buffer, 0);
    gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)memory, 0);
}

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc) {
    if (!gpu_vk_device() || !desc) return 0;
    GpuBuffer h = gpu_vk_make_buffer(desc, 0);
    if (h && desc->data) gpu_frame_stats_upload(desc->size);
    return h;
}

GpuBuffer gpu_vk_make_buffer(const GpuBufferDesc* desc, u32 cpu_cached) {
    const HandleArray* live = &gpu_res()->buffers;
    if (live->count >= live->max_capacity) {
        QV_LOG_ERROR("gpu", "gpu_make_buffer: % buffers live, the most the device was made for; '%' refused",
                     live->count, desc->label ? desc->label : "?");
        return 0;
    }
    GpuVkBuffer b = {};
    b.type = desc->type;
    b.usage = desc->usage;
    b.size = desc->size;
    b.stride = desc->stride;
    b.cpu_cached = cpu_cached && desc->usage == GPU_BUFFER_PERSISTENT;
    if (desc->label) fmt_buf(b.label, sizeof b.label, "%", FMT_ARGS(desc->label));
    if (desc->reserve_size) {
        if (desc->usage == GPU_BUFFER_CPU_WRITE) {
            QV_LOG_ERROR("gpu", "gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('%')", gpu_label(&b));
        } else {
            const u32 step = 64u << 10;
            u64 size = ((u64)(desc->size ? desc->size : 1) + step - 1) / step * step;
            u64 cap = ((u64)(desc->reserve_size > size ? desc->reserve_size : size) + step - 1) / step * step;
            // Past the largest reserve the size in whole steps leaves 32 bits: it would read as 0,
            // and initial data would be copied into a region made for none.
            if (size > 0xFFFF0000ull) {
                QV_LOG_ERROR("gpu", "gpu_make_buffer: % bytes exceed the largest growable buffer (% bytes) ('%')",
                             desc->size, 0xFFFF0000u, gpu_label(&b));
                return 0;
            }
            b.size = (u32)size;
            b.capacity = cap > 0xFFFF0000ull ? 0xFFFF0000u : (u32)cap;
            b.reserve = gpu_vk_reserve_new();
            if (!b.reserve) {
                QV_LOG_ERROR("gpu", "gpu_make_buffer: no memory for the reserve of '%'", gpu_label(&b));
                return 0;
            }
        }
    }
    GpuResources* res = gpu_res();
    VkResult r = VK_SUCCESS;
    switch (desc->usage) {
        case GPU_BUFFER_CPU_WRITE:
            if (desc->data) {
                u8* p = gpu_vk_cpu_block(&b, "gpu_make_buffer");
                if (!p) return 0;
                memcpy(p, desc->data, desc->size);
                b.cursor = (desc->size + 3) & ~3u;
            }
            break;
        case GPU_BUFFER_PERSISTENT: {
            if (b.reserve && res->existing_heaps_usable) {
                // Host regions added behind one reservation: the mapping never moves.
                if (!gpu_vk_staging_reserve(b.reserve, b.capacity) || !gpu_vk_staging_region_add(b.reserve, b.size)) {
                    gpu_vk_reserve_free(b.reserve);
                    return 0;
                }
                b.mapped = b.reserve->placeholder;
                if (desc->data) memcpy(b.mapped, desc->data, desc->size);
                break;
            }
            if (b.reserve) b.reserve->fallback = 1;
            GpuVkHostBuffer hb;
            r = gpu_vk_host_buffer(b.size, gpu_vk_buffer_usage_all, b.cpu_cached, &hb);
            if (r != VK_SUCCESS) {
                QV_LOG_ERROR("gpu", "gpu_make_buffer: persistent upload buffer creation failed");
                gpu_vk_reserve_free(b.reserve);
                return 0;
            }
            b.buffer = hb.buffer;
            b.memory = hb.memory;
            b.mapped = hb.cpu;
            if (desc->data) memcpy(b.mapped, desc->data, desc->size);
            break;
        }
        default: {
            u32 uav = desc->usage == GPU_BUFFER_GPU_WRITE;
            if (b.reserve && res->tiles_usable) {
                r = gpu_vk_tiled_make(&b);
            } else {
                if (b.reserve) b.reserve->fallback = 1;
                r = gpu_vk_device_buffer(b.size, gpu_vk_buffer_usage_all, &b.buffer, &b.memory);
            }
            if (r != VK_SUCCESS) {
                gpu_vk_reserve_retire(b.reserve);
                if (uav)
                    QV_LOG_ERROR("gpu", "gpu_make_buffer: CreateCommittedResource (uav) failed");
                else
                    QV_LOG_ERROR("gpu", "gpu_make_buffer: vkCreateBuffer (static) failed for '%': wanted %, result 0x%",
                                 gpu_label(&b), b.size, fmt_arg_hex((u32)r));
                return 0;
            }
            if (desc->data && !gpu_vk_create_upload(&b, desc->data, desc->size)) {
                gpu_vk_release_resource(b.buffer, b.memory);
                gpu_vk_reserve_retire(b.reserve);
                return 0;
            }
            if (uav && desc->allow_readback) {
                b.allow_readback = 1;
                r = gpu_vk_host_buffer(b.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &b.readback.buffer);
                if (r != VK_SUCCESS) {
                    QV_LOG_ERROR("gpu", "gpu_make_buffer: readback buffer creation failed");
                    gpu_vk_release_resource(b.buffer, b.memory);
                    gpu_vk_reserve_retire(b.reserve);
                    return 0;
                }
            }
            break;
        }
    }
    // A growable buffer's entry follows its size; its mapping, when it has one that stays put.
    const char* label = gpu_vk_label(desc->label, nullptr);
    if (b.reserve)
        b.reserve->tracker_entry = gpu_memory_track_named(label, GPU_MEMORY_BUFFER, b.size, b.reserve->placeholder,
                                                          b.reserve->placeholder_size);
    else
        gpu_vk_track_buffer(b.buffer, label, GPU_MEMORY_BUFFER, b.mapped);
    if (desc->label) gpu_vk_dred_name(VK_OBJECT_TYPE_BUFFER, (u64)b.buffer, b.label);
    return gpu_vk_add(&gpu_res()->buffers, &b, sizeof b);
}

void gpu_destroy_buffer(GpuBuffer buffer) {
    if (!gpu_has_device()) return;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) {
        QV_LOG_WARN("gpu", "gpu_destroy_buffer: invalid buffer handle");
        return;
    }
    gpu_vk_release_resource(b->buffer, b->memory);
    gpu_vk_reserve_retire(b->reserve);
    gpu_vk_host_buffer_release(&b->readback.buffer);
    gpu_vk_remove(&gpu_res()->buffers, buffer, sizeof *b);
}

// Writes at an offset by usage; the size is already checked against the buffer.
static u32 gpu_vk_buffer_write(GpuBuffer buffer, GpuVkBuffer* b, u32 offset, const void* data, u32 size,
                               const char* name) {
    switch (b->usage) {
        case GPU_BUFFER_PERSISTENT:
            memcpy(b->mapped + offset, data, size);
            return 1;
        case GPU_BUFFER_CPU_WRITE: {
            u8* p = gpu_vk_cpu_block(b, name);
            if (!p) return 0;
            memcpy(p + offset, data, size);
            return 1;
        }
        case GPU_BUFFER_GPU_WRITE: {
            u32 r = gpu_vk_write_device(buffer, offset, data, size);
            if (r == GPU_VK_WRITE_NO_STAGING) QV_LOG_ERROR("gpu", "%: staging of % bytes failed", name, size);
            if (r == GPU_VK_WRITE_NO_LIST) QV_LOG_ERROR("gpu", "%: no command buffer", name);
            return r == GPU_VK_WRITE_DONE;
        }
        default:
            QV_LOG_ERROR("gpu", "%: cannot update static buffer", name);
            return 0;
    }
}

void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 size) {
    if (!gpu_has_device()) return;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) {
        QV_LOG_ERROR("gpu", "gpu_update_buffer: invalid buffer handle");
        return;
    }
    if (size > b->size) {
        QV_LOG_ERROR("gpu", "gpu_update_buffer: size % exceeds buffer size % ('%')", size, b->size, gpu_label(b));
        return;
    }
    if (!data || !size) return;
    // A replacement starts this frame's contents afresh for a CPU-written buffer.
    if (b->usage == GPU_BUFFER_CPU_WRITE) b->block_frame = 0;
    if (gpu_vk_buffer_write(buffer, b, 0, data, size, "gpu_update_buffer")) b->cursor = (size + 3) & ~3u;
}

u32 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 size) {
    if (!gpu_has_device()) return GPU_APPEND_REFUSED;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) {
        QV_LOG_ERROR("gpu", "gpu_append_buffer: invalid buffer handle");
        return GPU_APPEND_REFUSED;
    }
    u32 offset = b->cursor;
    if ((u64)offset + size > b->size) {
        QV_LOG_ERROR("gpu", "gpu_append_buffer: % bytes at % exceed buffer size % ('%')", size, offset, b->size,
                     gpu_label(b));
        return GPU_APPEND_REFUSED;
    }
    if (size && data && !gpu_vk_buffer_write(buffer, b, offset, data, size, "gpu_append_buffer"))
        return GPU_APPEND_REFUSED;
    b->cursor = (u32)(((u64)offset + size + 3) & ~3ull);
    return offset;
}

u32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 size) {
    if (!gpu_has_device()) return 0;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) return 0;
    return (u64)b->cursor + ((size + 3ull) & ~3ull) > b->size;
}

void* gpu_buffer_mapped_ptr(GpuBuffer buffer) {
    if (!gpu_has_device()) return nullptr;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) return nullptr;
    QV_ASSERTF(b->mapped, "gpu_buffer_mapped_ptr: buffer is not mapped (only PERSISTENT buffers are cpu-accessible)",
               0);
    return b->mapped;
}

u32 gpu_buffer_size(GpuBuffer buffer) {
    if (!gpu_has_device()) return 0;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    return b ? b->size : 0;
}

// Copy growth: a larger buffer takes the old contents and the old one goes once the GPU is done
// with it. Handle and record stay; the Vulkan buffer (and a mapping) change.
static u32 gpu_vk_grow_by_copy(GpuVkBuffer* b, u64 want) {
    if (b->usage == GPU_BUFFER_PERSISTENT) {
        GpuVkHostBuffer hb;
        if (gpu_vk_host_buffer(want, gpu_vk_buffer_usage_all, b->cpu_cached, &hb) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "vulkan: fallback staging grow creation failed");
            return 0;
        }
        memcpy(hb.cpu, b->mapped, b->size);
        GpuVkHostBuffer old = {b->buffer, b->memory, b->mapped, b->size};
        gpu_vk_host_buffer_release(&old);
        b->buffer = hb.buffer;
        b->memory = hb.memory;
        b->mapped = hb.cpu;
        return 1;
    }
    VkBuffer nb;
    VkDeviceMemory nm;
    if (gpu_vk_device_buffer(want, gpu_vk_buffer_usage_all, &nb, &nm) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: fallback grow resource creation failed");
        return 0;
    }
    // Inside a frame the copy follows the frame's earlier work on its own list (an open pass is
    // split around it); outside, the upload context carries it.
    VkCommandBuffer frame = gpu_vk_frame_cmd();
    VkCommandBuffer cmd = frame ? frame : gpu_vk_upload_context_list();
    if (!cmd) {
        vkDestroyBuffer(gpu_vk_device()->device, nb, nullptr);
        vkFreeMemory(gpu_vk_device()->device, nm, nullptr);
        return 0;
    }
    u32 suspended = frame ? gpu_vk_pass_suspend() : 0;
    if (frame) gpu_vk_transition(b, GPU_USE_COPY_SOURCE);
    VkBufferCopy region = {0, 0, b->size};
    vkCmdCopyBuffer(cmd, b->buffer, nb, 1, &region);
    if (suspended) gpu_vk_pass_resume();
    if (!frame) gpu_vk_submit_upload_context(nullptr, 0);
    gpu_vk_release_resource(b->buffer, b->memory);
    b->buffer = nb;
    b->memory = nm;
    b->use = frame ? GPU_USE_COPY_DEST : GPU_USE_NONE;
    return 1;
}

// Tiled growth: tiles for the new range bound behind the old ones. Nothing is copied and the
// buffer stays the same, so bindings made before stay valid; later submissions wait for the binding.
static u32 gpu_vk_grow_tiles(GpuVkBuffer* b, u64 want) {
    GpuVkBufferReserve* rv = b->reserve;
    u32 c0 = rv->run_count;
    u32 runs = gpu_vk_tile_pool_alloc(rv, (u32)((want - b->size) / GPU_TILE_BYTES), b->size / GPU_TILE_BYTES);
    if (!runs) return 0;
    if (gpu_vk_map_buffer_tiles(b->buffer, rv->runs + c0, runs)) return 1;
    gpu_vk_tile_pool_free(rv->runs + c0, runs);
    rv->run_count = c0;
    return 0;
}

u32 gpu_buffer_grow(GpuBuffer buffer, u32 size) {
    if (!gpu_has_device()) return 0;
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b || !b->reserve) {
        QV_LOG_ERROR("gpu", "gpu_buffer_grow: buffer not created with reserve_size");
        return 0;
    }
    const u64 step = GPU_TILE_BYTES;
    u64 want = ((u64)size + step - 1) / step * step;
    if (want <= b->size) return 1;
    if (want > b->capacity) {
        QV_LOG_ERROR("gpu", "gpu_buffer_grow: % bytes exceeds reserve % bytes", want, b->capacity);
        return 0;
    }
    GpuVkBufferReserve* rv = b->reserve;
    u32 ok = rv->fallback                        ? gpu_vk_grow_by_copy(b, want)
             : b->usage == GPU_BUFFER_PERSISTENT ? gpu_vk_staging_region_add(rv, (u32)want)
                                                 : gpu_vk_grow_tiles(b, want);
    if (!ok) return 0;
    gpu_memory_set_size(rv->tracker_entry, want);
    b->size = (u32)want;
    if (b->readback.buffer.buffer) {
        GpuVkHostBuffer rb;
        if (gpu_vk_host_buffer(want, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &rb) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "gpu_buffer_grow: readback buffer recreation failed");
        } else {
            gpu_vk_host_buffer_release(&b->readback.buffer);
            b->readback = {};
            b->readback.buffer = rb;
        }
    }
    return 1;
}

void gpu_copy_buffer(GpuBuffer dst, u32 dst_offset, GpuBuffer src, u32 src_offset, u32 size) {
    if (!gpu_has_device()) return;
    GpuVkBuffer* d = gpu_vk_buffer(dst);
    GpuVkBuffer* s = gpu_vk_buffer(src);
    if (!d || !s || !d->buffer) {
        QV_LOG_ERROR("gpu", "gpu_copy_buffer: invalid buffer handle");
        return;
    }
    if ((u64)dst_offset + size > d->size || (u64)src_offset + size > s->size) {
        QV_LOG_ERROR("gpu", "gpu_copy_buffer: % bytes from % to % overrun a buffer (% and % bytes)", size, src_offset,
                     dst_offset, s->size, d->size);
        return;
    }
    if (!size) return;  // nothing to copy; the device takes no empty copy
    // The device copies no range onto itself: a move inside one buffer needs a buffer between.
    if (d == s && (u64)src_offset < (u64)dst_offset + size && (u64)dst_offset < (u64)src_offset + size) {
        QV_LOG_ERROR("gpu", "gpu_copy_buffer: % bytes from % to % overlap in one buffer ('%')", size, src_offset,
                     dst_offset, gpu_label(d));
        return;
    }
    VkCommandBuffer cmd = gpu_vk_upload_list();
    VkBufferCopy region = {src_offset, dst_offset, size};
    if (cmd) gpu_vk_copy_buffer(cmd, d, s, &region, 1);
}

void gpu_vk_copy_buffer(VkCommandBuffer cmd, GpuVkBuffer* d, GpuVkBuffer* s, const VkBufferCopy* regions, u32 count) {
    VkBuffer from = s->buffer;
    u64 from_base = 0;
    if (s->usage == GPU_BUFFER_CPU_WRITE) {
        from = gpu_res()->dynamic.buffer;
        from_base = s->current_offset;
    }
    u32 frame = cmd == gpu_vk_frame_cmd();
    u32 suspended = frame ? gpu_vk_pass_suspend() : 0;
    if (frame) {
        gpu_vk_transition(d, GPU_USE_COPY_DEST);
        if (s != d && s->buffer) gpu_vk_transition(s, GPU_USE_COPY_SOURCE);
    }
    const GpuVkBufferReserve* rv = s->reserve;
    if (rv && rv->region_count) {
        // A source in host regions is copied region by region.
        for (u32 k = 0; k < count; k++) {
            u64 at = regions[k].srcOffset, to = regions[k].dstOffset, left = regions[k].size;
            for (u32 i = 0; i < rv->region_count && left; i++) {
                const GpuVkStagingRegion* g = &rv->regions[i];
                u64 end = (u64)g->offset + g->size;
                if (at >= end) continue;
                u64 n = end - at < left ? end - at : left;
                VkBufferCopy region = {at - g->offset, to, n};
                vkCmdCopyBuffer(cmd, g->buffer, d->buffer, 1, &region);
                at += n, to += n, left -= n;
            }
        }
    } else if (from_base) {
        for (u32 k = 0; k < count; k++) {
            VkBufferCopy region = regions[k];
            region.srcOffset += from_base;
            vkCmdCopyBuffer(cmd, from, d->buffer, 1, &region);
        }
    } else {
        vkCmdCopyBuffer(cmd, from, d->buffer, count, regions);
    }
    if (frame)
        gpu_vk_transition(d, d->usage == GPU_BUFFER_GPU_WRITE ? GPU_USE_STORAGE_WRITE : GPU_USE_SHADER_READ);
    else
        d->use = GPU_USE_NONE;
    if (suspended) gpu_vk_pass_resume();
}

u32 gpu_vk_buffer_binding(GpuBuffer buffer, VkBuffer* out, u64* offset) {
    GpuVkBuffer* b = gpu_vk_buffer(buffer);
    if (!b) return 0;
    if (b->usage == GPU_BUFFER_CPU_WRITE) {
        // A buffer not written this frame binds this frame's (empty) block: never an old frame's
        // block, which the ring may hand out again, and never nothing.
        if (b->block_frame != gpu_get_frame_index() && !gpu_vk_cpu_block(b, "gpu_apply_bindings")) return 0;
        *out = gpu_res()->dynamic.buffer;
        *offset = b->current_offset;
        return 1;
    }
    // A buffer in host regions binds as one only while it has one region.
    const GpuVkBufferReserve* rv = b->reserve;
    if (rv && rv->region_count) {
        if (rv->region_count > 1) {
            QV_LOG_ERROR("gpu",
                         "gpu: buffer '%' spans % host regions and cannot be bound; copy it into a device buffer",
                         gpu_label(b), rv->region_count);
            return 0;
        }
        *out = rv->regions[0].buffer;
        *offset = 0;
        return 1;
    }
    *out = b->buffer;
    *offset = 0;
    return 1;
}

void gpu_copy_regions(const GpuCopyRegion* regions, u32 count, const void* source) {
    const u8* src = (const u8*)source;
    for (u32 k = 0; k < count; k++) {
        const GpuCopyRegion* g = &regions[k];
        if (!g->dst || !src || !g->element_size) continue;
        u8* dst = (u8*)g->dst;
        for (u32 i = 0; i < g->rows; i++)
            for (u32 j = 0; j < g->columns; j++)
                memcpy(dst + i * g->dst_row_stride + j * g->dst_column_stride,
                       src + g->src_offset + i * g->src_row_stride + j * g->src_column_stride, g->element_size);
    }
}
