// renderer_prepare.cpp: frame preparation: the lanes' instance walk and the main lane's merge
// into buckets, instance-index runs, the transparent list and the scene constants.
#include "engine/rendering/renderer_prepare.h"

#include <math.h>
#include <string.h>

#include <bit>

#include "engine/perf_stats.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/renderer_blendshapes.h"
#include "engine/rendering/renderer_foveation.h"
#include "engine/rendering/renderer_instance_batches.h"
#include "engine/rendering/renderer_lod_groups.h"
#include "engine/rendering/renderer_model_lod.h"
#include "engine/rendering/renderer_queries.h"
#include "engine/rendering/renderer_scene_textures.h"
#include "engine/rendering/renderer_shadows.h"
#include "engine/rendering/renderer_services.h"
#include "engine/rendering/renderer_transforms.h"
#include "engine/rendering/renderer_view_modes.h"
#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Builds what a frame draws, from instance records to GPU-ready index runs. Lanes enter
// renderer_prepare_frame together: the main thread sets up frusta, lane states and LOD parameters,
// then each lane walks its own slice of the records and gathers draw requests, transparent entries
// and dirty ranges in private lists. After a barrier the main thread merges those lists in lane
// order, which keeps the result in instance order, and writes the scene constants.
// renderer_prepare_init has to come first, and renderer_prepare_flush uploads the result after the
// merge. State carried between frames (previous matrices, last time, transform history) is read
// for this frame before it is overwritten.
#define TAG RENDERER_LOG_TAG

// ---- Lists ----

template <class T>
static void list_push(RendererLaneList<T>* l, Allocator* a, const T& v) {
    T* items = renderer_lane_list_reserve(l, a, l->count + 1);
    items[l->count++] = v;
}

// ---- Pieces ----

u32 frustum_set_test_aabb(const FrustumSet* set, const f32 b[6]) {
    // Bit i stands for frustum i, so a box that passes only the second of two frusta gives 2. An
    // empty set gives 0, which callers read as not visible.
    u32 mask = 0;
    for (u32 i = 0; i < set->count; i++) mask |= renderer_box_in_planes(b, set->frusta[i].planes, 6) << i;
    return mask;
}

// Run by the lanes of a group together: each culls its slice into a private list, publishes its
// counts, then copies to an offset found from the lanes before it. The output is ascending and the
// same for any lane count. `scratch` needs RENDERER_MAX_FRUSTA counters per lane, and each `out`
// list needs room for as many indices as can pass, up to job->count.
void cpu_cull_run(const CpuCullJob* job) {
    u32 views = job->set->count;
    QV_ASSERTF(views <= RENDERER_MAX_FRUSTA, "cpu_cull_run: % views, the most is %", views, RENDERER_MAX_FRUSTA);
    u64 range = LANE_RANGE(job->count);
    u32 first = range_begin(range), n = range_end(range) - first;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 lists = views ? views : 1;
    // One list of n indices per view, list v starting at v * n, so no list can overflow even when
    // every box is in every view. Zero sizes are raised to 1 to keep the allocation non-empty.
    auto* local = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)(n ? n : 1) * lists * 4, 16, 0);
    u32 counters[RENDERER_MAX_FRUSTA] = {};
    for (u32 i = first; i < first + n; i++) {
        f32 box[6];
        // The box is the first 24 bytes of an element; the stride lets it sit at the head of a
        // larger record.
        memcpy(box, (const u8*)job->bounds + (u64)i * job->stride, sizeof box);
        // mask & (mask - 1) clears the lowest set bit, so the loop runs once per view that sees
        // the box: mask 5 visits view 0, then view 2.
        for (u32 mask = frustum_set_test_aabb(job->set, box); mask; mask &= mask - 1) {
            u32 v = (u32)__builtin_ctz(mask);
            local[(u64)v * n + counters[v]++] = i;
        }
    }
    if (views) {
        u32 lane = tctx_current()->lane, lanes = lane_count();
        memcpy(job->scratch + lane * RENDERER_MAX_FRUSTA, counters, sizeof counters);
        // The offsets below read the counter rows of the other lanes, so all rows must be written
        // before any lane goes on.
        LANE_SYNC();
        // Lanes hold ascending slices: a lane's items go after those of the lanes before it.
        for (u32 v = 0; v < views; v++) {
            // With lanes that found 3, 2 and 4 items, lane 1 copies to offset 3, lane 2 to offset
            // 5, and the total is 9. The ranges don't overlap, so the copies need no lock.
            u32 total = 0, offset = 0;
            for (u32 l = 0; l < lanes; l++) {
                u32 c = job->scratch[l * RENDERER_MAX_FRUSTA + v];
                if (l < lane) offset += c;
                total += c;
            }
            memcpy(job->out[v] + offset, local + (u64)v * n, (u64)counters[v] * 4);
            // The total is the same in each lane; one writer is enough.
            if (lane == 0) job->counts[v] = total;
        }
    } else {
        // Keeps the number of barriers at two per call whichever branch runs. With no views,
        // neither `out` nor `counts` is written.
        LANE_SYNC();
    }
    temp_alloc_scope_end(&scope);
    // Past this barrier any lane may read the finished lists and counts.
    LANE_SYNC();
}

// Packs 40 bytes of transform into six words: three full floats of position, then 16-bit pairs,
// low half first: rotation x and y, scale x and rotation z, scale y and z. The quaternion's w is
// not stored, so the caller must pass the sign of the rotation whose w is not negative, as
// renderer_pack_transform does.
void renderer_transform_pack(u32 out[6], const f32 position[3], const f32 rotation[3], const f32 scale[3]) {
    for (u32 i = 0; i < 3; i++) out[i] = std::bit_cast<u32>(position[i]);
    out[3] = (u32)float_to_snorm16(rotation[1]) << 16 | float_to_snorm16(rotation[0]);
    out[4] = (u32)float_to_snorm16(rotation[2]) << 16 | mesh_half_from_float(scale[0]);
    out[5] = (u32)mesh_half_from_float(scale[2]) << 16 | mesh_half_from_float(scale[1]);
}

static f32 snorm16_to_float(u32 bits) {
    f32 v = (f32)(i16)(u16)bits / 32767.0f;
    // The 16-bit value -32768 divides to slightly less than -1; the clamp makes it equal to
    // -32767.
    return v < -1.0f ? -1.0f : v;
}

// Reverses renderer_transform_pack. It rebuilds w from unit length, so a stored rotation of (0,
// 0.6, 0) comes back with w near 0.8.
void instance_transform_unpack(const u32 in[6], f32 position[3], f32 rotation[4], f32 scale[3]) {
    for (u32 i = 0; i < 3; i++) position[i] = std::bit_cast<f32>(in[i]);
    rotation[0] = snorm16_to_float(in[3]);
    rotation[1] = snorm16_to_float(in[3] >> 16);
    rotation[2] = snorm16_to_float(in[4] >> 16);
    f32 d = rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2];
    // Rounding in the 16-bit parts can push the squared length just past 1; w is then 0 where the
    // square root would give NaN.
    rotation[3] = sqrtf(d < 1.0f ? 1.0f - d : 0.0f);
    scale[0] = mesh_half_to_float((u16)in[4]);
    scale[1] = mesh_half_to_float((u16)in[5]);
    scale[2] = mesh_half_to_float((u16)(in[5] >> 16));
}

void renderer_pack_transform(const RendererTransform* t, u32 out[6]) {
    // q and -q are one rotation: the packed form keeps w non-negative and rebuilds it.
    f32 q[3];
    // For example (0, 0.6, 0, -0.8) is stored as (0, -0.6, 0), and unpacking finds w = 0.8.
    // Without the flip, unpacking would pair the old x, y, z with a positive w, which is a
    // different rotation.
    f32 sign = t->rotation[3] < 0.0f ? -1.0f : 1.0f;
    for (u32 i = 0; i < 3; i++) q[i] = t->rotation[i] * sign;
    renderer_transform_pack(out, t->position, q, t->scale);
}

// Builds a key for an ascending sort: bit 63 puts unculled draws last, bits 48 to 62 hold the sort
// order, bits 16 to 47 the inverted depth, and the low 16 bits stay zero for merge_transparent to
// put the entry's index in. Within one sort order farther draws come first: depth 2 gives
// 0x3FFFFFFF in the depth bits, depth 1 gives 0x407FFFFF.
u64 renderer_transparent_key(f32 depth, i16 sort_order, u32 unculled) {
    u32 bits = std::bit_cast<u32>(depth);
    // Turns the float's bits into an unsigned number with the same ordering: negatives have all
    // bits flipped, the others just the sign bit. Depths behind the camera therefore sort
    // correctly too.
    u32 u = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    if (u == 0x7FFFFFFFu) u = 0x80000000u;  // -0 sorts with +0
    // The clamp keeps order + 0x4000 within 0 to 32767, which is 15 bits. A larger value would
    // spill into bit 63 and pass for an unculled draw; a sort order of 20000 counts as 16383.
    i32 order = sort_order < -16384 ? -16384 : (sort_order > 16383 ? 16383 : sort_order);
    u64 key = (((u64)(u32)(order + 0x4000) << 32) | (u32)~u) << 16;
    return unculled ? key | 1ull << 63 : key;
}

// ---- Lifecycle ----

void renderer_index_stream_create(RendererState* r, GpuStreamBuffer* out, u32 reserve, const char* label) {
    // Creates a stream of 32-bit indices that starts with at most 1024 elements and may grow to
    // `reserve`: 50000 starts at 1024, 300 starts at its full 300, and 0 still makes a one-element
    // buffer.
    GpuStreamBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    d.count = reserve < 1024 ? (reserve ? reserve : 1) : 1024;
    d.max_count = reserve ? reserve : 1;
    d.allocator = &r->allocator;
    d.label = label;
    gpu_stream_buffer_create(out, &d);
}

void renderer_prepare_init(RendererState* r) {
    auto* f = (RendererFrameLists*)r->allocator.alloc(r->allocator.user, sizeof(RendererFrameLists), 64, 1);
    // The rest of the file relies on this zeroing: a null arena means a lane state is not made
    // yet, and history_valid, primed and have_time start off.
    memset(f, 0, sizeof *f);
    r->frame_lists = f;
    // An instance takes one index per pass it draws: 1000 visible instances with up to 3 passes
    // reserve 3000. Transparent draws take their indices from the same stream, so they count
    // against this limit as well.
    u32 reserve =
        r->desc.max_visible_instances * (r->desc.max_passes_per_instance ? r->desc.max_passes_per_instance : 1);
    renderer_index_stream_create(r, &f->instance_indices, reserve, "renderer: instance indices");
    r->srv_buffers[MAT_SRV_INSTANCE_INDICES] = gpu_stream_buffer_handle(&f->instance_indices);
    u32 cap = r->desc.max_transparent_instances;
    f->transparent_capacity = cap;
    // At least 8 bytes are asked for, so a transparent limit of 0 still gives the lists valid
    // pointers.
    auto push = [&](u64 bytes) { return r->allocator.alloc(r->allocator.user, bytes ? bytes : 8, 16, 1); };
    f->transparent = (TransparentEntry*)push((u64)cap * sizeof(TransparentEntry));
    f->transparent_keys = (u64*)push((u64)cap * 8);
    f->transparent_scratch = (u64*)push((u64)cap * 8);
    // Draw indices are kept in 16 bits here and in the low bits of the sort keys, so they can name
    // at most 65536 transparent draws.
    f->transparent_order = (u16*)push((u64)cap * 2);
    renderer_buckets_init(r, r->desc.initial_buckets);
    renderer_shadows_init(r);
}

void renderer_prepare_release(RendererState* r) {
    RendererFrameLists* f = r->frame_lists;
    // The pointer is cleared at the end, so releasing twice, or without an init, does nothing.
    if (!f) return;
    gpu_stream_buffer_destroy(&f->instance_indices);
    r->srv_buffers[MAT_SRV_INSTANCE_INDICES] = 0;
    // lane_states is the largest lane count that any frame used, so arenas made by a wider earlier
    // frame are destroyed as well.
    for (u32 i = 0; i < f->lane_states; i++) arena_destroy(f->lanes[i].arena);
    renderer_buckets_release(r);
    renderer_shadows_release(r);
    r->frame_lists = nullptr;
}

// The array merge fills: bucket runs first, each starting at its bucket's first_instance, then the
// transparent slots in draw order from transparent_base.
const u32* renderer_instance_indices(RendererState* r) {
    return (const u32*)gpu_stream_buffer_ptr(&r->frame_lists->instance_indices);
}

// ---- Lane work ----

static const RendererMaterial* material_of(RendererState* r, u64 record) {
    return renderer_material_record(r, record);
}

// Depth of the box centre along the view direction. The camera looks down negative z, so a centre
// at view z -5 has depth 5, and one behind the camera is negative.
static f32 view_depth(const Camera* cam, const f32 box[6]) {
    f32 c[3] = {(box[0] + box[3]) * 0.5f, (box[1] + box[4]) * 0.5f, (box[2] + box[5]) * 0.5f};
    // Row 2 of the column-major view matrix: the view-space z of the point.
    f32 z = cam->view[2] * c[0] + cam->view[6] * c[1] + cam->view[10] * c[2] + cam->view[14];
    return -z;
}

static void lane_reset(RendererLaneState* L) {
    lane_draw_table_clear(&L->draws);
    // The table was just cleared, so a request index left from the last frame would name nothing
    // or the wrong draw.
    L->last_request = RENDERER_BUCKET_NONE;
    L->transparent.count = 0;
    L->transparent_dropped = 0;
    L->needs_depth_copy = 0;
    L->reverse_requests.count = 0;
    L->draw_entries.count = 0;
    // palette_dirty is not reset here: the LOD step before this one filled it; the merge empties it.
    L->cascades_changed = 0;
    memset(L->cascade_dirty, 0, sizeof L->cascade_dirty);
    // A low end above the high end marks an empty range: the merge tests lo < hi and skips a lane
    // that wrote no transform.
    L->transform_dirty_lo = 0xFFFFFFFFu;
    L->transform_dirty_hi = 0;
}

// Counts one instance towards a draw and logs its code together with the request index, code in
// the low 32 bits and index in the high 32. The codes can't be stored per request yet, because the
// counts are known only once the walk is over; lane_compact then sorts them out.
static void lane_request(RendererState* r, RendererLaneState* L, u32 pipeline, u32 first, const DrawTemplate* t,
                         u32 order, u32 kind, u32 code) {
    // Neighbouring instances mostly share a draw: the previous request answers without a probe.
    u32 q = L->last_request;
    // Right after a reset the table is empty, so no index passes this test and the first instance
    // goes through the lookup.
    const LaneDrawRequest* last = q < L->draws.count ? &L->draws.items[q] : nullptr;
    if (!last || last->pipeline != pipeline || last->first_index != first || last->index_count != t->index_count ||
        last->binding_key != t->ext_binding_id) {
        q = lane_draw_request(r, &L->draws, pipeline, first, t->index_count, t->material, t->ext_binding_id, order,
                              kind);
        L->last_request = q;
    }
    // No request could be had: this pass of the instance is left out, and since nothing was
    // counted the later sizes still agree.
    if (q == RENDERER_BUCKET_NONE) return;
    L->draws.items[q].count++;
    list_push(&L->draw_entries, &L->allocator, (u64)code | (u64)q << 32);
}

// Records that share a transform slot (a model instance's submeshes, of every LOD row) each pack the
// transform they all follow, and lanes prepare them side by side: their words are stored as relaxed
// atomics, so that two lanes writing the same words at once is defined.
static void pack_transform_words(const RendererTransform* t, u32* out, u32 shared) {
    if (!shared) {
        renderer_pack_transform(t, out);
        return;
    }
    // Packed into a local first, so that the shared words see nothing but single atomic stores.
    // The records of one slot follow the same transform, so stores from several lanes leave the
    // same six words in any order.
    u32 words[6];
    renderer_pack_transform(t, words);
    for (u32 i = 0; i < 6; i++) __atomic_store_n(&out[i], words[i], __ATOMIC_RELAXED);
}

// Takes one record through the frame: static shadow step, choice of index range, transform upload,
// shadow casting, then the camera's draws. The upload and the casting come before the visibility
// return, because an instance outside the view can still cast a shadow and needs current words
// when it comes into view. It runs on several lanes at once, so it writes to its own record, its
// lane state, and the transform words and history of its slot.
static void prepare_instance(RendererState* r, RendererLaneState* L, u32 dense, u32* transform_words) {
    RendererInstances* it = r->instances;
    RendererFrameLists* fl = r->frame_lists;
    auto* rec = &((RendererSubmeshInstance*)it->records.items)[dense];
    u32 slot = it->records.dense_to_slot[dense];
    u32 f = rec->flags;
    u32 vis = rec->view_mask & r->view_mask;
    u32 drawn = f & INSTANCE_FLAG_VISIBLE;
    // Not drawn for the camera but still wanted as a shadow caster: bit 7 of shadow_mask asks for
    // it. Such a record gets its transform uploaded and is cast, but never counts as in view.
    u32 hidden_caster = vis && !drawn && (rec->shadow_mask & 0x80u);
    // Placed ahead of the early return below, so that records which are hidden and have nothing to
    // upload still pass through this step.
    u32 rebuilt = renderer_shadows_static_step(r, L, rec, vis, drawn, hidden_caster);
    const DrawTemplate* tpl = renderer_draw_template(r, rec->draw_template);
    u32 transform_only = 0, first = tpl ? tpl->first_index : 0;
    if (drawn || hidden_caster) {
        // A mirroring scale flips the triangle winding, so these instances draw a copy of the mesh
        // with reversed indices.
        if (tpl && scale_is_mirrored(rec->transform.scale)) {
            u32 rev = geometry_pool_find(r->geometry->pool, tpl->first_index);
            // No reversed copy yet. Lanes don't change the shared pool here: the lane queues a
            // (first, count) pair and tags the index with bit 31, so first index 1200 becomes
            // 0x800004B0. resolve_reversed makes the copy and replaces the tag before buckets are
            // built, which requires real first indices to stay below 2^31.
            if (rev == 0xFFFFFFFFu) {
                list_push(&L->reverse_requests, &L->allocator, tpl->first_index);
                list_push(&L->reverse_requests, &L->allocator, tpl->index_count);
                first = tpl->first_index | 0x80000000u;
            } else {
                first = rev;
            }
        }
    } else {
        // A record that is neither drawn nor cast goes on only to finish a pending upload of a
        // slot it doesn't share. Words of a shared slot are written by the records that are drawn
        // or cast.
        if ((f & INSTANCE_FLAG_SHARED_TRANSFORM) ||
            !(f & (INSTANCE_FLAG_TRANSFORM_DIRTY | INSTANCE_FLAG_UPLOAD_COUNTDOWN)))
            return;
        transform_only = 1;
    }
    // The per-instance lookup is skipped while no instance in the scene is unculled.
    u32 unculled = it->unculled_count ? renderer_instance_unculled(r, slot) : 0;
    // One frustum is enough: in a stereo frame an instance seen by either eye is kept for both.
    u32 in_view = vis && !transform_only && !hidden_caster &&
                  (unculled || frustum_set_test_aabb(&fl->views, rec->world_bounds) != 0);

    // The packed transform is written this frame and the next three, one per frame copy.
    u32 n = (f & INSTANCE_FLAG_TRANSFORM_DIRTY) ? 3 : (f >> 4) & 3;
    // n is how many writes are still owed, kept in bits 4 and 5 of the flags. Without history a
    // change writes now and stores 3; the next frames write and store 2, 1 and 0, four writes in
    // all.
    if (n > 0) {
        u32 o = oa_allocation_offset(it->transform_alloc[slot]);
        u32 shared = f & INSTANCE_FLAG_SHARED_TRANSFORM;
        pack_transform_words(&rec->transform, &transform_words[o], shared);
        if (o < L->transform_dirty_lo) L->transform_dirty_lo = o;
        if (it->transform_history) {
            // Ten floats per slot: position, rotation and scale as of the last write. They are
            // packed as the previous transform right after the current one, and must be read
            // before the new values replace them below.
            f32* hist = &it->transform_history[slot * 10];
            RendererTransform prev;
            memcpy(&prev, hist, sizeof prev);
            pack_transform_words(&prev, &transform_words[o + 6], shared);
            if (o + 12 > L->transform_dirty_hi) L->transform_dirty_hi = o + 12;
            u32 same = memcmp(hist, &rec->transform, 40) == 0;
            memcpy(hist, &rec->transform, 40);
            // While the instance moves, the count restarts at 3. The frame after the last move
            // must write again, because the previous words still hold the older placement; once
            // history and transform agree, the count runs down to 0.
            n = same ? n - 1 : 3;
        } else {
            if (o + 6 > L->transform_dirty_hi) L->transform_dirty_hi = o + 6;
            n = (f & INSTANCE_FLAG_TRANSFORM_DIRTY) ? 3 : n - 1;
        }
        // 0xCD clears bits 1, 4 and 5, then the new count goes into bits 4 and 5; n is at most 3,
        // so it can't reach bit 6.
        rec->flags = (u8)((f & 0xCDu) | n << 4);
    }
    // Gets the view mask but not the frustum result, so a caster outside the camera's view still
    // throws its shadow into it. It has to stay above the return below.
    renderer_shadows_cast(r, L, rec, slot, vis && !transform_only, rebuilt, tpl);
    if (!in_view || !tpl) return;
    const RendererMaterial* mat = material_of(r, tpl->material);

    if (f & INSTANCE_FLAG_TRANSPARENT) {
        // k is the number of passes the instance may add: the main one plus the material's extra
        // passes when the record's pass_mask asks for any beyond bit 0.
        u32 k = 1;
        if (tpl->extra_pass_count && rec->pass_mask > 1 && mat) k = 1 + mat->extra_pass_count;
        // Only an instance that could never fit is dropped here: whether one fits depends on the
        // lanes before this one, so the merge decides, in instance order.
        if (k > r->desc.max_transparent_instances) {
            L->transparent_dropped += k;
            return;
        }
        // The passes of one instance share this key. Their order comes from transparent_pass_seq
        // and survives the sort because the merge adds an increasing index in the low bits.
        u64 key =
            renderer_transparent_key(view_depth(&r->camera, rec->world_bounds), it->bones[slot].sort_order, unculled);
        if (tpl->transparent_writes_depth) L->needs_depth_copy = 1;
        for (u32 i = 0; i < k; i++) {
            u32 q = k > 1 ? mat->transparent_pass_seq[i] : 0;
            if (!(rec->pass_mask & (1u << q))) continue;  // bit 0 the main pass, bit q extra pass q - 1
            TransparentEntry e = {key,
                                  slot,
                                  q ? mat->extra_pipeline[q - 1] : tpl->pipeline_index,
                                  first,
                                  tpl->index_count,
                                  tpl->material,
                                  tpl->ext_binding_id};
            list_push(&L->transparent, &L->allocator, e);
        }
        return;
    }
    // lod_fade is zero outside a fade. During one, the material's fade pipeline takes over the
    // main draw when it has one; otherwise the ordinary pipeline draws as long as the low four
    // bits are zero, so 0x10 draws and 0x13 does not.
    u32 fade = rec->lod_fade, faded = 0, main = rec->pass_mask & 1u;
    if (fade && mat && mat->lod_fade_pipeline_index != MATERIAL_PIPELINE_NONE) {
        // The code carries the low fade byte in bits 23 to 30 above the slot: slot 5 with fade
        // 0x83 becomes 0x41800005. Slots must stay below 2^23, or they would run into the fade.
        if (main)
            lane_request(r, L, mat->lod_fade_pipeline_index, first, tpl, 1, RENDERER_PASS_LOD_FADE,
                         slot | (fade & 0xFFu) << 23);
        // Set even when the main pass is masked off, so a fading instance doesn't draw its extra
        // passes at full strength either.
        faded = 1;
    } else if (!(fade & 0xFu) && main) {
        lane_request(r, L, tpl->pipeline_index, first, tpl, 0, RENDERER_PASS_MAIN, slot);
    }
    if (tpl->extra_pass_count && rec->pass_mask > 1 && !faded && !(fade & 0xFu) && mat) {
        // Extra pass j is bit j + 1 of pass_mask: a mask of 5 asks for the main pass and extra
        // pass 1.
        for (u32 j = 0; j < mat->extra_pass_count; j++)
            if (rec->pass_mask & (2u << j))
                lane_request(r, L, mat->extra_pipeline[j], first, tpl, (u32)mat->extra_order[j], RENDERER_PASS_EXTRA,
                             slot);
    }
}

// Each request's instance codes end up contiguous, in the order the lane met them.
static void lane_compact(RendererLaneState* L) {
    // A counting sort by request: counts become start offsets, then the entries are dealt out.
    // Requests with 2 and 3 instances start at 0 and 2 and fill five codes.
    u32 total = 0;
    for (u32 i = 0; i < L->draws.count; i++) {
        L->draws.items[i].first = total;
        total += L->draws.items[i].count;
    }
    // Reserved at full size before the pointers below are taken, since they point into this store.
    u32* store = renderer_lane_list_reserve(&L->draw_instances, &L->allocator, total ? total : 1);
    L->draw_instances.count = total;
    for (u32 i = 0; i < L->draws.count; i++) {
        L->draws.items[i].instances = store + L->draws.items[i].first;
        // The count now serves as the write cursor and is back at its old value when the last
        // entry is placed.
        L->draws.items[i].count = 0;
    }
    for (u32 i = 0; i < L->draw_entries.count; i++) {
        u64 e = L->draw_entries.items[i];
        LaneDrawRequest* q = &L->draws.items[e >> 32];
        // The cast drops the request index in the high half and leaves the instance code.
        q->instances[q->count++] = (u32)e;
    }
}

static RendererLaneState* lane_state(RendererState* r, u32 lane) {
    RendererLaneState* L = &r->frame_lists->lanes[lane];
    // Made on the lane's first use and kept across frames until renderer_prepare_release. The main
    // thread does this before the first barrier, so renderer_prepare_lane can use its state
    // without a check.
    if (!L->arena) {
        L->arena = arena_create(QV_MB(256), QV_KB(64), __FILE__, __LINE__);
        arena_set_name(L->arena, "renderer: lane");
        arena_allocator(&L->allocator, L->arena);
        lane_draw_table_init(&L->draws, &L->allocator);
    }
    return L;
}

static void renderer_prepare_lane(RendererState* r, u32 lane) {
    RendererLaneState* L = &r->frame_lists->lanes[lane];
    lane_reset(L);
    RendererInstances* it = r->instances;
    u64 range = LANE_RANGE(it->records.count);
    u32* words = (u32*)gpu_stream_buffer_ptr(&it->transforms);
    // Room for two draws per record up front saves most regrowth; records with more passes grow
    // the list through list_push. The extra one keeps the request non-zero for an empty slice.
    renderer_lane_list_reserve(&L->draw_entries, &L->allocator, (range_end(range) - range_begin(range)) * 2 + 1);
    renderer_shadows_lane_begin(r, L, range_end(range) - range_begin(range));
    for (u32 i = range_begin(range); i < range_end(range); i++) prepare_instance(r, L, i, words);
    // Must finish before the lane reaches the barrier, since the merge copies straight from the
    // arrays set up here.
    lane_compact(L);
    renderer_shadows_lane_compact(L);
}

// ---- Merge ----

static bool bucket_before(const DrawBucket& a, const DrawBucket& b) {
    // The explicit order comes first, as it decides what draws before what; pipeline and binding
    // key then bring draws with the same state together.
    if (a.order != b.order) return a.order < b.order;
    if (a.pipeline != b.pipeline) return a.pipeline < b.pipeline;
    return a.binding_key < b.binding_key;
}

// A stable insertion sort: equal buckets keep the order they were made in. It moves buckets by
// value, so indices taken earlier are stale until renderer_buckets_reindex has run.
static void sort_buckets(RendererBuckets* b) {
    for (u32 i = 1; i < b->count; i++) {
        DrawBucket v = b->items[i];
        u32 j = i;
        while (j > 0 && bucket_before(v, b->items[j - 1])) {
            b->items[j] = b->items[j - 1];
            j--;
        }
        b->items[j] = v;
    }
}

// Main thread only, after the lanes have stopped reading the pool. One mesh can be queued several
// times, because each mirrored instance asks for it until the copy exists.
static void resolve_reversed(RendererState* r, RendererLaneState* L) {
    if (!L->reverse_requests.count) return;
    renderer_check_geometry_upload(r, "mirrored instances");
    GeometryPool* pool = r->geometry->pool;
    // Requests come in pairs of first index and index count, hence the step of 2.
    for (u32 i = 0; i + 1 < L->reverse_requests.count; i += 2)
        geometry_pool_reverse_indices(pool, L->reverse_requests.items[i], L->reverse_requests.items[i + 1]);
    for (u32 i = 0; i < L->draws.count; i++) {
        // The tag must be gone before buckets are made: the first index is part of a bucket's key
        // and of the draw itself.
        u32& fi = L->draws.items[i].first_index;
        if (fi & 0x80000000u) fi = geometry_pool_find(pool, fi & 0x7FFFFFFFu);
    }
    for (u32 i = 0; i < L->transparent.count; i++) {
        u32& fi = L->transparent.items[i].first_index;
        if (fi & 0x80000000u) fi = geometry_pool_find(pool, fi & 0x7FFFFFFFu);
    }
}

// Gathers the lanes' transparent entries, up to the limit, and gives each its sort key. T is the
// number of entries handed over; merge passes 0 when it has dropped the frame's draws, so nothing
// is kept or reported then.
static void merge_transparent(RendererState* r, u32 lanes, u32 T) {
    RendererFrameLists* f = r->frame_lists;
    f->transparent_count = 0;
    f->needs_opaque_depth = 0;
    u32 limit = T < r->desc.max_transparent_instances ? T : r->desc.max_transparent_instances;
    u32 dropped = 0;
    for (u32 l = 0; l < lanes; l++) {
        RendererLaneState* L = &f->lanes[l];
        dropped += L->transparent_dropped;
        // The list is full: later lanes add just their own drop counts, and their entries are
        // counted through T below.
        if (f->transparent_count >= limit) continue;
        f->needs_opaque_depth |= L->needs_depth_copy;
        // One instance's passes (neighbouring entries of one slot) go in whole or not at all, and
        // a later instance that still fits goes in after one that did not: one walk in instance
        // order over every lane's entries, so any lane count keeps the same draws.
        const TransparentEntry* items = L->transparent.items;
        for (u32 k = 0, end; k < L->transparent.count; k = end) {
            for (end = k + 1; end < L->transparent.count && items[end].slot == items[k].slot;) end++;
            // With a limit of 4 and instances of 3, 2 and 1 passes, the first goes in, the second
            // is left out whole and the third takes the last place.
            if (f->transparent_count + (end - k) > limit) continue;
            for (u32 e = k; e < end; e++) {
                u32 at = f->transparent_count++;
                f->transparent[at] = items[e];
                // The low 16 bits of the key are zero until now. The index breaks ties in instance
                // order and tells the merge which entry a sorted key belongs to.
                f->transparent_keys[at] = items[e].sort_key | at;
            }
        }
    }
    // Entries handed over but not kept, on top of those the lanes had already turned away.
    dropped += T - f->transparent_count;
    if (dropped)
        QV_LOG_ERROR(TAG,
                     "renderer: % transparent draws past RendererInitDesc.max_transparent_instances (%) this frame; "
                     "dropped",
                     dropped, r->desc.max_transparent_instances);
}

// Fills one view's block: view-projection with jitter at byte 0, without it at 64, the previous
// one at 128, four parameters at 192 and the projection centre at 208. `history` is read for the
// previous matrix and then takes the current unjittered one, so each view needs a history of its
// own.
void renderer_projection_block(RendererState* r, const Camera* cam, const f32 pj[16], f32 history[16],
                               u8 out[RENDERER_PROJECTION_BLOCK_SIZE]) {
    memset(out, 0, RENDERER_PROJECTION_BLOCK_SIZE);
    f32 adj_j[16], adj[16];
    memcpy(adj_j, pj, 64);
    memcpy(adj, cam->proj, 64);
    f32 b = 1.0f;
    if (r->projection_override && r->projection_fov_degrees > 0.0f) {
        // The constant is pi / 360, degrees to half an angle in radians. b is the ratio of the two
        // half-angle tangents: with a 60 degree camera, proj[5] is 1.732, and an override of 90
        // degrees gives b = 1.732, so the division leaves 1, the scale for 90 degrees. Both axes
        // are divided, which keeps the aspect ratio.
        b = tanf(r->projection_fov_degrees * 0.008726646f) * fabsf(cam->proj[5]);
        if (b > 0.0f) {
            adj_j[0] /= b;
            adj_j[5] /= b;
            adj[0] /= b;
            adj[5] /= b;
        }
    }
    f32 m_j[16], m[16];
    mat4_mul(m_j, adj_j, cam->view);
    mat4_mul(m, adj, cam->view);
    memcpy(out, m_j, 64);
    memcpy(out + 64, m, 64);
    bool valid = r->frame_lists && r->frame_lists->history_valid;
    // Without a previous frame the current matrix stands in, which makes the motion zero.
    memcpy(out + 128, valid ? history : m, 64);
    memcpy(history, m, 64);
    f32 range = r->projection_override ? r->projection_depth_range : 0.0f;
    // A depth range of 0.1 stores 0.9 and 0.1. Without one the first word is 2, a value no
    // positive range can give, and main_projection uses that to tell the cases apart.
    f32 words[4] = {range > 0.0f ? 1.0f - range : 2.0f, range > 0.0f ? range : 1.0f, b, 0.0f};
    memcpy(out + 192, words, 16);
    f32 centre[2];
    renderer_projection_centre(r, pj, centre);
    memcpy(out + 208, centre, 8);
}

void renderer_projection_centre(const RendererState* r, const f32 proj[16], f32 out[2]) {
    // Column-major: P[2][0] and P[2][1] (row-vector convention) are elements 8 and 9.
    out[0] = (0.5f - 0.5f * proj[8]) * (f32)r->render_width;
    // The vertical offset changes sign with the clip-space direction of y, so the result is in
    // pixels of the target either way.
    bool y_up = (gpu_get_clip_conventions() & 0xFFFFFFFFu) == 0;
    out[1] = (y_up ? 0.5f - 0.5f * proj[9] : 0.5f + 0.5f * proj[9]) * (f32)r->render_height;
}

// The main view's projection block (scene constants byte 656) and the parameters read from it.
static void main_projection(RendererState* r, const Camera* cam, const f32 proj[16]) {
    RendererFrameLists* f = r->frame_lists;
    u8* block = f->scene_constants + 656;
    // History slot 0 belongs to the main view; view_record uses slots 1 and up, so the views don't
    // overwrite each other's previous matrix.
    renderer_projection_block(r, cam, proj, f->projection_history[0], block);
    f32 w[3];
    memcpy(w, block + 192, 12);
    f->projection_params[0] = w[0];
    // A first word of at most 1 means a depth range is set; a range of 0.1 then gives a scale of
    // 10, and no range gives 1.
    f->projection_params[1] = w[0] <= 1.0f ? 1.0f / w[1] : 1.0f;
    f->projection_params[2] = w[2];
    f->scene_constants_dirty = 1;
}

// Redoes just the projection block and its parameters for another projection; the other scene
// constants stay as the frame's preparation wrote them.
void renderer_refresh_projection(RendererState* r, const Camera* cam, const f32 proj[16]) {
    if (r->frame_lists) main_projection(r, cam, proj);
}

const f32* renderer_projection_params(RendererState* r) {
    return r->frame_lists->projection_params;
}

// The camera's view with its translation dropped, times its projection; and the inverse (all
// zero when singular).
static void camera_relative_view_proj(const Camera* cam, f32 rel[16], f32 inv[16]) {
    f32 rot[16];
    memcpy(rot, cam->view, 64);
    // Elements 12 to 14 are the translation of a column-major matrix. Without it, large world
    // coordinates don't cost precision, and the inverse yields positions relative to the camera.
    rot[12] = rot[13] = rot[14] = 0.0f;
    rot[3] = rot[7] = rot[11] = 0.0f;
    rot[15] = 1.0f;
    mat4_mul(rel, cam->proj, rot);
    if (!mat4_inverse(inv, rel)) memset(inv, 0, 64);
}

// A copy of `cam`'s projection, passed through the jitter source when one is set, and the view
// times it (the camera's own view-projection without a source); the jitter the source returned in
// `out` (null: not kept), else (0, 0).
static void jittered_projection(RendererState* r, const Camera* cam, f32 pj[16], f32 view_proj[16], f32 out[2]) {
    // The source edits this copy in place, so the camera keeps its clean projection for the
    // unjittered matrices. It is called once for the main view and once for each eye of a stereo
    // frame.
    memcpy(pj, cam->proj, 64);
    f32 jitter[2] = {0.0f, 0.0f};
    if (r->jitter_fn) {
        r->jitter_fn(r, r->jitter_user, pj, jitter);
        mat4_mul(view_proj, pj, cam->view);
    } else {
        memcpy(view_proj, cam->view_proj, 64);
    }
    if (out) memcpy(out, jitter, sizeof jitter);
}

// The 564-byte record of one view of a stereo frame.
static void view_record(RendererState* r, u32 i, const Camera* cam) {
    RendererFrameLists* f = r->frame_lists;
    u8* rec = f->view_records[i];
    memset(rec, 0, RENDERER_VIEW_RECORD_SIZE);
    f32 pj[16], view_proj[16];
    jittered_projection(r, cam, pj, view_proj, nullptr);
    memcpy(rec + 0, view_proj, 64);
    memcpy(rec + 64, cam->view, 64);
    memcpy(rec + 128, cam->view_proj, 64);
    // The previous matrix is read here and replaced on the next line; swapping the two would lose
    // all camera motion.
    memcpy(rec + 192, f->history_valid ? f->view_prev_view_proj[i] : cam->view_proj, 64);
    memcpy(f->view_prev_view_proj[i], cam->view_proj, 64);
    memcpy(rec + 256, cam->pos, 12);
    memcpy(rec + 268, &cam->near_plane, 4);
    memcpy(rec + 272, &cam->far_plane, 4);
    f32 rel[16], inv[16];
    camera_relative_view_proj(cam, rel, inv);
    memcpy(rec + 276, inv, 64);
    renderer_projection_block(r, cam, pj, f->projection_history[1 + i], rec + 340);
}

static void write_scene_constants(RendererState* r, const RendererBeginFrameDesc* desc) {
    RendererFrameLists* f = r->frame_lists;
    u8* sc = f->scene_constants;
    const Camera* cam = &r->camera;
    f32 pj[16], view_proj[16];
    jittered_projection(r, cam, pj, view_proj, r->jitter);
    memcpy(sc + 0, view_proj, 64);
    memcpy(sc + 128, cam->view_proj, 64);
    // As in view_record, last frame's matrix is read before this frame's takes its place.
    memcpy(sc + 192, f->history_valid ? f->prev_view_proj : cam->view_proj, 64);
    memcpy(f->prev_view_proj, cam->view_proj, 64);
    view_params_from_camera(&f->view_block, cam, pj, (i32)r->render_width, (i32)r->render_height, !f->history_valid,
                            &f->view_history);
    main_projection(r, cam, pj);
    // Stereo fills two records. An eye without a camera falls back to the main one, so the record
    // still holds a usable view.
    for (u32 v = 0; v < 2 && r->view_count >= 2; v++) {
        f->view_cameras[v] = desc->views[v] ? *desc->views[v] : *cam;
        view_record(r, v, &f->view_cameras[v]);
    }
    renderer_foveation_update(r, cam);
    // Set only after the view block, the projection blocks and the eye records have tested it: on
    // the first frame they must all still see that there is no history.
    f->history_valid = 1;
    memcpy(sc + 64, cam->view, 64);
    memcpy(sc + 256, cam->pos, 12);
    memcpy(sc + 352, cam->lod_origin, 12);
    memset(sc + 364, 0, 4);
    // The camera-relative view-projection (the view's translation dropped) and its inverse.
    f32 rel[16], inv[16];
    camera_relative_view_proj(cam, rel, inv);
    memcpy(sc + 432, rel, 64);
    memcpy(sc + 368, inv, 64);
    // The render size, for shaders that build per-pixel rays (the skybox); the exposure beside it
    // is the frame lighting's (renderer_frame_lighting, at the draw stage).
    const u32 size[2] = {r->render_width, r->render_height};
    memcpy(sc + 308, size, 8);
    f32 t = desc->time;
    memcpy(sc + 268, &t, 4);
    // The previous time is used only when motion is wanted and an earlier frame left one.
    // Otherwise it equals the current time, and anything animated by time shows no motion.
    f32 prev = f->primed && f->have_time ? f->last_time : t;
    memcpy(sc + 336, &prev, 4);
    f->last_time = t;
    f->have_time = 1;
    u32 view_mode = renderer_view_mode_shader(r);
    memcpy(sc + 332, &view_mode, 4);
    // Both bases stay 0 unless motion vectors are on and the transforms have a second half to read
    // from.
    u32 palettes[2] = {0, 0};
    if (r->motion_vectors && r->transform_half) {
        palettes[0] = renderer_transform_base(r);
        palettes[1] = renderer_prev_transform_base(r);
    }
    memcpy(sc + 284, palettes, 8);
    renderer_scene_texture_words(r, sc);
    u32 weights[2] = {0, 0};
    if (r->blendshapes) {
        // These follow the frame number that renderer_prepare_flush set for this frame at the end
        // of the previous flush.
        weights[0] = blendshapes_weights_base(r->blendshapes);
        weights[1] = blendshapes_prev_weights_base(r->blendshapes);
    }
    memcpy(sc + 292, weights, 8);
    f->scene_constants_dirty = 1;
}

// Runs on the main thread once all lanes are done. It goes over the lanes twice, first to count
// instances per bucket and then to copy them, because a bucket's place in the index stream depends
// on the sizes of those sorted before it.
static void merge(RendererState* r, const RendererBeginFrameDesc* desc, u32 lanes) {
    RendererFrameLists* f = r->frame_lists;
    RendererInstances* it = r->instances;
    for (u32 l = 0; l < lanes; l++) {
        RendererLaneState* L = &f->lanes[l];
        if (L->transform_dirty_lo < L->transform_dirty_hi)
            gpu_stream_buffer_mark_dirty(&it->transforms, L->transform_dirty_lo,
                                         L->transform_dirty_hi - L->transform_dirty_lo);
        // Palettes the LOD step saw changed: (first bone, count) pairs in this frame's half.
        for (u32 i = 0; i + 1 < L->palette_dirty.count; i += 2)
            gpu_stream_buffer_mark_dirty(&r->model_instances->bones, L->palette_dirty.items[i],
                                         L->palette_dirty.items[i + 1]);
        L->palette_dirty.count = 0;
    }
    renderer_buckets_clear(r);
    for (u32 l = 0; l < lanes; l++) resolve_reversed(r, &f->lanes[l]);
    RendererBuckets* b = &r->buckets;
    u32 T = 0;
    for (u32 l = 0; l < lanes; l++) {
        RendererLaneState* L = &f->lanes[l];
        T += L->transparent.count;
        for (u32 i = 0; i < L->draws.count; i++) {
            const LaneDrawRequest* q = &L->draws.items[i];
            // Requests from different lanes with the same pipeline, index range and binding key
            // meet in one bucket, and their counts add up.
            u32 at = renderer_draw_bucket(r, q->pipeline, q->first_index, q->index_count, q->binding_key, q->material,
                                          (i32)q->order, q->pass_kind);
            if (at != RENDERER_BUCKET_NONE) b->items[at].instance_count += q->count;
        }
    }
    // Comes before the sort and the total below, so both cover whatever it adds to the buckets.
    renderer_batch_draw_count(r);
    sort_buckets(b);
    renderer_buckets_reindex(r);
    u32 visible = 0;
    for (u32 i = 0; i < b->count; i++) visible += b->items[i].instance_count;
    // The lanes hand over every transparent draw; the merge keeps at most the limit of them.
    u32 kept = T < r->desc.max_transparent_instances ? T : r->desc.max_transparent_instances;
    // The stream can't grow past the reserve given at init. When it is too small, the frame goes
    // on without these draws, since a partial fill would write past the end.
    if (!gpu_stream_buffer_ensure_count(&f->instance_indices, visible + kept ? visible + kept : 1)) {
        QV_LOG_ERROR(TAG,
                     "renderer: instance indices need % (visible % + transparent %) but the reserve is short -- "
                     "raise max_visible_instances or max_passes_per_instance. dropping this frame's draws",
                     visible + kept, visible, kept);
        // Empty buckets stop the copy loop below, and T = 0 with cleared lane counts makes
        // merge_transparent keep and report nothing.
        renderer_buckets_clear(r);
        visible = T = 0;
        for (u32 l = 0; l < lanes; l++) f->lanes[l].transparent.count = f->lanes[l].transparent_dropped = 0;
    }
    // Taken after the buffer has been sized, so it points at storage large enough for the run.
    u32* indices = (u32*)gpu_stream_buffer_ptr(&f->instance_indices);
    u32 run = 0;
    for (u32 i = 0; i < b->count; i++) {
        // Counts of 3 and 2 give first instances 0 and 3. The count then restarts at 0 as the copy
        // cursor and ends at its old value.
        b->items[i].first_instance = run;
        run += b->items[i].instance_count;
        b->items[i].instance_count = 0;
    }
    // Lanes are visited in ascending order, so a bucket's instances stay in record order whatever
    // the lane count.
    for (u32 l = 0; l < lanes && b->count; l++) {
        RendererLaneState* L = &f->lanes[l];
        for (u32 i = 0; i < L->draws.count; i++) {
            const LaneDrawRequest* q = &L->draws.items[i];
            if (!q->count) continue;
            u32 at = renderer_find_draw_bucket(r, q->pipeline, q->first_index, q->index_count, q->binding_key);
            if (at == RENDERER_BUCKET_NONE) continue;
            DrawBucket* d = &b->items[at];
            memcpy(&indices[d->first_instance + d->instance_count], q->instances, (u64)q->count * 4);
            d->instance_count += q->count;
        }
    }
    if (b->count) renderer_batch_draw_fill(r, indices);
    merge_transparent(r, lanes, T);
    // Follows merge_transparent, which settles needs_opaque_depth for this frame.
    renderer_opaque_depth_copy_update(r);
    u32 n = f->transparent_count;
    if (n) {
        RadixSortResult sorted;
        RadixSortDesc sd = {};
        radix_sort_auto_u64(&sorted, f->transparent_keys, nullptr, f->transparent_scratch, nullptr, n, &sd);
        // The sort may leave its result in either the key array or the scratch array, so the keys
        // are read through the returned pointer.
        const u64* keys = (const u64*)sorted.keys;
        for (u32 i = 0; i < n; i++) {
            f->transparent_order[i] = (u16)keys[i];
            // Transparent slots go after the opaque run, in draw order: entry i of
            // transparent_order has its slot at visible + i.
            indices[visible + i] = f->transparent[(u16)keys[i]].slot;
        }
    }
    f->visible = visible;
    f->transparent_base = visible;
    if (visible + n) gpu_stream_buffer_mark_dirty(&f->instance_indices, 0, visible + n);
    write_scene_constants(r, desc);
    RendererFrameStats* st = &f->stats;
    // Cleared before this frame's figures go in; renderer_prepare_frame adds the timings once the
    // merge has returned.
    memset(st, 0, sizeof *st);
    st->submesh_instances = it->records.count;
    st->visible_draws = visible;
    st->transparent_draws = n;
    st->draw_buckets = b->count;
    renderer_shadows_merge(r, lanes);
    st->batch_instances = renderer_batch_take_counts(r);
}

// Main thread: this frame's LOD parameters, with the cascades of `setup` (null: none).
static void frame_lod_params(RendererState* r, const ShadowFrameSetup* setup) {
    // The size of one pixel as a fraction of the screen's height: 1080 at a pixel ratio of 2 gives
    // 1 / 2160. A height below 1 counts as 1, which avoids a division by zero.
    f32 height = (f32)r->display_height * r->pixel_ratio;
    renderer_lod_view_build(&r->model_instances->frame_lod, r, &r->camera, setup,
                            1.0f / (height > 1.0f ? height : 1.0f));
}

// Every lane must call this, as the barriers wait for all of them. Shared state is set up by the
// main thread between barriers, and the other lanes read it after the next one.
void renderer_prepare_frame(RendererState* r, const RendererBeginFrameDesc* desc) {
    RendererFrameLists* f = r->frame_lists;
    // Lanes test the same shared pointers, so they leave together and none is left waiting at a
    // barrier.
    if (!f || !r->instances) return;
    bool main = is_main_thread();
    u32 lanes = lane_count();
    u64 start = 0;
    if (main) {
        start = os_now_ns();
        // Motion history starts from the current placements the first frame it is wanted.
        u32 primed = r->motion_vectors && (r->render_mode != QV_RENDERER_MODE_FORWARD || desc->acquire_motion);
        RendererInstances* it = r->instances;
        // Only on the frame motion is first wanted: history takes the current placement, so an
        // object doesn't appear to jump from an old one, and the dirty flag gets both sets of
        // words uploaded again.
        if (primed && !f->primed && it->transform_history) {
            auto* recs = (RendererSubmeshInstance*)it->records.items;
            for (u32 i = 0; i < it->records.count; i++) {
                memcpy(&it->transform_history[it->records.dense_to_slot[i] * 10], &recs[i].transform, 40);
                recs[i].flags |= INSTANCE_FLAG_TRANSFORM_DIRTY;
            }
        }
        f->primed = primed;
        f->views.count = 1;
        f->views.frusta[0] = r->camera.frustum;
        // The eyes' own frusta replace the camera's. If either is missing, the count stays 1 and
        // culling uses the main camera.
        if (r->view_count >= 2) {
            if (!desc->views[0] || !desc->views[1]) {
                QV_LOG_ERROR(TAG,
                             "renderer: a stereo frame needs RendererBeginFrameDesc.views[0..1]; both eyes draw "
                             "`camera`");
            } else {
                for (u32 i = 0; i < r->view_count && i < RENDERER_MAX_FRUSTA && desc->views[i]; i++)
                    f->views.frusta[i] = desc->views[i]->frustum;
                f->views.count = r->view_count;
            }
        }
        // States are made here by one thread, before the barrier lets the lanes use them.
        for (u32 l = 0; l < lanes; l++) lane_state(r, l);
        if (lanes > f->lane_states) f->lane_states = lanes;
        renderer_shadows_frame_begin(r);
        // Without shadows the LOD parameters depend on the camera alone and can be ready before
        // the barrier; with shadows they wait for the cascade fit below.
        if (r->model_instances && !r->shadow) frame_lod_params(r, nullptr);
    }
    LANE_SYNC();
    if (r->shadow) {
        renderer_shadows_fit_lanes(r);
        // Cascades pick their LOD rows from this frame's fit.
        if (main && r->model_instances) frame_lod_params(r, &r->shadow->setup);
        // The LOD step reads the parameters the main thread has just written.
        LANE_SYNC();
    }
    // LOD choices show and hide rows of submesh instances, which the instance step then reads.
    // Instances are made and destroyed outside the frame, so every lane sees the same count here
    // and a scene without model instances pays neither the slot scan nor its barrier.
    if (r->model_instances && (r->model_instances->records.count || renderer_lod_group_chunk_count(r))) {
        perf_stats_push("r.prepare.models");
        renderer_model_instances_lod_lane(r, &r->model_instances->frame_lod);
        renderer_lod_groups_lane(r, &r->model_instances->frame_lod);
        perf_scope_end();
        LANE_SYNC();
    }
    perf_stats_push("r.prepare.instances");
    renderer_prepare_lane(r, tctx_current()->lane);
    perf_scope_end();
    // The merge reads every lane's lists, so all lanes must have finished theirs.
    LANE_SYNC();
    // The other lanes return without waiting for the merge, so its results are not ready for them
    // yet.
    if (!main) return;
    u64 lanes_end = os_now_ns();
    merge(r, desc, lanes);
    u64 end = os_now_ns();
    // Covers everything up to the merge, including frame setup, the shadow fit and the LOD step,
    // not just the instance walk.
    f->stats.instances_ns = lanes_end - start;
    f->stats.merge_ns = end - lanes_end;
    f->stats.total_ns = end - start;
}

// Uploads what preparation wrote; it belongs after renderer_prepare_frame, whose merge marks the
// ranges, and before the draws that read these buffers.
void renderer_prepare_flush(RendererState* r) {
    if (!r->instances || !r->frame_lists) return;
    if (r->materials && r->materials->data_made) gpu_staged_buffer_flush(&r->materials->data);
    gpu_staged_buffer_flush(&r->instances->draw_data);
    gpu_stream_buffer_flush(&r->instances->transforms);
    if (r->model_instances) gpu_stream_buffer_flush(&r->model_instances->bones);
    if (BlendshapeSystem* b = r->blendshapes; b && b->gpu_ready) {
        // The handles are fetched again at each flush, so the table names the buffers in use this
        // frame.
        r->srv_buffers[MAT_SRV_BS_DATA] = blendshape_data_buffer(b);
        r->srv_buffers[MAT_SRV_BS_WEIGHTS] = gpu_stream_buffer_handle(&b->weights);
        blendshape_system_flush(b);
        // Weights set from now on are the next frame's: its parity picks their half, which its
        // scene block names, and this frame's half stays as its previous.
        blendshapes_set_frame(b, r->frame_counter + 1);
    }
    gpu_stream_buffer_flush(&r->frame_lists->instance_indices);
    // The shadow codes too: casters would otherwise read last frame's slots.
    if (r->shadow) gpu_stream_buffer_flush(&r->shadow->indices);
}
