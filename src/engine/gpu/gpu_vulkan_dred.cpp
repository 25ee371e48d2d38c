// Breadcrumbs for a lost device (QV_GPU_DRED=1): a marker per draw and dispatch naming its
// pipeline, a per-slot counter the GPU overwrites as it finishes them, object names and labels for
// the layer's and the driver's reports, the driver's fault report where it has one, and the
// report written when the device is lost.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_env.h"
#include "os/os_log.h"
#include "os/os_memory.h"

u32 gpu_vk_dred_wanted(void) {
    char v[8];
    return os_env_get("QV_GPU_DRED", v, sizeof v) && v[0] == '1';
}

static void gpu_dred_release(GpuDevice* d) {
    GpuVkDred* r = &d->dred;
    for (GpuVkDredSlot& s : r->slots) {
        if (s.markers) os_free(s.markers, GPU_DRED_MARKERS * sizeof(const char*));
        if (s.text) os_free(s.text, GPU_DRED_TEXT_BYTES);
        s = {};
    }
    if (r->crumbs) vkDestroyBuffer(d->device, r->crumbs, nullptr);
    if (r->crumb_memory) vkFreeMemory(d->device, r->crumb_memory, nullptr);
    r->crumbs = VK_NULL_HANDLE;
    r->crumb_memory = VK_NULL_HANDLE;
    r->crumb_values = nullptr;
}

static VkResult gpu_dred_make_crumbs(GpuDevice* d) {
    GpuVkDred* r = &d->dred;
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = GPU_FRAME_SLOTS * sizeof(u32);
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkResult res = vkCreateBuffer(d->device, &bi, nullptr, &r->crumbs);
    if (res != VK_SUCCESS) return res;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d->device, r->crumbs, &req);
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gpu_vk_memory_type(d, req.memoryTypeBits,
                                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (ai.memoryTypeIndex == ~0u) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    res = vkAllocateMemory(d->device, &ai, nullptr, &r->crumb_memory);
    if (res == VK_SUCCESS) res = vkBindBufferMemory(d->device, r->crumbs, r->crumb_memory, 0);
    void* mapped = nullptr;
    if (res == VK_SUCCESS) res = vkMapMemory(d->device, r->crumb_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (res != VK_SUCCESS) return res;
    r->crumb_values = (volatile u32*)mapped;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) r->crumb_values[i] = 0;
    return VK_SUCCESS;
}

void gpu_vk_dred_init(GpuDevice* d) {
    GpuVkDred* r = &d->dred;
    VkResult res = gpu_dred_make_crumbs(d);
    for (GpuVkDredSlot& s : r->slots) {
        s.markers = (const char**)os_alloc(GPU_DRED_MARKERS * sizeof(const char*));
        s.text = (char*)os_alloc(GPU_DRED_TEXT_BYTES);
        if (!s.markers || !s.text) res = VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    if (res != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: QV_GPU_DRED is set but the breadcrumbs could not be made: % (0x%)",
                     gpu_vk_hresult_name(res), fmt_arg_hex((u32)res));
        gpu_dred_release(d);
        r->on = 0;
        return;
    }
    // The loader offers the label and name calls whenever the instance has debug utils; a driver
    // and layers that ignore them cost a call each.
    r->insert_label =
        (PFN_vkCmdInsertDebugUtilsLabelEXT)vkGetDeviceProcAddr(d->device, "vkCmdInsertDebugUtilsLabelEXT");
    r->set_name = (PFN_vkSetDebugUtilsObjectNameEXT)vkGetDeviceProcAddr(d->device, "vkSetDebugUtilsObjectNameEXT");
    r->on = 1;
    QV_LOG_INFO("gpu", "vulkan: DRED on: breadcrumbs, %markers, object names",
                r->device_fault ? "device faults, " : "");
    char name[32];
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        fmt_buf(name, sizeof name, "frame slot %", FMT_ARGS(i));
        gpu_vk_dred_name(VK_OBJECT_TYPE_COMMAND_BUFFER, (u64)d->cmds[i], name);
    }
}

void gpu_vk_dred_shutdown(GpuDevice* d) {
    if (d->dred.on) gpu_dred_release(d);
    d->dred = {};
}

void gpu_vk_dred_frame_begin(GpuDevice* d, VkCommandBuffer) {
    GpuVkDred* r = &d->dred;
    if (!r->on) return;
    // The slot's previous frame has finished (begin frame waited for it): its counter is free.
    GpuVkDredSlot* s = &r->slots[d->slot];
    s->count = s->text_used = s->written = s->submitted = 0;
    r->crumb_values[d->slot] = 0;
    r->last_text = r->last_copy = nullptr;
}

void gpu_vk_dred_marker(VkCommandBuffer cmd, const char* text) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->dred.on || !cmd) return;
    GpuVkDred* r = &d->dred;
    GpuVkDredSlot* s = &r->slots[d->slot];
    const char* t = text ? text : "unnamed";
    u32 bytes = (u32)strlen(t) + 1;
    // A full slot stops marking for the rest of its frame; the counter goes on meaning the same.
    if (s->count >= GPU_DRED_MARKERS || s->text_used + bytes > GPU_DRED_TEXT_BYTES) return;
    if (r->insert_label) {
        VkDebugUtilsLabelEXT label = {};
        label.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT;
        label.pLabelName = t;
        r->insert_label(cmd, &label);
    }
    if (t != r->last_text || !r->last_copy) {
        char* copy = s->text + s->text_used;
        memcpy(copy, t, bytes);
        s->text_used += bytes;
        r->last_text = t;
        r->last_copy = copy;
    }
    s->markers[s->count++] = r->last_copy;
}

void gpu_vk_dred_crumb(VkCommandBuffer cmd) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->dred.on || !cmd) return;
    GpuVkDredSlot* s = &d->dred.slots[d->slot];
    if (s->written == s->count) return;
    // The write waits for every command before it, so the value counts finished operations only.
    gpu_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                          VK_ACCESS_2_NONE);
    vkCmdFillBuffer(cmd, d->dred.crumbs, d->slot * sizeof(u32), sizeof(u32), s->count);
    s->written = s->count;
}

void gpu_vk_dred_submitted(GpuDevice* d) {
    if (d->dred.on) d->dred.slots[d->slot].submitted = 1;
}

void gpu_vk_dred_forget(const char* text) {
    GpuDevice* d = gpu_vk_device();
    if (d && (!text || d->dred.last_text == text)) d->dred.last_text = d->dred.last_copy = nullptr;
}

void gpu_vk_dred_name(u32 object_type, u64 handle, const char* label) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->dred.on || !d->dred.set_name || !handle || !label) return;
    VkDebugUtilsObjectNameInfoEXT ni = {};
    ni.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    ni.objectType = (VkObjectType)object_type;
    ni.objectHandle = handle;
    ni.pObjectName = label;
    d->dred.set_name(d->device, &ni);
}

// The driver's own account of the fault, where it keeps one.
static void gpu_dred_fault_report(GpuDevice* d) {
    auto get = (PFN_vkGetDeviceFaultInfoEXT)vkGetDeviceProcAddr(d->device, "vkGetDeviceFaultInfoEXT");
    if (!d->dred.device_fault || !get) return;
    VkDeviceFaultCountsEXT counts = {};
    counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
    if (get(d->device, &counts, nullptr) != VK_SUCCESS) return;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    VkDeviceFaultInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
    info.pAddressInfos = (VkDeviceFaultAddressInfoEXT*)arena_push(
        scope.arena, (counts.addressInfoCount + 1) * sizeof(VkDeviceFaultAddressInfoEXT), 8, 1);
    info.pVendorInfos = (VkDeviceFaultVendorInfoEXT*)arena_push(
        scope.arena, (counts.vendorInfoCount + 1) * sizeof(VkDeviceFaultVendorInfoEXT), 8, 1);
    counts.vendorBinarySize = 0;
    if (get(d->device, &counts, &info) >= 0) {
        if (info.description[0]) QV_LOG_ERROR("gpu", "DRED: context: '%'", info.description);
        for (u32 i = 0; i < counts.addressInfoCount; i++)
            if (info.pAddressInfos[i].reportedAddress)
                QV_LOG_ERROR("gpu", "DRED: page fault at gpu va 0x%",
                             fmt_arg_hex(info.pAddressInfos[i].reportedAddress));
        for (u32 i = 0; i < counts.vendorInfoCount; i++)
            QV_LOG_ERROR("gpu", "DRED: context: '%'", info.pVendorInfos[i].description);
    }
    temp_scope_end(scope);
}

void gpu_vk_dred_report(GpuDevice* d) {
    GpuVkDred* r = &d->dred;
    if (!r->on) return;
    gpu_dred_fault_report(d);
    // The counters are read only here, once the device is lost or idle. A value past the slot's
    // marker count is no count this slot recorded (a stale or torn write): it names nothing.
    u32 found = 0;
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; slot++) {
        const GpuVkDredSlot* s = &r->slots[slot];
        if (!s->submitted || !s->count) continue;
        u32 done = r->crumb_values[slot];
        if (done >= s->count) continue;
        found = 1;
        QV_LOG_ERROR("gpu", "DRED: gpu hung in cmdlist 'frame slot %' at op %/% (op code %)", slot, done, s->count, 0);
        if (done > 0)
            QV_LOG_ERROR("gpu", "DRED: marker % of % in frame slot %: '%'", done, s->count, slot, s->markers[done - 1]);
    }
    if (found) return;
    QV_LOG_ERROR("gpu", "DRED: every tracked command list finished");
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; slot++) {
        const GpuVkDredSlot* s = &r->slots[slot];
        if (s->count)
            QV_LOG_ERROR("gpu", "DRED: frame slot % recorded % markers, the last '%'", slot, s->count,
                         s->markers[s->count - 1]);
    }
}
