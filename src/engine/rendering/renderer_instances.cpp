// renderer_instances.cpp: submesh instance records, their side data, GPU records and transform
// slots, and every single-instance operation with the static-shadow hook.
#include "engine/rendering/renderer_instances.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "engine/rendering/renderer_transforms.h"
#include "os/os_assert.h"

// Null before renderer_instances_init and after renderer_instances_release. record_of tests for
// that, so operations that start from a handle do nothing then; code that dereferences the result
// directly relies on a record having been found first.
static RendererInstances* tables(RendererState* r) {
    return r->instances;
}

// Matches the materials' repoint callback, so material code can ask for a rebind without calling
// into this file by name.
static void rebind_hook(RendererState* r, MaterialHandle handle, void*) {
    material_rebind_instances(r, handle);
}

// Builds every table at its full size once, from the shared arena. The material tables must exist
// before this runs if their repoint callback is to be set, because it is installed only when
// r->materials is non-null.
void renderer_instances_init(RendererState* r) {
    auto* t = (RendererInstances*)r->allocator.alloc(r->allocator.user, sizeof(RendererInstances), 16, 1);
    memset(t, 0, sizeof *t);
    r->instances = t;
    u32 n = r->desc.max_submesh_instances;
    t->capacity = n;
    handle_array_init_fixed(&r->allocator, &t->records, n, sizeof(RendererSubmeshInstance));
    // A capacity of 0 still asks for 8 bytes, so no table is requested with a size of zero.
    auto zeroed = [&](u64 bytes) { return r->allocator.alloc(r->allocator.user, bytes ? bytes : 8, 16, 1); };
    // The side tables from here on are indexed by handle slot, not by a record's place in the
    // dense array, so an entry stays put for as long as its instance lives.
    t->transform_alloc = (u64*)zeroed((u64)n * 8);
    t->local_bounds = (f32*)zeroed((u64)n * 24);
    t->bones = (RendererInstanceBones*)zeroed((u64)n * sizeof(RendererInstanceBones));
    t->material = (u64*)zeroed((u64)n * 8);
    t->material_prev = (u32*)zeroed((u64)n * 4);
    t->material_next = (u32*)zeroed((u64)n * 4);
    // Ten floats an instance, the size of a whole RendererTransform, and made only with motion
    // vectors on. Code that touches the history has to test the pointer.
    if (r->motion_vectors) t->transform_history = (f32*)zeroed((u64)n * 40);

    GpuStagedBufferDesc dd = {};
    dd.type = GPU_BUFFER_STORAGE;
    dd.stride = RENDERER_DRAW_RECORD_WORDS * 4;
    dd.count = n ? n : 1;
    // Slots 0 to dd.count - 1 belong to submesh instances. With 1000 instances and a batch region
    // of 500, batch copies use draw slots 1000 to 1499.
    dd.max_count = dd.count + r->batch_region;  // instance batches draw from the slots after
    dd.label = "renderer: draw data buffer";
    dd.raise_hint = "max_submesh_instances";
    gpu_staged_buffer_create(&t->draw_data, &dd);
    gpu_staged_buffer_ensure_count(&t->draw_data, dd.count);

    u32 floats = (r->desc.max_transform_records ? r->desc.max_transform_records : 1) * RENDERER_TRANSFORM_SLOT_FLOATS;
    GpuStreamBufferDesc td = {};
    td.type = GPU_BUFFER_STORAGE;
    td.stride = 4;
    td.count = floats;
    // The words past `floats` are for batch copies. The pool set up below spans only `floats`, so
    // an instance's own slot can never land among them.
    td.max_count = floats + r->batch_region * RENDERER_TRANSFORM_SLOT_FLOATS;
    td.allocator = &r->allocator;
    td.label = "renderer: transforms";
    gpu_stream_buffer_create(&t->transforms, &td);
    oa_init(&t->transform_pool, floats, r->desc.max_transform_records + 2, &r->allocator);

    r->srv_buffers[MAT_SRV_DRAW_DATA] = gpu_staged_buffer_handle(&t->draw_data);
    r->srv_buffers[MAT_SRV_TRANSFORMS] = gpu_stream_buffer_handle(&t->transforms);
    if (RendererMaterials* m = r->materials) m->repoint = rebind_hook;
}

// Destroys the two GPU buffers and takes back what init published: the two buffer bindings and the
// material callback. Clearing r->instances last makes later handle lookups return null, and a
// second call returns at once.
void renderer_instances_release(RendererState* r) {
    RendererInstances* t = tables(r);
    if (!t) return;
    gpu_staged_buffer_destroy(&t->draw_data);
    gpu_stream_buffer_destroy(&t->transforms);
    r->srv_buffers[MAT_SRV_DRAW_DATA] = 0;
    r->srv_buffers[MAT_SRV_TRANSFORMS] = 0;
    if (RendererMaterials* m = r->materials) m->repoint = nullptr;
    r->instances = nullptr;  // the tables live in the shared arena, released with it
}

// ---- Maths ----

void renderer_normalise_rotation(f32 q[4]) {
    // (0, 0, 0, 2) has length 2 and becomes (0, 0, 0, 1). Components so large that their squares
    // overflow give an infinite length and take the unrotated path below.
    f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A zero or broken quaternion draws unrotated: the packed form can only hold unit ones.
    if (!(len > 0.0f) || !isfinite(len)) {
        // The test is written as !(len > 0) because a NaN length fails every comparison and so
        // ends up here too.
        q[0] = q[1] = q[2] = 0.0f;
        q[3] = 1.0f;
        return;
    }
    for (u32 i = 0; i < 4; i++) q[i] /= len;
}

// Computes the world box of a rotated, scaled local box without visiting its eight corners: for
// each world axis it adds up the smallest and largest contribution of each local axis. `out` must
// not overlap `local`, which is read again after out[0] is written.
void renderer_transform_bounds(const RendererTransform* t, const f32 local[6], f32 out[6]) {
    f32 x = t->rotation[0], y = t->rotation[1], z = t->rotation[2], w = t->rotation[3];
    f32 len = sqrtf(x * x + y * y + z * z + w * w);
    // Dividing by the squared length makes a quaternion that is not unit length give the right
    // rotation, and a zero one leaves s at 0, which turns the matrix into the identity.
    f32 s = len > 0.0f ? 2.0f / (len * len) : 0.0f;
    f32 m[3][3] = {{1 - s * (y * y + z * z), s * (x * y - z * w), s * (x * z + y * w)},
                   {s * (x * y + z * w), 1 - s * (x * x + z * z), s * (y * z - x * w)},
                   {s * (x * z - y * w), s * (y * z + x * w), 1 - s * (x * x + y * y)}};
    for (u32 i = 0; i < 3; i++) {
        f32 lo = t->position[i], hi = t->position[i];
        for (u32 j = 0; j < 3; j++) {
            f32 mij = m[i][j] * t->scale[j];
            // The two products are ordered afterwards because a negative factor swaps them: local
            // -1 to 2 with a factor of -1 gives a = 1 and b = -2, so lo gains -2 and hi gains 1.
            f32 a = mij * local[j], b = mij * local[3 + j];
            lo += a < b ? a : b;
            hi += a < b ? b : a;
        }
        out[i] = lo;
        out[3 + i] = hi;
    }
}

// ---- Lookup ----

static RendererSubmeshInstance* record_of(RendererState* r, u64 h) {
    // The base of every operation on a handle: null for a handle that no longer names a live
    // record. The pointer goes into the dense array, so take it again after instances are added or
    // removed instead of keeping it.
    RendererInstances* t = tables(r);
    if (!t) return nullptr;
    return (RendererSubmeshInstance*)handle_array_get(t->records.slots, t->records.items, h, t->records.slot_count,
                                                      sizeof(RendererSubmeshInstance));
}

// Returns the CPU copy of a slot's GPU record, with no range check. Whoever writes through it must
// call mark_record afterwards, or the change is not queued for upload.
u32* renderer_instance_draw_record(RendererState* r, u32 slot) {
    return (u32*)gpu_staged_buffer_ptr(&tables(r)->draw_data) + (u64)slot * RENDERER_DRAW_RECORD_WORDS;
}

static void mark_record(RendererState* r, u32 slot) {
    gpu_staged_buffer_mark_dirty(&tables(r)->draw_data, slot, 1);
}

u32 renderer_submesh_instance_count(const RendererState* r) {
    return r->instances ? r->instances->records.count : 0;
}

RendererSubmeshInstance* renderer_get_submesh_instance(RendererState* r, u64 h) {
    return record_of(r, h);
}

// The handle is checked first because the slot alone would still index the table after the
// instance is gone and show a later occupant's data.
const RendererInstanceBones* renderer_submesh_instance_bones(RendererState* r, u64 h) {
    return record_of(r, h) ? &tables(r)->bones[handle_slot(h)] : nullptr;
}

u64 renderer_submesh_instance_material(RendererState* r, u64 h) {
    return record_of(r, h) ? tables(r)->material[handle_slot(h)] : 0;
}

// 0xFFFF is the answer for a dead handle, so test for it before using the result as a template
// index.
u32 renderer_submesh_instance_draw_template(RendererState* r, u64 h) {
    RendererSubmeshInstance* s = record_of(r, h);
    return s ? s->draw_template : 0xFFFFu;
}

// ---- Material users ----

static void material_instance_unlink(RendererState* r, u32 slot) {
    // Each material heads a doubly linked list of the slots that use it, threaded through
    // material_prev and material_next. Taking 4 out of 7, 4, 2 sets next[7] to 2 and prev[2] to 7.
    RendererInstances* t = tables(r);
    // Null when the material is already gone. The neighbours are still joined up then, and only
    // the head update is skipped.
    MaterialHandleRecord* m = renderer_material_slot(r, t->material[slot]);
    u32 prev = t->material_prev[slot], next = t->material_next[slot];
    if (prev != MATERIAL_NONE)
        t->material_next[prev] = next;
    else if (m && m->first_instance == slot)
        m->first_instance = next;
    if (next != MATERIAL_NONE) t->material_prev[next] = prev;
    t->material_prev[slot] = t->material_next[slot] = MATERIAL_NONE;
    // Cleared last, since the material lookup at the top reads it.
    t->material[slot] = 0;
}

// Pushes the slot on the front of the material's list: with head 4, linking 7 gives next[7] = 4,
// prev[4] = 7 and head 7. The slot must not be in a list already, because its old links are
// overwritten without repairing their neighbours.
static void material_instance_link(RendererState* r, u64 handle, u32 slot) {
    RendererInstances* t = tables(r);
    MaterialHandleRecord* m = renderer_material_slot(r, handle);
    t->material[slot] = handle;
    t->material_prev[slot] = MATERIAL_NONE;
    t->material_next[slot] = m ? m->first_instance : MATERIAL_NONE;
    if (m) {
        if (m->first_instance != MATERIAL_NONE) t->material_prev[m->first_instance] = slot;
        m->first_instance = slot;
    }
}

// A pipeline index outside the table counts as opaque.
static u32 material_transparent(RendererState* r, const RendererMaterial* m) {
    return m->pipeline_index < r->pipeline_count && r->pipeline_table[m->pipeline_index].extra != 0;
}

// ---- Creation ----

static u32 half_pair(f32 lo, f32 hi) {
    // The first value goes in the low 16 bits, the second in the high 16.
    return (u32)mesh_half_from_float(lo) | (u32)mesh_half_from_float(hi) << 16;
}

// Fills a whole GPU draw record. Later edits patch single words: 0 and 1 when geometry moves, 2
// for the material, 15 for the transform slot, and parts of 14. A change of this layout has to be
// carried to those places as well.
void renderer_draw_data_init(u32 out[RENDERER_DRAW_RECORD_WORDS], const RendererSubmesh* submesh,
                             const RendererMaterial* material, u32 transform_offset, u32 palette_offset) {
    memset(out, 0, RENDERER_DRAW_RECORD_WORDS * 4);
    const GeometryRange& g = submesh->range;
    out[0] = g.vertices.first;
    out[1] = g.stride;
    out[2] = material ? material->buffer_view.offset : 0;
    out[3] = palette_offset;
    for (u32 a = 0; a < 3; a++) {
        f32 extent = g.bounds_max[a] - g.bounds_min[a];
        // Copied as bits, since the record is an array of integers. Words 4 to 6 hold the box
        // minimum and 7 to 9 its size, not its maximum.
        memcpy(&out[4 + a], &g.bounds_min[a], 4);
        memcpy(&out[7 + a], &extent, 4);
    }
    out[10] = half_pair(g.uv_min[0], g.uv_min[1]);
    out[11] = half_pair(g.uv_extent[0], g.uv_extent[1]);
    // The submesh stores its offset plus one so that 0 can mean none: a stored 1 becomes offset 0,
    // and a stored 0 becomes 0xFFFFFFFF.
    out[12] = submesh->blendshape_offset ? submesh->blendshape_offset - 1 : 0xFFFFFFFFu;
    out[13] = 0;
    // Word 14 is shared: bits 0-7 hold the vertex layout, bit 23 the unculled flag (clear at
    // first) and bits 24-31 the user value (255 at first). Each setter masks so that the others'
    // bits survive.
    out[14] = (geometry_range_layout_bits(&g) & 0xFFu) | 255u << 24;
    out[15] = transform_offset;
}

// An owned palette starts as identity bones in both halves, so a skinned instance draws in its
// bind pose until its bones are set.
static void write_identity_palette(RendererState* r, const RendererInstanceBones* b) {
    if (!r->transforms) return;
    // Three rows of four, with the translation in the last column.
    const f32 identity[RENDERER_TRANSFORM_FLOATS] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 i = 0; i < b->palette_bones; i++) {
        gpu_stream_buffer_write(r->transforms, b->palette_offset + i, identity, 1);
        // A transform_half of 0 means there is no second half. With offset 100, 3 bones and a half
        // of 1000, matrices 100 to 102 and 1100 to 1102 are written.
        if (r->transform_half)
            gpu_stream_buffer_write(r->transforms, r->transform_half + b->palette_offset + i, identity, 1);
    }
}

// A transform slot of the instance's own from the pool (creation and a node transform).
static u64 own_slot(RendererInstances* t) {
    // The result is a packed allocation, not an offset: keep it whole for oa_free, and use
    // oa_allocation_offset for the word index that goes into the draw record.
    u64 a = oa_alloc(&t->transform_pool, RENDERER_TRANSFORM_SLOT_FLOATS);
    QV_ASSERTF(a != QV_OA_INVALID, "renderer: transform pool overflow (bump max_transform_records)");
    return a;
}

// Creates one instance and returns its handle. Bad input and full pools stop at an assertion
// instead of returning 0. The record is added before the side tables are filled, because they are
// indexed by the slot that the add hands out.
u64 renderer_instantiate(RendererState* r, const RendererSubmeshInstanceDesc* in) {
    QV_ASSERTF(in, "instantiate: no description");
    // Copied field by field into a zeroed record: whatever the caller left in padding stays out.
    RendererSubmeshInstanceDesc d;
    memset(&d, 0, sizeof d);
    d.submesh = in->submesh;
    d.material = in->material;
    d.transform = in->transform;
    d.cast_shadows = in->cast_shadows;
    d.static_shadow = in->static_shadow;
    d.palette_offset = in->palette_offset;
    d.sort_order = in->sort_order;
    d.view_mask = in->view_mask;
    d.shared_transform = in->shared_transform;
    d.palette_bones = in->palette_bones;
    RendererInstances* t = tables(r);
    const RendererSubmesh* sub = renderer_get_submesh(r, d.submesh);
    QV_ASSERTF(sub, "instantiate: invalid submesh handle");
    // Both 0 and RENDERER_NO_PALETTE mean that nothing is borrowed.
    u32 borrows = d.palette_offset && d.palette_offset != RENDERER_NO_PALETTE;
    QV_ASSERTF(!(borrows && d.palette_bones), "instantiate: an instance owns its palette or borrows one, not both");
    // A material of 0 falls back to the submesh's own.
    u64 mat_handle = d.material ? d.material : sub->material;
    const RendererMaterial* mat = renderer_get_material(r, mat_handle);
    QV_ASSERTF(mat, "instantiate: no valid material");
    u64 palette = QV_OA_INVALID;
    if (d.palette_bones) {
        palette = r->model_instances ? oa_alloc(&r->model_instances->cpu_palettes, d.palette_bones) : QV_OA_INVALID;
        QV_ASSERTF(palette != QV_OA_INVALID, "renderer: bone palette overflow (bump max_bones)");
    }
    QV_ASSERTF(handle_array_has_room(&t->records), "renderer: submesh instance count exceeds max_submesh_instances");

    u64 transform_alloc;
    if (d.shared_transform) {
        // The owner's allocation is copied by value. This instance never frees it, so the owner
        // must keep it allocated for as long as the instance shares it.
        transform_alloc = *d.shared_transform;
    } else {
        transform_alloc = own_slot(t);
    }
    RendererSubmeshInstance rec = {};
    rec.transform = d.transform;
    renderer_normalise_rotation(rec.transform.rotation);
    const GeometryRange& g = sub->range;
    // The template holds the index range as well as the material's state. set_material and
    // material_rebind_instances read the range back from it instead of going through the submesh.
    rec.draw_template = renderer_draw_template_acquire(r, renderer_material_slot(r, mat_handle)->material, mat,
                                                       g.indices.first, g.index_count);
    rec.flags = INSTANCE_FLAG_VISIBLE | INSTANCE_FLAG_TRANSFORM_DIRTY;
    if (d.shared_transform) rec.flags |= INSTANCE_FLAG_SHARED_TRANSFORM;
    if (material_transparent(r, mat)) rec.flags |= INSTANCE_FLAG_TRANSPARENT;
    // With shadows disabled neither shadow flag is ever set, here or in the setters, so
    // is_static_caster stays false and the hook stays quiet.
    if (r->desc.shadows_enabled && d.cast_shadows) rec.flags |= INSTANCE_FLAG_CASTS_SHADOWS;
    if (r->desc.shadows_enabled && d.static_shadow) rec.flags |= INSTANCE_FLAG_STATIC_CASTER;
    rec.pass_mask = 0xFF;
    // All four low bits are on, and bit 7 is off: a hidden instance casts nothing until
    // set_shadow_when_hidden turns that on.
    rec.shadow_mask = 0x0F;
    // A view mask of 0 becomes view bit 0 here, whereas a batch description takes 0 as every view.
    rec.view_mask = d.view_mask ? d.view_mask : 1;
    u64 h = handle_array_add(t->records.slots, t->records.items, t->records.dense_to_slot, &t->records.count,
                             &t->records.slot_count, &t->records.free_head, t->capacity, &rec, sizeof rec);
    u32 slot = handle_slot(h);
    RendererSubmeshInstance* s = record_of(r, h);
    t->transform_alloc[slot] = transform_alloc;
    // The local box is kept because each move recomputes the world box from it. Growing the old
    // world box instead would let it swell with every rotation.
    f32* local = &t->local_bounds[slot * 6];
    memcpy(local, g.bounds_min, 12);
    memcpy(local + 3, g.bounds_max, 12);
    renderer_transform_bounds(&s->transform, local, s->world_bounds);
    RendererInstanceBones* b = &t->bones[slot];
    memset(b, 0, sizeof *b);
    b->submesh = d.submesh;
    b->palette_offset = borrows ? d.palette_offset : RENDERER_NO_PALETTE;
    if (d.palette_bones) {
        b->palette_offset = oa_allocation_offset(palette);
        // The node is stored beside the offset so that destruction can put the full allocation
        // back together for oa_free.
        b->palette_node = oa_allocation_node(palette);
        b->palette_bones = d.palette_bones;
        write_identity_palette(r, b);
    }
    b->sort_order = d.sort_order;
    material_instance_link(r, mat_handle, slot);
    // The history starts at the current transform, so a new instance has no motion in its first
    // frame and does not inherit the transform of the slot's previous user.
    if (t->transform_history) memcpy(&t->transform_history[slot * 10], &s->transform, 40);
    u32* record = renderer_instance_draw_record(r, slot);
    renderer_draw_data_init(record, sub, mat, oa_allocation_offset(transform_alloc), b->palette_offset);
    mark_record(r, slot);
    return h;
}

// ---- Hook ----

static u32 is_static_caster(const RendererSubmeshInstance* s) {
    // Both flags are needed: one marked static that casts nothing is not in the cached shadows,
    // and neither is a caster that is not static.
    const u32 both = INSTANCE_FLAG_STATIC_CASTER | INSTANCE_FLAG_CASTS_SHADOWS;
    return (s->flags & both) == both;
}

// Tells the static-shadow listener which world box has changed; does nothing while no hook is set.
static void hook(RendererState* r, const f32 box[6]) {
    RendererInstances* t = tables(r);
    if (t->hook) t->hook(t->hook_user, box);
}

// There is one hook, and a new one replaces it. It lives in the instance tables, so it must be set
// after init and set again if the tables are rebuilt.
void renderer_set_static_shadow_hook(RendererState* r, RendererStaticShadowHook* fn, void* user) {
    if (!tables(r)) return;
    tables(r)->hook = fn;
    tables(r)->hook_user = user;
}

// ---- Operations ----

// A static caster reports its old and new bounds when `report` is set.
static void move_record(RendererState* r, u64 h, const RendererTransform* transform, bool report) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s || !transform) return;
    RendererTransform next = *transform;
    renderer_normalise_rotation(next.rotation);
    // Compared after normalising, so passing (0, 0, 0, 2) where (0, 0, 0, 1) is stored counts as
    // no change: no upload and no shadow redraw.
    if (memcmp(&next, &s->transform, sizeof next) == 0) return;
    u32 caster = report && is_static_caster(s);
    // Must come before the bounds are overwritten: this call covers the place the shadow leaves,
    // the second one the place it reaches.
    if (caster) hook(r, s->world_bounds);
    s->transform = next;
    renderer_transform_bounds(&s->transform, &tables(r)->local_bounds[handle_slot(h) * 6], s->world_bounds);
    if (caster) hook(r, s->world_bounds);
    s->flags |= INSTANCE_FLAG_TRANSFORM_DIRTY;
}

void renderer_update_submesh_instance(RendererState* r, u64 h, const RendererTransform* transform) {
    move_record(r, h, transform, true);
}

// The same move with the hook left out, so the static shadows get no word of it from here. A
// caller moving a static caster this way has to take care of that itself.
void renderer_submesh_instance_follow(RendererState* r, u64 h, const RendererTransform* transform) {
    move_record(r, h, transform, false);
}

// Bits 6 and 7 wake the shadow cache only when the other one is already set.
static void set_flag(RendererState* r, u64 h, u8 bit, u32 on, u8 other) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    u8 next = on ? (u8)(s->flags | bit) : (u8)(s->flags & ~bit);
    if (next == s->flags) return;
    if (s->flags & other) hook(r, s->world_bounds);
    s->flags = next;
    if (bit == INSTANCE_FLAG_STATIC_CASTER) s->static_state = 0;
}

void renderer_set_submesh_instance_visible(RendererState* r, u64 h, u32 visible) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    u32 was = (s->flags & INSTANCE_FLAG_VISIBLE) != 0;
    if (was == (visible != 0)) return;
    // Reported for hiding and showing alike: the cached shadow has to lose the instance in one
    // case and gain it in the other.
    if (is_static_caster(s)) hook(r, s->world_bounds);
    s->flags = visible ? (u8)(s->flags | INSTANCE_FLAG_VISIBLE) : (u8)(s->flags & ~INSTANCE_FLAG_VISIBLE);
}

void renderer_submesh_instance_update(RendererState* r, u64 h, const RendererModelInstanceUpdate* u) {
    if (!u || !record_of(r, h)) return;
    // The transform goes first, so a change of visibility or casting in the same update reports
    // the bounds at the new place. Parts whose set_ field is 0 are left as they are.
    if (u->set_transform) renderer_update_submesh_instance(r, h, &u->transform);
    if (u->set_visible) renderer_set_submesh_instance_visible(r, h, u->visible);
    if (u->set_cast_shadows) renderer_submesh_instance_set_cast_shadows(r, h, u->cast_shadows);
}

void renderer_submesh_instance_set_cast_shadows(RendererState* r, u64 h, u32 on) {
    // With shadows disabled a request to turn casting on is treated as off.
    set_flag(r, h, INSTANCE_FLAG_CASTS_SHADOWS, on && r->desc.shadows_enabled, INSTANCE_FLAG_STATIC_CASTER);
}

void renderer_submesh_instance_set_static_shadow(RendererState* r, u64 h, u32 on) {
    set_flag(r, h, INSTANCE_FLAG_STATIC_CASTER, on && r->desc.shadows_enabled, INSTANCE_FLAG_CASTS_SHADOWS);
}

void renderer_submesh_instance_set_shadow_when_hidden(RendererState* r, u64 h, u32 on) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    // Only bit 7 changes; the low seven bits of the mask are kept.
    u8 next = on ? (u8)(s->shadow_mask | 0x80u) : (u8)(s->shadow_mask & 0x7Fu);
    if (next == s->shadow_mask) return;
    // A visible instance casts with or without this bit, so the cached shadows are affected only
    // while it is hidden.
    if (!(s->flags & INSTANCE_FLAG_VISIBLE) && is_static_caster(s)) hook(r, s->world_bounds);
    s->shadow_mask = next;
}

void renderer_submesh_instance_set_view_mask(RendererState* r, u64 h, u8 mask) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    // Only view bits this renderer looks at matter. Going from 1 to 3 changes bit 1, so a renderer
    // with view mask 1 reports nothing and one with view mask 2 does.
    if (((s->view_mask ^ mask) & r->view_mask) && is_static_caster(s)) hook(r, s->world_bounds);
    s->view_mask = mask;
}

// Replaces the whole shadow_mask byte, bit 7 included: a mask of 0x03 also ends casting while
// hidden, and 0x83 keeps it. Dead handles in the list are skipped.
void renderer_instances_set_render_mask(RendererState* r, const u64* handles, u32 count, u8 mask) {
    for (u32 i = 0; i < count; i++) {
        RendererSubmeshInstance* s = record_of(r, handles[i]);
        if (!s || s->shadow_mask == mask) continue;
        if (is_static_caster(s)) hook(r, s->world_bounds);
        s->shadow_mask = mask;
    }
}

void renderer_instances_set_lod_fade(RendererState* r, const u64* handles, u32 count, u8 level) {
    for (u32 i = 0; i < count; i++)
        if (RendererSubmeshInstance* s = record_of(r, handles[i])) s->lod_fade = level;
}

void renderer_instances_set_visible(RendererState* r, const u64* handles, u32 count, u32 visible) {
    for (u32 i = 0; i < count; i++) renderer_set_submesh_instance_visible(r, handles[i], visible);
}

void renderer_submesh_instance_set_pass_mask(RendererState* r, u64 h, u8 mask) {
    if (RendererSubmeshInstance* s = record_of(r, h)) s->pass_mask = mask;
}

void renderer_submesh_instance_set_sort_order(RendererState* r, u64 h, i16 order) {
    if (record_of(r, h)) tables(r)->bones[handle_slot(h)].sort_order = order;
}

// Keeps three things in step: the bit table, the count and bit 23 of the GPU record. The count
// moves on every call, so call this only when the state really changes, as both callers check.
static void set_unculled_bit(RendererState* r, u32 slot, u32 on) {
    // Slot 37 is bit 5 of word 1.
    u32 word = 1u << (slot & 31);
    if (on)
        r->unculled_bits[slot >> 5] |= word;
    else
        r->unculled_bits[slot >> 5] &= ~word;
    // Adding (u32)-1 wraps round to a subtraction of one: 5 becomes 4.
    tables(r)->unculled_count += on ? 1 : (u32)-1;
    u32* rec = renderer_instance_draw_record(r, slot);
    rec[14] = on ? rec[14] | 1u << 23 : rec[14] & ~(1u << 23);
    mark_record(r, slot);
}

void renderer_submesh_instance_set_unculled(RendererState* r, u64 h, u32 on) {
    if (!record_of(r, h)) return;
    u32 slot = handle_slot(h);
    if (renderer_instance_unculled(r, slot) == (on != 0)) return;
    set_unculled_bit(r, slot, on != 0);
}

void renderer_submesh_instance_set_user_value(RendererState* r, u64 h, u8 value) {
    if (!record_of(r, h)) return;
    u32 slot = handle_slot(h);
    u32* rec = renderer_instance_draw_record(r, slot);
    // Only the top byte is replaced: 0xFF800003 with value 0x12 becomes 0x12800003, keeping the
    // unculled flag and the layout bits.
    rec[14] = (rec[14] & 0x00FFFFFFu) | (u32)value << 24;
    mark_record(r, slot);
}

void renderer_submesh_instance_set_material(RendererState* r, u64 h, u64 material) {
    RendererSubmeshInstance* s = record_of(r, h);
    MaterialHandleRecord* m = renderer_material_slot(r, material);
    const RendererMaterial* mat = renderer_get_material(r, material);
    const DrawTemplate* old = s ? renderer_draw_template(r, s->draw_template) : nullptr;
    // Everything is looked up before anything is changed, so a dead instance or material leaves
    // the instance as it was.
    if (!s || !m || !mat || !old) return;
    u32 slot = handle_slot(h);
    // Acquired before the old one is released, so a template that serves both stays held
    // throughout. It also reads the index range from the old template while that is still held.
    u16 next = renderer_draw_template_acquire(r, m->material, mat, old->first_index, old->index_count);
    renderer_draw_template_release(r, s->draw_template);
    s->draw_template = next;
    // With the same material the list is left alone, but the template, transparency and material
    // offset are still refreshed.
    if (tables(r)->material[slot] != material) {
        material_instance_unlink(r, slot);
        material_instance_link(r, material, slot);
    }
    if (material_transparent(r, mat))
        s->flags |= INSTANCE_FLAG_TRANSPARENT;
    else
        s->flags &= (u8)~INSTANCE_FLAG_TRANSPARENT;
    renderer_instance_draw_record(r, slot)[2] = mat->buffer_view.offset;
    mark_record(r, slot);
}

// A non-null `shared` moves the instance onto that slot; null gives it a slot of its own again.
void renderer_submesh_instance_use_slot(RendererState* r, u64 h, const u64* shared) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    RendererInstances* t = tables(r);
    u32 slot = handle_slot(h);
    bool shares = (s->flags & INSTANCE_FLAG_SHARED_TRANSFORM) != 0;
    // Returns when the instance is already in the wanted mode, even if `shared` names a different
    // slot. To change from one shared slot to another, pass null first.
    if (shares == (shared != nullptr)) return;
    if (shared) {
        oa_free(&t->transform_pool, t->transform_alloc[slot]);
        t->transform_alloc[slot] = *shared;
        s->flags |= INSTANCE_FLAG_SHARED_TRANSFORM;
    } else {
        t->transform_alloc[slot] = own_slot(t);
        s->flags &= (u8)~INSTANCE_FLAG_SHARED_TRANSFORM;
    }
    renderer_instance_draw_record(r, slot)[15] = oa_allocation_offset(t->transform_alloc[slot]);
    mark_record(r, slot);
    // The slot now in use has not received this instance's transform, so it must be written again
    // even though the transform itself did not change.
    s->flags |= INSTANCE_FLAG_TRANSFORM_DIRTY;
}

void renderer_submesh_instance_set_bones(RendererState* r, u64 h, const f32* matrices, u32 count) {
    if (!record_of(r, h)) return;
    const RendererInstanceBones* b = &tables(r)->bones[handle_slot(h)];
    // An instance without a palette is ignored quietly, but a borrowed one asserts: its matrices
    // belong to another owner, and its bone count here is 0.
    if (b->palette_offset == RENDERER_NO_PALETTE) return;
    QV_ASSERTF(b->palette_bones, "set_bones: palette is borrowed; write it on its owner");
    RendererPalette palette = {b->palette_offset, b->palette_bones};
    u32 n = renderer_write_transforms(r, palette, 0, matrices, count);
    // Only the matrices the write reports as done are marked, and none when it reports 0.
    if (n) gpu_stream_buffer_mark_dirty(r->transforms, renderer_transform_base(r) + b->palette_offset, n);
}

// Brings the draw records up to date after a submesh's vertices have moved. It goes through every
// live instance, so its cost grows with their total number and not with the users of this submesh.
void renderer_instances_submesh_moved(RendererState* r, u64 submesh) {
    RendererInstances* t = tables(r);
    const RendererSubmesh* sub = renderer_get_submesh(r, submesh);
    if (!t || !sub) return;
    for (u32 i = 0; i < t->records.count; i++) {
        u32 slot = t->records.dense_to_slot[i];
        if (t->bones[slot].submesh != submesh) continue;
        u32* record = renderer_instance_draw_record(r, slot);
        record[0] = sub->range.vertices.first;
        record[1] = sub->range.stride;
        // Replaces the layout byte only; the unculled flag and the user value above it belong to
        // the instance.
        record[14] = (record[14] & ~0xFFu) | (geometry_range_layout_bits(&sub->range) & 0xFFu);
        mark_record(r, slot);
    }
}

// Gives every user of a material a fresh draw template and material offset after its pipeline or
// binding changed. It follows the material's own list, so instances of other materials cost
// nothing.
void material_rebind_instances(RendererState* r, u64 material) {
    RendererInstances* t = tables(r);
    MaterialHandleRecord* m = renderer_material_slot(r, material);
    const RendererMaterial* mat = renderer_get_material(r, material);
    if (!t || !m || !mat) return;
    auto* records = (RendererSubmeshInstance*)t->records.items;
    for (u32 slot = m->first_instance; slot != MATERIAL_NONE; slot = t->material_next[slot]) {
        // The list holds slots while the records are packed densely, so the slot table translates
        // one into the other.
        RendererSubmeshInstance* s = &records[t->records.slots[slot].index];
        if (const DrawTemplate* old = renderer_draw_template(r, s->draw_template)) {
            u16 next = renderer_draw_template_acquire(r, m->material, mat, old->first_index, old->index_count);
            renderer_draw_template_release(r, s->draw_template);
            s->draw_template = next;
        }
        renderer_instance_draw_record(r, slot)[2] = mat->buffer_view.offset;
        mark_record(r, slot);
    }
}

// Gives back all that creation took. The record is removed last, because the steps before it still
// need its flags, bounds and template.
void renderer_destroy_submesh_instance(RendererState* r, u64 h) {
    RendererSubmeshInstance* s = record_of(r, h);
    if (!s) return;
    RendererInstances* t = tables(r);
    u32 slot = handle_slot(h);
    // A hidden caster that casts while hidden is in the cached shadows as a drawn one is.
    bool casts = (s->flags & INSTANCE_FLAG_VISIBLE) || (s->shadow_mask & 0x80u);
    if (casts && is_static_caster(s)) hook(r, s->world_bounds);
    // A shared slot belongs to its owner; freeing it here would pull it from under every other
    // instance that uses it.
    if (!(s->flags & INSTANCE_FLAG_SHARED_TRANSFORM)) oa_free(&t->transform_pool, t->transform_alloc[slot]);
    t->transform_alloc[slot] = 0;
    RendererInstanceBones* b = &t->bones[slot];
    if (b->palette_bones && r->model_instances) {
        // Rebuilds the allocation from its two halves: node 3 and offset 64 give 0x300000040. A
        // borrowed palette has palette_bones 0 and never gets here.
        oa_free(&r->model_instances->cpu_palettes, (u64)b->palette_node << 32 | b->palette_offset);
    }
    b->palette_bones = 0;
    renderer_draw_template_release(r, s->draw_template);
    material_instance_unlink(r, slot);
    // Slots are reused, so a bit left set would make the next instance in this slot unculled and
    // leave the count one too high.
    if (renderer_instance_unculled(r, slot)) set_unculled_bit(r, slot, 0);
    handle_array_remove(t->records.slots, t->records.items, t->records.dense_to_slot, &t->records.count,
                        &t->records.free_head, t->records.slot_count, sizeof(RendererSubmeshInstance), h);
}
