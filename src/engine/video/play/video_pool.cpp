// video_pool.cpp: the decoder pool: exact-shape reuse, the byte budget and its evictions.
#include "engine/video/play/video_pool.h"

#include "os/os_log.h"

// Keeps GPU video decoders in a fixed table and lends them out by shape. Acquiring first looks for
// an idle entry of the same shape, and only then makes room in the budget, picks an entry and
// creates a decoder. Releasing just clears the live flag, so the decoder's bytes stay counted
// until eviction, trimming or shutdown destroys it. The functions share one record, set up on
// first access.
static VideoPool g_pool;

VideoPool* video_pool_get(void) {
    // Runs once, so a budget set later is not overwritten by the default.
    if (!g_pool.initialised) {
        g_pool = {};
        g_pool.budget = VIDEO_POOL_DEFAULT_BUDGET;
        g_pool.initialised = 1;
    }
    return &g_pool;
}

u64 video_pool_bytes(u32 width, u32 height, u32 dpb_slots, u32 output_slots) {
    // One picture takes width * height * 3 / 2 bytes: 1920 x 1088 gives 3133440, and 5 reference
    // plus 3 output slots give 25067520.
    return ((u64)dpb_slots + output_slots) * ((u64)width * height * 3 / 2);
}

// Callers check that the entry is valid and not live. The bytes are subtracted before the entry is
// cleared, since clearing wipes them; entry_count stays, leaving a hole to refill.
static void pool_evict(VideoPool* pool, VideoPoolEntry* e) {
    gpu_destroy_video_decoder(e->decoder);
    pool->in_use -= e->bytes;
    *e = {};
}

bool video_pool_make_room(VideoPool* pool, u64 bytes) {
    for (u32 i = 0; i < pool->entry_count; i++) {
        if (pool->in_use + bytes <= pool->budget) return true;
        VideoPoolEntry* e = &pool->entries[i];
        if (e->valid && !e->live) pool_evict(pool, e);
    }
    // Tested again because the loop checks before each eviction, so the last one has not been
    // counted yet.
    return pool->in_use + bytes <= pool->budget;
}

GpuVideoDecoder video_pool_acquire(u32 profile, u32 width, u32 height, u32 dpb_slots, u32 output_slots) {
    VideoPool* pool = video_pool_get();
    // Each side has its own limit, so a 2304 x 4096 portrait picture is refused.
    if (width > VIDEO_POOL_MAX_WIDTH || height > VIDEO_POOL_MAX_HEIGHT) {
        QV_LOG_ERROR("video", "video_pool_acquire: % x % exceeds the supported maximum of % x % (4K)", width, height,
                     VIDEO_POOL_MAX_WIDTH, VIDEO_POOL_MAX_HEIGHT);
        return 0;
    }
    for (u32 i = 0; i < pool->entry_count; i++) {
        VideoPoolEntry* e = &pool->entries[i];
        if (e->valid && !e->live && e->profile == profile && e->width == width && e->height == height &&
            e->dpb_slots == dpb_slots && e->output_slots == output_slots) {
            // No budget check here: in_use already includes idle decoders.
            e->live = 1;
            return e->decoder;
        }
    }
    u64 need = video_pool_bytes(width, height, dpb_slots, output_slots);
    if (!video_pool_make_room(pool, need)) {
        QV_LOG_ERROR("video",
                     "video_pool_acquire: % x % decoder needs % MB, budget is % MB with % MB in use by live players "
                     "(short by % MB)",
                     width, height, need >> 20, pool->budget >> 20, pool->in_use >> 20,
                     (pool->in_use + need - pool->budget) >> 20);
        return 0;
    }
    // Takes the first hole, else the entry past the high-water mark. With 3 entries and entry 1
    // empty, index is 1 and entry_count stays 3.
    u32 index = pool->entry_count;
    for (u32 i = 0; i < pool->entry_count; i++) {
        if (!pool->entries[i].valid) {
            index = i;
            break;
        }
    }
    if (index == VIDEO_POOL_MAX_DECODERS) {
        QV_LOG_ERROR("video", "video_pool_acquire: all % pool entries are live", VIDEO_POOL_MAX_DECODERS);
        return 0;
    }
    GpuVideoDecoderDesc desc = {profile, width, height, dpb_slots, output_slots, "video_player"};
    GpuVideoDecoder decoder = gpu_make_video_decoder(&desc);
    // Nothing has been recorded yet, so a failure leaves in_use and the table unchanged.
    if (!decoder) return 0;
    VideoPoolEntry* e = &pool->entries[index];
    *e = {profile, width, height, dpb_slots, output_slots, decoder, 1, 1, need};
    if (index == pool->entry_count) pool->entry_count++;
    pool->in_use += need;
    return decoder;
}

void video_pool_release(GpuVideoDecoder decoder) {
    if (!decoder) return;
    VideoPool* pool = video_pool_get();
    for (u32 i = 0; i < pool->entry_count; i++) {
        VideoPoolEntry* e = &pool->entries[i];
        // The slot index names the decoder; a stale generation of the same slot is the same entry.
        if (e->valid && e->live && (u32)e->decoder == (u32)decoder) {
            e->live = 0;
            return;
        }
    }
}

void video_pool_set_budget(u64 bytes) {
    // Lowering the budget evicts nothing by itself; it takes effect when a new decoder is next
    // needed.
    video_pool_get()->budget = bytes;
}

u64 video_pool_budget(void) {
    return video_pool_get()->budget;
}

u64 video_pool_in_use(void) {
    return video_pool_get()->in_use;
}

u32 video_pool_entry_count(void) {
    return video_pool_get()->entry_count;
}

u32 video_pool_idle_count(void) {
    VideoPool* pool = video_pool_get();
    u32 n = 0;
    for (u32 i = 0; i < pool->entry_count; i++) n += pool->entries[i].valid && !pool->entries[i].live;
    return n;
}

void video_pool_trim(void) {
    VideoPool* pool = video_pool_get();
    for (u32 i = 0; i < pool->entry_count; i++) {
        VideoPoolEntry* e = &pool->entries[i];
        if (e->valid && !e->live) pool_evict(pool, e);
    }
}

// The budget and initialised flag survive, so a later acquire starts with an empty table and the
// same budget.
void video_pool_shutdown(void) {
    VideoPool* pool = video_pool_get();
    for (u32 i = 0; i < pool->entry_count; i++) {
        VideoPoolEntry* e = &pool->entries[i];
        e->live = 0;
        if (e->valid) pool_evict(pool, e);
    }
    pool->in_use = 0;
    pool->entry_count = 0;
}
