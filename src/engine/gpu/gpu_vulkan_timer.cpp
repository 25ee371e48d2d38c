// Named GPU timers on the Vulkan device: a timestamp query pool of 64 begin/end pairs per frame
// slot, the timer handle array, and the resolve at the start of each frame.
#include <string.h>

#include "engine/gpu/gpu_timer.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "lib/handle.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// The timestamp pair of a timer in frame slot f: f × 64 + its query slot.
static u32 timer_pair(const GpuDevice* d, u32 query_slot) {
    return d->slot * GPU_TIMER_MAX + query_slot;
}

struct GpuVkTimer {
    const char* name;
    u32 begun;
    u32 slot;  // query slot 0..63
    f32 ms;
    f32 start_ms;
    f32 end_ms;
    u32 valid;
};

// The handle array lives in static storage of its full size, so it never allocates and its
// generations survive a device shutdown: a handle of an earlier device stays stale.
struct GpuTimers {
    HandleArray handles;
    GpuVkTimer items[GPU_TIMER_MAX];
    u32 dense_to_slot[GPU_TIMER_MAX];
    HandleSlot slots[GPU_TIMER_MAX];
    u32 free_slots[GPU_TIMER_MAX];  // query slots given back
    u32 free_count;
    u32 retired_slots[GPU_TIMER_MAX];  // given back by timers their frame wrote: free from the next frame
    u32 retired_count;
    u32 slots_used;  // query slots ever handed out
    u64 begun_mask[GPU_FRAME_SLOTS];
    VkQueryPool pool;
    u64 granularity;  // ticks: gcd of the resolved offsets, 0 until one is seen
};

static GpuTimers g_timers;

static HandleArray* timer_array(void) {
    HandleArray* a = &g_timers.handles;
    if (!a->items) {
        a->items = g_timers.items;
        a->dense_to_slot = g_timers.dense_to_slot;
        a->slots = g_timers.slots;
        a->capacity = a->max_capacity = GPU_TIMER_MAX;
        a->free_head = QV_HANDLE_NONE;
    }
    return a;
}

static GpuVkTimer* timer_get(GpuTimer timer) {
    if (!gpu_vk_device()) return nullptr;
    HandleArray* a = timer_array();
    return (GpuVkTimer*)handle_array_get(a->slots, a->items, timer, a->slot_count, sizeof(GpuVkTimer));
}

static GpuTimer timer_handle_at(u32 dense) {
    HandleArray* a = timer_array();
    u32 slot = a->dense_to_slot[dense];
    return (u64)a->slots[slot].generation << 32 | slot;
}

// ---- The leak report's view ----

static u32 timers_live(u64* handles, u32 capacity) {
    HandleArray* a = timer_array();
    for (u32 i = 0; i < a->count && i < capacity; i++) handles[i] = timer_handle_at(i);
    return a->count;
}

static const char* timer_label(u64 handle) {
    return gpu_timer_name(handle);
}

// ---- Device side ----

VkResult gpu_vk_timers_init(GpuDevice* d) {
    static const GpuLeakKind kind = {"timer", timers_live, timer_label, gpu_destroy_timer};
    gpu_vk_leak_kind_set(GPU_LEAK_TIMER, &kind);
    memset(g_timers.begun_mask, 0, sizeof g_timers.begun_mask);
    g_timers.granularity = 0;
    if (!d->frame_timer) return VK_SUCCESS;  // the queue writes no timestamps: timers never resolve
    return gpu_vk_timestamp_pool(d, GPU_FRAME_SLOTS * GPU_TIMER_MAX, &g_timers.pool);
}

void gpu_vk_timers_shutdown(GpuDevice* d) {
    if (g_timers.pool) vkDestroyQueryPool(d->device, g_timers.pool, nullptr);
    g_timers.pool = VK_NULL_HANDLE;
    gpu_vk_leak_kind_set(GPU_LEAK_TIMER, nullptr);
}

static u64 gcd_u64(u64 a, u64 b) {
    while (b) {
        u64 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void gpu_vk_timer_spans(const GpuVkTimestampPair* pairs, u32 count, u64 mask, f64 tick_ms, GpuTimerSpan* spans, f32* ms,
                        u64* granularity) {
    QV_ASSERT(count <= GPU_TIMER_MAX);
    // Offsets from the first valid begin, which may be negative: a begin that wrapped comes after
    // one that did not.
    i64 begin[GPU_TIMER_MAX], end[GPU_TIMER_MAX];
    i64 earliest = 0;
    i32 anchor = -1;
    for (u32 i = 0; i < count; i++) {
        spans[i] = {};
        if (!pairs[i].read) continue;
        i64 length = gpu_vk_timestamp_step(pairs[i].begin, pairs[i].end, mask);
        ms[i] = length >= 0 ? (f32)((f64)length * tick_ms) : 0.0f;
        if (!pairs[i].begin || length < 0) continue;
        if (anchor < 0) anchor = (i32)i;
        begin[i] = gpu_vk_timestamp_step(pairs[anchor].begin, pairs[i].begin, mask);
        end[i] = begin[i] + length;
        spans[i].valid = 1;
        if (begin[i] < earliest) earliest = begin[i];
    }
    for (u32 i = 0; i < count; i++) {
        if (!spans[i].valid) continue;
        u64 from = (u64)(begin[i] - earliest), to = (u64)(end[i] - earliest);
        spans[i].start_ms = (f32)((f64)from * tick_ms);
        spans[i].end_ms = (f32)((f64)to * tick_ms);
        if (from) *granularity = gcd_u64(*granularity, from);
        if (to) *granularity = gcd_u64(*granularity, to);
    }
}

// The current slot's previous frame has completed (its fence was waited for): its begun timers
// are read back, then the slot's queries are reset for this frame on its command buffer.
void gpu_vk_timers_frame_begin(GpuDevice* d, VkCommandBuffer cmd) {
    HandleArray* a = timer_array();
    // A begin left open in an earlier frame cannot be ended in this one.
    for (u32 i = 0; i < a->count; i++) g_timers.items[i].begun = 0;
    while (g_timers.retired_count)
        g_timers.free_slots[g_timers.free_count++] = g_timers.retired_slots[--g_timers.retired_count];
    if (!g_timers.pool) return;
    u64 mask = g_timers.begun_mask[d->slot];
    GpuVkTimestampPair pairs[GPU_TIMER_MAX] = {};
    for (u32 i = 0; i < a->count && mask; i++) {
        const GpuVkTimer* t = &g_timers.items[i];
        if (mask >> t->slot & 1)
            pairs[i].read =
                gpu_vk_timestamp_read(d, g_timers.pool, timer_pair(d, t->slot), &pairs[i].begin, &pairs[i].end);
    }
    g_timers.begun_mask[d->slot] = 0;
    GpuTimerSpan spans[GPU_TIMER_MAX];
    f32 ms[GPU_TIMER_MAX];
    gpu_vk_timer_spans(pairs, a->count, d->timestamp_mask, d->timestamp_period_ns / 1e6, spans, ms,
                       &g_timers.granularity);
    for (u32 i = 0; i < a->count; i++) {
        GpuVkTimer* t = &g_timers.items[i];
        if (pairs[i].read) t->ms = ms[i];
        t->valid = spans[i].valid;
        if (!t->valid) continue;
        t->start_ms = spans[i].start_ms;
        t->end_ms = spans[i].end_ms;
    }
    gpu_vk_timestamp_reset(d, cmd, g_timers.pool, timer_pair(d, 0), GPU_TIMER_MAX);
}

// ---- Interface ----

GpuTimer gpu_create_timer(const char* name) {
    if (!gpu_vk_device()) return 0;
    QV_ASSERT(is_main_thread());
    HandleArray* a = timer_array();
    if (!handle_array_has_room(a)) {
        QV_LOG_ERROR("gpu", "gpu_create_timer: % timers are alive, the most a frame can time; '%' refused",
                     GPU_TIMER_MAX, name);
        return 0;
    }
    GpuVkTimer t = {};
    t.name = name;
    t.slot = g_timers.free_count ? g_timers.free_slots[--g_timers.free_count] : g_timers.slots_used++;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            &t, sizeof t);
}

void gpu_destroy_timer(GpuTimer timer) {
    GpuVkTimer* t = timer_get(timer);
    if (!t) return;
    // Its results still on their way are dropped, so the timer that takes its query slot next reads
    // none of them. Queries this frame wrote may be written again only after the reset of a frame to
    // come: the slot is free from the next frame on.
    GpuDevice* d = gpu_vk_device();
    u64 bit = 1ull << t->slot;
    bool written_now = d->in_frame && (g_timers.begun_mask[d->slot] & bit);
    for (u32 f = 0; f < GPU_FRAME_SLOTS; f++) g_timers.begun_mask[f] &= ~bit;
    if (written_now)
        g_timers.retired_slots[g_timers.retired_count++] = t->slot;
    else
        g_timers.free_slots[g_timers.free_count++] = t->slot;
    HandleArray* a = timer_array();
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(GpuVkTimer), timer);
}

// The frame's command buffer and the timer, or null after the error or for a stale handle.
static VkCommandBuffer timer_frame_cmd(GpuTimer timer, const char* who, GpuVkTimer** out) {
    GpuDevice* d = gpu_vk_device();
    if (!d) return VK_NULL_HANDLE;
    if (!d->in_frame) {
        QV_LOG_ERROR("gpu", "% must be called inside a frame", who);
        return VK_NULL_HANDLE;
    }
    *out = timer_get(timer);
    return *out ? gpu_vk_frame_cmd() : VK_NULL_HANDLE;
}

void gpu_vk_timers_frame_lost(GpuDevice* d) {
    g_timers.begun_mask[d->slot] = 0;
}

void gpu_timer_begin(GpuTimer timer) {
    GpuVkTimer* t = nullptr;
    VkCommandBuffer cmd = timer_frame_cmd(timer, "gpu_timer_begin", &t);
    if (!cmd) return;
    QV_ASSERTF(!t->begun, "gpu_timer_begin: timer '%' already begun this frame", t->name);
    GpuDevice* d = gpu_vk_device();
    QV_ASSERTF(!(g_timers.begun_mask[d->slot] >> t->slot & 1), "gpu_timer_begin: timer '%' already begun this frame",
               t->name);
    t->begun = 1;
    g_timers.begun_mask[d->slot] |= 1ull << t->slot;
    if (g_timers.pool)
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_NONE, g_timers.pool, 2 * timer_pair(d, t->slot));
}

void gpu_timer_end(GpuTimer timer) {
    GpuVkTimer* t = nullptr;
    VkCommandBuffer cmd = timer_frame_cmd(timer, "gpu_timer_end", &t);
    if (!cmd) return;
    QV_ASSERTF(t->begun, "gpu_timer_end: timer '%' was not begun this frame", t->name);
    t->begun = 0;
    GpuDevice* d = gpu_vk_device();
    if (g_timers.pool)
        gpu_vk_timestamp_write(d, cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g_timers.pool,
                               2 * timer_pair(d, t->slot) + 1);
}

f32 gpu_timer_read_ms(GpuTimer timer) {
    GpuVkTimer* t = timer_get(timer);
    return t ? t->ms : 0.0f;
}

GpuTimerSpan gpu_timer_span(GpuTimer timer) {
    GpuVkTimer* t = timer_get(timer);
    if (!t || !t->valid) return {};
    return {t->start_ms, 0.0f, t->end_ms, 1};
}

u32 gpu_timer_count(void) {
    return gpu_vk_device() ? timer_array()->count : 0;
}

GpuTimer gpu_timer_at(u32 index) {
    return gpu_vk_device() && index < timer_array()->count ? timer_handle_at(index) : 0;
}

const char* gpu_timer_name(GpuTimer timer) {
    GpuVkTimer* t = timer_get(timer);
    return t ? t->name : nullptr;
}

f64 gpu_timer_resolution_ms(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !g_timers.pool || !(d->timestamp_period_ns > 0)) return 0.0;
    u64 ticks = g_timers.granularity ? g_timers.granularity : 1;
    return (f64)ticks * d->timestamp_period_ns / 1e6;
}
