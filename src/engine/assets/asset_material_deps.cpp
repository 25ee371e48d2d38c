// asset_material_deps.cpp: the variant lists of cooked materials and particle materials, the
// write-back of their handles, and the renderer's hooks they go through.
#include "engine/assets/asset_material_deps.h"

#include <string.h>

#include "engine/assets/internal/asset_ref_walk.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "os/os_file.h"

// Stored layout of MaterialBlobAsset (the record lives with the importer, above this library).
static constexpr u32 k_material_size = 256;
static constexpr u32 k_material_motion_variant = 96;
static constexpr u32 k_material_lod_fade_variant = 104;
static constexpr u32 k_material_is_transparent = 128;
static constexpr u32 k_material_alpha_cutoff = 132;
static constexpr u32 k_material_alpha_to_coverage = 136;
static constexpr u32 k_material_lod_fade = 140;
static constexpr u32 k_material_properties = 180;
static constexpr u32 k_property_size = 36;
static constexpr u32 k_property_type = 8;
static constexpr u32 k_property_texture = 12;  // BlobAssetRef when the type is a texture
static constexpr u32 k_property_type_texture = 5;
// Pass descriptions a material lists at most (its base pass and its extra passes).
static constexpr u32 k_max_descriptions = 8;
static constexpr u32 k_phase_shadow = 0;
static constexpr u32 k_quality_levels = 4;

static const AssetMaterialHooks* g_material_hooks;

void asset_material_hooks_set(const AssetMaterialHooks* hooks) {
    __atomic_store_n(&g_material_hooks, hooks, __ATOMIC_RELEASE);
}

const AssetMaterialHooks* asset_material_hooks_get() {
    return __atomic_load_n(&g_material_hooks, __ATOMIC_ACQUIRE);
}

u32 asset_material_hooks_check(const char* path, const void* bytes, u64 size) {
    const AssetMaterialHooks* h = asset_material_hooks_get();
    return h && h->check_blob ? h->check_blob(path, bytes, size) : 1;
}

static u32 read_u32(const void* blob, u32 offset) {
    u32 v;
    memcpy(&v, (const u8*)blob + offset, sizeof v);
    return v;
}

static void write_handle(void* field, const AssetHandle* handles, u32 at) {
    memcpy(field, &handles[at], sizeof(AssetHandle));
}

// Every property in order whose type is a texture and whose path is not empty.
static const char* texture_properties_walk(const void* blob, u32 size, u32 min_size, u32 properties,
                                           AssetRefVisitFn* visit, void* user) {
    const char* error = nullptr;
    if (size < min_size) return "the blob is shorter than its record";
    u32 count = 0;
    const u8* props =
        asset_ref_array(blob, size, blob, properties, k_property_size, "MaterialPropertyBlob", &count, &error);
    for (u32 i = 0; props && !error && i < count; i++) {
        const u8* prop = props + i * k_property_size;
        if (read_u32(prop, k_property_type) != k_property_type_texture) continue;
        u8* ref = (u8*)prop + k_property_texture;
        const char* path = asset_ref_path(blob, size, ref, &error);
        if (path) visit(ref, path, user);
    }
    return error;
}

static const char* material_texture_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    return texture_properties_walk(blob, size, k_material_size, k_material_properties, visit, user);
}

static const char* particle_texture_walk(const void* blob, u32 size, AssetRefVisitFn* visit, void* user) {
    return texture_properties_walk(blob, size, sizeof(ParticleMaterialBlobAsset),
                                   offsetof(ParticleMaterialBlobAsset, properties), visit, user);
}

static void count_texture(u8*, const char*, void* user) {
    (*(u32*)user)++;
}

static u32 texture_count(const void* blob, u32 size, AssetRefWalkFn* walk, const char** error) {
    u32 t = 0;
    *error = walk(blob, size, count_texture, &t);
    return t;
}

// The file name of a shader source without its extension.
static const char* source_stem(const char* source, Allocator* scratch) {
    return string_path_stem(String{source, (u32)strlen(source)}, scratch).value;
}

static const char* material_shader_path(const char* stem, Allocator* scratch) {
    return string_fmt(scratch, "shaders/%_material.qvt", FMT_ARGS(stem)).value;
}

u32 material_variant_deps(AssetDep* items, u32 first, const char* source, const BlobPtr* keywords,
                          const AssetVariantFlags* f, const void* material, u32 selection, Allocator* scratch) {
    const AssetMaterialHooks* h = asset_material_hooks_get();
    if (!h) return 0;
    const char** list = (const char**)scratch->alloc(scratch->user, ASSET_MATERIAL_DEFINE_ROOM * sizeof(char*), 8, 0);
    const char* stem = source_stem(source, scratch);
    if (!list || !stem) return 0;
    u32 n = material ? h->read_keywords(material, selection, list, scratch)
                     : h->keywords_to_defines(keywords, list, scratch);
    if (f->motion) {
        n = h->add_motion(list, n, f->multiview, scratch);
    } else {
        n = h->add_mode(list, n, f->gbuffer, f->taau, f->view_modes, scratch);
        n = h->add_alpha_coverage(list, n, f->gbuffer, f->alpha_mode, scratch);
        n = h->add_lod_fade(list, n, f->lod_fade, scratch);
        n = h->add_multiview(list, n, f->multiview, scratch);
    }
    u64 key = h->hash_keywords(list, n);
    items[first] = {material_shader_path(stem, scratch), 0};
    items[first + 1] = {h->shader_asset_path(stem, key, scratch), 0};
    items[first + 2] = {source, 0};
    return 3;
}

// What both material callbacks derive from the blob and the renderer's modes; the finalize
// derives it again, so both sides agree on the list as long as the modes did not change.
struct MaterialPlan {
    const AssetMaterialHooks* h;
    AssetRendererModes modes;
    AssetMaterialPass desc[k_max_descriptions];
    u32 desc_count;
    u32 base;     // the first description is the material's own pass
    u32 lod;      // the material fades between LODs and has a description to fade
    u32 quality;  // bit k: quality level k needs a variant of its own
    u32 quality_count;
    u32 extra;        // bit m: pipeline mode m needs the variants too
    u32 extra_items;  // variants (not items) the extra modes add
    u32 motion_wanted;
    AssetVariantFlags renderer_flags;  // the renderer's own mode flags, lod fade 0
};

static void material_plan(const AssetMaterialHooks* h, const void* blob, MaterialPlan* p) {
    *p = {};
    p->h = h;
    if (h->modes && h->renderer) h->modes(h->renderer, &p->modes);
    p->desc_count = h->read_passes(blob, p->desc, k_max_descriptions);
    p->base = p->desc_count && p->desc[0].index == -1;
    u32 transparent = read_u32(blob, k_material_is_transparent);
    // Without any description there is nothing to fade: both callbacks leave the variant out.
    p->lod = read_u32(blob, k_material_lod_fade) && !transparent && p->desc_count;
    p->quality = p->base ? h->quality_drop_mask(blob) & 7u : 0;
    p->quality_count = (u32)__builtin_popcount(p->quality);
    bool first_draws = p->desc_count && p->desc[0].phase != k_phase_shadow;
    p->extra = first_draws ? p->modes.extra_modes & 7u : 0;
    u32 drawing = 0;
    for (u32 i = 0; i < p->desc_count; i++) drawing += p->desc[i].phase != k_phase_shadow;
    p->extra_items = (u32)__builtin_popcount(p->extra) * (drawing + p->lod + (1 + p->lod) * p->quality_count);
    p->motion_wanted = p->modes.motion_vectors && !transparent && p->base;
    u32 coverage = read_u32(blob, k_material_alpha_to_coverage) && read_u32(blob, k_material_alpha_cutoff);
    p->renderer_flags = {p->modes.gbuffer,
                         p->modes.taau,
                         p->modes.view_modes,
                         coverage ? p->modes.alpha_coverage : 0,
                         p->modes.view_count > 1,
                         0,
                         0};
}

struct VariantWriter {
    const void* blob;
    u32 size;
    AssetDep* items;
    u32 at;
    Allocator* scratch;
    const char* error;
};

static void write_variant(VariantWriter* w, const AssetMaterialPass* d, const AssetVariantFlags* f,
                          const void* material, u32 selection) {
    if (w->error) return;
    const char* source = asset_ref_path(w->blob, w->size, d->source, &w->error);
    if (!source) {
        if (!w->error) w->error = "a pass names an empty shader source";
        return;
    }
    u32 n = material_variant_deps(w->items, w->at, source, d->keywords, f, material, selection, w->scratch);
    if (n == 0) w->error = "out of memory for the dependency list";
    w->at += n;
}

// The LOD-fade variant (when the plan fades) and each quality level's, under the flags `f`.
static void write_fade_and_quality(VariantWriter* w, const MaterialPlan* p, AssetVariantFlags f) {
    if (p->lod) {
        f.lod_fade = 1;
        write_variant(w, &p->desc[0], &f, nullptr, 0);
    }
    for (u32 k = 0; k < k_quality_levels; k++) {
        if (!(p->quality >> k & 1u)) continue;
        u32 selection = p->h->read_quality_drops(w->blob, k);
        f.lod_fade = 0;
        write_variant(w, &p->desc[0], &f, w->blob, selection);
        if (!p->lod) continue;
        f.lod_fade = 1;
        write_variant(w, &p->desc[0], &f, w->blob, selection);
    }
}

AssetDepList* material_deps(AssetDepList* out, const void* blob, u32 size, u32 skip_file_checks, Allocator* scratch) {
    *out = {};
    const AssetMaterialHooks* h = asset_material_hooks_get();
    if (!h) return asset_walk_deps(out, blob, size, scratch, material_texture_walk);
    if (size < k_material_size) {
        out->error = "the blob is shorter than a MaterialBlobAsset";
        return out;
    }
    // The load step has checked what it read; bytes handed in directly are checked here before
    // the renderer's readers trust them.
    if (!h->check_blob("(material handed in)", blob, size)) {
        out->error = "the material does not pass its check";
        return out;
    }
    MaterialPlan p;
    material_plan(h, blob, &p);

    AssetDep motion[3];
    u32 motion_used = 0;
    if (p.motion_wanted) {
        AssetVariantFlags f = {};
        f.multiview = p.renderer_flags.multiview;
        f.motion = 1;
        VariantWriter w = {blob, size, motion, 0, scratch, nullptr};
        write_variant(&w, &p.desc[0], &f, nullptr, 0);
        if (w.error) {
            out->error = w.error;
            return out;
        }
        // The motion variant is cooked only for the shaders that draw motion; without its file
        // the material simply goes without.
        motion_used = skip_file_checks || os_file_exists(motion[1].path);
    }

    u32 variants = p.desc_count + motion_used + p.lod + (1 + p.lod) * p.quality_count + p.extra_items;
    AssetDep* items =
        variants ? (AssetDep*)scratch->alloc(scratch->user, 3ull * variants * sizeof(AssetDep), 16, 0) : nullptr;
    if (variants && !items) {
        out->error = "out of memory for the dependency list";
        return out;
    }
    VariantWriter w = {blob, size, items, 0, scratch, nullptr};
    for (u32 i = 0; i < p.desc_count; i++) {
        AssetVariantFlags f = {};
        if (p.desc[i].phase != k_phase_shadow) f = p.renderer_flags;
        write_variant(&w, &p.desc[i], &f, nullptr, 0);
    }
    write_fade_and_quality(&w, &p, p.renderer_flags);
    if (motion_used && !w.error) {
        memcpy(items + w.at, motion, sizeof motion);
        w.at += 3;
    }
    for (u32 m = 0; m < 3; m++) {
        if (!(p.extra >> m & 1u)) continue;
        AssetVariantFlags f = {};
        f.gbuffer = m != 0;
        f.taau = m == 2;
        f.multiview = p.renderer_flags.multiview;
        for (u32 i = 0; i < p.desc_count; i++)
            if (p.desc[i].phase != k_phase_shadow) write_variant(&w, &p.desc[i], &f, nullptr, 0);
        write_fade_and_quality(&w, &p, f);
    }
    if (w.error) {
        out->error = w.error;
        return out;
    }
    return asset_walk_deps_after(out, blob, size, scratch, material_texture_walk, items, w.at);
}

void* material_finalize(AssetFinalizeCtx* ctx) {
    const AssetHandle* handles = ctx->dep_handles;
    u32 n = handles ? ctx->dep_count : 0;
    const AssetMaterialHooks* h = asset_material_hooks_get();
    const char* error = nullptr;
    u32 t = texture_count(ctx->data, ctx->size, material_texture_walk, &error);
    if (error) return ctx->data;
    if (!h || ctx->size < k_material_size) {
        // Textures always close the list: without the hooks only they are written.
        return asset_walk_finalize_from(ctx, material_texture_walk, n > t ? n - t : 0);
    }
    MaterialPlan p;
    material_plan(h, ctx->data, &p);
    u8* blob = (u8*)ctx->data;
    u32 b = 0;
    for (u32 i = 0; i < p.desc_count && b + 3 <= n; i++, b += 3) {
        write_handle(p.desc[i].material_shader_handle, handles, b);
        write_handle(p.desc[i].variant_handle, handles, b + 1);
    }
    memset(blob + k_material_lod_fade_variant, 0, sizeof(AssetHandle));
    if (p.lod && b + 3 <= n) {
        write_handle(blob + k_material_lod_fade_variant, handles, b + 1);
        b += 3;
    }
    // Quality levels and other pipeline modes only have to be loaded: the renderer finds them by path.
    if (p.base) b += (p.lod ? 6 : 3) * p.quality_count;
    memset(blob + k_material_motion_variant, 0, sizeof(AssetHandle));
    if (b + 3 + 3 * p.extra_items + t == n) {
        write_handle(blob + k_material_motion_variant, handles, b + 1);
        b += 3;
    }
    b += 3 * p.extra_items;
    // Textures close the list. Modes switched between the two steps make the plan expect fewer
    // variants than were listed: the textures still take the last handles, never a variant's.
    u32 last = n > t ? n - t : 0;
    return asset_walk_finalize_from(ctx, material_texture_walk, b > last ? b : last);
}

// Shader items a particle material lists: 0 without a source (or without the hooks), else the
// material shader, simulation, render and source items, and the two fog shaders with fog.
static u32 particle_shader_items(const AssetMaterialHooks* h, const ParticleMaterialBlobAsset* m, const char* source) {
    if (!h || !source) return 0;
    return read_u32(m, offsetof(ParticleMaterialBlobAsset, fog)) ? 6 : 4;
}

AssetDepList* particle_material_deps(AssetDepList* out, const void* blob, u32 size, u32, Allocator* scratch) {
    *out = {};
    if (size < sizeof(ParticleMaterialBlobAsset)) {
        out->error = "the blob is shorter than a ParticleMaterialBlobAsset";
        return out;
    }
    const ParticleMaterialBlobAsset* m = (const ParticleMaterialBlobAsset*)blob;
    const AssetMaterialHooks* h = asset_material_hooks_get();
    const char* source = asset_ref_path(blob, size, &m->source.path, &out->error);
    if (out->error) return out;
    u32 s = particle_shader_items(h, m, source);
    AssetDep items[6];
    if (s) {
        const char* stem = source_stem(source, scratch);
        AssetRendererModes modes = {};
        if (h->modes && h->renderer) h->modes(h->renderer, &modes);
        const char* list[ASSET_MATERIAL_DEFINE_ROOM];
        u32 count = h->add_multiview(list, 0, modes.view_count > 1, scratch);
        u64 key = h->hash_keywords(list, count);
        if (!stem) {
            out->error = "out of memory for the dependency list";
            return out;
        }
        items[0] = {material_shader_path(stem, scratch), 0};
        items[1] = {h->shader_asset_path(string_fmt(scratch, "%_cs", FMT_ARGS(stem)).value, 0, scratch), 0};
        items[2] = {h->shader_asset_path(stem, key, scratch), 0};
        items[3] = {source, 0};
        if (s == 6) {
            const char* base = key ? string_fmt(scratch, "%_%", FMT_ARGS(stem, fmt_arg_hex(key))).value : stem;
            items[4] = {h->shader_asset_path(string_fmt(scratch, "%_fog", FMT_ARGS(base)).value, 0, scratch), 0};
            items[5] = {h->shader_asset_path(string_fmt(scratch, "%_fog_clouds", FMT_ARGS(base)).value, 0, scratch), 0};
        }
    }
    return asset_walk_deps_after(out, blob, size, scratch, particle_texture_walk, items, s);
}

void* particle_material_finalize(AssetFinalizeCtx* ctx) {
    const AssetHandle* handles = ctx->dep_handles;
    u32 n = handles ? ctx->dep_count : 0;
    if (ctx->size < sizeof(ParticleMaterialBlobAsset)) return ctx->data;
    ParticleMaterialBlobAsset* m = (ParticleMaterialBlobAsset*)ctx->data;
    const char* error = nullptr;
    const char* source = asset_ref_path(ctx->data, ctx->size, &m->source.path, &error);
    u32 s = particle_shader_items(asset_material_hooks_get(), m, source);
    if (s == 0) {
        // Textures close the list: a list made while the hooks were in place still lands right.
        u32 t = texture_count(ctx->data, ctx->size, particle_texture_walk, &error);
        return asset_walk_finalize_from(ctx, particle_texture_walk, n > t ? n - t : 0);
    }
    if (n < s) return asset_walk_finalize_from(ctx, particle_texture_walk, 0);
    // Handle 3, the source, is only needed loaded.
    m->material_shader_handle = handles[0];
    m->sim_variant_handle = handles[1];
    m->render_variant_handle = handles[2];
    if (s == 6) {
        m->fog_variant_handle = handles[4];
        m->fog_clouds_variant_handle = handles[5];
    }
    return asset_walk_finalize_from(ctx, particle_texture_walk, s);
}
