// The video decode path's device double, shared by the GPU tests and the video playback tests:
// a GpuVkVideoOps table whose timeline values the tests set and whose calls they read back. Plane
// textures are made-up handles (1000 + 2 slot, 1001 + 2 slot); nothing reaches a driver.
#pragma once

#include <vector>

#include "engine/gpu/internal/gpu_vulkan_video.h"

// One recorded dbl_barrier call. The from and to values are kept exactly as passed, so a test can
// check both the transition and the slot it was asked for.
struct VideoBarrier {
    u32 image, slot, from, to;
    // Comparing every field lets a test match the whole barriers vector against an expected list,
    // order included.
    bool operator==(const VideoBarrier& o) const {
        return image == o.image && slot == o.slot && from == o.from && to == o.to;
    }
};

// Holds both sides of a test: the results, limits and completed values the calls answer with, and
// the counters and lists they fill. The lists only grow, so a fresh count needs a fresh instance.
struct VideoDouble {
    u32 init_result = 1;
    u32 coincide = 0;
    u32 offset_align = 1024, size_align = 64;
    // Indexed directly by the timeline argument, so only timelines 0 and 1 may be passed.
    u64 completed[2] = {};
    bool waits_reach = true;  // a wait reaches its value, else it times out
    std::vector<u32> wait_ms;
    u32 inits = 0, creates = 0, releases = 0, opens = 0;
    std::vector<VideoBarrier> barriers;
    std::vector<GpuVkVideoPicture> pictures;
    // Entry i belongs to pictures[i]; the offsets are copied during the decode call, so they do
    // not depend on the caller's array afterwards.
    std::vector<std::vector<u32>> slice_offsets;
    std::vector<u64> submits;  // values
    // One buffer serves all decoders: another dbl_create refills it and may move it, which ends
    // the life of an earlier staging pointer.
    std::vector<u8> staging;
    std::vector<u8> readback;
};
// The operations carry no pointer to the double, so they find it here; it must be set before any
// of them runs.
inline VideoDouble* g_double;

inline u32 dbl_init(GpuVkVideoQueue*) {
    g_double->inits++;
    return g_double->init_result;
}
inline void dbl_shutdown(GpuVkVideoQueue*) {}
inline u32 dbl_support(GpuVkVideoQueue*, u32, u32, u32* coincide, u32* offset_align, u32* size_align) {
    *coincide = g_double->coincide;
    *offset_align = g_double->offset_align;
    *size_align = g_double->size_align;
    return 1;
}
inline u32 dbl_create(GpuVkVideoQueue*, GpuVkVideoDecoder* dec) {
    g_double->creates++;
    // The 0xEE fill makes bytes that nobody wrote stand out from written zeros.
    g_double->staging.assign(dec->staging_size, 0xEE);
    dec->staging = g_double->staging.data();
    // Slot 2, for example, gets planes 1004 and 1005.
    for (u32 i = 0; i < dec->output_count; i++) {
        dec->planes[i][0] = 1000 + i * 2;
        dec->planes[i][1] = 1001 + i * 2;
    }
    return 1;
}
inline void dbl_release(GpuVkVideoQueue*, GpuVkVideoDecoder*) {
    g_double->releases++;
}
inline u64 dbl_completed(GpuVkVideoQueue*, u32 timeline) {
    return g_double->completed[timeline];
}
inline u32 dbl_wait(GpuVkVideoQueue*, u32 timeline, u64 value, u32 ms) {
    // Logged before the outcome is decided, so waits that time out are counted too.
    g_double->wait_ms.push_back(ms);
    if (!g_double->waits_reach) return 0;
    // Only ever raises the value: with 5 completed, waiting for 3 leaves 5 and waiting for 7 makes
    // it 7.
    if (g_double->completed[timeline] < value) g_double->completed[timeline] = value;
    return 1;
}
inline u32 dbl_open(GpuVkVideoQueue*, u32) {
    g_double->opens++;
    return 1;
}
inline void dbl_barrier(GpuVkVideoQueue*, GpuVkVideoDecoder*, u32 image, u32 slot, u32 from, u32 to) {
    g_double->barriers.push_back({image, slot, from, to});
}
inline void dbl_decode(GpuVkVideoQueue*, GpuVkVideoDecoder*, const GpuVkVideoPicture* p) {
    g_double->pictures.push_back(*p);
    g_double->slice_offsets.emplace_back(p->slice_offsets, p->slice_offsets + p->slice_count);
}
inline u32 dbl_submit(GpuVkVideoQueue*, u32, u64 value) {
    // Submitting completes nothing; the timeline moves only when a test sets it or a wait reaches
    // it.
    g_double->submits.push_back(value);
    return 1;
}
inline u32 dbl_copy_slot(GpuVkVideoQueue*, GpuVkVideoDecoder* dec, u32 slot, u64, u64* luma_offset, u32* luma_pitch,
                         u32* luma_rows, u64* chroma_offset, u32* chroma_pitch, u32* chroma_rows) {
    // Rows are padded to 256 bytes, so a width of 300 gives a pitch of 512. The chroma offset is
    // rounded up to 512: pitch 256 with 17 rows is 4352, which becomes 4608.
    u32 pitch = (dec->width + 255) / 256 * 256;
    *luma_offset = 0;
    *luma_pitch = *chroma_pitch = pitch;
    *luma_rows = dec->height;
    *chroma_rows = dec->height / 2;
    *chroma_offset = ((u64)pitch * dec->height + 511) / 512 * 512;
    g_double->readback.assign(*chroma_offset + (u64)pitch * *chroma_rows, 0);
    // Each slot has its own bytes: slot 3 fills luma, padding included, with 49 and chroma with
    // 50. Slots from 16 up would wrap in the u8 and repeat.
    for (u64 i = 0; i < *chroma_offset; i++) g_double->readback[i] = (u8)(slot * 16 + 1);
    for (u64 i = *chroma_offset; i < g_double->readback.size(); i++) g_double->readback[i] = (u8)(slot * 16 + 2);
    return 1;
}
inline const u8* dbl_map(GpuVkVideoQueue*, GpuVkVideoDecoder*) {
    // Valid until the next dbl_copy_slot, which reassigns the buffer.
    return g_double->readback.data();
}
inline void dbl_unmap(GpuVkVideoQueue*, GpuVkVideoDecoder*) {}

// Filled by position, so the order must follow the members of GpuVkVideoOps.
inline const GpuVkVideoOps k_video_double = {dbl_init,      dbl_shutdown,  dbl_support, dbl_create,  dbl_release,
                                             dbl_completed, dbl_wait,      dbl_open,    dbl_barrier, dbl_decode,
                                             dbl_submit,    dbl_copy_slot, dbl_map,     dbl_unmap};

// Installs the double for a scope (a new device as far as the decode path knows) and removes it.
struct VideoDoubleScope {
    VideoDouble dbl;
    VideoDoubleScope() {
        // Set before the table is installed and cleared after it is removed, so a call through the
        // table finds its state.
        g_double = &dbl;
        gpu_vk_video_set_ops(&k_video_double);
    }
    ~VideoDoubleScope() {
        gpu_vk_video_set_ops(nullptr);
        g_double = nullptr;
    }
    // g_double points into this object, and a copy's destructor would remove the double while the
    // first scope still needs it.
    VideoDoubleScope(const VideoDoubleScope&) = delete;
    VideoDoubleScope& operator=(const VideoDoubleScope&) = delete;
};
