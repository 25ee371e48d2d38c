// The software kind of the video encoders: openh264 on a worker thread of each encoder. Every
// surface gets a readback buffer and a copy list recorded once at open; a submit runs the list on
// the direct queue behind the frame that captured the surface and signals the readback fence;
// the worker waits for that value (bounded), packs the two NV12 planes into I420, encodes, and
// copies the access unit into the surface's packet buffer.
#include <string.h>
#include <wels/codec_api.h>

#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_video_encode.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

#define SW_NAME "software H.264 (openh264)"

struct SwSurface {
    GpuVkHostBuffer readback;  // NV12 packed: luma rows, then interleaved chroma rows
    VkCommandBuffer copy;      // recorded once: the surface's planes into `readback`
    u64 fence_value;           // readback-fence value after which `readback` holds the picture
    u64 frame;
    u32 keyframe;
    u8* packet;
    u32 packet_size;
    u32 ready;
};

struct SwEncoder {
    VkDevice device;
    u32 width, height, fps, bitrate_kbps, surface_count, offline;
    u32 capacity;  // bytes of each packet buffer
    u8* packet_memory;
    u64 packet_bytes;
    u8* i420;  // the worker's chroma planes, U then V (luma is read from the readback)
    VkCommandPool pool;
    VkSemaphore readback_fence;  // timeline
    u64 readback_counter;
    OsThread worker;
    OsMutex lock;
    OsCond* work;   // the worker sleeps on it
    OsCond* state;  // callers of open and wait sleep on it
    // Surfaces handed over by submit and not yet taken by the worker.
    u32 submitted[GPU_VIDEO_ENCODER_MAX_SURFACES];
    u32 submitted_head, submitted_count;
    u32 started, start_result, stop, failed;
    SwSurface surfaces[GPU_VIDEO_ENCODER_MAX_SURFACES];
};

static SwEncoder* sw_of(VideoEncoder* e) {
    return (SwEncoder*)e->backend_state;
}

// Logs, marks the encoder failed and wakes whoever waits for a result.
static void sw_fail(SwEncoder* w, const char* operation, i32 code) {
    QV_LOG_ERROR("gpu", "video encode: " SW_NAME " % failed (%)", operation, code);
    os_mutex_lock(w->lock);
    w->failed = 1;
    os_cond_broadcast(w->state);
    os_mutex_unlock(w->lock);
}

bool gpu_video_sw_configure(void* encoder, u32 width, u32 height, u32 fps, u32 bitrate_kbps, u32 offline) {
    ISVCEncoder* enc = (ISVCEncoder*)encoder;
    SEncParamExt p;
    memset(&p, 0, sizeof p);
    if (enc->GetDefaultParams(&p) != cmResultSuccess) return false;
    // Offline recordings put quality first (the rate control below); real time keeps the bitrate and
    // never skips a frame. Both are camera content: openh264 refuses its non-real-time usage type.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = (int)width;
    p.iPicHeight = (int)height;
    p.iTargetBitrate = (int)(bitrate_kbps * 1000);
    p.iMaxBitrate = (int)(bitrate_kbps * (offline ? 2000 : 1000));
    p.iRCMode = offline ? RC_QUALITY_MODE : RC_BITRATE_MODE;
    p.fMaxFrameRate = (float)fps;
    p.bEnableFrameSkip = false;
    // One intra picture at the start, then only where the front end asks for one: no period, and
    // no IDR of the encoder's own at a scene cut (recordings cut their GOPs at the IDRs they ask for).
    p.uiIntraPeriod = 0;
    p.bEnableSceneChangeDetect = false;
    p.iNumRefFrame = 1;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 1;
    SSpatialLayerConfig* l = &p.sSpatialLayers[0];
    l->iVideoWidth = (int)width;
    l->iVideoHeight = (int)height;
    l->fFrameRate = (float)fps;
    l->iSpatialBitrate = p.iTargetBitrate;
    l->iMaxSpatialBitrate = p.iMaxBitrate;
    l->uiProfileIdc = PRO_HIGH;
    l->uiLevelIdc = LEVEL_UNKNOWN;
    l->sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The capture's conversion: BT.709 matrix, primaries and transfer, limited range.
    l->bVideoSignalTypePresent = true;
    l->uiVideoFormat = VF_UNDEF;
    l->bFullRange = false;
    l->bColorDescriptionPresent = true;
    l->uiColorPrimaries = CP_BT709;
    l->uiTransferCharacteristics = TRC_BT709;
    l->uiColorMatrix = CM_BT709;
    int quiet = WELS_LOG_QUIET;
    enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (enc->InitializeExt(&p) != cmResultSuccess) return false;
    int format = videoFormatI420;
    return enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format) == cmResultSuccess;
}

u32 gpu_video_has_idr(const u8* data, u32 size) {
    for (u32 i = 0; i + 3 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 5) return 1;
    return 0;
}

// The worker's encode of one surface whose readback has landed; 0 after a failure (reported).
static u32 sw_encode(SwEncoder* w, ISVCEncoder* enc, SwSurface* s) {
    u32 width = w->width, height = w->height;
    // The luma rows are read where the readback left them; only chroma is split into U and V.
    u8* nv12 = s->readback.cpu;
    u8* __restrict u = w->i420;
    u8* __restrict v = u + (u64)width * height / 4;
    const u8* __restrict c = nv12 + (u64)width * height;
    for (u32 i = 0, n = width * height / 4; i < n; i++) {
        u[i] = c[2 * i];
        v[i] = c[2 * i + 1];
    }
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = (int)width;
    pic.iPicHeight = (int)height;
    pic.iStride[0] = (int)width;
    pic.iStride[1] = pic.iStride[2] = (int)width / 2;
    pic.pData[0] = nv12;
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = (long long)(s->frame * 1000 / w->fps);
    if (s->keyframe && enc->ForceIntraFrame(true) != cmResultSuccess) {
        sw_fail(w, "forcing a keyframe", 0);
        return 0;
    }
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    i32 r = enc->EncodeFrame(&pic, &info);
    if (r != cmResultSuccess) {
        sw_fail(w, "EncodeFrame", r);
        return 0;
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        sw_fail(w, "EncodeFrame (no picture for the frame)", (i32)info.eFrameType);
        return 0;
    }
    u64 size = 0;
    for (i32 l = 0; l < info.iLayerNum; l++)
        for (i32 n = 0; n < info.sLayerInfo[l].iNalCount; n++) size += (u64)info.sLayerInfo[l].pNalLengthInByte[n];
    if (size > w->capacity) {
        QV_LOG_ERROR("gpu", "video encode: a % byte picture overflows the % byte packet buffer", size, w->capacity);
        sw_fail(w, "packet copy", 0);
        return 0;
    }
    u64 at = 0;
    for (i32 l = 0; l < info.iLayerNum; l++) {
        const SLayerBSInfo* li = &info.sLayerInfo[l];
        u64 bytes = 0;
        for (i32 n = 0; n < li->iNalCount; n++) bytes += (u64)li->pNalLengthInByte[n];
        memcpy(s->packet + at, li->pBsBuf, bytes);
        at += bytes;
    }
    os_mutex_lock(w->lock);
    s->packet_size = (u32)size;
    s->ready = 1;
    os_cond_broadcast(w->state);
    os_mutex_unlock(w->lock);
    return 1;
}

// Waits for the surface's readback within the deadline; a lost device ends the wait.
static u32 sw_readback_wait(SwEncoder* w, SwSurface* s) {
    VkResult r = gpu_vk_timeline_wait(w->device, w->readback_fence, s->fence_value, GPU_VIDEO_ENCODER_WAIT_MS);
    if (r == VK_SUCCESS) return 1;
    if (r == VK_TIMEOUT) {
        QV_LOG_ERROR("gpu", "video encode: frame % never reached the readback", s->frame);
        os_mutex_lock(w->lock);
        w->failed = 1;
        os_cond_broadcast(w->state);
        os_mutex_unlock(w->lock);
    } else {
        sw_fail(w, "the readback wait", (i32)r);
    }
    return 0;
}

static void sw_worker(void* arg) {
    SwEncoder* w = (SwEncoder*)arg;
    os_thread_set_name_current("video-encode-mf-sw");
    ISVCEncoder* enc = nullptr;
    u32 ok = WelsCreateSVCEncoder(&enc) == 0 && enc;
    if (!ok) QV_LOG_ERROR("gpu", "video encode: " SW_NAME " could not be created", 0);
    if (ok && !gpu_video_sw_configure(enc, w->width, w->height, w->fps, w->bitrate_kbps, w->offline)) {
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " refused %x% at % fps, % kbps", w->width, w->height, w->fps,
                     w->bitrate_kbps);
        ok = 0;
    }
    os_mutex_lock(w->lock);
    w->start_result = ok;
    w->started = 1;
    os_cond_broadcast(w->state);
    os_mutex_unlock(w->lock);
    while (ok) {
        os_mutex_lock(w->lock);
        while (!w->stop && !w->submitted_count) os_cond_wait(w->work, w->lock, 0);
        if (!w->submitted_count) {
            os_mutex_unlock(w->lock);
            break;
        }
        // Surfaces still handed over when stop comes are encoded first.
        SwSurface* s = &w->surfaces[w->submitted[w->submitted_head]];
        w->submitted_head = (w->submitted_head + 1) % GPU_VIDEO_ENCODER_MAX_SURFACES;
        w->submitted_count--;
        u32 failed = w->failed;
        os_mutex_unlock(w->lock);
        if (!failed && sw_readback_wait(w, s)) sw_encode(w, enc, s);
    }
    if (enc) {
        enc->Uninitialize();
        WelsDestroySVCEncoder(enc);
    }
}

// ---- The table ----

static bool sw_available(void) {
    return true;
}

static void sw_close(VideoEncoder* e);

// One copy list per surface, recorded once: its planes into its readback buffer, visible to the
// host; and the readback fence.
static bool sw_readback_setup(GpuDevice* d, VideoEncoder* e, SwEncoder* w) {
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.queueFamilyIndex = d->queue_family;
    if (vkCreateCommandPool(d->device, &pi, nullptr, &w->pool) != VK_SUCCESS) return false;
    VkBufferImageCopy regions[2];
    gpu_video_nv12_buffer_regions(e->width, e->height, regions);
    for (u32 i = 0; i < w->surface_count; i++) {
        SwSurface* s = &w->surfaces[i];
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = w->pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (gpu_vk_host_buffer((u64)e->width * e->height * 3 / 2, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, &s->readback) !=
                VK_SUCCESS ||
            vkAllocateCommandBuffers(d->device, &ai, &s->copy) != VK_SUCCESS)
            return false;
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        if (vkBeginCommandBuffer(s->copy, &bi) != VK_SUCCESS) return false;
        gpu_video_barrier_to_copy(s->copy);
        vkCmdCopyImageToBuffer(s->copy, e->surfaces[i].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s->readback.buffer,
                               2, regions);
        gpu_vk_memory_barrier(s->copy, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        if (vkEndCommandBuffer(s->copy) != VK_SUCCESS) {
            QV_LOG_ERROR("gpu", "video encode: " SW_NAME " readback copy failed to record", 0);
            return false;
        }
    }
    if (gpu_vk_timeline_create(d->device, &w->readback_fence) != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " readback fence creation failed", 0);
        return false;
    }
    return true;
}

static bool sw_open(VideoEncoder* e) {
    GpuDevice* d = gpu_vk_device();
    GpuResources* r = gpu_res();
    SwEncoder* w = (SwEncoder*)r->allocator.alloc(r->allocator.user, sizeof(SwEncoder), 16, 1);
    if (!w) return false;
    e->backend_state = w;
    w->device = d->device;
    w->width = e->width;
    w->height = e->height;
    w->fps = e->fps;
    w->bitrate_kbps = e->bitrate_kbps;
    w->surface_count = e->surfaces_made;
    w->offline = e->offline;
    u64 picture = (u64)e->width * e->height * 3 / 2;
    w->capacity = (u32)((picture + 65536 + 65535) & ~65535ull);
    w->packet_bytes = (u64)w->surface_count * w->capacity + 65536;
    w->packet_memory = (u8*)os_alloc(w->packet_bytes);
    w->i420 = (u8*)os_alloc((u64)e->width * e->height / 2);
    if (!w->packet_memory || !w->i420) {
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " packet buffers (% bytes) could not be reserved",
                     w->packet_bytes);
        return false;
    }
    for (u32 i = 0; i < w->surface_count; i++) w->surfaces[i].packet = w->packet_memory + (u64)i * w->capacity;
    if (!sw_readback_setup(d, e, w)) {
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " readback setup failed", 0);
        return false;
    }
    w->lock = os_mutex_create();
    w->work = os_cond_create();
    w->state = os_cond_create();
    w->worker = w->lock && w->work && w->state ? os_thread_create(sw_worker, w) : nullptr;
    if (!w->worker) {
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " could not start its worker thread", 0);
        return false;
    }
    // The worker's start-up is bounded too: a thread that never reports leaves the encoder unopened.
    u64 begin = os_now_ns();
    os_mutex_lock(w->lock);
    while (!w->started) {
        u64 waited_ms = (os_now_ns() - begin) / 1000000ull;
        if (waited_ms >= GPU_VIDEO_ENCODER_WAIT_MS) break;
        os_cond_wait(w->state, w->lock, (GPU_VIDEO_ENCODER_WAIT_MS - waited_ms) * 1000ull);
    }
    u32 ok = w->started && w->start_result;
    u32 late = !w->started;
    os_mutex_unlock(w->lock);
    if (late)
        QV_LOG_ERROR("gpu", "video encode: " SW_NAME " worker did not start within % ms", GPU_VIDEO_ENCODER_WAIT_MS);
    return ok;
}

static void sw_close(VideoEncoder* e) {
    SwEncoder* w = sw_of(e);
    if (!w) return;
    GpuDevice* d = gpu_vk_device();
    if (w->worker) {
        os_mutex_lock(w->lock);
        w->stop = 1;
        os_cond_broadcast(w->work);
        os_mutex_unlock(w->lock);
        // The worker waits at most the readback deadline per surface still queued.
        u64 limit_us = (u64)(w->surface_count + 1) * GPU_VIDEO_ENCODER_WAIT_MS * 1000ull;
        if (!os_thread_join(w->worker, limit_us)) {
            // Its state stays allocated: freeing it under a running thread would be worse.
            QV_LOG_ERROR("gpu", "video encode: " SW_NAME " worker did not stop; its state is kept", 0);
            os_thread_detach(w->worker);
            e->backend_state = nullptr;
            return;
        }
    }
    // Copies still queued must finish before their lists and buffers go.
    if (w->readback_fence && w->readback_counter) {
        VkResult r = gpu_vk_timeline_wait(d->device, w->readback_fence, w->readback_counter, GPU_VIDEO_ENCODER_WAIT_MS);
        if (r == VK_TIMEOUT) gpu_vk_mark_device_lost("video encode: a readback copy never completed");
    }
    for (u32 i = 0; i < w->surface_count; i++)
        if (w->surfaces[i].readback.buffer) gpu_vk_host_buffer_release(&w->surfaces[i].readback);
    if (w->pool) vkDestroyCommandPool(d->device, w->pool, nullptr);
    if (w->readback_fence) vkDestroySemaphore(d->device, w->readback_fence, nullptr);
    if (w->packet_memory) os_free(w->packet_memory, w->packet_bytes);
    if (w->i420) os_free(w->i420, 0);
    os_cond_destroy(w->work);
    os_cond_destroy(w->state);
    os_mutex_destroy(w->lock);
    void* p = w;
    gpu_vk_free(&p);
    e->backend_state = nullptr;
}

static bool sw_submit(VideoEncoder* e, u32 surface, u64 fence_value) {
    SwEncoder* w = sw_of(e);
    GpuDevice* d = gpu_vk_device();
    os_mutex_lock(w->lock);
    u32 failed = w->failed;
    os_mutex_unlock(w->lock);
    if (failed) return false;
    SwSurface* s = &w->surfaces[surface];
    s->frame = e->surfaces[surface].frame;
    s->keyframe = e->surfaces[surface].keyframe;
    s->packet_size = 0;
    s->ready = 0;
    // The copy runs behind the frame that captured the surface and signals the next readback value.
    VkSemaphoreSubmitInfo wait = {};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    wait.semaphore = d->frame_fence;
    wait.value = fence_value;
    wait.stageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    VkSemaphoreSubmitInfo signal = wait;
    signal.semaphore = w->readback_fence;
    signal.value = w->readback_counter + 1;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = s->copy;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    VkResult r = vkQueueSubmit2(d->queue, 1, &si, VK_NULL_HANDLE);
    if (r != VK_SUCCESS) {
        gpu_vk_check_device_removed(r);
        sw_fail(w, "the readback submission", (i32)r);
        return false;
    }
    s->fence_value = ++w->readback_counter;
    os_mutex_lock(w->lock);
    w->submitted[(w->submitted_head + w->submitted_count) % GPU_VIDEO_ENCODER_MAX_SURFACES] = surface;
    w->submitted_count++;
    os_cond_signal(w->work);
    failed = w->failed;
    os_mutex_unlock(w->lock);
    return !failed;
}

static bool sw_ready(VideoEncoder* e, u32 surface) {
    SwEncoder* w = sw_of(e);
    os_mutex_lock(w->lock);
    bool r = w->surfaces[surface].ready || w->failed;
    os_mutex_unlock(w->lock);
    return r;
}

static bool sw_wait(VideoEncoder* e, u32 surface, u32 timeout_ms) {
    SwEncoder* w = sw_of(e);
    u64 begin = os_now_ns();
    os_mutex_lock(w->lock);
    while (!w->surfaces[surface].ready && !w->failed) {
        u64 waited_us = (os_now_ns() - begin) / 1000ull;
        if (waited_us >= (u64)timeout_ms * 1000ull) break;
        u64 left = (u64)timeout_ms * 1000ull - waited_us;
        os_cond_wait(w->state, w->lock, left < 1000 ? 1000 : left);
    }
    bool r = w->surfaces[surface].ready || w->failed;
    os_mutex_unlock(w->lock);
    return r;
}

static bool sw_read_packet(VideoEncoder* e, u32 surface, GpuVideoPacket* packet) {
    SwEncoder* w = sw_of(e);
    SwSurface* s = &w->surfaces[surface];
    os_mutex_lock(w->lock);
    bool ok = !w->failed && s->ready && s->packet_size;
    os_mutex_unlock(w->lock);
    if (!ok) return false;
    packet->data = s->packet;
    packet->size = s->packet_size;
    packet->keyframe = gpu_video_has_idr(s->packet, s->packet_size);
    return true;
}

static void sw_release_packet(VideoEncoder* e, u32 surface) {
    SwEncoder* w = sw_of(e);
    os_mutex_lock(w->lock);
    w->surfaces[surface].packet_size = 0;
    w->surfaces[surface].ready = 0;
    os_mutex_unlock(w->lock);
}

const VideoEncodeBackend gpu_video_backend_sw = {
    GPU_VIDEO_ENCODER_MF_SW, sw_available,      sw_open, sw_close, sw_submit, sw_ready, sw_wait,
    sw_read_packet,          sw_release_packet,
};
