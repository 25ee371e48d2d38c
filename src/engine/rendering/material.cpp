// material.cpp: material records, their sharing by content, copy on write, clone and release.
#include "engine/rendering/material.h"

#include <string.h>

#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "lib/string_builder.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Materials are kept in two layers: a handle record per caller's material, and content records
// that several handles can share. Editing goes through a private copy or an unshared record, and
// once a frame the handles whose edits have settled are looked up in a content hash map and merged
// with an equal record. The map stores dense indices, which shift when a record is removed, so
// removal and map upkeep must stay together. Shader words live in a staged GPU buffer, other
// bookkeeping in one arena released as a whole.
#define TAG RENDERER_LOG_TAG

static const u64 FNV64_BASIS = 0xcbf29ce484222325ull;
static const u64 FNV64_PRIME = 0x100000001b3ull;

// An FNV-1a step taken over a whole 32-bit word instead of a byte, so its results differ from
// bytewise FNV-1a. The order of the words matters.
static u64 mix_word(u64 h, u32 w) {
    return (h ^ w) * FNV64_PRIME;
}

// ---- Handle arrays ----

static void ha_init(Allocator* a, HandleArray* h, u32 initial, u32 max, u32 size) {
    memset(h, 0, sizeof *h);
    h->free_head = QV_HANDLE_NONE;
    h->max_capacity = max;
    h->capacity = 0;
    // Capping at `max` lets the loop end even when the initial size asks for more than the array
    // may hold.
    u32 want = initial < max ? initial : max;
    while (h->capacity < want)
        handle_array_grow(a, &h->memory, &h->items, &h->dense_to_slot, &h->slots, &h->capacity, h->max_capacity, size);
}

// Growing can move the items, so a pointer taken from this array before an add must be fetched
// again.
static Handle ha_add(Allocator* a, HandleArray* h, const void* item, u32 size) {
    if (!handle_array_has_room(h))
        handle_array_grow(a, &h->memory, &h->items, &h->dense_to_slot, &h->slots, &h->capacity, h->max_capacity, size);
    return handle_array_add(h->slots, h->items, h->dense_to_slot, &h->count, &h->slot_count, &h->free_head,
                            h->capacity, item, size);
}

static void* ha_get(const HandleArray* h, Handle handle, u32 size) {
    return handle_array_get(h->slots, h->items, handle, h->slot_count, size);
}

static RendererMaterials* mats(RendererState* r) {
    return r->materials;
}

// The pointer holds only until a handle is added or removed; a stale handle gives null.
MaterialHandleRecord* renderer_material_slot(RendererState* r, MaterialHandle handle) {
    if (!r->materials) return nullptr;
    return (MaterialHandleRecord*)ha_get(&r->materials->handles, handle, sizeof(MaterialHandleRecord));
}

static RendererMaterial* record_of(RendererState* r, u64 record) {
    return (RendererMaterial*)ha_get(&r->materials->records, record, sizeof(RendererMaterial));
}

const RendererMaterial* renderer_material_record(RendererState* r, u64 record) {
    return r->materials ? record_of(r, record) : nullptr;
}

const RendererMaterial* renderer_get_material(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    return s ? record_of(r, s->material) : nullptr;
}

// Turns an index as the content map stores it back into a record handle. Take the handle before
// anything is removed, since a removal can give the index to another record.
u64 renderer_material_handle_at(RendererState* r, u32 dense) {
    return handle_array_handle_at(&r->materials->records, dense);
}

// The result is good only until the next removal, which moves the last record into the gap.
u32 renderer_material_dense_index(RendererState* r, u64 record) {
    const HandleArray* h = &r->materials->records;
    if (!handle_array_valid(h->slots, record, h->slot_count)) return MATERIAL_NONE;
    return h->slots[handle_slot(record)].index;
}

// ---- Lists ----

static void list_append(RendererMaterials* m, MaterialHandleList* list, MaterialHandle handle, u32* index) {
    // Capacity goes 64, 128, 256 and so on. The old array is not handed back: it belongs to the
    // arena and goes with it.
    if (list->count == list->capacity) {
        u32 cap = list->capacity ? list->capacity * 2 : 64;
        auto* items = (MaterialHandle*)m->allocator.alloc(m->allocator.user, (u64)cap * sizeof(MaterialHandle), 8, 0);
        if (list->count) memcpy(items, list->items, (u64)list->count * sizeof *items);
        list->items = items;
        list->capacity = cap;
    }
    *index = list->count;
    list->items[list->count++] = handle;
}

// Swap with the last entry; `field` picks the index a moved member keeps.
static void list_remove(RendererState* r, MaterialHandleList* list, u32* index, u32 MaterialHandleRecord::*field) {
    u32 i = *index;
    // An entry that is not in the list is accepted, so callers can remove without asking first.
    if (i == MATERIAL_NONE || i >= list->count) {
        *index = MATERIAL_NONE;
        return;
    }
    // Removing A from {A, B, C} shrinks the count to 2, puts C at position 0 and writes 0 into the
    // index C's record keeps. Without that last step, C's own removal would take out the wrong
    // entry.
    MaterialHandle last = list->items[--list->count];
    if (i < list->count) {
        list->items[i] = last;
        MaterialHandleRecord* moved = renderer_material_slot(r, last);
        if (moved) moved->*field = i;
    }
    *index = MATERIAL_NONE;
}

// The stamp is renewed by each edit, but the handle is listed once; modified_index tells whether
// it already is.
static void mark_modified(RendererState* r, MaterialHandleRecord* s, MaterialHandle handle) {
    RendererMaterials* m = mats(r);
    s->modified_frame = m->frame;
    if (s->modified_index == MATERIAL_NONE) list_append(m, &m->modified, handle, &s->modified_index);
}

void material_watch_update(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return;
    // Only originals that come from an asset are watched. Both branches can be repeated without
    // effect, so this may be called after any change to `asset` or `is_clone`.
    if (s->is_clone || !s->asset)
        list_remove(r, &mats(r)->watch, &s->watch_index, &MaterialHandleRecord::watch_index);
    else if (s->watch_index == MATERIAL_NONE)
        list_append(mats(r), &mats(r)->watch, handle, &s->watch_index);
}

// ---- Names ----

const char* renderer_material_name(RendererState* r, const char* name) {
    // Equal names get the same pointer. renderer_material_equal depends on this: it compares
    // properties bytewise, name pointers included, so two copies of one name would keep equal
    // materials apart.
    if (!name) return nullptr;
    RendererMaterials* m = mats(r);
    for (u32 i = 0; i < m->name_count; i++)
        if (strcmp(m->names[i], name) == 0) return m->names[i];
    if (m->name_count == m->name_capacity) {
        u32 cap = m->name_capacity ? m->name_capacity * 2 : 64;
        auto* names = (char**)m->allocator.alloc(m->allocator.user, (u64)cap * sizeof(char*), 8, 0);
        if (m->name_count) memcpy(names, m->names, (u64)m->name_count * sizeof(char*));
        // Only the array of pointers moves; the strings stay put, so names already given out
        // remain valid.
        m->names = names;
        m->name_capacity = cap;
    }
    char* copy = cstr_dup_n(&m->allocator, name, (u32)strlen(name));
    m->names[m->name_count++] = copy;
    return copy;
}

// ---- Set-up ----

void renderer_materials_init(RendererState* r, u32 max_materials, u32 initial_words, u32 reserve_words) {
    RendererMaterials* m = (RendererMaterials*)r->allocator.alloc(r->allocator.user, sizeof *m, 16, 1);
    r->materials = m;
    m->max_materials = max_materials ? max_materials : 4096;
    u64 reserve = (u64)m->max_materials * (sizeof(RendererMaterial) + sizeof(MaterialHandleRecord) + 64) * 2 + QV_MB(2);
    m->arena = arena_create(reserve, QV_KB(64), __FILE__, __LINE__);
    arena_set_name(m->arena, "renderer: material dedup");
    arena_allocator(&m->allocator, m->arena);
    ha_init(&m->allocator, &m->handles, 64, m->max_materials, sizeof(MaterialHandleRecord));
    ha_init(&m->allocator, &m->records, 16, m->max_materials, sizeof(RendererMaterial));
    // The capacity must be a power of two because probes wrap with capacity - 1, and twice the
    // material limit keeps free slots that end each probe. A limit of 4096 gives 8192.
    u32 cap = 64;
    while (cap < 2 * m->max_materials) cap <<= 1;
    m->map = (MaterialMapEntry*)m->allocator.alloc(m->allocator.user, (u64)cap * sizeof(MaterialMapEntry), 8, 0);
    // The byte fill marks each slot empty, which works only while MATERIAL_NONE has all its bits
    // set.
    memset(m->map, 0xFF, (u64)cap * sizeof(MaterialMapEntry));
    m->map_capacity = cap;
    GpuStagedBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    // Counts are in 4-byte words. A reserve below the starting size is raised to it: 0 initial
    // words and a reserve of 1000 give 4096 for both.
    d.count = initial_words ? initial_words : 4096;
    d.max_count = reserve_words > d.count ? reserve_words : d.count;
    d.max_ranges = m->max_materials;
    d.label = "renderer: material buffer";
    d.allocator = &r->allocator;
    d.raise_hint = "RendererInitDesc.material_buffer_reserve";
    gpu_staged_buffer_create(&m->data, &d);
    m->data_made = 1;
}

void renderer_materials_release(RendererState* r) {
    RendererMaterials* m = mats(r);
    if (!m) return;
    if (m->data_made) gpu_staged_buffer_destroy(&m->data);
    // Ends the life of the handle arrays, lists, names and map together, and with them of every
    // record or name pointer handed out.
    arena_destroy(m->arena);
    // The null is what the public queries test to answer 0 or null after release.
    r->materials = nullptr;
}

// ---- Data slices ----

static u32* slice_words(RendererState* r, const RendererMaterial* mat) {
    // The address is worked out anew from the buffer's base at each call. Null means no words, or
    // no base to read from.
    if (!mat->buffer_view.count) return nullptr;
    u32* base = (u32*)gpu_staged_buffer_ptr(&mats(r)->data);
    return base ? base + mat->buffer_view.offset : nullptr;
}

const u32* renderer_material_words(RendererState* r, const RendererMaterial* mat) {
    return slice_words(r, mat);
}

static MaterialBufferView slice_alloc(RendererState* r, u32 words) {
    // Zero words and a failed allocation give the same empty view, so callers need to test only
    // `count`.
    MaterialBufferView v = {0, 0, GPU_STAGED_NONE};
    if (!words) return v;
    u32 token = GPU_STAGED_NONE;
    u32 first = gpu_staged_buffer_alloc(&mats(r)->data, words, &token);
    if (first == GPU_STAGED_NONE) return v;
    v = {first, words, token};
    return v;
}

static void slice_free(RendererState* r, const MaterialBufferView* v) {
    if (v->count && v->token != GPU_STAGED_NONE) gpu_staged_buffer_free(&mats(r)->data, v->token);
}

// ---- Binding ids ----

u64 material_binding_id(const RendererMaterial* m) {
    // The sampler counts toward equality only through this id, since renderer_material_equal does
    // not compare it by itself.
    u64 h = mix_word(FNV64_BASIS, m->mat.sampler);
    for (u32 i = 0; i < m->mat.property_count; i++) {
        const MaterialProperty* p = &m->mat.properties[i];
        if (p->type != MAT_PROP_TEXTURE) continue;
        h = mix_word(h, p->name_hash);
        h = mix_word(h, (u32)p->value.tex.texture);
        // With no texture bound, the kind and the default take its place, so two empty slots that
        // fall back to different defaults get different ids.
        if (!p->value.tex.texture) h = mix_word(h, (u32)p->texture_kind << 8 | p->default_texture);
    }
    for (u32 i = 0; i < m->ext_buf_count; i++) {
        h = mix_word(h, m->ext_bufs[i].name_hash);
        h = mix_word(h, (u32)m->ext_bufs[i].buffer);
    }
    return h;
}

// 0 is reserved for a material without external buffers; setting the lowest bit keeps a real hash
// from ever being 0.
u64 material_ext_binding_id(const RendererMaterial* m) {
    if (!m->ext_buf_count) return 0;
    u64 h = FNV64_BASIS;
    for (u32 i = 0; i < m->ext_buf_count; i++) {
        h = mix_word(h, m->ext_bufs[i].name_hash);
        h = mix_word(h, (u32)m->ext_bufs[i].buffer);
        // The buffer handle is 64 bits wide, so its upper half is mixed in as a second word.
        h = mix_word(h, (u32)(m->ext_bufs[i].buffer >> 32));
    }
    return h | 1u;
}

void material_map_textures(RendererState* r, RendererMaterial* m) {
    // All bits set stands for a pipeline texture that no property supplies. The array stays that
    // way when the pipeline has no entry.
    memset(m->tex_mat_prop, 0xFF, sizeof m->tex_mat_prop);
    const RendererPipelineEntry* e = renderer_pipeline_entry(r, m->pipeline_index);
    if (!e) return;
    // Each pipeline texture takes the first property with its name hash. This needs the name
    // hashes filled in, so it runs after the properties are set.
    for (u32 t = 0; t < e->tex_count; t++)
        for (u32 i = 0; i < m->mat.property_count; i++)
            if (m->mat.properties[i].name_hash == e->tex_name_hashes[t]) {
                m->tex_mat_prop[t] = i;
                break;
            }
}

// ---- Content ----

bool renderer_material_equal(RendererState* r, const RendererMaterial* a, const RendererMaterial* b) {
    // The counts are compared first because the memcmp calls below use one side's count for both
    // arrays.
    if (a->pipeline_index != b->pipeline_index || a->shadow_pipeline_index != b->shadow_pipeline_index ||
        a->lod_fade_pipeline_index != b->lod_fade_pipeline_index ||
        memcmp(a->quality_pipeline, b->quality_pipeline, sizeof a->quality_pipeline) ||
        memcmp(a->quality_fade_pipeline, b->quality_fade_pipeline, sizeof a->quality_fade_pipeline) ||
        a->extra_pass_count != b->extra_pass_count || a->ext_buf_count != b->ext_buf_count ||
        a->binding_id != b->binding_id || a->skips_depth_prepass != b->skips_depth_prepass ||
        a->buffer_view.count != b->buffer_view.count || a->mat.property_count != b->mat.property_count ||
        a->mat.srv_slot_count != b->mat.srv_slot_count || a->mat.pipeline != b->mat.pipeline)
        return false;
    const u32* wa = slice_words(r, a);
    const u32* wb = slice_words(r, b);
    // Words that cannot be read count as different, so such materials are not merged.
    if (a->buffer_view.count && (!wa || !wb || memcmp(wa, wb, (u64)a->buffer_view.count * 4))) return false;
    u32 n = a->extra_pass_count;
    if (memcmp(a->extra_pipeline, b->extra_pipeline, n * 4) || memcmp(a->extra_order, b->extra_order, n * 4))
        return false;
    if (memcmp(a->ext_bufs, b->ext_bufs, a->ext_buf_count * sizeof(MaterialExtBuf))) return false;
    if (memcmp(a->tex_mat_prop, b->tex_mat_prop, sizeof a->tex_mat_prop)) return false;
    if (memcmp(a->mat.srv_slots, b->mat.srv_slots, a->mat.srv_slot_count * 4)) return false;
    // Bytewise, so any padding takes part too; records must start from zeroed memory, as
    // renderer_material_create_record does.
    return memcmp(a->mat.properties, b->mat.properties, a->mat.property_count * sizeof(MaterialProperty)) == 0;
}

u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m) {
    // Hashes only what renderer_material_equal also compares, so equal materials always share a
    // hash. The reverse does not hold: fields such as the fade pipeline are left out, and a match
    // still needs the full comparison.
    u64 seed = ((u64)m->pipeline_index << 32 | m->shadow_pipeline_index) ^
               ((u64)(m->ext_buf_count ^ (m->extra_pass_count << 8)) << 48) ^ m->binding_id;
    const u32* w = slice_words(r, m);
    u64 h = wyhash(w ? (const void*)w : (const void*)"", w ? (u64)m->buffer_view.count * 4 : 0, seed,
                   wyhash_default_secret);
    return (u32)(h ^ (h >> 32));
}

// ---- Content map ----

static void map_place(MaterialMapEntry* map, u32 mask, u32 hash, u32 index) {
    // Linear probing: with 64 slots, hash 130 starts at 130 & 63 = 2 and goes on to 3 if 2 is
    // taken. It needs a free slot to stop and does not look for duplicates.
    u32 i = hash & mask;
    while (map[i].index != MATERIAL_NONE) i = (i + 1) & mask;
    map[i] = {hash, index};
}

void renderer_material_map_insert(RendererState* r, u32 index, RendererMaterial* mat, u32 hash) {
    RendererMaterials* m = mats(r);
    // Keeps the map at most half full after the insert: 64 slots still take a 32nd entry (64 < 64
    // is false), while a 33rd doubles them first.
    if (m->map_capacity < 2 * m->map_count + 2) {
        u32 cap = m->map_capacity * 2;
        auto* map = (MaterialMapEntry*)m->allocator.alloc(m->allocator.user, (u64)cap * sizeof(MaterialMapEntry), 8, 0);
        memset(map, 0xFF, (u64)cap * sizeof(MaterialMapEntry));
        // Places move with the new mask, but the stored hashes make it unnecessary to read the
        // materials again.
        for (u32 i = 0; i < m->map_capacity; i++)
            if (m->map[i].index != MATERIAL_NONE) map_place(map, cap - 1, m->map[i].hash, m->map[i].index);
        m->map = map;
        m->map_capacity = cap;
    }
    map_place(m->map, m->map_capacity - 1, hash, index);
    m->map_count++;
    // Must stay the hash the entry was filed under, since unmapping searches by it.
    mat->content_hash = hash;
    mat->in_map = 1;
}

static u32 map_find(RendererMaterials* m, u32 hash, u32 index) {
    u32 mask = m->map_capacity - 1;
    for (u32 i = hash & mask;; i = (i + 1) & mask) {
        if (m->map[i].index == MATERIAL_NONE) return MATERIAL_NONE;
        // Both must match, because different records can have the same hash.
        if (m->map[i].hash == hash && m->map[i].index == index) return i;
    }
}

void renderer_material_unmap(RendererState* r, u32 index, RendererMaterial* mat) {
    if (!mat->in_map) return;
    RendererMaterials* m = mats(r);
    u32 mask = m->map_capacity - 1;
    u32 hole = map_find(m, mat->content_hash, index);
    mat->in_map = 0;
    if (hole == MATERIAL_NONE) return;
    // Backward shift: a later entry of the run moves into the hole unless its home lies
    // cyclically after the hole and at or before its own place (then it is still findable).
    for (u32 j = (hole + 1) & mask; m->map[j].index != MATERIAL_NONE; j = (j + 1) & mask) {
        u32 home = m->map[j].hash & mask;
        // The second form covers a run that wraps past the end. With hole 62 and j = 1, an entry
        // with home 63 stays, while one with home 61 moves, as its probe would stop at the hole.
        // Unwrapped, hole 3 and j = 5 keep home 5 and move home 3.
        bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (stays) continue;
        m->map[hole] = m->map[j];
        // The moved entry leaves a new gap at its old place, which the rest of the run is then
        // checked against.
        hole = j;
    }
    m->map[hole].index = MATERIAL_NONE;
    m->map_count--;
}

// ---- Records ----

static void repoint(RendererState* r, MaterialHandle handle) {
    renderer_material_repoint_instances(r, handle);
}

void renderer_material_repoint_instances(RendererState* r, MaterialHandle handle) {
    // Without a callback nothing is told; with one, it runs after the handle already names its new
    // record.
    if (mats(r)->repoint) mats(r)->repoint(r, handle, mats(r)->repoint_user);
}

void renderer_material_release_record(RendererState* r, u64 record) {
    RendererMaterials* m = mats(r);
    RendererMaterial* mat = record_of(r, record);
    if (!mat) return;
    // Decrements in every case; only the last share goes on to remove the record.
    if (mat->share_count-- != 1) return;
    u32 dense = renderer_material_dense_index(r, record);
    // Unmapping needs the record's hash and current index, so it comes before the removal.
    renderer_material_unmap(r, dense, mat);
    slice_free(r, &mat->buffer_view);
    u32 last = m->records.count - 1;
    // Removal fills the gap with the last record, so that record's map entry is redirected while
    // it can still be found under its old index. With five records, removing index 1 changes the
    // entry of index 4 to 1.
    if (dense != last) {
        RendererMaterial* moved = (RendererMaterial*)m->records.items + last;
        if (moved->in_map) {
            u32 e = map_find(m, moved->content_hash, last);
            if (e != MATERIAL_NONE) m->map[e].index = dense;
        }
    }
    handle_array_remove(m->records.slots, m->records.items, m->records.dense_to_slot, &m->records.count,
                        &m->records.free_head, m->records.slot_count, sizeof(RendererMaterial), record);
}

// The source keeps its share count; the caller settles who owns what. A stale record gives 0.
u64 renderer_material_clone(RendererState* r, u64 record) {
    RendererMaterial* src = record_of(r, record);
    if (!src) return 0;
    RendererMaterial copy = *src;  // the add below may move the records
    copy.buffer_view = slice_alloc(r, src->buffer_view.count);
    if (copy.buffer_view.count) {
        memcpy(slice_words(r, &copy), slice_words(r, src), (u64)copy.buffer_view.count * 4);
        // The copied words reach the GPU only if their range is marked as changed.
        gpu_staged_buffer_mark_dirty(&mats(r)->data, copy.buffer_view.offset, copy.buffer_view.count);
    }
    // The copy starts with one owner and outside the map, so it can be edited at once.
    copy.share_count = 1;
    copy.content_hash = 0;
    copy.in_map = 0;
    return ha_add(&mats(r)->allocator, &mats(r)->records, &copy, sizeof copy);
}

void renderer_material_intern(RendererState* r, MaterialHandle handle) {
    RendererMaterials* m = mats(r);
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    RendererMaterial* own = s ? record_of(r, s->material) : nullptr;
    // A record already in the map or shared by several handles is left as it is.
    if (!own || own->in_map || own->share_count > 1) return;
    u32 hash = renderer_material_content_hash(r, own);
    u32 mask = m->map_capacity - 1;
    for (u32 i = hash & mask; m->map[i].index != MATERIAL_NONE; i = (i + 1) & mask) {
        if (m->map[i].hash != hash) continue;
        RendererMaterial* other = (RendererMaterial*)m->records.items + m->map[i].index;
        if (other == own || !renderer_material_equal(r, own, other)) continue;
        u64 old = s->material;
        // The share is taken and the handle redirected before the old record goes: releasing it
        // can move records, which would invalidate both `other` and the map's index.
        other->share_count++;
        s->material = renderer_material_handle_at(r, m->map[i].index);
        renderer_material_release_record(r, old);
        repoint(r, handle);
        return;
    }
    // No equal record exists, so this one becomes the one later materials are merged into.
    renderer_material_map_insert(r, renderer_material_dense_index(r, s->material), own, hash);
}

RendererMaterial* material_make_unique(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return nullptr;
    RendererMaterial* mat = record_of(r, s->material);
    if (!mat) return nullptr;
    // A sole owner is edited in place, but must leave the map first: its stored hash would no
    // longer fit the new content, and others could be merged with it in the middle of an edit.
    if (mat->share_count < 2) {
        renderer_material_unmap(r, renderer_material_dense_index(r, s->material), mat);
    } else {
        u64 old = s->material;
        u64 copy = renderer_material_clone(r, old);
        s->material = copy;
        // A plain decrement is enough because at least one other handle remains: 3 shares become 2
        // on the original and 1 on the copy.
        record_of(r, old)->share_count--;
        repoint(r, handle);
        // Fetched again, since adding the copy can have moved the records. `s` is still good, as
        // no handle was added.
        mat = record_of(r, copy);
    }
    // Queues the handle so that renderer_material_frame_intern can merge it again once the edits
    // stop.
    mark_modified(r, s, handle);
    return mat;
}

static void limit_check(RendererState* r) {
    RendererMaterials* m = mats(r);
    // Checked before a handle is added, hence the strict comparison.
    QV_ASSERTF(m->handles.count < m->max_materials, "renderer: material count exceeds max_materials");
}

MaterialHandle renderer_clone_material(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return 0;
    limit_check(r);
    // Interning first lets the clone share a merged record. No content is copied; the two part
    // when either is next made unique.
    renderer_material_intern(r, handle);
    s = renderer_material_slot(r, handle);
    record_of(r, s->material)->share_count++;
    MaterialHandleRecord c = {};
    c.material = s->material;
    c.asset = s->asset;
    c.asset_version = s->asset_version;
    c.modified_frame = s->modified_frame;
    c.refs = 1;
    // Zero would be a real list position, so the indices must be set to MATERIAL_NONE explicitly.
    c.first_instance = c.watch_index = c.modified_index = MATERIAL_NONE;
    c.is_clone = 1;
    return ha_add(&mats(r)->allocator, &mats(r)->handles, &c, sizeof c);
}

void renderer_release_material(RendererState* r, MaterialHandle handle) {
    MaterialHandleRecord* s = renderer_material_slot(r, handle);
    if (!s) return;
    // Only the last reference takes the material down; earlier ones just lower the count.
    if (s->refs > 1) {
        s->refs--;
        return;
    }
    RendererMaterials* m = mats(r);
    // Both lists and the content record are dealt with while `s` is valid; removing the handle at
    // the end invalidates it.
    list_remove(r, &m->modified, &s->modified_index, &MaterialHandleRecord::modified_index);
    list_remove(r, &m->watch, &s->watch_index, &MaterialHandleRecord::watch_index);
    renderer_material_release_record(r, s->material);
    handle_array_remove(m->handles.slots, m->handles.items, m->handles.dense_to_slot, &m->handles.count,
                        &m->handles.free_head, m->handles.slot_count, sizeof(MaterialHandleRecord), handle);
}

void renderer_material_frame_intern(RendererState* r) {
    RendererMaterials* m = mats(r);
    if (!m) return;
    // A material edited in frame 7 is kept by the call that moves the counter to 8 (settled = 7)
    // and merged by the next (settled = 8), unless it was edited again in between. This spares
    // materials that change every frame the repeated hashing.
    u32 settled = m->frame++;
    for (u32 i = 0; i < m->modified.count;) {
        MaterialHandle h = m->modified.items[i];
        MaterialHandleRecord* s = renderer_material_slot(r, h);
        if (s && s->modified_frame == settled) {
            i++;
            continue;
        }
        // `i` does not advance after a removal, because the last entry has taken this place. For a
        // stale handle there is no record to hold the index, so `at` stands in for it.
        u32 at = i;
        if (s) {
            list_remove(r, &m->modified, &s->modified_index, &MaterialHandleRecord::modified_index);
        } else {
            list_remove(r, &m->modified, &at, &MaterialHandleRecord::modified_index);
        }
        if (s) renderer_material_intern(r, h);
    }
}

void renderer_reshare_materials(RendererState* r) {
    // Also advances the frame counter, so it counts as a frame for edits waiting to settle.
    renderer_material_frame_intern(r);
}

// ---- Creation ----

GpuTexture renderer_default_texture(RendererState* r, u8 kind, u8 def) {
    u32 d = def <= TEX_DEFAULT_ORM ? def : (u32)TEX_DEFAULT_NONE;
    switch (kind) {
        // The 2D array has no entry for TEX_DEFAULT_NONE: value 1 sits at index 0, which NONE
        // shares. The other two arrays are indexed by the value directly.
        case MAT_TEXTURE_2D: return r->default_textures[d == TEX_DEFAULT_NONE ? 0 : d - 1];
        case MAT_TEXTURE_2D_ARRAY: return r->default_array_textures[d];
        case MAT_TEXTURE_3D: return r->default_3d_textures[d];
        default: return 0;
    }
}

// The record is completed on the stack before it is added, so a half-filled one is never reachable
// through a handle.
MaterialHandle renderer_material_create_record(RendererState* r, const MaterialDesc* desc, u32 pipeline,
                                               u32 fade_pipeline, GpuPipeline gpu_pipeline) {
    QV_ASSERTF(desc->pipeline.name != nullptr, "material name cannot be null");
    limit_check(r);
    RendererMaterials* m = mats(r);
    RendererMaterial rec;
    // Clears padding too, which the bytewise comparison of properties relies on.
    memset(&rec, 0, sizeof rec);
    rec.pipeline_index = pipeline;
    rec.lod_fade_pipeline_index = fade_pipeline;
    rec.shadow_pipeline_index = rec.motion_pipeline_index = MATERIAL_PIPELINE_NONE;
    for (u32 q = 0; q < 4; q++) rec.quality_pipeline[q] = pipeline, rec.quality_fade_pipeline[q] = fade_pipeline;
    rec.skips_depth_prepass = desc->is_cutout || desc->skips_depth_prepass;
    rec.share_count = 1;
    rec.mat.pipeline = gpu_pipeline;
    rec.mat.sampler = desc->sampler < 4 ? desc->sampler : (u32)MATERIAL_SAMPLER_LINEAR_REPEAT;
    // Properties past the limit are dropped without a message.
    u32 count = desc->property_count < MATERIAL_MAX_PROPERTIES ? desc->property_count : MATERIAL_MAX_PROPERTIES;
    rec.mat.property_count = count;
    for (u32 i = 0; i < count; i++) {
        const MaterialPropertyDesc* d = &desc->properties[i];
        MaterialProperty* p = &rec.mat.properties[i];
        p->name = renderer_material_name(r, d->name ? d->name : "");
        p->name_hash = fnv1a32_cstr(p->name);
        p->binding = d->binding;
        p->offset = d->offset;
        p->semantic = d->semantic;
        p->per_pass = d->per_pass;
        p->default_texture = d->default_texture;
        p->texture_kind = d->texture_kind;
        p->array_count = d->array_count;
        p->type = d->type;
    }
    rec.mat.srv_slot_count =
        desc->pipeline.srv_buffers.count < MATERIAL_MAX_SRV ? desc->pipeline.srv_buffers.count : MATERIAL_MAX_SRV;
    memcpy(rec.mat.srv_slots, desc->srv_semantics, rec.mat.srv_slot_count * 4);
    rec.buffer_view = slice_alloc(r, desc->material_data_size);
    u32* words = slice_words(r, &rec);
    // Words that no property writes must read as zero, and equal materials must have equal words.
    if (words) memset(words, 0, (u64)rec.buffer_view.count * 4);
    material_map_textures(r, &rec);
    for (u32 i = 0; i < count; i++) {
        MaterialProperty* p = &rec.mat.properties[i];
        if (p->type != MAT_PROP_TEXTURE || p->texture_kind == MAT_TEXTURE_CUBE) continue;
        GpuTexture t = renderer_default_texture(r, p->texture_kind, p->default_texture);
        p->value.tex.texture = t;
        u32 word = material_texture_word(&rec, p->texture_kind, t);
        u32 n = p->array_count ? p->array_count : 1;
        // The 64-bit sum cannot wrap, and the array is cut at the slice's end: four elements at
        // offset 6 of an 8-word slice write words 6 and 7 only.
        for (u32 k = 0; k < n && words && (u64)p->offset + k < rec.buffer_view.count; k++) words[p->offset + k] = word;
    }
    if (rec.buffer_view.count) gpu_staged_buffer_mark_dirty(&m->data, rec.buffer_view.offset, rec.buffer_view.count);
    renderer_bind_feature_outputs_to_material(r, &rec);
    // Taken after the defaults and feature outputs, because it hashes the textures bound at this
    // point.
    rec.binding_id = material_binding_id(&rec);
    u64 record = ha_add(&m->allocator, &m->records, &rec, sizeof rec);
    MaterialHandleRecord s = {};
    s.material = record;
    s.refs = 1;
    s.first_instance = s.watch_index = s.modified_index = MATERIAL_NONE;
    MaterialHandle handle = ha_add(&m->allocator, &m->handles, &s, sizeof s);
    // A new material counts as edited, so it stays unshared until a frame has passed without
    // changes.
    mark_modified(r, renderer_material_slot(r, handle), handle);
    return handle;
}

// ---- Queries ----

u32 renderer_material_handle_count(RendererState* r) {
    return r->materials ? r->materials->handles.count : 0;
}

void renderer_materials_take_entry_pipelines(RendererState* r) {
    if (!r->materials) return;
    auto* items = (RendererMaterial*)r->materials->records.items;
    for (u32 i = 0; i < r->materials->records.count; i++) {
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, items[i].pipeline_index);
        // The content hash leaves this field out, so the map needs no update, and records with the
        // same pipeline index all receive the same value.
        items[i].mat.pipeline = e ? e->pipeline : 0;
    }
}

u32 renderer_material_record_count(RendererState* r) {
    return r->materials ? r->materials->records.count : 0;
}

void renderer_material_counts(RendererState* r, u32* live, u32* limit) {
    // Counts handles, not the possibly fewer content records; either output may be null.
    if (live) *live = renderer_material_handle_count(r);
    if (limit) *limit = r->materials ? r->materials->max_materials : 0;
}

u32 renderer_material_data_offset(RendererState* r, MaterialHandle handle) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    // 0 is also a possible offset, so it cannot be used to tell whether the handle is valid.
    return m ? m->buffer_view.offset : 0;
}

bool renderer_material_read(RendererState* r, MaterialHandle handle, const MaterialProperty* p, void* out, u32 bytes) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    if (!m || !p) return false;
    const u32* words = slice_words(r, m);
    // Checked in bytes and in 64 bits: 12 bytes at word 6 of an 8-word slice need 24 + 12 = 36 of
    // 32 and are refused, with `out` left untouched.
    if (!words || (u64)p->offset * 4 + bytes > (u64)m->buffer_view.count * 4) return false;
    memcpy(out, words + p->offset, bytes);
    return true;
}
