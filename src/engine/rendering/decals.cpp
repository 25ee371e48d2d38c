// decals.cpp: decal records, the texture rules and table, the visible list and the GPU record
// packing; the GPU objects and binning are in decals_gpu.cpp.
#include "engine/rendering/decals.h"

#include <math.h>
#include <string.h>

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/rendering/material.h"
#include "engine/rendering/mesh_pack.h"
#include "lib/image/ktx.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps decal records and turns them into a per-view visible list and packed GPU records. Create
// and set first check the three textures without changing the table, then resolve them to table
// indices, so a decal refused by the check leaves no entry behind. The first texture taken fixes
// the size, mip count and format that later ones must match. Culling rebuilds the visible list
// from the dense record array, sorted by a key of priority and creation serial. The packing and
// look-rotation helpers at the end hold no state of their own.
#define TAG "rendering"

static const char* k_no_assets =
    "decals: a decal declares a texture but the renderer was given no AssetSystem (RendererInitDesc.assets)";

// Number of significant bits, which for a texture size is also the length of its full mip chain:
// 256 gives 9 (256 down to 1), and 0 gives 0.
static u32 bit_length(u32 v) {
    u32 n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

// Maps an sRGB format to its linear twin so both compare as one format. Unlisted formats come back
// unchanged and therefore count as not sRGB, because the normal/ORM check detects sRGB by the
// result differing from the input. Supporting another sRGB format needs a case here.
u32 decal_linear_format(u32 f) {
    switch (f) {
        case 36493:
            return 36492;  // BC7 sRGB
        case 37497:
            return 37496;  // ETC2 RGBA8 sRGB
        case 37840:
            return 37808;  // ASTC 4x4 sRGB
        default:
            return f;
    }
}

// Only the upper 32 bits decide, so an id with a zero upper half means an empty texture slot
// whatever its lower half holds.
static bool decal_has_texture(u64 asset) {
    return asset >> 32 != 0;
}

static i32 decal_texture_find(const DecalSystem* s, u64 asset) {
    for (u32 i = 0; i < s->texture_count; i++)
        if (s->textures[i].asset == asset) return (i32)i;
    return -1;
}

// The texture's bytes (its cooked KTX payload), or null when the asset has none.
static const u8* decal_texture_payload(AssetSystem* assets, u64 asset, u32* size, const TextureBlobAsset** blob) {
    *size = 0;
    auto* t = (const TextureBlobAsset*)asset_get_blob(assets, asset);
    *blob = t;
    if (!t) return nullptr;
    // The image can be a separate asset with its own load state, so a ready texture blob does not
    // mean its bytes are there yet. A zero handle skips this test.
    if (t->image.handle && !asset_is_ready(assets, t->image.handle)) return nullptr;
    return (const u8*)asset_ref_bytes(assets, &t->image, size);
}

// Validates one file against `rules` and, only on success, writes its size and linear format back,
// so the first accepted texture sets the rules for the next. A zero size or format means not fixed
// yet. On refusal both `rules` and `out` stay untouched.
bool decal_texture_check_file(const void* bytes, u32 size, u32 slot, const char* path, DecalTextureRules* rules,
                              KtxFile* out) {
    KtxFile file = {};
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    Allocator ta;
    arena_allocator(&ta, temp);
    bool ktx = bytes && size && ktx_read(bytes, size, &file, &ta);
    temp_scope_end(scope);
    // The level array was allocated from the temp arena whose scope has just ended; clearing the
    // pointer keeps it from leaving the function through `out`. The fields used below are plain
    // values held in `file`.
    file.levels = nullptr;
    if (!ktx) {
        QV_LOG_ERROR(TAG, "decals: texture '%' is not a cooked KTX texture; the decal is not drawn", path);
        return false;
    }
    // With no size fixed yet the file is compared with its own width, so only squareness is tested
    // on that side. A 512x512 file then passes and makes 512 the rule.
    u32 want = rules->size ? rules->size : file.pixel_width;
    if (file.pixel_width != file.pixel_height || file.pixel_width != want || file.faces != 1 ||
        file.array_elements > 1 || file.pixel_depth > 1) {
        QV_LOG_ERROR(TAG,
                     "decals: texture '%' is %x% but the decals use %x%; decal textures are square and all one size",
                     path, file.pixel_width, file.pixel_height, want, want);
        return false;
    }
    // A 512-texel texture needs bit_length(512) = 10 levels; both shorter and longer chains are
    // refused.
    u32 mips = bit_length(want);
    if (file.level_count != mips) {
        QV_LOG_ERROR(TAG, "decals: texture '%' has % mips, a %-texel decal needs its full chain of %", path,
                     file.level_count, want, mips);
        return false;
    }
    u32 linear = decal_linear_format(file.gl_internal_format);
    if (rules->format && linear != rules->format) {
        QV_LOG_ERROR(TAG, "decals: texture '%' is % but the decals use %; every decal texture is cooked TEX_FORMAT_BC7",
                     path, ktx_format_name(linear), ktx_format_name(rules->format));
        return false;
    }
    // Slot 0 is albedo and may be sRGB. Slots 1 and 2 carry data, not colour, and an sRGB view
    // would bend their values when sampled.
    if (slot > 0 && linear != file.gl_internal_format) {
        QV_LOG_ERROR(TAG, "decals: texture '%' is sRGB but used as a normal or ORM map; cook it with is_srgb false",
                     path);
        return false;
    }
    rules->size = want;
    rules->format = linear;
    if (out) *out = file;
    return true;
}

// The rules for an asset's payload (decal_texture_check_file).
static bool decal_texture_rules(AssetSystem* assets, u64 asset, u32 slot, DecalTextureRules* rules, KtxFile* out) {
    u32 size = 0;
    const TextureBlobAsset* blob = nullptr;
    const u8* bytes = decal_texture_payload(assets, asset, &size, &blob);
    return decal_texture_check_file(bytes, size, slot, asset_get_path(assets, asset), rules, out);
}

// Tests all three slots without touching the table. A failure returns at once, while a pending
// texture only lowers the result, so a later slot that fails still wins over pending.
u32 decal_system_check_textures(DecalSystem* s, const RendererDecalDesc* d) {
    const u64 assets[3] = {d->albedo, d->normal, d->orm};
    // A local copy, so textures of the same decal are also held to each other before anything is
    // committed. With an empty table, a 512 albedo sets the rule and a 256 normal map is then
    // refused.
    DecalTextureRules rules = {s->texture_size, s->texture_format};
    u32 result = DECAL_TEXTURES_READY, fresh = 0;
    for (u32 i = 0; i < 3; i++) {
        u64 a = assets[i];
        if (!decal_has_texture(a)) continue;
        if (!s->assets) {
            QV_LOG_ERROR(TAG, "%", k_no_assets);
            return DECAL_TEXTURES_FAILED;
        }
        u32 state = asset_get_state(s->assets, a);
        if (state == ASSET_STATE_FAILED) {
            QV_LOG_ERROR(TAG, "decals: texture '%' failed to load; the decal is not drawn",
                         asset_get_path(s->assets, a));
            return DECAL_TEXTURES_FAILED;
        }
        if (state != ASSET_STATE_READY) {
            result = DECAL_TEXTURES_PENDING;
            continue;
        }
        i32 found = decal_texture_find(s, a);
        if (found >= 0) {
            // A texture already in the table skips the file check, so the sRGB rule for normal and
            // ORM slots is applied here from the flag stored with the entry.
            if (i > 0 && s->textures[found].is_srgb) {
                QV_LOG_ERROR(TAG,
                             "decals: texture '%' is sRGB but used as a normal or ORM map; cook it with is_srgb false",
                             asset_get_path(s->assets, a));
                return DECAL_TEXTURES_FAILED;
            }
            continue;
        }
        if (!decal_texture_rules(s->assets, a, i, &rules, nullptr)) return DECAL_TEXTURES_FAILED;
        // A texture named in two slots of one decal takes one entry.
        bool again = false;
        for (u32 j = 0; j < i; j++) again |= assets[j] == a;
        if (!again) fresh++;
        // Counts entries this decal would add on top of the table, so a decal that cannot fit is
        // refused before its first texture is made.
        if (fresh + s->texture_count > DECAL_MAX_TEXTURES) {
            QV_LOG_ERROR(TAG, "decals: texture '%' would exceed % distinct decal textures",
                         asset_get_path(s->assets, a), DECAL_MAX_TEXTURES);
            return DECAL_TEXTURES_FAILED;
        }
    }
    return result;
}

// The table index of a texture that passed the check, appending it when new; -1 when the GPU
// texture could not be made.
static i32 decal_texture_resolve(DecalSystem* s, u64 asset) {
    i32 found = decal_texture_find(s, asset);
    if (found >= 0) return found;
    DecalTextureRules rules = {s->texture_size, s->texture_format};
    KtxFile file = {};
    // Slot 0 is passed because the sRGB rule for the real slot was enforced by the earlier check;
    // this call is needed for the file header and the size and format to commit.
    if (!decal_texture_rules(s->assets, asset, 0, &rules, &file)) return -1;
    u32 size = 0;
    const TextureBlobAsset* blob = nullptr;
    const u8* bytes = decal_texture_payload(s->assets, asset, &size, &blob);
    GpuTextureDesc td = {};
    td.data = bytes;
    td.size = size;
    td.srgb = blob->is_srgb;
    GpuTexture tex = gpu_make_texture(&td);
    if (!tex) {
        QV_LOG_ERROR(TAG, "decals: texture '%' could not be created", asset_get_path(s->assets, asset));
        return -1;
    }
    // Committed only once the GPU texture exists, so a failed creation does not bind later decals
    // to the size of a texture that never entered the table.
    if (!s->texture_size) {
        s->texture_size = rules.size;
        s->mip_count = bit_length(rules.size);
        s->texture_format = rules.format;
    }
    u32 n = s->texture_count;
    // The flag compares the file's format with its linear twin; decal_system_check_textures reads
    // it when the texture is reused in another slot.
    s->textures[n] = {asset, tex, (u8)(file.gl_internal_format != rules.format)};
    u32 srv = gpu_get_texture_srv_index(tex);
    // Word n of the image index holds the SRV index of table entry n, so the two arrays must grow
    // in step. The index stored in a decal is n, not the SRV index.
    if (auto* words = (u32*)gpu_staged_buffer_ptr(&s->image_index)) words[n] = srv;
    gpu_staged_buffer_mark_dirty(&s->image_index, n, 1);
    s->texture_count++;
    return (i32)n;
}

// Checks, then resolves the three textures into `indices`; false (logged) when refused.
static bool decal_textures_take(DecalSystem* s, const RendererDecalDesc* d, const char* op, u16 indices[3]) {
    u32 check = decal_system_check_textures(s, d);
    if (check == DECAL_TEXTURES_PENDING) {
        QV_LOG_ERROR(TAG, "%: a decal texture is still loading; the decal is refused (wait for DECAL_TEXTURES_READY)",
                     op);
        return false;
    }
    if (check != DECAL_TEXTURES_READY) return false;
    const u64 assets[3] = {d->albedo, d->normal, d->orm};
    for (u32 i = 0; i < 3; i++) {
        // Set before the empty-slot test, so a slot without a texture holds DECAL_TEXTURE_NONE
        // rather than an uninitialised value.
        indices[i] = DECAL_TEXTURE_NONE;
        if (!decal_has_texture(assets[i])) continue;
        i32 index = decal_texture_resolve(s, assets[i]);
        // Textures resolved earlier in this loop stay in the table; a later attempt finds them
        // there instead of creating them again.
        if (index < 0) return false;
        indices[i] = (u16)index;
    }
    return true;
}

// Returns the new handle, or 0 when the textures are refused. A full array and empty layers are
// assertions, so the caller must rule them out beforehand.
u64 decal_system_create(DecalSystem* s, const RendererDecalDesc* d) {
    HandleArray* a = &s->decals;
    QV_ASSERTF(handle_array_has_room(a), "decals: count exceeds max_decals (%)", s->max_decals);
    QV_ASSERTF(d->layers != 0, "decals: create with empty layers — use DECAL_LAYERS_ALL");
    DecalRecord rec = {};
    rec.desc = *d;
    rec.visible = 1;
    if (!decal_textures_take(s, d, "renderer_create_decal", rec.texture_index)) return 0;
    // Taken after the textures are accepted, so a refused decal uses up no serial. The serial
    // feeds the sort key and is not changed by a later set.
    rec.serial = s->serial_counter++;
    return handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head, a->capacity,
                            &rec, sizeof rec);
}

DecalRecord* decal_system_get(DecalSystem* s, u64 decal) {
    HandleArray* a = &s->decals;
    return (DecalRecord*)handle_array_get(a->slots, a->items, decal, a->slot_count, sizeof(DecalRecord));
}

// All or nothing: when new textures are refused, the old description stays whole, including fields
// unrelated to textures. Visibility and serial survive a successful set. A handle that is not live
// is ignored.
void decal_system_set(DecalSystem* s, u64 decal, const RendererDecalDesc* d) {
    DecalRecord* rec = decal_system_get(s, decal);
    if (!rec) return;
    QV_ASSERTF(d->layers != 0, "decals: set with empty layers — use DECAL_LAYERS_ALL");
    bool changed = rec->desc.albedo != d->albedo || rec->desc.normal != d->normal || rec->desc.orm != d->orm;
    u16 indices[3];
    // Unchanged textures skip the check entirely, so moving or recolouring a decal each frame
    // costs no table lookups. `indices` is filled only on this path and copied under the same
    // condition below.
    if (changed && !decal_textures_take(s, d, "renderer_set_decal", indices)) return;
    rec->desc = *d;
    if (changed) memcpy(rec->texture_index, indices, sizeof indices);
}

void decal_system_set_visible(DecalSystem* s, u64 decal, i32 visible) {
    if (DecalRecord* rec = decal_system_get(s, decal)) rec->visible = (u32)visible;
}

// Removes the record alone. Its textures keep their table entries, since other decals may hold the
// same indices.
void decal_system_remove(DecalSystem* s, u64 decal) {
    HandleArray* a = &s->decals;
    handle_array_remove(a->slots, a->items, a->dense_to_slot, &a->count, &a->free_head, a->slot_count,
                        sizeof(DecalRecord), decal);
}

// ---- Visible list ----

u32 decal_system_cull(DecalSystem* s, const Camera* camera) {
    // Cleared before the early return, so a null camera or an empty array leaves no list from the
    // previous call.
    s->visible_count = 0;
    s->words = 0;
    HandleArray* a = &s->decals;
    if (!camera || !a->count) return 0;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    // Twice the count, because the upper half of each array is the scratch space handed to the
    // radix sort.
    u64* keys = arena_push_array(temp, u64, (u64)a->count * 2);
    u32* values = arena_push_array(temp, u32, (u64)a->count * 2);
    const auto* items = (const DecalRecord*)a->items;
    const f32(*planes)[4] = camera->frustum.planes;
    u32 n = 0;
    for (u32 i = 0; i < a->count; i++) {
        const DecalRecord* rec = &items[i];
        const RendererDecalDesc* d = &rec->desc;
        if (!rec->visible) continue;
        // A zero view mask means the decal shows in every view; otherwise one shared bit is
        // enough.
        if (d->view_mask && !(d->view_mask & s->view_layer_mask)) continue;
        // Radius of the sphere around the box, half its diagonal, which holds for any rotation.
        // Size 2, 4, 4 gives sqrt(36 x 0.25) = 3.
        f32 r = sqrtf((d->size[0] * d->size[0] + d->size[1] * d->size[1] + d->size[2] * d->size[2]) * 0.25f);
        bool inside = true;
        for (u32 p = 0; p < 6 && inside; p++)
            inside = planes[p][0] * d->position[0] + planes[p][1] * d->position[1] + planes[p][2] * d->position[2] +
                         planes[p][3] >=
                     -r;
        if (!inside) continue;
        keys[n] = decal_sort_key(d->priority, rec->serial);
        values[n] = i;
        n++;
    }
    // Keys are unique, so the stable sort's order is the key order alone.
    RadixSortDesc rd = {0, 40, 0, 0};
    RadixSortResult sorted;
    radix_sort_auto_u64(&sorted, keys, values, keys + a->count, values + a->count, n, &rd);
    // The sorted values are indices into the dense array; they become handles here, before the
    // temp scope ends and frees the arrays.
    for (u32 k = 0; k < n; k++) s->visible[k] = handle_array_handle_at(a, sorted.values[k]);
    temp_scope_end(scope);
    s->visible_count = n;
    // 32-bit words needed for one bit per visible decal, rounded up: 33 decals take 2 words.
    s->words = (n + 31) / 32;
    return n;
}

// ---- Packing ----

// Widened so the shifts below stay unsigned; a NaN packs as 0.
static u32 unorm8(f32 v) {
    return float_to_unorm8(v);
}

// Builds the world-to-box transform and packs the remaining fields into a few words. The scales
// and bit positions used here are a contract with whatever unpacks the record.
void decal_gpu_record_pack(const DecalRecord* rec, DecalGpuRecord* out) {
    const RendererDecalDesc* d = &rec->desc;
    f32 x = d->rotation[0], y = d->rotation[1], z = d->rotation[2], w = d->rotation[3];
    f32 len = sqrtf(x * x + y * y + z * z + w * w);
    f32 axes[3][3] = {};
    // Normalising first lets callers pass a quaternion of any non-zero length. Each row of `m` is
    // one box axis in world space, that is, a column of the rotation matrix.
    if (len > 0.0f) {
        x /= len, y /= len, z /= len, w /= len;
        const f32 m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                             {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                             {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
        memcpy(axes, m, sizeof axes);
    }
    for (u32 k = 0; k < 3; k++) {
        f32 h = d->size[k] * 0.5f;
        // Keeps the division below finite for a box with no thickness along an axis.
        if (fabsf(h) < 1e-6f) h = 1e-6f;
        f32* row = out->rows[k];
        // Dividing by the half size makes the box span -1 to 1 on each axis. With size 4 the half
        // size is 2, so a point 2 units from the centre along that axis maps to 1.
        for (u32 c = 0; c < 3; c++) row[c] = axes[k][c] / h;
        // Moves the decal's position to the origin, so the box centre gives 0 in every row.
        row[3] = -(row[0] * d->position[0] + row[1] * d->position[1] + row[2] * d->position[2]);
    }
    const u16* t = rec->texture_index;
    // Holds the low 8 bits of each index; the next 5 go to indices_high, 13 bits in total. Index
    // 300 is stored as 44 here and 1 there. The top byte keeps only the low 8 bits of the layers.
    out->indices_low = (t[0] & 0xFFu) | (t[1] & 0xFFu) << 8 | (t[2] & 0xFFu) << 16 | (u32)d->layers << 24;
    // Colour is converted to linear before quantising; alpha is not a colour and goes in as it is.
    out->color = unorm8(material_srgb_to_linear(d->color[0])) | unorm8(material_srgb_to_linear(d->color[1])) << 8 |
                 unorm8(material_srgb_to_linear(d->color[2])) << 16 | unorm8(d->color[3]) << 24;
    // Fades are divided by 8 to fit the 0 to 1 range, so a fade of 2 is stored as 0.25 and the
    // reader must multiply by 8.
    out->fades = unorm8(d->fade_upper / 8.0f) | unorm8(d->fade_lower / 8.0f) << 8 | unorm8(d->normal_fade) << 16 |
                 unorm8(d->normal_strength) << 24;
    // Scaled down before conversion to half float; the reader multiplies by 1024 to get the
    // intensity back.
    out->emission = gpu_float_to_half(d->emission_intensity / 1024.0f);
    out->indices_high =
        (u16)((t[0] >> 8 & 31u) | (t[1] >> 8 & 31u) << 5 | (t[2] >> 8 & 31u) << 10 | (rec->albedo_srgb ? 0x8000u : 0u));
}

// Point test with the packed rows, so it sees the same box as the GPU record. Points exactly on a
// face count as inside.
bool decal_box_contains(const DecalGpuRecord* r, const f32 p[3]) {
    for (u32 k = 0; k < 3; k++) {
        f32 v = r->rows[k][0] * p[0] + r->rows[k][1] * p[1] + r->rows[k][2] * p[2] + r->rows[k][3];
        if (v < -1.0f || v > 1.0f) return false;
    }
    return true;
}

// Leaves a zero vector as it is instead of dividing by zero.
static void normalize3(f32 v[3]) {
    f32 l = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (l > 0.0f) v[0] /= l, v[1] /= l, v[2] /= l;
}

static void cross3(const f32 a[3], const f32 b[3], f32 out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Builds a quaternion whose local z axis points along `direction`, with y as close to `up_in` as
// possible. A zero direction yields (0, 0, 0, 0.5), which decal_gpu_record_pack normalises to no
// rotation.
void decal_look_rotation(const f32 direction[3], const f32 up_in[3], f32 q[4]) {
    f32 zf[3] = {direction[0], direction[1], direction[2]};
    normalize3(zf);
    f32 up[3] = {up_in[0], up_in[1], up_in[2]};
    f32 up_len = sqrtf(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    f32 un[3] = {up[0], up[1], up[2]};
    normalize3(un);
    // A missing or nearly parallel up vector would make the cross product vanish, so a world axis
    // replaces it: Z when the direction is steep, otherwise Y. Direction and up both (0, 1, 0)
    // switch to up (0, 0, 1) and give about (0, 0.707, 0.707, 0).
    if (up_len < 1e-4f || fabsf(zf[0] * un[0] + zf[1] * un[1] + zf[2] * un[2]) > 0.999f) {
        bool steep = fabsf(zf[1]) > 0.9f;
        up[0] = 0, up[1] = steep ? 0.0f : 1.0f, up[2] = steep ? 1.0f : 0.0f;
    }
    f32 xf[3], yf[3];
    cross3(up, zf, xf);
    normalize3(xf);
    // Needs no normalising, being the cross product of two perpendicular unit vectors.
    cross3(zf, xf, yf);
    // Columns x, y, z: m[r][c].
    const f32 m00 = xf[0], m10 = xf[1], m20 = xf[2];
    const f32 m01 = yf[0], m11 = yf[1], m21 = yf[2];
    const f32 m02 = zf[0], m12 = zf[1], m22 = zf[2];
    f32 trace = m00 + m11 + m22;
    // Each branch divides by four times one quaternion component, and the branch is chosen so that
    // this component is not near zero. For no rotation the trace is 3, s is 4 and w comes out as
    // 1.
    if (trace >= 0.0f) {
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        q[3] = 0.25f * s;
        q[0] = (m21 - m12) / s;
        q[1] = (m02 - m20) / s;
        q[2] = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        q[3] = (m21 - m12) / s;
        q[0] = 0.25f * s;
        q[1] = (m01 + m10) / s;
        q[2] = (m02 + m20) / s;
    } else if (m11 > m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        q[3] = (m02 - m20) / s;
        q[0] = (m01 + m10) / s;
        q[1] = 0.25f * s;
        q[2] = (m12 + m21) / s;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        q[3] = (m10 - m01) / s;
        q[0] = (m02 + m20) / s;
        q[1] = (m12 + m21) / s;
        q[2] = 0.25f * s;
    }
}
