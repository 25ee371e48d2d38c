// glb_import: the offline entry of the model importer. One .glb or .gltf source becomes the asset
// files a project keeps under its asset root: the images it embeds, a TextureBlobAsset text per
// image with its KTX files, a generated MaterialBlobAsset text per material variant (never over a
// file a person edited since), the cooked model and one cooked clip per animation. The work itself
// (glb_import_model) runs in memory for tools that want the results without files: it finds the
// source's asset pack and import settings, lets a reader parse the source into an import context,
// and runs the texture, material, model and animation steps in order.
// Callers: asset tools and the cook, on their own thread (which must be allowed to submit GPU
// work for the BC step; without a device that step fails and the import reports it).
// Threads: the calling thread; everything lives in an arena of the call (glb_import) or the
// caller's allocator (glb_import_model).
// Never: writes a file outside the model's folders (every output name passes import_sanitize_name,
// the model's own stem included), writes a file in place (each goes to "<path>.tmp" and is moved
// over the old one), or overwrites a generated material file whose body was edited.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material_links.h"
#include "engine/assets/import/import_anim.h"
#include "engine/assets/import/import_texture.h"
#include "lib/base.h"

struct Allocator;

// What the reader callback is given.
struct GlbReaderDesc {
    const char* source_path;
    const void* data;
    u32 size;
    ImportReadFileFn* read_file;  // import_read_external_file_fn over the source's folder
    void* read_file_user;
    ImportFindShaderFn* find_shader;  // the cooked material shader files by default
    void* find_shader_user;
    void* user0;  // the caller's values, passed through unchanged
    void* user1;
    f32 scale;
    u32 no_rig;
    const ModelImportSettings* settings;
    const AssetPackBlobAsset* pack;
};

// Parses the source into the context; false with the context's error set.
typedef bool GlbReaderFn(const GlbReaderDesc* desc, GltfImport* import, Allocator* allocator);

struct GlbImportImage {
    const char* name;
    const char* extension;
    const u8* data;  // the encoded image; null for a synthetic one
    u32 size;
    u32 _pad0;
    TextureBlobAsset* texture;
};

struct ModelImportResult {
    u32 ok;
    const char* name;  // the model's stem
    GlbImportImage* images;
    u32 image_count;
    ImportedTexture* textures;  // the same images as the texture step built them
    ImportedMaterialList materials;
    void* model;  // ModelBlobAsset
    u32 model_size;
    ImportedClipList animations;
    GltfImport* import;
};

// The default reader: the model assembly over the source.
bool gltf_import_open(const GlbReaderDesc* desc, GltfImport* import, Allocator* allocator);
// Reads, parses and builds everything in memory; always returns a result (check ok).
ModelImportResult* glb_import_model(const char* source_path, const char* image_folder, const char* model_folder,
                                    void* user0, void* user1, GlbReaderFn* reader, Allocator* allocator);
ModelImportResult* glb_import_model_default(const char* source_path, const char* image_folder, const char* model_folder,
                                            void* user0, void* user1, Allocator* allocator);
// 1 when every file was written: images, texture texts and their KTX files, materials, the model
// and its clips under "<output root or assets/><prefix><stem>/", the texts under
// "assets/<prefix><stem>/".
u32 glb_import(const char* source_path, const char* folder_prefix, void* user0, void* user1, const char* output_root);
// Builds the model of an assembled context and writes it to path: 1 when written.
u32 model_write_qva(GltfImport* import, const char* folder, const char* path);
