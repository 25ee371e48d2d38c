// draw_template.h: interned draw templates. Instances that draw the same geometry range with the
// same material share one DrawTemplate (material handle, its pipelines and extra passes, the index
// range) and keep only its u16 index; draw buckets and the shadow code read through that index.
// Templates are reference counted; at most 65535 live at once (0xFFFF means none: such instances
// do not draw, and the store says so once at ERROR in "rendering").
// Callers: the renderer's instance creation, material re-pointing and instance destruction
// (acquire and release); frame preparation reads templates by index.
// Threads: acquire and release on the main thread only; lanes only read.
// Never: frees a template whose reference count is not 0; lets a stale or repeated release touch
// a live template (ignored silently).
#pragma once

#include "lib/base.h"

struct Arena;
struct RendererMaterial;

#define DRAW_TEMPLATE_NONE 0xFFFFu
#define DRAW_TEMPLATE_MAX 65535u

// Key: material, ext_binding_id, both pipelines, the index range and extra_pass_count.
struct DrawTemplate {
    u64 material;  // the shared RendererMaterial record's handle
    u64 ext_binding_id;
    u32 pipeline_index;
    u32 shadow_pipeline_index;
    u32 first_index;  // of the geometry range in the index store
    u32 index_count;
    u32 ref_count;  // 0: free
    u8 extra_pass_count;
    u8 transparent_writes_depth;  // as at creation; not part of the key
};

struct DrawTemplateStore {
    Arena* template_arena;  // "renderer: draw templates"
    Arena* free_arena;      // "renderer: draw template free list"
    Arena* hash_arena;      // "renderer: draw template hash"
    DrawTemplate* templates;
    u32 count, capacity;
    u16* free_list;
    u32 free_count, free_capacity;
    u64* slots;  // low 32 bits key hash, high 32 bits template index; all ones = empty
    u32 mask;
    u32 live;
    u32 ceiling_warned;
};

void draw_template_store_init(DrawTemplateStore* store);
void draw_template_store_release(DrawTemplateStore* store);
// The template of this material and index range, created on first use; DRAW_TEMPLATE_NONE with
// 65535 templates live.
u16 draw_template_acquire(DrawTemplateStore* store, u64 material_handle, const RendererMaterial* material,
                          u32 first_index, u32 index_count);
void draw_template_release(DrawTemplateStore* store, u16 index);
u32 draw_template_hash(const DrawTemplate* t);
// 1 when the stored template `index` has the probe's key.
i32 draw_template_key_equal(const DrawTemplateStore* store, const DrawTemplate* probe, u32 index);
