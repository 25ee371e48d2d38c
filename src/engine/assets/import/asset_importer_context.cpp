// asset_importer_context.cpp: the import request and context, the failure path and the shared
// document queries.
#include "engine/assets/import/asset_importer_context.h"

#include <math.h>
#include <string.h>

#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Truncates to capacity - 1 bytes and always writes the terminator, so capacity must be at least
// 1. With capacity 8 a 10-byte source keeps its first 7 bytes.
static void copy_text(char* dst, u32 capacity, const char* src, u32 len) {
    if (len >= capacity) len = capacity - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// Clears the whole context first: the empty error text this leaves is what lets import_fail
// recognise the first failure. Anything a caller stores in the context must therefore be set after
// this call.
void import_context_init(const GltfImportDesc* request, GltfImport* import) {
    memset(import, 0, sizeof *import);
    const char* name = request->name ? request->name : "model";
    copy_text(import->name, sizeof import->name, name, (u32)strlen(name));
    String file = string_path_filename(String{import->name, (u32)strlen(import->name)});
    u32 stem = file.len;
    // Scans backwards so that only the last extension goes: "fox.v2.glb" gives the stem "fox.v2".
    // A file name without a dot is kept whole.
    for (u32 i = file.len; i > 0; i--)
        if (file.value[i - 1] == '.') {
            stem = i - 1;
            break;
        }
    copy_text(import->stem, sizeof import->stem, file.value, stem);
    f32 scale = request->scale;
    import->scale = scale > 0.0f ? scale : 1.0f;  // NaN fails the test too
    import->shader = request->shader;
    import->shader_path = request->shader_path;
    import->find_shader = request->find_shader;
    import->find_shader_user = request->find_shader_user;
    import->settings = request->settings;
    import->pack = request->pack;
}

// Returns false in every case, so a failing step can return its result directly. Each message is
// logged, but only the first is kept in the context, so a later failure caused by the first one
// does not hide it.
bool import_fail(GltfImport* import, Allocator* allocator, const char* message) {
    (void)allocator;
    if (!import->error[0]) copy_text(import->error, sizeof import->error, message, (u32)strlen(message));
    QV_LOG_ERROR("assets", "gltf import: % (%)", message, import->name);
    return false;
}

bool import_extension_supported(const char* name) {
    return name && (cstr_eq(name, "KHR_materials_emissive_strength") || cstr_eq(name, "EXT_texture_webp"));
}

bool import_is_glb(const void* bytes, u32 length) {
    return bytes && length > 3 && memcmp(bytes, "glTF", 4) == 0;
}

u32 import_hash32(const char* text) {
    return fnv1a32_cstr(text);
}
u64 import_hash64(const char* text) {
    return fnv1a64_cstr(text);
}
u64 import_hash64_bytes(const void* bytes, u32 length) {
    return fnv1a64(bytes, length);
}

// Writes to a sibling path ending in ".tmp" and renames it over the target only once the write has
// succeeded, so a failed write leaves an existing file at path as it was. The temporary is deleted
// on failure, and the path string stays in the caller's allocator.
bool import_write_replacing(const char* path, const void* data, u64 size, Allocator* allocator) {
    String tmp = string_fmt(allocator, "%.tmp", FMT_ARGS(path));
    if (tmp.value && os_write_file(tmp.value, data, size) && os_rename_file(tmp.value, path)) return true;
    if (tmp.value) os_delete_file(tmp.value);
    QV_LOG_ERROR("assets", "import: % could not be written", path);
    return false;
}

void import_scratch_begin(ImportScratch* s, Allocator* keep) {
    Arena* kept = allocator_arena(keep);
    Arena* a = temp_arena_get(kept);
    // When the thread's temporary arena is the very arena that holds the results, no scope is
    // opened: ending one would also release whatever was kept in the meantime. Scratch then comes
    // from the keeper's allocator and lives as long as its other allocations.
    s->scoped = a != kept;
    if (s->scoped) {
        s->scope = temp_scope_begin(a);
        arena_allocator(&s->alloc, a);
    } else {
        s->alloc = *keep;
    }
}

// The builder's arena is the one to stay clear of, since the blob grows there while the scratch is
// in use. The local allocator may go out of scope because import_scratch_begin copies it by value.
void import_scratch_begin_beside(ImportScratch* s, BlobBuilder* builder) {
    Allocator keep;
    arena_allocator(&keep, builder->arena);
    import_scratch_begin(s, &keep);
}

void import_scratch_end(ImportScratch* s) {
    if (s->scoped) temp_scope_end(s->scope);
}

void* import_blob_array(BlobBuilder* b, BlobPtr* field, u32 type_size, const char* type_name, u32 count) {
    // An empty array still records its element size and type hash in the field, but allocates
    // nothing; callers get null and must not write through it.
    if (count == 0) {
        field->type_size = type_size;
        field->typehash = blob_type_hash(type_name);
        return nullptr;
    }
    return blob_builder_alloc_array(b, field, type_size, 4, blob_type_hash(type_name), count);
}

i32 import_mesh_node(const GltfImport* import, u32 mesh) {
    const GltfDocument* doc = &import->doc;
    i32 first = -1;
    for (u32 n = 0; n < doc->node_count; n++) {
        if (doc->nodes[n].mesh != (i32)mesh) continue;
        if (first < 0) {
            first = (i32)n;
            continue;
        }
        // The second match settles that the mesh is shared, so the loop stops here and logs once
        // however many nodes follow. The result stays the lowest node index, or -1 when no node
        // uses the mesh.
        QV_LOG_WARN("assets", "glb: mesh % is referenced by several nodes; joint attachment uses node % only", mesh,
                    first);
        break;
    }
    return first;
}

bool import_node_is_ancestor(const GltfImport* import, i32 ancestor, i32 node) {
    const GltfDocument* doc = &import->doc;
    // A node counts as its own ancestor. The step limit ends the walk even if the parent links
    // form a cycle, and an index outside the node table ends it too.
    for (u32 steps = 0; node >= 0 && (u32)node < doc->node_count && steps <= doc->node_count; steps++) {
        if (node == ancestor) return true;
        node = doc->nodes[node].parent;
    }
    return false;
}

// True only when every scale key of the node, across all animations, stays within 1e-4 of the
// first one found and that scale differs between axes. A constant (1, 1, 2) is reported; a
// constant (2, 2, 2), a changing scale or a node without scale keys is not, and out_scale is then
// left untouched.
bool import_constant_node_scale(const GltfImport* import, u32 node, f32 out_scale[3]) {
    const GltfDocument* doc = &import->doc;
    f32 first[3] = {};
    bool have = false;
    for (u32 a = 0; a < doc->animation_count; a++) {
        const GltfAnimation* anim = &doc->animations[a];
        for (u32 c = 0; c < anim->channel_count; c++) {
            const GltfChannel* ch = &anim->channels[c];
            if (ch->path != GLTF_PATH_SCALE || ch->node != (i32)node || !ch->values.data || ch->values.count < 3)
                continue;
            // A cubic key stores in-tangent, value and out-tangent, three floats each, so the
            // value starts 3 floats into a stride of 9: key 1 is read from floats 12 to 14.
            // Tangents are not compared.
            u32 per_key = ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 9 : 3;
            u32 middle = ch->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 0;
            for (u32 k = 0; (u64)k * per_key + middle + 3 <= ch->values.count; k++) {
                const f32* v = ch->values.data + (u64)k * per_key + middle;
                if (!have) {
                    memcpy(first, v, sizeof first);
                    have = true;
                    continue;
                }
                for (u32 i = 0; i < 3; i++)
                    if (fabsf(v[i] - first[i]) > 1e-4f) return false;
            }
        }
    }
    if (!have) return false;
    f32 lo = fminf(first[0], fminf(first[1], first[2])), hi = fmaxf(first[0], fmaxf(first[1], first[2]));
    if (hi - lo <= 1e-4f) return false;
    memcpy(out_scale, first, sizeof first);
    return true;
}

u32 import_texture_sampler_mode(const GltfDocument* doc, i32 texture) {
    if (texture < 0 || (u32)texture >= doc->texture_count) return MATERIAL_SAMPLER_LINEAR_REPEAT;
    i32 s = doc->textures[texture].sampler;
    if (s < 0 || (u32)s >= doc->sampler_count) return MATERIAL_SAMPLER_LINEAR_REPEAT;
    const GltfSampler* sampler = &doc->samplers[s];
    // Clamping needs both axes: if only one wraps with 33071 the bit stays 0. The two bits
    // combine, so clamped on both axes with mag_filter 9728 gives 3.
    u32 clamp = sampler->wrap_s == 33071 && sampler->wrap_t == 33071 ? 1u : 0u;
    u32 nearest = sampler->mag_filter == 9728 ? 2u : 0u;
    return clamp | nearest;
}

// The five texture slots in the order the sampler choice looks at them.
static void material_slots(const GltfMaterial* m, i32 out[5]) {
    out[0] = m->base_color_texture;
    out[1] = m->metallic_roughness_texture;
    out[2] = m->normal_texture;
    out[3] = m->occlusion_texture;
    out[4] = m->emissive_texture;
}

static bool texture_valid(const GltfDocument* doc, i32 texture) {
    return texture >= 0 && (u32)texture < doc->texture_count;
}

// The caller shares one warned flag across a material's slots, so several mismatches give one
// line. A slot without a valid texture is no mismatch.
void import_warn_sampler_mismatch(const GltfImport* import, const char* material_name, i32 texture, u32 mode,
                                  u32* warned) {
    if (*warned || !texture_valid(&import->doc, texture)) return;
    if (import_texture_sampler_mode(&import->doc, texture) == mode) return;
    QV_LOG_WARN("assets",
                "gltf: material '%' samples its textures with different samplers; every texture takes the "
                "base colour one",
                material_name ? material_name : "(unnamed)");
    *warned = 1;
}

// The first slot with a valid texture decides for the whole material. Without a base colour
// texture that may be the metallic-roughness one, and only the slots after it are compared.
u32 import_material_sampler(const GltfImport* import, u32 material) {
    const GltfDocument* doc = &import->doc;
    if (material >= doc->material_count) return MATERIAL_SAMPLER_LINEAR_REPEAT;
    const GltfMaterial* m = &doc->materials[material];
    i32 slots[5];
    material_slots(m, slots);
    u32 first = 5;
    for (u32 i = 0; i < 5 && first == 5; i++)
        if (texture_valid(doc, slots[i])) first = i;
    if (first == 5) return MATERIAL_SAMPLER_LINEAR_REPEAT;
    u32 mode = import_texture_sampler_mode(doc, slots[first]);
    u32 warned = 0;
    for (u32 i = first + 1; i < 5; i++) import_warn_sampler_mismatch(import, m->name, slots[i], mode, &warned);
    return mode;
}

const char* import_material_file_name(const GltfImport* import, u32 material) {
    if (material >= import->doc.material_count) return nullptr;
    // When the name table is present it replaces the document's names and must have an entry per
    // material. The pointer is borrowed, not copied.
    return import->material_names ? import->material_names[material] : import->doc.materials[material].name;
}

bool import_material_uses_image(const GltfImport* import, u32 material, u32 image) {
    const GltfDocument* doc = &import->doc;
    if (material >= doc->material_count) return false;
    i32 slots[5];
    material_slots(&doc->materials[material], slots);
    // Goes through each texture's source, so two textures sharing one image both count as using
    // it.
    for (i32 t : slots)
        if (texture_valid(doc, t) && doc->textures[t].source == (i32)image) return true;
    return false;
}

bool import_material_has_normal_map(const GltfImport* import, i32 material) {
    const GltfDocument* doc = &import->doc;
    return material >= 0 && (u32)material < doc->material_count &&
           texture_valid(doc, doc->materials[material].normal_texture);
}

Mat4Uniform mat4_decompose_uniform(const mat4* m) {
    Mat4Uniform r = {};
    memcpy(r.translation, &m->m[12], sizeof r.translation);
    f32 c[3][3], len[3];
    for (u32 i = 0; i < 3; i++) {
        const f32* col = &m->m[i * 4];
        len[i] = sqrtf(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
        for (u32 k = 0; k < 3; k++) c[i][k] = len[i] > 0.0f ? col[k] / len[i] : 0.0f;
    }
    f32 det = c[0][0] * (c[1][1] * c[2][2] - c[2][1] * c[1][2]) - c[1][0] * (c[0][1] * c[2][2] - c[2][1] * c[0][2]) +
              c[2][0] * (c[0][1] * c[1][2] - c[1][1] * c[0][2]);
    // A negative determinant means a mirrored basis, which no quaternion can express. Negating all
    // three axes makes it a proper rotation, and the sign moves into the scale: diag(-2, -2, -2)
    // becomes the identity rotation with scale -2.
    if (det < 0.0f) {
        for (u32 i = 0; i < 3; i++)
            for (u32 k = 0; k < 3; k++) c[i][k] = -c[i][k];
        len[0] = -len[0];
    }
    // Element (row k, column i) of the basis is c[i][k].
    f32 m00 = c[0][0], m11 = c[1][1], m22 = c[2][2];
    f32 trace = m00 + m11 + m22;
    f32* q = r.rotation;
    // Each branch divides by four times the quaternion component it takes from the square root,
    // and the branches choose a large one to keep the division well conditioned. A half turn about
    // x has trace -1 and m00 = 1, so s = 4, q[0] = 1 and the rest are 0.
    if (trace >= 0.0f) {
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        q[3] = 0.25f * s;
        q[0] = (c[1][2] - c[2][1]) / s;
        q[1] = (c[2][0] - c[0][2]) / s;
        q[2] = (c[0][1] - c[1][0]) / s;
    } else if (m00 > m11 && m00 > m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        q[3] = (c[1][2] - c[2][1]) / s;
        q[0] = 0.25f * s;
        q[1] = (c[1][0] + c[0][1]) / s;
        q[2] = (c[2][0] + c[0][2]) / s;
    } else if (m11 > m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        q[3] = (c[2][0] - c[0][2]) / s;
        q[0] = (c[1][0] + c[0][1]) / s;
        q[1] = 0.25f * s;
        q[2] = (c[2][1] + c[1][2]) / s;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        q[3] = (c[0][1] - c[1][0]) / s;
        q[0] = (c[2][0] + c[0][2]) / s;
        q[1] = (c[2][1] + c[1][2]) / s;
        q[2] = 0.25f * s;
    }
    // Only the first column's length becomes the scale, so the matrix is expected to scale all
    // axes alike.
    r.scale = len[0];
    if (fabsf(r.scale - 1.0f) <= 1e-4f) r.scale = 1.0f;
    f32 t2 =
        r.translation[0] * r.translation[0] + r.translation[1] * r.translation[1] + r.translation[2] * r.translation[2];
    if (sqrtf(t2) < 1e-6f) memset(r.translation, 0, sizeof r.translation);
    // Since q and -q are the same rotation, w near -1 also snaps to the exact identity. This and
    // the two snaps above remove rounding noise, so that a nearly neutral transform comes out
    // exactly neutral.
    if (fabsf(fabsf(q[3]) - 1.0f) <= 1e-6f) q[0] = q[1] = q[2] = 0.0f, q[3] = 1.0f;
    return r;
}

bool mat4_nearly_equal(const mat4* a, const mat4* b) {
    // Starting largest at 1 keeps the tolerance at 1e-4 or more for matrices of small elements.
    // Above that it grows with the biggest element: with a translation of 500, differences up to
    // 0.05 pass.
    f32 diff = 0.0f, largest = 1.0f;
    for (u32 i = 0; i < 16; i++) {
        diff = fmaxf(diff, fabsf(a->m[i] - b->m[i]));
        largest = fmaxf(largest, fmaxf(fabsf(a->m[i]), fabsf(b->m[i])));
    }
    return diff <= 1e-4f * largest;
}
