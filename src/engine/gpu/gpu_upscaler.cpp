// The hardware temporal upscaler over the vendor's kit: the kit's load (on the "ngx-load" thread
// or on first need), the queries, upscalers with their output textures, evaluation on the frame's
// list, and the deferred release of the kit's objects.
#include "engine/gpu/gpu_upscaler.h"

#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_upscaler_kit.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_env.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_thread.h"

// Loads the vendor's kit at most once per device, then makes, runs and retires upscalers through
// the table of kit functions in g_up. A preload may do the load on its own thread; it publishes
// the result through an atomic load state, and the first support query either waits for that
// thread or loads in place. Creation asks that query first, so a live handle implies a loaded kit.
// Evaluation records into the frame's list and then resets the engine's notion of what is bound.
// Destruction queues the kit's objects, and the per-frame call frees them after enough frames.
// Shutdown clears everything, so the next device starts anew.
#define GPU_UPSCALER_VENDOR 0x10DEu
#define GPU_UPSCALER_MAX 16u
#define GPU_UPSCALER_DEFERRED_MAX 8u
// Has to cover the frames the GPU can lag behind the CPU: a smaller value would free a feature
// that a submitted list still uses.
#define GPU_UPSCALER_RETIRE_FRAMES 3u
// The kit's Vulkan entry points, built as a shared object by whoever installs the vendor's kit.
#define GPU_UPSCALER_KIT_LIBRARY "libnvsdk_ngx.so"
// The application identifier by which the kit names the calling application.
static const char gpu_upscaler_project_id[] = "c6f5b6f0-2a3e-8e1f-3e2c-6b4d8d1f6e6a";

// Moves from not started to loading to finished with a preload thread, or straight to finished
// when the load runs in place or the adapter is another vendor's. Falls back to not started when
// the thread can't be created. Finished says nothing of success; the available flag does.
enum GpuUpscalerLoad {
    GPU_UPSCALER_NOT_STARTED = 0,
    GPU_UPSCALER_LOADING = 1,
    GPU_UPSCALER_FINISHED = 2,
};

// One slot of the upscaler table. The slot owns the feature, its parameter block and the output
// texture until destruction hands the first two to the deferred list.
struct GpuUpscalerRecord {
    void* feature;
    void* parameters;
    GpuTexture output;
    // Fixed at creation and sent again with each evaluation; another render size needs a new
    // upscaler.
    u32 render_width, render_height;
    f32 mv_scale_x, mv_scale_y;
    u32 generation;  // odd while live
};

// The kit's objects of a destroyed upscaler, with the frame counter at its destruction. The slot
// itself is free for reuse at once because nothing here refers back to it.
struct GpuUpscalerRelease {
    void* feature;
    void* parameters;
    u64 frame;
};

// The device's upscaler state; lives from the device's first call to its shutdown.
struct GpuUpscalerState {
    u32 load;  // GpuUpscalerLoad, read and written atomically
    // Written by whichever thread loads. Other threads may rely on them once the load state reads
    // finished or the loading thread has been joined.
    u32 attempted, available;
    OsThread thread;
    wchar_t folder[512];
    u32 folder_ready;
    // The kit's capability parameters, kept after a successful load because the optimal settings
    // query both writes its inputs to them and reads its results from them.
    void* caps;
    GpuUpscalerRelease deferred[GPU_UPSCALER_DEFERRED_MAX];
    u32 deferred_count;
    GpuUpscalerRecord records[GPU_UPSCALER_MAX];
    u32 sync_loads;
    GpuUpscalerKit kit;
    // Stays null with an override kit, so shutdown then has nothing to unload.
    void* library;
    u32 leak_kind_set;
};

static GpuUpscalerState g_up;
// Kept outside g_up so that the override survives the clearing at shutdown and applies to the next
// device too.
static const GpuUpscalerKit* g_override_kit;
static u32 g_override_vendor;

// Has to be called before the kit is loaded: the table is copied at load time, so a later change
// has no effect until a shutdown and a new load. The override replaces the adapter's vendor as
// well, so an id other than GPU_UPSCALER_VENDOR makes the load refuse even with a kit set.
void gpu_vk_upscaler_kit_override(const GpuUpscalerKit* kit, u32 vendor_id) {
    g_override_kit = kit;
    g_override_vendor = vendor_id;
}

static u32 gpu_upscaler_vendor(GpuDevice* d) {
    return g_override_kit ? g_override_vendor : d->adapter.vendor_id;
}

static u32 gpu_upscaler_load_state(void) {
    // Acquire pairs with the release store below: a reader that sees finished also sees the kit
    // table, the capabilities and the available flag written before it.
    return __atomic_load_n(&g_up.load, __ATOMIC_ACQUIRE);
}

static void gpu_upscaler_set_load_state(u32 state) {
    __atomic_store_n(&g_up.load, state, __ATOMIC_RELEASE);
}

// The kit's table: the test double, or every entry point of the vendor's library.
static u32 gpu_upscaler_kit_bind(void) {
    if (g_override_kit) {
        g_up.kit = *g_override_kit;
        return 1;
    }
    // All or nothing: the table is usable when this returns 1, and callers then call its entries
    // without testing them for null.
    g_up.library = os_dynlib_load(GPU_UPSCALER_KIT_LIBRARY);
    if (!g_up.library) return 0;
    struct Entry {
        void** slot;
        const char* name;
    };
    GpuUpscalerKit* k = &g_up.kit;
    const Entry entries[] = {
        {(void**)&k->init, "NVSDK_NGX_VULKAN_Init_with_ProjectID"},
        {(void**)&k->get_capability_parameters, "NVSDK_NGX_VULKAN_GetCapabilityParameters"},
        {(void**)&k->allocate_parameters, "NVSDK_NGX_VULKAN_AllocateParameters"},
        {(void**)&k->destroy_parameters, "NVSDK_NGX_VULKAN_DestroyParameters"},
        {(void**)&k->create_feature, "NVSDK_NGX_VULKAN_CreateFeature"},
        {(void**)&k->evaluate_feature, "NVSDK_NGX_VULKAN_EvaluateFeature_C"},
        {(void**)&k->release_feature, "NVSDK_NGX_VULKAN_ReleaseFeature"},
        {(void**)&k->shutdown, "NVSDK_NGX_VULKAN_Shutdown1"},
        {(void**)&k->set_ui, "NVSDK_NGX_Parameter_SetUI"},
        {(void**)&k->set_f, "NVSDK_NGX_Parameter_SetF"},
        {(void**)&k->set_ptr, "NVSDK_NGX_Parameter_SetVoidPointer"},
        {(void**)&k->get_i, "NVSDK_NGX_Parameter_GetI"},
        {(void**)&k->get_ui, "NVSDK_NGX_Parameter_GetUI"},
        {(void**)&k->get_ptr, "NVSDK_NGX_Parameter_GetVoidPointer"},
    };
    for (const Entry& e : entries) {
        *e.slot = os_dynlib_symbol(g_up.library, e.name);
        if (!*e.slot) {
            QV_LOG_WARN("gpu", "ngx: % is missing from %", e.name, GPU_UPSCALER_KIT_LIBRARY);
            os_dynlib_unload(g_up.library);
            g_up.library = nullptr;
            // The slots filled before the missing one point into the library just unloaded, so the
            // whole table is cleared.
            g_up.kit = {};
            return 0;
        }
    }
    return 1;
}

// The kit's data folder: the per-user "ngx" folder, else the executable's folder; computed once.
static void gpu_upscaler_folder(void) {
    if (g_up.folder_ready) return;
    g_up.folder_ready = 1;
    char path[512];
    u32 n = os_user_dir("ngx", path, sizeof path);
    if (!n) {
        // Cuts the file name off but keeps the slash: "/opt/app/game" becomes "/opt/app/" with n
        // at 9. A path without a slash, or a failed call, leaves an empty folder.
        n = os_exe_path(path, sizeof path);
        while (n && path[n - 1] != '/') n--;
        path[n] = 0;
    }
    u32 out = 0;
    // One wide character per code point. The test on out + 1 keeps room for the terminator, so a
    // longer path is cut at 511 characters.
    for (u32 at = 0; at < n && out + 1 < QV_ARRAY_COUNT(g_up.folder);) {
        i32 cp;
        at += utf8_decode(path, n, at, &cp);
        // A negative code point from the decoder becomes the replacement character U+FFFD instead
        // of ending the path.
        g_up.folder[out++] = (wchar_t)(cp < 0 ? 0xFFFD : cp);
    }
    g_up.folder[out] = 0;
}

static void gpu_upscaler_kit_log(const char* message, i32 level, i32 source) {
    (void)level;
    (void)source;
    QV_LOG_INFO("gpu", "ngx: %", message ? message : "");
}

// Loads the kit once per device; the available flag is the answer.
static u32 gpu_upscaler_load(void) {
    if (g_up.attempted) return g_up.available;
    // Set before the first test that can fail, so a refusal is remembered as well: later calls
    // return 0 without another attempt until shutdown clears the state.
    g_up.attempted = 1;
    GpuDevice* d = gpu_vk_device();
    // The vendor is tested before the bind, so on other adapters the library isn't even looked up.
    if (!d || gpu_upscaler_vendor(d) != GPU_UPSCALER_VENDOR || !gpu_upscaler_kit_bind()) return 0;
    const GpuUpscalerKit* k = &g_up.kit;
    GpuUpscalerKitCommonInfo info = {};
    info.log = gpu_upscaler_kit_log;
    i32 r =
        k->init(gpu_upscaler_project_id, GPU_UPSCALER_KIT_ENGINE_CUSTOM, "0.5.0", g_up.folder, d->instance, d->physical,
                d->device, vkGetInstanceProcAddr, vkGetDeviceProcAddr, &info, GPU_UPSCALER_KIT_SDK_VERSION);
    if (gpu_upscaler_kit_failed(r)) {
        QV_LOG_WARN("gpu", "ngx: init failed (%)", fmt_arg_hex((u32)r));
        return 0;
    }
    void* caps = nullptr;
    r = k->get_capability_parameters(&caps);
    if (gpu_upscaler_kit_failed(r) || !caps) {
        QV_LOG_WARN("gpu", "ngx: capability parameters unavailable (%)", fmt_arg_hex((u32)r));
        // From here on init has succeeded, so each failing path has to shut the kit down itself:
        // gpu_vk_upscaler_shutdown does that just when the available flag is set.
        k->shutdown(d->device);
        return 0;
    }
    g_up.caps = caps;
    i32 available = 0;
    k->get_i(caps, "SuperSampling.Available", &available);
    if (available) {
        QV_LOG_INFO("gpu", "ngx: DLSS super resolution available");
        g_up.available = 1;
        return 1;
    }
    // These values serve the log message alone. They start at zero, which is what gets printed if
    // the kit doesn't fill them in.
    i32 needs_driver = 0;
    u32 major = 0, minor = 0;
    k->get_i(caps, "SuperSampling.NeedsUpdatedDriver", &needs_driver);
    k->get_ui(caps, "SuperSampling.MinDriverVersionMajor", &major);
    k->get_ui(caps, "SuperSampling.MinDriverVersionMinor", &minor);
    if (needs_driver)
        QV_LOG_WARN("gpu", "ngx: DLSS needs a newer driver (minimum %.%)", major, minor);
    else
        QV_LOG_WARN("gpu", "ngx: DLSS not available on this device");
    k->destroy_parameters(caps);
    // Cleared so that shutdown doesn't destroy the same parameters a second time.
    g_up.caps = nullptr;
    k->shutdown(d->device);
    return 0;
}

static void gpu_upscaler_load_proc(void*) {
    gpu_upscaler_load();
    // The last thing the thread does to shared state: everything the load wrote has to come before
    // this store.
    gpu_upscaler_set_load_state(GPU_UPSCALER_FINISHED);
}

void gpu_temporal_upscale_preload(void) {
    GpuDevice* d = gpu_vk_device();
    // The load state is tested before the attempted flag, so the flag isn't read while the loading
    // thread may be writing it.
    if (!d || !d->device || gpu_upscaler_load_state() != GPU_UPSCALER_NOT_STARTED || g_up.attempted) return;
    if (gpu_upscaler_vendor(d) != GPU_UPSCALER_VENDOR) {
        // Records the refusal without starting a thread, so gpu_temporal_upscale_pending is 0
        // right away and the support query answers without waiting.
        g_up.attempted = 1;
        g_up.available = 0;
        gpu_upscaler_set_load_state(GPU_UPSCALER_FINISHED);
        return;
    }
    gpu_upscaler_folder();
    // Has to precede the thread's creation: a fast thread could otherwise store finished first and
    // have it overwritten with loading.
    gpu_upscaler_set_load_state(GPU_UPSCALER_LOADING);
    g_up.thread = os_thread_create(gpu_upscaler_load_proc, nullptr);
    if (!g_up.thread) {
        // No thread: the first query loads on its own thread instead.
        gpu_upscaler_set_load_state(GPU_UPSCALER_NOT_STARTED);
        return;
    }
    os_thread_set_name(g_up.thread, "ngx-load");
}

// Doesn't block, so a caller can poll it and put off gpu_supports_temporal_upscale, which would
// wait, until it turns 0.
u32 gpu_temporal_upscale_pending(void) {
    return gpu_vk_device() && gpu_upscaler_load_state() == GPU_UPSCALER_LOADING;
}

// Gives the available flag, finishing the load first if necessary. This is the gate for the
// settings query and for creation, so any of the three may block on the first call.
u32 gpu_supports_temporal_upscale(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device) return 0;
    switch (gpu_upscaler_load_state()) {
        case GPU_UPSCALER_LOADING:
            // The join waits for the load to end and makes its writes visible here, so the flag
            // can be read directly afterwards.
            os_thread_join(g_up.thread, 0);
            g_up.thread = nullptr;
            gpu_upscaler_set_load_state(GPU_UPSCALER_FINISHED);
            return g_up.available;
        case GPU_UPSCALER_FINISHED:
            return g_up.available;
        default:
            gpu_upscaler_folder();
            // Counts each load done in place, including one that the vendor test then refuses and
            // one that follows a failed thread creation.
            g_up.sync_loads++;
            gpu_upscaler_set_load_state(GPU_UPSCALER_FINISHED);
            return gpu_upscaler_load();
    }
}

u32 gpu_temporal_upscale_sync_loads(void) {
    return gpu_vk_device() ? g_up.sync_loads : 0;
}

// The kit's quality values by the engine's quality.
static u32 gpu_upscaler_quality(u32 quality) {
    // Indexed by the engine's quality: 1 gives 2, 3 gives 0. Anything from 5 up gives 1, the same
    // value as balanced.
    static const u32 values[5] = {5, 2, 1, 0, 3};
    return quality < 5 ? values[quality] : 1;
}

u32 gpu_temporal_upscale_optimal_settings(u32 quality, u32 output_width, u32 output_height,
                                          GpuTemporalUpscaleSettings* out) {
    // The output is written just before the successful return; on a 0 the caller's struct is
    // untouched.
    if (!out || !gpu_supports_temporal_upscale()) return 0;
    const GpuUpscalerKit* k = &g_up.kit;
    void* callback = nullptr;
    // The kit hands out the settings function as a pointer stored in its capability parameters. It
    // takes that same block, which is why the inputs are set on it and the results read back from
    // it.
    i32 r = k->get_ptr(g_up.caps, "DLSSOptimalSettingsCallback", &callback);
    if (gpu_upscaler_kit_failed(r) || !callback) return 0;
    k->set_ui(g_up.caps, "Width", output_width);
    k->set_ui(g_up.caps, "Height", output_height);
    k->set_ui(g_up.caps, "PerfQualityValue", gpu_upscaler_quality(quality));
    k->set_ui(g_up.caps, "RTXValue", 0);
    if (gpu_upscaler_kit_failed(((GpuUpscalerKitSettingsCallback*)callback)(g_up.caps))) return 0;
    GpuTemporalUpscaleSettings s = {};
    k->get_ui(g_up.caps, "OutWidth", &s.render_width);
    k->get_ui(g_up.caps, "OutHeight", &s.render_height);
    // A zero size means that the kit offers no such mode for this output, which is reported as
    // failure rather than as a size.
    if (!s.render_width || !s.render_height) return 0;
    k->get_ui(g_up.caps, "DLSS.Get.Dynamic.Min.Render.Width", &s.min_render_width);
    k->get_ui(g_up.caps, "DLSS.Get.Dynamic.Min.Render.Height", &s.min_render_height);
    k->get_ui(g_up.caps, "DLSS.Get.Dynamic.Max.Render.Width", &s.max_render_width);
    k->get_ui(g_up.caps, "DLSS.Get.Dynamic.Max.Render.Height", &s.max_render_height);
    // The struct starts zeroed, so a bound the kit leaves out reads as 0 and falls back to the
    // render size. With a render width of 1280 and neither width bound given, the range is 1280 to
    // 1280, that is, fixed.
    if (!s.min_render_width) s.min_render_width = s.render_width;
    if (!s.min_render_height) s.min_render_height = s.render_height;
    if (!s.max_render_width) s.max_render_width = s.render_width;
    if (!s.max_render_height) s.max_render_height = s.render_height;
    *out = s;
    return 1;
}

// Leaves width and height unwritten, so a caller must not read them after the 0.
u32 gpu_temporal_upscale_render_size(u32 output_width, u32 output_height, u32* width, u32* height) {
    (void)output_width;
    (void)output_height;
    (void)width;
    (void)height;
    return 0;
}

// ---- Upscalers ----

static GpuUpscalerRecord* gpu_upscaler_get(GpuTemporalUpscaler h) {
    // The low half is the slot, the high half the generation: 0x0000000300000002 is slot 2 in
    // generation 3. An even generation is a free slot, so handle 0 is rejected here, as is a
    // handle whose slot has since been destroyed or reused.
    u32 index = (u32)h, generation = (u32)(h >> 32);
    if (!gpu_vk_device() || index >= GPU_UPSCALER_MAX || !(generation & 1)) return nullptr;
    GpuUpscalerRecord* r = &g_up.records[index];
    return r->generation == generation ? r : nullptr;
}

static void gpu_upscaler_release(const GpuUpscalerRelease* e) {
    // The feature goes first, then the parameters it was created with.
    g_up.kit.release_feature(e->feature);
    g_up.kit.destroy_parameters(e->parameters);
}

// Waits for nothing itself: the GPU has to be done with every queued feature before the call.
static void gpu_upscaler_release_all(void) {
    for (u32 i = 0; i < g_up.deferred_count; i++) gpu_upscaler_release(&g_up.deferred[i]);
    g_up.deferred_count = 0;
}

// Returns the full number of live upscalers even when that exceeds the capacity; just the handles
// that fit are written.
static u32 gpu_upscaler_live(u64* handles, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < GPU_UPSCALER_MAX; i++)
        if (g_up.records[i].generation & 1) {
            if (n < capacity) handles[n] = (u64)g_up.records[i].generation << 32 | i;
            n++;
        }
    return n;
}

static void gpu_upscaler_leak_destroy(u64 handle) {
    gpu_destroy_temporal_upscaler(handle);
}

GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc) {
    if (!desc || !gpu_supports_temporal_upscale()) return 0;
    // Takes the lowest free slot but writes nothing to it until everything has succeeded, so the
    // failing paths leave the table as it was.
    u32 index = 0;
    while (index < GPU_UPSCALER_MAX && (g_up.records[index].generation & 1)) index++;
    if (index == GPU_UPSCALER_MAX) {
        QV_LOG_WARN("gpu", "ngx: all % upscalers are in use", GPU_UPSCALER_MAX);
        return 0;
    }
    const GpuUpscalerKit* k = &g_up.kit;
    void* params = nullptr;
    i32 r = k->allocate_parameters(&params);
    if (gpu_upscaler_kit_failed(r) || !params) {
        QV_LOG_WARN("gpu", "ngx: AllocateParameters failed (%)", fmt_arg_hex((u32)r));
        return 0;
    }
    // Equal render and output sizes select the native, anti-aliasing value; all other sizes are
    // created with the balanced one, whatever quality the sizes were queried with.
    u32 native = desc->output_width == desc->render_width && desc->output_height == desc->render_height;
    k->set_ui(params, "CreationNodeMask", 1);
    k->set_ui(params, "VisibilityNodeMask", 1);
    k->set_ui(params, "Width", desc->render_width);
    k->set_ui(params, "Height", desc->render_height);
    k->set_ui(params, "OutWidth", desc->output_width);
    k->set_ui(params, "OutHeight", desc->output_height);
    k->set_ui(params, "PerfQualityValue", native ? 5 : 1);
    // High dynamic range, low-resolution motion vectors and automatic exposure; depth inverted on ask.
    k->set_ui(params, "DLSS.Feature.Create.Flags", desc->depth_inverted ? 75 : 67);
    GpuStorageTextureDesc sd = {};
    sd.kind = GPU_TEXTURE_KIND_2D;
    sd.format = desc->output_format;
    sd.width = desc->output_width;
    sd.height = desc->output_height;
    // Made before the feature, so that a failure here has just the parameters to undo.
    GpuTexture output = gpu_make_storage_texture(&sd);
    if (!output) {
        QV_LOG_WARN("gpu", "ngx: DLSS output texture creation failed");
        k->destroy_parameters(params);
        return 0;
    }
    // Inside a frame the feature is made on the frame's list; outside one on the upload context's,
    // which is sent and waited for before the call returns.
    u32 in_frame = gpu_in_frame();
    VkCommandBuffer cmd = in_frame ? gpu_vk_frame_cmd() : gpu_vk_upload_context_list();
    void* feature = nullptr;
    if (!cmd) {
        QV_LOG_ERROR("gpu", "ngx: CreateCommandList failed");
        // The feature is still null as well, so the shared failure path below undoes the texture
        // and the parameters.
        r = (i32)0xBAD00000u;
    } else {
        r = k->create_feature(cmd, GPU_UPSCALER_KIT_FEATURE_SUPER_SAMPLING, params, &feature);
        // Sent even if the kit refused, before the result is looked at, so the upload list isn't
        // left holding the attempt.
        if (!in_frame) gpu_vk_submit_upload_context(nullptr, 1);
    }
    if (gpu_upscaler_kit_failed(r) || !feature) {
        QV_LOG_WARN("gpu", "ngx: CreateFeature failed (%)", fmt_arg_hex((u32)r));
        gpu_destroy_texture(output);
        k->destroy_parameters(params);
        return 0;
    }
    if (!g_up.leak_kind_set) {
        // Static because the registry is given its address, which has to outlive this call.
        static const GpuLeakKind kind = {"temporal upscaler", gpu_upscaler_live, nullptr, gpu_upscaler_leak_destroy};
        gpu_vk_leak_kind_set(GPU_LEAK_TEMPORAL_UPSCALER, &kind);
        g_up.leak_kind_set = 1;
    }
    GpuUpscalerRecord* rec = &g_up.records[index];
    // A free slot has an even generation, so adding one makes it odd and live: 0 becomes 1 on
    // first use, 2 becomes 3 after one destruction.
    u32 generation = rec->generation + 1;
    *rec = {feature,          params,           output,    desc->render_width, desc->render_height,
            desc->mv_scale_x, desc->mv_scale_y, generation};
    return (u64)generation << 32 | index;
}

// The kit's record of a texture's image and its sampled view.
static GpuUpscalerKitImage gpu_upscaler_image(const GpuVkTexture* t, u8 read_write) {
    GpuUpscalerKitImage im = {};
    im.view = t->view;
    im.image = t->image;
    // Covers every mip and layer of the texture, from the first of each.
    im.range = {t->aspect, 0, t->mips, 0, t->layers};
    im.format = t->format;
    im.width = t->width;
    im.height = t->height;
    im.read_write = read_write;
    return im;
}

void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* in) {
    GpuUpscalerRecord* rec = gpu_upscaler_get(upscaler);
    QV_ASSERTF(rec, "gpu_temporal_upscale: invalid upscaler handle", 0);
    QV_ASSERTF(gpu_in_frame(), "gpu_temporal_upscale: must be called in a frame", 0);
    // After a device loss the call does nothing, though a bad handle or a call outside a frame
    // still asserts first.
    if (gpu_device_lost()) return;
    // Null inputs turn into null textures, so the assertion below catches both a missing struct
    // and a stale handle.
    GpuVkTexture* color = in ? gpu_vk_texture(in->color) : nullptr;
    GpuVkTexture* depth = in ? gpu_vk_texture(in->depth) : nullptr;
    GpuVkTexture* motion = in ? gpu_vk_texture(in->motion_vectors) : nullptr;
    GpuVkTexture* output = gpu_vk_texture(rec->output);
    QV_ASSERTF(color && depth && motion && output, "gpu_temporal_upscale: invalid input texture handle", 0);
    // The kit is handed images that are already in the right state: the three inputs readable, the
    // output writable. Batching puts the four transitions together.
    gpu_barrier_batch_begin();
    gpu_vk_texture_transition(color, GPU_USE_SHADER_READ);
    gpu_vk_texture_transition(depth, GPU_USE_SHADER_READ);
    gpu_vk_texture_transition(motion, GPU_USE_SHADER_READ);
    gpu_vk_texture_transition(output, GPU_USE_STORAGE_WRITE);
    gpu_barrier_batch_end();
    const GpuUpscalerKit* k = &g_up.kit;
    // The kit receives the addresses of these records, so the array has to stay alive until
    // evaluate_feature returns. All four are set again on each call.
    GpuUpscalerKitImage images[4] = {gpu_upscaler_image(color, 0), gpu_upscaler_image(depth, 0),
                                     gpu_upscaler_image(motion, 0), gpu_upscaler_image(output, 1)};
    k->set_ptr(rec->parameters, "Color", &images[0]);
    k->set_ptr(rec->parameters, "Depth", &images[1]);
    k->set_ptr(rec->parameters, "MotionVectors", &images[2]);
    k->set_ptr(rec->parameters, "Output", &images[3]);
    k->set_f(rec->parameters, "Jitter.Offset.X", in->jitter_x);
    k->set_f(rec->parameters, "Jitter.Offset.Y", in->jitter_y);
    k->set_f(rec->parameters, "MV.Scale.X", rec->mv_scale_x);
    k->set_f(rec->parameters, "MV.Scale.Y", rec->mv_scale_y);
    k->set_ui(rec->parameters, "Reset", in->reset ? 1 : 0);
    // The render size from creation, not the size of the input textures, tells the kit which part
    // of them holds the image.
    k->set_ui(rec->parameters, "DLSS.Render.Subrect.Dimensions.Width", rec->render_width);
    k->set_ui(rec->parameters, "DLSS.Render.Subrect.Dimensions.Height", rec->render_height);
    k->set_f(rec->parameters, "DLSS.Pre.Exposure", in->pre_exposure > 0.0f ? in->pre_exposure : 1.0f);
    k->set_f(rec->parameters, "DLSS.Exposure.Scale", 1.0f);
    i32 r = k->evaluate_feature(gpu_vk_frame_cmd(), rec->feature, rec->parameters, nullptr);
    // A failure is logged and the reset below still happens, because the kit may have recorded
    // commands before it gave up.
    if (gpu_upscaler_kit_failed(r)) QV_LOG_ERROR("gpu", "ngx: EvaluateFeature failed (%)", fmt_arg_hex((u32)r));
    // The kit binds pipelines and descriptor sets of its own: nothing applied before stays bound,
    // so draws and dispatches wait for a pipeline to be applied again, which binds every set.
    GpuVkRecordState* s = gpu_vk_record_state();
    s->graphics = 0;
    s->compute = 0;
    s->name = nullptr;
    s->draw_ready = 0;
    s->compute_ready = 0;
    s->write_buffer_count = 0;
    s->write_texture_count = 0;
    s->dirty_sets[0] = s->dirty_sets[1] = ~0u;
}

// The texture belongs to the upscaler and is destroyed with it, so callers shouldn't keep it past
// that. A stale handle gives 0.
GpuTexture gpu_temporal_upscaler_output(GpuTemporalUpscaler upscaler) {
    GpuUpscalerRecord* rec = gpu_upscaler_get(upscaler);
    return rec ? rec->output : 0;
}

void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler) {
    GpuUpscalerRecord* rec = gpu_upscaler_get(upscaler);
    if (!rec) return;
    // The frames in flight may still run the feature: it goes once they have, unless eight are
    // already waiting, when the GPU is waited for and all of them go now.
    if (g_up.deferred_count == GPU_UPSCALER_DEFERRED_MAX) {
        // The wait is what permits freeing entries whose frames haven't passed yet, and it
        // guarantees room for the one added below.
        gpu_wait_idle();
        gpu_upscaler_release_all();
    }
    g_up.deferred[g_up.deferred_count++] = {rec->feature, rec->parameters, gpu_vk_device()->frame_counter};
    gpu_destroy_texture(rec->output);
    // Saved first because clearing the record would reset it to 0. Live generation 1 becomes 2,
    // and the next upscaler in this slot gets 3, so the old handle no longer resolves.
    u32 generation = rec->generation + 1;
    *rec = {};
    rec->generation = generation;
}

u32 gpu_vk_upscaler_deferred_count(void) {
    return g_up.deferred_count;
}

// Frees the entries that are old enough and moves the rest to the front in order. The write
// position can't pass the read position, so no unread entry is overwritten.
void gpu_vk_upscaler_frame_begin(GpuDevice* d) {
    u32 kept = 0;
    for (u32 i = 0; i < g_up.deferred_count; i++) {
        // An upscaler destroyed in frame 10 is kept while the counter is 13 or less and goes in
        // frame 14.
        if (g_up.deferred[i].frame + GPU_UPSCALER_RETIRE_FRAMES < d->frame_counter)
            gpu_upscaler_release(&g_up.deferred[i]);
        else
            g_up.deferred[kept++] = g_up.deferred[i];
    }
    g_up.deferred_count = kept;
}

// The order matters: the loading thread still writes g_up, so it is joined first; features and
// parameters go while the kit is running; the kit shuts down while its library is loaded and the
// device exists. The GPU must already be idle, since queued features are released without a wait.
void gpu_vk_upscaler_shutdown(GpuDevice* d) {
    if (gpu_upscaler_load_state() == GPU_UPSCALER_LOADING) os_thread_join(g_up.thread, 0);
    gpu_upscaler_release_all();
    if (g_up.caps) g_up.kit.destroy_parameters(g_up.caps);
    // The available flag is the one state in which the kit is still initialised; a failed load has
    // already shut it down.
    if (g_up.available) g_up.kit.shutdown(d->device);
    if (g_up.library) os_dynlib_unload(g_up.library);
    if (g_up.leak_kind_set) gpu_vk_leak_kind_set(GPU_LEAK_TEMPORAL_UPSCALER, nullptr);
    // Also forgets the attempt and the load state, so the next device can load the kit again.
    g_up = {};
}
