// The validation layer's messages: the messenger, the queue of what it met on other threads and
// its drain on the main thread, the validation counters, and the request that provokes a message.
#include <string.h>

#include "engine/gpu/internal/gpu_vulkan.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// Messages raised on threads other than the main one (pipeline compiles, the texture-heap thread,
// the driver's own) wait here for the main thread, so that every report leaves from one thread in
// the order the layer raised it. A full queue keeps the oldest and counts the rest.
#define GPU_MESSAGE_QUEUE 64u
#define GPU_MESSAGE_BYTES 1024u

struct GpuQueuedMessage {
    u32 severity;  // VkDebugUtilsMessageSeverityFlagBitsEXT
    char text[GPU_MESSAGE_BYTES];
};

static struct {
    OsMutex lock;  // null while no messenger exists
    GpuQueuedMessage items[GPU_MESSAGE_QUEUE];
    u32 count;
    u32 dropped;
} g_messages;

static void gpu_message_queue(u32 severity, const char* text) {
    os_mutex_lock(g_messages.lock);
    if (g_messages.count < GPU_MESSAGE_QUEUE) {
        GpuQueuedMessage* m = &g_messages.items[g_messages.count++];
        m->severity = severity;
        size_t n = strlen(text);
        if (n > GPU_MESSAGE_BYTES - 1) n = GPU_MESSAGE_BYTES - 1;
        memcpy(m->text, text, n);
        m->text[n] = 0;
    } else {
        g_messages.dropped++;
    }
    os_mutex_unlock(g_messages.lock);
}

static VKAPI_ATTR VkBool32 VKAPI_CALL gpu_vk_messenger(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                       VkDebugUtilsMessageTypeFlagsEXT,
                                                       const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    GpuDevice* d = (GpuDevice*)user;
    const char* text = data && data->pMessage ? data->pMessage : "";
    if (!is_main_thread() && g_messages.lock) {
        gpu_message_queue((u32)severity, text);
        return VK_FALSE;
    }
    // The XR runtime records its own commands on our device: what it raises is its concern.
    if (__atomic_load_n(&d->xr_runtime_call, __ATOMIC_RELAXED) && is_main_thread()) {
        __atomic_add_fetch(&d->xr_message_count, 1u, __ATOMIC_RELAXED);
        QV_LOG_WARN("gpu", "vulkan validation inside an XR runtime call (the runtime's own commands): %", text);
        return VK_FALSE;
    }
    __atomic_add_fetch(&d->validation_count, 1u, __ATOMIC_RELAXED);
    QV_LOG_ERROR("gpu", "vulkan validation: %", text);
    return VK_FALSE;
}

void gpu_vk_messenger_info(GpuDevice* d, VkDebugUtilsMessengerCreateInfoEXT* out) {
    *out = {};
    out->sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    out->messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    out->messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    out->pfnUserCallback = gpu_vk_messenger;
    out->pUserData = d;
}

VkResult gpu_vk_messenger_create(GpuDevice* d) {
    if (!g_messages.lock) g_messages.lock = os_mutex_create();
    g_messages.count = g_messages.dropped = 0;
    VkDebugUtilsMessengerCreateInfoEXT mi;
    gpu_vk_messenger_info(d, &mi);
    auto create =
        (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance, "vkCreateDebugUtilsMessengerEXT");
    return create ? create(d->instance, &mi, nullptr, &d->messenger) : VK_ERROR_EXTENSION_NOT_PRESENT;
}

void gpu_vk_messenger_destroy(GpuDevice* d) {
    if (!d->messenger) return;
    gpu_vk_drain_debug_messages();
    auto destroy =
        (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d->instance, "vkDestroyDebugUtilsMessengerEXT");
    if (destroy) destroy(d->instance, d->messenger, nullptr);
    d->messenger = VK_NULL_HANDLE;
}

void gpu_vk_drain_debug_messages(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->messenger || !g_messages.lock) return;
    QV_ASSERT(is_main_thread());
    os_mutex_lock(g_messages.lock);
    for (u32 i = 0; i < g_messages.count; i++) {
        const GpuQueuedMessage* m = &g_messages.items[i];
        if (m->severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
            __atomic_add_fetch(&d->validation_count, 1u, __ATOMIC_RELAXED);
        QV_LOG_ERROR("gpu", "vulkan: %", m->text);
    }
    // A dropped message was a warning or worse too: the count stays true when the text is gone.
    if (g_messages.dropped) {
        __atomic_add_fetch(&d->validation_count, g_messages.dropped, __ATOMIC_RELAXED);
        QV_LOG_ERROR("gpu", "vulkan: % more messages from other threads were dropped (the queue holds %)",
                     g_messages.dropped, GPU_MESSAGE_QUEUE);
    }
    g_messages.count = g_messages.dropped = 0;
    os_mutex_unlock(g_messages.lock);
}

void gpu_xr_runtime_call(i32 inside) {
    QV_ASSERT(is_main_thread());
    GpuDevice* d = gpu_vk_device();
    if (d) __atomic_store_n(&d->xr_runtime_call, inside ? 1u : 0u, __ATOMIC_RELAXED);
}

u32 gpu_validation_error_count(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return 0;
    gpu_vk_drain_debug_messages();
    return __atomic_load_n(&d->validation_count, __ATOMIC_RELAXED);
}

u32 gpu_debug_trigger_validation_error(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->debug_layer_on) return 0;
    // A buffer of size 0 is an invalid request the validation layer reports.
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 0;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    if (vkCreateBuffer(d->device, &bi, nullptr, &b) == VK_SUCCESS && b) vkDestroyBuffer(d->device, b, nullptr);
    return 1;
}
