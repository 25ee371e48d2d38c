// gpu_vulkan_video_device.cpp: the Vulkan side of H.264 decoding: the decode queue family and its
// extensions at device creation, the queue's command buffers and timelines, the support query, a
// decoder's session, parameters, DPB and output images with their per-plane textures, bitstream
// staging, layout transitions, the decode command, submission, and the graphics-queue copy of a
// decoded picture into a readback buffer.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_video.h"
#include "lib/fmt.h"
#include "os/os_log.h"

#define VVK_PARAMS_KEPT 16u   // replaced session parameters kept until the decoder goes
#define VVK_PLANE_PITCH 256u  // row pitch alignment of the readback planes
#define VVK_PLANE_ALIGN 512u  // offset alignment of the chroma plane in the readback buffer

// One full-size luma plane and one half-size plane of interleaved chroma. Images, picture views
// and the session's output and reference formats all take it from here, so they agree with each
// other.
static const VkFormat vvk_picture_format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;

// Extension entry points, loaded when the queue objects are made.
struct VvkDriver {
    PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR capabilities;
    PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR formats;
    PFN_vkCreateVideoSessionKHR create_session;
    PFN_vkDestroyVideoSessionKHR destroy_session;
    PFN_vkGetVideoSessionMemoryRequirementsKHR session_memory;
    PFN_vkBindVideoSessionMemoryKHR bind_session_memory;
    PFN_vkCreateVideoSessionParametersKHR create_params;
    PFN_vkDestroyVideoSessionParametersKHR destroy_params;
    PFN_vkCmdBeginVideoCodingKHR begin_coding;
    PFN_vkCmdEndVideoCodingKHR end_coding;
    PFN_vkCmdControlVideoCodingKHR control_coding;
    PFN_vkCmdDecodeVideoKHR decode;
    // Filled by vvk_support and read again by vvk_create for the access granularity and by
    // vvk_session for the header version. The support query therefore has to run before a decoder
    // is made, as it does in gpu_make_video_decoder.
    VkVideoCapabilitiesKHR caps;
    VkVideoDecodeCapabilitiesKHR decode_caps;
    VkVideoDecodeH264CapabilitiesKHR h264_caps;
};

// The H.264 decode profile: 8-bit 4:2:0 progressive, High profile (which decodes the lower ones).
struct VvkProfile {
    // The three structs point at one another by address, so a copy of this struct would still
    // point into the one it was copied from.
    VkVideoDecodeH264ProfileInfoKHR h264;
    VkVideoProfileInfoKHR profile;
    VkVideoProfileListInfoKHR list;
};

// The Vulkan side of one decoder, reached through the objects pointer of its record. vvk_release
// tests each handle before using it, so the same call also cleans up a decoder whose creation
// stopped halfway.
struct VvkObjects {
    VvkProfile profile;
    VkVideoSessionKHR session;
    VkDeviceMemory session_memory[16];
    u32 session_memory_count;
    VkVideoSessionParametersKHR params;
    VkVideoSessionParametersKHR old_params[VVK_PARAMS_KEPT];
    u32 old_params_count;
    // Copies of the sets that params was built from, compared with each new picture's sets to see
    // whether a new object is needed.
    H264Sps params_sps;
    H264Pps params_pps;
    u32 has_params;
    u32 reset_done;  // the session's first coding scope resets it
    // In coincide mode output stays null and the DPB image does both jobs.
    VkImage dpb, output;
    VkDeviceMemory dpb_memory, output_memory;
    VkImageView dpb_views[GPU_VIDEO_MAX_DPB_SLOTS];
    VkImageView output_views[GPU_VIDEO_MAX_OUTPUT_SLOTS];
    VkExtent2D extent;        // coded extent rounded to the picture access granularity
    GpuVkHostBuffer staging;  // mapped for the decoder's life
    GpuVkHostBuffer readback;
};

static VvkDriver* vvk_driver(GpuVkVideoQueue* q) {
    return (VvkDriver*)q->driver;
}

// Logs the result, brings out pending debug messages and has the result checked for a removed
// device. It returns nothing; callers join it to their failure value with the comma operator.
static void vvk_failed(const char* what, VkResult r) {
    QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", what, gpu_vk_hresult_name(r), fmt_arg_hex((u32)r));
    gpu_vk_drain_debug_messages();
    gpu_vk_check_device_removed(r);
}

// The support query, the session, the images and the bitstream buffer are all described by this
// same profile, because Vulkan wants resources used with a video session to be created for a
// matching one.
static void vvk_profile(VvkProfile* p) {
    memset(p, 0, sizeof *p);
    p->h264.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PROFILE_INFO_KHR;
    p->h264.stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_HIGH;
    p->h264.pictureLayout = VK_VIDEO_DECODE_H264_PICTURE_LAYOUT_PROGRESSIVE_KHR;
    p->profile.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR;
    // The codec part hangs from the general profile, and the list points at that profile; this is
    // why the struct must stay where it was filled.
    p->profile.pNext = &p->h264;
    p->profile.videoCodecOperation = VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR;
    p->profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
    p->profile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    p->profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
    p->list.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
    p->list.profileCount = 1;
    p->list.pProfiles = &p->profile;
}

// ---- Device creation ----

u32 gpu_vk_video_extensions(const char** out) {
    // The caller's array needs room for three names; the return value is the number written.
    out[0] = VK_KHR_VIDEO_QUEUE_EXTENSION_NAME;
    out[1] = VK_KHR_VIDEO_DECODE_QUEUE_EXTENSION_NAME;
    out[2] = VK_KHR_VIDEO_DECODE_H264_EXTENSION_NAME;
    return 3;
}

// Returns the index of the first family that can decode H.264, or ~0u when an extension or such a
// family is missing. The families array must come from the same physical device, since it is
// matched by index with the query below.
u32 gpu_vk_video_choose_family(VkPhysicalDevice physical, const VkQueueFamilyProperties* families, u32 count,
                               const VkExtensionProperties* extensions, u32 extension_count) {
    const char* wanted[3];
    u32 n = gpu_vk_video_extensions(wanted);
    for (u32 w = 0; w < n; w++) {
        u32 found = 0;
        // All three extensions are needed: one missing name ends the search before the families
        // are looked at.
        for (u32 i = 0; i < extension_count && !found; i++) found = !strcmp(extensions[i].extensionName, wanted[w]);
        if (!found) return ~0u;
    }
    VkQueueFamilyVideoPropertiesKHR video[16] = {};
    VkQueueFamilyProperties2 props[16] = {};
    // Only the first 16 families are considered, the size of the local arrays.
    u32 m = count < 16 ? count : 16;
    for (u32 i = 0; i < m; i++) {
        video[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR;
        props[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2;
        props[i].pNext = &video[i];
    }
    vkGetPhysicalDeviceQueueFamilyProperties2(physical, &m, props);
    for (u32 i = 0; i < m; i++) {
        // The queue flag says that the family decodes video at all, and the codec mask says which
        // kinds. A family that decodes only other codecs passes the first test and fails the
        // second.
        if ((families[i].queueFlags & VK_QUEUE_VIDEO_DECODE_BIT_KHR) &&
            (video[i].videoCodecOperations & VK_VIDEO_CODEC_OPERATION_DECODE_H264_BIT_KHR))
            return i;
    }
    return ~0u;
}

// ---- The queue ----

static u32 vvk_init(GpuVkVideoQueue* q) {
    GpuDevice* d = gpu_vk_device();
    // vvk_init relies on the choice made at device creation: a family of ~0u or a missing queue
    // ends it before any object is made.
    if (!d || d->video_family == ~0u || !d->video_queue) {
        QV_LOG_ERROR("gpu", "vulkan: device does not expose an H.264 video decode queue (no hardware video decode)");
        return 0;
    }
    // Static because q->driver keeps its address after this call. It is cleared on every init, so
    // entry points loaded for an earlier device do not stay behind.
    static VvkDriver driver;
    driver = {};
#define VVK_LOAD(field, name) driver.field = (decltype(driver.field))vkGetDeviceProcAddr(d->device, name)
    // These two queries take a physical device, so they are loaded through the instance; the rest
    // are device-level commands loaded through vkGetDeviceProcAddr.
    driver.capabilities = (PFN_vkGetPhysicalDeviceVideoCapabilitiesKHR)vkGetInstanceProcAddr(
        d->instance, "vkGetPhysicalDeviceVideoCapabilitiesKHR");
    driver.formats = (PFN_vkGetPhysicalDeviceVideoFormatPropertiesKHR)vkGetInstanceProcAddr(
        d->instance, "vkGetPhysicalDeviceVideoFormatPropertiesKHR");
    VVK_LOAD(create_session, "vkCreateVideoSessionKHR");
    VVK_LOAD(destroy_session, "vkDestroyVideoSessionKHR");
    VVK_LOAD(session_memory, "vkGetVideoSessionMemoryRequirementsKHR");
    VVK_LOAD(bind_session_memory, "vkBindVideoSessionMemoryKHR");
    VVK_LOAD(create_params, "vkCreateVideoSessionParametersKHR");
    VVK_LOAD(destroy_params, "vkDestroyVideoSessionParametersKHR");
    VVK_LOAD(begin_coding, "vkCmdBeginVideoCodingKHR");
    VVK_LOAD(end_coding, "vkCmdEndVideoCodingKHR");
    VVK_LOAD(control_coding, "vkCmdControlVideoCodingKHR");
    VVK_LOAD(decode, "vkCmdDecodeVideoKHR");
#undef VVK_LOAD
    if (!driver.capabilities || !driver.formats || !driver.create_session || !driver.decode) {
        QV_LOG_ERROR("gpu", "vulkan: device does not expose an H.264 video decode queue (no hardware video decode)");
        return 0;
    }
    q->driver = &driver;
    q->family = d->video_family;
    q->queue = d->video_queue;
    // Each ring entry has its own pool, because vvk_open resets a whole pool and must not touch
    // command buffers of entries still in flight.
    for (u32 i = 0; i < GPU_VIDEO_RING; i++) {
        VkCommandPoolCreateInfo pci = {};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pci.queueFamilyIndex = q->family;
        VkResult r = vkCreateCommandPool(d->device, &pci, nullptr, &q->pools[i]);
        if (r != VK_SUCCESS) return vvk_failed("vkCreateCommandPool (video decode) failed", r), 0;
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = q->pools[i];
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        r = vkAllocateCommandBuffers(d->device, &ai, &q->cmds[i]);
        if (r != VK_SUCCESS) return vvk_failed("vkAllocateCommandBuffers (video decode) failed", r), 0;
    }
    const char* names[2] = {"vkCreateSemaphore (video decode) failed", "vkCreateSemaphore (video readback) failed"};
    for (u32 i = 0; i < 2; i++) {
        VkSemaphoreTypeCreateInfo type = {};
        type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        // The initial value is left at 0, so a wait for value 0 is met from the start and the
        // first submission signals 1. Index 0 and index 1 are named after decode and readback in
        // the messages above.
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo sci = {};
        sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        sci.pNext = &type;
        VkResult r = vkCreateSemaphore(d->device, &sci, nullptr, &q->timeline[i]);
        if (r != VK_SUCCESS) return vvk_failed(names[i], r), 0;
    }
    return 1;
}

static void vvk_shutdown(GpuVkVideoQueue* q) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device) return;
    // Pools and semaphores may not be destroyed while submitted work still uses them, so the queue
    // is emptied first.
    if (q->queue) vkQueueWaitIdle(q->queue);
    for (u32 i = 0; i < GPU_VIDEO_RING; i++)
        if (q->pools[i]) vkDestroyCommandPool(d->device, q->pools[i], nullptr);
    for (VkSemaphore s : q->timeline)
        if (s) vkDestroySemaphore(d->device, s, nullptr);
}

// Returns 0 when the size or the decode mode cannot be served. On success it also leaves the
// capabilities in the driver struct for vvk_create to use.
static u32 vvk_support(GpuVkVideoQueue* q, u32 width, u32 height, u32* coincide, u32* offset_align, u32* size_align) {
    GpuDevice* d = gpu_vk_device();
    VvkDriver* v = vvk_driver(q);
    VvkProfile p;
    vvk_profile(&p);
    v->h264_caps = {};
    v->h264_caps.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_CAPABILITIES_KHR;
    v->decode_caps = {};
    v->decode_caps.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_CAPABILITIES_KHR;
    // The structs are chained from general to specific: caps to decode_caps to h264_caps. One
    // query fills all three.
    v->decode_caps.pNext = &v->h264_caps;
    v->caps = {};
    v->caps.sType = VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR;
    v->caps.pNext = &v->decode_caps;
    VkResult r = v->capabilities(d->physical, &p.profile, &v->caps);
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "vulkan: vkGetPhysicalDeviceVideoCapabilitiesKHR failed (% 0x%)", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
        return 0;
    }
    const VkVideoCapabilitiesKHR* c = &v->caps;
    // The limits are checked against the requested size, before vvk_create rounds it up to the
    // access granularity.
    if (width < c->minCodedExtent.width || height < c->minCodedExtent.height || width > c->maxCodedExtent.width ||
        height > c->maxCodedExtent.height)
        return 0;
    // The device must offer at least one of the two modes. When it reports both, coincide is the
    // one chosen below, and the decoder needs no separate output image.
    VkVideoDecodeCapabilityFlagsKHR flags = v->decode_caps.flags;
    if (!(flags & (VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_COINCIDE_BIT_KHR |
                   VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_DISTINCT_BIT_KHR)))
        return 0;
    QV_LOG_INFO("gpu", "vulkan: video decode level %, decode flags %, max dpb slots %, max references %",
                (u32)v->h264_caps.maxLevelIdc, (u32)flags, c->maxDpbSlots, c->maxActiveReferencePictures);
    *coincide = (flags & VK_VIDEO_DECODE_CAPABILITY_DPB_AND_OUTPUT_COINCIDE_BIT_KHR) ? 1 : 0;
    *offset_align = (u32)c->minBitstreamBufferOffsetAlignment;
    *size_align = (u32)c->minBitstreamBufferSizeAlignment;
    return 1;
}

// ---- Decoders ----

static VkResult vvk_bind_image(GpuDevice* d, VkImage image, VkDeviceMemory* memory) {
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d->device, image, &req);
    VkMemoryAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = gpu_vk_memory_type(d, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // A missing memory type is reported as out of device memory, so callers have a single kind of
    // failure to handle.
    if (ai.memoryTypeIndex == ~0u) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // The allocation is stored through the pointer before it is bound, so if the binding fails
    // vvk_release still finds both the image and its memory.
    VkResult r = vkAllocateMemory(d->device, &ai, nullptr, memory);
    return r == VK_SUCCESS ? vkBindImageMemory(d->device, image, *memory, 0) : r;
}

// A 2D array of NV12 pictures shared by the decode and graphics families, with one picture view
// per layer for the decoder.
static VkResult vvk_picture_image(GpuDevice* d, VvkObjects* o, u32 layers, VkImageUsageFlags usage, VkImage* image,
                                  VkDeviceMemory* memory, VkImageView* views) {
    u32 families[2] = {d->video_family, d->queue_family};
    VkImageCreateInfo ici = {};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // An image used for video coding has to name the profiles it will be used with.
    ici.pNext = &o->profile.list;
    // Mutable, with extended usage: the renderer samples each plane through a single-plane view.
    ici.flags = (usage & VK_IMAGE_USAGE_SAMPLED_BIT)
                    ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT
                    : 0;
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = vvk_picture_format;
    ici.extent = {o->extent.width, o->extent.height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = layers;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    // With two families the pictures are shared concurrently: the decode queue writes them and the
    // graphics queue reads them without ownership transfers. This is why the barriers in this code
    // leave the family indices ignored.
    ici.sharingMode = d->video_family != d->queue_family ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
    ici.queueFamilyIndexCount = d->video_family != d->queue_family ? 2 : 0;
    ici.pQueueFamilyIndices = families;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(d->device, &ici, nullptr, image);
    if (r == VK_SUCCESS) r = vvk_bind_image(d, *image, memory);
    // Stops at the first failure and leaves the views made so far in the array, where vvk_release
    // finds them.
    for (u32 i = 0; i < layers && r == VK_SUCCESS; i++) {
        VkImageViewUsageCreateInfo view_usage = {};
        view_usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
        // The view keeps only the decode usages of the image. A view of the whole two-plane format
        // with sampled usage would need a YCbCr conversion; sampling goes through the per-plane
        // views instead.
        view_usage.usage = usage & (VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR | VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR);
        VkImageViewCreateInfo vci = {};
        vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vci.pNext = &view_usage;
        vci.image = *image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = vvk_picture_format;
        // The layer index is fixed in the view, so view i is slot i.
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i, 1};
        r = vkCreateImageView(d->device, &vci, nullptr, &views[i]);
    }
    return r;
}

// A sampled view of one plane of one layer, registered as a texture the decoder's image outlives.
static GpuTexture vvk_plane_texture(GpuDevice* d, VkImage image, u32 layer, u32 plane, u32 width, u32 height) {
    VkImageViewUsageCreateInfo view_usage = {};
    view_usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    // Restricted to sampling, because the view would otherwise inherit the image's decode usages,
    // which do not fit a single-plane format.
    view_usage.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    VkImageViewCreateInfo vci = {};
    vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vci.pNext = &view_usage;
    vci.image = image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    // Plane 0 holds one byte per texel and plane 1 a pair of chroma bytes. For a 1920 x 1080
    // picture the views are R8 at 1920 x 1080 and RG8 at 960 x 540.
    vci.format = plane ? VK_FORMAT_R8G8_UNORM : VK_FORMAT_R8_UNORM;
    vci.subresourceRange = {plane ? VK_IMAGE_ASPECT_PLANE_1_BIT : VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 1, layer, 1};
    VkImageView view = VK_NULL_HANDLE;
    VkResult r = vkCreateImageView(d->device, &vci, nullptr, &view);
    if (r != VK_SUCCESS) return vvk_failed("vkCreateImageView (video plane) failed", r), 0;
    GpuVkTexture t = {};
    t.image = image;
    t.view = view;
    t.format = vci.format;
    t.engine_format = plane ? GPU_TEXTURE_FORMAT_RG8 : GPU_TEXTURE_FORMAT_R8;
    t.aspect = vci.subresourceRange.aspectMask;
    t.width = plane ? width / 2 : width;
    t.height = plane ? height / 2 : height;
    t.depth = 1;
    t.mips = 1;
    t.layers = 1;
    t.wraps = 1;        // the decoder owns the image
    t.not_tracked = 1;  // the decoder moves its layouts; the renderer samples after the timeline
    // The view gets its own shader-visible slot, written before the texture is added to the table.
    t.slot = gpu_vk_srv_slot_alloc();
    gpu_vk_slot_write(t.slot, view);
    // The recorded state is a shader read, matching the layout in which vvk_initial_layouts and
    // vvk_layout leave a resting output picture.
    gpu_vk_texture_init_states(&t, GPU_USE_SHADER_READ);
    return gpu_vk_texture_add(&t);
}

static void vvk_release(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec) {
    GpuDevice* d = gpu_vk_device();
    VvkObjects* o = (VvkObjects*)dec->objects;
    // A record without objects has nothing to release, so the call is harmless for a decoder that
    // never got that far.
    if (!o || !d) return;
    VvkDriver* v = vvk_driver(q);
    // Goes over the full array rather than output_count, relying on unused entries being 0. The
    // plane textures go before the images they look into.
    for (u32 i = 0; i < GPU_VIDEO_MAX_OUTPUT_SLOTS; i++)
        for (u32 p = 0; p < 2; p++)
            if (dec->planes[i][p]) gpu_destroy_texture(dec->planes[i][p]);
    // Views, images and buffers go through the retire list: a frame in flight may still sample.
    for (VkImageView view : o->dpb_views)
        if (view) gpu_vk_retire(GPU_RETIRE_IMAGE_VIEW, (u64)view, 0);
    for (VkImageView view : o->output_views)
        if (view) gpu_vk_retire(GPU_RETIRE_IMAGE_VIEW, (u64)view, 0);
    GpuRetireEntry e = {};
    e.kind = GPU_RETIRE_IMAGE;
    // The memory travels in the same entry as its image, so both are retired together.
    if (o->dpb) e.object = (u64)o->dpb, e.memory = (u64)o->dpb_memory, gpu_vk_retire_push(&e);
    if (o->output) e.object = (u64)o->output, e.memory = (u64)o->output_memory, gpu_vk_retire_push(&e);
    e.kind = GPU_RETIRE_BUFFER;
    if (o->staging.buffer) gpu_vk_host_buffer_release(&o->staging);
    // The pointer led into the staging buffer just released.
    dec->staging = nullptr;
    if (o->readback.buffer) gpu_vk_host_buffer_release(&o->readback);
    // The session and its parameters are used by the decode queue only, which has drained.
    for (u32 i = 0; i < o->old_params_count; i++) v->destroy_params(d->device, o->old_params[i], nullptr);
    // Parameter objects belong to the session, so they are destroyed before it.
    if (o->params) v->destroy_params(d->device, o->params, nullptr);
    if (o->session) v->destroy_session(d->device, o->session, nullptr);
    // Freed after the session, which is bound to this memory for as long as it exists.
    for (u32 i = 0; i < o->session_memory_count; i++) vkFreeMemory(d->device, o->session_memory[i], nullptr);
    gpu_vk_free(&dec->objects);
}

// Creates the session and gives it memory. A failure part way leaves the handles in the objects
// struct, and vvk_create passes them to vvk_release.
static VkResult vvk_session(GpuDevice* d, VvkDriver* v, VvkObjects* o, const GpuVkVideoDecoder* dec) {
    VkVideoSessionCreateInfoKHR sci = {};
    sci.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR;
    sci.queueFamilyIndex = d->video_family;
    sci.pVideoProfile = &o->profile.profile;
    sci.pictureFormat = vvk_picture_format;
    sci.maxCodedExtent = o->extent;
    sci.referencePictureFormat = vvk_picture_format;
    sci.maxDpbSlots = dec->dpb_slots;
    // One slot is kept for the picture being decoded: 4 DPB slots allow 3 active references, and 1
    // slot allows none, which leaves intra pictures only.
    sci.maxActiveReferencePictures = dec->dpb_slots - 1 < GPU_VIDEO_MAX_REFS ? dec->dpb_slots - 1 : GPU_VIDEO_MAX_REFS;
    sci.pStdHeaderVersion = &v->caps.stdHeaderVersion;
    VkResult r = v->create_session(d->device, &sci, nullptr, &o->session);
    if (r != VK_SUCCESS) return r;
    VkVideoSessionMemoryRequirementsKHR reqs[16] = {};
    u32 n = 0;
    // The usual two calls: the first asks for the count, the second fills that many entries. More
    // than 16 is refused, since the arrays here and in VvkObjects are fixed at that size.
    v->session_memory(d->device, o->session, &n, nullptr);
    if (n > 16) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // Each entry needs its structure type set before the second call fills it.
    for (u32 i = 0; i < n; i++) reqs[i].sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR;
    v->session_memory(d->device, o->session, &n, reqs);
    VkBindVideoSessionMemoryInfoKHR binds[16] = {};
    for (u32 i = 0; i < n; i++) {
        VkMemoryAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = reqs[i].memoryRequirements.size;
        // No property is asked for, so any memory type that the requirement bits allow will do.
        ai.memoryTypeIndex = gpu_vk_memory_type(d, reqs[i].memoryRequirements.memoryTypeBits, 0);
        if (ai.memoryTypeIndex == ~0u) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        r = vkAllocateMemory(d->device, &ai, nullptr, &o->session_memory[i]);
        if (r != VK_SUCCESS) return r;
        // Raised after each successful allocation, so a failure at index 3 leaves a count of 3 and
        // exactly the allocations 0 to 2 are freed.
        o->session_memory_count = i + 1;
        binds[i].sType = VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR;
        binds[i].memoryBindIndex = reqs[i].memoryBindIndex;
        binds[i].memory = o->session_memory[i];
        binds[i].memorySize = ai.allocationSize;
    }
    // All bindings are made in one call; a session that asks for no memory skips it.
    return n ? v->bind_session_memory(d->device, o->session, n, binds) : VK_SUCCESS;
}

// Every picture of the DPB (and of the output image) starts in its resting layout, so a plane
// texture sampled before the first decode is already valid.
static void vvk_initial_layouts(GpuDevice* d, const GpuVkVideoDecoder* dec, const VvkObjects* o) {
    VkCommandBuffer cmd = gpu_vk_upload_context_list();
    if (!cmd) return;
    VkImageMemoryBarrier2 b[2] = {};
    u32 n = 0;
    const VkImage images[2] = {o->dpb, o->output};
    const u32 layers[2] = {dec->dpb_slots, dec->output_count};
    for (u32 i = 0; i < 2; i++) {
        if (!images[i]) continue;
        b[n].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b[n].srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b[n].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        // UNDEFINED lets the driver drop the old contents, which is fine as nothing has been
        // decoded yet. The new layouts equal what vvk_layout gives for the resting state, so the
        // first tracked barrier starts from the right one. A distinct decoder gets two barriers
        // here and a coincide decoder one.
        b[n].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b[n].newLayout =
            i == 0 && !dec->coincide ? VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        b[n].srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[n].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[n].image = images[i];
        // One barrier covers all layers of the image, which are the slots.
        b[n].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers[i]};
        n++;
    }
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = n;
    dep.pImageMemoryBarriers = b;
    vkCmdPipelineBarrier2(cmd, &dep);
    gpu_vk_submit_upload_context(nullptr, 1);
    (void)d;
}

// Builds everything a decoder owns in order: session, DPB image, output image in distinct mode,
// staging, plane textures and first layouts. Each step runs only if the previous one succeeded,
// and a failure releases what was made.
static u32 vvk_create(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec) {
    GpuDevice* d = gpu_vk_device();
    VvkDriver* v = vvk_driver(q);
    GpuResources* s = gpu_res();
    VvkObjects* o = (VvkObjects*)s->allocator.alloc(s->allocator.user, sizeof(VvkObjects), 16, 1);
    if (!o) return 0;
    // Stored before the first step that can fail, since vvk_release finds the objects through the
    // record.
    dec->objects = o;
    vvk_profile(&o->profile);
    o->profile.list.pProfiles = &o->profile.profile;
    o->profile.profile.pNext = &o->profile.h264;
    VkExtent2D g = v->caps.pictureAccessGranularity;
    // A granularity of 0 becomes 1 to keep the division below valid.
    u32 gw = g.width ? g.width : 1, gh = g.height ? g.height : 1;
    // Rounded up to whole access units: with a granularity of 16 x 16, 1920 x 1080 becomes 1920 x
    // 1088. The plane textures and the read-back keep the 1080 rows the caller asked for.
    o->extent = {(dec->width + gw - 1) / gw * gw, (dec->height + gh - 1) / gh * gh};
    // Names the step in progress, so that the single failure branch below can say which one
    // failed.
    const char* step = "vkCreateVideoSessionKHR failed";
    VkResult r = vvk_session(d, v, o, dec);
    const VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (r == VK_SUCCESS) {
        step = "vkCreateImage (video dpb) failed";
        VkImageUsageFlags usage = VK_IMAGE_USAGE_VIDEO_DECODE_DPB_BIT_KHR;
        // When the DPB is also the output, its image must additionally be a decode target, be
        // sampled by the renderer and be a copy source for the read-back.
        if (dec->coincide) usage |= VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR | sampled;
        r = vvk_picture_image(d, o, dec->dpb_slots, usage, &o->dpb, &o->dpb_memory, o->dpb_views);
    }
    if (r == VK_SUCCESS && !dec->coincide) {
        step = "vkCreateImage (video output) failed";
        r = vvk_picture_image(d, o, dec->output_count, VK_IMAGE_USAGE_VIDEO_DECODE_DST_BIT_KHR | sampled, &o->output,
                              &o->output_memory, o->output_views);
    }
    if (r == VK_SUCCESS) {
        step = "vkCreateBuffer (video bitstream) failed";
        r = gpu_vk_host_buffer_chained(dec->staging_size, VK_BUFFER_USAGE_VIDEO_DECODE_SRC_BIT_KHR, 0, &o->profile.list,
                                       &o->staging);
        // The mapped address goes into the record, where gpu_video_decode writes bitstreams
        // without calling into this table.
        dec->staging = o->staging.cpu;
    }
    if (r != VK_SUCCESS) {
        vvk_failed(step, r);
        vvk_release(q, dec);
        return 0;
    }
    // Each output picture gives the renderer two plane textures; a full texture table refuses the
    // decoder rather than end on the table's assertion.
    if (!gpu_check_texture_limit("gpu video decoder planes", 2 * dec->output_count)) {
        vvk_release(q, dec);
        return 0;
    }
    // The textures look into whichever image holds finished pictures: the DPB in coincide mode,
    // otherwise the output image.
    VkImage image = dec->coincide ? o->dpb : o->output;
    for (u32 i = 0; i < dec->output_count; i++) {
        dec->planes[i][0] = vvk_plane_texture(d, image, i, 0, dec->width, dec->height);
        dec->planes[i][1] = vvk_plane_texture(d, image, i, 1, dec->width, dec->height);
    }
    vvk_initial_layouts(d, dec, o);
    return 1;
}

// ---- Session parameters ----

static void vvk_scaling(const u8 l4[6][16], const u8 l8[2][64], StdVideoH264ScalingLists* out) {
    memset(out, 0, sizeof *out);
    // Eight bits for the six 4x4 lists and the two 8x8 lists copied below.
    out->scaling_list_present_mask = 0xFF;  // every list given, as held (raster order)
    for (u32 i = 0; i < 6; i++) memcpy(out->ScalingList4x4[i], l4[i], 16);
    for (u32 i = 0; i < 2; i++) memcpy(out->ScalingList8x8[i], l8[i], 64);
}

// The Vulkan enum numbers the levels in sequence, so the position in the table is the result. 31
// gives index 8; 33, which is not in the table, goes up to 40 and gives index 10; a value above 62
// gives level 6.2.
static StdVideoH264LevelIdc vvk_level(u32 level_idc) {
    static const u8 levels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
    for (u32 i = 0; i < sizeof levels; i++)
        if (levels[i] >= level_idc) return (StdVideoH264LevelIdc)i;
    return STD_VIDEO_H264_LEVEL_IDC_6_2;
}

// The session parameters hold the picture's SPS and PPS; new sets make a new object and the old
// one stays until the decoder goes (the queue may still decode with it).
static bool vvk_params(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, const H264Sps* sps, const H264Pps* pps) {
    VvkObjects* o = (VvkObjects*)dec->objects;
    // Whole structs are compared. A difference in padding bytes alone would merely build an equal
    // object again. Most pictures repeat the sets of the one before and return here.
    if (o->has_params && !memcmp(&o->params_sps, sps, sizeof *sps) && !memcmp(&o->params_pps, pps, sizeof *pps))
        return true;
    GpuDevice* d = gpu_vk_device();
    VvkDriver* v = vvk_driver(q);
    // Both lists must stay alive until create_params returns, because the sets below hold pointers
    // to them.
    StdVideoH264ScalingLists sps_lists, pps_lists;
    vvk_scaling(sps->scaling_list_4x4, sps->scaling_list_8x8, &sps_lists);
    vvk_scaling(pps->scaling_list_4x4, pps->scaling_list_8x8, &pps_lists);
    StdVideoH264SequenceParameterSet s = {};
    // Bit i of the mask becomes flag i: a value of 5 sets flags 0 and 2.
    s.flags.constraint_set0_flag = sps->constraint_set_flags & 1;
    s.flags.constraint_set1_flag = (sps->constraint_set_flags >> 1) & 1;
    s.flags.constraint_set2_flag = (sps->constraint_set_flags >> 2) & 1;
    s.flags.constraint_set3_flag = (sps->constraint_set_flags >> 3) & 1;
    s.flags.direct_8x8_inference_flag = sps->direct_8x8_inference_flag;
    s.flags.frame_mbs_only_flag = sps->frame_mbs_only_flag;
    s.flags.delta_pic_order_always_zero_flag = sps->delta_pic_order_always_zero_flag;
    s.flags.separate_colour_plane_flag = sps->separate_colour_plane_flag;
    s.flags.qpprime_y_zero_transform_bypass_flag = sps->qpprime_y_zero_transform_bypass_flag;
    s.flags.frame_cropping_flag = sps->frame_cropping_flag;
    s.flags.seq_scaling_matrix_present_flag = sps->seq_scaling_matrix_present_flag;
    // Profile, chroma format and order count type are cast directly because their enums use the
    // numbers of the H.264 syntax. The level enum does not, hence vvk_level.
    s.profile_idc = (StdVideoH264ProfileIdc)sps->profile_idc;
    s.level_idc = vvk_level(sps->level_idc);
    s.chroma_format_idc = (StdVideoH264ChromaFormatIdc)sps->chroma_format_idc;
    s.seq_parameter_set_id = (u8)sps->seq_parameter_set_id;
    s.log2_max_frame_num_minus4 = (u8)sps->log2_max_frame_num_minus4;
    s.pic_order_cnt_type = (StdVideoH264PocType)sps->pic_order_cnt_type;
    s.offset_for_non_ref_pic = sps->offset_for_non_ref_pic;
    s.offset_for_top_to_bottom_field = sps->offset_for_top_to_bottom_field;
    s.log2_max_pic_order_cnt_lsb_minus4 = (u8)sps->log2_max_pic_order_cnt_lsb_minus4;
    s.num_ref_frames_in_pic_order_cnt_cycle = (u8)sps->num_ref_frames_in_pic_order_cnt_cycle;
    s.max_num_ref_frames = (u8)sps->max_num_ref_frames;
    s.pic_width_in_mbs_minus1 = sps->pic_width_in_mbs_minus1;
    s.pic_height_in_map_units_minus1 = sps->pic_height_in_map_units_minus1;
    s.frame_crop_left_offset = sps->frame_crop_left_offset;
    s.frame_crop_right_offset = sps->frame_crop_right_offset;
    s.frame_crop_top_offset = sps->frame_crop_top_offset;
    s.frame_crop_bottom_offset = sps->frame_crop_bottom_offset;
    // Points into the caller's SPS without a copy, which is enough because it is read during
    // create_params.
    s.pOffsetForRefFrame = sps->offset_for_ref_frame;
    // Lists are passed only when the SPS carries them; the PPS does the same with its own flag.
    s.pScalingLists = sps->seq_scaling_matrix_present_flag ? &sps_lists : nullptr;
    StdVideoH264PictureParameterSet p = {};
    p.flags.transform_8x8_mode_flag = pps->transform_8x8_mode_flag;
    p.flags.redundant_pic_cnt_present_flag = pps->redundant_pic_cnt_present_flag;
    p.flags.constrained_intra_pred_flag = pps->constrained_intra_pred_flag;
    p.flags.deblocking_filter_control_present_flag = pps->deblocking_filter_control_present_flag;
    p.flags.weighted_pred_flag = pps->weighted_pred_flag;
    p.flags.bottom_field_pic_order_in_frame_present_flag = pps->bottom_field_pic_order_in_frame_present_flag;
    p.flags.entropy_coding_mode_flag = pps->entropy_coding_mode_flag;
    p.flags.pic_scaling_matrix_present_flag = pps->pic_scaling_matrix_present_flag;
    p.seq_parameter_set_id = (u8)pps->seq_parameter_set_id;
    p.pic_parameter_set_id = (u8)pps->pic_parameter_set_id;
    p.num_ref_idx_l0_default_active_minus1 = (u8)pps->num_ref_idx_l0_default_active_minus1;
    p.num_ref_idx_l1_default_active_minus1 = (u8)pps->num_ref_idx_l1_default_active_minus1;
    p.weighted_bipred_idc = (StdVideoH264WeightedBipredIdc)pps->weighted_bipred_idc;
    // These offsets can be negative, so they are narrowed to signed bytes.
    p.pic_init_qp_minus26 = (i8)pps->pic_init_qp_minus26;
    p.pic_init_qs_minus26 = (i8)pps->pic_init_qs_minus26;
    p.chroma_qp_index_offset = (i8)pps->chroma_qp_index_offset;
    p.second_chroma_qp_index_offset = (i8)pps->second_chroma_qp_index_offset;
    p.pScalingLists = pps->pic_scaling_matrix_present_flag ? &pps_lists : nullptr;
    VkVideoDecodeH264SessionParametersAddInfoKHR add = {};
    add.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR;
    // Each object holds one SPS and one PPS, and the maxima below leave no room for more. A stream
    // that alternates between two PPS therefore makes a new object at every switch.
    add.stdSPSCount = 1;
    add.pStdSPSs = &s;
    add.stdPPSCount = 1;
    add.pStdPPSs = &p;
    VkVideoDecodeH264SessionParametersCreateInfoKHR h264 = {};
    h264.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR;
    h264.maxStdSPSCount = 1;
    h264.maxStdPPSCount = 1;
    h264.pParametersAddInfo = &add;
    VkVideoSessionParametersCreateInfoKHR ci = {};
    ci.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR;
    ci.pNext = &h264;
    ci.videoSession = o->session;
    VkVideoSessionParametersKHR made = VK_NULL_HANDLE;
    VkResult r = v->create_params(d->device, &ci, nullptr, &made);
    // On failure the current object and the copies of its sets are left unchanged.
    if (r != VK_SUCCESS) return vvk_failed("vkCreateVideoSessionParametersKHR failed", r), false;
    if (o->params) {
        if (o->old_params_count == VVK_PARAMS_KEPT) {
            // Full: whatever used the old objects is waited for (within the drain limit) first.
            vkQueueWaitIdle(q->queue);
            for (u32 i = 0; i < o->old_params_count; i++) v->destroy_params(d->device, o->old_params[i], nullptr);
            o->old_params_count = 0;
        }
        // Command buffers already recorded may still name the replaced object, so it is set aside
        // instead of destroyed.
        o->old_params[o->old_params_count++] = o->params;
    }
    o->params = made;
    // The copies are updated together with params, and only after success; otherwise the
    // comparison at the top could match sets that no object holds.
    o->params_sps = *sps;
    o->params_pps = *pps;
    o->has_params = 1;
    return true;
}

// ---- Recording ----

static u64 vvk_completed(GpuVkVideoQueue* q, u32 timeline) {
    return gpu_vk_fence_completed(q->timeline[timeline]);
}

// Returns 1 once the timeline has reached the value and 0 on a timeout or an error. A timeout is
// not logged here, as callers decide what it means.
static u32 vvk_wait(GpuVkVideoQueue* q, u32 timeline, u64 value, u32 ms) {
    GpuDevice* d = gpu_vk_device();
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &q->timeline[timeline];
    wi.pValues = &value;
    // Vulkan counts in nanoseconds: 2000 ms become 2000000000. The cast comes before the product,
    // which would pass 32 bits from 4295 ms on.
    VkResult r = vkWaitSemaphores(d->device, &wi, (u64)ms * 1000000ull);
    // Running out of time is an ordinary answer; any other failure is checked for a removed
    // device.
    if (r != VK_SUCCESS && r != VK_TIMEOUT) gpu_vk_check_device_removed(r);
    return r == VK_SUCCESS;
}

// Takes the entry as an argument because video_open_list moves ring_index only after this
// succeeds. The entry's last value must have completed, since a pool may not be reset while its
// commands are pending.
static u32 vvk_open(GpuVkVideoQueue* q, u32 entry) {
    GpuDevice* d = gpu_vk_device();
    VkResult r = vkResetCommandPool(d->device, q->pools[entry], 0);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (r == VK_SUCCESS) r = vkBeginCommandBuffer(q->cmds[entry], &bi);
    if (r != VK_SUCCESS) return vvk_failed("vkBeginCommandBuffer (video decode) failed", r), 0;
    return 1;
}

// A state's layout: resting pictures are sampled (a reference-only DPB rests in its own layout),
// references are read in the DPB layout, and a picture is written in the DPB layout when it is
// its own output or in the destination layout of the output image.
static VkImageLayout vvk_layout(const GpuVkVideoDecoder* dec, u32 image, u32 state) {
    if (image == GPU_VIDEO_IMAGE_DPB) {
        // For a distinct decoder all three DPB states share one layout, so its DPB barriers order
        // memory accesses without changing the layout.
        if (state == GPU_VIDEO_STATE_COMMON && dec->coincide) return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        return VK_IMAGE_LAYOUT_VIDEO_DECODE_DPB_KHR;
    }
    return state == GPU_VIDEO_STATE_WRITE ? VK_IMAGE_LAYOUT_VIDEO_DECODE_DST_KHR
                                          : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Gives the access mask for either side of a barrier; the resting state has none.
static VkAccessFlags2 vvk_access(u32 state) {
    if (state == GPU_VIDEO_STATE_READ) return VK_ACCESS_2_VIDEO_DECODE_READ_BIT_KHR;
    if (state == GPU_VIDEO_STATE_WRITE) return VK_ACCESS_2_VIDEO_DECODE_WRITE_BIT_KHR;
    return 0;  // the timeline orders the graphics queue's reads
}

// Records one slot's change on the open list. A reference written earlier in the batch, WRITE to
// READ, gets the decode stage on both sides, with the write made visible to the read.
static void vvk_barrier(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, u32 image, u32 slot, u32 from, u32 to) {
    VvkObjects* o = (VvkObjects*)dec->objects;
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // A zero state uses all commands and any other state the decode stage, on the source and on
    // the destination side alike.
    b.srcStageMask = from ? VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = vvk_access(from);
    b.dstStageMask = to ? VK_PIPELINE_STAGE_2_VIDEO_DECODE_BIT_KHR : VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = vvk_access(to);
    b.oldLayout = vvk_layout(dec, image, from);
    b.newLayout = vvk_layout(dec, image, to);
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image == GPU_VIDEO_IMAGE_DPB ? o->dpb : o->output;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, slot, 1};  // both planes of the layer
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    // Goes to the command buffer of ring_index, so the list must be open, and gpu_video_submit
    // records its closing barriers before it moves ring_index on.
    vkCmdPipelineBarrier2(q->cmds[q->ring_index], &dep);
}

// The base layer stays 0, counted from the view, because the view already selects the slot. The
// extent is the rounded one that the session and the images were made with.
static VkVideoPictureResourceInfoKHR vvk_resource(const VvkObjects* o, VkImageView view) {
    VkVideoPictureResourceInfoKHR r = {};
    r.sType = VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR;
    r.codedExtent = o->extent;
    r.imageViewBinding = view;
    return r;
}

// Records one picture as a complete coding scope: begin, a reset the first time, decode, end. The
// barriers for its slots have been recorded by gpu_video_decode, outside the scope.
static void vvk_decode(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, const GpuVkVideoPicture* pic) {
    VvkObjects* o = (VvkObjects*)dec->objects;
    VvkDriver* v = vvk_driver(q);
    VkCommandBuffer cmd = q->cmds[q->ring_index];
    // Comes first because it may replace o->params, which the begin info below reads.
    if (!vvk_params(q, dec, pic->sps, pic->pps)) return;
    // The references, then the picture's own slot: bound for the coding scope, the setup slot
    // inactive (index -1) until this decode fills it.
    VkVideoPictureResourceInfoKHR resources[GPU_VIDEO_MAX_REFS + 1];
    VkVideoDecodeH264DpbSlotInfoKHR h264_slots[GPU_VIDEO_MAX_REFS + 1] = {};
    VkVideoReferenceSlotInfoKHR slots[GPU_VIDEO_MAX_REFS + 1] = {};
    // Describes the picture being decoded in the form later pictures will use to refer to it.
    StdVideoDecodeH264ReferenceInfo setup_std = {};
    setup_std.FrameNum = pic->std_picture.frame_num;
    setup_std.PicOrderCnt[0] = pic->std_picture.PicOrderCnt[0];
    setup_std.PicOrderCnt[1] = pic->std_picture.PicOrderCnt[1];
    u32 n = pic->ref_count;
    // Runs one step past the references: with two references, entries 0 and 1 are those and entry
    // 2 is the picture's own slot.
    for (u32 i = 0; i <= n; i++) {
        u32 slot = i < n ? (u32)pic->ref_slots[i] : pic->dpb_slot;
        resources[i] = vvk_resource(o, o->dpb_views[slot]);
        h264_slots[i].sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_DPB_SLOT_INFO_KHR;
        h264_slots[i].pStdReferenceInfo = i < n ? &pic->std_refs[i] : &setup_std;
        slots[i].sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
        slots[i].pNext = &h264_slots[i];
        slots[i].slotIndex = (i32)slot;
        slots[i].pPictureResource = &resources[i];
    }
    // Copied before the index below becomes -1. The begin info needs the slot marked inactive,
    // while the decode info needs its real index so that the decode activates it.
    VkVideoReferenceSlotInfoKHR setup = slots[n];
    slots[n].slotIndex = -1;
    VkVideoBeginCodingInfoKHR begin = {};
    begin.sType = VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR;
    begin.videoSession = o->session;
    begin.videoSessionParameters = o->params;
    // The scope binds n + 1 resources, as the picture being set up must be bound too, but the
    // decode command further down lists just the n references.
    begin.referenceSlotCount = n + 1;
    begin.pReferenceSlots = slots;
    v->begin_coding(cmd, &begin);
    // A new session has undefined state and must be reset before its first decode. The reset is
    // recorded once and also leaves all its slots inactive.
    if (!o->reset_done) {
        VkVideoCodingControlInfoKHR control = {};
        control.sType = VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR;
        control.flags = VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR;
        v->control_coding(cmd, &control);
        o->reset_done = 1;
    }
    VkVideoDecodeH264PictureInfoKHR h264 = {};
    h264.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_H264_PICTURE_INFO_KHR;
    h264.pStdPictureInfo = &pic->std_picture;
    h264.sliceCount = pic->slice_count;
    // Offsets count from the start of the buffer range given below, so slice 0 of a picture
    // without a slice list is at 0 wherever its staging lies.
    h264.pSliceOffsets = pic->slice_offsets;
    VkVideoDecodeInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_VIDEO_DECODE_INFO_KHR;
    info.pNext = &h264;
    info.srcBuffer = o->staging.buffer;
    info.srcBufferOffset = pic->bitstream_offset;
    info.srcBufferRange = pic->bitstream_range;
    // In coincide mode the destination is the same resource as the setup slot. In distinct mode
    // the decoder writes the reference to the DPB and the visible picture to the output image.
    info.dstPictureResource = dec->coincide ? resources[n] : vvk_resource(o, o->output_views[pic->output_slot]);
    info.pSetupReferenceSlot = &setup;
    // The first n entries of slots are the references; the inactive setup entry behind them is
    // left out by this count.
    info.referenceSlotCount = n;
    info.pReferenceSlots = slots;
    v->decode(cmd, &info);
    VkVideoEndCodingInfoKHR end = {};
    end.sType = VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR;
    v->end_coding(cmd, &end);
}

// Ends a recorded command buffer and submits it with its timeline signal.
static VkResult vvk_submit_signal(VkQueue queue, VkCommandBuffer cmd, VkSemaphore semaphore, u64 value) {
    // A command buffer that failed while recording reports it here and is then not submitted.
    VkResult r = vkEndCommandBuffer(cmd);
    return r == VK_SUCCESS ? gpu_vk_submit_signal(queue, cmd, semaphore, value) : r;
}

static u32 vvk_submit(GpuVkVideoQueue* q, u32 entry, u64 value) {
    // Nothing is sent to a lost device; the 0 makes gpu_video_submit keep its last value.
    if (gpu_device_lost()) return 0;
    VkResult r = vvk_submit_signal(q->queue, q->cmds[entry], q->timeline[GPU_VIDEO_TIMELINE_DECODE], value);
    if (r != VK_SUCCESS) return vvk_failed("vkQueueSubmit2 (video decode) failed", r), 0;
    return 1;
}

// ---- Reading back ----

static u32 vvk_copy_slot(GpuVkVideoQueue* q, GpuVkVideoDecoder* dec, u32 slot, u64 value, u64* luma_offset,
                         u32* luma_pitch, u32* luma_rows, u64* chroma_offset, u32* chroma_pitch, u32* chroma_rows) {
    GpuDevice* d = gpu_vk_device();
    VvkObjects* o = (VvkObjects*)dec->objects;
    // For 1920 x 1080 the pitch is 2048, luma takes 2048 * 1080 = 2211840 bytes, chroma starts
    // there because that is already a multiple of 512, and the total is 2211840 + 2048 * 540 =
    // 3317760. Both planes share the pitch, as half as many chroma texels have two bytes each.
    u32 pitch = (dec->width + VVK_PLANE_PITCH - 1) / VVK_PLANE_PITCH * VVK_PLANE_PITCH;
    u64 luma_bytes = (u64)pitch * dec->height;
    u64 chroma_at = (luma_bytes + VVK_PLANE_ALIGN - 1) / VVK_PLANE_ALIGN * VVK_PLANE_ALIGN;
    u64 total = chroma_at + (u64)pitch * (dec->height / 2);
    // The buffer grows when needed and is otherwise reused by later reads. Replacing it here is
    // possible because gpu_video_read_slot waits for each copy before it returns.
    if (dec->readback_size < total) {
        if (o->readback.buffer) gpu_vk_host_buffer_release(&o->readback);
        // Cleared before the new allocation, so that after a failure the next read does not take
        // the released buffer for a usable one.
        dec->readback_size = 0;
        VkResult r = gpu_vk_host_buffer(total, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &o->readback);
        if (r != VK_SUCCESS) return vvk_failed("vkCreateBuffer (video readback) failed", r), 0;
        dec->readback_size = total;
    }
    GpuVkCmd cmd = {};
    if (!gpu_vk_acquire_allocator(GPU_QUEUE_DIRECT, &cmd) || gpu_device_lost()) return 0;
    VkImage image = dec->coincide ? o->dpb : o->output;
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // No source access is named: gpu_video_read_slot has already waited for the decode on the CPU,
    // so this barrier orders earlier graphics work and changes the layout.
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    // The barrier covers both planes of the one layer; the two copies below then name their planes
    // one by one.
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, slot, 1};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd.cmd, &bi);
    vkCmdPipelineBarrier2(cmd.cmd, &dep);
    VkBufferImageCopy copies[2] = {};
    copies[0].bufferOffset = 0;
    copies[0].bufferRowLength = pitch;  // texels: one byte each
    copies[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, slot, 1};
    copies[0].imageExtent = {dec->width, dec->height, 1};
    copies[1].bufferOffset = chroma_at;
    // Row lengths are counted in texels: 2048 / 2 = 1024 texels of two bytes are again 2048 bytes.
    copies[1].bufferRowLength = pitch / 2;  // texels of two bytes
    copies[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, slot, 1};
    copies[1].imageExtent = {dec->width / 2, dec->height / 2, 1};
    vkCmdCopyImageToBuffer(cmd.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o->readback.buffer, 2, copies);
    // The same barrier turned round. The picture returns to its resting layout, so the state
    // tracked in the decoder's record stays true although this move is not entered there.
    b.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    b.srcAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = 0;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier2(cmd.cmd, &dep);
    // Signals the readback timeline from the graphics queue, which keeps its values apart from
    // those of the decode queue.
    VkResult r = vvk_submit_signal(d->queue, cmd.cmd, q->timeline[GPU_VIDEO_TIMELINE_READBACK], value);
    if (r != VK_SUCCESS) {
        vvk_failed("vkQueueSubmit2 (video readback) failed", r);
        // The command buffer was not submitted, so it is handed back directly instead of through
        // the submission list.
        gpu_vk_release_allocator(cmd);
        return 0;
    }
    GpuVkSubmission e = {};
    e.fence = q->timeline[GPU_VIDEO_TIMELINE_READBACK];
    e.value = value;
    e.cmd = cmd;
    gpu_vk_submission_push(&e);  // the allocator returns to its pool once the copy is done
    *luma_offset = 0;
    *luma_pitch = pitch;
    *luma_rows = dec->height;
    *chroma_offset = chroma_at;
    *chroma_pitch = pitch;
    *chroma_rows = dec->height / 2;
    return 1;
}

// The readback buffer (host-coherent, cached where the device has it) stays mapped for its life.
static const u8* vvk_map_readback(GpuVkVideoQueue*, GpuVkVideoDecoder* dec) {
    // No Vulkan call is needed: the address was obtained with the buffer. It changes when
    // vvk_copy_slot grows the buffer, so it is to be asked for after the copy.
    return ((VvkObjects*)dec->objects)->readback.cpu;
}

// Does nothing because the mapping is kept; the entry fills the table's slot for it.
static void vvk_unmap_readback(GpuVkVideoQueue*, GpuVkVideoDecoder*) {}

const GpuVkVideoOps* gpu_vk_video_device_ops(void) {
    // Filled by position, so the order has to follow the fields of GpuVkVideoOps.
    static const GpuVkVideoOps ops = {vvk_init,      vvk_shutdown,  vvk_support,      vvk_create,        vvk_release,
                                      vvk_completed, vvk_wait,      vvk_open,         vvk_barrier,       vvk_decode,
                                      vvk_submit,    vvk_copy_slot, vvk_map_readback, vvk_unmap_readback};
    return &ops;
}
