// material_props.cpp: material property setters: lookup by name, the change test, copy on write,
// the words in the material data slice, textures, samplers and external buffers.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/rendering/renderer_pipeline_table.h"
#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Changes materials at run time while keeping a record's stored values, its words in the shared
// data slice and its binding ids in step. A named setter looks the property up by hash, returns
// early when nothing would change, and only then asks material_make_unique for a record it may
// write; after the write the touched words are marked dirty for upload. Pointers taken before that
// call belong to the old record, so slice addresses are worked out again from the returned one.
// Feature outputs take another path: they write into records in place, so all sharers see the new
// texture.
#define TAG RENDERER_LOG_TAG

// Size of a property in 32-bit words, tightly packed: a VEC3 takes 3, with no padding to 4. Types
// not listed, such as floats, uints and textures, take one word. An array_count of 0 means "not an
// array", so a VEC4 gives 4 words, and a VEC4 with array_count 8 gives 32.
u32 material_prop_words(u32 type, u32 array_count) {
    u32 w = 1;
    switch (type) {
        case MAT_PROP_VEC2: w = 2; break;
        case MAT_PROP_VEC3:
        case MAT_PROP_COLOR3: w = 3; break;
        case MAT_PROP_VEC4:
        case MAT_PROP_COLOR4: w = 4; break;
        case MAT_PROP_MAT4: w = 16; break;
        default: break;
    }
    return array_count ? w * array_count : w;
}

const char* material_prop_type_name(u32 type) {
    // Indexed by the type's number, so the order here must follow the MAT_PROP_ values, and the
    // bound of 10 below must grow with the table.
    static const char* const names[] = {"MAT_PROP_FLOAT",   "MAT_PROP_VEC2",    "MAT_PROP_VEC3",
                                        "MAT_PROP_VEC4",    "MAT_PROP_MAT4",    "MAT_PROP_TEXTURE",
                                        "MAT_PROP_COLOR3",  "MAT_PROP_COLOR4",  "MAT_PROP_RENDER_TARGET",
                                        "MAT_PROP_UINT"};
    return type < 10 ? names[type] : "MAT_PROP_UNKNOWN";
}

// A colour and a vector of the same width can stand in for each other, in either direction,
// because both fill the same number of words. Any other pair must match exactly.
bool material_prop_type_compatible(u32 declared, u32 given) {
    if (declared == given) return true;
    auto pair = [&](u32 a, u32 b) { return (declared == a && given == b) || (declared == b && given == a); };
    return pair(MAT_PROP_VEC3, MAT_PROP_COLOR3) || pair(MAT_PROP_VEC4, MAT_PROP_COLOR4);
}

f32 material_srgb_to_linear(f32 c) {
    // The sRGB transfer curve with its divisions folded into factors: 0.94786733 is 1/1.055 and
    // 0.07739938 is 1/12.92. An input of 0.5 gives about 0.214. Small and negative inputs take the
    // linear branch, so powf never sees a negative base.
    if (c > 0.04045f) return powf(c * 0.94786733f + 0.052132703f, 2.4f);
    return c * 0.07739938f;
}

// Matches on the name's hash alone, and the first hit wins. On false the outputs are left
// unwritten, so callers must test the result before using them; the setters treat an unknown name
// as a silent no-op.
bool material_find_property(RendererState* r, MaterialHandle handle, const char* name, const RendererMaterial** out,
                            u32* index) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    if (!m || !name) return false;
    u32 hash = fnv1a32_cstr(name);
    for (u32 i = 0; i < m->mat.property_count; i++)
        if (m->mat.properties[i].name_hash == hash) {
            *out = m;
            *index = i;
            return true;
        }
    return false;
}

// A null texture gives index 0. For 2D textures the word also carries the material's sampler in
// its top two bits: sampler 2 with index 5 gives 0x80000005. Other kinds store the bare index,
// which is why only 2D words need rewriting when the sampler changes.
u32 material_texture_word(const RendererMaterial* m, u32 kind, GpuTexture t) {
    u32 index = 0;
    if (t) {
        switch (kind) {
            case MAT_TEXTURE_CUBE: index = gpu_get_descriptor_index(t); break;
            case MAT_TEXTURE_2D_ARRAY: index = gpu_get_texture_array_srv_index(t); break;
            case MAT_TEXTURE_3D: index = gpu_get_texture_3d_srv_index(t); break;
            default: index = gpu_get_texture_srv_index(t); break;
        }
    }
    if (kind == MAT_TEXTURE_2D) return m->mat.sampler << 30 | (index & 0x3FFFFFFFu);
    return index;
}

// The property's words in the slice, or null (with an ERROR naming `fn`) when `words` more than
// the property declares, or than the slice holds from its offset, would be written.
static u32* property_words(RendererState* r, const RendererMaterial* m, const MaterialProperty* p, u32 first,
                           u32 words, const char* fn) {
    u32 declared = material_prop_words(p->type, p->array_count);
    // The sum is taken in 64 bits so that it cannot wrap past the check. For a VEC4 array of 3
    // elements, 12 words are declared: element 2 starts at 8 and ends at 12, which passes, while a
    // write starting at 12 would end at 16 and is refused. Writing fewer words than declared is
    // allowed.
    if ((u64)first + words > declared) {
        QV_LOG_ERROR(TAG, "%: property '%' holds % words, % written; refused", fn, p->name, declared,
                     (u64)first + words);
        return nullptr;
    }
    if ((u64)p->offset + first + words > m->buffer_view.count) {
        QV_LOG_ERROR(TAG, "%: property '%' at word % lies past the material's % data words; refused", fn, p->name,
                     p->offset, m->buffer_view.count);
        return nullptr;
    }
    u32* base = (u32*)renderer_material_words(r, m);
    return base ? base + p->offset + first : nullptr;
}

// `word` counts from the start of the material's own slice; adding the view's offset turns it into
// a position in the buffer shared by the materials.
static void mark(RendererState* r, const RendererMaterial* m, u32 word, u32 count) {
    gpu_staged_buffer_mark_dirty(&r->materials->data, m->buffer_view.offset + word, count);
}

// The shared tail of every value setter, for property `index` of the handle's record `m` (found
// by the caller): compare, copy on write, store value and words.
static void set_found(RendererState* r, MaterialHandle handle, const RendererMaterial* m, u32 index, const void* value,
                      u32 value_bytes, const void* words, u32 word_count, const char* fn) {
    const MaterialProperty* p = &m->mat.properties[index];
    u32* dst = property_words(r, m, p, 0, word_count, fn);
    if (!dst) return;
    // Both forms must match before the write is skipped, since the stored value and the slice
    // words can differ: colours keep the caller's sRGB value but linear words, and a raw uint
    // written to a texture property changes the word alone. The compare is bitwise, so 0.0 and
    // -0.0 count as different.
    if (memcmp(dst, words, word_count * 4) == 0 && memcmp(p->value.bytes, value, value_bytes) == 0) return;
    // Done only after the range and change tests, so a refused or redundant call never splits a
    // shared material.
    RendererMaterial* w = material_make_unique(r, handle);
    MaterialProperty* wp = &w->mat.properties[index];
    memcpy(wp->value.bytes, value, value_bytes);
    // A copy has a slice of its own (and making it may have moved the buffer's CPU copy).
    if (w != m) dst = (u32*)renderer_material_words(r, w) + wp->offset;
    memcpy(dst, words, word_count * 4);
    mark(r, w, wp->offset, word_count);
}

static void set_value(RendererState* r, MaterialHandle handle, const char* name, const void* value, u32 value_bytes,
                      const void* words, u32 word_count, const char* fn) {
    const RendererMaterial* m;
    u32 index;
    if (material_find_property(r, handle, name, &m, &index))
        set_found(r, handle, m, index, value, value_bytes, words, word_count, fn);
}

void material_set_float(RendererState* r, MaterialHandle handle, const char* name, f32 v) {
    const RendererMaterial* m;
    u32 index;
    if (!material_find_property(r, handle, name, &m, &index)) return;
    // The float's bits go into the slice unchanged, and a shader reading them as an integer would
    // see a meaningless number, hence the assert.
    QV_ASSERTF(m->mat.properties[index].type != MAT_PROP_UINT,
               "material_set_float called on uint property '%'. use material_set_uint", name);
    set_found(r, handle, m, index, &v, 4, &v, 1, "material_set_float");
}

void material_set_uint(RendererState* r, MaterialHandle handle, const char* name, u32 v) {
    const RendererMaterial* m;
    u32 index;
    if (!material_find_property(r, handle, name, &m, &index)) return;
    u32 type = m->mat.properties[index].type;
    QV_ASSERTF(type == MAT_PROP_UINT || type == MAT_PROP_TEXTURE, "material_set_uint called on non-uint property '%'",
               name);
    if (type == MAT_PROP_UINT) {
        set_found(r, handle, m, index, &v, 4, &v, 1, "material_set_uint");
        return;
    }
    // A texture property takes the raw word and keeps its value.
    const MaterialProperty* p = &m->mat.properties[index];
    // With value_bytes at 0, both the value compare and the value copy in set_found cover nothing,
    // so the word alone decides whether anything changed.
    set_found(r, handle, m, index, p->value.bytes, 0, &v, 1, "material_set_uint");
}

void material_set_vec2(RendererState* r, MaterialHandle handle, const char* name, f32 x, f32 y) {
    f32 v[2] = {x, y};
    set_value(r, handle, name, v, sizeof v, v, 2, "material_set_vec2");
}

// A null vector is ignored without a message, as in material_set_vec4.
void material_set_vec3(RendererState* r, MaterialHandle handle, const char* name, const f32* v) {
    if (v) set_value(r, handle, name, v, 12, v, 3, "material_set_vec3");
}

void material_set_vec4(RendererState* r, MaterialHandle handle, const char* name, const f32* v) {
    if (v) set_value(r, handle, name, v, 16, v, 4, "material_set_vec4");
}

void material_set_color3(RendererState* r, MaterialHandle handle, const char* name, ColorF32 c) {
    // The record keeps `c` as given, while the shader words are linear and leave alpha out.
    // Passing the whole colour as the value means that a change of alpha alone still counts as a
    // change.
    f32 words[3] = {material_srgb_to_linear(c.r), material_srgb_to_linear(c.g), material_srgb_to_linear(c.b)};
    set_value(r, handle, name, &c, sizeof c, words, 3, "material_set_color3");
}

void material_set_color(RendererState* r, MaterialHandle handle, const char* name, ColorF32 c) {
    // Alpha is coverage rather than light, so it is passed through without the sRGB conversion.
    f32 words[4] = {material_srgb_to_linear(c.r), material_srgb_to_linear(c.g), material_srgb_to_linear(c.b), c.a};
    set_value(r, handle, name, &c, sizeof c, words, 4, "material_set_color");
}

static u32 expected_kind(u32 texture_kind) {
    static const u32 kinds[] = {0, 3, 1, 2};  // 2D, cube, 2D array, 3D as the GPU backend numbers them
    // A kind outside the table is treated as 2D.
    return texture_kind < 4 ? kinds[texture_kind] : 0;
}

// Writes element `element` of a texture property of the writable record `w`; a texture of the
// wrong kind is reported and replaced by the property's default.
static void write_texture(RendererState* r, RendererMaterial* w, u32 index, u32 element, GpuTexture t, bool keep) {
    MaterialProperty* p = &w->mat.properties[index];
    // A null texture skips the kind check and ends up as index 0 in the word, without a report.
    if (t && gpu_get_texture_kind(t) != expected_kind(p->texture_kind)) {
        QV_LOG_ERROR(TAG, "material: a % texture set on a % property", gpu_get_texture_kind(t),
                     expected_kind(p->texture_kind));
        t = renderer_default_texture(r, p->texture_kind, p->default_texture);
    }
    // `keep` is true when the whole property is being set. Writes to a single array element pass
    // false, because the record has room for one texture per property and not one per element.
    if (keep) p->value.tex.texture = t;
    u32* dst = property_words(r, w, p, element, 1, "material_set_texture");
    if (!dst) return;
    *dst = material_texture_word(w, p->texture_kind, t);
    mark(r, w, p->offset + element, 1);
}

static bool texture_unchanged(RendererState* r, const RendererMaterial* m, u32 index, u32 element, GpuTexture t,
                              bool keep) {
    const MaterialProperty* p = &m->mat.properties[index];
    // A texture of the wrong kind is never "unchanged", so the call goes on to write_texture,
    // which reports it and puts the default in its place.
    if (t && gpu_get_texture_kind(t) != expected_kind(p->texture_kind)) return false;
    const u32* words = renderer_material_words(r, m);
    // Guards the read below. An element past the slice also answers false, leaving the refusal and
    // its message to property_words.
    if (!words || (u64)p->offset + element >= m->buffer_view.count) return false;
    // The word alone is not enough: material_set_uint may have written this same index raw while
    // the record still holds another texture.
    return words[p->offset + element] == material_texture_word(m, p->texture_kind, t) &&
           (!keep || p->value.tex.texture == t);
}

void material_set_texture(RendererState* r, MaterialHandle handle, const char* name, GpuTexture t) {
    const RendererMaterial* m;
    u32 index;
    if (!material_find_property(r, handle, name, &m, &index)) return;
    if (texture_unchanged(r, m, index, 0, t, true)) return;
    RendererMaterial* w = material_make_unique(r, handle);
    write_texture(r, w, index, 0, t, true);
    // Must follow the write, because the id is derived from the record's new content.
    w->binding_id = material_binding_id(w);
}

void material_set_texture_at(RendererState* r, MaterialHandle handle, const char* name, u32 element, GpuTexture t) {
    const RendererMaterial* m;
    u32 index;
    if (!material_find_property(r, handle, name, &m, &index)) return;
    // A property that is not an array has an array_count of 0, so it fails this assert for any
    // element; use material_set_texture for those.
    QV_ASSERTF(element < m->mat.properties[index].array_count, "texture array index out of range");
    if (texture_unchanged(r, m, index, element, t, false)) return;
    write_texture(r, material_make_unique(r, handle), index, element, t, false);
}

void material_set_vec4_at(RendererState* r, MaterialHandle handle, const char* name, u32 element, const f32* v) {
    const RendererMaterial* m;
    u32 index;
    if (!material_find_property(r, handle, name, &m, &index)) return;
    const MaterialProperty* p = &m->mat.properties[index];
    QV_ASSERTF(element < p->array_count, "vec4 array index out of range");
    if (!v) return;
    // Element 2 covers words 8 to 11 of the property. This pointer serves the range check and the
    // compare only; the write below finds its address again, as a fresh copy has a slice of its
    // own.
    u32* dst = property_words(r, m, p, 4 * element, 4, "material_set_vec4_at");
    if (!dst || memcmp(dst, v, 16) == 0) return;
    RendererMaterial* w = material_make_unique(r, handle);
    memcpy((u32*)renderer_material_words(r, w) + p->offset + 4 * element, v, 16);
    mark(r, w, p->offset + 4 * element, 4);
}

void material_set_sampler(RendererState* r, MaterialHandle handle, u32 sampler) {
    // The sampler has just two bits in a texture word. A value of 4 would be shifted out of the 32
    // bits entirely and read back as sampler 0.
    if (sampler >= 4) {
        QV_LOG_ERROR(TAG, "material_set_sampler: % is not a MaterialSampler", sampler);
        return;
    }
    const RendererMaterial* m = renderer_get_material(r, handle);
    if (!m || m->mat.sampler == sampler) return;
    RendererMaterial* w = material_make_unique(r, handle);
    w->mat.sampler = sampler;
    u32* words = (u32*)renderer_material_words(r, w);
    for (u32 i = 0; i < w->mat.property_count && words; i++) {
        const MaterialProperty* p = &w->mat.properties[i];
        if (p->type != MAT_PROP_TEXTURE || p->texture_kind != MAT_TEXTURE_2D) continue;
        u32 n = p->array_count ? p->array_count : 1;
        for (u32 k = 0; k < n && (u64)p->offset + k < w->buffer_view.count; k++) {
            // Swaps the top two bits and keeps the index: 0x00000005 with sampler 3 becomes
            // 0xC0000005. The texture need not be looked up again, and array elements, whose
            // textures the record does not hold, are updated as well.
            words[p->offset + k] = sampler << 30 | (words[p->offset + k] & 0x3FFFFFFFu);
            mark(r, w, p->offset + k, 1);
        }
    }
    w->binding_id = material_binding_id(w);
}

static bool pipelines_read_external(RendererState* r, const RendererMaterial* m, u32 hash) {
    // The 12 fixed places are the four pipelines named here plus a normal and a fade pipeline for
    // each of the four quality slots. Adding another pipeline to the list means raising that 12.
    u32 list[12 + MATERIAL_MAX_EXTRA_PASSES] = {m->pipeline_index, m->shadow_pipeline_index, m->motion_pipeline_index,
                                                m->lod_fade_pipeline_index};
    u32 n = 4;
    for (u32 q = 0; q < 4; q++) list[n++] = m->quality_pipeline[q], list[n++] = m->quality_fade_pipeline[q];
    for (u32 e = 0; e < m->extra_pass_count && e < MATERIAL_MAX_EXTRA_PASSES; e++) list[n++] = m->extra_pipeline[e];
    for (u32 i = 0; i < n; i++)
        if (renderer_pipeline_uses_external_buffer(r, list[i], hash)) return true;
    return false;
}

void material_set_buffer(RendererState* r, MaterialHandle handle, const char* block, GpuBuffer buffer) {
    const RendererMaterial* m = renderer_get_material(r, handle);
    QV_ASSERTF(m != nullptr, "material_set_buffer: invalid material handle");
    u32 hash = fnv1a32_cstr(block);
    // A block counts as known if at least one of the material's pipelines reads it, so a buffer
    // used only by, say, the shadow pass is accepted. The check comes before any copy, leaving the
    // material untouched on refusal.
    if (!pipelines_read_external(r, m, hash)) {
        const RendererPipelineEntry* e = renderer_pipeline_entry(r, m->pipeline_index);
        QV_LOG_ERROR(TAG,
                     "material_set_buffer: no pipeline of material '%' (main, shadow, motion, LOD fade, quality or "
                     "extra passes) reads an external SSBO block named '%'; the buffer is not set",
                     e ? e->name : "?", block);
        return;
    }
    // Looks for an entry already bound to this block, so that setting a buffer again replaces it
    // and does not use up another place in the table.
    u32 at = MATERIAL_NONE;
    for (u32 i = 0; i < m->ext_buf_count; i++)
        if (m->ext_bufs[i].name_hash == hash) at = i;
    if (at != MATERIAL_NONE && m->ext_bufs[at].buffer == buffer) return;
    QV_ASSERTF(at != MATERIAL_NONE || m->ext_buf_count < MATERIAL_MAX_EXT_BUFS,
               "material_set_buffer: material external buffer table full (%)", MATERIAL_MAX_EXT_BUFS);
    // `at` was found in the old record and is used on this one, which relies on a copy keeping its
    // buffer entries in the same order.
    RendererMaterial* w = material_make_unique(r, handle);
    if (at == MATERIAL_NONE) at = w->ext_buf_count++;
    w->ext_bufs[at].name_hash = hash;
    w->ext_bufs[at].buffer = buffer;
    w->binding_id = material_binding_id(w);
    w->ext_binding_id = material_ext_binding_id(w);
    // Comes last, once the table and both ids are final. The material may now live in a new
    // record, and instances drawn with this handle have to follow it.
    renderer_material_repoint_instances(r, handle);
}

// ---- Feature outputs ----

// Gives every property of `w` matching the output (texture type, name hash, texture kind) the
// texture, or the property's own default when `t` is no handle; true when one changed.
static bool bind_output(RendererState* r, RendererMaterial* w, u32 name_hash, u32 kind, GpuTexture t) {
    bool changed = false;
    for (u32 i = 0; i < w->mat.property_count && i < MATERIAL_MAX_PROPERTIES; i++) {
        const MaterialProperty* p = &w->mat.properties[i];
        if (p->type != MAT_PROP_TEXTURE || p->name_hash != name_hash || p->texture_kind != kind) continue;
        // A handle whose upper 32 bits are zero counts as no texture, so the property falls back
        // to its own default and not to descriptor 0.
        GpuTexture want = t >> 32 ? t : renderer_default_texture(r, p->texture_kind, p->default_texture);
        if (texture_unchanged(r, w, i, 0, want, true)) continue;
        write_texture(r, w, i, 0, want, true);
        changed = true;
    }
    return changed;
}

// Pushes one changed output into the existing records. No copies are made: the output belongs to
// the renderer, not to one material, so sharers should all follow it.
void renderer_rebind_feature_output(RendererState* r, u32 name_hash, u32 kind, GpuTexture t) {
    RendererMaterials* m = r->materials;
    if (!m) return;
    for (u32 i = 0; i < m->records.count; i++) {
        RendererMaterial* w = (RendererMaterial*)m->records.items + i;
        if (!bind_output(r, w, name_hash, kind, t)) continue;
        // Shared records change in place for all their sharers; the map follows the new content.
        w->binding_id = material_binding_id(w);
        // The map files records by a hash of their content, and that content has just changed. The
        // record is taken out first and then inserted under its new hash, so that it is not listed
        // twice.
        if (w->in_map) {
            renderer_material_unmap(r, i, w);
            renderer_material_map_insert(r, i, w, renderer_material_content_hash(r, w));
        }
    }
}

// The reverse direction of the rebind above: one record collects the current outputs of the live
// features. If two live outputs share a name hash and kind, the one visited later wins.
void renderer_bind_feature_outputs_to_material(RendererState* r, RendererMaterial* w) {
    bool changed = false;
    for (u32 s = 0; s < r->feature_count; s++) {
        const RendererFeatureSlot* f = &r->feature_slots[s];
        if (!f->live) continue;
        for (u32 o = 0; o < f->output_count && o < RENDERER_FEATURE_OUTPUTS; o++) {
            const RendererFeatureSlotOutput* out = &f->outputs[o];
            // An output with nothing bound offers its own default texture, so the property's
            // default is used only if that one is no handle either.
            GpuTexture t = out->bound >> 32 ? out->bound
                                            : renderer_default_texture(r, (u8)out->kind, (u8)out->default_texture);
            changed |= bind_output(r, w, out->name_hash, out->kind, t);
        }
    }
    // The id is worked out once after all outputs, and only if a texture really changed.
    if (changed) w->binding_id = material_binding_id(w);
}
