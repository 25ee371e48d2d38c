// glb_import.cpp: the GLB import entry, its in-memory work and the files it writes.
#include "engine/assets/import/glb_import.h"

#include <string.h>

#include "engine/assets/import/asset_importer_material.h"
#include "engine/assets/import/asset_importer_settings.h"
#include "engine/assets/import/import_assemble.h"
#include "engine/assets/import/import_materials.h"
#include "engine/assets/import/import_model.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

// Address space of one glb_import call; pages are committed as the import fills them.
#define QV_GLB_IMPORT_RESERVE QV_GB(16)
// Version written in the generated texture and material texts.
#define QV_GLB_TEXT_VERSION 1u

namespace {

// "<folder><name><suffix>", or null (ERROR) when the name is not already in the import's one
// file-name form: every output passes the same sanitiser, so files and references agree and no
// name leaves its folder.
const char* glb_output_path(const char* folder, const char* name, const char* suffix, Allocator* allocator) {
    if (!import_is_file_name(name)) {
        QV_LOG_ERROR("assets", "glb import: output name '%' refused", name ? name : "");
        // The null travels on through the write helpers, which turn it into false, so a refused
        // name fails that one output and the caller carries on with the rest.
        return nullptr;
    }
    return string_fmt(allocator, "%%%", FMT_ARGS(folder, name, suffix)).value;
}

// Logs only success; a failure is left to the caller, which knows what the output was.
bool glb_write(const char* path, const void* data, u64 size, const char* what, Allocator* allocator) {
    if (path && import_write_replacing(path, data, size, allocator)) {
        QV_LOG_INFO("assets", "  %: %", what, path);
        return true;
    }
    return false;
}

// `generated` picks the writer whose texts glb_import later tests with qvtext_was_edited.
// Materials pass true, textures false.
bool glb_write_text(const char* path, const TypeDesc* type, const void* value, bool generated, u64 capacity,
                    const char* what, Allocator* allocator) {
    if (!path) return false;
    StringBuilder sb = sb_create(capacity, allocator);
    i32 ok = generated ? qvtext_write_generated(&sb, type, value, QV_GLB_TEXT_VERSION)
                       : qvtext_write(&sb, type, value, QV_GLB_TEXT_VERSION);
    return ok && glb_write(path, sb.data, sb.length, what, allocator);
}

}  // namespace

// The reader glb_import_model_default plugs in. It copies the description field by field, so a new
// field of GlbReaderDesc reaches the parser only when a line is added here. user0 and user1 are
// not passed on; a reader supplied by the caller can take them from desc.
bool gltf_import_open(const GlbReaderDesc* desc, GltfImport* import, Allocator* allocator) {
    GltfImportDesc request = {};
    request.name = desc->source_path;
    request.data = desc->data;
    request.size = desc->size;
    request.read_file = desc->read_file;
    request.read_file_user = desc->read_file_user;
    request.find_shader = desc->find_shader;
    request.find_shader_user = desc->find_shader_user;
    request.scale = desc->scale;
    request.no_rig = desc->no_rig;
    request.settings = desc->settings;
    request.pack = desc->pack;
    return import_parse_gltf(&request, import, allocator);
}

ModelImportResult* glb_import_model(const char* source, const char* image_folder, const char* model_folder, void* user0,
                                    void* user1, GlbReaderFn* reader, Allocator* allocator) {
    // ok and image_count are not set to 0 in this function, so the result relies on this memory
    // starting zeroed: every early return leaves ok at 0.
    ModelImportResult* r = (ModelImportResult*)allocator->alloc(allocator->user, sizeof *r, 16, 1);
    String stem = {};
    // A provisional name, so that a failed result has one too; the stem found by the reader
    // replaces it after a successful parse.
    path_stem_cstr(&stem, source && source[0] ? source : "model", allocator);
    r->name = stem.value;
    // A null source becomes an empty OsFileData and takes the same failure path as an unreadable
    // file, so the code below can use source without a test.
    OsFileData file = source ? os_read_file(source, allocator) : OsFileData{};
    if (!file.ok) {
        QV_LOG_ERROR("assets", "glb v2: failed to read %", source ? source : "");
        return r;
    }
    AssetPackBlobAsset* pack = import_pack_read(source, allocator);
    u32 settings_failed = 0;
    ModelImportSettings* settings = import_settings_read(source, allocator, &settings_failed);
    // Settings that exist but do not read stop the import, since going on would build the model
    // with the wrong scale or rig. import_settings_read has already logged why.
    if (settings_failed) return r;

    String folder = string_path_dir(String{source, (u32)strlen(source)}, allocator);
    GlbReaderDesc desc = {};
    desc.source_path = source;
    desc.data = file.data;
    desc.size = file.size;
    desc.read_file = import_read_external_file_fn;
    // Files named by the model are looked up from its own folder; a source without a folder part
    // uses the current directory.
    desc.read_file_user = (void*)(folder.len ? folder.value : ".");
    desc.find_shader = material_shader_load_cooked;
    desc.user0 = user0;
    desc.user1 = user1;
    desc.scale = import_settings_scale(settings, pack);
    desc.no_rig = import_settings_no_rig(settings, pack);
    desc.settings = settings;
    desc.pack = pack;
    GltfImport* import = (GltfImport*)allocator->alloc(allocator->user, sizeof(GltfImport), 16, 1);
    // Stored before the reader runs, so a failed result still carries the import.
    r->import = import;
    if (!reader(&desc, import, allocator)) return r;
    r->name = import->stem;

    const GltfDocument* doc = &import->doc;
    // The extra element keeps both allocations above zero bytes for a document without images.
    r->images =
        (GlbImportImage*)allocator->alloc(allocator->user, sizeof(GlbImportImage) * (doc->image_count + 1), 16, 1);
    r->textures =
        (ImportedTexture*)allocator->alloc(allocator->user, sizeof(ImportedTexture) * (doc->image_count + 1), 16, 1);
    for (u32 i = 0; i < doc->image_count; i++) {
        ImportedTexture* t = &r->textures[i];
        if (!import_build_texture(import, i, image_folder, nullptr, allocator, t)) return r;
        // The image entry points at the same bytes and record as textures[i], so a later change to
        // that record is seen through both. Counting here means a failure at index 2 leaves
        // image_count at 2, covering only finished images.
        r->images[r->image_count++] = {t->name, t->extension, t->data, t->data_size, 0, (TextureBlobAsset*)t->blob};
    }
    if (!import_build_materials(import, image_folder, allocator, &r->materials)) return r;
    // Needs the textures and the materials, so it has to follow both build steps.
    import_mark_alpha_usage(import, image_folder, r->textures, r->image_count, r->materials.items, r->materials.count,
                            allocator);
    ImportModelResult model = {};
    if (!import_build_model(import, model_folder, allocator, &model)) {
        import_fail(import, allocator, "its skins do not form one palette");
        return r;
    }
    r->model = model.data;
    r->model_size = model.size;
    if (!import_read_animations(import, allocator, &r->animations)) return r;
    // Set last: 1 means that images, materials, model and animations are all filled in.
    r->ok = 1;
    return r;
}

ModelImportResult* glb_import_model_default(const char* source, const char* image_folder, const char* model_folder,
                                            void* user0, void* user1, Allocator* allocator) {
    return glb_import_model(source, image_folder, model_folder, user0, user1, gltf_import_open, allocator);
}

// Builds the model from an import that is already open and writes it to path. When the build
// fails, the && skips the write, so a file already at path is left as it was.
u32 model_write_qva(GltfImport* import, const char* folder, const char* path) {
    // An arena of the call: the build's scratch uses the thread's temporary arenas, which a thread
    // without a context shares with any result placed in them.
    Arena* arena = arena_create_raw(QV_GLB_IMPORT_RESERVE, 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    ImportModelResult model = {};
    u32 ok = import_build_model(import, folder, &alloc, &model) &&
                     import_write_replacing(path, model.data, model.size, &alloc)
                 ? 1u
                 : 0u;
    // Only after the write, because model.data lives in this arena.
    arena_destroy(arena);
    return ok;
}

// Imports in memory first, then writes every output. One failed output does not stop the others:
// it is logged, the rest are still written, and the call returns 0 at the end.
u32 glb_import(const char* source, const char* prefix, void* user0, void* user1, const char* output_root) {
    Arena* arena = arena_create_raw(QV_GLB_IMPORT_RESERVE, 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    Allocator* a = &alloc;

    String stem = {};
    path_stem_cstr(&stem, source && source[0] ? source : "model", a);
    char safe_stem[QV_IMPORT_NAME_CUT + 1];
    // The 6 bytes include the NUL. This covers a stem the sanitiser cannot turn into a name.
    if (!import_sanitize_name(safe_stem, sizeof safe_stem, stem.value, stem.len)) memcpy(safe_stem, "model", 6);
    // The parts are joined as they are, so prefix and output_root must bring their own trailing
    // slash: "props/" and "tree" give "props/tree/", while "props" would give "propstree/".
    const char* g = string_fmt(a, "%%/", FMT_ARGS(prefix ? prefix : "", safe_stem)).value;
    const char* data_folder = string_fmt(a, "%%", FMT_ARGS(output_root ? output_root : "assets/", g)).value;
    // Texts go under "assets/" whatever output_root is; only the binary files follow it. With
    // output_root "out/" the model lands in "out/props/tree/" and its materials in
    // "assets/props/tree/".
    const char* text_folder = string_fmt(a, "assets/%", FMT_ARGS(g)).value;
    os_directory_create(data_folder);
    os_directory_create(text_folder);

    // Gets the folder without a root, so the built assets do not depend on output_root.
    ModelImportResult* r = glb_import_model_default(source, g, g, user0, user1, a);
    if (!r->ok) {
        arena_destroy(arena);
        return 0;
    }
    bool ok = true;
    for (u32 i = 0; i < r->image_count; i++) {
        const GlbImportImage* image = &r->images[i];
        // An image without bytes is not a failure: it has no data file, but its texture text is
        // still written.
        if (image->data && image->size) {
            const char* path = glb_output_path(data_folder, image->name, image->extension, a);
            if (!glb_write(path, image->data, image->size, "image", a)) {
                QV_LOG_ERROR("assets", "glb import: failed to extract image %", path ? path : image->name);
                ok = false;
            }
        }
        const char* path = glb_output_path(text_folder, image->name, ".qvt", a);
        if (!glb_write_text(path, &texture_blob_asset_type, image->texture, false, 4096, "texture", a)) {
            QV_LOG_ERROR("assets", "glb import: failed to write texture asset %", path ? path : image->name);
            ok = false;
        }
    }
    if (!import_compress_textures(r->textures, r->image_count, data_folder, a)) ok = false;

    for (u32 i = 0; i < r->materials.count; i++) {
        const ImportedMaterial* m = &r->materials.items[i];
        const char* path = glb_output_path(text_folder, m->stem, "_mat.qvt", a);
        OsFileData old = path ? os_read_file(path, a) : OsFileData{};
        // Runs before the write, which would replace the file. An edited material is kept and the
        // import reports failure, but the loop goes on. A missing file reads as not ok and is
        // simply written.
        if (old.ok && qvtext_was_edited((const char*)old.data, old.size)) {
            QV_LOG_ERROR("assets",
                         "glb import: % was edited by hand after % generated it; regenerating it would discard the "
                         "edit. Delete the file to regenerate it",
                         path, source);
            ok = false;
            continue;
        }
        // Passing true for `generated` is what lets the next import recognise a hand edit.
        if (!glb_write_text(path, &material_blob_asset_type, m->blob, true, 8192, "material", a)) {
            QV_LOG_ERROR("assets", "glb import: failed to write material %", path ? path : m->stem);
            ok = false;
        }
    }
    // import_model_file_stem is given no buffer size, so this array's length has to match what it
    // may write.
    char model_name[QV_IMPORT_NAME_CUT + 1];
    import_model_file_stem(model_name, r->name);
    const char* model_path = glb_output_path(data_folder, model_name, ".qva", a);
    if (!glb_write(model_path, r->model, r->model_size, "model", a)) {
        QV_LOG_ERROR("assets", "glb import: failed to write model %", model_path ? model_path : model_name);
        ok = false;
    }
    for (u32 i = 0; i < r->animations.count; i++) {
        const ImportedClip* clip = &r->animations.items[i];
        const char* path = glb_output_path(data_folder, clip->name, ".qva", a);
        if (!glb_write(path, clip->blob, clip->size, "animation", a)) {
            QV_LOG_ERROR("assets", "glb import: failed to write animation %", path ? path : clip->name);
            ok = false;
        }
    }
    // Comes after the last message, since the result, the paths and the names all live in the
    // arena; ok is a local and can still be read.
    arena_destroy(arena);
    if (ok) QV_LOG_INFO("assets", "glb import: complete");
    return ok ? 1u : 0u;
}
