// import_assemble.cpp: parsing, the checks and the fixed order of model-wide passes.
#include "engine/assets/import/import_assemble.h"

#include <math.h>
#include <string.h>

#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_material_custom.h"
#include "engine/assets/import/import_node_skin.h"
#include "engine/assets/import/import_primitive.h"
#include "engine/assets/import/import_read.h"
#include "engine/assets/import/import_scale.h"
#include "engine/assets/import/import_skins.h"
#include "engine/assets/import/import_texture.h"
#include "engine/assets/import/import_vrm_toon.h"
#include "lib/data/json_parser.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/mesh/mesh_tangents.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_beneath.h"
#include "os/os_log.h"

namespace {

struct AssembleResolver {
    const GltfImportDesc* desc;
};

// Adapts the caller's reader to the resolver's signature. Without a read_file callback each
// request that reaches it fails.
i32 assemble_resolve(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc) {
    const GltfImportDesc* desc = ((AssembleResolver*)user)->desc;
    return desc->read_file && desc->read_file(desc->read_file_user, uri, data, size, alloc) ? 1 : 0;
}

const char* assemble_mesh_name(const GltfMesh* mesh) {
    return mesh->name ? mesh->name : "(unnamed)";
}

// Formats the message and hands it to import_fail, so a check can return the result directly. If
// formatting gives no string, the raw pattern is reported.
bool assemble_fail(GltfImport* import, Allocator* allocator, const char* pattern, const FmtArgs* args) {
    String message = string_fmt(allocator, pattern, args);
    return import_fail(import, allocator, message.value ? message.value : pattern);
}

// Non-finite values: a position or a node transform makes the document unusable (every later
// bound, bake and palette would carry it); any other attribute's stray value becomes 0.
bool assemble_check_values(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    // The matrix and the separate translation, rotation and scale are all tested, whichever form
    // the node uses.
    for (u32 n = 0; n < doc->node_count; n++) {
        const GltfNode* node = &doc->nodes[n];
        bool finite = true;
        for (u32 i = 0; i < 16; i++) finite &= isfinite(node->matrix[i]) != 0;
        for (u32 i = 0; i < 3; i++) finite &= isfinite(node->translation[i]) && isfinite(node->scale[i]);
        for (u32 i = 0; i < 4; i++) finite &= isfinite(node->rotation[i]) != 0;
        if (!finite)
            return assemble_fail(import, allocator, "node '%' has a non-finite transform",
                                 FMT_ARGS(node->name ? node->name : "(unnamed)"));
    }
    for (u32 m = 0; m < doc->mesh_count; m++) {
        GltfMesh* mesh = &doc->meshes[m];
        for (u32 p = 0; p < mesh->primitive_count; p++) {
            GltfPrimitive* prim = &mesh->primitives[p];
            for (u32 i = 0; prim->positions.data && i < prim->positions.count; i++)
                if (!isfinite(prim->positions.data[i]))
                    return assemble_fail(import, allocator, "mesh '%' primitive % has a non-finite position",
                                         FMT_ARGS(assemble_mesh_name(mesh), p));
            GltfFloatArray* streams[] = {&prim->normals,   &prim->tangents, &prim->texcoord0,
                                         &prim->texcoord1, &prim->colors,   &prim->weights};
            for (GltfFloatArray* s : streams)
                for (u32 i = 0; s->data && i < s->count; i++)
                    if (!isfinite(s->data[i])) s->data[i] = 0.0f;
            for (u32 t = 0; t < prim->target_count; t++) {
                // A morph delta of 0 leaves the vertex where it is, so a stray value here is
                // cleared even for positions, where a base position would fail the import.
                GltfFloatArray* deltas[] = {&prim->targets[t].positions, &prim->targets[t].normals,
                                            &prim->targets[t].tangents};
                for (GltfFloatArray* s : deltas)
                    for (u32 i = 0; s->data && i < s->count; i++)
                        if (!isfinite(s->data[i])) s->data[i] = 0.0f;
            }
        }
    }
    return true;
}

// Counts the skinned primitives of each mesh: none or all is accepted, so one skinned out of three
// fails the import with the mesh's name.
bool assemble_mixed_skinning(GltfImport* import, Allocator* allocator) {
    const GltfDocument* doc = &import->doc;
    for (u32 m = 0; m < doc->mesh_count; m++) {
        const GltfMesh* mesh = &doc->meshes[m];
        if (mesh->primitive_count < 2) continue;
        u32 skinned = 0;
        for (u32 p = 0; p < mesh->primitive_count; p++) skinned += import_primitive_is_skinned(&mesh->primitives[p]);
        if (skinned && skinned != mesh->primitive_count)
            return assemble_fail(import, allocator,
                                 "mesh '%' mixes skinned and static primitives; split it into separate meshes",
                                 FMT_ARGS(assemble_mesh_name(mesh)));
    }
    return true;
}

// Turns strips (mode 5), fans (6) and unindexed triangles (4) into explicit index lists. Lists
// that already have indices, points and lines stay as they are. It has to run before
// assemble_normals_tangents, which skips a primitive with fewer than three indices and so would
// pass over unindexed triangles.
void assemble_triangulate(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    for (u32 m = 0; m < doc->mesh_count; m++)
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            bool strip_or_fan = prim->mode == 5 || prim->mode == 6;
            if (!prim->positions.data || !(strip_or_fan || (prim->mode == 4 && !prim->index_count))) continue;
            ImportScratch scratch;
            import_scratch_begin(&scratch, allocator);
            u32 count = 0;
            u32* list = import_primitive_triangle_list(prim, &count, &scratch.alloc);
            // The list lives in scratch memory, so the indices are set, with the lasting
            // allocator, before the scratch ends. Without a list the primitive is left unchanged.
            if (list) import_primitive_set_indices(prim, list, count, allocator);
            import_scratch_end(&scratch);
        }
}

void assemble_normals_tangents(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    for (u32 m = 0; m < doc->mesh_count; m++)
        for (u32 p = 0; p < doc->meshes[m].primitive_count; p++) {
            GltfPrimitive* prim = &doc->meshes[m].primitives[p];
            if (prim->mode != 4 || !prim->positions.data || prim->index_count <= 2) continue;
            // Tangents are generated only when the file has none, the material has a normal map
            // and there are texture coordinates to derive them from. A primitive that has normals
            // and needs no tangents keeps its vertices untouched.
            bool need_tangents = !prim->tangents.count && prim->texcoord0.count &&
                                 import_material_has_normal_map(import, prim->material);
            if (prim->normals.count && !need_tangents) continue;
            ImportScratch scratch;
            import_scratch_begin(&scratch, allocator);
            // Rounds down to whole triangles: 8 indices give 6 corners and the last two are
            // dropped.
            u32 corners = prim->index_count / 3 * 3;
            u32* list = import_scratch_push<u32>(&scratch, corners + 1);
            for (u32 i = 0; i < corners; i++) list[i] = import_primitive_index(prim, i);
            // After the gather vertex i is corner i, with no vertex shared between triangles. The
            // loops below rely on this: triangle t's positions start at float 9t, and a flat
            // normal written for one triangle cannot change its neighbour's.
            bool gathered = import_primitive_gather(prim, list, corners, allocator) != 0;
            import_scratch_end(&scratch);
            if (!gathered) continue;
            if (!prim->normals.count) {
                f32* normals = (f32*)allocator->alloc(allocator->user, 12ull * corners + 16, 16, 0);
                const f32* pos = prim->positions.data;
                for (u32 t = 0; t < corners / 3; t++) {
                    const f32 *a = pos + 9ull * t, *b = a + 3, *c = a + 6;
                    // The normal is the cross product of the two edges leaving corner a, so the
                    // winding decides its side: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1), and
                    // swapping the last two gives (0,0,-1).
                    f32 e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                        e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                    f32 n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
                    f32 len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                    // A triangle without area has no direction, and dividing by its zero length
                    // would bring back the non-finite values checked for earlier; it gets +Z
                    // instead.
                    if (len > 0 && isfinite(len)) {
                        n[0] /= len, n[1] /= len, n[2] /= len;
                    } else {
                        n[0] = 0, n[1] = 0, n[2] = 1;
                    }
                    for (u32 k = 0; k < 3; k++) memcpy(normals + 9ull * t + 3 * k, n, 12);
                }
                // The count is in floats, not vertices: two triangles have 6 corners and 18
                // floats.
                prim->normals = {3 * corners, normals};
            }
            // Comes after the normals because the generator reads them, including the flat ones
            // just made. Each corner gets four floats.
            if (need_tangents) {
                f32* tangents = (f32*)allocator->alloc(allocator->user, 16ull * corners + 16, 16, 0);
                mesh_generate_tangents(prim->positions.data, prim->normals.data, prim->texcoord0.data, corners / 3,
                                       tangents, allocator);
                prim->tangents = {4 * corners, tangents};
            }
            // The weld waits until normals and tangents are final: corners that share a position
            // may differ in either, and merging them earlier would lose the separate values.
            import_primitive_weld(prim, allocator);
        }
}

// Sanitised, then unique ignoring case: "_<index>" appended (the name cut to fit 127 bytes) while
// an earlier image holds the same name.
void assemble_image_names(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    for (u32 i = 0; i < doc->image_count; i++) {
        char name[QV_IMPORT_NAME_CUT + 1];
        const char* source = doc->images[i].name;
        if (!source || !import_sanitize_name(name, sizeof name, source, (u32)strlen(source)))
            memcpy(name, "texture", 8);
        struct Earlier {
            const GltfImage* images;
            u32 count;
        } earlier = {doc->images, i};
        // Only images before i are compared; their names are already final. Later ones still hold
        // their source names and are checked against this one on their own turn.
        import_unique_name(
            name, i,
            [](void* user, const char* candidate) {
                const Earlier* e = (const Earlier*)user;
                for (u32 k = 0; k < e->count; k++)
                    if (cstr_eq_nocase(e->images[k].name, candidate)) return true;
                return false;
            },
            &earlier);
        doc->images[i].name = cstr_dup_n(allocator, name, (u32)strlen(name));
    }
}

// The file-name base of each material's variants: its sanitised name ("material_<index>" without
// one), then unique ignoring case as image names are. No variant stem of it may equal a variant
// stem of an earlier material ("Body" morphed and "Body_morph" plain), nor "<stem>_mat" an image's
// name (the image's texture text and the material text share the model's text folder): one file
// would be written over the other, and the meshes of both materials would use what was left.
struct AssembleMaterialNames {
    char** names;  // the earlier materials'
    u32 count;
    const GltfImage* images;
    u32 image_count;
};

// True when any of the candidate's four variant names meets any of the four of an earlier
// material, ignoring case, which is 16 comparisons per earlier material. Testing the base names
// alone would miss clashes that appear only once a variant suffix is added.
bool assemble_material_name_taken(void* user, const char* candidate) {
    const AssembleMaterialNames* e = (const AssembleMaterialNames*)user;
    char mine[4][QV_IMPORT_MATERIAL_NAME_CAPACITY], theirs[QV_IMPORT_MATERIAL_NAME_CAPACITY];
    // e->count is the index of the material being named, as names holds just those before it.
    for (u32 j = 0; j < 4; j++) import_material_name(mine[j], sizeof mine[j], candidate, e->count, j);
    for (u32 k = 0; k < e->count; k++)
        for (u32 l = 0; l < 4; l++) {
            import_material_name(theirs, sizeof theirs, e->names[k], k, l);
            for (u32 j = 0; j < 4; j++)
                if (cstr_eq_nocase(mine[j], theirs)) return true;
        }
    // The same buffer now holds the candidate's text file stem: an image called "Wood_mat" makes
    // "Wood" unavailable as a material name.
    for (u32 i = 0; i < e->image_count; i++)
        for (u32 j = 0; j < 4; j++) {
            fmt_buf(theirs, sizeof theirs, "%_mat", FMT_ARGS(mine[j]));
            if (e->images[i].name && cstr_eq_nocase(e->images[i].name, theirs)) return true;
        }
    return false;
}

// Expects the images' final names, which the taken test compares with. A material without a usable
// name falls back to its index, so the fourth becomes "material_3", and that name still goes
// through the uniqueness test.
void assemble_material_names(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    if (!doc->material_count) return;
    char** names = (char**)allocator->alloc(allocator->user, sizeof(char*) * doc->material_count, 16, 1);
    for (u32 i = 0; i < doc->material_count; i++) {
        char name[QV_IMPORT_NAME_CUT + 1];
        const char* source = doc->materials[i].name;
        if (!source || !import_sanitize_name(name, sizeof name, source, (u32)strlen(source)))
            fmt_buf(name, sizeof name, "material_%", FMT_ARGS(i));
        AssembleMaterialNames earlier = {names, i, doc->images, doc->image_count};
        import_unique_name(name, i, assemble_material_name_taken, &earlier);
        names[i] = cstr_dup_n(allocator, name, (u32)strlen(name));
    }
    import->material_names = names;
}

// Accepts only a relative path of forward slashes. Empty and absolute paths, control characters,
// backslashes, colons (drive letters and URI schemes) and ".." segments are refused. Only a whole
// segment counts: "a..b.png" passes, while "tex/../a.png" fails at the second slash, where start
// is 4 and i is 6.
bool assemble_bad_uri(const char* uri) {
    if (!uri || !uri[0] || uri[0] == '/') return true;
    u32 start = 0, n = (u32)strlen(uri);
    // Runs one step past the end and treats it as a slash, so the last segment is tested too;
    // "tex/.." would otherwise pass.
    for (u32 i = 0; i <= n; i++) {
        u8 c = i < n ? (u8)uri[i] : '/';
        if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return true;
        if (c != '/') continue;
        if (i - start == 2 && uri[start] == '.' && uri[start + 1] == '.') return true;
        start = i + 1;
    }
    return false;
}

}  // namespace

bool import_read_external_file(const char* folder, const char* uri, const u8** data, u32* size, Allocator* allocator) {
    *data = nullptr;
    *size = 0;
    // A missing or empty folder means the current directory.
    const char* root = folder && folder[0] ? folder : ".";
    if (assemble_bad_uri(uri)) {
        QV_LOG_ERROR("assets", "glb v2: external file '%' refused: it must name a file inside the model's folder",
                     uri ? uri : "");
        return false;
    }
    OsFileInfo info = os_beneath_info(root, uri);
    u8* bytes = nullptr;
    u32 got = 0;
    // The size is carried in a u32, so a file of 0xFFFFFFFF bytes or more is not read and is
    // reported like a missing one.
    if (info.exists && info.size < 0xFFFFFFFFull) {
        // The extra byte keeps the request above zero for an empty file, so a null pointer means
        // that nothing was read, and an empty file succeeds with size 0. The byte is not
        // initialised.
        bytes = (u8*)allocator->alloc(allocator->user, info.size + 1, 16, 0);
        got = info.size ? os_beneath_read_range(root, uri, 0, (u32)info.size, bytes) : 0;
    }
    // A short read is a failure as well, so the outputs are set only for a whole file; otherwise
    // they stay null and 0.
    if (!bytes || got != info.size) {
        QV_LOG_ERROR("assets", "glb v2: missing external file %/%", root, uri);
        return false;
    }
    *data = bytes;
    *size = got;
    return true;
}

// The user pointer must be the folder as a null-terminated string.
bool import_read_external_file_fn(void* user, const char* uri, const u8** data, u32* size, Allocator* allocator) {
    return import_read_external_file((const char*)user, uri, data, size, allocator);
}

// The context is initialised first so that every failure after it has a place for its error.
// Parsing, the extension check and the loading of image bytes come before import_assemble_model,
// which changes the document in place.
bool import_parse_gltf(const GltfImportDesc* desc, GltfImport* import, Allocator* allocator) {
    import_context_init(desc, import);
    AssembleResolver user = {desc};
    GltfResolver resolver = {assemble_resolve, &user};
    bool glb = import_is_glb(desc->data, desc->size);
    i32 ok = glb ? gltf_load_glb(desc->data, desc->size, &resolver, &import->doc, allocator)
                 : gltf_load_text((const char*)desc->data, desc->size, &resolver, &import->doc, allocator);
    if (!ok) return import_fail(import, allocator, "not a readable glTF file");
    GltfDocument* doc = &import->doc;
    // An extension the file merely uses is not looked at here; one it requires stops the import,
    // since the data could not be read correctly without it. Empty entries are ignored.
    for (u32 i = 0; i < doc->extensions_required.count; i++) {
        const char* ext = doc->extensions_required.items[i];
        if (ext && ext[0] && !import_extension_supported(ext))
            return assemble_fail(import, allocator,
                                 "requires the unsupported glTF extension % (re-export without compression or that "
                                 "feature)",
                                 FMT_ARGS(ext));
    }
    for (u32 i = 0; i < doc->image_count; i++) {
        GltfImage* image = &doc->images[i];
        if (image->data) continue;
        // Neither a buffer view nor a URI gives bytes: its texture would name an image never written.
        if (!image->uri || !image->uri[0])
            return assemble_fail(import, allocator, "missing image '%'",
                                 FMT_ARGS(image->name && image->name[0] ? image->name : "(unnamed)"));
        const u8* bytes = nullptr;
        u32 size = 0;
        // For a data URI the message says just "data uri", because the URI is the whole encoded
        // image.
        if (!gltf_resolve_uri(&resolver, image->uri, &bytes, &size, allocator))
            return assemble_fail(import, allocator, "missing image '%'",
                                 FMT_ARGS(strncmp(image->uri, "data:", 5) == 0 ? "data uri" : image->uri));
        image->data = bytes;
        image->data_size = size;
    }
    // The scan takes the binary container's bytes, so a text glTF does not go through it.
    if (glb) import->toon = vrm_toon_scan(desc->data, desc->size, allocator);
    return import_assemble_model(desc, import, allocator);
}

// The order matters: the checks run before anything is changed, and each pass works on what the
// earlier ones left. A caller with a document already parsed can enter here, with an initialised
// context. After a false return the document may be partly changed.
bool import_assemble_model(const GltfImportDesc* desc, GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    if (!assemble_mixed_skinning(import, allocator) || !assemble_check_values(import, allocator)) return false;
    assemble_triangulate(import, allocator);
    import->scale = desc->scale > 0 ? desc->scale : 1.0f;
    import_apply_scale(import, import->scale);
    // Lengths finite in the file can pass the f32 range once scaled: checked again at their new size.
    if (import->scale != 1.0f && !assemble_check_values(import, allocator)) return false;
    if (!desc->no_rig) {
        // Both steps can affect the document's skins, so they come before the unify below, whose
        // result import_read_animations later requires. With no_rig set neither runs.
        import_skin_node_animation(import, allocator);
        import_synthesize_skin_for_clips(import, allocator);
    }
    if (!import_unify_skins(import, allocator))
        return import_fail(import, allocator, "its skins need more than 65535 skinning matrices");
    import_bake_mesh_transforms(import);
    QV_LOG_INFO("assets", "glb v2: % (% meshes, % materials, % images, % anims)", import->name, doc->mesh_count,
                doc->material_count, doc->image_count, doc->animation_count);
    import->shader_path = import->toon ? QV_VRM_TOON_SHADER : QV_IMPORT_STANDARD_SHADER;
    import->shader = desc->shader;
    // The caller's path replaces the default only together with a shader; a path alone is ignored.
    if (desc->shader && desc->shader_path) import->shader_path = desc->shader_path;
    // Runs once scaling and baking have settled the positions, so generated normals and tangents
    // match the geometry that is kept.
    assemble_normals_tangents(import, allocator);
    import_pack_occlusion(import, allocator);
    import_classify_images(import, allocator);
    // Images are named before materials, because the material names must avoid the final image
    // names.
    assemble_image_names(import, allocator);
    assemble_material_names(import, allocator);
    return true;
}

// Entry 0 is the model's default shader, followed by each different path named in the materials'
// extras, in material order. Materials naming nothing, "a", "a" and "b" give three entries. A full
// array ends the search without an error. The custom paths come from text parsed with the
// allocator, so its memory must outlive the use of out.
u32 import_list_material_shaders(const GltfImport* import, const char** out, u32 capacity, Allocator* allocator) {
    if (capacity == 0) return 0;
    u32 n = 0;
    out[n++] = import->toon ? QV_VRM_TOON_SHADER : QV_IMPORT_STANDARD_SHADER;
    const GltfDocument* doc = &import->doc;
    for (u32 i = 0; i < doc->material_count && n < capacity; i++) {
        char* text = import_custom_material_text(doc->materials[i].extras, allocator);
        const GltfCustomMaterial* custom =
            text ? (const GltfCustomMaterial*)_json_parse(text, &gltf_custom_material_type, allocator) : nullptr;
        const char* path = custom ? custom->material_shader : nullptr;
        if (!path || !path[0]) continue;
        bool listed = false;
        // The search starts at entry 0, so a material that names the default shader adds nothing.
        // The comparison is case-sensitive.
        for (u32 k = 0; k < n && !listed; k++) listed = strcmp(out[k], path) == 0;
        if (!listed) out[n++] = path;
    }
    return n;
}
