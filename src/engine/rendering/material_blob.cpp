// Cooked material readers, define lists and variant choice (see material_blob.h).
#include "engine/rendering/material_blob.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/fmt.h"
#include "os/os_log.h"
#include "lib/string_builder.h"

// These two names are hashed and compared with the type hash in a blob's header, so their spelling
// is part of the data format: changing one makes material_blob_check or material_shader_blob_check
// refuse the blobs cooked under the old name.
#define MATERIAL_BLOB_TYPE_NAME "MaterialBlobAsset"
#define MATERIAL_SHADER_BLOB_TYPE_NAME "MaterialShaderBlobAsset"

// ---- Checks of bytes from outside ----

namespace {

// One check run: the bytes, the path for the message and the first fault (later ones are not
// reported, the blob is refused whole).
struct BlobCheck {
    const void* bytes;
    u64 size;
    const char* path;
    // Opens the log message, to tell a material from a material shader.
    const char* kind;
    // Starts true and is not set back once false. The loops of the checks test it, so they end at
    // the first fault.
    bool ok;
};

// The result is false in each case, so a caller can report and return in one statement. Only the
// first call of a run logs, because ok is still true then.
bool check_fail(BlobCheck* c, const char* field, const char* reason) {
    if (c->ok) QV_LOG_ERROR("rendering", "% %: %: %; refused", c->kind, c->path, field, reason);
    c->ok = false;
    return false;
}

bool check_string(BlobCheck* c, const StringBlob* s, const char* field) {
    const char* error = nullptr;
    u32 len = 0;
    // A fault needs both a false result and an error text. A string turned down without an error
    // text is accepted.
    if (!blob_string_checked(c->bytes, c->size, s, &len, &error) && error) return check_fail(c, field, error);
    return true;
}

// Checks that an array lies inside the bytes and stays within max_count. On a fault the count is
// set to zero, so the caller's loop over the items does not run and the null pointer is not
// followed.
const void* check_array(BlobCheck* c, const BlobPtr* p, u32 type_size, const char* type_name, u32 max_count,
                        const char* field, u32* count) {
    const char* error = nullptr;
    const void* items = blob_array_checked(c->bytes, c->size, p, type_size, type_name, count, &error);
    // The error text decides, not the pointer: a null result without an error is handed on to the
    // caller.
    if (error) {
        check_fail(c, field, error);
        *count = 0;
        return nullptr;
    }
    // A caller that wants no limit passes 0xFFFFFFFF, which no u32 count can exceed.
    if (*count > max_count) {
        char reason[96];
        fmt_buf(reason, sizeof reason, "% entries, at most %", FMT_ARGS(*count, max_count));
        check_fail(c, field, reason);
        *count = 0;
        return nullptr;
    }
    return items;
}

void check_keywords(BlobCheck* c, const BlobPtr* p, const char* field) {
    u32 n = 0;
    const MaterialKeywordBlob* k = (const MaterialKeywordBlob*)check_array(
        c, p, sizeof(MaterialKeywordBlob), "MaterialKeywordBlob", MATERIAL_MAX_KEYWORDS, field, &n);
    // The value is looked at only when the name passed. The result is dropped on purpose, since a
    // fault is already kept in c->ok.
    for (u32 i = 0; i < n && c->ok; i++) check_string(c, &k[i].name, field) && check_string(c, &k[i].value, field);
}

bool check_header(BlobCheck* c, const char* type_name, u32 root_size) {
    // The size is tested before any header field is read. The upper bound keeps the cast to u32
    // below from cutting the size short.
    if (c->size < root_size || c->size > 0xFFFFFFFFull) return check_fail(c, "header", "shorter than its root record");
    if (!asset_blob_check(c->path, c->bytes, (u32)c->size)) {
        c->ok = false;
        return false;
    }
    // The header is copied into a local, so reading it does not depend on how the bytes are
    // aligned.
    BlobAssetHeader h;
    memcpy(&h, c->bytes, sizeof h);
    if (h.asset_type_hash != blob_type_hash(type_name)) return check_fail(c, "header", "not of this asset type");
    return true;
}

// A texture reference with a path names a TextureBlobAsset (the type its data is read as).
bool check_texture_ref(BlobCheck* c, const MaterialTextureRef* ref, const char* name) {
    // The path is checked before its length decides anything and before the reference can be
    // accepted.
    if (!check_string(c, &ref->path, "properties")) return false;
    // A reference without a path passes whatever its type hash is. When it carries a handle,
    // apply_texture compares the hash itself before it sets the texture.
    if (ref->path.len == 0 || ref->typehash == blob_type_hash("TextureBlobAsset")) return true;
    char reason[160];
    fmt_buf(reason, sizeof reason, "property '%' refers to an asset of type hash %, not a TextureBlobAsset",
            FMT_ARGS(name, ref->typehash));
    return check_fail(c, "properties", reason);
}

}  // namespace

// Checks the header, then each string and array reachable from the root record, and returns the
// given bytes as a material, or null after the first fault. Nothing is copied: the result points
// into bytes, which must live as long as the material is used. The readers further down follow the
// blob's strings and arrays without repeating these checks.
const MaterialBlobAsset* material_blob_check(const void* bytes, u64 size, const char* path) {
    BlobCheck c = {bytes, size, path, "material", true};
    if (!check_header(&c, MATERIAL_BLOB_TYPE_NAME, sizeof(MaterialBlobAsset))) return nullptr;
    const MaterialBlobAsset* m = (const MaterialBlobAsset*)bytes;
    check_string(&c, &m->shader_source.path, "shader_source");
    check_keywords(&c, &m->keywords, "keywords");
    u32 n = 0;
    const MaterialPropertyBlob* props = (const MaterialPropertyBlob*)check_array(
        &c, &m->properties, sizeof(MaterialPropertyBlob), "MaterialPropertyBlob", MATERIAL_MAX_PROPERTIES,
        "properties", &n);
    for (u32 i = 0; i < n && c.ok; i++) {
        // The name has to pass first, since the messages below print it.
        if (!check_string(&c, &props[i].name, "properties")) break;
        const char* name = blob_string_text(&props[i].name);
        // MAT_PROP_UINT is the highest type accepted, so a type numbered after it needs this bound
        // raised, here and in material_shader_blob_check. Passing does not mean that a value can
        // be applied: a render target property is valid here, but
        // renderer_material_apply_asset_properties logs and drops it.
        if (props[i].type > MAT_PROP_UINT) {
            char reason[96];
            fmt_buf(reason, sizeof reason, "property '%' has unknown type %", FMT_ARGS(name, props[i].type));
            check_fail(&c, "properties", reason);
        } else if (props[i].type == MAT_PROP_TEXTURE) {
            check_texture_ref(&c, &props[i].texture, name);
        } else if (props[i].type == MAT_PROP_RENDER_TARGET) {
            check_texture_ref(&c, &props[i].rt, name);
        }
    }
    const MaterialPassBlob* passes = (const MaterialPassBlob*)check_array(
        &c, &m->passes, sizeof(MaterialPassBlob), "MaterialPassBlob", MATERIAL_MAX_PASSES, "passes", &n);
    for (u32 i = 0; i < n && c.ok; i++) {
        // The keywords of a pass are checked only once its source string has passed.
        if (check_string(&c, &passes[i].source, "passes")) check_keywords(&c, &passes[i].keywords, "passes");
    }
    // Drops past the 32nd are reported by the quality-drop validation and never applied; the
    // array only has to lie inside the bytes.
    const MaterialQualityDropBlob* drops = (const MaterialQualityDropBlob*)check_array(
        &c, &m->quality_drops, sizeof(MaterialQualityDropBlob), "MaterialQualityDropBlob", 0xFFFFFFFFu,
        "quality_drops", &n);
    for (u32 i = 0; i < n && c.ok; i++) check_string(&c, &drops[i].keyword, "quality_drops");
    return c.ok ? m : nullptr;
}

// The same scheme as material_blob_check for the shader's property table: the result points into
// bytes, and any fault refuses the whole blob.
const MaterialShaderBlobAsset* material_shader_blob_check(const void* bytes, u64 size, const char* path) {
    BlobCheck c = {bytes, size, path, "material shader", true};
    if (!check_header(&c, MATERIAL_SHADER_BLOB_TYPE_NAME, sizeof(MaterialShaderBlobAsset))) return nullptr;
    const MaterialShaderBlobAsset* s = (const MaterialShaderBlobAsset*)bytes;
    u32 n = 0;
    const MaterialShaderPropertyBlob* props = (const MaterialShaderPropertyBlob*)check_array(
        &c, &s->properties, sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob", MATERIAL_MAX_PROPERTIES,
        "properties", &n);
    for (u32 i = 0; i < n && c.ok; i++) {
        if (!check_string(&c, &props[i].name, "properties")) break;
        if (props[i].type > MAT_PROP_UINT) check_fail(&c, "properties", "unknown property type");
    }
    return c.ok ? s : nullptr;
}

// ---- Define lists ----

void keywords_sort(const char** list, u32 count) {
    // Insertion sort: lists are short and the order of equal entries must stay.
    for (u32 i = 1; i < count; i++) {
        const char* x = list[i];
        u32 j = i;
        // The strict comparison keeps equal entries in their order. For B, A_2, A the list becomes
        // A_2, B, A and then A, A_2, B. Order matters beyond looks: renderer_hash_keywords gives
        // different hashes for the same defines in a different order.
        while (j > 0 && strcmp(list[j - 1], x) > 0) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = x;
    }
}

// Compares whole defines, so looking for FOG does not find FOG_2.
bool material_defines_contain(const char* const* list, u32 count, const char* define) {
    for (u32 i = 0; i < count; i++) {
        if (strcmp(list[i], define) == 0) return true;
    }
    return false;
}

namespace {

// Builds "a" or "a_b" as a new string owned by the allocator. Name FOG with value 2 gives length 3
// + 1 + 1 = 5, so 6 bytes are allocated for FOG_2 and its end mark. With b_len 0 there is no
// underscore and b is not read, so it may be null.
char* define_copy(Allocator* allocator, const char* a, u32 a_len, const char* b, u32 b_len) {
    u32 len = a_len + (b_len ? 1 + b_len : 0);
    char* s = (char*)allocator->alloc(allocator->user, len + 1, 1, 0);
    memcpy(s, a, a_len);
    if (b_len) {
        s[a_len] = '_';
        memcpy(s + a_len + 1, b, b_len);
    }
    s[len] = 0;
    return s;
}

// Appends without sorting; a full list keeps its defines and says so.
u32 define_append(const char** list, u32 count, const char* define) {
    // The bound is the constant, not a parameter, so each list passed to these functions needs
    // room for MATERIAL_MAX_DEFINES entries.
    if (count >= MATERIAL_MAX_DEFINES) {
        QV_LOG_ERROR("rendering", "define list full (% defines): '%' left out", MATERIAL_MAX_DEFINES, define);
        return count;
    }
    list[count] = define;
    return count + 1;
}

// Adds a define once. If it is already listed, the count comes back unchanged and nothing is
// allocated, so calling the add functions again on the same list does no harm.
u32 define_add(const char** list, u32 count, const char* define, Allocator* allocator) {
    if (material_defines_contain(list, count, define)) return count;
    return define_append(list, count, define_copy(allocator, define, (u32)strlen(define), nullptr, 0));
}

// Unlike define_add this does not look for duplicates: a keyword that occurs twice in the material
// appears twice in the list and counts twice in the hash. A keyword with an empty name adds
// nothing.
u32 keyword_append(const MaterialKeywordBlob* k, const char** list, u32 count, Allocator* allocator) {
    if (k->name.len == 0) return count;
    return define_append(list, count,
                         define_copy(allocator, blob_string_text(&k->name), k->name.len, blob_string_text(&k->value),
                                     k->value.len));
}

}  // namespace

// Fills list from its start, replacing what was there, and sorts it. The strings come from the
// allocator and have to live as long as the list is used.
u32 material_keywords_to_defines(const MaterialKeywordBlob* keywords, u32 count, const char** list,
                                 Allocator* allocator) {
    u32 n = 0;
    for (u32 i = 0; i < count; i++) n = keyword_append(&keywords[i], list, n, allocator);
    keywords_sort(list, n);
    return n;
}

u32 material_blob_read_keywords(const MaterialBlobAsset* blob, u32 drop_mask, const char** list,
                                Allocator* allocator) {
    u32 kw_count = 0, drop_count = 0;
    const MaterialKeywordBlob* kw = material_keyword_items(&blob->keywords, &kw_count);
    // With nothing to drop, the result is the plain define list.
    if (drop_mask == 0) return material_keywords_to_defines(kw, kw_count, list, allocator);
    const MaterialQualityDropBlob* drops = material_quality_drop_items(&blob->quality_drops, &drop_count);
    // Each drop takes one bit of drop_mask, so drops beyond the limit have no bit to test, and
    // shifting by their index would leave the width of the mask.
    if (drop_count > MATERIAL_MAX_QUALITY_DROPS) drop_count = MATERIAL_MAX_QUALITY_DROPS;
    u32 n = 0;
    for (u32 i = 0; i < kw_count; i++) {
        bool dropped = false;
        for (u32 j = 0; j < drop_count && !dropped; j++) {
            // Bit j of the mask belongs to drop j, as material_blob_read_quality_drops sets it.
            // Only the keyword's name is compared, so a drop of FOG removes FOG_1 and FOG_2 alike.
            // The lengths are compared first, which keeps memcmp inside both strings.
            dropped = (drop_mask >> j & 1u) && drops[j].keyword.len == kw[i].name.len &&
                      memcmp(blob_string_text(&drops[j].keyword), blob_string_text(&kw[i].name), kw[i].name.len) == 0;
        }
        if (!dropped) n = keyword_append(&kw[i], list, n, allocator);
    }
    keywords_sort(list, n);
    return n;
}

u32 material_defines_add_mode(const char** list, u32 count, bool gbuffer, bool taau, bool view_modes,
                              Allocator* allocator) {
    // TAAU builds on the G-buffer, so asking for taau alone adds both defines.
    if (gbuffer || taau) count = define_add(list, count, "QV_RENDERER_GBUFFER", allocator);
    if (taau) count = define_add(list, count, "QV_RENDERER_TAAU", allocator);
    if (view_modes) count = define_add(list, count, "QV_RENDERER_VIEW_MODES", allocator);
    // New defines are appended at the end, so the list is sorted again before anyone hashes it.
    keywords_sort(list, count);
    return count;
}

u32 material_defines_add_alpha_coverage(const char** list, u32 count, bool gbuffer, u32 coverage_mode,
                                        Allocator* allocator) {
    // A G-buffer variant gets no coverage define whatever the mode is. These cases return with the
    // list untouched.
    if (gbuffer || coverage_mode == MATERIAL_COVERAGE_NONE) return count;
    if (coverage_mode == MATERIAL_COVERAGE_HW) count = define_add(list, count, "QV_RENDERER_ALPHA_COVERAGE_HW", allocator);
    if (coverage_mode == MATERIAL_COVERAGE_MASK) {
        count = define_add(list, count, "QV_RENDERER_ALPHA_COVERAGE_MASK", allocator);
    }
    keywords_sort(list, count);
    return count;
}

u32 material_defines_add_lod_fade(const char** list, u32 count, bool flag, Allocator* allocator) {
    if (!flag) return count;
    count = define_add(list, count, "QV_RENDERER_LOD_FADE", allocator);
    keywords_sort(list, count);
    return count;
}

u32 material_defines_add_multiview(const char** list, u32 count, bool flag, Allocator* allocator) {
    if (!flag) return count;
    count = define_add(list, count, "QV_MULTIVIEW", allocator);
    keywords_sort(list, count);
    return count;
}

// A motion variant carries the G-buffer define as well as the motion one, whichever mode the
// renderer is in.
u32 material_defines_add_motion(const char** list, u32 count, bool multiview, Allocator* allocator) {
    count = define_add(list, count, "QV_RENDERER_GBUFFER", allocator);
    count = define_add(list, count, "QV_RENDERER_MOTION", allocator);
    if (multiview) count = define_add(list, count, "QV_MULTIVIEW", allocator);
    keywords_sort(list, count);
    return count;
}

u64 renderer_hash_keywords(const char* const* list, u32 count) {
    // An empty list hashes to 0, not to the starting value below, so a variant without keywords
    // has a fixed hash of its own.
    if (count == 0) return 0;
    u64 h = 0xcbf29ce484222325ull;
    for (u32 i = 0; i < count; i++) {
        // The separator keeps the borders between defines in the hash: without it, AB, C and A, BC
        // would feed in the same bytes.
        if (i > 0) h = fnv1a64_update(h, "|", 1);
        h = fnv1a64_update(h, list[i], (u32)strlen(list[i]));
    }
    return h;
}

// ---- Readers ----

u32 material_blob_read_passes(const MaterialBlobAsset* blob, MaterialPassRef* out, u32 capacity) {
    u32 n = 0;
    // The material's own shader comes first, as an opaque pass with index -1. A material without
    // one starts directly with its extra passes.
    if (blob->shader_source.path.len > 0 && capacity > 0) {
        out[n++] = {&blob->shader_source.path,       &blob->keywords,       RENDERER_PHASE_HDR_OPAQUE, -1,
                    &blob->material_shader_handle, &blob->variant_handle};
    }
    u32 count = 0;
    const MaterialPassBlob* passes = material_pass_items(&blob->passes, &count);
    for (u32 j = 0; j < count && n < capacity; j++) {
        // An entry without a source is skipped, but j still counts it, so the index stored is the
        // place in the blob and not in out. With a base shader, an empty entry 0 and a filled
        // entry 1, out holds the indices -1 and 1. The pointers stored lead into the blob.
        if (passes[j].source.len == 0) continue;
        out[n++] = {&passes[j].source,   &passes[j].keywords,           passes[j].phase,
                    (i32)j,              passes[j].material_shader_handle, passes[j].variant_handle};
    }
    return n;
}

u32 material_blob_read_quality_drops(const MaterialBlobAsset* blob, u32 level) {
    u32 count = 0;
    const MaterialQualityDropBlob* drops = material_quality_drop_items(&blob->quality_drops, &count);
    u32 mask = 0;
    for (u32 j = 0; j < count && j < MATERIAL_MAX_QUALITY_DROPS; j++) {
        // A drop applies at the levels below its own bound. With bounds 1 and 3, level 0 gives
        // mask 3, levels 1 and 2 give mask 2, and level 3 gives 0.
        if (level < drops[j].below) mask |= 1u << j;
    }
    return mask;
}

// Tells which of the levels 0 to 2 need a define list of their own: a bit is set where the level
// drops something and its set differs from that of the level before. With bounds 1 and 3 the masks
// are 3, 2, 2, so the result is 3: level 2 drops the same keywords as level 1.
u32 material_blob_quality_drop_mask(const MaterialBlobAsset* blob) {
    u32 levels = 0, previous = 0;
    for (u32 level = 0; level < 3; level++) {
        u32 mask = material_blob_read_quality_drops(blob, level);
        if (mask != 0 && mask != previous) levels |= 1u << level;
        previous = mask;
    }
    return levels;
}

void material_desc_read_properties(MaterialDesc* desc, const MaterialShaderBlobAsset* shader) {
    desc->material_data_size = shader->material_data_size;
    u32 count = 0;
    const MaterialShaderPropertyBlob* props = material_shader_property_items(&shader->properties, &count);
    // The shader check refuses more; a blob that skipped it still cannot overrun the table.
    if (count > MATERIAL_MAX_PROPERTIES) count = MATERIAL_MAX_PROPERTIES;
    for (u32 i = 0; i < count; i++) {
        MaterialPropertyDesc* p = &desc->properties[i];
        *p = {};
        // The name is not copied; it points into the shader blob, which has to outlive the
        // description.
        p->name = blob_string_text(&props[i].name);
        p->type = props[i].type;
        p->offset = props[i].offset;
        p->default_texture = props[i].default_texture;
        p->array_count = props[i].array_count;
        p->texture_kind = props[i].texture_kind;
    }
    desc->property_count = count;
}

// All passes read one shared block of material data, so each property of the pass must sit in the
// base shader at the same offset and with the same number of words. Types may differ if the sizes
// agree, and the base may have properties the pass lacks. The search stops at the first
// difference; mismatch may be null when only the answer is wanted.
bool material_shader_layout_compare(const MaterialShaderBlobAsset* base, const MaterialShaderBlobAsset* pass,
                                    MaterialLayoutMismatch* mismatch) {
    u32 base_count = 0, pass_count = 0;
    const MaterialShaderPropertyBlob* b = material_shader_property_items(&base->properties, &base_count);
    const MaterialShaderPropertyBlob* p = material_shader_property_items(&pass->properties, &pass_count);
    for (u32 i = 0; i < pass_count; i++) {
        const MaterialShaderPropertyBlob* found = nullptr;
        for (u32 k = 0; k < base_count && !found; k++) {
            if (b[k].name.len == p[i].name.len &&
                memcmp(blob_string_text(&b[k].name), blob_string_text(&p[i].name), p[i].name.len) == 0) {
                found = &b[k];
            }
        }
        u32 pass_words = material_prop_words(p[i].type, p[i].array_count);
        // A property the base does not have gets zero words, and in the mismatch record its base
        // offset is 0 too. Only the last field tells this apart from a property that really lies
        // at offset 0.
        u32 base_words = found ? material_prop_words(found->type, found->array_count) : 0;
        if (found && found->offset == p[i].offset && base_words == pass_words) continue;
        if (mismatch) {
            *mismatch = {blob_string_text(&p[i].name), found ? (u32)found->offset : 0u, p[i].offset, base_words,
                         pass_words, found ? 0u : 1u};
        }
        return false;
    }
    return true;
}

bool material_pass_layout_ok(const char* path, const char* pass_source, const MaterialShaderBlobAsset* base,
                             const MaterialShaderBlobAsset* pass) {
    MaterialLayoutMismatch m = {};
    if (material_shader_layout_compare(base, pass, &m)) return true;
    // The base offset and size mean something only when the property exists in the base shader, so
    // a missing one gets a message without them.
    if (m.missing) {
        QV_LOG_ERROR("rendering",
                     "material '%': pass shader '%' declares @material property '%' the base shader does not have — "
                     "all passes share one data slice",
                     path, pass_source, m.name);
    } else {
        QV_LOG_ERROR("rendering",
                     "material '%': pass shader '%' @material property '%' is at u32 offset % (% u32s) but the base "
                     "shader has it at % (% u32s) — layouts must match, all passes share one slice",
                     path, pass_source, m.name, m.pass_offset, m.pass_words, m.base_offset, m.base_words);
    }
    return false;
}

bool material_blob_wants_alpha_coverage(const MaterialBlobAsset* blob) {
    return material_alpha_coverage_active(blob) != 0;
}

bool material_blob_wants_lod_fade(const MaterialBlobAsset* blob) {
    return material_lod_fade_active(blob) != 0;
}

bool material_blob_texture_ready(AssetSystem* assets, const BlobAssetRef* ref) {
    u64 handle;
    memcpy(&handle, &ref->handle, sizeof handle);
    // The stored handle is preferred and the path is the fallback, as in apply_texture. A
    // reference with neither is not ready here, while apply_texture treats it as done and keeps
    // the default.
    if (handle == 0) {
        if (ref->path.len == 0) return false;
        // A lookup, not a request: a texture not loaded yet is simply not ready.
        handle = asset_find_handle_by_path(assets, blob_string_text(&ref->path));
    }
    return handle != 0 && asset_is_ready(assets, handle);
}

// ---- Variant choice ----

const ShaderVariantBlobAsset* material_variant_for_mode(const RendererState* renderer, const MaterialVariantSet* set) {
    u32 mode = renderer->render_mode;
    // With two or more views only the multiview variants count: the view_modes setting is not
    // looked at, and a missing multiview variant gives null instead of the single-view one.
    if (renderer->view_count >= 2) {
        if (mode == QV_RENDERER_MODE_GBUFFER) return set->gbuffer_multiview;
        if (mode == QV_RENDERER_MODE_TAAU) return set->taau_multiview;
        return set->forward_multiview;
    }
    const ShaderVariantBlobAsset* base = set->forward;
    const ShaderVariantBlobAsset* view_modes = set->forward_view_modes;
    if (mode == QV_RENDERER_MODE_GBUFFER) base = set->gbuffer, view_modes = set->gbuffer_view_modes;
    if (mode == QV_RENDERER_MODE_TAAU) base = set->taau, view_modes = set->taau_view_modes;
    // The view-modes variant is used only if it is switched on and present; otherwise the plain
    // variant of the same mode stands in. A mode that is neither G-buffer nor TAAU uses the
    // forward pair.
    return renderer->view_modes && view_modes ? view_modes : base;
}

void material_desc_set_shader(const RendererState* renderer, MaterialDesc* desc, const MaterialVariantSet* set,
                              const char* name) {
    bool multiview = renderer->view_count >= 2;
    // The motion variant is set before the test below, so it is filled in even when there is no
    // variant for the current mode and the rest of the description stays as it was.
    if (renderer->motion_vectors) desc->motion_variant = multiview ? set->motion_multiview : set->motion;
    const ShaderVariantBlobAsset* variant = material_variant_for_mode(renderer, set);
    if (!variant) return;
    // The culling and depth settings already in the description are carried into the new pipeline
    // through this record, so they have to be set before this function is called.
    ShaderPipelineStateBlob state = {};
    state.cull_mode = (u8)desc->pipeline.cull_mode;
    state.depth_test = desc->pipeline.depth_test;
    state.depth_write = desc->pipeline.depth_write;
    // The depth comparison is not among the values put into state, so it is saved around the call
    // that writes the pipeline and put back afterwards.
    u32 depth_compare = desc->pipeline.depth_compare;
    shader_variant_to_pipeline_desc(variant, name, &state, &desc->pipeline);
    desc->pipeline.depth_compare = depth_compare;
    // True in TAAU mode too, since that mode also draws with a G-buffer variant; is_taau tells the
    // two apart.
    desc->is_gbuffer = renderer->render_mode != QV_RENDERER_MODE_FORWARD;
    desc->is_taau = renderer->render_mode == QV_RENDERER_MODE_TAAU;
    // All three entries are written, with null where the set has no variant.
    // renderer_material_load_mode_variants fills entries of the same table, so it has to run after
    // this or its results are lost.
    desc->mode_variants[QV_RENDERER_MODE_FORWARD] = multiview ? set->forward_multiview : set->forward;
    desc->mode_variants[QV_RENDERER_MODE_GBUFFER] = multiview ? set->gbuffer_multiview : set->gbuffer;
    desc->mode_variants[QV_RENDERER_MODE_TAAU] = multiview ? set->taau_multiview : set->taau;
}

void material_desc_set_shader_variants(const RendererState* renderer, MaterialDesc* desc,
                                       const ShaderVariantBlobAsset* gbuffer, const ShaderVariantBlobAsset* taau,
                                       const ShaderVariantBlobAsset* gbuffer_multiview,
                                       const ShaderVariantBlobAsset* taau_multiview, const char* name) {
    // The forward, view-modes and motion variants stay null. In forward mode
    // material_desc_set_shader therefore finds no variant and leaves the pipeline and
    // mode_variants alone.
    MaterialVariantSet set = {};
    set.gbuffer = gbuffer;
    set.taau = taau;
    set.gbuffer_multiview = gbuffer_multiview;
    set.taau_multiview = taau_multiview;
    material_desc_set_shader(renderer, desc, &set, name);
}
