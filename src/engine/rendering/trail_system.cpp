// trail_system.cpp: the trail table, each trail's point ring with its head, cuts and ageing.
#include "engine/rendering/trail_system.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/internal/trail_draw.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

namespace {

// Takes a dense index below trails.count, not a handle's slot. A trail's dense place can change
// when another trail is destroyed, so neither the index nor the pointer should be kept across a
// removal.
Trail* trail_at(TrailSystem* sys, u32 dense) {
    return (Trail*)sys->trails.items + dense;
}

// The live trail for an operation that must run on the main thread; null for a stale handle.
Trail* trail_checked(TrailSystem* sys, TrailHandle h, const char* op) {
    // The thread check comes before the null check, so a call from the wrong thread asserts even
    // with a null system.
    QV_ASSERTF(is_main_thread(), "%: main thread only", op);
    if (!sys) return nullptr;
    return (Trail*)handle_array_get(sys->trails.slots, sys->trails.items, h, sys->trails.slot_count, sizeof(Trail));
}

void trail_apply_defaults(TrailDesc* d, u32 default_max_points) {
    if (!d->max_points) d->max_points = default_max_points;
    // The negated comparisons here also replace NaN by the default.
    if (!(d->min_distance > 0.0f)) d->min_distance = 0.01f;
    if (!(d->width > 0.0f)) d->width = 1.0f;
    // Four zeros mean no colour was given and become white. Any other colour has its red, green
    // and blue converted to linear once, here; alpha is left as it is. Points that take the
    // trail's colour therefore need no conversion.
    if (!d->color[0] && !d->color[1] && !d->color[2] && !d->color[3]) {
        for (u32 k = 0; k < 4; k++) d->color[k] = 1.0f;
    } else {
        for (u32 k = 0; k < 3; k++) d->color[k] = material_srgb_to_linear(d->color[k]);
    }
    if (!(d->tile_length > 0.0f)) d->tile_length = 1.0f;
    if (!(d->head_width_scale > 0.0f)) d->head_width_scale = 1.0f;
    if (!(d->tail_width_scale > 0.0f)) d->tail_width_scale = 1.0f;
}

f32 distance3(const f32 a[3], const f32 b[3]) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return sqrtf(x * x + y * y + z * z);
}

// A trail's own memory and its material.
void trail_free_arrays(TrailSystem* sys, Trail* t) {
    // The material may already be gone from the renderer, so it is looked up before being
    // released.
    if (renderer_get_material(sys->renderer, t->material)) renderer_release_material(sys->renderer, t->material);
    t->material = 0;
    sys->alloc.free(sys->alloc.user, t->points);
    sys->alloc.free(sys->alloc.user, t->ages);
    t->points = nullptr;
    t->ages = nullptr;
}

}  // namespace

TrailSystem* trail_system_create(const TrailSystemDesc* desc) {
    QV_ASSERT(desc && desc->alloc && desc->renderer);
    const u32 max_trails = desc->max_trails ? desc->max_trails : 32;
    const u32 max_samples = desc->max_samples_total ? desc->max_samples_total : 8192;
    // Equal slices by integer division: 8192 samples over 32 trails give 256 each, and any
    // remainder stays unused.
    const u32 budget = max_samples / max_trails;
    QV_ASSERTF(budget >= TRAIL_MIN_BUDGET, "trail_system_create: max_samples_total too small for max_trails");
    Allocator alloc = *desc->alloc;
    auto* sys = (TrailSystem*)alloc.alloc(alloc.user, sizeof(TrailSystem), 16, 1);
    QV_ASSERTF(sys, "trail_system_create: allocator returned null");
    sys->alloc = alloc;
    sys->max_trails = max_trails;
    sys->max_samples_total = max_samples;
    sys->budget = budget;
    sys->default_max_points = desc->max_points ? desc->max_points : 64;
    sys->renderer = desc->renderer;
    sys->pipeline_kinds = desc->pipeline_kinds ? desc->pipeline_kinds : 1;
    const char* name = desc->name ? desc->name : "trails";
    strncpy(sys->name, name, sizeof sys->name - 1);
    handle_array_init_fixed(&sys->alloc, &sys->trails, max_trails, sizeof(Trail));
    // The CPU copy and the GPU buffer have the same size and record layout, so a trail's
    // sample_base is valid in both. The defaults give 8192 * 48 = 393216 bytes.
    const u64 bytes = (u64)max_samples * TRAIL_SAMPLE_STRIDE;
    sys->cpu_samples = (TrailSample*)alloc.alloc(alloc.user, bytes, 16, 1);
    QV_ASSERTF(sys->cpu_samples, "trail_system_create: allocator returned null for % bytes", bytes);
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_CPU_WRITE;
    b.size = (u32)bytes;
    b.stride = TRAIL_SAMPLE_STRIDE;
    b.label = "trail samples";
    sys->samples = gpu_make_buffer(&b);
    return sys;
}

void trail_system_destroy(TrailSystem* sys) {
    if (!sys) return;
    for (u32 i = 0; i < sys->trails.count; i++) trail_free_arrays(sys, trail_at(sys, i));
    if (sys->samples) gpu_destroy_buffer(sys->samples);
    // The allocator lives inside sys, so it is copied out before sys itself is freed.
    Allocator alloc = sys->alloc;
    alloc.free(alloc.user, sys->cpu_samples);
    alloc.free(alloc.user, sys->trails.memory);
    alloc.free(alloc.user, sys);
}

TrailHandle trail_create(TrailSystem* sys, const TrailDesc* desc) {
    QV_ASSERTF(is_main_thread(), "trail_create: main thread only");
    QV_ASSERT(sys && desc);
    // The trail is assembled on the stack and then copied into the table. Its slice depends on the
    // slot, which is known only after the add, so the rest is filled in through the live entry.
    Trail t = {};
    t.desc = *desc;
    trail_apply_defaults(&t.desc, sys->default_max_points);
    t.capacity = t.desc.max_points;
    t.points = (TrailPoint*)sys->alloc.alloc(sys->alloc.user, sizeof(TrailPoint) * t.capacity, 16, 1);
    t.ages = (f32*)sys->alloc.alloc(sys->alloc.user, sizeof(f32) * t.capacity, 16, 1);
    QV_ASSERTF(t.points && t.ages, "trail_create: allocator returned null for % points", t.capacity);
    t.looped = t.desc.looped;
    trail_draw_make_material(sys, &t);
    HandleArray* a = &sys->trails;
    const TrailHandle h = handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count,
                                           &a->free_head, a->capacity, &t, sizeof(Trail));
    Trail* live = trail_get(sys, h);
    // Based on the slot rather than the dense index, so the slice stays put when the trail is
    // moved within the table. Slot 3 with a budget of 256 starts at vertex 768.
    live->sample_base = handle_slot(h) * sys->budget;
    live->budget = sys->budget;
    trail_draw_fill_material(sys, live);
    live->enabled = 1;
    return h;
}

void trail_destroy(TrailSystem* sys, TrailHandle trail) {
    Trail* t = trail_checked(sys, trail, "trail_destroy");
    if (!t) return;
    // The arrays must be freed before the removal, which can move another trail into this entry.
    trail_free_arrays(sys, t);
    HandleArray* a = &sys->trails;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count, sizeof(Trail),
                        trail);
}

Trail* trail_get(TrailSystem* sys, TrailHandle trail) {
    if (!sys) return nullptr;
    // Unlike trail_checked, this lookup makes no thread assertion.
    return (Trail*)handle_array_get(sys->trails.slots, sys->trails.items, trail, sys->trails.slot_count, sizeof(Trail));
}

u32 trail_count(const TrailSystem* sys) {
    return sys ? sys->trails.count : 0;
}

namespace {

// Drops the `count` oldest points. A stroke's loop flag lives on its first point, so when that point
// leaves while later points of its stroke stay, the new oldest point takes the flag over.
void drop_oldest(Trail* t, u32 count) {
    // Expects count between 1 and point_count. The loop below ends with the flag of the last
    // stroke that begins among the dropped points, which is the stroke the new oldest point may
    // belong to.
    u32 loops = t->points[0].stroke_loops;
    for (u32 k = 1; k < count; k++)
        if (t->points[k].starts_stroke) loops = t->points[k].stroke_loops;
    // Dropping one point from a looped stroke A, B, C makes B carry the loop flag. A new oldest
    // point that starts its own stroke keeps its own flag. starts_stroke need not be set here,
    // since trail_build_ribbon begins a stroke at index 0 anyway.
    if (count < t->point_count && !t->points[count].starts_stroke) t->points[count].stroke_loops = loops;
    // The ranges overlap, hence memmove; points and ages shift together to stay parallel.
    memmove(t->points, t->points + count, sizeof(TrailPoint) * (t->point_count - count));
    memmove(t->ages, t->ages + count, sizeof(f32) * (t->point_count - count));
    t->point_count -= count;
}

void add_point(Trail* t, const f32 position[3], f32 width, const f32 color[4]) {
    TrailPoint p = {};
    memcpy(p.position, position, sizeof p.position);
    p.width = width;
    memcpy(p.color, color, sizeof p.color);
    if (t->has_pending_normal) memcpy(p.normal, t->pending_normal, sizeof p.normal);
    // The head always follows the caller, so the ribbon reaches the emitter between stored points.
    t->head = p;
    t->has_head = 1;
    // The head was copied before these flags are set, so it never carries a stroke start itself. A
    // pending cut also bypasses the distance test, so the new stroke's first point is stored even
    // right beside the old end.
    if (t->cut_pending) {
        p.starts_stroke = 1;
        p.stroke_loops = t->cut_loops;
        t->cut_pending = 0;
    } else if (t->point_count > 0 &&
               distance3(position, t->points[t->point_count - 1].position) < t->desc.min_distance) {
        // Too close to store: just the head has moved. With a min_distance of 0.01, a point 0.004
        // away ends here and one exactly 0.01 away is stored.
        return;
    }
    if (t->point_count == t->capacity) drop_oldest(t, 1);
    t->points[t->point_count] = p;
    t->ages[t->point_count] = 0.0f;
    t->point_count++;
}

void add_point_with_normal(Trail* t, const f32 position[3], const f32 normal[3], f32 width, const f32 color[4]) {
    // The normal reaches add_point through the trail's pending fields. The flag is cleared
    // afterwards so that a later point added without a normal gets zero, not this one.
    memcpy(t->pending_normal, normal, sizeof t->pending_normal);
    t->has_pending_normal = 1;
    add_point(t, position, width, color);
    t->has_pending_normal = 0;
}

void set_cut(TrailSystem* sys, TrailHandle trail, u32 loops, const char* op) {
    Trail* t = trail_checked(sys, trail, op);
    if (!t) return;
    // Nothing is stored yet: the next added point consumes the cut. If two cuts come before it,
    // the later call decides whether the stroke loops.
    t->cut_pending = 1;
    t->cut_loops = loops;
    // Without this the ribbon would still reach to the old stroke's last emitter position.
    t->has_head = 0;
}

}  // namespace

void trail_add_point(TrailSystem* sys, TrailHandle trail, const f32 position[3], f32 width, const f32 color[4]) {
    Trail* t = trail_checked(sys, trail, "trail_add_point");
    if (t) add_point(t, position, width, color);
}

void trail_add_position(TrailSystem* sys, TrailHandle trail, const f32 position[3]) {
    Trail* t = trail_checked(sys, trail, "trail_add_position");
    if (t) add_point(t, position, t->desc.width, t->desc.color);
}

void trail_add_point_normal(TrailSystem* sys, TrailHandle trail, const f32 position[3], const f32 normal[3]) {
    Trail* t = trail_checked(sys, trail, "trail_add_point_normal");
    if (t) add_point_with_normal(t, position, normal, t->desc.width, t->desc.color);
}

void trail_add_point_full(TrailSystem* sys, TrailHandle trail, const f32 position[3], const f32 normal[3], f32 width,
                          const f32 color[4]) {
    Trail* t = trail_checked(sys, trail, "trail_add_point_full");
    if (t) add_point_with_normal(t, position, normal, width, color);
}

void trail_cut(TrailSystem* sys, TrailHandle trail) {
    set_cut(sys, trail, 0, "trail_cut");
}

void trail_cut_looped(TrailSystem* sys, TrailHandle trail) {
    set_cut(sys, trail, 1, "trail_cut_looped");
}

void trail_clear(TrailSystem* sys, TrailHandle trail) {
    Trail* t = trail_checked(sys, trail, "trail_clear");
    if (!t) return;
    // The arrays and their capacity are kept for reuse, and a cut still pending remains pending.
    t->point_count = 0;
    t->has_head = 0;
    t->frame_valid = 0;
}

void trail_system_tick(TrailSystem* sys, f32 dt) {
    if (!sys || !is_main_thread()) return;
    for (u32 i = 0; i < sys->trails.count; i++) {
        Trail* t = trail_at(sys, i);
        // Reset even for trails with no points, so a ribbon from the previous frame is not counted
        // again.
        t->vertex_count = 0;
        // Without a lifetime, ages are not advanced and stay at 0.
        if (t->desc.lifetime > 0.0f) {
            u32 keep = 0;
            for (u32 k = 0; k < t->point_count; k++) t->ages[k] += dt;
            while (keep < t->point_count && t->ages[keep] > t->desc.lifetime) keep++;
            // Points are stored oldest first and age by the same dt, so the scan can stop at the
            // first one young enough. With a lifetime of 1 and ages 1.2, 1.0 and 0.4, one point
            // goes; an age equal to the lifetime stays. The head is not aged.
            if (keep) drop_oldest(t, keep);
        }
        trail_draw_scroll(sys, t, dt);
    }
}
