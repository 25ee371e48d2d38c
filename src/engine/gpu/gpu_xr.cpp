// XR on the GPU backend: the binding the XR runtime's session is made with, the device identity
// the XR layer compares after a loss, and the render targets over the runtime's swapchain images.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

GpuXrGraphicsBinding gpu_xr_graphics_binding(void) {
    GpuXrGraphicsBinding b = {};
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !d->xr_bound) return b;
    b.kind = 3;
    b.instance = (u64)(uintptr_t)d->instance;
    b.physical_device = (u64)(uintptr_t)d->physical;
    b.queue_family = d->queue_family;
    b.queue_index = 0;
    b.device = d->device;
    b.queue = d->queue;
    memcpy(b.device_uuid, d->device_uuid, 16);
    return b;
}

u32 gpu_xr_device_uuid(void* physical_device, u8 out[16]) {
    memset(out, 0, 16);
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device || !d->xr_bound || !physical_device) return 0;
    VkPhysicalDeviceIDProperties id = {};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 p = {};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &id;
    vkGetPhysicalDeviceProperties2((VkPhysicalDevice)physical_device, &p);
    memcpy(out, id.deviceUUID, 16);
    return 1;
}
