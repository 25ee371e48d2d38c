// The Vulkan device: creation and shutdown, the adapter description, device loss and its report,
// and the device queries.
#include <string.h>

#include "engine/gpu/gpu_video_encode.h"
#include "engine/gpu/internal/gpu_msaa_depth_resolve.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_upscaler_kit.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"
#include "engine/gpu/internal/gpu_vulkan_video.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_env.h"
#include "os/os_log.h"

// Null outside gpu_init and gpu_shutdown's span. gpu_init points it at the record before creating
// anything, because the helpers and gpu_init_failed find the device through it; during setup it is
// therefore non-null while most handles are still null.
static GpuDevice* g_gpu;
// The one device record, in static storage. gpu_init and gpu_shutdown both zero it, and teardown
// relies on that: a null handle means the object was never made.
static GpuDevice g_gpu_record;

// Null before gpu_init and after gpu_shutdown. A lost device is still returned, so a caller that
// submits work has to look at `lost` as well.
GpuDevice* gpu_vk_device(void) {
    return g_gpu;
}

// This query and the next two give the same answer: a device record exists. A lost device still
// counts; gpu_device_lost tells the two states apart.
u32 gpu_has_device(void) {
    return g_gpu != nullptr;
}

u32 gpu_is_initialized(void) {
    return g_gpu != nullptr;
}

u32 gpu_available(void) {
    return g_gpu != nullptr;
}

// For losses the backend declares itself, such as a wait that ran past its deadline, where no
// Vulkan call reported one. The first loss wins and later calls change nothing. The reason is kept
// by pointer, so it must live as long as the device; the callers here pass string literals.
void gpu_vk_mark_device_lost(const char* reason) {
    GpuDevice* d = g_gpu;
    if (!d || d->lost) return;
    d->lost_reason = reason;
    // There is no driver result to keep here; gpu_device_lost_reason prefers the text set above,
    // so this value does not reach its callers.
    d->lost_result = VK_ERROR_UNKNOWN;
    d->lost = 1;
    QV_LOG_ERROR("gpu", "vulkan: device lost: %. halting gpu submission.", reason);
}

// Takes the result of any Vulkan call and returns 1 when the device is lost, now or from before.
// Once lost, the answer is 1 even for VK_SUCCESS; on a live device an error other than
// VK_ERROR_DEVICE_LOST, say out of memory, gives 0 and leaves the state alone.
u32 gpu_vk_check_device_removed(i32 result) {
    GpuDevice* d = g_gpu;
    if (!d) return 0;
    if (d->lost) return 1;
    if (result != VK_ERROR_DEVICE_LOST) return 0;
    d->lost_result = result;
    // With no text of its own, the loss is later described by the name of `lost_result`.
    d->lost_reason = nullptr;
    d->lost = 1;
    // On another thread the loss is recorded without this log line; the flag and the result are
    // set either way.
    if (is_main_thread()) {
        const char* text = gpu_vk_hresult_text(result);
        QV_LOG_ERROR("gpu", "vulkan: device lost: % (0x%)%%. halting gpu submission.", gpu_vk_hresult_name(result),
                     fmt_arg_hex((u32)result), text ? " -- " : "", text ? text : "");
    }
    return 1;
}

// The four setters from here on store a result in the device record. They do nothing without a
// device, and gpu_init zeroes the record, so a test has to call them after gpu_init.
void gpu_vk_debug_fail_next_submit(i32 result) {
    if (g_gpu) g_gpu->debug_submit_result = result;
}

void gpu_vk_debug_fail_next_begin(i32 result) {
    if (g_gpu) g_gpu->debug_begin_result = result;
}

void gpu_vk_debug_fail_next_end(i32 result) {
    if (g_gpu) g_gpu->debug_end_result = result;
}

void gpu_vk_debug_fail_next_list_submit(i32 result) {
    if (g_gpu) g_gpu->debug_list_submit_result = result;
}

// The failure path of gpu_init: one line for the log, one text for the user, then shutdown.
static u32 gpu_init_failed(const char* step, VkResult result) {
    // Never null here: gpu_init sets the global before its first step that can fail.
    GpuDevice* d = g_gpu;
    const char* name = gpu_vk_hresult_name(result);
    const char* text = gpu_vk_hresult_text(result);
    QV_LOG_ERROR("gpu", "vulkan: gpu_init: % failed: % (0x%)%%; no device", step, name, fmt_arg_hex((u32)result),
                 text ? " -- " : "", text ? text : "");
    // Must run before gpu_shutdown, which zeroes the record and with it the adapter name and this
    // pointer. A failure before the adapter is chosen, vkCreateInstance for instance, prints an
    // empty name after "GPU: ".
    if (d->error_text && d->error_text_capacity)
        fmt_buf(d->error_text, d->error_text_capacity, "GPU: %\nVulkan setup failed at %: %",
                FMT_ARGS(d->adapter.name, step, name));
    // Frees whatever the earlier steps made. The 0 returned next lets gpu_init hand this
    // function's result straight back, and `d` must not be used after it.
    gpu_shutdown();
    return 0;
}

// Keys are the vendor ids Vulkan reports: PCI ids, plus one above 0xFFFF from Vulkan's own
// registry for vendors without a PCI id. An unknown id gives an empty string, not null, so the
// result can go straight into the formatter.
static const char* gpu_vendor_name(u32 id) {
    switch (id) {
        case 0x1002:
        case 0x1022:
            return "AMD";
        case 0x1010:
            return "Imagination";
        case 0x106B:
            return "Apple";
        case 0x10DE:
            return "NVIDIA";
        case 0x13B5:
            return "ARM";
        case 0x1414:
            return "Microsoft";
        case 0x144D:
            return "Samsung";
        case 0x14E4:
            return "Broadcom";
        case 0x5143:
            return "Qualcomm";
        case 0x8086:
            return "Intel";
        case 0x10005:
            return "Mesa";
        default:
            return "";
    }
}

// Reads QV_GPU_VALIDATE: "layer" turns the validation layer on (1), "1" the layer with its
// GPU-assisted validation (2); unset is 0.
static u32 gpu_validation_wanted(void) {
    // Room for the longest accepted value, "layer", and its terminator.
    char v[8];
    if (!os_env_get("QV_GPU_VALIDATE", v, sizeof v)) return 0;
    if (!strcmp(v, "1")) return 2;
    if (!strcmp(v, "layer")) return 1;
    // Any other value is reported and then treated as unset, so a typing mistake does not stop the
    // start.
    QV_LOG_ERROR("gpu",
                 "vulkan: QV_GPU_VALIDATE must be 1 (debug layer + GPU-based validation) or layer (debug "
                 "layer only)");
    return 0;
}

static u32 gpu_layer_present(const char* name) {
    u32 n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    VkLayerProperties props[64];
    // The second call takes `n` as the capacity of the array and writes back how many entries it
    // filled, so the clamp keeps it within 64 and the loop reads filled entries only.
    if (n > 64) n = 64;
    vkEnumerateInstanceLayerProperties(&n, props);
    for (u32 i = 0; i < n; i++)
        if (!strcmp(props[i].layerName, name)) return 1;
    return 0;
}

u32 gpu_vk_memory_type(GpuDevice* d, u32 bits, VkMemoryPropertyFlags want) {
    return gpu_vk_memory_type_of(d->physical, bits, want);
}

// `bytes` may be null when the caller does not need the allocation's size, as for the headless
// back buffers. The image and its memory belong to the caller, who destroys both.
VkResult gpu_vk_make_image(GpuDevice* d, VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                           VkImage* image, VkDeviceMemory* memory, u64* bytes) {
    return gpu_vk_image_alloc(d->device, d->physical, format, width, height, 1, usage, image, memory, bytes);
}

// Headless back buffers: three RGBA images with sRGB encoding, as the window's are BGRA with it.
static VkResult gpu_make_back_buffers(GpuDevice* d) {
    d->back_buffer_format = VK_FORMAT_R8G8B8A8_SRGB;
    // These images are created with sampled usage, so shaders may read them; the flag records that
    // for the rest of the backend.
    d->back_buffer_sampled = 1;
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        GpuBackBuffer* b = &d->back_buffers[i];
        VkResult r = gpu_vk_make_image(d, d->back_buffer_format, d->width, d->height,
                                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                       &b->image, &b->memory, nullptr);
        if (r != VK_SUCCESS) return r;
        r = gpu_vk_make_view(d, b->image, d->back_buffer_format, VK_IMAGE_ASPECT_COLOR_BIT, &b->view);
        if (r != VK_SUCCESS) return r;
        // A new image has no defined contents or layout yet, so its tracked use starts at none.
        b->use = GPU_USE_NONE;
        b->width = d->width;
        b->height = d->height;
        // Counts finished images only: if the third fails, the count stays at 2, while the release
        // below still finds the third's partly made objects.
        d->back_buffer_count = i + 1;
    }
    d->back_buffer_index = 0;
    return VK_SUCCESS;
}

static void gpu_release_back_buffers(GpuDevice* d);

// Destroys the old images at once instead of retiring them, so the GPU must be finished with them
// before the call. On failure the new size is already stored and the count tells how many images
// exist.
VkResult gpu_vk_remake_back_buffers(GpuDevice* d, u32 width, u32 height) {
    gpu_release_back_buffers(d);
    d->width = width;
    d->height = height;
    return gpu_make_back_buffers(d);
}

static void gpu_release_back_buffers(GpuDevice* d) {
    // Walks all the slots, not `back_buffer_count`, because creation can stop between an image and
    // its view. The view goes before the image it refers to, and the image before its memory;
    // clearing the slot makes a second release do nothing.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        GpuBackBuffer* b = &d->back_buffers[i];
        if (b->view) vkDestroyImageView(d->device, b->view, nullptr);
        if (b->image) vkDestroyImage(d->device, b->image, nullptr);
        if (b->memory) vkFreeMemory(d->device, b->memory, nullptr);
        *b = {};
    }
    d->back_buffer_count = 0;
}

// Shader models compare as major × 16 + minor. Vulkan has none: a device reports the highest model
// of interest (6.1) whose features it offers. 6.0 needs wave operations (subgroup basic, vote,
// arithmetic, ballot, shuffle and quad operations in fragment and compute shaders); 6.1 adds view
// instancing (multiview). A device without wave operations counts as 5.1.
static u32 gpu_reported_shader_model(const VkPhysicalDeviceVulkan11Properties* p11,
                                     const VkPhysicalDeviceVulkan11Features* f11) {
    const VkSubgroupFeatureFlags ops = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
                                       VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
                                       VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    const VkShaderStageFlags stages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
    // All the listed operations and both stages are required: a device that lacks only quad
    // operations, or offers them only in compute shaders, still reports 5.1 (0x51).
    if ((p11->subgroupSupportedOperations & ops) != ops || (p11->subgroupSupportedStages & stages) != stages)
        return 0x51;
    return f11->multiview ? 0x61 : 0x60;
}

// QV_GPU_MIN_SHADER_MODEL of at least three characters gives "major.minor" from its first and
// third; otherwise the app needs 6.0.
static u32 gpu_required_shader_model(void) {
    char v[8];
    // The length test comes before the digits are read, so v[2] is always inside the string.
    if (!os_env_get("QV_GPU_MIN_SHADER_MODEL", v, sizeof v) || strlen(v) < 3) return 0x60;
    if (v[0] < '0' || v[0] > '9' || v[2] < '0' || v[2] > '9') return 0x60;
    // "6.1" gives 6 x 16 + 1 = 97 = 0x61, the same packing gpu_reported_shader_model returns, so
    // the two compare as plain integers.
    return (u32)(v[0] - '0') * 16 + (u32)(v[2] - '0');
}

// Refuses a device below the required model with a text for the user; 1 when it is enough.
static u32 gpu_shader_model_enough(GpuDevice* d) {
    // On refusal this shuts the device down itself, so the caller may only return 0 afterwards:
    // `d` points at a zeroed record by then.
    u32 need = gpu_required_shader_model();
    if (d->shader_model >= need) return 1;
    // The text is built here first because it is needed twice, for the log and for the user's
    // buffer, and that buffer is optional. The shifts undo the packing: 0x51 prints as 5 and 1.
    char text[512];
    fmt_buf(text, sizeof text,
            "GPU: %\nDriver: %\nThis GPU reports shader model %.%, and the app needs %.%.\nUpdate the graphics "
            "driver. If that does not help, this GPU cannot run the app.",
            FMT_ARGS(d->adapter.name, d->adapter.driver_version, d->shader_model >> 4, d->shader_model & 15, need >> 4,
                     need & 15));
    QV_LOG_ERROR("gpu", "vulkan: gpu_init: %", text);
    if (d->error_text && d->error_text_capacity) fmt_buf(d->error_text, d->error_text_capacity, "%", FMT_ARGS(text));
    gpu_shutdown();
    return 0;
}

// A timestamp's first query: each owns one query per view.
static u32 timestamp_query(const GpuDevice* d, u32 timestamp) {
    // In a multiview pass one timestamp write takes as many consecutive queries as there are
    // views, so timestamps are spaced by the view count. With 4 views timestamp 3 starts at query
    // 12; with 1 view at query 3. A count of 0, not yet worked out, is treated as 1.
    return timestamp * (d->view_count ? d->view_count : 1);
}

// A pair is a begin and an end timestamp: 3 pairs with 4 views make 3 x 2 x 4 = 24 queries.
// `view_count` must be final before this call, since reset, write and read derive their indices
// from it again.
VkResult gpu_vk_timestamp_pool(GpuDevice* d, u32 pairs, VkQueryPool* pool) {
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = timestamp_query(d, 2 * pairs);
    return vkCreateQueryPool(d->device, &qi, nullptr, pool);
}

// Queries must be reset before they are written again, and Vulkan allows the reset only outside a
// render pass. `first_pair` and `pairs` count pairs, while gpu_vk_timestamp_write takes a single
// timestamp's index.
void gpu_vk_timestamp_reset(GpuDevice* d, VkCommandBuffer cmd, VkQueryPool pool, u32 first_pair, u32 pairs) {
    vkCmdResetQueryPool(cmd, pool, timestamp_query(d, 2 * first_pair), timestamp_query(d, 2 * pairs));
}

// `timestamp` is 2 x pair for the begin and 2 x pair + 1 for the end, the layout
// gpu_vk_timestamp_read expects.
void gpu_vk_timestamp_write(GpuDevice* d, VkCommandBuffer cmd, VkPipelineStageFlags2 stage, VkQueryPool pool,
                            u32 timestamp) {
    vkCmdWriteTimestamp2(cmd, stage, pool, timestamp_query(d, timestamp));
}

// Does not wait. Returns false while either timestamp is missing, and then leaves both outputs
// untouched. Pair 1 with 4 views reads timestamps 2 and 3, which are queries 8 and 12.
bool gpu_vk_timestamp_read(GpuDevice* d, VkQueryPool pool, u32 pair, u64* begin, u64* end) {
    u64 t[2][2];  // per timestamp: the value and its availability word
    for (u32 k = 0; k < 2; k++) {
        VkResult r = vkGetQueryPoolResults(d->device, pool, timestamp_query(d, 2 * pair + k), 1, sizeof t[k], t[k],
                                           sizeof t[k], VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        // With the availability flag, VK_NOT_READY is an ordinary answer that still fills in the
        // availability word, so that word decides; other results mean the read itself failed.
        if ((r != VK_SUCCESS && r != VK_NOT_READY) || !t[k][1]) return false;
    }
    *begin = t[0][0] & d->timestamp_mask;
    *end = t[1][0] & d->timestamp_mask;
    return true;
}

// Signed distance between two readings of a counter that wraps at `mask`. With mask 255, from 250
// to 4 gives (4 - 250) & 255 = 10, a step forward across the wrap; from 4 to 250 gives 246, above
// 127, hence -(255 - 246) - 1 = -10.
i64 gpu_vk_timestamp_step(u64 from, u64 to, u64 mask) {
    u64 step = (to - from) & mask;
    // Written this way so that a 64-bit mask works too: mask - step is then at most 2^63 - 1,
    // which fits an i64 before the negation.
    return step > mask / 2 ? -(i64)(mask - step) - 1 : (i64)step;
}

// The frame timer: a timestamp pair per frame slot, when the queue writes timestamps at all.
static u32 gpu_frame_timer_init(GpuDevice* d, u32 valid_bits, f32 period_ns) {
    // Not an error: the timer's pool stays null, the mask stays 0 and gpu_init goes on.
    if (!valid_bits) {
        QV_LOG_INFO("gpu", "vulkan: the queue writes no timestamps; the GPU frame time stays 0");
        return 1;
    }
    // Sized by the view count, so gpu_init calls this only after that has been settled.
    VkResult r = gpu_vk_timestamp_pool(d, GPU_FRAME_SLOTS, &d->frame_timer);
    if (r != VK_SUCCESS) return gpu_init_failed("vkCreateQueryPool (frame timer)", r);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 36 valid bits the
    // mask is 2^36 - 1.
    d->timestamp_mask = valid_bits >= 64 ? ~0ull : (1ull << valid_bits) - 1;
    d->timestamp_period_ns = period_ns;
    // The period is nanoseconds per tick, so 10 ns prints as 100000000 Hz.
    QV_LOG_INFO("gpu", "vulkan: timestamp queries initialized (% Hz)", (u64)(1e9 / (f64)period_ns));
    return 1;
}

// Returns 1 with a usable device, or 0 with everything released and the global null again. The
// steps build on each other: instance, surface, adapter, features, queues, device, then the
// objects made from the device. A failing step must go through gpu_init_failed, or through a
// helper that has already shut down.
u32 gpu_init(const GpuInitDesc* desc) {
    QV_ASSERT(!g_gpu);
    GpuDevice* d = &g_gpu_record;
    *d = {};
    g_gpu = d;
    // The caller's buffer is kept by pointer, not copied. It is emptied first, so it holds text
    // only after a failure.
    d->error_text = desc->error_text;
    d->error_text_capacity = desc->error_text_capacity;
    if (d->error_text && d->error_text_capacity) d->error_text[0] = 0;
    d->max_retired_per_frame = desc->max_retired_per_frame ? desc->max_retired_per_frame : GPU_RETIRE_START;
    d->max_pipelines = desc->max_pipelines;
    d->max_compute_pipelines = desc->max_compute_pipelines;
    // 0 means the default of 8 and anything above 16 is cut to 16: 0 gives 8, 4 stays 4, 40 gives
    // 16.
    d->max_anisotropy = desc->max_anisotropy == 0 ? 8 : desc->max_anisotropy > 16 ? 16 : desc->max_anisotropy;
    // Values outside 1 to 3 fall back to 3: both 0 and 5 give 3.
    d->frames_in_flight = desc->frames_in_flight >= 1 && desc->frames_in_flight <= 3 ? desc->frames_in_flight : 3;
    d->width = desc->width;
    d->height = desc->height;
    d->vsync = desc->vsync;
    d->present_interval = 1;
    d->frame_counter = 1;
    if (gpu_vk_retire_init(d) != VK_SUCCESS)
        return gpu_init_failed("the frame_staging arenas", VK_ERROR_OUT_OF_HOST_MEMORY);
    // A window needs its X connection too; without either the device is headless.
    d->headless = !(desc->window && desc->platform);

    // Validation layer and its messenger.
    u32 validate = gpu_validation_wanted();
    const char* layer = "VK_LAYER_KHRONOS_validation";
    // A missing layer must be dropped here, because vkCreateInstance fails when asked for a layer
    // that is not installed. The environment variable decides whether the layer is loaded; the
    // descriptor's wish adds the warning below when it is absent.
    if (validate && !gpu_layer_present(layer)) validate = 0;
    if (desc->validate && !validate && !gpu_layer_present(layer))
        QV_LOG_WARN("gpu", "vulkan: validation requested but the debug layer is not installed; results are not gated");
    // The layer's GPU-assisted validation stalls every timeline-semaphore wait (the frame fence) in
    // the layer this system ships, so "1" gets the layer alone and says so.
    if (validate == 2)
        QV_LOG_ERROR("gpu", "vulkan: QV_GPU_VALIDATE set but GPU-based validation unavailable (debug layer only)");
    if (validate == 1) QV_LOG_INFO("gpu", "vulkan: debug layer enabled (no GPU-based validation)");
    d->debug_layer_on = validate != 0;

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pEngineName = "qv";
    // Dynamic rendering and synchronization2 are used as core functions, which they became in 1.3;
    // adapters below that version are passed over further down.
    app.apiVersion = VK_API_VERSION_1_3;
    // Breadcrumbs are decided before the device exists: they need debug utils on the instance
    // and the fault report on the device.
    u32 dred = gpu_vk_dred_wanted();
    const char* ext[4];
    // The array has four places, and the window's extensions must leave one for debug utils. A
    // headless device asks for no window extension.
    u32 ext_count = d->headless ? 0 : gpu_vk_window_instance_extensions(ext);
    if (validate || dred) ext[ext_count++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;

    VkDebugUtilsMessengerCreateInfoEXT mi;
    gpu_vk_messenger_info(d, &mi);
    VkInstanceCreateInfo ici = {};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = ext_count;
    ici.ppEnabledExtensionNames = ext;
    if (validate) {
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = &layer;
        // Chained to the instance's own creation, the messenger also hears messages from
        // vkCreateInstance and vkDestroyInstance, when the separate messenger does not exist.
        ici.pNext = &mi;
    }
    // With an XR binding the runtime makes the instance (adding what it needs) and names the device.
    const XrGpuBinding* xr = (const XrGpuBinding*)desc->xr_gpu_binding;
    // A binding of another kind is ignored, and the instance and device are then made directly.
    if (xr && xr->kind != 3) xr = nullptr;
    d->xr_bound = xr != nullptr;
    VkResult r = xr ? (VkResult)xr->create_instance(xr->context, (void*)vkGetInstanceProcAddr, &ici, &d->instance)
                    : vkCreateInstance(&ici, nullptr, &d->instance);
    if (r != VK_SUCCESS) return gpu_init_failed(xr ? "xrCreateVulkanInstanceKHR" : "vkCreateInstance", r);
    if (validate) {
        r = gpu_vk_messenger_create(d);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateDebugUtilsMessengerEXT", r);
    }
    // The surface has to exist before the queue family is chosen, since a windowed device needs a
    // family that can present.
    if (!d->headless) {
        r = gpu_vk_surface_create(d, desc->platform, desc->window);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateXcbSurfaceKHR", r);
    }

    // Adapter: the first discrete device offering Vulkan 1.3, else the first offering it.
    VkPhysicalDevice devices[16];
    u32 count = 16;
    r = vkEnumeratePhysicalDevices(d->instance, &count, devices);
    // Only negative results are errors. With more than 16 adapters the call returns VK_INCOMPLETE,
    // which is positive, and the choice is made among the 16 that were written.
    if (r < 0) return gpu_init_failed("vkEnumeratePhysicalDevices", r);
    VkPhysicalDeviceProperties chosen_props = {};
    // The runtime's device is the one its headset needs, so an unsuitable one ends the setup
    // instead of giving way to another. Setting `physical` here also makes the search below do
    // nothing.
    if (xr) {
        VkPhysicalDevice named = VK_NULL_HANDLE;
        r = (VkResult)xr->physical_device(xr->context, d->instance, &named);
        // A call that succeeds but names no device is a failure too; it gets a result of its own,
        // since VK_SUCCESS would make a misleading message.
        if (r != VK_SUCCESS || !named)
            return gpu_init_failed("xrGetVulkanGraphicsDevice2KHR", r ? r : VK_ERROR_INITIALIZATION_FAILED);
        vkGetPhysicalDeviceProperties(named, &chosen_props);
        if (chosen_props.apiVersion < VK_API_VERSION_1_3)
            return gpu_init_failed("xrGetVulkanGraphicsDevice2KHR (Vulkan 1.3)", VK_ERROR_INCOMPATIBLE_DRIVER);
        d->physical = named;
    }
    // Pass 0 accepts discrete adapters only, pass 1 any type. With an integrated adapter listed
    // first and a discrete one second, pass 0 picks the second; with the integrated one alone,
    // pass 1 picks it. Within a pass the order of enumeration decides.
    for (u32 pass = 0; pass < 2 && !d->physical; pass++)
        for (u32 i = 0; i < count && !d->physical; i++) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(devices[i], &p);
            if (p.apiVersion < VK_API_VERSION_1_3) continue;
            if (pass == 0 && p.deviceType != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) continue;
            d->physical = devices[i];
            chosen_props = p;
        }
    if (!d->physical) return gpu_init_failed("vkEnumeratePhysicalDevices (Vulkan 1.3)", VK_ERROR_INCOMPATIBLE_DRIVER);

    GpuAdapterInfo* a = &d->adapter;
    fmt_buf(a->backend, sizeof a->backend, "vulkan", nullptr);
    a->backend_id = GPU_BACKEND_VULKAN;
    fmt_buf(a->name, sizeof a->name, "%", FMT_ARGS(chosen_props.deviceName));
    fmt_buf(a->vendor_name, sizeof a->vendor_name, "%", FMT_ARGS(gpu_vendor_name(chosen_props.vendorID)));
    a->vendor_id = chosen_props.vendorID;
    a->device_id = chosen_props.deviceID;
    // Split by Vulkan's own version packing. Vendors may pack this number differently, so the four
    // parts can differ from the version the vendor's tools show.
    u32 v = chosen_props.driverVersion;
    fmt_buf(
        a->driver_version, sizeof a->driver_version, "%.%.%.%",
        FMT_ARGS(VK_API_VERSION_VARIANT(v), VK_API_VERSION_MAJOR(v), VK_API_VERSION_MINOR(v), VK_API_VERSION_PATCH(v)));
    switch (chosen_props.deviceType) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            a->kind = GPU_ADAPTER_DISCRETE;
            break;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            a->kind = GPU_ADAPTER_INTEGRATED;
            break;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            a->kind = GPU_ADAPTER_SOFTWARE;
            break;
        default:
            // Virtual and other adapter types are reported as discrete as well.
            a->kind = GPU_ADAPTER_DISCRETE;
            break;
    }
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(d->physical, &mp);
    // Sums the device-local heaps into a field the zeroed record starts at 0. On an integrated
    // adapter such a heap is usually part of system memory.
    for (u32 i = 0; i < mp.memoryHeapCount; i++)
        if (mp.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) a->memory_bytes += mp.memoryHeaps[i].size;
    QV_LOG_INFO("gpu", "vulkan: adapter %", a->name);

    // What the backend needs of the device.
    VkPhysicalDeviceVulkan13Features f13 = {};
    f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceVulkan12Features f12 = {};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    f12.pNext = &f13;
    VkPhysicalDeviceVulkan11Features f11 = {};
    f11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    f11.pNext = &f12;
    VkPhysicalDeviceFeatures2 f2 = {};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f11;
    // One call fills the whole chain: f2, then f11, f12 and f13 through their pNext pointers.
    // These structures say what the device offers; the e structures below say what gets enabled.
    vkGetPhysicalDeviceFeatures2(d->physical, &f2);
    VkPhysicalDeviceVulkan11Properties p11 = {};
    p11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    VkPhysicalDeviceProperties2 p2 = {};
    p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p2.pNext = &p11;
    vkGetPhysicalDeviceProperties2(d->physical, &p2);
    memcpy(d->device_uuid, p11.deviceUUID, 16);
    if (!f13.dynamicRendering || !f13.synchronization2 || !f12.timelineSemaphore)
        return gpu_init_failed(
            "vkGetPhysicalDeviceFeatures2 (dynamic rendering, synchronization2, timeline "
            "semaphores)",
            VK_ERROR_FEATURE_NOT_PRESENT);
    // Texture slots are one update-after-bind array that shaders index directly.
    if (!f12.descriptorIndexing || !f12.descriptorBindingSampledImageUpdateAfterBind ||
        !f12.descriptorBindingPartiallyBound || !f12.runtimeDescriptorArray ||
        !f12.shaderSampledImageArrayNonUniformIndexing || !f12.separateDepthStencilLayouts)
        return gpu_init_failed(
            "vkGetPhysicalDeviceFeatures2 (descriptor indexing with update-after-bind, separate depth "
            "layouts)",
            VK_ERROR_FEATURE_NOT_PRESENT);

    VkQueueFamilyProperties qf[16];
    u32 qn = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(d->physical, &qn, qf);
    // ~0u stands for no family, here and for `video_family`; the loop stops at the first match
    // because its condition tests for that value.
    d->queue_family = ~0u;
    for (u32 i = 0; i < qn && d->queue_family == ~0u; i++)
        if ((qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && (d->headless || gpu_vk_queue_presents(d, i)))
            d->queue_family = i;
    if (d->queue_family == ~0u)
        return gpu_init_failed("vkGetPhysicalDeviceQueueFamilyProperties", VK_ERROR_FEATURE_NOT_PRESENT);

    // Optional abilities: used when the device has them.
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    // The usual two calls: the first gives the count, the second fills an array of that size in
    // the temporary arena.
    u32 dev_ext_count = 0;
    vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &dev_ext_count, nullptr);
    VkExtensionProperties* exts =
        (VkExtensionProperties*)arena_push(scope.arena, dev_ext_count * sizeof(VkExtensionProperties), 8, 0);
    vkEnumerateDeviceExtensionProperties(d->physical, nullptr, &dev_ext_count, exts);
    // Extensions are only noted here as flags; the list handed to the device is built from those
    // flags later. Fault reports are noted only when breadcrumbs are wanted.
    for (u32 i = 0; i < dev_ext_count; i++) {
        if (!strcmp(exts[i].extensionName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) d->push_descriptors = 1;
        if (!strcmp(exts[i].extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) d->host_import = 1;
        if (dred && !strcmp(exts[i].extensionName, VK_EXT_DEVICE_FAULT_EXTENSION_NAME)) d->dred.device_fault = 1;
        if (!strcmp(exts[i].extensionName, VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME)) d->vrs_tile = 1;
    }
    d->video_family = gpu_vk_video_choose_family(d->physical, qf, qn, exts, dev_ext_count);
    // Frees the extension list, so everything that reads it, the choice of the video family
    // included, has to come before this.
    temp_scope_end(scope);
    VkPhysicalDeviceFeatures enabled = {};
    // Optional features are copied from what the device offers, because vkCreateDevice fails when
    // asked for one it lacks. The flags kept in the device record let later code choose another
    // way.
    enabled.samplerAnisotropy = f2.features.samplerAnisotropy;
    enabled.depthClamp = f2.features.depthClamp;
    enabled.fillModeNonSolid = f2.features.fillModeNonSolid;
    enabled.independentBlend = f2.features.independentBlend;
    enabled.multiViewport = f2.features.multiViewport;
    enabled.multiDrawIndirect = f2.features.multiDrawIndirect;
    enabled.textureCompressionBC = f2.features.textureCompressionBC;  // KTX textures in BC formats
    enabled.shaderInt64 = f2.features.shaderInt64;  // programs may take two words in one access
    d->shader_int64 = enabled.shaderInt64;
    d->anisotropy = enabled.samplerAnisotropy;
    d->depth_clamp = enabled.depthClamp;
    d->fill_mode_non_solid = enabled.fillModeNonSolid;
    d->draw_indirect_count = f12.drawIndirectCount;
    // Growable device buffers bind pooled memory into a sparse buffer, on a queue that binds:
    // the graphics queue when its family does, else the copy queue's (chosen below).
    u32 sparse = f2.features.sparseBinding && f2.features.sparseResidencyBuffer;
    enabled.sparseBinding = sparse;
    enabled.sparseResidencyBuffer = sparse;

    // The features set to VK_TRUE outright were checked above or come with Vulkan 1.3; those
    // copied from f11 and f12 are optional.
    VkPhysicalDeviceVulkan13Features e13 = {};
    e13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    e13.dynamicRendering = VK_TRUE;
    e13.synchronization2 = VK_TRUE;
    VkPhysicalDeviceVulkan12Features e12 = {};
    e12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    e12.timelineSemaphore = VK_TRUE;
    e12.descriptorIndexing = VK_TRUE;
    e12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
    e12.descriptorBindingPartiallyBound = VK_TRUE;
    e12.runtimeDescriptorArray = VK_TRUE;
    e12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
    e12.separateDepthStencilLayouts = VK_TRUE;
    e12.scalarBlockLayout = f12.scalarBlockLayout;
    // Every Vulkan 1.3 device has buffer device addresses: uniform references resolve to one.
    e12.bufferDeviceAddress = VK_TRUE;
    e12.drawIndirectCount = f12.drawIndirectCount;
    // Several viewports: vertex shaders pick theirs by writing the viewport index (and the layer).
    e12.shaderOutputViewportIndex = f12.shaderOutputViewportIndex;
    e12.shaderOutputLayer = f12.shaderOutputLayer;
    e12.pNext = &e13;
    VkPhysicalDeviceVulkan11Features e11 = {};
    e11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    e11.multiview = f11.multiview;
    e11.pNext = &e12;
    VkPhysicalDeviceFaultFeaturesEXT fault = {};
    fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
    fault.deviceFault = VK_TRUE;
    // The structure is linked in only when its extension will be enabled. Each insertion goes
    // right behind e11 and takes over its old successor, so with both optional ones the chain is
    // e11, rates, fault, e12, e13.
    if (d->dred.device_fault) {
        fault.pNext = e11.pNext;
        e11.pNext = &fault;
    }
    // Shading-rate attachments (variable-rate shading) where the device offers them.
    VkPhysicalDeviceFragmentShadingRateFeaturesKHR rates = {};
    if (d->vrs_tile && gpu_vk_vrs_query(d, &rates)) {
        rates.pNext = e11.pNext;
        e11.pNext = &rates;
    }
    // Two entries because the graphics family may have to supply two queues, the second one for
    // copies.
    f32 priorities[2] = {1.0f, 1.0f};
    // Returns how many queues to create in the graphics family; the copy queue's family and its
    // index there come back through the pointers and are used to fetch the queue once the device
    // exists.
    u32 graphics_queues = gpu_vk_choose_copy_queue(qf, qn, d->queue_family, &d->copy_family, &d->copy_queue_index);
    VkDeviceQueueCreateInfo qci[3] = {};
    qci[0].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci[0].queueFamilyIndex = d->queue_family;
    qci[0].queueCount = graphics_queues;
    qci[0].pQueuePriorities = priorities;
    qci[1] = qci[0];
    qci[1].queueFamilyIndex = d->copy_family;
    qci[1].queueCount = 1;
    VkDeviceCreateInfo dci = {};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.pNext = &e11;
    dci.pEnabledFeatures = &enabled;
    // A family may appear only once in this list, so a copy queue in the graphics family is
    // covered by the first entry's queue count and gets no entry.
    dci.queueCreateInfoCount = d->copy_family != d->queue_family ? 2 : 1;
    dci.pQueueCreateInfos = qci;
    // A decode family of its own gets one queue; one that is also the graphics or copy family is
    // not taken (its queues already serve those).
    if (d->video_family == d->queue_family || d->video_family == d->copy_family) d->video_family = ~0u;
    if (d->video_family != ~0u) {
        // The entry goes right behind those in use: to slot 1, replacing the unneeded copy entry,
        // when copies share the graphics family, otherwise to slot 2. It keeps the copied queue
        // count of 1.
        qci[dci.queueCreateInfoCount] = qci[1];
        qci[dci.queueCreateInfoCount].queueFamilyIndex = d->video_family;
        dci.queueCreateInfoCount++;
    }
    // Up to five of the eight places are taken below before the video extensions, which leaves
    // three for those.
    const char* device_ext[8];
    u32 device_ext_count = 0;
    if (!d->headless) device_ext[device_ext_count++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (d->push_descriptors) device_ext[device_ext_count++] = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    if (d->host_import) device_ext[device_ext_count++] = VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;
    if (d->dred.device_fault) device_ext[device_ext_count++] = VK_EXT_DEVICE_FAULT_EXTENSION_NAME;
    if (d->vrs_tile) device_ext[device_ext_count++] = VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME;
    if (d->video_family != ~0u) device_ext_count += gpu_vk_video_extensions(device_ext + device_ext_count);
    dci.enabledExtensionCount = device_ext_count;
    dci.ppEnabledExtensionNames = device_ext;
    r = xr ? (VkResult)xr->create_device(xr->context, (void*)vkGetInstanceProcAddr, d->physical, &dci, &d->device)
           : vkCreateDevice(d->physical, &dci, nullptr, &d->device);
    if (r != VK_SUCCESS) return gpu_init_failed(xr ? "xrCreateVulkanDeviceKHR" : "vkCreateDevice", r);
    vkGetDeviceQueue(d->device, d->queue_family, 0, &d->queue);
    vkGetDeviceQueue(d->device, d->copy_family, d->copy_queue_index, &d->copy_queue);
    if (d->video_family != ~0u) vkGetDeviceQueue(d->device, d->video_family, 0, &d->video_queue);
    if (sparse && (qf[d->queue_family].queueFlags & VK_QUEUE_SPARSE_BINDING_BIT))
        d->sparse_queue = d->queue;
    else if (sparse && (qf[d->copy_family].queueFlags & VK_QUEUE_SPARSE_BINDING_BIT))
        d->sparse_queue = d->copy_queue;
    d->shader_model = gpu_reported_shader_model(&p11, &f11);
    // The check has already shut the device down and written the user's text, so going through
    // gpu_init_failed here would touch a record that is gone.
    if (!gpu_shader_model_enough(d)) return 0;

    // Capabilities the queries answer with.
    VkFormatProperties fp;
    // One flag for all three formats: a single one that cannot be filtered linearly clears it.
    d->float32_filtering = 1;
    VkFormat f32_formats[3] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    for (VkFormat f : f32_formats) {
        vkGetPhysicalDeviceFormatProperties(d->physical, f, &fp);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) d->float32_filtering = 0;
    }
    const VkPhysicalDeviceLimits* lim = &chosen_props.limits;
    d->storage_bindings =
        lim->maxPerStageDescriptorStorageImages >= 64 && lim->maxPerStageDescriptorStorageBuffers >= 64 ? 64 : 8;
    // Four views need view instancing on a device above shader model 6.0.
    d->view_count = f11.multiview && p11.maxMultiviewViewCount >= 4 && d->shader_model > 0x60 ? 4 : 1;
    // Needs all three: several viewports, a vertex shader that may choose among them, and at least
    // eight of them.
    d->viewport_array = f2.features.multiViewport && f12.shaderOutputViewportIndex && lim->maxViewports >= 8;
    // The smaller of the device's limit and 4 GiB less 64 KiB: a limit of 0xFFFFFFFF gives
    // 0xFFFF0000, while one of 0x08000000 (128 MiB) stays as it is.
    d->max_buffer_size = lim->maxStorageBufferRange < 0xFFFF0000u ? (u64)lim->maxStorageBufferRange : 0xFFFF0000ull;

    // Frame fence and one command pool per frame slot.
    r = gpu_vk_timeline_create(d->device, &d->frame_fence);
    if (r != VK_SUCCESS) return gpu_init_failed("vkCreateSemaphore (frame fence)", r);
    // A pool may not be reset while the GPU still runs a buffer from it, so each frame slot has
    // its own.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
        VkCommandPoolCreateInfo pci = {};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pci.queueFamilyIndex = d->queue_family;
        r = vkCreateCommandPool(d->device, &pci, nullptr, &d->pools[i]);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateCommandPool", r);
        VkCommandBufferAllocateInfo cai = {};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = d->pools[i];
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        r = vkAllocateCommandBuffers(d->device, &cai, &d->cmds[i]);
        if (r != VK_SUCCESS) return gpu_init_failed("vkAllocateCommandBuffers", r);
    }
    if (dred) gpu_vk_dred_init(d);
    if (!d->headless) {
        VkSemaphoreCreateInfo bsi = {};
        // Ordinary binary semaphores, unlike the frame fence: vkAcquireNextImageKHR does not
        // accept a timeline semaphore.
        bsi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        for (u32 i = 0; i < GPU_FRAME_SLOTS; i++) {
            r = vkCreateSemaphore(d->device, &bsi, nullptr, &d->acquired[i]);
            if (r != VK_SUCCESS) return gpu_init_failed("vkCreateSemaphore (image acquire)", r);
        }
        // The diagnostic switch fails the step as a window that cannot present would.
        r = desc->simulate_present_unavailable ? VK_ERROR_SURFACE_LOST_KHR
                                               : gpu_vk_swapchain_create(d, d->width, d->height);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateSwapchainKHR", r);
    } else if (desc->offscreen && d->width && d->height) {
        // Reached only for a headless device that asked for offscreen images and has a size. Any
        // other headless device keeps a back buffer count of 0.
        r = gpu_make_back_buffers(d);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateImage (headless back buffers)", r);
    }
    r = gpu_res_init(d, desc);
    if (r != VK_SUCCESS) return gpu_init_failed("the upload context and texture slots", r);
    if (d->width && d->height) {
        // The window may dictate its images' size: the depth buffer follows them.
        u32 w = d->back_buffer_count ? d->back_buffers[0].width : d->width;
        u32 h = d->back_buffer_count ? d->back_buffers[0].height : d->height;
        r = gpu_vk_swapchain_depth(d, w, h);
        if (r != VK_SUCCESS) return gpu_init_failed("vkCreateImage (swapchain depth)", r);
    }
    if (desc->composition_surface && !d->headless) {
        // An embedded run: the window is a child of the editor's view (the composition surface
        // names that view); the images made now are the reserve, placed at the next present.
        GpuVkEmbedded* e = &d->embedded;
        e->on = 1;
        e->connection = desc->platform;
        // An X window id is a 32-bit number carried in the pointer, so narrowing it loses nothing.
        e->window = (u32)(uintptr_t)desc->window;
        e->reserve_width = d->back_buffer_count ? d->back_buffers[0].width : d->width;
        e->reserve_height = d->back_buffer_count ? d->back_buffers[0].height : d->height;
        e->pending = 1;
    }
    // A 0 here comes from gpu_init_failed, which has already cleaned up; a queue without
    // timestamps returns 1.
    if (!gpu_frame_timer_init(d, qf[d->queue_family].timestampValidBits, chosen_props.limits.timestampPeriod)) return 0;
    r = gpu_vk_timers_init(d);
    if (r != VK_SUCCESS) return gpu_init_failed("vkCreateQueryPool (timers)", r);
    gpu_vk_pipeline_cache_load(d);
    return 1;
}

// Also the cleanup for a gpu_init that failed at any step, so objects may be missing and handles
// are tested before they are destroyed. Does nothing without a device. Main thread only, outside a
// frame.
void gpu_shutdown(void) {
    GpuDevice* d = g_gpu;
    if (!d) return;
    QV_ASSERT(is_main_thread());
    QV_ASSERTF(!d->in_frame, "gpu_shutdown: called inside a frame", 0);
    if (d->device && d->frame_fence) {
        // A lost device is waited for too, within the same limit: a loss the backend declared (a
        // deadline) can leave work running, and Vulkan objects must not be destroyed under it.
        u32 was_lost = d->lost;
        VkResult r = gpu_vk_wait_value(d, d->last_signaled, 5000);
        // A timeout is recorded as a loss, so the teardown that follows sees the lost flag. If the
        // device was lost before the wait, the first reason is kept.
        if (!was_lost && r == VK_TIMEOUT)
            gpu_vk_mark_device_lost("gpu_shutdown: a queue did not go idle");
        else if (!was_lost)
            gpu_vk_check_device_removed(r);
    }
    if (d->device) {
        // Compile jobs still queued run to the end and hand their pipelines over; objects still
        // alive are then reported and destroyed; then every retire list is released as if its
        // fence had passed (a lost device never passes it).
        gpu_vk_compile_shutdown();
        // Encoders go first: their teardown waits on the frame fence and uses the pipelines.
        if (d->video_encode) gpu_video_encoders_shutdown();
        gpu_vk_msaa_depth_resolve_release();
        gpu_vk_report_leaks();
        gpu_vk_video_shutdown();
        gpu_vk_upscaler_shutdown(d);
        gpu_res_shutdown(d);
        gpu_vk_retire_process_slots(1);
        gpu_vk_pipelines_shutdown(d);
        gpu_vk_pipeline_cache_shutdown();
        gpu_vk_swapchain_depth(d, 0, 0);
        gpu_vk_dred_shutdown(d);
        if (d->frame_timer) vkDestroyQueryPool(d->device, d->frame_timer, nullptr);
        gpu_vk_timers_shutdown(d);
        // A swap chain's images belong to the swap chain and must not be destroyed one by one; the
        // headless images and their memory are the backend's own.
        if (d->surface)
            gpu_vk_swapchain_destroy(d);
        else
            gpu_release_back_buffers(d);
        // Destroying a pool frees the command buffers allocated from it, so `cmds` needs no
        // release of its own.
        for (u32 i = 0; i < GPU_FRAME_SLOTS; i++)
            if (d->pools[i]) vkDestroyCommandPool(d->device, d->pools[i], nullptr);
        if (d->frame_fence) vkDestroySemaphore(d->device, d->frame_fence, nullptr);
        vkDestroyDevice(d->device, nullptr);
    }
    // The messenger outlives the device so that messages from its destruction are still heard. It
    // and the surface are children of the instance and must go before it; the surface also has to
    // outlive its swap chain, destroyed above.
    gpu_vk_messenger_destroy(d);
    if (d->surface) vkDestroySurfaceKHR(d->instance, d->surface, nullptr);
    if (d->instance) vkDestroyInstance(d->instance, nullptr);
    // Counterpart of gpu_vk_retire_init, the first thing gpu_init sets up, and so released last,
    // just before the record is cleared.
    gpu_vk_retire_release(d);
    *d = {};
    g_gpu = nullptr;
}

// Without a device the whole structure is zeroed, so its strings are empty rather than left unset.
void gpu_adapter_info(GpuAdapterInfo* out) {
    if (g_gpu)
        *out = g_gpu->adapter;
    else
        memset(out, 0, sizeof *out);
}

// Device loss.

u32 gpu_device_lost(void) {
    return g_gpu && g_gpu->lost;
}

// Never null: an empty string without a loss, the declared reason for a loss the backend called
// itself, otherwise the name of the Vulkan result.
const char* gpu_device_lost_reason(void) {
    GpuDevice* d = g_gpu;
    if (!d || !d->lost) return "";
    return d->lost_reason ? d->lost_reason : gpu_vk_hresult_name(d->lost_result);
}

// Writes to the log only and does not check that a loss happened; without breadcrumbs it can just
// say how to get them on the next run.
void gpu_report_device_lost(void) {
    if (!g_gpu) return;
    if (g_gpu->dred.on) {
        gpu_vk_dred_report(g_gpu);
        return;
    }
    QV_LOG_WARN("gpu",
                "vulkan: set the environment variable QV_GPU_DRED=1 and run again, so the report names the failing "
                "command");
}

void gpu_device_lost_diagnose(void) {
    gpu_report_device_lost();
}

void gpu_debug_remove_device(void) {
    // Vulkan cannot remove a device on request: the backend declares the loss itself.
    gpu_vk_mark_device_lost("gpu_debug_remove_device");
}

// Ignored without a device, and gpu_init clears it, so it has to be set again after each start.
void gpu_debug_set_wait_deadline(u32 milliseconds) {
    if (g_gpu) g_gpu->wait_deadline_ms = milliseconds;
}

// Device queries.

u64 gpu_max_buffer_size(u32) {
    return g_gpu ? g_gpu->max_buffer_size : 0;
}
u32 gpu_max_storage_bindings(void) {
    return g_gpu ? g_gpu->storage_bindings : 0;
}
u32 gpu_max_view_count(void) {
    // One, not zero, without a device, so a caller can multiply or divide by the result.
    return g_gpu ? g_gpu->view_count : 1;
}
u32 gpu_supports_float32_filtering(void) {
    return g_gpu ? g_gpu->float32_filtering : 0;
}
u32 gpu_supports_shader_int64(void) {
    return g_gpu ? g_gpu->shader_int64 : 0;
}
u32 gpu_depth_format_filterable(u32 format) {
    // Formats past the last known one are refused before gpu_vk_depth_format has to translate
    // them.
    if (!g_gpu || format > GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT) return 0;
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(g_gpu->physical, gpu_vk_depth_format(format), &fp);
    const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    // All three abilities are needed, hence the comparison with the full mask: a format that can
    // be sampled but not filtered linearly gives 0.
    return (fp.optimalTilingFeatures & need) == need;
}
u32 gpu_supports_alpha_to_coverage(u32) {
    return 1;
}
u32 gpu_supports_pass_resolve(void) {
    return g_gpu != nullptr;
}
u32 gpu_supports_tile_stage(void) {
    return g_gpu != nullptr;
}
u32 gpu_supports_tile_resolve(void) {
    return 0;
}
u32 gpu_supports_viewport_array(void) {
    return g_gpu ? g_gpu->viewport_array : 0;
}
u64 gpu_get_clip_conventions(void) {
    // Clip-space y points up (low word 0), depth runs from 0 to 1 (high word 1).
    return 1ull << 32;
}
u32 gpu_get_native_codec(u32 codec) {
    // BC3, BC5 and BC7 are kept; any other codec, BC1 included, becomes BC1.
    return codec == GPU_CODEC_BC3 || codec == GPU_CODEC_BC5 || codec == GPU_CODEC_BC7 ? codec : (u32)GPU_CODEC_BC1;
}
// Sample counts a colour target of packed 11-11-10 float and a 32-bit float depth buffer both
// offer, worked out on first use; bit value 1 always. A colour format that offers none skips the
// depth query.
u32 gpu_supported_sample_count_mask(void) {
    GpuDevice* d = g_gpu;
    if (!d) return 1;
    // 0 means not worked out yet: a computed mask has bit 1 set. The early return of 1 without a
    // device is not stored, so a device made later still gets its own answer.
    if (d->sample_count_mask) return d->sample_count_mask;
    // Vulkan's sample bits equal the counts they stand for, so 4 samples is bit value 4. Single
    // sampling is added at the end, and 64 samples is left out.
    const VkSampleCountFlags multi = VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT | VK_SAMPLE_COUNT_8_BIT |
                                     VK_SAMPLE_COUNT_16_BIT | VK_SAMPLE_COUNT_32_BIT;
    VkImageFormatProperties colour = {}, depth = {};
    VkSampleCountFlags counts = 0;
    if (vkGetPhysicalDeviceImageFormatProperties(d->physical, VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, 0,
                                                 &colour) == VK_SUCCESS &&
        (colour.sampleCounts & multi) &&
        vkGetPhysicalDeviceImageFormatProperties(d->physical, VK_FORMAT_D32_SFLOAT, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                                 0, &depth) == VK_SUCCESS)
        counts = colour.sampleCounts & depth.sampleCounts & multi;
    // With colour counts 1, 2, 4, 8 (15) and depth counts 1, 2, 4 (7), the common multisample bits
    // are 6 and the mask is 7. If either query fails the mask is 1.
    d->sample_count_mask = 1u | counts;
    return d->sample_count_mask;
}
u32 gpu_busy(void) {
    return 0;
}
u32 gpu_capture(const char*, u32) {
    QV_LOG_ERROR("gpu", "gpu_capture: this gpu backend has no capture support");
    return 0;
}
u32 gpu_surface_release(void) {
    return 0;
}
u32 gpu_surface_replace(void*, u32, u32) {
    return 0;
}
void gpu_swapchain_ui_hint(void) {}
// Not offered by this backend: reading a region of the swap chain, and the WebGPU limits.
void gpu_swapchain_region_read_begin(void) {
    // This and the two other panicking functions end the program, so shared code must not call
    // them on this backend.
    QV_PANIC("vulkan: gpu_swapchain_region_read_begin unimplemented", 0);
}
void gpu_swapchain_region_read_end(void) {
    QV_PANIC("vulkan: gpu_swapchain_region_read_end unimplemented", 0);
}
u64 wgpu_get_limit(u32) {
    QV_PANIC("wgpu_get_limit: webgpu-only API; vulkan backend has no required-limit negotiation", 0);
}
void gpu_debug_marker(const char*) {}

u32 gpu_backend(void) {
    return GPU_BACKEND_VULKAN;
}

const char* gpu_backend_name(u32 backend) {
    // Indexed by backend id, so the order must follow the GPU_BACKEND values; an id past the end
    // gives "none".
    static const char* const names[] = {"none", "metal", "d3d12", "vulkan", "webgpu"};
    return backend < QV_ARRAY_COUNT(names) ? names[backend] : "none";
}
