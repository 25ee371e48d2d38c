// draw_template.cpp: the interned template array, its free list and its open-addressed key table.
#include "engine/rendering/draw_template.h"

#include <string.h>

#include "engine/rendering/internal/slot_table.h"
#include "engine/rendering/material.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "os/os_log.h"

namespace {

// Gives equal draw keys one shared, reference-counted entry and hands out its 16-bit index.
// Acquiring hashes a probe, searches a linearly probed table and either adds a reference or stores
// the probe in a freed or new entry. Releasing the last reference recomputes the hash from the
// stored entry to find its slot, so key fields must not change while an entry is live. Indices
// stay fixed for an entry's lifetime.
inline u32 template_combine(u32 h, u32 v) {
    return h ^ (v + 0x9E3779B9u + (h << 6) + (h >> 2));
}

}  // namespace

// Covers the same fields as draw_template_key_equal, with 64-bit values fed in as two halves. The
// reference count and transparent_writes_depth stay out, so they don't affect lookup.
u32 draw_template_hash(const DrawTemplate* t) {
    u32 h = t->pipeline_index;
    h = template_combine(h, (u32)t->material);
    h = template_combine(h, (u32)(t->material >> 32));
    h = template_combine(h, t->shadow_pipeline_index);
    h = template_combine(h, t->first_index);
    h = template_combine(h, t->index_count);
    h = template_combine(h, t->extra_pass_count);
    h = template_combine(h, (u32)t->ext_binding_id);
    h = template_combine(h, (u32)(t->ext_binding_id >> 32));
    return h;
}

// Settles what the hash can't: two different keys may share the same 32-bit hash.
i32 draw_template_key_equal(const DrawTemplateStore* store, const DrawTemplate* p, u32 index) {
    const DrawTemplate* t = &store->templates[index];
    return t->material == p->material && t->ext_binding_id == p->ext_binding_id &&
           t->pipeline_index == p->pipeline_index && t->shadow_pipeline_index == p->shadow_pipeline_index &&
           t->first_index == p->first_index && t->index_count == p->index_count &&
           t->extra_pass_count == p->extra_pass_count;
}

void draw_template_store_init(DrawTemplateStore* s) {
    memset(s, 0, sizeof(*s));
    s->template_arena = ARENA_CREATE(5246896ull, QV_KB(4));
    s->free_arena = ARENA_CREATE(266236ull, QV_KB(4));
    s->hash_arena = ARENA_CREATE(0x201000ull, QV_KB(4));
    arena_set_name(s->template_arena, "renderer: draw templates");
    arena_set_name(s->free_arena, "renderer: draw template free list");
    arena_set_name(s->hash_arena, "renderer: draw template hash");
    s->templates = (DrawTemplate*)arena_array_grow(s->template_arena, nullptr, &s->capacity, 64, sizeof(DrawTemplate));
    s->free_list = (u16*)arena_array_grow(s->free_arena, nullptr, &s->free_capacity, 64, sizeof(u16));
    // The mask is the slot count minus one. The count stays a power of two, so `& mask` wraps a
    // probe around the table.
    s->mask = 255;
    s->slots = arena_push_array(s->hash_arena, u64, 256);
    slot_table_fill_empty(s->slots, 256);
}

void draw_template_store_release(DrawTemplateStore* s) {
    if (s->template_arena) arena_destroy(s->template_arena);
    if (s->free_arena) arena_destroy(s->free_arena);
    if (s->hash_arena) arena_destroy(s->hash_arena);
    memset(s, 0, sizeof(*s));
}

u16 draw_template_acquire(DrawTemplateStore* s, u64 material_handle, const RendererMaterial* m, u32 first_index,
                          u32 index_count) {
    // Filled as a complete entry with one reference, so on a miss it is stored as it is.
    DrawTemplate probe;
    memset(&probe, 0, sizeof(probe));
    probe.material = material_handle;
    probe.ext_binding_id = m->ext_binding_id;
    probe.pipeline_index = m->pipeline_index;
    probe.shadow_pipeline_index = m->shadow_pipeline_index;
    probe.first_index = first_index;
    probe.index_count = index_count;
    probe.ref_count = 1;
    probe.extra_pass_count = (u8)m->extra_pass_count;
    probe.transparent_writes_depth = (u8)m->transparent_writes_depth;
    u32 hash = draw_template_hash(&probe);
    // Ends at the first empty slot. One always exists, because growth keeps the table at most half
    // full.
    for (u32 i = hash & s->mask;; i = (i + 1) & s->mask) {
        u64 slot = s->slots[i];
        // No live slot can look empty: the highest index is 65,534, so the upper half is never all
        // ones.
        if (slot == SLOT_TABLE_EMPTY) break;
        u32 index = (u32)(slot >> 32);
        if ((u32)slot == hash && draw_template_key_equal(s, &probe, index)) {
            s->templates[index].ref_count++;
            return (u16)index;
        }
    }
    u32 index;
    // Freed entries are reused first, latest first. `count` is therefore the highest number of
    // entries ever used, not the number live.
    if (s->free_count) {
        index = s->free_list[--s->free_count];
        s->templates[index] = probe;
    } else if (s->count > DRAW_TEMPLATE_MAX - 1) {
        if (!s->ceiling_warned) {
            s->ceiling_warned = 1;
            QV_LOG_ERROR("rendering", "renderer: draw template ceiling (%) reached; those instances will not draw",
                         DRAW_TEMPLATE_MAX);
        }
        return (u16)DRAW_TEMPLATE_NONE;
    } else {
        // The array pointer may change here, so don't hold a pointer to a template across an
        // acquire.
        s->templates = (DrawTemplate*)arena_array_grow(s->template_arena, s->templates, &s->capacity, s->count + 1,
                                                       sizeof(DrawTemplate));
        index = s->count++;
        s->templates[index] = probe;
    }
    u32 before = s->live++;
    // Doubles when the new entry would pass half full: with 256 slots, the 129th live template
    // (before = 128, 256 < 258) moves to 512.
    if (s->mask + 1 < 2 * before + 2) {
        u32 old_count = s->mask + 1, mask = 2 * s->mask + 1;
        // The old table stays in the arena until the store is released.
        u64* slots = arena_push_array(s->hash_arena, u64, (u64)mask + 1);
        slot_table_fill_empty(slots, mask + 1);
        slot_table_rehash(s->slots, old_count, slots, mask);
        s->slots = slots;
        s->mask = mask;
    }
    // Placed after any growth so it lands in the current table. Hash 0x1234 with index 3 is stored
    // as 0x0000000300001234.
    slot_table_place(s->slots, s->mask, (u64)hash | ((u64)index << 32));
    return (u16)index;
}

void draw_template_release(DrawTemplateStore* s, u16 index) {
    // The range test must precede the read of the entry. An entry already free is left alone,
    // which keeps its index from entering the free list twice.
    if (index == DRAW_TEMPLATE_NONE || index >= s->count || s->templates[index].ref_count == 0) return;
    if (--s->templates[index].ref_count > 0) return;
    u32 hash = draw_template_hash(&s->templates[index]);
    u64 want = (u64)hash | ((u64)index << 32);
    // The search has no stop at an empty slot; it relies on each live entry having a slot.
    // Matching all 64 bits finds this index even among equal hashes.
    u32 hole = hash & s->mask;
    while (s->slots[hole] != want) hole = (hole + 1) & s->mask;
    // Simply marking the slot empty could cut a probe chain and hide entries placed beyond it, so
    // removal goes through the table's helper.
    slot_table_remove_at(s->slots, s->mask, hole);
    s->live--;
    s->free_list =
        (u16*)arena_array_grow(s->free_arena, s->free_list, &s->free_capacity, s->free_count + 1, sizeof(u16));
    s->free_list[s->free_count++] = index;
}
