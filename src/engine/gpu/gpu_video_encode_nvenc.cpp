// The hardware kinds of the video encoders on this platform: NVENC, whose pictures come from
// Direct3D resources and which has no Vulkan input here, and the hardware transform, which would
// be Vulkan's H.264 encode queue (VK_KHR_video_encode_h264), which this engine does not drive.
// Both answer unavailable with one INFO line per device, and automatic choice goes on to the
// software kind (gpu_video_encode_sw.cpp). The table slots past `available` never run.
#include "engine/gpu/internal/gpu_video_encode.h"

static bool nvenc_available(void) {
    gpu_video_tell_unavailable(GPU_VIDEO_ENCODER_NVENC, "it has no Vulkan input on this platform");
    return false;
}

static bool hw_available(void) {
    gpu_video_tell_unavailable(GPU_VIDEO_ENCODER_MF_HW,
                               "it would need VK_KHR_video_encode_h264, which this engine does not use");
    return false;
}

static bool refuse_open(VideoEncoder*) {
    return false;
}

static void close_nothing(VideoEncoder*) {}

static bool refuse_submit(VideoEncoder*, u32, u64) {
    return false;
}

static bool always_ready(VideoEncoder*, u32) {
    return true;
}

static bool wait_nothing(VideoEncoder*, u32, u32) {
    return true;
}

static bool refuse_packet(VideoEncoder*, u32, GpuVideoPacket*) {
    return false;
}

static void release_nothing(VideoEncoder*, u32) {}

const VideoEncodeBackend gpu_video_backend_nvenc = {
    GPU_VIDEO_ENCODER_NVENC, nvenc_available, refuse_open, close_nothing, refuse_submit, always_ready, wait_nothing,
    refuse_packet,           release_nothing,
};

const VideoEncodeBackend gpu_video_backend_hw = {
    GPU_VIDEO_ENCODER_MF_HW, hw_available,    refuse_open, close_nothing, refuse_submit, always_ready, wait_nothing,
    refuse_packet,           release_nothing,
};
