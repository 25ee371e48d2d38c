// The video encoders' front end: the per-device state and handle array, creation with the choice
// of backend and the NV12 surfaces, the end-of-frame hand-over, packets, destruction and shutdown.
#include "engine/gpu/internal/gpu_video_encode.h"

#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_env.h"
#include "os/os_log.h"

// Each encoder owns a set of NV12 surfaces and a ring of surface indices in capture order.
// Creation tries backends until one opens with those surfaces. At the end of a frame, captured
// surfaces get the frame's fence value and go to the backend through its function table; packet
// begin and end then read the ring's head and free its surface. The encoders live in one
// per-device state, made on first need and torn down by the shutdown call. A backend failure sets
// `stopped`, which ends submission and packet reading for that encoder.
static u32 g_force_copy;

// Takes effect at the next gpu_make_video_encoder, which copies the value into the device state.
// Encoders that already exist keep the `direct` mode they were opened with.
void gpu_video_encoder_debug_force_copy(u32 on) {
    g_force_copy = on;
}

// Whether the device writes NV12 planes through R8 and R8G8 storage views of a surface made with
// extended usage (the NV12 format itself need not take storage).
static u32 nv12_storage_probe(GpuDevice* d) {
    VkPhysicalDeviceImageFormatInfo2 fi = {};
    fi.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    fi.format = GPU_VIDEO_NV12_FORMAT;
    fi.type = VK_IMAGE_TYPE_2D;
    fi.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Usage and flags match what make_surfaces asks for in direct mode. The two have to change
    // together, or the probe answers for a different kind of image.
    fi.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    fi.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    VkImageFormatProperties2 op = {};
    op.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    if (vkGetPhysicalDeviceImageFormatProperties2(d->physical, &fi, &op) != VK_SUCCESS) return 0;
    VkFormat planes[2] = {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM};
    // Extended usage lets the image claim storage that NV12 itself may lack, so the storage
    // support has to come from the formats of the plane views. Both are needed: one missing format
    // rules out direct mode.
    for (VkFormat f : planes) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(d->physical, f, &fp);
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) return 0;
    }
    return 1;
}

// With `make` 0 this is a plain lookup that may return null; with `make` 1 it creates the state on
// first use. Null then means no device or a failed allocation.
VideoEncodeState* gpu_video_state(u32 make) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->video_encode || !make) return d ? d->video_encode : nullptr;
    GpuResources* r = gpu_res();
    VideoEncodeState* s = (VideoEncodeState*)r->allocator.alloc(r->allocator.user, sizeof *s, 16, 1);
    if (!s) return nullptr;
    s->encoders.free_head = QV_HANDLE_NONE;
    s->nv12_storage = nv12_storage_probe(d);
    d->video_encode = s;
    return s;
}

// The upper half of a handle is the slot's generation and the lower half the slot, so slot 3 of
// generation 2 is 0x200000003. A zero upper half is refused, which makes 0 usable as the "no
// encoder" result. The pointer leads into the handle array, so don't hold it across adding or
// removing an encoder.
VideoEncoder* gpu_video_encoder_get(GpuVideoEncoder encoder) {
    VideoEncodeState* s = gpu_video_state(0);
    if (!s || !(encoder >> 32)) return nullptr;
    return (VideoEncoder*)gpu_vk_get(&s->encoders, encoder, sizeof(VideoEncoder));
}

void gpu_video_tell_unavailable(i32 kind, const char* why) {
    VideoEncodeState* s = gpu_video_state(1);
    // The range test comes before the array lookup it protects. The flag sits in the device state,
    // so each kind is reported once until shutdown drops that state.
    if (!s || kind < 0 || kind > GPU_VIDEO_ENCODER_VIDEOTOOLBOX || s->told_unavailable[kind]) return;
    s->told_unavailable[kind] = 1;
    QV_LOG_INFO("gpu", "video encode: % is not available: %", gpu_video_encoder_backend_name(kind), why);
}

// The text names the encoder a kind leads to here, which the constant may not suggest: MF_HW is
// the Vulkan video backend and MF_SW is openh264.
const char* gpu_video_encoder_backend_name(i32 backend) {
    switch (backend) {
        case GPU_VIDEO_ENCODER_AUTO:
            return "auto";
        case GPU_VIDEO_ENCODER_NVENC:
            return "NVENC";
        case GPU_VIDEO_ENCODER_MF_HW:
            return "hardware H.264 (Vulkan video)";
        case GPU_VIDEO_ENCODER_MF_SW:
            return "software H.264 (openh264)";
        case GPU_VIDEO_ENCODER_VIDEOTOOLBOX:
            return "VideoToolbox";
        default:
            return "unknown";
    }
}

// The match is exact and case-sensitive, so "NVENC" is not accepted for "nvenc". An unset variable
// gives AUTO silently, an unknown word gives AUTO with a warning.
i32 gpu_video_encoder_backend_from_env(void) {
    char value[32];
    if (!os_env_get("QV_VIDEO_ENCODER", value, sizeof value)) return GPU_VIDEO_ENCODER_AUTO;
    static const struct {
        const char* word;
        i32 kind;
    } kinds[] = {{"nvenc", GPU_VIDEO_ENCODER_NVENC},
                 {"mf_hw", GPU_VIDEO_ENCODER_MF_HW},
                 {"mf_sw", GPU_VIDEO_ENCODER_MF_SW},
                 {"videotoolbox", GPU_VIDEO_ENCODER_VIDEOTOOLBOX}};
    for (auto& k : kinds)
        if (!strcmp(value, k.word)) return k.kind;
    QV_LOG_WARN(
        "gpu", "video encode: QV_VIDEO_ENCODER=\"%\" is none of nvenc, mf_hw, mf_sw, videotoolbox; choosing by adapter",
        value);
    return GPU_VIDEO_ENCODER_AUTO;
}

// AUTO and VideoToolbox have no table. open_kind turns the null into a warning and a failed
// attempt, so a request for VideoToolbox passes the desc check but opens nothing.
static const VideoEncodeBackend* backend_table(i32 kind) {
    switch (kind) {
        case GPU_VIDEO_ENCODER_NVENC:
            return &gpu_video_backend_nvenc;
        case GPU_VIDEO_ENCODER_MF_HW:
            return &gpu_video_backend_hw;
        case GPU_VIDEO_ENCODER_MF_SW:
            return &gpu_video_backend_sw;
        default:
            return nullptr;
    }
}

// ---- Surfaces ----

// A 2D image of one mip in device-local memory of its own.
static VkResult video_image(GpuDevice* d, VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                            VkImageCreateFlags flags, VkImage* image, VkDeviceMemory* memory) {
    return gpu_vk_image_alloc_flags(d->device, d->physical, format, width, height, 1, flags, usage, image, memory,
                                    nullptr);
}

// Returns false so that a failing step in make_surfaces can log and leave in one statement.
static bool image_failed(VkFormat format, u32 width, u32 height, VkResult r) {
    QV_LOG_ERROR("gpu", "video encode: % texture %x% creation failed (0x%)", (u32)format, width, height,
                 fmt_arg_hex((u32)r));
    return false;
}

// Surfaces in order (the count goes up before the result is tested, so a failure leaves the made
// ones for release); their plane views in direct mode, else the two intermediates; the timestamps.
static bool make_surfaces(GpuDevice* d, VideoEncoder* e) {
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageCreateFlags flags = 0;
    if (e->direct) {
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
    for (u32 i = 0; i < e->surface_count; i++) {
        VideoEncodeSurface* s = &e->surfaces[i];
        e->surfaces_made = i + 1;
        VkResult r = video_image(d, GPU_VIDEO_NV12_FORMAT, e->width, e->height, usage, flags, &s->image, &s->memory);
        if (r != VK_SUCCESS) return image_failed(GPU_VIDEO_NV12_FORMAT, e->width, e->height, r);
        // In copy mode the surface is just a transfer target and source, so it gets no plane
        // views.
        if (!e->direct) continue;
        // The plane aspect picks the part of the NV12 image a view covers: plane 0 is full-size
        // luma in one channel, plane 1 is half-size interleaved chroma in two.
        s->luma_view = gpu_vk_image_view(s->image, VK_FORMAT_R8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                         VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 1, 1);
        s->chroma_view = gpu_vk_image_view(s->image, VK_FORMAT_R8G8_UNORM, VK_IMAGE_VIEW_TYPE_2D,
                                           VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 1, 1);
        if (!s->luma_view || !s->chroma_view)
            return image_failed(GPU_VIDEO_NV12_FORMAT, e->width, e->height, VK_ERROR_INITIALIZATION_FAILED);
    }
    if (!e->direct) {
        // Assigned afresh, not added to: the intermediates are written as storage images and then
        // copied from, so they need no transfer-destination bit and no special create flags.
        usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VkResult r = video_image(d, VK_FORMAT_R8_UNORM, e->width, e->height, usage, 0, &e->r8, &e->r8_memory);
        if (r != VK_SUCCESS) return image_failed(VK_FORMAT_R8_UNORM, e->width, e->height, r);
        // 4:2:0 chroma keeps one pair of values per 2x2 pixels, so 1920x1080 needs 960x540 here.
        // Creation has already made both sizes even, so the halves are exact.
        r = video_image(d, VK_FORMAT_R8G8_UNORM, e->width / 2, e->height / 2, usage, 0, &e->rg8, &e->rg8_memory);
        if (r != VK_SUCCESS) return image_failed(VK_FORMAT_R8G8_UNORM, e->width / 2, e->height / 2, r);
        e->r8_view =
            gpu_vk_image_view(e->r8, VK_FORMAT_R8_UNORM, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 1);
        e->rg8_view =
            gpu_vk_image_view(e->rg8, VK_FORMAT_R8G8_UNORM, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 1);
        if (!e->r8_view || !e->rg8_view)
            return image_failed(VK_FORMAT_R8_UNORM, e->width, e->height, VK_ERROR_INITIALIZATION_FAILED);
    }
    // Timestamps are optional. On failure the pool handle stays null, which packet_begin tests,
    // and the encoder still opens. Entries are indexed by surface.
    if (d->frame_timer) {
        if (gpu_vk_timestamp_pool(d, e->surface_count, &e->timestamps) != VK_SUCCESS) {
            e->timestamps = VK_NULL_HANDLE;
            QV_LOG_WARN("gpu", "video encode: no capture timestamps (query heap or readback failed); gpu ms reads 0",
                        0);
        }
    }
    return true;
}

// Skips a null handle and leaves null behind, so release_surfaces can run on a half-built encoder
// and again before the next backend attempt.
static void destroy_view(GpuDevice* d, VkImageView* v) {
    if (*v) vkDestroyImageView(d->device, *v, nullptr);
    *v = VK_NULL_HANDLE;
}

static void destroy_image(GpuDevice* d, VkImage* image, VkDeviceMemory* memory) {
    if (*image) vkDestroyImage(d->device, *image, nullptr);
    if (*memory) vkFreeMemory(d->device, *memory, nullptr);
    *image = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
}

// The caller has made sure no GPU work still uses them.
static void release_surfaces(GpuDevice* d, VideoEncoder* e) {
    // surfaces_made may include one surface whose creation failed part way; its missing handles
    // are null and are skipped. Views go before the image they refer to.
    for (u32 i = 0; i < e->surfaces_made; i++) {
        VideoEncodeSurface* s = &e->surfaces[i];
        destroy_view(d, &s->luma_view);
        destroy_view(d, &s->chroma_view);
        destroy_image(d, &s->image, &s->memory);
        *s = {};
    }
    destroy_view(d, &e->r8_view);
    destroy_view(d, &e->rg8_view);
    destroy_image(d, &e->r8, &e->r8_memory);
    destroy_image(d, &e->rg8, &e->rg8_memory);
    if (e->timestamps) vkDestroyQueryPool(d->device, e->timestamps, nullptr);
    e->timestamps = VK_NULL_HANDLE;
    e->surfaces_made = 0;
}

// ---- Creation ----

static bool open_kind(GpuDevice* d, VideoEncodeState* st, VideoEncoder* e, i32 kind) {
    // Tries one backend and leaves the record reusable on failure: surfaces released, table null.
    // That lets the caller pass the same record to the next candidate.
    const VideoEncodeBackend* table = backend_table(kind);
    if (!table) {
        QV_LOG_WARN("gpu", "video encode: % is not available in this build", gpu_video_encoder_backend_name(kind));
        return false;
    }
    // A kind that cannot run here says so once (in `available`) and makes nothing.
    if (!table->available()) return false;
    e->table = table;
    e->direct = st->nv12_storage && !st->force_copy;
    // The surfaces must exist before `open`, which receives the encoder with them in place. If
    // making them fails, `open` is not called at all.
    if (make_surfaces(d, e) && table->open(e)) return true;
    // `open` can fail after it has set up some state, so close runs just when there is state to
    // undo, and before the surfaces go away.
    if (e->backend_state) table->close(e);
    release_surfaces(d, e);
    e->table = nullptr;
    return false;
}

GpuVideoEncoder gpu_make_video_encoder(const GpuVideoEncoderDesc* desc) {
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "% can only be called from the main thread", "gpu_make_video_encoder");
        return 0;
    }
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost) {
        QV_LOG_ERROR("gpu", "gpu_make_video_encoder: no gpu device", 0);
        return 0;
    }
    // The upper limit keeps surface indices within the fixed array and the queue within its ring,
    // whose positions wrap at GPU_VIDEO_ENCODER_MAX_SURFACES.
    if (!desc || !desc->fps || desc->surface_count < 2 || desc->surface_count > GPU_VIDEO_ENCODER_MAX_SURFACES ||
        desc->backend < 0 || desc->backend > GPU_VIDEO_ENCODER_VIDEOTOOLBOX) {
        QV_LOG_ERROR("gpu", "gpu_make_video_encoder: invalid desc (fps set, 2..% surfaces)",
                     GPU_VIDEO_ENCODER_MAX_SURFACES);
        return 0;
    }
    // Zero for either side means the device's own size, and each side is chosen separately.
    u32 width = desc->width ? desc->width : d->width;
    u32 height = desc->height ? desc->height : d->height;
    if (width < 16 || height < 16) {
        QV_LOG_ERROR("gpu", "gpu_make_video_encoder: %x% is too small to encode", width & ~1u, height & ~1u);
        return 0;
    }
    // NV12 needs even sides, so odd ones round down: 1367 becomes 1366. Since 16 is even, a size
    // that passed the test above cannot drop below the minimum here.
    width &= ~1u;
    height &= ~1u;
    u32 bitrate = desc->bitrate_kbps;
    if (!bitrate) {
        // The default is a tenth of a bit per pixel: 1920x1080 at 60 fps gives 124416000, so 12441
        // kbps. Small streams get 1000 kbps; 320x240 at 30 fps would otherwise get 230. The
        // product is 64-bit because 3840x2160 at 600 fps already exceeds 32 bits.
        u64 product = (u64)width * height * desc->fps;
        bitrate = product < 10010000ull ? 1000u : (u32)(product / 10000ull);
    }
    VideoEncodeState* st = gpu_video_state(1);
    if (!st || !gpu_video_capture_pipeline_build(d, st)) return 0;
    st->force_copy = g_force_copy;
    VideoEncoder e = {};
    e.width = width;
    e.height = height;
    e.fps = desc->fps;
    e.bitrate_kbps = bitrate;
    e.surface_count = desc->surface_count;
    e.offline = desc->offline ? 1 : 0;
    e.backend = desc->backend;
    // A backend named in the desc is the sole candidate: if it doesn't open, creation fails
    // without trying another kind.
    i32 candidates[3] = {desc->backend, 0, 0};
    u32 candidate_count = 1;
    if (desc->backend == GPU_VIDEO_ENCODER_AUTO) {
        // NVIDIA adapters try NVENC first; elsewhere the hardware kind is tried once, then software.
        if (d->adapter.vendor_id == 0x10DE) {
            candidates[0] = GPU_VIDEO_ENCODER_NVENC;
            candidates[1] = GPU_VIDEO_ENCODER_MF_HW;
            candidates[2] = GPU_VIDEO_ENCODER_MF_SW;
            candidate_count = 3;
        } else {
            candidates[0] = GPU_VIDEO_ENCODER_MF_HW;
            candidates[1] = GPU_VIDEO_ENCODER_MF_SW;
            candidate_count = 2;
        }
    }
    bool opened = false;
    // The record stays on the stack until a backend has opened, so a failed creation leaves no
    // entry in the handle array.
    for (u32 i = 0; i < candidate_count && !opened; i++) opened = open_kind(d, st, &e, candidates[i]);
    if (!opened) {
        QV_LOG_ERROR("gpu", "gpu_make_video_encoder: no H.264 encoder opened on % (%x% at % fps)", d->adapter.name,
                     width, height, desc->fps);
        return 0;
    }
    QV_LOG_INFO("gpu", "video encode: % on %, %x% @ % fps, % kbps, % surfaces, %",
                gpu_video_encoder_backend_name(e.table->kind), d->adapter.name, width, height, desc->fps, bitrate,
                e.surface_count, e.direct ? "NV12 planes written directly" : "NV12 planes copied from R8/RG8");
    // The backend's state points at nothing inside the record, so the record may move.
    return gpu_vk_add(&st->encoders, &e, sizeof e);
}

// ---- End of frame, packets ----

void gpu_video_encoders_submit(u64 fence_value) {
    // Call once the frame's fence value is known. It moves captured surfaces to SUBMITTED in queue
    // order, so backends receive frames in the order they were captured.
    VideoEncodeState* st = gpu_video_state(0);
    if (!st) return;
    for (u32 n = 0; n < st->encoders.count; n++) {
        VideoEncoder* e = (VideoEncoder*)st->encoders.items + n;
        for (u32 q = 0; q < e->queue_count; q++) {
            // The queue holds surface indices and wraps: in a ring of 8, head 6 and q 3 give
            // position 1.
            VideoEncodeSurface* s = &e->surfaces[e->queue[(e->queue_head + q) % GPU_VIDEO_ENCODER_MAX_SURFACES]];
            if (s->state != VIDEO_SURFACE_CAPTURED) continue;
            // Recorded before the test for a stopped encoder, because teardown uses this value to
            // wait for the capture's GPU work even when nothing is handed to the backend.
            s->fence_value = fence_value;
            s->state = VIDEO_SURFACE_SUBMITTED;
            if (e->stopped) continue;
            u32 index = (u32)(s - e->surfaces);
            if (!e->table->submit(e, index, fence_value)) {
                QV_LOG_ERROR("gpu", "video encode: % failed to submit frame %; the encoder stops",
                             gpu_video_encoder_backend_name(e->table->kind), s->frame);
                e->stopped = 1;
            }
        }
    }
}

// Counterpart of gpu_video_encoders_submit for a frame that won't be submitted: its captures go
// back to FREE and leave the queue. Surfaces submitted earlier stay, including the one behind an
// open packet.
void gpu_video_encoders_frame_lost(void) {
    VideoEncodeState* st = gpu_video_state(0);
    if (!st) return;
    for (u32 n = 0; n < st->encoders.count; n++) {
        VideoEncoder* e = (VideoEncoder*)st->encoders.items + n;
        // The queue keeps its order without the frame's captures.
        u32 kept = 0;
        for (u32 q = 0; q < e->queue_count; q++) {
            u32 index = e->queue[(e->queue_head + q) % GPU_VIDEO_ENCODER_MAX_SURFACES];
            if (e->surfaces[index].state == VIDEO_SURFACE_CAPTURED) {
                e->surfaces[index].state = VIDEO_SURFACE_FREE;
                // The most recent capture is being discarded, so the flag that goes with
                // last_captured must not outlive it.
                if (index == e->last_captured) e->has_captured = 0;
                continue;
            }
            // Compacts in place. `kept` never passes q, so a write lands on an entry already read.
            // A queue of 2, 0, 1 with surface 1 just captured becomes 2, 0.
            e->queue[(e->queue_head + kept++) % GPU_VIDEO_ENCODER_MAX_SURFACES] = index;
        }
        e->queue_count = kept;
    }
}

static VideoEncodeSurface* queue_head(VideoEncoder* e) {
    return e->queue_count ? &e->surfaces[e->queue[e->queue_head]] : nullptr;
}

// Looks at the oldest queued surface alone, so packets come out in capture order even if a later
// one is ready first. False can mean not ready yet, nothing queued or a stopped encoder;
// gpu_video_encoder_failed tells the last case apart. After true, packet_end must be called before
// the next begin.
bool gpu_video_encoder_packet_begin(GpuVideoEncoder encoder, GpuVideoPacket* packet) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    if (!e || !packet || e->stopped || !e->queue_count) return false;
    QV_ASSERTF(!e->packet_open, "gpu_video_encoder_packet_begin: the previous packet was not ended", 0);
    VideoEncodeSurface* s = queue_head(e);
    u32 index = e->queue[e->queue_head];
    // A head still in CAPTURED state belongs to a frame that has not been submitted, so the
    // backend knows nothing of it yet and is not asked.
    if (s->state != VIDEO_SURFACE_SUBMITTED || !e->table->ready(e, index)) return false;
    *packet = {};
    if (!e->table->read_packet(e, index, packet)) {
        QV_LOG_ERROR("gpu", "video encode: % could not read frame %'s bitstream; the encoder stops",
                     gpu_video_encoder_backend_name(e->table->kind), s->frame);
        e->stopped = 1;
        return false;
    }
    packet->frame = s->frame;
    GpuDevice* d = gpu_vk_device();
    if (e->timestamps && d->timestamp_period_ns > 0.0) {
        // Ticks times nanoseconds per tick, over 1e6: 250000 ticks of 40 ns are 10 ms. The
        // comparison avoids an unsigned wrap, and gpu_ms keeps its zero when there is no usable
        // reading.
        u64 start, end;
        if (gpu_vk_timestamp_read(d, e->timestamps, index, &start, &end)) {
            if (end > start) packet->gpu_ms = (f32)((f64)(end - start) * d->timestamp_period_ns / 1e6);
        }
    }
    e->packet_open = 1;
    return true;
}

// Releases the head's packet but leaves the queue alone, so it must run before the head moves.
// packet_end pops the entry afterwards; teardown drops the whole queue.
static void packet_close(VideoEncoder* e) {
    e->table->release_packet(e, e->queue[e->queue_head]);
    e->packet_open = 0;
}

// Does nothing without an open packet. The open flag also guarantees a non-empty queue, which is
// why queue_head can be used here without a null test.
void gpu_video_encoder_packet_end(GpuVideoEncoder encoder) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    if (!e || !e->packet_open) return;
    packet_close(e);
    queue_head(e)->state = VIDEO_SURFACE_FREE;
    e->queue_count--;
    e->queue_head = (e->queue_head + 1) % GPU_VIDEO_ENCODER_MAX_SURFACES;
}

// Waits for the oldest queued encode and doesn't read it; packet_begin still has to follow. False
// covers a wait that failed as well as an empty queue, a stopped encoder and a head not yet
// submitted.
bool gpu_video_encoder_wait(GpuVideoEncoder encoder, u32 timeout_ms) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    if (!e || e->stopped || !e->queue_count || queue_head(e)->state != VIDEO_SURFACE_SUBMITTED) return false;
    return e->table->wait(e, e->queue[e->queue_head], timeout_ms);
}

// Gives the values in effect, not those requested: the even size, the computed bitrate and the
// backend that opened in place of AUTO. An unknown handle gives an all-zero desc.
GpuVideoEncoderDesc gpu_video_encoder_info(GpuVideoEncoder encoder) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    if (!e) return {};
    return {e->width, e->height, e->fps, e->bitrate_kbps, e->surface_count, e->offline, e->table->kind};
}

bool gpu_video_encoder_failed(GpuVideoEncoder encoder) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    // The order matters: finding an encoder requires a device, so the device pointer is read after
    // the lookup has succeeded.
    return !e || e->stopped || gpu_vk_device()->lost;
}

u32 gpu_video_encoder_free_surfaces(GpuVideoEncoder encoder) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    // With 4 surfaces made and 3 queued this is 1. The surface of an open packet still counts as
    // queued until packet_end.
    return e ? e->surfaces_made - e->queue_count : 0;
}

u32 gpu_video_encoder_pending(GpuVideoEncoder encoder) {
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    return e ? e->queue_count : 0;
}

bool gpu_video_encoder_supported(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || d->lost) return false;
    VideoEncodeState* st = gpu_video_state(1);
    if (!st) return false;
    // The answer is kept in the device state, so backends are probed once until shutdown. Device
    // loss is tested before this and overrides a cached yes.
    if (!st->probe_done) {
        st->probe_done = 1;
        st->probe_result = gpu_video_capture_pipeline_build(d, st) &&
                           (gpu_video_backend_nvenc.available() || gpu_video_backend_hw.available() ||
                            gpu_video_backend_sw.available());
    }
    return st->probe_result;
}

// ---- Destruction and shutdown ----

static void teardown(GpuDevice* d, VideoEncoder* e) {
    // Lets submitted encodes finish before their surfaces go. A stopped encoder skips this, and a
    // timeout is logged without ending the teardown, so destruction can take up to the limit for
    // each queued surface.
    for (u32 q = 0; q < e->queue_count && !e->stopped; q++) {
        u32 index = e->queue[(e->queue_head + q) % GPU_VIDEO_ENCODER_MAX_SURFACES];
        if (e->surfaces[index].state != VIDEO_SURFACE_SUBMITTED) continue;
        if (!e->table->wait(e, index, GPU_VIDEO_ENCODER_WAIT_MS))
            QV_LOG_ERROR("gpu", "video encode: an encode did not finish within % ms at destroy",
                         GPU_VIDEO_ENCODER_WAIT_MS);
    }
    // Goes before close, while the backend still has its state and the queue head still names the
    // packet's surface.
    if (e->packet_open) packet_close(e);
    // The highest fence value covers captures from earlier frames too: values 41, 43 and 42 mean
    // waiting for 43. All surfaces are checked, not just queued ones, since a freed surface keeps
    // its last value.
    u64 last = 0;
    for (u32 i = 0; i < e->surfaces_made; i++)
        if (e->surfaces[i].fence_value > last) last = e->surfaces[i].fence_value;
    gpu_vk_wait_fence(d, last);
    // The backend closes first because it was opened on these surfaces, the same order open_kind
    // uses on failure.
    e->table->close(e);
    release_surfaces(d, e);
    e->queue_count = 0;
}

void gpu_destroy_video_encoder(GpuVideoEncoder encoder) {
    if (!is_main_thread()) {
        QV_LOG_WARN("gpu", "gpu_destroy_video_encoder can only be called from the main thread", 0);
        return;
    }
    VideoEncoder* e = gpu_video_encoder_get(encoder);
    if (!e) return;
    GpuDevice* d = gpu_vk_device();
    // Captures of the current frame have no fence value until submit, so the wait in teardown
    // would not cover them.
    QV_ASSERTF(!d->in_frame, "gpu_destroy_video_encoder: called inside a frame", 0);
    teardown(d, e);
    // Removal comes last: teardown works through a pointer into the array that this call changes.
    gpu_vk_remove(&gpu_video_state(0)->encoders, encoder, sizeof(VideoEncoder));
}

void gpu_video_encoders_shutdown(void) {
    GpuDevice* d = gpu_vk_device();
    VideoEncodeState* st = gpu_video_state(0);
    if (!st) return;
    HandleArray* a = &st->encoders;
    TempScope scope = temp_scope_begin(temp_arena_get(nullptr));
    u32 count = a->count;
    u64* handles = (u64*)arena_push(scope.arena, (count ? count : 1) * sizeof(u64), 8, 0);
    // Handles are collected before anything is removed, since removal changes the dense array
    // being walked. Each is rebuilt in the form gpu_video_encoder_get expects, generation above
    // slot.
    for (u32 i = 0; i < count; i++) {
        u32 slot = a->dense_to_slot[i];
        handles[i] = ((u64)a->slots[slot].generation << 32) | slot;
    }
    for (u32 i = 0; i < count; i++) {
        VideoEncoder* e = gpu_video_encoder_get(handles[i]);
        if (!e) continue;
        // An encoder still present at shutdown was not destroyed by its owner, so it is reported
        // as a leak and then torn down as usual.
        gpu_vk_report_leak("video encoder", nullptr, handles[i]);
        teardown(d, e);
        gpu_vk_remove(a, handles[i], sizeof(VideoEncoder));
    }
    temp_scope_end(scope);
    // The pipeline is released through the state, so this has to precede freeing it.
    gpu_video_capture_pipeline_release(d, st);
    gpu_vk_free(&a->memory);
    void* state = st;
    gpu_vk_free(&state);
    // Clearing the pointer makes later lookups return null, and a later call with `make` set
    // builds a new state.
    d->video_encode = nullptr;
}
