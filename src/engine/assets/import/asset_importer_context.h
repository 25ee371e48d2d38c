// asset_importer_context: one glTF, GLB or VRM import as a request (GltfImportDesc, built by the
// caller) and a context (GltfImport: the parsed document followed by the importer's own fields),
// the import's single failure path, and the small document queries the model, material and skin
// steps share (which node carries a mesh, ancestry, material samplers and images, a node's
// constant scale, the uniform decomposition and the near-equality of matrices).
// Callers: the cook-time and run-time model imports and every import step, on the importing thread.
// Threads: one context is used by one thread; the queries keep no state.
// Never: reads a node, texture, sampler or image index before checking it against its table, or
// follows a parent chain for more steps than the document has nodes.
#pragma once

#include "engine/assets/animation_blob.h"
#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/assets/import/asset_importer_settings.h"
#include "engine/assets/import/import_math.h"
#include "lib/base.h"
#include "lib/data/gltf.h"
#include "lib/memory.h"

struct Allocator;
struct VrmToonTable;

#define QV_IMPORT_ERROR_MAX 256u
#define QV_IMPORT_NAME_MAX 256u

// Loads an external buffer or image; the uri is a NUL-terminated copy.
typedef bool ImportReadFileFn(void* user, const char* uri, const u8** data, u32* size, Allocator* allocator);
// Looks up a cooked material shader by its source path; null when there is none.
typedef MaterialShaderBlobAsset* ImportFindShaderFn(void* user, const char* shader_path, Allocator* allocator);

struct GltfImportDesc {
    const char* name;  // source name or path; "model" when null
    const void* data;
    u32 size;
    ImportReadFileFn* read_file;
    void* read_file_user;
    ImportFindShaderFn* find_shader;
    void* find_shader_user;
    MaterialShaderBlobAsset* shader;  // a shader already in hand, or null
    const char* shader_path;
    f32 scale;   // 0, negative or NaN mean 1
    u32 no_rig;  // 1: no animation channels or joint synthesis
    const ModelImportSettings* settings;
    const AssetPackBlobAsset* pack;
};

// One joint of the unified palette.
struct ImportJoint {
    u32 node;
    JointPose rest;
    i32 parent;  // joint index, -1 for none
};

struct GltfImport {
    GltfDocument doc;  // zeroed before parsing
    char name[QV_IMPORT_NAME_MAX];
    char stem[QV_IMPORT_NAME_MAX];
    char error[QV_IMPORT_ERROR_MAX];  // the first failure's message
    f32 scale;
    u32* image_usage;  // per image: 0 colour, 1 normal map, 2 and 3 other linear data
    // Per material: the name its variants' file stems start from, unique ignoring case among the
    // document's materials (set by the assembly; null before, when the glTF names serve).
    char** material_names;
    VrmToonTable* toon;
    MaterialShaderBlobAsset* shader;
    const char* shader_path;
    ImportFindShaderFn* find_shader;
    void* find_shader_user;
    const ModelImportSettings* settings;
    const AssetPackBlobAsset* pack;
    u32 joint_count;
    ImportJoint* joints;
};

// Zeroes the context and fills name, stem, scale, the shader, its lookup, settings and pack.
void import_context_init(const GltfImportDesc* request, GltfImport* import);
// Keeps the first message in `error`, logs ERROR (tag "assets") "gltf import: % (%)" with the
// message and the name, and returns false: the import's one failure path.
bool import_fail(GltfImport* import, Allocator* allocator, const char* message);
// "KHR_materials_emissive_strength" and "EXT_texture_webp".
bool import_extension_supported(const char* name);
// More than 3 bytes beginning with "glTF".
bool import_is_glb(const void* bytes, u32 length);
// FNV-1a 32 and 64 of a NUL-terminated string (the empty string gives the offset basis) and 64
// of a byte range.
u32 import_hash32(const char* text);
u64 import_hash64(const char* text);
u64 import_hash64_bytes(const void* bytes, u32 length);

// Working memory that never rewinds the arena behind `keep`: a temporary scope on the other
// temporary arena, or, on a thread without a context (whose one temporary arena may be keep's),
// keep itself, its memory then released with keep's.
struct ImportScratch {
    TempScope scope;
    bool scoped;
    Allocator alloc;
};
void import_scratch_begin(ImportScratch* scratch, Allocator* keep);
// The same beside a blob builder: the builder's arena is never rewound, so a block the builder
// opens while the scratch is in use stays its own.
void import_scratch_begin_beside(ImportScratch* scratch, BlobBuilder* builder);
void import_scratch_end(ImportScratch* scratch);
// count zeroed elements (at least one), 16-aligned.
template <typename T>
T* import_scratch_push(ImportScratch* s, u64 count) {
    return (T*)s->alloc.alloc(s->alloc.user, sizeof(T) * (count ? count : 1), alignof(T) < 16 ? 16 : alignof(T), 1);
}

// All or nothing: the bytes go to "<path>.tmp", which is moved over path once whole; a failure
// removes the temporary file and logs ERROR "import: % could not be written".
bool import_write_replacing(const char* path, const void* data, u64 size, Allocator* allocator);

// count elements of a typed array in the builder (4-aligned, zeroed), or, for count 0, an empty
// array that still records its element size and type.
void* import_blob_array(BlobBuilder* builder, BlobPtr* field, u32 type_size, const char* type_name, u32 count);

// The first node holding the mesh, or -1; a second holder gives one WARN.
i32 import_mesh_node(const GltfImport* import, u32 mesh);
// a is n or one of n's ancestors; false for n < 0.
bool import_node_is_ancestor(const GltfImport* import, i32 ancestor, i32 node);
// Every scale key of the node equal (1e-4) and not uniform: true with that scale.
bool import_constant_node_scale(const GltfImport* import, u32 node, f32 out_scale[3]);
// The sampler mode (bit 0 clamp, bit 1 nearest, as MaterialSampler) of the first valid texture
// among base colour, metallic-roughness, normal, occlusion and emissive; one WARN when another
// texture of the material samples differently.
u32 import_material_sampler(const GltfImport* import, u32 material);
// The same test for one texture with a flag held by the caller, so that a material warns once.
void import_warn_sampler_mismatch(const GltfImport* import, const char* material_name, i32 texture, u32 mode,
                                  u32* warned);
bool import_material_uses_image(const GltfImport* import, u32 material, u32 image);
// The name a material's variant stems are made from (import_material_name): the assembly's unique
// one, else the glTF name; null for a material out of range or without a name.
const char* import_material_file_name(const GltfImport* import, u32 material);
bool import_material_has_normal_map(const GltfImport* import, i32 material);

struct Mat4Uniform {
    f32 translation[3];
    f32 rotation[4];
    f32 scale;  // negative for a mirrored basis
};
Mat4Uniform mat4_decompose_uniform(const mat4* m);
bool mat4_nearly_equal(const mat4* a, const mat4* b);

// A texture's sampler as a MaterialSampler: clamped when both wraps are CLAMP_TO_EDGE, nearest
// when magnification is NEAREST; LINEAR_REPEAT for a texture or sampler index out of range.
u32 import_texture_sampler_mode(const GltfDocument* doc, i32 texture);
