// renderer_transforms.cpp: the halves of the transform buffer and the palette writes into it.
#include "engine/rendering/renderer_transforms.h"

#include <string.h>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

u32 renderer_transform_base(const RendererState* renderer) {
    return (u32)(renderer->frame_counter & 1u) * renderer->transform_half;
}

u32 renderer_prev_transform_base(const RendererState* renderer) {
    return (u32)(~renderer->frame_counter & 1u) * renderer->transform_half;
}

u32 renderer_write_transforms(RendererState* renderer, RendererPalette palette, u32 first, const f32* matrices,
                              u32 count) {
    u32 room = first < palette.size ? palette.size - first : 0;
    u32 n = count;
    if (count > room) {
        QV_LOG_ERROR(TAG,
                     "renderer_write_transforms: matrices % to % reach past the palette of % (palette_bones + "
                     "extra_bones); % written",
                     first, (u64)first + count - 1, palette.size, room);
        n = room;
    }
    GpuStreamBuffer* buffer = renderer->transforms;
    if (!n || !buffer) return n;
    u64 slot = (u64)renderer_transform_base(renderer) + palette.offset + first;
    QV_ASSERTF(slot + n <= buffer->count, "renderer_write_transforms: matrices % to % lie past the buffer's %", slot,
               slot + n - 1, buffer->count);
    // Every frame slot's upload copy takes the matrices: a marked page is uploaded on the next
    // few flushes, each from its own slot's copy, and a stale copy would put the old bones back.
    if (!gpu_stream_buffer_ptr(buffer)) return n;
    for (u8* copy : buffer->mappings)
        if (copy) memcpy(copy + slot * RENDERER_TRANSFORM_BYTES, matrices, (size_t)n * RENDERER_TRANSFORM_BYTES);
    return n;
}
