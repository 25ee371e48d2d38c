// model_import: the run-time model import. Files the user dropped on the window (a glTF, GLB or VRM
// model and the companion files it names) become engine assets while the program runs: a job reads
// them in ranged reads across frames, parses the model with the import's assembly, waits for the
// cooked material shaders it needs, decodes its images into RGBA8 mip chains on every frame lane,
// builds texture, material and model blobs, publishes them in the asset system's memory under
// "_import/<n>/t/", "_import/<n>/m/" and "_import/<n>/<stem>.qva", loads the model and, with a
// renderer, uploads its textures one per frame. Nothing is written to disk.
// Callers: the application, which starts a job from a drop batch on the main thread, calls
// model_import_step once per frame on every frame lane, polls the queries, and destroys the job when
// it no longer uses the model (the job owns what it registered). The renderer fills the texture
// upload hook at its start-up (model_import_set_texture_ready); it stands above this library.
// Threads: start, cancel and destroy on the main thread only (elsewhere they do nothing); step on
// every frame lane in the same frames (two all-lane barriers a step; lane 0 does all the work but
// texture decoding, which the lanes share); queries on any thread. File reads complete on the
// platform's worker threads and are only polled here.
// Errors: every failure goes through one path: the message becomes the job's error, the job ends in
// MODEL_IMPORT_FAILED and "model import: <message>" is logged at ERROR (tag "assets").
// Never: reserves more work memory than its arena holds (the dropped sizes are summed and checked
// before any read), decodes an image above QV_IMPORT_IMAGE_SIDE_MAX on a side (probed first), leaves
// a path it published registered after cancel or destroy, or writes a file.
#pragma once

#include "engine/assets/assets.h"
#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_material_links.h"
#include "engine/assets/import/import_texture.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/base.h"
#include "lib/memory.h"
#include "os/os_async_read.h"
#include "os/os_user_files.h"

struct RendererState;
struct FmtArgs;

#define QV_MODEL_IMPORT_ARENA_RESERVE QV_MB(64)
#define QV_MODEL_IMPORT_WORK_RESERVE (4ull << 30)
#define QV_MODEL_IMPORT_READS 8u
#define QV_MODEL_IMPORT_READ_CHUNK 0x800000u  // bytes a read asks for at most
#define QV_MODEL_IMPORT_SHADERS_MAX 32u
#define QV_MODEL_IMPORT_STALL_SECONDS 10u  // reads without progress for longer fail the job
#define QV_MODEL_IMPORT_TEXTURE_SIZE_DEFAULT 4096u

enum ModelImportState {
    MODEL_IMPORT_READING = 0,
    MODEL_IMPORT_PARSING = 1,
    MODEL_IMPORT_LOADING_SHADERS = 2,
    MODEL_IMPORT_DECODING = 3,
    MODEL_IMPORT_BUILDING = 4,
    MODEL_IMPORT_REGISTERING = 5,
    MODEL_IMPORT_LOADING_MODEL = 6,
    MODEL_IMPORT_UPLOADING = 7,
    MODEL_IMPORT_DONE = 8,
    MODEL_IMPORT_FAILED = 9,
};

// The renderer's "is this texture asset on the GPU yet" (its first call for a ready texture uploads
// it). Null until the renderer fills it; a job without it, or without a renderer, skips uploading.
typedef bool ModelImportTextureReadyFn(RendererState* renderer, AssetSystem* assets, AssetHandle texture);
void model_import_set_texture_ready(ModelImportTextureReadyFn* fn);
ModelImportTextureReadyFn* model_import_texture_ready(void);

struct ModelImportDesc {
    AssetSystem* assets;      // required
    RendererState* renderer;  // null: textures are not uploaded
    const OsUserFile* files;
    u32 file_count;
    u32 batch;             // drop batch released with os_user_files_done once read; 0 for none
    u32 max_texture_size;  // 0 means 4096
};

struct ModelImportFile {
    const char* name;
    const char* path;
    u64 size;
};

// One document image as a texture (in the work arena).
struct ModelImportTexture {
    u32 width, height;          // the source as probed
    u32 mip_width, mip_height;  // mip 0 after halving to fit max_texture_size
    u32 halvings;
    u32 mip_count;
    u32 is_srgb;
    u32 analyse_alpha;  // 0 for normal maps
    u8* pixels;         // the whole KTX file, from the asset system's heap until it is handed over
    u32 ktx_size;
    u64* mip_offsets;  // each level's pixels inside `pixels`
    u32 has_alpha;
    u32 has_alpha_cutoff;
    u32 done;
    u32 skip;  // feeds a packed occlusion-roughness-metallic image only
    const char* ktx_path;
    i32 source;     // image decoded: the image itself, or a packed image's source
    i32 occlusion;  // packed with a metallic-roughness source: the occlusion image, else -1
    u32 packed;     // 1: a packed image (alpha made opaque)
};

struct ModelImportNode {
    const char* name;
    const char* extras;  // raw JSON, null when empty
    i32 parent;          // -1 for a root
    u32 index;
    u32 mesh;  // built mesh index, or 0xFFFFFFFF
    u32 has_mesh;
    u32 is_joint;
    f32 local_position[3];
    f32 local_rotation[4];  // x y z w
    f32 local_scale[3];
    f32 model_position[3];
    f32 model_rotation[4];
    f32 model_scale[3];
};

struct ModelImportSubmesh {
    const char* material_name;  // "" when none
    const char* mesh_name;      // "" when none
    i32 material;               // -1 for none
    f32 bounds_min[3];
    f32 bounds_max[3];
};

struct ModelImportNodeList {
    u32 count;
    const ModelImportNode* items;
};
struct ModelImportSubmeshList {
    u32 count;
    const ModelImportSubmesh* items;
};

struct ModelImportJob {
    Arena* arena;  // "model import": the record, copied entries, texts, result lists
    Allocator alloc;
    Arena* work_arena;  // "model import work": file bytes, document, build results; gone once registered
    Allocator work_alloc;
    AssetSystem* assets;
    RendererState* renderer;
    u32 max_texture_size;
    u32 state, next_state;
    u32 progress, next_progress;
    u32 batch;
    u32 decode_failed;  // atomic: set by any lane whose image failed to decode
    const char* error;
    ModelImportFile* files;
    u32 file_count;
    u8** file_data;
    u32 model_file;
    u64 total_bytes, read_bytes;
    u64 last_progress_ns;
    u32 read_file;
    u64 read_offset;
    OsReadRequest reads[QV_MODEL_IMPORT_READS];
    u32 read_sizes[QV_MODEL_IMPORT_READS];
    GltfImport* document;
    const char* missing_uri;
    ModelImportTexture* textures;
    u32 texture_count;
    TexSrgbLuts luts;
    const char* shader_paths[QV_MODEL_IMPORT_SHADERS_MAX];
    AssetHandle shaders[QV_MODEL_IMPORT_SHADERS_MAX];
    u32 shader_count;
    u32 import_id;
    const char* texture_folder;
    const char* material_folder;
    const char* model_path;
    ImportedTexture* built_textures;
    ImportedMaterialList materials;
    void* model_blob;
    u32 model_size;
    const char** registered;
    u32 registered_count, registered_capacity;
    AssetHandle model;
    AssetHandle* uploads;
    u32 upload_count;
    ModelImportSubmesh* submeshes;
    u32 submesh_count;
    ModelImportNode* nodes;
    u32 node_count;
};

// ---- Lifecycle (main thread) ----

// Null without a request or its asset system; otherwise a job, already failed when the file set is
// refused (no model file, more than one, an FBX, a file above 4 GB, more bytes than the job holds).
ModelImportJob* model_import_start(const ModelImportDesc* desc);
// Every frame lane, once per frame, with the same job: 1 done, 2 failed (also for null), else 0.
i32 model_import_step(ModelImportJob* job);
// Stops at once and releases what the job holds; the job stays readable, failed ("cancelled").
void model_import_cancel(ModelImportJob* job);
// Releases everything, the record with it.
void model_import_destroy(ModelImportJob* job);

// ---- Queries (any thread, null-safe) ----

u32 model_import_state(const ModelImportJob* job);
const char* model_import_state_name(const ModelImportJob* job);
f32 model_import_progress(const ModelImportJob* job);
const char* model_import_error(const ModelImportJob* job);
AssetHandle model_import_model(const ModelImportJob* job);
const char* model_import_file_name(const ModelImportJob* job);
ModelImportNodeList model_import_nodes(const ModelImportJob* job);
ModelImportSubmeshList model_import_submeshes(const ModelImportJob* job);
// The name ends, ignoring ASCII case, with ".glb", ".vrm", ".gltf" or ".fbx".
bool model_import_is_model_file(const char* name);

// ---- The states' work (model_import_stages.cpp; lane 0 unless said) ----

// The job's one failure path: the message becomes `error`, next_state MODEL_IMPORT_FAILED, one ERROR.
void model_import_fail(ModelImportJob* job, const char* pattern, const FmtArgs* args);
void model_import_parse(ModelImportJob* job);
void model_import_wait_shaders(ModelImportJob* job);
// Any lane: one texture into its own memory; false when its image did not decode.
bool model_import_decode_texture(ModelImportJob* job, u32 index);
void model_import_build(ModelImportJob* job);
void model_import_register(ModelImportJob* job);
void model_import_wait_model(ModelImportJob* job);
void model_import_upload_one(ModelImportJob* job);
// The import's file loader over the dropped files: exact name, file name, then both ignoring case.
bool model_import_read_file(ModelImportJob* job, const char* uri, const u8** data, u32* size);
// The cooked material shader of a source path once its asset is ready, else null.
MaterialShaderBlobAsset* model_import_find_shader(ModelImportJob* job, const char* path);
// Publishes one blob once per path; without copy the data (asset heap memory) is handed over.
bool model_import_publish(ModelImportJob* job, const char* path, void* data, u32 size, bool copy);
void model_import_collect_uploads(ModelImportJob* job);
void model_import_build_nodes(ModelImportJob* job);
void model_import_build_submeshes(ModelImportJob* job);
// Destroys the work arena and forgets the document, the texture plan and the build results.
void model_import_drop_work(ModelImportJob* job);
// Gives back texture memory not handed over, unregisters every published path and releases the
// handles and the work arena: the common start of cancel and destroy.
void model_import_release(ModelImportJob* job);
